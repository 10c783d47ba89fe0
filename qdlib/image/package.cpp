/*
 * Splits firmware packages into their images and builds new ones. A caller classifies a file by
 * its size, then either takes images from slots already in memory or opens the file and reads it
 * one slot at a time. Every path that takes an image out passes its length word through the same
 * check before using it as a size. Open has to succeed before ReadSlot returns anything, and
 * results reach the caller's output only once they are complete.
 */
#include "qdlib/image/package.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/image_records.h"

#include <algorithm>
#include <cinttypes>
#include <sys/stat.h>

namespace qd::image {

namespace L = image_layout;

namespace {
// Messages number the slots from 1, as the operator counts them.
bool CheckLength(uint32_t length, uint64_t slot, std::string& error) {
    // The constant is both the length word's offset in the slot and the longest image, since an
    // image may run right up to that word: 0x17FFFC passes, 0x17FFFD would overlap it.
    if (length == 0 || length > L::PACKAGE_LENGTH_WORD) {
        error = "package slot " + std::to_string(slot + 1) + ": image length " + std::to_string(length) +
                (length == 0 ? " (empty slot)"
                             : " exceeds the slot's " + std::to_string(L::PACKAGE_LENGTH_WORD) + " bytes");
        return false;
    }
    return true;
}

// A short read counts as failure, so a file cut after its size was taken gives an error and not
// partly filled bytes.
bool ReadAt(std::FILE* f, uint64_t offset, uint8_t* buf, std::size_t n) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}
} // namespace

FileShape ShapeOfFile(uint64_t size) {
    if (size == 0) return FileShape::Empty;
    return size < L::PACKAGE_SLOT ? FileShape::SingleImage : FileShape::Package;
}

// Integer division drops a partial slot: 0x47FFFF bytes give 2 slots, 0x480000 give 3.
uint64_t PackageSlotCount(uint64_t size) {
    return size / L::PACKAGE_SLOT;
}

bool SlotImage(std::span<const uint8_t> slot, std::span<const uint8_t>& image, std::string& error) {
    if (slot.size() != L::PACKAGE_SLOT) {
        error = "package slot of " + std::to_string(slot.size()) + " bytes";
        return false;
    }
    const uint32_t length = GetLe32(slot.data() + L::PACKAGE_LENGTH_WORD);
    if (!CheckLength(length, 0, error)) return false;
    // A view into the caller's slot, not a copy: it is valid only as long as those bytes are.
    image = slot.first(length);
    return true;
}

bool PackageFile::Open(const std::string& path, std::string& error) {
    // Cleared before anything can fail, so after a refused Open the object serves no slot, not
    // even of a package opened earlier.
    file_.reset();
    slots_ = 0;
    path_ = path;
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        error = "cannot open \"" + path + "\"";
        return false;
    }
    const uint64_t slots = PackageSlotCount(static_cast<uint64_t>(st.st_size));
    if (slots == 0) {
        error = "\"" + path + "\" is not a package: shorter than one slot";
        return false;
    }
    for (uint64_t i = 0; i < slots; ++i) {
        uint8_t word[4];
        if (!ReadAt(f.get(), i * L::PACKAGE_SLOT + L::PACKAGE_LENGTH_WORD, word, sizeof word)) {
            error = "cannot read \"" + path + "\"";
            return false;
        }
        if (!CheckLength(GetLe32(word), i, error)) {
            error = "\"" + path + "\": " + error;
            return false;
        }
    }
    // Reached only when every length word passed; an earlier return closes the file through its
    // owner.
    file_ = std::move(f);
    slots_ = slots;
    return true;
}

bool PackageFile::ReadSlot(uint64_t i, std::vector<uint8_t>& image, std::string& error) {
    if (!file_ || i >= slots_) {
        error = "package slot " + std::to_string(i + 1) + " does not exist";
        return false;
    }
    // The length word, checked again (the file may have changed since Open),
    // then only the image's bytes: the zeros behind it are never used.
    uint8_t word[4];
    const auto cannot = [&] {
        error = "cannot read slot " + std::to_string(i + 1) + " of \"" + path_ + "\"";
        return false;
    };
    if (!ReadAt(file_.get(), i * L::PACKAGE_SLOT + L::PACKAGE_LENGTH_WORD, word, sizeof word)) return cannot();
    const uint32_t length = GetLe32(word);
    if (!CheckLength(length, i, error)) return false;
    // The check bounds this allocation, and reading into a local vector leaves the caller's image
    // untouched when the read fails.
    std::vector<uint8_t> bytes(length);
    if (!ReadAt(file_.get(), i * L::PACKAGE_SLOT, bytes.data(), bytes.size())) return cannot();
    image = std::move(bytes);
    return true;
}

bool BuildPackage(std::span<const std::vector<uint8_t>> images, std::vector<uint8_t>& out,
                  std::string& error) {
    if (images.empty() || images.size() > static_cast<std::size_t>(L::PACKAGE_MAX_WRITE)) {
        error = "a package holds 1 to " + std::to_string(L::PACKAGE_MAX_WRITE) + " images, not " +
                std::to_string(images.size());
        return false;
    }
    for (std::size_t i = 0; i < images.size(); ++i)
        if (images[i].empty() || images[i].size() > L::PACKAGE_LENGTH_WORD) {
            error = "image " + std::to_string(i + 1) + " of " + std::to_string(images[i].size()) +
                    " bytes does not fit a package slot (1 to " + std::to_string(L::PACKAGE_LENGTH_WORD) +
                    ")";
            return false;
        }
    // Zero-filling the whole package here supplies the padding between each image's end and its
    // length word.
    std::vector<uint8_t> pkg(images.size() * L::PACKAGE_SLOT, 0);
    for (std::size_t i = 0; i < images.size(); ++i) {
        uint8_t* slot = pkg.data() + i * L::PACKAGE_SLOT;
        std::copy(images[i].begin(), images[i].end(), slot);
        PutLe32(slot + L::PACKAGE_LENGTH_WORD, static_cast<uint32_t>(images[i].size()));
    }
    out = std::move(pkg);
    return true;
}

} // namespace qd::image
