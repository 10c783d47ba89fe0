/*
 * Listens on a local socket and handles clients one after another on a background thread, keeping
 * the class bytes of well-formed records and counting the others as refused. Listen starts the
 * thread, and the destructor stops it through a pipe. The results are shared with callers under
 * one mutex, and a condition variable lets them wait for reports.
 */
#include "sim/line_tool_peer.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/local_socket.h"
#include "qdlib/records/line_tool_wire.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qd::sim {
namespace {
constexpr int kReadWaitMs = 1000;
} // namespace

LineToolPeer::LineToolPeer(std::string path, Behaviour behaviour) : path_(std::move(path)), behaviour_(behaviour) {}

// The thread must be joined before the descriptors are closed, because it polls them until the
// wake byte arrives.
LineToolPeer::~LineToolPeer() {
    if (thread_.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    if (fd_ >= 0) ::unlink(path_.c_str());
}

bool LineToolPeer::Listen(std::string* error) {
    fd_ = platform::ListenLocalSocket(path_, 4, error);
    if (fd_ < 0) return false;
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        if (error) *error = "no pipe";
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void LineToolPeer::Serve() {
    for (;;) {
        // The wake pipe comes first, so a count of 1 drops just the listening socket and the
        // thread can still be stopped.
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        // A peer that never reads does not look at its queue.
        const nfds_t count = behaviour_ == Behaviour::NeverRead ? 1 : 2;
        if (::poll(p, count, -1) < 0) continue;
        if (p[0].revents) return;
        if (count > 1 && (p[1].revents & POLLIN)) {
            const int client = platform::AcceptLocalSocket(fd_);
            if (client >= 0) Take(client);
        }
    }
}

void LineToolPeer::Take(int client) {
    uint8_t record[line_tool_wire::RECORD_BYTES];
    int got = 0;
    // The user check comes first, so nothing is read from another user's client. A short or late
    // record leaves whole false and is refused.
    const bool whole = platform::PeerIsSameUser(client) &&
                       platform::ReadFull(client, record, sizeof record, kReadWaitMs, &got);
    ::close(client);
    std::lock_guard lock(mu_);
    if (!whole || qd::GetLe32(record + line_tool_wire::TAG_AT) != line_tool_wire::BIN_CLASS_TAG ||
        qd::GetLe32(record + line_tool_wire::LENGTH_AT) != line_tool_wire::CLASS_BYTES) {
        ++refused_;
    } else {
        ClassBytes bytes;
        std::copy_n(record + line_tool_wire::CLASS_AT, bytes.size(), bytes.begin());
        reports_.push_back(bytes);
    }
    cv_.notify_all();
}

std::vector<LineToolPeer::ClassBytes> LineToolPeer::Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
}

int LineToolPeer::Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
}

// Returns false on time-out. Refused records wake the waiter too but do not count towards the
// total.
bool LineToolPeer::WaitForReports(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reports_.size() >= count; });
}

} // namespace qd::sim
