#include "qdlib/platform/named_lock.h"

#include "qdlib/platform/paths.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace qd::platform {

namespace {

// In-process state of one name. Entries live until the process ends, so a
// guard may keep a plain pointer to its entry.
struct LockEntry {
    std::string path;
    std::mutex mu;
    std::condition_variable_any cv;
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};

std::mutex g_tableMu;
std::map<std::string, std::unique_ptr<LockEntry>> g_table;

// A forked child owns none of its parent's locks: its copy of the table is
// reset, and the descriptors it inherited are closed (which leaves the
// parent's file locks in place, since the parent still holds them open).
void PrepareFork() {
    g_tableMu.lock();
    for (auto& [name, e] : g_table)
        e->mu.lock();
}

void AfterForkParent() {
    for (auto& [name, e] : g_table)
        e->mu.unlock();
    g_tableMu.unlock();
}

void AfterForkChild() {
    for (auto& [name, e] : g_table) {
        if (e->fd >= 0) ::close(e->fd);
        e->fd = -1;
        e->owner = std::thread::id();
        e->depth = 0;
        e->mu.unlock();
    }
    g_tableMu.unlock();
}

LockEntry& EntryFor(const std::string& name) {
    static const bool forkHandlers = (::pthread_atfork(PrepareFork, AfterForkParent, AfterForkChild), true);
    (void)forkHandlers;
    std::lock_guard lock(g_tableMu);
    auto& slot = g_table[name];
    if (!slot) slot = std::make_unique<LockEntry>();
    return *slot;
}

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime DeadlineFor(uint64_t timeoutMs) {
    if (timeoutMs == kWaitForever) return SteadyTime::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Takes the file lock on a fresh open file description, polling so that the
// wait honours the deadline and the stop token.
int LockFile(const std::string& path, SteadyTime deadline, std::stop_token stop) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    return -1;
}

} // namespace

std::string NamedLockPath(const std::string& name) {
    auto safe = SafeFileName(name);
    // No run folder (refused): no path, so the lock is never taken.
    const std::string dir = RunDir();
    if (dir.empty()) return {};
    return dir + (safe ? *safe : std::string("_")) + ".lock";
}

NamedLockGuard AcquireNamedLock(const std::string& name, uint64_t timeoutMs, std::stop_token stop) {
    LockEntry& e = EntryFor(name);
    const auto me = std::this_thread::get_id();
    const SteadyTime deadline = DeadlineFor(timeoutMs);

    std::unique_lock lock(e.mu);
    if (e.owner == me) {
        ++e.depth;
        return NamedLockGuard(&e);
    }
    auto free = [&] { return e.owner == std::thread::id(); };
    bool got = deadline == SteadyTime::max() ? e.cv.wait(lock, stop, free)
                                             : e.cv.wait_until(lock, stop, deadline, free);
    if (!got) return {};
    // Looked for at each take: a refused run folder (no path) may have been
    // put right since.
    e.path = NamedLockPath(name);
    // Claim the name inside the process, then wait for the file lock without
    // holding the entry's mutex (a re-entrant holder never reaches here).
    e.owner = me;
    lock.unlock();
    int fd = LockFile(e.path, deadline, stop);
    lock.lock();
    if (fd < 0) {
        e.owner = std::thread::id();
        lock.unlock();
        e.cv.notify_all();
        return {};
    }
    e.fd = fd;
    e.depth = 1;
    return NamedLockGuard(&e);
}

NamedLockGuard::NamedLockGuard(NamedLockGuard&& other) noexcept : entry_(other.entry_) {
    other.entry_ = nullptr;
}

NamedLockGuard& NamedLockGuard::operator=(NamedLockGuard&& other) noexcept {
    if (this != &other) {
        Release();
        entry_ = other.entry_;
        other.entry_ = nullptr;
    }
    return *this;
}

NamedLockGuard::~NamedLockGuard() {
    Release();
}

void NamedLockGuard::Release() {
    if (!entry_) return;
    auto& e = *static_cast<LockEntry*>(entry_);
    entry_ = nullptr;
    std::unique_lock lock(e.mu);
    if (e.depth <= 0) return; // inherited across fork: not ours
    if (--e.depth > 0) return;
    ::flock(e.fd, LOCK_UN);
    ::close(e.fd);
    e.fd = -1;
    e.owner = std::thread::id();
    lock.unlock();
    e.cv.notify_all();
}

} // namespace qd::platform
