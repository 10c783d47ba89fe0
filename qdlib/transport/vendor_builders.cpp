/*
 * Builds the vendor command blocks for the loader, diagnostic, sorting and system firmware and
 * sends them along one path. A builder fills a Block with two magic bytes, a code at byte 2 and
 * its parameters after that, describes the data phase with NoData, In or Out, and hands both to
 * Run. Run looks up the port's carrier, lets it settle the code and the lengths, calls
 * VC_VendorCmd and reduces the result to VC_OK or VC_FAIL. Parameters must therefore be in the
 * block before Run, while de-scrambling and checks of an answer come after it.
 */
#include "qdlib/transport/vendor_builders.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/vendor_carriers.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t kSector = 512;
// EnItem row of [TestItems] EnCheckRDTFW.
constexpr int kItemCheckRdtFw = 16;

// The meaningful block length: 16 (12 for three diagnostic commands, 4,096
// for the system firmware's) and 4,096 for every block in the tunnel, except
// the two kinds that keep theirs in both modes.
enum class Len { k16, k12, k4096, k16Always };

uint32_t BlockLength(Len len, bool tunnel) {
    // k16Always is tested first so that the tunnel cannot widen it. For example, k12 gives 12 on a
    // carrier without a tunnel and VC_BLOCK_SIZE in the tunnel, while k16Always gives 16 on both.
    if (len == Len::k16Always) return 16;
    if (len == Len::k4096 || tunnel) return VC_BLOCK_SIZE;
    return len == Len::k12 ? 12 : 16;
}

class Block {
  public:
    // A read command's tunnel code replaces its code in the tunnel
    // (ForCarrier, once the port's carrier is known).
    // Only the bytes a carrier can send are zeroed here: the first sector
    // (every builder writes there); the rest when a carrier sends more
    // (SentBytes), so a command does not pay for zeroing 4 KB it never sends.
    explicit Block(uint8_t code, int tunnelCode = -1) : tunnelCode_(tunnelCode) {
        std::memset(b_.data(), 0, kZeroedBytes);
        b_[0] = VC_BLOCK_MAGIC0;
        b_[1] = VC_BLOCK_MAGIC1;
        b_[2] = code;
    }
    void ForCarrier(bool tunnel) {
        // A negative tunnelCode_ means the command has no code of its own for the tunnel, and byte
        // 2 keeps the constructor's value there.
        if (tunnel && tunnelCode_ >= 0) b_[2] = static_cast<uint8_t>(tunnelCode_);
    }
    // The setters return the block so that a builder can chain them. Offsets are not checked, and
    // they must stay below 512: SentBytes clears the bytes from there on when a carrier sends
    // more, which would wipe a value written earlier.
    Block& U8(size_t at, uint8_t v) {
        b_[at] = v;
        return *this;
    }
    Block& Be16(size_t at, uint16_t v) {
        qd::PutBe16(&b_[at], v);
        return *this;
    }
    Block& Be32(size_t at, uint32_t v) {
        qd::PutBe32(&b_[at], v);
        return *this;
    }
    // The carrier sends (and enciphers) the block's first `bytes`: zero what
    // the constructor left unset of them.
    void SentBytes(uint32_t bytes) {
        // The clamp keeps the memset inside b_ when a carrier reports more than the block holds.
        // With 4,096 bytes to send, the 3,584 from offset 512 are cleared; with 512 or fewer,
        // nothing is left to do.
        bytes = std::min(bytes, VC_BLOCK_SIZE);
        if (bytes > kZeroedBytes) std::memset(b_.data() + kZeroedBytes, 0, bytes - kZeroedBytes);
    }
    uint8_t* data() { return b_.data(); }

  private:
    static constexpr uint32_t kZeroedBytes = 512;
    std::array<uint8_t, VC_BLOCK_SIZE> b_; // beyond kZeroedBytes: set by SentBytes
    int tunnelCode_;
};

// Bit flags, so a builder can ask for both lines with kFailTrace | kOkTrace. kNone suits builders
// that write their own failure line or leave the report to their caller.
enum Traces : unsigned { kNone = 0, kFailTrace = 1, kOkTrace = 2 };

