// The class report a production tool sends to an outside line tool's socket:
// one record per connection, the receiver closes the connection once it has
// handled it.
#pragma once

#include <cstdint>

namespace line_tool_wire {
constexpr uint32_t BIN_CLASS_TAG = 0xA234; // u32 LE at 0
constexpr int TAG_AT = 0;
constexpr int LENGTH_AT = 4;               // u32 LE: the count of class bytes
constexpr int CLASS_AT = 8;
constexpr int CLASS_BYTES = 8;             // one per slot, 0xFF: no drive
constexpr int RECORD_BYTES = CLASS_AT + CLASS_BYTES;
} // namespace line_tool_wire
