#include "preview/PreviewScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "host/Host.h"
#include "standin/host/StandinHost.h"

namespace fernfall::preview {
namespace {

// Embree reports errors through a callback; the first one of a build is the
// one worth telling, later ones usually follow from it.
void KeepFirstError(void* user, RTCError code, const char* message) {
    auto* first = static_cast<std::string*>(user);
    if (first->empty())
        *first = "Embree error " + std::to_string(int(code)) + ": " + (message ? message : "");
}

// Both matrices at once, without a branch per number: every copy is
// checked and nearly every one passes. A number is an infinity or a NaN when
// its exponent bits are all ones, and only then does adding one to them
// carry into the sign bit.
bool FiniteTransforms(const miMatrix& a, const miMatrix& b) noexcept {
    uint32_t bits[32];
    static_assert(sizeof(miMatrix) == 16 * sizeof(uint32_t));
    std::memcpy(bits, a, sizeof(miMatrix));
    std::memcpy(bits + 16, b, sizeof(miMatrix));
    uint32_t carried = 0;
    for (const uint32_t number : bits) carried |= (number & 0x7F800000u) + 0x00800000u;
    return (carried & 0x80000000u) == 0;
}

// Rays reach the object through global_to_local; one that flattens space
// would show the copy as a smear, or not at all.
bool Invertible(const miMatrix& g) noexcept {
    const double det = double(g[0]) * (double(g[5]) * g[10] - double(g[6]) * g[9]) -
                       double(g[1]) * (double(g[4]) * g[10] - double(g[6]) * g[8]) +
                       double(g[2]) * (double(g[4]) * g[9] - double(g[5]) * g[8]);
    return det != 0 && std::isfinite(det);
}

std::string ObjectName(const standin::ObjectInfo& object) {
    return object.name != nullptr ? "object \"" + std::string(object.name) + "\""
                                  : "object " + std::to_string(object.tag);
}

// The world box of placed object boxes, every corner rounded as Embree
// rounds an instance's box (fused multiply-adds from z inwards): the default
// camera starts from this box and the scene text keeps that camera, so it
// must come out to the bit as it did when Embree placed every copy itself.
// std::fma rounds once whether the processor has the instruction or not;
// without it in the baseline instruction set each one is a library call, so
// runs of copies go through a build of the same code for the instruction when
// the processor has it, chosen here at run time. (A target clone would be
// resolved before a sanitizer's runtime starts, and crashes the tsan leg.)
struct WorldBox {
    RTCBounds bounds{
        std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::infinity(),  0,
        -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 0};

    void Join(const WorldBox& other) noexcept {
        bounds.lower_x = std::min(bounds.lower_x, other.bounds.lower_x);
        bounds.lower_y = std::min(bounds.lower_y, other.bounds.lower_y);
        bounds.lower_z = std::min(bounds.lower_z, other.bounds.lower_z);
        bounds.upper_x = std::max(bounds.upper_x, other.bounds.upper_x);
        bounds.upper_y = std::max(bounds.upper_y, other.bounds.upper_y);
        bounds.upper_z = std::max(bounds.upper_z, other.bounds.upper_z);
    }

