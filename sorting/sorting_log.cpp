/*
 * Reads a drive's sorting results back from its flash, die by die, and writes them as a run folder
 * of text and raw files. SaveSortingLog holds a named lock while one SortingLog runs, then passes
 * the collected messages on. Run finds the result blocks, ReadDie reads the info page of each, and
 * ReadDirectory follows that page's directory, filling the die records and writing the bad-block
 * lists on the way. The die reports and summary rows come last, from those records. Options and
 * geometry come from the global AP_ records, and a failed scan or page read sets the port's
 * ucRdtResult to 1.
 */
#include "sorting/sorting_log.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "sorting/rdt_text.h"
#include "sorting/result_blocks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Room for one page with its read. PageBytes narrows it to the real page size before a parser sees
// it.
constexpr std::size_t kPageBufferBytes = 256 * 1024;
// Upper limit for the ECC bytes collected from one die.
constexpr std::size_t kEccDumpBytes = 16 * 1024;
constexpr std::size_t kMaxPathLength = 260;
const std::string kRule74(74, '=');
const std::string kDash55(55, '-');
const std::string kDash217(217, '-');

// Guards gSink, which SetSortingLogMessageSink replaces and SaveSortingLog copies, possibly on
// different threads.
std::mutex gSinkMutex;
std::function<void(const std::string&)> gSink;

// What the pages of one die yielded, kept from the reading until WriteDieReports. Run sets flags
// to 0xFF for a die without a usable result block; otherwise the values come from the matching
// die-info record.
struct DieLog {
    uint8_t flags = 0;
    uint32_t retryCount = 0;
    uint8_t slcEraseTime = 0, eraseTime = 0;
    uint16_t slcProgramTime = 0, slcReadTime = 0, programTime = 0, readTime = 0;
    uint16_t totalBad = 0, factoryBad = 0, eraseFails = 0, programFails = 0, eccFails = 0;
    std::array<uint16_t, 8> planeBad{};
    std::vector<rdt::RDT_ERR_RECORD> errors;
};

// A log file collected in memory and put down whole when it closes: a kill
// leaves the file of the run before or none, never a cut one.
class File {
  public:
    File() = default;
    explicit File(std::string path) : path_(std::move(path)) {}
    // The source's path is emptied explicitly, because a moved-from string may still hold text.
    // With its path left in place, the source's destructor would write the same file a second
    // time.
    File(File&& o) noexcept : path_(std::exchange(o.path_, {})), text_(std::move(o.text_)) {}
    File& operator=(File&& o) noexcept {
        if (this != &o) {
            // The file held so far is written out before its path and text are replaced.
            Close();
            path_ = std::exchange(o.path_, {});
            text_ = std::move(o.text_);
        }
        return *this;
    }
    // Two copies would each write the same path when destroyed, so a File has one owner.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { Close(); }
    // True when there is a path to write to. It says nothing about the file on disk, which appears
    // only at Close.
    explicit operator bool() const { return !path_.empty(); }
    void Append(const std::string& text) { text_ += text; }

  private:
    // Runs from the destructor and from move assignment. A failed write is only traced. Clearing
    // the path afterwards makes a second call do nothing.
    void Close() {
        if (path_.empty()) return;
        std::string error;
        if (!qd::platform::ReplaceFileContents(path_, text_, &error))
            DebugTrace("[SORT]######## - %s\n", error.c_str());
        path_.clear();
    }
    std::string path_;
    std::string text_;
};
// Touches no disk: the file is written when the returned File is destroyed or assigned over.
File Open(const std::string& path) {
    return File(path);
}
// Text for a File without a path is dropped, so callers may append to the summary without first
// asking whether it was opened.
void Put(File& f, const std::string& text) {
    if (f) f.Append(text);
}
// Takes a temporary, so that Put(Open(path), text) writes a whole file in one statement: the
// temporary dies at the semicolon and its destructor saves it. The named parameter is an lvalue
// here, so the call goes to the overload above and does not recurse.
void Put(File&& f, const std::string& text) {
    Put(f, text);
}

// One object serves one run on one port. The message list belongs to the caller and must outlive
// it. The summary is saved when the object is destroyed, not at the end of Run.
class SortingLog {
  public:
    SortingLog(uint8_t port, std::vector<std::string>& messages) : port_(port), messages_(messages) {}
    void Run();

