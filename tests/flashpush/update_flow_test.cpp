// The update flow over a view of the window: selection, bin-info record,
// image choice (dialog, folder search, packages), revision patch, worker and
// result, with scripted prompts.
// The simulated world first: Qt's headers define "slots".
#include "tests/flashpush/updater_fixture.h"

#include "flashpush/device_list.h"
#include "flashpush/update_flow.h"
#include "portjob/port_job.h"
#include "qdlib/platform/format.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>

#include <chrono>
#include <deque>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

// Stands in for the window: it keeps what the flow writes in plain containers and holds back work
// posted to the UI until the test runs it on its own thread.
class FakeView : public UpdateView {
  public:
    std::vector<Row> rows;
    // Keyed by row and read with operator[], so a row that was never written reads as an empty
    // text, the same as one that was emptied. Tests that care about the difference put a text
    // there first.
    std::map<int, QString> status;
    std::vector<QString> memo;
    bool locked = false;
    // Counts locks only, not unlocks. Together with locked being false at the end it shows that a
    // click locked the window and let it go again.
    int lockCount = 0;
    QString revision;
    bool usb = true;
    // Guards posted and nothing else. The other fields have no lock, so they belong to the test's
    // thread and a worker may reach them only through a posted function.
    std::mutex mu;
    std::deque<std::function<void()>> posted;

    std::vector<Row> Rows() override { return rows; }
    void SetStatus(int row, const QString& text) override { status[row] = text; }
    void SetFwRevision(int row, const QString& text) override { revisions[row] = text; }
    std::map<int, QString> revisions;
    void ClearMemo() override { memo.clear(); }
    void AddMemo(const QString& line) override { memo.push_back(line); }
    void SetLocked(bool l) override {
        locked = l;
        lockCount += l ? 1 : 0;
    }
    void ProcessEvents() override {}
    QWidget* Owner() override { return nullptr; }
    QString Caption() override { return "TL QRT820x Updater USB Tool V0.10"; }
    QString FwRevisionText() override { return revision; }
    bool UsbMode() override { return usb; }
    // Called from the worker's thread, so it only queues; nothing runs before RunPosted.
    void PostToUi(std::function<void()> fn) override {
        std::lock_guard lock(mu);
        posted.push_back(std::move(fn));
    }
    // Takes the whole queue under the lock and runs it after the lock is gone. A function that
    // posts again would otherwise deadlock on the mutex; what it posts waits for the next call.
    void RunPosted() {
        std::deque<std::function<void()>> run;
        {
            std::lock_guard lock(mu);
            run.swap(posted);
        }
        for (auto& f : run)
            f();
    }
    bool MemoHas(const QString& text) const {
        return std::any_of(memo.begin(), memo.end(), [&](const QString& m) { return m.contains(text); });
    }
};

// Runs a real UpdateFlow against the simulated drives, the fake view and scripted answers. A test
// calls List to scan and check rows, queues the answers the click will ask for, clicks, and then
// looks at the view, the prompts and the drive's revision.
class Flow : public UpdaterWorld {
  protected:
    void SetUp() override {
        UpdaterWorld::SetUp();
        scoped = std::make_unique<ui::ScopedPrompt>(prompt);
    }
    // The flow goes first, while the prompt, the view and the simulated world it works with still
    // exist; the world goes last.
    void TearDown() override {
        flow.reset();
        scoped.reset();
        UpdaterWorld::TearDown();
    }
    // Scans in the mode and lists the rows; check the named drives.
    void List(bool usb, std::initializer_list<const char*> checked) {
        // The mode must be in the settings before the scan, because GetQDDevice is given them to
        // scan with. The other settings are kept, so a test may set them before calling List.
        settings.EnUSBInterface = usb ? 1 : 0;
        view.usb = usb;
        devices = GetQDDevice(settings);
        view.rows.clear();
        for (const auto& d : devices) {
            UpdateView::Row r{d.port, d.driveNumber, false};
            // A drive is recognised by asking the world which one sits behind the port's device
            // path, since port numbers depend on the scan. A misspelt name makes drives.at throw
            // rather than check nothing.
            for (const char* name : checked)
                if (world->DriveAtPath(AP_Instance[d.port].pDevicePath) == drives.at(name)) r.checked = true;
            view.rows.push_back(r);
        }
        // Each List starts a new flow, so worker entries left by an earlier click do not show up
        // in later checks.
        flow = std::make_unique<UpdateFlow>(view, settings);
    }
    // Gives -1 for a drive that is not in the list. Callers use the result as an index without a
    // check, so the drive must have been listed in the mode just scanned.
    int RowOf(const char* name) {
        for (size_t i = 0; i < view.rows.size(); ++i)
            if (world->DriveAtPath(AP_Instance[view.rows[i].port].pDevicePath) == drives.at(name))
                return static_cast<int>(i);
        return -1;
    }
    // Clicks Update and waits for the worker's result to be shown.
    void Click() {
        flow->UpdateButtonClick();
        // The result is posted by the worker, so the queue can be run only after the worker has
        // ended; run earlier, it might still be empty and the row would show no result.
        flow->WaitForWorker();
        view.RunPosted();
    }
    std::vector<QString> Messages() const { return prompt.Messages(); }
    // Looks for part of a text in all messages since the prompt was last cleared, so a message
    // from an earlier click in the same test also counts.
    bool Said(const QString& text) const {
        const auto m = prompt.Messages();
        return std::any_of(m.begin(), m.end(), [&](const QString& s) { return s.contains(text); });
    }

