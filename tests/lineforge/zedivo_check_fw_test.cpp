// The firmware check by formatting on the simulated world: each checked
// drive's disk gets a GPT and an NTFS partition written into its media and
// read back; refusals (system mounts, undismountable mounts), failing and
// hanging tools, STOP, and disks whose numbers share a low byte.
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/transport/port_context.h"
#include "sim/disk_preparer.h"
#include "sim/volume_model.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;
using Step = sim::SimDiskPreparer::Step;

class ZediVoCheckFwTest : public MainFormTest {
  protected:
    void SetUp() override {
        MainFormTest::SetUp();
        Init_Auto_MP_Info(info_);
    }
    void TearDown() override {
        form_.reset();
        platform::SetClock(nullptr);
        settings::ResetIniEngine();
        MainFormTest::TearDown();
    }
    // The backend is installed: the window can come.
    void MakeForm() {
        platform::SetClock(&clock_); // the backend brought its own clock
        ASSERT_TRUE(LoadIniFile(Tool("ZEDERE.ini")));
        form_ = std::make_unique<TZediVOForm>(nullptr, Tool("ZEDERE.ini"));
        Memo()->clear();
    }
    // Board port b holds the drive on physical port p (device path: the
    // drive's pass-through node), marked for the check.
    void Mark(int b, int p, const std::string& drive) {
        std::string sg;
        std::vector<platform::DiskNode> disks;
        ASSERT_TRUE(world_->ListDisks(disks));
        for (const auto& d : disks)
            if (d.blockPath == world_->BlockNodeOf(drive)) sg = d.sgPath;
        ASSERT_FALSE(sg.empty()) << drive;
        std::snprintf(paths_[static_cast<size_t>(b)].data(), 64, "%s", sg.c_str());
        AP_Instance[p].pDevicePath = paths_[static_cast<size_t>(b)].data();
        // As the device scan maps every port it finds a drive on.
        transport::MapPort(static_cast<uint8_t>(p));
        info_.aDevInfo[b].ucPortNo = static_cast<uint8_t>(p);
        info_.aDevInfo[b].ucFWCheck = AUTO_MP_FW_CHECK;
    }
    QPlainTextEdit* Memo() const { return form_->findChild<QPlainTextEdit*>("ReadStatusMemo"); }
    QStringList MemoLines() const { return Memo()->toPlainText().split('\n', Qt::SkipEmptyParts); }
    QLabel* Panel(int b) const { return form_->findChild<QLabel*>(QStringLiteral("DevPanel%1").arg(b + 1)); }
    std::vector<uint8_t> Media(const std::string& drive, uint64_t lba) {
        std::vector<uint8_t> s(512);
        EXPECT_TRUE(world_->FindDrive(drive)->Read(lba * 512, s));
        return s;
    }
    uint32_t NumberOf(const std::string& drive) {
        platform::StorageDeviceNumber n;
        EXPECT_TRUE(platform::GetBackend().tree->DeviceNumberOf(world_->BlockNodeOf(drive), n));
        return n.deviceNumber;
    }
    sim::SimDiskPreparer& Preparer() { return *world_->DiskPreparer(); }
    sim::SimVolumeModel& Volumes() { return world_->VolumeModel(); }
    void ExpectFailed(int b) {
        EXPECT_EQ(info_.aDevInfo[b].ucFWResult, AUTO_MP_FW_FAIL) << b;
        EXPECT_EQ(info_.aDevInfo[b].ucFWCheck, AUTO_MP_FW_NO_CHECK) << b;
        EXPECT_EQ(info_.aDevInfo[b].ucDone, 1) << b;
        EXPECT_EQ(Panel(b)->text(), "FW-FAIL") << b;
        EXPECT_EQ(Panel(b)->palette().color(QPalette::Window), QColor(Qt::red)) << b;
    }
    void ExpectPassed(int b, const std::string& drive) {
        const auto& d = info_.aDevInfo[b];
        EXPECT_EQ(d.ucFWResult, AUTO_MP_FW_PASS) << b;
        EXPECT_EQ(d.ucDone, 1) << b;
        EXPECT_EQ(static_cast<uint8_t>(d.cDriveLetter), 0xFF) << b;
        EXPECT_EQ(Panel(b)->text(), "FW-OK") << b;
        EXPECT_EQ(Panel(b)->palette().color(QPalette::Window), QColor(Qt::green)) << b;
        const std::string disk = world_->BlockNodeOf(drive);
        EXPECT_EQ(Volumes().FileSystem(disk, 1), "ntfs");
        // The bytes on the media: protective MBR, GPT header, partition 1
        // of type basic data at sector 2048, its NTFS boot sector.
        const auto mbr = Media(drive, 0);
        EXPECT_EQ(mbr[446 + 4], 0xEE);
        const auto header = Media(drive, 1);
        EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "EFI PART");
        const auto entry = Media(drive, 2);
        EXPECT_EQ(entry[0], 0xA2);
        EXPECT_EQ(entry[15], 0xC7);
        uint64_t first = 0;
        std::memcpy(&first, entry.data() + 32, 8);
        EXPECT_EQ(first, 2048u);
        EXPECT_TRUE(platform::IsNtfsBootSector(Media(drive, first)));
    }

    std::array<std::array<char, 64>, 8> paths_{};
    AUTO_MP_INFO info_{};
    std::unique_ptr<TZediVOForm> form_;
};

