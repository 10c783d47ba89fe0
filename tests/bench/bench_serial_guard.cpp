// The serial-number guard's cost: a START of Lineforge's window on 16
// simulated drives (download with counting serial numbers) over a log
// folder that holds a year of run logs, timed with the guard against the
// same run without it. Each run has a window of its own, so the guard reads
// the whole year every time (as the first run after a start does), and 16
// new drives, as a production line puts in for each START. The drives
// answer on the virtual clock: what is timed is the program's work and the
// simulated drives', not the drives' waits.
//   ratio serial_guard_run VALUE goal <= 1.25
// Results checked: every drive of every run passes with a number of its
// own, the guard's run really read the year (it knows every number), and a
// last run whose counter stands at the year's first number has each drive
// refused by the guard with the run logs as its reason, nothing written.
#include "lineforge/aux_windows/error_log_decode.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/run/serial_guard.h"
#include "qdlib/settings/bin_name.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "testdata/imagegen/datafiles.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/bench/ratio.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/qd_source_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qd;
using namespace qd::lineforge;

constexpr int kDrives = 16;
constexpr int kDays = 365;
constexpr int kRunsADay = 30; // 480 rows a day: one file a day below the roll-over size
constexpr int kRounds = 3;
// The year's numbers: the drives' mask, counted from here (the timed runs
// count from 1 and never reach them; the check run starts here, under the
// sample's end number 99999).
constexpr unsigned kYearFirst = 1001;

void SetKey(const fs::path& ini, const std::string& key, const std::string& value) {
    std::ifstream in(ini, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = key + "=";
    size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
    if (at == std::string::npos) {
        std::fprintf(stderr, "no key %s\n", key.c_str());
        std::exit(1);
    }
    if (at != 0) ++at;
    const size_t end = text.find_first_of("\r\n", at);
    text.replace(at, end - at, head + value);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
}

// A year of a line's run logs, as the coordinator writes them: 16-drive
// runs, the items of the sample's MPT list, every drive passed.
size_t WriteYearOfRunLogs(const fs::path& log) {
    fs::create_directories(log);
    const std::vector<int> items = {1, 2, 5, 8, 9, 11, 12, 13};
    size_t rows = 0;
    constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0, dayOfMonth = 0;
    for (int day = 0; day < kDays; ++day) {
        // One file of each day of 2025, named by its date.
        if (++dayOfMonth > kMonthDays[month]) {
            ++month;
            dayOfMonth = 1;
        }
        char name[32];
        std::snprintf(name, sizeof name, "2025%02d%02d_000.txt", month + 1, dayOfMonth);
        std::string text = RunLogHeader(items, false);
        for (int run = 0; run < kRunsADay; ++run)
            for (int d = 0; d < kDrives; ++d) {
                RunLogRowInput in;
                in.number = static_cast<int>(++rows);
                in.port = d;
                in.startTime = in.endTime = "2025/01/01 08:00:00";
                char sn[32];
                std::snprintf(sn, sizeof sn, "QRTSAAAAAAA%09zu", kYearFirst - 1 + rows);
                in.serial = sn;
                in.itemStates.assign(items.size(), ITEM_PASS);
                in.nStatus = STATUS_PASS;
                text += RunLogRow(in, false);
            }
        std::ofstream(log / name, std::ios::binary | std::ios::trunc) << text;
    }
    return rows;
}

// 16 new drives on four hubs, the backend the window finds them through.
std::shared_ptr<sim::SimWorld> MakeWorld() {
    auto world = sim::SimWorld::Create();
    const int root = world->AddRootHub();
    for (int h = 0; h < kDrives / 4; ++h) {
        const int hub = world->AddHub(root, h + 1, 4, "h" + std::to_string(h + 1));
        for (int p = 0; p < 4; ++p) {
            sim::DriveIdentity id;
            id.name = "d" + std::to_string(h * 4 + p + 1);
            id.capacityMB = 1000;
            auto drive = world->Attach(hub, p + 1, id);
            if (!drive || !sim::InstallDriveModel(*drive)) return nullptr;
        }
    }
    // Their arrivals are not the window's to rescan for: it scans once itself.
    for (platform::DeviceEvent event; world->WaitEvent(event, 0, {});) {
    }
    platform::InstallBackend(world->MakeBackend());
    return world;
}

} // namespace

