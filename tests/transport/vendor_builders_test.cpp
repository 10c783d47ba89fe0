// Every command builder: its block bytes, data phase, tunnel code and
// protection as they reach the drive, and the builders' own rules.
#include "qdlib/transport/vendor_builders.h"

#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/transport/transport_fixture.h"

#include <functional>

using namespace qd;
using namespace qd::test;

namespace {

// Checks the vendor command builders by what they put on the wire, trace and return. Table holds
// sample calls with the expected block bytes and data phase, and three tests walk it: over the
// vendor channel, over the tunnel, and with a device key. For each row RunBuilder empties the
// recording, makes the call and keeps the vendor phases, so that entry 0 is the command block and
// entry 1, if present, the data phase. Where a test needs the drive to take a code, it adds a stub
// handler first. The remaining tests cover single rules, such as scrambling and failures.
std::string Hex(const std::vector<uint8_t>& v, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n && i < v.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", v[i]);
        s += b;
    }
    return s;
}

enum class Dir { None, In, Out };

// One builder call and what it must send. Bytes 0 and 1 of the block are the magic, byte 2 is the
// command code and the parameters start at byte 3, high byte first but not always in the order of
// the call: WriteRam passes 0x00840000, 3, 4 and sends 00840000 04 03.
struct Golden {
    const char* name;
    // d is the data buffer shared by all rows. ClearSmartAttr and FlashDiagnostic ignore it and
    // yet have a data phase, for which the builder finds the memory itself.
    std::function<uint8_t(uint8_t* d)> call;
    const char* block; // bytes from 0 on, hex; the rest of the first 24 bytes is zero
    Dir dir;
    // Compared with cdw15 of the data phase as the count itself, not the count less one. Rows
    // without a data phase are not checked for it.
    uint32_t sectors;
    // In the tunnel this value takes the place of byte 2 of the block: ReadRam sends 0x86 on the
    // vendor channel and 0xD1 in the tunnel.
    int tunnelCode; // -1: the same code
    // Whether the block must leave enciphered when the port is in device-key mode.
    bool protect;
};

