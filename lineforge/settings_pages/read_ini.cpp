/*
 * Loads a settings file into the global records and saves them back. ReadINI takes a snapshot
 * first, then reads the records, the port map, the flash list, mem.ini and the timing arrays in
 * turn; a step that ends the load shows a message and puts the snapshot back. SaveIni holds the
 * tool folder's lock while it brings in newer counters, writes the records and then adds the
 * port-map keys. File work that goes through IniSteps is forwarded to the settings engine and the
 * timing helpers.
 */
#include "lineforge/settings_pages/read_ini.h"

#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/port_mapping.h"
#include "lineforge/run/tool_folder_share.h"
#include "lineforge/settings_pages/sn_rules.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/settings_file.h"
#include "qdui/prompt.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qd::lineforge {

bool IniSteps::ReadSettingIni(const std::string& path, std::string* error) {
    // The leading colons select the global function; without them the name would find this method
    // itself and recurse.
    return ::ReadSettingIni(path, error);
}
bool IniSteps::WriteSettingIni(const std::string& path, std::string* error) {
    return ::WriteSettingIni(path, error);
}
bool IniSteps::MakeFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories returns false for a folder that already exists, so success is judged by
    // whether the folder is there afterwards.
    return std::filesystem::is_directory(folder, ec);
}
int IniSteps::LoadFlashList(const std::string& path, int* vendors, int* parts, std::string* error,
                            std::vector<std::string>* leftOut) {
    return LoadFlashListIni(path, vendors, parts, error, leftOut);
}
std::vector<std::string> IniSteps::ListTmcArrays(const std::string& tmcDir) {
    return ListTmcArrayFiles(tmcDir);
}
std::optional<std::string> IniSteps::CheckTmcArrays(const std::string& tmcDir,
                                                    const std::vector<std::string>& names) {
    return FirstBadTmcArray(tmcDir, names);
}
bool IniSteps::LoadMemIni(const std::string& path, std::string* error) {
    return LoadMemIniFile(path, error) == 1;
}

namespace {

// Also bounds the port sections read from PORT.ini, each filling one row of sBurnedSerialNum, so
// it must not exceed that table's rows.
constexpr int kPortMapKeys = MAX_SLOTS;
// Marks a slot or port without an entry. It is also the default for a missing key, so a stored
// 65535 and no key at all read the same.
constexpr uint16_t kNoPortKey = 65535;

// Everything a load changes, to put back when it fails, the settings
// engine's main text included: a later save must not carry the refused file.
struct Snapshot {
    // Empty until Take fills it; Restore dereferences it without a test, so Take must have run
    // first.
    std::optional<settings::KeptMainIni> mainIni;
    AP_INI_STATE ini;
    AP_FW_SET fw;
    AP_OT_SET ot;
    AP_PARAM param;
    AP_RDT_PARAM rdt;
    AP_FLASH_SET flash;
    READ_PARA readPara;
    SlotTable custom;
    uint8_t enCustom;
    // The size of this copy drives memcpy in both directions, so its dimensions must match those
    // of gJMGlobal.sBurnedSerialNum.
    char burned[MAX_PORTS][BURNED_SN_TEXT];
    FLASH_TABLE_ROW flashTable[FLASH_TABLE_ROWS];
    char vendorName[FLASH_VENDOR_MAX][FLASH_VENDOR_NAME_SIZE];
    uint32_t vendorRowStart[FLASH_VENDOR_MAX + 1];
    char flashIniVer[sizeof gJMGlobal.sFlashIniVer];

