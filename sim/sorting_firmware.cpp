/*
 * Answers the simulated drive's vendor commands for defect lists and sorting results, and plays
 * out the sorting run itself. Gather and ScanResultBlocks leave their output in the controller's
 * GdpFlash() state, where GetDefectTable and GetResultTable pick it up, so the gathering command
 * has to come before the read. The run has no thread of its own: StartSortingRun records the start
 * time and the pattern, and each UpdateSortingRun call compares the clock with it. The first call
 * after the run time tests every die and writes the result blocks before it returns.
 */
#include "sim/sorting_firmware.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/rdt_result_pages.h"
#include "sim/flash_commands.h"
#include "sim/nvme_controller.h"
#include "sim/result_pages.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qd::sim {

namespace {

constexpr size_t kMaxDefectWords = kDefectListBytes / 4 - 1; // the last word stays the terminator
constexpr uint32_t kPiece = 4096;
constexpr uint8_t kModeEraseSearch = 0x01;
constexpr uint8_t kModeInheritLater = 0x04;
constexpr uint8_t kModeInheritRdt = 0x20;
// Leaves out bits 16..23, the plane mask, so two words compare equal when channel, CE, LUN and
// unit agree. 0x21FE0007 and 0x21FB0007 both reduce to 0x21000007.
constexpr uint32_t kSameUnit = 0xFF00FFFF;
// The diagnostic firmware's commands the sorting firmware also answers: the
// status, the init block, the switch to legacy, the result-block scan and
// its table, and the page read (each with its tunnel code).
constexpr uint8_t kResultReadCodes[] = {0x00, 0xD2, 0x11, 0x49, 0xE0, 0x47, 0x48, 0xDC, 0x89, 0xD9};

uint32_t MakeWord(uint8_t ch, uint8_t ce, uint8_t lun, uint16_t unit, uint8_t mask) {
    return uint32_t{unit} | uint32_t{mask} << 16 | uint32_t(ce & 7) << 24 | uint32_t(lun & 3) << 27 |
           uint32_t(ch & 7) << 29;
}

// Adds a word, merging it into the word of the same unit.
void AddDefect(std::vector<uint32_t>& list, uint32_t w) {
    for (uint32_t& r : list)
        if ((r & kSameUnit) == (w & kSameUnit)) {
            // Set bits are good planes, so the AND keeps a plane good only when both words say so:
            // 0xFE and 0xFB merge to 0xFA, planes 0 and 2 bad.
            r &= w;
            return;
        }
    // With the list full a new unit is dropped, while a word for a unit already listed still
    // merges above.
    if (list.size() < kMaxDefectWords) list.push_back(w);
}

// Builds the list afresh on each call, from the inherited words and then from a walk over every
// block, and replaces the stored one at the end. The mode byte decides which sources take part.
uint16_t Gather(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const uint8_t mode = r.block[3];
    const NandGeometry& g = nand->Geometry();
    // One set bit per plane: 4 planes give 0x0F.
    const uint8_t all = static_cast<uint8_t>((1u << g.planes) - 1);
    std::vector<uint32_t> list;
    // The inherited list first: the host's words keep their origin bits.
    if (mode & (kModeInheritLater | kModeInheritRdt)) {
        std::vector<uint8_t> ram(kDefectListBytes, 0);
        c.Ram().Read(kInheritedListAddress, ram);
        for (size_t i = 0; i < kMaxDefectWords; ++i) {
            const uint32_t w = GetLe32(&ram[4 * i]);
            // A zero word ends the host's list. The loop bound also stops before the last word, so
            // a list without a terminator stays inside the buffer.
            if (w == 0) break;
            AddDefect(list, w);
        }
    }
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint8_t lun = 0; lun < g.luns; ++lun)
                for (uint32_t b = 0; b < g.blocks; ++b) {
                    const BadKind k = nand->Bad({ch, ce, lun}, static_cast<uint16_t>(b));
                    // Factory-bad blocks are listed in every mode, grown-bad ones only when the
                    // erase search was asked for.
                    const bool found =
                        k == BadKind::Factory || (k == BadKind::Grown && (mode & kModeEraseSearch));
                    if (!found) continue;
                    // Consecutive blocks are the planes of one unit. With 4 planes, block 30 is
                    // plane 2 of unit 7 and its mask is 0x0F without bit 2, 0x0B.
                    const auto unit = static_cast<uint16_t>(b / g.planes);
                    const auto mask = static_cast<uint8_t>(all & ~(1u << (b % g.planes)));
                    AddDefect(list, MakeWord(ch, ce, lun, unit, mask));
                }
    c.GdpFlash().defectList = std::move(list);
    StartGdpProgram(c);
    return kNvmeOk;
}

// Lays the list out in a zeroed 16 KB image first, so the words after the last entry read as the
// terminator whatever the list's length.
uint16_t GetDefectTable(NvmeController& c, VendorRequest& r) {
    std::vector<uint8_t> table(kDefectListBytes, 0);
    const auto& list = c.GdpFlash().defectList;
    for (size_t i = 0; i < list.size() && i < kMaxDefectWords; ++i)
        PutLe32(&table[4 * i], list[i]);
    const uint8_t parts = r.block[3], index = r.block[4];
    size_t from = 0;
    if (parts != 0) {
        // The offset is index x 4096 whatever the number of parts, so the second test is needed
        // too: index 4 would start at 16384, just past the table, and is refused even when more
        // parts were named.
        if (index >= parts || size_t{index} * kPiece >= table.size()) return kNvmeInvalidField;
        from = size_t{index} * kPiece;
    }
    // The host's buffer sets the length, cut at the table's end. Part 1 with a 4096-byte buffer
    // returns bytes 4096..8191; a longer buffer also gets the bytes that follow.
    const size_t n = std::min(r.data.size(), table.size() - from);
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from), n, r.data.begin());
    return kNvmeOk;
}

