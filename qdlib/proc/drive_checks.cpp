/*
 * Checks a drive and runs small maintenance tasks on it, partly through vendor commands of the
 * diagnostic firmware and loader, partly through log and page reads of the system firmware. Simple
 * functions turn one command's return code into a bool, while the SPI erase and the flash ID
 * change start a task and then poll its status. Two functions verify the loader block: one hashes
 * the code pages with LoaderDigest and compares the result with the digest in the info page, the
 * other compares the LDPC pages with the image in memory and looks for the marks of further pages.
 * Results and failure details go into the caller's buffer, whose size is tested first where a
 * function relies on it.
 */
#include "qdlib/proc/drive_checks.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// One size serves for status blocks, log pages and the smallest buffer that most data commands
// here accept.
constexpr uint32_t kStatusBytes = 4096;
// The info and LDPC pages are read with kLoaderLdpc and kLoaderSectors; TMC and code pages need
// kNormalLdpc and the full page's sector count.
constexpr uint8_t kLoaderLdpc = 0, kNormalLdpc = 1, kScrambled = 1, kLoaderBlockType = 0;
constexpr uint32_t kLoaderSectors = 8;
constexpr int kLdpcPages = 9; // logical pages 2..10

// Stands first in the conditions that use it, so that a buffer that is too small stops the command
// from being sent.
bool Fits(std::span<uint8_t> buffer, size_t need, const char* who) {
    if (buffer.size() >= need) return true;
    DebugTrace("######### - %s - buffer of %zu bytes is too small\n", who, buffer.size());
    return false;
}

// Indexes AP_Instance directly; the port must have been checked by the caller.
uint8_t EncryptModeOf(uint8_t port) {
    return AP_Instance[port].bEncryptionMode ? AP_Instance[port].ucEncryptMode : 0;
}

// Status of the diagnostic firmware's last command into status; VC_OK when read.
uint8_t ReadStatus(uint8_t port, uint8_t& st, std::vector<uint8_t>& status) {
    // Sizes the vector on the first call and clears it on later ones, so a poll cannot see the
    // block of the poll before. The state in st counts only if the returned code is VC_OK.
    status.assign(kStatusBytes, 0);
    return VC_GDP_CmdGetReturn(port, &st, status.data());
}

} // namespace