    // Any further global that a load changes needs a member here and a line in both Take and
    // Restore, or a failed load leaves it altered. The records are copied as raw bytes, so they
    // must stay plain data: a std::string member would end up sharing its buffer with the copy.
    void Take() {
        mainIni.emplace();
        std::memcpy(static_cast<void*>(&ini), &AP_INIState, sizeof ini);
        std::memcpy(static_cast<void*>(&fw), &AP_FwSet, sizeof fw);
        std::memcpy(static_cast<void*>(&ot), &AP_OtSet, sizeof ot);
        std::memcpy(static_cast<void*>(&param), &AP_Param, sizeof param);
        std::memcpy(static_cast<void*>(&rdt), &AP_RDT_Param, sizeof rdt);
        std::memcpy(static_cast<void*>(&flash), &AP_FlashSet, sizeof flash);
        std::memcpy(static_cast<void*>(&readPara), &ReadPara, sizeof readPara);
        custom = g_CustomizePortMap;
        enCustom = g_EnCustomizePortMap;
        std::memcpy(burned, gJMGlobal.sBurnedSerialNum, sizeof burned);
        std::memcpy(static_cast<void*>(flashTable), gFlashTable, sizeof flashTable);
        std::memcpy(vendorName, g_FlashVendorName, sizeof vendorName);
        std::memcpy(vendorRowStart, g_FlashVendorRowStart, sizeof vendorRowStart);
        std::memcpy(flashIniVer, gJMGlobal.sFlashIniVer, sizeof flashIniVer);
    }
    void Restore() const {
        mainIni->Restore();
        std::memcpy(static_cast<void*>(&AP_INIState), &ini, sizeof ini);
        std::memcpy(static_cast<void*>(&AP_FwSet), &fw, sizeof fw);
        std::memcpy(static_cast<void*>(&AP_OtSet), &ot, sizeof ot);
        std::memcpy(static_cast<void*>(&AP_Param), &param, sizeof param);
        std::memcpy(static_cast<void*>(&AP_RDT_Param), &rdt, sizeof rdt);
        std::memcpy(static_cast<void*>(&AP_FlashSet), &flash, sizeof flash);
        std::memcpy(static_cast<void*>(&ReadPara), &readPara, sizeof readPara);
        g_CustomizePortMap = custom;
        g_EnCustomizePortMap = enCustom;
        std::memcpy(gJMGlobal.sBurnedSerialNum, burned, sizeof burned);
        std::memcpy(static_cast<void*>(gFlashTable), flashTable, sizeof flashTable);
        std::memcpy(g_FlashVendorName, vendorName, sizeof vendorName);
        std::memcpy(g_FlashVendorRowStart, vendorRowStart, sizeof vendorRowStart);
        std::memcpy(gJMGlobal.sFlashIniVer, flashIniVer, sizeof flashIniVer);
    }
};

// Cuts the text at 599 characters, so with a very long path the end of the message is lost.
std::string Format(const char* format, const std::string& arg) {
    char text[600];
    std::snprintf(text, sizeof text, format, arg.c_str());
    return text;
}

int ReadInt(const settings::ProfileFile& f, const char* section, const std::string& key, int def) {
    const std::string v = f.ReadString(section, key, std::to_string(def));
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Text without a leading number gives the default, an empty value included. Trailing text is
    // ignored, so 12x gives 12.
    return end == v.c_str() ? def : static_cast<int>(n);
}

// Keys count from 1 while slots count from 0: slot 0 is DevicePortMap_1.
std::string PortMapKey(int i) {
    return "DevicePortMap_" + std::to_string(i + 1);
}

// Writes what a reader fills from an empty file: every key's default.
void CreateDefaultSettingsFile(const std::string& path, IniSteps& steps) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    // Zeroed first so that values from the settings in use do not end up in the default file. The
    // caller has to put the record back afterwards.
    std::memset(static_cast<void*>(&AP_INIState), 0, sizeof AP_INIState);
    std::string error;
    // The read of the missing file fills the defaults. Existence is then tested again just before
    // the write, so a file that appeared in the meantime is not overwritten.
    if (!steps.ReadSettingIni(path, &error) || std::filesystem::exists(path, ec) ||
        !steps.WriteSettingIni(path, &error))
        DebugTrace("######### - default settings file not written: %s\n", error.c_str());
}

} // namespace

std::string FlashLeftOutText(const std::vector<std::string>& leftOut) {
    std::string text = "These flash parts have codes longer than " +
                       std::to_string(settings::kFlashPartCodeMax) +
                       " characters and are left out of the flash list:\n";
    for (const std::string& part : leftOut)
        text += part + "\n";
    return text;
}

// Overwrites every slot, also those the file does not mention, which become 65535. A stored -1
// becomes 65535 as well through the 16-bit cast.
void ReadPortMapKeys(const settings::ProfileFile& file, uint8_t& enabled, SlotTable& custom) {
    enabled = static_cast<uint8_t>(ReadInt(file, "Setting", "EnCustomizePortMap", 0));
    for (int i = 0; i < kPortMapKeys; ++i)
        custom[i] = static_cast<uint16_t>(ReadInt(file, "Setting", PortMapKey(i), kNoPortKey));
}

