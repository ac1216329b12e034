// The stand-in scatter plug-in: computes the scattered copies of a frame over
// the host scene's scatter definitions (or hands out copies a test set), and
// keeps the cache of translated sources that the library fills.
//
// Built several times: FERNFALL_PLUGIN_IDENTITY tells the modules apart, and
// FERNFALL_PLUGIN_WITHOUT_DELETE / _WITHOUT_FREE / _WITHOUT_GET_PROXY leave
// one entry point out, for the library's lookup tests.
//
// The library calls the entry points from one thread at a time, so the state
// below takes no lock.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "scatter/ScatterRecords.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"

#if !defined(FERNFALL_PLUGIN_IDENTITY)
#define FERNFALL_PLUGIN_IDENTITY 1
#endif

#if defined(_WIN32)
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using fernfall::ScatterProxy;
using fernfall::standin::ObjectMeshSample;
using fernfall::standin::StandinPluginEvent;

struct CacheKey {
    uint64_t key;
    uint32_t subkey;
    bool operator==(const CacheKey& other) const noexcept {
        return key == other.key && subkey == other.subkey;
    }
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        // splitmix64's finaliser over both keys: cheap and well spread.
        uint64_t x = k.key ^ (static_cast<uint64_t>(k.subkey) * 0x9e3779b97f4a7c15u);
        x = (x ^ (x >> 30u)) * 0xbf58476d1ce4e5b9u;
        x = (x ^ (x >> 27u)) * 0x94d049bb133111ebu;
        return static_cast<size_t>(x ^ (x >> 31u));
    }
};

struct PluginState {
    PluginState() {
        log.reserve(static_cast<size_t>(fernfall::standin::kStandinPluginLogCapacity));
    }

    std::vector<ScatterProxy> published;  // what getScatterProxy hands out
    std::vector<ScatterProxy> pending;    // copies a test set
    bool direct = false;
    bool countOverridden = false;
    int32_t overriddenCount = 0;
    // Node-based: an entry keeps its address while others come and go.
    std::unordered_map<CacheKey, ObjectMeshSample, CacheKeyHash> cache;
    // The last entry found: copies of one source come in runs, and an entry
    // keeps its address until the cache is emptied, which forgets it.
    CacheKey lastKey{};
    ObjectMeshSample* lastEntry = nullptr;
    std::atomic<int64_t> calls[fernfall::standin::kStandinPluginEntryCount] = {};
    std::vector<StandinPluginEvent> log;
    int64_t dropped = 0;
    std::vector<float> areas;  // scratch of the surface distribution
    fernfall::standin::StandinPluginFailure failure{};
};

PluginState& State() {
    static PluginState state;
    return state;
}

// The call trace: off unless a test sets it.
std::atomic<fernfall::standin::PluginCallTrace> gCallTrace{nullptr};
void* gCallTraceContext = nullptr;

constexpr const char* kEntryNames[fernfall::standin::kStandinPluginEntryCount] = {
    "calculateScatterProxy", "freeScatterProxy",    "getScatterProxyCount",  "getScatterProxy",
    "getObjectMeshSample",   "addObjectMeshSample", "deleteObjectMeshSample"};

// Every entry point logs itself before it calls anything outside this
// module, so this is also where it reports to the call trace.
StandinPluginEvent& Log(fernfall::standin::StandinPluginEntry entry) {
    static StandinPluginEvent discarded;
    if (const auto trace = gCallTrace.load(std::memory_order_relaxed)) [[unlikely]]
        trace(gCallTraceContext, "plugin", kEntryNames[entry]);
    PluginState& s = State();
    // One caller at a time (above): a plain add, not a locked one, on a path
    // taken once per copy; the counts are atomic for a reader elsewhere.
    std::atomic<int64_t>& calls = s.calls[entry];
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (s.log.size() == s.log.capacity()) {
        ++s.dropped;
        discarded = StandinPluginEvent{};
        return discarded;
    }
    s.log.push_back(StandinPluginEvent{});
    s.log.back().entry = entry;
    return s.log.back();
}

float Between(RandGenerator& random, float lo, float hi) noexcept {
    return lo + (hi - lo) * random.Rand01();
}

