/*
 * Runs production items on a drive's DRAM and user data area. Both DRAM tests share one routine
 * that starts the test, polls it and judges the status bytes. The read and write items build their
 * data from LBA and word index, and put a short record at the start of the same buffer when a
 * command or comparison fails. VP_PROC_RWTest joins these steps in the system firmware: a bridge
 * port gets spread test points, a trim and, if needed, a sanitize, while other ports get one test
 * at LBA 0 and VP_PROC_SetSE.
 */
#include "qdlib/proc/rw_items.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/item_helpers.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

using namespace qd::proc;
using namespace qd::proc::items;
using qd::GetLe16;
using qd::GetLe64;
using qd::PutLe32;
using qd::PutLe64;

constexpr uint32_t kSector = 512;
constexpr uint32_t kStatusBytes = 4096;
constexpr uint32_t kRangeBytes = 16, kRangeListBytes = 4096;
constexpr uint32_t kSanitizeLogWords = 256; // 1,024 bytes

uint64_t Lba(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}
uint32_t Low(uint64_t lba) {
    return static_cast<uint32_t>(lba);
}
uint32_t High(uint64_t lba) {
    return static_cast<uint32_t>(lba >> 32);
}

// Stores little-endian 32-bit words from byte 0 without checking the size. The longest record has
// six fields, 24 bytes, which is why the callers ask Fits for that minimum even for a tiny
// transfer.
void Record(std::span<uint8_t> buffer, std::initializer_list<uint32_t> fields) {
    size_t at = 0;
    for (uint32_t f : fields) {
        PutLe32(&buffer[at], f);
        at += 4;
    }
}

// The index runs on through the whole transfer, 256 words a sector, so the second sector starts at
// index 256 and not at 0.
void FillPattern(std::span<uint8_t> buffer, uint32_t sectors, uint64_t lba) {
    for (uint32_t i = 0; i < sectors * (kSector / 2); ++i)
        qd::PutLe16(&buffer[2 * i], PatternWord(lba, i));
}

// The first word that differs from the pattern, or -1.
int64_t FirstDifference(std::span<const uint8_t> buffer, uint32_t sectors, uint64_t lba) {
    for (uint32_t i = 0; i < sectors * (kSector / 2); ++i)
        if (GetLe16(&buffer[2 * i]) != PatternWord(lba, i)) return i;
    return -1;
}

bool IsBridgePort(uint8_t port) {
    return qd::transport::IsBridgeKind(qd::transport::PortCarrierKind(port));
}

// Both DRAM tests: the start, the poll and the verdict.
struct DramTestForm {
    const char* name;     // "DRAM Test" / "DRAM Tool Test"
    const char* function; // for the time-out line
    uint32_t pollMs;
    uint32_t pollsPerUnit; // the limit counts units of this many polls
};

// Only a test that ended with a bad verdict puts its two status bytes into errorBuffer. A refused
// command, a failed wait or a time-out returns false without writing there.
bool RunDramTest(uint8_t port, std::span<uint8_t> errorBuffer, std::span<uint8_t> status,
                 const DramTestForm& f) {
    if (!Fits(status, kStatusBytes, f.function) || !Fits(errorBuffer, 2, f.function)) return false;
    const AP_INI_STATE& s = AP_INIState;
    if (VC_GDP_CmdDramTest(port, s.bDramProfile, static_cast<uint16_t>(s.dwDramSize)) != VC_OK) return false;
    const uint32_t limit = DramTimeOutPolls(s.dwDramSize);
    if (!Wait(port, kDramStartMs)) return false;
    uint8_t st = 0;
    for (uint64_t counter = 0;; ++counter) {
        // Cleared before each poll so that the verdict cannot come from an earlier answer.
        std::fill_n(status.begin(), kStatusBytes, 0);
        const uint8_t ret = VC_GDP_CmdGetReturn(port, &st, status.data());
        if (ret != VC_OK) {
            DebugTrace("######### - [%d]%s - VC_GDP_CmdGetReturn Fail!\n", port, f.name);
            return false;
        }
        if (st != GDP_STATUS_BUSY) break;
        // A DRAM size of 300 gives a limit of 10: with one poll per unit the time-out falls at
        // counter 11, with three at counter 33. Polls are counted, not elapsed time.
        if (counter / f.pollsPerUnit > limit) {
            DebugTrace("FileName = %s, Function = %s, Line = %d, nRet = %d, Counter > wTimeOutThreshold \r\n",
                       "V_Proc", f.function, __LINE__, ret);
            return false;
        }
        if (!Wait(port, f.pollMs)) return false;
    }
    if (status[1] == 1) {
        DebugTrace("######### - [%d]%s Success!\n", port, f.name);
        return true;
    }
    DebugTrace("######### - [%d]%s Fail! - (%d)\n", port, f.name, status[1]);
    errorBuffer[0] = status[0];
    errorBuffer[1] = status[1];
    return false;
}

