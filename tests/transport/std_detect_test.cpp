/*
 * Drives the SCSI pass-through, the standard commands and the bridge probe against simulated
 * drives and checks results, trace text and the command blocks that reached the device. A test
 * either injects faults into a simulated bridge or installs a script that answers each command on
 * the scripted port. Return codes differ by layer: the pass-through gives 1 for success and 0 or a
 * negative value for failure, while the standard commands give 1 or 2. Port records, settings and
 * native routines are shared globals, so tests change them before the call they affect and several
 * restore them afterwards.
 */
#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/identify_dump.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "tests/transport/bridge_fixture.h"

#include "qdlib/platform/bytes.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace qd::test;
using qd::platform::DataDirection;
using qd::platform::IoStatus;
using qd::platform::ScsiCommand;
using qd::platform::ScsiResult;
using qd::sim::FaultKind;
using qd::sim::FaultSite;

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class StdCommandTest : public BridgeWorldTest {};

// Builds a device answer. Status 2 (CHECK CONDITION) carries fixed-format sense data with the key
// in byte 2 and the additional sense code in byte 12. For other statuses the key is ignored and
// the sense stays empty.
ScsiResult WithSense(uint8_t status, uint8_t key) {
    ScsiResult r{status == 2 ? IoStatus::CheckCondition : IoStatus::Ok, status, {}, 0};
    if (status == 2) r.sense = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    return r;
}

} // namespace

// ---- SCSI pass-through ----

TEST_F(StdCommandTest, PortWithoutDevicePathAnswersMinusOneWithoutSending) {
    std::array<uint8_t, 12> cdb{0x12};
    uint8_t buf[40];
    AP_Instance[kPortScripted].pDevicePath = nullptr;
    EXPECT_EQ(ScsiCdbPassThrough(kPortScripted, 1, cdb.data(), 12, buf, 40), -1);
    char empty[] = "";
    AP_Instance[kPortScripted].pDevicePath = empty;
    EXPECT_EQ(ScsiCdbPassThrough(kPortScripted, 1, cdb.data(), 12, buf, 40), -1);
    // A port number of 200 gets the same answer as a record whose path is null, so callers see one
    // code for "no device to send to".
    EXPECT_EQ(ScsiCdbPassThrough(200, 1, cdb.data(), 12, buf, 40), -1);
    // The traced value here is 0 although the call returns -1; a failed open, in contrast, traces
    // the -2 it returns.
    EXPECT_TRUE(trace.Contains("ScsiCdbPassThrough 0 \r\n"));
    EXPECT_EQ(scripted->CommandCount(), 0u);
}

TEST_F(StdCommandTest, OneByteTransfersTravelAsTwo) {
    SetScript([](const ScsiCommand& cmd) {
        if (cmd.direction == DataDirection::In) {
            // The device fills both bytes, yet the caller owns just one. The second must be
            // dropped, since copying it back would write past the caller's variable.
            cmd.data[0] = 0x7E;
            cmd.data[1] = 0x7F;
        }
        return qd::sim::Good(2);
    });
    const std::array<uint8_t, 12> cdb{0xC0};
    uint8_t one = 0;
    EXPECT_EQ(ScsiCdbPassThrough(kPortScripted, 1, cdb.data(), 12, &one, 1), 1);
    EXPECT_EQ(one, 0x7E);
    one = 0x33;
    EXPECT_EQ(ScsiCdbPassThrough(kPortScripted, 0, cdb.data(), 12, &one, 1), 1);
    const auto rec = Recorded();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].text, Cdb("C0", 12, "in", 2));
    // On the way out the single byte is padded with a zero to make the two-byte transfer.
    EXPECT_EQ(rec[1].out, (std::vector<uint8_t>{0x33, 0x00}));
}

