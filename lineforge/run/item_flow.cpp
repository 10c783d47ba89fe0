// The MPT and SORT flows of the port worker: the preparation that brings the
// drive into its diagnostic firmware and screens it, the sorting-result
// checks, then the enabled items in their fixed order.
#include "lineforge/run/item_flow.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/run/drive_answers.h"
#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/result_handoff.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/calibration.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/identity_erase.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "sorting/inheritance.h"
#include "sorting/preformat.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"
#include "sorting/sorting_log.h"
#include "sorting/stored_identity.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

// Runs one drive on one port through a fixed sequence of steps, with a false from a gating step
// sending the worker to its end. Steps pass data through the worker's out buffer, so an answer
// must be used or copied before the next command overwrites it; what later steps need is kept in
// AP_Instance[port]. KeepDriveData is called twice by Prepare, before the diagnostic code is
// loaded and again once it runs. The geometry computed by CheckFlowGeometry bounds the loops over
// channels, CEs and LUNs. The flag below is set by the calibration item.
std::atomic<uint8_t> g_bSkipCalibration{0};

namespace qd::lineforge {

namespace {

constexpr int kSnInputModeInheritSn = 6;

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool Enabled(int row) {
    return AP_INIState.EnItem[row] != 0;
}

uint32_t Le32(const uint8_t* p) {
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the
    // sign bit of int. The bytes 80 C3 C9 01 give 0x01C9C380, which is 30000000.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The die's presence by the die maps: 0xFF marks a missing die.
bool DiePresent(int channel, int bank) {
    // With one die per CE the bank is simply the CE number and the single-LUN map applies. With
    // more dies the bank counts across LUNs and the multi-LUN map applies. A bank beyond the map
    // counts as missing, so callers may ask without a bounds check on the bank; the channel is not
    // checked here.
    if (AP_FlashSet.ucDiePerCE < 2) {
        const int ces = DIE_MAP_CES;
        if (bank >= ces) return false;
        return AP_INIState.bOriDieMap[channel][bank] != 0xFF;
    }
    if (bank >= 8) return false;
    return AP_INIState.bOriDieMapMultiLun[channel][bank] != 0xFF;
}

// The die map as the CE loops of the preparation see it (channel, CE, LUN).
bool DiePresent(int channel, int ce, int lun) {
    // Banks are numbered LUN by LUN: with 2 CEs, LUN 1 and CE 1 give bank 1 * 2 + 1 = 3. The floor
    // of 1 keeps the LUNs apart when the bank number is set to 0.
    const int ces = std::max<int>(AP_FlashSet.ucBankNum, 1);
    return DiePresent(channel, AP_FlashSet.ucDiePerCE < 2 ? ce : lun * ces + ce);
}

} // namespace

FlowGeometry CheckFlowGeometry() {
    FlowGeometry g;
    g.channels = AP_FlashSet.ucChannel;
    g.ces = AP_FlashSet.ucBankNum;
    // A setting of 0 dies per CE is taken as one LUN, so that the bank product and the loops over
    // LUNs do not collapse to nothing.
    g.luns = std::max<int>(AP_FlashSet.ucDiePerCE, 1);
    g.planes = AP_FlashSet.ucPlanes;
    g.banks = g.ces * g.luns;
    const int mapCes = g.luns < 2 ? 4 : 8;
    // The result block tables are 8 by 8, so channels and banks must both fit in 8. Four CEs with
    // 2 LUNs make 8 banks and pass; 4 CEs with 3 LUNs make 12 and are refused. Loops that index
    // those tables depend on this flag being tested first.
    g.ok = g.channels >= 1 && g.channels <= 8 && g.ces >= 1 && g.ces <= mapCes && g.banks <= 8;
    g.idTablesOk = g.ok && g.ces <= 4;
    // The UID and Vref tables have room for LUNs 0 and 1. The real LUN count stays in luns, so a
    // caller can tell that dies lie beyond the table and decide whether to skip them or to fail.
    g.idTableLuns = std::min(g.luns, 2);
    // Defect counts are kept for at most 4 planes per bank, so the plane count is held within 0 to
    // 4 before it is used as a table bound.
    g.badInfoPlanes = std::clamp(g.planes, 0, 4);
    if (!g.ok)
        DebugTrace("######### - geometry outside the die tables: ch %d ce %d lun %d\n", g.channels, g.ces, g.luns);
    return g;
}

// Table A': keeps what a re-flashed drive must not lose. secondChance: the
// GDP-mode reads of step A21.
bool KeepDriveData(PortWorker& w, bool secondChance) {
    const uint8_t port = w.Port();
    AP_INSTANCE& inst = AP_Instance[port];
    if (!secondChance) {
        const FW_MODE mode = VP_GetCurrentMode(port);
        bool inSystem = mode == FW_MODE_SYSTEM;
        bool jumped = false;
        // The jump is made for the SMART and erase count settings alone. A drive in GDP mode with
        // just the serial inheritance enabled is not switched here, and its identity is left to
        // the second pass.
        if (mode == FW_MODE_GDP && (AP_INIState.EnKeepSmartInfo || AP_INIState.EnKeepEraseCount)) {
            jumped = VP_JumpToSystem(port, w.OutPtr());
            inSystem = jumped;
        }
        if (AP_INIState.EnKeepSmartInfo) {
            bool ok = false;
            // Log pages are read here from system firmware, so the drive must have been in system
            // mode already or have just been brought there. Any other mode leaves ok false.
            if (mode == FW_MODE_SYSTEM || jumped) {
                std::memset(inst.pInfoPageBuf, 0, 4096);
                // Every log read fills a whole 4 KB page: page 0xC0 is read
                // aside and its first 3 KB kept after the 1 KB of page 2.
                std::vector<uint8_t> c0(4096, 0);
                ok = VP_GetLogPage(port, inst.pInfoPageBuf, 2) && VP_GetLogPage(port, c0.data(), 0xC0);
                if (ok) std::memcpy(inst.pInfoPageBuf + 1024, c0.data(), 4096 - 1024);
                if (ok) WriteRawDump("SMART.raw", inst.pInfoPageBuf, 4096);
            } else if (mode == FW_MODE_GDP) {
                DebugTrace("######### - Get SMART info failed! Port %d VP_JumpToSystem error\n", port);
            } else {
                DebugTrace("######### - Get SMART info failed! Port %d is not in system mode.\n", port);
            }
            // SMART data has no second chance: the later pass does not try it again, so a failed
            // read ends the run before the drive is re-flashed and the data lost.
            if (!ok) {
                w.Fail(ROW_KEEP_SMART, false);
                return false;
            }
        }
        if (AP_INIState.EnKeepEraseCount) {
            // Cleared first because the second pass skips its read when this flag is set. A value
            // left by an earlier run on the port would otherwise pass for this drive's erase
            // count.
            inst.bEraseCountRead = 0;
            if (inSystem)
                inst.bEraseCountRead = VP_PROC_GetEraseCount(port, w.Out(), 1) != 0;
            else {
                DebugTrace("######### - Get erase count failed! Port %d is not in system mode.\n", port);
                DebugTrace("######### - Try Get erase count in GDP mode next.\n");
            }
        }
        // The outcome of the inheritance is not tested in this pass. The second pass looks at
        // bSnInherited and tries again in GDP mode, and a failure there is final.
        if (AP_INIState.SNInputMode == kSnInputModeInheritSn) {
            if (inSystem)
                InheritIdentity(port, w.Slot(), w.Copy(), false, w.Out(), w.IdentityMarker());
            else
                SkipSystemModeInherit(port);
        }
        return true;
    }
    // The second pass runs with the diagnostic firmware loaded and passes 0 where the system-mode
    // read passed 1. It is the last chance to get the count, so a failure now ends the run.
    if (AP_INIState.EnKeepEraseCount && !inst.bEraseCountRead) {
        inst.bEraseCountRead = VP_PROC_GetEraseCount(port, w.Out(), 0) != 0;
        if (!inst.bEraseCountRead) {
            w.Fail(ROW_KEEP_ERASE_COUNT, false);
            return false;
        }
    }
    if (AP_INIState.SNInputMode == kSnInputModeInheritSn && !inst.bSnInherited) {
        if (!InheritIdentity(port, w.Slot(), w.Copy(), true, w.Out(), w.IdentityMarker())) {
            w.Fail(ROW_INHERIT_SN, false);
            return false;
        }
    }
    return true;
}

namespace {

bool MatchesQrt8208(const std::array<uint8_t, 16>& words) {
    // All 16 bytes must equal one signature; a partial match does not count.
    for (const auto& sig : kQrt8208Signatures)
        if (std::equal(words.begin(), words.end(), sig.begin())) return true;
    return false;
}

} // namespace

// Step A9: a QRT8208 controller must not run above 800 MHz.
bool ChipAllowsClock(PortWorker& w) {
    // Four efuse words, 24 to 27, are joined into 16 bytes for the signature comparison. Word 26,
    // for example, is read with i = 2 and lands at bytes 8 to 11.
    std::array<uint8_t, 16> words{};
    for (int i = 0; i < 4; ++i) {
        w.ClearOut(512);
        // A word that did not read leaves the controller unknown: it
        // cannot be let run at a clock that would harm a QRT8208.
        if (VC_GDP_CmdReadEfuse(w.Port(), w.OutPtr(), 1, static_cast<uint8_t>(24 + i)) != 1) {
            DebugTrace("######### - [%d]Read Efuse %d fail!\n", w.Port(), 24 + i);
            return false;
        }
        std::memcpy(words.data() + 4 * i, w.OutPtr(), 4);
    }
    // Both conditions must hold for a refusal: a matching controller passes at exactly 800 and
    // fails at 801, while a controller that matches no signature passes at any clock.
    return !(MatchesQrt8208(words) && AP_INIState.Clock > 800);
}

// Step A17: a die whose second volume id lies in 3..13 was selected twice.
bool VolumeSelectOk(PortWorker& w, const FlowGeometry& g) {
    bool found = true;
    for (int ch = 0; ch < 8 && ch < g.channels; ++ch) {
        for (int ce = 0; ce < g.ces; ++ce) {
            // LUN 0 stands for the whole CE: the loop reads one UID per channel and CE, and a CE
            // whose LUN 0 is absent from the die map is passed over.
            if (!DiePresent(ch, ce, 0)) continue;
            uint8_t* o = w.OutPtr();
            if (!VP_PROC_ReadUID(w.Port(), w.Out(), static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), 0)) {
                // A die whose UID does not read is unchecked: it may be the
                // one selected twice.
                DebugTrace("######### - [%d]Read UID fail! CH %d, CE %d\n", w.Port(), ch, ce);
                // The record holds channel and CE, and the initializer sets the other five bytes
                // to zero. Copying all seven also replaces whatever the failed read left at the
                // front of the buffer.
                const uint8_t rec[7] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ce)};
                std::memcpy(o, rec, sizeof rec);
                return false;
            }
            // The volume fields are taken out of the UID answer before the error record is
            // written, because the record goes to the start of the same buffer.
            const UidVolume v = UidVolumeOf(w.Out());
            if (v.DoubleSelected()) {
                const uint8_t rec[7] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), v.vid1, v.vid2,
                                        v.b410,                   v.b418,                   v.b420};
                std::memcpy(o, rec, sizeof rec);
                found = false;
                // This leaves the CE loop alone; the test of found after it ends the channel loop,
                // so the record of the first bad die is not overwritten by a later one.
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

namespace {

const char* const kUidParts[] = {"X397", "X396", "X195", "X296", "X367", "X497", "X496"};

bool UidPart() {
    // The entries are prefixes of the flash name, so a longer name that begins with one of them
    // also counts.
    for (const char* p : kUidParts)
        if (StartsWith(AP_INIState.FlashUniName, p)) return true;
    return false;
}

} // namespace

// Table A. False: the worker goes to its end.
bool Prepare(PortWorker& w, bool mpt) {
    const uint8_t port = w.Port();
    AP_INSTANCE& inst = AP_Instance[port];
    w.Status("Initial");
    // The first keep pass has to come before the loads below, while the drive may still run its
    // own system firmware. Once the diagnostic code is in memory, the system-mode reads are no
    // longer available without another jump.
    if (mpt && Enabled(ITEM_ROW_DOWNLOAD) && !KeepDriveData(w, false)) return false;

    // Each step runs only while ok is still true, so the first failure skips the rest and its
    // trace alone is written. The 4000 ms wait gives the loaded code time to finish, and a wait
    // that returns false counts as a failed step.
    if (AP_INIState.EnCheckSLT) {
        w.ClearOut();
        bool ok = VP_WriteSLTCodeToMem(port, w.OutPtr());
        if (!ok) DebugTrace("######### - [%d]Load SLT fail!\n", port);
        if (ok && !platform::SleepMs(4000, w.Token())) ok = false;
        if (ok && !(ok = VP_EnableVendorCmd(port, 1, 0))) DebugTrace("######### - 2 - [%d]Enable Vendor Cmd fail!\n", port);
        if (ok && !(ok = VC_STD_GetLogPage(port, w.OutPtr(), 0xD0, 256) == 1))
            DebugTrace("######### - 2 - [%d]Get SLT Result cmd fail!\n", port);
        if (ok && !(ok = SltResultPassed(std::span<const uint8_t>(w.OutPtr(), 1024)))) DebugTrace("######### - 2 - [%d]SLT Result fail!\n", port);
        if (!ok) {
            w.Fail(ROW_SLT, false);
            return false;
        }
    }
    w.ClearOut();
    // From here on the GDP commands are usable, which is why the efuse, GPIO and flash reads of
    // this function all come after this load and the vendor enable that follows it.
    if (!VP_WriteCodeToMemNew2(port, w.OutPtr(), 0, 1, 0)) {
        DebugTrace("######### - [%d]Load GDP fail!\n", port);
        w.Fail(0, false);
        return false;
    }
    if (!VP_EnableVendorCmd(port, 1, 0)) {
        w.Fail(0, false);
        return false;
    }
    // A capacity setting above 2048 needs at least one of bits 4 and 5 in byte 2 of efuse word
    // 0x75. A byte of 0x10 passes and 0x0F fails; a setting of exactly 2048 skips the test.
    if (AP_INIState.dwIDEMACapacity > 2048) {
        w.ClearOut(512);
        if (VC_GDP_CmdReadEfuse(port, w.OutPtr(), 1, 0x75) != 1) {
            DebugTrace("######### - [%d]Read Efuse fail!\n", port);
            w.Fail(0, false);
            return false;
        }
        const uint8_t* o = w.OutPtr();
        if ((o[2] & 0x30) == 0) {
            DebugTrace("######### - [%d]Check Efuse fail! Efuse(75): %x %x %x %x\n", port, o[0], o[1], o[2], o[3]);
            w.Fail(0, false);
            return false;
        }
    }
    {
        // Mode 0 demands a chip without the OEM efuse and mode 1 a chip with it. Any other mode
        // accepts both and takes the port's encryption flag from the chip, so later steps must
        // read inst.bEncryptionMode and not the setting.
        const bool e = VP_Check_Efuse_OEM(port);
        bool ok = true;
        if (AP_INIState.EncryptionMode == 0) {
            ok = !e;
            inst.bEncryptionMode = 0;
        } else if (AP_INIState.EncryptionMode == 1) {
            ok = e;
            inst.bEncryptionMode = 1;
        } else {
            inst.bEncryptionMode = e ? 1 : 0;
        }
        if (!ok) {
            w.ClearOut(512);
            // The error record carries what the chip reported: 1 when the efuse was found although
            // the setting forbids it, 0 when it was required and absent.
            w.OutPtr()[0] = e ? 1 : 0;
            w.Fail(ROW_ENCRYPTION_EFUSE, true);
            return false;
        }
    }
    if (inst.bEncryptionMode) {
        // Reset before the read because a failed read does not stop the run: the mode then stays
        // 0, telling later users that neither cipher pair was established. Bit 0 of the answer
        // selects 3, otherwise the value is 1.
        inst.ucEncryptMode = 0;
        uint8_t v[16] = {};
        if (VP_GetSecurityBootMode_VindelL(port, v)) {
            if (v[0] & 1) {
                inst.ucEncryptMode = 3;
                DebugTrace("Security Boot : SM3 + SM4\n");
            } else {
                inst.ucEncryptMode = 1;
                DebugTrace("Security Boot : SHA256 + AES\n");
            }
        }
    }
    // The clock check is skipped when the setting is 0, since that case has already been held to
    // chips without the OEM efuse.
    if (AP_INIState.EncryptionMode != 0 && !ChipAllowsClock(w)) {
        w.Fail(ROW_CHIP_EFUSE, false);
        return false;
    }
    // The parameters are written before VP_InitGDP, which starts the diagnostic firmware up for
    // the commands that follow.
    if (!VP_WriteGDPPara(port, w.OutPtr())) {
        DebugTrace("######### - [%d]VP_WriteLDPCPara fail!\n", port);
        w.Fail(0, false);
        return false;
    }
    w.ClearOut();
    if (!VP_InitGDP(port, w.OutPtr())) {
        DebugTrace("######### - [%d]Initial GDP fail!\n", port);
        w.Fail(0, false);
        return false;
    }
    static constexpr uint8_t kWdBicsId[6] = {0x45, 0x48, 0xA8, 0x03, 0x7A, 0xE5};
    // The ID rewrite needs both the setting and an exact match of the first six configured ID
    // bytes, so drives set up for other flash pass through untouched.
    if (AP_INIState.EnModifyFlashID && std::memcmp(AP_FlashSet.aFlashID, kWdBicsId, 6) == 0) {
        if (!VP_PROC_WDBICModifyFlashID(port, w.Out())) {
            w.Fail(ROW_MODIFY_FLASH_ID, true);
            return false;
        }
    }
    // Only a failed result ends the preparation. When the item is disabled the call returns
    // something else and the flow goes on.
    if (w.RunItem(ITEM_ROW_FLASH_MODULE, Enabled(ITEM_ROW_FLASH_MODULE), "Flash Module", false,
                  [&] { return VP_PROC_CheckFlashModule(port, w.Out()); }) == PortWorker::ItemEnd::Failed)
        return false;

    const FlowGeometry g = CheckFlowGeometry();
    if (mpt && StartsWith(AP_INIState.FlashUniName, "SSV8") && AP_INIState.EnReadVref) {
        std::memset(inst.aVrefData, 0, sizeof inst.aVrefData);
        // The table offset used below is valid only within this geometry. The test stands before
        // the loops because a CE number of 4 or more would spill into the next channel's 128
        // bytes.
        if (!g.idTablesOk) {
            w.ClearOut(512);
            w.Fail(ROW_VREF, true);
            return false;
        }
        for (int lun = 0; lun < g.luns; ++lun)
            for (int ch = 0; ch < 8 && ch < g.channels; ++ch)
                for (int ce = 0; ce < g.ces; ++ce) {
                    if (!DiePresent(ch, ce, lun)) continue;
                    if (lun >= g.idTableLuns) {
                        // The Vref table holds two LUNs: a die without its
                        // Vref would be written with none.
                        DebugTrace("######### - [%d]Vref table holds no LUN %d (ch %d ce %d)\n", port, lun, ch, ce);
                        w.ClearOut(512);
                        w.OutPtr()[0] = static_cast<uint8_t>(ch);
                        w.OutPtr()[1] = static_cast<uint8_t>(ce);
                        w.OutPtr()[2] = static_cast<uint8_t>(lun);
                        w.Fail(ROW_VREF, true);
                        return false;
                    }
                    if (!VP_PROC_ReadVref(port, w.Out(), static_cast<uint8_t>(ch), static_cast<uint8_t>(ce),
                                          static_cast<uint8_t>(lun), 1)) {
                        DebugTrace("######### - [%d]VP_PROC_ReadVref Read Vref value() fail!\n", port);
                        w.ClearOut(512);
                        w.OutPtr()[0] = static_cast<uint8_t>(ch);
                        w.OutPtr()[1] = static_cast<uint8_t>(ce);
                        w.OutPtr()[2] = static_cast<uint8_t>(lun);
                        w.Fail(ROW_VREF, true);
                        return false;
                    }
                    // Each channel takes 128 bytes, each CE 32 and each LUN 16, of which 12 are
                    // filled. Channel 2, CE 1, LUN 1 is stored at 256 + 32 + 16 = 304. The largest
                    // CE and LUN, 3 and 1, end at byte 124 of their channel's 128.
                    std::memcpy(inst.aVrefData + ch * 128 + ce * 32 + lun * 16, w.OutPtr(), 12);
                }
    }
    {
        const uint8_t r = VC_GDP_CmdSwitchToLegacy(port, w.OutPtr());
        uint8_t* o = w.OutPtr();
        bool ok = true;
        if (r == 2) {
            o[0] = 0;
            ok = false;
        } else {
            // The frequency is a little-endian value in bytes 4 to 7 of the answer. It must be
            // taken before byte 0 is overwritten with an error code, and byte 0 itself is still
            // needed for the ZQ flag below.
            inst.dwFreq = Le32(o + 4);
            DebugTrace("AP_Instance[%d].dwFreq 0x%x\n", port, inst.dwFreq);
            // Both limits are inclusive: 10000000 and 34000000 pass. In the error record, byte 0
            // is 1 for a frequency out of range and 0 for a command that was answered with 2.
            if (inst.dwFreq > 34000000u || inst.dwFreq < 10000000u) {
                o[0] = 1;
                ok = false;
            } else {
                // The ZQ-long flag is the port's stored TMC byte (byte 9 of
                // the timing record the download writes).
                inst.ucTmcByte =
                    (o[0] == 0 && AP_FwSet.timing_setting_after_setfeature.Zq_Calibration_long == 1) ? 1 : 0;
            }
        }
        if (!ok) {
            w.Fail(ROW_NAND_INIT, true);
            return false;
        }
    }
    if (StartsWith(AP_INIState.FlashUniName, "N4PA") && AP_INIState.EnSwitchToSLC) {
        if (!VP_PROC_ReadSwitchToSLCPara(port, w.Out())) {
            DebugTrace("VP_PROC_ReadSwitchToSLCPara[%d] fail\n", port);
            w.Fail(0, false);
            return false;
        }
        const uint8_t* o = w.OutPtr();
        // Answer bytes 1 to 3 become bits 8 to 31, byte 0 is left out, and 1 is added. Bytes 1 to
        // 3 of 12 34 00 give 0x341200 and then 0x341201.
        inst.dwSwitchToSLCValue = o[1] * 0x100u + o[2] * 0x10000u + o[3] * 0x1000000u + 1;
        DebugTrace("AP_Instance[%d].dwSwitchToSLCValue = 0x%x\n", port, inst.dwSwitchToSLCValue);
    }
    if (AP_INIState.EnVolumeDoubleSelect && AP_INIState.bEnOdt == 1 && StartsWith(AP_INIState.FlashUniName, "B47R")) {
        // A geometry that does not fit the die tables fails the item before any die is asked, so
        // VolumeSelectOk can index the die map without checks of its own.
        if (!g.ok || !VolumeSelectOk(w, g)) {
            w.Fail(ROW_VOLUME_SELECT, true);
            return false;
        }
    }
    if (AP_INIState.EnSaveUID && UidPart()) {
        // Cleared first so that a die that is absent, unread or beyond the table shows zeros and
        // not the UID of a drive tested earlier. Unlike the Vref table, missing entries do not
        // stop the run.
        std::memset(inst.aFlashUID, 0, sizeof inst.aFlashUID);
        if (!g.idTablesOk) {
            DebugTrace("######### - [%d]UID table skipped: geometry outside the table\n", port);
        } else {
            if (g.luns > g.idTableLuns)
                DebugTrace("######### - [%d]UID table holds LUNs 0-1: LUNs %d-%d not read\n", port, g.idTableLuns,
                           g.luns - 1);
            for (int lun = 0; lun < g.idTableLuns; ++lun)
                for (int ch = 0; ch < 8 && ch < g.channels; ++ch)
                    for (int ce = 0; ce < g.ces; ++ce) {
                        if (!DiePresent(ch, ce, lun)) continue;
                        if (VP_PROC_ReadUID(port, w.Out(), static_cast<uint8_t>(ch), static_cast<uint8_t>(ce),
                                            static_cast<uint8_t>(lun)))
                            std::memcpy(inst.aFlashUID[ch][ce][lun], w.OutPtr(), 32);
                    }
        }
    }
    // The stored identity is read before the second keep pass and before the EUI64 and PSID are
    // chosen, so that those steps come after it.
    if (AP_INIState.EnPavo || (mpt && Enabled(ITEM_ROW_DOWNLOAD))) ReadStoredIdentity(port);
    {
        const uint8_t pins[3] = {6, 7, 16};
        int level[3] = {};
        for (int i = 0; i < 3; ++i) {
            uint8_t v[16] = {};
            if (!VP_GetGPIOValue(port, pins[i], v)) {
                // A pin that cannot be read is no level at all.
                DebugTrace("######### - [%d]GPIO %d read fail\n", port, pins[i]);
                w.Fail(ROW_GPIO, false);
                return false;
            }
            level[i] = v[0] & 1;
        }
        DebugTrace("######### - GPIO is %d%d%d\n", level[0], level[1], level[2]);
        // The three levels become decimal digits, not bits: levels 1, 0, 1 give 101 and levels 0,
        // 1, 1 give 11. The configured strap value has to be written in the same form for the
        // comparison to hold.
        const int code = level[0] * 100 + level[1] * 10 + level[2];
        if (code != AP_FlashSet.wGpioStrap) {
            w.Fail(ROW_GPIO, false);
            return false;
        }
    }
    // This pass has to follow the GDP start, as its reads run in GDP mode. It picks up just the
    // erase count and serial that the first pass did not get.
    if (mpt && Enabled(ITEM_ROW_DOWNLOAD) && !KeepDriveData(w, true)) return false;
    // Chosen after both keep passes, because an identity inherited from the drive has to be
    // settled before new values are picked.
    ChooseEui64AndPsid(port, w.Copy(), AP_INIState.ToolMode, w.IdentityMarker());
    if (AP_INIState.Mes_Log) {
        w.ClearOut();
        // A failed read does not end the run; the field is emptied so that the log does not carry
        // the serial of the drive before.
        if (!VP_PROC_GetSerialNumber(port, w.Out(), 0)) std::memset(inst.sDriveSN, 0, sizeof inst.sDriveSN);
    }
    return true;
}

// Reads wRsltBlk and checks every present die. marker: the first byte of the
// error record (0xE0 before the preformat, 0xF0 after it). check: ask the
// sorting result of each die too.
bool CheckResultBlocks(PortWorker& w, uint8_t marker, bool check, const FlowGeometry& g) {
    const uint8_t port = w.Port();
    // Starts as zeros, and 0 is one of the two values refused below, so an entry the read does not
    // fill is treated as a die without a result block.
    uint16_t table[8][8] = {};
    w.ClearOut();
    if (!VP_PROC_GetSortingResultBlock(port, &table[0][0])) {
        DebugTrace("[%d] - 1 - Check sorting result fail!\n", port);
        w.Fail(ROW_SORTING_RESULT, false);
        return false;
    }
    for (int c = 0; c < 8; ++c)
        for (int b = 0; b < 8; ++b)
            DebugTrace("wRsltBlk[%d][%d] = 0x %x\n", c, b, table[c][b]);
    // Tested before the loops because channels and banks index the 8 by 8 table directly. The
    // table is traced beforehand, so its contents are on record even when the geometry is refused.
    if (!g.ok) {
        w.ClearOut(512);
        w.Fail(ROW_SORTING_RESULT, false);
        return false;
    }
    // The per-die answers get a buffer of their own, away from the worker's out buffer where the
    // error record is built. It stays empty when the dies' results are not asked for.
    std::vector<uint8_t> second(check ? kWorkerOutBytes : 0);
    for (int c = 0; c < g.channels; ++c)
        for (int b = 0; b < g.banks; ++b) {
            if (!DiePresent(c, b)) continue;
            const uint16_t blk = table[c][b];
            // Both 0 and 0xFFFF mean that no result block was found. One present die without a
            // block fails the whole drive, and bInheritSort is withdrawn so that later steps do
            // not rely on sorting data.
            if (blk == 0 || blk == 0xFFFF) {
                DebugTrace("[%d] - 2 - CH %d, Bank %d, Check sorting result fail!\n", port, c, b);
                AP_Instance[port].bInheritSort = 0;
                w.ClearOut(512);
                w.OutPtr()[0] = marker;
                w.OutPtr()[1] = static_cast<uint8_t>(c);
                w.OutPtr()[2] = static_cast<uint8_t>(b);
                w.Fail(ROW_SORTING_RESULT, true);
                return false;
            }
            DebugTrace("Found BB C:%d,B:%d, BLK:0x%04X\n", c, b, blk);
            if (!check) continue;
            const uint8_t r = VP_PROC_CheckSortingResult(port, second, static_cast<uint8_t>(c),
                                                              static_cast<uint8_t>(b), blk);
            if (r == 1) continue;
            // These codes are forgiven only when the partial table, a threshold above 0 and the
            // skip setting are all in force. If one is off, 91 fails the drive just as an unlisted
            // code does.
            const bool skippable = r == 91 || r == 92 || r == 105 || r == 106 || r == 107;
            if (skippable && AP_INIState.EnPartialTbl && AP_INIState.RmpPartialTHR > 0 && AP_INIState.EnSkipRDTResult) {
                DebugTrace("Skip Sort/RDT fail result !\n");
                continue;
            }
            AP_Instance[port].bInheritSort = 0;
            w.ClearOut(512);
            w.OutPtr()[0] = 0xE1;
            w.OutPtr()[1] = static_cast<uint8_t>(c);
            w.OutPtr()[2] = static_cast<uint8_t>(b);
            // The die's own result code serves as the error row, so the report names the actual
            // cause. The record with channel and bank is then kept under the sorting-result row,
            // marked 0xE1 to tell it from a missing block.
            w.Fail(r, false);
            w.KeepErrorRecord(ROW_SORTING_RESULT);
            return false;
        }
    return true;
}

namespace {

// The note is best effort: each failure on the way is at most traced and the flow is not told.
void NoteNoSortingResult(uint8_t port) {
    const std::string folder = MesLogArrayFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        if (!AP_RDT_Param.DisDBG_SORT) DebugTrace("[SORT]######## - create dir Fail(00) !!\n");
        return;
    }
    char sn[21] = {};
    const char* burned = g_PortDevInfo[port].sBurnedSerialNum;
    // Copies up to 20 characters and stops at the first space, so a padded serial gives no
    // trailing blanks in the file name. The zeroed 21st byte ends the string. Port 2 with serial
    // AB12 gives Port2_AB12-RDT.log.
    for (int i = 0; i < 20 && burned[i] && burned[i] != ' '; ++i)
        sn[i] = burned[i];
    char name[64];
    std::snprintf(name, sizeof name, "Port%d_%s-RDT.log", port, sn);
    const auto safe = platform::SafeFileName(name);
    if (!safe) {
        DebugTrace("######### - [%d]no RDT note: refused file name\n", port);
        return;
    }
    std::string error;
    // The folder and name are joined without a separator, so the folder string must already end in
    // one.
    if (!platform::ReplaceFileContents(folder + *safe, "Erase,RDT Result Not Exist!\r\n", &error))
        DebugTrace("######### - [%d]no RDT note: %s\n", port, error.c_str());
}

} // namespace

