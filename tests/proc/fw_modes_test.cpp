/*
 * Checks how the firmware running on a drive is recognised, how a drive is moved from one firmware
 * to another, and how its capacity and loader info page are read. A typical test starts a
 * simulated controller in some mode, opens the vendor channel, calls a procedure, and then
 * compares both the controller's real state and what was recorded in the global AP_Instance. The
 * order matters, because the RAM reads and jumps go through the vendor channel. Waits are measured
 * on the simulated clock, and faults are injected into single commands to reach the failure paths.
 */
#include "qdlib/proc/fw_modes.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/std_commands.h"
#include "tests/proc/proc_fixture.h"

namespace qd::test {
namespace {

constexpr uint8_t kPorts[] = {0, 1, 2, 3};

TEST(FwModes, EveryModeIsDetectedOnEveryCarrier) {
    ProcWorld pw;
    struct Case {
        FW_MODE mode;
        // System firmware has no test of its own: it is the mode in which the other three answer
        // false.
        bool loader, gdp, rdt;
    } cases[] = {{FW_MODE_SYSTEM, false, false, false},
                 {FW_MODE_LOADER, true, false, false},
                 {FW_MODE_GDP, false, true, false},
                 {FW_MODE_RDT, false, false, true}};
    for (uint8_t port : kPorts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "port " << int(port) << " mode " << int(c.mode));
            pw.Run(port, c.mode);
            EXPECT_EQ(VP_IsLoaderMode(port), c.loader);
            EXPECT_EQ(VP_IsGDPMode(port), c.gdp);
            EXPECT_EQ(VP_IsRDTMode(port), c.rdt);
            // The three mode tests above are called before this enable, while VP_GetCurrentMode
            // reads the drive's RAM with a vendor read and comes after it.
            ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
            EXPECT_EQ(VP_GetCurrentMode(port), c.mode);
            EXPECT_EQ(AP_Instance[port].ucFwMode, c.mode);
        }
    }
}

TEST(FwModes, CurrentModeReadsTheRamSignatures) {
    ProcWorld pw;
    // The controller stays in loader mode for the whole table, so a different answer can come only
    // from the bytes placed in RAM.
    pw.Run(0, FW_MODE_LOADER);
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    struct Case {
        const char* at192;
        const char* at448;
        // The text at 192 is looked at before the one at 448: "ROZOV" gives system even with
        // "QDGDP" behind it, while "ROZOW" is not a system signature and lets "QDGDP" decide. A
        // readable page with no known text, such as the cut-off "QDGD", counts as the loader.
        FW_MODE want;
    } cases[] = {{"ROZOV", "QDGDP", FW_MODE_SYSTEM}, {"PVSSD", "", FW_MODE_SYSTEM},
                 {"WBSSD", "", FW_MODE_SYSTEM},      {"RZSSD", "", FW_MODE_SYSTEM},
                 {"ROZOW", "QDGDP", FW_MODE_GDP},    {"", "QDRDT", FW_MODE_RDT},
                 {"", "QDSLT", FW_MODE_LOADER},      {"", "QDGD", FW_MODE_LOADER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at192) + "/" + c.at448);
        // Each case starts from a zeroed page, so an empty string in the table leaves zeros at its
        // place and nothing from the case before survives.
        std::array<uint8_t, 4096> page{};
        std::memcpy(&page[192], c.at192, std::strlen(c.at192));
        std::memcpy(&page[448], c.at448, std::strlen(c.at448));
        ASSERT_TRUE(pw.Ctrl(0).Ram().Write(0, page));
        EXPECT_EQ(VP_GetCurrentMode(0), c.want);
    }
    // A RAM read the drive refuses: unknown.
    pw.Faults(0).Add(
        {.site = sim::FaultSite::Admin, .code = VC_OPC_READ, .kind = sim::FaultKind::TransportError});
    EXPECT_EQ(VP_GetCurrentMode(0), FW_MODE_UNKNOWN);
    // The failure is recorded too, so the instance does not keep the mode found by the last good
    // read.
    EXPECT_EQ(AP_Instance[0].ucFwMode, FW_MODE_UNKNOWN);
}