const std::vector<Golden>& Table() {
    // Static, so that the lambdas can use them without a capture and they outlive each call.
    // GetReturn writes to status besides d, GetReg to regs instead of d.
    static uint8_t status = 0;
    static uint8_t regs[16];
    static const std::vector<Golden> t = {
        {"JumpToPRAM", [](uint8_t*) { return VC_LDR_CmdJumpToPRAM(0, 0x03); }, "ffe58203", Dir::None, 0, -1,
         false},
        {"JumpToROM", [](uint8_t*) { return VC_LDR_CmdJumpToROM(0, 0x5A, 1); }, "ffe5835a", Dir::None, 0, -1,
         true},
        {"GetReg", [](uint8_t*) { return VC_LDR_CmdGetReg(0, 0x40001000, regs); }, "ffe58440001000", Dir::In,
         1, 0xD0, false},
        {"WriteRam", [](uint8_t* d) { return VC_LDR_CmdWriteRam(0, d, 2, 0x00840000, 3, 4); },
         "ffe58700008400000403", Dir::Out, 2, -1, false},
        {"WriteRamRsa", [](uint8_t* d) { return VC_LDR_CmdWriteRamRsa(0, d, 0x20001000, 3, 0, 0x02); },
         "ffe5870220001000", Dir::Out, 3, -1, false},
        {"ReadRam", [](uint8_t* d) { return VC_LDR_CmdReadRam(0, d, 2, 0x00840000, 1); }, "ffe5860000840000",
         Dir::In, 2, 0xD1, true},
        {"InitGDP", [](uint8_t* d) { return VC_GDP_CmdInitGDP(0, d, 4); }, "ffe511", Dir::Out, 4, -1, false},
        {"InitGDP_4D", [](uint8_t* d) { return VC_GDP_CmdInitGDP_4D(0, d, 4); }, "ffe54d", Dir::Out, 4, -1,
         false},
        {"GetReturn", [](uint8_t* d) { return VC_GDP_CmdGetReturn(0, &status, d); }, "ffe500", Dir::In, 1,
         0xD2, false},
        {"ReadFlashID", [](uint8_t* d) { return VC_GDP_CmdReadFlashID(0, 2, 1, d, 1); }, "ffe5880201",
         Dir::In, 1, 0xD8, false},
        {"BDL_Test 53", [](uint8_t* d) { return VC_GDP_BDL_Test(0, d, 0x11223344u, uint8_t{5}); },
         "ffe5531122334405", Dir::Out, 8, -1, false},
        {"BDL_Test 58", [](uint8_t* d) { return VC_GDP_BDL_Test(0, d, uint8_t{6}); }, "ffe55806", Dir::Out, 4,
         -1, false},
        {"LCDL_Test",
         [](uint8_t* d) { return VC_GDP_LCDL_Test(0, 0xA1, d, 0xB2, 0x01020304, 0x05060708, 0xC3); },
         "ffe554a1b20102030405060708c3", Dir::Out, 4, -1, false},
        {"VREF_Test",
         [](uint8_t* d) { return VC_GDP_Cmd_VREF_Test(0, 0xA1, d, 0xB2, 0x01020304, 0x05060708); },
         "ffe557b2a10102030405060708", Dir::Out, 1, -1, false},
        {"Get_Result", [](uint8_t* d) { return VC_GDP_Cmd_Get_Result(0, d, 0x07, 2); }, "ffe55607", Dir::In,
         2, 0xDF, false},
        {"ZQ_Calibration", [](uint8_t* d) { return VC_GDP_ZQ_Calibration(0, 0x01, d); }, "ffe55501", Dir::In,
         1, 0xDE, false},
        {"PageRead",
         [](uint8_t* d) {
             // The 8 after d is the sector count and shows in cdw15, not in the block. The last
             // three arguments, 1, 4 and 3, reach bytes 12 to 14 as 04 01 03: the first two change
             // places.
             return VC_GDP_CmdPageRead(0, 1, 2, 0x0123, 0x0456, 0x07, 0x01, 0x02, d, 8, 1, 4, 0x03);
         },
         "ffe5890102012304560701020401 03", Dir::In, 8, 0xD9, false},
        {"PageWrite",
         [](uint8_t* d) {
             // This call has one argument more than PageRead, the 3 after the sector count. Byte
             // 10 is expected as 0x0d, where the PageRead row has the plain 0x01 it passes; the
             // other parameter bytes are the same.
             return VC_GDP_CmdPageWrite(0, 1, 2, 0x0123, 0x0456, 0x07, 0x01, 0x02, d, 8, 3, 1, 4, 0x03);
         },
         "ffe58a01020123045607 0d02040103", Dir::Out, 8, -1, false},
        {"PageWriteInterleave",
         [](uint8_t* d) {
             // Same arguments and same parameter bytes as PageRead, but another code and data
             // going to the drive.
             return VC_GDP_CmdPageWriteInterleave(0, 1, 2, 0x0123, 0x0456, 0x07, 0x01, 0x02, d, 8, 1, 4,
                                                  0x03);
         },
         "ffe54c0102012304560701020401 03", Dir::Out, 8, -1, false},
        {"EraseSPI", [](uint8_t*) { return VC_GDP_CmdEraseSPI(0, 0x02); }, "ffe50a02", Dir::None, 0, -1,
         false},
        {"WriteSPI", [](uint8_t* d) { return VC_GDP_CmdWriteSPI(0, d, 0x00010000, 0x00000800, 4); },
         "ffe50c000001000000000800", Dir::Out, 4, -1, false},
        {"BlockErase", [](uint8_t*) { return VC_GDP_CmdBlockErase(0, 3, 1, 0x0ABC, 1, 0); },
         "ffe58b03010abc0100", Dir::None, 0, -1, false},
        {"ScanDefectBad", [](uint8_t*) { return VC_GDP_CmdScanDefectBad(0, 0x02); }, "ffe50202", Dir::None, 0,
         -1, false},
        {"GetDefectBadTab", [](uint8_t* d) { return VC_GDP_CmdGetDefectBadTab(0, d, 8, 2, 4); }, "ffe5310402",
         Dir::In, 8, 0xD6, false},
        {"GetFlashModule", [](uint8_t* d) { return VC_GDP_CmdGetFlashModule(0, d, 1); }, "ffe505", Dir::In, 1,
         0xD3, false},
        {"GetCodeBlock", [](uint8_t* d) { return VC_GDP_CmdGetCodeBlock(0, d, 2); }, "ffe507", Dir::In, 2,
         0xD4, false},
        {"PreCheckCodeBlock", [](uint8_t*) { return VC_GDP_CmdPreCheckCodeBlock(0, 0x33, 1); }, "ffe53a0733",
         Dir::None, 0, -1, false},
        {"AutoDetect", [](uint8_t* d) { return VC_GDP_CmdAutoDetect(0, d, 1); }, "ffe53b", Dir::In, 1, 0xD5,
         false},
        {"FlashDiagnostic", [](uint8_t*) { return VC_GDP_CmdFlashDiagnostic(0, 0x09, 0x44); },
         "ffe52109000044", Dir::In, 1, 0xDB, false},
        {"ScanResultBlk", [](uint8_t*) { return VC_GDP_CmdScanResultBlk(0); }, "ffe5471201", Dir::None, 0, -1,
         false},
        {"GetResultBlk", [](uint8_t* d) { return VC_GDP_CmdGetResultBlk(0, d, 1); }, "ffe548", Dir::In, 1,
         0xDC, false},
        {"SwitchToLegacy", [](uint8_t* d) { return VC_GDP_CmdSwitchToLegacy(0, d); }, "ffe549", Dir::In, 1,
         0xE0, false},
        {"DramTest", [](uint8_t*) { return VC_GDP_CmdDramTest(0, 0x1234, 0x5678); }, "ffe54a12345678",
         Dir::None, 0, -1, false},
        {"CheckNandTime", [](uint8_t* d) { return VC_GDP_CmdCheckNandTime(0, 2, 0xA1, 0xB2, 0x0304, d); },
         "ffe54b02a1b20304", Dir::In, 1, -1, false},
        {"Pcie_LoopBack", [](uint8_t*) { return VC_GDP_CmdPcie_LoopBack(0); }, "ffe54e", Dir::None, 0, -1,
         false},
        {"ReadEfuse", [](uint8_t* d) { return VC_GDP_CmdReadEfuse(0, d, 1, 0x05); }, "ffe54f05", Dir::In, 1,
         0xDD, false},
        {"ReadVref", [](uint8_t* d) { return VC_GDP_CmdReadVref(0, d, 1, 2, 3, 4); }, "ffe5e401020304",
         Dir::In, 8, -1, false},
        {"ReadUID", [](uint8_t* d) { return VC_GDP_CmdReadUID(0, d, 1, 2, 3); }, "ffe514010203", Dir::In, 8,
         0xE1, false},
        {"CheckPMU", [](uint8_t* d) { return VC_GDP_CheckPMU(0, d, 0x07); }, "ffe5e207", Dir::In, 8, -1,
         false},
        {"GetLog", [](uint8_t* d) { return VC_GDP_GetLog(0, d, 2, 0x03); }, "ffe5e303", Dir::In, 2, -1,
         false},
        {"ChangeFlashID", [](uint8_t*) { return VC_GDP_ChangeFlashID(0, nullptr, 0x98, 0x3C, 0x95, 0x93); },
         "ffe55b983c9593", Dir::None, 0, -1, false},
        {"NandPowerOnOff", [](uint8_t*) { return VC_GDP_NandPowerOnOff(0, nullptr, 1); }, "ffe55a01",
         Dir::None, 0, -1, false},
        {"GetSORTStatus", [](uint8_t* d) { return VC_RDT_CmdGetSORTStatus(0, d, 1); }, "ffe53c0001", Dir::In,
         1, 0xF0, false},
        {"SYS_ReadPage",
         [](uint8_t* d) {
             // 0xA0B0C0D0 fills bytes 12 to 15 and the last argument, 4, is byte 16. The 0 before
             // it is the piece number; being zero, it cannot be told from the padding here.
             return VC_SYS_ReadPage(0, 1, 2, 0x0123, 0x0456, 0x03, 0x01, d, 8, 0xA0B0C0D0, 0, 4);
         },
         "ffe50401020123045603 0100a0b0c0d00400", Dir::In, 8, 0xC4, true},
        {"SYS_GetBadUnit", [](uint8_t* d) { return VC_SYS_GetBadUnit(0, d, 1, 0xA, 0xB, 0xC, 0xD); },
         "ffe5000a0b0d0c", Dir::In, 1, 0xC2, true},
        {"SYS_GetEraseCount", [](uint8_t* d) { return VC_SYS_GetEraseCount(0, d, 1, 0xA, 0xB, 0xC, 0xD); },
         "ffe5010a0b0d0c", Dir::In, 1, 0xC3, true},
        {"SYS_SetDeviceInfo", [](uint8_t* d) { return VC_SYS_SetDeviceInfo(0, d, 0x02); }, "ffe50502",
         Dir::Out, 1, -1, true},
        {"ClearSmartAttr", [](uint8_t*) { return VC_ClearSmartAttr(0); }, "ffe540", Dir::Out, 1, -1, true},
        {"PROC_SetSE", [](uint8_t* d) { return VC_PROC_SetSE(0, d); }, "ffe542", Dir::Out, 1, -1, true},
        // A 4,096-byte piece at byte 8,192: NUMD 1023, offset 2048 words.
        {"SYS_Download", [](uint8_t* d) { return VC_SYS_Download(0, d, 8, 1023, 2048); },
         "ffe544000003ff00000800", Dir::Out, 8, -1, false},
        {"SYS_Commit", [](uint8_t*) { return VC_SYS_Commit(0, 0, 1, 3); }, "ffe5450103", Dir::None, 0, -1,
         false},
    };
    return t;
}

