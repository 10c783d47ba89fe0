/*
 * Finds out which firmware a drive is running and moves it from the loader or diagnostic firmware
 * to the sorting or system firmware. The mode is read in two ways: from words in the Identify
 * text, or from signatures in the code the drive holds in RAM. A jump first probes the mode, sends
 * the jump command, waits for the drive to settle, asks Identify until it answers, and then
 * enables vendor commands. The jump to system also renews the port's encryption mode and key in
 * AP_Instance, and the RAM check stores the mode found there.
 */
#include "qdlib/proc/fw_modes.h"

#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/namespace_format.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qd::proc {

// False means the port's stop token cut the sleep short. Callers give up at that point instead of
// sending another command.
bool Wait(uint8_t port, uint32_t ms) {
    return platform::SleepMs(ms, transport::TransportStopToken(port));
}

} // namespace qd::proc

namespace {

using qd::proc::Wait;

constexpr int kIdentifySize = qd::kNvmePageBytes;
constexpr int kLoaderWindow = qd::nvme_id_ctrl::MN; // the model number field
// The NVMe model number starts at byte 24 and the revision at byte 64, so this window covers bytes
// 32 to 71: the last 32 model characters and the whole revision.
constexpr int kFirmwareWindow = kLoaderWindow + 8;  // model without its first 8 characters, then the revision
constexpr int kWindowLength = 40;

// The 40-byte window as an always-terminated text.
std::array<char, 42> ModelWindow(const uint8_t* identify, int at) {
    // The array is zeroed and two bytes longer than the window, so a terminator remains even when
    // all 40 characters are in use.
    std::array<char, 42> text{};
    std::memcpy(text.data(), identify + at, kWindowLength);
    return text;
}

bool WindowHas(const uint8_t* identify, int at, const char* word) {
    const auto text = ModelWindow(identify, at);
    // The search is case-sensitive and stops at the first zero byte, so a word behind one is not
    // found.
    return std::strstr(text.data(), word) != nullptr;
}

struct ModeTest {
    const char* name;
    int window;
    const char* word;
};
constexpr ModeTest kLoaderTest{"VP_IsLoaderMode", kLoaderWindow, "Loader"};
constexpr ModeTest kGdpTest{"VP_IsGDPMode", kFirmwareWindow, "GDP"};
constexpr ModeTest kRdtTest{"VP_IsRDTMode", kFirmwareWindow, "RDT"};

bool Judge(uint8_t port, const ModeTest& t, const uint8_t* identify) {
    const bool found = WindowHas(identify, t.window, t.word);
    DebugTrace("######### - [%d]%s is %s\n", port, t.name, found ? "true" : "false");
    return found;
}

// A failed Identify gives the same false as a missing word. Code that must tell silence from
// another firmware uses InLoaderOrGdp.
bool RunModeTest(uint8_t port, const ModeTest& t) {
    std::array<uint8_t, kIdentifySize> id{};
    if (!VP_Identify(port, id.data(), 1)) {
        DebugTrace("######### - [%d]Read Identify fail!\n", port);
        return false;
    }
    return Judge(port, t, id.data());
}

// Whether the drive runs the loader or the diagnostic firmware, read from one
// Identify. A drive that never answers gives false (with *answered false),
// so that the jumps do not take silence for a running firmware.
bool InLoaderOrGdp(uint8_t port, bool* answered) {
    std::array<uint8_t, kIdentifySize> id{};
    for (int i = 0; i < qd::proc::kModeProbeTries; ++i) {
        if (VP_Identify(port, id.data(), 1)) {
            *answered = true;
            const bool loader = Judge(port, kLoaderTest, id.data());
            // Both words are looked up in the same page, so the two answers cannot come from
            // different moments of a restart.
            return loader || Judge(port, kGdpTest, id.data());
        }
        DebugTrace("######### - [%d]Read Identify fail!\n", port);
        // No wait follows the last try, and a stopped wait ends the probe as unanswered.
        if (i + 1 < qd::proc::kModeProbeTries && !Wait(port, qd::proc::kIdentifyRetryMs)) break;
    }
    *answered = false;
    return false;
}

// Sets the port's channel security from Identify bytes 3072..3087.
void TakeChannelKey(uint8_t port, const uint8_t* identify) {
    // port is used as an index without a check, so the caller must have validated it.
    AP_INSTANCE& inst = AP_Instance[port];
    const IdentifyChannel c =
        ChannelOfIdentify(std::span<const uint8_t>(identify, qd::nvme_id_ctrl::SIZE), gVcChannelKeys.aScrambleMarker);
    inst.bEnAES = c.mode;
    // The length is that of the destination, so portKey must hold at least as many bytes as
    // aAESKey.
    std::memcpy(inst.aAESKey, c.portKey.data(), sizeof inst.aAESKey);
}

bool ValidPort(uint8_t port) {
    return port < MAX_PORTS;
}

} // namespace

bool VP_Identify(uint8_t port, uint8_t* buffer4k, uint8_t cns) {
    return VC_STD_Identify(port, buffer4k, cns) == 1;
}

