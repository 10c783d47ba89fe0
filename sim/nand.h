// The simulated drive's NAND array: channels x CEs x LUNs of blocks (planes
// interleaved: block b lies in plane b mod planes) of pages. A page keeps the
// options it was programmed with (LDPC rate, scramble byte, block type,
// encrypt mode); it is programmed only when erased, and erased a block at a
// time. Blocks may be bad from the factory or grow bad; pages may be made
// uncorrectable.
//
// Everything lives in one SparseStore (in memory, or a sparse file beside the
// drive's other files), so only programmed pages cost room:
//   [0, 4096)           superblock: "QDNAND01", the geometry
//   block table         8 bytes per block: bad kind, program-failure mark, erase count
//   page headers        16 bytes per page: state, options, length, uncorrectable mark
//   page data           page bytes per page
// A new geometry reformats the array: everything erased and nothing bad but
// the blocks a seed places (SeedBadBlocks), which are the flash's own and are
// placed again, by the same seed, in the new geometry. The superblock keeps
// the seed (bytes 24..29).
#pragma once

#include "qdlib/records/types.h"
#include "sim/sparse_store.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qd::sim {

struct NandGeometry {
    uint8_t channels = 2;
    uint8_t ces = 2;  // CEs (banks) per channel
    uint8_t luns = 1; // LUNs per CE
    uint8_t planes = 2;
    uint16_t blocks = 128; // physical blocks per LUN, extended blocks included
    uint16_t pages = 256;  // pages per block
    uint32_t pageBytes = 16384;
    uint16_t spareBytes = 2048; // recorded only: no command moves spare bytes

    uint32_t Dies() const { return uint32_t{channels} * ces * luns; }
    uint64_t TotalBlocks() const { return uint64_t{Dies()} * blocks; }
    uint64_t TotalPages() const { return TotalBlocks() * pages; }
    bool Valid() const;
    bool operator==(const NandGeometry&) const = default;
};

struct DieAddress {
    uint8_t ch = 0, ce = 0, lun = 0;
};

enum class BadKind : uint8_t { Good = 0, Factory = 1, Grown = 2 };

// Bad blocks spread by a seed over the blocks past the loader area (4 and
// up): `perDie` distinct factory-bad blocks on every die, `grown` further
// grown-bad blocks on the drive (each a block of its own, in a block unit of
// its die that holds no other bad block while the drive has such a unit;
// fewer only when the area has no more good blocks); the same seed and
// geometry give the same blocks.
struct BadBlockSeed {
    uint32_t seed = 0;
    uint8_t perDie = 0;
    uint8_t grown = 0;
    bool Any() const { return perDie != 0 || grown != 0; }
    bool operator==(const BadBlockSeed&) const = default;
};

// Options a page was programmed with (as the page commands carry them).
struct PageOptions {
    uint8_t ldpc = 1;      // 0 loader LDPC (4 KB payload), 1 normal
    uint8_t scramble = 1;  // the command's byte 10: scramble mode | write option << 2
    uint8_t blockType = 0; // 0 loader, 1 SLC, 2 TLC
    uint8_t encrypt = 0;   // 0 off, 1 AES, 3 SM4
    bool operator==(const PageOptions&) const = default;
};

// Flash status codes of the diagnostic firmware (status byte 1).
constexpr uint8_t kNandOk = 1;
constexpr uint8_t kNandEmptyPage = 28;
constexpr uint8_t kNandUncorrectable = 29;
constexpr uint8_t kNandProgramFail = 30; // bad block, page not erased, injected failure
constexpr uint8_t kNandEraseFail = 31;   // bad block
constexpr uint8_t kNandBadAddress = 32;  // outside the geometry
constexpr uint8_t kNandPieceOrder = 33;  // a 4 KB piece out of order

class NandArray {
  public:
    // The array in a store of kNandSpace bytes; a store holding an array
    // keeps it, any other store is formatted with `geometry`.
    explicit NandArray(std::unique_ptr<SparseStore> store, const NandGeometry& geometry = {});

    static constexpr uint64_t kNandSpace = 1ull << 43; // 8 TiB of address space
    // Whether the store held an array when it was opened.
    bool WasFormatted() const { return wasFormatted_; }

    const NandGeometry& Geometry() const { return g_; }
    // Reformats when the geometry differs; false (nothing changed) when it is
    // invalid or does not fit the store.
    bool SetGeometry(const NandGeometry& g);
    // A geometry set by a test or the world is the drive's flash part; one
    // only defaulted may be replaced by what the diagnostic firmware is told.
    bool GeometryFixed() const { return fixed_; }
    void SetGeometryFixed(bool fixed);

    bool Contains(const DieAddress& d, uint32_t block, uint32_t page = 0) const;

    // Page access. Read fills `out` (0xFF past what was programmed on an
    // erased page) and answers a flash status.
    uint8_t Read(const DieAddress& d, uint16_t block, uint16_t page, const PageOptions& opt, uint32_t offset,
                 std::span<uint8_t> out);
    uint8_t Program(const DieAddress& d, uint16_t block, uint16_t page, const PageOptions& opt,
                    std::span<const uint8_t> data);
    uint8_t Erase(const DieAddress& d, uint16_t block);
    // Every block of the array (a blank drive).
    void EraseAll();

    // Fault injection.
    void SetBad(const DieAddress& d, uint16_t block, BadKind kind);
    // Marks the seed's blocks bad and keeps the seed for a later geometry.
    void SeedBadBlocks(const BadBlockSeed& seed);
    const BadBlockSeed& BadSeed() const { return seed_; }
    BadKind Bad(const DieAddress& d, uint16_t block);
    // The next program of the block fails and the block grows bad.
    void FailNextProgram(const DieAddress& d, uint16_t block);
    // Reads of a programmed page answer uncorrectable until it is erased.
    void MakeUncorrectable(const DieAddress& d, uint16_t block, uint16_t page);

    // Inspection.
    bool Programmed(const DieAddress& d, uint16_t block, uint16_t page);
    std::optional<PageOptions> OptionsOf(const DieAddress& d, uint16_t block, uint16_t page);
    uint32_t EraseCount(const DieAddress& d, uint16_t block);
    // Stored bytes of a programmed page (empty when erased).
    std::vector<uint8_t> Contents(const DieAddress& d, uint16_t block, uint16_t page);

  private:
    uint64_t BlockIndex(const DieAddress& d, uint32_t block) const;
    uint64_t PageIndex(const DieAddress& d, uint32_t block, uint32_t page) const;
    uint64_t BlockEntry(uint64_t blockIndex) const { return kSuperBytes + blockIndex * kBlockEntryBytes; }
    uint64_t HeaderAt(uint64_t pageIndex) const { return headersAt_ + pageIndex * kHeaderBytes; }
    uint64_t DataAt(uint64_t pageIndex) const { return dataAt_ + pageIndex * g_.pageBytes; }
    void Layout();
    void Format(const NandGeometry& g);
    void PlaceSeededBlocks();
    bool LoadSuperblock();
    std::array<uint8_t, 8> BlockState(uint64_t blockIndex);
    void PutBlockState(uint64_t blockIndex, const std::array<uint8_t, 8>& s);

    static constexpr uint64_t kSuperBytes = 4096;
    static constexpr uint64_t kBlockEntryBytes = 8;
    static constexpr uint64_t kHeaderBytes = 16;

    std::unique_ptr<SparseStore> store_;
    NandGeometry g_;
    bool fixed_ = false;
    bool wasFormatted_ = false;
    BadBlockSeed seed_;
    uint64_t headersAt_ = 0, dataAt_ = 0, end_ = 0;
};

} // namespace qd::sim
