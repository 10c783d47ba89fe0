// The update worker on every transport of the simulated world: bridge
// (three chips), Intel RST/VMD (vendor download and commit) and the inbox
// path (Firmware Image Download and Commit), with the drives' faults.
#include "flashpush/update_worker.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/transport/native_nvme.h"
#include "tests/flashpush/updater_fixture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

class UpdateWorkerTest : public UpdaterWorld {
  protected:
    // Scans the drive's mode, sets the transport flags as the scan of the
    // device list leaves them and opens the vendor channel as the flow does.
    UpdateJob Job(const Transport& t, const std::string& image) {
        UpdateJob job = ScannedJob(t, image);
        EXPECT_TRUE(VP_EnableVendorCmd(job.ucPort, 1, 1));
        return job;
    }
    static uint8_t Failed(const Transport& t, uint8_t vendorCode, uint8_t inboxCode) {
        return std::string(t.name) == "inbox" ? inboxCode : vendorCode;
    }
};

TEST_F(UpdateWorkerTest, UpdatesTheDriveOnEveryTransport) {
    int n = 0;
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        const std::string rev = "NEWREV0" + std::to_string(++n);
        auto bin = DriveBinInfo();
        bin.sBinName = "QRTS200" + std::to_string(n);
        const std::string image = Image("fw.bin", FittingImage(rev, bin));
        UpdateJob job = Job(t, image);
        // The update's temporary images go once it has run.
        job.tempFiles = {Image("Updater.bin", {1, 2, 3}), ToolFile("MoidfyFWV.bin")};
        EXPECT_EQ(UpdateFirmware(job), 0);
        EXPECT_EQ(Revision(t.drive), rev);
        const auto& record = Ctrl(t.drive).Identity().binInfo;
        ASSERT_GE(record.size(), 62u);
        EXPECT_EQ(std::string(record.begin() + 54, record.begin() + 62), bin.sBinName);
        EXPECT_FALSE(std::filesystem::exists(ToolFile("Updater.bin")));
        EXPECT_TRUE(std::filesystem::exists(image)) << "the operator's image stays";
    }
}

TEST_F(UpdateWorkerTest, LastPieceGoesOutWholeZeroPadded) {
    // 70,001 bytes: neither whole pieces, nor whole sectors, nor whole words.
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = DriveBinInfo();
    spec.sRevision = "ODDSIZE1";
    spec.dwMinSize = 70001;
    const auto bytes = imagegen::BuildImage(spec);
    ASSERT_EQ(bytes.size(), 70001u);
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Ctrl(t.drive).MutableIdentity().firmware = "OLDREV01";
        EXPECT_EQ(UpdateFirmware(Job(t, Image("odd.bin", bytes))), 0);
        EXPECT_EQ(Revision(t.drive), "ODDSIZE1");
    }
}

TEST_F(UpdateWorkerTest, DriveFaultsEndInTheirResultCodes) {
    struct Case {
        const char* name;
        std::string bridgeFault, vmdFault; // vmdFault also stands for the inbox path when empty
        uint8_t vendorResult, inboxResult;
        bool commitSent;
    } cases[] = {
        {"third piece refused", "admin:11:status:0x0002@2", "vendor:44:status:0x0002@2", 48, 9, false},
        {"third piece lost", "admin:11:transport@2", "vendor:44:transport@2", 48, 9, false},
        {"download hangs", "admin:11:hang", "vendor:44:hang", 48, 9, false},
        {"download completes with an error", "admin:11:status:0x0004", "vendor:44:status:0x0004", 48, 9,
         false},
        {"commit refused (slot)", "admin:10:status:0x0106", "vendor:45:status:0x0106", 49, 6, true},
        {"commit lost", "admin:10:transport", "vendor:45:transport", 49, 9, true},
        {"controller error at commit", "admin:10:status:0x0006", "vendor:45:status:0x0006", 49, 16, true},
    };
    for (const Case& c : cases) {
        for (const Transport& t : kTransports) {
            SCOPED_TRACE(std::string(c.name) + " / " + t.name);
            Faults(t.drive).Clear();
            trace.Clear();
            const bool inbox = std::string(t.name) == "inbox";
            Fault(t.drive, t.vmd ? c.vmdFault : c.bridgeFault);
            const std::string image = Image("fw.bin", FittingImage("NEVER001"));
            EXPECT_EQ(UpdateFirmware(Job(t, image)), inbox ? c.inboxResult : c.vendorResult);
            EXPECT_EQ(Revision(t.drive), "OLDREV01");
            // A failed download is never followed by a commit.
            const bool commitTraced = trace.Contains("FirmwareCommitCmd") ||
                                      trace.Contains("VP_SYS_Commit") || trace.Contains("VC_SYS_Commit") ||
                                      trace.Contains("firmware activate");
            EXPECT_EQ(commitTraced, c.commitSent);
        }
    }
}

