#include "preview/PreviewScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host/Host.h"
#include "standin/host/StandinHost.h"

namespace fernfall::preview {
namespace {

constexpr uint32_t kNotShown = std::numeric_limits<uint32_t>::max();

// Embree reports errors through a callback; the first one of a build is the
// one worth telling, later ones usually follow from it.
void KeepFirstError(void* user, RTCError code, const char* message) {
    auto* first = static_cast<std::string*>(user);
    if (first->empty())
        *first = "Embree error " + std::to_string(int(code)) + ": " + (message ? message : "");
}

bool FiniteTransform(const miMatrix& m) noexcept {
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

std::string ObjectName(const standin::ObjectInfo& object) {
    return object.name != nullptr ? "object \"" + std::string(object.name) + "\""
                                  : "object " + std::to_string(object.tag);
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

bool PreviewScene::Build(const std::function<void(double)>& progress, std::string* error) {
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) {
        *error = "Embree could not create a device";
        return false;
    }
    // The scene keeps the message, so the callback never outlives its target.
    rtcSetDeviceErrorFunction(device_, &KeepFirstError, &embreeError_);
    scene_ = rtcNewScene(device_);

    CallIndex calls;
    std::unordered_map<miTag, uint32_t> prototypeOfItem;
    std::map<std::string, uint32_t, std::less<>> prototypeOfProxy;  // path and scale bits
    miTag lastItem = 0;
    uint32_t lastPrototype = kNotShown;

    const auto resolve = [&](miTag item, uint32_t* prototype) -> bool {
        auto [known, inserted] = prototypeOfItem.emplace(item, kNotShown);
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
                auto [proxy, fresh] = prototypeOfProxy.emplace(std::move(key), kNotShown);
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

    const size_t total = standin::InstanceCount();
    instances_.reserve(total);
    for (size_t i = 0; i < total; ++i) {
        if (progress && (i & 0xFFFF) == 0) progress(double(i) / double(total));
        // Every instance shows: a scatter's copies, which its geometry shader
        // added to its result, and the objects the host gave the renderer itself.
        const standin::InstanceInfo info = standin::InstanceAt(i);
        uint32_t prototype = lastPrototype;
        if (info.item != lastItem || lastPrototype == kNotShown) {
            if (!resolve(info.item, &prototype)) return false;
            lastItem = info.item;
            lastPrototype = prototype;
        }
        if (prototype == kNotShown || !FiniteTransform(info.record->tf.local_to_global) ||
            !FiniteTransform(info.record->tf.global_to_local)) {
            ++counts_.skippedInstances;
            continue;
        }
        // The instance's own flags say which rays see it, as in the renderer.
        const unsigned mask = (info.record->visible != 0 ? kCameraRays : 0u) |
                              (info.record->shadow != 0 ? kShadowRays : 0u);
        if (mask == 0) {
            ++counts_.hiddenInstances;
            continue;
        }
        RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(geometry, prototypes_[prototype]->scene);
        rtcSetGeometryMask(geometry, mask);
        // The renderer's matrices take row vectors, (p, 1) x M; read by
        // columns that is the column-vector matrix Embree expects, element
        // for element.
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR,
                                info.record->tf.local_to_global);
        rtcCommitGeometry(geometry);
        rtcAttachGeometryByID(scene_, geometry, unsigned(instances_.size()));
        rtcReleaseGeometry(geometry);
        instances_.push_back({info.record, info.tag, prototype});
    }
    rtcCommitScene(scene_);
    if (progress) progress(1.0);
    counts_.instances = int64_t(instances_.size());
    counts_.prototypes = int64_t(prototypes_.size());
    rtcGetSceneBounds(scene_, &bounds_);
    if (instances_.empty()) {
        bounds_.lower_x = bounds_.lower_y = bounds_.lower_z = 1;
        bounds_.upper_x = bounds_.upper_y = bounds_.upper_z = -1;
    }
    if (!embreeError_.empty()) {
        *error = embreeError_;
        return false;
    }
    return true;
}

}  // namespace fernfall::preview
