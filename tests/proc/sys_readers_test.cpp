// The system-firmware readers against a simulated drive whose loader blocks
// hold an info page, a parameter page and table pages, and the register
// reads and the partition check.
#include "qdlib/proc/sys_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "sim/faults.h"
#include "sim/sys_readers.h"
#include "tests/proc/flash_fixture.h"
#include "tests/proc/sys_area_fixture.h"
#include "tests/support/trace_capture.h"

namespace qd::test {
namespace {

using sim::DieAddress;

// Drives whose loader blocks 1 and 3 (block units 0 and 1) carry an info
// page, a parameter page and table pages (tests/proc/sys_area_fixture.h);
// then the settings are forgotten and the drive runs its system firmware.
struct SysWorld : FlashWorld {
    std::vector<uint8_t> data = std::vector<uint8_t>(SYS_DATA_BYTES, 0);
    std::vector<uint8_t> defect = std::vector<uint8_t>(DEFECT_TABLE_BUF_SIZE, 0);
    std::vector<uint8_t> early = std::vector<uint8_t>(EARLY_TABLE_BUF_SIZE, 0);

    SysWorld(uint32_t customize = 0x1A2B, bool writeInfoPage = true) {
        const auto param = LayOutSysArea(*this, {0, 1, 2, 3}, customize, writeInfoPage);
        for (uint8_t port = 0; port < 4; ++port) {
            AP_Instance[port].pDefectTableBuf = defect.data();
            AP_Instance[port].pEarlyTableBuf = early.data();
        }
        for (uint8_t port = 0; port < 4; ++port) {
            Run(port, FW_MODE_SYSTEM);
            // Without an info page the firmware finds no page: it is given one.
            if (!writeInfoPage) Ctrl(port).Ram().Write(RAM_FW_PARAM_PAGE, param);
            EXPECT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        }
        w.wire->Clear();
    }
    // Counts the system firmware's page reads and bad-unit reads of a port.
    int sysReads = 0, badUnitReads = 0;
    void CountRunsSys(uint8_t port) {
        auto& d = Ctrl(port).Dispatcher(FW_MODE_SYSTEM);
        for (uint8_t code : {0x04, 0xC4, 0x00, 0xC2}) {
            const sim::VendorCommandSpec original = *d.Find(code);
            int* n = code == 0x04 || code == 0xC4 ? &sysReads : &badUnitReads;
            d.Add(code, {original.phase, [original, n](sim::NvmeController& c, sim::VendorRequest& r) {
                             ++*n;
                             return original.run(c, r);
                         }});
        }
    }
};

void ExpectDrivesSettings(const AP_FLASH_SET& f, const AP_FW_SET& fw) {
    EXPECT_EQ(f.ucFlashVendor, 3);
    EXPECT_EQ(f.ucFlashType, 2);
    EXPECT_EQ(f.wBlocks, 16);
    EXPECT_EQ(f.wPages, 128);
    EXPECT_EQ(f.wPageSize, 16);
    EXPECT_EQ(f.bPageSector, 32);
    EXPECT_EQ(f.ucPlanes, 2);
    EXPECT_EQ(f.ucChannel, 2);
    EXPECT_EQ(f.ucBankNum, 2);
    EXPECT_EQ(f.ucDiePerCE, 1);
    EXPECT_EQ(fw.wDefRatio, 21);
    EXPECT_EQ(fw.wResRatio, 13);
    EXPECT_EQ(fw.LDPCRate1ReadEmptyThreshold, 0x111);
    EXPECT_EQ(std::memcmp(f.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00", 16), 0);
    // The page map and the full name come from the loader block's info page.
    EXPECT_EQ(f.LDBK_PAGE_MAP[kMappedPage], 77);
    EXPECT_EQ(f.LDBK_PAGE_MAP[kMappedPage + 1], kMappedPage + 1);
    EXPECT_STREQ(f.sFlashFullName, "SIMULATED FLASH PART");
}

TEST(SysReaders, ReadFlashSettingOnEveryCarrier) {
    for (const CarrierCase cc : AllCarrierCases()) {
        SCOPED_TRACE(testing::Message() << "port " << int(cc.port) << (cc.tunnel ? " tunnel" : " plain"));
        SysWorld sw;
        AP_INIState.EnNvmeCmdMode = cc.tunnel;
        TraceCapture trace;
        ASSERT_TRUE(VP_SYS_ReadFlashSetting(cc.port, sw.data));
        ExpectDrivesSettings(AP_FlashSet, AP_FwSet);
        EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver, "1A2B");
        EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver, "0007");
        EXPECT_EQ(AP_Instance[cc.port].aLoaderBlockNo[0][0][0], 1);
        EXPECT_EQ(AP_Instance[cc.port].aLoaderBlockNo[0][0][1], 3);
        EXPECT_EQ(AP_Instance[cc.port].ucLoaderBlockNum, 2);
        EXPECT_TRUE(trace.Contains("######### - AP_Variable.SyS_FM_CUSTOMIZE_Ver is 1A2B\n"));
        EXPECT_TRUE(trace.Contains("######### - AP_FlashSet.ucPlanes is 2\n"));
        EXPECT_TRUE(trace.Contains("######### - AP_FwSet.wDefRatio is 21\n"));
    }
}

// The loader blocks the drive on the port names in the parameter page its
// system firmware holds, drive after drive on one port: each read replaces
// what the port's last drive left, and a drive whose page cannot be read or
// names no block leaves none (not the last drive's).
TEST(SysReaders, LoaderBlocksOfTheDriveOnThePortFromItsParameterPage) {
    SysWorld sw;
    constexpr uint8_t port = 1;
    const uint32_t at = RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK;
    const struct {
        const char* name;
        std::vector<uint8_t> masks; // die (channel x 4 + CE) 0.. of the parameter page; empty: as laid out
        bool readFails;
        bool found;
        uint16_t copy0, copy1; // of die (0, 0)
        uint16_t die11;        // copy 0 of die (1, 1)
    } drives[] = {
        {"the area's blocks 1 and 3", {}, false, true, 1, 3, 1},
        {"one block, die (0, 0) only", {0x04}, false, true, 2, 0xFFFF, 0xFFFF},
        {"blocks 0 and 2 on two dies", {0x05, 0, 0, 0, 0, 0x05}, false, true, 0, 2, 0},
        {"a page that names no block", {0, 0, 0, 0, 0, 0}, false, false, 0xFFFF, 0xFFFF, 0xFFFF},
        {"the area's blocks again", {}, false, true, 1, 3, 1},
        {"a RAM read that fails", {}, true, false, 0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const auto& d : drives) {
        SCOPED_TRACE(d.name);
        sw.Run(port, FW_MODE_SYSTEM); // the firmware loads the area's page
        ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        if (!d.masks.empty()) {
            std::vector<uint8_t> all(32, 0);
            std::copy(d.masks.begin(), d.masks.end(), all.begin());
            ASSERT_TRUE(sw.Ctrl(port).Ram().Write(at, all));
        }
        if (d.readFails) {
            sim::FaultRule r{.site = sim::FaultSite::Admin, .code = -1, .times = -1};
            r.kind = sim::FaultKind::NvmeStatus;
            r.status = 0x0006;
            sw.Faults(port).Add(r);
        }
        EXPECT_EQ(VP_SYS_GetLoaderBlocks(port, sw.data), d.found);
        sw.Faults(port).Clear();
        const auto& blocks = AP_Instance[port].aLoaderBlockNo;
        EXPECT_EQ(blocks[0][0][0], d.copy0);
        EXPECT_EQ(blocks[0][0][1], d.copy1);
        EXPECT_EQ(blocks[1][1][0], d.die11);
        EXPECT_EQ(blocks[7][3][0], 0xFFFF);
    }
}

// A worker reads into a record of its port's own; the shared records stay.
TEST(SysReaders, ReadFlashSettingIntoAPortsOwnRecords) {
    SysWorld sw(0x12345);
    AP_FlashSet.wPages = 999;
    AP_FlashSet.LDBK_PAGE_MAP[9] = 4242;
    SYS_FLASH_SETTING own{};
    CopySharedFlashSetting(own);
    EXPECT_EQ(own.FlashSet.LDBK_PAGE_MAP[9], 4242);
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(2, sw.data, own.Records()));
    ExpectDrivesSettings(own.FlashSet, own.FwSet);
    EXPECT_STREQ(own.Variable.SyS_FM_CUSTOMIZE_Ver, "12345") << "a version above 0xFFFF is kept whole";
    EXPECT_EQ(AP_FlashSet.wPages, 999);
    EXPECT_EQ(AP_FlashSet.LDBK_INFO_SIGNATURE[0], 0);
    EXPECT_EQ(AP_FwSet.wDefRatio, 0);
    EXPECT_EQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver[0], 0);

