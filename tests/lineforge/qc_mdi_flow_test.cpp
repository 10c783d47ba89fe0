// The QC and MDI flows run by a port worker on simulated drives in their
// system firmware (port 0 native, ports 1..3 behind the bridges): the
// identity checks and their error records, the IDEMA count, the
// device-information block and what the drive makes of it, the sanitize
// poll, the go-on items after a failure, STOP, drive faults at commands in
// the middle of the flows, and the code-block check on the loader blocks of
// the drive on the port.
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/qc_mdi_flow.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/faults.h"
#include "sim/loader_layout.h"
#include "sim/nand.h"
#include "sim/sparse_store.h"
#include "tests/proc/flash_fixture.h"
#include "tests/proc/proc_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

// These serve both as port and as slot numbers, because RunWorker passes the port as dwPort and as
// dwDevice.
constexpr uint8_t kNative = 0, kBridge = 1;

// Stands in for the window a worker reports to. Device labels are kept in the order they arrive,
// so a test can tell whether an item announced itself; cycle labels are dropped. The mutex lets a
// worker on another thread write while a test reads.
class RecordingUi final : public WorkerUi {
  public:
    void SetCycleLabel(int, const std::string&, bool) override {}
    void SetDeviceLabel(int slot, const std::string& text) override {
        std::lock_guard lock(mu_);
        deviceLabels_.push_back({slot, text});
    }
    // Returns a copy made under the lock, so the caller can walk the list while more labels
    // arrive.
    std::vector<std::pair<int, std::string>> DeviceLabels() const {
        std::lock_guard lock(mu_);
        return deviceLabels_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<int, std::string>> deviceLabels_;
};

// Takes exactly n bytes, zeros included, so a comparison also covers the padding of a fixed-width
// field and not just the text before its terminator.
std::string Bytes(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A field of n characters: the text, then zeros.
std::string Zeroed(const std::string& text, size_t n) {
    std::string s = text;
    // resize also cuts, so a text longer than n loses its end and the result has n characters
    // either way.
    s.resize(n, '\0');
    return s;
}

// When the sanitize was started and when its status was read.
struct SanitizeTimes {
    std::mutex mu;
    uint64_t sanitizedAt = 0;
    std::vector<uint64_t> polls;
    // Installs an observer that writes into this object. The object must therefore live until the
    // last command sent to the controller; TearDown drops the observer afterwards. It takes the
    // controller's observer place, so a test uses either this or an observer of its own.
    void Watch(sim::NvmeController& c) {
        c.SetCommandObserver([this](const platform::NvmeCommand& cmd, bool admin) {
            std::lock_guard lock(mu);
            if (admin && cmd.opcode == kNvmeAdminSanitize) sanitizedAt = platform::NowMs();
            // The low byte of cdw10 is the log page identifier. Reads of other log pages, such as
            // the one for temperature, must not count as sanitize polls.
            if (admin && cmd.opcode == kNvmeAdminGetLogPage && (cmd.cdw10 & 0xFF) == kNvmeLogSanitizeStatus)
                polls.push_back(platform::NowMs());
        });
    }
};

// Holds four simulated drives and runs a worker on one of them at a time. A test first fills the
// global AP_INIState and the drive's identity or faults, then calls RunWorker, then reads the
// outcome from the port's item states (State), its error record (Record) and the slot's display
// (Display). These results live in globals, so a test that runs a worker twice has to reset
// whatever the second run is judged by.
class QcMdiFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(AllocPortBuffers());
        // The slot displays are shared by the tests, so a status or serial number from an earlier
        // test would otherwise still be there when one expects an empty text.
        for (int slot = 0; slot < 4; ++slot)
            SlotDisplays().Update(slot, [](SlotDisplay& d) { d = SlotDisplay{}; });
        for (uint8_t port = 0; port < 4; ++port) {
            world_.Run(port, FW_MODE_SYSTEM);
            auto& id = world_.Ctrl(port).MutableIdentity();
            // Thirteen characters, the length the serial number checks ask for; Identify pads it
            // with blanks to 20.
            id.serial = "AB12345678901";
            id.model = "QRT TEST MODEL";
            id.firmware = "FW1.0";
            // Every item the test did not switch on stays untouched.
            for (int row = 1; row <= ERROR_ROW_LAST_ITEM; ++row)
                g_PortDevInfo[port].nItemState[row] = kUntouched;
        }
        // The serial number a drive is to get comes from the slot's barcode.
        AP_INIState.SNInputMode = 5;
        AP_INIState.BarCodeInputMode = 1;
    }
    void TearDown() override {
        // The observers capture local variables of the test body, which are gone by now. They are
        // dropped before anything else is torn down, so no late command can call into them.
        for (uint8_t port = 0; port < 4; ++port)
            world_.Ctrl(port).SetCommandObserver(nullptr);
        FreePortBuffers();
    }

    // Switches items on and leaves the others as they are. A test that wants a different set for a
    // second run has to clear the old entries of EnItem itself.
    static void Enable(std::initializer_list<int> rows) {
        for (int row : rows)
            AP_INIState.EnItem[row] = 1;
    }
    static void Barcode(uint8_t slot, const char* sn) { CopyText(AP_INIState.sDeviceSerialNum[slot], sn); }

    // Runs one worker on port (its slot is the port number) to its end.
    int RunWorker(uint8_t port) {
        // The worker runs on the calling thread, and the call returns its exit code when the flow
        // has ended. That code tells how the worker ended, not whether the drive passed: a failed
        // drive also gives THREAD_EXIT_DONE.
        THREAD_PARAM param;
        param.dwPort = port;
        param.dwDevice = port;
        // The worker gets its own copy of the settings as they stand now, so a test must finish
        // changing AP_INIState before this call.
        param.AP_INIState_Thread = std::make_unique<AP_INI_STATE>(AP_INIState);
        // The number of checked items sets the size of a progress step: with 2, an item adds 50
        // percent.
        param.ui.checkedCount = checked_;
        param.ui.idemaCapacityText = idema_;
        {
            // The lock covers just the exchange of the slot and is released before the worker
            // runs. An observer may thus take slotMu_ during the run to stop the worker without
            // blocking. The new slot also keeps a stop from an earlier run from reaching this one.
            std::lock_guard lock(slotMu_);
            slot_ = std::make_unique<RunSlot>();
        }
        NoWorkerHost host;
        PortWorker worker(param, *slot_, ui_, host);
        return worker.Run();
    }
    int State(uint8_t port, int row) const { return g_PortDevInfo[port].nItemState[row]; }
    // The same buffer serves every run on this port and row, so an old record stays readable until
    // it is overwritten. Tests that need proof of a new record fill it with 0xEE first.
    uint8_t* Record(uint8_t port, int row) const { return ErrorSlotTable[port][row]; }
    SlotDisplay Display(int slot) const { return SlotDisplays().Slot(slot)->Snapshot(); }
    sim::NvmeController& Ctrl(uint8_t port) { return world_.Ctrl(port); }
    void Fault(uint8_t port, FaultRule rule) { world_.Faults(port).Add(rule); }
    // Asks the drive itself with a new Identify command, so the answer shows what the drive
    // reports now and not what the tool remembers. In this data the serial number is at byte 4 (20
    // bytes), the model number at 24 (40) and the firmware revision at 64 (8).
    std::string IdentifyText(uint8_t port, size_t at, size_t n) {
        std::array<uint8_t, 4096> id{};
        EXPECT_TRUE(VP_Identify(port, id.data(), 1));
        return Bytes(id.data() + at, n);
    }
    // Identify data is little-endian: word 0 is the vendor ID, and the word at byte 2 is the
    // subsystem vendor ID.
    uint16_t IdentifyWord(uint8_t port, size_t at) {
        std::array<uint8_t, 4096> id{};
        EXPECT_TRUE(VP_Identify(port, id.data(), 1));
        return GetLe16(&id[at]);
    }

