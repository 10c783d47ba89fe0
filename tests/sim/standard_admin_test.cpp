// What an NVMe 1.4 controller must answer beyond the library's own commands:
// Get/Set Features, the error information log, the commands supported and
// effects log, Identify CNS 02h/03h, Do Not Retry, and power-on time.
#include "tests/sim/fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;

namespace {

// Carriers that show completion dword 0 (the ASM2362 has no completion to read).
const CHIP_TYPE kDw0Carriers[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_RTL9210};

// Drops the phase tag in bit 0, so the result can be compared with St values, with or without
// kDnr.
uint16_t StatusOf(const HostResult& r) {
    return static_cast<uint16_t>(r.statusField >> 1);
}
// Puts the status code type above the 8-bit status code, as in the completion: St(1, 0x0D) is
// 0x10D. Do Not Retry is not part of it and is added by the tests that expect it.
constexpr uint16_t St(uint8_t sct, uint8_t sc) {
    return static_cast<uint16_t>((sct << 8) | sc);
}

// Dword 10 holds the feature in its low byte and the select field from bit 8. Some features also
// need cdw11 to say which value is meant, such as the interrupt vector or the type of temperature
// threshold.
HostResult GetFeature(RawHost& h, uint8_t fid, uint8_t sel = 0, uint32_t cdw11 = 0) {
    return h.Nvme(Sqe(0x0A).Dw(10, fid | (sel << 8)).Dw(11, cdw11), true, DataDirection::None, {});
}
// With save, bit 31 of dword 10 asks the controller to keep the value across power cycles, which
// this one refuses.
HostResult SetFeature(RawHost& h, uint8_t fid, uint32_t cdw11, bool save = false) {
    return h.Nvme(Sqe(0x09).Dw(10, fid | (save ? 0x80000000u : 0)).Dw(11, cdw11), true, DataDirection::None,
                  {});
}

// GetLog takes its length in dwords, hence the division; bytes should be a multiple of 4. A failed
// read is recorded and the test goes on with the 0xEE fill, so later checks on the page then fail
// too.
std::vector<uint8_t> Page(RawHost& h, uint8_t lid, uint32_t bytes = 4096) {
    std::vector<uint8_t> p(bytes, 0xEE);
    EXPECT_TRUE(h.GetLog(lid, p, bytes / 4).ok) << "log " << int(lid);
    return p;
}

} // namespace

TEST(SimFeatures, SetThenGetRoundTripsAndPowerOnRestoresDefaults) {
    struct Case {
        const char* name;
        uint8_t fid;
        // The get value is what the feature reads back for the same selector. Vector 3, for
        // example, reads 3 by default and 0x10003 once set, because the vector number is part of
        // the value.
        uint32_t deflt, set, get; // Set's CDW11 and the value Get then reads
        uint32_t selector = 0;    // Get's CDW11
    } cases[] = {
        {"arbitration", 0x01, 0, 0x03020106, 0x03020106},
        {"power state 2", 0x02, 0, 0x02, 0x02},
        {"over-temperature threshold", 0x04, 343, 350, 350},
        {"under-temperature threshold", 0x04, 0x100000, 0x100000 | 270, 0x100000 | 270, 0x100000},
        {"error recovery time limit", 0x05, 0, 0x20, 0x20},
        {"volatile write cache off", 0x06, 1, 0, 0},
        {"interrupt coalescing", 0x08, 0, 0x0A05, 0x0A05},
        {"vector 3 without coalescing", 0x09, 3, 0x10003, 0x10003, 3},
        {"write atomicity", 0x0A, 0, 1, 1},
        {"asynchronous events", 0x0B, 0, 0x1F, 0x1F},
    };
    DriveWorld w;
    for (CHIP_TYPE chip : kDw0Carriers) {
        auto h = w.Host(chip);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ChipName(chip)) + ": " + c.name);
            // The default is read before anything is set, so a feature must not have been touched
            // earlier in the same world. The two temperature thresholds share feature 0x04 but are
            // separate values, told apart by the selector.
            auto r = GetFeature(h, c.fid, 0, c.selector);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.dw0, c.deflt) << "default";
            ASSERT_TRUE(SetFeature(h, c.fid, c.set).ok);
            EXPECT_EQ(GetFeature(h, c.fid, 0, c.selector).dw0, c.get) << "current";
            EXPECT_EQ(GetFeature(h, c.fid, 1, c.selector).dw0, c.deflt) << "SEL 1: default";
            EXPECT_EQ(GetFeature(h, c.fid, 2, c.selector).dw0, c.deflt) << "SEL 2: saved, nothing is saved";
            // Bit 2 alone means the feature can be changed, but can be neither saved nor set per
            // namespace.
            EXPECT_EQ(GetFeature(h, c.fid, 3, c.selector).dw0, 0x4u) << "SEL 3: changeable only";
        }
        w.world->Unplug(ChipName(chip));
        // Unplugging and plugging in again is the power cycle, and the host reopens to reach the
        // drive as it came back. One cycle serves all the features, so the loop after it shows
        // that each set value was dropped.
        w.world->Plug(ChipName(chip));
        h.Reopen();
        for (const Case& c : cases)
            EXPECT_EQ(GetFeature(h, c.fid, 0, c.selector).dw0, c.deflt) << c.name << " after power-on";
    }
}