TEST(FwModes, ModelWindowsDifferBetweenTheTests) {
    ProcWorld pw;
    // "GDP" within the first 8 model characters: outside the GDP window.
    pw.Ctrl(0).MutableIdentity().model = "GDPLoadr TEST";
    EXPECT_FALSE(VP_IsGDPMode(0));
    // "Loader" is accepted inside the first eight characters, where "GDP" was just ignored. The
    // two tests look at different parts of the model text.
    pw.Ctrl(0).MutableIdentity().model = "LoaderXX TEST";
    EXPECT_TRUE(VP_IsLoaderMode(0));
    EXPECT_FALSE(VP_IsGDPMode(0));
}

TEST(FwModes, CapacityOfTheNamespace) {
    ProcWorld pw;
    pw.Ctrl(0).MutableIdentity().capacitySectors = 2097152;
    // The size is in blocks: 2097152 x 512 bytes is 2^30, which is 1024 MiB. Opcode 0x06 below is
    // Identify, and its failure gives a capacity of 0.
    EXPECT_EQ(VP_GetNamespaceSize(0), 2097152u);
    EXPECT_EQ(VP_GetCapacityMB(0), 1024u);
    pw.Faults(0).Add({.site = sim::FaultSite::Admin, .code = 0x06, .kind = sim::FaultKind::NvmeStatus});
    EXPECT_EQ(VP_GetCapacityMB(0), 0u);
}

TEST(FwModes, CapacityCountsTheNamespacesOwnBlocks) {
    // A native namespace of 16,384 blocks formatted with 4,096 bytes each
    // (format 1 of two): 64 MiB, not 16,384 x 512 bytes.
    constexpr uint8_t kPort = 9;
    char node[] = "/dev/nvme0n1";
    AP_Instance[kPort].pDevicePath = node;
    AP_Instance[kPort].bUsbBridge = 0;
    AP_Instance[kPort].bNativeNVMe = 1;
    AP_INIState.EnNvmeIntelVMDCmd = 0;
    // The fake Identify holds flbas and fail by reference, so changing them later changes what the
    // next call sees without installing the carrier again.
    uint8_t flbas = 1;
    bool fail = false;
    qd::transport::NativeNvmeCarrier c;
    c.GetPhysicalDriverNumber = [](const char*) { return 1001; };
    c.PhysicalDrivePath = [](int) { return std::string("/dev/nvme0n1"); };
    c.Windows10NVMeIdentify = [&](const std::string&, uint8_t* b, uint8_t cns) {
        std::fill_n(b, 4096, 0);
        if (cns != 0) return false;
        // These are fields of the NVMe Identify Namespace data: the size in blocks at byte 0, the
        // number of formats less one at 25, and the format in use at 26. The format entries start
        // at 128 with 4 bytes each, and their third byte is the block size as a power of two: 9
        // for 512 bytes, 12 for 4096.
        qd::PutLe64(b, 16384);
        b[25] = 1;
        b[26] = flbas;
        b[128 + 2] = 9;
        b[132 + 2] = 12;
        // The buffer is filled even when the call reports failure, so the capacity of 0 at the end
        // must come from checking the result and not from finding blank data.
        return !fail;
    };
    // The carrier is shared by the whole process and its lambda refers to locals of this test. It
    // must be put back before they go out of scope, and so must pDevicePath, which points at node.
    const auto previous = qd::transport::SetNativeNvmeCarrier(c);
    EXPECT_EQ(VP_GetNamespaceSize(kPort), 16384u) << "in the namespace's blocks";
    EXPECT_EQ(VP_GetCapacityMB(kPort), 64u);
    flbas = 0;
    EXPECT_EQ(VP_GetCapacityMB(kPort), 8u) << "format 0: 512-byte blocks";
    fail = true;
    EXPECT_EQ(VP_GetCapacityMB(kPort), 0u);
    qd::transport::SetNativeNvmeCarrier(previous);
    AP_Instance[kPort].bNativeNVMe = 0;
    AP_Instance[kPort].pDevicePath = nullptr;
}

