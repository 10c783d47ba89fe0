// Per-port transport context: the stop token, exclusive session, unanswered
// count and last error that every command to a port's drive shares, whichever
// thread sends it.
//
// One context per port, in static storage:
// - the port's stop token, installed by the port's worker for its run;
// - the port's exclusive session: one exclusive open of the port's node held
//   across the CDBs of an operation (the storage service is fetched once when
//   the session opens);
// - the count of the port's commands left unanswered;
// - the last error: the typed cause of the port's last failing call;
// - the port's mapping: which disk its node stood for when the port was
//   mapped (its identity), the node native commands reach it at and its drive
//   number. Every open of the port's disk, by its node or any other name
//   that reached the disk, is checked against that identity on the opened
//   descriptor; a name that now stands for another disk (the kernel gives a
//   freed name to the next disk attached) is refused until a scan maps the
//   port again.
//
// A thread that works for a port names the port; the port's state is the
// port's, whichever thread reads it. Threads of different ports share nothing
// but read-only data. Threads of one port: the session belongs to the thread
// that opened it; a helper thread that works for the same operation joins it
// explicitly (`JoinOperation`), any other thread waits for it to end, as an
// open waits for a node another process holds. A member thread notes its own
// membership, so that its commands and inner sessions find the open (and the
// port's stop token) without taking the port's mutex.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/records/port_records.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// How long an open waits for a node another process holds exclusively.
constexpr uint32_t kExclusiveOpenTimeoutMs = 5000;

