// The diagnostic firmware's flash-interface tasks on the simulated drive.
//
//   0x55 / 0xDE  ZQ calibration   1 sector: 32 non-zero bytes (zero when
//                                 SetZqZero)
//   0x57         VREF             3 mode, 4 value; 1 sector of data. Mode 0
//                                 sets the read VREF, 1 the write VREF, 2 the
//                                 read VREF per channel (u32 x 8 in the data),
//                                 3 the write VREF per die (u32 x 128); mode 4
//                                 trains: busy, then result task 4 = one VREF
//                                 window per die.
//   0x54         LCDL             4 direction (0 read, 1 write), 13 final;
//                                 busy, then result task 0 or 1: per die slot
//                                 (channel x 16 + LUN x CEs + CE) a delay
//                                 window {start, end} that depends on the
//                                 VREF in force for that die, 0xFFFF/0xFFFF
//                                 where the VREF leaves no window, 0/0 for
//                                 slots without a die; bytes 512.. the timing
//                                 pair {a, b} of each channel.
//   0x53         BDL              3..6 loop, 7 selector; busy, then result
//                                 task 2 (16 sectors, a pattern of the
//                                 selector).
//   0x58         write_lcdl_result 3 direction; 4 sectors of chosen values,
//                                 kept (LastValues).
//   0x56 / 0xDF  Get_Result       3 task: a finished task's result (fails
//                                 while busy or for a task that never ran).
//   0xE3         GetLog           3 log number: log 0 (8 sectors).
// A task keeps the status sector busy (0xAA) for SetTaskBusyMs on the
// platform clock, then answers 1, or the status of an injected task error.
// Refusals, broken answers and hangs of single commands come from the fault
// plan (vendor codes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qd::sim {

class NvmeController;

enum class CalTask : uint8_t { Vref, LcdlRead, LcdlWrite, Bdl };
enum class CalTaskFault : uint8_t {
    None,
    ErrorStatus, // finishes with status 2
    NeverDone,   // stays busy
};

struct CalibrationModel {
    // Settings of the model (kept across jumps).
    uint64_t taskBusyMs = 2000;
    int readOptimum = 36;  // VREF value of the widest read window
    int writeOptimum = 33; // and of the widest write window
    int widestWindow = 60; // delay steps at the optimum
    int lossPerVrefStep = 3;
    std::array<std::array<uint16_t, 2>, 8> timingPairs{}; // {a, b} per channel; defaults {2, 5}
    bool zqZero = false;
    std::map<CalTask, CalTaskFault> faults;
    // Windows forced for a die slot (channel x 16 + die), whatever the VREF.
    std::map<int, std::pair<uint16_t, uint16_t>> readWindows, writeWindows, vrefWindows;
    // VREF values at which a die slot (or every slot: -1) has no window.
    std::map<int, std::vector<int>> readGaps, writeGaps;
    std::vector<uint8_t> gdpLog; // log 0; a built-in text when empty

    // State of the running diagnostic firmware (cleared at every jump).
    struct Run {
        std::optional<int> readVref, writeVref;
        std::array<std::optional<int>, 8> channelReadVref{};
        std::array<std::optional<int>, 128> dieWriteVref{};
        std::map<uint8_t, std::vector<uint8_t>> results;
        std::map<uint8_t, std::vector<uint8_t>> lastValues; // by direction
        std::vector<int> readVrefsTried, writeVrefsTried;   // VREF of each LCDL task
        int tasksStarted = 0;
    } run;

    CalibrationModel();
};

void InstallCalibrationTasks(NvmeController& ctrl);

// The slot of a die in the task results (channel x 16 + slot): LUN x CEs + CE.
int CalDieSlot(int ce, int lun, int ces);

} // namespace qd::sim
