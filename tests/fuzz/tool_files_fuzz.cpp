// libFuzzer target: the tool folder's files that operators edit or copy in,
// beyond the settings files: the timing file's default section, profile list
// and counted text with its CRC, the sorting firmware's retry file
// (SORT/mem.ini), the updater's Update.ini, Lineforge's port-map file and the
// port-map keys of its settings file, the sorting image's version text
// (SORT.bin), the best-timing values and the remote-control socket's record.
//
// Input: byte 0 picks the reader, the rest is the file.
#include "qdlib/proc/pattern_page.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/tmc_file.h"
#include "tests/fuzz/work_folder.h"
#if QD_FUZZ_PROGRAMS
#include "flashpush/update_settings.h"
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/main_window/detail_info.h"
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/main_window/port_mapping.h"
#include "lineforge/settings_pages/read_ini.h"
#include "lineforge/main_window/remote_control.h"
#endif

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

const qd::fuzz::WorkFolder& Folder() {
    static const qd::fuzz::WorkFolder folder("tool");
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    const std::string path = Folder().Write("input.ini", data, size);
    switch (pick % 8) {
    case 0: {
        int out = 0;
        ReadDefaultTMCIni(path, &out);
        break;
    }
    case 1: {
        char out[64] = {};
        AP_FlashSet.ucDiePerCE = static_cast<uint8_t>(1 + pick / 8 % 2);
        AP_FlashSet.ucChannel = static_cast<uint8_t>(pick / 16 % 9);
        AP_FlashSet.ucBankNum = static_cast<uint8_t>(pick / 32 % 9);
        ReadBestTMCProfileIni(path, out, sizeof out, pick / 8 % 2);
        if (out[sizeof out - 1] != 0) std::abort();
        break;
    }
    case 2:
        ReadSortIni(path);
        break;
#if QD_FUZZ_PROGRAMS
    case 3: {
        qd::flashpush::UpdateSettings s;
        std::string warning;
        qd::flashpush::LoadSettings(path, s, &warning);
        int vid = 0;
        qd::flashpush::ParseVid(std::string_view(reinterpret_cast<const char*>(data), size), vid);
        break;
    }
    case 4: {
        qd::lineforge::SlotTable custom{};
        qd::lineforge::MergePortMapFile(path, custom);
        qd::settings::ProfileFile file;
        file.Load(path);
        uint8_t enabled = 0;
        qd::lineforge::ReadPortMapKeys(file, enabled, custom);
        break;
    }
    case 5:
        qd::lineforge::CalcTMCIniCRC(path);
        break;
    case 6:
        qd::lineforge::ReadSortVersionText(path);
        break;
    case 7: {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        qd::lineforge::ParseBestValue(text);
        qd::lineforge::ParseDefaultTiming(text);
        qd::lineforge::ParseDeviceNumber(std::string(text));
        uint32_t wParam = 0, lParam = 0;
        if (qd::lineforge::DecodeRemoteRecord(std::span(data, size), wParam, lParam) && size != 12) std::abort();
        break;
    }
#endif
    default:
        break;
    }
    // The engine's loaded texts are released, so each input frees what it
    // allocated (no leak check of the whole heap after every input).
    qd::settings::ResetIniEngine();
    return 0;
}
