// The vendor transaction and the page read, whole stack against simulated
// drives with no latency, as ratios against baselines measured in the same
// process: a memcpy of the payload (plain), the bare AES-128-ECB pass over it
// (protected), and for 16 drives on 16 threads a control that shares nothing,
// run in the same thread layout. Also the process's resident memory, as context.
//
// The simulated drive answers on the caller's thread, so a transaction run
// against it holds the drive's own work too (its firmware, its side of the
// cipher, its bridge, the device tree). A single transaction's ratio is
// therefore taken on a drive that answers in no time: the transaction is
// recorded once against the simulated drive and then timed against the tape
// of its answers (tests/bench/replay_backend.h). The whole figure, the
// simulated drive's work included, is printed beside it.
#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/crypto/evp_util.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"
#include "sim/drive_model.h"
#include "sim/nand.h"
#include "sim/nvme_controller.h"
#include "sim/world.h"
#include "tests/bench/ratio.h"
#include "tests/bench/replay_backend.h"
#include "tests/proc/flash_fixture.h"

#include <algorithm>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qd::bench::Goal;
using qd::bench::MedianRatio;
using qd::bench::Note;
using qd::bench::Report;
using qd::bench::ResidentMB;
using qd::bench::Wanted;

constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kRounds = 15;
constexpr int kPorts = 16;
constexpr CHIP_TYPE kChips[] = {CHIP_TYPE_NONE, CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
constexpr int kCarriers = 4;
// Ports 0-15 for the 16-thread runs, then one port per carrier.
constexpr int kDrives = kPorts + kCarriers;
constexpr CHIP_TYPE ChipOf(int port) {
    return kChips[port % kCarriers];
}

// Keeps the compiler from dropping work whose result nobody reads.
inline void Touch(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

const char* ChipName(CHIP_TYPE c) {
    return c == CHIP_TYPE_JM583     ? "jms583"
           : c == CHIP_TYPE_ASM2362 ? "asm2362"
           : c == CHIP_TYPE_RTL9210 ? "rtl9210"
                                    : "native";
}

// The backend's tape (see PerTransactionRatio); it passes every call through
// to the simulated world unless a transaction is being recorded or played.
qd::bench::replay::Tape g_tape;

// 16 drives, each on its own port record: port i has chip kChips[i % 4], the
// device key, and the diagnostic firmware with a small NAND array. Ports 16
// to 19 (native, JMS583, ASM2362, RTL9210) run the system firmware, where the
// device key protects the channel, for the single-drive transactions.
struct BenchWorld {
    std::shared_ptr<qd::sim::SimWorld> world = qd::sim::SimWorld::Create();
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<qd::sim::DriveModel>> models;
    qd::sim::NandGeometry geometry;

    BenchWorld() {
        geometry = qd::test::SmallGeometry();
        qd::test::FlashWorld::Describe(geometry);
        std::vector<std::shared_ptr<qd::sim::SimDrive>> drives;
        std::vector<qd::sim::HubId> roots;
        for (int i = 0; i < kDrives / 4 + 1; ++i)
            roots.push_back(world->AddRootHub("root_hub30", 4));
        for (int i = 0; i < kDrives; ++i) {
            const CHIP_TYPE chip = ChipOf(i);
            qd::sim::DriveIdentity id{.name = "d" + std::to_string(i), .bridge = chip, .capacityMB = 64};
            drives.push_back(chip == CHIP_TYPE_NONE ? world->AddNativeDrive(id)
                                                    : world->Attach(roots[i / 4], i % 4 + 1, id));
        }
        qd::platform::InstallBackend(qd::bench::Taped(g_tape, world->MakeBackend()));
        std::vector<qd::platform::DiskNode> disks;
        world->ListDisks(disks);
        paths.resize(kDrives);
        for (int i = 0; i < kDrives; ++i) {
            for (const auto& d : disks)
                if (world->DriveAtPath(d.sgPath.empty() ? d.controllerPath : d.sgPath) == drives[i])
                    paths[i] = d.sgPath.empty() ? d.controllerPath : d.sgPath;
            auto model = qd::sim::InstallDriveModel(*drives[i]);
            models.push_back(model);
            auto& c = model->Controller();
            c.SetSecurity(qd::sim::ChannelSecurity::DeviceKey, kKey);
            AP_INSTANCE& ap = AP_Instance[i];
            ap = AP_INSTANCE{};
            ap.pDevicePath = paths[i].data();
            ap.bNativeNVMe = ChipOf(i) == CHIP_TYPE_NONE;
            ap.bUsbBridge = !ap.bNativeNVMe;
            ap.ucBridgeChip = ChipOf(i);
            ap.bEnAES = AES_MODE_DEVICE_KEY;
            VendorKeyFromIdentify(kKey.data(), ap.aAESKey);
            if (i >= kPorts) {
                ok = ok && VP_EnableVendorCmd(static_cast<uint8_t>(i), 1, 1);
                continue;
            }
            // As if the drive had jumped into the diagnostic firmware.
            c.Ram().Write(
                448, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image_layout::SIG_GDP), 5));
            std::array<uint8_t, 5> zero{};
            c.Ram().Write(192, zero);
            c.RunFirmware(FW_MODE_GDP);
            ok = ok && c.Nand()->SetGeometry(geometry);
            c.Nand()->EraseAll();
            ok = ok && VP_EnableVendorCmd(static_cast<uint8_t>(i), 1, 0);
        }
    }

    bool ok = true;
};

