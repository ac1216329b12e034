// The preview renderer: its Embree scene built from the stand-in renderer's
// database against Embree's own build of the same copies' tree from a flat
// array of boxes, and its rays with shading against Embree's rays alone
// through the same scene. Plus one run at a million copies that reports the
// time of each stage and the peak memory.
//
// Each benchmark builds its database (the library's geometry shader over a
// meadow of copies) before its timed loop, since another benchmark of
// the same process may have emptied the stand-ins in between.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "bench/BenchSupport.h"
#include "frame/Exports.h"
#include "host/Host.h"
#include "preview/PreviewRender.h"
#include "preview/PreviewScene.h"
#include "scatter/ScatterRecords.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::bench {
namespace {

constexpr int64_t kInstances = 100000;
constexpr int kRayWidth = 320, kRayHeight = 180;
const std::string kSpider = std::string(FERNFALL_ASSET_DIR) + "/spider/spider.obj";

// A meadow of `copies` spiders (1,368 triangles each, scaled to about 1.5
// units) over a square that gives each copy about 1.4 square units, built by
// the library's geometry shader from copies set in the stand-in plug-in. With
// `shaded`, the spider's material runs FernfallTexture and every instance
// carries its colour data, as a scene file's scatter would. The bench's
// ScatterScene places copies 100 units apart at full size: through that
// thicket every ray meets thousands of instances, which says nothing about a
// picture anyone renders.
class Meadow {
public:
    Meadow(int64_t copies, bool shaded) {
        standin::ResetRenderer();
        standin::ResetHost();
        HandRendererToLibrary();
        HostModule module =
            standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
        if (module == nullptr || !standin::LoadStandinPlugin(module, plugin_)) {
            Fail("cannot load the plug-in");
            return;
        }
        plugin_.reset();
        constexpr ULONG kHandle = 610;
        constexpr int32_t kNumber = 5;
        if (standin::CreateNode({kHandle, 0, L"5 Meadow", nullptr}) == nullptr) {
            Fail("cannot create the scatter node");
            return;
        }
        TriObject* spider = standin::LoadMeshFile(kSpider.c_str(), nullptr);
        if (spider == nullptr) {
            Fail(standin::LastHostError());
            return;
        }
        INode* source = standin::CreateNode({0, kNumber, L"Spider", spider});

        std::vector<ScatterProxy> records(static_cast<size_t>(copies));
        const float side = std::sqrt(1.4f * float(copies));
        uint32_t stream = 777;
        const auto next = [&stream] {
            stream = stream * 1664525u + 1013904223u;
            return float(stream >> 8) * 0x1p-24f;
        };
        for (ScatterProxy& r : records) {
            const float turn = 6.2831853f * next(), scale = 0.008f + 0.004f * next();
            const float c = std::cos(turn) * scale, sn = std::sin(turn) * scale;
            const float x = side * next(), y = side * next();
            const float rows[12] = {c, sn, 0, -sn, c, 0, 0, 0, scale, x, y, 0};
            std::memcpy(r.transform, rows, sizeof rows);
            r.sourceNode = source;
            r.sampleKey = source->GetHandle();
            r.sampleSubkey = 0;
        }
        plugin_.setCopies(records.data(), int32_t(records.size()));

        const miTag material = standin::CreateMaterial(nullptr);
        miCamera camera{};
        camera.frame = 1;
        miState state{};
        state.camera = &camera;
        state.instance = standin::CreateCarrierInstance(0, material, 0);
        int32_t parameters = int32_t(kHandle);
        miTag result = 0;
        if (FernfallMental(&result, &state, &parameters) != miTRUE) {
            Fail("the library's geometry shader failed");
            return;
        }
        if (standin::ViolationCount() != 0) {
            Fail(standin::ViolationAt(0).message);
            return;
        }
        if (standin::InstanceCount() != size_t(copies)) {
            Fail("not one instance per copy");
            return;
        }
        if (shaded) Shade(material);
    }
    ~Meadow() {
        if (plugin_.reset != nullptr) plugin_.reset();
        standin::ResetHost();
        standin::ResetRenderer();
    }
    Meadow(const Meadow&) = delete;
    Meadow& operator=(const Meadow&) = delete;

    const char* Problem() const noexcept { return problem_; }

private:
    void Fail(const char* problem) { problem_ = problem; }

