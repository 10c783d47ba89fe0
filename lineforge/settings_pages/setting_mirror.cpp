/*
 * Ties the controls of the settings pages to fields of the global setup records through constant
 * tables, whose rows give a control's name, conversion kind, field address and size, group and
 * caption. BuildSettingPages makes the group boxes and controls from these tables, then adds the
 * controls that have no row and arranges the pages. Afterwards RowToStruct and RowToUI find a
 * control by its object name and carry its value to the record or back. Building has to come
 * first, because the copying of check boxes, combo boxes and radio groups takes the control as
 * present. A text that is refused leaves the record as it was, puts the stored value back into the
 * control and raises an error naming the field.
 */
#include "lineforge/settings_pages/setting_mirror.h"

#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/settings_records.h"
#include "qdui/convert.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace qd::lineforge {
namespace {

// Fills two members of a row at once, the field's address and its size. Because the size comes
// from the record's own declaration, it follows a change of the field's type, and with it the
// width of the store, the range check and the length limit of a text. The size is kept in 16 bits,
// so a field has to be shorter than 64 KB.
#define FLD(x) static_cast<void*>(&(x)), static_cast<uint16_t>(sizeof(x))
// For a control that is built from a row but has no field of its own. Both copying directions
// return at once on the null address, so such a control keeps whatever other code sets in it.
#define NOFIELD nullptr, 0

// Short names for the global records, so that the tables can take the addresses of their members.
// The rows therefore point into the live records: a copy acts on their present content, not on a
// snapshot taken when the tables were made.
AP_INI_STATE& S = AP_INIState;
AP_RDT_PARAM& R = AP_RDT_Param;
AP_FW_SET& W = AP_FwSet;

// Name, tab index and title of each group box. Order matters: within a page the groups take the
// cells of a four-column grid one after another, so the fifth group listed for page 3 begins its
// second row. BuildSettingPages later moves some of them by name. A row may also name a panel that
// is not listed here; it is then looked up in the window.
const MirrorGroup kGroups[] = {
    {"GroupBox2", 0, "Detail"},
    {"CommonGroupBox", 2, "Common"},
    {"CapacitySettingGroupBox", 2, "Capacity Setting"},
    {"NGUIDSettingGroupBox", 2, "NGUID"},
    {"PSIDSettingGroupBox", 2, "PSID"},
    {"TestItemGroupBox", 3, "Test Item"},
    {"FlashModuleGroupBox", 3, "Flash Module"},
    {"FlashInterfaceGroupBox", 3, "Flash Interface"},
    {"CheckCalibrationGroupBox", 3, "Check Calibration"},
    {"EraseAllBlocksGroupBox", 3, "Erase Blocks"},
    {"ModelNumberCheckGroupBox", 3, "Model Number"},
    {"FirmwareVersionCheckGroupBox", 3, "Firmware Version"},
    {"SerialNumberCheckGroupBox", 3, "Serial Number"},
    {"IDEMACapacityCheckGroupBox", 3, "IDEMA Capacity"},
    {"RWTestPercentageGroupBox", 3, "R/W Test (Percentage)"},
    {"WriteTestFullGroupBox", 3, "Write Test (Full)"},
    {"RWTestFullGroupBox", 3, "R/W Test (Full)"},
    {"CheckTemperatureGroupBox", 3, "Check Temperature"},
    {"PowerOnCountCheckGroupBox", 3, "PowerOn Count"},
    {"CheckSmartidGroupBox", 3, "Check Smart ID"},
    {"FullFWNameCheckGroupBox", 3, "Full FW Name"},
    {"SectorsCheckGroupBox", 3, "Sectors"},
    {"InnerFwVersionCheckGroupBox", 3, "Inner FW Version"},
    {"InitialzationCheckGroupBox", 3, "Initialization"},
    {"CheckPCIeGroupBox", 3, "PCIe"},
    {"NGUIDCheckGroupBox", 3, "NGUID"},
    {"PSIDCheckGroupBox", 3, "PSID"},
    {"FlashIDCheckGroupBox", 3, "Flash ID"},
    {"SampleInfomationGroupBox", 3, "Sample Information"},
    {"DeviceSettingGroupBox", 3, "Device Setting"},
    {"ModuleInfoGroupBox", 4, "Module Information"},
    {"GroupBox12", 4, "Best Timing Setting"},
    {"DieMapGroupBox", 4, "Die Map"},
    {"SysBlockSettingGroupBox", 5, "System Block"},
    {"PECycleGroupBox", 5, "P/E Cycle"},
    {"ParaIniGroupBox", 5, "Para INI"},
    {"OtherSettingGroupBox", 5, "Other Setting"},
    {"FeatureSettingGroupBox", 5, "Feature Setting"},
    {"PLDLevelGroupBox", 5, "PLD Level"},
    {"AllZeroDetectGroupBox", 5, "All Zero Detect"},
    {"IDEMAGroupBox", 5, "IDEMA Capacity"},
    {"LDPCReadEmptyThresholdGroupBox", 5, "LDPC Read Empty Threshold"},
    {"FWBinModeGroupBox", 5, "FW Bin Mode"},
    {"PCIeGroupBox", 5, "PCIe"},
    {"ASPMGroupBox", 5, "ASPM"},
    {"FWLEDSettingGroupBox", 5, "FW LED Setting"},
    {"ThermalGroupBox", 5, "Thermal"},
    {"TCGSettingGroupBox", 5, "TCG Setting"},
    {"HWSettingGroupBox", 5, "HW Setting"},
    {"CapControlGroupBox", 5, "Cap Control(GB)"},
    {"GroupBox1", 6, "Fast SORT"},
    {"RDTFeatureSettingGroupBox", 6, "SORT Feature Setting"},
    {"GroupBox3", 6, "LDPC Threshold"},
    {"FWBadBlockThresholdGroup", 6, "Bad Block Threshold"},
    {"FWBBBBadBlockThresholdGroup", 6, "FWBBB Bad Block Threshold"},
    {"GroupBox13", 6, "Debug Threshold"},
    {"HotSwapSettingGroupBox", 6, "Hot Swap"},
    {"OperationTimeGroupBox", 6, "Operation Time Threshold"},
    {"GroupBox7", 6, "LED"},
    {"GroupBox24", 6, "Advance Threshold"},
    {"SpecialModeGroupBox", 6, "X3-9060 Special Mode"},
    {"SortMaxTimeSetGroupBox", 6, "Sort Max Time"},
    {"GroupBox20", 6, "Delay Read"},
    {"GroupBox9", 6, "Running"},
    {"GroupBox10", 6, "Pass"},
    {"GroupBox11", 6, "Fail"},
    {"RVQBinColor_GB", 6, "RVQ Bin Color Set"},
    {"SMARTIDSettingGroupBox", 9, "SMART ID Setting"},
};

// Row order is the order of the controls inside their group. For an Index row the position in the
// item list is the stored value, so Barcode is 5 and Random SN is 7; inserting or reordering items
// changes the meaning of records already saved. Rows without a caption here, such as the mask and
// the length, get one near the end of BuildSettingPages.
const MirrorRow kIdentity[] = {
    {"FirmwareVerLabeledEdit", RowKind::Text, FLD(S.FirmwareVer), "CommonGroupBox", "FW Version"},
    {"ModelNumLabeledEdit", RowKind::Text, FLD(S.ModelNum), "CommonGroupBox", "Model Number"},
    {"SerialNumberLabeledEdit", RowKind::Text, FLD(S.SerialNum), "CommonGroupBox", "Start SN"},
    {"TargetSN_LabE", RowKind::Text, FLD(S.TargetSerialNum), "CommonGroupBox", "Target SN"},
    {"SerialNumMaskStringEdit", RowKind::Text, FLD(S.SerialNumString), "CommonGroupBox", nullptr},
    {"MaxSNEdit", RowKind::Text, FLD(S.MaxSerialNum), "CommonGroupBox", nullptr},
    {"OUILabeledEdit", RowKind::Text, FLD(S.OUI), "CommonGroupBox", "OUI"},
    {"EUI64LabeledEdit", RowKind::Text, FLD(S.EUI64), "CommonGroupBox", "EUI64"},
    {"SNInputComboBox", RowKind::Index, FLD(S.SNInputMode), "CommonGroupBox", "SN Input",
     "None|Auto Increase in Dec|Auto Increase in Hex|Auto Decrease in Dec|Auto Decrease in "
     "Hex|Barcode|Inherit "
     "SN|Random SN"},
    {"SNLengthSpinEdit", RowKind::Decimal, FLD(S.SNLength), "CommonGroupBox", nullptr},
    {"MaxSNCheckBox", RowKind::Flag, FLD(S.EnMaxSN), "CommonGroupBox", "Max/Min SN"},
    {"MountTimeCheckBox", RowKind::Flag, FLD(S.EnSNMountTime), "CommonGroupBox", "Mount Time"},
    {"PciVidLabeledEdit", RowKind::Hex16, FLD(S.VendorID), "CommonGroupBox", "PCI VID"},
    {"PciDidLabeledEdit", RowKind::Hex16, FLD(S.DeviceID), "CommonGroupBox", "PCI DID"},
    {"PciSsvidLabeledEdit", RowKind::Hex16, FLD(S.SubSysVendorID), "CommonGroupBox", "PCI SSVID"},
    {"PciSsidLabeledEdit", RowKind::Hex16, FLD(S.SubSysID), "CommonGroupBox", "PCI SSID"},
    {"NVMeVidLabeledEdit", RowKind::Hex16, FLD(S.NVMeVendorID), "CommonGroupBox", "NVMe VID"},
    {"NVMeSsvidLabeledEdit", RowKind::Hex16, FLD(S.NVMeSubSysVendorID), "CommonGroupBox", "NVMe SSVID"},
};

// The DRAM type row has no item list: BuildSettingPages fills that combo box itself, and its order
// has to match the size table of DramSizeForIndex, since the index is what the record keeps.
const MirrorRow kSysStep2[] = {
    {"PECycleEdit", RowKind::Decimal, FLD(S.Endurance), "PECycleGroupBox", nullptr},
    {"ParaIniFileLabeledEdit", RowKind::Text, FLD(S.ExtParaFile), "ParaIniGroupBox", "Para INI File"},
    {"DramTypeComboBox", RowKind::Index, FLD(S.bDramProfile), "OtherSettingGroupBox", "DRAM Type", nullptr},
};

// A table is a unit of copying, not of layout. The sweep time and the loop edit stand in the
// timing group on page 4, while the other rows belong to page 3, yet one block copy moves them
// all.
const MirrorRow kItemOptions[] = {
    {"CheckFlashIDCheckBox", RowKind::Flag, FLD(S.EnCheckFlashID), "FlashModuleGroupBox", "Check Flash ID"},
    {"CheckModuleCHCECheckBox", RowKind::Flag, FLD(S.EnCheckModuleCHCE), "FlashModuleGroupBox",
     "Check CH/CE"},
    {"CheckSRAMCheckBox", RowKind::Flag, FLD(S.EnCheckSRAM), "FlashInterfaceGroupBox", "Check SRAM"},
    {"CheckNANDResetCheckBox", RowKind::Flag, FLD(S.EnCheckNandReset), "FlashInterfaceGroupBox",
     "NAND Reset"},
    {"CheckLDPCCheckBox", RowKind::Flag, FLD(S.EnCheckLDPC), "FlashInterfaceGroupBox", "Check LDPC"},
    {"CheckDataPathCheckBox", RowKind::Flag, FLD(S.EnCheckDataPath), "FlashInterfaceGroupBox", "Data Path"},
    {"DQSCheckBox", RowKind::Flag, FLD(S.EnCheckDQS), "FlashInterfaceGroupBox", "DQS"},
    {"DQSValidRangeLabeledEdit", RowKind::Decimal, FLD(S.FlashTestDQSValidRange), "FlashInterfaceGroupBox",
     "DQS Valid Range"},
    {"Sweep_Time_Test_LE", RowKind::Decimal, FLD(S.FlashTestDQSValidTime), "GroupBox12", "Sweep Time"},
    {"BestLoopEdit", RowKind::Decimal, FLD(S.FlashTestDQSValidLoop), "GroupBox12", nullptr},
    {"DQSTestLoopLabeledEdit", RowKind::Decimal, FLD(S.FlashTestDQSLoop), "FlashInterfaceGroupBox",
     "DQS Loop"},
    {"DataPathLoopLabeledEdit", RowKind::Decimal, FLD(S.FlashTestDataPathLoop), "FlashInterfaceGroupBox",
     "Data Path Loop"},
    {"DataPathThresholdLabeledEdit", RowKind::Decimal, FLD(S.FlashTestDataPathThreshold),
     "FlashInterfaceGroupBox", "Data Path Threshold"},
    {"CheckNANDTimeCheckBox", RowKind::Flag, FLD(S.EnCheckNandTime), "FlashInterfaceGroupBox", "NAND Time"},
};

// The capacity row is the one Fraction row, and its field is accessed as a float, so the two have
// to change together. The sector row takes a bad text as 0 instead of refusing it. The two source
// selectors store 0 for Pattern and 1 for Barcode.
const MirrorRow kQc[] = {
    {"ModelNumberCheckLabeledEdit", RowKind::Text, FLD(S.CheckModelNumberValue), "ModelNumberCheckGroupBox",
     "Model Number"},
    {"FirmwareVersionCheckLabeledEdit", RowKind::Text, FLD(S.CheckFirmwareVersionValue),
     "FirmwareVersionCheckGroupBox", "Firmware Version"},
    {"SerialNumberSourceRadioGroup", RowKind::Radio, FLD(S.SnCheckMode), "SerialNumberCheckGroupBox",
     "Source", "Pattern|Barcode"},
    {"NGUIDSourceRadioGroup", RowKind::Radio, FLD(S.NGUIDCheckMode), "NGUIDCheckGroupBox", "Source",
     "Pattern|Barcode"},
    {"SNPatternLabeledEdit", RowKind::Text, FLD(S.SnCheckPattern), "SerialNumberCheckGroupBox", "Pattern"},
    {"SNMaskLabeledEdit", RowKind::Text, FLD(S.SnCheckMask), "SerialNumberCheckGroupBox", "Mask"},
    {"SerialNumberCheckLengthSpinEdit", RowKind::Decimal, FLD(S.SnCheckLength), "SerialNumberCheckGroupBox",
     nullptr},
    {"PowerOnCountLabeledEdit", RowKind::Decimal, FLD(S.PowerOnCount), "PowerOnCountCheckGroupBox",
     "PowerOn Count"},
    {"IDEMACapacityCheckLabeledEdit", RowKind::Fraction, FLD(S.fCheckIDEMACapacityValue),
     "IDEMACapacityCheckGroupBox", "IDEMA Capacity(GB)"},
    {"RWTestPercentageValueLabeledEdit", RowKind::Decimal, FLD(S.RWTestPercentageValue),
     "RWTestPercentageGroupBox", "Percentage"},
    {"RWTestPercentageCycleValueLabeledEdit", RowKind::Decimal, FLD(S.RWTestPercentageCycleValue),
     "RWTestPercentageGroupBox", "Cycle"},
    {"WriteTestFullCycleValueLabeledEdit", RowKind::Decimal, FLD(S.WTestFullCycleValue),
     "WriteTestFullGroupBox", "Cycle"},
    {"RWTestFullCycleValueLabeledEdit", RowKind::Decimal, FLD(S.RWTestFullCycleValue), "RWTestFullGroupBox",
     "Cycle"},
    {"CheckTemperatureMaxTempValueLabeledEdit", RowKind::Decimal, FLD(S.CheckMaxTemperatureValue),
     "CheckTemperatureGroupBox", "Max Temperature"},
    {"DPDFileLabeledEdit", RowKind::Text, FLD(S.DPDFile), "SampleInfomationGroupBox", "DPD File"},
    {"FullFWNameCheckLabeledEdit", RowKind::Text, FLD(S.EnCheckFullFWNameValue), "FullFWNameCheckGroupBox",
     "Full FW Name"},
    {"SectorsCheckLabeledEdit", RowKind::Sectors, FLD(S.EnCheckSectorsValue), "SectorsCheckGroupBox",
     "Sectors"},
    {"InnerFwVersionCheckLabeledEdit", RowKind::Text, FLD(S.EnCheckInnerFWvValue),
     "InnerFwVersionCheckGroupBox", "Inner FW Version"},
    {"InitializationCheckComboBox", RowKind::Index, FLD(S.EnCheckInitialzationValue),
     "InitialzationCheckGroupBox", nullptr, "Initialized|uninitialized"},
    {"CheckPCIeGenTypeComboBox", RowKind::Index, FLD(S.EnCheckPCIeGenType), "CheckPCIeGroupBox", nullptr,
     "Gen1|Gen2|Gen3|Gen4"},
    {"CheckPCIeLaneTypeComboBox", RowKind::Index, FLD(S.EnCheckPCIeLaneType), "CheckPCIeGroupBox", nullptr,
     "X1|X2|X4"},
};

// Each box is stored as 0 or 1. Their group is moved below the test items by ArrangeTestItemsPage,
// whatever its place in kGroups.
const MirrorRow kMdi[] = {
    {"ModifySNCheckBox", RowKind::Flag, FLD(S.EnModifySN), "DeviceSettingGroupBox", "Modify SN"},
    {"ModifyMNCheckBox", RowKind::Flag, FLD(S.EnModifyMN), "DeviceSettingGroupBox", "Modify MN"},
    {"ModifyFWVerCheckBox", RowKind::Flag, FLD(S.EnModifyFWVer), "DeviceSettingGroupBox",
     "Modify FW Version"},
    {"ModifyVIDDIDCheckBox", RowKind::Flag, FLD(S.EnModifyVIDDID), "DeviceSettingGroupBox", "Modify VID/DID"},
};

// The PCIe generation and lane selectors have no field here, so a block copy passes over them;
// WithGenerationNibble and WithLaneNibble pack such a pair of indexes into one byte. The LDPC
// read-empty limits live in W, the other fields of this table in S, so storing this block changes
// two records.
const MirrorRow kSysFeature[] = {
    {"KeepEraseCountCheckBox", RowKind::Flag, FLD(S.EnKeepEraseCount), "FeatureSettingGroupBox",
     "Keep Erase Count"},
    {"KeepSMARTCheckBox", RowKind::Flag, FLD(S.EnKeepSmartInfo), "FeatureSettingGroupBox", "Keep SMART"},
    {"PureSLCCheckBox", RowKind::Flag, FLD(S.PureSLC), "FeatureSettingGroupBox", "Pure SLC"},
    {"PureTLCCheckBox", RowKind::Flag, FLD(S.PureTLC), "FeatureSettingGroupBox", "Pure TLC"},
    {"PLDCheckBox", RowKind::Flag, FLD(S.EnPowerLossDetect), "FeatureSettingGroupBox", "PLD"},
    {"PLDLevelComboBox", RowKind::Index, FLD(S.PowerLossDetectLevel), "PLDLevelGroupBox", nullptr,
     "level_0|level_1|level_all"},
    {"PLPCheckBox", RowKind::Flag, FLD(S.EnPowerLossProtect), "FeatureSettingGroupBox", "PLP"},
    {"WriteProtectAbortCheckBox", RowKind::Flag, FLD(S.EnWriteProtectAbort), "FeatureSettingGroupBox",
     "Write Protect Abort"},
    {"WriteProtectGPIOCheckBox", RowKind::Flag, FLD(S.EnWriteProtectGPIO), "FeatureSettingGroupBox",
     "Write Protect GPIO"},
    {"QuickEraseCheckBox", RowKind::Flag, FLD(S.EnQuickErase), "FeatureSettingGroupBox", "Quick Erase"},
    {"EnableUartOutputCheckBox", RowKind::Flag, FLD(S.EnableUartOutput), "FeatureSettingGroupBox",
     "UART Output"},
    {"UnbalanceCheckBox", RowKind::Flag, FLD(S.EnUnbalance), "FeatureSettingGroupBox", "Unbalance FW"},
    {"DRAMlessCheckBox", RowKind::Flag, FLD(S.EnDRAMless), "FeatureSettingGroupBox", "DRAMless"},
    {"EnableRaidCheckBox", RowKind::Flag, FLD(S.bEnVirtualDieRaid), "FeatureSettingGroupBox", "Enable RAID"},
    {"EnableHMBCheckBox", RowKind::Flag, FLD(S.EnableHMB), "FeatureSettingGroupBox", "Enable HMB"},
    {"FWBBBCheckBox", RowKind::Flag, FLD(S.EnPartialTbl), "FeatureSettingGroupBox", "FWBBB"},
    {"AllZeroDetectCheckBox", RowKind::Flag, FLD(S.EnAllZeroDetect), "AllZeroDetectGroupBox",
     "All Zero Detect"},
    {"AsSSDATTOCheckBox", RowKind::Flag, FLD(S.EnAsSSDATTO), "AllZeroDetectGroupBox", "As SSD/ATTO"},
    {"ReservedRatioLabeledEdit", RowKind::Decimal, FLD(S.ResPercentage), "IDEMAGroupBox", "Reserved Ratio"},
    {"DefectRatioLabeledEdit", RowKind::Decimal, FLD(S.DefPercentage), "IDEMAGroupBox", "Defect Ratio"},
    {"DMTQntyLabeledEdit", RowKind::Decimal, FLD(S.DMT_Qnty), "SysBlockSettingGroupBox", "DMT Qnty"},
    {"QBTQntyLabeledEdit", RowKind::Decimal, FLD(S.QBT_Qnty), "SysBlockSettingGroupBox", "QBT Qnty"},
    {"FixSlcQntyLabeledEdit", RowKind::Decimal, FLD(S.FixSLC_BU), "SysBlockSettingGroupBox", "Fix SLC Qnty"},
    {"TBLQntyLabeledEdit", RowKind::Decimal, FLD(S.TBLBlkQnty), "SysBlockSettingGroupBox", "TBL Qnty"},
    {"LDPCRate1ReadEmptyLabeledEdit", RowKind::Decimal, FLD(W.LDPCRate1ReadEmptyThreshold),
     "LDPCReadEmptyThresholdGroupBox", "Rate 1"},
    {"LDPCRate2ReadEmptyLabeledEdit", RowKind::Decimal, FLD(W.LDPCRate2ReadEmptyThreshold),
     "LDPCReadEmptyThresholdGroupBox", "Rate 2"},
    {"LDPCRate3ReadEmptyLabeledEdit", RowKind::Decimal, FLD(W.LDPCRate3ReadEmptyThreshold),
     "LDPCReadEmptyThresholdGroupBox", "Rate 3"},
    {"LDPCRate4ReadEmptyLabeledEdit", RowKind::Decimal, FLD(W.LDPCRate4ReadEmptyThreshold),
     "LDPCReadEmptyThresholdGroupBox", "Rate 4"},
    {"CloseBlockRefreshThresholdLabeledEdit", RowKind::Decimal, FLD(S.CloseBlockRefreshThreshold),
     "OtherSettingGroupBox", "Close Block Refresh"},
    {"HeaderBlockRefreshThresholdLabeledEdit", RowKind::Decimal, FLD(S.HeaderBlockRefreshThreshold),
     "OtherSettingGroupBox", "Header Block Refresh"},
    {"CodeBlockThresholdLabeledEdit", RowKind::Decimal, FLD(S.CodeBlockThreshold), "OtherSettingGroupBox",
     "Code Block Threshold"},
    {"SWLThresholdLabeledEdit", RowKind::Decimal, FLD(S.SWLThreshold), "OtherSettingGroupBox",
     "SWL Threshold"},
    {"SwitchECThresholdLabeledEdit", RowKind::Decimal, FLD(S.SwitchEcThreshold), "OtherSettingGroupBox",
     "Switch EC Threshold"},
    {"FWBinModeComboBox", RowKind::Index, FLD(S.FWBinMode), "FWBinModeGroupBox", nullptr, "0|1(All Clock)"},
    {"PCIeGenTypeComboBox", RowKind::Index, NOFIELD, "PCIeGroupBox", nullptr, "Gen1|Gen2|Gen3|Gen4"},
    {"PCIeLaneTypeComboBox", RowKind::Index, NOFIELD, "PCIeGroupBox", nullptr, "X1|X2|X4"},
    {"ASPMSupportComboBox", RowKind::Index, FLD(S.ASPM_Mode), "ASPMGroupBox", nullptr,
     "Disable|L0s|L1|L0s & L1"},
    {"ASPML1_1CheckBox", RowKind::Flag, FLD(S.EnASPM_L1_1), "ASPMGroupBox", "ASPM L1.1"},
    {"ASPML1_2CheckBox", RowKind::Flag, FLD(S.EnASPM_L1_2), "ASPMGroupBox", "ASPM L1.2"},
    {"ReadWriteLEDStatusComboBox", RowKind::Index, FLD(S.ReadWriteLEDStatus), "FWLEDSettingGroupBox", nullptr,
     "LED OFF|LED FLASHING|LED ON"},
    {"IDLELEDStatusComboBox", RowKind::Index, FLD(S.IDLELEDStatus), "FWLEDSettingGroupBox", nullptr,
     "LED OFF|LED ON"},
    {"LEDLightSettingComboBox", RowKind::Index, FLD(S.LEDLightSet), "FWLEDSettingGroupBox", nullptr,
     "LOW-0|HIGH-1"},
    {"LEDFreqLabeledEdit", RowKind::Decimal, FLD(S.LEDFreq), "FWLEDSettingGroupBox", "LED Freq"},
};

// This table is also walked at the end of BuildSettingPages, where the Advance rows get their
// captions, so each of those needs a caption in its row. The debug edits have none; an error about
// one names it from its control name, "Read_DebugThre" becoming "Read Debug Thre". Item texts keep
// their leading and trailing blanks, as only the index is stored.
const MirrorRow kSort[] = {
    {"FastSORT_CB", RowKind::Flag, FLD(R.FastRDTSort), "GroupBox1", "Fast SORT"},
    {"FastSLCLevel_Comb", RowKind::Index, FLD(R.SLC_CustomPageLevel), "GroupBox1", nullptr,
     "0|1|2|3|4|5|6|7|8|9|10"},
    {"FastNonSLCLevel_Comb", RowKind::Index, FLD(R.TLC_CustomPageLevel), "GroupBox1", nullptr,
     "0|1|2|3|4|5|6|7|8|9|10"},
    {"FastStartBU_LE", RowKind::Decimal, FLD(R.CustomFullBlockUStar), "GroupBox1", "Start BU"},
    {"FastEndBU_LE", RowKind::Decimal, FLD(R.CustomFullBlockUEnd), "GroupBox1", "End BU"},
    {"EeaseAll_CB", RowKind::Flag, FLD(R.EnEraseAll), "RDTFeatureSettingGroupBox", "Erase All"},
    {"ScanFacBad_CB", RowKind::Flag, FLD(R.EnScanFactoryBad), "RDTFeatureSettingGroupBox",
     "Scan Factory Bad"},
    {"SkipErase_CB", RowKind::Flag, FLD(R.SkipEraseStatus), "RDTFeatureSettingGroupBox", "Skip Erase Status"},
    {"SkipProgram_CB", RowKind::Flag, FLD(R.SkipProgStatus), "RDTFeatureSettingGroupBox",
     "Skip Program Status"},
    {"SetNandTestLoop_CB", RowKind::Flag, FLD(R.EnNANDTestLoop), "RDTFeatureSettingGroupBox",
     "NAND Test Loop"},
    {"SLCTestLoop_LE", RowKind::Decimal, FLD(R.NAND_SLCTestLoops), "RDTFeatureSettingGroupBox", "SLC Loops"},
    {"NonSLCTestLoop_LE", RowKind::Decimal, FLD(R.NAND_NonSLCTestLoops), "RDTFeatureSettingGroupBox",
     "Non-SLC Loops"},
    {"SLCReadLoop_LE", RowKind::Decimal, FLD(R.SLCReadLoop), "RDTFeatureSettingGroupBox", "SLC Read Loop"},
    {"NonSLCReadLoop_LE", RowKind::Decimal, FLD(R.NonSLCReadLoop), "RDTFeatureSettingGroupBox",
     "Non-SLC Read Loop"},
    {"TLC_LDPC_Th_LE", RowKind::Decimal, FLD(R.LDPCTLCThreshold), "GroupBox3", "TLC"},
    {"SLC_LDPC_Th_LE", RowKind::Decimal, FLD(R.LDPCSLCThreshold), "GroupBox3", "SLC"},
    {"MLC_LDPC_Th_LE", RowKind::Decimal, FLD(R.LDPCMLCThreshold), "GroupBox3", "MLC"},
    {"MSLC_LDPC_Th_LE", RowKind::Decimal, FLD(R.LDPCSLC_MThreshold), "GroupBox3", "MSLC"},
    {"RFP_Th_LE", RowKind::Decimal, FLD(R.SortMaxReadFailBlock), "FWBadBlockThresholdGroup", "Read Fail"},
    {"PFP_Th_LE", RowKind::Decimal, FLD(R.SortPgFailPerPlane), "FWBadBlockThresholdGroup", "Prog Fail/Plane"},
    {"EFP_Th_LE", RowKind::Decimal, FLD(R.SortEraseFailPerPlane), "FWBadBlockThresholdGroup",
     "Erase Fail/Plane"},
    {"BFP_Th_LE", RowKind::Decimal, FLD(R.wRdtMaxBadBlockPerPlane), "FWBadBlockThresholdGroup", "Bad/Plane"},
    {"ABBFD_Th_LE", RowKind::Decimal, FLD(R.SortMaxBadBlockPerDie), "FWBadBlockThresholdGroup", "Bad/Die"},
    {"ABBPD_Th_LE", RowKind::Decimal, FLD(R.wAllBadBlockPerDrive), "FWBBBBadBlockThresholdGroup",
     "Bad/Drive"},
    {"EFPD_Th_LE", RowKind::Decimal, FLD(R.SortEraseFailPerDie), "FWBBBBadBlockThresholdGroup",
     "Erase Fail/Die"},
    {"PFPD_Th_LE", RowKind::Decimal, FLD(R.SortProgFailPerDie), "FWBBBBadBlockThresholdGroup",
     "Prog Fail/Die"},
    {"ECCPD_Th_LE", RowKind::Decimal, FLD(R.SortECCFailPerDie), "FWBBBBadBlockThresholdGroup",
     "ECC Fail/Die"},
    {"PFPerDrive_Th_LE", RowKind::Decimal, FLD(R.wSortProgFailPerDrive), "FWBBBBadBlockThresholdGroup",
     "Prog Fail/Drive"},
    {"EFPerDrive_Th_LE", RowKind::Decimal, FLD(R.wSortEraseFailPerDrive), "FWBBBBadBlockThresholdGroup",
     "Erase Fail/Drive"},
    {"AdjustBadBlockThreshodCheckBox", RowKind::Flag, FLD(R.EnAdjustBadBlockThreshod),
     "FWBBBBadBlockThresholdGroup", "Adjust Bad Block Threshold"},
    {"DebugThre_CB", RowKind::Flag, FLD(R.DebugMode), "GroupBox13", "Debug Mode"},
    {"Read_DebugThre", RowKind::Decimal, FLD(R.DeBugReadPerPlane), "GroupBox13", nullptr},
    {"Prog_DebugThre", RowKind::Decimal, FLD(R.DeBugPgPerPlane), "GroupBox13", nullptr},
    {"Erase_DebugThre", RowKind::Decimal, FLD(R.DeBugErasePerPlane), "GroupBox13", nullptr},
    {"BB_DebugThre", RowKind::Decimal, FLD(R.DeBugBBPerPlane), "GroupBox13", nullptr},
    {"AllBBDie_DebugThre", RowKind::Decimal, FLD(R.DeBugBBPerDie), "GroupBox13", nullptr},
    {"Block_RW_RG", RowKind::Radio, FLD(R.Block_RW), "RDTFeatureSettingGroupBox", "Block R/W",
     "Write All then Read|One Block Write/Read|All of the Above"},
    {"EnHotSwapCheckBox", RowKind::Flag, FLD(R.EnHotSwap), "HotSwapSettingGroupBox", "Hot Swap"},
    {"EntproT_CB", RowKind::Flag, FLD(R.EntProgTh), "OperationTimeGroupBox", "tProg Threshold"},
    {"SLC_tproTThre_LE", RowKind::Decimal, FLD(R.tProgThreshold), "OperationTimeGroupBox", "SLC tProg"},
    {"NonSLC_tproTThre_LE", RowKind::Decimal, FLD(R.TLCtProgThreshold), "OperationTimeGroupBox",
     "Non-SLC tProg"},
    {"NonSLC_tReadTThre_LE", RowKind::Decimal, FLD(R.TLCtReadThreshold), "OperationTimeGroupBox",
     "Non-SLC tRead"},
    {"SLC_tReadTThre_LE", RowKind::Decimal, FLD(R.tReadThreshold), "OperationTimeGroupBox", "SLC tRead"},
    {"SLC_tproTThre_lower_LE", RowKind::Decimal, FLD(R.tProgThresholdLower), "OperationTimeGroupBox",
     "SLC tProg Lower"},
    {"NonSLC_tproTThre_lower_LE", RowKind::Decimal, FLD(R.TLCtProgThresholdLower), "OperationTimeGroupBox",
     "Non-SLC tProg Lower"},
    {"NonSLC_tReadTThre_lower_LE", RowKind::Decimal, FLD(R.TLCtReadThresholdLower), "OperationTimeGroupBox",
     "Non-SLC tRead Lower"},
    {"SLC_tReadTThre_lower_LE", RowKind::Decimal, FLD(R.tReadThresholdLower), "OperationTimeGroupBox",
     "SLC tRead Lower"},
    {"tproSBU_LE", RowKind::Decimal, FLD(R.tProgStartBU), "OperationTimeGroupBox", "Start BU"},
    {"tproEBU_LE", RowKind::Decimal, FLD(R.tProgEndBU), "OperationTimeGroupBox", "End BU"},
    {"Retry_CB", RowKind::Index, FLD(R.Retrytype), "RDTFeatureSettingGroupBox", nullptr,
     "  Non Retry |  Easy Retry|  Full Retry"},
    {"FullincludeEasy_CB", RowKind::Flag, FLD(R.FRetryinERetry), "RDTFeatureSettingGroupBox",
     "Full includes Easy"},
    {"SortMode_CB", RowKind::Index, FLD(R.RunSortingMode), "RDTFeatureSettingGroupBox", nullptr,
     " Normal mode |PCIe  Link mode|SPI mode|Write Pattern(N48R)"},
    {"Running_Delay_LE", RowKind::Decimal, FLD(R.DelaySectoRun), "RDTFeatureSettingGroupBox",
     "Running Delay"},
    {"En_LEDOP_CB", RowKind::Flag, FLD(R.LED_OP), "GroupBox7", "LED OP"},
    {"Advance_TH_CB", RowKind::Flag, FLD(R.Advance_TH), "GroupBox24", "Adjust Threshold at Easy Result"},
    {"SpecialModeX39060CheckBox", RowKind::Flag, FLD(R.SpecialModeX39060), "SpecialModeGroupBox",
     "Special Mode"},
    {"EnSortMaxTimeSetCheckBox", RowKind::Flag, FLD(R.EnSortMaxTimeSet), "SortMaxTimeSetGroupBox",
     "Enable Max Time Set"},
    {"EnDelayReadCheckBox", RowKind::Flag, FLD(R.EnNotSLCDelayRead), "GroupBox20", "Enable Delay Read "},
    {"SortMaxTimeLabeledEdit", RowKind::Decimal, FLD(R.SortMaxTime), "SortMaxTimeSetGroupBox", "Max Time"},
    {"DelayReadTimeLabeledEdit", RowKind::Decimal, FLD(R.NotSLCDelayReadTime), "GroupBox20", "Delay Time"},
    // Edits without a caption of their own: the page gives each its label.
    {"Advance_PG_TH", RowKind::Advance, FLD(R.Advance_PF), "GroupBox24", "Program Fail Over "},
    {"Advance_ES_TH", RowKind::Advance, FLD(R.Advance_ES), "GroupBox24", "Erase Fail Over "},
    {"Advance_ECC_TH", RowKind::Advance, FLD(R.Advance_ECC), "GroupBox24", "ECC Fail Over "},
    {"Advance_BBDr_TH", RowKind::Advance, FLD(R.Advance_BBDr), "GroupBox24", "Bad Block Per Drive "},
    {"Advance_Threm_TH", RowKind::Advance, FLD(R.Advance_Thremal), "GroupBox24", "Thermal Threshold "},
    // LED_Feature is built here, between the advance thresholds and the times.
    {"Running_LightOn_LabE", RowKind::LightTime, FLD(R.RunLightOn_10MilliSec), "GroupBox9", "Light On(s)"},
    {"Running_LightOff_LabE", RowKind::LightTime, FLD(R.RunLightOff_10MilliSec), "GroupBox9", "Light Off(s)"},
    {"Pass_LightOn_LabE", RowKind::LightTime, FLD(R.PassLightOn_10MilliSec), "GroupBox10", "Light On(s)"},
    {"Pass_LightOff_LabE", RowKind::LightTime, FLD(R.PassLightOff_10MilliSec), "GroupBox10", "Light Off(s)"},
    {"Fail_LightOn_LabE", RowKind::LightTime, FLD(R.FailLightOn_10MilliSec), "GroupBox11", "Light On(s)"},
    {"Fail_LightOff_LabE", RowKind::LightTime, FLD(R.FailLightOff_10MilliSec), "GroupBox11", "Light Off(s)"},
};

// TempDiff and MinThermal both take a minus sign but encode it differently: -5 is stored as 0x85
// in the first and as 0xFB in the second. Exchanging the kinds would change the meaning of stored
// bytes. The sensor type goes to W, the other rows to S.
const MirrorRow kThermal[] = {
    {"TempDiffLabeledEdit", RowKind::TempDiff, FLD(S.TempDiff), "ThermalGroupBox", "Temp Diff"},
    {"ThermalDegreeBaseLabeledEdit", RowKind::Decimal, FLD(S.ThermalDegreeBase), "ThermalGroupBox",
     "Degree Base"},
    {"ThermalSensorTypeComboBox", RowKind::Index, FLD(W.ThermalSensorType), "ThermalGroupBox", nullptr,
     "None|Internal|G781|LM75B|TMP102|S5851|GT34TS02|GT34TS04A|LM73|G756"},
    {"MaxThermalLabeledEdit", RowKind::Decimal, FLD(S.MaxThermal), "ThermalGroupBox", "Max Thermal"},
    {"CurThermalLabeledEdit", RowKind::Decimal, FLD(S.CusCurThermal), "ThermalGroupBox", "Cur Thermal"},
    {"MinThermalLabeledEdit", RowKind::MinThermal, FLD(S.MinThermal), "ThermalGroupBox", "Min Thermal"},
    {"ThermalScaleSpinEdit", RowKind::Decimal, FLD(S.ThermalScale), "ThermalGroupBox", nullptr},
    {"ThrottleLevelHighLabeledEdit", RowKind::Decimal, FLD(S.throttle_lv_high), "ThermalGroupBox",
     "Throttle High"},
    {"ThrottleLevelMidLabeledEdit", RowKind::Decimal, FLD(S.throttle_lv_mid), "ThermalGroupBox",
     "Throttle Mid"},
    {"NandTempSelectLabeledEdit", RowKind::Decimal, FLD(S.NandTempSelect), "ThermalGroupBox",
     "NAND Temp Select"},
    {"NandTempHighLabeledEdit", RowKind::Decimal, FLD(S.NandTempHigh), "ThermalGroupBox", "NAND Temp High"},
    {"NandTempLowLabeledEdit", RowKind::Decimal, FLD(S.NandTempLow), "ThermalGroupBox", "NAND Temp Low"},
    {"NandTempBasicLabeledEdit", RowKind::Decimal, FLD(S.NandTempBasic), "ThermalGroupBox",
     "NAND Temp Basic"},
    {"Thermal_CutValue_LE", RowKind::Decimal, FLD(S.TempCutValu), "ThermalGroupBox", "Cut Value"},
};

// BottomPanel is not in kGroups, so that check box goes into the window's own panel of this name.
// The selectors store the item's position, so new choices belong at the end of a list.
const MirrorRow kBoard[] = {
    {"TCGTypeComboBox", RowKind::Index, FLD(S.CurSecuritySetting), "TCGSettingGroupBox", nullptr,
     "AES-ECB|AES-XTS|SM4-ECB|SM4-XTS|NONE"},
    {"EnSelectTMCParamCheckBox", RowKind::Flag, FLD(S.EnSelectTMCParam), "BottomPanel", "Select TMC Param"},
    {"PowerSwitchComboBox", RowKind::Index, FLD(S.PowerSwitch), "HWSettingGroupBox", nullptr,
     "SY6821A|TPS22925B|No Switch"},
    {"PMUComboBox", RowKind::Index, FLD(S.PMU), "HWSettingGroupBox", nullptr,
     "ACT88325VA135|SY8686KUXC|DC-DC with discharge|DC-DC no discharge|SY70202A"},
    {"CrystalOscillatorComboBox", RowKind::Index, FLD(S.CrystalOscillator), "HWSettingGroupBox", nullptr,
     "Default(0x9)|0x0|0x3|0x6|0x12|0x15"},
};

// Editable limits among the read-only edits that BuildSettingPages adds to the same group on the
// first page.
const MirrorRow kDetail[] = {
    {"DN_LBBThresholdLabeledEdit", RowKind::Decimal, FLD(S.DN_LBBTh), "GroupBox2", "LBB Threshold"},
    {"DN_PFThresholdLabeledEdit", RowKind::Decimal, FLD(S.DN_PFTh), "GroupBox2", "PF Threshold"},
    {"DN_EFThresholdLabeledEdit", RowKind::Decimal, FLD(S.DN_EFTh), "GroupBox2", "EF Threshold"},
    {"DN_ECCThresholdLabeledEdit", RowKind::Decimal, FLD(S.DN_ECCTh), "GroupBox2", "ECC Threshold"},
};

// ShowDecimal rows go one way, from the record to the control. RowToStruct leaves these two fields
// alone, so a text typed into the capacity edit does not reach the record through this table.
const MirrorRow kOtherShown[] = {
    {"IDEMACapacityLabeledEdit", RowKind::ShowDecimal, FLD(S.dwIDEMACapacity), "IDEMAGroupBox",
     "IDEMA Capacity"},
    {"SysBlockQntyLabeledEdit", RowKind::ShowDecimal, FLD(S.wFW_BLKQnty), "SysBlockSettingGroupBox",
     "Sys Block Qnty"},
};

QStringList Items(const char* items) {
    // Splits at each bar and keeps blanks, so the position of a piece is the index a row stores. A
    // null list gives no items, for boxes that are filled elsewhere.
    return items ? QString::fromLatin1(items).split(u'|') : QStringList{};
}

// The name alone decides which widget a text row gets: "SLCTestLoop_LE" becomes a LabeledEdit with
// its caption built in, "PECycleEdit" and "Advance_PG_TH" become plain line edits. Renaming a
// control can therefore change its type, and with it whether the row's caption is shown.
bool IsLabeled(const QString& name) {
    return name.contains(QLatin1String("LabeledEdit")) || name.endsWith(QLatin1String("_LabE")) ||
           name.endsWith(QLatin1String("_LE")) || name == QLatin1String("TargetSN_LabE");
}

} // namespace

