/*
 * Moves whole flash pages between the drive and a caller's buffer, erases blocks, and runs the
 * diagnostic programs. The three page procedures are thin wrappers that go through one body: it
 * checks the settings and the buffer size, splits the page into commands, sends each one, then
 * reads the flash status back. Erase shares that status check but builds its own command. The
 * geometry comes from the global AP_INIState and AP_FlashSet records, so these must be filled
 * before a call; with a bank count of 0, page and erase calls are refused.
 */
#include "qdlib/proc/flash_page.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qd::proc {
uint32_t PageBytes() {
    return uint32_t{AP_FlashSet.bPageSector} * 512;
}
// With 16 sectors a page is 8,192 bytes, so EnNvmeCmdMode raises the answer to 16,384; a 36-sector
// page of 18,432 bytes is already larger and stays as it is.
uint32_t PageBufferBytes() {
    return AP_INIState.EnNvmeCmdMode ? std::max(PageBytes(), 4 * kPieceBytes) : PageBytes();
}
} // namespace qd::proc

namespace {

using qd::proc::kPieceBytes;
using qd::proc::PageBytes;

constexpr uint32_t kSector = 512;

enum class Op { Read, Write, Interleave };

// An interleaved write is traced as "Write" too, so the log alone does not tell the two kinds
// apart.
const char* VerbOf(Op op) {
    return op == Op::Read ? "Read" : "Write";
}

// One command of a page transfer: where its data sits in the caller's buffer.
struct Piece {
    size_t offset;
    uint32_t sectors;
    // index and count number the piece within its page. Both are 0 for a whole transfer, which
    // tells it apart from a single 4 KB piece, sent as index 0 of count 1.
    uint8_t index;
    uint8_t count;
};

// The commands that move one page at `base`: the whole transfer, or 4 KB
// pieces where the port's carrier moves fixed phases (four for a normal-LDPC
// page, one otherwise).
std::vector<Piece> PiecesOfPage(bool pieces, size_t base, uint8_t ldpc, uint32_t sectors) {
    if (!pieces) return {{base, sectors, 0, 0}};
    if (ldpc == 0) return {{base, kPieceBytes / kSector, 0, 1}};
    std::vector<Piece> p;
    // For a base of 32,768 the pieces start at 32,768, 36,864, 40,960 and 45,056, with 8 sectors
    // each. The caller's sector count plays no part here.
    for (uint8_t k = 0; k < 4; ++k)
        p.push_back({base + size_t{k} * kPieceBytes, kPieceBytes / kSector, k, 4});
    return p;
}

// Bytes a piece moves in or out of the caller's buffer.
size_t BytesOf(bool pieces, const Piece& p) {
    return pieces ? kPieceBytes : size_t{p.sectors} * kSector;
}

// bank is the byte that goes to the drive, already encoded, not the caller's bank number. Trace
// lines print this form as well.
struct Address {
    uint8_t port, ch, bank;
    uint16_t block, page;
};

bool SendPiece(Op op, const Address& a, uint8_t ldpc, uint8_t scramble, uint8_t blockType, uint8_t* data,
               const Piece& p, uint8_t option, uint8_t encrypt) {
    // Starting from VC_FAIL makes an operation without a case report failure instead of success.
    uint8_t r = VC_FAIL;
    switch (op) {
    case Op::Read:
        r = VC_GDP_CmdPageRead(a.port, a.ch, a.bank, a.block, a.page, ldpc, scramble, blockType, data,
                               p.sectors, p.index, p.count, encrypt);
        break;
    // The plain write is the one command that carries option; the other two drop it.
    case Op::Write:
        r = VC_GDP_CmdPageWrite(a.port, a.ch, a.bank, a.block, a.page, ldpc, scramble, blockType, data,
                                p.sectors, option, p.index, p.count, encrypt);
        break;
    case Op::Interleave:
        r = VC_GDP_CmdPageWriteInterleave(a.port, a.ch, a.bank, a.block, a.page, ldpc, scramble, blockType,
                                          data, p.sectors, p.index, p.count, encrypt);
        break;
    }
    return r == VC_OK;
}

// Names the command and its address in the status check's trace lines.
struct StatusPlace {
    const char* what;
    // Held by reference, so the address must outlive this object. StatusOk meets that by keeping
    // the object local to the call that received the address.
    const Address& a;
    bool withPage;
    char text[96];
    const char* operator()() {
        if (withPage)
            std::snprintf(text, sizeof text, "[%d]%s C:%d B:%d Block:%d Page:%d", a.port, what, a.ch, a.bank,
                          a.block, a.page);
        else
            std::snprintf(text, sizeof text, "[%d]%s C:%d B:%d Block:%d", a.port, what, a.ch, a.bank,
                          a.block);
        return text;
    }
};

// Reads the firmware's status after a page or erase command; a flash status
// other than OK goes to the first two bytes of out. The place text is built
// only for a line that is written.
bool StatusOk(const char* what, const Address& a, bool withPage, std::span<uint8_t> out) {
    std::array<uint8_t, 4096> st{};
    uint8_t first = 0;
    StatusPlace where{what, a, withPage, {}};
    // When the status command itself fails, out keeps its old bytes. After a false answer its
    // first two bytes can therefore be page data and not a flash status.
    if (VC_GDP_CmdGetReturn(a.port, &first, st.data()) != VC_OK) {
        DebugTrace("######### - %s - VC_GDP_CmdGetReturn Fail!\n", where());
        return false;
    }
    if (st[1] != GDP_FLASH_OK) {
        DebugTrace("######### - %s Status Fail! - (%d)\n", where(), st[1]);
        out[0] = st[0];
        out[1] = st[1];
        return false;
    }
    if (qd::platform::TraceEnabled()) DebugTrace("######### - %s Success!\n", where());
    return true;
}

// Zero banks would make VP_EncodeBank answer 0xFF, the byte that addresses every bank in an erase.
// Refusing here keeps a missing setting from widening a command.
bool BankUsable(uint8_t port) {
    if (AP_INIState.MaxPhyBank != 0) return true;
    DebugTrace("######### - [%d]MaxPhyBank is 0: no bank can be addressed\n", port);
    return false;
}

// With no channel, channel 0 would equal MaxPhyChannel and read as "every
// channel": a loop over none that moves nothing and reports success.
bool ChannelUsable(uint8_t port) {
    if (AP_INIState.MaxPhyChannel != 0) return true;
    DebugTrace("######### - [%d]MaxPhyChannel is 0: no channel can be addressed\n", port);
    return false;
}

// The page procedures' common body. allChannels: every channel's page in
// turn, no status read.
bool TransferPage(Op op, uint8_t port, uint8_t ch, uint8_t bank, uint16_t block, uint16_t page, uint8_t ldpc,
                  uint8_t scramble, uint8_t blockType, std::span<uint8_t> buffer, uint32_t sectors,
                  uint8_t option, uint8_t encrypt) {
    if (port >= MAX_PORTS || !BankUsable(port) || !ChannelUsable(port)) return false;
    const uint8_t enc = VP_EncodeBank(bank);
    if (op == Op::Read) DebugTrace("######### - VP_ReadPage - ucBank is %d\n", enc);
    // With MaxPhyChannel 4, a read of channel 4 becomes reads of channels 0 to 3. An interleaved
    // write, or EnUnbalance, sends the channel number as given.
    const bool allChannels =
        op != Op::Interleave && ch == AP_INIState.MaxPhyChannel && !AP_INIState.EnUnbalance;
    const unsigned channels = allChannels ? AP_INIState.MaxPhyChannel : 1;
    const bool pieces = qd::transport::VendorPhaseBytes(port) != 0;

    // Everything the transfer would touch must lie inside the buffer (and a
    // status needs its two bytes).
    size_t need = allChannels ? 0 : 2;
    // This walks the same pieces as the sending loop below, so both must keep the same arguments.
    // Four channels of 32-sector pages end at 49,152 + 16,384, which needs 65,536 bytes.
    for (unsigned c = 0; c < channels; ++c)
        for (const Piece& p : PiecesOfPage(pieces, size_t{c} * PageBytes(), ldpc, sectors))
            need = std::max(need, p.offset + BytesOf(pieces, p));
    if (need > buffer.size()) {
        DebugTrace("######### - [%d]%s C:%d: %zu bytes do not fit the %zu-byte buffer!\n", port, VerbOf(op),
                   ch, need, buffer.size());
        return false;
    }

    std::array<uint8_t, kPieceBytes> scratch;
    // The first failure ends the transfer without undoing anything: pieces and channels handled
    // before it stay read or written.
    for (unsigned c = 0; c < channels; ++c) {
        const Address a{port, static_cast<uint8_t>(allChannels ? c : ch), enc, block, page};
        for (const Piece& p : PiecesOfPage(pieces, size_t{c} * PageBytes(), ldpc, sectors)) {
            uint8_t* at = buffer.data() + p.offset;
            if (op == Op::Read && pieces) {
                // The tunnel answers whole 4 KB pieces through a scratch page.
                scratch.fill(0);
                if (!SendPiece(op, a, ldpc, scramble, blockType, scratch.data(), p, option, encrypt))
                    return false;
                // Copied after the command succeeds, so a failed piece leaves its part of the
                // caller's buffer unchanged.
                std::memcpy(at, scratch.data(), kPieceBytes);
            } else if (!SendPiece(op, a, ldpc, scramble, blockType, at, p, option, encrypt)) {
                return false;
            }
            // The status goes to the start of the whole buffer, not to the piece's own offset. If
            // the third piece fails, the first two bytes of piece 0 are overwritten, so a writer
            // must restore them before sending the same data again.
            if (!allChannels && !StatusOk(VerbOf(op), a, true, buffer)) return false;
        }
    }
    return true;
}

} // namespace