namespace qd::transport {

// Sense bytes kept with a last error (fixed and descriptor formats fit).
constexpr size_t kLastErrorSenseBytes = 32;

// Why the port's last failing call failed. `io` Ok: no failure since the last
// clear. A drive refusal carries the NVMe status (SCT << 8 | SC) or the sense
// data of a CHECK CONDITION; DeviceError with neither is an answer the host
// judged bad (damaged data, a wrong completion).
struct LastErrorRecord {
    platform::IoStatus io = platform::IoStatus::Ok;
    uint16_t nvmeStatus = 0;
    std::array<uint8_t, kLastErrorSenseBytes> sense{};
    uint8_t senseLength = 0;
    const char* operation = nullptr; // static text: the failing routine
    int step = 0;                    // the routine's failing step
};

LastErrorRecord LastError(uint8_t port);
void ClearLastError(uint8_t port);

// A command that failed on the port (transport layer): its I/O status, NVMe
// status and sense. The routine names itself.
void RecordIoFailure(uint8_t port, platform::IoStatus io, uint16_t nvmeStatus, std::span<const uint8_t> sense,
                     const char* operation);
// A command on the port was answered: a later failed step is the routine's own
// judgement of the answer, not this command's.
void NoteAnswered(uint8_t port);
// A routine failed at `step`. Keeps the cause of the command that failed just
// before it; without one the answer was judged bad (DeviceError).
void RecordFailedStep(uint8_t port, const char* operation, int step);

// What a port keeps of the disk it was mapped to.
struct PortMapping {
    bool mapped = false;   // the mapping is for the port's current node text
    bool scanned = false;  // made by MapPort (else by the first open of the node)
    bool refused = false;  // the node stands for another disk now: nothing is sent
    platform::DiskIdentity identity; // Known() false: the system could not tell
    std::string node;      // where native commands reach the disk (MapPort only)
    int driveNumber = -1;  // the disk's drive number (MapPort only)
    std::string blockNode; // the disk's block node (MapPort only): its partitions are the port's too
    // The other names that reached the disk: its nodes as MapPort found them,
    // and each node later resolved to the port. They stay the port's, held to
    // `identity`, until the port is mapped again, whatever disk takes them.
    std::vector<std::string> names;
};

// Maps the port to the disk behind its node now (a device scan, or any
// caller that sets the port's path): reads the disk's identity, drive number,
// the node native commands use and the disk's other nodes from the device
// tree, once, binds those nodes (`path_binding.h`) to the identity, and lifts
// a refusal. A port without a path is unmapped. False when the tree knows no
// disk at the node (the port is then checked from its first open on).
bool MapPort(uint8_t port);
PortMapping MappingOf(uint8_t port);

// Opens a node of the port's disk for a command and checks, on the opened
// descriptor, that it is still the disk the port was mapped to. A port
// refused (now or before) closes what it opened before anything is sent:
// nullptr, *why NoDevice, the port's last error set and a trace line naming
// the port and both identities. A port whose node was set anew without MapPort is
// bound to the disk of its first open. Out-of-range ports (a node no port
// names): checked in the same way against the disk the path was bound to
// (`qdlib/platform/path_binding.h`).
std::unique_ptr<platform::StorageHandle> OpenPortNode(uint8_t port, const std::string& path,
                                                      platform::OpenMode mode, uint32_t timeoutMs,
                                                      const std::stop_token& stop, platform::IoStatus* why,
                                                      const char* operation);

// The node and drive number MapPort kept for the port, while its node text is
// the one it mapped; false otherwise (the caller then asks the device tree).
bool KeptDrive(uint8_t port, std::string& node, int& number);
// The drive number a mapped port kept, for its own node `path` (the calling
// port asked first); false when no mapped port has that node.
bool KeptNumberOfNode(const char* path, int& number);
// The drive number's node as a mapped port keeps it; empty when no mapped
// port has that number.
std::string KeptNodeOfDriveNumber(int number);

// The drive number of the disk at `path`, -1 when the device tree knows
// none. For the port's own node the number a scan kept, else the tree's
// answer the first time it is asked, kept while the port stays bound to its
// disk: dropped when the port is mapped or bound anew (a scan, a new node
// text, a new backend) and when a command finds no device (the disk went:
// plugged again it may have other names). Any other node: the tree is asked.
int NodeDriveNumber(uint8_t port, const std::string& path);

// A path handed to the volume calls or the disk preparation that a mapped
// port names (its node, or another node of its disk): bound to the disk the
// port was mapped to, so that those calls, which check the path's binding on
// their own descriptors, reach only that disk. False, binding nothing, when
// the port is refused since its disk was swapped. A path no port names keeps
// the binding it has (its first checked use makes one).
bool BindPathOfPort(const char* path);

// The port whose device node is `path`, or whose disk `path` is another node
// of: a name the port's mapping holds (its disk's nodes and partitions as the
// scan named them, and the names resolved to it since), else a node the
// device tree now puts on the disk of a port's node, which then becomes a
// name the port holds and is bound to its identity (`path_binding.h`). A name
// two ports hold is the one mapped last's. -1 when no port names it. The
// calling port (below) is asked first at each step.
int PortOfNode(const char* path);

// The port a command is for, on the calling thread, while a routine that
// names the port only by its node works for it: PortOfNode then finds the
// port by one comparison instead of a search over every port, and two ports
// given the same node (a set-up fault) each keep their own context.
class CallingPort {
  public:
    explicit CallingPort(uint8_t port);
    ~CallingPort();
    CallingPort(const CallingPort&) = delete;
    CallingPort& operator=(const CallingPort&) = delete;

  private:
    int previous_;
};

// The stop token the transport honours on the port: opens stop waiting and
// commands are not sent once it fires. The port worker installs its own for
// the life of its run; without one nothing stops the port early. A port out
// of range has none. The token is the calling thread's copy: the reference
// stays valid for the thread's life, and a later call on the thread may
// replace what it holds with the port's newer token.
const std::stop_token& TransportStopToken(uint8_t port);
class ScopedTransportStop {
  public:
    ScopedTransportStop(uint8_t port, std::stop_token stop);
    ~ScopedTransportStop();
    ScopedTransportStop(const ScopedTransportStop&) = delete;
    ScopedTransportStop& operator=(const ScopedTransportStop&) = delete;

