/*
 * Turns the raw record of a failed production test item into readable text lines and a list of
 * suspect dies. DecodeErrorSlot builds a Decoder over the record and the run's settings, and the
 * item number picks the method. The methods append lines with Add and dies with Mark, and Take
 * hands the result out at the end. Layouts differ by item, so a byte offset has meaning only
 * within its own case. Free functions beside it find the row that holds an item's record, map a
 * die to its package and print a sorting status block.
 */
#include "lineforge/aux_windows/error_log_decode.h"

#include "lineforge/run/serial_guard.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qd::lineforge {

namespace {

// Items 89 and 107 share this row with item 112 itself; ErrorSlotRowOf does the mapping.
constexpr int kSortingResultRow = 112;

// Lives for one DecodeErrorSlot call. It keeps a view of the record and a reference to the
// settings, so both must outlive it.
class Decoder {
  public:
    Decoder(std::span<const uint8_t, kDecodeSlotBytes> slot, const ErrorDecodeSettings& s) : slot_(slot), s_(s) {}

    // Moves the result out and leaves the decoder spent, so it has to be the last call.
    ErrorDecodeResult Take() { return std::move(out_); }

    // The attribute counts the hidden this as argument 1, so the format is 2 and the values start
    // at 3. Text taken from a record goes in as a value under %s and not as the format, since it
    // may contain percent signs.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        out_.lines.push_back(qd::VFormatText(1023, format, ap));
        va_end(ap);
    }
    // Takes the numbers as the record gives them, with no range test and no removal of duplicates.
    // PackageOfDie tests ranges for itself.
    void Mark(uint8_t ch, uint8_t ce) { out_.dies.emplace_back(ch, ce); }

    // Gives 0 past the end. The wider reads below are built on this, so a field that crosses the
    // end is filled with zeros instead of being read out of bounds.
    uint8_t B(size_t k) const { return k < kDecodeSlotBytes ? slot_[k] : 0; }
    // Little-endian: bytes 0x34 0x12 give 0x1234. U32 and U64 join two such halves, low half
    // first. Records mix both byte orders, so the helper chosen for a field is part of its layout.
    uint16_t U16(size_t k) const { return static_cast<uint16_t>(B(k) | B(k + 1) << 8); }
    uint32_t U32(size_t k) const { return U16(k) | static_cast<uint32_t>(U16(k + 2)) << 16; }
    uint64_t U64(size_t k) const { return U32(k) | static_cast<uint64_t>(U32(k + 4)) << 32; }
    // Big-endian: bytes 0x03 0x20 give 0x0320, which is 800.
    uint16_t Be16(size_t k) const { return static_cast<uint16_t>(B(k) << 8 | B(k + 1)); }
    uint32_t Be32(size_t k) const { return static_cast<uint32_t>(Be16(k)) << 16 | Be16(k + 2); }
    // At most n bytes from k, ending at the first zero byte.
    std::string Text(size_t k, size_t n) const {
        std::string t;
        // A field filled to its full width has no ending zero, so the length limit is what keeps
        // the text out of the next field.
        for (size_t i = k; i < k + n && i < kDecodeSlotBytes && slot_[i]; ++i)
            t += static_cast<char>(slot_[i]);
        return t;
    }

    void FlashModule();
    void Calibration();
    void FlashInterface(int detail);
    void NandInit();
    void EraseBlocks();
    void Preformat();
    void Download();
    void LoaderBlock();
    void SortingResult(int item);
    void RwTest(int detail);
    void CheckTables(int detail);
    void Identity(int item);
    void RwRange();
    void ModifySetting();
    // The run's guard refused the serial number: byte 1 why, the number from byte 2.
    void SerialRefused() { Add("%s", SerialRefusalText(B(1), Text(2, 49)).c_str()); }
    void QcCheck(int item);
    void Volume(int item);

  private:
    std::span<const uint8_t, kDecodeSlotBytes> slot_;
    const ErrorDecodeSettings& s_;
    ErrorDecodeResult out_;
};

