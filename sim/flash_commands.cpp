/*
 * Simulates the flash commands of the GDP firmware and works out which firmware the loader blocks
 * would boot. The page, erase and program handlers act on the NandArray and leave their result in
 * GdpFlash().status, which the host fetches with a later GetReturn; a NAND failure therefore still
 * completes as kNvmeOk. Two things must be sent ahead: LoaderBlockMap before an interleaved write,
 * and the earlier pieces before the last piece of a split page. FindBootBlock bypasses the
 * commands and reads the array directly, checking the code map and then the signatures.
 */
#include "sim/flash_commands.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/loader_block.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

namespace {

constexpr uint32_t kPiece = 4096;
constexpr uint8_t kAll = 0xFF;
constexpr unsigned kLoaderBlocks = 4; // loader blocks are among blocks 0..3
constexpr unsigned kMapBanks = 4;     // the maps hold 8 channels x 4 CEs
// InitGdp's last geometry field, the spare size, ends at byte 15.
constexpr size_t kInitGeometryBytes = 16;

// The page commands' address and options.
struct PageCommand {
    DieAddress die;
    uint16_t block, page;
    PageOptions opt;
    uint8_t pieceCount, pieceIndex;
};

PageCommand Decode(std::span<const uint8_t> b) {
    PageCommand c;
    // The bank byte holds the CE in its low nibble and the LUN in its high one: 0x12 is CE 2 on
    // LUN 1.
    c.die = {b[3], static_cast<uint8_t>(b[4] & 0xF), static_cast<uint8_t>(b[4] >> 4)};
    c.block = GetBe16(&b[5]);
    c.page = GetBe16(&b[7]);
    // The fourth option comes from byte 14 because bytes 12 and 13 carry the piece count and
    // index.
    c.opt = {b[9], b[10], b[11], b[14]};
    c.pieceCount = b[12];
    c.pieceIndex = b[13];
    return c;
}

void SetStatus(NvmeController& c, uint8_t flash) {
    // The first byte is the 1 that GetReturn hands out once the drive is no longer busy.
    c.GdpFlash().status = {1, flash};
}

bool Busy(NvmeController& c) {
    return platform::NowMs() < c.GdpFlash().busyUntil;
}

// Where a piece lies in the page; false for a piece the page has no room for.
bool PieceSpan(const PageCommand& pc, std::span<uint8_t> data, uint32_t& offset, std::span<uint8_t>& part) {
    offset = 0;
    part = data;
    // A piece count of 0 means the request is not split: the whole buffer, from the start of the
    // page.
    if (pc.pieceCount == 0) return true;
    if (pc.pieceIndex >= pc.pieceCount || data.size() < kPiece) return false;
    part = data.first(kPiece);
    // Piece 2 of 4 starts at byte 8192.
    offset = pc.pieceCount == 1 ? 0 : pc.pieceIndex * kPiece;
    return true;
}

uint16_t PageRead(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const PageCommand pc = Decode(r.block);
    uint32_t offset;
    std::span<uint8_t> part;
    if (!PieceSpan(pc, r.data, offset, part)) {
        // The order error goes into the status only; the data buffer is returned unfilled.
        SetStatus(c, kNandPieceOrder);
        return kNvmeOk;
    }
    SetStatus(c, nand->Read(pc.die, pc.block, pc.page, pc.opt, offset, part));
    return kNvmeOk;
}

// Programs the page into each target; the first failure's status is kept.
uint8_t ProgramAll(NandArray& nand, const std::vector<std::pair<DieAddress, uint16_t>>& targets,
                   uint16_t page, const PageOptions& opt, std::span<const uint8_t> data) {
    uint8_t status = kNandOk;
    for (const auto& [die, block] : targets) {
        const uint8_t s = nand.Program(die, block, page, opt, data);
        // Later targets are still programmed after a failure, but their status no longer counts.
        if (status == kNandOk) status = s;
    }
    // No targets at all, as with an all-zero loader map, is reported as a program failure.
    return targets.empty() ? kNandProgramFail : status;
}

// The blocks an interleaved write goes to: the 0x4D map on LUN 0 of every
// die inside the geometry.
std::vector<std::pair<DieAddress, uint16_t>> MapTargets(NvmeController& c) {
    std::vector<std::pair<DieAddress, uint16_t>> t;
    // The array is dereferenced unchecked, so callers must have tested Nand() for null, as
    // PageWrite does.
    const NandGeometry& g = c.Nand()->Geometry();
    // One map byte per die, one bit per block: channel 2, CE 1 is byte 9, and 0x05 there selects
    // blocks 0 and 2.
    for (unsigned ch = 0; ch < std::min<unsigned>(g.channels, 8); ++ch)
        for (unsigned ce = 0; ce < std::min<unsigned>(g.ces, kMapBanks); ++ce)
            for (unsigned b = 0; b < kLoaderBlocks; ++b)
                if (c.GdpFlash().loaderMap[ch * kMapBanks + ce] & (1u << b))
                    t.push_back(
                        {{static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), 0}, static_cast<uint16_t>(b)});
    return t;
}

