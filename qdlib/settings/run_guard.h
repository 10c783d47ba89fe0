// Port workers read the setting records without a lock while a run holds
// the port buffers; the readers that fill those records refuse meanwhile.
#pragma once

#include <string>
#include <string_view>

// What the readers answer while a run holds the ports.
inline constexpr const char* kSettingsBusyText = "Settings cannot be read while a run is in progress.";

// True (with a trace line naming reader, and kSettingsBusyText in *error)
// while any PortBufferLease is held; the reader then leaves every record as it is.
bool SettingsReadRefused(std::string_view reader, std::string* error = nullptr);
