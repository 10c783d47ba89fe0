/*
 * Checks the bridge NVMe calls byte by byte: which CDBs each chip receives, which submission entry
 * they carry, what data comes back, and which result and trace line a failure gives. Small helpers
 * build the expected CDB text, and one table of operations is run against all three modelled
 * drives and again on a port without a chip. Injected faults then break a chosen CDB of a sequence
 * to test retries and failure lines, while a scripted drive returns chosen completion statuses.
 * Results are 1 for success and 2 for failure, except that a failed vendor read or write answers
 * 0.
 */
#include "qdlib/platform/bytes.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_nvme.h"
#include "tests/transport/bridge_fixture.h"

#include <algorithm>
#include <functional>

using namespace qd::test;
using qd::GetLe32;
using qd::platform::IoStatus;
using qd::sim::FaultKind;
using qd::sim::FaultRule;
using qd::sim::FaultSite;

namespace {

// Wire forms of each chip's CDBs, written from the chips' command layouts.
std::string Jms(uint8_t phaseByte, const char* dir, uint32_t len) {
    // The length goes big-endian into bytes 3 to 5: phase 0x82 with 4,096 bytes gives A1 82 00 00
    // 10 00, then zeros up to 12 bytes.
    char lead[32];
    std::snprintf(lead, sizeof lead, "A1%02X00%06X", phaseByte, len);
    return Cdb(lead, 12, dir, len);
}
std::string Asm(bool out, uint8_t phase, bool io, uint8_t code, uint32_t len) {
    // EA carries data out and EB in. Byte 3 is 1 for the I/O queue and 0 for admin, and the length
    // sits big-endian in bytes 10 to 13, so 4,096 appears as 00 00 10 00.
    char lead[40];
    std::snprintf(lead, sizeof lead, "%s5A%02X%02X%02X0000000000%08X", out ? "EA" : "EB", phase, io ? 1 : 0,
                  code, len);
    return Cdb(lead, 16, out ? "out" : "in", len);
}
std::string RtlSend(bool io) {
    // Byte 4 alone tells an I/O command (1) from an admin one (0); the 64 bytes sent are the
    // submission entry.
    return Cdb(io ? "E5 40 00 F7 01" : "E5 40 00 F7 00", 16, "out", 64);
}
std::string RtlData(bool out, uint32_t len) {
    // The length is split around the F8 byte, low bytes first: bytes 1, 2, 4 and 5. Byte 6 is 0
    // without data, 1 for in and 2 for out. Reading 4,096 (0x1000) bytes gives E4 00 10 F8 00 00
    // 01.
    char lead[40];
    std::snprintf(lead, sizeof lead, "%s%02X%02XF8%02X%02X%02X", out ? "E5" : "E4", len & 0xFF,
                  (len >> 8) & 0xFF, (len >> 16) & 0xFF, len >> 24, len == 0 ? 0 : (out ? 2 : 1));
    return Cdb(lead, 16, out ? "out" : "in", len);
}
// Reads the 16-byte completion entry; the length stands in byte 1 as 0x10.
const std::string kRtlComplete = Cdb("E4 10 00 F9", 16, "in", 16);

// The entry fields the tests compare; cdw13 is left out, so no test here checks it.
struct Sqe {
    uint8_t opcode;
    uint32_t nsid, cdw10, cdw11, cdw12, cdw14, cdw15;
};

// The submission entry a chip carried in the first CDB of an operation.
Sqe SqeOf(CHIP_TYPE chip, const RecordedCdb& first) {
    // The JMS583 payload has an 8-byte header, starting with "NVME", before the entry; the other
    // chips send the bare 64-byte entry. Command dword n lies at byte 4 * n, so cdw10 is at 40 and
    // cdw14 at 56. The record must hold a command phase, since its size is not checked here.
    const uint8_t* s = first.out.data() + (chip == CHIP_TYPE_JM583 ? 8 : 0);
    return {
        s[0],           GetLe32(s + 4), GetLe32(s + 40), GetLe32(s + 44), GetLe32(s + 48), GetLe32(s + 56),
        GetLe32(s + 60)};
}

// The data buffer starts as 0x5C throughout, so bytes a read did not write can be recognised. The
// block starts as zeros and a test sets just the bytes it needs.
struct Buffers {
    std::vector<uint8_t> data = std::vector<uint8_t>(64 * 1024, 0x5C);
    std::vector<uint8_t> block = std::vector<uint8_t>(4096, 0);
};

// One operation with its expected submission entry, which is the same for all chips, and the full
// CDB list each chip should see, in order.
struct OpCase {
    const char* name;
    std::function<int(uint8_t port, Buffers&)> call;
    Sqe sqe;
    std::vector<std::string> jms, asmedia, rtl;
};

// Counts in the expected entries are zero-based: 8 sectors give cdw12 = 7, 1,024 firmware dwords
// give cdw10 = 1023, and 128 log dwords of page 0x02 give 0x007F0002, with 127 in the upper half.
// On the ASM2362, Enable and Disable send code 2 in the command phase but 0 in the data phase,
// unlike the other operations without data. The JMS583 firmware download has a third CDB, which
// reads the status back.
std::vector<OpCase> Cases() {
    // Names for the bare true and false that the CDB helpers take.
    const bool io = true, admin = false;
    return {
        {"IdentifyController",
         [](uint8_t p, Buffers& b) { return VC_Bridge_IdentifyCmd(p, b.data.data(), 1); },
         {0x06, 0, 1, 0, 0, 0, 0},
         // Written out in full once: the other rows use the same layouts.
         {"A18000000200000000000000 out 512", "A18200001000000000000000 in 4096"},
         {"EA5A8000010000000000000000400000 out 64", "EB5A8100010000000000000010000000 in 4096"},
         {"E54000F7000000000000000000000000 out 64", "E40010F8000001000000000000000000 in 4096",
          "E41000F9000000000000000000000000 in 16"}},
        {"IdentifyNamespace",
         [](uint8_t p, Buffers& b) { return VC_Bridge_IdentifyCmd(p, b.data.data(), 0); },
         {0x06, 1, 0, 0, 0, 0, 0},
         {Jms(0x80, "out", 512), Jms(0x82, "in", 4096)},
         {Asm(true, 0x80, admin, 1, 64), Asm(false, 0x81, admin, 1, 4096)},
         {RtlSend(admin), RtlData(false, 4096), kRtlComplete}},
        {"GetLogPage128Words",
         [](uint8_t p, Buffers& b) { return VC_Bridge_GetLogPageCmd(p, b.data.data(), 0x02, 128); },
         {0x02, 0, 0x007F0002, 0, 0, 0, 0},
         {Jms(0x80, "out", 512), Jms(0x82, "in", 512)},
         {Asm(true, 0x80, admin, 1, 64), Asm(false, 0x81, admin, 1, 512)},
         {RtlSend(admin), RtlData(false, 512), kRtlComplete}},
        {"FirmwareImageDownload",
         [](uint8_t p, Buffers& b) { return VC_Bridge_FirmwareImageDownloadCmd(p, b.data.data(), 1024, 0); },
         {0x11, 0, 1023, 0, 0, 0, 0},
         {Jms(0x80, "out", 512), Jms(0x83, "out", 4096), Jms(0x8F, "in", 512)},
         {Asm(true, 0x80, admin, 2, 64), Asm(true, 0x81, admin, 2, 4096)},
         {RtlSend(admin), RtlData(true, 4096), kRtlComplete}},
        {"Flush",
         [](uint8_t p, Buffers&) { return VC_Bridge_FlushCmd(p); },
         {0x00, 1, 0, 0, 0, 0, 0},
         {Jms(0x00, "out", 512), Jms(0x01, "none", 0)},
         {Asm(true, 0x80, io, 0, 64), Asm(false, 0x81, io, 0, 0)},
         {RtlSend(io), RtlData(false, 0), kRtlComplete}},
        {"Write8",
         [](uint8_t p, Buffers& b) { return VC_Bridge_WriteCmd(p, b.data.data(), 0x10, 0, 8); },
         {0x01, 1, 0x10, 0, 7, 0, 0},
         {Jms(0x00, "out", 512), Jms(0x03, "out", 4096)},
         {Asm(true, 0x80, io, 2, 64), Asm(true, 0x81, io, 2, 4096)},
         {RtlSend(io), RtlData(true, 4096), kRtlComplete}},
        {"Read8",
         [](uint8_t p, Buffers& b) { return VC_Bridge_ReadCmd(p, b.data.data(), 0x10, 0, 8); },
         {0x02, 1, 0x10, 0, 7, 0, 0},
         {Jms(0x00, "out", 512), Jms(0x02, "in", 4096)},
         {Asm(true, 0x80, io, 1, 64), Asm(false, 0x81, io, 1, 4096)},
         {RtlSend(io), RtlData(false, 4096), kRtlComplete}},
        {"DatasetManagement",
         [](uint8_t p, Buffers& b) {
             // Clears the 0x5C fill first, because the whole 4,096 bytes are sent: otherwise the
             // upper half of the start LBA and the unused ranges would hold nonsense. The one
             // range has its length at byte 4 and its start LBA at byte 8.
             std::fill(b.data.begin(), b.data.begin() + 4096, 0);
             qd::PutLe32(&b.data[4], 8);  // 8 blocks
             qd::PutLe32(&b.data[8], 64); // from LBA 64
             return VC_Bridge_DataSet_ManageMent(p, b.data.data(), 4, 1);
         },
         {0x09, 1, 0, 4, 0, 0, 0},
         {Jms(0x00, "out", 512), Jms(0x03, "out", 4096)},
         {Asm(true, 0x80, io, 2, 64), Asm(true, 0x81, io, 2, 4096)},
         {RtlSend(io), RtlData(true, 4096), kRtlComplete}},
        {"Sanitize",
         [](uint8_t p, Buffers&) { return VC_Bridge_Sanitize(p, 0x0A); },
         {0x84, 0, 2, 0, 0, 0, 0},
         {Jms(0x80, "out", 512), Jms(0x81, "none", 0)},
         {Asm(true, 0x80, admin, 0, 64), Asm(false, 0x81, admin, 0, 0)},
         {RtlSend(admin), RtlData(false, 0), kRtlComplete}},
        {"Enable",
         [](uint8_t p, Buffers&) { return VC_Bridge_EnableVendorCmd(p); },
         {0xC1, 0, 0, 0, 0, VC_GUARD_ENABLE, 1},
         {Jms(0x80, "out", 512), Jms(0x81, "none", 0)},
         {Asm(true, 0x80, admin, 2, 64), Asm(false, 0x81, admin, 0, 0)},
         {RtlSend(admin), RtlData(false, 0), kRtlComplete}},
        {"Disable",
         [](uint8_t p, Buffers&) { return VC_Bridge_DisableVendorCmd(p); },
         {0xC1, 0, 0, 0, 0, VC_GUARD_DISABLE, 1},
         {Jms(0x80, "out", 512), Jms(0x81, "none", 0)},
         {Asm(true, 0x80, admin, 2, 64), Asm(false, 0x81, admin, 0, 0)},
         {RtlSend(admin), RtlData(false, 0), kRtlComplete}},
    };
}

class BridgeNvmeTest : public BridgeWorldTest {};

} // namespace

