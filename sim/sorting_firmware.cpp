#include "sim/sorting_firmware.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/rdt_pages.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qd::sim {

namespace {

constexpr size_t kMaxDefectWords = kDefectListBytes / 4 - 1; // the last word stays the terminator
constexpr uint32_t kPiece = 4096;
constexpr uint8_t kModeEraseSearch = 0x01;
constexpr uint8_t kModeInheritLater = 0x04;
constexpr uint8_t kModeInheritRdt = 0x20;
constexpr uint32_t kSameUnit = 0xFF00FFFF;

uint32_t MakeWord(uint8_t ch, uint8_t ce, uint8_t lun, uint16_t unit, uint8_t mask) {
    return uint32_t{unit} | uint32_t{mask} << 16 | uint32_t(ce & 7) << 24 | uint32_t(lun & 3) << 27 |
           uint32_t(ch & 7) << 29;
}

// Adds a word, merging it into the word of the same unit.
void AddDefect(std::vector<uint32_t>& list, uint32_t w) {
    for (uint32_t& r : list)
        if ((r & kSameUnit) == (w & kSameUnit)) {
            r &= w;
            return;
        }
    if (list.size() < kMaxDefectWords) list.push_back(w);
}

uint16_t Gather(NvmeController& c, VendorRequest& r) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const uint8_t mode = r.block[3];
    const NandGeometry& g = nand->Geometry();
    const uint8_t all = static_cast<uint8_t>((1u << g.planes) - 1);
    std::vector<uint32_t> list;
    // The inherited list first: the host's words keep their origin bits.
    if (mode & (kModeInheritLater | kModeInheritRdt)) {
        std::vector<uint8_t> ram(kDefectListBytes, 0);
        c.Ram().Read(kInheritedListAddress, ram);
        for (size_t i = 0; i < kMaxDefectWords; ++i) {
            const uint32_t w = GetLe32(&ram[4 * i]);
            if (w == 0) break;
            AddDefect(list, w);
        }
    }
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint8_t lun = 0; lun < g.luns; ++lun)
                for (uint32_t b = 0; b < g.blocks; ++b) {
                    const BadKind k = nand->Bad({ch, ce, lun}, static_cast<uint16_t>(b));
                    const bool found =
                        k == BadKind::Factory || (k == BadKind::Grown && (mode & kModeEraseSearch));
                    if (!found) continue;
                    const auto unit = static_cast<uint16_t>(b / g.planes);
                    const auto mask = static_cast<uint8_t>(all & ~(1u << (b % g.planes)));
                    AddDefect(list, MakeWord(ch, ce, lun, unit, mask));
                }
    c.GdpFlash().defectList = std::move(list);
    StartGdpProgram(c);
    return kNvmeOk;
}

uint16_t GetDefectTable(NvmeController& c, VendorRequest& r) {
    std::vector<uint8_t> table(kDefectListBytes, 0);
    const auto& list = c.GdpFlash().defectList;
    for (size_t i = 0; i < list.size() && i < kMaxDefectWords; ++i)
        PutLe32(&table[4 * i], list[i]);
    const uint8_t parts = r.block[3], index = r.block[4];
    size_t from = 0;
    if (parts != 0) {
        if (index >= parts || size_t{index} * kPiece >= table.size()) return kNvmeInvalidField;
        from = size_t{index} * kPiece;
    }
    const size_t n = std::min(r.data.size(), table.size() - from);
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from), n, r.data.begin());
    return kNvmeOk;
}

uint16_t ScanResultBlocks(NvmeController& c, VendorRequest&) {
    NandArray* nand = c.Nand();
    if (!nand) return kNvmeInvalidField;
    const NandGeometry& g = nand->Geometry();
    auto& table = c.GdpFlash().resultTable;
    table.fill(0);
    for (uint8_t ch = 0; ch < std::min<unsigned>(g.channels, 8); ++ch)
        for (uint8_t lun = 0; lun < std::min<unsigned>(g.luns, 2); ++lun)
            for (uint8_t ce = 0; ce < std::min<unsigned>(g.ces, 4); ++ce) {
                const unsigned index = ch * 8u + lun * 4u + ce;
                for (uint32_t b = g.blocks; b-- > 0;) {
                    const auto page = nand->Contents({ch, ce, lun}, static_cast<uint16_t>(b), 0);
                    if (page.size() >= rdt::MARKER_LENGTH &&
                        std::memcmp(page.data(), rdt::info::MARKER, rdt::MARKER_LENGTH) == 0) {
                        table[index] = static_cast<uint16_t>(b);
                        break;
                    }
                }
            }
    for (const auto& [index, word] : c.SortingFirmware().resultOverride)
        if (index >= 0 && index < 64) table[static_cast<size_t>(index)] = word;
    StartGdpProgram(c);
    return kNvmeOk;
}

uint16_t GetResultTable(NvmeController& c, VendorRequest& r) {
    const auto& table = c.GdpFlash().resultTable;
    for (size_t i = 0; i < table.size() && 2 * i + 1 < r.data.size(); ++i)
        PutLe16(&r.data[2 * i], table[i]);
    return kNvmeOk;
}

uint16_t SortStatusReturn(NvmeController&, VendorRequest& r) {
    if (r.data.size() < 2) return kNvmeInvalidField;
    r.data[0] = 1;
    r.data[1] = 1;
    return kNvmeOk;
}

uint16_t SortStatusPage(NvmeController& c, VendorRequest& r) {
    const auto& s = c.SortingFirmware().status;
    std::copy_n(s.begin(), std::min(s.size(), r.data.size()), r.data.begin());
    return kNvmeOk;
}

} // namespace

void InstallSortingFirmware(NvmeController& ctrl) {
    auto& gdp = ctrl.Dispatcher(FW_MODE_GDP);
    gdp.Add(0x02, {VcPhase::None, Gather});
    gdp.Add(0x31, {VcPhase::Read, GetDefectTable});
    gdp.Add(0xD6, {VcPhase::Read, GetDefectTable});
    gdp.Add(0x47, {VcPhase::None, ScanResultBlocks});
    gdp.Add(0x48, {VcPhase::Read, GetResultTable});
    gdp.Add(0xDC, {VcPhase::Read, GetResultTable});
    auto& sort = ctrl.Dispatcher(FW_MODE_RDT);
    sort.Add(0x00, {VcPhase::Read, SortStatusReturn});
    sort.Add(0xD2, {VcPhase::Read, SortStatusReturn});
    sort.Add(0x3C, {VcPhase::Read, SortStatusPage});
    sort.Add(0xF0, {VcPhase::Read, SortStatusPage});
}

} // namespace qd::sim
