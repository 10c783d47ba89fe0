// The vendor channel from the host side: guards, block and data phases on
// every carrier, the firmware-download tunnel, device-key and scramble modes,
// and every refusal.
#include "tests/sim/fixture.h"

#include <openssl/evp.h>

using namespace qd;
using namespace qd::test;
using platform::DataDirection;
using platform::IoStatus;

namespace {

constexpr uint16_t kOk = 0x0001;
constexpr uint16_t Sc(uint8_t sct, uint8_t sc) {
    return static_cast<uint16_t>((sct << 9) | (sc << 1) | 1);
}
// A malformed command is final (Do Not Retry); one out of sequence may work later.
const uint16_t kInvalidField = static_cast<uint16_t>(Sc(0, 0x02) | (kDnr << 1)), kSequence = Sc(0, 0x0C);

// The host's side of device-key mode, written independently of the drive:
// each 16-byte group G -> R(AES-128(R(G))) under the Identify key end for end.
void HostCipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data, bool encipher) {
    std::array<uint8_t, 16> key;
    std::reverse_copy(identifyKey.begin(), identifyKey.end(), key.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encipher), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (size_t i = 0; i + 16 <= data.size(); i += 16) {
        std::array<uint8_t, 16> g, o;
        std::reverse_copy(data.begin() + i, data.begin() + i + 16, g.begin());
        int n = 0;
        ASSERT_EQ(EVP_CipherUpdate(ctx, o.data(), &n, g.data(), 16), 1);
        std::reverse_copy(o.begin(), o.end(), data.begin() + i);
    }
    EVP_CIPHER_CTX_free(ctx);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

std::vector<uint8_t> RamBlock(uint8_t code, uint32_t address) {
    auto b = VendorBlock(code);
    PutBe32(&b[4], address);
    return b;
}

} // namespace

TEST(SimVendorChannel, GuardsOpenAndCloseTheChannelInEveryCarriersForm) {
    struct Form {
        uint32_t cdw10;
        size_t zeros;
    } forms[] = {{0, 0}, {1, 0}, {0, 512}, {1, 512}, {0, 4096}};
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(ChipName(chip)) + " cdw10 " + std::to_string(f.cdw10) + " bytes " +
                         std::to_string(f.zeros));
            auto h = w.Host(chip);
            auto block = RamBlock(0x86, 0);
            ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE, f.cdw10, f.zeros).ok);
            EXPECT_TRUE(w.Model(chip).Controller().ChannelOpen());
            EXPECT_TRUE(h.Block(block).ok);
            ASSERT_TRUE(h.Guard(VC_GUARD_DISABLE, f.cdw10, f.zeros).ok);
            EXPECT_FALSE(w.Model(chip).Controller().ChannelOpen());
            auto r = h.Block(block);
            EXPECT_FALSE(r.ok) << "closed channel";
            if (chip == CHIP_TYPE_JM583 || chip == CHIP_TYPE_NONE) {
                EXPECT_EQ(r.statusField, kSequence);
            }
        }
    }
    // Guards with the wrong shape are not guards.
    auto h = w.Host(CHIP_TYPE_NONE);
    EXPECT_EQ(h.Guard(VC_GUARD_ENABLE, 2).statusField, kInvalidField);
    EXPECT_EQ(h.Guard(VC_GUARD_ENABLE, 0, 1024).statusField, kInvalidField);
}

TEST(SimVendorChannel, RamWriteAndReadThroughEveryCarrier) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
        auto data = Pattern(1024, static_cast<uint8_t>(chip));
        auto wb = RamBlock(0x87, 0x00840000);
        ASSERT_TRUE(h.Block(wb).ok);
        ASSERT_TRUE(h.Data(0x87, data, false).ok);
        std::vector<uint8_t> back(1024, 0);
        auto rb = RamBlock(0x86, 0x00840000);
        ASSERT_TRUE(h.Block(rb).ok);
        ASSERT_TRUE(h.Data(0x86, back, true).ok);
        EXPECT_EQ(back, data);

        // Register read: four words from the address on.
        w.Model(chip).Controller().SetRegister(0x40001004, 0xA1B2C3D4);
        auto gb = VendorBlock(0x84);
        PutBe32(&gb[3], 0x40001000);
        std::vector<uint8_t> regs(512, 0);
        ASSERT_TRUE(h.Block(gb).ok);
        ASSERT_TRUE(h.Data(0x84, regs, true).ok);
        EXPECT_EQ(GetLe32(&regs[4]), 0xA1B2C3D4u);
        EXPECT_EQ(GetLe32(&regs[0]), 0u);
    }
}