  private:
    bool Quiet() const { return AP_RDT_Param.DisDBG_SORT != 0; }
    void Message(const std::string& text) { messages_.push_back(text); }
    bool Folder(const std::string& path, const char* message, const char* trace);
    void CreateTree(const std::string& idText);
    void ReadDie(unsigned ch, unsigned idx, uint16_t block);
    void ReadDirectory(unsigned ch, unsigned idx, uint16_t block, const rdt::RDT_INFO_PAGE& info);
    void WriteBbFile(const std::string& folder, const char* prefix, const char* head, unsigned ch,
                     unsigned bank, unsigned lun, const std::vector<rdt::RDT_BB_ENTRY>& entries);
    void WriteDieReports(unsigned ch, unsigned idx);
    // The part of the buffer that one page fills: 32 sectors of 512 bytes give 16384. The minimum
    // keeps the view inside the buffer whatever sector count the flash settings hold.
    std::span<const uint8_t> PageBytes() const {
        return {page_.data(),
                std::min<std::size_t>(page_.size(), std::size_t{AP_FlashSet.bPageSector} * 512)};
    }

    uint8_t port_;
    std::vector<std::string>& messages_;
    std::tm start_{};
    // One buffer reused for each page read, so bytes needed after the next read must have been
    // copied out.
    std::vector<uint8_t> page_ = std::vector<uint8_t>(kPageBufferBytes, 0);
    // Indexed by channel and by the combined index, lun * banks + bank.
    DieLog dies_[rdt::RSLT_CHANNELS][rdt::RSLT_BANKS];
    // Set by the first info page that reads, so the folder tree is tried once in a run and not
    // once for each die.
    bool infoRead_ = false;
    // True once the run folder exists. The file writers test it, since run_ is empty until then.
    bool runFolder_ = false;
    std::string run_; // the run folder, with a trailing '/'
    // Opened by CreateTree and extended by Run and WriteDieReports.
    File summary_;
    // Replaced by each die whose first page reads, so the reports written at the end carry the
    // copy read last.
    std::array<uint8_t, rdt::info::SETTINGS_LENGTH> settings_{};
    std::string runTime_;
};

// An existing path counts as success. A null message means the failure is traced only and does not
// reach the message list.
bool SortingLog::Folder(const std::string& path, const char* message, const char* trace) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    if (message) Message(message);
    DebugTrace("%s", trace);
    return false;
}

