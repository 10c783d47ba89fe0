// The vendor command transaction against the simulated drive: the dispatch
// matrix (carrier x tunnel x direction x protection x security mode), the
// tunnel's wire form, and the mended faults.
#include "qdlib/transport/vendor_cmd.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "tests/transport/transport_fixture.h"

#include <thread>

using namespace qd;
using namespace qd::test;

namespace {

constexpr uint32_t kAddress = 0x00840000;

// The target address goes big-endian into bytes 4 to 7, so 0x00840000 is stored as 00 84 00 00.
// Equal arguments give an equal block, which is why tests call this again to get a plain copy to
// compare with a block that VC_VendorCmd may have enciphered in place.
std::vector<uint8_t> RamBlock(uint8_t code, uint32_t address = kAddress) {
    auto b = VendorBlock(code);
    PutBe32(&b[4], address);
    return b;
}

// One combination of settings and arguments. vmd and tunnel go into AP_INIState, mode into the
// security set-up of port 0, and protect is handed to the vendor calls themselves. Protect alone
// enciphers nothing: that also takes the device-key mode.
struct Case {
    bool vmd;
    bool tunnel;
    AES_MODE mode;
    uint8_t protect;
};

std::string Name(const Case& c) {
    return std::string(c.vmd ? "vmd" : "inbox") + (c.tunnel ? " tunnel" : "") + " mode " +
           std::to_string(c.mode) + " protect " + std::to_string(c.protect);
}

// The full product: 2 carriers x 2 tunnel states x 3 modes x 2 protect values gives 24 cases.
std::vector<Case> Matrix() {
    std::vector<Case> cases;
    for (bool vmd : {false, true})
        for (bool tunnel : {false, true})
            for (AES_MODE mode : {AES_MODE_OFF, AES_MODE_DEVICE_KEY, AES_MODE_SCRAMBLE})
                for (uint8_t protect : {0, 1})
                    cases.push_back({vmd, tunnel, mode, protect});
    return cases;
}

// The vendor-phase commands of a recording: what is not a guard.
std::vector<WireCommand> Phases(const std::vector<WireCommand>& all) {
    // The filter goes by opcode alone: VC_OPC_WRITE and VC_OPC_READ are the plain phases, 0x11 and
    // 0x02 the tunnel's download and log page. Guards can share these opcodes (the disable goes
    // out as VC_OPC_WRITE, the tunnel's enable as 0x11), so each caller clears the recording after
    // the enable and reads it before the disable. Otherwise the phase counts and indexes would
    // shift.
    std::vector<WireCommand> out;
    for (const auto& c : all)
        if (c.cmd.opcode == VC_OPC_WRITE || c.cmd.opcode == VC_OPC_READ || c.cmd.opcode == 0x11 ||
            c.cmd.opcode == 0x02)
            out.push_back(c);
    return out;
}

} // namespace

