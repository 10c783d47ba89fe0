// Lineforge's own drive functions in the fault matrix (tests/matrix): the
// item flow's preparation, clock check and erase-all, the QC/MDI flow's
// device-setting item and sanitize poll, the host read/write test, and the
// engineering actions (SPI writer, chip ID, the diagnostic firmware's
// bring-up for the code-block erase, Del Partition), and START's partition
// step. Each row is judged by the function's
// own verdict (and, where it changes the drive, by that effect when it
// reports success), on every carrier, plain and in the tunnel.
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/engineering_actions.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/partition_step.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/item_flow.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/qc_mdi_flow.h"
#include "lineforge/run/rw_progress.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/platform/clock.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "sim/drive_checks.h"
#include "sim/sparse_store.h"
#include "sim/sys_readers.h"
#include "sim/volume_model.h"
#include "sorting/sort_grading.h"
#include "tests/matrix/fault_matrix.h"
#include "tests/proc/flash_fixture.h"
#include "tests/proc/system_block_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

namespace matrix = test::matrix;
using matrix::OnBadData;
constexpr auto P = OnBadData::Passes;
constexpr auto F = OnBadData::Fails;

class NullUi final : public WorkerUi {
  public:
    void SetCycleLabel(int, const std::string&, bool) override {}
    void SetDeviceLabel(int, const std::string&) override {}
};

constexpr uint64_t kSectors = 4096;

// One carrier's drive, and a port worker made afresh for every run.
struct Env {
    test::FlashWorld fw;
    uint8_t port;
    bool tunnel;
    test::TempDir dir{"lf_matrix"};
    NullUi ui;
    NoWorkerHost host;
    THREAD_PARAM param;
    std::unique_ptr<RunSlot> slot;
    std::unique_ptr<PortWorker> worker;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;
    std::vector<uint8_t> work = std::vector<uint8_t>(kActionBufferBytes, 0);

    explicit Env(const test::CarrierCase& c) : port(c.port), tunnel(c.tunnel) {
        EXPECT_TRUE(AllocPortBuffers());
        AP_INIState.EnNvmeCmdMode = tunnel;
        WriteBins();
        fw.Ctrl(port).ReplaceNamespace(sim::SparseStore::InMemory(kSectors * 512), kSectors);
        fw.Ctrl(port).MutableIdentity().serial = "AB12345678901";
    }
    ~Env() {
        worker.reset();
        FreePortBuffers();
    }
    sim::NvmeController& Ctrl() { return fw.Ctrl(port); }
    // The block node of the port's disk, as the host's volumes name it.
    std::string Disk() {
        static const char* const kNames[] = {"Native", "JMS583", "ASM2362", "RTL9210"};
        return fw.w.drives.world->BlockNodeOf(kNames[port]);
    }

    // A worker that has started (its settings copy taken now); STOP of the
    // case stops its slot as the STOP button does.
    PortWorker& Worker(std::stop_token stop) {
        onStop.reset();
        worker.reset();
        slot = std::make_unique<RunSlot>();
        param = THREAD_PARAM{};
        param.dwPort = port;
        param.dwDevice = port;
        param.AP_INIState_Thread = std::make_unique<AP_INI_STATE>(AP_INIState);
        worker = std::make_unique<PortWorker>(param, *slot, ui, host);
        worker->Entry();
        RunSlot* s = slot.get();
        onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
            std::move(stop), std::function<void()>([s] { s->Stop(777, [] {}); }));
        return *worker;
    }

    // GDP and SLT bins of two parts each.
    void WriteBins() { WriteRamBins(dir); }
};

struct Row {
    matrix::RowTraits traits;
    FW_MODE mode;
    std::function<bool(Env&, std::stop_token)> call;
    std::function<void(Env&)> setup = nullptr;
    bool bridgeOnly = false;
    std::optional<bool> tunnel = std::nullopt; // set: only the carriers with that tunnel setting
    // A bridge tries a refused command again: the one-refused-command cases
    // run on the native carriers only.
    bool onceNativeOnly = false;
};