// Bytes on a cache-line boundary, so that a memcpy baseline runs at its
// best whatever the allocator hands out.
class AlignedBytes {
  public:
    AlignedBytes(std::size_t n, uint8_t fill) : storage_(n + 64, fill) {
        const auto at = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + (64 - at % 64) % 64;
        size_ = n;
    }
    uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    operator std::span<uint8_t>() { return {data_, size_}; }

  private:
    std::vector<uint8_t> storage_;
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

constexpr uint32_t kRamAddress = 0x00100000;

// One vendor RAM transfer of `bytes` on `port`, as a procedure makes it: the
// builder builds its 4,096-byte command block on every call. Protected
// transfers of written data have no builder of their own (the download's
// protection is the updater's), so the block is built here the same way,
// zeroed whole per call, and handed to the transaction.
bool Transaction(uint8_t port, std::span<uint8_t> data, bool isRead, bool protect) {
    const auto sectors = static_cast<uint32_t>(data.size() / 512);
    bool done = false;
    if (isRead) {
        done = VC_LDR_CmdReadRam(port, data.data(), sectors, kRamAddress, protect ? 1 : 0) == VC_OK;
    } else if (!protect) {
        done = VC_LDR_CmdWriteRam(port, data.data(), sectors, kRamAddress, 0, 0) == VC_OK;
    } else {
        std::array<uint8_t, VC_BLOCK_SIZE> block{};
        block[0] = VC_BLOCK_MAGIC0, block[1] = VC_BLOCK_MAGIC1, block[2] = 0x87;
        qd::PutBe32(&block[4], kRamAddress);
        done = VC_VendorCmd(port, block.data(), 16, data.data(), sectors, 0, 0, 1) != 0;
    }
    Touch(data.data());
    return done;
}

// Calls op until about `seconds` have passed; the count it managed.
template <typename F> int Calibrate(F&& op, double seconds) {
    int n = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        op();
        ++n;
    }
    return std::max(n, 1);
}

// Median over the rounds of (time per subject op) / (time per baseline op),
// in the thread's processor time (the simulated drive answers on the
// caller's thread, so its work is counted too). `prepare` and `check` run
// untimed around each round's subject ops.
template <typename S, typename B, typename P, typename C>
double PerOpRatio(S&& subject, B&& baseline, P&& prepare, C&& check) {
    const int ns = Calibrate(subject, 0.01), nb = Calibrate(baseline, 0.01);
    return MedianRatio(
               kRounds,
               [&] {
                   for (int i = 0; i < ns; ++i)
                       subject();
               },
               [&] {
                   for (int i = 0; i < nb; ++i)
                       baseline();
               },
               qd::bench::Clock::ThreadCpu, prepare, check) *
           nb / ns;
}

template <typename S, typename B> double PerOpRatio(S&& subject, B&& baseline) {
    return PerOpRatio(subject, baseline, [] {}, [] {});
}

