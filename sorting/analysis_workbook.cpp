/*
 * Turns the raw result files of one folder into a single workbook, reading just the fixed-size
 * header at the start of each. The folder is listed and sorted first, the output name is built
 * from the given time, and one pass over the list then reads a header, traces its figures and
 * writes its row. A file whose header cannot be read is noted in the result and the pass goes on,
 * while a failed create, close or rename ends the run with an error text. The result counts as
 * saved once the close and then the rename have succeeded.
 */
#include "sorting/analysis_workbook.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "sorting/sort_result.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace rdt {

namespace {

namespace fs = std::filesystem;

struct ColumnSpec {
    const char* header;
    double width;
};
// Array order is column order, and the row writer relies on it: column 0 takes the serial, column
// 1 the test result, and columns 2 to 20 take its numbers array in sequence. A column added or
// moved here needs the same change there.
constexpr ColumnSpec kColumns[] = {
    {"SN.", 20},           {"TestResult", 9},     {"Channel", 8},     {"Bank", 6},
    {"Lun", 6},            {"TotalBadNum", 13},   {"EraseFailNum", 13}, {"ProgramFailNum", 15},
    {"ECCFailNum", 12},    {"FactoryBadNum", 15}, {"Plane0Num", 10},  {"Plane1Num", 10},
    {"Plane2Num", 10},     {"Plane3Num", 10},     {"PlaneMaxBad", 12}, {"tErase_SLC", 10},
    {"tErase", 6},         {"tProg_SLC", 10},     {"tProg", 6},       {"tRead_SLC", 10},
    {"tRead", 6},
};

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would give where char is signed. A name that is just ".bin" passes here and is dropped
// by the caller's dot test.
bool EndsWithBin(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".bin";
}

// The first 94 bytes of a raw file; nullopt when it cannot be opened or is
// shorter.
std::optional<RDT_RAW_HEADER> ReadHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<uint8_t, RAW_HEADER_BYTES> b{};
    in.read(reinterpret_cast<char*>(b.data()), b.size());
    // The byte count tells a full header from a cut one. A longer file is fine, since nothing past
    // the header is read.
    if (in.gcount() != static_cast<std::streamsize>(b.size())) return std::nullopt;
    return GetRawHeader(b);
}

} // namespace

std::vector<std::string> ListAnalysisFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep this from throwing: a folder that cannot be opened gives an empty
    // list, and an error midway ends the loop with the names found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !EndsWithBin(name)) continue;
        std::error_code sec;
        if (!it->is_regular_file(sec)) continue;
        names.push_back(name);
    }
    // Directory order is arbitrary: rows follow the names.
    std::sort(names.begin(), names.end());
    // Plain concatenation, so folder must bring its own '/'. The sort above compares characters,
    // not numbers: "10.bin" comes before "9.bin".
    for (std::string& n : names) n = folder + n;
    return names;
}

std::string AnalysisWorkbookName(const std::string& folder, const std::tm& when) {
    char name[64];
    // tm_mon counts from 0, hence the + 1: tm_mon 2 and tm_mday 5 at 14:07:09 give
    // "0305_140709_RDTAnalysis.xls". The year is left out, and two runs within one second get the
    // same path.
    std::snprintf(name, sizeof name, "%02d%02d_%02d%02d%02d_RDTAnalysis.xls", when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min, when.tm_sec);
    return folder + name;
}