    // The readers then work with the port's geometry.
    BadUnitStatistics stats{};
    BadUnitTotals totals{};
    EXPECT_FALSE(VP_SYS_GetBadUnitStatistics(2, sw.data, stats, totals, 0))
        << "the shared records know no drive";
    EXPECT_TRUE(VP_SYS_GetBadUnitStatistics(2, sw.data, stats, totals, 0, own.FlashSet));
}

TEST(SysReaders, ReadFlashSettingRefusals) {
    struct Case {
        const char* what;
        std::function<void(SysWorld&, std::vector<uint8_t>&)> change;
    } cases[] = {
        {"RAM read fails",
         [](SysWorld& s, std::vector<uint8_t>&) {
             s.Faults(1).Add({sim::FaultSite::Vendor, 0x86, sim::FaultKind::NvmeStatus});
         }},
        {"no planes", [](SysWorld&, std::vector<uint8_t>& p) { p[FW_PARAM_PAGE::BLOCK + 1216 + 9] = 0; }},
        {"nine planes", [](SysWorld&, std::vector<uint8_t>& p) { p[FW_PARAM_PAGE::BLOCK + 1216 + 9] = 9; }},
        {"nine channels", [](SysWorld&, std::vector<uint8_t>& p) { p[FW_PARAM_PAGE::BLOCK + 1216 + 13] = 9; }},
        {"five banks", [](SysWorld&, std::vector<uint8_t>& p) { p[FW_PARAM_PAGE::BLOCK + 1216 + 14] = 5; }},
        {"no dies per CE", [](SysWorld&, std::vector<uint8_t>& p) { p[FW_PARAM_PAGE::BLOCK + 1216 + 8] = 0; }},
        {"page of 256 KB",
         [](SysWorld&, std::vector<uint8_t>& p) { PutLe16(&p[FW_PARAM_PAGE::BLOCK + 1216 + 6], 256); }},
        {"8 channels of 64 KB",
         [](SysWorld&, std::vector<uint8_t>& p) {
             p[FW_PARAM_PAGE::BLOCK + 1216 + 13] = 8;
             PutLe16(&p[FW_PARAM_PAGE::BLOCK + 1216 + 6], 64);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysWorld sw;
        auto page = sw.Ram(1, RAM_FW_PARAM_PAGE, FW_PARAM_PAGE::PAGE_SIZE);
        c.change(sw, page);
        sw.Ctrl(1).Ram().Write(RAM_FW_PARAM_PAGE, page);
        AP_FlashSet.wPages = 555;
        AP_Instance[1].aLoaderBlockNo[0][0][0] = 0x66;
        EXPECT_FALSE(VP_SYS_ReadFlashSetting(1, sw.data));
        EXPECT_EQ(AP_FlashSet.wPages, 555);
        EXPECT_EQ(AP_FlashSet.ucPlanes, 0);
        EXPECT_EQ(AP_Instance[1].aLoaderBlockNo[0][0][0], 0x66);
        EXPECT_EQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver[0], 0);
    }
}

TEST(SysReaders, ReadFlashSettingWithoutInfoPageKeepsThePageMap) {
    SysWorld sw(0x1A2B, false);
    AP_FlashSet.LDBK_PAGE_MAP[kMappedPage] = 1234;
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(0, sw.data));
    EXPECT_EQ(AP_FlashSet.wPages, 128);
    EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[kMappedPage], 1234);
}