    // The least of the eight corners, and the greatest, without visiting
    // them: each coordinate is taken by its factor's sign, where its term is
    // least (or greatest), and since rounding keeps order the fused chain is
    // then least (or greatest) of all eight, to the bit.
    [[gnu::always_inline]] void Add(const RTCBounds& box, const miScalar* m) noexcept {
        const float lower[3] = {box.lower_x, box.lower_y, box.lower_z};
        const float upper[3] = {box.upper_x, box.upper_y, box.upper_z};
        float least[3], most[3];
        for (int k = 0; k < 3; ++k) {
            float low[3], high[3];
            for (int axis = 0; axis < 3; ++axis) {
                const bool rising = m[4 * axis + k] >= 0.0f;
                low[axis] = rising ? lower[axis] : upper[axis];
                high[axis] = rising ? upper[axis] : lower[axis];
            }
            least[k] = std::fma(low[0], m[k],
                                std::fma(low[1], m[4 + k], std::fma(low[2], m[8 + k], m[12 + k])));
            most[k] = std::fma(high[0], m[k],
                               std::fma(high[1], m[4 + k], std::fma(high[2], m[8 + k], m[12 + k])));
        }
        bounds.lower_x = std::min(bounds.lower_x, least[0]);
        bounds.lower_y = std::min(bounds.lower_y, least[1]);
        bounds.lower_z = std::min(bounds.lower_z, least[2]);
        bounds.upper_x = std::max(bounds.upper_x, most[0]);
        bounds.upper_y = std::max(bounds.upper_y, most[1]);
        bounds.upper_z = std::max(bounds.upper_z, most[2]);
    }
};

// A placed copy's object box and placement, for WorldBox::Add.
struct BoxAndPlacement {
    const RTCBounds* box;
    const miScalar* localToGlobal;
};
using AddRunFunction = void (*)(WorldBox&, const BoxAndPlacement*, size_t) noexcept;

void AddRun(WorldBox& world, const BoxAndPlacement* run, size_t n) noexcept {
    for (size_t k = 0; k < n; ++k) world.Add(*run[k].box, run[k].localToGlobal);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Nothing here may be a product and a sum written out: with the instruction
// at hand, the compiler would fuse it where the other build rounds twice.
[[gnu::target("fma")]] void AddRunFused(WorldBox& world, const BoxAndPlacement* run,
                                        size_t n) noexcept {
    for (size_t k = 0; k < n; ++k) world.Add(*run[k].box, run[k].localToGlobal);
}

AddRunFunction ChooseAddRun() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? &AddRunFused : &AddRun;
}
#else
AddRunFunction ChooseAddRun() noexcept { return &AddRun; }
#endif

// (p, 1) times the placement's inverse: a ray in object space. The ray's
// parameter stays what it was, since the direction is not renormalised.
void ToObject(const PlacedInstance& instance, const float* org, const float* dir, float* localOrg,
              float* localDir) noexcept {
    const float* g = instance.globalToLocal;
    for (int k = 0; k < 3; ++k) {
        localOrg[k] = org[0] * g[k] + org[1] * g[3 + k] + org[2] * g[6 + k] + g[9 + k];
        localDir[k] = dir[0] * g[k] + dir[1] * g[3 + k] + dir[2] * g[6 + k];
    }
}

// A copy's world box for Embree's tree. The rays see the object through the
// database's global_to_local, so the box is the object's box taken back
// through that matrix's inverse (in double), and widened by a few float steps
// so that the rounding of either side never loses a grazing hit.
void CopyBounds(const RTCBoundsFunctionArguments* args) {
    const auto& group = *static_cast<const CopyGroup*>(args->geometryUserPtr);
    const PreviewScene& scene = *group.scene;
    const uint32_t index = group.first + args->primID;
    const PlacedInstance& instance = scene.Instance(index);
    const RTCBounds& box = scene.PrototypeOf(instance).bounds;
    const float* g = instance.globalToLocal;
    // Row vectors: object = world x G + t, so world = (object - t) x G^-1.
    const double a = g[0], b = g[1], c = g[2], d = g[3], e = g[4], f = g[5], h = g[6], i = g[7],
                 j = g[8];
    const double cofactor[9] = {e * j - f * i, c * i - b * j, b * f - c * e,
                                f * h - d * j, a * j - c * h, c * d - a * f,
                                d * i - e * h, b * h - a * i, a * e - b * d};
    const double det = a * cofactor[0] + b * cofactor[3] + c * cofactor[6];
    RTCBounds* out = args->bounds_o;
    // The box's centre goes through the inverse, its half extent through the
    // inverse's magnitudes: the same box as its eight corners give.
    const double centre[3] = {0.5 * (double(box.lower_x) + box.upper_x) - g[9],
                              0.5 * (double(box.lower_y) + box.upper_y) - g[10],
                              0.5 * (double(box.lower_z) + box.upper_z) - g[11]};
    const double half[3] = {0.5 * (double(box.upper_x) - box.lower_x),
                            0.5 * (double(box.upper_y) - box.lower_y),
                            0.5 * (double(box.upper_z) - box.lower_z)};
    const double scale = 1.0 / det;
    double lower[3], upper[3];
    for (int k = 0; k < 3; ++k) {
        const double m0 = cofactor[k] * scale, m1 = cofactor[3 + k] * scale,
                     m2 = cofactor[6 + k] * scale;
        const double mid = centre[0] * m0 + centre[1] * m1 + centre[2] * m2;
        const double reach =
            half[0] * std::fabs(m0) + half[1] * std::fabs(m1) + half[2] * std::fabs(m2);
        lower[k] = mid - reach;
        upper[k] = mid + reach;
    }
    double reach = 0;
    for (int k = 0; k < 3; ++k) reach = std::max({reach, std::fabs(lower[k]), std::fabs(upper[k])});
    const double margin = 1e-6 * reach;
    // A matrix that cannot be inverted was refused when the copy was placed;
    // what is left of non-finite here would only come from a degenerate box.
    out->lower_x = float(lower[0] - margin);
    out->lower_y = float(lower[1] - margin);
    out->lower_z = float(lower[2] - margin);
    out->upper_x = float(upper[0] + margin);
    out->upper_y = float(upper[1] + margin);
    out->upper_z = float(upper[2] + margin);
}

void IntersectCopy(const RTCIntersectFunctionNArguments* args) {
    // The preview traces single rays only.
    if (args->N != 1 || args->valid[0] == 0) return;
    const auto& group = *static_cast<const CopyGroup*>(args->geometryUserPtr);
    const PreviewScene& scene = *group.scene;
    const uint32_t index = group.first + args->primID;
    const PlacedInstance& instance = scene.Instance(index);
    auto* rayHit = reinterpret_cast<RTCRayHit*>(args->rayhit);
    RTCRay& ray = rayHit->ray;
    if ((ray.mask & instance.Mask()) == 0) return;
    RTCRayHit local{};
    const float org[3] = {ray.org_x, ray.org_y, ray.org_z};
    const float dir[3] = {ray.dir_x, ray.dir_y, ray.dir_z};
    float localOrg[3], localDir[3];
    ToObject(instance, org, dir, localOrg, localDir);
    local.ray.org_x = localOrg[0], local.ray.org_y = localOrg[1], local.ray.org_z = localOrg[2];
    local.ray.dir_x = localDir[0], local.ray.dir_y = localDir[1], local.ray.dir_z = localDir[2];
    local.ray.tnear = ray.tnear;
    // Copies that stand in each other can meet a ray at the same distance.
    // The one placed first takes the pixel, whatever order the tree visits
    // them in, so the tree's shape (and the threads that built it) never
    // shows: the prototype is asked up to a step past the kept hit, so that
    // a tie comes back to be judged.
    const bool kept = rayHit->hit.geomID != RTC_INVALID_GEOMETRY_ID;
    local.ray.tfar =
        kept ? std::nextafter(ray.tfar, std::numeric_limits<float>::infinity()) : ray.tfar;
    local.ray.mask = 0xFFFFFFFFu;
    local.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    local.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene.PrototypeOf(instance).scene, &context, &local);
    if (local.hit.geomID == RTC_INVALID_GEOMETRY_ID) return;
    if (kept && !(local.ray.tfar < ray.tfar ||
                  (local.ray.tfar == ray.tfar && index < rayHit->hit.instID[0])))
        return;
    ray.tfar = local.ray.tfar;
    // The normal stays in object space, as an instance's hit reports it.
    rayHit->hit = local.hit;
    rayHit->hit.instID[0] = index;
}

void OccludedCopy(const RTCOccludedFunctionNArguments* args) {
    if (args->N != 1 || args->valid[0] == 0) return;
    const auto& group = *static_cast<const CopyGroup*>(args->geometryUserPtr);
    const PreviewScene& scene = *group.scene;
    const uint32_t index = group.first + args->primID;
    const PlacedInstance& instance = scene.Instance(index);
    auto* ray = reinterpret_cast<RTCRay*>(args->ray);
    if ((ray->mask & instance.Mask()) == 0) return;
    RTCRay local{};
    const float org[3] = {ray->org_x, ray->org_y, ray->org_z};
    const float dir[3] = {ray->dir_x, ray->dir_y, ray->dir_z};
    float localOrg[3], localDir[3];
    ToObject(instance, org, dir, localOrg, localDir);
    local.org_x = localOrg[0], local.org_y = localOrg[1], local.org_z = localOrg[2];
    local.dir_x = localDir[0], local.dir_y = localDir[1], local.dir_z = localDir[2];
    local.tnear = ray->tnear;
    local.tfar = ray->tfar;
    local.mask = 0xFFFFFFFFu;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene.PrototypeOf(instance).scene, &context, &local);
    // Embree marks an occluded ray with a tfar of minus infinity.
    if (local.tfar < 0.0f) ray->tfar = -std::numeric_limits<float>::infinity();
}

