// The single drive checks on the simulated drive: their answers, the drive's
// faults (refusal, status, bad data, hang, stop) and the bounds of the polls.
#include "qdlib/proc/drive_checks.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/trace_capture.h"

#include <functional>

namespace qd::test {
namespace {

using sim::FaultKind;
using sim::FaultSite;

// Zeroed, so a nonzero byte a test finds was put there by the check. 4096 bytes is also exactly
// the eight 512-byte sectors the DPD dump fills.
std::vector<uint8_t> Buf() {
    return std::vector<uint8_t>(4096, 0);
}

// Feeds a kelvin value to the simulated controller and compares the Celsius answer, obtained by
// subtracting 273, with an inclusive limit. The first answer byte tells the two failures apart: 2
// for a drive that is too hot, 1 for a command that failed.
TEST(SystemChecks, TemperatureFromTheCompositeKelvin) {
    struct Case {
        uint16_t kelvin;
        uint8_t max;
        int8_t celsius;
        bool pass;
    };
    // 0x0150 is 336 K, so 336 - 273 = 63 C: a limit of 63 passes and 62 fails. 0x0111 is 273 K,
    // the zero point.
    const Case cases[] = {{0x0150, 63, 63, true},
                          {0x0150, 62, 63, false},
                          {0x0111, 0, 0, true},
                          {313, 40, 40, true},
                          {313, 39, 40, false}};
    for (uint8_t port : {0, 1}) {
        ProcWorld pw;
        pw.Run(port, FW_MODE_SYSTEM);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.kelvin << " K, max " << int(c.max));
            pw.Ctrl(port).Checks().compositeKelvin = c.kelvin;
            auto buf = Buf();
            // No case expects -1, so the comparison below also proves that the temperature is
            // handed out when the limit check fails.
            int8_t t = -1;
            EXPECT_EQ(VP_SYS_Check_Temperature(port, buf, c.max, t), c.pass);
            EXPECT_EQ(t, c.celsius);
            if (!c.pass) {
                EXPECT_EQ(buf[0], 2);
                EXPECT_EQ(buf[1], static_cast<uint8_t>(c.celsius));
                EXPECT_EQ(buf[2], c.max);
            }
        }
        // The last reading was 40 C and the limit below is 100, so only the failed log read can
        // make this call return false.
        pw.Faults(port).Add({FaultSite::Admin, 0x02, FaultKind::NvmeStatus});
        auto buf = Buf();
        int8_t t = 0;
        EXPECT_FALSE(VP_SYS_Check_Temperature(port, buf, 100, t));
        EXPECT_EQ(buf[0], 1);
    }
}

// Sets the drive's power cycles and the configured limit for each case. The limit is inclusive,
// and a count over it is returned in the buffer as a 64-bit little-endian number.
TEST(SystemChecks, PowerOnCountAgainstItsLimit) {
    ProcWorld pw;
    pw.Run(0, FW_MODE_SYSTEM);
    auto& id = pw.Ctrl(0).MutableIdentity();
    struct Case {
        uint64_t cycles;
        uint16_t limit;
        bool pass;
    };
    // 0x100000000 has 32 zero low bits: cut to 32 bits it would read as 0 and pass, so this case
    // holds the check to a 64-bit comparison.
    const Case cases[] = {{10, 10, true}, {11, 10, false}, {0x100000000ull, 0xFFFF, false}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        id.powerCycles = c.cycles;
        AP_INIState.PowerOnCount = c.limit;
        auto buf = Buf();
        TraceCapture trace;
        EXPECT_EQ(VP_SYS_Check_PowerOn_Count(0, buf), c.pass);
        if (!c.pass) {
            EXPECT_EQ(GetLe64(buf.data()), c.cycles);
            EXPECT_TRUE(trace.Contains("VP_SYS_Check_PowerOn_Count Fail!"));
        }
    }
    // The loop ended on 0 cycles against a limit of 0, which passes, so the failure below comes
    // from the transport error alone.
    pw.Faults(0).Add({FaultSite::Admin, 0x02, FaultKind::TransportError});
    auto buf = Buf();
    EXPECT_FALSE(VP_SYS_Check_PowerOn_Count(0, buf));
}

