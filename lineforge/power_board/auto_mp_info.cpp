/*
 * Resets the automatic run's record and carries its settings between the ini file, the record and
 * the window's controls. Reading fills the record first and derives the control values from it;
 * writing starts from the controls alone and leaves the record as it was. A write sets the keys,
 * saves the file under the tool folder's lock and adopts the saved settings only after that
 * succeeded.
 */
#include "lineforge/power_board/auto_mp_info.h"

#include "lineforge/run/tool_folder_share.h"

#include "qdlib/settings/ini_engine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

// Zero-filled is not the empty state: a ucPortNo of 0 reads as physical port 0, while 0xFF means
// none. Init_Auto_MP_Info has to run before the entries are matched against ports.
AUTO_MP_INFO g_ZediVOInfo{};

void Clean_Dev_Info(AUTO_MP_INFO& info, int boardPort) {
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return;
    AUTO_MP_DEV_INFO& d = info.aDevInfo[boardPort];
    // The measured current is carried over the memset, so it outlives the reset of the entry.
    const uint16_t current = d.wCurrent;
    // Fields not set again below stay 0, among them ucSsdPresent, ucPlugFlag and ucDone, so a
    // cleaned entry counts as not done.
    std::memset(&d, 0, sizeof d);
    d.ucPortNo = 0xFF;
    d.ucRetryLimit = 1;
    d.ucRetryCount = 0;
    d.ucPowerState = AUTO_MP_POWER_OFF;
    d.ucLinkState = AUTO_MP_LINK_NONE;
    d.ucMPState = AUTO_MP_MP_NONE;
    d.wCurrent = current;
    std::memset(&d.DiskNumber, 0xFF, sizeof d.DiskNumber);
    d.cDriveLetter = static_cast<char>(0xFF);
    d.ucFWCheck = AUTO_MP_FW_NO_CHECK;
    d.ucFWResult = AUTO_MP_FW_UNCHECKED;
    d.ucRDTResult = 0xFF;
}

void Init_Auto_MP_Info(AUTO_MP_INFO& info) {
    for (int n = 0; n < AUTO_MP_BOARD_PORTS; ++n) {
        Clean_Dev_Info(info, n);
        // Replaces the 0xFF that Clean_Dev_Info leaves, so a fresh run differs here from a socket
        // cleaned later.
        info.aDevInfo[n].ucRDTResult = AUTO_MP_RDT_NONE;
    }
    info.ucCurDev = 0;
    info.ucLinkCount = 0;
    info.ucOnlineCount = 0;
    info.ucOfflineCount = AUTO_MP_BOARD_PORTS;
    info.ucUnlockCount = 0;
    std::memset(info.aUnlockDev, 0, sizeof info.aUnlockDev);
    info.ucScanCount = 0;
    info.ucRestartFailCount = 0;
    // 0xFF cannot match a drive, because Get_Dev_port refuses ports above 0xFE.
    std::memset(info.aRelinkPort, 0xFF, sizeof info.aRelinkPort);
    info.ucRelinkPortCount = 0;
    info.bRunning = 0;
    info.bFirstPoll = 1;
    info.bLinking = 0;
    info.bRelinkScan = 0;
    info.bError = 0;
    info.bElecDone = 0;
    info.bLoopBackDone = 0;
    info.bCheckFWPhase = 0;
    info.ucLinkWait = AUTO_MP_LINK_WAIT;
    info.ucMPRequest = AUTO_MP_REQUEST_NONE;
    // This and the next three fields are settings that ReadZediVoSettings fills, so a reset after
    // a read loses them until the next read. ucMode, ucDeviceQuantity, ucCheckFW and fElecThold
    // are kept.
    info.ucFunc = 0;
    info.ucBootLoader = 0;
    info.ucElecDetect = 0;
    info.ucPcieLoopBack = 0;
}