// Points of a surface mesh picked uniformly by area: a triangle in
// proportion to its area, then a uniform point inside it.
class SurfaceSampler {
public:
    SurfaceSampler(const Mesh& mesh, std::vector<float>& cumulative)
        : mesh_(mesh), cumulative_(cumulative) {
        cumulative_.clear();
        double total = 0.0;
        for (int f = 0; f < mesh.numFaces; ++f) {
            const Face& face = mesh.faces[f];
            const Point3& a = mesh.verts[face.v[0]];
            const Point3& b = mesh.verts[face.v[1]];
            const Point3& c = mesh.verts[face.v[2]];
            const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
            const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
            const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
            total += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
            cumulative_.push_back(static_cast<float>(total));
        }
        total_ = static_cast<float>(total);
    }

    bool Usable() const noexcept { return total_ > 0.0f && std::isfinite(total_); }
    bool AreaFinite() const noexcept { return std::isfinite(total_); }

    struct Place {
        Point3 position;
        int face;
        float weights[3];  // of the face's corners
    };

    Place Pick(RandGenerator& random) const noexcept {
        const float target = random.Rand01() * total_;
        // The first triangle whose running total passes the target; a
        // triangle without area never does.
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), target);
        const size_t f =
            std::min(static_cast<size_t>(it - cumulative_.begin()), cumulative_.size() - 1);
        const Face& face = mesh_.faces[f];
        const Point3& a = mesh_.verts[face.v[0]];
        const Point3& b = mesh_.verts[face.v[1]];
        const Point3& c = mesh_.verts[face.v[2]];
        const float r = std::sqrt(random.Rand01());
        const float s = random.Rand01();
        const float wa = 1.0f - r, wb = r * (1.0f - s), wc = r * s;
        return {{wa * a.x + wb * b.x + wc * c.x, wa * a.y + wb * b.y + wc * c.y,
                 wa * a.z + wb * b.z + wc * c.z},
                static_cast<int>(f),
                {wa, wb, wc}};
    }

private:
    const Mesh& mesh_;
    std::vector<float>& cumulative_;
    float total_ = 0.0f;
};

// The surface normal where a copy stands: its face's corner normals, as the
// host completes them, weighted as the copy's position is. +Z where they
// cancel out or are not there.
Point3 NormalAt(MeshNormalSpec* normals, const SurfaceSampler::Place& place) noexcept {
    double n[3] = {0, 0, 0};
    if (normals != nullptr) {
        for (int c = 0; c < 3; ++c) {
            const int index = normals->GetNormalIndex(place.face, c);
            if (index < 0 || index >= normals->numNormals) return {0, 0, 1};
            const Point3& q = normals->normals[index];
            n[0] += double{place.weights[c]} * q.x;
            n[1] += double{place.weights[c]} * q.y;
            n[2] += double{place.weights[c]} * q.z;
        }
    }
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 1e-12) || !std::isfinite(length)) return {0, 0, 1};
    return {static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
            static_cast<float>(n[2] / length)};
}

// The rows of a copy whose Z lies along the unit normal `n`: the upright
// rows (c, s, 0), (-s, c, 0), (0, 0, scale) carried by the shortest turn that
// takes +Z to n. With n = +Z that turn is no turn, and the rows are the
// upright ones exactly.
void AlignRows(const Point3& n, float c, float s, float scale, float rows[9]) noexcept {
    if (n.x == 0.0f && n.y == 0.0f && n.z > 0.0f) {
        const float upright[9] = {c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, scale};
        std::memcpy(rows, upright, sizeof upright);
        return;
    }
    double turn[3][3];  // column-vector: turn * (0, 0, 1) = n
    if (n.z <= -1.0f) {
        // Straight down: a half turn about X.
        const double half[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
        std::memcpy(turn, half, sizeof turn);
    } else {
        // Rodrigues about v = Z x n; 1 - k v.v = n.z, and k v v stays bounded
        // as n nears -Z since v.v = (1 - n.z)(1 + n.z).
        const double vx = -double{n.y}, vy = n.x, k = 1.0 / (1.0 + n.z);
        const double t[3][3] = {{1 - k * vy * vy, k * vx * vy, vy},
                                {k * vx * vy, 1 - k * vx * vx, -vx},
                                {-vy, vx, n.z}};
        std::memcpy(turn, t, sizeof turn);
    }
    const double upright[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, scale}};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            rows[3 * r + k] =
                static_cast<float>(turn[k][0] * upright[r][0] + turn[k][1] * upright[r][1] +
                                   turn[k][2] * upright[r][2]);
}

