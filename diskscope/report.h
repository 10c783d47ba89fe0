// The report files of Save: one folder per drive below the chosen folder,
// the report file and the (empty) UART log file, and the section frame every
// page appends with.
#pragma once

#include "diskscope/info_text.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Creates "<chosen>/<drive number>_<serial>(k)" with the smallest free k.
// The serial is trimmed and made safe as one path component; nullopt when no
// such name can be made or the folder cannot be created.
std::optional<std::string> MakeReportFolder(const std::string& chosen, int driveNumber,
                                            const std::string& serial);

struct ReportFiles {
    std::string systemInfo, uartLog;
};
ReportFiles ReportFileNames(const std::string& folder, const std::tm& local);
// Creates (or empties) a file, replaced whole; false when it cannot be
// written.
bool CreateEmptyFile(const std::string& path);

// The memo text of the lines: each line followed by "\r\n" (a line holding
// "\r\n" is several memo lines).
std::string MemoText(const Lines& lines);

// Appends "\r\n", 90 '-' and "\n", the title, the dash line and the body, as
// a text-mode write stores them (every "\n" becomes "\r\n"). The file is
// replaced whole with the section added, so a kill leaves the report with or
// without it, never cut. False when the file cannot be read or written (the
// section is skipped).
bool AppendReportSection(const std::string& path, const std::string& title, const std::string& body);

// The report's sections, in the order one run writes them (the last, "Bad
// Block Info", from the drive's analysis): a report is complete only when
// it holds every one.
inline constexpr std::array<const char*, 8> kReportSections = {
    "Device Info\n",     "SSD Info\n",   "Flash Info\n",    "SMART / Health Information\n",
    "Vendor SMART Information\n", "EraseCount\n", "FW Param Info\n", "Bad Block Info\n"};
// The titles of kReportSections that `written` (the titles of the sections
// written, as passed to AppendReportSection) lacks, in report order.
std::vector<std::string> MissingSections(const std::vector<std::string>& written);
// The body of the "Report incomplete" section: each message that stopped
// the pages, then "Not read: " and the missing sections' titles, "Read in
// part: " and the titles of the sections written while a read of their
// page failed, then the cause of the first read that failed ("First failed
// read: ..."), each line only when it has something to say.
Lines IncompleteReportLines(const std::vector<std::string>& stops, const std::vector<std::string>& missing,
                            const std::vector<std::string>& cut, const std::string& cause);