uint16_t ScanResultBlocks(NvmeController& c, VendorRequest&) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const NandGeometry& g = nand->Geometry();
    auto& table = c.GdpFlash().resultTable;
    // Clears the previous scan, so a die without a result block reads 0 and not an old block
    // number.
    table.fill(0);
    // The limits 8, 2 and 4 keep the index within the 64 words: the last die is 7 x 8 + 1 x 4 + 3
    // = 63. Dies beyond them are not scanned.
    for (uint8_t ch = 0; ch < std::min<unsigned>(g.channels, 8); ++ch)
        for (uint8_t lun = 0; lun < std::min<unsigned>(g.luns, 2); ++lun)
            for (uint8_t ce = 0; ce < std::min<unsigned>(g.ces, 4); ++ce) {
                const unsigned index = ch * 8u + lun * 4u + ce;
                // Counts down from the last block, so the first match is the highest one and the
                // search can stop there.
                for (uint32_t b = g.blocks; b-- > 0;) {
                    const auto page = nand->Contents({ch, ce, lun}, static_cast<uint16_t>(b), 0);
                    // The size test has to come first: memcmp would otherwise read past a page
                    // shorter than the marker.
                    const bool rdtFamily = page.size() >= rdt::MARKER_LENGTH &&
                                           std::memcmp(page.data(), rdt::info::MARKER, rdt::MARKER_LENGTH) == 0;
                    // The two-letter mark counts only on a drive set to the older family; on
                    // others a page that merely starts with these bytes is passed over.
                    const bool oldFamily = c.SortingFirmware().olderResultFamily && page.size() >= 2 &&
                                           std::memcmp(page.data(), "BB", 2) == 0;
                    if (rdtFamily || oldFamily) {
                        table[index] = static_cast<uint16_t>(b);
                        break;
                    }
                }
            }
    // Applied after the scan so that the set words win over what it found. Indexes outside 0..63
    // are ignored.
    for (const auto& [index, word] : c.SortingFirmware().resultOverride)
        if (index >= 0 && index < 64) table[static_cast<size_t>(index)] = word;
    StartGdpProgram(c);
    return kNvmeOk;
}

uint16_t GetResultTable(NvmeController& c, VendorRequest& r) {
    const auto& table = c.GdpFlash().resultTable;
    // The bound checks the second byte of each word, so a short or odd-sized buffer receives whole
    // words only.
    for (size_t i = 0; i < table.size() && 2 * i + 1 < r.data.size(); ++i)
        PutLe16(&r.data[2 * i], table[i]);
    return kNvmeOk;
}

// Reading the status is also what moves the run on: the update may perform the whole pass before
// the page is copied. Bytes of the host's buffer beyond the status record are left as they were.
uint16_t SortStatusPage(NvmeController& c, VendorRequest& r) {
    UpdateSortingRun(c);
    const auto& s = c.SortingFirmware().status;
    std::copy_n(s.begin(), std::min(s.size(), r.data.size()), r.data.begin());
    return kNvmeOk;
}

} // namespace

// Registers the handlers for both firmware modes. The second half copies commands out of the
// diagnostic dispatcher, so those that are added elsewhere must be there before this is called.
void InstallSortingFirmware(NvmeController& ctrl) {
    auto& gdp = ctrl.Dispatcher(FW_MODE_GDP);
    gdp.Add(0x02, {VcPhase::None, Gather});
    gdp.Add(0x31, {VcPhase::Read, GetDefectTable});
    gdp.Add(0xD6, {VcPhase::Read, GetDefectTable});
    gdp.Add(0x47, {VcPhase::None, ScanResultBlocks});
    gdp.Add(0x48, {VcPhase::Read, GetResultTable});
    gdp.Add(0xDC, {VcPhase::Read, GetResultTable});
    auto& sort = ctrl.Dispatcher(FW_MODE_RDT);
    sort.Add(0x3C, {VcPhase::Read, SortStatusPage});
    sort.Add(0xF0, {VcPhase::Read, SortStatusPage});
    // The result read in place (no diagnostic firmware loaded): the sorting
    // firmware takes the diagnostic firmware's init block and switch to
    // legacy, runs its result-block scan and reads result pages, and its
    // status follows them. Each first brings the run up to the clock, so a
    // run whose time is over has written its result blocks before they are
    // looked for.
    for (uint8_t code : kResultReadCodes) {
        const VendorCommandSpec* spec = gdp.Find(code);
        // A code the diagnostic dispatcher does not know is skipped, and the sorting firmware then
        // does not get it from here either.
        if (!spec) continue;
        // Works on a copy, so the diagnostic firmware's own entry keeps its handler without the
        // clock update.
        VendorCommandSpec inPlace = *spec;
        // The lambda holds its own copy of the original handler, because the spec pointer is not
        // kept beyond this loop.
        inPlace.run = [run = spec->run](NvmeController& c, VendorRequest& r) {
            UpdateSortingRun(c);
            return run(c, r);
        };
        sort.Add(code, std::move(inPlace));
    }
}

} // namespace qd::sim