TEST_F(StdCommandTest, ScsiStatusIsJudgedInBothDirections) {
    // Sense key 5 makes status 2 a failure, while key 1 means the command completed after recovery
    // and counts as success. LastError index 0 carries the sense key and index 1 a system error
    // number, on Linux 5 for EIO and 110 for ETIMEDOUT.
    struct Case {
        ScsiResult answer;
        int result;
        std::vector<std::string> lines; // with %s for the routine's name
    } cases[] = {
        {WithSense(0, 0), 1, {}},
        {WithSense(2, 0x05), 0, {"SCSI Status Fail = 2\n", "LastError(%s)[0] = 5\n"}},
        {WithSense(2, 0x01), 1, {}},          // RECOVERED ERROR
        {{IoStatus::Ok, 0x04, {}, 0}, 1, {}}, // CONDITION MET
        {{IoStatus::DeviceError, 0x08, {}, 0}, 0, {"SCSI Status Fail = 8\n"}},
        {{IoStatus::TransportError, 0, {}, 0}, 0, {"LastError(%s)[1] = 5\r\n"}},
        {{IoStatus::Timeout, 0, {}, 0}, 0, {"LastError(%s)[1] = 110\r\n"}},
    };
    std::array<uint8_t, 16> cdb{0xE4};
    std::vector<uint8_t> buf(512);
    const std::string path = pathText[kPortScripted];
    for (const auto& c : cases) {
        SetScript([&](const ScsiCommand&) { return c.answer; });
        for (bool read : {true, false}) {
            const char* name = read ? "ReadSCSICommandWithTimeOutValue" : "WriteSCSICommandWithTimeOutValue";
            SCOPED_TRACE(std::string(name) + " status " + std::to_string(c.answer.scsiStatus));
            // Clearing for each direction keeps a line traced by the read routine from satisfying
            // the check on the write routine.
            trace.Clear();
            uint32_t moved = 99;
            const int r = read ? ReadSCSICommandWithTimeOutValue(path.c_str(), cdb.data(), 16, buf.data(),
                                                                 512, &moved, 10)
                               : WriteSCSICommandWithTimeOutValue(path.c_str(), cdb.data(), 16, buf.data(),
                                                                  512, &moved, 10);
            EXPECT_EQ(r, c.result);
            for (std::string line : c.lines) {
                if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, name);
                EXPECT_TRUE(trace.Contains(line)) << line << " in " << trace.All();
            }
        }
    }
}

TEST_F(StdCommandTest, UnopenableNodeFailsWithTheOpenLine) {
    // The record stores the pointer itself, so static storage keeps the path valid after the test
    // body returns.
    static char gone[] = "/sim/sg99";
    AP_Instance[kPortScripted].pDevicePath = gone;
    const std::array<uint8_t, 12> cdb{};
    // -2 means the node could not be opened, which keeps it distinct from -1 for a port without a
    // path.
    EXPECT_EQ(ScsiCdbPassThrough(kPortScripted, 0, cdb.data(), 12, nullptr, 0), -2);
    EXPECT_TRUE(trace.Contains("WriteSCSICommandWithTimeOutValue(INVALID_HANDLE_VALUE) = /sim/sg99\r\n"));
    EXPECT_TRUE(trace.Contains("ScsiCdbPassThrough -2 \r\n"));
}

TEST_F(StdCommandTest, AnOperationHoldsTheNodeAgainstOtherOpeners) {
    // Two flags hand control between the threads: inside tells the test that the operation has
    // reached the device, and release lets the device answer. They are atomic because both threads
    // spin on them.
    std::atomic<bool> inside{false}, release{false};
    qd::platform::IoStatus otherWhy = IoStatus::Ok;
    bool otherOpened = true;
    SetScript([&](const ScsiCommand& cmd) {
        if (cmd.cdb[0] == 0xA1 && (cmd.cdb[1] & 0x0F) == 0) { // payload phase: hold between the phases
            inside = true;
            while (!release)
                std::this_thread::yield();
        }
        return qd::sim::Good(static_cast<uint32_t>(cmd.data.size()));
    });
    std::thread op([&] {
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortScripted, buf.data(), 1), 1);
    });
    // Trying to open before the operation holds the node could succeed and prove nothing, so the
    // test waits until the first phase is in progress.
    while (!inside)
        std::this_thread::yield();
    // Another opener (the virtual clock runs its busy wait at once) is refused.
    auto h = qd::platform::GetBackend().storage->Open(
        pathText[kPortScripted], qd::platform::OpenMode::Exclusive, kExclusiveOpenTimeoutMs, {}, &otherWhy);
    otherOpened = h != nullptr;
    // This must come before the join: the script spins until release is set, so joining first
    // would never return.
    release = true;
    op.join();
    EXPECT_FALSE(otherOpened);
    EXPECT_EQ(otherWhy, IoStatus::Busy);
    // Both phases went through one open: the identify answered despite its own nested sessions.
    EXPECT_EQ(Cdbs().size(), 2u);
    // A timeout of 0 leaves no time to wait, so the open succeeds just if the operation has
    // already given the node back.
    EXPECT_NE(qd::platform::GetBackend().storage->Open(pathText[kPortScripted],
                                                       qd::platform::OpenMode::Exclusive, 0, {}),
              nullptr)
        << "released after the operation";
}

