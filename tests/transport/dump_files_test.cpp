/*
 * Checks the dump writers and the file-reading helpers by running them on real files in a scratch
 * folder and comparing the bytes on disk with the bytes passed in. The writers take their folder
 * and switches from the global records AP_OtSet and AP_RDT_Param, so the fixture points the tool
 * path at the scratch folder and turns both switches off, and a test turns on what it needs. The
 * kill test then stops each writer while it replaces an older dump.
 */
#include "qdlib/platform/bytes.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "tests/support/kill_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DumpFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qd_dump_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The records are process-wide, so they are copied before the first change; otherwise
        // later tests would inherit this path and these switches.
        saved_ = AP_OtSet;
        savedRdt_ = AP_RDT_Param;
        qd::CopyText(AP_OtSet.sToolPath, dir_.string() + "/");
        AP_OtSet.DumpDebugFile = 0;
        AP_RDT_Param.DumpRAWFile = 0;
    }
    void TearDown() override {
        AP_OtSet = saved_;
        AP_RDT_Param = savedRdt_;
        fs::remove_all(dir_);
    }
    static std::string Read(const fs::path& p) {
        // A file that cannot be opened reads as an empty string, so a match with non-empty text
        // also proves that the file exists.
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    fs::path dir_;
    AP_OT_SET saved_{};
    AP_RDT_PARAM savedRdt_{};
};

TEST_F(DumpFiles, RawDumpOnlyWithTheSwitchAndOnlyIntoAnExistingFolder) {
    fs::create_directory(dir_ / "raw");
    WriteRawDump("SMART.raw", "abc", 3);
    EXPECT_FALSE(fs::exists(dir_ / "raw" / "SMART.raw"));

    AP_OtSet.DumpDebugFile = 1;
    WriteRawDump("SMART.raw", "abcdef", 6);
    WriteRawDump("SMART.raw", "xy", 2); // replaces
    // Two bytes over six: a writer that did not drop the old content would leave xycdef.
    EXPECT_EQ(Read(dir_ / "raw" / "SMART.raw"), "xy");

    fs::remove_all(dir_ / "raw");
    WriteRawDump("DefBad.raw", "abc", 3); // skipped silently
    EXPECT_FALSE(fs::exists(dir_ / "raw"));
}

TEST_F(DumpFiles, ToolPathWithoutSeparatorStillLandsBelowIt) {
    // Joined without a separator, the folder name and DAT would run together and the file would
    // land beside the scratch folder.
    qd::CopyText(AP_OtSet.sToolPath, dir_.string());
    fs::create_directory(dir_ / "DAT");
    EXPECT_EQ(WriteDatFile("tmc_para.bin", "12", 2), 0);
    EXPECT_EQ(Read(dir_ / "DAT" / "tmc_para.bin"), "12");
}

