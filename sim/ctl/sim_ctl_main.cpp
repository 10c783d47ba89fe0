// qd-sim-ctl: plugs or unplugs a drive of a running simulated world, or
// sets the state its sorting status reports.
//   qd-sim-ctl [--world FOLDER] plug|unplug DRIVE
//   qd-sim-ctl [--world FOLDER] sort DRIVE STATE
//   qd-sim-ctl [--world FOLDER] board insert|remove PORT
// The world folder defaults to $QD_SIM; the program that runs the world
// answers on "<folder>/ctl.sock".
#include "sim/world_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string folder = std::getenv("QD_SIM") ? std::getenv("QD_SIM") : "";
    int i = 1;
    if (argc > 2 && std::strcmp(argv[1], "--world") == 0) {
        folder = argv[2];
        i = 3;
    }
    const bool sort = argc - i == 3 && std::strcmp(argv[i], "sort") == 0;
    const bool board = argc - i == 3 && std::strcmp(argv[i], "board") == 0 &&
                       (std::strcmp(argv[i + 1], "insert") == 0 || std::strcmp(argv[i + 1], "remove") == 0);
    const bool drive = argc - i == 2 && (std::strcmp(argv[i], "plug") == 0 || std::strcmp(argv[i], "unplug") == 0);
    if (folder.empty() || (!board && !drive && !sort)) {
        std::fprintf(stderr, "usage: qd-sim-ctl [--world FOLDER] plug|unplug DRIVE\n"
                             "       qd-sim-ctl [--world FOLDER] sort DRIVE STATE\n"
                             "       qd-sim-ctl [--world FOLDER] board insert|remove PORT\n"
                             "(FOLDER defaults to $QD_SIM)\n");
        return 2;
    }
    const std::string path = folder + "/" + qd::sim::kControlSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "qd-sim-ctl: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "qd-sim-ctl: no program runs the world at %s\n", folder.c_str());
        return 1;
    }
    std::string line = std::string(argv[i]) + " " + argv[i + 1];
    if (sort || board) line += std::string(" ") + argv[i + 2];
    line += "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::fputs(reply.c_str(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
