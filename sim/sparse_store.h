// A byte space of fixed size of which only written parts take room: the
// namespace of a simulated drive and its controller RAM. Kept in memory, or
// in a sparse file when the drive must outlive the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::sim {

class SparseStore {
  public:
    virtual ~SparseStore() = default;

    static std::unique_ptr<SparseStore> InMemory(uint64_t size);
    // A sparse file, created when missing and sized to `size`; nullptr with
    // error set when it cannot be opened.
    static std::unique_ptr<SparseStore> InFile(const std::string& path, uint64_t size, std::string& error);

    uint64_t Size() const { return size_; }
    // Out-of-range requests fail and touch nothing; unwritten bytes read 0.
    bool Read(uint64_t offset, std::span<uint8_t> out);
    bool Write(uint64_t offset, std::span<const uint8_t> in);
    // The range reads as zeros afterwards.
    bool Discard(uint64_t offset, uint64_t length);
    bool Contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

  protected:
    explicit SparseStore(uint64_t size) : size_(size) {}
    virtual bool DoRead(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual bool DoWrite(uint64_t offset, std::span<const uint8_t> in) = 0;
    virtual bool DoDiscard(uint64_t offset, uint64_t length) = 0;

  private:
    uint64_t size_;
};

} // namespace qd::sim
