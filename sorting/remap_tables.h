// On-flash layout of the bad-block table pages: markers, entry tags, the
// plane-group encoding and a bounded page writer. The generators (Remap) and
// the parsers of old tables share these definitions.
#pragma once

#include "qdlib/records/loader_block.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace remap {

// Table kinds: also the first slot of the kind in the table image.
enum TableKind : uint8_t {
    TABLE_DEFECT = 0,
    TABLE_EARLY = 8,
    TABLE_REMAP = 16,
    TABLE_VREMAP = 24, // virtual remap, or the partial-good table in partial-table mode
    TABLE_SYSTEM = 32,
};
constexpr int kTableSlots = 40;
constexpr std::size_t kTableSlotBytes = 16 * 1024;
constexpr std::size_t kMaxTablePageBytes = 16 * 1024;
constexpr std::size_t kMarkerBytes = ldbk::MARKER_BYTES;

constexpr uint8_t MARKER_SIG_VREMAP[4] = {0x41, 0x56, 0xAA, 0x55};
constexpr uint8_t MARKER_SIG_SYSTEM[4] = {'S', 'Y', 'S', 'P'};
constexpr uint8_t MARKER_SIG_LATER[4] = {0xE8, 0xDC, 0x55, 0xAA};
constexpr char PARTIAL_MARKER_0[17] = "ZEP470X_PAR_V000";
constexpr char PARTIAL_MARKER_1[17] = "abLDBKX_PAR_V000";

// Entry tags (first half of a 4-byte entry, or a whole u16 word).
constexpr uint16_t TAG_DEFECT_CE = ldbk::DEFECT_TAG_CE;
constexpr uint16_t TAG_DEFECT_END = ldbk::DEFECT_TAG_END;
constexpr uint16_t TAG_REMAP_CE = 0xEBA0;
constexpr uint16_t TAG_REMAP_DIE = 0xEDE0;
constexpr uint16_t TAG_REMAP_PLANE = 0xEAE0;
constexpr uint16_t TAG_REMAP_END = 0xEED1;
constexpr uint16_t TAG_VREMAP_CE = 0xABCD;
constexpr uint16_t TAG_VREMAP_END = 0xDCBA;
constexpr uint16_t TAG_EARLY_CE = 0xFB00;  // + CE
constexpr uint16_t TAG_EARLY_END = 0xFE00; // + logical CE count
constexpr uint16_t TAG_SYSTEM_START = 0x5451;
constexpr uint16_t TAG_SYSTEM_END = 0x5154;
constexpr uint16_t ENTRY_RESERVE = 0xFFFF; // reserve (second half a spare) or filler (both halves)
constexpr uint16_t ENTRY_SKIP = 0xEEEE;    // left by the drive: skipped by readers

// Partial-good page: count at 16, record index from 32, bitmaps after it.
constexpr std::size_t PG_COUNT_AT = 16;
constexpr std::size_t PG_INDEX_AT = 32;
constexpr unsigned PG_CAPACITY_4 = 440; // up to 4 planes, 32-byte bitmaps
constexpr unsigned PG_CAPACITY_8 = 220; // more planes, 64-byte bitmaps
constexpr std::size_t PgBitmapOffset(unsigned n) {
    return (4u * n + 95u) / 64u * 64u;
}
// System page: the fixed-SLC end at 28, the unit list from 32.
constexpr std::size_t SYS_HSPD_AT = 28;
constexpr std::size_t SYS_LIST_AT = 32;
// Later-bad page: entry count at 16, 8-byte entries from 32.
constexpr std::size_t LATER_COUNT_AT = 16;
constexpr std::size_t LATER_ENTRY_AT = 32;
constexpr std::size_t LATER_ENTRY_BYTES = 8;

