/*
 * Moves settings between the main INI text and the program's global records by way of one table
 * per section, in which a key's name, target field and width stand together. ReadSettingIni loads
 * the text and walks the tables in read order; WriteSettingIni walks their separate write orders
 * and then saves the text. The tables hold raw pointers into AP_INIState and the other records,
 * are built on first use and live until the program ends. Order matters: [Setting] is read before
 * [FwSetting], and some keys depend on fields filled earlier in their own section.
 */
#include "qdlib/settings/settings_file.h"

#include "qdlib/settings/channel_keys.h"
#include "qdlib/settings/run_guard.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qd::settings {
namespace {

using qd::settings::IniBuffer;

// A field a key fills, with its width.
struct FieldRef {
    // The width decides how many bytes Store and Load touch at p, so it must match the field's
    // real type. A wrong width would overwrite the neighbouring field or pick up part of it.
    enum class W : uint8_t { None, U8, S8, U16, U32, U64 } w = W::None;
    // Points into a record that must outlive the tables; FieldRef does not own it. It is null by
    // default, together with W::None, and then neither Store nor Load follows it.
    void* p = nullptr;

    // Narrows v to the field's width by keeping its low bits, without a range check. For a U8
    // field 300 is stored as 44, and for a U16 field -1 is stored as 65535, which is what
    // IdleFlushTime gets from its default of -1.
    void Store(int64_t v) const {
        switch (w) {
        case W::U8:
            *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
            break;
        // The detour through uint8_t keeps the byte's bit pattern: a key value of 255 ends up as
        // -1, the same as a key value of -1.
        case W::S8:
            *static_cast<int8_t*>(p) = static_cast<int8_t>(static_cast<uint8_t>(v));
            break;
        case W::U16:
            *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
            break;
        case W::U32:
            *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
            break;
        case W::U64:
            *static_cast<uint64_t*>(p) = static_cast<uint64_t>(v);
            break;
        // A default FieldRef has a null p, so this case must leave it alone. Text and Custom keys
        // carry such a FieldRef.
        case W::None:
            break;
        }
    }
    // Widens the field to 64 bits for WriteKey. The unsigned fields up to 32 bits come back as
    // they are, and an S8 field keeps its sign, so the byte 0xFF loads as -1 and not as 255.
    int64_t Load() const {
        switch (w) {
        case W::U8:
            return *static_cast<uint8_t*>(p);
        case W::S8:
            return *static_cast<int8_t*>(p);
        case W::U16:
            return *static_cast<uint16_t*>(p);
        case W::U32:
            return *static_cast<uint32_t*>(p);
        // A value above INT64_MAX turns negative here. WriteKey casts it back to uint64_t, which
        // restores the same bits.
        case W::U64:
            return static_cast<int64_t>(*static_cast<uint64_t*>(p));
        case W::None:
            break;
        }
        // Reached for W::None, so a key without a field loads as zero instead of following a null
        // pointer.
        return 0;
    }
};

// The exact type is named at each table entry, so a width that differs from
// the record's field does not compile.
template <class T> FieldRef F(T& field);
// The five specialisations are the full set of widths. The primary template has no body, so a key
// for another type needs a new W value, a new F and a new case in both Store and Load.
template <> FieldRef F<uint8_t>(uint8_t& f) {
    return {FieldRef::W::U8, &f};
}
template <> FieldRef F<int8_t>(int8_t& f) {
    return {FieldRef::W::S8, &f};
}
template <> FieldRef F<uint16_t>(uint16_t& f) {
    return {FieldRef::W::U16, &f};
}
template <> FieldRef F<uint32_t>(uint32_t& f) {
    return {FieldRef::W::U32, &f};
}
template <> FieldRef F<uint64_t>(uint64_t& f) {
    return {FieldRef::W::U64, &f};
}

// Picks the engine call in ReadKey and WriteKey. Int, Hex and Int64 work through the FieldRef,
// Text uses the text pointer and its size, and Custom hands over to the functions held in the
// KeyDef.
enum class KeyKind : uint8_t { Int, Hex, Int64, Text, Custom };

// Declared ahead so that the two function types can take a KeyDef, while KeyDef itself holds
// pointers of those types.
struct KeyDef;
using CustomRead = void (*)(const KeyDef&, std::string_view section);
using CustomWrite = bool (*)(const KeyDef&, std::string_view section);

// One key of one section. Which members count depends on kind; the builders below set those and
// leave the rest at their defaults, so a table entry starts from a builder and is then adjusted
// where it needs more.
struct KeyDef {
    std::string key;
    KeyKind kind = KeyKind::Int;
    // Used by Int, Hex and Int64. The Text and Custom builders leave it at W::None.
    FieldRef field;
    // Handed to the engine as the answer for a missing key. ReadKey narrows it to 32 bits for Int
    // and Hex and passes it whole for Int64.
    int64_t def = 0;
    char* text = nullptr; // Text: the field
    // The full array size including the terminator's byte, since both the engine's read and the
    // strnlen in WriteKey are bounded by it.
    std::size_t textSize = 0;
    const char* defText = "";
    // A printf format for one unsigned value. An entry with an empty format would be written as an
    // empty value, so such a key must stay out of writeOrder.
    const char* hexFormat = "";        // Hex: how the writer formats it
    // Changes where the key is read, not where it would be written: WriteKey uses the section it
    // is given. Null means the table's own section.
    const char* fromSection = nullptr; // read from another section
    // Called on each ReadKey of this entry, also when the default was stored, so it can hold a
    // minimum or derive other fields from the new value.
    void (*after)() = nullptr;         // runs after the key was stored
    // Must be set for a Custom key that stands in a section's keys, since ReadKey calls it without
    // a null test. An entry in writeOnly may leave it null, because reading walks keys alone.
    CustomRead read = nullptr;
    // May stay null: WriteKey then does nothing and counts the key as written.
    CustomWrite write = nullptr;
};

// Base builder for the three numeric kinds; Int64 and Hex start from it and then change the kind.
KeyDef Int(std::string key, FieldRef f, int64_t def) {
    KeyDef d;
    d.key = std::move(key);
    d.kind = KeyKind::Int;
    d.field = f;
    d.def = def;
    return d;
}
// For values that need more than 32 bits. EnCheckSectorsValue in [CheckItems] is the one key built
// with it.
KeyDef Int64(std::string key, FieldRef f, int64_t def) {
    KeyDef d = Int(std::move(key), f, def);
    d.kind = KeyKind::Int64;
    return d;
}
// The format matters for writing alone; reading does not look at it. With 0x%04X the value 0x1E is
// written as 0x001E.
KeyDef Hex(std::string key, FieldRef f, int64_t def, const char* format) {
    KeyDef d = Int(std::move(key), f, def);
    d.kind = KeyKind::Hex;
    d.hexFormat = format;
    return d;
}
// Taking the array by reference lets the compiler supply N, so the size cannot disagree with the
// field. A plain char pointer does not match this parameter and is refused at compile time.
template <std::size_t N> KeyDef Text(std::string key, char (&field)[N], const char* def) {
    KeyDef d;
    d.key = std::move(key);
    d.kind = KeyKind::Text;
    d.text = field;
    d.textSize = N;
    d.defText = def;
    return d;
}
// For keys whose text needs its own conversion, or whose reading or writing depends on other
// fields. Field, default and text stay unset here, so the two functions have to know their own
// targets and defaults.
KeyDef Custom(std::string key, CustomRead read, CustomWrite write) {
    KeyDef d;
    d.key = std::move(key);
    d.kind = KeyKind::Custom;
    d.read = read;
    d.write = write;
    return d;
}
// Wraps a finished entry, as in After(Int(...), RaiseIdleHandleTime). The hook takes no arguments
// and works on the global records directly.
KeyDef After(KeyDef d, void (*after)()) {
    d.after = after;
    return d;
}
// The pointer is kept and the name is not copied, so it has to be a string literal or live as long
// as the table.
KeyDef From(KeyDef d, const char* section) {
    d.fromSection = section;
    return d;
}

// The read list and the write list are separate so that a section can have keys that are read but
// not saved, saved in another order, or saved without being read.
struct SectionDef {
    const char* name;
    // An entry that uses another key's field must come after it, as MESlog_path comes after EnPavo
    // and Mes_Log.
    std::vector<KeyDef> keys; // read order
    // Names that FindKey looks up in keys first and then in writeOnly. A name found in neither
    // makes WriteSection return false.
    std::vector<std::string> writeOrder;
    std::vector<KeyDef> writeOnly; // keys written but never read
};

// Reads one key from the main text into its target and then runs its hook. A missing key stores
// the default instead of leaving the old value in the field, unless a Custom reader decides
// otherwise, as ReadMesLogPath does.
void ReadKey(const KeyDef& d, std::string_view section) {
    // EnSwitchToSLC is the case in use: it stands in the [Setting] table, but its value comes from
    // [FwSetting].
    const std::string_view sec = d.fromSection ? std::string_view(d.fromSection) : section;
    switch (d.kind) {
    case KeyKind::Int:
        d.field.Store(Get_private_profile_int(IniBuffer::Main, sec, d.key, static_cast<int32_t>(d.def)));
        break;
    // The engine is asked for a 32-bit value and Store cuts it to the field, so a 16-bit field
    // such as VendorID keeps the low four hex digits of what the file holds.
    case KeyKind::Hex:
        d.field.Store(Get_private_profile_hex(IniBuffer::Main, sec, d.key, static_cast<uint32_t>(d.def)));
        break;
    case KeyKind::Int64:
        d.field.Store(Get_private_profile_int64(sec, d.key, d.def));
        break;
    // The engine writes straight into the record's array with textSize as the bound, so there is
    // no Store step.
    case KeyKind::Text:
        Get_private_profile_string(IniBuffer::Main, sec, d.key, d.defText, d.text, d.textSize);
        break;
    // The section passed on is the resolved one, so a Custom reader need not look at fromSection
    // itself.
    case KeyKind::Custom:
        d.read(d, sec);
        break;
    }
    // Runs last, since a hook such as RaiseIdleHandleTime corrects the field that was just stored.
    if (d.after) d.after();
}

// Puts one field back into the given section of the main text. True means that the engine answered
// 1 for the write, or that a Custom writer was content, which includes having nothing to write.
bool WriteKey(const KeyDef& d, std::string_view section) {
    switch (d.kind) {
    // A U32 field above INT32_MAX becomes a negative number in the text: 4294967295 is written as
    // -1. On the way back Store maps -1 to the same 32 bits.
    case KeyKind::Int:
        return Write_private_profile_int(section, d.key, static_cast<int32_t>(d.field.Load())) == 1;
    case KeyKind::Hex: {
        // Room for the two formats in use: 0x%08X gives 10 characters, and 0x%04X gives 6 for a
        // 16-bit field. snprintf cuts a longer result, so a longer format needs a larger buffer.
        char text[24];
        std::snprintf(text, sizeof text, d.hexFormat, static_cast<unsigned>(d.field.Load()));
        return Write_private_profile_string(section, d.key, text) == 1;
    }
    // The cast undoes the one in Load, so the full unsigned range reaches the engine.
    case KeyKind::Int64:
        return Write_private_profile_int64(section, d.key, static_cast<uint64_t>(d.field.Load())) == 1;
    // strnlen stops at the end of the array, so a field filled to its last byte without a
    // terminator is not read past its end.
    case KeyKind::Text:
        return Write_private_profile_string(section, d.key,
                                            std::string_view(d.text, strnlen(d.text, d.textSize))) == 1;
    // Returning true for a null writer keeps a Custom key that is just read from turning a whole
    // section save into a failure.
    case KeyKind::Custom:
        return d.write ? d.write(d, section) : true;
    }
    // Reached just for a kind value outside the enum, since each case above returns.
    return false;
}

// Goes through the keys in table order. That order is part of the meaning, because Custom readers
// and hooks use fields that earlier entries stored.
void ReadSection(const SectionDef& s) {
    for (const auto& d : s.keys)
        ReadKey(d, s.name);
}

// An exact search with regard to case, so writeOrder must spell a name just as its entry does. An
// entry in keys wins over one in writeOnly with the same name. The pointer leads into the table
// and stays valid as long as the table does.
const KeyDef* FindKey(const SectionDef& s, std::string_view key) {
    for (const auto& d : s.keys)
        if (d.key == key) return &d;
    // EnCheckTemperature in [TestItems] and EnSaveLocation in [RDT] are found here, since no read
    // entry of their section has those names.
    for (const auto& d : s.writeOnly)
        if (d.key == key) return &d;
    return nullptr;
}

// Writes the keys named in writeOrder and reports whether they all went in. An empty writeOrder
// writes nothing and counts as success.
bool WriteSection(const SectionDef& s) {
    bool ok = true;
    for (const auto& key : s.writeOrder) {
        const KeyDef* d = FindKey(s, key);
        // The write stands to the left of ok so that it still runs after an earlier failure; with
        // ok first, one bad value would stop the rest of the section from being written. A name
        // without an entry counts as a failure too.
        ok = (d && WriteKey(*d, s.name)) && ok;
    }
    return ok;
}

// Builds the names of keys that differ by a number: Numbered("FwBankSet", 0, 4) gives FwBankSet0
// to FwBankSet3. The third argument is a count and not the last number; a count of zero gives an
// empty list.
std::vector<std::string> Numbered(const char* stem, int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(stem + std::to_string(first + i));
    return out;
}

// The comma fold appends the lists from left to right, so the result keeps the order of the
// arguments, and with it the order in which the keys are written.
template <class... Lists> std::vector<std::string> Join(Lists... lists) {
    std::vector<std::string> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

// ---- [Setting] ----------------------------------------------------------

void ReadTimeOut(const KeyDef&, std::string_view section) {
    // A missing key means 200 minutes, which TimeOutMinutesToMs turns into 12000000 ms. A negative
    // number becomes a very large unsigned one here and ends at the UINT32_MAX limit.
    const auto minutes =
        static_cast<uint32_t>(Get_private_profile_int(IniBuffer::Main, section, "TimeOut", 200));
    AP_INIState.TimeOut = TimeOutMinutesToMs(minutes);
}

// EnPavo is tested first, so with both modes set a missing key gives the drive root and not NA.
// Both flags have to be stored before this runs; the table places them ahead of this key.
void ReadMesLogPath(const KeyDef& d, std::string_view section) {
    // Read only for the customer modes that use it; else the field keeps its value.
    const char* def = AP_INIState.EnPavo ? "C:\\" : AP_INIState.Mes_Log ? "NA" : nullptr;
    if (def)
        Get_private_profile_string(IniBuffer::Main, section, d.key, def, AP_INIState.MESlog_path,
                                   sizeof AP_INIState.MESlog_path);
}

bool WriteMesLogPath(const KeyDef& d, std::string_view section) {
    // With both modes off the field was not filled from the file, so its content must not go over
    // the file's line. Returning true tells WriteSection that nothing went wrong.
    if (!AP_INIState.EnPavo && !AP_INIState.Mes_Log) return true;
    return Write_private_profile_string(section, d.key, qd::TextOf(AP_INIState.MESlog_path)) == 1;
}

// The lambda builds the table once, on the first call, and later calls return the same object. The
// language makes that first construction thread-safe. The other section functions follow the same
// pattern.
const SectionDef& SettingSection() {
    static const SectionDef s = [] {
        SectionDef s{"Setting", {}, {}, {}};
        auto& t = AP_INIState;
        auto& k = s.keys;
        // EnPavo stands in this first part and is therefore known when MESlog_path is read from
        // the tail.
        k = {
            Int("MPVersion", F<uint8_t>(t.MPVersion), 0),
            Custom("TimeOut", ReadTimeOut, nullptr),
            Int("ConnectDevNum", F<uint8_t>(t.ConnectDevNum), 0),
            Int("EnKeepPFormatSetting", F<uint8_t>(t.EnKeepPFormatSetting), 0),
            Text("TMCFolder", t.TMCFolder, "TMC_ARRAY_Default.ini"),
            Int("ToolMode", F<int8_t>(t.ToolMode), 0),
            Int("EnNoCheckPartition", F<uint8_t>(t.EnNoCheckPartition), 0),
            Int("EnDeleteVolumeBeforeMP", F<uint8_t>(t.EnDeleteVolumeBeforeMP), 0),
            Int("DelVolumeMode", F<uint8_t>(t.DelVolumeMode), 0),
            Int("BarCodeInputMode", F<uint8_t>(t.BarCodeInputMode), 0),
            Int("BarCodeInputMaxCnt", F<uint8_t>(t.BarCodeInputMaxCnt), 0),
            Int("DevicePanelStyle", F<uint8_t>(t.DevicePanelStyle), 0),
            Int("WindowSizeMode", F<uint8_t>(t.WindowSizeMode), 0),
            Int("EnWatermark", F<uint8_t>(t.EnWatermark), 0),
            Int("WatermarkLocation", F<uint8_t>(t.WatermarkLocation), 0),
            Text("WatermarkString", t.WatermarkString, "Watermark String"),
            Int("EnBriselSNtoEUI64", F<uint8_t>(t.EnBriselSNtoEUI64), 0),
            Int("EnVelkoSNtoEUI64", F<uint8_t>(t.EnVelkoSNtoEUI64), 0),
            Int("EnSelectTMCParam", F<uint8_t>(t.EnSelectTMCParam), 0),
            Text("FWOneBinName", t.FWOneBinName, "***.bin"),
            Int("EnCheckMPTRunTimes", F<uint8_t>(t.EnCheckMPTRunTimes), 0),
            Int("MaxRunTimes", F<uint32_t>(t.MaxRunTimes), 0),
            Int("EnCheckEnterKey", F<uint8_t>(t.EnCheckEnterKey), 0),
            Int("ToolModeSetting", F<uint8_t>(t.ToolModeSetting), 0),
            Int("EnSkipRDTResult", F<uint8_t>(t.EnSkipRDTResult), 0),
            Int("EnScanCHCEBeforeExecute", F<uint8_t>(t.EnScanCHCEBeforeExecute), 0),
            Int("SNSequence", F<uint8_t>(t.SNSequence), 1),
            Int("EUI64Sequence", F<uint8_t>(t.EUI64Sequence), 2),
            Int("PSIDSequence", F<uint8_t>(t.PSIDSequence), 3),
            Int("EnBarcodetoEUI64PSID", F<uint8_t>(t.EnBarcodetoEUI64PSID), 0),
            Int("EnKBSO", F<uint8_t>(t.EnKBSO), 0),
            Int("EnPavo", F<uint8_t>(t.EnPavo), 0),
            Int("EnNvmeCmdMode", F<uint8_t>(t.EnNvmeCmdMode), 0),
        };
        // One key per channel, DqElectronicMirroringCh0 to DqElectronicMirroringCh7. The index
        // goes into both the name and the array element. The same range is given to Numbered in
        // writeOrder, so a change of the count must be made in both places.
        for (int ch = 0; ch < 8; ++ch)
            k.push_back(Int(
                "DqElectronicMirroringCh" + std::to_string(ch),
                F<uint32_t>(AP_FwSet.timing_setting_after_setfeature.dwNifcDqElectronicMirroring[ch]), 0));
        // Kept apart from the first part so that these entries are read after the numbered ones.
        // Mes_Log must stay ahead of MESlog_path, whose reader tests it.
        std::vector<KeyDef> tail = {
            Int("EnPSID", F<uint8_t>(t.EnPSID), 0),
            Int("EnSaveUID", F<uint8_t>(t.EnSaveUID), 1),
            Int("SaveINIMode", F<uint8_t>(t.SaveINIMode), 0),
            Int("EnCheckSLT", F<uint8_t>(t.EnCheckSLT), 0),
            Int("EnSecondDownload", F<uint8_t>(t.EnSecondDownload), 1),
            Text("PCBIniFolder", t.PCBIniFolder, "PCB_Default"),
            Int("EnAutoIncrementEUI64", F<uint8_t>(t.EnAutoIncrementEUI64), 0),
            Int("RDTTemperatureOffset", F<uint16_t>(t.RDTTemperatureOffset), 0),
            Int("EnOutputDefaultSN", F<uint8_t>(t.EnOutputDefaultSN), 1),
            Int("EnCodeBlockWriteAllPage", F<uint8_t>(t.EnCodeBlockWriteAllPage), 1),
            From(Int("EnSwitchToSLC", F<uint8_t>(t.EnSwitchToSLC), 1), "FwSetting"),
            Int("EnModifyFlashID", F<uint8_t>(t.EnModifyFlashID), 0),
            Int("EnReadVref", F<uint8_t>(t.EnReadVref), 1),
            Int("EnRMDPortRemap", F<uint8_t>(t.EnRMDPortRemap), 0),
            Int("EnLoadSNFromFile", F<uint8_t>(t.EnLoadSNFromFile), 0),
            Int("Mes_Log", F<uint8_t>(t.Mes_Log), 0),
            Custom("MESlog_path", ReadMesLogPath, WriteMesLogPath),
            Hex("QRT8208TestAddress", F<uint32_t>(t.QRT8208TestAddress), 0, ""),
            Int("EnDetailIni", F<uint8_t>(t.EnDetailIni), 0),
            Text("LockPassword", t.LockPassword, "wispy"),
        };
        // Appending copies the entries, but their field pointers still lead to the same records.
        k.insert(k.end(), tail.begin(), tail.end());
        // A shorter list than the read keys: MPVersion, TimeOut, EnPSID and others are read but
        // not written back, so a change made to them in memory is not saved by this table.
        // QRT8208TestAddress has no format and has to stay out.
        s.writeOrder = Join(
            std::vector<std::string>{"EnKeepPFormatSetting", "TMCFolder", "ToolMode", "DevicePanelStyle",
                                     "WindowSizeMode", "EnSelectTMCParam", "FWOneBinName",
                                     "EnNoCheckPartition", "EnDeleteVolumeBeforeMP", "DelVolumeMode",
                                     "EnCheckEnterKey", "ToolModeSetting", "EnScanCHCEBeforeExecute"},
            Numbered("DqElectronicMirroringCh", 0, 8),
            std::vector<std::string>{"SaveINIMode", "PCBIniFolder", "EnAutoIncrementEUI64", "EnModifyFlashID",
                                     "EnLoadSNFromFile", "EnRMDPortRemap", "MESlog_path"});
        return s;
    }();
    return s;
}

// ---- [TestItems] --------------------------------------------------------

// The temperature check's keys are read from [CheckItems]; their copies in
// [TestItems] are written for outside tools and never read.
bool WriteTemperatureCopies(const KeyDef&, std::string_view section) {
    // Copies are made just while the check is on. When it is off nothing is written, so copies
    // from an earlier save are not cleared here, and the key counts as written.
    if (!AP_INIState.EnItem[19]) return true;
    // Both writes are made before their results are joined, so a failed first copy does not hold
    // back the second.
    const bool a = Write_private_profile_int(section, "EnCheckTemperature",
                                             static_cast<int32_t>(AP_INIState.EnItem[19])) == 1;
    const bool b = Write_private_profile_int(section, "CheckMaxTemperatureValue",
                                             AP_INIState.CheckMaxTemperatureValue) == 1;
    return a && b;
}

// Ties key names to EnItem slots, whose numbers do not follow the read order: EnFlashModule is
// slot 1, EnBusTest slot 4 and EnCalibration slot 2. Moving an entry is harmless to the slot,
// changing its number is not.
const SectionDef& TestItemsSection() {
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        // Binds a key to one slot of the shared EnItem array. The [CheckItems] and
        // [DeviceSettingItems] tables use the same array, so a new item needs a number that none
        // of the three has taken.
        auto item = [&](const char* key, int index, int64_t def) {
            return Int(key, F<uint32_t>(t.EnItem[index]), def);
        };
        SectionDef s{"TestItems", {}, {}, {}};
        // A file without these keys turns on EnFlashModule and EnCalibration; the other EnItem
        // slots of this table default to 0.
        s.keys = {
            item("EnFlashModule", 1, 1),
            Int("CheckFlashMask", F<uint8_t>(t.CheckFlashMask), 63),
            Int("EnCheckFlashID", F<uint8_t>(t.EnCheckFlashID), 1),
            Int("EnCheckModuleCHCE", F<uint8_t>(t.EnCheckModuleCHCE), 1),
            item("EnBusTest", 4, 0),
            item("EnCalibration", 2, 1),
            item("EnFlashTest", 5, 0),
            Int("EnCheckSRAM", F<uint8_t>(t.EnCheckSRAM), 1),
            Int("EnCheckLDPC", F<uint8_t>(t.EnCheckLDPC), 1),
            Int("EnCheckNandReset", F<uint8_t>(t.EnCheckNandReset), 1),
            Int("EnCheckDataPath", F<uint8_t>(t.EnCheckDataPath), 1),
            Int("EnCheckDQS", F<uint8_t>(t.EnCheckDQS), 1),
            Int("FlashTestDQSValidRange", F<uint8_t>(t.FlashTestDQSValidRange), 0),
            Int("FlashTestDQSLoop", F<uint32_t>(t.FlashTestDQSLoop), 1),
            Int("FlashTestDQSValidTime", F<uint16_t>(t.FlashTestDQSValidTime), 150),
            Int("FlashTestDQSValidLoop", F<uint8_t>(t.FlashTestDQSValidLoop), 20),
            Int("CalibrationMode", F<uint8_t>(t.CalibrationMode), 0),
            Int("EnFlashTestVREFRead", F<uint8_t>(t.EnFlashTestVREFRead), 0),
            Int("EnFlashTestVREFWrite", F<uint8_t>(t.EnFlashTestVREFWrite), 0),
            Int("FlashTestDataPathThreshold", F<uint8_t>(t.FlashTestDataPathThreshold), 0),
            Int("FlashTestDataPathLoop", F<uint32_t>(t.FlashTestDataPathLoop), 1),
            Int("EnCheckNandTime", F<uint8_t>(t.EnCheckNandTime), 0),
            Int("EnCheckCodeBlockInfo", F<uint8_t>(t.EnCheckCodeBlockInfo), 1),
            item("EnEraseAllBlocks", 7, 0),
            item("EnPreFormat", 8, 0),
            item("EnDownload", 9, 0),
            item("EnUpload", 10, 0),
            item("EnRWTest", 11, 0),
            item("EnCheckTables", 12, 0),
            item("EnClearSMARTInfo", 13, 0),
            item("EnCheckRDTFW", 16, 0),
            item("EnSortingLine", 15, 0),
            item("EnCheckPowerDissipation", 14, 0),
            item("EnDramTest", 6, 0),
            Text("DRAMTestMode", t.DRAMTestMode, "Normal"),
        };
        // EnFlashModule, EnUpload and EnCheckPowerDissipation are read but have no line here, so
        // they are not saved. EnCheckTemperature is the opposite: it is written but has no read
        // entry in this table.
        s.writeOrder = {"CheckFlashMask",
                        "EnCheckFlashID",
                        "EnCheckModuleCHCE",
                        "EnBusTest",
                        "EnFlashTest",
                        "EnCalibration",
                        "EnCheckSRAM",
                        "EnCheckLDPC",
                        "EnCheckNandReset",
                        "EnCheckDataPath",
                        "EnCheckDQS",
                        "FlashTestDQSValidRange",
                        "FlashTestDQSLoop",
                        "FlashTestDQSValidTime",
                        "FlashTestDQSValidLoop",
                        "EnFlashTestVREFRead",
                        "EnFlashTestVREFWrite",
                        "FlashTestDataPathThreshold",
                        "FlashTestDataPathLoop",
                        "EnCheckNandTime",
                        "EnCheckCodeBlockInfo",
                        "CalibrationMode",
                        "EnEraseAllBlocks",
                        "EnPreFormat",
                        "EnDownload",
                        "EnRWTest",
                        "EnCheckTables",
                        "EnClearSMARTInfo",
                        "EnCheckRDTFW",
                        "EnSortingLine",
                        "EnCheckTemperature",
                        "EnDramTest",
                        "DRAMTestMode"};
        // One entry writes two keys, EnCheckTemperature and CheckMaxTemperatureValue, so the
        // second name shows neither in writeOrder nor in what WrittenKeys returns. The null reader
        // is allowed because the entry stands outside keys.
        s.writeOnly = {Custom("EnCheckTemperature", nullptr, WriteTemperatureCopies)};
        return s;
    }();
    return s;
}

// ---- [DeviceSetting] ----------------------------------------------------

const SectionDef& DeviceSettingSection() {
    // PortNumIniPath is the one entry of this table whose field lies in AP_Param; the others fill
    // AP_INIState.
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        // Four digits suit the 16-bit fields that use this format: 0x12 is written as 0x0012. A
        // wider field would need the eight-digit format that [FwSetting] uses.
        const char* hex = "0x%04X";
        SectionDef s{"DeviceSetting", {}, {}, {}};
        s.keys = {
            Text("SerialNum", t.SerialNum, "0123456789"),
            Text("TargetSerialNum", t.TargetSerialNum, "0123456789"),
            Text("SerialNumString", t.SerialNumString, "%%%%%%%#############"),
            Text("FirmwareVer", t.FirmwareVer, "12345678"),
            Text("ModelNum", t.ModelNum, "TL NVMe SSD"),
            Text("OUI", t.OUI, "000000"),
            Text("EUI64", t.EUI64, "0000000000000000"),
            Text("OrderNum", t.OrderNum, "99999999999"),
            Text("FullFWName", t.FullFWName, "12345678"),
            Int("SNLength", F<uint8_t>(t.SNLength), 13),
            Int("SNInputMode", F<uint8_t>(t.SNInputMode), 0),
            Int("EnMaxSN", F<uint8_t>(t.EnMaxSN), 0),
            Text("MaxSerialNum", t.MaxSerialNum, "9999999999"),
            Int("EnSNMountTime", F<uint8_t>(t.EnSNMountTime), 0),
            Hex("VendorID", F<uint16_t>(t.VendorID), QRT_PCI_VENDOR_ID, hex),
            Hex("DeviceID", F<uint16_t>(t.DeviceID), QRT_PCI_DEVICE_ID, hex),
            Hex("SubSysVendorID", F<uint16_t>(t.SubSysVendorID), QRT_PCI_VENDOR_ID, hex),
            Hex("SubSysID", F<uint16_t>(t.SubSysID), QRT_PCI_SUBSYS_ID, hex),
            Hex("NVMeVendorID", F<uint16_t>(t.NVMeVendorID), QRT_PCI_VENDOR_ID, hex),
            Hex("NVMeSubSysVendorID", F<uint16_t>(t.NVMeSubSysVendorID), QRT_PCI_VENDOR_ID, hex),
            Int("DramProfile", F<uint8_t>(t.bDramProfile), 0),
            Int("MPTCodeBlkThreshold", F<uint8_t>(t.MPTCodeBlkThreshold), 0),
            Int("CapacityIndex", F<uint8_t>(t.CapacityIndex), 0),
        };
        // The keys count from 1 and the array from 0, so CabControlCheckListBoxInfo_1 fills
        // element 0 and CabControlCheckListBoxInfo_32 fills element 31.
        for (int n = 1; n <= 32; ++n)
            s.keys.push_back(Int("CabControlCheckListBoxInfo_" + std::to_string(n),
                                 F<uint8_t>(t.CabControlCheckListBoxInfo[n - 1]), 0));
        s.keys.push_back(Text("ExtParaFile", t.ExtParaFile, "Para_NULL.ini"));
        s.keys.push_back(Text("MSID", t.MSID, "VAVOREVO"));
        s.keys.push_back(Text("PortNumIniPath", AP_Param.PortNumIniPath, "NA"));
        // Holds the read keys except MSID, which is read but not saved. The Numbered range repeats
        // the 1 and 32 of the loop above; a larger count here would name keys without an entry and
        // make the save report a failure.
        s.writeOrder = Join(std::vector<std::string>{"SerialNum",
                                                     "TargetSerialNum",
                                                     "SerialNumString",
                                                     "ModelNum",
                                                     "FirmwareVer",
                                                     "OUI",
                                                     "EUI64",
                                                     "OrderNum",
                                                     "FullFWName",
                                                     "VendorID",
                                                     "DeviceID",
                                                     "SubSysVendorID",
                                                     "SubSysID",
                                                     "NVMeVendorID",
                                                     "NVMeSubSysVendorID",
                                                     "SNLength",
                                                     "SNInputMode",
                                                     "EnMaxSN",
                                                     "MaxSerialNum",
                                                     "EnSNMountTime",
                                                     "DramProfile",
                                                     "MPTCodeBlkThreshold",
                                                     "CapacityIndex",
                                                     "ExtParaFile",
                                                     "PortNumIniPath"},
                            Numbered("CabControlCheckListBoxInfo_", 1, 32));
        return s;
    }();
    return s;
}