TEST_F(BridgeNvmeTest, EveryOperationSendsItsChipsCdbSequenceAndSubmissionEntry) {
    for (const OpCase& op : Cases()) {
        for (CHIP_TYPE chip : kBridgeChips) {
            SCOPED_TRACE(std::string(op.name) + " on chip " + std::to_string(chip));
            // Fresh buffers for each run, since reads and the DatasetManagement row overwrite
            // them.
            Buffers b;
            // The record is shared by all drives of the fixture, so it must be empty before each
            // call for the exact comparison below.
            ClearRecord();
            EXPECT_EQ(op.call(PortOf(chip), b), 1);
            const auto& want = chip == CHIP_TYPE_JM583     ? op.jms
                               : chip == CHIP_TYPE_ASM2362 ? op.asmedia
                                                           : op.rtl;
            EXPECT_EQ(Cdbs(), want);
            const auto rec = Recorded();
            // Stops here when nothing was sent, because rec[0] is read next.
            ASSERT_FALSE(rec.empty());
            // On every chip the first CDB carries the submission entry; later ones carry data or
            // status.
            const Sqe s = SqeOf(chip, rec[0]);
            EXPECT_EQ(s.opcode, op.sqe.opcode);
            EXPECT_EQ(s.nsid, op.sqe.nsid);
            EXPECT_EQ(s.cdw10, op.sqe.cdw10);
            EXPECT_EQ(s.cdw11, op.sqe.cdw11);
            EXPECT_EQ(s.cdw12, op.sqe.cdw12);
            EXPECT_EQ(s.cdw14, op.sqe.cdw14);
            EXPECT_EQ(s.cdw15, op.sqe.cdw15);
            if (chip == CHIP_TYPE_JM583) {
                EXPECT_EQ(std::string(rec[0].out.begin(), rec[0].out.begin() + 4), "NVME");
            }
            // Every phase, not just the first, must carry the 10-second timeout.
            for (const auto& r : rec)
                EXPECT_EQ(r.timeoutMs, 10000u);
        }
    }
}

