// The library's own memory: the process's resident set once every port record
// has its work buffers (the program idle, no drive), and what one active port
// adds when it writes every byte of its buffers and error slots (the most a
// port's work can touch). Whole programs are measured by scripts/bench.sh.
#include "qdlib/records/port_buffers.h"
#include "qdlib/records/port_records.h"
#include "tests/bench/ratio.h"

#include <cstring>
#include <map>

namespace {

using qd::bench::Goal;
using qd::bench::Note;
using qd::bench::Report;
using qd::bench::ResidentMB;

constexpr int kActivePorts = 16;

// Every block the port buffers were given, by address: a port's own blocks are
// found from its record's pointers without knowing the sizes here.
std::map<const uint8_t*, std::size_t> g_blocks;

std::size_t SizeOf(const uint8_t* p) {
    auto it = g_blocks.find(p);
    return it == g_blocks.end() ? 0 : it->second;
}

// Writes every byte of one port's buffers and error slots; the bytes written.
std::size_t TouchPort(int port) {
    const AP_INSTANCE& ap = AP_Instance[port];
    std::size_t bytes = 0;
    for (uint8_t* p : {ap.pDefectTableBuf, ap.pEarlyTableBuf, ap.pEraseCountBuf, ap.pInfoPageBuf,
                       ap.pTableBuf, ap.pSectorBuf, ap.pParamBuf, ap.pTmcBuf, ap.pRemapBuf,
                       ErrorSlotTable[port][0], ErrorSlotTable2[port][0]}) {
        const std::size_t n = SizeOf(p);
        if (n) std::memset(p, 0x5A, n);
        bytes += n;
    }
    return bytes;
}

} // namespace

int main() {
    const bool wantIdle = qd::bench::Wanted("idle_resident_mb");
    const bool wantActive = qd::bench::Wanted("resident_mb_per_active_port");
    if (!wantIdle && !wantActive) return 0;
    const double atStart = ResidentMB();
    qd::records::SetPortBufferAllocator([](std::size_t size) {
        auto block = std::make_unique_for_overwrite<uint8_t[]>(size);
        g_blocks[block.get()] = size;
        return block;
    });
    std::string error;
    if (!AllocPortBuffers(&error)) {
        Note("port buffers: %s", error.c_str());
        return 1;
    }
    const double idle = ResidentMB();
    if (!wantActive) {
        Note("resident memory: %.1f MB at start, %.1f MB with the port buffers (%.1f MB reserved)", atStart,
             idle, static_cast<double>(qd::records::PortBufferBytes()) / (1024.0 * 1024.0));
        Report("idle_resident_mb", idle, Goal::AtMost, 60);
        qd::records::SetPortBufferAllocator(nullptr);
        return 0;
    }
    std::size_t bytes = 0;
    for (int port = 0; port < kActivePorts; ++port)
        bytes += TouchPort(port);
    const double active = ResidentMB();
    if (bytes == 0) {
        Note("no port buffer was found");
        return 1;
    }
    Note("resident memory: %.1f MB at start, %.1f MB with the port buffers (%.1f MB reserved), %.1f MB with "
         "%d "
         "ports' buffers written whole (%.2f MB each)",
         atStart, idle, static_cast<double>(qd::records::PortBufferBytes()) / (1024.0 * 1024.0), active,
         kActivePorts, static_cast<double>(bytes) / kActivePorts / (1024.0 * 1024.0));
    if (wantIdle) Report("idle_resident_mb", idle, Goal::AtMost, 60);
    Report("resident_mb_per_active_port", (active - idle) / kActivePorts, Goal::AtMost, 4);
    qd::records::SetPortBufferAllocator(nullptr);
    return 0;
}