// Reads the 128 sectors at every tested LBA: a word that is not zero in the
// pattern and still holds it was neither trimmed nor sanitized.
bool RangesCleared(uint8_t port, std::span<uint8_t> buffer, const std::vector<uint64_t>& lbas,
                   const char* line) {
    for (uint64_t lba : lbas) {
        std::fill_n(buffer.begin(), kRwSectors * kSector, 0);
        // A failed read counts as not cleared, and the fill above keeps the previous LBA's data
        // out of this check.
        bool left = VC_STD_ReadSectors(port, buffer.data(), kRwSectors, Low(lba), High(lba)) != 1;
        for (uint32_t i = 0; !left && i < kRwSectors * (kSector / 2); ++i) {
            const uint16_t expected = PatternWord(lba, i);
            // A pattern word of zero looks the same as a cleared one, so it is skipped. A single
            // nonzero word still in place is enough to fail.
            left = expected != 0 && GetLe16(&buffer[2 * i]) == expected;
        }
        if (left) {
            DebugTrace("%s", line);
            return false;
        }
    }
    return true;
}

} // namespace

namespace qd::proc {
// Integer division: 2048 gives 68, and a size below 30 gives 0, which still lets the first busy
// poll pass.
uint32_t DramTimeOutPolls(uint32_t dramSize) {
    return dramSize / 30;
}
} // namespace qd::proc

bool VP_PROC_DramTest(uint8_t port, std::span<uint8_t> errorBuffer, std::span<uint8_t> status) {
    DebugTrace("######### - [%d]VP_PROC_DramTest\n", port);
    return RunDramTest(port, errorBuffer, status, {"DRAM Test", "VP_PROC_DramTest", kDramPollMs, 1});
}

// data has two uses: the two status bytes of a failed test, or 4 KB read from kDramToolRam after a
// pass. Its size is checked before the test starts.
bool VP_PROC_DramToolTest(uint8_t port, std::span<uint8_t> data, std::span<uint8_t> status) {
    DebugTrace("######### - [%d]VP_PROC_DramToolTest\n", port);
    if (!Fits(data, 8 * kSector, "VP_PROC_DramToolTest") ||
        !RunDramTest(port, data, status, {"DRAM Tool Test", "VP_PROC_DramToolTest", kDramToolPollMs, 3}))
        return false;
    if (VC_LDR_CmdReadRam(port, data.data(), 8, kDramToolRam, 0) != VC_OK) {
        DebugTrace("######### - [%d]DRAM Tool Test VC_LDR_CmdReadRam Fail!\n", port);
        return false;
    }
    return true;
}