// Each case gets its own world and runs the whole cycle: settings, security, enable, write, read,
// disable. The settings and the key must be in place before the enable, because the enable already
// depends on them.
TEST(VendorCmd, DispatchMatrixRoundTripsOnTheNativeDrive) {
    for (const Case& c : Matrix()) {
        SCOPED_TRACE(Name(c));
        TransportWorld w;
        AP_INIState.EnNvmeIntelVMDCmd = c.vmd;
        AP_INIState.EnNvmeCmdMode = c.tunnel;
        w.SetSecurity(0, CHIP_TYPE_NONE, c.mode);
        // The tunnel enables a scramble-mode drive only when asked to protect.
        const uint8_t enableProtect = c.tunnel && c.mode == AES_MODE_SCRAMBLE ? 1 : c.protect;
        ASSERT_EQ(VC_EnableVendorCmd(0, enableProtect), VC_OK);
        ASSERT_TRUE(w.Controller().ChannelOpen());
        // Only device-key mode with protect set enciphers what goes out. In scramble mode the
        // write travels plain, and only the data read back needs treatment.
        const bool ciphered = c.protect && c.mode == AES_MODE_DEVICE_KEY;
        // The capacity tells a tunnel read how many bytes the caller's buffer can take beyond the
        // sectors asked for. With 4096 the full page is delivered; with 0 only the sectors are.
        const uint32_t capacity = c.tunnel ? 4096 : 0;

        // Write two sectors.
        const auto data = Pattern(1024, 0x31);
        auto sent = data;
        auto wb = RamBlock(0x87);
        const auto plainBlock = wb;
        w.wire->Clear();
        ASSERT_EQ(VC_VendorCmd(0, wb.data(), 16, sent.data(), 2, 0, capacity, c.protect), 1);
        EXPECT_EQ(sent, data) << "the caller's data is never changed";
        // What was sent is enciphered in the block buffer: the 16 meaningful
        // bytes natively, all 4,096 in the tunnel; the rest stays plain.
        auto expectBlock = plainBlock;
        // The call passes a block length of 16 in both cases. The tunnel still sends a full
        // 4,096-byte block, so the enciphered span follows the carrier and not the argument.
        const uint32_t sentBytes = c.tunnel ? 4096 : 16;
        if (ciphered)
            VendorChannelCipher(expectBlock.data(), sentBytes, AP_Instance[0].aAESKey, CIPHER_ENCRYPT);
        EXPECT_EQ(wb, expectBlock) << "the block buffer holds what was sent";
        EXPECT_EQ(w.Ram(kAddress, 1024), data);
        auto phases = Phases(w.wire->Commands());
        // A transaction with data is two commands in fixed order, the block and then the data, so
        // index 1 is the data phase.
        ASSERT_EQ(phases.size(), 2u);
        const auto& wire = phases[1].data;
        EXPECT_EQ(std::equal(data.begin(), data.end(), wire.begin()), !ciphered) << "data on the wire";
        if (c.tunnel) {
            ASSERT_EQ(wire.size(), 4096u);
            // The zeros hold in the enciphered cases too: only the 1,024 data bytes are enciphered
            // and the padding is added afterwards. Enciphering the padded page would fill the tail
            // with cipher bytes and fail here.
            EXPECT_TRUE(std::all_of(wire.begin() + 1024, wire.end(), [](uint8_t b) { return b == 0; }))
                << "zero padded";
        }

        // Read them back.
        std::vector<uint8_t> back(4096, 0xEE);
        // The tunnel reads with code 0xD1 where the plain form uses 0x86, since the tunnel's data
        // phase fetches a log page and the code serves as its page identifier.
        auto rb = RamBlock(c.tunnel ? 0xD1 : 0x86);
        ASSERT_EQ(VC_VendorCmd(0, rb.data(), 16, back.data(), 2, 1, capacity, c.protect), 1);
        std::vector<uint8_t> got(back.begin(), back.begin() + 1024);
        // VC_VendorCmd hands scrambled data back as it came, whatever protect says, so in this
        // mode the caller has to descramble it. The plain and device-key modes need no further
        // step.
        if (c.mode == AES_MODE_SCRAMBLE) XorDescramble(got.data(), got.data(), 1024);
        EXPECT_EQ(got, data);
        // Index 2000 lies past the two sectors (1,024 bytes) but inside the 4,096-byte page, so
        // this one byte shows whether the read wrote beyond the sectors.
        if (c.tunnel)
            EXPECT_NE(back[2000], 0xEE) << "the tunnel fills 4,096 bytes";
        else
            EXPECT_EQ(back[2000], 0xEE) << "nothing past the sectors";

        ASSERT_EQ(VC_DisableVendorCmd(0), VC_OK);
        EXPECT_FALSE(w.Controller().ChannelOpen());
    }
}

