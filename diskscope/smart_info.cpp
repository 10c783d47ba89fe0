/*
 * Turns raw S.M.A.R.T. log bytes into text tables: one for the standard NVMe log and one for the
 * vendor log, whose layout depends on the customer id's first four characters. Constant tables say
 * which bytes to read and how to label them, and two small helpers decode and format the numbers.
 * Each table builder checks the log's length once, before any read, and the static_asserts tie
 * those lengths to the tables. The finished rows can then be flattened into tab-separated report
 * text.
 */
#include "diskscope/smart_info.h"

#include "qdlib/records/nvme_wire.h"

#include <cstdio>

namespace {

// Reads a little-endian number by starting at its last byte and shifting each earlier one in below
// it: bytes 34 12 give 0x1234. The width may be at most 8, as a wider field would lose its top
// bytes. There is no bounds check, so callers must have tested the log's size.
uint64_t Le(std::span<const uint8_t> b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = (v << 8) | b[at + i];
    return v;
}

// digits is a minimum, padded with zeros: Hex(0x1F, 4) gives "001F", while a larger value keeps
// all its digits.
std::string Hex(uint64_t v, int digits) {
    char s[32];
    std::snprintf(s, sizeof s, "%0*llX", digits, static_cast<unsigned long long>(v));
    return s;
}

// A null labelOther means label0031 serves every customer. width counts the bytes read at offset
// and must suit Le.
struct StdRow {
    const char* id;
    const char* label0031;
    const char* labelOther;
    uint16_t offset;
    uint8_t width;
};

using namespace qd::nvme_smart;
// The order here is the order shown, and the ids are display text that plays no part in finding
// the data. NVMe stores counters such as Data Units Read in 16 bytes; a width of 8 shows their low
// half.
constexpr StdRow kStdRows[] = {
    {"01", "Critical Waring", nullptr, CRITICAL_WARNING, 1},
    {"02", "Composite Temperature", nullptr, TEMPERATURE, 2},
    {"03", "Available Spare", nullptr, AVAILABLE_SPARE, 1},
    {"04", "Available Spare Threshould", nullptr, SPARE_THRESHOLD, 1},
    {"05", "Percentage Used", nullptr, PERCENTAGE_USED, 1},
    {"06", "Data Units Read", nullptr, DATA_UNITS_READ, 8},
    {"07", "Data Units Written", nullptr, DATA_UNITS_WRITTEN, 8},
    {"08", "Host Read Commands ", nullptr, HOST_READS, 8},
    {"09", "Host Write Commands", nullptr, HOST_WRITES, 8},
    {"0A", "Controller Busy Time ", nullptr, BUSY_TIME, 8},
    {"0B", "Power Cycles", nullptr, POWER_CYCLES, 8},
    {"0C", "Power On Hours ", nullptr, POWER_ON_HOURS, 8},
    {"0D", "Unsafe Shutdowns", nullptr, UNSAFE_SHUTDOWNS, 8},
    {"0E", "Media And Data Intergrity Errors", nullptr, MEDIA_ERRORS, 8},
    {"0F", "Number of Error Infomation Log Entries", nullptr, ERROR_ENTRIES, 8},
    {"10", "Warning Composite Temperature Time", nullptr, WARNING_TEMP_TIME, 4},
    {"11", "Critical Composite Temperature Time", nullptr, CRITICAL_TEMP_TIME, 4},
    {"12", "Temperature Sensor 1", "Temperature Sensor", TEMP_SENSOR1, 2},
    {"1A", "Thermal Manage Temperature1 Transition Count", nullptr, TMT1_COUNT, 4},
    {"1B", "Thermal Manage Temperature2 Transition Count", nullptr, TMT2_COUNT, 4},
    {"1C", "Total Time For Thermal Management Temperature1", "Thermal Manage Temperature1 Total Time",
     TMT1_TIME, 4},
    {"1D", "Total Time For Thermal Management Temperature2", "Thermal Manage Temperature2 Total Time",
     TMT2_TIME, 4},
};

// StandardSmartRows tests only against kStdLogBytes, so a row added past this end needs a larger
// constant or it could read beyond the log.
static_assert(kStdLogBytes == TMT2_TIME + 4, "the rows end with the last thermal management time");

// Ids are looked up in these tables, so their order has no effect on the output, which follows the
// log. The same id can mean different things per layout: 0x09 is power on hours in the default
// table and a maximum P/E cycle count in the 0031 one.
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

namespace vh = qd::vendor_health_log;
// The displayed ids are numbered from the position in this table, so inserting a field renumbers
// all that follow.
constexpr RecordField k0003Fields[] = {
    {"Controller Model", vh::CONTROLLER_MODEL, 2},
    {"SMART Version", vh::SMART_VERSION, 2},
    {"P/E Cycle", vh::PE_CYCLES, 4},
    {"Flash Type", vh::FLASH_TYPE, 2},
    {"SSD Protect Mode", vh::PROTECT_MODE, 2},
    {"Host Read UNC Count", vh::HOST_UNC, 4},
    {"PHY Error Count", vh::PHY_ERRORS, 4},
    {"CRC ErrorCount", vh::CRC_ERRORS, 4},
    {"Total Early Bad Block Count", vh::EARLY_BAD, 4},
    {"Total Later Bad Block Count", vh::LATER_BAD, 4},
    {"Max Erase Count", vh::MAX_ERASE, 4},
    {"Average Erase Count", vh::AVERAGE_ERASE, 4},
    {"Program Fail count", vh::PROGRAM_FAILS, 4},
    {"Erase Fail Count", vh::ERASE_FAILS, 4},
    {"Flash Write Sector", vh::SECTORS_WRITTEN, 8},
    {"Total Spare Block", vh::TOTAL_SPARE, 4},
    {"Current Spare Block", vh::CURRENT_SPARE, 4},
    {"Read Retry Count", vh::READ_RETRIES, 4},
};
// The record and the most entries a layout shows (26) both end here.
static_assert(kVendorLogBytes == vh::RECORD_END && kVendorLogBytes == vh::ATTRS + 26 * vh::ATTR_LEN);

} // namespace

