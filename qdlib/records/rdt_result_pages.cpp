/*
 * Converts the pages of a die's result block between raw little-endian bytes and the RDT_*
 * structs. A parser checks mark and size, limits the counts through Cap or Fits, then copies the
 * fields out, so its result does not point into the page. A builder checks that the content fits
 * before it clears the page, so a false return leaves the buffer as it was; it then writes mark,
 * head and records. No state is kept between calls, and a Parse and Build pair must be changed
 * together because both spell out the same layout.
 */
#include "qdlib/records/rdt_result_pages.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>
#include <cstring>

namespace rdt {

namespace {

using qd::GetLe16;
using qd::GetLe32;
using qd::PutLe16;
using qd::PutLe32;

// T appears only in the return type, so it cannot be deduced and callers must name it. A null why
// simply loses the reason.
template <class T> std::optional<T> Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return std::nullopt;
}

// Comparing n with size - at, after at <= size is known, cannot wrap as at + n could. With size
// 4096 and at 4000 only 96 bytes remain, so a 176-byte record is refused.
bool Fits(std::size_t size, std::size_t at, std::size_t n) {
    return at <= size && n <= size - at;
}

// Counts from the drive are capped to what the page holds; the note says
// what was left out.
unsigned Cap(unsigned count, std::size_t fit, const char* what, std::string* dropped) {
    // A count that fits leaves *dropped untouched, so a caller that tests it for emptiness must
    // pass in an empty string. A count of 50 with room for 44 returns 44 and notes "6 directory
    // entries of 50 past the page".
    if (count <= fit) return count;
    if (dropped) *dropped = std::to_string(count - fit) + " " + what + " of " + std::to_string(count) + " past the page";
    return static_cast<unsigned>(fit);
}

// Copies a fixed 16 bytes: the caller must have checked the page size, and mark must point to at
// least that many.
void PutMark(std::span<uint8_t> page, const char* mark) {
    std::memcpy(page.data(), mark, MARKER_LENGTH);
}

} // namespace

// A page shorter than the mark gives false instead of a read past its end, so parsers may call
// this before their own size check.
bool HasMark(std::span<const uint8_t> page, const char* mark) {
    return page.size() >= MARKER_LENGTH && std::memcmp(page.data(), mark, MARKER_LENGTH) == 0;
}

// ParseErrPage keeps the type byte unchecked, so values outside the enum can arrive here and need
// the default text.
const char* ErrorTypeName(uint8_t type) {
    switch (type) {
    case RDT_ERR_DELTA_F:
        return "DELTA_F";
    case RDT_ERR_EMPTY_PAGE:
        return "EMPTY_PAGE";
    case RDT_ERR_ECC_F:
        return "ECC_F";
    case RDT_ERR_UNC:
        return "UNC";
    case RDT_ERR_PROGRAM:
        return "PROGRAM";
    case RDT_ERR_ERASE:
        return "ERASE";
    default:
        return "Undefine Type";
    }
}

// Extend this together with ErrorTypeName: a type added only there would get an empty action.
const char* ErrorTypeAction(uint8_t type) {
    switch (type) {
    case RDT_ERR_DELTA_F:
    case RDT_ERR_EMPTY_PAGE:
    case RDT_ERR_ECC_F:
    case RDT_ERR_UNC:
        return "Page Read";
    case RDT_ERR_PROGRAM:
        return "Program";
    case RDT_ERR_ERASE:
        return "Erase";
    default:
        return "";
    }
}

// A new BbKind needs its own case here, or its pages would be built and recognised as All lists.
const char* BbMarker(BbKind kind) {
    switch (kind) {
    case BbKind::Factory:
        return bb::MARKER_FACTORY;
    case BbKind::Test:
        return bb::MARKER_TEST;
    default:
        return bb::MARKER_ALL;
    }
}

// ---------------------------------------------------------------- info page

