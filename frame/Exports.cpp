// Version functions, the renderer's module hand-over and the load notification.
#include "frame/Exports.h"

#include "frame/RendererBinding.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

FERNFALL_EXPORT int FernfallMental_version() { return 1; }

// Both shaders are at version 1: one body, two names (aliased on ELF, and by
// the module definition file on Windows).
#if !defined(_WIN32)
extern "C" __attribute__((visibility("default"), alias("FernfallMental_version"))) int
FernfallTexture_version();
#elif defined(__GNUC__)
// The export comes from the module definition file; this alias is the symbol
// for code that links the objects directly, as the static archive's users do.
// GCC's copy() carries over what the compiler inferred about the body
// (nothrow), which an alias must not claim less of; clang infers nothing of
// the kind and knows no copy().
#if defined(__clang__)
#define FERNFALL_ALIAS_COPY
#else
#define FERNFALL_ALIAS_COPY , copy(FernfallMental_version)
#endif
extern "C" __attribute__((alias("FernfallMental_version") FERNFALL_ALIAS_COPY)) int
FernfallTexture_version();
#endif

FERNFALL_EXPORT void miSetModuleHandle(void* rendererModule) {
    fernfall::SetRendererModule(rendererModule);
}

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    // The library keeps no per-thread state, so thread notifications would
    // only cost every rendering thread a call into us.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
#endif
