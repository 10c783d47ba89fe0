#include "tests/support/sync_spy.h"

#include <climits>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

namespace qd::test {
namespace {

std::mutex g_mu;
std::vector<std::string> g_synced;
// Programs that sync often between two looks keep only the latest.
constexpr std::size_t kKept = 4096;

void Note(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0) return;
    std::lock_guard lock(g_mu);
    if (g_synced.size() >= kKept) g_synced.clear();
    g_synced.emplace_back(target, static_cast<std::size_t>(n));
}

} // namespace

std::vector<std::string> TakeSyncedPaths() {
    std::lock_guard lock(g_mu);
    std::vector<std::string> paths;
    paths.swap(g_synced);
    return paths;
}

} // namespace qd::test

// Linked into the program only with the spy (a static library's member that
// the test names): the program's own fsync, ahead of the C library's.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    qd::test::Note(fd);
    return real ? real(fd) : -1;
}
