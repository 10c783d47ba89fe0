// The report files of Save: one folder per drive below the chosen folder,
// the report file and the (empty) UART log file, and the section frame every
// page appends with.
#pragma once

#include "diskscope/info_text.h"

#include <ctime>
#include <optional>
#include <string>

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
