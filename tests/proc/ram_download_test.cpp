/*
 * Loads small made-up firmware bins into a simulated drive's RAM and checks what lands there,
 * which firmware then runs and which loads are refused. MakeBin writes a bin to a temporary
 * directory and fills a global bin table to match; the load routines work from that table, so the
 * bin has to be made before the load is called. Results are taken from the simulator's side (RAM
 * bytes, firmware mode, recorded writes, received init block) as well as from return values. Later
 * tests cover the GDP parameter and init blocks, the RAM buffer test, and the bring-up with its
 * failure callback. Settings in the AP_ globals must be in place before the call that uses them.
 */
#include "qdlib/proc/ram_download.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/transport/vendor_builders.h"
#include "tests/proc/proc_fixture.h"

namespace qd::test {
namespace {

// A RAM bin file: code part 0 (with its version text at 448) loads at RAM 0,
// part 1 elsewhere; the RSA block is file bytes 1024..4095.
struct RamBin {
    std::vector<uint8_t> file;
    std::string path;
};

// Rewrites the global table entry along with the file, so calling it again undoes whatever a test
// changed in path, counts, offsets or lengths. The signature needs at least five characters.
// Anything other than "QDSLT", including a deliberately bad text, is registered as the GDP bin.
RamBin MakeBin(const TempDir& dir, const char* name, const char* signature, uint32_t part1Length = 70000) {
    RamBin b;
    const uint32_t part0 = 4096, part0Length = 8192, part1 = part0 + part0Length;
    // The file ends exactly where part 1 ends: with the default length that is 4096 + 8192 + 70000
    // = 82288 bytes, so a longer part length in the table runs past the end of the file.
    b.file = Pattern(part1 + part1Length, 0x21);
    // Five characters without a terminating zero, at file byte 4096 + 448 = 4544. Part 0 loads at
    // RAM 0, so the text ends up at RAM address 448.
    std::memcpy(&b.file[part0 + 448], signature, 5);
    b.path = dir.Write(name, b.file);
    RAM_BIN_INFO& info = std::string(signature) == "QDSLT" ? gSltBinInfo : gGdpBinInfo;
    CopyText(info.sPath, b.path);
    info.ucGroupCnt = 1;
    info.aPartCnt[0] = 2;
    info.adwBinOffset[0][0] = part0;
    info.adwRamAddr[0][0] = 0;
    info.adwLength[0][0] = part0Length;
    info.adwBinOffset[0][1] = part1;
    info.adwRamAddr[0][1] = 0x00100000;
    info.adwLength[0][1] = part1Length;
    // The table keeps its own copy of the RSA block, taken from the same file bytes, so a test can
    // compare RAM at RAM_RSA_BLOCK with the file.
    std::memcpy(info.aRsaBlock, &b.file[1024], FW_CERT_BLOCK_SIZE);
    return b;
}

// Records the address and sector count of every RAM write the drive runs.
struct RamWrites {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Hooks only the dispatcher of mode m, so it must be the mode the drive is in while the load
    // runs; writes sent in another mode are not recorded. The handler keeps a pointer to this
    // object, which therefore has to outlive the commands sent through it.
    void Install(sim::NvmeController& c, FW_MODE m) {
        auto* self = this;
        c.Dispatcher(m).Add(0x87,
                            {sim::VcPhase::Write, [self](sim::NvmeController& ctrl, sim::VendorRequest& r) {
                                 // The target address is big-endian in bytes 4 to 7 of the command
                                 // block. The handler still carries out the write, so a recorded
                                 // load can complete and start its firmware.
                                 const uint32_t at = GetBe32(&r.block[4]);
                                 self->writes.emplace_back(at, r.sectors);
                                 return ctrl.Ram().Write(at, r.data) ? qd::kNvmeOk : qd::kNvmeInvalidField;
                             }});
    }
};

// The length compared is that of ram; a must hold at least at + ram.size() bytes, because nothing
// here checks the bounds.
bool SameBytes(const std::vector<uint8_t>& a, size_t at, const std::vector<uint8_t>& ram) {
    return std::equal(ram.begin(), ram.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
}

// Starts from four firmware modes on two ports, so the load has to work whether or not the drive
// must first leave its system firmware.
TEST(RamDownload, GdpLoadsFromEveryMode) {
    for (FW_MODE from : {FW_MODE_SYSTEM, FW_MODE_LOADER, FW_MODE_RDT, FW_MODE_GDP}) {
        for (uint8_t port : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "from " << int(from) << " port " << int(port));
            ProcWorld pw;
            TempDir dir("gdp");
            const RamBin bin = MakeBin(dir, "GDP.bin", "QDGDP");
            pw.w.SetSecurity(port, ProcWorld::ChipOf(port), AES_MODE_DEVICE_KEY);
            pw.Run(port, from);
            // Outside the system firmware the host's AES flag is put to off by hand; in the system
            // case it stays as the set-up left it. After the load it must be off in both cases.
            if (from != FW_MODE_SYSTEM) AP_Instance[port].bEnAES = AES_MODE_OFF;
            ASSERT_TRUE(VP_EnableVendorCmd(port, 1, from == FW_MODE_SYSTEM));
            std::vector<uint8_t> work(256 * 1024);
            ASSERT_TRUE(VP_WriteCodeToMemNew2(port, work.data(), 0, 1, 0));
            EXPECT_EQ(pw.Ctrl(port).FwMode(), FW_MODE_GDP);
            EXPECT_EQ(AP_Instance[port].bEnAES, AES_MODE_OFF);
            EXPECT_TRUE(SameBytes(bin.file, 4096, pw.Ram(port, 0, 8192)));
            EXPECT_TRUE(SameBytes(bin.file, 4096 + 8192, pw.Ram(port, 0x00100000, 70000)));
            EXPECT_TRUE(SameBytes(bin.file, 1024, pw.Ram(port, RAM_RSA_BLOCK, FW_CERT_BLOCK_SIZE)));
            // The drive now runs other firmware, so the vendor channel is opened again before the
            // host asks for the mode. Up to here only the simulator's own mode was checked.
            ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
            EXPECT_EQ(VP_GetCurrentMode(port), FW_MODE_GDP);
            EXPECT_TRUE(VP_IsGDPMode(port));
        }
    }
}

TEST(RamDownload, GdpModeWithoutForceSendsNothing) {
    ProcWorld pw;
    TempDir dir("noforce");
    MakeBin(dir, "GDP.bin", "QDGDP");
    pw.Run(0, FW_MODE_GDP);
    RamWrites rec;
    // The drive is already in GDP, so the recorder goes into the GDP dispatcher, where a needless
    // load would show up.
    rec.Install(pw.Ctrl(0), FW_MODE_GDP);
    std::vector<uint8_t> work(1024);
    TraceCapture trace;
    // The fourth argument is the force flag: with 0 a drive already in GDP is left alone and the
    // call still succeeds. The other tests pass 1 to get a real load.
    EXPECT_TRUE(VP_WriteCodeToMemNew2(0, work.data(), 0, 0, 0));
    EXPECT_TRUE(trace.Contains("######### - GDP mode, no need to load GDP!\n"));
    EXPECT_TRUE(rec.writes.empty());
}

TEST(RamDownload, StepsOf64KOr4KInTheTunnel) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "direct");
        ProcWorld pw;
        TempDir dir("steps");
        MakeBin(dir, "GDP.bin", "QDGDP", 70000);
        pw.Run(0, FW_MODE_LOADER);
        AP_INIState.EnNvmeCmdMode = tunnel;
        RamWrites rec;
        rec.Install(pw.Ctrl(0), FW_MODE_LOADER);
        std::vector<uint8_t> work(1024);
        ASSERT_TRUE(VP_WriteCodeToMemNew2(0, work.data(), 0, 1, 0));
        std::vector<std::pair<uint32_t, uint32_t>> part1;
        // Keeps only the 1 MB window from part 1's RAM address, which leaves out the writes of
        // part 0 at RAM 0.
        for (auto w : rec.writes)
            if (w.first >= 0x00100000 && w.first < 0x00200000) part1.push_back(w);
        if (!tunnel) {
            // 70000 bytes are one step of 65536 (128 sectors) and a rest of 4464, which rounds up
            // to 9 sectors.
            EXPECT_EQ(part1,
                      (std::vector<std::pair<uint32_t, uint32_t>>{{0x00100000, 128}, {0x00110000, 9}}));
        } else {
            // 17 steps of 4096 bytes cover 69632 of the 70000 bytes; the last 368 need one sector
            // more. The sum of 137 sectors equals the 128 + 9 of the direct way.
            ASSERT_EQ(part1.size(), 18u) << "17 steps of 8 sectors and one of 1";
            for (size_t i = 0; i < part1.size(); ++i)
                EXPECT_EQ(part1[i].first, 0x00100000u + 4096 * i);
        }
        AP_INIState.EnNvmeCmdMode = 0;
    }
}

