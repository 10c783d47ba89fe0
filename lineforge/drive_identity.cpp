/*
 * Gives fixed answers: ChooseSerialNumber reports success with row 0 and empty text,
 * InheritIdentity returns false and leaves out untouched, RandomSerialNumber returns an empty
 * string, and the others change nothing.
 */
#include "lineforge/drive_identity.h"
namespace qd::lineforge {
IdentityStep ChooseSerialNumber(uint8_t, int, const AP_INI_STATE&, int) { return {}; }
bool InheritIdentity(uint8_t, int, const AP_INI_STATE&, bool, std::span<uint8_t>) { return false; }
void ChooseEui64AndPsid(uint8_t, const AP_INI_STATE&, int) {}
} // namespace qd::lineforge
namespace qd::lineforge {
std::string RandomSerialNumber(const std::string&, const std::string&, int, const std::function<int(int)>&) { return {}; }
void AdvanceSerialNumber(AP_INI_STATE&, SerialCounterState&) {}
void AdvanceEui64(AP_INI_STATE&) {}
void PadOuiForVelko(AP_INI_STATE&) {}
} // namespace qd::lineforge
