// The unattended starts (--run, --shot): boxes answered and printed, the
// end once the handler that asked has returned, the run's own yield.
#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/unattended.h"
#include "lineforge/settings_pages/read_ini.h"
#include "qdlib/records/settings_records.h"
#include "qdui/job.h"
#include "qdui/prompt.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/volume_model.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/refusing_folder.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qd::lineforge {
namespace {

// What a stream got, read back from its temporary file.
std::string Written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    return text;
}

// Counts the showings of the dialog it watches and cancels each (as Esc
// or the title bar's close does).
struct DialogCancels final : QObject {
    int n = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Show) return false;
        ++n;
        QMetaObject::invokeMethod(o, "reject", Qt::QueuedConnection);
        return false;
    }
};

class UnattendedTest : public RunEngineTest {
  protected:
    void SetUp() override {
        RunEngineTest::SetUp();
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        ASSERT_TRUE(out_ && err_);
    }
    void TearDown() override {
        std::fclose(out_);
        std::fclose(err_);
        RunEngineTest::TearDown();
    }
    // The program's event loop, ended by the unattended start (or after a
    // minute, as 99).
    int Exec(Unattended& unattended) {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(60000);
        return unattended.RunLoop();
    }
    std::string Shot() const { return (dir_ / "shot.png").string(); }
    // A download whose serial numbers START asks for by barcode, drive
    // after drive (none at the scan).
    void BarcodeAtStart() {
        SetKey("EnDownload", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("SNInputMode", "5");
        SetKey("BarCodeInputMode", "2");
        SetKey("BarCodeInputMaxCnt", "0");
    }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

// START with the download item on settings whose HSPD capacity is over a
// third of the IDEMA capacity: its error box, then no run.
TEST_F(UnattendedTest, ABoxOfStartIsAnsweredPrintedAndEndsTheRunWithItsStatus) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("IDEMACapacity", "30");
    Unattended unattended({true, QString::fromStdString(Shot())}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    Open(form);
    WriteSystemImage(form);

    const int rc = Exec(unattended);
    EXPECT_EQ(unattended.ExitStatus(rc), kExitBoxAnswered);
    EXPECT_EQ(rc, kExitBoxAnswered);
    // Each line of the two-line box carries the program's name.
    EXPECT_EQ(Written(err_), "Lineforge: Please adjust HSPD Capacity.\nLineforge: It's over (IDEMA/3) Capacity!\n");
    EXPECT_EQ(unattended.Answered(), 1);
    EXPECT_TRUE(prompt_.Calls().empty()) << "the fixture's prompt was asked instead";
    // The handler returned: the run's lines and the picture are there.
    EXPECT_NE(Written(out_).find("Lineforge: yield 0 / 0 this run"), std::string::npos) << Written(out_);
    EXPECT_FALSE(QImage(QString::fromStdString(Shot())).isNull());
}

// A box asked from inside a handler's wait (a nested event loop, as a job's
// wait or a delay is): the program ends only once that handler has returned.
TEST_F(UnattendedTest, TheEndWaitsForTheHandlerThatAsked) {
    AddDrives(1);
    Unattended unattended({false, QString::fromStdString(Shot())}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    bool waitEnded = false, handlerReturned = false;
    QTimer::singleShot(0, &form, [&] {
        ui::GetPrompt().Warning(nullptr, QStringLiteral("Check CE/CH Fail!"));
        ui::GetPrompt().AskYesNo(nullptr, QStringLiteral("Go on?"), QStringLiteral("Question"));
        QEventLoop wait;
        QTimer::singleShot(200, &wait, [&] {
            waitEnded = true;
            wait.quit();
        });
        wait.exec();
        handlerReturned = true;
    });
    // The box ended the program before its picture.
    EXPECT_EQ(Exec(unattended), kExitBoxAnswered | kExitShotNotSaved);
    EXPECT_TRUE(waitEnded) << "the end cut the handler's wait";
    EXPECT_TRUE(handlerReturned);
    EXPECT_EQ(Written(err_), "Lineforge: Check CE/CH Fail!\nLineforge: Go on?\n");
    EXPECT_EQ(unattended.Answered(), 2);
}

// A box of the window's start-up (no settings file: the default one is
// made), asked in its constructor, before the event loop runs: the program
// ends with the box's status once the loop runs.
TEST_F(UnattendedTest, ABoxOfTheStartUpEndsTheProgramOnceTheLoopRuns) {
    AddDrives(1);
    std::filesystem::remove(Tool("ZEDERE.ini"));
    Unattended unattended({false, QString::fromStdString(Shot())}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    EXPECT_EQ(unattended.Answered(), 1);
    // The window also ends the loop (its settings did not load), as main
    // takes it; no picture was taken.
    EXPECT_EQ(unattended.ExitStatus(Exec(unattended)), kExitBoxAnswered | kExitShotNotSaved);
    EXPECT_NE(Written(err_).find(
                  "ZEDERE.ini file cann't be found, and the application will create the default file!"),
              std::string::npos)
        << Written(err_);
    EXPECT_TRUE(prompt_.Calls().empty()) << "the window asked before the unattended start answered";
}

// The counters are kept across runs: the run's own counts are printed first.
TEST_F(UnattendedTest, ARunWithoutABoxEndsWellAndPrintsItsOwnYield) {
    AddDrives(2);
    Unattended unattended({true, {}}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    Open(form);
    // Earlier runs' counts, in the yield file (where the run's end reads them).
    ASSERT_TRUE(SaveYieldFile(form.LogFolder() + "ROZOV.log", {32, 30}));
    EXPECT_EQ(Exec(unattended), 0);
    EXPECT_EQ(Written(err_), "");
    const std::string out = Written(out_);
    EXPECT_NE(out.find("Lineforge: yield 2 / 2 this run, 32 / 34 in all\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Lineforge: run log "), std::string::npos) << out;
    // scripts/bench.sh reads the run's figures from this line by position.
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)Lineforge: run wall [0-9.]+ s, ui thread cpu [0-9.]+ s, "
                                                  "drives 2, process cpu [0-9.]+ s, ui thread wakes [0-9]+\n")))
        << out;
    EXPECT_EQ(unattended.ExitStatus(0), 0);
    EXPECT_EQ(unattended.ExitStatus(1), 1);
}

// Settings an earlier session left (SNInputMode 5: each drive's serial
// number by barcode at the scan), unattended: the barcode dialog is never
// shown, what it asks is printed for each drive, nothing starts after the
// scan (no run, no picture) and the program ends with the status.
class UnattendedBarcodeTest : public UnattendedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnattendedBarcodeTest, TheScansBarcodeDialogIsRefusedPrintedAndNothingStarts) {
    const bool run = GetParam();
    AddDrives(2);
    SetKey("SNInputMode", "5");
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    // A dialog that opens is counted and closed, so that the test goes on.
    DialogCancels shows;
    dialog.installEventFilter(&shows);
    Unattended unattended({run, QString::fromStdString(Shot())}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    Open(form);

    EXPECT_EQ(unattended.ExitStatus(Exec(unattended)), kExitBoxAnswered | kExitShotNotSaved);
    EXPECT_EQ(shows.n, 0) << "the dialog was shown";
    std::vector<int> ports;
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (PortOfSlot(s) != NO_PORT) ports.push_back(PortOfSlot(s));
    std::sort(ports.begin(), ports.end());
    ASSERT_EQ(ports.size(), 2u);
    std::string asked;
    for (int p : ports)
        asked += "Lineforge: Please input the SN(Port" + std::to_string(p) + ")\n";
    EXPECT_EQ(Written(err_), asked);
    EXPECT_EQ(unattended.Answered(), 2);
    EXPECT_EQ(Written(out_), "") << "a run started";
    EXPECT_FALSE(std::filesystem::exists(Shot())) << "a picture was taken";
}

INSTANTIATE_TEST_SUITE_P(RunAndShot, UnattendedBarcodeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Run" : "Shot");
                         });

