// Test seam of the port-buffer allocation: lets a test make the n-th
// allocation fail to check that start-up reports it and gives back the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qd::records {

using BufferAllocator = std::function<std::unique_ptr<uint8_t[]>(std::size_t size)>;

// nullptr restores the default allocator (uninitialised memory, so untouched
// pages cost nothing).
void SetPortBufferAllocator(BufferAllocator allocator);

// Bytes the allocation takes in all.
std::size_t PortBufferBytes();

} // namespace qd::records
