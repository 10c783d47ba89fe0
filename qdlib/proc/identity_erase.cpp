/*
 * Reads a drive's erase counts, serial number, EUI-64 and PSID, and erases its result blocks, all
 * its blocks or its valid loader blocks. The readers take one of two routes by sysMode: with it
 * set they ask the running system firmware; without it they search the loader blocks page by page
 * through SearchLoaderBlocks, with a callback that picks the wanted bytes out of an accepted
 * block. Results go mostly to the per-port records. Long loops note the port's count of unanswered
 * commands before they start, and DriveGone uses it to end them when the drive stops answering.
 */
#include "qdlib/proc/identity_erase.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/item_helpers.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace qd::proc;
using namespace qd::proc::items;

constexpr unsigned kLoaderBlocks = 4, kMapChannels = 8, kMapBanks = 4;
constexpr uint8_t kLoaderLdpc = 0, kNormalLdpc = 1, kScrambled = 1, kLoaderBlockType = 0;
constexpr uint32_t kLoaderSectors = 8;
constexpr uint32_t kPiece = 4096;

// Writes nothing unless debug dumps are switched on, so callers need not test for it.
void Dump(const char* name, const uint8_t* data, size_t n) {
    if (AP_OtSet.DumpDebugFile) WriteRawDump(name, data, static_cast<uint32_t>(n));
}

// Takes a logical page number and translates it through LDBK_PAGE_MAP. The range check keeps a
// number read from the flash from indexing outside that table.
bool ReadLogical(uint8_t port, uint8_t ch, uint8_t bank, uint8_t block, int logical, std::span<uint8_t> page,
                 uint8_t encrypt) {
    if (logical < 0 || logical >= LDBK_PAGE_COUNT) return false;
    return VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[logical], kNormalLdpc, kScrambled,
                       kLoaderBlockType, page, AP_FlashSet.bPageSector, encrypt);
}

// The firmware parameter page of a system-firmware block: the first page of
// the last code-map entry of its info page.
bool ReadParamPage(uint8_t port, uint8_t ch, uint8_t bank, uint8_t block, std::span<uint8_t> page) {
    std::fill(page.begin(), page.end(), 0);
    // The info page is read with the loader LDPC setting and 8 sectors, unlike the pages
    // ReadLogical fetches, which use the normal setting and the full page.
    if (!VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_INFO], kLoaderLdpc,
                     kScrambled, kLoaderBlockType, page, kLoaderSectors, 0))
        return false;
    const unsigned codes = page[ldbk::INFO_CODE_COUNT];
    // A count of 0 would make the index of the last entry wrap around, and one above the maximum
    // would point past the code map. With 3 codes, the entry at index 2 is used.
    if (codes == 0 || codes > ldbk::INFO_MAX_CODES) return false;
    // Taken out before the next read, because the parameter page goes into the same buffer and
    // overwrites the info page.
    const uint16_t logical = qd::GetLe16(&page[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * (codes - 1)]);
    std::fill_n(page.begin(), 4, 0);
    return ReadLogical(port, ch, bank, block, logical, page, EncryptModeOf(port));
}

// The GDP-mode search: every die and block 0..3 that VP_IsValidLoaderBlock
// accepts is offered to `take`, until one answers true.
bool SearchLoaderBlocks(uint8_t port, std::span<uint8_t> page, uint8_t onlySystem,
                        const std::function<bool(uint8_t ch, uint8_t bank, uint8_t block)>& take) {
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS);
    const unsigned banks = std::min<unsigned>(AP_INIState.MaxPhyBank, MAX_BANKS);
    const uint32_t mark = qd::transport::UnansweredCount(port);
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned bank = 0; bank < banks; ++bank)
            for (unsigned block = 0; block < kLoaderBlocks; ++block) {
                const auto c = static_cast<uint8_t>(ch), b = static_cast<uint8_t>(bank),
                           k = static_cast<uint8_t>(block);
                // A block that take turns down does not end the search; the next block is tried.
                // The check and the callbacks may share one page buffer, so a callback must read
                // what it needs itself.
                if (VP_IsValidLoaderBlock(port, page, c, b, k, onlySystem) == 1 && take(c, b, k)) return true;
                // Tested after a block that brought no result, so a drive that has stopped
                // answering is not asked for all the remaining ones.
                if (DriveGone(port, mark)) return false;
            }
    return false;
}

