/*
 * Calibrates a drive's flash timing through vendor commands and judges what the drive measured. A
 * measurement is a task that is started, polled and fetched; its result holds start and end pairs
 * indexed by channel * DIES + die, and the midpoints of those windows become the values sent back.
 * VP_PROC_CheckCalibration runs the fixed sequence and assembles a table for the port's buffer and
 * a file, while QD_Calibration_Test can also sweep VREF values and returns the raw results. Read
 * steps come before write steps because the write entries carry the read midpoints too. Channel
 * count, die maps and timing settings come from global state.
 */
#include "qdlib/proc/calibration.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

using namespace calibration;

namespace {

using qd::GetLe16;
using qd::GetLe32;
using qd::PutLe16;
using qd::PutLe32;

using Buffer = std::vector<uint8_t>;
using Result = std::span<const uint8_t, RESULT_BYTES>;

// Only a view of the buffer's head: b must hold at least RESULT_BYTES and outlive the view.
Result ResultOf(const Buffer& b) {
    return Result(b.data(), RESULT_BYTES);
}

struct Pair {
    uint16_t start, end;
};
// An entry is four bytes, start then end, both little-endian: entry 17 occupies bytes 68 to 71.
Pair PairOf(Result r, int dieCount) {
    return {GetLe16(&r[4 * dieCount]), GetLe16(&r[4 * dieCount + 2])};
}

// Channels the judgments look at: below MaxPhyChannel and with a die in the
// die map.
bool Examined(int ch) {
    // The configured channel count is capped at CHANNELS so that the index stays within the tables
    // used here.
    if (ch >= std::min<int>(AP_INIState.MaxPhyChannel, CHANNELS)) return false;
    // A map byte other than 0xFF counts as a die, and one is enough. The second map replaces the
    // first when ucDiePerCE is above 1.
    if (AP_FlashSet.ucDiePerCE <= 1)
        return std::any_of(std::begin(AP_INIState.bOriDieMap[ch]), std::end(AP_INIState.bOriDieMap[ch]),
                           [](uint8_t e) { return e != 0xFF; });
    return std::any_of(std::begin(AP_INIState.bOriDieMapMultiLun[ch]),
                       std::end(AP_INIState.bOriDieMapMultiLun[ch]), [](uint8_t e) { return e != 0xFF; });
}

// Visits the timing window of every die of every examined channel, in order;
// false from visit ends the walk, which then answers false.
template <class Visit> bool ForEachWindow(Result result, Visit visit) {
    for (int ch = 0; ch < CHANNELS; ++ch) {
        if (!Examined(ch)) continue;
        for (int die = 0; die < DIES; ++die) {
            // Skipped channels keep their slots, so n names the same die in the results, the value
            // tables and the pass flags.
            const int n = ch * DIES + die;
            if (!visit(ch, die, n, PairOf(result, n))) return false;
        }
    }
    return true;
}

// Unlike Examined, this also counts channels that have no die in the map.
int SweepChannels() {
    return std::min<int>(AP_INIState.MaxPhyChannel, CHANNELS);
}

void TraceNoWindow(bool mode0, Pair p, int ch, int die) {
    DebugTrace("%spValue[j + i * 16].wStartValue = %x  pValue[j + i * 16].wEndValue = %x  i = %d  j = %d\n",
               mode0 ? "MODE = 0 " : "", p.start, p.end, ch, die);
}
void TraceError(int dieCount, Pair p) {
    DebugTrace("######### - dly value error DieCount : %d\tStartValue : %d  EndValue : %d\n", dieCount,
               p.start, p.end);
}
void TracePass(int dieCount, Pair p) {
    DebugTrace("######### - dly value pass DieCount : %d\tStartValue : %d  EndValue : %d\n", dieCount,
               p.start, p.end);
}

// Both ends must hold the marker; with only one of them the pair is judged as an ordinary window.
bool NoWindow(Pair p) {
    return p.start == NO_WINDOW && p.end == NO_WINDOW;
}

// A write entry takes 16 bytes: write midpoint, read midpoint and two zero words. Entry 3 starts
// at byte 48, and the 2,048 bytes hold 128 entries.
void PutWriteForm(std::span<uint8_t, 2048> values, int dieCount, uint32_t writeMid, uint32_t readMid) {
    uint8_t* e = &values[16 * dieCount];
    PutLe32(e, writeMid);
    PutLe32(e + 4, readMid);
    PutLe32(e + 8, 0);
    PutLe32(e + 12, 0);
}

// Without read values the read word of a write entry is 0.
uint32_t ReadValueOf(const uint8_t* readValues, int dieCount) {
    return readValues ? GetLe32(readValues + 4 * dieCount) : 0;
}

const TIMING_SETTING& Timing() {
    return AP_FwSet.timing_setting_after_setfeature;
}

// Start, poll until done, fetch. A refused start fails the task.
bool RunTask(uint8_t port, const std::function<uint8_t()>& start, int pollLimit, const char* failTrace,
             const std::function<uint8_t()>& fetch) {
    Buffer status(4096, 0);
    if (start() != VC_OK) return false;
    if (!qd::proc::Wait(port, POLL_MS)) return false;
    // One wait precedes the first poll, and busy counts the busy answers: with a limit of 3, the
    // third busy answer fails the task after three waits. A failed command or wait ends it at
    // once, and so does a status that is neither done nor busy; only that last case is traced
    // here.
    for (int busy = 0;;) {
        uint8_t st = 0;
        const uint8_t r = VC_GDP_CmdGetReturn(port, &st, status.data());
        if (r != VC_OK) return false;
        if (st == GDP_STATUS_DONE) break;
        if (st != GDP_STATUS_BUSY) {
            DebugTrace("%s", failTrace);
            return false;
        }
        if (++busy >= pollLimit) return false;
        if (!qd::proc::Wait(port, POLL_MS)) return false;
    }
    return fetch() == VC_OK;
}

// After a failed task: the code and the GDP log, only when the log reads.
void FailWithLog(uint8_t port, uint8_t* out, char code) {
    Buffer log(4096, 0);
    // When the log cannot be read, out stays untouched, so a failed step does not always leave a
    // code.
    if (!read_gdp_log(port, log.data(), 8, 0)) return;
    out[0] = static_cast<uint8_t>(code);
    // The first 8 bytes of the log are skipped. With the code in front, out must have room for 513
    // bytes.
    std::memcpy(out + 1, log.data() + 8, 512);
}

bool AllZero(const uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// ZQ calibration: false with '4' when the first 32 result bytes are zero.
bool RunZq(uint8_t port, Buffer& work, uint8_t* out) {
    // Cleared first because the judgment is "all zero": bytes left by an earlier step would pass
    // for a result.
    std::fill(work.begin(), work.end(), 0);
    VC_GDP_ZQ_Calibration(port, 0, work.data());
    if (!AllZero(work.data(), ZQ_BYTES)) return true;
    DebugTrace("######### - VC_GDP_Cmd_ZQ_Calibration_Test fail!\n");
    out[0] = '4';
    return false;
}

// The VREF task and its judgment into values (512 bytes).
// A failed judgment leaves '7' too.
bool RunVref(uint8_t port, Buffer& work, Buffer& values, uint8_t* out) {
    if (!nand_vref_task_run(port, 0, work.data(), 4, AP_INIState.FlashTestDQSValidTime,
                            AP_INIState.FlashTestDQSValidLoop)) {
        DebugTrace("######### - nand_vref_task_run fail\n");
        FailWithLog(port, out, '7');
        return false;
    }
    // Cleared so that dies the judgment passes over, those without a result or on channels not
    // examined, read as 0.
    std::fill(values.begin(), values.end(), 0);
    if (!nand_vref_rslt_analysis_judgment(ResultOf(work), std::span<uint8_t, 512>(values.data(), 512))) {
        DebugTrace("######### - [%d] nand_vref_rslt_analysis_judgment fail\n", port);
        out[0] = '7';
        return false;
    }
    return true;
}

bool RunBdlRead(uint8_t port, Buffer& bdl, uint8_t* out) {
    // bdl is cleared here and not in RunBdlWrite, which gets it as the read step left it. A
    // setting of 0 skips the task and counts as success, leaving the buffer zeroed.
    std::fill(bdl.begin(), bdl.end(), 0);
    const uint8_t sel = Timing().Nphy_Bdl_Read_En;
    if (!sel) return true;
    if (bdl_task_run(port, bdl.data(), AP_INIState.FlashTestDQSValidLoop, sel & 0x0F)) return true;
    DebugTrace("######### - Get bdl_task_run read fail\n");
    FailWithLog(port, out, '0');
    return false;
}

bool RunBdlWrite(uint8_t port, Buffer& bdl, uint8_t* out) {
    const uint8_t sel = Timing().Nphy_Bdl_Write_En;
    if (!sel) return true;
    // The write setting moves into the selector's high four bits, 3 becoming 0x30, while the read
    // step uses the low four. The cast drops whatever lies above.
    if (bdl_task_run(port, bdl.data(), AP_INIState.FlashTestDQSValidLoop, static_cast<uint8_t>(sel * 16)))
        return true;
    DebugTrace("######### - Get bdl_task_run write fail\n");
    FailWithLog(port, out, '1');
    return false;
}

bool SendValues(uint8_t port, uint8_t* data, uint8_t direction, uint8_t* out) {
    // A refusal leaves only the code; unlike the failed tasks, no log is fetched.
    if (write_lcdl_result(port, data, direction)) return true;
    DebugTrace("######### - write_lcdl_result fail\n");
    out[0] = '5';
    return false;
}

bool LcdlRead(uint8_t port, Buffer& work) {
    return lcdl_task_run(port, work.data(), 0, AP_INIState.FlashTestDQSValidTime,
                         AP_INIState.FlashTestDQSValidLoop, 0);
}
bool LcdlWrite(uint8_t port, Buffer& work, uint8_t final) {
    return lcdl_task_run(port, work.data(), 1, AP_INIState.FlashTestDQSValidTime,
                         AP_INIState.FlashTestDQSValidLoop, final);
}
bool VrefStart(uint8_t port, Buffer& work, int value, uint8_t mode) {
    return nand_vref_task_start(port, static_cast<uint8_t>(value), work.data(), mode,
                                AP_INIState.FlashTestDQSValidTime, AP_INIState.FlashTestDQSValidLoop);
}

// One die of a sweep value: no window, or a window narrower than the sweep's
// minimum (a die without result passes).
bool SweepDiePasses(Pair p, int dieCount) {
    // The subtraction is signed, so an end before the start gives a negative width instead of
    // wrapping round to a large one.
    const bool fail = NoWindow(p) || (p.end != 0 && int{p.end} - int{p.start} < SWEEP_MIN_WIDTH);
    if (fail)
        TraceError(dieCount, p);
    else
        TracePass(dieCount, p);
    return !fail;
}

using PassFlags = std::vector<std::array<uint8_t, 128>>;

// Clears the pass flags of value v: of every failing die (per die, or of its
// channel), or all of them when the drive did not measure v.
void MarkSweepValue(const Buffer& work, bool measured, int v, PassFlags& flags, bool perDie) {
    if (!measured) {
        for (auto& f : flags)
            f[v] = 0;
        return;
    }
    ForEachWindow(ResultOf(work), [&](int ch, int, int n, Pair p) {
        // Flags are only ever cleared, so in the per-channel form one failing die fails v for its
        // whole channel, whatever the other dies show.
        if (!SweepDiePasses(p, n)) flags[perDie ? n : ch][v] = 0;
        return true;
    });
}

// The first window of a run of pass flags over [first, last]: it opens at
// the first passing value and closes at the first failing value after it,
// or at the last value while open (end = value - 1). 0 when it never closes.
uint32_t SweepMidpoint(const uint8_t* pass, int first, int last) {
    // With values 10 to 20 passing and 21 failing, the result is (10 + 21 - 1) / 2 = 15. If 20 is
    // the last value and still passes, the end counts as 19 and the result is 14. A run that opens
    // only at the last value gives 0. The flag arrays have 128 entries, so last must stay below
    // 128.
    int state = 0, start = 0;
    for (int v = first; v <= last; ++v) {
        const bool ok = pass[v] != 0;
        if (state == 0 && ok) {
            state = 1;
            start = v;
        } else if (state == 1 && (!ok || v == last)) {
            return static_cast<uint32_t>((start + v - 1) / 2);
        }
    }
    return 0;
}

} // namespace

// A task's result in one read, or in the tunnel in 4 KB parts.
static uint8_t GetTaskResult(uint8_t port, uint8_t* data, uint8_t task, uint32_t sectors) {
    constexpr uint32_t kPart = 8;
    if (qd::transport::VendorPhaseBytes(port) == 0 || sectors <= kPart)
        return VC_GDP_Cmd_Get_Result(port, data, task, sectors);
    // Rounded up: 16 sectors make 2 parts, 20 make 3 with 4 sectors in the last. Part k lands at
    // byte k * 4096. If a part fails, the earlier ones are already in data.
    const auto parts = static_cast<uint8_t>((sectors + kPart - 1) / kPart);
    for (uint8_t k = 0; k < parts; ++k) {
        const uint32_t n = std::min(kPart, sectors - k * kPart);
        const uint8_t r = VC_GDP_Cmd_Get_Result(port, data + k * kPart * 512, task, n, k, parts);
        if (r != VC_OK) return r;
    }
    return VC_OK;
}

// data serves twice: it goes to the start command and is then overwritten by the result, 2 sectors
// or 1,024 bytes. mode is also the task number of the fetch.
bool nand_vref_task_run(uint8_t port, uint8_t value, uint8_t* data, uint8_t mode, uint16_t time,
                        uint8_t loop) {
    DebugTrace("nand_vref_task_run\n");
    return RunTask(
        port, [&] { return VC_GDP_Cmd_VREF_Test(port, value, data, mode, time, loop); }, VREF_POLLS,
        "nand_vref_task_run Fail\n", [&] { return GetTaskResult(port, data, mode, 2); });
}

// Here direction doubles as the task number of the fetch. As in the VREF task, data is input first
// and result afterwards, so a caller that needs the input again must keep a copy.
bool lcdl_task_run(uint8_t port, uint8_t* data, uint8_t direction, uint16_t time, uint8_t loop,
                   uint8_t final) {
    return RunTask(
        port, [&] { return VC_GDP_LCDL_Test(port, 0, data, direction, time, loop, final); }, LCDL_POLLS,
        "VC_GDP_Cmd_BDL_Test Fail\n", [&] { return GetTaskResult(port, data, direction, 2); });
}

// The result is 16 sectors, so data must hold 8,192 bytes.
bool bdl_task_run(uint8_t port, uint8_t* data, uint8_t loop, uint8_t selector) {
    return RunTask(
        port, [&] { return VC_GDP_BDL_Test(port, data, uint32_t{loop}, selector); }, BDL_POLLS,
        "VC_GDP_Cmd_BDL_Test Fail\n", [&] { return GetTaskResult(port, data, TASK_BDL, 16); });
}

// Starts the task without polling or fetching. The sweeps follow it directly with an LCDL task,
// which does its own waiting.
bool nand_vref_task_start(uint8_t port, uint8_t value, uint8_t* data, uint8_t mode, uint16_t time,
                          uint8_t loop) {
    return VC_GDP_Cmd_VREF_Test(port, value, data, mode, time, loop) == VC_OK;
}

// Sends values to the drive rather than measuring: the callers pass direction 0 with read values
// and 1 with write values. No poll follows.
bool write_lcdl_result(uint8_t port, uint8_t* data, uint8_t direction) {
    return VC_GDP_BDL_Test(port, data, direction) == VC_OK;
}

bool read_gdp_log(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t log) {
    return VC_GDP_GetLog(port, data, sectors, log) == VC_OK;
}

// Stops at the first bad die, leaving the values of later dies unwritten. An end of 0 means no
// result and is passed over. A window from 40 to 60 stores 50.
bool nand_vref_rslt_analysis_judgment(Result result, std::span<uint8_t, 512> values) {
    return ForEachWindow(result, [&](int ch, int die, int n, Pair p) {
        if (NoWindow(p)) {
            TraceNoWindow(false, p, ch, die);
            return false;
        }
        if (p.end == 0) return true;
        if (p.end < p.start) {
            TraceError(n, p);
            return false;
        }
        PutLe32(&values[4 * n], (uint32_t{p.start} + p.end) / 2);
        return true;
    });
}

bool lcdl_rslt_analysis_judgment(Result result, std::span<uint8_t, 2048> values, const uint8_t* readValues,
                                 uint8_t mode, const uint16_t (&minWidth)[CHANNELS], uint8_t* out) {
    int failing = 0;
    // The visitor returns true for bad dies as well, so that all of them get listed; the verdict
    // is the failure count, not the walk's answer. Each failure takes 6 bytes from out[2] on
    // (channel, die, start, end), so two failures fill out[2] to out[13].
    ForEachWindow(result, [&](int ch, int die, int n, Pair p) {
        if (p.end == 0) return true;
        // The width counts both ends: 10 to 29 is 20 values and meets a minimum of 20. With a
        // minimum of 0 only a missing or reversed window fails.
        bool fail = false;
        if (NoWindow(p)) {
            TraceNoWindow(mode == 0, p, ch, die);
            fail = true;
        } else if (p.end < p.start || p.end - p.start + 1 < minWidth[ch]) {
            TraceError(n, p);
            fail = true;
        }
        if (fail) {
            uint8_t* rec = out + 2 + 6 * failing++;
            rec[0] = static_cast<uint8_t>(ch);
            rec[1] = static_cast<uint8_t>(die);
            PutLe16(rec + 2, p.start);
            PutLe16(rec + 4, p.end);
            return true;
        }
        const uint32_t mid = (uint32_t{p.start} + p.end) / 2;
        if (mode == 0) {
            PutLe32(&values[4 * n], mid);
        } else {
            PutWriteForm(values, n, mid, ReadValueOf(readValues, n));
            TracePass(n, p);
        }
        return true;
    });
    if (failing == 0) return true;
    out[0] = '6';
    out[1] = static_cast<uint8_t>(failing);
    return false;
}

// Differs from the judgment above: no minimum width, no failure list, and it stops at the first
// bad die. A die with end 0 is not passed over: start 0 gives midpoint 0, while a higher start
// fails as reversed.
bool lcdl_rslt_analysis(Result result, std::span<uint8_t, 2048> values, const uint8_t* readValues,
                        uint8_t mode) {
    DebugTrace("test AP_INIState.MaxPhyChannel = %d\n", AP_INIState.MaxPhyChannel);
    return ForEachWindow(result, [&](int ch, int die, int n, Pair p) {
        if (NoWindow(p)) {
            TraceNoWindow(mode == 0, p, ch, die);
            return false;
        }
        if (p.end < p.start) {
            TraceError(n, p);
            return false;
        }
        const uint32_t mid = (uint32_t{p.start} + p.end) / 2;
        if (mode == 0) {
            PutLe32(&values[4 * n], mid);
            DebugTrace("pOutValue[%d] = %d\n", n, static_cast<int>(mid));
        } else {
            PutWriteForm(values, n, mid, ReadValueOf(readValues, n));
        }
        return true;
    });
}

// Derives each channel's smallest acceptable window from a pair of numbers that the drive returns
// in the same result as the windows, from TIMING_PAIRS on.
void MinimumWindows(Result result, uint16_t (&minWidth)[CHANNELS], bool traceWrite) {
    for (int ch = 0; ch < CHANNELS; ++ch) {
        const uint32_t a = GetLe16(&result[TIMING_PAIRS + 4 * ch]);
        const uint32_t b = GetLe16(&result[TIMING_PAIRS + 4 * ch + 2]);
        minWidth[ch] = 0;
        // Guards the division below. The minimum stays 0, which turns the width check off for this
        // channel.
        if (a == 0 && b == 0) {
            DebugTrace("pReadTimeValue is Zero Fail!\n");
        } else {
            // b counts as tenths of a, hence the scaling by 10: a valid time of 500 with a = 2 and
            // b = 5 gives 5000 / 25 = 200.
            minWidth[ch] =
                static_cast<uint16_t>(uint32_t{AP_INIState.FlashTestDQSValidTime} * 10 / (a * 10 + b));
        }
        if (traceWrite) DebugTrace("MinWriteRangeValue[%d] = 0x%x\n", ch, minWidth[ch]);
    }
}

bool VP_PROC_CheckCalibration(uint8_t port, uint8_t* out) {
    DebugTrace("######### - [%d]VP_PROC_CheckCalibration\n", port);
    // port indexes AP_Instance further down, so it is checked before any command goes out.
    if (port >= MAX_PORTS || !out) return false;
    Buffer work(WORK_BYTES, 0), values(WORK_BYTES, 0), bdl(WORK_BYTES, 0), page(TMC_PAGE_BYTES, 0);

    if (!RunZq(port, work, out)) return false;
    std::memcpy(&page[TMC_ZQ], work.data(), ZQ_BYTES);

    if (Timing().Vref_Set_en) {
        if (!RunVref(port, work, values, out)) return false;
        std::memcpy(&page[TMC_VREF], values.data(), 512);
    }
    if (!RunBdlRead(port, bdl, out)) return false;
    if (!LcdlRead(port, work)) {
        DebugTrace("######### - Get lcdl_task_run read fail\n");
        FailWithLog(port, out, '2');
        return false;
    }
    // The minimum widths sit in the same buffer as the windows, so they are taken out before work
    // is reused.
    uint16_t minRead[CHANNELS];
    MinimumWindows(ResultOf(work), minRead, false);
    if (!lcdl_rslt_analysis_judgment(ResultOf(work), std::span<uint8_t, 2048>(values.data(), 2048), nullptr,
                                     0, minRead, out)) {
        DebugTrace("######### - 1 lcdl_rslt_analysis_judgment fail\n");
        return false;
    }
    std::fill(work.begin(), work.end(), 0);
    // The write task takes the read midpoints as input through work and then overwrites them with
    // its result. values keeps its own copy, which the write judgment needs.
    std::copy(values.begin(), values.end(), work.begin());
    if (!SendValues(port, values.data(), 0, out)) return false;
    if (!RunBdlWrite(port, bdl, out)) return false;
    // Copied only after the write step, so the page gets what the last enabled BDL step left, or
    // zeros when both are off.
    std::memcpy(&page[TMC_BDL], bdl.data(), BDL_BYTES);
    if (!LcdlWrite(port, work, 1)) {
        DebugTrace("######### - Get lcdl_task_run Write fail\n");
        FailWithLog(port, out, '3');
        return false;
    }
    uint16_t minWrite[CHANNELS];
    MinimumWindows(ResultOf(work), minWrite, true);
    // Write entries go straight into the page, which started zeroed, so dies without a result stay
    // 0 there.
    if (!lcdl_rslt_analysis_judgment(ResultOf(work), std::span<uint8_t, 2048>(&page[TMC_LCDL], 2048),
                                     values.data(), 1, minWrite, out)) {
        DebugTrace("######### - 2 lcdl_rslt_analysis_judgment fail\n");
        return false;
    }
    std::memcpy(work.data(), &page[TMC_LCDL], 4096);
    if (!SendValues(port, work.data(), 1, out)) return false;
    // Reached only when every step has passed: a failed run changes neither the port's buffer nor
    // the file.
    std::memcpy(page.data(), TMC_MARK, sizeof TMC_MARK);
    if (Timing().bEnMatrixOdt > 0) qd::proc::WriteDieOdt(std::span<uint8_t, 512>(&page[TMC_ODT], 512));

    // A missing buffer is traced but is not a failure; the file is still written.
    if (AP_Instance[port].pTmcBuf)
        std::memcpy(AP_Instance[port].pTmcBuf, page.data(), TMC_PAGE_BYTES);
    else
        DebugTrace("######### - [%d] no TMC buffer: port buffers not allocated\n", port);
    // A page larger than the 16 KB table is never read past its end.
    const uint32_t fileBytes = std::min<uint32_t>(uint32_t{AP_FlashSet.bPageSector} * 512, TMC_PAGE_BYTES);
    WriteDatFile("tmc_para.bin", page.data(), fileBytes);
    return true;
}

// readResult and writeResult must each hold WORK_BYTES and receive the results as fetched, not the
// midpoints. readResult is filled before its judgment, so it can be inspected when that fails;
// writeResult is filled only on success.
bool QD_Calibration_Test(uint8_t port, uint8_t* readResult, uint8_t* writeResult, uint8_t* out) {
    DebugTrace("######### - [%d]QD_Calibration_Test\n", port);
    if (port >= MAX_PORTS || !readResult || !writeResult || !out) return false;
    Buffer work(WORK_BYTES, 0), values(WORK_BYTES, 0), bdl(WORK_BYTES, 0);
    // Pass flags indexed by the VREF value itself.
    PassFlags readPass(CHANNELS);
    // Read VREF is chosen per channel, write VREF per die, hence the different sizes.
    PassFlags writePass(CHANNELS * DIES);
    // Every value starts as passing, because MarkSweepValue can only clear flags.
    for (auto& f : readPass)
        f.fill(1);
    for (auto& f : writePass)
        f.fill(1);

    if (!RunZq(port, work, out)) return false;
    if (Timing().Vref_Set_en && !RunVref(port, work, values, out)) return false;
    if (!RunBdlRead(port, bdl, out)) return false;

    if (AP_INIState.EnFlashTestVREFRead) {
        for (int v = READ_SWEEP_FIRST; v <= READ_SWEEP_LAST; ++v) {
            // A refused start skips the LCDL task. An unmeasured value does not end the sweep; it
            // only counts as failing for every channel.
            const bool measured = VrefStart(port, work, v, 0) && LcdlRead(port, work);
            MarkSweepValue(work, measured, v, readPass, false);
        }
        // Channels beyond SweepChannels keep a midpoint of 0.
        std::array<uint32_t, CHANNELS> mids{};
        for (int ch = 0; ch < SweepChannels(); ++ch) {
            mids[ch] = SweepMidpoint(readPass[ch].data(), READ_SWEEP_FIRST, READ_SWEEP_LAST);
            DebugTrace("dwVREFReadMid[%d] = %d\n", ch, static_cast<int>(mids[ch]));
        }
        // The chosen midpoints go to the drive as 32-bit words at the head of work, one per
        // channel, replacing the single value argument used during the sweep.
        for (int ch = 0; ch < CHANNELS; ++ch)
            PutLe32(&work[4 * ch], mids[ch]);
        // Measures once more with the chosen values, so that the result returned belongs to them
        // and not to the last sweep value. A failure here writes nothing to out.
        if (!VrefStart(port, work, 0, 2) || !LcdlRead(port, work)) {
            DebugTrace("######### - Get lcdl_task_run vref read fail\n");
            return false;
        }
    } else if (!LcdlRead(port, work)) {
        DebugTrace("######### - Get lcdl_task_run read fail\n");
        FailWithLog(port, out, '2');
        return false;
    }
    std::memcpy(readResult, work.data(), WORK_BYTES);
    if (!lcdl_rslt_analysis(ResultOf(work), std::span<uint8_t, 2048>(values.data(), 2048), nullptr, 0)) {
        DebugTrace("######### - 1 lcdl_rslt_analysis fail\n");
        out[0] = '6';
        return false;
    }
    // The drive gets the read midpoints before any write measurement starts.
    if (!SendValues(port, values.data(), 0, out)) return false;
    if (!RunBdlWrite(port, bdl, out)) return false;

    if (AP_INIState.EnFlashTestVREFWrite) {
        for (int v = WRITE_SWEEP_FIRST; v <= WRITE_SWEEP_LAST; ++v) {
            bool measured = VrefStart(port, work, v, 1);
            if (measured) {
                // Puts the read midpoints back for each value, because the previous LCDL task left
                // its result in work.
                std::copy(values.begin(), values.end(), work.begin());
                measured = LcdlWrite(port, work, 0);
            }
            MarkSweepValue(work, measured, v, writePass, true);
        }
        std::array<uint32_t, CHANNELS * DIES> mids{};
        for (int ch = 0; ch < SweepChannels(); ++ch)
            for (int die = 0; die < DIES; ++die) {
                const int n = ch * DIES + die;
                // Flags of channels that are not examined are cleared only by unmeasured values,
                // so if every value was measured their midpoint comes from the whole sweep range.
                mids[n] = SweepMidpoint(writePass[n].data(), WRITE_SWEEP_FIRST, WRITE_SWEEP_LAST);
                DebugTrace("dwVREFWriteMid[%d][%d] = %d\n", ch, die, static_cast<int>(mids[n]));
            }
        for (int n = 0; n < CHANNELS * DIES; ++n)
            PutLe32(&work[4 * n], mids[n]);
        // As after the read sweep, but with one midpoint per die. The sweep runs pass 0 as the
        // last argument of LcdlWrite; this run, whose result is kept, passes 1.
        if (!VrefStart(port, work, 0, 3) || !LcdlWrite(port, work, 1)) {
            DebugTrace("######### - Get lcdl_task_run vref read fail\n");
            return false;
        }
        std::memcpy(writeResult, work.data(), WORK_BYTES);
        return true;
    }
    if (!LcdlWrite(port, work, 1)) {
        DebugTrace("######### - Get lcdl_task_run Write fail\n");
        FailWithLog(port, out, '3');
        return false;
    }
    std::memcpy(writeResult, work.data(), WORK_BYTES);
    return true;
}
