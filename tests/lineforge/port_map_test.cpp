/*
 * Checks which port each device slot shows, and the window behaviour that hangs on it. The first
 * tests call free functions on local tables and records. The window tests build a TMainForm over
 * simulated drives, scan with EnumUSBDevice and read the result from global state and widgets.
 * Slot tables are indexed from 0 and hold ports counted from 0, while typed device numbers and the
 * DevicePortMap_ keys count slots from 1; an empty entry is NO_PORT, stored as 65535.
 * Settings-file keys are written before the form is built, and globals are changed after it.
 */
#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/main_window/barcode_request.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/port_mapping.h"
#include "lineforge/settings_pages/read_ini.h"
#include "lineforge/main_window/remote_control.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/widgets.h"
#include "sorting/sort_grading.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::MainFormTest;

// ---- Pure rules -------------------------------------------------------------

TEST(SequenceEdits, TheFirstFaultInSlotOrderIsReported) {
    // An edit's place in the vector is its slot; the flag tells whether the edit is enabled. Empty
    // text is a fault for an enabled edit only, but a number out of range is refused in a disabled
    // one too.
    struct Case {
        std::vector<SequenceEdit> edits;
        std::string message;
    };
    const std::string empty = "Device number can't be empty!";
    const std::string range = "Device number must be 1 to 16!";
    const std::string dup = "Device number is duplicated!";
    // The check stops at the first faulty slot instead of ranking the kinds of fault. With "1",
    // "99", "1" slot 1 is out of range before slot 2 repeats slot 0, so the range message wins.
    // Blanks around a number are dropped: " 16 " is good and "  " counts as empty. Text such as
    // "x1" is treated as out of range, not as empty.
    const Case cases[] = {
        {{{true, "0"}}, range},
        {{{true, "17"}}, range},
        {{{true, "-1"}}, range},
        {{{false, "17"}}, range}, // disabled or not
        {{{true, "x1"}}, range},
        {{{true, ""}}, empty},
        {{{true, "  "}}, empty},
        {{{true, "3"}, {true, "3"}}, dup},
        {{{true, "2"}, {false, ""}, {true, " 16 "}}, ""}, // a slot without a drive is skipped
        {{{true, ""}, {true, "17"}}, empty},              // slot 0 first
        {{{true, "1"}, {true, "99"}, {true, "1"}}, range},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edits.size());
        EXPECT_EQ(CheckSequenceEdits(c.edits), c.message);
    }
}

// The typed number selects the entry and the slot's current port becomes its value, so
// custom[number - 1] = map[slot]. Slot 0 shows port 7 and is typed 2, which gives custom[1] = 7;
// slot 1 shows port 3 and is typed 1, which gives custom[0] = 3. Port 9 is not ready, so its
// number 5 leaves custom[4] empty.
TEST(SequenceEdits, TheTypedNumbersBecomeTheCustomTable) {
    SlotTable map = EmptySlotTable();
    map[0] = 7;
    map[1] = 3;
    map[2] = 9; // its drive is not ready
    std::array<bool, MAX_PORTS> ready{};
    ready[7] = ready[3] = true;
    const std::vector<SequenceEdit> edits = {{true, "2"}, {true, "1"}, {true, "5"}};
    const SlotTable custom = CustomTableFromSequence(edits, map, ready);
    SlotTable want = EmptySlotTable();
    want[1] = 7;
    want[0] = 3;
    EXPECT_EQ(custom, want);
}

// The reverse lookup from port to typed number. Port 5 stands at indexes 2 and 6, and the later
// one counts: 6 + 1 = 7. A port that is not in the table gives 0, which no slot can have because
// numbers start at 1.
TEST(SequenceEdits, ThePortsNumberIsItsLastEntry) {
    SlotTable custom = EmptySlotTable();
    custom[2] = 5;
    custom[6] = 5;
    EXPECT_EQ(SequenceNumberOf(custom, 5), 7);
    EXPECT_EQ(SequenceNumberOf(custom, 4), 0);
}

TEST(PortMapFile, WrittenKeysAreReadBackAndNoneLeavesTheEntry) {
    // The process id in the directory name keeps test processes that run at the same time out of
    // each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qd_pm_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "map.ini").string();
    // A key in a foreign section, written first, shows that storing the map changes its own keys
    // and does not replace the file.
    ASSERT_TRUE(settings::WriteProfileString(path, "Other", "Keep", "yes"));
    SlotTable custom = EmptySlotTable();
    custom[0] = 12;
    custom[15] = 4;
    std::string error;
    ASSERT_TRUE(WritePortMapFile(path, custom, &error)) << error;
    settings::ProfileFile f;
    ASSERT_TRUE(f.Load(path));
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_1", ""), "12");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_2", ""), "65535");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_16", ""), "4");
    EXPECT_EQ(f.ReadString("Other", "Keep", ""), "yes");

    // Third key 65535, fifth missing: both entries keep what they held.
    const std::string other = (dir / "other.ini").string();
    // Merging treats 65535 and a missing key alike: neither clears an entry. That differs from
    // ReadPortMapKeys, which sets the entry to 65535 in both cases.
    ASSERT_TRUE(settings::WriteProfileStrings(
        other, "Setting",
        {{"DevicePortMap_1", "3"}, {"DevicePortMap_3", "65535"}, {"DevicePortMap_4", "8"}}));
    // Entries 2 and 4 are filled beforehand, since on an empty table a kept entry and a cleared
    // one would look the same.
    SlotTable loaded = EmptySlotTable();
    loaded[2] = 6;
    loaded[4] = 11;
    ASSERT_TRUE(MergePortMapFile(other, loaded));
    EXPECT_EQ(loaded[0], 3);
    EXPECT_EQ(loaded[2], 6);
    EXPECT_EQ(loaded[3], 8);
    EXPECT_EQ(loaded[4], 11);
    EXPECT_FALSE(MergePortMapFile((dir / "missing.ini").string(), loaded));
    fs::remove_all(dir);
}

