// The SPC-4 side of the bridges: REQUEST SENSE, REPORT LUNS, the device
// identification page, allocation lengths, and the JMS583 status page.
#include "tests/sim/fixture.h"

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;

namespace {

// Builds a CDB of n bytes from its leading bytes and leaves the rest zero, so a test spells out
// just the fields it needs. The copy goes by the length of head, so head must hold at most n
// bytes.
std::vector<uint8_t> Cdb(size_t n, std::initializer_list<uint8_t> head) {
    std::vector<uint8_t> c(n, 0);
    std::copy(head.begin(), head.end(), c.begin());
    return c;
}

// The buffer offered stays at 252 bytes while alloc goes into CDB byte 4, so the size of the
// returned vector shows how much the bridge moved for that allocation length. Reading sense also
// uses it up: after a failed command, a second call gets key 0, so call this once for each
// condition under test.
std::vector<uint8_t> RequestSense(RawHost& h, bool descriptor = false, uint8_t alloc = 252) {
    std::vector<uint8_t> d(252, 0xEE);
    auto r =
        h.Scsi(Cdb(6, {0x03, static_cast<uint8_t>(descriptor ? 1 : 0), 0, 0, alloc}), DataDirection::In, d);
    EXPECT_EQ(r.status, IoStatus::Ok);
    d.resize(r.transferred);
    return d;
}

// Asks for a vital product data page: byte 1 sets EVPD, and bytes 3 and 4 give an allocation
// length of 0x01FF, 511 bytes, just under the buffer. The result is cut to what was moved, so its
// size can be held against the length field inside the page.
std::vector<uint8_t> Vpd(RawHost& h, uint8_t page) {
    std::vector<uint8_t> d(512, 0);
    auto r = h.Scsi(Cdb(6, {0x12, 1, page, 0x01, 0xFF}), DataDirection::In, d);
    EXPECT_EQ(r.status, IoStatus::Ok) << "page " << int(page);
    d.resize(r.transferred);
    return d;
}

} // namespace

// The steps depend on their order, because each one leaves, clears or uses up the sense that the
// next one reads. Putting another command between a failure and its RequestSense would change what
// is seen.
TEST(SimScsiStandard, RequestSenseReturnsTheLastCheckConditionOnce) {
    DriveWorld w;
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        // With no failure yet, the answer is still a full fixed-format block of 18 bytes, not an
        // empty transfer.
        auto none = RequestSense(h);
        ASSERT_EQ(none.size(), 18u);
        EXPECT_EQ(none[0], 0x70);
        EXPECT_EQ(none[2], 0) << "NO SENSE";

        std::vector<uint8_t> buf(512);
        // Bytes 2 to 5 hold the LBA, 0x00020000 = 131072, and bytes 7 and 8 ask for one block. The
        // drive has 64 * 2048 = 131072 blocks, so the last valid LBA is 131071 and this is the
        // first one past it.
        std::vector<uint8_t> beyond = {0x28, 0, 0, 0x02, 0, 0, 0, 0, 1, 0}; // LBA = capacity
        ASSERT_EQ(h.Scsi(beyond, DataDirection::In, buf).status, IoStatus::CheckCondition);
        auto s = RequestSense(h);
        ASSERT_EQ(s.size(), 18u);
        // Fixed format keeps the sense key in byte 2 and the additional sense code in byte 12. Key
        // 5 is ILLEGAL REQUEST.
        EXPECT_EQ(s[2], 0x05);
        EXPECT_EQ(s[12], 0x21) << "LBA out of range";
        EXPECT_EQ(RequestSense(h)[2], 0) << "handed over once";

        // A success in between clears it.
        ASSERT_EQ(h.Scsi(beyond, DataDirection::In, buf).status, IoStatus::CheckCondition);
        // Opcode 0 is TEST UNIT READY. It moves no data, so its success is all that can have
        // cleared the sense.
        ASSERT_EQ(h.Scsi(Cdb(6, {0x00}), DataDirection::None, {}).status, IoStatus::Ok);
        EXPECT_EQ(RequestSense(h)[2], 0);

        // Descriptor format, and a failed bridge command's sense.
        ASSERT_EQ(h.Scsi(Cdb(12, {0xC7}), DataDirection::None, {}).status, IoStatus::CheckCondition);
        // Descriptor format moves the fields: the key is in byte 1 and the additional code in byte
        // 2. Byte 7 counts the bytes after the 8-byte header, so zero there agrees with a total
        // size of 8.
        auto d = RequestSense(h, true);
        ASSERT_EQ(d.size(), 8u);
        EXPECT_EQ(d[0], 0x72);
        EXPECT_EQ(d[1], 0x05);
        EXPECT_EQ(d[2], 0x20) << "invalid opcode";
        EXPECT_EQ(d[7], 0) << "no descriptors";

        // The allocation length limits what moves.
        ASSERT_EQ(h.Scsi(beyond, DataDirection::In, buf).status, IoStatus::CheckCondition);
        // The buffer is still 252 bytes here, so the cut from 18 to 8 can come only from the CDB.
        EXPECT_EQ(RequestSense(h, false, 8).size(), 8u);
    }
}