struct TransactionRatio {
    double library = 0;    // against the tape: the library alone
    double whole = 0;      // against the simulated drive
    std::size_t calls = 0; // calls into the backend per transaction
    bool taped = false;    // the tape played back whole and the transaction passed
    bool libraryData = false; // the checked playback left the bytes the drive holds
    int wholeFailed = 0;      // timed calls on the drive that failed
    int wholeDiffering = 0;   // rounds after which the data and the drive's RAM differed
    bool wholeSound() const { return wholeFailed == 0 && wholeDiffering == 0; }
};

constexpr uint8_t kPoison = 0xEE;

// Bytes no transfer leaves by chance: each one differs from its neighbours
// and from every line's other payloads.
void FillPattern(std::span<uint8_t> data, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
}

// The ratio of a transaction against the simulated drive, then against the
// tape of the simulated drive's answers to it. `data` is the caller's buffer
// of the transaction and `ram` the drive's RAM it reads or writes at
// kRamAddress. Every round of timed calls on the drive is checked against
// what the drive holds: a read's buffer (poisoned before the round) must
// hold the drive's bytes, a write's bytes must be in the drive's RAM
// (poisoned before the round). The checked playback of the tape must leave
// the drive's bytes too. Without `library` the tape is recorded and checked,
// not timed.
template <typename T, typename B>
TransactionRatio PerTransactionRatio(T&& transaction, B&& baseline, std::span<uint8_t> data, bool isRead,
                                     bool library, qd::sim::SparseStore& ram, uint32_t seed) {
    using qd::bench::replay::Mode;
    TransactionRatio r;
    std::vector<uint8_t> held(data.size()), poison(data.size(), kPoison);
    if (isRead) {
        FillPattern(held, seed);
        if (!ram.Write(kRamAddress, held)) ++r.wholeDiffering;
    } else {
        FillPattern(data, seed);
    }
    // What the drive holds at the address (the payload a read must bring).
    const auto driveBytes = [&] {
        if (!ram.Read(kRamAddress, held)) std::fill(held.begin(), held.end(), static_cast<uint8_t>(~kPoison));
        return std::span<const uint8_t>(held);
    };
    const auto prepare = [&] {
        if (isRead)
            std::fill(data.begin(), data.end(), kPoison);
        else if (!ram.Write(kRamAddress, poison))
            ++r.wholeDiffering;
    };
    const auto check = [&] {
        const auto drive = driveBytes();
        if (!std::equal(data.begin(), data.end(), drive.begin())) ++r.wholeDiffering;
    };
    r.whole = PerOpRatio(
        [&] {
            if (!transaction()) ++r.wholeFailed;
        },
        baseline, prepare, check);
    g_tape.answers.clear();
    g_tape.next = 0;
    g_tape.broken = false;
    g_tape.mode = Mode::Record;
    prepare();
    const bool recorded = transaction();
    if (!recorded) ++r.wholeFailed;
    check();
    g_tape.mode = Mode::Replay;
    r.calls = g_tape.answers.size();
    // One checked playback first: every call must be the one recorded.
    const auto played = [&] {
        g_tape.next = 0;
        return transaction() && !g_tape.broken && g_tape.next == g_tape.answers.size();
    };
    const auto checkedPlay = [&] {
        g_tape.checked = true;
        if (isRead) std::fill(data.begin(), data.end(), kPoison);
        const bool ok = played();
        g_tape.checked = false;
        return ok;
    };
    // A read played back must leave what the drive holds (the drive's bytes
    // on the tape, deciphered where protected); a write's bytes were
    // compared with the recorded ones by the tape.
    const auto sameAsDrive = [&] {
        const auto drive = driveBytes();
        return !isRead || std::equal(data.begin(), data.end(), drive.begin());
    };
    if (recorded && checkedPlay()) {
        r.libraryData = sameAsDrive();
        if (library) r.library = PerOpRatio([&] { played(); }, baseline);
        r.taped = checkedPlay();
        r.libraryData = r.libraryData && sameAsDrive();
    }
    g_tape.mode = Mode::PassThrough;
    return r;
}

bool g_failed = false;

std::string Name(const std::string& carrier, const std::string& dir, const char* mode, const char* size,
                 const char* baseline) {
    char name[128];
    std::snprintf(name, sizeof name, "vendor_%s_%s_%s_%s_vs_%s", carrier.c_str(), dir.c_str(), mode, size,
                  baseline);
    return name;
}

