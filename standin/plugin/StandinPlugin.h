// The stand-in scatter plug-in (Fernfall.dlo) as tests and tools drive it:
// its cache entry, its call log and its control exports, all prefixed
// `standinPlugin`, reached through one table of function pointers that
// LoadStandinPlugin fills from a loaded module.
//
// Nothing that owns memory crosses the module boundary: records are plain and
// pinned below, the log is read one event at a time into the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/RendererTypes.h"
#include "frame/platform/Platform.h"
#include "host/Host.h"
#include "scatter/ScatterRecords.h"

namespace fernfall::standin {

// One entry of the plug-in's cache, keyed by (sampleKey, sampleSubkey). Its
// address stays valid until the cache is cleared.
struct ObjectMeshSample {
    uint64_t sampleKey;
    uint32_t sampleSubkey;
    uint32_t writes;  // addObjectMeshSample calls (and seedings) that set it
    Point3 boxMin;    // copy of the box of the last addObjectMeshSample
    Point3 boxMax;
    float sampleValue;  // the float of the last addObjectMeshSample
    uint32_t reserved0;
    miTag itemTag;  // the tag of the last addObjectMeshSample
    uint32_t reserved1;
};

static_assert(sizeof(ObjectMeshSample) == 56);
static_assert(offsetof(ObjectMeshSample, sampleValue) ==
              offsetof(fernfall::ObjectMeshSampleView, sampleValue));
static_assert(offsetof(ObjectMeshSample, itemTag) ==
              offsetof(fernfall::ObjectMeshSampleView, itemTag));
static_assert(offsetof(ObjectMeshSample, boxMin) == 16 && offsetof(ObjectMeshSample, boxMax) == 28);

// The seven entry points, as the call log counts them.
enum StandinPluginEntry : int32_t {
    kCalculateScatterProxy = 0,
    kFreeScatterProxy = 1,
    kGetScatterProxyCount = 2,
    kGetScatterProxy = 3,
    kGetObjectMeshSample = 4,
    kAddObjectMeshSample = 5,
    kDeleteObjectMeshSample = 6,
    kStandinPluginEntryCount = 7,
};

// One call of an entry point, in call order. Fields that the entry point has
// no argument for are 0.
struct StandinPluginEvent {
    int32_t entry;          // a StandinPluginEntry
    TimeValue time;         // calculateScatterProxy: its time
    uint64_t sampleKey;     // getObjectMeshSample: the keys asked for;
    uint32_t sampleSubkey;  // addObjectMeshSample: the keys of its record
    miTag tag;              // addObjectMeshSample
    float sampleValue;      // addObjectMeshSample
    int32_t count;          // getScatterProxyCount: its answer
    const void* record;     // addObjectMeshSample: the record address
    const void* box;        // addObjectMeshSample: the box address
    const void* result;     // getObjectMeshSample, getScatterProxy: the answer
};

static_assert(sizeof(StandinPluginEvent) == 56 && offsetof(StandinPluginEvent, sampleKey) == 8 &&
              offsetof(StandinPluginEvent, sampleSubkey) == 16 &&
              offsetof(StandinPluginEvent, tag) == 20 &&
              offsetof(StandinPluginEvent, sampleValue) == 24 &&
              offsetof(StandinPluginEvent, count) == 28 &&
              offsetof(StandinPluginEvent, record) == 32 &&
              offsetof(StandinPluginEvent, box) == 40 &&
              offsetof(StandinPluginEvent, result) == 48);

// The log keeps this many events; later ones are only counted (per entry
// point and as dropped), so logging never allocates during a call.
inline constexpr int64_t kStandinPluginLogCapacity = 1 << 16;

// Why the last calculateScatterProxy (or a cache write) could not do its
// work. The seven entry points have no way to say so, and answering no copies
// would pass for an empty frame: the builder asks here after every call.
enum StandinPluginFailureKind : int32_t {
    kPluginFailureNone = 0,
    kPluginFailureOutOfMemory = 1,  // the copies (or a cache entry) could not be allocated
    kPluginFailureSurfaceArea = 2,  // a scatter's surface has an area that is not finite
};

struct StandinPluginFailure {
    int32_t kind;     // a StandinPluginFailureKind
    int32_t scatter;  // the scatter definition at fault; -1 when none applies
    int64_t copies;   // kPluginFailureOutOfMemory: the copies it could not hold
};

static_assert(sizeof(StandinPluginFailure) == 16 && offsetof(StandinPluginFailure, scatter) == 4 &&
              offsetof(StandinPluginFailure, copies) == 8);

// Identities of the modules built from the plug-in's source.
inline constexpr int32_t kPluginIdentityMain = 1;
inline constexpr int32_t kPluginIdentityCopy = 2;
inline constexpr int32_t kPluginIdentityWithoutDelete = 3;
inline constexpr int32_t kPluginIdentityWithoutFree = 4;
inline constexpr int32_t kPluginIdentityWithoutGetProxy = 5;

// What standinPluginSetCallTrace reports to: "plugin" as the module and the
// entry point's name as the operation, on the calling thread.
using PluginCallTrace = void (*)(void* context, const char* module, const char* operation);

struct StandinPluginApi {
    // The seven entry points; null where the module does not export one.
    CalculateScatterProxyFn calculateScatterProxy;
    FreeScatterProxyFn freeScatterProxy;
    GetScatterProxyCountFn getScatterProxyCount;
    GetScatterProxyFn getScatterProxy;
    GetObjectMeshSampleFn getObjectMeshSample;
    AddObjectMeshSampleFn addObjectMeshSample;
    DeleteObjectMeshSampleFn deleteObjectMeshSample;

