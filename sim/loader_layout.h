// What a simulated drive's loader blocks hold when the world creates it, laid
// out in the on-flash formats the host's loader-block writers use, so the
// drive boots as its loader blocks say:
//   blank    every block erased: the drive stays in the loader;
//   system   blocks 0 and 1 (or the two loader-area blocks the caller
//            places the copies in) of LUN 0 of every die hold an info page (page 0,
//            loader LDPC), table pages with their markers (defect 12..19
//            listing the array's factory-bad blocks as production writes
//            them, early 20..27 and remap 28..35 empty, virtual remap
//            36..43), the version
//            page (44, full firmware name at 0x380), the OPAL page (58, the
//            PSID in the last 64 bytes), the timing page (94, "LDBK FWTMC
//            MARK", then the drive's serial standing for its calibration
//            table), the code page (95, brand at 192) and the firmware
//            parameter page (96, "TELUN", its timing record as
//            SystemLayoutTexts gives it), and the LDPC pages 2..10 (loader
//            LDPC) of the part's LDPC image where the part carries one;
//   sorting  the same with the sorting firmware's code page ("QDRDT" at 448)
//            and no parameter page.
// The info page's code map gives each code's pages, length and checksum, so
// the loader finds and checks a created block as it does a downloaded one
// (FindBootBlock, sim/flash_commands.h): a damaged copy falls back alike.
// The system firmware loads the parameter page of its boot block (the last
// page of the info page's last code entry) into RAM at 0x87F000 when it
// starts (sim/sys_readers.h).
#pragma once

#include "sim/nand.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qd::sim {

class NvmeController;

enum class LoaderContent : uint8_t { Blank, System, Sorting };

// The flash part a drive is built with (a row of the flash list).
struct FlashPartInfo {
    std::string fullName = "SIMFLASH";
    uint8_t vendor = 0, type = 2, ldpc = 3;
    std::array<uint8_t, 6> id{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};
    // The LDPC image a download writes on loader pages 2..10, 4096 bytes a
    // page (kLdpcImageBytes); empty: those pages stay erased.
    std::vector<uint8_t> ldpcImage;
};

constexpr uint32_t kLdpcImagePages = 9;
constexpr uint32_t kLdpcImageBytes = kLdpcImagePages * 4096;

// The LDPC image of a tool folder for an LDPC mode, as the production tool
// reads it: "DAT/LDPC_0/" ldpc_rate<r>_page1..3.bin, then the sm matrix
// pages ldpc_fl_sm_rate<r>_page1..6.bin, the first 4096 bytes of each (a
// short file leaves zeros behind its end); rate r is the mode for 0 and
// 2..6, else 1. Empty when a file is missing or unreadable.
std::vector<uint8_t> ToolLdpcImage(const std::string& toolDir, uint8_t ldpcMode);

// Identity texts the system layout writes.
struct SystemLayoutTexts {
    std::string serial, model, firmware;
    std::string fullFwName = "QRT8204_SIM_FW_0001";        // version page, 20 characters at most
    std::string psid = "SIMPSID0123456789ABCDEFGHIJKLMNO"; // 32 characters
    uint32_t customerId = 0x0031;
    uint32_t featureId = 0x0001;
    uint32_t featureWord = 0x1803; // Pure SLC, PLD, ASPM L0s and L1
    uint32_t securityWord = 0x20;  // AES XTS
    // The parameter page's timing record (256 bytes); empty: data rate 800
    // (clock 400) and timing mode 4, the rest 0.
    std::vector<uint8_t> timing;
};

// Page offset of the PSID on its OPAL page (ldbk::PsidPlaceOf): the last 64
// bytes of the page (0x3FC0 on 16 KB pages); 0 where no page holds one.
uint32_t PsidOffset(uint32_t pageBytes);

// Logical pages of the layout (the PSID's OPAL page with 16 KB pages; other
// page sizes put it where ldbk::PsidPlaceOf says).
constexpr uint16_t kLayoutOpalPage = 58;
constexpr uint16_t kLayoutParamPage = 96;
constexpr uint32_t kVersionNameAt = 0x380;

// The blocks copies 0 and 1 of the loader blocks take: two different blocks
// of the loader area (blocks 0..3, where the loader looks for its boot
// block). A production places them where the die's blocks are good, so two
// drives need not hold theirs in the same blocks.
using LoaderCopies = std::array<uint16_t, 2>;
constexpr LoaderCopies kLayoutCopies{0, 1};
constexpr uint16_t kLoaderAreaBlocks = 4;
// Whether the copies are two different blocks of the loader area.
bool ValidLoaderCopies(const LoaderCopies& copies);

// The firmware parameter page of a drive with this geometry and part; its
// die map names the copies' blocks on every die.
std::vector<uint8_t> BuildParamPage(const NandGeometry& g, const FlashPartInfo& part,
                                    const SystemLayoutTexts& t, const LoaderCopies& copies = kLayoutCopies);

// The defect table page of a channel: the marker, then per bank (CE + CEs x
// LUN) its CE entry and one entry per block unit with a factory-bad block
// (plane byte of its good planes), then the end entry.
std::vector<uint8_t> DefectTablePage(NandArray& nand, uint8_t ch);

// Marks `perDie` factory-bad blocks on every die and `grown` grown-bad blocks
// on the drive, spread by `seed` over the blocks past the loader area (4 and
// up); the same seed gives the same blocks. The array keeps the seed: a new
// geometry (the diagnostic firmware's init block) places them again.
void SeedBadBlocks(NandArray& nand, uint32_t seed, unsigned perDie, unsigned grown);

// Erases the array and writes the loader blocks for `content` into the
// blocks of `copies`. false when the geometry has no room for the layout
// (fewer than 97 pages, pages under 4 KB, fewer blocks than the copies
// need) or the copies are not two different blocks of the loader area.
bool LayOutLoaderBlocks(NandArray& nand, LoaderContent content, const FlashPartInfo& part,
                        const SystemLayoutTexts& texts, const LoaderCopies& copies = kLayoutCopies);

// Starts what the loader blocks hold, as a power-on does. A firmware other
// than the system firmware leaves no system brand in RAM page 0 (a drive
// created with other loader blocks never ran the system firmware).
void BootFromLoaderBlocks(NvmeController& ctrl);

} // namespace qd::sim