// Writes the 16-byte marker of a kind (0, 8, 16, 24, 32) with the name of
// markerSet; kind 24 writes the partial marker when partial is set. Any
// other kind writes nothing.
void WriteTableMarker(uint8_t* page, unsigned kind, uint8_t markerSet, bool partial);
// Writes the later-bad marker (the drive fills the entries).
void WriteLaterBadMarker(uint8_t* page, uint8_t markerSet);
// Whether a page opens with the marker of a kind under either name set
// (kind 24: the virtual-remap signature only).
bool IsTableMarker(const uint8_t* page, unsigned kind);
bool IsPartialMarker(const uint8_t* page);
bool IsLaterBadMarker(const uint8_t* page);

// Plane-group byte of a defect entry from the plane-mask byte and back.
uint8_t EncodeGid(uint8_t mask, unsigned planes);
uint8_t DecodeGid(uint8_t gid, unsigned planes);

inline uint16_t GetLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void PutLE16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Appends 4-byte entries or u16 words after the marker, never past the end
// of the page. What did not fit is counted: Needed() is the size the page
// would have had to be.
class TablePageWriter {
  public:
    TablePageWriter(uint8_t* page, std::size_t size, std::size_t at = kMarkerBytes)
        : page_(page), size_(size), at_(at), needed_(at) {}
    void Entry(uint16_t first, uint16_t second) {
        if (at_ + 4 <= size_) {
            PutLE16(page_ + at_, first);
            PutLE16(page_ + at_ + 2, second);
            at_ += 4;
        }
        needed_ += 4;
    }
    void Entry(uint16_t first, uint8_t b2, uint8_t b3) { Entry(first, static_cast<uint16_t>(b2 | b3 << 8)); }
    void Word(uint16_t w) {
        if (at_ + 2 <= size_) {
            PutLE16(page_ + at_, w);
            at_ += 2;
        }
        needed_ += 2;
    }
    std::size_t Needed() const { return needed_; }
    bool Overflowed() const { return needed_ > size_; }
    std::size_t Size() const { return size_; }

  private:
    uint8_t* page_;
    std::size_t size_;
    std::size_t at_;
    std::size_t needed_;
};

// Counters the remap and virtual-remap generators leave for the limit check.
struct RemapTableCounts {
    // The design's 20 counters: [0] valid remaps, [1] reserve remaps,
    // [2..9] reserve remaps per page, [10] valid virtual remaps, [11] reserve
    // virtual remaps, [12..19] reserve virtual remaps per page.
    std::array<uint16_t, 20> aw{};
    // Bytes each remap / virtual-remap page needed: marker, headers,
    // entries, fillers and end entry.
    std::array<uint32_t, 8> adwRemapPageBytes{};
    std::array<uint32_t, 8> adwVirtPageBytes{};
};
constexpr int RTC_VALID_REMAP = 0;
constexpr int RTC_RESERVE_REMAP = 1;
constexpr int RTC_RESERVE_REMAP_CH = 2;
constexpr int RTC_VALID_VREMAP = 10;
constexpr int RTC_RESERVE_VREMAP = 11;
constexpr int RTC_RESERVE_VREMAP_CH = 12;

// The generators' page array: defect 0..7, remap 8..15, early 16..23,
// system 24..31, virtual remap 32..39 (entry = base + channel index), and at
// 40 the 8-page partial-good buffer. An empty entry was not produced.
constexpr int PA_DEFECT = 0;
constexpr int PA_REMAP = 8;
constexpr int PA_EARLY = 16;
constexpr int PA_SYSTEM = 24;
constexpr int PA_VREMAP = 32;
constexpr int PA_PARTIAL_GOOD = 40;
struct RemapPages {
    std::array<std::vector<uint8_t>, 41> page;
    // Which produced pages did not hold all their entries.
    std::array<bool, 41> overflow{};
    uint8_t* Alloc(int entry, std::size_t bytes) {
        page[static_cast<std::size_t>(entry)].assign(bytes, 0);
        return page[static_cast<std::size_t>(entry)].data();
    }
    const uint8_t* Get(int entry) const {
        const auto& p = page[static_cast<std::size_t>(entry)];
        return p.empty() ? nullptr : p.data();
    }
};

} // namespace remap
