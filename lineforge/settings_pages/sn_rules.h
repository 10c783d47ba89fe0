// The serial-number rules of the settings: the check of one full SN against
// the mask and the counting range, and the check of the SN settings that
// builds the first SN of a run. Pure functions; the page shows the messages.
#pragma once

#include <string>

namespace qd::lineforge {

// A full SN may hold none of / \ : * ? " < > |.
bool HasForbiddenSnCharacter(const std::string& text);

struct SnRules {
    std::string mask;        // SerialNumString
    std::string start;       // SerialNum: the counting part's start value
    std::string max;         // MaxSerialNum: the end value
    int length = 0;          // SNLength
    int inputMode = 0;       // SNInputMode: 1, 2 count up; 3, 4 count down
    bool maxChecked = false; // MaxSNCheckBox ticked
    std::string timeText;    // SNTimeString
};

// Longest SN the settings allow (the spin edits' maximum).
constexpr int kMaxSnLength = 20;

// Empty when text is a valid full SN, else the message.
std::string CheckSerialNumberText(const SnRules& rules, const std::string& text);

struct SnSettingsCheck {
    std::string error;  // empty: the settings are good
    std::string target; // the first full SN (set when the checks up to it passed)
    int maskLength = 0;
    int startLength = 0;
    int maxLength = 0;
};

SnSettingsCheck CheckSnSettings(const SnRules& rules);

// '%' positions a mask may hold: the characters of SNTimeString.
constexpr int kMaxSnTimeMask = 7;

// The first checks of CheckSnSettings, those of the mask's shape: SNLength
// within kMaxSnLength, the mask exactly SNLength long, at most
// kMaxSnTimeMask '%'. Empty when good, else the message. START runs it for
// the random source, whose serial numbers are built from the mask alone.
std::string CheckSnMaskShape(const SnRules& rules);

} // namespace qd::lineforge
