// The raw-file analysis workbook: the listing and the sheet's cells,
// checked in the workbook's own parts (extracted here with zlib).
#include "sorting/analysis_workbook.h"

#include "qdlib/platform/paths.h"
#include "sorting/sort_result.h"
#include "tests/proc/proc_fixture.h"
#include "tests/sorting/golden_tree.h"
#include "tests/support/kill_harness.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

// Golden parts live in the source tree, one folder per case, so the tests do not depend on the
// working directory.
const fs::path kGolden = fs::path(QD_SOURCE_DIR) / "testdata/golden/analysis_workbook";

// Reads n bytes, at most 4, as a little-endian number by starting at the highest one: the bytes 34
// 12 give 0x12 and then 0x1234. The cast to uint8_t stops bytes from 0x80 up from being
// sign-extended. The caller keeps the range inside the string.
uint32_t Le(const std::string& z, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(z[at + static_cast<std::size_t>(i)]);
    return v;
}

// One member of a zip archive, stored or deflated; nullopt when absent.
std::optional<std::string> ZipMember(const std::string& z, const std::string& name) {
    // The end record is the last structure of a zip archive, so the search runs from the back; it
    // gives the start of the central directory and the number of its entries.
    const std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return std::nullopt;
    std::size_t at = Le(z, eocd + 16, 4);
    const unsigned entries = Le(z, eocd + 10, 2);
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned method = Le(z, at + 10, 2);
        // Sizes are taken from the central directory because a local header may hold zeros when
        // the archive was written as a stream.
        const uint32_t packed = Le(z, at + 20, 4), size = Le(z, at + 24, 4);
        const unsigned nameLen = Le(z, at + 28, 2), extra = Le(z, at + 30, 2), comment = Le(z, at + 32, 2);
        const uint32_t local = Le(z, at + 42, 4);
        const std::string member = z.substr(at + 46, nameLen);
        // Moves on to the next entry before the name is compared, so that the continue below
        // cannot stay on the same one. An entry is 46 fixed bytes and three fields of variable
        // length.
        at += 46 + nameLen + extra + comment;
        if (member != name) continue;
        // The local header has its own name and extra lengths, and its extra field may differ from
        // the central one, so the data offset must be computed from the local values.
        const std::size_t data = local + 30 + Le(z, local + 26, 2) + Le(z, local + 28, 2);
        if (method == 0) return z.substr(data, size);
        std::string out(size, '\0');
        z_stream s{};
        // Negative window bits select raw deflate data, since zip members carry no zlib header or
        // checksum.
        if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::nullopt;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
        s.avail_in = packed;
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = size;
        // Input and output are both complete, so one call must reach the end of the stream; any
        // other result means damaged data or a wrong size and gives nullopt.
        const int rc = inflate(&s, Z_FINISH);
        inflateEnd(&s);
        if (rc != Z_STREAM_END) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Gives the counters separate ranges, so that a value put in the wrong column shows up in the
// sheet. For n = 5 the channel is 5, the bank 11, the LUN 21, the total bad count 105 and the
// erase failures 205.
rdt::RDT_RAW_HEADER Header(unsigned n) {
    rdt::RDT_RAW_HEADER h;
    h.ucChannel = static_cast<uint8_t>(n % 8);
    h.ucBankLun = static_cast<uint8_t>(n % 4 + 10);
    h.ucLun = static_cast<uint8_t>(n % 2 + 20);
    h.wTotalBad = static_cast<uint16_t>(100 + n);
    h.wEraseFail = static_cast<uint16_t>(200 + n);
    h.wProgramFail = static_cast<uint16_t>(300 + n);
    h.wEccFail = static_cast<uint16_t>(400 + n);
    h.wFactoryBad = static_cast<uint16_t>(500 + n);
    // The second and third values tie for the largest of the first four (3, 7, 7, 2 for n = 0),
    // while the last four are far above them and easy to spot if they reach the sheet.
    h.wPlaneBad = {static_cast<uint16_t>(3 + n), static_cast<uint16_t>(7 + n), static_cast<uint16_t>(7 + n),
                   static_cast<uint16_t>(2 + n), 9000, 9001, 9002, 9003};
    // For n up to 255 the flags are zero exactly when n is a multiple of three: 3 gives 0, 4 gives
    // 4. Both passing and failing rows thus occur.
    h.ucFailFlags = static_cast<uint8_t>(n % 3 == 0 ? 0 : n % 256);
    h.ucEraseSLC = static_cast<uint8_t>(30 + n % 100);
    h.ucErase = static_cast<uint8_t>(130 + n % 100);
    h.wProgSLC = static_cast<uint16_t>(600 + n);
    h.wReadSLC = static_cast<uint16_t>(700 + n);
    h.wProg = static_cast<uint16_t>(800 + n);
    h.wRead = static_cast<uint16_t>(900 + n);
    const std::string sn = "SN-" + std::to_string(1000 + n);
    std::memcpy(h.sSN.data(), sn.data(), sn.size());
    return h;
}

struct Workbook : ::testing::Test {
    TempDir dir{"workbook"};
    // Ends with a slash because file names are appended to it directly.
    std::string Folder() const { return dir.path.string() + "/"; }
    // Writes a header followed by extra filler bytes of 0xEE, as a raw file holds more than its
    // header, and returns the path for use as parser input.
    std::string WriteRaw(const std::string& name, const rdt::RDT_RAW_HEADER& h, std::size_t extra = 40) {
        std::vector<uint8_t> b(rdt::RAW_HEADER_BYTES + extra, 0xEE);
        rdt::PutRawHeader(h, std::span<uint8_t, rdt::RAW_HEADER_BYTES>(b.data(), rdt::RAW_HEADER_BYTES));
        return dir.Write(name, b);
    }
    // The sheet and shared strings of the workbook, against golden parts.
    void ExpectParts(const std::string& path, const std::string& golden) {
        const std::string z = ReadWholeFile(path);
        for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}) {
            const auto got = ZipMember(z, part);
            ASSERT_TRUE(got) << part;
            const fs::path want = kGolden / golden / fs::path(part).filename();
            // With this variable set, the current output replaces the golden part first, so the
            // comparison below then passes by itself; the changed files have to be checked by eye.
            if (std::getenv("QD_REGEN_TESTDATA")) {
                fs::create_directories(want.parent_path());
                std::ofstream(want, std::ios::binary) << *got;
            }
            EXPECT_EQ(*got, ReadWholeFile(want)) << part;
        }
    }
};

