// libFuzzer target: Flashpush's check of the file the operator picks: a
// single image or a package of 0x180000-byte slots, the match of each image's
// bin-info record with the drive's, the digest every image must carry and the
// extraction of the fitting slot (CheckFWBin, PackageFile, SlotImage,
// ImageDigestMatches).
//
// Input: byte 0 is the shape: bit 0 oneBin; bit 1 a package (else the rest is
// the file as it is); bits 2-3 the slot count - 1; bit 4 the drive's record
// is the first image's own (else the simulated drive's); bit 5 each image's
// digest is made to fit its code; bit 6 a slot's length word is its image's
// first four bytes (else the image's length). The rest is split into one
// image per slot, each at its slot's start with zeros behind it.
//
// QD_FUZZ_SEEDS=<folder>: first writes seeds there: the generator's images
// (fitting, another build, damaged digest, cut short) in both shapes.
#include "flashpush/fw_check.h"
#include "qdlib/image/digest.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/image/package.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/image_records.h"
#include "testdata/imagegen/imagegen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace L = image_layout;
using namespace qd;

// A folder of this process for the picked file and the extract, removed at
// exit with the object that names it. In memory where the system has it
// (/dev/shm): the extract is written with an fsync, which on a disk costs
// more than the whole check.
struct WorkFolder {
    std::string path;
    WorkFolder() {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        const auto p = base / ("qd_fuzz_pkg_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        path = p.string();
    }
    ~WorkFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string& Folder() {
    static const WorkFolder folder;
    return folder.path;
}

// The record a fresh simulated drive reports (log page C1h).
const std::vector<uint8_t>& SimRecord() {
    static const std::vector<uint8_t> page = [] {
        auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
        spec.binInfo = imagegen::SimulatedDriveBinInfo();
        const auto img = imagegen::BuildImage(spec);
        std::vector<uint8_t> p(4096, 0);
        std::copy_n(img.begin() + L::BIN_INFO, 512, p.begin());
        return p;
    }();
    return page;
}

void FitDigest(std::vector<uint8_t>& img) {
    if (img.size() < static_cast<size_t>(L::DIGEST1 + FW_DIGEST_SIZE)) return;
    const auto code = img.size() > static_cast<size_t>(L::CODE_AREA)
                          ? std::span<const uint8_t>(img).subspan(L::CODE_AREA)
                          : std::span<const uint8_t>{};
    auto d = image::Sha256(code);
    std::reverse(d.begin(), d.end());
    std::copy(d.begin(), d.end(), img.begin() + L::DIGEST1);
}

bool WriteAt(int fd, uint64_t at, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t k = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
        at += static_cast<uint64_t>(k);
    }
    return true;
}

// The file as the operator would pick it: holes where the package is zero,
// so a slot costs only the bytes it holds.
bool WriteFile(const std::string& path, uint8_t shape, const std::vector<std::vector<uint8_t>>& images) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    if (!(shape & 2)) {
        ok = WriteAt(fd, 0, images[0].data(), images[0].size());
    } else {
        ok = ::ftruncate(fd, static_cast<off_t>(uint64_t{L::PACKAGE_SLOT} * images.size())) == 0;
        for (size_t i = 0; ok && i < images.size(); ++i) {
            const std::vector<uint8_t>& img = images[i];
            const uint64_t base = uint64_t{L::PACKAGE_SLOT} * i;
            const size_t n = std::min<size_t>(img.size(), L::PACKAGE_LENGTH_WORD);
            uint8_t word[4];
            PutLe32(word, static_cast<uint32_t>(img.size()));
            if (shape & 0x40 && img.size() >= 4) std::copy_n(img.begin(), 4, word);
            ok = WriteAt(fd, base, img.data(), n) && WriteAt(fd, base + L::PACKAGE_LENGTH_WORD, word, 4);
        }
    }
    return ::close(fd) == 0 && ok;
}

void WriteSeeds(const std::string& folder) {
    // The check reads the tag, the bin-info record and the digest over the
    // code area: codes of a sixteenth of their usual length show it all in
    // images of 7 KB rather than 50 (every input byte costs a copy, a hash
    // and mutations in libFuzzer, and a digest in the check).
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = imagegen::SimulatedDriveBinInfo();
    for (auto& code : spec.table1)
        code.dwLength /= 16;
    const auto fitting = imagegen::BuildImage(spec);
    auto other = spec;
    other.binInfo.sBinName = "SIMBIN02";
    auto damaged = spec;
    damaged.bCorruptDigest = true;
    auto cut = spec;
    cut.truncateTo = 3000;
    const struct {
        const char* name;
        uint8_t shape;
        std::vector<std::vector<uint8_t>> images;
    } seeds[] = {
        {"single_fitting", 0x00, {fitting}},
        {"single_own_record", 0x10, {imagegen::BuildImage(other)}},
        {"single_damaged", 0x00, {imagegen::BuildImage(damaged)}},
        {"single_cut", 0x00, {imagegen::BuildImage(cut)}},
        {"single_one_bin", 0x01, {fitting}},
        {"package_second_fits", 0x06, {imagegen::BuildImage(other), fitting}},
        {"package_damaged_then_fitting", 0x0A, {imagegen::BuildImage(damaged), imagegen::BuildImage(other), fitting}},
        {"package_digest_fitted", 0x32, {imagegen::BuildImage(damaged)}},
        {"package_length_word", 0x46, {fitting, fitting}},
    };
    for (const auto& s : seeds) {
        std::ofstream f(folder + "/" + s.name, std::ios::binary);
        f.put(static_cast<char>(s.shape));
        for (const auto& img : s.images)
            f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("QD_FUZZ_SEEDS")) WriteSeeds(folder);
    Folder();
    SimRecord();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t shape = data[0];
    ++data;
    --size;
    const size_t count = shape & 2 ? 1 + (shape >> 2 & 3) : 1;
    std::vector<std::vector<uint8_t>> images(count);
    for (size_t i = 0, at = 0; i < count; ++i) {
        const size_t n = i + 1 == count ? size - at : size / count;
        images[i].assign(data + at, data + at + n);
        at += n;
        if (shape & 0x20) FitDigest(images[i]);
    }
    std::vector<uint8_t> record = SimRecord();
    if (shape & 0x10 && images[0].size() >= static_cast<size_t>(L::BIN_INFO + 512))
        std::copy_n(images[0].begin() + L::BIN_INFO, 512, record.begin());

    const std::string picked = Folder() + "/picked.bin", extract = Folder() + "/Updater.bin";
    if (!WriteFile(picked, shape, images)) std::abort();
    const flashpush::CheckOutcome out = flashpush::CheckFWBin(picked, record, shape & 1, extract);
    if (out.verdict == flashpush::CheckVerdict::Accepted && out.extracted) {
        // The extract is exactly one slot's image, whose digest fits.
        std::vector<uint8_t> got;
        std::string error;
        image::LoadFile(extract, got, error, L::PACKAGE_SLOT);
        if (got.empty() || got.size() > L::PACKAGE_LENGTH_WORD || !flashpush::ImageDigestMatches(got))
            std::abort();
        std::filesystem::remove(extract);
    }
    flashpush::ImageDigestMatches(images[0]);
    return 0;
}
