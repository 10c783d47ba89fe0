#include "qdlib/settings/ini_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::settings {
namespace {

// A loaded text and its index. Lookups and writes work on the lines: the
// text with its CRs dropped, split at LF (a last line without a line end
// counts when it holds anything). The headers map gives each section's first
// header line, so a lookup scans only its own section; a write edits the
// lines in place, and the main text is rebuilt once, when it is next needed
// (a save, a line read, the tests).
struct Span {
    std::size_t off = 0;
    std::size_t len = 0;
    // Main buffer: the write that last put the line (0: loaded or merged).
    uint64_t written = 0;
};

struct Buffer {
    // The text as loaded; for the main buffer after a write, rebuilt from
    // the lines on demand (every line ended by one LF, no CR).
    std::string text;
    bool textStale = false;
    bool refused = false;
    // The file began with a UTF-8 byte-order mark: it is not part of the
    // first line, and a save writes it back.
    bool bom = false;
    // Line store: the loaded text without CRs, then every line a write added.
    std::string pool;
    std::vector<Span> lines;
    // Length of the text rebuilt from the lines.
    std::size_t size = 0;
    // Section name -> index of its first header line.
    std::map<std::string, std::size_t, std::less<>> headers;
    // Per header line, built at a section's first lookup: each key name (the
    // text before its line's first '=', without the blanks before it) ->
    // its first line. A reader asks for hundreds of keys: without it each
    // one scans the whole section. Cleared whenever the lines change.
    mutable std::map<std::size_t, std::map<std::string, std::size_t, std::less<>>> keyLines;
    // Main buffer only. Other writers change the settings file behind the
    // engine (the port map, MESlog_path and the RDT colours go straight to
    // the file), so a save merges the file it replaces (MergeFileKeys).
    // Each write numbers its line (Span::written); per file the text was
    // loaded from or saved to since the last load, the number of the last
    // write then. A key line not written since holds the value the file had
    // then, and a different line in the file is newer.
    uint64_t writes = 0;
    std::map<std::string, uint64_t, std::less<>> matchedAt;
    // Per file of matchedAt, its text then (CRs dropped): a key line of the
    // file that differs from it was changed there since by another writer.
    std::map<std::string, std::string, std::less<>> matchedText;