uint16_t PageWrite(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const PageCommand pc = Decode(r.block);
    // An interleaved write ignores the channel, bank and block of the command; its page and
    // options still apply.
    const bool interleave = r.block[2] == 0x4C;
    auto targets =
        interleave ? MapTargets(c) : std::vector<std::pair<DieAddress, uint16_t>>{{pc.die, pc.block}};
    auto& pieces = c.GdpFlash().pieces;

    if (pc.pieceCount == 0 || pc.pieceCount == 1) {
        // An unsplit write drops any split page still being gathered.
        pieces.active = false;
        const size_t n = pc.pieceCount == 0 ? r.data.size() : std::min<size_t>(r.data.size(), kPiece);
        SetStatus(c, ProgramAll(*nand, targets, pc.page, pc.opt, r.data.first(n)));
        return kNvmeOk;
    }
    // A page in 4 KB pieces: kept until the last one arrives, then programmed.
    const std::array<uint8_t, 8> key{r.block[2], r.block[3], r.block[4], r.block[5],
                                     r.block[6], r.block[7], r.block[8], r.block[9]};
    // A later piece must carry the same command bytes 2 to 9 as piece 0 and be exactly the next in
    // order. Any mismatch discards the sequence, and the host has to start again from piece 0.
    if (pc.pieceIndex >= pc.pieceCount || r.data.size() < kPiece ||
        (pc.pieceIndex != 0 && (!pieces.active || pieces.key != key || pieces.next != pc.pieceIndex))) {
        pieces.active = false;
        SetStatus(c, kNandPieceOrder);
        return kNvmeOk;
    }
    // Piece 0 starts afresh even in the middle of another sequence.
    if (pc.pieceIndex == 0) {
        pieces.active = true;
        pieces.key = key;
        pieces.data.assign(size_t{pc.pieceCount} * kPiece, 0);
    }
    std::copy_n(r.data.begin(), kPiece,
                pieces.data.begin() + static_cast<std::ptrdiff_t>(pc.pieceIndex * kPiece));
    // Cannot wrap: the count is a byte, so the index is at most 254.
    pieces.next = static_cast<uint8_t>(pc.pieceIndex + 1);
    // Until the last piece arrives Ok means only that the piece was kept; the NAND result comes
    // with the last one.
    if (pieces.next < pc.pieceCount) {
        SetStatus(c, kNandOk);
        return kNvmeOk;
    }
    // Cleared so that a repeated last piece is refused rather than programmed again.
    pieces.active = false;
    SetStatus(c, ProgramAll(*nand, targets, pc.page, pc.opt, pieces.data));
    return kNvmeOk;
}

uint16_t BlockErase(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const NandGeometry& g = nand->Geometry();
    const uint8_t chArg = r.block[3], bankArg = r.block[4];
    const uint16_t block = GetBe16(&r.block[5]);
    const bool singlePlane = r.block[8] != 0;
    std::vector<DieAddress> dies;
    for (unsigned ch = 0; ch < g.channels; ++ch) {
        // Channels outside the geometry never match, which leaves the list empty and the status a
        // bad address.
        if (chArg != kAll && ch != chArg) continue;
        for (unsigned ce = 0; ce < g.ces; ++ce)
            for (unsigned lun = 0; lun < g.luns; ++lun)
                if (bankArg == kAll || (ce == (bankArg & 0xFu) && lun == (bankArg >> 4u)))
                    dies.push_back(
                        {static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), static_cast<uint8_t>(lun)});
    }
    uint8_t status = dies.empty() ? kNandBadAddress : kNandOk;
    const unsigned planes = singlePlane ? 1 : g.planes;
    // Without the single-plane flag the argument counts groups of one block per plane: block 10
    // with 4 planes erases 40 to 43. The 32-bit product lets the range test below see values that
    // 16 bits would cut off.
    const uint32_t first = singlePlane ? block : uint32_t{block} * g.planes;
    for (const DieAddress& d : dies)
        for (unsigned p = 0; p < planes; ++p) {
            const uint32_t b = first + p;
            const uint8_t s = b < g.blocks ? nand->Erase(d, static_cast<uint16_t>(b)) : kNandBadAddress;
            // The first failure is kept while the remaining planes and dies are still erased.
            if (status == kNandOk) status = s;
        }
    SetStatus(c, status);
    return kNvmeOk;
}

