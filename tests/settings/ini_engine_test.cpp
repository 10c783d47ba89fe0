#include "qdlib/settings/ini_engine.h"

#include "settings_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace qd::settings;
using qd::test::ReadFileBytes;
using qd::test::WriteFileBytes;

namespace {

class IniEngineTest : public qd::test::SettingsTest {
  protected:
    void LoadMain(const std::string& text) {
        WriteFileBytes(Path("main.ini"), text);
        ASSERT_TRUE(LoadIniFile(Path("main.ini").string()));
    }
};

struct IntCase {
    const char* name;
    const char* text;
    const char* key;
    int32_t def;
    int32_t expected;
};

const IntCase kIntCases[] = {
    {"plain", "[S]\nA=5\n", "A", 7, 5},
    {"missing key gives default", "[S]\nB=5\n", "A", 7, 7},
    {"missing section gives default", "[T]\nA=5\n", "A", 7, 7},
    {"empty value gives default", "[S]\nA=\n", "A", 7, 7},
    {"blank after equals reads 0", "[S]\nA= 5\n", "A", 7, 0},
    {"blank before equals matches", "[S]\nA =5\n", "A", 7, 5},
    {"digits then letters", "[S]\nA=12abc\n", "A", 7, 12},
    {"negative", "[S]\nA=-12\n", "A", 7, -12},
    {"lone minus reads 0", "[S]\nA=-\n", "A", 7, 0},
    {"letters read 0", "[S]\nA=abc\n", "A", 7, 0},
    {"keys are case-sensitive", "[S]\na=5\n", "A", 7, 7},
    {"sections are case-sensitive", "[s]\nA=5\n", "A", 7, 7},
    {"exact key line beats a longer key above it", "[S]\nToolModeSetting=3\nToolMode=1\n", "ToolMode", 7, 1},
    {"exact key line with blanks beats a longer key", "[S]\nTimeOutX=3\nTimeOut \t=4\n", "TimeOut", 7, 4},
    {"prefix match when the exact key is missing", "[S]\nToolModeSetting=3\n", "ToolMode", 7, 3},
    {"only the first header is searched", "[S]\nA=1\n[T]\n[S]\nB=2\n", "B", 7, 7},
    {"a header ends the section", "[S]\nX=1\n[T]\nA=5\n", "A", 7, 7},
    {"empty lines do not end the section", "[S]\n\nX=1\n\nA=5\n", "A", 7, 5},
    {"first matching line wins", "[S]\nA=1\nA=2\n", "A", 7, 1},
    {"CR ignored", "[S]\r\nA=5\r\n", "A", 7, 5},
    {"a lone CR ends the line", "[S]\nA=1\r2\n", "A", 7, 1},
    {"lone CR line ends throughout", "[S]\rX=1\rA=5\r", "A", 7, 5},
    {"header with a trailing blank is not found", "[S] \nA=5\n", "A", 7, 7},
    {"header with a leading blank is not found", " [S]\nA=5\n", "A", 7, 7},
    {"last line without line end", "[S]\nA=5", "A", 7, 5},
    {"line without equals is no key line", "[S]\nA\nA=5\n", "A", 7, 5},
    {"value keeps the low 32 bits", "[S]\nA=4294967297\n", "A", 7, 1},
    {"value is everything after the first equals", "[S]\nA==5\n", "A", 7, 0},
};

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << c.name;
}

class IniIntTable : public IniEngineTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IniIntTable, Reads) {
    const IntCase& c = GetParam();
    LoadMain(c.text);
    EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "S", c.key, c.def), c.expected) << c.name;
    // The name-choosing form reads the same text for a settings file.
    EXPECT_EQ(Get_private_profile_int("S", c.key, c.def, "ZEDERE.ini"), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, IniIntTable, ::testing::ValuesIn(kIntCases));

struct HexCase {
    const char* name;
    const char* text;
    uint32_t def;
    uint32_t expected;
};

