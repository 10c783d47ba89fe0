/*
 * Serialises the drive's settings and one port's results into the parameter block of a 4 KB
 * firmware page, and parses parts of such a block back. BuildFwParamPage runs the writers over one
 * caller-owned page, each filling its own region from the global setting records and
 * AP_Instance[port], so those must be filled in first. Bytes that a writer skips keep what the
 * page already held. The readers take the loader blocks and flash geometry out of a block again;
 * the block count passes through the same plane patch test in both directions, so writing and
 * reading need the same settings.
 */
#include "qdlib/proc/fw_param_page.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/settings/timing_record.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using qd::PutLe16;
using qd::PutLe32;

// Compares the first four characters and ignores the rest, so a longer FlashUniName with the same
// beginning matches too.
bool CodeIs(const char* code) {
    return std::strncmp(AP_INIState.FlashUniName, code, 4) == 0;
}

// Write_FlashInfo_Param scales the block count when this holds and Read_FlashInfo_Param scales it
// back, so a change here affects both directions at once.
bool PlanePatch() {
    return AP_INIState.PatchPlane > 0 && (CodeIs("X397") || CodeIs("X497") || CodeIs("B58R"));
}

// Block 3 gives 0x08. The mask is one byte wide, so a block number of 8 or more gives 0 and leaves
// no trace in it.
uint8_t BlockBit(uint16_t block) {
    return block < 8 ? static_cast<uint8_t>(1u << block) : 0;
}

// Text blank-padded to its field, cut to the field.
void PutPadded(uint8_t* at, const char* text, std::size_t room) {
    // The blanks go in first, so a short text needs no separate padding and a null text leaves the
    // field all blank. No terminator is written.
    std::memset(at, ' ', room);
    if (text) std::memcpy(at, text, strnlen(text, room));
}

