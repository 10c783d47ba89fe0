// libFuzzer target: the power board's replies. Byte 0 is the command the
// reply answers; the rest is the reply as read, of any length, in a buffer
// of exactly that size. The check stores presence, plug flags or currents
// into the run record when the reply passes.
#include <cstddef>
#include <cstdint>
#include <vector>

#if QD_FUZZ_PROGRAMS
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/zedivo_board.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
#if QD_FUZZ_PROGRAMS
    if (size < 1 || size > 4096) return 0;
    static AUTO_MP_INFO info{};
    Init_Auto_MP_Info(info);
    const std::vector<uint8_t> reply(data + 1, data + size);
    Check_Stm32_CMD(info, reply.data(), static_cast<int>(reply.size()), data[0]);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
