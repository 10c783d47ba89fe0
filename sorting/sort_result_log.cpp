// The result window's "Sorting_Log/" run folder, written from a parse's
// record. Every line ends in CR LF (outside line tools read these files);
// the three rule lines are 74 '=', 217 and 55 '-'.
#include "sorting/sort_result.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "sorting/rdt_text.h"
#include "sorting/sort_rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace rdt {

namespace {

// Run compares only the run folder's own length with this, before any file name is added. A longer
// path is reported and the writing goes on.
constexpr std::size_t kMaxPathLength = 260;
const std::string kRule74(74, '=');
const std::string kDash55(55, '-');
const std::string kDash217(217, '-');

// The whole file or, after a kill, the one before: never a cut one.
void WriteFile(const std::string& path, const void* data, std::size_t n) {
    // A failed write is traced and then dropped. The callers get no result back, so one lost file
    // does not stop the files after it.
    std::string error;
    if (!qd::platform::ReplaceFileContents(path, std::string_view(static_cast<const char*>(data), n), &error))
        DebugTrace("%s\n", error.c_str());
}
void WriteFile(const std::string& path, const std::string& text) {
    WriteFile(path, text.data(), text.size());
}

// Eight block texts: "0x%04x" of unit x planes + p for a bad plane, six
// blanks for the others.
std::string BlockTexts(uint16_t unit, const std::array<uint8_t, 8>& bad, unsigned planes) {
    // Example: unit 0x0102 with 4 planes and only bad[1] set gives 0x0102 * 4 + 1, so the second
    // column reads 0x0409 and the other seven are blank. All eight columns are written whatever
    // the plane count, which keeps the commas in the same places on each line.
    std::string out;
    for (unsigned p = 0; p < 8; ++p) {
        if (p) out += ',';
        if (bad[p])
            AppendF(out, "0x%04x", unit * planes + p); // whole: a wide flash's blocks pass 0xFFFF
        else
            out += "      ";
    }
    return out;
}

// Same columns for errors whose block numbers already stand in the record, one for each plane.
// NO_PLANE_BLOCK marks a plane without a block and gives the six blanks.
std::string BlockTexts(const std::array<uint32_t, 8>& blocks) {
    std::string out;
    for (unsigned p = 0; p < 8; ++p) {
        if (p) out += ',';
        if (blocks[p] != NO_PLANE_BLOCK)
            AppendF(out, "0x%04x", static_cast<unsigned>(blocks[p]));
        else
            out += "      ";
    }
    return out;
}

// Wraps the appending call so that the setting lines can be used as a value in the += chains of
// the reports.
std::string SettingLines(const RDT_RUN_SETTING& s, unsigned flashType) {
    std::string out;
    AppendSettingLines(out, s, flashType);
    return out;
}

// Holds references to all its inputs, so they must outlive it; WriteSortingResultLog builds and
// runs it in one expression. The result is held non-const because Run and Folder add messages to
// it and Run stores the memo log path.
class LogWriter {
  public:
    LogWriter(uint8_t port, const SortGeometry& g, const SortDieMaps& maps, const SortResultBlocks& blocks,
              const SortParseSettings& s, SortParseResult& r)
        : port_(port), g_(g), maps_(maps), blocks_(blocks), s_(s), r_(r) {}
    void Run();

  private:
    // A path that already exists counts as success, so later runs can share the root. mkdir makes
    // one level only, which is why Run creates parents before their subfolders. The message goes
    // into the result even when quiet; quiet silences only the trace.
    bool Folder(const std::string& path, const char* message, const char* trace) {
        if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
        r_.messages.push_back(message);
        if (!s_.quiet) DebugTrace("%s", trace);
        return false;
    }
    void BbFile(const char* folder, const char* prefix, const char* head, unsigned ch, unsigned bank, unsigned lun,
                const std::vector<_FactoryBadMessage>& list);
    void DieFiles(unsigned ch, unsigned idx);

    uint8_t port_;
    const SortGeometry& g_;
    const SortDieMaps& maps_;
    const SortResultBlocks& blocks_;
    const SortParseSettings& s_;
    SortParseResult& r_;
    // Run folder with a trailing '/', set by Run once that folder exists. BbFile and DieFiles put
    // it before their own paths, so neither may be called earlier.
    std::string run_;
};

// The path is built by plain joining, so folder must bring its own trailing '/'. An empty list
// still gives a file, holding just the die line and the head.
void LogWriter::BbFile(const char* folder, const char* prefix, const char* head, unsigned ch, unsigned bank,
                       unsigned lun, const std::vector<_FactoryBadMessage>& list) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_CH%01d_BK%01d(L%01d).ms0", prefix, ch, bank, lun);
    std::string text;
    AppendF(text, "CH: %d, BK: %d, Lun: %d\r\n", ch, bank, lun);
    text += head;
    for (const _FactoryBadMessage& m : list)
        AppendF(text, "Ch:%d Bank:%d LUN:%d\tunit:0x%04x  block:%s\r\n", ch, bank, lun, m.wBlockUnit,
                BlockTexts(m.wBlockUnit, m.ucPlane, g_.planes).c_str());
    WriteFile(run_ + folder + name, text);
}