const HexCase kHexCases[] = {
    {"with prefix", "[S]\nA=0x1F\n", 9, 0x1F},
    {"upper-case digits", "[S]\nA=0xABCD\n", 9, 0xABCD},
    {"without prefix reads 0", "[S]\nA=1F\n", 9, 0},
    {"capital X reads 0", "[S]\nA=0X1F\n", 9, 0},
    {"missing gives default", "[S]\nB=0x1\n", 9, 9},
    {"empty reads 0", "[S]\nA=\n", 9, 0},
    {"prefix alone reads 0", "[S]\nA=0x\n", 9, 0},
    {"full 32 bits", "[S]\nA=0xFFFFFFFF\n", 9, 0xFFFFFFFF},
    {"digits then letters", "[S]\nA=0x1Fzz\n", 9, 0x1F},
    {"blank after prefix skipped", "[S]\nA=0x 1F\n", 9, 0x1F},
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class IniHexTable : public IniEngineTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(IniHexTable, Reads) {
    const HexCase& c = GetParam();
    LoadMain(c.text);
    EXPECT_EQ(Get_private_profile_hex(IniBuffer::Main, "S", "A", c.def), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, IniHexTable, ::testing::ValuesIn(kHexCases));

TEST_F(IniEngineTest, Int64ReadsDigitsWithoutSign) {
    LoadMain("[S]\nA=123456789012\nB=-5\nC=\nD=77x\n");
    EXPECT_EQ(Get_private_profile_int64("S", "A", 9), 123456789012);
    EXPECT_EQ(Get_private_profile_int64("S", "B", 9), 0);
    EXPECT_EQ(Get_private_profile_int64("S", "C", 9), 9);
    EXPECT_EQ(Get_private_profile_int64("S", "D", 9), 77);
    EXPECT_EQ(Get_private_profile_int64("S", "Missing", 9), 9);
}

TEST_F(IniEngineTest, StringsAreUntrimmedAndBounded) {
    LoadMain("[S]\nA= x y \nB=\nC=abcdef\n");
    char out[8];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "A", "def", out, sizeof out), 5);
    EXPECT_STREQ(out, " x y ");
    EXPECT_EQ(out[7], 0);

    EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "B", "def", out, sizeof out), 0)
        << "empty, not default";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "Missing", "def", out, sizeof out), 3);
    EXPECT_STREQ(out, "def");

    char small[4];
    EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "C", "", small, sizeof small), 3);
    EXPECT_STREQ(small, "abc");
}

struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

const WriteCase kWriteCases[] = {
    {"empty text", "", "S", "A", "1", "[S]\nA=1\n"},
    {"new section after an empty line", "[S]\nA=1\n", "T", "B", "2", "[S]\nA=1\n\n[T]\nB=2\n"},
    {"replace in place", "[S]\nA=1\nB=2\n", "S", "A", "9", "[S]\nA=9\nB=2\n"},
    {"value kept verbatim", "[S]\nA=1\n", "S", "A", " x ", "[S]\nA= x \n"},
    {"missing key at the empty line ending its section", "[S]\nA=1\n\n[T]\nX=1\n", "S", "B", "2",
     "[S]\nA=1\nB=2\n\n[T]\nX=1\n"},
    {"missing key at the end of the last section", "[S]\nA=1\n", "S", "B", "2", "[S]\nA=1\nB=2\n"},
    {"never a line of the next section", "[S]\nA=1\n[T]\nB=5\n", "S", "B", "2", "[S]\nA=1\nB=2\n[T]\nB=5\n"},
    {"exact key line before a longer key", "[S]\nToolModeSetting=3\nToolMode=1\n", "S", "ToolMode", "2",
     "[S]\nToolModeSetting=3\nToolMode=2\n"},
    {"exact key line with blanks", "[S]\nA=1\nTimeOut =3\n", "S", "TimeOut", "4", "[S]\nA=1\nTimeOut=4\n"},
    {"prefix line when the exact key is missing", "[S]\nToolModeSetting=3\n", "S", "ToolMode", "2",
     "[S]\nToolMode=2\n"},
    {"CR dropped on rewrite", "[S]\r\nA=1\r\n", "S", "A", "2", "[S]\nA=2\n"},
    {"header with trailing blank gets a second section", "[S] \nA=1\n", "S", "A", "2",
     "[S] \nA=1\n\n[S]\nA=2\n"},
    {"final header without line end is kept", "[S]\nA=1\n[T]", "T", "B", "2", "[S]\nA=1\n[T]\nB=2\n"},
    {"only the first header is written", "[S]\nA=1\n\n[S]\nB=1\n", "S", "B", "2",
     "[S]\nA=1\nB=2\n\n[S]\nB=1\n"},
    {"other lines survive", "x\n[S]\n;c\nA=1\n\n[U]\nq\n", "S", "A", "2", "x\n[S]\n;c\nA=2\n\n[U]\nq\n"},
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class IniWriteTable : public IniEngineTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IniWriteTable, Writes) {
    const WriteCase& c = GetParam();
    LoadMain(c.before);
    EXPECT_EQ(Write_private_profile_string(c.section, c.key, c.value), 1) << c.name;
    EXPECT_EQ(MainIniText(), c.after) << c.name;
    // What was written reads back.
    char out[64];
    Get_private_profile_string(IniBuffer::Main, c.section, c.key, "?", out, sizeof out);
    EXPECT_STREQ(out, c.value) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, IniWriteTable, ::testing::ValuesIn(kWriteCases));