// GoogleTest builds a new fixture for each test, so fault rules, counters and controller settings
// made in one test do not reach the next.
struct GdpChecks : testing::Test {
    FlashWorld fw;
};

TEST_F(GdpChecks, VrefUidPmuAnswers) {
    for (uint8_t port : {0, 3}) {
        auto buf = Buf();
        ASSERT_TRUE(VP_PROC_ReadVref(port, buf, 1, 0, 1, 0));
        const auto v = sim::VrefOfDie(1, 0, 1);
        EXPECT_TRUE(std::equal(v.begin(), v.end(), buf.begin()));
        ASSERT_TRUE(VP_PROC_ReadUID(port, buf, 1, 1, 0));
        // The expected byte depends on the die: 0xA0 + 16 + 4 = 0xB4 for the address 1, 1, 0, so a
        // read of the wrong die would show.
        EXPECT_EQ(buf[0], 0xA0 + 16 + 4);
        ASSERT_TRUE(VP_PROC_CheckPMU(port, buf, 7));
        EXPECT_EQ(buf[0], 7);
        EXPECT_EQ(buf[1], 1);
    }
    // A Vref status other than 1 fails with its line; the status is read once.
    fw.Ctrl(0).Checks().vrefStatus = 0x1E;
    // Counting starts after the good reads above, so the single run expected below belongs to the
    // failing read: a bad status is final and is not polled again.
    fw.CountRuns(0, {0x00});
    auto buf = Buf();
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_ReadVref(0, buf, 0, 0, 0, 0));
    EXPECT_TRUE(trace.Contains("VP_PROC_ReadVref get return Fail\n"));
    EXPECT_EQ(fw.Runs(0, 0x00), 1);
}

// Every check that is one command: refused, transport error and hang fail it.
TEST_F(GdpChecks, OneCommandChecksFailWithTheirCommand) {
    // Pairs a check with the vendor command code on which its fault is planted. ReadVref appears
    // twice because it issues two commands, the read and the status query, and either one failing
    // must fail the check.
    struct Case {
        const char* name;
        int code;
        std::function<bool()> call;
    };
    auto buf = Buf();
    const Case cases[] = {
        {"ReadVref", 0xE4, [&] { return VP_PROC_ReadVref(0, buf, 0, 0, 0, 0); }},
        {"ReadVref status", 0x00, [&] { return VP_PROC_ReadVref(0, buf, 0, 0, 0, 0); }},
        {"ReadUID", 0x14, [&] { return VP_PROC_ReadUID(0, buf, 0, 0, 0); }},
        {"CheckPMU", 0xE2, [&] { return VP_PROC_CheckPMU(0, buf, 1); }},
        {"NandPowerOnOff", 0x5A, [&] { return VP_PROC_NandPowerOnOff(0, buf, 0); }},
        {"Pcie_LoopBack", 0x4E, [&] { return VP_Pcie_LoopBack(0); }},
        {"Efuse", 0x4F, [&] { return VP_Check_Efuse_OEM(0); }},
    };
    // An unwritten efuse reads zero and makes the check answer false, so without these values the
    // Efuse row would fail its call before any fault is planted.
    fw.Ctrl(0).Checks().efuses[95] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call has to succeed first; otherwise the false results below would prove nothing
        // about the planted faults.
        EXPECT_TRUE(c.call());
        for (FaultKind k : {FaultKind::NvmeStatus, FaultKind::TransportError, FaultKind::Hang}) {
            fw.Faults(0).Add({FaultSite::Vendor, c.code, k});
            EXPECT_FALSE(c.call());
            // Removes a rule that may not have been used up, so that each kind of fault is tested
            // alone.
            fw.Faults(0).Clear();
        }
    }
    fw.Ctrl(0).Checks().pcieFault = true;
    EXPECT_FALSE(VP_Pcie_LoopBack(0));
}

