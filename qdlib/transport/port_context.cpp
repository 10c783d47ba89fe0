#include "qdlib/transport/port_context.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

using qd::platform::IoStatus;
using qd::platform::StorageHandle;

namespace qd::transport {

namespace {

struct Session {
    bool active = false;
    std::string path;
    const char* source = nullptr; // the port's path record the session opened
    std::unique_ptr<StorageHandle> handle; // null: the open failed
    IoStatus openWhy = IoStatus::NoDevice; // why it failed
    std::vector<std::thread::id> members;  // each member thread once

    bool Has(std::thread::id t) const {
        return std::find(members.begin(), members.end(), t) != members.end();
    }
};

// Cache-line aligned: the workers of neighbouring ports write their own
// contexts at once.
struct alignas(64) PortContext {
    std::mutex mu; // everything below but the atomics and `commands`
    std::stop_token stop;
    std::atomic<uint32_t> stopVersion{0}; // counts replacements of `stop`
    Session session;
    LastErrorRecord last;
    std::atomic<bool> pendingFailure{false}; // the last command failed and no step claimed it
    std::atomic<uint32_t> unanswered{0};
    std::atomic<uint32_t> failures{0};
    std::mutex commands; // one command at a time on the session's handle
    PortMapping mapping;
    std::string mappedPath;  // the node text the mapping was made for
    uint64_t mappedWorld = 0; // the backend it was made under
    uint64_t mappedOrder = 0; // when it was made: of two ports holding a name, the later mapping's
    // The drive number of the port's own node as the tree gave it, kept
    // with the mapping (an unscanned port's native commands ask it on every
    // command). `numberEpoch` moves whenever it is dropped, so that an
    // answer asked before a drop is not kept after it.
    int nodeNumber = -1;
    uint32_t numberEpoch = 0;
};

std::array<PortContext, MAX_PORTS> g_ports;
std::atomic<uint64_t> g_mappings{0}; // counts the mappings made, for `mappedOrder`

// Under c.mu: the kept node number is asked again from the tree next time.
void DropNodeNumber(PortContext& c) {
    c.nodeNumber = -1;
    ++c.numberEpoch;
}

PortContext* ContextOf(uint8_t port) {
    return port < MAX_PORTS ? &g_ports[port] : nullptr;
}

const char* PathOfPort(uint8_t port) {
    const char* p = AP_Instance[port].pDevicePath;
    return p && *p ? p : nullptr;
}

// The calling thread's membership in a port's session: how deep its sessions
// on the port nest, and the port's stop token as it last read it. While the
// depth is not 0 the thread is in the session's member list, so the session
// stays open and its path, handle and open status stay as they are: the
// thread's commands read them, and nest further sessions, without the port's
// mutex. Any thread's copy of the token serves until the port's version
// moves; then it is read again under the mutex.
struct Membership {
    uint32_t depth = 0;
    uint32_t sequences = 0; // command sequences open on the port: the thread holds its command line
    bool stopKnown = false; // `stop` is the port's token of `stopVersion`
    uint32_t stopVersion = 0;
    std::stop_token stop;
    std::thread::id self; // the thread, noted when it joined (nested sessions copy it)
};

[[gnu::always_inline]] inline Membership& MembershipOf(uint8_t port) {
    thread_local std::array<Membership, MAX_PORTS> own;
    return own[port];
}

// Under c.mu: the thread takes a copy of the port's current token.
void CopyStop(const PortContext& c, Membership& me) {
    me.stop = c.stop;
    me.stopVersion = c.stopVersion.load(std::memory_order_relaxed);
    me.stopKnown = true;
}

// Under c.mu: the thread becomes a member with the port's current token (its
// copy kept where the token was not replaced since: no count to move).
void Join(PortContext& c, Membership& me) {
    me.self = std::this_thread::get_id();
    c.session.members.push_back(me.self);
    me.depth = 1;
    if (!me.stopKnown || me.stopVersion != c.stopVersion.load(std::memory_order_relaxed)) CopyStop(c, me);
}

} // namespace

LastErrorRecord LastError(uint8_t port) {
    PortContext* c = ContextOf(port);
    if (!c) return {};
    std::lock_guard lock(c->mu);
    return c->last;
}

void ClearLastError(uint8_t port) {
    PortContext* c = ContextOf(port);
    if (!c) return;
    std::lock_guard lock(c->mu);
    c->last = {};
    c->pendingFailure = false;
}

void RecordIoFailure(uint8_t port, IoStatus io, uint16_t nvmeStatus, std::span<const uint8_t> sense,
                     const char* operation) {
    PortContext* c = ContextOf(port);
    if (!c) return;
    LastErrorRecord r;
    r.io = io;
    r.nvmeStatus = nvmeStatus;
    r.senseLength = static_cast<uint8_t>(std::min(sense.size(), r.sense.size()));
    if (r.senseLength != 0) std::memcpy(r.sense.data(), sense.data(), r.senseLength);
    r.operation = operation;
    std::lock_guard lock(c->mu);
    c->last = r;
    c->pendingFailure = true;
    ++c->failures;
    // The disk went (pulled, or its node gone): a replug may give it other
    // names.
    if (io == IoStatus::NoDevice) DropNodeNumber(*c);
}

uint32_t FailureCount(uint8_t port) {
    PortContext* c = ContextOf(port);
    return c ? c->failures.load() : 0;
}

bool IsMediaError(const LastErrorRecord& r) {
    constexpr uint8_t kSctMedia = 2, kSenseMediumError = 0x03;
    if (r.io != IoStatus::DeviceError) return false;
    if (r.nvmeStatus != 0) return ((r.nvmeStatus >> 8) & 0x7) == kSctMedia;
    if (r.senseLength < 3) return false;
    const uint8_t form = r.sense[0] & 0x7F;
    if (form == 0x70 || form == 0x71) return (r.sense[2] & 0x0F) == kSenseMediumError;
    if (form == 0x72 || form == 0x73) return (r.sense[1] & 0x0F) == kSenseMediumError;
    return false;
}

void NoteAnswered(uint8_t port) {
    // Read first: most commands find nothing to clear and leave the line clean.
    PortContext* c = ContextOf(port);
    if (c && c->pendingFailure.load(std::memory_order_relaxed))
        c->pendingFailure.store(false, std::memory_order_relaxed);
}

void RecordFailedStep(uint8_t port, const char* operation, int step) {
    PortContext* c = ContextOf(port);
    if (!c) return;
    std::lock_guard lock(c->mu);
    if (!c->pendingFailure.exchange(false)) {
        c->last = {};
        c->last.io = IoStatus::DeviceError;
    }
    c->last.operation = operation;
    c->last.step = step;
}

namespace {
// Asked for every native command: compared in place, most ports' paths
// differing from the node within a few characters.
int PortNamed(const char* node) {
    if (!node || !*node) return -1;
    for (uint8_t p = 0; p < MAX_PORTS; ++p) {
        const char* own = PathOfPort(p);
        if (own && std::strcmp(own, node) == 0) return p;
    }
    return -1;
}
} // namespace

namespace {

thread_local int t_callingPort = -1;

// Whether `node` is the calling port's own node.
bool CallingPortNamed(const char* node) {
    if (t_callingPort < 0 || !node || !*node) return false;
    const char* own = PathOfPort(static_cast<uint8_t>(t_callingPort));
    return own && (own == node || std::strcmp(own, node) == 0);
}

} // namespace

CallingPort::CallingPort(uint8_t port)
    : previous_(std::exchange(t_callingPort, port < MAX_PORTS ? port : -1)) {}

CallingPort::~CallingPort() {
    t_callingPort = previous_;
}

namespace {

// Under c.mu: the mapping holds for the port's current node text.
bool MappingCurrent(const PortContext& c, const char* own) {
    return c.mapping.mapped && own && c.mappedWorld == platform::BackendGeneration() && c.mappedPath == own;
}

// Whether `path` names a partition of the disk node `disk` ("/dev/sdb1",
// "/dev/nvme0n1p2": a name ending in a digit takes a "p" before the number).
bool IsPartitionOf(std::string_view disk, std::string_view path) {
    if (disk.empty() || path.size() <= disk.size() || path.substr(0, disk.size()) != disk) return false;
    std::string_view number = path.substr(disk.size());
    if (disk.back() >= '0' && disk.back() <= '9') {
        if (number.front() != 'p') return false;
        number.remove_prefix(1);
    }
    return !number.empty() && number.front() != '0' &&
           number.find_first_not_of("0123456789") == std::string_view::npos;
}

// How a port's mapping holds a name.
enum class Held { No, Listed, Partition };

// Under c.mu: whether the port's current mapping holds `path` (the node a
// scan kept for native commands is one of its names).
Held HoldsLocked(const PortContext& c, const char* own, const char* path) {
    if (!MappingCurrent(c, own)) return Held::No;
    const PortMapping& m = c.mapping;
    for (const std::string& name : m.names)
        if (name == path) return Held::Listed;
    return IsPartitionOf(m.blockNode, path) ? Held::Partition : Held::No;
}

// The port holds `path` from now on, bound to its identity (a path bound
// already, by a listing or earlier, keeps its binding). False when the port
// has no disk to hold it to.
bool TakeName(uint8_t port, const char* path) {
    PortContext& c = g_ports[port];
    platform::DiskIdentity id;
    {
        std::lock_guard lock(c.mu);
        const char* own = PathOfPort(port);
        if (!MappingCurrent(c, own) || !c.mapping.identity.Known()) return false;
        if (HoldsLocked(c, own, path) != Held::Listed) c.mapping.names.emplace_back(path);
        id = c.mapping.identity;
    }
    if (!platform::BoundIdentity(path).Known()) platform::BindPath(path, id);
    return true;
}

// The port holding `path`: the calling port, else (unless `callingOnly`)
// the one of the others mapped last; -1 when none does. A partition found by
// its disk's name is taken.
int PortHolding(const char* path, bool callingOnly) {
    int best = -1;
    uint64_t bestOrder = 0;
    Held how = Held::No;
    for (int i = -1; i < (callingOnly ? 0 : MAX_PORTS); ++i) {
        const int p = i < 0 ? t_callingPort : i;
        if (p < 0 || (i >= 0 && p == t_callingPort)) continue;
        PortContext& c = g_ports[static_cast<size_t>(p)];
        std::lock_guard lock(c.mu);
        const Held h = HoldsLocked(c, PathOfPort(static_cast<uint8_t>(p)), path);
        if (h == Held::No || (best >= 0 && c.mappedOrder <= bestOrder)) continue;
        best = p;
        bestOrder = c.mappedOrder;
        how = h;
        if (i < 0) break; // the calling port's own name
    }
    if (how == Held::Partition) TakeName(static_cast<uint8_t>(best), path);
    return best;
}

std::string_view Basename(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

bool MapPort(uint8_t port) {
    PortContext* c = ContextOf(port);
    if (!c) return false;
    const char* own = PathOfPort(port);
    PortMapping m;
    bool found = false;
    if (own) {
        const auto& tree = platform::GetBackend().tree;
        platform::DiskNode d;
        if (tree && tree->DiskOfNode(own, d)) {
            found = true;
            m.driveNumber = platform::DriveNumberOfDiskName(Basename(d.blockPath));
            // An NVMe namespace is reached at its own node, a SCSI disk at its
            // pass-through node.
            m.node = d.controllerPath.empty() && !d.sgPath.empty() ? d.sgPath : d.blockPath;
            tree->IdentityOfNode(own, m.identity);
            // Every node of the disk is the port's from now on: after a swap
            // the new disk may take some of the names and not others.
            m.blockNode = d.blockPath;
            for (const std::string* name : {&d.sgPath, &d.blockPath, &d.controllerPath})
                if (!name->empty() && *name != own) m.names.push_back(*name);
        }
        m.mapped = true;
        m.scanned = found;
        DebugTrace("######### - port %d mapped to %s: %s\n", port, own,
                   platform::DescribeIdentity(m.identity).c_str());
    }
    // The same nodes by path, for the calls that take a bare path (the
    // volume calls, the disk preparation).
    if (own && m.identity.Known()) {
        platform::BindPath(own, m.identity);
        for (const std::string& name : m.names)
            platform::BindPath(name, m.identity);
    }
    std::lock_guard lock(c->mu);
    c->mapping = std::move(m);
    c->mappedPath = own ? own : "";
    c->mappedWorld = platform::BackendGeneration();
    c->mappedOrder = ++g_mappings;
    DropNodeNumber(*c);
    return found;
}

PortMapping MappingOf(uint8_t port) {
    PortContext* c = ContextOf(port);
    if (!c) return {};
    std::lock_guard lock(c->mu);
    PortMapping m = c->mapping;
    m.mapped = MappingCurrent(*c, PathOfPort(port));
    return m;
}

bool KeptDrive(uint8_t port, std::string& node, int& number) {
    PortContext* c = ContextOf(port);
    if (!c) return false;
    std::lock_guard lock(c->mu);
    if (!MappingCurrent(*c, PathOfPort(port)) || !c->mapping.scanned || c->mapping.node.empty()) return false;
    node = c->mapping.node;
    number = c->mapping.driveNumber;
    return true;
}

bool KeptNumberOfNode(const char* path, int& number) {
    if (!path || !*path) return false;
    const auto keptBy = [&](uint8_t p) {
        const char* own = PathOfPort(p);
        if (!own || std::strcmp(own, path) != 0) return false;
        PortContext& c = g_ports[p];
        std::lock_guard lock(c.mu);
        if (!MappingCurrent(c, own) || !c.mapping.scanned || c.mapping.driveNumber < 0) return false;
        number = c.mapping.driveNumber;
        return true;
    };
    if (t_callingPort >= 0 && keptBy(static_cast<uint8_t>(t_callingPort))) return true;
    for (uint8_t p = 0; p < MAX_PORTS; ++p)
        if (keptBy(p)) return true;
    return false;
}

std::string KeptNodeOfDriveNumber(int number) {
    if (number < 0) return {};
    const auto keptBy = [number](uint8_t p) -> std::string {
        PortContext& c = g_ports[p];
        std::lock_guard lock(c.mu);
        return MappingCurrent(c, PathOfPort(p)) && c.mapping.scanned && c.mapping.driveNumber == number
                   ? c.mapping.node
                   : std::string();
    };
    if (t_callingPort >= 0)
        if (std::string node = keptBy(static_cast<uint8_t>(t_callingPort)); !node.empty()) return node;
    for (uint8_t p = 0; p < MAX_PORTS; ++p)
        if (std::string node = keptBy(p); !node.empty()) return node;
    return {};
}

int NodeDriveNumber(uint8_t port, const std::string& path) {
    const auto ask = [&path] {
        const auto& tree = platform::GetBackend().tree;
        // The thread's own: its strings keep their storage between answers.
        thread_local platform::DiskNode d;
        if (path.empty() || !tree || !tree->DiskOfNode(path, d)) return -1;
        return platform::DriveNumberOfDiskName(Basename(d.blockPath));
    };
    PortContext* c = ContextOf(port);
    const char* own = c ? PathOfPort(port) : nullptr;
    if (!own || path != own) return ask();
    uint32_t epoch;
    {
        std::lock_guard lock(c->mu);
        if (!MappingCurrent(*c, own)) return ask(); // nothing bound yet: kept from the first open on
        if (c->mapping.scanned) return c->mapping.driveNumber;
        if (c->nodeNumber >= 0) return c->nodeNumber;
        epoch = c->numberEpoch;
    }
    const int number = ask();
    if (number < 0) return number; // asked again next time
    std::lock_guard lock(c->mu);
    if (c->numberEpoch == epoch && MappingCurrent(*c, own)) c->nodeNumber = number;
    return number;
}

namespace {

// The port's disk was swapped under its node: nothing more is sent. The
// trace names the node opened (the port's own, or another name it holds).
[[gnu::cold]] void Refuse(uint8_t port, const char* opened, const platform::DiskIdentity& kept, bool told,
                          const platform::DiskIdentity& now, const char* operation) {
    DebugTrace("######### - port %d: %s is another disk now (mapped %s, found %s): refused until a rescan\n",
               port, opened, platform::DescribeIdentity(kept).c_str(),
               told ? platform::DescribeIdentity(now).c_str() : "none");
    RecordIoFailure(port, IoStatus::NoDevice, 0, {}, operation);
}

// Checks a handle opened on `opened` against the port's mapping (binding an
// unmapped port to it). False: refused, recorded and traced.
bool CheckOpened(uint8_t port, const char* opened, StorageHandle& h, const char* operation) {
    PortContext& c = g_ports[port];
    const char* own = PathOfPort(port);
    if (!own) return true;
    platform::DiskIdentity now;
    const bool told = h.Identity(now) && now.Known();
    platform::DiskIdentity kept;
    {
        std::lock_guard lock(c.mu);
        PortMapping& m = c.mapping;
        if (!MappingCurrent(c, own)) {
            // The node was set anew without a scan mapping it: the port
            // stands for the disk its first open reaches.
            m = PortMapping{};
            m.mapped = true;
            if (told) m.identity = now;
            c.mappedPath = own;
            c.mappedWorld = platform::BackendGeneration();
            c.mappedOrder = ++g_mappings;
            DropNodeNumber(c);
            return true;
        }
        if (m.refused) {
            kept = m.identity;
        } else if (!m.identity.Known()) {
            if (told) m.identity = now; // mapped when the tree could not tell
            return true;
        } else if (told && platform::SameDisk(m.identity, now)) {
            return true;
        } else {
            // A descriptor that cannot say which disk it reaches is refused
            // too, as for a bare path: on Linux that is a disk still being
            // attached under the port's name (its pass-through node is there
            // before its disk).
            m.refused = true;
            kept = m.identity;
        }
    }
    Refuse(port, opened, kept, told, now, operation);
    return false;
}

} // namespace

std::unique_ptr<StorageHandle> OpenPortNode(uint8_t port, const std::string& path, platform::OpenMode mode,
                                            uint32_t timeoutMs, const std::stop_token& stop, IoStatus* why,
                                            const char* operation) {
    const auto& storage = platform::GetBackend().storage;
    if (why) *why = IoStatus::NoDevice;
    if (!storage) return nullptr;
    // A refused port's (or bare path's) open is closed again below, before
    // any command.
    auto h = storage->Open(path, mode, timeoutMs, stop, why);
    if (!h) return h;
    if (port >= MAX_PORTS) {
        // A node no port names: held to the disk its path was bound to.
        platform::DiskIdentity now;
        const bool told = h->Identity(now);
        if (platform::CheckPathDisk(path, told, now, operation)) return h;
        h.reset();
    } else if (CheckOpened(port, path.c_str(), *h, operation)) {
        return h;
    }
    if (why) *why = IoStatus::NoDevice;
    return nullptr;
}

bool BindPathOfPort(const char* path) {
    const int port = PortOfNode(path);
    if (port < 0) return true;
    const PortMapping m = MappingOf(static_cast<uint8_t>(port));
    if (!m.mapped) return true;
    if (m.refused) {
        DebugTrace("######### - port %d: %s is another disk now: refused until a rescan\n", port, path);
        return false;
    }
    if (m.identity.Known()) platform::BindPath(path, m.identity);
    return true;
}

int PortOfNode(const char* path) {
    if (!path || !*path) return -1;
    if (CallingPortNamed(path)) return t_callingPort;
    // A name the calling port's mapping holds (the node a scan kept for its
    // native commands among them).
    if (t_callingPort >= 0 && PortHolding(path, true) >= 0) return t_callingPort;
    if (const int port = PortNamed(path); port >= 0) return port;
    // A name another port's mapping holds: no tree asked. Held by name, not
    // by the disk it names now, so that after a swap it stays with the port
    // (and is refused there) whatever names the new disk took.
    if (const int port = PortHolding(path, false); port >= 0) return port;
    // Another node of a port's drive, resolved by the tree (the namespace
    // node of the port's controller, the block node of its SCSI disk, a
    // partition): held by the port from now on.
    const auto& tree = platform::GetBackend().tree;
    platform::DiskNode d;
    if (!tree || !tree->DiskOfNode(path, d)) return -1;
    const std::string* nodes[] = {&d.controllerPath, &d.sgPath, &d.blockPath};
    int port = -1;
    for (const std::string* node : nodes)
        if (CallingPortNamed(node->c_str())) port = t_callingPort;
    for (const std::string* node : nodes)
        if (port < 0) port = PortNamed(node->c_str());
    if (port >= 0) TakeName(static_cast<uint8_t>(port), path);
    return port;
}

namespace {

const std::stop_token kNoStop;

// The port's token as the thread holds it: its copy serves until the port's
// token is replaced.
[[gnu::always_inline]] inline const std::stop_token& StopTokenOf(PortContext& c, Membership& me) {
    if (me.stopKnown && c.stopVersion.load(std::memory_order_acquire) == me.stopVersion) return me.stop;
    std::lock_guard lock(c.mu);
    CopyStop(c, me);
    return me.stop;
}

} // namespace

const std::stop_token& TransportStopToken(uint8_t port) {
    PortContext* c = ContextOf(port);
    return c ? StopTokenOf(*c, MembershipOf(port)) : kNoStop;
}

ScopedTransportStop::ScopedTransportStop(uint8_t port, std::stop_token stop) : port_(port) {
    PortContext* c = ContextOf(port);
    if (!c) return;
    std::lock_guard lock(c->mu);
    previous_ = std::exchange(c->stop, std::move(stop));
    c->stopVersion.fetch_add(1, std::memory_order_release);
}

ScopedTransportStop::~ScopedTransportStop() {
    PortContext* c = ContextOf(port_);
    if (!c) return;
    std::lock_guard lock(c->mu);
    c->stop = std::move(previous_);
    c->stopVersion.fetch_add(1, std::memory_order_release);
}

void NoteUnanswered(uint8_t port, IoStatus status) {
    PortContext* c = ContextOf(port);
    if (c && (status == IoStatus::Timeout || status == IoStatus::Stopped)) ++c->unanswered;
}

uint32_t UnansweredCount(uint8_t port) {
    PortContext* c = ContextOf(port);
    return c ? c->unanswered.load() : 0;
}

// An inner session of a member (every phase of a command nests in its
// transaction's session): the open is already this thread's.
bool ExclusiveDeviceSession::Nest() {
    if (port_ >= MAX_PORTS || !PathOfPort(port_)) return false;
    Membership& me = MembershipOf(port_);
    if (me.depth == 0) return false;
    ++me.depth;
    entered_ = true;
    thread_ = me.self;
    return true;
}

ExclusiveDeviceSession::ExclusiveDeviceSession(uint8_t port) : port_(port) {
    if (Nest()) return;
    thread_ = std::this_thread::get_id();
    Enter();
}

void ExclusiveDeviceSession::Enter() {
    const uint8_t port = port_;
    PortContext* c = ContextOf(port);
    const char* path = c ? PathOfPort(port) : nullptr;
    if (!path) return;
    Membership& me = MembershipOf(port);
    std::unique_lock lock(c->mu);
    // Another thread's operation holds the port: wait for it to end, as an
    // open waits for a node another process holds (in 1 ms steps).
    for (uint32_t waited = 0; c->session.active; ++waited) {
        const std::stop_token stop = c->stop;
        lock.unlock();
        const bool slept = waited < kExclusiveOpenTimeoutMs && platform::SleepMs(1, stop);
        lock.lock();
        if (!slept) {
            if (!c->session.active) break;
            return; // not entered: this thread's commands open on their own and meet the busy node
        }
    }
    entered_ = true;
    Session& s = c->session;
    s.active = true;
    // Kept from the last session where the text is the same (most are).
    if (std::strcmp(s.path.c_str(), path) != 0) s.path.assign(path);
    s.source = path;
    s.members.clear();
    Join(*c, me);
    // A port refused since its disk was swapped opens nothing.
    const bool refused = MappingCurrent(*c, path) && c->mapping.refused;
    // The installed backend keeps its storage service (backends are installed
    // before ports work): no reference is counted here, so that 16 ports'
    // sessions do not all write the one service's count. A handle needs no
    // service to close.
    platform::StorageIo* const storage = platform::GetBackend().storage.get();
    // The open may wait for another process: readers of the record do not.
    // Nothing else writes the session's path while it is active, and its
    // handle and open status are written here without the lock: until this
    // constructor returns this thread is the session's only member (a helper
    // joins through the finished object, handed to it by this thread), and
    // a thread that is not a member reads neither.
    lock.unlock();
    IoStatus why = IoStatus::NoDevice;
    s.handle = storage && !refused ? storage->Open(s.path, platform::OpenMode::Exclusive, kExclusiveOpenTimeoutMs,
                                                   me.stop, &why)
                                   : nullptr;
    // Checked on the session's own descriptor: its commands then stay with
    // that disk (a handle whose disk goes answers no device, never reopens).
    if (s.handle && !CheckOpened(port, s.path.c_str(), *s.handle, "ExclusiveDeviceSession")) {
        s.handle.reset();
        why = IoStatus::NoDevice;
    }
    s.openWhy = why;
}

ExclusiveDeviceSession::ExclusiveDeviceSession(JoinOperation, const ExclusiveDeviceSession& held)
    : port_(held.port_), thread_(std::this_thread::get_id()) {
    PortContext* c = ContextOf(port_);
    if (!c || !held.entered_) return;
    Membership& me = MembershipOf(port_);
    std::lock_guard lock(c->mu);
    if (!c->session.active || !c->session.Has(held.thread_)) return;
    entered_ = true;
    if (me.depth != 0)
        ++me.depth;
    else
        Join(*c, me);
}

ExclusiveDeviceSession::~ExclusiveDeviceSession() {
    if (entered_ && --MembershipOf(port_).depth == 0) Leave();
}

void ExclusiveDeviceSession::Leave() {
    PortContext& c = g_ports[port_];
    std::unique_ptr<StorageHandle> closing;
    {
        std::lock_guard lock(c.mu);
        Session& s = c.session;
        std::erase(s.members, thread_);
        if (!s.members.empty()) return;
        closing = std::move(s.handle);
        // Cleared in place: the next session reuses the member list's
        // storage, and its path where the text is the same. Nothing reads
        // the path of an inactive session.
        s.active = false;
        s.source = nullptr;
        s.openWhy = IoStatus::NoDevice;
    }
    // Closed outside the lock.
    closing.reset();
}

bool ExclusiveDeviceSession::Held() const {
    if (!entered_) return false;
    PortContext& c = g_ports[port_];
    std::lock_guard lock(c.mu);
    return c.session.active && c.session.handle && c.session.Has(thread_);
}

CdbRoute RouteCdb(uint8_t port, const char* path) {
    CdbRoute r;
    if (port >= MAX_PORTS) {
        r.stop = &kNoStop;
        return r;
    }
    Membership& me = MembershipOf(port);
    r.stop = &StopTokenOf(g_ports[port], me);
    if (!path || me.depth == 0) return r;
    // A member: the session is active and stays as it is while this thread
    // is in it. A CDB for the port's own path record is the session's: the
    // phases of a command stay with the drive the session opened, even if
    // the record was rewritten meanwhile. Any other path is compared by its
    // text.
    const Session& s = g_ports[port].session;
    if (path != s.source && std::strcmp(s.path.c_str(), path) != 0) return r;
    r.inSession = true;
    r.handle = s.handle.get();
    r.why = s.openWhy;
    r.lineHeld = me.sequences != 0;
    return r;
}

PortCommandLock::PortCommandLock(uint8_t port, bool serialise) : port_(port) {
    PortContext* c = ContextOf(port_);
    if (!serialise || !c) return;
    c->commands.lock();
    locked_ = true;
}

PortCommandLock::~PortCommandLock() {
    if (locked_) g_ports[port_].commands.unlock();
}

CommandSequence::CommandSequence(uint8_t port)
    : session_(ExclusiveDeviceSession::Deferred{}, port), port_(port) {
    // A phase of a command whose sequence this thread holds already (its
    // session is entered then): only counted.
    if (port < MAX_PORTS && MembershipOf(port).sequences != 0 && session_.Nest()) {
        ++MembershipOf(port).sequences;
        counted_ = true;
        return;
    }
    Begin();
}

void CommandSequence::Begin() {
    if (!session_.Nest()) {
        session_.thread_ = std::this_thread::get_id();
        session_.Enter();
    }
    if (!session_.Entered()) return;
    if (MembershipOf(port_).sequences++ == 0) g_ports[port_].commands.lock();
    counted_ = true;
}

CommandSequence::~CommandSequence() {
    // Before the session is left (members are destroyed after this body).
    if (counted_ && --MembershipOf(port_).sequences == 0) g_ports[port_].commands.unlock();
}

} // namespace qd::transport