// The tunnel has no command fields of its own: the guard or sub-code is packed into the byte
// offset of a firmware download (opcode 0x11). That command states its offset in dwords, hence the
// division by 4 in each expected CDW11.
TEST(VendorCmd, TunnelCarriesTheCommandInTheDownloadOffset) {
    TransportWorld w;
    AP_INIState.EnNvmeCmdMode = 1;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    auto all = w.wire->Commands();
    ASSERT_EQ(all.back().cmd.opcode, 0x11);
    EXPECT_EQ(all.back().cmd.cdw11, VcTunnelOffset(VC_GUARD_ENABLE) / 4);
    // Byte 2 follows the two magic bytes and holds the command code, so the enable also names
    // itself inside its block.
    EXPECT_EQ(all.back().data[2], VC_CODE_ENABLE);

    TraceCapture trace;
    w.wire->Clear();
    auto data = Pattern(512, 7);
    auto wb = RamBlock(0x87);
    ASSERT_EQ(VC_VendorCmd(0, wb.data(), 4096, data.data(), 1, 0, 4096, 0), 1);
    std::vector<uint8_t> back(4096, 0);
    auto rb = RamBlock(0xD1);
    ASSERT_EQ(VC_VendorCmd(0, rb.data(), 4096, back.data(), 1, 1, 4096, 0), 1);
    auto p = Phases(w.wire->Commands());
    // Two transactions of two phases each: p[0] is the write's block, p[1] its data, p[2] the
    // read's block and p[3] the log page that brings the data back.
    ASSERT_EQ(p.size(), 4u);
    // The download's dword count is zero-based: 1023 means 1,024 dwords, which is 4,096 bytes.
    EXPECT_EQ(p[0].cmd.cdw10, 1023u);
    EXPECT_EQ(p[0].cmd.cdw11, VcTunnelOffset(VcTagWord(VC_SUBCODE_BLOCK)) / 4);
    EXPECT_EQ(p[0].data.size(), 4096u);
    EXPECT_EQ(p[1].cmd.cdw11, VcTunnelOffset(VcTagWord(0x87)) / 4);
    EXPECT_EQ(p[3].cmd.opcode, 0x02);
    // The log page identifier sits in the low byte and the zero-based dword count starts at bit
    // 16, so a one-sector read asks for 1023 << 16 | 0xD1 = 0x03FF00D1, again 4,096 bytes.
    EXPECT_EQ(p[3].cmd.cdw10, 0xD1u | (1023u << 16));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 512, back.end(), [](uint8_t b) { return b == 0; }))
        << "a 1-sector read still receives 4,096 bytes (the padding written before)";
    // The trace names the sub-code only, never the tag or the guards.
    EXPECT_TRUE(trace.Contains("dwPreviousCmd = 87\n"));
    // The tag is formatted as lower-case hex because the trace prints its sub-code that way
    // ("87"); the search would miss a tag written in another form.
    char tag[16];
    std::snprintf(tag, sizeof tag, "%x", VC_COMMAND_TAG);
    EXPECT_FALSE(trace.Contains(tag));
}

TEST(VendorCmd, TunnelReadCopiesOnlyWhatTheCallerHolds) {
    TransportWorld w;
    AP_INIState.EnNvmeCmdMode = 1;
    // RAM is filled directly with a full page of pattern, so a copy that ran past the first sector
    // would visibly replace the 0xEE filler. The caller's buffer is only 1,024 bytes, and copying
    // the whole page would overrun it.
    ASSERT_TRUE(w.Controller().Ram().Write(kAddress, Pattern(4096, 3)));
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    std::vector<uint8_t> buf(1024, 0xEE);
    auto rb = RamBlock(0xD1);
    // One sector, no larger capacity stated: 512 bytes land, the rest stays.
    ASSERT_EQ(VC_VendorCmd(0, rb.data(), 4096, buf.data(), 1, 1, 0, 0), 1);
    auto ram = Pattern(4096, 3);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, ram.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + 512, buf.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(VendorCmd, ReadOfZeroSectorsIsOnlyTheBlock) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "plain");
        TransportWorld w;
        AP_INIState.EnNvmeCmdMode = tunnel;
        ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
        w.wire->Clear();
        std::vector<uint8_t> data(4096, 0x5C);
        auto b = RamBlock(0x86);
        // The direction says read and the buffer has room for 4,096 bytes, yet a count of zero
        // drops the second phase on either path. Code 0x86 therefore works in the tunnel as well:
        // no log page is ever requested.
        ASSERT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 0, 1, 4096, 0), 1);
        EXPECT_EQ(Phases(w.wire->Commands()).size(), 1u);
        EXPECT_EQ(data, std::vector<uint8_t>(4096, 0x5C));
    }
}