// Makes the run folder and starts the summary. When the name is refused or the folder cannot be
// made, runFolder_ stays false, and the rest of the run reads the dies without writing files.
void SortingLog::CreateTree(const std::string& idText) {
    const std::string root = DumpToolFolder() + "Sorting_Log/";
    // Not tested, because without the root the run folder cannot be made either, and that is
    // tested below.
    Folder(root, "Cannot create root directory 0 .", "[SORT]######## - create dir Fail(00) !!\n");
    char name[160];
    // Example: 5 March, 14:07:09, port 2 and the text ABC give "0305_140709_Port02_ABC". tm_mon
    // starts at 0, hence the + 1. snprintf cuts a longer text to the buffer.
    std::snprintf(name, sizeof name, "%02d%02d_%02d%02d%02d_Port%02d_%s", start_.tm_mon + 1, start_.tm_mday,
                  start_.tm_hour, start_.tm_min, start_.tm_sec, port_, idText.c_str());
    // The identification text comes from the flash: one safe name.
    const auto safe = qd::platform::SafeFileName(name);
    // The name is tested first, so the empty result of a refused name is not dereferenced. A
    // refused name returns without a message; a failed mkdir leaves one.
    if (!safe || !Folder(root + *safe, "Cannot create openfile directory 1 .",
                         "[SORT]######## - create dir Fail(01) !!\n"))
        return;
    run_ = root + *safe + "/";
    runFolder_ = true;
    Folder(run_ + "All_BadBlock", "Cannot create All_BadBlock directory.",
           "[SORT]######## - create dir Fail(03) !!\n");
    Folder(run_ + "Factory_BadBlock", "Cannot create Factory Bad directory.",
           "[SORT]######## - create dir Fail(04) !!\n");
    Folder(run_ + "RDT_BadBlock", "Cannot create RDT Bad directory.",
           "[SORT]######## - create dir Fail(05) !!\n");
    Folder(run_ + "SORT_BadBlock", "Cannot create SORT Bad directory.",
           "[SORT]######## - create dir Fail(10) !!\n");
    // Lies beside the run folders and is shared by all runs.
    Folder(root + "AnalysisData", nullptr, "[SORT]######## - create dir Fail(06) !!\n");
    if (AP_OtSet.DumpDebugFile)
        Folder(run_ + "RawData", "Cannot create Raw directory.", "[SORT]######## - create dir Fail(07) !!\n");
    Folder(run_ + "Die", nullptr, "[SORT]######## - create dir Fail(08) !!\n");
    Folder(run_ + "ECC_INFO", "Cannot create ECC_INFO directory.",
           "[SORT]######## - create ECC_INFO dir Fail(09) !!\n");
    if (!Quiet()) DebugTrace("[SORT]######## - Pathlength = %d \n", static_cast<int>(run_.size()));
    // Only the folder's length is compared, without a file name, and the run goes on after the
    // message.
    if (run_.size() > kMaxPathLength) {
        Message("Path length too long!");
        DebugTrace("[SORT]######## - create dir Fail(02) !!\n");
    }
    summary_ = Open(run_ + *qd::platform::SafeFileName(idText.empty() ? "_TotalResult.ms1"
                                                                      : idText + "_TotalResult.ms1"));
    // Only the first part of the summary. The setting lines and the column heads follow in Run,
    // after the dies have been read, because the settings come from their info pages.
    std::string head = "====Error Code====\r\n"
                       "P05 : BadBlock over spec\r\n"
                       "P07 : Read Fail Over Spec\r\n"
                       "P22 : Program Over Spec\r\n"
                       "P23 : Erase Over Spec\r\n";
    head += kRule74 + "\r\n\r";
    // Banks times dies per CE gives the number of combined indexes: 4 banks with 2 dies each print
    // as 8.
    rdt::AppendF(head, "Total CH:%2d, Total BK:%2d, %d LUN, Total BLKs(+Extend):%5d, ExtendBLKs:%3d\r\n",
                 AP_INIState.MaxPhyChannel, AP_INIState.MaxPhyBank * AP_FlashSet.ucDiePerCE,
                 AP_FlashSet.ucDiePerCE, AP_FlashSet.wBlocks, AP_FlashSet.wExtendBlock);
    head += kRule74 + "\r\n\r\n";
    Put(summary_, head);
    DebugTrace("[SORT]######## - Main Code Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n",
               AP_INIState.MaxPhyChannel, AP_INIState.MaxPhyBank, AP_FlashSet.ucDiePerCE);
}

// Reads logical page 0 of the die's result block, which holds the identification text, the
// settings, the run time and the directory. An unreadable page marks the port as failed, while a
// page without its mark or one the parser refuses ends only this die.
void SortingLog::ReadDie(unsigned ch, unsigned idx, uint16_t block) {
    const unsigned banks = AP_INIState.MaxPhyBank;
    if (!Quiet())
        DebugTrace("[SORT]######## - Result Read Satrt:  at Ch %d, Bank %d(FW%d), lun %d, Block 0x%x\n", ch,
                   idx % banks, idx, idx / banks, block);
    // Cleared before each read, so that bytes of the page before cannot be taken for part of this
    // one.
    std::fill(page_.begin(), page_.end(), 0);
    if (!rdt::ReadResultPage(port_, static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block, 0, page_)) {
        char text[96];
        std::snprintf(text, sizeof text, "SORT Page read: fail. Block:%u  Page: %u", block,
                      AP_FlashSet.LDBK_PAGE_MAP[0]);
        Message(text);
        if (!Quiet()) DebugTrace("[SORT]######## - Read command fail (00)\n");
        AP_Instance[port_].ucRdtResult = 1;
        return;
    }
    const char* id = reinterpret_cast<const char*>(&page_[rdt::info::ID_TEXT]);
    // The text may fill its whole field without a terminating zero, so the length is bounded by
    // the field.
    const std::string idText(id, strnlen(id, rdt::info::ID_TEXT_LENGTH));
    if (!infoRead_) {
        // Set before the tree is made, so a failed creation is not repeated for the next die.
        infoRead_ = true;
        if (AP_RDT_Param.SaveResultLog == 1) CreateTree(idText);
    }
    std::copy_n(&page_[rdt::info::SETTINGS], settings_.size(), settings_.begin());
    if (!rdt::HasMark(page_, rdt::info::MARKER)) {
        if (!Quiet()) DebugTrace("[SORT]######## - This Die not find Mark page \n");
        return;
    }
    runTime_ = rdt::TimeText(page_[rdt::info::HOURS], page_[rdt::info::MINUTES], page_[rdt::info::SECONDS]);
    std::string why;
    std::string dropped;
    const auto info = rdt::ParseInfoPage(PageBytes(), &why, &dropped);
    // A refused page explains itself in why. Text in dropped is different: the page is accepted,
    // but some of it was cut off, so the reading goes on.
    if (!info) {
        DebugTrace("[SORT]######## - Info page refused: %s\n", why.c_str());
        return;
    }
    if (!dropped.empty()) DebugTrace("[SORT]######## - Info page capped: %s\n", dropped.c_str());
    // The buffer is overwritten while the directory is being walked, so the parsed page must hold
    // its own data and not point into page_.
    ReadDirectory(ch, idx, block, *info);
}

