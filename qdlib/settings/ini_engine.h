// The device library's INI engine. Its rules differ from the usual profile
// functions and the settings files rely on them:
// - a key is found by an exact key line (the key, optional blanks, "=")
//   and, failing that, by the first line of the section that begins with the
//   key's letters (case-sensitive) and holds an "=";
// - only the first header of a section is searched; a line beginning with
//   "[" ends a section; empty lines do not;
// - a value is everything after the first "=", untrimmed;
// - a missing key or an empty value gives the default to integer and 64-bit
//   reads; hexadecimal values need a lower-case "0x" prefix (else 0);
//   strings get their default only when the key is missing;
// - CR is ignored on read; a save writes CR LF line ends;
// - a write replaces the key's line, or inserts it at the first empty line of
//   its section (else at the section's end), or appends the section after an
//   empty line; it never replaces a line of another section.
//
// One main text (the settings file, the only one that is written) and four
// read-only texts (TMC, mem, Para, PCB files). The engine is not re-entrant:
// the user-interface thread alone calls it.
#pragma once

#include "qdlib/platform/atomic_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::settings {

enum class IniBuffer : uint8_t { Main, Tmc, Mem, Para, Pcb };

// Largest INI file the engine takes. A larger file is refused (never cut),
// and a refused settings file is never saved over.
constexpr std::size_t kMaxIniFileSize = 4u * 1024 * 1024;

// Which lookups choose a buffer by the file's name.
enum class IniLookup : uint8_t { Section, Int, StringOrHex, Int64, Write };

// The buffer a lookup of the given kind reads for a file. Only the file's own
// name counts (never its folders): "TMC.ini"/"TMC", "Para", "mem", "PCB" as
// listed per lookup kind, else the main text.
IniBuffer ChooseIniBuffer(IniLookup lookup, std::string_view path);

// True while the main text is a refused load: writes and saves fail then.
bool MainIniRefused();
// The main text as the engine holds it (tests and the benchmark).
const std::string& MainIniText();
// Empties every buffer and clears the refusal (tests).
void ResetIniEngine();
// True when the main text holds key in section, as the readers find it.
bool MainIniHasKey(std::string_view section, std::string_view key);

// The main buffer as it was when kept, put back by Restore: a file loaded
// over it and then refused leaves no line of its own for a later save.
class KeptMainIni {
  public:
    KeptMainIni();
    ~KeptMainIni();
    KeptMainIni(const KeptMainIni&) = delete;
    KeptMainIni& operator=(const KeptMainIni&) = delete;
    void Restore() const;

  private:
    struct Copy;
    std::unique_ptr<Copy> copy_;
};

// A key whose line in the text and in the file being replaced differed at
// a save: mine is the text's value, theirs the file's.
struct MergedKey {
    std::string section, key, mine, theirs;
    std::string theirsLine; // the file's whole line
};
// What the last SaveIniFile met in a file the text had matched before
// (given once: TakeLastSaveMerge leaves it empty):
// taken, keys another writer changed there and the text had not changed
// since (the file's line is saved and the text takes it); kept, keys both
// changed, to different values (the text's is saved).
struct SaveMerge {
    std::vector<MergedKey> taken, kept;
};
SaveMerge TakeLastSaveMerge();

// Reads a whole text file of at most kMaxIniFileSize bytes (no NUL byte).
// False with *error when it is missing, unreadable, too large or not text.
bool ReadTextFile(std::string_view path, std::string& text, std::string* error = nullptr);
// Every save goes through the platform's atomic writer (see
// qdlib/platform/atomic_file.h).
using platform::ReplaceFileContents;
using platform::TmpFilesAllowed;
namespace detail {
using platform::detail::gTmpFilesAllowed;
}

// Integer conversions of a value text, as the readers apply them.
int32_t ParseIniInt(std::string_view value);
int64_t ParseIniInt64(std::string_view value);
uint32_t ParseIniHex(std::string_view value);

} // namespace qd::settings

// Loads the settings file into the main text. True when the file was read,
// or does not exist (the text is then empty and every read gives its
// default). False when it exists but cannot be read or is larger than
// kMaxIniFileSize: the text is empty, *error says why, and until the next
// successful load every write and save fails, so the file is never replaced
// by defaults.
bool LoadIniFile(std::string_view path, std::string* error = nullptr);
// Load a read-only text: 1 when read, 0 when the file cannot be opened or is
// refused (the buffer is then empty).
int LoadPcbIniFile(std::string_view path, std::string* error = nullptr);
int LoadTmcIniFile(std::string_view path, std::string* error = nullptr);
int LoadMemIniFile(std::string_view path, std::string* error = nullptr);
int LoadParaIniFile(std::string_view path, std::string* error = nullptr);

// Writes the main text to path (CR LF line ends) through a temporary file in
// the same folder, flushed to disk and renamed over the old file, whose mode
// it keeps. Every key the old file holds stays: a key of it that the text
// lacks is kept (in the file's order, where the writers would put it), and
// a key whose line another writer changed in the file since the text was
// loaded from it or last saved into it keeps the file's line unless the
// text's key was changed since (a write of the line it had is no change),
// and the text then takes that line; where both changed a key, the text's
// line is saved (TakeLastSaveMerge says which keys). The main text is not
// changed otherwise. False
// (with *error) when anything fails; the old file is then untouched.
bool SaveIniFile(std::string_view path, std::string* error = nullptr);

// The next line of a buffer from the shared line cursor, CRs dropped. 0 at
// the end of the text. FindIniSection leaves the cursor after the header.
int GetIniLine(qd::settings::IniBuffer buffer, std::string& line);
bool FindIniSection(std::string_view section, std::string_view file);
bool FindIniSection(qd::settings::IniBuffer buffer, std::string_view section);

int32_t Get_private_profile_int(std::string_view section, std::string_view key, int32_t def,
                                std::string_view file);
int32_t Get_private_profile_int(qd::settings::IniBuffer buffer, std::string_view section,
                                std::string_view key, int32_t def);
uint32_t Get_private_profile_hex(std::string_view section, std::string_view key, uint32_t def,
                                 std::string_view file);
uint32_t Get_private_profile_hex(qd::settings::IniBuffer buffer, std::string_view section,
                                 std::string_view key, uint32_t def);
// Always reads the main text.
int64_t Get_private_profile_int64(std::string_view section, std::string_view key, int64_t def,
                                  std::string_view file = {});
// Copies at most size - 1 characters of the value (or of def when the key is
// missing) into out, zero-fills the rest of out; returns the text's length.
int Get_private_profile_string(std::string_view section, std::string_view key, std::string_view def,
                               char* out, std::size_t size, std::string_view file);
int Get_private_profile_string(qd::settings::IniBuffer buffer, std::string_view section, std::string_view key,
                               std::string_view def, char* out, std::size_t size);

// Writers edit the main text. 1 on success; 0 when the main text is a refused
// load, the value holds a line break, or the text would outgrow
// kMaxIniFileSize (the text is then unchanged).
int Write_private_profile_string(std::string_view section, std::string_view key, std::string_view value,
                                 std::string_view file = {});
int Write_private_profile_int(std::string_view section, std::string_view key, int32_t value,
                              std::string_view file = {});
int Write_private_profile_int64(std::string_view section, std::string_view key, uint64_t value,
                                std::string_view file = {});
