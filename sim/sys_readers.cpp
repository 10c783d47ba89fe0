/*
 * Answers the simulated system firmware's page, bad-unit and erase-count reads, loads its
 * parameter page into RAM and writes small partition layouts. The handlers are registered with the
 * system mode dispatcher and fill the request's data buffer. LoadSystemParamPage prepares the
 * ground for ReadPage: the page it stores in RAM holds the masks from which BlockOfUnit picks a
 * loader block. Handler and totals both get a bank's table through BadUnitAnswer, so they agree on
 * a bank whose answer was replaced. The layout writers at the end need nothing but a SparseStore.
 */
#include "sim/sys_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "sim/channel_cipher.h"
#include "sim/flash_commands.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>

namespace qd::sim {

namespace {

constexpr uint32_t kPiece = 4096;
constexpr unsigned kLoaderBlocks = 4;
constexpr unsigned kPageMapEntries = 384;         // the info page's copy of the page map
constexpr uint16_t kMediaError = NvmeSt(2, 0x81); // unrecovered read error
// Error types of the bad-unit table: early bad (found at production) and
// program fail.
constexpr uint8_t kTypeFactory = 1, kTypeGrown = 5;
constexpr uint32_t kSector = 512;

// The inverse of bank = ce + ces * lun: with 4 CEs, bank 6 is CE 2, LUN 1. g.ces must not be zero.
DieAddress DieOfBank(const NandGeometry& g, uint8_t ch, uint8_t bank) {
    return {ch, static_cast<uint8_t>(bank % g.ces), static_cast<uint8_t>(bank / g.ces)};
}

// The physical block the system firmware reads for a block unit: the loader
// block its parameter page names inside the unit, else the unit's first.
uint16_t BlockOfUnit(NvmeController& c, const NandGeometry& g, const DieAddress& d, uint16_t unit) {
    const uint32_t first = uint32_t{unit} * g.planes;
    // The page has one mask byte per die, four to a channel, so channel 2, CE 1 is byte 9. Dies
    // beyond 8 channels or 4 CEs have no byte there and fall through to the unit's first block.
    if (d.ch < 8 && d.ce < 4) {
        std::array<uint8_t, 1> mask{};
        c.Ram().Read(RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK + 4u * d.ch + d.ce, mask);
        // The lowest set bit inside the unit wins. With 2 planes and mask 0x08, unit 1 gives block
        // 3, while unit 0 finds no bit and gives block 0.
        for (uint32_t b = first; b < first + g.planes && b < kLoaderBlocks; ++b)
            if (mask[0] & (1u << b)) return static_cast<uint16_t>(b);
    }
    // Clamped, because a plain cast could wrap to a low, valid block: unit 0xFFFF with 4 planes
    // starts at 262140 and becomes 0xFFFF.
    return static_cast<uint16_t>(std::min<uint32_t>(first, 0xFFFF));
}

uint16_t ReadPage(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const NandGeometry& g = nand->Geometry();
    const auto& b = r.block;
    const DieAddress d = DieOfBank(g, b[3], b[4]);
    const uint16_t unit = GetBe16(&b[5]), page = GetBe16(&b[7]);
    const uint8_t count = b[16], index = b[17];
    // Index is checked when a count is given, so count 1 accepts just index 0. A read in several
    // pieces also needs room for a full piece.
    if ((count != 0 && index >= count) || (count > 1 && r.data.size() < kPiece)) return kNvmeInvalidField;
    const uint16_t block = BlockOfUnit(c, g, d, unit);
    if (!nand->Contains(d, block, page)) return kMediaError;
    const auto stored = nand->OptionsOf(d, block, page);
    if (!stored) return kMediaError; // erased page
    // LDPC and scramble come from the request, while block type and encryption are taken from what
    // the page was stored with, as the request has no field for them.
    const PageOptions opt{b[9], b[10], stored->blockType, stored->encrypt};
    // Piece 2 of 4 starts at byte 8192. With count 0 or 1 the read starts at the page's first
    // byte.
    const uint32_t offset = count > 1 ? index * kPiece : 0;
    const auto out = count >= 1 ? r.data.first(std::min<size_t>(r.data.size(), kPiece)) : r.data;
    if (nand->Read(d, block, page, opt, offset, out) != kNandOk) return kMediaError;
    if (c.ActiveSecurity() == ChannelSecurity::Scramble && index == 0) ChannelScramble(r.data);
    return kNvmeOk;
}

// A bank's bad-unit table as the drive answers it: the one a test set, else
// the NAND array's.
std::vector<uint8_t> BadUnitAnswer(NandArray* nand, const SysFirmwareModel& sys, uint8_t bank) {
    // A set answer is returned as it is, whatever its length, so users of the result must check
    // the size before reading the count.
    if (auto it = sys.badUnitAnswers.find(bank); it != sys.badUnitAnswers.end()) return it->second;
    if (nand) return BadUnitTableOf(*nand, bank);
    // Without a NAND array the answer is a bare header whose count is 0.
    return std::vector<uint8_t>(4, 0);
}

uint16_t GetBadUnit(NvmeController& c, VendorRequest& r) {
    const uint8_t bank = r.block[4], count = r.block[5], index = r.block[6];
    if (count != 0 && index >= count) return kNvmeInvalidField;
    const std::vector<uint8_t> table = BadUnitAnswer(c.Nand(), c.SysFirmware(), bank);
    // Index 1 starts at byte 4096 of the table, while count 0 starts at its beginning. The loop
    // fills the whole buffer, so no old bytes remain past the table's end.
    const size_t from = count ? size_t{index} * kPiece : 0;
    for (size_t i = 0; i < r.data.size(); ++i)
        r.data[i] = from + i < table.size() ? table[from + i] : 0;
    return kNvmeOk;
}

// One u32 per block unit: the highest erase count of the unit's blocks over
// every die; 0xFFFFFFFF for a unit with a factory-bad block (no count kept).
uint16_t GetEraseCount(NvmeController& c, VendorRequest& r) {
    const uint8_t count = r.block[5], index = r.block[6];
    if (count != 0 && index >= count) return kNvmeInvalidField;
    std::vector<uint8_t> table;
    if (NandArray* nand = c.Nand()) {
        const NandGeometry& g = nand->Geometry();
        // No planes means no units, which avoids the division by zero. Blocks left over after the
        // last whole unit are not reported.
        const uint32_t units = g.planes ? g.blocks / g.planes : 0;
        table.assign(4 * size_t{units}, 0);
        for (uint32_t unit = 0; unit < units; ++unit) {
            uint32_t most = 0;
            bool none = false;
            for (uint8_t ch = 0; ch < g.channels; ++ch)
                for (uint8_t bank = 0; bank < g.ces * g.luns; ++bank)
                    for (uint32_t p = 0; p < g.planes; ++p) {
                        const DieAddress d = DieOfBank(g, ch, bank);
                        const auto b = static_cast<uint16_t>(unit * g.planes + p);
                        // One factory-bad block on a single die marks the unit for the whole
                        // drive, whatever counts its other blocks have.
                        none |= nand->Bad(d, b) == BadKind::Factory;
                        most = std::max(most, nand->EraseCount(d, b));
                    }
            PutLe32(&table[4 * size_t{unit}], none ? 0xFFFFFFFFu : most);
        }
    }
    const size_t from = count ? size_t{index} * kPiece : 0;
    // The filler is 0xFF here, not 0 as for bad units, because a zero would read as a unit that
    // was never erased. Without a NAND array the table is empty and the whole answer is 0xFF.
    for (size_t i = 0; i < r.data.size(); ++i)
        r.data[i] = from + i < table.size() ? table[from + i] : 0xFF;
    return kNvmeOk;
}

void PutSector(SparseStore& ns, uint64_t lba, const std::vector<uint8_t>& s) {
    ns.Write(lba * kSector, s);
}

} // namespace

std::vector<uint8_t> BadUnitTableOf(NandArray& nand, uint8_t bank) {
    const NandGeometry& g = nand.Geometry();
    std::vector<uint8_t> t(4, 0);
    // A bank the array does not have gets a valid table with no records.
    if (g.planes == 0 || bank >= g.ces * g.luns) return t;
    uint16_t entries = 0;
    for (uint32_t unit = 0; unit < g.blocks / g.planes; ++unit) {
        // One record per error type: a unit may be factory bad on one channel
        // and grown bad on another (or on the same one).
        uint32_t factory = 0, grown = 0;
        for (uint8_t ch = 0; ch < g.channels; ++ch)
            for (uint32_t p = 0; p < g.planes; ++p) {
                const BadKind k =
                    nand.Bad(DieOfBank(g, ch, bank), static_cast<uint16_t>(unit * g.planes + p));
                // Channels vary fastest: with 8 channels, channel 3 of bank 1 is bit 11. Positions
                // from 32 up do not fit the mask and are passed over below, before the shift.
                const unsigned bit = ch + g.channels * bank;
                if (k == BadKind::Good || bit >= 32) continue;
                (k == BadKind::Factory ? factory : grown) |= 1u << bit;
            }
        // Factory-bad blocks on channels 0 and 2 of bank 0 give one type 1 record with mask 0x5; a
        // type without bad blocks gets no record.
        for (const auto& [type, mask] : {std::pair{kTypeFactory, factory}, std::pair{kTypeGrown, grown}}) {
            if (mask == 0) continue;
            std::array<uint8_t, 8> e{};
            PutLe16(&e[0], static_cast<uint16_t>(unit));
            e[2] = type;
            PutLe32(&e[4], mask);
            t.insert(t.end(), e.begin(), e.end());
            ++entries;
        }
    }
    // The count is known only now; the four bytes reserved at the start let the records be
    // appended first.
    PutLe16(&t[0], entries);
    return t;
}

BadUnitTotals BadUnitTotalsOf(NandArray* nand, const SysFirmwareModel& sys) {
    // A set, so that a bank present in both the array and the replaced answers is counted once.
    std::set<unsigned> banks;
    if (nand) {
        const NandGeometry& g = nand->Geometry();
        for (unsigned b = 0; b < std::min(256u, unsigned{g.ces} * g.luns); ++b)
            banks.insert(b);
    }
    for (const auto& [bank, table] : sys.badUnitAnswers)
        banks.insert(bank);
    BadUnitTotals t;
    for (unsigned bank : banks) {
        const std::vector<uint8_t> table = BadUnitAnswer(nand, sys, static_cast<uint8_t>(bank));
        if (table.size() < 4) continue;
        // The stated count is limited to the records that are there: a count of 10 in a 28-byte
        // table gives (28 - 4) / 8 = 3.
        const size_t entries = std::min<size_t>(GetLe16(table.data()), (table.size() - 4) / 8);
        for (size_t n = 0; n < entries; ++n) {
            const uint8_t* e = &table[4 + 8 * n];
            // One record can stand for several bad units: mask 0x5 adds 2, one per channel.
            const auto units = static_cast<uint64_t>(std::popcount(GetLe32(e + 4)));
            // ECC over or fail, program or erase fail: later; early bad,
            // refresh and any other type: early (as the analysis counts).
            (e[2] >= 3 && e[2] <= 6 ? t.later : t.early) += units;
        }
    }
    return t;
}

// Follows the info page from a code map entry to a logical page, through the page map to a
// physical page, and copies that page to RAM. The checks that return false all come before the RAM
// write, so a failed load changes neither RAM nor identity.
bool LoadSystemParamPage(NvmeController& c) {
    NandArray* nand = c.Nand();
    if (!nand) return false;
    BootBlock boot = FindBootBlock(*nand);
    if (boot.mode != FW_MODE_SYSTEM || !boot.hasInfo) {
        // A system firmware started otherwise (a jump, a test) takes the
        // first block with an info page.
        boot = {};
        const NandGeometry& g = nand->Geometry();
        // The hasInfo test in all three loop conditions ends the search at the first match, lowest
        // channel first, then CE, then block.
        for (uint8_t ch = 0; ch < g.channels && !boot.hasInfo; ++ch)
            for (uint8_t ce = 0; ce < g.ces && !boot.hasInfo; ++ce)
                for (uint16_t b = 0; b < std::min<unsigned>(kLoaderBlocks, g.blocks) && !boot.hasInfo; ++b) {
                    const auto page = nand->Contents({ch, ce, 0}, b, 0);
                    // The size is tested first, so that the signature compare and the later page
                    // map lookups stay inside the page.
                    if (page.size() >= ldbk::INFO_PAGE_MAP + 2 * kPageMapEntries &&
                        std::memcmp(page.data(), ldbk::INFO_SIGNATURE, 16) == 0)
                        boot = {FW_MODE_SYSTEM, {ch, ce, 0}, b, true};
                }
        if (!boot.hasInfo) return false;
    }
    const auto info = nand->Contents(boot.die, boot.block, 0);
    const unsigned codes = info[ldbk::INFO_CODE_COUNT];
    // A count of zero would make codes - 1 wrap round, and one above the maximum would run past
    // the code map.
    if (codes == 0 || codes > ldbk::INFO_MAX_CODES) return false;
    // The parameter page: the first page of the last parameter part (enable 1
    // or 3) of the code map, else of the last entry.
    unsigned entry = codes - 1;
    // There is no break, so the last match wins: enable values 1, 0, 3, 0 choose entry 2.
    for (unsigned k = 0; k < codes; ++k) {
        const uint8_t enable = info[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * k + 12];
        if (enable == 1 || enable == 3) entry = k;
    }
    const uint16_t logical = GetLe16(&info[ldbk::INFO_CODE_MAP + entry * ldbk::INFO_CODE_ENTRY]);
    if (logical >= kPageMapEntries) return false;
    const uint16_t physical = GetLe16(&info[ldbk::INFO_PAGE_MAP + 2 * logical]);
    // The page is read back with the options it was stored with; an erased page has none and fails
    // the load.
    const auto opt = nand->OptionsOf(boot.die, boot.block, physical);
    std::vector<uint8_t> page(nand->Geometry().pageBytes);
    if (!opt || page.size() < FW_PARAM_PAGE::PAGE_SIZE ||
        nand->Read(boot.die, boot.block, physical, *opt, 0, page) != kNandOk)
        return false;
    // A NAND page may be longer than the parameter page, and the surplus must not overwrite the
    // RAM behind it.
    page.resize(FW_PARAM_PAGE::PAGE_SIZE);
    c.Ram().Write(RAM_FW_PARAM_PAGE, page);
    // The system firmware answers Identify with the identity it was given.
    if (std::memcmp(page.data(), FW_PARAM_PAGE::PAGE_MARK, 5) == 0) {
        auto text = [&](size_t at, size_t n) {
            std::string t(reinterpret_cast<const char*>(&page[FW_PARAM_PAGE::BLOCK + at]), n);
            // Strips trailing spaces and NULs; the explicit length 2 keeps the NUL in the set. For
            // a field of nothing but padding the search gives npos, npos + 1 is 0, and the text
            // becomes empty, which leaves the identity field as it was.
            t.erase(t.find_last_not_of(std::string(" \0", 2)) + 1);
            return t;
        };
        auto& id = c.MutableIdentity();
        const std::string serial = text(FW_PARAM_PAGE::ID_SERIAL, FW_PARAM_PAGE::ID_SERIAL_LEN);
        if (!serial.empty()) id.serial = serial;
        const std::string model = text(FW_PARAM_PAGE::ID_MODEL, FW_PARAM_PAGE::ID_MODEL_LEN);
        if (!model.empty()) id.model = model;
        // A newly downloaded image brings its revision; the one booted
        // before does not undo a later firmware commit's activation.
        const std::string fw = text(FW_PARAM_PAGE::ID_FW_REV, FW_PARAM_PAGE::ID_FW_REV_LEN);
        if (!fw.empty() && fw != id.bootRevision) {
            id.firmware = fw;
            id.bootRevision = fw;
            // activeSlot counts from 1 and slots from 0; a slot number outside the list is left
            // alone.
            if (id.activeSlot >= 1 && id.activeSlot <= id.slots.size()) id.slots[id.activeSlot - 1].revision = fw;
        }
    }
    return true;
}

void InstallSysReaders(NvmeController& ctrl) {
    auto& sys = ctrl.Dispatcher(FW_MODE_SYSTEM);
    sys.Add(0x04, {VcPhase::Read, ReadPage});
    sys.Add(0xC4, {VcPhase::Read, ReadPage});
    sys.Add(0x00, {VcPhase::Read, GetBadUnit});
    sys.Add(0xC2, {VcPhase::Read, GetBadUnit});
    sys.Add(0x01, {VcPhase::Read, GetEraseCount});
    sys.Add(0xC3, {VcPhase::Read, GetEraseCount});
}

void WriteMbr(SparseStore& ns, int entry, uint8_t type, uint32_t firstLba) {
    std::vector<uint8_t> s(kSector, 0);
    // The table starts at byte 446, so entry must be 0..3; entry 4 would begin at 510, on the
    // signature. The whole sector is rewritten, which empties the other entries.
    uint8_t* e = &s[446 + 16 * entry];
    e[4] = type;
    PutLe32(e + 8, firstLba);
    // The length in sectors: 0x100000 of 512 bytes are 512 MiB.
    PutLe32(e + 12, 0x100000);
    PutLe16(&s[510], 0xAA55);
    PutSector(ns, 0, s);
}

void WriteGptBasicData(SparseStore& ns, int entry, uint64_t firstLba) {
    // Type 0xEE from LBA 1 is the protective entry by which tools that know just the MBR see the
    // disk as in use.
    WriteMbr(ns, 0, 0xEE, 1);
    std::vector<uint8_t> header(kSector, 0);
    std::memcpy(header.data(), "EFI PART", 8);
    PutLe64(&header[72], 2); // entries at LBA 2
    PutLe32(&header[80], 128);
    PutLe32(&header[84], 128);
    PutSector(ns, 1, header);
    static constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                               0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    std::vector<uint8_t> entries(kSector, 0);
    // One sector holds 512 / 128 = 4 entries. A higher entry number still writes the header and an
    // empty entry sector.
    if (entry < 4) {
        uint8_t* e = &entries[128 * entry];
        std::memcpy(e, kBasicData, 16);
        e[16] = 1; // a partition GUID
        PutLe64(e + 32, firstLba);
        // The last LBA is inclusive, so adding 0xFFFFF makes a partition of 0x100000 sectors, as
        // long as the one in WriteMbr.
        PutLe64(e + 40, firstLba + 0xFFFFF);
    }
    PutSector(ns, 2, entries);
}

// Sets the jump, the OEM name and the end signature and leaves the rest zero: enough to recognise
// the file system, not to mount it.
void WriteNtfsBootSector(SparseStore& ns, uint64_t lba) {
    std::vector<uint8_t> s(kSector, 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    PutLe16(&s[510], 0xAA55);
    PutSector(ns, lba, s);
}

} // namespace qd::sim