    // A drive failed before its items: no row, the item never touched.
    void ExpectFailedWithoutRow(uint8_t port, int row) {
        // The drive counts as failed, yet no item is to blame. The error item stays 0, and the
        // status text has empty brackets where an item's code would stand.
        EXPECT_EQ(g_PortDevInfo[port].nResult, -1);
        EXPECT_EQ(g_PortDevInfo[port].nErrorItem, 0);
        EXPECT_EQ(State(port, row), kUntouched);
        EXPECT_EQ(Display(port).status, "()  Fail");
    }

    // A marker that SetUp puts into the item states. Finding it after a run proves that the worker
    // did not write that state, not even with ITEM_NOT_RUN.
    static constexpr int kUntouched = 7;
    test::ProcWorld world_;
    RecordingUi ui_;
    int checked_ = 10;
    std::string idema_ = "0";
    std::mutex slotMu_;
    std::unique_ptr<RunSlot> slot_;
};

// ---------------------------------------------------------------- QC

TEST(QcMdiPieces, IdemaSectorCount) {
    // The count is 1,953,504 sectors per gigabyte plus 21,168. For 512 that is 1,000,194,048 +
    // 21,168 = 1,000,215,216.
    EXPECT_EQ(IdemaSectors(512), 1000215216u);
    EXPECT_EQ(IdemaSectors(0), 21168u);
    EXPECT_EQ(IdemaSectors(1.5), 2951424u); // 2,930,256 + 21,168: cut, not rounded
    // The product is about 0.98 of a sector. Cutting makes it 0 and leaves 21,168, while rounding
    // would give 21,169.
    EXPECT_EQ(IdemaSectors(0.0000005), 21168u);
    struct Case {
        const char* text;
        std::optional<double> gb;
    };
    // Blanks around the number are accepted, but the rest of the text must be a number as a whole,
    // so "512GB" is refused instead of being read as 512. Negative, huge and not-a-number values
    // are refused too, although common number parsers read them, since no sector count can be made
    // from them.
    for (const Case& c : {Case{"512", 512.0}, Case{" 256 ", 256.0}, Case{"1.5", 1.5}, Case{"", std::nullopt},
                          Case{"abc", std::nullopt}, Case{"512GB", std::nullopt}, Case{"-1", std::nullopt},
                          Case{"1e300", std::nullopt}, Case{"nan", std::nullopt}})
        EXPECT_EQ(ParseIdemaGigabytes(c.text), c.gb) << "\"" << c.text << "\"";
}

TEST(QcMdiPieces, SerialLengthDropsTrailingBlanksAndControls) {
    EXPECT_EQ(SerialCheckLength("AB12       \t\r    ", 20), 4u);
    // A blank inside the number counts; the cut is made from the end and stops at the first
    // printable character.
    EXPECT_EQ(SerialCheckLength("A B1", 20), 4u);
    // A serial number that fills the field has no terminator within the 20 characters, so the
    // length given is what ends the search.
    EXPECT_EQ(SerialCheckLength("12345678901234567890", 20), 20u);
    EXPECT_EQ(SerialCheckLength("", 20), 0u);
}

TEST_F(QcMdiFlowTest, QcPassesADriveThatMatchesEveryCheck) {
    // ToolMode 2 selects the QC flow; the MDI tests set 3.
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_MODEL_NUMBER, ITEM_ROW_FIRMWARE_VERSION, ITEM_ROW_SERIAL_NUMBER, ITEM_ROW_IDEMA_CAPACITY,
            ITEM_ROW_CHECK_TEMPERATURE, ITEM_ROW_CHECK_POWER_ON_COUNT});
    CopyText(AP_INIState.CheckModelNumberValue, "QRT TEST MODEL");
    CopyText(AP_INIState.CheckFirmwareVersionValue, "FW1.0");
    AP_INIState.SnCheckLength = 13;
    // Mode 0 compares the serial number with the pattern at the positions the mask marks with '#'.
    // Here that is the first four characters, so the digits after "AB12" are free.
    AP_INIState.SnCheckMode = 0;
    CopyText(AP_INIState.SnCheckPattern, "AB12");
    CopyText(AP_INIState.SnCheckMask, "####");
    AP_INIState.CheckMaxTemperatureValue = 90;
    AP_INIState.PowerOnCount = 1000;
    // The namespace gets the very sector count that IdemaSectors gives for 512, so the capacity
    // item compares two equal numbers. The text in idema_ is the other side of that comparison.
    Ctrl(kBridge).ReplaceNamespace(sim::SparseStore::InMemory(1000215216ull * 512), 1000215216ull);
    idema_ = "512";
    checked_ = 6;
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_DONE);
    for (int row : {ITEM_ROW_MODEL_NUMBER, ITEM_ROW_FIRMWARE_VERSION, ITEM_ROW_SERIAL_NUMBER, ITEM_ROW_IDEMA_CAPACITY,
                    ITEM_ROW_CHECK_TEMPERATURE, ITEM_ROW_CHECK_POWER_ON_COUNT})
        EXPECT_EQ(State(kBridge, row), ITEM_PASS) << "row " << row;
    // Items that were not switched on do not keep the marker from SetUp: a worker that reaches its
    // items sets them to ITEM_NOT_RUN. This differs from a drive that failed before its items,
    // whose states stay untouched.
    for (int row : {ITEM_ROW_RW_PARTIAL, ITEM_ROW_RW_PERCENTAGE, ITEM_ROW_WRITE_FULL, ITEM_ROW_RW_FULL,
                    ITEM_ROW_CHECK_CODE_BLOCK, ITEM_ROW_CHECK_MP_SETTING})
        EXPECT_EQ(State(kBridge, row), ITEM_NOT_RUN) << "row " << row;
    EXPECT_EQ(g_PortDevInfo[kBridge].nResult, 1);
    EXPECT_EQ(Display(kBridge).status, "Pass");
    EXPECT_GT(g_PortDevInfo[kBridge].cTemperature, 0);
    // Of the six items, just the firmware check puts a label on the device, so a single entry is
    // expected. Another test uses the missing label as proof that this check did not run.
    const auto labels = ui_.DeviceLabels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0], (std::pair<int, std::string>{kBridge, "Firmware Version"}));
    EXPECT_TRUE(trace.Contains("######### - szModelNum is QRT TEST MODEL"));
    // The trace prints the whole fixed field with its blanks: 13 characters and 7 blanks for the
    // serial number, 5 and 3 for the firmware revision.
    EXPECT_TRUE(trace.Contains("######### - szSNNum is AB12345678901       \n"));
    EXPECT_TRUE(trace.Contains("######### - szFirmwareVer is FW1.0   \n"));
    EXPECT_TRUE(trace.Contains("######### - LBA is 1000215216\n"));
    EXPECT_TRUE(trace.Contains("######### - LBA_IDEMA is 1000215216\n"));
}

// One drive and one setting of the serial number check, with the record it must leave. The pattern
// and the mask matter in mode 0, the barcode in mode 1.
struct SnCase {
    const char* name;
    const char* serial; // the drive's
    // length is the number of characters the serial number must have once its trailing blanks are
    // dropped, in both modes.
    int mode, length;
    const char* pattern;
    const char* mask;
    const char* barcode;
    int code;            // out[0]: 0 pass, 1 wrong length, 2 wrong character
    int reportedLength;  // out[1] for code 1
    const char* expected; // out[21..40] for code 2
};

