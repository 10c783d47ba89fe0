/*
 * Decides whether a firmware file fits a drive, and joins image files into a package. The drive's
 * identity record is parsed once and compared field by field with the image's; only when all
 * fields agree is the image's digest checked. A file smaller than a package slot is judged as one
 * image. A larger one, unless the caller wants it sent whole, is searched slot by slot, and the
 * first slot that passes is written to a file of its own. The outcome carries the verdict, the
 * path to use and a text explaining a refusal.
 */
#include "flashpush/fw_check.h"

#include "qdlib/image/digest.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/package.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/image_records.h"
#include "qdlib/settings/ini_engine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace qd::flashpush {

namespace fs = std::filesystem;
namespace L = image_layout;
using image::BinInfoFields;
using image::FieldText;

namespace {

// The size of a file, 0 when it cannot be found (or is no regular file).
uint64_t FileSize(const std::string& path) {
    // The error_code overloads keep a missing or unreadable path from throwing. On failure
    // file_size returns a huge value rather than 0, hence the check of ec before n is used.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// Identity fields at 4288 of an image; bytes the image lacks read as fill.
// A firmware image begins with one of the two image tags.
bool Tagged(std::span<const uint8_t> image) {
    // The length test comes first so that memcmp cannot read past the end of a short image.
    return image.size() >= static_cast<size_t>(L::TAG_LENGTH) &&
           (std::memcmp(image.data(), L::TAG_SYSTEM, L::TAG_LENGTH) == 0 ||
            std::memcmp(image.data(), L::TAG_LDBK, L::TAG_LENGTH) == 0);
}

// Works on a full-size record prefilled with fill, so the parser gets its whole length even from a
// short image. With the record at 4288, an image of 4300 bytes supplies 12 bytes and the rest stay
// fill; one of 4288 bytes or fewer supplies none.
BinInfoFields ImageFields(std::span<const uint8_t> image, uint8_t fill) {
    std::vector<uint8_t> record(L::BI_RECORD_WITH_ID, fill);
    if (image.size() > static_cast<size_t>(L::BIN_INFO)) {
        const size_t n = std::min<size_t>(record.size(), image.size() - L::BIN_INFO);
        std::copy_n(image.begin() + L::BIN_INFO, n, record.begin());
    }
    BinInfoFields f;
    image::ParseBinInfo(record, f);
    return f;
}

// A field of the drive's record as the trace and the memo show it: the drive
// cannot add a line of its own.
template <std::size_t N> std::string ShownField(const std::array<char, N>& field) {
    return platform::ShowControlBytes(FieldText(field));
}

// The drive flag selects the labels and also whether the text passes through ShownField.
void TraceFields(const BinInfoFields& f, bool drive) {
    const auto& id = f.aCustomerId;
    if (drive) {
        DebugTrace("BinFileName = %s\n", ShownField(f.sBinName).c_str());
        DebugTrace("FWVerMajor = %s\n", ShownField(f.sFwVerMajor).c_str());
        DebugTrace("InterfaceVer = %s\n", ShownField(f.sInterfaceVer).c_str());
        DebugTrace("InterfaceVerTwo = %s\n", ShownField(f.sInterfaceVerTwo).c_str());
        DebugTrace("CustomerID = %x %x %x %x\n", id[0], id[1], id[2], id[3]);
        DebugTrace("CurFWChip = %s\n", ShownField(f.sChip).c_str());
        return;
    }
    DebugTrace("ExtractBinFileName = %s\n", FieldText(f.sBinName).c_str());
    DebugTrace("ExtractBinFWVerMajor = %s\n", FieldText(f.sFwVerMajor).c_str());
    DebugTrace("ExtractBinInterfaceVer = %s\n", FieldText(f.sInterfaceVer).c_str());
    DebugTrace("ExtractBinInterfaceVerTwo = %s\n", FieldText(f.sInterfaceVerTwo).c_str());
    DebugTrace("ExtractBinChip = %s\n", FieldText(f.sChip).c_str());
    DebugTrace("ExtractBinCustomerID = %x %x %x %x\n", id[0], id[1], id[2], id[3]);
}

std::string CustomerIdText(const std::array<uint8_t, 4>& id) {
    // Four bytes take at most two hex digits each, so with three spaces and the terminator 12
    // characters suffice. Leading zeros are dropped: 00 31 0A FF gives "0 31 a ff".
    char text[32];
    std::snprintf(text, sizeof text, "%x %x %x %x", id[0], id[1], id[2], id[3]);
    return text;
}

// The first identity field in which the image differs from the drive, as
// `Bin Name: image "X", drive "Y"` (both as the memo shows drive text);
// empty when the builds are the same. The comparison order of the design:
// bin name; the versions and the customer id; the chip.
std::string FirstDifference(const BinInfoFields& drive, const BinInfoFields& image) {
    const auto differs = [](const char* name, const std::string& img, const std::string& drv) {
        return std::string(name) + ": image \"" + img + "\", drive \"" + drv + "\"";
    };
    // The stored arrays are compared, not their shown text. Callers take an empty result to mean
    // the same build, so a field added to the comparison must return a text that is not empty.
    if (image.sBinName != drive.sBinName)
        return differs("Bin Name", ShownField(image.sBinName), ShownField(drive.sBinName));
    if (image.sFwVerMajor != drive.sFwVerMajor)
        return differs("FW Major Version", ShownField(image.sFwVerMajor), ShownField(drive.sFwVerMajor));
    if (image.sInterfaceVer != drive.sInterfaceVer)
        return differs("Interface Version", ShownField(image.sInterfaceVer), ShownField(drive.sInterfaceVer));
    if (image.sInterfaceVerTwo != drive.sInterfaceVerTwo)
        return differs("Second Interface Version", ShownField(image.sInterfaceVerTwo),
                       ShownField(drive.sInterfaceVerTwo));
    if (image.aCustomerId != drive.aCustomerId)
        return differs("Customer ID", CustomerIdText(image.aCustomerId), CustomerIdText(drive.aCustomerId));
    if (image.sChip != drive.sChip)
        return differs("Chip Type", ShownField(image.sChip), ShownField(drive.sChip));
    return {};
}

// An image whose identity fields match and whose digest does not: cut
// short when it ends before a code its header places in it, else damaged
// inside. what: the file (and slot) as the message names it.
void DamagedImage(std::span<const uint8_t> image, const std::string& what, CheckOutcome& out) {
    // ImageCutShort returns an empty string when the image is not cut, and otherwise the reason,
    // which goes into the detail as it stands.
    const std::string cut = image::ImageCutShort(image, image::ImageKind::System);
    out.verdict = cut.empty() ? CheckVerdict::DigestMismatch : CheckVerdict::CutShort;
    out.detail = what + ": " + (cut.empty() ? std::string("the image's digest does not match its content") : cut);
}

} // namespace

// An empty path means no folder was made, so nothing is removed. A failed removal is ignored,
// because a destructor must not throw.
WorkFolder::~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// May be called repeatedly: once a folder exists, later calls keep it and succeed.
bool WorkFolder::Create(std::string* error) {
    if (!path_.empty()) return true;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "flashpush-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer.
    if (!mkdtemp(templ.data())) {
        if (error) *error = "cannot create a temporary folder below " + base.string();
        return false;
    }
    // Set only after the folder exists, so the destructor cannot act on a name that was never
    // created.
    path_ = templ;
    return true;
}

// Needs a successful Create first; with an empty path_ the result would be a bare name relative to
// the current directory.
std::string WorkFolder::UpdaterBin() const {
    return (fs::path(path_) / kUpdaterBinName).string();
}

std::string WorkFolder::ModifiedBin() const {
    return (fs::path(path_) / kModifiedBinName).string();
}

std::string BinInfoText(const BinInfoFields& d) {
    char text[512];
    // snprintf cuts the text at 511 characters instead of overrunning the buffer.
    std::snprintf(text, sizeof text,
                  "Chip Type : %s  \n\rBin Name : %s  \n\rCustomer ID : %x %x %x %x\n\rFW Ver : %s %s %s",
                  ShownField(d.sChip).c_str(), ShownField(d.sBinName).c_str(), d.aCustomerId[0],
                  d.aCustomerId[1], d.aCustomerId[2], d.aCustomerId[3], ShownField(d.sFwVerMajor).c_str(),
                  ShownField(d.sInterfaceVer).c_str(), ShownField(d.sInterfaceVerTwo).c_str());
    return text;
}

// Accepts either of two hashes over either of two ranges, so up to four digests are tried against
// the one stored at DIGEST1. An image too short to hold that digest fails at once.
bool ImageDigestMatches(std::span<const uint8_t> image) {
    if (image.size() < static_cast<size_t>(L::DIGEST1 + FW_DIGEST_SIZE)) return false;
    const auto stored = image.subspan(L::DIGEST1, FW_DIGEST_SIZE);
    const auto intact = [&stored](std::span<const uint8_t> covered) {
        for (auto digest : {image::Sha256(covered), image::Sm3(covered)}) {
            // The stored digest has its bytes in reverse order: a hash that begins 12 34 and ends
            // AB is stored as AB ... 34 12. The loop variable is a copy, so it can be reversed in
            // place.
            std::reverse(digest.begin(), digest.end());
            if (std::equal(digest.begin(), digest.end(), stored.begin())) return true;
        }
        return false;
    };
    // First range: everything from CODE_AREA to the end of the image, or nothing when the image
    // ends before it.
    const auto code = image.size() > static_cast<size_t>(L::CODE_AREA) ? image.subspan(L::CODE_AREA)
                                                                       : std::span<const uint8_t>{};
    if (intact(code)) return true;
    // Second range: the bytes VerifiedCodeBytes picks from the codes in the header. It is tried
    // only after the first range fails, and a header that does not parse counts as a mismatch.
    image::FirmwareImage parsed;
    std::string error;
    return image::ReadFirmwareImage(image, image::ImageKind::System, parsed, error) &&
           intact(image::VerifiedCodeBytes(image, parsed.codes));
}

// The file's size picks the path through the checks. oneBin therefore changes nothing for a file
// that has content but is smaller than a slot: that one is still compared and its digest checked.
// Early returns that set no verdict leave the outcome's initial one.
CheckOutcome CheckFWBin(const std::string& path, std::span<const uint8_t> driveRecord, bool oneBin,
                        const std::string& extractTo) {
    CheckOutcome out;
    BinInfoFields drive;
    image::ParseBinInfo(driveRecord, drive);
    TraceFields(drive, true);

    const uint64_t size = FileSize(path);
    // FileSize gives 0 for an empty file as well as for a missing one; this second test singles
    // out the empty file.
    if (size == 0 && std::filesystem::is_regular_file(path)) {
        out.verdict = CheckVerdict::NotAnImage;
        return out;
    }
    if (size > 0 && size < L::PACKAGE_SLOT) {
        DebugTrace("szBinFileName = %s\n", path.c_str());
        std::vector<uint8_t> data;
        std::string error;
        // An image that cannot be read keeps the 0x01 fill, which matches no drive.
        if (!image::LoadFile(path, data, error, L::PACKAGE_SLOT)) data.clear();
        if (!data.empty() && !Tagged(data)) {
            out.verdict = CheckVerdict::NotAnImage;
            return out;
        }
        // An image cut before its identity fields has none to compare: the
        // fill would read as another build.
        if (!data.empty() && data.size() < image::MinimumImageSize(image::ImageKind::System)) {
            out.verdict = CheckVerdict::CutShort;
            out.detail = path + ": " + image::ImageCutShort(data, image::ImageKind::System);
            return out;
        }
        const BinInfoFields fields = ImageFields(data, 0x01);
        TraceFields(fields, false);
        // Identity comes before the digest, so an image of another build is reported by its
        // differing field even if it is damaged too.
        out.detail = FirstDifference(drive, fields);
        if (!out.detail.empty()) return out;
        if (!ImageDigestMatches(data)) {
            DamagedImage(data, path, out);
            return out;
        }
        out.verdict = CheckVerdict::Accepted;
        out.imagePath = path;
        return out;
    }
    if (oneBin) {
        // The operator's explicit choice: the file goes out whole, unchecked.
        out.verdict = CheckVerdict::Accepted;
        out.imagePath = path;
        return out;
    }
    const uint64_t slots = image::PackageSlotCount(size);
    DebugTrace("######### - bin number is %d\n", static_cast<int>(slots));
    if (slots == 0) return out;
    // A package begins with its first slot's image and so with a tag.
    {
        std::vector<uint8_t> head(static_cast<size_t>(L::TAG_LENGTH), 0);
        std::ifstream in(path, std::ios::binary);
        // Only a successful read can reject the file here. If the read fails, the decision passes
        // to Open below, which supplies an error text.
        if (in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size())) &&
            !Tagged(head)) {
            out.verdict = CheckVerdict::NotAnImage;
            return out;
        }
    }
    image::PackageFile package;
    std::string error;
    if (!package.Open(path, error)) {
        out.verdict = CheckVerdict::Unreadable;
        out.detail = error;
        return out;
    }
    // Remembers whether at least one slot held a firmware tag, which separates a package for other
    // drives from a file that is no package at all.
    bool anyTagged = false;
    for (uint64_t i = 0; i < package.SlotCount(); ++i) {
        std::vector<uint8_t> img;
        if (!package.ReadSlot(i, img, error)) {
            out.verdict = CheckVerdict::Unreadable;
            out.detail = error;
            return out;
        }
        anyTagged = anyTagged || Tagged(img);
        // Bytes missing from a slot's image read as 0x00 here, whereas the single-file path fills
        // with 0x01.
        const BinInfoFields fields = ImageFields(img, 0x00);
        TraceFields(fields, false);
        if (const std::string difference = FirstDifference(drive, fields); !difference.empty()) {
            // Differences are collected, one line per slot counted from 1, only while no damaged
            // slot has been found. If slot 1 differs, slot 2 matches but is damaged and slot 3
            // differs, the detail names slot 2 alone, since DamagedImage overwrites the text.
            if (out.verdict == CheckVerdict::NoMatch)
                out.detail +=
                    (out.detail.empty() ? "" : "\n") + ("slot " + std::to_string(i + 1) + " " + difference);
            continue;
        }
        if (!ImageDigestMatches(img)) {
            // A damaged slot is passed over; a later one may still fit.
            DamagedImage(img, path + " slot " + std::to_string(i + 1), out);
            continue;
        }
        std::string_view bytes(reinterpret_cast<const char*>(img.data()), img.size());
        // The slot must be on disk before it is accepted, because the outcome points to the
        // extracted file and not to the package.
        if (!settings::ReplaceFileContents(extractTo, bytes, &error)) {
            out.verdict = CheckVerdict::Unreadable;
            out.detail = "cannot write " + extractTo + ": " + error;
            return out;
        }
        // Assigning a whole new outcome drops the verdict and detail that earlier slots left
        // behind.
        out = {CheckVerdict::Accepted, extractTo, true, {}};
        return out;
    }
    // With no tag in any slot, the collected differences compare meaningless fields, so they are
    // discarded. The verdict of a damaged slot is kept.
    if (!anyTagged && out.verdict == CheckVerdict::NoMatch) {
        out.verdict = CheckVerdict::NotAnImage;
        out.detail.clear();
    }
    return out;
}

