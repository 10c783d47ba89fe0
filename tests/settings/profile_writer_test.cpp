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

// Long lines with every line end, each end at, before and after the
// boundaries the reader scans by (a CR LF split across one among them), and a
// file of one kind of line end only.
TEST(ProfileFile, LongLinesEndAtEveryLineEnd) {
    const char* const ends[] = {"\n", "\r\n", "\r"};
    const std::size_t lengths[] = {0, 1, 250, 251, 252, 253, 254, 508, 509, 600, 3000};
    for (const char* onlyEnd : {"", "\n", "\r\n", "\r"}) {
        SCOPED_TRACE(std::string("one line end only: ") + (*onlyEnd ? onlyEnd : "(mixed)"));
        std::string text = "[S]\r";
        std::vector<std::string> values;
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            // "Kn=" then the value: the line's end lands at 3 + length (4 for
            // n >= 10), around 256 and 512 for the middle lengths.
            std::string value(lengths[i], static_cast<char>('a' + i % 26));
            if (!value.empty()) value.back() = 'Z';
            text += "K" + std::to_string(i) + "=" + value + (*onlyEnd ? onlyEnd : ends[i % std::size(ends)]);
            values.push_back(value);
        }
        text += "Last=end";
        qd::settings::ProfileFile f;
        f.LoadText(text);
        for (std::size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE("K" + std::to_string(i));
            EXPECT_EQ(f.ReadString("S", "K" + std::to_string(i), "-"), values[i]);
        }
        EXPECT_EQ(f.ReadString("S", "Last", "-"), "end");
        // The writer walks the same lines: the last key replaced in place.
        const std::string written = qd::settings::SetProfileValue(text, "S", "Last", "new");
        EXPECT_EQ(written, text.substr(0, text.size() - 3) + "new");
    }
}

TEST(ProfileFile, EraseKeepsTheByteOrderMarkAndLoneCrs) {
    EXPECT_EQ(qd::settings::EraseProfileSection("\xEF\xBB\xBF[S]\rK=1\r[T]\rA=2\r", "S"), "\xEF\xBB\xBF[T]\rA=2\r");
    EXPECT_EQ(qd::settings::EraseProfileSection("[T]\rA=2\r[S]\rK=1\r", "S"), "[T]\rA=2\r");
}

} // namespace
