/*
 * Answers flash ID and per-die UID requests and the Security Receive command for the simulated
 * system firmware. The two requests are registered with the system mode dispatcher and share
 * DieOf, which turns request bytes 3 and 4 into a die address and refuses dies the NAND array
 * lacks. SimSecurityReceive is called directly and so checks the firmware mode itself.
 */
#include "sim/sys_info_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/loader_block.h"
#include "sim/channel_cipher.h"
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qd::sim {

namespace {

bool DieOf(NvmeController& c, const VendorRequest& r, DieAddress& d) {
    NandArray* nand = c.Nand();
    if (!nand) return false;
    const uint8_t ces = std::max<uint8_t>(nand->Geometry().ces, 1);
    // With 4 CEs, bank 6 becomes CE 2, LUN 1. The max above keeps a geometry with no CEs from
    // dividing by zero.
    d = {r.block[3], static_cast<uint8_t>(r.block[4] % ces), static_cast<uint8_t>(r.block[4] / ces)};
    return nand->Contains(d, 0);
}

uint16_t FlashId(NvmeController& c, VendorRequest& r) {
    DieAddress d;
    if (!DieOf(c, r, d) || r.data.size() < 6) return kNvmeInvalidField;
    std::copy(c.FlashId().begin(), c.FlashId().end(), r.data.begin());
    if (c.ActiveSecurity() == ChannelSecurity::Scramble) ChannelScramble(r.data);
    return kNvmeOk;
}

uint16_t Uid(NvmeController& c, VendorRequest& r) {
    DieAddress d;
    if (!DieOf(c, r, d) || r.data.size() < 32) return kNvmeInvalidField;
    // FNV-1a of the serial and the die: stable across runs, unique per die.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (char ch : c.Identity().serial)
        mix(static_cast<uint8_t>(ch));
    mix(d.ch);
    mix(d.ce);
    mix(d.lun);
    for (int i = 0; i < 16; ++i) {
        // h yields eight bytes, low byte first, so it is mixed once more before byte 8; without
        // that, bytes 8..15 would repeat 0..7.
        if (i == 8) mix(0x5A);
        r.data[i] = static_cast<uint8_t>(h >> (8 * (i % 8)));
        r.data[16 + i] = static_cast<uint8_t>(~r.data[i]);
    }
    return kNvmeOk;
}

} // namespace

void InstallSysInfoReaders(NvmeController& ctrl) {
    auto& d = ctrl.Dispatcher(FW_MODE_SYSTEM);
    d.Add(0x36, {VcPhase::Read, FlashId});
    d.Add(0xC9, {VcPhase::Read, FlashId});
    d.Add(0xCB, {VcPhase::Read, Uid});
}

uint16_t SimSecurityReceive(NvmeController& ctrl, const platform::NvmeCommand& cmd, uint32_t& moved) {
    const uint8_t secp = static_cast<uint8_t>(cmd.cdw10 >> 24);
    // A cdw10 of 0x01000100 gives protocol 0x01 and ComID 0x0001, the pair accepted below.
    const uint16_t spsp = static_cast<uint16_t>(cmd.cdw10 >> 8);
    if (ctrl.FwMode() != FW_MODE_SYSTEM || secp != 0x01 || spsp != 0x0001) return kNvmeInvalidField;
    // The header takes 48 bytes and the descriptors 4 + 12, 4 + 12 and 4 + 16, 100 in all. The
    // length field leaves out its own four bytes and so holds 96.
    std::vector<uint8_t> answer(48 + 16 + 16 + 20, 0);
    PutBe32(&answer[0], static_cast<uint32_t>(answer.size() - 4));
    PutBe32(&answer[4], 1); // data structure version
    size_t at = 48;
    // Writes a descriptor's header and moves at past its body, so body bytes must be set before
    // the call, from at + 4 on.
    auto feature = [&](uint16_t code, uint8_t length) {
        PutBe16(&answer[at], code);
        answer[at + 2] = 0x10; // version 1
        answer[at + 3] = length;
        at += 4 + length;
    };
    answer[52] = 0x11; // TPer: sync, streaming
    feature(0x0001, 12);
    answer[at + 4] = 0x09; // Locking: supported, media encryption
    feature(0x0002, 12);
    PutBe16(&answer[at + 4], 0x0001); // Opal SSC 2: base ComID 0001h
    feature(0x0203, 16);
    // A buffer shorter than the answer gets its front part, not an error.
    const uint32_t n =
        std::min<uint32_t>(static_cast<uint32_t>(answer.size()), static_cast<uint32_t>(cmd.data.size()));
    std::copy_n(answer.begin(), n, cmd.data.begin());
    moved = static_cast<uint32_t>(cmd.data.size());
    return kNvmeOk;
}

} // namespace qd::sim
