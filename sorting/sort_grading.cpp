/*
 * Grades a drive's sorting run from the result blocks kept on its dies and optionally writes a
 * text log of the same data. A grading first empties the slot's records, then scans the
 * result-block table into a per-port copy, counts dies with and without a block, and finally walks
 * the dies page by page. Each die's info page leads through its directory to the die-information
 * and error pages, whose contents fill the per-slot tables. The counts and flags gathered on the
 * way become one result code. The log text is built afterwards and depends on the per-port block
 * table that the grading has just stored.
 */
#include "sorting/sort_grading.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "sorting/rdt_text.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// These arrays are indexed by panel slot, while the block table in AP_RDT_Param is indexed by
// port. Grade checks both numbers before it touches either kind.
bool SortDevStatRead[MAX_SLOTS];
bool SortDevStatTried[MAX_SLOTS];
uint8_t SortRunSetting[MAX_SLOTS][rdt::info::SETTINGS_LENGTH];
rdt::RDT_RAW_HEADER SortDieRecord[MAX_SLOTS][MAX_CHANNELS][MAX_BANKS][MAX_LUNS];
std::vector<SortBadEntry> SortBadTable[MAX_SLOTS];

namespace {

// Size of the read buffer, not of a page: the parsers see just the part that
// AP_FlashSet.bPageSector covers.
constexpr std::size_t kPageBufferBytes = 256 * 1024;

// What the MES log keeps of one die.
struct MesDie {
    // The figures stay zero until Grade finds the die's own record, so a die that could not be
    // judged shows up as 0 in the distribution tables.
    uint8_t flags = 0;
    uint16_t totalBad = 0, factoryBad = 0, eraseFails = 0, programFails = 0, eccFails = 0;
    std::array<uint16_t, 8> planeBad{};
    uint32_t retryCount = 0;
    std::vector<rdt::RDT_ERR_RECORD> errors;
};

// Collected by Grade during the walk and printed by MesText afterwards. The dies are addressed by
// channel and by the combined index that Grade uses (bank plus LUN times banks), not by bank
// alone.
struct MesLog {
    std::array<std::array<MesDie, rdt::RSLT_BANKS>, rdt::RSLT_CHANNELS> dies{};
    uint32_t sumBad = 0, sumFactory = 0, sumErase = 0, sumProgram = 0, sumEcc = 0;
    uint8_t temperature = 0;
    std::string runTime;
    std::array<uint8_t, rdt::info::SETTINGS_LENGTH> settings{};
};

// Creates one level, so the parent has to exist already. EEXIST counts as success, which lets
// later runs reuse the folder; errno is looked at only after mkdir has failed.
bool MakeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// Both results must end in exactly "Log file Aray/", because MesLogPath cuts off that many
// characters to get the parent folder.
std::string MesFolder() {
    // The length is bounded by the field, so a path that fills it without a terminating zero is
    // not read past its end.
    const std::string configured(AP_INIState.MESlog_path,
                                 strnlen(AP_INIState.MESlog_path, sizeof AP_INIState.MESlog_path));
    if (configured != "NA") return configured + "/Log file Aray/";
    return DumpToolFolder() + "Log file Aray/";
}

// The serial number of the port's run record up to its first blank.
std::string MesSerial(uint8_t port) {
    // Bounded by the field for the same reason as the configured path. A serial "AB12  " gives
    // "AB12", and one that begins with a blank gives an empty text.
    const char* sn = g_PortDevInfo[port].sBurnedSerialNum;
    std::string s(sn, strnlen(sn, sizeof g_PortDevInfo[port].sBurnedSerialNum));
    const auto blank = s.find(' ');
    return blank == std::string::npos ? s : s.substr(0, blank);
}

// The whole file or, after a kill, the one before: never a cut one.
void WriteText(const std::string& path, const std::string& text) {
    // A failed write is traced and goes no further: the grading result the caller returns does not
    // depend on the log.
    std::string error;
    if (!qd::platform::ReplaceFileContents(path, text, &error)) DebugTrace("%s\n", error.c_str());
}

// One bad-block table of the MES log: per die index (rows) and channel
// (columns) the value of pick(die); header takes the LUN (and first the
// plane when plane >= 0).
template <class Pick>
void AppendDistribution(std::string& out, uint8_t port, const MesLog& mes, const char* header, int plane,
                        Pick pick) {
    // Capped because mes.dies has RSLT_CHANNELS rows, whatever channel count is configured.
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, rdt::RSLT_CHANNELS);
    const unsigned banks = AP_INIState.MaxPhyBank;
    // The test of banks protects the division and the remainder below from zero. With 4 banks,
    // index 5 is bank 1 of LUN 1.
    for (unsigned idx = 0; banks && idx < rdt::BankIndexCount(); ++idx) {
        const unsigned bank = idx % banks, lun = idx / banks;
        for (unsigned ch = 0; ch < channels; ++ch) {
            // Printed before the die is checked, so each LUN gets its heading even when the first
            // die of its first row does not exist.
            if (bank == 0 && ch == 0) {
                if (plane < 0)
                    rdt::AppendF(out, header, lun);
                else
                    rdt::AppendF(out, header, plane, lun);
            }
            // Of the two special block values only RSLT_NONE leaves the cell out. A die marked
            // RSLT_DIE_FAILED is printed, with zeros, since Grade does not read it.
            if (rdt::DieExists(ch, idx) && AP_RDT_Param.wRsltBlk[port][ch][idx] != rdt::RSLT_NONE) {
                if (ch == 0) rdt::AppendF(out, "CE%d  ", bank);
                rdt::AppendF(out, "%-3d   ", pick(mes.dies[ch][idx]));
            }
            // Kept outside the die check so that the row ends even if the last channel has no die
            // there. The last bank of a LUN adds a blank line before the next heading.
            if (ch + 1 == channels) {
                out += '\n';
                if (bank + 1 == banks) out += '\n';
            }
        }
    }
    out += '\n';
}

