#include "sim/nvme_controller.h"
#include "sim/nvme_controller_parts.h"

#include "sim/sys_info_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "sim/channel_cipher.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace qd::sim {

using controller_parts::kOui;
using controller_parts::kSector;

using platform::NvmeCommand;

namespace {

constexpr uint64_t kMaxImageBytes = 32ull << 20;
// Where the image generator's layout keeps what the drive reports after an
// activation: the bin-info record and the revision inside the type-3 section.
constexpr size_t kImageBinInfo = 4288;
constexpr size_t kBinInfoBytes = 512;
constexpr size_t kRevisionInSection = 2124;

// The revision an image carries: the 8 bytes at the type-3 section + 2,124,
// where the updater's revision patch writes. Identify's FR field and the slot
// log hold printable ASCII, so the text must be printable; NULs may pad it
// (the patch zero-fills a short revision). Empty when the image has no such
// section or the bytes there are not such a text.
std::string ImageRevision(const std::vector<uint8_t>& img) {
    namespace L = image_layout;
    if (img.size() < L::CODE_COUNT + 2u) return {};
    const uint16_t codes = GetLe16(&img[L::CODE_COUNT]);
    std::optional<uint64_t> section;
    for (uint32_t i = 0; i < codes && i < MAX_BIN_PARTS; ++i) {
        const size_t entry = L::SECTION_ENTRIES + L::SECTION_ENTRY_SIZE * static_cast<size_t>(i);
        const size_t offsetAt = L::SECTION_OFFSETS + 4 * static_cast<size_t>(i);
        if (entry + L::SECTION_TYPE + 2 > img.size() || offsetAt + 4 > img.size()) break;
        if (GetLe16(&img[entry + L::SECTION_TYPE]) == L::SECTION_TYPE_PARAM) {
            section = GetLe32(&img[offsetAt]);
            break;
        }
    }
    if (!section) return {};
    const uint64_t at = *section + kRevisionInSection;
    if (at + L::REVISION_PATCH_SIZE > img.size()) return {};
    std::string rev;
    bool padding = false;
    for (int i = 0; i < L::REVISION_PATCH_SIZE; ++i) {
        const uint8_t c = img[at + i];
        if (c == 0) {
            padding = true;
        } else if (padding || c < 0x20 || c > 0x7E) {
            return {};
        } else {
            rev.push_back(static_cast<char>(c));
        }
    }
    return rev;
}

// What the drive's firmware accepts at a commit: an image built like the
// image generator's (one of the two header tags, the system firmware's
// bin-info signature) that carries a printable revision. The digest is not
// checked here: the updater's revision patch changes the bytes it covers.
bool AcceptableImage(const std::vector<uint8_t>& img, std::string& revision) {
    namespace L = image_layout;
    if (img.size() < static_cast<size_t>(L::BIN_INFO + L::BI_RECORD_WITH_ID)) return false;
    const bool tagged = std::memcmp(img.data(), L::TAG_SYSTEM, L::TAG_LENGTH) == 0 ||
                        std::memcmp(img.data(), L::TAG_LDBK, L::TAG_LENGTH) == 0;
    if (!tagged || std::memcmp(&img[L::BIN_INFO], L::SIG_SYSTEM, 5) != 0) return false;
    revision = ImageRevision(img);
    return !revision.empty();
}

std::vector<uint8_t> ImageBinInfo(const std::vector<uint8_t>& img) {
    if (img.size() < kImageBinInfo + 5 || std::memcmp(&img[kImageBinInfo], "ROZOV", 5) != 0) return {};
    const size_t n = std::min(kBinInfoBytes, img.size() - kImageBinInfo);
    return {img.begin() + kImageBinInfo, img.begin() + static_cast<std::ptrdiff_t>(kImageBinInfo + n)};
}

} // namespace

// ---------------------------------------------------------------- Firmware

