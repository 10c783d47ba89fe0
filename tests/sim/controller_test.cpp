// The NVMe controller's standard commands: I/O, Dataset Management,
// Sanitize, log pages, firmware download and commit.
#include "qdlib/records/image_records.h"
#include "tests/sim/fixture.h"

#include <functional>

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;

namespace {

// Drops the phase tag in bit 0, so the result can be compared with St(), optionally combined with
// kDnr.
uint16_t StatusOf(const HostResult& r) {
    return static_cast<uint16_t>(r.statusField >> 1);
}
// Packs a status as StatusOf returns it, with the code type above the 8-bit code: St(1, 0x07) is
// 0x107.
constexpr uint16_t St(uint8_t sct, uint8_t sc) {
    return static_cast<uint16_t>((sct << 8) | sc);
}

// Issues one I/O command, with the direction taken from the opcode: 0x02 reads, 0x01 writes,
// anything else moves no data. The address is split over Dwords 10 and 11. The count goes out
// zero-based, so 8 sectors are sent as 7, and count must be at least 1 or it wraps to 0xFFFFFFFF.
HostResult Io(RawHost& h, uint8_t op, uint64_t lba, uint32_t count, std::span<uint8_t> data,
              uint32_t nsid = 1) {
    const auto dir = op == 0x02 ? DataDirection::In : op == 0x01 ? DataDirection::Out : DataDirection::None;
    return h.Nvme(Sqe(op, nsid)
                      .Dw(10, static_cast<uint32_t>(lba))
                      .Dw(11, static_cast<uint32_t>(lba >> 32))
                      .Dw(12, count - 1),
                  false, dir, data);
}

// An image laid out as the image generator lays it out: one type-3 section at
// 0x1000 whose revision sits 2,124 bytes in, and the bin-info record at 4,288.
std::vector<uint8_t> Image(const std::string& revision, const std::string& binName) {
    // 8192 bytes make exactly two of the 4096-byte pieces that Download sends.
    std::vector<uint8_t> img(8192, 0);
    std::memcpy(&img[0], image_layout::TAG_SYSTEM, image_layout::TAG_LENGTH);
    PutLe16(&img[18], 1);
    PutLe16(&img[116 + 8], 3);
    PutLe32(&img[656], 0x1000);
    // At most eight characters are copied. A shorter revision keeps the zeros behind it as NUL
    // padding.
    std::memcpy(&img[0x1000 + 2124], revision.data(), std::min<size_t>(8, revision.size()));
    std::memcpy(&img[4288], "ROZOV", 5);
    // The name lies 54 bytes into the record, and the tests read it back at offset 54 of log page
    // 0xC1.
    std::memcpy(&img[4288 + 54], binName.data(), std::min<size_t>(8, binName.size()));
    return img;
}

// Sends the image in 4096-byte pieces. The length field is a zero-based dword count, 1023 for 1024
// dwords, and the offset is in dwords too, so the second piece goes to 1024. The image size must
// be a multiple of 4096, because subspan would otherwise reach past the end. A failed ASSERT
// leaves this helper but not the calling test.
void Download(RawHost& h, std::vector<uint8_t> img) {
    for (size_t off = 0; off < img.size(); off += 4096) {
        auto piece = std::span(img).subspan(off, 4096);
        ASSERT_TRUE(h.Nvme(Sqe(0x11).Dw(10, 1023).Dw(11, static_cast<uint32_t>(off / 4)), true,
                           DataDirection::Out, piece)
                        .ok);
    }
}

// Packs the slot into bits 0 to 2 and the action into bits 3 to 5: slot 2 with action 3 gives 2 |
// 24 = 0x1A.
HostResult Commit(RawHost& h, uint8_t slot, uint8_t action) {
    return h.Nvme(Sqe(0x10).Dw(10, (slot & 7) | ((action & 7) << 3)), true, DataDirection::None, {});
}

// Reads the revision from bytes 64 to 71 of Identify Controller, so it shows the firmware the
// drive reports as running, not what a slot holds.
std::string Revision(RawHost& h) {
    std::vector<uint8_t> id(4096);
    EXPECT_TRUE(h.Identify(id, 1).ok);
    return Text(id, 64, 8);
}

} // namespace

