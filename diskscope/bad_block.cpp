/*
 * Turns a drive's bad-unit tables and defect pages into counters, a detail text and later-bad
 * marks. AnalyseBadBlockInfo checks the geometry first, then reads and decodes one table per CE.
 * The records set flags in a shared BadBlockWork, which are summed into drive-wide counts only
 * after the last CE. The defect pages then add the physical-early counts and the totals are
 * formed. The decoders index fixed arrays by channel and CE, so they rely on that geometry check.
 */
#include "diskscope/bad_block.h"

#include "diskscope/info_text.h"
#include "diskscope/sys_area.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/types.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDashes40 = "----------------------------------------\r\n";

} // namespace

void BadBlockWork::Line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string line = qd::VFormatText(255, format, ap);
    va_end(ap);
    if (line.empty() || !detail) return;
    // The limit is tested for each line on its own, so a shorter line may still fit after a longer
    // one was dropped; detailFull only keeps the trace to one message.
    if (detail->size() + line.size() > BB_DETAIL_LIMIT) {
        if (!detailFull) DebugTrace("######### - bad block detail text full at %zu bytes\n", detail->size());
        detailFull = true;
        return;
    }
    detail->append(line);
}

BadBlockGeometry BadBlockGeometryOf(const AP_FLASH_SET& f) {
    BadBlockGeometry g;
    g.channels = f.ucChannel;
    g.banks = f.ucBankNum;
    g.diePerCe = f.ucDiePerCE;
    g.planes = f.ucPlanes;
    g.pageSizeKb = f.wPageSize;
    g.pageBytes = uint32_t{f.bPageSector} * 512;
    return g;
}

// The decoders rely on these limits: channels and CEs index the counter table, and banks is a
// divisor. For the last check, 16 KB pages with 4 planes give 16 * 4 / 4 = 16 pieces, which take
// 64 KB of the 256 KB work buffer.
const char* BadBlockGeometryProblem(const BadBlockGeometry& g) {
    if (g.channels == 0 || g.channels > BB_CHANNELS) return "channels";
    if (g.banks == 0) return "banks";
    if (g.diePerCe == 0) return "dies per CE";
    if (g.Ces() > BB_CE_ROWS) return "CEs";
    if (g.Pieces() * BB_PIECE_BYTES > BB_WORK_BYTES) return "bad-unit pieces";
    return nullptr;
}

// Kinds are not numbered like error types: type 3 becomes kind 4 and type 6 becomes kind 1. The
// result is also a bit position in flags, so it must stay within 0 to 4.
int BadBlockKindOf(uint8_t errType) {
    switch (errType) {
    case 3:
        return BB_ECC_OVER;
    case 4:
        return BB_ECC_FAIL;
    case 5:
        return BB_PROG_FAIL;
    case 6:
        return BB_ERASE_FAIL;
    default: // 1 early bad, 2 ECC refresh and anything else
        return BB_SYS_EARLY;
    }
}

void AddBadBlockLegend(BadBlockWork& w) {
    for (const char* l :
         {"ErrType 1 (Early Bad)\r\n", "ErrType 2 (ECC Refresh)\r\n", "ErrType 3 (ECC Over)\r\n",
          "ErrType 4 (ECC Fail)\r\n", "ErrType 5 (Prog Fail)\r\n", "ErrType 6 (Erase Fail)\r\n"})
        w.Line("%s", l);
}

