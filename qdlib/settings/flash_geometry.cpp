/*
 * Derives the whole AP_FLASH_SET, and many fields of the settings state, from one row of the flash
 * table. ApplyFlashPart looks up the row by part code and reports problems to its caller;
 * QD_UpdateGlobalParameter then works through numbered steps whose order matters, since later
 * steps read or overwrite what earlier ones stored. FitSerialCounter, RowPageShift and
 * ApplyCodeRules each carry out one such step. Besides the row, the steps draw on ReadPara,
 * AP_FwSet and the settings in ini, so those must be filled beforehand. bPartApplied tells whether
 * the record holds a finished part.
 */
#include "qdlib/settings/flash_geometry.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/run_guard.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsOneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Step 2: the start value of the counting part gets as many characters as
// the mask has '#': padded with '0' in front, or cut to its last ones.
void FitSerialCounter(AP_INI_STATE& ini) {
    // Input modes above 4 leave SerialNum as it is.
    if (ini.SNInputMode > 4) return;
    const std::string_view mask = qd::TextOf(ini.SerialNumString);
    const std::size_t n = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), '#'));
    const std::string sn(qd::TextOf(ini.SerialNum));
    // With four '#' in the mask, "12" becomes "0012" and "123456" becomes "3456". A mask without
    // '#' gives an empty text.
    const std::string fitted =
        sn.size() < n ? std::string(n - sn.size(), '0') + sn : sn.substr(sn.size() - n);
    qd::CopyText(ini.SerialNum, fitted);
}

// Step 15: the per-code shift and timing rules. False for a code (or
// variant) without rules.
bool ApplyCodeRules(std::string_view code, AP_FLASH_SET& fs, const AP_INI_STATE& ini) {
    // Some codes have two layouts told apart by the part name's fifth character, so FlashUniName
    // must already hold the new part's name.
    const bool fifthIsOne = ini.FlashUniName[4] == '1';
    const bool patch = ini.PatchPlane > 0;
    // A negative rowBlock, stpu or coef means "leave the field alone": the block shift then stays
    // as step 9 computed it and the coefficients stay 0. One coef value goes to both timing
    // coefficients.
    auto set = [&](int lun, int rowBlock, int page, int block, int stpu, int coef) {
        fs.bRowLunShift = static_cast<uint8_t>(lun);
        if (rowBlock >= 0) fs.bRowBlockShift = static_cast<uint8_t>(rowBlock);
        fs.bPageShift = static_cast<uint8_t>(page);
        fs.bBlockShift = static_cast<uint8_t>(block);
        if (stpu >= 0) fs.bStpuShift = static_cast<uint8_t>(stpu);
        if (coef >= 0) fs.ucTimingCoefA = fs.ucTimingCoefB = static_cast<uint8_t>(coef);
    };
    constexpr int none = -1;
    if (code == "X296")
        set(3, 10, 12, 9, none, 11);
    else if (code == "X396")
        set(3, 10, 12, 9, none, 5);
    else if (code == "X397") {
        set(3, patch ? 12 : 10, 13, 12, none, 5);
        // Replaces the 4 that the caller stores just before the rules run.
        fs.ucRdtPartParam = 3;
    } else if (code == "X367")
        set(3, 10, 13, 12, none, 5);
    else if (code == "X496")
        set(3, 9, 13, 10, none, 5);
    else if (code == "X497")
        set(3, patch ? 13 : 8, 13, 11, none, 5);
    else if (code == "B37R")
        set(1, none, 11, 10, 7, none);
    else if (code == "SKV6")
        set(1, none, 11, 11, 7, none);
    else if (code == "SKV7")
        set(2, none, 11, 11, 7, 11);
    else if (code == "SKV8")
        set(2, none, 11, fifthIsOne ? 11 : 10, 7, 11);
    else if (code == "N38B")
        set(1, none, 14, 9, 7, 11);
    else if (code == "N4PA")
        set(3, none, 14, 10, none, 11);
    else if (code == "B47R" || code == "B47T")
        set(1, none, 12, 10, 7, 11);
    else if (code == "B58R")
        set(1, 10, 10, 10, 8, 5);
    else if (code == "BIC5" && fs.ucPartVariant == 1)
        set(1, none, fifthIsOne ? 11 : 9, fifthIsOne ? 12 : 11, 6, 5);
    else if (code == "BIC5" && fs.ucPartVariant == 2)
        set(1, none, 9, fifthIsOne ? 12 : 11, 6, 5);
    else if (code == "BIC6" && (fs.ucPartVariant == 1 || fs.ucPartVariant == 2)) {
        set(1, none, 11, 12, 7, 5);
        fs.bRowPageShift = 11;
    } else if (code == "N48R")
        set(2, none, 12, 12, 7, 11);
    else if (code == "N58R")
        set(2, 10, 10, 10, 7, 5);
    else if (code == "SSV8")
        set(2, none, 13, 10, 7, 11);
    else if (code == "B57T")
        set(1, 9, 12, 9, none, fs.ucDiePerCE > 1 ? 12 : 4);
    else
        return false;
    // Reached only after a matching branch. BIC5 or BIC6 with a variant other than 1 or 2 matches
    // none and returns false.
    return true;
}

