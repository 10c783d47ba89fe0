// Image packages of the firmware updater: a file of 0x180000-byte slots,
// each holding one image from its start, zero behind it, and the image's
// length as u32 in the slot's last four bytes. A file of 1 to 0x17FFFF
// bytes is one plain image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qd::image {

enum class FileShape { Empty, SingleImage, Package };
FileShape ShapeOfFile(uint64_t size);
// Whole slots of a package file; bytes behind the last whole slot are ignored.
uint64_t PackageSlotCount(uint64_t size);

// The image inside one slot (exactly 0x180000 bytes): refuses a length word
// of 0 or beyond the slot's 0x17FFFC usable bytes.
bool SlotImage(std::span<const uint8_t> slot, std::span<const uint8_t>& image, std::string& error);

// Reads a package file slot by slot. Open checks every slot's length word
// first, so a package with one bad slot is refused whole.
class PackageFile {
  public:
    bool Open(const std::string& path, std::string& error);
    uint64_t SlotCount() const { return slots_; }
    // Reads slot i's length word and then its image bytes.
    bool ReadSlot(uint64_t i, std::vector<uint8_t>& image, std::string& error);

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::string path_;
    uint64_t slots_ = 0;
};

// Builds a package of 1 to 20 images; refuses an empty image or one longer
// than a slot holds.
bool BuildPackage(std::span<const std::vector<uint8_t>> images, std::vector<uint8_t>& out,
                  std::string& error);

} // namespace qd::image
