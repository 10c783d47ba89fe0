/*
 * Holds the table that turns an error or test-item row number into its code and texts, and builds
 * the slot captions from it. A row number goes through ErrorRow, which bounds it, and the returned
 * row feeds FailCaption or StopCaption. FindItemRow runs the other way, from an item name back to
 * its row. The table is constant and the functions keep no state, so they can be called in any
 * order.
 */
#include "lineforge/run/error_table.h"

#include "qdlib/platform/trace.h"

#include <cstdio>
#include <cstring>

// A row is found by its position, not by searching wIndex, so the two must stay equal: inserting
// or removing a row would shift the meaning of the numbers behind it and of the row constants in
// the header. Row 57 is blank for that reason; it holds the place between the items and the
// causes. Codes are no unique key: J00 stands in rows 12 and 32. Texts must fit their fields with
// the terminating NUL, and "CHECK Volume Double Select fail" with its 31 characters just fills the
// 32 bytes of sFailText.
const ERROR_CODE_ITEM g_ErrorCodeTable[ERROR_CODE_ROWS] = {
    {0, "", "No Error", "", ""},
    {1, "M00", "Flash Module Fail", "Flash Module", "Module\t"},
    {2, "P35", "Check Calibration Fail", "Check Calibration", "Calibration\t"},
    {3, "A01", "Rebuild Bad Block Fail", "Rebuild Bad Block", "RebuildBB\t"},
    {4, "A00", "Bus Interface Fail", "Bus Interface", "Bus\t"},
    {5, "B00", "Flash Interface Fail", "Flash Interface", "Flash\t"},
    {6, "H00", "Dram Test Fail", "Dram Test", "Dram\t"},
    {7, "H01", "Erase Blocks Fail", "Erase Blocks", "E_B\t"},
    {8, "C00", "Pre-Format Fail", "Preformat", "PF\t"},
    {9, "D00", "Download FW Fail", "Download", "DL\t"},
    {10, "U00", "Upload Firmware Fail", "Upload", "UP\t"},
    {11, "E00", "R/W Test Fail", "R/W Test", "R/W\t"},
    {12, "J00", "Check Tables Fail", "Check Tables", "Table\t"},
    {13, "E06", "Clear SMART Info Fail", "Clear SMART", "CSMART\t"},
    {14, "F00", "Check Power Fail", "Check Power", "CPOWER\t"},
    {15, "S01", "SortingSATALine Fail", "Sort Connection Mode", "S_L\t"},
    {16, "S02", "Check RDT FW Fail", "Check RDT FW", "Check\t"},
    {17, "W00", "Write PPID Fail", "Write PPID", "Write PPID\t"},
    {18, "J02", "Set Max LBA Fail", "Set Max LBA", "Set Max LBA\t"},
    {19, "Q09", "Check Temperature Fail", "Check Temperature", "CheckTemper\t"},
    {20, "Q00", "Model Number Fail", "Model Number", "Model\t"},
    {21, "Q01", "Firmware Ver Fail", "Firmware Version", "FMVer\t"},
    {22, "Q02", "Vendor Name Fail", "Vendor Name", "VName\t"},
    {23, "Q03", "Product Name Fail", "Product Name", "PName\t"},
    {24, "Q04", "IDEMA Capacity Fail", "IDEMA Capacity Check", "Capa\t"},
    {25, "Q05", "Serial Number Fail", "Serial Number Check", "SN\t"},
    {26, "Q06", "LBA Capacity Fail", "LBA Capacity Check", "CapaLBA\t"},
    {27, "E02", "Partial R/W Fail", "R/W Test (Partial)", "PRWTest\t"},
    {28, "E04", "Percentage R/W Fail", "R/W Test (Percentage)", "PERRWTest\t"},
    {29, "E05", "Full Write Fail", "Write Test (Full)", "FWTest\t"},
    {30, "E01", "Full R/W Fail", "R/W Test (Full)", "FRWTest\t"},
    {31, "G00", "Erase All Data Fail", "EraseAllData", "Erase\t"},
    {32, "J00", "QC Check Tables Fail", "QC Check Tables", "QC Check Table\t"},
    {33, "Q10", "Check SATA3 Speed Fail", "Check SATA3 Speed", "SATA3 Speed\t"},
    {34, "Q11", "Check PPID Fail", "Check PPID", "Check PPID\t"},
    {35, "Q12", "Zero Value Test Fail", "Zero Value Test", "Zero Test\t"},
    {36, "W01", "Modify Device Info Fail", "Modify Device Info", "DevInfo\t"},
    {37, "Q13", "MP Setting Fail", "Check MP Setting", "MPSetting\t"},
    {38, "Q14", "Smart ID Fail", "Check Smart ID", "Smartid\t"},
    {39, "Q15", "Full FW Name Fail", "Check Full FW Name", "FullFWName\t"},
    {40, "Q16", "Sectors Fail", "Check Sectors", "Sectors\t"},
    {41, "Q17", "Inner FWversion Fail", "Check Inner FWv", "innerFWv\t"},
    {42, "Q18", "Initialization Fail", "Check Initialization", "Initialization\t"},
    {43, "Q19", "PCIE interface Fail", "Check PCIE Interface", "PCIe Interface\t"},
    {44, "Q20", "NGUID Fail", "Check NGUID", "NGUID\t"},
    {45, "Q21", "Flash ID Fail", "Check Flash ID", "Flash ID\t"},
    {46, "Q29", "Check PSID fail", "Check PSID", ""},
    {47, "Q22", "Partition Count Fail", "Check Partition Count", "Partition Count\t"},
    {48, "Q23", "Used Space Fail", "Check Used Space", "Used Space\t"},
    {49, "Q24", "Total Space Fail", "Check Total Space", "Total Space\t"},
    {50, "Q25", "VolumeLable Fail", "Check VolumeLable", "VolumeLable\t"},
    {51, "Q26", "FileSystem Type Fail", "Check FileSystem Type", "FileSystem Type\t"},
    {52, "Q27", "CheckCodeBlock Fail", "Check Code Block", "CheckCodeBlockI\t"},
    {53, "Q28", "Check PowerOn Count Fail", "Check PowerOn Count", "PowerOn\t"},
    {54, "MD0", "Modify Device Setting Fail", "Modify Device Setting", ""},
    {55, "MD1", "Clear SMART Info Fail", "Clear SMART Info", ""},
    {56, "MD2", "Erase Data Fail", "Erase Data", ""},
    {57, "", "", "", ""},
    {58, "K00", "Get Loader Block Fail", "Get Loader Block", ""},
    {59, "T00", "Timeout", "", ""},
    {60, "E03", "Random Read Fail", "", ""},
    {61, "J01", "Bad block is over", "", ""},
    {62, "Q07", "Folder Check Fail", "", ""},
    {63, "Q08", "File R/W Fail", "", ""},
    {64, "C01", "", "", ""},
    {65, "C02", "", "", ""},
    {66, "C03", "Over defect ratio", "", ""},
    {67, "C04", "", "", ""},
    {68, "C05", "", "", ""},
    {69, "C06", "", "", ""},
    {70, "C07", "Try Remap Fail", "", ""},
    {71, "C08", "", "", ""},
    {72, "C09", "Nand Init Fail", "Nand Init", ""},
    {73, "B01", "", "", ""},
    {74, "B02", "", "", ""},
    {75, "B03", "", "", ""},
    {76, "B04", "", "", ""},
    {77, "B05", "", "", ""},
    {78, "B06", "", "", ""},
    {79, "B07", "", "", ""},
    {80, "B08", "", "", ""},
    {81, "B09", "", "", ""},
    {82, "B10", "", "", ""},
    {83, "B11", "", "", ""},
    {84, "B12", "Dram 1 Test Fail", "Dram 1 Test", ""},
    {85, "B13", "Dram 2 Test Fail", "Dram 2 Test", ""},
    {86, "B14", "Dram both Test Fail", "Dram both Test", ""},
    {87, "P00", "Check Chip Fail", "Check Chip", ""},
    {88, "P01", "Get Erase Count Fail", "Get Erase Count", ""},
    {89, "P03", "Check RDT Result Fail", "Check RDT Result", ""},
    {90, "P04", "Check SN Length Fail", "Check SN Length", ""},
    {91, "P05", "BB/plane Over Spec Fail", "BB/plane Over Spec", ""},
    {92, "P07", "Read Fail Over Spec", "Read Fail Over Spec", ""},
    {93, "P08", "Thermal Value Fail", "Check Thermal", ""},
    {94, "P09", "Check RDT Serial Fail", "Check RDT Serial", ""},
    {95, "P10", "Get Smart Info Fail", "Get Smart Info", ""},
    {96, "P11", "RDT Log Dump Fail", "RDT Log Dump", ""},
    {97, "P12", "RDT Log Result Fail", "RDT Log Result", ""},
    {98, "P13", "RDT DRAM SCREEN Fail", "Check RDT DRAM SCREEN", ""},
    {99, "P20", "RDT Get Defect Fail", "Read RDT Defect table", ""},
    {100, "P14", "Check LTS Result Fail", "Check LTS Result", ""},
    {101, "P15", "LTS DRAM Fail", "Check LTS DRAM", ""},
    {102, "P16", "LTS NAND SCREEN Fail", "Check LTS NAND SCREEN", ""},
    {103, "P18", "Jump To Loader Fail", "Jump To Loader", ""},
    {104, "P19", "Check PPID Length Fail", "Check PPID Length", ""},
    {105, "P22", "Program Fail Over Spec", "Program Over Spec", ""},
    {106, "P23", "Erase Fail Over Spec", "Erase Over Spec", ""},
    {107, "P40", "Check Per Plane Fail", "Check Per Plane", ""},
    {108, "P21", "Get RDT SN WWN Fail", "Get RDT SN WWN", ""},
    {109, "M01", "Check Pair-Page fail", "Check Pair-Page", ""},
    {110, "M03", "Check Pair-Page fail", "Check Pair-Page", ""},
    {111, "B15", "Flash Interface Fail", "Flash Interface", ""},
    {112, "P24", "Sorting Result Fail", "Sorting Result", ""},
    {113, "P29", "Factory Bad Over Spec", "Factory Bad Over Spec", ""},
    {114, "P30", "Don't ReInherit Sorting", "ReInherit Sorting", ""},
    {115, "P31", "Inherit SN Fail", "Inherit SN", ""},
    {116, "P32", "Check Max/Min SN Fail", "Check Max/Min SN", ""},
    {117, "P33", "Mount SN Time Fail", "Mount SN Time", ""},
    {118, "P34", "Check GPIO Fail", "Check GPIO", ""},
    {119, "P36", "Check NGUID Fail", "Check NGUID", ""},
    {120, "P37", "CHECK Volume Double Select fail", "Check Volume Double Select", ""},
    {121, "P38", "Check Encryption Efuse fail", "Check Encryption Efuse", ""},
    {122, "P39", "SLT fail", "SLT", ""},
    {123, "P41", "Inherit PSID Fail", "Inherit PSID", ""},
    {124, "P42", "Modify Flash ID Fail", "Modify Flash ID", ""},
    {125, "P43", "Check Freq Fail", "Check Freq", ""},
    {126, "P44", "Read Vref Fail", "Read Vref", ""},
    {127, "S00", "Stop", "", ""},
};