// The data phase that goes with a block: read is true when data comes from the drive into the
// buffer. The default values describe a command without data.
struct Phase {
    uint8_t* data = nullptr;
    uint32_t sectors = 0;
    bool read = false;
};

constexpr Phase NoData() {
    return {};
}
constexpr Phase In(uint8_t* d, uint32_t s) {
    return {d, s, true};
}
constexpr Phase Out(uint8_t* d, uint32_t s) {
    return {d, s, false};
}

// Common end of the builders. The block is changed in place, first its code and then its unset
// bytes, and both changes have to happen before VC_VendorCmd reads it. The result reflects only
// what VC_VendorCmd reports; a status the firmware puts into its answer is for the builder to
// check.
uint8_t Run(uint8_t port, const char* name, Block& block, Len len, Phase phase, uint8_t protect,
            unsigned traces = kFailTrace) {
    // The tunnel's data phase moves its fixed size whatever the sectors.
    // Not shared: a port's carriers live as long as the process, and a
    // reference count moved per command is work for nothing.
    const qd::transport::VendorCarrier* carrier = qd::transport::CurrentVendorCarrier(port);
    // Without a carrier the capacity is 0 and the non-tunnel code and length are used.
    // VC_VendorCmd is still called, and its result decides the return value as usual.
    const uint32_t capacity = carrier ? carrier->PhaseBytes() : 0;
    const bool tunnel = carrier && carrier->Tunnel();
    block.ForCarrier(tunnel);
    const uint32_t length = BlockLength(len, tunnel);
    // No carrier: nothing is sent, but the whole block stays defined.
    block.SentBytes(carrier ? carrier->BlockBytes(length) : VC_BLOCK_SIZE);
    if (VC_VendorCmd(port, block.data(), length, phase.data, phase.sectors,
                     phase.read ? 1 : 0, capacity, protect)) {
        if (traces & kOkTrace) DebugTrace("######### - %s success!\n", name);
        return VC_OK;
    }
    if (traces & kFailTrace) DebugTrace("######### - %s fail!\n", name);
    return VC_FAIL;
}

bool Scrambled(uint8_t port) {
    // The range test comes first so that an invalid port never indexes AP_Instance; such a port
    // simply counts as not scrambled.
    return port < MAX_PORTS && AP_Instance[port].bEnAES == AES_MODE_SCRAMBLE;
}

// The de-scramble of the design went through a 16 KB buffer.
bool DescrambleFits(const char* name, uint32_t sectors) {
    // Callers test this before sending, so an oversized request fails without a command going out
    // and with the caller's buffer untouched. A count equal to the limit is still accepted.
    if (sectors <= VC_DESCRAMBLE_MAX_SECTORS) return true;
    DebugTrace("######### - %s: %u sectors exceed the de-scramble buffer!\n", name, sectors);
    return false;
}

void Descramble(uint8_t* data, uint32_t sectors) {
    // Works in place on whole sectors, for example 8 sectors as 4,096 bytes. The limit checked by
    // DescrambleFits also bounds this product before it is cast to int.
    XorDescramble(data, data, static_cast<int>(sectors * kSector), gVcChannelKeys.aDescrambleTable);
}

// Page read, write and interleaved write share one layout.
Block PageBlock(uint8_t code, int tunnelCode, uint8_t channel, uint8_t bank, uint16_t block, uint16_t page,
                uint8_t ldpc, uint8_t scramble, uint8_t blockType, uint8_t pieceIndex, uint8_t pieceCount,
                uint8_t encryptMode) {
    Block b(code, tunnelCode);
    // Block and page numbers are big-endian: block 0x0123 puts 0x01 in byte 5 and 0x23 in byte 6.
    b.U8(3, channel).U8(4, bank).Be16(5, block).Be16(7, page).U8(9, ldpc).U8(10, scramble).U8(11, blockType);
    // On the wire the count (byte 12) comes before the index (byte 13), the reverse of the
    // parameter order.
    b.U8(12, pieceCount).U8(13, pieceIndex).U8(14, encryptMode);
    return b;
}