    ui::ScriptedPrompt prompt;
    std::unique_ptr<ui::ScopedPrompt> scoped;
    FakeView view;
    UpdateSettings settings;
    std::vector<DeviceRow> devices;
    std::unique_ptr<UpdateFlow> flow;
};

TEST_F(Flow, BridgeDriveUpdatedFromTheChosenImage) {
    List(true, {"rtl"});
    const std::string image = Image("fw.bin", FittingImage("FLOWREV1"));
    // This answers the file dialog, the first prompt of the click. The result box that follows
    // gets no answer here, which is the one unscripted call counted below.
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
    Click();
    const int row = RowOf("rtl");
    EXPECT_EQ(view.status[row], "Pass");
    EXPECT_EQ(Revision("rtl"), "FLOWREV1");
    EXPECT_TRUE(view.MemoHas("Update Successful!\n"));
    // The memo numbers disks from 1 while ports count from 0, so port 2 reads as "Disk 3".
    EXPECT_TRUE(view.MemoHas(QString("Disk %1 starting update.").arg(view.rows[row].port + 1)));
    EXPECT_TRUE(Said("Update Successful!\n"));
    EXPECT_FALSE(view.locked);
    EXPECT_EQ(prompt.Calls().front().file.filter, "Firmware bin file(*.bin)|*.bin");
    EXPECT_EQ(prompt.Calls().front().file.initialDir.toStdString() + "", std::string(tool.string() + "/"));
    EXPECT_EQ(flow->szBinFileName, image);
    EXPECT_EQ(prompt.Unscripted(), 1) << "only the result's message window was not scripted";
    EXPECT_FALSE(Said(kMsgOneDrivePerClick)) << "one drive checked, one updated";
}

TEST_F(Flow, OnlyTheUpperOfTwoCheckedRowsIsUpdated) {
    List(true, {"jm", "asm"});
    // An old "Fail" is put in the lower row because an untouched row would read as empty too; only
    // this way does the check below prove that the click cleared it.
    view.status[RowOf("asm")] = "Fail";
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("UPPER001")))));
    Click();
    EXPECT_EQ(view.status[RowOf("jm")], "Pass");
    EXPECT_EQ(view.status[RowOf("asm")], "") << "emptied, not updated";
    EXPECT_EQ(Revision("jm"), "UPPER001");
    EXPECT_EQ(Revision("asm"), "OLDREV01");
    // The result box says why the other checked row was left alone.
    EXPECT_TRUE(Said(QString("Update Successful!\n") + kMsgOneDrivePerClick));
    EXPECT_FALSE(view.MemoHas(kMsgOneDrivePerClick));
}

