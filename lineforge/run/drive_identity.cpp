/*
 * Picks the serial number, EUI64 and PSID for one drive and steps the counters from drive to
 * drive. The coordinator calls StartSerialRun once. For each drive it then draws a random number
 * if that mode is on, takes the drive's settings copy, and calls AdvanceSerialNumber and
 * AdvanceEui64 for the next one. A worker runs ChooseSerialNumber on its copy, or InheritIdentity
 * in inherit mode, and then ChooseEui64AndPsid, which derives some EUI64s from the serial number
 * already in the port's record. The exhausted state links the two sides: SerialCounterState keeps
 * it between runs, and bSNAvailable carries it into each copy.
 */
#include "lineforge/run/drive_identity.h"

#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/identity_erase.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/transport/small_utils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace qd::lineforge {
namespace {

constexpr int kToolMpt = 0, kToolSort = 1, kToolQc = 2, kToolMdi = 3;
constexpr int kItemDownload = 9, kItemModifyDeviceSetting = 54;
constexpr std::size_t kFileSnBytes = 20; // serial numbers of the per-slot file
// One byte stays free for the terminator, so a drawn number is stored uncut and the set of numbers
// already taken matches what drives receive.
constexpr std::size_t kTargetSnRoom = sizeof(AP_INI_STATE::TargetSerialNum) - 1;

bool CountingMode(int mode) {
    return mode >= 1 && mode <= 4;
}

std::string Format(const char* format, std::string_view a, std::string_view b) {
    char text[160];
    // The views need not end in a terminator, so each is copied into a string before %s reads it.
    // Text beyond 159 characters is cut.
    std::snprintf(text, sizeof text, format, std::string(a).c_str(), std::string(b).c_str());
    return text;
}

IdentityStep FailMaxSn(std::string text) {
    DebugTrace("Check SN Fail! %s\n", text.c_str());
    return {false, kRowCheckMaxSn, std::move(text)};
}

// A write into the port's shared records: through the worker's stopped
// check when it gives one (a stopped worker's write is dropped).
void Put(const IdentityMark& mark, const std::function<void()>& write) {
    if (mark)
        mark(write);
    else
        write();
}

// The two places an inherited serial number lands.
void TakeInheritedSn(uint8_t port, int slot, const AP_INI_STATE& copy, const IdentityMark& mark) {
    // Both steps sit in one write, so a stopped worker drops them together, and the display reads
    // the field only after it has been filled.
    Put(mark, [&] {
        qd::CopyText(g_PortDevInfo[port].sBurnedSerialNum, qd::TextOf(AP_Instance[port].sInheritSN));
        if (copy.EnItem[kItemDownload])
            SlotDisplays().SetSn(slot, std::string(qd::TextOf(g_PortDevInfo[port].sBurnedSerialNum)));
    });
}

// The tool modes and item enables in which the counter gives serial numbers.
bool GivesSerialNumbers(const AP_INI_STATE& s) {
    // QC is in neither group, so a QC run never moves the counter. MDI needs EnModifySN as well as
    // its item.
    const int tool = s.ToolMode;
    return ((tool == kToolMpt || tool == kToolSort) && s.EnItem[kItemDownload]) ||
           (tool == kToolMdi && s.EnItem[kItemModifyDeviceSetting] && s.EnModifySN);
}

// One step of the counter in the direction of its mode (1 to 4).
void StepCounter(AP_INI_STATE& s) {
    // Both callers test CountingMode first, so default stands for mode 4 alone. Without that test
    // any other mode would count down in hexadecimal.
    switch (s.SNInputMode) {
    case 1: IncreaseDecString(s.SerialNum); break;
    case 2: IncreaseHexString(s.SerialNum); break;
    case 3: DecreaseDecString(s.SerialNum); break;
    default: DecreaseHexString(s.SerialNum); break;
    }
}

} // namespace

