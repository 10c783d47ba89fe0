#include "sim/loader_layout.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/settings_records.h"
#include "sim/flash_commands.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

namespace {

constexpr uint16_t kLoaderBlocks = 4;
constexpr uint16_t kLayoutBlocks = 2; // copies 0 and 1
constexpr uint16_t kPageMapEntries = 384;

void PutText(std::vector<uint8_t>& page, size_t at, const std::string& text, size_t width, char pad) {
    for (size_t i = 0; i < width && at + i < page.size(); ++i)
        page[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : pad);
}

void PutMarker(std::vector<uint8_t>& page, const uint8_t (&sig)[4]) {
    std::memcpy(page.data(), sig, 4);
    std::memcpy(page.data() + 4, ldbk::MARKER_NAME_0, 12);
}

// Physical page of a logical page through the block's info page (identity
// when page 0 holds none).
uint16_t PhysicalPage(const std::vector<uint8_t>& info, uint16_t logical) {
    const size_t at = ldbk::INFO_PAGE_MAP + 2 * size_t{logical};
    if (logical >= kPageMapEntries || info.size() < at + 2 ||
        std::memcmp(info.data(), ldbk::INFO_SIGNATURE, 16) != 0)
        return logical;
    return GetLe16(&info[at]);
}

bool ReadAsStored(NandArray& nand, const DieAddress& d, uint16_t block, uint16_t page,
                  std::vector<uint8_t>& out) {
    const auto opt = nand.OptionsOf(d, block, page);
    if (!opt) return false;
    out.assign(nand.Geometry().pageBytes, 0);
    return nand.Read(d, block, page, *opt, 0, out) == kNandOk;
}

} // namespace

uint32_t PsidOffset(uint32_t pageBytes) {
    return pageBytes >= 64 ? pageBytes - 64 : 0;
}

std::vector<uint8_t> BuildParamPage(const NandGeometry& g, const FlashPartInfo& part,
                                    const SystemLayoutTexts& t) {
    using namespace fw_param;
    std::vector<uint8_t> p(PAGE_BYTES, 0);
    std::memcpy(&p[0], PAGE_TAG, 5);
    std::memcpy(&p[IDENTITY], PAGE_TAG, 5);
    PutText(p, ID_SERIAL, t.serial, 20, ' ');
    PutText(p, ID_MODEL, t.model, 40, ' ');
    PutText(p, ID_FW_REV, t.firmware, 8, ' ');
    const uint16_t ids[6] = {QRT_PCI_VENDOR_ID, QRT_PCI_DEVICE_ID, QRT_PCI_VENDOR_ID,
                             QRT_PCI_SUBSYS_ID, QRT_PCI_VENDOR_ID, QRT_PCI_VENDOR_ID};
    for (int i = 0; i < 6; ++i)
        PutLe16(&p[ID_PCI_IDS + 2 * i], ids[i]);
    PutLe16(&p[TIMING + 2], 800); // data rate
    p[TIMING + 4] = 4;            // timing mode

    p[SYS + 4] = static_cast<uint8_t>(g.channels * g.ces); // DieQnty
    p[SYS + 5] = g.luns;                                   // LunQnty
    for (int ch = 0; ch < g.channels && ch < 8; ++ch) {
        p[SYS + 0x14 + ch] = static_cast<uint8_t>(ch); // channel remap
        for (int ce = 0; ce < g.ces && ce < 4; ++ce)
            p[SYS_LDR_BLOCK + ch * 4 + ce] = 0x03; // loader blocks 0 and 1
    }
    for (int ce = 0; ce < g.ces && ce < 8; ++ce)
        p[SYS + 0x0C + ce] = static_cast<uint8_t>(ce); // bank remap
    PutLe16(&p[SYS_RSVD_RATE], 70);
    PutLe16(&p[SYS_DEF_PERCENT], 25);
    PutLe32(&p[SYS_FEATURE], t.featureWord);
    PutLe32(&p[SYS_SECURITY], t.securityWord);
    PutLe32(&p[SYS_CUSTOMER_ID], t.customerId);
    PutLe32(&p[SYS_FEATURE_ID], t.featureId);

    std::memset(&p[DIE_TO_CECH], 0xFF, 64 + 128);
    int die = 0;
    for (int ce = 0; ce < g.ces && ce < 16; ++ce)
        for (int ch = 0; ch < g.channels && ch < 8; ++ch, ++die)
            if (die < 64) {
                p[DIE_TO_CECH + die] = static_cast<uint8_t>(ce << 4 | ch);
                p[CECH_TO_DIE + ((ce * 8 + ch) & 0x7F)] = static_cast<uint8_t>(die);
            }

    p[FLASH_INFO + FI_VENDOR] = part.vendor;
    p[FLASH_INFO + FI_TYPE] = part.type;
    PutLe16(&p[FLASH_INFO + FI_BLOCKS], static_cast<uint16_t>(g.blocks * g.luns));
    PutLe16(&p[FLASH_INFO + FI_PAGES], g.pages);
    PutLe16(&p[FLASH_INFO + FI_PAGE_KB], static_cast<uint16_t>(g.pageBytes / 1024));
    p[FLASH_INFO + FI_DIE_PER_CE] = g.luns;
    p[FLASH_INFO + FI_PLANES] = g.planes;
    p[FLASH_INFO + FI_LDPC] = part.ldpc;
    p[FLASH_INFO + FI_CHANNELS] = g.channels;
    p[FLASH_INFO + FI_BANKS] = g.ces;
    p[FLASH_INFO + FI_CE] = g.ces;
    PutLe16(&p[FLASH_INFO + FI_DEF_RATIO], 25);
    return p;
}