// Writes three files for one die. idx counts banks first and then luns: with 4 banks, idx 5 is
// bank 1 of lun 1. Any set fail flag puts "Fail" at the front of all three names, so the verdict
// can be seen in a folder listing.
void LogWriter::DieFiles(unsigned ch, unsigned idx) {
    const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
    const RDT_RAW_HEADER& d = r_.DieSummary[ch][bank][lun];
    const char* pf = d.ucFailFlags ? "Fail" : "Pass";
    std::string head;
    AppendF(head, "CH: %d, BK: %d, Lun: %d\r\n", ch, bank, lun);
    char name[80];
    std::snprintf(name, sizeof name, "%s_EraseBad_CH%01d_BK%01d(L%01d).ms0", pf, ch, bank, lun);
    // The two SORT_BadBlock files get their headings only; no entries are added to them here.
    WriteFile(run_ + "SORT_BadBlock/" + name, head + "====================Erase Bad====================\r\n");
    std::snprintf(name, sizeof name, "%s_SORTBad_CH%01d_BK%01d(L%01d).ms0", pf, ch, bank, lun);
    WriteFile(run_ + "SORT_BadBlock/" + name, head + "====================SORT Bad====================\r\n");

    std::string t = head;
    t += "====RDT Setting===\r\n";
    t += SettingLines(r_.runSetting, g_.flashType);
    t += "====Tprogram Time===\r\n";
    AppendF(t,
            "Ch:%d Bank:%d LUN:%d\tErase_SLC:0x%04x, Erase:0x%04x, Prog_SLC:0x%04x, Read_SLC:0x%04x, Prog:0x%04x, "
            "Read:0x%04x\r\n",
            ch, bank, lun, d.ucEraseSLC, d.ucErase, d.wProgSLC, d.wReadSLC, d.wProg, d.wRead);
    t += "===Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B.===\r\n";
    AppendF(t, "%d / %d / %d / %d / %d \r\n", d.wTotalBad, d.wEraseFail, d.wProgramFail, d.wEccFail, d.wFactoryBad);
    AppendF(t, "Retry Count : %d\r\n", static_cast<int>(d.dwRetryCount));
    t += "====Plane Bad Block Number(P0/P1/P2/P3/P4/P5/P6/P7)====\r\n";
    AppendF(t, "%d / %d / %d / %d / %d / %d / %d / %d \r\n", d.wPlaneBad[0], d.wPlaneBad[1], d.wPlaneBad[2],
            d.wPlaneBad[3], d.wPlaneBad[4], d.wPlaneBad[5], d.wPlaneBad[6], d.wPlaneBad[7]);
    t += "====RDT Test Error Code====\r\n";
    // Flags of 0 give the pass line and 0xFF the not-finished line. The code table covers all
    // eight bits, so this section always has at least one line.
    t += RdtCodeLines(d.ucFailFlags);
    t += kDash55 + "\r\n";
    AppendF(t, "TOTAL TIME : %s\r\n", r_.sRunTime.c_str());
    t += kDash55 + "\r\n";
    t += "====ERROR TYPE====\r\n";
    AppendF(t, "0 : ECC Fail (Threshold: %d)\r\n", r_.runSetting[run::SLC_LDPC_TH]);
    t += "1 : ECC FAIL\r\n2 : PROGRAM FAIL\r\n3 : ERASE FAIL\r\n4 : EMPTY PAGE FAIL\r\n5 : NOT EMPTY PAGE FAIL\r\n"
         "6 : DATA PATH FAIL\r\n7 : PROGRAM DMA TIMEOUT\r\n8 : READ NAND TIMEOUT\r\n9 : READ DMA DATA TIMEOUT\r\n"
         "A : T program\r\n";
    t += kDash55 + "\r\n";
    t += "====ACTION====\r\n0 : POST READ\r\n1 : PROGRAM\r\n2 : ERASE\r\n3 : EMPTY READ\r\n4 : PARTIAL READ\r\n"
         "5 : DISTURB READ\r\n6 : PAGE READ\r\n7 : DATA PATH TEST\r\n8 : 4P PROGRAM\r\n9 : 4P READ\r\n"
         "A : 4P ERASE\r\n";
    t += kDash55 + "\r\n";
    t += head;
    t += "====================RDT Bad====================\r\n";
    // The record keeps the errors of all dies in one list. Each die file filters it by channel,
    // bank and lun and keeps the list's order.
    for (const _ErrorMessage& m : r_.errors) {
        if (m.ucChannel != ch || m.ucBank != bank || m.ucLun != lun) continue;
        std::string unit;
        AppendF(unit, "0x%04x", m.wBlockUnit);
        AppendF(t,
                "Ch:%d Bank:%d LUN:%d  unit:%s  block:%s  Page:0x%04x  MaxErrBit:%3d  ErrorType:%d  Action:%d  "
                "FailLoop:%d  ReadLoop:%d   TSAD:%d  Time:%s\r\n",
                ch, bank, lun, unit.c_str(), BlockTexts(m.wPlaneBlock).c_str(), m.wPage, m.ucMaxErrBit,
                m.ucErrorType, m.ucAction, m.wFailLoop, m.ucReadLoop, m.wTSAD, m.sTime.c_str());
    }
    std::snprintf(name, sizeof name, "%s_RDTBad_CH%01d_BK%01d(L%01d).ms0", pf, ch, bank, lun);
    WriteFile(run_ + "RDT_BadBlock/" + name, t);
}