bool SectorsZero(Env& e, uint64_t lba, size_t n) {
    std::vector<uint8_t> stored(n * 512, 0x5A);
    return e.Ctrl().Namespace().Read(lba * 512, stored) && stored == std::vector<uint8_t>(n * 512, 0);
}

void WriteSectors(Env& e, uint64_t lba, size_t n) {
    std::vector<uint8_t> data(n * 512, 0x5A);
    ASSERT_TRUE(VP_WTest(e.port, data, static_cast<uint32_t>(n), lba));
}

// The run engine's checks and identity reads of the item flow: two channels
// of two CEs (single LUN), every die present.
void TwoByTwoDies() {
    AP_FlashSet.ucChannel = 2;
    AP_FlashSet.ucBankNum = 2;
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.ucPlanes = 2;
    std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
    for (int ch = 0; ch < 2; ++ch)
        for (int ce = 0; ce < 2; ++ce)
            AP_INIState.bOriDieMap[ch][ce] = 0;
}

// An earlier production's system block in loader block 1 (serial number,
// EUI64 and PSID), as the identity readers find it in the diagnostic firmware.
void EarlierSystemBlock(Env& e) {
    std::array<uint8_t, 2> err{};
    ASSERT_TRUE(VP_EraseBlock(e.port, 0xFF, 0xFF, 0, 0, 0, err));
    test::SetCopies(e.port, -1, -1, 1);
    test::WriteSystemBlock(e.port);
}

// Inherit mode's identity: serial number, EUI64 and PSID read back.
void InheritSettings(Env& e) {
    AP_INIState.SNInputMode = SN_INPUT_MODE_INHERIT_SN;
    AP_INIState.EnBarcodetoEUI64PSID = 1;
    AP_INIState.EnPSID = 1;
    AP_INIState.EnItem[ITEM_ROW_DOWNLOAD] = 0;
    AP_Instance[e.port].bSnInherited = 0;
    CopyText(g_PortDevInfo[e.port].sBurnedSerialNum, "");
    CopyText(g_PortDevInfo[e.port].sEUI64, "");
    CopyText(g_PortDevInfo[e.port].sPSID, "");
}

// When the identity is reported inherited, it is the drive's.
void ExpectInheritedIdentity(const Env& e) {
    EXPECT_STREQ(g_PortDevInfo[e.port].sBurnedSerialNum, test::kSysSerial) << "inherited reported, serial number not the drive's";
    EXPECT_STREQ(g_PortDevInfo[e.port].sEUI64, "001B44113AB7C89F") << "inherited reported, EUI64 not the drive's";
    EXPECT_STREQ(g_PortDevInfo[e.port].sPSID, test::kPsid) << "inherited reported, PSID not the drive's";
}

// The SLT step's result read: log page D0h.
bool SltResultRead(const platform::NvmeCommand& c) {
    return c.opcode == kNvmeAdminGetLogPage && (c.cdw10 & 0xFF) == 0xD0;
}

