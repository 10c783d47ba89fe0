// Flash auto detect without widgets: the flash module record the diagnostic
// firmware reports, the board's GPIO code, the candidates of the flash part
// table, the settings the record fills, the PMU check's message and the
// names of the interface modes, and START's flash module scan (the drive
// work of its job). TMainForm::AutoDetectButtonClick (main_auto_detect.cpp)
// drives the drive and the controls around these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct FLASH_TABLE_ROW;

// The candidate list of the last detection, read by the flash detect info
// window; g_DetectTypeIndex is the type that window chose when it closed.
constexpr int DETECT_CANDIDATE_MAX = 50;
extern int g_DetectCandidateCount;
extern int g_DetectCandidateVendor[DETECT_CANDIDATE_MAX];
extern int g_DetectCandidateOffset[DETECT_CANDIDATE_MAX];
extern int g_DetectTypeIndex;

namespace qd::lineforge {

// Bytes of the answer that are taken over.
constexpr std::size_t kFlashModuleBytes = 448;
// The die tables hold 8 channels of 4 banks.
constexpr int kDetectMaxChannels = 8, kDetectMaxBanks = 4;

struct FlashModuleRecord {
    std::array<uint8_t, 8> id{}; // ID bytes 1..8 (maker, device, ...)
    uint8_t channels = 0;
    uint8_t banks = 0;
    std::array<uint8_t, 4> fwBankSet{};
    std::array<uint8_t, 8> fwChannelSet{};
    std::array<uint8_t, 8> dqMirroring{}; // per channel
    uint8_t dieStatus[8][4]{};            // 1 = die present
};

// The record from the answer's first bytes (shorter answers leave the rest 0).
FlashModuleRecord ParseFlashModule(std::span<const uint8_t> answer);

// START's flash module scan on one drive: the vendor channel, the
// diagnostic firmware loaded (each failure traced), the channel again,
// then the module record read into `work` (Unread when that read failed).
enum class ModuleScan { NotLoaded, Unread, Read };
ModuleScan LoadGdpAndReadModule(uint8_t port, std::span<uint8_t> work);

// GPIO 6, 7 and 16 as the part table's strap code.
int GpioCode(int gpio6, int gpio7, int gpio16);

// "\nFlash ID: 0x.., ...\nGPIO: %03d" of ID bytes 1..6.
std::string DetectText(const FlashModuleRecord& r, int gpioCode);
// "\nCheck GPIO setting->[%03d]!"
std::string GpioMismatchText(int rowGpioCode);

struct DetectCandidate {
    int vendor = 0; // vendor index
    int offset = 0; // row counted from the vendor's first row
    int row = 0;    // row of the part table
};

struct DetectMatch {
    std::vector<DetectCandidate> candidates; // at most DETECT_CANDIDATE_MAX
    // The strap code of the last row with the drive's ID but another GPIO code.
    std::optional<int> lastGpioMismatch;
};

// The vendor whose rows hold row; -1 when none of vendorCount does.
int VendorOfRow(int row, int vendorCount);

// The rows 0..partCount-1 of the part table whose six ID bytes are the
// drive's, whose strap code is gpioCode, and (selectOnfi4 set) whose TMC
// type is 10 when their vendor kind is 0 or 4. Past DETECT_CANDIDATE_MAX
// further rows are traced and left out.
DetectMatch MatchFlashParts(const FlashModuleRecord& r, int gpioCode, bool selectOnfi4, int partCount,
                            int vendorCount);

// Empty when the counts fit the die tables, else the message that refuses them.
std::string CheckModuleCounts(const FlashModuleRecord& r);

// A candidate's row: its dies per CE and the record's DQ mirroring values
// (traced) into the records.
void TakeCandidate(const FLASH_TABLE_ROW& row, const FlashModuleRecord& r);
// Channel and bank counts, the FW bank and channel sets and the die status
// (and its per-LUN copy) into the records. The counts must have passed
// CheckModuleCounts.
void TakeModuleSettings(const FlashModuleRecord& r);
// The summary traced after a match.
void TraceDetectSummary(const FlashModuleRecord& r);

// The ID change of one flash: its ID before and after the change.
bool NeedsFlashIdChange(const FlashModuleRecord& r);
bool IsChangedFlashId(const FlashModuleRecord& r);

// The PMU check's selector: 1 for the flash IDs that need it.
uint8_t PmuCheckFlag(const FlashModuleRecord& r);
// The message when [FwSetting] PMU does not fit the chip kind the drive
// reports; empty when it fits.
std::string PmuMismatchMessage(int port, uint8_t chipKind, uint8_t pmuSetting);

// The array file's default best timing "<clock><letter><nn>"; nullopt for a
// value that marks none ("00000" in front) or is too short to hold one.
struct DefaultTiming {
    int clock = 0;
    char letter = 'S';
    int profile = 0;
};
std::optional<DefaultTiming> ParseDefaultTiming(std::string_view value);

// Names of the flash interface modes.
constexpr int kInterfaceModeNames = 13;
extern const char* const INTERFACE_MODE_NAMES[kInterfaceModeNames];
// The name index of a mode code; flashCode: the four-character code of the
// part in use.
int InterfaceModeIndex(int modeCode, std::string_view flashCode);
// The name, or "Unknown (<code>)" for an index the table does not hold.
std::string InterfaceModeName(int modeCode, std::string_view flashCode);
// A candidate's line of the flash detect info window.
std::string CandidateLine(const FLASH_TABLE_ROW& row, std::string_view flashCode);

} // namespace qd::lineforge
