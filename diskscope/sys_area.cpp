#include "diskscope/sys_area.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/bridge_wire.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_carriers.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_carriers.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

char PSIDText[34];
char FullFWName[22];

namespace {

// calloc'd: the blocks are large enough to come straight from the system,
// already zero, so no page is touched until a reader writes it (new[]()
// would zero all 1.5 MB of a port at its first display).
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
std::unique_ptr<T[], FreeDeleter> ZeroedArray(size_t count) {
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

struct Owned {
    std::array<std::unique_ptr<uint8_t[], FreeDeleter>, 4> tables;
    std::unique_ptr<uint16_t[], FreeDeleter> badUnitMap;
    DS_PORT_BUFFERS view{};
};

std::mutex g_buffersMu;
std::array<std::unique_ptr<Owned>, UTILITY_PORTS> g_buffers;

constexpr uint32_t kSector = 512;
// TCG Level 0 Discovery: security protocol 01h, ComID 0001h, 2 KB asked.
constexpr uint8_t kSecurityProtocolTcg = 0x01;
constexpr uint16_t kComIdLevel0Discovery = 0x0001;
constexpr uint32_t kSecurityAllocationBytes = 2048;
constexpr size_t kWalkPage = 64 * 1024;

// The loader-block walk: every channel, bank and copy until test passes.
template <class F> bool WalkLoaderBlocks(uint8_t port, std::span<uint8_t> page, F&& test) {
    if (port >= MAX_PORTS || page.size() < kWalkPage || AP_FlashSet.ucPlanes == 0) return false;
    const int channels = std::min<int>(AP_FlashSet.ucChannel, MAX_CHANNELS);
    const int banks = std::min<int>(AP_FlashSet.ucBankNum, MAX_BANKS);
    const uint32_t unanswered = qd::transport::UnansweredCount(port);
    for (int ch = 0; ch < channels; ++ch)
        for (int bank = 0; bank < banks; ++bank)
            for (int copy = 0; copy < 2; ++copy) {
                std::memset(page.data(), 0, kWalkPage);
                const uint16_t block = AP_Instance[port].aLoaderBlockNo[ch][bank][copy];
                const auto unit = static_cast<uint16_t>(block / AP_FlashSet.ucPlanes);
                if (test(static_cast<uint8_t>(ch), static_cast<uint8_t>(bank), unit, block)) return true;
                // A drive that let a command time out (or a stop) is not asked
                // for the next copy: that would only wait out another time-out.
                if (qd::transport::UnansweredCount(port) != unanswered) {
                    if (qd::transport::TransportStopToken(port).stop_requested())
                        DebugTrace("######### - [%d]The analysis was cancelled: no further copy is asked\n", port);
                    else
                        DebugTrace("######### - [%d]The drive does not answer: no further copy is asked\n", port);
                    return false;
                }
            }
    return false;
}

uint32_t PageBytes() {
    return uint32_t{AP_FlashSet.bPageSector} * kSector;
}

// The info page of a copy. The read names every channel (MaxPhyChannel), so
// it works whatever the drive's channel count; channel 0's page is tested.
bool ReadInfoPage(uint8_t port, uint16_t unit, uint16_t block, std::span<uint8_t> page) {
    return VA_SysReadPage(port, AP_INIState.MaxPhyChannel, 0, unit, block, 0, 0, 1, page, 8);
}

uint8_t SysVendorRead(uint8_t port, uint8_t code, uint8_t* data, uint32_t sectors, uint8_t b3, uint8_t b4) {
    std::vector<uint8_t> block(4096, 0);
    block[0] = 0xFF;
    block[1] = 0xE5;
    block[2] = code;
    block[3] = b3;
    block[4] = b4;
    // The tunnel moves 4 KB whatever the sector count: never more than the
    // caller's sectors reach its buffer.
    const uint32_t capacity = sectors * kSector;
    return VC_VendorCmd(port, block.data(), 4096, data, sectors, 1, capacity, 1) ? VC_OK : VC_FAIL;
}

} // namespace

DS_PORT_BUFFERS* DsPortBuffers(uint8_t port) {
    if (port >= UTILITY_PORTS) return nullptr;
    std::lock_guard lock(g_buffersMu);
    auto& slot = g_buffers[port];
    if (!slot) {
        auto o = std::make_unique<Owned>();
        for (int i = 0; i < 4; ++i) {
            o->tables[i] = ZeroedArray<uint8_t>(DS_PORT_BUFFERS::kTableBytes);
            if (!o->tables[i]) return nullptr;
            o->view.aTableBuf[i] = o->tables[i].get();
        }
        constexpr size_t units =
            size_t{DS_PORT_BUFFERS::kChannels} * DS_PORT_BUFFERS::kBanks * DS_PORT_BUFFERS::kUnits;
        o->badUnitMap = ZeroedArray<uint16_t>(units);
        if (!o->badUnitMap) return nullptr;
        o->view.pBadUnitMap = o->badUnitMap.get();
        slot = std::move(o);
    }
    return &slot->view;
}

void DsClearPortBuffers() {
    std::lock_guard lock(g_buffersMu);
    for (auto& o : g_buffers) {
        if (!o) continue;
        for (auto& t : o->tables)
            std::memset(t.get(), 0, 4);
        std::memset(o->badUnitMap.get(), 0, 4);
    }
}

void DsFreePortBuffers() {
    std::lock_guard lock(g_buffersMu);
    for (auto& o : g_buffers)
        o.reset();
}

// A copy passes when its info page and every table page read; a copy with a
// page that does not read gives way to the next copy, and a slot no copy
// filled is left empty (it held an earlier read's page, perhaps another
// drive's) and fails the call.
bool VP_SysReadTablePages(uint8_t port, std::span<uint8_t> page) {
    DS_PORT_BUFFERS* bufs = DsPortBuffers(port);
    if (!bufs) return false;
    return WalkLoaderBlocks(port, page, [&](uint8_t ch, uint8_t bank, uint16_t unit, uint16_t block) {
        if (!ReadInfoPage(port, unit, block, page) || !VP_IsLoaderInfoPage(page.data())) return false;
        const uint32_t len = PageBytes();
        const uint32_t unanswered = qd::transport::UnansweredCount(port);
        bool complete = true;
        for (int kind = 0; kind < 4; ++kind)
            for (int l = 0; l < AP_FlashSet.ucChannel && l < MAX_CHANNELS; ++l) {
                // A slot that would pass the table buffer's end is not filled.
                if (size_t{len} * (l + 1) > DS_PORT_BUFFERS::kTableBytes || len > page.size()) continue;
                uint8_t* slot = bufs->aTableBuf[kind] + size_t{len} * l;
                const auto p = static_cast<uint16_t>(12 + 8 * kind + l);
                // A drive that ran out a time-out is not asked for more pages.
                if (qd::transport::UnansweredCount(port) == unanswered &&
                    VA_SysReadPage(port, ch, bank, unit, block, p, 1, 1, page, AP_FlashSet.bPageSector)) {
                    std::memcpy(slot, page.data(), len);
                    continue;
                }
                DebugTrace("######### - [%d]Table page %d of block %d does not read\n", port, p, block);
                std::memset(slot, 0, len);
                complete = false;
            }
        return complete;
    });
}

bool VP_SysGetPSID(uint8_t port, std::span<uint8_t> page) {
    // The OPAL page and byte the download wrote it to for this page size.
    const ldbk::PsidPlace place = ldbk::PsidPlaceOf(PageBytes());
    if (!place.held) {
        DebugTrace("######### - [%d]VP_SysGetPSID: no OPAL page holds a PSID with %u-byte pages\n", port, PageBytes());
        return false;
    }
    return WalkLoaderBlocks(port, page, [&](uint8_t ch, uint8_t bank, uint16_t unit, uint16_t block) {
        if (!VA_SysReadPage(port, ch, bank, unit, block, static_cast<uint16_t>(place.logical), 1, 1, page,
                            AP_FlashSet.bPageSector))
            return false;
        std::memset(PSIDText, 0, sizeof PSIDText);
        if (place.offset + ldbk::OPAL_PSID_BYTES <= page.size()) std::memcpy(PSIDText, &page[place.offset], 32);
        return true;
    });
}

bool VP_SysGetFullFWName(uint8_t port, std::span<uint8_t> page) {
    return WalkLoaderBlocks(port, page, [&](uint8_t ch, uint8_t bank, uint16_t unit, uint16_t block) {
        if (!ReadInfoPage(port, unit, block, page) || std::memcmp(page.data(), "LDBK BLOCKS V00", 16) != 0)
            return false;
        if (!VA_SysReadPage(port, ch, bank, unit, block, 44, 1, 1, page, AP_FlashSet.bPageSector))
            return false;
        std::memset(FullFWName, 0, sizeof FullFWName);
        std::memcpy(FullFWName, &page[0x380], 20);
        return true;
    });
}

uint8_t VC_SYS_GetFlashID(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t b3, uint8_t b4) {
    if (port >= MAX_PORTS || !data) return VC_FAIL;
    if (SysVendorRead(port, qd::transport::VendorTunnel(port) ? 0xC9 : 0x36, data, sectors, b3, b4) !=
        VC_OK) {
        DebugTrace("######### -%.*s\n", 16, reinterpret_cast<const char*>(data));
        DebugTrace("######### - VC_SYS_GetFlashID fail!\n");
        return VC_FAIL;
    }
    if (AP_Instance[port].bEnAES == AES_MODE_SCRAMBLE)
        XorDescramble(data, data, static_cast<int>(sectors * kSector), gVcChannelKeys.aDescrambleTable);
    return VC_OK;
}

uint8_t VC_SYS_GetUID(uint8_t port, uint8_t* data, uint32_t sectors, uint8_t b3, uint8_t b4) {
    if (port >= MAX_PORTS || !data) return VC_FAIL;
    if (SysVendorRead(port, 0xCB, data, sectors, b3, b4) != VC_OK) {
        DebugTrace("######### -%.*s\n", 16, reinterpret_cast<const char*>(data));
        DebugTrace("######### - VC_SYS_GetUID fail!\n");
        return VC_FAIL;
    }
    return VC_OK;
}

uint8_t VC_Bridge_Security_Receive(uint8_t port, uint8_t* data) {
    if (port >= MAX_PORTS || !data) return VC_FAIL;
    const char* name = "VC_Bridge_Security_Receive";
    // The port's chip carries the command as it carries every other one. A
    // port without a known chip has nothing that could send it: that is a
    // failure, never an answer.
    const qd::transport::BridgeCarrier* carrier = qd::transport::PortBridgeCarrier(port);
    if (!carrier) {
        qd::transport::bridge::Trace(qd::transport::bridge::Fail(port, name, 0));
        return VC_FAIL;
    }
    qd::transport::BridgeOp op{.name = name};
    op.cmd.opcode = qd::kNvmeAdminSecurityReceive;
    op.cmd.cdw10 = uint32_t{kSecurityProtocolTcg} << 24 | uint32_t{kComIdLevel0Discovery} << 8;
    op.cmd.cdw11 = kSecurityAllocationBytes;
    op.dir = qd::transport::BridgeDir::In;
    op.data = data;
    op.bytes = qd::kNvmePageBytes;
    op.jmSectors = qd::kNvmePageBytes / kSector;
    op.asmCommandCode = qd::asm_cdb::kDirIn;
    op.asmDataCode = qd::asm_cdb::kDirIn;
    return carrier->Run(port, op) == 1 ? VC_OK : VC_FAIL;
}

uint8_t VC_Security_Receive(uint8_t port, uint8_t* data) {
    if (!qd::transport::IsBridgeKind(qd::transport::PortCarrierKind(port))) return VC_FAIL;
    return VC_Bridge_Security_Receive(port, data);
}

bool VP_Security_Receive(uint8_t port, uint8_t* data) {
    DebugTrace("######### - VP_Security_Receive\n");
    return VC_Security_Receive(port, data) == VC_OK;
}