// A false answer has two meanings here: the efuse word is zero, or, as the previous test shows,
// the command failed. Callers cannot tell them apart from the return value.
TEST_F(GdpChecks, EfuseSaysWhetherTheDriveIsSecured) {
    TraceCapture trace;
    EXPECT_FALSE(VP_Check_Efuse_OEM(2)) << "an efuse never written reads zero";
    EXPECT_TRUE(trace.Contains("No Security\n"));
    // The zero bytes in the middle check that one nonzero byte is enough and that the trace prints
    // bytes without padding, as "5a 0 0 11".
    fw.Ctrl(2).Checks().efuses[95] = {0x5A, 0, 0, 0x11};
    fw.Ctrl(2).Checks().efuses[94] = {0};
    EXPECT_TRUE(VP_Check_Efuse_OEM(2));
    EXPECT_TRUE(trace.Contains("[2]OEM Efuse: 5a 0 0 11\n"));
    EXPECT_TRUE(trace.Contains("Security\n"));
}

TEST_F(GdpChecks, SwitchToSlcValueAndDpdDumpReadRam) {
    // Little-endian in the drive's RAM: 78 56 34 12 is read back as 0x12345678.
    std::vector<uint8_t> v = {0x78, 0x56, 0x34, 0x12};
    fw.Ctrl(1).Ram().Write(qd::proc::kSwitchToSlcRam, v);
    auto buf = Buf();
    ASSERT_TRUE(VP_PROC_ReadSwitchToSLCPara(1, buf));
    EXPECT_EQ(GetLe32(buf.data()), 0x12345678u);
    // Only the last byte of the 4096-byte range is set, so a dump that stops a sector short would
    // miss it.
    fw.Ctrl(1).Ram().Write(qd::proc::kMpDpdRam + 4095, std::vector<uint8_t>{0x99});
    ASSERT_TRUE(VP_PROC_Check_MP_DPD(1, buf));
    EXPECT_EQ(buf[4095], 0x99) << "eight sectors";
    // Both reads below go through command 0x86, and the closing 2 lets this one rule hit twice,
    // once for each. Rules without that field are spent after one hit.
    fw.Faults(1).Add({FaultSite::Vendor, 0x86, FaultKind::NvmeStatus, 2, 0, 0, 0, 2});
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_ReadSwitchToSLCPara(1, buf));
    EXPECT_TRUE(trace.Contains("VP_PROC_ReadSwitchToSLCPara Fail!"));
    EXPECT_FALSE(VP_PROC_Check_MP_DPD(1, buf));
    EXPECT_TRUE(trace.Contains("VP_SYS_Get_MP_DPD Fail!"));
}