TEST(SimFeatures, RefusalsAreFinal) {
    // The status is written without Do Not Retry, which the loop adds to each one. The values sit
    // just past what the drive offers: its highest power state is 2, so 3 is refused, and in the
    // threshold feature 0x10000 picks sensor 1 and 0x200000 picks type 2.
    struct Case {
        const char* name;
        uint8_t fid;
        uint32_t cdw11;
        bool save;
        uint16_t status;
    } cases[] = {
        {"unknown feature", 0x7E, 0, false, St(0, 0x02)},
        {"reserved feature 03h", 0x03, 0, false, St(0, 0x02)},
        {"power state beyond NPSS", 0x02, 3, false, St(0, 0x02)},
        {"temperature sensor 1 (absent)", 0x04, 0x10000 | 300, false, St(0, 0x02)},
        {"threshold type 2", 0x04, 0x200000 | 300, false, St(0, 0x02)},
        {"deallocated-block errors unsupported", 0x05, 0x10000, false, St(0, 0x02)},
        {"65,536 queues", 0x07, 0xFFFF, false, St(0, 0x02)},
        {"vector beyond the vectors", 0x09, 65, false, St(0, 0x02)},
        {"save asked, nothing saveable", 0x06, 0, true, St(1, 0x0D)},
    };
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = SetFeature(h, c.fid, c.cdw11, c.save);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(StatusOf(r), c.status | kDnr);
    }
    // The last case tried to turn the write cache off with the save bit set. It must still be on,
    // so the refusal came before any change.
    EXPECT_EQ(GetFeature(h, 0x06).dw0, 1u) << "a refused Set changes nothing";
    EXPECT_EQ(StatusOf(GetFeature(h, 0x7E)), St(0, 0x02) | kDnr);
    EXPECT_EQ(StatusOf(GetFeature(h, 0x06, 4)), St(0, 0x02) | kDnr) << "reserved select";
    EXPECT_EQ(StatusOf(GetFeature(h, 0x04, 0, 0x10000)), St(0, 0x02) | kDnr) << "absent sensor";
}

TEST(SimFeatures, QueuesAreAllocatedOncePerPowerOn) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_JM583);
    // Both counts are zero-based, with completion queues in the upper half and submission queues
    // in the lower: 0x3F is 63 and means 64.
    EXPECT_EQ(GetFeature(h, 0x07).dw0, 0x003F003Fu) << "64 pairs until the host asks";
    auto r = SetFeature(h, 0x07, (200u << 16) | 7); // 8 submission, 201 completion queues
    ASSERT_TRUE(r.ok);
    // Each half is capped by itself: 200 asked becomes 63, while 7 is granted as it stands.
    EXPECT_EQ(r.dw0, (63u << 16) | 7) << "completion queues capped at 64";
    // With I/O queues made, a second request is aborted and changes nothing.
    const auto again = SetFeature(h, 0x07, 0);
    EXPECT_FALSE(again.ok);
    // The mask keeps the status code and its type and leaves out the bits above them, so this
    // check says nothing about Do Not Retry.
    EXPECT_EQ(StatusOf(again) & 0x7FF, St(0, 0x0C)) << "command sequence error";
    EXPECT_EQ(GetFeature(h, 0x07).dw0, (63u << 16) | 7);
    w.world->Unplug("JMS583");
    w.world->Plug("JMS583");
    h.Reopen();
    // The request that was refused before the power cycle is now granted, and 0 means one queue of
    // each kind.
    EXPECT_EQ(SetFeature(h, 0x07, 0).dw0, 0u) << "a new power-on allocates anew";
}

