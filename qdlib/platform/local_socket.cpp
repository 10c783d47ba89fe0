/*
 * Sets up, accepts and connects Unix-domain stream sockets and moves whole blocks of bytes over
 * them under a time limit. Each timed call turns its time-out into one steady-clock deadline, so
 * retries and partial transfers share a single budget. The transfer calls try the socket first
 * without blocking and poll only when it is not ready. No state is kept between calls.
 */
#include "qdlib/platform/local_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::platform {
namespace {

bool Address(const std::string& path, sockaddr_un* addr, std::string* error) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    // The path must leave room for its closing zero, which the clearing above supplies: with a
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        if (error) *error = "socket path empty or too long";
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// Real time: these waits are on another process, not on the simulated world.
int64_t NowRealMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Never negative, because poll takes a negative time-out as no limit; a passed deadline gives 0,
// which still checks readiness once.
int Left(int64_t deadline) {
    const int64_t left = deadline - NowRealMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool PollFor(int fd, short events, int64_t deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, Left(deadline));
        // Hang-up and error events count as ready too, so the caller's next recv or send reports
        // what happened.
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

} // namespace

int ListenLocalSocket(const std::string& path, int backlog, std::string* error) {
    sockaddr_un addr;
    if (!Address(path, &addr, error)) return -1;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a successful connect proves a live listener; a socket file left by a dead process
    // refuses it, yet would still make bind fail.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
        if (error) *error = "another instance listens at " + path;
        return -1;
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // With this mask bind creates the socket file without group or other access, before chmod sets
    // the exact mode.
    const mode_t old = ::umask(0077);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
        if (error) *error = std::string("cannot listen: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int AcceptLocalSocket(int listenFd) {
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLocalSocket(const std::string& path, int timeoutMs, std::string* error) {
    sockaddr_un addr;
    if (!Address(path, &addr, error)) return -1;
    const int64_t deadline = NowRealMs() + timeoutMs;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return -1;
    }
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        // A full queue: the listener is there but slow to accept.
        if ((errno == EAGAIN || errno == EINTR) && Left(deadline) > 0) {
            // A plain pause with no descriptor to watch, cut short near the deadline: 4 ms left
            // gives 4 ms, not 10.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, std::min(10, Left(deadline)));
            continue;
        }
        // The text is made before close, which may change errno.
        if (error) *error = errno == EAGAIN ? "time-out" : std::strerror(errno);
        ::close(fd);
        return -1;
    }
}

bool PeerIsSameUser(int fd, uint32_t* peerUid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool got = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (peerUid) *peerUid = got ? cred.uid : UINT32_MAX;
    return got && cred.uid == ::getuid();
}

bool ReadFull(int fd, void* data, int size, int timeoutMs, int* got) {
    const int64_t deadline = NowRealMs() + timeoutMs;
    auto* at = static_cast<uint8_t*>(data);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, at + done, static_cast<size_t>(size - done), MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        // End of stream and real errors stop the loop at once; EAGAIN and EINTR wait for the
        // remaining time. If 6 of 10 bytes came, *got is 6 and the result false.
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || !PollFor(fd, POLLIN, deadline)) break;
    }
    if (got) *got = done;
    return done == size;
}

bool WriteFull(int fd, const void* data, int size, int timeoutMs) {
    const int64_t deadline = NowRealMs() + timeoutMs;
    const auto* at = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, at + done, static_cast<size_t>(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || !PollFor(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

bool WaitPeerClose(int fd, int timeoutMs) {
    const int64_t deadline = NowRealMs() + timeoutMs;
    for (;;) {
        uint8_t sink[64];
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        // Only an orderly end of stream counts as closed; a connection reset gives false, as a
        // time-out does.
        if (n == 0) return true;
        if (n > 0) continue;
        if ((errno != EAGAIN && errno != EINTR) || !PollFor(fd, POLLIN, deadline)) return false;
    }
}

} // namespace qd::platform
