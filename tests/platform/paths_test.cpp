#include "qdlib/platform/paths.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace qd::platform;

TEST(SafeFileName, ReplacesOrRefuses) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"SN0001", "SN0001"},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {"x\ny\tz", "x_y_z"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"...", "..."},
        {std::string(kMaxNameLength, 'n'), std::string(kMaxNameLength, 'n')},
        {std::string(kMaxNameLength + 1, 'n'), std::nullopt},
        // Bytes of no UTF-8 character, one '_' each; valid characters kept.
        {"\xFF\xFE\xC3\x28SN", "___(SN"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                  // U+00E9
        {"\xE2\x82\xAC" "1", "\xE2\x82\xAC" "1"},         // U+20AC, three bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // U+1F600, four bytes
        {"a\xC0\xAF" "b", "a__b"},                         // overlong '/'
        {"a\xE0\x80\xAF" "b", "a___b"},                   // overlong, three bytes
        {"a\xED\xA0\x80" "b", "a___b"},                   // a UTF-16 surrogate
        {"a\xF4\x90\x80\x80" "b", "a____b"},             // past U+10FFFF
        {"a\xF5\x80\x80\x80" "b", "a____b"},             // lead byte past F4
        {"ab\xE2\x82", "ab__"},                         // cut short at the end
        {"a\x80" "b", "a_b"},                               // stray continuation byte
        {"a\x7F\xC2\x85\xC2\x9F\xC2\xA0" "b", "a___\xC2\xA0" "b"}, // DEL, C1 controls; NBSP kept
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeFileName(c.in), c.out) << "input: " << c.in;
}

TEST(ShowControlBytes, ShowsControlAndInvalidBytesAsHex) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"SN 0001", "SN 0001"},
        {"a\tb\r\n", "a\\x09" "b\\x0D\\x0A"},
        {"\xFF\xFE\xC3\x28", "\\xFF\\xFE\\xC3("},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"x\x7F\xC2\x85y", "x\\x7F\\xC2\\x85y"},
        {"ab\xE2\x82", "ab\\xE2\\x82"},
        {"back\\slash", "back\\slash"},
        {std::string("a\0", 2), "a\\x00"},
        {"", ""},
        // Line and paragraph separators: line ends to many readers.
        {"A\xE2\x80\xA8" "B\xE2\x80\xA9" "C", "A\\xE2\\x80\\xA8" "B\\xE2\\x80\\xA9" "C"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        // A backslash that reads as an escape, and only that one.
        {"Q1\\x0DResult", "Q1\\x5C" "x0DResult"},
        {"\\xfF", "\\x5C" "xfF"},
        {"\\x0", "\\x0"},
        {"\\xG1 \\X0D \\\\x", "\\xG1 \\X0D \\\\x"},
        // Two hexadecimal digits make an escape, one does not.
        {"SN\\x0G", "SN\\x0G"},
        {"\\xA \\xf-", "\\xA \\xf-"},
        {"\\xA\\x0D", "\\xA\\x5C" "x0D"},
    };
    // What a reader decodes ("\xNN" to its byte) is the text again: no
    // drive text passes for another.
    auto decode = [](const std::string& shown) {
        std::string out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() && std::isxdigit(shown[i + 2]) &&
                std::isxdigit(shown[i + 3])) {
                out.push_back(static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16)));
                i += 3;
                continue;
            }
            out.push_back(shown[i]);
        }
        return out;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShowControlBytes(c.in), c.out) << "input: " << c.in;
        EXPECT_EQ(decode(ShowControlBytes(c.in)), c.in) << "input: " << c.in;
    }
}

TEST(SafeJoin, KeepsRelativePathsBelowTheBase) {
    struct Case {
        std::string rel;
        std::optional<std::string> out;
    } cases[] = {
        {"PCB.ini", "/tool/PCB.ini"},
        {"PCBIni\\BoardA\\PCB.ini", "/tool/PCBIni/BoardA/PCB.ini"},
        {"SYS/./fw.bin", "/tool/SYS/fw.bin"},
        {"../etc/passwd", std::nullopt},
        {"SYS\\..\\..\\x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"C:\\Share.ini", std::nullopt},
        {"", std::nullopt},
        {"a\x01"
         "b",
         "/tool/a_b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeJoin("/tool", c.rel), c.out) << "input: " << c.rel;
}

TEST(Folders, EnvironmentChoosesToolAndRootFolders) {
    ::setenv("QD_TOOL_DIR", "/opt/lineforge", 1);
    ::unsetenv("QD_ROOT_DIR");
    EXPECT_EQ(ToolDir(), "/opt/lineforge/");
    EXPECT_EQ(RootDir(), "/opt/lineforge/");
    ::setenv("QD_ROOT_DIR", "/srv/root/", 1);
    EXPECT_EQ(RootDir(), "/srv/root/");
    ::unsetenv("QD_TOOL_DIR");
    ::unsetenv("QD_ROOT_DIR");
    EXPECT_EQ(ToolDir(), ProgramDir() + "/");
}
