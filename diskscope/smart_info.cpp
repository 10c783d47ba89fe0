#include "diskscope/smart_info.h"

#include <cstdio>

namespace {

uint64_t Le(std::span<const uint8_t> b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = (v << 8) | b[at + i];
    return v;
}

std::string Hex(uint64_t v, int digits) {
    char s[32];
    std::snprintf(s, sizeof s, "%0*llX", digits, static_cast<unsigned long long>(v));
    return s;
}

struct StdRow {
    const char* id;
    const char* label0031;
    const char* labelOther;
    uint16_t offset;
    uint8_t width;
};

constexpr StdRow kStdRows[] = {
    {"01", "Critical Waring", nullptr, 0, 1},
    {"02", "Composite Temperature", nullptr, 1, 2},
    {"03", "Available Spare", nullptr, 3, 1},
    {"04", "Available Spare Threshould", nullptr, 4, 1},
    {"05", "Percentage Used", nullptr, 5, 1},
    {"06", "Data Units Read", nullptr, 32, 8},
    {"07", "Data Units Written", nullptr, 48, 8},
    {"08", "Host Read Commands ", nullptr, 64, 8},
    {"09", "Host Write Commands", nullptr, 80, 8},
    {"0A", "Controller Busy Time ", nullptr, 96, 8},
    {"0B", "Power Cycles", nullptr, 112, 8},
    {"0C", "Power On Hours ", nullptr, 128, 8},
    {"0D", "Unsafe Shutdowns", nullptr, 144, 8},
    {"0E", "Media And Data Intergrity Errors", nullptr, 160, 8},
    {"0F", "Number of Error Infomation Log Entries", nullptr, 176, 8},
    {"10", "Warning Composite Temperature Time", nullptr, 192, 4},
    {"11", "Critical Composite Temperature Time", nullptr, 196, 4},
    {"12", "Temperature Sensor 1", "Temperature Sensor", 200, 2},
    {"1A", "Thermal Manage Temperature1 Transition Count", nullptr, 216, 4},
    {"1B", "Thermal Manage Temperature2 Transition Count", nullptr, 220, 4},
    {"1C", "Total Time For Thermal Management Temperature1", "Thermal Manage Temperature1 Total Time", 224,
     4},
    {"1D", "Total Time For Thermal Management Temperature2", "Thermal Manage Temperature2 Total Time", 228,
     4},
};

struct Attr {
    uint8_t id;
    const char* label;
};

constexpr Attr kDefaultAttrs[] = {
    {0x09, "Power on hours count"},
    {0x0C, "Power cycle count"},
    {0xA7, "SSD protect mode"},
    {0xA8, "Physical error count"},
    {0xA9, "Bad block count"},
    {0xAB, "Program fail count"},
    {0xAC, "Erase fail count"},
    {0xAD, "Erase count"},
    {0xAF, "Bad cluster table count"},
    {0xBB, "Reported uncorrect errors"},
    {0xC0, "Unexpected power loss count"},
    {0xC2, "Controller temperature"},
    {0xCE, "Minimum erase count"},
    {0xCF, "Maximum erase count"},
    {0xD0, "Average erase count"},
    {0xE7, "SSD life left"},
    {0xF1, "Write sector count"},
    {0xF2, "Read sector count"},
    {0xF3, "NAND temperature"},
};

constexpr Attr k0031Attrs[] = {
    {0x01, "New bad block number"},
    {0x09, "Max PECycle Count"},
    {0x0A, "Min PECycle Count"},
    {0x0B, "Average PECycle Count"},
    {0x0C, "Now Cpu Temperature"},
    {0x0D, "Max Cpu Temperature"},
    {0x0E, "Min Cpu Temperature"},
    {0x0F, "Now Nand Temperature"},
    {0x10, "Max Nand Temperature"},
    {0x11, "Min Nand Temperature"},
    {0x12, "Now Sensor Temperature"},
    {0x13, "Max Sensor Temperature"},
    {0x14, "Min Sensor Temperature"},
    {0x15, "Uncorrected Ecc Count"},
    {0x16, "RRCorrected Ecc Count"},
    {0x17, "DRcorrected Ecc Count"},
    {0x42, "PCIE Crc Error Count"},
    {0x5C, "Clear Smart Count"},
    {0xB5, "Write Protect"},
    {0xD3, "SSD Protect Mode"},
    {0xF1, "Write Sector Count"},
    {0xF2, "Read Sector Count"},
    {0xF4, "GC Count"},
    {0xF5, "WAI"},
    {0xF6, "Raid Recover Count"},
    {0xF7, "Replace Count"},
};

struct RecordField {
    const char* label;
    uint16_t offset;
    uint8_t width;
};

constexpr RecordField k0003Fields[] = {
    {"Controller Model", 0, 2},
    {"SMART Version", 2, 2},
    {"P/E Cycle", 4, 4},
    {"Flash Type", 8, 2},
    {"SSD Protect Mode", 256, 2},
    {"Host Read UNC Count", 258, 4},
    {"PHY Error Count", 262, 4},
    {"CRC ErrorCount", 266, 4},
    {"Total Early Bad Block Count", 270, 4},
    {"Total Later Bad Block Count", 274, 4},
    {"Max Erase Count", 278, 4},
    {"Average Erase Count", 282, 4},
    {"Program Fail count", 286, 4},
    {"Erase Fail Count", 290, 4},
    {"Flash Write Sector", 294, 8},
    {"Total Spare Block", 302, 4},
    {"Current Spare Block", 306, 4},
    {"Read Retry Count", 310, 4},
};

} // namespace