TEST_F(QcMdiFlowTest, SerialNumberCheckByModeLengthAndPattern) {
    // The rows also fix the order of the checks. In "12 characters, mode 1" the barcode equals the
    // serial number, yet the result is code 1, because the length is judged before the content. In
    // "pattern longer than serial" the length of 4 is right, but the fifth pattern character X
    // meets a padding blank, which gives code 2. In "masked position free" the '?' lets C stand
    // where the pattern has B.
    const SnCase cases[] = {
        {"pattern matches", "AB12345678901", 0, 13, "AB12", "####", "", 0, 0, ""},
        {"pattern differs", "AC12345678901", 0, 13, "AB12", "####", "", 2, 0, "AB12"},
        {"masked position free", "AC12345678901", 0, 13, "AB12", "#?##", "", 0, 0, ""},
        {"pattern longer than serial", "AB12", 0, 4, "AB12X", "#####", "", 2, 0, "AB12X"},
        {"12 characters, mode 0", "AB1234567890", 0, 13, "AB12", "####", "", 1, 12, ""},
        {"12 characters, mode 1", "AB1234567890", 1, 13, "", "", "AB1234567890", 1, 12, ""},
        {"burned number matches", "ZZ12345678901", 1, 13, "", "", "ZZ12345678901", 0, 0, ""},
        {"burned number differs", "ZZ12345678901", 1, 13, "", "", "ZZ12345678902", 2, 0, "ZZ12345678902"},
    };
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_SERIAL_NUMBER});
    for (const SnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ctrl(kNative).MutableIdentity().serial = c.serial;
        AP_INIState.SnCheckMode = static_cast<uint8_t>(c.mode);
        AP_INIState.SnCheckLength = static_cast<uint8_t>(c.length);
        CopyText(AP_INIState.SnCheckPattern, c.pattern);
        CopyText(AP_INIState.SnCheckMask, c.mask);
        Barcode(kNative, c.barcode);
        // Removes the record of the case before. A passing check writes none, so 0xEE must still
        // be there; a failing one has to replace it.
        std::memset(Record(kNative, ITEM_ROW_SERIAL_NUMBER), 0xEE, kErrorSlotBytes);
        // The slot keeps its text between runs. Without this, the number shown by a mode 1 case
        // could be mistaken for the result of the next one.
        SlotDisplays().SetSn(kNative, "");
        EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
        const uint8_t* r = Record(kNative, ITEM_ROW_SERIAL_NUMBER);
        if (c.code == 0) {
            EXPECT_EQ(State(kNative, ITEM_ROW_SERIAL_NUMBER), ITEM_PASS);
            EXPECT_EQ(g_PortDevInfo[kNative].nResult, 1);
            EXPECT_EQ(r[0], 0xEE); // no record kept
        } else {
            EXPECT_EQ(State(kNative, ITEM_ROW_SERIAL_NUMBER), ITEM_FAIL);
            EXPECT_EQ(g_PortDevInfo[kNative].nErrorItem, ITEM_ROW_SERIAL_NUMBER);
            EXPECT_EQ(Display(kNative).status, "(Q05) Serial Number Check Fail");
            EXPECT_EQ(r[0], c.code);
        }
        if (c.code == 1) {
            EXPECT_EQ(r[1], c.reportedLength);
        }
        if (c.code == 2) {
            // The record holds the code at byte 0, the drive's number at 1..20 and the expected
            // text at 21..40. The drive's side keeps the blanks of the Identify field, while the
            // expected side is filled with zeros.
            std::string serial = c.serial;
            serial.resize(20, ' ');
            EXPECT_EQ(Bytes(r + 1, 20), serial);
            EXPECT_EQ(Bytes(r + 21, 20), Zeroed(c.expected, 20));
        }
        // Checking against the burned number shows it on the slot.
        if (c.mode == 1 && c.code != 1) {
            EXPECT_EQ(Display(kNative).sn, c.barcode);
        } else if (c.mode == 0) {
            // In mode 0 the barcode plays no part, so the slot keeps the empty text set before the
            // run. A wrong length in mode 1 is left out of both branches.
            EXPECT_EQ(Display(kNative).sn, "");
        }
    }
}

TEST_F(QcMdiFlowTest, ModelNumberWithTrailingZerosMatchesAndAMismatchKeepsBoth) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_MODEL_NUMBER});
    CopyText(AP_INIState.CheckModelNumberValue, "QRT TEST MODEL");
    Ctrl(kNative).MutableIdentity().model = Zeroed("QRT TEST MODEL", 40);
    // Makes sure that the simulated drive really sends zeros instead of its usual blanks;
    // otherwise the run below would test the ordinary case.
    ASSERT_EQ(IdentifyText(kNative, 24, 40), Zeroed("QRT TEST MODEL", 40));
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_MODEL_NUMBER), ITEM_PASS);

    // One differing letter at the end, so the comparison has to reach the last character of the
    // text.
    Ctrl(kNative).MutableIdentity().model = "QRT TEST MODEM";
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_MODEL_NUMBER), ITEM_FAIL);
    EXPECT_EQ(g_PortDevInfo[kNative].nErrorItem, ITEM_ROW_MODEL_NUMBER);
    const uint8_t* r = Record(kNative, ITEM_ROW_MODEL_NUMBER);
    // Byte 0 is the code, 1..40 the drive's field with its blanks, and 41..80 the expected text
    // filled with zeros.
    EXPECT_EQ(r[0], 1);
    std::string model = "QRT TEST MODEM";
    model.resize(40, ' ');
    EXPECT_EQ(Bytes(r + 1, 40), model);
    EXPECT_EQ(Bytes(r + 41, 40), Zeroed("QRT TEST MODEL", 40));
}

TEST_F(QcMdiFlowTest, FirmwareVersionMismatchKeepsBothRevisions) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_FIRMWARE_VERSION});
    CopyText(AP_INIState.CheckFirmwareVersionValue, "FW2.0");
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_FIRMWARE_VERSION), ITEM_FAIL);
    EXPECT_EQ(Display(kNative).status, "(Q01) Firmware Version Fail");
    const uint8_t* r = Record(kNative, ITEM_ROW_FIRMWARE_VERSION);
    // The layout follows the model number's with shorter fields: the drive's revision at 1..8, the
    // expected one at 9..16.
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(Bytes(r + 1, 8), "FW1.0   ");
    EXPECT_EQ(Bytes(r + 9, 8), Zeroed("FW2.0", 8));
}

TEST_F(QcMdiFlowTest, IdemaCapacityRecordsBothCountsAndRefusesANonNumber) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_IDEMA_CAPACITY});
    // The drive stays the same for the four cases, and just the typed capacity changes.
    Ctrl(kNative).ReplaceNamespace(sim::SparseStore::InMemory(1000215216ull * 512), 1000215216ull);
    struct Case {
        const char* text;
        bool pass;
        uint64_t idema;
    };
    // For 511 the count is 511 x 1,953,504 + 21,168 = 998,261,712. A text that is no number
    // records 0, which no accepted text can give, since even a capacity of 0 counts 21,168
    // sectors.
    for (const Case& c : {Case{"512", true, 1000215216}, Case{"511", false, 998261712}, Case{"abc", false, 0},
                          Case{"", false, 0}}) {
        SCOPED_TRACE(c.text);
        idema_ = c.text;
        RunWorker(kNative);
        EXPECT_EQ(State(kNative, ITEM_ROW_IDEMA_CAPACITY), c.pass ? ITEM_PASS : ITEM_FAIL);
        if (c.pass) continue;
        const uint8_t* r = Record(kNative, ITEM_ROW_IDEMA_CAPACITY);
        // The drive's count is at bytes 4..11 and the computed one at 12..19, both little-endian.
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(GetLe64(r + 4), 1000215216u);
        EXPECT_EQ(GetLe64(r + 12), c.idema);
    }
}