    void Shade(miTag material) {
        struct MixCall {
            ColorMixParameters block;
            miColor colors[8];
            float amounts[8];
        } call{};
        ColorMixParameters& b = call.block;
        b.colorsIndex =
            int32_t((reinterpret_cast<char*>(call.colors) - reinterpret_cast<char*>(&b.colors)) /
                    sizeof(miColor));
        b.amountsIndex =
            int32_t((reinterpret_cast<char*>(call.amounts) - reinterpret_cast<char*>(&b.amounts)) /
                    sizeof(float));
        b.colorsCount = b.amountsCount = 8;
        for (int k = 0; k < 8; ++k) {
            call.colors[k] = {0.1f * float(k), 1.0f - 0.1f * float(k), 0.5f, 1.0f};
            call.amounts[k] = 1.0f;
        }
        b.contrast = 4.0f;
        b.tintPower = 1.0f;
        const auto texture = [](void* result, miState* state, void* parameters) {
            return FernfallTexture(static_cast<miColor*>(result), state, parameters);
        };
        const miTag shader = standin::CreateShaderCall(texture, &call, sizeof call);
        if (!standin::SetMaterialShader(material, shader))
            return Fail("cannot give the material a shader");
        for (size_t i = 0; i < standin::InstanceCount(); ++i) {
            const InstanceColorData data{int32_t(i), 0.5f, 0.5f, 0.5f};
            if (standin::AttachUserData(standin::InstanceAt(i).tag, &data, sizeof data) == 0)
                return Fail("cannot attach user data");
        }
    }

    standin::StandinPluginApi plugin_{};
    const char* problem_ = "";
};

void BM_PreviewScene_library(benchmark::State& state) {
    const Meadow meadow(kInstances, false);
    if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
    int64_t placed = 0;
    for (auto _ : state) {
        auto scene = std::make_unique<preview::PreviewScene>();
        std::string error;
        if (!scene->Build({}, &error)) return state.SkipWithError(error.c_str());
        placed = scene->Counts().instances;
        // Releasing the scene is Embree's work, left out on both sides.
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
    if (placed != kInstances) return state.SkipWithError("not every instance was placed");
    state.SetItemsProcessed(state.iterations() * kInstances);
}

// The floor's copies: their world boxes in one flat array, for Embree's
// quick tree over user geometries of a million primitives each, as
// PreviewScene builds it.
struct FlatBoxes {
    const RTCBounds* boxes;
    unsigned first;
};

void FlatBox(const RTCBoundsFunctionArguments* args) {
    const auto* group = static_cast<const FlatBoxes*>(args->geometryUserPtr);
    *args->bounds_o = group->boxes[group->first + args->primID];
}

// The floors' own prototype: the spider's triangles as one Embree scene,
// without the preview's code.
std::vector<uint32_t> TriangleIndices(const standin::ObjectInfo& object) {
    std::vector<uint32_t> indices;
    for (size_t p = 0; p < object.polygonCount; ++p)
        for (uint32_t k = 0; k < 3; ++k)
            indices.push_back(
                uint32_t(object.vertices[object.polygonIndices[object.polygons[p].firstIndex + k]]
                             .position));
    return indices;
}

RTCScene CommittedPrototype(RTCDevice device, const standin::ObjectInfo& object,
                            const std::vector<uint32_t>& indices) {
    RTCScene prototype = rtcNewScene(device);
    RTCGeometry mesh = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    void* vertices = rtcSetNewGeometryBuffer(mesh, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12,
                                             object.vectorCount);
    std::memcpy(vertices, object.vectors, object.vectorCount * 12);
    void* triangles = rtcSetNewGeometryBuffer(mesh, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12,
                                              indices.size() / 3);
    std::memcpy(triangles, indices.data(), indices.size() * 4);
    rtcCommitGeometry(mesh);
    rtcAttachGeometry(prototype, mesh);
    rtcReleaseGeometry(mesh);
    rtcCommitScene(prototype);
    return prototype;
}

void NoHit(const RTCIntersectFunctionNArguments*) {}

// A copy's world box: each coordinate's least and greatest terms taken by
// its factor's sign, without visiting the eight corners.
RTCBounds PlacedBox(const RTCBounds& object, const miScalar* m) {
    const float lower[3] = {object.lower_x, object.lower_y, object.lower_z};
    const float upper[3] = {object.upper_x, object.upper_y, object.upper_z};
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = hi[k] = m[12 + k];
        for (int axis = 0; axis < 3; ++axis) {
            const float a = lower[axis] * m[4 * axis + k], b = upper[axis] * m[4 * axis + k];
            lo[k] += std::min(a, b);
            hi[k] += std::max(a, b);
        }
    }
    return {lo[0], lo[1], lo[2], 0, hi[0], hi[1], hi[2], 0};
}

// What any preview of this database must do for its scene, and no more:
// read every copy's placement and item from the store (with global_to_local,
// through which its rays must see the object, and which the store makes on
// request), make each copy's world box, and build the same Embree scene.
// The store is read on all threads, in runs through its bulk accessor.
void BM_PreviewScene_floor(benchmark::State& state) {
    const Meadow meadow(kInstances, false);
    if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
    const standin::ObjectInfo spider = standin::ObjectAt(0);
    const std::vector<uint32_t> indices = TriangleIndices(spider);
    std::vector<RTCBounds> boxes(static_cast<size_t>(kInstances));
    constexpr unsigned kPerGroup = 1u << 20;
    std::vector<FlatBoxes> groups;
    for (unsigned first = 0; first < unsigned(kInstances); first += kPerGroup)
        groups.push_back({boxes.data(), first});
    constexpr size_t kChunk = size_t(1) << 12, kRun = 64;
    const size_t total = size_t(kInstances), chunks = (total + kChunk - 1) / kChunk;
    std::atomic<bool> foreign{false};
    int64_t placed = 0;
    for (auto _ : state) {
        RTCDevice device = rtcNewDevice(nullptr);
        RTCScene prototype = CommittedPrototype(device, spider, indices);
        RTCBounds object;
        rtcGetSceneBounds(prototype, &object);
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& range) {
                standin::InstanceParts parts[kRun];
                for (size_t c = range.begin(); c != range.end(); ++c) {
                    const size_t end = std::min(total, (c + 1) * kChunk);
                    for (size_t at = c * kChunk; at < end; at += kRun) {
                        const size_t n = standin::InstancePartsAt(at, std::min(kRun, end - at),
                                                                  parts, standin::kPartsInverse);
                        for (size_t k = 0; k < n; ++k) {
                            if (parts[k].item != spider.tag)
                                foreign.store(true, std::memory_order_relaxed);
                            boxes[at + k] = PlacedBox(object, parts[k].localToGlobal);
                        }
                    }
                }
            });
        RTCScene scene = rtcNewScene(device);
        for (FlatBoxes& group : groups) {
            RTCGeometry copies = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
            rtcSetGeometryUserPrimitiveCount(
                copies, std::min(kPerGroup, unsigned(kInstances) - group.first));
            rtcSetGeometryUserData(copies, &group);
            rtcSetGeometryBoundsFunction(copies, &FlatBox, &group);
            rtcSetGeometryIntersectFunction(copies, &NoHit);
            rtcCommitGeometry(copies);
            rtcAttachGeometry(scene, copies);
            rtcReleaseGeometry(copies);
        }
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_LOW);
        rtcCommitScene(scene);
        placed = kInstances;
        state.PauseTiming();
        rtcReleaseScene(scene);
        rtcReleaseScene(prototype);
        rtcReleaseDevice(device);
        state.ResumeTiming();
    }
    if (foreign) return state.SkipWithError("a copy shows something other than the spider");
    if (placed != kInstances) return state.SkipWithError("nothing was built");
    state.SetItemsProcessed(state.iterations() * kInstances);
}