TEST(SimFeatures, TemperatureThresholdsRaiseTheHealthWarning) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    EXPECT_EQ(Page(h, 0x02, 512)[0], 0) << "313 K under the 343 K default";
    // The drive is at 313 K, so a threshold equal to the temperature already raises bit 1 of the
    // warning byte.
    ASSERT_TRUE(SetFeature(h, 0x04, 313).ok);
    auto log = Page(h, 0x02, 512);
    EXPECT_EQ(log[0], 0x02) << "at the over-temperature threshold";
    EXPECT_EQ(GetLe16(&log[1]), 313);
    // The over-temperature threshold is moved out of the way first, so the warning below can come
    // only from 313 K lying under 320 K.
    ASSERT_TRUE(SetFeature(h, 0x04, 400).ok);
    ASSERT_TRUE(SetFeature(h, 0x04, 0x100000 | 320).ok);
    EXPECT_EQ(Page(h, 0x02, 512)[0], 0x02) << "under the under-temperature threshold";
    // Sensor value 0xF addresses all sensors at once and 0x100000 picks the under-temperature
    // type. No temperature lies below 0 K, and the upper threshold is at 400, so the warning goes
    // away: it follows the present state and does not stick.
    ASSERT_TRUE(SetFeature(h, 0x04, 0x0F0000 | 0x100000 | 0).ok) << "every sensor";
    EXPECT_EQ(Page(h, 0x02, 512)[0], 0);
}

TEST(SimController, IdentifyPromisesWhatTheControllerAnswers) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    std::vector<uint8_t> id(4096);
    ASSERT_TRUE(h.Identify(id, 1).ok);
    // The field is zero-based, so 63 stands for 64 entries; the power state count below works the
    // same way.
    EXPECT_EQ(id[262], 63) << "ELPE: 64 error log entries";
    EXPECT_EQ(id[263], 2) << "NPSS: three power states";
    EXPECT_EQ(GetLe16(&id[2048]), 800) << "power state 0: 8 W";
    // Power is given in hundredths of a watt and each descriptor takes 32 bytes, so offset 64 is
    // power state 2, at 3.5 W.
    EXPECT_EQ(GetLe16(&id[2048 + 64]), 350);
    EXPECT_EQ(GetLe16(&id[520]) & 0x10, 0x10) << "ONCS: Save and Select";
    EXPECT_EQ(id[525] & 1, 1) << "VWC present";
    EXPECT_EQ(id[261] & 0x02, 0x02) << "LPA: commands supported and effects";
    // This field is little-endian, with byte 73 lowest, while the EUI-64 carries the same OUI with
    // its highest byte first.
    EXPECT_EQ(id[75] << 16 | id[74] << 8 | id[73], 0x001E3A) << "IEEE OUI";
    // TNVMCAP: the namespace's bytes (a 128-bit count); UNVMCAP: nothing left over.
    std::vector<uint8_t> ns(4096);
    ASSERT_TRUE(h.Identify(ns, 0).ok);
    const uint64_t nsze = GetLe64(&ns[0]);
    ASSERT_GT(nsze, 0u);
    // The namespace size counts blocks of 512 bytes and the capacity counts bytes. Offset 288 is
    // the upper half of the same 128-bit number.
    EXPECT_EQ(GetLe64(&id[280]), nsze * 512);
    EXPECT_EQ(GetLe64(&id[288]), 0u);
    EXPECT_EQ(GetLe64(&id[296]), 0u);
    EXPECT_EQ(GetLe64(&id[304]), 0u);
}