// The accessors return views of the constant tables in this namespace, which last as long as the
// program, so a caller may keep the span.
std::span<const MirrorGroup> MirrorGroups() {
    return kGroups;
}
std::span<const MirrorRow> IdentityRows() {
    return kIdentity;
}
std::span<const MirrorRow> SysStep2Rows() {
    return kSysStep2;
}
std::span<const MirrorRow> ItemOptionRows() {
    return kItemOptions;
}
std::span<const MirrorRow> QcRows() {
    return kQc;
}
std::span<const MirrorRow> MdiRows() {
    return kMdi;
}
std::span<const MirrorRow> SysFeatureRows() {
    return kSysFeature;
}
std::span<const MirrorRow> SortRows() {
    return kSort;
}
std::span<const MirrorRow> ThermalRows() {
    return kThermal;
}
std::span<const MirrorRow> BoardRows() {
    return kBoard;
}
std::span<const MirrorRow> DetailRows() {
    return kDetail;
}
std::span<const MirrorRow> OtherShownRows() {
    return kOtherShown;
}

// A captioned edit carries the object name on the outer LabeledEdit, so that type is tried first
// and a plain line edit second. A control that is not found reads as an empty text, which a Text
// row would store as an empty string.
QString EditTextOf(QWidget* root, const char* name) {
    const QString n = QString::fromLatin1(name);
    if (auto* e = root->findChild<ui::LabeledEdit*>(n)) return e->Text();
    if (auto* e = root->findChild<QLineEdit*>(n)) return e->text();
    return {};
}

