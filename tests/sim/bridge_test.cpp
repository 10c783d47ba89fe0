// The SCSI target and the three bridge front ends, spoken to through raw CDBs.
#include "tests/sim/fixture.h"

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;

namespace {

// Pads a command to 12 bytes with zeros. The list may hold at most 12 bytes, since std::copy does
// not check the destination's size.
std::vector<uint8_t> Cdb12(std::initializer_list<uint8_t> head) {
    std::vector<uint8_t> c(12, 0);
    std::copy(head.begin(), head.end(), c.begin());
    return c;
}

} // namespace

TEST(SimScsiTarget, InquiryTestUnitReadyAndReadCapacityOnEveryBridge) {
    DriveWorld w;
    // Each chip family names itself, so a host tells the three apart.
    const std::map<CHIP_TYPE, std::string> identity = {
        {CHIP_TYPE_JM583, "JMicron Generic         0512"},
        {CHIP_TYPE_ASM2362, "ASMT    2362            0   "},
        {CHIP_TYPE_RTL9210, "Realtek RTL9210 NVME    1.00"},
    };
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        // The 0xEE fill makes bytes the target did not write recognisable after the transfer.
        std::vector<uint8_t> buf(512, 0xEE);
        // Byte 4 of INQUIRY is the allocation length: 40 bytes are asked for although the buffer
        // has room for 512.
        auto r = h.Scsi(Cdb12({0x12, 0, 0, 0, 40}), DataDirection::In, buf);
        ASSERT_EQ(r.status, IoStatus::Ok);
        EXPECT_EQ(r.transferred, 40u);
        EXPECT_EQ(buf[0], 0) << "direct-access device";
        EXPECT_EQ(buf[2], 6) << "SPC-4";
        // The 28 characters are vendor (8), product (16) and revision (4). The lookup throws for a
        // chip that has no entry in the table, so a new bridge needs one.
        EXPECT_EQ(Text(buf, 8, 28), identity.at(chip));
        EXPECT_EQ(buf[40], 0xEE) << "nothing beyond the allocation length";

        EXPECT_EQ(h.Scsi(Cdb12({0x00}), DataDirection::None, {}).status, IoStatus::Ok);

        std::fill(buf.begin(), buf.end(), 0);
        r = h.Scsi(Cdb12({0x25}), DataDirection::In, buf);
        ASSERT_EQ(r.status, IoStatus::Ok);
        // The drive has 64 MB at 2048 sectors each, or 131072 sectors, so the last address is
        // 131071. Both fields are big-endian.
        EXPECT_EQ(GetBe32(&buf[0]), 64u * 2048 - 1) << "last LBA";
        EXPECT_EQ(GetBe32(&buf[4]), 512u);
    }
}

TEST(SimScsiTarget, ReadWriteReachTheNamespaceAndRefuseOutOfRange) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_ASM2362);
    std::vector<uint8_t> out(1024), in(1024, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7);
    // WRITE(10) carries the address in bytes 2 to 5 and the sector count in bytes 7 and 8: two
    // sectors at LBA 0x10, which is the 1024 bytes of out.
    std::vector<uint8_t> write10 = {0x2A, 0, 0, 0, 0, 0x10, 0, 0, 2, 0};
    ASSERT_EQ(h.Scsi(write10, DataDirection::Out, out).status, IoStatus::Ok);
    // READ(16) has its address in bytes 2 to 9 and its count in bytes 10 to 13, so setting the
    // lowest byte of each asks for the same two sectors through a different command layout.
    std::vector<uint8_t> read16(16, 0);
    read16[0] = 0x88, read16[9] = 0x10, read16[13] = 2;
    ASSERT_EQ(h.Scsi(read16, DataDirection::In, in).status, IoStatus::Ok);
    EXPECT_EQ(in, out);

    // The same sectors through the raw block node.
    std::vector<uint8_t> raw(1024);
    ASSERT_TRUE(h.Handle().Read(0x10 * 512, raw, {}));
    EXPECT_EQ(raw, out);
    // Byte offset 100 is not a multiple of 512.
    EXPECT_FALSE(h.Handle().Read(100, raw, {})) << "raw access is whole sectors only";

    std::vector<uint8_t> beyond = {0x28, 0, 0, 0x02, 0, 0, 0, 0, 1, 0}; // LBA 131072 = capacity
    auto r = h.Scsi(beyond, DataDirection::In, std::span(in).first(512));
    ASSERT_EQ(r.status, IoStatus::CheckCondition);
    ASSERT_EQ(r.sense.size(), 18u);
    // In fixed-format sense data, byte 2 holds the sense key, here 5 for an illegal request, and
    // byte 12 the additional code, here 0x21 for an address out of range.
    EXPECT_EQ(r.sense[2], 0x05);
    EXPECT_EQ(r.sense[12], 0x21);
}