// The channel cipher alone (group reversal around AES-128-ECB) against the
// bare cipher: the library's share of a protected transaction's cipher work.
void ChannelCipherFigures() {
    uint8_t aAESKey[16];
    VendorKeyFromIdentify(kKey.data(), aAESKey);
    auto ctx = qd::crypto::NewCipherCtx(qd::crypto::FetchCipher("AES-128-ECB"), kKey.data(), true);
    for (size_t bytes : {size_t{4096}, size_t{65536}, size_t{524288}}) {
        std::vector<uint8_t> data(bytes, 0x5A), bare(bytes, 0xA5);
        double r = PerOpRatio(
            [&] {
                if (!VendorChannelCipher(data.data(), static_cast<uint32_t>(bytes), aAESKey, CIPHER_ENCRYPT))
                    g_failed = true;
                Touch(data.data());
            },
            [&] {
                int outLen = 0;
                EVP_CipherUpdate(ctx.get(), bare.data(), &outLen, bare.data(), static_cast<int>(bytes));
                Touch(bare.data());
            });
        Note("channel cipher %zu bytes: %.3f x the bare cipher", bytes, r);
    }
}

// The library's share against the tape, with its goal; the whole stack
// (the simulated drive's own work in it) as a line of its own where it has a
// goal (`wholeGoal` > 0), else as context. A line whose timed calls failed or
// moved other bytes than the drive holds misses, and the program fails.
// goal 0: the library's share is context too (a figure that cannot miss).
// Without `library` its share was not timed and is not shown.
void ReportTransaction(const std::string& name, const TransactionRatio& r, double goal, double wholeGoal,
                       bool library) {
    Note("%s: %zu calls on the tape", name.c_str(), r.calls);
    if (!r.wholeSound()) {
        Note("%s: %d timed calls on the simulated drive failed; after %d rounds the data differed from the "
             "drive's",
             name.c_str(), r.wholeFailed, r.wholeDiffering);
        g_failed = true;
    }
    const std::string whole = "whole_" + name;
    if (wholeGoal > 0)
        Report(whole, r.whole, Goal::AtMost, wholeGoal, r.wholeSound());
    else
        Note("%s: whole %.3f against the simulated drive", name.c_str(), r.whole);
    if (!r.taped) {
        Note("%s: the transaction did not play back from its tape", name.c_str());
        g_failed = true;
        return;
    }
    if (!r.libraryData) {
        Note("%s: the transaction played back left other bytes than the drive holds", name.c_str());
        g_failed = true;
    }
    if (!library) return;
    if (goal > 0)
        Report(name, r.library, Goal::AtMost, goal, r.libraryData);
    else
        Note("%s: %.3f against the tape (context)", name.c_str(), r.library);
}

const std::pair<size_t, const char*> kPlainSizes[] = {{4096, "4k"}, {65536, "64k"}, {524288, "512k"}};
// Protected data phases stop at 127 sectors.
const std::pair<size_t, const char*> kProtectedSizes[] = {{4096, "4k"}, {127 * 512, "127s"}};

const char* const kScalingVendor = "scaling_16_threads_vendor_read_4k_vs_control";
const char* const kScalingPage = "scaling_16_threads_page_read_vs_control";

// Whether QD_BENCH_ONLY leaves this program anything to measure.
bool AnyWanted() {
    if (Wanted("channel_cipher") || Wanted(kScalingVendor) || Wanted(kScalingPage)) return true;
    for (uint8_t port = kPorts; port < kDrives; ++port)
        for (const char* dir : {"write", "read"}) {
            for (auto [bytes, tag] : kPlainSizes)
                if (Wanted("whole_" + Name(ChipName(ChipOf(port)), dir, "plain", tag, "memcpy"))) return true;
            for (auto [bytes, tag] : kProtectedSizes)
                if (Wanted("whole_" + Name(ChipName(ChipOf(port)), dir, "protected", tag, "bare_cipher")))
                    return true;
        }
    return false;
}