std::string ExpandSerialMask(std::string_view mask, std::string_view counter, std::string_view snTime,
                             int snLength) {
    char buffer[kSnMaskBuffer] = {};
    // One byte of the zeroed buffer is left over, so the text stays terminated even when the mask
    // fills it.
    const std::size_t length = std::min(mask.size(), kSnMaskBuffer - 1);
    std::memcpy(buffer, mask.data(), length);
    std::size_t takenSn = 0, takenTime = 0;
    // A text that runs out gives its terminator, which ends the serial number.
    auto next = [](std::string_view text, std::size_t& taken) {
        return taken < text.size() ? text[taken++] : '\0';
    };
    // Mask "A%%###" with counter "007" and stamp "25" gives "A25007". With counter "07" the last
    // '#' becomes a terminator and the result is "A2507". The counter is used from its left end,
    // so its width should match the number of '#'.
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer[i] == '#') buffer[i] = next(counter, takenSn);
        if (buffer[i] == '%') buffer[i] = next(snTime, takenTime);
    }
    // Whatever follows the first terminator is dropped, including fixed mask characters after a
    // counter or stamp that ran out.
    const std::size_t expanded = strnlen(buffer, sizeof buffer);
    return std::string(buffer, std::min<std::size_t>(expanded, static_cast<std::size_t>(std::max(snLength, 0))));
}

bool TakesBarcodeSerial(const AP_INI_STATE& s) {
    // Narrower than the barcode branch of ChooseSerialNumber, which also serves QC. Barcode mode 1
    // is left out because it reads the copy's sDeviceSerialNum instead of the shared entries.
    return GivesSerialNumbers(s) && !s.EnLoadSNFromFile && s.SNInputMode == SN_INPUT_MODE_BARCODE &&
           s.BarCodeInputMode != 1;
}

BarcodeValues TakenFromBarcodeEntries(const AP_INI_STATE& s) {
    BarcodeValues v;
    v.sn = TakesBarcodeSerial(s);
    // The EUI64 and PSID answers both hang on the serial number's: when that does not come from
    // the barcode entries, all three are false.
    const bool mpt = v.sn && s.ToolMode == kToolMpt;
    v.eui64 = mpt && s.EnBarcodetoEUI64PSID;
    v.psid = mpt && s.EnPSID && (s.EnBarcodetoEUI64PSID || s.EnVelkoSNtoEUI64);
    return v;
}