// Bad-unit and erase-count reads share one layout.
Block SysUnitBlock(uint8_t code, uint8_t tunnelCode, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Block blk(code, tunnelCode);
    // The last two arguments change places: d goes to byte 5 and c to byte 6, so the block carries
    // a, b, d, c. Both system firmware reads that use this layout depend on that order.
    blk.U8(3, a).U8(4, b).U8(5, d).U8(6, c);
    return blk;
}

} // namespace

// ---------------------------------------------------------------- Loader

uint8_t VC_LDR_CmdJumpToPRAM(uint8_t port, uint8_t codeGroup) {
    DebugTrace("######### - VC_LDR_CmdJumpToPRAM\n");
    // No tunnel code is given, so 0x82 is sent in the tunnel as well. The same holds for the other
    // blocks built with a single code.
    Block b(0x82);
    b.U8(3, codeGroup);
    return Run(port, "VC_LDR_CmdJumpToPRAM", b, Len::k16, NoData(), 0);
}

uint8_t VC_LDR_CmdJumpToROM(uint8_t port, uint8_t eventCode, uint8_t protect) {
    Block b(0x83);
    b.U8(3, eventCode);
    // The caller chooses protect here and in VC_LDR_CmdReadRam; the other builders fix it at 0 or
    // 1.
    return Run(port, "VC_LDR_CmdJumpToROM", b, Len::k16, NoData(), protect);
}

uint8_t VC_LDR_CmdGetReg(uint8_t port, uint32_t address, uint8_t* out16) {
    Block b(0x84, 0xD0);
    b.Be32(3, address);
    // One sector is requested, but the buffer is a whole block because the tunnel's data phase
    // moves its fixed size whatever the sector count says.
    std::array<uint8_t, VC_BLOCK_SIZE> answer{};
    const uint8_t r = Run(port, "VC_LDR_CmdGetReg", b, Len::k16, In(answer.data(), 1), 0);
    if (r == VC_OK) {
        DebugTrace("######### - ucGpioValue is 0x%x 0x%x 0x%x 0x%x\n", answer[0], answer[1], answer[2],
                   answer[3]);
        // The caller's 16 bytes are written only on success and stay as they were on failure; a
        // null out16 just skips the copy.
        if (out16) std::memcpy(out16, answer.data(), 16);
    }
    return r;
}

uint8_t VC_LDR_CmdWriteRam(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t ramAddress,
                           uint8_t partIndex, uint8_t partCount) {
    Block b(0x87);
    // The address takes bytes 4 to 7, big-endian, so 0x20001000 is stored as 20 00 10 00. The part
    // count (byte 8) again comes before the part index (byte 9).
    b.U8(3, 0).Be32(4, ramAddress).U8(8, partCount).U8(9, partIndex);
    return Run(port, "VC_LDR_CmdWriteRam", b, Len::k16, Out(data, sectors), 0);
}

uint8_t VC_LDR_CmdWriteRamRsa(uint8_t port, uint8_t* data, uint32_t ramAddress, uint32_t sectors, uint32_t,
                              uint8_t selector) {
    Block b(0x87);
    // Shares code 0x87 with VC_LDR_CmdWriteRam. The differences are the selector in byte 3, which
    // is 0 there, and bytes 8 and 9, which stay zero because no part numbers are sent. The unnamed
    // parameter is ignored.
    b.U8(3, selector).Be32(4, ramAddress);
    return Run(port, "VC_LDR_CmdWriteRamRsa", b, Len::k16, Out(data, sectors), 0);
}

