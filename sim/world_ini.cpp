// Reads a world description, "<folder>/world.ini":
//
//   [World]            Speed=<factor>           real time sped up (optional)
//   [Hub.<name>]       Kind=root_hub30 Ports=4  a root hub (no Parent)
//   [Hub.<name>]       Parent=<hub> Port=2 Ports=4
//   [Drive.<name>]     Parent=<hub> Port=3 Bridge=JMS583|ASM2362|RTL9210
//                      Serial=... Model=... Firmware=... CapacityMB=...
//                      Security=Plain|DeviceKey|Scramble Key=<32 hex digits>
//                      Latency=<ms> Faults=<rule>,<rule>,... (sim/faults.h)
//   [Drive.<name>]     Bridge=NVMe              a native NVMe drive (no Parent)
//                      FlashPart=<code> Channels=<1..8>
//                                the flash part (a code of the flash list, the
//                                part code or its first four characters) and
//                                the channel count (default 4 with FlashPart;
//                                without it the default geometry's 2): the
//                                NAND geometry and the flash ID bytes
//                      LoaderBlocks=blank|system|sorting (default system)
//                                what the loader blocks hold when the drive is
//                                created (sim/loader_layout.h), their LDPC
//                                pages from the LDPC image of the tool folder
//                                the flash list is in (sim::ToolLdpcImage);
//                                PSID=<32 chars>
//                      BadBlocks=<0..16> GrownBadBlocks=<0..64> (default 0)
//                                factory-bad blocks per die (listed in the
//                                defect tables) and grown-bad blocks of the
//                                drive, placed from the serial number
//                      Partition=NTFS           a new drive's disk holds an NTFS partition
//                      Efuse=<index>:<word>,... efuse words (index 0..255, word 32 bits;
//                                decimal or 0x hex), applied at every start
//                      FlashID=<6 or 8 hex bytes> ModuleChannels=<0..255>
//                      ModuleBanks=<0..255> GPIO<n>=0|1 (n 0..31)
//                                what the diagnostic firmware's auto detect
//                                reports: flash ID bytes (over FlashPart's),
//                                the module's counts, the GPIO strap levels
//   [Drive.<name>]     SortPreparation=<s> SortRun=<s> SortFinalState=<0..255>
//                      SortSlcLoops=<a>,<b> SortLoops=<a>,<b> SortErrorBits=<a>,<b>
//                      SortTemperatures=<a>,<b>
//                                a scripted sorting run (sim/sorting_firmware.h):
//                                the status page over time from every start
//                                of the sorting firmware (defaults 2 s, 60 s,
//                                4; pairs 0,0)
//   [World]            FlashList=<file>  the flash list FlashPart reads (relative
//                                to the world folder; default Flash.ini there,
//                                else in QD_TOOL_DIR)
//   [Event.<name>]     AtMs=<ms> Unplug=<drive> or Plug=<drive>: timed, in world
//                      time from the program's start (sim/world_control.h)
//
// FlashPart, LoaderBlocks and the bad blocks shape a drive only when its files are created;
// a drive that exists keeps what earlier programs wrote (the flash ID is
// applied at every start).
//
// Root hubs take bus numbers in file order. Unknown keys are refused so that
// a typing error does not silently build another world. Every drive gets its
// device model, kept in files beside world.ini (sim/drive_model.h).
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/settings/flash_list.h"
#include "sim/board_sockets.h"
#include "sim/drive_checks.h"
#include "sim/drive_model.h"
#include "sim/loader_layout.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "sim/world_control.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <sstream>

