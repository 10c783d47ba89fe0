// The vendor channel's carriers on the simulated drives: per carrier what the
// drive receives (block, written data) against a reference that enciphers
// the whole block, the data coming back, and the carrier of a port following
// its record and the settings.
#include "qdlib/transport/vendor_carriers.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

#include <algorithm>

using namespace qd;
using namespace qd::test;
using qd::transport::PortVendorCarrier;
using qd::transport::VendorPhaseBytes;
using qd::transport::VendorTunnel;

namespace {

constexpr uint32_t kAddress = 0x00840000;

std::vector<uint8_t> RamBlock(uint8_t code) {
    auto b = VendorBlock(code);
    PutBe32(&b[4], kAddress);
    return b;
}

// Every data-out payload a drive received: native admin commands from the
// recording storage, bridge CDBs from a handler in front of the bridge.
class Received {
  public:
    Received(TransportWorld& w, CHIP_TYPE chip) : w_(w), chip_(chip) {
        if (chip == CHIP_TYPE_NONE) return;
        auto drive = w.drives.drives.at(chip);
        auto model = drive->Model();
        drive->SetScsiHandler([this, model](const platform::ScsiCommand& c) {
            if (c.direction == platform::DataDirection::Out) {
                std::lock_guard lock(mu_);
                scsi_.emplace_back(c.data.begin(), c.data.end());
            }
            return model->Scsi(c, {});
        });
    }
    ~Received() {
        if (chip_ != CHIP_TYPE_NONE) w_.drives.drives.at(chip_)->SetScsiHandler(nullptr);
    }
    void Clear() {
        w_.wire->Clear();
        std::lock_guard lock(mu_);
        scsi_.clear();
    }
    std::vector<std::vector<uint8_t>> Payloads() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : w_.wire->Commands())
            if (c.cmd.direction == platform::DataDirection::Out) out.push_back(c.data);
        std::lock_guard lock(mu_);
        out.insert(out.end(), scsi_.begin(), scsi_.end());
        return out;
    }
    // How many payloads hold exactly `expect`.
    size_t Count(const std::vector<uint8_t>& expect) {
        auto all = Payloads();
        return static_cast<size_t>(std::count(all.begin(), all.end(), expect));
    }

  private:
    TransportWorld& w_;
    CHIP_TYPE chip_;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> scsi_;
};

// `bytes` of `head`, zero-padded to `size`.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& head, size_t bytes, size_t size) {
    std::vector<uint8_t> v(size, 0);
    std::copy_n(head.begin(), std::min(bytes, size), v.begin());
    return v;
}

struct CarrierCase {
    const char* name;
    uint8_t port;
    CHIP_TYPE chip;
    bool tunnel;
    bool vmd;
    uint32_t blockLength;
    uint32_t blockPayload; // size of the block phase's transfer
    uint32_t blockSent;    // bytes of the block in it
    bool tunnelData;       // data phases move 4,096 bytes
};

// Port 0 the native drive; 1..3 JMS583, ASM2362, RTL9210.
const CarrierCase kCarriers[] = {
    {"inbox", 0, CHIP_TYPE_NONE, false, false, 16, 512, 16, false},
    {"inbox 4096-byte block", 0, CHIP_TYPE_NONE, false, false, 4096, 512, 512, false},
    {"rst/vmd", 0, CHIP_TYPE_NONE, false, true, 16, 512, 16, false},
    {"jms583", 1, CHIP_TYPE_JM583, false, false, 16, 512, 512, false},
    {"asm2362", 2, CHIP_TYPE_ASM2362, false, false, 16, 512, 512, false},
    {"rtl9210", 3, CHIP_TYPE_RTL9210, false, false, 16, 128, 128, false},
    {"tunnel native", 0, CHIP_TYPE_NONE, true, false, 4096, 4096, 4096, true},
    {"tunnel jms583", 1, CHIP_TYPE_JM583, true, false, 4096, 4096, 4096, true},
    {"tunnel asm2362", 2, CHIP_TYPE_ASM2362, true, false, 4096, 4096, 4096, true},
    {"tunnel rtl9210", 3, CHIP_TYPE_RTL9210, true, false, 4096, 4096, 4096, true},
};