TEST(FwModes, JumpToSystemTakesTheChannelKeyOfEachSecurity) {
    struct Case {
        AES_MODE security;
        AES_MODE want;
    } cases[] = {{AES_MODE_OFF, AES_MODE_OFF},
                 {AES_MODE_DEVICE_KEY, AES_MODE_DEVICE_KEY},
                 {AES_MODE_SCRAMBLE, AES_MODE_SCRAMBLE}};
    for (uint8_t port : kPorts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "port " << int(port) << " security " << int(c.security));
            ProcWorld pw;
            pw.w.SetSecurity(port, ProcWorld::ChipOf(port), c.security);
            pw.Run(port, FW_MODE_LOADER);
            // The recorded key mode is set to off before the channel is opened, so a leftover from
            // another case cannot pass for the result.
            AP_Instance[port].bEnAES = AES_MODE_OFF;
            ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
            const uint64_t start = pw.clock.NowMs();
            std::array<uint8_t, 4096> id{};
            ASSERT_TRUE(VP_JumpToSystem(port, id.data()));
            EXPECT_GE(pw.clock.NowMs() - start, 1500u);
            EXPECT_EQ(pw.Ctrl(port).FwMode(), FW_MODE_SYSTEM);
            EXPECT_EQ(AP_Instance[port].bEnAES, c.want);
            std::array<uint8_t, 16> want{};
            // The expected key is worked out separately for each mode: the device key is derived
            // from the simulated drive's key material, and scramble mode uses a fixed marker in
            // place of a key. The jump has to store both the mode and these 16 bytes, since later
            // vendor commands depend on them.
            if (c.want == AES_MODE_DEVICE_KEY)
                VendorKeyFromIdentify(TransportWorld::kKey.data(), want.data());
            if (c.want == AES_MODE_SCRAMBLE) want = VC_SCRAMBLE_MARKER;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), AP_Instance[port].aAESKey));
            EXPECT_EQ(AP_Instance[port].ucFwMode, FW_MODE_SYSTEM);
        }
    }
}

TEST(FwModes, JumpsLeaveARunningFirmwareAlone) {
    ProcWorld pw;
    for (FW_MODE m : {FW_MODE_SYSTEM, FW_MODE_RDT}) {
        pw.Run(1, m);
        // The key mode and the first key byte serve as markers. A jump that finds firmware already
        // running must return true without choosing a key again, which would overwrite them.
        AP_Instance[1].bEnAES = AES_MODE_DEVICE_KEY;
        AP_Instance[1].aAESKey[0] = 0x77;
        pw.w.wire->Clear();
        std::array<uint8_t, 4096> id{};
        EXPECT_TRUE(VP_JumpToSystem(1, id.data()));
        EXPECT_TRUE(VP_JumpToSorting(1, id.data()));
        EXPECT_EQ(AP_Instance[1].bEnAES, AES_MODE_DEVICE_KEY);
        EXPECT_EQ(AP_Instance[1].aAESKey[0], 0x77);
        EXPECT_EQ(pw.Ctrl(1).FwMode(), m) << "no jump was sent";
    }
}

TEST(FwModes, JumpsFailOnADriveThatNeverAnswers) {
    ProcWorld pw;
    TraceCapture trace;
    // Silent from the start: the mode tests read false, but that is no
    // running firmware.
    pw.Ctrl(0).SetBootDelayMs(FW_MODE_LOADER, UINT64_MAX);
    // The boot delay has to be set before the loader is started, so that the drive is silent from
    // its first command. Both jumps must then fail and not take three negative mode tests for
    // system firmware.
    pw.Run(0, FW_MODE_LOADER);
    std::array<uint8_t, 4096> id{};
    EXPECT_FALSE(VP_JumpToSystem(0, id.data()));
    EXPECT_FALSE(VP_JumpToSorting(0, id.data()));
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToSystem fail!\n"));
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToSorting fail!\n"));
}

