// The geometry shader: a kept copy with its source in the plug-in's cache, a
// copy the filter drops, per-copy cost as the copies grow, and what the
// cache saves.
//
// The stand-in renderer keeps every instance it is given, so each timed call
// starts from an emptied renderer; the emptying, the new carrier instance and
// the cache seeding happen with the timer paused, for the library and its
// floor alike. The floors include the plug-in's computation of the copies
// (once per call), which no caller of the plug-in can skip: it copies the
// whole copy array, and leaving it out would charge the plug-in's work to
// the library.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/ScatterScene.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::bench {
namespace {

constexpr int64_t kKeptCopies = 10000;
constexpr int32_t kKeptSources = 16;
constexpr int64_t kCachedCopies = 100000;
// With every copy translated, 1e5 copies would take minutes and gigabytes of
// renderer storage: the uncached side builds 1,000 and is compared per copy.
constexpr int64_t kUncachedCopies = 1000;
const std::string kSpider = std::string(FERNFALL_ASSET_DIR) + "/spider/spider.obj";

ScatterSceneOptions KeptOptions(int64_t copies) {
    ScatterSceneOptions options;
    options.copyCount = copies;
    options.sourceIdentifier = ScatterScene::kFilterNumber;
    options.sourceCount = kKeptSources;
    return options;
}

// Runs `call` once per iteration on a freshly prepared scene and reports the
// time and the allocations per copy.
template <class Call>
void RunCalls(benchmark::State& state, ScatterScene& scene, bool warmCache, Call call) {
    // One call ahead brings the stand-ins' containers to the sizes every
    // later call of this size finds them at.
    scene.PrepareCall(warmCache);
    call();
    AllocationCounter allocations;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        scene.PrepareCall(warmCache);
        state.ResumeTiming();
        allocations.Start();
        ok = call() && ok;
        allocations.Stop();
    }
    // The timer stopped with the loop.
    const char* problem = ok ? scene.CheckKeptCall() : "the call failed";
    if (*problem != '\0') state.SkipWithError(problem);
    state.SetItemsProcessed(state.iterations() * scene.CopyCount());
    ReportAllocations(state, "allocs_per_copy", static_cast<double>(allocations.Total()),
                      static_cast<double>(state.iterations() * scene.CopyCount()));
}

// The library's calls of the warm-cache shader, and the allocations it makes
// beyond its floor's direct calls: one more call each way, counted in the
// same steady state (each right after a call of the same size). Counted up
// to 1e5 copies; beyond, the two extra calls would take longer than the
// figure itself.
void RunLibraryKept(benchmark::State& state, ScatterScene& scene) {
    RunCalls(state, scene, true, [&] { return scene.CallLibrary() == miTRUE; });
    if (scene.CopyCount() > 100000) return;
    scene.PrepareCall(true);
    const uint64_t library = CountAllocations([&] { scene.CallLibrary(); });
    scene.PrepareCall(true);
    const uint64_t floor = CountAllocations([&] { scene.CallFloorKept(); });
    scene.PrepareCall(true);
    ReportAllocations(state, "allocs_own_per_copy",
                      static_cast<double>(library) - static_cast<double>(floor),
                      static_cast<double>(scene.CopyCount()));
}

void RunFloorKept(benchmark::State& state, ScatterScene& scene) {
    RunCalls(state, scene, true, [&] {
        scene.CallFloorKept();
        return true;
    });
}

void BM_KeptCopy_library(benchmark::State& state) {
    ScatterScene scene(KeptOptions(kKeptCopies));
    RunLibraryKept(state, scene);
}

void BM_KeptCopy_floor(benchmark::State& state) {
    ScatterScene scene(KeptOptions(kKeptCopies));
    RunFloorKept(state, scene);
}

ScatterSceneOptions FilteredOptions() {
    ScatterSceneOptions options = KeptOptions(kKeptCopies);
    options.sourceIdentifier = ScatterScene::kFilterNumber + 1;
    return options;
}