// ---- [DeviceSettingItems] -----------------------------------------------

const SectionDef& DeviceSettingItemsSection() {
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        SectionDef s{"DeviceSettingItems", {}, {}, {}};
        // The order matters beyond reading: the loop below leaves out the last entry. A key added
        // after MDIMN would drop out of the save in its place, and MDIMN would then be written.
        s.keys = {
            Int("EnModifyDeviceSetting", F<uint32_t>(t.EnItem[54]), 0),
            Int("EnClearSMART", F<uint32_t>(t.EnItem[55]), 0),
            Int("EnEraseData", F<uint32_t>(t.EnItem[56]), 0),
            Int("EnModifySN", F<uint8_t>(t.EnModifySN), 0),
            Int("EnModifyMN", F<uint8_t>(t.EnModifyMN), 0),
            Int("EnModifyFWVer", F<uint8_t>(t.EnModifyFWVer), 0),
            Int("EnModifyVIDDID", F<uint8_t>(t.EnModifyVIDDID), 0),
            Int("EnDisplayModifySN", F<uint8_t>(t.EnDisplayModifySN), 1),
            Int("EnDisplayModifyMN", F<uint8_t>(t.EnDisplayModifyMN), 1),
            Int("EnDisplayModifyFWVer", F<uint8_t>(t.EnDisplayModifyFWVer), 1),
            Int("EnDisplayModifyVIDDID", F<uint8_t>(t.EnDisplayModifyVIDDID), 1),
            Int("EnDisplayClearSMART", F<uint8_t>(t.EnDisplayClearSMART), 1),
            Int("EnDisplayEraseData", F<uint8_t>(t.EnDisplayEraseData), 1),
            Text("MDIMN", t.MDIMN, "NA"),
        };
        // Takes the keys in read order except the last, MDIMN. The test is i + 1 < size because
        // size is unsigned: size - 1 would wrap to a huge number for an empty list.
        for (std::size_t i = 0; i + 1 < s.keys.size(); ++i)
            s.writeOrder.push_back(s.keys[i].key);
        return s;
    }();
    return s;
}