TEST_F(DumpFiles, DatFileAlwaysWrittenAndFailuresReported) {
    EXPECT_NE(WriteDatFile("tmc_para.bin", "abc", 3), 0); // no DAT folder
    fs::create_directory(dir_ / "DAT");
    std::string page(16384, '\x5a');
    EXPECT_EQ(WriteDatFile("tmc_para.bin", page.data(), static_cast<uint32_t>(page.size())), 0);
    EXPECT_EQ(Read(dir_ / "DAT" / "tmc_para.bin"), page);
    // On Linux /dev/full refuses writes with a no-space error, and the link leads the writer
    // there. Afterwards the device node itself must still be in place.
    if (fs::exists("/dev/full")) { // a write that cannot complete
        fs::create_symlink("/dev/full", dir_ / "DAT" / "full.bin");
        EXPECT_NE(WriteDatFile("full.bin", "x", 1), 0);
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

TEST_F(DumpFiles, FullPathWritersFollowTheirOwnSwitches) {
    const auto dbg = (dir_ / "R_BB_0_0_1_002.raw").string();
    const auto rdt = (dir_ / "ECCInfo_CH0_BK0(Block5).raw").string();
    WriteDebugFile(dbg, "a", 1);
    WriteRdtRawFile(rdt, "b", 1);
    EXPECT_FALSE(fs::exists(dbg));
    EXPECT_FALSE(fs::exists(rdt));

    AP_OtSet.DumpDebugFile = 1;
    WriteDebugFile(dbg, "a", 1);
    WriteRdtRawFile(rdt, "b", 1);
    EXPECT_EQ(Read(dbg), "a");
    EXPECT_FALSE(fs::exists(rdt));

    AP_OtSet.DumpDebugFile = 0;
    AP_RDT_Param.DumpRAWFile = 1;
    WriteRdtRawFile(rdt, nullptr, 0); // length 0 gives an empty file
    EXPECT_TRUE(fs::exists(rdt));
    EXPECT_EQ(fs::file_size(rdt), 0u);
    WriteDebugFile((dir_ / "nofolder" / "x.raw").string(), "a", 1); // skipped
}

// Every dump writer killed at each step of its write, over the dump of an
// earlier run: the old dump or the whole new one, never a cut page.
TEST_F(DumpFiles, AKillLeavesTheOldDumpOrTheWholeNewOne) {
    AP_OtSet.DumpDebugFile = 1;
    AP_RDT_Param.DumpRAWFile = 1;
    fs::create_directory(dir_ / "raw");
    fs::create_directory(dir_ / "DAT");
    // Same length, different in each byte, so a page mixed from both runs or cut short matches
    // neither string.
    const std::string before(16384, 'o'), after(16384, 'n');
    using Write = std::function<void(const std::string&)>;
    const auto n = [](const std::string& b) { return static_cast<uint32_t>(b.size()); };
    struct Writer {
        const char* name;
        fs::path file;
        Write write;
    } writers[] = {
        {"raw", dir_ / "raw" / "SMART.raw", [&](const std::string& b) { WriteRawDump("SMART.raw", b.data(), n(b)); }},
        {"debug", dir_ / "R_BB_0_0_1_002.raw",
         [&](const std::string& b) { WriteDebugFile((dir_ / "R_BB_0_0_1_002.raw").string(), b.data(), n(b)); }},
        {"rdt raw", dir_ / "ECCInfo.raw",
         [&](const std::string& b) { WriteRdtRawFile((dir_ / "ECCInfo.raw").string(), b.data(), n(b)); }},
        {"DAT", dir_ / "DAT" / "tmc_para.bin",
         [&](const std::string& b) { EXPECT_EQ(WriteDatFile("tmc_para.bin", b.data(), n(b)), 0); }},
    };
    for (const Writer& w : writers) {
        for (const auto step : qd::test::kAllWriteSteps) {
            SCOPED_TRACE(std::string(w.name) + " " + qd::test::WriteStepName(step));
            // The old dump is put back each round, since a kill at Published leaves the new one;
            // this also writes over what the previous kill left behind.
            w.write(before);
            ASSERT_EQ(Read(w.file), before);
            // If the kill did not happen, the comparison below would prove nothing, so the test
            // stops here.
            ASSERT_EQ(qd::test::RunKilledAt(step, [&] { w.write(after); }), qd::test::KillOutcome::Killed);
            EXPECT_EQ(Read(w.file), step == qd::platform::WriteStep::Published ? after : before);
        }
        // The next write takes away what the killed ones left.
        w.write(after);
        for (const auto& e : fs::directory_iterator(w.file.parent_path()))
            EXPECT_FALSE(qd::test::IsWriterTemporary(e.path().filename().string())) << e.path();
    }
}

TEST_F(DumpFiles, ReadFileAtFillsPastTheEndWithZerosAndTellsTheCount) {
    const auto path = (dir_ / "image.bin").string();
    std::ofstream(path, std::ios::binary) << "0123456789";
    uint8_t buf[9];
    // The 0xEE filling shows which bytes the call wrote. Reading 4 bytes also sets buf[4] to zero,
    // so the buffer must hold one byte more than the length asked for.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    uint32_t got = 99;
    ASSERT_TRUE(ReadFileAt(path, 2, 4, buf, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("2345\0", 5));

    std::fill(std::begin(buf), std::end(buf), 0xEE);
    // Offset 7 of 10 bytes leaves 789; five zeros complete the 8 bytes asked for and a ninth byte,
    // also zero, follows.
    ASSERT_TRUE(ReadFileAt(path, 7, 8, buf, &got)); // short: 3 bytes in the file
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), std::string("789\0\0\0\0\0\0", 9));

    ASSERT_TRUE(ReadFileAt(path, 100, 2, buf)); // wholly past the end, no count asked
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2], 0);
    // Adding the length to this offset wraps to 1, so an end computed that way would seem to lie
    // inside the file.
    ASSERT_TRUE(ReadFileAt(path, ~uint64_t{0}, 2, buf, &got));
    EXPECT_EQ(got, 0u);

    EXPECT_FALSE(ReadFileAt((dir_ / "missing.bin").string(), 0, 4, buf, &got));
    EXPECT_EQ(got, 0u);
}

TEST_F(DumpFiles, FileLength) {
    const auto path = (dir_ / "f.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(1234, 'x');
    EXPECT_EQ(GetFileLength(path), 1234u);
    EXPECT_EQ(GetFileLength((dir_ / "none").string()), 0u);
}

} // namespace
