// Result pages from a fuzzer's input, shared by the result-page targets.
//
// Input: byte 0 bits 1-7 are a mask of failing reads (read n fails when bit
// n mod 7 is set and n is a multiple of 3); then chunks of up to 700 bytes,
// one per page: the chunk's first byte picks the page's mark (one of the
// result-page marks, "BB", "SORT" or none), the rest follows the mark (for
// "SORT" from byte 5136, where its fields lie). Physical page n of any die is
// chunk n mod the chunk count, so pages repeat across dies.
#pragma once

#include "qdlib/records/rdt_pages.h"
#include "sorting/sort_result.h"
#include "tests/fuzz/work_folder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qd::fuzz {


inline constexpr std::size_t kChunk = 700;
inline const char* const kMarks[] = {rdt::info::MARKER, rdt::dif::MARKER_V0, rdt::dif::MARKER_V1, rdt::bb::MARKER_FACTORY,
                              rdt::bb::MARKER_TEST, rdt::bb::MARKER_ALL, rdt::ecc::MARKER,    rdt::err::MARKER,
                              "BB", "SORT", ""};

class FuzzReader : public rdt::ResultPageReader {
  public:
    FuzzReader(const uint8_t* data, std::size_t size, uint8_t failMask) : failMask_(failMask) {
        for (std::size_t at = 0; at < size; at += kChunk) chunks_.emplace_back(data + at, data + std::min(size, at + kChunk));
        if (chunks_.empty()) chunks_.emplace_back();
    }
    bool Read(unsigned, unsigned, uint16_t, uint16_t physicalPage, std::span<uint8_t> buffer) override {
        const unsigned n = reads_++;
        if (n % 3 == 0 && (failMask_ >> (n % 7) & 1)) return false;
        const std::vector<uint8_t>& c = chunks_[physicalPage % chunks_.size()];
        if (c.empty()) return true;
        const char* mark = kMarks[c[0] % std::size(kMarks)];
        const std::size_t markLen = std::strlen(mark);
        std::memcpy(buffer.data(), mark, std::min(markLen, buffer.size()));
        // Body after the mark; the older family's fields lie further on.
        std::size_t at = markLen == 4 ? 5136 : markLen;
        if (c.size() > 1 && at < buffer.size())
            std::memcpy(buffer.data() + at, c.data() + 1, std::min(c.size() - 1, buffer.size() - at));
        return true;
    }

  private:
    uint8_t failMask_;
    unsigned reads_ = 0;
    std::vector<std::vector<uint8_t>> chunks_;
};

inline const std::string& ToolDir() {
    static const WorkFolder folder("sort");
    return folder.Path();
}

// The drive both targets read: 2 channels, 2 banks, 2 LUNs (4 planes when
// byte 0 bit 0 is set), every die fitted with its result block at 12,
// identity page map, pages of `sectors` sectors; quiet, below a folder of
// this process.
struct FuzzDrive {
    rdt::SortGeometry g;
    rdt::SortDieMaps maps;
    rdt::SortResultBlocks blocks;
    rdt::SortParseSettings settings;
    FuzzReader reader;
    FuzzDrive(const uint8_t* data, std::size_t size, unsigned sectors)
        : reader(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 1)) {
        g.channels = 2;
        g.banks = 2;
        g.lunsPerCe = 2;
        g.blocks = 16;
        g.planes = data[0] & 1 ? 4 : 2;
        g.sectorsPerPage = sectors;
        for (std::size_t i = 0; i < g.pageMap.size(); ++i) g.pageMap[i] = static_cast<uint16_t>(i);
        for (auto& row : maps.single) row.fill(0);
        for (auto& row : maps.multi) row.fill(0);
        for (auto& row : blocks) row.fill(12);
        settings.toolDir = ToolDir();
        settings.snText = "FUZZ";
        settings.quiet = true;
    }
};

} // namespace qd::fuzz
