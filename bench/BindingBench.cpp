// binding call: one renderer operation through RendererBinding against the
// same operation through a plain function pointer.
#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "frame/RendererBinding.h"

namespace fernfall::bench {
namespace {

void BM_BindingCall_library(benchmark::State& state) {
    HandRendererToLibrary();
    miMatrix matrix;
    for (auto _ : state) {
        mi::mi_matrix_ident(matrix);
        benchmark::DoNotOptimize(matrix);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BindingCall_floor(benchmark::State& state) {
    HandRendererToLibrary();
    using Ident = void (*)(miScalar*);
    // Through a volatile slot, so the compiler cannot see the target and
    // inline it: the library's entry cannot be seen through either.
    Ident volatile direct =
        reinterpret_cast<Ident>(platform::FindExport(RendererModule(), "mi_matrix_ident"));
    miMatrix matrix;
    for (auto _ : state) {
        direct(matrix);
        benchmark::DoNotOptimize(matrix);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BindingCall_library);
BENCHMARK(BM_BindingCall_floor);

}  // namespace
}  // namespace fernfall::bench