GridRows StandardSmartRows(std::span<const uint8_t> log, const std::string& customerId) {
    // Only the first four characters count, so a longer id starting with 0031 matches too. An
    // empty or shorter id simply does not match.
    const bool c0031 = customerId.compare(0, 4, "0031") == 0;
    GridRows rows{{"ID", "S.M.A.R.T.", "Raw Value"}};
    // A short log still yields the heading row, so the result is never empty.
    if (log.size() < kStdLogBytes) return rows;
    for (const StdRow& r : kStdRows) {
        const char* label = (!c0031 && r.labelOther) ? r.labelOther : r.label0031;
        std::string raw;
        if (r.offset == TEMPERATURE) // the 16-bit temperature, high byte first
            raw = Hex(log[TEMPERATURE + 1], 14) + Hex(log[TEMPERATURE], 2);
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
    // Unlike the standard table, a short log gives no heading here: t goes back as
    // default-constructed.
    if (log.size() < kVendorLogBytes) return t;
    const VendorLayout layout = VendorLayoutOf(customerId);
    if (layout == VendorLayout::Record0003) {
        t.columns = 3;
        t.widths = {64, 241, 160};
        // The heading plus the 18 entries of k0003Fields; keep it in step when that table changes.
        t.rowCount = 19;
        t.rows.push_back({"ID", "S.M.A.R.T. Attribute", "Raw Value"});
        int n = 1;
        for (const RecordField& f : k0003Fields) {
            char id[8];
            std::snprintf(id, sizeof id, "%02d", n++);
            // Two digits per byte, so a 2-byte field shows 4 digits and an 8-byte one 16. The ids
            // are decimal, "01" to "18".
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
    // The number of log slots to scan, not of rows to expect. The largest value, 26, is what the
    // assertion on kVendorLogBytes covers, so raising it needs that bound raised as well.
    const int entries = layout == VendorLayout::Customer0031 ? 26 : 19;
    for (int i = 0; i < entries; ++i) {
        const size_t e = vh::ATTRS + vh::ATTR_LEN * static_cast<size_t>(i);
        for (const Attr& a : attrs) {
            // A slot whose id is not in the layout's table adds no row. That includes id 0, which
            // neither table lists. An id that occurs in two slots gives two rows.
            if (a.id != log[e + vh::ATTR_ID]) continue;
            t.rows.push_back({Hex(a.id, 2), a.label, Hex(log[e + vh::ATTR_CURRENT], 2),
                              Hex(log[e + vh::ATTR_WORST], 2),
                              Hex(Le(log, e + vh::ATTR_RAW, vh::ATTR_RAW_LEN), 2 * vh::ATTR_RAW_LEN)});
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
            // Column 1 holds the label in every table built here. Padding it to 28 characters
            // lines up the values after it: "Power Cycles" gains 16 spaces, and a longer label is
            // kept whole.
            if (c == 1 && cell.size() < 28) cell.resize(28, ' ');
            // The last cell gets its tab too, so each line ends with a tab before the "\r\n".
            s += cell + "\t";
        }
        s += "\r\n";
    }
    return s;
}