// The declared name of the call behind an instance's item, following
// mi_api_function_assign copies back to the call they copy.
class CallIndex {
public:
    CallIndex() {
        for (size_t i = 0; i < standin::FunctionCallCount(); ++i) {
            const standin::FunctionCallInfo call = standin::FunctionCallAt(i);
            calls_.emplace(call.tag, i);
        }
        for (size_t i = 0; i < standin::AssignedFunctionCount(); ++i) {
            const standin::AssignedFunctionInfo a = standin::AssignedFunctionAt(i);
            sources_.emplace(a.function, a.source);
        }
    }
    // The call that `function` is or copies; tag 0 when there is none.
    standin::FunctionCallInfo Resolve(miTag function) const {
        // A copy of a copy is possible in scene text; a cycle is not, but a
        // bound keeps a malformed database from hanging the preview.
        for (int hop = 0; hop < 64 && function != 0; ++hop) {
            if (auto it = calls_.find(function); it != calls_.end())
                return standin::FunctionCallAt(it->second);
            auto source = sources_.find(function);
            if (source == sources_.end()) break;
            function = source->second;
        }
        return standin::FunctionCallInfo{};
    }

private:
    std::unordered_map<miTag, size_t> calls_;
    std::unordered_map<miTag, miTag> sources_;
};

}  // namespace

