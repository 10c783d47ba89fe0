// The setting records of the tool. Every record is one static instance, zero
// at program start. The settings readers fill them field by field; the drive
// procedures read them. Integers are kept in the widths the settings file's
// keys are stored in (a wider key value keeps its low byte or word); texts
// are zero-terminated character fields filled through qd::CopyText.
//
// Nothing depends on the records' total size or packing: byte layouts that
// reach a drive or a file are written by explicit serialisers.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

// Die-map dimensions of the settings: channel, CE and LUN positions.
constexpr int DIE_MAP_CHANNELS = 8;
constexpr int DIE_MAP_CES = 4;
constexpr int DIE_MAP_LUNS = 4;
constexpr int DIE_MAP_POSITIONS = DIE_MAP_CHANNELS * DIE_MAP_CES;

// PCI identifiers the identity settings default to (the controller maker's
// vendor ID and the controller's device ID).
constexpr uint16_t QRT_PCI_VENDOR_ID = 0x1F3A;
constexpr uint16_t QRT_PCI_DEVICE_ID = 0x8204;
constexpr uint16_t QRT_PCI_SUBSYS_ID = 0x1001;

// Board layout of the board file: eight parts.
struct PCB_PART {
    uint16_t W;
    uint16_t H;
    uint16_t T;
    uint16_t L;
    uint8_t M;
};
constexpr int PCB_PART_COUNT = 8;

// The settings block, fields in record order. Copied whole into each worker
// at START; the image pointers are shared by those copies.
struct AP_INI_STATE {
    // 1. Yield counters (the yield file, not the settings file).
    uint32_t TotalTestCount;
    uint32_t NumberOfPass;

    // 2. [Setting], first part.
    uint8_t MPVersion;
    uint32_t TimeOut; // watchdog period in milliseconds (the key is in minutes)
    uint8_t ConnectDevNum;
    uint8_t BarCodeInputMode;
    uint8_t BarCodeInputMaxCnt;
    uint8_t EnPSID;
    uint8_t EnNoCheckPartition;
    uint8_t EnDeleteVolumeBeforeMP;
    uint8_t DevicePanelStyle;
    uint8_t WindowSizeMode;
    uint8_t EnBriselSNtoEUI64;
    char TMCFolder[260];
    char PCBIniFolder[260];
    int8_t ToolMode; // 0 MPT, 1 SORT, 2 QC, 3 MDI
    uint8_t EnWatermark;
    uint8_t WatermarkLocation;
    char WatermarkString[80];
    char FWOneBinName[10];
    uint8_t EnCheckMPTRunTimes;
    uint32_t MaxRunTimes;
    uint8_t EnCheckEnterKey;
    uint8_t ToolModeSetting;
    uint8_t EnFastMode;       // [FwSetting]
    uint8_t EnLoaderFastMode; // [FwSetting]
    uint8_t EnCheckSLT;
    uint8_t EnSecondDownload;

    // 3. Test-item enables, indexed by the item rows of the error code table
    // (element 0 unused). Non-zero: enabled.
    uint32_t EnItem[TEST_ITEM_COUNT];

    // 4. Item options.
    uint8_t CheckRDTMode; // [FwSetting]
    uint8_t EnCheckFlashID;
    uint8_t CheckFlashMask;
    uint8_t EnCheckModuleCHCE;
    uint8_t CheckMaxTemperatureValue; // [CheckItems]
    uint8_t EnCheckSRAM;
    uint8_t EnCheckNandReset;
    uint8_t EnCheckDataPath;
    uint8_t EnCheckLDPC;
    uint8_t FlashTestDataPathThreshold;
    uint8_t EnCheckDQS;
    uint8_t FlashTestDQSValidRange;
    uint16_t FlashTestDQSValidTime;
    uint8_t FlashTestDQSValidLoop;
    uint32_t FlashTestDQSLoop;
    uint32_t FlashTestDataPathLoop;
    uint8_t EnCheckNandTime;
    uint8_t EnFlashTestVREFRead;
    uint8_t EnFlashTestVREFWrite;
    uint8_t EnKeepPFormatSetting; // [Setting]
    uint8_t EnSelectTMCParam;     // [Setting]
    char DRAMTestMode[30];

    // 5. Identity ([DeviceSetting]).
    char sDeviceSerialNum[MAX_SLOTS][22]; // per slot, from the serial-number entry
    char TargetSerialNum[22];
    char SerialNumString[22];
    char SerialNum[22];
    char FirmwareVer[10];
    char ModelNum[42];
    uint8_t SNInputMode;
    uint8_t EnMaxSN;
    char MaxSerialNum[22];
    uint8_t EnSNMountTime;
    char SNTimeString[10]; // built by the main window
    uint8_t SNLength;
    // Run engine, no key (the design's run flag, the byte after SNLength): 0
    // once the serial-number counter is exhausted; read from each worker's copy.
    uint8_t bSNAvailable;
    char OUI[8];
    char EUI64[18];
    uint8_t EnAutoIncrementEUI64; // [Setting]
    char MSID[34];
    uint16_t VendorID;
    uint16_t DeviceID;
    uint16_t SubSysVendorID;
    uint16_t SubSysID;
    uint16_t NVMeVendorID;
    uint16_t NVMeSubSysVendorID;
    uint16_t DefaultMaxHTT;   // [FwSetting]
    uint16_t DefaultMaxLTT;   // [FwSetting]
    uint16_t DITTMiniTemp;    // [FwSetting]
    uint8_t EnSSC;            // [FwSetting]
    uint8_t EnLoadSNFromFile; // [Setting]
    uint8_t EnRMDPortRemap;   // [Setting]

