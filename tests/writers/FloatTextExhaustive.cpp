// FloatText against std::to_chars on every one of the 2^32 float patterns,
// on as many threads as the process may run on (FERNFALL_JOBS, when set,
// at most). Prints the first differences and their number; exits 1 if any
// pattern differs, or if the threads did not compare all 2^32 between them.
// Too long for the suite (some 40 s on 8 threads); scripts/ci-extra runs it.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "writers/FloatText.h"

// Formats each float pattern with both FloatText and std::to_chars and compares the bytes. The
// threads share one counter of blocks and claim the next block whenever they finish one, so faster
// threads simply take more. Each keeps its own tallies and adds them to the shared totals when no
// blocks remain; the totals are read after every thread has been joined.
int main() {
    // hardware_concurrency may return 0 when the number is unknown, and at least one thread is
    // needed.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        threads = std::max(1, CPU_COUNT(&allowed));
    // The variable can only lower the count; text that atoi reads as zero or less is ignored.
    if (const char* jobs = std::getenv("FERNFALL_JOBS"); jobs != nullptr && std::atoi(jobs) > 0)
        threads = std::min(threads, static_cast<unsigned>(std::atoi(jobs)));

    constexpr uint64_t kPatterns = uint64_t{1} << 32;
    // 2^32 patterns in blocks of 2^20 make 4096 blocks, numbered 0 to 4095.
    constexpr uint64_t kBlock = uint64_t{1} << 20;
    std::atomic<uint64_t> nextBlock{0}, compared{0}, differences{0};
    std::mutex printing;
    const auto started = std::chrono::steady_clock::now();
    const auto work = [&] {
        uint64_t mine = 0, different = 0;
        // fetch_add hands each block number to one thread only. A thread stops at its first number
        // of 4096 or more, so the counter ends above 4096.
        for (uint64_t block; (block = nextBlock.fetch_add(1)) < kPatterns / kBlock;) {
            for (uint64_t i = block * kBlock; i < (block + 1) * kBlock; ++i) {
                const float value = std::bit_cast<float>(static_cast<uint32_t>(i));
                char ours[fernfall::writers::kFloatTextRoom + 8], theirs[64];
                // The 8 bytes past kFloatTextRoom must still be '#' afterwards, which reveals a
                // write beyond the promised room even when the text is right.
                std::memset(ours, '#', sizeof ours);
                const char* end = fernfall::writers::FloatText(ours, value);
                const char* expectedEnd = std::to_chars(theirs, theirs + sizeof theirs, value).ptr;
                const size_t length = static_cast<size_t>(end - ours);
                ++mine;
                if (length == static_cast<size_t>(expectedEnd - theirs) &&
                    std::memcmp(ours, theirs, length) == 0 &&
                    std::memcmp(ours + fernfall::writers::kFloatTextRoom, "########", 8) == 0)
                    continue;
                // The limit is per thread, so 8 threads may print up to 80 lines; every difference
                // is still counted.
                if (different++ < 10) {
                    std::lock_guard<std::mutex> lock(printing);
                    std::printf("0x%08x: \"%.*s\", std::to_chars \"%.*s\"\n",
                                static_cast<unsigned>(i),
                                static_cast<int>(std::min<size_t>(length, sizeof ours)), ours,
                                static_cast<int>(expectedEnd - theirs), theirs);
                }
            }
        }
        compared += mine;
        differences += different;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%llu patterns compared on %u threads in %.1f s: %llu differ\n",
                static_cast<unsigned long long>(compared.load()), threads, seconds,
                static_cast<unsigned long long>(differences.load()));
    return compared.load() == kPatterns && differences.load() == 0 ? 0 : 1;
}