TEST_F(StdCommandTest, SessionWhoseOpenFailedFailsEveryCommandAtOnce) {
    // This exclusive handle makes the node busy for the session opened below.
    auto holder = qd::platform::GetBackend().storage->Open(pathText[kPortJms],
                                                           qd::platform::OpenMode::Exclusive, 0, {});
    ASSERT_NE(holder, nullptr);
    {
        qd::transport::ExclusiveDeviceSession s(kPortJms);
        EXPECT_FALSE(s.Held());
        std::vector<uint8_t> buf(4096);
        // The command runs inside the failed session and reports 2 instead of starting its own
        // wait for the node. The empty command list below confirms that nothing was sent.
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortJms, buf.data(), 1), 2);
    }
    EXPECT_TRUE(Cdbs().empty());
    // Closing the holder frees the node. A new session opens it successfully, so an earlier failed
    // open leaves nothing behind that blocks the port.
    holder.reset();
    qd::transport::ExclusiveDeviceSession s(kPortJms);
    EXPECT_TRUE(s.Held());
}

TEST_F(StdCommandTest, StopTokenEndsTheWaitForABusyNode) {
    auto holder = qd::platform::GetBackend().storage->Open(pathText[kPortJms],
                                                           qd::platform::OpenMode::Exclusive, 0, {});
    std::stop_source stop;
    // The stop is requested before the command starts, so the wait should end at its first look at
    // the token. The scoped object ties that token to the port for as long as it lives.
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(kPortJms, stop.get_token());
    const uint64_t t0 = clock.NowMs();
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortJms, buf.data(), 1), 2);
    // Time is read from the test clock. A wait that ignored the token would use up the full open
    // timeout, so a smaller difference proves that the stop ended it.
    EXPECT_LT(clock.NowMs() - t0, uint64_t{kExclusiveOpenTimeoutMs});
}

// ---- standard commands ----

TEST_F(StdCommandTest, ScsiProbeCommandsOnABridgePort) {
    std::vector<uint8_t> buf(4096, 0);
    EXPECT_EQ(VC_STD_Inquiry(kPortJms, buf.data(), 0), 1);
    EXPECT_EQ(VC_STD_TestUnitReady(kPortJms, buf.data()), 1);
    EXPECT_EQ(VC_STD_ReadCapacity(kPortJms, buf.data(), 1), 1);
    // Inquiry asks for 40 bytes (28h in its length byte), Test Unit Ready moves no data and has an
    // all-zero command block, and Read Capacity reads into a 512-byte transfer.
    EXPECT_EQ(Cdbs(), (std::vector<std::string>{Cdb("12 00 00 00 28", 12, "in", 40), Cdb("", 12, "none", 0),
                                                Cdb("25", 12, "in", 512)}));
    // 64 MB of 512-byte sectors: last LBA big-endian.
    EXPECT_EQ(qd::GetBe32(buf.data()), 64u * 2048 - 1);
}

TEST_F(StdCommandTest, ScsiProbeCommandsOnANonBridgePortSendNothing) {
    AP_Instance[kPortJms].bUsbBridge = 0;
    std::vector<uint8_t> buf(4096, 0xEE);
    // On a port with neither flag set these three report success without touching the buffer, so a
    // 1 from them does not prove that a drive answered. The commands further down report 2
    // instead.
    EXPECT_EQ(VC_STD_Inquiry(kPortJms, buf.data(), 0), 1);
    EXPECT_EQ(VC_STD_TestUnitReady(kPortJms, buf.data()), 1);
    EXPECT_EQ(VC_STD_ReadCapacity(kPortJms, buf.data(), 1), 1);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE));
    EXPECT_EQ(VC_STD_Flush(kPortJms), 2);
    EXPECT_EQ(VC_STD_Sanitize(kPortJms, 2), 2);
    EXPECT_EQ(VC_STD_DataSetManagement(kPortJms, buf.data(), 4, 1), 2);
    EXPECT_EQ(VC_STD_Identify(kPortJms, buf.data(), 1), 2);
    EXPECT_TRUE(Cdbs().empty());
}