// A 4-byte head starts with the 16-bit record count. Each 8-byte record then holds the block unit
// in bytes 0 and 1, the error type in byte 2 and a 32-bit mask of channels and CEs from byte 4,
// all little-endian.
void AddBadUnitTable(BadBlockWork& w, uint32_t ce, std::span<const uint8_t> table) {
    if (table.size() < 4 || ce >= BB_CE_ROWS) return;
    const uint32_t reported = qd::GetLe16(table.data());
    DebugTrace("CurBnk is %d, cnt is %d\n", static_cast<int>(ce), static_cast<int>(reported));
    // Whole records that fit behind the head: 4096 bytes leave room for 4092 / 8 = 511, and a
    // larger reported count is cut to that.
    const uint32_t room = static_cast<uint32_t>((table.size() - 4) / 8);
    uint32_t count = reported;
    if (count > room) {
        DebugTrace("######### - CE %u reports %u bad units, its answer holds %u\n", ce, count, room);
        count = room;
    }
    const BadBlockGeometry& g = w.g;
    const char* line = g.planes == 1 ? "CH=%d  CE=%d  Block=0x%04X  ErrType=%d\r\n"
                                     : "CH=%d  CE=%d  BlockU=0x%04X  ErrType=%d\r\n";
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* r = table.data() + 4 + 8 * size_t{n};
        const uint16_t unit = qd::GetLe16(r);
        const uint8_t type = r[2];
        const uint32_t mask = qd::GetLe32(r + 4);
        DebugTrace("######### - wBlockUnit is 0x%X\n", unit);
        const int kind = BadBlockKindOf(type);
        if (mask == 0) continue;
        // There is a flag byte for every 16-bit unit, so the index is in range. Setting a bit
        // twice changes nothing, so a unit bad on several CEs counts once per kind.
        w.flags[unit] |= static_cast<uint8_t>(1u << kind);
        for (uint32_t ch = 0; ch < g.channels; ++ch) {
            // Bits past the 32-bit mask (more than 32 dies) are never set.
            const uint32_t bit = ch + uint32_t{g.channels} * ce;
            // With 4 channels, channel 1 of CE 2 is bit 1 + 4 * 2 = 9. The test for 32 must come
            // first, as shifting a 32-bit value that far is undefined.
            if (bit >= 32 || !(mask & (1u << bit))) continue;
            // Early kinds are listed but neither counted as later nor marked. Unlike the flags,
            // this count rises for each channel set in the mask.
            if (kind != BB_SYS_EARLY) {
                ++w.counts->v[ch][ce][BB_PHY_LATER];
                // The map holds 8 banks a channel: a ninth bank's mark would
                // land on the next channel's rows.
                const uint32_t bank = ce % g.banks;
                // CEs a multiple of the bank count apart share a map bank: with 4 banks, CE 6
                // marks bank 2. Channel 1, bank 2, unit 5 lands at 32768 + 8192 + 5 = 40965. Units
                // from 4096 up get no mark but are still counted and listed.
                if (w.badUnitMap && unit < BB_MAP_UNITS && bank < BB_MAP_BANKS)
                    w.badUnitMap[size_t{ch} * BB_MAP_BANKS * BB_MAP_UNITS + size_t{bank} * BB_MAP_UNITS + unit] = 1;
            }
            w.Line(line, static_cast<int>(ch), static_cast<int>(ce), unit, type);
        }
    }
}

// Needs the flags of every CE, so it runs after the last AddBadUnitTable call. A unit flagged on
// three CEs adds 1 to its kind, and a unit with two kinds adds 1 to each.
std::array<uint64_t, 5> SetSystemCounts(BadBlockWork& w) {
    std::array<uint64_t, 5> sums{};
    for (uint8_t f : w.flags) {
        if (f == 0) continue; // most units carry nothing
        for (int k = 0; k < 5; ++k)
            sums[static_cast<size_t>(k)] += (f >> k) & 1u;
    }
    for (uint32_t ch = 0; ch < w.g.channels; ++ch)
        for (uint32_t i = 0; i < w.g.Ces(); ++i)
            for (int k = 0; k < 5; ++k)
                w.counts->v[ch][i][k] = static_cast<uint32_t>(sums[static_cast<size_t>(k)]);
    return sums;
}