int main() {
    if (!bench::Wanted("serial_guard_run")) return 0;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::EnsureTestApplication();
    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt usePrompt{prompt};
    platform::VirtualClock clock;
    platform::ScopedClock useClock{clock};

    const fs::path dir = fs::temp_directory_path() / ("bench_serial_guard_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path tool = dir / "tool";
    fs::create_directories(tool);
    fs::copy(fs::path(qd_test_source_dir()) / "testdata/toolfolder", tool, fs::copy_options::recursive);
    WriteToolImages(tool);
    fs::create_directories(dir / "run");
    setenv("QD_TOOL_DIR", tool.c_str(), 1);
    setenv("QD_ROOT_DIR", tool.c_str(), 1);
    setenv("QD_RUN_DIR", (dir / "run").c_str(), 1);
    const fs::path ini = tool / "ZEDERE.ini";
    SetKey(ini, "EnDownload", "1");
    SetKey(ini, "EnPreFormat", "1"); // the download's loader blocks
    SetKey(ini, "SNInputMode", "1");
    SetKey(ini, "SerialNumString", "QRTSAAAAAAA#########");
    SetKey(ini, "SerialNum", "000000001");
    SetKey(ini, "SNLength", "20");
    SetKey(ini, "IDEMACapacity", "2000");
    const size_t yearRows = WriteYearOfRunLogs(tool / "log");

    bool imageWritten = false;
    std::set<std::string> given;
    // What the end of one START saw of its drives.
    struct Drives {
        int passed = 0;
        int refusedByTheRunLogs = 0; // failed at the download, the guard's record naming the run logs
        bool ownNumbers = true;      // every passed drive's number given once in this process
    };
    // One START on a window of its own and 16 new drives: its seconds (-1
    // when the window found no 16 drives), and what its end saw.
    auto run = [&](bool guard, Drives& seen) -> double {
        const std::shared_ptr<sim::SimWorld> world = MakeWorld();
        if (!world) return -1;
        TMainForm form;
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        if (!imageWritten) {
            form.UpdateUI2Struct();
            if (!form.ChangeGlobalParameter(1)) return -1;
            char name[] = "########.bin";
            BuildBinNameCode(std::span<char>(name, 12));
            WriteToolFile(tool / "SYS" / name, imagegen::BuildImage(imagegen::DefaultSpec(imagegen::ImageKind::System)));
            imageWritten = true;
        }
        if (g_nReadyDriveNum != kDrives) return -1;
        form.Engine()->SetSerialGuardOn(guard);
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s) {
                const uint16_t port = g_DeviceToPortMap[s];
                if (port == NO_PORT) continue;
                const PORT_DEV_INFO& d = g_PortDevInfo[port];
                const uint8_t* slot = ErrorSlotTable[port][ErrorSlotRowOf(ITEM_ROW_DOWNLOAD)];
                if (d.nStatus == STATUS_PASS) {
                    ++seen.passed;
                    seen.ownNumbers = given.insert(d.sBurnedSerialNum).second && seen.ownNumbers;
                } else if (d.nErrorCode == ITEM_ROW_DOWNLOAD && slot && slot[0] == kSerialRefusedRecord &&
                           slot[1] == kSerialInRunLog) {
                    ++seen.refusedByTheRunLogs;
                } else {
                    std::printf("port %d: failed, error row %d\n", port, d.nErrorCode);
                }
            }
        });
        prompt.Clear();
        const double seconds = bench::SecondsOf([&] { form.ExecuteButtonClick(); });
        for (const QString& m : prompt.Messages())
            std::printf("box: %s\n", m.toStdString().c_str());
        if (!prompt.Messages().empty() || form.Engine()->Tally().drives != kDrives) return -1;
        // The guard's run read the whole year.
        if (guard && form.Engine()->GuardHistorySize() < yearRows) {
            std::printf("the guard knew %zu numbers of %zu\n", form.Engine()->GuardHistorySize(), yearRows);
            return -1;
        }
        return seconds;
    };
    // A timed START: every drive passed with a number of its own.
    auto timed = [&](bool guard) {
        Drives seen;
        const double seconds = run(guard, seen);
        return seconds >= 0 && seen.passed == kDrives && seen.ownNumbers ? seconds : -1.0;
    };
    // Warm up once (the first window writes the image, the caches fill).
    bool sound = timed(true) > 0;
    std::vector<double> ratios;
    double withGuard = 0, without = 0;
    for (int r = 0; r < kRounds && sound; ++r) {
        const double a = timed(true), b = timed(false);
        sound = a > 0 && b > 0;
        withGuard += a;
        without += b;
        ratios.push_back(a / b);
    }
    // The guard's verdict: the counter at the year's first number, so that
    // the run logs hold every number of the run: each drive refused.
    if (sound) {
        char first[16];
        std::snprintf(first, sizeof first, "%09u", kYearFirst);
        SetKey(ini, "SerialNum", first);
        Drives seen;
        sound = run(true, seen) >= 0 && seen.refusedByTheRunLogs == kDrives;
        std::printf("a START given the year's numbers: %d of %d drives refused by the guard for the run logs\n",
                    seen.refusedByTheRunLogs, kDrives);
    }
    const double ratio = ratios.empty() ? 0 : bench::Median(ratios);
    std::printf("%zu run-log rows of a year; START of 16 new drives with the guard %.3f s, without %.3f s (mean, a window "
                "each, one process)\n",
                yearRows, withGuard / kRounds, without / kRounds);
    bench::Report("serial_guard_run", ratio, bench::Goal::AtMost, 1.25, sound);
    platform::InstallBackend(platform::MakeLinuxBackend());
    fs::remove_all(dir);
    return sound ? 0 : 1;
}