void Decoder::FlashModule() {
    Add("Flash Module Test fail\r\n");
    Add("Target Module: %d Ch, %d Bank", s_.channels, s_.banks);
    const auto& id = s_.flashId;
    Add("Target Flash ID: %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X\r\n", id[0], id[1], id[2], id[3], id[4], id[5]);
    const int n = B(0);
    for (int i = 0; i < n; ++i) {
        // Entries are 32 bytes each from byte 34, so entry 2 begins at 98. Byte 0 gave their
        // count; if it runs past the slot, the loop ends at the last whole entry.
        const size_t e = 34 + 32 * static_cast<size_t>(i);
        if (e + 32 > kDecodeSlotBytes) break;
        if (B(e) == 0x83) {
            Add("Flash ID Result fail");
            Add("Scan Result -  ID: %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X (Ch#%2.2X, Bank#%2.2X)\r\n", B(e + 8),
                B(e + 9), B(e + 10), B(e + 11), B(e + 12), B(e + 13), B(e + 1), B(e + 2));
        } else if (B(e) == 0x81) {
            Add("Flash Module Setting fail");
            // Bytes 8 and 9 of the entry choose the wording: 1 and 1 print Setting(X), Target(O);
            // 1 and another value print the reverse; otherwise the place is printed alone.
            if (B(e + 8) == 1 && B(e + 9) == 1)
                Add("Scan Result -  Ch:%2.2X, Bank:%2.2X, Setting(X), Target(O)\r\n", B(e + 1), B(e + 2));
            else if (B(e + 8) == 1)
                Add("Scan Result -  Ch:%2.2X, Bank:%2.2X, Setting(O), Target(X)\r\n", B(e + 1), B(e + 2));
            else
                Add("Scan Result -  Ch:%2.2X, Bank:%2.2X\r\n", B(e + 1), B(e + 2));
            Mark(B(e + 1), B(e + 2));
        }
    }
}

// Byte 0 is a code for the step that failed, mostly a printable character, and it also decides how
// the bytes after it are laid out.
void Decoder::Calibration() {
    Add("Calibration fail\r\n");
    // Byte 1 counts two-byte pairs from byte 2: the channel, then CE in the low four bits and LUN
    // in the high four. A second byte of 0x12 means CE 2, LUN 1. Mark gets the CE without the LUN.
    auto dieList = [&] {
        const int n = B(1);
        // The test covers the pair's second byte, so a pair cut off by the end of the slot is left
        // out.
        for (int i = 0; i < n && 3 + 2 * static_cast<size_t>(i) < kDecodeSlotBytes; ++i) {
            const uint8_t c = B(2 + 2 * static_cast<size_t>(i)), d = B(3 + 2 * static_cast<size_t>(i));
            Add("Fail CH:%d  CE:%d  Lun:%d\n", c, d & 0x0F, d >> 4);
            Mark(c, static_cast<uint8_t>(d & 0x0F));
        }
    };
    // Prints only what differs: ODT in bytes 1 and 2, clocks as big-endian pairs at 3 and 5. Both
    // format strings must take two integers, the inherited value first.
    auto compare = [&](const char* odt, const char* clock) {
        if (B(1) != B(2)) Add(odt, B(1), B(2));
        const int stored = Be16(3), tool = Be16(5);
        if (stored != tool) Add(clock, stored, tool);
    };
    switch (B(0)) {
    // Codes '4' and '5' have a line alone, while '0' to '3' carry a die list.
    case '4': Add("ZQ Fail!\n"); break;
    case '5': Add("Write LCDL Result Fail!\n"); break;
    case '0': Add("BDL Read Fail!\n"), dieList(); break;
    case '1': Add("BDL Write Fail!\n"), dieList(); break;
    case '2': Add("LCDL Read Fail!\n"), dieList(); break;
    case '3': Add("LCDL Write Fail!\n"), dieList(); break;
    case '6': {
        Add("LCDL Result Range Fail!\n");
        const int n = B(1);
        for (int i = 0; i < n; ++i) {
            // Six-byte entries from byte 2: channel, bank, then start and end as little-endian
            // pairs. Entry 1 begins at byte 8.
            const size_t e = 2 + 6 * static_cast<size_t>(i);
            if (e + 6 > kDecodeSlotBytes) break;
            Add("Fail CH:%d  BANK:%d  START:%d  END:%d\n", B(e), B(e + 1), U16(e + 2), U16(e + 4));
            Mark(B(e), B(e + 1));
        }
        break;
    }
    case 0x40:
        Add("Inherit RDT TMC Fail!\n");
        compare("RDT TMC ODT(%d) != Tool TMC ODT(%d)!\n", "RDT TMC Clock(%d) != Tool TMC Clock(%d)!\n");
        break;
    case 'A': Add("Inherit RDT TMC Fail!\n"), Add("Check TMC Mark Fail!\n"); break;
    case 'B': Add("Inherit RDT TMC Fail!\n"), Add("Read TMC Cmd Fail!\n"); break;
    case 'C': Add("Inherit RDT TMC Fail!\n"), Add("Not Find TMC Page!\n"); break;
    case 'D':
        Add("Inherit FW TMC Fail!\n");
        compare("FW TMC ODT(%d) != Tool TMC ODT(%d)!\n", "FW TMC Clock(%d) != Tool TMC Clock(%d)!\n");
        break;
    case 'E': Add("Inherit FW TMC Fail!\n"), Add("Check TMC Mark Fail!\n"); break;
    case 'G': Add("Inherit FW TMC Fail!\n"), Add("Not Find TMC Page!\n"); break;
    default: break;
    }
}

