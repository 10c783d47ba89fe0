/*
 * Builds the data files of a tool folder in memory, as pairs of relative path and contents, and
 * leaves the writing to the caller. Filler bytes come from a seeded generator, so equal arguments
 * give equal files on every run. The part keys read from a flash list, by way of the global
 * gFlashTable, decide which NAND pages and microcode tags BuildDataFiles makes; the LDPC sets
 * depend on rate and matrix kind alone. In an LDPC block the CRC trailer goes in last, because it
 * covers the marks.
 */
#include "testdata/imagegen/datafiles.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/tmc_file.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace qd::imagegen {
namespace {

constexpr std::size_t kLdpcPage = 4096;
constexpr std::size_t kUcodeRecord = 16384;

// A linear congruential generator modulo 2^32 that takes bits 16 to 23 of each state. Seed 0
// starts at 1, the next state is 0x41C67EA6, and so the first byte is 0xC6.
std::vector<uint8_t> Pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

} // namespace

std::vector<FlashPartKey> PartKeysFromFlashList(const std::string& path) {
    int vendors = 0, parts = 0;
    std::vector<FlashPartKey> keys;
    // A result other than 1 counts as a failed load and gives an empty list. Duplicate parts are
    // kept here; BuildDataFiles drops them.
    if (LoadFlashListIni(path, &vendors, &parts) != 1) return keys;
    for (int i = 0; i < parts; ++i) {
        const FLASH_TABLE_ROW& row = gFlashTable[i];
        keys.push_back(
            {std::string(qd::TextOf(row.sFlashName).substr(0, 4)), row.ucPartVariant, row.ucDiePerCE});
    }
    return keys;
}

// The last four bytes are overwritten, so the block must already have its final size. Shorter
// blocks are left alone, since size() - 4 would wrap around.
void PutCrcTrailer(std::vector<uint8_t>& block) {
    if (block.size() < 4) return;
    const uint32_t crc =
        settings::Crc32Mpeg2(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() - 4));
    qd::PutLe32(block.data() + block.size() - 4, crc);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> BuildLdpcSet(int rate, const std::string& matrix) {
    // Rate 2 with "sm" gives 69: pages 1 and 2 use it, page 3 uses 70, the two matrices 71 and 72,
    // and the matrix page halves 73 and 74.
    const uint32_t seed = static_cast<uint32_t>(rate * 31 + (matrix == "sm" ? 7 : 3));
    char name[64];
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Pages 1 and 2 share one trailer (at the end of page 2). Pages 1 and 3
    // begin with the table marks the table check finds on loader pages 2
    // and 4.
    std::vector<uint8_t> pages12 = Pattern(2 * kLdpcPage, seed);
    std::memcpy(pages12.data(), ldbk::LDPC_TABLE1_MARK, ldbk::LDPC_MARK_BYTES);
    PutCrcTrailer(pages12);
    std::vector<uint8_t> page3 = Pattern(kLdpcPage, seed + 1);
    std::memcpy(page3.data(), ldbk::LDPC_TABLE2_MARK, ldbk::LDPC_MARK_BYTES);
    PutCrcTrailer(page3);
    for (int p = 0; p < 2; ++p) {
        std::snprintf(name, sizeof name, "ldpc_rate%d_page%d.bin", rate, p + 1);
        // Page 1 gets no trailer of its own; a check has to join both files, as the CRC lies in
        // bytes 8188 to 8191.
        files.emplace_back(name, std::vector<uint8_t>(pages12.begin() + p * kLdpcPage,
                                                      pages12.begin() + (p + 1) * kLdpcPage));
    }
    std::snprintf(name, sizeof name, "ldpc_rate%d_page3.bin", rate);
    files.emplace_back(name, page3);
    std::snprintf(name, sizeof name, "ldec_rate%d_matrix.bin", rate);
    files.emplace_back(name, Pattern(kLdpcPage, seed + 2));
    std::snprintf(name, sizeof name, "lenc_rate%d_matrix.bin", rate);
    files.emplace_back(name, Pattern(kLdpcPage, seed + 3));
    for (int half = 0; half < 2; ++half) {
        // Half 0 yields pages 1 to 3 and half 1 pages 4 to 6, each half under one CRC at its end.
        std::vector<uint8_t> three = Pattern(3 * kLdpcPage, seed + 4 + static_cast<uint32_t>(half));
        PutCrcTrailer(three);
        for (int p = 0; p < 3; ++p) {
            std::snprintf(name, sizeof name, "ldpc_fl_%s_rate%d_page%d.bin", matrix.c_str(), rate,
                          half * 3 + p + 1);
            files.emplace_back(name, std::vector<uint8_t>(three.begin() + p * kLdpcPage,
                                                          three.begin() + (p + 1) * kLdpcPage));
        }
    }
    return files;
}

std::vector<uint8_t> BuildUcodeFile(const std::vector<std::string>& tags) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        std::vector<uint8_t> record = Pattern(kUcodeRecord, static_cast<uint32_t>(900 + i));
        // Clears the start of the record so that zeros follow the tag: the 10 characters of
        // "B47T_0_002" leave 70 zero bytes before the filler.
        std::fill(record.begin(), record.begin() + 80, 0);
        std::copy(tags[i].begin(), tags[i].end(), record.begin());
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>>
BuildDataFiles(const std::vector<FlashPartKey>& parts) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Only the "_fl_" names carry the matrix kind, so the other files are taken from the "sm" set
    // alone, or their paths would appear twice. That makes 11 + 6 files per rate, with the same
    // contents in both folders.
    for (const char* folder : {"DAT/LDPC_0/", "DAT/LDPC_1/"})
        for (int rate = 0; rate <= 6; ++rate)
            for (const char* matrix : {"sm", "dm"})
                for (auto& [name, data] : BuildLdpcSet(rate, matrix))
                    if (std::string(matrix) == "sm" || name.find("_fl_") != std::string::npos)
                        files.emplace_back(std::string(folder) + name, std::move(data));
    std::set<std::tuple<std::string, int, int>> seen;
    std::set<std::string> tags;
    char path[200];
    for (const FlashPartKey& k : parts) {
        for (int odt = 0; odt <= 1; ++odt) {
            // Die count and ODT share one number, 4 dies with ODT 1 giving 9. A repeated part is
            // skipped because it would produce the same path again.
            if (!seen.insert({k.family, k.retryTable, k.diesPerCe * 2 + odt}).second) continue;
            std::snprintf(path, sizeof path, "DAT/%s/%03d_%dLun_ODT%d/nandmem_%s_page.bin", k.family.c_str(),
                          k.retryTable, k.diesPerCe, odt, k.family.c_str());
            files.emplace_back(path,
                               Pattern(kSampleNandMemSize, static_cast<uint32_t>(k.retryTable * 4 + odt)));
            // Each part gets a tag for its own retry table and one for table 2. The set merges
            // equal tags and sorts them, which fixes the record order in the file.
            for (int retry : {static_cast<int>(k.retryTable), 2}) {
                std::snprintf(path, sizeof path, "%s_%d_%03d", k.family.c_str(), odt, retry);
                tags.insert(path);
            }
        }
    }
    // Without parts there are no tags, and the microcode file is added with no contents.
    files.emplace_back("SORT/ucode.bin", BuildUcodeFile(std::vector<std::string>(tags.begin(), tags.end())));
    files.emplace_back("DAT/NvmExpressDxe.rom", Pattern(kSampleUefiSize, 77));
    files.emplace_back("DAT/opal.bin", Pattern(kSampleOpalSize, 78));
    return files;
}

} // namespace qd::imagegen
