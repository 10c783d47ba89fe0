// The sorting result window's analysis of one drive, without any window:
// every present die's result block is read through a page reader, decoded
// into one result record (per-die summaries, the drive verdict, the run
// settings, the bad-block, error and error-bit lists) and, with [RDT]
// SaveResultLog 1, written as a "Sorting_Log/" run folder.
//
// The reads go through ResultPageReader, so the same parse runs on a drive
// (VP_ReadPage), on the simulated world and on pages held in memory (tests,
// fuzzing). Nothing here opens a message box: what the operator must see is
// collected in the record and shown by the window after the parse.
#pragma once

#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/rdt_result_pages.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rdt {

// ------------------------------------------------------------------ records

// The per-die result record. A raw result file keeps its first 94 bytes
// (PutRawHeader/GetRawHeader); the window's DieSummary elements carry the
// die's read-retry count besides (98 bytes in all), which no file holds.
constexpr std::size_t RAW_HEADER_BYTES = 94;
constexpr std::size_t RAW_HEADER_SN_BYTES = 54;
struct RDT_RAW_HEADER {
    uint8_t ucChannel = 0;
    uint8_t ucBankLun = 0; // the raw file's bank byte; the die record's byte 0 in DieSummary
    uint8_t ucLun = 0;
    uint16_t wTotalBad = 0;
    uint16_t wEraseFail = 0;
    uint16_t wProgramFail = 0;
    uint16_t wEccFail = 0;
    uint16_t wFactoryBad = 0;
    std::array<uint16_t, 8> wPlaneBad{};
    uint8_t ucFailFlags = 0; // 0 pass; 0xFF no usable result
    uint8_t ucEraseSLC = 0;
    uint8_t ucErase = 0;
    uint16_t wProgSLC = 0;
    uint16_t wReadSLC = 0;
    uint16_t wProg = 0;
    uint16_t wRead = 0;
    std::array<char, RAW_HEADER_SN_BYTES> sSN{}; // not always NUL-terminated
    uint32_t dwRetryCount = 0;                   // DieSummary only
    bool operator==(const RDT_RAW_HEADER&) const = default;
};
// Fail flags of a die the walk found without a usable result block.
constexpr uint8_t DIE_NO_RESULT = 0xFF;

// The serial text of a raw header: up to its first NUL, at most 54 bytes.
std::string RawHeaderSn(const RDT_RAW_HEADER& h);
void PutRawHeader(const RDT_RAW_HEADER& h, std::span<uint8_t, RAW_HEADER_BYTES> out);
RDT_RAW_HEADER GetRawHeader(std::span<const uint8_t, RAW_HEADER_BYTES> in);

// One bad-block entry of a die-info directory entry's pages.
struct _FactoryBadMessage {
    uint32_t dwIndex = 0; // within its die and page type, from 0
    uint8_t ucChannel = 0, ucBank = 0, ucLun = 0;
    uint16_t wBlockUnit = 0;
    std::array<uint8_t, 8> ucPlane{}; // 1: plane bad
    bool operator==(const _FactoryBadMessage&) const = default;
};

// The "Lun" cell of the window's bad-block lists: "%d(%d)" of the entry's
// bank index (LUN x MaxPhyBank + bank) and its LUN.
std::string BbLunCell(const _FactoryBadMessage& m, unsigned banks);

// Maximum error bits shown for records that carry none.
constexpr uint8_t NO_MAX_ERROR_BITS = 238;
// A plane block of an error record whose plane did not fail. Block numbers
// are kept whole: unit x planes + p passes 0xFFFF on a wide flash.
constexpr uint32_t NO_PLANE_BLOCK = 0xFFFFFFFF;

// One error record of the die being read.
struct _ErrorMessage {
    uint8_t ucBank = 0, ucLun = 0, ucChannel = 0;
    uint16_t wBlockUnit = 0;
    uint8_t ucPlaneMask = 0;
    std::array<uint32_t, 8> wPlaneBlock{}; // unit x planes + p, NO_PLANE_BLOCK: plane not failed
    uint8_t ucErrorType = 0;
    uint16_t wPage = 0;
    std::string sTime; // " %2.2d:%2.2d:%2.2d"
    uint8_t ucAction = 0;
    uint8_t ucMaxErrBit = NO_MAX_ERROR_BITS; // the record's only for ECC_F
    uint16_t wFailLoop = 0;
    uint8_t ucReadLoop = 0;
    uint16_t wTSAD = 0;
    bool operator==(const _ErrorMessage&) const = default;
};