// A run a drive of which did not pass, or that found no drive, ends with
// its own status and says so, so a script can tell it from a good run.
TEST_F(UnattendedTest, ARunThatDidNotPassEveryDriveEndsWithItsStatus) {
    struct Case {
        const char* name;
        int drives;
        bool fault; // d1's flash interface fails
        const char* err;
    };
    const Case cases[] = {
        {"no drive", 0, false, "Lineforge: no drive was found\n"},
        {"a drive failed", 2, true, "Lineforge: 1 of 2 drives did not pass\n"},
        {"every drive passed", 2, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drives > 0 && world_->FindDrive("d1") == nullptr) AddDrives(c.drives);
        if (c.drives > 0) {
            SetKey("EnFlashTest", "1");
            Faults(1).Clear();
            if (c.fault) Faults(1).Add({sim::FaultSite::Vendor, 0x21, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 1, 1});
        }
        std::rewind(err_);
        ASSERT_EQ(ftruncate(fileno(err_), 0), 0);
        Unattended unattended({true, {}}, out_, err_);
        TMainForm form;
        unattended.Watch(form);
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        ASSERT_EQ(g_nReadyDriveNum, c.drives);
        // The event loop ends with the program's status.
        const int status = *c.err ? kExitRunNotPassed : 0;
        EXPECT_EQ(Exec(unattended), status);
        EXPECT_EQ(unattended.ExitStatus(0), status);
        EXPECT_EQ(Written(err_), c.err);
        EXPECT_EQ(unattended.Answered(), 0);
    }
}