TEST_F(StdCommandTest, IdentifyAndWriteTryTwiceOnEveryBridgeReadOnce) {
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        // The opcode each bridge's NVMe form sends first; a fault placed on it breaks the command
        // at its opening step.
        const uint8_t firstCdb = chip == CHIP_TYPE_JM583 ? 0xA1 : chip == CHIP_TYPE_ASM2362 ? 0xEA : 0xE5;
        std::vector<uint8_t> buf(4096, 0);
        // A fault added without a count fires once, so the first attempt fails and the second
        // succeeds. With times = 2 both attempts are used up and the command reports 2.
        Faults(chip).Add({.site = FaultSite::Scsi, .code = firstCdb, .kind = FaultKind::TransportError});
        EXPECT_EQ(VC_STD_Identify(port, buf.data(), 1), 1);
        EXPECT_EQ(std::string(buf.begin() + 4, buf.begin() + 14), "SN-BRIDGE-");
        Faults(chip).Add(
            {.site = FaultSite::Scsi, .code = firstCdb, .kind = FaultKind::TransportError, .times = 2});
        EXPECT_EQ(VC_STD_Identify(port, buf.data(), 1), 2);

        Faults(chip).Add({.site = FaultSite::Scsi, .code = firstCdb, .kind = FaultKind::TransportError});
        EXPECT_EQ(VC_STD_WriteSectors(port, buf.data(), 8, 8, 0), 1);
        Faults(chip).Add({.site = FaultSite::Scsi, .code = firstCdb, .kind = FaultKind::TransportError});
        // Reads are not repeated: the single fault is enough to fail the call. The next read
        // succeeds because that fault is spent.
        EXPECT_EQ(VC_STD_ReadSectors(port, buf.data(), 8, 8, 0), 2);
        EXPECT_EQ(VC_STD_ReadSectors(port, buf.data(), 8, 8, 0), 1);
        EXPECT_EQ(VC_STD_Flush(port), 1);
        EXPECT_EQ(VC_STD_Sanitize(port, 2), 1);
    }
}

TEST_F(StdCommandTest, VendorLogPagesAreUnprotectedByMode) {
    std::vector<uint8_t> plain(4096);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 13);
    const std::array<uint8_t, 16> idKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        auto& ctrl = Controller(chip);
        for (uint8_t lid : {0xC1, 0xC2})
            ctrl.SetVendorLogPage(lid, plain);
        std::vector<uint8_t> buf(4096);

        // Device key: C1h and above deciphered, C0h never.
        ctrl.SetSecurity(qd::sim::ChannelSecurity::DeviceKey, idKey);
        AP_Instance[port].bEnAES = AES_MODE_DEVICE_KEY;
        // The host key is derived from the key in the identify data. Mode and key must both match
        // what the controller was set to above, or the pages would not decipher to the plain
        // pattern.
        VendorKeyFromIdentify(idKey.data(), AP_Instance[port].aAESKey);
        // The count is in 32-bit words: 1024 words are the full 4096 bytes.
        ASSERT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC2, 1024), 1);
        EXPECT_EQ(buf, plain);
        ASSERT_EQ(VC_STD_GetLog(port, buf.data(), 0xC1), 1);
        EXPECT_EQ(buf, plain);
        ASSERT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC0, 1024), 1);
        EXPECT_EQ(buf[2], 0x09); // first attribute, plain
        EXPECT_EQ(buf[5], 100);
        // 128 words read; the whole buffer is still deciphered.
        std::fill(buf.begin(), buf.end(), 0);
        ASSERT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC2, 128), 1);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, plain.begin()));
        // The 128 words fill bytes 0 to 511. The zeros from 512 on pass through the cipher as
        // well, so the expected tail is a deciphered zero buffer. Callers cannot rely on bytes
        // past the requested length staying as they were.
        std::vector<uint8_t> zeros(4096, 0);
        VendorChannelCipher(zeros.data(), 4096, AP_Instance[port].aAESKey, CIPHER_DECRYPT);
        EXPECT_TRUE(std::equal(buf.begin() + 512, buf.end(), zeros.begin() + 512));

        // Scramble: C1h de-scrambled by GetLogPage, left as read by GetLog.
        ctrl.SetSecurity(qd::sim::ChannelSecurity::Scramble);
        AP_Instance[port].bEnAES = AES_MODE_SCRAMBLE;
        ASSERT_EQ(VC_STD_GetLogPage(port, buf.data(), 0xC1, 1024), 1);
        EXPECT_EQ(buf, plain);
        ASSERT_EQ(VC_STD_GetLog(port, buf.data(), 0xC1), 1);
        std::vector<uint8_t> scrambled = plain;
        // XOR undoes itself, so descrambling the plain page yields the scrambled bytes that the
        // device sent and GetLog passed on.
        XorDescramble(scrambled.data(), scrambled.data(), 4096);
        EXPECT_EQ(buf, scrambled);
        AP_Instance[port].bEnAES = AES_MODE_OFF;
    }
}

