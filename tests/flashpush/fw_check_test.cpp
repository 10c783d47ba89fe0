// The image match check, packages, the packer and the digest rule.
#include "flashpush/fw_check.h"
#include "qdlib/crypto/digest.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/package.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/transport/std_commands.h"
#include "tests/flashpush/updater_fixture.h"

#include <algorithm>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;
namespace L = image_layout;

namespace {
// Bytes that are no image: a simple generator's output.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}
} // namespace

namespace {

// The drive's record as log page C1h gives it.
std::vector<uint8_t> DriveRecord(imagegen::BinInfoSpec bin = DriveBinInfo()) {
    auto img = FittingImage("OLDREV01", bin);
    std::vector<uint8_t> page(4096, 0);
    std::copy_n(img.begin() + L::BIN_INFO, 512, page.begin());
    return page;
}

class FwCheck : public UpdaterWorld {
  protected:
    CheckOutcome Check(const std::string& path, bool oneBin = false) {
        return CheckFWBin(path, DriveRecord(), oneBin, ToolFile("extract/Updater.bin"));
    }
    void SetUp() override {
        UpdaterWorld::SetUp();
        std::filesystem::create_directories(tool / "extract");
    }
};

TEST_F(FwCheck, EverySingleFieldMustMatch) {
    const struct {
        const char* name;
        std::function<void(imagegen::BinInfoSpec&)> change;
        const char* difference; // what the refusal names
    } cases[] = {
        {"bin name", [](auto& b) { b.sBinName = "QRTS1041"; },
         "Bin Name: image \"QRTS1041\", drive \"QRTS1040\""},
        {"FW major version", [](auto& b) { b.sVersion = "10500000000001"; },
         "FW Major Version: image \"105\", drive \"104\""},
        {"interface version", [](auto& b) { b.sInterface = "08"; },
         "Interface Version: image \"08\", drive \"06\""},
        {"second interface version", [](auto& b) { b.sInterfaceTwo = "08"; },
         "Second Interface Version: image \"08\", drive \"07\""},
        {"customer id", [](auto& b) { b.aCustomerId[3] = 2; },
         "Customer ID: image \"51 44 0 2\", drive \"51 44 0 1\""},
        {"chip type", [](auto& b) { b.sChip = "QRT8205"; },
         "Chip Type: image \"QRT8205\", drive \"QRT8204\""},
        // Several fields differ: the first in the comparison order is named.
        {"chip and customer id",
         [](auto& b) {
             b.sChip = "QRT8205";
             b.aCustomerId[0] = 0x52;
         },
         "Customer ID: image \"52 44 0 1\", drive \"51 44 0 1\""},
    };
    const auto fit = Check(Image("fit.bin", FittingImage()));
    EXPECT_EQ(fit.verdict, CheckVerdict::Accepted);
    EXPECT_EQ(fit.detail, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bin = DriveBinInfo();
        c.change(bin);
        const auto other = Check(Image("other.bin", FittingImage("X", bin)));
        EXPECT_EQ(other.verdict, CheckVerdict::NoMatch);
        EXPECT_EQ(other.detail, c.difference);
    }
    // The drive's text reaches the box and the memo escaped: it cannot add
    // a line of its own.
    {
        auto driveBin = DriveBinInfo();
        driveBin.sBinName = "QRTS\n040";
        const auto other =
            CheckFWBin(Image("fit2.bin", FittingImage()), DriveRecord(driveBin), false, ToolFile("extract/Updater.bin"));
        EXPECT_EQ(other.verdict, CheckVerdict::NoMatch);
        EXPECT_EQ(other.detail, "Bin Name: image \"QRTS1040\", drive \"QRTS\\x0A040\"");
    }
    // Version digits after the major (bytes 9..19) are not compared.
    auto bin = DriveBinInfo();
    bin.sVersion = "10499999999999";
    const auto c = Check(Image("minor.bin", FittingImage("X", bin)));
    EXPECT_EQ(c.verdict, CheckVerdict::Accepted);
    EXPECT_EQ(c.imagePath, ToolFile("minor.bin"));
    EXPECT_FALSE(c.extracted);
    EXPECT_TRUE(trace.Contains("ExtractBinFileName = QRTS1040\n"));
    EXPECT_TRUE(trace.Contains("CustomerID = 51 44 0 1\n"));
}

// The drive's fields reach the trace one line each, whatever the drive holds.
TEST_F(FwCheck, TheDrivesFieldsStayOneTraceLineEach) {
    auto bin = DriveBinInfo();
    bin.sBinName = "Q\r\nS\\x0D";
    bin.sChip = "QRT\xE2\x80\xA9" "4";
    CheckFWBin(Image("fit.bin", FittingImage()), DriveRecord(bin), false, ToolFile("extract/Updater.bin"));
    EXPECT_TRUE(trace.Contains("BinFileName = Q\\x0D\\x0AS\\x5Cx0D\n")) << trace.All();
    EXPECT_TRUE(trace.Contains("CurFWChip = QRT\\xE2\\x80\\xA94\n")) << trace.All();
}

TEST_F(FwCheck, DamagedDigestIsRefusedAndSm3Passes) {
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    spec.bCorruptDigest = true;
    auto c = Check(Image("damaged.bin", imagegen::BuildImage(spec)));
    EXPECT_EQ(c.verdict, CheckVerdict::DigestMismatch);
    EXPECT_NE(c.detail.find("damaged.bin"), std::string::npos);

    // One byte of code changed after the digest was made.
    auto bytes = FittingImage();
    bytes[L::CODE_AREA + 100] ^= 1;
    EXPECT_EQ(Check(Image("flipped.bin", bytes)).verdict, CheckVerdict::DigestMismatch);

    // An SM3 drive's image carries the SM3 digest, stored the same way.
    bytes[L::CODE_AREA + 100] ^= 1;
    std::array<uint8_t, 32> sm3{};
    ASSERT_TRUE(SM3_Hash(bytes.data() + L::CODE_AREA, static_cast<uint32_t>(bytes.size() - L::CODE_AREA),
                         sm3.data()));
    std::reverse(sm3.begin(), sm3.end());
    std::copy(sm3.begin(), sm3.end(), bytes.begin() + L::DIGEST1);
    EXPECT_EQ(Check(Image("sm3.bin", bytes)).verdict, CheckVerdict::Accepted);
    EXPECT_TRUE(ImageDigestMatches(bytes));
    // The SM3 of the verified codes, the parts the drive's loader checks: the
    // parameter part behind them is not covered.
    image::FirmwareImage parsed;
    std::string error;
    ASSERT_TRUE(image::ReadFirmwareImage(bytes, image::ImageKind::System, parsed, error)) << error;
    const auto verified = image::VerifiedCodeBytes(bytes, parsed.codes);
    ASSERT_TRUE(SM3_Hash(verified.data(), static_cast<uint32_t>(verified.size()), sm3.data()));
    std::reverse(sm3.begin(), sm3.end());
    std::copy(sm3.begin(), sm3.end(), bytes.begin() + L::DIGEST1);
    const auto param = std::find_if(parsed.codes.begin(), parsed.codes.end(),
                                    [](const image::CodeEntry& c) { return !L::IsVerifiedCode(c.wEnable); });
    ASSERT_NE(param, parsed.codes.end());
    bytes[param->dwCodeBinOffset] ^= 1;
    EXPECT_EQ(Check(Image("sm3codes.bin", bytes)).verdict, CheckVerdict::Accepted);
    bytes[parsed.codes[0].dwCodeBinOffset + 200] ^= 1;
    EXPECT_FALSE(ImageDigestMatches(bytes));
    // Too short to hold a digest at all.
    EXPECT_FALSE(ImageDigestMatches(std::vector<uint8_t>(600, 0)));
}

// A fitting image cut short: before its identity fields (whose fill would
// read as another build) or inside its codes (whose digest then fails): the
// refusal says the file is shorter than its contents need, naming what is
// missing. The whole image, and a flipped byte, keep their own verdicts.
TEST_F(FwCheck, AnImageCutShortIsRefusedAsCutShort) {
    const auto whole = FittingImage();
    image::FirmwareImage parsed;
    std::string error;
    ASSERT_TRUE(image::ReadFirmwareImage(whole, image::ImageKind::System, parsed, error)) << error;
    const uint32_t fixed = image::MinimumImageSize(image::ImageKind::System);
    ASSERT_EQ(fixed, 4356u);
    ASSERT_GT(whole.size(), 30000u);
    // The first code whose end lies past 30,000 bytes: what the cut at 30,000 loses.
    int lost = -1;
    for (size_t j = 0; j < parsed.codes.size() && lost < 0; ++j)
        if (uint64_t{parsed.codes[j].dwCodeBinOffset} + parsed.codes[j].dwCodeLength > 30000) lost = static_cast<int>(j);
    ASSERT_GE(lost, 0);
    size_t codesEnd = 0;
    for (const auto& code : parsed.codes)
        codesEnd = std::max<size_t>(codesEnd, uint64_t{code.dwCodeBinOffset} + code.dwCodeLength);
    const struct {
        const char* name;
        size_t keep;           // bytes kept of the image
        CheckVerdict verdict;
        std::string detail;    // after "PATH: "; empty: not checked
    } cases[] = {
        {"cut at 4,200 bytes", 4200, CheckVerdict::CutShort, "system image too short: 4200 bytes, at least 4356 needed"},
        {"one byte short of the fixed fields", fixed - 1, CheckVerdict::CutShort,
         "system image too short: 4355 bytes, at least 4356 needed"},
        {"the fixed fields and no code", fixed, CheckVerdict::CutShort, "code 0: "},
        {"cut at 30,000 bytes", 30000, CheckVerdict::CutShort, "code " + std::to_string(lost) + ": "},
        {"one byte short of the code that ends last", codesEnd - 1, CheckVerdict::CutShort, ""},
        {"whole", whole.size(), CheckVerdict::Accepted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image("cut.bin", std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep)));
        const CheckOutcome got = Check(path);
        EXPECT_EQ(got.verdict, c.verdict);
        if (c.verdict == CheckVerdict::Accepted) continue;
        EXPECT_TRUE(got.detail.starts_with(path + ": " + c.detail)) << got.detail;
        if (c.keep >= fixed) {
            EXPECT_NE(got.detail.find("runs past the end of the file"), std::string::npos) << got.detail;
        }
    }
    // Whole but damaged inside: the digest's own verdict.
    auto flipped = whole;
    flipped[L::CODE_AREA + 100] ^= 1;
    const CheckOutcome damaged = Check(Image("flipped.bin", flipped));
    EXPECT_EQ(damaged.verdict, CheckVerdict::DigestMismatch);
    EXPECT_EQ(damaged.detail, ToolFile("flipped.bin") + ": the image's digest does not match its content");
    // A package slot cut short is passed over for a later one that fits.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 30000);
    const auto fromPackage = Check(Image("pack-cut.bin", imagegen::BuildPackageFile({cut})));
    EXPECT_EQ(fromPackage.verdict, CheckVerdict::CutShort);
    EXPECT_TRUE(fromPackage.detail.starts_with(ToolFile("pack-cut.bin") + " slot 1: code ")) << fromPackage.detail;
    EXPECT_EQ(Check(Image("pack-cut2.bin", imagegen::BuildPackageFile({cut, whole}))).verdict, CheckVerdict::Accepted);
}

