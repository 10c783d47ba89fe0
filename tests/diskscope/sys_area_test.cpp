/*
 * Runs the readers of a drive's system area (PSID, firmware name, table pages, flash ID, UID,
 * security receive) against simulated drives. A test builds a drive, lets Ready bring its port up
 * to the point where the flash settings are known, and then calls the readers with that port.
 * Results come back partly in the caller's buffer and partly in shared state such as PSIDText,
 * FullFWName, AP_FlashSet and AP_Instance, so loops reset the world before each new drive. Faults
 * and unreadable pages are planted after Ready, whose own commands have to succeed. The last test
 * needs no drive and covers the per-port table buffers alone.
 */
#include "tests/diskscope/ds_world.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/port_context.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace qd::test;
using qd::sim::LoaderContent;

namespace {

class SysArea : public DsWorld {
  protected:
    // Scan, open the channel, check the mode and read the settings.
    uint8_t Ready(const std::string& name) {
        // The scan comes first because it is what gives the drive a port. native_ must already be
        // set by then. Checks in this function are EXPECT, since gtest's ASSERT returns without a
        // value and does not compile in a function that returns one; a failed step is reported and
        // the later steps still run.
        EXPECT_GT(GetQDChipConnectedNum(!native_), 0);
        const int p = PortOf(name);
        EXPECT_GE(p, 0);
        const auto port = static_cast<uint8_t>(p);
        SetSecurityFromIdentify(port);
        EXPECT_TRUE(VP_EnableVendorCmd(port, 1, 1));
        EXPECT_EQ(VP_GetCurrentMode(port), FW_MODE_SYSTEM);
        AP_INIState.MaxPhyChannel = 4;
        // From here on AP_FlashSet describes this drive; the tests take page size, channels and
        // banks from it.
        EXPECT_TRUE(VP_SYS_ReadFlashSetting(port, buffer));
        return port;
    }
    // Set to true before Ready for a drive that has no bridge; the scan gets the inverse.
    bool native_ = false;
    // Work area handed to the readers. The explicit constructor call gives 256 KB of zeros; the
    // same number in braces would be taken as an element.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);
};

// The fields have a fixed size, so the scan for the ending zero stops at n and does not rely on
// there being one.
std::string Text(const char* field, size_t n) {
    return std::string(field, strnlen(field, n));
}

} // namespace

TEST_F(SysArea, ReadersFindPsidNameAndTablesThroughEveryCarrier) {
    const struct {
        CHIP_TYPE chip;
        bool tunnel;
    } cases[] = {{CHIP_TYPE_JM583, false},
                 {CHIP_TYPE_ASM2362, false},
                 {CHIP_TYPE_RTL9210, false},
                 {CHIP_TYPE_NONE, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chip));
        Reset();
        // The case without a bridge is the native drive, and the one that turns on the command
        // tunnel.
        native_ = c.chip == CHIP_TYPE_NONE;
        Build({{.name = "d", .bridge = c.chip}});
        AP_INIState.EnNvmeCmdMode = c.tunnel;
        const uint8_t port = Ready("d");
        EXPECT_EQ(AP_FlashSet.ucChannel, 2);
        EXPECT_EQ(AP_FlashSet.bPageSector, 32);
        EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver, "0031");

        // Clear the text of the previous case, or a reader that stored nothing would still pass.
        std::memset(PSIDText, 0, sizeof PSIDText);
        ASSERT_TRUE(VP_SysGetPSID(port, buffer));
        EXPECT_EQ(Text(PSIDText, 34), "PSID0123456789ABCDEFGHIJKLMNOPQR");
        ASSERT_TRUE(VP_SysGetFullFWName(port, buffer));
        EXPECT_EQ(Text(FullFWName, 22), "QRT8204_SIM_FW_0001");

        ASSERT_TRUE(VP_SysReadTablePages(port, buffer));
        DS_PORT_BUFFERS* b = DsPortBuffers(port);
        ASSERT_NE(b, nullptr);
        // 32 sectors of 512 bytes make 16384 bytes.
        const uint32_t page = AP_FlashSet.bPageSector * 512u;
        // Both pages of a table lie back to back in its buffer, here at bytes 0 and 16384, and
        // each carries the marker of its table.
        for (int l = 0; l < 2; ++l) {
            EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[0] + l * page, ldbk::MARKER_SIG_DEFECT)) << l;
            EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[1] + l * page, ldbk::MARKER_SIG_EARLY)) << l;
            EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[2] + l * page, ldbk::MARKER_SIG_REMAP)) << l;
        }

        // One sector asked: nothing lands past it, not even in the 4 KB tunnel.
        std::array<uint8_t, 4096> id;
        id.fill(0xA5);
        ASSERT_EQ(VC_SYS_GetFlashID(port, id.data(), 1, 1, 1), VC_OK);
        EXPECT_EQ(id[0], 0x2C);
        EXPECT_EQ(id[5], 0x00);
        EXPECT_TRUE(std::all_of(id.begin() + 512, id.end(), [](uint8_t b) { return b == 0xA5; }));
        std::array<uint8_t, 512> uid{};
        ASSERT_EQ(VC_SYS_GetUID(port, uid.data(), 1, 0, 1), VC_OK);
        // Bytes 16 to 31 are the bitwise inverse of bytes 0 to 15. The cast is needed because ~
        // works on int: ~0x12 is -19, which does not equal the stored 0xED.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(uid[16 + i], static_cast<uint8_t>(~uid[i]));
    }
}

