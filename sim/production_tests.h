// The simulated drive's answers to the production test items: in the
// diagnostic firmware
//   0x05 / 0xD3  flash module scan  byte 8 channels, 9 banks (CEs), from 132
//                                   one presence byte per die (channel x 4 +
//                                   bank, 1 = fitted), from the NAND geometry
//                                   unless the model overrides it
//   0x3B / 0xD5  auto detect        the flash module record: 0..5 the flash
//                                   id of die (0, 0), 6..7 flashIdTail, the
//                                   scan's bytes 8 and 9 and its die status
//                                   (132..163), 11..14 the FW bank set and
//                                   15..22 the FW channel set (the used banks
//                                   and channels in order, 0xFF after the
//                                   last, unless set), 37..44 dqMirroring,
//                                   68..131 32 {CE, channel} pairs naming
//                                   the failing dies (failingDies in order;
//                                   0xFF 0xFF for every unused pair)
//   0x21 / 0xDB  flash diagnostic   3 item, 6 value: byte 0 of the answer is
//                                   the item's result (1 pass, 0 fail)
//   0x4B         NAND times         3 channel, 4 CE, 5 LUN, 6..7 block (BE):
//                                   u32 LE program, read and erase time (us)
//   0x4A         DRAM test          3..4 profile, 5..6 size (BE): busy for
//                                   dramTestMs, then status {1, dramResult}
// and in the system firmware
//   0x40         clear S.M.A.R.T.   data units, power cycles and hours,
//                                   unsafe shutdowns, media and error-log
//                                   counts become zero (host command counts
//                                   stay)
//   0x42         secure erase       the namespace reads zero afterwards
//   0x05         device info        3 mode; the data sector: 4..23 serial,
//                                   24..31 firmware revision, 32..71 model
//                                   (each up to its first zero, trailing
//                                   blanks dropped), 96..107 six u16 LE IDs
//                                   (PCI vendor, device, subsystem vendor,
//                                   subsystem, NVMe vendor, NVMe subsystem
//                                   vendor). Mode bits 1 serial, 2 firmware,
//                                   4 model, 0x20 IDs select what Identify
//                                   reports from then on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace qd::sim {

class NvmeController;

struct ProductionTestModel {
    // Flash module scan: overrides of the geometry's channel and CE count,
    // and dies the scan reports absent (channel, CE).
    std::optional<uint8_t> scanChannels, scanBanks;
    std::set<std::pair<uint8_t, uint8_t>> absentDies;
    // Auto detect: ID bytes 7 and 8, the FW bank and channel sets (unset:
    // from the channel and bank counts), the DQ mirroring value per channel.
    std::array<uint8_t, 2> flashIdTail{};
    std::optional<std::array<uint8_t, 4>> fwBankSet;
    std::optional<std::array<uint8_t, 8>> fwChannelSet;
    std::array<uint8_t, 8> dqMirroring{};
    // Dies the auto detect reports failing, (channel, CE), at most 32 listed.
    std::vector<std::pair<uint8_t, uint8_t>> failingDies;
    // Flash diagnostic 0x21: answer byte per item (missing: 1), and what the
    // host sent, in order.
    std::map<uint8_t, uint8_t> diagnosticResult;
    std::vector<std::pair<uint8_t, uint8_t>> diagnostics; // (item, value)
    // NAND times {program, read, erase} in microseconds, per die (channel,
    // CE, LUN) or the default.
    std::array<uint32_t, 3> nandTimes{1500, 60, 4000};
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::array<uint32_t, 3>> dieNandTimes;
    int nandTimeReads = 0;
    // DRAM test: busy time, then status byte 1.
    uint64_t dramTestMs = 9000;
    uint8_t dramResult = 1;
    std::pair<uint16_t, uint16_t> lastDramTest{}; // (profile, size)
    int dramTests = 0;
    // S.M.A.R.T. clear: false makes the drive accept it and clear nothing.
    bool smartClearWorks = true;
    int smartClears = 0;
    // Secure erase: false makes the drive accept it and erase nothing.
    bool secureEraseWorks = true;
    int secureErases = 0;
    // Device info: the sectors received and their mode bytes, in order.
    std::vector<std::vector<uint8_t>> deviceInfoBlocks;
    std::vector<uint8_t> deviceInfoModes;
};

void InstallProductionTests(NvmeController& ctrl);

} // namespace qd::sim
