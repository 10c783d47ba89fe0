// Values the host and the drive firmware must agree on for the vendor command
// channel. Both the library and the simulated drive include this header, so
// the two sides cannot drift apart.
#pragma once

#include <array>
#include <cstdint>

// NVMe admin opcodes that carry vendor commands.
constexpr uint8_t VC_OPC_WRITE = 0xC1; // block, written data, enable and disable
constexpr uint8_t VC_OPC_READ = 0xC2;  // read data

// First two bytes of every plain command block.
constexpr uint8_t VC_BLOCK_MAGIC0 = 0xFF;
constexpr uint8_t VC_BLOCK_MAGIC1 = 0xE5;
// Sub-code of the block phase; the data phase carries the command code.
constexpr uint8_t VC_SUBCODE_BLOCK = 0xFF;
// Command code of the tunnel's enable block.
constexpr uint8_t VC_CODE_ENABLE = 0xC1;
// Command code whose written data (firmware download) is plain in some clients.
constexpr uint8_t VC_CODE_FW_DOWNLOAD = 0x44;
// The updater's vendor firmware commit (slot at block byte 3, action at 4).
constexpr uint8_t VC_CODE_FW_COMMIT = 0x45;

// CDW14 of a block or data phase: bits 23..8 the command tag, bits 7..0 the
// sub-code.
constexpr uint16_t VC_COMMAND_TAG = 0x5A3C;
constexpr uint32_t VcTagWord(uint8_t subCode) {
    return (static_cast<uint32_t>(VC_COMMAND_TAG) << 8) | subCode;
}

// CDW14 of the channel's enable and disable commands (24-bit values that no
// tag word can take).
constexpr uint32_t VC_GUARD_ENABLE = 0xC3A501;
constexpr uint32_t VC_GUARD_DISABLE = 0xC3A50D;
constexpr uint32_t VC_GUARD_ENABLE_SCRAMBLE = 0xC3A52E;

// The firmware-download tunnel carries a CDW14 value in the download offset:
// value << 8 with this byte below it (byte offset; a bridge sends it / 4).
constexpr uint8_t VC_TUNNEL_MARK = 0x08;
constexpr uint32_t VcTunnelOffset(uint32_t cdw14) {
    return (cdw14 << 8) | VC_TUNNEL_MARK;
}
// The tunnel moves every block and data phase as exactly this many bytes.
constexpr uint32_t VC_TUNNEL_PHASE_BYTES = 4096;

// Identify Controller bytes 3072..3087: zero (plain channel), this marker
// (scramble mode), or anything else (the drive's AES key).
constexpr int VC_KEY_OFFSET = 3072;
constexpr int VC_KEY_LENGTH = 16;
constexpr std::array<uint8_t, 16> VC_SCRAMBLE_MARKER = {0x51, 0x52, 0x54, 0x2D, 0x53, 0x43, 0x52, 0x4D,
                                                        0x42, 0x4C, 0x45, 0x2D, 0x4D, 0x4F, 0x44, 0x45};

// The drive XORs scrambled read data with this table, repeated every 16 bytes.
constexpr std::array<uint8_t, 16> VC_DESCRAMBLE_TABLE = {0x5A, 0xC3, 0x1E, 0x87, 0x3C, 0xA5, 0x69, 0xF0,
                                                         0x96, 0x0F, 0xD2, 0x4B, 0xE1, 0x78, 0x2D, 0xB4};

// The marker and the table act as keys, so a settings file may replace them
// for drives whose firmware uses others. The host reads these (the values
// above until something replaces them); the simulated drive keeps the values
// above.
struct VC_CHANNEL_KEYS {
    std::array<uint8_t, 16> aScrambleMarker;
    std::array<uint8_t, 16> aDescrambleTable;
};
extern VC_CHANNEL_KEYS gVcChannelKeys;