TEST_F(QcMdiFlowTest, AFailedItemMarksEveryLaterEnabledItemFailedWithoutRunningIt) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_MODEL_NUMBER, ITEM_ROW_FIRMWARE_VERSION, ITEM_ROW_SERIAL_NUMBER, ITEM_ROW_RW_PERCENTAGE,
            ITEM_ROW_CHECK_TEMPERATURE, ITEM_ROW_CHECK_POWER_ON_COUNT});
    // The model number is the first item to run. Its mismatch makes the five items after it count
    // as failed.
    CopyText(AP_INIState.CheckModelNumberValue, "ANOTHER MODEL");
    // The read/write item has a share and a cycle that would make it send I/O, so the absence of
    // I/O commands below comes from the earlier failure and not from empty settings.
    AP_INIState.RWTestPercentageValue = 100;
    AP_INIState.RWTestPercentageCycleValue = 1;
    std::mutex mu;
    int logReads = 0, ioCommands = 0;
    std::vector<int> progress;
    // Counts the commands the later items would need: I/O for the read/write test, log pages for
    // the temperature and the power-on count.
    Ctrl(kNative).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        if (!admin) ++ioCommands;
        if (admin && c.opcode == kNvmeAdminGetLogPage) ++logReads;
    });
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_MODEL_NUMBER), ITEM_FAIL);
    for (int row : {ITEM_ROW_FIRMWARE_VERSION, ITEM_ROW_SERIAL_NUMBER, ITEM_ROW_RW_PERCENTAGE,
                    ITEM_ROW_CHECK_TEMPERATURE, ITEM_ROW_CHECK_POWER_ON_COUNT})
        EXPECT_EQ(State(kNative, row), ITEM_FAIL) << "row " << row;
    EXPECT_EQ(State(kNative, ITEM_ROW_IDEMA_CAPACITY), ITEM_NOT_RUN);
    // The later items have the state ITEM_FAIL too, but the port keeps the first failed item as
    // its error, and the status text follows it.
    EXPECT_EQ(g_PortDevInfo[kNative].nErrorItem, ITEM_ROW_MODEL_NUMBER);
    EXPECT_EQ(Display(kNative).status, "(Q00) Model Number Fail");
    EXPECT_EQ(Display(kNative).progress, 100);
    EXPECT_EQ(logReads, 0);
    EXPECT_EQ(ioCommands, 0);
    EXPECT_TRUE(ui_.DeviceLabels().empty()); // the firmware check never ran
}

// An item that clears the port's error detail clears both its bytes: a
// second byte left from before the run does not outlive the item.
TEST_F(QcMdiFlowTest, AnItemThatClearsTheErrorDetailClearsItsSecondByteToo) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_RW_PARTIAL});
    // Both bytes start with a value other than 0, so the zeros after the run can come from nothing
    // but the run.
    g_PortDevInfo[kNative].nErrorDetail = 0x37;
    g_PortDevInfo[kNative].ucErrorDetailEx = 0xA5;
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_RW_PARTIAL), ITEM_PASS);
    EXPECT_EQ(g_PortDevInfo[kNative].nErrorDetail, 0);
    EXPECT_EQ(g_PortDevInfo[kNative].ucErrorDetailEx, 0);
}

// "Check Code Block" reads the loader blocks of the drive on the port, which
// its system firmware names in its parameter page. Drive after drive on one
// port, each made by a production that placed its blocks elsewhere than
// the port's record names: right after start the record names block 0 for
// every copy (the first drive's are 2 and 3), then the last drive's (the
// next drive's are 0 and 1). With 2 planes, blocks 0..1 and 2..3 are
// different units: the system firmware reads the unit it is given. A drive
// whose page names no block fails the item, though the record names the
// blocks it holds.
TEST_F(QcMdiFlowTest, CheckCodeBlockReadsTheBlocksTheDriveOnThePortNames) {
    sim::NvmeController& ctrl = Ctrl(kBridge);
    sim::NandArray& nand = *ctrl.Nand();
    const sim::NandGeometry g = nand.Geometry();
    ASSERT_EQ(g.planes, 2);
    test::FlashWorld::Describe(g);
    AP_FlashSet.ucBankNum = g.ces;
    // The tool's LDPC image, which a production writes on pages 2..10: the
    // drives' layout writes the same.
    std::vector<uint8_t> ldpc = test::Pattern(LDPC_IMAGE_SIZE, 0x3D);
    // AP_INIState holds a pointer to this data and not the data itself, so the vector has to
    // outlive the runs below.
    AP_INIState.pLdpcImage = ldpc.data();
    sim::FlashPartInfo part;
    // The drive's layout is given the same bytes as the tool, cut to the size the layout stores,
    // so the code block check finds equal images.
    part.ldpcImage.assign(ldpc.begin(), ldpc.begin() + sim::kLdpcImageBytes);
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_CHECK_CODE_BLOCK});
    const struct {
        const char* name;
        sim::LoaderCopies copies;
        bool named; // the parameter page names the blocks
    } drives[] = {
        {"first drive after start, blocks 2 and 3", {2, 3}, true},
        {"next drive, blocks 0 and 1", {0, 1}, true},
        {"a drive whose parameter page names no block", {0, 1}, false},
    };
    for (const auto& d : drives) {
        SCOPED_TRACE(d.name);
        sim::SystemLayoutTexts texts;
        texts.serial = d.name;
        // The loader blocks are written first and the drive is booted from them afterwards, as a
        // new drive on the port would be. The next pass of the loop repeats this on the same
        // controller and the same flash.
        ASSERT_TRUE(sim::LayOutLoaderBlocks(nand, sim::LoaderContent::System, part, texts, d.copies));
        sim::BootFromLoaderBlocks(ctrl);
        if (!d.named) {
            // Zeroes the block names in the parameter page after the boot. The loader blocks 0 and
            // 1 stay in place with good content, so the item can fail for no other reason than the
            // missing names.
            ASSERT_TRUE(ctrl.Ram().Write(RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK,
                                         std::vector<uint8_t>(32, 0)));
        }
        test::TraceCapture trace;
        EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_DONE);
        if (d.named) {
            EXPECT_EQ(State(kBridge, ITEM_ROW_CHECK_CODE_BLOCK), ITEM_PASS);
            EXPECT_EQ(g_PortDevInfo[kBridge].nResult, 1);
            EXPECT_EQ(Display(kBridge).status, "Pass");
        } else {
            EXPECT_EQ(State(kBridge, ITEM_ROW_CHECK_CODE_BLOCK), ITEM_FAIL);
            EXPECT_EQ(g_PortDevInfo[kBridge].nErrorItem, ITEM_ROW_CHECK_CODE_BLOCK);
            EXPECT_EQ(Display(kBridge).status, "(Q27) Check Code Block Fail");
            EXPECT_TRUE(trace.Contains("######### - [1]The parameter page names no loader block\n"));
        }
    }
}

TEST_F(QcMdiFlowTest, ReadWriteItemsRunWithTheirCyclesAndShares) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_RW_PERCENTAGE, ITEM_ROW_WRITE_FULL, ITEM_ROW_RW_FULL});
    // With 1024 sectors the totals stay small enough to count by hand: 50 percent is 512 sectors.
    Ctrl(kNative).ReplaceNamespace(sim::SparseStore::InMemory(1024 * 512), 1024);
    AP_INIState.RWTestPercentageValue = 50;
    AP_INIState.RWTestPercentageCycleValue = 2;
    AP_INIState.WTestFullCycleValue = 1;
    AP_INIState.RWTestFullCycleValue = 3;
    std::mutex mu;
    uint64_t written = 0, read = 0;
    Ctrl(kNative).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        // Admin commands must be left out because opcodes are numbered per queue type: 0x02 is a
        // read among I/O commands but Get Log Page among admin commands.
        if (admin) return;
        // The low 16 bits of cdw12 hold the number of blocks less one, so a field of 7 stands for
        // 8 sectors.
        if (c.opcode == 0x01) written += (c.cdw12 & 0xFFFF) + 1;
        if (c.opcode == 0x02) read += (c.cdw12 & 0xFFFF) + 1;
    });
    RunWorker(kNative);
    for (int row : {ITEM_ROW_RW_PERCENTAGE, ITEM_ROW_WRITE_FULL, ITEM_ROW_RW_FULL})
        EXPECT_EQ(State(kNative, row), ITEM_PASS) << "row " << row;
    // 2 x 512 + 1 x 1024 + 3 x 1024 written; the write-only test reads nothing.
    EXPECT_EQ(written, 2u * 512 + 1024 + 3u * 1024);
    EXPECT_EQ(read, 2u * 512 + 3u * 1024);
}

