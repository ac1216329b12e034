// fernfall-bench: every figure is a pair, the library and its floor, measured
// in the same process; bench/report reads them and prints the table.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Every timed call starts from an emptied renderer whose storage then
    // grows again. Kept in the heap, freed blocks serve the next call; handed
    // back to the system, each call would pay fresh page faults, and the
    // figures would measure the kernel as much as either side.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