namespace qd::sim {

namespace {

constexpr int kGpioPins = 32;

struct Section {
    std::string kind; // "World", "Hub", "Drive"
    std::string name;
    std::map<std::string, std::string> keys;
    std::map<std::string, int> keyLines; // the line each key was given on
    int line = 0;                        // the section header's
};

// The line a key was given on (the section header's when it was not given).
int LineOf(const Section& s, const std::string& key) {
    auto it = s.keyLines.find(key);
    return it == s.keyLines.end() ? s.line : it->second;
}

std::string Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

bool ParseInt(const std::string& s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool Parse(std::istream& in, std::vector<Section>& out, std::string& error) {
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                error = "world.ini line " + std::to_string(lineNo) + ": bad section header";
                return false;
            }
            std::string head = line.substr(1, line.size() - 2);
            Section s;
            s.line = lineNo;
            size_t dot = head.find('.');
            s.kind = head.substr(0, dot);
            if (dot != std::string::npos) s.name = head.substr(dot + 1);
            if (s.kind != "World" && s.kind != "Hub" && s.kind != "Drive" && s.kind != "Event" &&
                s.kind != "PowerBoard") {
                error = "world.ini line " + std::to_string(lineNo) + ": unknown section " + head;
                return false;
            }
            if (s.kind != "World" && s.kind != "PowerBoard" && s.name.empty()) {
                error = "world.ini line " + std::to_string(lineNo) + ": " + s.kind + " needs a name";
                return false;
            }
            out.push_back(std::move(s));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || out.empty()) {
            error = "world.ini line " + std::to_string(lineNo) + ": expected key=value inside a section";
            return false;
        }
        const std::string key = Trim(line.substr(0, eq));
        out.back().keys[key] = Trim(line.substr(eq + 1));
        out.back().keyLines[key] = lineNo;
    }
    return true;
}

bool CheckKeys(const Section& s, std::initializer_list<const char*> allowed, std::string& error,
               bool gpioKeys = false) {
    std::set<std::string> ok(allowed.begin(), allowed.end());
    for (int pin = 0; gpioKeys && pin < kGpioPins; ++pin)
        ok.insert("GPIO" + std::to_string(pin));
    for (const auto& [k, v] : s.keys) {
        if (!ok.count(k)) {
            error = "world.ini line " + std::to_string(LineOf(s, k)) + ": unknown key " + k + " in " + s.kind;
            return false;
        }
    }
    return true;
}

std::string Get(const Section& s, const std::string& key, const std::string& def = "") {
    auto it = s.keys.find(key);
    return it == s.keys.end() ? def : it->second;
}

bool ParseBridge(const std::string& text, CHIP_TYPE& out) {
    if (text == "JMS583")
        out = CHIP_TYPE_JM583;
    else if (text == "ASM2362")
        out = CHIP_TYPE_ASM2362;
    else if (text == "RTL9210")
        out = CHIP_TYPE_RTL9210;
    else if (text == "NVMe")
        out = CHIP_TYPE_NONE;
    else
        return false;
    return true;
}

// A number in decimal or with "0x" in hexadecimal, all of the text.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* b = text.data() + (hex ? 2 : 0);
    const char* e = text.data() + text.size();
    auto [p, ec] = std::from_chars(b, e, out, hex ? 16 : 10);
    return ec == std::errc() && p == e && b != e && out <= max;
}

// "0x70:0x11223344,0x71:5": efuse words by index.
bool ConfigureEfuses(const std::string& list, DriveCheckModel& checks, std::string& error) {
    for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = Trim(std::string_view(list).substr(pos, comma - pos));
        const size_t colon = item.find(':');
        uint64_t index = 0, word = 0;
        if (colon == std::string::npos || !ParseNumber(Trim(item.substr(0, colon)), 255, index) ||
            !ParseNumber(Trim(item.substr(colon + 1)), 0xFFFFFFFFu, word)) {
            error = "Efuse wants <index>:<word> pairs (index 0..255, a 32-bit word), not \"" + item + "\"";
            return false;
        }
        checks.SetEfuseWord(static_cast<uint8_t>(index), static_cast<uint32_t>(word));
        pos = comma + 1;
    }
    return true;
}

