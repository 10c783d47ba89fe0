// The NVMe wire layouts this system uses: opcodes, status values, the
// submission and completion entries, the Identify and log page fields, and
// the pages the JMS583 bridge wraps them in. The host transports and the
// simulated controller and bridges all include this header, so the two sides
// read and write one layout.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/nvme_status.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qd {

// --- opcodes -----------------------------------------------------------------

constexpr uint8_t kNvmeAdminGetLogPage = 0x02;
constexpr uint8_t kNvmeAdminIdentify = 0x06;
constexpr uint8_t kNvmeAdminSetFeatures = 0x09;
constexpr uint8_t kNvmeAdminGetFeatures = 0x0A;
constexpr uint8_t kNvmeAdminFirmwareCommit = 0x10;
constexpr uint8_t kNvmeAdminFirmwareDownload = 0x11;
constexpr uint8_t kNvmeAdminSecurityReceive = 0x82;
constexpr uint8_t kNvmeAdminSanitize = 0x84;

constexpr uint8_t kNvmeIoFlush = 0x00;
constexpr uint8_t kNvmeIoWrite = 0x01;
constexpr uint8_t kNvmeIoRead = 0x02;
constexpr uint8_t kNvmeIoDatasetManagement = 0x09;

// An opcode's two low bits name its data transfer.
constexpr uint8_t kNvmeXferMask = 0x03;
constexpr uint8_t kNvmeXferToDrive = 0x01;
constexpr uint8_t kNvmeXferFromDrive = 0x02;

// --- status values -----------------------------------------------------------
// A completion's status as Linux reports it: (SCT << 8) | SC in bits 0..10,
// then CRD (11..12), More (13) and Do Not Retry (14); no phase tag.

constexpr uint16_t NvmeSt(uint8_t sct, uint8_t sc) {
    return static_cast<uint16_t>((sct << 8) | sc);
}
constexpr uint8_t NvmeSctOf(uint16_t st) {
    return static_cast<uint8_t>((st >> 8) & 0x7);
}
constexpr uint8_t NvmeScOf(uint16_t st) {
    return static_cast<uint8_t>(st & 0xFF);
}
// StatusCodeOf and kNvmeDnr: qdlib/platform/nvme_status.h.

constexpr uint8_t kNvmeSctGeneric = 0, kNvmeSctCommandSpecific = 1, kNvmeSctMedia = 2;

constexpr uint16_t kNvmeOk = 0;
constexpr uint16_t kNvmeInvalidOpcode = NvmeSt(kNvmeSctGeneric, 0x01);
constexpr uint16_t kNvmeInvalidField = NvmeSt(kNvmeSctGeneric, 0x02);
constexpr uint16_t kNvmeInvalidNamespace = NvmeSt(kNvmeSctGeneric, 0x0B);
constexpr uint16_t kNvmeSequenceError = NvmeSt(kNvmeSctGeneric, 0x0C);
constexpr uint16_t kNvmeSanitizeInProgress = NvmeSt(kNvmeSctGeneric, 0x1D);
constexpr uint16_t kNvmeLbaOutOfRange = NvmeSt(kNvmeSctGeneric, 0x80);
constexpr uint16_t kNvmeNotReady = NvmeSt(kNvmeSctGeneric, 0x82);
constexpr uint16_t kNvmeInvalidFwSlot = NvmeSt(kNvmeSctCommandSpecific, 0x06);
constexpr uint16_t kNvmeInvalidFwImage = NvmeSt(kNvmeSctCommandSpecific, 0x07);
constexpr uint16_t kNvmeInvalidLogPage = NvmeSt(kNvmeSctCommandSpecific, 0x09);
// Firmware activation requires a conventional, NVM subsystem or controller
// level reset: the drive took the image.
constexpr uint16_t kNvmeFwNeedsReset = NvmeSt(kNvmeSctCommandSpecific, 0x0B);
constexpr uint16_t kNvmeFwNeedsSubsystemReset = NvmeSt(kNvmeSctCommandSpecific, 0x10);
constexpr uint16_t kNvmeFwNeedsControllerReset = NvmeSt(kNvmeSctCommandSpecific, 0x11);
constexpr uint16_t kNvmeFeatureNotSaveable = NvmeSt(kNvmeSctCommandSpecific, 0x0D);
constexpr uint16_t kNvmeUnrecoveredRead = NvmeSt(kNvmeSctMedia, 0x81);