IdentityStep ChooseSerialNumber(uint8_t port, int slot, const AP_INI_STATE& copy, int toolMode,
                                const IdentityMark& mark) {
    if (port >= MAX_PORTS || slot < 0 || slot >= MAX_SLOTS) return {false, 0, "port or slot out of range"};
    PORT_DEV_INFO& info = g_PortDevInfo[port];
    const std::string counter(qd::TextOf(copy.SerialNum));
    DebugTrace("######### - [%d]AP_INIState_Thread.SerialNum is %s\n", port, counter.c_str());
    const int mode = copy.SNInputMode;
    const bool qc = toolMode == kToolQc;

    // The file source is tested before the input mode and so overrides it. Its entries are indexed
    // by slot, while the barcode entries further down are indexed by port.
    if (!qc && copy.EnLoadSNFromFile) {
        const std::string_view fromFile = qd::TextOf(gJMGlobal.sBurnedSerialNum[slot]);
        Put(mark, [&] { qd::CopyText(info.sBurnedSerialNum, fromFile.substr(0, kFileSnBytes)); });
        return {};
    }
    // A mode of 0 or less also enters here. Its number is expanded from the mask, but neither
    // limit test applies and AdvanceSerialNumber leaves the counter alone.
    if (!qc && mode <= 4) {
        const std::string maxSn(qd::TextOf(copy.MaxSerialNum));
        if (!copy.bSNAvailable)
            return FailMaxSn(Format("Check Serial Number Status Fail!\r\nMax SN(%s)  Cur SN(%s)", maxSn, counter));
        const std::string mask(qd::TextOf(copy.SerialNumString));
        DebugTrace("######### - SerialNum Mask = %s \n", mask.c_str());
        // Expanded over the whole buffer first, so the trace shows the full text before SNLength
        // cuts it.
        const std::string expanded = ExpandSerialMask(mask, counter, qd::TextOf(copy.SNTimeString), kSnMaskBuffer);
        DebugTrace("######### - SN_temp = %s \n", expanded.c_str());
        const std::string sn = expanded.substr(0, copy.SNLength);
        // Written before the limit is tested, so a drive that fails the test already has this
        // number in its record.
        Put(mark, [&] {
            qd::CopyText(info.sBurnedSerialNum, sn);
            if (copy.EnPavo) qd::CopyText(AP_Instance[port].sNewSN, sn);
        });
        DebugTrace("######### - load SN = %s\n", sn.c_str());
        // The limit is on the counter, not on the expanded serial number.
        if (copy.EnMaxSN && (mode == 1 || mode == 2) && maxSn < counter)
            return FailMaxSn(Format("Check Serial Number Fail!\r\nMax SN(%s) < Cur SN(%s)", maxSn, counter));
        // When counting down, MaxSerialNum is the lower bound: counter "0099" against "0100"
        // fails, and an equal counter passes. The comparison goes character by character, so it
        // follows numeric order only while both texts have the same width and letter case.
        if (copy.EnMaxSN && (mode == 3 || mode == 4) && counter < maxSn)
            return FailMaxSn(Format("Check Serial Number Fail!\r\nMin SN(%s) > Cur SN(%s)", maxSn, counter));
        return {};
    }
    if (mode == SN_INPUT_MODE_BARCODE && copy.BarCodeInputMode != 1) {
        const std::string_view entered = qd::TextOf(gJMGlobal.sBurnedSerialNum[port]);
        // With no entry the port's field keeps its present content.
        if (!entered.empty()) {
            DebugTrace("######### - gJMGlobal.sBurnedSerialNum[%d] is %s\n", port,
                       platform::ShowControlBytes(entered).c_str());
            Put(mark, [&] { qd::CopyText(info.sBurnedSerialNum, entered); });
        }
        return {};
    }
    if (mode == SN_INPUT_MODE_BARCODE) {
        // The slot's entry as it stood when the worker was made (the shared
        // entry is the operator's to change meanwhile).
        const std::string entered(qd::TextOf(copy.sDeviceSerialNum[slot]));
        DebugTrace("######### - AP_INIState.sDeviceSerialNum[%d] is %s\n", slot,
                   platform::ShowControlBytes(entered).c_str());
        Put(mark, [&] { qd::CopyText(info.sBurnedSerialNum, entered); });
        return {};
    }
    // PrepareRandomSerialNumber drew this number before the copy was taken. Inherit mode matches
    // no branch and leaves the field for InheritIdentity to fill.
    if (!qc && mode == SN_INPUT_MODE_TARGET)
        Put(mark, [&] { qd::CopyText(info.sBurnedSerialNum, qd::TextOf(copy.TargetSerialNum)); });
    return {};
}

bool InheritIdentity(uint8_t port, int slot, const AP_INI_STATE& copy, bool gdpMode, std::span<uint8_t> out,
                     const IdentityMark& mark) {
    if (port >= MAX_PORTS || slot < 0 || slot >= MAX_SLOTS) return false;
    AP_INSTANCE& inst = AP_Instance[port];
    // The first attempt already read everything, so the drive is not asked again and out stays
    // untouched.
    if (gdpMode && inst.bSnInherited) return true;
    const uint8_t sysMode = gdpMode ? 0 : 1;
    inst.bSnInherited = 0;
    bool flag = VP_PROC_GetInheritSerialNumber(port, out, sysMode);
    // The system-mode attempt hands on its serial number whatever the read returned. The GDP
    // attempt does so only after every requested read has succeeded.
    if (!gdpMode) TakeInheritedSn(port, slot, copy, mark);
    if (copy.EnBarcodetoEUI64PSID) {
        // The serial number has been taken over by now, so the same buffer can serve for the EUI64
        // text, two characters for each byte.
        const std::span<char> text(reinterpret_cast<char*>(out.data()), out.size());
        if (VP_PROC_GetEUI64(port, text, sysMode)) {
            qd::CopyText(g_PortDevInfo[port].sEUI64, std::string_view(text.data(), 2 * qd::proc::kEui64Bytes));
        } else {
            DebugTrace("Inherit SN : Get EUI64 Fail!\n");
            flag = false;
        }
    }
    // A PSID read lands in the port's sPSID itself.
    if (copy.EnPSID && !VP_PROC_GetPSID(port, out, sysMode)) {
        DebugTrace("Inherit SN : Get PSID Fail!\n");
        flag = false;
    }
    // One failed read leaves the flag at 0, and the second attempt then repeats all the reads,
    // including those that had worked.
    inst.bSnInherited = flag ? 1 : 0;
    if (gdpMode && flag) TakeInheritedSn(port, slot, copy, mark);
    return flag;
}