PreviewScene::~PreviewScene() {
    for (auto& p : prototypes_)
        if (p->scene != nullptr) rtcReleaseScene(p->scene);
    if (scene_ != nullptr) rtcReleaseScene(scene_);
    if (device_ != nullptr) rtcReleaseDevice(device_);
}

RTCScene PreviewScene::Commit(const float* positions, size_t positionCount, const uint32_t* indices,
                              size_t triangleCount) {
    RTCScene scene = rtcNewScene(device_);
    // An object may have no polygons at all (a source whose mesh had no
    // faces): its copies are empty instances.
    if (triangleCount != 0) {
        RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
        // Embree's own buffers carry the padding its vector loads need past
        // the last vertex; the database's arrays do not.
        auto* vertexBuffer = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                    3 * sizeof(float), std::max<size_t>(positionCount, 1)));
        auto* indexBuffer = static_cast<uint32_t*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                    3 * sizeof(uint32_t), triangleCount));
        if (vertexBuffer != nullptr && positionCount != 0)
            std::memcpy(vertexBuffer, positions, positionCount * 3 * sizeof(float));
        if (indexBuffer != nullptr)
            std::memcpy(indexBuffer, indices, triangleCount * 3 * sizeof(uint32_t));
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
    }
    rtcCommitScene(scene);
    return scene;
}