// Turns a row's short hex text into the 48 digits that Hex gives for 24 bytes: spaces are dropped
// and zeros fill the end, so "ffe58203" becomes those 8 digits and 40 zeros. Table text must be in
// lower case, as Hex prints it.
std::string Expected(const char* hex) {
    std::string s;
    for (const char* p = hex; *p; ++p)
        if (*p != ' ') s += *p;
    s.resize(48, '0');
    return s;
}

// The vendor phases one builder call put on the wire.
std::vector<WireCommand> RunBuilder(TransportWorld& w, const Golden& g, std::vector<uint8_t>& data) {
    // Drops what earlier rows or the opening of the channel have sent, so that entry 0 of the
    // result belongs to this call.
    w.wire->Clear();
    // The builder's result is ignored: the callers judge the wire alone. Rows that read overwrite
    // the buffer for the rows after them, which does no harm, as the tests do not compare the
    // content of the data phase.
    g.call(data.data());
    std::vector<WireCommand> out;
    // Other opcodes in the recording are left out. The two literal values are the ones the tunnel
    // test expects: 0x11 for blocks and written data, 0x02 for data read.
    for (auto& c : w.wire->Commands())
        if (c.cmd.opcode == VC_OPC_WRITE || c.cmd.opcode == VC_OPC_READ || c.cmd.opcode == 0x11 ||
            c.cmd.opcode == 0x02)
            out.push_back(c);
    return out;
}

