// Table markers and the plane-group encoding.
#include "sorting/remap_tables.h"

#include <cstring>

namespace remap {

namespace {

const uint8_t* Signature(unsigned kind) {
    switch (kind) {
    case TABLE_DEFECT:
        return ldbk::MARKER_SIG_DEFECT;
    case TABLE_EARLY:
        return ldbk::MARKER_SIG_EARLY;
    case TABLE_REMAP:
        return ldbk::MARKER_SIG_REMAP;
    case TABLE_VREMAP:
        return MARKER_SIG_VREMAP;
    case TABLE_SYSTEM:
        return MARKER_SIG_SYSTEM;
    default:
        return nullptr;
    }
}

// The 12 name bytes follow the 4-byte signature. Both names are accepted, so a table written with
// the other marker set is still recognised.
bool HasName(const uint8_t* page) {
    return std::memcmp(page + 4, ldbk::MARKER_NAME_0, 12) == 0 ||
           std::memcmp(page + 4, ldbk::MARKER_NAME_1, 12) == 0;
}

} // namespace

void WriteTableMarker(uint8_t* page, unsigned kind, uint8_t markerSet, bool partial) {
    // The partial marker fills the 16 bytes with one text instead of signature and name; the copy
    // leaves out the string's terminating zero.
    if (kind == TABLE_VREMAP && partial) {
        std::memcpy(page, markerSet ? PARTIAL_MARKER_1 : PARTIAL_MARKER_0, kMarkerBytes);
        return;
    }
    const uint8_t* sig = Signature(kind);
    // An unknown kind, such as 9, leaves the page as it was.
    if (!sig) return;
    std::memcpy(page, sig, 4);
    std::memcpy(page + 4, markerSet ? ldbk::MARKER_NAME_1 : ldbk::MARKER_NAME_0, 12);
}

void WriteLaterBadMarker(uint8_t* page, uint8_t markerSet) {
    std::memcpy(page, MARKER_SIG_LATER, 4);
    std::memcpy(page + 4, markerSet ? ldbk::MARKER_NAME_1 : ldbk::MARKER_NAME_0, 12);
}

bool IsTableMarker(const uint8_t* page, unsigned kind) {
    const uint8_t* sig = Signature(kind);
    return sig && std::memcmp(page, sig, 4) == 0 && HasName(page);
}

bool IsPartialMarker(const uint8_t* page) {
    return std::memcmp(page, PARTIAL_MARKER_0, kMarkerBytes) == 0 ||
           std::memcmp(page, PARTIAL_MARKER_1, kMarkerBytes) == 0;
}

bool IsLaterBadMarker(const uint8_t* page) {
    return std::memcmp(page, MARKER_SIG_LATER, 4) == 0 && HasName(page);
}

uint8_t EncodeGid(uint8_t mask, unsigned planes) {
    return ldbk::DefectPlaneByte(mask, planes);
}

// Below 4 planes, 0 becomes 1, 1 becomes 2 and 2 becomes 0, so a stored 2 stands for a mask with
// no good plane. Other values, and bytes of parts with 4 or more planes, pass through unchanged.
uint8_t DecodeGid(uint8_t gid, unsigned planes) {
    if (planes >= 4) return gid;
    return gid == 0 ? 1 : gid == 1 ? 2 : gid == 2 ? 0 : gid;
}

} // namespace remap
