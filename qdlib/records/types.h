// Constants and small enumerations shared by every layer of the device
// library and the programs.
#pragma once

#include <cstdint>

// Number of physical port records. The hub walk numbers ports from 0; a port
// index never exceeds this.
constexpr int MAX_PORTS = 150;
// Device slots of the production tool's panels.
constexpr int MAX_SLOTS = 16;
// Ports the drive information utility and the updater keep records for.
constexpr int UTILITY_PORTS = 128;

// Geometry limits of the controller family.
constexpr int MAX_CHANNELS = 8;
constexpr int MAX_BANKS = 4;
constexpr int MAX_LUNS = 2;

// Bridge chip kinds behind a USB port.
enum CHIP_TYPE : uint8_t {
    CHIP_TYPE_NONE = 0,
    CHIP_TYPE_JM583 = 1,
    CHIP_TYPE_ASM2362 = 2,
    CHIP_TYPE_RTL9210 = 3,
};

// Firmware running on a drive.
enum FW_MODE : uint8_t {
    FW_MODE_UNKNOWN = 0,
    FW_MODE_LOADER = 1,
    FW_MODE_GDP = 2,
    FW_MODE_RDT = 3,
    FW_MODE_SYSTEM = 4,
};

// Vendor-channel security of a port.
enum AES_MODE : uint8_t {
    AES_MODE_OFF = 0,
    AES_MODE_DEVICE_KEY = 1,
    AES_MODE_SCRAMBLE = 2, // the drive reports the fixed marker in place of a key
};

// Results of the vendor-command enable/disable and of the command builders.
enum VC_RESULT : uint8_t {
    VC_OK = 1,
    VC_FAIL = 2,
    VC_NO_TRANSPORT = 3,
};

// Run state of a port (PORT_DEV_INFO nStatus).
enum PORT_STATUS : int {
    STATUS_FAIL = -1,
    STATUS_IDLE = 0,
    STATUS_PASS = 1,
    STATUS_RUNNING = 2,
    STATUS_RDT_RUNNING = 3,
    STATUS_SORT_DONE = 4,
};

// State of one test item of a port.
enum ITEM_STATE : int {
    ITEM_FAIL = -1,
    ITEM_NOT_RUN = 0,
    ITEM_PASS = 1,
    ITEM_RUNNING = 2,
};

// How a port worker ended, read by the run coordinator like an exit code.
enum WORKER_EXIT : uint32_t {
    WORKER_EXIT_RUN_LIMIT = 0,
    WORKER_EXIT_FINISHED = 729,
    WORKER_EXIT_STOPPED = 777,
};

// Rows of the error code table that the library's results map to.
enum ERROR_ROW : int {
    ERR_ROW_CHECK_CALIBRATION = 2, // P35
    ERR_ROW_PREFORMAT = 8,         // C00
    ERR_ROW_TIMEOUT = 59,
    ERR_ROW_CHECK_RDT_RESULT = 89,    // P03
    ERR_ROW_BB_PLANE_OVER_SPEC = 91,  // P05
    ERR_ROW_READ_FAIL_OVER_SPEC = 92, // P07
    ERR_ROW_PROGRAM_OVER_SPEC = 105,  // P22
    ERR_ROW_ERASE_OVER_SPEC = 106,    // P23
    ERR_ROW_CHECK_PER_PLANE = 107,    // P40
    ERR_ROW_SORTING_RESULT = 112,     // P24
    ERR_ROW_EFUSE_MISMATCH = 121,
    ERR_ROW_STOP = 127,
};

// Test-item rows 1..56 index EnItem and nItemState; element 0 is unused.
constexpr int TEST_ITEM_COUNT = 57;
// Item slots of the error slot table per port.
constexpr int ERROR_SLOT_COUNT = 127;
constexpr int ERROR_SLOT_SIZE = 2048;
// A procedure's out buffer.
constexpr int OUT_BUFFER_SIZE = 256 * 1024;