void Decoder::FlashInterface(int detail) {
    static const char* const kLines[] = {
        "Flash Interface Test - Check control SRAM fail",
        "Flash Interface Test - Check NAND reset fail",
        "Flash Interface Test - Check block ECC(LDPC) fail",
        "Flash Interface Test - Check data path fail",
        "Flash Interface Test - Check NAND time fail",
        "Flash Interface Test - Check NAND time fail\nOver threshold",
        "Flash Interface Test - Nand Sweep failOver range",
    };
    // Details 64 to 70 index the seven lines, so 66 gives the block ECC line; other values add
    // nothing. The record itself is not read for this item.
    if (detail >= 64 && detail <= 70) Add("%s", kLines[detail - 64]);
}

void Decoder::NandInit() {
    Add("GDP Nand Init Fail!\r\n");
    // Code 1 is the one that brings a frequency, in hertz at bytes 4 to 7: 40000000 prints as
    // 40.000000 MHZ, outside the range named in the last line.
    if (B(0) != 1) return;
    Add("Freq Fail\r\nFreq = %f MHZ\r\n", static_cast<double>(U32(4)) / 1000.0 / 1000.0);
    Add("Freq range is 10M ~ 34M HZ\r\n");
}

// Works from the bad block counts in the settings, not from the record. Either their sum is held
// against a drive limit, or each plane's count against a plane limit.
void Decoder::EraseBlocks() {
    Add("#Erase All Check Bad fail");
    // The count table holds 8 channels, 8 dies and 8 planes: a walk the
    // settings make longer stops at its end.
    const int channels = std::min<int>(s_.maxPhyChannel, 8);
    const int dies = std::min<int>(s_.maxPhyBank * s_.diePerCe, 8);
    const int planes = std::min<int>(s_.planes, 8);
    if (channels != s_.maxPhyChannel || dies != s_.maxPhyBank * s_.diePerCe || planes != s_.planes)
        DebugTrace("######### - BadInfo walk cut to %d x %d x %d (settings ask %d x %d x %d)\n", channels, dies,
                   planes, s_.maxPhyChannel, s_.maxPhyBank * s_.diePerCe, s_.planes);
    // Without a count table the headline is all there is to give.
    if (!s_.badInfo) return;
    // Visits the counts in channel, die, plane order within the cut sizes, so the passes below
    // share one set of bounds.
    auto walk = [&](auto&& each) {
        for (int c = 0; c < channels; ++c)
            for (int d = 0; d < dies; ++d)
                for (int k = 0; k < planes; ++k)
                    each(c, d, k, s_.badInfo[c][d][k]);
    };
    walk([&](int c, int d, int k, int v) { DebugTrace("BadInfo[%d][%d][%d][%d] = %d \n", s_.port, c, d, k, v); });
    // A partial table is judged for the whole drive: the sum is compared with allBadPerDrive and
    // no single plane is named in the result.
    if (s_.partialTable) {
        uint16_t total = 0;
        walk([&](int c, int d, int k, int v) {
            DebugTrace("BadInfo[%d][%d][%d] = %d \n", c, d, k, v);
            total = static_cast<uint16_t>(total + v);
        });
        DebugTrace("wtotalbad =%d\n", total);
        DebugTrace("AP_RDT_Param.wAllBadBlockPerDrive =%d\n", s_.allBadPerDrive);
        if (total >= s_.allBadPerDrive) Add("totalbad(%d) >= RDTBadperDrive(%d)", total, s_.allBadPerDrive);
        return;
    }
    DebugTrace("AP_RDT_Param.wRdtMaxBadBlockPerPlane =%d\n", s_.maxBadPerPlane);
    walk([&](int c, int d, int k, int v) {
        DebugTrace("BadInfo[%d][%d][%d] = %d \n", c, d, k, v);
        // Reaching the limit already counts: with a limit of 40, a plane with 40 is listed and one
        // with 39 is not.
        if (v >= s_.maxBadPerPlane)
            Add("#AP_INIState.BadInfo[%d][%d][%d][%d](%d) >= PerPlaneBad (%d)", s_.port, c, d, k, v,
                s_.maxBadPerPlane);
    });
}

