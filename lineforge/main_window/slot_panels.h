// The controls of the 16 device slots, built from the hidden "Style"
// templates of the main page: a list layout (16 rows), a block layout (4 x 4)
// and a customer group of 4 wide panels. Every control is named as the
// design names it with its number (DevicePanel1..16) and carries its slot
// index in the dynamic property "Tag".
#pragma once

#include "qdlib/records/types.h"
#include "qdui/widgets.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <array>

namespace qd::lineforge {

constexpr int kCustomerGroup = 4;

template <class T> using SlotTableOf = std::array<T*, MAX_SLOTS>;
template <class T> using GroupTableOf = std::array<T*, kCustomerGroup>;

struct SlotControls {
    // List layout.
    SlotTableOf<QFrame> DevicePanel{};
    SlotTableOf<QLabel> DeviceLabel{};
    SlotTableOf<ui::LabeledEdit> SNLabeledEdit{};
    SlotTableOf<QProgressBar> DeviceCGauge{};
    SlotTableOf<QPushButton> CFTButton{};
    SlotTableOf<QPushButton> SORTButton{};
    SlotTableOf<QPushButton> DeviceInfoBitBtn{};
    SlotTableOf<QLineEdit> DeviceSequenceEdit{};
    SlotTableOf<QLabel> DeviceRDTResultLabel{};
    SlotTableOf<QLabel> PortCycleCounterLabel{};
    // Block layout.
    SlotTableOf<QFrame> BlockDevicePanel{};
    SlotTableOf<QLabel> BlockDeviceLabel{};
    SlotTableOf<ui::LabeledEdit> BlockSNLabeledEdit{};
    SlotTableOf<QProgressBar> BlockDeviceCGauge{};
    SlotTableOf<QPushButton> BlockCFTButton{};
    SlotTableOf<QPushButton> BlockSORTButton{};
    SlotTableOf<QPushButton> BlockDeviceInfoBitBtn{};
    SlotTableOf<QLineEdit> BlockDeviceSequenceEdit{};
    std::array<SlotTableOf<QLabel>, 3> BlockDeviceRDTResultLabel{};
    SlotTableOf<QLabel> BlockPortCycleCounterLabel{};
    // Customer group.
    GroupTableOf<QFrame> MorVathDevicePanel{};
    GroupTableOf<QLabel> MorVathDeviceLabel{};
    GroupTableOf<QLabel> MorVathDeviceFlashIDLabel{};
    GroupTableOf<QLabel> MorVathDeviceCapacityLabel{};
    GroupTableOf<QLabel> MorVathDeviceStatusLabel{};
    GroupTableOf<QProgressBar> MorVathDeviceProgressCGauge{};
    GroupTableOf<QLabel> MorVathDeviceRDTTimeLabel{};
    GroupTableOf<QLabel> MorVathDeviceRunTimeLabel{};
    GroupTableOf<QLabel> MorVathDeviceModelNameLabel{};
    GroupTableOf<QLabel> MorVathDeviceFWVersionLabel{};
    GroupTableOf<QLabel> MorVathDeviceNGUIDLabel{};
    GroupTableOf<QLabel> MorVathDeviceSNLabel{};
    GroupTableOf<ui::LabeledEdit> MorVathDeviceScanSNLabelEdit{};
    GroupTableOf<ui::LabeledEdit> MorVathDeviceNGUIDLabelEdit{};
    GroupTableOf<ui::LabeledEdit> MorVathDevicePSIDLabelEdit{};
    GroupTableOf<QPushButton> MorVathDeviceCFTButton{};
    GroupTableOf<QPushButton> MorVathDeviceSORTButton{};
    GroupTableOf<QPushButton> MorVathDeviceInfoBitBtn{};
    GroupTableOf<QLineEdit> MorVathDeviceSequenceEdit{};
    std::array<GroupTableOf<QLabel>, 3> MorVathDeviceRDTResultLabel{};
    GroupTableOf<QLabel> MorVathPortCycleCounterLabel{};
};

// Creates the hidden templates inside box (the StyleScrollBox's content).
void BuildSlotTemplates(QWidget* box);
// Builds the three groups from the templates found in box: list first, then
// block, then the customer group, each slot's controls in table order.
void BuildSlotControls(QWidget* box, SlotControls& c);
// Frees every built control (children before their panel) and empties the tables.
void FreeSlotControls(SlotControls& c);
// A sort scan's figures (the result labels) stand on lines of their own
// below a slot's controls, never over its gauge: while any slot shows them,
// every list row and block cell of the layout (0 list, 1 block, 2 block of
// four) takes the lines the tallest slot's figures need, wrapped at the
// panel's width; without them the rows and cells have the design's
// heights. Places the panels of the layout and sizes box (the slot area's
// content) to them.
void FitSlotsToFigures(SlotControls& c, QWidget* box, int style);

// The slot index a built control carries.
int SlotTag(const QObject* control);

} // namespace qd::lineforge