namespace qd::proc {

// Mode 1 selects SHA-256, any other value, 0 included, SM3. The choice is fixed here and one
// context alone is initialized, so Update and FinalReversed must branch on the same flag.
LoaderDigest::LoaderDigest(uint8_t encryptMode) : sha_(encryptMode == 1) {
    if (sha_)
        SHA256_Init(sha256_);
    else
        SM3_Init(sm3_);
}

// May be called page after page: the digest depends on the byte sequence and not on how it is cut
// up.
void LoaderDigest::Update(std::span<const uint8_t> bytes) {
    if (sha_)
        SHA256_Update(sha256_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    else
        SM3_Update(sm3_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Turns the digest end for end, so its first byte lands in out[31]; the digest in the info page is
// compared in this order. The bytes are reversed even if the hash reports a failure, so the
// returned flag has to be tested before out is used.
bool LoaderDigest::FinalReversed(std::span<uint8_t, 32> out) {
    const bool ok = sha_ ? SHA256_Final(sha256_, out.data()) : SM3_Final(sm3_, out.data());
    std::reverse(out.begin(), out.end());
    return ok;
}

} // namespace qd::proc

// On failure buffer[0] tells why: 1 for an unreadable log, 2 for a reading above the maximum,
// followed by the reading and the limit.
bool VP_SYS_Check_Temperature(uint8_t port, std::span<uint8_t> buffer, uint8_t maximum, int8_t& temperature) {
    if (!Fits(buffer, 3, "VP_SYS_Check_Temperature")) return false;
    std::array<uint8_t, kStatusBytes> log{};
    if (port >= MAX_PORTS || !VP_GetLogPage(port, log.data(), qd::kNvmeLogSmart)) {
        buffer[0] = 1;
        return false;
    }
    // Composite temperature in kelvin, low byte: valid for 256..510 K.
    const uint8_t celsius = static_cast<uint8_t>(log[qd::nvme_smart::TEMPERATURE] - 17);
    // At 318 K the low byte is 318 - 256 = 62, and 62 - 17 = 45 degrees Celsius. The value is
    // stored before the limit is tested, so the caller also gets it when the drive is too hot.
    temperature = static_cast<int8_t>(celsius);
    DebugTrace("######### - nTemperature is %d, MaxTemperatureValue is %d\n", celsius, maximum);
    // A reading equal to the maximum still passes.
    if (celsius > maximum) {
        buffer[0] = 2;
        buffer[1] = celsius;
        buffer[2] = maximum;
        return false;
    }
    return true;
}

// Sends the read, then asks for the firmware's status once. There is no polling, so a status of
// busy counts as a failure like any other state that is not done.
bool VP_PROC_ReadVref(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank, uint8_t lun,
                      uint8_t flag) {
    DebugTrace("######### - [%d]VP_PROC_ReadVref\n", port);
    if (!Fits(buffer, kStatusBytes, "VP_PROC_ReadVref")) return false;
    if (VC_GDP_CmdReadVref(port, buffer.data(), ch, bank, lun, flag) != VC_OK) return false;
    uint8_t st = 0;
    std::vector<uint8_t> status;
    if (ReadStatus(port, st, status) != VC_OK || st != GDP_STATUS_DONE) {
        DebugTrace("VP_PROC_ReadVref get return Fail\n");
        return false;
    }
    return true;
}

// Judged by the command's return code alone; unlike VP_PROC_ReadVref it fetches no status
// afterwards.
bool VP_PROC_ReadUID(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank, uint8_t lun) {
    DebugTrace("######### - [%d]VP_PROC_ReadUID\n", port);
    return Fits(buffer, kStatusBytes, "VP_PROC_ReadUID") &&
           VC_GDP_CmdReadUID(port, buffer.data(), ch, bank, lun) == VC_OK;
}

// True means that the command succeeded; the data in buffer is left for the caller to judge.
bool VP_PROC_CheckPMU(uint8_t port, std::span<uint8_t> buffer, uint8_t value) {
    DebugTrace("######### - [%d]VP_PROC_CheckPMU\n", port);
    return Fits(buffer, kStatusBytes, "VP_PROC_CheckPMU") &&
           VC_GDP_CheckPMU(port, buffer.data(), value) == VC_OK;
}

bool VP_PROC_ReadSwitchToSLCPara(uint8_t port, std::span<uint8_t> buffer) {
    // A short buffer and a refused read share the exit below and cannot be told apart by the
    // result.
    if (Fits(buffer, kStatusBytes, "VP_PROC_ReadSwitchToSLCPara") &&
        VC_LDR_CmdReadRam(port, buffer.data(), 1, qd::proc::kSwitchToSlcRam, 0) == VC_OK)
        return true;
    DebugTrace("######### - VP_PROC_ReadSwitchToSLCPara Fail!\n");
    return false;
}

// Starts the erase, waits once, then polls until the state is done. Busy is the one state that
// keeps the loop going; another state, an unreadable status or a wait that returns false ends it
// as failed. The poll count limits the time, so a drive that stays busy fails too.
bool VP_PROC_EraseSPI_Task(uint8_t port, uint8_t value) {
    DebugTrace("######### - [%d]VP_PROC_EraseSPI_Task\n", port);
    // A refused start erased nothing.
    if (VC_GDP_CmdEraseSPI(port, value) != VC_OK) {
        DebugTrace("VP_PROC_EraseSPI_Task Fail\n");
        return false;
    }
    if (!qd::proc::Wait(port, qd::proc::kEraseSpiStartMs)) return false;
    std::vector<uint8_t> status;
    for (int poll = 0; poll < qd::proc::kEraseSpiPolls; ++poll) {
        uint8_t st = 0;
        // Not retried here, whereas VP_PROC_ChangeFlashID tolerates a failed status read if the
        // drive did answer.
        if (ReadStatus(port, st, status) != VC_OK) return false;
        if (st == GDP_STATUS_DONE) return true;
        if (st != GDP_STATUS_BUSY) {
            DebugTrace("VP_PROC_EraseSPI_Task Fail\n");
            return false;
        }
        if (!qd::proc::Wait(port, qd::proc::kEraseSpiPollMs)) return false;
    }
    DebugTrace("VP_PROC_EraseSPI_Task Fail\n");
    return false;
}

// VP_PROC_WDBICModifyFlashID passes 0 for off and 1 for on.
bool VP_PROC_NandPowerOnOff(uint8_t port, std::span<uint8_t> buffer, uint8_t on) {
    DebugTrace("######### - [%d]VP_PROC_NandPowerOnOff\n", port);
    return Fits(buffer, 1, "VP_PROC_NandPowerOnOff") &&
           VC_GDP_NandPowerOnOff(port, buffer.data(), on) == VC_OK;
}

// Starts the change and polls until the firmware is done. Success means that the firmware reported
// done; the new ID is not read back here.
bool VP_PROC_ChangeFlashID(uint8_t port, std::span<uint8_t> buffer, uint8_t b0, uint8_t b1, uint8_t b2,
                           uint8_t b3) {
    DebugTrace("######### - [%d]VP_PROC_ChangeFlashID\n", port);
    DebugTrace("######### - [%d]VC_GDP_ChangeFlashID start\n", port);
    const uint8_t sent = VC_GDP_ChangeFlashID(port, buffer.data(), b0, b1, b2, b3);
    DebugTrace("######### - [%d]VC_GDP_ChangeFlashID end\n", port);
    if (sent != VC_OK) {
        DebugTrace("VC_GDP_ChangeFlashID Fail\n");
        return false;
    }
    if (!qd::proc::Wait(port, qd::proc::kChangeFlashIdStartMs)) return false;
    std::vector<uint8_t> status;
    // Taken before the first poll; a count that differs later shows that a status read since then
    // went unanswered.
    const uint32_t mark = qd::transport::UnansweredCount(port);
    // The loop has no condition of its own: its ends are done, a failure state, an unanswered
    // read, the poll limit and a wait that returns false.
    for (int poll = 0;; ++poll) {
        uint8_t st = 0;
        const uint8_t r = ReadStatus(port, st, status);
        DebugTrace("######### - [%d]pReturn = %d \n", port, st);
        DebugTrace("######### - [%d]nRet = %d \n", port, r);
        // A drive that let a status read run out its time-out is not asked
        // again: each further poll would wait out another one.
        if (r != VC_OK && qd::transport::UnansweredCount(port) != mark) {
            DebugTrace("VC_GDP_ChangeFlashID Fail - the drive does not answer\n");
            return false;
        }
        // A read that failed although the drive answered falls through to the limit and the wait,
        // and is tried again like a busy state.
        if (r == VC_OK && st != GDP_STATUS_BUSY) {
            if (st != GDP_STATUS_DONE) {
                DebugTrace("VC_GDP_ChangeFlashID Fail\n");
                return false;
            }
            DebugTrace("######### - [%d]VC_GDP_CmdGetReturn break\n", port);
            break;
        }
        // Tested before the wait, so no time is spent after the last poll: with a limit of 10, the
        // tenth read has poll = 9 and ends the loop.
        if (poll + 1 >= qd::proc::kChangeFlashIdPolls) {
            DebugTrace("VC_GDP_ChangeFlashID Fail - still busy after %d polls\n",
                       qd::proc::kChangeFlashIdPolls);
            return false;
        }
        if (!qd::proc::Wait(port, qd::proc::kChangeFlashIdPollMs)) return false;
    }
    DebugTrace("######### - [%d]VP_PROC_ChangeFlashID end\n", port);
    return true;
}

// Returns true both when the change was made and when it is not needed. One present die with
// another ID is enough to leave all of them as they are; otherwise the ID is changed and the NAND
// is switched off and on again.
bool VP_PROC_WDBICModifyFlashID(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - [%d]VP_PROC_WDBICModifyFlashID\n", port);
    if (!Fits(buffer, kStatusBytes, "VP_PROC_WDBICModifyFlashID")) return false;
    static constexpr uint8_t kId[5] = {0x45, 0x3E, 0x98, 0x03, 0x76};
    for (uint8_t bank = 0; bank < 4; ++bank)
        for (uint8_t ch = 0; ch < 8; ++ch) {
            if (!VP_IsDiePresent(ch, bank)) continue;
            // Cleared per die, so bytes of the previous die's ID cannot take part in the
            // comparison.
            std::fill(buffer.begin(), buffer.end(), 0);
            // An id the drive cannot report is no proof the fix is not needed.
            if (VC_GDP_CmdReadFlashID(port, ch, bank, buffer.data(), 1) != VC_OK) {
                DebugTrace("[Fail] VC_GDP_CmdReadFlashID\n");
                return false;
            }
            DebugTrace("[%d] Read Flash ID - CH %d, BK %d, 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n", port,
                       ch, bank, buffer[0], buffer[1], buffer[2], buffer[3], buffer[4], buffer[5]);
            // The sixth byte has two accepted values: 45 3E 98 03 76 with 64 or 6C continues to
            // the next die, while the same five bytes followed by another value end the function
            // here.
            if (std::memcmp(buffer.data(), kId, 5) != 0 || (buffer[5] != 0x64 && buffer[5] != 0x6C))
                return true;
        }
    if (!VP_PROC_ChangeFlashID(port, buffer, 11, 9, 1, 6)) {
        DebugTrace("VP_PROC_ChangeFlashID fail!\n");
        return false;
    }
    // The power goes off before it comes on, and both follow the ID change. A failing step returns
    // at once and the remaining ones are not sent.
    if (!VP_PROC_NandPowerOnOff(port, buffer, 0)) {
        DebugTrace("WD BICS Nand Power Off Fail!\n");
        return false;
    }
    if (!VP_PROC_NandPowerOnOff(port, buffer, 1)) {
        DebugTrace("WD BICS Nand Power On Fail!\n");
        return false;
    }
    return true;
}

// Reads 8 sectors, which fill the 4096 bytes demanded of the buffer. The content is not judged:
// success means that the RAM could be read.
bool VP_PROC_Check_MP_DPD(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - VP_PROC_Check_MP_DPD\n");
    if (!Fits(buffer, kStatusBytes, "VP_PROC_Check_MP_DPD") ||
        VC_LDR_CmdReadRam(port, buffer.data(), 8, qd::proc::kMpDpdRam, 0) != VC_OK) {
        DebugTrace("######### - VP_SYS_Get_MP_DPD Fail!\n");
        return false;
    }
    char name[32];
    std::snprintf(name, sizeof name, "DPD_Dump_%02d.raw", port);
    // Saves 512 bytes from the system parameters on, with the port in the name (port 3 gives
    // DPD_Dump_03.raw). The dump has no influence on the result.
    if (AP_OtSet.DumpDebugFile) WriteRawDump(name, buffer.data() + qd::proc::kMpDpdSysParams, 512);
    return true;
}

// Reads the code back from one die and hashes it, then compares with the digest from the same
// block's info page. A page that cannot be read fails the check just as a wrong digest does.
bool VP_PROC_Check_Code_Block_Info(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - VP_PROC_Check_Code_Block_Info\n");
    if (port >= MAX_PORTS) return false;
    const AP_BINS& bins = AP_Bins_Instance[port];
    // The first present die and its copy 0.
    int die = -1;
    const unsigned channels = std::min<unsigned>(AP_FlashSet.ucChannel, MAX_CHANNELS);
    const unsigned banks = std::min<unsigned>(AP_FlashSet.ucBankNum, MAX_BANKS);
    // Channel and bank are packed into one number, which also ends both loops as soon as it is no
    // longer negative. The factor is MAX_BANKS and not the bank count in use, because the division
    // and remainder below undo it with the same constant.
    for (unsigned ch = 0; ch < channels && die < 0; ++ch)
        for (unsigned b = 0; b < banks && die < 0; ++b)
            if (VP_IsDiePresent(static_cast<uint8_t>(ch), static_cast<uint8_t>(b)) &&
                AP_Instance[port].aLoaderBlockNo[ch][b][0] != 0xFFFF)
                die = static_cast<int>(ch * MAX_BANKS + b);
    if (die < 0) {
        DebugTrace("######### - VP_PROC_Check_Code_Block_Info - no loader block\n");
        return false;
    }
    const uint8_t ch = static_cast<uint8_t>(die / MAX_BANKS), bank = static_cast<uint8_t>(die % MAX_BANKS);
    const uint16_t block = AP_Instance[port].aLoaderBlockNo[ch][bank][0];
    const uint32_t pageBytes = qd::proc::PageBytes();
    // Large enough for both kinds of read made into it, the loader-format info page and full code
    // pages.
    std::vector<uint8_t> page(std::max<size_t>(qd::proc::PageBufferBytes(), ldbk::LOADER_LDPC_BYTES));
    if (!VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_INFO], kLoaderLdpc,
                     kScrambled, kLoaderBlockType, page, kLoaderSectors, 0)) {
        DebugTrace("######### - VP_PROC_Check_Code_Block_Info - info page unreadable\n");
        return false;
    }
    // Copied out now because the code pages are read into the same buffer and overwrite the info
    // page.
    std::array<uint8_t, 32> stored{};
    std::copy_n(page.begin() + qd::proc::kInfoDigestAt, 32, stored.begin());
    const unsigned codes = std::min<unsigned>(bins.ucCodeCnt, MAX_BIN_CODES);
    for (unsigned i = 0; i < codes; ++i) {
        // A fresh digest per code, so no bytes of the previous code enter the next one.
        qd::proc::LoaderDigest digest(AP_Instance[port].ucEncryptMode);
        // The walker supplies the logical pages and the byte count n to hash from each; returning
        // false from the callback makes the check fail.
        const bool read = WalkLoaderCodePages(bins, i, pageBytes, [&](unsigned logical, uint32_t n) {
            if (logical >= LDBK_PAGE_COUNT ||
                !VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[logical], kNormalLdpc, kScrambled,
                             kLoaderBlockType, page, AP_FlashSet.bPageSector, EncryptModeOf(port))) {
                // An unreadable page would leave the digest short.
                DebugTrace("######### - VP_PROC_Check_Code_Block_Info - code page %u unreadable\n", logical);
                return false;
            }
            // Hashes n bytes and not the whole buffer, which may be longer than the code data in
            // it.
            digest.Update(std::span<const uint8_t>(page.data(), n));
            return true;
        });
        if (!read) return false;
        std::array<uint8_t, 32> computed{};
        if (!digest.FinalReversed(computed) || computed != stored) {
            DebugTrace("######### - VP_PROC_Check_Code_Block_Info - code %u digest differs\n", i);
            // The details need 64 bytes: the computed digest at 0..31, the stored one at 32..63.
            // With a smaller buffer the check fails all the same, just without them.
            if (buffer.size() >= 64) {
                std::copy(computed.begin(), computed.end(), buffer.begin());
                std::copy(stored.begin(), stored.end(), buffer.begin() + 32);
            }
            return false;
        }
    }
    return true;
}

