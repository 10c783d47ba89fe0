/*
 * Models a NAND array on a SparseStore holding a superblock, a table of block states, one header
 * per page and the page data, in that order. Layout derives the region offsets from the geometry,
 * so it must run after each change of g_ and before an offset is used. Operations check the
 * address, turn it into a linear index, then consult the block state and the page header to decide
 * the result. Bad marks, armed failures and erase counts live in the block table, so they outlast
 * page erases but not Format. The bad-block seed sits in the superblock, which lets Format place
 * its blocks again.
 */
#include "sim/nand.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qd::sim {

namespace {

constexpr char kMagic[8] = {'Q', 'D', 'N', 'A', 'N', 'D', '0', '1'};
// Held in header byte 0. Erasing just discards the headers, so a discarded header must not read
// back as this value.
constexpr uint8_t kProgrammed = 1;
constexpr uint32_t kLoaderPayload = 4096; // a loader-LDPC page carries 4 KB
constexpr uint8_t kScrambleBits = 3;      // the scramble mode in the command's byte 10
// Superblock bytes of the bad-block seed.
constexpr size_t kSeedAt = 24, kSeedPerDieAt = 28, kSeedGrownAt = 29;
constexpr unsigned kFirstSeededBlock = 4; // blocks 0..3 hold the loader blocks

// Rounds up to a multiple of 4096: 4097 becomes 8192, 4096 stays.
uint64_t Align4K(uint64_t v) {
    return (v + 4095) & ~uint64_t{4095};
}

// A read with other scramble or cipher settings than the program had gives
// the wrong bytes (the ECC still decodes them).
bool Garbled(const PageOptions& stored, const PageOptions& asked) {
    // Just the low two scramble bits count, so modes 1 and 5 match.
    return (stored.scramble & kScrambleBits) != (asked.scramble & kScrambleBits) ||
           stored.encrypt != asked.encrypt;
}

} // namespace

// The nonzero minimums matter beyond plausibility: index and unit calculations divide by the CE,
// LUN, plane and channel counts.
bool NandGeometry::Valid() const {
    return channels >= 1 && channels <= 16 && ces >= 1 && ces <= 16 && luns >= 1 && luns <= 16 &&
           planes >= 1 && blocks >= planes && pages >= 1 && pageBytes >= 512 && pageBytes % 512 == 0 &&
           pageBytes <= 65536;
}

// Geometry already in the store wins; the argument is used just for a store without a usable
// superblock, and an invalid one gives way to the default geometry.
NandArray::NandArray(std::unique_ptr<SparseStore> store, const NandGeometry& geometry)
    : store_(std::move(store)) {
    wasFormatted_ = LoadSuperblock();
    if (!wasFormatted_) Format(geometry.Valid() ? geometry : NandGeometry{});
}

bool NandArray::LoadSuperblock() {
    std::array<uint8_t, 32> s{};
    if (!store_->Read(0, s) || std::memcmp(s.data(), kMagic, sizeof kMagic) != 0) return false;
    NandGeometry g;
    g.channels = s[8];
    g.ces = s[9];
    g.luns = s[10];
    g.planes = s[11];
    g.blocks = GetLe16(&s[12]);
    g.pages = GetLe16(&s[14]);
    g.pageBytes = GetLe32(&s[16]);
    g.spareBytes = GetLe16(&s[20]);
    if (!g.Valid()) return false;
    g_ = g;
    fixed_ = s[22] != 0;
    seed_ = {GetLe32(&s[kSeedAt]), s[kSeedPerDieAt], s[kSeedGrownAt]};
    Layout();
    // A superblock describing more than the store holds is rejected after g_, fixed_ and seed_ are
    // set, so the Format that follows writes its flag and seed back.
    return end_ <= store_->Size();
}