// --shot's picture: saved, or not (a file that cannot be written, also as
// root: its folder is a file), alone and after a run that passed or found
// no drive. A picture not saved says why and adds its bit to the status, so
// the run's own status still reads.
TEST_F(UnattendedTest, APictureNotSavedAddsItsStatusToTheRunsOwn) {
    struct Case {
        const char* name;
        bool run;
        int drives;
        bool writable;
        int status;
        const char* runErr; // the run's own line, if any
    };
    // The drives come with the first case that has them (none before).
    const Case cases[] = {
        {"no drive, picture saved", true, 0, true, kExitRunNotPassed, "Lineforge: no drive was found\n"},
        {"no drive, picture not saved", true, 0, false, kExitRunNotPassed | kExitShotNotSaved,
         "Lineforge: no drive was found\n"},
        {"picture saved", false, 1, true, 0, ""},
        {"picture not saved", false, 1, false, kExitShotNotSaved, ""},
        {"run passed, picture not saved", true, 1, false, kExitShotNotSaved, ""},
    };
    const std::filesystem::path blocked = dir_ / "not-a-folder";
    std::ofstream(blocked).put('x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drives > 0 && world_->FindDrive("d1") == nullptr) AddDrives(c.drives);
        const std::string shot = c.writable ? Shot() : (blocked / "shot.png").string();
        std::filesystem::remove(Shot());
        std::rewind(err_);
        ASSERT_EQ(ftruncate(fileno(err_), 0), 0);
        Unattended unattended({c.run, QString::fromStdString(shot)}, out_, err_);
        TMainForm form;
        unattended.Watch(form);
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        ASSERT_EQ(g_nReadyDriveNum, c.drives);
        EXPECT_EQ(unattended.ExitStatus(Exec(unattended)), c.status);
        const std::string err = Written(err_);
        EXPECT_TRUE(err.starts_with(c.runErr)) << err;
        const std::string notSaved = "Lineforge: picture not saved: " + shot + ": ";
        if (c.writable) {
            EXPECT_FALSE(QImage(QString::fromStdString(shot)).isNull());
            EXPECT_EQ(err, c.runErr);
        } else {
            const std::string rest = err.substr(std::strlen(c.runErr));
            EXPECT_TRUE(rest.starts_with(notSaved) && rest.size() > notSaved.size() + 1 && rest.back() == '\n' &&
                        std::count(rest.begin(), rest.end(), '\n') == 1)
                << err;
        }
        EXPECT_EQ(unattended.Answered(), 0);
    }
}

