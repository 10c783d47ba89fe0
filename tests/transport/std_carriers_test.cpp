// The standard commands per carrier kind on the simulated drives, the port
// carrier-kind query, and the carriers being made again when the port record
// or the settings change.
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_carriers.h"
#include "qdlib/transport/std_commands.h"
#include "tests/transport/transport_fixture.h"

#include <thread>

using namespace qd;
using namespace qd::test;
using qd::transport::CarrierKind;
using qd::transport::PortCarrierKind;
using qd::transport::PortStdCarrier;
using qd::transport::StdCarrierBuilds;
using qd::transport::StdCarrierKind;
using qd::transport::StdRole;

namespace {

enum Cmd {
    Id,
    Win10Id,
    LogPage,
    Log,
    Inquiry,
    ReadCap,
    Tur,
    DiskCap,
    Flush,
    Write,
    Read,
    Sanitize,
    Dsm,
    kCmds
};
const char* const kCmdNames[kCmds] = {
    "Identify",     "Win10Identify", "GetLogPage",       "GetLog", "Inquiry",
    "ReadCapacity", "TestUnitReady", "DiskCapacity",     "Flush",  "WriteSectors",
    "ReadSectors",  "Sanitize",      "DataSetManagement"};

constexpr uint32_t kLba = 64;
constexpr uint16_t kSectors = 8;

int RunCommand(Cmd c, uint8_t port, std::vector<uint8_t>& buf) {
    uint64_t blocks = 0;
    uint32_t length = 0;
    std::array<uint8_t, 16> range{};
    range[8] = 8; // 8 blocks at LBA 0
    switch (c) {
    case Id:
        return VC_STD_Identify(port, buf.data(), 1);
    case Win10Id:
        return VC_STD_Win10_NVMe_Identify(port, buf.data(), 1);
    case LogPage:
        return VC_STD_GetLogPage(port, buf.data(), 0x02, 128);
    case Log:
        return VC_STD_GetLog(port, buf.data(), 0x02);
    case Inquiry:
        return VC_STD_Inquiry(port, buf.data());
    case ReadCap:
        return VC_STD_ReadCapacity(port, buf.data(), 1);
    case Tur:
        return VC_STD_TestUnitReady(port, buf.data());
    case DiskCap: {
        const int r = VC_STD_DiskCapacity(port, &blocks, &length);
        if (r == 1) {
            EXPECT_EQ(blocks * length, 64ull * 1024 * 1024);
        }
        return r;
    }
    case Flush:
        return VC_STD_Flush(port);
    case Write:
        return VC_STD_WriteSectors(port, buf.data(), kSectors, kLba, 0);
    case Read:
        return VC_STD_ReadSectors(port, buf.data(), kSectors, kLba, 0);
    case Sanitize:
        return VC_STD_Sanitize(port, 2);
    case Dsm:
        return VC_STD_DataSetManagement(port, range.data(), 4, 1);
    default:
        return -1;
    }
}

struct KindCase {
    const char* name;
    uint8_t port;
    bool bridge, native, vmd;
    CHIP_TYPE chip;
    CarrierKind kind;
    std::array<int, kCmds> results;
    const char* serial; // Identify's serial number, nullptr: the buffer untouched
    bool moves;         // written sectors come back
};

// clang-format off
const KindCase kKinds[] = {
    //                                                                   Id W10 LP  L Inq RC TUR Cap Fl  Wr Rd San DSM
    {"native", 0, false, true, false, CHIP_TYPE_NONE, CarrierKind::Native, {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2}, "SN-Native", true},
    {"vmd", 0, false, true, true, CHIP_TYPE_NONE, CarrierKind::NativeVmd,  {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2}, "SN-Native", true},
    {"jms583", 1, true, false, false, CHIP_TYPE_JM583, CarrierKind::Jms583, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "SN-JMS583", true},
    {"asm2362", 2, true, false, false, CHIP_TYPE_ASM2362, CarrierKind::Asm2362, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "SN-ASM2362", true},
    {"rtl9210", 3, true, false, false, CHIP_TYPE_RTL9210, CarrierKind::Rtl9210, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "SN-RTL9210", true},
    // A bridged port the probe found no chip on: the SCSI commands go out,
    // the bridge's NVMe commands answer 1 without a word sent.
    {"bridge?", 1, true, false, false, CHIP_TYPE_NONE, CarrierKind::BridgeUnknown, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr, false},
    // Neither flag: the native-only Identify still reaches the node
    // natively, VC_STD_GetLog goes to the bridge functions (nothing sent).
    {"none", 0, false, false, false, CHIP_TYPE_NONE, CarrierKind::None, {2, 1, 2, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, nullptr, false},
};
// clang-format on

} // namespace

TEST(StdCarriers, EveryStandardCommandOnEveryCarrierKind) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        TransportWorld w;
        AP_Instance[k.port].bUsbBridge = k.bridge;
        AP_Instance[k.port].bNativeNVMe = k.native;
        AP_Instance[k.port].ucBridgeChip = k.chip;
        AP_INIState.EnNvmeIntelVMDCmd = k.vmd;
        EXPECT_EQ(PortCarrierKind(k.port), k.kind);
        TraceCapture trace;
        for (int c = 0; c < kCmds; ++c) {
            SCOPED_TRACE(kCmdNames[c]);
            std::vector<uint8_t> buf(4096, 0xEE);
            if (c == Write)
                for (size_t i = 0; i < buf.size(); ++i)
                    buf[i] = static_cast<uint8_t>(i * 7 + k.port);
            EXPECT_EQ(RunCommand(static_cast<Cmd>(c), k.port, buf), k.results[c]);
            if (c == Id) {
                if (k.serial) {
                    EXPECT_EQ(Text(buf, 4, std::strlen(k.serial)), k.serial);
                } else {
                    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE)) << "nothing came back";
                }
            }
            if (c == Read && k.moves) {
                for (size_t i = 0; i < buf.size(); ++i)
                    ASSERT_EQ(buf[i], static_cast<uint8_t>(i * 7 + k.port)) << "byte " << i;
            } else if (c == Read && k.results[c] == 1) {
                EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE)) << "nothing came back";
            }
        }
        // Only the RST/VMD form traces its Identify as such.
        EXPECT_EQ(trace.Contains("######### - EnNvmeIntelVMDCmd VC_STD_Win10_NVMe_Identify!\n"), k.vmd);
        // NVMe commands on the native node: the native kinds' two Identify and
        // two log reads (sectors move as raw I/O), else only the native-only
        // Identify where it succeeded.
        size_t nativeCommands = 0;
        for (const auto& wc : w.wire->Commands())
            nativeCommands += wc.path.rfind(w.nativePath, 0) == 0;
        EXPECT_EQ(nativeCommands, k.native ? 4u : k.results[Win10Id] == 1 ? 1u : 0u);
    }
}