// The PSID page follows the page size, as the production download writes
// it: the OPAL page holding image byte 0xFFC0, at its offset there.
TEST_F(SysArea, ThePsidIsReadFromTheOpalPageOfThePageSize) {
    // The numbers follow from FFC0h, which is 65472. With 4 KB pages that is image page 15, offset
    // 65472 - 61440 = 4032; with 16 KB pages it is page 3, offset 65472 - 49152 = 16320. The
    // logical page is 55 plus the image page: 70, 62, 58 and 56.
    const struct {
        uint32_t kb;
        int logical;
        uint32_t offset;
    } cases[] = {{4, 70, 4032}, {8, 62, 8128}, {16, 58, 16320}, {32, 56, 32704}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kb << " KB pages");
        Reset();
        Build({{.name = "d", .pageBytes = c.kb * 1024}});
        auto& nand = *models.at("d")->Controller().Nand();
        // Look into the simulated flash directly first, so that a wrong layout shows up here and
        // not as a failure of the reader.
        const auto stored = nand.Contents({0, 0, 0}, 0, static_cast<uint16_t>(c.logical));
        ASSERT_GE(stored.size(), c.offset + 32);
        EXPECT_EQ(std::string(stored.begin() + c.offset, stored.begin() + c.offset + 32),
                  "PSID0123456789ABCDEFGHIJKLMNOPQR");
        const uint8_t port = Ready("d");
        // The reader's choice of page rests on this size, so a wrong setting stops the test before
        // the PSID is read.
        ASSERT_EQ(AP_FlashSet.bPageSector * 512u, c.kb * 1024);
        std::memset(PSIDText, 0, sizeof PSIDText);
        ASSERT_TRUE(VP_SysGetPSID(port, buffer));
        EXPECT_EQ(Text(PSIDText, 34), "PSID0123456789ABCDEFGHIJKLMNOPQR");
    }
}

TEST_F(SysArea, ScrambleModeFlashIdComesBackDescrambled) {
    Build({{.name = "d", .security = qd::sim::ChannelSecurity::Scramble}});
    const uint8_t port = Ready("d");
    // Without this check the test could pass on a channel that does not scramble at all.
    ASSERT_EQ(AP_Instance[port].bEnAES, AES_MODE_SCRAMBLE);
    std::array<uint8_t, 512> id{};
    ASSERT_EQ(VC_SYS_GetFlashID(port, id.data(), 1, 0, 0), VC_OK);
    EXPECT_EQ(id[0], 0x2C);
    EXPECT_EQ(id[1], 0xC3);
    ASSERT_TRUE(VP_SysGetPSID(port, buffer));
    EXPECT_EQ(Text(PSIDText, 34), "PSID0123456789ABCDEFGHIJKLMNOPQR");
}

