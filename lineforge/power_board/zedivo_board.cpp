/*
 * Turns power-board operations into fixed-size HID reports and stores what the board answers. The
 * public commands go through one private helper, which builds the request, exchanges it and checks
 * the reply in a single buffer, stopping at the first step that fails. A per-port operation first
 * becomes a mask of eight bytes, one per board port, and then takes the same path. The caller's
 * record supplies the board's path and receives the presence, plug and current readings, so that
 * path must be filled in before a command is sent.
 */
#include "lineforge/power_board/zedivo_board.h"

#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/trace.h"

#include <array>
#include <cstring>

// Needs at least 10 bytes: marker, command and eight parameter bytes at offsets 2 to 9. A null
// param is accepted and leaves those eight bytes zero; a non-null one must point to at least eight
// readable bytes.
bool Consist_Stm32_CMD(uint8_t* buffer, uint8_t cmd, const uint8_t* param, int size) {
    if (!buffer || size < 10) {
        DebugTrace("CMD SZ ERR\r\n");
        return false;
    }
    if (cmd < 1 || cmd > 10) {
        DebugTrace("Cmd Type no Exist \r\n");
        return false;
    }
    // Clearing the whole report first keeps leftovers of an earlier exchange out of the unused
    // tail.
    std::memset(buffer, 0, static_cast<size_t>(size));
    buffer[0] = 0xAA;
    buffer[1] = cmd;
    if (param) std::memcpy(buffer + 2, param, AUTO_MP_BOARD_PORTS);
    // Byte 10 ends the request where the buffer has one (a 10-byte buffer
    // ends at the last port's byte).
    if (size > 10) buffer[10] = 0;
    return true;
}

bool Excute_Stm32_CMD(const AUTO_MP_INFO& info, uint8_t* buffer, uint8_t read, int size) {
    // The link takes its own exchange lock: no other thread's read can take
    // this request's reply.
    char path[sizeof info.sHidPath];
    // The copy gets a forced terminator in its last byte, so a path that fills the whole array
    // still ends inside it.
    std::memcpy(path, info.sHidPath, sizeof path);
    path[sizeof path - 1] = '\0';
    return HidWriteReadReport(path, buffer, size, read);
}

