// The power board's HID link on the real kernel: a device with the board's
// identifiers created through /dev/uhid (64-byte unnumbered input and output
// reports), found and talked to through hidapi's hidraw backend.
#include "tests/kernel/vm_env.h"

#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/backend.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qd::platform;

namespace {

// Vendor page, 64 bytes in, 64 bytes out, no report ids.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // usage page (vendor)
    0x09, 0x01,       // usage 1
    0xA1, 0x01,       // collection (application)
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x09, 0x01,       //   usage 1
    0x81, 0x02,       //   input (data, variable, absolute)
    0x95, 0x40,       //   report count 64
    0x09, 0x01,       //   usage 1
    0x91, 0x02,       //   output (data, variable, absolute)
    0xC0,             // end collection
};

// A board on /dev/uhid: answers every output report with an input report
// made by `answer` (none while silent), and keeps what it received.
class UhidBoard {
  public:
    UhidBoard(uint16_t vid, uint16_t pid) {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), "QD test power board",
                     sizeof ev.u.create2.name - 1);
        std::memcpy(ev.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
        ev.u.create2.rd_size = sizeof kReportDescriptor;
        ev.u.create2.bus = BUS_USB;
        ev.u.create2.vendor = vid;
        ev.u.create2.product = pid;
        created_ = ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
        if (created_) thread_ = std::thread([this] { Serve(); });
    }
    ~UhidBoard() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            uhid_event ev{};
            ev.type = UHID_DESTROY;
            (void)!::write(fd_, &ev, sizeof ev);
            ::close(fd_);
        }
    }
    UhidBoard(const UhidBoard&) = delete;
    UhidBoard& operator=(const UhidBoard&) = delete;

    bool Created() const { return created_; }
    void SetSilent(bool silent) { silent_ = silent; }
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Waits (at most timeoutMs) until n reports have arrived.
    size_t WaitReceived(size_t n, uint32_t timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Received().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Received().size();
    }

    // The reply: 0xBB, then the request's data bytes from its second on.
    static std::array<uint8_t, 64> Answer(const std::vector<uint8_t>& request) {
        std::array<uint8_t, 64> reply{};
        for (size_t i = 1; i < reply.size() && i < request.size(); ++i)
            reply[i] = request[i];
        reply[0] = 0xBB;
        return reply;
    }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uhid_event ev{};
            if (::read(fd_, &ev, sizeof ev) <= 0) continue;
            if (ev.type != UHID_OUTPUT) continue;
            const std::vector<uint8_t> data(ev.u.output.data, ev.u.output.data + ev.u.output.size);
            {
                std::lock_guard lock(mu_);
                received_.push_back(data);
            }
            if (silent_) continue;
            // The report as the board sees it: the id byte 0 of an unnumbered
            // report is not part of it.
            std::vector<uint8_t> request = data;
            if (!request.empty() && request.size() == 65 && request[0] == 0) request.erase(request.begin());
            const auto reply = Answer(request);
            uhid_event in{};
            in.type = UHID_INPUT2;
            in.u.input2.size = reply.size();
            std::memcpy(in.u.input2.data, reply.data(), reply.size());
            (void)!::write(fd_, &in, sizeof in);
        }
    }

    int fd_ = -1;
    bool created_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};

bool FindBoard(std::string& path, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<char, 256> buf{};
    while (!FindBoardHidPath(buf.data(), buf.size())) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    path = buf.data();
    return true;
}

class HidBoard : public ::testing::Test {
  protected:
    void SetUp() override { InstallBackend(MakeLinuxBackend("/")); }
};

} // namespace

TEST_F(HidBoard, BoardIsFoundByItsIdentifiersAndAnswersAReportExchange) {
    UhidBoard other(0x1234, 0x5678); // another HID device, listed but not ours
    UhidBoard board(BOARD_HID_VID, BOARD_HID_PID);
    ASSERT_TRUE(other.Created());
    ASSERT_TRUE(board.Created());
    std::string path;
    ASSERT_TRUE(FindBoard(path, 5000));
    EXPECT_EQ(path.rfind("/dev/hidraw", 0), 0u) << path;

    std::vector<HidDeviceInfo> all;
    ASSERT_TRUE(GetBackend().hid->Enumerate(all));
    int boards = 0, others = 0;
    for (const auto& d : all) {
        if (d.vendorId == BOARD_HID_VID && d.productId == BOARD_HID_PID) {
            ++boards;
            EXPECT_EQ(d.path, path);
        }
        if (d.vendorId == 0x1234 && d.productId == 0x5678) ++others;
    }
    EXPECT_EQ(boards, 1);
    EXPECT_EQ(others, 1);

    std::array<uint8_t, 64> buffer{};
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(0xAA + i);
    const std::vector<uint8_t> sent(buffer.begin(), buffer.end());
    ASSERT_TRUE(HidWriteReadReport(path.c_str(), buffer.data(), 64, 1));
    // The board got the 64 bytes behind report id 0, and its reply came back whole.
    const auto received = board.Received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 65u) << "report id and 64 data bytes";
    EXPECT_EQ(received[0][0], 0);
    EXPECT_EQ(std::vector<uint8_t>(received[0].begin() + 1, received[0].end()), sent);
    const auto want = UhidBoard::Answer(sent);
    EXPECT_EQ(buffer, want);
    EXPECT_TRUE(other.Received().empty());

    // Write only: no read.
    ASSERT_TRUE(HidWriteReadReport(path.c_str(), buffer.data(), 64, 0));
    EXPECT_EQ(board.WaitReceived(2, 2000), 2u);
    EXPECT_EQ(buffer, want);
}

TEST_F(HidBoard, SilentBoardFailsTheExchangeAfterTheTimeOut) {
    UhidBoard board(BOARD_HID_VID, BOARD_HID_PID);
    ASSERT_TRUE(board.Created());
    std::string path;
    ASSERT_TRUE(FindBoard(path, 5000));
    board.SetSilent(true);
    std::array<uint8_t, 64> buffer{};
    buffer[0] = 0xAA;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(HidWriteReadReport(path.c_str(), buffer.data(), 64, 1, 300));
    // The fault is an exchange that gives up early (no wait, or a slice short
    // of its time-out); the clock's whole milliseconds and the emulated
    // machine's timer may end the wait a little short of the test's clock.
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(300 - kHidStopCheckMs / 2))
        << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
    EXPECT_EQ(board.WaitReceived(1, 2000), 1u);
    EXPECT_FALSE(HidWriteReadReport(path.c_str(), buffer.data(), 63, 1, 300)) << "reports are 64 bytes";
}

TEST_F(HidBoard, NoBoardOnceItIsGone) {
    {
        UhidBoard board(BOARD_HID_VID, BOARD_HID_PID);
        ASSERT_TRUE(board.Created());
        std::string path;
        ASSERT_TRUE(FindBoard(path, 5000));
    }
    std::array<char, 256> buf{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool found = true;
    while (found && std::chrono::steady_clock::now() < deadline) {
        found = FindBoardHidPath(buf.data(), buf.size());
        if (found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(found);
}