// The drive refuses codes its running firmware does not know; these tests
// look at the wire, so the native drive is taught to accept a code (with the
// given data phase) unless it already answers it, or in its place when
// `replace` is set (a real jump would close the channel under the next row).
void Accept(TransportWorld& w, uint8_t code, sim::VcPhase phase, bool replace = false) {
    auto& d = w.Controller().Dispatcher(FW_MODE_SYSTEM);
    if (d.Find(code) && !replace) return;
    // The stub reports success and leaves the request's data alone, so it suits tests that look at
    // the wire and not at the answer.
    d.Add(code, {phase, [](sim::NvmeController&, sim::VendorRequest&) { return qd::kNvmeOk; }});
}

sim::VcPhase PhaseOf(Dir dir) {
    return dir == Dir::In ? sim::VcPhase::Read : dir == Dir::Out ? sim::VcPhase::Write : sim::VcPhase::None;
}

struct BuilderWorld : TransportWorld {
    BuilderWorld() {
        // Some blocks are built from global records and not from arguments alone. ScanResultBlk is
        // given only the port, yet its byte 3 must be 0x12, the value set here. Changing these
        // settings can change expected bytes in Table.
        AP_RDT_Param.RDTSearchRange = 0x12;
        AP_INIState.InheritAnt = 1;
        AP_INIState.EnItem[16] = 1;
    }
    ~BuilderWorld() {
        AP_RDT_Param.RDTSearchRange = 0;
        AP_INIState.InheritAnt = 0;
        AP_INIState.EnItem[16] = 0;
    }
};

} // namespace

