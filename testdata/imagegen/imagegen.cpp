/*
 * Builds firmware images, packages of them and a read-retry table file in memory, from specs that
 * can override single header values. BuildImage does the main work: it places the codes, sizes the
 * buffer, fills header and codes, lays the fixed records over them, and only then computes
 * checksums and digest. That order matters, because the sums must cover the final bytes.
 * BuildHostile starts from a default spec, changes what its case needs and goes through the same
 * builder, so the rest of the image stays well formed.
 */
#include "testdata/imagegen/imagegen.h"

#include "qdlib/image/digest.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/vendor_wire.h"

#include <algorithm>
#include <cstdio>

namespace qd::imagegen {

namespace L = image_layout;

namespace {

// The first offset behind the added code; the range it closes is half open.
constexpr uint32_t kSortReservedEnd = L::SORT_EXTRA_CODE + L::SORT_EXTRA_CODE_LENGTH;

// The value depends on code number and position, modulo 256, so swapped codes or shifted bytes
// show up: code 0 begins 7, 138 and code 1 begins with 36.
uint8_t CodeByte(std::size_t code, std::size_t i) {
    return static_cast<uint8_t>(i * 131 + code * 29 + 7);
}

// Text beyond the width is cut and the rest of the field is zeroed, so text that fills the field
// has no terminator. The caller makes sure that the field lies inside the buffer.
void PutText(std::vector<uint8_t>& buf, std::size_t at, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        buf[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// A code with its file offset and page range settled. When writeData is false, its entry is
// written but its bytes are neither stored nor counted in the sums.
struct Placed {
    CodeSpec spec;
    uint32_t offset = 0;
    uint16_t first = 0;
    uint16_t last = 0;
    bool writeData = true;
};

} // namespace

std::string DefaultVersionText(ImageKind kind) {
    const char* sig = kind == ImageKind::Sorting ? L::SIG_RDT
                      : kind == ImageKind::Gdp   ? L::SIG_GDP
                      : kind == ImageKind::Slt   ? L::SIG_SLT
                                                 : L::SIG_SYSTEM;
    // The fields are joined without separators, so their widths matter: the part behind the
    // underscore reads 102003004000050607.
    return std::string(sig) + "_" + "1" + "02" + "003" + "004" + "00005" + "06" + "07";
}

BinInfoSpec SimulatedDriveBinInfo() {
    BinInfoSpec b;
    b.sVersion = "SIM";
    b.sInterface = "01";
    b.sInterfaceTwo = "01";
    b.sChip = "QRT8204";
    b.sBinName = "SIMBIN01";
    b.aCustomerId = {0x00, 0x00, 0x00, 0x01};
    return b;
}

ImageSpec DefaultSpec(ImageKind kind) {
    ImageSpec s;
    s.kind = kind;
    s.sVersionText = DefaultVersionText(kind);
    // Sets only the four basic values; file offset, page numbers and checksum are left for
    // BuildImage to work out.
    auto code = [](uint32_t len, uint32_t load, uint16_t pages, uint16_t enable) {
        CodeSpec c;
        c.dwLength = len;
        c.dwLoadOffset = load;
        c.wPages = pages;
        c.wEnable = enable;
        return c;
    };
    switch (kind) {
    case ImageKind::System:
        // The parameter part (type 3) the updater patches and production
        // rebuilds per drive is the last enabled code (kSystemParamCode).
        s.table1 = {code(0x2000, 0x0, 4, 0xA1), code(0x8000, 0x20000, 16, 0xA1), code(0x1000, 0x10000, 2, 3),
                    code(0x800, 0x40000, 2, 0)};
        // The index refers to the third code in the list above, the one with enable value 3. The
        // assertion checks the constant, not the list, so both must change together.
        static_assert(kSystemParamCode == 2);
        break;
    case ImageKind::Sorting:
        // Code 0 fills the code area up to the added code; the next lies behind it.
        s.table1 = {code(L::SORT_EXTRA_CODE - L::CODE_AREA, 0x0, 3, 0xA1), code(0x4000, 0x10000, 8, 1)};
        s.aSortParaMap = {0x2000, 0x1000, 0x3000, 0,      0x4000, 0x100, 0x4100, 0x100,
                          0x4200, 0x1000, 0x5200, 0x1000, 0x6200, 0x11,  0x22};
        break;
    case ImageKind::Gdp:
    case ImageKind::Slt:
        s.table1 = {code(0x1000, 0x0, 1, 0xA1), code(0x2000, 0x8000, 2, 0xA1)};
        break;
    }
    return s;
}

// The steps build on each other: later ones overwrite code bytes, and the checksums and the digest
// read the result. A new patch to code bytes belongs before the entry loop.
std::vector<uint8_t> BuildImage(const ImageSpec& spec) {
    const bool system = spec.kind == ImageKind::System;
    const bool sorting = spec.kind == ImageKind::Sorting;

    std::vector<CodeSpec> all = spec.table1;
    // Both tables share one running index, so second-table entries directly follow those of the
    // first.
    if (system) all.insert(all.end(), spec.table2.begin(), spec.table2.end());

    // Place the codes and number their pages.
    std::vector<Placed> placed;
    // Kept in 64 bits, so that large code lengths cannot wrap the placement.
    uint64_t cursor = L::CODE_AREA;
    uint32_t page = 0;
    uint64_t size = L::CODE_AREA;
    for (const CodeSpec& c : all) {
        Placed p;
        p.spec = c;
        // A fixed offset does not move the cursor; the next code without one continues where the
        // last automatically placed code ended.
        if (c.dwFileOffset) {
            p.offset = *c.dwFileOffset;
        } else {
            // Rounds up to a multiple of 16: 0x2001 becomes 0x2010.
            cursor = (cursor + 15) & ~uint64_t{15};
            // Keep clear of the sorting image's added code.
            if (sorting && cursor + c.dwLength > static_cast<uint64_t>(L::SORT_EXTRA_CODE) &&
                cursor < kSortReservedEnd)
                cursor = kSortReservedEnd;
            p.offset = static_cast<uint32_t>(cursor);
            cursor += c.dwLength;
        }
        // Pages run on from code to code: the default system image gets 0-3, 4-19, 20-21 and
        // 22-23. An overridden last page also moves the codes after it, so a last page of 5 makes
        // the next code start at 6.
        p.first = c.wFirstPage.value_or(static_cast<uint16_t>(page));
        p.last = c.wLastPage.value_or(static_cast<uint16_t>(p.first + c.wPages - 1));
        page = p.last + 1u;
        // Codes claimed far beyond any sane file exist only in the header.
        const uint64_t end = uint64_t{p.offset} + c.dwLength;
        // The limit is 64 MiB. The end is a 64-bit sum, so an offset of 0xFFFFFF00 with length
        // 0x200 counts as 0x100000100 and not as a small number.
        p.writeData = end <= (uint64_t{64} << 20);
        if (p.writeData) size = std::max(size, end);
        placed.push_back(p);
    }
    // The fixed records below are written without bounds checks, so the buffer must reach past
    // them even when the codes are short or absent.
    if (system)
        size = std::max<uint64_t>(size, L::CUSTOMER_ID + L::CUSTOMER_ID_SIZE);
    else
        size = std::max<uint64_t>(size, L::VERSION_TEXT + L::VERSION_TEXT_SIZE);
    if (sorting) size = std::max<uint64_t>(size, kSortReservedEnd);
    size = std::max<uint64_t>(size, spec.dwMinSize);

    std::vector<uint8_t> buf(size, 0);

    // Header.
    PutText(buf, 0, spec.sTag, L::TAG_LENGTH);
    // A raw count changes only this header word; the entries written later still follow the real
    // tables.
    const uint16_t n1 = spec.wRawN1.value_or(static_cast<uint16_t>(spec.table1.size()));
    uint16_t n2 = system ? static_cast<uint16_t>(spec.table2.size()) : 0;
    // An empty second table is stored as 0 or, if the spec asks for it, as the marker value. This
    // also applies to kinds that never have a second table.
    if (n2 == 0 && spec.bNoSecondTableAsFFFF) n2 = L::NO_SECOND_TABLE;
    PutLe16(&buf[L::CODE_COUNT], n1);
    PutLe16(&buf[L::SECOND_CODE_COUNT], spec.wRawN2.value_or(n2));
    buf[L::HEADER_BYTE32] = spec.ucHeader32;
    buf[L::HEADER_BYTE33] = spec.ucHeader33;
    PutLe16(&buf[L::CERT_LENGTH], spec.wHeader34);
    PutLe16(&buf[L::HEADER_WORD36], spec.wHeader36);
    PutLe16(&buf[L::HEADER_WORD38], spec.wHeader38);
    PutLe32(&buf[L::HEADER_DWORD40], spec.dwHeader40);
    // Plain counting bytes from 0xD0 upward; only the digest at DIGEST1 is computed from the
    // image.
    for (int i = 0; i < FW_DIGEST_SIZE; ++i)
        buf[L::DIGEST2 + i] = static_cast<uint8_t>(0xD0 + i);
    for (int i = 0; i < FW_CERT_BLOCK_SIZE; ++i)
        buf[L::CERT_BLOCK + i] = static_cast<uint8_t>(i * 7 + i / 256 + 3);

    // Code data, then what lies inside the first code.
    for (std::size_t j = 0; j < placed.size(); ++j)
        if (placed[j].writeData)
            for (uint32_t i = 0; i < placed[j].spec.dwLength; ++i)
                buf[placed[j].offset + i] = CodeByte(j, i);
    // The added code and the parameter map are written after the codes, which may cover the same
    // offsets and would otherwise replace them.
    if (sorting) {
        for (uint32_t i = 0; i < L::SORT_EXTRA_CODE_LENGTH; ++i)
            buf[L::SORT_EXTRA_CODE + i] = CodeByte(99, i);
        for (int i = 0; i < 15; ++i)
            PutLe32(&buf[L::SORT_PARA_MAP + 4 * i], spec.aSortParaMap[i]);
    }
    if (system) {
        const BinInfoSpec& b = spec.binInfo;
        // Cleared first, because code bytes already fill this place and would show through between
        // the text fields.
        std::fill_n(buf.begin() + L::BIN_INFO, L::BI_RECORD_WITH_ID, 0);
        PutText(buf, L::BIN_INFO, b.sSignature, L::BI_FW_MAJOR);
        PutText(buf, L::BIN_INFO + L::BI_FW_MAJOR, b.sVersion, L::BI_INTERFACE - L::BI_FW_MAJOR);
        PutText(buf, L::BIN_INFO + L::BI_INTERFACE, b.sInterface, 2);
        PutText(buf, L::BIN_INFO + L::BI_INTERFACE2, b.sInterfaceTwo, 2);
        PutText(buf, L::BIN_INFO + L::BI_CHIP, b.sChip, L::BI_CHIP_SIZE);
        PutText(buf, L::BIN_INFO + L::BI_BIN_NAME, b.sBinName, L::BI_BIN_NAME_SIZE);
        std::copy(b.aCustomerId.begin(), b.aCustomerId.end(), buf.begin() + L::CUSTOMER_ID);
    } else {
        PutText(buf, L::VERSION_TEXT, spec.sVersionText, L::VERSION_TEXT_SIZE);
    }

    if (system && !spec.sRevision.empty()) {
        for (const Placed& p : placed) {
            // Only the first parameter code gets the revision. The search ends there even if that
            // code is too short or has no stored bytes, and the revision is then left out.
            if (p.spec.wEnable != L::SECTION_TYPE_PARAM) continue;
            if (p.writeData && p.spec.dwLength >= L::REVISION_PATCH + L::REVISION_PATCH_SIZE)
                PutText(buf, p.offset + L::REVISION_PATCH, spec.sRevision, L::REVISION_PATCH_SIZE);
            break;
        }
    }

    // Entries, with checksums over the finished code bytes.
    for (std::size_t j = 0; j < placed.size() && j < static_cast<std::size_t>(MAX_BIN_PARTS); ++j) {
        const Placed& p = placed[j];
        // A plain byte sum modulo 65536. It stays 0 for a code whose bytes are not stored.
        uint16_t sum = 0;
        if (p.writeData)
            for (uint32_t i = 0; i < p.spec.dwLength; ++i)
                sum = static_cast<uint16_t>(sum + buf[p.offset + i]);
        uint8_t* e = &buf[L::CODE_ENTRIES + L::CODE_ENTRY_SIZE * j];
        PutLe16(e + L::ENTRY_FIRST_PAGE, p.first);
        PutLe16(e + L::ENTRY_LAST_PAGE, p.last);
        PutLe32(e + L::ENTRY_LENGTH, p.spec.dwLength);
        PutLe32(e + L::ENTRY_LOAD_OFFSET, p.spec.dwLoadOffset);
        PutLe16(e + L::ENTRY_ENABLE, p.spec.wEnable);
        PutLe16(e + L::ENTRY_CHECKSUM, p.spec.wCheckSum.value_or(sum));
        PutLe32(&buf[L::CODE_BIN_OFFSETS + 4 * j], p.offset);
    }

    // The image digest over the verified codes, stored with its bytes reversed.
    std::vector<uint8_t> verified;
    // The verified codes are joined in table order without the gaps between them, so alignment
    // bytes do not enter the digest.
    for (const Placed& p : placed)
        if (p.writeData && L::IsVerifiedCode(p.spec.wEnable))
            verified.insert(verified.end(), buf.begin() + p.offset, buf.begin() + p.offset + p.spec.dwLength);
    auto digest = image::Sha256(verified);
    std::reverse(digest.begin(), digest.end());
    // Flips the first stored byte, which is the last byte of the hash because of the reversal. The
    // XOR guarantees a mismatch.
    if (spec.bCorruptDigest) digest[0] ^= 0xFF;
    std::copy(digest.begin(), digest.end(), buf.begin() + L::DIGEST1);

    // Cutting comes last and only ever shortens, so header, sums and digest still describe the
    // full image.
    if (spec.truncateTo && *spec.truncateTo < buf.size()) buf.resize(*spec.truncateTo);
    return buf;
}

std::vector<uint8_t> BuildPackageFile(const std::vector<std::vector<uint8_t>>& images,
                                      const std::vector<std::optional<uint32_t>>& lengthOverride) {
    std::vector<uint8_t> pkg(images.size() * L::PACKAGE_SLOT, 0);
    for (std::size_t i = 0; i < images.size(); ++i) {
        uint8_t* slot = pkg.data() + i * L::PACKAGE_SLOT;
        // An image may fill its slot only up to the length word; longer ones are cut there, and
        // the computed length is that of the stored part.
        const std::size_t n = std::min<std::size_t>(images[i].size(), L::PACKAGE_LENGTH_WORD);
        std::copy_n(images[i].begin(), n, slot);
        uint32_t length = static_cast<uint32_t>(n);
        // Overrides go by position. A missing or empty one keeps the computed length, and the
        // stored bytes are the same either way.
        if (i < lengthOverride.size() && lengthOverride[i]) length = *lengthOverride[i];
        PutLe32(slot + L::PACKAGE_LENGTH_WORD, length);
    }
    return pkg;
}

const std::vector<HostileCase>& HostileCases() {
    // Each row ties a case to the image kind it starts from and to its file name. A new kind needs
    // a row here before BuildHostile can build it.
    static const std::vector<HostileCase> cases = {
        {Hostile::BadTag, ImageKind::System, "bad_tag"},
        {Hostile::ShortFile, ImageKind::System, "short_file"},
        {Hostile::NoEntries, ImageKind::System, "no_entries"},
        {Hostile::TooManyEntries, ImageKind::System, "too_many_entries"},
        {Hostile::SortingTooMany, ImageKind::Sorting, "sorting_too_many_entries"},
        {Hostile::CodePastEnd, ImageKind::System, "code_past_end"},
        {Hostile::OffsetPastEnd, ImageKind::Gdp, "offset_past_end"},
        {Hostile::OffsetWraps, ImageKind::Slt, "offset_wraps"},
        {Hostile::ReversedPages, ImageKind::System, "reversed_pages"},
        {Hostile::SortingWithoutAddedCode, ImageKind::Sorting, "sorting_without_added_code"},
    };
    return cases;
}

std::vector<uint8_t> BuildHostile(Hostile kind) {
    const auto it = std::find_if(HostileCases().begin(), HostileCases().end(),
                                 [&](const HostileCase& c) { return c.kind == kind; });
    ImageSpec s = DefaultSpec(it->imageKind);
    switch (kind) {
    case Hostile::BadTag:
        s.sTag = "ZEP47_FWTAG_V002";
        break;
    case Hostile::ShortFile:
        s.truncateTo = 2000;
        break;
    case Hostile::NoEntries:
        s.wRawN1 = 0;
        break;
    case Hostile::TooManyEntries:
        // Both tables are filled up with copies of the last code, 17 + 16 = 33 codes in all.
        s.table1.resize(17, s.table1.back());
        s.table2.resize(16, s.table1.back());
        break;
    case Hostile::SortingTooMany:
        s.table1.resize(32, s.table1.back());
        break;
    case Hostile::CodePastEnd: {
        // The last code claims more bytes than the file has.
        std::vector<uint8_t> img = BuildImage(s);
        // The image is built once just to learn its full size; the build at the end then drops a
        // single byte.
        s.truncateTo = img.size() - 1;
        break;
    }
    case Hostile::OffsetPastEnd:
        // The end, 0x80001FF0, is far above the 64 MiB limit, so the code exists only in the
        // header and the file stays small.
        s.table1.back().dwFileOffset = 0x7FFFFFF0;
        break;
    case Hostile::OffsetWraps:
        // In 32-bit arithmetic offset plus length gives 0x100, which would look like a place
        // inside the file.
        s.table1.back().dwFileOffset = 0xFFFFFF00;
        s.table1.back().dwLength = 0x200;
        break;
    case Hostile::ReversedPages:
        s.table1[1].wFirstPage = 9;
        s.table1[1].wLastPage = 5;
        break;
    case Hostile::SortingWithoutAddedCode:
        // Codes end before the added code would.
        s.table1.resize(1);
        // BuildImage extends a sorting image to the end of the added code however few codes it
        // has, so leaving that out takes a cut, made right behind the parameter map.
        s.truncateTo = L::SORT_PARA_MAP + L::SORT_PARA_MAP_SIZE;
        break;
    }
    return BuildImage(s);
}

std::string BuildRetryIni() {
    struct Section {
        const char* name;
        int rows;
        uint8_t step; // read-level shift between rows
    };
    static constexpr Section kSections[] = {
        {"X396_001_1", 6, 0x04}, {"X397_002_eTLC_1", 8, 0x06}, {"B47T_002_iTLC_1", 5, 0x08}};
    const auto& key = VC_RETRY_TABLE_KEY;
    // Adds the key bytes to the text modulo 256, repeating the key as needed. Each row starts
    // again at the first key byte, so rows can be decoded one by one by subtracting.
    auto scramble = [&](const std::string& plain) {
        std::string out(plain);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] =
                static_cast<char>(static_cast<uint8_t>(plain[i]) + static_cast<uint8_t>(key[i % key.size()]));
        return out;
    };
    std::string text =
        "; Read-retry tables of the sorting firmware, by part family, variant and retry type.\r\n"
        "; Rows are stored with the retry key (qd-imagegen writes this file).\r\n";
    for (const Section& s : kSections) {
        text += std::string("[") + s.name + "]\r\n";
        for (int r = 0; r < s.rows; ++r) {
            std::string row;
            // Row 0 with step 4 reads 04,FD,06,FF,08,01,0A before scrambling: the second value is
            // -4 + 1 = -3, and the mask turns it into FD and keeps every value at two digits.
            for (int v = 0; v < 7; ++v) {
                // Alternate up and down shifts, as read-level tables go.
                const int level = (r + 1) * s.step * (v % 2 ? -1 : 1) + v;
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(level & 0xFF));
                row += (v ? "," : "") + std::string(hex);
            }
            char key_[16];
            std::snprintf(key_, sizeof key_, "RR_%03d", r);
            text += std::string(key_) + "=" + scramble(row) + "\r\n";
        }
        char end[16];
        // The closing row takes the next free number and is not scrambled: after RR_000 to RR_005
        // comes RR_006=X.
        std::snprintf(end, sizeof end, "RR_%03d", s.rows);
        text += std::string(end) + "=X\r\n\r\n";
    }
    return text;
}

} // namespace qd::imagegen
