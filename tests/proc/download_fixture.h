// A drive in the diagnostic firmware ready for the loader-block download:
// loader blocks 0 and 1 on every die, a firmware image in a file, and every
// buffer the page writers read.
#pragma once

#include "qdlib/image/firmware_image.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/proc/flash_fixture.h"

#include <cstring>
#include <span>

namespace qd::test {

using sim::DieAddress;

inline sim::NandGeometry DownloadGeometry() {
    auto g = SmallGeometry();
    g.pages = 192;
    return g;
}

// Table pages as a preformat leaves them in its buffer: the defect and the
// early bad-block markers of both channels.
inline void MarkPreformatTables(std::span<uint8_t> tables) {
    for (size_t ch = 0; ch < 2; ++ch) {
        std::memcpy(&tables[ch * 16384], ldbk::MARKER_SIG_DEFECT, 4);
        std::memcpy(&tables[ch * 16384 + 4], ldbk::MARKER_NAME_0, 12);
        std::memcpy(&tables[(8 + ch) * 16384], ldbk::MARKER_SIG_EARLY, 4);
        std::memcpy(&tables[(8 + ch) * 16384 + 4], ldbk::MARKER_NAME_0, 12);
    }
}

// A drive in the diagnostic firmware, loader blocks 0 and 1 on every die, an
// image in a file and every buffer the writers read.
struct DownloadWorld : FlashWorld {
    TempDir dir{"download"};
    std::vector<uint8_t> image, ldpc, opal, nandMem, uefi, tmc, info, param, erase;
    std::vector<uint8_t> out = std::vector<uint8_t>(256 * 1024);
    std::vector<uint8_t> tables;

    explicit DownloadWorld(imagegen::ImageSpec spec = imagegen::DefaultSpec(image::ImageKind::System))
        : FlashWorld(DownloadGeometry()) {
        for (uint8_t port = 0; port < 4; ++port) {
            for (auto& ch : AP_Instance[port].aLoaderBlockNo)
                for (auto& bank : ch)
                    bank[0] = bank[1] = 0xFFFF;
            for (int ch = 0; ch < 2; ++ch)
                for (int bank = 0; bank < 2; ++bank) {
                    AP_Instance[port].aLoaderBlockNo[ch][bank][0] = 0;
                    AP_Instance[port].aLoaderBlockNo[ch][bank][1] = 1;
                }
            AP_Instance[port].ucLoaderBlockNum = 2;
        }
        AP_FlashSet.wBlocks = 16;
        AP_FlashSet.wPages = 192;
        AP_FlashSet.wPageSize = 16;
        AP_FlashSet.ucLdpcMode = 3;
        AP_FlashSet.ucBankNum = 2;
        std::strcpy(AP_FlashSet.sFlashFullName, "SIMFLASH FULL");
        std::memcpy(AP_FlashSet.aFlashID, "\x2C\xC3\x08\x32\xE6\x00", 6);
        std::strcpy(AP_OtSet.sMPTVer, "MPT1.0");
        image = imagegen::BuildImage(spec);
        const auto path = dir.Write("fw.bin", image);
        image::FirmwareImage img;
        std::string error;
        const auto kind = spec.kind;
        EXPECT_TRUE(image::ReadFirmwareImage(image, kind, img, error)) << error;
        EXPECT_TRUE(image::FillApBins(img, 1, AP_Bins, error)) << error;
        std::snprintf(AP_Bins.sBinFile, sizeof AP_Bins.sBinFile, "%s", path.c_str());
        auto fill = [](std::vector<uint8_t>& v, size_t n, uint8_t seed) { v = Pattern(n, seed); };
        fill(ldpc, LDPC_IMAGE_SIZE, 0x21);
        fill(opal, OPAL_IMAGE_SIZE, 0x22);
        fill(nandMem, NAND_MEM_IMAGE_SIZE, 0x23);
        fill(uefi, UEFI_IMAGE_SIZE, 0x24);
        tmc.assign(TMC_BUF_SIZE, 0x25);
        std::memcpy(tmc.data(), "LDBK FWTMC MARK", 16);
        fill(info, INFO_PAGE_BUF_SIZE, 0x26);
        fill(param, PARAM_BUF_SIZE, 0x27);
        erase.assign(ERASE_COUNT_BUF_SIZE, 0xFF);
        AP_INIState.pLdpcImage = ldpc.data();
        AP_INIState.pOpalImage = opal.data();
        AP_INIState.pNandMemImage = nandMem.data();
        AP_INIState.pUefiImage = uefi.data();
        for (uint8_t port = 0; port < 4; ++port) {
            AP_Instance[port].pTmcBuf = tmc.data();
            AP_Instance[port].pInfoPageBuf = info.data();
            AP_Instance[port].pParamBuf = param.data();
            AP_Instance[port].pEraseCountBuf = erase.data();
        }
        // Table pages as the preformat leaves them: each slot marked with its page.
        tables.assign(71 * 16384, 0);
        for (int s = 0; s < 59; ++s)
            tables[size_t(s) * 16384 + 100] = static_cast<uint8_t>(12 + s);
    }
    std::vector<uint8_t> Page(uint8_t port, uint16_t page, DieAddress d = {1, 1, 0}, uint16_t block = 1) {
        return Nand(port).Contents(d, block, page);
    }
};

} // namespace qd::test