// With MaxPhyBank 4, bank 6 gives remainder 2 and quotient 1, so 0x12 is sent. The two halves stay
// apart while MaxPhyBank is at most 16 and the quotient at most 15.
uint8_t VP_EncodeBank(uint8_t bank) {
    const uint8_t banks = AP_INIState.MaxPhyBank;
    if (banks == 0) return 0xFF;
    if (bank < banks) return bank;
    return static_cast<uint8_t>((bank % banks) | ((bank / banks) << 4));
}

bool VP_ReadPage(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint16_t wPageNo,
                 uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, std::span<uint8_t> buffer,
                 uint32_t dwSectorCnt, uint8_t ucEncryptMode) {
    DebugTrace("######### - VP_ReadPage - AP_INIState.MaxPhyBank is %d\n", AP_INIState.MaxPhyBank);
    return TransferPage(Op::Read, port, ucChNo, ucBankNo, wBlockNo, wPageNo, ucLdpcRate, ucScrambleMode,
                        ucBlockType, buffer, dwSectorCnt, 0, ucEncryptMode);
}

bool VP_WritePage(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint16_t wPageNo,
                  uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, std::span<uint8_t> data,
                  uint32_t dwSectorCnt, uint8_t option, uint8_t ucEncryptMode) {
    return TransferPage(Op::Write, port, ucChNo, ucBankNo, wBlockNo, wPageNo, ucLdpcRate, ucScrambleMode,
                        ucBlockType, data, dwSectorCnt, option, ucEncryptMode);
}

