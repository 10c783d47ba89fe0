// world.ini keys that shape a drive when it is created: its flash part and
// what its loader blocks hold.
#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "sim/drive_model.h"
#include "sim/flash_commands.h"
#include "sim/loader_layout.h"
#include "sim/nvme_controller.h"
#include "sim/sparse_store.h"
#include "sim/sys_readers.h"
#include "sim/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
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

// A drive whose production placed its loader blocks elsewhere than blocks 0
// and 1: the copies' blocks hold the layout on every die, the others stay
// erased, the parameter page's die map names them, and the drive boots
// from them (at creation and after a power cycle).
TEST_F(WorldLayout, LoaderBlockCopiesPlaceTheBlocksAndTheParameterPageNamesThem) {
    const struct {
        const char* value; // empty: the key left out
        std::array<uint16_t, 2> blocks;
        uint8_t mask;
    } cases[] = {{"", {0, 1}, 0x03}, {"2,3", {2, 3}, 0x0C}, {"3, 1", {3, 1}, 0x0A}, {"0,3", {0, 3}, 0x09}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("copies ") + c.value);
        world.reset();
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        auto m = Load(std::string("Serial=S-") + c.value + "\n" +
                      (*c.value ? std::string("LoaderBlockCopies=") + c.value + "\n" : std::string()));
        ASSERT_NE(m, nullptr);
        NandArray& nand = *m->Controller().Nand();
        const NandGeometry& g = nand.Geometry();
        for (uint8_t ch = 0; ch < g.channels; ++ch)
            for (uint8_t ce = 0; ce < g.ces; ++ce)
                for (uint16_t b = 0; b < kLoaderAreaBlocks; ++b) {
                    const bool held = b == c.blocks[0] || b == c.blocks[1];
                    const auto info = nand.Contents({ch, ce, 0}, b, 0);
                    EXPECT_EQ(info.size() >= 16 && std::memcmp(info.data(), ldbk::INFO_SIGNATURE, 16) == 0, held)
                        << "die (" << int(ch) << ", " << int(ce) << ") block " << b;
                    EXPECT_EQ(nand.Programmed({ch, ce, 0}, b, kLayoutParamPage), held);
                }
        std::array<uint8_t, 32> dieMap{};
        ASSERT_TRUE(
            m->Controller().Ram().Read(RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK, dieMap));
        EXPECT_EQ(dieMap[0], c.mask);
        EXPECT_EQ(dieMap[4 * (g.channels - 1) + g.ces - 1], c.mask);
        EXPECT_EQ(dieMap[4 * g.channels], 0) << "no die there";
        EXPECT_EQ(m->Controller().FwMode(), FW_MODE_SYSTEM);
        m->Power(false);
        m->Power(true);
        EXPECT_EQ(m->Controller().FwMode(), FW_MODE_SYSTEM);
        EXPECT_EQ(FindBootBlock(nand).block, std::min(c.blocks[0], c.blocks[1]));
    }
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

// Factory- and grown-bad blocks per die of an array.
struct BadCounts {
    std::vector<unsigned> factory, grown;
    bool operator==(const BadCounts&) const = default;
};
void PrintTo(const BadCounts& c, std::ostream* os) {
    *os << "factory";
    for (unsigned n : c.factory)
        *os << ' ' << n;
    *os << ", grown";
    for (unsigned n : c.grown)
        *os << ' ' << n;
}
BadCounts CountBad(NandArray& nand) {
    const NandGeometry& g = nand.Geometry();
    BadCounts c;
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint8_t lun = 0; lun < g.luns; ++lun) {
                unsigned f = 0, gr = 0;
                for (uint16_t b = 0; b < g.blocks; ++b) {
                    const BadKind k = nand.Bad({ch, ce, lun}, b);
                    f += k == BadKind::Factory;
                    gr += k == BadKind::Grown;
                }
                c.factory.push_back(f);
                c.grown.push_back(gr);
            }
    return c;
}

