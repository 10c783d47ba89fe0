/*
 * Turns one section of a parameter text into a READ_PARA record. ReadParaIni loads the text into
 * the INI engine's Para buffer, builds the section name from the global die count, then fetches
 * the fields key by key, scaling some to coarser units and bounding others. The load has to come
 * first, because the later lookups are given only the path and read what the engine holds by then.
 * A failed load or a missing section does not stop the run; it changes the result code and leaves
 * the defaults.
 */
#include "qdlib/settings/para_file.h"

#include "qdlib/platform/trace.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/run_guard.h"

#include <cstdio>
#include <string>

namespace {

// RDTB shows the stored count, already divided by 8192, while RDTBH shows its number undivided.
void TraceRecord(const READ_PARA& r) {
    DebugTrace("HSPDCapacity(%d) IDEMACapacity(%d) DCO(%d) RDTB(%d) RDTBH(%d) THR_MAX(%d) THR_MIN(%d)\n",
               r.HSPD_CAPACITY, r.CAPACITY, r.DCO, r.READ_DISTURB0, static_cast<int>(r.READ_DISTURB_HEAD),
               r.THROTTLE_MAX, r.THROTTLE_MIN);
    DebugTrace("ROLL_RATE(%d)\n", r.ROLL_RATE);
}

} // namespace

