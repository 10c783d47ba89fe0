/*
 * Builds the pages of a simulated drive's loader blocks in memory and programs one identical set
 * into both copy blocks on LUN 0 of every CE. LayOutLoaderBlocks drives the work: it erases the
 * array, collects pages in a list, fills the info page's code map from the finished code pages and
 * then programs everything. BuildParamPage and DefectTablePage supply two of those pages. The
 * defect tables are read from the array's bad marks at that moment, so SeedBadBlocks has to run
 * before the layout for its blocks to be listed. BootFromLoaderBlocks runs last and starts
 * whichever firmware the array then holds.
 */
#include "sim/loader_layout.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "sim/flash_commands.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qd::sim {

namespace {

constexpr uint16_t kPageMapEntries = 384;

// Writes exactly width bytes: longer text is cut, shorter text is filled with pad, and no
// terminator is added. The page's end also stops the write.
void PutText(std::vector<uint8_t>& page, size_t at, const std::string& text, size_t width, char pad) {
    for (size_t i = 0; i < width && at + i < page.size(); ++i)
        page[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : pad);
}

// Fills bytes 0..15, four of signature and twelve of name, so table entries start at byte 16.
void PutMarker(std::vector<uint8_t>& page, const uint8_t (&sig)[4]) {
    std::memcpy(page.data(), sig, 4);
    std::memcpy(page.data() + 4, ldbk::MARKER_NAME_0, 12);
}

} // namespace

// The order is free: {3, 1} passes, while {2, 2} and {0, 4} fail.
bool ValidLoaderCopies(const LoaderCopies& copies) {
    return copies[0] != copies[1] && copies[0] < kLoaderAreaBlocks && copies[1] < kLoaderAreaBlocks;
}

// The header spells the piece size as 4096 and the page count as 9; this ties both to the on-flash
// constants, since the image is cut by one set and placed by the other.
static_assert(kLdpcImageBytes == kLdpcImagePages * ldbk::LOADER_LDPC_BYTES &&
              LDBK_PAGE_LDPC_LAST - LDBK_PAGE_LDPC_FIRST + 1 == kLdpcImagePages);

std::vector<uint8_t> ToolLdpcImage(const std::string& toolDir, uint8_t ldpcMode) {
    const int rate = (ldpcMode == 0 || (ldpcMode >= 2 && ldpcMode <= 6)) ? ldpcMode : 1;
    std::vector<uint8_t> image(kLdpcImageBytes, 0);
    char name[64];
    for (uint32_t i = 0; i < kLdpcImagePages; ++i) {
        // Indexes 0..2 name pages 1..3 of the first group; 3..8 name pages 1..6 of the second, so
        // i = 3 gives page 1 again.
        if (i < 3)
            std::snprintf(name, sizeof name, "ldpc_rate%d_page%u.bin", rate, i + 1);
        else
            std::snprintf(name, sizeof name, "ldpc_fl_sm_rate%d_page%u.bin", rate, i - 2);
        std::ifstream in(toolDir + "/DAT/LDPC_0/" + name, std::ios::binary);
        if (!in) return {};
        in.read(reinterpret_cast<char*>(&image[i * ldbk::LOADER_LDPC_BYTES]), ldbk::LOADER_LDPC_BYTES);
        // A file shorter than 4096 bytes sets the eof and fail bits but not the bad bit, so it is
        // accepted and the zeros already in the image remain.
        if (in.bad()) return {};
    }
    return image;
}

uint32_t PsidOffset(uint32_t pageBytes) {
    return ldbk::PsidPlaceOf(pageBytes).offset;
}