// The way the preview built its scene before: an Embree instance geometry per
// copy, from the same transforms in one flat array. Not a floor: the figure
// the user geometries are measured against by hand
// (--benchmark_filter=BM_PreviewScene).
void BM_PreviewScene_instancePerCopy(benchmark::State& state) {
    const Meadow meadow(kInstances, false);
    if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
    const standin::ObjectInfo spider = standin::ObjectAt(0);
    const std::vector<uint32_t> indices = TriangleIndices(spider);
    std::vector<float> transforms(size_t(kInstances) * 16);
    for (int64_t i = 0; i < kInstances; ++i)
        std::memcpy(&transforms[size_t(i) * 16],
                    standin::InstanceAt(size_t(i)).record->tf.local_to_global, sizeof(miMatrix));
    int64_t placed = 0;
    for (auto _ : state) {
        RTCDevice device = rtcNewDevice(nullptr);
        RTCScene prototype = CommittedPrototype(device, spider, indices);
        RTCScene scene = rtcNewScene(device);
        for (int64_t i = 0; i < kInstances; ++i) {
            RTCGeometry instance = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(instance, prototype);
            rtcSetGeometryTransform(instance, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR,
                                    &transforms[size_t(i) * 16]);
            rtcCommitGeometry(instance);
            rtcAttachGeometryByID(scene, instance, unsigned(i));
            rtcReleaseGeometry(instance);
        }
        rtcCommitScene(scene);
        placed = kInstances;
        state.PauseTiming();
        rtcReleaseScene(scene);
        rtcReleaseScene(prototype);
        rtcReleaseDevice(device);
        state.ResumeTiming();
    }
    if (placed != kInstances) return state.SkipWithError("nothing was built");
    state.SetItemsProcessed(state.iterations() * kInstances);
}

preview::RenderSettings RaySettings(const preview::PreviewScene& scene) {
    preview::RenderSettings settings;
    settings.width = kRayWidth;
    settings.height = kRayHeight;
    settings.threads = 1;
    settings.camera = preview::FramingCamera(scene, kRayWidth, kRayHeight);
    return settings;
}