void SkipSystemModeInherit(uint8_t port) {
    if (port >= MAX_PORTS) return;
    AP_Instance[port].bSnInherited = 0;
    DebugTrace("######### - Get Serial Number failed! Port %d is not in system mode.\n", port);
    DebugTrace("######### - Try Get Serial Number in GDP mode next.\n");
}

std::string PadRight0(std::string_view text, std::size_t width) {
    std::string padded(text);
    if (padded.size() < width) padded.append(width - padded.size(), '0');
    return padded;
}

std::string VelkoEui64(std::string_view oui, std::string_view serial) {
    // OUI "ABC" and serial "SN12345" give the tail "000SN12345", then "0000012345", and with the
    // padded OUI "ABC0000000012345". An OUI longer than six is not cut, so the result then exceeds
    // 16 characters.
    std::string tail = serial.size() >= 10 ? std::string(serial.substr(serial.size() - 10))
                                           : std::string(10 - serial.size(), '0') + std::string(serial);
    for (char& c : tail)
        if (c < '0' || c > '9') c = '0';
    return PadRight0(oui, 6) + tail;
}

bool BriselEui64(std::string_view oui, std::string_view serial, std::string* eui64) {
    if (serial.empty()) return false;
    uint64_t value = 0;
    for (char c : serial) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap round and pass as a smaller number.
        // On any false return the caller's eui64 is left unchanged.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    char hex[24];
    // Serial "1234567890" becomes "00499602D2". Ten digits is a minimum: values from 2^40 upward
    // need more and lengthen the EUI64. The OUI is not padded under this rule.
    std::snprintf(hex, sizeof hex, "%010" PRIX64, value);
    *eui64 = std::string(oui) + hex;
    return true;
}

std::string CounterEui64(std::string_view oui, std::string_view counter) {
    return PadRight0(oui.substr(0, 6), 6) + PadRight0(counter.substr(0, 10), 10);
}

bool VelkoRuleApplies(const AP_INI_STATE& s, int toolMode) {
    // Repeats the order of the rules in ChooseEui64AndPsid, where barcode and Brisel come before
    // Velko. A change to that order has to be made here too, or the shared OUI is padded for the
    // wrong runs.
    const bool barcodeRule = s.EnBarcodetoEUI64PSID && s.SNInputMode == SN_INPUT_MODE_BARCODE && toolMode == kToolMpt;
    return (toolMode == kToolMpt || toolMode == kToolSort) && !barcodeRule && !s.EnBriselSNtoEUI64 &&
           s.EnVelkoSNtoEUI64;
}

void PadOuiForVelko(const AP_INI_STATE& settings, int toolMode) {
    if (!VelkoRuleApplies(settings, toolMode)) return;
    qd::CopyText(AP_OtSet.sOUICopy, PadRight0(qd::TextOf(AP_OtSet.sOUICopy), 6));
}

