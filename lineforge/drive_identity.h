// Placeholder until the identity unit lands (replaced by it on merge).
#pragma once
#include "qdlib/records/settings_records.h"
#include <cstdint>
#include <span>
#include <functional>
#include <string>
namespace qd::lineforge {
// A default-constructed step means success with row 0 and no text, so a failure has to set ok to
// false explicitly.
struct IdentityStep {
    bool ok = true;
    int row = 0;
    std::string text;
};
IdentityStep ChooseSerialNumber(uint8_t port, int slot, const AP_INI_STATE& copy, int toolMode);
// out is a view: the caller owns the bytes and must keep them alive during the call.
bool InheritIdentity(uint8_t port, int slot, const AP_INI_STATE& copy, bool gdpMode, std::span<uint8_t> out);
void ChooseEui64AndPsid(uint8_t port, const AP_INI_STATE& copy, int toolMode);
} // namespace qd::lineforge
namespace qd::lineforge {
// Passed by reference beside the settings, so the caller keeps it between calls.
struct SerialCounterState {
    bool issuedAtMax = false;
    std::string counter, max;
};
std::string RandomSerialNumber(const std::string& mask, const std::string& snTime, int snLength,
                               const std::function<int(int)>& random);
void AdvanceSerialNumber(AP_INI_STATE& s, SerialCounterState& state);
void AdvanceEui64(AP_INI_STATE& s);
void PadOuiForVelko(AP_INI_STATE& s);
} // namespace qd::lineforge