void Decoder::Preformat() {
    // Set before the reason code is looked at, so it holds even for a preformat record that gives
    // no lines.
    out_.preformatDump = true;
    if (B(1) == 3) {
        Add("Preformat fail\r\n");
        if (s_.partialTable) {
            // The two figures are stored differently. Required is big-endian at bytes 9 to 12;
            // usable has its high half at 5 and its low half at 7, each little-endian. Halves 1
            // and 2 give 1 * 65536 + 2 = 65538.
            const uint32_t required = Be32(9);
            const uint32_t usable = static_cast<uint32_t>(U16(5)) * 65536u + U16(7);
            Add("Minimun require good block: %d", static_cast<int>(required));
            // The bracket shows the shortfall: 1000 required and 990 usable print 990(-10).
            Add("Usable good block: %d(-%d)", static_cast<int>(usable), static_cast<int>(required - usable));
            return;
        }
        // The count includes entry 0, which stands for the totals at bytes 5 and 7. A count of 3
        // gives the totals and two channel lines.
        const int n = B(0);
        for (int i = 0; i < n; ++i) {
            if (i == 0) {
                Add("Over Defect Ratio! Total Bad Block Unit = %d  Max Bad Block Unit = %d", U16(5), U16(7));
                continue;
            }
            // Entries start one byte past a multiple of 32: entry 1 begins at 33, with its channel
            // at 34, bank at 35 and count at 37.
            const size_t e = 32 * static_cast<size_t>(i) + 1;
            if (e + 32 > kDecodeSlotBytes) break;
            Add("ch:%d  band:%d bad block = %d", B(e + 1), B(e + 2), U16(e + 4));
            Mark(B(e + 1), B(e + 2));
        }
    } else if (B(1) == 29) {
        Add("Preformat fail\r\n");
        Add("Remap Cannot find enough all good block units\r\n");
        // Both thresholds are big-endian: bytes 3 and 32 give 3 * 256 + 32 = 800 per 1000.
        Add("Current All Good Block Unit Threshold: %d per 1000", B(2) * 256 + B(3));
        Add("Min All Good Block Unit Threshold : %d per 1000", B(4) * 256 + B(5));
    }
}

// Byte 0 names the step and byte 1 refines it. Cases that break go on to a hex dump of the bytes
// from 2; the two that return use those bytes as fields or text instead.
void Decoder::Download() {
    Add("Download fail\r\n");
    static const char* const kPages[] = {"Write Info Page fail",     "Write LDPC Page fail", "Write Tables Page fail",
                                         "Write OPAL Page fail",     "Write NAND MEM Page fail",
                                         "Write UEFI Page fail",     "Write Code Page fail"};
    auto pageLine = [&] {
        // Values 160 to 166 index the seven page names, so 162 gives the Tables line; others add
        // nothing.
        if (B(1) >= 160 && B(1) <= 166) Add("%s", kPages[B(1) - 160]);
    };
    switch (B(0)) {
    case 208: Add("ch %d defect table compare fail\r\n", B(1)); break;
    case 209: Add("ch %d early table compare fail\r\n", B(1)); break;
    case 210: Add("ch %d remap table compare fail\r\n", B(1)); break;
    case 214: Add("Second Download To Loader Block link fail\r\n"); break;
    case 215: Add("Second Download To Loader Block clear code block fail\r\n"); break;
    case 216: Add("Second Download To Loader Block fail\r\n"), pageLine(); break;
    case 217: Add("Download To Loader Block fail\r\n"), pageLine(); break;
    case 192:
        Add("Check Code Block Page fail");
        if (B(1) == 28) Add("Read Empty!");
        if (B(1) == 29) Add("Read UNC!");
        // The record's writer puts the bank in byte 5 and the slot in byte 6.
        Add("CH:%d BANK:%d Block:%d PageNo:%d SlotNum:%d", B(4), B(5), U16(2), B(7), B(6));
        return;
    case 218: Add("Check Code Block Page fail"), Add("Check Code Block FW Code Page Fail!"); break;
    case kSerialRefusedRecord: SerialRefused(); return;
    // An unknown code adds no line of its own but still gets the dump.
    default: break;
    }
    // The page starts at byte 2, so it can be at most two bytes shorter than the slot. A setting
    // of 2 sectors asks for 1024 bytes, which is 64 rows; 0 sectors gives no rows.
    const size_t page = std::min<size_t>(static_cast<size_t>(s_.pageSectors) * 512, kDecodeSlotBytes - 2);
    for (size_t o = 0; o < page; o += 16) {
        // With a four-digit offset, a full row takes 7 characters for the offset, 62 for the bytes
        // and one for the newline, well inside this buffer.
        char line[128];
        int at = std::snprintf(line, sizeof line, "%04X : ", static_cast<unsigned>(o));
        // The cap above need not be a multiple of 16, so the last row can be short.
        const size_t n = std::min<size_t>(16, page - o);
        for (size_t i = 0; i < n; ++i)
            at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), i + 1 < n ? "%02X, " : "%02X",
                                B(2 + o + i));
        std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "\n");
        out_.lines.emplace_back(line);
    }
}

