// Drives that follow one another on one port: each run writes this drive's
// timing page, virtual-unit map, timing record and good units, never what the
// port's last drive left in its buffers, and takes a drive's timing over from
// its own loader blocks wherever they are.
#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/settings/timing_record.h"
#include "sim/flash_commands.h"
#include "sim/loader_layout.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qd::lineforge {
namespace {

constexpr uint8_t kTmcByteOfA = 0x5A;
constexpr uint32_t kDriveStrengthOfA = 0x77;

// Pages of a drive's loader block as the last download left them.
struct Written {
    std::vector<uint8_t> tmc, version, param;
    std::span<const uint8_t> Record() const {
        return std::span<const uint8_t>(param).subspan(FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::TMC, timing_layout::SIZE);
    }
    std::span<const uint8_t> VirtualUnits() const {
        return std::span<const uint8_t>(version).subspan(5120, PARAM_BUF_SIZE);
    }
    uint16_t GoodUnits() const { return GetLe16(&param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS + 122]); }
};

bool AllZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class OnePortDrivesTest : public RunEngineTest {
  protected:
    // Drives a and b with the flash of the settings' part (X396B2: 4
    // channels of 2 CEs, 4 planes, 1984 blocks of 2304 pages). a was made by
    // an earlier production: loader blocks 0 and 1 with a system image, the
    // timing page of its own calibration, its own timing record (its TMC
    // byte, a drive strength of its own); it has bad blocks, whose units its
    // preformat maps virtually. b is new. b sits in port 1 of the hub, a
    // out of the hub's ports.
    void MakeDrives() {
        sim::NvmeController* b = nullptr;
        ASSERT_NO_FATAL_FAILURE(b = AttachDrive("b", 1));
        // b answers the switch to legacy with status 0: with the timing
        // file's long ZQ calibration its ZQ-long flag is set.
        b->SetLegacyStatus(0);
        ASSERT_NO_FATAL_FAILURE(MakeProduced("a", 2, sim::kLayoutCopies, kTmcByteOfA, kDriveStrengthOfA));
        ASSERT_TRUE(world_->Unplug("a"));
        onPort_ = "b";
        platform::InstallBackend(world_->MakeBackend());
        ForgetDeviceEvents();
    }
    // A new drive `name` with the flash of the settings' part in port
    // hubPort of the hub.
    sim::NvmeController* AttachDrive(const std::string& name, int hubPort) {
        sim::DriveIdentity id;
        id.name = name;
        id.serial = SerialOf(name);
        id.capacityMB = 1000;
        auto drive = world_->Attach(hub_, hubPort, id);
        EXPECT_TRUE(drive);
        if (!drive || !sim::InstallDriveModel(*drive)) {
            ADD_FAILURE() << "drive " << name << " not made";
            return nullptr;
        }
        sim::NvmeController& ctrl = sim::ModelOf(*drive)->Controller();
        EXPECT_TRUE(GiveSettingsFlash(*ctrl.Nand()));
        return &ctrl;
    }
    // A drive made by an earlier production: its loader blocks (in the
    // blocks of copies) with a system image, the timing page of its own
    // calibration (its serial), its own timing record (the timing the tool
    // asks for, clock 400 as data rate 800 and no ODT, with its own TMC byte
    // and drive strength); it has bad blocks, whose units a preformat maps
    // virtually.
    void MakeProduced(const std::string& name, int hubPort, sim::LoaderCopies copies, uint8_t tmcByte,
                      uint32_t driveStrength) {
        sim::NvmeController* ctrl = AttachDrive(name, hubPort);
        ASSERT_NE(ctrl, nullptr);
        sim::NandArray& nand = *ctrl->Nand();
        sim::SeedBadBlocks(nand, 0xA5A5, 3, 0);
        sim::SystemLayoutTexts texts;
        const sim::DriveIdentity made; // the identity AttachDrive gave, but for the serial
        texts.serial = SerialOf(name);
        texts.model = made.model;
        texts.firmware = made.firmware;
        texts.timing.assign(timing_layout::SIZE, 0);
        PutLe16(&texts.timing[timing_layout::DATA_RATE], 800);
        texts.timing[timing_layout::TIMING_MODE] = 4;
        texts.timing[timing_layout::PORT_TMC_BYTE] = tmcByte;
        PutLe32(&texts.timing[timing_layout::OUTPUT_DRIVE_STRENGTH], driveStrength);
        ASSERT_TRUE(sim::LayOutLoaderBlocks(nand, sim::LoaderContent::System, {}, texts, copies));
        sim::BootFromLoaderBlocks(*ctrl);
    }
    static std::string SerialOf(const std::string& name) { return "SIM-DRIVE-" + name + "-000000001"; }
    // Takes the drive in port 1 out and puts `name` in; the window scans.
    void Swap(TMainForm& form, const std::string& name) {
        ASSERT_TRUE(world_->Unplug(onPort_));
        ASSERT_TRUE(world_->PlugInto(name, hub_, 1));
        onPort_ = name;
        ForgetDeviceEvents();
        form.EnumUSBDevice();
        ASSERT_EQ(g_nReadyDriveNum, 1);
    }
    // The window opened on the settings of these runs (no DNUI, no partial
    // tables, the capacity of the drives) with the download's image.
    void OpenForProduction(TMainForm& form) {
        SetKey("EnDNUI", "0");
        SetKey("EnPartialTbl", "0");
        SetKey("IDEMACapacity", "2000");
        ASSERT_NO_FATAL_FAILURE(Open(form));
        RepointPortBuffers();
        ASSERT_NO_FATAL_FAILURE(WriteSystemImage(form));
    }
    // Settings keys, then the window loads the file again (as the operator
    // loads a settings file between two runs).
    void Load(TMainForm& form, std::initializer_list<std::pair<const char*, const char*>> keys) {
        for (const auto& [key, value] : keys)
            SetKey(key, value);
        ASSERT_EQ(form.ReadINI(Tool("ZEDERE.ini")), 1);
    }
    void RunPasses(TMainForm& form) {
        prompt_.Clear();
        test::TraceCapture trace;
        form.ExecuteButtonClick();
        // A failed run shows its port's steps and failures.
        if (g_PortDevInfo[PortOfSlot(0)].nStatus != STATUS_PASS)
            for (const auto& t : trace.Texts())
                if (t.find("ail") != std::string::npos || t.find("######### - [") != std::string::npos) std::fprintf(stderr, "TRACE %s", t.c_str());
        for (const auto& m : prompt_.Messages()) ADD_FAILURE() << "START said: " << m.toStdString();
        const int port = PortOfSlot(0);
        ASSERT_NE(port, NO_PORT);
        ASSERT_EQ(g_PortDevInfo[port].nStatus, STATUS_PASS) << "failed at row " << g_PortDevInfo[port].nErrorItem;
    }
    // The pages of the drive's loader block `block` on die 0 (every die and
    // copy is written alike).
    Written PagesOf(const std::string& name, uint16_t block) {
        sim::NandArray& nand = *sim::ModelOf(*world_->FindDrive(name))->Controller().Nand();
        const sim::DieAddress die{0, 0, 0};
        Written w;
        w.tmc = nand.Contents(die, block, LDBK_PAGE_TMC);
        w.version = nand.Contents(die, block, LDBK_PAGE_VERSION);
        const auto info = nand.Contents(die, block, LDBK_PAGE_INFO);
        const unsigned codes = info[ldbk::INFO_CODE_COUNT];
        EXPECT_GE(codes, 1u);
        const uint16_t last = GetLe16(&info[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * (codes - 1) + 2]);
        w.param = nand.Contents(die, block, last);
        EXPECT_EQ(std::string(w.param.begin(), w.param.begin() + 5), "TELUN");
        return w;
    }
    // The pages of the block the drive now boots from.
    Written BootPagesOf(const std::string& name) {
        sim::NandArray& nand = *sim::ModelOf(*world_->FindDrive(name))->Controller().Nand();
        const sim::BootBlock boot = sim::FindBootBlock(nand);
        EXPECT_EQ(boot.mode, FW_MODE_SYSTEM) << name << " boots its system firmware";
        return PagesOf(name, boot.block);
    }

    std::string onPort_; // the drive in port 1 of the hub
};