// The limit depends on protection as well as on size. 128 sectors are 65,536 bytes and are refused
// when protected, while 127 sectors (65,024 bytes) pass, and so do 128 sectors sent with protect
// 0.
TEST(VendorCmd, ProtectedPhasesOf128SectorsAreRefusedBeforeAnythingIsSent) {
    TransportWorld w;
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
    ASSERT_EQ(VC_EnableVendorCmd(0, 1), VC_OK);
    std::vector<uint8_t> data(128 * 512, 1);
    TraceCapture trace;
    for (uint8_t isRead : {0, 1}) {
        w.wire->Clear();
        auto b = RamBlock(isRead ? 0x86 : 0x87);
        EXPECT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 128, isRead, 0, 1), 0);
        EXPECT_TRUE(w.wire->Commands().empty());
        // The size check has to come before the block is enciphered in place. After a refusal the
        // caller still holds a plain block and can send it again; a block enciphered once already
        // would be enciphered twice.
        EXPECT_EQ(b, RamBlock(isRead ? 0x86 : 0x87)) << "not even the block is enciphered";
    }
    EXPECT_TRUE(trace.Contains("protected data of 128 sectors refused"));
    // 127 protected sectors, or 128 that stay plain, are fine.
    auto b = RamBlock(0x87);
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 127, 0, 0, 1), 1);
    b = RamBlock(0x87);
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 128, 0, 0, 0), 1);
    // Every data byte is 1 and the 127-sector write went to the same address, so the 128th sector
    // is what proves that the unprotected write landed in full.
    EXPECT_EQ(w.Ram(kAddress, data.size()), data);
}

TEST(VendorCmd, DownloadDataIsPlainExceptInTheUpdater) {
    for (bool updater : {false, true}) {
        SCOPED_TRACE(updater ? "updater" : "production tool");
        TransportWorld w;
        // The host flag and the simulated drive's setting have to move together. If only one of
        // them were on, the drive would decipher plain data or take cipher bytes for the image,
        // and the comparison with the received bytes would fail.
        g_bEncipherDownloadData = updater;
        w.Controller().SetDownloadDataEnciphered(updater);
        std::vector<uint8_t> received;
        // The handler keeps a copy of what the controller passes on after its own deciphering. The
        // received bytes should therefore equal the image in both rounds, although the bytes on
        // the wire differ.
        w.Controller()
            .Dispatcher(FW_MODE_SYSTEM)
            .Add(0x44, {sim::VcPhase::Write, [&](sim::NvmeController&, sim::VendorRequest& r) {
                            received.assign(r.data.begin(), r.data.end());
                            return qd::kNvmeOk;
                        }});
        w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
        ASSERT_EQ(VC_EnableVendorCmd(0, 1), VC_OK);
        const auto data = Pattern(2048, 4);
        auto sent = data;
        auto b = VendorBlock(VC_CODE_FW_DOWNLOAD);
        w.wire->Clear();
        ASSERT_EQ(VC_VendorCmd(0, b.data(), 16, sent.data(), 4, 0, 0, 1), 1);
        EXPECT_EQ(received, data) << "the drive got the image";
        // The data phase is taken with at(1), so a transaction that stopped after its block throws
        // and fails the test instead of reading past the end.
        const auto wire = Phases(w.wire->Commands()).at(1).data;
        EXPECT_EQ(wire == data, !updater) << "plain on the wire only outside the updater";
        EXPECT_NE(b, VendorBlock(VC_CODE_FW_DOWNLOAD)) << "the block is enciphered either way";
        // The flag is a global that does not belong to the world object, so it is put back to
        // false for whatever runs next.
        g_bEncipherDownloadData = false;
    }
}

