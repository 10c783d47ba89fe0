/*
 * Implements a fixed-size byte space in which unwritten bytes read as zero, with one backing in
 * memory and one in a file. The public Read, Write and Discard check the range against the store's
 * size and then call the matching virtual Do method, so the backings do their offset arithmetic on
 * ranges known to fit. The memory backing maps page numbers to pages and treats a missing page as
 * zeros; the file backing leaves that to holes in the file. Neither backing takes a lock, so
 * concurrent callers of the memory store must order their own calls.
 */
#include "sim/sparse_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qd::sim {

namespace {

constexpr uint64_t kPage = 4096;

class MemoryStore final : public SparseStore {
  public:
    explicit MemoryStore(uint64_t size) : SparseStore(size) {}

  protected:
    bool DoRead(uint64_t offset, std::span<uint8_t> out) override {
        // Clearing is put off so that a run of missing pages costs one memset: a read over three
        // absent pages reaches zeros = 12288 and clears once at the end.
        size_t done = 0, zeros = 0; // unwritten bytes not yet cleared, ending at done
        while (done < out.size()) {
            const uint64_t pos = offset + done;
            const uint64_t in = pos % kPage;
            // n stops at the page's end: offset 4000 with 200 bytes takes 96 bytes first, then the
            // other 104 from the start of the next page.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPage - in, out.size() - done));
            if (const uint8_t* page = Find(pos / kPage)) {
                if (zeros) std::memset(out.data() + done - zeros, 0, zeros);
                zeros = 0;
                std::memcpy(out.data() + done, page + in, n);
            } else {
                zeros += n;
            }
            done += n;
        }
        if (zeros) std::memset(out.data() + done - zeros, 0, zeros);
        return true;
    }
    bool DoWrite(uint64_t offset, std::span<const uint8_t> in) override {
        size_t done = 0;
        while (done < in.size()) {
            const uint64_t pos = offset + done;
            const uint64_t at = pos % kPage;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPage - at, in.size() - done));
            // operator[] inserts a null pointer for a page not kept so far, which the test below
            // turns into an allocation.
            auto& page = pages_[pos / kPage];
            // A new page written whole needs no zeros first.
            if (!page)
                page = n == kPage ? std::make_unique_for_overwrite<uint8_t[]>(kPage)
                                  : std::make_unique<uint8_t[]>(kPage);
            std::memcpy(page.get() + at, in.data() + done, n);
            done += n;
        }
        return true;
    }
    bool DoDiscard(uint64_t offset, uint64_t length) override {
        // Partial pages at the ends are zeroed, the whole pages between dropped.
        const uint64_t end = offset + length;
        // Rounded up here and down below: offset 1000 with length 8000 ends at 9000 and gives
        // firstWhole 1, endWhole 2. Page 1 is dropped, and 1000..4095 and 8192..8999 are zeroed.
        const uint64_t firstWhole = (offset + kPage - 1) / kPage;
        const uint64_t endWhole = end / kPage;
        // Both ends must lie in one page, since just the page of from is looked up. A missing page
        // already reads as zeros and is not created.
        auto zero = [&](uint64_t from, uint64_t to) {
            if (from >= to) return;
            if (uint8_t* page = Find(from / kPage))
                std::memset(page + from % kPage, 0, static_cast<size_t>(to - from));
        };
        if (firstWhole >= endWhole) {
            // Within one page, or spanning two partial ones.
            const uint64_t split = std::min(end, (offset / kPage + 1) * kPage);
            // Offset 4000 with length 200 splits at 4096 into two calls. Offset 100 with length 50
            // has split = end = 150, so the second call finds an empty range and returns.
            zero(offset, split);
            zero(split, end);
            return true;
        }
        zero(offset, firstWhole * kPage);
        zero(endWhole * kPage, end);
        // A range wider than what is kept (a whole-namespace discard) walks the pages kept.
        if (endWhole - firstWhole <= pages_.size()) {
            for (uint64_t p = firstWhole; p < endWhole; ++p)
                pages_.erase(p);
        } else {
            std::erase_if(pages_, [&](const auto& e) { return e.first >= firstWhole && e.first < endWhole; });
        }
        return true;
    }

  private:
    uint8_t* Find(uint64_t page) const {
        auto it = pages_.find(page);
        return it == pages_.end() ? nullptr : it->second.get();
    }

    // Keyed by offset / kPage. An absent key stands for a page of zeros, which is why erasing an
    // entry is enough to discard it.
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

class FileStore final : public SparseStore {
  public:
    FileStore(uint64_t size, int fd) : SparseStore(size), fd_(fd) {}
    ~FileStore() override { ::close(fd_); }

  protected:
    bool DoRead(uint64_t offset, std::span<uint8_t> out) override {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            // An interrupted call moved nothing, so it is repeated; a short read goes round again
            // from done.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // InFile extends the file to at least the store's size, so an in-range read gets here
            // when the file was cut short afterwards.
            if (n == 0) { // past the file's end: holes read as zeros
                std::memset(out.data() + done, 0, out.size() - done);
                break;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool DoWrite(uint64_t offset, std::span<const uint8_t> in) override {
        size_t done = 0;
        while (done < in.size()) {
            ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as a failure, because retrying a write that moves nothing might never
            // end. Pieces written before the failure stay in the file.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool DoDiscard(uint64_t offset, uint64_t length) override {
        // fallocate refuses a zero length, so an empty discard is answered without calling it.
        if (length == 0) return true;
        if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(length)) == 0)
            return true;
        // File systems without hole punching get zeros written.
        std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)), 0);
        // The buffer holds at most 1 MiB and is reused: 2.5 MiB goes out as 1, 1 and 0.5 MiB. This
        // path is taken on whatever error fallocate gives.
        uint64_t done = 0;
        while (done < length) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
            if (!DoWrite(offset + done, std::span<const uint8_t>(zeros.data(), n))) return false;
            done += n;
        }
        return true;
    }

  private:
    // Owned by this object and closed in the destructor. InFile closes the descriptor itself when
    // sizing fails, as no FileStore exists by then.
    int fd_;
};

} // namespace

std::unique_ptr<SparseStore> SparseStore::InMemory(uint64_t size) {
    return std::make_unique<MemoryStore>(size);
}

std::unique_ptr<SparseStore> SparseStore::InFile(const std::string& path, uint64_t size, std::string& error) {
    // There is no O_TRUNC, so the contents of an existing file survive being opened again.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The file only grows to the store's size; a smaller capacity later keeps the data.
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        // The message is built before close, which could overwrite errno.
        error = "cannot size " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileStore>(size, fd);
}

// An empty span at offset == Size() passes Contains and succeeds without moving a byte.
bool SparseStore::Read(uint64_t offset, std::span<uint8_t> out) {
    return Contains(offset, out.size()) && DoRead(offset, out);
}

bool SparseStore::Write(uint64_t offset, std::span<const uint8_t> in) {
    return Contains(offset, in.size()) && DoWrite(offset, in);
}

bool SparseStore::Discard(uint64_t offset, uint64_t length) {
    return Contains(offset, length) && DoDiscard(offset, length);
}

} // namespace qd::sim