namespace {

// Ends one CE of a defect page: its plane line and its physical-early count.
void CloseDefectCe(BadBlockWork& w, uint8_t ch, uint32_t ce, std::array<uint16_t, 8>& planes) {
    const BadBlockGeometry& g = w.g;
    uint32_t sum = 0;
    for (uint16_t p : planes)
        sum += p;
    auto store = [&](uint32_t row, uint32_t value, bool add) {
        // The CE number comes from a byte of the page and can reach 255, so it is checked before
        // it indexes the counter table.
        if (row >= BB_CE_ROWS) {
            DebugTrace("######### - defect page of channel %d names CE %u, beyond the table\n", ch, row);
            return;
        }
        uint32_t& c = w.counts->v[ch][row][BB_PHY_EARLY];
        c = add ? c + value : value;
    };
    // With one plane the row is the CE modulo the bank count and values are added, so CEs 1 and 5
    // of a 4-bank drive collect in row 1. The other branches keep a row per CE and replace its
    // value.
    if (g.planes == 1) {
        store(ce < g.banks ? ce : ce % g.banks, planes[0], true);
    } else if (g.planes == 2 && (planes[0] || planes[1])) {
        w.Line("CH=%d  CE=%u  Bad Block number Plane 0=%d, Plane 1=%d\r\n", ch, ce, planes[0], planes[1]);
        store(ce, planes[0] + planes[1], false);
    } else if (g.planes == 4 && sum) {
        w.Line("CH=%d  CE=%u  Bad Block number Plane 0=%d, Plane 1=%d, Plane 2=%d, Plane 3=%d\r\n", ch, ce,
               planes[0], planes[1], planes[2], planes[3]);
        store(ce, sum, false);
        DebugTrace("C:%d B:%u FactoryEarlyBad = %u\n", ch, ce, sum);
    } else if (g.planes > 4 && sum) {
        w.Line("CH=%d  CE=%u  Bad Block number Plane 0=%d, Plane 1=%d, Plane 2=%d, Plane 3=%d, Plane 4=%d, "
               "Plane 5=%d, Plane 6=%d, Plane 7=%d\r\n",
               ch, ce, planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
               planes[7]);
        store(ce, sum, false);
        DebugTrace("C:%d B:%u FactoryEarlyBad = %u\n", ch, ce, sum);
    }
    planes.fill(0);
}

} // namespace

// Entries are 4 bytes: a 16-bit value, a flag byte and a byte that is not read. The value is a
// block unit unless it is one of two tags, so the tags are tested before decoding. Blocks ahead of
// the first CE tag belong to CE 0.
void AddDefectPage(BadBlockWork& w, uint8_t ch, std::span<const uint8_t> page) {
    if (page.size() < ldbk::MARKER_BYTES || !ldbk::IsTableMarker(page.data(), ldbk::MARKER_SIG_DEFECT))
        return;
    const BadBlockGeometry& g = w.g;
    uint32_t ce = 0;
    std::array<uint16_t, 8> planes{};
    auto bad = [&](uint32_t block, unsigned plane) {
        w.Line("CH=%d  CE=%u  Block=0x%04X\r\n", ch, ce, block);
        ++planes[plane];
    };
    size_t at = ldbk::MARKER_BYTES;
    for (; at + 4 <= page.size(); at += 4) {
        const uint16_t unit = qd::GetLe16(&page[at]);
        const uint8_t flag = page[at + 2];
        if (unit == ldbk::DEFECT_TAG_CE) {
            // A CE tag ends the CE before it, which must be closed under its old number. When
            // nothing was counted yet, closing changes no counter.
            CloseDefectCe(w, ch, ce, planes);
            ce = flag;
            continue;
        }
        if (unit == ldbk::DEFECT_TAG_END) break;
        switch (g.planes) {
        case 1:
            bad(unit, 0);
            break;
        case 2: {
            // Low nibble 0 reports only the odd block, 1 only the even one, other values both:
            // unit 0x10 gives block 0x21 for 0, 0x20 for 1, and both blocks for 3.
            const uint8_t low = flag & 0x0F;
            if (low != 0) bad(2u * unit, 0);
            if (low != 1) bad(2u * unit + 1, 1);
            break;
        }
        case 4:
        case 6:
            // A clear bit means a bad plane: with 4 planes, unit 0x10 and flag 0x0D, only bit 1 is
            // clear, which gives block 4 * 16 + 1 = 0x41 in plane 1.
            for (unsigned p = 0; p < g.planes; ++p)
                if (!(flag & (1u << p))) bad(uint32_t{g.planes} * unit + p, p);
            break;
        default: // no plane encoding for other counts
            break;
        }
    }
    // The end entry, or the page's end: the last CE is closed either way.
    CloseDefectCe(w, ch, ce, planes);
}