// START that ends before its run without a box of its own: the flash-module
// scan finds the loader not loaded on the first drive, or STOP came while
// START waited in its disk rescan. No run is no good run: the unattended
// start says so and ends with the status of a run that did not pass.
TEST_F(UnattendedTest, AStartThatEndsWithoutARunEndsWithItsStatus) {
    AddDrives(2);
    for (const bool rescan : {false, true}) {
        SCOPED_TRACE(rescan ? "STOP in the disk rescan" : "the loader not loaded");
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini",
                                   Tool("ZEDERE.ini"), std::filesystem::copy_options::overwrite_existing);
        Faults(1).Clear();
        std::atomic<bool> stopped{false};
        if (rescan) {
            // d1 holds an NTFS partition, which START wipes and then has the
            // kernel read again; STOP is pressed while it does.
            SetKey("EnDeleteVolumeBeforeMP", "1");
            SetKey("DelVolumeMode", "0");
            SetKey("EnNoCheckPartition", "0");
            std::array<uint8_t, 512> mbr{};
            mbr[446 + 4] = 0x07;
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Write(0, mbr, {}));
        } else {
            SetKey("EnScanCHCEBeforeExecute", "1");
            // The diagnostic firmware's load fails on every drive.
            for (int d : {1, 2})
                Faults(d).Add({sim::FaultSite::Vendor, 0x87, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
        }
        TMainForm form;
        if (rescan)
            world_->VolumeModel().SetRescanHook([&](const std::string&) {
                QMetaObject::invokeMethod(&form, [&] {
                    form.StopSpeedButtonClick();
                    stopped = true;
                }, Qt::QueuedConnection);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!stopped && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        std::rewind(err_);
        ASSERT_EQ(ftruncate(fileno(err_), 0), 0);
        test::TraceCapture trace;
        Unattended unattended({true, {}}, out_, err_);
        unattended.Watch(form);
        Open(form);
        const int rc = Exec(unattended);
        world_->VolumeModel().SetRescanHook(nullptr);
        for (int d : {1, 2})
            Faults(d).Clear();
        EXPECT_EQ(rc, kExitRunNotPassed);
        EXPECT_EQ(unattended.ExitStatus(rc), kExitRunNotPassed);
        EXPECT_EQ(Written(err_), "Lineforge: START ended without a run\n");
        EXPECT_EQ(unattended.Answered(), 0);
        EXPECT_EQ(form.Engine()->Tally().runs, 0);
        // Each ended START where the case put it.
        EXPECT_EQ(stopped.load(), rescan);
        EXPECT_EQ(trace.Contains("START stopped in the disk rescan"), rescan);
        EXPECT_EQ(trace.Contains("Load GDP fail!"), !rescan);
    }
}

// What the run could not keep (the serial counters, the run log's rows, the
// yield file, a run log that cannot be opened) is a box: its text on the
// error stream (and what its fixed text leaves out, on a line after it), and
// the box's status.
TEST_F(UnattendedTest, WhatTheRunCouldNotKeepEndsWithTheBoxStatus) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    AddDrives(2);
    enum class Fault { Counters, RunLogRows, Yield, RunLogNotOpened };
    for (const Fault fault : {Fault::Counters, Fault::RunLogRows, Fault::Yield, Fault::RunLogNotOpened}) {
        SCOPED_TRACE(static_cast<int>(fault));
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini",
                                   Tool("ZEDERE.ini"), std::filesystem::copy_options::overwrite_existing);
        if (fault == Fault::Counters) {
            SetKey("EnDownload", "1");
            SetKey("IDEMACapacity", "2000");
        }
        std::rewind(err_);
        ASSERT_EQ(ftruncate(fileno(err_), 0), 0);
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        Unattended unattended({true, {}}, out_, err_);
        TMainForm form;
        unattended.Watch(form);
        Open(form);
        std::optional<test::RefusingFolder> refusing;
        std::string expected;
        const std::string log = form.RunLog().file;
        const std::string yield = form.LogFolder() + "ROZOV.log";
        std::filesystem::remove_all(log);
        switch (fault) {
        case Fault::Counters:
            WriteSystemImage(form);
            form.Engine()->SetRunBeginHook([&] { refusing.emplace((dir_ / "tool").string()); });
            expected = std::string("Lineforge: ") + kCountersNotSavedNoRun + "cannot write \"" +
                       Tool("ZEDERE.ini") + "\": the folder \"" + (dir_ / "tool").string() +
                       "\" refuses new files: Permission denied\n";
            break;
        case Fault::RunLogRows:
            std::filesystem::create_symlink("/dev/full", log);
            expected = std::string("Lineforge: ") + kRunLogRowsNotWritten + log +
                       ": No space left on device\nLineforge: The yield counts this run's drives all the same.\n";
            break;
        case Fault::Yield:
            ASSERT_TRUE(SaveYieldFile(yield, {0, 0}));
            ASSERT_EQ(::chmod(yield.c_str(), 0444), 0);
            expected = std::string("Lineforge: ") + kYieldNotSaved + "cannot write \"" + yield +
                       "\": the file is read-only (mode 0444)\n";
            break;
        case Fault::RunLogNotOpened:
            std::filesystem::create_directories(log);
            expected =
                "Lineforge: [0]Fail to open/create log file!\nLineforge: " + log + ": Is a directory\n";
            break;
        }
        const int rc = Exec(unattended);
        refusing.reset();
        form.Engine()->SetRunBeginHook({});
        ::chmod(yield.c_str(), 0644);
        EXPECT_EQ(unattended.ExitStatus(rc), kExitBoxAnswered);
        EXPECT_EQ(Written(err_), expected);
        EXPECT_EQ(unattended.Answered(), 1);
        // Standard output names the run log as this run's only when its
        // rows went into it.
        const std::string out = Written(out_);
        const bool rowsLost = fault == Fault::RunLogRows || fault == Fault::RunLogNotOpened;
        EXPECT_EQ(out.find("Lineforge: run log " + log + "\n") != std::string::npos, fault == Fault::Yield) << out;
        EXPECT_EQ(out.find("Lineforge: this run's rows are not in the run log " + log + "\n") != std::string::npos,
                  rowsLost)
            << out;
        if (fault == Fault::Counters) {
            EXPECT_NE(out.find("Lineforge: no run, no run log\n"), std::string::npos) << out;
        }
        std::filesystem::remove_all(log);
    }
}

