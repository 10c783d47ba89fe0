#include "flashpush/update_settings.h"

#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <vector>

namespace qd::flashpush {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int ReadInt(const settings::ProfileFile& f, const char* key, int def) {
    const std::string v = std::string(Trim(f.ReadString(kDeviceSetting, key, "")));
    if (v.empty()) return def;
    int out = 0;
    return ParseVid(v, out) ? out : def;
}

} // namespace

std::string UpdateIniPath() {
    return (std::filesystem::path(platform::ToolDir()) / kUpdateIniName).string();
}

bool ParseVid(std::string_view text, int& value) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '$') {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    if (base == 10 && v > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
    value = negative ? static_cast<int>(0u - v) : static_cast<int>(v);
    return true;
}

std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value) {
    const std::string eol =
        text.find("\r\n") != std::string_view::npos || text.find('\n') == std::string_view::npos ? "\r\n"
                                                                                                 : "\n";
    struct Line {
        std::string_view body;
        std::string_view end;
    };
    std::vector<Line> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        const size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view whole = text.substr(at, stop - at);
        size_t bodyLen = whole.size();
        if (bodyLen && whole[bodyLen - 1] == '\n') --bodyLen;
        if (bodyLen && whole[bodyLen - 1] == '\r') --bodyLen;
        lines.push_back({whole.substr(0, bodyLen), whole.substr(bodyLen)});
        at = stop;
    }
    const std::string newLine = std::string(key) + "=" + std::string(value);
    int sectionAt = -1, lastInSection = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = Trim(lines[i].body);
        if (!t.empty() && t.front() == '[') {
            if (sectionAt >= 0) break;
            const size_t close = t.find(']');
            if (close != std::string_view::npos && SameName(Trim(t.substr(1, close - 1)), section))
                sectionAt = lastInSection = static_cast<int>(i);
            continue;
        }
        if (sectionAt < 0) continue;
        if (!t.empty()) lastInSection = static_cast<int>(i);
        const size_t eq = t.find('=');
        if (!t.empty() && t.front() != ';' && eq != std::string_view::npos &&
            SameName(Trim(t.substr(0, eq)), key)) {
            std::string out;
            for (size_t j = 0; j < lines.size(); ++j) {
                out += j == i ? std::string_view(newLine) : lines[j].body;
                out += lines[j].end;
            }
            return out;
        }
    }
    std::string out;
    if (sectionAt < 0) {
        out = std::string(text);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += "[" + std::string(section) + "]" + eol + newLine + eol;
        return out;
    }
    for (size_t j = 0; j < lines.size(); ++j) {
        out += lines[j].body;
        std::string_view end = lines[j].end;
        if (static_cast<int>(j) == lastInSection) {
            out += end.empty() ? std::string_view(eol) : end;
            out += newLine + eol;
            continue;
        }
        out += end;
    }
    return out;
}

void LoadSettings(const std::string& path, UpdateSettings& s, std::string* warning) {
    s = UpdateSettings{};
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::string text;
        text = SetProfileValue(text, kDeviceSetting, "ModifyFWV", "0");
        text = SetProfileValue(text, kDeviceSetting, "PackBin", "0");
        text = SetProfileValue(text, kDeviceSetting, "FWVersion", "0.0");
        text = SetProfileValue(text, kDeviceSetting, "EnUSBInterface", "0");
        text = SetProfileValue(text, kDeviceSetting, "EnAutoUpdate", "0");
        text = SetProfileValue(text, kDeviceSetting, "EnCheckVID", "0");
        text = SetProfileValue(text, kDeviceSetting, "VID", "0x0000");
        std::string error;
        if (!settings::ReplaceFileContents(path, text, &error) && warning)
            *warning = "Cannot create " + path + ": " + error;
    }
    settings::ProfileFile f;
    f.Load(path);
    s.ModifyFWV = ReadInt(f, "ModifyFWV", 0);
    s.PackBin = ReadInt(f, "PackBin", 0);
    s.OneBin = ReadInt(f, "OneBin", 0);
    s.EnUSBInterface = ReadInt(f, "EnUSBInterface", 0);
    s.EnAutoUpdate = ReadInt(f, "EnAutoUpdate", 0);
    s.EnCheckVID = ReadInt(f, "EnCheckVID", 0);
    s.FWVersion = f.ReadString(kDeviceSetting, "FWVersion", "0.0");
    const std::string vid = f.ReadString(kDeviceSetting, "VID", "0x0000");
    if (!ParseVid(vid, s.VID)) {
        s.VID = 0;
        DebugTrace("VID \"%s\" in Update.ini is not a number\n", vid.c_str());
        if (warning) *warning = "'" + vid + "' is not a valid VID in Update.ini; VID 0x0000 is used.";
    }
}

bool SaveSettings(const std::string& path, const UpdateSettings& s, std::string* error) {
    std::string text;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !settings::ReadTextFile(path, text, error)) return false;
    text = SetProfileValue(text, kDeviceSetting, "FWVersion", s.FWVersion);
    text = SetProfileValue(text, kDeviceSetting, "ModifyFWV", std::to_string(s.ModifyFWV));
    text = SetProfileValue(text, kDeviceSetting, "EnUSBInterface", std::to_string(s.EnUSBInterface));
    text = SetProfileValue(text, kDeviceSetting, "PackBin", std::to_string(s.PackBin));
    text = SetProfileValue(text, kDeviceSetting, "EnAutoUpdate", std::to_string(s.EnAutoUpdate));
    return settings::ReplaceFileContents(path, text, error);
}

} // namespace qd::flashpush