TEST(PortMapKeys, TheSettingsFilesKeysWithDefaultsForMissingOrNoNumber) {
    settings::ProfileFile f;
    // The text starts with a UTF-8 byte order mark and has CRLF line ends; the section name must
    // still be recognised and the values must come out without the line end.
    f.LoadText("\xEF\xBB\xBF[Setting]\r\nEnCustomizePortMap=1\r\nDevicePortMap_1=3\r\nDevicePortMap_2=x\r\n"
               "DevicePortMap_16=12\r\n[Other]\r\nDevicePortMap_3=9\r\n");
    uint8_t enabled = 0;
    SlotTable custom{};
    // A filler that is neither a value of the file nor the default shows that the read sets the
    // entries checked below, whatever they held before.
    custom.fill(7);
    ReadPortMapKeys(f, enabled, custom);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(custom[0], 3);
    EXPECT_EQ(custom[1], 65535) << "no number";
    EXPECT_EQ(custom[2], 65535) << "only in another section";
    EXPECT_EQ(custom[15], 12);
    // Loading again replaces the earlier text. With no keys left, the switch falls back to 0 and
    // entry 0 to 65535; nothing of the first read may remain.
    f.LoadText("[Setting]\r\n");
    ReadPortMapKeys(f, enabled, custom);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(custom[0], 65535);
}

// A record is three little-endian 32-bit words: the message, then the two values handed back in w
// and l. The buffer has a 13th byte so that a record one byte too long can be offered as well.
TEST(RemoteRecord, OnlyTwelveBytesOfTheRemoteControlMessage) {
    uint8_t r[13];
    PutLe32(r, WM_REMOTE_CONTROL);
    PutLe32(r + 4, 7);
    PutLe32(r + 8, 0x10001);
    r[12] = 0;
    uint32_t w = 0, l = 0;
    ASSERT_TRUE(DecodeRemoteRecord(std::span<const uint8_t>(r, 12), w, l));
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(l, 0x10001u);
    // Both outputs are cleared here so that the last check can show that the refused records wrote
    // nothing into them.
    w = l = 0;
    EXPECT_FALSE(DecodeRemoteRecord(std::span<const uint8_t>(r, 11), w, l));
    EXPECT_FALSE(DecodeRemoteRecord(std::span<const uint8_t>(r, 13), w, l));
    EXPECT_FALSE(DecodeRemoteRecord({}, w, l));
    // Now the length is right and only the message differs, so this refusal comes from the message
    // word alone.
    PutLe32(r, WM_MASK_INPUTBOX);
    EXPECT_FALSE(DecodeRemoteRecord(std::span<const uint8_t>(r, 12), w, l));
    EXPECT_EQ(w, 0u) << "a refused record gives nothing";
}

TEST(BarcodeAtScan, ToolModesAskUnderTheirOwnSettings) {
    struct Case {
        BarcodeRule rule;
        bool burnedEmpty;
        bool asks;
    };
    // The values are positional: input mode, tool mode, serial-number mode, barcode check, check
    // enabled, and the two modify switches.
    auto r = [](int mode, int tool, int sn, int check, bool enCheck, bool modDev, bool modSn) {
        return BarcodeRule{mode, tool, sn, check, enCheck, modDev, modSn};
    };
    // Tool modes 0 and 1 ask with input mode 0, serial-number mode 5 and an empty burned number.
    // Tool mode 2 looks at the check value and its enable flag instead, and asks even when a
    // number is already burned. Tool mode 3 needs both modify switches besides serial-number mode
    // 5. Tool mode 4 does not ask, even with every switch on.
    const Case cases[] = {
        {r(0, 0, 5, 0, false, false, false), true, true},
        {r(0, 1, 5, 0, false, false, false), true, true},
        {r(0, 0, 5, 0, false, false, false), false, false}, // already has its serial number
        {r(0, 0, 4, 0, false, false, false), true, false},
        {r(1, 0, 5, 0, false, false, false), true, false}, // other input mode
        {r(0, 2, 0, 1, true, false, false), false, true},
        {r(0, 2, 0, 1, false, false, false), true, false},
        {r(0, 2, 0, 0, true, false, false), true, false},
        {r(0, 3, 5, 0, false, true, true), true, true},
        {r(0, 3, 5, 0, false, true, false), true, false},
        {r(0, 3, 4, 0, false, true, true), true, false},
        {r(0, 4, 5, 0, true, true, true), true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(AsksBarcodeAtScan(c.rule, c.burnedEmpty), c.asks);
    }
}

TEST(DnResult, ThresholdsHighlightAndLinesFollowTheFigures) {
    SortStat stat{};
    stat[0] = 14; // TBB
    stat[1] = 0;  // ECC
    stat[2] = 3;  // PF
    stat[3] = 0;  // EF
    stat[8] = 40; // HT
    // The fourth argument is added to the temperature: 40 - 5 gives the 35 shown. The thresholds
    // come in the order LBB, PF, EF, ECC, which is not the order of the figures in stat, where ECC
    // is index 1, PF 2 and EF 3. PF 3 reaches its threshold of 3, so reaching it is enough.
    const DnResult a = ComputeDnResult(0, stat, true, -5, {0, 3, 0, 0});
    EXPECT_TRUE(a.highlight);
    ASSERT_EQ(a.lines.size(), 7u);
    const char* texts[] = {"[FW]LBB:0", "[RDT]", "TBB: 14", "PF: 3", "EF: 0", "ECC: 0", "HT: 35 'C"};
    const bool red[] = {false, false, false, true, false, false, false};
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(a.lines[k].text, texts[k]);
        EXPECT_EQ(a.lines[k].red, red[k]) << k;
    }
    // One below the threshold of 3 ends the highlight; TBB is still 14, but it has no threshold of
    // its own.
    stat[2] = 2;
    EXPECT_FALSE(ComputeDnResult(0, stat, true, 0, {0, 3, 0, 0}).highlight);
    // Each threshold against its own value; 0 is off.
    EXPECT_TRUE(ComputeDnResult(5, stat, true, 0, {5, 0, 0, 0}).highlight);
    EXPECT_FALSE(ComputeDnResult(4, stat, true, 0, {5, 0, 0, 0}).highlight);
    stat[3] = 1;
    EXPECT_TRUE(ComputeDnResult(0, stat, true, 0, {0, 0, 1, 0}).highlight);
    stat[1] = 9;
    EXPECT_TRUE(ComputeDnResult(0, stat, true, 0, {0, 0, 0, 9}).highlight);
    EXPECT_FALSE(ComputeDnResult(0, stat, true, 0, {0, 0, 0, 10}).highlight);
    EXPECT_FALSE(ComputeDnResult(100, stat, true, 0, {}).highlight);
}