TEST(SysReaders, ReadPageOfEveryChannelAndInPieces) {
    SysWorld sw;
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(0, sw.data));
    AP_INIState.MaxPhyChannel = 2;
    // Every channel, side by side: defect page 12 of block 3 (unit 1) of CE 1.
    ASSERT_TRUE(VA_SysReadPage(0, 2, 1, 1, 3, 12, 1, 1, sw.data, 32));
    EXPECT_TRUE(std::equal(sw.data.begin(), sw.data.begin() + 16384, Pattern(16384, 0x10 + 3).begin()));
    EXPECT_TRUE(
        std::equal(sw.data.begin() + 16384, sw.data.begin() + 32768, Pattern(16384, 0x20 + 3).begin()));
    // One channel: at the start; block unit 0 is block 1.
    ASSERT_TRUE(VA_SysReadPage(0, 1, 0, 0, 1, 13, 1, 1, sw.data, 32));
    EXPECT_TRUE(std::equal(sw.data.begin(), sw.data.begin() + 16384, Pattern(16384, 0x20 + 1 + 1).begin()));
    EXPECT_EQ(sw.data[16384], 0) << "cleared before the read";

    // In the tunnel with LDPC on, each page is four 4 KB pieces.
    AP_INIState.EnNvmeCmdMode = 1;
    sw.CountRunsSys(0);
    ASSERT_TRUE(VA_SysReadPage(0, 2, 1, 1, 3, 12, 1, 1, sw.data, 32));
    EXPECT_EQ(sw.sysReads, 8);
    EXPECT_TRUE(
        std::equal(sw.data.begin() + 16384, sw.data.begin() + 32768, Pattern(16384, 0x20 + 3).begin()));
    sw.sysReads = 0;
    ASSERT_TRUE(VA_SysReadPage(0, 0, 0, 0, 1, 0, 0, 1, sw.data, 8));
    EXPECT_EQ(sw.sysReads, 1);
    EXPECT_EQ(std::memcmp(sw.data.data(), "LDBK BLOCKS V00", 16), 0);

    // A read that does not fit the buffer is refused before anything is sent.
    sw.sysReads = 0;
    std::vector<uint8_t> small(20000);
    EXPECT_FALSE(VA_SysReadPage(0, 2, 1, 1, 3, 12, 1, 1, small, 32));
    EXPECT_EQ(sw.sysReads, 0);
    // A page that does not read fails the call.
    AP_INIState.EnNvmeCmdMode = 0;
    EXPECT_FALSE(VA_SysReadPage(0, 0, 0, 0, 1, 50, 1, 1, sw.data, 32));
    sw.Faults(0).Add({sim::FaultSite::Vendor, 0x04, sim::FaultKind::TransportError, 0, 0, 0, 1});
    EXPECT_FALSE(VA_SysReadPage(0, 2, 1, 1, 3, 12, 1, 1, sw.data, 32));
}