TEST(SimVendorChannel, ListsInPartsLandOneAfterAnother) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_ASM2362);
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    auto all = Pattern(4 * 4096, 3);
    for (uint8_t part = 0; part < 4; ++part) {
        auto b = RamBlock(0x87, 0xBBBBB000);
        b[8] = 4, b[9] = part;
        ASSERT_TRUE(h.Block(b).ok);
        std::vector<uint8_t> piece(all.begin() + part * 4096, all.begin() + (part + 1) * 4096);
        ASSERT_TRUE(h.Data(0x87, piece, false).ok);
    }
    std::vector<uint8_t> back(all.size());
    ASSERT_TRUE(w.Model(CHIP_TYPE_ASM2362).Controller().Ram().Read(0xBBBBB000, back));
    EXPECT_EQ(back, all);
    auto bad = RamBlock(0x87, 0);
    bad[8] = 4, bad[9] = 4;
    ASSERT_TRUE(h.Block(bad).ok);
    std::vector<uint8_t> one(512);
    EXPECT_FALSE(h.Data(0x87, one, false).ok) << "part index beyond the part count";
}

// Which block a data phase belongs to: a refused block leaves the pending
// one in place, a newer accepted one replaces it. A RAM read hands back
// exactly the RAM (unwritten bytes zero) whatever the host's buffer held, and
// zeros when it fails.
TEST(SimVendorChannel, DataPhasesFollowTheLastAcceptedBlock) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto& ram = w.Model(chip).Controller().Ram();
        const auto a = Pattern(1024, 1), b = Pattern(512, 2);
        ASSERT_TRUE(ram.Write(0x00200000, a));
        ASSERT_TRUE(ram.Write(0x00300000 + 512, b)); // the first half of the read stays unwritten
        auto h = w.Host(chip);
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);

        auto readA = RamBlock(0x86, 0x00200000), unknown = VendorBlock(0x3F);
        ASSERT_TRUE(h.Block(readA).ok);
        EXPECT_FALSE(h.Block(unknown).ok);
        std::vector<uint8_t> back(1024, 0xAA);
        ASSERT_TRUE(h.Data(0x86, back, true).ok) << "the refused block dropped the pending one";
        EXPECT_EQ(back, a);

        auto readB = RamBlock(0x86, 0x00300000);
        ASSERT_TRUE(h.Block(readA).ok);
        ASSERT_TRUE(h.Block(readB).ok);
        std::fill(back.begin(), back.end(), 0xAA);
        ASSERT_TRUE(h.Data(0x86, back, true).ok);
        EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 512, [](uint8_t v) { return v == 0; }));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), back.begin() + 512)) << "the newer block's address";

        auto beyond = RamBlock(0x86, 0xFFFFFF00);
        ASSERT_TRUE(h.Block(beyond).ok);
        std::fill(back.begin(), back.end(), 0xAA);
        EXPECT_FALSE(h.Data(0x86, back, true).ok);
        EXPECT_EQ(back, std::vector<uint8_t>(1024, 0));
    }
}