// Unlike the sense of a failed command, the progress is a live state: it is reported on each
// request while the sanitize runs, and it is gone once the time is up.
TEST(SimScsiStandard, RequestSenseReportsSanitizeProgress) {
    platform::VirtualClock clock(false);
    // The virtual clock is put in place before the world is built, so that Advance, not real
    // waiting, drives the sanitize.
    platform::ScopedClock scope(clock);
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_ASM2362);
    w.Model(CHIP_TYPE_ASM2362).Controller().SetSanitizeDurationMs(8000);
    // Opcode 0x84 is Sanitize and action 2 in dword 10 is a block erase. The command itself
    // succeeds at once and the work goes on behind it, which leaves time to ask for progress.
    ASSERT_TRUE(h.Nvme(Sqe(0x84).Dw(10, 2), true, DataDirection::None, {}).ok);
    clock.Advance(2000);
    auto s = RequestSense(h);
    EXPECT_EQ(s[2], 0x02) << "NOT READY";
    EXPECT_EQ(s[12], 0x04);
    EXPECT_EQ(s[13], 0x1B) << "sanitize in progress";
    EXPECT_EQ(s[15], 0x80) << "progress indication valid";
    // Progress is a fraction of 65536: 2000 of 8000 ms gives 65536 / 4 = 16384. The margin of 2
    // leaves room for rounding.
    EXPECT_NEAR(GetBe16(&s[16]), 16384, 2) << "a quarter done";
    auto d = RequestSense(h, true);
    // The 8-byte header is followed by one 8-byte descriptor. Its sense key specific bytes start
    // at offset 12 with the valid flag, so the progress value sits at 13 and 14.
    ASSERT_EQ(d.size(), 16u);
    EXPECT_EQ(d[8], 0x02) << "sense key specific descriptor";
    EXPECT_NEAR(GetBe16(&d[13]), 16384, 2);
    // 2000 + 6000 ms is exactly the set duration, so the sanitize must count as finished at its
    // end and not one tick later.
    clock.Advance(6000);
    EXPECT_EQ(RequestSense(h)[2], 0);
}