// The record on failure holds the code and both LBA halves; for a difference the expected word,
// the word read and its index follow. Bad arguments and a failed wait return false without a
// record. Counts above 65,535 are refused because the commands are given a 16-bit count.
bool VP_WRTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba, uint32_t lbaHigh) {
    if (!Fits(buffer, std::max<size_t>(size_t{sectors} * kSector, 24), "VP_WRTest") || sectors == 0 ||
        sectors > 0xFFFF)
        return false;
    const uint64_t at = Lba(lba, lbaHigh);
    FillPattern(buffer, sectors, at);
    if (VC_STD_WriteSectors(port, buffer.data(), static_cast<uint16_t>(sectors), lba, lbaHigh) != 1) {
        Record(buffer, {RW_WRITE_FAILED, lba, lbaHigh});
        return false;
    }
    // Removes the pattern just written, so the comparison judges what the read delivered. Ports
    // behind a bridge are also flushed before the settling wait.
    std::fill_n(buffer.begin(), size_t{sectors} * kSector, 0);
    if (IsBridgePort(port) && VC_STD_Flush(port) != 1) {
        Record(buffer, {RW_FLUSH_FAILED, lba, lbaHigh});
        return false;
    }
    if (!Wait(port, kRwSettleMs)) return false;
    if (VC_STD_ReadSectors(port, buffer.data(), static_cast<uint16_t>(sectors), lba, lbaHigh) != 1) {
        Record(buffer, {RW_READ_FAILED, lba, lbaHigh});
        return false;
    }
    const int64_t i = FirstDifference(buffer, sectors, at);
    if (i < 0) return true;
    // Taken before Record overwrites the first 24 bytes: word 2, for example, lies at bytes 4 and
    // 5, where the low LBA goes.
    const uint16_t read = GetLe16(&buffer[2 * static_cast<size_t>(i)]);
    Record(buffer, {RW_DATA_DIFFERS, lba, lbaHigh, PatternWord(at, static_cast<uint32_t>(i)), read,
                    static_cast<uint32_t>(i)});
    return false;
}

// A refused write leaves only zeros in the buffer and no record, so callers cannot take an error
// code from it.
bool VP_WriteZeroSectors(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba,
                         uint32_t lbaHigh) {
    if (!Fits(buffer, size_t{sectors} * kSector, "VP_WriteZeroSectors") || sectors == 0 || sectors > 0xFFFF)
        return false;
    std::fill_n(buffer.begin(), size_t{sectors} * kSector, 0);
    return VC_STD_WriteSectors(port, buffer.data(), static_cast<uint16_t>(sectors), lba, lbaHigh) == 1;
}

bool VA_W_Zero(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba) {
    return VP_WriteZeroSectors(port, buffer, sectors, lba, 0);
}

// Only writes. A later VP_RTest from the same start LBA, with no more sectors, can check the data.
bool VP_WTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint64_t lba) {
    DebugTrace("######### - VP_WTest - dwSectorCount %u, dwLBA %llu\n", sectors,
               static_cast<unsigned long long>(lba));
    if (!Fits(buffer, std::max<size_t>(size_t{sectors} * kSector, 12), "VP_WTest") || sectors == 0 ||
        sectors > 0xFFFF)
        return false;
    FillPattern(buffer, sectors, lba);
    if (VC_STD_WriteSectors(port, buffer.data(), static_cast<uint16_t>(sectors), Low(lba), High(lba)) == 1)
        return true;
    // Else the error slot would keep the pattern as if it were a record.
    Record(buffer, {RW_WRITE_FAILED, Low(lba), High(lba)});
    return false;
}

// The expected words are rebuilt from the start LBA with the index at 0, so a read must begin
// where the pattern's write began. Unlike VP_WRTest it neither flushes nor waits.
bool VP_RTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint64_t lba) {
    DebugTrace("######### - VP_RTest - dwSectorCount %u, dwLBA %llu\n", sectors,
               static_cast<unsigned long long>(lba));
    if (!Fits(buffer, std::max<size_t>(size_t{sectors} * kSector, 24), "VP_RTest") || sectors == 0 ||
        sectors > 0xFFFF)
        return false;
    std::fill_n(buffer.begin(), size_t{sectors} * kSector, 0);
    if (VC_STD_ReadSectors(port, buffer.data(), static_cast<uint16_t>(sectors), Low(lba), High(lba)) != 1) {
        Record(buffer, {RW_READ_FAILED, Low(lba), High(lba)});
        return false;
    }
    const int64_t i = FirstDifference(buffer, sectors, lba);
    if (i < 0) return true;
    const uint16_t read = GetLe16(&buffer[2 * static_cast<size_t>(i)]);
    Record(buffer, {RW_DATA_DIFFERS, Low(lba), High(lba), PatternWord(lba, static_cast<uint32_t>(i)), read,
                    static_cast<uint32_t>(i)});
    return false;
}