// Does nothing when logs are not saved or there is no run folder. The folder argument is joined as
// it stands and needs its trailing '/'. An empty list still gives a file with the two heading
// lines.
void SortingLog::WriteBbFile(const std::string& folder, const char* prefix, const char* head, unsigned ch,
                             unsigned bank, unsigned lun, const std::vector<rdt::RDT_BB_ENTRY>& entries) {
    if (AP_RDT_Param.SaveResultLog != 1 || !runFolder_) return;
    char name[64];
    std::snprintf(name, sizeof name, "%s_CH%01d_BK%01d(L%01d).ms0", prefix, ch, bank, lun);
    std::string text;
    rdt::AppendF(text, "CH: %d, BK: %d, Lun: %d\r\n", ch, bank, lun);
    text += head;
    // The record keeps one bit for each plane; PlaneBlocks turns the unit and those bits into the
    // block column.
    for (const rdt::RDT_BB_ENTRY& e : entries)
        rdt::AppendF(text, "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s\r\n", ch, bank, lun, e.unit,
                     rdt::PlaneBlocks(e.unit, e.planeBits).c_str());
    Put(Open(run_ + folder + name), text);
}

// Goes through the directory entry by entry and reads the pages of each. Die values and errors go
// into the die's record for the later reports, while the bad-block lists are written at once, one
// file after the last page of their entry.
void SortingLog::ReadDirectory(unsigned ch, unsigned idx, uint16_t block, const rdt::RDT_INFO_PAGE& info) {
    const unsigned banks = AP_INIState.MaxPhyBank;
    const unsigned bank = idx % banks, lun = idx / banks;
    // Both options are needed before any ECC bytes are collected or written.
    const bool eccDump = AP_RDT_Param.DumpRAWFile && AP_RDT_Param.EnECCInfo;
    const uint8_t dieByte =
        rdt::DieByte(static_cast<uint8_t>(ch), static_cast<uint8_t>(bank), static_cast<uint8_t>(lun));
    // Declared outside the entry loop, so the bytes of several ECC entries run on into one file
    // for the die.
    std::vector<uint8_t> eccBytes;
    DieLog& die = dies_[ch][idx];
    std::string why;
    for (const rdt::RDT_DIRECTORY_ENTRY& e : info.directory) {
        // Skips types this reader does not handle. The range test depends on DIR_DIE_INFO being
        // the lowest and DIR_ERRORS the highest of the types in the switch.
        if (e.type < rdt::DIR_DIE_INFO || e.type > rdt::DIR_ERRORS) continue;
        std::vector<rdt::RDT_BB_ENTRY> entries;
        // Snapshot of the port's count of unanswered commands. When it moves, a command got no
        // answer, and the remaining pages of this entry are not requested.
        const uint32_t mark = qd::transport::UnansweredCount(port_);
        for (unsigned k = 0; k < e.pageCount && qd::transport::UnansweredCount(port_) == mark; ++k) {
            // An entry with firstPage 4 and pageCount 3 covers the logical pages 4, 5 and 6.
            const unsigned logical = e.firstPage + k;
            std::fill(page_.begin(), page_.end(), 0);
            if (!rdt::ReadResultPage(port_, static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block,
                                     logical, page_)) {
                if (!Quiet())
                    DebugTrace("%s", e.type == rdt::DIR_ALL_BB
                                         ? "[SORT]######## - Read All Bad Block fail (01)\n"
                                     : e.type == rdt::DIR_ERRORS
                                         ? "[SORT]######## - Read Factory err info Block fail (01)\n"
                                         : "[SORT]######## - Read Factory Bad Block fail (01)\n");
                // A result the log could not read is no passed sorting.
                AP_Instance[port_].ucRdtResult = 1;
                // Only this page is lost: if the drive still answers, the next page of the entry
                // is tried.
                continue;
            }
            std::string dropped;
            // A break inside the cases leaves the switch only, so a refused page adds nothing and
            // the loop moves on to the next one.
            switch (e.type) {
            case rdt::DIR_DIE_INFO: {
                const auto dif = rdt::ParseDifPage(PageBytes(), &why, &dropped);
                if (!dif) {
                    if (!Quiet()) DebugTrace("[SORT]######## - This Die not find DieInfo Mark page \n");
                    break;
                }
                for (const rdt::RDT_DIE_RECORD& r : dif->records) {
                    // A page can hold records of several dies, so only the one for this channel,
                    // bank and lun is taken. If several match, the last one stays.
                    if (r.channel != ch || r.bank != bank || r.lun != lun) continue;
                    die.flags = r.flags;
                    die.retryCount = r.retryCount;
                    die.slcEraseTime = r.slcEraseTime;
                    die.eraseTime = r.eraseTime;
                    die.slcProgramTime = r.slcProgramTime;
                    die.slcReadTime = r.slcReadTime;
                    die.programTime = r.programTime;
                    die.readTime = r.readTime;
                    die.totalBad = r.totalBad;
                    die.factoryBad = r.factoryBad;
                    die.eraseFails = r.eraseFails;
                    die.programFails = r.programFails;
                    die.eccFails = r.eccFails;
                    die.planeBad = r.planeBad;
                }
                break;
            }
            case rdt::DIR_FACTORY_BB:
            case rdt::DIR_TEST_BB:
            case rdt::DIR_ALL_BB: {
                // Dumped before the parser sees it, so a factory page that is then refused is
                // still kept in raw form.
                if (e.type == rdt::DIR_FACTORY_BB && AP_OtSet.DumpDebugFile && runFolder_) {
                    char name[64];
                    std::snprintf(name, sizeof name, "R_BB_%d_%d_%d_%03d.raw", ch, idx, block, logical);
                    WriteDebugFile(run_ + "RawData/" + name, page_.data(),
                                   static_cast<uint32_t>(PageBytes().size()));
                }
                // Tells the parser which kind of list to expect. Test lists are parsed as well,
                // but no file is written for them below.
                const rdt::BbKind kind = e.type == rdt::DIR_FACTORY_BB ? rdt::BbKind::Factory
                                         : e.type == rdt::DIR_TEST_BB  ? rdt::BbKind::Test
                                                                       : rdt::BbKind::All;
                const auto bb = rdt::ParseBbPage(PageBytes(), kind, &why, &dropped);
                if (!bb) {
                    if (!Quiet())
                        DebugTrace("%s", e.type == rdt::DIR_ALL_BB
                                             ? "[SORT]######## - This Die not find ABB Mark page \n"
                                             : "[SORT]######## - This Die not find FBB Mark page \n");
                    break;
                }
                // Collects over all pages of the entry, so a list that spans pages ends up in one
                // file.
                entries.insert(entries.end(), bb->entries.begin(), bb->entries.end());
                break;
            }
            case rdt::DIR_ECC: {
                const auto ecc = rdt::ParseEccPage(PageBytes(), &why, &dropped);
                if (!ecc) {
                    if (!Quiet()) DebugTrace("[SORT]######## - This Die not find ECC Mark page \n");
                    break;
                }
                // Comes after the parsing, so a page with a wrong mark is traced even when no dump
                // is wanted.
                if (!eccDump) break;
                // The page names its dies by packed bytes. The position of this die's byte is the
                // index for At, and a die that is not listed adds nothing.
                const auto at = std::find(ecc->dies.begin(), ecc->dies.end(), dieByte);
                if (at == ecc->dies.end()) break;
                const auto d = static_cast<unsigned>(at - ecc->dies.begin());
                // All units of one s come before the next s: with 2 by 3 values, the first three
                // bytes belong to s 0 and the next three to s 1. The size test stops adding at 16
                // KiB, also across pages.
                for (unsigned s = 0; s < ecc->sbuCount; ++s)
                    for (unsigned u = 0; u < ecc->unitsPerDie && eccBytes.size() < kEccDumpBytes; ++u)
                        eccBytes.push_back(ecc->At(s, d, u));
                break;
            }
            case rdt::DIR_ERRORS: {
                const auto errors = rdt::ParseErrPage(PageBytes(), &why, &dropped);
                if (!errors) {
                    if (!Quiet()) DebugTrace("[SORT]######## - This Die not find Err Info Mark page \n");
                    break;
                }
                for (const rdt::RDT_ERR_RECORD& r : errors->records)
                    if (rdt::ListByteIs(r.die, ch, bank, lun)) {
                        DebugTrace("hello: bErrorType = %x", r.type);
                        die.errors.push_back(r);
                    }
                break;
            }
            default:
                break;
            }
            if (!dropped.empty()) DebugTrace("[SORT]######## - Page %u capped: %s\n", logical, dropped.c_str());
        }
        // Done after the page loop, and also when no page could be used, which gives a file with
        // headings only.
        if (e.type == rdt::DIR_FACTORY_BB)
            WriteBbFile("Factory_BadBlock/", "FactoryBB",
                        "====================Factory Bad====================\r\n", ch, bank, lun, entries);
        else if (e.type == rdt::DIR_ALL_BB)
            WriteBbFile("All_BadBlock/", "AllBB", "====================All Bad====================\r\n", ch,
                        bank, lun, entries);
    }
    // Written once, after the whole directory. BK in this name is the combined index and not the
    // bank alone.
    if (eccDump && runFolder_ && !eccBytes.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "ECCInfo_CH%01d_BK%01d(Block%d).raw", ch, idx, block);
        WriteRdtRawFile(run_ + "ECC_INFO/" + name, eccBytes.data(), static_cast<uint32_t>(eccBytes.size()));
    }
}