// An empty part sends nothing and the load goes on, for the GDP and SLT bins.
TEST(RamDownload, EmptyPartIsSkipped) {
    for (const char* sig : {"QDGDP", "QDSLT"}) {
        SCOPED_TRACE(sig);
        ProcWorld pw;
        TempDir dir("empty");
        const bool slt = std::string(sig) == "QDSLT";
        const RamBin bin = MakeBin(dir, slt ? "SLT.bin" : "GDP.bin", sig);
        RAM_BIN_INFO& info = slt ? gSltBinInfo : gGdpBinInfo;
        // Set after MakeBin, which writes the full length into the table. The file keeps its 70000
        // bytes for part 1, so only the table says that the part is empty.
        info.adwLength[0][1] = 0;
        pw.Run(1, FW_MODE_LOADER);
        RamWrites rec;
        rec.Install(pw.Ctrl(1), FW_MODE_LOADER);
        std::vector<uint8_t> work(1024);
        ASSERT_TRUE(slt ? VP_WriteSLTCodeToMem(1, work.data())
                        : VP_WriteCodeToMemNew2(1, work.data(), 0, 1, 0));
        EXPECT_EQ(pw.Ctrl(1).FwMode(), slt ? sim::SIM_FW_MODE_SLT : FW_MODE_GDP);
        for (const auto& w : rec.writes)
            EXPECT_FALSE(w.first >= 0x00100000 && w.first < 0x00200000) << "the empty part sent nothing";
        // Part 0 has to be complete, which shows that the empty part was passed over rather than
        // the whole load given up.
        EXPECT_TRUE(SameBytes(bin.file, 4096, pw.Ram(1, 0, 8192)));
    }
}