void SinglePortRatios(BenchWorld& bw) {
    for (uint8_t port = kPorts; port < kDrives; ++port) {
        const std::string carrier = ChipName(ChipOf(port));
        qd::sim::SparseStore& ram = bw.models[port]->Controller().Ram();
        for (bool isRead : {false, true}) {
            const std::string dir = isRead ? "read" : "write";
            for (auto [bytes, tag] : kPlainSizes) {
                // The whole line's name holds the library's: wanted with it.
                const std::string name = Name(carrier, dir, "plain", tag, "memcpy");
                if (!Wanted("whole_" + name)) continue;
                AlignedBytes data(bytes, 0x5A), src(bytes, 0xA5), dst(bytes, 0);
                if (!Transaction(port, data, isRead, false)) {
                    Note("vendor %s %s plain %zu bytes: transaction failed", carrier.c_str(), dir.c_str(),
                         bytes);
                    g_failed = true;
                    continue;
                }
                const TransactionRatio r =
                    PerTransactionRatio([&] { return Transaction(port, data, isRead, false); },
                                        [&] {
                                            std::memcpy(dst.data(), src.data(), bytes);
                                            Touch(dst.data());
                                        },
                                        data, isRead, Wanted(name), ram,
                                        static_cast<uint32_t>(port * 4 + isRead + bytes));
                // A plain write of 64 or 512 KiB copies nothing into the tape
                // against a whole memcpy: those lines are context.
                const bool context = !isRead && bytes > 4096;
                ReportTransaction(name, r,
                                  context         ? 0
                                  : bytes <= 4096 ? 5
                                                  : 2,
                                  context          ? 0
                                  : bytes == 4096  ? 8
                                  : bytes == 65536 ? 2.5
                                                   : 0,
                                  Wanted(name));
            }
            for (auto [bytes, tag] : kProtectedSizes) {
                const std::string name = Name(carrier, dir, "protected", tag, "bare_cipher");
                if (!Wanted("whole_" + name)) continue;
                AlignedBytes data(bytes, 0x5A), bare(bytes, 0xA5);
                if (!Transaction(port, data, isRead, true)) {
                    Note("vendor %s %s protected %zu bytes: transaction failed", carrier.c_str(), dir.c_str(),
                         bytes);
                    g_failed = true;
                    continue;
                }
                auto ctx =
                    qd::crypto::NewCipherCtx(qd::crypto::FetchCipher("AES-128-ECB"), kKey.data(), true);
                const TransactionRatio r = PerTransactionRatio(
                    [&] { return Transaction(port, data, isRead, true); },
                    [&] {
                        int outLen = 0;
                        EVP_CipherUpdate(ctx.get(), bare.data(), &outLen, bare.data(), static_cast<int>(bytes));
                        Touch(bare.data());
                    },
                    data, isRead, Wanted(name), ram, static_cast<uint32_t>(port * 4 + 2 + isRead + bytes));
                ReportTransaction(name, r, bytes <= 4096 ? 5 : 2, 0, Wanted(name));
            }
        }
    }
}

constexpr int kScalingRounds = 7;
constexpr double kScalingSeconds = 0.2; // at least this much work per thread and run
// What 16 threads take over what the control's 16 threads take, for the same
// work as one thread of each: threads that share nothing scale as the
// control does (about 1); one lock around every call does not, whether its
// waiters sleep (a mutex: time blocked) or spin (a spin lock: processor
// time).
constexpr double kScalingGoal = 1.5;