// Table B. False: the worker goes to its end.
bool CheckSortingResults(PortWorker& w, const FlowGeometry& g) {
    const uint8_t port = w.Port();
    // The sorting-fail flag and the line's note go through the stopped
    // check: a stopped worker leaves the line's flags and files as the stop
    // found them (its reads fail, and the flag may not say so).
    auto failB = [&] {
        if (AP_INIState.EnPavo) w.SlotRun().Mark([&] { AP_Instance[port].ucRdtResult = 1; });
        return false;
    };
    // Grades 1, 3 and 5 are acceptable; any other code fails the drive where a grade is required.
    auto gradeOk = [](SortResultCode c) { return c == 1 || c == 3 || c == 5; };
    // With the erase-search setting there is no earlier result to grade, so a note saying so takes
    // the place of the graded log read in the next branch.
    if (AP_INIState.Mes_Log && AP_INIState.EnEraseSearch) w.SlotRun().Mark([&] { NoteNoSortingResult(port); });
    if (AP_INIState.Mes_Log && !AP_INIState.EnEraseSearch) {
        const auto r = GetDeviceSortResult_ForDornik(port, static_cast<uint8_t>(w.Slot()));
        // The result is fetched in any case, but a bad grade is tolerated when the firmware is to
        // be inherited.
        if (!AP_INIState.EnInheritFW && !gradeOk(r.code)) {
            w.Fail(ROW_SORTING_RESULT, false);
            return failB();
        }
    }
    if (w.UiValues().enDNUI == 1 || (AP_INIState.EnRVQBinScore && !AP_INIState.EnEraseSearch)) {
        const auto r = GetDeviceSortResult(port, static_cast<uint8_t>(w.Slot()));
        if (!gradeOk(r.code)) {
            w.Fail(ROW_SORTING_RESULT, false);
            return failB();
        }
    }
    // Auto inheritance wins over the combined setting: with all three on, this branch runs and
    // each die's result is asked. The branch below checks only that the result blocks exist.
    if ((AP_INIState.EnInheritRDT && !AP_INIState.EnInheritSorting) || AP_INIState.EnAutoInherit) {
        DebugTrace("InheritRDT(%d-%d) or AutoInherit(%d)\n", AP_INIState.EnInheritRDT, AP_INIState.EnInheritSorting,
                   AP_INIState.EnAutoInherit);
        // Set before the check, because CheckResultBlocks clears it again when a die has no block
        // or a bad result.
        AP_Instance[port].bInheritSort = 1;
        if (!CheckResultBlocks(w, 0xE0, true, g)) return failB();
    } else if (AP_INIState.EnInheritRDT && AP_INIState.EnInheritSorting) {
        DebugTrace("InheritSorting(%d-%d)\n", AP_INIState.EnInheritRDT, AP_INIState.EnInheritSorting);
        if (!CheckResultBlocks(w, 0xE0, false, g)) return failB();
    }
    return true;
}

