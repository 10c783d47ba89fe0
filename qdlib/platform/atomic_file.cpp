#include "qdlib/platform/atomic_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTmpMark = ".tmp";
constexpr std::size_t kTmpSuffix = 6;

std::string ErrnoText(const char* what, std::string_view path, int err) {
    return std::string(what) + " \"" + std::string(path) + "\": " + std::strerror(err);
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

std::string TmpPrefix(const fs::path& target) {
    return "." + target.filename().string() + std::string(kTmpMark);
}

// A random name "." + file + ".tmp" + six letters.
std::string TmpName(const fs::path& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, kTmpSuffix> r{};
    std::random_device rd;
    for (auto& b : r)
        b = static_cast<unsigned char>(rd());
    std::string name = TmpPrefix(target);
    for (unsigned char b : r)
        name.push_back(kLetters[b % (sizeof kLetters - 1)]);
    return name;
}

// Whether `name` has the shape of our temporaries: "." + file + ".tmp" +
// six letters or digits.
bool TemporaryName(std::string_view name) {
    const std::size_t tail = kTmpMark.size() + kTmpSuffix;
    if (name.size() < 2 + tail || name[0] != '.') return false;
    if (name.substr(name.size() - tail, kTmpMark.size()) != kTmpMark) return false;
    return std::all_of(name.end() - kTmpSuffix, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Temporaries that killed writers left in the folder: a live writer holds
// its temporary's lock until the rename, a dead one's lock went with it.
// Listing the folder costs per file in it (a dump folder holds thousands),
// so each folder is swept at the first save into it in this process: what a
// killed program left is gone once its successor writes there. A writer
// killed while this process runs leaves its temporary to the next start.
// A folder by device, inode and birth time: a folder removed and made
// again may get the same inode, and is a folder not swept yet.
using FolderKey = std::tuple<uint32_t, uint32_t, uint64_t, int64_t, uint32_t>;
std::mutex gSweptMutex;
std::set<FolderKey> gSwept;

void RemoveStaleTemporaries(const fs::path& dir) {
    struct statx folder {};
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_INO | STATX_BTIME, &folder) != 0) return;
    const bool born = (folder.stx_mask & STATX_BTIME) != 0;
    const FolderKey key{folder.stx_dev_major, folder.stx_dev_minor, folder.stx_ino,
                        born ? folder.stx_btime.tv_sec : 0, born ? folder.stx_btime.tv_nsec : 0};
    {
        std::lock_guard lock(gSweptMutex);
        if (!gSwept.insert(key).second) return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!TemporaryName(name)) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) fd = ::open(it->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

// A named temporary of the target ("." + file + ".tmp" + six letters),
// made with `mode` (the umask may narrow it), so that it is never more open
// than that at any moment a kill may come, and locked; -1 with errno.
int NamedTemporary(const fs::path& dir, const fs::path& target, mode_t mode, std::string& tmpPath) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmpPath = (dir / TmpName(target)).string();
        fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || attempt == 99)) return -1;
    }
    if (::flock(fd, LOCK_EX) != 0) {
        const int e = errno;
        ::unlink(tmpPath.c_str());
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Whether err, the mode call's answer for our own new file fd, says the
// file system keeps no modes: FAT and exFAT through FUSE answer ENOSYS or
// EOPNOTSUPP, and a FAT mount that makes every file another user's answers
// EPERM for a file just made (it names that user its owner). Their files
// all have the mode the mount gives them.
bool KeepsNoModes(int fd, int err) {
    if (err == ENOSYS || err == EOPNOTSUPP) return true;
    struct stat st {};
    return err == EPERM && ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid();
}

// Gives the file its mode; 0 or the errno. A file system that keeps no
// modes gets the file without.
int GiveMode(int fd, mode_t mode) {
    if (detail::gSetMode(fd, mode) == 0) return 0;
    const int err = errno;
    return KeepsNoModes(fd, err) ? 0 : err;
}

// A file that exists with no write bit is marked not to change: a write in
// place would be refused (for root too, here). Only on a file system that
// keeps modes: where none are kept, every file shows the mount's mode. The
// temporary fd (ours, of `mode` already) tells: the mode call on it works
// there. 0: the file may be replaced; EACCES: it is read-only; else the
// errno of the mode call.
int ReadOnlyMark(int fd, mode_t mode) {
    if (detail::gSetMode(fd, mode) == 0) return EACCES;
    const int err = errno;
    return KeepsNoModes(fd, err) ? 0 : err;
}

bool NoWriteBit(mode_t mode) {
    return (mode & 0222) == 0;
}

// Making a new file in the folder was refused: the folder is what refuses.
bool FolderRefuses(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

// What failed, for the error text: the folder refused the temporary, the
// file is marked read-only, or anything else (the errno says).
enum class Refusal { None, Folder, ReadOnly };

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string RefusalText(const char* what, const fs::path& target, const fs::path& dir, Refusal refusal,
                        mode_t mode, int err) {
    const std::string head = std::string(what) + " \"" + target.string() + "\": ";
    switch (refusal) {
    case Refusal::ReadOnly:
        return head + "the file is read-only (mode " + ModeText(mode) + ")";
    case Refusal::Folder:
        return head + "the folder \"" + dir.string() + "\" refuses new files: " + std::strerror(err);
    case Refusal::None:
        break;
    }
    return ErrnoText(what, target.string(), err);
}

bool Flush(int fd) {
    return !detail::gFlushes.load(std::memory_order_relaxed) || ::fsync(fd) == 0;
}

void SyncFolder(const fs::path& dir) {
    if (!detail::gFlushes.load(std::memory_order_relaxed)) return;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

enum class Publish { Replace, CreateOnly };

void Step(WriteStep step) {
    if (detail::gStepHook) detail::gStepHook(step);
}

bool LinksAllowed() {
    return detail::gLinksAllowed.load(std::memory_order_relaxed);
}

// A hard link of the temporary to the final name; -1 with errno. Where the
// file system has none (exFAT, FAT, many network shares) it says EPERM.
int LinkTo(bool named, const std::string& tmpPath, const std::string& self, const fs::path& target) {
    if (!LinksAllowed()) return errno = EPERM, -1;
    return named ? ::link(tmpPath.c_str(), target.c_str())
                 : ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
}

bool LinksRefused(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// A rename that never replaces a name; -1 with errno (EINVAL or ENOSYS
// where the file system cannot promise that).
int RenameNoReplace(const std::string& from, const fs::path& to) {
    if (!detail::gNoReplaceRenamesAllowed.load(std::memory_order_relaxed)) return errno = EINVAL, -1;
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// The last way to create a name without replacing one: the final name made
// exclusively (with no more than the owner's bits of its mode until it is
// whole), written and flushed. A kill before the end leaves it cut; a
// failed write removes it. 0 or the errno.
int CreateExclusively(const fs::path& target, std::string_view bytes, mode_t mode) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0) return errno;
    Step(WriteStep::Created);
    int err = WriteAll(fd, bytes.substr(0, bytes.size() / 2)) ? 0 : errno;
    if (err == 0) Step(WriteStep::HalfWritten);
    if (err == 0) err = WriteAll(fd, bytes.substr(bytes.size() / 2)) ? 0 : errno;
    if (err == 0) err = GiveMode(fd, mode);
    if (err == 0) err = Flush(fd) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(target.c_str());
        return err;
    }
    Step(WriteStep::Published);
    return 0;
}

// The file's bytes in a temporary of the target's mode, durable; the
// temporary is then renamed over the target (Replace) or linked to its name
// only where none exists (CreateOnly). Kept locked (flock) from its creation
// to the rename. An unnamed file (O_TMPFILE) gets its name only when
// complete, so a writer killed before that leaves nothing; where the file
// system has none, a named one under a random name. `retry` is set when the
// temporary vanished under us (a sweeper of another writer took it for
// stale in the instant before it was locked).
bool WriteAndPublish(const fs::path& dir, const fs::path& target, std::string_view bytes, mode_t mode,
                     bool readOnly, Publish publish, bool& retry, int& err, Refusal& refusal) {
    retry = false;
    refusal = Refusal::None;
    // Made with the owner's bits of the old file's mode (the umask may
    // narrow them): never more open than the file it replaces, at any moment
    // a kill may come. The old file's whole mode comes once the bytes are in.
    const mode_t during = mode & 0600;
    std::string tmpPath;
    int fd = -1;
    bool named = false;
    // A file system without hard links has no unnamed temporaries either.
    if (TmpFilesAllowed() && LinksAllowed()) {
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, during);
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            err = errno;
            ::close(fd);
            return false;
        }
    }
    if (fd < 0) {
        fd = NamedTemporary(dir, target, during, tmpPath);
        if (fd < 0) {
            err = errno;
            if (FolderRefuses(err)) refusal = Refusal::Folder;
            return false;
        }
        named = true;
    }
    auto fail = [&](int e) {
        err = e;
        if (named) ::unlink(tmpPath.c_str());
        ::close(fd);
        return false;
    };
    if (readOnly) {
        if (const int e = ReadOnlyMark(fd, during); e != 0) {
            if (e == EACCES) refusal = Refusal::ReadOnly;
            return fail(e);
        }
    }
    Step(WriteStep::Created);
    if (!WriteAll(fd, bytes.substr(0, bytes.size() / 2))) return fail(errno);
    Step(WriteStep::HalfWritten);
    if (!WriteAll(fd, bytes.substr(bytes.size() / 2))) return fail(errno);
    if (const int e = GiveMode(fd, mode); e != 0) return fail(e);
    if (!Flush(fd)) return fail(errno);
    Step(WriteStep::Flushed);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (publish == Publish::CreateOnly) {
        // A link never replaces a name: the name is ours or the call fails.
        // Where the file system refuses links, a rename that never replaces
        // a name, else the name made exclusively (the file whole once made,
        // but a kill while it is written leaves it cut).
        int r = LinkTo(named, tmpPath, self, target);
        if (r != 0 && LinksRefused(errno)) {
            r = named ? RenameNoReplace(tmpPath, target) : (errno = EINVAL, -1);
            if (r == 0) {
                named = false;
            } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                const int e = CreateExclusively(target, bytes, mode);
                if (e != 0) return fail(e);
                if (named) ::unlink(tmpPath.c_str());
                ::close(fd);
                return true;
            }
        }
        if (r != 0) {
            retry = named && errno == ENOENT;
            return fail(errno);
        }
        Step(WriteStep::Published);
        if (named) ::unlink(tmpPath.c_str());
        if (::close(fd) != 0) return err = errno, false;
        return true;
    }
    if (!named) {
        for (int attempt = 0; !named && attempt < 16; ++attempt) {
            tmpPath = (dir / TmpName(target)).string();
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpPath.c_str(), AT_SYMLINK_FOLLOW) == 0)
                named = true;
            else if (errno != EEXIST)
                return fail(errno);
        }
        if (!named) return fail(EEXIST);
    }
    Step(WriteStep::Named);
    if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
        retry = errno == ENOENT;
        return fail(errno);
    }
    named = false;
    Step(WriteStep::Published);
    if (::close(fd) != 0) return err = errno, false;
    return true;
}

