// The debug trace: printf-style lines that every routine writes. It stands in
// for the debugger output channel: by default the text goes nowhere; the
// environment variable QD_TRACE sends it to "stderr" or appends it to a file,
// and tests capture it in memory.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace qd::platform::detail {
// Whether a trace sink is installed (see SetTraceSink).
extern std::atomic<bool> g_traceSinkInstalled;
// DebugTrace's work once a sink is known to be installed.
void TraceFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace qd::platform::detail

// Formats into a 1,024-byte buffer (at most 1,023 characters; longer text is
// cut) and hands the text to the trace sink as one piece.
#if defined(__GNUC__) && !defined(__clang__)
// Every routine traces several lines per command, mostly with no sink
// installed: the check is inlined into each caller, so such a call costs one
// load and no variadic call. (The arguments are evaluated as for any call.)
// The library also holds the function itself, for calls through a pointer.
extern inline __attribute__((gnu_inline, always_inline, format(printf, 1, 2))) void
DebugTrace(const char* format, ...) {
    if (qd::platform::detail::g_traceSinkInstalled.load(std::memory_order_acquire))
        qd::platform::detail::TraceFormatted(format, __builtin_va_arg_pack());
}
#else
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

namespace qd::platform {

constexpr std::size_t kTraceBufferSize = 1024;

// Receives each trace text whole. Write may be called from many threads at once.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void Write(std::string_view text) = 0;
};

// Formats like DebugTrace into buf (kTraceBufferSize bytes) and returns the
// length of the text kept.
std::size_t FormatTrace(char* buf, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Sends an already formatted text to the sink.
void EmitTrace(std::string_view text);

// Whether a sink is installed: one atomic load, so callers can skip building
// a text nobody receives.
inline bool TraceEnabled() {
    return detail::g_traceSinkInstalled.load(std::memory_order_acquire);
}

// The body of DebugTrace: formats and sends to the sink, and writes the same
// (cut) text to alsoTo when given. Formats nothing when neither receives it.
void TraceV(FILE* alsoTo, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Replaces the sink; nullptr means "nowhere". Returns the previous one.
std::shared_ptr<TraceSink> SetTraceSink(std::shared_ptr<TraceSink> sink);

// Chooses the sink from QD_TRACE: unset or empty gives none, "stderr" the
// standard error stream, anything else a file path opened for appending.
void InitTraceFromEnvironment();

} // namespace qd::platform