// ---- [CheckItems] -------------------------------------------------------

// Read with room for 39 characters, then cut to 20.
void ReadCut20(const KeyDef& d, std::string_view section) {
    Get_private_profile_string(IniBuffer::Main, section, d.key, d.defText, d.text, d.textSize);
    // Bytes from index 20 to the end are zeroed, so a value of 25 characters keeps its first 20
    // and nothing of the rest stays behind them. A 21-byte field needs no cut, since it holds just
    // 20 characters and the terminator.
    if (d.textSize > 21) std::memset(d.text + 20, 0, d.textSize - 20);
}

// Tenths of a GB. The float is what the settings page edits; both keep the
// key's full value (no 16-bit wrap).
void ReadCheckIdema(const KeyDef& d, std::string_view section) {
    // A missing key means 1200 tenths, so the float becomes 120.0. The 16-bit field takes the low
    // 16 bits: a key of 70000 gives 4464 there and 7000.0 in the float.
    const int32_t v = Get_private_profile_int(IniBuffer::Main, section, d.key, 1200);
    AP_INIState.CheckIDEMACapacityValue = static_cast<uint16_t>(v);
    AP_INIState.fCheckIDEMACapacityValue = static_cast<float>(v / 10.0);
}

// Starts from the float and not from the 16-bit field, which is an output here. An edit made to
// the 16-bit field alone is therefore lost on a save.
bool WriteCheckIdema(const KeyDef& d, std::string_view section) {
    const double f = AP_INIState.fCheckIDEMACapacityValue;
    // The nudge of 0.01 before truncating makes up for decimals that a float holds slightly low:
    // 0.7 is stored as about 0.69999999 and would truncate to 6, but (0.7 + 0.01) * 10 is about
    // 7.1 and gives 7. Negative values are nudged the other way, so -0.7 gives -7.
    double tenths = std::trunc(f >= 0 ? (f + 0.01) * 10.0 : (f - 0.01) * 10.0);
    // NaN and both infinities become 0. NaN would pass through clamp unchanged, and converting it
    // to an integer is undefined behaviour.
    if (!std::isfinite(tenths)) tenths = 0;
    // Clamping while the number is still a double keeps the cast below in range; a double holds
    // both int32_t limits exactly.
    tenths = std::clamp(tenths, static_cast<double>(std::numeric_limits<int32_t>::min()),
                        static_cast<double>(std::numeric_limits<int32_t>::max()));
    const auto v = static_cast<int32_t>(tenths);
    // Keeps the 16-bit field in step with the number about to be written. It is set even if the
    // write then fails.
    AP_INIState.CheckIDEMACapacityValue = static_cast<uint16_t>(v);
    return Write_private_profile_int(section, d.key, v) == 1;
}

// EnCheckTemperature fills EnItem[19] here, the slot that WriteTemperatureCopies tests when
// [TestItems] is written. So this section must have been read, or the slot set, before the copies
// mean anything.
const SectionDef& CheckItemsSection() {
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        // Unlike the helper in TestItemsSection it takes no default: an item of this table is 0
        // when its key is missing.
        auto item = [&](const char* key, int index) { return Int(key, F<uint32_t>(t.EnItem[index]), 0); };
        // Turns a Text entry into a Custom one but keeps its text pointer, size and default, which
        // ReadCut20 uses. The kind has to change, since ReadKey would otherwise take its Text case
        // and not call read.
        auto cut = [](KeyDef d) {
            d.kind = KeyKind::Custom;
            d.read = ReadCut20;
            // Does what WriteKey does for Text, a case that a Custom entry no longer reaches. The
            // lambda captures nothing, so it converts to the plain function pointer that KeyDef
            // stores.
            d.write = [](const KeyDef& k, std::string_view sec) {
                return Write_private_profile_string(
                           sec, k.key, std::string_view(k.text, strnlen(k.text, k.textSize))) == 1;
            };
            return d;
        };
        SectionDef s{"CheckItems", {}, {}, {}};
        // EnCheckSectorsValue goes through Int64 because a sector count can exceed the 32 bits
        // that the Int path carries.
        s.keys = {
            item("EnCheckModelNum", 20),
            Text("CheckModelNumberValue", t.CheckModelNumberValue, "TL NVMe SSD"),
            item("EnCheckFirmwareVer", 21),
            Text("CheckFirmwareVersionValue", t.CheckFirmwareVersionValue, "12345678"),
            item("EnCheckSN", 25),
            Int("SnCheckMode", F<uint8_t>(t.SnCheckMode), 0),
            Int("NGUIDCheckMode", F<uint8_t>(t.NGUIDCheckMode), 0),
            Int("PowerOnCount", F<uint16_t>(t.PowerOnCount), 5),
            cut(Text("SnCheckPattern", t.SnCheckPattern, "01234567890123456789")),
            cut(Text("SnCheckMask", t.SnCheckMask, "####################")),
            Int("SnCheckLength", F<uint8_t>(t.SnCheckLength), 13),
            item("EnCheckIDEMACapacity", 24),
            Custom("CheckIDEMACapacityValue", ReadCheckIdema, WriteCheckIdema),
            item("EnRWTestPartial", 27),
            item("EnRWTestPercentage", 28),
            Int("RWTestPercentageValue", F<uint16_t>(t.RWTestPercentageValue), 0),
            Int("RWTestPercentageCycleValue", F<uint16_t>(t.RWTestPercentageCycleValue), 1),
            item("EnWTestFull", 29),
            Int("WTestFullCycleValue", F<uint16_t>(t.WTestFullCycleValue), 1),
            item("EnRWTestFull", 30),
            Int("RWTestFullCycleValue", F<uint16_t>(t.RWTestFullCycleValue), 1),
            item("EnCheckTemperature", 19),
            Int("CheckMaxTemperatureValue", F<uint8_t>(t.CheckMaxTemperatureValue), 0),
            item("EnCheckMPSetting", 37),
            item("EnCheckSmartID", 38),
            item("EnCheckFullFWName", 39),
            Text("EnCheckFullFWNameValue", t.EnCheckFullFWNameValue, "12345678"),
            item("EnCheckSectors", 40),
            Int64("EnCheckSectorsValue", F<uint64_t>(t.EnCheckSectorsValue), 1),
            item("EnCheckInnerFWv", 41),
            Text("EnCheckInnerFWvValue", t.EnCheckInnerFWvValue, "12345678"),
            item("EnCheckInitialzation", 42),
            Int("EnCheckInitialzationValue", F<uint8_t>(t.EnCheckInitialzationValue), 1),
            item("EnCheckPCIeInterface", 43),
            Int("EnCheckPCIeGenType", F<uint8_t>(t.EnCheckPCIeGenType), 1),
            Int("EnCheckPCIeLaneType", F<uint8_t>(t.EnCheckPCIeLaneType), 1),
            item("QCCheckCodeBlockInfo", 52),
            item("QCCheckPowerOnCount", 53),
            Text("DPDFile", t.DPDFile, "DPD.raw"),
        };
        // Names the same keys as the read list. The one difference in order is that PowerOnCount
        // moves ahead of EnCheckSN.
        s.writeOrder = {"EnCheckModelNum",
                        "CheckModelNumberValue",
                        "EnCheckFirmwareVer",
                        "CheckFirmwareVersionValue",
                        "PowerOnCount",
                        "EnCheckSN",
                        "SnCheckMode",
                        "NGUIDCheckMode",
                        "SnCheckPattern",
                        "SnCheckMask",
                        "SnCheckLength",
                        "EnCheckIDEMACapacity",
                        "CheckIDEMACapacityValue",
                        "EnRWTestPartial",
                        "EnRWTestPercentage",
                        "RWTestPercentageValue",
                        "RWTestPercentageCycleValue",
                        "EnWTestFull",
                        "WTestFullCycleValue",
                        "EnRWTestFull",
                        "RWTestFullCycleValue",
                        "EnCheckTemperature",
                        "CheckMaxTemperatureValue",
                        "EnCheckMPSetting",
                        "EnCheckSmartID",
                        "EnCheckFullFWName",
                        "EnCheckFullFWNameValue",
                        "EnCheckSectors",
                        "EnCheckSectorsValue",
                        "EnCheckInnerFWv",
                        "EnCheckInnerFWvValue",
                        "EnCheckInitialzation",
                        "EnCheckInitialzationValue",
                        "EnCheckPCIeInterface",
                        "EnCheckPCIeGenType",
                        "EnCheckPCIeLaneType",
                        "QCCheckCodeBlockInfo",
                        "QCCheckPowerOnCount",
                        "DPDFile"};
        return s;
    }();
    return s;
}

// ---- [FlashSetting] -----------------------------------------------------

void ReadDieReMap(const KeyDef& d, std::string_view section) {
    // Must hold the list at three characters per position plus the terminator; 200 bytes are
    // enough for 66 positions.
    char text[200];
    // The default of 00 is not an empty map: it gives the first position the value 0, which
    // ParseDieReMap counts as a present die without a LUN bit, and leaves the other positions at
    // 0xFF.
    Get_private_profile_string(IniBuffer::Main, section, d.key, "00", text, sizeof text);
    ParseDieReMap(qd::TextOf(text));
}

bool WriteDieReMap(const KeyDef& d, std::string_view section) {
    // The text is built from the die status arrays and not from bChBankUI, so a change to the map
    // must be made in those arrays to be saved. ucDiePerCE chooses which of the two arrays is
    // used.
    const std::string text = FormatDieReMap(AP_FlashSet.ucDiePerCE);
    DebugTrace("######### - %s\n", text.c_str());
    return Write_private_profile_string(section, d.key, text) == 1;
}