// Goes through the ways an SPI erase can end: done after a wait, refused at the start, bad status,
// failed status read, polls exhausted and stop requested. Status polls are counted through command
// 0x00.
TEST_F(GdpChecks, SpiEraseWaitsForTheDriveAndReportsEveryFailure) {
    auto& m = fw.Ctrl(0).Checks();
    // A byte other than 0xFF has to be in place first, or reading 0xFF afterwards would not show
    // that the part was erased.
    ASSERT_TRUE(m.spi.Write(10, std::vector<uint8_t>{0x12}));
    m.spiEraseMs = 2000;
    fw.CountRuns(0, {0x00});
    const uint64_t t0 = platform::NowMs();
    ASSERT_TRUE(VP_PROC_EraseSPI_Task(0, 30));
    EXPECT_EQ(m.spi.At(10), 0xFF);
    EXPECT_GE(platform::NowMs() - t0, 2000u);
    // Bounds the polling rate: 2000 ms with at most 21 status reads means about 100 ms between
    // them, with one read more for the end.
    EXPECT_LE(fw.Runs(0, 0x00), 21);
    // A refused start is a failure, without polling.
    fw.Faults(0).Add({FaultSite::Vendor, 0x0A, FaultKind::NvmeStatus});
    const int polls = fw.Runs(0, 0x00);
    EXPECT_FALSE(VP_PROC_EraseSPI_Task(0, 5));
    EXPECT_EQ(fw.Runs(0, 0x00), polls);
    // A failing erase, a failing status read, a drive that stays busy, a stop.
    m.spiEraseStatus = 0x1F;
    EXPECT_FALSE(VP_PROC_EraseSPI_Task(0, 5));
    // 1 is the good status; it is put back so that the next failure can only come from the
    // transport error.
    m.spiEraseStatus = 1;
    fw.Faults(0).Add({FaultSite::Vendor, 0x00, FaultKind::TransportError});
    EXPECT_FALSE(VP_PROC_EraseSPI_Task(0, 5));
    m.spiEraseMs = UINT64_MAX;
    const int before = fw.Runs(0, 0x00);
    EXPECT_FALSE(VP_PROC_EraseSPI_Task(0, 5));
    // The counter runs on from the earlier calls, hence the difference. An erase that never
    // finishes must use up exactly the allowed number of polls and then fail.
    EXPECT_EQ(fw.Runs(0, 0x00) - before, qd::proc::kEraseSpiPolls);
    std::stop_source stop;
    // The stop is already requested when the task is called, so it must return failure although
    // the erase time is now 0.
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(0, stop.get_token());
    m.spiEraseMs = 0;
    EXPECT_FALSE(VP_PROC_EraseSPI_Task(0, 5));
}

// The write command takes an address, a byte count and a data phase in 512-byte sectors, here 8,
// or 4096 bytes. The test covers the last bytes of the part, a short count and ranges that must be
// refused whole.
TEST_F(GdpChecks, SpiWritesLandWhereSentAndStopAtThePartsEnd) {
    auto& m = fw.Ctrl(0).Checks();
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t end = static_cast<uint32_t>(m.spi.Size());
    ASSERT_EQ(VC_GDP_CmdWriteSPI(0, data.data(), end - 4096, 4096, 8), VC_OK);
    std::vector<uint8_t> held(4096);
    ASSERT_TRUE(m.spi.Read(end - 4096, held));
    EXPECT_EQ(held, data);
    // Only the count is written, not the whole data phase.
    m.spi.Erase();
    // Ten bytes from address 100 fill 100 to 109, so 110 must keep its erased 0xFF even though the
    // data phase carried 4096 bytes. data[9] is 9 * 7 + 1 = 64, distinct from 0xFF.
    ASSERT_EQ(VC_GDP_CmdWriteSPI(0, data.data(), 100, 10, 8), VC_OK);
    EXPECT_EQ(m.spi.At(109), data[9]);
    EXPECT_EQ(m.spi.At(110), 0xFF);
    // Past the end, or more than the data phase carries: refused, nothing written.
    m.spi.Erase();
    // One byte too far: end - 4095 + 4096 is end + 1.
    EXPECT_NE(VC_GDP_CmdWriteSPI(0, data.data(), end - 4095, 4096, 8), VC_OK);
    EXPECT_NE(VC_GDP_CmdWriteSPI(0, data.data(), 0, 4097, 8), VC_OK);
    // In 32 bits 0xFFFFFFFF + 2 wraps round to 1, which would look like a valid end, so the range
    // check must not overflow.
    EXPECT_NE(VC_GDP_CmdWriteSPI(0, data.data(), 0xFFFFFFFFu, 2, 8), VC_OK);
    EXPECT_EQ(m.spi.SectorsHeld(), 0u);
}

