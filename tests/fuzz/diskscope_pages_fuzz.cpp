// libFuzzer target: Diskscope's decoders of what a drive hands back, as plain
// functions of the bytes: the bad-unit tables and the defect pages of the
// bad-block analysis (with the later-bad marks they leave), the erase-count
// page, the S.M.A.R.T. logs (02h and C0h in every customer layout) and the
// information pages (Identify Controller and Namespace, RAM page 0, the
// parameter page, the security answer, the PSID and firmware-name texts).
//
// Input: byte 0 picks the decoder, byte 1 and 2 the geometry or layout; the
// rest is what the drive gave. Bad units: per CE one count byte k, then up
// to 4 + 8k bytes of table; what is left is the defect table buffer (one page
// per channel, zero-padded). Erase counts: bytes 3-4 the block count, the
// rest the counts, one bad-unit mark per 64 units from the counts' bytes.
// SMART: the rest is the log. Information pages: the rest, zero-padded, is
// Identify Controller, Identify Namespace, RAM page 0, the parameter page and
// the security answer, 4 KB each; byte 1 says which of the optional ones
// were read.
//
// QD_FUZZ_SEEDS=<folder>: first writes seeds there: a simulated drive's
// Identify pages, defect pages and vendor health logs (every customer
// layout), bad-unit tables and erase counts as the drive gives them.
#include "diskscope/bad_block.h"
#include "diskscope/erase_count.h"
#include "diskscope/info_text.h"
#include "diskscope/smart_info.h"
#include "qdlib/platform/bytes.h"
#include "sim/drive_model.h"
#include "sim/loader_layout.h"
#include "sim/nvme_controller.h"
#include "sim/world.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Geometry as the drive's flash-setting page may give it, any value of the
// bytes; the analysis runs only where it would on a drive.
BadBlockGeometry GeometryOf(uint8_t a, uint8_t b) {
    static constexpr uint8_t kPlanes[] = {1, 2, 4, 6, 8, 3, 0};
    BadBlockGeometry g;
    g.channels = static_cast<uint8_t>(a & 0x0F);
    g.banks = static_cast<uint8_t>(a >> 4);
    g.diePerCe = static_cast<uint8_t>(1 + (b & 3));
    g.planes = kPlanes[(b >> 2) % std::size(kPlanes)];
    g.pageSizeKb = static_cast<uint16_t>(4u << (b >> 5 & 3));
    g.pageBytes = 512u * (8u << (b >> 7)) * (1u + (b >> 5 & 3));
    return g;
}

// The port's later-bad marks, [8 channels][8 banks][4096 units], kept for the
// process and cleared with one memset: a fresh 512 KB per input, or a cleared
// one element by element (an instrumented loop), costs more than the decoding.
std::vector<uint16_t>& BadUnitMap() {
    static std::vector<uint16_t> map(8 * 8 * BB_MAP_UNITS, 0);
    return map;
}

void BadUnits(uint8_t a, uint8_t b, const uint8_t* data, size_t size) {
    // One work record for the process, set as a fresh one: its 64 KB of unit
    // flags are cleared, not allocated anew (a fresh block per input is
    // faulted in page by page under the sanitizer's allocator).
    static BadBlockWork w;
    std::memset(w.flags.data(), 0, w.flags.size());
    w.detailFull = false;
    w.g = GeometryOf(a, b);
    if (BadBlockGeometryProblem(w.g)) return;
    auto counts = std::make_unique<BadBlockCounts>();
    std::string detail;
    w.counts = counts.get();
    w.detail = &detail;
    std::vector<uint16_t>& map = BadUnitMap();
    w.badUnitMap = map.data();
    AddBadBlockLegend(w);
    size_t at = 0;
    for (uint32_t ce = 0; ce < w.g.Ces() && at < size; ++ce) {
        const size_t want = 4 + 8 * size_t{data[at++]};
        const size_t n = std::min(want, size - at);
        AddBadUnitTable(w, ce, std::span(data + at, n));
        at += n;
    }
    const auto sums = SetSystemCounts(w);
    static std::vector<uint8_t> tables(256 * 1024, 0);
    const size_t rest = std::min(size - at, tables.size());
    std::copy_n(data + at, rest, tables.begin());
    AddDefectPages(w, tables);
    std::memset(tables.data(), 0, rest);
    const BadBlockTotals totals = BadBlockTotalsOf(w, sums);
    if (detail.size() > BB_DETAIL_LIMIT) std::abort();
    BadBlockSummaryText(*counts, totals, w.g);
    std::memset(map.data(), 0, map.size() * sizeof map[0]);
}