TEST(RamDownload, RefusesBinsThatCannotRun) {
    ProcWorld pw;
    TempDir dir("bad");
    pw.Run(0, FW_MODE_LOADER);
    std::vector<uint8_t> work(1024);
    // No parts: nothing is started.
    MakeBin(dir, "GDP.bin", "QDGDP");
    gGdpBinInfo.aPartCnt[0] = 0;
    EXPECT_FALSE(VP_WriteCodeToMemNew2(0, work.data(), 0, 1, 0));
    EXPECT_EQ(pw.Ctrl(0).FwMode(), FW_MODE_LOADER);
    // The part count is put back first, so the next refusal can only come from the group count of
    // zero.
    gGdpBinInfo.aPartCnt[0] = 2;
    gGdpBinInfo.ucGroupCnt = 0;
    EXPECT_FALSE(VP_WriteCodeToMemNew2(0, work.data(), 0, 1, 0));
    // A part longer than the file.
    MakeBin(dir, "GDP.bin", "QDGDP");
    // Part 1 starts at file byte 12288, so 80000 bytes would end at 92288, 10000 past the end of
    // the 82288-byte file.
    gGdpBinInfo.adwLength[0][1] = 80000;
    EXPECT_FALSE(VP_WriteCodeToMemNew2(0, work.data(), 0, 1, 0));
    EXPECT_EQ(pw.Ctrl(0).FwMode(), FW_MODE_LOADER);
    // A missing file.
    TraceCapture trace;
    // The too-long part is still in the table here, so the trace text is what shows that this
    // refusal comes from opening the file.
    CopyText(gGdpBinInfo.sPath, (dir.path / "none.bin").string());
    EXPECT_FALSE(VP_WriteCodeToMemNew2(0, work.data(), 0, 1, 0));
    EXPECT_TRUE(trace.Contains("######### - Open GDP bin file '"));
    // RAM that holds nothing runnable: the drive refuses the jump (a bridge
    // reports the refusal; the native carrier does not judge vendor status).
    MakeBin(dir, "GDP.bin", "XXXXX");
    pw.Run(1, FW_MODE_LOADER);
    EXPECT_FALSE(VP_WriteCodeToMemNew2(1, work.data(), 0, 1, 0));
    EXPECT_EQ(pw.Ctrl(1).FwMode(), FW_MODE_LOADER);
}