enum class Op { BlockOnly, Write, Read };

} // namespace

// Per carrier, block-only, data write and data read, plain and under the
// device key: the drive receives the block and the data exactly as when the
// whole block is enciphered, the caller's block holds the enciphered bytes
// that were sent and plain ones past them, and the data lands and comes back.
TEST(VendorCarrier, EachCarrierSendsWhatAWholeBlockEncipherSends) {
    for (const CarrierCase& c : kCarriers) {
        for (AES_MODE mode : {AES_MODE_OFF, AES_MODE_DEVICE_KEY}) {
            for (Op op : {Op::BlockOnly, Op::Write, Op::Read}) {
                SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + " op " +
                             std::to_string(static_cast<int>(op)));
                TransportWorld w;
                AP_INIState.EnNvmeCmdMode = c.tunnel;
                AP_INIState.EnNvmeIntelVMDCmd = c.vmd;
                w.SetSecurity(c.port, c.chip, mode);
                ASSERT_EQ(VC_EnableVendorCmd(c.port, 1), VC_OK);
                const bool ciphered = mode == AES_MODE_DEVICE_KEY;
                const auto data = Pattern(1024, static_cast<uint8_t>(0x40 + c.port));
                const uint32_t sectors = op == Op::BlockOnly ? 0 : 2;
                const uint32_t capacity = c.tunnel ? 4096 : 0;
                if (op == Op::Read) {
                    ASSERT_TRUE(w.Controller(c.chip).Ram().Write(kAddress, data));
                }

                Received got(w, c.chip);
                got.Clear();
                const uint8_t code = op == Op::Write ? 0x87 : c.tunnel ? 0xD1 : 0x86;
                auto block = RamBlock(code);
                const auto plain = block;
                auto whole = plain; // the reference: all 4,096 bytes enciphered
                if (ciphered)
                    VendorChannelCipher(whole.data(), 4096, AP_Instance[c.port].aAESKey, CIPHER_ENCRYPT);
                std::vector<uint8_t> buf = op == Op::Write ? data : std::vector<uint8_t>(4096, 0xEE);
                ASSERT_EQ(VC_VendorCmd(c.port, block.data(), c.blockLength, buf.data(), sectors,
                                       op == Op::Read, capacity, 1),
                          1);

                EXPECT_EQ(got.Count(Padded(whole, c.blockSent, c.blockPayload)), 1u)
                    << "the block on the wire";
                const size_t enciphered = ciphered ? (c.blockSent + 15) / 16 * 16 : 0;
                EXPECT_TRUE(std::equal(block.begin(), block.begin() + enciphered, whole.begin()))
                    << "the block buffer holds what was sent";
                EXPECT_TRUE(std::equal(block.begin() + enciphered, block.end(), plain.begin() + enciphered))
                    << "nothing past what was sent is enciphered";

                if (op == Op::Write) {
                    auto wire = data;
                    if (ciphered)
                        VendorChannelCipher(wire.data(), 1024, AP_Instance[c.port].aAESKey, CIPHER_ENCRYPT);
                    EXPECT_EQ(got.Count(Padded(wire, 1024, c.tunnelData ? 4096 : 1024)), 1u)
                        << "the data on the wire";
                    EXPECT_EQ(buf, data) << "the caller's data stays plain";
                    EXPECT_EQ(w.Ram(kAddress, 1024, c.chip), data);
                } else if (op == Op::Read) {
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
                    EXPECT_EQ(buf[2000] == 0xEE, !c.tunnelData) << "the tunnel fills 4,096 bytes";
                } else {
                    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE)) << "no data phase";
                }
            }
        }
    }
}