void EraseCounts(uint8_t a, uint8_t b, const uint8_t* data, size_t size) {
    if (size < 2) return;
    EraseCountGeometry g;
    g.blocks = static_cast<uint16_t>(data[0] | data[1] << 8);
    g.channels = static_cast<uint8_t>(a & 0x0F);
    g.banks = static_cast<uint8_t>(a >> 4);
    g.diePerCe = static_cast<uint8_t>(b & 7);
    g.planes = static_cast<uint8_t>(b >> 3 & 0x0F);
    const std::span<const uint8_t> counts(data + 2, size - 2);
    std::vector<uint16_t>& map = BadUnitMap();
    for (size_t i = 0; i < counts.size(); i += 64) map[(counts[i] * 4099u + i) % map.size()] = 1;
    EraseCountLines(counts, g, b & 0x80 ? nullptr : map.data());
    std::memset(map.data(), 0, map.size() * sizeof map[0]);
}

const char* CustomerOf(uint8_t a) {
    static const char* const kIds[] = {"0031", "0003", "0000", "", "003", "00310"};
    return kIds[a % std::size(kIds)];
}

void SmartLogs(uint8_t a, const uint8_t* data, size_t size) {
    const std::span<const uint8_t> log(data, size);
    const std::string customer = CustomerOf(a);
    TableReportBody(StandardSmartRows(log, customer));
    const VendorSmartTable t = VendorSmartRows(log, customer);
    if (!t.rows.empty() && t.columns <= 0) std::abort();
    TableReportBody(t.rows);
}

void InfoPages(uint8_t a, uint8_t b, const uint8_t* data, size_t size) {
    std::array<std::array<uint8_t, 4096>, 5> pages{};
    for (size_t i = 0, at = 0; i < pages.size() && at < size; ++i, at += 4096)
        std::copy_n(data + at, std::min<size_t>(4096, size - at), pages[i].begin());
    const std::array<uint8_t, 4096>& id = pages[0];
    std::optional<std::array<uint8_t, 4096>> ns, ram0, param, security;
    if (a & 1) ns = pages[1];
    if (a & 2) ram0 = pages[2];
    if (a & 4) param = pages[3];
    if (a & 8) security = pages[4];
    DeviceInfoLines(id);
    NamespaceCapacityGB(pages[1]);
    RowTextsOf(id, ns, (a & 0x10) ? " USB " : " PCIe ",
               (a & 0x20) ? CapacityRule::Sectors512 : CapacityRule::FormattedBlockSize);
    FwParamLines(ram0, param, b, a, security);

    SsdSettingInputs in;
    in.idNamespace = ns;
    in.channelMap.assign(&pages[3][0xA14], &pages[3][0xA14] + 8);
    in.bankMap.assign(&pages[3][0xA0C], &pages[3][0xA0C] + 8);
    in.fwNameText.assign(reinterpret_cast<const char*>(&pages[2][192]), 64);
    in.customerId = CustomerOf(b);
    in.featureId.assign(reinterpret_cast<const char*>(&pages[2][256]), b % 8);
    const char* text = reinterpret_cast<const char*>(&pages[4][4032]);
    if (a & 0x20) in.psid = std::string(text, strnlen(text, 32));
    if (a & 0x40) in.fullName = std::string(text + 32, strnlen(text + 32, 20));
    in.revealPsid = (a & 0x80) != 0;
    SsdSettingLines(in);
    SsdSettingReportLines(in, (b & 0x80) != 0);
    FlashInfoLines(static_cast<uint16_t>(pages[3][0xA64] | pages[3][0xA65] << 8));
    FlashIdLine(&pages[2][0]);
    NandUidLine(b & 7, b >> 3 & 7, &pages[2][8]);
    HexDumpText(std::span(pages[3]).first(b), 1 + a % 32);
}

