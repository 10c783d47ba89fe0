// Named locks shared by threads and processes: one lock file per name in the
// run-time folder, held with flock. The same name excludes other processes
// (flock on the file) and other threads of this process (a per-name owner
// record), while the thread that holds it may take it again. The same lock
// also on a lock file the caller names (shared beyond one run folder).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

namespace qd::platform {

constexpr uint64_t kWaitForever = UINT64_MAX;

class NamedLockGuard {
  public:
    NamedLockGuard() = default;
    NamedLockGuard(NamedLockGuard&& other) noexcept;
    NamedLockGuard& operator=(NamedLockGuard&& other) noexcept;
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    ~NamedLockGuard();

    bool Held() const { return entry_ != nullptr; }
    explicit operator bool() const { return Held(); }
    void Release();

  private:
    friend NamedLockGuard AcquireNamedLock(const std::string&, uint64_t, std::stop_token);
    friend NamedLockGuard AcquireFileLock(const std::string&, uint64_t, std::stop_token, int*);
    explicit NamedLockGuard(void* entry) : entry_(entry) {}
    void* entry_ = nullptr;
};

// Takes the lock called name, waiting at most timeoutMs (kWaitForever: until
// taken or stopped). The returned guard is empty when the time ran out, the
// stop token fired, or the lock file could not be opened (also when the run
// folder is refused: RunDir says why; each call looks for the folder anew).
NamedLockGuard AcquireNamedLock(const std::string& name, uint64_t timeoutMs = kWaitForever,
                                std::stop_token stop = {});

// Path of the lock file that backs a name.
std::string NamedLockPath(const std::string& name);

// The same lock on a lock file the caller names (for what processes of
// several users or run folders share, such as a tool folder): made when
// missing (mode 0666 less the umask), taken through a read-only open where
// another user's file allows no more. Empty guard as above; *error then
// holds why (ETIMEDOUT: the time ran out, ECANCELED: stopped, else the
// open's errno).
NamedLockGuard AcquireFileLock(const std::string& path, uint64_t timeoutMs = kWaitForever,
                               std::stop_token stop = {}, int* error = nullptr);

} // namespace qd::platform
