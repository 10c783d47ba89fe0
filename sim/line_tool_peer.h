// A stand-in for the outside line tool that takes class reports: it listens
// on a Unix-domain socket, takes one record per connection from peers of the
// same user, records it and closes the connection (the sender's sign that it
// was handled). For tests and demonstrations.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd::sim {

class LineToolPeer {
  public:
    using ClassBytes = std::array<uint8_t, 8>;
    enum class Behaviour {
        Answer,    // reads each report and closes
        NeverRead, // accepts nothing: connections wait in the queue
    };

    explicit LineToolPeer(std::string path, Behaviour behaviour = Behaviour::Answer);
    ~LineToolPeer();
    LineToolPeer(const LineToolPeer&) = delete;
    LineToolPeer& operator=(const LineToolPeer&) = delete;

    // Binds and starts serving; false with *error when the socket cannot be made.
    bool Listen(std::string* error = nullptr);
    const std::string& Path() const { return path_; }

    std::vector<ClassBytes> Reports() const;
    // Records that were not class reports (wrong tag, length or size).
    int Refused() const;
    // Waits up to timeoutMs (real time) until count reports arrived.
    bool WaitForReports(std::size_t count, int timeoutMs) const;

  private:
    void Serve();
    void Take(int client);

    std::string path_;
    Behaviour behaviour_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ClassBytes> reports_;
    int refused_ = 0;
};

} // namespace qd::sim
