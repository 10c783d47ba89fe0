// FW_PARAM_PAGE: the firmware parameter page (4 KB, the system image's parameter page as
// the loader-block writers store it and the system firmware keeps it in
// controller RAM), and the controller registers the host reads through the
// loader's register command. The host's builders and readers and the
// simulated drive share these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FW_PARAM_PAGE {
constexpr std::size_t PAGE_SIZE = 4096;
constexpr std::size_t BLOCK = 2048; // the parameter block; offsets below are relative to it
constexpr std::size_t BLOCK_SIZE = 2048;
constexpr char PAGE_MARK[] = "TELUN"; // page bytes 0..4 and identity bytes 0..7

// Identity (block 0..255).
constexpr std::size_t ID_MARK = 0;
constexpr std::size_t ID_DRAM_SIZE = 8;     // u32, bytes
constexpr std::size_t ID_DRAM_PROFILE = 12; // u32
constexpr std::size_t ID_SERIAL = 16;       // char[20], blank-padded
constexpr std::size_t ID_SERIAL_LEN = 20;
constexpr std::size_t ID_MODEL = 36; // char[40]
constexpr std::size_t ID_MODEL_LEN = 40;
constexpr std::size_t ID_FW_REV = 76; // char[8]
constexpr std::size_t ID_FW_REV_LEN = 8;
constexpr std::size_t ID_OUI = 84; // u8[3], last digit pair first
constexpr std::size_t ID_FW_UPDATE = 87;
constexpr std::size_t ID_TEMP_THRESHOLDS = 88; // u16 x 3
constexpr std::size_t ID_HMB = 96;             // u32 x 2
constexpr std::size_t ID_PCI_IDS = 120;        // u16 x 6
constexpr std::size_t ID_EUI64 = 132;          // 16 bytes: the 8 EUI-64 bytes, then blanks
constexpr std::size_t ID_NGUID = 180;          // 16 bytes: 8 zero bytes, then the EUI-64
constexpr std::size_t ID_DITT = 196;           // u16 x 3
constexpr std::size_t ID_MP_DATE = 202;        // char[8]

constexpr std::size_t TMC = 256;                         // the 256-byte timing record
constexpr std::size_t SYS = 512;                         // system parameters (pSYSParam), 512 bytes
constexpr std::size_t SYS_LDR_BLOCK = SYS + 28;          // u8[8][4]
constexpr std::size_t SYS_RES_RATIO = SYS + 92;          // u16
constexpr std::size_t SYS_READ_EMPTY = SYS + 112;        // u16
constexpr std::size_t SYS_CUSTOMIZE_VER = SYS + 168;     // u32, written by the drive
constexpr std::size_t SYS_CUSTOMIZE_FEATURE = SYS + 172; // u32, written by the drive
constexpr std::size_t SYS_ALL_GOOD_CAPACITY = SYS + 212; // u16
constexpr std::size_t DIE_TO_CECH = 1024;                // u8[64]
constexpr std::size_t CECH_TO_DIE = 1088;                // u8[128]
constexpr std::size_t FLASH_INFO = 1216;                 // 20 bytes
constexpr std::size_t FLASH_INFO_SIZE = 20;
} // namespace FW_PARAM_PAGE

// Controller RAM address of the parameter page while the system firmware runs.
constexpr uint32_t RAM_FW_PARAM_PAGE = 0x87F000;

// Registers read with the loader's register command (32-bit each).
constexpr uint32_t REG_GPIO_INPUT = 0x600E004;
constexpr uint32_t REG_GPIO_PIN_BASE = 0x600E200;    // + 4 x pin; bit 0 the level
constexpr uint32_t REG_SECURE_BOOT_MODE = 0x6032180; // bit 0: SM3 + SM4, clear: SHA-256 + AES