// Write beside the file a link points to, so the link stays a link.
fs::path ResolvedTarget(std::string_view path) {
    std::error_code ec;
    fs::path target(path);
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    return target;
}

fs::path FolderOf(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

int Save(std::string_view path, std::string_view bytes, Publish publish, bool* exists, std::string* error) {
    if (exists) *exists = false;
    const fs::path target = publish == Publish::Replace ? ResolvedTarget(path) : fs::path(path);
    const fs::path dir = FolderOf(target);

    mode_t mode = 0644;
    bool readOnly = false;
    struct stat st {};
    if (publish == Publish::Replace && ::stat(target.c_str(), &st) == 0) {
        // A rename would put a plain file in place of a device, a pipe or a
        // folder (a link to /dev/full, say): such a name is refused.
        if (!S_ISREG(st.st_mode)) {
            if (error) *error = "cannot write \"" + target.string() + "\": not a regular file";
            return EINVAL;
        }
        mode = st.st_mode & 07777;
        readOnly = NoWriteBit(mode);
    }
    RemoveStaleTemporaries(dir);

    bool retry = false;
    int err = 0;
    Refusal refusal = Refusal::None;
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        ok = WriteAndPublish(dir, target, bytes, mode, readOnly, publish, retry, err, refusal);
        if (!retry) break;
    }
    if (!ok) {
        if (exists) *exists = err == EEXIST;
        if (error)
            *error = RefusalText(publish == Publish::Replace ? "cannot write" : "cannot create", target, dir,
                                 refusal, mode, err);
        return err != 0 ? err : EIO;
    }
    // Make the rename itself durable.
    SyncFolder(dir);
    return 0;
}

} // namespace