// The RST/VMD form reads the whole log page whatever word count is asked;
// the inbox form of VC_STD_GetLog is used on a VMD port too.
TEST(StdCarriers, VmdLogPagesAskTheWholePageAndGetLogStaysInbox) {
    TransportWorld w;
    AP_INIState.EnNvmeIntelVMDCmd = 1;
    std::vector<uint8_t> buf(4096, 0);
    TraceCapture trace;
    ASSERT_EQ(VC_STD_GetLogPage(0, buf.data(), 0x02, 16), 1);
    EXPECT_EQ((w.wire->Commands().back().cmd.cdw10 >> 16) & 0xFFF, 0x3FFu);
    EXPECT_TRUE(trace.Contains("NVMeData.Payload.Cmd.u.GETLOGPAGE.CDW10 = 0x3ff0002\r\n"));
    trace.Clear();
    ASSERT_EQ(VC_STD_GetLog(0, buf.data(), 0x02), 1);
    EXPECT_FALSE(trace.Contains("GETLOGPAGE")) << trace.All();
    EXPECT_TRUE(trace.Contains("ProtocolDataOffset: 8\n"));
}

TEST(StdCarriers, PortCarrierKindReadsTheRecordAndTheSetting) {
    struct Case {
        bool bridge, native, vmd;
        uint8_t chip;
        CarrierKind kind;
    };
    const Case cases[] = {
        {false, false, false, CHIP_TYPE_NONE, CarrierKind::None},
        {false, false, true, CHIP_TYPE_JM583, CarrierKind::None},
        {false, true, false, CHIP_TYPE_NONE, CarrierKind::Native},
        {false, true, true, CHIP_TYPE_NONE, CarrierKind::NativeVmd},
        {true, false, false, CHIP_TYPE_JM583, CarrierKind::Jms583},
        {true, false, true, CHIP_TYPE_ASM2362, CarrierKind::Asm2362},
        {true, false, false, CHIP_TYPE_RTL9210, CarrierKind::Rtl9210},
        {true, false, false, CHIP_TYPE_NONE, CarrierKind::BridgeUnknown},
        {true, false, false, 9, CarrierKind::BridgeUnknown},
        {true, true, false, CHIP_TYPE_JM583, CarrierKind::Native}, // as the vendor transaction takes it
    };
    TransportWorld w;
    for (const Case& c : cases) {
        AP_Instance[7].bUsbBridge = c.bridge;
        AP_Instance[7].bNativeNVMe = c.native;
        AP_Instance[7].ucBridgeChip = c.chip;
        AP_INIState.EnNvmeIntelVMDCmd = c.vmd;
        EXPECT_EQ(PortCarrierKind(7), c.kind)
            << c.bridge << c.native << c.vmd << int(c.chip) << " " << CarrierKindName(PortCarrierKind(7));
    }
    EXPECT_EQ(PortCarrierKind(MAX_PORTS), CarrierKind::None);
    EXPECT_STREQ(CarrierKindName(CarrierKind::NativeVmd), "vmd");
}

