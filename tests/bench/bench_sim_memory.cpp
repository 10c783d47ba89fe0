// What one simulated drive holds once it is powered, in memory as the test
// worlds keep it: a whole program on a simulated world counts its drives in
// its own resident set (scripts/bench.sh), so a drive must cost little until
// something is written to it. A program of its own, so that the library's
// figures (bench_memory) stay free of the simulated world's code.
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/bench/ratio.h"

#include <string>

namespace {

using qd::bench::Goal;
using qd::bench::Note;
using qd::bench::Report;
using qd::bench::ResidentMB;

constexpr int kDrives = 16;

} // namespace

int main() {
    if (!qd::bench::Wanted("resident_mb_per_simulated_drive")) return 0;
    const double before = ResidentMB();
    auto world = qd::sim::SimWorld::Create();
    const auto hub = world->AddRootHub("root_hub30", kDrives);
    const CHIP_TYPE chips[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
    for (int i = 0; i < kDrives; ++i) {
        const CHIP_TYPE chip = chips[i % 4];
        qd::sim::DriveIdentity id{.name = "d" + std::to_string(i), .bridge = chip, .capacityMB = 1024};
        auto drive = chip == CHIP_TYPE_NONE ? world->AddNativeDrive(id) : world->Attach(hub, i + 1, id);
        if (!drive || !qd::sim::InstallDriveModel(*drive)) {
            Note("simulated drive %d could not be set up", i);
            return 1;
        }
    }
    const double after = ResidentMB();
    Note("resident memory: %.1f MB before, %.1f MB with %d powered simulated drives of every carrier", before,
         after, kDrives);
    Report("resident_mb_per_simulated_drive", (after - before) / kDrives, Goal::AtMost, 1);
    return 0;
}