    // 6. Flash ([FlashSetting]).
    char ExtFlashFile[260];
    char FlashUniName[10];
    uint8_t Channel;
    uint8_t Bank;
    uint8_t FwBankSet[4];
    uint8_t FwChannelSet[8];
    uint8_t DefaultTiming;
    uint8_t BestTiming;
    uint16_t Clock;
    uint16_t DefClock;

    // 7. Die maps [channel][CE] (and [LUN]).
    uint8_t bChBankUI[DIE_MAP_CHANNELS][DIE_MAP_CES]; // DieReMap item: 0xFF none, else LUN mask
    uint8_t bDieStatus[DIE_MAP_CHANNELS][DIE_MAP_CES];
    uint8_t bDieStatusMultiLun[DIE_MAP_CHANNELS][DIE_MAP_CES][DIE_MAP_LUNS];
    uint8_t bOriDieMap[8][4];
    uint8_t bOriDieMapMultiLun[8][8];
    uint8_t bRemapDieMap[8][4];
    uint8_t bRemapDieMapMultiLun[8][8];

    // 8. Flash extras ([FlashSetting]).
    uint8_t SelectOnfi4;
    uint8_t SandiskBic4ChangeID;
    uint32_t Endurance;
    uint8_t FlashID8th;

    // 9. Firmware settings ([FwSetting]).
    uint16_t DefPercentage;
    uint16_t ResPercentage;
    uint8_t RemapEnable;
    uint8_t EnWriteProtectAbort;
    uint8_t EnWriteProtectGPIO;
    uint8_t EnQuickErase;
    uint8_t EnableUartOutput;
    uint8_t EnPowerState0;
    uint8_t EnPowerState1;
    uint8_t EnPowerState2;
    uint8_t EnPowerState3;
    uint8_t EnPowerState4;
    uint8_t ASPM_Mode;
    uint8_t EnASPM_L1_1;
    uint8_t EnASPM_L1_2;
    uint8_t SecurityMode;
    uint8_t CurSecuritySetting;
    uint8_t EnE2E;
    uint8_t ReadWriteLEDStatus;
    uint8_t IDLELEDStatus;
    uint8_t LEDLightSet;
    uint16_t LEDFreq;
    uint16_t EnFWLEDSetting;
    uint8_t FWBinMode;
    uint8_t EnDeviceSleep;
    uint8_t EnPowerLossDetect;
    uint8_t PowerLossDetectLevel;
    uint8_t EnPowerLossProtect;
    uint8_t EnDisableLBA48;
    uint8_t EnFactoryBad;
    uint8_t EnInheritFW;
    uint8_t EnEraseSearch;
    uint8_t EnInheritRDT;
    uint8_t EnInheritSorting;
    uint8_t EnAutoInherit;
    uint8_t EnTrimCmd;
    uint8_t EnKeepEraseCount;
    uint8_t EnKeepSmartInfo;
    uint8_t EnAllZeroDetect;
    uint8_t EnAsSSDATTO;
    uint8_t EnD0D3Sleep;
    uint16_t D0D3SleepTimer;
    uint16_t PCIeTimeOut;
    uint8_t EnExtendBlock;
    uint16_t IdleFlushTime;
    uint8_t EnQuenborSmartC7;
    uint16_t EnLDRAttriBit;
    uint8_t DisableHIPM;
    uint8_t DisableDIPM;
    uint8_t EnSPI;
    uint8_t EnSuperDie;
    uint8_t SuperDieGroup;
    uint8_t DisableSmartC2;
    uint8_t EnAssertionHang;
    uint8_t MPChannel;
    uint8_t MPBank;

    // 10. Derived geometry.
    uint8_t MaxPhyChannel;
    uint8_t MaxPhyBank;
    uint8_t MaxLogicCE;
    uint8_t MPFwBankSet[4];    // [FwSetting] MPFwBankSet0..3
    uint8_t MPFwBankSetLun[8]; // die-remap step
    uint8_t MPFwChannelSet[8]; // [FwSetting] MPFwChannelSet0..7
    uint16_t wHSPDCapacity;