// Fills one PAGE_SIZE buffer whatever the drive's page size is. Offsets below are relative to the
// block at BLOCK, reached through b; PutText indexes from the page start instead, so its calls add
// BLOCK themselves.
std::vector<uint8_t> BuildParamPage(const NandGeometry& g, const FlashPartInfo& part,
                                    const SystemLayoutTexts& t, const LoaderCopies& copies) {
    using namespace FW_PARAM_PAGE;
    // Words of the system parameters the layout sets beyond the shared offsets.
    constexpr size_t kDieQnty = SYS + 4, kLunQnty = SYS + 5, kBankRemap = SYS + 0x0C, kChRemap = SYS + 0x14,
                     kDefPercent = SYS + 94, kFeature = SYS + 0x98, kSecurity = SYS + 0x9C;
    // Flash information bytes.
    constexpr size_t kFiVendor = 0, kFiType = 1, kFiBlocks = 2, kFiPages = 4, kFiPageKb = 6, kFiDiePerCe = 8,
                     kFiPlanes = 9, kFiLdpc = 11, kFiChannels = 13, kFiBanks = 14, kFiCe = 15,
                     kFiDefRatio = 16;
    std::vector<uint8_t> page(PAGE_SIZE, 0);
    std::memcpy(&page[0], PAGE_MARK, 5);
    uint8_t* b = &page[BLOCK];
    std::memcpy(b + ID_MARK, PAGE_MARK, 5);
    PutText(page, BLOCK + ID_SERIAL, t.serial, ID_SERIAL_LEN, ' ');
    PutText(page, BLOCK + ID_MODEL, t.model, ID_MODEL_LEN, ' ');
    PutText(page, BLOCK + ID_FW_REV, t.firmware, ID_FW_REV_LEN, ' ');
    const uint16_t ids[6] = {QRT_PCI_VENDOR_ID, QRT_PCI_DEVICE_ID, QRT_PCI_VENDOR_ID,
                             QRT_PCI_SUBSYS_ID, QRT_PCI_VENDOR_ID, QRT_PCI_VENDOR_ID};
    for (int i = 0; i < 6; ++i)
        PutLe16(b + ID_PCI_IDS + 2 * i, ids[i]);
    // A timing record of any size other than 256 is passed over for the two default values.
    if (t.timing.size() == 256) {
        std::copy(t.timing.begin(), t.timing.end(), b + TMC);
    } else {
        PutLe16(b + TMC + 2, 800); // data rate
        b[TMC + 4] = 4;            // timing mode
    }

    b[kDieQnty] = static_cast<uint8_t>(g.channels * g.ces);
    b[kLunQnty] = g.luns;
    // One bit per block number: copies {0, 1} give 0x03 and {1, 3} give 0x0A.
    uint8_t loaderBlocks = 0;
    for (uint16_t block : copies)
        if (block < 8) loaderBlocks |= static_cast<uint8_t>(1u << block);
    // The loader-block table has four bytes per channel, so channel 2, CE 1 lands at index 9. The
    // limits of 8 and 4 keep the writes inside its 32 bytes.
    for (int ch = 0; ch < g.channels && ch < 8; ++ch) {
        b[kChRemap + ch] = static_cast<uint8_t>(ch);
        for (int ce = 0; ce < g.ces && ce < 4; ++ce)
            b[SYS_LDR_BLOCK + ch * 4 + ce] = loaderBlocks;
    }
    for (int ce = 0; ce < g.ces && ce < 8; ++ce)
        b[kBankRemap + ce] = static_cast<uint8_t>(ce);
    PutLe16(b + SYS_RES_RATIO, 70);
    PutLe16(b + kDefPercent, 25);
    PutLe32(b + kFeature, t.featureWord);
    PutLe32(b + kSecurity, t.securityWord);
    PutLe32(b + SYS_CUSTOMIZE_VER, t.customerId);
    PutLe32(b + SYS_CUSTOMIZE_FEATURE, t.featureId);

    // Entries without a die keep 0xFF, because 0 is a valid value in both directions of the map.
    std::memset(b + DIE_TO_CECH, 0xFF, 64 + 128);
    int die = 0;
    // Dies are numbered across the channels first, then by CE; LUNs are not counted. With 4
    // channels, die 5 is CE 1, channel 1: its forward byte is 0x11 and reverse index 9 holds 5.
    for (int ce = 0; ce < g.ces && ce < 16; ++ce)
        for (int ch = 0; ch < g.channels && ch < 8; ++ch, ++die)
            if (die < 64) {
                b[DIE_TO_CECH + die] = static_cast<uint8_t>(ce << 4 | ch);
                b[CECH_TO_DIE + ((ce * 8 + ch) & 0x7F)] = static_cast<uint8_t>(die);
            }

    uint8_t* fi = b + FLASH_INFO;
    fi[kFiVendor] = part.vendor;
    fi[kFiType] = part.type;
    // Counts the blocks of all LUNs behind one CE: 2 LUNs of 1000 blocks give 2000.
    PutLe16(fi + kFiBlocks, static_cast<uint16_t>(g.blocks * g.luns));
    PutLe16(fi + kFiPages, g.pages);
    PutLe16(fi + kFiPageKb, static_cast<uint16_t>(g.pageBytes / 1024));
    fi[kFiDiePerCe] = g.luns;
    fi[kFiPlanes] = g.planes;
    fi[kFiLdpc] = part.ldpc;
    fi[kFiChannels] = g.channels;
    fi[kFiBanks] = g.ces;
    fi[kFiCe] = g.ces;
    PutLe16(fi + kFiDefRatio, 25);
    return page;
}