// Erase-all item (SORT).
EraseEnd EraseAllItem(PortWorker& w, const FlowGeometry& g) {
    const uint8_t port = w.Port();
    w.Status("Erase Blocks");
    w.ClearOut();
    if (AP_RDT_Param.RunSortingMode == 2 && !VP_PROC_EraseSPI_Task(port, 30)) {
        DebugTrace("######### - Error - Erase SPI!\n");
        w.Fail(ITEM_ROW_ERASE_BLOCKS, true);
    }
    bool r = false;
    bool countFail = false;
    if (AP_INIState.EraseAllType) {
        uint16_t table[8][8] = {};
        if (!VP_PROC_GetSortingResultBlock(port, &table[0][0])) {
            // Without the result blocks the erase would wipe them unseen:
            // the run of this drive ends here.
            DebugTrace("[%d] - erase all: sorting result block unreadable\n", port);
            w.Fail(ROW_SORTING_RESULT, false);
            return EraseEnd::Stopped;
        }
        // The block numbers are saved in the port's own slot of the shared record before the erase
        // starts, since they cannot be read from the flash in the same way afterwards.
        std::memcpy(AP_RDT_Param.wRsltBlk[port], table, sizeof table);
        if (!AP_RDT_Param.DisDBG_SORT)
            for (int c = 0; c < 8; ++c)
                for (int b = 0; b < 8; ++b)
                    DebugTrace("Parse SortingResult RsltBlk[%d][%d] = 0x%X\n", c, b, table[c][b]);
        r = VP_PROC_EraseAllBlock(port);
    } else {
        // The program's status comes back as a whole 4 KB page: a smaller
        // buffer is refused before anything is sent.
        std::vector<uint8_t> status(4096, 0);
        r = VP_GDP_ExecProg(port, GDP_PROG_GATHER, 1, status, 1);
        // The count is taken only after the erase program succeeded, and only on request. Without
        // the setting a successful program alone passes the item.
        if (r && AP_INIState.CheckEraseAllBBNum) {
            w.ClearOut();
            // In the tunnel the list comes in pieces: read whole, it is refused.
            if (!ReadDefectList(port, w.Out()) || !g.ok) {
                // A defect list that cannot be read, or a geometry it cannot be counted with,
                // fails the item, because the bad blocks would otherwise go unjudged.
                countFail = true;
            } else {
                auto* list = reinterpret_cast<uint32_t*>(w.OutPtr());
                VP_MergeBadBlockList(list);
                DefectGeometry dg;
                // Block numbers are counted per plane of one LUN: 4096 blocks with 2 LUNs and 4
                // planes give 512 units. A zero plane count yields 0 units and avoids the
                // division.
                dg.units = g.luns && g.planes ? AP_FlashSet.wBlocks / g.luns / g.planes : 0;
                dg.channels = g.channels;
                dg.banks = g.banks;
                dg.planes = g.badInfoPlanes;
                dg.present = [](int c, int b) { return DiePresent(c, b); };
                const DefectCounts badInfo =
                    CountDefectTable(std::span<const uint32_t>(list, kWorkerOutBytes / 4), dg);
                uint32_t total = 0;
                bool planeOver = false;
                // The port's counts in the shared settings: through the stopped check.
                w.SlotRun().Mark([&] {
                    // The shared table has one byte per plane, so a count of 300 is stored as 255.
                    // The limits below are judged on the unclamped counts, not on these bytes.
                    for (int c = 0; c < 8; ++c)
                        for (int b = 0; b < 8; ++b)
                            for (int p = 0; p < 4; ++p)
                                AP_INIState.BadInfo[port][c][b][p] =
                                    static_cast<uint8_t>(std::min<uint16_t>(badInfo[c][b][p], 255));
                });
                for (int c = 0; c < 8; ++c)
                    for (int b = 0; b < 8; ++b)
                        for (int p = 0; p < 4; ++p) {
                            const uint16_t v = badInfo[c][b][p];
                            DebugTrace("BadInfo[%d][%d][%d] = %d\n", c, b, p, v);
                            total += v;
                            // Reaching the limit already fails: with a limit of 40, 39 bad blocks
                            // pass and 40 do not. One such plane is enough when the per-plane rule
                            // applies.
                            if (v >= AP_RDT_Param.wRdtMaxBadBlockPerPlane) planeOver = true;
                        }
                // The per-plane rule holds when the partial table is off and a threshold is set.
                // In all other cases the sum over the drive decides, and a single bad plane is
                // then tolerated as long as the total stays below its limit.
                if (AP_INIState.EnPartialTbl == 0 && AP_INIState.RmpPartialTHR > 0) {
                    DebugTrace("AP_RDT_Param.wRdtMaxBadBlockPerPlane =%d\n", AP_RDT_Param.wRdtMaxBadBlockPerPlane);
                    countFail = planeOver;
                } else {
                    DebugTrace("wtotalbad =%d\n", total);
                    DebugTrace("AP_RDT_Param.wAllBadBlockPerDrive =%d\n", AP_RDT_Param.wAllBadBlockPerDrive);
                    countFail = total >= AP_RDT_Param.wAllBadBlockPerDrive;
                }
            }
        }
    }
    if (r && !countFail) {
        DebugTrace("Erase all pass \n");
        return EraseEnd::Passed;
    }
    w.Fail(ITEM_ROW_ERASE_BLOCKS, true);
    return EraseEnd::Failed;
}