// Computes offsets without touching the store. Headers and data both start on a 4096-byte
// boundary.
void NandArray::Layout() {
    headersAt_ = Align4K(kSuperBytes + g_.TotalBlocks() * kBlockEntryBytes);
    dataAt_ = Align4K(headersAt_ + g_.TotalPages() * kHeaderBytes);
    end_ = dataAt_ + g_.TotalPages() * g_.pageBytes;
}

void NandArray::Format(const NandGeometry& g) {
    // Uses end_ of the previous layout, so it must precede the change of g_. The block table goes
    // too, taking bad marks and erase counts with it.
    store_->Discard(0, std::min(std::max(end_, kSuperBytes), store_->Size()));
    g_ = g;
    Layout();
    std::array<uint8_t, 32> s{};
    std::memcpy(s.data(), kMagic, sizeof kMagic);
    s[8] = g.channels;
    s[9] = g.ces;
    s[10] = g.luns;
    s[11] = g.planes;
    PutLe16(&s[12], g.blocks);
    PutLe16(&s[14], g.pages);
    PutLe32(&s[16], g.pageBytes);
    PutLe16(&s[20], g.spareBytes);
    s[22] = fixed_ ? 1 : 0;
    PutLe32(&s[kSeedAt], seed_.seed);
    s[kSeedPerDieAt] = seed_.perDie;
    s[kSeedGrownAt] = seed_.grown;
    store_->Write(0, s);
    // A flash's bad blocks stay bad whatever geometry it is described by.
    PlaceSeededBlocks();
}

bool NandArray::SetGeometry(const NandGeometry& g) {
    if (!g.Valid()) return false;
    const NandGeometry old = g_;
    g_ = g;
    Layout();
    const bool fits = end_ <= store_->Size();
    // The trial layout served to compute end_. The old one is restored even when the new one fits,
    // because Format needs the old extent to discard it.
    g_ = old;
    Layout();
    if (!fits) return false;
    // Setting the current geometry again succeeds and keeps all contents.
    if (!(g == g_)) Format(g);
    return true;
}

void NandArray::SetGeometryFixed(bool fixed) {
    fixed_ = fixed;
    const uint8_t b = fixed ? 1 : 0;
    // Byte 22 is the place LoadSuperblock reads the flag from; the rest of the superblock is left
    // alone.
    store_->Write(22, std::span<const uint8_t>(&b, 1));
}

bool NandArray::Contains(const DieAddress& d, uint32_t block, uint32_t page) const {
    return d.ch < g_.channels && d.ce < g_.ces && d.lun < g_.luns && block < g_.blocks && page < g_.pages;
}

// Numbers blocks by channel, CE, LUN, then block. With 2 CEs, 1 LUN and 100 blocks, block 5 of
// channel 1, CE 0 is 2 * 100 + 5 = 205. It checks no ranges, so callers test Contains first.
uint64_t NandArray::BlockIndex(const DieAddress& d, uint32_t block) const {
    return ((uint64_t{d.ch} * g_.ces + d.ce) * g_.luns + d.lun) * g_.blocks + block;
}

uint64_t NandArray::PageIndex(const DieAddress& d, uint32_t block, uint32_t page) const {
    return BlockIndex(d, block) * g_.pages + page;
}

// Byte 0 is the BadKind, byte 1 an armed program failure, and bytes 4..7 the little-endian erase
// count.
std::array<uint8_t, 8> NandArray::BlockState(uint64_t blockIndex) {
    std::array<uint8_t, 8> s{};
    store_->Read(BlockEntry(blockIndex), s);
    return s;
}

void NandArray::PutBlockState(uint64_t blockIndex, const std::array<uint8_t, 8>& s) {
    store_->Write(BlockEntry(blockIndex), s);
}

