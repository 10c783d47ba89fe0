// Loading and saving the main settings file and its companions (the main
// window's ReadINI and WriteINI). A load is all or nothing: it works on the
// live records and, when any step fails, puts back everything it changed
// (setting records, custom port map, burned serial numbers), so the window,
// the path and the next save keep the old settings.
#pragma once

#include "lineforge/main_window/slot_map.h"
#include "qdlib/settings/profile_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace qd::ui {
class Prompt;
}

namespace qd::lineforge {

// The library calls of the load, as one object so tests see their order.
class IniSteps {
  public:
    virtual ~IniSteps() = default;
    virtual bool ReadSettingIni(const std::string& path, std::string* error);
    virtual bool WriteSettingIni(const std::string& path, std::string* error);
    virtual bool MakeFolder(const std::string& folder);
    virtual int LoadFlashList(const std::string& path, int* vendors, int* parts, std::string* error,
                              std::vector<std::string>* leftOut);
    virtual bool LoadMemIni(const std::string& path, std::string* error);
    // The timing-array files of tmcDir, sorted by name.
    virtual std::vector<std::string> ListTmcArrays(const std::string& tmcDir);
    // Loads and CRC-checks each; the first that fails, or nullopt.
    virtual std::optional<std::string> CheckTmcArrays(const std::string& tmcDir,
                                                      const std::vector<std::string>& names);
};

struct IniResult {
    std::string logFolder; // m_LogFolder
    int enDNUI = 0;        // m_EnDNUI
    std::string flashIniFileName;
    int flashVendorCount = 0;
    int flashPartCount = 0;
    std::string memIniPath;
    // Timing file of the part's TMC type; empty: keep the one in use.
    std::string bestTmcIniFileName;
    std::vector<std::string> tmcArrayNames; // the "Select TMC folder" choices
    int tmcArrayChosen = -1;                // the one [Setting] TMCFolder names
};

// The one message naming the flash list's records whose codes are too long.
std::string FlashLeftOutText(const std::vector<std::string>& leftOut);

// [Setting] EnCustomizePortMap and DevicePortMap_1..16 of a loaded settings
// file (65535: no port); a key that is missing or no number takes its default.
void ReadPortMapKeys(const settings::ProfileFile& file, uint8_t& enabled, SlotTable& custom);

// toolDir ends with '/'. 1 when the file and its companions loaded (out is
// then filled), 0 after an error box (records and out unchanged). A missing
// settings file is created with every key's default value, never over a
// file, and the load still fails (the program then ends as before).
int ReadINI(const std::string& path, const std::string& toolDir, IniSteps& steps, ui::Prompt& prompt,
            QWidget* owner, IniResult& out);

// The lead of the boxes of settings that were not saved.
constexpr const char* kSettingsNotSaved = "Settings not saved: ";

// What a save of the settings wrote: each file that was not saved, with the
// cause ("" for a file saved, or a port-map file that does not exist).
struct IniSave {
    std::string settingsError; // the settings file: its sections, then the port-map keys
    std::string portMapError;  // the port-map file ([DeviceSetting] PortNumIniPath)
    // Another copy's serial-number counters were taken from the file (the
    // controls that show them are behind).
    bool countersTaken = false;
    // Other settings another copy changed in the file since this program
    // read or saved it, and this program had not: taken into the records
    // ("[Section] Key"; the controls are behind them).
    std::vector<std::string> taken;
    // Keys both changed: this program's values were saved; the box that
    // tells the operator ("" when none).
    std::string kept;
    bool Saved() const { return settingsError.empty() && portMapError.empty(); }
    // Each failed file and its cause, one a line.
    std::string Text() const;
};
// The settings sections, then the window's own keys (custom port map) in the
// same file and, when it exists, in the port-map file (not tried when the
// sections could not be saved). Under the tool folder's lock (not taken in
// its time: the settings file not saved, the cause naming the lock file),
// with the serial-number counters another copy gave from the file since this
// program read or saved it (TakeNewerCounters), and key by key the other
// settings another copy changed there since, where this program did not
// (AdoptSavedSettings).
IniSave SaveIni(const std::string& path, IniSteps& steps);
// The same as 1, or 0 when a file was not saved (*failed: IniSave::Text).
int WriteINI(const std::string& path, IniSteps& steps, std::string* failed = nullptr);

} // namespace qd::lineforge
