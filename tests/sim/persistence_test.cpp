// A world read from a folder keeps its drives in files there: a later
// process sees the same drive.
#include "qdlib/records/image_records.h"
#include "tests/sim/fixture.h"

#include <filesystem>
#include <fstream>

using namespace qd;
using namespace qd::test;
using platform::DataDirection;

namespace {

// Checks that a world loaded from a folder leaves its state there and picks it up again. A test
// writes world.ini, and in one case a drive file, then calls LoadFromFolder. Leaving the scope
// that holds the world plays the end of a process, and a second load plays the next one. A bad
// description or drive file has to make the load fail, with a message that points to the place.
std::filesystem::path Folder(const std::string& tag) {
    auto dir =
        std::filesystem::temp_directory_path() / ("qd_persist_" + std::to_string(::getpid()) + "_" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

const char* kWorld = "[Hub.r]\nPorts=2\n"
                     "[Drive.d1]\nParent=r\nPort=1\nBridge=RTL9210\nSerial=PERSIST1\nCapacityMB=1024\n";

} // namespace

TEST(SimPersistence, NamespaceRamAndFirmwareSurviveTheProcess) {
    auto dir = Folder("keep");
    std::ofstream(dir / "world.ini") << kWorld;
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31);
    {
        std::shared_ptr<sim::SimWorld> w;
        std::string error;
        ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
        auto b = w->MakeBackend();
        RawHost h(*b.storage, "/sim/sg0", CHIP_TYPE_RTL9210);
        // Byte offset 1,024,000 is sector 2,000; the 1,024 bytes fill two sectors.
        ASSERT_TRUE(h.Handle().Write(512 * 2000, data, {}));
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
        auto blk = VendorBlock(0x87);
        // The target address goes big-endian at byte 4 of the block. After the second load the
        // same address is read straight from the controller's RAM, with no vendor channel.
        PutBe32(&blk[4], 0x00840000);
        ASSERT_TRUE(h.Block(blk).ok);
        ASSERT_TRUE(h.Data(0x87, data, false).ok);
        // Commit slot 2 for the next power-on.
        // A tagged image whose type-3 section starts at 0 carries its
        // revision at 2,124.
        std::vector<uint8_t> img(8192, 0);
        std::memcpy(&img[0], image_layout::TAG_SYSTEM, image_layout::TAG_LENGTH);
        PutLe16(&img[image_layout::CODE_COUNT], 1);
        PutLe16(&img[image_layout::SECTION_ENTRIES + image_layout::SECTION_TYPE], 3);
        std::memcpy(&img[image_layout::BIN_INFO], image_layout::SIG_SYSTEM, 5);
        std::memcpy(&img[2124], "PERSIST2", 8);
        // Firmware Image Download counts in dwords: 1,023 is the zero-based length of 4,096 bytes,
        // and the two pieces go to dword offsets 0 and 1,024.
        for (size_t off = 0; off < img.size(); off += 4096)
            ASSERT_TRUE(h.Nvme(Sqe(0x11).Dw(10, 1023).Dw(11, static_cast<uint32_t>(off / 4)), true,
                               DataDirection::Out, std::span(img).subspan(off, 4096))
                            .ok);
        // The value is 0x0A: slot 2 in bits 0 to 2 and action 1 above them, which stores the image
        // and leaves the switch to the next reset.
        ASSERT_TRUE(h.Nvme(Sqe(0x10).Dw(10, 2 | (1 << 3)), true, DataDirection::None, {}).ok);
    }
    {
        std::shared_ptr<sim::SimWorld> w;
        std::string error;
        ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
        auto b = w->MakeBackend();
        RawHost h(*b.storage, "/sim/sg0", CHIP_TYPE_RTL9210);
        std::vector<uint8_t> back(1024);
        ASSERT_TRUE(h.Handle().Read(512 * 2000, back, {}));
        EXPECT_EQ(back, data);
        auto model = sim::ModelOf(*w->FindDrive("d1"));
        std::vector<uint8_t> ram(1024);
        ASSERT_TRUE(model->Controller().Ram().Read(0x00840000, ram));
        EXPECT_EQ(ram, data);
        std::vector<uint8_t> id(4096);
        ASSERT_TRUE(h.Identify(id, 1).ok);
        // Identify Controller holds the serial number at byte 4 and the firmware revision at 64.
        // The serial comes from world.ini, the revision from the committed image.
        EXPECT_EQ(Text(id, 4, 8), "PERSIST1");
        EXPECT_EQ(Text(id, 64, 8), "PERSIST2") << "the new process is the power-on that activates slot 2";
        // One power-on for each load.
        EXPECT_EQ(model->Controller().Identity().powerCycles, 2u);
    }
    std::filesystem::remove_all(dir);
}

TEST(SimPersistence, DamagedIdentityFileStopsTheWorld) {
    auto dir = Folder("bad");
    std::ofstream(dir / "world.ini") << kWorld;
    // Written before the load, under the drive's section name. NVMe numbers firmware slots from 1
    // to 7, so slot 9 cannot be active.
    std::ofstream(dir / "d1.identity") << "Serial=X\nActiveSlot=9\n";
    std::shared_ptr<sim::SimWorld> w;
    std::string error;
    EXPECT_FALSE(sim::SimWorld::LoadFromFolder(dir.string(), w, error));
    EXPECT_NE(error.find("d1.identity"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

TEST(SimPersistence, WorldDescriptionSetsSecurityLatencyAndFaults) {
    auto dir = Folder("ini");
    std::ofstream(dir / "world.ini")
        << "[Hub.r]\nPorts=2\n"
           "[Drive.d1]\nParent=r\nPort=1\nCapacityMB=64\nSecurity=Scramble\nLatency=5\n"
           "Faults=admin:06:status:0x0002, scsi:12:transport/2\n";
    std::shared_ptr<sim::SimWorld> w;
    std::string error;
    ASSERT_TRUE(sim::SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
    auto model = sim::ModelOf(*w->FindDrive("d1"));
    EXPECT_EQ(model->Controller().Identity().security, sim::ChannelSecurity::Scramble);
    EXPECT_EQ(model->Faults().LatencyMs(), 5u);
    EXPECT_TRUE(model->Faults().Take(sim::FaultSite::Admin, 0x06).has_value());
    // Take uses up one strike per match, so transport/2 yields two and then nothing. The code is
    // hex in the description: scsi:12 is opcode 0x12.
    EXPECT_TRUE(model->Faults().Take(sim::FaultSite::Scsi, 0x12).has_value());
    EXPECT_TRUE(model->Faults().Take(sim::FaultSite::Scsi, 0x12).has_value());
    EXPECT_FALSE(model->Faults().Take(sim::FaultSite::Scsi, 0x12).has_value());

    std::ofstream(dir / "world.ini")
        << "[Hub.r]\nPorts=2\n[Drive.d2]\nParent=r\nPort=1\nFaults=admin:06:explode\n";
    EXPECT_FALSE(sim::SimWorld::LoadFromFolder(dir.string(), w, error));
    EXPECT_NE(error.find("line 6: "), std::string::npos) << "the line of Faults: " << error;
    std::ofstream(dir / "world.ini")
        << "[Hub.r]\nPorts=2\n[Drive.d3]\nParent=r\nPort=1\nSecurity=DeviceKey\nKey=12\n";
    EXPECT_FALSE(sim::SimWorld::LoadFromFolder(dir.string(), w, error));
    std::filesystem::remove_all(dir);
}