// ---------------------------------------------------------------- the sorting run

namespace qd::sim {

namespace {

constexpr uint16_t kFirstTestBlock = 4; // blocks 0..3 are the loader blocks
constexpr int kPatternPage = 11;
constexpr std::size_t kSetting = 4;   // RDT_SETTING in the pattern page
constexpr std::size_t kMptSet = 3072; // MPT_SET in the pattern page
constexpr uint8_t kTemperature = 45;
constexpr uint8_t kEccFailBits = 120; // maximum error bits reported for an uncorrectable page
const PageOptions kResultOptions{1, 1, 1, 0};

// Limits and texts of the pattern page.
struct Pattern {
    // A copy of the run's page. It may be empty or short: the readers below return 0 past its end,
    // and PutStatus relies on that when no pattern was loaded.
    std::vector<uint8_t> page;
    unsigned U8(std::size_t at) const { return at < page.size() ? page[at] : 0; }
    unsigned U16(std::size_t at) const { return at + 2 <= page.size() ? GetLe16(&page[at]) : 0; }
    // Setting offsets count from kSetting, so Setting8(10) is byte 14 of the page.
    unsigned Setting8(std::size_t at) const { return U8(kSetting + at); }
    unsigned Setting16(std::size_t at) const { return U16(kSetting + at); }
    // A limit the host left unset keeps the page's fill: off, like 0.
    unsigned Limit(std::size_t at) const {
        const unsigned v = Setting16(at);
        return v == 0xAAAA ? 0 : v;
    }
    unsigned MaxBadPerPlane() const { return Limit(4); }
    unsigned MaxBadPerDie() const { return Limit(6); }
    unsigned ReadFailPerPlane() const { return Limit(63); }
    unsigned ProgramFailPerPlane() const { return Limit(87); }
    unsigned EraseFailPerPlane() const { return Limit(89); }
};

struct DieResult {
    DieAddress die;
    // Each block in factory or test is also in all. In these entries a set bit is a bad plane, the
    // opposite of the defect words above.
    std::vector<rdt::RDT_BB_ENTRY> factory, test, all;
    std::vector<rdt::RDT_ERR_RECORD> errors;
    // Indexed by block modulo planes, so the geometry may have at most 8 planes. planeBad counts
    // every bad block, factory ones included; the other three count one kind of failure each.
    std::array<uint16_t, 8> planeBad{}, planeRead{}, planeProgram{}, planeErase{};
    uint16_t totalBad = 0, factoryBad = 0, eraseFails = 0, programFails = 0, eccFails = 0;
    uint8_t flags = 0;
    // 0 can stand for none because the search for a result block never goes below kFirstTestBlock.
    uint16_t resultBlock = 0;     // 0: none
    std::vector<uint8_t> maxBits; // per block unit
};

uint8_t ListByte(const DieAddress& d) {
    return rdt::DieByte(d.ch, d.ce, d.lun);
}

// Keeps one entry per die and unit. Bad planes 0 and 2 of the same unit end up as a single entry
// with planeBits 0x05.
void AddBad(std::vector<rdt::RDT_BB_ENTRY>& list, uint8_t die, uint16_t unit, unsigned plane) {
    for (auto& e : list)
        if (e.unit == unit && e.die == die) {
            e.planeBits = static_cast<uint8_t>(e.planeBits | 1u << plane);
            return;
        }
    list.push_back({die, static_cast<uint8_t>(1u << plane), unit});
}

// The settings block of the info page: what the pattern asked for, at the
// places the host's reports read.
std::array<uint8_t, rdt::info::SETTINGS_LENGTH> RunSettings(const Pattern& p) {
    // Starts zeroed, so places not filled below read 0. The array must reach byte 1375: the four
    // 16-byte texts from page bytes 3120..3183 land at 1312..1375.
    std::array<uint8_t, rdt::info::SETTINGS_LENGTH> s{};
    auto u8 = [&](std::size_t at, unsigned v) { s[at] = static_cast<uint8_t>(v); };
    auto u16 = [&](std::size_t at, unsigned v) { PutLe16(&s[at], static_cast<uint16_t>(v)); };
    u8(64, p.Setting8(138));
    u8(65, p.Setting8(10));
    u8(66, p.Setting8(10));
    // Copied raw, not through Limit(): a limit the host left unset shows here as 0xAAAA although
    // Flags treats it as off.
    u16(82, p.Setting16(87));
    u16(84, p.Setting16(89));
    u16(86, p.Setting16(63));
    u16(88, p.Setting16(4));
    u16(90, p.Setting16(6));
    u8(112, p.Setting8(101));
    u16(114, p.Setting16(115));
    u16(116, p.Setting16(191));
    u16(118, p.Setting16(119));
    u16(120, p.Setting16(195));
    u16(122, p.Setting16(185));
    u16(124, p.Setting16(189));
    u16(126, p.Setting16(187));
    u16(128, p.Setting16(193));
    u16(130, p.Setting16(175));
    u16(132, p.Setting16(177));
    u8(144, p.Setting8(9));
    u8(145, p.Setting8(65));
    u8(146, p.Setting8(113));
    u8(147, p.Setting8(112));
    u8(149, p.Setting8(66));
    u8(150, p.Setting8(141));
    u8(152, p.Setting8(69));
    u8(153, p.Setting8(110));
    u8(154, p.Setting8(108));
    u8(155, p.Setting8(136));
    u8(208, p.Setting8(104));
    u8(209, p.Setting8(150));
    u8(210, p.Setting8(152));
    u16(212, p.Setting16(154));
    u16(214, p.Setting16(156));
    u8(224, p.Setting8(144));
    // Version and time texts of the tool that started the run.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 16 && kMptSet + 48 + 16 * k + i < p.page.size(); ++i)
            s[1312 + 16 * k + i] = p.page[kMptSet + 48 + 16 * k + i];
    return s;
}

// Tests every block of one die but the loader blocks.
DieResult SortDie(NandArray& nand, const DieAddress& d) {
    const NandGeometry& g = nand.Geometry();
    DieResult r;
    r.die = d;
    const uint8_t die = ListByte(d);
    const unsigned units = g.blocks / g.planes;
    // Capped at 255 units because the ECC page holds its unit count in one byte. Units beyond the
    // cap are still tested but get no error-bit figure.
    r.maxBits.assign(std::min<unsigned>(units, 255), 0);
    std::vector<uint8_t> page(g.pageBytes);
    const std::array<uint8_t, 64> probe{0x5A, 0xA5, 0x3C, 0xC3};
    for (uint16_t b = kFirstTestBlock; b < g.blocks; ++b) {
        const auto unit = static_cast<uint16_t>(b / g.planes);
        const unsigned plane = b % g.planes;
        // Does the bookkeeping shared by all kinds of failure. It runs at most once per block,
        // since every path that calls it ends the block's test; otherwise totalBad and planeBad
        // would count a block twice.
        auto failed = [&](std::vector<rdt::RDT_BB_ENTRY>& list, uint8_t type, uint16_t pageNo, uint8_t bits) {
            AddBad(list, die, unit, plane);
            AddBad(r.all, die, unit, plane);
            ++r.planeBad[plane];
            ++r.totalBad;
            rdt::RDT_ERR_RECORD e;
            e.die = die;
            e.type = type;
            e.failLoop = 1;
            e.planeBits = static_cast<uint8_t>(1u << plane);
            e.readLoop = 1;
            e.maxErrorBits = bits;
            e.tsad = kTemperature;
            e.unit = unit;
            e.page = pageNo;
            // Type 0 marks a factory-bad block, which goes into the lists and counts but gets no
            // error record.
            if (type != 0) r.errors.push_back(e);
        };
        // Checked before anything else so that a factory-bad block is never read, erased or
        // programmed.
        if (nand.Bad(d, b) == BadKind::Factory) {
            failed(r.factory, 0, 0, 0);
            ++r.factoryBad;
            continue;
        }
        bool ecc = false;
        // The reads come before the erase, which would destroy the data they check. The first
        // uncorrectable page ends the loop, so a block adds at most one ECC fail.
        for (uint16_t p = 0; p < g.pages && !ecc; ++p) {
            // The page is read back with the options recorded for it; a page without any is
            // skipped.
            const auto opt = nand.OptionsOf(d, b, p);
            if (!opt) continue;
            if (nand.Read(d, b, p, *opt, 0, page) == kNandUncorrectable) {
                failed(r.test, rdt::err::TYPE_MAX_ERROR_BITS, p, kEccFailBits);
                ++r.eccFails;
                ++r.planeRead[plane];
                if (unit < r.maxBits.size()) r.maxBits[unit] = kEccFailBits;
                ecc = true;
            }
        }
        // A block that failed its read is not erased, so its contents stay in place.
        if (ecc) continue;
        if (nand.Erase(d, b) != kNandOk) {
            failed(r.test, 0xFD, 0, 0);
            ++r.eraseFails;
            ++r.planeErase[plane];
            continue;
        }
        if (nand.Program(d, b, 0, kResultOptions, probe) != kNandOk) {
            failed(r.test, 0xFC, 0, 0);
            ++r.programFails;
            ++r.planeProgram[plane];
            continue;
        }
        // Removes the probe page so that a block that passed is left erased.
        nand.Erase(d, b);
        // A good block reports a made-up figure from 0 to 16, for example 3 for unit 20. The
        // maximum keeps the 120 that another plane of the same unit may already have set.
        if (unit < r.maxBits.size())
            r.maxBits[unit] = std::max<uint8_t>(r.maxBits[unit], static_cast<uint8_t>(unit % 17));
    }
    // Runs after the tests, because an erase or program failure can turn a block bad. Starts at
    // the last block and goes no lower than block 4, so the loader blocks are never chosen.
    for (uint16_t b = g.blocks; b-- > kFirstTestBlock;)
        if (nand.Bad(d, b) == BadKind::Good) {
            r.resultBlock = b;
            break;
        }
    return r;
}

// Turns a die's counts into fail bits. The comparison is strict: with a limit of 20, 20 bad blocks
// pass and 21 are flagged.
uint8_t Flags(const DieResult& r, const Pattern& p, unsigned planes) {
    uint8_t flags = 0;
    auto over = [planes](const std::array<uint16_t, 8>& counts, unsigned limit) {
        if (limit == 0) return false;
        for (unsigned pl = 0; pl < planes && pl < 8; ++pl)
            if (counts[pl] > limit) return true;
        return false;
    };
    // The plane limit and the die limit share one flag. Both count factory-bad blocks as well as
    // those the test found.
    if (over(r.planeBad, p.MaxBadPerPlane()) || (p.MaxBadPerDie() && r.totalBad > p.MaxBadPerDie()))
        flags |= rdt::dif::die::RESULT_BAD_BLOCK;
    if (over(r.planeErase, p.EraseFailPerPlane())) flags |= rdt::dif::die::RESULT_ERASE;
    if (over(r.planeProgram, p.ProgramFailPerPlane())) flags |= rdt::dif::die::RESULT_PROGRAM;
    if (over(r.planeRead, p.ReadFailPerPlane())) flags |= rdt::dif::die::RESULT_ECC;
    return flags;
}

rdt::RDT_DIE_RECORD RecordOf(const DieResult& r) {
    rdt::RDT_DIE_RECORD rec;
    rec.bank = r.die.ce;
    rec.lun = r.die.lun;
    rec.channel = r.die.ch;
    rec.flags = r.flags;
    // The retry count repeats the number of ECC fails; no separate count is kept.
    rec.retryCount = r.eccFails;
    // The erase, program and read times are fixed figures, the same for every die, not
    // measurements.
    rec.slcEraseTime = 3;
    rec.slcProgramTime = 210;
    rec.slcReadTime = 45;
    rec.eraseTime = 9;
    rec.programTime = 1650;
    rec.readTime = 80;
    rec.totalBad = r.totalBad;
    rec.factoryBad = r.factoryBad;
    rec.eraseFails = r.eraseFails;
    rec.programFails = r.programFails;
    rec.eccFails = r.eccFails;
    rec.planeBad = r.planeBad;
    return rec;
}

// Writes the pages of one die's result block; false when a page does not
// fit the block.
bool WriteResultBlock(NandArray& nand, const SortingRun& run, const DieResult& r, const rdt::RDT_INFO_PAGE& base,
                      const rdt::RDT_DIF_PAGE& dif) {
    // Builds all pages in memory before touching the flash, so when one does not fit the block is
    // still as it was and the caller can try again with less content. The caller must have ruled
    // out resultBlock 0, since this block gets erased.
    const NandGeometry& g = nand.Geometry();
    std::vector<std::vector<uint8_t>> pages;
    rdt::RDT_INFO_PAGE info = base;
    info.channel = r.die.ch;
    // CE and LUN share one byte here: CE 1 of LUN 1 becomes 9.
    info.ce = static_cast<uint8_t>(r.die.ce + 8 * r.die.lun);
    auto add = [&](auto build, const auto& content) {
        std::vector<uint8_t> page(g.pageBytes, 0);
        if (!build(content, page)) return false;
        pages.push_back(std::move(page));
        return true;
    };
    std::vector<uint8_t> first(g.pageBytes, 0);
    // Reserves logical page 0. The directory needs the position of every other page, which is
    // known only once they are all built.
    pages.push_back(first); // the info page, built last with the directory
    // Records type, page count and first logical page of the section added since before. The die
    // information, one page at position 1, gets count 1 and start 1.
    auto addDir = [&](uint8_t type, std::size_t before) {
        info.directory.push_back(
            {type, static_cast<uint8_t>(pages.size() - before), static_cast<uint16_t>(before)});
    };
    std::size_t at = pages.size();
    if (!add([](const rdt::RDT_DIF_PAGE& p, std::span<uint8_t> b) { return rdt::BuildDifPage(p, b); }, dif))
        return false;
    addDir(rdt::DIR_DIE_INFO, at);
    const std::size_t perBbPage = (g.pageBytes - rdt::bb::ENTRIES) / rdt::bb::ENTRY_SIZE;
    const std::pair<rdt::BbKind, const std::vector<rdt::RDT_BB_ENTRY>*> lists[] = {
        {rdt::BbKind::Factory, &r.factory}, {rdt::BbKind::Test, &r.test}, {rdt::BbKind::All, &r.all}};
    const uint8_t types[] = {rdt::DIR_FACTORY_BB, rdt::DIR_TEST_BB, rdt::DIR_ALL_BB};
    for (int k = 0; k < 3; ++k) {
        at = pages.size();
        const auto& list = *lists[k].second;
        // The i == 0 test makes an empty list still produce one page, so each directory entry
        // points at a real page. If 100 entries fitted a page, 250 would take three: 100, 100 and
        // 50.
        for (std::size_t i = 0; i == 0 || i < list.size(); i += perBbPage) {
            rdt::RDT_BB_PAGE bb;
            bb.kind = lists[k].first;
            bb.entries.assign(list.begin() + static_cast<std::ptrdiff_t>(std::min(i, list.size())),
                              list.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(i + perBbPage, list.size())));
            if (!add([](const rdt::RDT_BB_PAGE& p, std::span<uint8_t> b) { return rdt::BuildBbPage(p, b); }, bb))
                return false;
        }
        addDir(types[k], at);
    }
    rdt::RDT_ECC_PAGE ecc;
    ecc.sbuCount = 1;
    ecc.dies = {ListByte(r.die)};
    // Limited to the room left after the page's header, so on a small page only the first units
    // are reported.
    ecc.unitsPerDie =
        static_cast<uint8_t>(std::min<std::size_t>(r.maxBits.size(), g.pageBytes - rdt::ecc::MAX_ERROR_BITS));
    ecc.maxBits.assign(r.maxBits.begin(), r.maxBits.begin() + ecc.unitsPerDie);
    at = pages.size();
    if (!add([](const rdt::RDT_ECC_PAGE& p, std::span<uint8_t> b) { return rdt::BuildEccPage(p, b); }, ecc))
        return false;
    addDir(rdt::DIR_ECC, at);
    const std::size_t perErrPage = (g.pageBytes - rdt::err::RECORDS) / rdt::err::RECORD_SIZE;
    at = pages.size();
    for (std::size_t i = 0; i == 0 || i < r.errors.size(); i += perErrPage) {
        rdt::RDT_ERR_PAGE e;
        e.records.assign(r.errors.begin() + static_cast<std::ptrdiff_t>(std::min(i, r.errors.size())),
                         r.errors.begin() +
                             static_cast<std::ptrdiff_t>(std::min(i + perErrPage, r.errors.size())));
        if (!add([](const rdt::RDT_ERR_PAGE& p, std::span<uint8_t> b) { return rdt::BuildErrPage(p, b); }, e))
            return false;
    }
    addDir(rdt::DIR_ERRORS, at);
    if (!rdt::BuildInfoPage(info, pages[0])) return false;
    // Checked before the erase, because each logical page needs an entry in the map.
    if (pages.size() > run.pageMap.size()) return false;
    if (nand.Erase(r.die, r.resultBlock) != kNandOk) return false;
    for (std::size_t n = 0; n < pages.size(); ++n) {
        // The pages go where the boot block's page map puts them: logical page n is written to
        // physical page pageMap[n].
        const uint16_t physical = run.pageMap[n];
        if (physical >= g.pages ||
            nand.Program(r.die, r.resultBlock, physical, kResultOptions, pages[n]) != kNandOk)
            return false;
    }
    return true;
}

// The older family of one die: its all-bad list on the "BB" page, its
// factory-bad blocks in its own section of the factory bitmap, its error
// records; tag bank = LUN x LUNs + CE, the die index of the records.
bool WriteOldResultBlock(NandArray& nand, const SortingRun& run, const DieResult& r) {
    const NandGeometry& g = nand.Geometry();
    OldResultSpec spec;
    for (const auto& e : r.all) spec.bad.push_back({e.unit, e.planeBits});
    const auto x = static_cast<uint8_t>(r.die.lun * g.luns + r.die.ce);
    spec.tagChannel = r.die.ch;
    spec.tagBank = x;
    spec.tagDie = static_cast<uint8_t>(r.die.ch * 8 + x);
    // 2 when any limit was exceeded, 1 when none was.
    spec.wholeResult = r.flags ? 2 : 1;
    for (const auto& e : r.factory) MarkFactoryBad(spec.factory, r.die.ch, x, g.planes, e.unit, e.planeBits);
    for (const rdt::RDT_ERR_RECORD& e : r.errors) {
        std::array<uint8_t, 16> rec{};
        rec[0] = static_cast<uint8_t>((x & 0x0F) | (r.die.ch & 7) << 4);
        // Plane bits and type share a byte, four bits each. Of the type only the low half
        // survives: 0xFD is stored as 0xD and 0xFC as 0xC.
        rec[1] = static_cast<uint8_t>((e.planeBits & 0x0F) | (e.type & 0x0F) << 4);
        PutLe16(&rec[2], e.page);
        PutLe16(&rec[4], e.unit);
        rec[6] = e.maxErrorBits;
        // The temperature is split: its low eight bits go to byte 9 and bits 8..9 into the bottom
        // of this byte. For 45 this byte is 6 and byte 9 is 45.
        rec[7] = static_cast<uint8_t>(6 | ((e.tsad >> 8) & 3));
        rec[8] = e.readLoop;
        rec[9] = static_cast<uint8_t>(e.tsad);
        PutLe16(&rec[10], e.failLoop);
        PutLe16(&rec[12], static_cast<uint16_t>(e.hours * 3600 + e.minutes * 60 + e.seconds));
        spec.errors.push_back(rec);
    }
    return WriteResultPages(nand, r.die, r.resultBlock, run.pageMap, OldResultPages(spec, g.pageBytes));
}

// Rewrites the whole record, so nothing of an earlier state remains. The loops done are scaled
// from the percent: 50 loops at 30 percent show as 15 of 50.
void PutStatus(SortingFirmwareModel& m, uint8_t state, uint8_t percent, const Pattern& p) {
    auto& s = m.status;
    s.fill(0);
    std::memcpy(s.data(), rdt::status::TAG, rdt::status::TAG_LENGTH);
    s[rdt::status::STATE] = state;
    s[rdt::status::PERCENT] = percent;
    const unsigned slcLoops = p.Setting16(110), loops = p.Setting16(69);
    PutLe16(&s[rdt::status::SLC_LOOPS], static_cast<uint16_t>(slcLoops * percent / 100));
    PutLe16(&s[rdt::status::SLC_LOOPS + 2], static_cast<uint16_t>(slcLoops));
    PutLe16(&s[rdt::status::NON_SLC_LOOPS], static_cast<uint16_t>(loops * percent / 100));
    PutLe16(&s[rdt::status::NON_SLC_LOOPS + 2], static_cast<uint16_t>(loops));
    PutLe16(&s[rdt::status::TEMPERATURES], kTemperature);
    PutLe16(&s[rdt::status::TEMPERATURES + 2], kTemperature - 5);
}

// The pass over every die; true when every die stayed within its limits.
// A scripted run's verdict (scriptedPass) is the one its pages carry: a pass
// clears every die's flags, a fail flags the first die (bad blocks over the
// threshold) when none went over a limit.
bool RunPass(NvmeController& c, std::optional<bool> scriptedPass = std::nullopt) {
    // Needs a NAND array. Both callers make sure of it by checking for a loaded pattern, which
    // StartSortingRun can only have read from an array.
    NandArray& nand = *c.Nand();
    SortingFirmwareModel& m = c.SortingFirmware();
    const NandGeometry& g = nand.Geometry();
    const Pattern p{m.run.pattern};
    // All dies are tested before the first result page is written, because the die-information
    // page in each result block carries the records and totals of the whole drive.
    std::vector<DieResult> dies;
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t lun = 0; lun < g.luns; ++lun)
            for (uint8_t ce = 0; ce < g.ces; ++ce) {
                dies.push_back(SortDie(nand, {ch, ce, lun}));
                dies.back().flags = Flags(dies.back(), p, g.planes);
            }
    // The verdict is applied before the records and totals are put together, so the written pages
    // agree with it.
    if (scriptedPass && *scriptedPass) {
        for (DieResult& r : dies)
            r.flags = 0;
    } else if (scriptedPass && !dies.empty() &&
               std::all_of(dies.begin(), dies.end(), [](const DieResult& r) { return r.flags == 0; })) {
        dies.front().flags = rdt::dif::die::RESULT_BAD_BLOCK;
    }
    // One die-information page for the drive: every die's record, the
    // drive's totals and fail flags.
    rdt::RDT_DIF_PAGE dif;
    dif.version = 1;
    dif.temperature = kTemperature;
    bool pass = true;
    for (const DieResult& r : dies) {
        dif.flags |= r.flags;
        dif.totals[rdt::TOTAL_BAD] += r.totalBad;
        dif.totals[rdt::TOTAL_FACTORY_BAD] += r.factoryBad;
        dif.totals[rdt::TOTAL_ERASE_FAIL] += r.eraseFails;
        dif.totals[rdt::TOTAL_PROGRAM_FAIL] += r.programFails;
        // The ECC fails go into two totals, the grading one and the plain one.
        dif.totals[rdt::GRADING_TOTAL_ECC_FAIL] += r.eccFails;
        dif.totals[rdt::TOTAL_ECC_FAIL] += r.eccFails;
        dif.records.push_back(RecordOf(r));
        pass = pass && r.flags == 0;
    }
    // The configured run time, not the time that really passed: 60000 ms is written as 0 h 1 min 0
    // s even when the update came much later.
    const uint64_t seconds = m.runMs / 1000;
    rdt::RDT_INFO_PAGE info;
    // The serial starts at page byte 19 and ends at the first zero byte or after 48 characters.
    const std::size_t serialAt = kSetting + 15;
    for (std::size_t i = 0; i < 48 && serialAt + i < p.page.size() && p.page[serialAt + i]; ++i)
        info.idText += static_cast<char>(p.page[serialAt + i]);
    info.hours = static_cast<uint8_t>(seconds / 3600 % 256);
    info.minutes = static_cast<uint8_t>(seconds / 60 % 60);
    info.seconds = static_cast<uint8_t>(seconds % 60);
    info.settings = RunSettings(p);
    for (const DieResult& r : dies) {
        if (r.resultBlock == 0) {
            // A die without a good block gets no result block and fails the run. This reaches only
            // the returned verdict; the flags in the other dies' pages were fixed earlier.
            pass = false;
            continue;
        }
        if (m.olderResultFamily) {
            if (!WriteOldResultBlock(nand, m.run, r)) pass = false;
            continue;
        }
        // A copy for each die, so that the shortened record list below does not carry over to the
        // next one.
        rdt::RDT_DIF_PAGE own = dif;
        // A page of every die's record that does not fit carries the die's own.
        if (!WriteResultBlock(nand, m.run, r, info, own)) {
            // Only the records are cut down; the totals and fail flags remain those of the whole
            // drive.
            own.records = {RecordOf(r)};
            if (!WriteResultBlock(nand, m.run, r, info, own)) pass = false;
        }
    }
    return pass;
}

