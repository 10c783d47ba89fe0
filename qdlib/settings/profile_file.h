// A read-only profile file with the usual profile-file rules (the stand-in
// for the platform's INI file class, which the main window's own files use;
// the settings files go through the INI engine instead): section and key
// names compare without regard to case, names and values are trimmed of
// blanks and tabs, a value in matching quotes loses them, lines starting
// with ';' are comments, and the first occurrence of a section and of a key
// wins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::settings {

class ProfileFile {
  public:
    // Reads the file (at most kMaxIniFileSize bytes). False with *error when
    // it cannot be read; the object is then empty.
    bool Load(std::string_view path, std::string* error = nullptr);
    // Parses text directly (tests).
    void LoadText(std::string_view text);

    bool HasKey(std::string_view section, std::string_view key) const;
    // Section names in file order (a repeated section once).
    std::vector<std::string> SectionNames() const;
    // The key's value, or def when the section or key is missing.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;

  private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    const Entry* Find(std::string_view section, std::string_view key) const;
    std::vector<Section> sections_;
};

// What a write does with the keys already in the section.
enum class SectionWrite {
    Merge,   // they stay; the keys written replace theirs or join them
    Replace, // the section is erased first (header and keys), then written anew at the end
};

// Writes keys into one section of a profile file, key after key by
// SetProfileValue's rules (one writer for every profile file). The file is
// replaced through a temporary file beside it, so a failed write leaves the
// old one. A file that exists but cannot be read is not written. False with
// *error on any failure.
bool WriteProfileStrings(std::string_view path, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& keys,
                         std::string* error = nullptr, SectionWrite mode = SectionWrite::Merge);
bool WriteProfileString(std::string_view path, std::string_view section, std::string_view key,
                        std::string_view value, std::string* error = nullptr);

// Sets key=value in section of a profile text. The key's line (first
// occurrence; names compare without regard to case, a ';' line is no key) is
// replaced, a missing key goes behind the last entry of its section, a missing
// section at the end of the text. Line ends follow the text's own (CR LF when
// it has none).
std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value);
// The text without the section: every occurrence of its header and the lines
// up to the next header.
std::string EraseProfileSection(std::string_view text, std::string_view section);

} // namespace qd::settings
