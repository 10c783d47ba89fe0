// "Create RDT Analysis File": the raw result files of a folder (their
// 94-byte RDT_RAW_HEADER) listed and written as one workbook beside them,
// one row per file (libxlsxwriter; the name keeps its ".xls" ending, the
// content is the Office Open XML workbook).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace rdt {

// The folder's regular files ending in ".bin" (any case), dot-files left
// out, sorted by name. folder ends in '/'.
std::vector<std::string> ListAnalysisFiles(const std::string& folder);

// "%s%02d%02d_%02d%02d%02d_RDTAnalysis.xls" in the folder.
std::string AnalysisWorkbookName(const std::string& folder, const std::tm& when);

struct AnalysisResult {
    bool saved = false;
    std::string path;  // the workbook
    std::string error; // libxlsxwriter's text when the save failed
    std::vector<std::string> unread; // files without a row (unopenable or shorter than 94 bytes)
};

// Writes the workbook of the listed files (every one of them) to path.
AnalysisResult ParsingAnalysisRawFile(const std::vector<std::string>& files, const std::string& path);

// Lists the folder and writes its workbook named by when.
AnalysisResult LoadAnalysisFile(const std::string& folder, const std::tm& when);

} // namespace rdt