TEST_F(FwCheck, PackageGivesTheFirstFittingSlotExactly) {
    auto other = DriveBinInfo();
    other.aCustomerId[0] = 0x99;
    const auto a = FittingImage("A", other);
    const auto b = FittingImage("B");
    const auto c = FittingImage("C");
    const auto c1 = Check(Image("pack.bin", imagegen::BuildPackageFile({a, b, c})));
    EXPECT_EQ(c1.verdict, CheckVerdict::Accepted);
    EXPECT_TRUE(c1.extracted);
    EXPECT_EQ(c1.imagePath, ToolFile("extract/Updater.bin"));
    EXPECT_EQ(ReadFile(c1.imagePath), b) << "exactly the second image's bytes";
    EXPECT_TRUE(trace.Contains("######### - bin number is 3\n"));

    // A damaged fitting slot is passed over for a later intact one.
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    spec.sRevision = "BROKEN01";
    spec.bCorruptDigest = true;
    const auto broken = imagegen::BuildImage(spec);
    const auto c2 = Check(Image("pack2.bin", imagegen::BuildPackageFile({broken, c})));
    EXPECT_EQ(c2.verdict, CheckVerdict::Accepted);
    EXPECT_EQ(ReadFile(c2.imagePath), c);
    // Only damaged fits: refused as damaged.
    EXPECT_EQ(Check(Image("pack3.bin", imagegen::BuildPackageFile({a, broken}))).verdict,
              CheckVerdict::DigestMismatch);
    // No fit at all: each slot's first differing field.
    auto otherName = DriveBinInfo();
    otherName.sBinName = "QRTS2000";
    const auto none =
        Check(Image("pack4.bin", imagegen::BuildPackageFile({a, FittingImage("D", otherName)})));
    EXPECT_EQ(none.verdict, CheckVerdict::NoMatch);
    EXPECT_EQ(none.detail, "slot 1 Customer ID: image \"99 44 0 1\", drive \"51 44 0 1\"\n"
                           "slot 2 Bin Name: image \"QRTS2000\", drive \"QRTS1040\"");
    // A slot whose length word is beyond the slot: the package is not used.
    const auto bad = Check(Image("pack5.bin", imagegen::BuildPackageFile({a, b}, {std::nullopt, 0x180000})));
    EXPECT_EQ(bad.verdict, CheckVerdict::Unreadable);
    EXPECT_FALSE(bad.detail.empty());
}

