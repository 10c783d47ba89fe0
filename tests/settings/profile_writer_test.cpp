// The profile writer beside the profile file reader.
#include "qdlib/settings/profile_file.h"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qd::settings::SetProfileValue(c.text, "S", "K", "v"), c.want);
    }
}

} // namespace