// --- submission entry --------------------------------------------------------

namespace nvme_sqe {
constexpr size_t OPCODE = 0, FLAGS = 1, CID = 2, NSID = 4, CDW2 = 8, CDW3 = 12, MPTR = 16, PRP1 = 24,
                 PRP2 = 32, CDW10 = 40, CDW11 = 44, CDW12 = 48, CDW13 = 52, CDW14 = 56, CDW15 = 60, SIZE = 64;
static_assert(FLAGS == OPCODE + 1 && CID == FLAGS + 1 && NSID == CID + 2 && CDW2 == NSID + 4 &&
              CDW3 == CDW2 + 4 && MPTR == CDW3 + 4 && PRP1 == MPTR + 8 && PRP2 == PRP1 + 8 &&
              CDW10 == PRP2 + 8 && CDW11 == CDW10 + 4 && CDW12 == CDW11 + 4 && CDW13 == CDW12 + 4 &&
              CDW14 == CDW13 + 4 && CDW15 == CDW14 + 4 && SIZE == CDW15 + 4);
} // namespace nvme_sqe
constexpr uint32_t kNvmeSqeBytes = nvme_sqe::SIZE;

// The fields of a submission entry this system sets; the command identifier
// and data pointers are the carrier's.
struct NvmeSubmission {
    uint8_t opcode = 0;
    uint8_t flags = 0;
    uint32_t nsid = 0;
    uint32_t cdw2 = 0, cdw3 = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
};

// Built as eight 64-bit words (one per pair of neighbouring fields, the
// command identifier and data pointers zero): an entry is built per
// command, and byte-wise stores cost more than the rest of a bridge phase.
inline std::array<uint8_t, kNvmeSqeBytes> EncodeNvmeSubmission(const NvmeSubmission& c) {
    using namespace nvme_sqe;
    static_assert(CID == 2 && NSID == 4 && CDW3 == CDW2 + 4 && CDW11 == CDW10 + 4 && CDW13 == CDW12 + 4 &&
                  CDW15 == CDW14 + 4 && CDW2 == 8 && CDW10 % 8 == 0 && CDW12 % 8 == 0 && CDW14 % 8 == 0);
    const auto pair = [](uint32_t low, uint32_t high) { return uint64_t{low} | uint64_t{high} << 32; };
    std::array<uint8_t, kNvmeSqeBytes> s{};
    PutLe64(&s[OPCODE], pair(uint32_t{c.opcode} | uint32_t{c.flags} << 8, c.nsid));
    PutLe64(&s[CDW2], pair(c.cdw2, c.cdw3));
    PutLe64(&s[CDW10], pair(c.cdw10, c.cdw11));
    PutLe64(&s[CDW12], pair(c.cdw12, c.cdw13));
    PutLe64(&s[CDW14], pair(c.cdw14, c.cdw15));
    return s;
}

// sqe holds kNvmeSqeBytes bytes.
inline NvmeSubmission DecodeNvmeSubmission(const uint8_t* sqe) {
    using namespace nvme_sqe;
    NvmeSubmission c;
    c.opcode = sqe[OPCODE];
    c.flags = sqe[FLAGS];
    c.nsid = GetLe32(sqe + NSID);
    c.cdw2 = GetLe32(sqe + CDW2);
    c.cdw3 = GetLe32(sqe + CDW3);
    c.cdw10 = GetLe32(sqe + CDW10);
    c.cdw11 = GetLe32(sqe + CDW11);
    c.cdw12 = GetLe32(sqe + CDW12);
    c.cdw13 = GetLe32(sqe + CDW13);
    c.cdw14 = GetLe32(sqe + CDW14);
    c.cdw15 = GetLe32(sqe + CDW15);
    return c;
}

// --- completion entry --------------------------------------------------------

