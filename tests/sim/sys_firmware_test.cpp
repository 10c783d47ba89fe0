// The simulated controller's calibration tasks, the system firmware's
// bad-unit tables and its parameter page, on the drive model itself.
#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "sim/calibration_tasks.h"
#include "sim/sys_readers.h"
#include "tests/sim/fixture.h"

using namespace qd;
using namespace qd::test;
using sim::DieAddress;

namespace {

struct ModelWorld {
    DriveWorld dw;
    platform::VirtualClock clock;
    platform::ScopedClock scoped{clock};
    sim::NvmeController& ctrl = dw.Model(CHIP_TYPE_NONE).Controller();
    sim::NandArray& nand = *ctrl.Nand();
    ModelWorld() {
        sim::NandGeometry g;
        g.channels = 2;
        g.ces = 2;
        g.planes = 2;
        g.blocks = 16;
        g.pages = 128;
        EXPECT_TRUE(nand.SetGeometry(g));
        nand.EraseAll();
    }
    // Runs one vendor command of the current firmware straight on the model.
    uint16_t Run(uint8_t code, std::vector<uint8_t> block, std::vector<uint8_t>& data) {
        block.resize(4096, 0);
        block[2] = code;
        sim::VendorRequest r{block, data, static_cast<uint32_t>(data.size() / 512), false};
        return ctrl.Dispatcher(ctrl.FwMode()).Find(code)->run(ctrl, r);
    }
};

TEST(SimSysFirmware, BadUnitTablePerBankFromTheBadBlocks) {
    ModelWorld m;
    m.nand.SetBad({0, 0, 0}, 4, sim::BadKind::Grown);
    m.nand.SetBad({1, 0, 0}, 5, sim::BadKind::Factory); // the same unit 2, another channel
    m.nand.SetBad({0, 1, 0}, 7, sim::BadKind::Grown);   // bank 1, unit 3
    // Unit 2 twice: early bad on channel 1, program fail on channel 0.
    const auto bank0 = sim::BadUnitTableOf(m.nand, 0);
    ASSERT_EQ(bank0.size(), 20u);
    EXPECT_EQ(GetLe16(&bank0[0]), 2);
    EXPECT_EQ(GetLe16(&bank0[4]), 2);
    EXPECT_EQ(bank0[6], 1) << "early bad";
    EXPECT_EQ(GetLe32(&bank0[8]), 0x2u);
    EXPECT_EQ(GetLe16(&bank0[12]), 2);
    EXPECT_EQ(bank0[14], 5) << "program fail";
    EXPECT_EQ(GetLe32(&bank0[16]), 0x1u);
    const auto bank1 = sim::BadUnitTableOf(m.nand, 1);
    ASSERT_EQ(bank1.size(), 12u);
    EXPECT_EQ(GetLe16(&bank1[4]), 3);
    EXPECT_EQ(bank1[6], 5);
    EXPECT_EQ(GetLe32(&bank1[8]), 0x4u) << "bit channel + channels x bank";
    EXPECT_EQ(GetLe16(sim::BadUnitTableOf(m.nand, 2).data()), 0) << "no bank 2";

    // In pieces: piece i is 4 KB of the table.
    m.ctrl.SetFwMode(FW_MODE_SYSTEM);
    std::vector<uint8_t> data(4096, 0xEE);
    std::vector<uint8_t> block(8, 0);
    block[4] = 0;
    block[5] = 8; // piece count
    block[6] = 1; // piece index
    ASSERT_EQ(m.Run(0xC2, block, data), qd::kNvmeOk);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
    block[6] = 0;
    ASSERT_EQ(m.Run(0xC2, block, data), qd::kNvmeOk);
    EXPECT_EQ(GetLe16(&data[4]), 2);
    block[6] = 8;
    EXPECT_EQ(m.Run(0xC2, block, data), qd::kNvmeInvalidField);
}

// The system firmware takes its parameter page from the last code-map entry
// of the info page of the block it boots from.
TEST(SimSysFirmware, ParameterPageFromTheBootBlock) {
    ModelWorld m;
    std::vector<uint8_t> configured(8192, 0x42);
    m.ctrl.Ram().Write(RAM_FW_PARAM_PAGE, configured);
    EXPECT_FALSE(sim::LoadSystemParamPage(m.ctrl));

    std::vector<uint8_t> info(4096, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    info[ldbk::INFO_CODE_COUNT] = 2;
    // Code map: the code page (no bytes to check), then the parameter part.
    PutLe16(&info[ldbk::INFO_CODE_MAP], LDBK_PAGE_CODE);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 2], LDBK_PAGE_CODE);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 16], 100);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 18], 100);
    PutLe32(&info[ldbk::INFO_CODE_MAP + 20], 4096);
    info[ldbk::INFO_CODE_MAP + 28] = 3;
    for (int i = 0; i < 384; ++i)
        PutLe16(&info[ldbk::INFO_PAGE_MAP + 2 * i], static_cast<uint16_t>(i == 100 ? 110 : i));
    std::vector<uint8_t> code(16384, 0);
    std::memcpy(&code[192], "ROZOV", 5);
    std::vector<uint8_t> param(16384, 0);
    std::memcpy(param.data(), "TELUN", 5);
    param[4095] = 0x77;
    param[4096] = 0x88;
    const DieAddress d{1, 1, 0};
    m.nand.Program(d, 2, 0, {0, 1, 0, 0}, info);
    m.nand.Program(d, 2, LDBK_PAGE_CODE, {1, 1, 0, 0}, code);
    m.nand.Program(d, 2, 110, {1, 1, 0, 0}, param);
    m.ctrl.PowerOff();
    m.ctrl.PowerOn();
    EXPECT_EQ(m.ctrl.FwMode(), FW_MODE_SYSTEM);
    std::vector<uint8_t> ram(4097);
    ASSERT_TRUE(m.ctrl.Ram().Read(RAM_FW_PARAM_PAGE, ram));
    EXPECT_EQ(std::memcmp(ram.data(), "TELUN", 5), 0);
    EXPECT_EQ(ram[4095], 0x77);
    EXPECT_EQ(ram[4096], 0x42) << "one 4 KB page";
}