// Tries the same two types in the same order as EditTextOf, so reading and writing reach the same
// widget. A name that matches neither is passed over without an error.
void SetEditTextOf(QWidget* root, const char* name, const QString& text) {
    const QString n = QString::fromLatin1(name);
    if (auto* e = root->findChild<ui::LabeledEdit*>(n))
        ui::SetTextQuietly(e, text);
    else if (auto* e = root->findChild<QLineEdit*>(n))
        ui::SetTextQuietly(e, text);
}

// Gives a readable name for messages and for controls without a caption. A caption wins and loses
// its outer blanks. Otherwise the control's name is split: "SNLengthSpinEdit" loses its ending and
// becomes "SN Length", "PECycleEdit" becomes "PE Cycle".
QString FieldWords(const MirrorRow& row) {
    if (row.caption && *row.caption) return QString::fromLatin1(row.caption).trimmed();
    QString n = QString::fromLatin1(row.control);
    // The first ending that matches is cut and the loop stops, so the general "Edit" has to stay
    // behind "LabeledEdit" and "SpinEdit"; placed first, it would leave "SNLengthSpin". The size
    // test keeps a name that consists of nothing but the ending from becoming empty.
    for (const char* tail : {"LabeledEdit", "SpinEdit", "CheckBox", "ComboBox", "LabE", "_LE", "_TH", "_CB",
                             "_RB", "Edit"})
        if (n.endsWith(QLatin1String(tail)) && n.size() > static_cast<int>(std::strlen(tail))) {
            n.chop(static_cast<int>(std::strlen(tail)));
            break;
        }
    // Done before the words are split, so a capital after an underscore already has its blank and
    // does not get a second one.
    n.replace(u'_', u' ');
    QString words;
    for (int i = 0; i < n.size(); ++i) {
        const QChar c = n[i];
        // A word starts at an upper-case letter after a lower-case one, or at
        // the last capital of a run followed by a lower-case letter.
        if (i > 0 && c.isUpper() && !words.endsWith(u' ') &&
            (n[i - 1].isLower() || n[i - 1].isDigit() || (i + 1 < n.size() && n[i + 1].isLower() && n[i - 1].isUpper())))
            words += u' ';
        words += c;
    }
    // Removes blanks at both ends and joins runs of them, such as those left by an underscore at
    // the edge of a name.
    return words.simplified();
}

