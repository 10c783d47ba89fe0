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

// Whether the default reservation is one mapping carved into the blocks (on,
// except under AddressSanitizer, where each block is its own allocation so
// that an overrun of one is caught). Tests switch it to check both ways; it
// applies at the next allocation.
void SetPortBufferArena(bool on);
bool PortBufferArena();

// Bytes the allocation takes in all.
std::size_t PortBufferBytes();

} // namespace qd::records