// Unlike the CDB comparison, this checks the effect at the modelled drive: data written comes
// back, and the vendor channel really opens and closes.
TEST_F(BridgeNvmeTest, DataMovesThroughEveryBridge) {
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        Buffers b;
        ASSERT_EQ(VC_Bridge_IdentifyCmd(port, b.data.data(), 1), 1);
        // The serial number starts at byte 4 of the Identify Controller data; the ten characters
        // compared are the part all three modelled drives share.
        EXPECT_EQ(std::string(b.data.begin() + 4, b.data.begin() + 14), "SN-BRIDGE-");

        std::vector<uint8_t> out(8 * 512);
        // The chip number shifts the pattern, so data from one bridge cannot pass for that of
        // another.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(i * 7 + chip);
        ASSERT_EQ(VC_Bridge_WriteCmd(port, out.data(), 100, 0, 8), 1);
        // Starts as zeros, so a read that moved nothing cannot match the pattern.
        std::vector<uint8_t> in(8 * 512, 0);
        ASSERT_EQ(VC_Bridge_ReadCmd(port, in.data(), 100, 0, 8), 1);
        EXPECT_EQ(in, out);

        // 1,024 dwords are 4,096 bytes, the largest count the call accepts.
        ASSERT_EQ(VC_Bridge_GetLogPageCmd(port, b.data.data(), 0xC0, 1024), 1);
        EXPECT_EQ(b.data[2], 0x09); // first attribute
        EXPECT_EQ(b.data[5], 100);

        EXPECT_EQ(VC_Bridge_EnableVendorCmd(port), 1);
        // Asks the drive's controller model, since a result of 1 alone would not show that the
        // command took effect there.
        EXPECT_TRUE(Controller(chip).ChannelOpen());
        EXPECT_EQ(VC_Bridge_DisableVendorCmd(port), 1);
        EXPECT_FALSE(Controller(chip).ChannelOpen());
    }
}

