// Volumes on Linux: mounts from the mount table, unmount with umount2, layout
// deletion by clearing the partition tables and re-reading them. Every
// changing call first makes sure the disk holds nothing the system runs on.
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sysfs.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qd::platform {

namespace {

using linux_sysfs::Sysfs;

// Decodes the octal escapes that the mount and swap tables use for blanks in names. The first
// digit may only be 0 to 3, so the value fits in one byte; a backslash without three fitting
// digits behind it is copied as it stands. For example "\040" gives 0*64 + 4*8 + 0 = 32, a space.
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ok tells whether the file could be opened, so callers can tell an empty table (ok, no text) from
// an unreadable one. The stream is read to its end because procfs files do not report a usable
// size.
std::string ReadWhole(const std::filesystem::path& p, bool& ok) {
    std::ifstream in(p);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Compared as whole strings with the unescaped mount point: a mount at "/boot/efi" counts, one at
// "/boot/other" does not.
const std::set<std::string> kSystemMountPoints{"/", "/boot", "/boot/efi"};

// A changing request must name the disk itself or its pass-through node.
class LinuxVolumes final : public Volumes {
  public:
    explicit LinuxVolumes(std::string root) : fs_(std::move(root)) {}

    // Mounts are matched by device number, not by source name, since a source may be a link or a
    // mapper name. The footprint spans the partitions, loop devices and holders, so a mounted
    // volume on top of a partition is listed too. On false, out is empty.
    bool ListMounts(const std::string& disk, std::vector<MountInfo>& out) override {
        out.clear();
        Footprint fp;
        std::vector<MountEntry> mounts;
        if (!FootprintOf(disk, fp) || !ReadMounts(mounts)) return false;
        for (const auto& m : mounts)
            if (fp.devs.count(DevKey(m.major, m.minor))) out.push_back({m.source, m.mountPoint});
        return true;
    }

    // Answers true when it cannot tell: a disk that does not resolve or a mount table that cannot
    // be read counts as holding the system, so Dismount and DeleteLayout refuse it.
    bool HoldsSystemMount(const std::string& disk) override {
        Footprint fp;
        std::vector<MountEntry> mounts;
        if (!FootprintOf(disk, fp) || !ReadMounts(mounts)) return true;
        for (const auto& m : mounts)
            if (fp.devs.count(DevKey(m.major, m.minor)) && kSystemMountPoints.count(m.mountPoint))
                return true;
        // No system mount point matched; active swap still makes the disk one the system runs on.
        return SwapsOn(fp, mounts);
    }

    // The checks go from the disk's role to the single mount and end with the binding test, which
    // stands right before the unmount so that little time passes between the two. A partition path
    // is accepted here, as the footprint is that of its whole disk.
    bool Dismount(const std::string& disk, const std::string& mountPoint) override {
        if (HoldsSystemMount(disk)) {
            DebugTrace("######### - %s holds a system mount, not dismounted\n", disk.c_str());
            return false;
        }
        std::vector<MountInfo> mounts;
        if (!ListMounts(disk, mounts)) return false;
        // The caller's text must equal a listed mount point exactly, in its unescaped form; a
        // trailing slash or a folder below the mount point does not match.
        const bool onDisk = std::any_of(mounts.begin(), mounts.end(),
                                        [&](const MountInfo& m) { return m.mountPoint == mountPoint; });
        if (!onDisk) {
            DebugTrace("######### - %s is not a mount of %s\n", mountPoint.c_str(), disk.c_str());
            return false;
        }
        if (!StillBound(disk, "Dismount")) return false;
        // No flags, so neither forced nor lazy: a file system with open files makes the call fail
        // and stays mounted.
        if (::umount2(fs_.HostPath(mountPoint).c_str(), 0) != 0) {
            DebugTrace("DismountVolume Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        return true;
    }

    // Refuses on system use, mounts, loop devices and holders before it opens the disk, then asks
    // the kernel for a re-read, and only then writes. Everything up to ClearPartitionTables leaves
    // the disk's contents as they were, so a new check belongs before that call.
    bool DeleteLayout(const std::string& disk) override {
        std::vector<MountInfo> mounts;
        Footprint fp;
        if (HoldsSystemMount(disk) || !ListMounts(disk, mounts) || !FootprintOf(disk, fp)) {
            DebugTrace("######### - %s holds a system mount, layout kept\n", disk.c_str());
            return false;
        }
        if (!mounts.empty()) {
            DebugTrace("######### - %s is still mounted at %s, layout kept\n", disk.c_str(),
                       mounts.front().mountPoint.c_str());
            return InUse();
        }
        // A loop device or mapper volume blocks the deletion even when nothing is mounted from it,
        // because its user still reads and writes through the old layout.
        if (!fp.loops.empty() || !fp.holders.empty()) {
            DebugTrace("######### - %s is in use by %s, layout kept\n", disk.c_str(),
                       (!fp.loops.empty() ? fp.loops : fp.holders).front().c_str());
            return InUse();
        }
        // Closes its descriptor when it leaves scope, which ends the exclusive claim on every
        // return below.
        Node node;
        if (!OpenDisk(disk, node)) return false;
        // An exclusive open of the disk does not see ordinary opens of a
        // partition; the kernel's re-read of the table does, and refuses
        // (EBUSY) while any partition is open. Ask it before writing.
        if (node.block && ::ioctl(node.fd, BLKRRPART) != 0) {
            // Kept aside because the first trace call may change errno before the second one
            // prints it.
            const int err = errno;
            DebugTrace("######### - %s: the system cannot re-read its partitions (%d), layout kept\n",
                       disk.c_str(), err);
            DebugTrace("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: %ld\n", static_cast<long>(err));
            return false;
        }
        if (!ClearPartitionTables(node.fd, node.size, node.sectorSize)) {
            DebugTrace("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        return Reread(node);
    }

    // Looks for a mount of the disk in the mount namespaces of other processes, which ListMounts
    // does not see as it reads only this process's table. False means that none was found, which
    // includes the case where the disk or the own namespace could not be read.
    bool MountedElsewhere(const std::string& disk, std::string* where) override {
        Footprint fp;
        if (!FootprintOf(disk, fp)) return false;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink(fs_.Proc("self/ns/mnt"), ec);
        if (ec) return false;
        // Seeded with the own namespace, so its processes are passed over. The link text
        // identifies a namespace, and processes that share one also share its mount table.
        std::set<std::string> seen{self.string()};
        for (std::filesystem::directory_iterator it(fs_.Proc(""), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            // Only the all-digit folders of /proc are processes.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code e2;
            const auto ns = std::filesystem::read_symlink(it->path() / "ns" / "mnt", e2);
            if (e2 || !seen.insert(ns.string()).second) continue; // not ours to see, or seen
            bool ok = false;
            const std::string text = ReadWhole(it->path() / "mountinfo", ok);
            if (!ok) continue;
            for (const auto& m : ParseMountInfo(text)) {
                if (!fp.devs.count(DevKey(m.major, m.minor))) continue;
                if (where) *where = m.mountPoint + " (process " + pid + ")";
                return true;
            }
        }
        return false;
    }

    // Needs the same exclusive open as the deletion, so a disk with a mounted partition is refused
    // here as well.
    bool Rescan(const std::string& disk) override {
        Node node;
        return OpenDisk(disk, node) && Reread(node);
    }

  private:
    struct Footprint {
        std::string disk;
        std::set<std::string> names;      // disk, partitions, volumes built on them
        std::set<std::string> devs;       // "major:minor" of the same
        std::vector<std::string> loops;   // loop devices backed by the disk or a partition
        std::vector<std::string> holders; // device mapper / RAID volumes on them
    };

    // Loop devices whose backing file is the disk or one of its partitions.
    std::vector<std::string> LoopsOn(const std::string& disk) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(fs_.Sys("class/block"), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("loop", 0) != 0) continue;
            auto backing = Sysfs::Attr(it->path() / "loop" / "backing_file");
            if (!backing || backing->empty()) continue;
            std::string d;
            uint32_t part = 0;
            // The backing path may name a partition or a link; ResolveDisk brings it to the whole
            // disk, so a loop device on sdb1 is found when disk is "sdb".
            if (fs_.ResolveDisk(*backing, d, part) && d == disk) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Owns fd. Pass it by reference: a copy would close the same descriptor a second time.
    struct Node {
        int fd = -1;
        bool block = false;
        uint64_t size = 0;
        uint32_t sectorSize = 512;
        ~Node() {
            if (fd >= 0) ::close(fd);
        }
    };

    // A disk in use: refused the way the layout deletion itself fails.
    static bool InUse() {
        DebugTrace("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: %ld\n", static_cast<long>(EBUSY));
        return false;
    }

    // The text form under which footprint devices and mount table entries are compared, such as
    // "8:17"; both sides must be built here.
    static std::string DevKey(uint32_t major, uint32_t minor) {
        return std::to_string(major) + ":" + std::to_string(minor);
    }

    // Gathers everything that carries the disk's data. With sdb, its partition sdb1 and a mapper
    // volume dm-0 on sdb1, names becomes {dm-0, sdb, sdb1}, holders [dm-0], and devs the numbers
    // of all three. Expects an empty fp, since it only adds to the lists.
    bool FootprintOf(const std::string& path, Footprint& fp) const {
        uint32_t partition = 0;
        if (!fs_.ResolveDisk(path, fp.disk, partition)) return false;
        std::vector<std::string> base = fs_.DiskAndPartitions(fp.disk);
        // Loop devices backed by the disk or a partition carry its data too.
        for (const auto& loop : LoopsOn(fp.disk)) {
            fp.loops.push_back(loop);
            for (const auto& n : fs_.DiskAndPartitions(loop))
                base.push_back(n);
        }
        // Holders are looked up for each partition and loop device as well as for the disk,
        // because the kernel lists a holder under the exact device it sits on.
        for (const auto& n : base) {
            fp.names.insert(n);
            for (const auto& h : fs_.HoldersOf(n)) {
                fp.names.insert(h);
                fp.holders.push_back(h);
            }
        }
        for (const auto& n : fp.names) {
            uint32_t ma = 0, mi = 0;
            if (fs_.DevOf(n, ma, mi)) fp.devs.insert(DevKey(ma, mi));
        }
        uint32_t ma = 0, mi = 0;
        // The disk's own number must be readable; without it a mount of the disk would match
        // nothing and the disk would look free.
        return fs_.DevOf(fp.disk, ma, mi);
    }

    bool ReadMounts(std::vector<MountEntry>& out) const {
        bool ok = false;
        const std::string text = ReadWhole(fs_.Proc("self/mountinfo"), ok);
        if (!ok) return false;
        out = ParseMountInfo(text);
        return true;
    }

    // Active swap on the disk: a swap partition (or volume) of it, or a swap
    // file on one of its file systems.
    bool SwapsOn(const Footprint& fp, const std::vector<MountEntry>& mounts) const {
        bool ok = false;
        const std::string text = ReadWhole(fs_.Proc("swaps"), ok);
        if (!ok) return true; // cannot tell: treat as in use
        std::istringstream in(text);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string file, type;
            if (!(ls >> file >> type)) continue;
            file = Unescape(file);
            if (type == "partition") {
                std::string disk;
                uint32_t part = 0;
                // Tried by kernel name first, which also finds swap on a holder such as dm-0;
                // ResolveDisk below then follows links to the disk or its partitions.
                const std::string name = std::filesystem::path(file).filename().string();
                if (fp.names.count(name)) return true;
                if (fs_.ResolveDisk(file, disk, part) && disk == fp.disk) return true;
            } else {
                // A swap file belongs to the mount with the longest mount point above it. With
                // mounts at "/" and "/data", the file "/data/swap" is under both and goes to
                // "/data"; the added slash keeps "/database/swap" out of "/data".
                const MountEntry* best = nullptr;
                for (const auto& m : mounts) {
                    const bool under =
                        m.mountPoint == "/" || file == m.mountPoint || file.rfind(m.mountPoint + "/", 0) == 0;
                    // On equal length the later entry wins, as a later mount on the same point
                    // covers the earlier one.
                    if (under && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
                }
                if (best && fp.devs.count(DevKey(best->major, best->minor))) return true;
            }
        }
        return false;
    }

    // Opens the whole disk for writing and fills in its size and sector size. A "/dev/sgN" path is
    // led to its block node, while a partition path is refused, so a caller cannot name one
    // partition and change the entire disk. On failure the caller's Node still closes whatever was
    // opened.
    bool OpenDisk(const std::string& path, Node& node) const {
        std::string disk;
        uint32_t partition = 0;
        if (!fs_.ResolveDisk(path, disk, partition) || partition != 0) {
            DebugTrace("CreateFile Error: %ld\n", static_cast<long>(ENODEV));
            return false;
        }
        const std::string host = fs_.HostPath("/dev/" + disk).string();
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0) {
            DebugTrace("CreateFile Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        const bool block = S_ISBLK(st.st_mode);
        node.block = block;
        // Exclusive: the kernel refuses while a partition is mounted or held.
        node.fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC | (block ? O_EXCL : 0));
        if (node.fd < 0) {
            DebugTrace("CreateFile Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        // Everything after goes through this descriptor: it must reach the
        // disk the path was bound to.
        if (!SameDiskAs(path, node.fd, "OpenDisk")) return false;
        if (block) {
            int ss = 0;
            if (::ioctl(node.fd, BLKGETSIZE64, &node.size) != 0 || ::ioctl(node.fd, BLKSSZGET, &ss) != 0 ||
                ss < 512) {
                DebugTrace("CreateFile Error: %ld\n", static_cast<long>(errno));
                return false;
            }
            node.sectorSize = static_cast<uint32_t>(ss);
        } else {
            // A regular file, as in a tree below another root, has its length as size and keeps
            // the default sector size of 512.
            node.size = static_cast<uint64_t>(st.st_size);
        }
        return true;
    }

    // The disk an open descriptor reaches, held against the path's binding
    // (a descriptor that is no disk node is not held against it).
    bool SameDiskAs(const std::string& path, int fd, const char* operation) const {
        struct stat st {};
        DiskIdentity now;
        // The identity is looked up by the device number of the open descriptor, not by name: a
        // kernel name can pass to another disk after a replug, but the descriptor stays with the
        // one it opened.
        const bool told = ::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) &&
                          fs_.IdentityOfDevice(S_ISCHR(st.st_mode), ::major(st.st_rdev), ::minor(st.st_rdev), now);
        return CheckPathDisk(path, told, now, operation);
    }

    // Whether the disk node of `path` still reaches the disk it was bound
    // to, on a descriptor that takes no claim (a mounted disk cannot be
    // opened exclusively).
    bool StillBound(const std::string& path, const char* operation) const {
        std::string disk;
        uint32_t partition = 0;
        if (!fs_.ResolveDisk(path, disk, partition)) return false;
        // Read-only and without O_EXCL, so it also succeeds on a disk with mounted partitions,
        // which is the case Dismount has to handle.
        const int fd = ::open(fs_.HostPath("/dev/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            DebugTrace("CreateFile Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        const bool same = SameDiskAs(path, fd, operation);
        ::close(fd);
        return same;
    }

    static bool Reread(const Node& node) {
        if (::ioctl(node.fd, BLKRRPART) != 0) {
            DebugTrace("IOCTL_DISK_UPDATE_PROPERTIES Error: %ld\n", static_cast<long>(errno));
            return false;
        }
        return true;
    }

    Sysfs fs_;
};

} // namespace

// Splits each line at blanks first and unescapes single fields afterwards; the other way round, a
// space in a mount point would shift the fields behind it. Lines that do not fit the layout are
// skipped without failing the rest.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::istringstream ls{std::string(text.substr(pos, eol - pos))};
        pos = eol + 1;
        std::vector<std::string> f;
        for (std::string w; ls >> w;)
            f.push_back(std::move(w));
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const auto sep = std::find(f.begin(), f.end(), "-");
        // The number of optional fields varies, so type and source are found from the "-". In "29
        // 1 8:17 / /mnt/a rw shared:1 - ext4 /dev/sdb1 rw" it is at index 7, with "ext4" and
        // "/dev/sdb1" behind it. At least six fields must come before it and two after.
        if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) continue;
        MountEntry m;
        const std::string& dev = f[2];
        const auto colon = dev.find(':');
        if (colon == std::string::npos) continue;
        auto r1 = std::from_chars(dev.data(), dev.data() + colon, m.major);
        auto r2 = std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), m.minor);
        // Both numbers must use up their whole text, so "8x:17" is rejected and not read as 8:17.
        if (r1.ec != std::errc() || r2.ec != std::errc() || r1.ptr != dev.data() + colon ||
            r2.ptr != dev.data() + dev.size())
            continue;
        m.mountPoint = Unescape(f[4]);
        m.fsType = *(sep + 1);
        m.source = Unescape(*(sep + 2));
        out.push_back(std::move(m));
    }
    return out;
}

// With 512-byte sectors the entries take 32 sectors, so the ranges are the first 34 sectors (17408
// bytes) and the last 33 (16896 bytes). With 4096-byte sectors they take 4, giving 6 and 5
// sectors. Empty when the sector size is below 512 or the disk is smaller than one sector.
std::vector<ByteRange> PartitionTableRanges(uint64_t size, uint32_t sectorSize) {
    std::vector<ByteRange> out;
    if (sectorSize < 512 || size < sectorSize) return out;
    const uint64_t ss = sectorSize;
    const uint64_t entrySectors = (16384 + ss - 1) / ss;
    // Rounded down to whole sectors, so the backup range ends at the last full one: 1000000 bytes
    // at 512 give 1953 sectors, or 999936.
    const uint64_t end = size / ss * ss;
    // MBR, primary GPT header, primary entries.
    out.push_back({0, std::min(end, (2 + entrySectors) * ss)});
    // Backup entries and backup header in the last sectors.
    const uint64_t backup = (1 + entrySectors) * ss;
    // On a disk too small for this, the first range already reaches its end. On slightly larger
    // ones the two ranges may overlap, which only writes some zeros twice.
    if (end > backup) out.push_back({end - backup, backup});
    return out;
}

// Overwrites the ranges in order and leaves errno set on failure for the caller's trace. A failure
// in the second range returns false with the first already cleared.
bool ClearPartitionTables(int fd, uint64_t size, uint32_t sectorSize) {
    const auto ranges = PartitionTableRanges(size, sectorSize);
    if (ranges.empty()) {
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> zeros(64 * 1024, 0);
    for (const auto& r : ranges) {
        uint64_t done = 0;
        while (done < r.length) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), r.length - done));
            const ssize_t w = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(r.offset + done));
            // A write cut off by a signal is tried again. A write of 0 bytes sets no errno, so it
            // is turned into EIO and ends the loop, which would otherwise never advance.
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                if (w == 0) errno = EIO;
                return false;
            }
            done += static_cast<uint64_t>(w);
        }
    }
    // The writes may still sit in the page cache; fsync brings out a late device error before
    // success is reported.
    return ::fsync(fd) == 0;
}

// The root goes to the Sysfs member, below which the /sys, /proc and /dev paths and the mount
// points to unmount are looked up; an empty root means "/".
std::shared_ptr<Volumes> MakeLinuxVolumes(const std::string& root) {
    return std::make_shared<LinuxVolumes>(root);
}

} // namespace qd::platform
