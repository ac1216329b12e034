// What every benchmark needs: the stand-in renderer's module, handed to the
// library as the renderer would hand it, and a count of heap allocations.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/Exports.h"
#include "frame/platform/Platform.h"

namespace fernfall::bench {

inline platform::ModuleHandle RendererModule() {
    static platform::ModuleHandle module = [] {
        const std::string path = std::string(FERNFALL_BIN_DIR) + "/FernfallStandinRenderer" +
                                 platform::SharedLibrarySuffix();
        platform::ModuleHandle loaded = platform::LoadModule(path.c_str());
        if (loaded == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), platform::LastLoadError());
            std::exit(1);
        }
        return loaded;
    }();
    return module;
}

inline void HandRendererToLibrary() { miSetModuleHandle(RendererModule()); }

// An export of the renderer's module as a plain function pointer, for the
// floors: the call the library's binding would make, minus the binding.
template <class Function>
Function RendererExport(const char* name) {
    void* address = platform::FindExport(RendererModule(), name);
    if (address == nullptr) {
        std::fprintf(stderr, "the renderer module does not export %s\n", name);
        std::exit(1);
    }
    Function function;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Heap allocations (operator new and the C allocation functions, in every
// module of the process) made while counting is on. The benchmarks run on one
// thread, so one process-wide switch is enough.
namespace detail {
extern std::atomic<bool> gCountingAllocations;
extern std::atomic<uint64_t> gAllocations;
}  // namespace detail

// Counts the allocations of the regions it is started and stopped around,
// summed over all of them.
class AllocationCounter {
public:
    void Start() noexcept {
        startCount_ = detail::gAllocations.load(std::memory_order_relaxed);
        detail::gCountingAllocations.store(true, std::memory_order_relaxed);
    }
    void Stop() noexcept {
        detail::gCountingAllocations.store(false, std::memory_order_relaxed);
        total_ += detail::gAllocations.load(std::memory_order_relaxed) - startCount_;
    }
    uint64_t Total() const noexcept { return total_; }

private:
    uint64_t startCount_ = 0;
    uint64_t total_ = 0;
};

// Allocations of one call of `work`, counted on its own.
template <class Work>
uint64_t CountAllocations(Work&& work) {
    AllocationCounter counter;
    counter.Start();
    work();
    counter.Stop();
    return counter.Total();
}

// Reports allocations as a counter averaged over `perWhat` units (calls,
// copies, triangles).
inline void ReportAllocations(benchmark::State& state, const char* name, double allocations,
                              double perWhat) {
    state.counters[name] = benchmark::Counter(perWhat > 0 ? allocations / perWhat : 0.0);
}

}  // namespace fernfall::bench
