// The fault matrix: every drive procedure and every command builder the
// simulated drive answers, against each fault kind of the drive, on each
// carrier (native and the three bridges), plain and in the tunnel.
//
// Each row names an entry point, the firmware its drive runs, whether its
// result depends on data the drive sends (a short transfer then fails it; the
// RAM loads only probe the mode and go to the loader when the probe fails)
// and what it answers when that data comes back damaged (every 64th byte
// flipped: the mode texts and the flash status byte 1 survive; the RAM
// signature at 448 and the channel key at 3072 do not). A row must pass with no
// fault; then, for each kind:
//   transport error, NVMe status, short data-in (rows that read)  -> fails
//   delay (every command answered late, inside its time-out)      -> passes
//   bad data                                                       -> the row's
//   hang until the time-out                                        -> fails within
//                                            the row's budget of command time-outs
//   hang, then STOP                                                -> fails within
//                                                              1 s of the STOP
// Each fault strikes from the row's first command on, and then from every
// later command k (the row counts its commands on a sound drive first): so a
// row that reports success after a failed later command fails. A short
// data-in at k fails the row when a data-in comes at or after k; hangs (and
// hangs then STOP, which the hung command raises itself) run at the middle
// and the last command only, delays and damage at the first.
// To add an entry point, add a row to Rows() (and, where the drive must hold
// something first, a line to its setup). Rows of the loader-block download
// run in the download's world (192 pages a block, every buffer the page
// writers read); the others in the 128-page flash world.
#include "qdlib/proc/code_download.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/proc/identity_erase.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/calibration.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_firmware.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/settings/timing_record.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "sorting/inheritance.h"
#include "sorting/preformat.h"
#include "sorting/remap.h"
#include "sorting/result_blocks.h"
#include "sorting/save_log.h"
#include "sorting/sort_grading.h"
#include "sorting/sort_result.h"
#include "sim/result_pages.h"
#include "sorting/sorting_log.h"
#include "sorting/stored_identity.h"
#include "tests/matrix/fault_matrix.h"
#include "tests/proc/download_fixture.h"
#include "tests/proc/flash_fixture.h"
#include "tests/proc/sys_area_fixture.h"
#include "tests/proc/system_block_fixture.h"
#include "sim/sys_readers.h"
#if QD_MATRIX_DISKSCOPE
#include "diskscope/bad_block.h"
#include "diskscope/sys_area.h"
#include "qdlib/records/fw_param_page.h"
#endif

#include "tests/sorting/result_fixture.h"
#include "tests/sorting/table_image_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

namespace qd::test {
namespace {

using matrix::gStrikeFrom;
using matrix::OnBadData;

struct Env;

// The world a row's drive lives in (the system-area rows forget the
// settings and read them back from the drive: a world of their own).
enum class World { Flash, Download, SysArea };

struct Row {
    const char* name;
    FW_MODE mode;      // the firmware the drive runs before the call
    bool readsData;    // depends on a data-in (a short transfer fails it)
    OnBadData badData; // the result under damaged data-ins
    int hangBudget;    // command time-outs the row may wait out on a hung drive
    std::function<bool(Env&)> call;
    std::function<void(Env&)> setup = nullptr; // beyond the firmware and the open channel
    World world = World::Flash;
    sim::FaultSite site = sim::FaultSite::Admin; // the commands the faults strike
    // An open finding: why the row still passes after a later failed command
    // (or outlasts its budget there). Its later positions then only run (for
    // the sanitizers) and assert nothing, until the procedure is mended.
    const char* openFinding = nullptr;
    // Sent through a USB bridge only: a native port refuses it without
    // sending anything, so the row runs on the bridge carriers.
    bool bridgeOnly = false;
    // From this command on each one refused alone must fail the row
    // (RowTraits::oneFailedCommandFrom; -1: not asked).
    int oneFailedCommandFrom = -1;
};

// One world per carrier; the rows share it, each setting up what it needs.
struct Env {
    std::optional<FlashWorld> flashWorld;
    std::optional<DownloadWorld> downloadWorld;
    FlashWorld& fw;
    DownloadWorld* download = nullptr; // the download's world, else null
    uint8_t port = 0;
    bool tunnel = false;
    TempDir dir{"matrix"};
    std::vector<uint8_t> work = std::vector<uint8_t>(256 * 1024, 0);
    std::vector<uint8_t> page = std::vector<uint8_t>(16384, 0);
    std::vector<uint8_t> eraseCounts = std::vector<uint8_t>(ERASE_COUNT_BUF_SIZE, 0);
    std::vector<uint8_t> tables = std::vector<uint8_t>(ldbk::TABLE_DUMP_SLOTS * 16384, 0);
    std::array<uint8_t, 4096> id{};
    std::array<uint8_t, 4096> status{};
    uint16_t nextPage = 0;   // fresh erased pages for the writing rows
    uint16_t writePage = 0;  // the page a writing row's setup took
    bool downloaded = false; // the loader blocks hold a complete download

    Env(World w, const CarrierCase& c)
        : fw(w == World::Download ? static_cast<FlashWorld&>(downloadWorld.emplace()) : flashWorld.emplace()),
          download(downloadWorld ? &*downloadWorld : nullptr), port(c.port), tunnel(c.tunnel) {
        AP_INIState.EnNvmeCmdMode = tunnel;
        WriteBins();
        if (download) DigestCheckedParts();
    }

    sim::NvmeController& Ctrl() { return fw.Ctrl(port); }
    uint16_t FreshPage() {
        if (nextPage == 0 || nextPage >= 120) {
            std::array<uint8_t, 2> err{};
            EXPECT_TRUE(VP_EraseBlock(port, 0xFF, 0xFF, 3, 0, 0, err)); // blocks 6 and 7
            nextPage = 1;
        }
        return nextPage++;
    }
    // The drive's code image: table pages, an info page, a system code page
    // and the parameter page it names (with its identity) in loader block 1
    // of every die.
    // ldrMask: the loader blocks (one bit per block 0..3) its parameter page
    // names for every die of two channels and two CEs.
    void WriteCodeImage(uint8_t ldrMask = 0) {
        SetLoaderCopy(port, 1);
        std::array<uint8_t, 2> err{};
        ASSERT_TRUE(VP_EraseBlock(port, 0xFF, 0xFF, 0, 0, 0, err));
        for (int i = ldbk::TABLE_FIRST; i <= ldbk::TABLE_LAST; ++i) {
            auto p = Pattern(16384, static_cast<uint8_t>(i));
            ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, static_cast<uint16_t>(i), 1, 1, p, 32, 0, 0));
        }
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
        ASSERT_TRUE(
            VP_WriteDataToLoaderBlock(port, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_CODE], 1, 1, code, 32, 0, 0));
        std::vector<uint8_t> info(4096, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        info[ldbk::INFO_CODE_COUNT] = 1;
        PutLe16(&info[ldbk::INFO_CODE_MAP], 97);
        PutLe16(&info[ldbk::INFO_CODE_MAP + 2], 97);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, 0, 0, 1, info, 8, 0, 0));
        std::vector<uint8_t> param(16384, 0);
        std::memcpy(param.data(), FW_PARAM_PAGE::PAGE_MARK, 5);
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_MARK], FW_PARAM_PAGE::PAGE_MARK, 5);
        std::memcpy(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_SERIAL], kSerial, std::strlen(kSerial));
        for (int d : {0, 1, 4, 5}) // (channel, CE) (0, 0), (0, 1), (1, 0), (1, 1)
            param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK + d] = ldrMask;
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, 97, 1, 1, param, 32, 0, 0));
    }
    // A clean result block (block 10) on every die, written once.
    void WriteResultBlocks() { WriteCleanResultBlocks(fw, port); }
    // GDP and SLT bins of two parts each.
    void WriteBins() { WriteRamBins(dir); }
    // The download's world: its buffers and image.
    DownloadWorld& Dl() { return *download; }
    static constexpr const char* kSerial = "SN-MATRIX";
    static constexpr const char* kEui = "0011223344556677";
    static constexpr const char* kPsid = "PSID0123456789ABCDEFGHIJKLMNOPQR";
    void EraseLoaderBlocks() {
        fw.Nand(port).EraseAll();
        downloaded = false;
    }
    // Erased loader blocks and the code parts laid out on their pages by the
    // info page, as the writers after it expect.
    void LayOut() {
        EraseLoaderBlocks();
        std::fill(Dl().out.begin(), Dl().out.end(), 0xFF);
        ASSERT_TRUE(VP_Vindel_FillInfoPage(port, Dl().out, kSerial, kEui));
    }
    // A complete download on the loader blocks (written once, kept while no
    // row writes).
    void EnsureDownloaded() {
        if (downloaded) return;
        EraseLoaderBlocks();
        fw.Run(port, FW_MODE_GDP);
        ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        ASSERT_TRUE(VP_DownloadToLoaderBlock(port, Dl().out, Dl().tables, kSerial, kEui, kPsid));
        downloaded = true;
    }
    // Every copy on every die holds `bytes` at `at` of the logical page.
    bool Stored(int logical, std::span<const uint8_t> bytes, size_t at = 0) {
        auto& nand = fw.Nand(port);
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce)
                for (uint16_t block : {0, 1}) {
                    const auto p = nand.Contents({ch, ce, 0}, block, AP_FlashSet.LDBK_PAGE_MAP[logical]);
                    if (p.size() < at + bytes.size() ||
                        !std::equal(bytes.begin(), bytes.end(), p.begin() + at)) {
                        ADD_FAILURE() << "logical page " << logical << " of die (" << int(ch) << ", "
                                      << int(ce) << ") block " << block << " does not hold what was written";
                        return false;
                    }
                }
        return true;
    }
    // An SPI image of two and a bit pieces for both SPI writers, and an SPI
    // flash that holds none of it.
    void PrepareSpi() {
        const auto spi = Pattern(4096 * 2 + 100, 0x41);
        const auto path = dir.Write("spi.bin", spi);
        CopyText(AP_Bins.sSsv8SpiFile, path);
        CopyText(AP_Bins.sSortSpiFile, path);
        Ctrl().Checks().spi.Erase();
    }
    bool SpiHolds(const char* path) {
        std::ifstream f(path, std::ios::binary);
        const std::vector<uint8_t> want{std::istreambuf_iterator<char>(f), {}};
        std::vector<uint8_t> held(want.size());
        if (!want.empty() && Ctrl().Checks().spi.Read(0, held) && held == want) return true;
        ADD_FAILURE() << "the SPI flash does not hold what was written";
        return false;
    }
    // The image's digest over the parts the code-block check reads (0xA1 /
    // 0xA3), so that a sound download passes the check.
    void DigestCheckedParts() {
        qd::proc::LoaderDigest d(0);
        for (unsigned k = 0; k < AP_Bins.ucPartCnt[0]; ++k) {
            const uint8_t en = static_cast<uint8_t>(AP_Bins.wEnable[0][k]);
            if (en != 0xA1 && en != 0xA3) continue;
            d.Update(std::span<const uint8_t>(Dl().image)
                         .subspan(AP_Bins.dwCodeBinOffset[0][k], AP_Bins.dwCodeLength[0][k]));
        }
        std::array<uint8_t, 32> digest{};
        ASSERT_TRUE(d.FinalReversed(digest));
        std::copy(digest.begin(), digest.end(), AP_Bins.aDigest1);
    }
};