std::vector<uint8_t> PageBuffer() {
    // Sized for the larger of a page buffer and a loader LDPC read, as the same buffer serves both
    // kinds of read.
    return std::vector<uint8_t>(std::max<size_t>(PageBufferBytes(), ldbk::LOADER_LDPC_BYTES), 0);
}

// The copies below use this code's own lengths on the identify data, so these must agree with the
// NVMe field sizes.
static_assert(kSerialBytes == qd::nvme_id_ctrl::SN_LEN && kEui64Bytes == qd::nvme_id_ns::EUI64_LEN);

// The serial number (20 bytes) of the drive into dest.
bool ReadSerial(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode, char* dest) {
    // Needs room for kSerialBytes + 1 characters at dest, because a terminator is added. Nothing
    // is written there when the read fails.
    if (sysMode) {
        std::array<uint8_t, 4096> id{};
        // The last argument selects the identify data: 1 for the controller, which holds the
        // serial number, and 0 for the namespace, used for the EUI-64.
        if (!VP_Identify(port, id.data(), 1)) return false;
        std::memcpy(dest, &id[qd::nvme_id_ctrl::SN], kSerialBytes);
        dest[kSerialBytes] = 0;
        Dump("SN_SYS.raw", id.data(), id.size());
        (void)buffer;
        return true;
    }
    auto page = PageBuffer();
    const bool found = SearchLoaderBlocks(port, page, 0, [&](uint8_t ch, uint8_t bank, uint8_t block) {
        // The firmware kind in the block decides where the serial lies. A system block has it in
        // the parameter page, read with the port's encryption mode; other blocks have it in a page
        // of their own, read without encryption.
        if (AP_Instance[port].ucCodeBlockFwMode == FW_MODE_SYSTEM) {
            if (!ReadParamPage(port, ch, bank, block, page)) return false;
            std::memcpy(dest, &page[kParamSerialAt], kSerialBytes);
        } else {
            std::fill(page.begin(), page.end(), 0);
            if (!ReadLogical(port, ch, bank, block, kSortSerialPage, page, 0)) return false;
            std::memcpy(dest, &page[kSortSerialAt], kSerialBytes);
        }
        dest[kSerialBytes] = 0;
        return true;
    });
    // The buffer still holds the page the serial was copied from, since the search stops at the
    // block that gave it.
    if (found) Dump("SN_GDP.raw", page.data(), PageBytes());
    return found;
}

} // namespace

int VP_PROC_GetEraseCount(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode) {
    DebugTrace("######### - [%d]VP_PROC_GetEraseCount, SYS Mode is %d\n", port, sysMode);
    const size_t pageBytes = PageBytes();
    // The counts take up two pages, so both the work buffer and the port's count buffer must hold
    // twice the page size. A page size of zero is refused as well.
    if (port >= MAX_PORTS || pageBytes == 0 ||
        buffer.size() < 2 * std::max<size_t>(pageBytes, PageBufferBytes()) ||
        !AP_Instance[port].pEraseCountBuf || 2 * pageBytes > ERASE_COUNT_BUF_SIZE)
        return 0;
    uint8_t* dest = AP_Instance[port].pEraseCountBuf;
    if (sysMode) {
        const uint32_t sectors = 2 * AP_FlashSet.bPageSector;
        if (qd::transport::VendorPhaseBytes(port) != 0) {
            // The tunnel moves 4 KB pieces.
            const unsigned pieces = static_cast<unsigned>(2 * pageBytes / kPiece);
            for (unsigned i = 0; i < pieces; ++i)
                if (VC_SYS_GetEraseCount(port, buffer.data() + size_t{i} * kPiece, 8, 0, 0,
                                         static_cast<uint8_t>(i), static_cast<uint8_t>(pieces)) != VC_OK)
                    return 0;
        } else if (VC_SYS_GetEraseCount(port, buffer.data(), sectors, 0, 0, 0, 0) != VC_OK) {
            return 0;
        }
        // Copied only after the whole read succeeded, so a failure in this mode leaves the earlier
        // counts in place.
        std::memcpy(dest, buffer.data(), 2 * pageBytes);
        char name[32];
        std::snprintf(name, sizeof name, "EC_R_%2.2d_%2.2d.raw", 0, 0);
        Dump(name, buffer.data(), 2 * pageBytes);
        Dump("EC_SYS.raw", buffer.data(), 2 * pageBytes);
        return 1;
    }
    const bool found = SearchLoaderBlocks(port, buffer, 1, [&](uint8_t ch, uint8_t bank, uint8_t block) {
        // The counts are never enciphered.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!ReadLogical(port, ch, bank, block, kEraseCountPage1, buffer, 0)) return false;
        // The first half is stored before the second page is read. If the second read fails, the
        // search goes on and a later block overwrites this half, so a successful result has both
        // halves from one block. When no block succeeds, the port's buffer may hold a new first
        // half.
        std::memcpy(dest, buffer.data(), pageBytes);
        if (!ReadLogical(port, ch, bank, block, kEraseCountPage2, buffer, 0)) return false;
        std::memcpy(dest + pageBytes, buffer.data(), pageBytes);
        return true;
    });
    if (!found) return 0;
    Dump("EC_GDP.raw", dest, 2 * pageBytes);
    return 1;
}