TEST_F(StdCommandTest, NativePortsUseTheInstalledNativeRoutines) {
    AP_Instance[kPortJms].bUsbBridge = 0;
    AP_Instance[kPortJms].bNativeNVMe = 1;
    std::vector<uint8_t> buf(4096, 0);
    // The transport's own routines on a node no attached disk has: every
    // native path fails.
    char* const node = AP_Instance[kPortJms].pDevicePath;
    char gone[] = "/sim/nvme9n1";
    AP_Instance[kPortJms].pDevicePath = gone;
    EXPECT_EQ(VC_STD_Identify(kPortJms, buf.data(), 1), 2);
    EXPECT_TRUE(trace.Contains("######### - VC_STD_Win10_NVMe_Identify fail!\n"));
    EXPECT_EQ(VC_STD_GetLogPage(kPortJms, buf.data(), 2, 128), 2);
    EXPECT_EQ(VC_STD_WriteSectors(kPortJms, buf.data(), 1, 0, 0), 2);
    // The working node comes back before the recording routines go in. From here on, failures come
    // from the installed routines and not from a missing node.
    AP_Instance[kPortJms].pDevicePath = node;

    std::vector<std::string> calls;
    qd::transport::NativeNvmeCarrier c;
    // The drive number is turned into a path by the next routine, so calls should name /sim/nvme3
    // and not the path in the port record. That shows which source the transport uses.
    c.GetPhysicalDriverNumber = [](const char*) { return 3; };
    c.PhysicalDrivePath = [](int n) { return "/sim/nvme" + std::to_string(n); };
    c.Windows10NVMeIdentify = [&](const std::string& p, uint8_t* b, uint8_t cns) {
        calls.push_back("id " + p + " " + std::to_string(cns));
        b[0] = 0x42;
        return true;
    };
    c.DoIdentifyDeviceNVMeIntelRst = [&](int n, uint8_t, uint8_t*) {
        calls.push_back("vmd id " + std::to_string(n));
        // A result of 0 means failure here, which makes the VMD Identify below report 2.
        return 0;
    };
    c.Windows10NVMeGetLog = [&](const std::string&, uint8_t*, uint8_t lid) {
        calls.push_back("log " + std::to_string(lid));
        return true;
    };
    c.NVMeDiskWrite = [&](const std::string&, uint64_t lba, uint8_t*, uint32_t n) {
        calls.push_back("write " + std::to_string(lba) + " " + std::to_string(n));
        return true;
    };
    // The read always fails, which shows that a false from the routine becomes 2.
    c.NVMeDiskRead = [&](const std::string&, uint64_t, uint8_t*, uint32_t) { return false; };
    const auto previous = qd::transport::SetNativeNvmeCarrier(c);

    EXPECT_EQ(VC_STD_Identify(kPortJms, buf.data(), 1), 1);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_TRUE(trace.Contains("######### - GetPhysicalDriver = /sim/nvme3\n"));
    EXPECT_EQ(VC_STD_GetLog(kPortJms, buf.data(), 2), 1);
    EXPECT_TRUE(trace.Contains("devPhyFileName /sim/nvme3\n"));
    // The last two arguments are the low and high halves of the LBA: 7 and 1 give 1 * 2^32 + 7 =
    // 4294967303, the number recorded in calls.
    EXPECT_EQ(VC_STD_WriteSectors(kPortJms, buf.data(), 4, 7, 1), 1);
    EXPECT_EQ(VC_STD_ReadSectors(kPortJms, buf.data(), 4, 7, 1), 2);
    EXPECT_EQ(VC_STD_Flush(kPortJms), 2) << "flush is a bridge command";
    // The setting is read on each command: the same port now takes the VMD routine without being
    // set up again.
    AP_INIState.EnNvmeIntelVMDCmd = 1;
    EXPECT_EQ(VC_STD_Identify(kPortJms, buf.data(), 1), 2);
    EXPECT_TRUE(trace.Contains("######### - NVMePassThroughIdentify_VMD fail!\n"));
    AP_INIState.EnNvmeIntelVMDCmd = 0;
    // The installed lambdas refer to the local calls vector, so they must be taken out before it
    // goes out of scope.
    qd::transport::SetNativeNvmeCarrier(previous);

    // The list also fixes the order. The failed read leaves no entry because its routine records
    // nothing, and Flush leaves none because it reaches no installed routine.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"id /sim/nvme3 1", "log 2", "write 4294967303 4", "vmd id 3"}));
    EXPECT_TRUE(Cdbs().empty());
}