// Copies of one scatter, appended to `out`. A surface that has no triangle
// with area at time t gets no copies; one whose area is not finite cannot be
// sampled at all, which is answered as kPluginFailureSurfaceArea.
// `weightSums` null: every source equally likely.
int32_t Distribute(const fernfall::standin::ScatterInfo& info, const double* weightSums,
                   TimeValue t, std::vector<ScatterProxy>& out) {
    const fernfall::standin::ScatterDesc& desc = info.desc;
    if (info.numSources <= 0 || desc.count <= 0) return fernfall::standin::kPluginFailureNone;

    Object* surfaceObject = nullptr;
    Object* surfaceMesh = nullptr;
    if (desc.surface != nullptr) {
        surfaceObject = desc.surface->EvalWorldState(t, 1).obj;
        if (surfaceObject == nullptr) return fernfall::standin::kPluginFailureNone;
        surfaceMesh = surfaceObject->ConvertToType(t, triObjectClassID);
        if (surfaceMesh == nullptr) return fernfall::standin::kPluginFailureNone;
    }
    struct Release {
        Object* object;
        Object* converted;
        ~Release() {
            if (converted != nullptr && converted != object) converted->DeleteThis();
        }
    } release{surfaceObject, surfaceMesh};

    std::vector<float>& areas = State().areas;
    const Mesh* mesh =
        surfaceMesh != nullptr ? &static_cast<TriObject*>(surfaceMesh)->GetMesh() : nullptr;
    std::optional<SurfaceSampler> sampler;
    if (mesh != nullptr) {
        sampler.emplace(*mesh, areas);
        if (!sampler->AreaFinite()) return fernfall::standin::kPluginFailureSurfaceArea;
        if (!sampler->Usable()) return fernfall::standin::kPluginFailureNone;
    }
    MeshNormalSpec* normals = nullptr;
    if (mesh != nullptr && desc.align == 1) {
        Mesh& surface = static_cast<TriObject*>(surfaceMesh)->GetMesh();
        surface.SpecifyNormals();
        normals = surface.GetSpecifiedNormals();
        if (normals != nullptr) {
            normals->SetParent(&surface);
            if (normals->CheckNormals() == 0) normals = nullptr;
        }
    }

    RandGenerator random;
    random.srand(desc.seed);
    for (int32_t i = 0; i < desc.count; ++i) {
        int32_t which;
        if (weightSums == nullptr) {
            const float pick = random.Rand01() * static_cast<float>(info.numSources);
            which = std::min(static_cast<int32_t>(pick), info.numSources - 1);
        } else {
            // The same one draw per pick, so the rest of the stream stays put.
            const double target =
                static_cast<double>(random.Rand01()) * weightSums[info.numSources - 1];
            const double* past = std::upper_bound(weightSums, weightSums + info.numSources, target);
            which = std::min(static_cast<int32_t>(past - weightSums), info.numSources - 1);
        }
        INode* source = info.sources[which];

        Point3 position;
        Point3 up{0, 0, 1};
        if (sampler) {
            const SurfaceSampler::Place place = sampler->Pick(random);
            position = place.position;
            if (desc.align == 1) up = NormalAt(normals, place);
        } else {
            const float u = random.Rand01(), v = random.Rand01();
            position = {desc.centerX + (u - 0.5f) * desc.width,
                        desc.centerY + (v - 0.5f) * desc.length, desc.height};
        }
        const float angle = Between(random, desc.rotationMin, desc.rotationMax);
        const float scale = Between(random, desc.scaleMin, desc.scaleMax);
        const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;

        ScatterProxy copy{};
        float rows[12];
        AlignRows(up, c, s, scale, rows);
        rows[9] = position.x;
        rows[10] = position.y;
        rows[11] = position.z;
        std::memcpy(copy.transform, rows, sizeof rows);
        copy.sourceNode = source;
        // Copies of one source share one translation.
        copy.sampleKey = source->GetHandle();
        copy.sampleSubkey = 0;
        out.push_back(copy);
    }
    return fernfall::standin::kPluginFailureNone;
}

}  // namespace

// --- The seven entry points

