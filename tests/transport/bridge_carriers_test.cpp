/*
 * Checks the objects that hold one bridge chip's command forms, both made directly by chip number
 * and looked up through the port table. Tests that switch chips rewrite ucBridgeChip in that
 * table, then look at the object returned, the CDBs that reached the scripted drive, or the
 * buffers those CDBs carried. The lookup follows the field's current value, so changing it needs
 * no further step. The fixture maps the ports afresh for each test, so a changed chip does not
 * leak into the next one.
 */
#include "qdlib/transport/bridge_carriers.h"
#include "qdlib/transport/bridge_nvme.h"
#include "tests/transport/bridge_fixture.h"

#include <atomic>
#include <thread>

using namespace qd::test;
using qd::transport::BridgeCarrier;
using qd::transport::MakeBridgeCarrier;
using qd::transport::PortBridgeCarrier;

namespace {

struct ChipFacts {
    uint8_t chip;
    uint32_t vendorBlockBytes;
    // For the JMS583 this is 32767 * 512 = 16,776,704 (0xFFFE00); one more sector would be
    // 0x1000000, which no longer fits 24 bits.
    uint32_t maxDataBytes;
};

// What each chip carries: the block bytes its vendor block phase sends, and
// its largest data phase (the JMS583's 24-bit length in whole sectors).
const ChipFacts kFacts[] = {
    {CHIP_TYPE_JM583, 512, 32767u * 512},
    {CHIP_TYPE_ASM2362, 512, 0xFFFFFFFFu},
    {CHIP_TYPE_RTL9210, 128, 0xFFFFFFFFu},
};

class BridgeCarrierTest : public BridgeWorldTest {
  protected:
    // The first CDB an Identify sends from the scripted port.
    std::string FirstIdentifyCdb() {
        // Drops what earlier calls recorded, so front() below is this Identify's own command
        // phase.
        ClearRecord();
        std::vector<uint8_t> buffer(4096);
        // The call answers 1 on a port without a chip too, so the empty string, not this result,
        // tells a test that nothing was sent.
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortScripted, buffer.data(), 1), 1);
        const auto cdbs = Cdbs();
        return cdbs.empty() ? std::string() : cdbs.front();
    }
};

} // namespace

TEST(BridgeCarrierFactory, MakesTheCarrierOfEachChipAndNoneForOthers) {
    for (const ChipFacts& f : kFacts) {
        SCOPED_TRACE(int(f.chip));
        const auto carrier = MakeBridgeCarrier(f.chip);
        ASSERT_NE(carrier, nullptr);
        EXPECT_EQ(carrier->Chip(), f.chip);
        EXPECT_EQ(carrier->VendorBlockBytes(), f.vendorBlockBytes);
        EXPECT_EQ(carrier->MaxDataBytes(), f.maxDataBytes);
    }
    // Chip numbers without a carrier, 4 and 0xFF among them, must give null and not some default
    // chip.
    for (uint8_t chip : {uint8_t{CHIP_TYPE_NONE}, uint8_t{4}, uint8_t{0xFF}})
        EXPECT_EQ(MakeBridgeCarrier(chip), nullptr) << int(chip);
}

TEST_F(BridgeCarrierTest, VendorBlockBytesFollowThePortsChip) {
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(kPortJms), 512u);
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(kPortAsm), 512u);
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(kPortRtl), 128u);
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(kPortNone), 0u);
    // An out-of-range port answers 0, the same as a port without a chip.
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(MAX_PORTS), 0u);
    AP_Instance[kPortNone].ucBridgeChip = 7; // no such chip
    EXPECT_EQ(VC_Bridge_VendorBlockBytes(kPortNone), 0u);
    EXPECT_EQ(PortBridgeCarrier(kPortNone), nullptr);
}