// Takes the reply's data without its two header bytes. Presence and plug data use one byte per
// port, currents two, so the caller must have checked the length: for currents, port 7 reads
// data[14] and data[15].
void Refresh_Dev_Status(AUTO_MP_INFO& info, const uint8_t* data, uint8_t cmd) {
    int v[AUTO_MP_BOARD_PORTS];
    for (int n = 0; n < AUTO_MP_BOARD_PORTS; ++n) {
        auto& d = info.aDevInfo[n];
        switch (cmd) {
        case ZEDIVO_CMD_SSD_STATUS: v[n] = d.ucSsdPresent = data[n]; break;
        case ZEDIVO_CMD_GET_PLUG: v[n] = d.ucPlugFlag = data[n]; break;
        case ZEDIVO_CMD_ELECTRIC:
            // Low byte first: the bytes 0x2C, 0x01 give 0x012C, a current value of 300.
            v[n] = d.wCurrent = static_cast<uint16_t>(data[2 * n] | (data[2 * n + 1] << 8));
            break;
        // Other commands carry no per-port data. Returning here also keeps the trace below from
        // printing a v that was not filled.
        default: return;
        }
    }
    DebugTrace("#########Refresh_Dev_Status\r\n");
    DebugTrace("Cmd value :%d,%d,%d,%d,%d,%d,%d,%d\r\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

bool Check_Stm32_CMD(AUTO_MP_INFO& info, const uint8_t* buffer, int size, uint8_t cmd) {
    // The currents take two bytes per port: a reply too short for them is
    // refused rather than read past its end.
    if (size < 10 || (cmd == ZEDIVO_CMD_ELECTRIC && size < 2 + 2 * AUTO_MP_BOARD_PORTS)) {
        DebugTrace("CMD SZ ERR\r\n");
        return false;
    }
    // The command must be echoed as well as the marker, so a reply to a different command is not
    // stored as this one's data.
    if (buffer[0] != 0xBB || buffer[1] != cmd) {
        DebugTrace("Cmd frame error \r\n");
        DebugTrace("Cmd value :%d,%d,%d,%d,%d,%d,%d,%d\r\n", buffer[0], buffer[1], buffer[2], buffer[3],
                   buffer[4], buffer[5], buffer[6], buffer[7]);
        return false;
    }
    // buffer[1] equals cmd by now, so this refuses a caller's cmd outside 1 to 10.
    if (buffer[1] < 1 || buffer[1] > 10) {
        DebugTrace("Cmd Type no Exist \r\n");
        return false;
    }
    if (cmd == ZEDIVO_CMD_SSD_STATUS || cmd == ZEDIVO_CMD_GET_PLUG || cmd == ZEDIVO_CMD_ELECTRIC)
        Refresh_Dev_Status(info, buffer + 2, cmd);
    return true;
}

namespace {

// The buffer that carries the request is also the one checked as the reply. An unchanged request
// would fail that check, because it starts with 0xAA where a reply starts with 0xBB. The record is
// written only in the last step, after the reply is accepted.
bool Send(AUTO_MP_INFO& info, const char* name, uint8_t cmd, const uint8_t* param) {
    DebugTrace("#########%s\r\n", name);
    std::array<uint8_t, ZEDIVO_REPORT_SIZE> buf{};
    if (!Consist_Stm32_CMD(buf.data(), cmd, param, ZEDIVO_REPORT_SIZE)) {
        DebugTrace("#########Consist_Stm32_CMD ERR\r\n");
        return false;
    }
    if (!Excute_Stm32_CMD(info, buf.data(), 1, ZEDIVO_REPORT_SIZE)) {
        DebugTrace("#########Excute_Stm32_CMD ERR\r\n");
        return false;
    }
    if (!Check_Stm32_CMD(info, buf.data(), ZEDIVO_REPORT_SIZE, cmd)) {
        DebugTrace("#########Check_Stm32_CMD ERR\r\n");
        return false;
    }
    return true;
}

std::array<uint8_t, AUTO_MP_BOARD_PORTS> Fill(uint8_t v) {
    std::array<uint8_t, AUTO_MP_BOARD_PORTS> m;
    m.fill(v);
    return m;
}

// The mask of a one-port operation: every byte `rest`, the port's byte `own`.
bool SendOne(AUTO_MP_INFO& info, const char* name, int boardPort, uint8_t rest, uint8_t own,
             bool (*op)(AUTO_MP_INFO&, const uint8_t*)) {
    DebugTrace("#########%s\r\n", name);
    // Refused before the mask is indexed, so a bad port neither writes outside the array nor
    // reaches the board.
    if (boardPort < 0 || boardPort >= AUTO_MP_BOARD_PORTS) return false;
    auto mask = Fill(rest);
    mask[static_cast<size_t>(boardPort)] = own;
    return op(info, mask.data());
}

} // namespace

bool Get_HidDev_SSD_status(AUTO_MP_INFO& info) {
    // The temporary array lives until the end of the full expression, so the pointer stays valid
    // for the whole exchange.
    return Send(info, "Get_HidDev_SSD_status", ZEDIVO_CMD_SSD_STATUS, Fill(0xFF).data());
}
bool Power_On_HidDev(AUTO_MP_INFO& info, const uint8_t* mask) {
    return Send(info, "Power_On_HidDev", ZEDIVO_CMD_POWER_ON, mask);
}
// Here 0 selects a port and 1 leaves it alone, the reverse of the power-on mask: switching off
// port 2 sends 1,1,0,1,1,1,1,1.
bool Power_Off_HidDev(AUTO_MP_INFO& info, const uint8_t* mask) {
    return Send(info, "Power_Off_HidDev", ZEDIVO_CMD_POWER_OFF, mask);
}
bool Clean_Plug_Num_HidDev(AUTO_MP_INFO& info, const uint8_t* mask) {
    return Send(info, "Clean_Plug_Num_HidDev", ZEDIVO_CMD_CLEAN_PLUG, mask);
}
bool Get_Plug_Num_HidDev(AUTO_MP_INFO& info) {
    // Traced as Check_Plug_HidDev, so search a log for that name.
    return Send(info, "Check_Plug_HidDev", ZEDIVO_CMD_GET_PLUG, Fill(0xFF).data());
}
bool Boot_Into_Loader_Mode(AUTO_MP_INFO& info) {
    return Send(info, "Boot_Into_Loader_Mode", ZEDIVO_CMD_BOOT_LOADER, Fill(0xFF).data());
}
bool Clean_Loader_Status(AUTO_MP_INFO& info) {
    return Send(info, "Clean_Loader_Status", ZEDIVO_CMD_CLEAN_LOADER, Fill(0x01).data());
}
bool Electric_Detect_Status(AUTO_MP_INFO& info) {
    return Send(info, "Electric_Detect_Status", ZEDIVO_CMD_ELECTRIC, Fill(0xFF).data());
}
bool Boot_Pcie_LB_Mode(AUTO_MP_INFO& info, const uint8_t* mask) {
    return Send(info, "Set_Pcie_LB_Mode", ZEDIVO_CMD_LOOPBACK_ON, mask);
}
bool Clear_Pcie_LB_Mode(AUTO_MP_INFO& info, const uint8_t* mask) {
    return Send(info, "Clear_Pcie_LB_Mode", ZEDIVO_CMD_LOOPBACK_OFF, mask);
}

bool Power_On_Single_Hid_Dev(AUTO_MP_INFO& info, int boardPort) {
    // Records the requested state before the exchange, and a failed exchange does not put it back.
    // The range test guards the array here, since SendOne refuses a bad port only afterwards.
    if (boardPort >= 0 && boardPort < AUTO_MP_BOARD_PORTS) info.aDevInfo[boardPort].ucPowerState = AUTO_MP_POWER_ON;
    return SendOne(info, "Power_On_Single_Hid_Dev", boardPort, 0, 1, Power_On_HidDev);
}
bool Power_Off_Single_Hid_Dev(AUTO_MP_INFO& info, int boardPort) {
    if (boardPort >= 0 && boardPort < AUTO_MP_BOARD_PORTS) info.aDevInfo[boardPort].ucPowerState = AUTO_MP_POWER_OFF;
    return SendOne(info, "Power_Off_Single_Hid_Dev", boardPort, 1, 0, Power_Off_HidDev);
}
bool Clean_Dev_Plug_Num(AUTO_MP_INFO& info, int boardPort) {
    return SendOne(info, "Clean_Dev_Plug_Num", boardPort, 0, 1, Clean_Plug_Num_HidDev);
}
bool Single_Boot_Loop_Back_Mode(AUTO_MP_INFO& info, int boardPort) {
    return SendOne(info, "Single_Boot_Loop_Back_Mode", boardPort, 0, 1, Boot_Pcie_LB_Mode);
}
bool Single_Clear_Loop_Back_Mode(AUTO_MP_INFO& info, int boardPort) {
    // As with power off, 0 marks the port to clear and 1 the ports to leave.
    return SendOne(info, "Single_Clear_Loop_Back_Mode", boardPort, 1, 0, Clear_Pcie_LB_Mode);
}

bool Power_Off_All_HidDev(AUTO_MP_INFO& info) {
    DebugTrace("#########Power_Off_All_HidDev\r\n");
    for (auto& d : info.aDevInfo)
        d.ucPowerState = AUTO_MP_POWER_OFF;
    // All zeros select every port, following the power-off mask's polarity.
    return Power_Off_HidDev(info, Fill(0).data());
}
bool Power_On_All_HidDev(AUTO_MP_INFO& info) {
    DebugTrace("#########Power_On_All_HidDev\r\n");
    for (auto& d : info.aDevInfo)
        d.ucPowerState = AUTO_MP_POWER_ON;
    return Power_On_HidDev(info, Fill(1).data());
}