bool Ok(uint8_t builderResult) {
    return builderResult == VC_OK;
}

// Sorting results and the single drive checks. Where a check reports why it
// failed in its out-buffer, the row checks that code too.
void AddResultAndCheckRows(std::vector<Row>& rows) {
    constexpr auto P = OnBadData::Passes;
    constexpr auto F = OnBadData::Fails; // the drive's status byte comes back damaged
    const auto gdp = FW_MODE_GDP, sys = FW_MODE_SYSTEM;
    const std::vector<Row> more = {
        {"VP_ScanRDTStatus", FW_MODE_RDT, true, P, 2,
         [](Env& e) {
             uint8_t status = 0;
             return VP_ScanRDTStatus(e.port, e.status.data(), &status);
         }},
        {"VP_PROC_GetSortingResultBlock", gdp, true, P, 2,
         [](Env& e) {
             uint16_t table[64];
             return VP_PROC_GetSortingResultBlock(e.port, table);
         }},
        // A passing result block on die (0, 1); a fault leaves the die without
        // a readable result: verdict "no result".
        {"VP_PROC_CheckSortingResult", gdp, true, F, 2,
         [](Env& e) {
             const uint8_t verdict = VP_PROC_CheckSortingResult(e.port, e.work, 0, 1, 12);
             if (verdict != rdt::VERDICT_PASS) {
                 EXPECT_EQ(verdict, rdt::VERDICT_NO_RESULT);
             }
             return verdict == rdt::VERDICT_PASS;
         },
         [](Env& e) {
             auto& nand = e.fw.Nand(e.port);
             ASSERT_EQ(nand.Erase({0, 1, 0}, 12), sim::kNandOk);
             ProgramResultPage(nand, {0, 1, 0}, 12, 0,
                               InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 1, 3}})));
             ProgramResultPage(nand, {0, 1, 0}, 12, 3, DifPageBytes(rdt::RDT_DIF_PAGE{}));
         }},
        {"VP_SYS_Check_Temperature", sys, true, P, 2,
         [](Env& e) {
             int8_t t = 0;
             e.status.fill(0);
             const bool ok = VP_SYS_Check_Temperature(e.port, e.status, 120, t);
             if (!ok) {
                 EXPECT_EQ(e.status[0], 1) << "the log could not be read";
             }
             return ok;
         }},
        {"VP_SYS_Check_PowerOn_Count", sys, true, P, 2,
         [](Env& e) {
             AP_INIState.PowerOnCount = 0xFFFF;
             return VP_SYS_Check_PowerOn_Count(e.port, e.status);
         }},
        {"VP_PROC_ReadVref", gdp, true, F, 2,
         [](Env& e) { return VP_PROC_ReadVref(e.port, e.status, 1, 0, 0, 0); }},
        {"VP_PROC_ReadUID", gdp, true, P, 2,
         [](Env& e) { return VP_PROC_ReadUID(e.port, e.status, 1, 1, 0); }},
        {"VP_PROC_CheckPMU", gdp, true, P, 2, [](Env& e) { return VP_PROC_CheckPMU(e.port, e.status, 7); }},
        {"VP_PROC_ReadSwitchToSLCPara", gdp, true, P, 2,
         [](Env& e) { return VP_PROC_ReadSwitchToSLCPara(e.port, e.status); }},
        {"VP_PROC_Check_MP_DPD", gdp, true, P, 2,
         [](Env& e) { return VP_PROC_Check_MP_DPD(e.port, e.status); }},
        {"VP_PROC_EraseSPI_Task", gdp, true, F, 3, [](Env& e) { return VP_PROC_EraseSPI_Task(e.port, 5); }},
        {"VP_PROC_NandPowerOnOff", gdp, false, P, 2,
         [](Env& e) { return VP_PROC_NandPowerOnOff(e.port, e.status, 1); }},
        {"VP_PROC_ChangeFlashID", gdp, true, F, 3,
         [](Env& e) { return VP_PROC_ChangeFlashID(e.port, e.status, 1, 2, 3, 4); }},
        {"VP_PROC_WDBICModifyFlashID", gdp, true, P, 3,
         [](Env& e) { return VP_PROC_WDBICModifyFlashID(e.port, e.status); }},
        {"VP_Pcie_LoopBack", gdp, false, P, 2, [](Env& e) { return VP_Pcie_LoopBack(e.port); }},
        {"VP_Check_Efuse_OEM", gdp, true, P, 2, [](Env& e) { return VP_Check_Efuse_OEM(e.port); },
         [](Env& e) {
             e.Ctrl().Checks().efuses[95] = {0x5A, 0, 0, 0x11};
         }},
    };
    rows.insert(rows.end(), more.begin(), more.end());
}

// The take-over procedures of the sorting run.
void AddInheritanceRows(std::vector<Row>& rows) {
    constexpr auto P = OnBadData::Passes; // the table pages' contents are not checked here
    const std::vector<Row> more = {
        // Every copy of every die is tried before the read gives up: one
        // time-out each on a hung drive.
        {"VP_ReadTablePage", FW_MODE_GDP, true, P, 8,
         [](Env& e) { return VP_ReadTablePage(e.port, ldbk::TABLE_FIRST, e.tables); },
         [](Env& e) { e.WriteCodeImage(); }},
        // This drive's loader blocks from the die map of its code image's
        // parameter page (block 1 of every die). Damaged data breaks the code
        // page's signature, so no firmware is found.
        {"VP_PROC_FindDriveLoaderBlocks", FW_MODE_GDP, true, OnBadData::Fails, 8,
         [](Env& e) {
             const bool ok = VP_PROC_FindDriveLoaderBlocks(e.port);
             EXPECT_EQ(AP_Instance[e.port].aLoaderBlockNo[1][1][0], ok ? 1 : 0xFFFF);
             return ok;
         },
         [](Env& e) {
             e.WriteCodeImage(0x02);
             SetLoaderCopy(e.port, 3); // another drive's blocks, which the finder replaces
         }},
        // The code image's parameter page holds a blank timing record: the
        // tool's blank timing matches it. Damaged data breaks the code page's
        // signature, so no firmware is found.
        {"VP_InheritTMC_FW", FW_MODE_GDP, true, OnBadData::Fails, 8,
         [](Env& e) {
             uint8_t out[16] = {};
             const bool ok = VP_InheritTMC_FW(e.port, out);
             if (!ok) {
                 EXPECT_EQ(out[0], inherit::TMC_FW_NONE);
             }
             return ok;
         },
         [](Env& e) {
             static std::vector<uint8_t> tmc(TMC_BUF_SIZE);
             AP_Instance[e.port].pTmcBuf = tmc.data();
             e.WriteCodeImage();
             std::vector<uint8_t> page(16384);
             ASSERT_TRUE(rdt::BuildTmcPage(std::vector<uint8_t>{0x11}, page));
             ASSERT_TRUE(VP_WriteDataToLoaderBlock(e.port, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_TMC], 1, 1,
                                                   page, 32, 0, 0));
             PutLe16(&AP_Instance[e.port].aTmcInherit[timing_layout::FREQ_VAL], 0);
             AP_FwSet.timing_setting_after_setfeature.wFreqVal = 0;
             AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 0;
         }},
        // A result block on die (0, 0) with the tool's clock and a TMC page.
        {"VP_InheritTMC_RDT", FW_MODE_GDP, true, OnBadData::Fails, 4,
         [](Env& e) {
             uint8_t out[16] = {};
             return VP_InheritTMC_RDT(e.port, out);
         },
         [](Env& e) {
             static std::vector<uint8_t> tmc(TMC_BUF_SIZE);
             AP_Instance[e.port].pTmcBuf = tmc.data();
             AP_FwSet.timing_setting_after_setfeature.wFreqVal = 800;
             AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 1;
             auto& nand = e.fw.Nand(e.port);
             ASSERT_EQ(nand.Erase({0, 0, 0}, 10), sim::kNandOk);
             rdt::RDT_INFO_PAGE info = MakeInfo(0, 0, {{rdt::DIR_TMC_TABLE, 1, 6}});
             PutLe16(&info.tmc[timing_layout::FREQ_VAL], 1600); // the data rate of 800 MHz
             info.tmc[timing_layout::EN_MATRIX_ODT] = 1;
             ProgramResultPage(nand, {0, 0, 0}, 10, 0, InfoPageBytes(info));
             std::vector<uint8_t> page(16384);
             ASSERT_TRUE(rdt::BuildTmcPage(std::vector<uint8_t>{0x11}, page));
             ProgramResultPage(nand, {0, 0, 0}, 10, 6, page);
         }},
        // A result block with an empty bad-block page on every die. The scan
        // takes a die's highest block with a result: what earlier rows left
        // above block 10 is erased, so the row reads the same pages wherever
        // it runs.
        {"VP_InheritRDT", FW_MODE_GDP, true, OnBadData::Fails, 8,
         [](Env& e) { return VP_InheritRDT(e.port); },
         [](Env& e) {
             for (uint8_t i = 0; i < 4; ++i)
                 AP_INIState.MPFwBankSet[i] = i;
             for (uint8_t i = 0; i < 8; ++i)
                 AP_INIState.MPFwChannelSet[i] = AP_INIState.MPFwBankSetLun[i] = i;
             auto& nand = e.fw.Nand(e.port);
             for (uint8_t ch = 0; ch < 2; ++ch)
                 for (uint8_t ce = 0; ce < 2; ++ce) {
                     for (uint16_t b = 11; b < nand.Geometry().blocks; ++b) {
                         if (nand.Programmed({ch, ce, 0}, b, 0)) {
                             ASSERT_EQ(nand.Erase({ch, ce, 0}, b), sim::kNandOk);
                         }
                     }
                     ASSERT_EQ(nand.Erase({ch, ce, 0}, 10), sim::kNandOk);
                     ProgramResultPage(nand, {ch, ce, 0}, 10, 0,
                                       InfoPageBytes(MakeInfo(ch, ce, {{rdt::DIR_ALL_BB, 1, 4}})));
                     ProgramResultPage(nand, {ch, ce, 0}, 10, 4, BbPageBytes({rdt::BbKind::All, {}}));
                 }
         }},
    };
    rows.insert(rows.end(), more.begin(), more.end());
}

// The preformat and the later-bad take-over. The drive carries the tables
// of an earlier preformat in loader blocks 14 and 15 of every die and has
// since listed unit 5, plane 1 of die (1, 1) as later bad; the settings
// describe the simulated flash as the build needs it. A failed call takes
// nothing over and leaves the port's preformat results as they were.
constexpr uint16_t kOldLaterBadUnit = 5;
constexpr uint32_t kOldLaterBadWord = 0x21410005; // die (1, 1), plane 0 only good, later bad
constexpr uint16_t kLaterBadCountBefore = 0xEEEE;
constexpr uint16_t kBadCountBefore = 0x4444;