// Walks the clock up to the exact end of the busy time: refused after 1999 ms of a 2000 ms erase,
// accepted at 2000 ms. A write then keeps the part busy for its own 300 ms.
TEST_F(GdpChecks, SpiWritesAreRefusedWhileThePartIsBusy) {
    auto& m = fw.Ctrl(0).Checks();
    std::vector<uint8_t> data(4096, 0x5A);
    m.spiEraseMs = 2000;
    m.spiWriteMs = 300;
    ASSERT_EQ(VC_GDP_CmdEraseSPI(0, 5), VC_OK);
    platform::SleepMs(1999);
    EXPECT_NE(VC_GDP_CmdWriteSPI(0, data.data(), 0, 4096, 8), VC_OK) << "still erasing";
    EXPECT_EQ(m.spi.SectorsHeld(), 0u);
    platform::SleepMs(1);
    ASSERT_EQ(VC_GDP_CmdWriteSPI(0, data.data(), 0, 4096, 8), VC_OK);
    EXPECT_NE(VC_GDP_CmdWriteSPI(0, data.data(), 4096, 4096, 8), VC_OK) << "the last write still programs";
    platform::SleepMs(300);
    ASSERT_EQ(VC_GDP_CmdWriteSPI(0, data.data(), 4096, 4096, 8), VC_OK);
    // Four writes were sent and two refused; only the accepted ones count, each filling one
    // 4096-byte sector.
    EXPECT_EQ(m.spiWrites, 2);
    EXPECT_EQ(m.spi.SectorsHeld(), 2u);
}

TEST_F(GdpChecks, FlashIdChangeIsBoundedAndReportsFailures) {
    auto& m = fw.Ctrl(1).Checks();
    auto buf = Buf();
    ASSERT_TRUE(VP_PROC_ChangeFlashID(1, buf, 11, 9, 1, 6));
    // The four id bytes must reach the drive in the order of the arguments.
    EXPECT_EQ(m.lastChangeId, (std::array<uint8_t, 4>{11, 9, 1, 6}));
    m.changeIdStatus = 0x07;
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_ChangeFlashID(1, buf, 1, 2, 3, 4));
    EXPECT_TRUE(trace.Contains("VC_GDP_ChangeFlashID Fail\n"));
    m.changeIdStatus = 1;
    fw.Faults(1).Add({FaultSite::Vendor, 0x5B, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_ChangeFlashID(1, buf, 1, 2, 3, 4)) << "a refused change is no success";
    // The change never finishes now, so the call must give up after exactly the allowed number of
    // status polls. Counting starts just below, so no earlier poll is included.
    m.changeIdBusyMs = UINT64_MAX;
    fw.CountRuns(1, {0x00});
    EXPECT_FALSE(VP_PROC_ChangeFlashID(1, buf, 1, 2, 3, 4));
    EXPECT_EQ(fw.Runs(1, 0x00), qd::proc::kChangeFlashIdPolls);
    std::stop_source stop;
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(1, stop.get_token());
    m.changeIdBusyMs = 0;
    EXPECT_FALSE(VP_PROC_ChangeFlashID(1, buf, 1, 2, 3, 4));
}