// The log is compared with real behaviour by sending each opcode, so adding or removing a command
// in the controller without updating its effects entry fails here. Admin entries start at offset 0
// and I/O entries at 1024, 4 bytes each, with bit 0 meaning supported.
TEST(SimController, CommandEffectsLogMatchesWhatTheControllerAnswers) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    const auto log = Page(h, 0x05);
    // Every admin opcode: supported in the log exactly when the controller
    // does not answer Invalid Opcode.
    for (int op = 0; op < 256; ++op) {
        SCOPED_TRACE(op);
        const bool listed = GetLe32(&log[4 * op]) & 1;
        // Opcodes whose low bits ask for data get a buffer.
        std::vector<uint8_t> buf(4096, 0);
        // The low two bits of an NVMe opcode give the data direction: 2 is controller to host and
        // 1 is host to controller. Both 0 and 3 are sent without a buffer here.
        const auto dir = (op & 3) == 2   ? DataDirection::In
                         : (op & 3) == 1 ? DataDirection::Out
                                         : DataDirection::None;
        if (op == 0x84) continue; // Sanitize would erase; its entry is checked below
        auto r = h.Nvme(Sqe(static_cast<uint8_t>(op)), true, dir,
                        dir == DataDirection::None ? std::span<uint8_t>() : buf);
        // Only Invalid Opcode counts as unsupported. The commands carry empty dwords, so a
        // supported one may well fail for another reason, such as an invalid field, and still has
        // to be listed.
        EXPECT_EQ(StatusOf(r) != (St(0, 0x01) | kDnr), listed);
    }
    for (int op = 0; op < 256; ++op) {
        SCOPED_TRACE(op);
        const bool listed = GetLe32(&log[1024 + 4 * op]) & 1;
        std::vector<uint8_t> buf(4096, 0);
        const auto dir = (op & 3) == 2   ? DataDirection::In
                         : (op & 3) == 1 ? DataDirection::Out
                                         : DataDirection::None;
        // The same check on the I/O queue, this time with namespace 1 in the command.
        auto r = h.Nvme(Sqe(static_cast<uint8_t>(op), 1), false, dir,
                        dir == DataDirection::None ? std::span<uint8_t>() : buf);
        EXPECT_EQ(StatusOf(r) != (St(0, 0x01) | kDnr), listed);
    }
    // Bits 0 to 2 say supported, changes LBA content and changes namespace capability. The 2 in
    // bits 16 to 18 says that no other command may run in any namespace meanwhile.
    EXPECT_EQ(GetLe32(&log[4 * 0x84]), 0x00020007u) << "Sanitize: LBA content, namespace, nothing else runs";
    EXPECT_EQ(GetLe32(&log[1024 + 4 * 0x01]), 0x3u) << "Write changes LBA content";
    EXPECT_EQ(GetLe32(&log[1024 + 4 * 0x02]), 0x1u) << "Read changes nothing";
    EXPECT_EQ(GetLe32(&log[4 * 0x0A]), 0x1u);
}

TEST(SimController, ErrorLogRecordsFailedCommandsNewestFirst) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        // The count can start at 0 for each carrier only because each one reaches a drive of its
        // own.
        auto health = Page(h, 0x02, 512);
        EXPECT_EQ(GetLe64(&health[176]), 0u) << "no errors yet";
        std::vector<uint8_t> buf(4096);
        EXPECT_FALSE(h.Identify(buf, 7).ok);                                 // invalid field
        // 64 * 2048 is one past the last LBA, and the zero in dword 12 means one block, as that
        // count is zero-based.
        EXPECT_FALSE(h.Nvme(Sqe(0x02, 1).Dw(10, 64 * 2048).Dw(12, 0), false, // read past the end
                            DataDirection::In, std::span(buf).first(512))
                         .ok);
        // A fault the drive answers with a status is logged as well.
        w.Model(chip).Faults().Add({.site = sim::FaultSite::Admin,
                                    .code = 0x06,
                                    .kind = sim::FaultKind::NvmeStatus,
                                    .status = St(0, 0x06)});
        EXPECT_FALSE(h.Identify(buf, 1).ok);
        // Successes are not.
        ASSERT_TRUE(h.Identify(buf, 1).ok);

        // Entries are 64 bytes each: the injected fault is at offset 0, the read at 64, the first
        // Identify at 128, and nothing at 192.
        const auto log = Page(h, 0x01);
        EXPECT_EQ(GetLe64(&log[0]), 3u) << "newest: error count 3";
        // The status half-word keeps bit 0 for the phase tag here as well, hence the shift before
        // comparing.
        EXPECT_EQ(GetLe16(&log[12]) >> 1, St(0, 0x06)) << "the fault's status, no DNR";
        EXPECT_EQ(GetLe16(&log[8]), 0) << "admin queue";
        const uint8_t* read = &log[64];
        EXPECT_EQ(GetLe64(read), 2u);
        EXPECT_EQ(GetLe16(read + 8), 1) << "I/O queue";
        // Code 0x80 is LBA Out of Range. Unlike the injected fault above it carries Do Not Retry,
        // since the same address would fail again.
        EXPECT_EQ(GetLe16(read + 12) >> 1, St(0, 0x80) | kDnr);
        EXPECT_EQ(GetLe64(read + 16), 64u * 2048) << "the LBA";
        EXPECT_EQ(GetLe32(read + 24), 1u) << "namespace";
        EXPECT_EQ(GetLe16(&log[128 + 12]) >> 1, St(0, 0x02) | kDnr);
        EXPECT_EQ(GetLe64(&log[192]), 0u) << "unused entries are zero";
        EXPECT_EQ(GetLe64(&Page(h, 0x02, 512)[176]), 3u) << "health page counts them";
    }
}