namespace {

// A 16-bit hexadecimal field: one to four hex digits and nothing else.
uint16_t StrictHex16(const QString& text) {
    // Hex16FromText stops quietly at the first character that is no digit, so "12G4" would be
    // stored as 0x0012. The pattern refuses such a text beforehand, along with an empty one and
    // one of five digits, which the edit's limit of 13 characters lets through. The expression is
    // compiled once and kept.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,4}$"));
    if (!hex.match(text.trimmed()).hasMatch())
        throw ui::ConvertError("'" + text.toStdString() + "' is not a valid 16-bit hexadecimal value");
    return Hex16FromText(text.trimmed());
}

// A decimal that the field can hold (an unsigned field also takes the
// negative form of its bit pattern, as -1 for 255).
int64_t FittingDecimal(const QString& text, std::size_t size) {
    const int64_t v = DecimalFromText(text);
    // An eight-byte field takes what the 64-bit parse returns; computing its limits would shift a
    // 64-bit number by 64, which the language leaves undefined.
    if (size < 8) {
        // The upper limit is the unsigned one and the lower the signed one: -128 to 255 for one
        // byte, -32768 to 65535 for two. StoreLow then keeps the low bits, so -1 and 255 are the
        // same byte.
        const int64_t top = (int64_t{1} << (8 * size)) - 1, bottom = -(int64_t{1} << (8 * size - 1));
        if (v > top || v < bottom)
            throw ui::ConvertError("'" + text.toStdString() + "' does not fit the field (" + std::to_string(bottom) +
                                   " to " + std::to_string(top) + ")");
    }
    return v;
}

// Identifier texts of a fixed number of hexadecimal digits.
void CheckHexDigits(const MirrorRow& row, const QString& text) {
    // Rows are recognised by control name, so renaming either control would drop its check without
    // notice. For other rows digits stays 0 and the function returns.
    int digits = 0;
    if (std::strcmp(row.control, "EUI64LabeledEdit") == 0) digits = 16;
    if (std::strcmp(row.control, "OUILabeledEdit") == 0) digits = 6;
    // Empty: no identifier set (the run makes one), nothing to check.
    if (!digits || text.isEmpty()) return;
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    // With the automatic EUI64 the field is the counter: the run cuts it to
    // ten digits and saves it so, and its rule pads a shorter one with '0'.
    const bool counter = digits == 16 && AP_INIState.EnAutoIncrementEUI64;
    // The automatic setting comes from the record and not from its check box, so it has to be
    // stored before the identity rows for a change to count. With it on, an EUI64 of 1 to 16
    // digits passes; with it off, exactly 16 are needed. An OUI needs 6 in either case. The text
    // is not trimmed, so a blank at its start or end is refused.
    const bool sized = counter ? text.size() <= digits : text.size() == digits;
    if (!sized || !hex.match(text).hasMatch())
        throw ui::ConvertError("'" + text.toStdString() + "' is not " + (counter ? "up to " : "") +
                               std::to_string(digits) + " hexadecimal digits");
}

// Declared ahead of its body because RowToStruct, which stands outside this unnamed namespace,
// calls it.
void RowToStructUnchecked(QWidget* root, const MirrorRow& row);

} // namespace