// Check RDT FW (table D): a status that says the pattern did not load, or
// that does not read, shows the item failed without a row, so the drive can
// still pass.
void CheckRdtFwItem(PortWorker& w) {
    const uint8_t port = w.Port();
    // The check belongs to running mode 0, while the sort line item needs mode 1 or 3, so the two
    // do not both run for one drive.
    const bool enabled = Enabled(ITEM_ROW_CHECK_RDT_FW) && AP_RDT_Param.RunSortingMode == 0;
    if (!enabled) {
        w.SetItemState(ITEM_ROW_CHECK_RDT_FW, ITEM_NOT_RUN);
        return;
    }
    w.SetItemState(ITEM_ROW_CHECK_RDT_FW, ITEM_RUNNING);
    // A drive that failed earlier gets the item shown as failed without a command being sent. The
    // progress step is still added so that the bar comes out the same.
    if (w.Failed()) {
        w.SetItemState(ITEM_ROW_CHECK_RDT_FW, ITEM_FAIL);
        w.AddProgressStep();
        return;
    }
    w.Status("Check RDT FW");
    w.ClearOut();
    // A load failure or an interrupted wait is a real error and gets a row through Fail. The
    // pattern status judged further down changes just the item state.
    if (!CheckRDTFW(port, w.OutPtr()) || !platform::SleepMs(4000, w.Token())) {
        w.Fail(ITEM_ROW_CHECK_RDT_FW, true);
        w.SetItemState(ITEM_ROW_CHECK_RDT_FW, ITEM_FAIL);
        w.AddProgressStep();
        return;
    }
    // The answer is not tested: if vendor commands stay disabled, the status read that follows
    // decides the item.
    VP_EnableVendorCmd(port, 1, 0);
    w.ClearOut(512);
    int state = ITEM_PASS;
    if (VP_PROC_GetRDTStatus(port, w.OutPtr())) {
        const uint8_t* o = w.OutPtr();
        DebugTrace("%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", o[0], o[1],
                   o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15]);
        // The status is valid only with SORT in its first four bytes, and byte 4 equal to 7 then
        // reports a failed load. Other values of that byte pass, and an answer without the
        // signature fails.
        if (std::memcmp(o, "SORT", 4) == 0 && o[4] == 7) {
            DebugTrace("Load pattern Fail!\n");
            state = ITEM_FAIL;
        } else if (std::memcmp(o, "SORT", 4) == 0) {
            DebugTrace("Load pattern Pass!\n");
        } else {
            DebugTrace("VP PROC_SORT_STATUS return no log \n");
            state = ITEM_FAIL;
        }
    } else {
        // An unread status says nothing of the pattern (the scan traced it).
        state = ITEM_FAIL;
    }
    w.SetItemState(ITEM_ROW_CHECK_RDT_FW, state);
    w.AddProgressStep();
}

