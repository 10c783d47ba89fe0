#include "sorting/stored_identity.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr uint8_t kLoaderBlocks = 4;
constexpr uint8_t kBlockTypeLoader = 0;
constexpr uint8_t kSectorsInfoPage = 8;
constexpr uint8_t kFwSystem = 4;
// Serial number of a sorting block: the RDT setting's serial text.
constexpr std::size_t kPatternSerial = rdt_pattern::SETTING + 15;

// A serial number is text: printable ASCII up to its first NUL (a sorting
// page pads with NULs). Anything else is not a serial number, whatever the
// page it came from.
bool IsSerialText(const uint8_t* p, std::size_t n) {
    const uint8_t* end = std::find(p, p + n, uint8_t{0});
    return std::all_of(p, end, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

void CopyText(char* to, std::size_t size, const uint8_t* from, std::size_t n) {
    n = std::min(n, size - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

void NoIdentity(uint8_t port, uint8_t ch, uint8_t bank, uint8_t block) {
    DebugTrace("######### - [%d]Ch %d, Bank %d, Block %d holds no identity\n", port, ch, bank, block);
}

// Reads logical page `logical` of a loader block (scrambled, loader block type).
bool ReadLoaderPage(uint8_t port, uint8_t ch, uint8_t bank, uint8_t block, unsigned logical, uint8_t ldpc,
                    uint8_t sectors, uint8_t encrypt, std::vector<uint8_t>& buffer) {
    if (logical >= LDBK_PAGE_COUNT) return false;
    std::memset(buffer.data(), 0, buffer.size());
    return VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[logical], ldpc, 1, kBlockTypeLoader,
                       buffer, sectors, encrypt);
}

} // namespace

bool ReadStoredIdentity(uint8_t port) {
    if (port >= MAX_PORTS) return false;
    AP_INSTANCE& inst = AP_Instance[port];
    std::memset(inst.sStoredFwRev, 0, sizeof inst.sStoredFwRev);
    std::memset(inst.sStoredMN, 0, sizeof inst.sStoredMN);
    std::memset(inst.sStoredSN, 0, sizeof inst.sStoredSN);
    // The thread's own buffer, zeroed as a fresh one would be: a fresh
    // 256 KB block is a mapping of its own, faulted in page by page on every
    // call wherever large blocks are mapped singly (the sanitizer builds,
    // where this reader is fuzzed).
    thread_local std::vector<uint8_t> buffer(kBufferBytes);
    std::memset(buffer.data(), 0, buffer.size());
    const std::size_t pageBytes = std::size_t{AP_FlashSet.bPageSector} * 512;
    const uint8_t encrypt = inst.bEncryptionMode ? inst.ucEncryptMode : 0;
    const uint32_t mark = qd::transport::UnansweredCount(port);
    for (uint8_t ch = 0; ch < AP_INIState.MaxPhyChannel; ++ch)
        for (uint8_t bank = 0; bank < AP_INIState.MaxPhyBank; ++bank)
            for (uint8_t block = 0; block < kLoaderBlocks; ++block) {
                // A drive that stopped answering is asked nothing more.
                if (qd::transport::UnansweredCount(port) != mark) return false;
                if (!VP_IsValidLoaderBlock(port, buffer, ch, bank, block, 0)) continue;
                if (inst.ucCodeBlockFwMode == kFwSystem) {
                    if (!ReadLoaderPage(port, ch, bank, block, LDBK_PAGE_INFO, 0, kSectorsInfoPage, 0,
                                        buffer))
                        continue;
                    // The last code entry names the parameter page; the drive's
                    // count must stay inside the code map.
                    const unsigned n = buffer[ldbk::INFO_CODE_COUNT];
                    if (n == 0 || n > ldbk::INFO_MAX_CODES) {
                        DebugTrace("######### - [%d]Code count %u refused\n", port, n);
                        continue;
                    }
                    const unsigned paramPage =
                        qd::GetLe16(&buffer[ldbk::INFO_CODE_MAP + (n - 1) * ldbk::INFO_CODE_ENTRY]);
                    if (!ReadLoaderPage(port, ch, bank, block, paramPage, 1, AP_FlashSet.bPageSector, encrypt,
                                        buffer) ||
                        pageBytes < FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::ID_FW_REV + FW_PARAM_PAGE::ID_FW_REV_LEN)
                        continue;
                    const uint8_t* id = &buffer[FW_PARAM_PAGE::BLOCK];
                    // Only a parameter page whose identity was written holds one.
                    if (std::memcmp(id + FW_PARAM_PAGE::ID_MARK, FW_PARAM_PAGE::PAGE_MARK, 5) != 0 ||
                        !IsSerialText(id + FW_PARAM_PAGE::ID_SERIAL, FW_PARAM_PAGE::ID_SERIAL_LEN)) {
                        NoIdentity(port, ch, bank, block);
                        continue;
                    }
                    CopyText(inst.sStoredSN, sizeof inst.sStoredSN, id + FW_PARAM_PAGE::ID_SERIAL,
                             FW_PARAM_PAGE::ID_SERIAL_LEN);
                    CopyText(inst.sStoredFwRev, sizeof inst.sStoredFwRev, id + FW_PARAM_PAGE::ID_FW_REV,
                             FW_PARAM_PAGE::ID_FW_REV_LEN);
                    CopyText(inst.sStoredMN, sizeof inst.sStoredMN, id + FW_PARAM_PAGE::ID_MODEL,
                             FW_PARAM_PAGE::ID_MODEL_LEN);
                    CopyText(inst.OldSN, sizeof inst.OldSN, id + FW_PARAM_PAGE::ID_SERIAL,
                             FW_PARAM_PAGE::ID_SERIAL_LEN);
                    return true;
                }
                if (!ReadLoaderPage(port, ch, bank, block, rdt_pattern::PAGE_FIRST, 1,
                                    AP_FlashSet.bPageSector, 0, buffer) ||
                    pageBytes < kPatternSerial + 20)
                    continue;
                if (std::memcmp(&buffer[rdt_pattern::SORT_TAG], "SORT", 4) != 0 ||
                    !IsSerialText(&buffer[kPatternSerial], 20)) {
                    NoIdentity(port, ch, bank, block);
                    continue;
                }
                CopyText(inst.OldSN, sizeof inst.OldSN, &buffer[kPatternSerial], 20);
                CopyText(inst.sStoredSN, sizeof inst.sStoredSN, &buffer[kPatternSerial], 20);
                return true;
            }
    return false;
}