TEST(SimScsiTarget, UnknownOpcodeIsACheckConditionWithSense) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    std::vector<uint8_t> buf(512, 0x5A);
    auto r = h.Scsi(Cdb12({0xC7}), DataDirection::In, buf);
    ASSERT_EQ(r.status, IoStatus::CheckCondition);
    EXPECT_EQ(r.scsiStatus, 0x02);
    EXPECT_EQ(r.sense[2], 0x05);
    // Additional code 0x20 is an invalid operation code. The untouched 0x5A below confirms that no
    // data was moved.
    EXPECT_EQ(r.sense[12], 0x20);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(buf[0], 0x5A);
}

TEST(SimBridges, IdentifyControllerThroughEachCarrier) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        std::vector<uint8_t> id(4096, 0);
        auto r = h.Identify(id, 1);
        ASSERT_TRUE(r.ok) << "phase " << r.failedPhase;
        // The serial field is 20 characters padded with blanks: 3 for "SN-", the chip name, and 17
        // minus the name's length in blanks. A six-letter name gets 11.
        EXPECT_EQ(Text(id, 4, 20),
                  std::string("SN-") + ChipName(chip) + std::string(17 - std::strlen(ChipName(chip)), ' '));
        EXPECT_EQ(Text(id, 24, 12), "QRT8204 TEST");
        EXPECT_EQ(Text(id, 64, 8), "FW100001");
        EXPECT_TRUE(std::all_of(id.begin() + 3072, id.begin() + 3088, [](uint8_t b) { return b == 0; }))
            << "plain channel: no key";
        if (chip != CHIP_TYPE_ASM2362) {
            EXPECT_EQ(r.statusField, 0x0001) << "success with the phase tag";
        }

        std::vector<uint8_t> ns(4096, 0);
        ASSERT_TRUE(h.Identify(ns, 0).ok);
        // The namespace size is counted in sectors, not bytes: 131072 for 64 MB.
        EXPECT_EQ(GetLe64(&ns[0]), 64u * 2048);
        // Bits 16 to 23 of the first LBA format descriptor, at byte 128, give the sector size as a
        // power of two, and 2^9 is 512.
        EXPECT_EQ((GetLe32(&ns[128]) >> 16) & 0xFF, 9u) << "512-byte sectors";
    }
}

// Bridge detection speaks each protocol in turn: a bridge answers only its own.
TEST(SimBridges, EachBridgeRefusesTheOtherBridgesCdbs) {
    DriveWorld w;
    for (CHIP_TYPE drive : kBridges) {
        for (CHIP_TYPE speak : kBridges) {
            if (speak == drive) continue;
            SCOPED_TRACE(std::string(ChipName(speak)) + " spoken to " + ChipName(drive));
            // The path belongs to one bridge and the protocol to another; that mismatch is what
            // the test is about.
            RawHost h(*w.backend.storage, w.paths.at(drive), speak);
            std::vector<uint8_t> id(4096, 0);
            auto r = h.Identify(id, 1);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.io, IoStatus::CheckCondition);
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }))
                << "no data moved";
        }
    }
}

TEST(SimBridges, FailedCommandEndsAsEachChipReportsIt) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        std::vector<uint8_t> buf(4096, 0);
        auto r = h.Identify(buf, 7); // CNS 7: not supported
        EXPECT_FALSE(r.ok);
        // Without a bridge there is no SCSI phase or sense to look at, so the failure shows as a
        // device error.
        if (chip == CHIP_TYPE_NONE) {
            EXPECT_EQ(r.io, IoStatus::DeviceError);
        } else if (chip == CHIP_TYPE_RTL9210) {
            EXPECT_EQ(r.failedPhase, -1) << "every phase GOOD: the completion tells";
        } else {
            EXPECT_EQ(r.failedPhase, 1) << "the phase that executes the command";
            EXPECT_EQ(r.io, IoStatus::CheckCondition);
        }
        // Invalid Field in Command (SC 2, SCT 0), phase tag set.
        if (chip != CHIP_TYPE_ASM2362) {
            // The status sits above the phase tag, hence the shift by one. kDnr is defined for the
            // unshifted status and must be combined before the shift.
            EXPECT_EQ(r.statusField, ((2 | kDnr) << 1) | 1) << "Do Not Retry set";
        }
    }
    // SCT travels too: commit to a slot that does not exist (SCT 1, SC 6).
    auto h = w.Host(CHIP_TYPE_JM583);
    // Firmware Commit takes the slot in bits 0 to 2 and the action in bits 3 to 5 of Dword 10:
    // slot 7, action 1.
    auto r = h.Nvme(Sqe(0x10).Dw(10, 7 | (1 << 3)), true, DataDirection::None, {});
    // With the phase tag in bit 0, the status code occupies bits 1 to 8 and the code type bits 9
    // to 11.
    EXPECT_EQ((r.statusField >> 1) & 0xFF, 0x06);
    EXPECT_EQ((r.statusField >> 9) & 7, 1);
}

