/*
 * Takes remote-control commands from a local socket and hands the valid ones to the handler given
 * at construction. Listen opens the socket and ties it to a notifier, so Accept runs from the Qt
 * event loop when a client is waiting. Accept serves one client per call: it checks the peer's
 * user, reads one record, closes the connection without a reply, and only then decodes and
 * dispatches.
 */
#include "lineforge/main_window/remote_control.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/local_socket.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/profile_file.h"

#include <QSocketNotifier>

#include <unistd.h>

namespace qd::lineforge {
namespace {

constexpr int kRecordBytes = 12;
constexpr int kReadWaitMs = 200;

} // namespace

RemoteControl::RemoteControl(std::string socketPath, Handler handler, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)), handler_(std::move(handler)) {}

RemoteControl::~RemoteControl() {
    // fd_ is set only once Listen has succeeded, so an instance that failed to listen does not
    // unlink a path that belongs to another instance's socket.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool RemoteControl::Listen(std::string* error) {
    const int fd = platform::ListenLocalSocket(path_, 4, error);
    if (fd < 0) return false;
    fd_ = fd;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Accept(); });
    return true;
}

void RemoteControl::Accept() {
    const int client = platform::AcceptLocalSocket(fd_);
    if (client < 0) return;
    uint32_t uid = 0;
    if (!platform::PeerIsSameUser(client, &uid)) {
        DebugTrace("######### - remote control from uid %u refused\n", static_cast<unsigned>(uid));
        ::close(client);
        return;
    }
    uint8_t record[kRecordBytes];
    int got = 0;
    // The return value is not needed: got holds the bytes received, and a short record fails the
    // length test in DecodeRemoteRecord.
    platform::ReadFull(client, record, kRecordBytes, kReadWaitMs, &got);
    ::close(client);
    uint32_t wParam = 0, lParam = 0;
    if (!DecodeRemoteRecord(std::span<const uint8_t>(record, got > 0 ? static_cast<size_t>(got) : 0), wParam,
                            lParam)) {
        DebugTrace("######### - remote control record refused (%d bytes)\n", got);
        return;
    }
    handler_(wParam, lParam);
}

bool DecodeRemoteRecord(std::span<const uint8_t> got, uint32_t& wParam, uint32_t& lParam) {
    // The length test comes first because the reads at offsets 0, 4 and 8 need all 12 bytes. On
    // false the outputs stay untouched.
    if (got.size() != kRecordBytes || qd::GetLe32(got.data()) != WM_REMOTE_CONTROL) return false;
    wParam = qd::GetLe32(got.data() + 4);
    lParam = qd::GetLe32(got.data() + 8);
    return true;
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