TEST(SimScsiStandard, ReportLunsListsLunZero) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    // The moved count is the 8-byte header plus listLength, so one LUN entry gives 16 and an empty
    // list gives 8. The refused cases move nothing. An allocation length of 16 is accepted and 15
    // is refused, although 15 would hold the header.
    struct Case {
        uint8_t select;
        uint32_t alloc;
        IoStatus status;
        uint32_t listLength, moved;
    } cases[] = {
        {0, 64, IoStatus::Ok, 8, 16},
        {2, 64, IoStatus::Ok, 8, 16},
        {1, 64, IoStatus::Ok, 0, 8}, // no well-known logical units
        {0, 16, IoStatus::Ok, 8, 16},
        {0, 15, IoStatus::CheckCondition, 0, 0},
        {3, 64, IoStatus::CheckCondition, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "select " << int(c.select) << " alloc " << c.alloc);
        std::vector<uint8_t> d(64, 0xEE);
        auto cdb = Cdb(12, {0xA0, 0, c.select});
        // REPORT LUNS carries its allocation length big-endian in bytes 6 to 9.
        PutBe32(&cdb[6], c.alloc);
        auto r = h.Scsi(cdb, DataDirection::In, d);
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.transferred, c.moved);
        if (c.status != IoStatus::Ok) {
            // The sense comes with the failed command's own result here, so no REQUEST SENSE is
            // needed.
            EXPECT_EQ(r.sense[12], 0x24) << "invalid field in CDB";
            continue;
        }
        EXPECT_EQ(GetBe32(&d[0]), c.listLength);
        if (c.moved == 16) {
            EXPECT_TRUE(std::all_of(&d[8], &d[16], [](uint8_t b) { return b == 0; })) << "LUN 0";
        }
        // The first byte after the answer must still hold the fill. The index stays inside the
        // buffer, as at most 16 of its 64 bytes are written.
        EXPECT_EQ(d[c.moved], 0xEE);
    }
}

TEST(SimScsiStandard, DeviceIdentificationPageCarriesTheDrivesIdentity) {
    DriveWorld w;
    for (CHIP_TYPE chip : kBridges) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        // Seven bytes are the 4-byte page header and three page codes, and byte 3 counts the
        // codes.
        auto list = Vpd(h, 0x00);
        ASSERT_EQ(list.size(), 7u);
        EXPECT_EQ(list[3], 3);
        EXPECT_EQ(std::vector<uint8_t>(list.begin() + 4, list.end()),
                  (std::vector<uint8_t>{0x00, 0x80, 0x83}));

        auto serial = Vpd(h, 0x80);
        EXPECT_EQ(Text(serial, 4, serial[3]), std::string("SN-") + ChipName(chip));

        auto p = Vpd(h, 0x83);
        ASSERT_GE(p.size(), 4u);
        EXPECT_EQ(p[1], 0x83);
        // Page 83h has a two-byte length in bytes 2 and 3 that leaves out the 4-byte header, hence
        // the 4 added before it is compared with the size moved.
        ASSERT_EQ(GetBe16(&p[2]) + 4u, p.size());
        std::vector<uint8_t> ns(4096);
        // The NVMe Identify Namespace data is the reference for the SCSI identifiers below: the
        // NGUID is at offset 104 and the EUI-64 at 120.
        ASSERT_TRUE(h.Identify(ns, 0).ok);
        // Walk the designators.
        std::map<int, std::vector<uint8_t>> found; // by type and length
        // Each designator is a 4-byte header, with its payload length in byte 3, followed by that
        // payload. The loop goes on only while a whole header is left, and the length is checked
        // against the page before anything is copied.
        for (size_t at = 4; at + 4 <= p.size();) {
            const size_t len = p[at + 3];
            ASSERT_LE(at + 4 + len, p.size());
            EXPECT_EQ(p[at + 1] & 0x30, 0) << "associated with the logical unit";
            // The key is the designator type times 100 plus the length: type 2 with 8 bytes
            // becomes 208 and with 16 bytes 216. A second designator of the same type and length
            // would replace the first.
            found[(p[at + 1] & 0x0F) * 100 + static_cast<int>(len)] = {p.begin() + at + 4,
                                                                       p.begin() + at + 4 + len};
            at += 4 + len;
        }
        ASSERT_TRUE(found.count(208)) << "EUI-64";
        EXPECT_TRUE(std::equal(found[208].begin(), found[208].end(), &ns[120]));
        ASSERT_TRUE(found.count(216)) << "EUI-64 based 16-byte: the NGUID";
        EXPECT_TRUE(std::equal(found[216].begin(), found[216].end(), &ns[104]));
        // SPC-4's 16-byte EUI-64 designator: the company ID follows the 8-byte extension.
        EXPECT_TRUE(std::equal(found[216].begin() + 8, found[216].begin() + 11, found[208].begin()));
        // The length of the T10 designator depends on its text, so it is looked up by type alone:
        // dividing the key by 100 leaves 1 for keys 100 to 199.
        const auto t10 =
            std::find_if(found.begin(), found.end(), [](auto& kv) { return kv.first / 100 == 1; });
        ASSERT_NE(t10, found.end()) << "T10 vendor identification";
        const std::string text(t10->second.begin(), t10->second.end());
        std::string vendor = sim::InquiryIdentityOf(chip).vendor;
        // The vendor field has a fixed width of 8 characters padded with spaces, so the expected
        // name is brought to that width before comparing.
        vendor.resize(8, ' ');
        EXPECT_EQ(text.substr(0, 8), vendor);
        EXPECT_NE(text.find(std::string("SN-") + ChipName(chip)), std::string::npos) << text;
    }
}

