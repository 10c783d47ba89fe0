// libFuzzer target: the image reader, the record filling, the package slot
// and the revision-patch lookup on arbitrary bytes.
#include "qdlib/image/bin_info.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/package.h"
#include "qdlib/image/revision_patch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace qd::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    std::string error;
    for (ImageKind kind : {ImageKind::System, ImageKind::Sorting, ImageKind::Gdp, ImageKind::Slt}) {
        FirmwareImage img;
        if (!ReadFirmwareImage(file, kind, img, error)) continue;
        for (const CodeEntry& c : img.codes)
            if (uint64_t{c.dwCodeBinOffset} + c.dwCodeLength > size) std::abort();
        auto bins = std::make_unique<AP_BINS>();
        uint8_t copies = 1;
        if (kind == ImageKind::System && !ComputeCopyCount(img.dwSlotPages, 768, 1, copies, error))
            copies = 7;
        FillApBins(img, copies, *bins, error);
        auto info = std::make_unique<RAM_BIN_INFO>();
        FillRamBinInfo(img, *info);
        RDT_PARA_MAP map{};
        FillRdtParaMap(img, map, error);
        BinInfoFields f;
        ParseBinInfo(img.aBinInfo, f);
        VersionDisplay(img.sVersionText);
    }
    std::vector<uint8_t> copy(data, data + size);
    if (PatchRevision(copy, "FWREV123", error) && copy.size() != size) std::abort();
    // One zeroed slot for the process: each input is copied in and wiped out
    // again, so it costs what it holds, not the slot's 1.5 MB.
    static std::vector<uint8_t> slot(image_layout::PACKAGE_SLOT, 0);
    const size_t n = std::min(size, slot.size());
    std::copy_n(data, n, slot.begin());
    std::span<const uint8_t> image;
    if (SlotImage(slot, image, error) && image.size() > image_layout::PACKAGE_LENGTH_WORD) std::abort();
    std::fill_n(slot.begin(), n, 0);
    return 0;
}
