/*
 * Moves firmware and test data into controller RAM through the loader. A download first brings the
 * drive into a loader that talks plain, then sends the parts of a bin file, then its RSA block,
 * and last jumps to the loaded code. Separate calls build the GDP parameter area and init block in
 * the caller's work buffer and send them. The buffer test writes a counting pattern to one RAM
 * address, reads it back and compares it. When VendorPhaseBytes reports a tunnel, transfers stay
 * within 4 KB.
 */
#include "qdlib/proc/ram_download.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kRsaSectors = FW_CERT_BLOCK_SIZE / kSector; // 6
std::atomic<uint8_t> gWcmDumpCounter{0};
constexpr uint32_t kMaxPartBytes = 64u << 20; // no RAM bin is larger

// Rounds up, because the RAM write commands count whole sectors: 512 bytes give 1, 513 give 2.
uint32_t SectorsOf(uint32_t bytes) {
    return (bytes + kSector - 1) / kSector;
}

// Loads every part of a RAM bin and starts it.
bool LoadRamBin(uint8_t port, const RAM_BIN_INFO& bin, const char* kind, uint8_t gdpPatch) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(bin.sPath, "rb"), &std::fclose);
    if (!file) {
        DebugTrace("######### - Open %s bin file '%s' fail\n", kind, bin.sPath);
        return false;
    }
    // The record holds one group of at most 32 parts.
    const uint8_t groups = bin.ucGroupCnt < 1 ? bin.ucGroupCnt : uint8_t{1};
    DebugTrace("######### - BIN CNT %d %d\n", bin.ucGroupCnt, bin.aPartCnt[0]);
    if (bin.ucGroupCnt > 1) DebugTrace("######### - %s bin: only one part group is loaded\n", kind);
    uint8_t loaded = 0;
    // A group count of 0 skips this loop; loaded then stays 0 and the jump is refused below.
    for (uint8_t g = 0; g < groups; ++g) {
        const uint8_t parts = bin.aPartCnt[g];
        if (parts == 0 || parts > MAX_BIN_PARTS) {
            DebugTrace("######### - %s bin: %d parts in group %d\n", kind, parts, g);
            return false;
        }
        for (uint8_t p = 0; p < parts; ++p) {
            // VP_WriteBinPartToRam reads from the file's current position, so each part needs its
            // own seek.
            if (std::fseek(file.get(), static_cast<long>(bin.adwBinOffset[g][p]), SEEK_SET) != 0)
                return false;
            DebugTrace("######### - VP_WriteCodeToMemNew2 %d, %d , %d , %d , %d\n", g, p,
                       bin.adwBinOffset[g][p], bin.adwLength[g][p], bin.adwRamAddr[g][p]);
            if (!VP_WriteBinPartToRam(port, nullptr, file.get(), bin.adwRamAddr[g][p], bin.adwLength[g][p], 0,
                                      0, 0, gdpPatch))
                return false;
        }
        DebugTrace("######### - VP_WriteCodeToMemNew2 RSA data\n");
        // The RSA block has its own fixed address and must be in RAM before the jump. The copy
        // keeps the shared bin record out of the command's reach.
        std::vector<uint8_t> rsa(bin.aRsaBlock, bin.aRsaBlock + FW_CERT_BLOCK_SIZE);
        if (VC_LDR_CmdWriteRam(port, rsa.data(), kRsaSectors, RAM_RSA_BLOCK, 0, 0) != VC_OK) return false;
        ++loaded;
    }
    file.reset();
    if (loaded == 0) {
        DebugTrace("######### - %s bin: nothing to run\n", kind);
        return false;
    }
    // Only VC_FAIL counts as a failed jump, while the RAM writes above accept nothing but VC_OK.
    return VC_LDR_CmdJumpToPRAM(port, loaded) != VC_FAIL;
}

// Back into the loader for a RAM download; the loader talks plain.
bool EnterLoaderForDownload(uint8_t port) {
    if (!VP_IsLoaderMode(port)) {
        AP_INSTANCE& inst = AP_Instance[port];
        if (inst.bEnAES != AES_MODE_OFF) {
            if (!VP_JumpToLoader(port, 1, 0, 1)) return false;
            // Changed only after the jump succeeded, so a refused jump returns before the port is
            // marked as plain.
            inst.bEnAES = AES_MODE_OFF;
        } else if (!VP_JumpToLoader(port, 1, 0, 0)) {
            return false;
        }
        if (!qd::proc::Wait(port, 1000)) return false;
    }
    return VP_EnableVendorCmd(port, 1, 0);
}

} // namespace