bool VP_PROC_GetSerialNumber(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode) {
    DebugTrace("######### - [%d]VP_PROC_GetSerialNumber, SYS Mode is %d\n", port, sysMode);
    if (port >= MAX_PORTS) return false;
    // Read into a local first, so a failed read keeps the serial number the port already had.
    char sn[kSerialBytes + 1] = {};
    if (!ReadSerial(port, buffer, sysMode, sn)) return false;
    std::memcpy(AP_Instance[port].sDriveSN, sn, sizeof sn);
    return true;
}

bool VP_PROC_GetInheritSerialNumber(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode) {
    DebugTrace("######### - [%d]VP_PROC_GetSerialNumber, SYS Mode is %d\n", port, sysMode);
    if (port >= MAX_PORTS) return false;
    char* dest = AP_Instance[port].sInheritSN;
    // Cleared before the read, unlike in VP_PROC_GetSerialNumber: after a failure the old
    // inherited serial is gone and the text is empty.
    std::memset(dest, 0, 40);
    if (!ReadSerial(port, buffer, sysMode, dest)) return false;
    DebugTrace(sysMode ? "######### - SN_INPUT_MODE_INHERIT_SN - SYS - %s\n"
                       : "######### - SN_INPUT_MODE_INHERIT_SN - GDP - %s\n",
               qd::platform::ShowControlBytes(qd::TextOf(AP_Instance[port].sInheritSN)).c_str());
    return true;
}

bool VP_PROC_GetEUI64(uint8_t port, std::span<char> text, uint8_t sysMode) {
    DebugTrace("######### - [%d]VP_PROC_GetEUI64, SYS Mode is %d\n", port, sysMode);
    // The text needs two characters per byte. The terminator is added only when there is room for
    // one more, so a caller with an exact-size span gets unterminated text.
    if (port >= MAX_PORTS || text.size() < 2 * kEui64Bytes) return false;
    std::array<uint8_t, kEui64Bytes> eui{};
    if (sysMode) {
        std::array<uint8_t, 4096> ns{};
        if (!VP_Identify(port, ns.data(), 0)) return false;
        std::copy_n(ns.begin() + qd::nvme_id_ns::EUI64, kEui64Bytes, eui.begin());
    } else {
        auto page = PageBuffer();
        const bool found = SearchLoaderBlocks(port, page, 0, [&](uint8_t ch, uint8_t bank, uint8_t block) {
            // Only a system firmware block has the parameter page. Valid blocks of another kind
            // are passed over and the search goes on.
            if (AP_Instance[port].ucCodeBlockFwMode != FW_MODE_SYSTEM ||
                !ReadParamPage(port, ch, bank, block, page))
                return false;
            std::copy_n(page.begin() + kParamEui64At, kEui64Bytes, eui.begin());
            return true;
        });
        if (!found) return false;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < kEui64Bytes; ++i) {
        // High digit first, in the byte order of the field: 0x5C becomes '5' then 'C'.
        text[2 * i] = kHex[eui[i] >> 4];
        text[2 * i + 1] = kHex[eui[i] & 0x0F];
    }
    if (text.size() > 2 * kEui64Bytes) text[2 * kEui64Bytes] = 0;
    return true;
}