TEST_F(QcMdiFlowTest, NoSystemFirmwareFailsTheDriveWithoutARow) {
    AP_INIState.ToolMode = 2;
    Enable({ITEM_ROW_MODEL_NUMBER});
    // SetUp left the drive in its system firmware. It is moved to another mode here, so that the
    // worker has to jump and the jump can fail.
    world_.Run(kNative, FW_MODE_GDP);
    Ctrl(kNative).SetLoaderBlockFirmware(FW_MODE_LOADER); // the jump finds no system firmware
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    EXPECT_TRUE(trace.Contains("######### - [0]VP_JumpToSystem fail!\n"));
    ExpectFailedWithoutRow(kNative, ITEM_ROW_MODEL_NUMBER);
}

// ---------------------------------------------------------------- MDI

class MdiTest : public QcMdiFlowTest {
  protected:
    void SetUp() override {
        // The common setup has to come first, because it makes the buffers and starts the drives;
        // the MDI settings are then laid over it.
        QcMdiFlowTest::SetUp();
        AP_INIState.ToolMode = 3;
        for (uint8_t port = 0; port < 4; ++port) {
            // Sixteen different bytes, 0xA0 to 0xAF, so a shifted or reversed copy in the block
            // would show.
            for (int i = 0; i < 16; ++i)
                AP_Instance[port].aNGUID[i] = static_cast<uint8_t>(0xA0 + i);
            AP_Instance[port].aOUI[0] = 0x11;
            AP_Instance[port].aOUI[1] = 0x22;
            AP_Instance[port].aOUI[2] = 0x33;
            Barcode(port, "NEWSN0001");
        }
        // The six IDs differ from one another in both bytes, so a swapped pair or a wrong byte
        // order cannot go unnoticed.
        AP_INIState.VendorID = 0x1234;
        AP_INIState.DeviceID = 0x5678;
        AP_INIState.SubSysVendorID = 0x9ABC;
        AP_INIState.SubSysID = 0xDEF0;
        AP_INIState.NVMeVendorID = 0x1B2C;
        AP_INIState.NVMeSubSysVendorID = 0x3D4E;
        CopyText(AP_INIState.FirmwareVer, "FW9.9");
        CopyText(AP_INIState.ModelNum, "NEW MODEL NAME");
    }
    static void ModifyAll() {
        // A field is changed if both its modify flag and its display flag are set, so the two are
        // switched on together. The four fields give the mode 0x01 + 0x02 + 0x04 + 0x20 = 0x27.
        AP_INIState.EnModifySN = AP_INIState.EnDisplayModifySN = 1;
        AP_INIState.EnModifyMN = AP_INIState.EnDisplayModifyMN = 1;
        AP_INIState.EnModifyFWVer = AP_INIState.EnDisplayModifyFWVer = 1;
        AP_INIState.EnModifyVIDDID = AP_INIState.EnDisplayModifyVIDDID = 1;
    }
    sim::ProductionTestModel& Model(uint8_t port) { return Ctrl(port).ProductionTests(); }
};

TEST_F(MdiTest, ModifyDeviceSettingSendsTheBlockAndTheDriveTakesIt) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    ModifyAll();
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_DONE);
    EXPECT_EQ(State(kBridge, ITEM_ROW_MODIFY_DEVICE_SETTING), ITEM_PASS);
    EXPECT_EQ(Display(kBridge).status, "Pass");
    EXPECT_EQ(Display(kBridge).sn, "NEWSN0001");
    ASSERT_EQ(Model(kBridge).deviceInfoModes, std::vector<uint8_t>{0x27});
    const auto& b = Model(kBridge).deviceInfoBlocks.at(0);
    // Bytes 0..3: what the buffer held, the Identify data's vendor IDs.
    EXPECT_EQ(GetLe16(&b[0]), QRT_PCI_VENDOR_ID);
    // A field holds its text, one zero and then blanks: 9 + 1 + 10 = 20 bytes. The length is
    // passed to the string explicitly, as the constructor would otherwise stop at the zero.
    EXPECT_EQ(Bytes(&b[4], 20), std::string("NEWSN0001\0          ", 20));
    EXPECT_EQ(Bytes(&b[24], 8), std::string("FW9.9\0  ", 8));
    EXPECT_EQ(Bytes(&b[32], 40), std::string("NEW MODEL NAME\0", 15) + std::string(25, ' '));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b[72 + i], 0xA0 + i);
    // The OUI goes out in reverse order: 11 22 33 in the settings becomes 33 22 11 at bytes
    // 88..90.
    EXPECT_EQ(b[88], 0x33);
    EXPECT_EQ(b[89], 0x22);
    EXPECT_EQ(b[90], 0x11);
    // The IDs follow one another from byte 96 as little-endian words, so the last one ends at byte
    // 107.
    const uint16_t ids[6] = {0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x1B2C, 0x3D4E};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(GetLe16(&b[96 + 2 * i]), ids[i]) << "id " << i;
    // The drive reports its new identity.
    EXPECT_EQ(IdentifyText(kBridge, 4, 20), "NEWSN0001           ");
    EXPECT_EQ(IdentifyText(kBridge, 24, 40), "NEW MODEL NAME" + std::string(26, ' '));
    EXPECT_EQ(IdentifyText(kBridge, 64, 8), "FW9.9   ");
    // Identify shows the two NVMe vendor IDs, the fifth and the sixth word of the block, and not
    // the PCI ones before them.
    EXPECT_EQ(IdentifyWord(kBridge, 0), 0x1B2C);
    EXPECT_EQ(IdentifyWord(kBridge, 2), 0x3D4E);
    // The old serial number was kept from the Identify after the jump.
    EXPECT_EQ(std::string(AP_Instance[kBridge].OldSN), "AB12345678901       ");
    EXPECT_TRUE(trace.Contains("MN/SN======>>>>>>>>>>>>>>> bMode = 39 \n"));
    EXPECT_TRUE(trace.Contains("szSerialNumber : NEWSN0001\n"));
    EXPECT_TRUE(trace.Contains("Set Device INFO Pass !\n"));
}

TEST_F(MdiTest, ModeBitsFollowModifyAndDisplayFlagsTogether) {
    struct Case {
        const char* name;
        // Each pair is the modify flag followed by the display flag, for the serial number, the
        // model number, the firmware revision and the IDs.
        uint8_t sn, dsn, mn, dmn, fw, dfw, ids, dids;
        uint8_t mode;
    };
    // The first four rows give one field's bit each. The last two set one flag of every pair,
    // first the modify flags and then the display flags, and both must give 0.
    for (const Case& c : {Case{"serial", 1, 1, 0, 0, 0, 0, 0, 0, 0x01}, Case{"firmware", 0, 0, 0, 0, 1, 1, 0, 0, 0x02},
                          Case{"model", 0, 0, 1, 1, 0, 0, 0, 0, 0x04}, Case{"ids", 0, 0, 0, 0, 0, 0, 1, 1, 0x20},
                          Case{"display off", 1, 0, 1, 0, 1, 0, 1, 0, 0x00},
                          Case{"modify off", 0, 1, 0, 1, 0, 1, 0, 1, 0x00}}) {
        SCOPED_TRACE(c.name);
        // All eight flags are written for each case, so no bit can remain from the case before.
        // DeviceInfoMode reads the global settings, so no worker is needed.
        AP_INIState.EnModifySN = c.sn;
        AP_INIState.EnDisplayModifySN = c.dsn;
        AP_INIState.EnModifyMN = c.mn;
        AP_INIState.EnDisplayModifyMN = c.dmn;
        AP_INIState.EnModifyFWVer = c.fw;
        AP_INIState.EnDisplayModifyFWVer = c.dfw;
        AP_INIState.EnModifyVIDDID = c.ids;
        AP_INIState.EnDisplayModifyVIDDID = c.dids;
        EXPECT_EQ(DeviceInfoMode(), c.mode);
    }
}