    // standinPluginIdentity: which module this is (kPluginIdentity...).
    int32_t (*identity)();
    // standinPluginReset: no copies, distribution mode, no count override,
    // empty cache and log, no call trace.
    void (*reset)();
    // standinPluginSetCopies: from the next calculateScatterProxy on, the
    // copies are these records (copied now), whatever the scene holds.
    void (*setCopies)(const fernfall::ScatterProxy* records, int32_t count);
    // standinPluginUseDistribution: from the next calculateScatterProxy on,
    // the copies are distributed over the host scene's scatter definitions.
    void (*useDistribution)();
    // standinPluginOverrideCount: getScatterProxyCount answers `count`
    // instead of the array's size while `enabled` is non-zero (for counts
    // of 0 or below; a larger one would send callers past the array).
    void (*overrideCount)(int32_t enabled, int32_t count);
    // standinPluginSeedCache: makes or overwrites the entry of the keys.
    void (*seedCache)(uint64_t sampleKey, uint32_t sampleSubkey, miTag tag, float sampleValue);
    // standinPluginClearCache: removes every entry.
    void (*clearCache)();
    // standinPluginCacheSize: the number of entries.
    int32_t (*cacheSize)();
    // standinPluginClearLog: forgets the events and zeroes the counts.
    void (*clearLog)();
    // standinPluginCallCount: calls of one entry point since the log was cleared.
    int64_t (*callCount)(int32_t entry);
    // standinPluginEventCount: events kept (at most kStandinPluginLogCapacity).
    int64_t (*eventCount)();
    // standinPluginEventAt: copies event `index` into `event`; 0 when there
    // is no such event.
    int32_t (*eventAt)(int64_t index, StandinPluginEvent* event);
    // standinPluginDroppedEvents: calls counted but not kept in the log.
    int64_t (*droppedEvents)();
    // standinPluginSetCallTrace: while set, every entry point reports itself
    // to `trace` when called; null switches it off. Set it while nothing runs.
    void (*setCallTrace)(PluginCallTrace trace, void* context);
    // standinPluginFailure: what went wrong since the last calculateScatterProxy
    // began (or the last reset), copied into `failure`; its kind is
    // kPluginFailureNone when nothing did.
    void (*failure)(StandinPluginFailure* failure);
};

namespace detail {
template <typename F>
bool ResolvePluginExport(platform::ModuleHandle module, const char* name, F& function) noexcept {
    static_assert(sizeof(F) == sizeof(void*));
    void* address = platform::FindExport(module, name);
    std::memcpy(&function, &address, sizeof function);
    return address != nullptr;
}
}  // namespace detail

// Fills `api` from a loaded plug-in module. True when every control export
// was found; entry points that the module lacks are left null either way.
inline bool LoadStandinPlugin(platform::ModuleHandle module, StandinPluginApi& api) noexcept {
    using detail::ResolvePluginExport;
    api = StandinPluginApi{};
    ResolvePluginExport(module, "calculateScatterProxy", api.calculateScatterProxy);
    ResolvePluginExport(module, "freeScatterProxy", api.freeScatterProxy);
    ResolvePluginExport(module, "getScatterProxyCount", api.getScatterProxyCount);
    ResolvePluginExport(module, "getScatterProxy", api.getScatterProxy);
    ResolvePluginExport(module, "getObjectMeshSample", api.getObjectMeshSample);
    ResolvePluginExport(module, "addObjectMeshSample", api.addObjectMeshSample);
    ResolvePluginExport(module, "deleteObjectMeshSample", api.deleteObjectMeshSample);
    bool all = true;
    all &= ResolvePluginExport(module, "standinPluginIdentity", api.identity);
    all &= ResolvePluginExport(module, "standinPluginReset", api.reset);
    all &= ResolvePluginExport(module, "standinPluginSetCopies", api.setCopies);
    all &= ResolvePluginExport(module, "standinPluginUseDistribution", api.useDistribution);
    all &= ResolvePluginExport(module, "standinPluginOverrideCount", api.overrideCount);
    all &= ResolvePluginExport(module, "standinPluginSeedCache", api.seedCache);
    all &= ResolvePluginExport(module, "standinPluginClearCache", api.clearCache);
    all &= ResolvePluginExport(module, "standinPluginCacheSize", api.cacheSize);
    all &= ResolvePluginExport(module, "standinPluginClearLog", api.clearLog);
    all &= ResolvePluginExport(module, "standinPluginCallCount", api.callCount);
    all &= ResolvePluginExport(module, "standinPluginEventCount", api.eventCount);
    all &= ResolvePluginExport(module, "standinPluginEventAt", api.eventAt);
    all &= ResolvePluginExport(module, "standinPluginDroppedEvents", api.droppedEvents);
    all &= ResolvePluginExport(module, "standinPluginSetCallTrace", api.setCallTrace);
    all &= ResolvePluginExport(module, "standinPluginFailure", api.failure);
    return all;
}

}  // namespace fernfall::standin