// Written data is enciphered into a buffer kept between transactions: a
// smaller write after a larger one sends only its own bytes, and neither
// touches the caller's data.
TEST(VendorCarrier, ReusedWorkBufferSendsOnlyEachWritesOwnBytes) {
    TransportWorld w;
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
    ASSERT_EQ(VC_EnableVendorCmd(0, 1), VC_OK);
    for (uint32_t sectors : {8u, 1u, 3u}) {
        SCOPED_TRACE(sectors);
        const auto data = Pattern(sectors * 512, static_cast<uint8_t>(sectors));
        auto sent = data;
        auto b = RamBlock(0x87);
        w.wire->Clear();
        ASSERT_EQ(VC_VendorCmd(0, b.data(), 16, sent.data(), sectors, 0, 0, 1), 1);
        EXPECT_EQ(sent, data);
        EXPECT_EQ(w.Ram(kAddress, data.size()), data);
        auto wire = data;
        VendorChannelCipher(wire.data(), static_cast<uint32_t>(wire.size()), AP_Instance[0].aAESKey,
                            CIPHER_ENCRYPT);
        const auto all = w.wire->Commands();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().data, wire);
    }
}

// The carrier follows what chooses it: the settings and the port record,
// flipped between calls; unchanged, the port keeps the carrier it has.
TEST(VendorCarrier, PortCarrierIsRemadeWhenItsChoiceChanges) {
    TransportWorld w;
    const auto first = PortVendorCarrier(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(PortVendorCarrier(0), first) << "kept while nothing changes";
    EXPECT_FALSE(VendorTunnel(0));
    EXPECT_EQ(VendorPhaseBytes(0), 0u);
    EXPECT_EQ(first->BlockBytes(16), 16u);

    // The tunnel setting.
    AP_INIState.EnNvmeCmdMode = 1;
    const auto tunnel = PortVendorCarrier(0);
    EXPECT_NE(tunnel, first);
    EXPECT_TRUE(VendorTunnel(0));
    EXPECT_EQ(VendorPhaseBytes(0), 4096u);
    EXPECT_EQ(tunnel->BlockBytes(16), 4096u);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    EXPECT_EQ(w.wire->Commands().back().cmd.opcode, 0x11) << "enabled through the tunnel";
    AP_INIState.EnNvmeCmdMode = 0;
    EXPECT_FALSE(VendorTunnel(0));

    // The RST/VMD setting: its enable carries CDW10 1, the inbox form 0.
    for (uint8_t vmd : {1, 0}) {
        AP_INIState.EnNvmeIntelVMDCmd = vmd;
        w.wire->Clear();
        ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
        ASSERT_FALSE(w.wire->Commands().empty());
        EXPECT_EQ(w.wire->Commands().back().cmd.cdw10, vmd ? 1u : 0u);
    }

    // The port record: native, then no carrier, then a bridge.
    AP_Instance[0].bNativeNVMe = 0;
    EXPECT_EQ(VC_EnableVendorCmd(0, 0), VC_NO_TRANSPORT);
    EXPECT_EQ(PortVendorCarrier(0)->BlockBytes(16), 0u);
    w.SetPort(0, w.drives.paths.at(CHIP_TYPE_RTL9210), CHIP_TYPE_RTL9210);
    EXPECT_EQ(PortVendorCarrier(0)->BlockBytes(16), 128u);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    EXPECT_TRUE(w.Controller(CHIP_TYPE_RTL9210).ChannelOpen());
    // The chip alone changes (a port remapped to another bridge).
    w.SetPort(0, w.drives.paths.at(CHIP_TYPE_JM583), CHIP_TYPE_JM583);
    EXPECT_EQ(PortVendorCarrier(0)->BlockBytes(16), 512u);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    EXPECT_TRUE(w.Controller(CHIP_TYPE_JM583).ChannelOpen());
    EXPECT_EQ(VC_DisableVendorCmd(0), VC_OK);
    EXPECT_FALSE(w.Controller(CHIP_TYPE_JM583).ChannelOpen());
    EXPECT_FALSE(PortVendorCarrier(MAX_PORTS)) << "no such port";
}

// The carrier a transaction uses is the port's current one; a carrier made
// for a choice before is taken again, and one held across a change stays
// usable.
TEST(VendorCarrier, CurrentCarrierIsThePortsAndOutlivesAChange) {
    TransportWorld w;
    const transport::VendorCarrier* native = transport::CurrentVendorCarrier(0);
    ASSERT_TRUE(native);
    EXPECT_EQ(native, PortVendorCarrier(0).get());
    AP_INIState.EnNvmeCmdMode = 1;
    const transport::VendorCarrier* tunnel = transport::CurrentVendorCarrier(0);
    EXPECT_NE(tunnel, native);
    EXPECT_EQ(tunnel, PortVendorCarrier(0).get());
    EXPECT_EQ(native->BlockBytes(16), 16u) << "the native carrier is still whole";
    AP_INIState.EnNvmeCmdMode = 0;
    EXPECT_EQ(transport::CurrentVendorCarrier(0), native) << "taken again for its choice";
    w.SetPort(0, w.drives.paths.at(CHIP_TYPE_RTL9210), CHIP_TYPE_RTL9210);
    EXPECT_EQ(transport::CurrentVendorCarrier(0)->BlockBytes(16), 128u);
    EXPECT_EQ(transport::CurrentVendorCarrier(1), PortVendorCarrier(1).get()) << "each port its own";
    EXPECT_NE(transport::CurrentVendorCarrier(1), transport::CurrentVendorCarrier(0));
    EXPECT_EQ(transport::CurrentVendorCarrier(MAX_PORTS), nullptr) << "no such port";
}

// Tunnel over a port with no carrier: the commands count as tunnelled (the
// procedures take their tunnel forms) but nothing is sent or refused.
TEST(VendorCarrier, TunnelWithoutCarrierSendsNothingAndRefusesNothing) {
    TransportWorld w;
    constexpr uint8_t kBare = 9;
    AP_INIState.EnNvmeCmdMode = 1;
    EXPECT_TRUE(VendorTunnel(kBare));
    w.SetSecurity(kBare, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
    std::vector<uint8_t> data(64 * 512, 3);
    auto b = RamBlock(0x87);
    EXPECT_EQ(VC_VendorCmd(kBare, b.data(), 4096, data.data(), 64, 0, 4096, 1), 1);
    EXPECT_EQ(b, RamBlock(0x87)) << "nothing sent, nothing enciphered";
    EXPECT_TRUE(w.wire->Commands().empty());
    // With a carrier below it the same phase does not fit.
    TraceCapture trace;
    EXPECT_EQ(VC_VendorCmd(0, b.data(), 4096, data.data(), 64, 0, 4096, 0), 0);
    EXPECT_TRUE(trace.Contains("######### - VC_VendorCmd - 64 sectors do not fit one tunnel phase!\n"));
    EXPECT_TRUE(w.wire->Commands().empty());
}

// The procedures ask the carrier (VendorPhaseBytes) where the settings flag
// [Setting] EnNvmeCmdMode is the rule: the two agree for every carrier kind,
// chip, RST/VMD form and mode.
TEST(VendorCarrier, PhaseBytesAgreeWithTheTunnelSettingForEveryCarrier) {
    TransportWorld w;
    struct Port {
        const char* name;
        uint8_t native, bridge, chip;
    };
    const Port ports[] = {{"none", 0, 0, CHIP_TYPE_NONE},
                          {"native", 1, 0, CHIP_TYPE_NONE},
                          {"JMS583", 0, 1, CHIP_TYPE_JM583},
                          {"ASM2362", 0, 1, CHIP_TYPE_ASM2362},
                          {"RTL9210", 0, 1, CHIP_TYPE_RTL9210},
                          {"unknown bridge", 0, 1, 7}};
    for (const Port& p : ports)
        for (uint8_t mode : {0, 1, 2})
            for (uint8_t vmd : {0, 1}) {
                SCOPED_TRACE(std::string(p.name) + " mode " + std::to_string(mode) + " vmd " + std::to_string(vmd));
                AP_Instance[3].bNativeNVMe = p.native;
                AP_Instance[3].bUsbBridge = p.bridge;
                AP_Instance[3].ucBridgeChip = p.chip;
                AP_INIState.EnNvmeCmdMode = mode;
                AP_INIState.EnNvmeIntelVMDCmd = vmd;
                EXPECT_EQ(VendorPhaseBytes(3) != 0, mode != 0);
                EXPECT_EQ(VendorTunnel(3), mode != 0);
            }
}