void AddDefectPages(BadBlockWork& w, std::span<const uint8_t> tableBuffer) {
    w.Line("%s", kDashes40);
    w.Line("Physical Bad Block\r\n");
    const uint32_t len = w.g.pageBytes;
    if (len == 0) return;
    for (uint32_t ch = 0; ch < w.g.channels; ++ch) {
        if (size_t{len} * (ch + 1) > tableBuffer.size()) break;
        AddDefectPage(w, static_cast<uint8_t>(ch), tableBuffer.subspan(size_t{len} * ch, len));
    }
}

BadBlockTotals BadBlockTotalsOf(const BadBlockWork& w, const std::array<uint64_t, 5>& systemSums) {
    BadBlockTotals t{};
    for (int k = 0; k < BB_KINDS; ++k) {
        uint64_t sum = 0;
        // With 10 flagged units on 4 channels and 4 CEs, adding the rows would give 160 instead of
        // 10. The two physical kinds are counted per row, so their rows are added.
        if (k < 5) {
            // Every row repeats the drive-wide count: it is added once.
            sum = w.g.channels && w.g.Ces() ? systemSums[static_cast<size_t>(k)] : 0;
        } else {
            for (uint32_t ch = 0; ch < w.g.channels; ++ch)
                for (uint32_t i = 0; i < w.g.Ces(); ++i)
                    sum += w.counts->v[ch][i][k];
        }
        t[static_cast<size_t>(k)] = static_cast<uint32_t>(sum);
        DebugTrace("total[%d]=%d\n", k, static_cast<int>(t[static_cast<size_t>(k)]));
    }
    return t;
}

// Counters are raised and text is appended, so counts must arrive zeroed and detail empty to
// describe this run alone. When a bad-unit read fails, the lines, counts and map marks made so far
// stay, and totals is not written.
int AnalyseBadBlockInfo(uint8_t port, std::span<uint8_t> work, BadBlockCounts& counts, BadBlockTotals& totals,
                        std::string& detail) {
    BadBlockWork w;
    w.g = BadBlockGeometryOf(AP_FlashSet);
    w.counts = &counts;
    w.detail = &detail;
    if (const char* why = BadBlockGeometryProblem(w.g)) {
        DebugTrace("######### - bad block analysis refused: %s\n", why);
        return 0;
    }
    DS_PORT_BUFFERS* bufs = DsPortBuffers(port);
    if (!bufs || work.size() < BB_WORK_BYTES) return 0;
    w.badUnitMap = bufs->pBadUnitMap;
    if (!VP_SysReadTablePages(port, work)) return 0;
    AddBadBlockLegend(w);

    const bool tunnel = qd::transport::VendorPhaseBytes(port) != 0;
    const uint32_t pieces = w.g.Pieces();
    const uint32_t bytes = tunnel ? pieces * BB_PIECE_BYTES : BB_PLAIN_SECTORS * 512;
    std::array<uint8_t, BB_PIECE_BYTES> piece{};
    for (uint32_t i = 0; i < w.g.Ces(); ++i) {
        std::memset(work.data(), 0, BB_WORK_BYTES);
        const auto ce = static_cast<uint8_t>(i);
        if (tunnel) {
            for (uint32_t k = 0; k < pieces; ++k) {
                // Each call fetches piece k as 8 sectors, and the copy puts it at k * 4096.
                // Records can cross a piece boundary, so the table is decoded only once it is
                // joined.
                if (VC_SYS_GetBadUnit(port, piece.data(), 8, 0, ce, static_cast<uint8_t>(k),
                                      static_cast<uint8_t>(pieces)) != VC_OK)
                    return 0;
                std::memcpy(&work[size_t{k} * BB_PIECE_BYTES], piece.data(), piece.size());
            }
        } else if (VC_SYS_GetBadUnit(port, work.data(), BB_PLAIN_SECTORS, 0, ce, 0, 0) != VC_OK) {
            return 0;
        }
        AddBadUnitTable(w, i, work.first(bytes));
    }
    const auto sums = SetSystemCounts(w);
    AddDefectPages(w, std::span<const uint8_t>(bufs->aTableBuf[0], DS_PORT_BUFFERS::kTableBytes));
    w.Line("%s", kDashes40);
    w.Line("Later Bad\r\n");
    totals = BadBlockTotalsOf(w, sums);
    return 1;
}