TEST_F(MdiTest, OnlyTheOuiFlagSendsTheBlockWithModeZero) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    // No modify flag is set, so the mode is 0, yet this flag alone is enough to have the block
    // sent, with the OUI in it.
    AP_INIState.bModifyOUI = 1;
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    EXPECT_EQ(State(kNative, ITEM_ROW_MODIFY_DEVICE_SETTING), ITEM_PASS);
    ASSERT_EQ(Model(kNative).deviceInfoModes, std::vector<uint8_t>{0});
    EXPECT_EQ(Model(kNative).deviceInfoBlocks.at(0)[88], 0x33);
    // Mode 0 changes nothing on the drive, and the slot keeps its serial text.
    EXPECT_EQ(IdentifyText(kNative, 4, 20), "AB12345678901       ");
    EXPECT_EQ(Display(kNative).sn, "");
}

TEST_F(MdiTest, NoModifyFlagLeavesTheItemRunningWithoutCommandOrProgress) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING, ITEM_ROW_ERASE_DATA});
    AP_INIState.EnDisplayEraseData = 1;
    checked_ = 2;
    std::mutex mu;
    std::vector<int> progress;
    // Records the progress shown at the moment a command reaches the drive; the last entry is thus
    // the progress when the erase was sent.
    Ctrl(kNative).SetCommandObserver([&](const platform::NvmeCommand&, bool) {
        std::lock_guard lock(mu);
        progress.push_back(Display(kNative).progress);
    });
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    // The item ends neither as passed nor as failed: with nothing to change it keeps the state it
    // was given at its start. The drive can still pass as a whole.
    EXPECT_EQ(State(kNative, ITEM_ROW_MODIFY_DEVICE_SETTING), ITEM_RUNNING);
    EXPECT_TRUE(Model(kNative).deviceInfoModes.empty());
    EXPECT_EQ(State(kNative, ITEM_ROW_ERASE_DATA), ITEM_PASS);
    EXPECT_EQ(Model(kNative).secureErases, 1);
    ASSERT_FALSE(progress.empty());
    // With two checked items, a step from the first one would show here as 50.
    EXPECT_EQ(progress.back(), 0); // the erase ran with no step from the item before it
    EXPECT_EQ(g_PortDevInfo[kNative].nResult, 1);
}

TEST_F(MdiTest, RefusedDeviceInfoFailsRowFiftyFourAndSkipsTheLaterItems) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING, ITEM_ROW_ERASE_DATA, ITEM_ROW_CLEAR_SMART_INFO});
    AP_INIState.EnDisplayEraseData = AP_INIState.EnDisplayClearSMART = 1;
    // Three of the four fields are asked for and the model number is left out, so the flag bytes
    // in the record cannot all be alike.
    AP_INIState.EnModifySN = AP_INIState.EnDisplayModifySN = 1;
    AP_INIState.EnModifyFWVer = AP_INIState.EnDisplayModifyFWVer = 1;
    AP_INIState.EnModifyVIDDID = AP_INIState.EnDisplayModifyVIDDID = 1;
    Fault(kBridge, {.site = FaultSite::Vendor, .code = 0x05, .kind = FaultKind::NvmeStatus});
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_DONE);
    EXPECT_TRUE(trace.Contains("Set Device INFO Fail !\n"));
    EXPECT_EQ(State(kBridge, ITEM_ROW_MODIFY_DEVICE_SETTING), ITEM_FAIL);
    // The erase and the clear are marked as failed because of the earlier item. The count of SMART
    // clears shows that the clear was not sent.
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_FAIL);
    EXPECT_EQ(State(kBridge, ITEM_ROW_CLEAR_SMART_INFO), ITEM_FAIL);
    EXPECT_EQ(Model(kBridge).smartClears, 0);
    EXPECT_EQ(g_PortDevInfo[kBridge].nErrorItem, ITEM_ROW_MODIFY_DEVICE_SETTING);
    EXPECT_EQ(Display(kBridge).status, "(MD0) Modify Device Setting Fail");
    const uint8_t* r = Record(kBridge, ITEM_ROW_MODIFY_DEVICE_SETTING);
    EXPECT_EQ(r[0], 1);
    // The flags for the serial number, model number and firmware revision are at 1..3 and the one
    // for the IDs is at 95. The serial number that was to be written starts at byte 4.
    EXPECT_EQ(r[1], 1); // serial number asked for
    EXPECT_EQ(r[2], 0); // model number not
    EXPECT_EQ(r[3], 1); // firmware revision
    EXPECT_EQ(r[95], 1); // IDs
    EXPECT_EQ(Bytes(r + 4, 10), std::string("NEWSN0001\0", 10));
    // A refused block leaves the drive with its former serial number.
    EXPECT_EQ(IdentifyText(kBridge, 4, 20), "AB12345678901       ");
}

TEST_F(MdiTest, AFailedIdentifyAfterTheJumpLeavesTheOldSerialAndZerosInTheBlock) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    ModifyAll();
    // A marker text: it survives if the flow does not store a serial number from Identify.
    CopyText(AP_Instance[kNative].OldSN, "UNTOUCHED");
    // Count the Identify commands of a sound run up to the device-info command.
    std::mutex mu;
    int identifies = 0;
    Ctrl(kNative).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        if (admin && c.opcode == kNvmeAdminIdentify) ++identifies;
    });
    RunWorker(kNative);
    // Item 54 alone sends no Identify after the block.
    ASSERT_EQ(Model(kNative).deviceInfoModes.size(), 1u);
    const int beforeInfo = identifies;
    ASSERT_GE(beforeInfo, 1);
    Ctrl(kNative).SetCommandObserver(nullptr);
    // The flow's own Identify is the last one before the block.
    Ctrl(kNative).MutableIdentity().serial = "AB12345678901";
    CopyText(AP_Instance[kNative].OldSN, "UNTOUCHED");
    Barcode(kNative, "NEWSN0001"); // the run cleared the slot's barcode
    // skip lets that many matching commands through before the rule strikes. If the sound run
    // counted 3 Identify commands, the first 2 succeed and the third, the flow's own, fails.
    Fault(kNative, {.site = FaultSite::Admin, .code = kNvmeAdminIdentify, .kind = FaultKind::NvmeStatus,
                    .skip = beforeInfo - 1, .times = -1});
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    EXPECT_EQ(State(kNative, ITEM_ROW_MODIFY_DEVICE_SETTING), ITEM_PASS);
    EXPECT_EQ(std::string(AP_Instance[kNative].OldSN), "UNTOUCHED");
    // The model keeps the blocks of both runs: index 0 is the sound one, index 1 the one sent
    // after the failed Identify.
    ASSERT_EQ(Model(kNative).deviceInfoBlocks.size(), 2u);
    const auto& b = Model(kNative).deviceInfoBlocks[1];
    // In a sound run these four bytes hold the vendor IDs from Identify. Without that data they
    // are 0, as are the bytes 91 and 108, which lie outside the fields the item fills.
    EXPECT_EQ(GetLe32(&b[0]), 0u);
    EXPECT_EQ(b[91], 0);
    EXPECT_EQ(b[108], 0);
    EXPECT_EQ(Bytes(&b[4], 10), std::string("NEWSN0001\0", 10));
}

