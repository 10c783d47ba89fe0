// The NVMe entry helpers against entries written out byte by byte.
#include "qdlib/records/nvme_wire.h"

#include <gtest/gtest.h>

namespace {

TEST(NvmeWire, SubmissionEncodesEachFieldAtItsOffsetAndDecodesBack) {
    qd::NvmeSubmission c;
    c.opcode = 0x11;
    c.flags = 0x40;
    c.nsid = 0x04030201;
    c.cdw2 = 0x0C0B0A09;
    c.cdw3 = 0x100F0E0D;
    c.cdw10 = 0xA3A2A1A0;
    c.cdw11 = 0xB3B2B1B0;
    c.cdw12 = 0xC3C2C1C0;
    c.cdw13 = 0xD3D2D1D0;
    c.cdw14 = 0xE3E2E1E0;
    c.cdw15 = 0xF3F2F1F0;
    const auto s = qd::EncodeNvmeSubmission(c);
    // Starts as zeros, so the full comparison also proves that bytes no field covers are encoded
    // as zero.
    std::array<uint8_t, 64> want{};
    want[0] = 0x11;
    want[1] = 0x40;
    // Bytes 4 to 15 hold nsid, cdw2 and cdw3, each low byte first: 0x04030201 becomes 01 02 03 04.
    const uint8_t nsid[] = {0x01, 0x02, 0x03, 0x04, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    std::copy(std::begin(nsid), std::end(nsid), want.begin() + 4);
    // Command dwords 10 to 15 start at byte 40. For dw 1 and b 2, byte 46 gets 0xA0 + 0x10 + 2 =
    // 0xB2, the third byte of cdw11.
    for (int dw = 0; dw < 6; ++dw)
        for (int b = 0; b < 4; ++b)
            want[40 + 4 * dw + b] = static_cast<uint8_t>(0xA0 + 0x10 * dw + b);
    EXPECT_EQ(s, want);

    // Decodes the hand-written bytes rather than the encoder's output, so matching mistakes in
    // both helpers cannot cancel out.
    const auto d = qd::DecodeNvmeSubmission(want.data());
    EXPECT_EQ(d.opcode, c.opcode);
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.nsid, c.nsid);
    EXPECT_EQ(d.cdw2, c.cdw2);
    EXPECT_EQ(d.cdw3, c.cdw3);
    EXPECT_EQ(d.cdw10, c.cdw10);
    EXPECT_EQ(d.cdw11, c.cdw11);
    EXPECT_EQ(d.cdw12, c.cdw12);
    EXPECT_EQ(d.cdw13, c.cdw13);
    EXPECT_EQ(d.cdw14, c.cdw14);
    EXPECT_EQ(d.cdw15, c.cdw15);
}

TEST(NvmeWire, CompletionCarriesPhaseTagAndStatusAboveIt) {
    struct Case {
        uint16_t status;
        uint8_t byte14, byte15;
        uint16_t judged; // without DNR
    };
    // The status moves up one bit to make room for the phase tag, set here: 0x4281 becomes 0x8503,
    // stored as 03 85. Reading it back drops the tag and DNR (0x4000), which leaves 0x0281.
    const Case cases[] = {
        {0x0000, 0x01, 0x00, 0x0000},
        {0x0002, 0x05, 0x00, 0x0002}, // invalid field
        {0x010B, 0x17, 0x02, 0x010B}, // command specific: needs reset
        {0x4281, 0x03, 0x85, 0x0281}, // media error with DNR
    };
    for (const auto& c : cases) {
        const auto e = qd::EncodeNvmeCompletion(0x11223344, c.status);
        EXPECT_EQ(e[0], 0x44);
        EXPECT_EQ(e[3], 0x11);
        EXPECT_EQ(e[14], c.byte14) << c.status;
        EXPECT_EQ(e[15], c.byte15) << c.status;
        EXPECT_EQ(qd::NvmeCompletionStatus(e.data()), c.judged) << c.status;
    }
    EXPECT_EQ(qd::NvmeSctOf(0x010B), 1);
    EXPECT_EQ(qd::NvmeScOf(0x010B), 0x0B);
}

TEST(NvmeWire, CommandFieldsPackAsTheDriveReadsThem) {
    // The upper half carries the dword count less one: 128 gives 0x7F above log page 0x02.
    EXPECT_EQ(qd::NvmeLogCdw10(0x02, 128), 0x007F0002u);
    EXPECT_EQ(qd::NvmeLogCdw10(0xC1, 1024), 0x03FF00C1u);
    // The second argument sits above the first one's three bits: 3 * 8 + 2 = 0x1A. A 9 is cut to
    // 1, giving 1 * 8 + 1 = 0x09.
    EXPECT_EQ(qd::NvmeCommitCdw10(2, 3), 0x1Au);
    EXPECT_EQ(qd::NvmeCommitCdw10(9, 9), 0x09u); // both fields keep three bits
}

} // namespace
