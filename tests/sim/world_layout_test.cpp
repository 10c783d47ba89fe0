// world.ini keys that shape a drive when it is created: its flash part and
// what its loader blocks hold.
#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "sim/drive_model.h"
#include "sim/loader_layout.h"
#include "sim/nvme_controller.h"
#include "sim/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qd::sim;

namespace {

std::filesystem::path SampleFlashList() {
    return std::filesystem::path(QD_SOURCE_DIR) / "testdata" / "toolfolder" / "Flash.ini";
}

class WorldLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("qd_layout_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(SampleFlashList(), dir / "Flash.ini");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::shared_ptr<DriveModel> Load(const std::string& driveKeys, std::string* error = nullptr) {
        std::ofstream(dir / "world.ini") << "[Hub.root]\nPorts=2\n[Drive.d]\nParent=root\nPort=1\n"
                                         << driveKeys;
        std::string why;
        if (!SimWorld::LoadFromFolder(dir.string(), world, why)) {
            if (error) *error = why;
            return nullptr;
        }
        return ModelOf(*world->FindDrive("d"));
    }
    std::filesystem::path dir;
    std::shared_ptr<SimWorld> world;
};

} // namespace

TEST_F(WorldLayout, LoaderBlocksDecideTheFirmwareTheDriveBoots) {
    const struct {
        const char* value;
        FW_MODE mode;
    } cases[] = {{"system", FW_MODE_SYSTEM}, {"sorting", FW_MODE_RDT}, {"blank", FW_MODE_LOADER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        auto m = Load(std::string("LoaderBlocks=") + c.value + "\n");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Controller().FwMode(), c.mode);
        // A power cycle boots the same from the flash.
        m->Power(false);
        m->Power(true);
        EXPECT_EQ(m->Controller().FwMode(), c.mode);
    }
}

TEST_F(WorldLayout, FlashPartGivesGeometryIdAndTheParameterPage) {
    auto m = Load("FlashPart=B58R\nChannels=2\nPSID=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n");
    ASSERT_NE(m, nullptr);
    NandArray& nand = *m->Controller().Nand();
    // B58R04: 4 CEs, 3204 blocks, 2304 pages of 16 KB, 1 LUN, 4 planes.
    EXPECT_EQ(nand.Geometry().channels, 2);
    EXPECT_EQ(nand.Geometry().ces, 4);
    EXPECT_EQ(nand.Geometry().blocks, 3204);
    EXPECT_EQ(nand.Geometry().pages, 2304);
    EXPECT_EQ(nand.Geometry().planes, 4);
    EXPECT_EQ(m->Controller().FlashId(), (std::array<uint8_t, 6>{0x45, 0x48, 0x08, 0x32, 0x7A, 0xE5}));

    std::array<uint8_t, 4096> page{};
    ASSERT_TRUE(m->Controller().Ram().Read(RAM_FW_PARAM_PAGE, page));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()), 5), "TELUN");
    const uint8_t* fi = &page[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::FLASH_INFO];
    EXPECT_EQ(fi[0], 0);
    EXPECT_EQ(fi[1], 2);
    EXPECT_EQ(qd::GetLe16(fi + 2), 3204);
    EXPECT_EQ(qd::GetLe16(fi + 6), 16);
    EXPECT_EQ(fi[9], 4);
    EXPECT_EQ(fi[11], 5);
    EXPECT_EQ(fi[13], 2);
    EXPECT_EQ(fi[14], 4);
    EXPECT_EQ(page[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK], 0x03);

    // The PSID sits in the last 64 bytes of the 16 KB OPAL page.
    const auto opal = nand.Contents({1, 3, 0}, 1, kLayoutOpalPage);
    ASSERT_EQ(opal.size(), 16384u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&opal[0x3FC0]), 32),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    const auto info = nand.Contents({1, 3, 0}, 0, 0);
    ASSERT_GE(info.size(), 16u);
    EXPECT_EQ(std::memcmp(info.data(), ldbk::INFO_SIGNATURE, 16), 0);
}