TEST(SimController, ErrorLogKeepsTheNewest64) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_NONE);
    for (int i = 0; i < 70; ++i)
        EXPECT_FALSE(h.Nvme(Sqe(0x7F), true, DataDirection::None, {}).ok);
    const auto log = Page(h, 0x01);
    EXPECT_EQ(GetLe64(&log[0]), 70u);
    // Error counts go on rising while old entries drop out: after 70 failures the 64 kept run from
    // 70 down to 7.
    EXPECT_EQ(GetLe64(&log[63 * 64]), 7u) << "the oldest kept";
    std::vector<uint8_t> part(128, 0);
    // The upper half of dword 10 is a zero-based dword count, so 31 asks for 32 dwords, or 128
    // bytes: two entries. Dword 12 is a byte offset, and 64 skips the newest entry, which leaves
    // 69 first.
    ASSERT_TRUE(h.Nvme(Sqe(0x02).Dw(10, 0x01 | (31u << 16)).Dw(12, 64), true, DataDirection::In, part).ok);
    EXPECT_EQ(GetLe64(&part[0]), 69u) << "an offset reads from the second entry";
}

TEST(SimController, IdentifyNamespaceListAndDescriptors) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        std::vector<uint8_t> list(4096, 0xEE), ns(4096), desc(4096, 0xEE);
        // CNS 2 lists the namespaces with an ID above the one given, so 0 yields namespace 1 and
        // asking from 1 yields an empty list.
        ASSERT_TRUE(h.Nvme(Sqe(0x06, 0).Dw(10, 2), true, DataDirection::In, list).ok);
        EXPECT_EQ(GetLe32(&list[0]), 1u);
        EXPECT_EQ(GetLe32(&list[4]), 0u) << "one namespace";
        ASSERT_TRUE(h.Nvme(Sqe(0x06, 1).Dw(10, 2), true, DataDirection::In, list).ok);
        EXPECT_EQ(GetLe32(&list[0]), 0u) << "none above NSID 1";
        auto bad = h.Nvme(Sqe(0x06, 0xFFFFFFFF).Dw(10, 2), true, DataDirection::In, list);
        EXPECT_FALSE(bad.ok) << "the broadcast NSID has no list";
        // This carrier can tell that the command failed but has no completion from which to read
        // the status.
        if (chip != CHIP_TYPE_ASM2362) {
            EXPECT_EQ(StatusOf(bad), St(0, 0x0B) | kDnr);
        }

        ASSERT_TRUE(h.Identify(ns, 0).ok);
        ASSERT_TRUE(h.Nvme(Sqe(0x06, 1).Dw(10, 3), true, DataDirection::In, desc).ok);
        // A descriptor is a type, a length and two reserved bytes, then the value. The EUI-64
        // therefore fills bytes 4 to 11, the second header starts at 12 with the NGUID at 16 to
        // 31, and a zero type at 32 ends the list.
        EXPECT_EQ(desc[0], 1);
        EXPECT_EQ(desc[1], 8);
        EXPECT_TRUE(std::equal(&desc[4], &desc[12], &ns[120])) << "EUI-64 as Identify Namespace shows it";
        EXPECT_EQ(desc[12], 2);
        EXPECT_EQ(desc[13], 16);
        EXPECT_TRUE(std::equal(&desc[16], &desc[32], &ns[104])) << "NGUID";
        EXPECT_EQ(desc[32], 0) << "end of the list";
        EXPECT_EQ(ns[120] << 16 | ns[121] << 8 | ns[122], 0x001E3A) << "the OUI leads the EUI-64";
        // EUI-64-based 16-byte identifier: the 8-byte extension, then the EUI-64
        // with the company ID in bytes 8 to 10.
        EXPECT_EQ(ns[104 + 8] << 16 | ns[104 + 9] << 8 | ns[104 + 10], 0x001E3A) << "company ID after the extension";
        // The last 8 bytes of the NGUID, 112 to 119, are held against the EUI-64 that follows at
        // 120.
        EXPECT_TRUE(std::equal(&ns[104 + 8], &ns[120], &ns[120])) << "the NGUID ends with the EUI-64";
        EXPECT_FALSE(h.Nvme(Sqe(0x06, 2).Dw(10, 3), true, DataDirection::In, desc).ok) << "no namespace 2";
    }
    // Every drive has its own identifiers.
    std::vector<uint8_t> a(4096), b(4096);
    auto ha = w.Host(CHIP_TYPE_JM583), hb = w.Host(CHIP_TYPE_ASM2362);
    ASSERT_TRUE(ha.Identify(a, 0).ok);
    ASSERT_TRUE(hb.Identify(b, 0).ok);
    // Only the 24 bytes of NGUID and EUI-64 are compared, as the rest of the page may well be the
    // same on both drives.
    EXPECT_FALSE(std::equal(&a[104], &a[128], &b[104]));
    // A stored EUI-64 is the one reported.
    w.Model(CHIP_TYPE_JM583).Controller().MutableIdentity().eui64 = {1, 2, 3, 4, 5, 6, 7, 8};
    // The host is not reopened, so the controller has to build its answer from the present
    // identity and not from a copy made at the start.
    ASSERT_TRUE(ha.Identify(a, 0).ok);
    EXPECT_EQ(GetBe32(&a[120]), 0x01020304u);
}