// Figures that were not read: the [RDT] lines say so, none of them is red or
// reaches its threshold; the bad-unit total of the run stays as it is.
TEST(DnResult, FiguresNotReadSaySoAndReachNoThreshold) {
    // The figures are chosen to reach the PF, EF and ECC thresholds exactly (3, 1 and 9), so the
    // false "read" flag is the one thing that prevents the highlight.
    SortStat stat{};
    stat[0] = 14;
    stat[1] = 9;
    stat[2] = 3;
    stat[3] = 1;
    stat[8] = 40;
    const DnResult r = ComputeDnResult(7, stat, false, -5, {0, 3, 1, 9});
    EXPECT_FALSE(r.highlight);
    ASSERT_EQ(r.lines.size(), 7u);
    const char* texts[] = {"[FW]LBB:7", "[RDT]", "TBB: not read", "PF: not read", "EF: not read",
                           "ECC: not read", "HT: not read"};
    // The first line is red with 7 units although its threshold is 0 and the page is not
    // highlighted: a line's colour and the highlight are decided separately.
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(r.lines[k].text, texts[k]);
        EXPECT_EQ(r.lines[k].red, k == 0) << k;
    }
    // The run's own total still reaches its threshold.
    EXPECT_TRUE(ComputeDnResult(7, stat, false, 0, {7, 0, 0, 0}).highlight);
    EXPECT_FALSE(ComputeDnResult(6, stat, false, 0, {7, 0, 0, 0}).highlight);
}

// ---- The window ---------------------------------------------------------------

class PortMapTest : public MainFormTest {
  protected:
    // Call this before the TMainForm is built: the form takes these keys from the file while it
    // starts. An ASSERT that fails here leaves this helper only, and the test itself runs on.
    void SetSetting(const char* section, const char* key, const char* value) {
        ASSERT_TRUE(settings::WriteProfileString(Tool("ZEDERE.ini"), section, key, value));
    }
    // Looked up by object name, so a renamed widget gives a null pointer here.
    static QToolButton* SequenceButton(TMainForm& f) {
        return f.findChild<QToolButton*>(QStringLiteral("SequenceSpeedButton"));
    }
    static QPushButton* SavePort(TMainForm& f) {
        return f.findChild<QPushButton*>(QStringLiteral("SavePortButton"));
    }
};

using fixture::RunningRun;

TEST_F(PortMapTest, TheSequenceButtonSwitchesCustomMappingAndIsUndoneDuringARun) {
    AddDrives(3);
    // Declared before the form, so that it is destroyed after it; the form is given its address.
    RunningRun run;
    TMainForm form(&run);
    form.EnumUSBDevice();
    g_CustomizePortMap[0] = 2; // slot 0 shows port 2 once mapping is on
    // Switching the mapping on scans again, hence the count of 2. Slot 0 takes port 2 from the
    // table and the ports that the table does not name fill the remaining slots, so slot 1 shows
    // port 0. Slot 5 has no drive and its edit stays disabled.
    SequenceButton(form)->click();
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_TRUE(SequenceButton(form)->isChecked());
    EXPECT_TRUE(SavePort(form)->isEnabled());
    EXPECT_EQ(form.ScanCount(), 2);
    EXPECT_EQ(g_DeviceToPortMap[0], 2);
    EXPECT_EQ(g_DeviceToPortMap[1], 0);
    SlotControls& c = form.Slots();
    EXPECT_TRUE(c.DeviceSequenceEdit[0]->isEnabled());
    EXPECT_EQ(c.DeviceSequenceEdit[0]->text(), "1");
    EXPECT_EQ(c.BlockDeviceSequenceEdit[0]->text(), "1");
    EXPECT_EQ(c.DeviceSequenceEdit[1]->text(), ""); // a port no slot names: its number is to be typed
    EXPECT_FALSE(c.DeviceSequenceEdit[5]->isEnabled());

    // A checkable button flips its own state on a click, before any handler can object. During a
    // run the form must therefore set the check mark back as well as leave the mapping alone, and
    // it must not scan.
    run.running = true;
    SequenceButton(form)->click();
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_TRUE(SequenceButton(form)->isChecked());
    form.ManualClick();
    EXPECT_TRUE(SequenceButton(form)->isChecked());
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_EQ(form.ScanCount(), 2);

    run.running = false;
    form.ManualClick(); // the menu acts as the button
    EXPECT_EQ(g_EnCustomizePortMap, 0);
    EXPECT_FALSE(SequenceButton(form)->isChecked());
    EXPECT_FALSE(SavePort(form)->isEnabled());
    EXPECT_FALSE(c.DeviceSequenceEdit[0]->isEnabled());
    EXPECT_EQ(c.DeviceSequenceEdit[0]->text(), "");
    EXPECT_EQ(g_DeviceToPortMap[0], 0); // plain again
}