// Works from the stored die record and asks the drive nothing, so it must run after the reading.
// It does not test runFolder_ itself; Run returns before the calls when there is no run folder.
void SortingLog::WriteDieReports(unsigned ch, unsigned idx) {
    const unsigned banks = AP_INIState.MaxPhyBank;
    const unsigned bank = idx % banks, lun = idx / banks;
    const DieLog& d = dies_[ch][idx];
    const char* verdict = d.flags == 0 ? "Pass" : "Fail";
    // Example: flags 0, kind RDTBad, channel 0, bank 1 and lun 0 give
    // "Pass_RDTBad_CH0_BK1(L0).ms0".
    auto name = [&](const char* kind) {
        char n[64];
        std::snprintf(n, sizeof n, "%s_%s_CH%01d_BK%01d(L%01d).ms0", verdict, kind, ch, bank, lun);
        return std::string(n);
    };
    std::string head;
    rdt::AppendF(head, "CH: %d, BK: %d, Lun: %d\r\n", ch, bank, lun);

    std::string r = head + "====RDT Setting===\r\n";
    rdt::AppendSettingLines(r, settings_);
    r += "====Tprogram Time===\r\n";
    rdt::AppendF(r,
                 "Ch:%d Bank:%d LUN:%d\tErase_SLC:0x%04x, Erase:0x%04x, Prog_SLC:0x%04x, Read_SLC:0x%04x, "
                 "Prog:0x%04x, Read:0x%04x\r\n",
                 ch, bank, lun, d.slcEraseTime, d.eraseTime, d.slcProgramTime, d.slcReadTime, d.programTime,
                 d.readTime);
    r += "===Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B.===\r\n";
    rdt::AppendF(r, "%d / %d / %d / %d / %d \r\n", d.totalBad, d.eraseFails, d.programFails, d.eccFails,
                 d.factoryBad);
    rdt::AppendF(r, "Retry Count : %d\r\n", static_cast<int>(d.retryCount));
    r += "====Plane Bad Block Number(P0/P1/P2/P3/P4/P5/P6/P7)====\r\n";
    rdt::AppendF(r, "%d / %d / %d / %d / %d / %d / %d / %d \r\n", d.planeBad[0], d.planeBad[1], d.planeBad[2],
                 d.planeBad[3], d.planeBad[4], d.planeBad[5], d.planeBad[6], d.planeBad[7]);
    r += "====RDT Test Error Code====\r\n";
    if (d.flags == 0) {
        r += "[R00] Pass\r\n";
    } else {
        // Sorted by R number and not by bit, since the lines come out in table order: flags 0x0A
        // print [R01] for 0x08 and then [R04] for 0x02.
        const struct {
            uint8_t bit;
            const char* line;
        } codes[] = {{0x08, "[R01] EccFail\r\n"},           {0x01, "[R02] BadBlock\r\n"},
                     {0x04, "[R03] ProgramFail\r\n"},       {0x02, "[R04] EraseFail\r\n"},
                     {0x10, "[R05] NandCheckTimeFail\r\n"}, {0x20, "[R06] DataPathFail\r\n"},
                     {0x40, "[R07] SLC2TLC\r\n"},           {0x80, "[R09] PerPlaneFail\r\n"}};
        for (const auto& c : codes)
            if (d.flags & c.bit) r += c.line;
    }
    r += kDash55 + "\r\n";
    rdt::AppendF(r, "TOTAL TIME : %s\r\n", runTime_.c_str());
    r += kDash55 + "\r\n";
    r += "====ERROR TYPE====\r\n";
    rdt::AppendF(r, "0 : ECC Fail (Threshold: %d)\r\n", settings_[64]);
    r += "1 : ECC FAIL\r\n2 : PROGRAM FAIL\r\n3 : ERASE FAIL\r\n4 : EMPTY PAGE FAIL\r\n5 : NOT EMPTY PAGE "
         "FAIL\r\n"
         "6 : DATA PATH FAIL\r\n7 : PROGRAM DMA TIMEOUT\r\n8 : READ NAND TIMEOUT\r\n9 : READ DMA DATA "
         "TIMEOUT\r\n"
         "A : T program\r\n";
    r += kDash55 + "\r\n";
    r += "====ACTION====\r\n0 : POST READ\r\n1 : PROGRAM\r\n2 : ERASE\r\n3 : EMPTY READ\r\n4 : PARTIAL "
         "READ\r\n"
         "5 : DISTURB READ\r\n6 : PAGE READ\r\n7 : DATA PATH TEST\r\n8 : 4P PROGRAM\r\n9 : 4P READ\r\n"
         "A : 4P ERASE\r\n";
    r += kDash55 + "\r\n";
    r += head + "====================RDT Bad====================\r\n";
    for (const rdt::RDT_ERR_RECORD& e : d.errors)
        rdt::AppendErrorLine(r, ch, idx, lun, e);
    // Each of these statements saves its file at its semicolon, when the temporary File is
    // destroyed.
    Put(Open(run_ + "RDT_BadBlock/" + name("RDTBad")), r);
    Put(Open(run_ + "SORT_BadBlock/" + name("EraseBad")),
        head + "====================Erase Bad====================\r\n");
    Put(Open(run_ + "SORT_BadBlock/" + name("SORTBad")),
        head + "====================SORT Bad====================\r\n");

    std::string s;
    // The columns must match the head line that Run has put into the summary. The ECC fails stand
    // under "Read Bad".
    rdt::AppendF(s, "%4s\t%d\t%d(%d)\t%6d\t   \t%6d  \t%6d  \t%6d  \t%6d\t\r\n", verdict, ch, bank, lun,
                 d.factoryBad, d.totalBad, d.eccFails, d.programFails, d.eraseFails);
    rdt::AppendF(s, "Retry Count : %d\r\n", static_cast<int>(d.retryCount));
    s += kDash217 + "\r\n";
    // Only extends the text in memory, so the rows follow the order in which Run calls this
    // method.
    Put(summary_, s);
}

