// Whole files that a kill at any moment leaves as the old version or the new
// one, never cut: the bytes go into a temporary beside the file, flushed,
// then renamed over it. And the one repair an append-only log needs after a
// kill: a cut last line is ended before the next line goes in.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qd::platform {

// Replaces the file's contents: a temporary file beside it (beside the
// target of a symbolic link), flushed, given the old file's mode and renamed
// over it. False with *error when anything fails; the old file is then
// untouched. The temporary is unnamed until complete where the file system
// allows (a writer killed mid-write leaves nothing), never more open than the
// old file at any moment. On a file system that keeps no modes (FAT, exFAT
// through FUSE) the file is written without them. Temporaries killed writers
// left in the folder are removed at the first save into it in a process (the
// folder is listed once, not at every save: dump folders hold thousands of
// files).
// A name that exists and is no regular file (a device, a folder) is refused.
// A file that exists with no write bit is marked read-only, as a write in
// place would take it (for root too): it is not replaced ("the file is
// read-only", errno EACCES), except on a file system that keeps no modes,
// whose files all show the mount's mode. Where the folder refuses the
// temporary, the error names the folder.
bool ReplaceFileContents(std::string_view path, std::string_view bytes, std::string* error = nullptr);
// The same, for callers that report an errno value: 0, or what failed.
int ReplaceFileContentsErrno(std::string_view path, std::string_view bytes, std::string* error = nullptr);

// Creates the file with `bytes` only when no file of that name exists (the
// same temporary and a link in place of the rename): false with `*exists`
// set when the name is taken, so two writers never replace each other (and
// errno set to the cause on any failure).
// Where the file system refuses links (exFAT, FAT, many network shares) the
// temporary is renamed with RENAME_NOREPLACE; where that is refused too, the
// name is created exclusively and written and flushed in place (a kill
// while it is written leaves it cut there).
bool CreateFileContents(std::string_view path, std::string_view bytes, bool* exists,
                        std::string* error = nullptr);

// A file that a library writes by name (it opens and closes the file
// itself): a locked temporary name beside `path`, renamed over it by
// Commit (refused, as above, for a file marked read-only). Dropped without Commit, the temporary is removed;
// a killed writer's temporary is removed as the others are (above).
class PendingFile {
  public:
    explicit PendingFile(std::string_view path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // The name to write to; empty when no temporary could be made (*error
    // of Commit says why).
    const std::string& TempPath() const { return temp_; }
    // Flushes the written temporary and renames it over the file.
    bool Commit(std::string* error = nullptr);

  private:
    std::string target_;
    std::string temp_;
    std::string why_;
    int fd_ = -1;
};

// An append-only log that a kill may have cut inside a line: when the file
// is not empty and does not end with '\n', `lineEnd` is appended, so the
// next line starts on a line of its own. True when the file now ends a line
// (or is empty or missing).
bool EndCutLastLine(std::string_view path, std::string_view lineEnd, std::string* error = nullptr);

// Makes what was written into the file durable, as a save is: its bytes
// (fsync) and its name in its folder. For an append-only log whose lines
// another file counts: the lines reach the device before the count is saved.
bool SyncToDevice(std::string_view path, std::string* error = nullptr);

// Whether saves may use unnamed temporaries (tests turn it off to run the
// named fallback of file systems without them).
bool TmpFilesAllowed();
// The points of a save where a kill harness stops the writer: the
// temporary made, half its bytes in, all in and flushed, named beside the
// file, the file replaced (or created).
enum class WriteStep { Created, HalfWritten, Flushed, Named, Published };
namespace detail {
extern std::atomic<bool> gTmpFilesAllowed;
// False: saves act as on a file system without hard links (nor unnamed
// temporaries), as exFAT and FAT (tests).
extern std::atomic<bool> gLinksAllowed;
// False: a rename with RENAME_NOREPLACE is refused too (tests).
extern std::atomic<bool> gNoReplaceRenamesAllowed;
// Whether saves flush to the device (tests that kill writers thousands of
// times turn it off: a killed process loses nothing the page cache holds,
// only a power cut does).
extern std::atomic<bool> gFlushes;
// Called at each step (tests only; null in the programs).
extern void (*gStepHook)(WriteStep);
// The call that gives a written file its mode: fchmod (tests answer as a
// file system that keeps no modes does).
using SetModeCall = int (*)(int fd, mode_t mode);
extern SetModeCall gSetMode;
// Folders count as not swept yet, as in a new process (tests: the save
// after a killed child stands for the next program start).
void ForgetSweptFolders();
} // namespace detail

} // namespace qd::platform