bool VP_PROC_GetPSID(uint8_t port, std::span<uint8_t> buffer, uint8_t sysMode) {
    DebugTrace("######### - [%d]VP_PROC_GetPSID, SYS Mode is %d\n", port, sysMode);
    // Where the download put it for this page size (page 58 byte 16320 with 16 KB pages).
    const ldbk::PsidPlace place = ldbk::PsidPlaceOf(PageBytes());
    // Page sizes for which no PSID place is held are refused before the drive is asked.
    if (port >= MAX_PORTS || !place.held) return false;
    std::array<uint8_t, kPsidBytes> psid{};
    bool found = false;
    if (sysMode) {
        std::vector<uint8_t> data(SYS_DATA_BYTES, 0);
        const unsigned channels = std::min<unsigned>(AP_FlashSet.ucChannel, MAX_CHANNELS);
        const unsigned banks = std::min<unsigned>(AP_FlashSet.ucBankNum, MAX_BANKS);
        // Kept at 1 or more because it divides the block number below. With 4 planes, block 6 is
        // in unit 1.
        const uint8_t planes = std::max<uint8_t>(AP_FlashSet.ucPlanes, 1);
        const uint32_t mark = qd::transport::UnansweredCount(port);
        for (unsigned ch = 0; ch < channels && !found && !DriveGone(port, mark); ++ch)
            for (unsigned bank = 0; bank < banks && !found; ++bank)
                for (unsigned copy = 0; copy < 2 && !found; ++copy) {
                    const uint16_t block = AP_Instance[port].aLoaderBlockNo[ch][bank][copy];
                    if (block == 0xFFFF) continue;
                    // The system firmware reads a block unit: the block's own.
                    if (!VA_SysReadPage(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(bank),
                                        static_cast<uint16_t>(block / planes), block,
                                        AP_FlashSet.LDBK_PAGE_MAP[place.logical], kNormalLdpc, kScrambled, data,
                                        AP_FlashSet.bPageSector))
                        continue;
                    std::copy_n(data.begin() + place.offset, kPsidBytes, psid.begin());
                    found = true;
                }
    } else {
        auto page = PageBuffer();
        found = SearchLoaderBlocks(port, page, 0, [&](uint8_t ch, uint8_t bank, uint8_t block) {
            std::fill(page.begin(), page.end(), 0);
            // Unlike the parameter page, the PSID page is read without encryption, and again only
            // from a system firmware block.
            if (AP_Instance[port].ucCodeBlockFwMode != FW_MODE_SYSTEM ||
                !ReadLogical(port, ch, bank, block, place.logical, page, 0))
                return false;
            std::copy_n(page.begin() + place.offset, kPsidBytes, psid.begin());
            return true;
        });
    }
    if (!found) return false;
    // Reached only with a PSID in hand, so a failed call keeps the port's earlier one.
    char* dest = g_PortDevInfo[port].sPSID;
    std::memset(dest, 0, sizeof g_PortDevInfo[port].sPSID);
    std::memcpy(dest, psid.data(), kPsidBytes);
    // The copy to the caller is optional: a buffer that is too small is left alone and the call
    // still succeeds.
    if (buffer.size() >= kPsidBytes) std::copy(psid.begin(), psid.end(), buffer.begin());
    return true;
}

bool VP_PROC_EraseAllBlock(uint8_t port) {
    DebugTrace("######## - [%d]VP_PROC_EraseAllBlock\n", port);
    const AP_INI_STATE& s = AP_INIState;
    DebugTrace("Erase Block Channel=%d, Bank=%d, bMaxDie=%d, wBlocks=0x%x\n", s.Channel, s.Bank,
               AP_FlashSet.ucDiePerCE, AP_FlashSet.wBlocks);
    if (port >= MAX_PORTS) return false;
    bool ok = true;
    // With EraseAllType set, only the result blocks recorded for this port are erased; otherwise
    // the whole block range is.
    if (s.EraseAllType) {
        const unsigned banks = std::min<unsigned>(s.MaxPhyBank, 8);
        const uint32_t mark = qd::transport::UnansweredCount(port);
        for (unsigned lun = 0; lun < AP_FlashSet.ucDiePerCE && !DriveGone(port, mark); ++lun)
            for (unsigned ch = 0; ch < std::min<unsigned>(s.MaxPhyChannel, 8); ++ch)
                for (unsigned b = 0; b < banks; ++b) {
                    // The LUNs follow one another in the bank index: with 4 banks, LUN 1, bank 2
                    // is index 6. The table has 8 entries per channel, so higher indices are
                    // skipped.
                    const unsigned index = lun * banks + b;
                    if (index >= 8) continue;
                    const uint16_t block = AP_RDT_Param.wRsltBlk[port][ch][index];
                    DebugTrace("ChNo%d,BankNo%d,lun%d ,wRsltBlk[%d][%d]= %d", ch, b, lun, ch, index, block);
                    // An entry of zero erases nothing, so block 0 is not erased by this path.
                    if (block == 0) continue;
                    std::array<uint8_t, 2> err{};
                    // A failure is remembered in ok, but the remaining blocks are still erased.
                    if (!VP_EraseBlock(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(index), block, 0,
                                       1, err))
                        ok = false;
                }
        if (ok) DebugTrace("Erase result Block Pass!\n");
    } else {
        // One command covers a whole unit across LUNs and planes, so the block count is divided by
        // both: 4096 blocks with 2 LUNs and 4 planes make 512 units. Counts of zero are raised to
        // 1 to keep the division defined.
        const unsigned perUnit =
            std::max<unsigned>(AP_FlashSet.ucDiePerCE, 1) * std::max<unsigned>(AP_FlashSet.ucPlanes, 1);
        const unsigned units = AP_FlashSet.wBlocks / perUnit;
        const uint32_t mark = qd::transport::UnansweredCount(port);
        for (unsigned u = 0; u < units && !DriveGone(port, mark); ++u)
            // Every channel and every CE and LUN; a bad block's flash status is no failure.
            if (VC_GDP_CmdBlockErase(port, 0xFF, 0xFF, static_cast<uint16_t>(u), 0, 0) != VC_OK) {
                DebugTrace("Erase Block 0x%X Fail!\n", u);
                ok = false;
            }
    }
    DebugTrace("VP_PROC_EraseAllBlock Done \n");
    return ok;
}