namespace detail {
std::atomic<bool> gTmpFilesAllowed{true};
std::atomic<bool> gLinksAllowed{true};
std::atomic<bool> gNoReplaceRenamesAllowed{true};
std::atomic<bool> gFlushes{true};
void (*gStepHook)(WriteStep) = nullptr;
SetModeCall gSetMode = ::fchmod;

void ForgetSweptFolders() {
    std::lock_guard lock(gSweptMutex);
    gSwept.clear();
}
} // namespace detail

bool TmpFilesAllowed() {
    return detail::gTmpFilesAllowed.load(std::memory_order_relaxed);
}

bool ReplaceFileContents(std::string_view path, std::string_view bytes, std::string* error) {
    return Save(path, bytes, Publish::Replace, nullptr, error) == 0;
}

int ReplaceFileContentsErrno(std::string_view path, std::string_view bytes, std::string* error) {
    return Save(path, bytes, Publish::Replace, nullptr, error);
}

bool CreateFileContents(std::string_view path, std::string_view bytes, bool* exists, std::string* error) {
    const int err = Save(path, bytes, Publish::CreateOnly, exists, error);
    if (err != 0) errno = err;
    return err == 0;
}

PendingFile::PendingFile(std::string_view path) : target_(ResolvedTarget(path).string()) {
    const fs::path target(target_);
    const fs::path dir = FolderOf(target);
    RemoveStaleTemporaries(dir);
    // The library opens it by name to write: the owner's read and write.
    fd_ = NamedTemporary(dir, target, 0600, temp_);
    if (fd_ < 0) {
        const int err = errno;
        why_ = RefusalText("cannot write", target, dir, FolderRefuses(err) ? Refusal::Folder : Refusal::None,
                           0, err);
        temp_.clear();
        return;
    }
    Step(WriteStep::Created);
}