bool VP_GetLogPage(uint8_t port, uint8_t* buffer4k, uint8_t logId) {
    return VC_STD_GetLog(port, buffer4k, logId) == 1;
}

// 0 stands for a failed Identify as well as for a namespace without blocks.
uint64_t VP_GetNamespaceSize(uint8_t port) {
    std::array<uint8_t, kIdentifySize> id{};
    if (!VP_Identify(port, id.data(), 0)) return 0;
    return NamespaceBlocks(id.data());
}

uint32_t VP_GetCapacityMB(uint8_t port) {
    // In the namespace's own blocks (4,096-byte formats too), not 512 bytes.
    std::array<uint8_t, kIdentifySize> id{};
    if (!VP_Identify(port, id.data(), 0)) return 0;
    // Counts units of 1,048,576 bytes and drops the remainder: 1,000,204,886,016 bytes give
    // 953,869. A failed Identify gives 0, as above.
    return static_cast<uint32_t>(NamespaceBytes(id.data()) / 1024 / 1024);
}

// security matters when enabling; disabling ignores it.
bool VP_EnableVendorCmd(uint8_t port, uint8_t enable, uint8_t security) {
    if (!enable) {
        DebugTrace("######### - Disable Vendor Cmd\n");
        return VC_DisableVendorCmd(port) == VC_OK;
    }
    DebugTrace("######### - Enable Vendor Cmd\n");
    if (VC_EnableVendorCmd(port, security) != VC_OK) return false;
    DebugTrace("######### - Enable Vendor Cmd success\n");
    return true;
}

// True says the drive accepted the command, not that it has restarted. Callers must wait and then
// ask Identify before relying on the new firmware.
bool VP_JumpToLoader(uint8_t port, uint8_t eventCode, uint8_t, uint8_t cipher) {
    DebugTrace("######### - [%d]VP_JumpToLoader - Event %d\n", port, eventCode);
    if (VC_LDR_CmdJumpToROM(port, eventCode, cipher) == VC_OK) return true;
    DebugTrace("######### - [%d]VP_JumpToLoader fail!\n", port);
    return false;
}

bool VP_IsLoaderMode(uint8_t port) {
    return RunModeTest(port, kLoaderTest);
}
bool VP_IsGDPMode(uint8_t port) {
    return RunModeTest(port, kGdpTest);
}
bool VP_IsRDTMode(uint8_t port) {
    return RunModeTest(port, kRdtTest);
}

FW_MODE VP_GetCurrentMode(uint8_t port) {
    if (!ValidPort(port)) return FW_MODE_UNKNOWN;
    std::array<uint8_t, kIdentifySize> page{};
    FW_MODE mode;
    if (VC_LDR_CmdReadRam(port, page.data(), 8, 0, 1) != VC_OK) {
        DebugTrace("######### - [%d]VP_GetCurrentMode - VC_LDR_CmdReadRam fail!\n", port);
        mode = FW_MODE_UNKNOWN;
    } else {
        if (ldbk::IsSystemSignature(&page[ldbk::CODE_SYSTEM_SIG_AT])) {
            mode = FW_MODE_SYSTEM;
            DebugTrace("######### - [%d]VP_GetCurrentMode is SYS FW\n", port);
        } else if (std::memcmp(&page[ldbk::CODE_RDT_SIG_AT], image_layout::SIG_GDP, ldbk::SIGNATURE_LENGTH) ==
                   0) {
            // The GDP and RDT signatures are looked for at the same offset, and GDP is tested
            // first, so it wins if both tests would match.
            mode = FW_MODE_GDP;
            DebugTrace("######### - [%d]VP_GetCurrentMode is GDP\n", port);
        } else if (ldbk::IsRdtSignature(&page[ldbk::CODE_RDT_SIG_AT])) {
            mode = FW_MODE_RDT;
            DebugTrace("######### - [%d]VP_GetCurrentMode is RDT\n", port);
        } else {
            // Loader is the fallback for a readable page without a known signature, not a match of
            // its own.
            mode = FW_MODE_LOADER;
            DebugTrace("######### - [%d]VP_GetCurrentMode is Loader\n", port);
        }
    }
    // Stored after a failed read too, so an earlier mode does not outlive a drive that no longer
    // answers. A port out of range returns before this.
    AP_Instance[port].ucFwMode = mode;
    return mode;
}