TEST(SimScsiStandard, DataInCommandsHonourTheirAllocationLength) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    // The buffer size and the allocation length in the CDB are set apart from each other, so a
    // case can show which one limits the transfer. INQUIRY with 0x0100, 256 bytes, moves just the
    // 96 that exist, and an allocation length of 0 is a success that moves nothing.
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        size_t buffer;
        IoStatus status;
        uint32_t moved;
    } cases[] = {
        {"READ CAPACITY(16), 12 of 32 bytes",
         [] {
             auto c = Cdb(16, {0x9E, 0x10});
             // READ CAPACITY(16) keeps its allocation length big-endian in bytes 10 to 13.
             PutBe32(&c[10], 12);
             return c;
         }(),
         12, IoStatus::Ok, 12},
        {"READ CAPACITY(16), all 32",
         [] {
             auto c = Cdb(16, {0x9E, 0x10});
             PutBe32(&c[10], 512);
             return c;
         }(),
         512, IoStatus::Ok, 32},
        {"READ CAPACITY(16), 12 asked of a larger buffer",
         [] {
             auto c = Cdb(16, {0x9E, 0x10});
             PutBe32(&c[10], 12);
             return c;
         }(),
         512, IoStatus::Ok, 12},
        {"READ CAPACITY(16), allocation 0", Cdb(16, {0x9E, 0x10}), 512, IoStatus::Ok, 0},
        {"REQUEST SENSE, 8 of 18 bytes", Cdb(6, {0x03, 0, 0, 0, 8}), 512, IoStatus::Ok, 8},
        {"INQUIRY, 5 bytes", Cdb(6, {0x12, 0, 0, 0, 5}), 512, IoStatus::Ok, 5},
        {"INQUIRY, more than there is", Cdb(6, {0x12, 0, 0, 0x01, 0x00}), 512, IoStatus::Ok, 96},
        {"INQUIRY VPD 00h, 4 bytes", Cdb(6, {0x12, 1, 0, 0, 4}), 4, IoStatus::Ok, 4},
        {"INQUIRY VPD 83h, 10 bytes", Cdb(6, {0x12, 1, 0x83, 0, 10}), 512, IoStatus::Ok, 10},
        {"INQUIRY page code without EVPD", Cdb(6, {0x12, 0, 0x80, 0, 96}), 96, IoStatus::CheckCondition, 0},
        {"INQUIRY unknown VPD page", Cdb(6, {0x12, 1, 0xB7, 0, 96}), 96, IoStatus::CheckCondition, 0},
        {"READ CAPACITY(10), 8 bytes", Cdb(10, {0x25}), 512, IoStatus::Ok, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 16 extra bytes lie outside the span handed to the command. They keep d[c.moved]
        // inside the vector even when the whole buffer is filled, as with 12 bytes moved into 12.
        std::vector<uint8_t> d(c.buffer + 16, 0xEE);
        auto r = h.Scsi(c.cdb, DataDirection::In, std::span(d).first(c.buffer));
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.transferred, c.moved);
        EXPECT_EQ(d[c.moved], 0xEE) << "nothing past what was moved";
        if (r.status == IoStatus::CheckCondition) {
            EXPECT_EQ(r.sense[2], 0x05);
            EXPECT_EQ(r.sense[12], 0x24) << "invalid field in CDB";
        }
    }
    std::vector<uint8_t> cap(12);
    auto c16 = Cdb(16, {0x9E, 0x10});
    PutBe32(&c16[10], 12);
    ASSERT_EQ(h.Scsi(c16, DataDirection::In, cap).status, IoStatus::Ok);
    // The answer starts with an 8-byte big-endian LBA, whose low half is at offset 4, then the
    // block length at 8. 64 MB at 2048 blocks of 512 bytes each makes 131071 the last LBA.
    EXPECT_EQ(GetBe32(&cap[4]), 64u * 2048 - 1) << "last LBA";
    EXPECT_EQ(GetBe32(&cap[8]), 512u);
}