// A port with both flags (no program makes one): the bridge carries the
// standard commands, VC_STD_GetLog alone goes native.
TEST(StdCarriers, BothFlagsTakeTheBridgeFirstExceptForGetLog) {
    TransportWorld w;
    AP_Instance[1].bNativeNVMe = 1;
    EXPECT_EQ(PortStdCarrier(1)->Kind(), StdCarrierKind::Bridge);
    EXPECT_EQ(PortStdCarrier(1, StdRole::Log)->Kind(), StdCarrierKind::Native);
    EXPECT_EQ(PortStdCarrier(1, StdRole::NativeForm)->Kind(), StdCarrierKind::Native);
    std::vector<uint8_t> buf(4096, 0);
    ASSERT_EQ(VC_STD_Identify(1, buf.data(), 1), 1);
    EXPECT_EQ(Text(buf, 4, 9), "SN-JMS583");
    TraceCapture trace;
    VC_STD_GetLog(1, buf.data(), 0x02);
    EXPECT_TRUE(trace.Contains("devPhyFileName ")) << "the native form's line";
}

TEST(StdCarriers, ACarrierIsMadeOnceAndAgainOnlyWhenTheRecordOrSettingsChange) {
    TransportWorld w;
    std::vector<uint8_t> buf(4096, 0);
    constexpr uint8_t kPort = 0;
    ASSERT_EQ(VC_STD_Identify(kPort, buf.data(), 1), 1);
    const uint64_t made = StdCarrierBuilds(kPort);
    ASSERT_EQ(PortStdCarrier(kPort)->Kind(), StdCarrierKind::Native);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(VC_STD_GetLog(kPort, buf.data(), 0x02), 1);
    EXPECT_EQ(StdCarrierBuilds(kPort), made) << "kept while nothing changed";
    const auto held = PortStdCarrier(kPort);

    struct Step {
        const char* what;
        std::function<void()> change;
        StdCarrierKind kind;
    };
    const Step steps[] = {
        {"VMD on", [] { AP_INIState.EnNvmeIntelVMDCmd = 1; }, StdCarrierKind::NativeVmd},
        {"VMD off", [] { AP_INIState.EnNvmeIntelVMDCmd = 0; }, StdCarrierKind::Native},
        {"native off", [] { AP_Instance[kPort].bNativeNVMe = 0; }, StdCarrierKind::None},
        {"bridge on", [] { AP_Instance[kPort].bUsbBridge = 1; }, StdCarrierKind::Bridge},
        {"bridge off, native on",
         [] {
             AP_Instance[kPort].bUsbBridge = 0;
             AP_Instance[kPort].bNativeNVMe = 1;
         },
         StdCarrierKind::Native},
    };
    uint64_t expected = made;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(PortStdCarrier(kPort)->Kind(), s.kind);
        EXPECT_EQ(StdCarrierBuilds(kPort), ++expected);
        PortStdCarrier(kPort);
        EXPECT_EQ(StdCarrierBuilds(kPort), expected);
    }
    // The chip is not the standard carrier's business (the bridge functions
    // read it): no remake.
    AP_Instance[kPort].ucBridgeChip = CHIP_TYPE_RTL9210;
    PortStdCarrier(kPort);
    EXPECT_EQ(StdCarrierBuilds(kPort), expected);
    EXPECT_EQ(held->Kind(), StdCarrierKind::Native) << "a carrier held stays valid";

    // Other native routines installed: made again with them.
    qd::transport::NativeNvmeCarrier fake = qd::transport::DefaultNativeNvmeCarrier();
    fake.Windows10NVMeIdentify = [](const std::string&, uint8_t* b, uint8_t) {
        b[0] = 0x5A;
        return true;
    };
    const auto previous = qd::transport::SetNativeNvmeCarrier(fake);
    EXPECT_EQ(VC_STD_Identify(kPort, buf.data(), 1), 1);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(StdCarrierBuilds(kPort), ++expected);
    qd::transport::SetNativeNvmeCarrier(previous);
    ASSERT_EQ(VC_STD_Identify(kPort, buf.data(), 1), 1);
    EXPECT_EQ(Text(buf, 4, 9), "SN-Native");
}

// The carriers are made again (other native routines installed) while
// other threads send commands on their ports: every call sees one carrier
// whole (run under the sanitizers).
TEST(StdCarriers, CarriersAreMadeAgainWhileOtherThreadsSendCommands) {
    TransportWorld w;
    std::atomic<int> wrong{0};
    std::vector<std::thread> users;
    for (uint8_t port : {0, 1, 2, 3})
        users.emplace_back([&, port] {
            std::vector<uint8_t> buf(4096, 0);
            for (int i = 0; i < 20; ++i)
                if (VC_STD_Identify(port, buf.data(), 1) != 1) ++wrong;
        });
    const uint64_t before = StdCarrierBuilds(0);
    for (int i = 0; i < 50; ++i)
        qd::transport::SetNativeNvmeCarrier(qd::transport::DefaultNativeNvmeCarrier());
    for (auto& t : users)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    PortStdCarrier(0);
    EXPECT_GT(StdCarrierBuilds(0), before);
}