// An unattended START whose barcode request (download, serial numbers by
// barcode at START) is refused ends with no run: the first request is
// printed, no worker starts, no run log is written, and the output says so.
TEST_F(UnattendedTest, AStartWhoseBarcodeRequestWasRefusedRunsNothing) {
    AddDrives(2);
    BarcodeAtStart();
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    Unattended unattended({true, {}}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    Open(form);
    WriteSystemImage(form);
    form.Engine()->SetJobStarter([](ui::Job& job) {
        ADD_FAILURE() << "a worker started";
        job.Start();
    });
    EXPECT_EQ(unattended.ExitStatus(Exec(unattended)), kExitBoxAnswered);
    form.Engine()->SetJobStarter({});
    EXPECT_EQ(Written(err_),
              "Lineforge: Please input the SN(Port" + std::to_string(PortOfSlot(0)) + ") (Device 1)\n");
    EXPECT_EQ(form.Engine()->Tally().runs, 0);
    const std::string out = Written(out_);
    EXPECT_NE(out.find("Lineforge: no run, no run log\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Lineforge: run log "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(form.RunLog().file));
}

// Answers each showing of the barcode dialog with the next entry of its
// list: a serial number typed and OK, or (empty) a close by the title bar.
// The EUI64 and PSID fields, where the dialog shows them, take the entries
// of eui64s and psids of the same turn. An answer OK refuses leaves the
// dialog open: it is then closed by its title bar.
struct DialogAnswers final : QObject {
    explicit DialogAnswers(TBarcodeInputBoxForm& d) : dialog(d) { dialog.installEventFilter(this); }
    TBarcodeInputBoxForm& dialog;
    std::vector<QString> answers, eui64s, psids;
    int n = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o != &dialog || e->type() != QEvent::Show) return false;
        const auto at = [this](const std::vector<QString>& v) {
            return n < static_cast<int>(v.size()) ? v[static_cast<size_t>(n)] : QString();
        };
        const QString answer = at(answers), eui64 = at(eui64s), psid = at(psids);
        ++n;
        QMetaObject::invokeMethod(
            &dialog,
            [this, answer, eui64, psid] {
                if (answer.isEmpty()) {
                    dialog.close(); // the title bar's close
                    return;
                }
                const auto set = [this](const char* name, const QString& text) {
                    auto* edit = dialog.findChild<ui::LabeledEdit*>(QString::fromLatin1(name));
                    if (edit->isVisible()) edit->SetText(text);
                };
                set("EUI64LabeledEdit", eui64);
                set("PSIDLabeledEdit", psid);
                set("BarcodeInputBoxLabeledEdit1", answer);
                dialog.findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
                if (dialog.isVisible()) dialog.close();
            },
            Qt::QueuedConnection);
        return false;
    }
};

