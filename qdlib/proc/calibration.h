// Flash-interface calibration through the diagnostic firmware's tasks (ZQ,
// VREF, BDL and the LCDL read and write windows): the task runners, the
// window judgments, the production calibration VP_PROC_CheckCalibration
// (the 16 KB TMC table page into the port's pTmcBuf and "tmc_para.bin" in
// DAT/) and the NAND sweep QD_Calibration_Test.
//
// A task is started, polled every 100 ms on the platform clock (a stop of
// the port ends the poll as a failure) and its result fetched. A task whose
// start is refused has failed: its result is not fetched.
//
// Failure record (out, at least 770 bytes): byte 0 one ASCII digit,
//   '0' BDL read, '1' BDL write, '2' LCDL read, '3' LCDL write, '7' VREF
//       task: bytes 1..512 = bytes 8..519 of the GDP log 0 (no code at all
//       when the log cannot be read);
//   '4' ZQ result all zero; '5' sending the chosen values;
//   '6' window judgment: byte 1 the count of failing dies, then 6 bytes each
//       {channel, die, u16 start, u16 end} (nothing more after the judgment
//       without minimum);
//   '7' also a VREF window judgment that fails.
#pragma once

#include <cstdint>
#include <span>

namespace calibration {
constexpr uint32_t WORK_BYTES = 16 * 1024;
constexpr uint32_t RESULT_BYTES = 1024; // a VREF or LCDL task result (2 sectors)
constexpr uint32_t TIMING_PAIRS = 512;  // u16 a, u16 b per channel 0..7 (LCDL results)
constexpr uint32_t BDL_BYTES = 8192;
constexpr uint32_t ZQ_BYTES = 32;
constexpr int CHANNELS = 8;
constexpr int DIES = 16; // die slots per channel: DieCount = channel x 16 + die
constexpr uint16_t NO_WINDOW = 0xFFFF;
constexpr uint32_t POLL_MS = 100;
constexpr int VREF_POLLS = 4800;
constexpr int LCDL_POLLS = 2400;
constexpr int BDL_POLLS = 1200;
constexpr uint8_t TASK_BDL = 2; // result task of the BDL test

// TMC_TABLE_PAGE.
constexpr uint32_t TMC_PAGE_BYTES = 16 * 1024;
constexpr char TMC_MARK[16] = "LDBK FWTMC MARK";
constexpr uint32_t TMC_LCDL = 16; // 128 x {write mid, read mid, 0, 0}
constexpr uint32_t TMC_BDL = 2064;
constexpr uint32_t TMC_ZQ = 12304;
constexpr uint32_t TMC_ODT = 12336;
constexpr uint32_t TMC_VREF = 12848;

// VREF sweep ranges of the NAND sweep.
constexpr int READ_SWEEP_FIRST = 18, READ_SWEEP_LAST = 54;
constexpr int WRITE_SWEEP_FIRST = 16, WRITE_SWEEP_LAST = 50;
constexpr int SWEEP_MIN_WIDTH = 20; // end - start below this fails a die
} // namespace calibration

// Task runners (data: a 16 KB work buffer; the fetch fills its first
// 2 sectors, 16 for the BDL task).
bool nand_vref_task_run(uint8_t port, uint8_t value, uint8_t* data, uint8_t mode, uint16_t time,
                        uint8_t loop);
bool lcdl_task_run(uint8_t port, uint8_t* data, uint8_t direction, uint16_t time, uint8_t loop,
                   uint8_t final);
bool bdl_task_run(uint8_t port, uint8_t* data, uint8_t loop, uint8_t selector);
bool nand_vref_task_start(uint8_t port, uint8_t value, uint8_t* data, uint8_t mode, uint16_t time,
                          uint8_t loop);
// Sends the chosen delay values (4 sectors) for reads (0) or writes (1).
bool write_lcdl_result(uint8_t port, uint8_t* data, uint8_t direction);
bool read_gdp_log(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t log);

// Judgments of a task result. values: the value table (read form u32[128],
// write form 128 x 16 bytes). readValues: the read form, for mode 1.
bool nand_vref_rslt_analysis_judgment(std::span<const uint8_t, calibration::RESULT_BYTES> result,
                                      std::span<uint8_t, 512> values);
bool lcdl_rslt_analysis_judgment(std::span<const uint8_t, calibration::RESULT_BYTES> result,
                                 std::span<uint8_t, 2048> values, const uint8_t* readValues, uint8_t mode,
                                 const uint16_t (&minWidth)[calibration::CHANNELS], uint8_t* out);
bool lcdl_rslt_analysis(std::span<const uint8_t, calibration::RESULT_BYTES> result,
                        std::span<uint8_t, 2048> values, const uint8_t* readValues, uint8_t mode);

// The minimum window widths of the channels from an LCDL result's timing
// pairs; a channel whose pair is 0/0 gets no minimum (0).
void MinimumWindows(std::span<const uint8_t, calibration::RESULT_BYTES> result,
                    uint16_t (&minWidth)[calibration::CHANNELS], bool traceWrite);

bool VP_PROC_CheckCalibration(uint8_t port, uint8_t* out);
// readResult, writeResult: 16 KB each.
bool QD_Calibration_Test(uint8_t port, uint8_t* readResult, uint8_t* writeResult, uint8_t* out);
