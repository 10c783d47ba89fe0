// The QC and MDI flows of the port worker: drives that already carry their
// system firmware are checked against the expected identity (QC), or get a
// new identity, an erase and cleared S.M.A.R.T. counters (MDI). Every item
// is of the go-on kind: a failure marks the later enabled items failed.
#include "lineforge/run/qc_mdi_flow.h"
#include "lineforge/run/drive_answers.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/rw_progress.h"
#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace qd::lineforge {

namespace {

constexpr uint8_t kIdentifyController = 1;
constexpr uint32_t kSanitizeLogWords = 256; // 1,024 bytes

bool Enabled(int row) {
    return AP_INIState.EnItem[row] != 0;
}

// A fixed-length identity text of the Identify Controller data, zero-terminated.
template <size_t N> struct IdText {
    char text[N + 1] = {};
    void Take(const uint8_t* identify, size_t at) { std::memcpy(text, identify + at, N); }
};

// A settings text copied into a zeroed buffer of n characters (a field that
// lost its terminator is cut at its own end).
template <size_t N, size_t M> void CopyExpected(char (&to)[N], const char (&from)[M]) {
    std::memset(to, 0, N);
    std::memcpy(to, from, std::min(strnlen(from, M), N - 1));
}

// A text laid into a field of n bytes: the text, its terminating zero when
// shorter, then blanks.
void PutPadded(uint8_t* field, size_t n, std::string_view text) {
    std::memset(field, ' ', n);
    const size_t len = std::min(text.size(), n);
    std::memcpy(field, text.data(), len);
    if (len < n) field[len] = 0;
}

} // namespace

uint64_t IdemaSectors(double gigabytes) {
    return static_cast<uint64_t>(gigabytes * kIdemaSectorsPerGb + kIdemaSectorsBase);
}

std::optional<double> ParseIdemaGigabytes(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (!*begin) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // A count past 2^63 sectors is no capacity either.
    if (errno || !end || *end || !std::isfinite(v) || v < 0 || v > 4.0e12) return std::nullopt;
    return v;
}

size_t SerialCheckLength(const char* serial, size_t n) {
    size_t len = strnlen(serial, n);
    while (len > 0 && (serial[len - 1] == ' ' || static_cast<unsigned char>(serial[len - 1]) < 0x20)) --len;
    return len;
}

void BuildDeviceInfoBlock(uint8_t* block, uint8_t port, const AP_INI_STATE& copy) {
    PutPadded(block + 4, 20, TextOf(g_PortDevInfo[port].sBurnedSerialNum));
    PutPadded(block + 24, 8, TextOf(copy.FirmwareVer));
    PutPadded(block + 32, 40, TextOf(copy.ModelNum));
    const AP_INSTANCE& inst = AP_Instance[port];
    std::memcpy(block + 72, inst.aNGUID, 16);
    block[88] = inst.aOUI[2];
    block[89] = inst.aOUI[1];
    block[90] = inst.aOUI[0];
    const uint16_t ids[6] = {AP_INIState.VendorID, AP_INIState.DeviceID,     AP_INIState.SubSysVendorID,
                             AP_INIState.SubSysID, AP_INIState.NVMeVendorID, AP_INIState.NVMeSubSysVendorID};
    for (int i = 0; i < 6; ++i)
        PutLe16(block + 96 + 2 * i, ids[i]);
}

uint8_t DeviceInfoMode() {
    const AP_INI_STATE& s = AP_INIState;
    uint8_t mode = 0;
    if (s.EnModifySN && s.EnDisplayModifySN) mode |= kDeviceInfoSerial;
    if (s.EnModifyFWVer && s.EnDisplayModifyFWVer) mode |= kDeviceInfoFirmware;
    if (s.EnModifyMN && s.EnDisplayModifyMN) mode |= kDeviceInfoModel;
    if (s.EnModifyVIDDID && s.EnDisplayModifyVIDDID) mode |= kDeviceInfoIds;
    return mode;
}

