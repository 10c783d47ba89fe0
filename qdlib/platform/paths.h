// Folders of the tools, and the one helper through which outside text becomes
// part of a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qd::platform {

// Longest file name component this helper lets through.
constexpr std::size_t kMaxNameLength = 200;

// Makes a single file-name component out of outside text (a serial number, a
// drive text, a name from a settings file). Separators ('/' and '\\'), C0
// and C1 control characters, DEL and every byte that is not part of a valid
// UTF-8 sequence are replaced by '_' (one per byte; a control character
// encoded in two bytes gives one); a name that is empty, "." or "..",
// or longer than kMaxNameLength is refused (nullopt).
std::optional<std::string> SafeFileName(std::string_view text);

// Length of the valid UTF-8 sequence at `at` (1 for ASCII), 0 when the byte
// there starts none (stray continuation, overlong form, surrogate, past
// U+10FFFF or cut short).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

// A drive text as a report body shows it: control characters (C0, C1, DEL),
// bytes of no valid UTF-8 sequence, the line and paragraph separators
// (U+2028, U+2029) as "\xNN" for each byte, and a backslash followed by
// 'x' and two hexadecimal digits as "\x5C" (so a text cannot pass for an
// escape); everything else as it is.
std::string ShowControlBytes(std::string_view text);

// Joins a relative path from a settings file below a base folder. Each
// component goes through SafeFileName's rules, '\\' counts as a separator, and
// absolute paths and ".." components are refused.
std::optional<std::string> SafeJoin(std::string_view base, std::string_view relative);

// The folder of the running program (ends without a separator).
std::string ProgramDir();
// The tool folder: QD_TOOL_DIR when set, else the program's folder. Ends with '/'.
std::string ToolDir();
// Root of the design's absolute paths (Share.ini, rvqtcp.ini, SN/PORT.ini):
// QD_ROOT_DIR when set, else the tool folder. Ends with '/'.
std::string RootDir();
// Folder for lock files: QD_RUN_DIR, else $XDG_RUNTIME_DIR/qrt, else
// /tmp/qrt-<uid>. Created on first use (mode 0700). Ends with '/'. The
// /tmp folder must be a folder (no link) of this user closed to group and
// others: else "" (traced, and why in *error).
std::string RunDir(std::string* error = nullptr);
// Why `dir` is not a private folder of this user (a folder, not a link,
// owned by the user, no group or other permission bits); "" when it is.
std::string PrivateFolderProblem(const std::string& dir);
namespace detail {
// The shared folder of the last fallback ("/tmp"; tests point it elsewhere).
extern std::string gSharedTmp;
} // namespace detail

} // namespace qd::platform
