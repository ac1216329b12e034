#include "scatter/ScatterPluginApi.h"

#include "frame/platform/Platform.h"

namespace fernfall {

ScatterPluginApi gScatterPluginApi;

namespace {

template <class Function>
bool Resolve(platform::ModuleHandle module, const char* name, std::atomic<Function>& entry) {
    auto address = reinterpret_cast<Function>(platform::FindExport(module, name));
    entry.store(address, std::memory_order_relaxed);
    return address != nullptr;
}

}  // namespace

int ResolveScatterPluginApi() noexcept {
    DllDir& directory = GetCOREInterface()->GetDllDir();
    // The count is read anew on every step: the directory is the host's and
    // is not ours to snapshot.
    int index = 0;
    for (;; ++index) {
        if (index >= directory.Count()) return 0;
        if (platform::WideCompareNoCase(directory[index].GetFileName(), kScatterPluginFileName) ==
            0) {
            break;
        }
    }
    platform::ModuleHandle module = directory[index].GetHandle();

    ScatterPluginApi& api = gScatterPluginApi;
    // Each answer is stored as it comes. Every name of a group is looked up,
    // a missing one included; a group with a missing name ends the lookup,
    // and the next group is not looked at.
    bool found = Resolve(module, "calculateScatterProxy", api.calculateScatterProxy);
    found = Resolve(module, "freeScatterProxy", api.freeScatterProxy) && found;
    found = Resolve(module, "getScatterProxyCount", api.getScatterProxyCount) && found;
    found = Resolve(module, "getScatterProxy", api.getScatterProxy) && found;
    if (!found) return 0;
    found = Resolve(module, "getObjectMeshSample", api.getObjectMeshSample);
    found = Resolve(module, "addObjectMeshSample", api.addObjectMeshSample) && found;
    found = Resolve(module, "deleteObjectMeshSample", api.deleteObjectMeshSample) && found;
    return found ? 1 : 0;
}

}  // namespace fernfall
