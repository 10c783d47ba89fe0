/*
 * Keeps the state of a board's simulated drive sockets and answers the command reports sent to
 * that board. Seat ties a drive's name to a socket; Remove, Insert and the switching commands in
 * Answer then meet in SwitchLocked, which plugs the drive into the world or unplugs it. Power and
 * presence are separate states, and SwitchLocked plugs a drive in only when both hold. The mutex
 * mu_ guards the sockets and the loader hold, and the world is held weakly, so each use must lock
 * it first.
 */
#include "sim/board_sockets.h"

#include "sim/drive_model.h"
#include "sim/world.h"

namespace qd::sim {

namespace {
bool ValidPort(int port) { return port >= 0 && port < SimBoardSockets::kPorts; }
} // namespace

SimBoardSockets::SimBoardSockets(std::weak_ptr<SimWorld> world) : world_(std::move(world)) {}

// Refuses a bad port, a world that is gone, a name the world does not know, a drive already seated
// elsewhere and a socket already taken. Seating does not itself plug the drive in.
bool SimBoardSockets::Seat(int port, const std::string& driveName, uint16_t current) {
    auto world = world_.lock();
    if (!ValidPort(port) || !world || !world->FindDrive(driveName)) return false;
    std::lock_guard lock(mu_);
    for (const auto& s : sockets_)
        if (s.drive == driveName) return false;
    Socket& s = sockets_[static_cast<size_t>(port)];
    if (!s.drive.empty()) return false;
    s.drive = driveName;
    s.present = true;
    s.plugFlag = true;
    s.current = current;
    return true;
}

// The caller holds mu_ and has checked the port. The power state is recorded first, so it is kept
// even for an empty socket.
void SimBoardSockets::SwitchLocked(int port, bool on) {
    Socket& s = sockets_[static_cast<size_t>(port)];
    s.powered = on;
    if (s.drive.empty()) return;
    auto world = world_.lock();
    if (!world) return;
    if (!on || !s.present) {
        world->Unplug(s.drive);
        return;
    }
    if (!world->Plug(s.drive)) return;
    // The hold acts at the moment of plugging in: changing it leaves drives that are already
    // plugged in as they are.
    if (!loaderHold_) return;
    if (auto drive = world->FindDrive(s.drive))
        if (auto model = ModelOf(*drive)) model->Controller().SetFwMode(FW_MODE_LOADER);
}

bool SimBoardSockets::Remove(int port) {
    if (!ValidPort(port)) return false;
    std::lock_guard lock(mu_);
    Socket& s = sockets_[static_cast<size_t>(port)];
    if (s.drive.empty() || !s.present) return false;
    s.present = false;
    s.plugFlag = false;
    // Power stays as it was; with present already cleared, this call takes the unplug branch.
    SwitchLocked(port, s.powered);
    return true;
}

bool SimBoardSockets::Insert(int port) {
    if (!ValidPort(port)) return false;
    std::lock_guard lock(mu_);
    Socket& s = sockets_[static_cast<size_t>(port)];
    if (s.drive.empty() || s.present) return false;
    s.present = true;
    s.plugFlag = true;
    SwitchLocked(port, s.powered);
    return true;
}

bool SimBoardSockets::Present(int port) const {
    std::lock_guard lock(mu_);
    return ValidPort(port) && sockets_[static_cast<size_t>(port)].present;
}
bool SimBoardSockets::PlugFlag(int port) const {
    std::lock_guard lock(mu_);
    return ValidPort(port) && sockets_[static_cast<size_t>(port)].plugFlag;
}
bool SimBoardSockets::Powered(int port) const {
    std::lock_guard lock(mu_);
    return ValidPort(port) && sockets_[static_cast<size_t>(port)].powered;
}
bool SimBoardSockets::Loopback(int port) const {
    std::lock_guard lock(mu_);
    return ValidPort(port) && sockets_[static_cast<size_t>(port)].loopback;
}
bool SimBoardSockets::LoaderHold() const {
    std::lock_guard lock(mu_);
    return loaderHold_;
}
std::string SimBoardSockets::DriveOf(int port) const {
    std::lock_guard lock(mu_);
    return ValidPort(port) ? sockets_[static_cast<size_t>(port)].drive : std::string();
}
// An empty name would match any empty socket, so it gives -1 instead.
int SimBoardSockets::PortOf(const std::string& driveName) const {
    std::lock_guard lock(mu_);
    for (int i = 0; i < kPorts; ++i)
        if (!driveName.empty() && sockets_[static_cast<size_t>(i)].drive == driveName) return i;
    return -1;
}

bool SimBoardSockets::Answer(const SimPowerBoard::Report& req, SimPowerBoard::Report& reply) {
    if (req[0] != 0xAA) return false;
    const uint8_t cmd = req[1];
    if (cmd < 1 || cmd > 10) return false;
    reply.fill(0);
    reply[0] = 0xBB;
    reply[1] = cmd;
    // One byte per port. With mask 1, 0, command 2 switches port 0 on and leaves port 1, while
    // command 3 switches port 1 off and leaves port 0.
    const uint8_t* mask = &req[2];
    std::lock_guard lock(mu_);
    for (int n = 0; n < kPorts; ++n) {
        Socket& s = sockets_[static_cast<size_t>(n)];
        const auto i = static_cast<size_t>(n);
        switch (cmd) {
        case 1: reply[2 + i] = s.present ? 1 : 0; break;
        case 2:
            if (mask[i] == 1 && !s.powered) SwitchLocked(n, true);
            break;
        case 3:
            if (mask[i] == 0 && s.powered) SwitchLocked(n, false);
            break;
        case 4:
            // The flag then stays down, though the drive is still present, until Remove and Insert
            // raise it again.
            if (mask[i] == 1) s.plugFlag = false;
            break;
        case 5: reply[2 + i] = s.plugFlag ? 1 : 0; break;
        case 8: {
            // Sent low byte first, two bytes per port: 500 (0x01F4) on port 3 puts 0xF4 in
            // reply[8] and 0x01 in reply[9].
            const uint16_t c = s.powered && s.present ? s.current : 0;
            reply[2 + 2 * i] = static_cast<uint8_t>(c & 0xFF);
            reply[3 + 2 * i] = static_cast<uint8_t>(c >> 8);
            break;
        }
        case 9:
            if (mask[i] == 1) s.loopback = true;
            break;
        case 10:
            if (mask[i] == 0) s.loopback = false;
            break;
        default: break;
        }
    }
    if (cmd == 6) loaderHold_ = true;
    if (cmd == 7) loaderHold_ = false;
    return true;
}

std::shared_ptr<SimBoardSockets> ServeBoardCommands(SimPowerBoard& board, std::weak_ptr<SimWorld> world) {
    auto sockets = std::make_shared<SimBoardSockets>(std::move(world));
    // The responder must not keep the sockets alive; once they are gone it returns false.
    std::weak_ptr<SimBoardSockets> weak = sockets;
    board.SetResponder([weak](const SimPowerBoard::Report& req, SimPowerBoard::Report& reply) {
        auto s = weak.lock();
        return s && s->Answer(req, reply);
    });
    board.SetSockets(sockets);
    return sockets;
}

} // namespace qd::sim