void WriteOldTables(Env& e) {
    static PortTableBuffers buffers; // the port keeps pointing at them after the row
    DescribePreformatPart(e.fw.Nand(e.port).Geometry());
    AP_INIState.DefPercentage = 200; // eight units a die: one bad unit stays within the limit
    buffers.Attach(e.port);
    SetLoaderBlocks(e.port, 14, 15);
    ASSERT_TRUE(VP_PROC_Preformat(e.port, e.work, preformat::MODE_FACTORY_BAD));
    WriteTableImage(e.fw.Nand(e.port), buffers.table.data(), {{}, {{kOldLaterBadUnit, 1}}}, {14, 15});
    AP_Instance[e.port].wLaterBadCount = kLaterBadCountBefore;
    AP_Instance[e.port].aPfResult.wBadCount = kBadCountBefore;
    e.Ctrl().Ram().Write(inherit::RAM_INHERITED_LIST, std::vector<uint8_t>(inherit::LIST_WORDS * 4, 0));
}

bool ListHolds(std::span<const uint8_t> bytes, uint32_t word) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const uint32_t w = GetLe32(&bytes[i]);
        if (w == 0) break;
        if (w == word) return true;
    }
    return false;
}

// The preformat's verdict, checked against what it left: on success the new
// table image and a defect list that holds the later-bad block when it was
// taken over; on failure the results of the earlier preformat.
bool CheckPreformat(Env& e, uint8_t mode) {
    AP_Instance[e.port].pTableBuf[0] = 0;
    const bool ok = VP_PROC_Preformat(e.port, e.work, mode);
    if (ok) {
        EXPECT_TRUE(remap::IsTableMarker(AP_Instance[e.port].pTableBuf, remap::TABLE_DEFECT));
        EXPECT_EQ(ListHolds(e.work, kOldLaterBadWord), (mode & preformat::MODE_INHERIT_LATER) != 0);
    } else {
        EXPECT_EQ(AP_Instance[e.port].aPfResult.wBadCount, kBadCountBefore);
    }
    return ok;
}

void AddPreformatRows(std::vector<Row>& rows) {
    // Every copy of every die is tried before the table read gives up, then
    // a 10 ms pause.
    rows.push_back({"VP_InheritLatterBB", FW_MODE_GDP, true, OnBadData::Fails, 9,
                    [](Env& e) {
                        PreformatParam p;
                        VP_FillPreformatParam(e.port, p);
                        Remap rm(&p);
                        const bool ok = VP_InheritLatterBB(e.port, rm);
                        const auto sent =
                            e.fw.Ram(e.port, inherit::RAM_INHERITED_LIST, inherit::LIST_WORDS * 4);
                        // A failure anywhere leaves the count; the tunnel writes the
                        // list in four pieces, so a later failure may leave part of it.
                        if (ok || gStrikeFrom == 0) {
                            EXPECT_EQ(ListHolds(sent, kOldLaterBadWord), ok);
                        }
                        EXPECT_EQ(AP_Instance[e.port].wLaterBadCount, ok ? 1 : kLaterBadCountBefore);
                        return ok;
                    },
                    WriteOldTables});
    rows.push_back({"VP_PROC_Preformat (later-bad take-over)", FW_MODE_GDP, true, OnBadData::Fails, 9,
                    [](Env& e) { return CheckPreformat(e, preformat::MODE_INHERIT_LATER); }, WriteOldTables});
    // The defect list carries no check of its own: the damaged word (unit
    // 0xFF) lies beyond the flash and the build leaves it out.
    rows.push_back({"VP_PROC_Preformat", FW_MODE_GDP, true, OnBadData::Passes, 2,
                    [](Env& e) { return CheckPreformat(e, preformat::MODE_FACTORY_BAD); }, WriteOldTables});
}

// The production items that check the loader blocks. The table check reads
// loader block 0 in the system firmware: its info page, LDPC pages and the
// first page of each table kind (encrypted drive: no code digests).
void AddLoaderBlockCheckRows(std::vector<Row>& rows) {
    rows.push_back({"VP_PROC_CheckTables", FW_MODE_GDP, true, OnBadData::Fails, 8,
                    [](Env& e) {
                        int detail = 0;
                        return VP_PROC_CheckTables(e.port, e.work, &detail);
                    },
                    [](Env& e) {
                        SetLoaderCopy(e.port, 0);
                        std::array<uint8_t, 2> err{};
                        ASSERT_TRUE(VP_EraseBlock(e.port, 0xFF, 0xFF, 0, 0, 0, err));
                        auto write = [&](uint16_t logical, std::vector<uint8_t> p, uint8_t ldpc) {
                            ASSERT_TRUE(
                                VP_WriteDataToLoaderBlock(e.port, logical, ldpc, 1, p, ldpc ? 32 : 8, 0, 0));
                        };
                        std::vector<uint8_t> info(4096, 0);
                        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
                        write(0, info, 0);
                        auto ldpc = Pattern(4096, 2);
                        std::memcpy(ldpc.data(), "LDBK LDPC TABLE1", 16);
                        write(2, ldpc, 0);
                        std::memcpy(ldpc.data(), "LDBK LDPC TABLE2", 16);
                        write(4, ldpc, 0);
                        for (const auto& [logical, sig] :
                             {std::pair<uint16_t, const uint8_t*>{12, ldbk::MARKER_SIG_DEFECT},
                              std::pair<uint16_t, const uint8_t*>{20, ldbk::MARKER_SIG_EARLY}}) {
                            std::vector<uint8_t> p(16384, 0x5A);
                            std::memcpy(p.data(), sig, 4);
                            std::memcpy(p.data() + 4, ldbk::MARKER_NAME_0, 12);
                            write(logical, p, 1);
                        }
                        AP_FlashSet.ucChannel = 2;
                        AP_INIState.RemapEnable = 0;
                        AP_Instance[e.port].bEncryptionMode = 1;
                        // Read on every case, so that each sends the same commands.
                        AP_Instance[e.port].dwCapacityMB = 0;
                        e.Ctrl().SetLoaderBlockFirmware(FW_MODE_SYSTEM);
                    }});
}

// The loader-block download, its page writers, the code read-back, the SPI
// writers and the code-block checks, in the download's world. A writer that
// reports success must have left its pages on every copy of every die. The
// writes read back only the flash status, whose byte 1 survives damage.
std::span<const uint8_t> Bytes(const char* text, size_t n) {
    return {reinterpret_cast<const uint8_t*>(text), n};
}

