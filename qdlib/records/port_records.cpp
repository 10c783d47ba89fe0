#include "qdlib/records/port_records.h"

#include "qdlib/platform/memory.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_buffers.h"
#include "qdlib/records/settings_records.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

AP_INSTANCE AP_Instance[MAX_PORTS];
uint8_t* ErrorSlotTable[MAX_PORTS][ERROR_SLOT_COUNT];
uint8_t* ErrorSlotTable2[MAX_PORTS][ERROR_SLOT_COUNT];

namespace qd::records {

namespace {

struct BufferSpec {
    uint8_t* AP_INSTANCE::*field;
    uint32_t size;
};

constexpr std::array<BufferSpec, 9> kPortBuffers{{
    {&AP_INSTANCE::pEarlyTableBuf, EARLY_TABLE_BUF_SIZE},
    {&AP_INSTANCE::pDefectTableBuf, DEFECT_TABLE_BUF_SIZE},
    {&AP_INSTANCE::pEraseCountBuf, ERASE_COUNT_BUF_SIZE},
    {&AP_INSTANCE::pInfoPageBuf, INFO_PAGE_BUF_SIZE},
    {&AP_INSTANCE::pTableBuf, TABLE_BUF_SIZE},
    {&AP_INSTANCE::pSectorBuf, SECTOR_BUF_SIZE},
    {&AP_INSTANCE::pParamBuf, PARAM_BUF_SIZE},
    {&AP_INSTANCE::pRemapBuf, REMAP_BUF_SIZE},
    {&AP_INSTANCE::pTmcBuf, TMC_BUF_SIZE},
}};

struct ImageSpec {
    uint8_t* AP_INI_STATE::*field;
    uint32_t size;
};

constexpr std::array<ImageSpec, 4> kImageBuffers{{
    {&AP_INI_STATE::pLdpcImage, LDPC_IMAGE_SIZE},
    {&AP_INI_STATE::pOpalImage, OPAL_IMAGE_SIZE},
    {&AP_INI_STATE::pNandMemImage, NAND_MEM_IMAGE_SIZE},
    {&AP_INI_STATE::pUefiImage, UEFI_IMAGE_SIZE},
}};

constexpr std::size_t kErrorSlotBlock = static_cast<std::size_t>(ERROR_SLOT_COUNT) * ERROR_SLOT_SIZE;

std::unique_ptr<uint8_t[]> DefaultAllocate(std::size_t size) {
    // Default-initialised: no page is touched until a user writes it.
    return std::make_unique_for_overwrite<uint8_t[]>(size);
}

// The default reservation is one anonymous mapping carved into the blocks:
// one system call to reserve, one to give back, and no page is touched until
// a port writes it. (A block per allocation cost a mapping each, and giving
// them back at exit cost a TLB shoot-down each once threads had run.) Under
// AddressSanitizer every block is its own allocation, so that a port
// overrunning one block is caught instead of writing into the next.
#if defined(__SANITIZE_ADDRESS__)
bool g_useArena = false;
#else
bool g_useArena = true;
#endif
constexpr std::size_t kBlockAlign = 64;

constexpr std::size_t Aligned(std::size_t n) {
    return (n + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
}

class Arena {
  public:
    ~Arena() { Release(); }
    bool Reserve(std::size_t bytes) {
        uint8_t* p = platform::ReserveZeroedPages(bytes);
        if (p == nullptr) return false;
        base_ = p;
        size_ = bytes;
        used_ = 0;
        return true;
    }
    bool Active() const { return base_ != nullptr; }
    uint8_t* Carve(std::size_t n) {
        if (used_ + Aligned(n) > size_) throw std::bad_alloc();
        uint8_t* block = base_ + used_;
        used_ += Aligned(n);
        return block;
    }
    void Release() {
        platform::ReleasePages(base_, size_);
        base_ = nullptr;
        size_ = used_ = 0;
    }

  private:
    uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

std::mutex g_mu;
int g_leases = 0;
BufferAllocator g_allocator;
Arena g_arena;
std::vector<std::unique_ptr<uint8_t[]>> g_owned; // blocks from an allocator hook
std::vector<uint8_t*> g_blocks;                  // every block, in PointBuffers order

void ClearPointers() {
    for (auto& inst : AP_Instance)
        for (const auto& spec : kPortBuffers)
            inst.*spec.field = nullptr;
    for (const auto& spec : kImageBuffers)
        AP_INIState.*spec.field = nullptr;
    for (int p = 0; p < MAX_PORTS; ++p)
        for (int s = 0; s < ERROR_SLOT_COUNT; ++s)
            ErrorSlotTable[p][s] = ErrorSlotTable2[p][s] = nullptr;
}

// Points every buffer field at the next block next() gives, in one fixed order.
template <class Next> void PointBuffers(Next next) {
    for (int port = 0; port < MAX_PORTS; ++port) {
        AP_INSTANCE& inst = AP_Instance[port];
        for (const auto& spec : kPortBuffers)
            inst.*spec.field = next(spec.size);
        // The error slots of a port share one block per table.
        uint8_t* first = next(kErrorSlotBlock);
        uint8_t* second = next(kErrorSlotBlock);
        for (int s = 0; s < ERROR_SLOT_COUNT; ++s) {
            ErrorSlotTable[port][s] = first + static_cast<std::size_t>(s) * ERROR_SLOT_SIZE;
            ErrorSlotTable2[port][s] = second + static_cast<std::size_t>(s) * ERROR_SLOT_SIZE;
        }
    }
    for (const auto& spec : kImageBuffers)
        AP_INIState.*spec.field = next(spec.size);
}

// Points every buffer field at the blocks held now, in the order Take gave them.
void PointAtHeldBlocks() {
    std::size_t i = 0;
    PointBuffers([&i](std::size_t) { return g_blocks[i++]; });
}

uint8_t* Take(std::size_t size) {
    if (g_arena.Active()) {
        g_blocks.push_back(g_arena.Carve(size));
        return g_blocks.back();
    }
    auto buf = g_allocator ? g_allocator(size) : DefaultAllocate(size);
    if (!buf) throw std::bad_alloc();
    uint8_t* raw = buf.get();
    g_owned.push_back(std::move(buf));
    g_blocks.push_back(raw);
    return raw;
}

// The reservation's size with every block aligned.
std::size_t ArenaBytes() {
    std::size_t perPort = 2 * Aligned(kErrorSlotBlock);
    for (const auto& spec : kPortBuffers)
        perPort += Aligned(spec.size);
    std::size_t total = perPort * MAX_PORTS;
    for (const auto& spec : kImageBuffers)
        total += Aligned(spec.size);
    return total;
}

void ReleaseAll() {
    ClearPointers();
    g_owned.clear();
    g_owned.shrink_to_fit();
    g_blocks.clear();
    g_blocks.shrink_to_fit();
    g_arena.Release();
}

} // namespace

void SetPortBufferAllocator(BufferAllocator allocator) {
    std::lock_guard lock(g_mu);
    g_allocator = std::move(allocator);
}

void SetPortBufferArena(bool on) {
    std::lock_guard lock(g_mu);
    g_useArena = on;
}

bool PortBufferArena() {
    std::lock_guard lock(g_mu);
    return g_useArena;
}

std::size_t PortBufferBytes() {
    std::size_t perPort = 2 * kErrorSlotBlock;
    for (const auto& spec : kPortBuffers)
        perPort += spec.size;
    std::size_t images = 0;
    for (const auto& spec : kImageBuffers)
        images += spec.size;
    return perPort * MAX_PORTS + images;
}

} // namespace qd::records

using namespace qd::records;

bool PortBuffersAllocated() {
    std::lock_guard lock(g_mu);
    return !g_blocks.empty();
}

bool AllocPortBuffers(std::string* error) {
    std::lock_guard lock(g_mu);
    if (!g_blocks.empty()) {
        // Held already (an earlier window's, never given back): the records
        // point at them again, since a window's constructor clears
        // AP_INIState, the image buffers' addresses with it.
        PointAtHeldBlocks();
        return true;
    }
    try {
        const std::size_t blocks = MAX_PORTS * (kPortBuffers.size() + 2) + kImageBuffers.size();
        g_blocks.reserve(blocks);
        if (g_useArena && !g_allocator) {
            if (!g_arena.Reserve(ArenaBytes())) throw std::bad_alloc();
        } else {
            g_owned.reserve(blocks);
        }
        PointBuffers(Take);
    } catch (const std::bad_alloc&) {
        ReleaseAll();
        if (error)
            *error = "Not enough memory for the port buffers (" + std::to_string(PortBufferBytes() >> 20) +
                     " MB needed).";
        DebugTrace("[ERROR] AllocPortBuffers: out of memory\n");
        return false;
    }
    return true;
}

PortBufferLease::PortBufferLease() {
    std::lock_guard lock(g_mu);
    ++g_leases;
}

PortBufferLease::~PortBufferLease() {
    std::lock_guard lock(g_mu);
    --g_leases;
}

void RepointPortBuffers() {
    std::lock_guard lock(g_mu);
    if (g_blocks.empty()) {
        ClearPointers();
        return;
    }
    PointAtHeldBlocks();
}

void ForgetPortDrive(uint8_t port) {
    if (port >= MAX_PORTS) return;
    AP_INSTANCE& inst = AP_Instance[port];
    // An empty timing page: no calibration table of any drive.
    if (inst.pTmcBuf) std::memset(inst.pTmcBuf, 0, TMC_BUF_SIZE);
    if (inst.pParamBuf) std::memset(inst.pParamBuf, 0, PARAM_BUF_SIZE);
    std::memset(inst.aTmcInherit, 0, sizeof inst.aTmcInherit);
    inst.bTmcTakenOver = 0;
    inst.ucTmcByte = 0;
    inst.aPfResult = PF_RESULT_COPY{};
    inst.wLoaderBlockParam = 0;
    inst.wAllGoodCapacity = 0;
}

int PortLeaseCount() {
    std::lock_guard lock(g_mu);
    return g_leases;
}

bool FreePortBuffers() {
    std::lock_guard lock(g_mu);
    if (g_leases > 0) {
        DebugTrace("[ERROR] FreePortBuffers: %d worker(s) still use the port buffers\n", g_leases);
        return false;
    }
    ReleaseAll();
    return true;
}

void DebugTraceToFile(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qd::platform::TraceV(AP_OtSet.DumpPftFile ? stream : nullptr, format, args);
    va_end(args);
}