TEST_F(Flow, StopsThatUnlockTheWindow) {
    // Differs from the drive's own record in the first customer byte only, so the message must
    // name that one field and no other.
    auto otherBin = DriveBinInfo();
    otherBin.aCustomerId[0] = 0x77;
    auto damagedSpec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    damagedSpec.binInfo = DriveBinInfo();
    damagedSpec.bCorruptDigest = true;
    const std::string other = Image("other.bin", FittingImage("X", otherBin));
    const std::string damaged = Image("damaged.bin", imagegen::BuildImage(damagedSpec));
    const auto fit = FittingImage("CUT00001");
    // Two cuts that fail at different checks: 4,200 bytes is below the 4,356 that a system image
    // needs at least, while 30,000 bytes passes that and ends inside a code section.
    const std::string cutFields = Image("cut4200.bin", std::vector<uint8_t>(fit.begin(), fit.begin() + 4200));
    const std::string cutCodes = Image("cut30000.bin", std::vector<uint8_t>(fit.begin(), fit.begin() + 30000));
    // One way for a click to end before a worker starts. The arrange step runs after the scan, so
    // it can uncheck a row, queue an answer, set a fault or move a drive behind the list's back.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message; // empty: no box
        QString status;
    };
    const std::vector<Case> cases = {
        {"nothing checked", [&] { view.rows[0].checked = false; }, kMsgSelectDisk, ""},
        {"dialog cancelled", [&] { prompt.Queue(ui::PromptAnswer::Cancel()); }, "", ""},
        {"the sorting firmware renamed",
         [&] {
             prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image(
                 "sort.bin", imagegen::BuildImage(imagegen::DefaultSpec(imagegen::ImageKind::Sorting))))));
         },
         kMsgOtherBuild, ""},
        {"image of another customer",
         [&] { prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(other))); },
         QString(kMsgOtherBuild) + "Customer ID: image \"77 44 0 1\", drive \"51 44 0 1\"\n", ""},
        {"damaged image", [&] { prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(damaged))); },
         kMsgDigestMismatch, ""},
        {"image cut at 4,200 bytes", [&] { prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(cutFields))); },
         QString(kMsgImageCutShort) + QString::fromStdString(cutFields) +
             ": system image too short: 4200 bytes, at least 4356 needed\n",
         ""},
        {"image cut at 30,000 bytes", [&] { prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(cutCodes))); },
         QString(kMsgImageCutShort) + QString::fromStdString(cutCodes) + ": code ", ""},
        {"bin-info record unreadable", [&] { Fault("jm", "admin:02:status:0x0109"); }, kMsgBinInfoFail, ""},
        {"bin-info record damaged on the way",
         [&] {
             // The command itself succeeds and only its data is wrong, so the flow goes on to ask
             // for an image. That is why an answer is queued here but not in the unreadable case,
             // and why a fitting image is then refused.
             Fault("jm", "admin:02:baddata");
             prompt.Queue(
                 ui::PromptAnswer::Text(QString::fromStdString(Image("fit.bin", FittingImage("FIT00001")))));
         },
         kMsgOtherBuild, ""},
        {"a file that is no firmware image",
         [&] {
             // 5,000 bytes is more than the 4,356 minimum, so this file is turned down for its
             // content and not for its length.
             prompt.Queue(ui::PromptAnswer::Text(
                 QString::fromStdString(Image("notes.bin", std::vector<uint8_t>(5000, 'n')))));
         },
         kMsgNotAnImage, ""},
        {"drive left after the scan", [&] { g_PortDevInfo[view.rows[0].port].bQDChip = 0; },
         "is no longer connected", ""},
        // Its node refused until a rescan: the read fails with no device.
        {"drive plugged again after the scan",
         [&] {
             // An ASSERT in a lambda leaves the lambda only. If it failed, the case would still go
             // on to the click below.
             ASSERT_TRUE(world->Unplug("jm"));
             ASSERT_TRUE(world->Plug("jm"));
         },
         "was unplugged or replaced since the last scan. Please scan the disks again.", ""},
        {"drive swapped for another after the scan",
         [&] {
             // Both drives leave before either returns, and they return in the opposite order, so
             // the place scanned for jm can be taken by asm. Updating by the old list could then
             // write to the wrong drive.
             for (const char* d : {"jm", "asm"})
                 ASSERT_TRUE(world->Unplug(d));
             for (const char* d : {"asm", "jm"})
                 ASSERT_TRUE(world->Plug(d));
         },
         "was unplugged or replaced since the last scan. Please scan the disks again.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRecords();
        List(true, {"jm"});
        // The prompt and the view outlive the cases, so old messages and texts must go, or a case
        // could pass on what the one before it left.
        prompt.Clear();
        view.status.clear();
        Faults("jm").Clear();
        c.arrange();
        // Clicked without waiting for a worker, since none may start; the two empty worker entries
        // below confirm it.
        flow->UpdateButtonClick();
        EXPECT_FALSE(view.locked);
        // Even a click with nothing checked locks the window once, so each early way out has to
        // unlock it.
        EXPECT_EQ(view.lockCount, 1);
        view.lockCount = 0;
        EXPECT_EQ(flow->pUpdateThread[0], nullptr);
        EXPECT_EQ(flow->otherDriveWorker, nullptr);
        if (c.message.isEmpty())
            EXPECT_TRUE(Messages().empty());
        else
            EXPECT_TRUE(Said(c.message)) << Messages().size();
        // A damaged image, no image at all or a chosen image of another
        // build has its own message, not the design's "no update".
        if (c.message != kMsgNoUpdate && !c.message.isEmpty()) {
            EXPECT_FALSE(Said(kMsgNoUpdate));
        }
        // A file cut short is neither another build nor only a digest mismatch.
        if (c.message.startsWith(kMsgImageCutShort)) {
            EXPECT_FALSE(Said(kMsgOtherBuild));
            EXPECT_FALSE(Said(kMsgDigestMismatch));
        }
        EXPECT_EQ(view.status[0], c.status);
        EXPECT_EQ(Revision("jm"), "OLDREV01");
    }
}