// Drive b is produced on the port; then drive a, with its timing taken over
// from its last image and a preformat; then b again, downloaded without
// calibration or preformat. Nothing of a reaches b's
// pages: b's timing page is the empty one, its virtual-unit map zeros, its
// timing record the tool's timing with b's own TMC byte, its good units
// those it had.
TEST_F(OnePortDrivesTest, NothingOfTheDriveBeforeReachesTheNextDrivesPages) {
    struct Case {
        const char* name;
        const char* enCalibration;
        const char* calibrationMode;
    };
    const Case cases[] = {
        {"calibration item off, take-over mode set", "0", "3"},
        // (CalibrationMode 1, the item passing by, is the sorting tool's:
        // the MPT settings page turns it into 2.)
        {"calibration item off, calibration mode", "0", "0"},
    };
    MakeDrives();
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(OpenForProduction(form));
    // b's first production, with its own calibration and preformat.
    Load(form, {{"EnCalibration", "1"}, {"CalibrationMode", "0"}, {"EnPreFormat", "1"}, {"EnDownload", "1"}});
    RunPasses(form);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Swap(form, "a");
        Load(form, {{"EnCalibration", "1"}, {"CalibrationMode", "3"}, {"EnPreFormat", "1"}, {"EnDownload", "1"}});
        RunPasses(form);
        const int portOfA = PortOfSlot(0);
        const Written a = PagesOf("a", 0);
        // a's own: its timing page, its record with its TMC byte, its map.
        ASSERT_EQ(std::memcmp(a.tmc.data(), rdt::TMC_PAGE_MARKER, sizeof rdt::TMC_PAGE_MARKER), 0);
        ASSERT_EQ(std::string(a.tmc.begin() + 16, a.tmc.begin() + 35), "SIM-DRIVE-a-0000000");
        EXPECT_EQ(a.Record()[timing_layout::PORT_TMC_BYTE], kTmcByteOfA) << "a's TMC byte taken over";
        EXPECT_EQ(GetLe32(&a.Record()[timing_layout::OUTPUT_DRIVE_STRENGTH]), kDriveStrengthOfA);
        ASSERT_FALSE(AllZero(a.VirtualUnits())) << "a's preformat maps units virtually";

        Swap(form, "b");
        const uint16_t bHad = PagesOf("b", 0).GoodUnits();
        ASSERT_GT(bHad, 0);
        Load(form, {{"EnCalibration", c.enCalibration},
                    {"CalibrationMode", c.calibrationMode},
                    {"EnPreFormat", "0"},
                    {"EnDownload", "1"}});
        RunPasses(form);
        ASSERT_EQ(PortOfSlot(0), portOfA) << "b follows a on its port";
        const TIMING_SETTING& tool = AP_FwSet.timing_setting_after_setfeature;
        ASSERT_NE(tool.Output_Drive_Strength, kDriveStrengthOfA);
        ASSERT_EQ(tool.Zq_Calibration_long, 1) << "the sample's timing file asks for the long ZQ calibration";
        ASSERT_GT(AP_INIState.FixSLC_BU + AP_INIState.wFW_BLKQnty, 0) << "units the builder takes off";
        for (uint16_t block : {0, 1}) {
            SCOPED_TRACE("block " + std::to_string(block));
            const Written b = PagesOf("b", block);
            EXPECT_TRUE(AllZero(b.tmc)) << "the empty timing page";
            EXPECT_TRUE(AllZero(b.VirtualUnits())) << "no preformat of b: no map";
            EXPECT_EQ(b.Record()[timing_layout::PORT_TMC_BYTE], tool.Zq_Calibration_long == 1 ? 1 : 0)
                << "b's own ZQ-long flag";
            EXPECT_EQ(b.Record()[timing_layout::TIMING_MODE], tool.Timing_Mode) << "the tool's timing";
            EXPECT_EQ(GetLe32(&b.Record()[timing_layout::OUTPUT_DRIVE_STRENGTH]), tool.Output_Drive_Strength);
            EXPECT_FALSE(std::equal(b.Record().begin(), b.Record().end(), a.Record().begin()));
            EXPECT_EQ(b.GoodUnits(), bHad) << "b's good units written back";
        }
    }
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// The take-over of a drive's timing from its firmware (calibration modes 3
// and 4) reads the loader blocks of the drive now on the port, wherever its
// production placed them: x, the first drive after start, holds them in
// blocks 1 and 3 (the port's record names block 0 for both copies then); y,
// after x on the same port, in blocks 2 and 3 (the record names the blocks
// x's download took then, 0 and 1). Each run passes, and each drive's
// download carries its own timing page and TMC byte, which only its own
// loader blocks hold.
class TakeOverOnOnePortTest : public OnePortDrivesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TakeOverOnOnePortTest, TheTimingTakenOverIsTheDrivesOwnWhereverItsLoaderBlocksAre) {
    const struct {
        const char* name;
        sim::LoaderCopies copies;
        uint8_t tmcByte;
        uint32_t driveStrength;
    } drives[] = {{"x", {1, 3}, 0x2C, 0x23}, {"y", {2, 3}, 0x4D, 0x41}};
    ASSERT_NO_FATAL_FAILURE(MakeProduced("x", 1, drives[0].copies, drives[0].tmcByte, drives[0].driveStrength));
    ASSERT_NO_FATAL_FAILURE(MakeProduced("y", 2, drives[1].copies, drives[1].tmcByte, drives[1].driveStrength));
    ASSERT_TRUE(world_->Unplug("y"));
    onPort_ = "x";
    platform::InstallBackend(world_->MakeBackend());
    ForgetDeviceEvents();
    TMainForm form;
    ASSERT_NO_FATAL_FAILURE(OpenForProduction(form));
    int port = NO_PORT;
    for (const auto& d : drives) {
        SCOPED_TRACE(std::string("drive ") + d.name + ", calibration mode " + GetParam());
        if (d.name != onPort_) {
            ASSERT_NO_FATAL_FAILURE(Swap(form, d.name));
        }
        // The port's record names none of this drive's blocks: without
        // the drive's own, the take-over would find nothing.
        const int portNow = PortOfSlot(0);
        ASSERT_NE(portNow, NO_PORT);
        for (uint16_t left : AP_Instance[portNow].aLoaderBlockNo[0][0])
            ASSERT_TRUE(left != d.copies[0] && left != d.copies[1]) << "the record names block " << left;
        Load(form, {{"EnCalibration", "1"}, {"CalibrationMode", GetParam()}, {"EnPreFormat", "1"}, {"EnDownload", "1"}});
        ASSERT_NO_FATAL_FAILURE(RunPasses(form));
        if (port != NO_PORT) {
            ASSERT_EQ(PortOfSlot(0), port) << "one port, drive after drive";
        }
        port = PortOfSlot(0);
        const Written w = BootPagesOf(d.name);
        ASSERT_EQ(std::memcmp(w.tmc.data(), rdt::TMC_PAGE_MARKER, sizeof rdt::TMC_PAGE_MARKER), 0);
        EXPECT_EQ(std::string(w.tmc.begin() + 16, w.tmc.begin() + 16 + SerialOf(d.name).size()), SerialOf(d.name))
            << "the drive's own timing page";
        EXPECT_EQ(w.Record()[timing_layout::PORT_TMC_BYTE], d.tmcByte) << "the drive's own TMC byte";
        EXPECT_EQ(GetLe32(&w.Record()[timing_layout::OUTPUT_DRIVE_STRENGTH]), d.driveStrength);
    }
}

INSTANTIATE_TEST_SUITE_P(FromTheFirmware, TakeOverOnOnePortTest, ::testing::Values("3"));
INSTANTIATE_TEST_SUITE_P(FromTheFirmwareElseTheSortingResults, TakeOverOnOnePortTest, ::testing::Values("4"));

} // namespace
} // namespace qd::lineforge