TEST(SimController, DoNotRetryOnlyWhereRetryingCannotHelp) {
    platform::VirtualClock clock(false);
    platform::ScopedClock scope(clock);
    DriveWorld w;
    auto& ctrl = w.Model(CHIP_TYPE_NONE).Controller();
    auto h = w.Host(CHIP_TYPE_NONE);
    std::vector<uint8_t> buf(4096);
    // The commands are stored as functions and run one after another in the loop against the same
    // controller. The last two change its state, so they have to stay behind the cases that need a
    // drive at rest, and in their present order.
    struct Case {
        const char* name;
        std::function<HostResult()> run;
        uint16_t status;
        bool dnr;
    } cases[] = {
        {"invalid opcode", [&] { return h.Nvme(Sqe(0x7F), true, DataDirection::None, {}); }, St(0, 1), true},
        {"invalid field", [&] { return h.Identify(buf, 9); }, St(0, 2), true},
        {"invalid log page", [&] { return h.GetLog(0x06, buf, 128); }, St(1, 9), true},
        {"invalid namespace",
         [&] { return h.Nvme(Sqe(0x02, 7), false, DataDirection::In, std::span(buf).first(512)); },
         St(0, 0x0B), true},
        {"channel closed: sequence error",
         [&] {
             auto b = VendorBlock(0x86);
             return h.Block(b);
         },
         St(0, 0x0C), false},
        {"sanitize in progress",
         [&] {
             ctrl.SetSanitizeDurationMs(1000);
             // The clock stands still between the two commands, so the read is sure to arrive
             // while the sanitize is still running.
             EXPECT_TRUE(h.Nvme(Sqe(0x84).Dw(10, 2), true, DataDirection::None, {}).ok);
             return h.Nvme(Sqe(0x02, 1), false, DataDirection::In, std::span(buf).first(512));
         },
         St(0, 0x1D), false},
        {"firmware still starting",
         [&] {
             // 2000 ms is past the end of the 1000 ms sanitize, which would otherwise still be in
             // the way of this case. The boot delay is set before the firmware starts, so that the
             // Identify arrives within its 500 ms.
             clock.Advance(2000);
             ctrl.SetBootDelayMs(FW_MODE_SYSTEM, 500);
             ctrl.RunFirmware(FW_MODE_SYSTEM);
             return h.Identify(buf, 1);
         },
         St(0, 0x82), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        // Code and type are compared without the upper bits, and Do Not Retry is checked by itself
        // on the next line, so a failure shows which of the two was wrong.
        EXPECT_EQ(StatusOf(r) & 0x7FF, c.status);
        EXPECT_EQ((StatusOf(r) & kDnr) != 0, c.dnr);
    }
}

TEST(SimController, PowerOnHoursRunWithTheWorldClockWhilePowered) {
    platform::VirtualClock clock(false);
    platform::ScopedClock scope(clock);
    DriveWorld w;
    auto a = w.Host(CHIP_TYPE_ASM2362), b = w.Host(CHIP_TYPE_NONE);
    // Power-on hours are at offset 128 of the health page, in whole hours rounded down.
    auto hours = [](RawHost& h) { return GetLe64(&Page(h, 0x02, 512)[128]); };
    EXPECT_EQ(hours(a), 0u);
    // The extra 10 ms does not show in the hours, but must come back in the exact total at the
    // end.
    clock.Advance(2 * 3600000 + 10);
    EXPECT_EQ(hours(a), 2u);
    w.world->Unplug("ASM2362");
    clock.Advance(5 * 3600000);
    w.world->Plug("ASM2362");
    a.Reopen();
    EXPECT_EQ(hours(a), 2u) << "unplugged time does not count";
    // This drive stayed plugged in throughout, so it counts 2 + 5 hours.
    EXPECT_EQ(hours(b), 7u) << "each drive its own";
    clock.Advance(3600000);
    EXPECT_EQ(hours(a), 3u);
    // 2 hours and 10 ms before the unplugging plus 1 hour after it: the part of an hour survived
    // the power cycle.
    EXPECT_EQ(w.Model(CHIP_TYPE_ASM2362).Controller().PowerOnMs(), 3u * 3600000 + 10);
}

TEST(SimController, PowerOnTimeAndErrorCountStayWithTheDrive) {
    platform::VirtualClock clock(false);
    platform::ScopedClock scope(clock);
    auto dir = std::filesystem::temp_directory_path() / ("qd_poh_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "world.ini")
        << "[Hub.r]\nPorts=2\n"
           "[Drive.d1]\nParent=r\nPort=1\nBridge=JMS583\nSerial=POH1\nCapacityMB=64\n";
    // World, backend and host live only inside this call, so each call acts as one process: it
    // loads the folder, runs the body and lets everything go. Whatever the second call finds from
    // the first must have come through the folder. A failed ASSERT leaves the lambda, not the
    // test.
    auto load = [&](auto&& body) {
        std::shared_ptr<sim::SimWorld> w;
        std::string error;
        ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
        auto backend = w->MakeBackend();
        RawHost h(*backend.storage, "/sim/sg0", CHIP_TYPE_JM583);
        body(h);
    };
    // Carries the EUI-64 from the first load to the second, where it must be unchanged although
    // world.ini does not give one.
    std::array<uint8_t, 8> eui{};
    load([&](RawHost& h) {
        clock.Advance(3 * 3600000);
        std::vector<uint8_t> buf(4096);
        // The one failed command of the first load, which the lifetime error count must still show
        // in the second.
        EXPECT_FALSE(h.Identify(buf, 9).ok);
        ASSERT_TRUE(h.Identify(buf, 0).ok);
        std::copy_n(&buf[120], 8, eui.begin());
    });
    clock.Advance(10 * 3600000); // the world is gone: no drive is powered
    load([&](RawHost& h) {
        auto health = Page(h, 0x02, 512);
        EXPECT_EQ(GetLe64(&health[128]), 3u) << "hours of the first process only";
        EXPECT_EQ(GetLe64(&health[176]), 1u) << "lifetime error count";
        clock.Advance(3600000);
        // Counting goes on from the stored value: 3 hours from before plus 1 in this load.
        EXPECT_EQ(GetLe64(&Page(h, 0x02, 512)[128]), 4u);
        std::vector<uint8_t> ns(4096);
        ASSERT_TRUE(h.Identify(ns, 0).ok);
        EXPECT_TRUE(std::equal(eui.begin(), eui.end(), &ns[120])) << "same EUI-64";
    });
    // The folder holds the drive's stored state between the loads, so it may go only after the
    // second one.
    std::filesystem::remove_all(dir);
}