// Byte 0 is the case. Case 1 is the one that names a die and so marks it; case 2 holds the number
// of code blocks and the threshold it missed.
void Decoder::LoaderBlock() {
    switch (B(0)) {
    case 0: Add("(Inher FW)Check Code Block fail\r\n"); break;
    case 1:
        Add("Check Code Block fail\r\n");
        Add("CH:%d  CE:%d  CodeBlockNum:%d\r\n", B(1), B(2), B(3));
        Mark(B(1), B(2));
        break;
    case 2:
        Add("Check Code Block fail\r\n");
        Add("CodeBlockNum:%d < MPTCodeBlkThreshold:%d\r\n", B(1), B(2));
        break;
    default: break;
    }
}

void Decoder::SortingResult(int item) {
    Add("Check Sorting result fail\r\n");
    // Item 107 knows code 225 alone, and any other code leaves just the title. Items 89 and 112
    // use the codes below.
    if (item == 107) {
        if (B(0) == 225) {
            Add("Ch %d, Bank %d Check sorting result fail!\n", B(1), B(2));
            Mark(B(1), B(2));
        }
        return;
    }
    if (B(0) == 224) {
        Add("Ch %d, Bank %d Check sorting result fail!\n", B(1), B(2));
        Mark(B(1), B(2));
    } else if (B(0) == 240) {
        Add("After Preformat, Ch %d, Bank %d Check sorting result fail!\n", B(1), B(2));
        Mark(B(1), B(2));
    } else {
        // Any other code is reported as a missing result. The place is printed, but the die is not
        // marked.
        Add("Ch %d, Bank %d Can't find sorting result!\n", B(1), B(2));
    }
}

// The failing step comes from errorDetail; the record supplies the addresses and values. An
// unknown step gives no lines.
void Decoder::RwTest(int detail) {
    // The 64-bit address is printed as two halves, low half first, from bytes 4 and 8.
    auto lba = [&] {
        Add("LBA low: 0x%08X", U32(4));
        Add("LBA high: 0x%08X", U32(8));
    };
    switch (detail) {
    case 4: Add("RW Test - Jump to system fail"); break;
    case 1: Add("RW Test - Write data fail\n"), lba(); break;
    case 2: Add("RW Test - Read data fail\n"), lba(); break;
    case 3:
        Add("RW Test - Data compare fail\n");
        lba();
        Add("LBA offset: 0x%08X", U32(20));
        Add("Expected Value: 0x%08X", U32(12));
        Add("Received Value: 0x%08X", U32(16));
        break;
    case 5: Add("RW Test - Flush fail\n"); break;
    default: break;
    }
}

// As in RwTest, errorDetail picks the case. Byte 0 is a page number in cases 1 and 2, and case 2
// adds the slot in byte 1.
void Decoder::CheckTables(int detail) {
    switch (detail) {
    case 4: Add("Check Tables - Jump to system fail"); break;
    case 1: Add("Check Tables - Check tables fail\n"), Add("Page 0x%02X is incorrect!\n", B(0)); break;
    case 2:
        Add("Check Tables - Check FW Code fail\n");
        Add("Slot %d is fail!\n", B(1));
        Add("Last Page 0x%02X!\n", B(0));
        break;
    default: break;
    }
}

// Byte 0 is a status code, except for item 53, whose 64-bit count starts there. A status that has
// no branch gives no lines.
void Decoder::Identity(int item) {
    switch (item) {
    case 19:
        if (B(0) == 1) Add("Get Log Page Cmd fail");
        if (B(0) == 2) Add("CheckTemperature fail CurTemperature(%d) > MaxTemperature(%d)", B(1), B(2));
        break;
    case 20:
        if (B(0) != 1) break;
        // Device and expected texts lie back to back at full width: model numbers at 1 and 41,
        // firmware versions at 1 and 9, serial numbers at 1 and 21.
        Add("Check Model Number fail\r\n");
        Add("Device's model number is %s", Text(1, 40).c_str());
        Add("Expected model number is %s", Text(41, 40).c_str());
        break;
    case 21:
        if (B(0) != 1) break;
        Add("Check Firmware Version fail\r\n");
        Add("Device's firmware version is %s", Text(1, 8).c_str());
        Add("Expected firmware version is %s", Text(9, 8).c_str());
        break;
    case 24:
        if (B(0) != 1) break;
        Add("Check IDEMA Capacity fail\r\n");
        Add("Device's IDEMA capacity is %lld Sector", static_cast<long long>(U64(4)));
        Add("Expected IDEMA capacity is %lld Sector", static_cast<long long>(U64(12)));
        break;
    case 25:
        // For a length mismatch the record has the device's length alone; the expected one comes
        // from the settings.
        if (B(0) == 1) {
            Add("Check Serial Number fail\r\n");
            Add("Serial Number length mismatch!");
            Add("Device's SN length is %d", B(1));
            Add("Expected SN length is %d", s_.snCheckLength);
        } else if (B(0) == 2) {
            Add("Check Serial Number fail\r\n");
            Add("Device's serial Number is %s", Text(1, 20).c_str());
            Add("Expected serial Number is %s", Text(21, 20).c_str());
        }
        break;
    case 53:
        Add("Check PowerOn Count fail!");
        Add("PowerOn Count : %llu", static_cast<unsigned long long>(U64(0)));
        break;
    case 55:
        if (B(0) == 1) Add("Clear SAMRT fail");
        break;
    case 56:
        if (B(0) == 1) Add("Erase Data fail"), Add("Sanitize fail");
        break;
    default: break;
    }
}