// Reads the whole part into memory before the first write, so an oversized part or a short file
// fails with nothing sent. A refused step leaves the earlier ones in RAM, so after false the
// caller must not start the code.
bool VP_WriteBinPartToRam(uint8_t port, uint8_t*, FILE* file, uint32_t ramAddress, uint32_t length,
                          uint32_t rsaValue, uint8_t rsaSelector, uint8_t signatureWrite, uint8_t gdpPatch) {
    if (!file || length > kMaxPartBytes) {
        DebugTrace("######### - VP_WriteBinPartToRam: part of %u bytes refused\n", length);
        return false;
    }
    if (length == 0) return true; // an empty part moves nothing; the load goes on
    const bool tunnel = qd::transport::VendorPhaseBytes(port) != 0;
    const uint32_t step = tunnel ? RAM_TUNNEL_STEP : RAM_STEP;
    // Whole steps, so that the last rounded-up sector never reads past the buffer.
    std::vector<uint8_t> part((length + step - 1) / step * step, 0);
    if (std::fread(part.data(), 1, length, file) != length) {
        DebugTrace("######### - VP_WriteBinPartToRam: the file holds less than %u bytes\n", length);
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, "GDP_Ori_%08X.raw", ramAddress);
    WriteRawDump(name, part.data(), length);
    // The signature alone selects the part to patch, whatever its place in the bin. The length
    // test comes first so that memcmp stays inside a short part.
    const bool isGdp =
        length >= ldbk::CODE_RDT_SIG_AT + ldbk::SIGNATURE_LENGTH &&
        std::memcmp(&part[ldbk::CODE_RDT_SIG_AT], image_layout::SIG_GDP, ldbk::SIGNATURE_LENGTH) == 0;
    if (isGdp && gdpPatch) {
        std::span<uint8_t> code(part.data(), length);
        if (!Write_Vindel_GDP_FW_DPD_Param(port, code) || !Write_Vindel_GDP_FW_TMC_Param(port, code) ||
            !Write_Vindel_GDP_FW_LDPC_Table(port, code))
            return false;
        WriteRawDump("GDP_Para.raw", part.data(), length);
    }
    for (uint32_t offset = 0; offset < length; offset += step) {
        // With 64 KB steps a 70,000-byte part takes two writes: 128 sectors, then the last 4,464
        // bytes as 9 sectors, filled up with zeros from the padded buffer.
        const uint32_t sectors = SectorsOf(std::min(step, length - offset));
        const uint8_t r =
            signatureWrite
                ? VC_LDR_CmdWriteRamRsa(port, &part[offset], ramAddress, sectors, rsaValue, rsaSelector)
                : VC_LDR_CmdWriteRam(port, &part[offset], sectors, ramAddress + offset, 0, 0);
        if (r != VC_OK) return false;
    }
    if (AP_OtSet.DumpDebugFile) {
        std::snprintf(name, sizeof name, "11_WCM_%2.2d.raw", gWcmDumpCounter.fetch_add(1));
        WriteRawDump(name, part.data(), length);
    }
    return true;
}

// The shortcut for a drive in GDP mode returns true without loading anything, so a caller that
// needs the current bin or the patch in RAM must set force.
bool VP_WriteCodeToMemNew2(uint8_t port, uint8_t*, uint8_t, uint8_t force, uint8_t gdpPatch) {
    if (port >= MAX_PORTS) return false;
    if (!force && VP_IsGDPMode(port)) {
        DebugTrace("######### - GDP mode, no need to load GDP!\n");
        return true;
    }
    return EnterLoaderForDownload(port) && LoadRamBin(port, gGdpBinInfo, "GDP", gdpPatch);
}

// Passes gdpPatch as 0, so the parts go out exactly as the file holds them, even one that carries
// the GDP signature.
bool VP_WriteSLTCodeToMem(uint8_t port, uint8_t*) {
    if (port >= MAX_PORTS) return false;
    return EnterLoaderForDownload(port) && LoadRamBin(port, gSltBinInfo, "SLT", 0);
}

// Both tables are written at their image offsets in the work buffer, but only the range from
// LDPC_DECODE to PARAM_END is sent. That range starts at RAM_GDP_PARAM in the controller.
bool VP_WriteGDPPara(uint8_t port, uint8_t* workBuffer) {
    DebugTrace("######### - [%d]VP_WriteGDPPara\n", port);
    if (!workBuffer) return false;
    std::span<uint8_t> part(workBuffer, gdp_image::PARAM_END);
    if (!Write_Vindel_GDP_FW_DPD_Param(port, part) || !Write_Vindel_GDP_FW_LDPC_Table(port, part))
        return false;
    constexpr uint32_t kBytes = gdp_image::PARAM_END - gdp_image::LDPC_DECODE; // 14,848
    // Three writes of 8 sectors, then one of 5 for the remaining 2,560 bytes.
    for (uint32_t offset = 0; offset < kBytes; offset += 4096) {
        const uint32_t sectors = SectorsOf(std::min<uint32_t>(4096, kBytes - offset));
        if (VC_LDR_CmdWriteRam(port, workBuffer + gdp_image::LDPC_DECODE + offset, sectors,
                               RAM_GDP_PARAM + offset, 0, 0) != VC_OK)
            return false;
    }
    return true;
}