// The tunnel's enable block: enciphered with the port's key when protected in
// device-key mode (it deciphers to FF E5 C1 and zeros), plain otherwise; the
// drive checks it, so a block under the wrong key leaves the channel shut on
// every carrier.
TEST(VendorCmd, TunnelEnableBlockIsEncipheredAndCheckedByTheDrive) {
    const std::array<uint8_t, 3> head = {VC_BLOCK_MAGIC0, VC_BLOCK_MAGIC1, VC_CODE_ENABLE};
    for (uint8_t protect : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "protect " << int(protect));
        TransportWorld w;
        AP_INIState.EnNvmeCmdMode = 1;
        w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
        w.wire->Clear();
        ASSERT_EQ(VC_EnableVendorCmd(0, protect), VC_OK);
        EXPECT_TRUE(w.Controller().ChannelOpen());
        const auto all = w.wire->Commands();
        // In the tunnel the enable is a single download with no second phase; its whole content is
        // the 4,096-byte block examined below.
        ASSERT_EQ(all.size(), 1u);
        auto block = all[0].data;
        ASSERT_EQ(block.size(), 4096u);
        EXPECT_EQ(std::equal(head.begin(), head.end(), block.begin()), !protect) << "plain only unprotected";
        // The deciphering works on a copy of the recorded bytes, so after it the protected and the
        // unprotected case can share the same two checks.
        if (protect) VendorChannelCipher(block.data(), 4096, AP_Instance[0].aAESKey, CIPHER_DECRYPT);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
        EXPECT_TRUE(std::all_of(block.begin() + 3, block.end(), [](uint8_t b) { return b == 0; }));
    }
    for (uint8_t port = 0; port < 4; ++port) {
        SCOPED_TRACE(testing::Message() << "port " << int(port));
        TransportWorld w;
        AP_INIState.EnNvmeCmdMode = 1;
        const CHIP_TYPE chip = port == 0 ? CHIP_TYPE_NONE : kBridges[port - 1];
        w.SetSecurity(port, chip, AES_MODE_DEVICE_KEY);
        ASSERT_EQ(VC_EnableVendorCmd(port, 1), VC_OK);
        EXPECT_TRUE(w.Controller(chip).ChannelOpen());
        // The channel has to be shut again before the key is changed. Left open from the good
        // enable, it would say nothing about the second attempt.
        ASSERT_EQ(VC_DisableVendorCmd(port), VC_OK);
        // This alters the key in the host's port record only. The drive keeps the one it was
        // given, so the next enable block deciphers to something other than the expected head and
        // zeros.
        AP_Instance[port].aAESKey[0] ^= 0xFF; // a key the drive does not hold
        const uint8_t r = VC_EnableVendorCmd(port, 1);
        // The return value is pinned for the bridge ports only. For the native port the test
        // requires just that the channel stays shut.
        if (port != 0) {
            EXPECT_EQ(r, VC_FAIL);
        }
        EXPECT_FALSE(w.Controller(chip).ChannelOpen());
    }
}