// Needs a finished grading of the same port: the totals come from mes, but which dies are listed
// is decided by AP_RDT_Param.wRsltBlk[port].
std::string MesText(uint8_t port, const MesLog& mes) {
    std::string out;
    rdt::AppendF(out, "Total Run Time(H:M:S)= %s\r\n", mes.runTime.c_str());
    rdt::AppendF(out, "Total B.B.= %d\r\n", mes.sumBad);
    rdt::AppendF(out, "Erase Fail= %d\r\n", mes.sumErase);
    rdt::AppendF(out, "Program Fail= %d\r\n", mes.sumProgram);
    rdt::AppendF(out, "ECC Fail= %d\r\n", mes.sumEcc);
    rdt::AppendF(out, "Factory B.B.= %d\r\n", mes.sumFactory);
    rdt::AppendF(out, "Highest Record Temperature= %d\r\n", mes.temperature);
    out += "====RDT Setting===\r\n";
    rdt::AppendSettingLines(out, mes.settings);
    out += "====Bad Block Count Distribution===\r\n";
    out += "-------------------------------------\r\n";
    AppendDistribution(out, port, mes, "\tCH0   CH1\t CH2   CH3 (All-Plane)(Lun-%d)\r\n", -1,
                       [](const MesDie& d) { return int{d.totalBad}; });
    // planeBad holds 8 planes, so a larger configured count is cut to that.
    for (int p = 0; p < std::min<int>(AP_FlashSet.ucPlanes, 8); ++p)
        AppendDistribution(out, port, mes, "\tCH0   CH1\t CH2   CH3 (Plane-%d)(Lun-%d)\r\n", p,
                           [p](const MesDie& d) { return int{d.planeBad[p]}; });
    out += "====================RDT Bad====================\r\n";
    // The setting governs just the error lines; the heading above is written either way.
    if (AP_RDT_Param.SaveResultLog == 1) {
        const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, rdt::RSLT_CHANNELS);
        const unsigned banks = AP_INIState.MaxPhyBank;
        for (unsigned ch = 0; ch < channels; ++ch)
            for (unsigned idx = 0; banks && idx < rdt::BankIndexCount(); ++idx) {
                // Skips the same dies as the distribution tables do, so that both parts of the log
                // cover the same set.
                if (!rdt::DieExists(ch, idx) || AP_RDT_Param.wRsltBlk[port][ch][idx] == rdt::RSLT_NONE)
                    continue;
                for (const rdt::RDT_ERR_RECORD& e : mes.dies[ch][idx].errors)
                    rdt::AppendErrorLine(out, ch, idx, idx / banks, e);
            }
    }
    return out;
}

