/*
 * Asks the drive's firmware where each die keeps its result block, fetches the sorting status, and
 * turns the die-information pages of one result block into a single verdict. Both scans poll
 * through the same loop, then fetch one sector and hand back only the bytes the caller wants. The
 * judgement is separate: it takes a block number from its caller, reads pages through the shared
 * page map and walks the directory on logical page 0. Flash geometry and die maps come from the
 * global settings, so these must be filled in before any call. A passing die leaves its block
 * number in the port's instance record.
 */
#include "sorting/result_blocks.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/vendor_builders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace rdt {

// The verdict codes are not ordered by severity (read fail is 92, erase fail 106), so they must be
// ranked here before being compared.
int VerdictSeverity(uint8_t verdict) {
    switch (verdict) {
    case VERDICT_READ_FAIL:
        return 5;
    case VERDICT_BAD_BLOCK:
        return 4;
    case VERDICT_PROGRAM_FAIL:
        return 3;
    case VERDICT_ERASE_FAIL:
        return 2;
    case VERDICT_PER_MILLE:
        return 1;
    default:
        return 0;
    }
}

bool DieExists(unsigned channel, unsigned bank) {
    if (channel >= RSLT_CHANNELS) return false;
    // 0xFF in a map marks a die that is not fitted. The bank limit is tested first because it also
    // guards the array index.
    if (AP_FlashSet.ucDiePerCE < 2) return bank < 4 && AP_INIState.bOriDieMap[channel][bank] != 0xFF;
    return bank < RSLT_BANKS && AP_INIState.bOriDieMapMultiLun[channel][bank] != 0xFF;
}

unsigned BankIndexCount() {
    // With 2 dies per CE and 4 banks this gives 8; 4 dies per CE and 4 banks would give 16 and is
    // cut to 8, the width of a table row.
    return std::min<unsigned>(unsigned{AP_INIState.MaxPhyBank} * AP_FlashSet.ucDiePerCE, RSLT_BANKS);
}

bool ReadResultPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, unsigned logical,
                    std::span<uint8_t> buffer) {
    // The logical number indexes the page map below, and callers may pass numbers taken from the
    // drive's own directory, so it is bounded here.
    if (logical >= LDBK_PAGE_COUNT) {
        DebugTrace("[SORT]######## - Result page %u beyond the page map\n", logical);
        return false;
    }
    return VP_ReadPage(port, channel, bank, block, AP_FlashSet.LDBK_PAGE_MAP[logical], 1, 1, 1, buffer,
                       AP_FlashSet.bPageSector, 0);
}

} // namespace rdt

namespace {

constexpr uint32_t kStatusBufferBytes = 4096;
// Fixed numbers printed in the trace lines, not positions in this source.
constexpr int kScanFatalLine = 9450, kScanTimeoutLine = 9457;
constexpr int kStatusFatalLine = 9498, kStatusTimeoutLine = 9505;

void FatalLine(const char* function, int line, uint8_t r) {
    DebugTrace("FileName = %s, Function = %s, Line = %d, nRet = %d\r\n", "V_Proc", function, line, r);
}
void TimeoutLine(const char* function, int line, uint8_t r) {
    DebugTrace("FileName = %s, Function = %s, Line = %d, nRet = %d   Counter > wTimeOutThreshold \r\n",
               "V_Proc", function, line, r);
}

// Both scans accept Done alone; the other three outcomes end in the same failure, and Stopped
// means the wait between polls was refused.
enum class PollOutcome { Done, Fatal, TimedOut, Stopped };

// Polls the diagnostic firmware's status until it is not busy: fatal on
// result 2 or 3, given up at the 21st busy poll.
PollOutcome PollUntilDone(uint8_t port, uint8_t* status, uint32_t pollMs, const char* function, int fatalLine,
                          int timeoutLine) {
    std::vector<uint8_t> buffer(kStatusBufferBytes, 0);
    int counter = 0;
    for (;;) {
        const uint8_t r = VC_GDP_CmdGetReturn(port, status, buffer.data());
        *status = buffer[0];
        if (r == VC_OK && buffer[0] != GDP_STATUS_BUSY) return PollOutcome::Done;
        if (r == VC_FAIL || r == VC_NO_TRANSPORT) {
            FatalLine(function, fatalLine, r);
            return PollOutcome::Fatal;
        }
        // Any other return code counts like a busy answer. Twenty waits fit before giving up:
        // about 20 s at the scan's 1000 ms, about 4 s at the status poll's 200 ms, plus command
        // time.
        if (++counter > rdt::SCAN_POLL_LIMIT) {
            TimeoutLine(function, timeoutLine, r);
            return PollOutcome::TimedOut;
        }
        if (!qd::proc::Wait(port, pollMs)) return PollOutcome::Stopped;
    }
}

// The drive reports a channel's second LUN in banks 4..7: the LUNs follow
// each other after the re-index.
void ReindexMultiLun(uint16_t* table) {
    const unsigned banks = AP_INIState.MaxPhyBank;
    std::array<uint16_t, 64> out;
    // Slots that no LUN maps to stay 0xFFFF instead of keeping stale entries.
    out.fill(rdt::RSLT_DIE_FAILED);
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned j = 0; j < 8; ++j) {
            // With 2 banks, columns 0 and 1 stay, 4 and 5 move to 2 and 3, and 4 to 7 end as
            // failed. The index then equals lun x banks + bank.
            if (j < banks)
                out[ch * 8 + j] = table[ch * 8 + j];
            else if (j >= 4 && j < banks + 4)
                out[ch * 8 + banks + (j - 4)] = table[ch * 8 + j];
        }
    std::copy(out.begin(), out.end(), table);
}

} // namespace