// A port with both flags: the vendor transaction counts it as native, the
// standard commands take the bridge first (here a bridge of no known chip,
// which sends nothing and answers 1).
TEST(VendorCmd, PortWithBothFlagsIsNativeForVendorCommandsAndBridgedForStandardOnes) {
    TransportWorld w;
    AP_Instance[0].bUsbBridge = 1;
    AP_Instance[0].ucBridgeChip = CHIP_TYPE_NONE;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    w.wire->Clear();
    auto wb = RamBlock(0x87);
    auto data = Pattern(512, 3);
    ASSERT_EQ(VC_VendorCmd(0, wb.data(), 16, data.data(), 1, 0, 0, 0), 1);
    EXPECT_EQ(Phases(w.wire->Commands()).size(), 2u) << "native phases on the wire";
    EXPECT_EQ(w.Ram(kAddress, 512), data);

    w.wire->Clear();
    std::vector<uint8_t> buf(4096, 0xEE);
    // A result of 1 from these standard commands does not prove that data arrived: with an unknown
    // bridge chip they answer 1, send nothing and leave the buffer as it was.
    EXPECT_EQ(VC_STD_Identify(0, buf.data(), 1), 1);
    EXPECT_EQ(VC_STD_GetLogPage(0, buf.data(), 0xC0, 1024), 1);
    EXPECT_EQ(VC_STD_ReadSectors(0, buf.data(), 1, 0, 0), 1);
    EXPECT_TRUE(w.wire->Commands().empty()) << "the bridge carrier was taken";
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Four ports, one per carrier, each on its own thread: protected round trips
// in parallel, plain and in the tunnel, never mix their blocks, keys or data.
TEST(VendorCmd, ProtectedRoundTripsOnFourPortsInParallel) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "plain");
        TransportWorld w;
        AP_INIState.EnNvmeCmdMode = tunnel;
        for (uint8_t port = 0; port < 4; ++port) {
            const CHIP_TYPE chip = port == 0 ? CHIP_TYPE_NONE : kBridges[port - 1];
            std::array<uint8_t, 16> key = TransportWorld::kKey;
            // With a different key on each drive, a block or data enciphered under another port's
            // key would not decipher correctly, so any mixing between threads shows up as a failed
            // round trip.
            key[0] = static_cast<uint8_t>(0x40 + port); // a key of its own per drive
            w.SetSecurity(port, chip, AES_MODE_DEVICE_KEY, key);
            ASSERT_EQ(VC_EnableVendorCmd(port, 1), VC_OK);
        }
        // Each thread increments only the element of its own port, and the main thread reads the
        // counts after the joins, so no lock is needed.
        std::array<int, 4> good{};
        std::vector<std::thread> threads;
        for (uint8_t port = 0; port < 4; ++port)
            threads.emplace_back([port, tunnel, &good] {
                const uint32_t capacity = tunnel ? 4096 : 0;
                for (int round = 0; round < 8; ++round) {
                    // Rounds are 0x1000 bytes apart because a tunnel write fills a whole
                    // 4,096-byte page, padding included; a smaller step would let one round's
                    // padding run over the next round's area. Port 3 in round 7 uses 0x00840000 +
                    // 0x30000 + 0x7000 = 0x00877000.
                    const uint32_t at = kAddress + 0x10000u * port + 0x1000u * static_cast<uint32_t>(round);
                    // The seeds run from 0 to 55 and are distinct for all 32 pairs of port and
                    // round, so data left from another round or port cannot pass for this one's.
                    const auto data = Pattern(1024, static_cast<uint8_t>(port * 16 + round));
                    auto sent = data;
                    auto wb = RamBlock(0x87, at);
                    // A failed call skips the increment instead of asserting inside the thread.
                    // The count for that port then stays below 8 and the check after the joins
                    // reports it.
                    if (VC_VendorCmd(port, wb.data(), 16, sent.data(), 2, 0, capacity, 1) != 1) continue;
                    std::vector<uint8_t> back(4096, 0);
                    auto rb = RamBlock(tunnel ? 0xD1 : 0x86, at);
                    if (VC_VendorCmd(port, rb.data(), 16, back.data(), 2, 1, capacity, 1) != 1) continue;
                    if (std::equal(data.begin(), data.end(), back.begin())) ++good[port];
                }
            });
        // All threads must have ended before the counts are read and before the world they work on
        // goes out of scope at the end of this loop pass.
        for (auto& t : threads)
            t.join();
        for (uint8_t port = 0; port < 4; ++port)
            EXPECT_EQ(good[port], 8) << "port " << int(port);
    }
}

TEST(VendorCmd, DisableIgnoresTheTunnel) {
    TransportWorld w;
    AP_INIState.EnNvmeCmdMode = 1;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    w.wire->Clear();
    ASSERT_EQ(VC_DisableVendorCmd(0), VC_OK);
    auto c = w.wire->Commands();
    // Although the tunnel opened the channel, the disable is one ordinary vendor write with its
    // guard in CDW14. Opening and closing may thus take different paths to the same drive state.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cmd.opcode, VC_OPC_WRITE);
    EXPECT_EQ(c[0].cmd.cdw14, VC_GUARD_DISABLE);
    EXPECT_FALSE(w.Controller().ChannelOpen());
}

TEST(VendorCmd, PortWithoutCarrierSendsNothing) {
    TransportWorld w;
    constexpr uint8_t kBare = 9;
    std::vector<uint8_t> data(512, 0x77);
    auto b = RamBlock(0x86);
    // On a valid port without a carrier the transaction answers 1 although nothing was sent and
    // the buffer is unchanged. Only the enable and the disable report VC_NO_TRANSPORT, so a caller
    // learns of the missing carrier from them. A port number out of range is different and gives
    // 0.
    EXPECT_EQ(VC_VendorCmd(kBare, b.data(), 16, data.data(), 1, 1, 0, 0), 1);
    EXPECT_EQ(VC_EnableVendorCmd(kBare, 0), VC_NO_TRANSPORT);
    EXPECT_EQ(VC_DisableVendorCmd(kBare), VC_NO_TRANSPORT);
    AP_INIState.EnNvmeCmdMode = 1;
    EXPECT_EQ(VC_VendorCmd(kBare, b.data(), 16, data.data(), 1, 1, 0, 0), 1);
    EXPECT_EQ(VC_EnableVendorCmd(kBare, 0), VC_NO_TRANSPORT);
    EXPECT_TRUE(w.wire->Commands().empty());
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0x77));
    EXPECT_EQ(VC_VendorCmd(MAX_PORTS, b.data(), 16, data.data(), 1, 1, 0, 0), 0) << "no such port";
}