// A vendor read takes two operations: a write with tag 0xFF sends the parameter block, then a read
// fetches the data. The test follows both from the caller's buffers to the drive's handler and
// back.
TEST_F(BridgeNvmeTest, VendorBlockAndDataPhasesOnEveryBridge) {
    for (CHIP_TYPE chip : kBridgeChips) {
        SCOPED_TRACE(chip);
        const uint8_t port = PortOf(chip);
        std::vector<uint8_t> seenBlock;
        Controller(chip)
            .Dispatcher(FW_MODE_SYSTEM)
            .Add(0x90, {qd::sim::VcPhase::Read, [&](qd::sim::NvmeController&, qd::sim::VendorRequest& r) {
                            // Keeps only the first 16 bytes of the block, well within the 128 that
                            // the Realtek carries.
                            seenBlock.assign(r.block.begin(), r.block.begin() + 16);
                            // A pattern that depends on the position, so missing or shifted bytes
                            // show up in the caller's buffer.
                            for (size_t i = 0; i < r.data.size(); ++i)
                                r.data[i] = static_cast<uint8_t>(i ^ 0xA5);
                            return qd::kNvmeOk;
                        }});
        // The channel must be open before the vendor commands; the record is cleared afterwards,
        // so Enable's own CDBs stay out of the expected list.
        ASSERT_EQ(VC_Bridge_EnableVendorCmd(port), 1);
        Buffers b;
        b.block[0] = 0xFF;
        b.block[1] = 0xE5;
        // Byte 2 matches the 0x90 under which the handler was added above; byte 3 is an arbitrary
        // value that the handler must see unchanged.
        b.block[2] = 0x90;
        b.block[3] = 0x12;
        ClearRecord();
        // With tag 0xFF the out phase carries the block and not the data buffer, hence 512 or 128
        // bytes in the CDBs expected below.
        ASSERT_EQ(VC_Bridge_VendorCmdWrite(port, b.data.data(), b.block.data(), 1, 0xFF), 1);
        ASSERT_EQ(VC_Bridge_VendorCmdRead(port, b.data.data(), b.block.data(), 2, 0x90), 1);
        EXPECT_EQ(seenBlock[2], 0x90);
        EXPECT_EQ(seenBlock[3], 0x12);
        // Two sectors were asked for, so exactly 1,024 bytes must hold the handler's pattern and
        // the next one must still be the 0x5C fill.
        for (size_t i = 0; i < 1024; ++i)
            ASSERT_EQ(b.data[i], static_cast<uint8_t>(i ^ 0xA5)) << i;
        EXPECT_EQ(b.data[1024], 0x5C) << "nothing past the sectors asked";

        const auto rec = Recorded();
        std::vector<std::string> want;
        if (chip == CHIP_TYPE_JM583)
            want = {Jms(0x80, "out", 512), Jms(0x83, "out", 512), Jms(0x80, "out", 512),
                    Jms(0x82, "in", 1024)};
        else if (chip == CHIP_TYPE_ASM2362)
            want = {Asm(true, 0x80, false, 2, 64), Asm(true, 0x81, false, 2, 512),
                    Asm(true, 0x80, false, 2, 64), Asm(false, 0x81, false, 1, 1024)};
        else // the Realtek carries 128 bytes of the block
            want = {RtlSend(false), RtlData(true, 128),   kRtlComplete,
                    RtlSend(false), RtlData(false, 1024), kRtlComplete};
        EXPECT_EQ(Cdbs(), want);
        // Index of the CDB that starts the read. The write before it takes three CDBs on the
        // Realtek (send, data, completion) and two on the others.
        const size_t readAt = chip == CHIP_TYPE_RTL9210 ? 3 : 2;
        const Sqe w = SqeOf(chip, rec[0]);
        EXPECT_EQ(w.opcode, 0xC1);
        // 128 dwords are one 512-byte sector. The entry says so on the Realtek too, although its
        // data phase carries just 128 bytes.
        EXPECT_EQ(w.cdw10, 128u);
        EXPECT_EQ(w.cdw14, VcTagWord(0xFF));
        EXPECT_EQ(w.cdw15, 1u);
        const Sqe r = SqeOf(chip, rec[readAt]);
        EXPECT_EQ(r.opcode, 0xC2);
        // Two sectors make 1,024 bytes, or 256 dwords; cdw15 carries the same amount as a sector
        // count.
        EXPECT_EQ(r.cdw10, 256u);
        EXPECT_EQ(r.cdw14, VcTagWord(0x90));
        EXPECT_EQ(r.cdw15, 2u);
    }
}

TEST_F(BridgeNvmeTest, ScrambleModePortEnablesWithTheScrambleGuard) {
    for (CHIP_TYPE chip : kBridgeChips) {
        // Both ends have to agree: this makes the port send the scramble guard, and the next line
        // makes the model expect it. TearDown puts the port's field back to 0.
        AP_Instance[PortOf(chip)].bEnAES = AES_MODE_SCRAMBLE;
        Controller(chip).SetSecurity(qd::sim::ChannelSecurity::Scramble);
        ClearRecord();
        EXPECT_EQ(VC_Bridge_EnableVendorCmd(PortOf(chip)), 1);
        EXPECT_EQ(SqeOf(chip, Recorded()[0]).cdw14, VC_GUARD_ENABLE_SCRAMBLE);
    }
}

// A port without a known chip is treated as a successful no-op, so callers get 1 and must not take
// that as proof that data arrived.
TEST_F(BridgeNvmeTest, ChipKindNoneSendsNothingAndAnswersOne) {
    Buffers b;
    // 4 and 0xFF are no known chips and must behave exactly like CHIP_TYPE_NONE.
    for (uint8_t chip : {uint8_t{CHIP_TYPE_NONE}, uint8_t{4}, uint8_t{0xFF}}) {
        AP_Instance[kPortNone].ucBridgeChip = chip;
        for (const OpCase& op : Cases())
            EXPECT_EQ(op.call(kPortNone, b), 1) << op.name;
        EXPECT_EQ(VC_Bridge_VendorCmdWrite(kPortNone, b.data.data(), b.block.data(), 1, 0xFF), 1);
        EXPECT_EQ(VC_Bridge_VendorCmdRead(kPortNone, b.data.data(), b.block.data(), 1, 0x90), 1);
        EXPECT_EQ(VC_Bridge_RTL_Unlock(kPortNone), 1);
    }
    EXPECT_TRUE(Cdbs().empty());
    // The drive's own counter backs up the record, which sees only what passes through the
    // handler.
    EXPECT_EQ(noneDrive->CommandCount(), 0u);
    // Copied only now, because the DatasetManagement row has itself rewritten the start of the
    // buffer.
    const auto before = b.data;
    EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortNone, b.data.data(), 1), 1);
    EXPECT_EQ(b.data, before) << "Identify on a chip-none port leaves the buffer untouched";
}

