// Local time for the texts the run writes (start and end times, log names).
// One source, replaceable, so that tests get fixed times.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace qd::lineforge {

using LocalTimeSource = std::function<std::tm()>;

// The local time now, from the installed source (the system's by default).
std::tm LocalNow();
// Installs a source; an empty one restores the system's. Returns the previous.
LocalTimeSource SetLocalTimeSource(LocalTimeSource source);

// "%04d/%02d/%02d %02d:%02d:%02d"
std::string SlashTimeText(const std::tm& t);

// Installs a fixed time for the life of a scope.
class ScopedLocalTime {
  public:
    explicit ScopedLocalTime(const std::tm& fixed);
    explicit ScopedLocalTime(LocalTimeSource source);
    ~ScopedLocalTime();
    ScopedLocalTime(const ScopedLocalTime&) = delete;
    ScopedLocalTime& operator=(const ScopedLocalTime&) = delete;

  private:
    LocalTimeSource previous_;
};

} // namespace qd::lineforge
