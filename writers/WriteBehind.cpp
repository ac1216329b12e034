#include "writers/WriteBehind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace fernfall::writers {

namespace {

constexpr int64_t kStretch = int64_t{32} << 20;
// A file's last stretches stay cached, and a file no longer than they are
// is written as any file is: a reader soon after finds it in the cache, and
// giving pages back costs more than it saves while the cache has them to
// spare (a 368 MB file written 0.05 s slower, dropping all but its last
// stretch).
constexpr int64_t kKeptStretches = 8;
// Blocks are allocated this many stretches at a time, once fewer than two
// are left ahead of the writes: a call every few hundred megabytes.
constexpr int64_t kAheadStretches = 4;
int64_t stretchForTesting = 0;

}  // namespace

WriteBehind::WriteBehind(int fd, Blocks blocks)
    : file_(fd),
      fd_(fd),
      ahead_(fd >= 0 && blocks == Blocks::kAhead),
      stretch_(stretchForTesting > 0 ? stretchForTesting : kStretch),
      kept_(kKeptStretches * stretch_) {}

WriteBehind::~WriteBehind() {
    if (helper_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        helper_.join();
    }
    // The file's own length, not what it was told: bytes still on their
    // way to it then only go into blocks allocated as they come. A file
    // cut to its own length keeps every byte and loses the blocks past it.
    struct stat status;
    if (allocatedTo_ > 0 && ::fstat(file_, &status) == 0 && allocatedTo_ > status.st_size)
        (void)::ftruncate(file_, status.st_size);
}

void WriteBehind::AllocateAhead(int64_t written) {
    const int64_t from = std::max(allocatedTo_, written);
    // No further than the file will hold, and never less than a stretch at
    // once: its last bytes go into blocks allocated as they come.
    const int64_t to = std::min(from + kAheadStretches * stretch_, least_);
    if (to - from < stretch_) return;
    // Blocks allocated this way read as zeros until written and leave the
    // file's length alone. A file system that takes no such call, or has
    // no room, has its blocks reserved by the writes as before; one that
    // failed part way may have allocated up to `to`.
    allocatedTo_ = to;
    if (::fallocate(file_, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) ahead_ = false;
}

void WriteBehind::Written(int64_t written) {
    if (ahead_ && written >= stretch_ && allocatedTo_ - written < 2 * stretch_)
        AllocateAhead(written);
    if (fd_ < 0 || written - posted_ < stretch_ || written <= kept_) return;
    posted_ = written;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        handed_ = written;
    }
    if (helper_.joinable()) {
        wake_.notify_one();
        return;
    }
    // Started once the file outgrows what stays cached, so most start none.
    try {
        helper_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        fd_ = -1;  // then the file is written as without it
    }
}

// On a thread of its own: the kernel does the writeback's own work
// (allocating blocks, dropping pages) inside these calls, and the file's
// write calls, one at a time in order, would wait for it.
void WriteBehind::Run() {
    int64_t started = 0;  // writeback asked for up to here
    int64_t dropped = 0;  // given back to the cache up to here
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || handed_ > started; });
        if (ending_) return;
        const int64_t written = handed_;
        lock.unlock();
        // Advice only: where the file system takes none, the file is written as before.
        (void)sync_file_range(fd_, started, written - started, SYNC_FILE_RANGE_WRITE);
        started = written;
        if (started - dropped >= kept_ + stretch_) {
            const int64_t upto = started - kept_;
            (void)posix_fadvise(fd_, dropped, upto - dropped, POSIX_FADV_DONTNEED);
            dropped = upto;
        }
        lock.lock();
    }
}

namespace detail {
void SetWriteBehindStretchForTesting(int64_t bytes) { stretchForTesting = bytes; }
}  // namespace detail

}  // namespace fernfall::writers
