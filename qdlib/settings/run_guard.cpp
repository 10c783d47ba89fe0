/*
 * Refuses a settings read while the port lease count is not zero, so callers must test the result
 * before filling any record.
 */
#include "qdlib/settings/run_guard.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

bool SettingsReadRefused(std::string_view reader, std::string* error) {
    const int leases = PortLeaseCount();
    if (leases == 0) return false;
    const std::string name(reader);
    DebugTrace("[ERROR] %s: %d worker(s) hold the ports, settings not read\n", name.c_str(), leases);
    if (error) *error = kSettingsBusyText;
    return true;
}
