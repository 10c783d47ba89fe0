// The power board's command set over the HID link: the request builder, the
// reply check, the ten commands and the per-port operations built on them.
// Reply data lands in the record's board-port entries. Every line they trace
// is a debug trace; callers decide what the operator sees.
#pragma once

#include "lineforge/power_board/auto_mp_info.h"

#include <cstdint>

constexpr int ZEDIVO_REPORT_SIZE = 64;

enum : uint8_t {
    ZEDIVO_CMD_SSD_STATUS = 1,
    ZEDIVO_CMD_POWER_ON = 2,
    ZEDIVO_CMD_POWER_OFF = 3,
    ZEDIVO_CMD_CLEAN_PLUG = 4,
    ZEDIVO_CMD_GET_PLUG = 5,
    ZEDIVO_CMD_BOOT_LOADER = 6,
    ZEDIVO_CMD_CLEAN_LOADER = 7,
    ZEDIVO_CMD_ELECTRIC = 8,
    ZEDIVO_CMD_LOOPBACK_ON = 9,
    ZEDIVO_CMD_LOOPBACK_OFF = 10,
};

// 0xAA, the command, the eight parameter bytes, 0; the rest zeroed.
bool Consist_Stm32_CMD(uint8_t* buffer, uint8_t cmd, const uint8_t* param, int size);
// One write-and-read exchange with the record's board.
bool Excute_Stm32_CMD(const AUTO_MP_INFO& info, uint8_t* buffer, uint8_t read = 1, int size = ZEDIVO_REPORT_SIZE);
// Checks the reply's marker and command; commands 1, 5 and 8 store their data.
bool Check_Stm32_CMD(AUTO_MP_INFO& info, const uint8_t* buffer, int size, uint8_t cmd);
void Refresh_Dev_Status(AUTO_MP_INFO& info, const uint8_t* data, uint8_t cmd);

bool Get_HidDev_SSD_status(AUTO_MP_INFO& info);
bool Power_On_HidDev(AUTO_MP_INFO& info, const uint8_t* mask);
bool Power_Off_HidDev(AUTO_MP_INFO& info, const uint8_t* mask);
bool Clean_Plug_Num_HidDev(AUTO_MP_INFO& info, const uint8_t* mask);
bool Get_Plug_Num_HidDev(AUTO_MP_INFO& info);
bool Boot_Into_Loader_Mode(AUTO_MP_INFO& info);
bool Clean_Loader_Status(AUTO_MP_INFO& info);
bool Electric_Detect_Status(AUTO_MP_INFO& info);
bool Boot_Pcie_LB_Mode(AUTO_MP_INFO& info, const uint8_t* mask);
bool Clear_Pcie_LB_Mode(AUTO_MP_INFO& info, const uint8_t* mask);

// One board port (0..7; any other port sends nothing and fails).
bool Power_On_Single_Hid_Dev(AUTO_MP_INFO& info, int boardPort);
bool Power_Off_Single_Hid_Dev(AUTO_MP_INFO& info, int boardPort);
bool Clean_Dev_Plug_Num(AUTO_MP_INFO& info, int boardPort);
bool Single_Boot_Loop_Back_Mode(AUTO_MP_INFO& info, int boardPort);
bool Single_Clear_Loop_Back_Mode(AUTO_MP_INFO& info, int boardPort);

// All eight ports; the power state is written before the exchange.
bool Power_Off_All_HidDev(AUTO_MP_INFO& info);
bool Power_On_All_HidDev(AUTO_MP_INFO& info);
