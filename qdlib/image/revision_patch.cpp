/*
 * Finds the first parameter section through the image's header tables and overwrites the revision
 * text inside it. The search does all the bounds checks, so the patch writes only at an offset
 * already proven to fit.
 */
#include "qdlib/image/revision_patch.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/image_records.h"

#include <algorithm>
#include <array>

namespace qd::image {

namespace L = image_layout;

bool FindParamSection(std::span<const uint8_t> image, ParamSection& out, std::string& error) {
    // Entries and their file offsets end at 784; a file that short has no code anyway.
    if (image.size() < static_cast<std::size_t>(L::RAM_BIN_HEADER)) {
        error = "image too short for its header: " + std::to_string(image.size()) + " bytes";
        return false;
    }
    const uint16_t count = GetLe16(image.data() + L::CODE_COUNT);
    // This cap keeps the loop's entry and offset reads inside the header whose size was checked
    // above.
    if (count > MAX_BIN_PARTS) {
        error = "code count " + std::to_string(count) + " above " + std::to_string(MAX_BIN_PARTS);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* entry = image.data() + L::SECTION_ENTRIES + L::SECTION_ENTRY_SIZE * i;
        if (GetLe16(entry + L::SECTION_TYPE) != L::SECTION_TYPE_PARAM) continue;
        ParamSection s;
        s.iEntry = i;
        s.dwFileOffset = GetLe32(image.data() + L::SECTION_OFFSETS + 4 * i);
        // Summed in 64 bits: a file offset of 0xFFFFFFFF would wrap to 2123 in 32 bits and pass
        // the check below.
        const uint64_t at = uint64_t{s.dwFileOffset} + L::REVISION_PATCH;
        if (at + L::REVISION_PATCH_SIZE > image.size()) {
            error = "parameter section at file offset " + std::to_string(s.dwFileOffset) +
                    ": revision patch lies past the end of the image";
            return false;
        }
        s.dwPatchOffset = static_cast<uint32_t>(at);
        out = s;
        return true;
    }
    error = "no parameter section (type 3) in the image";
    return false;
}

bool PatchRevision(std::vector<uint8_t>& image, std::string_view revision, std::string& error) {
    ParamSection s;
    if (!FindParamSection(image, s, error)) return false;
    // Starts as zeros, so a shorter text leaves no old characters behind: "AB12" is stored with
    // four zero bytes after it, and a longer text is cut at 8.
    std::array<uint8_t, L::REVISION_PATCH_SIZE> text{};
    std::copy_n(revision.begin(), std::min<std::size_t>(revision.size(), text.size()), text.begin());
    std::copy(text.begin(), text.end(), image.begin() + s.dwPatchOffset);
    return true;
}

} // namespace qd::image