TEST_F(FwCheck, SizeDecidesBetweenImageAndPackage) {
    // 0x17FFFF bytes: still a single image (checked, here it fits); 0x180000:
    // a package of one slot, or with OneBin the file whole, unchecked.
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    spec.dwMinSize = 0x17FFFF;
    EXPECT_EQ(Check(Image("big.bin", imagegen::BuildImage(spec))).verdict, CheckVerdict::Accepted);
    spec.dwMinSize = 0x180000;
    const auto slotSized = Image("slot.bin", imagegen::BuildImage(spec));
    EXPECT_EQ(Check(slotSized).verdict, CheckVerdict::Unreadable) << "its length word is 0";
    const auto one = Check(slotSized, true);
    EXPECT_EQ(one.verdict, CheckVerdict::Accepted);
    EXPECT_EQ(one.imagePath, slotSized);
    EXPECT_FALSE(one.extracted);
    // A missing file: accepted only with OneBin (the flow then finds it missing).
    EXPECT_EQ(Check(ToolFile("missing.bin")).verdict, CheckVerdict::NoMatch);
    EXPECT_EQ(Check(ToolFile("missing.bin"), true).verdict, CheckVerdict::Accepted);
    // Files without an image tag are no firmware image at all, whatever their size.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } notImages[] = {
        {"tiny.bin", {1, 2, 3}},
        {"empty.bin", {}},
        {"random.bin", Noise(70000, 0x5D)},
        {"picture.bin", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1}},
        {"random package.bin", Noise(2 * L::PACKAGE_SLOT, 0x11)},
    };
    for (const auto& c : notImages) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(Image(c.name, c.bytes)).verdict, CheckVerdict::NotAnImage);
    }
}