TEST_F(UpdateWorkerTest, AnImageTheDriveDoesNotTakeIsRefusedAtCommit) {
    auto bytes = FittingImage("BADIMG01");
    bytes[0] ^= 0xFF; // not one of the image generator's: no header tag
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(UpdateFirmware(Job(t, Image("bad.bin", bytes))), Failed(t, 49, 7));
        EXPECT_EQ(Revision(t.drive), "OLDREV01");
    }
}

TEST_F(UpdateWorkerTest, ActivationThatNeedsAResetOnEveryTransport) {
    // The drive activates only after a reset (FRMW bit 4 clear). The bridges
    // that report a completion pass it as success; the ASM2362 reports none
    // and fails; the inbox path commits for the next reset (32).
    const struct {
        const char* name;
        uint8_t result;
    } want[] = {{"JMS583", 0}, {"ASM2362", 49}, {"RTL9210", 0}, {"RST/VMD", 49}, {"inbox", 32}};
    for (size_t i = 0; i < std::size(kTransports); ++i) {
        const Transport& t = kTransports[i];
        SCOPED_TRACE(t.name);
        Ctrl(t.drive).SetActivationResetStatus(qd::kNvmeFwNeedsReset);
        EXPECT_EQ(UpdateFirmware(Job(t, Image("fw.bin", FittingImage("RESET001")))), want[i].result);
        EXPECT_EQ(Revision(t.drive), "OLDREV01");
        if (want[i].result == 0 || want[i].result == 32) {
            world->Unplug(t.drive);
            world->Plug(t.drive);
            EXPECT_EQ(Revision(t.drive), "RESET001") << "active after the reset";
            Ctrl(t.drive).MutableIdentity().firmware = "OLDREV01";
        }
        Ctrl(t.drive).SetActivationResetStatus(0);
    }
}

TEST_F(UpdateWorkerTest, VanishedImageLeavesTheTemporaryFiles) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        UpdateJob job = Job(t, ToolFile("gone.bin"));
        job.tempFiles = {Image("Updater.bin", {1}), Image("MoidfyFWV.bin", {2})};
        EXPECT_EQ(UpdateFirmware(job), Failed(t, 48, 9));
        if (std::string(t.name) != "inbox") {
            EXPECT_TRUE(std::filesystem::exists(ToolFile("Updater.bin")));
            EXPECT_TRUE(std::filesystem::exists(ToolFile("MoidfyFWV.bin")));
            EXPECT_TRUE(trace.Contains("######### - Open bin file fail\n"));
        }
    }
}

TEST_F(UpdateWorkerTest, EmptyImageIsNeverCommitted) {
    // A commit with nothing downloaded would start the slot's old image and
    // report success.
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        trace.Clear();
        EXPECT_EQ(UpdateFirmware(Job(t, Image("empty.bin", {}))), Failed(t, 48, 9));
        EXPECT_FALSE(trace.Contains("successed") || trace.Contains("activate succeeded"));
    }
}

TEST_F(UpdateWorkerTest, BridgePortWithoutChipIsRefused) {
    UpdateJob job = Job(kTransports[0], Image("fw.bin", FittingImage("NOCHIP01")));
    AP_Instance[job.ucPort].ucBridgeChip = CHIP_TYPE_NONE;
    EXPECT_EQ(UpdateFirmware(job), 48);
    EXPECT_TRUE(trace.Contains("no bridge chip"));
    EXPECT_EQ(Revision("jm"), "OLDREV01");
}

TEST_F(UpdateWorkerTest, WorkerReportsItsResultOnce) {
    const Transport& t = kTransports[2];
    std::atomic<int> calls{0};
    std::atomic<int> seen{-1};
    {
        UpdateWorker w(Job(t, Image("fw.bin", FittingImage("THREAD01"))), [&](const UpdateJob& j, uint8_t r) {
            ++calls;
            seen = r;
            EXPECT_EQ(j.BinFileNameString, ToolFile("fw.bin"));
        });
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen.load(), 0);
    EXPECT_EQ(Revision(t.drive), "THREAD01");
}

