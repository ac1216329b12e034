// ScatterPluginApi: the scatter plug-in's seven entry points, resolved by name
// from the host's loaded "Fernfall.dlo" at the start of every geometry shader
// call.
#pragma once

#include <atomic>

#include "scatter/ScatterRecords.h"

namespace fernfall {

// Each entry is one pointer-sized atomic: a call on another thread that reads
// it while it is rewritten finds the same address either way, since the host
// keeps the module loaded and every lookup stores the same seven answers.
struct ScatterPluginApi {
    std::atomic<CalculateScatterProxyFn> calculateScatterProxy{nullptr};
    std::atomic<FreeScatterProxyFn> freeScatterProxy{nullptr};
    std::atomic<GetScatterProxyCountFn> getScatterProxyCount{nullptr};
    std::atomic<GetScatterProxyFn> getScatterProxy{nullptr};
    std::atomic<GetObjectMeshSampleFn> getObjectMeshSample{nullptr};
    std::atomic<AddObjectMeshSampleFn> addObjectMeshSample{nullptr};
    std::atomic<DeleteObjectMeshSampleFn> deleteObjectMeshSample{nullptr};
};

extern ScatterPluginApi gScatterPluginApi;

inline constexpr const wchar_t kScatterPluginFileName[] = L"Fernfall.dlo";

// 1 when the module was found and all seven entry points resolved; 0 leaves
// the entries resolved so far in this call, and nothing from the table may be
// called then.
int ResolveScatterPluginApi() noexcept;

}  // namespace fernfall
