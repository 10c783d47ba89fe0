// The DRAM, read/write and S.M.A.R.T. items and the sector-pattern routines
// on the simulated drive: their verdicts, records and bounds, and what the
// drive's faults make of them.
#include "qdlib/proc/rw_items.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/trace_capture.h"

#include <functional>

namespace qd::test {
namespace {

using sim::FaultKind;
using sim::FaultSite;

// Zero-filled, so a nonzero record field found later was written by the code under test.
std::vector<uint8_t> Out() {
    return std::vector<uint8_t>(256 * 1024, 0);
}

// Counts in little-endian 32-bit words from the start of the buffer, so field 3 is bytes 12 to 15.
// The read/write routines leave their failure record there.
uint32_t U32(const std::vector<uint8_t>& b, int field) {
    return GetLe32(&b[4 * static_cast<size_t>(field)]);
}

TEST(DramTest, VerdictAndTheWholeTimeOutLimit) {
    // testMs is how long the simulated test runs, with UINT64_MAX for one that does not end;
    // result is the byte the drive then reports, where 1 means passed.
    struct Case {
        const char* name;
        uint32_t dramSize;
        uint64_t testMs;
        uint8_t result;
        bool pass;
        const char* line;
    };
    const Case cases[] = {
        {"passes", 1024, 9000, 1, true, "######### - [2]DRAM Test Success!\n"},
        {"fails", 1024, 9000, 0x22, false, "######### - [2]DRAM Test Fail! - (34)\n"},
        // 8192 / 30 = 273 polls of 3 s: a test of 800 s ends inside.
        {"long test of a large DRAM", 8192, 800000, 1, true, "######### - [2]DRAM Test Success!\n"},
        {"never ends", 8192, UINT64_MAX, 1, false, "Function = VP_PROC_DramTest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashWorld w;
        AP_INIState.dwDramSize = c.dramSize;
        AP_INIState.bDramProfile = 5;
        auto& m = w.Ctrl(2).ProductionTests();
        m.dramTestMs = c.testMs;
        m.dramResult = c.result;
        std::vector<uint8_t> err(16, 0), status(4096, 0);
        TraceCapture trace;
        const uint64_t t0 = w.clock.NowMs();
        EXPECT_EQ(VP_PROC_DramTest(2, err, status), c.pass);
        EXPECT_TRUE(trace.Contains(c.line));
        // Checks what the drive was told: the profile and the DRAM size must both arrive in the
        // start command, also in the failing cases.
        EXPECT_EQ(m.lastDramTest, std::make_pair(uint16_t{5}, static_cast<uint16_t>(c.dramSize)));
        // The error record is filled for a result the drive reported: a flag of 1, then the result
        // byte, which the trace prints in decimal (0x22 is 34). The time-out case has result 1 and
        // is left out.
        if (!c.pass && c.result != 1) {
            EXPECT_EQ(err[0], 1);
            EXPECT_EQ(err[1], c.result);
        }
        if (c.testMs == UINT64_MAX) {
            const uint64_t spent = w.clock.NowMs() - t0;
            // 273 polls of 3 s are 819 s; the upper bound of 825 s leaves room for two polls more.
            EXPECT_GE(spent, 273u * 3000);
            EXPECT_LE(spent, 275u * 3000);
        }
    }
}

TEST(DramTest, RefusedStartAndStatusReadFail) {
    FlashWorld w;
    AP_INIState.dwDramSize = 1024;
    std::vector<uint8_t> err(16, 0), status(4096, 0);
    w.Faults(0).Add({FaultSite::Vendor, 0x4A, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_DramTest(0, err, status));
    // A refused start must leave the drive's test counter at zero, so no test was begun.
    EXPECT_EQ(w.Ctrl(0).ProductionTests().dramTests, 0);
    // The start goes through this time, since the rule for 0x4A has been used up, and the failure
    // moves on to reading the status.
    w.Faults(0).Add({FaultSite::Vendor, 0x00, FaultKind::NvmeStatus});
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_DramTest(0, err, status));
    EXPECT_TRUE(trace.Contains("######### - [0]DRAM Test - VC_GDP_CmdGetReturn Fail!\n"));
}

TEST(DramToolTest, PollsEverySecondAndReadsTheToolRam) {
    FlashWorld w;
    AP_INIState.dwDramSize = 1024; // 34: 102 polls of 1 s
    auto& c = w.Ctrl(3);
    const auto ram = Pattern(4096, 0x61);
    ASSERT_TRUE(c.Ram().Write(qd::proc::kDramToolRam, ram));
    // 100 s is just inside the 102 polls of one second, so this run passes only if nearly the
    // whole limit is waited out.
    c.ProductionTests().dramTestMs = 100000;
    std::vector<uint8_t> data(4096, 0), status(4096, 0);
    ASSERT_TRUE(VP_PROC_DramToolTest(3, data, status));
    EXPECT_EQ(data, ram);
    c.ProductionTests().dramTestMs = UINT64_MAX;
    TraceCapture trace;
    const uint64_t t0 = w.clock.NowMs();
    EXPECT_FALSE(VP_PROC_DramToolTest(3, data, status));
    const uint64_t spent = w.clock.NowMs() - t0;
    // Two to four seconds beyond the 102 polls, so the bounds allow for the time the item spends
    // around its polling.
    EXPECT_GE(spent, 104u * 1000);
    EXPECT_LE(spent, 106u * 1000);
    EXPECT_TRUE(trace.Contains("Function = VP_PROC_DramToolTest"));
    // A failed RAM read after a passed test fails it.
    c.ProductionTests().dramTestMs = 10;
    // The test itself now ends after 10 ms and passes, which leaves the read of the tool RAM as
    // the only thing that can fail.
    w.Faults(3).Add({FaultSite::Vendor, 0x86, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_DramToolTest(3, data, status));
}

// Drives in the system firmware with a namespace of the given size.
struct RwWorld : ProcWorld {
    // The store is sparse, so even a 3 TiB namespace can be used in a test. The namespace is
    // replaced before the firmware is started. A constructor cannot use ASSERT, which returns from
    // the function, hence the EXPECT.
    explicit RwWorld(uint64_t gib = 16) {
        for (uint8_t port = 0; port < 4; ++port) {
            Ctrl(port).ReplaceNamespace(sim::SparseStore::InMemory(gib << 30), (gib << 30) / 512);
            Run(port, FW_MODE_SYSTEM);
            EXPECT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        }
    }
};

TEST(RwTest, BridgeRangesTrimAndTheirLbas) {
    RwWorld w(16);
    auto out = Out();
    // An arbitrary start value: a passing run must leave the caller's detail code as it was.
    int detail = 0x500;
    TraceCapture trace;
    ASSERT_TRUE(VP_PROC_RWTest(1, out, &detail));
    EXPECT_EQ(detail, 0x500);
    EXPECT_EQ(AP_Instance[1].dwCapacityMB, 16384u);
    EXPECT_TRUE(trace.Contains("######### - wCapacityGB is 16\n"));
    EXPECT_TRUE(trace.Contains("######### - ucInterval is 2\n"));
    EXPECT_TRUE(trace.Contains("######### - dwIntervalLBA is 4194304\n"));
    // One GB is 2^21 sectors, so range g starts at g << 21. With an interval of 2 only the even
    // numbers may appear, from 0 to 14.
    for (uint32_t g = 0; g < 16; ++g) {
        const std::string line =
            "wGB_No is " + std::to_string(g) + ", dwStartLBA is " + std::to_string(g << 21) + "\n";
        EXPECT_EQ(trace.Contains(line), g % 2 == 0) << g;
    }
    // The trim line prints its start in hexadecimal, unlike the decimal range lines: 14 << 21 is
    // 29360128, or 1c00000.
    EXPECT_TRUE(trace.Contains("######### - VP_DataSet_Management - wGB_No is 14, dwStartLBA is 1c00000\n"));
    EXPECT_FALSE(trace.Contains("Sanitize erase"));
}

TEST(RwTest, LbasAboveTwoTebibytes) {
    RwWorld w(3072); // 3 TiB: every 193 GB
    auto out = Out();
    int detail = 0;
    TraceCapture trace;
    ASSERT_TRUE(VP_PROC_RWTest(2, out, &detail));
    EXPECT_TRUE(trace.Contains("######### - ucInterval is 193\n"));
    EXPECT_TRUE(trace.Contains("######### - dwIntervalLBA is 404750336\n"));
    // The last range is 15 * 193 = 2895, and 2895 * 2097152 = 6071255040, which is above 2^32 and
    // would be cut short in a 32-bit LBA.
    EXPECT_TRUE(trace.Contains("wGB_No is 2895, dwStartLBA is 6071255040\n"));
    // The pattern lands at its 64-bit LBA.
    const uint64_t lba = 6071255040ull;
    // This call takes the LBA in two halves, low first: here 1776287744 and 1.
    ASSERT_TRUE(VP_WRTest(2, out, 8, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32)));
    std::vector<uint8_t> stored(4096);
    ASSERT_TRUE(w.Ctrl(2).Namespace().Read(lba * 512, stored));
    for (uint32_t i = 0; i < 2048; ++i)
        ASSERT_EQ(GetLe16(&stored[2 * i]), qd::proc::PatternWord(lba, i)) << i;
}

TEST(SectorPattern, LbasPastTwoToTheThirtySecondDoNotWrap) {
    RwWorld w(3072); // 6,442,450,944 sectors
    // Cut to 32 bits this would be LBA 1000, which is why the sectors at 1000 are checked for
    // stray data below.
    const uint64_t high = (1ull << 32) + 1000;
    for (uint8_t port : {0, 2}) {
        SCOPED_TRACE(port);
        auto buf = Out();
        ASSERT_TRUE(VP_WTest(port, buf, 16, high));
        std::vector<uint8_t> stored(16 * 512), low(16 * 512);
        ASSERT_TRUE(w.Ctrl(port).Namespace().Read(high * 512, stored));
        for (uint32_t i = 0; i < 16 * 256; ++i)
            ASSERT_EQ(GetLe16(&stored[2 * i]), qd::proc::PatternWord(high, i)) << i;
        ASSERT_TRUE(w.Ctrl(port).Namespace().Read(1000 * 512, low));
        EXPECT_EQ(low, std::vector<uint8_t>(16 * 512, 0)) << "nothing landed on the low LBAs";
        EXPECT_TRUE(VP_RTest(port, buf, 16, high));
        EXPECT_FALSE(VP_RTest(port, buf, 16, 1000)) << "the low LBAs do not hold the pattern";
        // A mismatch past 2^32 names the whole LBA.
        ASSERT_TRUE(VP_WTest(port, buf, 8, high + 100));
        // Sector high + 99 was not written, so the compare fails at once. The record gives the
        // start LBA in two fields, 1099 as the low half and 1 as the high half.
        EXPECT_FALSE(VP_RTest(port, buf, 8, high + 99));
        EXPECT_EQ(U32(buf, 0), 3u);
        EXPECT_EQ(U32(buf, 1), 1099u);
        EXPECT_EQ(U32(buf, 2), 1u);
    }
}

TEST(RwTest, FailureRecordsAndCodes) {
    struct Case {
        const char* name;
        uint8_t port;
        sim::FaultRule fault;
        uint8_t detail;
        // Expected fields in order: detail code, LBA low, LBA high, then for a data mismatch the
        // expected word, the word read and the word index. Codes are 1 for write, 2 for read, 3
        // for a mismatch and 5 for flush.
        std::vector<uint32_t> record;
    };
    // Start LBA of the second range: a 16 GiB drive is tested every 2 GB, and 2 << 21 is 4194304.
    // The fault spares the first range, so this LBA must be in the record.
    const uint32_t g2 = 2u << 21;
    const Case cases[] = {
        {"write", 1, {FaultSite::Io, 0x01, FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1}, 1, {1, 0, 0}},
        {"read", 3, {FaultSite::Io, 0x02, FaultKind::NvmeStatus}, 2, {2, 0, 0}},
        {"flush", 2, {FaultSite::Io, 0x00, FaultKind::NvmeStatus}, 5, {5, 0, 0}},
        {"data differs at the second range",
         1,
         {FaultSite::Io, 0x02, FaultKind::BadData, 0, 0, 0, 1},
         3,
         {3, g2, 0, qd::proc::PatternWord(g2, 0), static_cast<uint32_t>(qd::proc::PatternWord(g2, 0) ^ 0xFF),
          0}},
        {"native data differs", 0, {FaultSite::Io, 0x02, FaultKind::BadData}, 3, {3, 0, 0, 0, 0xFF, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RwWorld w;
        // Added after the world is set up, so the fault meets the item's own commands and not the
        // start of the drives.
        w.Faults(c.port).Add(c.fault);
        auto out = Out();
        int detail = 0;
        EXPECT_FALSE(VP_PROC_RWTest(c.port, out, &detail));
        EXPECT_EQ(detail, c.detail);
        for (size_t f = 0; f < c.record.size(); ++f)
            EXPECT_EQ(U32(out, static_cast<int>(f)), c.record[f]) << "field " << f;
    }
}

TEST(RwTest, JumpFailureIsDetailFour) {
    ProcWorld w;
    w.Run(1, FW_MODE_GDP);
    // The item needs the system firmware and starts from GDP here. With an endless boot delay and
    // the loader blocking that firmware, the jump cannot complete, and the item must give up with
    // its own code.
    w.Ctrl(1).SetBootDelayMs(FW_MODE_SYSTEM, UINT64_MAX);
    w.Ctrl(1).SetLoaderBlockFirmware(FW_MODE_SYSTEM);
    auto out = Out();
    int detail = 0;
    EXPECT_FALSE(VP_PROC_RWTest(1, out, &detail));
    EXPECT_EQ(detail, 4);
}

TEST(RwTest, SanitizeAfterAFailedTrim) {
    struct Case {
        const char* name;
        uint64_t sanitizeMs;
        bool sanitizeRefused;
        bool pass;
        const char* line;
    };
    const Case cases[] = {
        {"passes", 5000, false, true, "######### - Sanitize erase Pass\n"},
        {"never done", 120000, false, false, "######### - Sanitize erase Over Time!\n"},
        {"refused", 0, true, false, "######### - Sanitize erase Fail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RwWorld w;
        w.Ctrl(3).SetSanitizeDurationMs(c.sanitizeMs);
        // I/O opcode 0x09 is Dataset Management, the trim. Its failure does not fail the item by
        // itself: a sanitize follows, and the verdict is whatever that gives. In the refused case
        // admin opcode 0x84, Sanitize, fails too.
        w.Faults(3).Add({FaultSite::Io, 0x09, FaultKind::NvmeStatus});
        if (c.sanitizeRefused) w.Faults(3).Add({FaultSite::Admin, 0x84, FaultKind::NvmeStatus});
        auto out = Out();
        int detail = 0;
        TraceCapture trace;
        EXPECT_EQ(VP_PROC_RWTest(3, out, &detail), c.pass);
        EXPECT_TRUE(trace.Contains("######### - VP_DataSet_Management Fail\n"));
        EXPECT_TRUE(trace.Contains(c.line));
    }
}

TEST(RwTest, NativeWritesOnceAndSecureErases) {
    RwWorld w;
    auto& c = w.Ctrl(0);
    const auto data = Pattern(4096, 9);
    // A marker 5 GiB into the drive, far from LBA 0. It must read back as zeros afterwards, which
    // shows that the erase took effect and was not just counted.
    ASSERT_TRUE(c.Namespace().Write(uint64_t{5} << 30, data));
    auto out = Out();
    int detail = 0;
    ASSERT_TRUE(VP_PROC_RWTest(0, out, &detail));
    EXPECT_EQ(c.ProductionTests().secureErases, 1);
    std::vector<uint8_t> back(4096);
    ASSERT_TRUE(c.Namespace().Read(uint64_t{5} << 30, back));
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0)) << "erased";
    w.Faults(0).Add({FaultSite::Vendor, 0x42, FaultKind::NvmeStatus});
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_RWTest(0, out, &detail));
    EXPECT_TRUE(trace.Contains("######### - VP_PROC_SetSE Fail\n"));
}

TEST(SectorPattern, WriteReadAndZero) {
    RwWorld w;
    for (uint8_t port : {0, 1}) {
        auto buf = Out();
        ASSERT_TRUE(VP_WTest(port, buf, 16, 1000));
        ASSERT_TRUE(VP_RTest(port, buf, 16, 1000));
        // One sector further on, the pattern runs on until the written end.
        EXPECT_FALSE(VP_RTest(port, buf, 16, 1001));
        EXPECT_EQ(U32(buf, 0), 3u);
        EXPECT_EQ(U32(buf, 1), 1001u);
        EXPECT_EQ(U32(buf, 2), 0u) << "LBA high";
        EXPECT_EQ(U32(buf, 3), qd::proc::PatternWord(1001, 15 * 256));
        EXPECT_EQ(U32(buf, 4), 0u);
        EXPECT_EQ(U32(buf, 5), 15u * 256);
        ASSERT_TRUE(VA_W_Zero(port, buf, 8, 1000));
        EXPECT_FALSE(VP_RTest(port, buf, 8, 1000));
        // A sector's words depend on its own LBA and not on where the transfer began, so a read
        // from 1008 matches data written from 1000.
        EXPECT_TRUE(VP_RTest(port, buf, 8, 1008)) << "the next 8 sectors keep their pattern";
        w.Faults(port).Add({FaultSite::Io, 0x02, FaultKind::NvmeStatus});
        EXPECT_FALSE(VP_RTest(port, buf, 8, 1008));
        EXPECT_EQ(U32(buf, 0), 2u);
        // Unlike the read fault above, this rule stays active: it has to fail both the pattern
        // write and the zero write, and is removed by Clear. LBA 0x100000010 splits into 0x10 and
        // 1 in the record.
        w.Faults(port).Add({FaultSite::Io, 0x01, FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
        EXPECT_FALSE(VP_WTest(port, buf, 8, 0x100000010ull));
        EXPECT_EQ(U32(buf, 0), 1u) << "the write's record, not the pattern";
        EXPECT_EQ(U32(buf, 1), 0x10u);
        EXPECT_EQ(U32(buf, 2), 1u);
        EXPECT_FALSE(VA_W_Zero(port, buf, 8, 0));
        w.Faults(port).Clear();
    }
}

TEST(ClearSmart, CountersReadBackZero) {
    RwWorld w;
    auto& c = w.Ctrl(1);
    // A nonzero count to begin with, so the zero read later from byte 112 of the log, the power
    // cycles, comes from the clear.
    c.MutableIdentity().powerCycles = 12;
    auto buf = Out();
    ASSERT_TRUE(VP_WTest(1, buf, 8, 0)); // data units and host commands
    std::vector<uint8_t> log(4096);
    ASSERT_TRUE(VP_PROC_ClearSMARTInfo(1, log));
    EXPECT_EQ(c.ProductionTests().smartClears, 1);
    // Byte 80 holds the host write commands. The clear leaves them standing, so the item must not
    // demand that the entire log be zero.
    EXPECT_NE(GetLe64(&log[80]), 0u) << "host write commands stay";
    EXPECT_EQ(GetLe64(&log[112]), 0u);
    // A drive that takes the command and clears nothing fails the item.
    c.ProductionTests().smartClearWorks = false;
    // Gives the drive a nonzero count again, which it then keeps although it accepts the clear
    // command; the item has to notice this from the log it reads back.
    c.MutableIdentity().powerCycles = 3;
    EXPECT_FALSE(VP_PROC_ClearSMARTInfo(1, log));
    // Admin opcode 0x02 is Get Log Page. Clearing works again in this run, so the failure comes
    // from the log read.
    w.Faults(1).Add({FaultSite::Admin, 0x02, FaultKind::NvmeStatus});
    c.ProductionTests().smartClearWorks = true;
    EXPECT_FALSE(VP_PROC_ClearSMARTInfo(1, log));
}

} // namespace
} // namespace qd::test