TEST(VendorBuilders, GoldenBlocksAndDataPhases) {
    BuilderWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    // 64 KB is far more than a row needs: the largest data phase is 8 sectors of 512 bytes, 4096
    // in all.
    std::vector<uint8_t> data = Pattern(64 * 1024, 0x40);
    for (const Golden& g : Table()) {
        SCOPED_TRACE(g.name);
        // Digits 4 and 5 are byte 2, the code: "ffe58203" gives "82", read as 0x82. Handlers the
        // drive already has are replaced too, so each row gets the plain stub.
        Accept(w, static_cast<uint8_t>(std::stoi(Expected(g.block).substr(4, 2), nullptr, 16)),
               PhaseOf(g.dir), true);
        auto p = RunBuilder(w, g, data);
        // One phase for a command without data, two otherwise. It has to be an ASSERT, because
        // p[0] and p[1] are indexed below; a wrong count ends the whole test, not just this row.
        ASSERT_EQ(p.size(), g.dir == Dir::None ? 1u : 2u);
        EXPECT_EQ(p[0].cmd.cdw14, VcTagWord(VC_SUBCODE_BLOCK));
        EXPECT_EQ(Hex(p[0].data, 24), Expected(g.block));
        if (g.dir == Dir::None) continue;
        EXPECT_EQ(p[1].cmd.opcode, g.dir == Dir::In ? VC_OPC_READ : VC_OPC_WRITE);
        // The block goes out under the fixed block subcode, while the data phase is tagged with
        // the command's own code, taken here from the block just sent.
        EXPECT_EQ(p[1].cmd.cdw14, VcTagWord(p[0].data[2]));
        EXPECT_EQ(p[1].cmd.cdw15, g.sectors);
    }
}

// Leaves non-zero bytes where the next calls' frames will lie, so that a
// block byte nobody set shows in what is sent.
[[gnu::noinline]] void DirtyStack() {
    // volatile keeps the compiler from dropping stores that nothing reads. Not being inlined, the
    // function has a frame of its own, whose 64 KB are free again for the builder's frames once it
    // returns.
    volatile uint8_t junk[64 * 1024];
    for (auto& b : junk)
        b = 0xA5;
}

TEST(VendorBuilders, TunnelCodesAndFullBlocks) {
    BuilderWorld w;
    // Switches the builders to the tunnel; it is set before the channel is opened so that the
    // opening already goes that way.
    AP_INIState.EnNvmeCmdMode = 1;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    std::vector<uint8_t> data = Pattern(64 * 1024, 0x40);
    for (const Golden& g : Table()) {
        SCOPED_TRACE(g.name);
        auto expected = Expected(g.block);
        // GetReg has tunnel code 0xD0, so 0xD0 is used; JumpToPRAM has -1 and keeps 0x82 from its
        // block.
        const int code = g.tunnelCode >= 0 ? g.tunnelCode : std::stoi(expected.substr(4, 2), nullptr, 16);
        // The tunnel's drive refuses commands it does not know: teach it this one.
        w.Controller()
            .Dispatcher(FW_MODE_SYSTEM)
            .Add(static_cast<uint8_t>(code),
                 {PhaseOf(g.dir), [](sim::NvmeController&, sim::VendorRequest&) { return qd::kNvmeOk; }});
        // Repeated for each row, since the row before has left its own bytes on the stack.
        DirtyStack();
        auto p = RunBuilder(w, g, data);
        ASSERT_FALSE(p.empty());
        ASSERT_EQ(p[0].cmd.opcode, 0x11);
        // Must hold before the search below, which starts 128 bytes into the data.
        ASSERT_EQ(p[0].data.size(), 4096u);
        // The tunnel sends the whole block: past what the builder writes
        // (its first 128 bytes at most) every byte is zero.
        const auto set = std::find_if(p[0].data.begin() + 128, p[0].data.end(), [](uint8_t b) { return b != 0; });
        EXPECT_EQ(set, p[0].data.end()) << "block byte " << (set - p[0].data.begin()) << " sent unset";
        EXPECT_EQ(p[0].data[2], code);
        // Six digits are three bytes: the magic and the code, which may differ from the table in
        // the tunnel and was compared above. The other 21 bytes must match those of the vendor
        // channel.
        EXPECT_EQ(Hex(p[0].data, 24).substr(6), expected.substr(6));
        ASSERT_EQ(p.size(), g.dir == Dir::None ? 1u : 2u);
        if (g.dir == Dir::In) {
            EXPECT_EQ(p[1].cmd.opcode, 0x02);
            // The low byte is the code and the upper half the length in 4-byte words less one:
            // 1023 means 4096 bytes, whatever sector count the row has. For code 0xD0 the word is
            // 0x03FF00D0.
            EXPECT_EQ(p[1].cmd.cdw10, static_cast<uint32_t>(code) | (1023u << 16));
        } else if (g.dir == Dir::Out) {
            EXPECT_EQ(p[1].cmd.opcode, 0x11);
            // Written data uses the same opcode as the block, so the offset has to carry the
            // command's tag. cdw11 counts in 4-byte words, hence the division.
            EXPECT_EQ(p[1].cmd.cdw11, VcTunnelOffset(VcTagWord(static_cast<uint8_t>(code))) / 4);
        }
    }
}

