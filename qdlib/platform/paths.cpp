#include "qdlib/platform/paths.h"

#include <cstdlib>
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

std::optional<std::string> SafeFileName(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.size() > kMaxNameLength) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            out.push_back('_');
        else
            out.push_back(c);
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

std::string RunDir() {
    std::string dir;
    if (const char* v = std::getenv("QD_RUN_DIR"); v && *v)
        dir = v;
    else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        dir = std::string(x) + "/qrt";
    else
        dir = "/tmp/qrt-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return WithSlash(dir);
}

} // namespace qd::platform