// Returns 1 with out filled, or 0 with out untouched and the snapshot restored. The order of steps
// matters: the settings read comes first because later steps take file names and switches from the
// records it fills.
int ReadINI(const std::string& path, const std::string& toolDir, IniSteps& steps, ui::Prompt& prompt,
            QWidget* owner, IniResult& out) {
    // The snapshot holds the whole flash table and the serial-number table, which would all sit on
    // the stack if it were a local object.
    auto before = std::make_unique<Snapshot>();
    before->Take();
    // Returns 0 so that a step can end the load with a single return statement.
    auto fail = [&](const std::string& text) {
        prompt.Error(owner, QString::fromStdString(text));
        before->Restore();
        return 0;
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        prompt.Error(
            owner,
            QString::fromStdString(Format(
                "The %s file cann't be found, and the application will create the default file!\n", path)));
        // Even when the default file gets written, this call reports failure and keeps the earlier
        // records, because building the defaults overwrote AP_INIState. The new file takes effect
        // only when it is loaded by another call.
        CreateDefaultSettingsFile(path, steps);
        before->Restore();
        return 0;
    }
    IniResult r;
    std::string error;
    if (!steps.ReadSettingIni(path, &error)) return fail(error);
    // Not one [Setting] key: the records would silently take every default,
    // and a later save would write them into the operator's file.
    if (!SettingKeysPresent())
        return fail("The file " + path + " holds no [Setting] key: it is not a settings file.\n");
    // The file is parsed a second time for keys that are fetched directly below, such as LogPath,
    // EnDNUI and the port map.
    settings::ProfileFile file;
    file.Load(path);
    // SNLength is one byte in the records: a larger value would wrap into a
    // small one unnoticed. The settings page's check refuses it here too.
    if (const int64_t snLength = settings::ParseIniInt64(file.ReadString("DeviceSetting", "SNLength", "13"));
        snLength < 0 || snLength > kMaxSnLength) {
        char text[64];
        std::snprintf(text, sizeof text, "SNLength(%lld) > %d", static_cast<long long>(snLength), kMaxSnLength);
        return fail(text);
    }

    if (AP_INIState.EnLoadSNFromFile) {
        // Cleared first so that a port without a usable section has no serial number left from an
        // earlier load. If PORT.ini cannot be loaded, all rows stay empty and the load goes on.
        std::memset(gJMGlobal.sBurnedSerialNum, 0, sizeof gJMGlobal.sBurnedSerialNum);
        settings::ProfileFile ports;
        if (ports.Load(platform::RootDir() + "/SN/PORT.ini")) {
            for (int n = 1; n <= kPortMapKeys; ++n) {
                char section[24];  // room for any int: not every optimisation level sees the loop bound
                // Two digits are the minimum: port 3 is port_03.
                std::snprintf(section, sizeof section, "port_%02d", n);
                // Devname must begin with a number other than 65535; a section without one is
                // skipped and its row stays empty.
                if (ReadInt(ports, section, "Devname", kNoPortKey) == kNoPortKey) continue;
                // A port that has a Devname but no SN key gets this fixed text as its serial
                // number.
                const std::string sn = ports.ReadString(section, "SN", "TEL_12345678");
                qd::CopyText(gJMGlobal.sBurnedSerialNum[n - 1], sn);
                DebugTrace("port_%02d , %s\n", n, gJMGlobal.sBurnedSerialNum[n - 1]);
            }
        }
    }
    r.logFolder = file.ReadString("Setting", "LogPath", "log");
    // The plain word log, whether written in the file or taken as default, means the log folder
    // under the tool folder. Other values are used as they stand.
    if (r.logFolder == "log") r.logFolder = toolDir + "log/";
    r.enDNUI = ReadInt(file, "Setting", "EnDNUI", 0);
    ReadPortMapKeys(file, g_EnCustomizePortMap, g_CustomizePortMap);
    const std::string portMapPath = AP_Param.PortNumIniPath;
    // Must follow ReadPortMapKeys, which overwrites the whole table and would wipe out the merged
    // entries. A path beginning with NA means there is no port-map file.
    if (portMapPath.rfind("NA", 0) != 0) MergePortMapFile(portMapPath, g_CustomizePortMap);
    // A raw folder that cannot be made is reported, but it does not end the load.
    if (ReadInt(file, "RDSetting", "DumpDebugFile", 0) == 1 && !steps.MakeFolder(toolDir + "raw/"))
        prompt.Error(owner, QStringLiteral("Cannot create raw directory!\n"));

    const std::string extFlash = AP_INIState.ExtFlashFile;
    const std::optional<std::string> flashPath = platform::SafeJoin(toolDir, extFlash);
    // A name that SafeJoin gives no path for is treated like a missing file. The test of flashPath
    // must come first because the second half dereferences it.
    if (!flashPath || !std::filesystem::is_regular_file(*flashPath, ec))
        return fail(Format("Please make sure the flash file %s exist!\n", extFlash));
    r.flashIniFileName = *flashPath;
    std::vector<std::string> leftOut;
    if (steps.LoadFlashList(r.flashIniFileName, &r.flashVendorCount, &r.flashPartCount, &error, &leftOut) !=
        1)
        return fail(Format("Please make sure the flash file %s format correct!\n", extFlash));
    // Parts that were left out only cause a warning; the rest of the list stays in use.
    if (!leftOut.empty()) prompt.Warning(owner, QString::fromStdString(FlashLeftOutText(leftOut)));
    r.memIniPath = toolDir + "SORT/mem.ini";
    // A missing file and one that fails to load give the same message; the loader's own error text
    // is not shown.
    if (!std::filesystem::is_regular_file(r.memIniPath, ec) || !steps.LoadMemIni(r.memIniPath, &error))
        return fail("Please make sure the SORT mem.ini file exist!\n");

    // For type 2 the name is empty and no path is set in the result.
    if (const std::string name = TmcFileForType(AP_FlashSet.ucFlashMode); !name.empty())
        r.bestTmcIniFileName = toolDir + "TMC/" + name;
    r.tmcArrayNames = steps.ListTmcArrays(toolDir + "TMC/");
    // One bad array file fails the whole load, even if it is not the one the settings choose.
    if (const auto bad = steps.CheckTmcArrays(toolDir + "TMC/", r.tmcArrayNames))
        return fail(Format("Please make sure the file \"TMC\\%s\" is correct!\n", *bad));
    // May replace TMCFolder in the record with the first name. It stands after the last step that
    // can fail, and gives -1 when the folder holds no array files.
    r.tmcArrayChosen = ChooseTmcArray(r.tmcArrayNames);
    out = r;
    // The counters as this file holds them: another copy's numbers given
    // from it later are told apart from the operator's entry here. Under the
    // tool folder's lock, which makes its file while the folder takes new
    // files (a folder that refuses them later still lets it be taken).
    const ToolFolderLock shared;
    CountersKnownInFile(path, CountersInMemory());
    return 1;
}