    std::string_view Line(std::size_t i) const {
        return std::string_view(pool).substr(lines[i].off, lines[i].len);
    }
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

// A line beginning with "[" ends a section, whether or not it is a header.
bool EndsSection(std::string_view line) {
    return !line.empty() && line[0] == '[';
}

void IndexHeaders(Buffer& buf) {
    buf.headers.clear();
    for (std::size_t i = 0; i < buf.lines.size(); ++i) {
        const std::string_view line = buf.Line(i);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            buf.headers.try_emplace(std::string(line.substr(1, line.size() - 2)), i);
    }
}

// Splits the pool into lines and indexes the headers.
void IndexLines(Buffer& buf) {
    buf.keyLines.clear();
    buf.lines.clear();
    buf.size = 0;
    const std::string_view p(buf.pool);
    // One allocation for the line table: the line ends counted first.
    std::size_t count = 0;
    for (const char* at = p.data(), *end = p.data() + p.size();
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at)
        ++count;
    buf.lines.reserve(count + 1);
    for (std::size_t pos = 0; pos < p.size();) {
        const std::size_t lf = p.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? p.size() : lf;
        buf.lines.push_back({pos, end - pos});
        buf.size += end - pos + 1;
        pos = end + 1;
    }
    IndexHeaders(buf);
}

// Indexes buf.text as just loaded.
// A lone CR (older editors) ends a line as LF and CR LF do.
void Index(Buffer& buf) {
    buf.textStale = false;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    buf.bom = std::string_view(buf.text).substr(0, kBom.size()) == kBom;
    if (buf.bom) buf.text.erase(0, kBom.size());
    buf.pool.clear();
    buf.pool.reserve(buf.text.size());
    // Copied a run at a time, up to each CR (a byte loop cost more than the
    // rest of a load).
    const std::string_view t(buf.text);
    for (std::size_t at = 0; at < t.size();) {
        const void* cr = std::memchr(t.data() + at, '\r', t.size() - at);
        const std::size_t stop = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - t.data()) : t.size();
        buf.pool.append(t.substr(at, stop - at));
        if (stop == t.size()) break;
        if (stop + 1 == t.size() || t[stop + 1] != '\n') buf.pool.push_back('\n');
        at = stop + 1;
    }
    // The line reader walks the same lines.
    buf.text = buf.pool;
    IndexLines(buf);
}

// The lines joined, each ended by one LF.
std::string JoinLines(const Buffer& buf, std::string_view lineEnd) {
    std::string out;
    out.reserve(buf.size + buf.lines.size() * (lineEnd.size() - 1));
    for (std::size_t i = 0; i < buf.lines.size(); ++i)
        out.append(buf.Line(i)).append(lineEnd);
    return out;
}

const std::string& Text(Buffer& buf) {
    if (buf.textStale) {
        buf.text = JoinLines(buf, "\n");
        buf.textStale = false;
    }
    return buf.text;
}

// Adds a line to the store; drops the lines no longer used once they
// outweigh the live ones, so a long run of writes stays bounded.
Span Store(Buffer& buf, std::string_view line) {
    if (buf.pool.size() > 2 * buf.size + 4096) {
        std::vector<uint64_t> written(buf.lines.size());
        for (std::size_t i = 0; i < buf.lines.size(); ++i)
            written[i] = buf.lines[i].written;
        buf.pool = JoinLines(buf, "\n");
        IndexLines(buf); // the same lines, in the same order
        for (std::size_t i = 0; i < buf.lines.size(); ++i)
            buf.lines[i].written = written[i];
    }
    const Span s{buf.pool.size(), line.size()};
    buf.pool.append(line);
    return s;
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

// Where a key stands in the first [section] of buf: the exact key line,
// else the first line beginning with the key, else none; empty is the
// section's first empty line, end the line that ends the section.
struct KeyPlace {
    bool section = false;
    std::size_t header = 0;
    std::optional<std::size_t> line;
    std::optional<std::size_t> empty;
    std::size_t end = 0;
};

// The key names of the section whose header is line `header`, each with its
// first line.
const std::map<std::string, std::size_t, std::less<>>& SectionKeys(const Buffer& buf, std::size_t header) {
    auto [it, added] = buf.keyLines.try_emplace(header);
    if (!added) return it->second;
    for (std::size_t i = header + 1; i < buf.lines.size(); ++i) {
        const std::string_view line = buf.Line(i);
        if (EndsSection(line)) break;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        while (eq > 0 && (line[eq - 1] == ' ' || line[eq - 1] == '\t'))
            --eq;
        it->second.try_emplace(std::string(line.substr(0, eq)), i);
    }
    return it->second;
}

KeyPlace FindKey(const Buffer& buf, std::string_view section, std::string_view key, bool wantInsertPoint) {
    KeyPlace k;
    const auto h = buf.headers.find(section);
    if (h == buf.headers.end()) return k;
    k.section = true;
    k.header = h->second;
    // A lookup answers from the section's index the line the scan below
    // finds, for a key that holds no '=' and ends in no blank (every key the
    // readers ask for): the exact key's line, else the first line whose key
    // name begins with the key.
    if (!wantInsertPoint && !key.empty() && key.find('=') == std::string_view::npos && key.back() != ' ' &&
        key.back() != '\t') {
        // Readers may share a buffer across threads; the index is built by one.
        static std::mutex indexMu;
        const std::lock_guard lock(indexMu);
        const auto& keys = SectionKeys(buf, h->second);
        if (const auto it = keys.find(key); it != keys.end()) {
            k.line = it->second;
            return k;
        }
        for (auto it = keys.lower_bound(key); it != keys.end() && StartsWith(it->first, key); ++it)
            if (!k.line || it->second < *k.line) k.line = it->second;
        return k;
    }
    std::optional<std::size_t> prefix;
    std::size_t i = h->second + 1;
    for (; i < buf.lines.size(); ++i) {
        const std::string_view line = buf.Line(i);
        if (EndsSection(line)) break;
        if (IsExactKeyLine(line, key)) {
            k.line = i;
            return k;
        }
        if (!prefix && IsPrefixKeyLine(line, key)) prefix = i;
        if (wantInsertPoint && !k.empty && line.empty()) k.empty = i;
    }
    k.line = prefix;
    k.end = i;
    return k;
}

// Puts a key line into the first [section] of main: over the key's line,
// else at the section's first empty line or its end, else in a section
// appended (after an empty line unless the text is empty). exactOnly: only
// the exact key's line is replaced, never a line the key merely begins
// (a merged key of the file is a key of its own). False, with the text
// unchanged, when the text would outgrow kMaxIniFileSize.
bool PutKeyLine(Buffer& main, std::string_view section, std::string_view key, std::string_view keyLine,
                bool exactOnly, uint64_t written = 0) {
    KeyPlace k = FindKey(main, section, key, true);
    if (exactOnly && k.line && !IsExactKeyLine(main.Line(*k.line), key)) k.line.reset();
    std::size_t newSize = main.size + keyLine.size() + 1;
    if (k.line)
        newSize -= main.lines[*k.line].len + 1;
    else if (!k.section)
        newSize += section.size() + 3 + (main.lines.empty() ? 0 : 1);
    if (newSize > kMaxIniFileSize) return false;

    if (k.line) {
        Span s = Store(main, keyLine);
        s.written = written;
        main.lines[*k.line] = s;
    } else if (k.section) {
        const std::size_t at = k.empty ? *k.empty : k.end;
        Span s = Store(main, keyLine);
        s.written = written;
        main.lines.insert(main.lines.begin() + static_cast<std::ptrdiff_t>(at), s);
        for (auto& [name, line] : main.headers)
            if (line >= at) ++line;
    } else {
        if (!main.lines.empty()) main.lines.push_back(Store(main, ""));
        main.lines.push_back(Store(main, Header(section)));
        main.headers.try_emplace(std::string(section), main.lines.size() - 1);
        Span s = Store(main, keyLine);
        s.written = written;
        main.lines.push_back(s);
    }
    main.size = newSize;
    main.textStale = true;
    main.keyLines.clear();
    // A key line beginning with "[" may itself read as a header.
    if (EndsSection(keyLine)) IndexHeaders(main);
    return true;
}

// The value of key in the first [section] of buf; nullopt when missing.
std::optional<std::string_view> Lookup(const Buffer& buf, std::string_view section, std::string_view key) {
    const KeyPlace k = FindKey(buf, section, key, false);
    if (!k.line) return std::nullopt;
    const std::string_view line = buf.Line(*k.line);
    return line.substr(line.find('=') + 1);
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

// How the main buffer names a settings file: its folders resolved, so two
// spellings of one file are one.
std::string FileKey(std::string_view path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    return ec ? std::string(path) : p.string();
}

// The value of a key line: everything after its first "=".
std::string_view ValueOf(std::string_view line) {
    const std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

// The line of exactly this key in the first [section] of buf, if any.
std::optional<std::size_t> ExactKeyLine(const Buffer& buf, std::string_view section, std::string_view key) {
    const auto h = buf.headers.find(section);
    if (h == buf.headers.end()) return std::nullopt;
    const auto& present = SectionKeys(buf, h->second);
    const auto it = present.find(key);
    if (it == present.end()) return std::nullopt;
    return it->second;
}

// Brings into out (a copy of the main buffer) what the file being replaced
// holds and the text does not: each key of the file's sections (as the
// readers see them: a section's first header, a key's first line) that out
// lacks goes in, in the file's order. matchedAt: the last write when the text
// last matched this file (null when it never did); matched: the file's text
// then (null when not known). Key by key, for a key both hold with different
// lines: one the text has not changed since (not written since, or written
// back to the line it had then) takes the file's line, changed there by
// another writer (merge->taken); one the text changed keeps the text's line,
// and when the file's changed too since, merge->kept says so. A file the
// text never matched takes nothing. False when the text would outgrow
// kMaxIniFileSize.
bool MergeFileKeys(Buffer& out, std::string_view fileText, const uint64_t* matchedAt, const Buffer* matched,
                   SaveMerge* merge) {
    Buffer file;
    file.text = std::string(fileText);
    Index(file);
    // Sections in the file's order: one the text lacks is appended.
    std::vector<std::pair<std::size_t, std::string_view>> sections;
    for (const auto& [name, header] : file.headers)
        sections.emplace_back(header, name);
    std::sort(sections.begin(), sections.end());
    for (const auto& [header, section] : sections) {
        std::vector<std::pair<std::size_t, std::string_view>> keys;
        for (const auto& [key, line] : SectionKeys(file, header))
            keys.emplace_back(line, key);
        std::sort(keys.begin(), keys.end());
        for (const auto& [at, key] : keys) {
            if (key.empty()) continue;
            const std::string_view line = file.Line(at);
            if (const std::optional<std::size_t> have = ExactKeyLine(out, section, key)) {
                const std::string_view mine = out.Line(*have);
                if (!matchedAt || mine == line) continue;
                std::optional<std::string_view> then;
                if (matched)
                    if (const auto l = ExactKeyLine(*matched, section, key)) then = matched->Line(*l);
                const bool mineChanged =
                    out.lines[*have].written > *matchedAt && (!matched || !then || mine != *then);
                if (mineChanged) {
                    const bool theirsChanged = !matched || !then || line != *then;
                    if (theirsChanged && merge)
                        merge->kept.push_back({std::string(section), std::string(key), std::string(ValueOf(mine)),
                                               std::string(ValueOf(line)), std::string(line)});
                    continue;
                }
                if (merge)
                    merge->taken.push_back({std::string(section), std::string(key), std::string(ValueOf(mine)),
                                            std::string(ValueOf(line)), std::string(line)});
            }
            if (!PutKeyLine(out, section, key, line, true)) return false;
        }
    }
    return true;
}

SaveMerge g_lastMerge;

int LoadReadOnly(IniBuffer b, std::string_view path, std::string* error) {
    Buffer& buf = Buf(b);
    buf.refused = false;
    const bool read = ReadWholeFile(path, buf.text, error) == ReadResult::Read;
    Index(buf);
    return read ? 1 : 0;
}

} // namespace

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
    return Text(Buf(IniBuffer::Main));
}

SaveMerge TakeLastSaveMerge() {
    SaveMerge m = std::move(g_lastMerge);
    g_lastMerge = {};
    return m;
}

bool MainIniHasKey(std::string_view section, std::string_view key) {
    return Lookup(Buf(IniBuffer::Main), section, key).has_value();
}

struct KeptMainIni::Copy {
    Buffer main;
};
KeptMainIni::KeptMainIni() : copy_(std::make_unique<Copy>(Copy{Buf(IniBuffer::Main)})) {}
KeptMainIni::~KeptMainIni() = default;
void KeptMainIni::Restore() const {
    Buf(IniBuffer::Main) = copy_->main;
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
    qd::settings::Index(buf);
    buf.refused = r == qd::settings::ReadResult::Refused;
    buf.matchedAt.clear();
    buf.matchedText.clear();
    if (!buf.refused) {
        const std::string file = qd::settings::FileKey(path);
        buf.matchedAt[file] = buf.writes;
        buf.matchedText[file] = buf.text;
    }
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
    using namespace qd::settings;
    g_lastMerge = {};
    if (MainIniRefused()) {
        if (error) *error = "the settings file was not loaded; it is not saved over";
        return false;
    }
    auto& buf = Buf(IniBuffer::Main);
    const std::string bom = buf.bom ? "\xEF\xBB\xBF" : "";
    std::string bytes = bom + JoinLines(buf, "\r\n");
    // Every key the file holds stays in it. The text itself keeps only its
    // own keys (the same text may be saved into another file), with the
    // lines it took from this file.
    const std::string file = FileKey(path);
    const auto matched = buf.matchedAt.find(file);
    std::optional<Buffer> then;
    if (const auto t = buf.matchedText.find(file); t != buf.matchedText.end()) {
        then.emplace();
        then->text = t->second;
        Index(*then);
    }
    SaveMerge merge;
    std::string onDisk;
    if (ReadWholeFile(path, onDisk, nullptr) == ReadResult::Read && onDisk != bytes) {
        Buffer merged = buf;
        if (!MergeFileKeys(merged, onDisk, matched == buf.matchedAt.end() ? nullptr : &matched->second,
                           then ? &*then : nullptr, &merge)) {
            if (error) *error = "the settings file and the settings to save together are too large";
            return false;
        }
        bytes = bom + JoinLines(merged, "\r\n");
    }
    if (!ReplaceFileContents(path, bytes, error)) return false;
    for (const MergedKey& k : merge.taken)
        PutKeyLine(buf, k.section, k.key, k.theirsLine, true);
    buf.matchedAt[file] = buf.writes;
    Buffer saved;
    saved.text = bytes;
    Index(saved);
    buf.matchedText[file] = saved.text;
    g_lastMerge = std::move(merge);
    return true;
}

int GetIniLine(IniBuffer buffer, std::string& line) {
    return qd::settings::NextLine(qd::settings::Text(Buf(buffer)), qd::settings::g_cursor, line) ? 1 : 0;
}

bool FindIniSection(IniBuffer buffer, std::string_view section) {
    auto& buf = Buf(buffer);
    // The cursor stays where a failed scan leaves it: at the end.
    if (!buf.headers.contains(section)) {
        qd::settings::g_cursor = qd::settings::Text(buf).size();
        return false;
    }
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
    const auto value = qd::settings::Lookup(Buf(buffer), section, key);
    if (!value || value->empty()) return def;
    return qd::settings::ParseIniInt(*value);
}

int32_t Get_private_profile_int(std::string_view section, std::string_view key, int32_t def,
                                std::string_view file) {
    return Get_private_profile_int(qd::settings::ChooseIniBuffer(IniLookup::Int, file), section, key, def);
}

uint32_t Get_private_profile_hex(IniBuffer buffer, std::string_view section, std::string_view key,
                                 uint32_t def) {
    const auto value = qd::settings::Lookup(Buf(buffer), section, key);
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
    const auto value = qd::settings::Lookup(Buf(IniBuffer::Main), section, key);
    if (!value || value->empty()) return def;
    return qd::settings::ParseIniInt64(*value);
}

int Get_private_profile_string(IniBuffer buffer, std::string_view section, std::string_view key,
                               std::string_view def, char* out, std::size_t size) {
    if (!out || size == 0) return 0;
    const auto value = qd::settings::Lookup(Buf(buffer), section, key);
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

    if (!PutKeyLine(main, section, key, keyLine, false, main.writes + 1)) return 0;
    ++main.writes;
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