TEST_F(BridgeNvmeTest, JmsGetLogPageRoundsPartialSectorsUp) {
    Buffers b;
    // 64 dwords are 256 bytes, half a sector, so the data phase is rounded up to 512.
    ASSERT_EQ(VC_Bridge_GetLogPageCmd(kPortJms, b.data.data(), 0xC0, 64), 1);
    EXPECT_EQ(Cdbs().back(), Jms(0x82, "in", 512));
    EXPECT_EQ(b.data[2], 0x09); // first attribute
    EXPECT_EQ(b.data[5], 100);
    ClearRecord();
    // 129 dwords are 516 bytes, four more than one sector, so two sectors (1,024 bytes) are read.
    ASSERT_EQ(VC_Bridge_GetLogPageCmd(kPortJms, b.data.data(), 0xC0, 129), 1);
    EXPECT_EQ(Cdbs().back(), Jms(0x82, "in", 1024));
    // Counts the 4,096-byte buffer cannot hold are refused before anything is sent.
    ClearRecord();
    for (CHIP_TYPE chip : kBridgeChips) {
        // Both ends of the allowed range of 1 to 1,024 dwords: 1,025 would need 4,100 bytes. The
        // refusal holds for all three chips.
        EXPECT_EQ(VC_Bridge_GetLogPageCmd(PortOf(chip), b.data.data(), 0xC0, 0), 2);
        EXPECT_EQ(VC_Bridge_GetLogPageCmd(PortOf(chip), b.data.data(), 0xC0, 1025), 2);
    }
    EXPECT_TRUE(Cdbs().empty());
}

// The sector count travels as count minus one, so zero has no valid form and must be refused
// before any CDB goes out.
TEST_F(BridgeNvmeTest, ZeroSectorReadOrWriteIsRefused) {
    Buffers b;
    for (CHIP_TYPE chip : kBridgeChips) {
        EXPECT_EQ(VC_Bridge_WriteCmd(PortOf(chip), b.data.data(), 0, 0, 0), 2);
        EXPECT_EQ(VC_Bridge_ReadCmd(PortOf(chip), b.data.data(), 0, 0, 0), 2);
    }
    EXPECT_TRUE(Cdbs().empty());
    // The refusal has a trace line of its own, without the "fail[n]" that a failed phase adds.
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_WriteCmd\n"));
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_ReadCmd\n"));
}

TEST_F(BridgeNvmeTest, RealtekUnlockReadsInfoThenSetsDataMode) {
    const uint64_t t0 = clock.NowMs();
    EXPECT_EQ(VC_Bridge_RTL_Unlock(kPortRtl), 1);
    // Exactly two CDBs, in this order: E2 reads 96 bytes (0x60 in byte 12), then E3 sends 16 (0x10
    // in byte 12).
    EXPECT_EQ(Cdbs(),
              (std::vector<std::string>{Cdb("E2 00 00 00 92 00 00 00 00 40 00 AC 60", 16, "in", 96),
                                        Cdb("E3 00 00 00 4B 00 00 00 00 00 00 00 10", 16, "out", 16)}));
    // The unlock sequence has to wait at least 100 ms in total, measured on the fixture's clock.
    EXPECT_GE(clock.NowMs() - t0, 100u);
    EXPECT_EQ(Recorded()[1].out, std::vector<uint8_t>(16, 0));

    // Only the second step fails here; the first still succeeds, and its success must not hide the
    // failure from the result.
    Faults(CHIP_TYPE_RTL9210).Add({.site = FaultSite::Scsi, .code = 0xE3, .kind = FaultKind::TransportError});
    EXPECT_EQ(VC_Bridge_RTL_Unlock(kPortRtl), 2);
    EXPECT_TRUE(trace.Contains("FAILED(VC_Bridge_RTL_SetDataModeCmd)\r\n"));
    // Now the first step fails. The fault added before was used up by the previous call, since a
    // rule fires once unless .times says otherwise.
    Faults(CHIP_TYPE_RTL9210).Add({.site = FaultSite::Scsi, .code = 0xE2, .kind = FaultKind::TransportError});
    ClearRecord();
    EXPECT_EQ(VC_Bridge_RTL_Unlock(kPortRtl), 2);
    EXPECT_TRUE(trace.Contains("FAILED(VC_Bridge_RTL_UnlockCmd)\r\n"));
    // The failed E2 is itself counted, because the fixture records a command before the model
    // answers it; a second entry would be the E3 that must not follow.
    EXPECT_EQ(Cdbs().size(), 1u) << "no data mode after a failed unlock";
}

// ---- retries and failure lines under injected faults ----