TEST(VendorBuilders, ProtectedBuildersEncipherTheirBlocks) {
    BuilderWorld w;
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_DEVICE_KEY);
    std::vector<uint8_t> data = Pattern(64 * 1024, 0x40);
    for (const Golden& g : Table()) {
        SCOPED_TRACE(g.name);
        // No stubs are added here. The recording copies written data before it passes the command
        // on, so the block can be inspected even if the drive then refuses it.
        auto p = RunBuilder(w, g, data);
        ASSERT_FALSE(p.empty());
        // An enciphered block no longer shows the two magic bytes at its start; a plain one does.
        // This tells the two apart without deciphering anything.
        const bool plain = p[0].data[0] == VC_BLOCK_MAGIC0 && p[0].data[1] == VC_BLOCK_MAGIC1;
        EXPECT_EQ(!plain, g.protect);
    }
}

TEST(VendorBuilders, SetDeviceInfoCarriesDataInTheBlock) {
    TransportWorld w;
    auto data = Pattern(512, 0x21);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    // Without replace, the stub is added only if the firmware has no handler for 0x05 yet.
    Accept(w, 0x05, sim::VcPhase::Write);
    w.wire->Clear();
    ASSERT_EQ(VC_SYS_SetDeviceInfo(0, data.data(), 0x02), VC_OK);
    auto block = w.wire->Commands().at(0).data;
    // The block repeats the first 124 bytes of the data after the magic, the code and the
    // parameter 0x02, filling bytes 4 to 127.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 124, block.begin() + 4));
    // Shows that the copy stops there: data[124], the next byte of the pattern, is 0x6D and not
    // zero.
    EXPECT_EQ(block[128], 0);
}

TEST(VendorBuilders, RamRoundTripAndRegisterRead) {
    TransportWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    auto data = Pattern(2048, 0x12);
    // 4 sectors of 512 bytes are the 2048 bytes of the pattern.
    ASSERT_EQ(VC_LDR_CmdWriteRam(0, data.data(), 4, 0x00840000, 0, 0), VC_OK);
    std::vector<uint8_t> back(2048, 0);
    ASSERT_EQ(VC_LDR_CmdReadRam(0, back.data(), 4, 0x00840000, 0), VC_OK);
    EXPECT_EQ(back, data);

    w.Controller().SetRegister(0x40001000, 0x44332211);
    std::array<uint8_t, 16> regs{};
    TraceCapture trace;
    ASSERT_EQ(VC_LDR_CmdGetReg(0, 0x40001000, regs.data()), VC_OK);
    // The register value arrives low byte first, so regs[0] is 0x11, and the trace below prints
    // the four bytes in that same order.
    EXPECT_EQ(GetLe32(regs.data()), 0x44332211u);
    EXPECT_TRUE(trace.Contains("######### - ucGpioValue is 0x11 0x22 0x33 0x44\n"));
}