// The operator closes the serial-number dialog of START by its title bar:
// a port that holds no serial number runs nothing (no worker, no run), the
// box names it; a port whose earlier OK stored a value keeps it, and once
// every port of the run holds one the run is made with those numbers.
TEST_F(UnattendedTest, AClosedBarcodeDialogLeavesNoDriveWithoutItsSerialNumber) {
    AddDrives(2);
    BarcodeAtStart();
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    DialogAnswers answers(dialog);
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    const int p0 = PortOfSlot(0), p1 = PortOfSlot(1);
    ASSERT_NE(p0, NO_PORT);
    ASSERT_NE(p1, NO_PORT);
    const QString sn0 = QStringLiteral("QRTSA0000000000000A1"), sn1 = QStringLiteral("QRTSA0000000000000B2");
    std::vector<std::string> given;
    int started = 0;
    form.Engine()->SetJobStarter([&](ui::Job& job) {
        ++started;
        job.Start();
    });
    form.Engine()->SetWorkersJoinedHook([&] {
        for (int p : {p0, p1})
            given.emplace_back(g_PortDevInfo[p].sBurnedSerialNum);
    });
    const auto noSerial = [](int port, int device) {
        return QStringLiteral("No serial number was entered for Port %1 (Device %2).\nNo run was started.")
            .arg(port)
            .arg(device);
    };
    struct Start {
        const char* name;
        std::vector<QString> answers; // slot 0's, slot 1's
        int missingPort, missingDevice; // -1: the run is made
    };
    const Start starts[] = {
        {"slot 1 closed", {sn0, {}}, p1, 2},
        {"both closed: slot 0 keeps its OK", {{}, {}}, p1, 2},
        {"slot 1 OK, slot 0 closed", {{}, sn1}, -1, -1},
    };
    for (const Start& st : starts) {
        SCOPED_TRACE(st.name);
        answers.answers = st.answers;
        answers.n = 0;
        prompt_.Clear();
        const int runsBefore = form.Engine()->Tally().runs;
        form.ExecuteButtonClick();
        EXPECT_EQ(answers.n, 2) << "one request per drive";
        if (st.missingPort >= 0) {
            EXPECT_EQ(prompt_.Messages(), std::vector<QString>{noSerial(st.missingPort, st.missingDevice)});
            ASSERT_EQ(prompt_.Calls().size(), 1u);
            EXPECT_EQ(prompt_.Calls()[0].icon, ui::BoxIcon::Error);
            EXPECT_EQ(started, 0);
            EXPECT_EQ(form.Engine()->Tally().runs, runsBefore);
            EXPECT_FALSE(std::filesystem::exists(form.RunLog().file));
            continue;
        }
        EXPECT_TRUE(prompt_.Messages().empty());
        EXPECT_EQ(started, 2);
        EXPECT_EQ(form.Engine()->Tally().runs, runsBefore + 1);
        EXPECT_EQ(form.Engine()->Tally().drives, 2);
        EXPECT_EQ(given, (std::vector<std::string>{sn0.toStdString(), sn1.toStdString()}));
    }
    form.Engine()->SetJobStarter({});
    form.Engine()->SetWorkersJoinedHook({});
    SetBarcodeRequests(nullptr);
}