bool VP_WritePageInterleave(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo,
                            uint16_t wPageNo, uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType,
                            std::span<uint8_t> data, uint32_t dwSectorCnt, uint8_t ucEncryptMode) {
    return TransferPage(Op::Interleave, port, ucChNo, ucBankNo, wBlockNo, wPageNo, ucLdpcRate, ucScrambleMode,
                        ucBlockType, data, dwSectorCnt, 0, ucEncryptMode);
}

bool VP_EraseBlock(uint8_t port, uint8_t ucChNo, uint8_t ucBankNo, uint16_t wBlockNo, uint8_t bIsSLC,
                   uint8_t bIsSinglePlane, std::span<uint8_t> errbuf) {
    if (port >= MAX_PORTS || !BankUsable(port)) return false;
    // Checked before the command goes out, so a block is not erased with nowhere to report its
    // status.
    if (errbuf.size() < 2) {
        DebugTrace("######### - [%d]VP_EraseBlock: no room for the status!\n", port);
        return false;
    }
    // 0xFF must skip the encoding: with MaxPhyBank 4 it would turn into 0xF3 and no longer mean
    // every bank.
    const uint8_t bank = ucBankNo == 0xFF ? ucBankNo : VP_EncodeBank(ucBankNo);
    if (VC_GDP_CmdBlockErase(port, ucChNo, bank, wBlockNo, bIsSLC, bIsSinglePlane) != VC_OK) return false;
    // Page 0 is a filler; the false after it keeps the page out of the trace text.
    return StatusOk("Erase", {port, ucChNo, bank, wBlockNo, 0}, false, errbuf);
}

