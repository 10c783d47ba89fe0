/*
 * Simulates a HID device whose answers come from a replaceable responder. Write records the
 * request, asks the responder, applies the one planned fault and queues a copy of the reply for
 * every handle open at that moment; TakeReply then removes one reply from one handle's queue. A
 * single mutex guards the changing state and is held while the responder runs, so a responder must
 * not call the methods that lock it.
 */
#include "sim/power_board.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

SimPowerBoard::SimPowerBoard(std::string path, uint16_t vendorId, uint16_t productId)
    : path_(std::move(path)), vendorId_(vendorId), productId_(productId) {
    responder_ = [](const Report& req, Report& reply) {
        if (req[0] != 0xAA) return false;
        reply.fill(0);
        reply[0] = 0xBB;
        reply[1] = req[1];
        return true;
    };
}

void SimPowerBoard::SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
}

void SimPowerBoard::SetSilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
}

void SimPowerBoard::SetReplyFault(size_t requestIndex, ReplyFault fault) {
    std::lock_guard lock(mu_);
    faultAt_ = requestIndex;
    fault_ = fault;
}

void SimPowerBoard::SetOpenable(bool openable) {
    std::lock_guard lock(mu_);
    openable_ = openable;
}

std::vector<SimPowerBoard::Report> SimPowerBoard::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void SimPowerBoard::SetSockets(std::shared_ptr<SimBoardSockets> sockets) {
    std::lock_guard lock(mu_);
    sockets_ = std::move(sockets);
}

std::shared_ptr<SimBoardSockets> SimPowerBoard::Sockets() const {
    std::lock_guard lock(mu_);
    return sockets_;
}

int SimPowerBoard::OpenHandles() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(queues_.size());
}

bool SimPowerBoard::Openable() const {
    std::lock_guard lock(mu_);
    return openable_;
}

int SimPowerBoard::OpenHandle() {
    std::lock_guard lock(mu_);
    const int h = nextHandle_++;
    // The lookup itself creates the empty queue, and a handle counts as open as long as it has
    // one.
    queues_[h];
    return h;
}

void SimPowerBoard::CloseHandle(int handle) {
    std::lock_guard lock(mu_);
    queues_.erase(handle);
}

bool SimPowerBoard::Write(std::span<const uint8_t> report) {
    // One output report: report id 0, then the 64 data bytes.
    if (report.size() != 65 || report[0] != 0) return false;
    Report req{};
    std::memcpy(req.data(), report.data() + 1, req.size());
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    Report reply{};
    // True means only that the report was taken. The request is already recorded, so unanswered
    // ones count towards the fault index too.
    if (silent_ || !responder_ || !responder_(req, reply)) return true;
    size_t length = reply.size();
    if (fault_ != ReplyFault::None && requests_.size() - 1 == faultAt_) {
        if (fault_ == ReplyFault::NoReply) return true;
        // The result always differs from the true echo and lies between 1 and 10: 3 becomes 4, 10
        // becomes 1.
        if (fault_ == ReplyFault::WrongEcho) reply[1] = static_cast<uint8_t>(reply[1] % 10 + 1);
        if (fault_ == ReplyFault::ShortReply) length = reply.size() / 2;
    }
    for (auto& [h, q] : queues_)
        q.push_back({reply, length});
    return true;
}

int SimPowerBoard::TakeReply(int handle, std::span<uint8_t> out) {
    std::lock_guard lock(mu_);
    auto it = queues_.find(handle);
    if (it == queues_.end() || it->second.empty()) return 0;
    const Queued r = it->second.front();
    it->second.pop_front();
    // The reply has already left the queue, so whatever does not fit in the caller's buffer is
    // lost.
    const size_t n = std::min(out.size(), r.length);
    std::memcpy(out.data(), r.report.data(), n);
    return static_cast<int>(n);
}

} // namespace qd::sim