void ChooseEui64AndPsid(uint8_t port, const AP_INI_STATE& copy, int toolMode, const IdentityMark& mark) {
    if (port >= MAX_PORTS) return;
    PORT_DEV_INFO& info = g_PortDevInfo[port];
    const bool mpt = toolMode == kToolMpt;
    const std::string_view oui = qd::TextOf(AP_OtSet.sOUICopy);
    // Read back from the port's record, so the serial number must have been chosen or inherited
    // before this call.
    const std::string serial(qd::TextOf(info.sBurnedSerialNum));
    // Each rule's EUI64 goes in through the stopped check; the trace shows
    // the field as written.
    auto setEui = [&](std::string_view eui, const char* trace) {
        Put(mark, [&] {
            qd::CopyText(info.sEUI64, eui);
            if (trace) DebugTrace(trace, info.sEUI64);
        });
    };
    // The first matching rule wins. The barcode, counter and fixed-text rules are for MPT only,
    // while Brisel and Velko look at no tool mode here.
    if (copy.EnBarcodetoEUI64PSID && copy.SNInputMode == SN_INPUT_MODE_BARCODE && mpt) {
        setEui(qd::TextOf(gJMGlobal.sBurnedEUI64[port]), "######### - EUI64 is %s\n");
    } else if (copy.EnBriselSNtoEUI64) {
        std::string eui64;
        if (BriselEui64(oui, serial, &eui64)) {
            setEui(eui64, "######### - Brisel EUI64 is %s\n");
        } else {
            // No EUI64 of another drive may be written into this one.
            setEui("", nullptr);
            DebugTrace("######### - Brisel EUI64: serial number %s is no decimal number\n",
                       platform::ShowControlBytes(serial).c_str());
        }
    } else if (copy.EnVelkoSNtoEUI64) {
        DebugTrace("[MPT]######### - sBurnedSerialNum is %s(%d)\n",
                   platform::ShowControlBytes(serial).c_str(), static_cast<int>(serial.size()));
        // The coordinator padded the shared OUI before the run (PadOuiForVelko).
        setEui(VelkoEui64(oui, serial), serial.size() >= 10 ? "[MPT]#########  > 0- Velko EUI64 is %s\n"
                                                             : "[MPT]######### < 0 - Velko EUI64 is %s\n");
    } else if (copy.EnAutoIncrementEUI64 && mpt && copy.EnItem[kItemDownload]) {
        setEui(CounterEui64(oui, qd::TextOf(copy.EUI64)), nullptr);
    } else if (!copy.EnBarcodetoEUI64PSID && mpt) {
        // When EnBarcodetoEUI64PSID is set but the input mode is not barcode, and no earlier rule
        // matched, nothing is written and an EUI64 read by InheritIdentity survives.
        setEui(qd::TextOf(copy.EUI64), "######### - EUI64 is %s\n");
    }
    // Inherit mode is excluded because the drive's own PSID is already in sPSID and the barcode
    // entry would overwrite it.
    if (copy.EnPSID && copy.SNInputMode != SN_INPUT_MODE_INHERIT_SN && mpt) {
        Put(mark, [&] {
            qd::CopyText(info.sPSID, qd::TextOf(gJMGlobal.sBurnedPSID[port]));
            DebugTrace("######### - PSID is %s\n", PsidForTrace(qd::TextOf(info.sPSID)).c_str());
        });
    }
}

std::string PsidForTrace(std::string_view psid) {
    // A 32-character PSID ending in "7K2Q" is traced as "(32)...7K2Q", and a missing one shows as
    // "(0)...".
    const std::string_view tail = psid.size() > 4 ? psid.substr(psid.size() - 4) : psid;
    return "(" + std::to_string(psid.size()) + ")..." + platform::ShowControlBytes(tail);
}

std::string RandomSerialNumber(std::string_view mask, std::string_view snTime, int snLength,
                               const std::function<int(int)>& random) {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr int kCount = 36;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(std::max(snLength, 0)), kTargetSnRoom);
    std::string sn;
    std::size_t takenTime = 0;
    for (std::size_t i = 0; i < length && i < mask.size(); ++i) {
        char c = mask[i];
        if (c == '#') {
            const int r = random ? random(kCount) : 0;
            // The second modulo brings a negative result into range: -1 gives index 35, which is
            // 'Z'. Without a random function every '#' becomes '0'.
            c = kChars[((r % kCount) + kCount) % kCount];
        } else if (c == '%') {
            // The j-th '%' takes the stamp's j-th character, as the counting
            // sources' expansion and the settings page's target do.
            c = takenTime < snTime.size() ? snTime[takenTime++] : '\0';
        }
        // A stamp that has run out ends the number here, just as in ExpandSerialMask.
        if (c == '\0') break;
        sn += c;
    }
    return sn;
}

