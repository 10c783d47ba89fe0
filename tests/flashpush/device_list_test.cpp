// GetQDDevice: the rows of the device list and the per-port state it settles.
#include "tests/flashpush/updater_fixture.h"

#include "flashpush/device_list.h"
#include "flashpush/update_settings.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/records/vendor_wire.h"

#include <set>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

// Scans the simulated world through GetQDDevice and finds rows by drive name. A test that needs
// the vendor check sets checkVid and vid before it calls Scan.
class DeviceList : public UpdaterWorld {
  protected:
    std::vector<DeviceRow> Scan(bool usb) {
        UpdateSettings s;
        s.EnUSBInterface = usb ? 1 : 0;
        s.EnCheckVID = checkVid ? 1 : 0;
        s.VID = vid;
        return GetQDDevice(s);
    }
    // Goes from a row's port to its device path in AP_Instance, and from there to the simulated
    // drive, so no test depends on row order or port numbers. The pointer points into the caller's
    // vector and is valid only as long as that is; null means the drive is not listed.
    const DeviceRow* RowOf(const std::vector<DeviceRow>& rows, const char* name) {
        for (const auto& r : rows)
            if (world->DriveAtPath(AP_Instance[r.port].pDevicePath) == drives.at(name)) return &r;
        return nullptr;
    }
    bool checkVid = false;
    int vid = 0;
};

TEST_F(DeviceList, UsbModeListsTheBridgedDrivesWithTheirBinNames) {
    const auto rows = Scan(true);
    ASSERT_EQ(rows.size(), 3u);
    // A set drops duplicates, so two drives sharing a number would leave fewer than three entries.
    std::set<int> numbers;
    for (const char* name : kBridgeNames) {
        SCOPED_TRACE(name);
        const DeviceRow* r = RowOf(rows, name);
        ASSERT_NE(r, nullptr);
        EXPECT_GE(r->driveNumber, 0);
        numbers.insert(r->driveNumber);
        EXPECT_EQ(r->cells[kColModel], "QRT8204 SIM SSD");
        EXPECT_EQ(r->cells[kColSerial], std::string("SN-") + name);
        EXPECT_EQ(r->cells[kColFwRevision], "OLDREV01");
        EXPECT_EQ(r->cells[kColCapacity], "0.06");
        EXPECT_EQ(r->cells[kColInterface], " USB ");
        EXPECT_EQ(r->cells[kColBinName], "QRTS1040.bin");
        EXPECT_EQ(r->cells[kColStatus], "");
        EXPECT_EQ(AP_Instance[r->port].bEnAES, AES_MODE_OFF);
    }
    EXPECT_EQ(numbers.size(), 3u) << "each drive its own number";
    // The native drive must stay out of the USB list.
    EXPECT_EQ(RowOf(rows, "nvme"), nullptr);
    EXPECT_TRUE(trace.Contains("GetQDDevice End!\n"));
}

TEST_F(DeviceList, BinNameOnlyFromARecordThatStartsRight) {
    // The name at byte 54 is a good one and only the start of the record is wrong, so an empty
    // cell shows that the start is checked before the name is used.
    std::vector<uint8_t> page(4096, 0);
    std::memcpy(page.data(), "XOZOV", 5);
    std::memcpy(&page[54], "QRTS1040", 8);
    Ctrl("asm").SetVendorLogPage(0xC1, page);
    // Opcode 02h is Get Log Page: the record read fails here while Identify still works, which is
    // why the model cell stays filled.
    Fault("rtl", "admin:02:status:0x0109/0");
    const auto rows = Scan(true);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(RowOf(rows, "asm")->cells[kColBinName], "");
    EXPECT_EQ(RowOf(rows, "rtl")->cells[kColBinName], "");
    EXPECT_EQ(RowOf(rows, "rtl")->cells[kColModel], "QRT8204 SIM SSD") << "still listed";
    EXPECT_TRUE(trace.Contains("VC_STD_GetLogPage Get FW Bin Name Fail\n"));
    // The untouched third drive shows that the other two failures stay with their own rows.
    EXPECT_EQ(RowOf(rows, "jm")->cells[kColBinName], "QRTS1040.bin");
}