// Checks both names that hold flash text, makes the folders, then writes the raw dumps, the lists
// of each die and the reports. The summary text grows in memory meanwhile. A refused name returns
// before the run folder is made, so at most the root folder is left behind.
void LogWriter::Run() {
    const std::string root = s_.toolDir + "Sorting_Log/";
    // The result is not tested: without the root the run folder below cannot be made either, and
    // that failure does end the run.
    Folder(root, "Cannot create root directory 0 .", "[SORT]######## - create dir Fail(00) !!\n");
    std::string name;
    const std::tm& st = s_.start;
    // Example: a start on 5 March at 14:07:09 on port 2 gives "0305_140709_Port02_" before the
    // serial text. tm_mon counts from 0, hence the + 1. There is no year in the name.
    AppendF(name, "%02d%02d_%02d%02d%02d_Port%02d_", st.tm_mon + 1, st.tm_mday, st.tm_hour, st.tm_min, st.tm_sec,
            port_);
    name += s_.snText;
    // The serial-number text comes from the flash: it names a folder only
    // when it is a safe name.
    const auto safe = qd::platform::SafeFileName(name);
    if (!safe) {
        DebugTrace("[SORT]######## - Run folder name refused, no sorting log\n");
        return;
    }
    const std::string summaryName = s_.snText + "_TotalResult.ms1";
    // Checked separately because this name starts with the serial text itself, without the date
    // and port in front of it.
    const auto safeSummary = qd::platform::SafeFileName(summaryName);
    if (!safeSummary) {
        DebugTrace("[SORT]######## - Total result name refused, no sorting log\n");
        return;
    }
    // Only this folder is a condition for going on. When one of the subfolders below fails, that
    // adds its message and the run continues.
    if (!Folder(root + *safe, "Cannot create openfile directory 1 .", "[SORT]######## - create dir Fail(01) !!\n"))
        return;
    run_ = root + *safe + "/";
    Folder(run_ + "All_BadBlock", "Cannot create All_BadBlock directory.",
           "[SORT]######## - create dir Fail(03) !!\n");
    Folder(run_ + "Factory_BadBlock", "Cannot create Factory Bad directory.",
           "[SORT]######## - create dir Fail(04) !!\n");
    Folder(run_ + "RDT_BadBlock", "Cannot create RDT Bad directory.", "[SORT]######## - create dir Fail(05) !!\n");
    Folder(run_ + "SORT_BadBlock", "Cannot create SORT Bad directory.", "[SORT]######## - create dir Fail(10) !!\n");
    if (s_.dumpDebugFile)
        Folder(run_ + "RawData", "Cannot create Raw directory.", "[SORT]######## - create dir Fail(07) !!\n");
    // Made beside the run folders, not inside this one, so all runs share it.
    Folder(root + "AnalysisData", "Cannot create AnalysisData directory.",
           "[SORT]######## - create dir Fail(06) !!\n");
    Folder(run_ + "Die", "Cannot create Die directory.", "[SORT]######## - create dir Fail(08) !!\n");
    Folder(run_ + "ECC_INFO", "Cannot create ECC_INFO directory.",
           "[SORT]######## - create ECC_INFO dir Fail(09) !!\n");
    // Tells the caller where the RDT files lie. On the earlier returns the field keeps the value
    // it had.
    r_.memoLogPath = run_ + "RDT_BadBlock/";
    if (!s_.quiet) DebugTrace("[SORT]######## - Pathlength = %d \n", static_cast<int>(run_.size()));
    // A path of exactly 260 characters passes and 261 is reported. The report does not end the
    // run.
    if (run_.size() > kMaxPathLength) {
        r_.messages.push_back("Path length too long!");
        if (!s_.quiet) DebugTrace("[SORT]######## - create dir Fail(02) !!\n");
    }

    // Raw dumps and the per-die lists, in the order the parse met them.
    for (const SortRawDump& dump : r_.rawDumps) WriteFile(run_ + "RawData/" + dump.name, dump.bytes.data(), dump.bytes.size());
    // idx runs over bank and lun together, with the bank changing fastest.
    for (unsigned ch = 0; ch < g_.channels; ++ch)
        for (unsigned idx = 0; idx < g_.BankIndexes(); ++idx) {
            // The summary loop below uses the same test, so the lists and the summary rows cover
            // the same dies.
            if (!SortDiePresent(g_, maps_, blocks_, ch, idx)) continue;
            const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
            const SortDieLists& l = r_.dieLists[ch][idx];
            // The flags decide, not the list sizes: a list marked as written but without entries
            // still gets its file with the headings.
            if (l.factoryWritten)
                BbFile("Factory_BadBlock/", "FactoryBB", "====================Factory Bad====================\r\n",
                       ch, bank, lun, l.factory);
            if (l.allWritten)
                BbFile("All_BadBlock/", "AllBB", "====================TEST ECC Bad====================\r\n", ch,
                       bank, lun, l.all);
            if (l.eccDumpWritten) {
                char dump[80];
                // BK here is the combined idx, unlike the other names, and the brackets hold the
                // result block. With 2 banks, idx 2 gives BK2 although it is bank 0 of lun 1.
                std::snprintf(dump, sizeof dump, "ECCInfo_CH%01d_BK%01d(Block%d).raw", ch, idx, blocks_[ch][idx]);
                WriteFile(run_ + "ECC_INFO/" + dump, l.eccDump.data(), l.eccDump.size());
            }
        }

    std::string sum = "====Error Code====\r\n"
                      "P05 : BadBlock over spec\r\n"
                      "P07 : ECC fail Occur\r\n"
                      "P22 : Program Over Spec\r\n"
                      "P23 : Erase Over Spec\r\n";
    sum += kRule74 + "\r\n\r";
    AppendF(sum, "Total CH:%2d, Total BK:%2d, %d LUN, Total BLKs(+Extend):%5d, ExtendBLKs:%3d\r\n", g_.channels,
            g_.BankIndexes(), g_.lunsPerCe, g_.blocks, g_.extendBlocks);
    sum += kRule74 + "\r\n\r\n";
    sum += SettingLines(r_.runSetting, g_.flashType);
    sum += kRule74 + "\r\n\r\n";
    sum += "Result\tCH\tBK(Lun)\tFactory Bad\t  Total Bad\t\tRead Bad\t\tProgram Bad\t  Erase Bad\t\r\n";
    sum += kDash217 + "\r\n";
    for (unsigned ch = 0; ch < g_.channels; ++ch)
        for (unsigned idx = 0; idx < g_.BankIndexes(); ++idx) {
            if (!SortDiePresent(g_, maps_, blocks_, ch, idx)) continue;
            const unsigned bank = idx % g_.banks, lun = idx / g_.banks;
            const RDT_RAW_HEADER& d = r_.DieSummary[ch][bank][lun];
            // The counts follow the order of the head line above, so wEccFail is what stands under
            // "Read Bad".
            AppendF(sum, "%4s\t%d\t%d(%d)\t%6d\t   \t%6d  \t%6d  \t%6d  \t%6d\t\r\n", d.ucFailFlags ? "Fail" : "Pass",
                    ch, bank, lun, d.wFactoryBad, d.wTotalBad, d.wEccFail, d.wProgramFail, d.wEraseFail);
            AppendF(sum, "Retry Count : %d\r\n", static_cast<int>(d.dwRetryCount));
            sum += kDash217 + "\r\n";
            // Row and die files are made in the same pass from the same flags, so the verdict in
            // the row matches the one in the file names.
            DieFiles(ch, idx);
        }
    // Written after all die files, so a run that is cut off earlier leaves no new summary.
    WriteFile(run_ + *safeSummary, sum);
}

} // namespace

// LogWriter takes remainders by the bank count and indexes the record's arrays by the geometry, so
// a geometry that CheckSortGeometry objects to is dropped here, without a message or a file. On
// the way through, result gains messages and the memo log path.
void WriteSortingResultLog(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                           const SortResultBlocks& blocks, const SortParseSettings& settings,
                           SortParseResult& result) {
    if (CheckSortGeometry(geometry)) return;
    LogWriter(port, geometry, maps, blocks, settings, result).Run();
}

} // namespace rdt