TEST(VendorCmd, NativeTunnelFailsOnTransportErrors) {
    TransportWorld w;
    AP_INIState.EnNvmeCmdMode = 1;
    TraceCapture trace;
    // A drive node that cannot be opened: no drive number.
    w.SetPort(4, "/sim/nvme9", CHIP_TYPE_NONE);
    auto b = RamBlock(0x87);
    std::vector<uint8_t> data(512, 1);
    EXPECT_EQ(VC_VendorCmd(4, b.data(), 4096, data.data(), 1, 0, 4096, 0), 0);
    EXPECT_TRUE(trace.Contains("GetPhysicalDriver Number Fail!\n"));
    EXPECT_EQ(VC_EnableVendorCmd(4, 0), VC_FAIL);
    EXPECT_TRUE(trace.Contains("######### - VC_EnableVendorCmd NVMe fail!\n"));

    // The drive refuses the block (channel closed): status code 2.
    b = RamBlock(0x87);
    // Port 0 has not been enabled in this world, so the failure comes from the drive's answer to
    // the first phase and not from the transport as on port 4.
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 4096, data.data(), 1, 0, 4096, 0), 0);
    EXPECT_TRUE(trace.Contains("######### - NVMeVendorCmdWrite - first vendor write fail!\n"));

    // The read phase's log page cannot be read.
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    // The fault is tied to opcode 0x02, the log page. The block travels as 0x11 and still
    // succeeds, which places the failure in the second phase.
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add({.site = sim::FaultSite::Admin, .code = 0x02});
    auto rb = RamBlock(0xD1);
    std::vector<uint8_t> back(4096, 0);
    EXPECT_EQ(VC_VendorCmd(0, rb.data(), 4096, back.data(), 1, 1, 4096, 0), 0);
    EXPECT_TRUE(trace.Contains("######### - NVMeVendorCmdRead - second vendor read fail!\n"));
}

TEST(VendorCmd, NativePhaseFailuresAreTracedAndSkipPhaseTwo) {
    TransportWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    TraceCapture trace;
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add({.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE});
    w.wire->Clear();
    auto b = RamBlock(0x86);
    std::vector<uint8_t> data(512);
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 1, 1, 0, 0), 0);
    // One recorded command shows that the read was never issued. Without an accepted block the
    // drive has no address or code for the data phase to act on.
    EXPECT_EQ(w.wire->Commands().size(), 1u);
    EXPECT_TRUE(trace.Contains("######### - NVMeVendorCmdWrite - first vendor write fail!\n"));
    // The write fault was spent by the call before, so this time the block gets through and the
    // failure falls on the read. The block was sent unprotected and is still plain, which is why
    // it can be used again.
    w.drives.Model(CHIP_TYPE_NONE).Faults().Add({.site = sim::FaultSite::Admin, .code = VC_OPC_READ});
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 16, data.data(), 1, 1, 0, 0), 0);
    EXPECT_TRUE(trace.Contains("######### - NVMeVendorCmdRead - second vendor read fail!\n"));
}