namespace nvme_cqe {
constexpr size_t DW0 = 0, DW1 = 4, SQHD = 8, SQID = 10, CID = 12, STATUS = 14, SIZE = 16;
static_assert(DW1 == DW0 + 4 && SQHD == DW1 + 4 && SQID == SQHD + 2 && CID == SQID + 2 && STATUS == CID + 2 &&
              SIZE == STATUS + 2);
} // namespace nvme_cqe
constexpr uint32_t kNvmeCqeBytes = nvme_cqe::SIZE;

// The 16-bit status field holds the phase tag in bit 0 and the status above it.
constexpr uint16_t NvmeStatusOfField(uint16_t field) {
    return StatusCodeOf(static_cast<uint16_t>(field >> 1));
}

// A completion with phase tag 1; status as above (DNR and More kept).
inline std::array<uint8_t, kNvmeCqeBytes> EncodeNvmeCompletion(uint32_t dw0, uint16_t status) {
    std::array<uint8_t, kNvmeCqeBytes> e{};
    PutLe32(&e[nvme_cqe::DW0], dw0);
    PutLe16(&e[nvme_cqe::STATUS], static_cast<uint16_t>((status << 1) | 1));
    return e;
}

// (SCT << 8) | SC of a completion entry of kNvmeCqeBytes bytes.
inline uint16_t NvmeCompletionStatus(const uint8_t* cqe) {
    return NvmeStatusOfField(GetLe16(cqe + nvme_cqe::STATUS));
}

// --- command fields ----------------------------------------------------------

// Get Log Page CDW10: log id in bits 0..7, the lower word count minus one
// in bits 16..31 (this system asks at most 4,096 words and keeps 12 bits).
constexpr uint32_t NvmeLogCdw10(uint8_t logId, uint32_t words) {
    return logId | (((words - 1) & 0xFFF) << 16);
}
// Identify CDW10 bits 0..7.
constexpr uint8_t kNvmeCnsNamespace = 0, kNvmeCnsController = 1, kNvmeCnsActiveNamespaces = 2,
                  kNvmeCnsNamespaceDescriptors = 3;
// Firmware Commit CDW10: slot in bits 0..2, commit action in 3..5.
constexpr uint32_t NvmeCommitCdw10(uint8_t slot, uint8_t action) {
    return (slot & 7u) | ((action & 7u) << 3);
}
// Read and Write: starting LBA in CDW10..11, sector count minus one in CDW12
// bits 0..15.
constexpr uint32_t kNvmeCountMask = 0xFFFF;
// Dataset Management: range count minus one in CDW10 bits 0..7, attributes
// in CDW11; each range is 16 bytes.
constexpr uint32_t kNvmeDsmDeallocate = 0x4;
namespace nvme_dsm_range {
constexpr size_t ATTRIBUTES = 0, LENGTH = 4, SLBA = 8, SIZE = 16;
static_assert(LENGTH == ATTRIBUTES + 4 && SLBA == LENGTH + 4 && SIZE == SLBA + 8);
} // namespace nvme_dsm_range
// Sanitize: the action in CDW10 bits 0..2.
constexpr uint32_t kNvmeSanitizeActionMask = 0x7;
// Every namespace (Get Log Page), and the namespace this system addresses.
constexpr uint32_t kNvmeNsidAll = 0xFFFFFFFF;
constexpr uint32_t kNvmeNsidFirst = 1;

// Identify data and the pages this system reads are 4,096 bytes.
constexpr uint32_t kNvmePageBytes = 4096;

// --- Identify Controller -----------------------------------------------------

