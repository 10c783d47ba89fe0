// Captures the debug trace in memory for the life of a test.
#pragma once

#include "qdlib/platform/trace.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd::test {

class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Every text traced so far, one entry per call.
    std::vector<std::string> Texts() const;
    // All text joined.
    std::string All() const;
    bool Contains(const std::string& needle) const;
    void Clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<platform::TraceSink> previous_;
};

} // namespace qd::test