void AddRunEngineRows(std::vector<Row>& rows) {
    const FW_MODE gdp = FW_MODE_GDP, sys = FW_MODE_SYSTEM;
    // The second attempt of inherit mode, in the diagnostic firmware: the
    // identity is the drive's when it reports it inherited. A damaged page
    // breaks the info page's signature: no block is found.
    rows.push_back({{.name = "InheritIdentity (GDP)", .readsData = true, .badData = F, .hangBudget = 24}, gdp,
                    [](Env& e, std::stop_token stop) {
                        PortWorker& w = e.Worker(stop);
                        const bool inherited = InheritIdentity(e.port, w.Slot(), w.Copy(), true, w.Out());
                        if (inherited) ExpectInheritedIdentity(e);
                        EXPECT_EQ(AP_Instance[e.port].bSnInherited != 0, inherited);
                        return inherited;
                    },
                    [](Env& e) {
                        EarlierSystemBlock(e);
                        InheritSettings(e);
                    }});
    // Table A' after the diagnostic firmware loaded: the erase count and the
    // identity the system firmware did not give.
    rows.push_back({{.name = "KeepDriveData (second chance)", .readsData = true, .badData = F, .hangBudget = 32}, gdp,
                    [](Env& e, std::stop_token stop) {
                        const bool kept = KeepDriveData(e.Worker(stop), true);
                        if (kept) {
                            ExpectInheritedIdentity(e);
                            EXPECT_TRUE(AP_Instance[e.port].bEraseCountRead);
                        }
                        return kept;
                    },
                    [](Env& e) {
                        EarlierSystemBlock(e);
                        InheritSettings(e);
                        AP_INIState.EnKeepEraseCount = 1;
                        AP_INIState.EnKeepSmartInfo = 0;
                        AP_Instance[e.port].bEraseCountRead = 0;
                    }});
    // The erase count alone: a fault at its reads is not hidden by a later
    // identity read's (a read refused alone is read from another copy).
    rows.push_back({{.name = "KeepDriveData (second chance, erase count)", .readsData = true, .badData = F, .hangBudget = 8},
                    gdp,
                    [](Env& e, std::stop_token stop) {
                        const bool kept = KeepDriveData(e.Worker(stop), true);
                        if (kept) {
                            EXPECT_TRUE(AP_Instance[e.port].bEraseCountRead);
                        }
                        return kept;
                    },
                    [](Env& e) {
                        EarlierSystemBlock(e);
                        AP_INIState.SNInputMode = 0;
                        AP_INIState.EnKeepEraseCount = 1;
                        AP_INIState.EnKeepSmartInfo = 0;
                        AP_Instance[e.port].bEraseCountRead = 0;
                    }});
    // Table A' in the system firmware: the SMART pages kept. A damaged
    // Identify reads as another firmware.
    rows.push_back({{.name = "KeepDriveData (system)", .readsData = true, .badData = F, .hangBudget = 2, .oneFailedCommandFrom = 0}, sys,
                    [](Env& e, std::stop_token stop) { return KeepDriveData(e.Worker(stop), false); },
                    [](Env& e) {
                        AP_INIState.EnKeepSmartInfo = 1;
                        AP_INIState.EnKeepEraseCount = 0;
                        AP_INIState.SNInputMode = 0;
                        std::memset(AP_Instance[e.port].pInfoPageBuf, 0, 4096);
                    }});
    // Step A17 on four dies: every die's UID read and none selected twice.
    rows.push_back({{.name = "VolumeSelectOk", .readsData = true, .badData = P, .hangBudget = 4, .oneFailedCommandFrom = 0}, gdp,
                    [](Env& e, std::stop_token stop) {
                        PortWorker& w = e.Worker(stop);
                        w.ClearOut();
                        return VolumeSelectOk(w, CheckFlowGeometry());
                    },
                    [](Env&) { TwoByTwoDies(); }});
    // The sorting result blocks, each die's sorting result asked too.
    rows.push_back({{.name = "CheckResultBlocks", .readsData = true, .badData = F, .hangBudget = 8}, gdp,
                    [](Env& e, std::stop_token stop) {
                        return CheckResultBlocks(e.Worker(stop), 0xE0, true, CheckFlowGeometry());
                    },
                    [](Env& e) {
                        TwoByTwoDies();
                        AP_INIState.EnPartialTbl = 0;
                        AP_INIState.EnSkipRDTResult = 0;
                        test::WriteCleanResultBlocks(e.fw, e.port);
                    }});
    // Table B's grading: the sorting result with the MES log, then again for
    // the RVQ bin score. Damage breaks the result-block table.
    rows.push_back({{.name = "CheckSortingResults (grading)", .readsData = true, .badData = F, .hangBudget = 4}, gdp,
                    [](Env& e, std::stop_token stop) {
                        return CheckSortingResults(e.Worker(stop), CheckFlowGeometry());
                    },
                    [](Env& e) {
                        TwoByTwoDies();
                        AP_INIState.Mes_Log = 1;
                        AP_INIState.EnEraseSearch = 0;
                        AP_INIState.EnInheritFW = 0;
                        AP_INIState.EnRVQBinScore = 1;
                        AP_INIState.EnInheritRDT = 0;
                        AP_INIState.EnAutoInherit = 0;
                        CopyText(AP_INIState.MESlog_path, e.dir.path.string());
                        test::WriteCleanResultBlocks(e.fw, e.port);
                    }});
    // Scan SORT's reader: a drive still in its sorting firmware is read in
    // place (the firmware answers the diagnostic firmware's set-up, the
    // result-block scan and the page reads), one in the diagnostic firmware
    // gets it loaded again. A pass only when every step and read worked; a
    // damaged table or page fails the grading. On a hung drive every step of
    // the bring-up still runs (each failure only traced): nine commands wait
    // out their time-outs, and the grading's own short waits come on top.
    for (const FW_MODE mode : {FW_MODE_RDT, FW_MODE_GDP}) {
        const bool inPlace = mode == FW_MODE_RDT;
        rows.push_back(
            {{.name = inPlace ? "ReadSortResult (sorting firmware)" : "ReadSortResult (diagnostic firmware)",
              .readsData = true,
              .badData = F,
              .hangBudget = 10},
             mode,
             [inPlace](Env& e, std::stop_token stop) {
                 const uint8_t code = ReadSortResult(e.port, 0, stop, {});
                 EXPECT_EQ(g_SlotSortResult[0], stop.stop_requested() ? 0xFF : code);
                 if (code == SORT_RESULT_PASS) {
                     EXPECT_EQ(e.Ctrl().FwMode(), inPlace ? FW_MODE_RDT : FW_MODE_GDP);
                 }
                 return code == SORT_RESULT_PASS;
             },
             [](Env& e) {
                 TwoByTwoDies();
                 AP_RDT_Param.GDPGetResult = 0;
                 g_SlotSortResult[0] = 0xFF;
                 test::WriteCleanResultBlocks(e.fw, e.port);
             }});
    }
    // Check RDT FW: the drive comes up in its sorting firmware and its
    // status says the pattern loaded. A damaged status loses its mark.
    rows.push_back({{.name = "CheckRdtFwItem", .readsData = true, .badData = F, .hangBudget = 8}, gdp,
                    [](Env& e, std::stop_token stop) {
                        PortWorker& w = e.Worker(stop);
                        CheckRdtFwItem(w);
                        return !w.Failed() &&
                               g_PortDevInfo[e.port].nItemState[ITEM_ROW_CHECK_RDT_FW] == ITEM_PASS;
                    },
                    [](Env& e) {
                        AP_INIState.EnItem[ITEM_ROW_CHECK_RDT_FW] = 1;
                        AP_RDT_Param.RunSortingMode = 0;
                        g_PortDevInfo[e.port].nItemState[ITEM_ROW_CHECK_RDT_FW] = 0;
                        e.Ctrl().SetLoaderBlockFirmware(FW_MODE_RDT);
                        auto& status = e.Ctrl().SortingFirmware().status;
                        status.fill(0);
                        std::memcpy(status.data(), "SORT", 4);
                    }});
}