// The controller may have more channels than the drive uses: the info page
// is read on every channel the drive has (channel 0's page first), never on
// a channel past the drive's.
TEST(SysReaders, InfoPageOfADriveNarrowerThanItsController) {
    for (uint8_t controllerChannels : {2, 4, 8}) {
        SCOPED_TRACE(int(controllerChannels));
        SysWorld sw;
        AP_INIState.MaxPhyChannel = controllerChannels;
        ASSERT_TRUE(VP_SYS_ReadFlashSetting(3, sw.data));
        EXPECT_EQ(AP_FlashSet.ucChannel, 2);
        EXPECT_EQ(AP_FlashSet.LDBK_PAGE_MAP[kMappedPage], 77) << "the info page's map was not loaded";
        AP_Instance[3].aLoaderBlockNo[0][0][0] = 0xFFFF;
        AP_Instance[3].aLoaderBlockNo[0][0][1] = 3;
        ASSERT_TRUE(VP_SYS_ReadDefectEarlyTables(3, sw.data));
        EXPECT_TRUE(
            std::equal(sw.defect.begin(), sw.defect.begin() + 16384, Pattern(16384, 0x10 + 0 + 3).begin()));
    }
}

TEST(SysReaders, DefectAndEarlyTablesOfTheFirstInfoPage) {
    SysWorld sw;
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(3, sw.data));
    AP_Instance[3].aLoaderBlockNo[0][0][0] = 0xFFFF; // no first copy on die 0: the second is read
    AP_Instance[3].aLoaderBlockNo[0][0][1] = 3;
    ASSERT_TRUE(VP_SYS_ReadDefectEarlyTables(3, sw.data));
    // Channel l's table page of die (0, 0), block 3, at l x page.
    EXPECT_TRUE(
        std::equal(sw.defect.begin(), sw.defect.begin() + 16384, Pattern(16384, 0x10 + 0 + 3).begin()));
    EXPECT_TRUE(
        std::equal(sw.defect.begin() + 16384, sw.defect.begin() + 32768, Pattern(16384, 0x11 + 3).begin()));
    EXPECT_TRUE(
        std::equal(sw.early.begin() + 16384, sw.early.begin() + 32768, Pattern(16384, 0x81 + 3).begin()));

    // No loader block with an info page: false.
    SysWorld none(0x1, false);
    AP_FlashSet.ucChannel = 2;
    AP_FlashSet.ucBankNum = 2;
    AP_FlashSet.ucPlanes = 2;
    AP_FlashSet.bPageSector = 32;
    std::memcpy(AP_FlashSet.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00", 16);
    AP_Instance[0].aLoaderBlockNo[0][0][0] = 1;
    EXPECT_FALSE(VP_SYS_ReadDefectEarlyTables(0, none.data));
}