    // 11. Firmware settings continued ([FwSetting]).
    uint16_t wFW_BLKQnty; // key FWBlkQnty
    uint16_t GoodSuperBlockNum;
    uint16_t CodeBlockThreshold;
    uint16_t FixSLC_BU;
    uint8_t Read_Disturb0;
    uint8_t Read_Disturb1;
    uint8_t Read_Disturb2;
    uint8_t Read_Disturb3;
    uint8_t Pe_Cnt_Thr0;
    uint8_t Pe_Cnt_Thr1;
    uint8_t Pe_Cnt_Thr2;
    uint8_t Read_Disturb_SLC;
    uint32_t Read_Disturb_Head;
    uint16_t SWLThreshold;
    uint16_t SwitchEcThreshold;
    uint8_t CutType;
    uint8_t DisableLPS;
    uint8_t MergeBUNUM;
    uint8_t RollRate; // the flash parameter file's ROLL_RATE
    uint8_t LastBadRation;
    uint16_t IDEMACapacity; // tenths; low word of the key
    uint32_t CapacitySectorHigh;
    uint32_t CapacitySectorLow;
    uint8_t UARTLOG_Qnty;
    uint8_t DMT_Qnty;
    uint8_t QBT_Qnty;
    uint8_t SYS_Qnty;
    uint8_t CHK_PTR;
    uint8_t bEnVirtualDieRaid; // key EnVD
    uint8_t VDieRaidNum;
    uint8_t RefreshFreq;
    uint8_t LimitNVMeSpeed;
    uint16_t CloseBlockRefreshThreshold;
    uint16_t HeaderBlockRefreshThreshold;
    uint16_t ecnt_thrshd0;
    uint16_t ecnt_thrshd1;
    uint16_t ecnt_thrshd2;
    uint16_t ecnt_thrshd3;
    uint32_t G1_Emphasis;
    uint32_t G1_Amplitude;
    uint32_t G2_Emphasis;
    uint32_t G2_Amplitude;
    uint32_t G3_Emphasis;
    uint32_t G3_Amplitude;
    uint8_t throttle_max_dies;
    uint8_t throttle_min_dies;
    uint8_t throttle_lv_high;
    uint8_t throttle_lv_mid;
    uint8_t throttle_HYST;
    uint8_t TempDiff;
    uint8_t ThrottleLevel;
    uint32_t dwDynamicCacheOnce;
    uint16_t ThermalDegreeBase;
    uint8_t NVMeQNumShift;
    uint16_t NVMeQDepth;
    uint8_t CodeIdx;
    uint8_t bDieNumCount; // logical die count (die-remap step)
    uint8_t bVirCntPerDie;
    uint8_t bVirTblPerDie;
    uint8_t FWUpdate;
    uint16_t WarningTempThreshold;
    uint16_t CriticalTempThreshold;
    uint16_t MaxTimeFirmwareActivation;
    uint8_t EnableHMB;
    uint16_t ManualDefPercentage;
    uint8_t TBLBlkQnty;
    uint8_t EnUnbalance;
    uint8_t NandTempSelect;
    uint8_t NandTempLow;
    uint8_t NandTempHigh;
    uint8_t NandTempBasic;
    uint8_t bEnPageRaid; // key EnPageRaid
    uint8_t PageRaidCount;
    uint16_t PageRaidRate;
    uint8_t EnVolumeDoubleSelect;
    uint8_t EnPlaneRaid;
    uint8_t bEnOdt; // copy of the timing record's Odt_En
    uint8_t EncryptionMode;
    uint8_t EnOEM;
    uint8_t DITTWarning;
    uint8_t DITTCritical;
    uint8_t EnVU;
    uint8_t EnSramECC;
    uint32_t SECCUsrSaddr;
    uint32_t SECCUsrSize;
    uint32_t SECCParSaddr;
    uint8_t PatchPlane;
    uint8_t EnSetNGUID;
    uint8_t OUITypeIndex;
    char OUIFixCode[8];
    uint8_t FactoryCodeIndex;
    uint8_t PCCodeIndex;
    char NGUIDStart[9];
    char NGUIDEnd[9];

    // 12. Customer fields.
    uint8_t bPSIDInputMode; // settings page
    uint8_t bModifyNGUID;   // settings page: MDI rewrites the NGUID
    uint8_t bModifyOUI;     // settings page: MDI rewrites the OUI
    uint8_t Mes_Log;        // [Setting]
    uint8_t NormalMetaSize;
    uint8_t PowerSwitch;
    uint8_t PMU;
    uint8_t CrystalOscillator;
    uint32_t QRT8208TestAddress; // [Setting], hexadecimal

    // 13. Engineering ([RDSetting]).
    uint8_t EnBinEraseBuild;
    uint16_t MptFunBitMap;
    uint16_t DisableMptLog;
    uint8_t SetIF;
    uint8_t TestMode;
    uint8_t GDPFunBitMap;
    uint8_t InheritAnt;
    uint8_t EnWritePageToAllDie;
    uint8_t AutoDetectForceLoadGDP;