TEST_F(PortMapTest, AutoMappingLearnsTheInsertionOrder) {
    // The drives are added, which gives them ports 0 to 2, and then taken out, so that the test
    // can plug them in again in an order of its own.
    AddDrives(3);
    for (const char* d : {"d1", "d2", "d3"})
        ASSERT_TRUE(world_->Unplug(d));
    TMainForm form;
    // Answering No to the question must leave both collecting and custom mapping off.
    prompt_.Queue(ui::PromptAnswer::No());
    form.AutoClick();
    EXPECT_EQ(b_AutoPortMapping, 0);
    EXPECT_EQ(g_EnCustomizePortMap, 0);
    EXPECT_FALSE(SavePort(form)->isEnabled());

    std::vector<QString> prompts;
    bool collecting = false;
    // AutoClick does not return until its dialog is closed, so the drives have to be inserted from
    // inside its event loop. The timer is set beforehand and fires once that loop runs.
    QTimer::singleShot(0, &form, [&] {
        collecting = g_AutoMapForm->isVisible() && b_AutoPortMapping == 1;
        // The insertion order is d3, d1, d2, that is ports 2, 0, 1, and this becomes the table's
        // first three entries. Each scan takes up one new drive, after which the prompt asks for
        // the next: the "2nd" after the first insertion.
        for (const char* d : {"d3", "d1", "d2"}) {
            ASSERT_TRUE(world_->Plug(d));
            form.EnumUSBDevice();
            prompts.push_back(g_AutoMapForm->PromptLabel()->text());
        }
        g_AutoMapForm->CloseButton()->click();
    });
    g_CustomizePortMap[5] = 9; // an old table is forgotten
    prompt_.Queue(ui::PromptAnswer::Yes());
    form.AutoClick();
    // Two calls, because the question answered with No at the start is counted too.
    ASSERT_EQ(prompt_.Calls().size(), 2u);
    EXPECT_EQ(prompt_.Calls()[1].caption, "Auto Port Mapping");
    EXPECT_TRUE(collecting);
    EXPECT_EQ(prompts, (std::vector<QString>{"Please insert the 2nd device!", "Please insert the 3rd device!",
                                             "Please insert the 4th device!"}));
    SlotTable want = EmptySlotTable();
    want[0] = 2;
    want[1] = 0;
    want[2] = 1;
    EXPECT_EQ(g_CustomizePortMap, want);
    EXPECT_EQ(g_DeviceToPortMap[0], 2);
    EXPECT_EQ(g_DeviceToPortMap[1], 0);
    EXPECT_EQ(g_DeviceToPortMap[2], 1);
    EXPECT_EQ(b_AutoPortMapping, 0);
    EXPECT_EQ(g_EnCustomizePortMap, 1);
    EXPECT_TRUE(SequenceButton(form)->isChecked());
    EXPECT_TRUE(SavePort(form)->isEnabled()) << "the learnt order can be saved at once";
    // The prompt is back at its first text, so a second round does not begin with the "4th device"
    // left by this one.
    EXPECT_EQ(g_AutoMapForm->PromptLabel()->text(), kAutoMapFirstPrompt);
    EXPECT_FALSE(g_AutoMapForm->isVisible());

    // Closed by Esc instead of its button: collecting ends all the same.
    QTimer::singleShot(0, &form, [&] { g_AutoMapForm->reject(); });
    prompt_.Queue(ui::PromptAnswer::Yes());
    form.AutoClick();
    EXPECT_EQ(b_AutoPortMapping, 0);
}