// START's barcode requests of a run: a value typed for two ports is refused
// at the second OK (that port then holds nothing, so nothing runs); a port
// still to be asked holds what its turn replaces, so a number may move from
// one drive to another; a kept value equal to another port's answer stops
// START before any drive is touched. SN, then EUI64 and PSID by barcode.
TEST_F(UnattendedTest, NoValueOfTheBarcodeRequestsReachesTwoDrivesOfARun) {
    AddDrives(2);
    BarcodeAtStart();
    SetKey("EnBarcodetoEUI64PSID", "1");
    SetKey("EnPSID", "1");
    SetKey("EnCheckEnterKey", "1"); // a full field waits for OK
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    DialogAnswers answers(dialog);
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    const int p0 = PortOfSlot(0), p1 = PortOfSlot(1);
    ASSERT_NE(p0, NO_PORT);
    ASSERT_NE(p1, NO_PORT);
    std::vector<std::string> given;
    int started = 0;
    form.Engine()->SetJobStarter([&](ui::Job& job) {
        ++started;
        job.Start();
    });
    form.Engine()->SetWorkersJoinedHook([&] {
        for (int p : {p0, p1})
            given.emplace_back(std::string(g_PortDevInfo[p].sBurnedSerialNum) + "/" + g_PortDevInfo[p].sEUI64 + "/" +
                               g_PortDevInfo[p].sPSID);
    });
    const QString a = QStringLiteral("QRTSA0000000000000A1"), b = QStringLiteral("QRTSA0000000000000B2"),
                  c = QStringLiteral("QRTSA0000000000000C3");
    const QString e1 = QStringLiteral("00112233445566E1"), e2 = QStringLiteral("00112233445566E2"),
                  e3 = QStringLiteral("00112233445566E3");
    const QString k1(32, QLatin1Char('1')), k2(32, QLatin1Char('2')), k3(32, QLatin1Char('3'));
    const auto devices = [&] { return QStringLiteral("Port %1 (Device 1) and Port %2 (Device 2)").arg(p0).arg(p1); };
    const auto triple = [](const QString& sn, const QString& eui, const QString& psid) {
        return (sn + QLatin1Char('/') + eui + QLatin1Char('/') + psid).toStdString();
    };
    struct Start {
        const char* name;
        std::vector<QString> sns, euis, psids; // slot 0's, slot 1's
        std::vector<QString> boxes;
        std::vector<std::string> run; // empty: none
    };
    const std::vector<Start> starts = {
        {"one SN typed twice", {a, a}, {e1, e2}, {k1, k2},
         {QStringLiteral("[%1]Serial Number %2 is already entered for Port %3!").arg(p1).arg(a).arg(p0),
          QStringLiteral("No serial number was entered for Port %1 (Device 2).\nNo run was started.").arg(p1)},
         {}},
        {"one EUI64 typed twice", {a, b}, {e1, e1}, {k1, k2},
         {QStringLiteral("[%1]EUI64 %2 is already entered for Port %3!").arg(p1).arg(e1).arg(p0),
          QStringLiteral("No serial number was entered for Port %1 (Device 2).\nNo run was started.").arg(p1)},
         {}},
        {"one PSID typed twice", {a, b}, {e1, e2}, {k1, k1},
         {QStringLiteral("[%1]PSID is already entered for Port %2!").arg(p1).arg(p0),
          QStringLiteral("No serial number was entered for Port %1 (Device 2).\nNo run was started.").arg(p1)},
         {}},
        {"distinct values", {a, b}, {e1, e2}, {k1, k2}, {}, {triple(a, e1, k1), triple(b, e2, k2)}},
        {"values move between the drives", {b, a}, {e2, e1}, {k2, k1}, {}, {triple(b, e2, k2), triple(a, e1, k1)}},
        // Slot 1 closed: it keeps (a, e1, k1) of its drive; slot 0 took a.
        {"a kept SN equals another's answer", {a, {}}, {e3, {}}, {k3, {}},
         {QStringLiteral("Existing SN is duplicate! Please Check and retry!\n%1: %2\nNo run was started.")
              .arg(devices(), a)},
         {}},
        {"a kept EUI64 equals another's answer", {c, {}}, {e1, {}}, {k3, {}},
         {QStringLiteral("Existing EUI64 is duplicate! Please Check and retry!\n%1: %2\nNo run was started.")
              .arg(devices(), e1)},
         {}},
        {"a kept PSID equals another's answer", {c, {}}, {e3, {}}, {k1, {}},
         {QStringLiteral("Existing PSID is duplicate! Please Check and retry!\n%1\nNo run was started.")
              .arg(devices())},
         {}},
    };
    for (const Start& st : starts) {
        SCOPED_TRACE(st.name);
        answers.answers = st.sns;
        answers.eui64s = st.euis;
        answers.psids = st.psids;
        answers.n = 0;
        prompt_.Clear();
        given.clear();
        started = 0;
        const int runsBefore = form.Engine()->Tally().runs;
        form.ExecuteButtonClick();
        EXPECT_EQ(answers.n, 2) << "one request per drive";
        const auto texts = [](const std::vector<QString>& v) {
            std::vector<std::string> t;
            for (const QString& q : v)
                t.push_back(q.toStdString());
            return t;
        };
        EXPECT_EQ(texts(prompt_.Messages()), texts(st.boxes));
        if (st.run.empty()) {
            EXPECT_EQ(started, 0);
            EXPECT_EQ(form.Engine()->Tally().runs, runsBefore);
            continue;
        }
        EXPECT_EQ(started, 2);
        EXPECT_EQ(given, st.run);
    }
    form.Engine()->SetJobStarter({});
    form.Engine()->SetWorkersJoinedHook({});
    SetBarcodeRequests(nullptr);
}