std::optional<RDT_INFO_PAGE> ParseInfoPage(std::span<const uint8_t> page, std::string* why, std::string* dropped) {
    // One check covers the fixed offsets read below, since the timing record comes last: 2528 +
    // 256 = 2784 bytes.
    if (page.size() < INFO_PAGE_MIN_BYTES) return Refuse<RDT_INFO_PAGE>(why, "page too short");
    if (!HasMark(page, info::MARKER)) return Refuse<RDT_INFO_PAGE>(why, "no info mark");
    // The limit is the directory's own space, not the page size: 44 entries of 8 bytes fill 128 to
    // 480, and a 45th would be read out of the settings block.
    const unsigned count = Cap(GetLe16(&page[info::DIR_COUNT]), MAX_DIR_ENTRIES, "directory entries", dropped);
    RDT_INFO_PAGE p;
    const char* text = reinterpret_cast<const char*>(&page[info::ID_TEXT]);
    // A text of the full 48 characters has no terminator in the page, so the length is bounded
    // here.
    p.idText.assign(text, strnlen(text, info::ID_TEXT_LENGTH));
    p.channel = page[info::CHANNEL];
    p.ce = page[info::CE];
    p.hours = page[info::HOURS];
    p.minutes = page[info::MINUTES];
    p.seconds = page[info::SECONDS];
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = &page[info::DIRECTORY + i * info::DIR_ENTRY_SIZE];
        // The braces fill RDT_DIRECTORY_ENTRY by position, so the order of its members matters.
        // Only the first four of an entry's 8 bytes are read.
        p.directory.push_back({e[0], e[1], GetLe16(e + 2)});
    }
    std::copy_n(&page[info::SETTINGS], info::SETTINGS_LENGTH, p.settings.begin());
    std::copy_n(&page[info::TMC_RECORD], p.tmc.size(), p.tmc.begin());
    return p;
}

std::optional<std::array<uint8_t, 256>> InfoPageTmcRecord(std::span<const uint8_t> page) {
    if (page.size() < INFO_PAGE_MIN_BYTES) return std::nullopt;
    std::array<uint8_t, 256> r;
    std::copy_n(&page[info::TMC_RECORD], r.size(), r.begin());
    return r;
}

bool BuildInfoPage(const RDT_INFO_PAGE& p, std::span<uint8_t> page) {
    if (page.size() < INFO_PAGE_MIN_BYTES || p.directory.size() > MAX_DIR_ENTRIES ||
        p.idText.size() > info::ID_TEXT_LENGTH)
        return false;
    // Clearing comes first because the steps below leave gaps: it supplies the zeros after a short
    // idText and in the unused directory entries.
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, info::MARKER);
    std::memcpy(&page[info::ID_TEXT], p.idText.data(), p.idText.size());
    page[info::CHANNEL] = p.channel;
    page[info::CE] = p.ce;
    PutLe16(&page[info::DIR_COUNT], static_cast<uint16_t>(p.directory.size()));
    page[info::HOURS] = p.hours;
    page[info::MINUTES] = p.minutes;
    page[info::SECONDS] = p.seconds;
    for (std::size_t i = 0; i < p.directory.size(); ++i) {
        uint8_t* e = &page[info::DIRECTORY + i * info::DIR_ENTRY_SIZE];
        e[0] = p.directory[i].type;
        e[1] = p.directory[i].pageCount;
        PutLe16(e + 2, p.directory[i].firstPage);
    }
    std::copy(p.settings.begin(), p.settings.end(), &page[info::SETTINGS]);
    std::copy(p.tmc.begin(), p.tmc.end(), &page[info::TMC_RECORD]);
    return true;
}

// ---------------------------------------------------------------- die information