// "a,b": two numbers 0..65535.
bool ParsePair(const std::string& text, std::array<uint16_t, 2>& out) {
    const size_t comma = text.find(',');
    int a = 0, b = 0;
    if (comma == std::string::npos || !ParseInt(Trim(text.substr(0, comma)), a) ||
        !ParseInt(Trim(text.substr(comma + 1)), b) || a < 0 || b < 0 || a > 0xFFFF || b > 0xFFFF)
        return false;
    out = {static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
    return true;
}

// The Sort* keys: any of them makes the drive's sorting run a scripted one.
bool ConfigureSortScript(const Section& s, DriveModel& m, std::string& error, int& line) {
    SortingFirmwareModel& f = m.Controller().SortingFirmware();
    bool any = false;
    for (const char* key : {"SortPreparation", "SortRun"}) {
        if (!s.keys.count(key)) continue;
        int seconds = 0;
        if (!ParseInt(Get(s, key), seconds) || seconds < 0 || seconds > 86400) {
            line = LineOf(s, key);
            error = std::string(key) + " must be 0..86400 seconds";
            return false;
        }
        (std::string_view(key) == "SortRun" ? f.runMs : f.preparationMs) = uint64_t(seconds) * 1000;
        any = true;
    }
    if (s.keys.count("SortFinalState")) {
        int state = 0;
        if (!ParseInt(Get(s, "SortFinalState"), state) || state < 0 || state > 255) {
            line = LineOf(s, "SortFinalState");
            error = "SortFinalState must be 0..255";
            return false;
        }
        f.script.finalState = static_cast<uint8_t>(state);
        any = true;
    }
    const std::pair<const char*, std::array<uint16_t, 2>*> pairs[] = {
        {"SortSlcLoops", &f.script.slcLoops},
        {"SortLoops", &f.script.loops},
        {"SortErrorBits", &f.script.errorBits},
        {"SortTemperatures", &f.script.temperatures}};
    for (const auto& [key, out] : pairs) {
        if (!s.keys.count(key)) continue;
        if (!ParsePair(Get(s, key), *out)) {
            line = LineOf(s, key);
            error = std::string(key) + " wants two numbers 0..65535: a,b";
            return false;
        }
        any = true;
    }
    f.script.on = f.script.on || any;
    return true;
}

// The drive's channel security, latency and faults. Security given here
// applies at every start; without it the drive keeps what its files say.
// A refused value sets `line` to its key's line.
bool ConfigureModel(const Section& s, DriveModel& m, std::string& error, int& line) {
    if (s.keys.count("Security")) {
        const std::string sec = Get(s, "Security");
        std::array<uint8_t, 16> key{};
        const std::string hex = Get(s, "Key");
        if (sec == "DeviceKey") {
            if (hex.size() != 32) {
                line = LineOf(s, "Key");
                error = "Key must be 32 hexadecimal digits";
                return false;
            }
            for (size_t i = 0; i < 16; ++i) {
                auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
                if (ec != std::errc() || p != hex.data() + 2 * i + 2) {
                    line = LineOf(s, "Key");
                    error = "Key must be 32 hexadecimal digits";
                    return false;
                }
            }
            m.Controller().SetSecurity(ChannelSecurity::DeviceKey, key);
        } else if (sec == "Scramble") {
            m.Controller().SetSecurity(ChannelSecurity::Scramble);
        } else if (sec == "Plain") {
            m.Controller().SetSecurity(ChannelSecurity::Plain);
        } else {
            line = LineOf(s, "Security");
            error = "unknown Security " + sec;
            return false;
        }
    }
    if (s.keys.count("Latency")) {
        int ms = 0;
        if (!ParseInt(Get(s, "Latency"), ms) || ms < 0) {
            line = LineOf(s, "Latency");
            error = "Latency must be a number of milliseconds";
            return false;
        }
        m.Faults().SetLatencyMs(static_cast<uint32_t>(ms));
    }
    if (!ConfigureEfuses(Get(s, "Efuse"), m.Controller().Checks(), error)) {
        line = LineOf(s, "Efuse");
        return false;
    }
    if (!ConfigureSortScript(s, m, error, line)) return false;
    const std::string faults = Get(s, "Faults");
    for (size_t pos = 0; pos < faults.size();) {
        size_t comma = faults.find(',', pos);
        if (comma == std::string::npos) comma = faults.size();
        FaultRule rule;
        if (!ParseFaultRule(Trim(std::string_view(faults).substr(pos, comma - pos)), rule, error)) {
            line = LineOf(s, "Faults");
            return false;
        }
        m.Faults().Add(rule);
        pos = comma + 1;
    }
    return true;
}

// The row of a part code in a flash list file: the exact part code, else the
// first whose code begins with the given four characters.
bool FindFlashPart(const std::string& file, const std::string& code, FLASH_TABLE_ROW& out,
                   std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read flash list " + file;
        return false;
    }
    std::string raw, section;
    bool prefixFound = false;
    while (std::getline(in, raw)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[') {
            section = line;
            continue;
        }
        if (section == "[Version]" || section == "[Vendor]" || line.rfind("Name", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        FLASH_TABLE_ROW row{};
        if (!ParseFlashRecord(Trim(std::string_view(line).substr(eq + 1)), row)) continue;
        const std::string name(qd::TextOf(row.sFlashName));
        if (name == code) {
            out = row;
            return true;
        }
        if (!prefixFound && code.size() == 4 && name.rfind(code, 0) == 0) {
            out = row;
            prefixFound = true;
        }
    }
    if (prefixFound) return true;
    error = "flash part " + code + " is not in " + file;
    return false;
}

// Flash part, loader blocks and PSID of a world drive.
bool ShapeDrive(const Section& s, const std::string& flashList, DriveModel& m, const DriveIdentity& id,
                std::string& error, int& line) {
    NvmeController& ctrl = m.Controller();
    NandArray* nand = ctrl.Nand();
    if (!nand) return true;
    const bool created = !nand->WasFormatted();
    FlashPartInfo part;
    NandGeometry g = nand->Geometry();
    // The channel count: 4 with a flash part; without one the array's
    // default geometry keeps its own unless the world names a count.
    int channels = s.keys.count("FlashPart") ? 4 : g.channels;
    if (s.keys.count("Channels") && (!ParseInt(Get(s, "Channels"), channels) || channels < 1 || channels > 8)) {
        line = LineOf(s, "Channels");
        error = "Channels must be 1..8";
        return false;
    }
    g.channels = static_cast<uint8_t>(channels);
    if (s.keys.count("FlashPart")) {
        FLASH_TABLE_ROW row{};
        if (!FindFlashPart(flashList, Get(s, "FlashPart"), row, error)) {
            line = LineOf(s, "FlashPart");
            return false;
        }
        g.ces = static_cast<uint8_t>(std::clamp<int>(row.ucCE, 1, MAX_BANKS));
        g.luns = static_cast<uint8_t>(std::clamp<int>(row.ucDiePerCE, 1, MAX_LUNS));
        g.planes = static_cast<uint8_t>(std::max<int>(row.ucPlanes, 1));
        g.blocks = static_cast<uint16_t>(row.wBlocks / g.luns);
        g.pages = row.wPages;
        g.pageBytes = uint32_t{row.wPageSize} * 1024;
        g.spareBytes = row.wSpareByte;
        if (!g.Valid()) {
            line = LineOf(s, "FlashPart");
            error = "flash part " + Get(s, "FlashPart") + " gives no usable geometry";
            return false;
        }
        part.fullName = std::string(qd::TextOf(row.sFlashFullName));
        part.vendor = row.ucFlashVendor;
        part.type = row.ucFlashType;
        part.ldpc = row.ucLdpcMode;
        std::copy(std::begin(row.aFlashID), std::end(row.aFlashID), part.id.begin());
        ctrl.SetFlashId(part.id);
        ctrl.Checks().flashId = part.id;
    }
    const std::string content = Get(s, "LoaderBlocks", "system");
    LoaderContent kind;
    if (content == "blank")
        kind = LoaderContent::Blank;
    else if (content == "system")
        kind = LoaderContent::System;
    else if (content == "sorting")
        kind = LoaderContent::Sorting;
    else {
        line = LineOf(s, "LoaderBlocks");
        error = "LoaderBlocks must be blank, system or sorting";
        return false;
    }
    LoaderCopies copies = kLayoutCopies;
    if (s.keys.count("LoaderBlockCopies") &&
        (!ParsePair(Get(s, "LoaderBlockCopies"), copies) || !ValidLoaderCopies(copies))) {
        line = LineOf(s, "LoaderBlockCopies");
        error = "LoaderBlockCopies must be two different blocks 0..3";
        return false;
    }
    int perDie = 0, grown = 0;
    const bool perDieRefused = s.keys.count("BadBlocks") &&
                               (!ParseInt(Get(s, "BadBlocks"), perDie) || perDie < 0 || perDie > 16);
    if (perDieRefused || (s.keys.count("GrownBadBlocks") &&
                          (!ParseInt(Get(s, "GrownBadBlocks"), grown) || grown < 0 || grown > 64))) {
        line = LineOf(s, perDieRefused ? "BadBlocks" : "GrownBadBlocks");
        error = "BadBlocks must be 0..16 and GrownBadBlocks 0..64";
        return false;
    }
    if (!created) return true;
    // A geometry the world names is the drive's flash: the host's description
    // does not replace it. One left to the default does.
    if (s.keys.count("FlashPart") || s.keys.count("Channels")) {
        if (!nand->SetGeometry(g)) {
            line = LineOf(s, s.keys.count("FlashPart") ? "FlashPart" : "Channels");
            error = "the flash geometry does not fit the drive's store";
            return false;
        }
        nand->SetGeometryFixed(true);
    }
    uint32_t seed = 2166136261u; // FNV-1a of the serial: each drive its own blocks
    for (char c : id.serial)
        seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
    SeedBadBlocks(*nand, seed, static_cast<unsigned>(perDie), static_cast<unsigned>(grown));
    SystemLayoutTexts texts;
    texts.serial = id.serial;
    texts.model = id.model;
    texts.firmware = id.firmware;
    if (s.keys.count("PSID")) texts.psid = Get(s, "PSID");
    // The LDPC pages a production wrote: the tool folder's LDPC image of
    // the part's LDPC mode (the folder of the flash list); none there, the
    // pages stay erased.
    const size_t slash = flashList.find_last_of('/');
    part.ldpcImage = ToolLdpcImage(slash == std::string::npos ? "." : flashList.substr(0, slash), part.ldpc);
    if (!LayOutLoaderBlocks(*nand, kind, part, texts, copies)) {
        if (s.keys.count("FlashPart") || s.keys.count("Channels"))
            line = LineOf(s, s.keys.count("FlashPart") ? "FlashPart" : "Channels");
        error = "the flash geometry has no room for the loader blocks";
        return false;
    }
    BootFromLoaderBlocks(ctrl);
    return true;
}

// What the diagnostic firmware's auto detect reports: the flash ID (6 or
// 8 hexadecimal bytes), the module's channel and bank counts and the GPIO
// strap levels (GPIO<n>=0|1: the pin's register and bit n of the input
// register).
bool ShapeDetection(const Section& s, NvmeController& ctrl, std::string& error, int& line) {
    if (s.keys.count("FlashID")) {
        std::vector<uint8_t> id;
        std::string text = Get(s, "FlashID");
        std::replace(text.begin(), text.end(), ',', ' ');
        std::istringstream words(text);
        for (std::string w; words >> w;) {
            if (w.rfind("0x", 0) == 0 || w.rfind("0X", 0) == 0) w = w.substr(2);
            unsigned v = 0;
            auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 16);
            if (ec != std::errc() || p != w.data() + w.size() || w.empty() || v > 0xFF) {
                line = LineOf(s, "FlashID");
                error = "FlashID must be 6 or 8 hexadecimal bytes";
                return false;
            }
            id.push_back(static_cast<uint8_t>(v));
        }
        if (id.size() != 6 && id.size() != 8) {
            line = LineOf(s, "FlashID");
            error = "FlashID must be 6 or 8 hexadecimal bytes";
            return false;
        }
        std::array<uint8_t, 6> six{};
        std::copy_n(id.begin(), 6, six.begin());
        ctrl.SetFlashId(six);
        ctrl.Checks().flashId = six;
        ctrl.Checks().dieFlashId.clear();
        if (id.size() == 8) ctrl.ProductionTests().flashIdTail = {id[6], id[7]};
    }
    for (const char* key : {"ModuleChannels", "ModuleBanks"}) {
        if (!s.keys.count(key)) continue;
        int n = 0;
        if (!ParseInt(Get(s, key), n) || n < 0 || n > 255) {
            line = LineOf(s, key);
            error = std::string(key) + " must be 0..255";
            return false;
        }
        auto& count = std::string_view(key) == "ModuleChannels" ? ctrl.ProductionTests().scanChannels
                                                                 : ctrl.ProductionTests().scanBanks;
        count = static_cast<uint8_t>(n);
    }
    uint32_t input = ctrl.Register(REG_GPIO_INPUT);
    for (int pin = 0; pin < kGpioPins; ++pin) {
        const std::string key = "GPIO" + std::to_string(pin);
        if (!s.keys.count(key)) continue;
        int level = 0;
        if (!ParseInt(Get(s, key), level) || level < 0 || level > 1) {
            line = LineOf(s, key);
            error = key + " must be 0 or 1";
            return false;
        }
        ctrl.SetRegister(REG_GPIO_PIN_BASE + 4u * static_cast<uint32_t>(pin), static_cast<uint32_t>(level));
        input = level ? input | (1u << pin) : input & ~(1u << pin);
    }
    ctrl.SetRegister(REG_GPIO_INPUT, input);
    return true;
}

// An MBR with one type-7 partition from sector 2048 and an NTFS boot sector
// there, written only on a disk whose first sector is still blank, so that
// a drive a program has since wiped stays wiped.
bool PlaceNtfsPartition(DriveModel& m, uint64_t capacityMB) {
    std::array<uint8_t, 512> sector{};
    if (!m.Read(0, sector, {})) return false;
    if (std::any_of(sector.begin(), sector.end(), [](uint8_t b) { return b != 0; })) return true;
    constexpr uint32_t kStart = 2048;
    const uint64_t total = capacityMB * 2048;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(total - kStart, 0xFFFFFFFFu));
    uint8_t* entry = sector.data() + 446;
    entry[4] = 0x07;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<uint8_t>(kStart >> (8 * i));
        entry[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::array<uint8_t, 512> boot{};
    const uint8_t head[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    std::copy(std::begin(head), std::end(head), boot.begin());
    boot[510] = 0x55;
    boot[511] = 0xAA;
    return m.Write(uint64_t{kStart} * 512, boot, {}) && m.Write(0, sector, {});
}

// [PowerBoard] Port<n>=<drive> Current<n>=<0.01 mA>, n = board port 0..7.
bool LoadPowerBoard(const Section& s, const std::shared_ptr<SimWorld>& world, std::string& error) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int n = 0; n < SimBoardSockets::kPorts; ++n) {
            v.push_back("Port" + std::to_string(n));
            v.push_back("Current" + std::to_string(n));
        }
        return v;
    }();
    for (const auto& [k, v] : s.keys) {
        if (std::find(names.begin(), names.end(), k) == names.end()) {
            error = "world.ini line " + std::to_string(LineOf(s, k)) + ": unknown key " + k + " in PowerBoard";
            return false;
        }
    }
    if (!world->PowerBoards().empty()) {
        error = "world.ini line " + std::to_string(s.line) + ": one PowerBoard only";
        return false;
    }
    auto sockets = ServeBoardCommands(*world->AddPowerBoard(), world);
    for (int n = 0; n < SimBoardSockets::kPorts; ++n) {
        const std::string drive = Get(s, "Port" + std::to_string(n));
        int current = 0;
        const std::string currentText = Get(s, "Current" + std::to_string(n), "0");
        if (!ParseInt(currentText, current) || current < 0 || current > 0xFFFF) {
            error = "world.ini line " + std::to_string(LineOf(s, "Current" + std::to_string(n))) + ": Current" +
                    std::to_string(n) + " must be 0..65535 (0.01 mA)";
            return false;
        }
        if (drive.empty()) continue;
        if (!sockets->Seat(n, drive, static_cast<uint16_t>(current))) {
            error = "world.ini line " + std::to_string(LineOf(s, "Port" + std::to_string(n))) + ": Port" +
                    std::to_string(n) + " must name a drive not seated elsewhere";
            return false;
        }
    }
    return true;
}

} // namespace