constexpr int ECC_UNITS = 8;
constexpr int ECC_VALUES = 255; // error-bit values 0..254 have a counter
// One (SBU, die) of an ECC page with the parse's running counters.
struct _ECCErrorBitMessage {
    uint8_t ucChannel = 0, ucBank = 0, ucLun = 0;
    std::array<uint8_t, ECC_UNITS> aMaxErrBit{}; // 0xFF: no value
    std::array<uint16_t, ECC_VALUES> awErrBitCount{};
    bool operator==(const _ECCErrorBitMessage&) const = default;
};

// ------------------------------------------------------------------ inputs

constexpr int SORT_CHANNELS = 8;    // DieSummary channels
constexpr int SORT_BANKS = 4;       // DieSummary banks
constexpr int SORT_LUNS = 4;        // DieSummary LUNs
constexpr int SORT_BANK_INDEXES = 8; // result-block table and multi-LUN map
constexpr int SORT_PAGE_MAP = 384;

// The flash geometry the readers walk (AP_INIState and AP_FlashSet).
struct SortGeometry {
    unsigned channels = 0;   // MaxPhyChannel
    unsigned banks = 0;      // MaxPhyBank
    unsigned lunsPerCe = 0;  // ucDiePerCE
    unsigned planes = 0;     // ucPlanes
    unsigned blocks = 0;     // wBlocks, extended blocks included
    unsigned extendBlocks = 0;
    unsigned sectorsPerPage = 0; // a page is sectors x 512 bytes
    unsigned flashType = 0;      // ucFlashType (1: MLC)
    std::array<uint16_t, SORT_PAGE_MAP> pageMap{}; // LDBK_PAGE_MAP
    unsigned BankIndexes() const { return banks * lunsPerCe; }
    std::size_t PageBytes() const { return std::size_t{sectorsPerPage} * 512; }
};
// The current settings' geometry.
SortGeometry CurrentSortGeometry();
// Every reader here checks the geometry first: at most 8 channels, 4 banks,
// 4 LUNs and 8 bank indexes; LUNs, planes, blocks and sectors per page not 0,
// and at least as many blocks as LUNs. A message naming the value, or nullopt.
std::optional<std::string> CheckSortGeometry(const SortGeometry& g);
// The check as the readers run it: a refusal is traced and its message
// appended to messages; true when refused.
bool RefuseSortGeometry(const SortGeometry& g, std::vector<std::string>& messages);

// The settings' die maps: 0xFF marks a position without a die.
struct SortDieMaps {
    std::array<std::array<uint8_t, 4>, SORT_CHANNELS> single{};            // bOriDieMap
    std::array<std::array<uint8_t, SORT_BANK_INDEXES>, SORT_CHANNELS> multi{}; // bOriDieMapMultiLun
    // Whether (channel, bank index) holds a die: the single map with one LUN
    // per CE, else the multi-LUN map.
    bool Present(const SortGeometry& g, unsigned channel, unsigned bankIndex) const;
};
SortDieMaps CurrentSortDieMaps();

// [channel][bank index]: the result block; 0 none, 0xFFFF the die failed.
using SortResultBlocks = std::array<std::array<uint16_t, SORT_BANK_INDEXES>, SORT_CHANNELS>;
// The port's copy that the grading keeps (AP_RDT_Param.wRsltBlk[port]).
SortResultBlocks PortResultBlocks(uint8_t port);

struct SortParseSettings {
    uint8_t saveResultLog = 0; // [RDT] SaveResultLog: 1 writes the log tree
    bool dumpDebugFile = false; // [RDSetting] DumpDebugFile: raw page dumps
    bool dumpRawFile = false;   // [RDT] DumpRAWFile
    bool enEccInfo = false;     // [RDT] EnECCInfo
    bool quiet = false;         // [RDT] DisDBG_SORT: no "[SORT]" traces
    std::string toolDir;        // where "Sorting_Log/" goes, ending in '/'
    std::string snText;         // the window's serial-number text (run folder name)
    std::tm start{};            // local time of the parse (folder names)
};
SortParseSettings CurrentSortParseSettings();

// Reads one page of a result block. bankIndex = LUN x MaxPhyBank + bank.
class ResultPageReader {
  public:
    virtual ~ResultPageReader() = default;
    // buffer: the page (sectors per page x 512 bytes), cleared by the
    // caller; false when the page could not be read.
    virtual bool Read(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                      std::span<uint8_t> buffer) = 0;
    // Read options of the older result family (third option 3, not 1).
    virtual bool ReadOld(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                         std::span<uint8_t> buffer) {
        return Read(channel, bankIndex, block, physicalPage, buffer);
    }
};

