/*
 * Turns the result blocks that a drive's dies hold into one SortParseResult. ParseSortingResult
 * checks the geometry first, then a Parse object walks channels and bank indexes, reads page 0 of
 * each present die's block as an info page and follows its directory to the die-info, bad-block,
 * ECC and error pages. Page reads in the walk go through ReadLogical, which maps logical to
 * physical pages and fills one shared buffer, so a page must be decoded before the next is read.
 * Unreadable or refused pages are recorded or traced and the walk goes on; the drive verdict is
 * taken from the tally at the end. The rest of the code packs raw headers, copies the current
 * settings into plain structs and supplies page readers for a port and for memory.
 */
#include "sorting/sort_result.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "sorting/ecc_figures.h"
#include "sorting/rdt_text.h"
#include "sorting/sort_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rdt {

// ------------------------------------------------------------------ records

std::string RawHeaderSn(const RDT_RAW_HEADER& h) {
    // strnlen stops at the field's end, because a serial that fills all 54 bytes has no NUL to
    // stop at.
    return std::string(h.sSN.data(), strnlen(h.sSN.data(), h.sSN.size()));
}

// Packs the fields without gaps: three bytes, five words from 3, eight plane words from 13, three
// bytes from 29, four words from 32 and the serial from 40, which ends at 40 + 54 = 94. Words fall
// on odd offsets, so they are stored through PutLe16 and not by overlaying the struct.
// dwRetryCount has no place here. GetRawHeader must change together with this layout.
void PutRawHeader(const RDT_RAW_HEADER& h, std::span<uint8_t, RAW_HEADER_BYTES> o) {
    std::fill(o.begin(), o.end(), 0);
    o[0] = h.ucChannel;
    o[1] = h.ucBankLun;
    o[2] = h.ucLun;
    qd::PutLe16(&o[3], h.wTotalBad);
    qd::PutLe16(&o[5], h.wEraseFail);
    qd::PutLe16(&o[7], h.wProgramFail);
    qd::PutLe16(&o[9], h.wEccFail);
    qd::PutLe16(&o[11], h.wFactoryBad);
    // Plane p sits at 13 + 2p, so plane 7 takes bytes 27 and 28, right before the fail flags at
    // 29.
    for (int p = 0; p < 8; ++p) qd::PutLe16(&o[13 + 2 * p], h.wPlaneBad[p]);
    o[29] = h.ucFailFlags;
    o[30] = h.ucEraseSLC;
    o[31] = h.ucErase;
    qd::PutLe16(&o[32], h.wProgSLC);
    qd::PutLe16(&o[34], h.wReadSLC);
    qd::PutLe16(&o[36], h.wProg);
    qd::PutLe16(&o[38], h.wRead);
    std::memcpy(&o[40], h.sSN.data(), RAW_HEADER_SN_BYTES);
}

// Reads the same offsets that PutRawHeader writes. dwRetryCount keeps its default 0, so a record
// with a retry count does not compare equal after a round trip.
RDT_RAW_HEADER GetRawHeader(std::span<const uint8_t, RAW_HEADER_BYTES> in) {
    RDT_RAW_HEADER h;
    h.ucChannel = in[0];
    h.ucBankLun = in[1];
    h.ucLun = in[2];
    h.wTotalBad = qd::GetLe16(&in[3]);
    h.wEraseFail = qd::GetLe16(&in[5]);
    h.wProgramFail = qd::GetLe16(&in[7]);
    h.wEccFail = qd::GetLe16(&in[9]);
    h.wFactoryBad = qd::GetLe16(&in[11]);
    for (int p = 0; p < 8; ++p) h.wPlaneBad[p] = qd::GetLe16(&in[13 + 2 * p]);
    h.ucFailFlags = in[29];
    h.ucEraseSLC = in[30];
    h.ucErase = in[31];
    h.wProgSLC = qd::GetLe16(&in[32]);
    h.wReadSLC = qd::GetLe16(&in[34]);
    h.wProg = qd::GetLe16(&in[36]);
    h.wRead = qd::GetLe16(&in[38]);
    std::memcpy(h.sSN.data(), &in[40], RAW_HEADER_SN_BYTES);
    return h;
}

// The first number is the bank index, the second the LUN: with 4 banks, LUN 1 and bank 2 give 1 *
// 4 + 2 = 6, shown as "6(1)".
std::string BbLunCell(const _FactoryBadMessage& m, unsigned banks) {
    std::string out;
    AppendF(out, "%d(%d)", m.ucLun * banks + m.ucBank, m.ucLun);
    return out;
}

// ------------------------------------------------------------------ inputs