uint8_t NandArray::Read(const DieAddress& d, uint16_t block, uint16_t page, const PageOptions& opt,
                        uint32_t offset, std::span<uint8_t> out) {
    // Set before the checks so that each error return leaves 0xFF in the caller's buffer.
    std::fill(out.begin(), out.end(), 0xFF);
    if (!Contains(d, block, page)) return kNandBadAddress;
    if (BlockState(BlockIndex(d, block))[0] != static_cast<uint8_t>(BadKind::Good)) return kNandUncorrectable;
    const uint64_t p = PageIndex(d, block, page);
    std::array<uint8_t, kHeaderBytes> h{};
    store_->Read(HeaderAt(p), h);
    if (h[0] != kProgrammed) return kNandEmptyPage;
    const PageOptions stored{h[1], h[2], h[3], h[4]};
    // Byte 5 is the mark set by MakeUncorrectable. A wrong LDPC mode fails outright, unlike wrong
    // scramble or cipher settings, which return changed bytes with kNandOk.
    if (h[5] != 0 || stored.ldpc != opt.ldpc) return kNandUncorrectable;
    const uint32_t length = GetLe32(&h[8]);
    // Bytes behind the stored length read as zero: 16 bytes at offset 4090 of a 4096-byte page
    // give 6 stored bytes and 10 zeros.
    std::fill(out.begin(), out.end(), 0);
    if (offset < length) {
        const size_t n = std::min<size_t>(out.size(), length - offset);
        store_->Read(DataAt(p) + offset, out.first(n));
    }
    if (Garbled(stored, opt))
        for (auto& b : out)
            b ^= 0x5A;
    return kNandOk;
}

uint8_t NandArray::Program(const DieAddress& d, uint16_t block, uint16_t page, const PageOptions& opt,
                           std::span<const uint8_t> data) {
    if (!Contains(d, block, page)) return kNandBadAddress;
    const uint64_t bi = BlockIndex(d, block);
    auto bs = BlockState(bi);
    if (bs[0] != static_cast<uint8_t>(BadKind::Good)) return kNandProgramFail;
    // An armed failure is used up here: the block turns grown-bad in the same write that clears
    // the flag, and later programs stop at the check above.
    if (bs[1] != 0) {
        bs[0] = static_cast<uint8_t>(BadKind::Grown);
        bs[1] = 0;
        PutBlockState(bi, bs);
        return kNandProgramFail;
    }
    const uint64_t p = PageIndex(d, block, page);
    std::array<uint8_t, kHeaderBytes> h{};
    store_->Read(HeaderAt(p), h);
    if (h[0] == kProgrammed) return kNandProgramFail; // NAND programs only erased pages
    const uint32_t capacity = opt.ldpc == 0 ? std::min(kLoaderPayload, g_.pageBytes) : g_.pageBytes;
    // Data beyond the capacity is cut without an error.
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(data.size(), capacity));
    // Data goes first and the header last, so a failed data write leaves the page still counted as
    // erased.
    if (!store_->Write(DataAt(p), data.first(length))) return kNandProgramFail;
    h = {};
    h[0] = kProgrammed;
    h[1] = opt.ldpc;
    h[2] = opt.scramble;
    h[3] = opt.blockType;
    h[4] = opt.encrypt;
    PutLe32(&h[8], length);
    return store_->Write(HeaderAt(p), h) ? kNandOk : kNandProgramFail;
}

uint8_t NandArray::Erase(const DieAddress& d, uint16_t block) {
    if (!Contains(d, block)) return kNandBadAddress;
    const uint64_t bi = BlockIndex(d, block);
    auto bs = BlockState(bi);
    if (bs[0] != static_cast<uint8_t>(BadKind::Good)) return kNandEraseFail;
    // The pages of a block have consecutive indexes, so one discard of headers and one of data
    // cover it all. An armed program failure survives, as just the count changes in the block
    // state.
    const uint64_t first = PageIndex(d, block, 0);
    store_->Discard(HeaderAt(first), uint64_t{g_.pages} * kHeaderBytes);
    store_->Discard(DataAt(first), uint64_t{g_.pages} * g_.pageBytes);
    PutLe32(&bs[4], GetLe32(&bs[4]) + 1);
    PutBlockState(bi, bs);
    return kNandOk;
}