// A table page the drive answers it cannot read (media error, natively and
// through a bridge) leaves its slot unfilled; a refused read fails the call.
TEST(SysReaders, DefectTablesTellAnUnreadablePageFromAFailedRead) {
    constexpr uint16_t kMediaError = 0x0281; // SCT 2: unrecovered read
    for (uint8_t port : {0, 3}) {
        SCOPED_TRACE(int(port));
        for (const uint16_t status : {kMediaError, uint16_t{0x0006}}) {
            SCOPED_TRACE(status);
            SysWorld sw;
            ASSERT_TRUE(VP_SYS_ReadFlashSetting(port, sw.data));
            AP_Instance[port].aLoaderBlockNo[0][0][0] = 0xFFFF;
            AP_Instance[port].aLoaderBlockNo[0][0][1] = 3;
            std::fill(sw.defect.begin(), sw.defect.end(), 0xEE);
            // The info page (one read per channel), channel 0's defect page,
            // then channel 1's: refused.
            sw.Faults(port).Add({.site = sim::FaultSite::Vendor,
                                 .code = 0x04,
                                 .kind = sim::FaultKind::NvmeStatus,
                                 .status = status,
                                 .skip = 3});
            const bool ok = VP_SYS_ReadDefectEarlyTables(port, sw.data);
            EXPECT_EQ(ok, status == kMediaError);
            EXPECT_TRUE(
                std::equal(sw.defect.begin(), sw.defect.begin() + 16384, Pattern(16384, 0x10 + 0 + 3).begin()));
            EXPECT_EQ(sw.defect[16384], 0xEE) << "the unread slot is left as it was";
            if (ok) {
                EXPECT_TRUE(std::equal(sw.early.begin() + 16384, sw.early.begin() + 32768,
                                       Pattern(16384, 0x81 + 3).begin()))
                    << "the pages after it are read";
            }
        }
    }
}