void AddLoaderDownloadRows(std::vector<Row>& rows) {
    constexpr auto P = OnBadData::Passes;
    constexpr auto F = OnBadData::Fails;
    constexpr auto D = World::Download;
    const auto gdp = FW_MODE_GDP;
    auto erased = [](Env& e) { e.EraseLoaderBlocks(); };
    auto laidOut = [](Env& e) { e.LayOut(); };
    auto downloaded = [](Env& e) { e.EnsureDownloaded(); };
    const std::vector<uint8_t> zeros(16384, 0);
    const std::vector<Row> more = {
        {"VP_Vindel_FillInfoPage", gdp, true, P, 1,
         [](Env& e) {
             std::fill(e.Dl().out.begin(), e.Dl().out.end(), 0xFF);
             return VP_Vindel_FillInfoPage(e.port, e.Dl().out, Env::kSerial, Env::kEui) &&
                    e.Stored(LDBK_PAGE_INFO, Bytes("LDBK BLOCKS V00\0", 16)) &&
                    e.Stored(LDBK_PAGE_INFO, {AP_Bins.aDigest1, 32}, LDBK_INFO_PAGE::DIGEST1);
         },
         erased, D},
        {"VP_WriteCertPage", gdp, true, P, 1,
         [](Env& e) {
             return VP_WriteCertPage(e.port, e.Dl().out) &&
                    e.Stored(LDBK_PAGE_CERT, {AP_Bins.aFwCertBlock, FW_CERT_BLOCK_SIZE});
         },
         laidOut, D},
        {"VP_Torvan_WriteLdpcPage", gdp, true, P, 1,
         [](Env& e) {
             const auto last = std::span<const uint8_t>(e.Dl().ldpc).subspan(8 * 4096, 4096);
             return VP_Torvan_WriteLdpcPage(e.port, e.Dl().out) && e.Stored(LDBK_PAGE_LDPC_FIRST + 8, last);
         },
         laidOut, D},
        {"VP_WriteSlotPage", gdp, true, P, 1,
         [](Env& e) {
             return VP_WriteSlotPage(e.port, e.Dl().out) &&
                    e.Stored(LDBK_PAGE_FW_SLOT, Bytes("LDBK FWSLOT MARK", 16));
         },
         laidOut, D},
        // The last table page is the table slot of logical page 54.
        {"VP_WriteTablePage", gdp, true, P, 1,
         [](Env& e) {
             const uint8_t last = LDBK_PAGE_LATER_BAD + 7;
             return VP_WriteTablePage(e.port, e.Dl().out, e.Dl().tables) &&
                    e.Stored(LDBK_PAGE_VERSION, Bytes("MPT1.0", 6), 512) &&
                    e.Stored(last, std::span<const uint8_t>(&last, 1), 100);
         },
         laidOut, D},
        {"VP_WriteOpalPage", gdp, true, P, 1,
         [](Env& e) {
             const auto tail = std::span<const uint8_t>(e.Dl().opal).subspan(15 * 16384);
             return VP_WriteOpalPage(e.port, e.Dl().out, Env::kPsid) &&
                    e.Stored(LDBK_PAGE_OPAL + 3, Bytes(Env::kPsid, 32), 16320) &&
                    e.Stored(LDBK_PAGE_OPAL + 15, tail);
         },
         [](Env& e) {
             e.LayOut();
             AP_INIState.EnPSID = 1;
         },
         D},
        {"VP_WriteNandMemPage", gdp, true, P, 1,
         [](Env& e) {
             return VP_WriteNandMemPage(e.port, e.Dl().out) && e.Stored(LDBK_PAGE_NAND_MEM, e.Dl().nandMem);
         },
         laidOut, D},
        {"VP_WriteUefiPage", gdp, true, P, 1,
         [zeros](Env& e) {
             const auto tail = std::span<const uint8_t>(e.Dl().uefi).subspan(5 * 16384);
             return VP_WriteUefiPage(e.port, e.Dl().out) && e.Stored(LDBK_PAGE_UEFI + 5, tail) &&
                    e.Stored(LDBK_PAGE_VREF, zeros);
         },
         laidOut, D},
        {"VP_WriteTMCTablePage", gdp, true, P, 1,
         [](Env& e) {
             return VP_WriteTMCTablePage(e.port, e.Dl().out) && e.Stored(LDBK_PAGE_TMC, e.Dl().tmc);
         },
         laidOut, D},
        {"VP_WritePatternPage", gdp, true, P, 1,
         [](Env& e) {
             const std::vector<uint8_t> dummy(16384, rdt_pattern::DUMMY_FILL);
             return VP_WritePatternPage(e.port, Env::kSerial, e.Dl().out) &&
                    e.Stored(rdt_pattern::PAGE_LAST, Bytes("SORT", 4)) &&
                    e.Stored(rdt_pattern::DUMMY_LAST, dummy);
         },
         erased, D},
        // The first code page as the file has it, dummy pages to the end page.
        {"VP_WriteCodePage", gdp, true, P, 1,
         [](Env& e) {
             const AP_BINS& b = AP_Bins_Instance[e.port];
             const auto first =
                 std::span<const uint8_t>(e.Dl().image)
                     .subspan(b.dwCodeBinOffset[0][0], std::min<uint32_t>(b.dwCodeLength[0][0], 16384));
             const std::vector<uint8_t> dummy(16384, 0xAA);
             return VP_WriteCodePage(e.port, e.Dl().out, Env::kSerial, Env::kEui) &&
                    e.Stored(b.wStartPageNo[0][0], first) && e.Stored(AP_Instance[e.port].wEndPage, dummy);
         },
         laidOut, D},
        // One plain page of the first part: the file's bytes.
        {"VP_WriteCodeToFlash", gdp, true, P, 1,
         [](Env& e) {
             const AP_BINS& b = AP_Bins_Instance[e.port];
             const uint32_t n = std::min<uint32_t>(b.dwCodeLength[0][0], 16384);
             std::ifstream file(b.sBinFile, std::ios::binary);
             file.seekg(b.dwCodeBinOffset[0][0]);
             const auto want = std::span<const uint8_t>(e.Dl().image).subspan(b.dwCodeBinOffset[0][0], n);
             return VP_WriteCodeToFlash(e.port, e.Dl().out, file, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_CODE],
                                        qd::proc::kTagPlain, Env::kSerial, Env::kEui, n, 0, 0) &&
                    e.Stored(LDBK_PAGE_CODE, want);
         },
         laidOut, D},
        // The info page is the first write: a fault there is stage 160.
        {"VP_DownloadToLoaderBlock", gdp, true, P, 1,
         [](Env& e) {
             auto& dw = e.Dl();
             const bool ok =
                 VP_DownloadToLoaderBlock(e.port, dw.out, dw.tables, Env::kSerial, Env::kEui, Env::kPsid);
             if (!ok) {
                 // The info page is the first write: a fault from the first
                 // command on stops there.
                 if (gStrikeFrom == 0) {
                     EXPECT_EQ(dw.out[1], qd::proc::kStageInfo);
                 }
                 return false;
             }
             const std::vector<uint8_t> dummy(16384, 0xAA);
             return e.Stored(LDBK_PAGE_INFO, Bytes("LDBK BLOCKS V00\0", 16)) &&
                    e.Stored(LDBK_PAGE_TMC, dw.tmc) && e.Stored(AP_Instance[e.port].wEndPage, dummy);
         },
         erased, D},
        // The dumps hold what the drive sent: damaged data reaches them, so
        // the file no longer matches the flash; a short dump must not pass.
        {"VP_UploadCodeFromFlash", gdp, true, F, 1,
         [](Env& e) {
             const auto raw = e.dir.path / "raw";
             std::filesystem::remove_all(raw);
             std::filesystem::create_directories(raw);
             CopyText(AP_OtSet.sToolPath, e.dir.path.string());
             AP_OtSet.DumpDebugFile = 1;
             const bool ok = VP_UploadCodeFromFlash(e.port, e.Dl().out);
             AP_OtSet.DumpDebugFile = 0;
             if (!ok) return false;
             char name[64];
             std::snprintf(name, sizeof name, "[%d]UP_0_0_0_0_0.raw", e.port);
             std::ifstream f(raw / name, std::ios::binary);
             const std::vector<uint8_t> got{std::istreambuf_iterator<char>(f), {}};
             const AP_BINS& b = AP_Bins_Instance[e.port];
             if (got.size() != size_t{b.wPageLength[0][0]} * 16384) {
                 ADD_FAILURE() << "a dump of " << got.size() << " bytes reported as complete";
                 return false;
             }
             const auto page =
                 e.fw.Nand(e.port).Contents({0, 0, 0}, 0, AP_FlashSet.LDBK_PAGE_MAP[b.wStartPageNo[0][0]]);
             return std::equal(page.begin(), page.end(), got.begin());
         },
         downloaded, D},
        {"VP_PROC_Check_Code_Block_Info", gdp, true, F, 1,
         [](Env& e) { return VP_PROC_Check_Code_Block_Info(e.port, e.Dl().out); }, downloaded, D},
        // The system firmware booted from the download reads its own blocks;
        // an unreadable info page moves on to the next copy: every copy of
        // every die is tried.
        {"VP_SYS_Check_Code_Block_Info", FW_MODE_SYSTEM, true, F, 8,
         [](Env& e) { return VP_SYS_Check_Code_Block_Info(e.port, e.Dl().out); },
         [](Env& e) {
             e.EnsureDownloaded();
             e.Ctrl().PowerOff();
             e.Ctrl().PowerOn();
             ASSERT_EQ(e.Ctrl().FwMode(), FW_MODE_SYSTEM);
             ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
         },
         D},
        // The production item around the download: tables from the preformat,
        // the code blocks cleared (its first command), the download. A hung
        // drive costs one time-out after the tables check's wait.
        {"VP_PROC_DownloadProgram", gdp, true, P, 2,
         [](Env& e) {
             const bool ok = VP_PROC_DownloadProgram(e.port, e.Dl().out, Env::kSerial, Env::kEui, Env::kPsid);
             return ok && e.Stored(LDBK_PAGE_INFO, Bytes("LDBK BLOCKS V00\0", 16)) &&
                    e.Stored(LDBK_PAGE_TMC, e.Dl().tmc);
         },
         [](Env& e) {
             static std::vector<uint8_t> tableBuf(TABLE_BUF_SIZE);
             std::fill(tableBuf.begin(), tableBuf.end(), 0);
             MarkPreformatTables(tableBuf);
             AP_Instance[e.port].pTableBuf = tableBuf.data();
             AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
             e.EraseLoaderBlocks();
         },
         D},
        // The SPI flash erased, then the file in 4 KB pieces.
        {"VP_WriteSPICode", gdp, true, F, 3,
         [](Env& e) { return VP_WriteSPICode(e.port, e.Dl().out) && e.SpiHolds(AP_Bins.sSsv8SpiFile); },
         [](Env& e) { e.PrepareSpi(); }, D},
        {"VP_WriteSPIImage", gdp, false, P, 1,
         [](Env& e) { return VP_WriteSPIImage(e.port, e.Dl().out) && e.SpiHolds(AP_Bins.sSortSpiFile); },
         [](Env& e) { e.PrepareSpi(); }, D},
    };
    rows.insert(rows.end(), more.begin(), more.end());
}

// Register reads, the host read/write items (their reads and writes are I/O
// commands: the faults strike those), the partition check and the
// calibration task runners.
// The 16 sectors a host-I/O row wrote at `lba` read back as zeros (trimmed
// or sanitized).
bool SectorsZero(Env& e, uint64_t lba, size_t sectors = 16) {
    std::vector<uint8_t> stored(sectors * 512, 0x5A);
    return e.Ctrl().Namespace().Read(lba * 512, stored) && stored == std::vector<uint8_t>(sectors * 512, 0);
}