TEST_F(BridgeCarrierTest, PortKeepsOneCarrierAndReplacesItWhenTheChipChanges) {
    const BridgeCarrier* jms = PortBridgeCarrier(kPortScripted);
    ASSERT_NE(jms, nullptr);
    EXPECT_EQ(jms->Chip(), CHIP_TYPE_JM583);
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), jms);
    EXPECT_EQ(FirstIdentifyCdb(), "A18000000200000000000000 out 512");
    // Sending a command looks the carrier up as well; it must find this one and not replace it.
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), jms);

    // The same port behind another chip: the next call speaks that chip.
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_ASM2362;
    const BridgeCarrier* asmedia = PortBridgeCarrier(kPortScripted);
    ASSERT_NE(asmedia, nullptr);
    // The first carrier is still alive here, so a new one cannot reuse its address and unequal
    // pointers do mean two objects.
    EXPECT_NE(asmedia, jms);
    EXPECT_EQ(asmedia->Chip(), CHIP_TYPE_ASM2362);
    EXPECT_EQ(FirstIdentifyCdb(), "EA5A8000010000000000000000400000 out 64");
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), asmedia);

    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_RTL9210;
    // No PortBridgeCarrier call comes first this time: the Identify itself has to notice the new
    // chip.
    EXPECT_EQ(FirstIdentifyCdb(), "E54000F7000000000000000000000000 out 64");
    EXPECT_EQ(PortBridgeCarrier(kPortScripted)->Chip(), CHIP_TYPE_RTL9210);

    // Back to an earlier chip: its carrier comes back (never freed while a
    // thread may still hold it), and the port speaks that chip again.
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_JM583;
    EXPECT_EQ(FirstIdentifyCdb(), "A18000000200000000000000 out 512");
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), jms);
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_ASM2362;
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), asmedia);
    // Reads through the pointer taken at the start, after four chip changes, as a thread still
    // holding it would.
    EXPECT_EQ(jms->Chip(), CHIP_TYPE_JM583);

    // No chip: nothing sent, 1.
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_NONE;
    EXPECT_EQ(PortBridgeCarrier(kPortScripted), nullptr);
    EXPECT_EQ(FirstIdentifyCdb(), "");
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_JM583;
}

TEST_F(BridgeCarrierTest, PortsHaveCarriersOfTheirOwn) {
    const BridgeCarrier* a = PortBridgeCarrier(kPortJms);
    const BridgeCarrier* b = PortBridgeCarrier(kPortScripted);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both ports have a JMS583, so different addresses show that carriers are kept per port and
    // not per chip type.
    EXPECT_EQ(a->Chip(), b->Chip());
    EXPECT_NE(a, b);
}

TEST_F(BridgeCarrierTest, ManyThreadsGetTheirPortsOneCarrier) {
    constexpr int kThreads = 16, kCalls = 2000;
    const uint8_t ports[] = {kPortJms, kPortAsm, kPortRtl, kPortScripted};
    const BridgeCarrier* expected[4];
    // Fetched before the threads start, so the threads exercise concurrent lookup of existing
    // carriers, not their first creation.
    for (int i = 0; i < 4; ++i)
        expected[i] = PortBridgeCarrier(ports[i]);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Thread t uses port t % 4, so four threads share each port: 1, 5, 9 and 13 all ask for
    // kPortAsm.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                if (PortBridgeCarrier(ports[t % 4]) != expected[t % 4]) ++wrong;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The caller's buffer is what reaches the drive in every data phase: no
// staging copy in between.
TEST_F(BridgeCarrierTest, DataPhasesMoveTheCallersBuffer) {
    std::vector<const uint8_t*> seen;
    // Keeps the address of 4,096-byte phases only. The command, vendor block and completion phases
    // carry 512 bytes or less and use buffers other than the caller's data.
    SetScript([&](const qd::platform::ScsiCommand& cmd) {
        if (cmd.data.size() == 4096) seen.push_back(cmd.data.data());
        return qd::sim::Good(static_cast<uint32_t>(cmd.data.size()));
    });
    std::vector<uint8_t> data(4096, 0x5C);
    std::vector<uint8_t> block(4096, 0);
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(int(chip));
        AP_Instance[kPortScripted].ucBridgeChip = chip;
        seen.clear();
        EXPECT_EQ(VC_Bridge_WriteCmd(kPortScripted, data.data(), 0, 0, 8), 1);
        EXPECT_EQ(VC_Bridge_ReadCmd(kPortScripted, data.data(), 0, 0, 8), 1);
        EXPECT_EQ(VC_Bridge_VendorCmdWrite(kPortScripted, data.data(), block.data(), 8, 0x10), 1);
        EXPECT_EQ(VC_Bridge_VendorCmdRead(kPortScripted, data.data(), block.data(), 8, 0x10), 1);
        // Each of the four calls moves 8 * 512 = 4,096 bytes in a single data phase, so one
        // address per call is expected.
        ASSERT_EQ(seen.size(), 4u);
        for (const uint8_t* p : seen)
            EXPECT_EQ(p, data.data());
    }
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_JM583;
}
