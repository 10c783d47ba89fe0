/*
 * Lets an operator or a script change a running world, through commands on a local socket and
 * through the timed events the world was loaded with. A server thread reads one line per
 * connection, hands it to HandleControlCommand and writes back one line, "ok" or an error. A
 * timeline thread plays the events in order of time, and both end up in the world's own Plug and
 * Unplug. Neither thread keeps the world alive while it waits: they hold a weak reference and lock
 * it for a single command or event.
 */
#include "sim/world_control.h"

#include "sim/board_sockets.h"
#include "sim/power_board.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/local_socket.h"
#include "sim/drive_model.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::sim {
namespace {

// A stop request does not interrupt poll, so this bounds how long an idle server takes to notice
// one.
constexpr int kPollMs = 200;
constexpr size_t kMaxLine = 256;

// "insert N" / "remove N": the operator seats or pulls the drive of board port N.
std::string HandleBoardCommand(SimWorld& world, const std::string& args) {
    // Without a space substr takes the whole text as the verb, and the empty port is refused
    // below.
    const size_t space = args.find(' ');
    const std::string verb = args.substr(0, space);
    const std::string port = space == std::string::npos ? std::string() : args.substr(space + 1);
    // Exactly one digit is accepted, so "12" is refused and n below is within 0..7.
    if ((verb != "insert" && verb != "remove") || port.size() != 1 || port[0] < '0' || port[0] > '7')
        return "error: usage board insert|remove PORT (0..7)";
    const auto boards = world.PowerBoards();
    auto sockets = boards.empty() ? nullptr : boards.front()->Sockets();
    if (!sockets) return "error: the world has no power board";
    const int n = port[0] - '0';
    if (sockets->DriveOf(n).empty()) return "error: board port " + port + " holds no drive";
    const bool done = verb == "insert" ? sockets->Insert(n) : sockets->Remove(n);
    return done ? "ok" : "error: board port " + port + (verb == "insert" ? " is seated" : " is empty");
}

} // namespace

// Splits at the first space and takes the rest as the drive, so for plug and unplug a name may
// itself contain spaces. For sort the name ends at the next space.
std::string HandleControlCommand(SimWorld& world, const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    std::string drive = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "sort") {
        // "sort DRIVE STATE": the drive's sorting status reports STATE from now on.
        const size_t gap = drive.find(' ');
        // The state is taken out before `drive` is cut down to the name.
        const std::string text = gap == std::string::npos ? std::string() : drive.substr(gap + 1);
        drive = drive.substr(0, gap);
        int state = -1;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), state);
        // Comparing `end` refuses trailing text such as "12x". The range check keeps the cast
        // below from wrapping, which would turn 256 into 0.
        if (drive.empty() || ec != std::errc() || end != text.data() + text.size() || state < 0 || state > 255)
            return "error: usage sort DRIVE STATE (0..255)";
        const auto d = world.FindDrive(drive);
        if (!d) return "error: no drive " + drive;
        const auto model = ModelOf(*d);
        if (!model) return "error: " + drive + " has no device model";
        model->ForceSortState(static_cast<uint8_t>(state));
        return "ok";
    }
    if (verb == "board") return HandleBoardCommand(world, drive);
    if ((verb != "plug" && verb != "unplug") || drive.empty()) return "error: usage plug|unplug DRIVE";
    // FindDrive knows unplugged drives too, so an unknown name gets its own answer, apart from a
    // drive already in the wanted state.
    if (!world.FindDrive(drive)) return "error: no drive " + drive;
    const bool done = verb == "plug" ? world.Plug(drive) : world.Unplug(drive);
    return done ? "ok" : "error: " + drive + (verb == "plug" ? " is plugged" : " is not plugged");
}

WorldControl::WorldControl(std::shared_ptr<SimWorld> world, const std::string& folder, double speed)
    : world_(world), path_(folder + "/" + kControlSocketName) {
    // Started before the socket is tried, so the timed events run even when another program serves
    // the folder.
    if (!world->TimedEvents().empty())
        timeline_ = std::jthread([this, speed](std::stop_token stop) { RunTimeline(stop, speed); });
    // Another live program may already serve this folder: then it keeps it.
    const int fd = platform::ListenLocalSocket(path_, 4);
    if (fd < 0) return;
    // Set before the server thread starts, because Serve polls it.
    fd_ = fd;
    server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

WorldControl::~WorldControl() {
    // Assigning an empty jthread requests a stop and joins. Both threads have ended before the
    // descriptor is closed, so Serve cannot poll a closed or reused one.
    server_ = {};
    timeline_ = {};
    // A program that did not get the socket must not unlink it, since the path belongs to the one
    // that did.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void WorldControl::Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Covers a timeout as well as a poll error; both go back to the stop check.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int client = platform::AcceptLocalSocket(fd_);
        if (client < 0) continue;
        std::string reply;
        if (!platform::PeerIsSameUser(client)) {
            reply = "error: not the world's user";
        } else {
            std::string line;
            char c = 0;
            pollfd in{client, POLLIN, 0};
            // Reads byte by byte and waits up to a second for each. A newline, the end of input, a
            // timeout or 256 characters ends the line, and what has arrived by then is the
            // command.
            while (line.size() < kMaxLine && ::poll(&in, 1, 1000) > 0 && ::read(client, &c, 1) == 1 &&
                   c != '\n')
                line += c;
            if (auto world = world_.lock())
                reply = HandleControlCommand(*world, line);
            else
                reply = "error: world gone";
        }
        reply += '\n';
        // A client gone early must not end this process with SIGPIPE.
        platform::WriteFull(client, reply.data(), static_cast<int>(reply.size()), 1000);
        ::close(client);
    }
}

void WorldControl::RunTimeline(std::stop_token stop, double speed) {
    platform::ScaledClock clock(speed);
    const uint64_t start = clock.NowMs();
    std::shared_ptr<SimWorld> held = world_.lock();
    if (!held) return;
    std::vector<SimWorld::TimedEvent> events = held->TimedEvents();
    // Released before the first sleep, or this thread would keep the world alive until its last
    // event.
    held.reset();
    // Stable, so events set for the same moment run in the order they were given, such as one
    // drive's pull before another's plug.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.atMs < b.atMs; });
    for (const SimWorld::TimedEvent& e : events) {
        const uint64_t now = clock.NowMs() - start;
        // Waits are measured from the start, so delays do not add up: if the event at 1000 ends at
        // 1200, the one at 1500 waits 300. An overdue event runs at once, and the comparison keeps
        // the unsigned difference from wrapping.
        if (e.atMs > now && !clock.SleepMs(e.atMs - now, stop)) return;
        auto world = world_.lock();
        if (!world) return;
        // The result is ignored: an event that finds its drive already in that state changes
        // nothing, and the timeline goes on.
        if (e.plug)
            world->Plug(e.drive);
        else
            world->Unplug(e.drive);
    }
}

} // namespace qd::sim