TEST_F(IniEngineTest, IntegerWritersFormat) {
    LoadMain("");
    Write_private_profile_int("S", "A", -5);
    Write_private_profile_int64("S", "B", 18446744073709551615ull);
    EXPECT_EQ(MainIniText(), "[S]\nA=-5\nB=18446744073709551615\n");
}

TEST_F(IniEngineTest, ValueWithLineBreakIsRefused) {
    LoadMain("[S]\nA=1\n");
    EXPECT_EQ(Write_private_profile_string("S", "A", "2\n[X]"), 0);
    EXPECT_EQ(Write_private_profile_string("S", "A", "2\r"), 0);
    EXPECT_EQ(MainIniText(), "[S]\nA=1\n");
}

TEST_F(IniEngineTest, LongLinesHaveNoLimit) {
    const std::string longValue(5000, 'v');
    LoadMain("[S]\nA=" + longValue + "\n");
    std::string out(6000, '\0');
    EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "A", "", out.data(), out.size()), 5000);
    EXPECT_EQ(Write_private_profile_string("S", "B", longValue), 1);
    EXPECT_EQ(MainIniText(), "[S]\nA=" + longValue + "\nB=" + longValue + "\n");
}

TEST_F(IniEngineTest, FindSectionLeavesCursorAfterHeader) {
    LoadMain("[A]\nx=1\n[B]\ny=2\nz=3\n");
    ASSERT_TRUE(FindIniSection(IniBuffer::Main, "B"));
    std::string line;
    ASSERT_EQ(GetIniLine(IniBuffer::Main, line), 1);
    EXPECT_EQ(line, "y=2");
    EXPECT_FALSE(FindIniSection(IniBuffer::Main, "C"));
    EXPECT_FALSE(FindIniSection(IniBuffer::Main, "B "));
}