// A drive step that fails on a drive's fault is traced with that drive's
// port and the cause its command left, as Lineforge's jobs are.
TEST_F(Flow, AFailedDriveStepIsTracedWithItsPortsCause) {
    // The unreadable record stops the click before the file dialog, so no image is queued there;
    // the refused commit comes after the whole download and needs one.
    const struct {
        const char* name;
        const char* rule;
        bool imageAsked;
        const char* job;
    } cases[] = {
        {"bin-info record unreadable", "admin:02:status:0x0109", false, "update preamble"},
        {"commit refused", "admin:10:status:0x0106", true, "firmware update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRecords();
        List(true, {"asm"});
        prompt.Clear();
        // Set after the scan, so the fault meets the click's commands and not those that build the
        // list.
        Fault("asm", c.rule);
        if (c.imageAsked)
            prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("CAUSE001")))));
        TraceCapture trace;
        Click();
        Faults("asm").Clear();
        const auto port = static_cast<uint8_t>(view.rows[RowOf("asm")].port);
        // The expected line is built from the port's own error record, so the test checks that the
        // trace names that port and cause without fixing the wording. The check for a status other
        // than Ok keeps an empty record from passing.
        const transport::LastErrorRecord cause = transport::LastError(port);
        EXPECT_NE(cause.io, platform::IoStatus::Ok);
        EXPECT_TRUE(trace.Contains(FormatText(255, "[ERROR]%s: port %d: ", c.job, port) + portjob::CauseText(cause) +
                                   "\n"))
            << trace.All();
        EXPECT_EQ(Revision("asm"), "OLDREV01");
    }
}

TEST_F(Flow, NoFitAddsTheDriveDescriptionToTheMemo) {
    List(true, {"jm"});
    auto bin = DriveBinInfo();
    // Only the bin name is changed, so the box must list this one difference. Comparing the whole
    // message list also shows that no second box appears.
    bin.sBinName = "QRTS9999";
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("x.bin", FittingImage("X", bin)))));
    flow->UpdateButtonClick();
    EXPECT_EQ(Messages(), (std::vector<QString>{QString(kMsgOtherBuild) +
                                                "Bin Name: image \"QRTS9999\", drive \"QRTS1040\"\n"}));
    EXPECT_TRUE(
        view.MemoHas("Can't find FW.bin to update!  \n\rChip Type : QRT8204  \n\rBin Name : QRTS1040"));
    // 19 is the length of the expected text; what follows it in the description is not checked
    // here.
    EXPECT_EQ(flow->sBinInfoText.substr(0, 19), "Chip Type : QRT8204");

    // Searching the folder, where no image fits: the design's box and memo line.
    settings.EnAutoUpdate = 1;
    prompt.Clear();
    view.memo.clear();
    // Yes answers the question whether to search the folder. Setting EnAutoUpdate after List is
    // enough, so the flow reads this setting at the click and not when it is built.
    prompt.Queue(ui::PromptAnswer::Yes());
    flow->UpdateButtonClick();
    EXPECT_EQ(Messages(), (std::vector<QString>{kMsgCopyData, kMsgNoUpdate}));
    EXPECT_TRUE(
        view.MemoHas("Can't find FW.bin to update!  \n\rChip Type : QRT8204  \n\rBin Name : QRTS1040"));
    EXPECT_FALSE(view.locked);
}

