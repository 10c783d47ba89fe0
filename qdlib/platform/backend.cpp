#include "qdlib/platform/backend.h"

#include "qdlib/platform/clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qd::platform {

namespace {
std::mutex g_mu;
// Read by every command of every port's thread: an atomic, so that asking for
// the backend takes no lock once it is there.
std::atomic<Backend*> g_backend{nullptr};
SimulatedWorldFactory g_simFactory;
// The clock the installed backend brought (null: none); owned by the backend.
Clock* g_backendClock = nullptr;

Backend& Slot() {
    static Backend backend = MakeLinuxBackend("/");
    return backend;
}
} // namespace

Backend& GetBackend() {
    if (Backend* b = g_backend.load(std::memory_order_acquire)) return *b;
    std::lock_guard lock(g_mu);
    if (!g_backend.load(std::memory_order_relaxed)) g_backend.store(&Slot(), std::memory_order_release);
    return *g_backend.load(std::memory_order_relaxed);
}

namespace {
std::atomic<uint64_t> g_generation{0};
} // namespace

uint64_t BackendGeneration() {
    return g_generation.load(std::memory_order_acquire);
}

void InstallBackend(Backend backend) {
    std::lock_guard lock(g_mu);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    // The clock follows the backend only where the backend has one or where
    // the clock in use was the previous backend's (which is about to go): a
    // clock installed by someone else (a test's virtual clock) stays.
    const bool ownClockInUse = g_backendClock != nullptr && &GetClock() == g_backendClock;
    Slot() = std::move(backend);
    g_backend.store(&Slot(), std::memory_order_release);
    g_backendClock = Slot().clock.get();
    if (g_backendClock)
        SetClock(g_backendClock);
    else if (ownClockInUse)
        SetClock(nullptr);
}

void RegisterSimulatedWorldFactory(SimulatedWorldFactory factory) {
    std::lock_guard lock(g_mu);
    g_simFactory = std::move(factory);
}

bool InitBackendFromEnvironment(std::string& error) {
    const char* folder = std::getenv("QD_SIM");
    if (!folder || !*folder) {
        InstallBackend(MakeLinuxBackend("/"));
        return true;
    }
    SimulatedWorldFactory factory;
    {
        std::lock_guard lock(g_mu);
        factory = g_simFactory;
    }
    if (!factory) {
        error = "QD_SIM is set but this program has no simulated world";
        return false;
    }
    Backend backend;
    if (!factory(folder, backend, error)) return false;
    InstallBackend(std::move(backend));
    return true;
}

} // namespace qd::platform