std::optional<RDT_DIF_PAGE> ParseDifPage(std::span<const uint8_t> page, std::string* why, std::string* dropped) {
    RDT_DIF_PAGE p;
    // The mark decides the version and the version decides the width of the totals, so this comes
    // before the size check.
    if (HasMark(page, dif::MARKER_V0))
        p.version = 0;
    else if (HasMark(page, dif::MARKER_V1))
        p.version = 1;
    else
        return Refuse<RDT_DIF_PAGE>(why, "no die-info mark");
    // Eight totals start at 24 and take 2 bytes each in V0 and 4 in V1, so they end at 40 or 56.
    const std::size_t totalsEnd = p.version == 0 ? 24 + 2 * DIF_TOTALS : 24 + 4 * DIF_TOTALS;
    if (page.size() < totalsEnd) return Refuse<RDT_DIF_PAGE>(why, "page too short");
    const unsigned count = page[dif::RECORD_COUNT];
    p.flags = page[dif::FLAGS];
    p.temperature = page[dif::TEMPERATURE];
    p.firstRecord = GetLe16(&page[dif::FIRST_RECORD]);
    p.recordStride = GetLe16(&page[dif::RECORD_STRIDE]);
    for (int i = 0; i < DIF_TOTALS; ++i)
        p.totals[i] = p.version == 0 ? GetLe16(&page[24 + 2 * i]) : GetLe32(&page[24 + 4 * i]);
    for (unsigned i = 0; i < count; ++i) {
        // With the first record at 64 and a stride of 176, record 21 ends at 3936 of a 4096-byte
        // page and record 22 would end at 4112, so a count of 30 yields 22 records. A stride of 0
        // reads the same bytes again, but the one-byte count still ends the loop.
        const std::size_t at = p.firstRecord + std::size_t{p.recordStride} * i;
        // Records lie at rising offsets: the first one past the page ends them.
        if (!Fits(page.size(), at, dif::DIE_RECORD_SIZE)) {
            // Called only for its note: i is the number of records already taken and is below
            // count here.
            Cap(count, i, "die records", dropped);
            break;
        }
        const uint8_t* r = &page[at];
        namespace d = dif::die;
        RDT_DIE_RECORD rec;
        // Bits 0-2 hold the bank and bits 3-4 the LUN: 0x0B gives bank 3, LUN 1. The die byte of
        // the bad-block lists is packed differently, see DieByte.
        rec.bank = r[d::BANK_LUN] & 7;
        rec.lun = (r[d::BANK_LUN] >> 3) & 3;
        rec.channel = r[d::CHANNEL];
        rec.flags = r[d::RESULT];
        rec.retryCount = GetLe32(r + d::RETRY_COUNT);
        rec.slcEraseTime = r[d::SLC_ERASE_TIME];
        rec.slcProgramTime = GetLe16(r + d::SLC_PROGRAM_TIME);
        rec.slcReadTime = GetLe16(r + d::SLC_READ_TIME);
        rec.eraseTime = r[d::ERASE_TIME];
        rec.programTime = GetLe16(r + d::PROGRAM_TIME);
        rec.readTime = GetLe16(r + d::READ_TIME);
        rec.totalBad = GetLe16(r + d::TOTAL_BAD);
        rec.factoryBad = GetLe16(r + d::FACTORY_BAD);
        rec.eraseFails = GetLe16(r + d::ERASE_FAILS);
        rec.programFails = GetLe16(r + d::PROGRAM_FAILS);
        rec.eccFails = GetLe16(r + d::ECC_FAILS);
        // The plane counts sit 16 bytes apart, so they cannot be copied as one array.
        for (int pl = 0; pl < 8; ++pl)
            rec.planeBad[pl] = GetLe16(r + d::PLANE_BAD + 16 * pl);
        p.records.push_back(rec);
    }
    return p;
}