// Returns false when a gating step stops the run and true when the sequence reached its end. True
// does not mean the drive passed: items that fail leave that in the worker, and Failed() has to be
// asked for the verdict.
bool RunMptSortFlow(PortWorker& w) {
    const uint8_t port = w.Port();
    const bool mpt = AP_INIState.ToolMode == 0;
    const bool sort = AP_INIState.ToolMode == 1;
    using End = PortWorker::ItemEnd;
    if (!Prepare(w, mpt)) return false;
    // Computed again after Prepare, which keeps its geometry local. This one copy then serves the
    // sorting checks, the check after the preformat and the erase.
    const FlowGeometry g = CheckFlowGeometry();
    // The inherited results are checked while they are still on the flash, ahead of the preformat
    // that uses them. Without an enabled preformat this gate is left out.
    if (mpt && Enabled(ITEM_ROW_PREFORMAT) && !CheckSortingResults(w, g)) return false;
    // The sorting log is saved before the preformat and download items, which rewrite the drive.
    if (mpt && Enabled(ITEM_ROW_DOWNLOAD) && AP_RDT_Param.EnSaveDiskResult &&
        (AP_INIState.EnInheritRDT || AP_INIState.EnInheritSorting || AP_INIState.EnAutoInherit))
        SaveSortingLog(port); // takes "MutexRDTLog" itself, bounded and stop-aware

    // Table C.
    const End cal = w.RunItem(ITEM_ROW_CALIBRATION, Enabled(ITEM_ROW_CALIBRATION), "Check Calibration", true, [&] {
        // Set on each run of the item, so a skip chosen for one run does not stay on for the next
        // when the mode has changed.
        g_bSkipCalibration = AP_INIState.CalibrationMode == 1 ? 1 : 0;
        switch (AP_INIState.CalibrationMode) {
        case 1:
            return true;
        case 2:
            return VP_InheritTMC_RDT(port, w.OutPtr());
        // The take-over's candidates are this drive's loader blocks, found
        // here: the finder of the loader-block step runs only later, and the
        // port's record holds another drive's blocks (or none) until then.
        // None found: every candidate is empty and the take-over says so.
        case 3:
            VP_PROC_FindDriveLoaderBlocks(port);
            return VP_InheritTMC_FW(port, w.OutPtr());
        case 4:
            VP_PROC_FindDriveLoaderBlocks(port);
            // The firmware's timing is preferred. The sorting run's timing is tried only when that
            // take-over fails, since || stops at the first success.
            return VP_InheritTMC_FW(port, w.OutPtr()) || VP_InheritTMC_RDT(port, w.OutPtr());
        default:
            return VP_PROC_CheckCalibration(port, w.OutPtr());
        }
    });
    // Calibration is the one item in this function whose failure ends the flow at once; the others
    // leave the failure in the worker and the sequence continues.
    if (cal == End::Failed) return false;
    // This row and the DRAM row below are passed as disabled, which keeps their places in the item
    // order without a test behind them.
    w.RunItem(ITEM_ROW_BUS_INTERFACE, false, "", false, [] { return false; });
    w.RunItem(ITEM_ROW_FLASH_INTERFACE, Enabled(ITEM_ROW_FLASH_INTERFACE), "Flash Interface", true,
              [&] { return VP_PROC_FlashInterfaceTest(port, w.Out(), w.Detail()); });
    w.RunItem(ITEM_ROW_DRAM_TEST, false, "", false, [] { return false; });

    // The loader blocks are needed by the steps that write or erase the drive and by the upload.
    // In the SORT flow, running mode 2 goes without them unless the upload is enabled.
    const bool loaderBlocks = (mpt && (Enabled(ITEM_ROW_PREFORMAT) || Enabled(ITEM_ROW_DOWNLOAD))) ||
                              (sort && (Enabled(ITEM_ROW_DOWNLOAD) || Enabled(ITEM_ROW_ERASE_BLOCKS)) &&
                               AP_RDT_Param.RunSortingMode != 2) ||
                              Enabled(ITEM_ROW_UPLOAD);
    if (loaderBlocks) {
        // Unlike an ordinary item, this step ends the run when something has failed before, so no
        // write or erase that depends on the loader blocks is begun on a failed drive.
        if (w.Failed()) return false;
        w.Status(ErrorRow(ROW_GET_LOADER_BLOCK).sItemName);
        w.ClearOut();
        if (!VP_PROC_GetLoaderBlock(port, w.Out(), 0)) {
            w.Fail(ROW_GET_LOADER_BLOCK, true);
            return false;
        }
    }
    w.RunItem(ITEM_ROW_PREFORMAT, mpt && Enabled(ITEM_ROW_PREFORMAT), "Preformat", false, [&] {
        AP_INSTANCE& inst = AP_Instance[port];
        std::memset(inst.sLogSN, 0, sizeof inst.sLogSN);
        std::memcpy(inst.sLogSN, g_PortDevInfo[port].sBurnedSerialNum, 20);
        *w.Detail() = 0;
        // The settings are tried in order and the first one on decides; the values are not
        // combined. With both firmware and RDT inheritance set, the mode is 4 and not 0x24.
        const uint8_t mode = AP_INIState.EnEraseSearch   ? 1
                             : AP_INIState.EnFactoryBad  ? 8
                             : AP_INIState.EnInheritFW   ? 4
                             : AP_INIState.EnInheritRDT  ? 0x20
                                                         : 0;
        return VP_PROC_Preformat(port, w.Out(), mode);
    });
    // The blocks are looked up again because the preformat has worked on the flash since the first
    // check. Marker 0xF0 tells a block lost by then from one that was missing before.
    if (mpt && Enabled(ITEM_ROW_PREFORMAT) && (AP_INIState.EnAutoInherit || AP_INIState.EnInheritRDT)) {
        if (!CheckResultBlocks(w, 0xF0, false, g)) {
            // Through the stopped check, as the check before the preformat.
            if (AP_INIState.EnPavo) w.SlotRun().Mark([&] { AP_Instance[port].ucRdtResult = 1; });
            return false;
        }
    }
    if (sort && Enabled(ITEM_ROW_ERASE_BLOCKS)) {
        w.SetItemState(ITEM_ROW_ERASE_BLOCKS, ITEM_RUNNING);
        if (w.Failed()) {
            w.SetItemState(ITEM_ROW_ERASE_BLOCKS, ITEM_FAIL);
            w.AddProgressStep();
        } else {
            const EraseEnd e = EraseAllItem(w, g);
            w.SetItemState(ITEM_ROW_ERASE_BLOCKS, e == EraseEnd::Passed ? ITEM_PASS : ITEM_FAIL);
            // Stopped means the result blocks could not be read and nothing was erased, so the run
            // ends before the progress step. An ordinary erase failure continues with the next
            // item.
            if (e == EraseEnd::Stopped) return false;
            w.AddProgressStep(); // a go-on item's step counts pass or fail
        }
    } else {
        w.SetItemState(ITEM_ROW_ERASE_BLOCKS, ITEM_NOT_RUN);
    }
    w.RunItem(ITEM_ROW_DOWNLOAD, Enabled(ITEM_ROW_DOWNLOAD), "Download", false, [&] {
        const PORT_DEV_INFO& rec = g_PortDevInfo[port];
        DebugTrace("######### - [%d]sBurnedSerialNum is %s\n", port,
                   platform::ShowControlBytes(qd::TextOf(rec.sBurnedSerialNum)).c_str());
        // The trace gets the length of the PSID and not its text, which is enough to see whether
        // one was chosen.
        DebugTrace("######### - [%d]sPSID is %zu characters\n", port, std::strlen(rec.sPSID));
        // The guard comes right before the download because that call writes the serial, EUI64 and
        // PSID to the drive. A refusal fails the item with nothing written.
        if (!GuardSerialWrite(w)) return false;
        return VP_PROC_DownloadProgram(port, w.Out(), rec.sBurnedSerialNum, rec.sEUI64, rec.sPSID);
    });
    // Cleared ahead of the read and write test so that a disabled or failed test does not leave
    // the capacity of an earlier drive behind.
    AP_Instance[port].dwCapacityMB = 0;
    w.RunItem(ITEM_ROW_RW_TEST, mpt && Enabled(ITEM_ROW_RW_TEST), "R/W Test", false,
              [&] { return VP_PROC_RWTest(port, w.Out(), w.Detail()); });
    w.RunItem(ITEM_ROW_CHECK_TABLES, mpt && Enabled(ITEM_ROW_CHECK_TABLES), "Check Tables", false,
              [&] { return VP_PROC_CheckTables(port, w.Out(), w.Detail()); });
    // The out buffer is handed over as the item before left it.
    w.RunItem(ITEM_ROW_CLEAR_SMART, mpt && Enabled(ITEM_ROW_CLEAR_SMART), "Clear SMART", false,
              [&] { return VP_PROC_ClearSMARTInfo(port, w.Out()); }, -1, true, false);
    // These statistics do not affect the verdict: if the jump or one of the reads fails, the
    // slot's count just keeps its former value.
    if (mpt && w.UiValues().enDNUI == 1) {
        // The drive's parameter page goes into this worker's own copy of the
        // flash settings: the shared records are what the other ports' runs
        // preformat and download with.
        SYS_FLASH_SETTING own;
        CopySharedFlashSetting(own);
        if (VP_JumpToSystem(port, w.OutPtr()) && VP_SYS_ReadFlashSetting(port, w.Out(), own.Records())) {
            BadUnitStatistics stat{};
            BadUnitTotals totals{};
            if (VP_SYS_GetBadUnitStatistics(port, w.Out(), stat, totals, 0, own.FlashSet)) {
                // Classes 1..4 (bad-unit types 6, 5, 4, 3); column 0 holds the other types.
                const uint32_t sum = totals[1] + totals[2] + totals[3] + totals[4];
                // The sum is limited to 65535 before it is narrowed to 16 bits. A sum of 70000
                // would otherwise wrap to 4464 and look like a much better drive.
                w.SlotRun().Mark([&] { g_LBBCount[w.Slot()] = static_cast<uint16_t>(std::min<uint32_t>(sum, 0xFFFF)); });
            }
        }
    }
    if (sort) {
        // Table D.
        CheckRdtFwItem(w);
        const bool lineMode = Enabled(ITEM_ROW_SORT_LINE) &&
                              (AP_RDT_Param.RunSortingMode == 1 || AP_RDT_Param.RunSortingMode == 3);
        if (!lineMode) {
            w.SetItemState(ITEM_ROW_SORT_LINE, ITEM_NOT_RUN);
        } else {
            w.SetItemState(ITEM_ROW_SORT_LINE, ITEM_RUNNING);
            if (w.Failed()) {
                w.SetItemState(ITEM_ROW_SORT_LINE, ITEM_FAIL);
                w.AddProgressStep();
            } else {
                w.Status("Loading Sorting FW...");
                w.ClearOut();
                if (!VP_JumpToSorting(port, w.OutPtr())) {
                    DebugTrace("######### - VP_JumpToSorting!\n");
                    w.Fail(ITEM_ROW_SORT_LINE, false);
                    w.SetItemState(ITEM_ROW_SORT_LINE, ITEM_FAIL);
                    w.AddProgressStep();
                } else {
                    DebugTrace("GO SortingSATALine \n");
                    // Set only after the jump succeeded, since it tells the rest of the program
                    // that sorting is under way.
                    w.SlotRun().Mark([] { AP_RDT_Param.bSortingLine = 1; });
                    w.Status("Sort Connection Mode");
                    // The item is left in a running state on purpose of the flow's end: this
                    // function returns while the drive goes on sorting, and the port status set
                    // next says the same.
                    w.SetItemState(ITEM_ROW_SORT_LINE, ITEM_SORT_LINE_RUNNING);
                    w.SlotRun().Mark([&] { g_PortDevInfo[port].nStatus = STATUS_RDT_RUNNING; });
                    w.AddProgressStep();
                }
            }
        }
    }
    return true;
}

} // namespace qd::lineforge