// Starts the scan, waits, polls until it finishes, then fetches the table. The table is written
// only once every command has succeeded, so a failure leaves it untouched, though status may have
// changed.
bool VP_ScanResultBlock(uint8_t port, uint16_t* table, uint8_t* status) {
    DebugTrace("######## - [%d]VP_ScanResultBlock\n", port);
    auto fail = [port] {
        DebugTrace("######## - [%d]VP_ScanResultBlock fail!\n", port);
        return false;
    };
    if (port >= MAX_PORTS || !table || !status) return fail();
    if (VC_GDP_CmdScanResultBlk(port) != VC_OK) return fail();
    if (!qd::proc::Wait(port, rdt::SCAN_START_WAIT_MS)) return fail();
    if (PollUntilDone(port, status, rdt::SCAN_POLL_MS, "VP_ScanResultBlock", kScanFatalLine,
                      kScanTimeoutLine) != PollOutcome::Done)
        return fail();
    // One sector, or a 4 KB tunnel piece: the table is its first 128 bytes.
    std::vector<uint8_t> sector(kStatusBufferBytes, 0);
    if (VC_GDP_CmdGetResultBlk(port, sector.data(), 1) != VC_OK) return fail();
    // Words arrive low byte first: bytes 34 12 become 0x1234.
    for (int i = 0; i < 64; ++i)
        table[i] = static_cast<uint16_t>(sector[2 * i] | sector[2 * i + 1] << 8);
    // With 4 banks the second LUN already starts at column 4, so nothing has to move.
    if (AP_FlashSet.ucDiePerCE >= 2 && AP_INIState.MaxPhyBank < 4) ReindexMultiLun(table);
    return true;
}

// Starts nothing on the drive itself; it waits for the firmware to leave the busy state and then
// reads the status. The caller's data must hold 512 bytes.
bool VP_ScanRDTStatus(uint8_t port, uint8_t* data, uint8_t* status) {
    DebugTrace("######## - [%d]VP ScanRDTStatus\n", port);
    auto fail = [port] {
        DebugTrace("######## - [%d]VP ScanRDTStatus fail!\n", port);
        return false;
    };
    if (port >= MAX_PORTS || !data || !status) return fail();
    if (PollUntilDone(port, status, rdt::STATUS_POLL_MS, "VP_ScanRDTStatus", kStatusFatalLine,
                      kStatusTimeoutLine) != PollOutcome::Done)
        return fail();
    std::vector<uint8_t> sector(kStatusBufferBytes, 0);
    if (VC_RDT_CmdGetSORTStatus(port, sector.data(), 1) != VC_OK) return fail();
    std::memcpy(data, sector.data(), 512);
    return true;
}

bool VP_PROC_GetSortingResultBlock(uint8_t port, uint16_t* table) {
    DebugTrace("######### - [%d]VP_PROC_GetSortingResultBlock\n", port);
    uint8_t status = 0;
    return VP_ScanResultBlock(port, table, &status);
}

bool VP_PROC_GetRDTStatus(uint8_t port, uint8_t* data) {
    DebugTrace("######### - [%d]VP PROC_GetRDTStatus\n", port);
    uint8_t status = 0;
    return VP_ScanRDTStatus(port, data, &status);
}