// An empty field leaves the file's line alone.
bool WriteExtFlashFile(const KeyDef& d, std::string_view section) {
    // True here means nothing to do; a false would make the whole [FlashSetting] save fail because
    // of a name that was left blank.
    if (AP_INIState.ExtFlashFile[0] == 0) return true;
    return Write_private_profile_string(section, d.key, qd::TextOf(AP_INIState.ExtFlashFile)) == 1;
}

const SectionDef& FlashSettingSection() {
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        SectionDef s{"FlashSetting", {}, {}, {}};
        // Reads like a plain Text key but needs its own writer, which the Text kind cannot call.
        // So the kind becomes Custom, and the reader below repeats what ReadKey does for Text.
        KeyDef ext = Text("ExtFlashFile", t.ExtFlashFile, "Flash.ini");
        ext.kind = KeyKind::Custom;
        ext.read = [](const KeyDef& k, std::string_view sec) {
            Get_private_profile_string(IniBuffer::Main, sec, k.key, k.defText, k.text, k.textSize);
        };
        ext.write = WriteExtFlashFile;
        s.keys = {
            ext,
            Text("FlashUniName", t.FlashUniName, "WBG"),
            Int("Channel", F<uint8_t>(t.Channel), 8),
            Int("Bank", F<uint8_t>(t.Bank), 2),
        };
        // The default is the key's own number, so a file without these keys gives the identity
        // order: FwBankSet2 fills element 2 with 2. The FwChannelSet loop below does the same for
        // eight entries.
        for (int i = 0; i < 4; ++i)
            s.keys.push_back(Int("FwBankSet" + std::to_string(i), F<uint8_t>(t.FwBankSet[i]), i));
        for (int i = 0; i < 8; ++i)
            s.keys.push_back(Int("FwChannelSet" + std::to_string(i), F<uint8_t>(t.FwChannelSet[i]), i));
        std::vector<KeyDef> tail = {
            Int("DefaultTiming", F<uint8_t>(t.DefaultTiming), 0),
            Int("BestTiming", F<uint8_t>(t.BestTiming), 0),
            Int("DefClock", F<uint16_t>(t.DefClock), 33),
            Int("Clock", F<uint16_t>(t.Clock), 33),
            Int("SelectOnfi4", F<uint8_t>(t.SelectOnfi4), 0),
            Int("SandiskBic4ChangeID", F<uint8_t>(t.SandiskBic4ChangeID), 0),
            Int("Endurance", F<uint32_t>(t.Endurance), 1500),
            Int("FlashID8th", F<uint8_t>(t.FlashID8th), 0),
            Custom("DieReMap", ReadDieReMap, WriteDieReMap),
        };
        s.keys.insert(s.keys.end(), tail.begin(), tail.end());
        // SelectOnfi4 and SandiskBic4ChangeID are left out, so they are read but not saved. The
        // counts 4 and 8 must follow the two loops above.
        s.writeOrder = Join(std::vector<std::string>{"ExtFlashFile", "FlashUniName", "Channel", "Bank"},
                            Numbered("FwBankSet", 0, 4), Numbered("FwChannelSet", 0, 8),
                            std::vector<std::string>{"DefaultTiming", "BestTiming", "Clock", "DefClock",
                                                     "Endurance", "FlashID8th", "DieReMap"});
        return s;
    }();
    return s;
}

// ---- [RDSetting] --------------------------------------------------------

const SectionDef& RDSettingSection() {
    // The one section table with an empty writeOrder: its keys are read and not saved, and
    // WrittenKeys gives an empty list for it. That is also why its Hex entries can go without a
    // format.
    static const SectionDef s = [] {
        auto& t = AP_INIState;
        auto& o = AP_OtSet;
        SectionDef s{"RDSetting", {}, {}, {}};
        s.keys = {
            Int("DumpDebugFile", F<uint8_t>(o.DumpDebugFile), 0),
            Int("DumpPftFile", F<uint8_t>(o.DumpPftFile), 0),
            Int("EnBinEraseBuild", F<uint8_t>(t.EnBinEraseBuild), 0),
            Hex("MptFunBitMap", F<uint16_t>(t.MptFunBitMap), 0, ""),
            Hex("DisableMptLog", F<uint16_t>(t.DisableMptLog), 0x1E, ""),
            Int("SetIF", F<uint8_t>(t.SetIF), 0),
            Int("TestMode", F<uint8_t>(t.TestMode), 0),
            Int("PerPlaneBad", F<uint16_t>(t.PerPlaneBad), 0),
            Int("NoCheckTablesBeforeDownloadCode", F<uint8_t>(o.NoCheckTablesBeforeDownloadCode), 0),
            Hex("GDPFunBitMap", F<uint8_t>(t.GDPFunBitMap), 0, ""),
            Int("InheritAnt", F<uint8_t>(t.InheritAnt), 0),
            Int("EnWritePageToAllDie", F<uint8_t>(t.EnWritePageToAllDie), 0),
            Int("AutoDetectForceLoadGDP", F<uint8_t>(t.AutoDetectForceLoadGDP), 0),
            Int("En_RDUI", F<uint8_t>(t.En_RDUI), 0),
            Int("En_EngineeringUI", F<uint8_t>(t.En_EngineeringUI), 0),
            Int("ScanUSBDelay", F<uint16_t>(o.ScanUSBDelay), 1000),
            Int("EnRVQBinScore", F<uint8_t>(t.EnRVQBinScore), 0),
            Text("DramToolProgram", o.sDramToolProgram, kDefaultDramToolProgram),
        };
        return s;
    }();
    return s;
}

// ---- [FwSetting] --------------------------------------------------------

// IDEMACapacity is in tenths of a GB; the settings page edits the whole GB in
// dwIDEMACapacity. Both directions keep 32 bits (no 16-bit wrap).
void ReadIdemaCapacity(const KeyDef& d, std::string_view section) {
    // A missing key means 32 tenths. The unsigned division drops the remainder, so 32 gives 3
    // whole GB and 2400 gives 240. The 16-bit field holds the low 16 bits of the tenths.
    const auto v = static_cast<uint32_t>(Get_private_profile_int(IniBuffer::Main, section, d.key, 32));
    AP_INIState.IDEMACapacity = static_cast<uint16_t>(v);
    AP_INIState.dwIDEMACapacity = v / 10;
}

bool WriteIdemaCapacity(const KeyDef& d, std::string_view section) {
    // The product is formed in 64 bits and then limited: 429496730 GB would make 4294967300
    // tenths, which is above UINT32_MAX and would wrap to 4 in 32 bits.
    const uint64_t tenths = std::min<uint64_t>(uint64_t{AP_INIState.dwIDEMACapacity} * 10, UINT32_MAX);
    // Set from the number that goes into the text, so IDEMACapacity follows dwIDEMACapacity on a
    // save and an edit made to it alone does not last.
    AP_INIState.IDEMACapacity = static_cast<uint16_t>(tenths);
    // Written as unsigned text, because the int32_t path that WriteKey uses for Int would make
    // tenths above 2147483647 negative. Ten digits and the terminator fit in the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(tenths));
    return Write_private_profile_string(section, d.key, text) == 1;
}

// A floor of 5, applied after the key was stored: 0 and 4 become 5, while the default of 30 stays.
// It changes memory alone, since IdleHandleTime is not in this section's writeOrder.
void RaiseIdleHandleTime() {
    if (AP_FwSet.IdleHandleTime < 5) AP_FwSet.IdleHandleTime = 5;
}

// [Setting] EnKeepPFormatSetting (read before) chooses one inheritance switch.
void ApplyKeepPFormatSetting() {
    const uint8_t v = AP_INIState.EnKeepPFormatSetting;
    // At 0 the five switches keep what their own keys gave them. Other values override all five: 3
    // leaves just EnEraseSearch on, and a number above 5 turns all five off. EnInheritSorting is
    // not touched either way.
    if (v == 0) return;
    // The comparisons store 0 or 1, so at most one of the five switches is on afterwards. The hook
    // hangs on CheckRDTMode because that entry follows the switches in the read order; run
    // earlier, their own keys would overwrite this choice.
    AP_INIState.EnFactoryBad = v == 1;
    AP_INIState.EnInheritFW = v == 2;
    AP_INIState.EnEraseSearch = v == 3;
    AP_INIState.EnInheritRDT = v == 4;
    AP_INIState.EnAutoInherit = v == 5;
}

// Every port starts from the configured mode; a worker may change its own.
void SeedPortEncryptionMode() {
    // Overwrites the mode in every instance, whatever a worker had set there. ReadSettingIni
    // refuses to run while ports are leased, so a full read does not do this in the middle of a
    // run.
    for (auto& inst : AP_Instance)
        inst.bEncryptionMode = AP_INIState.EncryptionMode;
}