// Unlike PutStatus it writes the script's pairs as they are, without scaling the loops by the
// percent.
void PutScriptStatus(SortingFirmwareModel& m, uint8_t state, uint8_t percent) {
    auto& s = m.status;
    const SortScript& k = m.script;
    s.fill(0);
    std::memcpy(s.data(), rdt::status::TAG, rdt::status::TAG_LENGTH);
    s[rdt::status::STATE] = state;
    s[rdt::status::PERCENT] = percent;
    for (int i = 0; i < 2; ++i) {
        PutLe16(&s[rdt::status::SLC_LOOPS + 2 * i], k.slcLoops[i]);
        PutLe16(&s[rdt::status::NON_SLC_LOOPS + 2 * i], k.loops[i]);
        PutLe16(&s[rdt::status::ERROR_BITS + 2 * i], k.errorBits[i]);
        PutLe16(&s[rdt::status::TEMPERATURES + 2 * i], k.temperatures[i]);
    }
}

void UpdateScriptedRun(NvmeController& c) {
    SortingFirmwareModel& m = c.SortingFirmware();
    // Returns before the run is looked at, so a forced state neither ends the run nor writes
    // result blocks. Once it is lifted, the clock counts from the original start.
    if (m.script.forced) {
        PutScriptStatus(m, *m.script.forced, 100);
        return;
    }
    if (!m.run.active) return;
    const uint64_t elapsed = platform::NowMs() - m.run.startedAt;
    if (elapsed < m.preparationMs) {
        PutScriptStatus(m, rdt::status::PREPARING, 0);
        return;
    }
    if (elapsed - m.preparationMs < m.runMs) {
        PutScriptStatus(m, rdt::status::RUNNING,
                        static_cast<uint8_t>((elapsed - m.preparationMs) * 100 / std::max<uint64_t>(m.runMs, 1)));
        return;
    }
    const uint8_t final = m.script.finalState;
    // Other final states are only reported. Without a pattern the pass is left out, but the status
    // still reaches its final state.
    if ((final == rdt::status::PASSED || final == rdt::status::FAILED) && !m.run.pattern.empty())
        RunPass(c, final == rdt::status::PASSED);
    m.run.active = false;
    m.run.finished = true;
    PutScriptStatus(m, final, 100);
}

} // namespace