TEST_F(SysArea, AnUnreadableCopyZeroFallsBackToCopyOne) {
    Build({{.name = "d", .planes = 1}});
    const uint8_t port = Ready("d");
    // Shows that copy 1 lies in block 1, so the damage done to block 0 below hits copy 0 alone.
    ASSERT_EQ(AP_Instance[port].aLoaderBlockNo[0][0][1], 1);
    auto& nand = *models.at("d")->Controller().Nand();
    // All four channel and chip-enable pairs are damaged; otherwise copy 0 at another place could
    // still answer and the fallback would go untested. The PSID depends on the first page, the
    // firmware name on the second.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            nand.MakeUncorrectable({ch, ce, 0}, 0, qd::sim::kLayoutOpalPage);
            nand.MakeUncorrectable({ch, ce, 0}, 0, LDBK_PAGE_VERSION);
        }
    ASSERT_TRUE(VP_SysGetPSID(port, buffer));
    EXPECT_EQ(Text(PSIDText, 34), "PSID0123456789ABCDEFGHIJKLMNOPQR");
    ASSERT_TRUE(VP_SysGetFullFWName(port, buffer));
    EXPECT_EQ(Text(FullFWName, 22), "QRT8204_SIM_FW_0001");
    // With both copies unreadable the readers give up.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            nand.MakeUncorrectable({ch, ce, 0}, 1, qd::sim::kLayoutOpalPage);
    EXPECT_FALSE(VP_SysGetPSID(port, buffer));
}

// A table page that does not read sends the walk to the next copy; when no
// copy reads it, its slot is emptied (it held an earlier read's page) and the
// call fails.
TEST_F(SysArea, AMissingTablePageFallsBackToTheOtherCopyElseEmptiesItsSlot) {
    // One plane again, so that the two loader copies sit in blocks 0 and 1.
    Build({{.name = "d", .planes = 1}});
    const uint8_t port = Ready("d");
    ASSERT_EQ(AP_Instance[port].aLoaderBlockNo[0][0][1], 1);
    DS_PORT_BUFFERS* b = DsPortBuffers(port);
    ASSERT_NE(b, nullptr);
    const uint32_t page = AP_FlashSet.bPageSector * 512u;
    // Fill the second page slot of the defect table with a pattern, to tell a page that was really
    // read from old content.
    std::memset(b->aTableBuf[0] + page, 0xEE, page);
    DsClearPortBuffers();
    EXPECT_EQ(b->aTableBuf[0][page], 0xEE); // only the first 4 bytes of a buffer are cleared
    auto& nand = *models.at("d")->Controller().Nand();
    // Copy 0 loses just the second defect page, and just at channel 0, bank 0. The read must still
    // succeed and fill the slot from elsewhere.
    nand.MakeUncorrectable({0, 0, 0}, 0, LDBK_PAGE_DEFECT + 1);
    ASSERT_TRUE(VP_SysReadTablePages(port, buffer));
    EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[0], ldbk::MARKER_SIG_DEFECT));
    EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[0] + page, ldbk::MARKER_SIG_DEFECT)) << "copy 1's page";

    // No copy anywhere reads the page: every loader block the walk visits.
    std::memset(b->aTableBuf[0] + page, 0xEE, page);
    // The bounds follow the drive's settings but also stop at the array limits, as both counters
    // index aLoaderBlockNo.
    for (uint8_t ch = 0; ch < AP_FlashSet.ucChannel && ch < MAX_CHANNELS; ++ch)
        for (uint8_t ce = 0; ce < AP_FlashSet.ucBankNum && ce < MAX_BANKS; ++ce)
            for (int copy = 0; copy < 2; ++copy)
                nand.MakeUncorrectable({ch, ce, 0}, AP_Instance[port].aLoaderBlockNo[ch][ce][copy],
                                       LDBK_PAGE_DEFECT + 1);
    // One lost page fails the call as a whole, yet the pages that do read are still stored, as the
    // checks on the other slots show.
    EXPECT_FALSE(VP_SysReadTablePages(port, buffer));
    EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[0], ldbk::MARKER_SIG_DEFECT));
    EXPECT_TRUE(std::all_of(b->aTableBuf[0] + page, b->aTableBuf[0] + 2 * page, [](uint8_t v) { return v == 0; }))
        << "no page of an earlier read is left in the slot";
    EXPECT_TRUE(ldbk::IsTableMarker(b->aTableBuf[1] + page, ldbk::MARKER_SIG_EARLY)) << "the other pages read";
}

