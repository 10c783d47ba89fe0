#include "qdlib/settings/ini_engine.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::settings {
namespace {

struct Buffer {
    std::string text;
    bool refused = false;
};

std::array<Buffer, 5> g_buffers;
// The line cursor shared by GetIniLine and FindIniSection.
std::size_t g_cursor = 0;

Buffer& Buf(IniBuffer b) {
    return g_buffers[static_cast<std::size_t>(b)];
}

// One line from pos: up to LF, CRs dropped. The last line without a line end
// is returned when it holds anything, so a rewrite never loses it.
bool NextLine(std::string_view text, std::size_t& pos, std::string& line) {
    line.clear();
    if (pos >= text.size()) return false;
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    for (std::size_t i = pos; i < end; ++i)
        if (text[i] != '\r') line.push_back(text[i]);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    return lf != std::string_view::npos || !line.empty();
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    std::string line;
    while (NextLine(text, pos, line))
        lines.push_back(line);
    return lines;
}

std::string Header(std::string_view section) {
    std::string h;
    h.reserve(section.size() + 2);
    h += '[';
    h += section;
    h += ']';
    return h;
}

bool StartsWith(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key;
}

// The key, optional blanks, "=".
bool IsExactKeyLine(std::string_view line, std::string_view key) {
    if (!StartsWith(line, key)) return false;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == '=';
}

// A line without "=" has no value and is never a key line.
bool IsPrefixKeyLine(std::string_view line, std::string_view key) {
    return StartsWith(line, key) && line.find('=') != std::string_view::npos;
}

// The value of key in the first [section] of text; nullopt when missing.
std::optional<std::string> Lookup(std::string_view text, std::string_view section, std::string_view key) {
    const std::string header = Header(section);
    std::size_t pos = 0;
    std::string line;
    bool inSection = false;
    while (NextLine(text, pos, line)) {
        if (line == header) {
            inSection = true;
            break;
        }
    }
    if (!inSection) return std::nullopt;
    std::optional<std::string> prefixMatch;
    while (NextLine(text, pos, line)) {
        if (!line.empty() && line[0] == '[') break;
        if (IsExactKeyLine(line, key)) return line.substr(line.find('=') + 1);
        if (!prefixMatch && IsPrefixKeyLine(line, key)) prefixMatch = line.substr(line.find('=') + 1);
    }
    return prefixMatch;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ErrnoText(const char* what, std::string_view path, int err) {
    return std::string(what) + " \"" + std::string(path) + "\": " + std::strerror(err);
}

enum class ReadResult { Read, Missing, Refused };

ReadResult ReadWholeFile(std::string_view path, std::string& text, std::string* error) {
    text.clear();
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = ErrnoText("cannot open", path, err);
        return err == ENOENT ? ReadResult::Missing : ReadResult::Refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "not a regular file: \"" + p + "\"";
        return ReadResult::Refused;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxIniFileSize) {
        ::close(fd);
        if (error) *error = "file too large for the INI engine: \"" + p + "\"";
        return ReadResult::Refused;
    }
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            text.clear();
            if (error) *error = ErrnoText("cannot read", path, err);
            return ReadResult::Refused;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxIniFileSize) {
            ::close(fd);
            text.clear();
            if (error) *error = "file too large for the INI engine: \"" + p + "\"";
            return ReadResult::Refused;
        }
    }
    ::close(fd);
    // The engine's texts are zero-terminated strings: a NUL would hide the
    // rest of the file and a save would then drop it.
    if (text.find('\0') != std::string::npos) {
        text.clear();
        if (error) *error = "file holds a NUL byte: \"" + p + "\"";
        return ReadResult::Refused;
    }
    return ReadResult::Read;
}

