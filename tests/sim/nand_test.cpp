// The NAND array on its own: storage layout, persistence in a world folder,
// sparseness, geometry from the diagnostic firmware's init block, and the
// boot decision.
#include "sim/flash_commands.h"
#include "sim/nand.h"
#include "tests/sim/fixture.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace qd;
using namespace qd::test;
using sim::DieAddress;
using sim::NandArray;
using sim::NandGeometry;

namespace {

// Tests the simulated flash on its own, then as part of a drive. NandArray objects over a store in
// memory or in a file are programmed, read and erased, and checked for what survives a new
// geometry or a reopening. Other tests turn to what a drive does with its flash: the firmware
// found there decides what it boots, and a vendor write can set the geometry. Tests with files use
// a folder emptied beforehand and named by process and tag, so that parallel runs do not meet.
std::filesystem::path Folder(const std::string& tag) {
    auto dir = std::filesystem::temp_directory_path() / ("qd_nand_" + std::to_string(::getpid()) + "_" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A drive of about 1 TB: 8 channels x 4 CEs x 2 LUNs of 1,024 blocks of
// 1,024 pages of 16 KB.
NandGeometry TerabyteGeometry() {
    NandGeometry g;
    g.channels = 8;
    g.ces = 4;
    g.luns = 2;
    // The planes are not a factor in the size: 8 x 4 x 2 x 1,024 x 1,024 x 16 KB is already 2^40
    // bytes.
    g.planes = 4;
    g.blocks = 1024;
    g.pages = 1024;
    g.pageBytes = 16384;
    return g;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Steps of 7 that wrap at 256: seed 1 gives 1, 8, 15 and so on. The seed keeps the data of
    // different tests apart.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

TEST(SimNand, PagesKeepTheirOptionsAndProgramOnlyWhenErased) {
    NandArray nand(sim::SparseStore::InMemory(NandArray::kNandSpace));
    // The second field is 1 | 8 = 9. Its bits from 2 up are the write option: OptionsOf gives them
    // back, yet the read below passes a plain 1 and still matches.
    const sim::PageOptions opt{1, 1 | (2 << 2), 2, 3};
    auto data = Bytes(16384, 1);
    EXPECT_EQ(nand.Program({1, 1, 0}, 5, 9, opt, data), sim::kNandOk);
    EXPECT_EQ(nand.OptionsOf({1, 1, 0}, 5, 9), opt);
    EXPECT_EQ(nand.Program({1, 1, 0}, 5, 9, opt, data), sim::kNandProgramFail);
    // The write option bits do not change how the page reads.
    std::vector<uint8_t> out(16384);
    EXPECT_EQ(nand.Read({1, 1, 0}, 5, 9, {1, 1, 2, 3}, 0, out), sim::kNandOk);
    EXPECT_EQ(out, data);
    // A loader-LDPC page keeps 4 KB of what it is given.
    EXPECT_EQ(nand.Program({0, 0, 0}, 0, 0, {0, 1, 0, 0}, data), sim::kNandOk);
    EXPECT_EQ(nand.Contents({0, 0, 0}, 0, 0).size(), 4096u);
    EXPECT_EQ(nand.Erase({1, 1, 0}, 5), sim::kNandOk);
    // An erased page is reported as such and also fills the buffer with 0xFF, so the data of the
    // earlier read does not stay in out.
    EXPECT_EQ(nand.Read({1, 1, 0}, 5, 9, opt, 0, out), sim::kNandEmptyPage);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(nand.EraseCount({1, 1, 0}, 5), 1u);
}

TEST(SimNand, AnotherGeometryReformatsAndAnInvalidOneIsRefused) {
    NandArray nand(sim::SparseStore::InMemory(NandArray::kNandSpace));
    auto data = Bytes(16384, 2);
    ASSERT_EQ(nand.Program({0, 0, 0}, 1, 1, {}, data), sim::kNandOk);
    nand.SetBad({0, 0, 0}, 2, sim::BadKind::Factory);
    EXPECT_TRUE(nand.SetGeometry(nand.Geometry())); // same: nothing lost
    EXPECT_TRUE(nand.Programmed({0, 0, 0}, 1, 1));
    NandGeometry g = nand.Geometry();
    g.channels = 4;
    EXPECT_TRUE(nand.SetGeometry(g));
    EXPECT_FALSE(nand.Programmed({0, 0, 0}, 1, 1));
    EXPECT_EQ(nand.Bad({0, 0, 0}, 2), sim::BadKind::Good);
    g.pageBytes = 1000;
    EXPECT_FALSE(nand.SetGeometry(g));
    g.pageBytes = 16384;
    // 16 channels x 16 CEs x 60,000 blocks x 4,096 pages x 16 KB is about 10^15 bytes before LUNs
    // are counted.
    g.blocks = 60000;
    g.pages = 4096;
    g.ces = 16;
    g.channels = 16;
    EXPECT_FALSE(nand.SetGeometry(g)); // beyond the store
    // A refused geometry leaves the last accepted one in force.
    EXPECT_EQ(nand.Geometry().channels, 4);
}

// A drive of realistic size costs only what was written, on disk and in
// memory.
TEST(SimNand, ATerabyteArrayIsSparse) {
    auto dir = Folder("sparse");
    const auto path = (dir / "d.nand").string();
    std::string error;
    {
        NandArray nand(sim::SparseStore::InFile(path, NandArray::kNandSpace, error), TerabyteGeometry());
        ASSERT_EQ(nand.Geometry(), TerabyteGeometry());
        auto data = Bytes(16384, 3);
        // The pages go to the last block of the last die, the far end of the array, so a store
        // that filled the space before them would show. 64 pages of 16 KB are 1 MiB, against a
        // limit of 8 MiB.
        for (uint16_t p = 0; p < 64; ++p)
            ASSERT_EQ(nand.Program({7, 3, 1}, 1023, p, {}, data), sim::kNandOk);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts the 512-byte units really allocated; st_size would include the holes.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 8u << 20);
    std::filesystem::remove_all(dir);
}

TEST(SimNand, ContentsBadBlocksAndGeometrySurviveReopening) {
    auto dir = Folder("reopen");
    const auto path = (dir / "d.nand").string();
    std::string error;
    NandGeometry g = TerabyteGeometry();
    g.channels = 2;
    auto data = Bytes(16384, 4);
    {
        NandArray nand(sim::SparseStore::InFile(path, NandArray::kNandSpace, error), g);
        EXPECT_FALSE(nand.WasFormatted());
        nand.SetGeometryFixed(true);
        ASSERT_EQ(nand.Program({1, 2, 1}, 700, 3, {1, 1, 1, 0}, data), sim::kNandOk);
        nand.SetBad({0, 1, 0}, 9, sim::BadKind::Grown);
    }
    // No geometry is passed this time, so what the checks below find has to come from the file.
    NandArray nand(sim::SparseStore::InFile(path, NandArray::kNandSpace, error));
    EXPECT_TRUE(nand.WasFormatted());
    EXPECT_EQ(nand.Geometry(), g);
    EXPECT_TRUE(nand.GeometryFixed());
    EXPECT_EQ(nand.Contents({1, 2, 1}, 700, 3), data);
    EXPECT_EQ(nand.Bad({0, 1, 0}, 9), sim::BadKind::Grown);
    std::filesystem::remove_all(dir);
}

TEST(SimNand, AWorldDriveKeepsItsFlashAndBootsFromIt) {
    auto dir = Folder("world");
    std::ofstream(dir / "world.ini")
        << "[Hub.r]\nPorts=2\n[Drive.d1]\nParent=r\nPort=1\nBridge=JMS583\nCapacityMB=64\n";
    {
        std::shared_ptr<sim::SimWorld> w;
        std::string error;
        ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
        auto& ctrl = sim::ModelOf(*w->DriveAtPath("/sim/sg0"))->Controller();
        // A new drive comes with its system firmware on the flash.
        EXPECT_EQ(ctrl.FwMode(), FW_MODE_SYSTEM);
        // The blank flash must still count as this drive's own at the second load. Taken for a new
        // drive, it would be given system firmware again.
        ctrl.Nand()->EraseAll();
        EXPECT_EQ(ctrl.LoaderBlockFirmware(), FW_MODE_LOADER);
    }
    std::shared_ptr<sim::SimWorld> w;
    std::string error;
    ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
    auto& ctrl = sim::ModelOf(*w->DriveAtPath("/sim/sg0"))->Controller();
    EXPECT_EQ(ctrl.FwMode(), FW_MODE_LOADER); // a blank flash stays blank
    std::filesystem::remove_all(dir);
}

TEST(SimNand, BootFollowsTheInfoPagesPageMap) {
    NandArray nand(sim::SparseStore::InMemory(NandArray::kNandSpace));
    EXPECT_EQ(sim::BootFirmwareOf(nand), FW_MODE_LOADER);
    // The info page maps logical page 95 to physical 152.
    std::vector<uint8_t> info(4096, 0);
    // 15 characters and the closing zero make the 16 bytes.
    std::memcpy(info.data(), "LDBK BLOCKS V00", 16);
    // The map starts at 1,056 with two bytes a page, so the entry of page 95 is at 1,246.
    PutLe16(&info[1056 + 2 * 95], 152);
    info[64] = 1; // one code-map entry: page 95, no bytes to check
    PutLe16(&info[544], 95);
    PutLe16(&info[546], 95);
    ASSERT_EQ(nand.Program({1, 0, 0}, 2, 0, {0, 1, 0, 0}, info), sim::kNandOk);
    std::vector<uint8_t> code(16384, 0);
    std::memcpy(&code[448], "QDRDT", 5);
    // Code at physical page 95 is a decoy: the map sends logical 95 to 152, which is still empty,
    // so the boot stays with the loader.
    ASSERT_EQ(nand.Program({1, 0, 0}, 2, 95, {1, 1, 0, 0}, code), sim::kNandOk);
    EXPECT_EQ(sim::BootFirmwareOf(nand), FW_MODE_LOADER);
    ASSERT_EQ(nand.Program({1, 0, 0}, 2, 152, {1, 1, 0, 0}, code), sim::kNandOk);
    EXPECT_EQ(sim::BootFirmwareOf(nand), FW_MODE_RDT);
    // A bad block is not booted from.
    nand.SetBad({1, 0, 0}, 2, sim::BadKind::Grown);
    EXPECT_EQ(sim::BootFirmwareOf(nand), FW_MODE_LOADER);
}

TEST(SimNand, TheInitBlockGivesAnUnfixedArrayItsGeometry) {
    DriveWorld dw;
    auto& ctrl = dw.Model(CHIP_TYPE_NONE).Controller();
    ctrl.RunFirmware(FW_MODE_GDP);
    auto host = dw.Host(CHIP_TYPE_NONE);
    ASSERT_TRUE(host.Guard(VC_GUARD_ENABLE).ok);
    std::vector<uint8_t> init(8192, 0);
    init[8] = 2;                // LUNs per CE
    init[9] = 4;                // planes
    // The init block counts blocks per CE, the geometry per LUN: 1,024 over 2 LUNs gives 512.
    PutLe16(&init[2], 2 * 512); // blocks per CE
    PutLe16(&init[4], 384);
    PutLe16(&init[6], 16); // KB
    init[12] = 4;
    init[13] = 2;
    auto blk = VendorBlock(0x11);
    ASSERT_TRUE(host.Block(blk).ok);
    ASSERT_TRUE(host.Data(0x11, init, false).ok);
    const NandGeometry& g = ctrl.Nand()->Geometry();
    EXPECT_EQ(g.channels, 4);
    EXPECT_EQ(g.ces, 2);
    EXPECT_EQ(g.luns, 2);
    EXPECT_EQ(g.blocks, 512);
    EXPECT_EQ(g.pages, 384);
    EXPECT_EQ(g.pageBytes, 16384u);
    EXPECT_TRUE(ctrl.Nand()->GeometryFixed());
    // Now the drive's own: a later init block leaves it.
    init[12] = 8;
    // The second write is accepted, but the first one fixed the geometry, so its 8 channels have
    // no effect.
    ASSERT_TRUE(host.Block(blk).ok);
    ASSERT_TRUE(host.Data(0x11, init, false).ok);
    EXPECT_EQ(ctrl.Nand()->Geometry().channels, 4);
}
