// libFuzzer target: what Lineforge reads out of a drive's answers inside its
// drive functions (lineforge/run/drive_answers.h): the scan's Identify (old
// serial number; the channel security of every scan, in
// qdlib/crypto/byte_groups.h), the SLT result page D0h, the erase-all's
// defect table, the sanitize status log, the UID page (auto detect, volume
// select and the device-information window), the device-information
// window's Identify fields and flash-module fail map, and the SPI file cut
// into the writer's chunks.
//
// Input: byte 0 picks the reader, byte 1 sets the geometry (defect table:
// units, channels, banks, planes; SPI: chunk size), the rest is the answer.
#include "qdlib/crypto/byte_groups.h"
#if QD_FUZZ_PROGRAMS
#include "lineforge/run/drive_answers.h"
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if QD_FUZZ_PROGRAMS
    using namespace qd::lineforge;
    if (size < 2) return 0;
    const uint8_t pick = data[0];
    const uint8_t geometry = data[1];
    const std::span<const uint8_t> body(data + 2, size - 2);
    switch (pick % 8) {
    case 0: {
        // The old serial number's field holds 20 characters and its zero.
        std::array<char, 21> oldSn{};
        oldSn.fill('x');
        OldSnFromIdentify(body, oldSn);
        if (oldSn.back() != '\0') std::abort();
        if (body.size() < 24 && std::any_of(oldSn.begin(), oldSn.end() - 1, [](char c) { return c != ' '; }))
            std::abort();
        // A field shorter than the serial number is never written past.
        std::array<char, 8> small{};
        OldSnFromIdentify(body, small);
        break;
    }
    case 1: {
        // The scans' channel security (SetPortSecurity, the jump to the
        // system firmware); geometry's low bit gives a marker of zeros.
        static constexpr std::array<uint8_t, 16> kMarker = {'Q', 'R', 'T', 'S', 'C', 'R', 'A', 'M',
                                                            'B', 'L', 'E', 0,   0,   0,   0,   1};
        static constexpr std::array<uint8_t, 16> kZeros{};
        const auto& marker = geometry & 1 ? kZeros : kMarker;
        const IdentifyChannel c = ChannelOfIdentify(body, marker);
        const bool whole = body.size() >= 3088;
        const auto key = whole ? body.subspan(3072, 16) : std::span<const uint8_t>();
        const bool zero = std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
        const bool marked = whole && std::equal(key.begin(), key.end(), marker.begin());
        switch (c.mode) {
        case AES_MODE_OFF:
            if ((whole && (!zero || marked)) || c.portKey != kZeros) std::abort();
            break;
        case AES_MODE_SCRAMBLE:
            if (!marked || c.portKey != marker) std::abort();
            break;
        case AES_MODE_DEVICE_KEY: {
            if (!whole || zero || marked) std::abort();
            // The same 16 bytes, words in reverse order.
            for (size_t i = 0; i < 16; ++i)
                if (c.portKey[i] != key[(3 - i / 4) * 4 + i % 4]) std::abort();
            break;
        }
        default:
            std::abort();
        }
        // A marker of another length matches nothing.
        if (ChannelOfIdentify(body, std::span<const uint8_t>(kMarker).first(15)).mode == AES_MODE_SCRAMBLE)
            std::abort();
        break;
    }
    case 2:
        if (SltResultPassed(body) && (body.size() < 4 || body[0] | body[1] | body[2] | body[3])) std::abort();
        break;
    case 3: {
        // The list as the worker's buffer holds it: whole words only.
        std::vector<uint32_t> list(body.size() / 4);
        if (!list.empty()) std::memcpy(list.data(), body.data(), list.size() * 4);
        DefectGeometry g;
        g.units = 1 + (geometry & 0x1F) * 37;
        g.channels = 1 + (geometry >> 5 & 7) + (geometry & 0x80 ? 4 : 0); // up to 12: past the table
        g.banks = 1 + (geometry >> 3 & 7) * 2;
        g.planes = 1 + (geometry >> 6 & 3) * 2; // up to 7: past the mask
        g.present = [geometry](int c, int b) { return (c + b + geometry) % 5 != 0; };
        const DefectCounts counts = CountDefectTable(list, g);
        // No die past the geometry counts, nor past the table.
        uint32_t total = 0;
        for (const auto& ch : counts)
            for (const auto& bank : ch)
                for (uint16_t v : bank) total += v;
        if (total > list.size() * 4) std::abort();
        break;
    }
    case 4:
        if (SanitizeLogDone(body) && (body.size() < 2 || body[0] != 0xFF || body[1] != 0xFF)) std::abort();
        break;
    case 5: {
        const UidVolume v = UidVolumeOf(body);
        if (v.DoubleSelected() != (body.size() > 0x420 && body[0x408] >= 3 && body[0x408] <= 13)) std::abort();
        const std::string line = UidLine(geometry % 8, geometry / 8 % 4, geometry / 32, body);
        if (line.find('\n') != std::string::npos) std::abort();
        break;
    }
    case 6: {
        // Model, serial number, firmware; and a field that runs past the data.
        for (const auto& [at, n] : {std::pair<size_t, size_t>{24, 40}, {4, 20}, {64, 8}, {body.size() / 2, 4096}}) {
            const std::string t = IdentifyField(body, at, n);
            for (char c : t)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort(); // shown as \xNN
        }
        const ModuleFailMap fail = FailMapOfModule(body);
        for (const auto& ch : fail)
            for (uint8_t f : ch)
                if (f > 1) std::abort();
        break;
    }
    case 7: {
        const size_t chunk = 1 + geometry * 16u;
        const std::vector<SpiChunk> chunks = SpiChunksOf(body, chunk);
        size_t at = 0;
        for (const SpiChunk& c : chunks) {
            if (c.offset != at || c.bytes.empty() || c.bytes.size() > chunk ||
                c.bytes.data() != body.data() + at)
                std::abort();
            at += c.bytes.size();
        }
        if (at != body.size()) std::abort();
        break;
    }
    }
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
