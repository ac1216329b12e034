// Write-behind for a large file written in order: once the file is longer
// than its last few stretches, which stay cached, each finished stretch is
// sent to the disk at once, and what lies behind those last stretches, which
// has had their time to get there, is given back to the page cache.
//
// Asked to, it also allocates the file's blocks a few stretches ahead of
// its writes once it is longer than one. Each write into blocks not yet
// allocated reserves them block by block inside the write call; a stretch
// allocated at once spares the writer that (368 MB written in pieces of
// 368 KB: 0.17-0.18 s as they come, 0.12-0.15 s into blocks allocated
// ahead). What lies past the file's end is given back when it is done with.
//
// A file of gigabytes fills the page cache with dirty pages, each a page the
// kernel must find anew, and on a machine that hands its free memory back
// to a host, finding them costs the writer more than copying the bytes into
// them. Pages given back are taken up by the next stretches. What is not on
// the disk yet stays cached, so a slow disk never holds the writer up, and no
// byte can be lost: only clean pages are dropped, and both calls are advice
// whose failure leaves the file as it would be without them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace fernfall::writers {

class WriteBehind {
public:
    enum class Blocks : uint8_t { kAsWritten, kAhead };
    // `fd` is the file's (StagedDescriptor()), or -1, for which nothing is
    // done. With kAhead, the blocks past the file's length when the object
    // goes are given back, so it is best to outlive the file's last write:
    // bytes written after it go into blocks allocated as they come.
    explicit WriteBehind(int fd, Blocks blocks = Blocks::kAsWritten);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Every byte of the file below `written` has been handed to it, in
    // order. From one thread at a time; cheap until a stretch is finished.
    void Written(int64_t written);

    // The file will hold at least `bytes`, as far as its writer can tell:
    // blocks are then allocated ahead no further, so that none lie past its
    // end when it is done, and none need giving back, which waits for the
    // file's writeback (20-90 ms for a 368 MB file). The latest word holds;
    // a wrong one costs only that wait. From the thread that calls Written.
    void WillHoldAtLeast(int64_t bytes) { least_ = bytes; }

private:
    void Run();
    void AllocateAhead(int64_t written);

    const int file_;
    int fd_;  // -1 once the write-behind is off
    bool ahead_;
    int64_t allocatedTo_ = 0;    // of the file, from the start; 0: none allocated
    int64_t least_ = INT64_MAX;  // what the file will hold at least
    const int64_t stretch_;
    const int64_t kept_;  // the file's last bytes that stay cached
    int64_t posted_ = 0;  // the last `written` handed on
    std::thread helper_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int64_t handed_ = 0;  // under mutex_
    bool ending_ = false;
};

namespace detail {
// Files are written behind in stretches of this many bytes; 0 puts the
// usual size back. Not to be changed while a file is being written.
void SetWriteBehindStretchForTesting(int64_t bytes);
}  // namespace detail

}  // namespace fernfall::writers
