// What a program running on a world folder adds to the world: the timed
// plug and unplug events of world.ini, and the control socket that
// "qd-sim-ctl plug|unplug DRIVE" talks to ("<folder>/ctl.sock", mode 0600,
// same user only). One control per process; the first program on a folder
// owns the socket, later ones leave it alone.
#pragma once

#include "sim/world.h"

#include <memory>
#include <string>
#include <thread>

namespace qd::sim {

constexpr const char* kControlSocketName = "ctl.sock";

// Handles one command line ("plug d1", "unplug d1"); the reply line.
std::string HandleControlCommand(SimWorld& world, const std::string& line);

class WorldControl {
  public:
    // speed: world time runs this many times faster than real time.
    WorldControl(std::shared_ptr<SimWorld> world, const std::string& folder, double speed);
    ~WorldControl();
    WorldControl(const WorldControl&) = delete;
    WorldControl& operator=(const WorldControl&) = delete;

    bool Listening() const { return fd_ >= 0; }
    const std::string& SocketPath() const { return path_; }

  private:
    void Serve(std::stop_token stop);
    void RunTimeline(std::stop_token stop, double speed);

    std::weak_ptr<SimWorld> world_;
    std::string path_;
    int fd_ = -1;
    std::jthread server_;
    std::jthread timeline_;
};

} // namespace qd::sim
