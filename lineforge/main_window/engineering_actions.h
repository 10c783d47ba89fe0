// The engineering one-shot actions' drive work, without the window: which
// ports an action takes, the diagnostic firmware's bring-up of one port, the
// SPI flash writer, the chip-ID words and the partition wipe's rule. The
// main window's handlers (main_actions.cpp) ask the operator and show the
// outcome; everything here runs on the port records of the last device scan.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::lineforge {

constexpr size_t kActionBufferBytes = 256 * 1024;
constexpr uint32_t kSpiChunkBytes = 4096;
// The largest SPI image the writer takes (2 Gbit, past any SPI NOR part).
constexpr uint64_t kSpiFileLimit = 256ull * 1024 * 1024;
constexpr uint8_t kChipIdEfuse = 0x70; // three words from here

// Physical ports of the mapped, ready slots, in slot order.
std::vector<uint8_t> MappedReadyPorts();

// Ports 0 .. TotalUSBPortCount - 1 (at most the port records) with a ready
// drive that `target` selects: 0 every one, else only the port of that
// number (so 0 never selects port 0 alone).
std::vector<uint8_t> TargetPorts(int target);

// Program SPI's drives: with one drive, every mapped, ready port; with more,
// the operator's answer: 0 every mapped, ready port, else that port when it
// is one of them.
std::vector<uint8_t> SpiTargetPorts(int connected, int answer);

// Sends the drive to its loader: over the secured channel when the port's
// channel is secured (which is then plain), else over the plain one.
void JumpPortToLoader(uint8_t port);

// 4 KB chunks of a file of `bytes` bytes, the last one partly filled.
uint32_t SpiChunkCount(uint64_t bytes);

enum class SpiOutcome { Written, NotGdp, NoFile, EraseFailed, WriteFailed };
// Erases the drive's SPI flash, waits until the erase is done, and writes the
// file in 4 KB chunks (the last filled up with 0xFF) at rising offsets, each
// followed by a 500 ms pause (cut short by stop). The drive must run the
// diagnostic firmware.
SpiOutcome ProgramSpiPort(uint8_t port, const std::string& path, std::span<uint8_t> buffer,
                          std::stop_token stop = {});

using ChipId = std::array<uint32_t, 3>;
// Efuse words 0x70..0x72 of the port, each 0 when its read fails; whole
// (when given) says whether every word read.
ChipId ReadChipIdWords(uint8_t port, std::span<uint8_t> buffer, bool* whole = nullptr);

// The diagnostic firmware's bring-up before Erase Code Block: a failed
// parameter write is traced and the bring-up goes on, a failed load or
// initialisation ends it. True when the firmware started.
bool BringUpForCodeErase(uint8_t port, std::span<uint8_t> buffer);
// "%08x  %08x  %08x".
std::string ChipIdText(const ChipId& id);

// Del Partition's rule for one drive, from the settings and what the drive
// answered: only a formatted drive (system firmware, an NTFS partition),
// only when volumes are to be deleted and the partition check is on.
struct PartitionFacts {
    bool enNoCheckPartition = false;
    bool enDeleteVolume = false;
    bool loader = false;
    bool gdp = false;
    bool ntfs = false;
};
bool WipesPartition(const PartitionFacts& f);

// Asks the drive of `port` what the rule needs (the settings first: a drive
// is not asked when they already say no) and wipes its first 8 sectors when
// the rule says so. Its volumes are taken off first; a disk that stays in use
// is left as it is. True when it wiped.
bool DelPartitionPort(uint8_t port);

// The disk's partition table read again by the system (refused, like every
// volume change, for a disk that is not USB-attached or that the system
// needs).
bool RescanPort(uint8_t port);

// The DRAM debug program: [RDSetting] DramToolProgram, relative to the tool
// folder unless absolute.
std::string DramToolProgramPath();
// "Draminfo.bin" in the tool folder.
std::string DramInfoPath();

// Starts a program on its own (not waited for) with an argument vector,
// never through a shell. False when it could not be started.
bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workDir);
using ProgramStarter = std::function<bool(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& workDir)>;
// Tests see what would be started; an empty starter restores the real one.
void SetProgramStarter(ProgramStarter starter);

} // namespace qd::lineforge