// Empty when neither part failed; two errors are joined by a line break so that one message can
// show both.
std::string IniSave::Text() const {
    if (settingsError.empty()) return portMapError;
    if (portMapError.empty()) return settingsError;
    return settingsError + "\n" + portMapError;
}

IniSave SaveIni(const std::string& path, IniSteps& steps) {
    IniSave out;
    std::string error;
    // Other copies of the program on this tool folder give serial numbers
    // from the same file: the whole file is written with the counters it
    // holds now (when they are not the operator's entry here), so a copy
    // with older numbers in memory never sets them back.
    const ToolFolderLock shared;
    // Without the lock nothing is written at all, neither the settings nor the port-map file.
    if (!shared.Held()) {
        out.settingsError = FileError(path, shared.Error());
        return out;
    }
    out.countersTaken = TakeNewerCounters(path);
    // A failed settings write ends the save here, so the port-map keys and file keep their earlier
    // content.
    if (!steps.WriteSettingIni(path, &error)) {
        DebugTrace("######### - WriteINI - %s\n", error.c_str());
        out.settingsError = FileError(path, error);
        return out;
    }
    // Reached only once the records are in the file. What it reports as taken and kept is handed
    // on to the caller in the result.
    SettingsTaken adopted = AdoptSavedSettings(path);
    out.taken = std::move(adopted.taken);
    out.kept = std::move(adopted.kept);
    // Done before the port-map writes, so a failure there does not leave the known counters behind
    // those just written.
    CountersKnownInFile(path, CountersInMemory());
    std::vector<std::pair<std::string, std::string>> keys;
    keys.emplace_back("EnCustomizePortMap", std::to_string(g_EnCustomizePortMap));
    DebugTrace("######### - WriteINI - g_EnCustomizePortMap %d\n", g_EnCustomizePortMap);
    // Uses the names and the section that ReadPortMapKeys reads. A slot without an entry is
    // written as 65535 and comes back as one without an entry.
    for (int i = 0; i < kPortMapKeys; ++i)
        keys.emplace_back(PortMapKey(i), std::to_string(g_CustomizePortMap[i]));
    // A failure here is noted but does not stop the save: the separate port-map file is still
    // tried. The settings written above remain in the file although settingsError is set.
    if (!settings::WriteProfileStrings(path, "Setting", keys, &error)) {
        DebugTrace("######### - WriteINI - %s\n", error.c_str());
        out.settingsError = FileError(path, error);
    }
    const std::string portMapPath = AP_Param.PortNumIniPath;
    std::error_code ec;
    // The port-map file is only updated, never created: a path that names no regular file is
    // passed over without an error.
    if (std::filesystem::is_regular_file(portMapPath, ec) &&
        !WritePortMapFile(portMapPath, g_CustomizePortMap, &error)) {
        DebugTrace("######### - WriteINI - %s\n", error.c_str());
        out.portMapError = FileError(portMapPath, error);
    }
    return out;
}

int WriteINI(const std::string& path, IniSteps& steps, std::string* failed) {
    const IniSave saved = SaveIni(path, steps);
    // The pointer may be null. When given, the text is replaced on success too, so an old error
    // does not linger there.
    if (failed) *failed = saved.Text();
    return saved.Saved() ? 1 : 0;
}

} // namespace qd::lineforge