TEST(RamDownload, SltLoadsAndRunsItsOwnFirmware) {
    ProcWorld pw;
    TempDir dir("slt");
    MakeBin(dir, "SLT.bin", "QDSLT");
    pw.Run(2, FW_MODE_SYSTEM);
    ASSERT_TRUE(VP_EnableVendorCmd(2, 1, 0));
    std::vector<uint8_t> work(1024);
    ASSERT_TRUE(VP_WriteSLTCodeToMem(2, work.data()));
    EXPECT_EQ(pw.Ctrl(2).FwMode(), sim::SIM_FW_MODE_SLT);
    std::array<uint8_t, 4096> id{};
    ASSERT_TRUE(VP_Identify(2, id.data(), 1));
    EXPECT_EQ(Text(id, 32, 3), "SLT");
    ASSERT_TRUE(VP_EnableVendorCmd(2, 1, 0));
    // The simulator is in its SLT mode, yet the host's query answers loader. Code that needs to
    // know whether SLT runs cannot tell it from this value; the identify text above can.
    EXPECT_EQ(VP_GetCurrentMode(2), FW_MODE_LOADER) << "neither GDP nor RDT";
}

TEST(RamDownload, GdpParametersAndInitBlock) {
    ProcWorld pw;
    TempDir dir("para");
    pw.Run(0, FW_MODE_GDP);
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    std::memcpy(AP_INIState.FlashUniName, "B47T", 4);
    AP_FlashSet.ucDiePerCE = 1;
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucLdpcMode = 4;
    std::memset(AP_INIState.bRemapDieMap, 0xFF, sizeof AP_INIState.bRemapDieMap);
    AP_INIState.bRemapDieMap[0][0] = 0x00;
    // The decode file's 5000 bytes are not a whole number of sectors. Its exact length must come
    // back in the init block, while the encode file starts at a fixed offset whatever the decode
    // length is.
    CopyText(AP_Param.sLdpcDecodeBin, dir.Write("dec.bin", std::vector<uint8_t>(5000, 0xD0)));
    CopyText(AP_Param.sLdpcEncodeBin, dir.Write("enc.bin", std::vector<uint8_t>(4096, 0xE0)));
    std::vector<uint8_t> work(256 * 1024, 0);
    ASSERT_TRUE(VP_WriteGDPPara(0, work.data()));
    const auto ram = pw.Ram(0, RAM_GDP_PARAM, 14848);
    // The parameter block is put together in the caller's buffer from byte 4096 on. Decode data
    // starts at 0 of the block and encode data at 10752, and 10752 + 4096 = 14848 is the block's
    // full length.
    EXPECT_TRUE(SameBytes(work, 4096, ram));
    EXPECT_EQ(ram[0], 0xD0);
    EXPECT_EQ(ram[4999], 0xD0);
    EXPECT_EQ(ram[10752], 0xE0);
    EXPECT_EQ(ram[14847], 0xE0);

    // The parameter block used this buffer from byte 4096 on, inside the 8192 bytes of the init
    // block, so it is cleared to keep old bytes from passing for new ones.
    std::fill(work.begin(), work.end(), 0);
    AP_Instance[0].bEncryptionMode = 1;
    std::memset(AP_Bins.aFwSecBlock[1], 0x5B, FW_SEC_BLOCK_SIZE);
    std::memset(AP_Bins.aFwCertBlock, 0xCE, FW_CERT_BLOCK_SIZE);
    ASSERT_TRUE(VP_InitGDP(0, work.data()));
    const auto& sent = pw.Ctrl(0).GdpInitBlock();
    ASSERT_EQ(sent.size(), 8192u);
    std::array<uint8_t, 1536> want{};
    // Builds the parameter part a second time on its own; it must match the first 1536 bytes the
    // drive received.
    ASSERT_TRUE(Write_GDP_Init_Param(0, want.data()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), sent.begin()));
    EXPECT_EQ(sent[76], 29) << "B47T";
    // Encode length at byte 80 and decode length at byte 112, the sizes of the two files written
    // above.
    EXPECT_EQ(GetLe16(&sent[80]), 4096);
    EXPECT_EQ(GetLe16(&sent[112]), 5000);
    EXPECT_EQ(sent[919], 1);
    // Only slot 1 of the security blocks was filled, so 0x5B shows that this slot was sent. The
    // certificate follows from byte 2816 to 5887, 3072 bytes, and byte 5888 is zero again.
    EXPECT_EQ(sent[2304], 0x5B);
    EXPECT_EQ(sent[2816], 0xCE);
    EXPECT_EQ(sent[5887], 0xCE);
    EXPECT_EQ(sent[5888], 0);
}

