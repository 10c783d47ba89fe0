#include "sorting/save_log.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"
#include "sorting/rdt_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace rdt {

namespace {

// The whole file or, after a kill, the one before: never a cut one.
void WriteFile(const std::string& path, const std::string& text) {
    std::string error;
    if (!qd::platform::ReplaceFileContents(path, text, &error)) DebugTrace("%s\n", error.c_str());
}

// Why a die's lists stopped early, as the operator is told.
constexpr const char* kNoResultBlock = "no result block";
constexpr const char* kPageNotRead = "page not read";
constexpr const char* kNoBbTable = "no \"BB\" table";
constexpr const char* kBbOverflow = "\"BB\" count over the die's blocks";
constexpr const char* kNoMarkPage = "no \"SORT\" mark page, All Bad list only";
constexpr const char* kAllBadOnly = "page not read, All Bad list only";

// Room for one line of a factory list and of an error list (a guess: a
// longer line only regrows the text).
constexpr std::size_t kListLineBytes = 104;
constexpr std::size_t kErrorLineBytes = 224;

// "0x%04x" of a bad plane's block, six blanks for a good one; spelled out
// (a list of thousands of lines formats eight of these per line). The block
// is whole: unit x planes + p passes 0xFFFF on a wide flash.
std::string Column(uint32_t block, bool bad) {
    if (!bad) return "      ";
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned digits = 4;
    while (digits < 8 && block >> (4 * digits) != 0) ++digits;
    std::string out(2 + digits, 'x');
    out[0] = '0';
    for (unsigned i = 0; i < digits; ++i) out[2 + i] = kHex[block >> (4 * (digits - 1 - i)) & 15];
    return out;
}

class SaveLog {
  public:
    SaveLog(uint8_t port, const SortGeometry& g, const SortDieMaps& maps, const SortResultBlocks& blocks,
            const SortParseSettings& s, ResultPageReader& reader, SaveLogResult& r)
        : port_(port), g_(g), maps_(maps), blocks_(blocks), s_(s), reader_(reader), r_(r),
          page_(g.PageBytes(), 0), area_(old::AREA_BYTES, 0) {}
    void Run();

  private:
    void Trace(const std::string& text) {
        r_.traces.push_back(text);
        if (!s_.quiet) DebugTrace("%s", text.c_str());
    }
    void TraceF(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::string text = qd::VFormatText(511, format, args);
        va_end(args);
        Trace(text);
    }
    bool Folder(const std::string& path, const char* message, const char* trace) {
        if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
        r_.messages.push_back(message);
        Trace(trace);
        return false;
    }
    // Reads logical page `logical` into page_; a failure is reported.
    bool Read(unsigned ch, unsigned idx, uint16_t block, unsigned logical);
    void Dump(const char* kind, unsigned ch, unsigned bankByte, uint16_t block, unsigned logical);
    // Reads `count` pages from `first` back to back into the area; returns
    // the bytes of the area the pages that fit cover. read_[i] tells whether
    // page i of the area was read: an unread page is zeros, not records.
    std::size_t Collect(unsigned ch, unsigned idx, unsigned bankByte, uint16_t block, unsigned first,
                        unsigned count, const char* kind);
    // Whether every page of the area bytes [from, to) was read.
    bool PagesRead(std::size_t from, std::size_t to) const {
        for (std::size_t i = from / page_.size(); i * page_.size() < to; ++i)
            if (i >= read_.size() || !read_[i]) return false;
        return true;
    }
    // One die's lists; why the die ended before its last list (nullptr: it did not).
    const char* Die(unsigned ch, unsigned bank, unsigned lun);
    std::string ListHead(unsigned ch, unsigned bank, unsigned lun, const char* banner) const {
        std::string t;
        AppendF(t, "CH: %d, BK: %d, Lun: %d\r\n", ch, bank, lun);
        return t + banner;
    }