// Per ray traced (primary and shadow), every primary hit shaded through
// the stand-in renderer and FernfallTexture, on one thread.
void BM_PreviewRays_library(benchmark::State& state) {
    const Meadow meadow(kInstances, true);
    if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
    preview::PreviewScene scene;
    std::string error;
    if (!scene.Build({}, &error)) return state.SkipWithError(error.c_str());
    const preview::RenderSettings settings = RaySettings(scene);
    int64_t rays = 0;
    int64_t hits = 0;
    AllocationCounter allocations;
    for (auto _ : state) {
        allocations.Start();
        const preview::Picture picture = preview::RenderPicture(scene, settings);
        allocations.Stop();
        rays += picture.rays;
        hits = 0;
        for (miTag t : picture.hitInstance) hits += t != 0;
    }
    if (hits == 0) return state.SkipWithError("the camera sees no copy");
    state.SetItemsProcessed(rays);
    state.counters["hit_fraction"] = double(hits) / double(kRayWidth * kRayHeight);
    ReportAllocations(state, "allocs_per_ray", double(allocations.Total()), double(rays));
}

// Per ray: the same primary rays through the same Embree scene, nothing done
// with the hits.
void BM_PreviewRays_floor(benchmark::State& state) {
    const Meadow meadow(kInstances, true);
    if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
    preview::PreviewScene scene;
    std::string error;
    if (!scene.Build({}, &error)) return state.SkipWithError(error.c_str());
    const preview::Camera camera = RaySettings(scene).camera;
    const float position[3] = {camera.position[0], camera.position[1], camera.position[2]};
    float forward[3], right[3], up[3];
    for (int k = 0; k < 3; ++k) forward[k] = camera.target[k] - camera.position[k];
    const auto normalize = [](float* v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; ++k) v[k] /= l;
    };
    normalize(forward);
    right[0] = forward[1], right[1] = -forward[0], right[2] = 0;
    normalize(right);
    up[0] = right[1] * forward[2] - right[2] * forward[1];
    up[1] = right[2] * forward[0] - right[0] * forward[2];
    up[2] = right[0] * forward[1] - right[1] * forward[0];
    const float tanUp = std::tan(camera.fovDegrees * float(M_PI) / 360.0f);
    const float tanRight = tanUp * float(kRayWidth) / float(kRayHeight);
    int64_t rays = 0, hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (int y = 0; y < kRayHeight; ++y)
            for (int x = 0; x < kRayWidth; ++x) {
                const float nx = (2.0f * (float(x) + 0.5f) / kRayWidth - 1.0f) * tanRight;
                const float ny = (1.0f - 2.0f * (float(y) + 0.5f) / kRayHeight) * tanUp;
                float d[3];
                for (int k = 0; k < 3; ++k) d[k] = forward[k] + right[k] * nx + up[k] * ny;
                normalize(d);
                RTCIntersectContext context;
                rtcInitIntersectContext(&context);
                RTCRayHit rh{};
                rh.ray.org_x = position[0], rh.ray.org_y = position[1], rh.ray.org_z = position[2];
                rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
                rh.ray.tfar = std::numeric_limits<float>::infinity();
                rh.ray.mask = 0xFFFFFFFFu;
                rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(scene.Scene(), &context, &rh);
                hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                ++rays;
            }
        benchmark::DoNotOptimize(hits);
    }
    if (hits == 0) return state.SkipWithError("the camera sees no copy");
    state.SetItemsProcessed(rays);
}

double PeakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A million copies: the library's build, the Embree scene and a 1280 x 720
// picture at one sample, all threads. Seconds per stage and the peak
// resident memory as counters; one iteration, wall-clock time.
void BM_PreviewMillion_stages(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    };
    for (auto _ : state) {
        const auto buildStart = Clock::now();
        const Meadow meadow(1000000, true);
        if (*meadow.Problem() != '\0') return state.SkipWithError(meadow.Problem());
        const double build = seconds(buildStart);
        const auto sceneStart = Clock::now();
        preview::PreviewScene scene;
        std::string error;
        if (!scene.Build({}, &error)) return state.SkipWithError(error.c_str());
        const double embree = seconds(sceneStart);
        preview::RenderSettings settings;
        settings.width = 1280;
        settings.height = 720;
        settings.camera = preview::FramingCamera(scene, 1280, 720);
        const auto renderStart = Clock::now();
        const preview::Picture picture = preview::RenderPicture(scene, settings);
        const double render = seconds(renderStart);
        state.counters["build_s"] = build;
        state.counters["embree_scene_s"] = embree;
        state.counters["render_s"] = render;
        state.counters["total_s"] = build + embree + render;
        state.counters["rays"] = double(picture.rays);
        state.counters["peak_MB"] = PeakMegabytes();
    }
}

BENCHMARK(BM_PreviewScene_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewScene_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewScene_instancePerCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewRays_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewRays_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewMillion_stages)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fernfall::bench