// The diagnostic firmware's init block (0x11) describing the host's flash.
uint16_t SendInitBlock(NvmeController& c, const NandGeometry& host) {
    std::vector<uint8_t> init(8192, 0);
    qd::PutLe16(&init[2], static_cast<uint16_t>(host.blocks * host.luns)); // blocks of a CE
    qd::PutLe16(&init[4], host.pages);
    qd::PutLe16(&init[6], static_cast<uint16_t>(host.pageBytes / 1024));
    init[8] = host.luns;
    init[9] = host.planes;
    init[12] = host.channels;
    init[13] = host.ces;
    std::array<uint8_t, 4096> block{0xFF, 0xE5, 0x11};
    VendorRequest r{block, init, 16};
    c.RunFirmware(FW_MODE_GDP);
    return c.Dispatcher(FW_MODE_GDP).Find(0x11)->run(c, r);
}

// A seed places exactly its number of bad blocks, each a block of its own
// past the loader blocks: per die on every die, grown on the drive, fewer
// only where the array has no good block left (a die of 16 blocks past the
// loader area holds 16 factory-bad ones and no grown one; dies of 20 take
// 16 grown ones in the 4 good blocks each has left). Through world.ini too.
TEST_F(WorldLayout, SeededBadBlocksAreExactlyTheSeededNumber) {
    auto m = Load("Serial=QRT0000000007\nBadBlocks=16\nGrownBadBlocks=64\n");
    ASSERT_NE(m, nullptr);
    const BadCounts world = CountBad(*m->Controller().Nand());
    EXPECT_EQ(world.factory, std::vector<unsigned>(4, 16));
    unsigned worldGrown = 0;
    for (unsigned n : world.grown)
        worldGrown += n;
    EXPECT_EQ(worldGrown, 64u);

    const struct {
        uint16_t blocks;
        uint8_t perDie, grown;
        unsigned wantGrown;
    } cases[] = {{128, 16, 64, 64}, {20, 16, 5, 0}, {24, 16, 16, 16}, {24, 16, 20, 16}, {5, 3, 2, 0}};
    for (const auto& c : cases)
        for (uint32_t seed : {1u, 0x5EEDu, 0xDEADBEEFu}) {
            SCOPED_TRACE(testing::Message() << c.blocks << " blocks, seed " << seed);
            NandGeometry g;
            g.blocks = c.blocks;
            NandArray nand(SparseStore::InMemory(NandArray::kNandSpace), g);
            nand.SeedBadBlocks({seed, c.perDie, c.grown});
            const BadCounts got = CountBad(nand);
            const unsigned room = c.blocks - 4u;
            EXPECT_EQ(got.factory, std::vector<unsigned>(4, std::min<unsigned>(c.perDie, room)));
            unsigned grown = 0;
            for (unsigned n : got.grown)
                grown += n;
            EXPECT_EQ(grown, c.wantGrown);
            for (uint8_t ch = 0; ch < g.channels; ++ch)
                for (uint8_t ce = 0; ce < g.ces; ++ce)
                    for (uint16_t b = 0; b < 4; ++b)
                        EXPECT_EQ(nand.Bad({ch, ce, 0}, b), BadKind::Good) << "the loader blocks stay good";
            // The same seed on a new array: the same blocks.
            NandArray again(SparseStore::InMemory(NandArray::kNandSpace), g);
            again.SeedBadBlocks({seed, c.perDie, c.grown});
            for (uint8_t ch = 0; ch < g.channels; ++ch)
                for (uint8_t ce = 0; ce < g.ces; ++ce)
                    for (uint16_t b = 0; b < g.blocks; ++b)
                        EXPECT_EQ(again.Bad({ch, ce, 0}, b), nand.Bad({ch, ce, 0}, b));
        }
}