TEST_F(BridgeNvmeTest, JmsEnableRetriesEachStepOnceAfter100Ms) {
    // skip lets that many matching CDBs pass and times makes that many fail after them. Enable
    // sends the payload first and then the step without data, so skip 0 breaks the payload and
    // skip 1 the second step. One failure is cured by the retry (result 1); two in a row also
    // exhaust the retry (result 2).
    struct Case {
        int skip, times;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {0, 1, 1, {"######### - VC_Bridge_JM_SetPayloadCmd fail[0-0]!\n"}},
        {0,
         2,
         2,
         {"######### - VC_Bridge_JM_SetPayloadCmd fail[0-0]!\n",
          "######### - VC_Bridge_JM_SetPayloadCmd fail[0-1]!\n"}},
        {1, 1, 1, {"######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n"}},
        {1,
         2,
         2,
         {"######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n",
          "######### - VC_Bridge_EnableVendorCmd fail[1-2]!\n"}},
    };
    for (const auto& c : cases) {
        // Shows both numbers in a failure message: skip 1 with times 2 reads as 12.
        SCOPED_TRACE(c.skip * 10 + c.times);
        // Removes rules left from the case before; a leftover would shift which CDB fails.
        Faults(CHIP_TYPE_JM583).Clear();
        Faults(CHIP_TYPE_JM583)
            .Add({.site = FaultSite::Scsi,
                  .code = 0xA1,
                  .kind = FaultKind::TransportError,
                  .skip = c.skip,
                  .times = c.times});
        // The cases share some lines, so an older one would satisfy the check below.
        trace.Clear();
        const uint64_t t0 = clock.NowMs();
        EXPECT_EQ(VC_Bridge_EnableVendorCmd(kPortJms), c.result);
        // The wait must happen whether or not the retry then succeeds.
        EXPECT_GE(clock.NowMs() - t0, 100u);
        for (const auto& l : c.lines)
            EXPECT_TRUE(trace.Contains(l)) << l;
        if (c.result == 1) {
            EXPECT_TRUE(Controller(CHIP_TYPE_JM583).ChannelOpen());
        }
    }
}

TEST_F(BridgeNvmeTest, AsmEnableAndDisableRetryTheDataPhase) {
    // EB is the data phase of both commands and EA the command phase, so the opcode chooses the
    // step to break. The rule fires once, which leaves the retry free to succeed.
    Faults(CHIP_TYPE_ASM2362).Add({.site = FaultSite::Scsi, .code = 0xEB, .kind = FaultKind::TransportError});
    EXPECT_EQ(VC_Bridge_EnableVendorCmd(kPortAsm), 1);
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n"));
    EXPECT_TRUE(Controller(CHIP_TYPE_ASM2362).ChannelOpen());

    // Disable retries as Enable does, but its line has a different form: "fail[1]" and not
    // "fail[1-1]".
    Faults(CHIP_TYPE_ASM2362).Add({.site = FaultSite::Scsi, .code = 0xEB, .kind = FaultKind::TransportError});
    EXPECT_EQ(VC_Bridge_DisableVendorCmd(kPortAsm), 1);
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_DisableVendorCmd fail[1]!\n"));
    EXPECT_FALSE(Controller(CHIP_TYPE_ASM2362).ChannelOpen());

    // The failed retry is final and adds no second "fail[1]" line.
    trace.Clear();
    Faults(CHIP_TYPE_ASM2362)
        .Add({.site = FaultSite::Scsi, .code = 0xEB, .kind = FaultKind::TransportError, .times = 2});
    EXPECT_EQ(VC_Bridge_DisableVendorCmd(kPortAsm), 2);
    const auto texts = trace.Texts();
    // Contains() would also accept a repeated line, so the exact number is counted.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "######### - VC_Bridge_DisableVendorCmd fail[1]!\n"), 1);

    trace.Clear();
    // One failure in the command phase is enough to end the call with 2, whereas the same in the
    // data phase was cured above.
    Faults(CHIP_TYPE_ASM2362).Add({.site = FaultSite::Scsi, .code = 0xEA, .kind = FaultKind::TransportError});
    EXPECT_EQ(VC_Bridge_EnableVendorCmd(kPortAsm), 2) << "the command phase is not retried";
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_EnableVendorCmd fail[0]!\n"));
}