// Fills AP_INIState and AP_FwSet. Three entries carry hooks: IdleHandleTime, CheckRDTMode and
// EncryptionMode. [Setting] has to be read before this table, since the CheckRDTMode hook uses
// EnKeepPFormatSetting.
const SectionDef& FwSettingSection() {
    static const SectionDef s = [] {
        SectionDef s{"FwSetting", {}, {}, {}};
        // Some keys differ in name from their field, such as EnVD, FWBlkQnty and DramSize, so
        // search for both names when tracing a setting. The six MPFwBankSet and MPFwChannelSet
        // numbers above 1 and their fellows default to their own index, as in [FlashSetting].
        s.keys = {
            Int("EnExtendBlock", F<uint8_t>(AP_INIState.EnExtendBlock), 0),
            Int("DefPercentage", F<uint16_t>(AP_INIState.DefPercentage), 30),
            Int("ResPercentage", F<uint16_t>(AP_INIState.ResPercentage), 68),
            Int("ManualDefPercentage", F<uint16_t>(AP_INIState.ManualDefPercentage), 0),
            Int("EnKeepEraseCount", F<uint8_t>(AP_INIState.EnKeepEraseCount), 0),
            Int("EnKeepSmartInfo", F<uint8_t>(AP_INIState.EnKeepSmartInfo), 0),
            Int("MergeBUNUM", F<uint8_t>(AP_INIState.MergeBUNUM), 5),
            Int("LastBadRation", F<uint8_t>(AP_INIState.LastBadRation), 10),
            Custom("IDEMACapacity", ReadIdemaCapacity, WriteIdemaCapacity),
            Hex("ManufactureID", F<uint32_t>(AP_INIState.ManufactureID), 0, "0x%08X"),
            Hex("ProductionID", F<uint32_t>(AP_INIState.ProductionID), 0, "0x%08X"),
            Int("RefreshFreq", F<uint8_t>(AP_INIState.RefreshFreq), 0),
            Int("LimitNVMeSpeed", F<uint8_t>(AP_INIState.LimitNVMeSpeed), 52),
            Int("CloseBlockRefreshThreshold", F<uint16_t>(AP_INIState.CloseBlockRefreshThreshold), 0),
            Int("HeaderBlockRefreshThreshold", F<uint16_t>(AP_INIState.HeaderBlockRefreshThreshold), 0),
            Int("LDPCRate1ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate1ReadEmptyThreshold), 78),
            Int("LDPCRate2ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate2ReadEmptyThreshold), 72),
            Int("LDPCRate3ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate3ReadEmptyThreshold), 66),
            Int("LDPCRate4ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate4ReadEmptyThreshold), 36),
            Int("LDPCRate5ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate5ReadEmptyThreshold), 72),
            Int("LDPCRate6ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate6ReadEmptyThreshold), 66),
            Int("LDPCRate0ReadEmptyThreshold", F<uint16_t>(AP_FwSet.LDPCRate0ReadEmptyThreshold), 36),
            Int("ecnt_thrshd0", F<uint16_t>(AP_INIState.ecnt_thrshd0), 500),
            Int("ecnt_thrshd1", F<uint16_t>(AP_INIState.ecnt_thrshd1), 500),
            Int("ecnt_thrshd2", F<uint16_t>(AP_INIState.ecnt_thrshd2), 500),
            Int("ecnt_thrshd3", F<uint16_t>(AP_INIState.ecnt_thrshd3), 500),
            Int("throttle_max_dies", F<uint8_t>(AP_INIState.throttle_max_dies), 32),
            Int("throttle_min_dies", F<uint8_t>(AP_INIState.throttle_min_dies), 16),
            Int("throttle_lv_high", F<uint8_t>(AP_INIState.throttle_lv_high), 90),
            Int("throttle_lv_mid", F<uint8_t>(AP_INIState.throttle_lv_mid), 65),
            Int("throttle_HYST", F<uint8_t>(AP_INIState.throttle_HYST), 5),
            Int("TempDiff", F<uint8_t>(AP_INIState.TempDiff), 0),
            Int("ThrottleLevel", F<uint8_t>(AP_INIState.ThrottleLevel), 0),
            Hex("G1_Emphasis", F<uint32_t>(AP_INIState.G1_Emphasis), 0xFF000, "0x%08X"),
            Hex("G1_Amplitude", F<uint32_t>(AP_INIState.G1_Amplitude), 0x536006, "0x%08X"),
            Hex("G2_Emphasis", F<uint32_t>(AP_INIState.G2_Emphasis), 0xFF000, "0x%08X"),
            Hex("G2_Amplitude", F<uint32_t>(AP_INIState.G2_Amplitude), 0x536006, "0x%08X"),
            Hex("G3_Emphasis", F<uint32_t>(AP_INIState.G3_Emphasis), 0xFF000, "0x%08X"),
            Hex("G3_Amplitude", F<uint32_t>(AP_INIState.G3_Amplitude), 0x536006, "0x%08X"),
            Int("FWBlkQnty", F<uint16_t>(AP_INIState.wFW_BLKQnty), 21),
            Int("TBLBlkQnty", F<uint8_t>(AP_INIState.TBLBlkQnty), 0),
            Int("FixSLC_BU", F<uint16_t>(AP_INIState.FixSLC_BU), 0),
            Int("GoodSuperBlockNum", F<uint16_t>(AP_INIState.GoodSuperBlockNum), 0),
            Int("CodeBlockThreshold", F<uint16_t>(AP_INIState.CodeBlockThreshold), 0),
            Int("Read_Disturb0", F<uint8_t>(AP_INIState.Read_Disturb0), 0),
            Int("Read_Disturb1", F<uint8_t>(AP_INIState.Read_Disturb1), 0),
            Int("Read_Disturb2", F<uint8_t>(AP_INIState.Read_Disturb2), 0),
            Int("Read_Disturb3", F<uint8_t>(AP_INIState.Read_Disturb3), 0),
            Int("Pe_Cnt_Thr0", F<uint8_t>(AP_INIState.Pe_Cnt_Thr0), 0),
            Int("Pe_Cnt_Thr1", F<uint8_t>(AP_INIState.Pe_Cnt_Thr1), 0),
            Int("Pe_Cnt_Thr2", F<uint8_t>(AP_INIState.Pe_Cnt_Thr2), 0),
            Int("Read_Disturb_SLC", F<uint8_t>(AP_INIState.Read_Disturb_SLC), 0),
            Int("Read_Disturb_Head", F<uint32_t>(AP_INIState.Read_Disturb_Head), 0),
            Int("SWLThreshold", F<uint16_t>(AP_INIState.SWLThreshold), 64),
            Int("SwitchEcThreshold", F<uint16_t>(AP_INIState.SwitchEcThreshold), 64),
            Int("CutType", F<uint8_t>(AP_INIState.CutType), 0),
            Int("DisableLPS", F<uint8_t>(AP_INIState.DisableLPS), 1),
            Int("RemapEnable", F<uint8_t>(AP_INIState.RemapEnable), 1),
            Int("EnPowerLossDetect", F<uint8_t>(AP_INIState.EnPowerLossDetect), 0),
            Int("PowerLossDetectLevel", F<uint8_t>(AP_INIState.PowerLossDetectLevel), 2),
            Int("EnPowerLossProtect", F<uint8_t>(AP_INIState.EnPowerLossProtect), 0),
            Int("EnWriteProtectAbort", F<uint8_t>(AP_INIState.EnWriteProtectAbort), 0),
            Int("EnWriteProtectGPIO", F<uint8_t>(AP_INIState.EnWriteProtectGPIO), 1),
            Int("EnQuickErase", F<uint8_t>(AP_INIState.EnQuickErase), 0),
            Int("EnableUartOutput", F<uint8_t>(AP_INIState.EnableUartOutput), 1),
            Int("EnPowerState0", F<uint8_t>(AP_INIState.EnPowerState0), 0),
            Int("EnPowerState1", F<uint8_t>(AP_INIState.EnPowerState1), 0),
            Int("EnPowerState2", F<uint8_t>(AP_INIState.EnPowerState2), 0),
            Int("EnPowerState3", F<uint8_t>(AP_INIState.EnPowerState3), 0),
            Int("EnPowerState4", F<uint8_t>(AP_INIState.EnPowerState4), 0),
            Int("ASPM_Mode", F<uint8_t>(AP_INIState.ASPM_Mode), 0),
            Int("EnASPM_L1_1", F<uint8_t>(AP_INIState.EnASPM_L1_1), 0),
            Int("EnASPM_L1_2", F<uint8_t>(AP_INIState.EnASPM_L1_2), 0),
            Int("SecurityMode", F<uint8_t>(AP_INIState.SecurityMode), 0),
            Int("CurSecuritySetting", F<uint8_t>(AP_INIState.CurSecuritySetting), 0),
            Int("EnAllZeroDetect", F<uint8_t>(AP_INIState.EnAllZeroDetect), 0),
            Int("EnAsSSDATTO", F<uint8_t>(AP_INIState.EnAsSSDATTO), 0),
            Int("EnD0D3Sleep", F<uint8_t>(AP_INIState.EnD0D3Sleep), 0),
            Int("D0D3SleepTimer", F<uint16_t>(AP_INIState.D0D3SleepTimer), 500),
            Int("PCIeTimeOut", F<uint16_t>(AP_INIState.PCIeTimeOut), 0),
            Int("EnE2E", F<uint8_t>(AP_INIState.EnE2E), 0),
            Int("EnDeviceSleep", F<uint8_t>(AP_INIState.EnDeviceSleep), 0),
            Int("EnDisableLBA48", F<uint8_t>(AP_INIState.EnDisableLBA48), 0),
            Int("EnTrimCmd", F<uint8_t>(AP_INIState.EnTrimCmd), 1),
            Int("NBTFlushPairPage", F<uint8_t>(AP_FwSet.NBTFlushPairPage), 0),
            Int("EnRegMap", F<uint8_t>(AP_FwSet.EnRegMap), 0),
            Int("CustomerID", F<uint8_t>(AP_FwSet.CustomerID), 1),
            Int("CustomizeUserLBA", F<uint32_t>(AP_FwSet.CustomizeUserLBA), 0),
            Int("EnIoPadTimingSettingProfile", F<uint8_t>(AP_FwSet.EnIoPadTimingSettingProfile), 0),
            Int("Set_Timingmode", F<uint8_t>(AP_FwSet.Set_Timingmode), 0),
            Int("SetFeatureSettingProfile", F<uint8_t>(AP_FwSet.SetFeatureSettingProfile), 0),
            Int("SetFeatureSettingProfileODTType", F<uint8_t>(AP_FwSet.SetFeatureSettingProfileODTType), 0),
            Int("DefSetFeatureSettingProfile", F<uint8_t>(AP_FwSet.DefSetFeatureSettingProfile), 0),
            Int("IdleFlushTime", F<uint16_t>(AP_INIState.IdleFlushTime), -1),
            Int("EnSPI", F<uint8_t>(AP_INIState.EnSPI), 0),
            Int("SPI_IPC_Config", F<uint8_t>(AP_FwSet.SPI_IPC_Config), 0),
            Int("EnLDRAttriBit", F<uint16_t>(AP_INIState.EnLDRAttriBit), 7),
            Int("EnQuenborSmartC7", F<uint8_t>(AP_INIState.EnQuenborSmartC7), 0),
            Int("DisableHIPM", F<uint8_t>(AP_INIState.DisableHIPM), 0),
            Int("DisableDIPM", F<uint8_t>(AP_INIState.DisableDIPM), 0),
            Int("HSPDThreshold", F<uint8_t>(AP_FwSet.HSPDThreshold), 10),
            Int("RemapFilter", F<uint16_t>(AP_INIState.RemapFilter), 0),
            Int("RemapThreshold", F<uint16_t>(AP_INIState.RemapThreshold), 0),
            Int("VirtRemapThreshold", F<uint16_t>(AP_INIState.VirtRemapThreshold), 0),
            Int("RmpAllGoodBlockTHR", F<uint16_t>(AP_INIState.RmpAllGoodBlockTHR), 0),
            Int("RmpPartialTHR", F<uint16_t>(AP_INIState.RmpPartialTHR), 0),
            Int("EnSuperDie", F<uint8_t>(AP_INIState.EnSuperDie), 0),
            Int("DisableSmartC2", F<uint8_t>(AP_INIState.DisableSmartC2), 0),
            Int("EnAssertionHang", F<uint8_t>(AP_INIState.EnAssertionHang), 0),
            After(Int("IdleHandleTime", F<uint16_t>(AP_FwSet.IdleHandleTime), 30), RaiseIdleHandleTime),
            Int("ThermalSensorType", F<uint8_t>(AP_FwSet.ThermalSensorType), 0),
            Int("MaxThermal", F<uint8_t>(AP_INIState.MaxThermal), 60),
            Int("MinThermal", F<uint8_t>(AP_INIState.MinThermal), 40),
            Int("CusCurThermal", F<uint8_t>(AP_INIState.CusCurThermal), 30),
            Int("ThermalScale", F<uint8_t>(AP_INIState.ThermalScale), 5),
            Int("ThermalDegreeBase", F<uint16_t>(AP_INIState.ThermalDegreeBase), 30),
            Int("PureSLC", F<uint8_t>(AP_INIState.PureSLC), 0),
            Int("PureTLC", F<uint8_t>(AP_INIState.PureTLC), 0),
            Int("CapacitySectorHigh", F<uint32_t>(AP_INIState.CapacitySectorHigh), 0),
            Int("CapacitySectorLow", F<uint32_t>(AP_INIState.CapacitySectorLow), 0),
            Int("NVMeQNumShift", F<uint8_t>(AP_INIState.NVMeQNumShift), 0),
            Int("NVMeQDepth", F<uint16_t>(AP_INIState.NVMeQDepth), 0),
            Int("MPChannel", F<uint8_t>(AP_INIState.MPChannel), 4),
            Int("MPBank", F<uint8_t>(AP_INIState.MPBank), 1),
            Int("MPFwBankSet0", F<uint8_t>(AP_INIState.MPFwBankSet[0]), 0),
            Int("MPFwBankSet1", F<uint8_t>(AP_INIState.MPFwBankSet[1]), 1),
            Int("MPFwBankSet2", F<uint8_t>(AP_INIState.MPFwBankSet[2]), 2),
            Int("MPFwBankSet3", F<uint8_t>(AP_INIState.MPFwBankSet[3]), 3),
            Int("MPFwChannelSet0", F<uint8_t>(AP_INIState.MPFwChannelSet[0]), 0),
            Int("MPFwChannelSet1", F<uint8_t>(AP_INIState.MPFwChannelSet[1]), 1),
            Int("MPFwChannelSet2", F<uint8_t>(AP_INIState.MPFwChannelSet[2]), 2),
            Int("MPFwChannelSet3", F<uint8_t>(AP_INIState.MPFwChannelSet[3]), 3),
            Int("MPFwChannelSet4", F<uint8_t>(AP_INIState.MPFwChannelSet[4]), 4),
            Int("MPFwChannelSet5", F<uint8_t>(AP_INIState.MPFwChannelSet[5]), 5),
            Int("MPFwChannelSet6", F<uint8_t>(AP_INIState.MPFwChannelSet[6]), 6),
            Int("MPFwChannelSet7", F<uint8_t>(AP_INIState.MPFwChannelSet[7]), 7),
            Int("UARTLOG_Qnty", F<uint8_t>(AP_INIState.UARTLOG_Qnty), 1),
            Int("DMT_Qnty", F<uint8_t>(AP_INIState.DMT_Qnty), 0),
            Int("QBT_Qnty", F<uint8_t>(AP_INIState.QBT_Qnty), 3),
            Int("CHK_PTR", F<uint8_t>(AP_INIState.CHK_PTR), 0),
            Int("SYS_Qnty", F<uint8_t>(AP_INIState.SYS_Qnty), 2),
            Int("EnVD", F<uint8_t>(AP_INIState.bEnVirtualDieRaid), 0),
            Int("VDieRaidNum", F<uint8_t>(AP_INIState.VDieRaidNum), 0),
            Int("SuperDieGroup", F<uint8_t>(AP_INIState.SuperDieGroup), 1),
            Int("EraseAllType", F<uint8_t>(AP_INIState.EraseAllType), 0),
            Int("CheckEraseAllBBNum", F<uint8_t>(AP_INIState.CheckEraseAllBBNum), 0),
            Int("EnPageRaid", F<uint8_t>(AP_INIState.bEnPageRaid), 0),
            Int("PageRaidCount", F<uint8_t>(AP_INIState.PageRaidCount), 1),
            Int("PageRaidRate", F<uint16_t>(AP_INIState.PageRaidRate), 64),
            Int("EnPlaneRaid", F<uint8_t>(AP_INIState.EnPlaneRaid), 0),
            Int("EnLdpcMatrixSm", F<uint8_t>(AP_INIState.EnLdpcMatrixSm), 1),
            Int("EnFactoryBad", F<uint8_t>(AP_INIState.EnFactoryBad), 0),
            Int("EnInheritFW", F<uint8_t>(AP_INIState.EnInheritFW), 0),
            Int("EnEraseSearch", F<uint8_t>(AP_INIState.EnEraseSearch), 1),
            Int("EnInheritRDT", F<uint8_t>(AP_INIState.EnInheritRDT), 0),
            Int("EnInheritSorting", F<uint8_t>(AP_INIState.EnInheritSorting), 0),
            Int("EnAutoInherit", F<uint8_t>(AP_INIState.EnAutoInherit), 0),
            After(Int("CheckRDTMode", F<uint8_t>(AP_INIState.CheckRDTMode), 0), ApplyKeepPFormatSetting),
            Int("CodeIdx", F<uint8_t>(AP_INIState.CodeIdx), 0),
            Int("bVirCntPerDie", F<uint8_t>(AP_INIState.bVirCntPerDie), 1),
            Int("bVirTblPerDie", F<uint8_t>(AP_INIState.bVirTblPerDie), 1),
            Int("DramSize", F<uint32_t>(AP_INIState.dwDramSize), 0),
            Int("EnDRAMless", F<uint8_t>(AP_INIState.EnDRAMless), 0),
            Int("FWUpdate", F<uint8_t>(AP_INIState.FWUpdate), 4),
            Int("WarningTempThreshold", F<uint16_t>(AP_INIState.WarningTempThreshold), 0),
            Int("CriticalTempThreshold", F<uint16_t>(AP_INIState.CriticalTempThreshold), 0),
            Int("MaxTimeFirmwareActivation", F<uint16_t>(AP_INIState.MaxTimeFirmwareActivation), 0),
            Int("EnableHMB", F<uint8_t>(AP_INIState.EnableHMB), 0),
            Int("EnUnbalance", F<uint8_t>(AP_INIState.EnUnbalance), 0),
            Int("NandTempSelect", F<uint8_t>(AP_INIState.NandTempSelect), 0),
            Int("NandTempLow", F<uint8_t>(AP_INIState.NandTempLow), 0),
            Int("NandTempHigh", F<uint8_t>(AP_INIState.NandTempHigh), 0),
            Int("NandTempBasic", F<uint8_t>(AP_INIState.NandTempBasic), 0),
            Int("TempCutValu", F<uint8_t>(AP_INIState.TempCutValu), 0),
            Int("EnPartialTbl", F<uint8_t>(AP_INIState.EnPartialTbl), 0),
            Int("PartialRemapPolicy", F<uint8_t>(AP_INIState.PartialRemapPolicy), 0),
            Int("RmpPoolRatio", F<uint8_t>(AP_INIState.RmpPoolRatio), 50),
            Int("DN_LBBTh", F<uint16_t>(AP_INIState.DN_LBBTh), 0),
            Int("DN_PFTh", F<uint16_t>(AP_INIState.DN_PFTh), 0),
            Int("DN_EFTh", F<uint16_t>(AP_INIState.DN_EFTh), 0),
            Int("DN_ECCTh", F<uint16_t>(AP_INIState.DN_ECCTh), 0),
            Int("PS3_WAIT_IDLEPRO_TIME", F<uint8_t>(AP_INIState.PS3_WAIT_IDLEPRO_TIME), 6),
            Int("PS4_WAIT_IDLEPRO_TIME", F<uint8_t>(AP_INIState.PS4_WAIT_IDLEPRO_TIME), 15),
            Int("RW_Loading", F<uint16_t>(AP_INIState.RW_Loading), 0),
            Int("FWRemapTest", F<uint8_t>(AP_INIState.FWRemapTest), 0),
            Int("SMARTIDSetting", F<uint32_t>(AP_INIState.SMARTIDSetting), 0),
            Int("EnSetNGUID", F<uint8_t>(AP_INIState.EnSetNGUID), 0),
            Int("OUITypeIndex", F<uint8_t>(AP_INIState.OUITypeIndex), 0),
            Int("FactoryCodeIndex", F<uint8_t>(AP_INIState.FactoryCodeIndex), 0),
            Int("PCCodeIndex", F<uint8_t>(AP_INIState.PCCodeIndex), 0),
            Int("NormalMetaSize", F<uint8_t>(AP_INIState.NormalMetaSize), 0),
            Int("PowerSwitch", F<uint8_t>(AP_INIState.PowerSwitch), 0),
            Int("PMU", F<uint8_t>(AP_INIState.PMU), 0),
            Int("CrystalOscillator", F<uint8_t>(AP_INIState.CrystalOscillator), 0),
            Int("DefaultMaxHTT", F<uint16_t>(AP_INIState.DefaultMaxHTT), 0),
            Int("DefaultMaxLTT", F<uint16_t>(AP_INIState.DefaultMaxLTT), 0),
            Int("DITTMiniTemp", F<uint16_t>(AP_INIState.DITTMiniTemp), 0),
            Int("EnSSC", F<uint8_t>(AP_INIState.EnSSC), 0),
            Int("EnVolumeDoubleSelect", F<uint8_t>(AP_INIState.EnVolumeDoubleSelect), 0),
            After(Int("EncryptionMode", F<uint8_t>(AP_INIState.EncryptionMode), 0), SeedPortEncryptionMode),
            Int("EnSramECC", F<uint8_t>(AP_INIState.EnSramECC), 0),
            Hex("SECCUsrSaddr", F<uint32_t>(AP_INIState.SECCUsrSaddr), 0, "0x%08X"),
            Hex("SECCUsrSize", F<uint32_t>(AP_INIState.SECCUsrSize), 0, "0x%08X"),
            Hex("SECCParSaddr", F<uint32_t>(AP_INIState.SECCParSaddr), 0, "0x%08X"),
            Int("EnFastMode", F<uint8_t>(AP_INIState.EnFastMode), 0),
            Int("EnLoaderFastMode", F<uint8_t>(AP_INIState.EnLoaderFastMode), 0),
            Int("PatchPlane", F<uint8_t>(AP_INIState.PatchPlane), 0),
            Int("EnOEM", F<uint8_t>(AP_INIState.EnOEM), 0),
            Int("DITTWarning", F<uint8_t>(AP_INIState.DITTWarning), 75),
            Int("DITTCritical", F<uint8_t>(AP_INIState.DITTCritical), 80),
            Int("EnVU", F<uint8_t>(AP_INIState.EnVU), 0),
            Int("EnFWLEDSetting", F<uint16_t>(AP_INIState.EnFWLEDSetting), 0),
            Int("ReadWriteLEDStatus", F<uint8_t>(AP_INIState.ReadWriteLEDStatus), 1),
            Int("IDLELEDStatus", F<uint8_t>(AP_INIState.IDLELEDStatus), 0),
            Int("LEDLightSet", F<uint8_t>(AP_INIState.LEDLightSet), 1),
            Int("LEDFreq", F<uint16_t>(AP_INIState.LEDFreq), 500),
            Int("FWBinMode", F<uint8_t>(AP_INIState.FWBinMode), 0),
            Text("OUIFixCode", AP_INIState.OUIFixCode, "123456"),
            Text("NGUIDStart", AP_INIState.NGUIDStart, "0000000"),
            Text("NGUIDEnd", AP_INIState.NGUIDEnd, "FFFFFFF"),
        };
        // Independent of the read order: EnPartialTbl, for one, is read late and written fifth.
        // Keys such as EnExtendBlock, throttle_min_dies and IdleHandleTime have no line here, so
        // they are read but not saved.
        s.writeOrder = {"DefPercentage",
                        "ResPercentage",
                        "EnKeepEraseCount",
                        "EnKeepSmartInfo",
                        "EnPartialTbl",
                        "MergeBUNUM",
                        "LastBadRation",
                        "IDEMACapacity",
                        "LDPCRate1ReadEmptyThreshold",
                        "LDPCRate2ReadEmptyThreshold",
                        "LDPCRate3ReadEmptyThreshold",
                        "LDPCRate4ReadEmptyThreshold",
                        "LDPCRate5ReadEmptyThreshold",
                        "LDPCRate6ReadEmptyThreshold",
                        "LDPCRate0ReadEmptyThreshold",
                        "RemapEnable",
                        "EnTrimCmd",
                        "ManufactureID",
                        "ProductionID",
                        "G1_Emphasis",
                        "G1_Amplitude",
                        "G2_Emphasis",
                        "G2_Amplitude",
                        "G3_Emphasis",
                        "G3_Amplitude",
                        "LimitNVMeSpeed",
                        "CloseBlockRefreshThreshold",
                        "HeaderBlockRefreshThreshold",
                        "ecnt_thrshd0",
                        "ecnt_thrshd1",
                        "ecnt_thrshd2",
                        "ecnt_thrshd3",
                        "throttle_max_dies",
                        "throttle_lv_high",
                        "throttle_lv_mid",
                        "throttle_HYST",
                        "TempDiff",
                        "FixSLC_BU",
                        "FWBlkQnty",
                        "TBLBlkQnty",
                        "CodeBlockThreshold",
                        "Read_Disturb0",
                        "Read_Disturb1",
                        "Read_Disturb2",
                        "Read_Disturb3",
                        "Pe_Cnt_Thr0",
                        "Pe_Cnt_Thr1",
                        "Pe_Cnt_Thr2",
                        "Read_Disturb_SLC",
                        "CapacitySectorHigh",
                        "CapacitySectorLow",
                        "EnIoPadTimingSettingProfile",
                        "Set_Timingmode",
                        "EnSPI",
                        "EnSuperDie",
                        "PureSLC",
                        "PureTLC",
                        "EnPowerLossDetect",
                        "PowerLossDetectLevel",
                        "EnPowerLossProtect",
                        "EnWriteProtectAbort",
                        "EnWriteProtectGPIO",
                        "EnQuickErase",
                        "EnableUartOutput",
                        "ASPM_Mode",
                        "EnASPM_L1_1",
                        "EnASPM_L1_2",
                        "SecurityMode",
                        "CurSecuritySetting",
                        "EnAllZeroDetect",
                        "EnAsSSDATTO",
                        "EnD0D3Sleep",
                        "D0D3SleepTimer",
                        "PCIeTimeOut",
                        "DisableSmartC2",
                        "MaxThermal",
                        "MinThermal",
                        "ThermalScale",
                        "CusCurThermal",
                        "DisableHIPM",
                        "DisableDIPM",
                        "ThermalSensorType",
                        "MPChannel",
                        "MPBank",
                        "MPFwBankSet0",
                        "MPFwBankSet1",
                        "MPFwBankSet2",
                        "MPFwBankSet3",
                        "MPFwChannelSet0",
                        "MPFwChannelSet1",
                        "MPFwChannelSet2",
                        "MPFwChannelSet3",
                        "MPFwChannelSet4",
                        "MPFwChannelSet5",
                        "MPFwChannelSet6",
                        "MPFwChannelSet7",
                        "UARTLOG_Qnty",
                        "DMT_Qnty",
                        "QBT_Qnty",
                        "SYS_Qnty",
                        "EnVD",
                        "SWLThreshold",
                        "SwitchEcThreshold",
                        "CutType",
                        "DisableLPS",
                        "CHK_PTR",
                        "SuperDieGroup",
                        "EraseAllType",
                        "CheckEraseAllBBNum",
                        "EnFactoryBad",
                        "EnInheritFW",
                        "EnEraseSearch",
                        "EnInheritRDT",
                        "EnInheritSorting",
                        "EnAutoInherit",
                        "DramSize",
                        "EnDRAMless",
                        "EnableHMB",
                        "EnUnbalance",
                        "NandTempSelect",
                        "NandTempHigh",
                        "NandTempLow",
                        "NandTempBasic",
                        "TempCutValu",
                        "SetFeatureSettingProfile",
                        "SetFeatureSettingProfileODTType",
                        "DefSetFeatureSettingProfile",
                        "DN_LBBTh",
                        "DN_PFTh",
                        "DN_EFTh",
                        "DN_ECCTh",
                        "EnPageRaid",
                        "PageRaidCount",
                        "PageRaidRate",
                        "EnPlaneRaid",
                        "EnLdpcMatrixSm",
                        "PS3_WAIT_IDLEPRO_TIME",
                        "PS4_WAIT_IDLEPRO_TIME",
                        "RmpAllGoodBlockTHR",
                        "RmpPartialTHR",
                        "SMARTIDSetting",
                        "EnSetNGUID",
                        "OUITypeIndex",
                        "FactoryCodeIndex",
                        "PCCodeIndex",
                        "OUIFixCode",
                        "NGUIDStart",
                        "NGUIDEnd",
                        "PowerSwitch",
                        "PMU",
                        "CrystalOscillator",
                        "FWUpdate",
                        "EnFastMode",
                        "EncryptionMode",
                        "ReadWriteLEDStatus",
                        "IDLELEDStatus",
                        "LEDLightSet",
                        "LEDFreq",
                        "FWBinMode"};
        return s;
    }();
    return s;
}

// ---- [RDT] --------------------------------------------------------------

const SectionDef& RDTSection() {
    // The fields of this table lie in AP_RDT_Param alone, and no entry has a hook or a Custom
    // function, so the entries can be read in any order.
    static const SectionDef s = [] {
        SectionDef s{"RDT", {}, {}, {}};
        // The five Test_Pattern_Value entries have no format, so they must not be added to
        // writeOrder as they stand. SortMaxBadBlockPerPlane and SortAllBadBlockPerDrive fill
        // fields of other names, wRdtMaxBadBlockPerPlane and wAllBadBlockPerDrive.
        s.keys = {
            Int("FastRDTSort", F<uint8_t>(AP_RDT_Param.FastRDTSort), 0),
            Int("SLC_CustomPageLevel", F<uint16_t>(AP_RDT_Param.SLC_CustomPageLevel), 0),
            Int("TLC_CustomPageLevel", F<uint16_t>(AP_RDT_Param.TLC_CustomPageLevel), 0),
            Int("CustomFullBlockUStar", F<uint16_t>(AP_RDT_Param.CustomFullBlockUStar), 0),
            Int("CustomFullBlockUEnd", F<uint16_t>(AP_RDT_Param.CustomFullBlockUEnd), 0),
            Int("EnEraseAll", F<uint8_t>(AP_RDT_Param.EnEraseAll), 1),
            Int("EnScanFactoryBad", F<uint8_t>(AP_RDT_Param.EnScanFactoryBad), 1),
            Int("SkipEraseStatus", F<uint8_t>(AP_RDT_Param.SkipEraseStatus), 0),
            Int("SkipProgStatus", F<uint8_t>(AP_RDT_Param.SkipProgStatus), 0),
            Int("EnNANDTestLoop", F<uint8_t>(AP_RDT_Param.EnNANDTestLoop), 1),
            Int("NANDTotalTestLoops", F<uint32_t>(AP_RDT_Param.NANDTotalTestLoops), 2),
            Int("NAND_NonSLCTestLoops", F<uint32_t>(AP_RDT_Param.NAND_NonSLCTestLoops), 1),
            Int("NAND_SLCTestLoops", F<uint32_t>(AP_RDT_Param.NAND_SLCTestLoops), 1),
            Int("NonSLCReadLoop", F<uint16_t>(AP_RDT_Param.NonSLCReadLoop), 1),
            Int("SLCReadLoop", F<uint16_t>(AP_RDT_Param.SLCReadLoop), 1),
            Int("SortMaxReadFailBlock", F<uint16_t>(AP_RDT_Param.SortMaxReadFailBlock), 40),
            Int("SortPgFailPerPlane", F<uint16_t>(AP_RDT_Param.SortPgFailPerPlane), 40),
            Int("SortEraseFailPerPlane", F<uint16_t>(AP_RDT_Param.SortEraseFailPerPlane), 40),
            Int("SortMaxBadBlockPerPlane", F<uint16_t>(AP_RDT_Param.wRdtMaxBadBlockPerPlane), 40),
            Int("SortMaxBadBlockPerDie", F<uint16_t>(AP_RDT_Param.SortMaxBadBlockPerDie), 148),
            Int("RdtMaxFactoryBadBlockPerDie", F<uint16_t>(AP_RDT_Param.RdtMaxFactoryBadBlockPerDie), 208),
            Int("SortAllBadBlockPerDrive", F<uint16_t>(AP_RDT_Param.wAllBadBlockPerDrive), 148),
            Int("SortEraseFailPerDie", F<uint16_t>(AP_RDT_Param.SortEraseFailPerDie), 300),
            Int("SortProgFailPerDie", F<uint16_t>(AP_RDT_Param.SortProgFailPerDie), 300),
            Int("SortECCFailPerDie", F<uint16_t>(AP_RDT_Param.SortECCFailPerDie), 300),
            Int("LDPCTLCThreshold", F<uint16_t>(AP_RDT_Param.LDPCTLCThreshold), 80),
            Int("LDPCSLCThreshold", F<uint16_t>(AP_RDT_Param.LDPCSLCThreshold), 30),
            Int("LDPCMLCThreshold", F<uint16_t>(AP_RDT_Param.LDPCMLCThreshold), 35),
            Int("LDPCSLC_MThreshold", F<uint16_t>(AP_RDT_Param.LDPCSLC_MThreshold), 18),
            Int("Block_RW", F<uint8_t>(AP_RDT_Param.Block_RW), 0),
            Int("SaveResultLog", F<uint8_t>(AP_RDT_Param.SaveResultLog), 1),
            Int("DisDBG_SORT", F<uint8_t>(AP_RDT_Param.DisDBG_SORT), 0),
            Int("EntProgTh", F<uint8_t>(AP_RDT_Param.EntProgTh), 0),
            Int("wSpecialTestCase", F<uint16_t>(AP_RDT_Param.wSpecialTestCase), 0),
            Int("tProgThreshold", F<uint16_t>(AP_RDT_Param.tProgThreshold), 300),
            Int("tProgThresholdLower", F<uint16_t>(AP_RDT_Param.tProgThresholdLower), 200),
            Int("TLCtProgThreshold", F<uint16_t>(AP_RDT_Param.TLCtProgThreshold), 1500),
            Int("TLCtProgThresholdLower", F<uint16_t>(AP_RDT_Param.TLCtProgThresholdLower), 800),
            Int("tReadThreshold", F<uint16_t>(AP_RDT_Param.tReadThreshold), 70),
            Int("tReadThresholdLower", F<uint16_t>(AP_RDT_Param.tReadThresholdLower), 50),
            Int("TLCtReadThreshold", F<uint16_t>(AP_RDT_Param.TLCtReadThreshold), 130),
            Int("TLCtReadThresholdLower", F<uint16_t>(AP_RDT_Param.TLCtReadThresholdLower), 100),
            Int("tProgStartBU", F<uint16_t>(AP_RDT_Param.tProgStartBU), 0),
            Int("tProgEndBU", F<uint16_t>(AP_RDT_Param.tProgEndBU), 0),
            Int("TLCShiftReadCnt", F<uint8_t>(AP_RDT_Param.TLCShiftReadCnt), 0),
            Int("SLCShiftReadCnt", F<uint8_t>(AP_RDT_Param.SLCShiftReadCnt), 0),
            Int("Retrytype", F<uint8_t>(AP_RDT_Param.Retrytype), 0),
            Int("FRetryinERetry", F<uint8_t>(AP_RDT_Param.FRetryinERetry), 0),
            Int("RunSortingMode", F<uint8_t>(AP_RDT_Param.RunSortingMode), 0),
            Int("LED_OP", F<uint8_t>(AP_RDT_Param.LED_OP), 1),
            Int("LED_Feature", F<uint8_t>(AP_RDT_Param.LED_Feature), 183),
            Int("RunLightOn_10MilliSec", F<uint16_t>(AP_RDT_Param.RunLightOn_10MilliSec), 100),
            Int("RunLightOff_10MilliSec", F<uint16_t>(AP_RDT_Param.RunLightOff_10MilliSec), 100),
            Int("PassLightOn_10MilliSec", F<uint16_t>(AP_RDT_Param.PassLightOn_10MilliSec), 0),
            Int("PassLightOff_10MilliSec", F<uint16_t>(AP_RDT_Param.PassLightOff_10MilliSec), 0),
            Int("FailLightOn_10MilliSec", F<uint16_t>(AP_RDT_Param.FailLightOn_10MilliSec), 25),
            Int("FailLightOff_10MilliSec", F<uint16_t>(AP_RDT_Param.FailLightOff_10MilliSec), 25),
            Int("DelaySectoRun", F<uint16_t>(AP_RDT_Param.DelaySectoRun), 0),
            Int("YellowUnderValue", F<uint16_t>(AP_RDT_Param.YellowUnderValue), 0),
            Int("GreenUnderValue", F<uint16_t>(AP_RDT_Param.GreenUnderValue), 0),
            Int("EnchangeLight", F<uint8_t>(AP_RDT_Param.EnchangeLight), 0),
            Int("DebugMode", F<uint8_t>(AP_RDT_Param.DebugMode), 0),
            Int("DeBugBBPerPlane", F<uint16_t>(AP_RDT_Param.DeBugBBPerPlane), 40),
            Int("DeBugPgPerPlane", F<uint16_t>(AP_RDT_Param.DeBugPgPerPlane), 40),
            Int("DeBugErasePerPlane", F<uint16_t>(AP_RDT_Param.DeBugErasePerPlane), 40),
            Int("DeBugReadPerPlane", F<uint16_t>(AP_RDT_Param.DeBugReadPerPlane), 40),
            Int("DeBugBBPerDie", F<uint16_t>(AP_RDT_Param.DeBugBBPerDie), 148),
            Int("DumpRAWFile", F<uint8_t>(AP_RDT_Param.DumpRAWFile), 0),
            Int("GDPGetResult", F<uint8_t>(AP_RDT_Param.GDPGetResult), 0),
            Int("EnRDTTask", F<uint8_t>(AP_RDT_Param.EnRDTTask), 1),
            Int("EnRDTSetRunTime", F<uint8_t>(AP_RDT_Param.EnRDTSetRunTime), 0),
            Int("NANDTestTime", F<uint16_t>(AP_RDT_Param.NANDTestTime), 0),
            Int("DRAMTestTime", F<uint16_t>(AP_RDT_Param.DRAMTestTime), 0),
            Int("LED_AddLoopThFail_LightOn", F<uint16_t>(AP_RDT_Param.LED_AddLoopThFail_LightOn), 25),
            Int("LED_AddLoopThFail_LightOff", F<uint16_t>(AP_RDT_Param.LED_AddLoopThFail_LightOff), 200),
            Int("LED_OnlyLoopThFail_LightOn", F<uint16_t>(AP_RDT_Param.LED_OnlyLoopThFail_LightOn), 400),
            Int("LED_OnlyLoopThFail_LightOff", F<uint16_t>(AP_RDT_Param.LED_OnlyLoopThFail_LightOff), 25),
            Int("LED_lastLoopCheck", F<uint8_t>(AP_RDT_Param.LED_lastLoopCheck), 0),
            Int("bPattern_Index4UI", F<uint8_t>(AP_RDT_Param.bPattern_Index4UI), 31),
            Int("Pattern_Feature", F<uint8_t>(AP_RDT_Param.Pattern_Feature), 165),
            Hex("Test_Pattern_Value1", F<uint16_t>(AP_RDT_Param.Test_Pattern_Value1), 0xFFFF, ""),
            Hex("Test_Pattern_Value2", F<uint16_t>(AP_RDT_Param.Test_Pattern_Value2), 0xAA55, ""),
            Hex("Test_Pattern_Value3", F<uint16_t>(AP_RDT_Param.Test_Pattern_Value3), 0x55AA, ""),
            Hex("Test_Pattern_Value4", F<uint16_t>(AP_RDT_Param.Test_Pattern_Value4), 0xFF, ""),
            Hex("Test_Pattern_Value5", F<uint16_t>(AP_RDT_Param.Test_Pattern_Value5), 0xFF00, ""),
            Int("EnECCInfo", F<uint8_t>(AP_RDT_Param.EnECCInfo), 1),
            Int("ShowNandStatus", F<uint8_t>(AP_RDT_Param.ShowNandStatus), 0),
            Int("EnPagetProgTh", F<uint8_t>(AP_RDT_Param.EnPagetProgTh), 0),
            Int("TLCtProgThAssigmPage", F<uint16_t>(AP_RDT_Param.TLCtProgThAssigmPage), 4000),
            Int("TLCtProgPageStart", F<uint16_t>(AP_RDT_Param.TLCtProgPageStart), 0),
            Int("TLCtProgPageEnd", F<uint16_t>(AP_RDT_Param.TLCtProgPageEnd), 10),
            Int("RetryTableIndex", F<uint8_t>(AP_RDT_Param.RetryTableIndex), 0),
            Int("EnDummyRead", F<uint8_t>(AP_RDT_Param.EnDummyRead), 0),
            Int("RDTSearchRange", F<uint8_t>(AP_RDT_Param.RDTSearchRange), 10),
            Int("ErrorBit_TH", F<uint8_t>(AP_RDT_Param.ErrorBit_TH), 100),
            Int("EnPECycle", F<uint8_t>(AP_RDT_Param.EnPECycle), 0),
            Int("PEBlockUStart", F<uint16_t>(AP_RDT_Param.PEBlockUStart), 100),
            Int("PEBlockUEnd", F<uint16_t>(AP_RDT_Param.PEBlockUEnd), 100),
            Int("EnFastBlockCheck", F<uint8_t>(AP_RDT_Param.EnFastBlockCheck), 0),
            Int("FastBlockCheckLoop", F<uint16_t>(AP_RDT_Param.FastBlockCheckLoop), 0),
            Int("FastBlock_CSBits", F<uint8_t>(AP_RDT_Param.FastBlock_CSBits), 0),
            Int("FBB_Level", F<uint8_t>(AP_RDT_Param.FBB_Level), 0),
            Int("PowerThrottle", F<uint8_t>(AP_RDT_Param.PowerThrottle), 4),
            Int("MarkCacheFailDie", F<uint8_t>(AP_RDT_Param.MarkCacheFailDie), 0),
            Int("BlockUnitStageWR", F<uint16_t>(AP_RDT_Param.BlockUnitStageWR), 0),
            Int("StepTestCheck", F<uint8_t>(AP_RDT_Param.StepTestCheck), 0),
            Int("N18ReclaimCheck", F<uint8_t>(AP_RDT_Param.N18ReclaimCheck), 0),
            Int("RecordLastLoop", F<uint8_t>(AP_RDT_Param.RecordLastLoop), 0),
            Int("RecordMinErrBit", F<uint8_t>(AP_RDT_Param.RecordMinErrBit), 0),
            Int("EnableUartLog", F<uint8_t>(AP_RDT_Param.EnableUartLog), 0),
            Int("BadBlockOverstop", F<uint8_t>(AP_RDT_Param.BadBlockOverstop), 0),
            Int("EnAdjustBadBlockThreshod", F<uint8_t>(AP_RDT_Param.EnAdjustBadBlockThreshod), 0),
            Int("Advance_TH", F<uint8_t>(AP_RDT_Param.Advance_TH), 0),
            Int("Advance_PF", F<uint16_t>(AP_RDT_Param.Advance_PF), 0),
            Int("Advance_ES", F<uint16_t>(AP_RDT_Param.Advance_ES), 0),
            Int("Advance_ECC", F<uint16_t>(AP_RDT_Param.Advance_ECC), 0),
            Int("Advance_BBDr", F<uint16_t>(AP_RDT_Param.Advance_BBDr), 0),
            Int("Advance_Thremal", F<uint16_t>(AP_RDT_Param.Advance_Thremal), 0),
            Int("EnSaveDiskResult", F<uint8_t>(AP_RDT_Param.EnSaveDiskResult), 0),
            Int("SpecialModeX39060", F<uint8_t>(AP_RDT_Param.SpecialModeX39060), 0),
            Int("RWBlockNum", F<uint16_t>(AP_RDT_Param.RWBlockNum), 1),
            Int("EnCheckProgramFail", F<uint8_t>(AP_RDT_Param.EnCheckProgramFail), 0),
            Int("ProgramFailThreshold", F<uint16_t>(AP_RDT_Param.ProgramFailThreshold), 1),
            Int("RVQbinColor0", F<uint32_t>(AP_RDT_Param.RVQbinColor0), 0),
            Int("RVQbinColor1", F<uint32_t>(AP_RDT_Param.RVQbinColor1), 0),
            Int("RVQbinColor2", F<uint32_t>(AP_RDT_Param.RVQbinColor2), 0),
            Int("EnSortMaxTimeSet", F<uint8_t>(AP_RDT_Param.EnSortMaxTimeSet), 0),
            Int("SortMaxTime", F<uint16_t>(AP_RDT_Param.SortMaxTime), 0),
            Int("EnNotSLCDelayRead", F<uint8_t>(AP_RDT_Param.EnNotSLCDelayRead), 0),
            Int("NotSLCDelayReadTime", F<uint16_t>(AP_RDT_Param.NotSLCDelayReadTime), 0),
            Int("EnCheckRetryCntPerDie", F<uint8_t>(AP_RDT_Param.EnCheckRetryCntPerDie), 0),
            Int("DeltaCWErrorTh", F<uint8_t>(AP_RDT_Param.DeltaCWErrorTh), 0),
            Int("MaxRetryCntPerDie", F<uint32_t>(AP_RDT_Param.MaxRetryCntPerDie), 0),
            Int("EnHotSwap", F<uint8_t>(AP_RDT_Param.EnHotSwap), 0),
        };
        // EnSaveLocation has no read entry and is found through writeOnly, so a save fails if that
        // entry is removed and the name stays here. Read keys without a line here, such as
        // EnRDTTask and DRAMTestTime, are not saved.
        s.writeOrder = {"FastRDTSort",
                        "SLC_CustomPageLevel",
                        "TLC_CustomPageLevel",
                        "CustomFullBlockUStar",
                        "CustomFullBlockUEnd",
                        "EnEraseAll",
                        "EnScanFactoryBad",
                        "SkipEraseStatus",
                        "SkipProgStatus",
                        "EnNANDTestLoop",
                        "NANDTotalTestLoops",
                        "NAND_NonSLCTestLoops",
                        "NAND_SLCTestLoops",
                        "NonSLCReadLoop",
                        "SLCReadLoop",
                        "SortMaxReadFailBlock",
                        "SortPgFailPerPlane",
                        "SortEraseFailPerPlane",
                        "SortMaxBadBlockPerPlane",
                        "SortMaxBadBlockPerDie",
                        "RdtMaxFactoryBadBlockPerDie",
                        "SortAllBadBlockPerDrive",
                        "SortEraseFailPerDie",
                        "SortProgFailPerDie",
                        "SortECCFailPerDie",
                        "LDPCTLCThreshold",
                        "LDPCSLCThreshold",
                        "LDPCMLCThreshold",
                        "LDPCSLC_MThreshold",
                        "Block_RW",
                        "SaveResultLog",
                        "DisDBG_SORT",
                        "LED_OP",
                        "LED_Feature",
                        "RunLightOn_10MilliSec",
                        "RunLightOff_10MilliSec",
                        "PassLightOn_10MilliSec",
                        "PassLightOff_10MilliSec",
                        "FailLightOn_10MilliSec",
                        "FailLightOff_10MilliSec",
                        "DelaySectoRun",
                        "EntProgTh",
                        "wSpecialTestCase",
                        "tProgThreshold",
                        "TLCtProgThreshold",
                        "TLCtReadThreshold",
                        "tReadThreshold",
                        "tProgThresholdLower",
                        "TLCtProgThresholdLower",
                        "TLCtReadThresholdLower",
                        "tReadThresholdLower",
                        "tProgStartBU",
                        "tProgEndBU",
                        "TLCShiftReadCnt",
                        "SLCShiftReadCnt",
                        "Retrytype",
                        "FRetryinERetry",
                        "RunSortingMode",
                        "YellowUnderValue",
                        "GreenUnderValue",
                        "EnchangeLight",
                        "DebugMode",
                        "DeBugBBPerPlane",
                        "DeBugPgPerPlane",
                        "DeBugErasePerPlane",
                        "DeBugReadPerPlane",
                        "DeBugBBPerDie",
                        "DumpRAWFile",
                        "GDPGetResult",
                        "RDTSearchRange",
                        "PowerThrottle",
                        "EnRDTSetRunTime",
                        "NANDTestTime",
                        "LED_lastLoopCheck",
                        "EnECCInfo",
                        "EnSaveLocation",
                        "ShowNandStatus",
                        "EnPagetProgTh",
                        "TLCtProgThAssigmPage",
                        "TLCtProgPageStart",
                        "TLCtProgPageEnd",
                        "RetryTableIndex",
                        "EnDummyRead",
                        "ErrorBit_TH",
                        "EnPECycle",
                        "PEBlockUStart",
                        "PEBlockUEnd",
                        "EnFastBlockCheck",
                        "FastBlockCheckLoop",
                        "FastBlock_CSBits",
                        "FBB_Level",
                        "MarkCacheFailDie",
                        "BlockUnitStageWR",
                        "StepTestCheck",
                        "N18ReclaimCheck",
                        "RecordLastLoop",
                        "RecordMinErrBit",
                        "EnableUartLog",
                        "BadBlockOverstop",
                        "EnAdjustBadBlockThreshod",
                        "Advance_TH",
                        "Advance_PF",
                        "Advance_ES",
                        "Advance_ECC",
                        "Advance_BBDr",
                        "Advance_Thremal",
                        "EnSaveDiskResult",
                        "SpecialModeX39060",
                        "RWBlockNum",
                        "EnCheckProgramFail",
                        "ProgramFailThreshold",
                        "RVQbinColor0",
                        "RVQbinColor1",
                        "RVQbinColor2",
                        "EnSortMaxTimeSet",
                        "SortMaxTime",
                        "EnNotSLCDelayRead",
                        "NotSLCDelayReadTime",
                        "MaxRetryCntPerDie",
                        "EnCheckRetryCntPerDie",
                        "DeltaCWErrorTh",
                        "EnHotSwap"};
        // Written as it stands; no key fills it.
        s.writeOnly = {Int("EnSaveLocation", F<uint8_t>(AP_RDT_Param.EnSaveLocation), 0)};
        return s;
    }();
    return s;
}

// Finds a table by its exact name, case included; an unknown name gives null. Naming the nine
// functions in the list calls them, so the first lookup builds any table not built yet.
// ReadSettingKey holds the same list, and a new section must be added to both.
const SectionDef* FindSection(std::string_view name) {
    for (const SectionDef* s : {&SettingSection(), &TestItemsSection(), &DeviceSettingSection(),
                                &FlashSettingSection(), &FwSettingSection(), &RDSettingSection(),
                                &RDTSection(), &CheckItemsSection(), &DeviceSettingItemsSection()})
        if (name == s->name) return s;
    return nullptr;
}

// Value of one hex digit in upper or lower case. Another character is not rejected but gives its
// code minus 48, wrapped to a byte: a space (32) gives 240 and G (71) gives 23. Callers must not
// rely on a result below 16.
int HexCharValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return static_cast<uint8_t>(c - 48);
}

} // namespace

uint32_t TimeOutMinutesToMs(uint32_t minutes) {
    // Zero does not mean no limit: it stands for 300000 ms, which is five minutes.
    if (minutes == 0) return 300000;
    // Multiplied in 64 bits and then limited: 71582 minutes still fit as 4294920000 ms, while
    // 71583 would be 4294980000 and becomes UINT32_MAX. In 32 bits that product would wrap to
    // 12704 ms, a far too short time.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{minutes} * 60000u, UINT32_MAX));
}

// Rebuilds bChBankUI and both die status arrays from a list such as 03,FF,01: the first position
// has LUNs 0 and 1, the second is empty and the third has LUN 0. The old map is fully replaced,
// even by an empty text, which leaves no die at all.
void ParseDieReMap(std::string_view text) {
    auto& t = AP_INIState;
    // Positions the text does not give hold no die.
    uint8_t items[DIE_MAP_POSITIONS];
    // 0xFF is the same marker that FormatDieReMap writes for an empty position, so a short list
    // and a list filled up with FF give the same map.
    std::memset(items, 0xFF, sizeof items);
    int count = 0;
    std::size_t pos = 0;
    // pos may equal the text size, as it does after a trailing comma, and substr accepts that. The
    // test on count drops surplus items, which would otherwise run past the array.
    while (pos <= text.size() && count < DIE_MAP_POSITIONS) {
        std::size_t comma = text.find(',', pos);
        // The last item may have no comma. Taking the text's end instead puts pos one past it
        // after this round, which ends the loop.
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(pos, comma - pos);
        // An empty item takes no position: 01,,02 fills positions 0 and 1. This also covers the
        // comma that FormatDieReMap leaves at the end.
        if (!item.empty()) {
            // At most two characters count: 1F gives 1 * 16 + 15 = 31, and 1F7 gives 31 as well. A
            // single character is taken as the low digit. Blanks are not trimmed, so with a space
            // in front of 03 the space and the 0 are used.
            const int value =
                item.size() >= 2 ? HexCharValue(item[0]) * 16 + HexCharValue(item[1]) : HexCharValue(item[0]);
            // The cast keeps the low byte. That matters just for characters that are no hex
            // digits, since two digits reach 255 at most.
            items[count++] = static_cast<uint8_t>(value);
        }
        pos = comma + 1;
    }
    // Copies the flat list over the two-dimensional array in one go, so the array's row order
    // fixes what a position means: the CEs of channel 0 come first, then those of channel 1, and
    // so on.
    std::memcpy(t.bChBankUI, items, sizeof items);
    // Cleared first because the loop below sets entries for present dies alone. Without this, dies
    // of the previous map would stay marked.
    std::memset(t.bDieStatus, 0, sizeof t.bDieStatus);
    std::memset(t.bDieStatusMultiLun, 0, sizeof t.bDieStatusMultiLun);
    for (int ch = 0; ch < DIE_MAP_CHANNELS; ++ch)
        for (int ce = 0; ce < DIE_MAP_CES; ++ce) {
            const uint8_t v = t.bChBankUI[ch][ce];
            if (v == 0xFF) continue;
            // A value other than 0xFF counts as present, 0 included. The LUN bits are kept apart
            // from that: 0x05 marks LUNs 0 and 2, while 0x00 marks the position present with no
            // LUN.
            t.bDieStatus[ch][ce] = 1;
            for (int lun = 0; lun < DIE_MAP_LUNS; ++lun)
                t.bDieStatusMultiLun[ch][ce][lun] = (v >> lun) & 1;
        }
    DebugTrace("######### - AP_INIState.bChBankUI Status\n");
    for (int ch = 0; ch < DIE_MAP_CHANNELS; ++ch) {
        // Three characters per CE, so 64 bytes hold 21 CEs and the terminator. The total must stay
        // below the array size, since the remaining size is computed unsigned and would wrap.
        char line[64];
        int n = 0;
        for (int ce = 0; ce < DIE_MAP_CES; ++ce)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02X",
                               t.bChBankUI[ch][ce]);
        DebugTrace("%s\n", line);
    }
}

// Makes the text that ParseDieReMap reads: two hex digits and a comma per position, in the same
// channel and CE order. The last position has its comma as well.
std::string FormatDieReMap(uint8_t diePerCe) {
    const auto& t = AP_INIState;
    std::string text;
    char item[8];
    for (int ch = 0; ch < DIE_MAP_CHANNELS; ++ch)
        for (int ce = 0; ce < DIE_MAP_CES; ++ce) {
            unsigned v;
            // With two or more dies per CE the value is a bit mask of LUNs: LUNs 0 and 1 present
            // give 1 + 2 = 3, written as 03. LUNs at or above diePerCe are ignored even if they
            // are marked.
            if (diePerCe >= 2) {
                v = 0;
                const uint8_t* lunPresent = t.bDieStatusMultiLun[ch][ce];
                // Adding works like setting bits as long as an entry is 0 or 1, which is what
                // ParseDieReMap stores. A larger entry would carry into the bit of another LUN.
                for (int lun = 0; lun < DIE_MAP_LUNS; ++lun)
                    if (lun < diePerCe) v += static_cast<unsigned>(lunPresent[lun]) << lun;
                // A position without a LUN has to become FF, since 00 would be read back as a
                // present die.
                if (v == 0) v = 0xFF;
            } else {
                // With fewer than two dies per CE the status itself is written: 1 gives 01, which
                // reads back as LUN 0, and 0 gives FF. The LUN array is not looked at here.
                v = t.bDieStatus[ch][ce] == 0 ? 0xFF : t.bDieStatus[ch][ce];
            }
            // The mask keeps the number to two digits, so an item is three characters long and
            // fits the buffer.
            std::snprintf(item, sizeof item, "%02X,", v & 0xFF);
            text += item;
        }
    return text;
}

// Returns a copy, so the caller cannot change the table. An unknown section and one that writes
// nothing, such as RDSetting, both give an empty list.
std::vector<std::string> WrittenKeys(std::string_view section) {
    const SectionDef* s = FindSection(section);
    return s ? s->writeOrder : std::vector<std::string>{};
}

// Reads one key again from the main text into its field without going through the whole section.
// False means that the section does not write the key or that no table reads it from there. It
// neither loads the file nor asks SettingsReadRefused, so the caller must see to both.
bool ReadSettingKey(std::string_view section, std::string_view key) {
    // The write list is the gate: a key that is read but not saved, such as MPVersion in
    // [Setting], is turned down, and so is an unknown section.
    const SectionDef* writer = FindSection(section);
    if (!writer || std::find(writer->writeOrder.begin(), writer->writeOrder.end(), key) == writer->writeOrder.end())
        return false;
    bool read = false;
    // All tables are searched, since an entry can stand in one table and read from another
    // section. EnCheckTemperature in [TestItems] passes the gate but has no reader for that
    // section, so the answer stays false.
    for (const SectionDef* s : {&SettingSection(), &TestItemsSection(), &DeviceSettingSection(),
                                &FlashSettingSection(), &FwSettingSection(), &RDSettingSection(),
                                &RDTSection(), &CheckItemsSection(), &DeviceSettingItemsSection()})
        for (const KeyDef& d : s->keys)
            if (d.key == key && section == (d.fromSection ? std::string_view(d.fromSection) : s->name)) {
                // ReadKey applies fromSection itself, so the table's own name is passed. The
                // entry's hook runs too: reading EncryptionMode again seeds every port. The loops
                // go on afterwards, in case another entry reads the same key.
                ReadKey(d, s->name);
                read = true;
            }
    return read;
}

// Gives the names in read order, including one read from another section, as EnSwitchToSLC is for
// [Setting]. Names in writeOnly are not listed, and an unknown section gives an empty list.
std::vector<std::string> ReadKeys(std::string_view section) {
    std::vector<std::string> out;
    if (const SectionDef* s = FindSection(section))
        for (const auto& d : s->keys)
            out.push_back(d.key);
    return out;
}

} // namespace qd::settings

using namespace qd::settings;

// The path names the settings file only; the file is always the main text.
void ReadSettingSection(std::string_view) {
    // Fills EnKeepPFormatSetting, which a [FwSetting] hook needs, so this call has to come before
    // ReadFwSettingSection.
    ReadSection(SettingSection());
}
// Puts the values into the main text; saving the file is a separate step, SaveIniFile in
// WriteSettingIni. The same holds for the other section writers below.
bool WriteSettingSection(std::string_view) {
    return WriteSection(SettingSection());
}
// Does not fill the temperature item: EnItem[19] comes from ReadCheckItemsSection.
void ReadTestItemsSection(std::string_view) {
    ReadSection(TestItemsSection());
}
// Needs EnItem[19] and CheckMaxTemperatureValue to be current, as it copies them into this section
// while the check is on.
bool WriteTestItemsSection(std::string_view) {
    return WriteSection(TestItemsSection());
}
void ReadDeviceSettingSection(std::string_view) {
    ReadSection(DeviceSettingSection());
}
bool WriteDeviceSettingSection(std::string_view) {
    return WriteSection(DeviceSettingSection());
}
void ReadDeviceSettingItemsSection(std::string_view) {
    ReadSection(DeviceSettingItemsSection());
}
bool WriteDeviceSettingItemsSection(std::string_view) {
    return WriteSection(DeviceSettingItemsSection());
}
void ReadCheckItemsSection(std::string_view) {
    ReadSection(CheckItemsSection());
}
// Also sets CheckIDEMACapacityValue anew from the float, so the call changes a record as well as
// the text.
bool WriteCheckItemsSection(std::string_view) {
    return WriteSection(CheckItemsSection());
}
// Replaces the whole die map as well, through ReadDieReMap, even when the key is missing.
void ReadFlashSettingSection(std::string_view) {
    ReadSection(FlashSettingSection());
}
// Can return true without writing ExtFlashFile, namely when that field is empty.
bool WriteFlashSettingSection(std::string_view) {
    return WriteSection(FlashSettingSection());
}
// There is no matching writer, as this section's table names no key to write.
void ReadRDSettingSection(std::string_view) {
    ReadSection(RDSettingSection());
}
// Resets each port's encryption mode on the way and does not ask SettingsReadRefused, so a direct
// caller has to make sure that no worker is using its own mode.
void ReadFwSettingSection(std::string_view) {
    ReadSection(FwSettingSection());
}
// Like the [CheckItems] writer it changes a record too: IDEMACapacity is computed again from
// dwIDEMACapacity.
bool WriteFwSettingSection(std::string_view) {
    return WriteSection(FwSettingSection());
}
void ReadRDTSection(std::string_view) {
    ReadSection(RDTSection());
}
bool WriteRDTSection(std::string_view) {
    return WriteSection(RDTSection());
}

bool ReadSettingIni(std::string_view path, std::string* error) {
    // Asked before the load, so a refusal leaves both the main text and the records as they were.
    if (SettingsReadRefused("ReadSettingIni", error)) return false;
    // A failed load does not stop the reads below: the records are still filled from what the main
    // text then holds, and the failure is reported at the end. A caller that gets false therefore
    // cannot count on the old record values, unless the read was refused.
    const bool loaded = LoadIniFile(path, error);
    // [Setting] goes first because the [FwSetting] read uses its EnKeepPFormatSetting. In the
    // other order the inheritance switches would follow the value of the previous load.
    ReadSettingSection(path);
    ReadTestItemsSection(path);
    ReadDeviceSettingSection(path);
    ReadFlashSettingSection(path);
    ReadFwSettingSection(path);
    ReadRDSettingSection(path);
    ReadVendorChannelKeys(path);
    ReadRDTSection(path);
    ReadCheckItemsSection(path);
    ReadDeviceSettingItemsSection(path);
    return loaded;
}

// Tells whether the main text has at least one key of [Setting], stopping at the first hit. A text
// with nothing but other sections gives false.
bool SettingKeysPresent() {
    // EnSwitchToSLC is passed over, because its value belongs to [FwSetting] and would say nothing
    // about this section.
    for (const KeyDef& d : SettingSection().keys)
        if (!d.fromSection && MainIniHasKey(SettingSection().name, d.key)) return true;
    return false;
}

// Writes eight sections into the main text; [RDSetting] is not among them. True means that each of
// the eight succeeded.
bool WriteSettingSections(std::string_view path) {
    bool ok = WriteSettingSection(path);
    // The call stands before && ok, so a failed section does not keep the later ones from being
    // written.
    ok = WriteTestItemsSection(path) && ok;
    ok = WriteDeviceSettingSection(path) && ok;
    ok = WriteFlashSettingSection(path) && ok;
    ok = WriteFwSettingSection(path) && ok;
    ok = WriteRDTSection(path) && ok;
    ok = WriteCheckItemsSection(path) && ok;
    ok = WriteDeviceSettingItemsSection(path) && ok;
    return ok;
}

bool WriteSettingIni(std::string_view path, std::string* error) {
    // Checked before any write: when the file was not loaded, the main text does not hold its
    // content, and saving would replace the user's file with an incomplete one.
    if (MainIniRefused()) {
        if (error) *error = "the settings file was not loaded; it is not saved over";
        return false;
    }
    // On failure the file is not saved and keeps its old content. Values that did go into the main
    // text are not taken back here, so a later successful save would include them.
    if (!WriteSettingSections(path)) {
        if (error)
            *error = "a setting could not be written (a value with a line break, or the file grew too large)";
        return false;
    }
    // Reached just when the eight sections went in, so a partly written set does not get to the
    // file. The save's own result and error text are passed on unchanged.
    return SaveIniFile(path, error);
}
