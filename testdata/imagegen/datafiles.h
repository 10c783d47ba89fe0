// Data files of a tool folder beside the firmware images: the LDPC tables
// (with their CRC trailers), the NAND memory pages of the flash parts, the
// sorting microcode ("SORT/ucode.bin"), the UEFI option ROM and the OPAL
// image, in the places the main window's image checks look for them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qd::imagegen {

// What names a part's NAND memory page and microcode entry.
struct FlashPartKey {
    std::string family; // first four characters of the part code
    uint8_t retryTable = 0;
    uint8_t diesPerCe = 1;
};

// The parts of a flash list file (empty when it cannot be read).
std::vector<FlashPartKey> PartKeysFromFlashList(const std::string& path);

// A block whose last four bytes hold the CRC-32/MPEG-2 of the others (little endian).
void PutCrcTrailer(std::vector<uint8_t>& block);

// One LDPC set: file name -> 4096-byte contents, for a rate and matrix kind
// ("sm" or "dm"): pages 1..3, both matrices and matrix pages 1..6. Pages 1
// and 2 together, page 3, matrix pages 1..3 and 4..6 each end in a CRC trailer.
std::vector<std::pair<std::string, std::vector<uint8_t>>> BuildLdpcSet(int rate, const std::string& matrix);

// Every data file for the parts, as (path relative to the tool folder, contents).
std::vector<std::pair<std::string, std::vector<uint8_t>>>
BuildDataFiles(const std::vector<FlashPartKey>& parts);

// The microcode file: one 16 KB record per tag, each beginning with its tag.
std::vector<uint8_t> BuildUcodeFile(const std::vector<std::string>& tags);

constexpr std::size_t kSampleUefiSize = 65536;
constexpr std::size_t kSampleOpalSize = 131072;
constexpr std::size_t kSampleNandMemSize = 4096;

} // namespace qd::imagegen
