/*
 * Answers the flash calibration commands of the simulated drive in its GDP firmware mode. A task
 * handler works out its complete result at once from the CalibrationModel, stores it under a task
 * number in run.results and calls StartTask, which only sets the time until which the drive counts
 * as busy. GetResult hands the stored bytes out once that time has passed. VREF values set
 * beforehand are kept in the same run state and decide the windows a later LCDL task reports, so
 * the order of commands matters.
 */
#include "sim/calibration_tasks.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qd::sim {

namespace {

// Room for 128 die slots of 4 bytes, which fill bytes 0..511, and the channel timing pairs from
// byte 512 on.
constexpr size_t kResultBytes = 1024;
constexpr size_t kBdlBytes = 8192;
constexpr size_t kTimingPairs = 512;
// Both the VREF mode that starts training and the number its result is stored under.
constexpr uint8_t kTaskVrefTraining = 4;
constexpr uint8_t kTaskBdl = 2;
constexpr uint8_t kStatusFail = 2;
constexpr int kDieSlots = 16;

struct Die {
    int ch, slot;
};

std::vector<Die> DiesOf(NvmeController& c) {
    NandGeometry g; // a drive without flash array answers for the default one
    if (c.Nand()) g = c.Nand()->Geometry();
    std::vector<Die> dies;
    // Channels past 8 and slots past 15 are left out, because a slot of 16 would land on the next
    // channel's first entry. With 4 CEs and 2 LUNs, slots 0..7 are used.
    for (int ch = 0; ch < std::min<int>(g.channels, 8); ++ch)
        for (int lun = 0; lun < g.luns; ++lun)
            for (int ce = 0; ce < g.ces; ++ce)
                if (const int slot = CalDieSlot(ce, lun, g.ces); slot < kDieSlots) dies.push_back({ch, slot});
    return dies;
}

bool Busy(NvmeController& c) {
    return platform::NowMs() < c.GdpFlash().busyUntil;
}

bool Gap(const std::map<int, std::vector<int>>& gaps, int n, int v) {
    // The die slot's own list is searched first, then the list under -1 that applies to every
    // slot.
    for (int key : {n, -1})
        if (auto it = gaps.find(key);
            it != gaps.end() && std::find(it->second.begin(), it->second.end(), v) != it->second.end())
            return true;
    return false;
}

// A die's delay window at VREF value v: widest at the optimum, narrower by
// lossPerVrefStep for each step away, none when nothing is left.
std::pair<uint16_t, uint16_t> DelayWindow(const CalibrationModel& m, bool read, int ch, int slot, int v) {
    const int n = ch * kDieSlots + slot;
    const auto& forced = read ? m.readWindows : m.writeWindows;
    // A forced window wins over everything, even a gap at this VREF.
    if (auto it = forced.find(n); it != forced.end()) return it->second;
    if (Gap(read ? m.readGaps : m.writeGaps, n, v)) return {0xFFFF, 0xFFFF};
    const int optimum = read ? m.readOptimum : m.writeOptimum;
    // With the default settings a read at VREF 40 is 4 steps off the optimum of 36, so the width
    // is 60 - 12 = 48. Channel 1, slot 2 then starts at 96 + 8 + 4 - 24 = 84 and ends at 131. From
    // 20 steps off, no window is left.
    const int width = m.widestWindow - m.lossPerVrefStep * std::abs(v - optimum);
    if (width < 1) return {0xFFFF, 0xFFFF};
    const int start = 96 + 8 * ch + 2 * slot - width / 2;
    return {static_cast<uint16_t>(start), static_cast<uint16_t>(start + width - 1)};
}

// Pair n takes bytes 4n to 4n + 3, low byte first, so the caller's buffer must reach that far.
void PutPair(std::vector<uint8_t>& r, int n, std::pair<uint16_t, uint16_t> p) {
    PutLe16(&r[4 * n], p.first);
    PutLe16(&r[4 * n + 2], p.second);
}

// Marks the drive busy with a task; its status when done follows the fault.
void StartTask(NvmeController& c, CalTask task) {
    auto& m = c.Calibration();
    ++m.run.tasksStarted;
    const auto it = m.faults.find(task);
    const CalTaskFault fault = it == m.faults.end() ? CalTaskFault::None : it->second;
    const uint64_t now = platform::NowMs();
    auto& flash = c.GdpFlash();
    // The sum would wrap for a very long busy time, and the task would look finished at once, so
    // it is held at the largest value. NeverDone uses the same value.
    flash.busyUntil =
        fault == CalTaskFault::NeverDone || m.taskBusyMs > UINT64_MAX - now ? UINT64_MAX : now + m.taskBusyMs;
    flash.status = {fault == CalTaskFault::ErrorStatus ? kStatusFail : uint8_t{1}, 1};
}

uint16_t Zq(NvmeController& c, VendorRequest& r) {
    if (r.data.size() < 32) return kNvmeInvalidField;
    // With zqZero set the buffer is left as it came; otherwise the bytes are 0x40 to 0x5F.
    if (!c.Calibration().zqZero)
        for (int i = 0; i < 32; ++i)
            r.data[i] = static_cast<uint8_t>(0x40 + i);
    return kNvmeOk;
}

// Setting a VREF only records it and is accepted while a task runs; training is a task and is
// refused then.
uint16_t Vref(NvmeController& c, VendorRequest& r) {
    auto& m = c.Calibration();
    const uint8_t mode = r.block[3], value = r.block[4];
    switch (mode) {
    case 0:
        m.run.readVref = value;
        return kNvmeOk;
    case 1:
        m.run.writeVref = value;
        return kNvmeOk;
    case 2:
        for (int ch = 0; ch < 8; ++ch)
            m.run.channelReadVref[ch] = static_cast<int>(GetLe32(&r.data[4 * ch]));
        return kNvmeOk;
    case 3:
        // Stops at the end of the data, so dies beyond it keep their earlier value. A 512-byte
        // sector covers all 128.
        for (size_t n = 0; n < m.run.dieWriteVref.size() && 4 * n + 4 <= r.data.size(); ++n)
            m.run.dieWriteVref[n] = static_cast<int>(GetLe32(&r.data[4 * n]));
        return kNvmeOk;
    case kTaskVrefTraining: {
        if (Busy(c)) return kNvmeInvalidField;
        std::vector<uint8_t> result(kResultBytes, 0);
        for (const Die& d : DiesOf(c)) {
            const int n = d.ch * kDieSlots + d.slot;
            auto it = m.vrefWindows.find(n);
            // Without a forced window each die reports the read optimum plus and minus 13, by
            // default 23..49.
            PutPair(result, n,
                    it != m.vrefWindows.end()
                        ? it->second
                        : std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(m.readOptimum - 13),
                                                        static_cast<uint16_t>(m.readOptimum + 13)));
        }
        m.run.results[kTaskVrefTraining] = std::move(result);
        StartTask(c, CalTask::Vref);
        return kNvmeOk;
    }
    default:
        return kNvmeInvalidField;
    }
}

