// Byte layouts of the pages the sorting firmware writes into a die's result
// block, and of its status page. Shared by the host readers and the simulated
// drive.
#pragma once

#include <cstdint>

namespace rdt {

constexpr int MARKER_LENGTH = 16;

// First page of a result block.
namespace info {
constexpr char MARKER[] = "RDT INFO PAGE V0";
constexpr int ID_TEXT = 32; // 48 bytes
constexpr int ID_TEXT_LENGTH = 48;
constexpr int CHANNEL = 80;   // u8
constexpr int CE = 81;        // u8: bank + 8 x LUN
constexpr int DIR_COUNT = 84; // u16
constexpr int HOURS = 92, MINUTES = 93, SECONDS = 94;
constexpr int DIRECTORY = 128; // 8-byte entries {type, page count, u16 first page, 4 unread}
constexpr int DIR_ENTRY_SIZE = 8;
constexpr int SETTINGS = 480; // 2,048 bytes
constexpr int SETTINGS_LENGTH = 2048;
constexpr int TMC_RECORD = 2528;
static_assert(sizeof MARKER - 1 == MARKER_LENGTH && MARKER_LENGTH <= ID_TEXT &&
              ID_TEXT + ID_TEXT_LENGTH == CHANNEL && CE == CHANNEL + 1 && DIR_COUNT + 2 <= HOURS &&
              SECONDS < DIRECTORY && TMC_RECORD == SETTINGS + SETTINGS_LENGTH);
} // namespace info

enum DIR_TYPE : uint8_t {
    DIR_DIE_INFO = 1,
    DIR_FACTORY_BB = 2,
    DIR_TEST_BB = 3,
    DIR_ALL_BB = 4,
    DIR_ECC = 5,
    DIR_ERRORS = 6,
    DIR_TMC_TABLE = 7,
};

// Die information.
namespace dif {
constexpr char MARKER_V0[] = "RDT DIF  PAGE V0";
constexpr char MARKER_V1[] = "RDT DIF  PAGE V1";
constexpr int RECORD_COUNT = 16;  // u8
constexpr int FLAGS = 17;         // u8
constexpr int TEMPERATURE = 18;   // u8
constexpr int FIRST_RECORD = 20;  // u16
constexpr int RECORD_STRIDE = 22; // u16
constexpr int V0_BAD = 24, V0_FACTORY_BAD = 26, V0_ERASE_FAIL = 28, V0_PROGRAM_FAIL = 30, V0_ECC_FAIL = 32;
constexpr int V1_BAD = 24, V1_FACTORY_BAD = 28, V1_ERASE_FAIL = 32, V1_PROGRAM_FAIL = 36, V1_ECC_FAIL = 40;
constexpr int DIE_RECORD_SIZE = 176;
static_assert(sizeof MARKER_V0 - 1 == MARKER_LENGTH && sizeof MARKER_V1 - 1 == MARKER_LENGTH &&
              RECORD_COUNT == MARKER_LENGTH && FLAGS == RECORD_COUNT + 1 && TEMPERATURE == FLAGS + 1 &&
              FIRST_RECORD == TEMPERATURE + 2 && RECORD_STRIDE == FIRST_RECORD + 2 &&
              V0_BAD == RECORD_STRIDE + 2);
// Version 0 counts are u16, version 1 counts u32.
static_assert(V0_FACTORY_BAD == V0_BAD + 2 && V0_ERASE_FAIL == V0_FACTORY_BAD + 2 &&
              V0_PROGRAM_FAIL == V0_ERASE_FAIL + 2 && V0_ECC_FAIL == V0_PROGRAM_FAIL + 2);
static_assert(V1_FACTORY_BAD == V1_BAD + 4 && V1_ERASE_FAIL == V1_FACTORY_BAD + 4 &&
              V1_PROGRAM_FAIL == V1_ERASE_FAIL + 4 && V1_ECC_FAIL == V1_PROGRAM_FAIL + 4);
constexpr uint8_t FLAG_BAD_BLOCK = 0x01, FLAG_ERASE = 0x02, FLAG_PROGRAM = 0x04, FLAG_READ = 0x08,
                  FLAG_PER_MILLE = 0x80;
// Offsets inside a die record.
namespace die {
constexpr int BANK_LUN = 0; // bits 0-2 bank, 3-4 LUN
constexpr int CHANNEL = 1;
constexpr int RESULT = 2;
constexpr int RETRY_COUNT = 3; // u32
constexpr int SLC_ERASE_TIME = 16, SLC_PROGRAM_TIME = 18, SLC_READ_TIME = 20;
constexpr int ERASE_TIME = 22, PROGRAM_TIME = 24, READ_TIME = 26;
constexpr int TOTAL_BAD = 32, FACTORY_BAD = 34, ERASE_FAILS = 36, PROGRAM_FAILS = 38, ECC_FAILS = 40;
constexpr int PLANE_BAD = 48; // u16 at 48 + 16 x plane
static_assert(CHANNEL == BANK_LUN + 1 && RESULT == CHANNEL + 1 && RETRY_COUNT == RESULT + 1 &&
              RETRY_COUNT + 4 <= SLC_ERASE_TIME && SLC_PROGRAM_TIME == SLC_ERASE_TIME + 2 &&
              SLC_READ_TIME == SLC_PROGRAM_TIME + 2 && ERASE_TIME == SLC_READ_TIME + 2 &&
              PROGRAM_TIME == ERASE_TIME + 2 && READ_TIME == PROGRAM_TIME + 2 && READ_TIME + 2 <= TOTAL_BAD &&
              FACTORY_BAD == TOTAL_BAD + 2 && ERASE_FAILS == FACTORY_BAD + 2 &&
              PROGRAM_FAILS == ERASE_FAILS + 2 && ECC_FAILS == PROGRAM_FAILS + 2 &&
              ECC_FAILS + 2 <= PLANE_BAD && PLANE_BAD < DIE_RECORD_SIZE);
constexpr uint8_t RESULT_BAD_BLOCK = 0x01, RESULT_ERASE = 0x02, RESULT_PROGRAM = 0x04, RESULT_ECC = 0x08,
                  RESULT_NAND_TIME = 0x10, RESULT_DATA_PATH = 0x20, RESULT_SLC_TO_TLC = 0x40,
                  RESULT_PER_PLANE = 0x80;
} // namespace die
} // namespace dif

// Bad-block lists.
namespace bb {
constexpr char MARKER_FACTORY[] = "RDT FBB  PAGE V0";
constexpr char MARKER_TEST[] = "RDT TBB  PAGE V0";
constexpr char MARKER_ALL[] = "RDT ABB  PAGE V0";
constexpr int ENTRY_COUNT = 18; // u16
constexpr int ENTRIES = 32;     // 4-byte entries {die byte, plane mask, u16 block unit}
constexpr int ENTRY_SIZE = 4;
static_assert(sizeof MARKER_FACTORY - 1 == MARKER_LENGTH && sizeof MARKER_TEST - 1 == MARKER_LENGTH &&
              sizeof MARKER_ALL - 1 == MARKER_LENGTH && ENTRY_COUNT >= MARKER_LENGTH &&
              ENTRY_COUNT + 2 <= ENTRIES);
} // namespace bb

namespace ecc {
constexpr char MARKER[] = "RDT ECC  PAGE V0";
constexpr int SBU_COUNT = 16;     // u16
constexpr int DIE_COUNT = 18;     // u8
constexpr int UNITS_PER_DIE = 19; // u8
constexpr int DIE_DESCRIPTORS = 32;
constexpr int MAX_ERROR_BITS = 160;
constexpr uint8_t NONE = 255;
static_assert(sizeof MARKER - 1 == MARKER_LENGTH && SBU_COUNT == MARKER_LENGTH &&
              DIE_COUNT == SBU_COUNT + 2 && UNITS_PER_DIE == DIE_COUNT + 1 &&
              UNITS_PER_DIE < DIE_DESCRIPTORS);
} // namespace ecc

namespace err {
constexpr char MARKER[] = "RDT ERR  PAGE V0";
constexpr int RECORD_COUNT = 16; // u16
constexpr int RECORDS = 32;      // 16-byte records
constexpr int RECORD_SIZE = 16;
constexpr uint8_t TYPE_F9 = 0xF9, TYPE_MAX_ERROR_BITS = 0xFA;
static_assert(sizeof MARKER - 1 == MARKER_LENGTH && RECORD_COUNT == MARKER_LENGTH &&
              RECORD_COUNT + 2 <= RECORDS);
} // namespace err

// Sorting firmware status record (the first 32 bytes of its status page).
namespace status {
constexpr char TAG[] = "SORT"; // bytes 0..3, no terminator
constexpr int TAG_LENGTH = 4;
constexpr int STATE = 4;
constexpr int PERCENT = 5;        // 0..100
constexpr int SLC_LOOPS = 6;      // u16 pair
constexpr int NON_SLC_LOOPS = 10; // u16 pair
constexpr int ERROR_BITS = 14;    // u16 pair: SLC, non-SLC
constexpr int TEMPERATURES = 18;  // u16 pair: chip, NAND
constexpr int RECORD_SIZE = 32;
static_assert(sizeof TAG - 1 == TAG_LENGTH && STATE == TAG_LENGTH && PERCENT == STATE + 1 &&
              SLC_LOOPS == PERCENT + 1 && NON_SLC_LOOPS == SLC_LOOPS + 4 && ERROR_BITS == NON_SLC_LOOPS + 4 &&
              TEMPERATURES == ERROR_BITS + 4 && TEMPERATURES + 4 <= RECORD_SIZE);
constexpr uint8_t NOT_STARTED = 0, PREPARING = 0, RUNNING = 1, FAILED = 2, PASSED = 4, PATTERN_FAILED = 7;
} // namespace status

// Die byte of the lists: bits 0-2 channel, 3-5 bank, 6-7 LUN.
inline uint8_t DieChannel(uint8_t b) {
    return b & 0x07;
}
inline uint8_t DieBank(uint8_t b) {
    return (b >> 3) & 0x07;
}
inline uint8_t DieLun(uint8_t b) {
    return (b >> 6) & 0x03;
}

} // namespace rdt