TEST(SimVendorChannel, EveryRefusalIsSeenByTheHost) {
    struct Case {
        const char* name;
        std::function<HostResult(RawHost&)> run;
        uint16_t status;
    };
    std::vector<uint8_t> sector(512, 0), two(1024, 0);
    auto rd = RamBlock(0x86, 0), wr = RamBlock(0x87, 0);
    const Case cases[] = {
        {"data phase without a block", [&](RawHost& h) { return h.Data(0x86, sector, true); }, kSequence},
        {"data phase after the block's data phase",
         [&](RawHost& h) {
             h.Block(rd);
             h.Data(0x86, sector, true);
             return h.Data(0x86, sector, true);
         },
         kSequence},
        {"wrong command tag",
         [&](RawHost& h) {
             return h.Nvme(Sqe(VC_OPC_WRITE).Dw(10, 128).Dw(14, 0x123400 | VC_SUBCODE_BLOCK).Dw(15, 1), true,
                           DataDirection::Out, std::span(rd).first(512));
         },
         kInvalidField},
        {"data phase for another command",
         [&](RawHost& h) {
             h.Block(rd);
             return h.Data(0x87, sector, false);
         },
         kInvalidField},
        {"read phase of a write command",
         [&](RawHost& h) {
             h.Block(wr);
             return h.Data(0x87, sector, true);
         },
         kInvalidField},
        {"CDW10 not CDW15 x 128",
         [&](RawHost& h) {
             h.Block(rd);
             return h.Nvme(Sqe(VC_OPC_READ).Dw(10, 100).Dw(14, VcTagWord(0x86)).Dw(15, 2), true,
                           DataDirection::In, two);
         },
         kInvalidField},
        {"data length not CDW15 sectors",
         [&](RawHost& h) {
             h.Block(rd);
             return h.Nvme(Sqe(VC_OPC_READ).Dw(10, 256).Dw(14, VcTagWord(0x86)).Dw(15, 2), true,
                           DataDirection::In, sector);
         },
         kInvalidField},
        {"block with an unknown command",
         [&](RawHost& h) {
             auto b = VendorBlock(0x3F);
             return h.Block(b);
         },
         kInvalidField},
        {"block that is neither plain nor enciphered",
         [&](RawHost& h) {
             auto b = VendorBlock(0x86);
             b[0] = 0x12;
             return h.Block(b);
         },
         kInvalidField},
        {"block of 128 bytes on a carrier that moves 512",
         [&](RawHost& h) {
             return h.Nvme(Sqe(VC_OPC_WRITE).Dw(10, 128).Dw(14, VcTagWord(VC_SUBCODE_BLOCK)).Dw(15, 1), true,
                           DataDirection::Out, std::span(rd).first(128));
         },
         kInvalidField},
        {"block write with CDW15 2",
         [&](RawHost& h) {
             return h.Nvme(Sqe(VC_OPC_WRITE).Dw(10, 128).Dw(14, VcTagWord(VC_SUBCODE_BLOCK)).Dw(15, 2), true,
                           DataDirection::Out, std::span(rd).first(512));
         },
         kInvalidField},
        {"RAM read beyond the address space",
         [&](RawHost& h) {
             auto b = RamBlock(0x86, 0xFFFFFF00);
             h.Block(b);
             return h.Data(0x86, sector, true);
         },
         kInvalidField},
    };
    for (CHIP_TYPE chip : {CHIP_TYPE_JM583, CHIP_TYPE_NONE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ChipName(chip)) + ": " + c.name);
            DriveWorld w;
            auto h = w.Host(chip);
            ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
            auto r = c.run(h);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.statusField, c.status);
        }
    }
}

TEST(SimVendorChannel, RealtekCarriesTheBlockIn128Bytes) {
    DriveWorld w;
    auto h = w.Host(CHIP_TYPE_RTL9210);
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    auto b = RamBlock(0x86, 0);
    auto r = h.Block(b); // 128 bytes
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.statusField, kOk);
}

TEST(SimVendorChannel, TunnelCarriesBlocksAndDataInDownloadsAndLogPages) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto h = w.Host(chip);
        auto enable = VendorBlock(VC_CODE_ENABLE);
        ASSERT_TRUE(h.TunnelWrite(VC_GUARD_ENABLE, enable).ok);
        auto wb = RamBlock(0x87, 0x1000);
        ASSERT_TRUE(h.TunnelWrite(VcTagWord(VC_SUBCODE_BLOCK), wb).ok);
        auto data = Pattern(4096, 9);
        ASSERT_TRUE(h.TunnelWrite(VcTagWord(0x87), data).ok);
        auto rb = RamBlock(0xD1, 0x1000);
        ASSERT_TRUE(h.TunnelWrite(VcTagWord(VC_SUBCODE_BLOCK), rb).ok);
        std::vector<uint8_t> back(4096, 0);
        ASSERT_TRUE(h.TunnelRead(0xD1, back).ok);
        EXPECT_EQ(back, data);

        // Refusals answer status code 2, so a failed download is seen.
        const uint16_t two = kInvalidField;
        EXPECT_EQ(h.TunnelRead(0xD1, back).statusField, chip == CHIP_TYPE_ASM2362 ? 0xFFFF : two)
            << "no pending block";
        EXPECT_EQ(h.TunnelWrite(VcTagWord(0x87), data).statusField, chip == CHIP_TYPE_ASM2362 ? 0xFFFF : two);
        EXPECT_FALSE(h.TunnelWrite(VcTagWord(0x87), data).ok);
        EXPECT_FALSE(h.TunnelWrite(0x123456, data).ok) << "unknown tunnel value";
        EXPECT_FALSE(h.Nvme(Sqe(0x11).Dw(10, 511).Dw(11, VcTunnelOffset(VcTagWord(0xFF)) / 4), true,
                            DataDirection::Out, std::span(wb).first(2048))
                         .ok)
            << "a tunnel phase is 4,096 bytes";
        // A block through the tunnel is not answered by a 0xC2 data phase.
        ASSERT_TRUE(h.TunnelWrite(VcTagWord(VC_SUBCODE_BLOCK), rb).ok);
        std::vector<uint8_t> sector(512);
        EXPECT_FALSE(h.Data(0xD1, sector, true).ok);
        ASSERT_TRUE(h.TunnelWrite(VC_GUARD_DISABLE, enable).ok);
        EXPECT_FALSE(h.TunnelWrite(VcTagWord(VC_SUBCODE_BLOCK), rb).ok) << "closed channel";
    }
}