TEST_F(SysArea, DriveFaultsFailTheReaders) {
    // The rules on 04 strike the page reads behind the PSID, the firmware name and the tables; the
    // rule on 36 strikes the flash-ID command.
    const struct {
        const char* rule;
        bool flashId; // the rule strikes the flash-ID command, not the page read
    } cases[] = {
        {"vendor:04:status:0x0002/0", false}, {"vendor:04:transport/0", false},
        {"vendor:04:hang/0", false},          {"vendor:04:baddata/0", false},
        {"vendor:36:status:0x0002/0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Reset();
        Build({{.name = "d"}});
        const uint8_t port = Ready("d");
        // Planted after Ready, which needs working vendor commands to open the channel and read
        // the settings.
        AddFault("d", c.rule);
        std::array<uint8_t, 512> id{};
        if (c.flashId) {
            EXPECT_EQ(VC_SYS_GetFlashID(port, id.data(), 1, 0, 0), VC_FAIL);
            continue;
        }
        std::memset(PSIDText, 0, sizeof PSIDText);
        // The result is kept rather than checked at once, because with damaged data either answer
        // is accepted; what counts there is that the true PSID does not appear.
        const bool found = VP_SysGetPSID(port, buffer);
        if (std::string(c.rule).find("baddata") != std::string::npos) {
            // Damaged data still reads, but never as the drive's PSID.
            EXPECT_NE(Text(PSIDText, 34), "PSID0123456789ABCDEFGHIJKLMNOPQR");
        } else {
            EXPECT_FALSE(found);
            EXPECT_FALSE(VP_SysGetFullFWName(port, buffer));
            EXPECT_FALSE(VP_SysReadTablePages(port, buffer));
        }
    }
}

TEST_F(SysArea, SecurityReceiveThroughEachBridgeOnly) {
    for (CHIP_TYPE chip : {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}) {
        SCOPED_TRACE(static_cast<int>(chip));
        Reset();
        Build({{.name = "d", .bridge = chip}});
        const uint8_t port = Ready("d");
        std::array<uint8_t, 4096> answer{};
        ASSERT_TRUE(VP_Security_Receive(port, answer.data()));
        // The answer is big-endian: its first four bytes give the length, and the two at 80 name
        // the feature.
        EXPECT_EQ(qd::GetBe32(&answer[0]), 96u);
        EXPECT_EQ(qd::GetBe16(&answer[80]), 0x0203); // Opal SSC 2 descriptor
        // 82h is the NVMe admin opcode of Security Receive. The fault comes after the good
        // receive, so the same port is seen both working and failing.
        AddFault("d", "admin:82:status:0x0002/0");
        EXPECT_EQ(VC_Security_Receive(port, answer.data()), VC_FAIL);
    }
    Reset();
    native_ = true;
    Build({{.name = "n", .bridge = CHIP_TYPE_NONE}});
    // The native drive passes all of Ready, so the failures below come from the missing bridge and
    // not from a dead port.
    const uint8_t port = Ready("n");
    std::array<uint8_t, 4096> answer{};
    EXPECT_EQ(VC_Security_Receive(port, answer.data()), VC_FAIL);
    EXPECT_FALSE(VP_Security_Receive(port, answer.data()));
}

// A bridge whose chip the probe did not know (or a kind past the known
// ones) has no carrier: the receive fails, names its step, sends nothing and
// leaves the caller's buffer as it was.
TEST_F(SysArea, SecurityReceiveWithoutAKnownChipFailsAndSendsNothing) {
    Build({{.name = "d", .bridge = CHIP_TYPE_RTL9210}});
    const uint8_t port = Ready("d");
    const auto drive = world->FindDrive("d");
    ASSERT_NE(drive, nullptr);
    // No chip, the first value past the last known one, and a value far beyond.
    for (uint8_t chip : {uint8_t{CHIP_TYPE_NONE}, uint8_t{CHIP_TYPE_RTL9210 + 1}, uint8_t{0x0F}}) {
        SCOPED_TRACE(static_cast<int>(chip));
        // Overwritten after Ready, which still had the real chip to work with.
        AP_Instance[port].ucBridgeChip = chip;
        ASSERT_EQ(qd::transport::PortCarrierKind(port), qd::transport::CarrierKind::BridgeUnknown);
        // Cleared in each round, so the operation found below was recorded by this round's calls.
        qd::transport::ClearLastError(port);
        std::array<uint8_t, 4096> answer;
        answer.fill(0xA5);
        // The count is taken before the three calls and must be the same after them.
        const uint64_t sent = drive->CommandCount();
        EXPECT_EQ(VC_Bridge_Security_Receive(port, answer.data()), VC_FAIL);
        EXPECT_EQ(VC_Security_Receive(port, answer.data()), VC_FAIL);
        EXPECT_FALSE(VP_Security_Receive(port, answer.data()));
        EXPECT_EQ(drive->CommandCount(), sent);
        EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](uint8_t b) { return b == 0xA5; }));
        const qd::transport::LastErrorRecord cause = qd::transport::LastError(port);
        ASSERT_NE(cause.operation, nullptr);
        // The bridge function is named even though the last call went through the outermost one,
        // so the outer layers keep the cause recorded below them.
        EXPECT_STREQ(cause.operation, "VC_Bridge_Security_Receive");
    }
    // The chip known again: the same port answers.
    AP_Instance[port].ucBridgeChip = CHIP_TYPE_RTL9210;
    std::array<uint8_t, 4096> answer{};
    ASSERT_TRUE(VP_Security_Receive(port, answer.data()));
    EXPECT_EQ(qd::GetBe32(&answer[0]), 96u);
}