// Path of the MES log, its folder created; empty when it cannot be made.
std::string MesLogPath(uint8_t port) {
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    const std::string folder = MesFolder();
    // Parent first, since MakeFolder creates a single level: for "/data/mes/Log file Aray/" it
    // makes "/data/mes/" and then the full path.
    if (!MakeFolder(folder.substr(0, folder.size() - std::strlen("Log file Aray/"))) || !MakeFolder(folder)) {
        if (!quiet) DebugTrace("[SORT]######## - create dir Fail(00) !!\n");
        return {};
    }
    // The serial number comes from the operator or the drive: one safe name.
    char name[128];
    // The port number in the name keeps two ports apart even when their serials are equal or
    // empty.
    std::snprintf(name, sizeof name, "Port%d_%s-RDT.log", port, MesSerial(port).c_str());
    const auto safe = qd::platform::SafeFileName(name);
    if (!safe) {
        DebugTrace("[SORT]######## - MES log name refused\n");
        return {};
    }
    return folder + *safe;
}

// The die records of a die-information page into the slot's per-die
// records (a page may carry the records of every die); the serial text the
// die's info page gave stays.
void KeepDieRecords(uint8_t dev, const rdt::RDT_DIF_PAGE& dif) {
    // Records are filed by the coordinates they carry, not by the die whose block is being read.
    // If several pages describe the same die, the one read last stays.
    for (const rdt::RDT_DIE_RECORD& r : dif.records) {
        // The coordinates come from page data and index a fixed array, so a record outside it is
        // left out.
        if (r.channel >= MAX_CHANNELS || r.bank >= MAX_BANKS || r.lun >= MAX_LUNS) continue;
        rdt::RDT_RAW_HEADER& h = SortDieRecord[dev][r.channel][r.bank][r.lun];
        h.ucChannel = r.channel;
        h.ucBankLun = r.bank;
        h.ucLun = r.lun;
        h.wTotalBad = r.totalBad;
        h.wEraseFail = r.eraseFails;
        h.wProgramFail = r.programFails;
        h.wEccFail = r.eccFails;
        h.wFactoryBad = r.factoryBad;
        h.wPlaneBad = r.planeBad;
        h.ucFailFlags = r.flags;
        h.ucEraseSLC = r.slcEraseTime;
        h.ucErase = r.eraseTime;
        h.wProgSLC = r.slcProgramTime;
        h.wReadSLC = r.slcReadTime;
        h.wProg = r.programTime;
        h.wRead = r.readTime;
        h.dwRetryCount = r.retryCount;
    }
}