TEST_F(PortMapTest, SavePortRefusesBadNumbersAndStoresGoodOnes) {
    AddDrives(2);
    const std::string mapFile = (dir_ / "ports.ini").string();
    ASSERT_TRUE(settings::WriteProfileString(mapFile, "Setting", "DevicePortMap_1", "65535"));
    TMainForm form;
    form.EnumUSBDevice();
    SequenceButton(form)->click();
    ASSERT_EQ(g_EnCustomizePortMap, 1);
    // The Save button writes to this path without asking for a file, so it must name the test's
    // file before the first click.
    qd::CopyText(AP_Param.PortNumIniPath, mapFile);
    SlotControls& c = form.Slots();
    // A refused entry must change nothing, so every bad case is compared with this copy. The
    // button also has to stay enabled, or the operator could not correct the number and save
    // again.
    const SlotTable before = g_CustomizePortMap;
    struct Case {
        const char* first;
        const char* second;
        const char* message;
    };
    const Case cases[] = {{"0", "1", "Device number must be 1 to 16!"},
                          {"17", "1", "Device number must be 1 to 16!"},
                          {"-1", "1", "Device number must be 1 to 16!"},
                          {"", "1", "Device number can't be empty!"},
                          {"3", "3", "Device number is duplicated!"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.first);
        prompt_.Clear();
        c.DeviceSequenceEdit[0]->setText(k.first);
        c.DeviceSequenceEdit[1]->setText(k.second);
        SavePort(form)->click();
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>{k.message});
        EXPECT_TRUE(SavePort(form)->isEnabled());
        EXPECT_EQ(g_CustomizePortMap, before);
    }
    prompt_.Clear();
    // The two drives swap places: port 0 gets number 2 and port 1 gets number 1. In the file
    // DevicePortMap_1 becomes 1 and DevicePortMap_2 becomes 0. Port 0 is a real port, which is why
    // an unused entry is 65535 and not 0.
    c.DeviceSequenceEdit[0]->setText("2");
    c.DeviceSequenceEdit[1]->setText("1");
    SavePort(form)->click();
    EXPECT_TRUE(prompt_.Messages().empty());
    SlotTable want = EmptySlotTable();
    want[1] = 0;
    want[0] = 1;
    EXPECT_EQ(g_CustomizePortMap, want);
    EXPECT_EQ(g_DeviceToPortMap[0], 1); // at once: the refresh maps by the new table
    EXPECT_EQ(g_DeviceToPortMap[1], 0);
    EXPECT_TRUE(SavePort(form)->isEnabled());
    settings::ProfileFile f;
    ASSERT_TRUE(f.Load(mapFile));
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_1", ""), "1");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_2", ""), "0");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_3", ""), "65535");
}

TEST_F(PortMapTest, SaveAndLoadPortMappingFiles) {
    AddDrives(0);
    TMainForm form;
    std::vector<std::string> mirror;
    // The two callbacks write into one list, so the test sees their order too: a save first takes
    // the window's values into the settings and then shows the settings in the window.
    form.SetSettingsMirror({[&] { mirror.push_back("ui2struct"); }, [&] { mirror.push_back("struct2ui"); }});
    g_CustomizePortMap = EmptySlotTable();
    g_CustomizePortMap[3] = 42;
    const std::string saved = (dir_ / "saved.ini").string();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(saved)));
    form.SavePortMappingClick();
    EXPECT_EQ(mirror, (std::vector<std::string>{"ui2struct", "struct2ui"}));
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].file.filter, "INI file(*.ini)|*.ini");
    EXPECT_EQ(prompt_.Calls()[0].file.defaultExt, ".ini");
    EXPECT_STREQ(AP_Param.PortNumIniPath, saved.c_str());
    settings::ProfileFile f;
    ASSERT_TRUE(f.Load(saved));
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_4", ""), "42");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_1", ""), "65535");

    // A file that cannot be written is reported and does not become the port-map file.
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString((dir_ / "no" / "such" / "x.ini").string())));
    form.SavePortMappingClick();
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_STREQ(AP_Param.PortNumIniPath, saved.c_str());

    // Load: the flash list's name (any case) is refused.
    prompt_.Clear();
    const std::string flash = (dir_ / "FLASH.INI").string();
    // The file holds a usable port number, so entry 0 staying NO_PORT proves that the name alone
    // caused the refusal.
    ASSERT_TRUE(settings::WriteProfileString(flash, "Setting", "DevicePortMap_1", "5"));
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(flash)));
    form.LoadPortMappingClick();
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>{
                  "The file is a setting file for flash, please choose a correct setting file for MP tool!"});
    EXPECT_EQ(g_CustomizePortMap[0], NO_PORT);

    const std::string other = (dir_ / "other.ini").string();
    // Entry 0 is replaced by 5, while 65535 for the fourth key leaves the 42 set earlier in place.
    ASSERT_TRUE(settings::WriteProfileStrings(other, "Setting",
                                              {{"DevicePortMap_1", "5"}, {"DevicePortMap_4", "65535"}}));
    prompt_.Clear();
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(other)));
    const int scans = form.ScanCount();
    form.LoadPortMappingClick();
    EXPECT_EQ(g_CustomizePortMap[0], 5);
    EXPECT_EQ(g_CustomizePortMap[3], 42);
    EXPECT_STREQ(AP_Param.PortNumIniPath, saved.c_str()); // loading does not adopt the file
    EXPECT_EQ(form.ScanCount(), scans + 1);
}

// Records the questions and what the window looked like when each was asked.
class RecordingBarcode final : public BarcodeRequests {
  public:
    explicit RecordingBarcode(TMainForm& form) : form_(form) {}
    // Called from within a scan. It runs checks of its own at that moment, since what it looks at
    // has changed again by the time the scan returns.
    bool AskSerialNumber(int port, int device) override {
        asked.push_back({port, device});
        // The scan lock is free for others while the dialog is up...
        std::thread other(
            [this] { lockFree.push_back(static_cast<bool>(platform::AcquireNamedLock("RODIVavir", 0))); });
        // Joining here makes sure that the other thread's entry in lockFree is complete before the
        // scan goes on and the test reads the list.
        other.join();
        // ...the panels are not drawn yet, and no scan starts inside.
        labels.push_back(form_.Slots().DeviceLabel[0]->text());
        // A scan started from the question has to be turned away; otherwise it would ask again and
        // call itself without end. An unchanged scan count shows that it was.
        const int scans = form_.ScanCount();
        form_.EnumUSBDevice();
        nested.push_back(form_.ScanCount() != scans);
        return true;
    }
    std::vector<std::pair<int, int>> asked;
    std::vector<bool> lockFree;
    std::vector<QString> labels;
    std::vector<bool> nested;

  private:
    TMainForm& form_;
};

