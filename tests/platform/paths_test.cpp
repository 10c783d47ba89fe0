#include "qdlib/platform/paths.h"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeFileName(c.in), c.out) << "input: " << c.in;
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
