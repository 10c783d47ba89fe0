// The serial-number guard's cost: a START of Lineforge's window on 16
// simulated drives (download with counting serial numbers) over a log
// folder that holds a year of run logs, timed with the guard against the
// same run without it. Each run has a window of its own, so the guard reads
// the whole year every time (as the first run after a start does). The
// drives answer on the virtual clock: what is timed is the program's work
// and the simulated drives', not the drives' waits.
//   ratio serial_guard_run VALUE goal <= 1.25
// Results checked: every drive of every run passes with a number of its
// own, and the guard's run really read the year (it knows every number).
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/settings/bin_name.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_dev_info.h"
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
    for (int day = 0; day < kDays; ++day) {
        char name[32];
        std::snprintf(name, sizeof name, "2025%02d%02d_000.txt", day / 28 % 12 + 1, day % 28 + 1);
        std::string text = RunLogHeader(items, false);
        for (int run = 0; run < kRunsADay; ++run)
            for (int d = 0; d < kDrives; ++d) {
                RunLogRowInput in;
                in.number = static_cast<int>(++rows);
                in.port = d;
                in.startTime = in.endTime = "2025/01/01 08:00:00";
                char sn[32];
                std::snprintf(sn, sizeof sn, "QRTSYEAR%012zu", rows);
                in.serial = sn;
                in.itemStates.assign(items.size(), ITEM_PASS);
                in.nStatus = STATUS_PASS;
                text += RunLogRow(in, false);
            }
        std::ofstream(log / name, std::ios::binary | std::ios::trunc) << text;
    }
    return rows;
}

} // namespace

int main(int argc, char** argv) {
    const bool oneRun = argc == 3 && std::string(argv[1]) == "--one-run";
    const bool guardInOneRun = oneRun && std::string(argv[2]) == "1";
    if (!oneRun && !bench::Wanted("serial_guard_run")) return 0;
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

    auto world = sim::SimWorld::Create();
    const int root = world->AddRootHub();
    for (int h = 0; h < kDrives / 4; ++h) {
        const int hub = world->AddHub(root, h + 1, 4, "h" + std::to_string(h + 1));
        for (int p = 0; p < 4; ++p) {
            sim::DriveIdentity id;
            id.name = "d" + std::to_string(h * 4 + p + 1);
            id.capacityMB = 1000;
            auto drive = world->Attach(hub, p + 1, id);
            if (!drive || !sim::InstallDriveModel(*drive)) {
                std::fprintf(stderr, "no simulated drive\n");
                return 1;
            }
        }
    }
    platform::InstallBackend(world->MakeBackend());

    bool sound = true;
    bool imageWritten = false;
    std::set<std::string> given;
    // One START on a window of its own: its seconds, or a negative figure
    // when a drive did not pass or a number was given twice.
    auto run = [&](bool guard) -> double {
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
        bool ok = true;
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s) {
                const uint16_t port = g_DeviceToPortMap[s];
                if (port == NO_PORT) continue;
                const bool passed = g_PortDevInfo[port].nStatus == STATUS_PASS;
                const bool once = given.insert(g_PortDevInfo[port].sBurnedSerialNum).second;
                if (!passed || !once)
                    std::printf("port %d: %s, error row %d, %s\n", port, passed ? "passed" : "failed",
                                g_PortDevInfo[port].nErrorCode, once ? "its own number" : "a number given before");
                ok = ok && passed && once;
            }
        });
        prompt.Clear();
        const double seconds = bench::SecondsOf([&] { form.ExecuteButtonClick(); });
        ok = ok && form.Engine()->Tally().drives == kDrives && form.Engine()->Tally().passed == kDrives &&
             prompt.Messages().empty();
        for (const QString& m : prompt.Messages())
            std::printf("box: %s\n", m.toStdString().c_str());
        // The guard's run read the whole year.
        if (guard) ok = ok && form.Engine()->GuardHistorySize() >= yearRows;
        return ok ? seconds : -1;
    };
    // One START per process: a second production on one process's simulated
    // drives does not pass its download (the drives' and records' state of
    // the first), so each round starts this program again for one run.
    if (oneRun) {
        const double seconds = run(guardInOneRun);
        std::printf("seconds %.6f\n", seconds);
        platform::InstallBackend(platform::MakeLinuxBackend());
        fs::remove_all(dir);
        return seconds > 0 ? 0 : 1;
    }
    // This program's own file (popen's shell is /proc/self/exe there).
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto runProcess = [&self](bool guard) {
        const std::string command = "'" + self + "' --one-run " + (guard ? "1" : "0");
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return -1.0;
        double seconds = -1;
        char line[256];
        while (std::fgets(line, sizeof line, p))
            if (std::sscanf(line, "seconds %lf", &seconds) != 1) std::fputs(line, stdout);
        return ::pclose(p) == 0 ? seconds : -1.0;
    };
    std::vector<double> ratios;
    double withGuard = 0, without = 0;
    for (int r = 0; r < kRounds; ++r) {
        const double a = runProcess(true), b = runProcess(false);
        sound = sound && a > 0 && b > 0;
        if (a <= 0 || b <= 0) continue;
        withGuard += a;
        without += b;
        ratios.push_back(a / b);
    }
    const double ratio = ratios.empty() ? 0 : bench::Median(ratios);
    std::printf("%zu run-log rows of a year; START of 16 drives with the guard %.3f s, without %.3f s (mean, one START a process)\n",
                yearRows, withGuard / kRounds, without / kRounds);
    bench::Report("serial_guard_run", ratio, bench::Goal::AtMost, 1.25, sound);
    platform::InstallBackend(platform::MakeLinuxBackend());
    fs::remove_all(dir);
    return sound ? 0 : 1;
}