SortGeometry CurrentSortGeometry() {
    SortGeometry g;
    g.channels = AP_INIState.MaxPhyChannel;
    g.banks = AP_INIState.MaxPhyBank;
    g.lunsPerCe = AP_FlashSet.ucDiePerCE;
    g.planes = AP_FlashSet.ucPlanes;
    g.blocks = AP_FlashSet.wBlocks;
    g.extendBlocks = AP_FlashSet.wExtendBlock;
    g.sectorsPerPage = AP_FlashSet.bPageSector;
    g.flashType = AP_FlashSet.ucFlashType;
    // The copy below takes SORT_PAGE_MAP entries from the settings array, so a change of that
    // array's length has to stop the build.
    static_assert(sizeof AP_FlashSet.LDBK_PAGE_MAP / sizeof AP_FlashSet.LDBK_PAGE_MAP[0] == SORT_PAGE_MAP);
    std::copy_n(AP_FlashSet.LDBK_PAGE_MAP, SORT_PAGE_MAP, g.pageMap.begin());
    return g;
}

// Returns the first limit that is broken, so one message names one value. The upper limits match
// the array dimensions of SortParseResult and of the map and block tables, which the walk indexes
// without further checks.
std::optional<std::string> CheckSortGeometry(const SortGeometry& g) {
    char text[128];
    // The text is copied into the returned string, so the local buffer does not outlive its use.
    auto refuse = [&text](const char* what, unsigned value) {
        std::snprintf(text, sizeof text, "Flash geometry not supported: %s = %u", what, value);
        return std::optional<std::string>(text);
    };
    if (g.channels == 0 || g.channels > SORT_CHANNELS) return refuse("MaxPhyChannel", g.channels);
    if (g.banks == 0 || g.banks > SORT_BANKS) return refuse("MaxPhyBank", g.banks);
    if (g.lunsPerCe == 0 || g.lunsPerCe > SORT_LUNS) return refuse("ucDiePerCE", g.lunsPerCe);
    // The separate limits would still let 4 banks x 4 LUNs = 16 through, while the block table and
    // the multi-LUN map have 8 columns.
    if (g.BankIndexes() > SORT_BANK_INDEXES) return refuse("MaxPhyBank x ucDiePerCE", g.BankIndexes());
    if (g.planes == 0) return refuse("ucPlanes", g.planes);
    // LUNs per CE is at least 1 by now, so this also refuses a block count of 0.
    if (g.blocks < g.lunsPerCe) return refuse("wBlocks", g.blocks);
    if (g.sectorsPerPage == 0) return refuse("sectors per page", g.sectorsPerPage);
    return std::nullopt;
}

// Returns true on refusal, the reverse of a usual check: a caller must stop when it gets true.
bool RefuseSortGeometry(const SortGeometry& g, std::vector<std::string>& messages) {
    const auto why = CheckSortGeometry(g);
    if (!why) return false;
    DebugTrace("[SORT]######## - %s\n", why->c_str());
    messages.push_back(*why);
    return true;
}

bool SortDieMaps::Present(const SortGeometry& g, unsigned channel, unsigned bankIndex) const {
    if (channel >= SORT_CHANNELS || bankIndex >= SORT_BANK_INDEXES) return false;
    // The single-LUN map has four columns against eight in the other, so the index is tested
    // before the lookup; indexes 4 to 7 count as empty.
    if (g.lunsPerCe < 2) return bankIndex < 4 && single[channel][bankIndex] != 0xFF;
    return multi[channel][bankIndex] != 0xFF;
}

// Copies both maps whatever the LUN count is; Present picks the one that applies to the geometry
// it is given.
SortDieMaps CurrentSortDieMaps() {
    SortDieMaps m;
    for (int c = 0; c < SORT_CHANNELS; ++c) {
        std::copy_n(AP_INIState.bOriDieMap[c], 4, m.single[c].begin());
        std::copy_n(AP_INIState.bOriDieMapMultiLun[c], SORT_BANK_INDEXES, m.multi[c].begin());
    }
    return m;
}

SortResultBlocks PortResultBlocks(uint8_t port) {
    SortResultBlocks b{};
    // A port out of range gets an all-zero table, which reads as no result block on any die.
    if (port >= MAX_PORTS) return b;
    for (int c = 0; c < SORT_CHANNELS; ++c)
        std::copy_n(AP_RDT_Param.wRsltBlk[port][c], SORT_BANK_INDEXES, b[c].begin());
    return b;
}