// Nothing reaches the renderer, so nothing needs emptying between calls.
template <class Call>
void RunFiltered(benchmark::State& state, Call call) {
    AllocationCounter allocations;
    for (auto _ : state) {
        allocations.Start();
        call();
        allocations.Stop();
    }
    state.SetItemsProcessed(state.iterations() * kKeptCopies);
    ReportAllocations(state, "allocs_per_call", static_cast<double>(allocations.Total()),
                      static_cast<double>(state.iterations()));
}

void BM_FilteredCopy_library(benchmark::State& state) {
    ScatterScene scene(FilteredOptions());
    scene.PrepareCall(false);
    bool ok = true;
    RunFiltered(state, [&] { ok = scene.CallLibrary() == miTRUE && ok; });
    if (!ok || standin::InstanceCount() != 0) state.SkipWithError("a filtered copy was built");
}

void BM_FilteredCopy_floor(benchmark::State& state) {
    ScatterScene scene(FilteredOptions());
    scene.PrepareCall(false);
    int64_t kept = 0;
    RunFiltered(state, [&] { kept += scene.CallFloorFiltered(); });
    if (kept != 0) state.SkipWithError("a copy passed the filter");
}

void BM_Scaling_library(benchmark::State& state) {
    ScatterScene scene(KeptOptions(state.range(0)));
    RunLibraryKept(state, scene);
}

// The floor at the same sizes: how much of the growth per copy is the
// stand-ins' own (their storage outgrowing the caches).
void BM_Scaling_floor(benchmark::State& state) {
    ScatterScene scene(KeptOptions(state.range(0)));
    RunFloorKept(state, scene);
}

ScatterSceneOptions CachingOptions(int64_t copies, bool distinctKeys) {
    ScatterSceneOptions options;
    options.copyCount = copies;
    options.sourceIdentifier = ScatterScene::kFilterNumber;
    options.sourceCount = 1;
    options.distinctKeys = distinctKeys;
    options.sourceMeshFile = kSpider.c_str();
    options.carrierMaterials = 4;
    return options;
}

// Every call starts with an empty cache: the first copy is translated and
// every later one finds its entry.
void BM_Caching_library(benchmark::State& state) {
    ScatterScene scene(CachingOptions(kCachedCopies, false));
    RunCalls(state, scene, false, [&] { return scene.CallLibrary() == miTRUE; });
    if (standin::ObjectCount() != 1) state.SkipWithError("not exactly one translation");
    state.counters["translations_per_call"] = 1;
}

// A key of its own for every copy: every lookup misses and every copy is
// translated.
void BM_Caching_floor(benchmark::State& state) {
    ScatterScene scene(CachingOptions(kUncachedCopies, true));
    RunCalls(state, scene, false, [&] { return scene.CallLibrary() == miTRUE; });
    if (standin::ObjectCount() != static_cast<size_t>(kUncachedCopies))
        state.SkipWithError("not every copy was translated");
    state.counters["translations_per_call"] = static_cast<double>(kUncachedCopies);
}

BENCHMARK(BM_KeptCopy_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptCopy_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredCopy_library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilteredCopy_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Caching_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Caching_floor)->Unit(benchmark::kMillisecond);

// Sizes from FERNFALL_BENCH_SCALING_SIZES (comma-separated copy counts),
// 1e3 to 1e5 when it is not set.
const int kScalingRegistered = [] {
    std::vector<int64_t> sizes;
    if (const char* text = std::getenv("FERNFALL_BENCH_SCALING_SIZES")) {
        for (const char* p = text; *p != '\0';) {
            char* end = nullptr;
            const long long value = std::strtoll(p, &end, 10);
            if (end == p) {
                ++p;
                continue;
            }
            if (value > 0 && value <= INT32_MAX) sizes.push_back(value);
            p = end;
        }
    }
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    for (auto* scaling : {benchmark::RegisterBenchmark("BM_Scaling_library", BM_Scaling_library),
                          benchmark::RegisterBenchmark("BM_Scaling_floor", BM_Scaling_floor)}) {
        for (int64_t n : sizes) scaling->Arg(n);
        scaling->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
}  // namespace fernfall::bench