// Loads and builds everything in memory before writing, so a refused input leaves outPath
// untouched. message is set only on failure.
bool PackBinFiles(const std::vector<std::string>& files, const std::string& outPath, std::string& message) {
    // Exactly PACKAGE_MAX_WRITE files are still accepted. An empty list passes this test and is
    // left to BuildPackage to judge.
    if (files.size() > static_cast<size_t>(L::PACKAGE_MAX_WRITE)) {
        message = kPackOver20;
        return false;
    }
    std::vector<std::vector<uint8_t>> images;
    for (size_t i = 0; i < files.size(); ++i) {
        DebugTrace("######### - OpenDialog->Files->Strings[%d] is %s\n", static_cast<int>(i),
                   files[i].c_str());
        std::vector<uint8_t> data;
        std::string error;
        // One byte more than a slot holds is enough to refuse the file.
        if (!image::LoadFile(files[i], data, error, L::PACKAGE_LENGTH_WORD)) {
            message = "Cannot pack " + files[i] + ": " + error;
            return false;
        }
        // Images keep the order of the file list when they are handed to BuildPackage.
        images.push_back(std::move(data));
    }
    std::vector<uint8_t> package;
    std::string error;
    if (!image::BuildPackage(images, package, error)) {
        message = "Cannot pack the files: " + error;
        return false;
    }
    std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    if (!settings::ReplaceFileContents(outPath, bytes, &error)) {
        message = "Cannot write " + outPath + ": " + error;
        return false;
    }
    return true;
}

} // namespace qd::flashpush