TEST(FwModes, JumpToSystemFailsWhenTheFirmwareNeverComesUp) {
    ProcWorld pw;
    pw.Run(0, FW_MODE_LOADER);
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    // The loader itself answers normally; the endless delay applies to the system firmware, so the
    // jump is sent and the wait after it fails.
    pw.Ctrl(0).SetBootDelayMs(FW_MODE_SYSTEM, UINT64_MAX);
    const uint64_t start = pw.clock.NowMs();
    std::array<uint8_t, 4096> id{};
    EXPECT_FALSE(VP_JumpToSystem(0, id.data()));
    // 1.5 s settle, then 11 Identify attempts 1 s apart.
    EXPECT_GE(pw.clock.NowMs() - start, 1500u + 10 * 1000u);
    // Eleven attempts have ten gaps between them, which gives the lower bound of 11500 ms. The
    // upper one allows a further wait after the last attempt and 100 ms of slack, 12600 ms.
    EXPECT_LE(pw.clock.NowMs() - start, 1500u + 11 * 1000u + 100);
}

TEST(FwModes, JumpToSystemWaitsOutABootDelay) {
    ProcWorld pw;
    pw.Run(2, FW_MODE_GDP);
    ASSERT_TRUE(VP_EnableVendorCmd(2, 1, 0));
    pw.Ctrl(2).SetBootDelayMs(FW_MODE_SYSTEM, 5000);
    std::array<uint8_t, 4096> id{};
    EXPECT_TRUE(VP_JumpToSystem(2, id.data()));
    // No second enable is made here, so this RAM read also shows that the jump left the vendor
    // channel usable.
    EXPECT_EQ(VP_GetCurrentMode(2), FW_MODE_SYSTEM);
}

TEST(FwModes, JumpToSortingFromTheLoader) {
    ProcWorld pw;
    TraceCapture trace;
    pw.Run(3, FW_MODE_LOADER);
    ASSERT_TRUE(VP_EnableVendorCmd(3, 1, 0));
    // What a jump to sorting boots is decided by the firmware in the loader blocks. Without this
    // line the drive comes up in system firmware, as the next test shows.
    pw.Ctrl(3).SetLoaderBlockFirmware(FW_MODE_RDT);
    pw.Ctrl(3).SetBootDelayMs(FW_MODE_RDT, 2500);
    const uint64_t start = pw.clock.NowMs();
    std::array<uint8_t, 4096> id{};
    EXPECT_TRUE(CheckRDTFW(3, id.data()));
    EXPECT_GE(pw.clock.NowMs() - start, 3000u);
    // The jump fills the caller's Identify buffer. The model number starts at byte 24, so byte 32
    // is its ninth character, where the mode name stands.
    EXPECT_EQ(Text(id, 32, 3), "RDT");
    EXPECT_TRUE(pw.Ctrl(3).ChannelOpen()) << "the jump leaves the channel enabled";
    EXPECT_EQ(VP_GetCurrentMode(3), FW_MODE_RDT);
    EXPECT_TRUE(trace.Contains("CheckRDTFW Port(4)\n"));
    EXPECT_TRUE(trace.Contains(" VP_Jump To System pass  Go RDT FW \n"));
}

TEST(FwModes, JumpToSortingGivesUpWhenRdtNeverShows) {
    ProcWorld pw;
    TraceCapture trace;
    pw.Run(0, FW_MODE_LOADER);
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    // The system firmware's model, as the trace shows it: one line.
    pw.Ctrl(0).MutableIdentity().model = "SIMDRIVE\r\nBAD\\x0D";
    const uint64_t start = pw.clock.NowMs();
    std::array<uint8_t, 4096> id{};
    EXPECT_FALSE(VP_JumpToSorting(0, id.data())); // boots the system firmware
    // The time is exact: a 3000 ms settle and then eleven failed attempts of 1000 ms each, 14000
    // ms in all. The count of trace lines confirms the eleven.
    EXPECT_EQ(pw.clock.NowMs() - start, 3000u + 11 * 1000u);
    {
        const auto texts = trace.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "######### - [0]Jump To Sorting is false\n"), 11);
    }
    // The trace shows the model from its ninth character on, after "SIMDRIVE". Control characters
    // are escaped as hex and the backslash becomes \x5C, so a model that really contains the text
    // \x0D cannot be mistaken for an escaped carriage return, and the entry stays on one line.
    EXPECT_TRUE(trace.Contains("######### - Port(0)  Jump To Sorting - szTemp is \\x0D\\x0ABAD\\x5Cx0D "))
        << trace.All();
}

