// One libFuzzer program per driver: FERNFALL_FUZZ_DRIVER names it. A finding
// aborts, so that libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/FuzzDrivers.h"

#if defined(FERNFALL_FUZZ_MESH_FILES)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The search must see the importer's branches; -fork contains its crashes.
    fernfall::fuzz::gMeshFilesInProcess = true;
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fernfall::fuzz::Finding finding = FERNFALL_FUZZ_DRIVER(data, size);
    if (!finding.empty()) {
        std::fprintf(stderr, "\n==== finding: %s\n", finding.c_str());
        std::abort();
    }
    return 0;
}