TEST(SimVendorChannel, DeviceKeyModeMatchesThePublishedAesVector) {
    DriveWorld w;
    // Identify key end for end is the FIPS-197 key 00 01 .. 0F.
    std::array<uint8_t, 16> idKey;
    for (int i = 0; i < 16; ++i)
        idKey[i] = static_cast<uint8_t>(15 - i);
    w.Model(CHIP_TYPE_JM583).Controller().SetSecurity(sim::ChannelSecurity::DeviceKey, idKey);
    auto h = w.Host(CHIP_TYPE_JM583);
    std::vector<uint8_t> id(4096);
    ASSERT_TRUE(h.Identify(id, 1).ok);
    EXPECT_TRUE(std::equal(idKey.begin(), idKey.end(), id.begin() + 3072));

    // RAM holds R(plaintext 00 11 .. FF); a protected read gives R(ciphertext).
    std::vector<uint8_t> g(16);
    for (int i = 0; i < 16; ++i)
        g[i] = static_cast<uint8_t>(0xFF - 0x11 * i);
    ASSERT_TRUE(w.Model(CHIP_TYPE_JM583).Controller().Ram().Write(0x2000, g));
    ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
    auto rb = RamBlock(0x86, 0x2000);
    HostCipher(idKey, rb, true);
    ASSERT_TRUE(h.Block(rb).ok);
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(h.Data(0x86, back, true).ok);
    const uint8_t expect[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(back[i], expect[15 - i]) << i;
}

TEST(SimVendorChannel, DeviceKeyRoundTripsAndPlainBlocksStayPlain) {
    std::array<uint8_t, 16> idKey = {0x3A, 0x91, 0x07, 0xC2, 0x5D, 0xE8, 0x14, 0x6F,
                                     0xB0, 0x29, 0x73, 0xDE, 0x48, 0x05, 0x9C, 0x61};
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto& ctrl = w.Model(chip).Controller();
        ctrl.SetSecurity(sim::ChannelSecurity::DeviceKey, idKey);
        auto h = w.Host(chip);
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
        // Protected write: block and data enciphered; the drive keeps plain data.
        auto data = Pattern(1024, 0x40);
        auto wb = RamBlock(0x87, 0x3000);
        HostCipher(idKey, wb, true);
        auto sent = data;
        HostCipher(idKey, sent, true);
        ASSERT_TRUE(h.Block(wb).ok);
        ASSERT_TRUE(h.Data(0x87, sent, false).ok);
        std::vector<uint8_t> ram(1024);
        ASSERT_TRUE(ctrl.Ram().Read(0x3000, ram));
        EXPECT_EQ(ram, data);
        // A plain block reads plain data back.
        auto rb = RamBlock(0x86, 0x3000);
        std::vector<uint8_t> back(1024);
        ASSERT_TRUE(h.Block(rb).ok);
        ASSERT_TRUE(h.Data(0x86, back, true).ok);
        EXPECT_EQ(back, data);
        // A protected block reads enciphered data.
        HostCipher(idKey, rb, true);
        ASSERT_TRUE(h.Block(rb).ok);
        ASSERT_TRUE(h.Data(0x86, back, true).ok);
        EXPECT_NE(back, data);
        HostCipher(idKey, back, false);
        EXPECT_EQ(back, data);
        // A block enciphered under another key is refused.
        auto other = idKey;
        other[0] ^= 1;
        auto bad = RamBlock(0x86, 0x3000);
        HostCipher(other, bad, true);
        EXPECT_FALSE(h.Block(bad).ok);

        // Vendor log pages: C0h plain, C1h and above enciphered as 4 KB pages.
        std::vector<uint8_t> page(4096);
        ASSERT_TRUE(h.GetLog(0xC0, page, 1024).ok);
        EXPECT_EQ(page[2], 0x09); // first attribute, plain
        EXPECT_EQ(page[5], 100);
        ASSERT_TRUE(h.GetLog(0xC1, page, 1024).ok);
        EXPECT_NE(Text(page, 0, 5), "ROZOV");
        HostCipher(idKey, page, false);
        EXPECT_EQ(Text(page, 0, 5), "ROZOV");
        std::vector<uint8_t> head(512);
        ASSERT_TRUE(h.GetLog(0xC1, head, 128).ok);
        HostCipher(idKey, head, false);
        EXPECT_EQ(Text(head, 0, 5), "ROZOV") << "a short read is the head of the enciphered page";
    }
}