namespace nvme_id_ctrl {
constexpr size_t VID = 0, SSVID = 2, SN = 4, MN = 24, FR = 64, RAB = 72, IEEE = 73, CMIC = 76, MDTS = 77,
                 CNTLID = 78, VER = 80, RTD3R = 84, RTD3E = 88, OAES = 92, CTRATT = 96, FGUID = 112,
                 OACS = 256, ACL = 258, AERL = 259, FRMW = 260, LPA = 261, ELPE = 262, NPSS = 263,
                 WCTEMP = 266, CCTEMP = 268, MTFA = 270, TNVMCAP = 280, SANICAP = 328, SQES = 512, CQES = 513,
                 NN = 516, ONCS = 520, VWC = 525, PSD0 = 2048, VS = 3072, SIZE = 4096;
constexpr size_t SN_LEN = 20, MN_LEN = 40, FR_LEN = 8, IEEE_LEN = 3, FGUID_LEN = 16, TNVMCAP_LEN = 16,
                 PSD_LEN = 32, PSD_COUNT = 32;
static_assert(MN == SN + SN_LEN && FR == MN + MN_LEN && RAB == FR + FR_LEN && IEEE == RAB + 1 &&
              CMIC == IEEE + IEEE_LEN && MDTS == CMIC + 1 && CNTLID == MDTS + 1 && VER == CNTLID + 2 &&
              RTD3R == VER + 4 && RTD3E == RTD3R + 4 && OAES == RTD3E + 4 && CTRATT == OAES + 4 &&
              FGUID + FGUID_LEN == 128 && ACL == OACS + 2 && AERL == ACL + 1 && FRMW == AERL + 1 &&
              LPA == FRMW + 1 && ELPE == LPA + 1 && NPSS == ELPE + 1 && CCTEMP == WCTEMP + 2 &&
              MTFA == CCTEMP + 2 && TNVMCAP + TNVMCAP_LEN <= SANICAP && VS == PSD0 + PSD_COUNT * PSD_LEN &&
              SIZE == VS + 1024);
// OACS bit 0: Security Send and Receive; FRMW bit 0: slot 1 read-only;
// OAES bit 8: namespace attribute notices.
constexpr uint16_t kOacsSecurity = 0x0001;
constexpr uint8_t kFrmwSlot1ReadOnly = 0x01;
constexpr uint32_t kOaesNamespaceNotices = 0x0100;
// Power state descriptor: maximum power (centiwatts), entry and exit
// latencies, relative read/write throughput and latency.
constexpr size_t PSD_MP = 0, PSD_ENLAT = 4, PSD_EXLAT = 8, PSD_RRT = 12, PSD_RRL = 13, PSD_RWT = 14,
                 PSD_RWL = 15;
static_assert(PSD_EXLAT == PSD_ENLAT + 4 && PSD_RRT == PSD_EXLAT + 4 && PSD_RWL < PSD_LEN);
} // namespace nvme_id_ctrl

// --- Identify Namespace ------------------------------------------------------

namespace nvme_id_ns {
constexpr size_t NSZE = 0, NCAP = 8, NUSE = 16, NLBAF = 25, FLBAS = 26, NGUID = 104, EUI64 = 120, LBAF0 = 128,
                 SIZE = 4096;
constexpr size_t NGUID_LEN = 16, EUI64_LEN = 8, LBAF_LEN = 4, LBAF_COUNT = 64;
static_assert(NCAP == NSZE + 8 && NUSE == NCAP + 8 && FLBAS == NLBAF + 1 && EUI64 == NGUID + NGUID_LEN &&
              LBAF0 == EUI64 + EUI64_LEN && LBAF0 + LBAF_COUNT * LBAF_LEN <= SIZE);
// FLBAS bits 0..3: the LBA format in use.
constexpr uint8_t kFlbasFormatMask = 0x0F;
// An LBA format: the data size as a power of two in bits 16..23 (its byte 2).
constexpr size_t LBAF_LBADS = 2;
constexpr uint32_t LbaFormat(uint8_t dataShift) {
    return static_cast<uint32_t>(dataShift) << (8 * LBAF_LBADS);
}
static_assert(LBAF_LBADS < LBAF_LEN);
} // namespace nvme_id_ns

// Namespace identification descriptor types (CNS 3).
constexpr uint8_t kNvmeNidEui64 = 1, kNvmeNidNguid = 2;
constexpr size_t kNvmeNidHeaderBytes = 4;

// --- log pages ---------------------------------------------------------------

constexpr uint8_t kNvmeLogError = 0x01;
constexpr uint8_t kNvmeLogSmart = 0x02;
constexpr uint8_t kNvmeLogFirmwareSlot = 0x03;
constexpr uint8_t kNvmeLogCommandEffects = 0x05;
constexpr uint8_t kNvmeLogSanitizeStatus = 0x81;
// Log ids from here up are the drive maker's own.
constexpr uint8_t kNvmeLogVendorFirst = 0xC0;