// Returns VERDICT_NO_RESULT until a marked page has been judged, so a refused argument, an
// unreadable first page, a missing "RDT" mark and a refused directory all look alike to the
// caller.
uint8_t VP_PROC_CheckSortingResult(uint8_t port, std::span<uint8_t> buffer, uint8_t channel, uint8_t bank,
                                   uint16_t block) {
    DebugTrace("######### - [%d]VP_PROC_CheckSortingResult\n", port);
    uint8_t verdict = rdt::VERDICT_NO_RESULT;
    const std::size_t pageBytes = std::size_t{AP_FlashSet.bPageSector} * 512;
    if (port >= MAX_PORTS || pageBytes == 0 || buffer.size() < qd::proc::PageBufferBytes()) return verdict;
    // Silences only the traces for skipped pages; verdicts and first-page failures are still
    // traced.
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;

    std::fill_n(buffer.begin(), std::min(buffer.size(), pageBytes * AP_INIState.MaxPhyChannel), 0);
    if (!rdt::ReadResultPage(port, channel, bank, block, 0, buffer)) {
        DebugTrace("Read RDT Mark Page fail! Block:0x%x\n", block);
        return verdict;
    }
    if (std::memcmp(buffer.data(), "RDT", 3) != 0) {
        DebugTrace("Can't find SORT mark!\n");
        return verdict;
    }
    // The directory is read from the info page's own bytes: a count above 44
    // would run into the settings block.
    std::vector<uint8_t> info(buffer.begin(), buffer.begin() + std::min(pageBytes, buffer.size()));
    const unsigned count = qd::GetLe16(&info[rdt::info::DIR_COUNT]);
    if (info.size() < rdt::INFO_PAGE_MIN_BYTES || count > rdt::MAX_DIR_ENTRIES) {
        DebugTrace("[SORT]######## - Directory count %u refused\n", count);
        return verdict;
    }
    // Pass has severity 0, so here it means that no flagged page has been seen yet, not that the
    // die passed.
    uint8_t worst = rdt::VERDICT_PASS;
    bool clean = false;
    for (unsigned i = 0; i < count; ++i) {
        // An entry holds its type, a page count and the first logical page, low byte first. Count
        // 3 with first page 10 covers logical pages 10, 11 and 12.
        const uint8_t* e = &info[rdt::info::DIRECTORY + i * rdt::info::DIR_ENTRY_SIZE];
        if (e[0] != rdt::DIR_DIE_INFO) continue;
        const unsigned first = qd::GetLe16(e + 2);
        for (unsigned k = 0; k < e[1]; ++k) {
            // The buffer is reused for every die page, which is why the directory is walked in the
            // info copy.
            std::fill(buffer.begin(), buffer.end(), 0);
            if (!rdt::ReadResultPage(port, channel, bank, block, first + k, buffer)) {
                if (!quiet) DebugTrace("[SORT]######## - Read Factory Bad Block fail (01)\n");
                continue;
            }
            // Either marker is accepted. A page without one, like a page that cannot be read,
            // counts neither as clean nor as flagged.
            if (!rdt::HasMark(buffer, rdt::dif::MARKER_V0) && !rdt::HasMark(buffer, rdt::dif::MARKER_V1)) {
                if (!quiet) DebugTrace("[SORT]######## - This Die not find DieInfo Mark page \n");
                continue;
            }
            const uint8_t flags = buffer[rdt::dif::FLAGS];
            // Every page counts: a flagged page is never undone by a clean one,
            // and of several flagged pages the most severe verdict (the order
            // the bits are tested in) wins.
            uint8_t pageVerdict = rdt::VERDICT_PASS;
            // One page gives one verdict: with both the read and erase bits set it is a read fail.
            if (flags & rdt::dif::FLAG_READ) {
                DebugTrace("VP_PROC_CheckSortingResult - OP_RDT_ReadFAIL\n");
                pageVerdict = rdt::VERDICT_READ_FAIL;
            } else if (flags & rdt::dif::FLAG_BAD_BLOCK) {
                DebugTrace("VP_PROC_CheckSortingResult - OP_RDT_BADBLOCK\n");
                pageVerdict = rdt::VERDICT_BAD_BLOCK;
            } else if (flags & rdt::dif::FLAG_PROGRAM) {
                DebugTrace("VP_PROC_CheckSortingResult - OP_RDT_ProgramFail\n");
                pageVerdict = rdt::VERDICT_PROGRAM_FAIL;
            } else if (flags & rdt::dif::FLAG_ERASE) {
                DebugTrace("VP_PROC_CheckSortingResult - OP_RDT_EraseFail\n");
                pageVerdict = rdt::VERDICT_ERASE_FAIL;
            } else if (flags & rdt::dif::FLAG_PER_MILLE) {
                DebugTrace("VP_PROC_CheckSortingResult - check_permill_f\n");
                pageVerdict = rdt::VERDICT_PER_MILLE;
            }
            if (pageVerdict != rdt::VERDICT_PASS) {
                // An erase fail (106, severity 2) followed by a bad block (91, severity 4) leaves
                // 91; comparing the codes themselves would keep 106.
                if (rdt::VerdictSeverity(pageVerdict) > rdt::VerdictSeverity(worst)) worst = pageVerdict;
            } else {
                clean = true;
            }
        }
    }
    if (worst != rdt::VERDICT_PASS) return worst;
    // At least one clean page is needed to pass; if every page was skipped the result stays
    // VERDICT_NO_RESULT. The port's record changes only here, so after other outcomes it still
    // holds its earlier values.
    if (clean) {
        DebugTrace("[INFO] Found RDTM RSLT BLK : 0x%X\n", block);
        AP_Instance[port].wRdtResultBlock = block;
        AP_Instance[port].bRdtResultFound = 1;
        verdict = rdt::VERDICT_PASS;
    }
    return verdict;
}