TEST_F(Workbook, ListingTakesRegularBinFilesOfAnyCaseSortedByName) {
    WriteRaw("b.bin", Header(1));
    WriteRaw("A.BIN", Header(2));
    WriteRaw("c.Bin", Header(3));
    // This file and the next three each miss one condition: a name without a leading dot, .bin as
    // the last extension, a dot before bin, and being a regular file.
    WriteRaw(".hidden.bin", Header(4));
    WriteRaw("d.bin.txt", Header(5));
    WriteRaw("binfile", Header(6));
    fs::create_directories(dir.path / "e.bin"); // a folder
    EXPECT_EQ(rdt::ListAnalysisFiles(Folder()),
              (std::vector<std::string>{Folder() + "A.BIN", Folder() + "b.bin", Folder() + "c.Bin"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(rdt::ListAnalysisFiles(Folder() + "missing/").empty());
}

TEST_F(Workbook, NameCarriesTheExportTime) {
    std::tm t{};
    // tm_mon counts from 0, so January is written as 01. The name holds month and day, then hour,
    // minute and second, and no year.
    t.tm_mon = 0;
    t.tm_mday = 9;
    t.tm_hour = 8;
    t.tm_min = 7;
    t.tm_sec = 6;
    EXPECT_EQ(rdt::AnalysisWorkbookName("/x/", t), "/x/0109_080706_RDTAnalysis.xls");
}

TEST_F(Workbook, ThreeFilesGiveTheGoldenSheet) {
    // File 1 passes ("Pass" as text), file 2 fails with flags 4; file 3 is
    // shorter than a header: its row stays empty.
    rdt::RDT_RAW_HEADER second = Header(2);
    // Header(2) would set the flags to 2.
    second.ucFailFlags = 4;
    WriteRaw("01.bin", Header(0));
    WriteRaw("02.bin", second);
    dir.Write("03.bin", std::vector<uint8_t>(93, 0x41));
    std::tm t{};
    // The day stays 0 and appears as "00" in the name, so the time is written as given and not
    // normalised.
    t.tm_mon = 4;
    const rdt::AnalysisResult r = rdt::LoadAnalysisFile(Folder(), t);
    ASSERT_TRUE(r.saved) << r.error;
    EXPECT_EQ(r.path, Folder() + "0500_000000_RDTAnalysis.xls");
    // A file that cannot be read is reported here but does not stop the workbook from being saved.
    EXPECT_EQ(r.unread, std::vector<std::string>{Folder() + "03.bin"});
    ExpectParts(r.path, "three");
}

TEST_F(Workbook, EveryOneOf256FilesGetsItsRow) {
    std::vector<std::string> files;
    for (unsigned n = 0; n < 256; ++n) {
        char name[16];
        // Three digits with leading zeros make the order by name the same as the order by number.
        std::snprintf(name, sizeof name, "%03u.bin", n);
        files.push_back(WriteRaw(name, Header(n)));
    }
    const std::string path = Folder() + "all.xls";
    const rdt::AnalysisResult r = rdt::ParsingAnalysisRawFile(files, path);
    ASSERT_TRUE(r.saved) << r.error;
    const auto sheet = ZipMember(ReadWholeFile(path), "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet);
    // The first file has row 2, so 256 files end at row 257; a row number kept in one byte would
    // have wrapped before that.
    EXPECT_NE(sheet->find("<row r=\"257\""), std::string::npos);
    ExpectParts(path, "256");
}

// The workbook killed at every step of its save, over an earlier workbook:
// the old one or the whole new one (compared by its sheet and strings: the
// library stamps the time of the write into the workbook).
TEST_F(Workbook, AKillLeavesTheOldWorkbookOrTheWholeNewOne) {
    WriteRaw("01.bin", Header(0));
    WriteRaw("02.bin", Header(1));
    KillEveryStepOptions options;
    options.content = [](const std::string& bytes) {
        const auto sheet = ZipMember(bytes, "xl/worksheets/sheet1.xml");
        const auto strings = ZipMember(bytes, "xl/sharedStrings.xml");
        // Bytes without both parts are returned unchanged, so a half-written workbook equals
        // neither the old content nor the new and the check fails.
        return sheet && strings ? *sheet + *strings : bytes;
    };
    ExpectEveryKillLeavesOldOrNew(
        dir.path,
        [&] { rdt::ParsingAnalysisRawFile({Folder() + "01.bin", Folder() + "02.bin"}, Folder() + "book.xls"); },
        options);
}

// A serial number is whatever the drive left in the raw file: control bytes
// and bytes of no UTF-8 sequence would make the workbook's XML unreadable.
TEST_F(Workbook, ASerialWithControlBytesAndBrokenUtf8KeepsTheWorkbookReadable) {
    rdt::RDT_RAW_HEADER h = Header(0);
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it; 0xFF occurs
    // nowhere in UTF-8. The characters <, & and > also need escaping in XML.
    const std::string sn = std::string("A\x01\x1b[2J\xc3\x28<&>\xff", 12) + "Z";
    std::fill(h.sSN.begin(), h.sSN.end(), '\0');
    std::memcpy(h.sSN.data(), sn.data(), sn.size());
    const std::string path = Folder() + "book.xls";
    const rdt::AnalysisResult r = rdt::ParsingAnalysisRawFile({WriteRaw("01.bin", h)}, path);
    ASSERT_TRUE(r.saved) << r.error;
    const auto strings = ZipMember(ReadWholeFile(path), "xl/sharedStrings.xml");
    ASSERT_TRUE(strings);
    for (std::size_t at = 0; at < strings->size();) {
        const std::size_t n = platform::Utf8SequenceAt(*strings, at);
        // A result of 0 means no valid sequence starts here. The assertion must end the test then,
        // because at would no longer advance.
        ASSERT_NE(n, 0u) << "no UTF-8 at byte " << at;
        const auto c = static_cast<unsigned char>((*strings)[at]);
        // Below 0x20, XML 1.0 allows only tab, line feed and carriage return.
        EXPECT_FALSE(c < 0x20 && c != '\n' && c != '\r' && c != '\t') << "control byte at " << at;
        at += n;
    }
    // Each bad byte becomes visible text such as \x01, while the "(" after the broken lead byte is
    // kept as it was.
    EXPECT_NE(strings->find("A\\x01\\x1B[2J\\xC3(&lt;&amp;&gt;\\xFFZ"), std::string::npos) << *strings;
}

TEST_F(Workbook, SaveFailureReturnsTheLibrarysText) {
    WriteRaw("01.bin", Header(0));
    const rdt::AnalysisResult r =
        rdt::ParsingAnalysisRawFile({Folder() + "01.bin"}, Folder() + "no-such-folder/book.xls");
    EXPECT_FALSE(r.saved);
    EXPECT_FALSE(r.error.empty());
    // The failed save must not create the missing folder on its way.
    EXPECT_FALSE(fs::exists(dir.path / "no-such-folder"));
}

} // namespace
} // namespace qd::test