// ---- bridge detection ----

TEST_F(StdCommandTest, DetectsEachBridgeInTheFixedOrder) {
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        // Clearing the chip first proves that the probe itself writes it to the record.
        AP_Instance[port].ucBridgeChip = CHIP_TYPE_NONE;
        // The command record restarts for each chip, so after the loop it holds just the last
        // probe.
        ClearRecord();
        trace.Clear();
        const uint32_t r = DetectBridgeChip(port);
        // The probe result carries the chip number shifted left by 12 bits, so chip 2 gives
        // 0x2000; BridgeChipOfProbe turns it back.
        EXPECT_EQ(r, static_cast<uint32_t>(chip) << 12);
        EXPECT_EQ(BridgeChipOfProbe(r), chip);
        EXPECT_EQ(AP_Instance[port].ucBridgeChip, chip);
        const char* line = chip == CHIP_TYPE_JM583     ? "######### - CHIP_TYPE_JM583\n"
                           : chip == CHIP_TYPE_ASM2362 ? "######### - CHIP_TYPE_ASM2362\n"
                                                       : "######### - CHIP_TYPE_RTL9210\n";
        EXPECT_TRUE(trace.Contains(line));
    }
    // The Realtek answers only after the JMS583 and ASM2362 forms failed twice each.
    std::vector<std::string> lead;
    for (const auto& c : Cdbs())
        lead.push_back(c.substr(0, 2));
    // First come the three SCSI steps, then A1 twice and EA twice for the two failed forms. The
    // rest belongs to the form that answers. Changing the order or number of attempts changes this
    // list.
    EXPECT_EQ(lead, (std::vector<std::string>{"12", "00", "25", "A1", "A1", "EA", "EA", "E5", "E4", "E4",
                                              "E2", "E3"}));
}

TEST_F(StdCommandTest, FailedScsiStepEndsTheProbeAndKeepsTheChip) {
    struct Case {
        uint8_t opcode;
        const char* line;
    } cases[] = {{0x12, "VC_STD_Inquiry fail!\n"},
                 {0x00, "VC_STD_TestUnitReady Fail\n"},
                 {0x25, "VC_STD_ReadCapacity Fail\n"}};
    for (const auto& c : cases) {
        // The preset differs from the chip really on this port, so both a cleared record and a
        // completed probe would show up in the check below.
        AP_Instance[kPortAsm].ucBridgeChip = CHIP_TYPE_RTL9210;
        // One fault ends the probe, so these steps are not retried. It is spent by then, and the
        // next case gets through the earlier steps undisturbed.
        Faults(CHIP_TYPE_ASM2362)
            .Add({.site = FaultSite::Scsi, .code = c.opcode, .kind = FaultKind::TransportError});
        trace.Clear();
        EXPECT_EQ(DetectBridgeChip(kPortAsm), 0u);
        EXPECT_TRUE(trace.Contains(c.line));
        EXPECT_EQ(AP_Instance[kPortAsm].ucBridgeChip, CHIP_TYPE_RTL9210);
    }
}

