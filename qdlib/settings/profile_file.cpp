/*
 * Reads and edits profile texts in which names match without regard to case and blanks around
 * names and values do not count. Loading parses a text into sections and entries that the lookups
 * then search. Writing does not use that parsed form: it edits the text itself, so comments, order
 * and line ends outside the change survive, and then replaces the file in one step. Both sides
 * split lines and compare names with the same helpers, so a key the writer sets is the one a later
 * load finds.
 */
#include "qdlib/settings/profile_file.h"

#include "qdlib/settings/ini_engine.h"

#include <algorithm>
#include <filesystem>
#include <strings.h>

#include <string>
#include <vector>

namespace qd::settings {
namespace {

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The lengths are compared first because strncasecmp looks at the given count only; without that,
// "Key" would match the start of "Key2".
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The UTF-8 byte-order mark an editor may put before the first section; it is
// no part of the first line and is written back as it came.
std::string_view SkipBom(std::string_view text) {
    // A text shorter than the mark just gives a shorter substr, which compares unequal.
    return text.substr(0, kBom.size()) == kBom ? text.substr(kBom.size()) : text;
}

// One line from at: its body and its line end (LF, CR LF, or a lone CR, as
// older editors write; empty at the end of the text).
struct TextLine {
    // Both are views into the text, and body plus end of all lines in order gives back the text
    // exactly. The writers rely on this.
    std::string_view body;
    std::string_view end;
};
// The first CR or LF from at (the text's size when none). Two memchr scans
// of a window at a time: find_first_of tests each byte against the set, and
// a scan of the whole rest for each line would be quadratic in a file of one
// kind of line end only.
std::size_t LineEnd(std::string_view text, std::size_t at) {
    constexpr std::size_t kWindow = 256;
    for (std::size_t from = at; from < text.size(); from += kWindow) {
        const std::string_view w = text.substr(from, kWindow);
        const std::size_t lf = w.find('\n');
        // The CR is looked for only before the LF, so the earlier of the two wins: in "a\r\nb" the
        // LF is at 2, the CR at 1, and the hit is 1. npos is the largest value, so min gives it
        // only when both are absent.
        const std::size_t hit = std::min(lf, w.substr(0, lf).find('\r'));
        if (hit != std::string_view::npos) return from + hit;
    }
    return text.size();
}

// Moves at past the line end, by at least one byte while text is left, so the callers' loops
// finish. The byte after a CR is looked up in the whole text, so a CR LF split between two windows
// still counts as one end. "a\r\rb" gives "a", an empty line, then "b".
TextLine NextTextLine(std::string_view text, std::size_t& at) {
    const std::size_t stop = LineEnd(text, at);
    std::size_t next = stop;
    if (next < text.size()) next += text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1;
    const TextLine line{text.substr(at, stop - at), text.substr(stop, next - stop)};
    at = next;
    return line;
}

} // namespace

bool ProfileFile::Load(std::string_view path, std::string* error) {
    // Cleared before the read, so a failed load leaves no sections from an earlier file.
    sections_.clear();
    std::string text;
    if (!ReadTextFile(path, text, error)) return false;
    LoadText(text);
    return true;
}

void ProfileFile::LoadText(std::string_view text) {
    sections_.clear();
    text = SkipBom(text);
    // Points into sections_, which may move its elements when it grows; that is harmless because
    // current is set anew by the same statement that adds one.
    Section* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view line = Trim(NextTextLine(text, pos).body);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            const std::string_view name = Trim(line.substr(1, close - 1));
            current = nullptr;
            // A repeated header continues the section already stored, so names in sections_ stay
            // unique.
            for (auto& s : sections_)
                if (SameName(s.name, name)) current = &s;
            if (!current) current = &sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        // Splits at the first "=", so "a=b=c" is key "a" with value "b=c". Lines ahead of the
        // first section are dropped.
        const std::size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // Strips one matching pair of quotes after trimming, so blanks inside the quotes are kept.
        // The size test keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first of several equal keys wins, also across repeated headers.
        bool seen = false;
        for (const auto& e : current->entries)
            seen = seen || SameName(e.key, key);
        if (!seen) current->entries.push_back(Entry{std::string(key), std::string(value)});
    }
}

// Can stop at the first section that matches, since loading keeps names unique. The pointer is
// good until the next load clears the sections.
const ProfileFile::Entry* ProfileFile::Find(std::string_view section, std::string_view key) const {
    for (const auto& s : sections_) {
        if (!SameName(s.name, section)) continue;
        for (const auto& e : s.entries)
            if (SameName(e.key, key)) return &e;
        return nullptr;
    }
    return nullptr;
}

std::vector<std::string> ProfileFile::SectionNames() const {
    std::vector<std::string> names;
    for (const auto& s : sections_)
        names.push_back(s.name);
    return names;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
    return Find(section, key) != nullptr;
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view def) const {
    const Entry* e = Find(section, key);
    // A key with an empty value returns the empty text; def is for a missing key only.
    return e ? e->value : std::string(def);
}