uint8_t VC_LDR_CmdReadRam(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t ramAddress,
                          uint8_t protect) {
    // The mode is read once, so the size check before the command and the de-scramble after it act
    // on the same answer.
    const bool scrambled = Scrambled(port);
    if (scrambled && !DescrambleFits("VC_LDR_CmdReadRam", sectors)) return VC_FAIL;
    Block b(0x86, 0xD1);
    b.U8(3, 0).Be32(4, ramAddress);
    const uint8_t r = Run(port, "VC_LDR_CmdReadRam", b, Len::k16, In(data, sectors), protect, kNone);
    // Only data that really arrived is de-scrambled; after a failure the pass would alter whatever
    // the caller's buffer held before.
    if (r == VC_OK && scrambled) Descramble(data, sectors);
    return r;
}

// ---------------------------------------------------------------- Diagnostic firmware

uint8_t VC_GDP_CmdInitGDP(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t partIndex,
                          uint8_t partCount) {
    Block b(0x11);
    b.U8(8, partCount).U8(9, partIndex);
    return Run(port, "VC_GDP_CmdInitGDP", b, Len::k16, Out(data, sectors), 0);
}

uint8_t VC_GDP_CmdInitGDP_4D(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x4D);
    return Run(port, "VC_GDP_CmdInitGDP", b, Len::k16, Out(data, sectors), 0);
}

uint8_t VC_GDP_CmdGetReturn(uint8_t port, uint8_t* status, uint8_t* buffer) {
    // Codes are not unique across the firmware sections: 0x00 is also VC_SYS_GetBadUnit's, and
    // 0x05 serves both VC_GDP_CmdGetFlashModule and VC_SYS_SetDeviceInfo. Here the tunnel codes,
    // 0xD2 and 0xC2, do tell the two commands apart.
    Block b(0x00, 0xD2);
    const uint8_t r = Run(port, "VC_GDP_CmdGetReturn", b, Len::k16, In(buffer, 1), 0);
    // VC_OK means only that the answer was fetched. The firmware's own status is its first byte,
    // copied out when both pointers are given, and callers have to look at it separately.
    if (r == VC_OK && status && buffer) *status = buffer[0];
    return r;
}

uint8_t VC_GDP_CmdReadFlashID(uint8_t port, uint8_t channel, uint8_t bank, uint8_t* data, uint32_t sectors) {
    Block b(0x88, 0xD8);
    b.U8(3, channel).U8(4, bank);
    return Run(port, "VC_GDP_CmdReadFlashID", b, Len::k16, In(data, sectors), 0, kNone);
}