// One refused command alone (RowTraits::oneFailedCommandFrom) from where
// nothing asks again: the SPI writer's mode read and the namespace-size read
// are asked again by design, a bridge tries a write twice (the I/O rows),
// the code-erase bring-up goes on past a refused parameter write and asks
// for the channel again, and the SLT step's loads ask again at several
// commands (its result read alone is refused: RowTraits::refusedAlone).
std::vector<Row> Rows() {
    const FW_MODE gdp = FW_MODE_GDP, sys = FW_MODE_SYSTEM, ldr = FW_MODE_LOADER;
    std::vector<Row> rows;
    // Step A9 on a controller that is no QRT8208: damaged words match no
    // signature either.
    rows.push_back({{.name = "ChipAllowsClock", .readsData = true, .badData = P, .hangBudget = 1, .oneFailedCommandFrom = 0}, gdp,
                    [](Env& e, std::stop_token stop) { return ChipAllowsClock(e.Worker(stop)); },
                    [](Env&) { AP_INIState.Clock = 1000; }});
    // Table A with the SLT step: the SLT firmware loaded and its result page
    // read, then the diagnostic firmware. A damaged result page fails. The
    // result read refused alone fails it too (the loads around it ask again
    // at several commands: no refused command from a position on).
    rows.push_back({{.name = "Prepare (SLT step)",
                     .readsData = true,
                     .badData = F,
                     .hangBudget = 8,
                     .refusedAlone = SltResultRead},
                    ldr,
                    [](Env& e, std::stop_token stop) { return Prepare(e.Worker(stop), false); },
                    [](Env& e) {
                        AP_INIState.EnCheckSLT = 1;
                        AP_INIState.EncryptionMode = 2;
                        e.Ctrl().SetVendorLogPage(0xD0, std::vector<uint8_t>(1024, 0));
                    }});
    // The erase-all with the bad-block count of the defect table (a damaged
    // table counts other planes, which nothing tells from a sound one).
    rows.push_back({{.name = "EraseAllItem (bad-block count)",
                     .readsData = true,
                     .badData = P,
                     .hangBudget = 2,
                     .oneFailedCommandFrom = 0},
                    gdp,
                    [](Env& e, std::stop_token stop) {
                        return EraseAllItem(e.Worker(stop), CheckFlowGeometry()) == EraseEnd::Passed;
                    },
                    [](Env&) {
                        AP_FlashSet.ucBankNum = 2;
                        AP_FlashSet.wBlocks = 16;
                        AP_INIState.EraseAllType = 0;
                        AP_INIState.CheckEraseAllBBNum = 1;
                        AP_RDT_Param.RunSortingMode = 0;
                        AP_RDT_Param.wRdtMaxBadBlockPerPlane = 1000;
                        AP_RDT_Param.wAllBadBlockPerDrive = 1000;
                    }});
    // The new serial number sent; the drive reports it when the item passed.
    rows.push_back({{.name = "ModifyDeviceSetting", .readsData = false, .badData = P, .hangBudget = 1, .oneFailedCommandFrom = 0}, sys,
                    [](Env& e, std::stop_token stop) {
                        ModifyDeviceSetting(e.Worker(stop));
                        const bool passed =
                            g_PortDevInfo[e.port].nItemState[ITEM_ROW_MODIFY_DEVICE_SETTING] == ITEM_PASS;
                        if (passed) {
                            EXPECT_EQ(e.Ctrl().MutableIdentity().serial, "NEWSN0001");
                        }
                        return passed;
                    },
                    [](Env& e) {
                        AP_INIState.EnItem[ITEM_ROW_MODIFY_DEVICE_SETTING] = 1;
                        AP_INIState.EnModifySN = AP_INIState.EnDisplayModifySN = 1;
                        AP_INIState.SNInputMode = 5;
                        AP_INIState.BarCodeInputMode = 1;
                        CopyText(AP_INIState.sDeviceSerialNum[e.port], "NEWSN0001");
                        CopyText(g_PortDevInfo[e.port].sBurnedSerialNum, "NEWSN0001");
                        g_PortDevInfo[e.port].nItemState[ITEM_ROW_MODIFY_DEVICE_SETTING] = 0;
                        e.Ctrl().MutableIdentity().serial = "AB12345678901";
                    }});
    // Sanitize through a bridge: the written sectors are zero when it passed.
    Row sanitize{{.name = "SanitizeAndPoll", .readsData = true, .badData = F, .hangBudget = 2, .oneFailedCommandFrom = 0}, sys,
                 [](Env& e, std::stop_token stop) {
                     const bool passed = SanitizeAndPoll(e.Worker(stop)) == Erase::Passed;
                     if (passed) {
                         EXPECT_TRUE(SectorsZero(e, 100, 16)) << "sanitize passed, sectors still there";
                     }
                     return passed;
                 },
                 [](Env& e) { WriteSectors(e, 100, 16); }};
    sanitize.bridgeOnly = true;
    rows.push_back(sanitize);
    // The host read/write test over 10 % of the namespace: its admin
    // commands (namespace size, flush) and its reads and writes.
    auto rw = [](Env& e, std::stop_token stop) {
        return RWTestPercentageWithProgress(e.port, e.port, 1, 0, 10, e.work, kToolModeQc, e.ui, stop) == 1;
    };
    rows.push_back({{.name = "RWTestPercentageWithProgress (admin)",
                     .readsData = true,
                     .badData = P,
                     .hangBudget = 3,
                     .oneFailedCommandFrom = 1},
                    sys, rw});
    rows.push_back({{.name = "RWTestPercentageWithProgress (I/O)",
                     .readsData = true,
                     .badData = F,
                     // A bridge tries a write twice; a hung write on the
                     // native disk node ends with no time-out status, so the
                     // test still waits out its settle time after it.
                     .hangBudget = 4,
                     .site = sim::FaultSite::Io},
                    sys, rw});
    // The SPI writer: the part holds the file when it reports written.
    rows.push_back({{.name = "ProgramSpiPort", .readsData = true, .badData = F, .hangBudget = 3, .oneFailedCommandFrom = 1}, gdp,
                    [](Env& e, std::stop_token) {
                        const std::string path = (e.dir.path / "spi.bin").string();
                        const bool written = ProgramSpiPort(e.port, path, e.work) == SpiOutcome::Written;
                        if (written) {
                            std::ifstream f(path, std::ios::binary);
                            const std::vector<uint8_t> want{std::istreambuf_iterator<char>(f), {}};
                            std::vector<uint8_t> held(want.size());
                            EXPECT_TRUE(e.Ctrl().Checks().spi.Read(0, held) && held == want)
                                << "written reported, the part does not hold the file";
                        }
                        return written;
                    },
                    [](Env& e) {
                        std::vector<uint8_t> spi(kSpiChunkBytes * 2 + 100);
                        for (size_t i = 0; i < spi.size(); ++i)
                            spi[i] = static_cast<uint8_t>(i * 7 + 1);
                        e.dir.Write("spi.bin", spi);
                        e.Ctrl().Checks().spi.Erase();
                    }});
    // The chip ID: whole only when every word read.
    rows.push_back({{.name = "ReadChipIdWords", .readsData = true, .badData = P, .hangBudget = 3, .oneFailedCommandFrom = 0}, gdp,
                    [](Env& e, std::stop_token) {
                        bool whole = false;
                        ReadChipIdWords(e.port, e.work, &whole);
                        return whole;
                    }});
    // The bring-up before Erase Code Block: started only when every step ran.
    rows.push_back({{.name = "BringUpForCodeErase", .readsData = true, .badData = P, .hangBudget = 8}, ldr,
                    [](Env& e, std::stop_token) { return BringUpForCodeErase(e.port, e.work); }});
    // START's partition step on a formatted drive whose partition the
    // settings delete by zeroing the table: its mode and partition reads
    // (admin and I/O) and the wipe.
    for (auto site : {sim::FaultSite::Admin, sim::FaultSite::Io}) {
        const bool admin = site == sim::FaultSite::Admin;
        // A damaged mode page reads as other firmware. The partition check
        // reads the next sectors after a hung one (its own row's budget).
        rows.push_back({{.name = admin ? "StartPartitionPort (admin)" : "StartPartitionPort (I/O)",
                         .readsData = true,
                         .badData = admin ? F : P,
                         .hangBudget = admin ? 1 : 6,
                         .site = site,
                         .oneFailedCommandFrom = admin ? 0 : -1},
                        sys,
                        [](Env& e, std::stop_token stop) {
                            PartitionJobs jobs;
                            jobs.run = [stop](const char*, const std::function<void()>& work) {
                                work();
                                return !stop.stop_requested();
                            };
                            jobs.pause = [stop](uint32_t ms) { platform::SleepMs(ms, stop); };
                            const PartitionOutcome out = StartPartitionPort(e.port, jobs);
                            // The drive runs its system firmware and holds the
                            // partition: only a damaged answer says otherwise.
                            if (out == PartitionOutcome::NotSystem || out == PartitionOutcome::Clean) {
                                EXPECT_TRUE(matrix::gDataDamaged)
                                    << "reported " << (out == PartitionOutcome::Clean ? "no partition" : "not system mode")
                                    << " after a failed command";
                            }
                            if (out == PartitionOutcome::Wiped) {
                                EXPECT_TRUE(SectorsZero(e, 0, 8)) << "partition table reported wiped, still there";
                            }
                            return out == PartitionOutcome::Wiped;
                        },
                        [](Env& e) {
                            AP_INIState.EnNoCheckPartition = 0;
                            AP_INIState.EnDeleteVolumeBeforeMP = 1;
                            AP_INIState.DelVolumeMode = 0;
                            sim::WriteMbr(e.Ctrl().Namespace(), 0, 7, 2048);
                        }});
    }
    // Del Partition on a bridged drive (only a USB disk's volumes are
    // taken off) with the partition mounted: the table is zero when it
    // reports the wipe.
    for (auto site : {sim::FaultSite::Admin, sim::FaultSite::Io}) {
        const bool admin = site == sim::FaultSite::Admin;
        Row del{{.name = admin ? "DelPartitionPort (admin)" : "DelPartitionPort (I/O)",
                 .readsData = true,
                 .badData = P,
                 .hangBudget = admin ? 2 : 6,
                 .site = site,
                 .oneFailedCommandFrom = admin ? 0 : -1},
                sys,
                [](Env& e, std::stop_token) {
                    const bool wiped = DelPartitionPort(e.port);
                    if (wiped) {
                        EXPECT_TRUE(SectorsZero(e, 0, 8)) << "partition table reported wiped, still there";
                        EXPECT_TRUE(e.fw.w.drives.world->VolumeModel().MountsOf(e.Disk()).empty());
                    }
                    return wiped;
                },
                [](Env& e) {
                    AP_INIState.EnNoCheckPartition = 0;
                    AP_INIState.EnDeleteVolumeBeforeMP = 1;
                    g_PortDevInfo[e.port].bDrivePresent = true;
                    sim::WriteMbr(e.Ctrl().Namespace(), 0, 7, 2048);
                    auto& v = e.fw.w.drives.world->VolumeModel();
                    if (v.Partitions(e.Disk()).empty()) v.AddPartition(e.Disk(), 1, 2048);
                    if (v.MountsOf(e.Disk()).empty()) {
                        ASSERT_TRUE(v.Mount(e.Disk(), 1, "/media/lf_matrix"));
                    }
                }};
        del.bridgeOnly = true;
        rows.push_back(del);
    }
    // The main window's scan and START checks, without the window. On a
    // hung drive each of their commands waits out its own time-out (a
    // bridge tries a command twice): nothing ends them sooner.
    // The scan's set-up of an answered drive: ready with its capacity. The
    // damage the matrix does spares the namespace size's low bytes and
    // reaches the drive's key: through the tunnel the drive refuses the
    // enable sent under the damaged key, plain nothing tells.
    for (const bool tunnel : {false, true}) {
        Row setUp{{.name = tunnel ? "SetUpAnsweredDrive (tunnel)" : "SetUpAnsweredDrive (plain)",
                   .readsData = true,
                   .badData = tunnel ? F : P,
                   .hangBudget = 10,
                   // The enable and the capacity read (after three mode
                   // queries and Identify, whose failure leaves the key off).
                   .oneFailedCommandFrom = 4},
                  sys,
                  [](Env& e, std::stop_token) {
                      SetUpAnsweredDrive(e.port);
                      const PORT_DEV_INFO& rec = g_PortDevInfo[e.port];
                      if (rec.bDrivePresent) {
                          EXPECT_EQ(g_nReadyDriveNum, 1);
                      }
                      return rec.bDrivePresent && rec.nCapacityMB == static_cast<int>(kSectors * 512 >> 20);
                  },
                  [](Env& e) {
                      g_PortDevInfo[e.port].bDrivePresent = 0;
                      g_PortDevInfo[e.port].nCapacityMB = 0;
                      g_nReadyDriveNum = 0;
                  }};
        setUp.tunnel = tunnel;
        setUp.onceNativeOnly = true;
        rows.push_back(setUp);
    }
    // The scan's old serial number (EnPavo): the drive's serial when read
    // (a damaged Identify whose serial field is whole passes). The port's
    // record holds that serial from the last scan: a failed read must not
    // leave it standing.
    rows.push_back({{.name = "ReadOldSn", .readsData = true, .badData = P, .hangBudget = 6}, sys,
                    [](Env& e, std::stop_token) {
                        ReadOldSn(e.port);
                        std::string sn = AP_Instance[e.port].OldSN;
                        sn.erase(sn.find_last_not_of(' ') + 1);
                        EXPECT_FALSE(AP_Instance[e.port].bIsRomCode);
                        return sn == "AB12345678901";
                    },
                    [](Env& e) { CopyText(AP_Instance[e.port].OldSN, "AB12345678901"); }});
    // START's flash module scan: the module read, holding the drive's
    // channels and banks (3 x 1, so a swapped pair shows). The damage
    // spares those bytes: nothing tells. The buffer keeps the last read's
    // record, as START's does.
    rows.push_back({{.name = "LoadGdpAndReadModule", .readsData = true, .badData = P, .hangBudget = 9}, sys,
                    [](Env& e, std::stop_token) {
                        return LoadGdpAndReadModule(e.port, e.work) == ModuleScan::Read && e.work[8] == 3 &&
                               e.work[9] == 1;
                    },
                    [](Env& e) {
                        e.Ctrl().ProductionTests().scanChannels = 3;
                        e.Ctrl().ProductionTests().scanBanks = 1;
                    }});
    // The run engine's checks and identity reads (item flow).
    AddRunEngineRows(rows);
    return rows;
}