    // 14. QC check values ([CheckItems]).
    uint16_t CheckIDEMACapacityValue; // tenths; low word of the key
    float fCheckIDEMACapacityValue;   // the key's value / 10.0 (what the settings page edits)
    uint16_t RWTestPercentageValue;
    uint16_t RWTestPercentageCycleValue;
    uint16_t WTestFullCycleValue;
    uint16_t RWTestFullCycleValue;
    uint8_t SnCheckMode;
    char SnCheckPattern[40];
    char SnCheckMask[40];
    uint8_t SnCheckLength;
    char CheckModelNumberValue[42];
    char CheckFirmwareVersionValue[10];
    char DPDFile[260];
    uint16_t PowerOnCount;
    char EnCheckFullFWNameValue[22];
    uint64_t EnCheckSectorsValue;
    char EnCheckInnerFWvValue[42];
    uint8_t EnCheckInitialzationValue;
    uint8_t EnCheckPCIeGenType;
    uint8_t EnCheckPCIeLaneType;
    uint8_t NGUIDCheckMode;

    // 15. Capacity and remap.
    uint32_t dwIDEMACapacity; // IDEMACapacity / 10 (GB)
    uint32_t dwMaxIDEMACapacity;
    uint16_t RemapThreshold;
    uint16_t VirtRemapThreshold;
    uint16_t RemapFilter;
    uint16_t RmpAllGoodBlockTHR;
    uint16_t RmpPartialTHR;

    // 16. Per-port preformat results.
    uint16_t wBadSBUCount[MAX_PORTS];
    uint32_t dwTotalBad[MAX_PORTS];

    // 17. DRAM and thermal.
    uint32_t dwDramSize;  // key DramSize
    uint8_t bDramProfile; // key [DeviceSetting] DramProfile
    uint8_t EnDRAMless;
    uint8_t MaxThermal;
    uint8_t MinThermal;
    uint8_t CusCurThermal;
    uint8_t ThermalScale;
    uint32_t ManufactureID;
    uint32_t ProductionID;
    uint8_t PureSLC;
    uint8_t PureTLC;
    uint8_t MPTCodeBlkThreshold; // [DeviceSetting]
    uint16_t PerPlaneBad;        // [RDSetting]

    // 18. Partial tables.
    uint8_t EnPartialTbl;
    uint8_t EraseAllType;
    uint8_t CheckEraseAllBBNum;
    uint8_t PartialRemapPolicy;
    char ExtParaFile[260]; // [DeviceSetting]
    uint8_t bIsETLC;
    uint8_t bIsITLC;
    uint8_t RmpPoolRatio;
    uint16_t DN_LBBTh;
    uint16_t DN_PFTh;
    uint16_t DN_EFTh;
    uint16_t DN_ECCTh;
    uint8_t PS3_WAIT_IDLEPRO_TIME;
    uint8_t PS4_WAIT_IDLEPRO_TIME;
    uint16_t RW_Loading;
    uint32_t dwSortTagOffset;

    // 19. Device-setting items ([DeviceSettingItems]).
    uint8_t EnModifySN;
    uint8_t EnModifyMN;
    uint8_t EnModifyFWVer;
    uint8_t EnModifyVIDDID;
    uint8_t EnModifyNGUID; // settings page
    uint8_t EnModifyOUI;   // settings page
    uint8_t EnDisplayModifySN;
    uint8_t EnDisplayModifyMN;
    uint8_t EnDisplayModifyFWVer;
    uint8_t EnDisplayModifyVIDDID;
    uint8_t EnDisplayClearSMART;
    uint8_t EnDisplayEraseData;
    char MDIMN[42];

    // 20. Loader-block state.
    uint8_t bDieMapCount;
    // ucCodeBlockFwMode is per port (AP_Instance): every reader takes it there.

    // 21. Bad-block counts per port, channel, CE and plane.
    uint8_t BadInfo[MAX_PORTS][8][8][8];

    // 22. Late [FwSetting] and [Setting] fields.
    uint8_t FWRemapTest;
    uint8_t DelVolumeMode;
    uint8_t EnCheckCodeBlockInfo; // [TestItems]
    uint8_t EnSkipRDTResult;
    char OrderNum[32];        // [DeviceSetting]
    char FullFWName[22];      // [DeviceSetting]
    uint8_t En_RDUI;          // [RDSetting]
    uint8_t En_EngineeringUI; // [RDSetting]
    uint8_t CapacityIndex;    // [DeviceSetting]

    // 23. Per-slot texts.
    char sSortTimeText[MAX_SLOTS][100];
    uint8_t bSlotSortFlag[MAX_SLOTS];

    // 24.
    uint32_t SMARTIDSetting;                // [FwSetting]
    char MESlog_path[260];                  // [Setting]
    uint8_t TempCutValu;                    // [FwSetting]
    uint8_t EnVelkoSNtoEUI64;               // [Setting]
    uint8_t CabControlCheckListBoxInfo[32]; // [DeviceSetting] CabControlCheckListBoxInfo_1..32
    uint8_t EnScanCHCEBeforeExecute;
    uint8_t SNSequence;
    // No key: the native transports use the Intel RST/VMD path when set.
    uint8_t EnNvmeIntelVMDCmd;
    uint8_t EUI64Sequence;
    uint8_t PSIDSequence;
    uint8_t EnBarcodetoEUI64PSID;
    char sReadPSID[34];
    uint8_t EnKBSO;
    uint8_t EnPavo;
    uint8_t bMarkerSet;
    uint8_t EnLdpcMatrixSm; // [FwSetting]
    // [Setting]: vendor commands travel through the firmware-download tunnel.
    uint8_t EnNvmeCmdMode;
    uint8_t aSortTagRecord[64];
    uint8_t EnSaveUID;