// Accepts both letter cases; -1 marks any other character, which ParseHex tests for through the
// sign.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// n bytes from 2n hexadecimal digits; false when the text is not exactly that.
template <std::size_t N> bool ParseHex(const char* text, std::array<uint8_t, N>& out) {
    // Looking one character past 2N tells a text that is too long from one that fits, without
    // scanning further.
    if (!text || strnlen(text, 2 * N + 1) != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        // A bad digit can leave the earlier bytes of out already filled, so callers may use out
        // only after a true result.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// 0xFF in a die map entry means that no die sits at that position.
bool Present(uint8_t e) {
    return e != 0xFF;
}

} // namespace

namespace qd::proc {

// Returns a pointer into the caller's record so that one lookup serves both directions:
// Write_SYS_Param reads through it and Read_FlashInfo_Param stores through it. Callers must test
// for null.
uint16_t* ReadEmptyThresholdOf(AP_FW_SET& fw, uint8_t ldpcMode) {
    switch (ldpcMode) {
    case 0:
        return &fw.LDPCRate0ReadEmptyThreshold;
    case 1:
        return &fw.LDPCRate1ReadEmptyThreshold;
    case 2:
        return &fw.LDPCRate2ReadEmptyThreshold;
    case 3:
        return &fw.LDPCRate3ReadEmptyThreshold;
    case 4:
        return &fw.LDPCRate4ReadEmptyThreshold;
    case 5:
        return &fw.LDPCRate5ReadEmptyThreshold;
    case 6:
        return &fw.LDPCRate6ReadEmptyThreshold;
    default:
        return nullptr;
    }
}

// Picks one of two timing sources, lays out the full record, then patches single fields on top.
// The patches must stay after WriteTimingRecord so that the record's layout cannot overwrite them.
void BuildTmcRecord(uint8_t port, std::span<uint8_t, 256> out) {
    const AP_INSTANCE& inst = AP_Instance[port];
    // Taken-over timing only when this run took it over from this drive: with
    // the calibration item off the record holds nothing of this drive.
    const bool inherited =
        AP_INIState.CalibrationMode >= 2 && AP_INIState.CalibrationMode <= 4 && inst.bTmcTakenOver != 0;
    TIMING_SETTING t{};
    if (inherited) {
        ReadTimingRecord(std::span<const uint8_t, timing_layout::SIZE>(inst.aTmcInherit, timing_layout::SIZE),
                         t);
    } else {
        t = AP_FwSet.timing_setting_after_setfeature;
        // Works on the copy in t, so the shared settings record keeps its own value. A taken-over
        // record skips this step and keeps the setting it was read with.
        t.High_Speed_Setting = HighSpeedSettingOf(t);
    }
    WriteTimingRecord(t, out);
    uint16_t rate = 0;
    DataRateOfClock(t.wFreqVal, rate);
    PutLe16(&out[timing_layout::DATA_RATE], rate);
    out[timing_layout::PORT_TMC_BYTE] = inst.ucTmcByte;
    if (!AP_INIState.bEnOdt) out[timing_layout::EN_MATRIX_ODT] = 0;
    out[timing_layout::SECOND_LUN_ODT_MARK] = SecondLunOdtMark();
}

} // namespace qd::proc

// Folds the DRAM profiles into four codes, for example profile 9 into code 3; profile 0 and
// profiles above 11 give 0.
uint16_t GetDramTypeCode() {
    switch (AP_INIState.bDramProfile) {
    case 1:
    case 7:
        return 1;
    case 2:
    case 8:
        return 2;
    case 3:
    case 4:
    case 9:
    case 10:
        return 3;
    case 5:
    case 11:
        return 4;
    default:
        return 0;
    }
}

// Packs the feature switches into one word, one bit per switch except for the two-bit ASPM mode.
// Bits not named here stay 0.
uint32_t BuildSysFeatureFlags(const FEATURE_SETTINGS& f) {
    uint32_t v = 0;
    auto bit = [&](bool on, int n) {
        if (on) v |= 1u << n;
    };
    bit(f.PureSLC, 0);
    bit(f.EnPowerLossDetect, 1);
    bit(f.EnPowerLossProtect, 2);
    bit(f.EnWriteProtectAbort, 3);
    bit(f.EnQuickErase, 4);
    // Inverted: the bit is set when UART output is off.
    bit(f.EnableUartOutput == 0, 5);
    const uint8_t states[] = {f.EnPowerState0, f.EnPowerState1, f.EnPowerState2, f.EnPowerState3,
                              f.EnPowerState4};
    for (int i = 0; i < 5; ++i)
        bit(states[i], 6 + i);
    // The mode takes bits 11 and 12, directly above the five power state bits 6 to 10. The mask
    // keeps a larger value out of bit 13; mode 2 gives 0x1000.
    v |= static_cast<uint32_t>(f.ASPM_Mode & 3) << 11;
    bit(f.EnASPM_L1_1, 13);
    bit(f.EnASPM_L1_2, 14);
    bit(f.EnWriteProtectGPIO, 15);
    bit(f.EnAllZeroDetect, 16);
    // Bit 18 depends on bit 16: EnAsSSDATTO has no effect while EnAllZeroDetect is off.
    bit(f.EnAllZeroDetect && f.EnAsSSDATTO, 18);
    bit(f.EnD0D3Sleep, 17);
    return v;
}

// Bits 0 and 1 hold the security mode, and the current setting 0 to 3 is added as 0x10 to 0x40.
// Mode 2 with setting 1 gives 0x22; a setting above 3 adds nothing, which keeps it distinct from
// setting 0.
uint32_t BuildSysFeatureFlags2(const FEATURE_SETTINGS& f) {
    uint32_t v = f.SecurityMode & 3u;
    if (f.CurSecuritySetting <= 3) v += 0x10u * (f.CurSecuritySetting + 1u);
    return v;
}

void FillFwIdentityParam(uint8_t port, FwParamBlock b, const char* serial, const char* eui64) {
    using namespace FW_PARAM_PAGE;
    if (port >= MAX_PORTS) return;
    const AP_INI_STATE& s = AP_INIState;
    // Eight bytes are cleared but five copied, so the mark is followed by three zero bytes
    // whatever the page held before.
    std::memset(&b[ID_MARK], 0, 8);
    std::memcpy(&b[ID_MARK], PAGE_MARK, 5);
    // The shift multiplies by 2^20: a size of 512 is stored as 0x20000000.
    PutLe32(&b[ID_DRAM_SIZE], s.dwDramSize << 20);
    PutLe32(&b[ID_DRAM_PROFILE], s.bDramProfile);
    PutPadded(&b[ID_SERIAL], serial, ID_SERIAL_LEN);
    PutPadded(&b[ID_MODEL], AP_OtSet.sModelNumCopy, ID_MODEL_LEN);
    PutPadded(&b[ID_FW_REV], AP_OtSet.sFwRevCopy, ID_FW_REV_LEN);
    std::array<uint8_t, 3> oui{};
    if (ParseHex(AP_OtSet.sOUICopy, oui)) {
        // The bytes are stored in reverse order: the text A1B2C3 ends up as C3 B2 A1 from ID_OUI
        // upward. If the text does not parse, the page keeps its previous OUI bytes.
        b[ID_OUI + 2] = oui[0];
        b[ID_OUI + 1] = oui[1];
        b[ID_OUI] = oui[2];
    } else {
        DebugTrace("######### - OUI \"%.8s\" is not six hexadecimal digits\n", AP_OtSet.sOUICopy);
    }
    b[ID_FW_UPDATE] = s.FWUpdate;
    PutLe16(&b[ID_TEMP_THRESHOLDS], s.WarningTempThreshold);
    PutLe16(&b[ID_TEMP_THRESHOLDS + 2], s.CriticalTempThreshold);
    PutLe16(&b[ID_TEMP_THRESHOLDS + 4], s.MaxTimeFirmwareActivation);
    PutLe32(&b[ID_HMB], s.EnableHMB ? 4096 : 0);
    PutLe32(&b[ID_HMB + 4], s.EnableHMB ? 4096 : 0);
    const uint16_t ids[] = {s.VendorID, s.DeviceID,     s.SubSysVendorID,
                            s.SubSysID, s.NVMeVendorID, s.NVMeSubSysVendorID};
    for (int i = 0; i < 6; ++i)
        PutLe16(&b[ID_PCI_IDS + 2 * i], ids[i]);
    std::array<uint8_t, 8> eui{};
    const bool euiOk = ParseHex(eui64, eui);
    if (!euiOk) DebugTrace("######### - EUI64 \"%.16s\" is not 16 hexadecimal digits\n", eui64 ? eui64 : "");
    // The field is 16 bytes wide but the binary EUI-64 fills only the first eight; the second half
    // stays blank even when the text parses.
    std::memset(&b[ID_EUI64], ' ', 16);
    if (euiOk) std::copy(eui.begin(), eui.end(), &b[ID_EUI64]);
    if (s.EnVelkoSNtoEUI64 || s.EnBarcodetoEUI64PSID) {
        // The EUI-64 goes into the upper eight bytes and the lower eight stay zero. With both
        // switches off, the page's NGUID bytes are left as they were.
        std::memset(&b[ID_NGUID], 0, 16);
        if (euiOk) std::copy(eui.begin(), eui.end(), &b[ID_NGUID + 8]);
    }
    PutLe16(&b[ID_DITT], s.DefaultMaxHTT);
    PutLe16(&b[ID_DITT + 2], s.DefaultMaxLTT);
    PutLe16(&b[ID_DITT + 4], s.DITTMiniTemp);
    std::memset(&b[ID_MP_DATE], 0, 8);
    // Copies at most eight characters over the zeroed field, so a shorter date ends in zeros and a
    // full one has no terminator.
    std::memcpy(&b[ID_MP_DATE], AP_OtSet.sMPTimeShort, strnlen(AP_OtSet.sMPTimeShort, 8));
}

void Write_TMC_Param(uint8_t port, FwParamBlock b) {
    if (port >= MAX_PORTS) return;
    qd::proc::BuildTmcRecord(port, b.subspan<FW_PARAM_PAGE::TMC, timing_layout::SIZE>());
}

// Fills the system parameters by fixed offset from the start of the SYS region. Several fields are
// written only for known setting values, and offsets not assigned here keep the page's bytes. The
// high-speed capacity at 114 and the cache size at 236 have to wait for the all-good capacity, so
// they are written out of offset order.
void Write_SYS_Param(uint8_t port, FwParamBlock block) {
    if (port >= MAX_PORTS) return;
    const AP_INI_STATE& s = AP_INIState;
    const AP_FLASH_SET& f = AP_FlashSet;
    const AP_INSTANCE& inst = AP_Instance[port];
    const PF_RESULT_COPY& pf = inst.aPfResult;
    uint8_t* p = &block[FW_PARAM_PAGE::SYS];

    // The field is one byte, so a time of 256 or more is not stored and the page's value stays.
    if (s.IdleFlushTime < 256) p[0] = static_cast<uint8_t>(s.IdleFlushTime);
    p[1] = s.RefreshFreq;
    p[2] = s.EnE2E;
    p[3] = 1;
    p[4] = s.bDieNumCount;
    p[5] = f.ucDiePerCE;
    p[6] = s.bVirCntPerDie;
    p[7] = s.bVirTblPerDie;
    PutLe16(&p[10], s.RmpPartialTHR);
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = s.MPFwBankSet[i];
        p[16 + i] = 0xFF;
    }
    for (int i = 0; i < 8; ++i)
        p[20 + i] = s.MPFwChannelSet[i];
    const bool multiLun = f.ucDiePerCE > 1;
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            // With several dies per CE, presence comes from the multi-LUN map and is limited to
            // the first MaxPhyBank banks; otherwise the plain map decides alone.
            const bool present = multiLun ? ce < s.MaxPhyBank && Present(s.bOriDieMapMultiLun[ch][ce])
                                          : Present(s.bOriDieMap[ch][ce]);
            // Merges both loader block numbers of this position into one mask: blocks 1 and 2 give
            // 0x06, the same block twice gives a single bit. An absent die gets 0, so stale block
            // numbers in the port's record do not reach the page.
            const uint8_t mask =
                present ? BlockBit(inst.aLoaderBlockNo[ch][ce][0]) | BlockBit(inst.aLoaderBlockNo[ch][ce][1])
                        : 0;
            p[28 + 4 * ch + ce] = mask;
            DebugTrace("######### - pSYSParam->bLdrBlock[%d] is 0x%02X\n", 4 * ch + ce, mask);
        }
    std::memset(&p[60], 0, 32);
    PutLe16(&p[92], AP_FwSet.wResRatio);
    PutLe16(&p[96], s.CloseBlockRefreshThreshold);
    PutLe16(&p[98], s.HeaderBlockRefreshThreshold);
    PutLe16(&p[102], AP_FwSet.IdleHandleTime);
    const uint16_t ecnt[] = {s.ecnt_thrshd0, s.ecnt_thrshd1, s.ecnt_thrshd2, s.ecnt_thrshd3};
    for (int i = 0; i < 4; ++i)
        PutLe16(&p[104 + 2 * i], ecnt[i]);
    AP_FW_SET& fw = AP_FwSet;
    // An LDPC mode above 6 has no threshold, and the page's two bytes then stay.
    if (const uint16_t* t = qd::proc::ReadEmptyThresholdOf(fw, f.ucLdpcMode)) PutLe16(&p[112], *t);
    PutLe16(&p[116], pf.wHSPD_BLK_Qnty_Count);
    PutLe16(&p[118], s.GoodSuperBlockNum);
    PutLe16(&p[120], s.CodeBlockThreshold);
    // A count below zero would reach the firmware as a huge block count.
    const int normal = int{pf.wTotalGoodBU} - s.FixSLC_BU - s.wFW_BLKQnty;
    PutLe16(&p[122], static_cast<uint16_t>(std::max(normal, 0)));
    PutLe16(&p[124], s.SWLThreshold);
    PutLe16(&p[126], s.SwitchEcThreshold);
    p[128] = s.NVMeQNumShift;
    PutLe16(&p[130], s.NVMeQDepth);
    PutLe32(&p[132], s.Endurance);
    PutLe32(&p[136], s.CapacitySectorLow);
    PutLe32(&p[140], s.CapacitySectorHigh);
    p[144] = s.Read_Disturb0;
    p[145] = s.Read_Disturb1;
    p[146] = s.Read_Disturb2;
    p[147] = s.Read_Disturb3;
    PutLe32(&p[148], 0);
    PutLe32(&p[152], BuildSysFeatureFlags(f.FeatureSettings));
    PutLe32(&p[156], BuildSysFeatureFlags2(f.FeatureSettings));
    PutLe32(&p[160], s.ManufactureID);
    PutLe32(&p[164], s.ProductionID);
    PutLe32(&p[176], s.Read_Disturb_Head);
    PutLe16(&p[180], pf.wScanBlockUnit);
    PutLe16(&p[182], pf.wScanBlockUnit2);
    p[184] = s.LimitNVMeSpeed;
    p[185] = s.CutType;
    p[186] = s.DisableLPS;
    p[187] = s.TempCutValu;
    const uint32_t gen[] = {s.G1_Emphasis,  s.G1_Amplitude, s.G2_Emphasis,
                            s.G2_Amplitude, s.G3_Emphasis,  s.G3_Amplitude};
    for (int i = 0; i < 6; ++i)
        PutLe32(&p[188 + 4 * i], gen[i]);

    // All-good capacity, then the high-speed capacity and the dynamic cache
    // scaled down to it.
    uint16_t allGood = inst.wAllGoodCapacity;
    // Recomputes the all-good capacity from the block units left after the firmware's own, clamped
    // at zero. With 100 units, 2 planes, 512 pages, page size 16384 and 4 dies, c is 6400. The
    // first factor is 64 bits wide, so the whole product is computed in 64 bits.
    if (s.EnItem[ERR_ROW_PREFORMAT]) {
        const int64_t units = std::max<int64_t>(int64_t{pf.wTotalAllGoodBU} - s.wFW_BLKQnty, 0);
        const uint64_t c =
            static_cast<uint64_t>(units) * f.ucPlanes * f.wPages * f.wPageSize * s.bDieNumCount / 1024 / 1024;
        DebugTrace("####  wAllGoodCapacityTemp = %d,wTotalAllGoodBU = %d\n", static_cast<int>(c),
                   pf.wTotalAllGoodBU);
        // The divisor follows the flash type: 6400 becomes 1600 for type 3, 2133 for type 2 and
        // 3200 for type 1. Other types give 0, which also brings the high-speed capacity and the
        // cache below down to 0.
        const uint64_t byType = f.ucFlashType == 3   ? c / 4
                                : f.ucFlashType == 2 ? c / 3
                                : f.ucFlashType == 1 ? c / 2
                                                     : 0;
        allGood = static_cast<uint16_t>(byType);
    }
    PutLe16(&p[212], allGood);
    uint16_t hspd = s.wHSPDCapacity;
    uint32_t cache = s.dwDynamicCacheOnce;
    // Caps the high-speed capacity and shrinks the cache in proportion: 400 against an all-good
    // 300 turns a cache of 1000 into 750. The divisor is at least 1 here because it exceeds
    // allGood, and the 64-bit product cannot wrap before the division.
    if (s.wHSPDCapacity > allGood) {
        hspd = allGood;
        cache = static_cast<uint32_t>(uint64_t{s.dwDynamicCacheOnce} * allGood / s.wHSPDCapacity);
    }
    PutLe16(&p[114], hspd);
    PutLe32(&p[236], cache);
    DebugTrace("pSYSParam->wHspdCapacity = %d,pSYSParam->dwDynamicCacheOnce = %d\n", hspd,
               static_cast<int>(cache));

    p[216] = s.Pe_Cnt_Thr0;
    p[217] = s.Pe_Cnt_Thr1;
    p[218] = s.Pe_Cnt_Thr2;
    p[219] = s.Read_Disturb_SLC;
    p[220] = AP_FwSet.ThermalSensorType;
    p[221] = s.MaxThermal;
    p[222] = s.MinThermal;
    p[223] = s.ThermalScale;
    p[224] = s.throttle_max_dies;
    p[225] = s.throttle_min_dies;
    p[226] = s.throttle_lv_high;
    p[227] = s.throttle_lv_mid;
    PutLe16(&p[228], inst.wLoaderBlockParam);
    PutLe16(&p[230], s.ThermalDegreeBase);
    p[232] = s.throttle_HYST;
    p[233] = s.TempDiff;
    p[234] = s.ThrottleLevel;
    p[235] = s.CusCurThermal;
    p[240] = s.NandTempSelect;
    p[241] = s.NandTempLow;
    p[242] = s.NandTempHigh;
    p[243] = s.NandTempBasic;
    for (int i = 0; i < 3; ++i)
        PutLe32(&p[244 + 4 * i], inst.adwSysParamValues[i]);
    PutLe16(&p[256], pf.wScanBlockUnit3);
    PutLe16(&p[258], s.D0D3SleepTimer);
    p[260] = s.NormalMetaSize;
    p[261] = static_cast<uint8_t>(s.PCIeTimeOut);
    p[262] = s.EnSSC;
    p[263] = s.PowerLossDetectLevel;
    // All ones stands in for the setting when neither EnKBSO nor EnPavo is on.
    PutLe32(&p[264], (s.EnKBSO || s.EnPavo) ? s.SMARTIDSetting : 0xFFFFFFFFu);
    // PowerSwitch 0 stores the pair 600 and 1000, 1 stores 100 and 1000, and higher values store
    // two zeros.
    const uint16_t sw0 = s.PowerSwitch == 0 ? 600 : s.PowerSwitch == 1 ? 100 : 0;
    const uint16_t sw1 = s.PowerSwitch <= 1 ? 1000 : 0;
    PutLe16(&p[268], sw0);
    PutLe16(&p[270], sw1);
    p[272] = s.PMU;
    static constexpr uint8_t kCrystal[] = {9, 0, 3, 6, 18, 21};
    // The setting is an index into the table: 4 stores 18. An index past the table's end leaves
    // the page's byte alone.
    if (s.CrystalOscillator < std::size(kCrystal)) p[273] = kCrystal[s.CrystalOscillator];
    if (s.PMU == 0 || s.PMU == 2 || s.PMU == 3) p[274] = 5;
    if (s.PMU == 1 || s.PMU == 4) p[274] = 3;
    p[275] = s.EnOEM;
    p[276] = s.DITTWarning;
    p[277] = s.DITTCritical;
    PutLe32(&p[278], pf.dwTotalPhyBad);
    p[282] = s.EnVU;
    // The low two bits hold the read/write status, with values above 1 stored as 2; the idle flag
    // adds 4 and the light setting adds 8. Status 1 with the idle flag gives 5.
    uint8_t led = s.ReadWriteLEDStatus == 0 ? 0 : s.ReadWriteLEDStatus == 1 ? 1 : 2;
    if (s.IDLELEDStatus) led |= 4;
    if (s.LEDLightSet) led |= 8;
    p[283] = led;
    PutLe16(&p[284], s.LEDFreq);
    PutLe32(&p[286], inst.dwFreq);
    p[290] = s.SuperDieGroup;
}

