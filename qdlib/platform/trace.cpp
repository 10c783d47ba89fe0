/*
 * Formats printf-style trace text into a fixed stack buffer and hands it to one process-wide,
 * replaceable sink. An atomic flag kept beside the mutex-guarded sink pointer lets a call return
 * before formatting when nobody listens. Writers take their own shared reference under the lock
 * and write outside it, so a replaced sink lives until its last writer is done.
 */
#include "qdlib/platform/trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace qd::platform {

// Mirrors g_sink != nullptr so that the common case, no sink, costs one load.
std::atomic<bool> detail::g_traceSinkInstalled{false};

namespace {

std::mutex g_sinkMu;
std::shared_ptr<TraceSink> g_sink;

// Writes each text with one write(2) call so that lines from many threads and
// processes sharing the descriptor do not interleave.
class FdSink final : public TraceSink {
  public:
    FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdSink() override {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    void Write(std::string_view text) override {
        const char* p = text.data();
        std::size_t left = text.size();
        // A short write goes on from the first unsent byte; an error drops the remainder silently.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    bool owned_;
};

std::shared_ptr<TraceSink> CurrentSink() {
    std::lock_guard lock(g_sinkMu);
    return g_sink;
}

} // namespace

std::size_t FormatTrace(char* buf, const char* format, va_list args) {
    int n = std::vsnprintf(buf, kTraceBufferSize, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would need: 1,500 characters give n = 1500 and a
    // result of 1023, the characters kept before the terminator.
    return static_cast<std::size_t>(n) < kTraceBufferSize ? static_cast<std::size_t>(n)
                                                          : kTraceBufferSize - 1;
}

void EmitTrace(std::string_view text) {
    if (!TraceEnabled()) return;
    // Another thread may remove the sink after the flag was read, so the pointer is tested again.
    if (auto sink = CurrentSink()) sink->Write(text);
}

void detail::TraceFormatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(nullptr, format, args);
    va_end(args);
}

void TraceV(FILE* alsoTo, const char* format, va_list args) {
    const bool toSink = TraceEnabled();
    if (!toSink && !alsoTo) return;
    char buf[kTraceBufferSize];
    std::size_t n = FormatTrace(buf, format, args);
    if (toSink) EmitTrace(std::string_view(buf, n));
    if (alsoTo) std::fwrite(buf, 1, n, alsoTo);
}

std::shared_ptr<TraceSink> SetTraceSink(std::shared_ptr<TraceSink> sink) {
    std::lock_guard lock(g_sinkMu);
    // The parameter now holds the previous sink. Returning it lets its destructor, which may close
    // a file, run after the lock is released.
    std::swap(g_sink, sink);
    detail::g_traceSinkInstalled.store(g_sink != nullptr, std::memory_order_release);
    return sink;
}

void InitTraceFromEnvironment() {
    const char* target = std::getenv("QD_TRACE");
    if (!target || !*target) {
        SetTraceSink(nullptr);
        return;
    }
    if (std::string_view(target) == "stderr") {
        // Not owned: the destructor must leave the process's standard error open.
        SetTraceSink(std::make_shared<FdSink>(STDERR_FILENO, false));
        return;
    }
    int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open trace file %s\n", target);
        SetTraceSink(nullptr);
        return;
    }
    SetTraceSink(std::make_shared<FdSink>(fd, true));
}

} // namespace qd::platform

void DebugTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    qd::platform::TraceV(nullptr, format, args);
    va_end(args);
}