// Items 27 to 30 share this layout: a 32-bit step code at byte 0, the address at 4, then expected
// value, received value and offset at 12, 16 and 20.
void Decoder::RwRange() {
    // The text comes from the settings and is passed as a value, so a percent sign in it is
    // printed as it stands.
    Add("%s", s_.failText.c_str());
    const unsigned long long lba = U64(4);
    switch (U32(0)) {
    case 1: Add("Write fail on LBA(%llu)", lba); break;
    case 2: Add("Read fail on LBA(%llu)", lba); break;
    case 3:
        Add("Comapre fail on LBA(%llu), offset(%d)(WORD)", lba, static_cast<int>(U32(20)));
        Add("expected(0x%X)", U32(12));
        Add("received(0x%X)", U32(16));
        break;
    case 4: Add("Jump to system fail"); break;
    case 5: Add("FlushCache fail"); break;
    default: break;
    }
}

void Decoder::ModifySetting() {
    // Tested first, because a refusal has its own code in byte 0 and puts the reason and text
    // where the flags would be.
    if (B(0) == kSerialRefusedRecord) {
        Add("Modify DeviceSetting fail");
        SerialRefused();
        return;
    }
    if (B(0) != 1) return;
    Add("Modify DeviceSetting fail");
    // Bytes 1 to 3 are flags for three texts in a row: 20 bytes at 4, 8 bytes at 24 and 40 bytes
    // at 32, ending at byte 71.
    if (B(1) == 1) Add("Modify Serial Number : %s", Text(4, 20).c_str());
    if (B(2) == 1) Add("Modify FW Version : %s", Text(24, 8).c_str());
    if (B(3) == 1) Add("Modify Model Name : %s", Text(32, 40).c_str());
    // One flag covers the whole group of six IDs, two bytes each from 96 to 107.
    if (B(95) != 1) return;
    Add("REG-VID : 0x%x", U16(96));
    Add("REG-DID : 0x%x", U16(98));
    Add("REG-SSVID : 0x%x", U16(100));
    Add("REG-SSID : 0x%x", U16(102));
    Add("PCI-VID : 0x%x", U16(104));
    Add("PCI-SSVID : 0x%x", U16(106));
}

