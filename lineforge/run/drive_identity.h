// The identity a port worker gives its drive: the serial number at the
// worker's entry, the EUI64 and PSID of the preparation, the inherit mode's
// read-back, and the run coordinator's per-drive steps of the counters.
//
// The worker reads its slot's values from its private settings copy and
// writes only its own port's records; the shared settings are written by the
// coordinator alone, on the user-interface thread, before a worker starts.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qd::lineforge {

constexpr int kRowInheritSn = 115;  // Inherit SN
constexpr int kRowCheckMaxSn = 116; // Check Max/Min SN

// [DeviceSetting] SNInputMode values.
constexpr int SN_INPUT_MODE_BARCODE = 5;
constexpr int SN_INPUT_MODE_INHERIT_SN = 6;
constexpr int SN_INPUT_MODE_TARGET = 7;

// Work buffer of the mask expansion: a mask is cut to 39 characters.
constexpr std::size_t kSnMaskBuffer = 40;

// Outcome of a step that can fail a drive. ok false: the worker records row
// (no error record) and goes to its end; text is what was traced.
struct IdentityStep {
    bool ok = true;
    int row = 0;
    std::string text;
};


// How a worker's writes reach the shared records: mark runs write through
// the worker's stopped check (a stopped worker's write is dropped); empty:
// written directly.
using IdentityMark = std::function<void(const std::function<void()>& write)>;

// Chooses g_PortDevInfo[port].sBurnedSerialNum at the worker's entry (and,
// with EnPavo, the port's AP_Instance sNewSN), written through mark. copy is
// the worker's private settings copy; the settings cannot change while
// workers run, so every setting is read from it. toolMode: 0 MPT, 1 SORT,
// 2 QC, 3 MDI (QC takes only the barcode sources).
IdentityStep ChooseSerialNumber(uint8_t port, int slot, const AP_INI_STATE& copy, int toolMode,
                                const IdentityMark& mark = {});

// Whether the drives of a run with these settings take their serial numbers
// from their ports' barcode entries (gJMGlobal.sBurnedSerialNum, stored by
// the barcode dialog of the scan or of START): source 5 in barcode modes 0
// and 2, in the tool modes and item enables that give serial numbers, not
// taken from the per-slot file.
bool TakesBarcodeSerial(const AP_INI_STATE& s);

// Which of a drive's values the worker of a run with these settings takes
// from its port's barcode entries (gJMGlobal): the serial number as
// TakesBarcodeSerial says, the EUI64 and the PSID where the barcode dialog
// asks for them and the worker writes them (MPT).
struct BarcodeValues {
    bool sn = false, eui64 = false, psid = false;
};
BarcodeValues TakenFromBarcodeEntries(const AP_INI_STATE& s);

// Inherit mode: reads serial number, and as the settings ask EUI64 and PSID,
// back from the drive. gdpMode false: the first attempt (the drive runs its
// system firmware; it clears the port's inherit flag first). gdpMode true:
// the second attempt, in the GDP firmware, made only while the flag is 0.
// Returns the flag: false after the second attempt fails the drive (row 115).
// out: the worker's out buffer (at least one flash page).
// The inherited serial number is written through mark.
bool InheritIdentity(uint8_t port, int slot, const AP_INI_STATE& copy, bool gdpMode, std::span<uint8_t> out,
                     const IdentityMark& mark = {});
// The first attempt's other branch, for a drive not in its system firmware:
// traces and clears the port's inherit flag (a previous drive's flag must not
// skip the second attempt).
void SkipSystemModeInherit(uint8_t port);

// Sets g_PortDevInfo[port].sEUI64 by the first EUI64 rule that applies, and
// sPSID from the barcode entries when the settings ask for it, both through
// mark. Reads the OUI text of AP_OtSet without writing it (see PadOuiForVelko).
void ChooseEui64AndPsid(uint8_t port, const AP_INI_STATE& copy, int toolMode, const IdentityMark& mark = {});
// A PSID as a trace shows it: "(length)..." and its last four characters
// (control bytes as "\xNN"); the PSID opens the drive's locking and is never
// traced whole.
std::string PsidForTrace(std::string_view psid);

// True when the Velko rule is the EUI64 rule the workers of this run reach.
bool VelkoRuleApplies(const AP_INI_STATE& settings, int toolMode);
// Coordinator, once per run before any worker starts: with the Velko rule,
// pads the shared OUI text (AP_OtSet.sOUICopy) with '0' to six characters,
// as the parameter page builders want it.
void PadOuiForVelko(const AP_INI_STATE& settings, int toolMode);