void WriteSeed(const std::string& folder, const std::string& name, std::initializer_list<uint8_t> head,
               const std::vector<uint8_t>& body) {
    std::ofstream f(folder + "/" + name, std::ios::binary);
    for (uint8_t b : head)
        f.put(static_cast<char>(b));
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// A bad-unit table as the system firmware answers: the count, two bytes,
// then {unit, type, 0, mask} records.
std::vector<uint8_t> BadUnitTable(std::initializer_list<std::array<uint32_t, 3>> records) {
    std::vector<uint8_t> t(4 + 8 * records.size(), 0);
    qd::PutLe16(t.data(), static_cast<uint16_t>(records.size()));
    size_t at = 4;
    for (const auto& r : records) {
        qd::PutLe16(&t[at], static_cast<uint16_t>(r[0]));
        t[at + 2] = static_cast<uint8_t>(r[1]);
        qd::PutLe32(&t[at + 4], r[2]);
        at += 8;
    }
    return t;
}

void WriteSeeds(const std::string& folder) {
    auto world = qd::sim::SimWorld::Create();
    auto drive = world->AddNativeDrive({.name = "N", .serial = "SN-N", .model = "QRT8204 SEED",
                                        .firmware = "FW100001", .capacityMB = 64});
    auto model = qd::sim::InstallDriveModel(*drive);
    auto& ctrl = model->Controller();
    auto& nand = *ctrl.Nand();
    qd::sim::SeedBadBlocks(nand, 0x5EED, 3, 0);

    // Two channels, one bank, one die, two planes, 16 KB pages: the
    // simulated drive's geometry. Tables of CE 0 and 1 (one count byte
    // each), then both channels' defect pages.
    std::vector<uint8_t> bad;
    for (const auto& table : {BadUnitTable({{0x10, 3, 0x3}, {0x11, 1, 0x1}, {0x12, 6, 0x2}}),
                              BadUnitTable({{0x20, 5, 0x4}})}) {
        bad.push_back(static_cast<uint8_t>((table.size() - 4) / 8));
        bad.insert(bad.end(), table.begin(), table.end());
    }
    for (uint8_t ch = 0; ch < 2; ++ch) {
        std::vector<uint8_t> page = qd::sim::DefectTablePage(nand, ch);
        page.resize(16384, 0);
        bad.insert(bad.end(), page.begin(), page.end());
    }
    WriteSeed(folder, "bad_units_defect_pages", {0, 0x12, 0x64}, bad);

    std::vector<uint8_t> erase = {0x00, 0x02}; // 512 blocks
    for (uint32_t u = 0; u < 256; ++u) {
        uint8_t w[4];
        qd::PutLe32(w, u % 17 == 5 ? 0xFFFFFFFFu : u * 3 + 1);
        erase.insert(erase.end(), w, w + 4);
    }
    WriteSeed(folder, "erase_counts", {1, 0x12, 0x11}, erase);

    qd::sim::HealthCounters h{12, 345, 67890, 12345, 41, 900, 450, 0, 0};
    const struct {
        uint32_t id;
        uint8_t pick;
    } layouts[] = {{0x0031, 0}, {0x0003, 1}, {0x0000, 2}};
    for (const auto& l : layouts)
        WriteSeed(folder, "vendor_log_" + std::to_string(l.id), {2, l.pick, 0},
                  qd::sim::VendorHealthLog(l.id, h));
    std::vector<uint8_t> health(512, 0);
    health[1] = 0x36, health[2] = 0x01, health[3] = 100, health[5] = 5;
    qd::PutLe32(&health[48], 123456);
    WriteSeed(folder, "standard_log", {2, 3, 0}, health);

    std::vector<uint8_t> pages;
    const auto id = ctrl.IdentifyController(), ns = ctrl.IdentifyNamespace();
    pages.insert(pages.end(), id.begin(), id.end());
    pages.insert(pages.end(), ns.begin(), ns.end());
    std::vector<uint8_t> rest(3 * 4096, 0);
    std::memcpy(&rest[192], "QRT8204_SIM_FW_NAME_TEXT", 24);
    for (int i = 0; i < 8; ++i)
        rest[4096 + 0xA14 + i] = static_cast<uint8_t>(i), rest[4096 + 0xA0C + i] = static_cast<uint8_t>(7 - i);
    std::memcpy(&rest[2 * 4096 + 4032], "SIMPSID0123456789ABCDEFGHIJKLMNO", 32);
    std::memcpy(&rest[2 * 4096 + 4064], "QRT8204_SIM_FW_0001", 19);
    pages.insert(pages.end(), rest.begin(), rest.end());
    WriteSeed(folder, "info_pages", {3, 0x7F, 0x20}, pages);
    WriteSeed(folder, "info_pages_bridge", {3, 0x91, 0x81}, pages);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("QD_FUZZ_SEEDS")) WriteSeeds(folder);
    BadUnitMap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t a = data[1], b = data[2];
    const uint8_t* rest = data + 3;
    const size_t left = size - 3;
    switch (data[0] % 4) {
    case 0:
        BadUnits(a, b, rest, left);
        break;
    case 1:
        EraseCounts(a, b, rest, left);
        break;
    case 2:
        SmartLogs(a, rest, left);
        break;
    default:
        InfoPages(a, b, rest, left);
        break;
    }
    return 0;
}