TEST_F(PortMapTest, ScanAsksForSerialNumbersAfterReleasingTheLockAndBeforeTheRedraw) {
    AddDrives(2);
    TMainForm form;
    RecordingBarcode barcode(form);
    SetBarcodeRequests(&barcode);
    // With these three values and drives that have no burned number, the rule for tool mode 0 asks
    // once per drive. This mode hands over no device number.
    AP_INIState.ToolMode = 0;
    AP_INIState.SNInputMode = 5;
    AP_INIState.BarCodeInputMode = 0;
    form.EnumUSBDevice();
    EXPECT_EQ(barcode.asked, (std::vector<std::pair<int, int>>{{0, kNoDeviceNumber}, {1, kNoDeviceNumber}}));
    EXPECT_EQ(barcode.lockFree, (std::vector<bool>{true, true}));
    EXPECT_EQ(barcode.labels, (std::vector<QString>{"Device1", "Device1"})); // as built
    EXPECT_EQ(barcode.nested, (std::vector<bool>{false, false}));
    EXPECT_EQ(form.Slots().DeviceLabel[0]->text(), "1000 MB");

    // Mode 2: per mapped slot with its number, only when the count is the expected one.
    barcode.asked.clear();
    AP_INIState.BarCodeInputMode = 2;
    // Two drives are present but three are expected, so nothing is asked. With the expected count
    // at 2 each mapped slot is asked for, as port and slot number from 1: {0, 1} and {1, 2}.
    AP_INIState.BarCodeInputMaxCnt = 3;
    form.EnumUSBDevice();
    EXPECT_TRUE(barcode.asked.empty());
    AP_INIState.BarCodeInputMaxCnt = 2;
    form.EnumUSBDevice();
    EXPECT_EQ(barcode.asked, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    // The registered object is a local of this test, so the global pointer has to be cleared
    // before it goes out of scope.
    SetBarcodeRequests(nullptr);
}

TEST_F(PortMapTest, TheOldSerialNumberIsReadForPavoAndBlankWhenIdentifyFails) {
    AddDrives(2);
    TMainForm form;
    AP_INIState.EnPavo = 1;
    form.EnumUSBDevice();
    // The serial number fills the 20 characters of the Identify field, with a blank at the end as
    // padding.
    EXPECT_STREQ(AP_Instance[0].OldSN, "SIM0000000000000001 ");
    EXPECT_EQ(AP_Instance[0].bIsRomCode, 0);

    // The drive fails the old serial number's Identify only: the fault is
    // armed when the scan reaches the port's extras (after the two mode probes).
    struct ArmOnTrace final : platform::TraceSink {
        sim::DriveModel* model = nullptr;
        sim::FaultKind kind{};
        void Write(std::string_view text) override {
            if (text.find("Port 1 is NVMe device!") == std::string_view::npos) return;
            sim::FaultRule fault;
            fault.site = sim::FaultSite::Admin;
            fault.code = 0x06; // Identify
            fault.kind = kind;
            fault.shortBytes = 8;
            fault.skip = 2;
            fault.times = -1; // the read is retried
            model->Faults().Add(fault);
        }
    };
    // Once the drive answers with an error status and once the transfer itself fails; both must
    // end in the same blank number.
    for (sim::FaultKind kind : {sim::FaultKind::NvmeStatus, sim::FaultKind::TransportError}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto arm = std::make_shared<ArmOnTrace>();
        arm->model = sim::ModelOf(*world_->FindDrive("d2")).get();
        arm->kind = kind;
        auto previous = platform::SetTraceSink(arm);
        // Old text is planted first, so the 20 blanks must come from this scan and not from an
        // earlier state.
        std::memcpy(AP_Instance[1].OldSN, "stale", 6);
        form.EnumUSBDevice();
        platform::SetTraceSink(previous);
        // The rule has no limit on its uses, so it must be removed before the next round adds its
        // own.
        arm->model->Faults().Clear();
        // Failing to read the old number does not cost the drive its place: it still counts as
        // present.
        EXPECT_EQ(g_PortDevInfo[1].bDrivePresent, 1);
        EXPECT_EQ(std::string(AP_Instance[1].OldSN), std::string(20, ' '));
    }
    EXPECT_STREQ(AP_Instance[0].OldSN, "SIM0000000000000001 ");
}

TEST_F(PortMapTest, TheDetailPageShowsEachSlotsResult) {
    AddDrives(2);
    SetSetting("Setting", "EnDNUI", "1");
    TMainForm form;
    ASSERT_EQ(form.EnDNUI(), 1);
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    EXPECT_TRUE(pages->isTabVisible(0));
    AP_INIState.ToolMode = 0;
    form.EnumUSBDevice();
    QTextEdit* box1 = DnResultBox(&form, 0);
    QTextEdit* box2 = DnResultBox(&form, 1);
    ASSERT_TRUE(box1 && box2);
    EXPECT_EQ(DnButton(&form, 0)->text(), "Device1 Port 0");
    EXPECT_EQ(DnButton(&form, 2)->text(), "Device3 Port#");
    EXPECT_EQ(ui::ToBgr(box1->palette().color(QPalette::Base)), kYellow);

    // No run takes place; the results are set by hand and UpdateDrawPanel turns them into text and
    // colour. Slot 0 passes with PF at its threshold of 3 and gets the highlight colour instead of
    // lime. Slot 1 failed and shows its label's text on red, without the figures.
    g_PortDevInfo[0].nStatus = STATUS_PASS;
    SortDevStat[0][2] = 3; // PF
    AP_INIState.DN_PFTh = 3;
    g_PortDevInfo[1].nStatus = STATUS_FAIL;
    g_PortDevInfo[1].nErrorItem = 127;
    g_PortDevInfo[1].nErrorCode = 127;
    form.UpdateDrawPanel();
    EXPECT_EQ(box1->toPlainText(), "[FW]LBB:0\n[RDT]\nTBB: 0\nPF: 3\nEF: 0\nECC: 0\nHT: 0 'C");
    EXPECT_EQ(ui::ToBgr(box1->palette().color(QPalette::Base)),
              ui::ToBgr(QApplication::palette().color(QPalette::Highlight)));
    EXPECT_EQ(ui::ToBgr(box2->palette().color(QPalette::Base)), kRed);
    EXPECT_EQ(box2->toPlainText(), form.Slots().DeviceLabel[1]->text());
    EXPECT_TRUE(box2->toPlainText().endsWith(" Stop"));

    SortDevStat[0][2] = 2;
    form.UpdateDrawPanel();
    EXPECT_EQ(ui::ToBgr(box1->palette().color(QPalette::Base)), kLime);
}

TEST_F(PortMapTest, WithoutTheDetailSettingItsPageStaysHiddenAndUntouched) {
    AddDrives(1);
    TMainForm form;
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    EXPECT_FALSE(pages->isTabVisible(0));
    form.EnumUSBDevice();
    // The drive was scanned, yet the button keeps "Port#" from its construction: the page is not
    // filled while it is hidden.
    EXPECT_EQ(DnButton(&form, 0)->text(), "Device1 Port#");
}

TEST_F(PortMapTest, TheNguidOfTheFirstFourSlotsIsShown) {
    AddDrives(1);
    TMainForm form;
    form.EnumUSBDevice();
    std::strcpy(g_PortDevInfo[0].sNGUID, "0011223344556677");
    AP_INIState.EnItem[9] = 1; // download: serial numbers are shown
    AP_INIState.ToolMode = 0;
    // The value 1 leaves the field blank although an NGUID is held; 2 shows it.
    AP_INIState.EnSetNGUID = 1;
    form.UpdateDrawPanel();
    EXPECT_EQ(form.Slots().MorVathDeviceNGUIDLabelEdit[0]->Text(), "");
    AP_INIState.EnSetNGUID = 2;
    form.UpdateDrawPanel();
    EXPECT_EQ(form.Slots().MorVathDeviceNGUIDLabelEdit[0]->Text(), "0011223344556677");
    // The settings are global and outlive the form, so the item is switched off again.
    AP_INIState.EnItem[9] = 0;
}

TEST_F(PortMapTest, ADoubleClickOnAListPanelRunsThatSlotAlone) {
    AddDrives(2);
    ForgetDeviceEvents();
    TMainForm form;
    form.FormCreate({}); // the buffers START loads the images into
    form.EnumUSBDevice();
    auto* start = form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"));
    std::vector<uint16_t> runs;
    // Notes the selected device at each start. It must be 2 for slot 1, counted from 1, while the
    // click is handled, and 0 again after the double click, so that a later START is not limited
    // to one device.
    QObject::connect(start, &QPushButton::clicked, [&] { runs.push_back(g_SelectedDevice); });
    auto dblClick = [&](int slot) {
        QMouseEvent ev(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.Slots().DevicePanel[slot], &ev);
    };
    prompt_.Queue(ui::PromptAnswer::Yes());
    dblClick(1);
    EXPECT_EQ(runs, std::vector<uint16_t>{2});
    EXPECT_EQ(g_SelectedDevice, 0);
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].text, "Are you sure to execute selected MP flow with Device 2!\n");
    EXPECT_EQ(prompt_.Calls()[0].caption, "Device 2 - Execute Selected MP Flow\n");

    prompt_.Queue(ui::PromptAnswer::No());
    dblClick(0);
    EXPECT_EQ(runs.size(), 1u);
    dblClick(5); // no drive: nothing asked
    EXPECT_EQ(prompt_.Calls().size(), 2u);
    // While START is disabled a double click must not even ask, so the number of questions stays
    // at 2.
    start->setEnabled(false);
    dblClick(0);
    EXPECT_EQ(prompt_.Calls().size(), 2u);
}