namespace qd::lineforge {

namespace {
constexpr const char* kSection = "Setting";

uint8_t ReadKey(const char* key, std::string_view path) {
    // The mask wraps larger values instead of limiting them: 256 reads as 0 and -1 as 255.
    return static_cast<uint8_t>(Get_private_profile_int(kSection, key, 7, path) & 0xFF);
}

// The integer an edit's text gives (a digits-only edit; empty reads 0).
int EditInt(const std::string& text) {
    // from_chars leaves v alone when no number can be read or it does not fit, so both cases give
    // 0. It stops at the first other character: "12x" gives 12.
    int v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

float EditFloat(const std::string& text) {
    float v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}
// Toward zero, held within an int (the key is an integer).
int ThresholdInt(float v) {
    // The negated test also catches NaN, which fails every comparison and becomes 0; converting it
    // to int would be undefined.
    if (!(v > -2147483648.0f)) return v != v ? 0 : INT32_MIN;
    // INT32_MAX has no exact float, so the bound is the next power of two, the first value that no
    // longer fits.
    if (v >= 2147483648.0f) return INT32_MAX;
    return static_cast<int>(std::trunc(v));
}
} // namespace

std::string ThresholdText(float value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
    return buf;
}

ZediVoControls ReadZediVoSettings(std::string_view iniPath, AUTO_MP_INFO& info) {
    info.ucFunc = ReadKey("ZediVoFunc", iniPath);
    info.ucMode = ReadKey("ZediVoMode", iniPath);
    info.ucDeviceQuantity = ReadKey("ZediVoDeviceQuantity", iniPath);
    info.ucCheckFW = ReadKey("ZediVoCheckFW", iniPath);
    info.ucBootLoader = ReadKey("ZediVoBootLoader", iniPath);
    info.ucElecDetect = ReadKey("ZediVoElecDetect", iniPath);
    info.ucPcieLoopBack = ReadKey("ZediVoPcieLoopBack", iniPath);
    // The limit is kept whole: its low byte alone would turn 300 mA into 44.
    info.fElecThold = static_cast<float>(Get_private_profile_int(kSection, "ZediVoElecThold", 7, iniPath));
    ZediVoControls c;
    c.function = info.ucFunc;
    c.mode = info.ucMode;
    c.bootLoader = info.ucBootLoader;
    // Any value but 0 ticks the box, so a missing key, read as 7, shows it ticked.
    c.checkFw = info.ucCheckFW != 0;
    c.elecDetect = info.ucElecDetect != 0;
    c.pcieLoopBack = info.ucPcieLoopBack != 0;
    c.deviceQuantity = std::to_string(info.ucDeviceQuantity);
    c.elecThreshold = ThresholdText(info.fElecThold);
    return c;
}

bool WriteZediVoSettings(std::string_view iniPath, const ZediVoControls& c, std::string* error) {
    // No selection (-1) is stored as 255, which still fits the single byte that ReadKey keeps.
    auto index = [](int i) { return i < 0 ? 255 : i; };
    const float threshold = EditFloat(c.elecThreshold);
    const int values[] = {index(c.function),
                          index(c.mode),
                          EditInt(c.deviceQuantity),
                          c.checkFw ? 1 : 0,
                          index(c.bootLoader),
                          c.elecDetect ? 1 : 0,
                          c.pcieLoopBack ? 1 : 0,
                          ThresholdInt(threshold)};
    // Keys and values are paired by position, so a new setting must go in at the same place in
    // both arrays.
    const char* keys[] = {"ZediVoFunc",       "ZediVoMode",       "ZediVoDeviceQuantity", "ZediVoCheckFW",
                          "ZediVoBootLoader", "ZediVoElecDetect", "ZediVoPcieLoopBack",   "ZediVoElecThold"};
    bool ok = true;
    // The write stands before "&& ok", so the remaining keys are still set after one has failed.
    for (size_t i = 0; i < std::size(keys); ++i)
        ok = Write_private_profile_int(kSection, keys[i], values[i], iniPath) == 1 && ok;
    // The save keeps the lines other writers changed since (the serial
    // counters another copy on the tool folder saved): under the tool
    // folder's lock, none of them renames its file in between.
    const ToolFolderLock shared;
    std::string why;
    const bool saved = shared.Held() ? SaveIniFile(iniPath, &why) : false;
    if (!shared.Held()) why = shared.Error();
    if (saved) AdoptSavedSettings(std::string(iniPath));
    // A key that could not be set makes the result false even when the file itself was saved.
    if (!saved || !ok) {
        const std::string path(iniPath);
        if (why.empty()) why = "the settings could not be set";
        // The cause names the file, as the box shows it.
        if (error) *error = why.find(path) == std::string::npos ? path + ": " + why : why;
        return false;
    }
    return true;
}

} // namespace qd::lineforge
