// Chunks planned in order, formatted at once and written in order, on any
// number of threads: every planned chunk is written once, in its turn, and a
// fault anywhere ends the run with the chunks before it written.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "writers/Chunks.h"

namespace fernfall::writers {
namespace {

struct Chunk {
    size_t number = SIZE_MAX;
    size_t formatted = SIZE_MAX;  // the number format saw, so that a slot reused too soon shows
};

enum class Fault { kNone, kPlanRefuses, kPlanThrows, kFormatThrows, kWriteThrows };

struct Outcome {
    bool answer = false;
    bool threw = false;
    size_t planned = 0;
    std::vector<size_t> written;
};

// Formats take longer the lower their number's last digits, so that later
// chunks are done before earlier ones.
Outcome Write(size_t chunks, Fault fault, size_t at) {
    Outcome run;
    size_t next = 0;
    try {
        run.answer = WriteInChunks<Chunk>(
            chunks,
            [&](Chunk& chunk) {
                if (next == at && fault == Fault::kPlanRefuses) return false;
                if (next == at && fault == Fault::kPlanThrows) throw std::runtime_error("plan");
                chunk.number = next++;
                ++run.planned;
                return true;
            },
            [&](Chunk& chunk) {
                // Late, so that the plan has filled every slot and waits
                // for this chunk's to be written.
                if (chunk.number == at && fault == Fault::kFormatThrows) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    throw std::runtime_error("format");
                }
                std::this_thread::sleep_for(std::chrono::microseconds(7 - chunk.number % 8));
                chunk.formatted = chunk.number;
            },
            [&](const Chunk& chunk) {
                if (chunk.number == at && fault == Fault::kWriteThrows)
                    throw std::runtime_error("write");
                EXPECT_EQ(chunk.formatted, chunk.number);
                run.written.push_back(chunk.number);
            });
    } catch (const std::runtime_error&) {
        run.threw = true;
    }
    return run;
}

std::vector<size_t> Upto(size_t n) {
    std::vector<size_t> numbers(n);
    for (size_t i = 0; i < n; ++i) numbers[i] = i;
    return numbers;
}

TEST(ChunksTest, EveryChunkIsWrittenOnceInItsTurn) {
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{0}}) {
        std::optional<tbb::global_control> limit;
        if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
        for (const size_t chunks : {size_t{2}, size_t{3}, size_t{37}, size_t{1000}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(chunks));
            const Outcome run = Write(chunks, Fault::kNone, SIZE_MAX);
            EXPECT_TRUE(run.answer);
            EXPECT_FALSE(run.threw);
            EXPECT_EQ(run.planned, chunks);
            EXPECT_EQ(run.written, Upto(chunks));
        }
    }
}

// A refusal is the answer, with every chunk planned before it written; an
// exception from any of the three reaches the caller once every thread is
// done, with the chunks written a prefix of those planned.
TEST(ChunksTest, AFaultAnywhereEndsTheRun) {
    struct Case {
        Fault fault;
        size_t at;
    };
    const Case cases[] = {
        {Fault::kPlanRefuses, 0},  {Fault::kPlanRefuses, 500}, {Fault::kPlanThrows, 0},
        {Fault::kPlanThrows, 500}, {Fault::kFormatThrows, 0},  {Fault::kFormatThrows, 500},
        {Fault::kWriteThrows, 0},  {Fault::kWriteThrows, 500}, {Fault::kWriteThrows, 999},
    };
    for (const size_t threads : {size_t{1}, size_t{0}}) {
        std::optional<tbb::global_control> limit;
        if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, fault " +
                         std::to_string(static_cast<int>(c.fault)) + " at " + std::to_string(c.at));
            const Outcome run = Write(1000, c.fault, c.at);
            if (c.fault == Fault::kPlanRefuses) {
                EXPECT_FALSE(run.threw);
                EXPECT_FALSE(run.answer);
                EXPECT_EQ(run.planned, c.at);
                EXPECT_EQ(run.written, Upto(c.at));
                continue;
            }
            EXPECT_TRUE(run.threw);
            ASSERT_LE(run.written.size(), c.at);
            EXPECT_EQ(run.written, Upto(run.written.size()));
            if (c.fault == Fault::kPlanThrows) {
                EXPECT_EQ(run.planned, c.at);
            }
        }
    }
}

}  // namespace
}  // namespace fernfall::writers