void PrepareRandomSerialNumber(AP_INI_STATE& s, int toolMode, const std::function<int(int)>& random,
                               std::set<std::string>* taken) {
    if (toolMode == kToolQc || toolMode < kToolMpt || toolMode > kToolMdi || s.SNInputMode != SN_INPUT_MODE_TARGET)
        return;
    // Both views point into s itself. They stay valid through the redraws because only
    // TargetSerialNum is written, and only at the end.
    const std::string_view mask = qd::TextOf(s.SerialNumString);
    const std::string_view stamp = qd::TextOf(s.SNTimeString);
    std::string sn = RandomSerialNumber(mask, stamp, s.SNLength, random);
    if (taken) {
        // Drawn again while the mask has numbers this run has not given (a
        // mask with too few was refused at START; the guard where the number
        // is written catches what still repeats).
        const uint64_t choices = SerialNumberChoices(mask, s.SNLength, 36, UINT64_MAX);
        // Mask "A#" has 36 numbers, so once 36 are taken the loop no longer runs and a repeat is
        // accepted. The cap on tries bounds the wait when few free numbers remain.
        for (int tries = 0; taken->count(sn) && taken->size() < choices && tries < 10000; ++tries)
            sn = RandomSerialNumber(mask, stamp, s.SNLength, random);
        taken->insert(sn);
    }
    qd::CopyText(s.TargetSerialNum, sn);
    DebugTrace("######### - Random sBurnedSerialNum is %s\n", s.TargetSerialNum);
}

void LoadSerialExhausted(SerialCounterState& st) {
    char issued[sizeof(AP_INI_STATE::MaxSerialNum)] = {};
    Get_private_profile_string(settings::IniBuffer::Main, "DeviceSetting", kSnMaxIssuedKey, "", issued, sizeof issued);
    // An empty key keeps what this program already knows (a failed save).
    if (issued[0] == '\0') return;
    // One stored value fills both fields because AdvanceSerialNumber records exhaustion only when
    // counter and limit are equal.
    st.issuedCounter = st.issuedMax = issued;
    st.maxIssued = true;
}

void StartSerialRun(AP_INI_STATE& s, SerialCounterState& st) {
    st.advance = true;
    bool exhausted = false;
    if (!st.maxIssued || st.issuedCounter != qd::TextOf(s.SerialNum)) {
        // The operator set a new counter: it is theirs to give.
        st.maxIssued = false;
    } else if (s.EnMaxSN && CountingMode(s.SNInputMode) && st.issuedMax == qd::TextOf(s.MaxSerialNum)) {
        // Counter and limit are both unchanged, so bSNAvailable goes to 0 and ChooseSerialNumber
        // fails each drive of a counting run with the limit row.
        exhausted = true;
    } else if (CountingMode(s.SNInputMode) && GivesSerialNumbers(s)) {
        // The counter still holds the value a drive received as the limit: a
        // new limit (or none) goes on from the value after it.
        StepCounter(s);
        // In mode 1, a counter left at "0100" whose limit is raised to "0200" now stands at
        // "0101". The memory is cleared so that the next run does not step it again.
        st.maxIssued = false;
    }
    // Otherwise this run gives no counter value; the state waits for a run
    // that does.
    s.bSNAvailable = exhausted ? 0 : 1;
}

void AdvanceSerialNumber(AP_INI_STATE& s, SerialCounterState& st) {
    if (!GivesSerialNumbers(s) || !CountingMode(s.SNInputMode)) return;
    if (s.EnMaxSN && qd::TextOf(s.SerialNum) == qd::TextOf(s.MaxSerialNum)) {
        // The drive just prepared received the limit value (or none was left).
        st.advance = false;
        // With limit "0005", the drive whose copy holds "0005" is still served. The counter stays
        // there, and the next copy carries bSNAvailable 0 and is refused.
        st.maxIssued = true;
        st.issuedCounter = qd::TextOf(s.SerialNum);
        st.issuedMax = qd::TextOf(s.MaxSerialNum);
        s.bSNAvailable = 0;
    }
    // Once cleared, advance stays false until the next StartSerialRun, so the counter cannot run
    // past its limit within a run.
    if (st.advance) StepCounter(s);
}

