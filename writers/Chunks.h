// Output formatted in chunks on TBB's threads and written out in order.
//
// `plan` fills the next chunk on one thread at a time, in order: whatever
// depends on what came before is settled there. `format` reads nothing but
// its chunk, so chunks are formatted at once. `write` takes them in order, on
// one thread at a time, not necessarily the caller's. The caller cuts the
// chunks by count alone, so the bytes never depend on the threads. A single
// chunk starts no threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// TBB is not instrumented, so ThreadSanitizer would take its synchronisation
// for races: under it the same chunks are written on the calling thread, and
// the writers do not link TBB at all (CMakeLists.txt), which alone changes
// what the sanitizer reports of the preview's TBB.
#if defined(__SANITIZE_THREAD__)
#define FERNFALL_CHUNKS_ON_ONE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FERNFALL_CHUNKS_ON_ONE_THREAD 1
#endif
#endif

#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#endif

namespace fernfall::writers {

#ifdef FERNFALL_CHUNKS_ON_ONE_THREAD
inline constexpr bool kOnOneThread = true;
#else
inline constexpr bool kOnOneThread = false;
#endif

#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
namespace detail {

// What the pipeline and the thread that writes tell each other of a ring of
// chunk slots: chunk k lives in slot k % slots.
class ChunkTurns {
public:
    explicit ChunkTurns(size_t slots) : slots_(slots), formatted_(new std::atomic<size_t>[slots]) {
        for (size_t i = 0; i < slots; ++i) formatted_[i].store(0, std::memory_order_relaxed);
    }

    void Formatted(size_t k) {
        formatted_[k % slots_].store(k + 1, std::memory_order_release);
        // Taken, however briefly, so that the writer cannot miss the news
        // between its look and its wait.
        { const std::lock_guard<std::mutex> lock(mutex_); }
        formattedOne_.notify_one();
    }
    // The writer's: false once chunk k will never be formatted, or the run
    // has failed.
    bool WaitFormatted(size_t k) {
        if (IsFormatted(k)) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        formattedOne_.wait(lock, [&] { return IsFormatted(k) || ended_ || failed_; });
        return IsFormatted(k) && !failed_;
    }
    void Written(size_t k) {
        written_.store(k + 1, std::memory_order_release);
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wroteOne_.notify_one();
    }
    // The plan's, before it fills chunk k: whether the chunk its slot held
    // was written (false once the writer has stopped for good).
    bool WaitForSlot(size_t k) {
        if (k < slots_ || written_.load(std::memory_order_acquire) > k - slots_) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        wroteOne_.wait(lock, [&] {
            return written_.load(std::memory_order_acquire) > k - slots_ || writerStopped_ ||
                   failed_;
        });
        return !writerStopped_ && !failed_;
    }
    // No chunk is formatted after this.
    void End() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        formattedOne_.notify_one();
    }
    // A plan or a format threw: neither the writer nor a plan waiting for
    // it may wait for a chunk that will never come, or the pipeline, which
    // ends only once its every step has, would never end.
    void Failed() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
        }
        formattedOne_.notify_one();
        wroteOne_.notify_all();
    }
    void WriterStopped() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            writerStopped_ = true;
        }
        wroteOne_.notify_one();
    }

private:
    bool IsFormatted(size_t k) const {
        return formatted_[k % slots_].load(std::memory_order_acquire) == k + 1;
    }

    const size_t slots_;
    std::unique_ptr<std::atomic<size_t>[]> formatted_;  // k + 1 once chunk k is
    std::atomic<size_t> written_{0};                    // chunks written, in order
    std::mutex mutex_;
    std::condition_variable formattedOne_, wroteOne_;
    bool ended_ = false;          // under mutex_
    bool writerStopped_ = false;  // under mutex_
    bool failed_ = false;         // under mutex_
};

}  // namespace detail
#endif

// plan(Chunk&) answers false to stop at a fault (the chunks planned before it
// are still written); the answer is whether every chunk was planned.
template <typename Chunk, typename Plan, typename Format, typename Write>
bool WriteInChunks(size_t chunks, Plan&& plan, Format&& format, Write&& write) {
    const auto oneByOne = [&] {
        Chunk chunk;
        for (size_t i = 0; i < std::max<size_t>(chunks, 1); ++i) {
            if (chunks != 0 && !plan(chunk)) return false;
            format(chunk);
            write(chunk);
        }
        return true;
    };
    if (chunks <= 1 || kOnOneThread) return oneByOne();
#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
    // The writes, one at a time in order, bound the whole, and the plan,
    // also one at a time, comes close: the writes run on a thread of their
    // own that takes each chunk the moment it is formatted. As the pipeline's
    // last step, a write ended on the thread that then took the freed slot
    // into the next plan, so that plan and write often took turns instead
    // of running side by side. Two chunks per thread keep every thread busy
    // while the oldest waits for its turn.
    const size_t slots =
        std::min(chunks, 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
    std::vector<Chunk> ring(slots);
    detail::ChunkTurns turns(slots);
    std::exception_ptr writeFailed;
    std::thread writer;
    try {
        writer = std::thread([&] {
            try {
                for (size_t k = 0; turns.WaitFormatted(k); ++k) {
                    write(ring[k % slots]);
                    turns.Written(k);
                }
            } catch (...) {
                writeFailed = std::current_exception();
            }
            turns.WriterStopped();
        });
    } catch (const std::system_error&) {
        return oneByOne();
    }
    size_t planned = 0;
    bool failed = false;
    const auto planNext = [&](tbb::flow_control& flow) -> size_t {
        if (planned == chunks || failed || !turns.WaitForSlot(planned)) {
            flow.stop();
            return 0;
        }
        bool filled;
        try {
            filled = plan(ring[planned % slots]);
        } catch (...) {
            turns.Failed();
            throw;
        }
        if (!filled) {
            failed = true;
            flow.stop();
            return 0;
        }
        return planned++;
    };
    const auto formatOne = [&](size_t k) {
        try {
            format(ring[k % slots]);
        } catch (...) {
            turns.Failed();
            throw;
        }
        turns.Formatted(k);
    };
    try {
        // The pipeline holds no more chunks than there are slots, and a
        // slot is filled again only once the writer is past its last chunk.
        tbb::parallel_pipeline(
            slots, tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order, planNext) &
                       tbb::make_filter<size_t, void>(tbb::filter_mode::parallel, formatOne));
    } catch (...) {
        turns.End();
        writer.join();
        throw;
    }
    turns.End();
    writer.join();
    if (writeFailed) std::rethrow_exception(writeFailed);
    return !failed;
#else
    return true;
#endif
}

// body(i) for every i below n, on TBB's threads at once; each i is a piece of
// work fixed by the caller, never by the number of threads.
template <typename Body>
void ForEachInParallel(size_t n, Body&& body) {
#ifdef FERNFALL_CHUNKS_ON_ONE_THREAD
    for (size_t i = 0; i < n; ++i) body(i);
#else
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); });
#endif
}

}  // namespace fernfall::writers