    uint8_t port_;
    const SortGeometry& g_;
    const SortDieMaps& maps_;
    const SortResultBlocks& blocks_;
    const SortParseSettings& s_;
    ResultPageReader& reader_;
    SaveLogResult& r_;
    std::vector<uint8_t> page_;
    std::vector<uint8_t> area_;
    std::vector<bool> read_;
    std::string run_;
};

bool SaveLog::Read(unsigned ch, unsigned idx, uint16_t block, unsigned logical) {
    std::fill(page_.begin(), page_.end(), uint8_t{0}); // a byte value: one memset, never a byte loop
    const uint16_t physical = g_.pageMap[logical];
    if (reader_.ReadOld(ch, idx, block, physical, page_)) return true;
    char text[96];
    std::snprintf(text, sizeof text, "SORT Page read: fail. Block:%u  Page: %u", block, physical);
    r_.messages.push_back(text);
    Trace("[SORT]######## - Read command fail (00)\n");
    return false;
}

void SaveLog::Dump(const char* kind, unsigned ch, unsigned bankByte, uint16_t block, unsigned logical) {
    if (!s_.dumpDebugFile) return;
    char name[96];
    std::snprintf(name, sizeof name, "R_%s_%d_%d_%d_%03d.raw", kind, ch, bankByte, block, logical);
    WriteFile(s_.toolDir + "raw/" + name, std::string(page_.begin(), page_.end()));
}

std::size_t SaveLog::Collect(unsigned ch, unsigned idx, unsigned bankByte, uint16_t block, unsigned first,
                             unsigned count, const char* kind) {
    std::fill(area_.begin(), area_.end(), uint8_t{0}); // a byte value: one memset, never a byte loop
    // Only the pages that fit the area are read; the drive's count may ask
    // for more.
    const unsigned fit = static_cast<unsigned>(area_.size() / page_.size());
    if (count > fit) TraceF("[SORT]######## - %s pages %u, %u fit the area\n", kind, count, fit);
    const unsigned n = std::min(count, fit);
    read_.assign(n, false);
    for (unsigned i = 0; i < n; ++i) {
        if (!Read(ch, idx, block, first + i)) continue;
        read_[i] = true;
        Dump(kind, ch, bankByte, block, first + i);
        std::copy(page_.begin(), page_.end(), area_.begin() + static_cast<std::ptrdiff_t>(i * page_.size()));
    }
    return n * page_.size();
}

const char* SaveLog::Die(unsigned ch, unsigned bank, unsigned lun) {
    const unsigned idx = lun * g_.banks + bank;
    const unsigned bankByte = lun * 16 + bank;
    const uint16_t block = blocks_[ch][idx];
    // The window's copy of the port's table: a die without a result block
    // has nothing of this family to read.
    if (block == 0 || block == 0xFFFF) {
        TraceF("[SORT]######## - No result block at Ch %d, Bank %d, lun %d (0x%X)\n", ch, bank, lun, block);
        return kNoResultBlock;
    }
    TraceF("[SORT]######## - Result Read  at Ch %d, Bank %d(%d), lun %d, Block %d\n", ch, bank, bankByte, lun,
           block);
    char name[64];

    // Bad-block page.
    if (!Read(ch, idx, block, old::BB_PAGE)) return kPageNotRead;
    Dump("BB", ch, bankByte, block, old::BB_PAGE);
    TraceF("[SORT]######## - %08X - %02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X \n",
           0, page_[0], page_[1], page_[2], page_[3], page_[4], page_[5], page_[6], page_[7], page_[8], page_[9],
           page_[10], page_[11], page_[12], page_[13], page_[14], page_[15]);
    if (std::memcmp(page_.data(), old::BB_MARK, 2) != 0) {
        Trace("[SORT]######## - This Die not find BB table \n");
        return kNoBbTable;
    }
    const unsigned count = qd::GetLe16(&page_[old::BB_COUNT]);
    if (count > g_.blocks / g_.lunsPerCe) {
        Trace("[SORT]######## - ====== > BB num overflow break\n");
        return kBbOverflow;
    }
    if (std::size_t{count} * 4 + 4 > page_.size()) {
        TraceF("[SORT]######## - BB count %u beyond the page\n", count);
        return kBbOverflow;
    }
    std::string t = ListHead(ch, bank, lun, "====================All Bad====================\r\n");
    for (unsigned k = 1; k <= count; ++k) {
        const uint16_t unit = qd::GetLe16(&page_[4 * k]);
        const uint8_t mask = page_[4 * k + 2];
        AppendF(t, "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:", ch, bank, lun, unit);
        for (unsigned p = 0; p < 4; ++p) {
            if (p) t += ',';
            t += Column(unit * g_.planes + p, mask >> p & 1);
        }
        t += "\r\n";
    }
    std::snprintf(name, sizeof name, "AllBB_CH%01d_BK%01d(L%01d).ms0", ch, bank, lun);
    WriteFile(run_ + "All_BadBlock/" + name, t);

    // Mark page.
    if (!Read(ch, idx, block, old::MARK_PAGE)) return kAllBadOnly;
    Dump("Mark", ch, bankByte, block, old::MARK_PAGE);
    if (std::memcmp(page_.data(), old::SORT_MARK, 4) != 0) {
        Trace("[SORT]######## - This Die not find Mark page \n");
        return kNoMarkPage;
    }
    if (page_.size() <= old::TAG_DIE) {
        Trace("[SORT]######## - Mark page shorter than its fields\n");
        return kNoMarkPage;
    }
    const unsigned errorPages = qd::GetLe16(&page_[old::ERROR_COUNT]);
    const unsigned factoryPages = qd::GetLe16(&page_[old::FACTORY_COUNT]);
    const unsigned tagBank = page_[old::TAG_BANK], tagChannel = page_[old::TAG_CHANNEL],
                   tagDie = page_[old::TAG_DIE];

    if (!Read(ch, idx, block, old::WHOLE_PAGE)) return kAllBadOnly;
    Dump("Whole", ch, bankByte, block, old::WHOLE_PAGE);
    TraceF("[SORT]######## - RdtWholeInfo   - ucTagDie = %d ,bResult = %d \n", tagDie,
           old::WHOLE_RESULT + tagDie < page_.size() ? page_[old::WHOLE_RESULT + tagDie] : 0);
    if (!Read(ch, idx, block, old::DIE_INFO_PAGE)) return kAllBadOnly;
    Dump("DieInfo", ch, bankByte, block, old::DIE_INFO_PAGE);

    // Factory bitmap of the tagged die.
    const std::size_t factoryBytes = Collect(ch, idx, bankByte, block, old::FACTORY_PAGES, factoryPages, "factory");
    const std::size_t section = tagChannel * old::FACTORY_CHANNEL_STRIDE + tagBank * old::FACTORY_SECTION;
    const unsigned P = g_.planes;
    if (tagChannel >= 8 || tagBank >= 8) {
        TraceF("[SORT]######## - Factory tag Ch %u Bank %u refused, no factory file\n", tagChannel, tagBank);
    } else if (section + old::FACTORY_SECTION > factoryBytes) {
        TraceF("[SORT]######## - Factory section at %zu outside the %zu bytes read, no factory file\n", section,
               factoryBytes);
    } else if (!PagesRead(section, section + old::FACTORY_SECTION)) {
        TraceF("[SORT]######## - Factory section at %zu on a page not read, no factory file\n", section);
    } else if (P != 2 && P != 4) {
        TraceF("[SORT]######## - Factory bitmap of %u planes not decoded, no factory file\n", P);
    } else {
        const unsigned groupMask = P == 4 ? 15 : 3;
        std::string f = ListHead(ch, bank, lun, "====================Factory Bad====================\r\n");
        // The list can run to thousands of lines: counted first, so the
        // text is allocated once rather than regrown and copied.
        std::size_t lines = 0;
        for (std::size_t o = 0; o < old::FACTORY_SECTION; ++o)
            for (unsigned gi = 0; gi < 8 / P; ++gi)
                lines += (area_[section + o] >> (gi * P) & groupMask) != 0;
        f.reserve(f.size() + lines * kListLineBytes);
        for (std::size_t o = 0; o < old::FACTORY_SECTION; ++o) {
            const uint8_t byte = area_[section + o];
            if (!byte) continue;
            for (unsigned gi = 0; gi < 8 / P; ++gi) {
                const unsigned mask = byte >> (gi * P) & groupMask;
                if (!mask) continue;
                // The first block of a byte is 8 x its offset in the section.
                const auto unit = static_cast<unsigned>((8 * o + gi * P) / P);
                AppendF(f, "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:", ch, bank, lun, unit);
                for (unsigned p = 0; p < 8; ++p) {
                    if (p) f += ',';
                    f += Column(unit * P + p, p < P && (mask >> p & 1));
                }
                f += "\r\n";
            }
        }
        std::snprintf(name, sizeof name, "FactoryBB_CH%01d_BK%01d(L%01d).ms0", ch, bank, lun);
        WriteFile(run_ + "Factory_BadBlock/" + name, f);
    }

    // Error records, up to the end mark, the end of the pages read or 255
    // records. The scan stops at the first page not read: its zeros would
    // read as records of die 0 (and the records run across pages).
    const std::size_t errorBytes = Collect(ch, idx, bankByte, block, old::ERROR_PAGES, errorPages, "Error");
    const auto unread = std::find(read_.begin(), read_.end(), false);
    const std::size_t scanned =
        std::min(errorBytes, static_cast<std::size_t>(unread - read_.begin()) * page_.size());
    if (unread != read_.end())
        TraceF("[SORT]######## - Error records stop at page %u, not read\n",
               old::ERROR_PAGES + static_cast<unsigned>(unread - read_.begin()));
    std::vector<const uint8_t*> records;
    for (std::size_t at = 0; at + old::ERROR_RECORD <= scanned; at += old::ERROR_RECORD) {
        const uint8_t* rec = &area_[at];
        if (rec[0] == old::END_MARK || rec[7] == old::END_MARK) break;
        if (records.size() == old::MAX_ERROR_RECORDS) {
            Trace("[SORT]######## - Error records stop at 255\n");
            break;
        }
        records.push_back(rec);
    }
    if (records.empty()) return nullptr;
    std::string e = ListHead(ch, bank, lun, "====================RDT Bad====================\r\n");
    e.reserve(e.size() + records.size() * kErrorLineBytes);
    for (const uint8_t* rec : records) {
        TraceF("[SORT]######## - ucTagBK %d ,ucTagCH %d \n", tagBank, tagChannel);
        const unsigned x = rec[0] & 0x0F, recChannel = rec[0] >> 4 & 7;
        if (x != tagBank || recChannel != tagChannel) continue;
        const unsigned planes = rec[1] & 0x0F, type = rec[1] >> 4;
        const uint16_t page = qd::GetLe16(rec + 2), unit = qd::GetLe16(rec + 4);
        const unsigned action = rec[7] & 0x0F, tsad = rec[9] | (rec[7] & 3u) << 8, readLoop = rec[8];
        const unsigned failLoop = qd::GetLe16(rec + 10), seconds = qd::GetLe16(rec + 12);
        std::string blocks;
        for (unsigned p = 0; p < 8; ++p) {
            if (p) blocks += ',';
            blocks += Column(unit * g_.planes + p, p < 4 && (planes >> p & 1));
        }
        std::string time;
        AppendF(time, " %2.2d:%2.2d:%2.2d", seconds / 3600, seconds / 60 % 60, seconds % 60);
        AppendF(e,
                "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s  Page:0x%04x  MaxErrBit:%3d  ErrorType:%d  Action:%d  "
                "FailLoop:%d  ReadLoop:%d   TSAD:%d  Time:%s\r\n",
                recChannel, x % g_.lunsPerCe, x / g_.lunsPerCe, unit, blocks.c_str(), page, NO_MAX_ERROR_BITS, type,
                action, failLoop, readLoop, tsad, time.c_str());
    }
    std::snprintf(name, sizeof name, "RDTBad_CH%01d_BK%01d(L%01d).ms0", ch, bank, lun);
    WriteFile(run_ + "RDT_BadBlock/" + name, e);
    return nullptr;
}

void SaveLog::Run() {
    const std::string root = s_.toolDir + "Sorting_Log/";
    Folder(root, "Cannot create root directory 0 .", "[SORT]######## - create dir Fail(00) !!\n");
    char name[64];
    const std::tm& st = s_.start;
    std::snprintf(name, sizeof name, "%02d%02d_%02d%02d%02d_Port%02d", st.tm_mon + 1, st.tm_mday, st.tm_hour,
                  st.tm_min, st.tm_sec, port_);
    run_ = root + name + "/";
    if (Folder(run_, "Cannot create openfile directory 1 .", "[SORT]######## - create dir Fail(01) !!\n"))
        r_.runFolder = run_;
    Folder(run_ + "All_BadBlock", "Cannot create All_BadBlock directory.",
           "[SORT]######## - create dir Fail(03) !!\n");
    Folder(run_ + "Factory_BadBlock", "Cannot create Factory Bad directory.",
           "[SORT]######## - create dir Fail(04) !!\n");
    Folder(run_ + "RDT_BadBlock", "Cannot create RDT Bad directory.", "[SORT]######## - create dir Fail(04) !!\n");
    TraceF("[SORT]######## - Pathlength = %d \n", static_cast<int>(run_.size()));
    TraceF("[SORT]######## - Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n", g_.channels, g_.banks, g_.lunsPerCe);
    unsigned present = 0;
    std::string skipped;
    unsigned skippedCount = 0;
    for (unsigned lun = 0; lun < g_.lunsPerCe; ++lun)
        for (unsigned ch = 0; ch < g_.channels; ++ch)
            for (unsigned bank = 0; bank < g_.banks; ++bank) {
                const unsigned idx = lun * g_.banks + bank;
                if (g_.lunsPerCe >= 2) {
                    if (maps_.multi[ch][idx] == 0xFF) continue;
                } else if (maps_.single[ch][bank] == 0xFF) {
                    TraceF("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", ch, bank, lun,
                           blocks_[ch][idx]);
                    continue;
                }
                ++present;
                if (const char* why = Die(ch, bank, lun)) {
                    ++skippedCount;
                    AppendF(skipped, "\nCh:%d Bank:%d LUN:%d %s", ch, bank, lun, why);
                }
            }
    // The box says "Done" whatever was saved: the operator learns here which
    // dies have no lists (this log reads the older result page family).
    if (skippedCount)
        r_.messages.push_back(qd::FormatText(63, "Save Log: %u of %u dies not saved in full:", skippedCount, present) +
                              skipped);
}

} // namespace

SaveLogResult SaveSortingResult(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                                const SortResultBlocks& blocks, const SortParseSettings& settings,
                                ResultPageReader& reader) {
    SaveLogResult r;
    if (RefuseSortGeometry(geometry, r.messages)) {
        r.geometryRefused = true;
        return r;
    }
    // A page larger than the collection area would leave no room for any.
    if (geometry.PageBytes() > old::AREA_BYTES) {
        r.geometryRefused = true;
        r.messages.push_back("Flash geometry not supported: page larger than 64 KB");
        return r;
    }
    SaveLog(port, geometry, maps, blocks, settings, reader, r).Run();
    return r;
}

} // namespace rdt
