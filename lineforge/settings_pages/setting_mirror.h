// The settings mirror as data: one row per control (name, kind, record field
// and width, group box, caption, items), in blocks in the order the copy
// from the controls takes them. The page builder creates the controls from
// the same rows, and both directions apply them, so a row written once is
// both a control and a copy.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

class QWidget;

namespace qd::lineforge {

enum class RowKind : uint8_t {
    Flag,        // check box <-> byte
    Index,       // combo box item index <-> byte or word (-1 stores all ones)
    Radio,       // radio group item index <-> byte
    Decimal,     // edit <-> unsigned of 1, 2 or 4 bytes
    Hex16,       // edit <-> 16-bit word
    Text,        // edit <-> zero-terminated field
    Fraction,    // edit <-> float ("%4.1f")
    Sectors,     // edit <-> u64, any error stores 0
    TempDiff,    // sign and magnitude
    MinThermal,  // two's complement
    Advance,     // empty 0, shown as signed 16-bit
    LightTime,   // seconds <-> 10-ms units
    ShowDecimal, // shown only
};

struct MirrorRow {
    const char* control;
    RowKind kind;
    void* field;
    uint16_t size; // bytes of the field
    const char* group;
    const char* caption;
    const char* items = nullptr; // '|' separated, combo boxes and radio groups
};

// A group box and the page (index of SettingPageControl) it sits on.
struct MirrorGroup {
    const char* name;
    int page;
    const char* caption;
};

std::span<const MirrorGroup> MirrorGroups();

// Blocks, each in the order the copy from the controls takes it.
std::span<const MirrorRow> IdentityRows();   // Device Setting, identity and serial numbers
std::span<const MirrorRow> SysStep2Rows();   // P/E cycles, parameter file (DRAM type is special)
std::span<const MirrorRow> ItemOptionRows(); // Test Items, MPT and SORT
std::span<const MirrorRow> QcRows();         // Test Items, QC values
std::span<const MirrorRow> MdiRows();        // Test Items, modify-device items
std::span<const MirrorRow> SysFeatureRows(); // SYS FW Setting up to the LED frequency
std::span<const MirrorRow> SortRows();       // SORT FW Setting
std::span<const MirrorRow> ThermalRows();    // SYS FW Setting thermal rows
std::span<const MirrorRow> BoardRows();      // TCG type, TMC parameter box, board parts
std::span<const MirrorRow> DetailRows();     // Main Detail thresholds
std::span<const MirrorRow> OtherShownRows(); // shown only (IDEMA capacity, system blocks)

// Copies one row from its control into the record; a non-number raises
// ui::ConvertError, leaving the rows before it copied.
void RowToStruct(QWidget* root, const MirrorRow& row);
// Writes one row's record value into its control, with its signals blocked.
void RowToUI(QWidget* root, const MirrorRow& row);
// Every row of a block, in order.
void BlockToStruct(QWidget* root, std::span<const MirrorRow> rows);
void BlockToUI(QWidget* root, std::span<const MirrorRow> rows);

// Builds every group and row control into the pages (widget(i) of the page
// control for page i), plus the controls the operations use beside the rows.
void BuildSettingPages(QWidget* pageControl);

// The text of an edit control (labelled or plain) by name.
QString EditTextOf(QWidget* root, const char* name);
// The field's caption, or its control name in words ("PECycleEdit" -> "PE Cycle").
QString FieldWords(const MirrorRow& row);
void SetEditTextOf(QWidget* root, const char* name, const QString& text);

} // namespace qd::lineforge