bool PreviewScene::AddObject(const standin::ObjectInfo& object, std::string* error) {
    auto prototype = std::make_unique<Prototype>();
    prototype->object = object;
    std::vector<uint32_t> indices;
    std::unordered_map<miTag, miTag> shaderOfMaterial;
    const auto fail = [&](const std::string& what) {
        *error = ObjectName(object) + ": " + what;
        return false;
    };
    const auto vertexOk = [&](int32_t v) {
        if (v < 0 || size_t(v) >= object.vertexCount) return false;
        const standin::ObjectVertex& vertex = object.vertices[v];
        if (vertex.position < 0 || size_t(vertex.position) >= object.vectorCount) return false;
        if (vertex.normal >= 0 && size_t(vertex.normal) >= object.vectorCount) return false;
        if (size_t(vertex.firstTexture) + vertex.textureCount > object.textureCount) return false;
        for (uint32_t k = 0; k < vertex.textureCount; ++k) {
            const int32_t t = object.textures[vertex.firstTexture + k].vector;
            if (t < 0 || size_t(t) >= object.vectorCount) return false;
        }
        return true;
    };
    for (size_t p = 0; p < object.polygonCount; ++p) {
        const standin::ObjectPolygon& polygon = object.polygons[p];
        if (size_t(polygon.firstIndex) + polygon.indexCount > object.polygonIndexCount)
            return fail("polygon " + std::to_string(p) + " runs past the index list");
        miTag shader = 0;
        if (polygon.material != 0) {
            auto [known, inserted] = shaderOfMaterial.emplace(polygon.material, 0);
            if (inserted) {
                const miTag s = standin::MaterialWithTag(polygon.material).shader;
                // Only a call that can run is shaded; anything else is grey.
                known->second = s != 0 && standin::ShaderCallWithTag(s).tag != 0 ? s : 0;
            }
            shader = known->second;
        }
        const int32_t* corners = object.polygonIndices + polygon.firstIndex;
        for (uint32_t k = 0; k < polygon.indexCount; ++k)
            if (!vertexOk(corners[k]))
                return fail("polygon " + std::to_string(p) + " names vertex " +
                            std::to_string(corners[k]) + ", which is not a complete vertex");
        // Polygons are convex by the grammar's flag or triangles already: a fan.
        for (uint32_t k = 1; k + 1 < polygon.indexCount; ++k) {
            const int32_t c[3] = {corners[0], corners[k], corners[k + 1]};
            prototype->triangles.push_back({{c[0], c[1], c[2]}, shader});
            for (int32_t v : c) indices.push_back(uint32_t(object.vertices[v].position));
        }
    }
    static_assert(sizeof(miVector) == 3 * sizeof(float));
    prototype->scene = Commit(reinterpret_cast<const float*>(object.vectors), object.vectorCount,
                              indices.data(), prototype->triangles.size());
    rtcGetSceneBounds(prototype->scene, &prototype->bounds);
    counts_.prototypeTriangles += int64_t(prototype->triangles.size());
    prototypes_.push_back(std::move(prototype));
    return true;
}

bool PreviewScene::AddProxyFile(const char* path, float meterScale, std::string* error) {
    // One file under two scales is read once.
    auto [file, fresh] = proxyFiles_.emplace(path, nullptr);
    if (fresh) {
        file->second = standin::LoadMeshFile(path, nullptr);
        if (file->second == nullptr) {
            *error = std::string("proxy file \"") + path + "\": " + standin::LastHostError();
            return false;
        }
        ++counts_.proxyFilesLoaded;
    }
    TriObject* loaded = file->second;
    Mesh& mesh = loaded->GetMesh();
    auto prototype = std::make_unique<Prototype>();
    std::vector<float> positions(size_t(std::max(mesh.numVerts, 0)) * 3);
    for (int v = 0; v < mesh.numVerts; ++v) {
        positions[3 * v + 0] = mesh.verts[v].x * meterScale;
        positions[3 * v + 1] = mesh.verts[v].y * meterScale;
        positions[3 * v + 2] = mesh.verts[v].z * meterScale;
    }
    MeshNormalSpec* normals = nullptr;
    try {
        mesh.SpecifyNormals();
        normals = mesh.GetSpecifiedNormals();
        if (normals != nullptr) normals->SetParent(&mesh);
        if (normals != nullptr && !normals->CheckNormals()) normals = nullptr;
    } catch (...) {
        normals = nullptr;  // flat shading still shows where the copies stand
    }
    std::vector<uint32_t> indices;
    indices.reserve(size_t(std::max(mesh.numFaces, 0)) * 3);
    for (int f = 0; f < mesh.numFaces; ++f) {
        const Face& face = mesh.faces[f];
        for (int c = 0; c < 3; ++c)
            if (face.v[c] >= uint32_t(mesh.numVerts)) {
                *error = std::string("proxy file \"") + path + "\": face " + std::to_string(f) +
                         " names vertex " + std::to_string(face.v[c]) + " of " +
                         std::to_string(mesh.numVerts);
                return false;
            }
        prototype->triangles.push_back({{-1, -1, -1}, 0});
        for (int c = 0; c < 3; ++c) {
            indices.push_back(face.v[c]);
            miVector n{0, 0, 0};
            const int index = normals != nullptr ? normals->GetNormalIndex(f, c) : -1;
            if (index >= 0 && index < normals->numNormals) {
                // A scale keeps directions; a negative one would flip them.
                const Point3 p = normals->normals[index];
                const float s = meterScale < 0 ? -1.0f : 1.0f;
                n = {p.x * s, p.y * s, p.z * s};
            }
            prototype->normals.push_back(n);
        }
    }
    prototype->scene = Commit(positions.data(), size_t(mesh.numVerts), indices.data(),
                              prototype->triangles.size());
    rtcGetSceneBounds(prototype->scene, &prototype->bounds);
    counts_.prototypeTriangles += int64_t(prototype->triangles.size());
    prototypes_.push_back(std::move(prototype));
    return true;
}