uint16_t GetReturn(NvmeController& c, VendorRequest& r) {
    if (r.data.size() < 2) return kNvmeInvalidField;
    // While busy only byte 0 is written, and the stored status stays for a later read.
    if (Busy(c)) {
        r.data[0] = GDP_STATUS_BUSY;
        return kNvmeOk;
    }
    r.data[0] = c.GdpFlash().status[0];
    r.data[1] = c.GdpFlash().status[1];
    return kNvmeOk;
}

uint16_t PreCheckCodeBlock(NvmeController& c, VendorRequest&) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const NandGeometry& g = nand->Geometry();
    auto& map = c.GdpFlash().codeBlockMap;
    // Dies outside the geometry stay 0. Within it, a die whose blocks 0, 1 and 3 are good gets
    // 0x0B.
    map.fill(0);
    for (unsigned ch = 0; ch < std::min<unsigned>(g.channels, 8); ++ch)
        for (unsigned ce = 0; ce < std::min<unsigned>(g.ces, kMapBanks); ++ce)
            for (unsigned b = 0; b < std::min<unsigned>(kLoaderBlocks, g.blocks); ++b)
                if (nand->Bad({static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), 0},
                              static_cast<uint16_t>(b)) == BadKind::Good)
                    map[ch * kMapBanks + ce] |= static_cast<uint8_t>(1u << b);
    // The map is already complete here; the busy time shows only in what GetReturn answers.
    StartGdpProgram(c);
    return kNvmeOk;
}

uint16_t GetCodeBlock(NvmeController& c, VendorRequest& r) {
    const auto& map = c.GdpFlash().codeBlockMap;
    // Copies the shorter of map and buffer, so a longer buffer keeps its tail.
    std::copy_n(map.begin(), std::min(map.size(), r.data.size()), r.data.begin());
    return kNvmeOk;
}

uint16_t LoaderBlockMap(NvmeController& c, VendorRequest& r) {
    auto& map = c.GdpFlash().loaderMap;
    // A short payload leaves the remaining dies at 0, and an interleaved write then skips them.
    map.fill(0);
    std::copy_n(r.data.begin(), std::min(map.size(), r.data.size()), map.begin());
    return kNvmeOk;
}

uint16_t InitGdp(NvmeController& c, VendorRequest& r) {
    // In the tunnel the 8 KB block comes in 4 KB parts: byte 8 the part
    // count, byte 9 the part index; each part lands after the ones before it.
    const uint8_t partCount = r.block[8], partIndex = r.block[9];
    auto& kept = c.GdpInitBlock();
    if (partCount != 0) {
        if (partIndex >= partCount) return kNvmeInvalidField;
        const size_t at = size_t{partIndex} * r.data.size();
        // Part 0 discards whatever an earlier transfer left behind.
        if (partIndex == 0) kept.clear();
        // With 4096-byte parts, part 1 is taken only when exactly 4096 bytes are kept. A refused
        // part leaves those bytes in place, so the right one can still follow.
        if (kept.size() != at) return kNvmeInvalidField; // a part missing or out of order
        kept.insert(kept.end(), r.data.begin(), r.data.end());
        // The geometry sits in the first bytes of the block, so only part 0 or an unsplit block
        // goes on to set it.
        if (partIndex != 0) return kNvmeOk;
    } else {
        kept.assign(r.data.begin(), r.data.end());
    }
    NandArray* nand = c.Nand();
    // Once the geometry is fixed, later init blocks are kept but no longer change it.
    if (!nand || nand->GeometryFixed() || r.data.size() < kInitGeometryBytes) return kNvmeOk;
    // The flash the host describes: blocks per CE over its LUNs, page size in KB.
    const auto& b = r.data;
    NandGeometry g;
    g.luns = b[8];
    g.planes = b[9];
    g.channels = b[12];
    g.ces = b[13];
    // 2048 blocks per CE over 2 LUNs gives 1024 for each; the test avoids dividing by zero.
    g.blocks = g.luns ? static_cast<uint16_t>(GetLe16(&b[2]) / g.luns) : 0;
    g.pages = GetLe16(&b[4]);
    g.pageBytes = uint32_t{GetLe16(&b[6])} * 1024;
    g.spareBytes = GetLe16(&b[14]);
    // A geometry the array refuses is not marked as fixed, so a later init block can try again.
    if (nand->SetGeometry(g)) nand->SetGeometryFixed(true);
    return kNvmeOk;
}