// Pure rules (golden-tested).
// The mask with '#' taken from counter and '%' from snTime, one after the
// other at each position; the first snLength characters.
std::string ExpandSerialMask(std::string_view mask, std::string_view counter, std::string_view snTime,
                             int snLength);
// text padded on the right with '0' to width (never cut).
std::string PadRight0(std::string_view text, std::size_t width);
// OUI followed by the last ten characters of the serial number (right-aligned
// in ten '0' when shorter), every non-digit made '0'. oui is padded to six.
std::string VelkoEui64(std::string_view oui, std::string_view serial);
// OUI followed by the serial number's decimal value in upper-case hexadecimal
// of at least ten digits; false when the serial number is no decimal number
// that fits 64 bits.
bool BriselEui64(std::string_view oui, std::string_view serial, std::string* eui64);
// The first six characters of the OUI padded to six, followed by the first ten
// of the counter padded to ten: always 16 characters.
std::string CounterEui64(std::string_view oui, std::string_view counter);

// Coordinator side.
// '#' a random character of 0-9A-Z (random(36)), the j-th '%' the time
// stamp's j-th character, any other character copied; snLength characters,
// cut where the mask or time stamp ends and at 21 characters (the room of
// TargetSerialNum). START refuses a mask that would be cut (CheckSnMaskShape).
std::string RandomSerialNumber(std::string_view mask, std::string_view snTime, int snLength,
                               const std::function<int(int)>& random);
// Mode 7 of MPT, SORT and MDI: a new TargetSerialNum for the next drive.
// taken: the numbers already drawn for this run; a number among them is
// drawn again (while the mask has others to give), and the new one is added.
void PrepareRandomSerialNumber(AP_INI_STATE& s, int toolMode, const std::function<int(int)>& random,
                               std::set<std::string>* taken = nullptr);
// A number in 0..n-1 (0 when n is 0 or less) from a generator seeded once
// per process from the system's random device: two processes started in
// one second draw different numbers.
int RandomBelow(int n);
// How many different serial numbers the mask gives over its first snLength
// characters when each '#' takes one of base characters (36 random, 10 or
// 16 counting); at most limit (the count saturates there).
uint64_t SerialNumberChoices(std::string_view mask, int snLength, int base, uint64_t limit);
// START's check of a run of drives drives: "" when the random or counting
// source of these settings can give each drive its own serial number, else
// the message. Other sources are judged where the number is written.
std::string CheckSerialNumbersForDrives(const AP_INI_STATE& s, int drives);

// What the counter remembers between runs: once the limit value went to a
// drive, the counter stays exhausted (bSNAvailable 0) until the operator
// changes the counter or the limit. The counter still holds that value then:
// a changed limit (or the limit switched off) steps it once before the next
// drive, so no value is given twice.
struct SerialCounterState {
    bool advance = true; // the run's advance flag
    bool maxIssued = false;
    std::string issuedCounter;
    std::string issuedMax;
};
// Where the exhausted state is kept across restarts: [DeviceSetting] of the
// settings file, the counter value that went to a drive as the limit (empty:
// not exhausted). Saved with SerialNum and EUI64 whenever they change.
constexpr const char* kSnMaxIssuedKey = "SNMaxIssued";
// Reads that key from the settings engine's main text into st.
void LoadSerialExhausted(SerialCounterState& st);
// At the start of a run: sets the advance flag and s.bSNAvailable; steps
// s.SerialNum past a limit value already given when the limit changed and
// this run gives counter values.
void StartSerialRun(AP_INI_STATE& s, SerialCounterState& st);
// After a drive's copy was taken: advances SerialNum for the next drive (in
// the tool modes and item enables that give serial numbers, modes 1 to 4).
// A drive that received the limit value leaves s.bSNAvailable 0.
void AdvanceSerialNumber(AP_INI_STATE& s, SerialCounterState& st);
// After a drive's copy was taken: the automatic EUI64 counter (cut to ten
// characters, then counted up in hexadecimal) when its rule is the one in use.
void AdvanceEui64(AP_INI_STATE& s);
// Whether a run that begins now with these settings gives its drives serial
// numbers or EUI64s from the counters (they move for its first drive), so
// that they must be saved before any of its drives starts. st: the counter's
// memory (LoadSerialExhausted read into it); nothing is changed.
bool RunTakesCounterNumbers(const AP_INI_STATE& settings, SerialCounterState st);

} // namespace qd::lineforge
