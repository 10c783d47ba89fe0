// libFuzzer target: the readers of what a failing procedure, an operator or
// another tool leaves behind, with no drive: the error log's decoding of an
// error slot and of a sorting status record, the analysis workbook's raw-file
// headers, a die's "Pass_"/"Fail_" log text, the watermark keys, the yield
// file's counts, and the byte-range image readers (the main window's image
// checks of the LDPC, NAND-memory, UEFI, Opal and sorting-microcode files,
// the loader's info page over a firmware image, the init-parameter file
// region), and the auto detect's flash-module answer.
//
// Input: byte 0 picks the reader, byte 1 sets the geometry (page size, item,
// tool mode), the rest is the file or record.
#include "qdlib/platform/clock.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/ini_engine.h"
#include "sorting/analysis_workbook.h"
#include "tests/fuzz/work_folder.h"
#if QD_FUZZ_PROGRAMS
#include "lineforge/aux_windows/error_log_decode.h"
#include "lineforge/main_window/auto_detect.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/run/image_checks.h"
#include "lineforge/sorting_windows/sort_main_form.h"
#include "lineforge/sorting_windows/watermark_form.h"
#include "qdui/prompt.h"
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <string>
#include <vector>

namespace {

const qd::fuzz::WorkFolder& Folder() {
    static const qd::fuzz::WorkFolder folder("files");
    return folder;
}

// The init-parameter reader pauses after its read: virtual time keeps a
// run at the reader's own cost.
qd::platform::VirtualClock& Clock() {
    static qd::platform::VirtualClock clock;
    return clock;
}

// Flash pages of 2 to 32 KB, and one page the LDPC readers refuse.
void SetPageSize(uint8_t geometry) {
    static constexpr uint8_t kSectors[] = {4, 8, 16, 32, 64, 0, 32, 16};
    AP_FlashSet.bPageSector = kSectors[geometry % 8];
    AP_FlashSet.ucDiePerCE = static_cast<uint8_t>(1 + geometry / 8 % 4);
    AP_FlashSet.wBlocks = static_cast<uint16_t>(1024 + geometry * 16);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qd::platform::SetClock(&Clock());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0];
    const uint8_t geometry = data[1];
    data += 2;
    size -= 2;
    const std::span<const uint8_t> body(data, size);
    const std::string path = Folder().Write("input.bin", data, size);
    switch (pick % 11) {
    case 0: {
        // An analysis folder of one raw file, twice: as given and cut at the
        // header's length.
        const std::string second = Folder().Write("cut.bin", data, std::min<size_t>(size, 94));
        const rdt::AnalysisResult r =
            rdt::ParsingAnalysisRawFile({path, second, Folder().Path() + "missing.bin"}, Folder().Path() + "a.xls");
        if (r.unread.empty()) std::abort(); // the missing file never has a row
        break;
    }
    case 1: {
        std::vector<uint8_t> region(1 + geometry * 64u, 0xEE);
        const uint32_t offset = size ? data[0] * 97u % (size + 64) : 0;
        if (!ReadBinFileRegion(region.data(), path.c_str(), static_cast<uint32_t>(region.size()), offset))
            std::abort(); // the file is there
        std::vector<uint8_t> out;
        if (qd::proc::ReadImageBytes(path, offset, static_cast<uint32_t>(region.size()), out) &&
            out.size() > region.size())
            std::abort();
        break;
    }
    case 2: {
        // The loader's info page over a firmware image: its header and
        // parameter part read by byte range.
        SetPageSize(geometry);
        AP_INIState.ToolMode = geometry / 32 % 2;
        AP_INIState.EnNvmeCmdMode = 0;
        AP_INIState.EnBinEraseBuild = geometry / 64 % 2;
        AP_Instance[0].bEncryptionMode = 1;
        AP_Bins = AP_BINS{};
        std::snprintf(AP_Bins.sBinFile, sizeof AP_Bins.sBinFile, "%s", path.c_str());
        // Sorting images: the parts' places come from the image's first bytes.
        AP_Bins.ucPartCnt[0] = static_cast<uint8_t>(size ? data[0] % 4 : 0);
        for (unsigned k = 0; k < AP_Bins.ucPartCnt[0] && 4 + 8 * k + 8 <= size; ++k) {
            AP_Bins.wEnable[0][k] = data[1 + k] % 4;
            std::memcpy(&AP_Bins.dwCodeBinOffset[0][k], data + 4 + 8 * k, 4);
            std::memcpy(&AP_Bins.dwCodeLength[0][k], data + 8 + 8 * k, 4);
        }
        static std::vector<uint8_t> page(64 * 1024);
        std::fill(page.begin(), page.end(), uint8_t{0});
        VP_Vindel_FillInfoPage(0, std::span<uint8_t>(page.data(), std::max<uint32_t>(qd::proc::PageBytes(), 16384)), "SN",
                               "0011223344556677");
        AP_Bins = AP_BINS{};
        break;
    }
#if QD_FUZZ_PROGRAMS
    case 3: {
        std::array<uint8_t, qd::lineforge::kDecodeSlotBytes> slot{};
        std::copy_n(data, std::min(size, slot.size()), slot.begin());
        static uint8_t badInfo[8][8][8];
        std::memset(badInfo, 0, sizeof badInfo);
        if (size > slot.size()) std::memcpy(badInfo, data + slot.size(), std::min(size - slot.size(), sizeof badInfo));
        qd::lineforge::ErrorDecodeSettings s;
        s.port = geometry % 16;
        s.channels = static_cast<uint8_t>(slot[0] % 17);
        s.banks = static_cast<uint8_t>(slot[1] % 17);
        s.maxPhyChannel = slot[2];
        s.maxPhyBank = slot[3];
        s.diePerCe = slot[4];
        s.planes = slot[5];
        s.pageSectors = slot[6];
        s.partialTable = (slot[7] & 1) != 0;
        s.allBadPerDrive = static_cast<uint16_t>(slot[8] | slot[9] << 8);
        s.maxBadPerPlane = static_cast<uint16_t>(slot[10] | slot[11] << 8);
        s.snCheckLength = slot[12];
        std::copy_n(slot.begin() + 13, 6, s.flashId.begin());
        s.badInfo = badInfo;
        s.failText.assign(reinterpret_cast<const char*>(slot.data() + 19), slot[20] % 64);
        // Every item, or the one the geometry byte names.
        for (int item = geometry < 128 ? geometry : 0; item < (geometry < 128 ? geometry + 1 : 127); ++item) {
            const auto r = qd::lineforge::DecodeErrorSlot(item, static_cast<int8_t>(slot[21]), slot, s);
            for (const auto& [ch, ce] : r.dies)
                if (qd::lineforge::PackageOfDie(ch, ce, s.diePerCe, s.maxPhyBank, AP_INIState.PcbCeMap) > 8)
                    std::abort();
        }
        break;
    }
    case 4: {
        std::array<uint8_t, 32> status{};
        std::copy_n(data, std::min(size, status.size()), status.begin());
        qd::lineforge::SortStatusLines(status);
        break;
    }
    case 5: {
        qd::lineforge::MemoText(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
        qd::lineforge::ReadWatermarkSettings(path);
        const qd::lineforge::YieldCounts yield = qd::lineforge::LoadYieldFile(path);
        qd::lineforge::YieldText(yield.pass, yield.total);
        break;
    }
    case 6:
    case 7:
    case 8:
    case 9: {
        // The main window's image readers, each file the input.
        SetPageSize(geometry);
        qd::ui::ScriptedPrompt prompt;
        qd::lineforge::ImageChecks checks(Folder().Path(), prompt, nullptr);
        qd::lineforge::ImageFiles& f = qd::lineforge::Images();
        if (pick % 11 == 6) {
            f.ldpc.fill(path);
            checks.ReadLDPCBin();
            qd::lineforge::CheckLDPCBinCRC(body);
        } else if (pick % 11 == 7) {
            f.nandMem = path;
            checks.ReadNandMemBin();
            // The sorting microcode is searched for the part's record (the
            // part's NAND-memory file present, empty).
            AP_INIState.ToolMode = 1;
            std::memcpy(AP_INIState.FlashUniName, "X397", 4);
            AP_FlashSet.ucPartVariant = 0;
            AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt = 0;
            const std::string lun = "DAT/X397/000_" + std::to_string(AP_FlashSet.ucDiePerCE) + "Lun_ODT0";
            std::error_code ec;
            std::filesystem::create_directories(Folder().Path() + lun, ec);
            std::filesystem::create_directories(Folder().Path() + "SORT", ec);
            Folder().Write(lun + "/nandmem_X397_page.bin", data, 0);
            Folder().Write("SORT/ucode.bin", data, size);
            checks.CheckNandMemBin();
        } else if (pick % 11 == 8) {
            f.uefi = path;
            checks.ReadUEFIBin();
        } else {
            f.opal = path;
            checks.ReadOPALBin();
        }
        break;
    }
    case 10: {
        // The auto detect's flash-module answer and what is read from it.
        const qd::lineforge::FlashModuleRecord r = qd::lineforge::ParseFlashModule(body);
        const int gpio = qd::lineforge::GpioCode(geometry & 1, geometry >> 1 & 1, geometry >> 2 & 1);
        qd::lineforge::DetectText(r, gpio);
        qd::lineforge::CheckModuleCounts(r);
        qd::lineforge::NeedsFlashIdChange(r);
        qd::lineforge::IsChangedFlashId(r);
        qd::lineforge::PmuCheckFlag(r);
        qd::lineforge::InterfaceModeName(geometry, std::string_view(reinterpret_cast<const char*>(data),
                                                                    std::min<size_t>(size, 8)));
        break;
    }
#endif
    default:
        break;
    }
    qd::settings::ResetIniEngine();
    return 0;
}