// Fails if the SMART log shows more power cycles than AP_INIState.PowerOnCount; a count equal to
// the limit passes.
bool VP_SYS_Check_PowerOn_Count(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - VP_SYS_Check_PowerOn_Count\n");
    if (!Fits(buffer, 8, "VP_SYS_Check_PowerOn_Count")) return false;
    std::array<uint8_t, kStatusBytes> log{};
    if (port >= MAX_PORTS || !VP_GetLogPage(port, log.data(), qd::kNvmeLogSmart)) return false;
    const uint64_t cycles = qd::GetLe64(&log[qd::nvme_smart::POWER_CYCLES]);
    // The upper half is tested on its own because the comparison uses the low 32 bits: a count of
    // 0x100000005 would otherwise pass as 5.
    if ((cycles >> 32) != 0 || (cycles & 0xFFFFFFFFu) > AP_INIState.PowerOnCount) {
        DebugTrace("######### - VP_SYS_Check_PowerOn_Count Fail!\n");
        // Hands back the counter as it stands in the log, 8 bytes with the lowest first.
        std::copy_n(log.begin() + qd::nvme_smart::POWER_CYCLES, 8, buffer.begin());
        return false;
    }
    return true;
}

// Looks through the dies and their two copies for the first info page that can be read and has the
// signature, and judges that block alone. Before this point a problem means trying the next copy;
// after it, the first mismatch or unreadable page is the final answer.
bool VP_SYS_Check_Code_Block_Info(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - VP_SYS_Check_Code_Block_Info\n");
    if (port >= MAX_PORTS) return false;
    (void)buffer;
    const uint32_t pageBytes = qd::proc::PageBytes();
    std::vector<uint8_t> page(std::max<size_t>(pageBytes, ldbk::LOADER_LDPC_BYTES));
    const unsigned channels = std::min<unsigned>(AP_FlashSet.ucChannel, MAX_CHANNELS);
    const unsigned banks = std::min<unsigned>(AP_FlashSet.ucBankNum, MAX_BANKS);
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned b = 0; b < banks; ++b)
            for (uint8_t copy = 0; copy < 2; ++copy) {
                const uint8_t ch = static_cast<uint8_t>(c), bank = static_cast<uint8_t>(b);
                const uint16_t block = AP_Instance[port].aLoaderBlockNo[c][b][copy];
                if (block == 0xFFFF) continue;
                // The system firmware addresses block units: the unit that holds
                // the block (the copy number is a unit only while copy n sits in unit n).
                const auto unit = static_cast<uint16_t>(block / std::max<uint8_t>(AP_FlashSet.ucPlanes, 1));
                // The page is addressed by unit and block together: with 4 planes, block 13
                // belongs to unit 13 / 4 = 3. The divisor is at least 1, so a plane count of 0
                // does not divide by zero.
                auto read = [&](int logical, uint8_t ldpc, uint32_t sectors) {
                    return VA_SysReadPage(port, ch, bank, unit, block, AP_FlashSet.LDBK_PAGE_MAP[logical],
                                          ldpc, kScrambled, page, sectors);
                };
                if (!read(LDBK_PAGE_INFO, kLoaderLdpc, kLoaderSectors)) {
                    DebugTrace("VP_SysReadPage fail\n");
                    continue;
                }
                // The count comes from flash and is range-tested before it selects an entry. With
                // 2 codes the second entry is used, and its bytes 2 and 3 give the last page.
                unsigned codes = page[ldbk::INFO_CODE_COUNT];
                uint16_t lastPage = 0;
                if (codes >= 1 && codes <= ldbk::INFO_MAX_CODES)
                    lastPage =
                        qd::GetLe16(&page[ldbk::INFO_CODE_MAP + (codes - 1) * ldbk::INFO_CODE_ENTRY + 2]);
                DebugTrace("######### - pCodeMap->aCodeEntry[PartIndex].wLastPageNo is %d\n", lastPage);
                // Without the signature the block is no judgeable loader block, so the search goes
                // on; the count and page just taken from it are dropped.
                if (std::memcmp(page.data(), ldbk::INFO_SIGNATURE, 16) != 0) continue;
                // Here the signature has matched, so a bad value fails the check. The limit on
                // lastPage also protects the page map lookup in read.
                if (codes < 1 || codes > ldbk::INFO_MAX_CODES || lastPage >= LDBK_PAGE_COUNT) {
                    DebugTrace("######### - VP_SYS_Check_Code_Block_Info - code map out of range\n");
                    return false;
                }
                // The LDPC pages against the LDPC buffer, piece by piece.
                const uint8_t* ldpc = AP_INIState.pLdpcImage;
                // Piece i belongs to logical page LDBK_PAGE_LDPC_FIRST + i and to offset i x
                // LOADER_LDPC_BYTES in the image, so both sides advance together.
                for (int i = 0; i < kLdpcPages; ++i) {
                    const int logical = LDBK_PAGE_LDPC_FIRST + i;
                    if (!read(logical, kLoaderLdpc, kLoaderSectors)) {
                        DebugTrace("VP_SysReadPage fail\n");
                        return false;
                    }
                    // With no LDPC image loaded there is nothing to compare with, and that counts
                    // as a mismatch.
                    if (!ldpc || std::memcmp(page.data(), ldpc + i * ldbk::LOADER_LDPC_BYTES,
                                             ldbk::LOADER_LDPC_BYTES) != 0) {
                        DebugTrace("(%d)LDPC Data compage fail! page number(%d)\n", port, logical);
                        return false;
                    }
                }
                // From here on the pages are in the normal format, hence the other LDPC setting
                // and the full sector count.
                if (!read(LDBK_PAGE_TMC, kNormalLdpc, AP_FlashSet.bPageSector)) {
                    DebugTrace("VP_SysReadPage LDPC Page fail\n");
                    return false;
                }
                // The mark has 15 characters; the sixteenth byte compared is the string's
                // terminating zero, which must be on the page too.
                if (std::memcmp(page.data(), "LDBK FWTMC MARK", 16) != 0) {
                    DebugTrace("(%d)TMC Mark compage fail! page number(%d)\n", port, LDBK_PAGE_TMC);
                    return false;
                }
                // Tests that the last code page can be read; its content is not compared with
                // anything.
                if (!read(lastPage, kNormalLdpc, AP_FlashSet.bPageSector)) {
                    DebugTrace("VP_SysReadPage DPD Page fail\n");
                    return false;
                }
                // One block that passes is enough, and the remaining copies and dies are not read.
                return true;
            }
    // Reached when no copy had both a readable info page and the signature.
    return false;
}

bool VP_Pcie_LoopBack(uint8_t port) {
    DebugTrace("######### - VP_Pcie_LoopBack\n");
    // The verdict is the command's return code; no status is polled afterwards.
    return VC_GDP_CmdPcie_LoopBack(port) == VC_OK;
}

// True if the first efuse byte is not 0. False stands for a zero byte and also for a failed read,
// which the trace alone tells apart.
bool VP_Check_Efuse_OEM(uint8_t port) {
    DebugTrace("######### - [%d]VP_Check_Efuse_OEM\n", port);
    std::array<uint8_t, kStatusBytes> efuse{};
    if (VC_GDP_CmdReadEfuse(port, efuse.data(), 1, qd::proc::kOemEfuse) != VC_OK) {
        DebugTrace("[%d]VC_GDP_CmdReadEfuse fail!!!\n", port);
        return false;
    }
    DebugTrace("[%d]OEM Efuse: %x %x %x %x\n", port, efuse[0], efuse[1], efuse[2], efuse[3]);
    DebugTrace(efuse[0] ? "Security\n" : "No Security\n");
    return efuse[0] != 0;
}