TEST_F(FwCheck, GeneratorImageForTheSimulatedDriveFitsAFreshDrive) {
    Ctrl("rtl").MutableIdentity().binInfo.clear(); // the record a fresh drive reports
    const int p = Ready("rtl");
    std::vector<uint8_t> page(4096, 0);
    ASSERT_EQ(VC_STD_GetLogPage(static_cast<uint8_t>(p), page.data(), 0xC1, 1024), 1);
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = imagegen::SimulatedDriveBinInfo();
    const auto c = CheckFWBin(Image("sim.bin", imagegen::BuildImage(spec)), page, false, ToolFile("x.bin"));
    EXPECT_EQ(c.verdict, CheckVerdict::Accepted);
}

TEST(BinInfoText, DescribesTheDrive) {
    image::BinInfoFields f;
    image::ParseBinInfo(DriveRecord(), f);
    EXPECT_EQ(
        BinInfoText(f),
        "Chip Type : QRT8204  \n\rBin Name : QRTS1040  \n\rCustomer ID : 51 44 0 1\n\rFW Ver : 104 06 07");
    // The drive's own bytes cannot add lines to the memo or the trace.
    f.sBinName = {'Q', '\r', '\n', 'B', '\\', 'x', '0', 'A'};
    f.sChip = {'Q', 'R', 'T', '\xE2', '\x80', '\xA8', '4'};
    EXPECT_EQ(BinInfoText(f), "Chip Type : QRT\\xE2\\x80\\xA84  \n\rBin Name : Q\\x0D\\x0AB\\x5Cx0A  \n\r"
                              "Customer ID : 51 44 0 1\n\rFW Ver : 104 06 07");
}