PLUGIN_EXPORT void calculateScatterProxy(TimeValue t) {
    Log(fernfall::standin::kCalculateScatterProxy).time = t;
    PluginState& s = State();
    s.failure = {fernfall::standin::kPluginFailureNone, -1, 0};
    int64_t wanted = 0;
    int32_t at = -1;
    try {
        if (s.direct) {
            wanted = static_cast<int64_t>(s.pending.size());
            s.published = s.pending;
            return;
        }
        s.published.clear();
        const int32_t scatters = fernfall::standin::ScatterCount();
        // The whole frame at once, so running out shows here and not after
        // half the copies were placed.
        for (int32_t i = 0; i < scatters; ++i)
            if (const auto* info = fernfall::standin::ScatterAt(i))
                wanted += std::max<int64_t>(info->desc.count, 0);
        s.published.reserve(static_cast<size_t>(wanted));
        for (int32_t i = 0; i < scatters; ++i) {
            at = i;
            if (const auto* info = fernfall::standin::ScatterAt(i)) {
                const int32_t failed =
                    Distribute(*info, fernfall::standin::ScatterWeightSums(i), t, s.published);
                if (failed != fernfall::standin::kPluginFailureNone) {
                    s.failure = {failed, i, 0};
                    s.published.clear();
                    return;
                }
            }
        }
    } catch (...) {
        // Out of memory: no copies, and the failure kept for whoever asks,
        // since no entry point can carry it and none may throw.
        std::vector<ScatterProxy>().swap(s.published);
        s.failure = {fernfall::standin::kPluginFailureOutOfMemory, at, wanted};
    }
}

#if !defined(FERNFALL_PLUGIN_WITHOUT_FREE)
// Releases the copy array.
PLUGIN_EXPORT void freeScatterProxy() {
    Log(fernfall::standin::kFreeScatterProxy);
    std::vector<ScatterProxy>().swap(State().published);
}
#endif

PLUGIN_EXPORT int32_t getScatterProxyCount() {
    const PluginState& s = State();
    const int32_t count =
        s.countOverridden ? s.overriddenCount : static_cast<int32_t>(s.published.size());
    Log(fernfall::standin::kGetScatterProxyCount).count = count;
    return count;
}

#if !defined(FERNFALL_PLUGIN_WITHOUT_GET_PROXY)
PLUGIN_EXPORT ScatterProxy* getScatterProxy() {
    PluginState& s = State();
    ScatterProxy* first = s.published.empty() ? nullptr : s.published.data();
    Log(fernfall::standin::kGetScatterProxy).result = first;
    return first;
}
#endif

PLUGIN_EXPORT void* getObjectMeshSample(uint64_t sampleKey, uint32_t sampleSubkey) {
    PluginState& s = State();
    const CacheKey key{sampleKey, sampleSubkey};
    void* entry = nullptr;
    if (s.lastEntry != nullptr && s.lastKey == key) {
        entry = s.lastEntry;
    } else if (const auto it = s.cache.find(key); it != s.cache.end()) {
        s.lastKey = key;
        s.lastEntry = &it->second;
        entry = s.lastEntry;
    }
    StandinPluginEvent& event = Log(fernfall::standin::kGetObjectMeshSample);
    event.sampleKey = sampleKey;
    event.sampleSubkey = sampleSubkey;
    event.result = entry;
    return entry;
}

PLUGIN_EXPORT void addObjectMeshSample(ScatterProxy* record, miTag tag, Box3* box,
                                       float sampleValue) {
    StandinPluginEvent& event = Log(fernfall::standin::kAddObjectMeshSample);
    event.record = record;
    event.tag = tag;
    event.box = box;
    event.sampleValue = sampleValue;
    if (record == nullptr) return;  // no keys to file it under
    event.sampleKey = record->sampleKey;
    event.sampleSubkey = record->sampleSubkey;
    ObjectMeshSample* found = nullptr;
    try {
        found = &State().cache[CacheKey{record->sampleKey, record->sampleSubkey}];
    } catch (...) {
        State().failure = {fernfall::standin::kPluginFailureOutOfMemory, -1, 0};
        return;
    }
    ObjectMeshSample& entry = *found;
    entry.sampleKey = record->sampleKey;
    entry.sampleSubkey = record->sampleSubkey;
    ++entry.writes;
    entry.itemTag = tag;
    entry.sampleValue = sampleValue;
    // The box lives in the caller's frame: keep a copy.
    if (box != nullptr) {
        entry.boxMin = box->pmin;
        entry.boxMax = box->pmax;
    }
}

PLUGIN_EXPORT void standinPluginClearCache();

#if !defined(FERNFALL_PLUGIN_WITHOUT_DELETE)
// Empties the cache.
PLUGIN_EXPORT void deleteObjectMeshSample() {
    Log(fernfall::standin::kDeleteObjectMeshSample);
    standinPluginClearCache();
}
#endif