TEST(VendorCmd, DispatchMatrixRoundTripsOnEveryBridge) {
    // Port numbers follow the order of kBridges: the first chip is on port 1, and the count moves
    // on once per chip, after all its combinations have run.
    uint8_t port = 1;
    for (CHIP_TYPE chip : kBridges) {
        for (bool tunnel : {false, true}) {
            for (AES_MODE mode : {AES_MODE_OFF, AES_MODE_DEVICE_KEY, AES_MODE_SCRAMBLE}) {
                for (uint8_t protect : {0, 1}) {
                    SCOPED_TRACE(std::string(ChipName(chip)) + (tunnel ? " tunnel" : "") + " mode " +
                                 std::to_string(mode) + " protect " + std::to_string(protect));
                    TransportWorld w;
                    AP_INIState.EnNvmeCmdMode = tunnel;
                    w.SetSecurity(port, chip, mode);
                    const uint8_t enableProtect = tunnel && mode == AES_MODE_SCRAMBLE ? 1 : protect;
                    ASSERT_EQ(VC_EnableVendorCmd(port, enableProtect), VC_OK);
                    ASSERT_TRUE(w.Controller(chip).ChannelOpen());
                    const uint32_t capacity = tunnel ? 4096 : 0;

                    const auto data = Pattern(1024, static_cast<uint8_t>(0x20 + chip));
                    auto sent = data;
                    auto wb = RamBlock(0x87);
                    ASSERT_EQ(VC_VendorCmd(port, wb.data(), 16, sent.data(), 2, 0, capacity, protect), 1);
                    EXPECT_EQ(sent, data);
                    // The block comes back changed only when protect and device-key mode meet. In
                    // every other combination the buffer must equal a freshly built block.
                    EXPECT_EQ(wb == RamBlock(0x87), !(protect && mode == AES_MODE_DEVICE_KEY));
                    EXPECT_EQ(w.Ram(kAddress, 1024, chip), data);

                    std::vector<uint8_t> back(4096, 0xEE);
                    auto rb = RamBlock(tunnel ? 0xD1 : 0x86);
                    ASSERT_EQ(VC_VendorCmd(port, rb.data(), 16, back.data(), 2, 1, capacity, protect), 1);
                    std::vector<uint8_t> got(back.begin(), back.begin() + 1024);
                    if (mode == AES_MODE_SCRAMBLE) XorDescramble(got.data(), got.data(), 1024);
                    EXPECT_EQ(got, data);
                    EXPECT_EQ(back[2000] == 0xEE, !tunnel);

                    // A read of no sectors is the block alone.
                    std::vector<uint8_t> untouched(512, 0x5C);
                    auto zb = RamBlock(0x86);
                    // This keeps code 0x86 and a capacity of 0 in the tunnel as well, since a
                    // count of zero means that no data phase follows.
                    ASSERT_EQ(VC_VendorCmd(port, zb.data(), 16, untouched.data(), 0, 1, 0, protect), 1);
                    EXPECT_EQ(untouched, std::vector<uint8_t>(512, 0x5C));

                    ASSERT_EQ(VC_DisableVendorCmd(port), VC_OK) << "the disable ignores the tunnel";
                    EXPECT_FALSE(w.Controller(chip).ChannelOpen());
                }
            }
        }
        ++port;
    }
}

TEST(VendorCmd, BridgeFailuresAreTracedAndFail) {
    TransportWorld w;
    TraceCapture trace;
    // Every CDB to the ASM2362 fails below the bridge.
    w.drives.Model(CHIP_TYPE_ASM2362).Faults().Add({.site = sim::FaultSite::Scsi, .code = -1, .times = -1});
    auto b = RamBlock(0x87);
    std::vector<uint8_t> data(512, 1);
    EXPECT_EQ(VC_VendorCmd(2, b.data(), 16, data.data(), 1, 0, 0, 0), 0);
    EXPECT_TRUE(trace.Contains("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n"));
    EXPECT_EQ(VC_EnableVendorCmd(2, 0), VC_FAIL);
    EXPECT_TRUE(trace.Contains("######### - VC_EnableVendorCmd USB fail!\n"));
    EXPECT_EQ(VC_DisableVendorCmd(2), VC_FAIL);
    EXPECT_TRUE(trace.Contains("######### - VC_DisableVendorCmd fail!\n"));
    AP_INIState.EnNvmeCmdMode = 1;
    // The tunnel over a bridge is carried in CDBs too, so the same fault stops its enable and its
    // read.
    EXPECT_EQ(VC_EnableVendorCmd(2, 0), VC_FAIL);
    b = RamBlock(0xD1);
    EXPECT_EQ(VC_VendorCmd(2, b.data(), 4096, data.data(), 1, 1, 0, 0), 0);

    // The tunnel over a bridge: a refused download (status code 2) fails.
    TraceCapture t2;
    b = RamBlock(0x87);
    // The tunnel setting is still on from the steps above, and port 1 has no fault and was never
    // enabled. The CDB itself gets through, so the failure must come from the drive's status being
    // passed back up through the bridge.
    EXPECT_EQ(VC_VendorCmd(1, b.data(), 4096, data.data(), 1, 0, 4096, 0), 0) << "JMS583, channel closed";
    EXPECT_TRUE(t2.Contains("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n"));
}
