// The automatic production window's run record: the power board's path, one
// entry per board port, the counters and flags of the automatic run and the
// window's eight settings ([Setting] ZediVo* of "ZEDERE.ini"). The window,
// its workers and the board commands (zedivo_board.h) all work on it.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>
#include <string>
#include <string_view>

constexpr int AUTO_MP_BOARD_PORTS = 8;

// Values of the per-port fields.
enum : uint8_t {
    AUTO_MP_POWER_ON = 2,
    AUTO_MP_POWER_OFF = 3,
    AUTO_MP_LINK_NONE = 4,
    AUTO_MP_LINK_FAIL = 5,
    AUTO_MP_LINK_OK = 6,
    AUTO_MP_MP_NONE = 7,
    AUTO_MP_MP_PASS = 8,
    AUTO_MP_MP_FAIL = 9,
    AUTO_MP_FW_UNCHECKED = 10,
    AUTO_MP_FW_PASS = 11,
    AUTO_MP_FW_FAIL = 12,
    AUTO_MP_RDT_NONE = 13,
    AUTO_MP_RDT_RUNNING = 14,
    AUTO_MP_RDT_PASS = 15,
    AUTO_MP_RDT_FAIL = 16,
    AUTO_MP_LINK_WAIT = 0x84,
    AUTO_MP_FW_CHECK = 0x86,
    AUTO_MP_FW_NO_CHECK = 0x87,
    AUTO_MP_REQUEST_NONE = 0x80,
    AUTO_MP_REQUEST_MP = 0x81,
};

struct AUTO_MP_DISK_NUMBER {
    uint32_t DeviceType;
    uint32_t DeviceNumber;
    uint32_t PartitionNumber;
};

struct AUTO_MP_DEV_INFO {
    uint8_t ucPortNo;     // physical port of the drive on this board port, 0xFF none
    uint8_t ucRetryLimit;
    uint8_t ucRetryCount;
    uint8_t ucSsdPresent; // board command 1
    uint8_t ucPowerState; // as last commanded
    uint8_t ucLinkState;
    uint8_t ucMPState;
    uint8_t ucPlugFlag;   // board command 5
    uint8_t ucDone;
    uint16_t wCurrent;    // 0.01 mA, board command 8
    AUTO_MP_DISK_NUMBER DiskNumber;
    char cDriveLetter;    // stays 0xFF here: Linux names partitions by node
    uint8_t ucFWCheck;
    uint8_t ucFWResult;
    uint8_t ucRDTResult;
};

struct AUTO_MP_INFO {
    char sHidPath[256];
    AUTO_MP_DEV_INFO aDevInfo[AUTO_MP_BOARD_PORTS];
    uint8_t ucCurDev;
    uint8_t ucLinkCount;
    uint8_t ucOnlineCount;
    uint8_t ucOfflineCount;
    uint8_t ucUnlockCount;
    uint8_t aUnlockDev[AUTO_MP_BOARD_PORTS];
    uint8_t ucScanCount;
    uint8_t ucRestartFailCount;
    // Drives present while the port being linked is off: every slot's, as
    // many drives as a scan maps may sit off the board.
    uint8_t aRelinkPort[MAX_SLOTS];
    uint8_t ucRelinkPortCount;
    uint8_t bRunning;
    uint8_t bFirstPoll;
    uint8_t bLinking;
    uint8_t bRelinkScan;
    uint8_t bError;
    uint8_t bElecDone;
    uint8_t bLoopBackDone;
    uint8_t bCheckFWPhase;
    uint8_t ucLinkWait;
    uint8_t ucMPRequest;
    uint8_t ucFunc;
    uint8_t ucBootLoader;
    uint8_t ucElecDetect;
    uint8_t ucPcieLoopBack;
    uint8_t ucMode;
    uint8_t ucDeviceQuantity;
    uint8_t ucCheckFW;
    float fElecThold;
    uint32_t dwErrLine;
};

extern AUTO_MP_INFO g_ZediVOInfo;

// The run fields and every board-port entry to their starting values; the
// board path, four settings and the last failure point are kept.
void Init_Auto_MP_Info(AUTO_MP_INFO& info);
// One board-port entry to its empty values (a socket emptied or refilled).
void Clean_Dev_Info(AUTO_MP_INFO& info, int boardPort);

namespace qd::lineforge {

// The eight settings as the window's controls hold them: item indexes of the
// three radio groups (-1: none selected), the three check boxes, and the two
// edits' texts.
struct ZediVoControls {
    int function = 1;   // ZediVOFunctionGroup
    int mode = 0;       // ZediVoModeGroup
    int bootLoader = 1; // ZediVOLoaderModeGroup
    bool checkFw = false;
    bool elecDetect = false;
    bool pcieLoopBack = false;
    std::string deviceQuantity = "8";
    std::string elecThreshold = "0";
};

// Reads the eight keys (missing or empty: 7) into the record, low byte of
// each, the threshold as a float, and gives the control values they show.
ZediVoControls ReadZediVoSettings(std::string_view iniPath, AUTO_MP_INFO& info);
// Writes the controls' values as the eight keys (no selection: 255; the
// threshold truncated toward zero) and saves the file. False with *error
// (naming the file) when the file was not saved.
bool WriteZediVoSettings(std::string_view iniPath, const ZediVoControls& controls, std::string* error = nullptr);
// The lead of the box of the board window's settings not saved at its close.
constexpr const char* kAutoMpSettingsNotSaved = "Auto MP settings not saved: ";
// The threshold in its shortest general form ("12", "12.5").
std::string ThresholdText(float value);

} // namespace qd::lineforge
