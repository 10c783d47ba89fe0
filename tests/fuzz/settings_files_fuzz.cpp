// Feeds arbitrary bytes to every reader of the tool folder's text files: the
// settings file, the flash list, the board file, the flash parameter file and
// a timing file. None may crash, hang or read outside its buffers.
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/board_file.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/para_file.h"
#include "qdlib/settings/settings_file.h"
#include "qdlib/settings/tmc_file.h"
#include "tests/fuzz/work_folder.h"

#include <cstdint>
#include <string>

namespace {

// Each file is overwritten by the next input.
std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
    static const qd::fuzz::WorkFolder folder("settings");
    return folder.Write(name, data, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string settings = WriteInput("ZEDERE.ini", data, size);
    ReadSettingIni(settings);

    const std::string flash = WriteInput("Flash.ini", data, size);
    int vendors = 0, parts = 0;
    LoadFlashListIni(flash, &vendors, &parts);

    const std::string pcb = WriteInput("PCB.ini", data, size);
    ReadPcbIni(pcb);

    const std::string para = WriteInput("Para_NULL.ini", data, size);
    READ_PARA record{};
    ReadParaIni(para, record);

    const std::string tmc = WriteInput("TMC1.ini", data, size);
    int out = 0;
    ReadBestTMCIni(tmc, &out, 1, 0, 533, 0, 'S');
    // The engine keeps the texts it loaded until the next load: released
    // here, each input frees what it allocated. Otherwise libFuzzer takes
    // every input for a possible leak and scans the whole heap and the large
    // global records after it, which cost most of each run.
    qd::settings::ResetIniEngine();
    return 0;
}