// The two overloads are different commands: this one sends code 0x53 with 8 sectors, the one
// without a value sends 0x58 with 4. Dropping the value argument therefore changes the command,
// and here data must hold 8 * 512 = 4,096 bytes.
uint8_t VC_GDP_BDL_Test(uint8_t port, uint8_t* data, uint32_t value, uint8_t selector) {
    Block b(0x53);
    b.Be32(3, value).U8(7, selector);
    return Run(port, "VC_GDP_BDL_Test", b, Len::k16, Out(data, 8), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_BDL_Test(uint8_t port, uint8_t* data, uint8_t selector) {
    Block b(0x58);
    b.U8(3, selector);
    return Run(port, "VC_GDP_BDL_Test", b, Len::k16, Out(data, 4), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_LCDL_Test(uint8_t port, uint8_t selectorA, uint8_t* data, uint8_t selectorB, uint32_t value1,
                         uint32_t value2, uint8_t selectorC) {
    Block b(0x54);
    b.U8(3, selectorA).U8(4, selectorB).Be32(5, value1).Be32(9, value2).U8(13, selectorC);
    return Run(port, "VC_GDP_LCDL_Test", b, Len::k16, Out(data, 4), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_Cmd_VREF_Test(uint8_t port, uint8_t selectorA, uint8_t* data, uint8_t selectorB,
                             uint32_t value1, uint32_t value2) {
    Block b(0x57);
    // The selectors are swapped compared with VC_GDP_LCDL_Test: selectorB goes to byte 3 and
    // selectorA to byte 4. The two values keep the same places, bytes 5 to 8 and 9 to 12.
    b.U8(3, selectorB).U8(4, selectorA).Be32(5, value1).Be32(9, value2);
    return Run(port, "VC_GDP_Cmd_VREF_Test", b, Len::k16, Out(data, 1), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_Cmd_Get_Result(uint8_t port, uint8_t* data, uint8_t task, uint32_t sectors, uint8_t partIndex,
                              uint8_t partCount) {
    Block b(0x56, 0xDF);
    b.U8(3, task).U8(8, partCount).U8(9, partIndex);
    return Run(port, "VC_GDP_Cmd_Get_Result", b, Len::k16, In(data, sectors), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_ZQ_Calibration(uint8_t port, uint8_t selector, uint8_t* data) {
    Block b(0x55, 0xDE);
    b.U8(3, selector);
    return Run(port, "VC_GDP_ZQ_Calibration", b, Len::k16, In(data, 1), 0, kFailTrace | kOkTrace);
}

uint8_t VC_GDP_CmdPageRead(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint16_t page,
                           uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, uint8_t* data,
                           uint32_t dwSectorCnt, uint8_t pieceIndex, uint8_t pieceCount,
                           uint8_t encryptMode) {
    Block b = PageBlock(0x89, 0xD9, channel, bank, block, page, ucLdpcRate, ucScrambleMode, ucBlockType,
                        pieceIndex, pieceCount, encryptMode);
    return Run(port, "VC_GDP_CmdPageRead", b, Len::k16, In(data, dwSectorCnt), 0);
}

uint8_t VC_GDP_CmdPageWrite(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint16_t page,
                            uint8_t ucLdpcRate, uint8_t ucScrambleMode, uint8_t ucBlockType, uint8_t* data,
                            uint32_t dwSectorCnt, uint8_t writeOption, uint8_t pieceIndex, uint8_t pieceCount,
                            uint8_t encryptMode) {
    // The low two bits of writeOption travel in bits 2 and 3 of the scramble byte: mode 1 with
    // option 2 gives 1 | (2 << 2) = 9. Higher option bits are dropped, but the mode is not masked,
    // so it has to stay within 0 to 3 to keep the two fields apart.
    const uint8_t scramble = static_cast<uint8_t>(ucScrambleMode | ((writeOption & 3) << 2));
    Block b = PageBlock(0x8A, -1, channel, bank, block, page, ucLdpcRate, scramble, ucBlockType, pieceIndex,
                        pieceCount, encryptMode);
    return Run(port, "VC_GDP_CmdPageWrite", b, Len::k16, Out(data, dwSectorCnt), 0);
}

uint8_t VC_GDP_CmdPageWriteInterleave(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block,
                                      uint16_t page, uint8_t ucLdpcRate, uint8_t ucScrambleMode,
                                      uint8_t ucBlockType, uint8_t* data, uint32_t dwSectorCnt,
                                      uint8_t pieceIndex, uint8_t pieceCount, uint8_t encryptMode) {
    // Same layout as a plain page write, but there is no write option, so the scramble mode goes
    // into byte 10 unchanged.
    Block b = PageBlock(0x4C, -1, channel, bank, block, page, ucLdpcRate, ucScrambleMode, ucBlockType,
                        pieceIndex, pieceCount, encryptMode);
    return Run(port, "VC_GDP_CmdPageWriteInterleave", b, Len::k16, Out(data, dwSectorCnt), 0);
}

uint8_t VC_GDP_CmdEraseSPI(uint8_t port, uint8_t selector) {
    Block b(0x0A);
    b.U8(3, selector);
    return Run(port, "VC_GDP_CmdEraseSPI", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdWriteSPI(uint8_t port, uint8_t* data, uint32_t spiOffset, uint32_t byteCount,
                           uint32_t sectors) {
    Block b(0x0C);
    // byteCount tells the firmware how much of the data counts, while sectors sizes the transfer:
    // 1,000 bytes would go as 2 sectors with byteCount 1,000. Neither is derived from the other
    // here, so the caller must keep them consistent.
    b.U8(3, 0).Be32(4, spiOffset).Be32(8, byteCount);
    return Run(port, "VC_GDP_CmdWriteSPI", b, Len::k16, Out(data, sectors), 0, kNone);
}

uint8_t VC_GDP_CmdBlockErase(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, uint8_t bIsSLC,
                             uint8_t bIsSinglePlane) {
    Block b(0x8B);
    b.U8(3, channel).U8(4, bank).Be16(5, block).U8(7, bIsSLC).U8(8, bIsSinglePlane);
    return Run(port, "VC_GDP_CmdBlockErase", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdScanDefectBad(uint8_t port, uint8_t mode) {
    Block b(0x02);
    b.U8(3, mode);
    return Run(port, "VC_GDP_CmdScanDefectBad", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdGetDefectBadTab(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t pieceIndex,
                                  uint8_t pieceCount) {
    Block b(0x31, 0xD6);
    // This command has its count and index in bytes 3 and 4, not in bytes 8 and 9 as the part-wise
    // RAM and result commands do.
    b.U8(3, pieceCount).U8(4, pieceIndex);
    return Run(port, "VC_GDP_CmdGetDefectBadTab", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdGetFlashModule(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x05, 0xD3);
    return Run(port, "VC_GDP_CmdGetFlashModule", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdGetCodeBlock(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x07, 0xD4);
    return Run(port, "VC_GDP_CmdGetCodeBlock", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdPreCheckCodeBlock(uint8_t port, uint8_t value, uint8_t mode) {
    Block b(0x3A);
    // Any non-zero mode is sent as 7, so callers can treat it as a plain switch.
    b.U8(3, mode ? 7 : 0).U8(4, value);
    return Run(port, "VC_GDP_CmdPreCheckCodeBlock", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdAutoDetect(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x3B, 0xD5);
    return Run(port, "VC_GDP_CmdAutoDetect", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdFlashDiagnostic(uint8_t port, uint8_t item, uint8_t value) {
    Block b(0x21, 0xDB);
    b.U8(3, item).U8(6, value);
    std::array<uint8_t, VC_BLOCK_SIZE> answer{};
    const uint8_t r = Run(port, "VC_GDP_CmdFlashDiagnostic", b, Len::k16, In(answer.data(), 1), 0);
    // Two things must hold for VC_OK: the command went through and the first answer byte is
    // non-zero. A zero byte gives VC_FAIL without a trace line, since Run has seen a successful
    // command.
    return r == VC_OK && answer[0] != 0 ? VC_OK : VC_FAIL;
}

uint8_t VC_GDP_CmdScanResultBlk(uint8_t port) {
    Block b(0x47);
    // Both parameters come from the global settings, not from the caller, so they must be loaded
    // before this call and are the same for every port.
    b.U8(3, AP_RDT_Param.RDTSearchRange).U8(4, AP_INIState.InheritAnt);
    return Run(port, "VC_GDP_CmdScanResultBlk", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdGetResultBlk(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x48, 0xDC);
    return Run(port, "VC_GDP_CmdGetResultBlk", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdSwitchToLegacy(uint8_t port, uint8_t* data) {
    Block b(0x49, 0xE0);
    return Run(port, "VC_GDP_CmdSwitchToLegacy", b, Len::k16, In(data, 1), 0);
}

uint8_t VC_GDP_CmdDramTest(uint8_t port, uint16_t value1, uint16_t value2) {
    Block b(0x4A);
    b.Be16(3, value1).Be16(5, value2);
    return Run(port, "VC_GDP_CmdDramTest", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdCheckNandTime(uint8_t port, uint8_t channel, uint8_t selectorA, uint8_t selectorB,
                                uint16_t value, uint8_t* data) {
    // A read command without a tunnel code, so 0x4B is used in both modes. The builders for 0xE4,
    // 0xE2 and 0xE3 below do the same.
    Block b(0x4B);
    b.U8(3, channel).U8(4, selectorA).U8(5, selectorB).Be16(6, value);
    return Run(port, "VC_GDP_CmdCheckNandTime", b, Len::k16, In(data, 1), 0);
}

uint8_t VC_GDP_CmdPcie_LoopBack(uint8_t port) {
    Block b(0x4E);
    return Run(port, "VC_GDP_CmdPcie_LoopBack", b, Len::k16, NoData(), 0);
}

uint8_t VC_GDP_CmdReadEfuse(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t efuseIndex) {
    Block b(0x4F, 0xDD);
    b.U8(3, efuseIndex);
    return Run(port, "VC_GDP_CmdReadEfuse", b, Len::k16, In(data, sectors), 0);
}

uint8_t VC_GDP_CmdReadVref(uint8_t port, uint8_t* data, uint8_t selector1, uint8_t selector2,
                           uint8_t selector3, uint8_t selector4) {
    Block b(0xE4);
    b.U8(3, selector1).U8(4, selector2).U8(5, selector3).U8(6, selector4);
    // The block counts 12 bytes outside the tunnel, which still covers the last selector at byte
    // 6. The data phase is fixed at 8 sectors, so data must hold 4,096 bytes.
    return Run(port, "VC_GDP_CmdReadVref", b, Len::k12, In(data, 8), 0);
}

uint8_t VC_GDP_CmdReadUID(uint8_t port, uint8_t* data, uint8_t selector1, uint8_t selector2,
                          uint8_t selector3) {
    Block b(0x14, 0xE1);
    b.U8(3, selector1).U8(4, selector2).U8(5, selector3);
    return Run(port, "VC_GDP_CmdReadUID", b, Len::k12, In(data, 8), 0);
}

uint8_t VC_GDP_CheckPMU(uint8_t port, uint8_t* data, uint8_t selector) {
    Block b(0xE2);
    b.U8(3, selector);
    return Run(port, "VC_GDP_CheckPMU", b, Len::k12, In(data, 8), 0);
}

uint8_t VC_GDP_GetLog(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t logNumber) {
    Block b(0xE3);
    b.U8(3, logNumber);
    // The one builder whose block keeps its 16 bytes in the tunnel too; with k16 it would grow to
    // the full block there.
    return Run(port, "VC_GDP_GetLog", b, Len::k16Always, In(data, sectors), 0);
}

uint8_t VC_GDP_ChangeFlashID(uint8_t port, uint8_t*, uint8_t byte0, uint8_t byte1, uint8_t byte2,
                             uint8_t byte3) {
    // The four ID bytes travel in the block itself and there is no data phase, so the unnamed
    // buffer parameter is never touched. VC_GDP_NandPowerOnOff ignores its buffer in the same way.
    Block b(0x5B);
    b.U8(3, byte0).U8(4, byte1).U8(5, byte2).U8(6, byte3);
    return Run(port, "VC_GDP_ChangeFlashID", b, Len::k4096, NoData(), 0);
}

uint8_t VC_GDP_NandPowerOnOff(uint8_t port, uint8_t*, uint8_t on) {
    Block b(0x5A);
    b.U8(3, on);
    return Run(port, "VC_GDP_NandPowerOnOff", b, Len::k4096, NoData(), 0);
}

// ---------------------------------------------------------------- Sorting firmware

uint8_t VC_RDT_CmdGetSORTStatus(uint8_t port, uint8_t* data, uint32_t sectors) {
    Block b(0x3C, 0xF0);
    // The setting is reduced to 0 or 1 before it is sent. It goes to byte 4; byte 3 stays zero.
    b.U8(4, AP_INIState.EnItem[kItemCheckRdtFw] ? 1 : 0);
    // Run's own trace is switched off because the failure line below is spelled differently; with
    // both on, one failure would be logged twice.
    if (Run(port, "VC_RDT_CmdGetSORTStatus", b, Len::k16, In(data, sectors), 0, kNone) == VC_OK) return VC_OK;
    DebugTrace("######### - VC RDT_CmdGetSORTStatus fail!\n");
    return VC_FAIL;
}

// ---------------------------------------------------------------- System firmware

uint8_t VC_SYS_ReadPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t blockUnit, uint16_t page,
                        uint8_t ldpcMode, uint8_t scramble, uint8_t* data, uint32_t sectors, uint32_t value,
                        uint8_t pieceIndex, uint8_t pieceCount) {
    // Only piece 0 is de-scrambled, so the size limit applies only to it. Pieces with a higher
    // index are returned as they were read, in scramble mode too.
    const bool descramble = Scrambled(port) && pieceIndex == 0;
    if (descramble && !DescrambleFits("VC_SYS_ReadPage", sectors)) return VC_FAIL;
    Block b(0x04, 0xC4);
    b.U8(3, channel).U8(4, bank).Be16(5, blockUnit).Be16(7, page).U8(9, ldpcMode).U8(10, scramble).U8(11, 0);
    // The piece count and index sit in bytes 16 and 17, past the end of a 16-byte block, so this
    // command depends on Len::k4096.
    b.Be32(12, value).U8(16, pieceCount).U8(17, pieceIndex);
    const uint8_t r = Run(port, "VC_SYS_ReadPage", b, Len::k4096, In(data, sectors), 1);
    if (r == VC_OK && descramble) Descramble(data, sectors);
    return r;
}

uint8_t VC_SYS_GetBadUnit(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t a, uint8_t b, uint8_t c,
                          uint8_t d) {
    Block blk = SysUnitBlock(0x00, 0xC2, a, b, c, d);
    return Run(port, "VC_SYS_GetBadUnit", blk, Len::k4096, In(data, sectors), 1);
}

uint8_t VC_SYS_GetEraseCount(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t a, uint8_t b, uint8_t c,
                             uint8_t d) {
    Block blk = SysUnitBlock(0x01, 0xC3, a, b, c, d);
    return Run(port, "VC_SYS_GetEraseCount", blk, Len::k4096, In(data, sectors), 1);
}

uint8_t VC_SYS_SetDeviceInfo(uint8_t port, uint8_t* data, uint8_t selector) {
    Block b(0x05);
    b.U8(3, selector);
    // The first 124 bytes of data are copied into bytes 4 to 127 of the block, and the same buffer
    // also goes out as a one-sector data phase. It must therefore hold a full sector, not just the
    // 124 bytes.
    if (data) std::memcpy(b.data() + 4, data, 124);
    return Run(port, "VC_SYS_SetDeviceInfo", b, Len::k4096, Out(data, 1), 1);
}

uint8_t VC_SYS_Download(uint8_t port, uint8_t* data, uint32_t sectors, uint32_t numd, uint32_t offset) {
    Block b(VC_CODE_FW_DOWNLOAD);
    // numd and offset are sent as given. Nothing here checks them against sectors, so the caller
    // has to keep all three in step from one piece of the image to the next.
    b.Be32(3, numd).Be32(7, offset);
    return Run(port, "VC_SYS_Download", b, Len::k4096, Out(data, sectors), 0);
}

uint8_t VC_SYS_Commit(uint8_t port, uint32_t sectors, uint8_t slot, uint8_t action) {
    Block b(VC_CODE_FW_COMMIT);
    b.U8(3, slot).U8(4, action);
    // No data follows the commit; a caller's sector count has no buffer.
    (void)sectors;
    return Run(port, "VC_SYS_Commit", b, Len::k4096, NoData(), 0);
}

uint8_t VC_ClearSmartAttr(uint8_t port) {
    DebugTrace("ClearSmartAttr Port(%d)\n", port);
    Block b(0x40);
    // The command carries one sector of zeros. The array is a whole block because the tunnel moves
    // its fixed size, and it is cleared so that no stack contents are sent.
    std::array<uint8_t, VC_BLOCK_SIZE> zeros{};
    // With kNone a failure shows only in the return value; the line traced at the start says that
    // the command was tried, not how it ended.
    return Run(port, "VC_ClearSmartAttr", b, Len::k4096, Out(zeros.data(), 1), 1, kNone);
}

uint8_t VC_PROC_SetSE(uint8_t port, uint8_t* data) {
    // The block holds no parameters beyond its code; what is to be set is entirely in the one
    // sector at data.
    Block b(0x42);
    return Run(port, "VC_PROC_SetSE", b, Len::k4096, Out(data, 1), 1);
}