void AddRegisterHostAndTaskRows(std::vector<Row>& rows) {
    constexpr auto P = OnBadData::Passes; // a register value is not checked
    constexpr auto F = OnBadData::Fails;
    constexpr auto Io = sim::FaultSite::Io;
    constexpr auto Fl = World::Flash;
    const auto gdp = FW_MODE_GDP, sys = FW_MODE_SYSTEM;
    auto namespaceOf = [](Env& e) {
        e.Ctrl().ReplaceNamespace(sim::SparseStore::InMemory(uint64_t{1} << 30), (uint64_t{1} << 30) / 512);
    };
    constexpr uint64_t kLba = 4000;
    // The calibration's settings, its TMC buffer and a tool folder for its file.
    auto calibrated = [](Env& e) {
        static std::vector<uint8_t> tmc(calibration::TMC_PAGE_BYTES, 0x11);
        AP_Instance[e.port].pTmcBuf = tmc.data();
        AP_INIState.FlashTestDQSValidTime = 100;
        AP_INIState.FlashTestDQSValidLoop = 3;
        AP_INIState.EnFlashTestVREFRead = 0;
        auto& t = AP_FwSet.timing_setting_after_setfeature;
        t.Vref_Set_en = 1;
        t.Nphy_Bdl_Read_En = 1;
        t.Nphy_Bdl_Write_En = 1;
        std::filesystem::create_directories(e.dir.path / "DAT");
        CopyText(AP_OtSet.sToolPath, e.dir.path.string() + "/");
    };
    const std::vector<Row> more = {
        {"VP_GetGPIOValue (input)", gdp, true, P, 1, [](Env& e) { return VP_GetGPIOValue(e.port, e.id.data()); }},
        {"VP_GetSecurityBootMode_VindelL", gdp, true, P, 1,
         [](Env& e) { return VP_GetSecurityBootMode_VindelL(e.port, e.id.data()); }},
        // Host reads and writes wait up to 30 s (three command time-outs of
        // the budget's unit). The pattern read back and compared: damage is a
        // difference.
        {"VP_WRTest", sys, true, F, 3,
         [](Env& e) { return VP_WRTest(e.port, e.work, 16, static_cast<uint32_t>(kLba), 0); }, namespaceOf, Fl,
         Io},
        {"VP_WTest", sys, false, P, 3, [](Env& e) { return VP_WTest(e.port, e.work, 16, kLba); }, namespaceOf,
         Fl, Io},
        {"VP_RTest", sys, true, F, 3, [](Env& e) { return VP_RTest(e.port, e.work, 16, kLba); },
         [namespaceOf](Env& e) {
             namespaceOf(e);
             ASSERT_TRUE(VP_WTest(e.port, e.work, 16, kLba));
         },
         Fl, Io},
        // The verdict is the procedure's own; a success must have zeroed the
        // sectors written in the setup.
        {"VP_WriteZeroSectors", sys, false, P, 3,
         [](Env& e) {
             const bool ok = VP_WriteZeroSectors(e.port, e.work, 16, static_cast<uint32_t>(kLba), 0);
             if (ok) {
                 EXPECT_TRUE(SectorsZero(e, kLba)) << "zeros reported written, sectors still there";
             }
             return ok;
         },
         [namespaceOf](Env& e) {
             namespaceOf(e);
             ASSERT_TRUE(VP_WTest(e.port, e.work, 16, kLba));
         },
         Fl, Io},
        // The partition wipe: the first 8 sectors (the partition table) zeroed.
        {"VA_W_Zero", sys, false, P, 3,
         [](Env& e) {
             const bool ok = VA_W_Zero(e.port, e.work, 8, 0);
             if (ok) {
                 EXPECT_TRUE(SectorsZero(e, 0, 8)) << "partition table reported wiped, still there";
             }
             return ok;
         },
         [namespaceOf](Env& e) {
             namespaceOf(e);
             sim::WriteMbr(e.Ctrl().Namespace(), 0, 7, 2048);
         },
         Fl, Io},
        // An MBR with an NTFS entry (the damage spares its type byte).
        {"VP_SysCheckNTFSPartition", sys, true, P, 6, [](Env& e) { return VP_SysCheckNTFSPartition(e.port) == 1; },
         [namespaceOf](Env& e) {
             namespaceOf(e);
             sim::WriteMbr(e.Ctrl().Namespace(), 0, 7, 2048);
         },
         Fl, Io},
        {"VP_PROC_BusInterfaceTest", gdp, true, F, 2,
         [](Env& e) { return VP_PROC_BusInterfaceTest(e.port, std::span(e.page).first(16384)); }},
        // The calibration tasks: a start, status polls, the result read
        // (a damaged status never reads as done).
        {"nand_vref_task_run", gdp, true, F, 2,
         [](Env& e) { return nand_vref_task_run(e.port, 0, e.work.data(), 4, 100, 1); }},
        {"nand_vref_task_start", gdp, false, P, 1,
         [](Env& e) { return nand_vref_task_start(e.port, 0, e.work.data(), 4, 100, 1); }},
        {"lcdl_task_run", gdp, true, F, 2, [](Env& e) { return lcdl_task_run(e.port, e.work.data(), 0, 100, 1, 0); }},
        {"bdl_task_run", gdp, true, F, 2, [](Env& e) { return bdl_task_run(e.port, e.work.data(), 1, 1); }},
        {"write_lcdl_result", gdp, false, P, 1, [](Env& e) { return write_lcdl_result(e.port, e.work.data(), 0); }},
        {"read_gdp_log", gdp, true, P, 1, [](Env& e) { return read_gdp_log(e.port, e.work.data(), 8, 0); }},
        // The whole calibration: ZQ, VREF, BDL and LCDL tasks, the values
        // sent back, the TMC page written to the tool folder. Damage shows in
        // a task's status or its windows.
        {"VP_PROC_CheckCalibration", gdp, true, F, 3,
         [](Env& e) { return VP_PROC_CheckCalibration(e.port, e.work.data()); }, calibrated},
        {"QD_Calibration_Test", gdp, true, F, 3,
         [](Env& e) {
             std::vector<uint8_t> readResult(calibration::WORK_BYTES), writeResult(calibration::WORK_BYTES);
             return QD_Calibration_Test(e.port, readResult.data(), writeResult.data(), e.work.data());
         },
         calibrated},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    // Trim and sanitize go to a bridged drive only (a native port refuses them).
    Row trim{"VP_DataSet_Management", sys, false, P, 1,
             [](Env& e) {
                 std::vector<uint8_t> ranges(4096, 0);
                 PutLe32(&ranges[4], 16);
                 PutLe64(&ranges[8], kLba);
                 // The verdict is the procedure's own; a success must have
                 // trimmed the sectors.
                 const bool ok = VP_DataSet_Management(e.port, ranges, 4, 1);
                 if (ok) {
                     EXPECT_TRUE(SectorsZero(e, kLba)) << "trim reported, sectors still there";
                 }
                 return ok;
             },
             [namespaceOf](Env& e) {
                 namespaceOf(e);
                 ASSERT_TRUE(VP_WTest(e.port, e.work, 16, kLba));
             },
             Fl, Io};
    trim.bridgeOnly = true;
    rows.push_back(trim);
    // A block-erase sanitize (done at once on the simulated drive) leaves the
    // written sectors zero.
    Row sanitize{"VP_Sanitize (block erase)", sys, false, P, 1,
                 [](Env& e) {
                     const bool ok = VP_Sanitize(e.port, 2);
                     if (ok) {
                         EXPECT_TRUE(SectorsZero(e, kLba)) << "sanitize reported, sectors still there";
                     }
                     return ok;
                 },
                 [namespaceOf](Env& e) {
                     namespaceOf(e);
                     ASSERT_TRUE(VP_WTest(e.port, e.work, 16, kLba));
                 },
                 Fl};
    sanitize.bridgeOnly = true;
    rows.push_back(sanitize);
}

// The identity readers in the diagnostic firmware: a system block of an
// earlier production in loader block 1. Damage breaks the info page's
// signature: no block is found.
void AddIdentityRows(std::vector<Row>& rows) {
    auto systemBlock = [](Env& e) {
        std::array<uint8_t, 2> err{};
        ASSERT_TRUE(VP_EraseBlock(e.port, 0xFF, 0xFF, 0, 0, 0, err));
        SetCopies(e.port, -1, -1, 1);
        WriteSystemBlock(e.port);
    };
    const auto F = OnBadData::Fails;
    const std::vector<Row> more = {
        {"VP_PROC_GetPSID (GDP)", FW_MODE_GDP, true, F, 8,
         [](Env& e) {
             g_PortDevInfo[e.port].sPSID[0] = 0;
             const bool ok = VP_PROC_GetPSID(e.port, e.work, 0);
             EXPECT_EQ(std::string(g_PortDevInfo[e.port].sPSID) == kPsid, ok);
             return ok;
         },
         systemBlock},
        {"VP_PROC_GetInheritSerialNumber (GDP)", FW_MODE_GDP, true, F, 8,
         [](Env& e) {
             const bool ok = VP_PROC_GetInheritSerialNumber(e.port, e.work, 0);
             EXPECT_EQ(std::string(AP_Instance[e.port].sInheritSN) == kSysSerial, ok);
             return ok;
         },
         systemBlock},
        {"VP_PROC_GetEUI64 (GDP)", FW_MODE_GDP, true, F, 8,
         [](Env& e) {
             char text[17] = {};
             const bool ok = VP_PROC_GetEUI64(e.port, text, 0);
             if (ok) {
                 EXPECT_STREQ(text, "001B44113AB7C89F");
             }
             return ok;
         },
         systemBlock},
    };
    rows.insert(rows.end(), more.begin(), more.end());
}

// The system-firmware readers of the system area (tests/proc/sys_area_fixture.h).
// The geometry comes from the drive's parameter page first; the readers then
// read loader blocks 1 and 3.
struct SysBuffers {
    std::vector<uint8_t> data = std::vector<uint8_t>(SYS_DATA_BYTES, 0);
    std::vector<uint8_t> defect = std::vector<uint8_t>(DEFECT_TABLE_BUF_SIZE, 0);
    std::vector<uint8_t> early = std::vector<uint8_t>(EARLY_TABLE_BUF_SIZE, 0);
};
SysBuffers& Sys() {
    static SysBuffers b;
    return b;
}

void AddSysAreaRows(std::vector<Row>& rows) {
    constexpr auto P = OnBadData::Passes;
    constexpr auto S = World::SysArea;
    const auto sys = FW_MODE_SYSTEM;
    auto area = [](Env& e) {
        LayOutSysArea(e.fw, {e.port});
        // The firmware loads its parameter page from the area at start.
        e.fw.Run(e.port, FW_MODE_SYSTEM);
        ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
        AP_Instance[e.port].pDefectTableBuf = Sys().defect.data();
        AP_Instance[e.port].pEarlyTableBuf = Sys().early.data();
    };
    auto areaRead = [area](Env& e) {
        area(e);
        ASSERT_TRUE(VP_SYS_ReadFlashSetting(e.port, Sys().data));
    };
    const std::vector<Row> more = {
        // Damage at every 64th byte still gives a geometry within bounds.
        {"VP_SYS_ReadFlashSetting", sys, true, P, 2,
         [](Env& e) {
             const bool ok = VP_SYS_ReadFlashSetting(e.port, Sys().data);
             EXPECT_EQ(AP_FlashSet.wPages == 128, ok) << "a failed read leaves the records as they were";
             return ok;
         },
         area, S},
        // The loader blocks the firmware's parameter page names (copies 1 and
        // 3 of die (0, 0)).
        {"VP_SYS_GetLoaderBlocks", sys, true, P, 1,
         [](Env& e) {
             SetLoaderCopy(e.port, 2); // another drive's blocks, which the read replaces
             const bool ok = VP_SYS_GetLoaderBlocks(e.port, Sys().data);
             const auto& copies = AP_Instance[e.port].aLoaderBlockNo[0][0];
             EXPECT_EQ(copies[0], ok ? 1 : 0xFFFF);
             EXPECT_EQ(copies[1], ok ? 3 : 0xFFFF);
             return ok;
         },
         area, S},
        {"VA_SysReadPage", sys, true, P, 1,
         [](Env& e) { return VA_SysReadPage(e.port, 2, 1, 1, 3, 12, 1, 1, Sys().data, 32); }, areaRead, S},
        // Damage breaks the info page's signature: no loader block is found.
        {"VP_SYS_ReadDefectEarlyTables", sys, true, OnBadData::Fails, 8,
         [](Env& e) { return VP_SYS_ReadDefectEarlyTables(e.port, Sys().data); }, areaRead, S},
        {"VP_SYS_GetBadUnitStatistics", sys, true, OnBadData::Fails, 8,
         [](Env& e) {
             BadUnitStatistics stats{};
             BadUnitTotals totals{};
             return VP_SYS_GetBadUnitStatistics(e.port, Sys().data, stats, totals, 0);
         },
         areaRead, S},
        // The PSID page of the first copy that reads (copies 1 and 3 of die
        // (0, 0), each with the PSID at its end).
        {"VP_PROC_GetPSID (SYS)", sys, true, P, 8,
         [](Env& e) {
             g_PortDevInfo[e.port].sPSID[0] = 0;
             const bool ok = VP_PROC_GetPSID(e.port, e.work, 1);
             // (Damage reaches the PSID's bytes: the page carries no check.)
             if (!ok) {
                 EXPECT_EQ(g_PortDevInfo[e.port].sPSID[0], 0) << "a failed read names no PSID";
             } else {
                 EXPECT_EQ(strnlen(g_PortDevInfo[e.port].sPSID, sizeof g_PortDevInfo[e.port].sPSID), 32u);
             }
             return ok;
         },
         [areaRead](Env& e) {
             areaRead(e);
             auto page = Pattern(16384, 0x3C);
             const ldbk::PsidPlace place = ldbk::PsidPlaceOf(16384);
             std::memcpy(&page[place.offset], Env::kPsid, qd::proc::kPsidBytes);
             for (uint16_t block : {1, 3})
                 e.fw.Nand(e.port).Program({0, 0, 0}, block, AP_FlashSet.LDBK_PAGE_MAP[place.logical], {1, 1, 0, 0},
                                           page);
         },
         S},
        // The system firmware's own update: one piece of an image, and a
        // commit that activates the active slot's image again at the next reset.
        {"VP_SYS_Download", sys, false, P, 1,
         [](Env& e) { return VP_SYS_Download(e.port, e.page.data(), 8, 1023, 0); }, area, S},
        {"VP_SYS_Commit", sys, false, P, 1, [](Env& e) { return VP_SYS_Commit(e.port, 0, 0, 2); }, area, S},
    };
    rows.insert(rows.end(), more.begin(), more.end());
#if QD_MATRIX_DISKSCOPE
    // Diskscope's own readers of the system area: the table pages of every
    // kind (two channels each), the PSID page and the full firmware name.
    auto allPages = [areaRead](Env& e) {
        areaRead(e);
        auto& nand = e.fw.Nand(e.port);
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce)
                for (uint16_t block : {1, 3})
                    for (uint16_t page : {28, 29, 36, 37, 44, 58})
                        nand.Program({ch, ce, 0}, block, page, {1, 1, 0, 0},
                                     Pattern(16384, static_cast<uint8_t>(page + ch)));
    };
    const std::vector<Row> utility = {
        {"VP_SysReadTablePages", sys, true, OnBadData::Fails, 8,
         [](Env& e) { return VP_SysReadTablePages(e.port, Sys().data); }, allPages, S},
        {"VP_SysGetPSID", sys, true, P, 8, [](Env& e) { return VP_SysGetPSID(e.port, Sys().data); }, allPages, S},
        {"VP_SysGetFullFWName", sys, true, OnBadData::Fails, 8,
         [](Env& e) { return VP_SysGetFullFWName(e.port, Sys().data); }, allPages, S},
        {"VC_SYS_GetFlashID", sys, true, P, 1,
         [](Env& e) { return Ok(VC_SYS_GetFlashID(e.port, e.page.data(), 1, 0, 0)); }, area, S},
        {"VC_SYS_GetUID", sys, true, P, 1,
         [](Env& e) { return Ok(VC_SYS_GetUID(e.port, e.page.data(), 1, 0, 0)); }, area, S},
    };
    rows.insert(rows.end(), utility.begin(), utility.end());
    // The Opal discovery (Security Receive) goes to a bridged drive only.
    Row discovery{"VP_Security_Receive", sys, true, P, 1,
                  [](Env& e) { return VP_Security_Receive(e.port, e.page.data()); }, area, S};
    discovery.bridgeOnly = true;
    rows.push_back(discovery);
#endif
}