bool VP_JumpToSorting(uint8_t port, uint8_t* identify4k) {
    DebugTrace("######### - [%d]VP_JumpToSorting\n", port);
    bool answered = false;
    const bool needJump = InLoaderOrGdp(port, &answered);
    // On this path identify4k is not filled and no vendor command is sent, so the caller must not
    // read the buffer just because the answer is true.
    if (answered && !needJump) return true; // already runs a firmware
    // The order matters: no jump goes to a drive that did not answer, and no settling time is
    // spent on a refused jump.
    if (answered && VP_JumpToLoader(port, 0, 0, 0) && Wait(port, qd::proc::kSortingSettleMs)) {
        // Taken after the jump, so time-outs from before it do not end the loop below.
        const uint32_t unanswered = qd::transport::UnansweredCount(port);
        for (int attempt = 0; attempt < qd::proc::kJumpIdentifyTries; ++attempt) {
            // A drive that let an Identify run out its time-out is not asked
            // again: each further attempt would wait out another one.
            if (qd::transport::UnansweredCount(port) != unanswered) break;
            if (VP_Identify(port, identify4k, 1)) {
                const auto text = ModelWindow(identify4k, kFirmwareWindow);
                DebugTrace("######### - Port(%d)  Jump To Sorting - szTemp is %s\n", port,
                           qd::platform::ShowControlBytes(text.data()).c_str());
                // An answer without "RDT" is not final: the loop waits and asks again until its
                // tries run out.
                if (std::strstr(text.data(), "RDT")) {
                    DebugTrace("######### - [%d]Jump To Sorting is Pass\n", port);
                    // Without the vendor channel the sorting firmware cannot be driven.
                    if (VP_EnableVendorCmd(port, 1, 0)) return true;
                    DebugTrace("######### - [%d]VP_JumpToSorting fail!\n", port);
                    return false;
                }
                DebugTrace("######### - [%d]Jump To Sorting is false\n", port);
            }
            if (!Wait(port, qd::proc::kIdentifyRetryMs)) break;
        }
    }
    DebugTrace("######### - [%d]VP_JumpToSorting fail!\n", port);
    return false;
}

bool CheckRDTFW(uint8_t port, uint8_t* buffer4k) {
    // The trace counts ports from 1, so port 0 appears as 1; the other lines print the port as it
    // is.
    DebugTrace("CheckRDTFW Port(%d)\n", port + 1);
    const bool ok = VP_JumpToSorting(port, buffer4k);
    DebugTrace(ok ? " VP_Jump To System pass  Go RDT FW \n" : "######### - VP JumpToSorting!\n");
    return ok;
}

bool VP_JumpToSystem(uint8_t port, uint8_t* identify4k) {
    DebugTrace("######### - [%d]VP_JumpToSystem\n", port);
    if (!ValidPort(port)) return false;
    bool answered = false;
    const bool needJump = InLoaderOrGdp(port, &answered);
    if (answered && !needJump) return true; // already runs a firmware; security untouched
    bool ok = false;
    if (answered) {
        // The old mode and key are dropped before the jump. If a later step fails before Identify
        // answers, the port stays at AES_MODE_OFF with a zeroed key.
        AP_Instance[port].bEnAES = AES_MODE_OFF;
        std::memset(AP_Instance[port].aAESKey, 0, sizeof AP_Instance[port].aAESKey);
        if (!VP_JumpToLoader(port, 0, 0, 0)) return false;
        bool identified = false;
        if (Wait(port, qd::proc::kSystemSettleMs)) {
            for (int attempt = 0; attempt < qd::proc::kJumpIdentifyTries && !identified; ++attempt) {
                // One answered Identify ends the loop whatever its text says; which firmware runs
                // is decided further down from RAM.
                identified = VP_Identify(port, identify4k, 1);
                if (!identified && !Wait(port, qd::proc::kIdentifyRetryMs)) break;
            }
        }
        if (!identified) return false;
        // The key comes from the Identify taken after the jump and is in place before the vendor
        // enable and the RAM read, so both run with the new firmware's settings.
        TakeChannelKey(port, identify4k);
        VP_EnableVendorCmd(port, 1, 1);
        // This signature read decides the result; the answer of the enable call is not used. It
        // also updates ucFwMode for the port.
        ok = VP_GetCurrentMode(port) == FW_MODE_SYSTEM;
    }
    if (!ok) DebugTrace("######### - [%d]VP_JumpToSystem fail!\n", port);
    return ok;
}

// Compares with the signature held in AP_FlashSet, so that record must be loaded first. A null
// page is simply not an info page.
bool VP_IsLoaderInfoPage(const uint8_t* page) {
    return page && std::memcmp(page, AP_FlashSet.LDBK_INFO_SIGNATURE, LDBK_SIGNATURE_SIZE) == 0;
}

// A null page leaves flashSet unchanged. The signature is not tested here; that is the part of
// VP_IsLoaderInfoPage.
void VP_LoadPageMapFromInfoPage(AP_FLASH_SET& flashSet, const uint8_t* page) {
    if (!page) return;
    std::memcpy(flashSet.sFlashFullName, page + LDBK_INFO_FULL_NAME, sizeof flashSet.sFlashFullName);
    // The last byte is given up for the terminator, so a name filling the whole field loses its
    // final character.
    flashSet.sFlashFullName[sizeof flashSet.sFlashFullName - 1] = '\0';
    for (int k = 0; k < LDBK_PAGE_COUNT; ++k) {
        const uint8_t* e = page + LDBK_INFO_PAGE_MAP + 2 * k;
        // Entries are stored low byte first: bytes 0x34, 0x12 give page 0x1234. Building them
        // bytewise works on any host byte order and alignment.
        flashSet.LDBK_PAGE_MAP[k] = static_cast<uint16_t>(e[0] | (e[1] << 8));
    }
}