// A drive pulled and plugged again (or another drive in its place) after a
// run: what was entered for the drive before is forgotten at the scan, so a
// START whose request for it is closed runs nothing; the other port, whose
// drive stayed, keeps its value.
TEST_F(UnattendedTest, AReplacedDriveDoesNotTakeTheNumberEnteredForTheDriveBefore) {
    AddDrives(2);
    BarcodeAtStart();
    TBarcodeInputBoxForm dialog;
    SetBarcodeRequests(&dialog);
    DialogAnswers answers(dialog);
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    const int p0 = PortOfSlot(0), p1 = PortOfSlot(1);
    ASSERT_NE(p0, NO_PORT);
    ASSERT_NE(p1, NO_PORT);
    std::vector<std::string> given;
    form.Engine()->SetWorkersJoinedHook([&] {
        for (int p : {p0, p1})
            given.emplace_back(g_PortDevInfo[p].sBurnedSerialNum);
    });
    const QString a = QStringLiteral("QRTSA0000000000000A1"), b = QStringLiteral("QRTSA0000000000000B2"),
                  c = QStringLiteral("QRTSA0000000000000C3");
    answers.answers = {a, b};
    form.ExecuteButtonClick();
    ASSERT_EQ(given, (std::vector<std::string>{a.toStdString(), b.toStdString()}));

    const std::string drive0 = SlotOfDrive(1) == 0 ? "d1" : "d2";
    ASSERT_EQ(SlotOfDrive(drive0 == "d1" ? 1 : 2), 0);
    test::TraceCapture trace;
    ASSERT_TRUE(world_->Unplug(drive0));
    ASSERT_TRUE(world_->Plug(drive0));
    ForgetDeviceEvents();
    form.EnumUSBDevice();
    ASSERT_EQ(PortOfSlot(0), p0);
    EXPECT_TRUE(trace.Contains("######### - port " + std::to_string(p0) +
                               ": what was entered for its earlier drive is forgotten\n"))
        << trace.All();

    // Slot 0's request closed: its new drive holds nothing.
    answers.answers = {{}, {}};
    answers.n = 0;
    prompt_.Clear();
    given.clear();
    form.ExecuteButtonClick();
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>{
                  QStringLiteral("No serial number was entered for Port %1 (Device 1).\nNo run was started.").arg(p0)});
    EXPECT_TRUE(given.empty());
    // Slot 1's drive stayed: a closed request keeps its number.
    answers.answers = {c, {}};
    answers.n = 0;
    prompt_.Clear();
    form.ExecuteButtonClick();
    EXPECT_TRUE(prompt_.Messages().empty());
    EXPECT_EQ(given, (std::vector<std::string>{c.toStdString(), b.toStdString()}));
    form.Engine()->SetWorkersJoinedHook({});
    SetBarcodeRequests(nullptr);
}

// A START that ran nothing prints no run log's path as this run's: "no run"
// and whether an earlier run's file is there.
TEST_F(UnattendedTest, AStartThatRanNothingSaysThereWasNoRun) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("IDEMACapacity", "30"); // START's HSPD check refuses
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier run's file" : "no file");
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        Unattended unattended({true, {}}, out_, err_);
        TMainForm form;
        unattended.Watch(form);
        Open(form);
        WriteSystemImage(form);
        if (earlier) std::ofstream(form.RunLog().file, std::ios::binary) << "rows\r\n";
        EXPECT_EQ(unattended.ExitStatus(Exec(unattended)), kExitBoxAnswered);
        const std::string out = Written(out_);
        const std::string said = earlier ? "Lineforge: no run, run log " + form.RunLog().file + " unchanged\n"
                                         : "Lineforge: no run, no run log\n";
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find("Lineforge: run log "), std::string::npos) << out;
    }
}

// The program's end cannot save the settings file (marked read-only after a
// good run): the box's text on the error stream and the box's status, as
// main takes them after the event loop.
TEST_F(UnattendedTest, AnExitSaveThatFailsEndsWithTheBoxStatus) {
    AddDrives(1);
    Unattended unattended({true, {}}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    Open(form);
    const int rc = Exec(unattended);
    ASSERT_EQ(unattended.ExitStatus(rc), 0);
    ASSERT_EQ(::chmod(Tool("ZEDERE.ini").c_str(), 0444), 0);
    EXPECT_FALSE(form.SaveAtExit(&form));
    ::chmod(Tool("ZEDERE.ini").c_str(), 0644);
    EXPECT_EQ(unattended.ExitStatus(rc), kExitBoxAnswered);
    EXPECT_EQ(Written(err_), std::string("Lineforge: ") + kSettingsNotSaved + "cannot write \"" +
                                 Tool("ZEDERE.ini") + "\": the file is read-only (mode 0444)\n");
    // The end's saves run once: the window's destructor does not tell again.
    EXPECT_FALSE(form.SaveAtExit(&form));
    EXPECT_EQ(unattended.Answered(), 1);
}

// Not unattended: the window's own prompt answers, nothing is printed.
TEST_F(UnattendedTest, AnAttendedStartLeavesTheBoxesToTheWindow) {
    AddDrives(1);
    Unattended unattended({}, out_, err_);
    TMainForm form;
    unattended.Watch(form);
    ui::GetPrompt().Error(nullptr, QStringLiteral("Check Thermal setting fail!"));
    EXPECT_EQ(prompt_.Messages(), (std::vector<QString>{QStringLiteral("Check Thermal setting fail!")}));
    EXPECT_EQ(unattended.Answered(), 0);
    EXPECT_EQ(Written(err_), "");
}

} // namespace
} // namespace qd::lineforge