// Step 9: the page shift of the row address.
uint8_t RowPageShift(std::string_view code, const AP_FLASH_SET& fs) {
    // The vendor decides whether wPages is used whole or divided first: by 3 for flash type 2, by
    // 4 for type 3. 1152 pages of type 2 give 11 when used whole, but 384 and so 9 when divided.
    // The named codes are exceptions in group A that divide as group B does.
    const uint8_t v = fs.ucFlashVendor;
    const bool groupA = v == 0 || v == 1 || v == 4 || v == 6;
    const bool groupB = v == 2 || v == 3 || v == 5;
    using qd::settings::Log2Ceil;
    if (fs.ucFlashType == 2) {
        if (groupA) return Log2Ceil(IsOneOf(code, {"B58R", "B57T"}) ? fs.wPages / 3 : fs.wPages);
        if (groupB) return Log2Ceil(fs.wPages / 3);
    } else if (fs.ucFlashType == 3) {
        if (groupA) return Log2Ceil(code == "N58R" ? fs.wPages / 4 : fs.wPages);
        if (groupB) return Log2Ceil(fs.wPages / 4);
    }
    // Reached for other flash types and for vendors above 6.
    return 0;
}

void TraceFlashSet(const AP_FLASH_SET& fs, const AP_INI_STATE& ini) {
    DebugTrace("######### - AP_FlashSet.ucFlashVendor is %d", fs.ucFlashVendor);
    DebugTrace("######### - AP_FlashSet.ucFlashType is %d", fs.ucFlashType);
    DebugTrace("######### - AP_FlashSet.wBlocks is %d", fs.wBlocks);
    DebugTrace("######### - AP_FlashSet.wPages is %d", fs.wPages);
    DebugTrace("######### - AP_FlashSet.wPageSize is %d", fs.wPageSize);
    DebugTrace("######### - AP_FlashSet.bPageSector is %d", fs.bPageSector);
    DebugTrace("######### - AP_FlashSet.ucDiePerCE is %d", fs.ucDiePerCE);
    DebugTrace("######### - AP_FlashSet.ucCE is %d", fs.ucCE);
    DebugTrace("######### - AP_FlashSet.ucPlanes is %d", fs.ucPlanes);
    DebugTrace("######### - AP_FlashSet.wDieUnit is %d", fs.wDieUnit);
    DebugTrace("######### - AP_FlashSet.wExtendBlock is %d", fs.wExtendBlock);
    DebugTrace("######### - AP_FlashSet.wLunUnitOffset is %d", fs.wLunUnitOffset);
    DebugTrace("######### - AP_FlashSet.ucLdpcMode is %d", fs.ucLdpcMode);
    for (int i = 0; i < 6; ++i)
        DebugTrace("######### - AP_FlashSet.aFlashID[%d] is %d", i, fs.aFlashID[i]);
    DebugTrace("######### - AP_FlashSet.ucFlashMode is %d", fs.ucFlashMode);
    DebugTrace("######### - AP_FlashSet.ucPartVariant is %d", fs.ucPartVariant);
    DebugTrace("######### - AP_FlashSet.ucChannel is %d", fs.ucChannel);
    DebugTrace("######### - AP_FlashSet.ucBankNum is %d", fs.ucBankNum);
    DebugTrace("######### - AP_FlashSet.dwEndurance is %d", static_cast<int>(fs.dwEndurance));
    DebugTrace("######### - AP_FlashSet.sFlashFullName is %s",
               std::string(qd::TextOf(fs.sFlashFullName)).c_str());
    DebugTrace("######### - AP_FlashSet.wSpareByte is %d", fs.wSpareByte);
    DebugTrace("######### - AP_FlashSet.ucTablePageType is %d", fs.ucTablePageType);
    DebugTrace("######### - AP_FlashSet.bRowBlockShift is %d", fs.bRowBlockShift);
    DebugTrace("######### - AP_FlashSet.bRowPageShift is %d", fs.bRowPageShift);
    DebugTrace("######### - AP_FlashSet.bRowPlaneShift is %d", fs.bRowPlaneShift);
    DebugTrace("######### - AP_FlashSet.wGpioStrap is %d", fs.wGpioStrap);
    DebugTrace("######### - AP_INIState.FlashUniName is %s",
               std::string(qd::TextOf(ini.FlashUniName)).c_str());
}