TEST(SimController, ReadWriteFlushAndTheirRefusals) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    auto data = std::vector<uint8_t>(8 * 512);
    // Mixing in the sector number makes the eight sectors differ: the first byte of sector 3 is 3,
    // so data from a wrong sector would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 9));
    ASSERT_TRUE(Io(h, 0x01, 1000, 8, data).ok);
    ASSERT_TRUE(Io(h, 0x00, 0, 1, {}).ok);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_TRUE(Io(h, 0x02, 1000, 8, back).ok);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> raw(512);
    ASSERT_TRUE(h.Handle().Read(1003 * 512, raw, {})) << "the block node reads the same namespace";
    // Sector 1003 is the fourth of the eight written at 1000, hence the offset of three sectors.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), data.begin() + 3 * 512));

    const uint64_t cap = 64 * 2048;
    // Starting four sectors before the end with a count of eight runs four sectors over.
    EXPECT_EQ(StatusOf(Io(h, 0x02, cap - 4, 8, back)), St(0, 0x80) | kDnr) << "past the end";
    EXPECT_EQ(StatusOf(Io(h, 0x02, 0, 8, back, 2)), St(0, 0x0B) | kDnr) << "no namespace 2";
    // back holds eight sectors, so nine are one more than the buffer can take.
    EXPECT_EQ(StatusOf(Io(h, 0x02, 0, 9, back)), St(0, 0x02) | kDnr) << "buffer smaller than the count";
    EXPECT_EQ(StatusOf(h.Nvme(Sqe(0x7F), true, DataDirection::None, {})), St(0, 0x01) | kDnr)
        << "unknown admin opcode";
}

TEST(SimController, DatasetManagementDeallocatesOnlyValidRangeLists) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    std::vector<uint8_t> ones(16 * 512, 0xAB), back(16 * 512);
    ASSERT_TRUE(Io(h, 0x01, 0, 16, ones).ok);
    // Each range entry takes 16 bytes, with its length in sectors at byte 4 and its first LBA at
    // byte 8.
    std::vector<uint8_t> ranges(4096, 0);
    PutLe32(&ranges[4], 4), PutLe64(&ranges[8], 2);       // LBAs 2..5
    PutLe32(&ranges[16 + 4], 1), PutLe64(&ranges[24], 9); // LBA 9
    // The range count is zero-based, and bit 2 of Dword 11 asks for deallocation.
    auto dsm = [&](uint8_t count) {
        return h.Nvme(Sqe(0x09, 1).Dw(10, count - 1u).Dw(11, 0x4), false, DataDirection::Out, ranges);
    };
    ASSERT_TRUE(dsm(2).ok);
    ASSERT_TRUE(Io(h, 0x02, 0, 16, back).ok);
    for (int s = 0; s < 16; ++s) {
        const bool gone = (s >= 2 && s <= 5) || s == 9;
        EXPECT_EQ(back[s * 512 + 100], gone ? 0 : 0xAB) << "sector " << s;
    }
    // A list with one range past the end changes nothing.
    ASSERT_TRUE(Io(h, 0x01, 0, 16, ones).ok);
    // The second range now begins at 131072, one past the last sector, while the first is still
    // valid. Sector 3 lies in that first range, so finding 0xAB there shows that the list was
    // checked before anything was cleared.
    PutLe64(&ranges[24], 64 * 2048);
    EXPECT_FALSE(dsm(2).ok);
    ASSERT_TRUE(Io(h, 0x02, 0, 16, back).ok);
    EXPECT_EQ(back[3 * 512], 0xAB);
}