// In the tunnel a phase holds 4 KB: the 8 KB init block goes in two parts
// and the RAM buffer test in 4 KB pieces, and the drive gets every byte, on
// every carrier.
TEST(RamDownload, InitBlockAndBufferTestGoWholeThroughTheTunnel) {
    for (uint8_t port = 0; port < 4; ++port) {
        SCOPED_TRACE(testing::Message() << "port " << int(port));
        ProcWorld pw;
        AP_INIState.EnNvmeCmdMode = 1;
        pw.Run(port, FW_MODE_GDP);
        ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        AP_Instance[port].bEncryptionMode = 1;
        std::memset(AP_Bins.aFwCertBlock, 0xCE, FW_CERT_BLOCK_SIZE);
        std::vector<uint8_t> work(8192, 0);
        ASSERT_TRUE(VP_InitGDP(port, work.data()));
        const auto& sent = pw.Ctrl(port).GdpInitBlock();
        ASSERT_EQ(sent.size(), 8192u);
        // The init block is built in the caller's buffer, so that buffer can be compared with what
        // the drive put together from the two parts. Byte 5887 lies in the second part, at 5887 -
        // 4096 = 1791.
        EXPECT_TRUE(std::equal(work.begin(), work.end(), sent.begin()));
        EXPECT_EQ(sent[5887], 0xCE) << "the last certificate byte";
        std::vector<uint8_t> buf(RAM_TEST_BYTES);
        EXPECT_TRUE(VP_BufferTest(port, buf.data()));
        // One command cannot carry more than a phase holds.
        TraceCapture trace;
        // 16 sectors are 8192 bytes, twice what a phase holds. The low-level command refuses this
        // size instead of splitting it; the splitting is done above it, in VP_InitGDP.
        EXPECT_NE(VC_GDP_CmdInitGDP(port, work.data(), 16), VC_OK);
        EXPECT_TRUE(trace.Contains("16 sectors do not fit one tunnel phase"));
    }
}