// The physical page of the code page: the info page's map when block page 0
// is an info page, else the identity.
uint16_t CodePageOf(NandArray& nand, const DieAddress& d, uint16_t block) {
    const auto info = nand.Contents(d, block, 0);
    // The end of the code page's own two-byte map entry, so the size test below covers the read
    // that follows it.
    const size_t mapEnd = ldbk::INFO_PAGE_MAP + 2 * (LDBK_PAGE_CODE + 1);
    if (info.size() >= mapEnd && std::memcmp(info.data(), ldbk::INFO_SIGNATURE, 16) == 0)
        return GetLe16(&info[ldbk::INFO_PAGE_MAP + 2 * LDBK_PAGE_CODE]);
    return LDBK_PAGE_CODE;
}

} // namespace

void StartGdpProgram(NvmeController& c) {
    const uint64_t now = platform::NowMs();
    // Saturates instead of wrapping. The test subtracts because the sum itself could overflow; a
    // busy time of UINT64_MAX thus never ends.
    c.GdpFlash().busyUntil = c.ProgramBusyMs() > UINT64_MAX - now ? UINT64_MAX : now + c.ProgramBusyMs();
    // Set at once, but GetReturn hides it until the busy time is over.
    SetStatus(c, kNandOk);
}

void InstallFlashCommands(NvmeController& ctrl) {
    auto& d = ctrl.Dispatcher(FW_MODE_GDP);
    d.Add(0x89, {VcPhase::Read, PageRead});
    d.Add(0xD9, {VcPhase::Read, PageRead});
    d.Add(0x8A, {VcPhase::Write, PageWrite});
    // Shares PageWrite with 0x8A; the handler tells them apart by block byte 2.
    d.Add(0x4C, {VcPhase::Write, PageWrite});
    d.Add(0x8B, {VcPhase::None, BlockErase});
    d.Add(0x00, {VcPhase::Read, GetReturn});
    d.Add(0xD2, {VcPhase::Read, GetReturn});
    d.Add(0x3A, {VcPhase::None, PreCheckCodeBlock});
    d.Add(0x07, {VcPhase::Read, GetCodeBlock});
    d.Add(0xD4, {VcPhase::Read, GetCodeBlock});
    d.Add(0x4D, {VcPhase::Write, LoaderBlockMap});
    d.Add(0x11, {VcPhase::Write, InitGdp});
}

bool ReadStored(NandArray& nand, const DieAddress& d, uint16_t block, uint16_t page,
                std::vector<uint8_t>& out) {
    // Reads with the options the array reports for this page, since no host command supplies any
    // here.
    const auto opt = nand.OptionsOf(d, block, page);
    if (!opt || !nand.Contains(d, block, page)) return false;
    out.assign(nand.Geometry().pageBytes, 0);
    return nand.Read(d, block, page, *opt, 0, out) == kNandOk;
}