TEST(DsPortBuffers, AllocatedZeroedOnFirstUseAndBounded) {
    // Valid ports end at UTILITY_PORTS - 1; the first number past them gets null instead of
    // memory.
    EXPECT_EQ(DsPortBuffers(UTILITY_PORTS), nullptr);
    DS_PORT_BUFFERS* b = DsPortBuffers(5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(DsPortBuffers(5), b);
    EXPECT_TRUE(std::all_of(b->aTableBuf[3], b->aTableBuf[3] + DS_PORT_BUFFERS::kTableBytes,
                            [](uint8_t v) { return v == 0; }));
    // Map entries are two bytes wide: entry 100 starts at byte 200, beyond the four bytes that
    // clearing touches, while entry 0 lies within them.
    b->pBadUnitMap[100] = 7;
    b->pBadUnitMap[0] = 7;
    DsClearPortBuffers();
    EXPECT_EQ(b->pBadUnitMap[0], 0);
    EXPECT_EQ(b->pBadUnitMap[100], 7); // later-bad marks survive between displays
    // b dangles from here on; the pointer has to be fetched again.
    DsFreePortBuffers();

    // Memory given back and taken again (perhaps the same) is zero again,
    // every byte of every buffer.
    constexpr size_t units = size_t{DS_PORT_BUFFERS::kChannels} * DS_PORT_BUFFERS::kBanks * DS_PORT_BUFFERS::kUnits;
    // Round 0 fills the memory with a pattern and frees it, so round 1 would see the pattern if
    // reused memory were not zeroed. Two ports are used in each round: if they shared a buffer,
    // port 6 would find what port 5 had just written.
    for (int round = 0; round < 2; ++round) {
        for (uint8_t port : {uint8_t{5}, uint8_t{6}}) {
            DS_PORT_BUFFERS* p = DsPortBuffers(port);
            ASSERT_NE(p, nullptr);
            for (uint8_t* t : p->aTableBuf) {
                EXPECT_TRUE(std::all_of(t, t + DS_PORT_BUFFERS::kTableBytes, [](uint8_t v) { return v == 0; }))
                    << "round " << round;
                std::memset(t, 0xA5, DS_PORT_BUFFERS::kTableBytes);
            }
            EXPECT_TRUE(std::all_of(p->pBadUnitMap, p->pBadUnitMap + units, [](uint16_t v) { return v == 0; }));
            std::fill(p->pBadUnitMap, p->pBadUnitMap + units, uint16_t{0xA5A5});
        }
        DsFreePortBuffers();
    }
}