// Bad units of the NAND array: a factory-bad unit (early bad) on two channels
// of bank 0 and on bank 1 counts once in class 0 and never in column 6; a
// grown-bad unit (program fail) in class 2 and in column 6 of its die.
TEST(SysReaders, BadUnitStatisticsCountEachUnitOnce) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "plain");
        SysWorld sw;
        auto& nand = sw.Nand(1);
        nand.SetBad({0, 0, 0}, 4, sim::BadKind::Factory); // unit 2
        nand.SetBad({1, 0, 0}, 5, sim::BadKind::Factory); // unit 2
        nand.SetBad({0, 1, 0}, 4, sim::BadKind::Factory); // unit 2, bank 1
        nand.SetBad({1, 1, 0}, 6, sim::BadKind::Grown);   // unit 3, bank 1
        ASSERT_TRUE(VP_SYS_ReadFlashSetting(1, sw.data));
        AP_INIState.EnNvmeCmdMode = tunnel;
        BadUnitStatistics stats{};
        BadUnitTotals totals{};
        stats[0][0][5] = 4;
        stats[1][1][5] = 1;
        ASSERT_TRUE(VP_SYS_GetBadUnitStatistics(1, sw.data, stats, totals, 0));
        for (int ch = 0; ch < 2; ++ch)
            for (int bank = 0; bank < 2; ++bank) {
                EXPECT_EQ(stats[ch][bank][0], 1u);
                EXPECT_EQ(stats[ch][bank][2], 1u);
                EXPECT_EQ(stats[ch][bank][1], 0u);
            }
        EXPECT_EQ(stats[0][0][6], 0u);
        EXPECT_EQ(stats[1][0][6], 0u);
        EXPECT_EQ(stats[0][1][6], 0u);
        EXPECT_EQ(stats[1][1][6], 1u);
        EXPECT_EQ(stats[2][0][0], 0u) << "no channel 2";
        EXPECT_EQ(totals[0], 1u);
        EXPECT_EQ(totals[1], 0u);
        EXPECT_EQ(totals[2], 1u);
        EXPECT_EQ(totals[3], 0u);
        EXPECT_EQ(totals[5], 5u);
        EXPECT_EQ(totals[6], 1u);
    }
}

std::vector<uint8_t> Answer(uint16_t count, std::vector<std::tuple<uint16_t, uint8_t, uint32_t>> entries) {
    std::vector<uint8_t> a(4, 0);
    PutLe16(a.data(), count);
    for (auto [unit, type, mask] : entries) {
        std::array<uint8_t, 8> e{};
        PutLe16(&e[0], unit);
        e[2] = type;
        PutLe32(&e[4], mask);
        a.insert(a.end(), e.begin(), e.end());
    }
    return a;
}

// Type codes 7 and 1 are class 0: counted in the class-0 total, never in
// column 6. A unit past the statistics, a mask of no die and an entry
// count beyond the answer are left out.
TEST(SysReaders, BadUnitClassesAndHostileAnswers) {
    SysWorld sw;
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(0, sw.data));
    auto& answers = sw.Ctrl(0).SysFirmware().badUnitAnswers;
    answers[0] = Answer(5, {{10, 7, 0x1}, {11, 1, 0x2}, {12, 3, 0x3}, {4096, 6, 0x1}, {13, 4, 0}});
    answers[1] = Answer(60000, {{12, 3, 0x4}, {14, 5, 0xC}});
    BadUnitStatistics stats{};
    BadUnitTotals totals{};
    TraceCapture trace;
    ASSERT_TRUE(VP_SYS_GetBadUnitStatistics(0, sw.data, stats, totals, 0));
    EXPECT_EQ(totals[0], 2u);
    EXPECT_EQ(totals[1], 0u);
    EXPECT_EQ(totals[2], 1u);
    EXPECT_EQ(totals[3], 0u) << "a unit reported with no die is not counted";
    EXPECT_EQ(totals[4], 1u) << "unit 12 on two banks counts once";
    EXPECT_EQ(stats[0][0][6], 1u);
    EXPECT_EQ(stats[1][0][6], 1u);
    EXPECT_EQ(stats[0][1][6], 2u); // units 12 and 14 at bit 0 + 2 x 1
    EXPECT_EQ(stats[1][1][6], 1u); // unit 14 at bit 1 + 2 x 1
    EXPECT_TRUE(trace.Contains("CurBnk is 1, cnt is 60000\n"));
    EXPECT_TRUE(trace.Contains("block unit 0x1000 is beyond the statistics"));

    // A bad-unit read that fails fails the statistics.
    sw.Faults(0).Add({sim::FaultSite::Vendor, 0x00, sim::FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_SYS_GetBadUnitStatistics(0, sw.data, stats, totals, 0));
}

