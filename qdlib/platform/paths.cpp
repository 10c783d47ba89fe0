#include "qdlib/platform/paths.h"

#include "qdlib/platform/trace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::platform {

namespace {
std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}
} // namespace

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07u;
    } else {
        return 0; // a continuation byte, an overlong lead (C0, C1) or past U+10FFFF
    }
    if (text.size() - at < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

namespace {
// True when the `n` bytes at `at` (n from Utf8SequenceAt) are no character or
// a control character: C0, DEL or C1 (U+0080..U+009F, encoded C2 80..C2 9F).
bool ControlOrInvalid(std::string_view text, std::size_t at, std::size_t n) {
    const auto u = static_cast<unsigned char>(text[at]);
    if (n == 0 || u < 0x20 || u == 0x7F) return true;
    return n == 2 && u == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}
} // namespace

std::optional<std::string> SafeFileName(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.size() > kMaxNameLength) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i);
        // Raw bytes of no character and control characters would reach a
        // folder name as they came from the drive: each becomes one '_'.
        if (ControlOrInvalid(text, i, n) || text[i] == '/' || text[i] == '\\') {
            out.push_back('_');
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

namespace {
bool HexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What ShowControlBytes writes as "\xNN" besides control and invalid bytes:
// the line and paragraph separators (U+2028, U+2029), which many readers
// take for line ends, and a backslash that begins what reads as one of its
// own escapes ("\x0D" in a serial number would pass for an escaped CR).
bool LooksLikeALineEndOrAnEscape(std::string_view text, std::size_t at, std::size_t n) {
    if (n == 3 && text.substr(at, 2) == "\xE2\x80" && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9'))
        return true;
    return text[at] == '\\' && text.size() - at >= 4 && text[at + 1] == 'x' && HexDigit(text[at + 2]) &&
           HexDigit(text[at + 3]);
}
} // namespace

std::string ShowControlBytes(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceAt(text, i);
        if (ControlOrInvalid(text, i, n) || LooksLikeALineEndOrAnEscape(text, i, n)) {
            const std::size_t k = n == 0 ? 1 : n;
            for (std::size_t j = 0; j < k; ++j) {
                const auto b = static_cast<unsigned char>(text[i + j]);
                out += "\\x";
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0x0F]);
            }
            i += k;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::string> SafeJoin(std::string_view base, std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return std::nullopt;
    if (relative.size() > 1 && relative[1] == ':') return std::nullopt; // drive letter
    std::string out = base.empty() ? std::string() : WithSlash(std::string(base));
    std::size_t start = 0;
    bool first = true;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (part == "..") return std::nullopt;
            auto safe = SafeFileName(part);
            if (!safe) return std::nullopt;
            if (!first) out.push_back('/');
            out += *safe;
            first = false;
        }
        start = end + 1;
    }
    if (first) return std::nullopt;
    return out;
}

std::string ProgramDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

std::string ToolDir() {
    return WithSlash(EnvOr("QD_TOOL_DIR", ProgramDir()));
}

std::string RootDir() {
    return WithSlash(EnvOr("QD_ROOT_DIR", ToolDir()));
}

namespace detail {
std::string gSharedTmp = "/tmp";
}

std::string PrivateFolderProblem(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return "cannot be read: " + std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "is not a folder (a link or a file)";
    if (st.st_uid != ::getuid()) return "belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & 077) != 0) return "is open to its group or others";
    return {};
}

std::string RunDir(std::string* error) {
    std::string dir;
    bool shared = false;
    if (const char* v = std::getenv("QD_RUN_DIR"); v && *v) {
        dir = v;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/qrt";
    } else {
        dir = detail::gSharedTmp + "/qrt-" + std::to_string(::getuid());
        shared = true;
    }
    ::mkdir(dir.c_str(), 0700);
    // In the shared /tmp another user may have made the folder first: its
    // owner could then remove the port locks or put up a socket of its own.
    if (shared) {
        if (const std::string problem = PrivateFolderProblem(dir); !problem.empty()) {
            const std::string why = "the run folder " + dir + " " + problem +
                                    "; it is not used (set QD_RUN_DIR or XDG_RUNTIME_DIR, or remove it)";
            DebugTrace("######### - %s\n", why.c_str());
            if (error) *error = why;
            return {};
        }
    }
    return WithSlash(dir);
}

} // namespace qd::platform