SortParseSettings CurrentSortParseSettings() {
    SortParseSettings s;
    // Kept as a number, unlike the switches below, because ParseSortingResult writes the log for
    // the value 1 and no other.
    s.saveResultLog = AP_RDT_Param.SaveResultLog;
    s.dumpDebugFile = AP_OtSet.DumpDebugFile != 0;
    s.dumpRawFile = AP_RDT_Param.DumpRAWFile != 0;
    s.enEccInfo = AP_RDT_Param.EnECCInfo != 0;
    s.quiet = AP_RDT_Param.DisDBG_SORT != 0;
    s.toolDir = DumpToolFolder();
    const std::time_t now = std::time(nullptr);
    // The start time is fixed once here, so everything named from it agrees however long the parse
    // takes. snText is not filled here and stays empty until a caller sets it.
    localtime_r(&now, &s.start);
    return s;
}

// Takes the port's count of unanswered commands as a baseline. Commands lost before this reader
// existed do not count against it, and a new reader starts asking again.
PortPageReader::PortPageReader(uint8_t port) : port_(port), unanswered_(qd::transport::UnansweredCount(port)) {}

// Any change from the baseline means that a command on this port went unanswered since
// construction. The baseline is never renewed, so the reader stays stopped.
bool PortPageReader::Gone() const {
    return qd::transport::UnansweredCount(port_) != unanswered_;
}

bool PortPageReader::Read(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                          std::span<uint8_t> buffer) {
    if (Gone()) return false;
    // The length is passed in 512-byte sectors, so a buffer that is not a multiple of 512 has its
    // tail left out of the request.
    return VP_ReadPage(port_, static_cast<uint8_t>(channel), static_cast<uint8_t>(bankIndex), block,
                       physicalPage, 1, 1, 1, buffer, static_cast<uint32_t>(buffer.size() / 512), 0);
}

bool PortPageReader::ReadOld(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                             std::span<uint8_t> buffer) {
    if (Gone()) return false;
    // Differs from Read in the third option alone, 3 in place of 1.
    return VP_ReadPage(port_, static_cast<uint8_t>(channel), static_cast<uint8_t>(bankIndex), block,
                       physicalPage, 1, 1, 3, buffer, static_cast<uint32_t>(buffer.size() / 512), 0);
}

void MemoryPageReader::Put(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                           std::vector<uint8_t> bytes) {
    // A second Put for the same die, block and page replaces the first.
    pages_[{channel, bankIndex, block, physicalPage}] = std::move(bytes);
}

bool MemoryPageReader::Read(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                            std::span<uint8_t> buffer) {
    // Counted before the lookup, so requests for missing pages are included.
    ++reads;
    const auto it = pages_.find({channel, bankIndex, block, physicalPage});
    if (it == pages_.end()) return false;
    // A stored page shorter than the buffer leaves the tail as it was, which is why the caller
    // clears the buffer first. A longer one is cut.
    std::copy_n(it->second.begin(), std::min(it->second.size(), buffer.size()), buffer.begin());
    return true;
}

bool SortDiePresent(const SortGeometry& g, const SortDieMaps& maps, const SortResultBlocks& blocks,
                    unsigned channel, unsigned bankIndex) {
    // This must come before the block lookup: Present also rejects a channel or bank index outside
    // the table.
    if (!maps.Present(g, channel, bankIndex)) return false;
    const uint16_t b = blocks[channel][bankIndex];
    return b != 0 && b != 0xFFFF;
}

// ------------------------------------------------------------------ the parse

namespace {

// Limit on the ECC bytes collected for one die, over all its ECC pages together.
constexpr std::size_t kEccDumpBytes = 16 * 1024;
// The error-bit list is filled from one die's ECC entry; a drive-supplied
// count may ask for far more elements than any window shows.
constexpr std::size_t kEccListMax = 16384;

// Holds the state of one walk over a drive. Geometry, maps, blocks, settings, reader and result
// are references, so they must outlive the object. The tally and counters are never reset as a
// whole, so an object serves for one Run.
class Parse {
  public:
    Parse(uint8_t port, const SortGeometry& g, const SortDieMaps& maps, const SortResultBlocks& blocks,
          const SortParseSettings& s, ResultPageReader& reader, SortParseResult& r)
        : port_(port), g_(g), maps_(maps), blocks_(blocks), s_(s), reader_(reader), r_(r),
          page_(g.PageBytes(), 0) {}
    void Run();

  private:
    void Trace(const char* text) const {
        if (!s_.quiet) DebugTrace("%s", text);
    }
    // Reads logical page `logical` of the die; failures are listed.
    bool ReadLogical(unsigned ch, unsigned idx, uint16_t block, unsigned logical);
    // Reads and decodes one die. Needs a present die with a usable block number, which Run has
    // checked.
    void Die(unsigned ch, unsigned idx, uint16_t block);
    void DieInfoPage(unsigned ch, unsigned bank, unsigned lun, bool& judged);
    void BbPages(const RDT_DIRECTORY_ENTRY& e, unsigned ch, unsigned idx, uint16_t block);
    void EccPages(const RDT_DIRECTORY_ENTRY& e, unsigned ch, unsigned idx, uint16_t block);
    void ErrPages(const RDT_DIRECTORY_ENTRY& e, unsigned ch, unsigned idx, uint16_t block);