bool BuildDifPage(const RDT_DIF_PAGE& p, std::span<uint8_t> page) {
    const std::size_t totalsEnd = p.version == 0 ? 24 + 2 * DIF_TOTALS : 24 + 4 * DIF_TOTALS;
    // Zero selects the default placement; 64 lies past the totals of both versions. Parsing gives
    // back 64 and 176, so a page built from zeros does not compare equal to its source. A non-zero
    // offset is used as given and must clear the totals, which the records would otherwise
    // overwrite.
    const uint16_t first = p.firstRecord ? p.firstRecord : static_cast<uint16_t>(64);
    const uint16_t stride = p.recordStride ? p.recordStride : static_cast<uint16_t>(dif::DIE_RECORD_SIZE);
    if (p.version > 1 || p.records.size() > 255 || page.size() < totalsEnd) return false;
    // Offsets never fall, so if the last record fits, the others do too. An empty list skips the
    // test because size() - 1 would wrap.
    if (!p.records.empty() &&
        !Fits(page.size(), first + std::size_t{stride} * (p.records.size() - 1), dif::DIE_RECORD_SIZE))
        return false;
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, p.version == 0 ? dif::MARKER_V0 : dif::MARKER_V1);
    page[dif::RECORD_COUNT] = static_cast<uint8_t>(p.records.size());
    page[dif::FLAGS] = p.flags;
    page[dif::TEMPERATURE] = p.temperature;
    PutLe16(&page[dif::FIRST_RECORD], first);
    PutLe16(&page[dif::RECORD_STRIDE], stride);
    for (int i = 0; i < DIF_TOTALS; ++i) {
        // V0 keeps the low 16 bits of a total: 70000 is stored as 4464.
        if (p.version == 0)
            PutLe16(&page[24 + 2 * i], static_cast<uint16_t>(p.totals[i]));
        else
            PutLe32(&page[24 + 4 * i], p.totals[i]);
    }
    for (std::size_t i = 0; i < p.records.size(); ++i) {
        uint8_t* r = &page[first + stride * i];
        const RDT_DIE_RECORD& rec = p.records[i];
        namespace d = dif::die;
        r[d::BANK_LUN] = static_cast<uint8_t>((rec.bank & 7) | (rec.lun & 3) << 3);
        r[d::CHANNEL] = rec.channel;
        r[d::RESULT] = rec.flags;
        PutLe32(r + d::RETRY_COUNT, rec.retryCount);
        r[d::SLC_ERASE_TIME] = rec.slcEraseTime;
        PutLe16(r + d::SLC_PROGRAM_TIME, rec.slcProgramTime);
        PutLe16(r + d::SLC_READ_TIME, rec.slcReadTime);
        r[d::ERASE_TIME] = rec.eraseTime;
        PutLe16(r + d::PROGRAM_TIME, rec.programTime);
        PutLe16(r + d::READ_TIME, rec.readTime);
        PutLe16(r + d::TOTAL_BAD, rec.totalBad);
        PutLe16(r + d::FACTORY_BAD, rec.factoryBad);
        PutLe16(r + d::ERASE_FAILS, rec.eraseFails);
        PutLe16(r + d::PROGRAM_FAILS, rec.programFails);
        PutLe16(r + d::ECC_FAILS, rec.eccFails);
        for (int pl = 0; pl < 8; ++pl)
            PutLe16(r + d::PLANE_BAD + 16 * pl, rec.planeBad[pl]);
    }
    return true;
}

// ---------------------------------------------------------------- bad-block lists

std::optional<RDT_BB_PAGE> ParseBbPage(std::span<const uint8_t> page, BbKind kind, std::string* why,
                                       std::string* dropped) {
    // The caller says which list it expects; a page without the mark of that kind is refused.
    if (!HasMark(page, BbMarker(kind))) return Refuse<RDT_BB_PAGE>(why, "no bad-block mark");
    if (page.size() < bb::ENTRIES) return Refuse<RDT_BB_PAGE>(why, "page too short");
    // Relies on the size check above, without which the unsigned subtraction would wrap to a huge
    // limit. The division rounds down, so a partial entry at the end of the page is left out.
    const unsigned count = Cap(GetLe16(&page[bb::ENTRY_COUNT]), (page.size() - bb::ENTRIES) / bb::ENTRY_SIZE,
                               "entries", dropped);
    RDT_BB_PAGE p;
    p.kind = kind;
    p.entries.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = &page[bb::ENTRIES + i * bb::ENTRY_SIZE];
        p.entries.push_back({e[0], e[1], GetLe16(e + 2)});
    }
    return p;
}