TEST(SimController, SanitizeRunsOnTheClockAndReportsProgress) {
    platform::VirtualClock clock(false);
    // The virtual clock is installed before the world is built and, as locals are destroyed in
    // reverse order, removed after it is gone.
    platform::ScopedClock scope(clock);
    DriveWorld w;
    // At a duration of 10000 ms, each 5000 ms step below is half of the run.
    w.Model(CHIP_TYPE_JM583).Controller().SetSanitizeDurationMs(10000);
    auto h = w.Host(CHIP_TYPE_JM583);
    std::vector<uint8_t> data(512, 0x11), log(512);
    ASSERT_TRUE(Io(h, 0x01, 7, 1, data).ok);
    EXPECT_EQ(StatusOf(h.Nvme(Sqe(0x84).Dw(10, 0), true, DataDirection::None, {})), (St(0, 2) | kDnr))
        << "action 0";
    ASSERT_TRUE(h.Nvme(Sqe(0x84).Dw(10, 2), true, DataDirection::None, {}).ok);

    clock.Advance(5000);
    ASSERT_TRUE(h.GetLog(0x81, log, 128).ok);
    EXPECT_EQ(GetLe16(&log[2]) & 7, 2) << "in progress";
    // Progress is a fraction of 65536, so 5000 of 10000 ms gives 32768. The tolerance of 2 allows
    // for rounding.
    EXPECT_NEAR(GetLe16(&log[0]), 32768, 2);
    // Bytes 4 to 7 repeat Dword 10 of the command that started the sanitize, here action 2.
    EXPECT_EQ(GetLe32(&log[4]), 2u);
    // No kDnr here, unlike the other refusals in this test: the same command may succeed once the
    // sanitize has ended.
    EXPECT_EQ(StatusOf(Io(h, 0x02, 7, 1, data)), St(0, 0x1D)) << "no I/O while sanitizing";
    EXPECT_EQ(StatusOf(h.Nvme(Sqe(0x84).Dw(10, 2), true, DataDirection::None, {})), St(0, 0x1D));

    clock.Advance(5000);
    ASSERT_TRUE(h.GetLog(0x81, log, 128).ok);
    // A finished sanitize reads as 0xFFFF, since the full fraction 65536 does not fit in 16 bits.
    EXPECT_EQ(GetLe16(&log[0]), 0xFFFF);
    EXPECT_EQ(GetLe16(&log[2]) & 7, 1) << "completed";
    ASSERT_TRUE(Io(h, 0x02, 7, 1, data).ok);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
}

TEST(SimController, HealthLogCountsTrafficAndPowerCycles) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_ASM2362);
    std::vector<uint8_t> data(4 * 512), log(512);
    ASSERT_TRUE(Io(h, 0x01, 0, 4, data).ok);
    ASSERT_TRUE(Io(h, 0x02, 0, 4, data).ok);
    ASSERT_TRUE(Io(h, 0x02, 0, 4, data).ok);
    ASSERT_TRUE(h.GetLog(0x02, log, 128).ok);
    EXPECT_EQ(GetLe64(&log[64]), 2u) << "read commands";
    EXPECT_EQ(GetLe64(&log[80]), 1u) << "write commands";
    // Data units count thousands of 512-byte sectors. Two reads of four sectors make 8, which
    // rounds up to 1.
    EXPECT_EQ(GetLe64(&log[32]), 1u) << "units read, rounded up";
    EXPECT_EQ(GetLe64(&log[112]), 1u) << "power cycles";
    // Unplugging and plugging counts as a power cycle. The host handle is reopened before it is
    // used again.
    w.world->Unplug("ASM2362");
    w.world->Plug("ASM2362");
    h.Reopen();
    ASSERT_TRUE(h.GetLog(0x02, log, 128).ok);
    EXPECT_EQ(GetLe64(&log[112]), 2u);
    EXPECT_FALSE(h.GetLog(0x06, log, 128).ok) << "unknown page";
    auto native = w.Host(CHIP_TYPE_NONE);
    // The native carrier is used to check the exact status, while through the bridge just the
    // failure is checked.
    EXPECT_EQ(StatusOf(native.GetLog(0x06, log, 128)), St(1, 0x09) | kDnr);
}