// The sorting firmware is driven through the vendor channel: a jump that
// leaves it closed has not brought the drive to where the caller needs it.
TEST(FwModes, ARefusedEnableAfterTheJumpToSortingFailsIt) {
    ProcWorld pw;
    TraceCapture trace;
    pw.Run(0, FW_MODE_LOADER);
    // This enable comes before the fault is added and so does not use up its skip count. Of the
    // writes that follow, the jump passes and the enable after it is refused.
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    pw.Ctrl(0).SetLoaderBlockFirmware(FW_MODE_RDT);
    // The jump's block is the first vendor write, the enable the second.
    pw.Faults(0).Add(
        {.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE, .kind = sim::FaultKind::NvmeStatus, .skip = 1});
    std::array<uint8_t, 4096> id{};
    EXPECT_FALSE(VP_JumpToSorting(0, id.data()));
    EXPECT_FALSE(pw.Ctrl(0).ChannelOpen());
    EXPECT_TRUE(trace.Contains("######### - [0]Jump To Sorting is Pass\n"));
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToSorting fail!\n"));
}

TEST(FwModes, JumpToLoaderTracesAFailure) {
    ProcWorld pw;
    TraceCapture trace;
    pw.Run(0, FW_MODE_LOADER);
    pw.Faults(0).Add(
        {.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE, .kind = sim::FaultKind::TransportError});
    EXPECT_FALSE(VP_JumpToLoader(0, 1, 0, 0));
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToLoader - Event 1\n"));
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToLoader fail!\n"));
    // The fault has been used up by the failed jump, so the channel can now be opened and the same
    // call succeeds.
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    EXPECT_TRUE(VP_JumpToLoader(0, 1, 0, 0));
    EXPECT_TRUE(VP_IsLoaderMode(0));
}

TEST(FwModes, LoaderInfoPageAndPageMap) {
    SettingsReset reset;
    std::array<uint8_t, 4096> page{};
    EXPECT_TRUE(VP_IsLoaderInfoPage(page.data())) << "the signature is all zero until read from a drive";
    // The text has 15 characters, and copying 16 bytes takes its terminator along, so the
    // signature field is compared as a full 16 bytes.
    std::memcpy(AP_FlashSet.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00", 16);
    EXPECT_FALSE(VP_IsLoaderInfoPage(page.data()));
    std::memcpy(page.data(), "LDBK BLOCKS V00", 16);
    EXPECT_TRUE(VP_IsLoaderInfoPage(page.data()));
    std::memset(&page[480], 'N', 32); // a name filling its whole field
    // The map holds 384 little-endian 16-bit entries from byte 1056, the last at 1056 + 2 x 383 =
    // 1822. The values rise by 3, so an index that is off by one gives a wrong number.
    for (int k = 0; k < LDBK_PAGE_COUNT; ++k)
        PutLe16(&page[1056 + 2 * k], static_cast<uint16_t>(3 * k + 1));
    VP_LoadPageMapFromInfoPage(AP_FlashSet, page.data());
    // The field on the page has 32 characters and no terminator. The copy gives up the last one
    // for the terminator; otherwise reading the name would run on into the next member.
    EXPECT_EQ(std::string(AP_FlashSet.sFlashFullName), std::string(31, 'N')) << "kept inside its field";
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[0], 1);
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[383], 3 * 383 + 1);
}

} // namespace
} // namespace qd::test