// Runs `threads` threads at once, started together; thread t calls
// work(port) `iterations` times, the port cycling through ports t, t +
// threads, ... below kPorts, so that one thread alone visits all 16 ports
// (every carrier) as 16 threads do between them.
struct ThreadRun {
    double cpuPerCall = 0; // the threads' own CPU clocks summed, over the calls made
    double wall = 0;       // from the start to the last thread's end
    double calls = 0;      // calls made by all threads
    double cpu = 0;        // the threads' processor time, summed
    double voluntary = 0;  // the threads' voluntary context switches, summed
    double lived = 0;      // the threads' own wall time in their loops, summed
    double queued = 0;     // of it runnable, waiting for a processor
    double blocked = 0;    // of it neither on a processor nor queued for one
    double ownPerCall = 0; // lived less queued (on a processor or blocked), over the calls made
    bool schedstat = true; // the kernel kept run-queue times for every thread
};
template <typename W> ThreadRun RunThreads(int threads, int iterations, W&& work) {
    std::barrier start(threads + 1);
    std::vector<qd::bench::ThreadSched> before(static_cast<std::size_t>(threads)), after = before;
    std::vector<double> cpu(static_cast<std::size_t>(threads), 0.0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const auto at = static_cast<std::size_t>(t);
            start.arrive_and_wait();
            before[at] = qd::bench::ReadThreadSched();
            cpu[at] = qd::bench::SecondsOf(
                [&] {
                    int port = t;
                    for (int i = 0; i < iterations; ++i) {
                        work(static_cast<uint8_t>(port));
                        port += threads;
                        if (port >= kPorts) port = t;
                    }
                },
                qd::bench::Clock::ThreadCpu);
            after[at] = qd::bench::ReadThreadSched();
        });
    ThreadRun r;
    r.wall = qd::bench::SecondsOf([&] {
        start.arrive_and_wait();
        for (auto& th : pool)
            th.join();
    });
    for (std::size_t t = 0; t < cpu.size(); ++t) {
        const auto& a = before[t];
        const auto& b = after[t];
        r.cpu += cpu[t];
        r.voluntary += static_cast<double>(b.voluntary - a.voluntary);
        r.lived += b.wall - a.wall;
        r.queued += b.queued - a.queued;
        r.blocked += std::max(0.0, (b.wall - a.wall) - (b.running - a.running) - (b.queued - a.queued));
        r.schedstat = r.schedstat && a.schedstat && b.schedstat;
    }
    r.calls = static_cast<double>(threads) * iterations;
    r.cpuPerCall = r.cpu / r.calls;
    r.ownPerCall = (r.lived - r.queued) / r.calls;
    return r;
}

// Calls of work needed for kScalingSeconds of one thread's processor time.
template <typename W> int ScalingIterations(W&& work) {
    int n = 16;
    while (RunThreads(1, n, work).cpuPerCall * n < kScalingSeconds / 4)
        n *= 2;
    const double perCall = RunThreads(1, n, work).cpuPerCall;
    return std::max(n, static_cast<int>(kScalingSeconds / std::max(perCall, 1e-9)) + 1);
}

// How 16 threads scale against the control's 16 threads, whose work shares
// nothing, measured in the same round so that both meet the same machine;
// each figure is a call's time at 16 threads over one thread's, over the
// same for the control:
// - processor time. Threads that spin on a lock burn the time they wait; a
//   machine's load does not add to a thread's own processor time.
// - wall time less the time queued for a processor (where the kernel keeps
//   schedstat): the time on a processor and the time blocked. Threads that
//   sleep on a lock are blocked while another holds it, the longer the
//   busier the machine (a holder waits for a processor too); a busy machine
//   only queues them, and the queue is not counted.
// The line is the larger of the two (medians of kScalingRounds rounds).
// Without schedstat the second is the 16 threads' wall time over what
// their processor time takes at the parallelism the control's 16 threads
// reached (which a busy machine narrows until a lock hides behind it).
// Context: blocking waits per thousand calls (voluntary context switches
// beyond the control's rate) and the share of the 16 threads' time spent
// blocked.
template <typename W> double ScalingRatio(W&& work) {
    std::vector<std::vector<uint8_t>> src(kPorts, std::vector<uint8_t>(4096, 1)), dst = src;
    auto control = [&](uint8_t t) {
        for (int k = 0; k < 4; ++k) {
            std::memcpy(dst[t].data(), src[t].data(), 4096);
            Touch(dst[t].data());
            std::memcpy(src[t].data(), dst[t].data(), 4096);
            Touch(src[t].data());
        }
    };
    const int controlIterations = ScalingIterations(control);
    const int iterations = ScalingIterations(work);
    std::vector<double> cpuScaling, ownScaling, wallScaling, waits, blocked, parallel;
    bool schedstat = true;
    for (int round = 0; round < kScalingRounds; ++round) {
        const ThreadRun c1 = RunThreads(1, controlIterations, control);
        const ThreadRun c16 = RunThreads(kPorts, controlIterations, control);
        const ThreadRun s1 = RunThreads(1, iterations, work);
        const ThreadRun s16 = RunThreads(kPorts, iterations, work);
        cpuScaling.push_back((s16.cpuPerCall / s1.cpuPerCall) / (c16.cpuPerCall / c1.cpuPerCall));
        ownScaling.push_back((s16.ownPerCall / s1.ownPerCall) / (c16.ownPerCall / c1.ownPerCall));
        const double controlParallel = c16.cpu / c16.wall;
        wallScaling.push_back(s16.wall / (s16.cpu / controlParallel));
        parallel.push_back(controlParallel);
        const double machine = c16.lived > 0 ? c16.voluntary / c16.lived : 0;
        waits.push_back(std::max(0.0, s16.voluntary - machine * s16.lived) / s16.calls * 1000);
        blocked.push_back(s16.lived > 0 ? s16.blocked / s16.lived : 0);
        schedstat = schedstat && s16.schedstat && s1.schedstat && c16.schedstat && c1.schedstat;
        if (round == 0)
            Note("  first round: 1 thread %.2f us cpu per op (%d ops per thread), 16 threads %.2f us; the control "
                 "%.2f and %.2f us",
                 s1.cpuPerCall * 1e6, iterations, s16.cpuPerCall * 1e6, c1.cpuPerCall * 1e6, c16.cpuPerCall * 1e6);
    }
    const double cpu = qd::bench::Median(cpuScaling), own = qd::bench::Median(ownScaling),
                 wall = qd::bench::Median(wallScaling);
    if (schedstat)
        Note("  16 threads against the control's: processor time per call %.3f, time on a processor or "
             "blocked %.3f; wall time at the control's parallelism %.3f (context: the control ran %.1f "
             "threads at once)",
             cpu, own, wall, qd::bench::Median(parallel));
    else
        Note("  16 threads against the control's: processor time per call %.3f, wall time at the control's "
             "parallelism %.3f (the control ran %.1f threads at once; no schedstat: the machine's load can "
             "hide a lock)",
             cpu, wall, qd::bench::Median(parallel));
    Note("  blocking waits per thousand calls at 16 threads: %.3f (context)", qd::bench::Median(waits));
    if (schedstat)
        Note("  share of the 16 threads' time spent blocked: %.4f (context)", qd::bench::Median(blocked));
    return std::max(cpu, schedstat ? own : wall);
}