struct MatrixCase {
    test::CarrierCase carrier;
    std::string row;
};

class LineforgeFaultMatrix : public testing::TestWithParam<MatrixCase> {};

std::string CarrierName(const test::CarrierCase& c) {
    static const char* const kNames[] = {"Native", "Jms583", "Asm2362", "Rtl9210"};
    return std::string(kNames[c.port]) + (c.tunnel ? "Tunnel" : "Plain");
}

uint64_t CommandTimeOutMs(const Env& e) {
    return e.port == 0 && e.tunnel ? kNativeFirmwareTimeoutMs : kScsiCdbTimeoutSeconds * 1000;
}

TEST_P(LineforgeFaultMatrix, EveryDriveFunctionAnswersForEveryFault) {
    const MatrixCase& m = GetParam();
    std::vector<Row> rows = Rows();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return m.row == r.traits.name; });
    ASSERT_NE(it, rows.end());
    const Row& row = *it;
    if (!matrix::RowSelected(row.traits.name)) return;
    Env e(m.carrier);
    const matrix::Target target{.port = e.port,
                                .faults = &e.fw.Faults(e.port),
                                .commandTimeOutMs = CommandTimeOutMs(e),
                                .observe = matrix::ObserveController(e.Ctrl(), row.traits.site),
                                .prepare =
                                    [&e, &row] {
                                        e.fw.w.wire->Clear();
                                        AP_Instance[e.port].bEnAES = AES_MODE_OFF;
                                        e.fw.Run(e.port, row.mode);
                                        ASSERT_TRUE(VP_EnableVendorCmd(e.port, 1, 0));
                                        if (row.setup) row.setup(e);
                                    },
                                .call = [&e, &row](std::stop_token stop) { return row.call(e, stop); }};
    matrix::RowTraits traits = row.traits;
    if (row.onceNativeOnly && e.port != 0) traits.oneFailedCommandFrom = -1;
    matrix::RunRow(traits, target, CarrierName(m.carrier) + " | Lineforge");
}

std::vector<MatrixCase> AllCases() {
    std::vector<MatrixCase> out;
    for (const test::CarrierCase& c : test::AllCarrierCases())
        for (const Row& r : Rows())
            if (!(r.bridgeOnly && c.port == 0) && (!r.tunnel || *r.tunnel == c.tunnel))
                out.push_back({c, r.traits.name});
    return out;
}

std::string CaseName(const testing::TestParamInfo<MatrixCase>& info) {
    std::string name = CarrierName(info.param.carrier) + "_";
    for (char c : info.param.row)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Carriers, LineforgeFaultMatrix, testing::ValuesIn(AllCases()), CaseName);

} // namespace
} // namespace qd::lineforge