bool VP_GDP_ExecProg(uint8_t port, uint8_t prog, uint8_t mode, std::span<uint8_t> status, uint8_t bWait) {
    using namespace qd::proc;
    DebugTrace("######### - [%d]VP_GDP_ExecProg - Prog %d, Mode %d\n", port, prog, mode);
    auto failed = [] {
        DebugTrace("FAILED(VA_GDP_ExecProg)\r\n");
        return false;
    };
    // The whole 4,096-byte status answer is written into the caller's buffer on each poll, so a
    // shorter one is refused before the program starts.
    if (port >= MAX_PORTS || status.size() < 4096) return failed();
    uint8_t started = VC_FAIL;
    if (prog == GDP_PROG_GATHER)
        started = VC_GDP_CmdScanDefectBad(port, mode);
    else if (prog == GDP_PROG_PRECHECK_CODE)
        started = VC_GDP_CmdPreCheckCodeBlock(port, 0, mode);
    else
        return failed();
    if (started != VC_OK) return failed();

    const uint64_t limit = AP_INIState.TimeOut != 0 ? AP_INIState.TimeOut : kExecProgDefaultLimitMs;
    // The clock starts before the first wait, so the 30 ms start delay counts towards the limit.
    const uint64_t begin = qd::platform::NowMs();
    if (!Wait(port, kExecProgStartMs)) return failed();
    for (;;) {
        uint8_t first = 0;
        const uint8_t r = VC_GDP_CmdGetReturn(port, &first, status.data());
        DebugTrace("(VA_GDP_ExecProg)\r\n");
        // True means just that the drive stopped being busy. The rest of status is not judged
        // here, so the caller must look there for the program's result.
        if (r == VC_OK && status[0] != GDP_STATUS_BUSY) return true;
        if (r != VC_OK) {
            DebugTrace("FileName = %s, Function = %s, Line = %d, nRet = %d\r\n", "V_Proc", "VP_GDP_ExecProg",
                       __LINE__, r);
            return failed();
        }
        // Without bWait there is a single poll after the start delay, and a program still busy
        // then counts as failed. No failing exit sends the drive a command to stop the program.
        if (!bWait) return failed();
        // Tested after the poll, so a program that finishes during the last wait is still reported
        // as done. The run can pass the limit by about one poll interval.
        if (qd::platform::NowMs() - begin >= limit) {
            DebugTrace("######### - [%d]VP_GDP_ExecProg - still busy after %llu ms\n", port,
                       static_cast<unsigned long long>(limit));
            return failed();
        }
        if (!Wait(port, kExecProgPollMs)) return failed();
    }
}
