#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

namespace qd::test {

namespace {

// QD_TRACE honoured by every test program that captures traces: the library's
// trace of a failing test goes to stderr or a file (captures replace it for
// their own life only).
class TraceFromEnvironment final : public testing::Environment {
  public:
    void SetUp() override { platform::InitTraceFromEnvironment(); }
};
[[maybe_unused]] testing::Environment* const kTraceEnvironment =
    testing::AddGlobalTestEnvironment(new TraceFromEnvironment);

} // namespace

class TraceCapture::Sink final : public platform::TraceSink {
  public:
    void Write(std::string_view text) override {
        std::lock_guard lock(mu);
        texts.emplace_back(text);
    }
    mutable std::mutex mu;
    std::vector<std::string> texts;
};

TraceCapture::TraceCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = platform::SetTraceSink(sink_);
}

TraceCapture::~TraceCapture() {
    platform::SetTraceSink(previous_);
}

std::vector<std::string> TraceCapture::Texts() const {
    std::lock_guard lock(sink_->mu);
    return sink_->texts;
}

std::string TraceCapture::All() const {
    std::string all;
    for (const auto& t : Texts())
        all += t;
    return all;
}

bool TraceCapture::Contains(const std::string& needle) const {
    return All().find(needle) != std::string::npos;
}

void TraceCapture::Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->texts.clear();
}

} // namespace qd::test