    // 25. Shared image buffers, allocated with the port buffers; every
    // worker's copy of this record points at the same buffers.
    uint8_t* pLdpcImage;
    uint8_t* pOpalImage;
    uint8_t* pNandMemImage;
    uint8_t* pUefiImage;

    // 26. Tail.
    uint8_t SaveINIMode;     // [Setting]
    uint8_t EnRVQBinScore;   // [RDSetting]
    uint8_t CalibrationMode; // [TestItems]
    uint8_t EnOutputDefaultSN;
    uint8_t EnCodeBlockWriteAllPage;
    uint8_t EnSwitchToSLC; // key in [FwSetting]
    uint8_t EnModifyFlashID;
    uint8_t EnReadVref;
    uint8_t PcbCeMap[8][4]; // board file
    PCB_PART PcbPart[PCB_PART_COUNT];
    uint16_t TopWidth;
    uint16_t TopHeight;
    uint16_t BottomWidth;
    uint16_t BottomHeight;
    uint16_t RDTTemperatureOffset; // [Setting]
    uint8_t EnDetailIni;           // [Setting]
    uint8_t g_bBinClassReport;     // remote-control message
    // [Setting] LockPassword: unlocks the tool lock (compared exactly; never traced).
    char LockPassword[32];
    uint8_t MPLun; // die-map step: LUNs in use
};

// The timing record applied after the flash's set-feature step.
struct TIMING_SETTING {
    uint8_t bStrapMode;
    uint8_t bBestTiming;
    uint16_t wFreqVal;
    uint8_t Timing_Mode;
    uint8_t Nifc_Wpn_Odt;
    uint8_t Nifc_Nand_Odt_Pol;
    uint8_t Zq_Calibration_long;
    uint8_t Nand_Dcc;
    uint8_t Nphy_Bdl_Read_En;
    uint8_t Nphy_Io_Odt_En;
    uint8_t bEnMatrixOdt;
    uint8_t Nphy_Bdl_Write_En;
    uint32_t dwTimingSettingId;
    uint32_t Lcdl_Auto_Update[8];
    uint8_t LTT_Mode_Enable;
    uint8_t Vref_Set_en;
    uint8_t Non_ODT_Feature_Mode;
    uint8_t Dq_Electronic_Mirroring_Enable;
    uint32_t Warm_Up_Data[8];
    uint32_t dwNifcDqElectronicMirroring[8]; // [Setting] DqElectronicMirroringCh0..7
    uint32_t dwChannelTimingWord[8];
    uint16_t wTimingCount1;
    uint16_t wTimingCount2;
    uint16_t wTimingCount3;
    uint16_t wTimingCount4;
    uint8_t bDelayCountA;
    uint8_t bDelayCountB;
    uint8_t bTimingEnableA;
    uint8_t bTimingEnableB;
    uint16_t wTimingMask[8];
    uint32_t High_Speed_Setting;
    uint32_t Output_Drive_Strength;
};

// Firmware and timing settings.
struct AP_FW_SET {
    uint16_t wDefRatio;
    uint16_t wResRatio;
    uint8_t ThermalSensorType;
    uint8_t NBTFlushPairPage;
    uint8_t CustomerID;
    uint32_t CustomizeUserLBA;
    uint8_t SetFeatureSettingProfile;
    uint8_t SetFeatureSettingProfileODTType;
    uint8_t DefSetFeatureSettingProfile;
    uint8_t EnIoPadTimingSettingProfile;
    uint8_t Set_Timingmode;
    uint8_t EnRegMap;
    uint8_t SPI_IPC_Config;
    uint8_t HSPDThreshold;
    uint16_t IdleHandleTime;
    TIMING_SETTING timing_setting_after_setfeature;
    uint16_t LDPCRate1ReadEmptyThreshold;
    uint16_t LDPCRate2ReadEmptyThreshold;
    uint16_t LDPCRate3ReadEmptyThreshold;
    uint16_t LDPCRate4ReadEmptyThreshold;
    uint16_t LDPCRate5ReadEmptyThreshold;
    uint16_t LDPCRate6ReadEmptyThreshold;
    uint16_t LDPCRate0ReadEmptyThreshold;
    uint32_t dwMatrixOdt[8][8][4];
    uint16_t Controller_Odt_pd[8];
    uint16_t Controller_Odt_pu[8];
    uint16_t Controller_Drv_pd[8];
    uint16_t Controller_Drv_pu[8];
    // The DEF timing section of the timing file (ReadDefaultTMCIni): the
    // default-timing record the init parameter block carries.
    TIMING_SETTING timing_setting_default;
};