// Clears only the flag; the rest of AP_FlashSet keeps the values of the part before.
void NoPart(const std::string& why) {
    AP_FlashSet.bPartApplied = 0;
    DebugTrace("######### - QD_UpdateGlobalParameter: %s\n", why.c_str());
}

} // namespace

namespace qd::settings {

// Number of bits needed to tell n values apart: 1000 gives 10, 1024 gives 10 and 1025 gives 11; 0
// and 1 give 0. The shift is done in 64 bits because an n above 2^31 needs s = 32, which a 32-bit
// shift does not define.
uint8_t Log2Ceil(uint32_t n) {
    uint8_t s = 0;
    while ((uint64_t{1} << s) < n)
        ++s;
    return s;
}

// Guards the divisions made while a part is applied. An empty result means that planes and dies
// per CE are not zero and that each plane of each die gets at least one block.
std::string FlashRowProblem(const FLASH_TABLE_ROW& row) {
    const std::string name(qd::TextOf(row.sFlashName));
    if (row.ucPlanes == 0) return "flash part \"" + name + "\" has 0 planes";
    if (row.ucDiePerCE == 0) return "flash part \"" + name + "\" has 0 dies per CE";
    // The two zero checks above must come first, as both values are divisors here.
    if (row.wBlocks / row.ucPlanes / row.ucDiePerCE == 0)
        return "flash part \"" + name + "\" has fewer blocks than planes x dies per CE";
    return {};
}

} // namespace qd::settings