TEST(RamDownload, BufferTestPassesAndCatchesALossyRam) {
    ProcWorld pw;
    pw.Run(1, FW_MODE_GDP);
    ASSERT_TRUE(VP_EnableVendorCmd(1, 1, 0));
    std::vector<uint8_t> buf(RAM_TEST_BYTES);
    EXPECT_TRUE(VP_BufferTest(1, buf.data()));
    // A passed test leaves zeros in the RAM buffer; the first 16 bytes are taken as a sample.
    const auto cleared = pw.Ram(1, RAM_TEST_BUFFER, 16);
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint8_t b) { return b == 0; }));
    // A RAM that keeps only the low byte of each word.
    pw.Ctrl(1)
        .Dispatcher(FW_MODE_GDP)
        .Add(0x87, {sim::VcPhase::Write, [](sim::NvmeController& c, sim::VendorRequest& r) {
                        std::vector<uint8_t> d(r.data.begin(), r.data.end());
                        for (size_t i = 1; i < d.size(); i += 2)
                            d[i] = 0;
                        // The command still reports success, so the loss can only be found by
                        // reading the data back and comparing it.
                        return c.Ram().Write(GetBe32(&r.block[4]), d) ? qd::kNvmeOk : qd::kNvmeInvalidField;
                    }});
    TraceCapture trace;
    EXPECT_FALSE(VP_BufferTest(1, buf.data()));
    EXPECT_TRUE(trace.Contains("######### - [1]VP_CompareBuffer fail! - Index:0, 0, 4096\n"));
    EXPECT_TRUE(trace.Contains("######### - [1]VP_BufferTest fail! - VP_CompareBuffer\n"));
}

} // namespace
} // namespace qd::test

namespace qd::test {
namespace {

// The bring-up tells its failure callback of each failed step once, in
// order; the callback's answer decides whether the later steps run.
TEST(GdpBringUp, TheCallbackChoosesStopOrGoOn) {
    for (bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "goes on" : "stops");
        ProcWorld pw;
        TempDir dir("bringup");
        MakeBin(dir, "GDP.bin", "QDGDP");
        pw.Run(0, FW_MODE_GDP);
        // The switch to legacy fails on this drive (plain and tunnel codes).
        for (uint8_t code : {0x49, 0xE0})
            pw.Faults(0).Add({sim::FaultSite::Vendor, code, sim::FaultKind::TransportError, 0, 0, 0, 0, -1});
        std::vector<uint8_t> work(256 * 1024);
        int loads = 0;
        proc::GdpBringUpPlan plan;
        // Takes the place of the default load. It fails although the drive already runs GDP, so
        // the reported failure comes from the return value and not from the drive's state.
        plan.load = [&loads](uint8_t port, std::span<uint8_t> buffer) {
            EXPECT_EQ(port, 0);
            EXPECT_EQ(buffer.size(), 256u * 1024);
            ++loads;
            return false; // the caller's own load failed
        };
        std::vector<proc::GdpStep> told;
        const bool ok = proc::GdpBringUp(0, work, plan, [&](proc::GdpStep s) {
            told.push_back(s);
            return goOn;
        });
        EXPECT_EQ(loads, 1);
        // When the callback accepts both failures the whole bring-up counts as a success, so the
        // result follows the callback's answers, not the steps. The load is not tried a second
        // time either way.
        EXPECT_EQ(ok, goOn);
        // Stopping at Load means the faulty legacy switch is not reached, so Legacy is missing
        // from the list.
        const std::vector<proc::GdpStep> want =
            goOn ? std::vector{proc::GdpStep::Load, proc::GdpStep::Legacy} : std::vector{proc::GdpStep::Load};
        EXPECT_EQ(told, want);
    }
}

// The default load is the forced "GDP.bin" load; the settle time passes on
// the platform clock between the load and the second channel open.
TEST(GdpBringUp, DefaultLoadAndSettle) {
    ProcWorld pw;
    TempDir dir("bringup");
    MakeBin(dir, "GDP.bin", "QDGDP");
    pw.Run(0, FW_MODE_SYSTEM);
    std::vector<uint8_t> work(256 * 1024);
    const uint64_t before = pw.clock.NowMs();
    std::vector<proc::GdpStep> told;
    proc::GdpBringUpPlan plan;
    plan.settleMs = 100;
    // The callback would stop at the first failure, so a true result with an empty list means that
    // no step failed.
    const bool ok = proc::GdpBringUp(0, work, plan, [&](proc::GdpStep s) {
        told.push_back(s);
        return false;
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(pw.Ctrl(0).FwMode(), FW_MODE_GDP);
    // Only a lower bound, because other steps may use time on the simulated clock too.
    EXPECT_GE(pw.clock.NowMs() - before, 100u);
}

} // namespace
} // namespace qd::test