TEST(SimVendorChannel, FirmwareDownloadDataIsPlainOrEncipheredPerClient) {
    std::array<uint8_t, 16> idKey{};
    idKey.fill(0x5C);
    for (bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphering client" : "plain client");
        DriveWorld w;
        auto& ctrl = w.Model(CHIP_TYPE_ASM2362).Controller();
        ctrl.SetSecurity(sim::ChannelSecurity::DeviceKey, idKey);
        ctrl.SetDownloadDataEnciphered(enciphered);
        std::vector<uint8_t> seen;
        ctrl.Dispatcher(FW_MODE_SYSTEM)
            .Add(VC_CODE_FW_DOWNLOAD, {sim::VcPhase::Write, [&](sim::NvmeController&, sim::VendorRequest& r) {
                                           seen.assign(r.data.begin(), r.data.end());
                                           return qd::kNvmeOk;
                                       }});
        auto h = w.Host(CHIP_TYPE_ASM2362);
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE).ok);
        auto b = VendorBlock(VC_CODE_FW_DOWNLOAD);
        HostCipher(idKey, b, true);
        auto image = Pattern(512, 0x77);
        auto sent = image;
        if (enciphered) HostCipher(idKey, sent, true);
        ASSERT_TRUE(h.Block(b).ok);
        ASSERT_TRUE(h.Data(VC_CODE_FW_DOWNLOAD, sent, false).ok);
        EXPECT_EQ(seen, image);
    }
}

TEST(SimVendorChannel, ScrambleModeGuardsRamReadsAndLogPage) {
    DriveWorld w;
    for (CHIP_TYPE chip : kAllCarriers) {
        SCOPED_TRACE(ChipName(chip));
        auto& ctrl = w.Model(chip).Controller();
        ctrl.SetSecurity(sim::ChannelSecurity::Scramble);
        auto h = w.Host(chip);
        std::vector<uint8_t> id(4096);
        ASSERT_TRUE(h.Identify(id, 1).ok);
        EXPECT_TRUE(std::equal(VC_SCRAMBLE_MARKER.begin(), VC_SCRAMBLE_MARKER.end(), id.begin() + 3072));

        EXPECT_FALSE(h.Guard(VC_GUARD_ENABLE).ok) << "a scramble-mode drive wants its own guard";
        ASSERT_TRUE(h.Guard(VC_GUARD_ENABLE_SCRAMBLE).ok);
        auto data = Pattern(512, 1);
        ASSERT_TRUE(ctrl.Ram().Write(0x5000, data));
        auto rb = RamBlock(0x86, 0x5000);
        std::vector<uint8_t> back(512);
        ASSERT_TRUE(h.Block(rb).ok);
        ASSERT_TRUE(h.Data(0x86, back, true).ok);
        for (size_t i = 0; i < back.size(); ++i)
            back[i] ^= VC_DESCRAMBLE_TABLE[i % 16];
        EXPECT_EQ(back, data);

        std::vector<uint8_t> page(4096);
        ASSERT_TRUE(h.GetLog(0xC1, page, 1024).ok);
        for (size_t i = 0; i < page.size(); ++i)
            page[i] ^= VC_DESCRAMBLE_TABLE[i % 16];
        EXPECT_EQ(Text(page, 0, 5), "ROZOV");
        ASSERT_TRUE(h.GetLog(0xC0, page, 1024).ok);
        EXPECT_EQ(page[2], 0x09); // first attribute, plain
        EXPECT_EQ(page[5], 100);
    }
    // A drive that is not in scramble mode refuses the scramble guard.
    auto plain = w.Host(CHIP_TYPE_NONE);
    w.Model(CHIP_TYPE_NONE).Controller().SetSecurity(sim::ChannelSecurity::Plain);
    EXPECT_EQ(plain.Guard(VC_GUARD_ENABLE_SCRAMBLE).statusField, kInvalidField);
}