// Procedures the later positions found reporting success after a failed
// command (or outlasting their budget), not yet mended: each stays in the
// matrix, its later positions run without assertions until it is.
void MarkOpenFindings(std::vector<Row>& rows) {
    // Each entry: the row's name and why it still passes after a later failure.
    static const std::vector<std::pair<const char*, const char*>> kOpen = {};
    for (Row& r : rows)
        for (const auto& [name, why] : kOpen)
            if (std::string_view(r.name) == name) r.openFinding = why;
}

std::vector<Row> Rows() {
    constexpr auto P = OnBadData::Passes;
    constexpr auto F = OnBadData::Fails;
    const auto gdp = FW_MODE_GDP, sys = FW_MODE_SYSTEM, ldr = FW_MODE_LOADER;
    auto code = [](Env& e) { e.WriteCodeImage(); };
    std::vector<Row> rows = {
        // Identify and log pages, mode tests and jumps.
        {"VP_Identify", sys, true, P, 2, [](Env& e) { return VP_Identify(e.port, e.id.data(), 1); }},
        {"VP_GetLogPage", sys, true, P, 2, [](Env& e) { return VP_GetLogPage(e.port, e.id.data(), 0xC0); }},
        {"VP_GetNamespaceSize", sys, true, P, 2, [](Env& e) { return VP_GetNamespaceSize(e.port) != 0; }},
        {"VP_GetCapacityMB", sys, true, P, 2, [](Env& e) { return VP_GetCapacityMB(e.port) != 0; }},
        {"VP_EnableVendorCmd", gdp, false, P, 3, [](Env& e) { return VP_EnableVendorCmd(e.port, 1, 0); }},
        {"VP_IsGDPMode", gdp, true, P, 3, [](Env& e) { return VP_IsGDPMode(e.port); }},
        {"VP_IsLoaderMode", ldr, true, P, 3, [](Env& e) { return VP_IsLoaderMode(e.port); }},
        {"VP_IsRDTMode", FW_MODE_RDT, true, P, 3, [](Env& e) { return VP_IsRDTMode(e.port); }},
        {"VP_GetCurrentMode", gdp, true, F, 3,
         [](Env& e) { return VP_GetCurrentMode(e.port) == FW_MODE_GDP; }},
        {"VP_JumpToLoader", gdp, false, P, 3, [](Env& e) { return VP_JumpToLoader(e.port, 1, 0, 0); }},
        {"VP_JumpToSystem", gdp, true, F, 7, [](Env& e) { return VP_JumpToSystem(e.port, e.id.data()); },
         [](Env& e) { e.Ctrl().SetLoaderBlockFirmware(FW_MODE_SYSTEM); }},
        {"VP_JumpToSorting", gdp, true, P, 7, [](Env& e) { return VP_JumpToSorting(e.port, e.id.data()); },
         [](Env& e) { e.Ctrl().SetLoaderBlockFirmware(FW_MODE_RDT); }},
        // RAM download and the RAM buffer test.
        {"VP_WriteBinPartToRam", ldr, false, P, 1,
         [](Env& e) {
             std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(gGdpBinInfo.sPath, "rb"), &std::fclose);
             return f && VP_WriteBinPartToRam(e.port, nullptr, f.get(), 0x00200000, 9000, 0, 0, 0, 0);
         }},
        {"VP_WriteCodeToMemNew2", ldr, false, P, 4,
         [](Env& e) { return VP_WriteCodeToMemNew2(e.port, e.work.data(), 0, 1, 0); }},
        {"VP_WriteSLTCodeToMem", ldr, false, P, 4,
         [](Env& e) { return VP_WriteSLTCodeToMem(e.port, e.work.data()); }},
        {"VP_WriteGDPPara", gdp, false, P, 1, [](Env& e) { return VP_WriteGDPPara(e.port, e.work.data()); }},
        {"VP_InitGDP", gdp, false, P, 1, [](Env& e) { return VP_InitGDP(e.port, e.work.data()); }},
        // The bring-up that stops at its first failed step, and the one that
        // goes on past every failure but still says one failed.
        {"GdpBringUp", ldr, true, P, 8,
         [](Env& e) { return proc::GdpBringUp(e.port, e.work, {}, [](proc::GdpStep) { return false; }); }},
        // The loop-back's: no first channel open, no switch to legacy mode.
        {"GdpBringUp (loop-back)", ldr, false, P, 8,
         [](Env& e) {
             proc::GdpBringUpPlan plan;
             plan.open = proc::GdpBringUpPlan::Open::None;
             plan.clearBeforeInit = false;
             plan.legacy = false;
             return proc::GdpBringUp(e.port, e.work, plan, [](proc::GdpStep) { return false; });
         }},
        {"GdpBringUp (goes on)", ldr, true, P, 9,
         [](Env& e) {
             bool ok = true;
             proc::GdpBringUpPlan plan;
             plan.clearBeforeInit = false;
             proc::GdpBringUp(e.port, e.work, plan, [&ok](proc::GdpStep) {
                 ok = false;
                 return true;
             });
             return ok;
         }},
        // Sorting results.
        {"VP_ScanResultBlock", gdp, true, P, 2,
         [](Env& e) {
             uint16_t table[64];
             uint8_t status = 0;
             return VP_ScanResultBlock(e.port, table, &status);
         }},
        {"VP_PROC_GetRDTStatus", FW_MODE_RDT, true, P, 2,
         [](Env& e) { return VP_PROC_GetRDTStatus(e.port, e.status.data()); }},
        {"GetDeviceSortResult", gdp, true, F, 2,
         [](Env& e) { return GetDeviceSortResult(e.port, 0).code == SORT_RESULT_PASS; },
         [](Env& e) { e.WriteResultBlocks(); }},
        // Damage breaks the result-block table: no result page reads.
        {"SaveSortingLog", gdp, true, F, 2,
         [](Env& e) {
             AP_Instance[e.port].ucRdtResult = 0;
             SaveSortingLog(e.port);
             return AP_Instance[e.port].ucRdtResult == 0;
         },
         [](Env& e) { e.WriteResultBlocks(); }},
        // The result window's parse: every die's info and die-info page.
        {"ParseSortingResult", gdp, true, F, 2,
         [](Env& e) {
             rdt::SortGeometry g = rdt::CurrentSortGeometry();
             g.blocks = 16;
             rdt::SortResultBlocks blocks{};
             for (auto& row : blocks) row.fill(10);
             rdt::PortPageReader reader(e.port);
             const auto r = rdt::ParseSortingResult(e.port, g, rdt::CurrentSortDieMaps(), blocks, {}, reader);
             return !r.bDriveFail && r.readFailures.empty();
         },
         [](Env& e) { e.WriteResultBlocks(); }},
        // Save Log: the older family at block 11 of every die; each die's
        // three lists are written.
        {"SaveSortingResult", gdp, true, F, 2,
         [](Env& e) {
             rdt::SortGeometry g = rdt::CurrentSortGeometry();
             g.blocks = 16;
             rdt::SortResultBlocks blocks{};
             for (auto& row : blocks) row.fill(11);
             rdt::SortParseSettings s;
             s.toolDir = e.dir.path.string() + "/";
             std::filesystem::remove_all(e.dir.path / "Sorting_Log");
             rdt::PortPageReader reader(e.port);
             const auto r = rdt::SaveSortingResult(e.port, g, rdt::CurrentSortDieMaps(), blocks, s, reader);
             bool all = r.messages.empty() && !r.runFolder.empty();
             for (int ch = 0; ch < 2; ++ch)
                 for (int b = 0; b < 2; ++b) {
                     const std::string die = "_CH" + std::to_string(ch) + "_BK" + std::to_string(b) + "(L0).ms0";
                     all = all && std::filesystem::exists(r.runFolder + "All_BadBlock/AllBB" + die) &&
                           std::filesystem::exists(r.runFolder + "Factory_BadBlock/FactoryBB" + die) &&
                           std::filesystem::exists(r.runFolder + "RDT_BadBlock/RDTBad" + die);
                 }
             return all;
         },
         [](Env& e) {
             for (uint8_t ch = 0; ch < 2; ++ch)
                 for (uint8_t ce = 0; ce < 2; ++ce) {
                     if (e.fw.Nand(e.port).Programmed({ch, ce, 0}, 11, AP_FlashSet.LDBK_PAGE_MAP[0])) continue;
                     sim::OldResultSpec spec;
                     spec.bad = {{3, 1}};
                     spec.tagChannel = ch;
                     spec.tagBank = ce;
                     sim::MarkFactoryBad(spec.factory, ch, ce, 2, 5, 2);
                     std::array<uint8_t, 16> rec{};
                     rec[0] = static_cast<uint8_t>(ce | ch << 4);
                     spec.errors = {rec};
                     ASSERT_TRUE(sim::WriteResultPages(
                         e.fw.Nand(e.port), {ch, ce, 0}, 11,
                         std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                         sim::OldResultPages(spec, 16384)));
                 }
         }},
        {"ReadStoredIdentity", gdp, true, F, 2, [](Env& e) { return ReadStoredIdentity(e.port); }, code},
        {"VP_FillBuffer", gdp, false, P, 1, [](Env& e) { return VP_FillBuffer(e.port, e.page.data(), 7); }},
        {"VP_CompareBuffer", gdp, true, F, 1,
         [](Env& e) { return VP_CompareBuffer(e.port, e.page.data(), 7); },
         [](Env& e) { ASSERT_TRUE(VP_FillBuffer(e.port, e.page.data(), 7)); }},
        {"VP_BufferTest", gdp, true, F, 2, [](Env& e) { return VP_BufferTest(e.port, e.page.data()); }},
        // Flash pages.
        {"VP_ReadPage", gdp, true, P, 1,
         [](Env& e) { return VP_ReadPage(e.port, 0, 0, 1, 12, 1, 1, 0, e.page, 32, 0); }, code},
        // The fresh page is taken in the setup: an erase inside the call
        // would shift the command positions from one case to the next.
        {"VP_WritePage", gdp, true, P, 1,
         [](Env& e) {
             auto p = Pattern(16384, 3);
             return VP_WritePage(e.port, 0, 1, 6, e.writePage, 1, 1, 0, p, 32, 0, 0);
         },
         [](Env& e) { e.writePage = e.FreshPage(); }},
        {"VP_WritePageInterleave", gdp, true, P, 1,
         [](Env& e) {
             auto p = Pattern(16384, 4);
             return VP_WritePageInterleave(e.port, 0, 0, 2, 5, 1, 1, 0, p, 32, 0);
         },
         [](Env& e) {
             std::array<uint8_t, 2> err{};
             ASSERT_TRUE(VP_EraseBlock(e.port, 0, 0, 1, 0, 0, err)); // blocks 2 and 3 of die (0, 0)
             std::vector<uint8_t> map(512, 0);
             map[0] = 1 << 2; // loader block 2 of die (0, 0) only
             ASSERT_TRUE(Ok(VC_GDP_CmdInitGDP_4D(e.port, map.data(), 1)));
         }},
        {"VP_EraseBlock", gdp, true, P, 1,
         [](Env& e) {
             std::array<uint8_t, 2> err{};
             return VP_EraseBlock(e.port, 1, 1, 4, 0, 0, err);
         }},
        {"VP_GDP_ExecProg", gdp, true, P, 1,
         [](Env& e) { return VP_GDP_ExecProg(e.port, GDP_PROG_GATHER, 0, e.status, 1); }},
        // Loader blocks.
        {"VP_WriteDataToLoaderBlock", gdp, true, P, 1,
         [](Env& e) {
             auto p = Pattern(16384, 5);
             return VP_WriteDataToLoaderBlock(e.port, e.writePage, 1, 1, p, 32, 0, 0);
         },
         [](Env& e) {
             e.writePage = e.FreshPage();
             for (auto& ch : AP_Instance[e.port].aLoaderBlockNo)
                 for (auto& bank : ch)
                     bank[0] = bank[1] = 0xFFFF;
             AP_Instance[e.port].aLoaderBlockNo[1][0][0] = 6;
             AP_Instance[e.port].ucLoaderBlockNum = 1;
         }},
        {"VP_GetTables", gdp, true, F, 1, [](Env& e) { return VP_GetTables(e.port, e.work, e.tables); },
         code},
        {"VP_IsValidLoaderBlock", gdp, true, F, 1,
         [](Env& e) { return VP_IsValidLoaderBlock(e.port, e.page, 0, 0, 1, 1) != 0; }, code},
        // Builders the simulated drive answers.
        {"VC_LDR_CmdJumpToPRAM", ldr, false, P, 1, [](Env& e) { return Ok(VC_LDR_CmdJumpToPRAM(e.port, 1)); },
         [](Env& e) {
             const std::array<uint8_t, 5> sig = {'Q', 'D', 'G', 'D', 'P'}; // a GDP image in RAM
             e.Ctrl().Ram().Write(448, sig);
         }},
        {"VC_LDR_CmdJumpToROM", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_LDR_CmdJumpToROM(e.port, 1, 0)); }},
        {"VC_LDR_CmdGetReg", ldr, true, P, 1,
         [](Env& e) { return Ok(VC_LDR_CmdGetReg(e.port, 0x1000, e.id.data())); }},
        {"VC_LDR_CmdWriteRam", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_LDR_CmdWriteRam(e.port, e.page.data(), 8, 0x00300000, 0, 0)); }},
        {"VC_LDR_CmdWriteRamRsa", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_LDR_CmdWriteRamRsa(e.port, e.page.data(), 0x00300000, 6, 0, 0)); }},
        {"VC_LDR_CmdReadRam", gdp, true, P, 1,
         [](Env& e) { return Ok(VC_LDR_CmdReadRam(e.port, e.page.data(), 8, 0x00300000, 0)); }},
        {"VC_GDP_CmdInitGDP", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdInitGDP(e.port, e.work.data(), 8)); },
         [](Env& e) { ASSERT_TRUE(Write_GDP_Init_Param(e.port, e.work.data())); }},
        {"VC_GDP_CmdInitGDP_4D", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdInitGDP_4D(e.port, e.work.data(), 1)); }},
        {"VC_GDP_CmdGetReturn", gdp, true, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdGetReturn(e.port, e.status.data(), e.id.data())); }},
        {"VC_GDP_CmdPageRead", gdp, true, P, 1,
         [](Env& e) {
             return Ok(VC_GDP_CmdPageRead(e.port, 0, 0, 0, 1, 1, 1, 0, e.page.data(), 8, 0, 0, 0));
         }},
        {"VC_GDP_CmdPageWrite", gdp, false, P, 1,
         [](Env& e) {
             return Ok(
                 VC_GDP_CmdPageWrite(e.port, 0, 0, 6, e.writePage, 1, 1, 0, e.page.data(), 8, 0, 0, 0, 0));
         },
         [](Env& e) { e.writePage = e.FreshPage(); }},
        {"VC_GDP_CmdBlockErase", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdBlockErase(e.port, 1, 1, 10, 0, 0)); }},
        {"VC_GDP_CmdScanDefectBad", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdScanDefectBad(e.port, 0)); }},
        {"VC_GDP_CmdPreCheckCodeBlock", gdp, false, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdPreCheckCodeBlock(e.port, 0, 0)); }},
        {"VC_GDP_CmdGetCodeBlock", gdp, true, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdGetCodeBlock(e.port, e.id.data(), 1)); }},
        {"VC_GDP_CmdSwitchToLegacy", gdp, true, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdSwitchToLegacy(e.port, e.id.data())); }},
        {"VC_GDP_CmdEraseSPI", gdp, false, P, 1, [](Env& e) { return Ok(VC_GDP_CmdEraseSPI(e.port, 5)); }},
        // The SPI flash erased and idle first (an erase of an earlier row may
        // still run). The verdict is the builder's; a success must have
        // written the piece.
        {"VC_GDP_CmdWriteSPI", gdp, false, P, 1,
         [](Env& e) {
             e.page.assign(e.page.size(), 0x3C);
             const bool ok = Ok(VC_GDP_CmdWriteSPI(e.port, e.page.data(), 8192, 4096, 8));
             if (ok) {
                 EXPECT_EQ(e.Ctrl().Checks().spi.At(8192 + 4095), 0x3C) << "write reported, piece not there";
             }
             return ok;
         },
         [](Env& e) {
             e.Ctrl().Checks().spi.Erase();
             e.Ctrl().Checks().spiBusyUntil = 0;
         }},
        {"VC_GDP_CmdReadEfuse", gdp, true, P, 1,
         [](Env& e) { return Ok(VC_GDP_CmdReadEfuse(e.port, e.id.data(), 1, 0x71)); },
         [](Env& e) { e.Ctrl().Checks().SetEfuseWord(0x71, 0x01020304); }},
        {"VC_SYS_GetBadUnit", sys, true, P, 1,
         [](Env& e) { return Ok(VC_SYS_GetBadUnit(e.port, e.page.data(), 8, 0, 1, 0, 0)); }},
        {"VC_SYS_GetEraseCount", sys, true, P, 1,
         [](Env& e) { return Ok(VC_SYS_GetEraseCount(e.port, e.page.data(), 8, 0, 0, 0, 0)); }},
        // A success must leave the drive reporting the serial number it was
        // given (another one before each case); the verdict is the builder's.
        {"VC_SYS_SetDeviceInfo", sys, false, P, 1,
         [](Env& e) {
             std::fill_n(e.page.begin(), 512, uint8_t{0});
             std::memcpy(e.page.data() + 4, "MATRIX0001", 10);
             const bool ok = Ok(VC_SYS_SetDeviceInfo(e.port, e.page.data(), 0x01));
             if (ok) {
                 EXPECT_EQ(e.Ctrl().Identity().serial, "MATRIX0001") << "serial number reported set, not set";
             }
             return ok;
         },
         [](Env& e) { e.Ctrl().MutableIdentity().serial = "BEFORE0001"; }},

        // Production items (a damaged flash id or code-block map is a
        // difference; a damaged status keeps its flash byte).
        {"VP_PROC_ReadFlashModule", gdp, true, P, 1, [](Env& e) { return VP_PROC_ReadFlashModule(e.port, e.page); }},
        {"VP_GetGPIOValue", gdp, true, P, 1, [](Env& e) { return VP_GetGPIOValue(e.port, 16, e.id.data()); }},
        {"VP_PROC_CheckFlashModule", gdp, true, F, 2, [](Env& e) { return VP_PROC_CheckFlashModule(e.port, e.work); },
         [](Env&) {
             AP_INIState.MPChannel = AP_INIState.MPBank = 2;
             AP_INIState.EnCheckModuleCHCE = AP_INIState.EnCheckFlashID = 1;
             AP_INIState.CheckFlashMask = 0x3F;
             const uint8_t id[6] = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};
             std::memcpy(AP_FlashSet.aFlashID, id, 6);
         }},
        {"VP_PROC_FlashInterfaceTest", gdp, true, P, 1,
         [](Env& e) {
             int detail = 0;
             return VP_PROC_FlashInterfaceTest(e.port, e.work, &detail);
         },
         [](Env&) { AP_INIState.EnCheckSRAM = AP_INIState.EnCheckLDPC = 1; }},
        {"VP_PROC_GetLoaderBlock", gdp, true, F, 2, [](Env& e) { return VP_PROC_GetLoaderBlock(e.port, e.work, 0); }},
        {"VP_PROC_ClearCodeBlock", gdp, true, P, 1, [](Env& e) { return VP_PROC_ClearCodeBlock(e.port, e.page); }},
        {"VP_PROC_DramTest", gdp, true, F, 1,
         [](Env& e) { return VP_PROC_DramTest(e.port, e.page, e.status); },
         [](Env& e) {
             AP_INIState.dwDramSize = 1024;
             e.Ctrl().ProductionTests().dramTestMs = 4000;
         }},
        {"VP_PROC_DramToolTest", gdp, true, F, 2,
         [](Env& e) { return VP_PROC_DramToolTest(e.port, e.page, e.status); },
         [](Env& e) {
             AP_INIState.dwDramSize = 1024;
             e.Ctrl().ProductionTests().dramTestMs = 2000;
         }},
        {"VP_PROC_GetEraseCount (GDP)", gdp, true, F, 1,
         [](Env& e) { return VP_PROC_GetEraseCount(e.port, e.work, 0) == 1; },
         [](Env& e) {
             e.WriteCodeImage();
             AP_Instance[e.port].pEraseCountBuf = e.eraseCounts.data();
         }},
        {"VP_PROC_GetSerialNumber (GDP)", gdp, true, F, 1,
         [](Env& e) { return VP_PROC_GetSerialNumber(e.port, e.work, 0); }, code},
        {"VP_PROC_EraseValidLoaderBlock", gdp, true, P, 1,
         [](Env& e) { return VP_PROC_EraseValidLoaderBlock(e.port, e.work); }, code},
        {"VP_PROC_EraseAllBlock", gdp, false, P, 1, [](Env& e) { return VP_PROC_EraseAllBlock(e.port); },
         [](Env&) { AP_FlashSet.wBlocks = 16; }},
        {"VP_PROC_GetSerialNumber (SYS)", sys, true, P, 2,
         [](Env& e) { return VP_PROC_GetSerialNumber(e.port, e.work, 1); }},
        {"VP_PROC_GetEUI64 (SYS)", sys, true, P, 2,
         [](Env& e) {
             char text[17] = {};
             return VP_PROC_GetEUI64(e.port, text, 1);
         }},
        {"VP_PROC_GetEraseCount (SYS)", sys, true, P, 1,
         [](Env& e) { return VP_PROC_GetEraseCount(e.port, e.work, 1) == 1; },
         [](Env& e) { AP_Instance[e.port].pEraseCountBuf = e.eraseCounts.data(); }},
        {"VP_PROC_SetSE", sys, false, P, 1, [](Env& e) { return VP_PROC_SetSE(e.port, e.page); }},
        {"VP_PROC_ClearSMARTInfo", sys, true, F, 8,
         [](Env& e) { return VP_PROC_ClearSMARTInfo(e.port, e.status); }},
        // Its reads and writes are I/O commands, which these faults leave alone.
        {"VP_PROC_RWTest", sys, true, P, 8,
         [](Env& e) {
             int detail = 0;
             return VP_PROC_RWTest(e.port, e.work, &detail);
         }},
    };