TEST_F(WorldLayout, TheAutoDetectAnswerFollowsTheFlashKeys) {
    auto m = Load("FlashPart=B58R\nChannels=2\nGPIO6=1\nGPIO16=1\nGPIO7=0\n");
    ASSERT_NE(m, nullptr);
    NvmeController& c = m->Controller();
    // The part's ID answers the diagnostic firmware's flash-ID reads too.
    EXPECT_EQ(c.Checks().flashId, (std::array<uint8_t, 6>{0x45, 0x48, 0x08, 0x32, 0x7A, 0xE5}));
    EXPECT_EQ(c.Register(REG_GPIO_PIN_BASE + 4 * 6), 1u);
    EXPECT_EQ(c.Register(REG_GPIO_PIN_BASE + 4 * 7), 0u);
    EXPECT_EQ(c.Register(REG_GPIO_PIN_BASE + 4 * 16), 1u);
    EXPECT_EQ(c.Register(REG_GPIO_INPUT), (1u << 6) | (1u << 16));
    EXPECT_FALSE(c.ProductionTests().scanChannels);

    world.reset();
    m.reset();
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
    m = Load("FlashPart=B58R\nFlashID=0x98,0x3C,0x99,0xB3,0x7A,0xF2,0x08,0x04\nModuleChannels=9\nModuleBanks=3\n");
    ASSERT_NE(m, nullptr);
    NvmeController& d = m->Controller();
    EXPECT_EQ(d.Checks().flashId, (std::array<uint8_t, 6>{0x98, 0x3C, 0x99, 0xB3, 0x7A, 0xF2}));
    EXPECT_EQ(d.FlashId(), d.Checks().flashId);
    EXPECT_EQ(d.ProductionTests().flashIdTail, (std::array<uint8_t, 2>{0x08, 0x04}));
    EXPECT_EQ(d.ProductionTests().scanChannels, 9);
    EXPECT_EQ(d.ProductionTests().scanBanks, 3);
}

TEST_F(WorldLayout, AnExistingDriveKeepsWhatWasWrittenOnIt) {
    auto m = Load("LoaderBlocks=system\n");
    ASSERT_NE(m, nullptr);
    m->Controller().Nand()->EraseAll(); // a later program wiped it
    world.reset();
    m.reset();
    m = Load("LoaderBlocks=system\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Controller().FwMode(), FW_MODE_LOADER);
}

TEST_F(WorldLayout, EfuseWordsAreTheDrivesLeastSignificantByteFirst) {
    auto m = Load("Efuse=0x70:0x11223344, 0x71:7 ,24:0xFFFFFFFF,0x75:0\n");
    ASSERT_TRUE(m);
    const auto& e = m->Controller().Checks().efuses;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e.at(0x70), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(e.at(0x71), (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(e.at(24), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(e.at(0x75), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(WorldLayout, BadValuesRefuseTheWorld) {
    const struct {
        const char* keys;
        const char* why;
    } cases[] = {
        {"FlashPart=QQQQ\n", "flash part QQQQ is not in"},
        {"LoaderBlocks=maybe\n", "LoaderBlocks must be"},
        {"FlashPart=B58R\nChannels=9\n", "Channels must be 1..8"},
        {"Efuse=0x70\n", "Efuse wants <index>:<word>"},
        {"Efuse=256:1\n", "Efuse wants <index>:<word>"},
        {"Efuse=0x70:0x100000000\n", "Efuse wants <index>:<word>"},
        {"Efuse=0x70:12ab\n", "Efuse wants <index>:<word>"},
        {"Efuse=0x70:0x\n", "Efuse wants <index>:<word>"},
        {"FlashID=2C C3 08\n", "FlashID must be 6 or 8"},
        {"FlashID=2C C3 08 32 E6 00 11 22 33\n", "FlashID must be 6 or 8"},
        {"FlashID=2C C3 08 32 E6 1000\n", "FlashID must be 6 or 8"},
        {"ModuleBanks=256\n", "ModuleBanks must be 0..255"},
        {"GPIO6=2\n", "GPIO6 must be 0 or 1"},
        {"GPIO32=1\n", "unknown key GPIO32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        std::string error;
        EXPECT_EQ(Load(c.keys, &error), nullptr);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(LoaderLayout, PsidOffsetFollowsThePageSize) {
    EXPECT_EQ(PsidOffset(16384), 0x3FC0u);
    EXPECT_EQ(PsidOffset(8192), 8192u - 64);
    EXPECT_EQ(PsidOffset(4096), 4096u - 64);
}