// Tool state: [RDSetting] switches, version and time texts, the tool folder.
struct AP_OT_SET {
    uint8_t DumpDebugFile;
    uint8_t NoCheckTablesBeforeDownloadCode;
    uint8_t DumpPftFile; // the PFT log also receives DebugTraceToFile text
    char sMPTVer[16];
    char sGDPVer[16];
    char sMPTime[16];
    char sRDTVer[16];
    char sMPTimeShort[14];
    uint8_t bAutoDetectRunning;
    char sToolPath[260];
    uint16_t ScanUSBDelay;
    uint16_t wFwNeedBU;
    uint32_t dwFwNeedDataBU;
    // Identity copies the parameter builders read (QD_UpdateGlobalParameter).
    char sFwRevCopy[10];
    char sModelNumCopy[42];
    char sOUICopy[8];
    char sMSIDCopy[34];
    // [RDSetting] DramToolProgram: the outside DRAM debug program, relative
    // to the tool folder unless absolute.
    char sDramToolProgram[260];
};
constexpr const char* kDefaultDramToolProgram = "DramTool/TelunDebugTool";

// Image file names chosen by the main window's image checks. Only the paths
// named so far are declared; the image checks add their siblings.
struct AP_PARAM {
    char PortNumIniPath[260]; // [DeviceSetting]
    char sLdpcPage1Bin[260];
    char sLdpcMatrixPage1Bin[260];
    char sOPALBin[260];
    char sNandMem[260];
    char sUEFIBin[260];
    // The two LDPC table files chosen for the current rate and mode.
    char sLdpcDecodeBin[260];
    char sLdpcEncodeBin[260];
    // The sorting microcode file ("SORT\ucode.bin", SORT mode), whose entry
    // at AP_INIState.dwSortTagOffset the sorting download places.
    char sSortUcodeBin[260];
};