#if QD_MATRIX_DISKSCOPE
    // The utility's bad-block analysis: table pages of the loader blocks,
    // then one bad-unit table per CE. Damaged data breaks the info page's
    // signature, so no loader block is found.
    rows.push_back({"AnalyseBadBlockInfo", sys, true, F, 1,
                    [](Env& e) {
                        const AP_FLASH_SET saved = AP_FlashSet;
                        AP_FlashSet.ucBankNum = 2;
                        AP_FlashSet.wPageSize = 16;
                        std::memcpy(AP_FlashSet.LDBK_INFO_SIGNATURE, ldbk::INFO_SIGNATURE, 16);
                        auto counts = std::make_unique<BadBlockCounts>();
                        BadBlockTotals totals{};
                        std::string detail;
                        const int r = AnalyseBadBlockInfo(e.port, e.work, *counts, totals, detail);
                        AP_FlashSet = saved;
                        return r == 1;
                    },
                    [](Env& e) {
                        e.fw.Run(e.port, FW_MODE_GDP);
                        ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
                        e.WriteCodeImage();
                        e.fw.Run(e.port, FW_MODE_SYSTEM);
                        // The system firmware reads loader block 1 of each die's unit 0.
                        for (uint32_t die = 0; die < 8; ++die) {
                            const std::array<uint8_t, 1> mask{0x02};
                            e.Ctrl().Ram().Write(RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK +
                                                     FW_PARAM_PAGE::SYS_LDR_BLOCK + 4 * (die / 4) + die % 4,
                                                 mask);
                        }
                        ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
                    }});
