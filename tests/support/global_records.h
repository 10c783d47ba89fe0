// Saves the device library's global records around a test and puts them back
// when it ends, so no test sees what another one left behind.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace qd::test {

class GlobalRecordsGuard {
  public:
    enum class Start {
        AsFound, // the records stay as they were
        Cleared, // every record starts zeroed, as at program start
    };
    explicit GlobalRecordsGuard(Start start = Start::AsFound);
    // Writes back every saved record; the buffer pointers inside them follow
    // the port buffers held at that moment, never stale ones.
    ~GlobalRecordsGuard();
    GlobalRecordsGuard(const GlobalRecordsGuard&) = delete;
    GlobalRecordsGuard& operator=(const GlobalRecordsGuard&) = delete;

    // Zeroes every record again, as a Cleared start does, for a test that
    // starts over; what was saved at the start stays saved.
    void Clear();

    // One more global (a program's own tables, a layer's switch), saved now
    // and put back with the rest. It is not cleared.
    template <class T> void Keep(T& global) {
        static_assert(std::is_trivially_copyable_v<T>, "only plain records are saved as bytes");
        Save(&global, sizeof global);
    }

  private:
    struct Saved {
        void* at;
        std::vector<std::byte> bytes;
    };
    void Save(void* at, std::size_t size);
    std::vector<Saved> saved_;
};

} // namespace qd::test
