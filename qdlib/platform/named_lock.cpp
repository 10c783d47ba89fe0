#include "qdlib/platform/named_lock.h"

#include "qdlib/platform/paths.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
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
// wait honours the deadline and the stop token. mode: of a lock file made
// here; a file another user made that this one may only read still serves
// (flock needs no write access).
int LockFile(const std::string& path, mode_t mode, SteadyTime deadline, std::stop_token stop) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // No file to read either: the first open's cause is the one to tell.
        if (fd < 0) errno = EACCES;
    }
    if (fd < 0) return -1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        int why = errno;
        if (why == EWOULDBLOCK || why == EINTR) {
            if (stop.stop_requested()) why = ECANCELED;
            else if (std::chrono::steady_clock::now() >= deadline) why = ETIMEDOUT;
            else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
        }
        ::close(fd);
        errno = why;
        return -1;
    }
}

} // namespace

std::string NamedLockPath(const std::string& name) {
    auto safe = SafeFileName(name);
    // No run folder (refused): no path, so the lock is never taken.
    const std::string dir = RunDir();
    if (dir.empty()) return {};
    return dir + (safe ? *safe : std::string("_")) + ".lock";
}

namespace {

// Takes the lock of one table entry: key names the entry, pathOf gives its
// lock file at each take. The entry now held, or null (*error: why).
LockEntry* AcquireEntry(const std::string& key, const std::function<std::string()>& pathOf, mode_t mode,
                        uint64_t timeoutMs, std::stop_token stop, int* error) {
    LockEntry& e = EntryFor(key);
    const auto me = std::this_thread::get_id();
    const SteadyTime deadline = DeadlineFor(timeoutMs);
    if (error) *error = 0;

    std::unique_lock lock(e.mu);
    if (e.owner == me) {
        ++e.depth;
        return &e;
    }
    auto free = [&] { return e.owner == std::thread::id(); };
    bool got = deadline == SteadyTime::max() ? e.cv.wait(lock, stop, free)
                                             : e.cv.wait_until(lock, stop, deadline, free);
    if (!got) {
        if (error) *error = stop.stop_requested() ? ECANCELED : ETIMEDOUT;
        return nullptr;
    }
    // Looked for at each take: a refused run folder (no path) may have been
    // put right since.
    e.path = pathOf();
    // Claim the name inside the process, then wait for the file lock without
    // holding the entry's mutex (a re-entrant holder never reaches here).
    e.owner = me;
    lock.unlock();
    errno = ENOENT; // no path: no file
    int fd = e.path.empty() ? -1 : LockFile(e.path, mode, deadline, stop);
    const int why = errno;
    lock.lock();
    if (fd < 0) {
        if (error) *error = why;
        e.owner = std::thread::id();
        lock.unlock();
        e.cv.notify_all();
        return nullptr;
    }
    e.fd = fd;
    e.depth = 1;
    return &e;
}

} // namespace

NamedLockGuard AcquireNamedLock(const std::string& name, uint64_t timeoutMs, std::stop_token stop) {
    return NamedLockGuard(AcquireEntry(name, [&name] { return NamedLockPath(name); }, 0600, timeoutMs, stop, nullptr));
}

NamedLockGuard AcquireFileLock(const std::string& path, uint64_t timeoutMs, std::stop_token stop, int* error) {
    // Its own key space: a name is never taken for a path.
    return NamedLockGuard(
        AcquireEntry(std::string(1, '\0') + path, [&path] { return path; }, 0666, timeoutMs, stop, error));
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