// Both refusals happen before anything but bPartApplied is changed. On success the interface mode
// is returned, and since mode 0 is also a valid result, bPartApplied is what tells a refusal from
// a part in mode 0.
uint8_t QD_UpdateGlobalParameter(uint16_t rowIndex, AP_INI_STATE& ini) {
    DebugTrace("######### - QD_UpdateGlobalParameter dwFlashIdx is %d", rowIndex);
    if (rowIndex >= FLASH_TABLE_ROWS) {
        NoPart("row " + std::to_string(rowIndex) + " is outside the flash table");
        return 0;
    }
    const FLASH_TABLE_ROW& row = gFlashTable[rowIndex];
    if (const std::string problem = qd::settings::FlashRowProblem(row); !problem.empty()) {
        NoPart(problem);
        return 0;
    }

    // Every derived field starts from 0; only what this procedure does not
    // own survives.
    AP_FLASH_SET& fs = AP_FlashSet;
    // The block attribute and the two loader signatures have other owners, so they are carried
    // across the memset. The memset also clears bPartApplied, which stays 0 until the last step.
    const uint8_t blockAttribute = fs.ucBlockAttribute;
    char infoSig[LDBK_SIGNATURE_SIZE], configSig[LDBK_SIGNATURE_SIZE];
    std::memcpy(infoSig, fs.LDBK_INFO_SIGNATURE, sizeof infoSig);
    std::memcpy(configSig, fs.LDBK_CONFIG_SIGNATURE, sizeof configSig);
    std::memset(&fs, 0, sizeof fs);
    fs.ucBlockAttribute = blockAttribute;
    std::memcpy(fs.LDBK_INFO_SIGNATURE, infoSig, sizeof infoSig);
    std::memcpy(fs.LDBK_CONFIG_SIGNATURE, configSig, sizeof configSig);
    // Step 7 only ever sets these flags; without the reset, an eTLC part would leave its mark on
    // the next one.
    ini.bIsETLC = ini.bIsITLC = 0;

    // 1. Identity copies.
    qd::CopyText(AP_OtSet.sFwRevCopy, qd::TextOf(ini.FirmwareVer));
    qd::CopyText(AP_OtSet.sModelNumCopy, qd::TextOf(ini.ModelNum));
    qd::CopyText(AP_OtSet.sOUICopy, qd::TextOf(ini.OUI));
    qd::CopyText(AP_OtSet.sMSIDCopy, qd::TextOf(ini.MSID));
    // 2.
    FitSerialCounter(ini);
    // 3.
    qd::CopyText(ini.FlashUniName, qd::TextOf(row.sFlashName));
    // The first four characters of the part name select all per-code behaviour below.
    const std::string code(qd::TextOf(ini.FlashUniName).substr(0, 4));

    // 4. Geometry.
    fs.ucFlashVendor = row.ucFlashVendor;
    fs.ucFlashType = row.ucFlashType;
    fs.ucCE = row.ucCE;
    fs.wBlocks = row.wBlocks;
    fs.wPages = row.wPages;
    fs.wPageSize = row.wPageSize;
    fs.ucDiePerCE = row.ucDiePerCE;
    fs.ucPlanes = row.ucPlanes;
    // Twice the low byte of wPageSize: a low byte of 16 gives 32.
    fs.bPageSector = static_cast<uint8_t>(2 * (fs.wPageSize & 0xFF));
    // Blocks per plane of one die: 4000 blocks, 4 planes and 2 dies give 500. FlashRowProblem has
    // already ruled out zero divisors and a zero result.
    fs.wDieUnit = static_cast<uint16_t>(fs.wBlocks / fs.ucPlanes / fs.ucDiePerCE);
    // 5. Plane patch: these parts are driven as two planes of 8/6 the blocks.
    if (ini.PatchPlane > 0 && IsOneOf(code, {"X397", "X497", "B58R"})) {
        // Later steps see 2 planes rather than the row's count: the plane shift becomes 1 and step
        // 17 picks the two-plane value.
        fs.ucPlanes = 2;
        // 1200 blocks on one die become 1200 / 6 * 8 = 1600, so 800 per plane. fs.wBlocks itself
        // is not scaled; the block shift derived from it in step 9 is replaced for all three codes
        // by ApplyCodeRules.
        fs.wDieUnit = static_cast<uint16_t>((fs.wBlocks / 6 * 8) / 2 / fs.ucDiePerCE);
    }
    // 6.
    fs.wExtendBlock = ini.EnExtendBlock ? row.wExtendBlock : 0;
    fs.wLunUnitOffset = row.wLunUnitOffset;
    fs.ucLdpcMode = row.ucLdpcMode;
    std::memcpy(fs.aFlashID, row.aFlashID, sizeof fs.aFlashID);
    fs.wGpioStrap = row.wGpioStrap;
    fs.ucFlashMode = row.ucFlashMode;
    fs.ucPartVariant = row.ucPartVariant;
    // Channel and bank come from the settings, not from the row. Step 11 overrides the bank with 1
    // in test mode.
    fs.ucChannel = ini.MPChannel;
    fs.ucBankNum = ini.MPBank;
    fs.dwEndurance = row.dwEndurance;
    qd::CopyText(fs.sFlashFullName, qd::TextOf(row.sFlashFullName));
    // 7. TLC kind from the full name's last letter.
    const std::string_view full = qd::TextOf(fs.sFlashFullName);
    // back() must not be called on an empty name, hence the '\0', which matches neither letter.
    const char last = full.empty() ? '\0' : full.back();
    if (last == 'e') {
        ini.bIsETLC = 1;
        DebugTrace("Is - eTLC\n ");
    } else if (last == 'i') {
        ini.bIsITLC = 1;
        DebugTrace("Is - iTLC\n ");
    }
    // 8.
    fs.wSpareByte = row.wSpareByte;
    fs.ucTablePageType = row.ucTablePageType;
    // 9. Row-address shifts.
    fs.bRowPlaneShift = qd::settings::Log2Ceil(fs.ucPlanes);
    // Bits for the blocks of one die, less those that select the plane: 4000 blocks, 2 dies and 4
    // planes give Log2Ceil(2000) = 11, minus 2, so 9.
    fs.bRowBlockShift =
        static_cast<uint8_t>(qd::settings::Log2Ceil(fs.wBlocks / fs.ucDiePerCE) - fs.bRowPlaneShift);
    fs.bRowPageShift = RowPageShift(code, fs);
    // Holds for every BIC6 variant, whereas ApplyCodeRules covers only variants 1 and 2.
    if (code == "BIC6") fs.bRowPageShift = 11;
    // 10. Timing modes by interface mode (2 keeps the settings file's).
    switch (fs.ucFlashMode) {
    case 1:
    case 6:
    case 7:
    case 11:
        ini.DefaultTiming = 3, ini.BestTiming = 3;
        break;
    case 2:
        break;
    case 3:
    case 5:
        ini.DefaultTiming = 0, ini.BestTiming = 1;
        break;
    case 8:
        ini.DefaultTiming = 0, ini.BestTiming = 2;
        break;
    case 9:
        ini.DefaultTiming = 0, ini.BestTiming = 3;
        break;
    case 10:
    case 12:
    case 13:
        ini.DefaultTiming = 2, ini.BestTiming = 2;
        break;
    // Modes 0 and 4 and anything above 13 end up here.
    default:
        ini.DefaultTiming = 0, ini.BestTiming = 0;
        break;
    }
    // 11.
    if (ini.TestMode) fs.ucBankNum = 1;
    // 12.
    TraceFlashSet(fs, ini);
    // 13. Loader-block page map: BIC6 uses 5 of every 8 physical pages.
    for (int k = 0; k < LDBK_PAGE_COUNT; ++k)
        fs.LDBK_PAGE_MAP[k] = static_cast<uint16_t>(code == "BIC6" ? 8 * (k / 5) + k % 5 : k);
    // 14.
    AP_FwSet.wDefRatio = ini.DefPercentage;
    AP_FwSet.wResRatio = ini.ResPercentage;
    FEATURE_SETTINGS& f = fs.FeatureSettings;
    // These are copies: a later change in ini reaches FeatureSettings only when this procedure
    // runs again.
    f.RemapEnable = ini.RemapEnable;
    f.PureSLC = ini.PureSLC;
    f.EnPowerLossDetect = ini.EnPowerLossDetect;
    f.EnPowerLossProtect = ini.EnPowerLossProtect;
    f.EnWriteProtectAbort = ini.EnWriteProtectAbort;
    f.EnWriteProtectGPIO = ini.EnWriteProtectGPIO;
    f.EnQuickErase = ini.EnQuickErase;
    f.EnableUartOutput = ini.EnableUartOutput;
    f.EnPowerState0 = ini.EnPowerState0;
    f.EnPowerState1 = ini.EnPowerState1;
    f.EnPowerState2 = ini.EnPowerState2;
    f.EnPowerState3 = ini.EnPowerState3;
    f.EnPowerState4 = ini.EnPowerState4;
    f.ASPM_Mode = ini.ASPM_Mode;
    f.EnASPM_L1_1 = ini.EnASPM_L1_1;
    f.EnASPM_L1_2 = ini.EnASPM_L1_2;
    f.EnAllZeroDetect = ini.EnAllZeroDetect;
    f.EnAsSSDATTO = ini.EnAsSSDATTO;
    f.EnD0D3Sleep = ini.EnD0D3Sleep;
    f.SecurityMode = ini.SecurityMode;
    f.CurSecuritySetting = ini.CurSecuritySetting;
    // 15. Per-code rules.
    DebugTrace("FlashBINType = %s", code.c_str());
    // Defaults for the rules to override, so they must be stored before ApplyCodeRules.
    // UARTLOG_Qnty is also counted in the block budget of step 20.
    fs.ucTimingCoefA = fs.ucTimingCoefB = 0;
    ini.UARTLOG_Qnty = 1;
    fs.ucRdtPartParam = 4;
    // Missing rules are not a failure: the part is still applied, with the block and page shifts
    // of step 9 and zeros in the fields only the rules fill.
    if (!ApplyCodeRules(code, fs, ini))
        DebugTrace("######### - Warning: no address rules for FlashBINType %s (variant %d)\n", code.c_str(),
                   fs.ucPartVariant);
    // 16.
    if (ini.EnDRAMless) ini.VirtRemapThreshold = 8192;
    // 17. Super-page unit shift by plane count.
    switch (fs.ucPlanes) {
    // Comes after the per-code rules and replaces their bStpuShift for the plane counts listed. A
    // B58R part gets 8 from its rule, but 6 here once the plane patch has made it two planes.
    case 1:
        fs.bStpuShift = 5;
        break;
    case 2:
        fs.bStpuShift = 6;
        break;
    case 4:
        fs.bStpuShift = 7;
        break;
    case 6:
    case 8:
        fs.bStpuShift = 8;
        break;
    // Other plane counts keep the rule's value, or 0 when the code had none.
    default:
        break;
    }
    DebugTrace("######### - AP_FlashSet.bRowLunShift is %d", fs.bRowLunShift);
    DebugTrace("######### - AP_FlashSet.bPageShift is %d", fs.bPageShift);
    DebugTrace("######### - AP_FlashSet.bBlockShift is %d", fs.bBlockShift);
    DebugTrace("######### - AP_FlashSet.bStpuShift is %d", fs.bStpuShift);
    // 18. Flash parameter file values.
    const READ_PARA& p = ReadPara;
    ini.wHSPDCapacity = p.HSPD_CAPACITY;
    ini.dwDynamicCacheOnce = p.DCO;
    // The narrowing casts in this step keep only the low 8 bits, so a parameter of 256 would be
    // stored as 0.
    ini.DMT_Qnty = static_cast<uint8_t>(p.DMT_BU);
    ini.TBLBlkQnty = static_cast<uint8_t>(p.TABLE_BU);
    ini.FixSLC_BU = p.FIX_SLC_BU;
    ini.bEnVirtualDieRaid = p.EN_VD;
    ini.VDieRaidNum = p.VD_NUM;
    ini.MergeBUNUM = p.MERGE_BU;
    ini.RollRate = p.ROLL_RATE;
    ini.LastBadRation = p.LAST_BAD_RATION;
    ini.Read_Disturb0 = p.READ_DISTURB0;
    ini.Read_Disturb1 = p.READ_DISTURB1;
    ini.Read_Disturb2 = p.READ_DISTURB2;
    ini.Read_Disturb3 = p.READ_DISTURB3;
    ini.Pe_Cnt_Thr0 = p.PE_CNT_THR0;
    ini.Pe_Cnt_Thr1 = p.PE_CNT_THR1;
    ini.Pe_Cnt_Thr2 = p.PE_CNT_THR2;
    ini.Read_Disturb_SLC = p.READ_DISTURB_SLC;
    ini.Read_Disturb_Head = p.READ_DISTURB_HEAD;
    ini.throttle_max_dies = static_cast<uint8_t>(p.THROTTLE_MAX);
    ini.throttle_min_dies = static_cast<uint8_t>(p.THROTTLE_MIN);
    ini.dwMaxIDEMACapacity = p.CAPACITY;
    // The target capacity follows the parameter file only during auto-detection; otherwise the
    // value in ini stands.
    if (AP_OtSet.bAutoDetectRunning) ini.dwIDEMACapacity = p.CAPACITY;
    ini.bEnPageRaid = p.EN_PAGE_RAID;
    ini.PageRaidCount = p.PAGE_RAID_COUNT;
    ini.PageRaidRate = p.PAGE_RAID_RATE;
    ini.EnPlaneRaid = p.EN_PLANE_RAID;
    ini.CHK_PTR = static_cast<uint8_t>(p.CHKPTR);
    ini.SYS_Qnty = static_cast<uint8_t>(p.SYS_BU);
    ini.QBT_Qnty = p.QBT_BU;
    ini.RmpAllGoodBlockTHR = p.RMP_ALL_GOOD_BLOCK_THR;
    // 19.
    ini.RmpPartialTHR = static_cast<uint16_t>(p.RMP_PARTIAL_THR * ini.bDieNumCount * fs.ucPlanes / 100);
    DebugTrace("######## - AP_INIState.RmpPartialTHR is %d", ini.RmpPartialTHR);
    // BuildBinNameCode reads this field, bEnOdt and bEnVirtualDieRaid for characters 4 and 5, so a
    // name built before this point would describe the earlier settings.
    ini.SuperDieGroup = p.SUPER_DIE_GROUP;
    ini.bEnOdt = AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt;
    DebugTrace("######## - AP_INIState.wHSPDCapacity is %d", ini.wHSPDCapacity);
    DebugTrace("######## - AP_INIState.dwDynamicCacheOnce is %d", static_cast<int>(ini.dwDynamicCacheOnce));
    // 20. Firmware block budget.
    const int planeBlocks = fs.ucPlanes > 4 ? 8 / fs.ucPlanes : 4 / fs.ucPlanes;
    // planeBlocks is 4, 2 or 1 for 1, 2 or 4 planes, and 1 for 6 or 8. With 4 planes, one UART log
    // block and DMT 2, QBT 3, SYS 1, TBL 4 and CHK 1, the budget is 1 + 1 + 2 + 3 + 1 + 4 + 1 =
    // 13. The sum needs the values stored in steps 15 and 18.
    ini.wFW_BLKQnty = static_cast<uint16_t>(planeBlocks + ini.UARTLOG_Qnty + ini.DMT_Qnty + ini.QBT_Qnty +
                                            ini.SYS_Qnty + ini.TBLBlkQnty + ini.CHK_PTR);
    DebugTrace("######### - AP_INIState.wFW_BLKQnty is %d", ini.wFW_BLKQnty);
    // Set last, so the flag is never 1 while the record is half filled.
    fs.bPartApplied = 1;
    return fs.ucFlashMode;
}

// Makes the row checks itself because QD_UpdateGlobalParameter only traces its refusals, while
// callers here need the reason in *error. A refusal by the run guard returns before NoPart, so the
// part applied earlier stays marked as applied.
bool ApplyFlashPart(std::string_view partCode, AP_INI_STATE& ini, std::string* error) {
    if (SettingsReadRefused("ApplyFlashPart", error)) return false;
    const int row = FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, partCode);
    std::string why;
    if (row == FLASH_PART_NOT_FOUND)
        why = "no flash part \"" + std::string(partCode) + "\" in the flash list";
    else
        why = qd::settings::FlashRowProblem(gFlashTable[row]);
    if (!why.empty()) {
        NoPart(why);
        if (error) *error = why;
        return false;
    }
    // The return value can be dropped: the row was found in the table and FlashRowProblem passed
    // it, which are the only two grounds for refusal.
    QD_UpdateGlobalParameter(static_cast<uint16_t>(row), ini);
    return true;
}