// The direction, 0 for read and 1 for write, is also the number the result is stored under. The
// lists of tried VREFs take the common value, or -1 if none was set, not the per-channel or
// per-die ones.
uint16_t Lcdl(NvmeController& c, VendorRequest& r) {
    if (Busy(c)) return kNvmeInvalidField;
    auto& m = c.Calibration();
    const uint8_t direction = r.block[4];
    if (direction > 1) return kNvmeInvalidField;
    const bool read = direction == 0;
    std::vector<uint8_t> result(kResultBytes, 0);
    for (const Die& d : DiesOf(c)) {
        const int n = d.ch * kDieSlots + d.slot;
        // The most specific VREF wins: per channel or die, then the common one, then the optimum.
        // Once mode 2 has set all eight channels, a later mode 0 no longer moves the read windows.
        const int v = read ? m.run.channelReadVref[d.ch].value_or(m.run.readVref.value_or(m.readOptimum))
                           : m.run.dieWriteVref[n].value_or(m.run.writeVref.value_or(m.writeOptimum));
        PutPair(result, n, DelayWindow(m, read, d.ch, d.slot, v));
    }
    for (int ch = 0; ch < 8; ++ch) {
        PutLe16(&result[kTimingPairs + 4 * ch], m.timingPairs[ch][0]);
        PutLe16(&result[kTimingPairs + 4 * ch + 2], m.timingPairs[ch][1]);
    }
    (read ? m.run.readVrefsTried : m.run.writeVrefsTried)
        .push_back(read ? m.run.readVref.value_or(-1) : m.run.writeVref.value_or(-1));
    m.run.results[direction] = std::move(result);
    StartTask(c, read ? CalTask::LcdlRead : CalTask::LcdlWrite);
    return kNvmeOk;
}