void ScalingRatios(BenchWorld& bw) {
    std::vector<std::vector<uint8_t>> data(kPorts, std::vector<uint8_t>(4096, 0x5A));
    std::atomic<int> failures{0};
    auto vendor = [&](uint8_t port) {
        if (!Transaction(port, data[port], true, false)) ++failures;
    };
    if (Wanted(kScalingVendor)) Report(kScalingVendor, ScalingRatio(vendor), Goal::AtMost, kScalingGoal);

    if (Wanted(kScalingPage)) {
        std::vector<std::vector<uint8_t>> pages(kPorts, std::vector<uint8_t>(bw.geometry.pageBytes, 0x3C));
        for (uint8_t port = 0; port < kPorts; ++port)
            if (!VP_WritePage(port, 0, 0, 6, 0, 1, 1, 1, pages[port], 32, 0, 0)) ++failures;
        auto pageRead = [&](uint8_t port) {
            if (!VP_ReadPage(port, 0, 0, 6, 0, 1, 1, 1, pages[port], 32, 0)) ++failures;
        };
        Report(kScalingPage, ScalingRatio(pageRead), Goal::AtMost, kScalingGoal);
    }
    if (failures) {
        Note("%d transactions or page reads failed", failures.load());
        g_failed = true;
    }
}

} // namespace

int main() {
    if (!AnyWanted()) return 0;
    qd::platform::InitTraceFromEnvironment();
    const double atStart = ResidentMB();
    std::string error;
    if (!AllocPortBuffers(&error)) {
        Note("port buffers: %s", error.c_str());
        return 1;
    }
    // The library idle: every port record and its buffers, no drive yet.
    const double idle = ResidentMB();
    BenchWorld bw;
    if (!bw.ok) {
        Note("the simulated drives could not be set up");
        return 1;
    }
    const double withDrives = ResidentMB();
    if (Wanted("channel_cipher")) ChannelCipherFigures();
    SinglePortRatios(bw);
    ScalingRatios(bw);
    // Growth while 16 ports work, the simulated drives' own share included.
    const double active = ResidentMB();
    // The memory goals are bench_memory's (the library's port buffers) and
    // scripts/bench.sh's (whole programs); these are the figures behind them.
    Note(
        "resident memory: %.1f MB at start, %.1f MB with the port buffers, %.1f MB with 16 simulated drives, "
        "%.1f MB after the runs (%.2f MB per port, the simulated drives' growth included)",
        atStart, idle, withDrives, active, (active - withDrives) / kPorts);
    return g_failed ? 1 : 0;
}
