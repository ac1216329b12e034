// Write-behind is advice to the kernel: whatever it is given, the file holds
// what was written to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
// file opened for reading only, or a pipe's, on which both calls fail.
enum class Given { kTheFile, kReadOnly, kPipe };

TEST(WriteBehindTest, TheFileHoldsItsBytesWhateverTheCallsAnswer) {
    const fs::path folder = fs::temp_directory_path() /
                            ("write-behind-" + std::to_string(::getpid()) + "-" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(folder);
    std::string text(3 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
    struct Stretch {
        explicit Stretch(int64_t bytes) { detail::SetWriteBehindStretchForTesting(bytes); }
        ~Stretch() { detail::SetWriteBehindStretchForTesting(0); }
    } stretch(4096);
    for (const Given given : {Given::kTheFile, Given::kReadOnly, Given::kPipe}) {
        SCOPED_TRACE(static_cast<int>(given));
        const fs::path file = folder / "text";
        fs::remove(file);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        int pipe[2] = {-1, -1};
        int advised = fd;
        if (given == Given::kReadOnly) advised = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (given == Given::kPipe) {
            ASSERT_EQ(::pipe(pipe), 0);
            advised = pipe[1];
        }
        ASSERT_GE(advised, 0);
        {
            WriteBehind behind(advised);
            int64_t written = 0;
            // Pieces of odd sizes, so that stretches end inside them.
            for (size_t piece = 5000; written < static_cast<int64_t>(text.size());) {
                const size_t n = std::min(piece, text.size() - static_cast<size_t>(written));
                ASSERT_EQ(::write(fd, text.data() + written, n), static_cast<ssize_t>(n));
                written += static_cast<int64_t>(n);
                behind.Written(written);
                piece = piece * 3 % 70001 + 1;
            }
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
