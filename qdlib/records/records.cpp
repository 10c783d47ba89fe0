/*
 * Gives the tool's global records their definitions, so that code using the extern declarations
 * reaches the same objects. The setting records are plain data with static storage and no
 * initialiser, so they are zero before any code runs.
 */
#include "qdlib/records/flash_table.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"

AP_INI_STATE AP_INIState;
AP_FW_SET AP_FwSet;
AP_OT_SET AP_OtSet;
AP_PARAM AP_Param;
AP_RDT_PARAM AP_RDT_Param;
AP_FLASH_SET AP_FlashSet;
AP_VARIABLE AP_Variable;
READ_PARA ReadPara;

FLASH_TABLE_ROW gFlashTable[FLASH_TABLE_ROWS];
char g_FlashVendorName[FLASH_VENDOR_MAX][FLASH_VENDOR_NAME_SIZE];
uint32_t g_FlashVendorRowStart[FLASH_VENDOR_MAX + 1];

AP_BINS AP_Bins;
AP_BINS AP_Bins_Instance[MAX_PORTS];
RAM_BIN_INFO gGdpBinInfo;
RAM_BIN_INFO gSltBinInfo;
RDT_PARA_MAP AP_RDT_PARA_MAP;

_AP_GOLBAL gJMGlobal;
uint16_t SortDevStat[MAX_SLOTS][SORT_DEV_STAT_COUNT];
char SortDieInfoText[MAX_SLOTS][MAX_CHANNELS][MAX_BANKS][MAX_LUNS][SORT_DIE_TEXT];