// The drive's bad-unit tables report each seeded grown-bad block as a grown
// (program fail) unit of its channel and bank, in every geometry and also
// where a factory-bad block of another channel, or of another plane, lies
// in the same unit: the drive's later count is the seeded number.
TEST(SeededBadUnits, EveryGrownBlockIsAGrownUnitOfItsDie) {
    struct Case {
        uint8_t channels, ces, luns, planes;
        uint16_t blocks;
        uint8_t perDie, grown;
    };
    const Case cases[] = {
        {1, 2, 1, 2, 128, 3, 6},   {2, 2, 1, 2, 128, 3, 10}, {3, 2, 1, 2, 128, 3, 10}, {4, 2, 1, 2, 128, 16, 64},
        {5, 2, 1, 2, 128, 3, 7},   {6, 2, 1, 2, 128, 3, 20}, {7, 2, 1, 2, 128, 3, 7},  {8, 2, 1, 2, 128, 16, 64},
        {4, 4, 1, 4, 400, 3, 4},   {4, 4, 1, 6, 400, 8, 9},  {4, 2, 2, 4, 300, 3, 16}, {4, 2, 1, 1, 200, 3, 10},
        {8, 4, 1, 4, 200, 16, 64}, {1, 1, 1, 1, 64, 16, 30},
    };
    for (const Case& c : cases)
        for (uint32_t seed : {1u, 0x5EEDu, 0xDEADBEEFu}) {
            SCOPED_TRACE(testing::Message() << int(c.channels) << " ch, " << int(c.ces) << " CEs, " << int(c.luns)
                                            << " LUNs, " << int(c.planes) << " planes, seed " << seed);
            NandGeometry g;
            g.channels = c.channels;
            g.ces = c.ces;
            g.luns = c.luns;
            g.planes = c.planes;
            g.blocks = c.blocks;
            g.pages = 4;
            g.pageBytes = 4096;
            NandArray nand(SparseStore::InMemory(NandArray::kNandSpace), g);
            nand.SeedBadBlocks({seed, c.perDie, c.grown});
            const BadUnitTotals totals = BadUnitTotalsOf(&nand, {});
            EXPECT_EQ(totals.later, c.grown);
            // Each grown block's unit is listed as program fail on its channel.
            unsigned listed = 0;
            for (uint8_t bank = 0; bank < c.ces * c.luns; ++bank) {
                const std::vector<uint8_t> t = BadUnitTableOf(nand, bank);
                const DieAddress first{0, static_cast<uint8_t>(bank % c.ces), static_cast<uint8_t>(bank / c.ces)};
                for (size_t n = 0; n < qd::GetLe16(t.data()); ++n) {
                    const uint8_t* e = &t[4 + 8 * n];
                    for (uint8_t ch = 0; ch < c.channels; ++ch) {
                        if (!(qd::GetLe32(e + 4) & (1u << (ch + c.channels * bank)))) continue;
                        DieAddress d = first;
                        d.ch = ch;
                        const BadKind want = e[2] == 5 ? BadKind::Grown : BadKind::Factory;
                        bool found = false;
                        for (uint16_t p = 0; p < c.planes; ++p)
                            found |= nand.Bad(d, static_cast<uint16_t>(qd::GetLe16(e) * c.planes + p)) == want;
                        EXPECT_TRUE(found) << "unit " << qd::GetLe16(e) << " type " << int(e[2]) << " ch " << int(ch);
                        listed += e[2] == 5;
                    }
                }
            }
            EXPECT_EQ(listed, c.grown);
        }
}