TEST(VendorBuilders, ScrambleModeDescramblesReadRamAndPieceZeroOfReadPage) {
    TransportWorld w;
    // Drive and port record must agree on the mode before the channel is opened.
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_SCRAMBLE);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    const auto ram = Pattern(4096, 0x66);
    ASSERT_TRUE(w.Controller().Ram().Write(0x1000, ram));
    std::vector<uint8_t> back(4096, 0);
    ASSERT_EQ(VC_LDR_CmdReadRam(0, back.data(), 8, 0x1000, 0), VC_OK);
    EXPECT_EQ(back, ram) << "the drive scrambles RAM reads; the builder undoes it";

    // More than the 16 KB de-scramble buffer holds: refused, nothing sent.
    std::vector<uint8_t> big(33 * 512);
    w.wire->Clear();
    TraceCapture trace;
    EXPECT_EQ(VC_LDR_CmdReadRam(0, big.data(), 33, 0x1000, 0), VC_FAIL);
    // The page read has the same limit as the RAM read above. Both must refuse before the block is
    // sent, as the empty recording then shows.
    EXPECT_EQ(VC_SYS_ReadPage(0, 0, 0, 0, 0, 0, 0, big.data(), 33, 0, 0, 1), VC_FAIL);
    EXPECT_TRUE(w.wire->Commands().empty());
    EXPECT_TRUE(trace.Contains("exceed the de-scramble buffer"));

    // The system firmware's page read: a drive page answered scrambled.
    const auto page = Pattern(1024, 0x19);
    auto scrambled = page;
    // Applying the XOR twice gives back the input, so the de-scramble function also serves to
    // scramble the page.
    XorDescramble(scrambled.data(), scrambled.data(), 1024);
    w.Controller()
        .Dispatcher(FW_MODE_SYSTEM)
        .Add(0x04, {sim::VcPhase::Read, [&](sim::NvmeController&, sim::VendorRequest& r) {
                        std::copy(scrambled.begin(), scrambled.end(), r.data.begin());
                        return qd::kNvmeOk;
                    }});
    // Only piece 0 is de-scrambled by the builder; for pieces 1 and 3 the caller must get the
    // drive's bytes unchanged. The handler sends the same data each time, so the piece number
    // alone makes the difference.
    for (uint8_t piece : {0, 1, 3}) {
        std::vector<uint8_t> got(1024, 0);
        ASSERT_EQ(VC_SYS_ReadPage(0, 0, 0, 0, 0, 0, 0, got.data(), 2, 0, piece, 4), VC_OK);
        EXPECT_EQ(got, piece == 0 ? page : scrambled) << "piece " << int(piece);
    }
}

TEST(VendorBuilders, ReplacedDescrambleTableIsUsed) {
    TransportWorld w;
    w.SetSecurity(0, CHIP_TYPE_NONE, AES_MODE_SCRAMBLE);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    const auto saved = gVcChannelKeys;
    // With a table of zeros the XOR changes nothing, so the builder hands back the bytes as the
    // drive sent them. Had it used a fixed table, the plain RAM content would come back instead.
    gVcChannelKeys.aDescrambleTable.fill(0);
    const auto ram = Pattern(512, 0x70);
    ASSERT_TRUE(w.Controller().Ram().Write(0, ram));
    std::vector<uint8_t> back(512);
    ASSERT_EQ(VC_LDR_CmdReadRam(0, back.data(), 1, 0, 0), VC_OK);
    // The keys are global: they are put back before the expected bytes are worked out and before
    // another test runs.
    gVcChannelKeys = saved;
    auto expected = ram;
    XorDescramble(expected.data(), expected.data(), 512); // what the drive sent, left as it came
    EXPECT_EQ(back, expected);
}