// Finds the result blocks, reads each die, and only then writes the reports. The dies are read
// even when no log is to be saved, because the reading also sets ucRdtResult and collects
// messages.
void SortingLog::Run() {
    const std::time_t now = std::time(nullptr);
    // Taken before the first command, so the folder name carries the start of the run and not its
    // end.
    localtime_r(&now, &start_);
    uint16_t table[64] = {};
    uint8_t status = 0;
    if (!VP_ScanResultBlock(port_, table, &status)) {
        DebugTrace("Port[%d] - Get sorting result fail!\n", port_);
        AP_Instance[port_].ucRdtResult = 1;
        // Drops whatever the failed scan may have left, so that no half-filled entry is read as a
        // block number.
        std::fill(std::begin(table), std::end(table), 0);
    }
    // Copied as one piece, so the flat table and this array must share a layout: the entry for
    // channel 1, index 3 is table[11] here and [1][3] there. The last loop of Run reads it that
    // way.
    std::memcpy(AP_RDT_Param.wRsltBlk[port_], table, sizeof table);
    if (!Quiet())
        for (unsigned ch = 0; ch < rdt::RSLT_CHANNELS; ++ch)
            for (unsigned b = 0; b < rdt::RSLT_BANKS; ++b)
                DebugTrace("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X \n", port_, ch, b,
                           table[ch * 8 + b]);

    // Capped to the size of dies_ and of the table, whatever the settings say.
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, rdt::RSLT_CHANNELS);
    const unsigned banks = AP_INIState.MaxPhyBank;
    // Without banks no index is visited, which also keeps the divisions by the bank count from
    // dividing by zero.
    const unsigned indexes = banks ? rdt::BankIndexCount() : 0;
    const uint32_t mark = qd::transport::UnansweredCount(port_);
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned idx = 0; idx < indexes; ++idx) {
            const uint16_t block = table[ch * 8 + idx];
            if (!rdt::DieExists(ch, idx)) {
                if (!Quiet() && AP_FlashSet.ucDiePerCE < 2)
                    DebugTrace("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", ch, idx % banks,
                               idx / banks, block);
                continue;
            }
            if (block == rdt::RSLT_NONE || block == rdt::RSLT_DIE_FAILED) {
                // There is no block to read, so the die is marked with all flags set and will
                // count as failed in its report.
                dies_[ch][idx].flags = 0xFF;
                continue;
            }
            // A drive that stopped answering is asked nothing more.
            if (qd::transport::UnansweredCount(port_) != mark) continue;
            ReadDie(ch, idx, block);
        }

    // Everything below writes files and needs the run folder, which exists only if an info page
    // was read and its folder could be made.
    if (AP_RDT_Param.SaveResultLog != 1 || !runFolder_) return;
    if (summary_) {
        std::string s;
        // Added only now, since the settings are known once an info page has been read. The rows
        // of the dies must come after these heads.
        rdt::AppendSettingLines(s, settings_);
        s += kRule74 + "\r\n\r\n";
        s += "Result\tCH\tBK(Lun)\tFactory Bad\t  Total Bad\t\tRead Bad\t\tProgram Bad\t  Erase Bad\t\r\n";
        s += kDash217 + "\r\n";
        Put(summary_, s);
    }
    // A die whose entry is RSLT_NONE gets no report. One marked RSLT_DIE_FAILED does, with the
    // flags set above.
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned idx = 0; idx < indexes; ++idx)
            if (rdt::DieExists(ch, idx) && AP_RDT_Param.wRsltBlk[port_][ch][idx] != rdt::RSLT_NONE)
                WriteDieReports(ch, idx);
}

} // namespace