void AdvanceEui64(AP_INI_STATE& s) {
    if (!s.EnAutoIncrementEUI64 || s.EnBarcodetoEUI64PSID || s.EnVelkoSNtoEUI64 || s.ToolMode != kToolMpt ||
        !s.EnItem[kItemDownload])
        return;
    // CounterEui64 uses only the first ten characters. Clearing the rest puts the increment on the
    // tenth: "0000000009ABCDEF" is cut to "0000000009" and becomes "000000000A".
    std::memset(s.EUI64 + 10, 0, sizeof s.EUI64 - 10);
    IncreaseHexString(s.EUI64);
}

bool RunTakesCounterNumbers(const AP_INI_STATE& settings, SerialCounterState st) {
    // The run's own steps on copies: the first drive's advance moves the
    // counters of every run that gives their numbers (the limit value given
    // moves the exhausted state).
    const auto s = std::make_unique<AP_INI_STATE>(settings);
    // The issued value is compared as well because a first drive that receives the limit does not
    // move SerialNum: only this goes from empty to the limit. A run that begins and stays
    // exhausted changes nothing and gives false.
    const auto issued = [&st] { return st.maxIssued ? st.issuedCounter : std::string(); };
    // Held as strings of their own, since the steps below rewrite the buffers these texts come
    // from.
    const std::string sn(qd::TextOf(s->SerialNum)), eui(qd::TextOf(s->EUI64)), before = issued();
    StartSerialRun(*s, st);
    AdvanceSerialNumber(*s, st);
    AdvanceEui64(*s);
    return qd::TextOf(s->SerialNum) != sn || qd::TextOf(s->EUI64) != eui || issued() != before;
}

int RandomBelow(int n) {
    if (n <= 0) return 0;
    // Seeded from the random device, not the clock: copies started in the
    // same second must not share one sequence.
    static std::mutex mu;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // The language already makes the one-time seeding thread-safe. The lock is for the draws, each
    // of which changes the generator's state.
    std::lock_guard lock(mu);
    // Both bounds are inclusive, hence n - 1.
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(generator));
}

uint64_t SerialNumberChoices(std::string_view mask, int snLength, int base, uint64_t limit) {
    uint64_t choices = 1;
    const std::size_t length = std::min<std::size_t>(mask.size(), static_cast<std::size_t>(std::max(snLength, 0)));
    // Dividing the limit avoids an overflow in the product. With base 10 and limit 64, two '#' go
    // from 1 to 10 and then to 64, not 100. A mask without '#' counts as one number.
    for (std::size_t i = 0; i < length && choices < limit; ++i)
        if (mask[i] == '#') choices = choices > limit / static_cast<uint64_t>(base) ? limit : choices * base;
    return std::min(choices, limit);
}

std::string CheckSerialNumbersForDrives(const AP_INI_STATE& s, int drives) {
    // A single drive cannot clash with another, and file numbers do not depend on the mask.
    if (drives <= 1 || !GivesSerialNumbers(s) || s.EnLoadSNFromFile) return {};
    const int mode = s.SNInputMode;
    int base = 0;
    if (mode == SN_INPUT_MODE_TARGET)
        base = 36;
    else if (mode == 1 || mode == 3)
        base = 10;
    else if (mode == 2 || mode == 4)
        base = 16;
    else
        return {};
    const std::string_view mask = qd::TextOf(s.SerialNumString);
    // The number of drives is the limit, so counting stops as soon as there are enough. Mask
    // "SN-#" in mode 1 gives 10, which is refused for 16 drives.
    const uint64_t choices = SerialNumberChoices(mask, s.SNLength, base, static_cast<uint64_t>(drives));
    if (choices >= static_cast<uint64_t>(drives)) return {};
    const std::size_t length = std::min<std::size_t>(mask.size(), static_cast<std::size_t>(std::max<int>(s.SNLength, 0)));
    // Counts over the same first SNLength characters as the check above, so the message names only
    // the '#' that contributed.
    const auto hashes = std::count(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(length), '#');
    char text[160];
    std::snprintf(text, sizeof text, "Mask(#) length(%d) gives %llu SN < %d devices", static_cast<int>(hashes),
                  static_cast<unsigned long long>(choices), drives);
    return text;
}

} // namespace qd::lineforge