TEST_F(Flow, AutoUpdateFindsThePackageSlotInThePrivateFolder) {
    settings.EnAutoUpdate = 1;
    auto other = DriveBinInfo();
    other.sBinName = "QRTS0001";
    // The first slot carries another bin name and the second fits the drive, so ending up with
    // SLOT2REV proves that the slots are compared one by one and not just the first taken.
    WriteFile(ToolFile("a_package.bin"),
              imagegen::BuildPackageFile({FittingImage("SLOT1REV", other), FittingImage("SLOT2REV")}));
    // The operator's own file of that name is neither used nor deleted.
    WriteFile(ToolFile("Updater.bin"), {9, 9, 9});
    List(true, {"asm"});
    prompt.Queue(ui::PromptAnswer::Yes());
    Click();
    EXPECT_EQ(prompt.Calls().front().text, kMsgCopyData);
    EXPECT_EQ(Revision("asm"), "SLOT2REV");
    EXPECT_EQ(view.status[RowOf("asm")], "Pass");
    EXPECT_EQ(ReadFile(ToolFile("Updater.bin")), (std::vector<uint8_t>{9, 9, 9}));
    // The slot is unpacked into the flow's own work folder, which keeps it apart from the
    // Updater.bin beside the tool. The name stays in szBinFileName after the file has been
    // deleted.
    EXPECT_EQ(std::filesystem::path(flow->szBinFileName).parent_path(), flow->Work().Path());
    EXPECT_FALSE(std::filesystem::exists(flow->szBinFileName)) << "removed after the update";

    // No: nothing happens.
    prompt.Clear();
    prompt.Queue(ui::PromptAnswer::No());
    flow->UpdateButtonClick();
    EXPECT_FALSE(view.locked);
    // The single call is the question itself: after a No neither a file dialog nor a result box
    // follows.
    EXPECT_EQ(prompt.Calls().size(), 1u);
}

TEST_F(Flow, RevisionPatchReachesTheDrive) {
    settings.ModifyFWV = 1;
    view.revision = "PATCHED1";
    List(true, {"jm"});
    const auto bytes = FittingImage("ORIGREV1");
    const std::string image = Image("fw.bin", bytes);
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
    Click();
    EXPECT_EQ(Revision("jm"), "PATCHED1");
    // Exactly eight characters are taken, so the check does not depend on a terminating zero after
    // a revision that fills the field.
    EXPECT_EQ(std::string(AP_INIState.FirmwareVer, 8), "PATCHED1");
    EXPECT_EQ(ReadFile(image), bytes) << "the chosen image is not changed";
    // The patch goes into a copy in the work folder and the flow switches to that copy, which is
    // deleted after the update.
    EXPECT_EQ(flow->szBinFileName, flow->Work().ModifiedBin());
    EXPECT_FALSE(std::filesystem::exists(flow->Work().ModifiedBin()));

    // A short revision is zero-filled and shows blank-padded.
    view.revision = "1.2";
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
    Click();
    EXPECT_EQ(Ctrl("jm").Identity().firmware, "1.2");
    // An image without a parameter section is not patched.
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    // Turns each table entry of kind 3 into kind 1, which leaves an image that still fits the
    // drive but has no parameter section to patch.
    for (auto& c : spec.table1)
        c.wEnable = c.wEnable == 3 ? 1 : c.wEnable;
    prompt.Queue(
        ui::PromptAnswer::Text(QString::fromStdString(Image("noparam.bin", imagegen::BuildImage(spec)))));
    flow->UpdateButtonClick();
    EXPECT_TRUE(Said(kMsgPatchRefused));
    // Refusals before this point leave the row empty; one that comes while the chosen image is
    // being prepared marks it "Fail".
    EXPECT_EQ(view.status[RowOf("jm")], "Fail");
    EXPECT_FALSE(view.locked);
}