int ReadParaIni(std::string_view path, READ_PARA& r) {
    if (path.empty()) return READ_PARA_EMPTY_PATH;
    // Checked before the load, so a refused call leaves the engine's Para buffer alone too.
    if (SettingsReadRefused("ReadParaIni")) return READ_PARA_REFUSED;
    int result = READ_PARA_OK;
    // No return here: the failed load leaves the buffer empty, so the reads below fill the record
    // with defaults.
    if (LoadParaIniFile(path) != 1) {
        DebugTrace("Load Para To Buffer Fail\r");
        result = READ_PARA_LOAD_FAIL;
    }
    // Width 1 adds no leading zeros: 4 gives "PARA_4" and 16 gives "PARA_16".
    char section[16];
    std::snprintf(section, sizeof section, "PARA_%01d", AP_INIState.bDieNumCount);
    if (FindIniSection(section, path)) {
        DebugTrace("ReadPara INI %s  (O) \n", section);
    } else {
        DebugTrace("ReadPara INI %s  (X) - Load default value\n", section);
        // An unloaded file has no section either, so the load failure is kept as the more exact
        // cause.
        if (result != READ_PARA_LOAD_FAIL) result = READ_PARA_NO_SECTION;
    }
    auto get = [&](const char* key, int32_t def) { return Get_private_profile_int(section, key, def, path); };

    r.EN_VD = static_cast<uint8_t>(get("EN_VD", 0));
    r.VD_NUM = static_cast<uint8_t>(get("VD_NUM", 0));
    r.MERGE_BU = static_cast<uint8_t>(get("MERGE_BU", 0));
    r.ROLL_RATE = static_cast<uint8_t>(get("ROLL_RATE", 10));
    r.LAST_BAD_RATION = static_cast<uint8_t>(get("LAST_BAD_RATION", 0));
    r.TABLE_BU = static_cast<uint16_t>(get("TABLE_BU", 0));
    r.DMT_BU = static_cast<uint16_t>(get("DMT_BU", 0));
    r.FIX_SLC_BU = static_cast<uint16_t>(get("FIX_SLC_BU", 0));
    // Stored in units of 8192 reads, rounded down: 20000 becomes 2, and anything below 8192
    // becomes 0. A byte holds file values up to 2097151.
    r.READ_DISTURB0 = static_cast<uint8_t>(get("READ_DISTURB0", 0) / 8192);
    r.READ_DISTURB1 = static_cast<uint8_t>(get("READ_DISTURB1", 0) / 8192);
    r.READ_DISTURB2 = static_cast<uint8_t>(get("READ_DISTURB2", 0) / 8192);
    r.READ_DISTURB3 = static_cast<uint8_t>(get("READ_DISTURB3", 0) / 8192);
    // Units of 128 here: 3000 becomes 23.
    r.PE_CNT_THR0 = static_cast<uint8_t>(get("PE_CNT_THR0", 0) / 128);
    r.PE_CNT_THR1 = static_cast<uint8_t>(get("PE_CNT_THR1", 0) / 128);
    r.PE_CNT_THR2 = static_cast<uint8_t>(get("PE_CNT_THR2", 0) / 128);
    // Units of 32768, so 100000 becomes 3.
    r.READ_DISTURB_SLC = static_cast<uint8_t>(get("READ_DISTURB_SLC", 0) / 32768);
    r.READ_DISTURB_HEAD = static_cast<uint32_t>(get("READ_DISTURB_HEAD", 0));
    r.THROTTLE_MAX = static_cast<uint16_t>(get("THROTTLE_MAX", 0));
    r.THROTTLE_MIN = static_cast<uint16_t>(get("THROTTLE_MIN", 0));
    r.HSPD_CAPACITY = static_cast<uint16_t>(get("HSPD_CAPACITY", 0));
    r.CAPACITY = static_cast<uint16_t>(get("CAPACITY", 0));
    r.DCO = static_cast<uint16_t>(get("DCO", 0));
    r.EN_PAGE_RAID = static_cast<uint8_t>(get("EN_PAGE_RAID", 0));
    r.PAGE_RAID_COUNT = static_cast<uint8_t>(get("PAGE_RAID_COUNT", 1));
    r.PAGE_RAID_RATE = static_cast<uint16_t>(get("PAGE_RAID_RATE", 64));
    r.EN_PLANE_RAID = static_cast<uint8_t>(get("EN_PLANE_RAID", 0));
    r.CHKPTR = static_cast<uint16_t>(get("CHKPTR", 0));
    r.SYS_BU = static_cast<uint16_t>(get("SYS_BU", 2));
    r.QBT_BU = static_cast<uint8_t>(get("QBT_BU", 3));
    r.RMP_ALL_GOOD_BLOCK_THR = static_cast<uint16_t>(get("RMP_ALL_GOOD_BLOCK_THR", 600));
    r.RMP_PARTIAL_THR = static_cast<uint16_t>(get("RMP_PARTIAL_THR", 25));
    const int32_t superDie = get("SUPER_DIE_GROUP", 1);
    // The record gets only 1, 2 or 4; 3, negative and larger numbers all become 4.
    r.SUPER_DIE_GROUP = superDie == 0 || superDie == 1 ? 1 : superDie == 2 ? 2 : 4;

    // Tested after the cast to 16 bits, so -1 in the file arrives as 65535 and is replaced too.
    // The trace comes first to show the rejected number.
    if (r.RMP_PARTIAL_THR > 99) {
        DebugTrace("RmpPartialTHR = %d  [Fail]!\n", r.RMP_PARTIAL_THR);
        r.RMP_PARTIAL_THR = 25;
    }
    if (r.RMP_ALL_GOOD_BLOCK_THR > 999) {
        DebugTrace("u16RmpAllGoodBlockTHR = %d  [Fail]!\n", r.RMP_ALL_GOOD_BLOCK_THR);
        r.RMP_ALL_GOOD_BLOCK_THR = 600;
    }

    DebugTrace("[ORG] ReadPara INI==\n");
    DebugTrace(
        "EN_VD(%d) VDNUM(%d) MergeBU(%d) LastBadRation(%d) FIX_SLC(%d) TableQnty(%d) DMT(%d) CHKPTR(%d) "
        "SYSBU(%d) QBT(%d)\n",
        r.EN_VD, r.VD_NUM, r.MERGE_BU, r.LAST_BAD_RATION, r.FIX_SLC_BU, r.TABLE_BU, r.DMT_BU, r.CHKPTR,
        r.SYS_BU, r.QBT_BU);
    TraceRecord(r);
    DebugTrace("[FIN] ReadPara INI==\n");
    DebugTrace("EN_RAID(%d) VDNUM(%d) MergeBU(%d) LastBadRation(%d) FIX_SLC(%d) TableQnty(%d) DMT(%d)\n",
               r.EN_VD, r.VD_NUM, r.MERGE_BU, r.LAST_BAD_RATION, r.FIX_SLC_BU, r.TABLE_BU, r.DMT_BU);
    TraceRecord(r);
    // The record is filled whichever of the three codes is returned here.
    return result;
}