// Damaged answers never lead the readers outside their buffers; a drive
// that hangs or a stop ends them with false.
TEST(SysReaders, DamagedHangingOrStoppedDrive) {
    {
        SysWorld sw;
        ASSERT_TRUE(VP_SYS_ReadFlashSetting(0, sw.data));
        sw.Ctrl(0).SysFirmware().badUnitAnswers[0] = Answer(5, {{12, 3, 0x3}});
        sw.Faults(0).Add({sim::FaultSite::Vendor, 0x00, sim::FaultKind::BadData, 0, 0, 0, 0, -1});
        BadUnitStatistics stats{};
        BadUnitTotals totals{};
        TraceCapture trace;
        ASSERT_TRUE(VP_SYS_GetBadUnitStatistics(0, sw.data, stats, totals, 0));
        EXPECT_TRUE(trace.Contains("CurBnk is 0, cnt is 250\n")) << "the count's low byte flipped";
        EXPECT_LE(totals[0] + totals[1] + totals[2] + totals[3] + totals[4], 2u * BAD_UNIT_LIMIT);
    }
    for (sim::FaultKind kind : {sim::FaultKind::Hang, sim::FaultKind::TransportError}) {
        SysWorld sw;
        sw.Faults(1).Add({sim::FaultSite::Vendor, 0x86, kind});
        EXPECT_FALSE(VP_SYS_ReadFlashSetting(1, sw.data));
        EXPECT_EQ(AP_FlashSet.ucPlanes, 0);
    }
    SysWorld sw;
    std::stop_source stop;
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(2, stop.get_token());
    EXPECT_FALSE(VP_SYS_ReadFlashSetting(2, sw.data));
}

// Banks beyond the statistics' four are not read.
TEST(SysReaders, BadUnitStatisticsBoundTheDrivesBanks) {
    SysWorld sw;
    ASSERT_TRUE(VP_SYS_ReadFlashSetting(0, sw.data));
    AP_FlashSet.ucDiePerCE = 4; // 2 banks x 4 LUNs: 8 banks
    sw.CountRunsSys(0);
    sw.Ctrl(0).SysFirmware().badUnitAnswers[3] = Answer(1, {{20, 6, 0xFFFFFFFFu}});
    BadUnitStatistics stats{};
    BadUnitTotals totals{};
    TraceCapture trace;
    ASSERT_TRUE(VP_SYS_GetBadUnitStatistics(0, sw.data, stats, totals, 0));
    EXPECT_EQ(sw.badUnitReads, 4);
    EXPECT_TRUE(trace.Contains("######### - 8 banks, the statistics hold 4\n"));
    EXPECT_EQ(stats[0][3][6], 1u);
    EXPECT_EQ(stats[1][3][6], 1u);
    EXPECT_EQ(totals[1], 1u);
}