TEST_F(Flow, OneBinFileThatIsMissingFailsItsPath) {
    settings.OneBin = 1;
    List(true, {"jm"});
    // The dialog's answer names a file that was never written, so the failure comes from opening
    // the path and not from what the image holds.
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(ToolFile("nowhere.bin"))));
    flow->UpdateButtonClick();
    EXPECT_TRUE(Said(kMsgBinPathFail));
    EXPECT_EQ(view.status[0], "Fail");
    EXPECT_FALSE(view.locked);
}

TEST_F(Flow, NativeDriveInPcieModeAndTheWorkerEntries) {
    List(false, {"nvme"});
    // The checks below use row 0 directly, so the PCIe scan must list the native drive and nothing
    // else.
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(AP_INIState.EnNvmeIntelVMDCmd, 1) << "the RST/VMD form answered";
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("PCIEREV1")))));
    Click();
    EXPECT_EQ(Revision("nvme"), "PCIEREV1");
    EXPECT_TRUE(
        Said("Update Successful! Shut down the host and restart manually to make the new FW run!\r\n"));
    // Native drives are numbered from 1000 on: beyond the 32 entries, so the
    // worker has the one entry for such numbers.
    EXPECT_GE(view.rows[0].driveNumber, kWorkerEntries);
    // The entry is still set although the worker has ended; a finished worker is kept until the
    // flow frees or replaces it.
    EXPECT_NE(flow->otherDriveWorker, nullptr);
    EXPECT_TRUE(std::all_of(flow->pUpdateThread.begin(), flow->pUpdateThread.end(),
                            [](const auto& w) { return w == nullptr; }));

    // A bridged drive's number has its entry.
    List(true, {"jm"});
    const int d = view.rows[static_cast<size_t>(RowOf("jm"))].driveNumber;
    // Both bounds are asserted before d is used as an index: a negative number cast to size_t
    // would reach far beyond the table.
    ASSERT_GE(d, 0);
    ASSERT_LT(d, kWorkerEntries);
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("USBREV01")))));
    Click();
    EXPECT_NE(flow->pUpdateThread[static_cast<size_t>(d)], nullptr);
    EXPECT_EQ(flow->otherDriveWorker, nullptr);
    EXPECT_EQ(Revision("jm"), "USBREV01");
}

// The mode menu switched to PCIe after a USB scan: the bridged drive's
// result still reads as a bridged drive's (no host restart), and its row
// shows the revision the drive now reports.
TEST_F(Flow, TheResultFollowsTheDrivesOwnInterfaceAndItsRowItsNewRevision) {
    List(true, {"rtl"});
    // Changed only after List, so the drive was scanned as a bridged one while the window now says
    // PCIe.
    view.usb = false;
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("MIXREV01")))));
    Click();
    const int row = RowOf("rtl");
    EXPECT_EQ(view.status[row], "Pass");
    EXPECT_TRUE(Said("Update Successful!\n"));
    EXPECT_FALSE(Said("Shut down the host"));
    EXPECT_EQ(view.revisions[row], "MIXREV01");
    EXPECT_EQ(view.revisions.size(), 1u) << "only the updated row";
}

TEST_F(Flow, TheCheckedRowsOwnDriveIsUpdated) {
    List(true, {"rtl"});
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("RTLONLY1")))));
    Click();
    // All three bridged drives were scanned, but only one is checked; the other two keeping their
    // old revision shows that the row is matched to its own port.
    EXPECT_EQ(Revision("rtl"), "RTLONLY1");
    EXPECT_EQ(Revision("jm"), "OLDREV01");
    EXPECT_EQ(Revision("asm"), "OLDREV01");
}


// Runs events until cond holds (at most 10 s of real time).
bool EventsUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return cond();
}