// A drive on a port: VP_ReadPage (SLC options 1, 1, 1; the older family 1,
// 1, 3). Once the drive leaves a command unanswered (time-out or STOP) the
// reader stops asking it: every later read fails at once.
class PortPageReader : public ResultPageReader {
  public:
    explicit PortPageReader(uint8_t port);
    bool Read(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
              std::span<uint8_t> buffer) override;
    bool ReadOld(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
                 std::span<uint8_t> buffer) override;

  private:
    bool Gone() const;
    uint8_t port_;
    uint32_t unanswered_;
};

// Pages held in memory, keyed by die, block and physical page; a missing
// page does not read. Tests and fuzzers use it.
class MemoryPageReader : public ResultPageReader {
  public:
    void Put(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
             std::vector<uint8_t> bytes);
    bool Read(unsigned channel, unsigned bankIndex, uint16_t block, uint16_t physicalPage,
              std::span<uint8_t> buffer) override;
    unsigned reads = 0;

  private:
    std::map<std::array<unsigned, 4>, std::vector<uint8_t>> pages_;
};

// ------------------------------------------------------------------ the result

// A page that could not be read (the window reports the info-page ones).
struct SortReadFailure {
    uint8_t channel = 0, bankIndex = 0;
    uint16_t block = 0;
    uint16_t logicalPage = 0;
    uint16_t physicalPage = 0; // 0xFFFF: beyond the page map, not asked
    bool operator==(const SortReadFailure&) const = default;
};

// A die's bad-block list of one page type as its file shows it: the
// entries of the die's last directory entry of that type.
struct SortDieLists {
    bool factoryWritten = false, allWritten = false; // a directory entry of the type was read
    std::vector<_FactoryBadMessage> factory, all;
    std::vector<uint8_t> eccDump; // collected ECC bytes (DumpRAWFile and EnECCInfo)
    bool eccDumpWritten = false;
};

struct SortRawDump {
    std::string name; // file name in the run folder's RawData folder
    std::vector<uint8_t> bytes;
};

struct SortParseResult {
    bool geometryRefused = false; // the geometry check refused: nothing was read
    RDT_RAW_HEADER DieSummary[SORT_CHANNELS][SORT_BANKS][SORT_LUNS]{};
    RDT_RUN_SETTING runSetting{};
    bool runSettingRead = false; // an info page replaced the copy
    bool bDriveFail = true;
    bool sortingData = false;   // some present die had a result block: the drive ran sorting
    std::string rdtCodeText;    // "[R00]" or the union of the flags read, in legend order
    std::string snText;         // of the last info page read (at most 48 characters)
    std::string sRunTime;       // " %2.2d:%2.2d:%2.2d" of the last info page read
    bool runTimeRead = false;
    uint8_t temperature = 0;
    std::array<uint16_t, 8> totals{}; // of the last die-info page read (low 16 bits)
    std::vector<_FactoryBadMessage> factoryBad, testBad, allBad; // the drive's
    std::vector<_ErrorMessage> errors;
    std::vector<_ECCErrorBitMessage> eccList; // g_ECCErrorBitList
    bool eccListCut = false;                  // the collection limit was reached
    // [EccDieIndex][value]: units whose maximum error bits are value, from
    // the ECC pages that fill eccList (the ECC page's filters).
    std::array<std::array<uint16_t, ECC_VALUES>, 64> eccHistogram{};
    std::vector<SortReadFailure> readFailures;
    std::vector<std::string> messages; // for the operator, in order
    SortDieLists dieLists[SORT_CHANNELS][SORT_BANK_INDEXES];
    std::vector<SortRawDump> rawDumps;
    std::string memoLogPath; // the run's RDT_BadBlock folder, set when the log was written
};

// Whether (channel, bank index) is a present die: the map shows a die and
// its block is neither 0 nor 0xFFFF.
bool SortDiePresent(const SortGeometry& g, const SortDieMaps& maps, const SortResultBlocks& blocks,
                    unsigned channel, unsigned bankIndex);

// The parse of one drive. With saveResultLog 1 it also writes the log tree
// (WriteSortingResultLog), its messages appended to the record's.
SortParseResult ParseSortingResult(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                                   const SortResultBlocks& blocks, const SortParseSettings& settings,
                                   ResultPageReader& reader);

// The "Sorting_Log/" run folder of a parse: total result, per-die factory,
// all-bad, RDT, erase and SORT files, raw and ECC dumps. Folder failures are
// appended to result.messages; memoLogPath is set.
void WriteSortingResultLog(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                           const SortResultBlocks& blocks, const SortParseSettings& settings,
                           SortParseResult& result);

} // namespace rdt