bool SimWorld::LoadFromFolder(const std::string& folder, std::shared_ptr<SimWorld>& out, std::string& error) {
    std::ifstream in(folder + "/world.ini");
    if (!in) {
        error = "cannot read " + folder + "/world.ini";
        return false;
    }
    std::vector<Section> sections;
    if (!Parse(in, sections, error)) return false;

    auto world = SimWorld::Create();
    std::vector<const Section*> pendingHubs;
    std::string flashList = folder + "/Flash.ini";
    if (const char* tool = std::getenv("QD_TOOL_DIR"); tool && *tool && !std::ifstream(flashList))
        flashList = std::string(tool) + "/Flash.ini";
    for (const auto& s : sections) {
        if (s.kind == "World") {
            if (!CheckKeys(s, {"Speed", "FlashList"}, error)) return false;
            if (s.keys.count("FlashList")) flashList = folder + "/" + Get(s, "FlashList");
            if (s.keys.count("Speed")) {
                char* end = nullptr;
                const std::string text = Get(s, "Speed");
                double factor = std::strtod(text.c_str(), &end);
                if (end == text.c_str() || *end != '\0' || !(factor > 0 && factor <= 1000)) {
                    error = "world.ini line " + std::to_string(LineOf(s, "Speed")) +
                            ": Speed must be above 0 and at most 1000";
                    return false;
                }
                world->speed_ = factor;
            }
        } else if (s.kind == "Hub") {
            if (!CheckKeys(s, {"Kind", "Parent", "Port", "Ports"}, error)) return false;
            pendingHubs.push_back(&s);
        }
    }
    // Hubs may name a parent defined further down: place them until no progress.
    while (!pendingHubs.empty()) {
        size_t before = pendingHubs.size();
        for (auto it = pendingHubs.begin(); it != pendingHubs.end();) {
            const Section& s = **it;
            int ports = 4;
            if (s.keys.count("Ports") && (!ParseInt(Get(s, "Ports"), ports) || ports < 1 || ports > 32)) {
                error = "world.ini line " + std::to_string(LineOf(s, "Ports")) + ": Ports must be 1..32";
                return false;
            }
            if (world->FindHub(s.name) >= 0) {
                error = "world.ini line " + std::to_string(s.line) + ": hub " + s.name + " defined twice";
                return false;
            }
            std::string parent = Get(s, "Parent");
            if (parent.empty()) {
                world->AddRootHub(Get(s, "Kind", "root_hub30"), ports, s.name);
                it = pendingHubs.erase(it);
                continue;
            }
            HubId p = world->FindHub(parent);
            if (p < 0) {
                ++it;
                continue;
            }
            int port = 0;
            if (!ParseInt(Get(s, "Port"), port) || world->AddHub(p, port, ports, s.name) < 0) {
                error = "world.ini line " + std::to_string(LineOf(s, "Port")) + ": hub " + s.name +
                        " cannot go on port " + Get(s, "Port") + " of " + parent;
                return false;
            }
            it = pendingHubs.erase(it);
        }
        if (pendingHubs.size() == before) {
            error = "world.ini line " + std::to_string(LineOf(*pendingHubs.front(), "Parent")) + ": hub " +
                    pendingHubs.front()->name + " has an unknown parent";
            return false;
        }
    }
    for (const auto& s : sections) {
        if (s.kind != "Drive") continue;
        if (!CheckKeys(s,
                       {"Parent", "Port", "Bridge", "Serial", "Model", "Firmware", "CapacityMB", "Security",
                        "Key", "Latency", "Faults", "FlashPart", "Channels", "LoaderBlocks",
                        "LoaderBlockCopies", "PSID",
                        "Partition", "BadBlocks", "GrownBadBlocks", "Efuse", "FlashID", "ModuleChannels",
                        "ModuleBanks", "SortPreparation", "SortRun", "SortFinalState", "SortSlcLoops",
                        "SortLoops", "SortErrorBits", "SortTemperatures"},
                       error, true))
            return false;
        DriveIdentity id;
        id.name = s.name;
        if (s.keys.count("Serial")) id.serial = Get(s, "Serial");
        if (s.keys.count("Model")) id.model = Get(s, "Model");
        if (s.keys.count("Firmware")) id.firmware = Get(s, "Firmware");
        if (s.keys.count("CapacityMB")) {
            int mb = 0;
            if (!ParseInt(Get(s, "CapacityMB"), mb) || mb <= 0) {
                error = "world.ini line " + std::to_string(LineOf(s, "CapacityMB")) +
                        ": CapacityMB must be a positive number";
                return false;
            }
            id.capacityMB = static_cast<uint64_t>(mb);
        }
        if (!ParseBridge(Get(s, "Bridge", "JMS583"), id.bridge)) {
            error = "world.ini line " + std::to_string(LineOf(s, "Bridge")) + ": unknown Bridge " + Get(s, "Bridge");
            return false;
        }
        std::shared_ptr<SimDrive> d;
        // The line of the value that refuses the drive (its header's when
        // no one value does).
        int line = s.line;
        if (id.bridge == CHIP_TYPE_NONE) {
            d = world->AddNativeDrive(id);
        } else {
            HubId hub = world->FindHub(Get(s, "Parent"));
            int port = 0;
            if (hub < 0)
                line = LineOf(s, "Parent");
            else if (ParseInt(Get(s, "Port"), port))
                d = world->Attach(hub, port, id);
            if (hub >= 0 && !d) line = LineOf(s, "Port");
        }
        if (!d) {
            error = "world.ini line " + std::to_string(line) + ": drive " + s.name + " cannot be placed";
            return false;
        }
        auto model = InstallDriveModel(*d, folder, &error);
        if (!model || !ConfigureModel(s, *model, error, line) || !ShapeDrive(s, flashList, *model, id, error, line) ||
            !ShapeDetection(s, model->Controller(), error, line)) {
            error = "world.ini line " + std::to_string(line) + ": drive " + s.name + ": " + error;
            return false;
        }
        if (s.keys.count("Partition")) {
            if (Get(s, "Partition") != "NTFS") {
                error = "world.ini line " + std::to_string(LineOf(s, "Partition")) + ": Partition must be NTFS";
                return false;
            }
            if (!PlaceNtfsPartition(*model, id.capacityMB)) {
                error = "world.ini line " + std::to_string(s.line) + ": drive " + s.name +
                        ": partition not written";
                return false;
            }
            world->VolumeModel().AddPartition(world->BlockNodeOf(s.name), 1);
        }
    }
    for (const auto& s : sections) {
        if (s.kind != "Event") continue;
        if (!CheckKeys(s, {"AtMs", "Plug", "Unplug"}, error)) return false;
        TimedEvent e;
        int at = 0;
        const bool plug = s.keys.count("Plug") != 0;
        e.plug = plug;
        e.drive = Get(s, plug ? "Plug" : "Unplug");
        const bool atRefused = !ParseInt(Get(s, "AtMs"), at) || at < 0;
        const bool oneAction = plug != (s.keys.count("Unplug") != 0);
        if (atRefused || !oneAction || !world->FindDrive(e.drive)) {
            // The line of the value refused: a time, or the drive named; the
            // header's when the section lacks a key or has both actions.
            const int line = atRefused ? LineOf(s, "AtMs") : oneAction ? LineOf(s, plug ? "Plug" : "Unplug") : s.line;
            error = "world.ini line " + std::to_string(line) +
                    ": an event needs AtMs and one of Plug or Unplug naming a drive";
            return false;
        }
        e.atMs = static_cast<uint64_t>(at);
        world->timedEvents_.push_back(e);
    }
    for (const auto& s : sections) {
        if (s.kind != "PowerBoard") continue;
        if (!LoadPowerBoard(s, world, error)) return false;
    }
    // Arrivals raised while building are not news to a program that starts now.
    platform::DeviceEvent ev;
    while (world->WaitEvent(ev, 0, {})) {
    }
    out = std::move(world);
    return true;
}

void RegisterSimulatedWorld() {
    platform::RegisterSimulatedWorldFactory(
        [](const std::string& folder, platform::Backend& out, std::string& error) {
            std::shared_ptr<SimWorld> world;
            if (!SimWorld::LoadFromFolder(folder, world, error)) return false;
            out = world->MakeBackend();
            if (world->Speed() != 1.0) out.clock = std::make_shared<platform::ScaledClock>(world->Speed());
            // The program's world gets its timed events and control socket;
            // a later load in the same process replaces them.
            static std::unique_ptr<WorldControl> control;
            control.reset();
            control = std::make_unique<WorldControl>(world, folder, world->Speed());
            return true;
        });
}

} // namespace qd::sim