bool BuildBbPage(const RDT_BB_PAGE& p, std::span<uint8_t> page) {
    // The count field has 16 bits; 65536 entries would be stored as 0.
    if (p.entries.size() > 0xFFFF || !Fits(page.size(), bb::ENTRIES, p.entries.size() * bb::ENTRY_SIZE))
        return false;
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, BbMarker(p.kind));
    PutLe16(&page[bb::ENTRY_COUNT], static_cast<uint16_t>(p.entries.size()));
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        uint8_t* e = &page[bb::ENTRIES + i * bb::ENTRY_SIZE];
        e[0] = p.entries[i].die;
        e[1] = p.entries[i].planeBits;
        PutLe16(e + 2, p.entries[i].unit);
    }
    return true;
}

// ---------------------------------------------------------------- error bits

std::optional<RDT_ECC_PAGE> ParseEccPage(std::span<const uint8_t> page, std::string* why, std::string* dropped) {
    if (!HasMark(page, ecc::MARKER)) return Refuse<RDT_ECC_PAGE>(why, "no ECC mark");
    if (page.size() < ecc::MAX_ERROR_BITS) return Refuse<RDT_ECC_PAGE>(why, "page too short");
    RDT_ECC_PAGE p;
    p.sbuCount = GetLe16(&page[ecc::SBU_COUNT]);
    p.unitsPerDie = page[ecc::UNITS_PER_DIE];
    // Cap overwrites the string it is given, and both dies and SBUs can be cut, so each gets its
    // own note until they are joined below.
    std::string dieNote, byteNote;
    const unsigned dies = Cap(page[ecc::DIE_COUNT], MAX_ECC_DIES, "die descriptors", &dieNote);
    // SBUs with a byte inside the page are kept; At() answers "no value"
    // for the bytes of the last one that lie past it.
    const std::size_t sbuBytes = std::size_t{dies} * p.unitsPerDie;
    const std::size_t room = page.size() - ecc::MAX_ERROR_BITS;
    // Without dies or units an SBU takes no bytes; skipping the step avoids a division by zero and
    // leaves sbuCount as read.
    if (sbuBytes) {
        // Rounds up so that a partly present SBU counts. With 3936 bytes of room and 10 bytes per
        // SBU this gives 394, the last one holding 6 bytes.
        const std::size_t sbus = (room + sbuBytes - 1) / sbuBytes;
        p.sbuCount = static_cast<uint16_t>(Cap(p.sbuCount, sbus, "SBUs", &byteNote));
    }
    const std::size_t bytes = std::min(std::size_t{p.sbuCount} * sbuBytes, room);
    // Reports a cut inside the last SBU when the SBU count itself was not capped: 394 SBUs of 10
    // bytes need 3940, so with 3936 of room 4 bytes are noted.
    if (bytes < std::size_t{p.sbuCount} * sbuBytes && byteNote.empty())
        byteNote = std::to_string(std::size_t{p.sbuCount} * sbuBytes - bytes) + " error-bit bytes past the page";
    if (dropped && (!dieNote.empty() || !byteNote.empty()))
        *dropped = dieNote + (dieNote.empty() || byteNote.empty() ? "" : ", ") + byteNote;
    p.dies.assign(&page[ecc::DIE_DESCRIPTORS], &page[ecc::DIE_DESCRIPTORS] + dies);
    p.maxBits.assign(&page[ecc::MAX_ERROR_BITS], &page[ecc::MAX_ERROR_BITS] + bytes);
    return p;
}