bool VP_PROC_EraseValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######## - [%d]VP_PROC_EraseValidLoaderBlock\n", port);
    if (port >= MAX_PORTS) return false;
    // A drive that does not answer must not pass for one without valid blocks.
    std::array<uint8_t, 4096> status{};
    uint8_t st = 0;
    if (VC_GDP_CmdGetReturn(port, &st, status.data()) != VC_OK) return false;
    auto page = PageBuffer();
    const uint32_t mark = qd::transport::UnansweredCount(port);
    // Walks the full 8 by 4 die map instead of the configured channel and bank counts, and leaves
    // it to the presence check to skip what is not fitted.
    for (unsigned ch = 0; ch < kMapChannels; ++ch)
        for (unsigned bank = 0; bank < kMapBanks; ++bank)
            for (unsigned block = 0; block < kLoaderBlocks; ++block) {
                const auto c = static_cast<uint8_t>(ch), b = static_cast<uint8_t>(bank);
                // A die the drive does not have refuses the read: it holds no firmware.
                if (!VP_IsDiePresent(c, b)) continue;
                // Taken afresh for this block, so only a command failure during its own read
                // counts against it.
                const uint32_t failures = qd::transport::FailureCount(port);
                // The zeroes matter for the test below: a status byte that is still zero after the
                // read shows that the drive gave none.
                std::fill(page.begin(), page.end(), 0);
                bool read = false;
                if (VP_IsValidLoaderBlock(port, page, c, b, static_cast<uint8_t>(block), 0, read) != 1) {
                    // A code page that did not read is no proof the block holds
                    // no firmware: it would be left behind unerased. Trusted are
                    // a page read whole and a flash status the drive gave for it
                    // (blank page, no such die), not a failed command, a status
                    // that did not come back (zero) or an uncorrectable page.
                    const uint8_t flash = page[1];
                    // For example, a blank page that gave a nonzero status other than
                    // uncorrectable counts as an answer and the block is skipped, while an unread
                    // page with status 0 makes the call fail.
                    const bool told = read || (flash != 0 && flash != GDP_FLASH_UNCORRECTABLE);
                    if (DriveGone(port, mark) || qd::transport::FailureCount(port) != failures || !told) {
                        DebugTrace("######## - [%d]Ch %d, Bank %d, Block %d: the code page does not read!\n", port,
                                   c, b, block);
                        return false;
                    }
                    continue;
                }
                std::array<uint8_t, 2> err{};
                // The first failed erase ends the call, with its two status bytes handed to the
                // caller if the buffer has room. Blocks erased before it stay erased.
                if (!VP_EraseBlock(port, c, b, static_cast<uint16_t>(block), 1, 1, err)) {
                    if (buffer.size() >= 2) std::copy(err.begin(), err.end(), buffer.begin());
                    return false;
                }
            }
    // Also reached when no block held valid firmware, so true means none was left behind, not that
    // something was erased.
    return true;
}
