/*
 * Covers files that hold several firmware images in slots of 0x180000 bytes, each slot ending in a
 * 4-byte length word. Building is checked against that layout and its limits. Reading goes through
 * PackageFile, which opens a file and then hands out slots by index, or through SlotImage, which
 * works on bytes in memory. Packages with damaged length words come from the generator's
 * BuildPackageFile, as BuildPackage takes only the images and works out the lengths itself.
 */
#include "qdlib/image/bin_info.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/package.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/image/image_test_util.h"

#include <gtest/gtest.h>

using namespace qd::image;
using namespace qd::imagegen;

namespace {
constexpr uint32_t kSlot = 0x180000;

std::vector<uint8_t> SystemImage(uint8_t customer) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    // The images need distinct bin info, since the slot search compares nothing else.
    spec.binInfo.aCustomerId[3] = customer;
    return BuildImage(spec);
}
} // namespace

TEST(Package, ShapeBySize) {
    EXPECT_EQ(ShapeOfFile(0), FileShape::Empty);
    EXPECT_EQ(ShapeOfFile(1), FileShape::SingleImage);
    EXPECT_EQ(ShapeOfFile(0x17FFFF), FileShape::SingleImage);
    EXPECT_EQ(ShapeOfFile(0x180000), FileShape::Package);
    EXPECT_EQ(PackageSlotCount(0x180000), 1u);
    // One byte short of a fourth slot still counts as three; the remainder is dropped.
    EXPECT_EQ(PackageSlotCount(3 * kSlot + kSlot - 1), 3u);
}

TEST(Package, BuiltPackageHasTheSlotLayout) {
    // The middle image has the greatest length a slot can take: 0x180000 less the 4 bytes of the
    // length word is 0x17FFFC.
    const std::vector<std::vector<uint8_t>> images = {SystemImage(1), std::vector<uint8_t>(0x17FFFC, 0xAB),
                                                      SystemImage(3)};
    std::vector<uint8_t> pkg;
    std::string error;
    ASSERT_TRUE(BuildPackage(images, pkg, error)) << error;
    ASSERT_EQ(pkg.size(), 3u * kSlot);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t at = i * kSlot;
        EXPECT_TRUE(std::equal(images[i].begin(), images[i].end(), pkg.begin() + at));
        EXPECT_EQ(qd::test::Le32(pkg, at + 0x17FFFC), images[i].size());
        // A full slot has no padding. The byte behind its image is already the first of the length
        // word, 0xFC and not 0.
        if (images[i].size() < 0x17FFFC) {
            EXPECT_EQ(pkg[at + images[i].size()], 0);
        }
    }
}

TEST(Package, BuildRefusesWhatDoesNotFit) {
    std::vector<uint8_t> pkg;
    std::string error;
    EXPECT_FALSE(BuildPackage({}, pkg, error));
    // One image more than the limit; the same list cut to 20 is accepted below.
    const std::vector<std::vector<uint8_t>> many(21, std::vector<uint8_t>(16, 1));
    EXPECT_FALSE(BuildPackage(many, pkg, error));
    EXPECT_TRUE(BuildPackage(std::span(many).first(20), pkg, error)) << error;
    // One byte too long: it would run into the length word.
    const std::vector<std::vector<uint8_t>> tooLong = {std::vector<uint8_t>(0x17FFFD, 1)};
    EXPECT_FALSE(BuildPackage(tooLong, pkg, error));
    const std::vector<std::vector<uint8_t>> empty = {std::vector<uint8_t>()};
    EXPECT_FALSE(BuildPackage(empty, pkg, error));
}

TEST(Package, FindsTheSlotOfTheDrivesBuild) {
    qd::test::TempDir dir;
    std::vector<uint8_t> pkg = BuildPackageFile({SystemImage(1), SystemImage(2), SystemImage(3)});
    pkg.resize(pkg.size() + 1000, 0xEE); // behind the last whole slot: ignored
    const std::string path = dir.File("package.bin", pkg);

    const std::vector<uint8_t> wanted = SystemImage(2);
    BinInfoFields drive;
    ASSERT_TRUE(ParseBinInfo(std::span(wanted).subspan(4288, 68), drive));

    PackageFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    ASSERT_EQ(file.SlotCount(), 3u);
    int hit = -1;
    std::vector<uint8_t> image;
    // Stops at the first match, so image still holds the bytes of the slot that was hit when it is
    // compared after the loop.
    for (uint64_t i = 0; i < file.SlotCount() && hit < 0; ++i) {
        ASSERT_TRUE(file.ReadSlot(i, image, error)) << error;
        FirmwareImage img;
        ASSERT_TRUE(ReadFirmwareImage(image, ImageKind::System, img, error)) << error;
        BinInfoFields f;
        ASSERT_TRUE(ParseBinInfo(img.aBinInfo, f));
        if (f == drive) hit = static_cast<int>(i);
    }
    EXPECT_EQ(hit, 1);
    EXPECT_EQ(image, wanted) << "exactly the image's length of bytes";
    EXPECT_FALSE(file.ReadSlot(3, image, error));
}

TEST(Package, SlotLengthBeyondTheSlotRefusesThePackage) {
    qd::test::TempDir dir;
    struct Case {
        uint32_t length;
        bool ok;
    };
    // The last case claims a full slot for an image that is shorter. It is accepted because the
    // length is only held to the range 1 to 0x17FFFC, not to the content.
    for (const Case c :
         {Case{0x17FFFD, false}, Case{0xFFFFFFFF, false}, Case{0, false}, Case{0x17FFFC, true}}) {
        SCOPED_TRACE(c.length);
        const std::string path =
            dir.File("p.bin", BuildPackageFile({SystemImage(1), SystemImage(2)}, {std::nullopt, c.length}));
        PackageFile file;
        std::string error;
        EXPECT_EQ(file.Open(path, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("package slot 2: "), std::string::npos) << "the second slot, counted from 1: " << error;
            // The first slot is sound, yet one bad length must leave the whole package without
            // slots.
            EXPECT_EQ(file.SlotCount(), 0u);
        }

        // The same length word is now tried in the first slot, through the in-memory path, which
        // must agree with Open.
        const std::vector<uint8_t> pkg = BuildPackageFile({SystemImage(1)}, {c.length});
        std::span<const uint8_t> image;
        EXPECT_EQ(SlotImage(pkg, image, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(image.size(), c.length);
        }
    }
}

TEST(Package, FileShorterThanASlotIsNoPackage) {
    qd::test::TempDir dir;
    PackageFile file;
    std::string error;
    EXPECT_FALSE(file.Open(dir.File("one.bin", SystemImage(1)), error));
    EXPECT_FALSE(file.Open(dir.Path("missing.bin"), error));
    std::span<const uint8_t> image;
    // The span may outlive the temporary image it was taken from, so only the return value is
    // looked at.
    EXPECT_FALSE(SlotImage(SystemImage(1), image, error));
}