// The row shows how far the download is while it runs; the result replaces
// it, also when a progress step is delivered after the work has ended.
TEST_F(Flow, TheRowShowsTheDownloadsProgress) {
    ui::EnsureTestApplication();
    List(true, {"rtl"});
    const std::vector<uint8_t> bytes = FittingImage("PROGRES1");
    // Rounds up to whole 4,096-byte pieces: 4,097 bytes make 2.
    const int pieces = static_cast<int>((bytes.size() + 4095) / 4096);
    // With three pieces the cases hang at 1 and 2; with only two pieces both would be the same
    // case.
    ASSERT_GE(pieces, 3);
    const std::string image = Image("fw.bin", bytes);
    const int row = RowOf("rtl");
    const struct {
        int hangAt; // the download piece that hangs
    } cases[] = {{1}, {pieces - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hangAt);
        HangingWorkerClock hanging;
        // Declared after the clock it installs, so it is taken down first. The worker must have
        // ended by then, which WaitForWorker below sees to.
        platform::ScopedClock useHanging(hanging);
        Faults("rtl").Clear();
        Fault("rtl", "admin:11:hang@" + std::to_string(c.hangAt) + "/1");
        prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
        flow->UpdateButtonClick();
        // Returns once the worker is waiting on the clock, so the download is known to stand at
        // the hung piece when the row is checked.
        hanging.AwaitWaiter();
        ASSERT_EQ(hanging.waiting_, 1);
        // Pieces count from 0, so a hang at piece 1 means one piece is done. With 4 pieces the row
        // shows a quarter of kDownloadedPercent, rounded down.
        const QString shown = ProgressStatus(c.hangAt * kDownloadedPercent / pieces);
        EXPECT_TRUE(EventsUntil([&] { return view.status[row] == shown; })) << view.status[row].toStdString();
        hanging.Release();
        flow->WaitForWorker();
        // The result is shown first and the remaining Qt events run after it, so a progress step
        // that comes late gets its chance to overwrite "Fail".
        view.RunPosted();
        QCoreApplication::processEvents();
        EXPECT_EQ(view.status[row], "Fail") << "the hung piece timed out";
        EXPECT_EQ(Revision("rtl"), "OLDREV01");
    }
    // Without a fault the update passes, and its last step (100) arrives
    // after the result: the result stays.
    Faults("rtl").Clear();
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
    Click();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.status[row], "Pass");
    EXPECT_EQ(Revision("rtl"), "PROGRES1");
}

// Freeing the workers (the window going away) stops an update at once,
// a piece that hangs or the pause before the commit, and no commit follows:
// the drive keeps the image it runs.
TEST_F(Flow, FreeingTheWorkersStopsTheUpdateWithoutCommit) {
    ui::EnsureTestApplication();
    const struct {
        const char* where;
        const char* fault; // none: the worker waits in the pause before the commit
        const char* traced;
    } cases[] = {
        {"a hanging piece", "admin:11:hang@2/0", "VC_Bridge_FirmwareImageDownloadCmd Fail!!!"},
        {"the pause before the commit", nullptr, "update stopped before the commit"},
    };
    // Scanned once for both cases, so the second click also shows that the flow can start a new
    // update after its workers were freed.
    List(true, {"rtl"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        HangingWorkerClock hanging;
        platform::ScopedClock useHanging(hanging);
        Faults("rtl").Clear();
        if (c.fault) Fault("rtl", c.fault);
        TraceCapture trace;
        prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("STOPPED1")))));
        flow->UpdateButtonClick();
        hanging.AwaitWaiter();
        ASSERT_EQ(hanging.waiting_, 1);
        // Release is not called: the stop alone has to end the wait. The counters and the trace
        // are read right after, so the worker must be finished when this returns.
        flow->FreeWorkers();
        EXPECT_EQ(hanging.timedOut_, 0) << "freeing the workers did not end the hung command";
        EXPECT_EQ(hanging.stopped_, 1);
        EXPECT_TRUE(trace.Contains(c.traced));
        EXPECT_FALSE(trace.Contains("FirmwareCommitCmd successed"));
        EXPECT_EQ(Revision("rtl"), "OLDREV01");
        // Runs what the stopped worker may have posted now, so that it does not turn up in the
        // next case.
        view.RunPosted();
    }
}
} // namespace