// Sorting parameters ([RDT]), copied field by field into the sorting image.
struct AP_RDT_PARAM {
    uint8_t FastRDTSort;
    uint16_t SLC_CustomPageLevel;
    uint16_t TLC_CustomPageLevel;
    uint16_t CustomFullBlockUStar;
    uint16_t CustomFullBlockUEnd;
    uint8_t EnEraseAll;
    uint8_t EnScanFactoryBad;
    uint8_t SkipEraseStatus;
    uint8_t SkipProgStatus;
    uint8_t EnNANDTestLoop;
    uint32_t NANDTotalTestLoops;
    uint32_t NAND_NonSLCTestLoops;
    uint32_t NAND_SLCTestLoops;
    uint16_t NonSLCReadLoop;
    uint16_t SLCReadLoop;
    uint8_t EnHotSwap;
    uint8_t EnAdjustBadBlockThreshod;
    uint16_t SortMaxReadFailBlock;
    uint16_t SortPgFailPerPlane;
    uint16_t SortEraseFailPerPlane;
    uint16_t wRdtMaxBadBlockPerPlane; // key SortMaxBadBlockPerPlane
    uint16_t SortMaxBadBlockPerDie;
    uint16_t RdtMaxFactoryBadBlockPerDie;
    uint16_t wAllBadBlockPerDrive; // key SortAllBadBlockPerDrive
    uint16_t SortEraseFailPerDie;
    uint16_t SortProgFailPerDie;
    uint16_t SortECCFailPerDie;
    // No settings key: the per-die program and erase fail limits the sorting
    // image takes when EnAdjustBadBlockThreshod is off, set by the capacity
    // ratio computation and edited on the sorting page.
    uint16_t wSortProgFailPerDrive;
    uint16_t wSortEraseFailPerDrive;
    uint16_t LDPCTLCThreshold;
    uint16_t LDPCSLCThreshold;
    uint16_t LDPCMLCThreshold;
    uint16_t LDPCSLC_MThreshold;
    uint8_t Block_RW;
    uint8_t SaveResultLog;
    uint8_t DisDBG_SORT;
    uint8_t bSortingLine; // a worker switched its drive into the sorting connection
    uint8_t EntProgTh;
    uint16_t wSpecialTestCase;
    uint16_t tProgThreshold;
    uint16_t TLCtProgThreshold;
    uint16_t TLCtReadThreshold;
    uint16_t tReadThreshold;
    uint16_t tProgThresholdLower;
    uint16_t TLCtProgThresholdLower;
    uint16_t TLCtReadThresholdLower;
    uint16_t tReadThresholdLower;
    uint16_t tProgStartBU;
    uint16_t tProgEndBU;
    uint8_t bSlotSortStatus[MAX_SLOTS]; // sort-result readers
    uint8_t GDPGetResult;
    uint8_t LED_Feature;
    uint16_t RunLightOn_10MilliSec;
    uint16_t RunLightOff_10MilliSec;
    uint16_t PassLightOn_10MilliSec;
    uint16_t PassLightOff_10MilliSec;
    uint16_t FailLightOn_10MilliSec;
    uint16_t FailLightOff_10MilliSec;
    uint16_t LED_AddLoopThFail_LightOn;
    uint16_t LED_AddLoopThFail_LightOff;
    uint16_t LED_OnlyLoopThFail_LightOn;
    uint16_t LED_OnlyLoopThFail_LightOff;
    uint8_t LED_lastLoopCheck;
    uint8_t bPattern_Index4UI;
    uint8_t Pattern_Feature;
    uint16_t Test_Pattern_Value1;
    uint16_t Test_Pattern_Value2;
    uint16_t Test_Pattern_Value3;
    uint16_t Test_Pattern_Value4;
    uint16_t Test_Pattern_Value5;
    uint8_t EnRDTTask;
    uint8_t EnRDTSetRunTime;
    uint16_t NANDTestTime;
    uint16_t DRAMTestTime;
    uint8_t EnECCInfo;
    uint8_t EnSaveLocation; // written as it stands; nothing sets it
    uint8_t RDTSearchRange;
    uint8_t DumpRAWFile;
    uint8_t LED_OP;
    uint8_t RunSortingMode;
    uint8_t bSortRunFlag; // worker
    uint8_t ShowNandStatus;
    uint8_t TLCShiftReadCnt;
    uint8_t SLCShiftReadCnt;
    uint8_t aRetryTable[1024]; // from the retry file
    uint8_t Retrytype;
    uint8_t EnPagetProgTh;
    uint16_t TLCtProgThAssigmPage;
    uint16_t TLCtProgPageStart;
    uint16_t TLCtProgPageEnd;
    uint8_t EnDummyRead;
    uint8_t ErrorBit_TH;
    uint8_t EnPECycle;
    uint16_t PEBlockUStart;
    uint16_t PEBlockUEnd;
    uint8_t FBB_Level;
    uint8_t PowerThrottle;
    uint8_t MarkCacheFailDie;
    uint16_t wRsltBlk[MAX_PORTS][8][8]; // per port, copy of the result block table
    uint16_t BlockUnitStageWR;
    uint8_t EnFastBlockCheck;
    uint16_t FastBlockCheckLoop;
    uint8_t FastBlock_CSBits;
    uint8_t StepTestCheck;
    uint8_t RetryTableIndex;
    uint8_t N18ReclaimCheck;
    uint8_t FRetryinERetry;
    uint16_t DelaySectoRun;
    uint8_t RecordLastLoop;
    uint8_t RecordMinErrBit;
    uint8_t EnableUartLog;
    uint8_t BadBlockOverstop;
    uint16_t YellowUnderValue;
    uint16_t GreenUnderValue;
    uint8_t EnchangeLight;
    uint8_t DebugMode;
    uint16_t DeBugBBPerPlane;
    uint16_t DeBugBBPerDie;
    uint16_t DeBugReadPerPlane;
    uint16_t DeBugPgPerPlane;
    uint16_t DeBugErasePerPlane;
    uint8_t Advance_TH;
    uint16_t Advance_PF;
    uint16_t Advance_ES;
    uint16_t Advance_ECC;
    uint16_t Advance_BBDr;
    uint16_t Advance_Thremal;
    uint8_t SpecialModeX39060;
    uint8_t EnSaveDiskResult;
    uint16_t RWBlockNum;
    uint8_t EnCheckProgramFail;
    uint8_t bSortImageFlag; // worker
    uint16_t ProgramFailThreshold;
    uint16_t SortMaxTime;
    uint8_t EnSortMaxTimeSet;
    uint8_t EnNotSLCDelayRead;
    uint16_t NotSLCDelayReadTime;
    uint32_t MaxRetryCntPerDie;
    uint8_t EnCheckRetryCntPerDie;
    uint8_t DeltaCWErrorTh;
    uint32_t RVQbinColor0;
    uint32_t RVQbinColor1;
    uint32_t RVQbinColor2;
};

// [FwSetting] switches the parameter builders take as one block (copied by
// the geometry derivation, or read back from a drive's parameter page).
struct FEATURE_SETTINGS {
    uint8_t RemapEnable;
    uint8_t PureSLC;
    uint8_t EnPowerLossDetect;
    uint8_t EnPowerLossProtect;
    uint8_t EnWriteProtectAbort;
    uint8_t EnWriteProtectGPIO;
    uint8_t EnQuickErase;
    uint8_t EnableUartOutput;
    uint8_t EnPowerState0;
    uint8_t EnPowerState1;
    uint8_t EnPowerState2;
    uint8_t EnPowerState3;
    uint8_t EnPowerState4;
    uint8_t ASPM_Mode;
    uint8_t EnASPM_L1_1;
    uint8_t EnASPM_L1_2;
    uint8_t EnAllZeroDetect;
    uint8_t EnAsSSDATTO;
    uint8_t EnD0D3Sleep;
    uint8_t SecurityMode;
    uint8_t CurSecuritySetting;
};