  private:
    uint8_t port_;
    std::stop_token previous_;
};

// Commands on the port that ended without an answer (time-out or stop): a
// drive that let a command time out is gone, and a search over many copies
// stops there instead of waiting out every one. Callers compare against a
// mark taken before.
void NoteUnanswered(uint8_t port, platform::IoStatus status);
uint32_t UnansweredCount(uint8_t port);
// Commands on the port that failed for any reason (every RecordIoFailure),
// compared against a mark in the same way.
uint32_t FailureCount(uint8_t port);
// The drive answered that the medium does not read (an erased or
// uncorrectable page): an NVMe media-error status or a MEDIUM ERROR sense.
// Not a failed command but an answer about the page.
bool IsMediaError(const LastErrorRecord& r);

// Holds the port's node open exclusively for the life of the object. A port
// without a device path holds nothing. When the open fails, every
// pass-through to the node inside the session fails at once (no second wait).
// Sessions nest: an inner one on a thread of the session reuses its open.
// A session ends on the thread that entered it (a scoped object).
class ExclusiveDeviceSession {
  public:
    explicit ExclusiveDeviceSession(uint8_t port);
    // Joins `held` (the session of the operation this thread works for, open on
    // another thread): this thread's commands and sessions on the port use its
    // open. Holds nothing when `held` holds nothing.
    struct JoinOperation {};
    ExclusiveDeviceSession(JoinOperation, const ExclusiveDeviceSession& held);
    ~ExclusiveDeviceSession();
    ExclusiveDeviceSession(const ExclusiveDeviceSession&) = delete;
    ExclusiveDeviceSession& operator=(const ExclusiveDeviceSession&) = delete;

    // The node is open (by this session or one it nests in or joined).
    bool Held() const;
    // This thread is a member of the port's session through this object.
    bool Entered() const { return entered_; }

  private:
    friend class CommandSequence;
    struct Deferred {};
    // Not entered yet: the owner enters it (a command sequence).
    ExclusiveDeviceSession(Deferred, uint8_t port) : port_(port) {}

    // An inner session of a thread already in the port's session; false
    // (nothing done) when the thread is not.
    bool Nest();
    // The outermost entry and exit, kept out of line: the nested forms run
    // for every phase of a command.
    [[gnu::noinline]] void Enter();
    [[gnu::noinline]] void Leave();

    uint8_t port_ = 0xFF;
    bool entered_ = false; // a member of the port's session
    std::thread::id thread_;
};

// How a CDB the calling thread sends to `path` for the port travels, found
// in one look-up: with the port's stop token (the thread's copy, as
// `TransportStopToken` gives it) and, when the thread is a member of the
// port's session on that node, on the session's open. The handle stays valid
// while the thread's session lives.
struct CdbRoute {
    const std::stop_token* stop = nullptr;
    bool inSession = false;                    // a member of the port's session on `path`
    platform::StorageHandle* handle = nullptr; // the session's open; null: it failed
    platform::IoStatus why = platform::IoStatus::NoDevice; // why it failed
    bool lineHeld = false; // the thread holds the port's command line (a `CommandSequence`)
};
CdbRoute RouteCdb(uint8_t port, const char* path);

// Serialises the commands of one port's session handle: threads of one
// operation never put two commands on the handle at once. Takes nothing when
// `serialise` is false: a command on an open of its own, or a thread inside a
// `CommandSequence` of the port, which holds the line already.
class PortCommandLock {
  public:
    PortCommandLock(uint8_t port, bool serialise);
    ~PortCommandLock();
    PortCommandLock(const PortCommandLock&) = delete;
    PortCommandLock& operator=(const PortCommandLock&) = delete;

  private:
    uint8_t port_;
    bool locked_ = false;
};

// The CDBs of one drive command (a bridge's command, data and completion
// phases; a vendor command's block and data phases) on the port's session,
// with the port's command line kept across all of them: no other thread of
// the operation puts a CDB between them, and the phases take the line once
// instead of once per CDB. Sequences nest on a thread; the outermost keeps
// the line. Without a session (the open failed or another operation holds
// the port) nothing is kept and the CDBs fail as they would alone.
class CommandSequence {
  public:
    explicit CommandSequence(uint8_t port);
    ~CommandSequence();
    CommandSequence(const CommandSequence&) = delete;
    CommandSequence& operator=(const CommandSequence&) = delete;

    bool Held() const { return session_.Held(); }

  private:
    // The session's entry and the line's, where the thread holds neither.
    [[gnu::noinline]] void Begin();

    ExclusiveDeviceSession session_;
    uint8_t port_;
    bool counted_ = false;
};

} // namespace qd::transport