uint16_t NvmeController::FirmwareDownload(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    const uint64_t bytes = (static_cast<uint64_t>(cmd.cdw10) + 1) * 4;
    const uint64_t offset = static_cast<uint64_t>(cmd.cdw11) * 4;

    if ((offset & 0xFF) == VC_TUNNEL_MARK) {
        // The vendor channel inside a download; every refusal answers
        // Invalid Field so that a failed download is seen by the host.
        if (bytes != VC_TUNNEL_PHASE_BYTES || cmd.data.size() < VC_TUNNEL_PHASE_BYTES)
            return kNvmeInvalidField;
        auto data = cmd.data.first(VC_TUNNEL_PHASE_BYTES);
        const uint32_t value = static_cast<uint32_t>(offset >> 8) & 0xFFFFFF;
        uint16_t st = kNvmeInvalidField;
        if (value == VC_GUARD_ENABLE || value == VC_GUARD_ENABLE_SCRAMBLE) {
            // The tunnel's enable carries a block: FF E5 C1, plain or (with the
            // device key) enciphered.
            std::array<uint8_t, 3> head{};
            std::copy_n(data.begin(), head.size(), head.begin());
            if (head[0] != VC_BLOCK_MAGIC0 && ActiveSecurity() == ChannelSecurity::DeviceKey) {
                std::vector<uint8_t> plain(data.begin(), data.end());
                ChannelDecipher(id_.key, plain);
                std::copy_n(plain.begin(), head.size(), head.begin());
            }
            if (head[0] == VC_BLOCK_MAGIC0 && head[1] == VC_BLOCK_MAGIC1 && head[2] == VC_CODE_ENABLE)
                st = Guard(value);
        } else if (value == VC_GUARD_DISABLE) {
            st = Guard(value);
        } else if ((value >> 8) == VC_COMMAND_TAG) {
            const uint8_t sub = value & 0xFF;
            if (sub == VC_SUBCODE_BLOCK)
                st = AcceptBlock(data, true, ctx);
            else if (channelOpen_ && Pending().valid && Pending().tunnel && Pending().code == sub)
                st = RunDataPhase(data, 8, true, ctx);
        }
        if (st != kNvmeOk) return kNvmeInvalidField;
        moved = VC_TUNNEL_PHASE_BYTES;
        return kNvmeOk;
    }

    if (cmd.data.size() < bytes) return kNvmeInvalidField;
    const uint16_t st = DownloadFirmwarePiece(offset, cmd.data.first(bytes));
    if (st == kNvmeOk) moved = static_cast<uint32_t>(bytes);
    return st;
}

uint16_t NvmeController::DownloadFirmwarePiece(uint64_t offset, std::span<const uint8_t> piece) {
    if (piece.empty() || offset % 4 != 0 || piece.size() % 4 != 0 || offset + piece.size() > kMaxImageBytes)
        return kNvmeInvalidField;
    if (image_.size() < offset + piece.size()) image_.resize(offset + piece.size(), 0);
    std::copy(piece.begin(), piece.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
    return kNvmeOk;
}

uint16_t NvmeController::FirmwareCommit(const NvmeCommand& cmd) {
    return CommitFirmware(cmd.cdw10 & 7, (cmd.cdw10 >> 3) & 7);
}

uint16_t NvmeController::CommitFirmware(uint8_t fs, uint8_t ca) {
    if (ca > 3) return kNvmeInvalidField;
    if (fs > id_.slots.size()) return kNvmeInvalidFwSlot;

    // Action 2, and action 3 without a new download: the slot's own image.
    if (ca == 2 || (ca == 3 && image_.empty())) {
        const uint8_t slot = fs == 0 ? id_.activeSlot : fs;
        auto& s = id_.slots[slot - 1];
        if (s.revision.empty()) return kNvmeInvalidFwImage;
        uint16_t st = kNvmeOk;
        if (ca == 3 && activationResetStatus_ == 0)
            Activate(slot);
        else
            id_.pendingSlot = slot;
        if (ca == 3) st = activationResetStatus_;
        IdentityChanged();
        return st;
    }

    uint8_t slot = fs;
    if (slot == 0) {
        for (size_t i = 0; i < id_.slots.size() && slot == 0; ++i)
            if (!id_.slots[i].readOnly) slot = static_cast<uint8_t>(i + 1);
        if (slot == 0) return kNvmeInvalidFwSlot;
    }
    if (id_.slots[slot - 1].readOnly) return kNvmeInvalidFwSlot;
    // An image the firmware does not take changes nothing (and is dropped).
    std::string rev;
    if (image_.empty() || image_.size() % 4 != 0 || !AcceptableImage(image_, rev)) {
        image_.clear();
        return kNvmeInvalidFwImage;
    }

    auto& s = id_.slots[slot - 1];
    s.revision = rev;
    s.binInfo = ImageBinInfo(image_);
    image_.clear();

    uint16_t st = kNvmeOk;
    if (ca == 1) {
        id_.pendingSlot = slot;
    } else if (ca == 3) {
        if (activationResetStatus_ != 0) {
            id_.pendingSlot = slot;
            st = activationResetStatus_;
        } else {
            Activate(slot);
        }
    }
    IdentityChanged();
    return st;
}

void NvmeController::Activate(uint8_t slot) {
    const auto& s = id_.slots[slot - 1];
    id_.activeSlot = slot;
    id_.pendingSlot = 0;
    id_.firmware = s.revision;
    if (!s.binInfo.empty()) id_.binInfo = s.binInfo;
    if (fwMode_ == FW_MODE_SYSTEM) ShowSystemSignature();
}

} // namespace qd::sim