// Identify Namespace failing leaves both the capacity and the interface
// cells empty; the row stays.
TEST_F(DeviceList, NoNamespaceAnswerNoCapacityNorInterface) {
    // The scan's Identify commands in turn fail (both tries); the one that is the
    // namespace's leaves a listed row without capacity, and without interface.
    bool seen = false;
    // Each round lets skip Identify commands through and fails the next two. With skip 2, the
    // first two pass and the third and fourth fail.
    for (int skip = 0; skip < 6 && !seen; ++skip) {
        // The fault of the round before must go first, or two would be active at once.
        Faults("jm").Clear();
        Fault("jm", "admin:06:status:0x000B@" + std::to_string(skip) + "/2"); // an Identify is tried twice
        const auto rows = Scan(true);
        const DeviceRow* jm = RowOf(rows, "jm");
        // A missing row, an empty model or a capacity still shown means the fault hit some other
        // Identify, so the next position is tried.
        if (!jm || jm->cells[kColModel].empty() || !jm->cells[kColCapacity].empty()) continue;
        seen = true;
        EXPECT_EQ(jm->cells[kColInterface], "") << "skip " << skip;
        EXPECT_EQ(RowOf(rows, "asm")->cells[kColInterface], " USB ");
    }
    // Without this the test would pass even if no round had reached the case.
    EXPECT_TRUE(seen) << "no Identify of the scan was the namespace's";
}

TEST_F(DeviceList, ProtectedDriveIsReadWithItsKey) {
    const std::array<uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two drives get different protection, so one scan must settle the mode of each port
    // separately.
    Ctrl("jm").SetSecurity(sim::ChannelSecurity::DeviceKey, key);
    Ctrl("rtl").SetSecurity(sim::ChannelSecurity::Scramble);
    const auto rows = Scan(true);
    const DeviceRow* jm = RowOf(rows, "jm");
    ASSERT_NE(jm, nullptr);
    EXPECT_EQ(AP_Instance[jm->port].bEnAES, AES_MODE_DEVICE_KEY);
    uint8_t want[16];
    // The port holds the key in the form VendorKeyFromIdentify derives, not the raw bytes given to
    // the drive.
    VendorKeyFromIdentify(key.data(), want);
    EXPECT_EQ(std::memcmp(AP_Instance[jm->port].aAESKey, want, 16), 0);
    EXPECT_EQ(jm->cells[kColBinName], "QRTS1040.bin") << "C1h deciphered";
    const DeviceRow* rtl = RowOf(rows, "rtl");
    ASSERT_NE(rtl, nullptr);
    EXPECT_EQ(AP_Instance[rtl->port].bEnAES, AES_MODE_SCRAMBLE);
    EXPECT_EQ(rtl->cells[kColBinName], "QRTS1040.bin") << "C1h de-scrambled";
}

TEST_F(DeviceList, PcieModeListsTheNativeDriveThroughTheVmdForm) {
    const auto rows = Scan(false);
    // Must stop the test on a wrong count, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    const DeviceRow& r = rows[0];
    EXPECT_GE(r.driveNumber, 0);
    EXPECT_EQ(r.cells[kColInterface], " PCIe ");
    EXPECT_EQ(r.cells[kColBinName], "") << "native drives are not asked for their record";
    EXPECT_EQ(r.cells[kColSerial], "SN-nvme");
    // These two flags record the command form the scan settled on; they swap values when it falls
    // back below.
    EXPECT_EQ(AP_INIState.EnNvmeIntelVMDCmd, 1);
    EXPECT_EQ(AP_INIState.EnNvmeCmdMode, 0);
    EXPECT_FALSE(Ctrl("nvme").ChannelOpen()) << "the scan opens no native vendor channel";

    // The first Identify failing falls back to the inbox form with the tunnel.
    Fault("nvme", "admin:06:transport");
    // Only one Identify fails, so the scan's second form still finds the drive.
    const auto again = Scan(false);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(AP_INIState.EnNvmeIntelVMDCmd, 0);
    EXPECT_EQ(AP_INIState.EnNvmeCmdMode, 1);
    // Neither answering: no row.
    Fault("nvme", "admin:06:transport/2");
    // Two failures use up both forms.
    EXPECT_TRUE(Scan(false).empty());
}