// Each row breaks one CDB and expects the text that names that step. The lines are compared as
// they stand, uneven brackets and all, because the wording differs by chip, call and step.
TEST_F(BridgeNvmeTest, FailureLinesNameTheFailingStep) {
    struct Case {
        CHIP_TYPE chip;
        uint8_t scsiOpcode;
        // Chooses among CDBs with the same opcode. Realtek Enable reads E4 twice, first in the
        // data phase and then for the completion, so skip 0 expects "fail[0]" plus one, that is
        // "fail[1]", and skip 1 expects "fail[2]".
        int skip;
        std::function<int()> call;
        // 0 for vendor reads and writes, 2 for the other calls.
        int result;
        std::string line;
    };
    // Shared by all rows: a failing row checks just the result and the trace, so what earlier rows
    // left in the buffers does not matter.
    Buffers b;
    uint8_t* d = b.data.data();
    uint8_t* blk = b.block.data();
    // A vendor write with tag 0xFF reports "[First Write]" and one with another tag "[Second
    // Write]". JMS583 Disable fails on a single fault, as it has no retry, unlike Enable. The last
    // row skips two CDBs to break the third one of the firmware download, the status read.
    const std::vector<Case> cases = {
        {CHIP_TYPE_RTL9210, 0xE5, 0, [&] { return VC_Bridge_EnableVendorCmd(kPortRtl); }, 2,
         "######### - VC_Bridge_EnableVendorCmd fail[0]!\n"},
        {CHIP_TYPE_RTL9210, 0xE4, 0, [&] { return VC_Bridge_EnableVendorCmd(kPortRtl); }, 2,
         "######### - VC_Bridge_EnableVendorCmd fail[1]!\n"},
        {CHIP_TYPE_RTL9210, 0xE4, 1, [&] { return VC_Bridge_EnableVendorCmd(kPortRtl); }, 2,
         "######### - VC_Bridge_EnableVendorCmd fail[2]!\n"},
        {CHIP_TYPE_JM583, 0xA1, 1, [&] { return VC_Bridge_DisableVendorCmd(kPortJms); }, 2,
         "######### - VC_Bridge_DisableVendorCmd fail![1]\n"},
        {CHIP_TYPE_JM583, 0xA1, 0, [&] { return VC_Bridge_VendorCmdWrite(kPortJms, d, blk, 1, 0xFF); }, 0,
         "######### - VC_Bridge_VendorCmdWrite fail!\n"},
        {CHIP_TYPE_JM583, 0xA1, 1, [&] { return VC_Bridge_VendorCmdWrite(kPortJms, d, blk, 1, 0xFF); }, 0,
         "######### - [First Write] VC_Bridge_VendorCmdWrite fail!\n"},
        {CHIP_TYPE_JM583, 0xA1, 1, [&] { return VC_Bridge_VendorCmdWrite(kPortJms, d, blk, 2, 0x87); }, 0,
         "######### - [Second Write] VC_Bridge_VendorCmdWrite fail!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 0, [&] { return VC_Bridge_VendorCmdWrite(kPortAsm, d, blk, 1, 0xFF); }, 0,
         "######### - [First Write] VC_Bridge_VendorCmdWrite fail[0]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 1, [&] { return VC_Bridge_VendorCmdWrite(kPortAsm, d, blk, 2, 0x87); }, 0,
         "######### - [Second Write] VC_Bridge_VendorCmdWrite fail[1]!\n"},
        {CHIP_TYPE_RTL9210, 0xE5, 1, [&] { return VC_Bridge_VendorCmdWrite(kPortRtl, d, blk, 1, 0xFF); }, 0,
         "######### - VC_Bridge_VendorCmdWrite fail[1]!\n"},
        {CHIP_TYPE_JM583, 0xA1, 0, [&] { return VC_Bridge_VendorCmdRead(kPortJms, d, blk, 1, 0x86); }, 0,
         "######### - VC_Bridge_VendorCmdRead fail!\n"},
        {CHIP_TYPE_JM583, 0xA1, 1, [&] { return VC_Bridge_VendorCmdRead(kPortJms, d, blk, 1, 0x86); }, 0,
         "######### - [Second Read] VC_Bridge_VendorCmdRead fail!\n"},
        {CHIP_TYPE_ASM2362, 0xEB, 0, [&] { return VC_Bridge_VendorCmdRead(kPortAsm, d, blk, 1, 0x86); }, 0,
         "######### - [Second Read] VC_Bridge_VendorCmdRead fail[1]!\n"},
        {CHIP_TYPE_RTL9210, 0xE5, 0, [&] { return VC_Bridge_VendorCmdRead(kPortRtl, d, blk, 1, 0x86); }, 0,
         "######### - VC_Bridge_VendorCmdRead fail[0]!\n"},
        {CHIP_TYPE_RTL9210, 0xE4, 1, [&] { return VC_Bridge_IdentifyCmd(kPortRtl, d, 1); }, 2,
         "######### - VC_Bridge_IdentifyCmd fail[2]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 0, [&] { return VC_Bridge_GetLogPageCmd(kPortAsm, d, 2, 128); }, 2,
         "######### - VC_Bridge_GetLogPageCmd fail[0]]!\n"},
        {CHIP_TYPE_ASM2362, 0xEB, 0, [&] { return VC_Bridge_GetLogPageCmd(kPortAsm, d, 2, 128); }, 2,
         "######### - VC_Bridge_GetLogPageCmd fail[1]]!\n"},
        {CHIP_TYPE_JM583, 0xA1, 1, [&] { return VC_Bridge_GetLogPageCmd(kPortJms, d, 2, 128); }, 2,
         "######### - VC_Bridge_GetLogPageCmd fail[1]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 0, [&] { return VC_Bridge_FlushCmd(kPortAsm); }, 2,
         "######### - VC_Bridge_FlushCmd fail[0]]!\n"},
        {CHIP_TYPE_ASM2362, 0xEB, 0, [&] { return VC_Bridge_FlushCmd(kPortAsm); }, 2,
         "######### - VC_Bridge_FlushCmd fail[1]]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 0, [&] { return VC_Bridge_WriteCmd(kPortAsm, d, 0, 0, 1); }, 2,
         "#########[2] - VC_Bridge_WriteCmd fail[0]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 1, [&] { return VC_Bridge_WriteCmd(kPortAsm, d, 0, 0, 1); }, 2,
         "#########[2] - VC_Bridge_WriteCmd fail[1]!\n"},
        {CHIP_TYPE_RTL9210, 0xE4, 0, [&] { return VC_Bridge_ReadCmd(kPortRtl, d, 0, 0, 1); }, 2,
         "######### - VC_Bridge_ReadCmd fail[1]!\n"},
        {CHIP_TYPE_JM583, 0xA1, 0, [&] { return VC_Bridge_IdentifyCmd(kPortJms, d, 1); }, 2,
         "######### - VC_Bridge_IdentifyCmd fail[0]!\n"},
        {CHIP_TYPE_RTL9210, 0xE5, 0, [&] { return VC_Bridge_Sanitize(kPortRtl, 2); }, 2,
         "######### - VC_Bridge_Sanitize fail[0]!\n"},
        {CHIP_TYPE_ASM2362, 0xEA, 1, [&] { return VC_Bridge_DataSet_ManageMent(kPortAsm, d, 4, 1); }, 2,
         "######### - VC_Bridge_DataSet_ManageMent fail[1]!\n"},
        {CHIP_TYPE_JM583, 0xA1, 2, [&] { return VC_Bridge_FirmwareImageDownloadCmd(kPortJms, d, 1024, 0); },
         2, "######### - VC_Bridge_StatusReturnCmd fail!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, a rule that an earlier row did not use up could break the wrong CDB here.
        Faults(c.chip).Clear();
        Faults(c.chip).Add({.site = FaultSite::Scsi,
                            .code = c.scsiOpcode,
                            .kind = FaultKind::TransportError,
                            .skip = c.skip});
        trace.Clear();
        EXPECT_EQ(c.call(), c.result);
        // Looks for the line anywhere in the trace and prints the whole trace on a mismatch;
        // additional lines are allowed.
        EXPECT_TRUE(trace.Contains(c.line)) << trace.All();
    }
}

// ---- completion judgement, through a scripted bridge ----

namespace {

// A scripted RTL9210 or JMS583 whose completion carries `status` (the 16-bit
// field as on the wire: phase tag in bit 0).
BridgeWorldTest::Script CompletionScript(CHIP_TYPE chip, uint16_t statusField) {
    return [chip, statusField](const qd::platform::ScsiCommand& cmd) {
        // The completion read is known by byte 3 being F9 on the Realtek, and by a low nibble of F
        // in byte 1 on the JMS583, as in phase 0x8F.
        const bool completion = chip == CHIP_TYPE_RTL9210 ? cmd.cdb[3] == 0xF9 : (cmd.cdb[1] & 0x0F) == 0x0F;
        if (completion) {
            // The status field is the last two bytes of the 16-byte completion entry, offset 14.
            // On the JMS583 the entry follows an 8-byte header, which makes it 22.
            const size_t at = chip == CHIP_TYPE_RTL9210 ? 14 : 22;
            // Clears the rest of the buffer, so the status field is the only thing a caller can
            // judge.
            std::fill(cmd.data.begin(), cmd.data.end(), 0);
            qd::PutLe16(&cmd.data[at], statusField);
        } else if (cmd.direction == qd::platform::DataDirection::In) {
            std::fill(cmd.data.begin(), cmd.data.end(), 0x11);
        }
        // The SCSI command itself succeeds in every case, so any failure a test sees comes from
        // the status field.
        return qd::sim::Good(static_cast<uint32_t>(cmd.data.size()));
    };
}

uint16_t Field(uint8_t sct, uint8_t sc, bool dnr = false) {
    // The status code takes bits 1 to 8, its type starts at bit 9, and DNR is bit 15. Type 1 with
    // code 0x06 gives 0x200 + 0x0C + 1 = 0x20D.
    return static_cast<uint16_t>((dnr ? 0x8000 : 0) | (sct << 9) | (sc << 1) | 1);
}

} // namespace

TEST_F(BridgeNvmeTest, RealtekCompletionWithAnErrorStatusFails) {
    // Must come before the calls: the scripted port starts as a JMS583, whose CDBs the Realtek
    // script would not recognise as a completion.
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_RTL9210;
    Buffers b;
    struct Case {
        uint16_t field;
        // Expected results of the three calls for the same status. Identify and the vendor read
        // fail on any error, with 2 and 0 in turn, while the firmware download lets all but code 2
        // pass as 1.
        int identify, vendorRead, download;
    } cases[] = {
        {Field(0, 0), 1, 1, 1},
        {0x0001 | 0x4000 | 0x8000, 1, 1, 1}, // phase tag, M and DNR alone
                                             // are no error
        {Field(0, 0x80, true), 2, 0, 1},
        {Field(1, 0x06), 2, 0, 1},
        {Field(0, 0x01), 2, 0, 1},
        {Field(0, 0x02), 2, 0, 2}, // the one status a firmware download fails on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        SetScript(CompletionScript(CHIP_TYPE_RTL9210, c.field));
        trace.Clear();
        EXPECT_EQ(VC_Bridge_IdentifyCmd(kPortScripted, b.data.data(), 1), c.identify);
        // Checked both ways: the line has to appear on failure and must be absent on success.
        EXPECT_EQ(trace.Contains("######### - VC_Bridge_IdentifyCmd fail[2]!\n"), c.identify != 1);
        EXPECT_EQ(VC_Bridge_VendorCmdRead(kPortScripted, b.data.data(), b.block.data(), 1, 0x86),
                  c.vendorRead);
        EXPECT_EQ(VC_Bridge_FirmwareImageDownloadCmd(kPortScripted, b.data.data(), 1024, 0), c.download);
        // A failed download adds the status code it saw to the trace, and then the line of the
        // failing step.
        if (c.download != 1) {
            EXPECT_TRUE(
                trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x2\n"));
            EXPECT_TRUE(trace.Contains("######### - VC_Bridge_FirmwareImageDownloadCmd fail[2]!\n"));
        }
    }
}

TEST_F(BridgeNvmeTest, JmsFirmwareDownloadJudgesOnlyStatusCode2) {
    AP_Instance[kPortScripted].ucBridgeChip = CHIP_TYPE_JM583;
    Buffers b;
    // The code alone decides, whatever its type: type 1 with code 7 passes, and so does type 0
    // with code 1, but type 1 with code 2 fails.
    for (auto [field, result] :
         {std::pair{Field(0, 0), 1}, {Field(0, 1), 1}, {Field(1, 0x07), 1}, {Field(1, 2), 2}}) {
        SetScript(CompletionScript(CHIP_TYPE_JM583, field));
        // The script and trace are renewed for each status, so a line found below belongs to this
        // download.
        trace.Clear();
        EXPECT_EQ(VC_Bridge_FirmwareImageDownloadCmd(kPortScripted, b.data.data(), 1024, 0x40), result)
            << field;
        if (result == 2) {
            // Code and type are traced on separate lines; type 1 in the failing case shows that
            // the type is really read from the field and not printed as 0.
            EXPECT_TRUE(
                trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x2\n"));
            EXPECT_TRUE(
                trace.Contains("######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x1\n"));
        }
    }
}