GridRows StandardSmartRows(std::span<const uint8_t> log, const std::string& customerId) {
    const bool c0031 = customerId.compare(0, 4, "0031") == 0;
    GridRows rows{{"ID", "S.M.A.R.T.", "Raw Value"}};
    if (log.size() < kStdLogBytes) return rows;
    for (const StdRow& r : kStdRows) {
        const char* label = (!c0031 && r.labelOther) ? r.labelOther : r.label0031;
        std::string raw;
        if (r.offset == 1) // the 16-bit temperature, high byte first
            raw = Hex(log[2], 14) + Hex(log[1], 2);
        else
            raw = Hex(Le(log, r.offset, r.width), 16);
        rows.push_back({r.id, label, raw});
    }
    return rows;
}

VendorLayout VendorLayoutOf(const std::string& customerId) {
    if (customerId.compare(0, 4, "0003") == 0) return VendorLayout::Record0003;
    if (customerId.compare(0, 4, "0031") == 0) return VendorLayout::Customer0031;
    return VendorLayout::Default;
}

VendorSmartTable VendorSmartRows(std::span<const uint8_t> log, const std::string& customerId) {
    VendorSmartTable t;
    if (log.size() < kVendorLogBytes) return t;
    const VendorLayout layout = VendorLayoutOf(customerId);
    if (layout == VendorLayout::Record0003) {
        t.columns = 3;
        t.widths = {64, 241, 160};
        t.rowCount = 19;
        t.rows.push_back({"ID", "S.M.A.R.T. Attribute", "Raw Value"});
        int n = 1;
        for (const RecordField& f : k0003Fields) {
            char id[8];
            std::snprintf(id, sizeof id, "%02d", n++);
            t.rows.push_back({id, f.label, Hex(Le(log, f.offset, f.width), 2 * f.width)});
        }
        return t;
    }
    t.columns = 5;
    t.widths = {64, 147, 40, 40, 336};
    t.rowCount = layout == VendorLayout::Customer0031 ? 26 : 0;
    t.rows.push_back({"ID", "S.M.A.R.T. Attribute", "Value", "Worst", "Raw Value"});
    const std::span<const Attr> attrs = layout == VendorLayout::Customer0031
                                            ? std::span<const Attr>(k0031Attrs)
                                            : std::span<const Attr>(kDefaultAttrs);
    const int entries = layout == VendorLayout::Customer0031 ? 26 : 19;
    for (int i = 0; i < entries; ++i) {
        const size_t e = 2 + 12 * static_cast<size_t>(i);
        for (const Attr& a : attrs) {
            if (a.id != log[e]) continue;
            t.rows.push_back(
                {Hex(a.id, 2), a.label, Hex(log[e + 3], 2), Hex(log[e + 4], 2), Hex(Le(log, e + 5, 6), 12)});
            break;
        }
    }
    return t;
}

std::string TableReportBody(const GridRows& rows) {
    std::string s;
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            if (c == 1 && cell.size() < 28) cell.resize(28, ' ');
            s += cell + "\t";
        }
        s += "\r\n";
    }
    return s;
}