void RowToStruct(QWidget* root, const MirrorRow& row) {
    // The record can keep its value because the conversion runs as an argument of the store, or as
    // a check before it, so a throw comes before the first byte is written. Only ConvertError is
    // handled; other exceptions pass through with the control unchanged.
    try {
        RowToStructUnchecked(root, row);
    } catch (const ui::ConvertError& e) {
        // Refused: the record keeps its value, the control shows it again,
        // and the message names the field.
        RowToUI(root, row);
        // Thrown again so that the caller also learns of the refusal; a block copy ends here. The
        // prefix comes from the row, for example "SN Length: " before the parser's own message.
        throw ui::ConvertError(FieldWords(row).toStdString() + ": " + e.what());
    }
}

namespace {

void RowToStructUnchecked(QWidget* root, const MirrorRow& row) {
    if (!row.field) return;
    const QString name = QString::fromLatin1(row.control);
    // The kinds without a text are finished in this first switch, so that EditTextOf is not asked
    // for a check box or a combo box.
    switch (row.kind) {
    case RowKind::Flag:
        StoreLow(row.field, row.size, root->findChild<QCheckBox*>(name)->isChecked() ? 1 : 0);
        return;
    case RowKind::Index:
        // A combo box without a selection has index -1, which StoreLow cuts to the field's width,
        // 0xFF in a byte.
        StoreLow(row.field, row.size, root->findChild<QComboBox*>(name)->currentIndex());
        return;
    case RowKind::Radio:
        StoreLow(row.field, row.size, root->findChild<ui::RadioGroup*>(name)->ItemIndex());
        return;
    // Shown but not stored; what stands in the edit is left there.
    case RowKind::ShowDecimal:
        return;
    default:
        break;
    }
    const QString text = EditTextOf(root, row.control);
    switch (row.kind) {
    case RowKind::Decimal:
        // The range is taken from the field's size, so a number too wide for it is refused rather
        // than cut down to its low bytes.
        StoreLow(row.field, row.size, FittingDecimal(text, row.size));
        break;
    case RowKind::Hex16:
        StoreLow(row.field, row.size, StrictHex16(text));
        break;
    case RowKind::Text:
        // Has to come before the copy: CopyBounded overwrites the field straight away, and a later
        // throw could not bring the old identifier back.
        CheckHexDigits(row, text);
        CopyBounded(static_cast<char*>(row.field), row.size, text);
        break;
    // Written through a float pointer, because StoreLow would store an integer's bits. The row's
    // field must really be a float, which the table's untyped address cannot check.
    case RowKind::Fraction:
        *static_cast<float*>(row.field) = static_cast<float>(ui::StrToFloat(text));
        break;
    case RowKind::Sectors:
        // A text that is no number becomes 0 here, so RowToStruct neither restores the control nor
        // raises an error for it.
        StoreLow(row.field, row.size, static_cast<int64_t>(SectorsFromText(text)));
        break;
    case RowKind::TempDiff:
        StoreLow(row.field, row.size, TempDiffFromText(text));
        break;
    case RowKind::MinThermal:
        StoreLow(row.field, row.size, MinThermalFromText(text));
        break;
    case RowKind::Advance:
        StoreLow(row.field, row.size, AdvanceFromText(text));
        break;
    case RowKind::LightTime:
        // Seconds become units of ten milliseconds: "1.5" is stored as 150.
        StoreLow(row.field, row.size, LightTimeFromText(text));
        break;
    default:
        break;
    }
}

} // namespace

void RowToUI(QWidget* root, const MirrorRow& row) {
    if (!row.field) return;
    const QString name = QString::fromLatin1(row.control);
    // Text and Fraction are left out because their bytes are no integer. A text's size is its
    // array length, so LoadUnsigned would take its eight-byte branch for most lengths, whatever
    // the array really holds.
    const uint64_t v =
        row.kind == RowKind::Text || row.kind == RowKind::Fraction ? 0 : LoadUnsigned(row.field, row.size);
    switch (row.kind) {
    case RowKind::Flag:
        // Any value other than 0 shows as checked. Storing the box again writes 1, so a field that
        // held 2 does not keep it.
        ui::SetCheckedQuietly(root->findChild<QCheckBox*>(name), v != 0);
        return;
    case RowKind::Index:
        ui::SetItemIndexQuietly(root->findChild<QComboBox*>(name), static_cast<int>(v));
        return;
    case RowKind::Radio:
        ui::SetItemIndexQuietly(root->findChild<ui::RadioGroup*>(name), static_cast<int>(v));
        return;
    // These kinds show the unsigned value, so -1 typed into a one-byte field comes back as 255.
    // That text passes the range check and stores the same byte again.
    case RowKind::Decimal:
    case RowKind::ShowDecimal:
    case RowKind::Sectors:
        SetEditTextOf(root, row.control, QString::number(v));
        return;
    case RowKind::Hex16:
        // Always four digits, which StrictHex16 accepts when the text is stored again.
        SetEditTextOf(root, row.control, Hex16Text(static_cast<uint16_t>(v)));
        return;
    case RowKind::Text:
        SetEditTextOf(root, row.control, FieldText(static_cast<const char*>(row.field), row.size));
        return;
    // Shown with one fraction digit and padded to four characters, so 8 appears as " 8.0". The
    // control then holds only this rounded text, and that is what a later store reads, not the
    // float's full precision.
    case RowKind::Fraction:
        SetEditTextOf(root, row.control,
                      QString::asprintf("%4.1f", static_cast<double>(*static_cast<const float*>(row.field))));
        return;
    case RowKind::TempDiff:
        SetEditTextOf(root, row.control, TempDiffText(static_cast<uint8_t>(v)));
        return;
    case RowKind::MinThermal:
        SetEditTextOf(root, row.control, MinThermalText(static_cast<uint8_t>(v)));
        return;
    case RowKind::Advance:
        SetEditTextOf(root, row.control, AdvanceText(static_cast<uint16_t>(v)));
        return;
    case RowKind::LightTime:
        // The edit is emptied first, so that the second call meets a text different from the one
        // it sets, even when the value has not changed.
        SetEditTextOf(root, row.control, QString());
        SetEditTextOf(root, row.control, LightTimeText(static_cast<uint16_t>(v)));
        return;
    }
}

// Stops at the first refused row: the rows before it are already in the record, the rows after it
// are not read. A caller that wants all or nothing has to keep a copy of the record.
void BlockToStruct(QWidget* root, std::span<const MirrorRow> rows) {
    for (const MirrorRow& row : rows)
        RowToStruct(root, row);
}

// Touches only the controls, so it can be repeated to discard edits that have not been stored.
void BlockToUI(QWidget* root, std::span<const MirrorRow> rows) {
    for (const MirrorRow& row : rows)
        RowToUI(root, row);
}

namespace {

// Makes pages and groups on first use and remembers them while BuildSettingPages runs. It owns
// nothing: the widgets belong to their Qt parents, and the maps hold plain pointers, so they must
// not outlive the pages.
struct PageBuilder {
    // The top-level window, searched for panels that lie outside the tabs.
    QWidget* window;
    // Group box or window panel by name, with a null for a panel that was not found.
    std::map<std::string, QWidget*> groups;
    // The grid inside each page's scroll area, by tab index.
    std::map<int, QGridLayout*> grids;
    // Groups placed so far on each page; it gives the next free cell.
    std::map<int, int> counts;

    QWidget* Page(QTabWidget* tabs, int page) { return tabs->widget(page); }

    // Gives a page its scroll area and the grid its groups stand in. The result has to be
    // remembered, since a widget takes only one layout and a second call would otherwise try to
    // install another on the same page.
    QGridLayout* Grid(QTabWidget* tabs, int page) {
        auto it = grids.find(page);
        if (it != grids.end()) return it->second;
        QWidget* host = Page(tabs, page);
        auto* outer = new QVBoxLayout(host);
        outer->setContentsMargins(2, 2, 2, 2);
        auto* scroll = new QScrollArea(host);
        scroll->setObjectName(QStringLiteral("PageScroll%1").arg(page));
        // Lets the content follow the width of the page; scroll bars appear once the groups need
        // more than that.
        scroll->setWidgetResizable(true);
        // Made without a parent; setWidget below hands it to the scroll area, which then deletes
        // it.
        auto* content = new QWidget;
        auto* grid = new QGridLayout(content);
        // Holds the groups at the top left, so spare room stays at the right and at the bottom
        // instead of being spread between them.
        grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        scroll->setWidget(content);
        outer->addWidget(scroll);
        grids[page] = grid;
        return grid;
    }

    // Looks in three places in turn: the groups already made, the table, and the window's own
    // widgets. A group in the table is made once, however many rows name it.
    QWidget* Group(QTabWidget* tabs, const char* name) {
        auto it = groups.find(name);
        if (it != groups.end()) return it->second;
        for (const MirrorGroup& g : kGroups) {
            if (std::strcmp(g.name, name) != 0) continue;
            QGridLayout* grid = Grid(tabs, g.page);
            auto* box = new QGroupBox(QString::fromLatin1(g.caption));
            box->setObjectName(QString::fromLatin1(g.name));
            // The constructor installs the layout on the box, and Add later finds it there. It is
            // vertical, so controls stack in the order they are added.
            new QVBoxLayout(box);
            // The counter runs per page: a page's sixth group has n = 5 and goes to row 1, column
            // 1.
            const int n = counts[g.page]++;
            grid->addWidget(box, n / 4, n % 4, Qt::AlignTop);
            groups[name] = box;
            return box;
        }
        // A panel of the window itself (top or bottom panel).
        QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(name));
        // A null is remembered too, so a panel created later is not found by this builder. The
        // caller has to test for it.
        groups[name] = w;
        return w;
    }

    // The parent is set first, so a control moved from elsewhere leaves its old place. In a group
    // without a layout it only changes its parent and gets no position.
    void Add(QWidget* group, QWidget* w) {
        w->setParent(group);
        if (group->layout()) {
            if (auto* box = qobject_cast<QBoxLayout*>(group->layout())) {
                // If the last entry is a spacer, the control goes in front of it, so that the
                // stretch stays at the end. With three entries of which the last is a spacer, the
                // insert position is 2.
                const int stretch = box->count() > 0 && box->itemAt(box->count() - 1)->spacerItem() ? 1 : 0;
                box->insertWidget(box->count() - stretch, w);
            } else {
                group->layout()->addWidget(w);
            }
        }
    }
};

