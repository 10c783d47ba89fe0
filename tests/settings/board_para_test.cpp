/*
 * Feeds short INI texts to ReadPcbIni and ReadParaIni and checks the values, defaults and failures
 * that result. Both fixtures write the text to a real file and parse it from there. The board
 * tests then look at the layout in AP_INIState, the parameter tests at ReadPara and the returned
 * code. The parameter tests set AP_INIState.bDieNumCount before reading, because it selects the
 * [PARA_n] section.
 */
#include "qdlib/settings/board_file.h"
#include "qdlib/settings/para_file.h"

#include "flash_setup_fixture.h"
#include "tests/support/trace_capture.h"

using qd::test::WriteFileBytes;

namespace {

class BoardFileTest : public qd::test::FlashSetupTest {
  protected:
    // Each call overwrites the same file and parses into the same global layout, so a test can
    // load a good text first and see what a later one changes.
    bool Read(const std::string& text, std::string* error = nullptr) {
        std::filesystem::create_directories(Path("PCB_X"));
        const auto p = Path("PCB_X") / "PCB.ini";
        WriteFileBytes(p, text);
        return ReadPcbIni(p.string(), error);
    }
};

TEST_F(BoardFileTest, PackagesMapAndSizes) {
    qd::test::TraceCapture trace;
    ASSERT_TRUE(Read("[Setting]\r\nU1=W120_H80_T10_L15_M1\r\nU2=NA\r\nU4=X5_W7\r\nCH0CE1=U7\r\nCH1CE0=NA\r\n"
                     "CH2CE0=NAND\r\nTopWidth=500\r\n"));
    const PCB_PART& p1 = AP_INIState.PcbPart[0];
    EXPECT_EQ(p1.W, 120);
    EXPECT_EQ(p1.H, 80);
    EXPECT_EQ(p1.T, 10);
    EXPECT_EQ(p1.L, 15);
    EXPECT_EQ(p1.M, 1);
    // Packages are numbered from 1 but stored from 0. An unset value is all ones in its field's
    // width: 0xFFFF for W, 0xFF for M.
    for (int n : {1, 2}) { // U2=NA and a missing U3
        EXPECT_EQ(AP_INIState.PcbPart[n].W, 0xFFFF);
        EXPECT_EQ(AP_INIState.PcbPart[n].M, 0xFF);
    }
    EXPECT_EQ(AP_INIState.PcbPart[3].W, 7);
    EXPECT_EQ(AP_INIState.PcbPart[3].H, 0xFFFF);
    // An unknown letter is traced and passed over; the W7 after it is still read.
    EXPECT_TRUE(trace.Contains("######### - X5\n"));
    // Indexed by channel, then CE, and holding the package number as written, so U7 stays 7. NA,
    // NAND and a missing key all end as 0xFF.
    EXPECT_EQ(AP_INIState.PcbCeMap[0][1], 7);
    EXPECT_EQ(AP_INIState.PcbCeMap[0][0], 0xFF);
    EXPECT_EQ(AP_INIState.PcbCeMap[1][0], 0xFF);
    EXPECT_EQ(AP_INIState.PcbCeMap[2][0], 0xFF);
    EXPECT_EQ(AP_INIState.TopWidth, 500);
    EXPECT_EQ(AP_INIState.TopHeight, 100);
    EXPECT_EQ(AP_INIState.BottomWidth, 360);
}

TEST_F(BoardFileTest, BadValuesRefuseTheFileAndLeaveTheLayout) {
    // Gives the layout known values, 1 and 2, that each refused file below must leave alone.
    ASSERT_TRUE(Read("[Setting]\nU1=W1\nCH0CE0=U2\n"));
    // Trailing text, a letter without digits, numbers too large to hold, package numbers 0, 9 and
    // 12, and a value without the U are each refused. The error has to name the key.
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"[Setting]\nU1=W12x\n", "U1"},
        {"[Setting]\nU2=H\n", "U2"},
        {"[Setting]\nU3=W99999999999\n", "U3"},
        {"[Setting]\nU1=W1_L999999999999999999999999999999999999999999999999999999999999999999999\n", "U1"},
        {"[Setting]\nCH0CE0=U9\n", "CH0CE0"},
        {"[Setting]\nCH3CE2=U0\n", "CH3CE2"},
        {"[Setting]\nCH7CE3=U12\n", "CH7CE3"},
        {"[Setting]\nCH1CE1=X\n", "CH1CE1"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Read(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
        EXPECT_EQ(AP_INIState.PcbPart[0].W, 1);
        EXPECT_EQ(AP_INIState.PcbCeMap[0][0], 2);
    }
}

TEST_F(BoardFileTest, MissingFileGivesDefaults) {
    std::string error;
    // Unlike a file with a bad value, a missing one does reset the layout to defaults, although
    // the call also returns false.
    EXPECT_FALSE(ReadPcbIni(Path("PCB_none/PCB.ini").string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(AP_INIState.PcbPart[7].T, 0xFFFF);
    EXPECT_EQ(AP_INIState.PcbCeMap[7][3], 0xFF);
    EXPECT_EQ(AP_INIState.BottomHeight, 100);
}

class ParaFileTest : public qd::test::FlashSetupTest {
  protected:
    // The file name is part of the input: without "Para" in it, the section is looked for
    // elsewhere.
    int Read(const std::string& name, const std::string& text) {
        const auto p = Path(name);
        WriteFileBytes(p, text);
        return ReadParaIni(p.string(), ReadPara);
    }
};

TEST_F(ParaFileTest, SectionOfTheDieCountIsReadAndScaled) {
    // Selects [PARA_4], so the 9 under [PARA_2] must not show up in TABLE_BU.
    AP_INIState.bDieNumCount = 4;
    ASSERT_EQ(Read("Para_T.ini",
                   "[PARA_2]\nTABLE_BU=9\n[PARA_4]\nTABLE_BU=3\nREAD_DISTURB0=20000\nPE_CNT_THR0=300\n"
                   "READ_DISTURB_SLC=70000\nSUPER_DIE_GROUP=3\nRMP_PARTIAL_THR=99\n"
                   "RMP_ALL_GOOD_BLOCK_THR=999\nCAPACITY=70000\n"),
              READ_PARA_OK);
    EXPECT_EQ(ReadPara.TABLE_BU, 3);
    // Stored scaled down, and not by one common factor: 20000, 300 and 70000 all end as 2.
    EXPECT_EQ(ReadPara.READ_DISTURB0, 2);
    EXPECT_EQ(ReadPara.PE_CNT_THR0, 2);
    EXPECT_EQ(ReadPara.READ_DISTURB_SLC, 2);
    // A group of 3 is stored as 4; the next test shows 1 and 2 kept as they are.
    EXPECT_EQ(ReadPara.SUPER_DIE_GROUP, 4);
    // 99 and 999 are still accepted; 100 and 1000 in the next test are not.
    EXPECT_EQ(ReadPara.RMP_PARTIAL_THR, 99);
    EXPECT_EQ(ReadPara.RMP_ALL_GOOD_BLOCK_THR, 999);
    // Only the low 16 bits are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(ReadPara.CAPACITY, 70000 & 0xFFFF);
    EXPECT_EQ(ReadPara.ROLL_RATE, 10); // defaults for missing keys
    EXPECT_EQ(ReadPara.PAGE_RAID_RATE, 64);
    EXPECT_EQ(ReadPara.SYS_BU, 2);
    EXPECT_EQ(ReadPara.QBT_BU, 3);
}

TEST_F(ParaFileTest, ClampsAndSuperDieGroups) {
    AP_INIState.bDieNumCount = 1;
    // A threshold out of range falls back to its default instead of the nearest limit: 100 gives
    // 25, not 99, and so does -1. A group of 0 becomes 1.
    const struct {
        const char* body;
        uint8_t superDie;
        uint16_t partial, allGood;
    } cases[] = {{"SUPER_DIE_GROUP=0\nRMP_PARTIAL_THR=100\nRMP_ALL_GOOD_BLOCK_THR=1000\n", 1, 25, 600},
                 {"SUPER_DIE_GROUP=2\n", 2, 25, 600},
                 {"SUPER_DIE_GROUP=1\nRMP_PARTIAL_THR=-1\n", 1, 25, 600}};
    for (const auto& c : cases) {
        qd::test::TraceCapture trace;
        ASSERT_EQ(Read("Para_C.ini", std::string("[PARA_1]\n") + c.body), READ_PARA_OK);
        EXPECT_EQ(ReadPara.SUPER_DIE_GROUP, c.superDie) << c.body;
        EXPECT_EQ(ReadPara.RMP_PARTIAL_THR, c.partial) << c.body;
        EXPECT_EQ(ReadPara.RMP_ALL_GOOD_BLOCK_THR, c.allGood) << c.body;
    }
}

TEST_F(ParaFileTest, ResultCodes) {
    AP_INIState.bDieNumCount = 4;
    // A marker value: an empty path returns before touching the record, while a missing section
    // resets it to defaults, with TABLE_BU at 0.
    ReadPara.TABLE_BU = 77;
    EXPECT_EQ(ReadParaIni("", ReadPara), READ_PARA_EMPTY_PATH);
    EXPECT_EQ(ReadPara.TABLE_BU, 77);

    qd::test::TraceCapture trace;
    EXPECT_EQ(Read("Para_2only.ini", "[PARA_2]\nTABLE_BU=9\n"), READ_PARA_NO_SECTION);
    EXPECT_EQ(ReadPara.TABLE_BU, 0);
    EXPECT_TRUE(trace.Contains("ReadPara INI PARA_4  (X) - Load default value\n"));
    // The name lacks "Para": the section is sought in the settings text.
    EXPECT_EQ(Read("die_params.ini", "[PARA_4]\nTABLE_BU=9\n"), READ_PARA_NO_SECTION);
    // A file that cannot be loaded has its own code, and the defaults are still in place
    // afterwards.
    EXPECT_EQ(ReadParaIni(Path("Para_missing.ini").string(), ReadPara), READ_PARA_LOAD_FAIL);
    EXPECT_TRUE(trace.Contains("Load Para To Buffer Fail\r"));
    EXPECT_EQ(ReadPara.ROLL_RATE, 10);

    // A count of two digits must form the section name whole, as PARA_12.
    AP_INIState.bDieNumCount = 12;
    EXPECT_EQ(Read("Para_12.ini", "[PARA_12]\nTABLE_BU=5\n"), READ_PARA_OK);
    EXPECT_EQ(ReadPara.TABLE_BU, 5);
}

} // namespace