std::vector<uint8_t> DefectTablePage(NandArray& nand, uint8_t ch) {
    const NandGeometry& g = nand.Geometry();
    std::vector<uint8_t> page(g.pageBytes, 0);
    PutMarker(page, ldbk::MARKER_SIG_DEFECT);
    size_t at = ldbk::MARKER_BYTES;
    // Appends four bytes: a unit number or tag, a plane byte or bank number, and the channel. The
    // check asks for eight free bytes, four for this entry and four for the end entry; entries
    // that no longer fit are dropped without a sign to the caller.
    auto entry = [&](uint16_t unit, uint8_t planeByte) {
        // A full page keeps its end entry.
        if (at + 8 > page.size()) return;
        PutLe16(&page[at], unit);
        page[at + 2] = planeByte;
        page[at + 3] = ch;
        at += 4;
    };
    const unsigned banks = unsigned{g.ces} * g.luns;
    // Blocks behind the last whole unit are not listed, and zero planes give no units instead of a
    // division by zero.
    const unsigned units = g.planes ? g.blocks / g.planes : 0;
    const uint8_t all = static_cast<uint8_t>((1u << std::min<unsigned>(g.planes, 8)) - 1);
    for (unsigned bank = 0; bank < banks; ++bank) {
        entry(ldbk::DEFECT_TAG_CE, static_cast<uint8_t>(bank));
        // Banks run through the CEs before the LUNs: with 4 CEs, bank 5 is CE 1 of LUN 1.
        const DieAddress d{ch, static_cast<uint8_t>(bank % g.ces), static_cast<uint8_t>(bank / g.ces)};
        for (unsigned u = 0; u < units; ++u) {
            // Grown-bad blocks count as good here. With 4 planes and plane 2 factory-bad, good is
            // 0x0B against 0x0F for all, so the unit gets an entry.
            uint8_t good = 0;
            for (unsigned p = 0; p < g.planes && p < 8; ++p)
                if (nand.Bad(d, static_cast<uint16_t>(u * g.planes + p)) != BadKind::Factory)
                    good |= static_cast<uint8_t>(1u << p);
            if (good != all) entry(static_cast<uint16_t>(u), ldbk::DefectPlaneByte(good, g.planes));
        }
    }
    if (at + 4 <= page.size()) {
        PutLe16(&page[at], ldbk::DEFECT_TAG_END);
        page[at + 3] = ch;
    }
    return page;
}

// The array stores both counts in single bytes, so larger requests are held at 255 instead of
// wrapping.
void SeedBadBlocks(NandArray& nand, uint32_t seed, unsigned perDie, unsigned grown) {
    nand.SeedBadBlocks(
        {seed, static_cast<uint8_t>(std::min(perDie, 255u)), static_cast<uint8_t>(std::min(grown, 255u))});
}