void Decoder::QcCheck(int item) {
    switch (item) {
    case 38:
        // Byte 1 tells the cases apart: 1 and 3 are failed commands; 2 and 4 are failed values,
        // with the ID in byte 2, a character to print in byte 3 and the current value from byte 4.
        if (B(1) == 1) Add("Get STD SMARTID cmd fail");
        if (B(1) == 3) Add("Get PRI SMARTID cmd fail");
        if (B(1) == 2 || B(1) == 4)
            Add(B(1) == 2 ? "STD SMART ID 0x%x  %c fail  \r\nnow value   is %lld"
                          : "PRI SMART ID 0x%x  %c fail  \r\nnow value   is %lld",
                B(2), B(3), static_cast<long long>(U64(4)));
        break;
    case 39:
        if (B(0) != 1) break;
        Add("CheckFullFWName fail");
        Add("Device's FullFWName is %s", Text(1, 20).c_str());
        Add("Expected FullFWName is %s", Text(21, 20).c_str());
        break;
    case 40:
        if (B(0) != 1) break;
        Add("CheckSectors fail");
        Add("Device's Sectors is %lld", static_cast<long long>(U64(1)));
        Add("Expected Sectors is %lld", static_cast<long long>(U64(9)));
        break;
    case 41:
        if (B(0) == 1) {
            Add("CheckInnerFWv fail");
            Add("Device's InnerFWv is %s", Text(15, 5).c_str());
            Add("Expected InnerFWv is %s", Text(64, 15).c_str());
        } else if (B(0) == 2) {
            Add("CheckInnerFWv fail");
            Add("Inner FW Version is NULL");
        }
        break;
    case 42:
        if (B(0) != 1) break;
        Add("CheckInitialization fail");
        if (B(1) == 0 && B(2) == 1)
            Add("Device is Initializated"), Add("Expected is UnInitializated");
        else
            Add("Device is UnInitializated"), Add("Expected is Initializated");
        break;
    case 43:
        if (B(0) != 1) break;
        Add("CheckPCIeInterface fail");
        // One byte holds both numbers, generation in the high four bits and lanes in the low four:
        // 0x42 prints Gen(4) X(2).
        Add("Device's Gen(%d) X(%d)", B(1) >> 4, B(1) & 0x0F);
        Add("Expected Gen(%d) X(%d)", B(2) >> 4, B(2) & 0x0F);
        break;
    case 44:
        // The identifiers are stored as 32 characters of text, not as 16 raw bytes, so they are
        // printed with Text.
        if (B(0) == 1) {
            Add("CheckNGUID fail");
            Add("Device's NGUID 0x%s", Text(1, 32).c_str());
            Add("Expected NGUID 0x%s", Text(36, 32).c_str());
        } else if (B(0) == 2) {
            Add("CheckNGUID Length Fail");
            Add("Device's NGUID Length %d", B(1));
            Add("Expected NGUID Length %d", B(2));
        } else if (B(0) == 3) {
            Add("CheckNGUID Length Fail");
            Add("Identify Cmd Fail");
        }
        break;
    case 45:
        if (B(0) != 1) break;
        Add("CheckFlashID fail");
        Add("Device's FlashID 0x%s", Text(1, 12).c_str());
        Add("Expected FlashID 0x%s", Text(30, 12).c_str());
        break;
    case 46:
        // Unlike in the neighbouring items, zero here means that two IDs follow to be shown, and
        // nonzero means that the command failed.
        if (B(0) != 0) {
            Add("Get PSID Cmd Fail!");
            break;
        }
        Add("Check PSID Fail!");
        Add("Device's PSID 0x%s", Text(1, 32).c_str());
        Add("Expected PSID 0x%s", Text(33, 32).c_str());
        break;
    // Items 47 to 51 arrive here, as DecodeErrorSlot sends nothing above 51.
    default: Volume(item); break;
    }
}

void Decoder::Volume(int item) {
    Add("device is %s  -- %02x", B(0) ? "init" : "not init", B(0));
    // Item 51 keeps text from byte 2 on, so it leaves before the fields of the other items are
    // read.
    if (item == 51) {
        Add("filesystem type check is %02x ", B(1));
        Add("00 NTFS , 01 EXFAT , 02 FAT32");
        Add("filesystem type  is %s ", Text(2, 10).c_str());
        return;
    }
    Add("device format type is %02x ", B(1));
    Add("00 no format , 01 MBR , 02 GPT");
    // Three 64-bit numbers, ten bytes apart. They are read for each item that gets here, but
    // printed for 48 and 49 alone.
    const long long expected = static_cast<long long>(U64(10)), total = static_cast<long long>(U64(20)),
                    freeSize = static_cast<long long>(U64(30));
    switch (item) {
    case 47:
        Add("partition count is %x ", B(2));
        Add("partition set count is %x ", B(3));
        break;
    case 48:
        // Subtracted as unsigned, so that odd values from the record wrap instead of overflowing a
        // signed type. Total 500 and free 200 print 300.
        Add("used space %lld ", static_cast<long long>(static_cast<uint64_t>(total) - static_cast<uint64_t>(freeSize)));
        Add("check used space %lld ", expected);
        break;
    case 49:
        Add("total space %lld ", total);
        Add("check total space %lld ", expected);
        break;
    case 50:
        Add("partition count is %x ", B(2));
        Add("volume set is %c ", B(3));
        // The list runs from byte 5 to the first zero or the slot's end. It may cover the bytes of
        // the three numbers above, which item 50 does not print.
        Add("volume list is %s ", Text(5, kDecodeSlotBytes - 5).c_str());
        break;
    default: break;
    }
}

} // namespace

// Gives the row that holds an item's record, or -1 for a number outside 0 to 126. The caller has
// to test for -1 before indexing with it.
int ErrorSlotRowOf(int item) {
    if (item < 0 || item >= 127) return -1;
    if (item == 89 || item == 107) return kSortingResultRow;
    return item;
}