// The revision cell is the field's eight bytes as the drive gives them,
// blanks included, in the list and when one row is read again.
TEST_F(DeviceList, FwRevisionKeepsItsBlanks) {
    // Five characters in an eight-byte field: the expected text keeps the leading blank and gains
    // three trailing ones.
    Ctrl("asm").MutableIdentity().firmware = " R1 2";
    const auto rows = Scan(true);
    ASSERT_EQ(rows.size(), 3u);
    const DeviceRow* r = RowOf(rows, "asm");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cells[kColFwRevision], " R1 2   ");
    // Reading the one row again must not trim what the list kept.
    EXPECT_EQ(ReadFwRevision(r->port), std::optional<std::string>(" R1 2   "));
}

TEST_F(DeviceList, CheckedVendorId) {
    checkVid = true;
    // With the matching id the drive stays listed, and the trace shows the id in lowercase hex.
    vid = QRT_PCI_VENDOR_ID; // the simulated drives' PCI vendor id
    EXPECT_EQ(Scan(false).size(), 1u);
    EXPECT_TRUE(trace.Contains("VID : 1f3a, SSVID : 1f3a\n"));
    // A mismatch removes the row altogether instead of leaving it with blank cells.
    vid = 0x1234;
    EXPECT_TRUE(Scan(false).empty());
}

TEST(DeviceListUnits, SecurityStateFromTheIdentifyKey) {
    std::vector<uint8_t> id(4096, 0);
    const uint8_t port = 5;
    // Filled with a nonzero pattern first, so that a key left untouched would be noticed.
    std::memset(AP_Instance[port].aAESKey, 0xEE, 16);
    SetPortSecurity(port, id.data());
    EXPECT_EQ(AP_Instance[port].bEnAES, AES_MODE_OFF);
    EXPECT_EQ(AP_Instance[port].aAESKey[0], 0) << "key cleared";
    // The security field is the 16 bytes at offset 3072 of the Identify data; holding the scramble
    // marker there selects scramble mode.
    std::copy(gVcChannelKeys.aScrambleMarker.begin(), gVcChannelKeys.aScrambleMarker.end(),
              id.begin() + 3072);
    SetPortSecurity(port, id.data());
    EXPECT_EQ(AP_Instance[port].bEnAES, AES_MODE_SCRAMBLE);
    // One bit changed in the field's last byte, 3087, is enough: it no longer equals the marker
    // and is taken as a device key.
    id[3072 + 15] ^= 1;
    SetPortSecurity(port, id.data());
    EXPECT_EQ(AP_Instance[port].bEnAES, AES_MODE_DEVICE_KEY);
    // Reversed in groups of 16, then of 4, as the channel uses it.
    uint8_t want[16];
    VendorKeyFromIdentify(&id[3072], want);
    EXPECT_EQ(std::memcmp(AP_Instance[port].aAESKey, want, 16), 0);
    // Guards against the field being copied over unchanged.
    EXPECT_NE(std::memcmp(AP_Instance[port].aAESKey, &id[3072], 16), 0);
    // AP_Instance is shared by the whole program, so the port is zeroed to keep this key from
    // later tests.
    std::memset(static_cast<void*>(&AP_Instance[port]), 0, sizeof AP_Instance[port]);
}

TEST(DeviceListUnits, CapacityInGib) {
    // Sectors are 512 bytes, so a GiB is 2097152 of them: 1000215216 / 2097152 = 476.94 to two
    // decimals.
    EXPECT_EQ(SectorCapacityText(1000215216), "476.94");
    EXPECT_EQ(SectorCapacityText(0), "0.00");
    EXPECT_EQ(SectorCapacityText(2097152), "1.00");
}

} // namespace
