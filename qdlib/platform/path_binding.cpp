#include "qdlib/platform/path_binding.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/trace.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qd::platform {

namespace {

struct Binding {
    DiskIdentity identity;
    bool refused = false;
    uint64_t world = 0; // the backend it was made under
};

std::mutex g_mu;
std::map<std::string, Binding, std::less<>> g_bindings;

// Under g_mu: the path's binding under the installed backend, or null.
Binding* Current(const std::string& path) {
    auto it = g_bindings.find(path);
    if (it == g_bindings.end()) return nullptr;
    if (it->second.world != BackendGeneration()) {
        g_bindings.erase(it);
        return nullptr;
    }
    return &it->second;
}

} // namespace

void BindPath(const std::string& path, const DiskIdentity& id) {
    if (path.empty()) return;
    std::lock_guard lock(g_mu);
    if (!id.Known()) {
        g_bindings.erase(path);
        return;
    }
    g_bindings[path] = Binding{id, false, BackendGeneration()};
}

bool BindPathToTree(const std::string& path) {
    DiskIdentity id;
    const auto& tree = GetBackend().tree;
    const bool found = !path.empty() && tree && tree->IdentityOfNode(path, id) && id.Known();
    BindPath(path, found ? id : DiskIdentity{});
    return found;
}

DiskIdentity BoundIdentity(const std::string& path) {
    std::lock_guard lock(g_mu);
    const Binding* b = Current(path);
    return b ? b->identity : DiskIdentity{};
}

bool CheckPathDisk(const std::string& path, bool told, const DiskIdentity& now, const char* operation) {
    if (path.empty()) return true;
    told = told && now.Known();
    DiskIdentity kept;
    {
        std::lock_guard lock(g_mu);
        Binding* b = Current(path);
        if (!b) {
            if (told) g_bindings[path] = Binding{now, false, BackendGeneration()};
            return true;
        }
        // A bound path whose descriptor cannot say which disk it reaches is
        // refused too: on Linux that is a disk still being attached under
        // the name (its pass-through node is there before its disk).
        if (!b->refused && told && SameDisk(b->identity, now)) return true;
        b->refused = true;
        kept = b->identity;
    }
    DebugTrace("######### - %s: %s is another disk now (bound to %s, found %s): refused until it is listed again\n",
               operation ? operation : "open", path.c_str(), DescribeIdentity(kept).c_str(),
               told ? DescribeIdentity(now).c_str() : "none");
    return false;
}

void ForgetMovedPathBindings() {
    std::vector<std::pair<std::string, DiskIdentity>> bound;
    {
        std::lock_guard lock(g_mu);
        for (const auto& [path, b] : g_bindings)
            if (b.world == BackendGeneration()) bound.emplace_back(path, b.identity);
    }
    // The tree is asked without the lock: opens by path go on meanwhile.
    const auto& tree = GetBackend().tree;
    std::vector<std::pair<std::string, bool>> verdicts; // path, still there
    for (const auto& [path, id] : bound) {
        DiskIdentity now;
        verdicts.emplace_back(path, tree && tree->IdentityOfNode(path, now) && now.Known() && SameDisk(id, now));
    }
    std::lock_guard lock(g_mu);
    for (size_t i = 0; i < verdicts.size(); ++i) {
        Binding* b = Current(verdicts[i].first);
        // A path bound anew meanwhile keeps its new binding.
        if (!b || !SameDisk(b->identity, bound[i].second)) continue;
        if (verdicts[i].second)
            b->refused = false;
        else
            g_bindings.erase(verdicts[i].first);
    }
}

void ForgetPathBindings() {
    std::lock_guard lock(g_mu);
    g_bindings.clear();
}

} // namespace qd::platform