TEST(VendorBuilders, FailureTracesAndResults) {
    TransportWorld w;
    TraceCapture trace;
    // Makes the drive fail the admin write that carries the block. With times at -1 the fault does
    // not wear off, so each builder call below meets it.
    w.drives.Model(CHIP_TYPE_NONE)
        .Faults()
        .Add({.site = sim::FaultSite::Admin, .code = VC_OPC_WRITE, .times = -1});
    std::vector<uint8_t> data(4096);
    EXPECT_EQ(VC_GDP_CmdPageRead(0, 0, 0, 0, 0, 0, 0, 0, data.data(), 1, 0, 0, 0), VC_FAIL);
    EXPECT_TRUE(trace.Contains("######### - VC_GDP_CmdPageRead fail!\n"));
    EXPECT_EQ(VC_RDT_CmdGetSORTStatus(0, data.data(), 1), VC_FAIL);
    // The text has a space after VC where the function name has an underscore; the comparison is
    // exact, so the trace must keep it.
    EXPECT_TRUE(trace.Contains("######### - VC RDT_CmdGetSORTStatus fail!\n"));
    // From here on the trace holds only the four calls that must fail without the usual message,
    // which the loop at the end looks for by name.
    trace.Clear();
    EXPECT_EQ(VC_LDR_CmdReadRam(0, data.data(), 1, 0, 0), VC_FAIL);
    EXPECT_EQ(VC_GDP_CmdReadFlashID(0, 0, 0, data.data(), 1), VC_FAIL);
    EXPECT_EQ(VC_GDP_CmdWriteSPI(0, data.data(), 0, 512, 1), VC_FAIL);
    EXPECT_EQ(VC_ClearSmartAttr(0), VC_FAIL);
    // This line appears even though the command fails, so it is no sign of success.
    EXPECT_TRUE(trace.Contains("ClearSmartAttr Port(0)\n"));
    for (const char* name :
         {"VC_LDR_CmdReadRam", "VC_GDP_CmdReadFlashID", "VC_GDP_CmdWriteSPI", "VC_ClearSmartAttr"})
        EXPECT_FALSE(trace.Contains(std::string("######### - ") + name + " fail!"))
            << name << " has no failure trace";
}

TEST(VendorBuilders, FlashDiagnosticNeedsANonZeroAnswer) {
    TransportWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    uint8_t answer = 0;
    // The handler refers to answer and reads it at each call, so changing the variable changes the
    // drive's reply without a new handler.
    w.Controller()
        .Dispatcher(FW_MODE_SYSTEM)
        .Add(0x21, {sim::VcPhase::Read, [&](sim::NvmeController&, sim::VendorRequest& r) {
                        r.data[0] = answer;
                        return qd::kNvmeOk;
                    }});
    TraceCapture trace;
    // The command itself succeeds, but the first byte of the answer is 0, and the builder turns
    // that into VC_FAIL.
    EXPECT_EQ(VC_GDP_CmdFlashDiagnostic(0, 1, 0), VC_FAIL);
    answer = 1;
    EXPECT_EQ(VC_GDP_CmdFlashDiagnostic(0, 1, 0), VC_OK);
    EXPECT_FALSE(trace.Contains("fail")) << "a zero answer fails without a trace";
}

TEST(VendorBuilders, CommandTheDriveRefusesFails) {
    TransportWorld w;
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    std::vector<uint8_t> data(4096);
    // The running firmware does not know 0x58: the drive's refusal is a failure.
    ASSERT_EQ(w.Controller().Dispatcher(FW_MODE_SYSTEM).Find(0x58), nullptr);
    // The uint8_t type picks the overload that sends 0x58; the one with a 32-bit value before it
    // sends 0x53.
    EXPECT_EQ(VC_GDP_BDL_Test(0, data.data(), uint8_t{1}), VC_FAIL);
}

TEST(VendorBuilders, SuccessTracesAndPortWithoutCarrier) {
    TransportWorld w;
    TraceCapture trace;
    std::vector<uint8_t> data(4096);
    ASSERT_EQ(VC_EnableVendorCmd(0, 0), VC_OK);
    // Both codes need a handler, or the drive would refuse them and there would be no success to
    // trace.
    Accept(w, 0x58, sim::VcPhase::Write);
    Accept(w, 0x82, sim::VcPhase::None);
    EXPECT_EQ(VC_GDP_BDL_Test(0, data.data(), uint8_t{1}), VC_OK);
    EXPECT_TRUE(trace.Contains("######### - VC_GDP_BDL_Test success!\n"));
    EXPECT_EQ(VC_LDR_CmdJumpToPRAM(0, 1), VC_OK);
    EXPECT_TRUE(trace.Contains("######### - VC_LDR_CmdJumpToPRAM\n"));
    w.wire->Clear();
    // The fixture fills ports 0 to 3 only. For port 20 the builder returns VC_OK although no
    // command goes out, so VC_OK alone does not prove that the buffer was filled.
    EXPECT_EQ(VC_GDP_CmdPageRead(20, 0, 0, 0, 0, 0, 0, 0, data.data(), 1, 0, 0, 0), VC_OK)
        << "nothing to send";
    EXPECT_TRUE(w.wire->Commands().empty());
}