bool VP_InitGDP(uint8_t port, uint8_t* workBuffer) {
    DebugTrace("######### - [%d]VP_InitGDP\n", port);
    if (!workBuffer || port >= MAX_PORTS) return false;
    if (!Write_GDP_Init_Param(port, workBuffer)) return false;
    if (AP_Instance[port].bEncryptionMode) {
        // Copied after Write_GDP_Init_Param so that its writes cannot cover them. The blocks start
        // at 2048, 2304 and 2560; the certificate runs from 2816 to 5888 and so spans both parts
        // of a tunnel transfer.
        for (int i = 0; i < 3; ++i)
            std::memcpy(workBuffer + 2048 + 256 * i, AP_Bins.aFwSecBlock[i], FW_SEC_BLOCK_SIZE);
        std::memcpy(workBuffer + 2816, AP_Bins.aFwCertBlock, FW_CERT_BLOCK_SIZE);
    }
    if (qd::transport::VendorPhaseBytes(port) == 0) return VC_GDP_CmdInitGDP(port, workBuffer, 16) != VC_FAIL;
    // A tunnel phase holds 4 KB: two parts of 8 sectors.
    for (uint8_t k = 0; k < 2; ++k)
        if (VC_GDP_CmdInitGDP(port, workBuffer + 4096 * k, 8, k, 2) == VC_FAIL) return false;
    return true;
}

namespace {

// The RAM test buffer moves in one command, or in 4 KB pieces at rising
// addresses in the tunnel (as the RAM download's steps).
bool TestBufferIo(uint8_t port, uint8_t* buffer16k, bool read) {
    const uint32_t step = qd::transport::VendorPhaseBytes(port) != 0 ? RAM_TUNNEL_STEP : RAM_TEST_BYTES;
    for (uint32_t offset = 0; offset < RAM_TEST_BYTES; offset += step) {
        const uint8_t r =
            read ? VC_LDR_CmdReadRam(port, buffer16k + offset, step / kSector, RAM_TEST_BUFFER + offset, 0)
                 : VC_LDR_CmdWriteRam(port, buffer16k + offset, step / kSector, RAM_TEST_BUFFER + offset, 0,
                                      0);
        if (r != VC_OK) return false;
    }
    return true;
}

} // namespace

// Word i holds seed + i in 16 bits. The 8,192 words all differ, so data that lands at a wrong
// offset is noticed.
bool VP_FillBuffer(uint8_t port, uint8_t* buffer16k, uint16_t seed) {
    for (uint32_t i = 0; i < RAM_TEST_BYTES / 2; ++i)
        qd::PutLe16(buffer16k + 2 * i, static_cast<uint16_t>(seed + i));
    return TestBufferIo(port, buffer16k, false);
}

bool VP_CompareBuffer(uint8_t port, uint8_t* buffer16k, uint16_t seed) {
    // The buffer may still hold the pattern from VP_FillBuffer; without this a read that delivered
    // nothing would compare as equal.
    std::memset(buffer16k, 0, RAM_TEST_BYTES);
    if (!TestBufferIo(port, buffer16k, true)) {
        DebugTrace("######### - [%d]VP_CompareBuffer fail! - VC_LDR_CmdReadRam\n", port);
        return false;
    }
    for (uint32_t i = 0; i < RAM_TEST_BYTES / 2; ++i) {
        const uint16_t got = qd::GetLe16(buffer16k + 2 * i), want = static_cast<uint16_t>(seed + i);
        if (got != want) {
            DebugTrace("######### - [%d]VP_CompareBuffer fail! - Index:%d, %d, %d\n", port,
                       static_cast<int>(i), got, want);
            return false;
        }
    }
    return true;
}

bool VP_BufferTest(uint8_t port, uint8_t* buffer16k) {
    DebugTrace("######### - [%d]VP_BufferTest\n", port);
    if (!buffer16k) return false;
    bool ok = true;
    for (int k = 0; k < 10 && ok; ++k) {
        // The seeds run from 4096 to 4195. Each round raises every word by 11, so a word left over
        // from the round before does not match.
        const uint16_t seed = static_cast<uint16_t>(4096 + 11 * k);
        if (!VP_FillBuffer(port, buffer16k, seed)) {
            DebugTrace("######### - [%d]VP_BufferTest fail! - VP_FillBuffer\n", port);
            ok = false;
        } else if (!VP_CompareBuffer(port, buffer16k, seed)) {
            DebugTrace("######### - [%d]VP_BufferTest fail! - VP_CompareBuffer\n", port);
            ok = false;
        }
    }
    // Runs after a failed round too, so the test pattern is not left behind on purpose; a refused
    // clear turns a pass into false.
    std::memset(buffer16k, 0, RAM_TEST_BYTES);
    if (!TestBufferIo(port, buffer16k, false)) {
        DebugTrace("######### - [%d]VP_BufferTest fail! - clear buffer\n", port);
        ok = false;
    }
    return ok;
}