// With mes null the grading is the same, and just the log data is not collected. The slot's
// globals are written as the walk goes on, so a walk that stops early leaves the figures read up
// to then.
SortGrading Grade(uint8_t port, uint8_t dev, MesLog* mes) {
    DebugTrace("Port(%d) is Device(%d)\n", port, dev);
    SortGrading g;
    // Comes before the first write to a slot array. The returned default carries
    // SORT_RESULT_SCAN_FAILED, the same code as for a table that did not read.
    if (port >= MAX_PORTS || dev >= MAX_SLOTS) return g;
    // SortDevStat is not among the records emptied here and keeps its earlier figures; this flag
    // is what tells the two cases apart.
    SortDevStatRead[dev] = false;
    SortDevStatTried[dev] = true;
    std::memset(SortRunSetting[dev], 0, sizeof SortRunSetting[dev]);
    for (auto& channel : SortDieRecord[dev])
        for (auto& bank : channel)
            for (auto& die : bank)
                die = {};
    SortBadTable[dev].clear();
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    std::vector<uint8_t> page(kPageBufferBytes, 0);
    // Counts and offsets of a page are bounded by the page, not the buffer.
    const std::span<const uint8_t> pageBytes(
        page.data(), std::min<std::size_t>(page.size(), std::size_t{AP_FlashSet.bPageSector} * 512));

    // Eight entries per channel: channel 2, index 3 is entry 2 * 8 + 3 = 19.
    uint16_t table[64] = {};
    uint8_t status = 0;
    if (!VP_ScanResultBlock(port, table, &status)) {
        DebugTrace("Port[%d] - Get sorting result fail!\n", port);
        return g;
    }
    // Copied only after a successful scan, so a failed one leaves the port's earlier table
    // standing.
    std::memcpy(AP_RDT_Param.wRsltBlk[port], table, sizeof table);
    SortDevStatRead[dev] = true;
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, rdt::RSLT_CHANNELS);
    const unsigned banks = AP_INIState.MaxPhyBank;
    // Zero banks gives zero indexes: the loops below do not run, nothing is divided by zero, and
    // the grading ends as SORT_RESULT_NONE.
    const unsigned indexes = banks ? rdt::BankIndexCount() : 0;
    if (!quiet)
        for (unsigned ch = 0; ch < rdt::RSLT_CHANNELS; ++ch)
            for (unsigned b = 0; b < rdt::RSLT_BANKS; ++b)
                DebugTrace("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X - (0x%X)\n", port, ch, b,
                           table[ch * 8 + b], AP_RDT_Param.wRsltBlk[port][ch][b]);
    DebugTrace("Port[%d] - MAX_CHANNEL %d , MAX_BANK %d\n", port, channels, indexes);

    // A pass over the table alone, before any page is read, so that a drive without results is
    // answered at once.
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned idx = 0; idx < indexes; ++idx) {
            const uint16_t block = table[ch * 8 + idx];
            if (!rdt::DieExists(ch, idx)) {
                if (!quiet && AP_FlashSet.ucDiePerCE < 2)
                    DebugTrace("[SORT]######## - Skip Ch %d, Bank %d, lun %d, Block %d\n", ch, idx % banks,
                               idx / banks, block);
                continue;
            }
            if (!quiet)
                DebugTrace("SortingResult RsltBlk ChNo %d, BankNo %d, lun %d, FWBankNo %d, wBlockNo = 0x%X\n",
                           ch, idx % banks, idx / banks, idx, block);
            if (block == rdt::RSLT_NONE || block == rdt::RSLT_DIE_FAILED)
                ++g.missing;
            else
                ++g.found;
        }
    // No page is read in this case, so the figures handed back are those SortDevStat already held.
    if (g.found == 0) {
        g.code = SORT_RESULT_NONE;
        std::copy_n(SortDevStat[dev], SORT_DEV_STAT_COUNT, g.stat.begin());
        return g;
    }

    uint16_t* stat = SortDevStat[dev];
    // Taken before the first page read. A later count that differs means a command ran out its
    // time-out during this walk, as opposed to a read that was answered with a failure.
    const uint32_t mark = qd::transport::UnansweredCount(port);
    bool gone = false;
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned idx = 0; idx < indexes; ++idx) {
            const uint16_t block = table[ch * 8 + idx];
            if (!rdt::DieExists(ch, idx) || block == rdt::RSLT_NONE || block == rdt::RSLT_DIE_FAILED)
                continue;
            // A die counts as judged once a die-information page of its block
            // gave the die's own record: a result block that cannot be read,
            // or whose pages lost that record, never passes.
            bool judged = false;
            // The destructor runs on whichever path leaves the loop body, so each continue below
            // counts the die once without code of its own. It has to stand before the test of
            // gone: if 4 dies have blocks and the second times out on its first page, dies 2, 3
            // and 4 all count as unreadable.
            struct Unjudged {
                const bool& judged;
                SortGrading& g;
                ~Unjudged() {
                    if (!judged) ++g.unreadable;
                }
            } unjudged{judged, g};
            if (gone) continue;
            const unsigned bank = idx % banks, lun = idx / banks;
            // Cleared before each read so that marks or records of the previous page cannot be
            // taken for this die's.
            std::fill(page.begin(), page.end(), 0);
            if (!rdt::ReadResultPage(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block, 0,
                                     page)) {
                if (!quiet) DebugTrace("[SORT]######## - Read rdt info tab fail (01)\n");
                // A drive that ran out a time-out is not asked for the other dies.
                gone = qd::transport::UnansweredCount(port) != mark;
                continue;
            }
            // Formatted from the raw bytes, before the page is parsed, and overwritten by each
            // further die that reads.
            std::snprintf(AP_INIState.sSortTimeText[dev], sizeof AP_INIState.sSortTimeText[dev],
                          "RDT Time : %2.2d:%2.2d:%2.2d\r\n", page[rdt::info::HOURS],
                          page[rdt::info::MINUTES], page[rdt::info::SECONDS]);
            // Bank and LUN come from the configured geometry, which may be larger than these fixed
            // arrays; such a die is still graded, just without its text.
            if (bank < MAX_BANKS && lun < MAX_LUNS) {
                char* text = SortDieInfoText[dev][ch][bank][lun];
                const char* id = reinterpret_cast<const char*>(&page[rdt::info::ID_TEXT]);
                const std::size_t n = strnlen(id, rdt::info::ID_TEXT_LENGTH);
                std::memcpy(text, id, n);
                text[n] = 0;
                auto& sn = SortDieRecord[dev][ch][bank][lun].sSN;
                sn.fill(0);
                // One byte less than the field, so the zeros filled in above still terminate a cut
                // serial.
                std::memcpy(sn.data(), id, std::min(n, sn.size() - 1));
            }
            std::string why, dropped;
            // A page without the marker and one with a marker but refused contents end alike, with
            // the die left unjudged; the test below only chooses the trace.
            const auto info = rdt::ParseInfoPage(pageBytes, &why, &dropped);
            if (!info) {
                if (!rdt::HasMark(pageBytes, rdt::info::MARKER)) {
                    if (!quiet) DebugTrace("[SORT]######## - This Die not find Mark page \n");
                } else {
                    DebugTrace("[SORT]######## - Info page refused: %s\n", why.c_str());
                }
                continue;
            }
            if (!dropped.empty()) DebugTrace("[SORT]######## - Info page capped: %s\n", dropped.c_str());
            // One block per slot, so the last die with a parsed info page decides what stays.
            std::copy(info->settings.begin(), info->settings.end(), SortRunSetting[dev]);
            if (mes) {
                mes->runTime = rdt::TimeText(info->hours, info->minutes, info->seconds);
                mes->settings = info->settings;
            }
            for (const rdt::RDT_DIRECTORY_ENTRY& e : info->directory) {
                if (e.type != rdt::DIR_DIE_INFO && e.type != rdt::DIR_ERRORS) continue;
                // An entry with firstPage 5 and pageCount 3 reads pages 5, 6 and 7. A time-out
                // ends the loop, while a read that merely failed moves on to the next page.
                for (unsigned k = 0; k < e.pageCount && !gone; ++k) {
                    std::fill(page.begin(), page.end(), 0);
                    const bool read =
                        rdt::ReadResultPage(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block,
                                            e.firstPage + k, page);
                    if (!read) gone = qd::transport::UnansweredCount(port) != mark;
                    if (e.type == rdt::DIR_DIE_INFO) {
                        if (!read) {
                            if (!quiet) DebugTrace("[SORT]######## - Read Factory Bad Block fail (01)\n");
                            continue;
                        }
                        dropped.clear();
                        const auto dif = rdt::ParseDifPage(pageBytes, &why, &dropped);
                        if (!dif) {
                            if (!quiet) DebugTrace("[SORT]######## - This Die not find DieInfo Mark page \n");
                            continue;
                        }
                        if (!dropped.empty())
                            DebugTrace("[SORT]######## - Die-info page capped: %s\n", dropped.c_str());
                        KeepDieRecords(dev, *dif);
                        // Every die counts: one flagged page marks the drive.
                        if (dif->flags != 0) g.flagged = true;
                        // A page without records leaves the earlier figures alone. These are the
                        // page's totals, not sums made here, so a later page replaces them; the
                        // casts keep the low 16 bits.
                        if (!dif->records.empty()) {
                            stat[0] = static_cast<uint16_t>(dif->totals[rdt::TOTAL_BAD]);
                            stat[1] = static_cast<uint16_t>(dif->totals[rdt::GRADING_TOTAL_ECC_FAIL]);
                            stat[2] = static_cast<uint16_t>(dif->totals[rdt::TOTAL_PROGRAM_FAIL]);
                            stat[3] = static_cast<uint16_t>(dif->totals[rdt::TOTAL_ERASE_FAIL]);
                            stat[4] = static_cast<uint16_t>(dif->totals[rdt::TOTAL_FACTORY_BAD]);
                            stat[8] = dif->temperature;
                            // A threshold of 0 switches its test off. Four tests fire at or above
                            // the limit and the thermal one fires below it: with Advance_PF 10 a
                            // count of 10 fires, with Advance_Thremal 40 a reading of 39 fires and
                            // 40 does not.
                            if (AP_RDT_Param.Advance_TH) {
                                struct Test {
                                    uint16_t threshold;
                                    bool fired;
                                    const char* line;
                                } tests[] = {
                                    {AP_RDT_Param.Advance_PF, stat[2] >= AP_RDT_Param.Advance_PF,
                                     "Advance_TH 1\n"},
                                    {AP_RDT_Param.Advance_ES, stat[3] >= AP_RDT_Param.Advance_ES,
                                     "Advance_TH 2\n"},
                                    {AP_RDT_Param.Advance_BBDr, stat[0] >= AP_RDT_Param.Advance_BBDr,
                                     "Advance_TH 5\n"},
                                    {AP_RDT_Param.Advance_Thremal, stat[8] < AP_RDT_Param.Advance_Thremal,
                                     "Advance_TH 6\n"},
                                    {AP_RDT_Param.Advance_ECC, stat[1] >= AP_RDT_Param.Advance_ECC,
                                     "Advance_TH 7\n"},
                                };
                                // Once per die record of the page, each firing test with its line.
                                for (std::size_t r = 0; r < dif->records.size(); ++r)
                                    for (const Test& t : tests)
                                        if (t.threshold != 0 && t.fired) {
                                            DebugTrace("%s", t.line);
                                            g.advanceFired = true;
                                        }
                            }
                        }
                        if (mes) mes->temperature = dif->temperature;
                        // KeepDieRecords has already stored all records of the page; this loop
                        // looks for the one that belongs to the die being walked.
                        for (const rdt::RDT_DIE_RECORD& r : dif->records) {
                            if (r.channel != ch || r.bank != bank || r.lun != lun) continue;
                            // As the result window: only the die's own record judges
                            // it, never another die's nor a page that lost it.
                            judged = true;
                            if (mes) {
                                MesDie& d = mes->dies[ch][idx];
                                d.flags = r.flags;
                                d.totalBad = r.totalBad;
                                d.factoryBad = r.factoryBad;
                                d.eraseFails = r.eraseFails;
                                d.programFails = r.programFails;
                                d.eccFails = r.eccFails;
                                d.planeBad = r.planeBad;
                                d.retryCount = r.retryCount;
                                mes->sumBad += r.totalBad;
                                mes->sumFactory += r.factoryBad;
                                mes->sumErase += r.eraseFails;
                                mes->sumProgram += r.programFails;
                                mes->sumEcc += r.eccFails;
                            }
                        }
                    } else {
                        // A lost error page costs list entries but does not touch judged, which
                        // depends on die-information pages alone.
                        if (!read) {
                            if (!quiet)
                                DebugTrace("[SORT]######## - Read Factory err info Block fail (01)\n");
                            continue;
                        }
                        dropped.clear();
                        const auto errors = rdt::ParseErrPage(pageBytes, &why, &dropped);
                        if (!dropped.empty()) DebugTrace("[SORT]######## - Error page capped: %s\n", dropped.c_str());
                        if (!errors) {
                            if (!quiet)
                                DebugTrace("[SORT]######## - This Die not find Err Info Mark page \n");
                            continue;
                        }
                        for (const rdt::RDT_ERR_RECORD& r : errors->records) {
                            // Records naming another die are left out, and so is whatever comes
                            // after the table is full. The log's own error list below has no such
                            // limit.
                            if (rdt::ListByteIs(r.die, ch, bank, lun) && SortBadTable[dev].size() < SORT_BAD_ENTRIES)
                                SortBadTable[dev].push_back({static_cast<uint8_t>(ch), static_cast<uint8_t>(bank),
                                                             static_cast<uint8_t>(lun), r});
                            // Taken from each record, whichever die it names, so the last one read
                            // stays. The third figure packs both loops: failLoop 3 and readLoop 2
                            // give 0x0203, or 515.
                            stat[5] = r.failLoop;
                            stat[6] = r.readLoop;
                            stat[7] = static_cast<uint16_t>(r.failLoop | r.readLoop << 8);
                            if (mes && rdt::ListByteIs(r.die, ch, bank, lun)) {
                                DebugTrace("hello: bErrorType = %x", r.type);
                                mes->dies[ch][idx].errors.push_back(r);
                            }
                        }
                    }
                }
            }
        }
    std::copy_n(stat, SORT_DEV_STAT_COUNT, g.stat.begin());
    // Dies skipped after the time-out are already in g.unreadable, so the code below takes them
    // into account.
    if (gone) DebugTrace("Port[%d] - The drive does not answer: result pages left unread\n", port);
    // The result window judges the drive by the same rule (sort_rules.h).
    g.code = rdt::GradeDies({g.found, g.missing, g.unreadable, g.flagged},
                            AP_RDT_Param.Advance_TH && g.advanceFired);
    return g;
}

} // namespace