// Versions read from a drive's system firmware. The customize versions are
// four hexadecimal digits ("%04X" of a 32-bit word); the fields hold all
// eight a word can need.
struct AP_VARIABLE {
    char SyS_FM_CUSTOMIZE_Ver[9];
    char SyS_FM_CUSTOMIZE_FEATURE_Ver[9];
};

// Pages of a loader block addressed by logical page number.
constexpr int LDBK_PAGE_COUNT = 384;
constexpr int LDBK_SIGNATURE_SIZE = 16;

// Flash geometry of the chosen flash part (QD_UpdateGlobalParameter), or of
// a drive's parameter page. The feature block and the two loader signatures
// sit in front of the geometry and belong to it.
struct AP_FLASH_SET {
    FEATURE_SETTINGS FeatureSettings;
    char LDBK_INFO_SIGNATURE[LDBK_SIGNATURE_SIZE];   // "LDBK BLOCKS V00" (parameter-page reader)
    char LDBK_CONFIG_SIGNATURE[LDBK_SIGNATURE_SIZE]; // "LDBK CONFIG V00" (parameter-page reader)
    // 0 until a part of the flash table has been applied, and again after a
    // part code the table does not hold: a run must not start then.
    uint8_t bPartApplied;
    uint8_t ucFlashVendor;
    uint8_t ucFlashType; // 2 and 3 select the page-shift rules
    uint16_t wBlocks;
    uint16_t wPages;
    uint16_t wPageSize;  // KB
    uint8_t bPageSector; // 512-byte sectors per page
    uint8_t ucDiePerCE;
    uint8_t ucCE;
    uint8_t ucPlanes;
    uint16_t wDieUnit;       // block units per die
    uint16_t wExtendBlock;   // 0 unless [FwSetting] EnExtendBlock
    uint16_t wLunUnitOffset; // the flash list's wRemapParam
    uint8_t ucLdpcMode;
    uint8_t aFlashID[6];
    uint8_t ucFlashMode;      // interface mode; the flash list's ucTMCType
    uint8_t ucPartVariant;    // the flash list's ucRetryTableNo
    uint8_t ucBlockAttribute; // only from a drive's parameter page
    uint8_t ucChannel;        // [FwSetting] MPChannel
    uint8_t ucBankNum;        // [FwSetting] MPBank, 1 in [RDSetting] TestMode
    uint32_t dwEndurance;
    char sFlashFullName[32];
    uint16_t LDBK_PAGE_MAP[LDBK_PAGE_COUNT]; // logical -> physical loader-block page
    uint16_t wSpareByte;
    uint8_t ucTablePageType; // the flash list's ucVersionPageByte
    uint8_t bRowBlockShift;
    uint8_t bRowPageShift;
    uint8_t bRowLunShift;
    uint8_t bRowPlaneShift;
    uint8_t bPageShift;
    uint8_t bBlockShift;
    uint8_t bStpuShift;
    uint16_t wGpioStrap;   // GPIO6 x 100 + GPIO7 x 10 + GPIO16 expected on the board
    uint8_t ucTimingCoefA; // 0 = default timing delays
    uint8_t ucTimingCoefB;
    uint8_t ucRdtPartParam;
};

// The flash parameter file's values for the current logical die count.
struct READ_PARA {
    uint8_t EN_VD;
    uint8_t VD_NUM;
    uint8_t MERGE_BU;
    uint8_t ROLL_RATE;
    uint8_t LAST_BAD_RATION;
    uint8_t EN_PAGE_RAID;
    uint8_t PAGE_RAID_COUNT;
    uint8_t EN_PLANE_RAID;
    uint16_t TABLE_BU;
    uint16_t DMT_BU;
    uint16_t SYS_BU;
    uint16_t HSPD_CAPACITY;
    uint16_t FIX_SLC_BU;
    uint16_t CAPACITY;
    uint16_t DCO;
    uint16_t THROTTLE_MAX;
    uint16_t THROTTLE_MIN;
    uint16_t PAGE_RAID_RATE;
    uint16_t CHKPTR;
    uint16_t RMP_ALL_GOOD_BLOCK_THR;
    uint16_t RMP_PARTIAL_THR;
    uint32_t READ_DISTURB_HEAD;
    uint8_t READ_DISTURB0; // key value / 8192
    uint8_t READ_DISTURB1;
    uint8_t READ_DISTURB2;
    uint8_t READ_DISTURB3;
    uint8_t PE_CNT_THR0; // key value / 128
    uint8_t PE_CNT_THR1;
    uint8_t PE_CNT_THR2;
    uint8_t READ_DISTURB_SLC; // key value / 32768
    uint8_t SUPER_DIE_GROUP;  // 1, 2 or 4
    uint8_t QBT_BU;
};

extern AP_INI_STATE AP_INIState;
extern AP_FW_SET AP_FwSet;
extern AP_OT_SET AP_OtSet;
extern AP_PARAM AP_Param;
extern AP_RDT_PARAM AP_RDT_Param;
extern AP_FLASH_SET AP_FlashSet;
extern AP_VARIABLE AP_Variable;
extern READ_PARA ReadPara;