// Resets the run and then fills it in as far as the loader blocks allow. Every exit goes through
// UpdateSortingRun, so a status is published at once when there is one to show.
void StartSortingRun(NvmeController& c) {
    SortingFirmwareModel& m = c.SortingFirmware();
    m.run = {};
    // A scripted run is active from here on, even if no array or boot block is found below.
    m.run.active = m.script.on;
    m.run.startedAt = platform::NowMs();
    NandArray* nand = c.Nand();
    if (!nand) {
        UpdateSortingRun(c);
        return;
    }
    const BootBlock boot = FindBootBlock(*nand);
    if (boot.mode != FW_MODE_RDT) {
        UpdateSortingRun(c);
        return;
    }
    m.run.active = true;
    // Without an info page in the boot block, logical and physical pages are taken to be the same.
    for (std::size_t i = 0; i < m.run.pageMap.size(); ++i)
        m.run.pageMap[i] = static_cast<uint16_t>(i);
    std::vector<uint8_t> page;
    if (boot.hasInfo && ReadStored(*nand, boot.die, boot.block, 0, page))
        for (std::size_t i = 0; i < m.run.pageMap.size(); ++i)
            m.run.pageMap[i] = GetLe16(&page[ldbk::INFO_PAGE_MAP + 2 * i]);
    // The map has to be complete before this read, since the pattern is found through it. A page
    // without the tag leaves the pattern empty, which the update reports as pattern failed.
    if (ReadStored(*nand, boot.die, boot.block, m.run.pageMap[kPatternPage], page) &&
        std::memcmp(page.data(), rdt::status::TAG, rdt::status::TAG_LENGTH) == 0)
        m.run.pattern = page;
    UpdateSortingRun(c);
}