bool VP_PROC_SetSE(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - VP_PROC_SetSE\n");
    return Fits(buffer, kStatusBytes, "VP_PROC_SetSE") && VC_PROC_SetSE(port, buffer.data()) == VC_OK;
}

// True means that the drive accepted the command, not that the erase has ended; VP_PROC_RWTest
// polls the log for that.
bool VP_Sanitize(uint8_t port, uint8_t action) {
    DebugTrace("######### - VP_Sanitize\n");
    return VC_STD_Sanitize(port, action) == 1;
}

bool VP_DataSet_Management(uint8_t port, std::span<uint8_t> payload, uint32_t attribute, uint32_t ranges) {
    DebugTrace("######### - VP_DataSet_Management\n");
    if (ranges == 0 || ranges > kRangeListBytes / kRangeBytes ||
        !Fits(payload, kRangeListBytes, "VP_DataSet_Management"))
        return false;
    return VC_STD_DataSetManagement(port, payload.data(), attribute, ranges) == 1;
}

// errorDetail is set by a failed jump and by a failed pattern test; the other failures return
// false without touching it. out is reused by each step, so the record must be read before the
// next one runs.
bool VP_PROC_RWTest(uint8_t port, std::span<uint8_t> out, int* errorDetail) {
    DebugTrace("######### - [%d]VP_PROC_RWTest\n", port);
    if (port >= MAX_PORTS || !Fits(out, kRwSectors * kSector, "VP_PROC_RWTest")) return false;
    std::array<uint8_t, 4096> identify{};
    if (!VP_JumpToSystem(port, identify.data())) {
        SetErrorDetail(errorDetail, DETAIL_RW_JUMP);
        return false;
    }
    const uint32_t capacityMB = VP_GetCapacityMB(port);
    AP_Instance[port].dwCapacityMB = capacityMB;
    // A drive whose capacity cannot be read has nothing to test: a pass would be empty.
    if (capacityMB == 0) {
        DebugTrace("######### - [%d]VP_PROC_RWTest - no capacity\n", port);
        return false;
    }
    // The step limits the test to 16 points at most: 524,288 MB is 512 GB with a step of 33, so
    // gigabytes 0, 33 and so on up to 495 are tested.
    const uint32_t gigabytes = capacityMB / 1024, step = capacityMB / 16384 + 1;
    const uint64_t intervalLba = uint64_t{step} * kLbasPerGb;
    DebugTrace("######### - wCapacityGB is %u\n", gigabytes);
    DebugTrace("######### - ucInterval is %u\n", step);
    DebugTrace("######### - dwIntervalLBA is %llu\n", static_cast<unsigned long long>(intervalLba));
    if (!Wait(port, kRwStartMs)) return false;

    auto wrTest = [&](uint64_t lba) {
        if (VP_WRTest(port, out, kRwSectors, Low(lba), High(lba))) return true;
        SetErrorDetail(errorDetail, static_cast<uint8_t>(qd::GetLe32(out.data())));
        return false;
    };
    // Ports without a bridge end in this branch, with no trim and no sanitize.
    if (!IsBridgePort(port)) {
        if (!wrTest(0)) return false;
        if (!VP_PROC_SetSE(port, out)) {
            DebugTrace("######### - VP_PROC_SetSE Fail\n");
            return false;
        }
        return true;
    }
    // Gigabyte 0 is tested on a drive of less than one gigabyte too.
    std::vector<uint64_t> lbas;
    for (uint32_t g = 0; g < std::max<uint32_t>(gigabytes, 1); g += step) {
        const uint64_t lba = uint64_t{g} * kLbasPerGb;
        DebugTrace("######### - VP_PROC_RWTest - wGB_No is %u, dwStartLBA is %llu\n", g,
                   static_cast<unsigned long long>(lba));
        if (!wrTest(lba) || !Wait(port, kRwSettleMs)) return false;
        if (!VP_WriteZeroSectors(port, out, kRwSectors, Low(lba), High(lba)) || !Wait(port, kRwSettleMs))
            return false;
        lbas.push_back(lba);
    }
    // The trim: NVMe Dataset Management ranges {u32 attributes, u32 blocks, u64 LBA}.
    std::array<uint8_t, kRangeListBytes> ranges{};
    const size_t count = std::min<size_t>(lbas.size(), kRangeListBytes / kRangeBytes);
    for (size_t k = 0; k < count; ++k) {
        DebugTrace("######### - VP_DataSet_Management - wGB_No is %u, dwStartLBA is %llx\n",
                   static_cast<uint32_t>(lbas[k] / kLbasPerGb), static_cast<unsigned long long>(lbas[k]));
        // Range 2 has its block count at byte 36 and its LBA at byte 40; its attributes at bytes
        // 32 to 35 stay zero from the initialisation.
        PutLe32(&ranges[kRangeBytes * k + 4], kRwSectors);
        PutLe64(&ranges[kRangeBytes * k + 8], lbas[k]);
    }
    const bool trimmed = VP_DataSet_Management(port, ranges, kTrimAttribute, static_cast<uint32_t>(count));
    // A refused trim does not fail the item: like a failed check it leads on to the sanitize,
    // which then decides. A trim that passes the check ends the item here.
    if (!trimmed) DebugTrace("######### - VP_DataSet_Management Fail\n");
    if (trimmed && RangesCleared(port, out, lbas, "######### - 1 - Check Trim Or Sanitize Fail!\n"))
        return true;

    DebugTrace("######### - Sanitize erase\n");
    if (!VP_Sanitize(port, kSanitizeBlockErase)) {
        DebugTrace("######### - Sanitize erase Fail\n");
        return false;
    }
    // Serves poll 0; later polls wait inside the loop, so no log read follows the one before it
    // without a pause.
    if (!Wait(port, kSanitizePollMs)) return false;
    bool done = false;
    std::array<uint8_t, 4096> log{};
    for (int poll = 0; poll < kSanitizePolls && !done; ++poll) {
        if (poll > 0 && !Wait(port, kSanitizePollMs)) return false;
        log.fill(0);
        if (VC_STD_GetLogPage(port, log.data(), qd::kNvmeLogSanitizeStatus, kSanitizeLogWords) != 1) {
            DebugTrace("######### - Sanitize erase status Fail\n");
            return false;
        }
        // This value ends the polling but is not taken as the verdict, which comes from
        // RangesCleared afterwards. A log that cannot be read fails the item at once.
        done = GetLe16(&log[qd::nvme_sanitize_log::SPROG]) == qd::nvme_sanitize_log::kNoProgress;
    }
    if (!done) {
        DebugTrace("######### - Sanitize erase Over Time!\n");
        return false;
    }
    DebugTrace("######### - Sanitize erase Pass\n");
    return RangesCleared(port, out, lbas, "######### - 2 - Check Trim Or Sanitize Fail!\n");
}

// The clear command's own result is not looked at; the counters read back from the SMART log
// decide. If one is not zero, the page stays in buffer for the caller.
bool VP_PROC_ClearSMARTInfo(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - [%d]VP_PROC_ClearSMARTInfo\n", port);
    if (!Fits(buffer, kStatusBytes, "VP_PROC_ClearSMARTInfo")) return false;
    std::array<uint8_t, 4096> identify{};
    if (!VP_JumpToSystem(port, identify.data())) {
        DebugTrace("######### - [%d]VP_JumpToSystem Fail!\n", port);
        return false;
    }
    VC_ClearSmartAttr(port);
    std::fill_n(buffer.begin(), kStatusBytes, 0);
    if (!VP_GetLogPage(port, buffer.data(), qd::kNvmeLogSmart)) return false;
    using namespace qd::nvme_smart;
    // Fields outside this list, such as the temperature, have no influence on the result.
    for (size_t at : {DATA_UNITS_READ, DATA_UNITS_WRITTEN, BUSY_TIME, POWER_CYCLES, POWER_ON_HOURS,
                      UNSAFE_SHUTDOWNS, MEDIA_ERRORS, ERROR_ENTRIES})
        if (GetLe64(&buffer[at]) != 0) return false;
    return true;
}