TEST(SimController, CommitActivatesTheDownloadedImage) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        Download(h, Image("NEWREV01", "BINNEW01"));
        auto r = Commit(h, 1, 3);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(Revision(h), "NEWREV01");
        std::vector<uint8_t> page(4096);
        ASSERT_TRUE(h.GetLog(0xC1, page, 1024).ok);
        EXPECT_EQ(Text(page, 54, 8), "BINNEW01") << "bin-info record of the new image";
        ASSERT_TRUE(h.GetLog(0x03, page, 128).ok);
        // The low three bits of byte 0 give the active slot. Slot n's revision is at byte 8 * n,
        // so slot 1 is read at 8.
        EXPECT_EQ(page[0] & 7, 1);
        EXPECT_EQ(Text(page, 8, 8), "NEWREV01");
    }
}

TEST(SimController, CommitActionsAndSlotRules) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    // Action 1: into slot 2, active after the next power-on.
    Download(h, Image("SLOT2REV", "B2"));
    ASSERT_TRUE(Commit(h, 2, 1).ok);
    EXPECT_EQ(Revision(h), "FW100001");
    std::vector<uint8_t> log(512);
    ASSERT_TRUE(h.GetLog(0x03, log, 128).ok);
    // 0x21 has the active slot in bits 0 to 2 and the slot for the next reset in bits 4 to 6.
    EXPECT_EQ(log[0], 0x21) << "slot 1 active, slot 2 next";
    w.world->Unplug("JMS583");
    w.world->Plug("JMS583");
    h.Reopen();
    EXPECT_EQ(Revision(h), "SLOT2REV");
    // Action 2 back to slot 1 with no new image.
    ASSERT_TRUE(Commit(h, 1, 2).ok);
    w.world->Unplug("JMS583");
    w.world->Plug("JMS583");
    h.Reopen();
    EXPECT_EQ(Revision(h), "FW100001");
    // Action 3 without a new download activates the slot's own image at once.
    ASSERT_TRUE(Commit(h, 2, 3).ok);
    // The change shows with no power cycle in between, unlike actions 1 and 2 above.
    EXPECT_EQ(Revision(h), "SLOT2REV");
    ASSERT_TRUE(Commit(h, 1, 3).ok);
    EXPECT_EQ(Revision(h), "FW100001");

    struct Case {
        const char* name;
        uint8_t slot, action;
        bool download;
        uint16_t status;
    } cases[] = {
        {"action 3 without a download on an empty slot", 3, 3, false, St(1, 0x07) | kDnr},
        {"slot beyond the slot count", 4, 3, true, St(1, 0x06) | kDnr},
        {"action 2 on an empty slot", 3, 2, false, St(1, 0x07) | kDnr},
        {"reserved action", 1, 5, true, St(0, 0x02) | kDnr},
    };
    // The cases run on one drive in sequence, and slot 3 must still be empty when the third case
    // reaches it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.download) Download(h, Image("X", "X"));
        auto r = Commit(h, c.slot, c.action);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(StatusOf(r), c.status);
    }
    // A read-only slot is refused; a drive that wants a reset says so.
    auto& ctrl = w.Model(CHIP_TYPE_JM583).Controller();
    // The array is zero-based, so index 2 is slot 3, the slot used in the commit below.
    ctrl.MutableIdentity().slots[2].readOnly = true;
    Download(h, Image("RO", "RO"));
    EXPECT_EQ(StatusOf(Commit(h, 3, 0)), St(1, 0x06) | kDnr);
    ctrl.SetActivationResetStatus(qd::kNvmeFwNeedsReset);
    Download(h, Image("LATER001", "L"));
    // The status says a reset is needed, and the commit has still stored the image: the old
    // revision is reported until the power cycle and the new one after it. kDnr is not set.
    EXPECT_EQ(StatusOf(Commit(h, 1, 3)), St(1, 0x0B));
    EXPECT_EQ(Revision(h), "FW100001");
    w.world->Unplug("JMS583");
    w.world->Plug("JMS583");
    h.Reopen();
    EXPECT_EQ(Revision(h), "LATER001");
}

TEST(SimController, DownloadRefusesPiecesLongerThanTheirData) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    std::vector<uint8_t> piece(1536);
    // 1,808 bytes announced, three sectors carried.
    auto r = h.Nvme(Sqe(0x11).Dw(10, 1808 / 4 - 1).Dw(11, 0), true, DataDirection::Out, piece);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(StatusOf(r), St(0, 0x02) | kDnr);
}