namespace nvme_smart {
constexpr size_t CRITICAL_WARNING = 0, TEMPERATURE = 1, AVAILABLE_SPARE = 3, SPARE_THRESHOLD = 4,
                 PERCENTAGE_USED = 5, DATA_UNITS_READ = 32, DATA_UNITS_WRITTEN = 48, HOST_READS = 64,
                 HOST_WRITES = 80, BUSY_TIME = 96, POWER_CYCLES = 112, POWER_ON_HOURS = 128,
                 UNSAFE_SHUTDOWNS = 144, MEDIA_ERRORS = 160, ERROR_ENTRIES = 176, WARNING_TEMP_TIME = 192,
                 CRITICAL_TEMP_TIME = 196, TEMP_SENSOR1 = 200, TMT1_COUNT = 216, TMT2_COUNT = 220,
                 TMT1_TIME = 224, TMT2_TIME = 228, SIZE = 512;
constexpr size_t COUNTER_LEN = 16, TEMP_SENSORS = 8;
static_assert(AVAILABLE_SPARE == TEMPERATURE + 2 && SPARE_THRESHOLD == AVAILABLE_SPARE + 1 &&
              PERCENTAGE_USED == SPARE_THRESHOLD + 1 && DATA_UNITS_WRITTEN == DATA_UNITS_READ + COUNTER_LEN &&
              HOST_READS == DATA_UNITS_WRITTEN + COUNTER_LEN && HOST_WRITES == HOST_READS + COUNTER_LEN &&
              BUSY_TIME == HOST_WRITES + COUNTER_LEN && POWER_CYCLES == BUSY_TIME + COUNTER_LEN &&
              POWER_ON_HOURS == POWER_CYCLES + COUNTER_LEN &&
              UNSAFE_SHUTDOWNS == POWER_ON_HOURS + COUNTER_LEN &&
              MEDIA_ERRORS == UNSAFE_SHUTDOWNS + COUNTER_LEN && ERROR_ENTRIES == MEDIA_ERRORS + COUNTER_LEN &&
              WARNING_TEMP_TIME == ERROR_ENTRIES + COUNTER_LEN &&
              CRITICAL_TEMP_TIME == WARNING_TEMP_TIME + 4 && TEMP_SENSOR1 == CRITICAL_TEMP_TIME + 4 &&
              TMT1_COUNT == TEMP_SENSOR1 + TEMP_SENSORS * 2 && TMT2_COUNT == TMT1_COUNT + 4 &&
              TMT1_TIME == TMT2_COUNT + 4 && TMT2_TIME == TMT1_TIME + 4 && TMT2_TIME + 4 <= SIZE);
constexpr uint8_t kWarnTemperature = 0x02;
} // namespace nvme_smart

// An error information entry; the log holds the newest entries first.
namespace nvme_error_log {
constexpr size_t ERROR_COUNT = 0, SQID = 8, CID = 10, STATUS = 12, PARAM_LOCATION = 14, LBA = 16, NSID = 24,
                 VENDOR_INFO = 28, SIZE = 64;
static_assert(SQID == ERROR_COUNT + 8 && CID == SQID + 2 && STATUS == CID + 2 &&
              PARAM_LOCATION == STATUS + 2 && LBA == PARAM_LOCATION + 2 && NSID == LBA + 8 &&
              VENDOR_INFO == NSID + 4 && VENDOR_INFO < SIZE);
// The status field holds the phase tag in bit 0, as in a completion entry.
// A parameter error location of FFFFh: none.
constexpr uint16_t kNoParamLocation = 0xFFFF;
} // namespace nvme_error_log

namespace nvme_fw_slot {
constexpr size_t AFI = 0, FRS1 = 8, FRS_LEN = 8, SLOTS = 7, SIZE = 512;
static_assert(FRS1 + SLOTS * FRS_LEN <= SIZE);
} // namespace nvme_fw_slot

namespace nvme_effects {
constexpr size_t ADMIN = 0, IO = 1024, ENTRY_LEN = 4, SIZE = 4096;
static_assert(IO == ADMIN + 256 * ENTRY_LEN && IO + 256 * ENTRY_LEN <= SIZE);
} // namespace nvme_effects

