// Output formatted in chunks on TBB's threads and written out in order.
//
// `plan` fills the next chunk on one thread at a time, in order: whatever
// depends on what came before is settled there. `format` reads nothing but
// its chunk, so chunks are formatted at once. `write` takes them in order. The
// caller cuts the chunks by count alone, so the bytes never depend on the
// threads. A single chunk starts no threads.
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

// plan(Chunk&) answers false to stop at a fault (the chunks planned before it
// are still written); the answer is whether every chunk was planned.
template <typename Chunk, typename Plan, typename Format, typename Write>
bool WriteInChunks(size_t chunks, Plan&& plan, Format&& format, Write&& write) {
    if (chunks <= 1 || kOnOneThread) {
        Chunk chunk;
        for (size_t i = 0; i < std::max<size_t>(chunks, 1); ++i) {
            if (chunks != 0 && !plan(chunk)) return false;
            format(chunk);
            write(chunk);
        }
        return true;
    }
#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
    // Two chunks per thread keep every thread busy while the oldest waits for
    // its turn. A slot comes round again only once its chunk is written,
    // since the chunks leave in the order they came.
    const size_t tokens = 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    std::vector<Chunk> ring(tokens);
    size_t planned = 0;
    bool failed = false;
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                               [&](tbb::flow_control& flow) -> Chunk* {
                                                   if (planned == chunks || failed) {
                                                       flow.stop();
                                                       return nullptr;
                                                   }
                                                   Chunk* chunk = &ring[planned++ % tokens];
                                                   if (!plan(*chunk)) {
                                                       failed = true;
                                                       flow.stop();
                                                       return nullptr;
                                                   }
                                                   return chunk;
                                               }) &
                    tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                                     [&](Chunk* chunk) {
                                                         format(*chunk);
                                                         return chunk;
                                                     }) &
                    tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order,
                                                   [&](Chunk* chunk) { write(*chunk); }));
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
