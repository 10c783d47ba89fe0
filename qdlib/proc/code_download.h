// The download of a complete loader-block image while the drive runs the
// diagnostic firmware: the pages of the flash and the firmware (or the
// sorting pattern pages), the code parts of the image file, then dummy pages
// to the end of the last word-line group; the read-back of the code for
// diagnosis; and the two SPI-flash writers.
//
// Out buffer of a failed download (256 KB, also the page buffer): byte 0 is
// the caller's result code, byte 1 the stage sub-code (qd::proc::kStage*),
// from byte 2 the page that was being written (its flash status bytes at 2
// and 3).
#pragma once

#include <cstdint>
#include <fstream>
#include <span>

namespace qd::proc {
constexpr uint8_t kTagPlain = 0;
constexpr uint8_t kTagParam = 255;     // 254, 253: second and third page of a parameter part
constexpr uint8_t kTagSortParam = 250; // 250..: the sorting image's parameter part, 16 KB pages
constexpr uint32_t kSpiPiece = 4096;
} // namespace qd::proc

bool VP_DownloadToLoaderBlock(uint8_t port, std::span<uint8_t> out, std::span<const uint8_t> tables,
                              const char* serial, const char* eui64, const char* psid);
bool VP_WriteCodePage(uint8_t port, std::span<uint8_t> page, const char* serial, const char* eui64);
bool VP_WriteCodeToFlash(uint8_t port, std::span<uint8_t> page, std::ifstream& file, uint16_t physicalPage,
                         uint8_t tag, const char* serial, const char* eui64, uint32_t dataLength,
                         uint8_t paramParts, uint8_t ucEncryptMode);
bool VP_UploadCodeFromFlash(uint8_t port, std::span<uint8_t> page);
bool VP_WriteSPICode(uint8_t port, std::span<uint8_t> buffer);
bool VP_WriteSPIImage(uint8_t port, std::span<uint8_t> buffer);