namespace nvme_sanitize_log {
constexpr size_t SPROG = 0, SSTAT = 2, SCDW10 = 4, ETO = 8, ETBE = 12, ETCE = 16, SIZE = 512;
static_assert(SSTAT == SPROG + 2 && SCDW10 == SSTAT + 2 && ETO == SCDW10 + 4 && ETBE == ETO + 4 &&
              ETCE == ETBE + 4 && ETCE + 4 <= SIZE);
// SSTAT: the last sanitize in bits 0..2, "no user data written since" in bit 8.
constexpr uint16_t kCompleted = 0x0001, kInProgress = 0x0002, kNothingWrittenSince = 0x0100;
// SPROG while no sanitize runs.
constexpr uint16_t kNoProgress = 0xFFFF;
} // namespace nvme_sanitize_log

// --- the drive's own log pages ----------------------------------------------

// Health counters (C0h) and the running firmware's bin-info record (C1h).
constexpr uint8_t kNvmeLogVendorHealth = kNvmeLogVendorFirst, kNvmeLogBinInfo = 0xC1;

namespace vendor_health_log {
// Attribute entries from byte 2: id, two reserved bytes, current and worst
// values, a 6-byte raw value.
constexpr size_t ATTRS = 2, ATTR_LEN = 12, ATTR_ID = 0, ATTR_CURRENT = 3, ATTR_WORST = 4, ATTR_RAW = 5,
                 ATTR_RAW_LEN = 6;
static_assert(ATTR_CURRENT > ATTR_ID + 1 && ATTR_WORST == ATTR_CURRENT + 1 && ATTR_RAW == ATTR_WORST + 1 &&
              ATTR_RAW + ATTR_RAW_LEN <= ATTR_LEN);
// Customer 0003's drives write a fixed record in place of the entries.
constexpr size_t CONTROLLER_MODEL = 0, SMART_VERSION = 2, PE_CYCLES = 4, FLASH_TYPE = 8, PROTECT_MODE = 256,
                 HOST_UNC = 258, PHY_ERRORS = 262, CRC_ERRORS = 266, EARLY_BAD = 270, LATER_BAD = 274,
                 MAX_ERASE = 278, AVERAGE_ERASE = 282, PROGRAM_FAILS = 286, ERASE_FAILS = 290,
                 SECTORS_WRITTEN = 294, TOTAL_SPARE = 302, CURRENT_SPARE = 306, READ_RETRIES = 310,
                 RECORD_END = 314;
static_assert(SMART_VERSION == CONTROLLER_MODEL + 2 && PE_CYCLES == SMART_VERSION + 2 &&
              FLASH_TYPE == PE_CYCLES + 4 && HOST_UNC == PROTECT_MODE + 2 && PHY_ERRORS == HOST_UNC + 4 &&
              CRC_ERRORS == PHY_ERRORS + 4 && EARLY_BAD == CRC_ERRORS + 4 && LATER_BAD == EARLY_BAD + 4 &&
              MAX_ERASE == LATER_BAD + 4 && AVERAGE_ERASE == MAX_ERASE + 4 &&
              PROGRAM_FAILS == AVERAGE_ERASE + 4 && ERASE_FAILS == PROGRAM_FAILS + 4 &&
              SECTORS_WRITTEN == ERASE_FAILS + 4 && TOTAL_SPARE == SECTORS_WRITTEN + 8 &&
              CURRENT_SPARE == TOTAL_SPARE + 4 && READ_RETRIES == CURRENT_SPARE + 4 &&
              RECORD_END == READ_RETRIES + 4);
} // namespace vendor_health_log

// --- JMS583 bridge pages -----------------------------------------------------
// The payload page carries a submission entry and the status page a
// completion entry, each after the "NVME" signature.

namespace jm_page {
constexpr size_t SIGNATURE = 0, SIGNATURE_LEN = 4, ENTRY = 8, SIZE = 512;
constexpr char kSignature[] = "NVME";
static_assert(sizeof kSignature - 1 == SIGNATURE_LEN && SIGNATURE + SIGNATURE_LEN <= ENTRY &&
              ENTRY + kNvmeSqeBytes <= SIZE);
// The completion's status field in the status page.
constexpr size_t STATUS = ENTRY + nvme_cqe::STATUS;
} // namespace jm_page

} // namespace qd