bool Write_DieMap_Param(uint8_t port, FwParamBlock b) {
    if (port >= MAX_PORTS) return false;
    auto list = b.subspan<FW_PARAM_PAGE::DIE_TO_CECH, init_layout::DIE_LIST_SIZE>();
    auto reverse = b.subspan<FW_PARAM_PAGE::CECH_TO_DIE, init_layout::REVERSE_DIE_MAP_SIZE>();
    // 0xFF marks an unused entry, so both maps are blanked before BuildDieLists fills in the dies
    // it finds.
    std::fill(list.begin(), list.end(), 0xFF);
    std::fill(reverse.begin(), reverse.end(), 0xFF);
    const bool ok = qd::proc::BuildDieLists(list, reverse);
    for (std::size_t i = 0; i < list.size(); ++i)
        DebugTrace("bDie_2_CeCh[%d] = %x\n", static_cast<int>(i), list[i]);
    for (std::size_t i = 0; i < reverse.size(); ++i)
        DebugTrace("bCeCh_2_Die[%d] = %x\n", static_cast<int>(i), reverse[i]);
    return ok;
}

void Write_FlashInfo_Param(uint8_t port, FwParamBlock b) {
    if (port >= MAX_PORTS) return;
    const AP_FLASH_SET& f = AP_FlashSet;
    uint8_t* p = &b[FW_PARAM_PAGE::FLASH_INFO];
    p[0] = f.ucFlashVendor;
    p[1] = f.ucFlashType;
    // Divides before multiplying: 1800 blocks are stored as 2400, and the reader turns 2400 back
    // into 1800. The round trip is exact for multiples of 6.
    PutLe16(&p[2], PlanePatch() ? static_cast<uint16_t>(f.wBlocks / 6 * 8) : f.wBlocks);
    PutLe16(&p[4], f.wPages);
    PutLe16(&p[6], f.wPageSize);
    p[8] = f.ucDiePerCE;
    p[9] = f.ucPlanes;
    p[11] = f.ucLdpcMode;
    p[12] = f.ucBlockAttribute;
    p[13] = f.ucChannel;
    p[14] = f.ucBankNum;
    p[15] = f.ucCE;
    // A nonzero manual percentage takes precedence over wDefRatio. Read_FlashInfo_Param loads
    // whichever was stored into wDefRatio.
    PutLe16(&p[16], AP_INIState.ManualDefPercentage ? AP_INIState.ManualDefPercentage : AP_FwSet.wDefRatio);
    PutLe16(&p[18], GetDramTypeCode());
}