std::string BadBlockSummaryHead(uint8_t planes) {
    const std::string dashes(70, '-');
    std::string s = dashes + "\n";
    s += planes == 1 ? "    [Physical](Block)|             [System](Block)\n"
                     : "    [Physical](Block)|             [System](BlockU)\n";
    s += "CH/CE   Early Later  | Early Later EccOver ProgFail EraseFail EccFail\n";
    s += dashes + "\n";
    return s;
}

std::string BadBlockSummaryText(const BadBlockCounts& counts, const BadBlockTotals& t,
                                const BadBlockGeometry& g) {
    std::string s = BadBlockSummaryHead(g.planes);
    const uint32_t ces = std::min<uint32_t>(g.Ces(), BB_CE_ROWS);
    const uint32_t channels = std::min<uint32_t>(g.channels, BB_CHANNELS);
    for (uint32_t i = 0; i < ces; ++i)
        for (uint32_t ch = 0; ch < channels; ++ch) {
            const uint32_t* c = counts.v[ch][i];
            // The system Later column adds the four later kinds, so a unit flagged with two of
            // them counts twice there. The columns after it follow the header's order, not the
            // numbering of the kinds.
            s += Format("%02u/%02u  %6u%6u   %6u%6u  %6u   %6u    %6u  %6u\n", ch, i, c[BB_PHY_EARLY],
                        c[BB_PHY_LATER], c[BB_SYS_EARLY],
                        c[BB_ECC_OVER] + c[BB_PROG_FAIL] + c[BB_ERASE_FAIL] + c[BB_ECC_FAIL], c[BB_ECC_OVER],
                        c[BB_PROG_FAIL], c[BB_ERASE_FAIL], c[BB_ECC_FAIL]);
        }
    s += std::string(70, '-') + "\n";
    s += Format("SUM    %6u%6u   %6u%6u  %6u   %6u    %6u  %6u\n", t[BB_PHY_EARLY], t[BB_PHY_LATER],
                t[BB_SYS_EARLY], t[BB_ECC_OVER] + t[BB_PROG_FAIL] + t[BB_ERASE_FAIL] + t[BB_ECC_FAIL],
                t[BB_ECC_OVER], t[BB_PROG_FAIL], t[BB_ERASE_FAIL], t[BB_ECC_FAIL]);
    switch (g.planes) {
    case 2:
        s += "(One BlockU equal to two NAND flash blocks)\n";
        break;
    case 4:
        s += "(One BlockU equal to four NAND flash blocks)\n";
        break;
    case 6:
        s += "(One BlockU equal to six NAND flash blocks)\n";
        break;
    case 8:
        s += "(One BlockU equal to eight NAND flash blocks)\n";
        break;
    default:
        break;
    }
    return s;
}
