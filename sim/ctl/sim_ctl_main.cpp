// qd-sim-ctl: plugs or unplugs a drive of a running simulated world, or
// sets the state its sorting status reports.
//   qd-sim-ctl [--world FOLDER] plug|unplug DRIVE
//   qd-sim-ctl [--world FOLDER] sort DRIVE STATE
//   qd-sim-ctl [--world FOLDER] board insert|remove PORT
// The world folder defaults to $QD_SIM; the program that runs the world
// answers on "<folder>/ctl.sock".
#include "sim/world_control.h"

#include "qdlib/platform/local_socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
constexpr int kWaitMs = 5000;
} // namespace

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
    std::string error;
    const int fd = qd::platform::ConnectLocalSocket(path, kWaitMs, &error);
    if (fd < 0) {
        std::fprintf(stderr, "qd-sim-ctl: no program runs the world at %s (%s)\n", folder.c_str(), error.c_str());
        return 1;
    }
    std::string line = std::string(argv[i]) + " " + argv[i + 1];
    if (sort || board) line += std::string(" ") + argv[i + 2];
    line += "\n";
    if (!qd::platform::WriteFull(fd, line.data(), static_cast<int>(line.size()), kWaitMs)) return 1;
    // The world answers one line and closes.
    std::string reply;
    char c = 0;
    while (reply.size() < 4096 && qd::platform::ReadFull(fd, &c, 1, kWaitMs))
        reply += c;
    ::close(fd);
    std::fputs(reply.c_str(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
