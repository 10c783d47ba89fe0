
namespace qd::test {
namespace {

TEST_F(PreformatDrive, ModeBitsAndAutomaticInheritance) {
    f.CountRuns(kPort, {0x02, 0x47, 0x89, 0xD9});
    // Mode 0x24 on a drive without tables: the later-bad inheritance fails
    // first and nothing is gathered.
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0x24));
    EXPECT_TRUE(trace.Contains("VP_InheritLatterBB fail!"));
    EXPECT_EQ(f.Runs(kPort, 0x02), 0);
    EXPECT_EQ(f.Runs(kPort, 0x47), 0);
    // Automatic inheritance: no tables, but result blocks: the gather runs
    // with mode 0x20 whatever the caller passed.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            ProgramResultPage(Nand(), {ch, ce, 0}, 100, 0, InfoPageBytes(MakeInfo(ch, ce, {{rdt::DIR_ALL_BB, 1, 5}})));
            ProgramResultPage(Nand(), {ch, ce, 0}, 100, 5, BbPageBytes({rdt::BbKind::All, {}}));
        }
    AP_INIState.EnAutoInherit = 1;
    trace.Clear();
    ASSERT_TRUE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD));
    EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritLatterBB fail!"));
    EXPECT_TRUE(trace.Contains("VP_GDP_ExecProg - Prog 1, Mode 32"));
    EXPECT_EQ(WordOf(1, 1, 50) & 0x00FF0000, 0x00FE0000u); // the result block came through RAM
    // Both failing: false before the gather.
    Nand().EraseAll();
    const int gathers = f.Runs(kPort, 0x02);
    trace.Clear();
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0));
    EXPECT_TRUE(trace.Contains("Auto Inherit - VP_InheritRDT fail!"));
    EXPECT_EQ(f.Runs(kPort, 0x02), gathers);
}

TEST_F(PreformatDrive, TunnelListArrivesInFourParts) {
    // Bad blocks on every die fill more than the first 4 KB part? No: the
    // parts are placed one after the other whatever they hold; a word in the
    // third part shows it.
    for (uint16_t b = 8; b < 128; b += 2)
        Nand().SetBad({0, 0, 0}, b, sim::BadKind::Factory);
    AP_INIState.DefPercentage = 1000;
    AP_INIState.EnNvmeCmdMode = 1;
    f.CountRuns(kPort, {0x31, 0xD6});
    PreformatParam p;
    VP_FillPreformatParam(kPort, p);
    VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD);
    EXPECT_EQ(f.Runs(kPort, 0x31) + f.Runs(kPort, 0xD6), 4);
    EXPECT_EQ(DefectList().size(), 60u);
}

TEST_F(PreformatDrive, FaultsOfTheGatherAndTheList) {
    struct Case {
        const char* name;
        uint8_t code;
        sim::FaultKind kind;
    } cases[] = {
        {"gather refused", 0x02, sim::FaultKind::NvmeStatus},
        {"status read fails", 0x00, sim::FaultKind::TransportError},
        {"list read fails", 0x31, sim::FaultKind::TransportError},
        {"list read hangs", 0x31, sim::FaultKind::Hang},
    };
    AP_Instance[kPort].aPfResult.wBadCount = 0x4444;
    for (const auto& c : cases) {
        f.Faults(kPort).Clear();
        sim::FaultRule r;
        r.site = sim::FaultSite::Vendor;
        r.code = c.code;
        r.kind = c.kind;
        r.times = -1;
        f.Faults(kPort).Add(r);
        EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0)) << c.name;
        EXPECT_EQ(AP_Instance[kPort].aPfResult.wBadCount, 0x4444) << c.name;
    }
    // A stop during the gather's poll ends it.
    f.Faults(kPort).Clear();
    f.Ctrl(kPort).SetProgramBusyMs(UINT64_MAX);
    AP_INIState.TimeOut = 5000;
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, 0));
    EXPECT_TRUE(trace.Contains("GDP_PROG_GATHER fail!"));
}

TEST_F(PreformatDrive, AFailedBuildLeavesTheResultAndTheListIsTerminated) {
    // Every unit bad on one die: the early ratio fails the build.
    for (uint16_t b = 4; b < 128; ++b)
        Nand().SetBad({1, 0, 0}, b, sim::BadKind::Factory);
    AP_Instance[kPort].aPfResult.wTotalGoodBU = 0x1234;
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_Preformat(kPort, out, preformat::MODE_FACTORY_BAD));
    EXPECT_TRUE(trace.Contains("bRM_NewRemap fail!"));
    EXPECT_EQ(AP_Instance[kPort].aPfResult.wTotalGoodBU, 0x1234);
}

TEST(PreformatParamFill, PatchPlaneOnlyForItsParts) {
    SettingsReset reset;
    struct Case {
        const char* code;
        uint8_t setting, expect;
    } cases[] = {{"X497", 2, 2}, {"X397", 1, 1}, {"B58R", 3, 3}, {"B47R", 2, 0}, {"X497", 0, 0}};
    for (const auto& c : cases) {
        std::strcpy(AP_INIState.FlashUniName, c.code);
        AP_INIState.PatchPlane = c.setting;
        PreformatParam p;
        ASSERT_TRUE(VP_FillPreformatParam(4, p));
        EXPECT_EQ(p.PatchPlane, c.expect) << c.code;
        EXPECT_EQ(p.bInstance, 4);
    }
}

TEST(PreformatMode, WorkerModeFromTheSwitchesInTheirOrder) {
    SettingsReset reset;
    EXPECT_EQ(preformat::ModeFromSettings(), 0);
    AP_INIState.EnInheritRDT = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x20);
    AP_INIState.EnInheritFW = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x04);
    AP_INIState.EnFactoryBad = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x08);
    AP_INIState.EnEraseSearch = 1;
    EXPECT_EQ(preformat::ModeFromSettings(), 0x01);
}

} // namespace
} // namespace qd::test
