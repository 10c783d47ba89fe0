/*
 * Checks the patch that writes a revision text of eight bytes into the parameter section of a
 * system image. FindParamSection locates the section through the code entries and gives the file
 * offset of the patch; PatchRevision then changes the image in place. The tests hold it to two
 * rules: a successful patch changes nothing outside its eight bytes, and a refused one changes
 * nothing at all.
 */
#include "qdlib/image/revision_patch.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/image/image_test_util.h"

#include <gtest/gtest.h>

using namespace qd::image;
using namespace qd::imagegen;

TEST(RevisionPatch, WritesEightBytesIntoTheParameterSection) {
    const std::vector<uint8_t> original = BuildImage(DefaultSpec(ImageKind::System));
    ParamSection s;
    std::string error;
    ASSERT_TRUE(FindParamSection(original, s, error)) << error;
    EXPECT_EQ(s.iEntry, static_cast<int>(kSystemParamCode));
    // The file offsets of the codes are 4 bytes each from 656 on, in the same order as the
    // entries.
    EXPECT_EQ(s.dwFileOffset, qd::test::Le32(original, 656 + 4 * kSystemParamCode));
    EXPECT_EQ(s.dwPatchOffset, s.dwFileOffset + 2124);

    std::vector<uint8_t> patched = original;
    ASSERT_TRUE(PatchRevision(patched, "AB12", error)) << error;
    ASSERT_EQ(patched.size(), original.size());
    for (std::size_t i = 0; i < patched.size(); ++i) {
        if (i >= s.dwPatchOffset && i < s.dwPatchOffset + 8) continue;
        ASSERT_EQ(patched[i], original[i]) << "byte " << i;
    }
    const std::string text(patched.begin() + s.dwPatchOffset, patched.begin() + s.dwPatchOffset + 8);
    // The explicit length of 8 is needed, as the string would otherwise end at the first zero.
    // Short text is padded with zeros.
    EXPECT_EQ(text, std::string("AB12\0\0\0\0", 8));
    // Patching the same image again must replace the earlier text; of the ten characters only the
    // first eight are kept.
    ASSERT_TRUE(PatchRevision(patched, "FWREV12345", error));
    EXPECT_EQ(std::string(patched.begin() + s.dwPatchOffset, patched.begin() + s.dwPatchOffset + 8),
              "FWREV123");
}

TEST(RevisionPatch, RefusesWhatWouldWriteOutsideTheSection) {
    struct Case {
        const char* name;
        ImageSpec spec;
        const char* reason;
    };
    std::vector<Case> cases;
    ImageSpec noParam = DefaultSpec(ImageKind::System);
    // The section is found by the value 3 in this field, so with 1 there is no entry left to
    // match.
    noParam.table1[kSystemParamCode].wEnable = 1;
    cases.push_back({"no type 3", noParam, "no parameter section"});
    ImageSpec tooMany = DefaultSpec(ImageKind::System);
    tooMany.wRawN1 = 33;
    cases.push_back({"count 33", tooMany, "code count 33"});
    ImageSpec shortSection = DefaultSpec(ImageKind::System);
    // The patch would start at 51200 - 2131 + 2124 = 51193 and end at 51201, one more than the
    // 51200 bytes set below.
    shortSection.table1[kSystemParamCode].dwFileOffset = 51200 - 2131; // patch would end one byte past the file
    shortSection.table1[kSystemParamCode].dwLength = 0;
    shortSection.dwMinSize = 51200;
    cases.push_back({"patch past the end", shortSection, "past the end"});
    ImageSpec countLimits = DefaultSpec(ImageKind::System);
    countLimits.wRawN1 = 1; // the type-3 entry lies behind the count
    cases.push_back({"entry behind the count", countLimits, "no parameter section"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = BuildImage(c.spec);
        // Kept for comparison, because a refusal must come before the first byte is written.
        const std::vector<uint8_t> before = image;
        std::string error;
        EXPECT_FALSE(PatchRevision(image, "FWREV123", error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(image, before);
    }
    // One byte less than 784, where a table of 32 offsets of 4 bytes starting at 656 ends.
    std::vector<uint8_t> tiny(783, 0);
    std::string error;
    EXPECT_FALSE(PatchRevision(tiny, "X", error));
}