// The fix reads the id of the dies and goes on only if all of them match; then it changes the id
// and switches the NAND power off and on. Dies that do not match are no error: the call returns
// true and leaves the drive alone.
TEST_F(GdpChecks, BicsFixChangesOnlyWhenEveryDieHasTheId) {
    const std::array<uint8_t, 6> bics{0x45, 0x3E, 0x98, 0x03, 0x76, 0x64};
    auto& m = fw.Ctrl(0).Checks();
    auto buf = Buf();
    m.flashId = bics;
    m.dieFlashId[{1, 1}] = {0x45, 0x3E, 0x98, 0x03, 0x76, 0x72};
    EXPECT_TRUE(VP_PROC_WDBICModifyFlashID(0, buf));
    EXPECT_EQ(m.nandPowerSwitches, 0) << "one die of another id: nothing changed";
    // A last byte of 0x6C is accepted next to 0x64, unlike 0x72 above, so all dies now qualify.
    m.dieFlashId[{1, 1}] = {0x45, 0x3E, 0x98, 0x03, 0x76, 0x6C};
    // This rule is spent by the first id read, which is why the same call succeeds when repeated
    // below without clearing it.
    fw.Faults(0).Add({FaultSite::Vendor, 0x88, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_WDBICModifyFlashID(0, buf)) << "an unreadable id fails and changes nothing";
    EXPECT_EQ(m.nandPowerSwitches, 0);
    ASSERT_TRUE(VP_PROC_WDBICModifyFlashID(0, buf));
    EXPECT_EQ(m.lastChangeId, (std::array<uint8_t, 4>{11, 9, 1, 6}));
    // One switch off and one on; the NAND must be left powered.
    EXPECT_EQ(m.nandPowerSwitches, 2);
    EXPECT_TRUE(m.nandPowered);
    // Failing steps of the fix.
    struct Case {
        sim::FaultRule rule;
        const char* line;
    };
    // The rows follow the order of the steps. Power off and power on share command 0x5A, so the
    // last rule lets one hit pass, the 1 at its end, and strikes the second.
    const Case cases[] = {
        {{FaultSite::Vendor, 0x5B, FaultKind::NvmeStatus}, "VP_PROC_ChangeFlashID fail!"},
        {{FaultSite::Vendor, 0x5A, FaultKind::NvmeStatus}, "WD BICS Nand Power Off Fail!"},
        {{FaultSite::Vendor, 0x5A, FaultKind::NvmeStatus, 2, 0, 0, 1}, "WD BICS Nand Power On Fail!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The ids are put back for every case, because the later cases get past the id change
        // before they fail. With no entry per die, all dies report this id.
        m.flashId = bics;
        m.dieFlashId.clear();
        fw.Faults(0).Clear();
        fw.Faults(0).Add(c.rule);
        TraceCapture trace;
        EXPECT_FALSE(VP_PROC_WDBICModifyFlashID(0, buf));
        EXPECT_TRUE(trace.Contains(c.line));
    }
}

// Code pages with their digest on the info page, as a download leaves them.
struct CodeBlockFixture : GdpChecks {
    // 16384 + 5000 = 21384 bytes: one full page and a second one only partly filled, so the length
    // matters to the digest.
    std::vector<uint8_t> code = Pattern(16384 + 5000, 0x31);
    // Sets up one port for the code check: loader block 1 on a single die, the table of code
    // parts, the code pages and the info page with the digest. Pages can be programmed only once
    // between erases, so erase the NAND before laying the same port again. A failed ASSERT leaves
    // only this function, not the calling test.
    void Lay(uint8_t port, uint8_t encryptMode) {
        auto& inst = AP_Instance[port];
        for (auto& ch : inst.aLoaderBlockNo)
            for (auto& bank : ch)
                bank[0] = bank[1] = 0xFFFF;
        inst.aLoaderBlockNo[0][0][0] = 1;
        inst.ucLoaderBlockNum = 1;
        inst.bEncryptionMode = 1;
        inst.ucEncryptMode = encryptMode;
        AP_FlashSet.ucBankNum = 2;
        AP_BINS& b = AP_Bins_Instance[port];
        std::memset(&b, 0, sizeof b);
        b.ucCodeCnt = 1;
        b.ucPartCnt[0] = 2;
        // Part 0 covers pages 95 and 96 and is checked; part 1, on page 97, has another enable
        // value and must be left out of the digest.
        b.wEnable[0][0] = 0xA1;
        b.wStartPageNo[0][0] = 95;
        b.wPageLength[0][0] = 2;
        b.dwCodeLength[0][0] = static_cast<uint32_t>(code.size());
        b.wEnable[0][1] = 0x01; // not checked
        b.wStartPageNo[0][1] = 97;
        b.wPageLength[0][1] = 1;
        b.dwCodeLength[0][1] = 100;
        auto& nand = fw.Nand(port);
        // Code pages are written with the port's encryption mode, the info page with 0 whatever
        // the mode.
        const sim::PageOptions normal{1, 1, 0, encryptMode}, loader{0, 1, 0, 0};
        // The second page holds 5000 bytes of code and then 11384 bytes of 0x77. A check that
        // hashed the whole page would get another digest.
        std::vector<uint8_t> p0(code.begin(), code.begin() + 16384), p1(16384, 0x77);
        std::copy(code.begin() + 16384, code.end(), p1.begin());
        ASSERT_EQ(nand.Program({0, 0, 0}, 1, 95, normal, p0), sim::kNandOk);
        ASSERT_EQ(nand.Program({0, 0, 0}, 1, 96, normal, p1), sim::kNandOk);
        ASSERT_EQ(nand.Program({0, 0, 0}, 1, 97, normal, Pattern(16384, 3)), sim::kNandOk);
        // The digest is chosen by the encryption mode and taken over the 21384 code bytes only,
        // without the fill or page 97. It is stored in the order FinalReversed gives, so the check
        // must compare in that order too.
        qd::proc::LoaderDigest d(encryptMode);
        d.Update(code);
        std::array<uint8_t, 32> digest{};
        ASSERT_TRUE(d.FinalReversed(digest));
        std::vector<uint8_t> info(16384, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        std::copy(digest.begin(), digest.end(), info.begin() + qd::proc::kInfoDigestAt);
        ASSERT_EQ(nand.Program({0, 0, 0}, 1, 0, loader, info), sim::kNandOk);
    }
};

TEST_F(CodeBlockFixture, DigestOfTheCheckedPartsMatches) {
    for (uint8_t mode : {1, 3}) {
        SCOPED_TRACE(int(mode));
        // Each mode gets its own port and so its own blank NAND, and no erase is needed between
        // the two layouts.
        const uint8_t port = mode == 1 ? 0 : 2;
        Lay(port, mode);
        auto buf = Buf();
        EXPECT_TRUE(VP_PROC_Check_Code_Block_Info(port, buf));
    }
}

TEST_F(CodeBlockFixture, AChangedOrUnreadablePageFails) {
    Lay(0, 1);
    auto buf = Buf();
    // The last page counts only up to the code's length.
    fw.Nand(0).MakeUncorrectable({0, 0, 0}, 1, 97);
    EXPECT_TRUE(VP_PROC_Check_Code_Block_Info(0, buf)) << "a part that is not checked is not read";
    fw.Nand(0).MakeUncorrectable({0, 0, 0}, 1, 96);
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Check_Code_Block_Info(0, buf)) << "an unreadable page fails";
    EXPECT_TRUE(trace.Contains("code page 96 unreadable"));
    fw.Nand(0).EraseAll();
    Lay(0, 1);
    // Page 96 can be read, but its 16384 bytes are the tail of the code plus fill, so the digest
    // differs from the stored one without any read error.
    AP_Bins_Instance[0].wStartPageNo[0][0] = 96; // other code on the pages checked
    AP_Bins_Instance[0].wPageLength[0][0] = 1;
    AP_Bins_Instance[0].dwCodeLength[0][0] = 16384;
    EXPECT_FALSE(VP_PROC_Check_Code_Block_Info(0, buf)) << "the digest no longer matches";
    fw.Nand(0).MakeUncorrectable({0, 0, 0}, 1, 0);
    EXPECT_FALSE(VP_PROC_Check_Code_Block_Info(0, buf)) << "an unreadable info page fails";
    // Back to a good layout, so that only the damaged read data can make the last check fail.
    fw.Nand(0).EraseAll();
    Lay(0, 1);
    fw.Faults(0).Add({FaultSite::Vendor, 0x89, FaultKind::BadData, 0, 0, 0, 0, -1});
    EXPECT_FALSE(VP_PROC_Check_Code_Block_Info(0, buf)) << "damaged data";
}

} // namespace
} // namespace qd::test
