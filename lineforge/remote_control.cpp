/*
 * A Unix stream socket takes 12-byte records from processes of the same user and hands two of
 * their words to a handler. Listen claims the path and ties the socket to Qt's event loop, so
 * Accept runs there and serves one client per activation, calling the handler synchronously after
 * closing the connection. PublishRemoteControl only writes a path into Share.ini and neither
 * starts nor checks a listener.
 */
#include "lineforge/remote_control.h"

#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/profile_file.h"

#include <QSocketNotifier>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::lineforge {
namespace {

constexpr int kRecordBytes = 12;
constexpr int kReadWaitMs = 200;

// Assembles the word bytewise, so alignment and host byte order don't matter: 78 56 34 12 gives
// 0x12345678. The caller must supply four readable bytes.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

RemoteControl::RemoteControl(std::string socketPath, Handler handler, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)), handler_(std::move(handler)) {}

RemoteControl::~RemoteControl() {
    // Only an instance that got through Listen removes the path; one refused because another is
    // live must leave that one's socket file in place.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool RemoteControl::Listen(std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict bound leaves room for the terminating zero, which comes from the zeroed addr.
    if (path_.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long";
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    // A successful connect means a live listener. Otherwise the path may be left from an earlier
    // run, and bind would fail while it exists.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
        if (error) *error = "another instance listens at " + path_;
        return false;
    }
    ::unlink(path_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // bind creates the socket file under the current umask, so it is narrowed first. The umask
    // belongs to the whole process and is restored at once.
    const mode_t old = ::umask(0077);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
        if (error) *error = std::string("cannot listen: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Accept(); });
    return true;
}

void RemoteControl::Accept() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        DebugTrace("######### - remote control from uid %u refused\n", static_cast<unsigned>(cred.uid));
        ::close(client);
        return;
    }
    uint8_t record[kRecordBytes];
    int got = 0;
    pollfd p{client, POLLIN, 0};
    // Stream data may arrive in pieces, so reading goes on until the record is full, the peer
    // closes, or one wait times out.
    while (got<kRecordBytes&& ::poll(&p, 1, kReadWaitMs)> 0) {
        const ssize_t n = ::read(client, record + got, static_cast<size_t>(kRecordBytes - got));
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    ::close(client);
    if (got != kRecordBytes || Le32(record) != WM_REMOTE_CONTROL) {
        DebugTrace("######### - remote control record refused (%d bytes)\n", got);
        return;
    }
    handler_(Le32(record + 4), Le32(record + 8));
}

bool PublishRemoteControl(const std::string& socketPath) {
    std::string error;
    if (settings::WriteProfileString(platform::RootDir() + "/Share.ini", "Share", "TELUN", socketPath,
                                     &error))
        return true;
    DebugTrace("######### - Share.ini not written: %s\n", error.c_str());
    return false;
}

} // namespace qd::lineforge