// Channels= shapes the drive with or without a flash part; a count the
// world names is the drive's own (the host's init block does not replace
// it), while a drive given neither key keeps the default's two channels
// until the host describes its flash.
TEST_F(WorldLayout, ChannelsShapeTheDriveWithoutAFlashPart) {
    NandGeometry host;
    host.channels = 3;
    host.ces = 1;
    host.blocks = 40;
    host.pages = 64;
    host.pageBytes = 8192;
    host.spareBytes = 0;
    const struct {
        const char* keys;
        uint8_t channels, ces, afterHost;
        bool fixed;
    } cases[] = {
        {"Channels=8\n", 8, 2, 8, true},
        {"Channels=2\n", 2, 2, 2, true},
        {"FlashPart=B58R\n", 4, 4, 4, true},
        {"FlashPart=B58R\nChannels=1\n", 1, 4, 1, true},
        {"", 2, 2, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        world.reset();
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        auto m = Load(c.keys);
        ASSERT_NE(m, nullptr);
        NvmeController& ctrl = m->Controller();
        EXPECT_EQ(ctrl.Nand()->Geometry().channels, c.channels);
        EXPECT_EQ(ctrl.Nand()->Geometry().ces, c.ces);
        EXPECT_EQ(ctrl.Nand()->GeometryFixed(), c.fixed);
        // The system firmware's parameter page tells the host the same count.
        std::array<uint8_t, 4096> page{};
        ASSERT_TRUE(ctrl.Ram().Read(RAM_FW_PARAM_PAGE, page));
        EXPECT_EQ(page[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::FLASH_INFO + 13], c.channels);
        ASSERT_EQ(SendInitBlock(ctrl, host), qd::kNvmeOk);
        EXPECT_EQ(ctrl.Nand()->Geometry().channels, c.afterHost);
    }
}

// A world that names no flash part leaves the drive's geometry to the host:
// the diagnostic firmware's init block describes the host's flash and
// reformats the array. The bad blocks the world gave are the flash's and
// stay: the same seed places them in the new geometry, in this process and
// in a later one.
TEST_F(WorldLayout, SeededBadBlocksOutliveTheGeometryTheHostDescribes) {
    auto m = Load("Serial=QRT0000000007\nBadBlocks=3\nGrownBadBlocks=2\n");
    ASSERT_NE(m, nullptr);
    NvmeController& c = m->Controller();
    ASSERT_FALSE(c.Nand()->GeometryFixed());
    const BadBlockSeed seed = c.Nand()->BadSeed();
    EXPECT_EQ(seed.perDie, 3);
    EXPECT_EQ(seed.grown, 2);
    // The host's flash: three channels of one CE with two LUNs of four
    // planes, 40 blocks per LUN, 64 pages of 8 KB.
    NandGeometry host;
    host.channels = 3;
    host.ces = 1;
    host.luns = 2;
    host.planes = 4;
    host.blocks = 40;
    host.pages = 64;
    host.pageBytes = 8192;
    host.spareBytes = 0; // the init block below gives none
    ASSERT_EQ(SendInitBlock(c, host), qd::kNvmeOk);
    ASSERT_EQ(c.Nand()->Geometry(), host);
    // Where the same seed puts them on a new array of the host's geometry.
    NandArray reference(SparseStore::InMemory(NandArray::kNandSpace), host);
    reference.SeedBadBlocks(seed);
    const BadCounts want = CountBad(reference);
    const BadCounts got = CountBad(*c.Nand());
    EXPECT_EQ(got, want);
    for (size_t d = 0; d < got.factory.size(); ++d)
        EXPECT_EQ(got.factory[d], 3u) << "die " << d;
    unsigned grown = 0;
    for (unsigned n : got.grown)
        grown += n;
    EXPECT_EQ(grown, 2u);
    for (uint8_t ch = 0; ch < host.channels; ++ch)
        for (uint16_t b = 0; b < 4; ++b)
            EXPECT_EQ(c.Nand()->Bad({ch, 0, 0}, b), BadKind::Good) << "the loader blocks stay good";

    // A later process opens the same array: the seed is still the flash's.
    world.reset();
    m.reset();
    m = Load("Serial=QRT0000000007\nBadBlocks=3\nGrownBadBlocks=2\n");
    ASSERT_NE(m, nullptr);
    NandArray& again = *m->Controller().Nand();
    EXPECT_EQ(again.BadSeed(), seed);
    EXPECT_EQ(CountBad(again), want);
    NandGeometry other = host;
    other.channels = 2;
    ASSERT_TRUE(again.SetGeometry(other));
    NandArray reference2(SparseStore::InMemory(NandArray::kNandSpace), other);
    reference2.SeedBadBlocks(seed);
    EXPECT_EQ(CountBad(again), CountBad(reference2));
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

// A refused value refuses the world and names the line its key is on (the
// drive's header is line 3, its own keys start at line 6).
TEST_F(WorldLayout, BadValuesRefuseTheWorld) {
    const struct {
        const char* keys;
        const char* why;
        int line;
    } cases[] = {
        {"FlashPart=QQQQ\n", "flash part QQQQ is not in", 6},
        {"LoaderBlocks=maybe\n", "LoaderBlocks must be", 6},
        {"LoaderBlockCopies=2,2\n", "LoaderBlockCopies must be two different blocks 0..3", 6},
        {"Serial=S\nLoaderBlockCopies=1,4\n", "LoaderBlockCopies must be", 7},
        {"LoaderBlockCopies=3\n", "LoaderBlockCopies must be", 6},
        {"LoaderBlockCopies=-1,2\n", "LoaderBlockCopies must be", 6},
        {"FlashPart=B58R\nChannels=9\n", "Channels must be 1..8", 7},
        {"Channels=0\n", "Channels must be 1..8", 6},
        {"Model=M\n; a comment\n\nChannels=eight\n", "Channels must be 1..8", 9},
        {"Efuse=0x70\n", "Efuse wants <index>:<word>", 6},
        {"Efuse=256:1\n", "Efuse wants <index>:<word>", 6},
        {"Efuse=0x70:0x100000000\n", "Efuse wants <index>:<word>", 6},
        {"Efuse=0x70:12ab\n", "Efuse wants <index>:<word>", 6},
        {"Efuse=0x70:0x\n", "Efuse wants <index>:<word>", 6},
        {"FlashID=2C C3 08\n", "FlashID must be 6 or 8", 6},
        {"FlashID=2C C3 08 32 E6 00 11 22 33\n", "FlashID must be 6 or 8", 6},
        {"FlashID=2C C3 08 32 E6 1000\n", "FlashID must be 6 or 8", 6},
        {"ModuleBanks=256\n", "ModuleBanks must be 0..255", 6},
        {"GPIO6=2\n", "GPIO6 must be 0 or 1", 6},
        {"GPIO32=1\n", "unknown key GPIO32", 6},
        {"Serial=S\nBadBlocks=17\n", "BadBlocks must be 0..16", 7},
        {"BadBlocks=3\nGrownBadBlocks=65\n", "GrownBadBlocks 0..64", 7},
        {"Serial=S\nLatency=soon\n", "Latency must be", 7},
        {"Security=Loud\n", "unknown Security", 6},
        {"Security=DeviceKey\nKey=12\n", "Key must be 32 hexadecimal digits", 7},
        {"Model=M\nFaults=admin:06:melt\n", "admin:06:melt", 7},
        {"Serial=S\nSortRun=-1\n", "SortRun must be", 7},
        {"SortFinalState=256\n", "SortFinalState must be", 6},
        {"Serial=S\nSortLoops=1\n", "SortLoops wants two numbers", 7},
        {"Serial=S\nCapacityMB=0\n", "CapacityMB must be", 7},
        {"Serial=S\nBridge=USB9\n", "unknown Bridge USB9", 7},
        {"Serial=S\nPartition=FAT\n", "Partition must be NTFS", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        std::string error;
        EXPECT_EQ(Load(c.keys, &error), nullptr);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(error.rfind("world.ini line " + std::to_string(c.line) + ": ", 0), 0u) << error;
    }
}

// A drive that cannot be placed names the key that places it.
TEST_F(WorldLayout, APlacementRefusedNamesTheKeysLine) {
    const struct {
        const char* ini;
        int line;
    } cases[] = {
        {"[Hub.root]\nPorts=2\n[Drive.d]\nSerial=S\nParent=nowhere\nPort=1\n", 5},
        {"[Hub.root]\nPorts=2\n[Drive.d]\nParent=root\nSerial=S\nPort=9\n", 6},
        {"[Hub.root]\nKind=root_hub30\nPorts=40\n", 3},
        {"[Hub.root]\n[Hub.h]\nKind=hub\nParent=root\nPort=7\n", 5},
        {"[Hub.h]\nKind=hub\nParent=none\nPort=1\n", 3},
        {"[World]\nFlashList=Flash.ini\nSpeed=0\n", 3},
        {"[Hub.root]\n[Drive.d]\nParent=root\nPort=1\n[Event.e]\nAtMs=5\nUnplug=zz\n", 7},
        {"[Hub.root]\n[Drive.d]\nParent=root\nPort=1\n[Event.e]\nUnplug=d\nAtMs=-5\n", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        world.reset();
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove(e.path());
        std::ofstream(dir / "world.ini") << c.ini;
        std::string error;
        EXPECT_FALSE(SimWorld::LoadFromFolder(dir.string(), world, error));
        EXPECT_EQ(error.rfind("world.ini line " + std::to_string(c.line) + ": ", 0), 0u) << error;
    }
}

TEST(LoaderLayout, PsidOffsetFollowsThePageSize) {
    EXPECT_EQ(PsidOffset(16384), 0x3FC0u);
    EXPECT_EQ(PsidOffset(8192), 8192u - 64);
    EXPECT_EQ(PsidOffset(4096), 4096u - 64);
}

// A world drive's loader blocks hold the LDPC pages a download writes: the
// tool folder's LDPC image (the folder of the flash list) of the part's LDPC
// mode, on pages 2..10 of every copy on every die. Without the tool's files
// the sim has no LDPC content to write and leaves the pages erased.
TEST_F(WorldLayout, LoaderBlocksHoldTheToolFoldersLdpcPages) {
    // B58R's LDPC mode is 5: the rate-5 files; rate 3 (the default part's
    // mode) holds other bytes so that a wrong rate shows.
    auto file = [&](int rate, uint32_t i) {
        char name[64];
        if (i < 3)
            std::snprintf(name, sizeof name, "ldpc_rate%d_page%u.bin", rate, i + 1);
        else
            std::snprintf(name, sizeof name, "ldpc_fl_sm_rate%d_page%u.bin", rate, i - 2);
        return dir / "DAT" / "LDPC_0" / name;
    };
    auto content = [](int rate, uint32_t i) {
        // Page 3 is a short file and matrix page 2 an empty one: zeros
        // behind their ends; the others run past 4096 bytes.
        std::vector<uint8_t> bytes(i == 2 ? 100 : i == 4 ? 0 : 4096 + 7);
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<uint8_t>(rate * 40 + i * 13 + k * 7);
        return bytes;
    };
    const struct {
        const char* name;
        bool files;
        int missing; // a page file left out (-1: none)
    } cases[] = {{"the tool's files", true, -1},
                 {"no LDPC files", false, -1},
                 {"the last matrix page missing", true, 8},
                 {"the first page missing", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.reset();
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "Flash.ini") std::filesystem::remove_all(e.path());
        if (c.files) {
            std::filesystem::create_directories(dir / "DAT" / "LDPC_0");
            for (int rate : {3, 5})
                for (uint32_t i = 0; i < kLdpcImagePages; ++i) {
                    if (static_cast<int>(i) == c.missing) continue;
                    const auto bytes = content(rate, i);
                    std::ofstream(file(rate, i), std::ios::binary)
                        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                }
        }
        const bool held = c.files && c.missing < 0;
        auto m = Load("FlashPart=B58R\nChannels=2\nLoaderBlockCopies=2,3\n");
        ASSERT_NE(m, nullptr);
        NandArray& nand = *m->Controller().Nand();
        const NandGeometry& g = nand.Geometry();
        for (uint8_t ch = 0; ch < g.channels; ++ch)
            for (uint8_t ce = 0; ce < g.ces; ++ce)
                for (uint16_t b = 0; b < kLoaderAreaBlocks; ++b)
                    for (uint32_t i = 0; i < kLdpcImagePages; ++i) {
                        SCOPED_TRACE("die (" + std::to_string(ch) + ", " + std::to_string(ce) + ") block " +
                                     std::to_string(b) + " page " + std::to_string(LDBK_PAGE_LDPC_FIRST + i));
                        const auto page = static_cast<uint16_t>(LDBK_PAGE_LDPC_FIRST + i);
                        const bool copy = b == 2 || b == 3;
                        ASSERT_EQ(nand.Programmed({ch, ce, 0}, b, page), held && copy);
                        if (!(held && copy)) continue;
                        std::vector<uint8_t> want = content(5, i);
                        want.resize(4096, 0);
                        const auto got = nand.Contents({ch, ce, 0}, b, page);
                        ASSERT_GE(got.size(), 4096u);
                        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
                    }
        EXPECT_EQ(m->Controller().FwMode(), FW_MODE_SYSTEM);
    }
}
