// The library's exported entry points, under their plain C names.
#pragma once

#include "frame/RendererTypes.h"

#if defined(_WIN32)
// Gives the renderer its C-linkage way in: shader calls taking a result pointer, the call's state
// and a parameter block, version queries answered by one shared body, and the hand-over of the
// module handle through which renderer operations are looked up.
#define FERNFALL_EXPORT extern "C" __declspec(dllexport)
#else
#define FERNFALL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FERNFALL_EXPORT miBoolean FernfallMental(miTag* result, miState* state, void* parameters);
FERNFALL_EXPORT miBoolean FernfallMask(miColor* result, miState* state, void* parameters);
FERNFALL_EXPORT miBoolean FernfallTexture(miColor* result, miState* state, void* parameters);
FERNFALL_EXPORT int FernfallMental_version();
FERNFALL_EXPORT int FernfallTexture_version();
FERNFALL_EXPORT void miSetModuleHandle(void* rendererModule);
