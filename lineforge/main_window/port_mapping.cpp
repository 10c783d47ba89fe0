/*
 * Converts between the device numbers an operator types and the custom slot table, and stores that
 * table in an INI file. Device numbers and INI keys count from 1, table entries from 0.
 * CheckSequenceEdits has to accept the edits before CustomTableFromSequence runs, because the
 * latter reports nothing: it skips a bad number and lets a later duplicate overwrite an earlier
 * one.
 */
#include "lineforge/main_window/port_mapping.h"

#include "qdlib/settings/profile_file.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace qd::lineforge {
namespace {

// Also the default for a missing key, so a missing key and a stored 65535 are treated alike when
// merging.
constexpr int kNoPortValue = 65535;

std::string PortMapKey(int i) {
    return "DevicePortMap_" + std::to_string(i + 1);
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<int> ParseDeviceNumber(const std::string& text) {
    const std::string t = Trimmed(text);
    if (t.empty()) return std::nullopt;
    const char* begin = t.data();
    // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over by hand.
    if (*begin == '+') ++begin;
    int value = 0;
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    // The number must use up the whole text: "12" gives 12, while "12a" or a value too large for
    // an int gives nothing.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

std::string CheckSequenceEdits(std::span<const SequenceEdit> edits) {
    // Indexed by the device number itself, so entry 0 stays unused.
    bool seen[MAX_SLOTS + 1] = {};
    for (const SequenceEdit& e : edits) {
        const bool empty = Trimmed(e.text).empty();
        // Only an empty edit is excused for being disabled; text in a disabled edit is checked
        // like any other.
        if (empty) {
            if (e.enabled) return "Device number can't be empty!";
            continue;
        }
        const std::optional<int> n = ParseDeviceNumber(e.text);
        if (!n || *n < 1 || *n > MAX_SLOTS) return "Device number must be 1 to 16!";
        if (seen[*n]) return "Device number is duplicated!";
        seen[*n] = true;
    }
    return {};
}

SlotTable CustomTableFromSequence(std::span<const SequenceEdit> edits, const SlotTable& map,
                                  std::span<const bool> portReady) {
    SlotTable custom = EmptySlotTable();
    for (std::size_t s = 0; s < edits.size() && s < map.size(); ++s) {
        const uint16_t p = map[s];
        if (p == NO_PORT || p >= portReady.size() || !portReady[p]) continue;
        const std::optional<int> n = ParseDeviceNumber(edits[s].text);
        // Slot 2 with port 5 and the text "4" puts 5 into entry 3.
        if (n && *n >= 1 && *n <= MAX_SLOTS) custom[*n - 1] = p;
    }
    return custom;
}

int SequenceNumberOf(const SlotTable& custom, uint16_t port) {
    int number = 0;
    for (int j = 0; j < MAX_SLOTS; ++j)
        if (custom[j] == port) number = j + 1;
    return number;
}

bool WritePortMapFile(const std::string& path, const SlotTable& custom, std::string* error) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < MAX_SLOTS; ++i)
        keys.emplace_back(PortMapKey(i), std::to_string(custom[i]));
    return settings::WriteProfileStrings(path, "Setting", keys, error);
}

bool MergePortMapFile(const std::string& path, SlotTable& custom) {
    settings::ProfileFile file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !file.Load(path)) return false;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const std::string v = file.ReadString("Setting", PortMapKey(i), std::to_string(kNoPortValue));
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // Text that doesn't start with a number leaves the entry as it was, just as 65535 does.
        if (end == v.c_str() || n == kNoPortValue) continue;
        custom[i] = static_cast<uint16_t>(n);
    }
    return true;
}

bool AsksBarcodeAtScan(const BarcodeRule& r, bool burnedSerialEmpty) {
    if (r.barCodeInputMode != 0) return false;
    switch (r.toolMode) {
    case 0:
    case 1:
        // Only these two tool modes look at the burned serial number; modes 2 and 3 decide by the
        // settings alone.
        return r.snInputMode == 5 && burnedSerialEmpty;
    case 2:
        return r.snCheckMode == 1 && r.enCheckSN;
    case 3:
        return r.enModifyDeviceSetting && r.enModifySN && r.snInputMode == 5;
    default:
        return false;
    }
}

} // namespace qd::lineforge