bool LayOutLoaderBlocks(NandArray& nand, LoaderContent content, const FlashPartInfo& part,
                        const SystemLayoutTexts& texts, const LoaderCopies& copies) {
    const NandGeometry& g = nand.Geometry();
    // Bad arguments are refused before the erase, so the array is untouched in that case; the
    // later failures leave it erased or partly written.
    if (!ValidLoaderCopies(copies) || (!part.ldpcImage.empty() && part.ldpcImage.size() != kLdpcImageBytes))
        return false;
    nand.EraseAll();
    // Blank leaves before the geometry check, so it works on arrays too small for the layout.
    if (content == LoaderContent::Blank) return true;
    if (g.pages <= kLayoutParamPage || g.pageBytes < 4096 || g.blocks <= std::max(copies[0], copies[1]))
        return false;

    // The first field is the LDPC mode: 0 limits a page to 4096 bytes, 1 allows the full page. A
    // read must ask for the same mode or it fails as uncorrectable.
    const PageOptions loaderOpt{0, 1, 0, 0}, normalOpt{1, 1, 0, 0};
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> pages;

    // Kept apart from the page list because the code entries are still added further down and
    // because it is programmed with loaderOpt.
    std::vector<uint8_t> info(ldbk::LOADER_LDPC_BYTES, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    // One code entry per code: the firmware's code page, then (system) the
    // parameter page, which the system firmware takes from the last entry.
    const bool system = content == LoaderContent::System;
    info[ldbk::INFO_CODE_COUNT] = system ? 2 : 1;
    PutText(info, ldbk::INFO_FULL_NAME, part.fullName, 31, '\0');
    // An identity map, which is why the pages below can be programmed straight at their logical
    // numbers.
    for (uint16_t i = 0; i < kPageMapEntries; ++i)
        PutLe16(&info[ldbk::INFO_PAGE_MAP + 2 * i], i);

    auto blank = [&] { return std::vector<uint8_t>(g.pageBytes, 0); };
    const uint8_t(*markers[3])[4] = {&ldbk::MARKER_SIG_DEFECT, &ldbk::MARKER_SIG_EARLY,
                                     &ldbk::MARKER_SIG_REMAP};
    for (int kind = 0; kind < 4; ++kind)
        for (int ch = 0; ch < 8; ++ch) {
            // Eight pages per kind, whatever the channel count: kind 2, channel 3 is page 12 + 16
            // + 3 = 31. Kind 3 stays all zero, and kind 0 gets an empty table for channels the
            // drive lacks.
            auto t = blank();
            if (kind == 0 && ch < g.channels) {
                t = DefectTablePage(nand, static_cast<uint8_t>(ch));
            } else if (kind < 3) {
                PutMarker(t, *markers[kind]);
                PutLe16(&t[16], ldbk::DEFECT_TAG_END); // empty table: the end entry
            }
            pages.emplace_back(static_cast<uint16_t>(LDBK_PAGE_DEFECT + 8 * kind + ch), std::move(t));
        }
    auto version = blank();
    PutText(version, kVersionNameAt, texts.fullFwName, 20, '\0');
    pages.emplace_back(LDBK_PAGE_VERSION, std::move(version));
    if (system) {
        // The timing page a production leaves: its marker, then the drive's
        // own calibration table (its serial stands for it).
        auto tmc = blank();
        std::memcpy(tmc.data(), rdt::TMC_PAGE_MARKER, sizeof rdt::TMC_PAGE_MARKER);
        PutText(tmc, 16, texts.serial, texts.serial.size(), '\0');
        pages.emplace_back(LDBK_PAGE_TMC, std::move(tmc));
    }
    // The OPAL page that holds image byte 0xFFC0 for this page size, as a
    // production download writes it (none with pages below 4 KB).
    if (const ldbk::PsidPlace place = ldbk::PsidPlaceOf(g.pageBytes); place.held) {
        auto opal = blank();
        PutText(opal, place.offset, texts.psid, 32, '\0');
        pages.emplace_back(static_cast<uint16_t>(place.logical), std::move(opal));
    }
    auto code = blank();
    if (content == LoaderContent::System)
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], ldbk::SYSTEM_SIGNATURES[0], 5);
    else
        std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], ldbk::RDT_SIGNATURE, 5);
    // Each code entry carries its length and checksum, as a download writes
    // them: the loader boots a created block by the same checks.
    auto entry = [&](unsigned k, uint16_t page, uint8_t enable, const std::vector<uint8_t>& data) {
        // First and last page are the same, as each code here takes one page. Length and checksum
        // cover the whole page with its zero padding, so data must be final before this runs.
        uint8_t* e = &info[ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * k];
        PutLe16(e, page);
        PutLe16(e + 2, page);
        PutLe32(e + 4, static_cast<uint32_t>(data.size()));
        e[12] = enable;
        PutLe16(e + 14, AddToPartSum(0, data));
    };
    // Must come before the move below, which would leave an empty vector to measure and sum.
    entry(0, LDBK_PAGE_CODE, 0, code);
    pages.emplace_back(LDBK_PAGE_CODE, std::move(code));
    if (content == LoaderContent::System) {
        auto param = blank();
        const auto built = BuildParamPage(g, part, texts, copies);
        // Needs a flash page of at least PAGE_SIZE bytes; the rest of the page stays zero.
        std::copy(built.begin(), built.end(), param.begin());
        entry(1, kLayoutParamPage, 1, param); // a parameter part: the host rewrites it
        pages.emplace_back(kLayoutParamPage, std::move(param));
    }

    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint16_t b : copies) {
                const DieAddress d{ch, ce, 0};
                // One failed program, for example on a copy block marked bad on a single die, ends
                // the whole layout with false.
                if (nand.Program(d, b, LDBK_PAGE_INFO, loaderOpt, info) != kNandOk) return false;
                // The LDPC pages as the download writes them: a 4096-byte
                // piece of the LDPC image each, loader LDPC.
                for (uint32_t i = 0; i < kLdpcImagePages && !part.ldpcImage.empty(); ++i) {
                    const std::span<const uint8_t> piece(&part.ldpcImage[i * ldbk::LOADER_LDPC_BYTES],
                                                         ldbk::LOADER_LDPC_BYTES);
                    if (nand.Program(d, b, static_cast<uint16_t>(LDBK_PAGE_LDPC_FIRST + i), loaderOpt, piece) !=
                        kNandOk)
                        return false;
                }
                for (const auto& [page, data] : pages)
                    if (nand.Program(d, b, page, normalOpt, data) != kNandOk) return false;
            }
    return true;
}

void BootFromLoaderBlocks(NvmeController& ctrl) {
    NandArray* nand = ctrl.Nand();
    // Without a NAND array the system firmware is assumed.
    const FW_MODE m = nand ? BootFirmwareOf(*nand) : FW_MODE_SYSTEM;
    if (m != FW_MODE_SYSTEM) {
        // The brand has to be wiped before RunFirmware, so the firmware being started already
        // finds it gone.
        const std::vector<uint8_t> zeros(64, 0);
        ctrl.Ram().Write(ldbk::CODE_SYSTEM_SIG_AT, zeros);
    }
    ctrl.RunFirmware(m);
}

} // namespace qd::sim