namespace qd::lineforge {

// Bounds the number before it indexes the table, and hands out a reference into the table, which
// lives as long as the program; callers need no copy and have no null to test for. Row 127 is the
// last one accepted; 128 and -1 both end at row 0.
const ERROR_CODE_ITEM& ErrorRow(int row) {
    if (row < 0 || row >= ERROR_CODE_ROWS) {
        DebugTrace("######### - error row %d out of range, row 0 used\n", row);
        return g_ErrorCodeTable[0];
    }
    return g_ErrorCodeTable[row];
}

// Joins the row's code and item name, not its sFailText, and the two can differ: row 8 gives
// "(C00) Preformat Fail" although its fail text reads "Pre-Format Fail". A change to sItemName
// therefore changes the caption as well as what FindItemRow matches.
std::string FailCaption(int row) {
    const ERROR_CODE_ITEM& r = ErrorRow(row);
    // The longest result is 44 characters and a NUL: three for the brackets and the space, 4 of
    // code, 32 of item name and 5 for " Fail". The text is not cut at 128.
    char text[128];
    // The precision limits each read to the size of its field, so a field filled to its last byte
    // without a NUL would not run into the next one. The casts are needed because a ".*" precision
    // is taken as an int.
    std::snprintf(text, sizeof text, "(%.*s) %.*s Fail", static_cast<int>(sizeof r.sCode), r.sCode,
                  static_cast<int>(sizeof r.sItemName), r.sItemName);
    return text;
}

// Row 127 has no item name, so the word "Stop" is written here, and FailCaption would not fit
// because it ends in "Fail". The code still comes from the table: S00 gives "(S00) Stop".
std::string StopCaption() {
    const ERROR_CODE_ITEM& r = ErrorRow(ERROR_ROW_STOP);
    // strnlen stops at the 4 bytes of sCode, the same bound that FailCaption sets with its
    // precision.
    return "(" + std::string(r.sCode, strnlen(r.sCode, sizeof r.sCode)) + ") Stop";
}

// Compares whole names, case included, from the lowest row up: "Download" gives 9, "download"
// gives -1.
int FindItemRow(std::string_view text) {
    // An empty text names no item. Empty item names exist in row 0 and in several rows from 57 on,
    // and they would equal it if the loop range grew to take them in.
    if (text.empty()) return -1;
    // Starts behind the "No Error" row and ends at the last test item. The end matters because
    // causes repeat item names: "Flash Interface" stands in rows 5 and 111, "Check NGUID" in rows
    // 44 and 119, and the answer must be the item row.
    for (int row = 1; row <= ERROR_ROW_LAST_ITEM; ++row)
        if (text == g_ErrorCodeTable[row].sItemName) return row;
    return -1;
}

} // namespace qd::lineforge
