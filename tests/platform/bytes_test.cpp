/*
 * Runs a table of put and get pairs, little-endian at 16, 32 and 64 bits and big-endian at 16 and
 * 32, through one loop that compares the buffer with hand-written bytes, so a pair that is wrong
 * in the same way on both sides still fails.
 */
#include "qdlib/platform/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// Each writer puts its value at an odd offset, in its byte order, and
// touches no byte beside it; the matching reader gives the value back.
TEST(ByteOrder, WritersPutEachByteInItsPlaceAndReadersAgree) {
    struct Case {
        const char* name;
        // Every width travels as uint64_t and is narrowed inside the lambda; lambdas without
        // captures convert to these plain function pointers, so one table serves all widths.
        void (*put)(uint8_t*, uint64_t);
        uint64_t (*get)(const uint8_t*);
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"PutLe16", [](uint8_t* p, uint64_t v) { qd::PutLe16(p, static_cast<uint16_t>(v)); },
         [](const uint8_t* p) -> uint64_t { return qd::GetLe16(p); }, 0xA1B2, {0xB2, 0xA1}},
        {"PutLe32", [](uint8_t* p, uint64_t v) { qd::PutLe32(p, static_cast<uint32_t>(v)); },
         [](const uint8_t* p) -> uint64_t { return qd::GetLe32(p); }, 0xA1B2C3D4, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"PutLe64", [](uint8_t* p, uint64_t v) { qd::PutLe64(p, v); },
         [](const uint8_t* p) -> uint64_t { return qd::GetLe64(p); }, 0x0102030405060708ULL,
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"PutBe16", [](uint8_t* p, uint64_t v) { qd::PutBe16(p, static_cast<uint16_t>(v)); },
         [](const uint8_t* p) -> uint64_t { return qd::GetBe16(p); }, 0xA1B2, {0xA1, 0xB2}},
        {"PutBe32", [](uint8_t* p, uint64_t v) { qd::PutBe32(p, static_cast<uint32_t>(v)); },
         [](const uint8_t* p) -> uint64_t { return qd::GetBe32(p); }, 0xA1B2C3D4, {0xA1, 0xB2, 0xC3, 0xD4}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 12> buffer;
        buffer.fill(0xEE);
        c.put(buffer.data() + 3, c.value);
        for (size_t i = 0; i < buffer.size(); ++i) {
            // A two-byte value fills indices 3 and 4, so 0 to 2 and 5 to 11 must keep the 0xEE
            // fill; the eight-byte value ends at 10, which leaves 11 to catch an overrun.
            const bool inside = i >= 3 && i < 3 + c.bytes.size();
            EXPECT_EQ(buffer[i], inside ? c.bytes[i - 3] : 0xEE) << c.name << " byte " << i;
        }
        EXPECT_EQ(c.get(buffer.data() + 3), c.value) << c.name;
    }
}

} // namespace