namespace {

// Everything the drive reports about its firmware, to see that a refused
// commit changed none of it.
struct FirmwareView {
    std::string identifyRevision;
    std::vector<uint8_t> slotLog, binInfo;
    // The defaulted comparison covers the three members, so a difference in any one of them makes
    // the views unequal.
    bool operator==(const FirmwareView&) const = default;
};

// Collects the three views through separate commands, Identify and log pages 0x03 and 0xC1, so a
// change that reaches just one of them is still noticed.
FirmwareView View(RawHost& h) {
    FirmwareView v;
    v.identifyRevision = Revision(h);
    v.slotLog.resize(512);
    EXPECT_TRUE(h.GetLog(0x03, v.slotLog, 128).ok);
    v.binInfo.resize(4096);
    EXPECT_TRUE(h.GetLog(0xC1, v.binInfo, 1024).ok);
    return v;
}

} // namespace

TEST(SimController, CommitRefusesImagesTheFirmwareDoesNotTake) {
    struct Case {
        const char* name;
        // Alters a valid image in place, one fault per case, so the refusal can be traced to that
        // fault. For the last case, 0x1800 + 2124 = 8268 lies beyond the 8192-byte image.
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"no header tag", [](auto& img) { img[0] ^= 0xFF; }},
        {"no bin-info signature", [](auto& img) { img[image_layout::BIN_INFO] = 'X'; }},
        {"no type-3 section", [](auto& img) { PutLe16(&img[116 + 8], 1); }},
        {"control character in the revision", [](auto& img) { img[0x1000 + 2124 + 3] = 0x07; }},
        {"text after the NUL padding", [](auto& img) { img[0x1000 + 2124 + 2] = 0; }},
        {"byte above 7Eh in the revision", [](auto& img) { img[0x1000 + 2124] = 0xC8; }},
        {"revision beyond the image", [](auto& img) { PutLe32(&img[656], 0x1800); }},
    };
    DriveWorld w;
    for (CHIP_TYPE chip : {CHIP_TYPE_NONE, CHIP_TYPE_JM583}) {
        auto h = w.Host(chip);
        // Taken once before the loop, so a change left behind by one refused image would also fail
        // the cases after it.
        const FirmwareView before = View(h);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ChipName(chip)) + ": " + c.name);
            auto img = Image("BADREV01", "BADBIN01");
            c.spoil(img);
            Download(h, img);
            auto r = Commit(h, 2, 3);
            EXPECT_FALSE(r.ok);
            // The download itself goes through; the image is judged at commit, where each fault
            // yields the same status.
            EXPECT_EQ(StatusOf(r), St(1, 0x07) | kDnr);
            EXPECT_EQ(View(h), before);
        }
        // The refused image was dropped: action 3 now activates slot 2's own
        // (empty) image, which is refused too, and a good image still goes in.
        EXPECT_EQ(StatusOf(Commit(h, 2, 3)), St(1, 0x07) | kDnr);
        Download(h, Image("GOODREV1", "GOODBIN1"));
        ASSERT_TRUE(Commit(h, 2, 3).ok);
        EXPECT_EQ(Revision(h), "GOODREV1");
    }
}

TEST(SimController, ShortRevisionPaddedWithNulsShowsBlankPadded) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    auto img = Image("", "SHORTBIN");
    std::memcpy(&img[0x1000 + 2124], "1.2", 3);
    Download(h, img);
    ASSERT_TRUE(Commit(h, 1, 3).ok);
    // Identify pads the revision with blanks, while the slot log below keeps the NULs as they were
    // in the image.
    EXPECT_EQ(Revision(h), "1.2     ");
    std::vector<uint8_t> log(512);
    ASSERT_TRUE(h.GetLog(0x03, log, 128).ok);
    // The explicit length is needed because a string built from the literal alone would stop at
    // the first NUL.
    EXPECT_EQ(Text(log, 8, 8), std::string("1.2\0\0\0\0\0", 8));
}