static_assert(std::is_same_v<decltype(&calculateScatterProxy), CalculateScatterProxyFn>);
static_assert(std::is_same_v<decltype(&getScatterProxyCount), GetScatterProxyCountFn>);
static_assert(std::is_same_v<decltype(&getObjectMeshSample), GetObjectMeshSampleFn>);
static_assert(std::is_same_v<decltype(&addObjectMeshSample), AddObjectMeshSampleFn>);
#if !defined(FERNFALL_PLUGIN_WITHOUT_FREE)
static_assert(std::is_same_v<decltype(&freeScatterProxy), FreeScatterProxyFn>);
#endif
#if !defined(FERNFALL_PLUGIN_WITHOUT_GET_PROXY)
static_assert(std::is_same_v<decltype(&getScatterProxy), GetScatterProxyFn>);
#endif
#if !defined(FERNFALL_PLUGIN_WITHOUT_DELETE)
static_assert(std::is_same_v<decltype(&deleteObjectMeshSample), DeleteObjectMeshSampleFn>);
#endif

// --- Controls for tests and tools (see StandinPlugin.h)

PLUGIN_EXPORT int32_t standinPluginIdentity() { return FERNFALL_PLUGIN_IDENTITY; }

PLUGIN_EXPORT void standinPluginClearLog() {
    PluginState& s = State();
    s.log.clear();  // keeps the capacity
    for (auto& count : s.calls) count.store(0, std::memory_order_relaxed);
    s.dropped = 0;
}

PLUGIN_EXPORT void standinPluginClearCache() {
    State().lastEntry = nullptr;
    State().cache.clear();
}

PLUGIN_EXPORT void standinPluginReset() {
    PluginState& s = State();
    std::vector<ScatterProxy>().swap(s.published);
    std::vector<ScatterProxy>().swap(s.pending);
    s.direct = false;
    s.countOverridden = false;
    s.overriddenCount = 0;
    s.failure = {fernfall::standin::kPluginFailureNone, -1, 0};
    standinPluginClearCache();
    standinPluginClearLog();
    gCallTrace.store(nullptr, std::memory_order_relaxed);
}

PLUGIN_EXPORT void standinPluginSetCopies(const ScatterProxy* records, int32_t count) {
    PluginState& s = State();
    s.direct = true;
    s.pending.clear();
    if (records == nullptr || count <= 0) return;
    try {
        s.pending.assign(records, records + count);
    } catch (...) {
        std::vector<ScatterProxy>().swap(s.pending);
        s.failure = {fernfall::standin::kPluginFailureOutOfMemory, -1, count};
    }
}

PLUGIN_EXPORT void standinPluginUseDistribution() { State().direct = false; }

PLUGIN_EXPORT void standinPluginOverrideCount(int32_t enabled, int32_t count) {
    State().countOverridden = enabled != 0;
    State().overriddenCount = count;
}

PLUGIN_EXPORT void standinPluginSeedCache(uint64_t sampleKey, uint32_t sampleSubkey, miTag tag,
                                          float sampleValue) {
    ObjectMeshSample* found = nullptr;
    try {
        found = &State().cache[CacheKey{sampleKey, sampleSubkey}];
    } catch (...) {
        return;
    }
    ObjectMeshSample& entry = *found;
    entry.sampleKey = sampleKey;
    entry.sampleSubkey = sampleSubkey;
    ++entry.writes;
    entry.itemTag = tag;
    entry.sampleValue = sampleValue;
}

PLUGIN_EXPORT int32_t standinPluginCacheSize() {
    return static_cast<int32_t>(State().cache.size());
}

PLUGIN_EXPORT int64_t standinPluginCallCount(int32_t entry) {
    if (entry < 0 || entry >= fernfall::standin::kStandinPluginEntryCount) return 0;
    return State().calls[entry].load(std::memory_order_relaxed);
}

PLUGIN_EXPORT int64_t standinPluginEventCount() { return static_cast<int64_t>(State().log.size()); }

PLUGIN_EXPORT int32_t standinPluginEventAt(int64_t index, StandinPluginEvent* event) {
    const auto& log = State().log;
    if (event == nullptr || index < 0 || static_cast<uint64_t>(index) >= log.size()) return 0;
    *event = log[static_cast<size_t>(index)];
    return 1;
}

PLUGIN_EXPORT int64_t standinPluginDroppedEvents() { return State().dropped; }

PLUGIN_EXPORT void standinPluginSetCallTrace(fernfall::standin::PluginCallTrace trace,
                                             void* context) {
    gCallTrace.store(nullptr, std::memory_order_relaxed);
    gCallTraceContext = context;
    gCallTrace.store(trace, std::memory_order_release);
}

PLUGIN_EXPORT void standinPluginFailure(fernfall::standin::StandinPluginFailure* failure) {
    if (failure != nullptr) *failure = State().failure;
}