bool LayOutLoaderBlocks(NandArray& nand, LoaderContent content, const FlashPartInfo& part,
                        const SystemLayoutTexts& texts) {
    const NandGeometry& g = nand.Geometry();
    nand.EraseAll();
    if (content == LoaderContent::Blank) return true;
    if (g.pages <= kLayoutParamPage || g.pageBytes < 4096 || g.blocks < kLayoutBlocks) return false;

    const PageOptions loaderOpt{0, 1, 0, 0}, normalOpt{1, 1, 0, 0};
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> pages;

    std::vector<uint8_t> info(ldbk::LOADER_LDPC_BYTES, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    info[ldbk::INFO_CODE_COUNT] = 1;
    PutText(info, ldbk::INFO_FULL_NAME, part.fullName, 31, '\0');
    const uint16_t lastCode = content == LoaderContent::System ? kLayoutParamPage : uint16_t{LDBK_PAGE_CODE};
    PutLe16(&info[ldbk::INFO_CODE_MAP], LDBK_PAGE_CODE);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 2], lastCode);
    for (uint16_t i = 0; i < kPageMapEntries; ++i)
        PutLe16(&info[ldbk::INFO_PAGE_MAP + 2 * i], i);

    auto blank = [&] { return std::vector<uint8_t>(g.pageBytes, 0); };
    const uint8_t(*markers[3])[4] = {&ldbk::MARKER_SIG_DEFECT, &ldbk::MARKER_SIG_EARLY,
                                     &ldbk::MARKER_SIG_REMAP};
    for (int kind = 0; kind < 4; ++kind)
        for (int ch = 0; ch < 8; ++ch) {
            auto t = blank();
            if (kind < 3) {
                PutMarker(t, *markers[kind]);
                PutLe16(&t[16], 0xD1FE); // empty table: the end entry
            }
            pages.emplace_back(static_cast<uint16_t>(LDBK_PAGE_DEFECT + 8 * kind + ch), std::move(t));
        }
    auto version = blank();
    PutText(version, kVersionNameAt, texts.fullFwName, 20, '\0');
    pages.emplace_back(LDBK_PAGE_VERSION, std::move(version));
    auto opal = blank();
    PutText(opal, PsidOffset(g.pageBytes), texts.psid, 32, '\0');
    pages.emplace_back(kLayoutOpalPage, std::move(opal));
    auto code = blank();
    if (content == LoaderContent::System)
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], ldbk::SYSTEM_SIGNATURES[0], 5);
    else
        std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], ldbk::RDT_SIGNATURE, 5);
    pages.emplace_back(LDBK_PAGE_CODE, std::move(code));
    if (content == LoaderContent::System) {
        auto param = blank();
        const auto built = BuildParamPage(g, part, texts);
        std::copy(built.begin(), built.end(), param.begin());
        pages.emplace_back(kLayoutParamPage, std::move(param));
    }

    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint16_t b = 0; b < kLayoutBlocks; ++b) {
                const DieAddress d{ch, ce, 0};
                if (nand.Program(d, b, LDBK_PAGE_INFO, loaderOpt, info) != kNandOk) return false;
                for (const auto& [page, data] : pages)
                    if (nand.Program(d, b, page, normalOpt, data) != kNandOk) return false;
            }
    return true;
}

void BootFromLoaderBlocks(NvmeController& ctrl) {
    NandArray* nand = ctrl.Nand();
    const FW_MODE m = nand ? BootFirmwareOf(*nand) : FW_MODE_SYSTEM;
    if (m != FW_MODE_SYSTEM) {
        const std::vector<uint8_t> zeros(64, 0);
        ctrl.Ram().Write(ldbk::CODE_SYSTEM_SIG_AT, zeros);
    }
    ctrl.RunFirmware(m);
}

void LoadParamPageFromLoaderBlocks(NvmeController& ctrl) {
    NandArray* nand = ctrl.Nand();
    if (!nand) return;
    const NandGeometry& g = nand->Geometry();
    std::vector<uint8_t> info, page;
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint16_t b = 0; b < std::min<uint16_t>(kLoaderBlocks, g.blocks); ++b) {
                const DieAddress d{ch, ce, 0};
                if (!ReadAsStored(*nand, d, b, 0, info)) info.clear();
                if (!ReadAsStored(*nand, d, b, PhysicalPage(info, LDBK_PAGE_CODE), page) ||
                    page.size() < ldbk::CODE_SYSTEM_SIG_AT + 5 ||
                    !ldbk::IsSystemSignature(&page[ldbk::CODE_SYSTEM_SIG_AT]))
                    continue;
                // The parameter page is the code's page tagged "TELUN", looked for
                // from the code's last page down.
                uint16_t last = kLayoutParamPage;
                if (info.size() > ldbk::INFO_CODE_MAP + 4 && info[ldbk::INFO_CODE_COUNT] > 0 &&
                    info[ldbk::INFO_CODE_COUNT] <= ldbk::INFO_MAX_CODES) {
                    const size_t e =
                        ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * (info[ldbk::INFO_CODE_COUNT] - 1u);
                    last = std::min<uint16_t>(GetLe16(&info[e + 2]), kPageMapEntries - 1);
                }
                for (int l = last; l > LDBK_PAGE_CODE; --l) {
                    const uint16_t phys = PhysicalPage(info, static_cast<uint16_t>(l));
                    if (phys >= g.pages || !ReadAsStored(*nand, d, b, phys, page)) continue;
                    if (page.size() >= fw_param::PAGE_BYTES &&
                        std::memcmp(page.data(), fw_param::PAGE_TAG, 5) == 0) {
                        ctrl.Ram().Write(fw_param::FW_PARAM_RAM_ADDRESS,
                                         std::span<const uint8_t>(page.data(), fw_param::PAGE_BYTES));
                        return;
                    }
                }
                return;
            }
}

} // namespace qd::sim