// A board port the link phase gave up keeps its port number and its mark;
// it is not checked (no format, FW fail, its LINK-ERR panel kept), and the
// check goes on with the others.
TEST_F(ZediVoCheckFwTest, AGivenUpBoardPortIsNotChecked) {
    AddDrives(2);
    MakeForm();
    Mark(0, 4, "d1");
    Mark(3, 6, "d2");
    info_.aDevInfo[3].ucLinkState = AUTO_MP_LINK_FAIL;
    info_.aDevInfo[3].ucDone = 1;
    form_->TZediVOShowDevSts(2, 3);
    ASSERT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectPassed(0, "d1");
    EXPECT_EQ(info_.aDevInfo[3].ucFWResult, AUTO_MP_FW_FAIL);
    EXPECT_EQ(info_.aDevInfo[3].ucFWCheck, AUTO_MP_FW_NO_CHECK);
    EXPECT_EQ(Panel(3)->text(), "LINK-ERR");
    EXPECT_EQ(Preparer().Runs(Step::Gpt), std::vector<std::string>{world_->BlockNodeOf("d1")});
    EXPECT_TRUE(Volumes().Partitions(world_->BlockNodeOf("d2")).empty());
    EXPECT_TRUE(MemoLines().contains("done ..."));
}

TEST_F(ZediVoCheckFwTest, MarkedDrivesGetGptAndNtfsAndPass) {
    AddDrives(3);
    MakeForm();
    Mark(0, 4, "d1");
    Mark(2, 7, "d2");
    info_.aDevInfo[1].ucPortNo = 5; // present, not marked: never touched
    ASSERT_TRUE(form_->ZediVO_Check_FW_Test(info_));

    ExpectPassed(0, "d1");
    ExpectPassed(2, "d2");
    for (int b : {1, 3, 4, 5, 6, 7}) {
        EXPECT_EQ(info_.aDevInfo[b].ucFWResult, AUTO_MP_FW_FAIL) << b;
        EXPECT_EQ(info_.aDevInfo[b].ucFWCheck, AUTO_MP_FW_NO_CHECK) << b;
        EXPECT_EQ(info_.aDevInfo[b].ucDone, 0) << b;
        EXPECT_EQ(Panel(b)->text(), "OFF-LINE") << b;
    }
    // The disks are prepared side by side: in either order.
    auto runs = Preparer().Runs(Step::Gpt);
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{world_->BlockNodeOf("d1"), world_->BlockNodeOf("d2")}))
        << "each disk once, by its own block node";
    EXPECT_TRUE(Volumes().Partitions(world_->BlockNodeOf("d3")).empty());
    EXPECT_EQ(Volumes().LayoutDeletions(world_->BlockNodeOf("d1")), 1);

    const uint32_t n1 = NumberOf("d1"), n2 = NumberOf("d2");
    ASSERT_NE(n1, n2);
    EXPECT_EQ(info_.aDevInfo[0].DiskNumber.DeviceNumber, n1);
    EXPECT_EQ(info_.aDevInfo[2].DiskNumber.DeviceNumber, n2);
    EXPECT_EQ(info_.aDevInfo[2].DiskNumber.DeviceType, platform::kDiskDeviceType);
    EXPECT_EQ(info_.aDevInfo[2].DiskNumber.PartitionNumber, 0u);
    // The line shapes with the full number, then the disk's node and the
    // drive's physical port (board port 0 holds port 4, board port 2 port 7).
    const QString node1 = QString::fromStdString(world_->BlockNodeOf("d1")),
                  node2 = QString::fromStdString(world_->BlockNodeOf("d2"));
    const QString a = QStringLiteral("7/%1/0 (%2, port 4)").arg(n1).arg(node1),
                  b = QStringLiteral("7/%1/0 (%2, port 7)").arg(n2).arg(node2);
    EXPECT_EQ(MemoLines(), (QStringList{"*****Check Fw Test*****", a, b, "Excute Format Cmd...",
                                        "Check Format Result...", "done ...", a,
                                        QStringLiteral("disk%1: %2 (port 4)").arg(n1).arg(node1 + "1"), b,
                                        QStringLiteral("disk%1: %2 (port 7)").arg(n2).arg(node2 + "1")}));
}

