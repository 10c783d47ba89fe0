#include "qdlib/settings/profile_file.h"

#include "qdlib/settings/ini_engine.h"

#include <strings.h>

namespace qd::settings {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

bool ProfileFile::Load(std::string_view path, std::string* error) {
    sections_.clear();
    std::string text;
    if (!ReadTextFile(path, text, error)) return false;
    LoadText(text);
    return true;
}

void ProfileFile::LoadText(std::string_view text) {
    sections_.clear();
    Section* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            const std::string_view name = Trim(line.substr(1, close - 1));
            current = nullptr;
            for (auto& s : sections_)
                if (SameName(s.name, name)) current = &s;
            if (!current) current = &sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        bool seen = false;
        for (const auto& e : current->entries)
            seen = seen || SameName(e.key, key);
        if (!seen) current->entries.push_back(Entry{std::string(key), std::string(value)});
    }
}

const ProfileFile::Entry* ProfileFile::Find(std::string_view section, std::string_view key) const {
    for (const auto& s : sections_) {
        if (!SameName(s.name, section)) continue;
        for (const auto& e : s.entries)
            if (SameName(e.key, key)) return &e;
        return nullptr;
    }
    return nullptr;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
    return Find(section, key) != nullptr;
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view def) const {
    const Entry* e = Find(section, key);
    return e ? e->value : std::string(def);
}

} // namespace qd::settings
