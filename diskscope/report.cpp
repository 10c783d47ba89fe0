/*
 * Builds a drive's report on disk: a fresh folder, timestamped file names, then framed sections
 * added one after another. Each added section reads the report back, extends it in memory and
 * replaces the file, so the file itself is the only state carried between calls. The closing
 * functions compare the titles written with the fixed section list and turn the gaps into text.
 * Failures come back as false or nullopt, not as exceptions of this code's own.
 */
#include "diskscope/report.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// What a text-mode write stores.
std::string TextMode(const std::string& s) {
    // Each "\n" gains a "\r" whatever stands before it, so "a\n" becomes "a\r\n" and an existing
    // "\r\n" becomes "\r\r\n".
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

} // namespace

std::optional<std::string> MakeReportFolder(const std::string& chosen, int driveNumber,
                                            const std::string& serial) {
    // With "1_AB12(0)" already present, drive 1 with serial AB12 gets "1_AB12(1)". After 10000
    // taken names the search gives up with nullopt.
    for (int k = 0; k < 10000; ++k) {
        char name[160];
        std::snprintf(name, sizeof name, "%lu_%s(%d)",
                      static_cast<unsigned long>(static_cast<uint32_t>(driveNumber)),
                      TrimBlanks(serial).c_str(), k);
        const auto safe = qd::platform::SafeFileName(name);
        if (!safe) return std::nullopt;
        const fs::path folder = fs::path(chosen) / *safe;
        std::error_code ec;
        if (fs::exists(folder, ec)) continue;
        // create_directories also returns false, with ec clear, when the folder already exists, so
        // only false together with an error counts as failure.
        if (!fs::create_directories(folder, ec) && ec) {
            DebugTrace("######### - cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
            return std::nullopt;
        }
        return folder.string();
    }
    return std::nullopt;
}

ReportFiles ReportFileNames(const std::string& folder, const std::tm& t) {
    char stamp[64];
    // tm_mon counts from 0, hence the + 1. Nothing is zero-padded: 5 March, 09:07:02 gives
    // "3_5_9_7_2".
    std::snprintf(stamp, sizeof stamp, "%d_%d_%d_%d_%d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return {folder + "/" + stamp + "_SystemInfo.txt", folder + "/" + stamp + "_UARTLogInfo.txt"};
}

bool CreateEmptyFile(const std::string& path) {
    return qd::platform::ReplaceFileContents(path, "");
}

std::string MemoText(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) {
        s += l;
        s += "\r\n";
    }
    return s;
}

bool AppendReportSection(const std::string& path, const std::string& title, const std::string& body) {
    if (path.empty()) return false;
    // The window and the bad-block thread add sections to one report: one
    // at a time, or a section would be lost between the read and the save.
    static std::mutex mu;
    const std::lock_guard lock(mu);
    std::string text;
    std::error_code ec;
    // A missing file starts as empty text. One that exists but cannot be read ends the call before
    // the replacement, which would otherwise discard its earlier sections.
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return false;
    }
    const std::string dashes(90, '-');
    // The title must bring its own "\n", or the second dash line would run on from it.
    text += TextMode("\r\n" + dashes + "\n" + title + dashes + "\n" + body);
    // The whole report again: a kill leaves it with or without the section.
    std::string error;
    if (qd::platform::ReplaceFileContents(path, text, &error)) return true;
    DebugTrace("######### - report section not written: %s\n", error.c_str());
    return false;
}

std::vector<std::string> MissingSections(const std::vector<std::string>& written) {
    std::vector<std::string> missing;
    // Titles must match exactly, including the final "\n". Order and duplicates in written do not
    // matter.
    for (const char* title : kReportSections)
        if (std::find(written.begin(), written.end(), title) == written.end()) missing.emplace_back(title);
    return missing;
}

namespace {

// "<lead> A, B" with each title's line end dropped.
std::string TitleList(const char* lead, const std::vector<std::string>& titles) {
    std::string text = lead;
    for (size_t i = 0; i < titles.size(); ++i) {
        std::string title = titles[i];
        if (!title.empty() && title.back() == '\n') title.pop_back();
        text += (i == 0 ? " " : ", ") + title;
    }
    return text;
}

} // namespace

Lines IncompleteReportLines(const std::vector<std::string>& stops, const std::vector<std::string>& missing,
                            const std::vector<std::string>& cut, const std::string& cause) {
    Lines lines(stops.begin(), stops.end());
    // All inputs empty give no lines at all.
    if (!missing.empty()) lines.push_back(TitleList("Not read:", missing));
    if (!cut.empty()) lines.push_back(TitleList("Read in part:", cut));
    if (!cause.empty()) lines.push_back("First failed read: " + cause);
    return lines;
}
