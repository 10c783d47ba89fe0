// What Lineforge reads out of a drive's answers, as functions over the bytes
// the drive gave (which may be short, over-long, all 0xFF or full of control
// bytes): the drive functions call them after their commands, and the fuzz
// target (tests/fuzz/lineforge_answers_fuzz.cpp) feeds them anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qd::lineforge {

// The scan's old serial number: Identify's 20 characters, blanks up to the
// field's end before them (and when Identify is too short to hold them).
void OldSnFromIdentify(std::span<const uint8_t> identify, std::span<char> oldSn);

// The SLT firmware's result (log page D0h): its first word is 0 on a pass.
// A page too short to hold the word did not pass.
bool SltResultPassed(std::span<const uint8_t> page);

// The erase-all's defect table (after merging): entries up to the first
// zero, each unit (bits 0..15), a plane mask (bit 16 + plane set: good),
// bank (24..26) and channel (29..31). Counts the bad planes of every present
// die per unit below `units`, as [channel][bank][plane].
struct DefectGeometry {
    int units = 0, channels = 0, banks = 0, planes = 0;
    std::function<bool(int channel, int bank)> present;
};
using DefectCounts = std::array<std::array<std::array<uint16_t, 4>, 8>, 8>;
DefectCounts CountDefectTable(std::span<const uint32_t> list, const DefectGeometry& g);

// The sanitize status log: its progress word reads 0xFFFF once no sanitize
// runs. Short data never reads done.
bool SanitizeLogDone(std::span<const uint8_t> log);

// A NAND UID page: the volume id the second selection gave (0x408) and the
// bytes traced beside it. A page too short to hold them has none.
struct UidVolume {
    bool present = false;
    uint8_t vid1 = 0, vid2 = 0, b410 = 0, b418 = 0, b420 = 0;
    // 3..13: the die was selected twice.
    bool DoubleSelected() const { return present && vid2 >= 3 && vid2 <= 13; }
};
UidVolume UidVolumeOf(std::span<const uint8_t> uid);

// The device-information window's pages.
// Identify's text field at `at` of n bytes: up to its first zero byte,
// blanks trimmed at both ends, control bytes and bytes of no character
// shown as \xNN. Past the data's end there is nothing.
std::string IdentifyField(std::span<const uint8_t> identify, size_t at, size_t n);
// The flash module answer's fail map: 32 (CE, channel) pairs from byte 68,
// channel 0xFF ends nothing (skipped); [channel][CE] for channels below 8
// and CEs below 4.
using ModuleFailMap = std::array<std::array<uint8_t, 4>, 8>;
ModuleFailMap FailMapOfModule(std::span<const uint8_t> module);
// One line of the UID page: "ch(c) ce(e) lun(l)" and the first 32 bytes.
std::string UidLine(int channel, int ce, int lun, std::span<const uint8_t> uid);

// The SPI file cut into the chunks the SPI writer sends, each of `chunk`
// bytes (the last may be shorter), at its offset.
struct SpiChunk {
    uint32_t offset = 0;
    std::span<const uint8_t> bytes;
};
std::vector<SpiChunk> SpiChunksOf(std::span<const uint8_t> file, size_t chunk);

} // namespace qd::lineforge