#endif

    AddResultAndCheckRows(rows);
    AddInheritanceRows(rows);
    AddPreformatRows(rows);
    AddLoaderBlockCheckRows(rows);
    AddLoaderDownloadRows(rows);
    AddIdentityRows(rows);
    AddRegisterHostAndTaskRows(rows);
    AddSysAreaRows(rows);
    MarkOpenFindings(rows);
    // The power board's loop-back bring-up goes on after no refused
    // command: each one refused alone fails it (the load's first probe is
    // asked again by design).
    for (Row& r : rows)
        if (std::string_view(r.name) == "GdpBringUp (loop-back)") r.oneFailedCommandFrom = 1;
    // The result-block scan and the sorting status poll ask nothing again
    // after a refused command: a refused status poll taken for done shows
    // only so (the result read after it answers).
    for (Row& r : rows)
        if (std::string_view(r.name) == "VP_ScanResultBlock" || std::string_view(r.name) == "VP_ScanRDTStatus")
            r.oneFailedCommandFrom = 0;
    return rows;
}


// The longest a single command of this carrier may wait (the native tunnel's
// download waits longest).
uint64_t CommandTimeOutMs(const Env& e) {
    return e.port == 0 && e.tunnel ? kNativeFirmwareTimeoutMs : kScsiCdbTimeoutSeconds * 1000;
}

void Prepare(Env& e, const Row& row) {
    // The matrix never reads the wire log, and its cases together send
    // gigabytes of pages: kept whole it grew past 5 GB under ThreadSanitizer.
    e.fw.w.wire->Clear();
    e.fw.Faults(e.port).Clear();
    AP_Instance[e.port].bEnAES = AES_MODE_OFF;
    e.fw.Run(e.port, row.mode);
    ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
    if (row.setup) row.setup(e);
}

// ctest runs every test in a process of its own, so the matrix is cut into
// small tests: one carrier, one world, kRowsPerGroup consecutive rows of that
// world (a whole carrier in one test once ran 20 minutes on a loaded machine,
// past the suite's time limit, and was a two-core run's critical path).
constexpr size_t kRowsPerGroup = 6;
struct MatrixCase {
    CarrierCase carrier;
    World world;
    size_t group; // rows [group * kRowsPerGroup, next group) of the world's rows on the carrier
};

class FaultMatrix : public testing::TestWithParam<MatrixCase> {};

std::string CarrierName(const CarrierCase& c);
const char* WorldName(World w);
void PrintTo(const MatrixCase& m, std::ostream* os) {
    *os << CarrierName(m.carrier) << ", " << WorldName(m.world) << ", rows " << m.group * kRowsPerGroup << "-"
        << (m.group + 1) * kRowsPerGroup - 1;
}

const char* WorldName(World w) {
    return w == World::Flash ? "flash world" : w == World::Download ? "download world" : "system area";
}

std::string CarrierName(const CarrierCase& c) {
    static const char* const kNames[] = {"Native", "Jms583", "Asm2362", "Rtl9210"};
    return std::string(kNames[c.port]) + (c.tunnel ? "Tunnel" : "Plain");
}

// The rows of `world` that run on the carrier (bridge-only rows skip a
// native port).
std::vector<Row> RowsOn(World world, const CarrierCase& c) {
    std::vector<Row> out;
    for (Row& row : Rows())
        if (row.world == world && !(row.bridgeOnly && c.port == 0)) out.push_back(std::move(row));
    return out;
}

// The test's rows: numbers [first, last) of RowsOn, less those
// QD_MATRIX_ROW=TEXT leaves out (it runs only the rows whose names hold TEXT).
std::vector<Row> RowsOf(World world, const CarrierCase& c, size_t first, size_t last) {
    std::vector<Row> all = RowsOn(world, c), out;
    for (size_t i = first; i < last && i < all.size(); ++i)
        if (matrix::RowSelected(all[i].name)) out.push_back(std::move(all[i]));
    return out;
}

void RunRows(Env& e, World world, const std::vector<Row>& rows) {
    const std::string label = CarrierName(CarrierCase{e.port, e.tunnel}) + " | " + WorldName(world);
    for (const Row& row : rows) {
        const matrix::RowTraits traits{.name = row.name,
                                       .readsData = row.readsData,
                                       .badData = row.badData,
                                       .hangBudget = row.hangBudget,
                                       .site = row.site,
                                       .openFinding = row.openFinding,
                                       .oneFailedCommandFrom = row.oneFailedCommandFrom};
        const matrix::Target target{.port = e.port,
                                    .faults = &e.fw.Faults(e.port),
                                    .commandTimeOutMs = CommandTimeOutMs(e),
                                    .observe = matrix::ObserveController(e.Ctrl(), row.site),
                                    .prepare = [&e, &row] { Prepare(e, row); },
                                    .call = [&e, &row](std::stop_token) { return row.call(e); }};
        matrix::RunRow(traits, target, label);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST_P(FaultMatrix, EveryEntryPointAnswersForEveryFault) {
    const MatrixCase& m = GetParam();
    const std::vector<Row> rows =
        RowsOf(m.world, m.carrier, m.group * kRowsPerGroup, (m.group + 1) * kRowsPerGroup);
    if (rows.empty()) return; // QD_MATRIX_ROW left none of them: no world to build
    SCOPED_TRACE(WorldName(m.world));
    Env e(m.world, m.carrier);
    RunRows(e, m.world, rows);
}

std::vector<MatrixCase> AllMatrixCases() {
    std::vector<MatrixCase> out;
    for (const CarrierCase& c : AllCarrierCases())
        for (World w : {World::Flash, World::Download, World::SysArea})
            for (size_t g = 0, n = RowsOn(w, c).size(); g * kRowsPerGroup < n; ++g)
                out.push_back({c, w, g});
    return out;
}

// NativeTunnel_Flash03: the carrier, the world, the group of rows.
std::string MatrixTestName(const testing::TestParamInfo<MatrixCase>& info) {
    const MatrixCase& m = info.param;
    const char* world = m.world == World::Flash ? "Flash" : m.world == World::Download ? "Download" : "SysArea";
    char group[8];
    std::snprintf(group, sizeof group, "%02zu", m.group);
    return CarrierName(m.carrier) + "_" + world + group;
}

INSTANTIATE_TEST_SUITE_P(Carriers, FaultMatrix, testing::ValuesIn(AllMatrixCases()), MatrixTestName);

} // namespace
} // namespace qd::test