TEST_F(MdiTest, SanitizeOnABridgePassesAtTheFirstPollAfterASecond) {
    Enable({ITEM_ROW_ERASE_DATA});
    AP_INIState.EnDisplayEraseData = 1;
    SanitizeTimes t;
    t.Watch(Ctrl(kBridge));
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_DONE);
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_PASS);
    ASSERT_EQ(t.polls.size(), 1u);
    // The worker waits a second before its first poll. The upper bound shows that a sanitize
    // already finished by then costs no second wait.
    EXPECT_GE(t.polls[0] - t.sanitizedAt, 1000u);
    EXPECT_LT(t.polls[0] - t.sanitizedAt, 1100u);
    EXPECT_TRUE(trace.Contains("######### - Sanitize erase\n"));
    EXPECT_TRUE(trace.Contains("######### - Sanitize erase Pass\n"));
    EXPECT_EQ(Model(kBridge).secureErases, 0); // the bridge port sanitizes
}

TEST_F(MdiTest, SanitizePollsUntilTheDriveReportsCompletion) {
    Enable({ITEM_ROW_ERASE_DATA});
    AP_INIState.EnDisplayEraseData = 1;
    // The end falls between the fourth and the fifth poll, so the worker has to go on after four
    // answers that report the sanitize as still running.
    Ctrl(kBridge).SetSanitizeDurationMs(4500);
    SanitizeTimes t;
    t.Watch(Ctrl(kBridge));
    RunWorker(kBridge);
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_PASS);
    EXPECT_EQ(t.polls.size(), 5u); // at 1..5 s; done from 4.5 s
}

TEST_F(MdiTest, SanitizeThatNeverCompletesFailsAfterTheSixtyFirstWait) {
    Enable({ITEM_ROW_ERASE_DATA});
    AP_INIState.EnDisplayEraseData = 1;
    // Far longer than the worker waits, so the time limit ends the poll and not the drive.
    Ctrl(kBridge).SetSanitizeDurationMs(10'000'000);
    SanitizeTimes t;
    t.Watch(Ctrl(kBridge));
    test::TraceCapture trace;
    RunWorker(kBridge);
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_FAIL);
    EXPECT_EQ(g_PortDevInfo[kBridge].nErrorItem, ITEM_ROW_ERASE_DATA);
    EXPECT_EQ(Display(kBridge).status, "(MD2) Erase Data Fail");
    // A wait of one second comes before each poll, so 62 polls put the last one about 62 seconds
    // after the start.
    ASSERT_EQ(t.polls.size(), 62u); // n = 0..61
    EXPECT_GE(t.polls.back() - t.sanitizedAt, 62000u);
    EXPECT_LT(t.polls.back() - t.sanitizedAt, 63000u);
    EXPECT_TRUE(trace.Contains("######### - Sanitize erase Over Time!\n"));
    EXPECT_TRUE(trace.Contains("Erase Data Fail !\n"));
    EXPECT_EQ(Record(kBridge, ITEM_ROW_ERASE_DATA)[0], 1);
}

TEST_F(MdiTest, AFailedThirdStatusReadEndsThePoll) {
    Enable({ITEM_ROW_ERASE_DATA});
    AP_INIState.EnDisplayEraseData = 1;
    // The sanitize would still be running at the third poll, so the item cannot pass before the
    // failing read.
    Ctrl(kBridge).SetSanitizeDurationMs(10'000);
    std::mutex mu;
    int polls = 0, logReadsBefore = -1, logReads = 0;
    Ctrl(kBridge).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        if (!admin || c.opcode != kNvmeAdminGetLogPage) return;
        // Notes how many log pages were read before the first poll, and so has to stand before the
        // count goes up. The result must be 0, or the rule with skip = 2 would strike at another
        // read than the third poll.
        if ((c.cdw10 & 0xFF) == kNvmeLogSanitizeStatus && logReadsBefore < 0) logReadsBefore = logReads;
        ++logReads;
        if ((c.cdw10 & 0xFF) == kNvmeLogSanitizeStatus) ++polls;
    });
    // No log page is read before the first status read, so the third read of
    // page 0x02 opcode is the third poll.
    Fault(kBridge, {.site = FaultSite::Admin, .code = kNvmeAdminGetLogPage, .kind = FaultKind::NvmeStatus,
                    .skip = 2, .times = -1});
    test::TraceCapture trace;
    RunWorker(kBridge);
    EXPECT_EQ(logReadsBefore, 0);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_FAIL);
    EXPECT_TRUE(trace.Contains("######### - Sanitize erase status Fail\n"));
    // Tells the failed status read apart from the time limit, which leaves the same item state and
    // the same first record byte.
    EXPECT_FALSE(trace.Contains("Over Time"));
    EXPECT_EQ(Record(kBridge, ITEM_ROW_ERASE_DATA)[0], 1);
}

TEST_F(MdiTest, StopDuringTheSanitizePollEndsTheWorkerAtOnce) {
    Enable({ITEM_ROW_ERASE_DATA, ITEM_ROW_CLEAR_SMART_INFO});
    AP_INIState.EnDisplayEraseData = AP_INIState.EnDisplayClearSMART = 1;
    Ctrl(kBridge).SetSanitizeDurationMs(10'000'000);
    std::mutex mu;
    int polls = 0;
    uint64_t stoppedAt = 0;
    Ctrl(kBridge).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        if (!admin || c.opcode != kNvmeAdminGetLogPage || (c.cdw10 & 0xFF) != kNvmeLogSanitizeStatus) return;
        if (++polls == 3) {
            stoppedAt = platform::NowMs();
            std::lock_guard slotLock(slotMu_);
            // The stop is asked for in the middle of the third poll. The function passed along
            // sets the error item to the stop row, and the worker must not replace it with a
            // failure of the erase.
            slot_->Stop(THREAD_EXIT_KILLED, [&] { g_PortDevInfo[kBridge].nErrorItem = ERROR_ROW_STOP; });
        }
    });
    EXPECT_EQ(RunWorker(kBridge), THREAD_EXIT_KILLED);
    EXPECT_EQ(polls, 3);
    // Less than the one-second wait between polls: the worker leaves without another full wait.
    EXPECT_LT(platform::NowMs() - stoppedAt, 1000u);
    EXPECT_EQ(g_PortDevInfo[kBridge].nErrorItem, ERROR_ROW_STOP);
    // A stop differs from a failure: the erase stays in the running state, and the item after it
    // keeps the marker instead of being marked as failed.
    EXPECT_EQ(State(kBridge, ITEM_ROW_ERASE_DATA), ITEM_RUNNING);
    EXPECT_EQ(State(kBridge, ITEM_ROW_CLEAR_SMART_INFO), kUntouched);
    EXPECT_EQ(Model(kBridge).smartClears, 0);
}

TEST_F(MdiTest, SecureEraseOnANativePortAndClearSmart) {
    Enable({ITEM_ROW_ERASE_DATA, ITEM_ROW_CLEAR_SMART_INFO});
    AP_INIState.EnDisplayEraseData = AP_INIState.EnDisplayClearSMART = 1;
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    EXPECT_EQ(State(kNative, ITEM_ROW_ERASE_DATA), ITEM_PASS);
    EXPECT_EQ(State(kNative, ITEM_ROW_CLEAR_SMART_INFO), ITEM_PASS);
    // The native port uses the vendor secure erase, where a bridge port sends a sanitize.
    EXPECT_EQ(Model(kNative).secureErases, 1);
    EXPECT_EQ(Model(kNative).smartClears, 1);
    EXPECT_TRUE(trace.Contains("Clear SMART INFO Pass !\n"));
    EXPECT_EQ(g_PortDevInfo[kNative].nResult, 1);
}

