// Write-behind and blocks allocated ahead are advice to the kernel: whatever
// it is given, the file holds what was written to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "writers/WriteBehind.h"

namespace fernfall::writers {
namespace {

namespace fs = std::filesystem;

// The descriptor the write-behind is given: the file's own, one of the same
// file opened for reading only, or a pipe's, on which every call fails.
enum class Given { kTheFile, kReadOnly, kPipe };

struct Stretch {
    explicit Stretch(int64_t bytes) { detail::SetWriteBehindStretchForTesting(bytes); }
    ~Stretch() { detail::SetWriteBehindStretchForTesting(0); }
};

int64_t AllocatedBytes(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? int64_t{status.st_blocks} * 512 : -1;
}

// Whether the file system under `folder` allocates blocks past a file's end.
bool AllocatesAhead(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool takes = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(probe);
    return takes;
}

// Whatever the calls answer, the file holds its bytes; and blocks allocated
// ahead of the writes are there while it is written and given back after,
// where the file system allocates them at all.
TEST(WriteBehindTest, TheFileHoldsItsBytesWhateverTheCallsAnswer) {
    const fs::path folder = fs::temp_directory_path() /
                            ("write-behind-" + std::to_string(::getpid()) + "-" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(folder);
    const bool allocatesAhead = AllocatesAhead(folder);
    std::string text(3 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
    struct Case {
        Given given;
        WriteBehind::Blocks blocks;
        int64_t stretch;  // small: written behind and allocated in many stretches
        int64_t least;    // what the writer says the file will hold; 0: nothing
    };
    using Blocks = WriteBehind::Blocks;
    const int64_t size = static_cast<int64_t>(text.size());
    const Case cases[] = {
        {Given::kTheFile, Blocks::kAsWritten, 4096, 0},
        {Given::kReadOnly, Blocks::kAsWritten, 4096, 0},
        {Given::kPipe, Blocks::kAsWritten, 4096, 0},
        {Given::kTheFile, Blocks::kAhead, 4096, 0},
        {Given::kReadOnly, Blocks::kAhead, 4096, 0},
        {Given::kPipe, Blocks::kAhead, 4096, 0},
        {Given::kTheFile, Blocks::kAhead, 4096, size},
        // Allocated to 5 MiB, two past the end; no stretch written behind.
        {Given::kTheFile, Blocks::kAhead, 1 << 20, 0},
        // Told the truth: allocated ahead to the end and no further.
        {Given::kTheFile, Blocks::kAhead, 1 << 20, size},
        // Told too much: allocated past the end, as if told nothing.
        {Given::kTheFile, Blocks::kAhead, 1 << 20, 8 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.given)) + " " +
                     std::to_string(static_cast<int>(c.blocks)) + " " + std::to_string(c.stretch) +
                     " " + std::to_string(c.least));
        const Stretch stretch(c.stretch);
        const fs::path file = folder / "text";
        fs::remove(file);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        int pipe[2] = {-1, -1};
        int advised = fd;
        if (c.given == Given::kReadOnly) advised = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (c.given == Given::kPipe) {
            ASSERT_EQ(::pipe(pipe), 0);
            advised = pipe[1];
        }
        ASSERT_GE(advised, 0);
        {
            WriteBehind behind(advised, c.blocks);
            int64_t written = 0;
            int64_t mostAhead = 0;  // allocated past what was written
            // Pieces of odd sizes, so that stretches end inside them.
            for (size_t piece = 5000; written < static_cast<int64_t>(text.size());) {
                const size_t n = std::min(piece, text.size() - static_cast<size_t>(written));
                ASSERT_EQ(::write(fd, text.data() + written, n), static_cast<ssize_t>(n));
                written += static_cast<int64_t>(n);
                if (c.least != 0) behind.WillHoldAtLeast(c.least);
                behind.Written(written);
                mostAhead = std::max(mostAhead, AllocatedBytes(fd) - written);
                piece = piece * 3 % 70001 + 1;
            }
            if (c.stretch == 1 << 20 && allocatesAhead) {
                if (c.least == size) {
                    EXPECT_GT(mostAhead, c.stretch / 2);
                    EXPECT_LE(AllocatedBytes(fd), size + (64 << 10));
                } else {
                    EXPECT_GT(AllocatedBytes(fd), written + c.stretch);
                }
            }
        }
        // Its own blocks and at most a few of the file system's bookkeeping.
        if (c.given == Given::kTheFile) {
            EXPECT_LE(AllocatedBytes(fd), static_cast<int64_t>(text.size()) + (64 << 10));
        }
        ASSERT_EQ(::close(fd), 0);
        if (advised != fd) ::close(advised);
        if (pipe[0] >= 0) ::close(pipe[0]);
        std::ifstream in(file, std::ios::binary);
        const std::string read{std::istreambuf_iterator<char>(in), {}};
        EXPECT_TRUE(read == text);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace fernfall::writers
