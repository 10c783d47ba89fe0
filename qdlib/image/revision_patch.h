// The updater's firmware revision patch: 8 bytes of revision text written at
// byte 2124 of the first section of type 3 (the firmware parameter part).
// Works on any file the updater accepted, tagged or not, so it reads only
// the few header fields it needs, each checked against the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::image {

struct ParamSection {
    int iEntry = -1;            // index of the first entry of type 3
    uint32_t dwFileOffset = 0;  // its file offset
    uint32_t dwPatchOffset = 0; // dwFileOffset + 2124
};

// Finds the parameter section. Refuses a header beyond the file, a code
// count above 32, an image without a section of type 3 (the patch would
// land in the certificate), and a patch that does not fit in the file.
bool FindParamSection(std::span<const uint8_t> image, ParamSection& out, std::string& error);

// Writes revision (at most 8 characters, zero-filled behind) at the patch
// offset; image is unchanged on failure.
bool PatchRevision(std::vector<uint8_t>& image, std::string_view revision, std::string& error);

} // namespace qd::image
