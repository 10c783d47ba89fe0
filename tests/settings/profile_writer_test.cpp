// The profile writer beside the profile file reader.
#include "qdlib/settings/profile_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ProfileFile, WriterReplacesAddsAndCreates) {
    const struct {
        const char* name;
        const char* text;
        const char* want;
    } cases[] = {
        {"empty text", "", "[S]\r\nK=v\r\n"},
        {"replace in place, case-insensitive names", "[s]\r\nk = old\r\nX=1\r\n", "[s]\r\nK=v\r\nX=1\r\n"},
        {"added after the section's last entry", "[S]\r\nA=1\r\n\r\n[T]\r\nK=2\r\n",
         "[S]\r\nA=1\r\nK=v\r\n\r\n[T]\r\nK=2\r\n"},
        {"new section at the end", "[T]\nA=1", "[T]\nA=1\n[S]\nK=v\n"},
        {"a comment is not the key", "[S]\r\n;K=1\r\n", "[S]\r\n;K=1\r\nK=v\r\n"},
        {"a key of another section stays", "[T]\r\nK=1\r\n[S]\r\n", "[T]\r\nK=1\r\n[S]\r\nK=v\r\n"},
        {"line ends of the text kept", "[S]\nA=1\n", "[S]\nA=1\nK=v\n"},
        {"a byte-order mark is kept, the first section found", "\xEF\xBB\xBF[S]\r\nK=old\r\n",
         "\xEF\xBB\xBF[S]\r\nK=v\r\n"},
        {"a byte-order mark before a new section", "\xEF\xBB\xBF[T]\r\nA=1\r\n",
         "\xEF\xBB\xBF[T]\r\nA=1\r\n[S]\r\nK=v\r\n"},
        {"lone CR line ends are lines, and kept", "[T]\rA=1\r[S]\rK=old\rB=2\r", "[T]\rA=1\r[S]\rK=v\rB=2\r"},
        {"lone CR, a key added", "[S]\rA=1\r", "[S]\rA=1\rK=v\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qd::settings::SetProfileValue(c.text, "S", "K", "v"), c.want);
    }
}

// The reader skips a leading byte-order mark and takes a lone CR as a line end.
TEST(ProfileFile, ReaderTakesAByteOrderMarkAndLoneCrs) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {{"BOM, CR LF", "\xEF\xBB\xBF[Setting]\r\nA=1\r\nB=two\r\n"},
                 {"CR only", "[Setting]\rA=1\rB=two\r"},
                 {"BOM, CR only, no last line end", "\xEF\xBB\xBF[Setting]\rA=1\rB=two"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qd::settings::ProfileFile f;
        f.LoadText(c.text);
        EXPECT_EQ(f.ReadString("Setting", "A", "-"), "1");
        EXPECT_EQ(f.ReadString("Setting", "B", "-"), "two");
        EXPECT_EQ(f.SectionNames(), std::vector<std::string>({"Setting"}));
    }
}

TEST(ProfileFile, EraseKeepsTheByteOrderMarkAndLoneCrs) {
    EXPECT_EQ(qd::settings::EraseProfileSection("\xEF\xBB\xBF[S]\rK=1\r[T]\rA=2\r", "S"), "\xEF\xBB\xBF[T]\rA=2\r");
    EXPECT_EQ(qd::settings::EraseProfileSection("[T]\rA=2\r[S]\rK=1\r", "S"), "[T]\rA=2\r");
}

} // namespace
