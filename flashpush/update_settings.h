// "Update.ini", the updater's settings file: one section [DeviceSetting].
// A missing file is created with the defaults; at exit the keys the window
// changes are written back (the others keep their lines).
#pragma once

#include <string>
#include <string_view>

namespace qd::flashpush {

struct UpdateSettings {
    int ModifyFWV = 0;
    int PackBin = 0;
    int OneBin = 0;
    int EnUSBInterface = 0;
    int EnAutoUpdate = 0;
    int EnCheckVID = 0;
    int VID = 0;
    std::string FWVersion = "0.0";
};

constexpr char kUpdateIniName[] = "Update.ini";
constexpr char kDeviceSetting[] = "DeviceSetting";

// The program folder's "Update.ini".
std::string UpdateIniPath();

// Reads the settings (creating the file with the defaults when it is
// missing). Never fails: what cannot be read keeps its default. A VID that
// is not a number keeps 0 and is described in *warning, for the window to
// show; a file that cannot be created is described there too.
void LoadSettings(const std::string& path, UpdateSettings& s, std::string* warning);

// Writes FWVersion, ModifyFWV, EnUSBInterface, PackBin and EnAutoUpdate into
// [DeviceSetting], replacing the file through a temporary file. False with
// *error when it cannot be written.
bool SaveSettings(const std::string& path, const UpdateSettings& s, std::string* error);

// The VID text as the settings hold it: "0x" hexadecimal or decimal, with an
// optional sign. False when it is no number (or beyond 32 bits).
bool ParseVid(std::string_view text, int& value);

} // namespace qd::flashpush