    uint8_t port_;
    const SortGeometry& g_;
    const SortDieMaps& maps_;
    const SortResultBlocks& blocks_;
    const SortParseSettings& s_;
    ResultPageReader& reader_;
    SortParseResult& r_;
    // The one page buffer, sized from the geometry. Each ReadLogical overwrites it, and the page
    // decoders work on what it holds at that moment.
    std::vector<uint8_t> page_;
    // What the verdict rests on: dies found, missing, unreadable and whether a die-info page
    // carried flags.
    DieTally tally_;
    // Union of the flags of the die-info pages decoded so far, over all dies.
    uint8_t flagsRead_ = 0;
    // Tells "flags read and all zero" apart from "no die-info page decoded", which flagsRead_
    // alone cannot.
    bool difRead_ = false;
    // True until the first ECC directory entry of the drive has been walked. The error-bit list
    // and the histogram are filled only while it is true, so they come from that one entry.
    bool eccOpen_ = true;
    // Reused for each list element without being cleared, so its counters run on from element to
    // element.
    _ECCErrorBitMessage work_{};
    // Next dwIndex for each bad-block page type. Die resets them, so numbering starts at 0 for
    // each die and runs on over several directory entries of the same type.
    uint32_t factoryIndex_ = 0, testIndex_ = 0, allIndex_ = 0;
};

// Clears the buffer before anything can fail, so a failed or short read never leaves the marker or
// records of the previous page to be decoded again.
bool Parse::ReadLogical(unsigned ch, unsigned idx, uint16_t block, unsigned logical) {
    std::fill(page_.begin(), page_.end(), uint8_t{0}); // a byte value: one memset, never a byte loop
    // The physical page starts as 0xFFFF and is replaced once the map has been consulted, so a
    // failure record shows whether the reader was asked at all.
    SortReadFailure f{static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block, static_cast<uint16_t>(logical),
                      0xFFFF};
    // Directory entries name logical pages with a drive-supplied number.
    if (logical >= SORT_PAGE_MAP) {
        DebugTrace("[SORT]######## - Logical page %u beyond the page map\n", logical);
        r_.readFailures.push_back(f);
        return false;
    }
    f.physicalPage = g_.pageMap[logical];
    if (reader_.Read(ch, idx, block, f.physicalPage, page_)) return true;
    r_.readFailures.push_back(f);
    return false;
}

// Visits each channel and bank index of the geometry, sorts the positions into absent, without
// result block and readable, and settles the drive-wide fields after the last die. The verdict
// cannot be taken earlier, because a later die may still change the tally.
void Parse::Run() {
    if (!s_.quiet)
        for (int c = 0; c < SORT_CHANNELS; ++c)
            for (int b = 0; b < SORT_BANK_INDEXES; ++b)
                DebugTrace("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X \n", port_, c, b, blocks_[c][b]);
    DebugTrace("[SORT]######## - Main Code Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n", g_.channels, g_.banks,
               g_.lunsPerCe);
    for (unsigned ch = 0; ch < g_.channels; ++ch)
        for (unsigned idx = 0; idx < g_.BankIndexes(); ++idx) {
            // The bank index counts banks first and then LUNs: with 4 banks, index 6 is bank 6 % 4
            // = 2 of LUN 6 / 4 = 1.
            const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
            const uint16_t block = blocks_[ch][idx];
            if (!maps_.Present(g_, ch, idx)) {
                if (g_.lunsPerCe < 2 && !s_.quiet)
                    DebugTrace("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", ch, bank, lun, block);
                continue;
            }
            // The die is there but has no block to read. It is marked and tallied as missing,
            // unlike an absent position, whose summary keeps its defaults.
            if (block == 0 || block == 0xFFFF) {
                r_.DieSummary[ch][bank][lun].ucFailFlags = DIE_NO_RESULT;
                ++tally_.missing;
                continue;
            }
            // Counted before the die is read, so sortingData becomes true even if none of its
            // pages can be read.
            ++tally_.found;
            Die(ch, idx, block);
        }
    r_.bDriveFail = DriveFails(tally_);
    r_.sortingData = tally_.found > 0;
    // Stays empty when no die-info page was decoded, so that case does not look like a pass code.
    r_.rdtCodeText = difRead_ ? RdtCodeText(flagsRead_) : std::string();
}

// Reads logical page 0, takes the run data from it and then handles the directory entries in their
// stored order. Each early return leaves judged false, and the guard below turns that into a
// failed die.
void Parse::Die(unsigned ch, unsigned idx, uint16_t block) {
    const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
    RDT_RAW_HEADER& d = r_.DieSummary[ch][bank][lun];
    SortDieLists& lists = r_.dieLists[ch][idx];
    bool judged = false;
    // A die whose pages give no die-information page holding its own record
    // has no usable result: it fails, as the grading fails it.
    struct Unjudged {
        bool& judged;
        RDT_RAW_HEADER& d;
        DieTally& t;
        // Runs on every way out of Die, so no return path can leave an unjudged die with its
        // default flags of 0, which mean pass. The guard is declared after judged and is therefore
        // destroyed while judged still exists.
        ~Unjudged() {
            if (judged) return;
            d.ucFailFlags = DIE_NO_RESULT;
            ++t.unreadable;
        }
    } unjudged{judged, d, tally_};

    if (!s_.quiet)
        DebugTrace("[SORT]######## - Result Read Satrt:  at Ch %d, Bank %d(FW%d), lun %d, Block 0x%x\n", ch, bank,
                   idx, lun, block);
    factoryIndex_ = testIndex_ = allIndex_ = 0;
    std::vector<uint8_t> eccDump;
    // Page 0 holds the directory; without it no other page of the die can be located. This failure
    // also goes to the operator's messages, on top of the read-failure list.
    if (!ReadLogical(ch, idx, block, 0)) {
        char text[96];
        std::snprintf(text, sizeof text, "SORT Page read: fail. Block:%u  Page: %u", block, g_.pageMap[0]);
        r_.messages.push_back(text);
        Trace("[SORT]######## - Read command fail (00)\n");
        return;
    }
    // The window's copy follows the last info page read, marked or not.
    if (page_.size() >= std::size_t{info::SETTINGS} + info::SETTINGS_LENGTH) {
        std::copy_n(&page_[info::SETTINGS], info::SETTINGS_LENGTH, r_.runSetting.begin());
        r_.runSettingRead = true;
    }
    if (!HasMark(page_, info::MARKER)) {
        Trace("[SORT]######## - This Die not find Mark page \n");
        return;
    }
    std::string why, dropped;
    const auto infoPage = ParseInfoPage(page_, &why, &dropped);
    if (!infoPage) {
        DebugTrace("[SORT]######## - Info page refused: %s\n", why.c_str());
        return;
    }
    if (!dropped.empty()) DebugTrace("[SORT]######## - Info page capped: %s\n", dropped.c_str());
    // Each die with a valid info page overwrites the serial and run time, so the last one in
    // walking order wins.
    r_.snText = infoPage->idText;
    r_.sRunTime = TimeText(infoPage->hours, infoPage->minutes, infoPage->seconds);
    r_.runTimeRead = true;
    const bool eccDumpOn = s_.dumpRawFile && s_.enEccInfo;
    // The die's packed address, in the form in which ECC pages list their dies; used below to find
    // this die's column.
    const uint8_t dieByte = DieByte(static_cast<uint8_t>(ch), static_cast<uint8_t>(bank), static_cast<uint8_t>(lun));

    for (const RDT_DIRECTORY_ENTRY& e : infoPage->directory) {
        switch (e.type) {
        case DIR_DIE_INFO:
            Trace("[SORT]######## - Die Info Table\n");
            for (unsigned k = 0; k < e.pageCount; ++k) {
                // The sum is formed in unsigned, so it cannot wrap back into the map. An entry
                // with first page 380 and 6 pages reads 380 to 383; 384 and 385 are refused by
                // ReadLogical and listed as failures.
                if (!ReadLogical(ch, idx, block, unsigned{e.firstPage} + k)) {
                    Trace("[SORT]######## - Read Factory Bad Block fail (01)\n");
                    continue;
                }
                DieInfoPage(ch, bank, lun, judged);
            }
            break;
        case DIR_FACTORY_BB:
        case DIR_TEST_BB:
        case DIR_ALL_BB:
            BbPages(e, ch, idx, block);
            break;
        case DIR_ECC:
            Trace("[SORT]######## - ECC Info Table\n");
            if (eccOpen_) r_.eccList.clear();
            for (unsigned k = 0; k < e.pageCount; ++k) {
                if (!ReadLogical(ch, idx, block, unsigned{e.firstPage} + k)) {
                    Trace("[SORT]######## - Read Factory Bad Block fail (01)\n");
                    continue;
                }
                dropped.clear();
                const auto ecc = ParseEccPage(page_, &why, &dropped);
                if (!ecc) {
                    if (!HasMark(page_, ecc::MARKER))
                        Trace("[SORT]######## - This Die not find ECC Mark page \n");
                    else
                        DebugTrace("[SORT]######## - ECC page refused: %s\n", why.c_str());
                    continue;
                }
                if (!dropped.empty()) DebugTrace("[SORT]######## - ECC page capped: %s\n", dropped.c_str());
                if (eccOpen_) {
                    for (uint8_t desc : ecc->dies)
                        DebugTrace("phy: ch: %d, bank: %d  lun: %d", DieChannel(desc), DieBank(desc), DieLun(desc));
                    DebugTrace("sbucount: %d   diecount:%d  blockunit:%d", ecc->sbuCount,
                               static_cast<int>(ecc->dies.size()), ecc->unitsPerDie);
                    // Adds one list element for each pair of SBU and die, SBU by SBU: 2 SBUs with
                    // 4 dies give 8 elements.
                    for (unsigned sbu = 0; sbu < ecc->sbuCount; ++sbu)
                        for (unsigned di = 0; di < ecc->dies.size(); ++di) {
                            const uint8_t desc = ecc->dies[di];
                            work_.ucChannel = DieChannel(desc);
                            work_.ucBank = DieBank(desc);
                            work_.ucLun = DieLun(desc);
                            // The address comes from the page and not from the walk, so the row is
                            // tested against the histogram's 64 rows before use.
                            const unsigned row = EccDieIndex(g_, DieChannel(desc), DieBank(desc), DieLun(desc));
                            for (unsigned u = 0; u < ecc->unitsPerDie; ++u) {
                                const uint8_t v = ecc->At(sbu, di, u);
                                // An element shows the first 8 units, while units beyond that are
                                // still counted below.
                                if (u < ECC_UNITS) work_.aMaxErrBit[u] = v;
                                // Marks a unit without a value. Skipping it also keeps the index
                                // inside the counters. A value of 7 in unit 2 sets aMaxErrBit[2]
                                // to 7 and adds one to awErrBitCount[7] and to
                                // eccHistogram[row][7].
                                if (v >= ecc::NONE) continue;
                                ++work_.awErrBitCount[v];
                                if (row < 64) ++r_.eccHistogram[row][v];
                            }
                            if (r_.eccList.size() < kEccListMax) {
                                // Stores a copy of the running state: if two successive elements
                                // each hold eight units of value 3, and none came before, the
                                // first shows a count of 8 and the second 16.
                                r_.eccList.push_back(work_);
                            } else if (!r_.eccListCut) {
                                r_.eccListCut = true;
                                DebugTrace("[SORT]######## - ECC list full at %d elements\n",
                                           static_cast<int>(kEccListMax));
                            }
                        }
                }
                // Independent of eccOpen_: each die gathers its own column from its own ECC pages,
                // even after the shared list is closed.
                if (eccDumpOn) {
                    const auto it = std::find(ecc->dies.begin(), ecc->dies.end(), dieByte);
                    if (it != ecc->dies.end()) {
                        const unsigned di = static_cast<unsigned>(it - ecc->dies.begin());
                        // Both loops test the limit, so collection stops at exactly kEccDumpBytes
                        // even in the middle of an SBU. Later pages of the die append to the same
                        // bytes.
                        for (unsigned sbu = 0; sbu < ecc->sbuCount && eccDump.size() < kEccDumpBytes; ++sbu)
                            for (unsigned u = 0; u < ecc->unitsPerDie && eccDump.size() < kEccDumpBytes; ++u)
                                eccDump.push_back(ecc->At(sbu, di, u));
                    }
                }
            }
            // Closed after the first entry even if none of its pages could be decoded; ECC entries
            // of later dies then serve the dump alone.
            eccOpen_ = false;
            break;
        case DIR_ERRORS:
            ErrPages(e, ch, idx, block);
            break;
        default:
            break;
        }
    }
    // Reached once the directory has been walked, so a die that returned early is not marked as
    // written, while a die without matching ECC data is marked with an empty dump.
    if (eccDumpOn) {
        lists.eccDump = std::move(eccDump);
        lists.eccDumpWritten = true;
    }
}

// Decodes the die-info page now in the buffer. Its page-wide values go to the drive's fields, and
// its records are searched for the one die being read. Sets judged when that record is found and
// never clears it, so an earlier good page still counts if a later one is refused.
void Parse::DieInfoPage(unsigned ch, unsigned bank, unsigned lun, bool& judged) {
    std::string why, dropped;
    const auto dif = ParseDifPage(page_, &why, &dropped);
    if (!dif) {
        if (!HasMark(page_, dif::MARKER_V0) && !HasMark(page_, dif::MARKER_V1))
            Trace("[SORT]######## - This Die not find DieInfo Mark page \n");
        else
            DebugTrace("[SORT]######## - Die-info page refused: %s\n", why.c_str());
        return;
    }
    if (!dropped.empty()) DebugTrace("[SORT]######## - Die-info page capped: %s\n", dropped.c_str());
    difRead_ = true;
    // Every page read counts: one flagged die fails the drive, whatever
    // the dies read after it say.
    flagsRead_ |= dif->flags;
    if (dif->flags) tally_.flagged = true;
    // Temperature and totals are replaced by each decoded page and not summed over dies.
    r_.temperature = dif->temperature;
    // Keeps the low 16 bits: a total of 70000 is stored as 4464.
    for (int t = 0; t < DIF_TOTALS; ++t) r_.totals[t] = static_cast<uint16_t>(dif->totals[t]);
    for (const RDT_DIE_RECORD& rec : dif->records) {
        if (rec.channel != ch || rec.bank != bank || rec.lun != lun) continue;
        // Only the die's own record judges it: another die's record, or a
        // page that lost this die's record past its end, says nothing of it.
        judged = true;
        RDT_RAW_HEADER& d = r_.DieSummary[ch][bank][lun];
        d.ucChannel = rec.channel;
        // Packs the bank into bits 0 to 2 and the LUN into bits 3 and 4: bank 2 on LUN 1 gives 2 |
        // 8 = 10.
        d.ucBankLun = static_cast<uint8_t>((rec.bank & 7) | (rec.lun & 3) << 3);
        d.ucLun = static_cast<uint8_t>(lun);
        d.wTotalBad = rec.totalBad;
        d.wEraseFail = rec.eraseFails;
        d.wProgramFail = rec.programFails;
        d.wEccFail = rec.eccFails;
        d.wFactoryBad = rec.factoryBad;
        d.wPlaneBad = rec.planeBad;
        // The record's flags replace the summary's; the drive's tally and code text take the
        // page-wide flags above instead.
        d.ucFailFlags = rec.flags;
        d.dwRetryCount = rec.retryCount;
        d.ucEraseSLC = rec.slcEraseTime;
        d.ucErase = rec.eraseTime;
        d.wProgSLC = rec.slcProgramTime;
        d.wReadSLC = rec.slcReadTime;
        d.wProg = rec.programTime;
        d.wRead = rec.readTime;
    }
}

// Handles the three bad-block page types with the same steps; the type picks the drive list, the
// index counter and the trace texts. Anything that is neither factory nor test is taken as the
// all-blocks type, so Die must pass in no other entries.
void Parse::BbPages(const RDT_DIRECTORY_ENTRY& e, unsigned ch, unsigned idx, uint16_t block) {
    const BbKind kind = e.type == DIR_FACTORY_BB ? BbKind::Factory
                        : e.type == DIR_TEST_BB  ? BbKind::Test
                                                 : BbKind::All;
    const bool all = kind == BbKind::All;
    Trace(kind == BbKind::Factory ? "[SORT]######## - Factory Info Table\n"
          : all                   ? "[SORT]######## - All BB Info Table\n"
                                  : "[SORT]######## - Test BB Info Table\n");
    std::vector<_FactoryBadMessage>& drive = kind == BbKind::Factory ? r_.factoryBad
                                             : all                   ? r_.allBad
                                                                     : r_.testBad;
    uint32_t& index = kind == BbKind::Factory ? factoryIndex_ : all ? allIndex_ : testIndex_;
    // Holds the entries of this directory entry alone, while the drive list keeps growing over all
    // dies.
    std::vector<_FactoryBadMessage> current;
    for (unsigned k = 0; k < e.pageCount; ++k) {
        const unsigned logical = unsigned{e.firstPage} + k;
        if (!ReadLogical(ch, idx, block, logical)) {
            Trace(all ? "[SORT]######## - Read All Bad Block fail (01)\n"
                      : "[SORT]######## - Read Factory Bad Block fail (01)\n");
            continue;
        }
        // Taken before the page is decoded, so a page that is then refused is dumped too. Channel
        // 0, bank index 2, block 5 and logical page 3 give "R_BB_0_2_5_003.raw".
        if (kind == BbKind::Factory && s_.dumpDebugFile) {
            char name[64];
            std::snprintf(name, sizeof name, "R_BB_%d_%d_%d_%03d.raw", ch, idx, block, logical);
            r_.rawDumps.push_back({name, page_});
        }
        std::string why, dropped;
        const auto bb = ParseBbPage(page_, kind, &why, &dropped);
        if (!dropped.empty()) DebugTrace("[SORT]######## - Bad-block page capped: %s\n", dropped.c_str());
        if (!bb) {
            if (!HasMark(page_, BbMarker(kind)))
                Trace(kind == BbKind::Factory ? "[SORT]######## - This Die not find FBB Mark page \n"
                      : all                   ? "[SORT]######## - This Die not find ABB Mark page \n"
                                              : "[SORT]######## - This Die not find TBB Mark page \n");
            else
                DebugTrace("[SORT]######## - Bad-block page refused: %s\n", why.c_str());
            continue;
        }
        for (const RDT_BB_ENTRY& en : bb->entries) {
            _FactoryBadMessage m;
            m.dwIndex = index++;
            // The address is the entry's own and is not compared with the die being read.
            m.ucChannel = DieChannel(en.die);
            m.ucBank = DieBank(en.die);
            m.ucLun = DieLun(en.die);
            m.wBlockUnit = en.unit;
            // Spreads the mask into one byte for each plane: 0x05 marks planes 0 and 2.
            for (int p = 0; p < 8; ++p) m.ucPlane[p] = (en.planeBits >> p) & 1;
            drive.push_back(m);
            current.push_back(m);
        }
    }
    // Replaces the die's list, so a later entry of the same type wins. If no page could be
    // decoded, the list is empty but still marked as written. Test entries have no per-die list
    // and stay in the drive's.
    SortDieLists& lists = r_.dieLists[ch][idx];
    if (kind == BbKind::Factory) {
        lists.factory = std::move(current);
        lists.factoryWritten = true;
    } else if (all) {
        lists.all = std::move(current);
        lists.allWritten = true;
    }
}

// Appends the error records that belong to the die being read to the drive's list, in page order.
void Parse::ErrPages(const RDT_DIRECTORY_ENTRY& e, unsigned ch, unsigned idx, uint16_t block) {
    const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
    Trace("[SORT]######## - ERR Info Table\n");
    for (unsigned k = 0; k < e.pageCount; ++k) {
        if (!ReadLogical(ch, idx, block, unsigned{e.firstPage} + k)) {
            Trace("[SORT]######## - Read err info Block fail (01)\n");
            continue;
        }
        std::string why, dropped;
        const auto errs = ParseErrPage(page_, &why, &dropped);
        if (!dropped.empty()) DebugTrace("[SORT]######## - Error page capped: %s\n", dropped.c_str());
        if (!errs) {
            if (!HasMark(page_, err::MARKER))
                Trace("[SORT]######## - This Die not find Err Info Mark page \n");
            else
                DebugTrace("[SORT]######## - Error page refused: %s\n", why.c_str());
            continue;
        }
        for (const RDT_ERR_RECORD& rec : errs->records) {
            // A page may carry records of other dies; they are skipped, so the walk's own channel,
            // bank and LUN can be stored below.
            if (!ListByteIs(rec.die, ch, bank, lun)) continue;
            DebugTrace("hello: bErrorType = %x", rec.type);
            _ErrorMessage m;
            m.ucBank = static_cast<uint8_t>(bank);
            m.ucLun = static_cast<uint8_t>(lun);
            m.ucChannel = static_cast<uint8_t>(ch);
            m.wBlockUnit = rec.unit;
            m.ucPlaneMask = rec.planeBits;
            for (unsigned p = 0; p < 8; ++p)
                m.wPlaneBlock[p] = (rec.planeBits >> p) & 1 ? rec.unit * g_.planes + p : NO_PLANE_BLOCK;
            m.ucErrorType = rec.type;
            m.wPage = rec.page;
            m.sTime = TimeText(rec.hours, rec.minutes, rec.seconds);
            m.ucAction = rec.type;
            // Other error types carry no bit count, so they get the fixed marker value instead of
            // whatever the record holds.
            m.ucMaxErrBit = rec.type == RDT_ERR_ECC_F ? rec.maxErrorBits : NO_MAX_ERROR_BITS;
            m.wFailLoop = rec.failLoop;
            m.ucReadLoop = rec.readLoop;
            m.wTSAD = rec.tsad;
            r_.errors.push_back(std::move(m));
        }
    }
}

} // namespace

// Entry point: checks, parses, then writes the log if asked. Problems are reported inside the
// returned record, so a caller looks at geometryRefused before it uses the rest.
SortParseResult ParseSortingResult(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                                   const SortResultBlocks& blocks, const SortParseSettings& settings,
                                   ResultPageReader& reader) {
    SortParseResult r;
    // Settings beyond these index the summaries and tables past their ends.
    if (RefuseSortGeometry(geometry, r.messages)) {
        // The record returned here keeps bDriveFail at its default true, so a refused geometry
        // never shows as a passing drive.
        r.geometryRefused = true;
        return r;
    }
    Parse(port, geometry, maps, blocks, settings, reader, r).Run();
    // Must follow Run, because the log is written from the finished record and may add messages
    // and the log path to it.
    if (settings.saveResultLog == 1) WriteSortingResultLog(port, geometry, maps, blocks, settings, r);
    return r;
}

} // namespace rdt
