// A HID device of the simulated world; by default the USB power and switch
// board. It takes one output report at a time (report id 0 and 64 data
// bytes) and answers with a 64-byte input report that, as on hidraw, every
// open handle of the device receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qd::sim {

class SimBoardSockets;

class SimPowerBoard {
  public:
    using Report = std::array<uint8_t, 64>;
    // Fills the reply to a request; false: the board does not answer it.
    using Responder = std::function<bool(const Report& request, Report& reply)>;

    SimPowerBoard(std::string path, uint16_t vendorId, uint16_t productId);

    const std::string& Path() const { return path_; }
    uint16_t VendorId() const { return vendorId_; }
    uint16_t ProductId() const { return productId_; }

    // The command protocol sits on top of this; the default answers a
    // request 0xAA with 0xBB and the echoed command byte, the rest zero.
    void SetResponder(Responder r);
    // A silent board takes requests and never answers.
    void SetSilent(bool silent);
    // A board that cannot be opened (another program holds it, no rights).
    void SetOpenable(bool openable);
    // One faulty answer: the request with this index (0 = the first the board
    // ever took) gets no reply, a reply echoing another command, or a reply
    // of half a report. The request is still carried out.
    enum class ReplyFault { None, NoReply, WrongEcho, ShortReply };
    void SetReplyFault(size_t requestIndex, ReplyFault fault);

    std::vector<Report> Requests() const;
    // The sockets behind the board's command set (ServeBoardCommands,
    // sim/board_sockets.h); nullptr while the board only echoes.
    void SetSockets(std::shared_ptr<SimBoardSockets> sockets);
    std::shared_ptr<SimBoardSockets> Sockets() const;
    int OpenHandles() const;

    // --- used by the simulated HID service ---
    bool Openable() const;
    int OpenHandle();
    void CloseHandle(int handle);
    bool Write(std::span<const uint8_t> report);
    // The next input report queued for the handle: its length, 0 when none.
    int TakeReply(int handle, std::span<uint8_t> out);

  private:
    const std::string path_;
    const uint16_t vendorId_, productId_;
    mutable std::mutex mu_;
    Responder responder_;
    bool silent_ = false;
    bool openable_ = true;
    std::vector<Report> requests_;
    struct Queued {
        Report report;
        size_t length;
    };
    std::map<int, std::deque<Queued>> queues_;
    size_t faultAt_ = 0;
    ReplyFault fault_ = ReplyFault::None;
    int nextHandle_ = 1;
    std::shared_ptr<SimBoardSockets> sockets_;
};

} // namespace qd::sim