TEST(SimController, ActivationWithoutResetOnlyWhenIdentifyAdvertisesIt) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    auto& ctrl = w.Model(CHIP_TYPE_RTL9210).Controller();
    std::vector<uint8_t> id(4096);
    ASSERT_TRUE(h.Identify(id, 1).ok);
    // In byte 260, bit 4 announces activation without a reset and bits 1 to 3 give the number of
    // slots, three here.
    EXPECT_EQ(id[260] & 0x10, 0x10) << "activates at once, and says so";
    EXPECT_EQ((id[260] >> 1) & 7, 3);

    ctrl.SetActivationResetStatus(qd::kNvmeFwNeedsReset);
    // Identify is read again because the advertised bit has to follow the setting just changed.
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_EQ(id[260] & 0x10, 0) << "needs a reset, and says so";
    Download(h, Image("RESETREV", "RESETBIN"));
    EXPECT_EQ(StatusOf(Commit(h, 2, 3)), St(1, 0x0B));
    EXPECT_EQ(Revision(h), "FW100001");
    std::vector<uint8_t> page(4096);
    ASSERT_TRUE(h.GetLog(0xC1, page, 1024).ok);
    // The bin-info page must stay with the running firmware as well, so it does not change before
    // the power cycle.
    EXPECT_NE(Text(page, 54, 8), "RESETBIN");
    w.world->Unplug("RTL9210");
    w.world->Plug("RTL9210");
    h.Reopen();
    EXPECT_EQ(Revision(h), "RESETREV");
    ASSERT_TRUE(h.GetLog(0xC1, page, 1024).ok);
    EXPECT_EQ(Text(page, 54, 8), "RESETBIN") << "the new bin-info record after the reset";
    ASSERT_TRUE(h.GetLog(0x03, page, 128).ok);
    EXPECT_EQ(page[0], 0x02) << "slot 2 active, nothing pending";
}

TEST(SimController, SystemFirmwareVendorDownloadAndCommit) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    auto img = Image("VNDREV01", "VNDBIN01");
    for (uint32_t off = 0; off < img.size(); off += 4096) {
        // NUMD and the word offset, most significant byte first.
        auto blk = VendorBlock(0x44);
        // The length sits at bytes 3 to 6 and the offset at 7 to 10, in the same units as the
        // standard download: a zero-based dword count and a dword offset. Each piece takes two
        // steps, the parameter block and then its data.
        PutBe32(&blk[3], 1023);
        PutBe32(&blk[7], off / 4);
        ASSERT_TRUE(h.Block(blk).ok);
        ASSERT_TRUE(h.Data(0x44, std::span(img).subspan(off, 4096), false).ok);
    }
    // The parameters are slot 2 and action 3. The block is kept because the bad image below is
    // committed with the same one.
    auto commit = VendorBlock(0x45, {2, 3});
    ASSERT_TRUE(h.Block(commit).ok);
    EXPECT_EQ(Revision(h), "VNDREV01");

    // A NUMD beyond the data sent is refused, and so is a bad image at commit.
    auto blk = VendorBlock(0x44);
    // 2047 announces 8192 bytes but 4096 follow. The block alone is accepted, and the mismatch is
    // caught when the data arrives.
    PutBe32(&blk[3], 2047);
    ASSERT_TRUE(h.Block(blk).ok);
    EXPECT_FALSE(h.Data(0x44, std::span(img).first(4096), false).ok);
    auto bad = Image("BADREV01", "BADBIN01");
    // Breaks the header tag. The pieces are still accepted one by one, and the commit is what
    // refuses the image.
    bad[0] ^= 0xFF;
    for (uint32_t off = 0; off < bad.size(); off += 4096) {
        blk = VendorBlock(0x44);
        PutBe32(&blk[3], 1023);
        PutBe32(&blk[7], off / 4);
        ASSERT_TRUE(h.Block(blk).ok);
        ASSERT_TRUE(h.Data(0x44, std::span(bad).subspan(off, 4096), false).ok);
    }
    auto r = h.Block(commit);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(StatusOf(r), St(1, 0x07) | kDnr);
    // The refused commit names slot 2, the slot now running, and the revision from the earlier
    // good image must survive it.
    EXPECT_EQ(Revision(h), "VNDREV01");
}