TEST_F(StdCommandTest, ProbeThatNoChipAnswersLeavesNoneAndCountsNoDrive) {
    // Standard SCSI answers, no bridge protocol.
    SetScript([](const ScsiCommand& cmd) {
        if (cmd.cdb[0] == 0x12 || cmd.cdb[0] == 0x00 || cmd.cdb[0] == 0x25)
            return qd::sim::Good(static_cast<uint32_t>(cmd.data.size()));
        return qd::sim::CheckCondition(qd::sim::kSenseIllegalRequest, qd::sim::kAscInvalidOpcode);
    });
    const uint32_t r = DetectBridgeChip(kPortScripted);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(BridgeChipOfProbe(r), CHIP_TYPE_NONE) << "the scan counts the drive by the probe's result";
    EXPECT_EQ(AP_Instance[kPortScripted].ucBridgeChip, CHIP_TYPE_NONE);
    // Three SCSI steps, then two failed attempts for each of the three bridge forms: nine commands
    // in total.
    EXPECT_EQ(Cdbs().size(), 3u + 2 + 2 + 2);
    // Afterwards the port's bridge commands "succeed" without a word sent,
    // which is why nothing may take that for a present drive.
    ClearRecord();
    std::vector<uint8_t> buf(4096, 0);
    EXPECT_EQ(VC_STD_Identify(kPortScripted, buf.data(), 1), 1);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(Cdbs().empty());
}

TEST_F(StdCommandTest, IdentifyOfZerosIsNotAnAnswerButAnyNonZeroByteIs) {
    // Bytes that sum to 0 modulo 256 still make an answer.
    int identifies = 0;
    SetScript([&](const ScsiCommand& cmd) {
        // Only 4096-byte reads count as Identify; the shorter Inquiry and Read Capacity transfers
        // pass without changing the counter.
        if (cmd.direction == DataDirection::In && cmd.data.size() == 4096) {
            std::fill(cmd.data.begin(), cmd.data.end(), 0);
            if (++identifies > 1) {
                // 0x80 + 0x80 is 0x100, which is 0 in a byte-wide sum. A test for data based on
                // such a sum would take this answer for an empty one.
                cmd.data[100] = 0x80;
                cmd.data[200] = 0x80;
            }
        }
        return qd::sim::Good(static_cast<uint32_t>(cmd.data.size()));
    });
    // The JMS583 form's identify answers zeros (not found, no retry: it
    // succeeded), the ASM2362 form's carries two bytes of 0x80.
    const uint32_t r = DetectBridgeChip(kPortScripted);
    // The second form won: 0x2000 is the ASM2362 result, so the zero answer made the probe move on
    // instead of stopping.
    EXPECT_EQ(r, 0x2000u);
}

TEST_F(StdCommandTest, IdentifyDumpsHideTheKey) {
    // The process id in the name keeps test runs in parallel processes out of each other's
    // directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qd_bridge_dump_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "raw");
    qd::CopyText(AP_OtSet.sToolPath, dir.string());
    AP_OtSet.DumpDebugFile = 1;
    std::array<uint8_t, 16> idKey{};
    // A key of A0h to AFh gives the controller non-zero key bytes, so leaving them in the dump
    // would be noticed.
    for (int i = 0; i < 16; ++i)
        idKey[i] = static_cast<uint8_t>(0xA0 + i);
    Controller(CHIP_TYPE_ASM2362).SetSecurity(qd::sim::ChannelSecurity::DeviceKey, idKey);

    EXPECT_EQ(DetectBridgeChip(kPortAsm), 0x2000u);
    // Dumping is switched off and the path cleared before the checks, because a failing ASSERT
    // leaves the test at once and would skip a later reset.
    AP_OtSet.DumpDebugFile = 0;
    qd::CopyText(AP_OtSet.sToolPath, "");

    std::ifstream f(dir / "raw" / "ASM2362.raw", std::ios::binary);
    std::vector<uint8_t> dump((std::istreambuf_iterator<char>(f)), {});
    // The size must be certain before the comparisons below, which index up to the end of the
    // page.
    ASSERT_EQ(dump.size(), 4096u);
    const auto identify = Controller(CHIP_TYPE_ASM2362).IdentifyController();
    // The page is compared in three parts: the 16 key bytes must equal the filler, and what lies
    // before and after must match the controller's data, so redaction alters nothing else.
    EXPECT_TRUE(std::equal(dump.begin() + VC_KEY_OFFSET, dump.begin() + VC_KEY_OFFSET + 16,
                           kRedactedKeyFiller.begin()));
    EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + VC_KEY_OFFSET, identify.begin()));
    EXPECT_TRUE(
        std::equal(dump.begin() + VC_KEY_OFFSET + 16, dump.end(), identify.begin() + VC_KEY_OFFSET + 16));
    // The JMS583 attempt failed before any data: no dump for it.
    EXPECT_FALSE(std::filesystem::exists(dir / "raw" / "JM583.raw"));
    std::filesystem::remove_all(dir);
}