// A go-on item that fails adds its step as RunItem's items do: the failed
// erase's, then the clear's (not run after the failure). The worker's end
// sets 100 % whatever the steps were, so the steps are counted as added.
TEST_F(MdiTest, AFailedGoOnItemAddsItsProgressStep) {
    Enable({ITEM_ROW_ERASE_DATA, ITEM_ROW_CLEAR_SMART_INFO});
    AP_INIState.EnDisplayEraseData = AP_INIState.EnDisplayClearSMART = 1;
    checked_ = 2;
    Fault(kNative, {.site = FaultSite::Vendor, .code = 0x42, .kind = FaultKind::NvmeStatus, .times = -1});
    struct Step {
        int slot, percent, erase, clear;
    };
    std::vector<Step> steps; // added on the worker's thread, read after it ended
    // Takes the states of both items at the moment a step is added, which tells whose step it is.
    // Reading them after the run would show the final states for both steps.
    SlotDisplays().SetProgressObserver([&](int slot, int percent) {
        steps.push_back({slot, percent, State(kNative, ITEM_ROW_ERASE_DATA), State(kNative, ITEM_ROW_CLEAR_SMART_INFO)});
    });
    RunWorker(kNative);
    // The observer refers to local variables and the displays outlive this test, so it is removed
    // here.
    SlotDisplays().SetProgressObserver(nullptr);
    EXPECT_EQ(g_PortDevInfo[kNative].nErrorItem, ITEM_ROW_ERASE_DATA);
    EXPECT_EQ(Model(kNative).smartClears, 0);
    ASSERT_EQ(steps.size(), 2u);
    for (const Step& s : steps) {
        EXPECT_EQ(s.slot, kNative);
        EXPECT_EQ(s.percent, 50);
        EXPECT_EQ(s.erase, ITEM_FAIL);
    }
    EXPECT_EQ(steps[0].clear, kUntouched); // the erase's own step
    EXPECT_EQ(steps[1].clear, ITEM_FAIL);
}

TEST_F(MdiTest, DisplayFlagOffSkipsEraseAndClear) {
    Enable({ITEM_ROW_ERASE_DATA, ITEM_ROW_CLEAR_SMART_INFO});
    // Both items are enabled, but their display flags were not set, so the worker treats them as
    // not chosen.
    RunWorker(kNative);
    EXPECT_EQ(State(kNative, ITEM_ROW_ERASE_DATA), ITEM_NOT_RUN);
    EXPECT_EQ(State(kNative, ITEM_ROW_CLEAR_SMART_INFO), ITEM_NOT_RUN);
    EXPECT_EQ(Model(kNative).secureErases + Model(kNative).smartClears, 0);
}

TEST_F(MdiTest, RefusedSecureEraseAndSmartClearKeepTheirRecords) {
    struct Case {
        int row;
        uint8_t code;
        const char* text;
    };
    for (const Case& c : {Case{ITEM_ROW_ERASE_DATA, 0x42, "(MD2) Erase Data Fail"},
                          Case{ITEM_ROW_CLEAR_SMART_INFO, 0x40, "(MD1) Clear SMART Info Fail"}}) {
        SCOPED_TRACE(c.text);
        // Enable just adds items, so both are switched off first; otherwise the second case would
        // also run the erase of the first.
        AP_INIState.EnItem[ITEM_ROW_ERASE_DATA] = AP_INIState.EnItem[ITEM_ROW_CLEAR_SMART_INFO] = 0;
        Enable({c.row});
        AP_INIState.EnDisplayEraseData = AP_INIState.EnDisplayClearSMART = 1;
        // Removes the rule of the case before, so that each case has one refused command.
        world_.Faults(kNative).Clear();
        Fault(kNative, {.site = FaultSite::Vendor, .code = c.code, .kind = FaultKind::NvmeStatus, .times = -1});
        std::memset(Record(kNative, c.row), 0xEE, kErrorSlotBytes);
        RunWorker(kNative);
        EXPECT_EQ(State(kNative, c.row), ITEM_FAIL);
        EXPECT_EQ(g_PortDevInfo[kNative].nErrorItem, c.row);
        EXPECT_EQ(Display(kNative).status, c.text);
        EXPECT_EQ(Record(kNative, c.row)[0], 1);
    }
}

TEST_F(MdiTest, RefusedVendorChannelAfterTheJumpFailsWithoutARow) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    ModifyAll();
    // A sound run with no item: its last command is the flow's Identify, the
    // one before it the flow's channel enable.
    AP_INIState.EnItem[ITEM_ROW_MODIFY_DEVICE_SETTING] = 0;
    std::mutex mu;
    std::vector<uint8_t> opcodes;
    Ctrl(kNative).SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        std::lock_guard lock(mu);
        if (admin) opcodes.push_back(c.opcode);
    });
    RunWorker(kNative);
    Ctrl(kNative).SetCommandObserver(nullptr);
    // The list ends with the channel enable and then Identify, so the enable opcode is read from
    // the entry before the last instead of being written down here.
    ASSERT_GE(opcodes.size(), 2u);
    ASSERT_EQ(opcodes.back(), kNvmeAdminIdentify);
    const uint8_t enable = opcodes[opcodes.size() - 2];
    // Counts the same opcode before that entry. For a list E, x, E, Identify the count is 1; used
    // as skip, it lets the worker's own enable pass and refuses the flow's.
    const int before = static_cast<int>(std::count(opcodes.begin(), opcodes.end() - 2, enable));
    ASSERT_GE(before, 1); // the worker's own enable came first

    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    // The sound run has set this state, so the marker is put back; without it the check for an
    // untouched item would fail.
    g_PortDevInfo[kNative].nItemState[ITEM_ROW_MODIFY_DEVICE_SETTING] = kUntouched;
    Barcode(kNative, "NEWSN0001");
    Fault(kNative, {.site = FaultSite::Admin, .code = enable, .kind = FaultKind::NvmeStatus, .skip = before});
    test::TraceCapture trace;
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    EXPECT_TRUE(trace.Contains("######### - 1 - [0]Enable Vendor Cmd fail!\n"));
    ExpectFailedWithoutRow(kNative, ITEM_ROW_MODIFY_DEVICE_SETTING);
    EXPECT_TRUE(Model(kNative).deviceInfoModes.empty());
    // A drive that stopped before the items keeps its slot's barcode.
    EXPECT_EQ(TextOf(AP_INIState.sDeviceSerialNum[kNative]), "NEWSN0001");
}

TEST_F(MdiTest, InheritedSerialNumberIsWrittenBack) {
    Enable({ITEM_ROW_MODIFY_DEVICE_SETTING});
    AP_INIState.EnModifySN = AP_INIState.EnDisplayModifySN = 1;
    // The new serial number now comes from the drive's inherited one, although MdiTest::SetUp has
    // put a barcode on the slot.
    AP_INIState.SNInputMode = SN_INPUT_MODE_INHERIT_SN;
    EXPECT_EQ(RunWorker(kNative), THREAD_EXIT_DONE);
    ASSERT_EQ(Model(kNative).deviceInfoModes, std::vector<uint8_t>{0x01});
    const std::string inherited(TextOf(AP_Instance[kNative].sInheritSN));
    EXPECT_EQ(std::string(TextOf(g_PortDevInfo[kNative].sBurnedSerialNum)), inherited);
    EXPECT_EQ(Display(kNative).sn, inherited);
    // Builds the field as the block carries it: text, one zero if there is room, then blanks. An
    // inherited number of 20 characters fills the field and has no zero.
    std::string field = inherited.substr(0, 20);
    if (field.size() < 20) field += '\0';
    field.resize(20, ' ');
    EXPECT_EQ(Bytes(&Model(kNative).deviceInfoBlocks.at(0)[4], 20), field);
}

} // namespace
} // namespace qd::lineforge