bool WriteProfileStrings(std::string_view path, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& keys, std::string* error,
                         SectionWrite mode) {
    std::string text;
    std::error_code ec;
    // A missing file starts as an empty text, but one that exists and cannot be read ends the call
    // here, before it could be replaced by the new keys alone.
    if (std::filesystem::exists(std::string(path), ec) && !ReadTextFile(path, text, error)) return false;
    // Erasing first means the first key set below creates the section again at the end of the
    // text.
    if (mode == SectionWrite::Replace) text = EraseProfileSection(text, section);
    for (const auto& [key, value] : keys)
        text = SetProfileValue(text, section, key, value);
    // All keys are set in memory first, so the file is replaced once, with all of them or not at
    // all.
    return ReplaceFileContents(path, text, error);
}

bool WriteProfileString(std::string_view path, std::string_view section, std::string_view key,
                        std::string_view value, std::string* error) {
    return WriteProfileStrings(path, section, {{std::string(key), std::string(value)}}, error);
}

// Returns a new text by one of three ways: the key's line is replaced, a line is added to the
// section, or the section is appended.
std::string SetProfileValue(std::string_view whole, std::string_view section, std::string_view key,
                            std::string_view value) {
    const std::string_view text = SkipBom(whole);
    const std::string_view bom = whole.substr(0, whole.size() - text.size());
    // The text's own line end: CR LF, LF, or a lone CR; CR LF for a text without one.
    std::string eol = "\r\n";
    if (text.find("\r\n") == std::string_view::npos) {
        const std::size_t first = text.find_first_of("\r\n");
        if (first != std::string_view::npos) eol = text.substr(first, 1);
    }
    std::vector<TextLine> lines;
    for (size_t at = 0; at < text.size();)
        lines.push_back(NextTextLine(text, at));
    const std::string newLine = std::string(key) + "=" + std::string(value);
    int sectionAt = -1, lastInSection = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = Trim(lines[i].body);
        if (!t.empty() && t.front() == '[') {
            // Only the first section of that name is searched. A key found only in a repeated one
            // gets a new line in the first, which loading meets earlier and therefore keeps.
            if (sectionAt >= 0) break;
            const size_t close = t.find(']');
            if (close != std::string_view::npos && SameName(Trim(t.substr(1, close - 1)), section))
                sectionAt = lastInSection = static_cast<int>(i);
            continue;
        }
        if (sectionAt < 0) continue;
        // Comments count but empty lines do not, so a new key goes above the blank lines that
        // separate this section from the next. In a section without lines it follows the header.
        if (!t.empty()) lastInSection = static_cast<int>(i);
        const size_t eq = t.find('=');
        if (!t.empty() && t.front() != ';' && eq != std::string_view::npos &&
            SameName(Trim(t.substr(0, eq)), key)) {
            // Only this line's body changes, and it keeps its own line end. "Key = 1" set with
            // "key" and "2" becomes "key=2", taking the caller's spelling.
            std::string out(bom);
            for (size_t j = 0; j < lines.size(); ++j) {
                out += j == i ? std::string_view(newLine) : lines[j].body;
                out += lines[j].end;
            }
            return out;
        }
    }
    std::string out(bom);
    if (sectionAt < 0) {
        out += text;
        // Ends an unfinished last line, or the header would be joined to it: "[A]\nx=1" with
        // section B, y and 2 gives "[A]\nx=1\n[B]\ny=2\n".
        if (!text.empty() && text.back() != '\n' && text.back() != '\r') out += eol;
        out += "[" + std::string(section) + "]" + eol + newLine + eol;
        return out;
    }
    for (size_t j = 0; j < lines.size(); ++j) {
        out += lines[j].body;
        std::string_view end = lines[j].end;
        if (static_cast<int>(j) == lastInSection) {
            // The last line of a text may have no end; it gets one here so that the new key starts
            // a line of its own.
            out += end.empty() ? std::string_view(eol) : end;
            out += newLine + eol;
            continue;
        }
        out += end;
    }
    return out;
}

// Drops the header and everything up to the next line that begins with "[", comments and blank
// lines included, for every section of that name.
std::string EraseProfileSection(std::string_view all, std::string_view section) {
    const std::string_view text = SkipBom(all);
    std::string out(all.substr(0, all.size() - text.size()));
    bool inSection = false;
    for (size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const std::string_view t = Trim(NextTextLine(text, at).body);
        // The untrimmed slice with its line end, so the lines kept are copied byte for byte.
        const std::string_view whole = text.substr(from, at - from);
        if (!t.empty() && t.front() == '[') {
            const size_t close = t.find(']');
            inSection = close != std::string_view::npos && SameName(Trim(t.substr(1, close - 1)), section);
        }
        if (!inSection) out += whole;
    }
    return out;
}

} // namespace qd::settings