// A disk that holds a system mount, or a mount that cannot be let go, is
// refused before anything is written; the other drive of the cycle passes.
struct RefusalCase {
    const char* name;
    void (*setup)(sim::SimVolumeModel&, const std::string&);
    const char* error;
};
class ZediVoCheckFwRefusal : public ZediVoCheckFwTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ZediVoCheckFwRefusal, NothingIsWrittenAndTheOtherDrivePasses) {
    const RefusalCase& c = GetParam();
    AddDrives(2);
    MakeForm();
    const std::string d1 = world_->BlockNodeOf("d1");
    Volumes().AddPartition(d1, 1);
    c.setup(Volumes(), d1);
    Mark(0, 1, "d1");
    Mark(1, 2, "d2");
    test::TraceCapture trace;
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectFailed(0);
    ExpectPassed(1, "d2");
    EXPECT_EQ(Volumes().LayoutDeletions(d1), 0);
    EXPECT_EQ(Volumes().Partitions(d1), std::vector<int>{1});
    EXPECT_EQ(Preparer().Runs(Step::Gpt), std::vector<std::string>{world_->BlockNodeOf("d2")});
    EXPECT_EQ(MemoLines().filter(QString::fromLatin1(c.error)).size(), 1) << MemoLines().join('|').toStdString();
    EXPECT_TRUE(trace.Contains(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, ZediVoCheckFwRefusal,
    ::testing::Values(
        RefusalCase{"root", [](sim::SimVolumeModel& v, const std::string& d) { v.Mount(d, 1, "/"); },
                    " holds a system mount, not formatted"},
        RefusalCase{"efi", [](sim::SimVolumeModel& v, const std::string& d) { v.Mount(d, 1, "/boot/efi"); },
                    " holds a system mount, not formatted"},
        RefusalCase{"swap", [](sim::SimVolumeModel& v, const std::string& d) { v.AddSwap(d, 1); },
                    " holds a system mount, not formatted"},
        RefusalCase{"busy",
                    [](sim::SimVolumeModel& v, const std::string& d) {
                        v.Mount(d, 1, "/media/op");
                        v.SetBusy("/media/op", true);
                    },
                    "/media/op of "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZediVoCheckFwTest, AnOrdinaryMountIsLetGoFirst) {
    AddDrives(1);
    MakeForm();
    const std::string d1 = world_->BlockNodeOf("d1");
    Volumes().AddPartition(d1, 1);
    ASSERT_TRUE(Volumes().Mount(d1, 1, "/media/op"));
    Mark(0, 1, "d1");
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectPassed(0, "d1");
    EXPECT_TRUE(Volumes().MountsOf(d1).empty());
}

class ZediVoCheckFwStep : public ZediVoCheckFwTest, public ::testing::WithParamInterface<Step> {};

TEST_P(ZediVoCheckFwStep, AFailingToolGivesFwFailAndTheCheckGoesOn) {
    const Step step = GetParam();
    AddDrives(2);
    MakeForm();
    Preparer().SetOutcome(step, 4);
    Mark(0, 1, "d1");
    test::TraceCapture trace;
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectFailed(0);
    const std::string what = step == Step::Gpt ? "[0]sfdisk " + world_->BlockNodeOf("d1") + ": exit 4"
                                               : "[0]mkfs.ntfs " + world_->BlockNodeOf("d1") + "1: exit 4";
    EXPECT_EQ(MemoLines().filter(QString::fromStdString(what)).size(), 1) << MemoLines().join('|').toStdString();
    EXPECT_TRUE(trace.Contains("simulated tool failure"));
    EXPECT_EQ(MemoLines().last(), "done ...");
}

// A tool that never ends costs the drive its 60 s on the platform clock,
// then the whole check ends as the design's format time-out does.
TEST_P(ZediVoCheckFwStep, AHangingToolEndsAtTheLimit) {
    AddDrives(1);
    MakeForm();
    Preparer().SetOutcome(GetParam(), sim::SimDiskPreparer::kHang);
    Mark(0, 1, "d1");
    test::TraceCapture trace;
    const uint64_t before = clock_.NowMs();
    EXPECT_FALSE(form_->ZediVO_Check_FW_Test(info_));
    const uint64_t spent = clock_.NowMs() - before;
    EXPECT_GE(spent, platform::kPrepareLimitMs);
    EXPECT_LE(spent, platform::kPrepareLimitMs + 100);
    ExpectFailed(0);
    EXPECT_EQ(MemoLines().last(), "Check Format Time out...");
    EXPECT_TRUE(trace.Contains("format fail\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Tools, ZediVoCheckFwStep, ::testing::Values(Step::Gpt, Step::Ntfs),
                         [](const auto& info) { return std::string(info.param == Step::Gpt ? "sfdisk" : "mkfs"); });

TEST_F(ZediVoCheckFwTest, StopEndsAHangingTool) {
    AddDrives(1);
    MakeForm();
    platform::VirtualClock manual(false);
    platform::SetClock(&manual);
    Preparer().SetOutcome(Step::Ntfs, sim::SimDiskPreparer::kHang);
    Mark(0, 1, "d1");
    std::stop_source stop;
    bool result = true;
    std::jthread worker([&] { result = form_->ZediVO_Check_FW_Test(info_, stop.get_token()); });
    // The window's thread serves events, as it does under a worker: the
    // disks' jobs are started there.
    while (manual.Sleepers() == 0) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.request_stop();
    worker.join();
    QCoreApplication::processEvents(); // the worker's panel updates were queued
    EXPECT_FALSE(result);
    EXPECT_EQ(manual.NowMs(), 0u) << "ended by the stop, not by time";
    ExpectFailed(0);
    EXPECT_EQ(MemoLines().filter("Check Format Time out...").size(), 0);
    platform::SetClock(&clock_);
}

// The design named disks by the low byte of their number: sda (8:0) and
// sdq (8:256) were one disk, so a check of sdq's drive could clean sda.
// Here each disk is its own node and full number.
TEST_F(ZediVoCheckFwTest, DisksWhoseNumbersShareTheLowByteStayApart) {
    const int root = world_->AddRootHub("root_hub30", 17);
    for (int i = 0; i < 17; ++i) {
        sim::DriveIdentity id;
        id.name = "s" + std::to_string(i);
        id.capacityMB = 1024;
        auto drive = world_->Attach(root, i + 1, id);
        ASSERT_TRUE(drive);
        ASSERT_TRUE(sim::InstallDriveModel(*drive));
    }
    platform::InstallBackend(world_->MakeBackend());
    MakeForm();
    const std::string sda = world_->BlockNodeOf("s0"), sdq = world_->BlockNodeOf("s16");
    ASSERT_EQ(NumberOf("s0") & 0xFF, NumberOf("s16") & 0xFF);
    ASSERT_NE(NumberOf("s0"), NumberOf("s16"));
    Volumes().AddPartition(sda, 1);
    ASSERT_TRUE(Volumes().Mount(sda, 1, "/"));
    Mark(0, 10, "s16");
    Mark(1, 11, "s0");
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectPassed(0, "s16");
    ExpectFailed(1);
    EXPECT_EQ(info_.aDevInfo[0].DiskNumber.DeviceNumber, NumberOf("s16"));
    EXPECT_EQ(info_.aDevInfo[1].DiskNumber.DeviceNumber, NumberOf("s0"));
    EXPECT_EQ(Volumes().LayoutDeletions(sda), 0);
    EXPECT_EQ(Volumes().MountsOf(sda).size(), 1u);
    EXPECT_EQ(Preparer().Runs(Step::Gpt), std::vector<std::string>{sdq});
}

TEST_F(ZediVoCheckFwTest, ADiskNumberThatCannotBeReadEndsTheCheckBeforeAnyFormat) {
    AddDrives(2);
    MakeForm();
    Mark(0, 1, "d1");
    Mark(1, 2, "d2");
    ASSERT_TRUE(world_->Unplug("d2"));
    test::TraceCapture trace;
    EXPECT_FALSE(form_->ZediVO_Check_FW_Test(info_));
    EXPECT_EQ(MemoLines().last(), "Get fail");
    for (uint32_t v : {info_.aDevInfo[1].DiskNumber.DeviceType, info_.aDevInfo[1].DiskNumber.DeviceNumber,
                       info_.aDevInfo[1].DiskNumber.PartitionNumber})
        EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(info_.aDevInfo[1].ucFWResult, AUTO_MP_FW_FAIL);
    EXPECT_TRUE(Preparer().Runs(Step::Gpt).empty());
    EXPECT_NE(trace.All().find("get dev drive info fail before format\r\n"), std::string::npos);
}

// A drive that is gone when the pass check reads it back fails it.
TEST_F(ZediVoCheckFwTest, NoNtfsBootSectorAfterTheFormatIsAFail) {
    AddDrives(1);
    MakeForm();
    Mark(0, 1, "d1");
    ASSERT_TRUE(form_->ZediVO_Get_Dev_Drive_Info(info_, false));
    ASSERT_TRUE(form_->Format_Ssd_Device(info_, {}));
    // The boot sector overwritten behind the check's back.
    const std::vector<uint8_t> zero(512, 0);
    ASSERT_TRUE(world_->FindDrive("d1")->Write(2048 * 512, zero));
    EXPECT_TRUE(form_->ZediVO_Get_Dev_Drive_Info(info_, true));
    EXPECT_EQ(info_.aDevInfo[0].ucFWResult, AUTO_MP_FW_FAIL);
    EXPECT_EQ(Panel(0)->text(), "FW-FAIL");
    EXPECT_EQ(MemoLines().last(), QStringLiteral("disk%1:get letter fail").arg(NumberOf("d1")));
}

// The drive a port was mapped to is pulled, and another drive, pulled and
// plugged again, takes its node names: the port's node now reaches that other
// drive. Board port, physical port and the drive's hub port all differ.
TEST_F(ZediVoCheckFwTest, ADiskThatTookAMappedPortsNamesIsNeverFormatted) {
    AddDrives(3);
    MakeForm();
    Mark(3, 9, "d1");
    Mark(1, 6, "d2");
    const std::string sg = AP_Instance[9].pDevicePath, block = world_->BlockNodeOf("d1");
    ASSERT_TRUE(world_->Unplug("d1"));
    ASSERT_TRUE(world_->Unplug("d3"));
    ASSERT_TRUE(world_->Plug("d3"));
    ASSERT_EQ(world_->BlockNodeOf("d3"), block) << "d3 has d1's names now";
    std::vector<std::vector<uint8_t>> before;
    for (uint64_t lba : {0, 1, 2, 2048})
        before.push_back(Media("d3", lba));

    test::TraceCapture trace;
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectFailed(3);
    ExpectPassed(1, "d2");
    EXPECT_EQ(MemoLines().filter("[3]disk changed since the port was mapped, not formatted").size(), 1)
        << MemoLines().join('|').toStdString();
    std::vector<std::vector<uint8_t>> after;
    for (uint64_t lba : {0, 1, 2, 2048})
        after.push_back(Media("d3", lba));
    EXPECT_EQ(after, before) << "d3's bytes unchanged";
    EXPECT_EQ(Volumes().LayoutDeletions(block), 0);
    EXPECT_EQ(Preparer().Runs(Step::Gpt), std::vector<std::string>{world_->BlockNodeOf("d2")});
    EXPECT_TRUE(trace.Contains("port 9: " + sg + " is another disk now")) << trace.All();
}

// A port that no scan mapped proves nothing about its disk: not formatted.
TEST_F(ZediVoCheckFwTest, APortNeverMappedIsNotFormatted) {
    AddDrives(1);
    MakeForm();
    Mark(2, 5, "d1");
    // Another node of the same disk, set without a scan: the mapping was
    // made for the old text and holds no more.
    std::string other = world_->BlockNodeOf("d1");
    AP_Instance[5].pDevicePath = other.data();
    EXPECT_TRUE(form_->ZediVO_Check_FW_Test(info_));
    ExpectFailed(2);
    EXPECT_EQ(MemoLines().filter("[2]disk changed since the port was mapped, not formatted").size(), 1);
    EXPECT_TRUE(Preparer().Runs(Step::Gpt).empty());
}

// The disk preparation itself holds the disk to the identity it is given,
// before each step that changes it: a swap after the port's check (or a
// caller that names the disk by path only) changes nothing on the new disk.
TEST_F(ZediVoCheckFwTest, ThePreparationRefusesADiskOtherThanTheOneItIsGiven) {
    AddDrives(3);
    const std::string block = world_->BlockNodeOf("d1");
    platform::DiskIdentity d1;
    ASSERT_TRUE(platform::GetBackend().tree->IdentityOfNode(block, d1));
    ASSERT_TRUE(world_->Unplug("d1"));
    ASSERT_TRUE(world_->Unplug("d3"));
    ASSERT_TRUE(world_->Plug("d3"));
    ASSERT_EQ(world_->BlockNodeOf("d3"), block);
    Volumes().AddPartition(block, 1);
    ASSERT_TRUE(Volumes().Mount(block, 1, "/media/op"));
    const auto mbr = Media("d3", 0);

    std::string error;
    test::TraceCapture trace;
    EXPECT_EQ(platform::PrepareNtfsDisk(block, platform::kPrepareLimitMs, {}, error, &d1),
              platform::PrepareStatus::Refused);
    EXPECT_EQ(error, block + " is another disk now, not formatted");
    EXPECT_EQ(Volumes().MountsOf(block).size(), 1u) << "not dismounted";
    EXPECT_EQ(Volumes().LayoutDeletions(block), 0);
    EXPECT_TRUE(Preparer().Runs(Step::Gpt).empty());
    EXPECT_EQ(Media("d3", 0), mbr);
    EXPECT_TRUE(trace.Contains(block + " is another disk now (bound to " + platform::DescribeIdentity(d1)))
        << trace.All();

    // The volume calls on that path are refused too, until it is bound again.
    EXPECT_FALSE(platform::GetBackend().volumes->Dismount(block, "/media/op"));
    EXPECT_FALSE(platform::GetBackend().volumes->DeleteLayout(block));
    EXPECT_EQ(Volumes().MountsOf(block).size(), 1u);
    ASSERT_TRUE(platform::BindPathToTree(block));
    EXPECT_TRUE(platform::GetBackend().volumes->Dismount(block, "/media/op"));
    platform::ForgetPathBindings();
}

// A disk swapped while the preparation runs: each step checks again, so
// whatever step comes after the swap is refused and nothing more is written.
TEST_F(ZediVoCheckFwTest, ADiskSwappedBetweenTheToolsGetsNoFileSystem) {
    AddDrives(3);
    const std::string block = world_->BlockNodeOf("d1");
    platform::DiskIdentity d1;
    ASSERT_TRUE(platform::GetBackend().tree->IdentityOfNode(block, d1));
    // The swap happens when the partition tool has written d1's table.
    Preparer().AfterStep(Step::Gpt, [&] {
        ASSERT_TRUE(world_->Unplug("d1"));
        ASSERT_TRUE(world_->Unplug("d3"));
        ASSERT_TRUE(world_->Plug("d3"));
    });
    const auto boot = Media("d3", 2048);
    std::string error;
    EXPECT_NE(platform::PrepareNtfsDisk(block, platform::kPrepareLimitMs, {}, error, &d1),
              platform::PrepareStatus::Done);
    EXPECT_EQ(error, block + " is another disk now, not formatted");
    EXPECT_TRUE(Preparer().Runs(Step::Ntfs).empty());
    EXPECT_EQ(Media("d3", 2048), boot);
    platform::ForgetPathBindings();
}

} // namespace
} // namespace qd::lineforge