// Passing an empty function switches back to tracing, because SaveSortingLog tests the sink before
// calling it.
void SetSortingLogMessageSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

// Ports outside the range are ignored without a trace. The messages are collected during the run
// and delivered after the lock is gone, so a slow receiver does not hold up others who wait for
// it.
void SaveSortingLog(uint8_t port) {
    if (port >= MAX_PORTS) return;
    std::vector<std::string> messages;
    {
        // Held for the whole run, including the final write of the summary. If it is not obtained,
        // the drive is not read and no message is delivered.
        auto lock = qd::platform::AcquireNamedLock(kSortingLogLock, kSortingLogLockTimeoutMs,
                                                   qd::transport::TransportStopToken(port));
        if (!lock) {
            DebugTrace("[SORT]######## - %s not taken\n", kSortingLogLock);
            return;
        }
        // The temporary object is destroyed at the semicolon, which saves the summary while the
        // lock is still held.
        SortingLog(port, messages).Run();
    }
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(gSinkMutex);
        // Copied under the mutex and called outside it. A sink that itself calls
        // SetSortingLogMessageSink would otherwise lock the same mutex twice.
        sink = gSink;
    }
    for (const std::string& m : messages)
        if (sink)
            sink(m);
        else
            DebugTrace("[SORT]######## - %s\n", m.c_str());
}