uint32_t PreviewScene::PrototypeOfItem(miTag item) const noexcept {
    const auto known = prototypeOfItem_.find(item);
    return known != prototypeOfItem_.end() ? known->second : kNotShown;
}

bool PreviewScene::Build(const std::function<void(double)>& progress, std::string* error) {
    return Place(true, progress, error);
}

bool PreviewScene::BuildForFraming(std::string* error) { return Place(false, {}, error); }

bool PreviewScene::Place(bool forTracing, const std::function<void(double)>& progress,
                         std::string* error) {
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) {
        *error = "Embree could not create a device";
        return false;
    }
    // The scene keeps the message, so the callback never outlives its target.
    rtcSetDeviceErrorFunction(device_, &KeepFirstError, &embreeError_);

    CallIndex calls;
    const auto resolve = [&](miTag item, uint32_t* prototype) -> bool {
        auto [known, inserted] = prototypeOfItem_.emplace(item, kNotShown);
        if (!inserted) return *prototype = known->second, true;
        const standin::ObjectInfo object = standin::ObjectWithTag(item);
        if (object.tag != 0) {
            if (!AddObject(object, error)) return false;
            known->second = uint32_t(prototypes_.size() - 1);
        } else {
            const standin::FunctionCallInfo call = calls.Resolve(item);
            const char* path = nullptr;
            float meterScale = 1.0f;
            if (call.tag != 0 && call.function != nullptr &&
                std::string_view(call.function) == "mip_binaryproxy") {
                for (size_t v = 0; v < call.valueCount; ++v) {
                    const standin::CallValue& value = call.values[v];
                    if (std::string_view(value.name) == "object_filename")
                        path = value.text;
                    else if (std::string_view(value.name) == "meter_scale" &&
                             value.type == miTYPE_SCALAR)
                        meterScale = value.scalar;
                }
            }
            if (path != nullptr && std::isfinite(meterScale)) {
                uint32_t bits;
                std::memcpy(&bits, &meterScale, sizeof bits);
                std::string key = std::string(path) + '\0' + std::to_string(bits);
                auto [proxy, fresh] = prototypeOfProxy_.emplace(std::move(key), kNotShown);
                if (fresh) {
                    if (!AddProxyFile(path, meterScale, error)) return false;
                    proxy->second = uint32_t(prototypes_.size() - 1);
                }
                known->second = proxy->second;
            }
        }
        *prototype = known->second;
        return true;
    };

    // The database is read in chunks on all threads, once: prototypes are
    // resolved on this thread only, in the order the database first names
    // their items, so a chunk that meets an item not yet resolved gives up
    // placing, notes the items from there on, and is placed again once they
    // are. The first copy's item is resolved beforehand, which in a scatter
    // of one source leaves nothing to place again. Chunk results are joined
    // in chunk order: the scene and the first error it reports do not depend
    // on the threads.
    const size_t total = standin::InstanceCount();
    constexpr size_t kChunk = size_t(1) << 12;
    const size_t chunks = (total + kChunk - 1) / kChunk;
    const auto chunkEnd = [total](size_t c) { return std::min(total, (c + 1) * kChunk); };
    if (total != 0) {
        uint32_t prototype;
        if (!resolve(standin::InstanceItemAt(0), &prototype)) return false;
    }

    // The instance's own flags say which rays see it, as in the renderer;
    // none when the preview cannot place it at all.
    // Copies of one item come in runs: a chunk keeps its last answer.
    struct LastItem {
        bool known = false;
        miTag item = 0;
        uint32_t prototype = kNotShown;
    };
    constexpr int kUnresolved = -2;
    const auto maskOf = [this](const standin::InstanceParts& copy, LastItem& last,
                               uint32_t* prototype) {
        if (!last.known || copy.item != last.item) {
            const auto known = prototypeOfItem_.find(copy.item);
            if (known == prototypeOfItem_.end()) return kUnresolved;
            last = {true, copy.item, known->second};
        }
        *prototype = last.prototype;
        if (*prototype == kNotShown || !FiniteTransforms(copy.localToGlobal, copy.globalToLocal) ||
            !Invertible(copy.globalToLocal))
            return -1;
        return int(((copy.flags & standin::kInstanceVisible) != 0 ? kCameraRays : 0u) |
                   ((copy.flags & standin::kInstanceShadow) != 0 ? kShadowRays : 0u));
    };
    struct ChunkCounts {
        size_t placed = 0, skipped = 0, hidden = 0;
        WorldBox box;
    };
    std::vector<ChunkCounts> counted(chunks);
    // The items a chunk met from its first unresolved one on; empty for a
    // chunk that placed its copies.
    std::vector<std::vector<miTag>> unresolved(chunks);
    // Each chunk writes its copies from its own first slot on, and the runs
    // close up afterwards: one reading of the database places them all.
    if (forTracing) instances_.resize(total);
    // A chunk is whole words of it, so chunks never share a word.
    static_assert(kChunk % 64 == 0);
    placedBits_.assign((total + 63) / 64, 0);
    static const AddRunFunction addRun = ChooseAddRun();
    const auto placeChunk = [&](size_t c) {
        // Counted here and stored once: neighbouring chunks' counts share
        // cache lines, and each copy's count and box written there had the
        // threads taking those lines from each other.
        ChunkCounts counts;
        // Framing keeps no records, and an offset from no array is no pointer.
        PlacedInstance* next = forTracing ? instances_.data() + c * kChunk : nullptr;
        LastItem last;
        constexpr size_t kRun = 64;
        standin::InstanceParts parts[kRun];
        BoxAndPlacement boxes[kRun];
        for (size_t at = c * kChunk; at < chunkEnd(c); at += kRun) {
            const size_t n = standin::InstancePartsAt(at, std::min(kRun, chunkEnd(c) - at), parts,
                                                      standin::kPartsInverse);
            uint64_t placedHere = 0;
            size_t boxCount = 0;
            for (size_t k = 0; k < n; ++k) {
                const standin::InstanceParts& shown = parts[k];
                uint32_t prototype;
                const int mask = maskOf(shown, last, &prototype);
                if (mask == kUnresolved) {
                    std::vector<miTag>& items = unresolved[c];
                    for (size_t i = at + k; i < chunkEnd(c); ++i) {
                        const miTag item = standin::InstanceItemAt(i);
                        if (items.empty() || item != items.back()) items.push_back(item);
                    }
                    return;
                }
                if (mask < 0) {
                    ++counts.skipped;
                    continue;
                }
                if (mask == 0) {
                    ++counts.hidden;
                    continue;
                }
                ++counts.placed;
                placedHere |= uint64_t{1} << k;
                boxes[boxCount++] = {&prototypes_[prototype]->bounds, shown.localToGlobal};
                if (!forTracing) continue;
                PlacedInstance& copy = *next++;
                const miScalar* g = shown.globalToLocal;
                for (int row = 0; row < 4; ++row)
                    for (int column = 0; column < 3; ++column)
                        copy.globalToLocal[3 * row + column] = g[4 * row + column];
                copy.tag = shown.tag;
                copy.packed = prototype << 2 | unsigned(mask);
            }
            placedBits_[at / 64] = placedHere;
            addRun(counts.box, boxes, boxCount);
        }
        counted[c] = counts;
    };
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t c = range.begin(); c != range.end(); ++c) placeChunk(c);
                      });
    std::vector<size_t> again;
    for (size_t c = 0; c < chunks; ++c) {
        if (unresolved[c].empty()) continue;
        for (miTag item : unresolved[c]) {
            uint32_t prototype;
            if (!resolve(item, &prototype)) return false;
        }
        again.push_back(c);
    }
    unresolved = {};
    if (forTracing && prototypes_.size() > (kNotShown >> 2)) {
        *error = "more prototypes than the preview can tell apart";
        return false;
    }
    if (progress) progress(0.1);
    // Every item is resolved now, so these place their copies; the words of
    // placedBits_ they had written are all written again.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, again.size(), 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t a = range.begin(); a != range.end(); ++a)
                              placeChunk(again[a]);
                      });
    WorldBox box;
    size_t placed = 0;
    for (size_t c = 0; c < chunks; ++c) {
        ChunkCounts& counts = counted[c];
        // Earlier chunks end at or before this one's first slot, so each run
        // moves down into room already free.
        if (forTracing && placed != c * kChunk && counts.placed != 0)
            std::memmove(instances_.data() + placed, instances_.data() + c * kChunk,
                         counts.placed * sizeof(PlacedInstance));
        placed += counts.placed;
        counts_.skippedInstances += int64_t(counts.skipped);
        counts_.hiddenInstances += int64_t(counts.hidden);
        box.Join(counts.box);
    }
    counts_.instances = int64_t(placed);
    if (forTracing) {
        instances_.resize(placed);
        // Slack worth a copy's moving is given back; a few left-out copies
        // are not.
        if (total - placed > total / 8) instances_.shrink_to_fit();
    }
    if (progress) progress(0.25);

    counts_.prototypes = int64_t(prototypes_.size());
    bounds_ = box.bounds;
    if (counts_.instances == 0) {
        bounds_.lower_x = bounds_.lower_y = bounds_.lower_z = 1;
        bounds_.upper_x = bounds_.upper_y = bounds_.upper_z = -1;
    }

    if (forTracing) {
        scene_ = rtcNewScene(device_);
        if (!instances_.empty()) {
            // Ten million copies in one geometry kept Embree's builder
            // threads spinning on one lock for most of the build; groups of
            // a million build side by side, and smaller ones made the rays'
            // way through the overlapping groups longer.
            constexpr size_t perGroup = size_t(1) << 20;
            groups_.resize((instances_.size() + perGroup - 1) / perGroup);
            for (size_t group = 0; group < groups_.size(); ++group) {
                const size_t first = group * perGroup;
                groups_[group] = {this, uint32_t(first)};
                RTCGeometry copies = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_USER);
                rtcSetGeometryUserPrimitiveCount(
                    copies, unsigned(std::min(perGroup, instances_.size() - first)));
                rtcSetGeometryUserData(copies, &groups_[group]);
                rtcSetGeometryBoundsFunction(copies, &CopyBounds, &groups_[group]);
                rtcSetGeometryIntersectFunction(copies, &IntersectCopy);
                rtcSetGeometryOccludedFunction(copies, &OccludedCopy);
                rtcCommitGeometry(copies);
                rtcAttachGeometry(scene_, copies);
                rtcReleaseGeometry(copies);
            }
        }
        if (progress) progress(0.5);
        // The tree's quality moves no hit, only how fast rays find them; at
        // ten million copies the better tree cost more to build than it
        // saved the picture's rays.
        rtcSetSceneBuildQuality(scene_, RTC_BUILD_QUALITY_LOW);
        rtcCommitScene(scene_);
    }
    if (progress) progress(1.0);
    if (!embreeError_.empty()) {
        *error = embreeError_;
        return false;
    }
    return true;
}

}  // namespace fernfall::preview