class RecordingWindows final : public SlotButtonWindows {
  public:
    void OpenCheckFlashTool(int slot, int port) override { calls.push_back({"cft", slot, port}); }
    void ReadSortResult(int slot, int port) override { calls.push_back({"sort", slot, port}); }
    void OpenDeviceInfo(int slot, int port) override { calls.push_back({"info", slot, port}); }
    // The defaulted comparison lets the test compare the whole list of calls at once, their order
    // included.
    struct Call {
        std::string what;
        int slot, port;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

TEST_F(PortMapTest, SlotButtonsOpenTheirWindowForTheSlotsPort) {
    AddDrives(2);
    TMainForm form;
    RecordingWindows windows;
    form.SetSlotButtonWindows(&windows);
    g_EnCustomizePortMap = 1;
    // Port 1 is taken by slot 0, so slot 1 gets port 0. The crossed pair tells a handler that
    // looks up the slot's port from one that passes the slot number on.
    g_CustomizePortMap[0] = 1; // slot 0 shows port 1
    form.EnumUSBDevice();
    SlotControls& c = form.Slots();
    c.CFTButton[0]->click();
    c.BlockSORTButton[1]->click();
    c.DeviceInfoBitBtn[1]->click();
    // Qt ignores click() on a disabled button, so it is enabled by hand first.
    c.MorVathDeviceInfoBitBtn[0]->setEnabled(true);
    c.MorVathDeviceInfoBitBtn[0]->click();
    // The handler is called directly, so the result does not depend on whether the button is
    // enabled; without a drive it must open nothing.
    form.CFTButtonClick(c.CFTButton[4]); // no drive in slot 4
    using C = RecordingWindows::Call;
    EXPECT_EQ(windows.calls, (std::vector<C>{{"cft", 0, 1}, {"sort", 1, 0}, {"info", 1, 0}, {"info", 0, 1}}));
}

TEST_F(PortMapTest, TheWatermarkFollowsTheWindowUnlessPlacedByTheSettings) {
    AddDrives(0);
    TMainForm form;
    QWidget watermark;
    watermark.setObjectName(QStringLiteral("WatermarkForm"));
    watermark.move(1, 1);
    form.show();
    // The events have to be processed before the position is compared, as the watermark is placed
    // in answer to the window's move.
    form.move(100, 60);
    QApplication::processEvents();
    EXPECT_EQ(watermark.pos(), QPoint(form.geometry().left() + 220, form.geometry().top()));
    // From here on the position belongs to the settings, and a further move of the window must
    // leave it alone.
    AP_INIState.WatermarkLocation = 1;
    const QPoint placed = watermark.pos();
    form.move(300, 80);
    QApplication::processEvents();
    EXPECT_EQ(watermark.pos(), placed);
}

TEST_F(PortMapTest, StartTrimsThePagesByTheSettings) {
    AddDrives(0);
    SetSetting("Setting", "EnCustomizePortMap", "1");
    SetSetting("Setting", "ToolModeSetting", "3");
    // The stored tool mode 2 is not among those that ToolModeSetting 3 lets through, so the form
    // starts in mode 0.
    SetSetting("Setting", "ToolMode", "2");
    SetSetting("Setting", "EnKBSO", "1");
    TMainForm form;
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    EXPECT_EQ(AP_INIState.ToolMode, 0);
    EXPECT_EQ(AP_INIState.EnDRAMless, 1);
    EXPECT_TRUE(SequenceButton(form)->isChecked());
    EXPECT_TRUE(SavePort(form)->isEnabled());
    EXPECT_EQ(pages->currentIndex(), 1);
    for (int tab : {0, 7, 8, 10})
        EXPECT_FALSE(pages->isTabVisible(tab)) << tab;
    EXPECT_TRUE(pages->isTabVisible(9)); // EnKBSO
    // Either of the two settings is enough to show pages 3 and 4.
    const bool engineering = AP_INIState.En_RDUI || AP_INIState.En_EngineeringUI;
    EXPECT_EQ(pages->isTabVisible(3), engineering);
    EXPECT_EQ(pages->isTabVisible(4), engineering);
    EXPECT_FALSE(form.findChild<QAction*>(QStringLiteral("MorvathSTM32Auto"))->isVisible());
    for (int s = 0; s < 16; ++s) {
        auto* panel = form.findChild<QLabel*>(QStringLiteral("ResultPanel%1").arg(s + 1));
        ASSERT_TRUE(panel);
        EXPECT_FALSE(panel->isEnabled());
        // The two groups of widgets are numbered differently: slot 0 has ResultPanel1, but
        // EasyResult_GB_00 and EasyResult_Memo_00 with two digits from 0.
        const QString n = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        auto* gb = form.findChild<QGroupBox*>(QStringLiteral("EasyResult_GB_") + n);
        ASSERT_TRUE(gb);
        EXPECT_FALSE(gb->isEnabled());
        auto* memo = form.findChild<QTextEdit*>(QStringLiteral("EasyResult_Memo_") + n);
        EXPECT_EQ(ui::ToBgr(memo->palette().color(QPalette::Base)), 0xC0C0C0u);
    }
    // The dialog already exists at start, hidden, so a later auto mapping only has to show it.
    ASSERT_TRUE(g_AutoMapForm);
    EXPECT_EQ(g_AutoMapForm->windowTitle(), "Auto Port Mapping");
    EXPECT_EQ(g_AutoMapForm->size(), QSize(250, 150));
    EXPECT_FALSE(g_AutoMapForm->isVisible());
}

TEST_F(PortMapTest, WithoutEngineeringSettingsTheirPagesAreHidden) {
    AddDrives(0);
    SetSetting("RDSetting", "En_RDUI", "0");
    SetSetting("RDSetting", "En_EngineeringUI", "0");
    {
        TMainForm form;
        auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
        EXPECT_FALSE(pages->isTabVisible(3));
        EXPECT_FALSE(pages->isTabVisible(4));
    }
    SetSetting("RDSetting", "En_RDUI", "1");
    TMainForm form;
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    EXPECT_TRUE(pages->isTabVisible(3));
    EXPECT_TRUE(pages->isTabVisible(4));
}

TEST_F(PortMapTest, TheToolModeSettingFixesOrNarrowsTheToolMode) {
    AddDrives(0);
    struct Case {
        const char* setting;
        const char* stored;
        int toolMode;
    };
    // Settings 1 and 2 fix the mode at 2 and 3, whatever is stored. Setting 3 keeps a stored 1 but
    // turns a stored 3 into 0. Setting 0 leaves the stored mode as it is.
    const Case cases[] = {{"1", "0", 2}, {"2", "1", 3}, {"3", "3", 0}, {"3", "1", 1}, {"0", "3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + "/" + c.stored);
        SetSetting("Setting", "ToolModeSetting", c.setting);
        SetSetting("Setting", "ToolMode", c.stored);
        TMainForm form;
        EXPECT_EQ(AP_INIState.ToolMode, c.toolMode);
    }
}

} // namespace
} // namespace qd::lineforge
