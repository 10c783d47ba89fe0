// The command set of the USB power and switch board: eight M.2 sockets
// (board ports 0..7), each maybe holding one drive of the world. Switching a
// socket's power pulls its drive out of the world or puts it back (with the
// device events); while the board holds the loader, a drive that powers up
// starts in its loader. Requests are 0xAA, command, eight parameter bytes;
// replies 0xBB, the command, its data.
#pragma once

#include "sim/power_board.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qd::sim {

class SimWorld;

class SimBoardSockets {
  public:
    static constexpr int kPorts = 8;

    explicit SimBoardSockets(std::weak_ptr<SimWorld> world);

    // A drive seated in a socket: present, plug flag raised, powered as the
    // drive is plugged in the world. current in 0.01 mA while powered.
    bool Seat(int port, const std::string& driveName, uint16_t current);
    // The operator pulls the drive out of its socket or pushes it back.
    bool Remove(int port);
    bool Insert(int port);

    bool Present(int port) const;
    bool PlugFlag(int port) const;
    bool Powered(int port) const;
    bool Loopback(int port) const;
    bool LoaderHold() const;
    std::string DriveOf(int port) const;
    // The board port a drive sits in; -1 for none.
    int PortOf(const std::string& driveName) const;

    // The board's answer to one request; false: no answer.
    bool Answer(const SimPowerBoard::Report& request, SimPowerBoard::Report& reply);

  private:
    struct Socket {
        std::string drive;
        bool present = false;
        bool plugFlag = false;
        bool powered = true;
        bool loopback = false;
        uint16_t current = 0;
    };
    void SwitchLocked(int port, bool on);
    std::weak_ptr<SimWorld> world_;
    mutable std::mutex mu_;
    std::array<Socket, kPorts> sockets_{};
    bool loaderHold_ = false;
};

// Gives board the command set above; the sockets stay reachable through
// board.Sockets().
std::shared_ptr<SimBoardSockets> ServeBoardCommands(SimPowerBoard& board, std::weak_ptr<SimWorld> world);

} // namespace qd::sim