TEST_F(UpdateWorkerTest, TwoDrivesAreUpdatedAtOnce) {
    // Two workers side by side, each with its own image (other revision, bin
    // name and size): a buffer, key or port record the two shared would
    // give one drive the other's bytes. Each drive holds its first download
    // command until the other has sent its own, so the downloads overlap
    // for certain; workers that ran one after the other never meet there.
    struct Side {
        const Transport& transport;
        std::string revision, binName;
        uint32_t minSize;
    };
    const Side sides[] = {{kTransports[0], "TWOJM001", "QRTS2101", 70001},
                          {kTransports[2], "TWORT002", "QRTS2102", 0}};
    std::vector<UpdateJob> jobs;
    for (const Side& s : sides) {
        auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
        spec.binInfo = DriveBinInfo();
        spec.binInfo.sBinName = s.binName;
        spec.sRevision = s.revision;
        spec.dwMinSize = s.minSize;
        jobs.push_back(Job(s.transport, Image(s.revision + ".bin", imagegen::BuildImage(spec))));
        jobs.back().tempFiles = {Image(s.revision + ".tmp", {1, 2, 3})};
    }
    ASSERT_NE(jobs[0].ucPort, jobs[1].ucPort);

    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool met = true;
    for (const Side& s : sides) {
        Ctrl(s.transport.drive)
            .SetCommandObserver([&, first = true](const platform::NvmeCommand& cmd, bool admin) mutable {
                if (!admin || cmd.opcode != kNvmeAdminFirmwareDownload || !first) return;
                first = false;
                std::unique_lock lock(mu);
                ++arrived;
                cv.notify_all();
                // Real time: the other worker's thread must get there by itself.
                if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; })) met = false;
            });
    }
    std::atomic<int> done{0};
    std::array<std::atomic<int>, 2> results{-1, -1};
    {
        std::vector<std::unique_ptr<UpdateWorker>> workers;
        for (size_t i = 0; i < jobs.size(); ++i)
            workers.push_back(std::make_unique<UpdateWorker>(jobs[i], [&, i](const UpdateJob&, uint8_t r) {
                results[i] = r;
                ++done;
            }));
    }
    for (const Side& s : sides)
        Ctrl(s.transport.drive).SetCommandObserver(nullptr);

    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(met) << "the two downloads never ran at the same time";
    for (size_t i = 0; i < std::size(sides); ++i) {
        const Side& s = sides[i];
        SCOPED_TRACE(s.transport.name);
        EXPECT_EQ(results[i].load(), 0);
        EXPECT_EQ(Revision(s.transport.drive), s.revision);
        const auto& record = Ctrl(s.transport.drive).Identity().binInfo;
        ASSERT_GE(record.size(), 62u);
        EXPECT_EQ(std::string(record.begin() + 54, record.begin() + 62), s.binName);
        EXPECT_FALSE(std::filesystem::exists(ToolFile(s.revision + ".tmp")));
    }
}

TEST(UpdateResult, TextsAndVerdicts) {
    const struct {
        uint8_t code;
        bool usb;
        const char* text;
        bool pass;
    } cases[] = {
        {0, true, "Update Successful!\n", true},
        {32, true, "Update Successful!\n", true},
        {0, false, "Update Successful! Shut down the host and restart manually to make the new FW run!\r\n",
         true},
        {32, false, "Update Successful! Shut down the host and restart manually to make the new FW run!\r\n",
         true},
        {1, false, "Update Fail! Error returned!\n", false},
        {16, true, "Update Fail! Error returned!\n", false},
        {2, false, "Update Fail!Parameter Error!\n", false},
        {3, false, "Update Fail!Parameter Error!\n", false},
        {4, false, "Update Fail!Parameter Error!\n", false},
        {6, false, "Update Fail! Slot Number Invalid!\n", false},
        {7, false, "Update Fail! Invalid Firmware Image!\n", false},
        {9, false, "Update Fail! PCIE Download Fail!\n", false},
        {48, true, "Update Fail! USB Download Fail!\n", false},
        {49, false, "Update Fail! USB Commit Fail!\n", false},
        {5, false, "Update Fail! Unexpected Error! ErrorCode(5)!\n", false},
        {255, true, "Update Fail! Unexpected Error! ErrorCode(255)!\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(ResultText(c.code, c.usb), c.text);
        EXPECT_EQ(ResultPassed(c.code), c.pass);
    }
}

} // namespace