// The object name is set here because later access goes through findChild with that name. The
// widget has no parent until it is put into a group.
template <class T> T* Make(const char* name) {
    auto* w = new T;
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// Chooses the widget by the row's kind and names it after the row. The caption reaches check
// boxes, radio groups and captioned edits. Combo boxes and plain edits do not show it; where they
// have a caption, CaptionOnLeft adds it at the end of BuildSettingPages.
QWidget* MakeRowControl(const MirrorRow& row) {
    // No caption of its own: the field's name in words, never the object name.
    const QString caption = row.caption ? QString::fromLatin1(row.caption) : FieldWords(row);
    switch (row.kind) {
    case RowKind::Flag: {
        auto* c = Make<QCheckBox>(row.control);
        c->setText(caption);
        return c;
    }
    case RowKind::Index: {
        auto* c = Make<QComboBox>(row.control);
        c->addItems(Items(row.items));
        return c;
    }
    case RowKind::Radio: {
        auto* g = Make<ui::RadioGroup>(row.control);
        g->setTitle(caption);
        g->SetItems(Items(row.items));
        return g;
    }
    default:
        break;
    }
    QLineEdit* edit;
    QWidget* w;
    // Both branches leave the inner line edit in edit and the widget to be placed in w, so the
    // length limits below work for either form.
    if (IsLabeled(QString::fromLatin1(row.control))) {
        // A file's name takes its group's width under its caption.
        const bool fileName = std::strcmp(row.control, "ParaIniFileLabeledEdit") == 0;
        auto* e = new ui::LabeledEdit(caption, nullptr,
                                      fileName ? ui::LabeledEdit::LabelPosition::Above
                                               : ui::LabeledEdit::LabelPosition::Left);
        e->setObjectName(QString::fromLatin1(row.control));
        edit = e->Edit();
        w = e;
    } else {
        edit = Make<QLineEdit>(row.control);
        w = edit;
    }
    // Text fields keep their terminating zero; a hex16 text has room for 13.
    if (row.kind == RowKind::Text) edit->setMaxLength(row.size - 1);
    // The same limit as the cut in Hex16FromText, so nothing the user can see typed is ignored by
    // the parse.
    if (row.kind == RowKind::Hex16) edit->setMaxLength(13);
    return w;
}

// Returns the line edit itself in both cases, for settings such as the width that belong to it and
// not to its caption.
QLineEdit* EditNamed(QWidget* root, const char* name) {
    const QString n = QString::fromLatin1(name);
    if (auto* e = root->findChild<ui::LabeledEdit*>(n)) return e->Edit();
    return root->findChild<QLineEdit*>(n);
}

// Moves beside to the right of control, on control's line: into the row
// that holds control (a captioned control's), or into a row of its own that
// takes control's place in its column (the control keeps the row's width).
void PlaceOnTheRight(QWidget* control, QWidget* beside) {
    if (!control || !beside) return;
    auto* own = qobject_cast<QBoxLayout*>(control->parentWidget() ? control->parentWidget()->layout() : nullptr);
    // Goes on only when the parent's own box layout holds the control directly. In a grid or a
    // nested layout both widgets stay where they are.
    if (!own || own->indexOf(control) < 0) return;
    if (auto* from = qobject_cast<QBoxLayout*>(beside->parentWidget() ? beside->parentWidget()->layout() : nullptr))
        from->removeWidget(beside);
    // Read before the moves, because setParent hides a widget in Qt. Without these two values a
    // visible control would vanish, or one hidden on purpose could not be told apart afterwards.
    const bool shown = !beside->isHidden(), controlShown = !control->isHidden();
    // A control that already stands in a horizontal row, as one with a caption on its left does,
    // needs no new row: the other widget is inserted just behind it.
    if (own->direction() == QBoxLayout::LeftToRight) {
        beside->setParent(control->parentWidget());
        own->insertWidget(own->indexOf(control) + 1, beside);
    } else {
        auto* row = new QWidget(control->parentWidget());
        row->setObjectName(control->objectName() + QStringLiteral("Row"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        // Taken before the control leaves the layout; afterwards its index would be -1 and the new
        // row would lose the place.
        const int at = own->indexOf(control);
        own->removeWidget(control);
        control->setParent(row);
        beside->setParent(row);
        // The stretch of 1 gives spare width to the control, while the widget beside it keeps its
        // own size.
        line->addWidget(control, 1);
        line->addWidget(beside);
        own->insertWidget(at, row);
        control->setVisible(controlShown);
    }
    beside->setVisible(shown);
}

// What the drive is given, shown whole: each identity edit of "Device
// Setting" is as wide as its field's characters need in the programs' font
// (the model number's 40, the drive's field; the masks' widest character,
// '%'; capitals and digits for the others); so are QC's checks of the
// drive's model and serial numbers. A longer value, which the field does
// not hold, shows its start.
void FitDriveTextEdits(QWidget* root) {
    // The default sample for the width; the two mask edits name their own, as they hold mostly one
    // character.
    const QString capitals = QString::fromLatin1(ui::kCapitalsAndDigits);
    // An entry with 0 characters uses the edit's length limit, which MakeRowControl took from the
    // record field, so the width follows the field. The model and serial number entries use the
    // lengths of the drive's identify data instead.
    const struct {
        const char* name;
        int chars; // 0: the edit's own limit
        const char* sample;
    } edits[] = {
        {"FirmwareVerLabeledEdit", 0, nullptr}, {"ModelNumLabeledEdit", static_cast<int>(nvme_id_ctrl::MN_LEN), nullptr},
        {"SerialNumberLabeledEdit", 0, nullptr}, {"TargetSN_LabE", 0, nullptr},
        {"SerialNumMaskStringEdit", 0, "%"},     {"MaxSNEdit", 0, nullptr},
        {"OUILabeledEdit", 0, nullptr},          {"EUI64LabeledEdit", 0, nullptr},
        // QC's checks of what a drive reports: its model number, the
        // pattern its serial number is held against and the mask of that
        // pattern (mostly '#', the counted places).
        {"ModelNumberCheckLabeledEdit", static_cast<int>(nvme_id_ctrl::MN_LEN), nullptr},
        {"SNPatternLabeledEdit", static_cast<int>(nvme_id_ctrl::SN_LEN), nullptr},
        {"SNMaskLabeledEdit", static_cast<int>(nvme_id_ctrl::SN_LEN), "#"},
    };
    // A name that is not found is passed over. Only the least width is set, so the layout may
    // still make an edit wider.
    for (const auto& e : edits)
        if (QLineEdit* edit = EditNamed(root, e.name))
            edit->setMinimumWidth(ui::EditWidthForChars(edit, e.chars ? e.chars : edit->maxLength(),
                                                        e.sample ? QString::fromLatin1(e.sample) : capitals));
}

// "Test Items": the item list and the tool type on the left, the MPT and
// SORT options beside them; below the list the preformat source (MPT) or,
// at its left edge, the two erase groups (SORT). QC's checks stand beside
// the list in a grid of their own with 6-pixel gaps (QCCheckGroupsPanel,
// shown in QC only), where the model number check's edit has room for 40
// characters. The groups no tool type shows, and MDI's, follow below.
template <class GroupOf> void ArrangeTestItemsPage(QGridLayout* page, GroupOf group) {
    // Takes a widget out of the page's grid before adding it to a cell. Without this a group would
    // stay in the cell it got when it was made as well. For a widget that no layout holds yet, the
    // removal does nothing.
    const auto place = [page](QGridLayout* grid, QWidget* w, int row, int column, int rows = 1, int columns = 1) {
        page->removeWidget(w);
        grid->addWidget(w, row, column, rows, columns, Qt::AlignTop);
    };
    QWidget* content = page->parentWidget();
    // Finds the two radio groups that are not in kGroups and so cannot be fetched through group.
    // They have to be children of the page's content by now.
    const auto named = [content](const char* name) { return content->findChild<QWidget*>(QString::fromLatin1(name)); };
    place(page, group("TestItemGroupBox"), 0, 0);
    place(page, group("FlashModuleGroupBox"), 0, 1);
    place(page, group("FlashInterfaceGroupBox"), 0, 2);
    place(page, group("CheckCalibrationGroupBox"), 0, 3);
    // The two choices and the erase group take rows 1 to 3 of the first column, each below the
    // other, so hiding one does not disturb the rest of the page.
    place(page, named("PFormatRadioGroup"), 1, 0);
    place(page, named("EraseAllRadioGroup"), 2, 0);
    place(page, group("EraseAllBlocksGroupBox"), 3, 0);
    auto* qc = new QWidget(content);
    qc->setObjectName(QStringLiteral("QCCheckGroupsPanel"));
    auto* grid = new QGridLayout(qc);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Cell and span of each check. The serial number group spans rows 2 and 3 on the left, next to
    // the two groups that stand in those rows on the right; the first and last entries take both
    // columns.
    const struct {
        const char* name;
        int row, column, rows, columns;
    } checks[] = {{"ModelNumberCheckGroupBox", 0, 0, 1, 2},     {"FirmwareVersionCheckGroupBox", 1, 0, 1, 1},
                  {"IDEMACapacityCheckGroupBox", 1, 1, 1, 1},   {"SerialNumberCheckGroupBox", 2, 0, 2, 1},
                  {"RWTestPercentageGroupBox", 2, 1, 1, 1},     {"WriteTestFullGroupBox", 3, 1, 1, 1},
                  {"RWTestFullGroupBox", 4, 0, 1, 1},           {"CheckTemperatureGroupBox", 4, 1, 1, 1},
                  {"PowerOnCountCheckGroupBox", 5, 0, 1, 1},    {"FlashIDCheckGroupBox", 5, 1, 1, 1},
                  {"SampleInfomationGroupBox", 6, 0, 1, 2}};
    for (const auto& c : checks)
        place(grid, group(c.name), c.row, c.column, c.rows, c.columns);
    // Covers rows 0 to 3 and columns 1 to 3, the same cells as the flash module, interface and
    // calibration groups. The two sets overlap if both are visible, so code that shows this panel
    // has to hide those groups.
    page->addWidget(qc, 0, 1, 4, 3, Qt::AlignTop | Qt::AlignLeft);
    // Starts hidden for that reason; the groups inside are children of the panel and stay out of
    // sight with it.
    qc->hide();
    int n = 0;
    for (const char* name : {"DeviceSettingGroupBox", "CheckSmartidGroupBox", "FullFWNameCheckGroupBox",
                             "SectorsCheckGroupBox", "InnerFwVersionCheckGroupBox", "InitialzationCheckGroupBox",
                             "CheckPCIeGroupBox", "NGUIDCheckGroupBox", "PSIDCheckGroupBox"}) {
        // Begins at row 4 because the blocks above use rows 0 to 3. The nine groups run four to a
        // row, so the ninth, n = 8, stands alone in row 6.
        place(page, group(name), 4 + n / 4, n % 4);
        ++n;
    }
}

} // namespace

void BuildSettingPages(QWidget* pageControl) {
    // The argument has to be a tab widget that already has its pages, since the groups are placed
    // by tab index and no page is added here.
    auto* tabs = qobject_cast<QTabWidget*>(pageControl);
    PageBuilder b{pageControl->window(), {}, {}, {}};
    // Makes the groups in table order before any control exists, so their cells follow kGroups and
    // not the order in which rows first mention them. It also gives a box to groups that have no
    // row, such as the die map.
    for (const MirrorGroup& g : kGroups)
        b.Group(tabs, g.name);
    // Adds a control to a group or window panel by name. For a name that neither the table nor the
    // window knows, nothing is placed, which matters for the bottom panel and the tool bar panel
    // when the pages are built alone.
    auto put = [&](const char* group, QWidget* w) {
        if (QWidget* g = b.Group(tabs, group)) b.Add(g, w);
    };
    // The order of the tables decides the order of controls in a group that several tables share.
    // In the timing group the sweep edits come first, since the timing controls are added further
    // down.
    for (auto rows : {IdentityRows(), SysStep2Rows(), ItemOptionRows(), QcRows(), MdiRows(), SysFeatureRows(),
                      SortRows(), ThermalRows(), BoardRows(), DetailRows(), OtherShownRows()})
        for (const MirrorRow& row : rows)
            put(row.group, MakeRowControl(row));

    // DRAM types: "None", the x16 parts single and doubled for DDR3, DDR4
    // and LP, the same for the x32 parts, and the FPGA part.
    {
        // The list has to line up with DramSizeForIndex. After "None" come 2 widths times 3 kinds
        // times 4 sizes times 2, which is 48 items, so item 25 is DDR3_64M32 and its size there is
        // 256. Changing the nesting of the loops would give stored indexes another meaning.
        QStringList dram{QStringLiteral("None")};
        for (const char* width : {"16", "32"})
            for (const char* kind : {"DDR3", "DDR4", "LP"})
                for (const char* size : {"64M", "128M", "256M", "512M"})
                    for (const char* twice : {"", "*2"})
                        if (dram.size() < kDramTypeCount - 1)
                            dram << QStringLiteral("%1_%2%3%4")
                                        .arg(QLatin1String(kind), QLatin1String(size), QLatin1String(width),
                                             QLatin1String(twice));
        // Becomes item 49 and completes kDramTypeCount. It lies past the end of the size table,
        // which answers 128 for it.
        dram << QStringLiteral("FPGA_DEN4G");
        // Found by name, so the row tables must already have been turned into controls and placed
        // in their groups.
        pageControl->findChild<QComboBox*>(QStringLiteral("DramTypeComboBox"))->addItems(dram);
    }

    // Controls the operations use beside the rows.
    auto check = [&](const char* group, const char* name, const char* caption) {
        auto* c = Make<QCheckBox>(name);
        c->setText(QString::fromLatin1(caption));
        put(group, c);
        return c;
    };
    // A null item list leaves the box empty for other code to fill.
    auto combo = [&](const char* group, const char* name, const char* items) {
        auto* c = Make<QComboBox>(name);
        c->addItems(Items(items));
        put(group, c);
        return c;
    };
    // Returns the whole LabeledEdit, so that a caller can go on to its inner edit, for instance to
    // make it read-only.
    auto labeled = [&](const char* group, const char* name, const char* caption) {
        auto* e =
            new ui::LabeledEdit(QString::fromLatin1(caption), nullptr, ui::LabeledEdit::LabelPosition::Left);
        e->setObjectName(QString::fromLatin1(name));
        put(group, e);
        return e;
    };
    auto radio = [&](const char* group, const char* name, const char* caption, const char* items) {
        auto* g = Make<ui::RadioGroup>(name);
        g->setTitle(QString::fromLatin1(caption));
        g->SetItems(Items(items));
        put(group, g);
        return g;
    };

    auto label = [&](const char* group, const char* name) {
        QLabel* l = Make<QLabel>(name);
        put(group, l);
        return l;
    };
    auto* list = Make<QListWidget>("FunCheckListBox");
    put("TestItemGroupBox", list);
    // The index of the chosen tool type follows this order: MPT 0, SORT 1, QC 2, MDI 3.
    radio("TestItemGroupBox", "ToolTypeRadioGroup", "Tool Type", "MPT|SORT|QC|MDI");
    // The preformat source and the erase choice are groups of the page of
    // their own (placed below with the page's other groups), not parts of
    // "Erase Blocks", which MPT hides.
    for (auto [name, caption, items] :
         {std::tuple{"PFormatRadioGroup", "Preformat", "Factory BB|Inherit FW BB|Erase Search|Inherit RDT|Auto Inherit"},
          std::tuple{"EraseAllRadioGroup", "Erase", "Erase All Blocks|Only Erase Result Blocks"}}) {
        auto* g = Make<ui::RadioGroup>(name);
        g->setTitle(QString::fromLatin1(caption));
        g->SetItems(Items(items));
        // Made children of the page's content but not yet put into a layout. ArrangeTestItemsPage
        // finds them there by name and gives them their cells.
        g->setParent(b.Group(tabs, "TestItemGroupBox")->parentWidget());
    }
    check("EraseAllBlocksGroupBox", "CheckEraseAllBBNumCheckBox", "Check Erase All BB Num");
    check("EraseAllBlocksGroupBox", "InheritSort_CB", "Inherit Sorting");
    combo("CheckCalibrationGroupBox", "CheckCalibrationModeComboBox",
          "GDP|RDT|Inherit RDT|Inherit FW|Auto Inherit");
    combo("CapacitySettingGroupBox", "CapacitySettingComboBox", nullptr);
    auto* caps = Make<QListWidget>("CapacityCheckListBox");
    for (const char* c :
         {"Auto", "8",   "16",  "32",   "60",   "64",   "120",  "128",  "240",  "250",  "256", "480",
          "500",  "512", "960", "1000", "1024", "1920", "2000", "2048", "3840", "4000", "4096"}) {
        // Passing the list to the constructor appends the item and hands over its ownership.
        auto* item = new QListWidgetItem(QString::fromLatin1(c), caps);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Needed even though unchecked looks like the default: Qt draws an item's check box only
        // once a check state has been set.
        item->setCheckState(Qt::Unchecked);
    }
    put("CapControlGroupBox", caps);
    // The design gives these no caption: the field's name in words.
    for (auto [n, caption] : {std::pair{"ChannelLabeledEdit", "Channel"}, std::pair{"BankLabeledEdit", "Bank"},
                              std::pair{"PlaneLabeledEdit", "Plane"}})
        labeled("ModuleInfoGroupBox", n, caption)->Edit()->setReadOnly(true);
    auto* memo = Make<QPlainTextEdit>("FlashInfoMemo");
    // For display only; the text can still be selected and copied.
    memo->setReadOnly(true);
    put("ModuleInfoGroupBox", memo);
    // The timing controls: the main window makes them with their handlers
    // (the flash part's side); the page takes them into its group. Alone
    // (without the window) the page makes its own.
    auto adopt = [&](const char* name) {
        // Searches the whole window, so a control the window made beforehand is moved here as the
        // same object and its connections stay in force. The window therefore has to create its
        // timing controls before it calls this function.
        QWidget* w = pageControl->window()->findChild<QWidget*>(QString::fromLatin1(name));
        if (w) put("GroupBox12", w);
        return w != nullptr;
    };
    if (!adopt("TMCBestNote_String")) put("GroupBox12", Make<QLineEdit>("TMCBestNote_String"));
    if (!adopt("BestClockComboBox")) {
        // The clocks are filled in only for a box made here. An adopted one keeps the items its
        // maker gave it.
        QStringList clocks;
        for (int c : kBestClocks)
            clocks << QString::number(c);
        combo("GroupBox12", "BestClockComboBox", nullptr)->addItems(clocks);
    }
    // Made empty in the stand-alone case, as the choices depend on the flash part. An empty combo
    // box has index -1, which code reading it has to expect.
    if (!adopt("ODTComboBox")) combo("GroupBox12", "ODTComboBox", nullptr);
    if (!adopt("BestTypeComboBox")) combo("GroupBox12", "BestTypeComboBox", nullptr);
    if (!adopt("SetTMCtoARRAY")) {
        auto* saveTmc = Make<QPushButton>("SetTMCtoARRAY");
        saveTmc->setText(QStringLiteral("Save TMC"));
        put("GroupBox12", saveTmc);
    }
    check("TCGSettingGroupBox", "EnableTCGChk", "Enable TCG");
    // Built as designed, with no action of its own.
    check("ThermalGroupBox", "ThermalSettingCheckBox", "Thermal Setting");
    // The QC PSID check's source, as NGUID's, built with no action and no
    // setting behind it.
    radio("PSIDCheckGroupBox", "PSIDCheckRadioGroup", "Source", "Pattern|Barcode")->SetItemIndex(0);
    check("GroupBox7", "En_LEDSetting_CB", "LED Setting");
    for (auto [group, prefix] :
         {std::pair{"GroupBox9", "Running"}, {"GroupBox10", "Pass"}, {"GroupBox11", "Fail"}})
        for (auto [suffix, caption] :
             {std::pair{"_Light_RB", "Light"}, {"_Dark_RB", "Dark"}, {"_Blinking_RB", "Blinking"}}) {
            // Qt makes radio buttons of one parent exclusive, so the separate group boxes allow
            // one choice each for running, pass and fail. The order Light, Dark, Blinking matches
            // the button numbers 0, 1 and 2 of PackLedFeature. Names are joined from both parts,
            // as in "Pass_Dark_RB".
            auto* r = new QRadioButton(QString::fromLatin1(caption));
            r->setObjectName(QString::fromLatin1(prefix) + QString::fromLatin1(suffix));
            put(group, r);
        }
    for (const char* n : {"RVQBinColor_S", "RVQBinColor_C", "RVQBinColor_A"}) {
        auto* p = Make<QLabel>(n);
        // Without it a label does not paint its background, and a colour set in its palette would
        // not show.
        p->setAutoFillBackground(true);
        // The label has no text, so without a least size the layout could shrink it to nothing.
        p->setMinimumSize(40, 20);
        put("RVQBinColor_GB", p);
    }
    // Indexed by the ID minus one, so entries must stay in ID order; a new one also needs the loop
    // limit below raised.
    static const char* const kSmartNames[29] = {"Critical Warning",
                                                "Composite Temperature",
                                                "Available Spare",
                                                "Available Spare Threshold",
                                                "Percentage Used",
                                                "Data Units Read",
                                                "Data Units Written",
                                                "Host Read Commands",
                                                "Host Write Commands",
                                                "Controller Busy Time",
                                                "Power Cycle",
                                                "Power On Hours",
                                                "Unsafe Shutdowns",
                                                "Media and Data Integrity Errors",
                                                "Number of Error Information Log Entries",
                                                "Warning Composite Temperature Time",
                                                "Critical Composite Temperature Time",
                                                "Temperature Sensor 1",
                                                "Temperature Sensor 2",
                                                "Temperature Sensor 3",
                                                "Temperature Sensor 4",
                                                "Temperature Sensor 5",
                                                "Temperature Sensor 6",
                                                "Temperature Sensor 7",
                                                "Temperature Sensor 8",
                                                "Thermal Management Temperature 1 Transition Count",
                                                "Thermal Management Temperature 2 Transition Count",
                                                "Total Time For Thermal Management Temperature 1",
                                                "Total Time For Thermal Management Temperature 2"};
    for (int nn = 1; nn <= 29; ++nn) {
        // Two upper-case hex digits, used in both the text and the object name: ID 10 becomes
        // "0A", the box "Smart_ID0A_CheckBox" and the caption " 0x0A Controller Busy Time". Code
        // looking up a box has to format the number the same way.
        const QString hex = QString::number(nn, 16).rightJustified(2, u'0').toUpper();
        auto* c =
            new QCheckBox(QStringLiteral(" 0x%1 %2").arg(hex, QString::fromLatin1(kSmartNames[nn - 1])));
        c->setObjectName(QStringLiteral("Smart_ID%1_CheckBox").arg(hex));
        put("SMARTIDSettingGroupBox", c);
    }
    // Captions: the field's name in words, never the object name.
    for (auto [n, caption] : {std::pair{"DN_FWVersionLabeledEdit", "FW Version"},
                              {"DN_ModelNumberLabeledEdit", "Model Number"},
                              {"DN_SerialNumberLabeledEdit", "Serial Number"},
                              {"DN_FlashVendorLabeledEdit", "Flash Vendor"},
                              {"DN_FlashTypeLabeledEdit", "Flash Type"},
                              {"DN_IDEMACapacityLabeledEdit", "IDEMA Capacity"},
                              {"DN_PreformatLabeledEdit", "Preformat"},
                              {"DN_CENumberLabeledEdit", "CE Number"},
                              {"DN_RDTVersionLabeledEdit", "RDT Version"},
                              {"DN_FlashIDLabeledEdit", "Flash ID"}})
        labeled("GroupBox2", n, caption)->Edit()->setReadOnly(true);
    // This value comes from the record and is not stored back, so typing into it is turned off.
    pageControl->findChild<ui::LabeledEdit*>(QStringLiteral("SysBlockQntyLabeledEdit"))
        ->Edit()
        ->setReadOnly(true);
    {
        auto* set = Make<QPushButton>("CalcIDEMAtoRatioButton");
        set->setText(QStringLiteral("Set"));
        put("IDEMAGroupBox", set);
        auto* restore = Make<QPushButton>("RestoreDefaultRatioButton");
        restore->setText(QStringLiteral("Restore"));
        put("IDEMAGroupBox", restore);
        labeled("IDEMAGroupBox", "Capacity1024LabeledEdit", "(1024)")->Edit()->setReadOnly(true);
        labeled("IDEMAGroupBox", "Capacity1000LabeledEdit", "(1000)")->Edit()->setReadOnly(true);
        // Closed to typing, but their rows are Decimal and the text is still copied to the record.
        // A value that code puts into these edits is therefore stored with its block.
        for (const char* n : {"ReservedRatioLabeledEdit", "DefectRatioLabeledEdit"})
            pageControl->findChild<ui::LabeledEdit*>(QString::fromLatin1(n))->Edit()->setReadOnly(true);
    }
    {
        auto* refresh = Make<QPushButton>("RefreshSNButton");
        refresh->setText(QStringLiteral("Refresh SN"));
        put("CommonGroupBox", refresh);
        // Created here among the other controls of the group and moved beside their edits further
        // down, once those have their caption rows.
        for (const char* n : {"mask_count_lab", "startSN_count_lab", "MaxSN_count_lab"})
            label("CommonGroupBox", n);
    }
    {
        // Die boxes per channel and CE (CE 4..7 only ever cleared), LUN boxes below each.
        QWidget* dieGroup = b.Group(tabs, "DieMapGroupBox");
        // Has no parent yet; addLayout below makes it part of the group's vertical layout and
        // passes on its ownership.
        auto* grid = new QGridLayout;
        qobject_cast<QBoxLayout*>(dieGroup->layout())->addLayout(grid);
        // A cell: the die box and its LUN boxes in a row, the LUN choice's
        // marks (the main window's) below the LUN boxes, so the map of eight
        // channels fits the page's width.
        for (int e = 0; e < 8; ++e)
            for (int c = 0; c < 8; ++c) {
                // One small widget per die position, so that hiding it removes the die box
                // together with its LUN boxes.
                auto* cell = new QWidget(dieGroup);
                auto* row = new QGridLayout(cell);
                row->setContentsMargins(0, 0, 0, 0);
                row->setHorizontalSpacing(2);
                row->setVerticalSpacing(1);
                auto* die = new QCheckBox(cell);
                // Channel first, then CE, then the LUN: channel 2, CE 1 is "DieMapCheckBox21", and
                // its LUN 3 is "Lun_CB_213". The numbers have one digit each, which keeps the
                // joined names unambiguous.
                die->setObjectName(QStringLiteral("DieMapCheckBox%1%2").arg(c).arg(e));
                row->addWidget(die, 0, 0);
                for (int l = 0; l < 4; ++l) {
                    auto* lun = new QCheckBox(cell);
                    lun->setObjectName(QStringLiteral("Lun_CB_%1%2%3").arg(c).arg(e).arg(l));
                    row->addWidget(lun, 0, 1 + l);
                }
                // CE picks the row and channel the column, the reverse of the order in the names.
                grid->addWidget(cell, e, c);
                // Hidden but still created, so code that walks all eight CEs by name finds each
                // box.
                if (e >= 4) cell->hide();
            }
        for (int e = 0; e < 4; ++e)
            for (auto [suffix, caption] : {std::pair{"_C", "V"}, {"_UC", "X"}}) {
                auto* button = new QPushButton(QString::fromLatin1(caption), dieGroup);
                button->setObjectName(QStringLiteral("AllCE%1").arg(e) + QString::fromLatin1(suffix));
                // Carries the CE number on the button, so one handler can serve them all without
                // parsing object names.
                button->setProperty("Tag", e);
                // As wide as its letter needs, not the style's least push-button width.
                button->setFixedWidth(button->fontMetrics().horizontalAdvance(QLatin1Char('W')) * 3);
                // The second character of the ending tells the two apart: "_C" goes to column 8
                // and "_UC" to column 9, just right of the channels in columns 0 to 7.
                grid->addWidget(button, e, suffix[1] == 'C' ? 8 : 9);
            }
        // Its own row of the page, below the flash part and the timing.
        if (auto* page = qobject_cast<QGridLayout*>(dieGroup->parentWidget()->layout());
            page && page->indexOf(dieGroup) >= 0) {
            // The group got row 0, column 2 when it was made as the third group of its page. It
            // has to leave that cell before it can span the row below.
            page->removeWidget(dieGroup);
            page->addWidget(dieGroup, 1, 0, 1, 4, Qt::AlignTop | Qt::AlignLeft);
            // What the map needs beyond the two groups above it goes to the
            // empty columns, not to those groups.
            page->setColumnStretch(3, 1);
        }
    }
    {
        labeled("CheckSmartidGroupBox", "QCCheckSmartID_IDLabeledEdit", "ID (0x)");
        labeled("CheckSmartidGroupBox", "QCCheckSmartID_BehaveLabeledEdit", "Behave");
        labeled("CheckSmartidGroupBox", "QCCheckSmartID_ValueLabeledEdit", "Value");
        auto* lists = radio("CheckSmartidGroupBox", "CheckSmartIDRadioGroup", "", "STD|PRI");
        lists->SetItems(Items("STD|PRI"), 2);
        // Selects STD, so one of the two lists is chosen from the start.
        lists->SetItemIndex(0);
        for (auto [name, caption] : {std::pair{"CheckSmartIDAddButton", "ADD"},
                                     {"CheckSmartIDDelButton", "DEL"},
                                     {"CheckSmartIDResetButton", "RESET"}}) {
            auto* button = Make<QPushButton>(name);
            button->setText(QString::fromLatin1(caption));
            put("CheckSmartidGroupBox", button);
        }
        // Each list under its label: "STD " (its blank as designed) and "PRI".
        for (auto [name, labelName, caption] :
             {std::tuple{"CheckSmartIDMemo_STD", "CheckSmartIDLabel_STD", "STD "},
              std::tuple{"CheckSmartIDMemo_PRI", "CheckSmartIDLabel_PRI", "PRI"}}) {
            auto* memo = Make<QPlainTextEdit>(name);
            memo->setReadOnly(true);
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // Made just before the memo is put into the group, because the order of adding is the
            // order from top to bottom.
            QLabel* over = label("CheckSmartidGroupBox", labelName);
            over->setText(QString::fromLatin1(caption));
            over->setBuddy(memo);
            put("CheckSmartidGroupBox", memo);
        }
    }
    label("SysBlockSettingGroupBox", "FullFWNameLabel");
    label("CommonGroupBox", "OrderNumberLabel");
    // The tool bar's setting panels, shown whole wherever the window puts
    // their box (ToolBarValuesPanel).
    label("ToolBarValuesPanel", "FullFWNamePanel");
    label("ToolBarValuesPanel", "OrderNumberPanel");
    label("ToolBarValuesPanel", "ToolModePanel");
    check("BottomPanel", "EnSaveDiskResult_CB", "Save Disk Result");
    // Captions of the edits and selectors the design leaves without one,
    // named as the settings name what they hold (the NGUID and PSID
    // selectors get theirs where they are made).
    for (auto [name, caption] : {std::pair{"SerialNumMaskStringEdit", "SN Mask"},
                                 {"MaxSNEdit", "End SN"},
                                 {"SNInputComboBox", "SN Input"},
                                 {"SNLengthSpinEdit", "SN Length"},
                                 {"BestLoopEdit", "Sweep Loop"},
                                 {"TMCBestNote_String", "Note"},
                                 {"BestClockComboBox", "Clock (MHz)"},
                                 {"ODTComboBox", "ODT"},
                                 {"BestTypeComboBox", "Profile"},
                                 {"SerialNumberCheckLengthSpinEdit", "SN Check Length"},
                                 {"FastSLCLevel_Comb", "SLC Custom Page Level"},
                                 {"FastNonSLCLevel_Comb", "TLC Custom Page Level"}})
        ui::CaptionOnLeft(pageControl->findChild<QWidget*>(QString::fromLatin1(name)),
                          QString::fromLatin1(caption));
    // What the mask's two marks stand for, below the mask.
    if (auto* mask = pageControl->findChild<QWidget*>(QStringLiteral("SerialNumMaskStringEdit"))) {
        // The caption step above has put the mask into a row of its own, so the mask's parent is
        // that row and the group's layout is one level higher. Run before that step, this would
        // find the group box itself and look for it in the layout of the page.
        QWidget* maskRow = mask->parentWidget();
        auto* column = maskRow && maskRow->parentWidget()
                           ? qobject_cast<QBoxLayout*>(maskRow->parentWidget()->layout())
                           : nullptr;
        auto* marks = new QWidget(maskRow ? maskRow->parentWidget() : nullptr);
        marks->setObjectName(QStringLiteral("MaskMarksRow"));
        auto* line = new QHBoxLayout(marks);
        line->setContentsMargins(0, 0, 0, 0);
        for (auto [name, caption] : {std::pair{"CountNumberMaskLabel", "#: Count Number Mask"},
                                     std::pair{"DateMaskLabel", "%: Date Mask"}}) {
            auto* l = new QLabel(QString::fromLatin1(caption), marks);
            l->setObjectName(QString::fromLatin1(name));
            line->addWidget(l);
        }
        // Takes up the rest of the line, so the two labels stay together at the left.
        line->addStretch();
        // Inserted only when the row really stands in a vertical or horizontal box layout; the
        // index plus one puts the marks directly behind it.
        if (column && column->indexOf(maskRow) >= 0)
            column->insertWidget(column->indexOf(maskRow) + 1, marks);
    }
    // Each length counter on its edit's line, on the edit's right: the mask's,
    // the start value's and the end value's each count their own edit.
    for (auto [name, counter] : {std::pair{"SerialNumMaskStringEdit", "mask_count_lab"},
                                 {"SerialNumberLabeledEdit", "startSN_count_lab"},
                                 {"MaxSNEdit", "MaxSN_count_lab"}})
        if (auto* label = pageControl->findChild<QLabel*>(QString::fromLatin1(counter))) {
            // Room for a count of two digits, whatever the row leaves it.
            label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("(99)")) + 2);
            // Keeps the label from growing into the width meant for the edit.
            label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
            // Has to follow the captions: the mask and the end value already stand in a caption
            // row and get the counter there, while the start value, a captioned edit of its own,
            // is wrapped in a new row.
            PlaceOnTheRight(pageControl->findChild<QWidget*>(QString::fromLatin1(name)), label);
        }
    // The advance thresholds' edits, captioned as their rows name them.
    for (const MirrorRow& row : SortRows())
        if (row.kind == RowKind::Advance)
            ui::CaptionOnLeft(pageControl->findChild<QWidget*>(QString::fromLatin1(row.control)),
                              QString::fromLatin1(row.caption));
    // Comes after all edits exist, since it finds them by name and reads the length limits they
    // were given when they were made.
    FitDriveTextEdits(pageControl);
    // Built hidden, as designed: no check reads it.
    pageControl->findChild<QWidget*>(QStringLiteral("MountTimeCheckBox"))->hide();
    // Called late because it moves groups made from the table and the two radio groups made above.
    // Grid returns the page's existing layout here, and Group the existing boxes.
    ArrangeTestItemsPage(b.Grid(tabs, 3), [&](const char* name) { return b.Group(tabs, name); });
    // "Device Setting" in the page's width: the identity's column (as tall
    // as its rows), the capacity and NGUID beside it, PSID below both.
    {
        QWidget* common = b.Group(tabs, "CommonGroupBox");
        QWidget* psid = b.Group(tabs, "PSIDSettingGroupBox");
        if (auto* page = qobject_cast<QGridLayout*>(common->parentWidget()->layout());
            page && page->indexOf(common) >= 0 && page->indexOf(psid) >= 0) {
            // Both groups got cells in the first row when they were made, in columns 0 and 3. They
            // are taken out first, while the capacity and NGUID groups keep columns 1 and 2 of
            // that row.
            page->removeWidget(common);
            page->removeWidget(psid);
            // Spanning two rows lets the tall identity group stand beside both the first row and
            // PSID; otherwise its height would push PSID far down.
            page->addWidget(common, 0, 0, 2, 1, Qt::AlignTop);
            page->addWidget(psid, 1, 1, 1, 2, Qt::AlignTop);
            // What the identity's column needs beyond the first row goes
            // below PSID.
            page->setRowStretch(1, 1);
        }
    }
}

} // namespace qd::lineforge