// Can be called at any time and as often as needed: it works out the state from the clock alone,
// and once the run is inactive it leaves the last status standing.
void UpdateSortingRun(NvmeController& c) {
    SortingFirmwareModel& m = c.SortingFirmware();
    if (m.script.on) {
        UpdateScriptedRun(c);
        return;
    }
    if (!m.run.active) return;
    const Pattern p{m.run.pattern};
    if (m.run.pattern.empty()) {
        // The run stays active but never gets further, so each update reports this state again
        // until the next start or stop.
        PutStatus(m, rdt::status::PATTERN_FAILED, 0, p);
        return;
    }
    const uint64_t elapsed = platform::NowMs() - m.run.startedAt;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value
    // during the preparation.
    if (elapsed < m.preparationMs) {
        PutStatus(m, rdt::status::PREPARING, 0, p);
        return;
    }
    if (elapsed - m.preparationMs < m.runMs) {
        // Whole percent, rounded down, from 0 to 99. With 2000 ms of preparation and 60000 ms of
        // run time, 32000 ms after the start gives 50.
        const auto percent =
            static_cast<uint8_t>((elapsed - m.preparationMs) * 100 / std::max<uint64_t>(m.runMs, 1));
        PutStatus(m, rdt::status::RUNNING, percent, p);
        return;
    }
    // The whole pass happens inside this one call. Clearing active afterwards keeps a later update
    // from testing and erasing the blocks again.
    const bool pass = RunPass(c);
    m.run.active = false;
    m.run.finished = true;
    PutStatus(m, pass ? rdt::status::PASSED : rdt::status::FAILED, 100, p);
}

// The update has to come first: it returns early for an inactive run, so clearing the flag before
// it would lose the result blocks of a run whose time is already over.
void StopSortingRun(NvmeController& c) {
    UpdateSortingRun(c);
    c.SortingFirmware().run.active = false;
}

} // namespace qd::sim
