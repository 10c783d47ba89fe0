// "Update.ini": created with the defaults, read, written back at exit.
#include "flashpush/update_settings.h"
#include "tests/flashpush/updater_fixture.h"

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

class UpdateIni : public UpdaterWorld {};

TEST_F(UpdateIni, FirstStartCreatesTheSevenKeys) {
    const std::string path = UpdateIniPath();
    EXPECT_EQ(path, ToolFile("Update.ini"));
    UpdateSettings s;
    s.EnUSBInterface = 7; // every field starts over
    std::string warning;
    LoadSettings(path, s, &warning);
    EXPECT_EQ(warning, "");
    // OneBin is a field of the settings but not one of the seven keys written at creation, so a
    // reader finds it in the file only if someone added it by hand.
    EXPECT_EQ(FileText(path),
              "[DeviceSetting]\r\nModifyFWV=0\r\nPackBin=0\r\nFWVersion=0.0\r\nEnUSBInterface=0\r\n"
              "EnAutoUpdate=0\r\nEnCheckVID=0\r\nVID=0x0000\r\n");
    EXPECT_EQ(s.EnUSBInterface, 0);
    EXPECT_EQ(s.FWVersion, "0.0");
    EXPECT_EQ(s.VID, 0);
    EXPECT_EQ(s.OneBin, 0);
}

TEST_F(UpdateIni, ReadsEveryKeyAndWritesBackOnlyItsOwn) {
    const std::string path = UpdateIniPath();
    // The leading comment and the [Other] section are there to show that saving edits the file in
    // place and does not rewrite it from the fields.
    WriteFile(path, [] {
        const std::string t =
            "; kept\r\n[DeviceSetting]\r\nModifyFWV=1\r\nPackBin=1\r\nFWVersion=QRT9\r\n"
            "EnUSBInterface=1\r\nEnAutoUpdate=1\r\nEnCheckVID=1\r\nVID=0x1E3A\r\nOneBin=1\r\n"
            "\r\n[Other]\r\nA=1\r\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    UpdateSettings s;
    LoadSettings(path, s, nullptr);
    EXPECT_EQ(s.ModifyFWV, 1);
    EXPECT_EQ(s.PackBin, 1);
    EXPECT_EQ(s.FWVersion, "QRT9");
    EXPECT_EQ(s.EnUSBInterface, 1);
    EXPECT_EQ(s.EnAutoUpdate, 1);
    EXPECT_EQ(s.EnCheckVID, 1);
    EXPECT_EQ(s.VID, 0x1E3A);
    EXPECT_EQ(s.OneBin, 1);

    // All eight fields change, including the three a save leaves alone. After the save ModifyFWV,
    // PackBin, FWVersion, EnUSBInterface and EnAutoUpdate carry the new values, while EnCheckVID,
    // VID and OneBin still read 1, 0x1E3A and 1.
    s.ModifyFWV = 0;
    s.PackBin = 0;
    s.FWVersion = "NEW";
    s.EnUSBInterface = 0;
    s.EnAutoUpdate = 0;
    s.EnCheckVID = 0; // never written
    s.VID = 5;
    s.OneBin = 0;
    std::string error;
    ASSERT_TRUE(SaveSettings(path, s, &error)) << error;
    EXPECT_EQ(FileText(path),
              "; kept\r\n[DeviceSetting]\r\nModifyFWV=0\r\nPackBin=0\r\nFWVersion=NEW\r\n"
              "EnUSBInterface=0\r\nEnAutoUpdate=0\r\nEnCheckVID=1\r\nVID=0x1E3A\r\nOneBin=1\r\n"
              "\r\n[Other]\r\nA=1\r\n");
}

TEST_F(UpdateIni, VidThatIsNoNumberIsReportedAndZero) {
    const std::string path = UpdateIniPath();
    const std::string t = "[DeviceSetting]\r\nVID=abc\r\n";
    WriteFile(path, std::vector<uint8_t>(t.begin(), t.end()));
    UpdateSettings s;
    std::string warning;
    // The load goes on after a bad number: VID falls back to 0 and the text that was refused is
    // quoted in the warning.
    LoadSettings(path, s, &warning);
    EXPECT_EQ(s.VID, 0);
    EXPECT_NE(warning.find("'abc' is not a valid VID"), std::string::npos) << warning;
}

TEST(ParseVidTest, Forms) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"0x0000", true, 0},      {"0x1E3A", true, 0x1E3A}, {"0X1e3a", true, 0x1E3A},
        {"7738", true, 7738},     {" 12 ", true, 12},       {"-5", true, -5},
        {"$FF", true, 255},       {"", false, 0},           {"0x", false, 0},
        {"12a", false, 0},        {"abc", false, 0},        {"99999999999", false, 0},
        {"0xFFFFFFFF", true, -1},
    };
    // Hex digits may fill all 32 bits, so 0xFFFFFFFF wraps to -1, while the decimal 99999999999
    // does not fit and is refused. Blanks around a number are accepted, trailing letters are not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int v = 42;
        EXPECT_EQ(ParseVid(c.text, v), c.ok);
        // What v holds after a refusal is left open, so callers must look at the return value
        // first.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

} // namespace
