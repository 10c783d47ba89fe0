/*
 * Turns raw drive records and the global flash and firmware settings into the text lines that the
 * window and the report show. The functions build their result from their arguments, but
 * SsdSettingLines and FlashInfoLines also read AP_FlashSet, which must be filled before they run.
 * They share small helpers for bounded text, hex digits and table names. Optional input that is
 * absent leaves out or blanks the lines that depend on it, and multi-byte numbers are read as
 * little-endian.
 */
#include "diskscope/info_text.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/paths.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

// SsdSettingLines compares the drive's PSID with this text and leaves out the PSID line when they
// are equal.
const char* const kDefaultPsid = "QRTPSIDDEFAULTQRTPSIDDEFAULTQRTP";

std::string Format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = qd::VFormatText(1023, format, ap);
    va_end(ap);
    return text;
}

namespace {

// Bytes as text up to the first zero byte (at most n).
std::string Text(const uint8_t* p, size_t n) {
    // The search is bounded by n, so a field that fills its whole length without a zero byte is
    // taken in full and not read past.
    const void* nul = std::memchr(p, 0, n);
    return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

// A drive's text as the memos and the report show it (control bytes as \xNN).
std::string Shown(std::string_view s) {
    return qd::platform::ShowControlBytes(s);
}

std::string UpperHex(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += Format("%02X", p[i]);
    return s;
}

// The table size comes from the array type, so an index beyond it gives text such as "Unknown(9)"
// instead of a read past the end.
template <size_t N> std::string NameOf(const char* const (&table)[N], unsigned index) {
    return index < N ? table[index] : Format("Unknown(%u)", index);
}

// The position in each table is the code the drive settings use, so a new name belongs at the end;
// inserting one would rename all the codes after it.
const char* const kVendors[] = {"Micron", "Samsung", "Toshiba", "Hynix", "Intel", "SanDisk", "Cyxx"};
const char* const kTypes[] = {"SLC", "MLC", "TLC", "QLC"};
const char* const kLdpc[] = {"LDPC Rate 0", "LDPC Rate 1", "LDPC Rate 2", "LDPC Rate 3",
                             "LDPC Rate 4", "LDPC Rate 5", "LDPC Rate 6"};

} // namespace

// Removes spaces only, not tabs or line ends. For "  ab " the first kept position is 2 and the
// last is 3, so the length is 3 - 2 + 1 = 2.
std::string TrimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string HexDumpText(std::span<const uint8_t> data, int perLine) {
    std::string out;
    if (perLine <= 0) return out;
    const size_t n = data.size();
    // The loop runs one step past the full rows to catch a partial one, and the inner return ends
    // the text. With 8 per line, 10 bytes give a row of 8 and a row of 2, while 64 bytes give
    // eight rows and then one more line break and tab. Empty data gives just that break and tab.
    for (size_t i = 0; i <= n / perLine; ++i) {
        out += "\r\n\t";
        for (int j = 0; j < perLine; ++j) {
            const size_t k = i * perLine + j;
            if (k >= n) return out;
            out += Format("%2.2x ", data[k]);
        }
    }
    return out;
}

Lines DeviceInfoLines(std::span<const uint8_t, 4096> id) {
    using namespace qd::nvme_id_ctrl;
    const uint8_t* d = id.data();
    Lines l;
    l.push_back(Format("PCI Vendor ID : 0x%x", qd::GetLe16(d + VID)));
    l.push_back(Format("PCI Subsystem Vendor ID : 0x%x", qd::GetLe16(d + SSVID)));
    // Up to a zero byte: the padding of a drive that pads with zeros is no text.
    l.push_back("Model Name : " + Shown(Text(d + MN, MN_LEN)));
    l.push_back("Serial Number : " + Shown(Text(d + SN, SN_LEN)));
    l.push_back("FW Revision : " + Shown(Text(d + FR, FR_LEN)));
    l.push_back(Format("Recommended Arbitration Burst : 0x%x", d[RAB]));
    // The identifier is stored low byte first, so the bytes are printed in reverse to give the
    // usual reading order.
    l.push_back(Format("IEEE OUI Identifier : %02X%02X%02X", d[IEEE + 2], d[IEEE + 1], d[IEEE]));
    l.push_back(Format("Controller Multi-Path I/O and Namespace Sharing Capabilities : 0x%x", d[CMIC]));
    l.push_back(Format("Maximum Data Transfer Size: 0x%x", d[MDTS]));
    l.push_back(Format("Controller ID: 0x%x", qd::GetLe16(d + CNTLID)));
    l.push_back(Format("Version : 0x%x", qd::GetLe32(d + VER)));
    l.push_back(Format("RTD3 Resume Latency: 0x%x", qd::GetLe32(d + RTD3R)));
    l.push_back(Format("RTD3 Entry Latency: 0x%x", qd::GetLe32(d + RTD3E)));
    l.push_back(Format("Optional Asynchronous Event Supported : 0x%x", qd::GetLe32(d + OAES)));
    l.push_back("FGUID : " + UpperHex(d + FGUID, FGUID_LEN));
    // The low byte of the attributes, as the field was always shown.
    l.push_back(Format("Controller Attributes : 0x%x", d[CTRATT]));
    // This limit and the next are stored zero-based, so a stored 3 means 4. The sum is an int, so
    // 255 becomes 256 and does not wrap to 0.
    l.push_back(Format("Abort Command Limit: 0x%x", d[ACL] + 1));
    l.push_back(Format("Asynchronous Event Request Limit: %d", d[AERL] + 1));
    l.push_back(Format("Error Log Page Entries: 0x%x", d[ELPE]));
    l.push_back(Format("Maximum Time for FW Activation: 0x%x", qd::GetLe16(d + MTFA)));
    // The low 64 bits of the 128-bit total capacity.
    l.push_back(Format("Total NVM Capacity: %.2f GB",
                       static_cast<double>(qd::GetLe64(d + TNVMCAP)) / 1024 / 1024 / 1024));
    l.push_back((qd::GetLe32(d + OAES) & kOaesNamespaceNotices)
                    ? "Support Namespace Attribute Notice and change log page\n"
                    : "Not support Namespace Attribute Notice and change log page\n");
    l.push_back((d[FRMW] & kFrmwSlot1ReadOnly) ? "FW slot(slot1) is read only\n"
                                               : "FW slot(slot1) is read/write\n");
    l.push_back((qd::GetLe16(d + OACS) & kOacsSecurity)
                    ? "Support Security Send and Security Receive commands\n"
                    : "Not support Security Send and Security Receive commands\n");
    return l;
}

Lines SsdSettingLines(const SsdSettingInputs& in) {
    std::string capacity, nguid, eui;
    // Without namespace data these three texts stay empty: the capacity line appears without a
    // number, and the NGUID and EUI64 entries are added as empty lines, so the list keeps its
    // length.
    if (in.idNamespace) {
        const auto& ns = *in.idNamespace;
        capacity = Format("%.2f", NamespaceCapacityGB(ns));
        nguid = "NGUID : " + UpperHex(&ns[qd::nvme_id_ns::NGUID], qd::nvme_id_ns::NGUID_LEN);
        eui = "EUI64 : " + UpperHex(&ns[qd::nvme_id_ns::EUI64], qd::nvme_id_ns::EUI64_LEN);
    }
    Lines l;
    l.push_back(Format("Channel number : %d", AP_FlashSet.ucChannel));
    l.push_back(Format("Total bank : %d", AP_FlashSet.ucBankNum));
    l.push_back("Capacity : " + capacity + " GBytes");
    l.push_back("LDPC mode : " + NameOf(kLdpc, AP_FlashSet.ucLdpcMode));
    // The ratios are stored in tenths of a percent: 35 is shown as 3.5%. Dividing by 10.0 keeps
    // the decimal.
    l.push_back(Format("Defect block percentage : %4.1f%%", AP_FwSet.wDefRatio / 10.0));
    l.push_back(Format("Reserved block percentage : %4.1f%%", AP_FwSet.wResRatio / 10.0));
    std::string map = "Channel map : ";
    // Bounded by the channel count and by the map's own size, since the two come from different
    // sources and may disagree. The bank map below does the same.
    for (size_t i = 0; i < AP_FlashSet.ucChannel && i < in.channelMap.size(); ++i)
        map += Format("%02d ", in.channelMap[i]);
    l.push_back(map);
    map = "Bank map : ";
    for (size_t i = 0; i < AP_FlashSet.ucBankNum && i < in.bankMap.size(); ++i)
        map += Format("%02d ", in.bankMap[i]);
    l.push_back(map);
    l.push_back("F/W version : " +
                Shown(Text(reinterpret_cast<const uint8_t*>(in.fwNameText.data()), in.fwNameText.size())));
    l.push_back("Customer ID : " + Shown(in.customerId));
    l.push_back("Customer Feature ID : " + Shown(in.featureId));
    // No PSID, or the default one, adds no line. Otherwise revealPsid decides between the text and
    // one star per character, so a 32-character PSID is masked by 32 stars and only its length
    // shows.
    if (in.psid && *in.psid != kDefaultPsid)
        l.push_back("PSID : " + (in.revealPsid ? Shown(*in.psid) : std::string(in.psid->size(), '*')));
    l.push_back(nguid);
    l.push_back(eui);
    if (in.fullName) l.push_back("FullFWName : " + Shown(*in.fullName));
    return l;
}

Lines SsdSettingReportLines(SsdSettingInputs in, bool psidInClear) {
    // The PSID erases the drive's data: the report masks it as the window
    // does unless the site's settings ask for it whole.
    in.revealPsid = psidInClear;
    // The inputs were passed by value, so overriding revealPsid here leaves the caller's copy, and
    // with it the window's choice, unchanged.
    return SsdSettingLines(in);
}

Lines FlashInfoLines(uint16_t extendBlocks) {
    const auto& f = AP_FlashSet;
    Lines l;
    l.push_back(Format("Flash model : %s (%s)",
                       Text(reinterpret_cast<const uint8_t*>(f.sFlashFullName), 32).c_str(),
                       NameOf(kVendors, f.ucFlashVendor).c_str()));
    l.push_back("Flash type : " + NameOf(kTypes, f.ucFlashType));
    // The page size is in KB, so the product is KB and the division gives MB. 2048 blocks of 576
    // pages of 16 KB are 18874368 KB, or 18432 MB, shown as 18.00G. Widening the first factor
    // makes the whole product 64-bit, so large geometries do not overflow.
    const uint64_t mb = uint64_t{f.wBlocks} * f.wPages * f.wPageSize / 1024;
    l.push_back(Format("Blocks/CE : %u(%.2fG)", f.wBlocks, static_cast<double>(mb) / 1024));
    l.push_back(Format("Pages/Block : %3d", f.wPages));
    l.push_back(Format("Page size : %d", f.wPageSize));
    l.push_back(Format("Extend blocks : %d", extendBlocks));
    l.push_back(Format("Plane : %d", f.ucPlanes));
    l.push_back(Format("Die/CE : %d", f.ucDiePerCE));
    return l;
}

std::string FlashIdLine(const uint8_t* id) {
    std::string s = "Flash_ID : ";
    for (int i = 0; i < 6; ++i)
        s += Format("0x%02x ", id[i]);
    return s;
}

// The caller must supply 32 readable bytes. They are printed without leading zeros, so 0x0A
// appears as "a"; the blank after each byte is what keeps them apart.
std::string NandUidLine(int ch, int bank, const uint8_t* uid) {
    std::string s = Format("Nand UID(ch%d Bank%d):", ch, bank);
    for (int i = 0; i < 32; ++i)
        s += Format("%x ", uid[i]);
    return s;
}

Lines FwParamLines(const std::optional<std::array<uint8_t, 4096>>& ram0,
                   const std::optional<std::array<uint8_t, 4096>>& page, int npss, int oacs,
                   const std::optional<std::array<uint8_t, 4096>>& security) {
    Lines l;
    if (ram0) {
        char text[80] = {};
        // Only 64 of the 80 zeroed bytes are filled, so the text is terminated even when the
        // source holds no zero byte. The character at index 52 is then replaced by an x, whatever
        // was read there.
        std::memcpy(text, &(*ram0)[192], 64);
        text[52] = 'x';
        l.push_back(std::string("  Bin_File_Version : ") + text);
    }
    if (!page) return l;
    const uint8_t* p = page->data();
    // These readers take a byte offset into the 4096-byte page and do not check it. The offset and
    // the width must match the field: reading a 16-bit field with u32 would pull its neighbour
    // into the value.
    auto u8 = [&](int at) { return unsigned{p[at]}; };
    auto u16 = [&](int at) { return unsigned{qd::GetLe16(p + at)}; };
    auto u32 = [&](int at) { return unsigned{qd::GetLe32(p + at)}; };
    auto hex = [&](const char* label, unsigned v) { l.push_back(Format("%s0x%x", label, v)); };

    l.push_back("g_factory_identify:");
    const char* ids[] = {
        "  REG-VID : ", "  REG-DID : ", "  REG-SSVID : ", "  REG-SSID : ", "  PCI-VID : ", "  PCI-SSVID : "};
    for (int i = 0; i < 6; ++i)
        hex(ids[i], u16(0x878 + 2 * i));
    l.push_back("g_flash_timing:");
    hex("  If Power On : ", u8(0x900));
    hex("  If After Power On : ", u8(0x901));
    hex("  Freq Val : ", u16(0x902));
    hex("  Timing Mode : ", u8(0x904));
    hex("  High Speed Set : ", u32(0x9D4));
    hex("  Output Drive Strength : ", u32(0x9D8));
    l.push_back(Format("  Type Name : %d", static_cast<int>(u32(0x910))));
    l.push_back("g_dpd_param_sys:");
    hex("  Idle Flush Time : ", u8(0xA00));
    hex("  Refresh Freq : ", u8(0xA01));
    // Rows follow the display order, not the page order: this value is read from 0xAB4 although
    // the rows around it come from 0xA01 and 0xA03.
    hex("  Scan Block Unit : ", u16(0xAB4));
    hex("  Encode Block Slc Mode : ", u8(0xA03));
    l.push_back(Format("  DieQnty : 0x%x  LunQnty : 0x%x", u8(0xA04), u8(0xA05)));
    l.push_back(Format("  VirCntPerDie : 0x%x  bVirTblPerDie : 0x%x", u8(0xA06), u8(0xA07)));
    hex("  Ce Shift : ", u8(0xA08));
    hex("  Ch Shift : ", u8(0xA09));
    hex("  Scan Block Unit2 : ", u16(0xAB6));
    // Each map is eight single bytes. The first ends at 0xA13, right before the second at 0xA14,
    // and that one ends where the 64-byte table at 0xA1C begins.
    for (auto [label, at] : {std::pair{"  Bank Remap[8] :", 0xA0C}, std::pair{"  Ch Remap[8] :", 0xA14}}) {
        std::string s = label;
        for (int i = 0; i < 8; ++i)
            s += Format(" 0x%x", u8(at + i));
        l.push_back(s);
    }
    l.push_back("  LDR Block[64] :" + HexDumpText(std::span<const uint8_t>(p + 0xA1C, 64), 8));
    // All entries of this table and of words2 are read as 16-bit values, so a field of another
    // width needs its own call, as the ones after them have.
    const std::pair<const char*, int> words[] = {{"  Rsvd Rate : ", 0xA5C},
                                                 {"  Def Percentage : ", 0xA5E},
                                                 {"  Close Blk Refresh Threshold : ", 0xA60},
                                                 {"  Header Blk Refresh Threshold : ", 0xA62},
                                                 {"  Ce Extend Block : ", 0xA64},
                                                 {"  Idle Handle Time : ", 0xA66}};
    for (auto [label, at] : words)
        hex(label, u16(at));
    l.push_back(
        Format("  Ecnt Thrshd 0~3 : 0x%x 0x%x 0x%x 0x%x", u16(0xA68), u16(0xA6A), u16(0xA6C), u16(0xA6E)));
    const std::pair<const char*, int> words2[] = {{"  Ldpc Read Empty Threshold : ", 0xA70},
                                                  {"  Hspd Capacity : ", 0xA72},
                                                  {"  Hspd Blk Qnty : ", 0xA74},
                                                  {"  Good Super Block Num : ", 0xA76},
                                                  {"  Code Block Threshold : ", 0xA78},
                                                  {"  Normal Blk Qnty : ", 0xA7A},
                                                  {"  SWL Threshold : ", 0xA7C},
                                                  {"  Switch Ec Limit : ", 0xA7E}};
    for (auto [label, at] : words2)
        hex(label, u16(at));
    hex("  NVMe QNum Shift : ", u8(0xA80));
    hex("  NVMe QDepth : ", u16(0xA82));
    hex("  Endurance : ", u32(0xA84));
    hex("  Capacity Sector Low : ", u32(0xA88));
    // Printed as a signed decimal, unlike the low half above: 0xFFFFFFFF would show as -1. The two
    // halves are not combined into one capacity.
    l.push_back(Format("  Capacity Sector High : %d", static_cast<int>(u32(0xA8C))));
    l.push_back(Format("  Read Disturb : 0x%x 0x%x 0x%x 0x%x", u8(0xA90), u8(0xA91), u8(0xA92), u8(0xA93)));
    hex("  Function Enable : ", u32(0xA94));
    hex("  Manufacture ID : ", u32(0xAA0));
    hex("  Production ID : ", u32(0xAA4));
    hex("  Customer ID : ", u32(0xAA8));
    hex("  Feature ID : ", u32(0xAAC));
    hex("  Read Disturb Head : ", u32(0xAB0));
    hex("  Limit NVMe Speed : ", u8(0xAB8));
    hex("  Cut Type : ", u8(0xAB9));
    hex("  LPS : ", u8(0xABA));
    const std::pair<const char*, int> phy[] = {{"  G1Emphasis : ", 0xABC}, {"  G1Amplitude : ", 0xAC0},
                                               {"  G2Emphasis : ", 0xAC4}, {"  G2Amplitude : ", 0xAC8},
                                               {"  G3Emphasis : ", 0xACC}, {"  G3Amplitude : ", 0xAD0}};
    for (auto [label, at] : phy)
        hex(label, u32(at));
    const std::pair<const char*, int> thermal[] = {
        {"  Thermal Sensor Type : ", 0xADC}, {"  Max Thermal : ", 0xADD},
        {"  Min Thermal : ", 0xADE},         {"  Throttle MaxDies : ", 0xAE0},
        {"  Throttle MinDies : ", 0xAE1},    {"  Throttle LvHigh : ", 0xAE2},
        {"  Throttle LvMid : ", 0xAE3}};
    for (auto [label, at] : thermal)
        hex(label, u8(at));
    hex("  Thermal Reading Base : ", u16(0xAE4));
    hex("  Thermal Degree Base : ", u16(0xAE6));
    hex("  Throttle HYST : ", u8(0xAE8));
    hex("  Temp Diff : ", u8(0xAE9));
    hex("  Throttle Level : ", u8(0xAEA));
    hex(" Cur Thermal : ", u8(0xAEB));
    hex("  Dynamic Cache Once : ", u32(0xAEC));

    const unsigned feature = u32(0xA98), securityWord = u32(0xA9C);
    // The shift is applied before the mask, so this tests a single bit. In the loop below the bit
    // number is the position in switches: a feature word of 0x12 enables bits 1 and 4, which are
    // PLD and Quick Erase.
    auto onOff = [&](unsigned bit) { return (feature >> bit & 1) ? "Enable" : "Disable"; };
    l.push_back("FW Feature Setting");
    const char* switches[] = {"  Pure SLC : ",           "  PLD : ",         "  PLP : ",
                              "  Write Protect Abort: ", "  Quick Erase : ", "  Uart Output : "};
    for (unsigned b = 0; b < 6; ++b)
        l.push_back(std::string(switches[b]) + onOff(b));
    const char* states[] = {"  Power State 0 : ", "  Power State 1  : ", "  Power State 2  : ",
                            "  Power State 3  : ", "  Power State 4  : "};
    // npss is the highest supported state, counted from zero: 2 enables states 0, 1 and 2, and 4
    // enables all five. A negative value shows every state as disabled.
    for (int k = 0; k < 5; ++k)
        l.push_back(std::string(states[k]) + (k <= npss ? "Enable" : "Disable"));
    // Bit 11 stands for L1 and bit 12 for L0s, so a word with 0x1800 set reports both.
    const bool l1 = feature >> 11 & 1, l0s = feature >> 12 & 1;
    l.push_back(std::string("  ASPM Support : ") + (l1 && l0s ? "L0s & L1"
                                                    : l1      ? "L1"
                                                    : l0s     ? "L0s"
                                                              : "Disable"));
    l.push_back(std::string("  ASPM Support L1.1  : ") + onOff(13));
    l.push_back(std::string("  ASPM Support L1.2  : ") + onOff(14));

    l.push_back("Securty Setting");
    // Two conditions must hold: the page's security word is not zero, and bit 0 of oacs says the
    // controller supports Security Send and Receive.
    if (securityWord != 0 && (oacs & 1)) {
        if (security) {
            const auto& a = *security;
            // Searches the start of the answer for two byte patterns and stops at the first match.
            // Opal is a space, '0', two bytes of any value, then "TL"; Pyrite is "00", one byte of
            // any value, then "TL". The test on i + 5 keeps the look-ahead inside the array.
            for (size_t i = 0; i + 5 < a.size() && i < 1024; ++i) {
                if (a[i] == ' ') {
                    if (a[i + 1] == '0' && a[i + 4] == 'T' && a[i + 5] == 'L') {
                        l.push_back("  TCG Opal: ");
                        break;
                    }
                } else if (a[i] == '0' && a[i + 1] == '0' && a[i + 3] == 'T' && a[i + 4] == 'L') {
                    l.push_back("  TCG Pyrite: ");
                    break;
                }
            }
        }
        // Bits 4 and 5 of the word select the cipher line: 0x20 >> 4 & 3 is 2, which is AES XTS.
        // When both bits are clear, no cipher line is added.
        switch (securityWord >> 4 & 3) {
        case 1:
            l.push_back("  AES ECB : Enable");
            break;
        case 2:
            l.push_back("  AES XTS : Enable");
            break;
        case 3:
            l.push_back("  SM4 : Enable");
            break;
        default:
            break;
        }
    } else {
        l.push_back("  Disable Security Function");
    }
    l.push_back("param_tab:");
    // The three tables lie back to back: 64 bytes from 0xC00 end at 0xC40, 128 more end at 0xCC0,
    // and the last 32 end at 0xCE0, inside the page.
    l.push_back("  Die_2_CeCh Table:" + HexDumpText(std::span<const uint8_t>(p + 0xC00, 64), 8));
    l.push_back("  CeCh_2_Die Table:" + HexDumpText(std::span<const uint8_t>(p + 0xC40, 128), 8));
    l.push_back("  g_dpd_param_com Table:" + HexDumpText(std::span<const uint8_t>(p + 0xCC0, 32), 8));
    return l;
}