AnalysisResult ParsingAnalysisRawFile(const std::vector<std::string>& files, const std::string& path) {
    AnalysisResult r;
    r.path = path;
    DebugTrace("ucRawFileNum = %d , Excelname = %s \n", static_cast<int>(files.size()), path.c_str());
    // The library writes the file at its close: into a temporary name beside
    // it, renamed once closed, so a kill leaves no cut workbook.
    qd::platform::PendingFile pending(path);
    // An empty temporary path takes the same error exit as a failed workbook_new.
    lxw_workbook* book = pending.TempPath().empty() ? nullptr : workbook_new(pending.TempPath().c_str());
    if (!book) {
        r.error = "Cannot create the workbook " + path;
        return r;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    for (lxw_col_t c = 0; c < std::size(kColumns); ++c) {
        worksheet_set_column(sheet, c, c, kColumns[c].width, nullptr);
        worksheet_write_string(sheet, 0, c, kColumns[c].header, nullptr);
    }
    const std::string stars(130, '*');
    for (std::size_t n = 0; n < files.size(); ++n) {
        const auto h = ReadHeader(files[n]);
        if (!h) {
            // Its row stays empty, as for a file that cannot be opened.
            r.unread.push_back(files[n]);
            continue;
        }
        DebugTrace("%s \n", stars.c_str());
        DebugTrace("Analysis_ListView->Items(%d) = %s \n", static_cast<int>(n), files[n].c_str());
        DebugTrace("TestResult = %d \n", h->ucFailFlags);
        DebugTrace("[SORT]######## - Ch = %d, Bank = %d, LUN = %d\n", h->ucChannel, h->ucBankLun, h->ucLun);
        DebugTrace("[SORT]######## - TotalBadNum = %d, EraseFailNum = %d, ProgramFailNum = %d, ECCFailNum = %d, "
                   "FactoryBadNum = %d \n",
                   h->wTotalBad, h->wEraseFail, h->wProgramFail, h->wEccFail, h->wFactoryBad);
        DebugTrace("[SORT]######## - Plane0Num = %d, Plane1Num = %d, Plane2Num = %d, Plane3Num = %d\n",
                   h->wPlaneBad[0], h->wPlaneBad[1], h->wPlaneBad[2], h->wPlaneBad[3]);
        // Rows follow the file's index, not the number of rows written: with three files and the
        // second unreadable, rows 1 and 3 are filled and row 2 stays blank. Row 0 holds the
        // headers.
        const auto row = static_cast<lxw_row_t>(n + 1);
        const uint16_t planeMax = *std::max_element(h->wPlaneBad.begin(), h->wPlaneBad.begin() + 4);
        // Traced just when one of planes 0 to 2 exceeds plane 3; the cell gets the maximum either
        // way.
        if (planeMax > h->wPlaneBad[3]) DebugTrace("[SORT]######## - wPlaneMaxBad = %d\n", planeMax);
        // The serial is the drive's bytes: control bytes and broken UTF-8
        // would leave the workbook's XML unreadable.
        worksheet_write_string(sheet, row, 0, qd::platform::ShowControlBytes(RawHeaderSn(*h)).c_str(), nullptr);
        // The column mixes types: text for zero flags, else the flag value as a number.
        if (h->ucFailFlags == 0)
            worksheet_write_string(sheet, row, 1, "Pass", nullptr);
        else
            worksheet_write_number(sheet, row, 1, h->ucFailFlags, nullptr);
        const double numbers[] = {
            double(h->ucChannel),    double(h->ucBankLun),    double(h->ucLun),        double(h->wTotalBad),
            double(h->wEraseFail),   double(h->wProgramFail), double(h->wEccFail),     double(h->wFactoryBad),
            double(h->wPlaneBad[0]), double(h->wPlaneBad[1]), double(h->wPlaneBad[2]), double(h->wPlaneBad[3]),
            double(planeMax),        double(h->ucEraseSLC),   double(h->ucErase),      double(h->wProgSLC),
            double(h->wProg),        double(h->wReadSLC),     double(h->wRead),
        };
        for (lxw_col_t c = 0; c < std::size(numbers); ++c)
            worksheet_write_number(sheet, row, static_cast<lxw_col_t>(c + 2), numbers[c], nullptr);
    }
    DebugTrace("%s \n", stars.c_str());
    // Closing also frees the book, on failure too, so neither book nor sheet may be used from here
    // on.
    const lxw_error e = workbook_close(book);
    if (e != LXW_NO_ERROR) {
        r.error = lxw_strerror(e);
        DebugTrace("RDTAnalysis - save failed: %s\n", r.error.c_str());
        return r;
    }
    if (!pending.Commit(&r.error)) {
        DebugTrace("RDTAnalysis - save failed: %s\n", r.error.c_str());
        return r;
    }
    r.saved = true;
    return r;
}

// A folder without matching files still yields a workbook, holding just the header row.
AnalysisResult LoadAnalysisFile(const std::string& folder, const std::tm& when) {
    const std::vector<std::string> files = ListAnalysisFiles(folder);
    DebugTrace("AnalysisFile Num = %d \n", static_cast<int>(files.size()));
    DebugTrace("1.Analysis_ListView->Items(0) = %s \n", files.empty() ? "" : files[0].c_str());
    return ParsingAnalysisRawFile(files, AnalysisWorkbookName(folder, when));
}

} // namespace rdt