// Looks at bits 0 to 3 of the mask: 0x06 yields blocks 1 and 2 and a count of 2. With a single bit
// set, the count is 1 and the second entry keeps its old number.
void Read_LoaderBlock_Param(AP_INSTANCE& inst, ConstFwParamBlock b) {
    const uint8_t mask = b[FW_PARAM_PAGE::SYS_LDR_BLOCK];
    uint8_t k = 0;
    for (uint16_t i = 0; i < 4 && k < 2; ++i)
        if (mask & (1u << i)) inst.aLoaderBlockNo[0][0][k++] = i;
    if (k > 0) inst.ucLoaderBlockNum = k;
}

void Read_FlashInfo_Param(AP_INSTANCE&, AP_FLASH_SET& flash, AP_FW_SET& fw, ConstFwParamBlock b) {
    using qd::GetLe16;
    const uint8_t* p = &b[FW_PARAM_PAGE::FLASH_INFO];
    flash.ucFlashVendor = p[0];
    flash.ucFlashType = p[1];
    const uint16_t blocks = GetLe16(&p[2]);
    // The writer stores blocks / 6 x 8 under the plane patch; this undoes it.
    flash.wBlocks = PlanePatch() ? static_cast<uint16_t>(uint32_t{blocks} * 6 / 8) : blocks;
    flash.wPages = GetLe16(&p[4]);
    flash.wPageSize = GetLe16(&p[6]);
    flash.ucDiePerCE = p[8];
    flash.ucPlanes = p[9];
    flash.ucLdpcMode = p[11];
    flash.ucBlockAttribute = p[12];
    flash.ucChannel = p[13];
    flash.ucBankNum = p[14];
    flash.ucCE = p[15];
    fw.wDefRatio = GetLe16(&p[16]);
    fw.wResRatio = GetLe16(&b[FW_PARAM_PAGE::SYS_RES_RATIO]);
    // The mode must already be loaded from the block, because it selects which threshold field
    // receives the value. A mode above 6 changes none of them.
    if (uint16_t* t = qd::proc::ReadEmptyThresholdOf(fw, flash.ucLdpcMode))
        *t = GetLe16(&b[FW_PARAM_PAGE::SYS_READ_EMPTY]);
    // Clearing the whole field first leaves zeros after the 15 copied characters.
    std::memset(flash.LDBK_INFO_SIGNATURE, 0, LDBK_SIGNATURE_SIZE);
    std::memset(flash.LDBK_CONFIG_SIGNATURE, 0, LDBK_SIGNATURE_SIZE);
    std::memcpy(flash.LDBK_INFO_SIGNATURE, "LDBK BLOCKS V00", 15);
    std::memcpy(flash.LDBK_CONFIG_SIGNATURE, "LDBK CONFIG V00", 15);
}

// A false result has two meanings: for a port out of range the page is untouched, while for die
// maps that cannot be described the rest of the page is still built. Callers must check the result
// before using the page.
bool BuildFwParamPage(uint8_t port, std::span<uint8_t, FW_PARAM_PAGE::PAGE_SIZE> page, const char* serial,
                      const char* eui64) {
    if (port >= MAX_PORTS) return false;
    auto block = page.subspan<FW_PARAM_PAGE::BLOCK, FW_PARAM_PAGE::BLOCK_SIZE>();
    FillFwIdentityParam(port, block, serial, eui64);
    // This mark lies at the start of the page, outside the block; FillFwIdentityParam writes a
    // second one inside the block.
    std::memcpy(page.data(), FW_PARAM_PAGE::PAGE_MARK, 5);
    Write_TMC_Param(port, block);
    Write_SYS_Param(port, block);
    // The result is kept rather than returned at once, so the flash information is written even
    // when the die maps fail.
    const bool dies = Write_DieMap_Param(port, block);
    Write_FlashInfo_Param(port, block);
    return dies;
}