TEST_F(IniEngineTest, GetIniLineReturnsLastLineOnlyWhenItHoldsText) {
    std::string line;
    std::vector<std::string> lines;
    LoadMain("[H]\na\r\n\nb");
    ASSERT_TRUE(FindIniSection(IniBuffer::Main, "H"));
    while (GetIniLine(IniBuffer::Main, line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(GetIniLine(IniBuffer::Main, line), 0);
}

struct ChoiceCase {
    const char* path;
    IniLookup lookup;
    IniBuffer expected;
};

TEST(IniBufferChoice, FollowsTheFileNameOnly) {
    const ChoiceCase cases[] = {
        {"/opt/TMC tools/PCB/Para/mem/ZEDERE.ini", IniLookup::Int, IniBuffer::Main},
        {"/opt/TMC tools/PCB/Para/mem/ZEDERE.ini", IniLookup::StringOrHex, IniBuffer::Main},
        {"/opt/TMC tools/PCB/Para/mem/ZEDERE.ini", IniLookup::Section, IniBuffer::Main},
        {"C:\\TMC\\ZEDERE.ini", IniLookup::Int, IniBuffer::Main},
        {"/t/TMC1.ini", IniLookup::Int, IniBuffer::Tmc},
        {"/t/TMC1.ini", IniLookup::StringOrHex, IniBuffer::Tmc},
        {"/t/TMC.ini", IniLookup::Section, IniBuffer::Tmc},
        {"/t/TMC1.ini", IniLookup::Section, IniBuffer::Main},
        {"/t/PARA/Para_X.ini", IniLookup::Int, IniBuffer::Para},
        {"/t/PARA/Para_X.ini", IniLookup::Section, IniBuffer::Para},
        {"/t/PARA/Para_X.ini", IniLookup::StringOrHex, IniBuffer::Main},
        {"/t/SORT/mem.ini", IniLookup::StringOrHex, IniBuffer::Mem},
        {"/t/SORT/mem.ini", IniLookup::Section, IniBuffer::Mem},
        {"/t/SORT/mem.ini", IniLookup::Int, IniBuffer::Main},
        {"/t/PCBIni/PCB.ini", IniLookup::Int, IniBuffer::Pcb},
        {"/t/PCBIni/PCB.ini", IniLookup::StringOrHex, IniBuffer::Pcb},
        {"/t/PCBIni/PCB.ini", IniLookup::Section, IniBuffer::Main},
        {"/t/TMC.ini", IniLookup::Int64, IniBuffer::Main},
        {"/t/TMC.ini", IniLookup::Write, IniBuffer::Main},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseIniBuffer(c.lookup, c.path), c.expected) << c.path << " lookup " << int(c.lookup);
}

TEST_F(IniEngineTest, ReadOnlyBuffersAreSeparate) {
    WriteFileBytes(Path("TMC1.ini"), "[S]\nA=0x10\nB=3\n");
    WriteFileBytes(Path("PCB.ini"), "[S]\nA=0x20\nB=4\n");
    LoadMain("[S]\nA=0x30\nB=5\n");
    ASSERT_EQ(LoadTmcIniFile(Path("TMC1.ini").string()), 1);
    ASSERT_EQ(LoadPcbIniFile(Path("PCB.ini").string()), 1);
    EXPECT_EQ(Get_private_profile_hex("S", "A", 0, Path("TMC1.ini").string()), 0x10u);
    EXPECT_EQ(Get_private_profile_int("S", "B", 0, Path("PCB.ini").string()), 4);
    EXPECT_EQ(Get_private_profile_int("S", "B", 0, Path("ZEDERE.ini").string()), 5);
    EXPECT_EQ(LoadParaIniFile(Path("missing_Para.ini").string()), 0);
    EXPECT_EQ(Get_private_profile_int(IniBuffer::Para, "S", "B", 9), 9);
}

TEST_F(IniEngineTest, SaveWritesCrLfThroughARenameAndKeepsTheMode) {
    const auto file = Path("ZEDERE.ini");
    WriteFileBytes(file, "[S]\r\nA=1\r\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(LoadIniFile(file.string()));
    ASSERT_EQ(Write_private_profile_int("S", "B", 2), 1);
    std::string error;
    ASSERT_TRUE(SaveIniFile(file.string(), &error)) << error;
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\nA=1\r\nB=2\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Other writers change the settings file behind the engine (the port map,
// MESlog_path, the RDT colours): a save keeps every key the file holds, and a
// key another writer changed keeps the file's line unless the text's key was
// written since. The text itself keeps only its own keys.
TEST_F(IniEngineTest, SaveKeepsEveryKeyTheFileHolds) {
    const struct {
        const char* name;
        std::string loaded;       // the file as the engine loads it
        std::string other;        // the file after another writer
        std::vector<std::pair<const char*, const char*>> writes; // [S] keys written before the save
        std::string saved;
        std::string textAfter = {}; // the text after the save; empty: as before it
    } cases[] = {
        {"keys another writer added, in its order, where the writers put them",
         "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n",
         "[S]\r\nA=1\r\nP_1=3\r\nP_2=65535\r\nP_10=4\r\n\r\n[T]\r\nB=2\r\n\r\n[U]\r\nC=5\r\nD=6\r\n",
         {{"A", "7"}},
         "[S]\r\nA=7\r\nP_1=3\r\nP_2=65535\r\nP_10=4\r\n\r\n[T]\r\nB=2\r\n\r\n[U]\r\nC=5\r\nD=6\r\n"},
        {"sections another writer added, in its order",
         "[S]\r\nA=1\r\n", "[S]\r\nA=1\r\n[Z]\r\nE=1\r\n[U]\r\nC=5\r\n", {{"A", "7"}},
         "[S]\r\nA=7\r\n\r\n[Z]\r\nE=1\r\n\r\n[U]\r\nC=5\r\n"},
        {"a key changed by another writer keeps the file's value (and the text takes it)",
         "[S]\r\nA=1\r\nP=1\r\n", "[S]\r\nA=1\r\nP=2\r\n", {{"A", "7"}}, "[S]\r\nA=7\r\nP=2\r\n",
         "[S]\nA=7\nP=2\n"},
        {"a key written since wins over the file's",
         "[S]\r\nA=1\r\nP=1\r\n", "[S]\r\nA=1\r\nP=2\r\n", {{"P", "3"}}, "[S]\r\nA=1\r\nP=3\r\n"},
        {"a key of its own, not a longer key it begins",
         "[S]\r\nP_10=4\r\n", "[S]\r\nP_1=3\r\nP_10=4\r\n", {{"A", "7"}},
         "[S]\r\nP_10=4\r\nA=7\r\nP_1=3\r\n"},
        {"a file another writer made", "", "[S]\r\nP=2\r\n", {{"A", "7"}}, "[S]\r\nA=7\r\nP=2\r\n"},
        {"a byte-order mark and lone CRs in the other writer's file",
         "[S]\r\nA=1\r\n", "\xEF\xBB\xBF[S]\rA=1\rP=2\r", {{"A", "7"}}, "[S]\r\nA=7\r\nP=2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Path("ZEDERE.ini");
        std::filesystem::remove(file);
        if (!c.loaded.empty()) WriteFileBytes(file, c.loaded);
        ASSERT_TRUE(LoadIniFile(file.string()));
        WriteFileBytes(file, c.other);
        for (const auto& [key, value] : c.writes)
            ASSERT_EQ(Write_private_profile_string("S", key, value), 1);
        const std::string text = MainIniText();
        std::string error;
        ASSERT_TRUE(SaveIniFile(file.string(), &error)) << error;
        EXPECT_EQ(ReadFileBytes(file), c.saved);
        EXPECT_EQ(MainIniText(), c.textAfter.empty() ? text : c.textAfter) << "the save changed the text";
    }
}

// Key by key against the file as the text last matched it: a key another
// writer changed there since takes the file's line (text included) unless
// the text changed it since; where both changed it to different values the
// text's is saved and the merge says so. A write of the line a key already
// has is no change.
TEST_F(IniEngineTest, AKeyChangedOnlyByAnotherWriterIsTakenAndOneChangedByBothIsTold) {
    using Writes = std::vector<std::pair<const char*, const char*>>;
    using Keys = std::vector<std::string>; // "key mine theirs"
    const struct {
        const char* name;
        std::string loaded, other;
        Writes writes;
        std::string saved;
        Keys taken, kept;
    } cases[] = {
        {"one key, the other writer's", "[S]\r\nP=1\r\n", "[S]\r\nP=2\r\n", {}, "[S]\r\nP=2\r\n",
         {"P 1 2"}, {}},
        {"the same value written again is no change", "[S]\r\nP=1\r\nQ=1\r\n", "[S]\r\nP=2\r\nQ=1\r\n",
         {{"P", "1"}, {"Q", "1"}}, "[S]\r\nP=2\r\nQ=1\r\n", {"P 1 2"}, {}},
        {"changed here and back", "[S]\r\nP=1\r\n", "[S]\r\nP=2\r\n", {{"P", "3"}, {"P", "1"}},
         "[S]\r\nP=2\r\n", {"P 1 2"}, {}},
        {"changed here only", "[S]\r\nP=1\r\nQ=1\r\n", "[S]\r\nP=1\r\nQ=1\r\n", {{"P", "3"}},
         "[S]\r\nP=3\r\nQ=1\r\n", {}, {}},
        {"changed in both, to different values", "[S]\r\nP=1\r\nQ=1\r\n", "[S]\r\nP=2\r\nQ=2\r\n",
         {{"P", "3"}}, "[S]\r\nP=3\r\nQ=2\r\n", {"Q 1 2"}, {"P 3 2"}},
        {"changed in both, to one value", "[S]\r\nP=1\r\n", "[S]\r\nP=3\r\n", {{"P", "3"}},
         "[S]\r\nP=3\r\n", {}, {}},
        {"a key both added", "[S]\r\nQ=1\r\n", "[S]\r\nQ=1\r\nP=2\r\n", {{"P", "3"}},
         "[S]\r\nQ=1\r\nP=3\r\n", {}, {"P 3 2"}},
        {"nothing changed", "[S]\r\nP=1\r\n", "[S]\r\nP=1\r\n", {}, "[S]\r\nP=1\r\n", {}, {}},
    };
    auto keys = [](const std::vector<MergedKey>& list) {
        Keys out;
        for (const MergedKey& k : list) {
            EXPECT_EQ(k.section, "S");
            out.push_back(k.key + " " + k.mine + " " + k.theirs);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Path("ZEDERE.ini");
        WriteFileBytes(file, c.loaded);
        ASSERT_TRUE(LoadIniFile(file.string()));
        WriteFileBytes(file, c.other);
        for (const auto& [key, value] : c.writes)
            ASSERT_EQ(Write_private_profile_string("S", key, value), 1);
        std::string error;
        ASSERT_TRUE(SaveIniFile(file.string(), &error)) << error;
        EXPECT_EQ(ReadFileBytes(file), c.saved);
        const SaveMerge merge = TakeLastSaveMerge();
        EXPECT_EQ(keys(merge.taken), c.taken);
        EXPECT_EQ(keys(merge.kept), c.kept);
        EXPECT_TRUE(TakeLastSaveMerge().taken.empty()) << "told twice";
        // The text holds what it saved: a second save with the file as it
        // stands changes nothing and tells nothing.
        ASSERT_TRUE(SaveIniFile(file.string(), &error)) << error;
        EXPECT_EQ(ReadFileBytes(file), c.saved);
        const SaveMerge again = TakeLastSaveMerge();
        EXPECT_TRUE(again.taken.empty() && again.kept.empty());
        // Measured from that save: the other writer's next change is taken.
        WriteFileBytes(file, "[S]\r\nP=9\r\n");
        ASSERT_TRUE(SaveIniFile(file.string(), &error)) << error;
        EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "S", "P", -1), 9);
    }
}

// What counts as changed by another writer is measured from the last save
// into that very file: a key written before it, and not since, takes a
// newer value from the file; a file the text never matched gives none.
TEST_F(IniEngineTest, AKeyIsNewerInTheFileOnlyAfterTheTextMatchedThatFile) {
    const auto a = Path("ZEDERE.ini");
    const auto b = Path("other.ini");
    WriteFileBytes(a, "[S]\r\nP=1\r\n");
    ASSERT_TRUE(LoadIniFile(a.string()));
    ASSERT_EQ(Write_private_profile_string("S", "P", "3"), 1);
    ASSERT_TRUE(SaveIniFile(a.string()));
    WriteFileBytes(a, "[S]\r\nP=4\r\n");
    ASSERT_EQ(Write_private_profile_string("S", "Q", "1"), 1);
    ASSERT_TRUE(SaveIniFile(a.string()));
    EXPECT_EQ(ReadFileBytes(a), "[S]\r\nP=4\r\nQ=1\r\n");

    // Another file: its keys stay, the text's values win (P as the text
    // took it from the first file).
    WriteFileBytes(b, "[S]\r\nP=9\r\nX=1\r\n");
    ASSERT_TRUE(SaveIniFile(b.string()));
    EXPECT_EQ(ReadFileBytes(b), "[S]\r\nP=4\r\nQ=1\r\nX=1\r\n");
    // Saved into once, it is a file the text matched.
    WriteFileBytes(b, "[S]\r\nP=7\r\nQ=1\r\nX=1\r\n");
    ASSERT_TRUE(SaveIniFile(b.string()));
    EXPECT_EQ(ReadFileBytes(b), "[S]\r\nP=7\r\nQ=1\r\nX=1\r\n");
    // A load starts anew: the other file no longer counts as matched.
    ASSERT_TRUE(LoadIniFile(a.string()));
    WriteFileBytes(b, "[S]\r\nP=8\r\n");
    ASSERT_TRUE(SaveIniFile(b.string()));
    EXPECT_EQ(ReadFileBytes(b), "[S]\r\nP=4\r\nQ=1\r\n");
}

// A long run of writes compacts the text's line store: each line keeps the
// number of the write that put it, so after the compaction a key written
// since the last save still wins over another writer's value in the file,
// and a key not written since still takes it.
TEST_F(IniEngineTest, ALineKeepsItsWriteNumberThroughTheStoresCompaction) {
    const auto file = Path("ZEDERE.ini");
    WriteFileBytes(file, "[S]\r\nP=1\r\nQ=1\r\n\r\n[T]\r\nN=0\r\n");
    ASSERT_TRUE(LoadIniFile(file.string()));
    ASSERT_TRUE(SaveIniFile(file.string()));
    ASSERT_EQ(Write_private_profile_string("S", "P", "3"), 1);
    WriteFileBytes(file, "[S]\r\nP=2\r\nQ=2\r\n\r\n[T]\r\nN=0\r\n");
    // Many times the text's own size: the store is compacted on the way.
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(Write_private_profile_string("T", "N", std::string(64, static_cast<char>('a' + i % 26))), 1);
    ASSERT_TRUE(SaveIniFile(file.string()));
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\nP=3\r\nQ=2\r\n\r\n[T]\r\nN=" + std::string(64, 'j') + "\r\n");
}

// A merge that would outgrow the engine's limit saves nothing.
TEST_F(IniEngineTest, AMergeOverTheLimitIsRefused) {
    const auto file = Path("ZEDERE.ini");
    const std::string big(kMaxIniFileSize / 3, 'v');
    WriteFileBytes(file, "[S]\r\nA=" + big + "\r\n");
    ASSERT_TRUE(LoadIniFile(file.string()));
    const std::string other = "[S]\r\nA=" + big + "\r\nB=" + big + "\r\n";
    WriteFileBytes(file, other);
    ASSERT_EQ(Write_private_profile_string("S", "C", std::string(kMaxIniFileSize / 2, 'w')), 1);
    std::string error;
    EXPECT_FALSE(SaveIniFile(file.string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadFileBytes(file), other);
}

TEST_F(IniEngineTest, SaveKeepsASymlinkALink) {
    const auto real = Path("real.ini");
    const auto link = Path("ZEDERE.ini");
    WriteFileBytes(real, "[S]\r\nA=1\r\n");
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(LoadIniFile(link.string()));
    ASSERT_EQ(Write_private_profile_int("S", "A", 3), 1);
    ASSERT_TRUE(SaveIniFile(link.string()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(real), "[S]\r\nA=3\r\n");
}

TEST_F(IniEngineTest, SaveFailureIsReported) {
    LoadMain("[S]\nA=1\n");
    ASSERT_EQ(Write_private_profile_int("S", "A", 2), 1);
    std::string error;
    EXPECT_FALSE(SaveIniFile(Path("no/such/folder/ZEDERE.ini").string(), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(IniEngineTest, MissingFileLoadsEmptyAndCanBeCreated) {
    const auto file = Path("ZEDERE.ini");
    ASSERT_TRUE(LoadIniFile(file.string()));
    EXPECT_EQ(MainIniText(), "");
    EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "S", "A", 4), 4);
    ASSERT_EQ(Write_private_profile_int("S", "A", 2), 1);
    ASSERT_TRUE(SaveIniFile(file.string()));
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\nA=2\r\n");
}

struct RefusedCase {
    const char* name;
    std::string bytes;
};

TEST_F(IniEngineTest, UnusableFilesAreRefusedAndNeverSavedOver) {
    const RefusedCase cases[] = {
        {"too large", "[S]\nA=1\n" + std::string(kMaxIniFileSize, 'x')},
        {"NUL byte", std::string("[S]\nA=1\n\0B=2\n", 13)},
    };
    for (const auto& c : cases) {
        const auto file = Path("ZEDERE.ini");
        WriteFileBytes(file, c.bytes);
        std::string error;
        EXPECT_FALSE(LoadIniFile(file.string(), &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_TRUE(MainIniRefused()) << c.name;
        EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "S", "A", 9), 9) << c.name;
        EXPECT_EQ(Write_private_profile_int("S", "A", 2), 0) << c.name;
        EXPECT_FALSE(SaveIniFile(file.string(), &error)) << c.name;
        EXPECT_EQ(ReadFileBytes(file), c.bytes) << c.name;
        EXPECT_EQ(LoadTmcIniFile(file.string()), 0) << c.name;
    }
    // A good load lifts the refusal.
    WriteFileBytes(Path("good.ini"), "[S]\nA=1\n");
    EXPECT_TRUE(LoadIniFile(Path("good.ini").string()));
    EXPECT_FALSE(MainIniRefused());
}

// A byte-order mark is no part of the first line and is written back; a
// lone CR ends a line; the line reader walks the same lines.
TEST_F(IniEngineTest, AByteOrderMarkAndLoneCrsAreLineRules) {
    const struct {
        const char* name;
        std::string bytes;
        bool bom;
    } cases[] = {{"BOM, CR LF", "\xEF\xBB\xBF[S]\r\nA=1\r\n[T]\r\nB=2\r\n", true},
                 {"CR only", "[S]\rA=1\r[T]\rB=2\r", false},
                 {"BOM, CR only", "\xEF\xBB\xBF[S]\rA=1\r[T]\rB=2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Path("bom.ini");
        WriteFileBytes(file, c.bytes);
        ASSERT_TRUE(LoadIniFile(file.string()));
        EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "S", "A", 9), 1);
        EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "T", "B", 9), 2);
        ASSERT_TRUE(FindIniSection(IniBuffer::Main, "T"));
        std::string line;
        ASSERT_EQ(GetIniLine(IniBuffer::Main, line), 1);
        EXPECT_EQ(line, "B=2");
        ASSERT_EQ(Write_private_profile_int("S", "A", 7), 1);
        ASSERT_TRUE(SaveIniFile(file.string()));
        const std::string saved = ReadFileBytes(file);
        EXPECT_EQ(saved, std::string(c.bom ? "\xEF\xBB\xBF" : "") + "[S]\r\nA=7\r\n[T]\r\nB=2\r\n");
    }
}

// Long lines and runs of line ends: a CR before LF is dropped, any other CR
// ends a line (CR CR LF is an empty line), a CR at the very end too.
TEST_F(IniEngineTest, LongLinesAndRunsOfCrsAreLines) {
    const std::string a(300, 'a'), b(5000, 'b');
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines; // of [T], as the line reader returns them
    } cases[] = {
        {"CR LF", "[S]\r\nA=" + a + "\r\nB=" + b + "\r\n[T]\r\nx\r\ny\r\n", {"x", "y"}},
        {"lone CRs", "[S]\rA=" + a + "\rB=" + b + "\r[T]\rx\ry\r", {"x", "y"}},
        {"CR CR LF is an empty line", "[S]\nA=" + a + "\r\r\nB=" + b + "\n[T]\nx\r\r\ny\r", {"x", "", "y"}},
        {"CR at the very end", "[S]\nA=" + a + "\nB=" + b + "\n[T]\nx\ny\r", {"x", "y"}},
        {"no line end at the end", "[S]\nA=" + a + "\nB=" + b + "\n[T]\r\nx\ry", {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadMain(c.bytes);
        std::vector<char> out(6000);
        EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "A", "-", out.data(), out.size()), 300);
        EXPECT_EQ(std::string(out.data()), a);
        EXPECT_EQ(Get_private_profile_string(IniBuffer::Main, "S", "B", "-", out.data(), out.size()), 5000);
        EXPECT_EQ(std::string(out.data()), b);
        ASSERT_TRUE(FindIniSection(IniBuffer::Main, "T"));
        std::vector<std::string> lines;
        for (std::string line; GetIniLine(IniBuffer::Main, line) == 1;)
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(IniEngineTest, FolderIsRefused) {
    std::filesystem::create_directory(Path("dir.ini"));
    EXPECT_FALSE(LoadIniFile(Path("dir.ini").string()));
    EXPECT_TRUE(MainIniRefused());
}

TEST_F(IniEngineTest, UnreadableFileIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const auto file = Path("ZEDERE.ini");
    WriteFileBytes(file, "[S]\nA=1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_FALSE(LoadIniFile(file.string()));
    EXPECT_FALSE(SaveIniFile(file.string()));
}

TEST_F(IniEngineTest, WriteThatOutgrowsTheLimitIsRefused) {
    LoadMain("[S]\nA=1\n");
    const std::string huge(kMaxIniFileSize, 'v');
    EXPECT_EQ(Write_private_profile_string("S", "B", huge), 0);
    EXPECT_EQ(MainIniText(), "[S]\nA=1\n");
}

} // namespace