// An item without a case gives an empty result and no error. The errorDetail value matters for
// items 5, 11 and 12 alone.
ErrorDecodeResult DecodeErrorSlot(int item, int errorDetail, std::span<const uint8_t, kDecodeSlotBytes> slot,
                                  const ErrorDecodeSettings& settings) {
    Decoder d(slot, settings);
    switch (item) {
    case 1: d.FlashModule(); break;
    case 2: d.Calibration(); break;
    case 4: d.Add("Bus Interface Test fail\r\n"); break;
    case 5: d.FlashInterface(errorDetail); break;
    case 72: d.NandInit(); break;
    case 118:
        d.Add("Check GPIO fail\r\n");
        // The pins are printed side by side, so 1, 0, 1 reads 101. The setting below is filled
        // with zeros to three digits to match: 1 prints 001.
        d.Add("GPIO(6,7,16):%d%d%d\r\n", d.B(0), d.B(1), d.B(2));
        d.Add("Flash.ini GPIO(6,7,16):%03d \r\n", d.U16(3));
        break;
    case 120:
        d.Add("Check B47R Volume Double Selsec fail\r\n");
        d.Add("Ch %d, Ce %d, VID2(03-0D) 0x%x, Check Volume Double Selsec fail!\n", d.B(0), d.B(1), d.B(3));
        d.Mark(d.B(0), d.B(1));
        break;
    case 121:
        d.Add("Check Encryption Efuse fail\r\n");
        d.Add("%s", d.B(0) ? "Efuse burned encryption!\n" : "Efuse didn't burn encryption!\n");
        break;
    case 124: d.Add("WD BICS Nand Modify Flash ID fail!\r\n"); break;
    case 125: d.Add("8208 wFreqVal Check Fail( > DDR1600)!\r\n"); break;
    case 126:
        d.Add("Read Vref Fail!\r\n");
        d.Add("ch:%d ce:%d lun:%d\r\n", d.B(0), d.B(1), d.B(2));
        break;
    case 7: d.EraseBlocks(); break;
    case 8: d.Preformat(); break;
    case 9: d.Download(); break;
    case 58: d.LoaderBlock(); break;
    case 89:
    case 107:
    case 112: d.SortingResult(item); break;
    case 11: d.RwTest(errorDetail); break;
    case 12: d.CheckTables(errorDetail); break;
    case 19:
    case 20:
    case 21:
    case 24:
    case 25:
    case 53:
    case 55:
    case 56: d.Identity(item); break;
    case 27:
    case 28:
    case 29:
    case 30: d.RwRange(); break;
    case 54: d.ModifySetting(); break;
    default:
        if (item >= 38 && item <= 51) d.QcCheck(item);
        break;
    }
    return d.Take();
}

// Gives the package number of a die, 1 to 8, or 0 when the map has none for it.
int PackageOfDie(uint8_t ch, uint8_t ce, uint8_t diePerCe, uint8_t maxPhyBank, const uint8_t (&ceMap)[8][4]) {
    if (ch >= 8 || ce >= 8) return 0;
    if (diePerCe > 1 && maxPhyBank != 0 && ce > maxPhyBank) ce = static_cast<uint8_t>(ce % maxPhyBank);
    // The map has four CE columns, so a higher CE at this point has no entry; it is traced and
    // answered with 0.
    if (ce >= 4) {
        DebugTrace("######### - ErrorLog - no die map entry for CH%dCE%d\n", ch, ce);
        return 0;
    }
    const uint8_t u = ceMap[ch][ce];
    // A map value outside 1 to 8 counts as no package.
    return u >= 1 && u <= 8 ? u : 0;
}

// Prints the 32 status bytes as four hex rows, then spells out bytes 4 to 21 in words.
std::vector<std::string> SortStatusLines(std::span<const uint8_t, 32> s) {
    std::vector<std::string> lines;
    char buf[160];
    for (size_t row = 0; row < 4; ++row) {
        const uint8_t* b = s.data() + 8 * row;
        std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X %02X %02X %02X\n", b[0], b[1], b[2], b[3], b[4],
                      b[5], b[6], b[7]);
        lines.emplace_back(buf);
    }
    auto u16 = [&](size_t k) { return s[k] | s[k + 1] << 8; };
    std::snprintf(buf, sizeof buf, "RDT Status : %d(Running:1 Fail:2 Pass:4)\n", s[4]);
    lines.emplace_back(buf);
    std::snprintf(buf, sizeof buf, "Block Percent : %d\n", s[5]);
    lines.emplace_back(buf);
    const char* pairs[] = {"SLC Loop (%d,%d)\n", "No SLC Loop (%d,%d)\n", "Errorbit SLC/NoSLC (%d,%d)\n",
                           "Temperature Chip/Nand (%d,%d)\n"};
    // Each text takes two little-endian numbers, four bytes per text from byte 6: i = 0 uses 6 and
    // 8, i = 3 uses 18 and 20.
    for (size_t i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, pairs[i], u16(6 + 4 * i), u16(8 + 4 * i));
        lines.emplace_back(buf);
    }
    return lines;
}

} // namespace qd::lineforge