PendingFile::~PendingFile() {
    if (fd_ < 0) return;
    ::unlink(temp_.c_str());
    ::close(fd_);
}

bool PendingFile::Commit(std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (fd_ < 0) return fail(why_.empty() ? "no temporary for \"" + target_ + "\"" : why_);
    // The writer closed its own descriptor: this one sees the same file, as
    // long as nothing replaced the name meanwhile.
    struct stat mine {
    }, named{};
    if (::fstat(fd_, &mine) != 0 || ::stat(temp_.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
        mine.st_dev != named.st_dev)
        return fail("the temporary of \"" + target_ + "\" was replaced");
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        if (NoWriteBit(mode)) {
            // Tried on the temporary as it is (0600).
            if (const int e = ReadOnlyMark(fd_, 0600); e != 0)
                return fail(RefusalText("cannot write", target_, FolderOf(fs::path(target_)),
                                        e == EACCES ? Refusal::ReadOnly : Refusal::None, mode, e));
        }
    }
    int err = GiveMode(fd_, mode);
    if (err == 0 && !Flush(fd_)) err = errno;
    if (err != 0) return fail(ErrnoText("cannot write", target_, err));
    Step(WriteStep::Named);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(ErrnoText("cannot write", target_, errno));
    Step(WriteStep::Published);
    ::close(fd_);
    fd_ = -1;
    SyncFolder(FolderOf(fs::path(target_)));
    return true;
}

bool SyncToDevice(std::string_view path, std::string* error) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = ErrnoText("cannot open", p, errno);
        return false;
    }
    const bool ok = Flush(fd);
    if (!ok && error) *error = ErrnoText("cannot sync", p, errno);
    ::close(fd);
    if (ok) SyncFolder(FolderOf(fs::path(p)));
    return ok;
}

bool EndCutLastLine(std::string_view path, std::string_view lineEnd, std::string* error) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        if (error) *error = ErrnoText("cannot open", p, errno);
        return false;
    }
    bool ok = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ok = false;
    } else if (st.st_size > 0) {
        // The file's last bytes, as many as the line end has (at least
        // one): a line end cut in its middle (the CR of CR LF) is completed,
        // not doubled.
        const off_t n =
            std::min<off_t>(static_cast<off_t>(std::max<std::size_t>(lineEnd.size(), 1)), st.st_size);
        std::string tail(static_cast<std::size_t>(n), '\0');
        if (::pread(fd, tail.data(), tail.size(), st.st_size - n) != n) {
            ok = false;
        } else if (tail.back() != '\n') {
            std::string_view rest = lineEnd;
            for (std::size_t k = lineEnd.empty() ? 0 : lineEnd.size() - 1; k > 0; --k)
                if (std::string_view(tail).ends_with(lineEnd.substr(0, k))) {
                    rest = lineEnd.substr(k);
                    break;
                }
            ok = WriteAll(fd, rest);
        }
    }
    if (!ok && error) *error = ErrnoText("cannot end the last line of", p, errno);
    ::close(fd);
    return ok;
}

} // namespace qd::platform