int LoadReadOnly(IniBuffer b, std::string_view path, std::string* error) {
    Buffer& buf = Buf(b);
    buf.refused = false;
    return ReadWholeFile(path, buf.text, error) == ReadResult::Read ? 1 : 0;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool ReplaceFileContents(std::string_view path, std::string_view bytes, std::string* error) {
    namespace fs = std::filesystem;
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    // Write beside the file a link points to, so the link stays a link.
    std::error_code ec;
    fs::path target(path);
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string name = ".";
    name.append(target.filename().string()).append(".tmpXXXXXX");
    std::string tmpl = (dir / name).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(ErrnoText("cannot create a temporary file beside", target.string(), errno));

    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    bool ok = WriteAll(fd, bytes);
    int err = ok ? 0 : errno;
    if (ok && ::fchmod(fd, mode) != 0) ok = false, err = errno;
    if (ok && ::fsync(fd) != 0) ok = false, err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return fail(ErrnoText("cannot write", target.string(), err));
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool ReadTextFile(std::string_view path, std::string& text, std::string* error) {
    return ReadWholeFile(path, text, error) == ReadResult::Read;
}

IniBuffer ChooseIniBuffer(IniLookup lookup, std::string_view path) {
    const std::string_view name = BaseName(path);
    auto has = [&](std::string_view word) { return name.find(word) != std::string_view::npos; };
    switch (lookup) {
    case IniLookup::Section:
        if (has("TMC.ini")) return IniBuffer::Tmc;
        if (has("Para")) return IniBuffer::Para;
        if (has("mem")) return IniBuffer::Mem;
        return IniBuffer::Main;
    case IniLookup::Int:
        if (has("TMC")) return IniBuffer::Tmc;
        if (has("Para")) return IniBuffer::Para;
        if (has("PCB")) return IniBuffer::Pcb;
        return IniBuffer::Main;
    case IniLookup::StringOrHex:
        if (has("TMC")) return IniBuffer::Tmc;
        if (has("mem")) return IniBuffer::Mem;
        if (has("PCB")) return IniBuffer::Pcb;
        return IniBuffer::Main;
    case IniLookup::Int64:
    case IniLookup::Write:
        break;
    }
    return IniBuffer::Main;
}

bool MainIniRefused() {
    return Buf(IniBuffer::Main).refused;
}
const std::string& MainIniText() {
    return Buf(IniBuffer::Main).text;
}

void ResetIniEngine() {
    for (auto& b : g_buffers)
        b = Buffer{};
    g_cursor = 0;
}

int32_t ParseIniInt(std::string_view value) {
    std::size_t i = 0;
    const bool negative = !value.empty() && value[0] == '-';
    if (negative) i = 1;
    // Digits beyond 32 bits keep the low 32 bits, as the fields keep low bits.
    uint32_t acc = 0;
    for (; i < value.size() && IsDigit(value[i]); ++i)
        acc = acc * 10u + static_cast<uint32_t>(value[i] - '0');
    if (negative) acc = 0u - acc;
    return static_cast<int32_t>(acc);
}

int64_t ParseIniInt64(std::string_view value) {
    uint64_t acc = 0;
    for (std::size_t i = 0; i < value.size() && IsDigit(value[i]); ++i)
        acc = acc * 10u + static_cast<uint64_t>(value[i] - '0');
    return static_cast<int64_t>(acc);
}

uint32_t ParseIniHex(std::string_view value) {
    // "0x" then what a scanf "%x" takes: blanks, a sign, another optional
    // prefix, hexadecimal digits.
    if (value.substr(0, 2) != "0x") return 0;
    std::size_t i = 2;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\v' ||
                                value[i] == '\f' || value[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    const std::string_view again = value.substr(i, 2);
    if ((again == "0x" || again == "0X") && i + 2 < value.size() && HexDigit(value[i + 2]) >= 0) i += 2;
    uint32_t acc = 0;
    for (; i < value.size() && HexDigit(value[i]) >= 0; ++i)
        acc = (acc << 4) | static_cast<uint32_t>(HexDigit(value[i]));
    return negative ? 0u - acc : acc;
}

} // namespace qd::settings

using qd::settings::Buf;
using qd::settings::IniBuffer;
using qd::settings::IniLookup;

bool LoadIniFile(std::string_view path, std::string* error) {
    auto& buf = Buf(IniBuffer::Main);
    std::string why;
    const auto r = qd::settings::ReadWholeFile(path, buf.text, &why);
    buf.refused = r == qd::settings::ReadResult::Refused;
    if (buf.refused && error) *error = why;
    return !buf.refused;
}

int LoadPcbIniFile(std::string_view path, std::string* error) {
    return qd::settings::LoadReadOnly(IniBuffer::Pcb, path, error);
}
int LoadTmcIniFile(std::string_view path, std::string* error) {
    return qd::settings::LoadReadOnly(IniBuffer::Tmc, path, error);
}
int LoadMemIniFile(std::string_view path, std::string* error) {
    return qd::settings::LoadReadOnly(IniBuffer::Mem, path, error);
}
int LoadParaIniFile(std::string_view path, std::string* error) {
    return qd::settings::LoadReadOnly(IniBuffer::Para, path, error);
}

bool SaveIniFile(std::string_view path, std::string* error) {
    if (qd::settings::MainIniRefused()) {
        if (error) *error = "the settings file was not loaded; it is not saved over";
        return false;
    }
    std::string out;
    out.reserve(qd::settings::MainIniText().size() + 1024);
    for (const auto& line : qd::settings::SplitLines(qd::settings::MainIniText())) {
        out += line;
        out += "\r\n";
    }
    return qd::settings::ReplaceFileContents(path, out, error);
}

int GetIniLine(IniBuffer buffer, std::string& line) {
    return qd::settings::NextLine(Buf(buffer).text, qd::settings::g_cursor, line) ? 1 : 0;
}

bool FindIniSection(IniBuffer buffer, std::string_view section) {
    const std::string header = qd::settings::Header(section);
    qd::settings::g_cursor = 0;
    std::string line;
    while (GetIniLine(buffer, line))
        if (line == header) return true;
    return false;
}

bool FindIniSection(std::string_view section, std::string_view file) {
    return FindIniSection(qd::settings::ChooseIniBuffer(IniLookup::Section, file), section);
}

int32_t Get_private_profile_int(IniBuffer buffer, std::string_view section, std::string_view key,
                                int32_t def) {
    const auto value = qd::settings::Lookup(Buf(buffer).text, section, key);
    if (!value || value->empty()) return def;
    return qd::settings::ParseIniInt(*value);
}

int32_t Get_private_profile_int(std::string_view section, std::string_view key, int32_t def,
                                std::string_view file) {
    return Get_private_profile_int(qd::settings::ChooseIniBuffer(IniLookup::Int, file), section, key, def);
}

uint32_t Get_private_profile_hex(IniBuffer buffer, std::string_view section, std::string_view key,
                                 uint32_t def) {
    const auto value = qd::settings::Lookup(Buf(buffer).text, section, key);
    if (!value) return def;
    return qd::settings::ParseIniHex(*value);
}

uint32_t Get_private_profile_hex(std::string_view section, std::string_view key, uint32_t def,
                                 std::string_view file) {
    return Get_private_profile_hex(qd::settings::ChooseIniBuffer(IniLookup::StringOrHex, file), section, key,
                                   def);
}

int64_t Get_private_profile_int64(std::string_view section, std::string_view key, int64_t def,
                                  std::string_view) {
    const auto value = qd::settings::Lookup(Buf(IniBuffer::Main).text, section, key);
    if (!value || value->empty()) return def;
    return qd::settings::ParseIniInt64(*value);
}

int Get_private_profile_string(IniBuffer buffer, std::string_view section, std::string_view key,
                               std::string_view def, char* out, std::size_t size) {
    if (!out || size == 0) return 0;
    const auto value = qd::settings::Lookup(Buf(buffer).text, section, key);
    const std::string_view text = value ? std::string_view(*value) : def;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
    return static_cast<int>(n);
}

int Get_private_profile_string(std::string_view section, std::string_view key, std::string_view def,
                               char* out, std::size_t size, std::string_view file) {
    return Get_private_profile_string(qd::settings::ChooseIniBuffer(IniLookup::StringOrHex, file), section,
                                      key, def, out, size);
}

int Write_private_profile_string(std::string_view section, std::string_view key, std::string_view value,
                                 std::string_view) {
    using namespace qd::settings;
    Buffer& main = Buf(IniBuffer::Main);
    if (main.refused) return 0;
    // A line break would smuggle further lines into the file.
    if (value.find_first_of("\r\n") != std::string_view::npos) return 0;

    std::string keyLine;
    keyLine.reserve(key.size() + value.size() + 1);
    keyLine.append(key).append("=").append(value);
    const std::string header = Header(section);

    // Work on the text with every line ended by one LF and no CR, as the
    // rewrite leaves it; a text straight from a file is brought into that
    // form first.
    std::string& text = main.text;
    if (text.find('\r') != std::string::npos || (!text.empty() && text.back() != '\n')) {
        std::string normal;
        for (const auto& l : SplitLines(text))
            normal.append(l).append("\n");
        text.swap(normal);
    }

    std::string out;
    if (text.empty()) {
        out = header + "\n" + keyLine + "\n";
    } else {
        const std::string_view t(text);
        std::size_t pos = 0;
        bool found = false;
        while (pos < t.size()) {
            const std::size_t eol = t.find('\n', pos);
            const bool isHeader = t.substr(pos, eol - pos) == header;
            pos = eol + 1;
            if (isHeader) {
                found = true;
                break;
            }
        }
        if (!found) {
            out.reserve(t.size() + header.size() + keyLine.size() + 3);
            out.append(t).append("\n").append(header).append("\n").append(keyLine).append("\n");
        } else {
            // Offsets of line starts within the section: [pos, end).
            constexpr std::size_t none = std::string_view::npos;
            std::size_t exact = none, exactEol = none, prefix = none, prefixEol = none, empty = none;
            std::size_t end = t.size();
            for (std::size_t p = pos; p < t.size();) {
                const std::size_t eol = t.find('\n', p);
                const std::string_view line = t.substr(p, eol - p);
                if (!line.empty() && line[0] == '[') {
                    end = p;
                    break;
                }
                if (exact == none && IsExactKeyLine(line, key)) exact = p, exactEol = eol;
                if (prefix == none && IsPrefixKeyLine(line, key)) prefix = p, prefixEol = eol;
                if (empty == none && line.empty()) empty = p;
                p = eol + 1;
            }
            out.reserve(t.size() + keyLine.size() + 1);
            if (exact != none || prefix != none) {
                const std::size_t from = exact != none ? exact : prefix;
                const std::size_t to = exact != none ? exactEol : prefixEol;
                out.append(t.substr(0, from)).append(keyLine).append(t.substr(to));
            } else {
                const std::size_t at = empty != none ? empty : end;
                out.append(t.substr(0, at)).append(keyLine).append("\n").append(t.substr(at));
            }
        }
    }
    if (out.size() > kMaxIniFileSize) return 0;
    main.text = std::move(out);
    return 1;
}

int Write_private_profile_int(std::string_view section, std::string_view key, int32_t value,
                              std::string_view file) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return Write_private_profile_string(section, key, text, file);
}

int Write_private_profile_int64(std::string_view section, std::string_view key, uint64_t value,
                                std::string_view file) {
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return Write_private_profile_string(section, key, text, file);
}