uint16_t Bdl(NvmeController& c, VendorRequest& r) {
    if (Busy(c)) return kNvmeInvalidField;
    const uint8_t selector = r.block[7];
    std::vector<uint8_t> result(kBdlBytes);
    // 7 x 4096 is a multiple of 256, so without the 0x40 term both halves would be equal. With it,
    // byte 0 is the selector and byte 4096 is the selector plus 0x40.
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<uint8_t>(i * 7 + (i / 4096) * 0x40 + selector); // each 4 KB half its own
    c.Calibration().run.results[kTaskBdl] = std::move(result);
    StartTask(c, CalTask::Bdl);
    return kNvmeOk;
}

uint16_t WriteValues(NvmeController& c, VendorRequest& r) {
    const uint8_t direction = r.block[3];
    if (direction > 1) return kNvmeInvalidField;
    // Replaces the values kept for this direction; they do not change the results of later tasks.
    c.Calibration().run.lastValues[direction].assign(r.data.begin(), r.data.end());
    return kNvmeOk;
}

uint16_t GetResult(NvmeController& c, VendorRequest& r) {
    auto& results = c.Calibration().run.results;
    const auto it = results.find(r.block[3]);
    if (Busy(c) || it == results.end()) return kNvmeInvalidField;
    // In the tunnel a long result is read in parts (byte 8 count, byte 9
    // index), each part the same size as the ones before it.
    const uint8_t partCount = r.block[8], partIndex = r.block[9];
    size_t from = 0;
    if (partCount != 0) {
        if (partIndex >= partCount) return kNvmeInvalidField;
        // Parts start at multiples of 4096 whatever the size of the read, so part 1 of the
        // 8192-byte BDL result begins at byte 4096. A count of 0 reads from the start.
        from = size_t{partIndex} * 4096;
    }
    // Past the end of the result nothing is copied, yet the command succeeds and the buffer stays
    // as it was.
    if (from < it->second.size())
        std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min(it->second.size() - from, r.data.size()), r.data.begin());
    return kNvmeOk;
}

uint16_t GetLog(NvmeController& c, VendorRequest& r) {
    if (r.block[3] != 0) return kNvmeInvalidField;
    const auto& log = c.Calibration().gdpLog;
    // The built-in log is 8 zero bytes, then the 22-character text repeated without its
    // terminator, so it starts again at byte 30.
    if (log.empty()) {
        static constexpr char kText[] = "GDP LOG 0: task failed";
        for (size_t i = 0; i < r.data.size(); ++i)
            r.data[i] = static_cast<uint8_t>(i < 8 ? 0 : kText[(i - 8) % (sizeof kText - 1)]);
    } else {
        std::copy_n(log.begin(), std::min(log.size(), r.data.size()), r.data.begin());
    }
    return kNvmeOk;
}

} // namespace

CalibrationModel::CalibrationModel() {
    for (auto& p : timingPairs)
        p = {2, 5};
}

// CE counts fastest: with 4 CEs, LUN 1 CE 2 is slot 6.
int CalDieSlot(int ce, int lun, int ces) {
    return lun * ces + ce;
}

// The handlers are added to the GDP mode's dispatcher alone. Two pairs of opcodes, 0x55/0xDE and
// 0x56/0xDF, share a handler.
void InstallCalibrationTasks(NvmeController& ctrl) {
    auto& d = ctrl.Dispatcher(FW_MODE_GDP);
    d.Add(0x55, {VcPhase::Read, Zq});
    d.Add(0xDE, {VcPhase::Read, Zq});
    d.Add(0x57, {VcPhase::Write, Vref});
    d.Add(0x54, {VcPhase::Write, Lcdl});
    d.Add(0x53, {VcPhase::Write, Bdl});
    d.Add(0x58, {VcPhase::Write, WriteValues});
    d.Add(0x56, {VcPhase::Read, GetResult});
    d.Add(0xDF, {VcPhase::Read, GetResult});
    d.Add(0xE3, {VcPhase::Read, GetLog});
}

} // namespace qd::sim