namespace {

// Whether every part of the info page's code map reads and, except the
// parameter parts the host rewrites, still has the checksum of the image
// (the 16-bit byte sum of the part).
bool CodeMapIntact(NandArray& nand, const DieAddress& d, uint16_t block, const std::vector<uint8_t>& info) {
    // The size of info is not checked here; FindBootBlock first makes sure it holds all 384 page
    // map entries.
    const unsigned codes = info[ldbk::INFO_CODE_COUNT];
    if (codes == 0 || codes > ldbk::INFO_MAX_CODES) return false;
    const uint32_t pageBytes = nand.Geometry().pageBytes;
    std::vector<uint8_t> page;
    for (unsigned k = 0; k < codes; ++k) {
        const uint8_t* e = &info[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * k];
        const uint16_t first = GetLe16(e), last = GetLe16(e + 2);
        const uint32_t length = GetLe32(e + 4);
        const uint8_t enable = e[12];
        const uint16_t sum = GetLe16(e + 14);
        // Keeps the page map index in range and the length within the part's pages: three pages of
        // 16384 bytes hold at most 49152. It also ensures that `left` reaches 0.
        if (first > last || last >= 384 || (uint64_t{last} - first + 1) * pageBytes < length) return false;
        uint32_t left = length;
        uint16_t total = 0;
        for (uint16_t l = first; l <= last; ++l) {
            // The code map names logical pages; the page map turns each into the physical page to
            // read.
            const uint16_t phys = GetLe16(&info[ldbk::INFO_PAGE_MAP + 2 * l]);
            if (!ReadStored(nand, d, block, phys, page)) return false;
            // The last page may count only in part: a length of 20000 sums 16384 bytes and then
            // 3616. Pages beyond the length add nothing but must still be readable.
            const uint32_t n = std::min(left, pageBytes);
            total = AddToPartSum(total, std::span<const uint8_t>(page.data(), n));
            left -= n;
        }
        // Parameter parts skip only the sum comparison; their pages have already had to read.
        const bool param = enable == 1 || enable == 3;
        if (!param && total != sum) return false;
    }
    return true;
}

} // namespace

uint16_t AddToPartSum(uint16_t sum, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        sum = static_cast<uint16_t>(sum + b);
    return sum;
}

BootBlock FindBootBlock(NandArray& nand) {
    const NandGeometry& g = nand.Geometry();
    std::vector<uint8_t> info, page;
    // The first bootable block wins, in the order channel, CE, block: block 1 of CE 0 comes before
    // block 0 of CE 1 on the same channel. Only LUN 0 is searched.
    for (unsigned ch = 0; ch < g.channels; ++ch)
        for (unsigned ce = 0; ce < g.ces; ++ce)
            for (unsigned b = 0; b < std::min<unsigned>(kLoaderBlocks, g.blocks); ++b) {
                const DieAddress d{static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), 0};
                const auto block = static_cast<uint16_t>(b);
                const bool hasInfo = ReadStored(nand, d, block, 0, info) &&
                                     info.size() >= ldbk::INFO_PAGE_MAP + 2 * 384 &&
                                     std::memcmp(info.data(), ldbk::INFO_SIGNATURE, 16) == 0;
                // A downloaded block boots only when its code is whole.
                if (hasInfo && !CodeMapIntact(nand, d, block, info)) continue;
                // A block without an info page skips the code map check and can still boot on its
                // signature alone.
                const uint16_t codePage = CodePageOf(nand, d, block);
                if (!ReadStored(nand, d, block, codePage, page) || page.size() < ldbk::CODE_RDT_SIG_AT + 5)
                    continue;
                // The sorting signature is tested first, so a page that matched both would boot as
                // RDT.
                if (ldbk::IsRdtSignature(&page[ldbk::CODE_RDT_SIG_AT]))
                    return {FW_MODE_RDT, d, block, hasInfo};
                if (ldbk::IsSystemSignature(&page[ldbk::CODE_SYSTEM_SIG_AT]))
                    return {FW_MODE_SYSTEM, d, block, hasInfo};
            }
    // Reached when no block qualified; the caller gets a default BootBlock.
    return {};
}

FW_MODE BootFirmwareOf(NandArray& nand) {
    return FindBootBlock(nand).mode;
}

void WriteShippedCodeBlock(NandArray& nand) {
    const NandGeometry& g = nand.Geometry();
    // Does nothing when the geometry has no code page or its pages are too small for the
    // signature.
    if (g.pages <= LDBK_PAGE_CODE || g.pageBytes < ldbk::CODE_SYSTEM_SIG_AT + 5) return;
    std::vector<uint8_t> page(g.pageBytes, 0);
    std::memcpy(&page[ldbk::CODE_SYSTEM_SIG_AT], ldbk::SYSTEM_SIGNATURES[0], 5);
    const PageOptions opt{1, 1, 0, 0};
    // Blocks 0 and 1 of LUN 0 on every die get a copy. Program's result is ignored, so a block
    // that fails simply lacks one. No info page is written, so CodePageOf uses LDBK_PAGE_CODE
    // unless page 0 already holds one.
    for (unsigned ch = 0; ch < g.channels; ++ch)
        for (unsigned ce = 0; ce < g.ces; ++ce)
            for (uint16_t b = 0; b < std::min<unsigned>(2, g.blocks); ++b)
                nand.Program({static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), 0}, b, LDBK_PAGE_CODE, opt,
                             page);
}

} // namespace qd::sim
