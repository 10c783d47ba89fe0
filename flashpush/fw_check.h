// The updater's image checks: the match of an image's bin-info record with
// the drive's (log page C1h), image packages and the packer, and the digest
// that every image must carry intact before it goes to a drive. Also the
// private folder where the update's temporary images live.
#pragma once

#include "qdlib/image/bin_info.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qd::flashpush {

// A folder of this process only (mode 0700 below the system's temporary
// folder) for "Updater.bin" and "MoidfyFWV.bin": the operator's own files of
// those names are never read, written or deleted. Removed with its content
// when the object goes.
class WorkFolder {
  public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();
    // Creates the folder once; false with *error when it cannot.
    bool Create(std::string* error = nullptr);
    const std::string& Path() const { return path_; }
    std::string UpdaterBin() const;  // the image extracted from a package
    std::string ModifiedBin() const; // the image with the revision patch

  private:
    std::string path_;
};

constexpr char kUpdaterBinName[] = "Updater.bin";
constexpr char kModifiedBinName[] = "MoidfyFWV.bin";
constexpr char kPackageName[] = "Test.bin";

enum class CheckVerdict : uint8_t {
    Accepted,
    NoMatch,        // no identity fields match the drive's
    DigestMismatch, // the fields match, the image's own digest does not
    CutShort,       // the file ends before its identity fields or a code its header places (detail says which)
    Unreadable,     // a package that cannot be read (detail says why)
    NotAnImage,     // no image tag: random bytes, an empty file, another kind of file
};

struct CheckOutcome {
    CheckVerdict verdict = CheckVerdict::NoMatch;
    std::string imagePath;  // Accepted: the file to download
    bool extracted = false; // Accepted from a package slot (imagePath = the extract)
    // Unreadable, DigestMismatch, CutShort: the file and what is wrong. NoMatch: the first identity
    // field that differs (`Bin Name: image "X", drive "Y"`), one line per
    // slot of a package ("slot 2 Bin Name: ...").
    std::string detail;
};

// The drive's firmware as the window describes it (sBinInfoText).
std::string BinInfoText(const image::BinInfoFields& drive);

// The stored digest (bytes 624..655, reversed) equals the SHA-256 or the SM3
// of the image's verified codes (image::VerifiedCodeBytes, the parts the
// drive's loader checks; the image must read as a system image) or of bytes
// 4096 to the end. The updater cannot tell which a drive uses, so either
// intact digest passes.
bool ImageDigestMatches(std::span<const uint8_t> image);

// CheckFWBin: the image at path, or the first slot of a package whose
// identity fields equal the drive's bin-info record (driveRecord: log page
// C1h). A package hit is written to extractTo. With oneBin, a file that is
// not a single image is accepted whole without any check. A matching image
// whose digest is not intact is not accepted (DigestMismatch; CutShort when
// the file ends before one of its codes), nor an image shorter than its
// identity fields (CutShort).
CheckOutcome CheckFWBin(const std::string& path, std::span<const uint8_t> driveRecord, bool oneBin,
                        const std::string& extractTo);

// The packer: up to 20 files, in order, one slot each, into outPath
// (replaced whole). False with message when nothing was written.
constexpr char kPackOver20[] = "Selected BIN files is over 20!\n Please select package BIN files again.";
bool PackBinFiles(const std::vector<std::string>& files, const std::string& outPath, std::string& message);

} // namespace qd::flashpush