// A task keeps the status busy for its time, then answers done; its result
// is fetched only then. An injected error ends it with status 2.
TEST(SimCalibration, TaskStatusAndResultOnTheClock) {
    ModelWorld m;
    m.ctrl.SetFwMode(FW_MODE_GDP);
    m.ctrl.Calibration().taskBusyMs = 500;
    std::vector<uint8_t> data(2048, 0), status(512, 0), result(1024, 0);
    std::vector<uint8_t> lcdl{0, 0, 0, 0, 0}; // direction 0: read
    ASSERT_EQ(m.Run(0x54, lcdl, data), qd::kNvmeOk);
    ASSERT_EQ(m.Run(0x00, {}, status), qd::kNvmeOk);
    EXPECT_EQ(status[0], 0xAA);
    EXPECT_EQ(m.Run(0x56, {0, 0, 0, 0}, result), qd::kNvmeInvalidField) << "no result while busy";
    EXPECT_EQ(m.Run(0x54, lcdl, data), qd::kNvmeInvalidField) << "one task at a time";
    m.clock.Advance(500);
    ASSERT_EQ(m.Run(0x00, {}, status), qd::kNvmeOk);
    EXPECT_EQ(status[0], 1);
    ASSERT_EQ(m.Run(0x56, {0, 0, 0, 0}, result), qd::kNvmeOk);
    // Die (channel 1, CE 1): 60 steps at the default VREF; no die in slot 2.
    EXPECT_EQ(GetLe16(&result[4 * 17]), 96 + 8 + 2 - 30);
    EXPECT_EQ(GetLe16(&result[4 * 17 + 2]), 96 + 8 + 2 - 30 + 59);
    EXPECT_EQ(GetLe32(&result[4 * 2]), 0u);
    EXPECT_EQ(GetLe16(&result[512]), 2);
    EXPECT_EQ(m.Run(0x56, {0, 0, 0, 1}, result), qd::kNvmeInvalidField) << "no write task ran";

    // A VREF far from the optimum leaves no window.
    std::vector<uint8_t> sector(512, 0);
    ASSERT_EQ(m.Run(0x57, {0, 0, 0, 0, 10}, sector), qd::kNvmeOk);
    ASSERT_EQ(m.Run(0x54, lcdl, data), qd::kNvmeOk);
    m.clock.Advance(500);
    ASSERT_EQ(m.Run(0x56, {0, 0, 0, 0}, result), qd::kNvmeOk);
    EXPECT_EQ(GetLe32(&result[4 * 17]), 0xFFFFFFFFu);

    m.ctrl.Calibration().faults[sim::CalTask::Bdl] = sim::CalTaskFault::ErrorStatus;
    std::vector<uint8_t> bdl(4096, 0);
    ASSERT_EQ(m.Run(0x53, {0, 0, 0, 0, 0, 0, 0, 1}, bdl), qd::kNvmeOk);
    m.clock.Advance(500);
    ASSERT_EQ(m.Run(0x00, {}, status), qd::kNvmeOk);
    EXPECT_EQ(status[0], 2);

    // A jump forgets the running firmware's state.
    m.ctrl.RunFirmware(FW_MODE_GDP);
    EXPECT_TRUE(m.ctrl.Calibration().run.results.empty());
}

} // namespace
