// The texts of the information pages, built from the bytes the drive gave,
// without a window: Device Info (Identify Controller), SSD Setting and Flash
// Info (flash records and Identify Namespace) and the firmware parameter
// page. The device list's row texts and NamespaceCapacityGB are
// utildiscovery's (utility_device_list.h).
#pragma once

#include "utildiscovery/utility_device_list.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// Text without its leading and trailing blanks.
std::string TrimBlanks(const std::string& s);

// "\r\n\t" then bytesPerLine values "%2.2x " per line (see the parameter page).
std::string HexDumpText(std::span<const uint8_t> data, int bytesPerLine);

// Device Info page from Identify Controller (4 KB).
Lines DeviceInfoLines(std::span<const uint8_t, 4096> id);

// printf into a text of at most 1,023 characters.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));



// Inputs of the SSD Setting memo besides the flash records.
struct SsdSettingInputs {
    std::optional<std::array<uint8_t, 4096>> idNamespace; // Identify Namespace when read
    std::vector<uint8_t> channelMap, bankMap;             // from the parameter page
    std::string fwNameText;                               // 64 bytes of RAM page 0 at 192
    std::string customerId, featureId;
    std::optional<std::string> psid;     // when found
    std::optional<std::string> fullName; // only for customer "0031" (what the buffer holds)
    bool revealPsid = false;             // false: the PSID is masked on screen
};
Lines SsdSettingLines(const SsdSettingInputs& in);
// The lines the report keeps: the PSID masked as on screen, whole only when
// the site's settings ask for it (Utility.ini [Setting] ReportPsidInClear=1).
Lines SsdSettingReportLines(SsdSettingInputs in, bool psidInClear);
Lines FlashInfoLines(uint16_t extendBlocks);

// "Flash_ID : 0x.. " line of a 6-byte ID; "Nand UID(ch%d Bank%d):" line.
std::string FlashIdLine(const uint8_t* id6);
std::string NandUidLine(int ch, int bank, const uint8_t* uid32);

// Firmware parameter page lines (after the flash-ID lines): RAM page 0 and
// the parameter page as read (nullopt when unread), NPSS and OACS, the
// security answer (nullopt when not asked or failed), whether the drive is
// behind a USB bridge.
Lines FwParamLines(const std::optional<std::array<uint8_t, 4096>>& ramPage0,
                   const std::optional<std::array<uint8_t, 4096>>& paramPage, int npss, int oacs,
                   const std::optional<std::array<uint8_t, 4096>>& securityAnswer);

// The default PSID a drive carries while none was written.
extern const char* const kDefaultPsid;
