// The line-automation door of the main window (the design's private window
// message WM_REMOTE_CONTROL, 1126): a Unix-domain socket in the run folder,
// mode 0600, that takes one record of three little-endian 32-bit words
// {1126, wParam, lParam} per connection, only from peers of the same user.
// Its path is published as [Share] TELUN of RootDir()/Share.ini, where the
// outside tools look for the window.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class QSocketNotifier;

namespace qd::lineforge {

constexpr uint32_t WM_REMOTE_CONTROL = 1126;
constexpr uint32_t WM_MASK_INPUTBOX = 1125;

class RemoteControl : public QObject {
  public:
    using Handler = std::function<void(uint32_t wParam, uint32_t lParam)>;

    RemoteControl(std::string socketPath, Handler handler, QObject* parent = nullptr);
    ~RemoteControl() override;

    // False (with *error) when the socket cannot be made; a live socket of
    // another instance at the path is left alone.
    bool Listen(std::string* error = nullptr);
    const std::string& Path() const { return path_; }

  private:
    void Accept();

    std::string path_;
    Handler handler_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// One connection's record as read ({1126, wParam, lParam}, little-endian):
// false for a record of another length or another message.
bool DecodeRemoteRecord(std::span<const uint8_t> got, uint32_t& wParam, uint32_t& lParam);

// Publishes the socket path in RootDir()/Share.ini ([Share] TELUN).
bool PublishRemoteControl(const std::string& socketPath);

} // namespace qd::lineforge