bool BuildEccPage(const RDT_ECC_PAGE& p, std::span<uint8_t> page) {
    // maxBits must have exactly this length, so a page parsed with its last SBU cut short is
    // refused here.
    const std::size_t bytes = std::size_t{p.sbuCount} * p.dies.size() * p.unitsPerDie;
    if (p.dies.size() > MAX_ECC_DIES || p.maxBits.size() != bytes ||
        !Fits(page.size(), ecc::MAX_ERROR_BITS, bytes))
        return false;
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, ecc::MARKER);
    PutLe16(&page[ecc::SBU_COUNT], p.sbuCount);
    page[ecc::DIE_COUNT] = static_cast<uint8_t>(p.dies.size());
    page[ecc::UNITS_PER_DIE] = p.unitsPerDie;
    std::copy(p.dies.begin(), p.dies.end(), &page[ecc::DIE_DESCRIPTORS]);
    std::copy(p.maxBits.begin(), p.maxBits.end(), &page[ecc::MAX_ERROR_BITS]);
    return true;
}

// ---------------------------------------------------------------- error records

std::optional<RDT_ERR_PAGE> ParseErrPage(std::span<const uint8_t> page, std::string* why, std::string* dropped) {
    if (!HasMark(page, err::MARKER)) return Refuse<RDT_ERR_PAGE>(why, "no error mark");
    if (page.size() < err::RECORDS) return Refuse<RDT_ERR_PAGE>(why, "page too short");
    // As with the bad-block lists, the size check above keeps the subtraction from wrapping, and
    // only whole records are taken.
    const unsigned count = Cap(GetLe16(&page[err::RECORD_COUNT]), (page.size() - err::RECORDS) / err::RECORD_SIZE,
                               "records", dropped);
    RDT_ERR_PAGE p;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* r = &page[err::RECORDS + i * err::RECORD_SIZE];
        RDT_ERR_RECORD e;
        e.die = r[0];
        e.type = r[1];
        e.failLoop = r[2];
        e.planeBits = r[3];
        e.readLoop = r[4];
        e.maxErrorBits = r[5];
        e.tsad = GetLe16(r + 6);
        e.unit = GetLe16(r + 8);
        e.page = GetLe16(r + 10);
        e.hours = r[12];
        e.minutes = r[13];
        e.seconds = r[14];
        p.records.push_back(e);
    }
    return p;
}

bool BuildErrPage(const RDT_ERR_PAGE& p, std::span<uint8_t> page) {
    if (p.records.size() > 0xFFFF || !Fits(page.size(), err::RECORDS, p.records.size() * err::RECORD_SIZE))
        return false;
    // Record bytes after offset 14, if any, get their zeros from this clearing alone.
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, err::MARKER);
    PutLe16(&page[err::RECORD_COUNT], static_cast<uint16_t>(p.records.size()));
    for (std::size_t i = 0; i < p.records.size(); ++i) {
        uint8_t* r = &page[err::RECORDS + i * err::RECORD_SIZE];
        const RDT_ERR_RECORD& e = p.records[i];
        r[0] = e.die;
        r[1] = e.type;
        r[2] = e.failLoop;
        r[3] = e.planeBits;
        r[4] = e.readLoop;
        r[5] = e.maxErrorBits;
        PutLe16(r + 6, e.tsad);
        PutLe16(r + 8, e.unit);
        PutLe16(r + 10, e.page);
        r[12] = e.hours;
        r[13] = e.minutes;
        r[14] = e.seconds;
    }
    return true;
}

// ---------------------------------------------------------------- timing page

bool IsTmcPage(std::span<const uint8_t> page) {
    // Only the mark is examined; the body is not validated.
    return HasMark(page, TMC_PAGE_MARKER);
}

bool BuildTmcPage(std::span<const uint8_t> body, std::span<uint8_t> page) {
    // The body must not overlap the page, which is cleared before the body is copied. A body
    // shorter than the room leaves zeros behind it.
    if (!Fits(page.size(), MARKER_LENGTH, body.size())) return false;
    std::fill(page.begin(), page.end(), 0);
    PutMark(page, TMC_PAGE_MARKER);
    std::copy(body.begin(), body.end(), &page[MARKER_LENGTH]);
    return true;
}

} // namespace rdt