TEST_F(StdCommandTest, DiskCapacityAsksReadCapacity16WhenTenSaturates) {
    // The disk's answers: last LBA and block length of (10) and (16); a
    // failing (16) answers CHECK CONDITION.
    struct Case {
        const char* what;
        uint32_t last10;
        uint32_t len10;
        uint64_t last16;
        uint32_t len16;
        bool fail16;
        int result;
        uint64_t blocks;
        uint32_t length;
        bool asks16;
    };
    // The block count is the last LBA plus 1. A last LBA of FFFFFFFEh still fits the 10-byte form
    // and gives FFFFFFFFh blocks; FFFFFFFFh means "too large" and leads to the 16-byte form. At 3
    // TiB that reports 6442450943, giving 6442450944 blocks of 512 bytes. If the 16-byte form is
    // refused, the result is 2, not the saturated size.
    const Case cases[] = {
        {"64 MiB", 131071, 512, 0, 0, false, 1, 131072, 512, false},
        {"just under 2 TiB", 0xFFFFFFFE, 512, 0, 0, false, 1, 0xFFFFFFFFull, 512, false},
        {"3 TiB", 0xFFFFFFFF, 512, 3ull * 2048 * 1024 * 1024 - 1, 512, false, 1, 3ull * 2048 * 1024 * 1024,
         512, true},
        {"4 KiB blocks over 16 TiB", 0xFFFFFFFF, 4096, (1ull << 33) - 1, 4096, false, 1, 1ull << 33, 4096,
         true},
        {"(16) refused", 0xFFFFFFFF, 512, 0, 0, true, 2, 0, 0, true},
        {"no block length", 5, 0, 0, 0, false, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool asked16 = false;
        SetScript([&](const ScsiCommand& cmd) {
            if (cmd.cdb[0] == 0x25) {
                qd::PutBe32(&cmd.data[0], c.last10);
                qd::PutBe32(&cmd.data[4], c.len10);
                return qd::sim::Good(8);
            }
            // 9Eh with service action 10h is Read Capacity (16). Its allocation length in bytes 10
            // to 13 must equal the transfer size; otherwise the request falls through to CHECK
            // CONDITION and is not counted as asked.
            if (cmd.cdb[0] == 0x9E && cmd.cdb[1] == 0x10 && cmd.cdb.size() == 16 &&
                qd::GetBe32(&cmd.cdb[10]) == cmd.data.size()) {
                asked16 = true;
                if (c.fail16)
                    return qd::sim::CheckCondition(qd::sim::kSenseIllegalRequest, qd::sim::kAscInvalidOpcode);
                // The last LBA takes eight big-endian bytes, high word first, and the block length
                // follows at byte 8.
                qd::PutBe32(&cmd.data[0], static_cast<uint32_t>(c.last16 >> 32));
                qd::PutBe32(&cmd.data[4], static_cast<uint32_t>(c.last16));
                qd::PutBe32(&cmd.data[8], c.len16);
                return qd::sim::Good(32);
            }
            return qd::sim::CheckCondition(qd::sim::kSenseIllegalRequest, qd::sim::kAscInvalidOpcode);
        });
        // The preset 99 shows that failing calls set both outputs to 0 and do not leave old values
        // behind.
        uint64_t blocks = 99;
        uint32_t length = 99;
        EXPECT_EQ(VC_STD_DiskCapacity(kPortScripted, &blocks, &length), c.result);
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(asked16, c.asks16);
    }
    uint64_t blocks = 0;
    uint32_t length = 0;
    // A missing output pointer is answered with 2 even though the other one is valid.
    EXPECT_EQ(VC_STD_DiskCapacity(kPortScripted, nullptr, &length), 2);
    AP_Instance[kPortScripted].bUsbBridge = 0;
    EXPECT_EQ(VC_STD_DiskCapacity(kPortScripted, &blocks, &length), 2) << "bridge ports only";
}