void NandArray::EraseAll() {
    // Page headers and data go; bad marks and erase counts stay.
    store_->Discard(headersAt_, end_ - headersAt_);
}

// Changes the mark alone. Page contents stay in the store, so setting a block back to Good makes
// them readable again.
void NandArray::SetBad(const DieAddress& d, uint16_t block, BadKind kind) {
    if (!Contains(d, block)) return;
    auto bs = BlockState(BlockIndex(d, block));
    bs[0] = static_cast<uint8_t>(kind);
    PutBlockState(BlockIndex(d, block), bs);
}

void NandArray::SeedBadBlocks(const BadBlockSeed& seed) {
    seed_ = seed;
    // Offsets here are relative to kSeedAt, giving superblock bytes 24..29. Marks already in the
    // array are not cleared, so a second seeding adds to them.
    std::array<uint8_t, 6> s{};
    PutLe32(&s[0], seed.seed);
    s[kSeedPerDieAt - kSeedAt] = seed.perDie;
    s[kSeedGrownAt - kSeedAt] = seed.grown;
    store_->Write(kSeedAt, s);
    PlaceSeededBlocks();
}

void NandArray::PlaceSeededBlocks() {
    if (!seed_.Any() || g_.blocks <= kFirstSeededBlock) return;
    // Xorshift never leaves a state of zero, hence the forced low bit; seeds 6 and 7 therefore
    // give the same blocks. The number and order of draws decide the placement, so changing either
    // moves the blocks of existing seeds.
    uint32_t x = seed_.seed | 1u;
    auto next = [&] { // xorshift32: fixed blocks for a fixed seed
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    // Every draw marks a block of its own: one drawn already bad gives way to
    // the next good block after it (the die's blocks, then the drive's dies,
    // in turn), so the array holds the seeded number, as far as it has room.
    const uint32_t span = g_.blocks - kFirstSeededBlock; // blocks a die may lose
    const uint64_t dies = g_.Dies();
    // Undoes the die numbering of BlockIndex: with 2 CEs and 2 LUNs, index 5 is channel 1, CE 0,
    // LUN 1.
    auto dieAt = [&](uint64_t index) {
        return DieAddress{static_cast<uint8_t>(index / (uint64_t{g_.ces} * g_.luns)),
                          static_cast<uint8_t>(index / g_.luns % g_.ces), static_cast<uint8_t>(index % g_.luns)};
    };
    // A whole block unit (the unit's planes on one die; blocks past the last
    // whole unit belong to none) that holds no bad block.
    auto unitGood = [&](const DieAddress& d, uint16_t b) {
        // With 4 planes, block 6 belongs to unit 4..7. On a die of 10 blocks, block 9 would need
        // 8..11, so it has no whole unit.
        const uint32_t first = uint32_t{b} / g_.planes * g_.planes;
        if (first + g_.planes > g_.blocks) return false;
        for (uint32_t p = first; p < first + g_.planes; ++p)
            if (Bad(d, static_cast<uint16_t>(p)) != BadKind::Good) return false;
        return true;
    };
    // Walks forward from the drawn block and marks the first that qualifies. With span 96 and from
    // 95, the next step is block 4, on the same die or, with anyDie, on the following one. The
    // remainders wrap the walk, so it visits each candidate once before giving up.
    auto markFirstGood = [&](uint64_t die, uint32_t from, bool anyDie, BadKind kind, bool wholeUnit) {
        for (uint64_t i = 0; i < (anyDie ? dies : 1) * span; ++i) {
            const uint64_t at = uint64_t{from} + i;
            const DieAddress d = dieAt((die + (anyDie ? at / span : 0)) % dies);
            const auto b = static_cast<uint16_t>(kFirstSeededBlock + at % span);
            if (Bad(d, b) != BadKind::Good || (wholeUnit && !unitGood(d, b))) continue;
            SetBad(d, b, kind);
            return true;
        }
        return false;
    };
    for (uint64_t die = 0; die < dies; ++die)
        for (unsigned i = 0; i < seed_.perDie; ++i)
            if (!markFirstGood(die, next() % span, false, BadKind::Factory, false)) break;
    // A grown-bad block goes into a block unit with no bad block while the
    // drive has one: the drive's tables count bad block units, so each grown
    // block is one grown-bad unit of its die (and none hides behind a
    // factory-bad block of its unit); past that, into any good block.
    for (unsigned i = 0; i < seed_.grown; ++i) {
        // Separate declarators are evaluated left to right, which fixes the order of the three
        // draws. As arguments of one function call they would have no fixed order.
        const uint32_t ch = next() % g_.channels, ce = next() % g_.ces, lun = next() % g_.luns;
        const uint64_t die = (uint64_t{ch} * g_.ces + ce) * g_.luns + lun;
        const uint32_t from = next() % span;
        // The second walk accepts any good block, so if both fail none is left and the remaining
        // count is dropped.
        if (!markFirstGood(die, from, true, BadKind::Grown, true) &&
            !markFirstGood(die, from, true, BadKind::Grown, false))
            break;
    }
}

BadKind NandArray::Bad(const DieAddress& d, uint16_t block) {
    // An address outside the array counts as factory-bad, so callers take it for unusable.
    if (!Contains(d, block)) return BadKind::Factory;
    return static_cast<BadKind>(BlockState(BlockIndex(d, block))[0]);
}

void NandArray::FailNextProgram(const DieAddress& d, uint16_t block) {
    if (!Contains(d, block)) return;
    auto bs = BlockState(BlockIndex(d, block));
    // The flag is kept in the store and takes effect at the next program of the block while it is
    // still good.
    bs[1] = 1;
    PutBlockState(BlockIndex(d, block), bs);
}

void NandArray::MakeUncorrectable(const DieAddress& d, uint16_t block, uint16_t page) {
    if (!Contains(d, block, page)) return;
    const uint64_t p = PageIndex(d, block, page);
    std::array<uint8_t, kHeaderBytes> h{};
    store_->Read(HeaderAt(p), h);
    if (h[0] != kProgrammed) return;
    // Stays until the block is erased, which discards the header.
    h[5] = 1;
    store_->Write(HeaderAt(p), h);
}

bool NandArray::Programmed(const DieAddress& d, uint16_t block, uint16_t page) {
    return OptionsOf(d, block, page).has_value();
}

// Looks at the page header alone, so a page programmed before its block went bad still reports its
// options.
std::optional<PageOptions> NandArray::OptionsOf(const DieAddress& d, uint16_t block, uint16_t page) {
    if (!Contains(d, block, page)) return std::nullopt;
    std::array<uint8_t, kHeaderBytes> h{};
    store_->Read(HeaderAt(PageIndex(d, block, page)), h);
    if (h[0] != kProgrammed) return std::nullopt;
    return PageOptions{h[1], h[2], h[3], h[4]};
}

uint32_t NandArray::EraseCount(const DieAddress& d, uint16_t block) {
    if (!Contains(d, block)) return 0;
    return GetLe32(&BlockState(BlockIndex(d, block))[4]);
}

// Returns the stored bytes past all read checks: no garbling, uncorrectable mark or bad block
// applies. The size is the programmed length, not the page size, and an empty result can also mean
// a page programmed with no data.
std::vector<uint8_t> NandArray::Contents(const DieAddress& d, uint16_t block, uint16_t page) {
    if (!Programmed(d, block, page)) return {};
    const uint64_t p = PageIndex(d, block, page);
    std::array<uint8_t, kHeaderBytes> h{};
    store_->Read(HeaderAt(p), h);
    std::vector<uint8_t> v(GetLe32(&h[8]));
    store_->Read(DataAt(p), v);
    return v;
}

} // namespace qd::sim