TEST(SysReaders, NtfsPartitionCheck) {
    struct Case {
        const char* what;
        std::function<void(sim::SparseStore&)> layout;
        int found;
    } cases[] = {
        {"MBR type 7 in the fourth entry", [](sim::SparseStore& ns) { sim::WriteMbr(ns, 3, 7, 2048); }, 1},
        {"MBR type 7 without signature",
         [](sim::SparseStore& ns) {
             sim::WriteMbr(ns, 0, 7, 2048);
             std::vector<uint8_t> zero(2, 0);
             ns.Write(510, zero);
         },
         0},
        {"MBR of another type", [](sim::SparseStore& ns) { sim::WriteMbr(ns, 0, 0x83, 2048); }, 0},
        {"GPT basic data with NTFS",
         [](sim::SparseStore& ns) {
             sim::WriteGptBasicData(ns, 2, 4096 + 34);
             sim::WriteNtfsBootSector(ns, 4096 + 34);
         },
         1},
        {"GPT basic data in the fourth entry",
         [](sim::SparseStore& ns) {
             sim::WriteGptBasicData(ns, 3, 2048);
             sim::WriteNtfsBootSector(ns, 2048);
         },
         0},
        {"GPT basic data without NTFS", [](sim::SparseStore& ns) { sim::WriteGptBasicData(ns, 0, 2048); }, 0},
        {"blank disk", [](sim::SparseStore&) {}, 0},
    };
    for (const Case& c : cases)
        for (uint8_t port : {0, 2}) {
            SCOPED_TRACE(testing::Message() << c.what << " port " << int(port));
            ProcWorld pw;
            c.layout(pw.Ctrl(port).Namespace());
            EXPECT_EQ(VP_SysCheckNTFSPartition(port), c.found);
        }
    // A sector that cannot be read is no partition.
    ProcWorld pw;
    sim::WriteMbr(pw.Ctrl(2).Namespace(), 0, 7, 2048);
    pw.Faults(2).Add({sim::FaultSite::Io, 0x02, sim::FaultKind::NvmeStatus, 0x0281});
    EXPECT_EQ(VP_SysCheckNTFSPartition(2), 0);
    EXPECT_EQ(VP_SysCheckNTFSPartition(2), 1);
}

TEST(SysReaders, RegisterReads) {
    for (FW_MODE mode : {FW_MODE_GDP, FW_MODE_SYSTEM, FW_MODE_LOADER}) {
        SCOPED_TRACE(int(mode));
        ProcWorld pw;
        pw.Run(1, mode);
        ASSERT_TRUE(VP_EnableVendorCmd(1, 1, 0));
        auto& c = pw.Ctrl(1);
        c.SetRegister(REG_GPIO_PIN_BASE + 4 * 6, 1);
        c.SetRegister(REG_GPIO_PIN_BASE + 4 * 16, 0x101);
        c.SetRegister(REG_GPIO_INPUT, 0xA5);
        c.SetRegister(REG_SECURE_BOOT_MODE, 1);
        uint8_t out[16] = {};
        TraceCapture trace;
        ASSERT_TRUE(VP_GetGPIOValue(1, 6, out));
        EXPECT_EQ(out[0], 1);
        ASSERT_TRUE(VP_GetGPIOValue(1, 7, out));
        EXPECT_EQ(out[0], 0);
        ASSERT_TRUE(VP_GetGPIOValue(1, 16, out));
        EXPECT_EQ(out[0] & 1, 1);
        ASSERT_TRUE(VP_GetGPIOValue(1, out));
        EXPECT_EQ(out[0], 0xA5);
        ASSERT_TRUE(VP_GetSecurityBootMode_VindelL(1, out));
        EXPECT_EQ(out[0], 1);
        EXPECT_TRUE(trace.Contains("######### - VP_GetGPIOValue pass \n"));
        EXPECT_TRUE(trace.Contains("######### - VP_GetSecurityBootMode_VindelL pass \n"));
        pw.Faults(1).Add({sim::FaultSite::Vendor, 0x84, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, 2});
        EXPECT_FALSE(VP_GetGPIOValue(1, 6, out));
        EXPECT_FALSE(VP_GetSecurityBootMode_VindelL(1, out));
        EXPECT_TRUE(trace.Contains("######### - VP_GetGPIOValue fail \n"));
        EXPECT_TRUE(trace.Contains("######### - VP_GetSecurityBootMode_VindelL fail \n"));
    }
}

} // namespace
} // namespace qd::test