TEST(SimBridges, PhasesOutOfOrderAreRefused) {
    DriveWorld w;
    std::vector<uint8_t> buf(4096, 0);
    // JMS583: a data phase or a status page with nothing submitted.
    auto jm = w.Host(CHIP_TYPE_JM583);
    // Bytes 4 and 5 read as 0x1000, the full 4096 bytes of buf, so the length gives no other
    // ground for refusal.
    EXPECT_EQ(jm.Scsi(Cdb12({0xA1, 0x82, 0, 0, 0x10, 0}), DataDirection::In, buf).status,
              IoStatus::CheckCondition);
    EXPECT_EQ(jm.Scsi(Cdb12({0xA1, 0x8F, 0, 0, 0x02, 0}), DataDirection::In, buf).status,
              IoStatus::CheckCondition);
    // A payload page without the "NVME" signature.
    EXPECT_EQ(
        jm.Scsi(Cdb12({0xA1, 0x80, 0, 0, 0x02, 0}), DataDirection::Out, std::span(buf).first(512)).status,
        IoStatus::CheckCondition);
    // ASM2362: the data phase alone, and a data phase whose direction code is wrong.
    auto as = w.Host(CHIP_TYPE_ASM2362);
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = 0xEB, cdb[1] = 0x5A, cdb[2] = 0x81, cdb[4] = 1;
    PutBe32(&cdb[10], 4096);
    EXPECT_EQ(as.Scsi(cdb, DataDirection::In, buf).status, IoStatus::CheckCondition);
    Sqe identify = Sqe(0x06).Dw(10, 1);
    std::vector<uint8_t> send(16, 0);
    send[0] = 0xEA, send[1] = 0x5A, send[2] = 0x80, send[4] = 1;
    PutBe32(&send[10], 64);
    std::array<uint8_t, 64> sqe = identify.b;
    // The submission has to succeed first. Otherwise the refusal below could come from the missing
    // command and not from the direction code.
    ASSERT_EQ(as.Scsi(send, DataDirection::Out, sqe).status, IoStatus::Ok);
    cdb[4] = 2; // data out code on a data-in phase
    EXPECT_EQ(as.Scsi(cdb, DataDirection::In, buf).status, IoStatus::CheckCondition);
    // RTL9210: a completion before any command.
    auto rt = w.Host(CHIP_TYPE_RTL9210);
    std::vector<uint8_t> comp(16, 0);
    comp[0] = 0xE4, comp[1] = 0x10, comp[3] = 0xF9;
    EXPECT_EQ(rt.Scsi(comp, DataDirection::In, std::span(buf).first(16)).status, IoStatus::CheckCondition);
}

TEST(SimBridges, RealtekUnlockAndDataModeAnswer) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    std::vector<uint8_t> unlock(16, 0), info(128, 0);
    // Byte 12 is the transfer length. It asks for 96 of the 128 bytes available, and the count
    // returned must follow the command, not the buffer.
    unlock[0] = 0xE2, unlock[4] = 0x92, unlock[9] = 0x40, unlock[11] = 0xAC, unlock[12] = 96;
    auto r = h.Scsi(unlock, DataDirection::In, info);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.transferred, 96u);
    std::vector<uint8_t> mode(16, 0), zeros(16, 0);
    mode[0] = 0xE3, mode[4] = 0x4B, mode[12] = 16;
    EXPECT_EQ(h.Scsi(mode, DataDirection::Out, zeros).status, IoStatus::Ok);
    // One changed byte in an otherwise accepted unlock command is enough for a refusal.
    unlock[9] = 0x41;
    EXPECT_EQ(h.Scsi(unlock, DataDirection::In, info).status, IoStatus::CheckCondition);
}
