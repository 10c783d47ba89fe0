// The engine answers lookups from an index of each loaded text (first header
// of every section, the lines of the text) and edits that index on every
// write. These tests check what an index can get wrong: the first header
// only, exact key before prefix, positions after writes that added lines or
// changed their lengths, lines no rule treats specially, case and CR LF.
#include "qdlib/settings/ini_engine.h"

#include "settings_fixture.h"

#include <optional>
#include <random>

using namespace qd::settings;
using qd::test::WriteFileBytes;

namespace {

// Passed as the default of a read, so a key that is not found comes back as this text. No value in
// the tests may equal it, or a hit would look like a miss.
constexpr const char* kMissing = "<missing>";

// Steps of a case run in order on one loaded text, so a read sees what all the writes before it
// left behind.
struct Step {
    enum Kind { Write, Read } kind;
    const char* section;
    const char* key;
    // Write: the value; Read: the value expected, kMissing when the key is
    // not found.
    const char* text;
};

struct IndexCase {
    const char* name;
    const char* before;
    std::vector<Step> steps;
    // The text after the steps; nullptr when only the reads matter.
    const char* after;
};

Step W(const char* s, const char* k, const char* v) {
    return {Step::Write, s, k, v};
}
Step R(const char* s, const char* k, const char* expected) {
    return {Step::Read, s, k, expected};
}

// The "[X" case is the least obvious: writing key "[X" with value "]" stores the line "[X=]",
// which is the header of section "X=". It also ends [S], so the later write of B goes in above it,
// and a read of "[X" in S finds nothing.
const IndexCase kIndexCases[] = {
    {"duplicate section: only the first header counts",
     "[S]\nA=1\n\n[T]\nX=1\n\n[S]\nA=2\nB=3\n",
     {R("S", "A", "1"), R("S", "B", kMissing), W("S", "B", "4"), R("S", "B", "4"), R("T", "X", "1")},
     "[S]\nA=1\nB=4\n\n[T]\nX=1\n\n[S]\nA=2\nB=3\n"},
    {"duplicate section stays second after lines are inserted above it",
     "[S]\nA=1\n\n[S]\nC=9\n",
     {W("S", "B", "2"), W("S", "C", "3"), R("S", "C", "3"), R("S", "B", "2")},
     "[S]\nA=1\nB=2\nC=3\n\n[S]\nC=9\n"},
    {"key that is a prefix of another: exact line first, wherever it stands",
     "[S]\nToolModeSetting=3\nToolMode=1\nTool=7\n",
     {R("S", "ToolMode", "1"), R("S", "ToolModeSetting", "3"), R("S", "Tool", "7"), R("S", "ToolM", "3"),
      W("S", "ToolMode", "5"), R("S", "ToolModeSetting", "3"), R("S", "ToolMode", "5")},
     "[S]\nToolModeSetting=3\nToolMode=5\nTool=7\n"},
    {"blanks before '=', and of several prefix lines the first in the file",
     "[S]\nBz=1\nBa=2\nA \t=3\nAb =4\n[T]\nB=9\n",
     {R("S", "B", "1"), R("S", "Ba", "2"), R("S", "A", "3"), R("S", "Ab", "4"), R("S", "Bb", kMissing),
      W("S", "Bzz", "5"), R("S", "Bz", "1"), R("S", "Bzz", "5"), R("T", "B", "9")},
     nullptr},
    {"prefix line is replaced when the exact key is missing",
     "[S]\nTimeOutMs=3\n",
     {R("S", "TimeOut", "3"), W("S", "TimeOut", "4"), R("S", "TimeOutMs", kMissing), R("S", "TimeOut", "4")},
     "[S]\nTimeOut=4\n"},
    {"positions after writes that changed line lengths",
     "[A]\nK1=1\nK2=2\n\n[B]\nK1=b1\nK3=b3\n\n[C]\nK=c\n",
     {W("A", "K1", "a much longer value than before"), W("A", "K2", ""), W("B", "K2", "new"),
      W("A", "K9", "9"), R("A", "K1", "a much longer value than before"), R("A", "K2", ""), R("A", "K9", "9"),
      R("B", "K1", "b1"), R("B", "K2", "new"), R("B", "K3", "b3"), R("C", "K", "c"), W("C", "K", "cc"),
      W("D", "K", "d"), W("C", "L", "l"), R("D", "K", "d"), R("C", "L", "l")},
     "[A]\nK1=a much longer value than "
     "before\nK2=\nK9=9\n\n[B]\nK1=b1\nK3=b3\nK2=new\n\n[C]\nK=cc\nL=l\n\n[D]\n"
     "K=d\n"},
    {"comment-like lines are ordinary candidate key lines",
     "[S]\n;A=1\n#B=2\nA=3\n",
     {R("S", "A", "3"), R("S", ";A", "1"), R("S", "#B", "2"), R("S", "B", kMissing), W("S", "B", "4")},
     "[S]\n;A=1\n#B=2\nA=3\nB=4\n"},
    {"a line beginning with a bracket ends the section",
     "[S]\nA=1\n[not a header\nB=2\n",
     {R("S", "B", kMissing), W("S", "B", "3"), R("S", "B", "3")},
     "[S]\nA=1\nB=3\n[not a header\nB=2\n"},
    {"case-sensitive sections and keys",
     "[s]\na=1\n\n[S]\nA=2\n",
     {R("S", "a", kMissing), R("s", "A", kMissing), R("s", "a", "1"), R("S", "A", "2"), W("s", "A", "3"),
      R("S", "A", "2"), R("s", "A", "3"), R("s", "a", "1")},
     "[s]\na=1\nA=3\n\n[S]\nA=2\n"},
    {"CR LF and lone CR line ends: both end a line, a write drops them",
     "[S]\r\nA=1\r\n\r\n[T]\rB=2\r",
     {R("S", "A", "1"), R("T", "B", "2"), W("S", "C", "3"), R("T", "B", "2"), R("S", "C", "3")},
     "[S]\nA=1\nC=3\n\n[T]\nB=2\n"},
    {"key line that reads as a header is indexed",
     "[S]\nA=1\n",
     {W("S", "[X", "]"), W("X=", "K", "1"), R("X=", "K", "1"), W("S", "B", "2"), R("S", "[X", kMissing)},
     "[S]\nA=1\nB=2\n[X=]\nK=1\n"},
    {"section appended to a text without a final line end",
     "[S]\nA=1",
     {W("T", "B", "2"), R("S", "A", "1"), R("T", "B", "2")},
     "[S]\nA=1\n\n[T]\nB=2\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IndexCase. A failure then shows the case name instead of the raw bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os) {
    *os << c.name;
}

class IniIndexTable : public qd::test::SettingsTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IniIndexTable, MatchesTheRules) {
    const IndexCase& c = GetParam();
    WriteFileBytes(Path("ZEDERE.ini"), c.before);
    ASSERT_TRUE(LoadIniFile(Path("ZEDERE.ini").string()));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        if (s.kind == Step::Write) {
            // A failed write ends the case, since the steps after it rely on its result. A wrong
            // read below is only recorded and the remaining steps still run.
            ASSERT_EQ(Write_private_profile_string(s.section, s.key, s.text), 1) << c.name << " step " << i;
        } else {
            // Must hold the longest value read back plus its terminator; "a much longer value than
            // before" takes 32 bytes. A longer value in the table needs a larger buffer.
            char out[64];
            Get_private_profile_string(IniBuffer::Main, s.section, s.key, kMissing, out, sizeof out);
            EXPECT_STREQ(out, s.text) << c.name << " step " << i << " [" << s.section << "] " << s.key;
        }
    }
    // Comparing the whole text catches damage to lines that no read step asks for.
    if (c.after) {
        EXPECT_EQ(MainIniText(), c.after) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Index, IniIndexTable, ::testing::ValuesIn(kIndexCases));

// The same rules applied by rescanning the whole text on every call, as the
// engine did before it kept an index: the oracle for the random runs below.
namespace rescan {

// Line ends are separators that leave no trace: "a\n" and "a" both give one line, while "a\n\n"
// gives "a" and an empty line. The lines are copies, so they outlive changes to the text.
std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // A line ends at LF, at CR LF and at a lone CR.
    while (pos < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        lines.emplace_back(text.substr(pos, end - pos));
        // For "A\r\nB" the CR is at 1 and the next line starts at 3. The size test comes before
        // the look at the next byte because a CR may be the last byte of the text.
        pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

// The key must be followed by blanks or nothing and then "=". Key "K" matches "K =2" but not
// "KX=3", where the scan stops at "X".
bool Exact(std::string_view line, std::string_view key) {
    // substr clamps its length, so a line shorter than the key compares unequal instead of
    // throwing.
    if (line.substr(0, key.size()) != key) return false;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == '=';
}

// The "=" may stand anywhere in the line, so "KXY=4" answers for "KX", while a bare "K" without
// "=" answers for nothing.
bool Prefix(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key && line.find('=') != std::string_view::npos;
}

// Index of the key's line (exact first), the section's first empty line and
// its end; header < 0 when the section is missing.
struct Place {
    // The three signed fields use -1 for "not found", so test them for >= 0 before casting to an
    // index.
    long header = -1;
    long line = -1;
    long empty = -1;
    // One past the section's last line, which is either the next line starting with "[" or the
    // line count. It means something only when header is >= 0.
    std::size_t end = 0;
};

Place Find(const std::vector<std::string>& lines, std::string_view section, std::string_view key) {
    Place p;
    // The whole line must equal this text. "[A] " with its trailing blank is no header of A, yet
    // it still ends the section above it.
    const std::string header = "[" + std::string(section) + "]";
    for (std::size_t i = 0; i < lines.size() && p.header < 0; ++i)
        if (lines[i] == header) p.header = static_cast<long>(i);
    if (p.header < 0) return p;
    long prefix = -1, exact = -1;
    std::size_t i = static_cast<std::size_t>(p.header) + 1;
    // The loop does not stop at a match, because an exact line may follow a prefix line and the
    // section's end is needed for inserts. The empty() test must come first to guard the access to
    // the first character.
    for (; i < lines.size() && (lines[i].empty() || lines[i][0] != '['); ++i) {
        if (exact < 0 && Exact(lines[i], key)) exact = static_cast<long>(i);
        if (prefix < 0 && Prefix(lines[i], key)) prefix = static_cast<long>(i);
        if (p.empty < 0 && lines[i].empty()) p.empty = static_cast<long>(i);
    }
    p.line = exact >= 0 ? exact : prefix;
    p.end = i;
    return p;
}

// nullopt means that no line matched, which keeps a missing key apart from "L=", whose value is
// the empty string.
std::optional<std::string> Lookup(const std::string& text, std::string_view section, std::string_view key) {
    const auto lines = Lines(text);
    const Place p = Find(lines, section, key);
    if (p.line < 0) return std::nullopt;
    const std::string& l = lines[static_cast<std::size_t>(p.line)];
    // The value is everything after the first "=", blanks included. Both match rules require an
    // "=", so find succeeds here.
    return l.substr(l.find('=') + 1);
}

void Write(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    auto lines = Lines(text);
    const std::string keyLine = std::string(key) + "=" + std::string(value);
    const Place p = Find(lines, section, key);
    if (p.line >= 0) {
        // The whole line is replaced, key included: writing TimeOut over "TimeOutMs=3" makes
        // TimeOutMs disappear.
        lines[static_cast<std::size_t>(p.line)] = keyLine;
    } else if (p.header >= 0) {
        // A new key goes in before the section's first empty line, which keeps the gap to the next
        // section. With lines "[S]", "A=1", "", "[T]" it lands at index 2. Without an empty line
        // it goes at the section's end.
        const std::size_t at = p.empty >= 0 ? static_cast<std::size_t>(p.empty) : p.end;
        lines.insert(lines.begin() + static_cast<long>(at), keyLine);
    } else {
        // An empty line separates the new section from what precedes it; an empty text gets none.
        if (!lines.empty()) lines.push_back("");
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(keyLine);
    }
    text.clear();
    // Rejoining ends every line with LF, so one write turns CR LF and lone CR into LF and supplies
    // a missing final line end.
    for (const auto& l : lines)
        text.append(l).append("\n");
}

} // namespace rescan

class IniIndexRandom : public qd::test::SettingsTest {};

// Random texts built from lines that stress the index (duplicate and
// look-alike headers, keys that are prefixes of each other, blanks before
// "=", empty lines, CRs, a missing final line end), then random writes and
// reads: every answer and every text must equal the rescanning oracle's.
TEST_F(IniIndexRandom, AgreesWithRescanningOnRandomTextsAndWrites) {
    // A line end is added after each piece, so "M=8\r" before "\n" makes a CR LF, and before
    // "\r\n" a lone CR followed by an empty line. The repeated "" makes empty lines more frequent.
    const std::vector<std::string> pieces = {
        "[A]",  "[B]",   "[a]", "[A] ", "[C",   "",   "",    "K=1",   "K =2",
        "KX=3", "KXY=4", "k=5", "K",    ";K=6", "L=", "L=7", "M=8\r", "\r",
    };
    // "D" has no header among the pieces and "C" only the look-alike "[C", so both sections exist
    // only once a write has created them.
    const char* const sections[] = {"A", "B", "a", "C", "D"};
    const char* const keys[] = {"K", "KX", "KXY", "k", "L", "M", ";K", "N"};
    // The fixed seed makes every run repeat the same texts and operations. Adding or moving a pick
    // call changes all the data drawn after it.
    std::mt19937 rng(19);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto file = Path("ZEDERE.ini");
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t count = pick(14);
        for (std::size_t i = 0; i < count; ++i)
            text.append(pieces[pick(pieces.size())]).append(pick(5) == 0 ? "\r\n" : "\n");
        // Dropping one byte leaves either no final line end or, after a CR LF, a lone CR that
        // still ends the line.
        if (!text.empty() && pick(3) == 0) text.pop_back();
        WriteFileBytes(file, text);
        ASSERT_TRUE(LoadIniFile(file.string()));
        std::string oracle = text;
        for (int op = 0; op < 25; ++op) {
            const char* section = sections[pick(std::size(sections))];
            const char* key = keys[pick(std::size(keys))];
            if (pick(3) == 0) {
                // The operation number at the end makes each value unique within its round, so a
                // stale value cannot pass for the current one.
                const std::string value = std::string(pick(12), 'v') + std::to_string(op);
                ASSERT_EQ(Write_private_profile_string(section, key, value), 1);
                rescan::Write(oracle, section, key, value);
                // Stop at the first difference, as each later operation builds on this text.
                ASSERT_EQ(MainIniText(), oracle) << "round " << round << " op " << op << "\nfrom:\n" << text;
            } else {
                char out[64];
                Get_private_profile_string(IniBuffer::Main, section, key, kMissing, out, sizeof out);
                const auto want = rescan::Lookup(oracle, section, key);
                ASSERT_EQ(std::string(out), want.value_or(kMissing))
                    << "round " << round << " op " << op << " [" << section << "] " << key << "\nin:\n"
                    << oracle;
                const bool has = FindIniSection(IniBuffer::Main, section);
                // The key is left empty because only the header field is used here.
                EXPECT_EQ(has, rescan::Find(rescan::Lines(oracle), section, "").header >= 0);
                std::string line;
                if (!has) {
                    EXPECT_EQ(GetIniLine(IniBuffer::Main, line), 0) << "cursor left at the end";
                }
            }
        }
    }
}

// A long run of writes on one small text: the line store is compacted as it
// goes and nothing may move.
TEST_F(IniIndexRandom, LongRunOfWritesKeepsTheText) {
    const std::string start = "[S]\nA=1\nB=2\n\n[T]\nC=3\n";
    WriteFileBytes(Path("ZEDERE.ini"), start);
    ASSERT_TRUE(LoadIniFile(Path("ZEDERE.ini").string()));
    std::string oracle = start;
    for (int i = 0; i < 1200; ++i) {
        // Every third write goes to T and every seventh uses an N key, so i = 21 writes 21 x's to
        // N21 in T. At most 50 N keys can arise per section, which keeps the text small while most
        // writes replace an existing line.
        const char* section = i % 3 == 0 ? "T" : "S";
        const std::string key = i % 7 == 0 ? "N" + std::to_string(i % 50) : "A";
        const std::string value(static_cast<std::size_t>(i % 40), 'x');
        ASSERT_EQ(Write_private_profile_string(section, key, value), 1);
        rescan::Write(oracle, section, key, value);
        if (i % 100 == 0) {
            ASSERT_EQ(MainIniText(), oracle) << "write " << i;
        }
    }
    EXPECT_EQ(MainIniText(), oracle);
    // No write touches C, so getting 3 and not the default 9 shows that its line is still found
    // after all the inserts and replacements around it.
    EXPECT_EQ(Get_private_profile_int(IniBuffer::Main, "T", "C", 9), 3);
}

// The two files share no section or key, and the default 9 differs from both stored values, so
// each read tells which text is loaded.
TEST_F(IniIndexRandom, ReloadReplacesTheIndex) {
    WriteFileBytes(Path("TMC1.ini"), "[S]\nA=0x10\n");
    WriteFileBytes(Path("TMC2.ini"), "[T]\nB=0x20\n");
    ASSERT_EQ(LoadTmcIniFile(Path("TMC1.ini").string()), 1);
    EXPECT_EQ(Get_private_profile_hex(IniBuffer::Tmc, "S", "A", 9), 0x10u);
    ASSERT_EQ(LoadTmcIniFile(Path("TMC2.ini").string()), 1);
    EXPECT_EQ(Get_private_profile_hex(IniBuffer::Tmc, "S", "A", 9), 9u);
    EXPECT_EQ(Get_private_profile_hex(IniBuffer::Tmc, "T", "B", 9), 0x20u);
    EXPECT_EQ(LoadTmcIniFile(Path("missing_TMC.ini").string()), 0);
    // A failed load is expected to drop the earlier text too, so B falls back to the default.
    EXPECT_EQ(Get_private_profile_hex(IniBuffer::Tmc, "T", "B", 9), 9u);
}

} // namespace