namespace {

// The QC identity texts read once at the flow's start.
struct QcIdentity {
    IdText<40> model;
    IdText<20> serial;
    IdText<8> firmware;
};

// An identity text against its expected value over n characters (a zero
// and a blank count as equal); a mismatch leaves {1, text, expected}.
template <size_t N, size_t M> bool CheckIdentityText(PortWorker& w, const IdText<N>& text, const char (&value)[M]) {
    char expected[N + 1];
    CopyExpected(expected, value);
    if (CompareBlankPadded(text.text, expected, static_cast<int>(N)) == 0) return true;
    uint8_t* o = w.OutPtr();
    o[0] = 1;
    std::memcpy(o + 1, text.text, N);
    std::memcpy(o + 1 + N, expected, N);
    return false;
}

bool CheckSerialNumber(PortWorker& w, const QcIdentity& id) {
    const AP_INI_STATE& s = AP_INIState;
    uint8_t* o = w.OutPtr();
    const char* serial = id.serial.text;
    const size_t length = SerialCheckLength(serial, 20);
    if (length != s.SnCheckLength) {
        o[0] = 1;
        o[1] = static_cast<uint8_t>(length);
        return false;
    }
    const char* expected = nullptr;
    bool same = true;
    if (s.SnCheckMode == 0) {
        expected = s.SnCheckPattern;
        const size_t patternLength = strnlen(s.SnCheckPattern, sizeof s.SnCheckPattern);
        for (size_t i = 0; i < patternLength && same; ++i) {
            if (i >= sizeof s.SnCheckMask || s.SnCheckMask[i] != '#') continue;
            // Positions past the checked length hold no serial character.
            const char c = i < length ? serial[i] : '\0';
            same = c == s.SnCheckPattern[i];
        }
    } else {
        const char* burned = g_PortDevInfo[w.Port()].sBurnedSerialNum;
        w.SetSn(std::string(TextOf(g_PortDevInfo[w.Port()].sBurnedSerialNum)));
        expected = burned;
        same = std::strncmp(serial, burned, length) == 0;
    }
    if (same) return true;
    o[0] = 2;
    std::memcpy(o + 1, serial, 20);
    std::memcpy(o + 21, expected, 20);
    return false;
}

bool CheckIdemaCapacity(PortWorker& w) {
    const uint8_t port = w.Port();
    const uint64_t lba = VP_GetNamespaceSize(port);
    const auto gigabytes = ParseIdemaGigabytes(w.UiValues().idemaCapacityText);
    const uint64_t idema = gigabytes ? IdemaSectors(*gigabytes) : 0;
    DebugTrace("######### - LBA is %lld\n", static_cast<long long>(lba));
    DebugTrace("######### - LBA_IDEMA is %lld\n", static_cast<long long>(idema));
    // A capacity that is no number has nothing to compare with.
    if (!gigabytes) DebugTrace("######### - [%d]IDEMA capacity \"%s\" is no number\n", port,
                               w.UiValues().idemaCapacityText.c_str());
    if (gigabytes && lba == idema) return true;
    uint8_t* o = w.OutPtr();
    o[0] = 1;
    PutLe64(o + 4, lba);
    PutLe64(o + 12, idema);
    return false;
}

bool RwWithProgress(PortWorker& w, uint16_t cycles, uint8_t writeOnly, uint16_t percentage) {
    return RWTestPercentageWithProgress(w.Port(), w.Slot(), cycles, writeOnly, percentage, w.Out(),
                                        AP_INIState.ToolMode, w.Ui(), w.Token()) == 1;
}

// An item run by hand where the frame's status or buffer steps differ.
// False when the item is not to run (disabled, or after an earlier failure).
bool BeginItem(PortWorker& w, int row, bool enabled) {
    if (!enabled) {
        w.SetItemState(row, ITEM_NOT_RUN);
        return false;
    }
    w.SetItemState(row, ITEM_RUNNING);
    if (w.Failed()) {
        w.SetItemState(row, ITEM_FAIL);
        w.AddProgressStep();
        return false;
    }
    return true;
}

void EndItem(PortWorker& w, int row, bool passed) {
    if (passed) {
        w.SetItemState(row, ITEM_PASS);
        w.AddProgressStep();
        return;
    }
    w.Fail(row, true);
    w.SetItemState(row, ITEM_FAIL);
    w.AddProgressStep(); // these items go on: their step counts as RunItem's does
}

void TraceBlock(const uint8_t* block) {
    for (int line = 0; line < 8; ++line) {
        const uint8_t* p = block + 16 * line;
        DebugTrace("%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", p[0], p[1],
                   p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
    }
}

} // namespace

void ModifyDeviceSetting(PortWorker& w) {
    const uint8_t port = w.Port();
    const AP_INI_STATE& s = AP_INIState;
    if (!BeginItem(w, ITEM_ROW_MODIFY_DEVICE_SETTING, Enabled(ITEM_ROW_MODIFY_DEVICE_SETTING))) return;
    if (s.EnModifySN && s.EnDisplayModifySN && s.SNInputMode == SN_INPUT_MODE_INHERIT_SN) {
        w.ClearOut();
        InheritIdentity(port, w.Slot(), w.Copy(), false, w.Out(), w.IdentityMarker());
        w.SlotRun().Mark([&] { CopyText(g_PortDevInfo[port].sBurnedSerialNum, TextOf(AP_Instance[port].sInheritSN)); });
        w.SetSn(std::string(TextOf(g_PortDevInfo[port].sBurnedSerialNum)));
    }
    w.Status("Modify Device Setting");
    if (!s.EnModifySN && !s.EnModifyMN && !s.EnModifyFWVer && !s.bModifyNGUID && !s.bModifyOUI &&
        !s.EnModifyVIDDID)
        return; // nothing to change: the item stays running
    const uint8_t mode = DeviceInfoMode();
    if (mode & kDeviceInfoSerial) w.SetSn(std::string(TextOf(g_PortDevInfo[port].sBurnedSerialNum)));
    if ((mode & kDeviceInfoSerial) && !GuardSerialWrite(w)) {
        EndItem(w, ITEM_ROW_MODIFY_DEVICE_SETTING, false);
        return;
    }
    DebugTrace("MN/SN======>>>>>>>>>>>>>>> bMode = %d \n", mode);
    uint8_t* block = w.OutPtr();
    BuildDeviceInfoBlock(block, port, w.Copy());
    const std::string serial(TextOf(g_PortDevInfo[port].sBurnedSerialNum).substr(0, 20));
    const std::string firmware(TextOf(w.Copy().FirmwareVer).substr(0, 8));
    const std::string model(TextOf(w.Copy().ModelNum).substr(0, 40));
    DebugTrace("szSerialNumber : %s\n", platform::ShowControlBytes(serial).c_str());
    DebugTrace("szFWVersion : %s\n", firmware.c_str());
    DebugTrace("szModelName : %s\n", platform::ShowControlBytes(model).c_str());
    TraceBlock(block);
    if (VC_SYS_SetDeviceInfo(port, block, mode) == VC_OK) {
        DebugTrace("Set Device INFO Pass !\n");
        EndItem(w, ITEM_ROW_MODIFY_DEVICE_SETTING, true);
        return;
    }
    DebugTrace("Set Device INFO Fail !\n");
    block[0] = 1;
    block[1] = (mode & kDeviceInfoSerial) ? 1 : 0;
    block[2] = (mode & kDeviceInfoModel) ? 1 : 0;
    block[3] = (mode & kDeviceInfoFirmware) ? 1 : 0;
    block[95] = (mode & kDeviceInfoIds) ? 1 : 0;
    EndItem(w, ITEM_ROW_MODIFY_DEVICE_SETTING, false);
}

// Sanitize on a bridge port: started, then the status log polled once a
// second until the progress field reads 0xFFFF or the poll runs out.
Erase SanitizeAndPoll(PortWorker& w) {
    const uint8_t port = w.Port();
    if (!VP_Sanitize(port, proc::kSanitizeBlockErase)) {
        DebugTrace("######### - Sanitize erase Fail\n");
        return Erase::Failed;
    }
    if (!platform::SleepMs(proc::kSanitizePollMs, w.Token())) return Erase::Stopped;
    uint8_t* log = w.OutPtr();
    for (int n = 0;; ++n) {
        // A read that fails must not find the completion of an earlier page.
        std::memset(log, 0, 4 * kSanitizeLogWords);
        bool failed = false;
        if (VC_STD_GetLogPage(port, log, kNvmeLogSanitizeStatus, kSanitizeLogWords) != 1) {
            DebugTrace("######### - Sanitize erase status Fail\n");
            failed = true;
        }
        if (SanitizeLogDone(std::span<const uint8_t>(log, 4 * kSanitizeLogWords))) {
            DebugTrace("######### - Sanitize erase Pass\n");
            return Erase::Passed;
        }
        if (failed) return Erase::Failed;
        if (n > kSanitizeLastPoll) {
            DebugTrace("######### - Sanitize erase Over Time!\n");
            return Erase::Failed;
        }
        if (!platform::SleepMs(proc::kSanitizePollMs, w.Token())) return Erase::Stopped;
    }
}

namespace {

// False when a STOP ended the erase.
bool EraseData(PortWorker& w) {
    const uint8_t port = w.Port();
    if (!BeginItem(w, ITEM_ROW_ERASE_DATA, Enabled(ITEM_ROW_ERASE_DATA) && AP_INIState.EnDisplayEraseData)) return true;
    DebugTrace("######### - Sanitize erase\n");
    w.Status("Erase Data");
    w.ClearOut();
    Erase result;
    if (AP_Instance[port].bUsbBridge) {
        result = SanitizeAndPoll(w);
        if (result == Erase::Stopped) return false;
    } else {
        result = VP_PROC_SetSE(port, w.Out()) ? Erase::Passed : Erase::Failed;
        if (result == Erase::Failed) DebugTrace("######### - VP_PROC_SetSE Fail\n");
    }
    if (result == Erase::Failed) {
        DebugTrace("Erase Data Fail !\n");
        w.OutPtr()[0] = 1;
    }
    EndItem(w, ITEM_ROW_ERASE_DATA, result == Erase::Passed);
    return true;
}

void ClearSmartInfo(PortWorker& w) {
    const uint8_t port = w.Port();
    if (!BeginItem(w, ITEM_ROW_CLEAR_SMART_INFO, Enabled(ITEM_ROW_CLEAR_SMART_INFO) && AP_INIState.EnDisplayClearSMART))
        return;
    w.Status("Clear SMART Info");
    if (VP_PROC_ClearSMARTInfo(port, w.Out())) {
        DebugTrace("Clear SMART INFO Pass !\n");
        EndItem(w, ITEM_ROW_CLEAR_SMART_INFO, true);
        return;
    }
    DebugTrace("Clear SMART INFO Fail !\n");
    w.OutPtr()[0] = 1;
    EndItem(w, ITEM_ROW_CLEAR_SMART_INFO, false);
}

} // namespace

bool RunQcFlow(PortWorker& w) {
    const uint8_t port = w.Port();
    const AP_INI_STATE& s = AP_INIState;
    if (!VP_JumpToSystem(port, w.OutPtr())) {
        DebugTrace("######### - [%d]VP_JumpToSystem fail!\n", port);
        w.Fail(0, false);
        return false;
    }
    QcIdentity id;
    if (Enabled(ITEM_ROW_MODEL_NUMBER) || Enabled(ITEM_ROW_FIRMWARE_VERSION) || Enabled(ITEM_ROW_IDEMA_CAPACITY) ||
        Enabled(ITEM_ROW_SERIAL_NUMBER) || Enabled(ITEM_ROW_RW_PARTIAL) || Enabled(ITEM_ROW_RW_PERCENTAGE) ||
        Enabled(ITEM_ROW_RW_FULL)) {
        w.ClearOut();
        if (VP_Identify(port, w.OutPtr(), kIdentifyController)) {
            id.model.Take(w.OutPtr(), 24);
            id.serial.Take(w.OutPtr(), 4);
            id.firmware.Take(w.OutPtr(), 64);
            DebugTrace("######### - szModelNum is %s\n", platform::ShowControlBytes(id.model.text).c_str());
            DebugTrace("######### - szSNNum is %s\n", platform::ShowControlBytes(id.serial.text).c_str());
            DebugTrace("######### - szFirmwareVer is %s\n",
                       platform::ShowControlBytes(id.firmware.text).c_str());
        }
    }
    int8_t temperature = 0;
    w.RunItem(ITEM_ROW_MODEL_NUMBER, Enabled(ITEM_ROW_MODEL_NUMBER), "Model Number", false,
              [&] { return CheckIdentityText(w, id.model, s.CheckModelNumberValue); });
    w.RunItem(ITEM_ROW_FIRMWARE_VERSION, Enabled(ITEM_ROW_FIRMWARE_VERSION), "", false,
              [&] {
                  w.SlotRun().Mark([&] { w.Ui().SetDeviceLabel(w.Slot(), "Firmware Version"); });
                  return CheckIdentityText(w, id.firmware, s.CheckFirmwareVersionValue);
              });
    w.RunItem(ITEM_ROW_SERIAL_NUMBER, Enabled(ITEM_ROW_SERIAL_NUMBER), "Serial Number Check", false,
              [&] { return CheckSerialNumber(w, id); });
    w.RunItem(ITEM_ROW_IDEMA_CAPACITY, Enabled(ITEM_ROW_IDEMA_CAPACITY), "IDEMA Capacity Check", false,
              [&] { return CheckIdemaCapacity(w); });
    w.RunItem(ITEM_ROW_RW_PARTIAL, Enabled(ITEM_ROW_RW_PARTIAL), "R/W Test (Partial)", true,
              [&] { return VP_PROC_RWTest(port, w.Out(), w.Detail()); });
    w.RunItem(ITEM_ROW_RW_PERCENTAGE, Enabled(ITEM_ROW_RW_PERCENTAGE), "R/W Test (Percentage)", false,
              [&] { return RwWithProgress(w, s.RWTestPercentageCycleValue, 0, s.RWTestPercentageValue); });
    w.RunItem(ITEM_ROW_WRITE_FULL, Enabled(ITEM_ROW_WRITE_FULL), "Write Test (Full)", false,
              [&] { return RwWithProgress(w, s.WTestFullCycleValue, 1, 100); });
    w.RunItem(ITEM_ROW_RW_FULL, Enabled(ITEM_ROW_RW_FULL), "R/W Test (Full)", false,
              [&] { return RwWithProgress(w, s.RWTestFullCycleValue, 0, 100); });
    if (w.Stopped()) return false;
    w.RunItem(ITEM_ROW_CHECK_TEMPERATURE, Enabled(ITEM_ROW_CHECK_TEMPERATURE), "Check Temperature", false, [&] {
        const bool ok = VP_SYS_Check_Temperature(port, w.Out(), s.CheckMaxTemperatureValue, temperature);
        w.SlotRun().Mark([&] { g_PortDevInfo[port].cTemperature = temperature; });
        return ok;
    });
    // The check reads this drive's loader blocks, which the system firmware
    // names in its parameter page: nothing else of the QC flow finds them.
    w.RunItem(ITEM_ROW_CHECK_CODE_BLOCK, Enabled(ITEM_ROW_CHECK_CODE_BLOCK), "Check Code Block", false,
              [&] { return VP_SYS_GetLoaderBlocks(port, w.Out()) && VP_SYS_Check_Code_Block_Info(port, w.Out()); });
    w.RunItem(ITEM_ROW_CHECK_POWER_ON_COUNT, Enabled(ITEM_ROW_CHECK_POWER_ON_COUNT), "Check PowerOn Count", false,
              [&] { return VP_SYS_Check_PowerOn_Count(port, w.Out()); });
    w.RunItem(ITEM_ROW_CHECK_MP_SETTING, Enabled(ITEM_ROW_CHECK_MP_SETTING), "Check MP Setting", false,
              [&] { return VP_PROC_Check_MP_DPD(port, w.Out()); });
    return !w.Stopped();
}

bool RunMdiFlow(PortWorker& w) {
    const uint8_t port = w.Port();
    w.ClearOut();
    if (!VP_JumpToSystem(port, w.OutPtr())) {
        DebugTrace("######### - [%d]VP_JumpToSystem fail!\n", port);
        w.Fail(0, false);
        return false;
    }
    if (!VP_EnableVendorCmd(port, 1, AP_Instance[port].bEnAES)) {
        DebugTrace("######### - 1 - [%d]Enable Vendor Cmd fail!\n", port);
        w.Status("EnableVendorCmd fail");
        w.Fail(0, false);
        return false;
    }
    if (VP_Identify(port, w.OutPtr(), kIdentifyController)) {
        char* oldSn = AP_Instance[port].OldSN;
        std::memcpy(oldSn, w.OutPtr() + 4, 20);
        oldSn[20] = 0;
        DebugTrace("######### - AP_Instance[%d].OldSN is %s\n", port,
                   platform::ShowControlBytes(oldSn).c_str());
    } else {
        // The block's unwritten bytes then hold nothing of a half-read answer.
        w.ClearOut();
    }
    ModifyDeviceSetting(w);
    if (!EraseData(w)) return false;
    ClearSmartInfo(w);
    return !w.Stopped();
}

} // namespace qd::lineforge