TEST_F(FwCheck, PackerWritesSlotsInOrder) {
    const auto a = FittingImage("A"), b = std::vector<uint8_t>(5000, 0x5A);
    const std::string out = ToolFile("Test.bin");
    std::string message;
    ASSERT_TRUE(PackBinFiles({Image("a.bin", a), Image("b.bin", b)}, out, message)) << message;
    const auto pkg = ReadFile(out);
    ASSERT_EQ(pkg.size(), 2u * L::PACKAGE_SLOT);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), pkg.begin()));
    EXPECT_TRUE(std::all_of(pkg.begin() + a.size(), pkg.begin() + L::PACKAGE_LENGTH_WORD,
                            [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(GetLe32(&pkg[L::PACKAGE_LENGTH_WORD]), a.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), pkg.begin() + L::PACKAGE_SLOT));
    EXPECT_EQ(GetLe32(&pkg[L::PACKAGE_SLOT + L::PACKAGE_LENGTH_WORD]), b.size());
    EXPECT_TRUE(trace.Contains("######### - OpenDialog->Files->Strings[1] is " + ToolFile("b.bin") + "\n"));
}

TEST_F(FwCheck, PackerRefusalsWriteNothing) {
    const std::string small = Image("s.bin", {1, 2, 3, 4});
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string message;
    } cases[] = {
        {"21 files", std::vector<std::string>(21, small), kPackOver20},
        {"a file too long for a slot",
         {small, Image("long.bin", std::vector<uint8_t>(L::PACKAGE_LENGTH_WORD + 1))},
         ""},
        {"an empty file", {Image("empty.bin", {})}, ""},
        {"a file that cannot be read", {small, ToolFile("nothere.bin")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_FALSE(PackBinFiles(c.files, ToolFile("Test.bin"), message));
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(std::filesystem::exists(ToolFile("Test.bin")));
    }
    // A slot-filling file (0x17FFFC bytes) still packs.
    std::string message;
    EXPECT_TRUE(PackBinFiles({Image("full.bin", std::vector<uint8_t>(L::PACKAGE_LENGTH_WORD, 7))},
                             ToolFile("Test.bin"), message))
        << message;
}

TEST(WorkFolderTest, PrivateAndRemovedWithItsFiles) {
    std::string path;
    {
        WorkFolder w;
        ASSERT_TRUE(w.Create());
        path = w.Path();
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        EXPECT_EQ(std::filesystem::path(w.UpdaterBin()).filename(), "Updater.bin");
        EXPECT_EQ(std::filesystem::path(w.ModifiedBin()).filename(), "MoidfyFWV.bin");
        WriteFile(w.UpdaterBin(), {1, 2});
        EXPECT_NE(std::filesystem::current_path(), std::filesystem::path(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
