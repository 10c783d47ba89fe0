/*
 * Reads and writes the updater's INI settings and turns their number texts into ints. LoadSettings
 * resets the struct, writes a default file when the path does not exist, then reads each key with
 * its own fallback. SaveSettings edits the text already on disk and puts the whole file back.
 * ParseVid decides what counts as a number for the VID and, through ReadInt, for the other integer
 * keys.
 */
#include "flashpush/update_settings.h"

#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"

#include <charconv>
#include <filesystem>
#include <vector>

namespace qd::flashpush {

namespace {

// A missing key, an empty value or a text ParseVid rejects gives def. The flags share the VID's
// syntax, so "0x1" reads as 1.
int ReadInt(const settings::ProfileFile& f, const char* key, int def) {
    const std::string v = f.ReadString(kDeviceSetting, key, "");
    if (v.empty()) return def;
    int out = 0;
    return ParseVid(v, out) ? out : def;
}

} // namespace

std::string UpdateIniPath() {
    return (std::filesystem::path(platform::ToolDir()) / kUpdateIniName).string();
}

// value is written only on success. The sign comes before the prefix: "-0x10" gives -16, and "$1F"
// gives 31.
bool ParseVid(std::string_view text, int& value) {
    const size_t first = text.find_first_not_of(" \t");
    text = first == std::string_view::npos ? std::string_view{}
                                           : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A prefix counts only with something after it. A bare "0x" stays decimal, parsing stops at
    // the x, and the end check below rejects it.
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
    // Decimal must fit a signed int: 2147483648 is refused, -2147483648 is accepted. Hexadecimal
    // may use all 32 bits, so 0xFFFFFFFF becomes -1.
    if (base == 10 && v > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
    value = negative ? static_cast<int>(0u - v) : static_cast<int>(v);
    return true;
}

void LoadSettings(const std::string& path, UpdateSettings& s, std::string* warning) {
    s = UpdateSettings{};
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // OneBin is not among the keys of a new file; the read below then gives it 0.
        std::string text;
        text = settings::SetProfileValue(text, kDeviceSetting, "ModifyFWV", "0");
        text = settings::SetProfileValue(text, kDeviceSetting, "PackBin", "0");
        text = settings::SetProfileValue(text, kDeviceSetting, "FWVersion", "0.0");
        text = settings::SetProfileValue(text, kDeviceSetting, "EnUSBInterface", "0");
        text = settings::SetProfileValue(text, kDeviceSetting, "EnAutoUpdate", "0");
        text = settings::SetProfileValue(text, kDeviceSetting, "EnCheckVID", "0");
        text = settings::SetProfileValue(text, kDeviceSetting, "VID", "0x0000");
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
    // A file that exists but cannot be read ends the save. Going on with an empty text would
    // replace it with just the five keys below and lose the others, such as VID.
    if (std::filesystem::exists(path, ec) && !settings::ReadTextFile(path, text, error)) return false;
    text = settings::SetProfileValue(text, kDeviceSetting, "FWVersion", s.FWVersion);
    text = settings::SetProfileValue(text, kDeviceSetting, "ModifyFWV", std::to_string(s.ModifyFWV));
    text =
        settings::SetProfileValue(text, kDeviceSetting, "EnUSBInterface", std::to_string(s.EnUSBInterface));
    text = settings::SetProfileValue(text, kDeviceSetting, "PackBin", std::to_string(s.PackBin));
    text = settings::SetProfileValue(text, kDeviceSetting, "EnAutoUpdate", std::to_string(s.EnAutoUpdate));
    return settings::ReplaceFileContents(path, text, error);
}

} // namespace qd::flashpush