SortGrading GetDeviceSortResult(uint8_t port, uint8_t dev) {
    return Grade(port, dev, nullptr);
}

SortGrading GetDeviceSortResult_ForDornik(uint8_t port, uint8_t dev) {
    // The port is checked here as well because MesLogPath indexes the port records before Grade
    // gets to make its own check.
    if (!AP_INIState.Mes_Log || port >= MAX_PORTS) return Grade(port, dev, nullptr);
    // Made before the grading, so the folder exists even if the scan then fails. An empty path
    // does not stop the grading, only the writing.
    const std::string path = MesLogPath(port);
    DebugTrace("[SORT]######## - Main Code Parse SortingResult Phy CH[%d]BK[%d]Die[%d]\n",
               AP_INIState.MaxPhyChannel, AP_INIState.MaxPhyBank, AP_FlashSet.ucDiePerCE);
    auto mes = std::make_unique<MesLog>();
    const SortGrading g = Grade(port, dev, mes.get());
    if (path.empty()) return g;
    // Both codes mean that no page was read, so mes holds nothing to print. The short text still
    // replaces an earlier log of the same name.
    if (g.code == SORT_RESULT_NONE || g.code == SORT_RESULT_SCAN_FAILED)
        WriteText(path, "RDT Result Not Exist!\r\n");
    else
        WriteText(path, MesText(port, *mes));
    return g;
}