TEST(SimScsiStandard, JmsStatusPageStartsWithTheSignature) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    std::vector<uint8_t> id(4096);
    ASSERT_TRUE(h.Identify(id, 1).ok);
    // The page checked here is the one the host kept from the Identify just before, so that
    // command has to come first.
    ASSERT_EQ(h.statusPage.size(), 512u);
    EXPECT_EQ(Text(h.statusPage, 0, 4), "NVME");
    EXPECT_EQ(GetLe32(&h.statusPage[4]), 0u);
    // The 16-byte completion entry starts at offset 8, after the signature and one dword, so its
    // status half-word is at 8 + 14 = 22. Bit 0 is the phase tag and the status sits above it, so
    // success reads as 1.
    EXPECT_EQ(GetLe16(&h.statusPage[22]), 1) << "success, phase tag set";
    // A status read of fewer bytes moves only those.
    std::vector<uint8_t> small(16, 0xEE);
    // Byte 5 asks for 8 bytes while the buffer holds 16, so the length in the CDB has to be the
    // limit.
    std::vector<uint8_t> cdb = {0xA1, 0x8F, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    auto r = h.Scsi(cdb, DataDirection::In, small);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.transferred, 8u);
    EXPECT_EQ(Text(small, 0, 4), "NVME");
    EXPECT_EQ(small[8], 0xEE);
}

// How each bridge ends a command the controller fails, and the JMS583's
// status-only reporting.
TEST(SimScsiStandard, FailedCommandReportingPerBridge) {
    DriveWorld w;
    struct Case {
        CHIP_TYPE chip;
        bool statusOnly;
        int failedPhase; // -1: every phase GOOD
    } cases[] = {
        {CHIP_TYPE_JM583, false, 1},
        {CHIP_TYPE_JM583, true, -1},
        {CHIP_TYPE_ASM2362, false, 1},
        {CHIP_TYPE_RTL9210, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ChipName(c.chip) << " status only " << c.statusOnly);
        auto* bridge = w.Model(c.chip).Bridge();
        // The setting belongs to the bridge and outlives a case, so each case sets it anew. The
        // JMS583 accepts both values, and the other two accept the one given here.
        ASSERT_TRUE(bridge->SetStatusOnlyInCompletion(c.statusOnly));
        auto h = w.Host(c.chip);
        std::vector<uint8_t> buf(4096, 0x5A);
        // CNS 9 is refused by the controller, which makes the failure come from the drive and not
        // from the bridge's own checks.
        auto r = h.Identify(buf, 9);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.failedPhase, c.failedPhase);
        if (c.chip != CHIP_TYPE_ASM2362) {
            // Invalid Field, 0x02, with Do Not Retry is shifted up by one because bit 0 holds the
            // phase tag, which is set. The ASM2362 is left out because it has no completion to
            // read.
            EXPECT_EQ(r.statusField, ((0x02 | kDnr) << 1) | 1);
        }
        if (c.failedPhase < 0) {
            // When every phase reports GOOD, the completion is the only sign of failure, so the
            // caller's buffer must still hold its fill.
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0x5A; }))
                << "a failed command moves no data";
        }
        ASSERT_TRUE(h.Identify(buf, 1).ok) << "the next command runs";
    }
    EXPECT_FALSE(w.Model(CHIP_TYPE_ASM2362).Bridge()->SetStatusOnlyInCompletion(true))
        << "no completion to tell it";
    EXPECT_FALSE(w.Model(CHIP_TYPE_RTL9210).Bridge()->SetStatusOnlyInCompletion(false))
        << "always in the completion";
}
