// The stand-in renderer's database as an Embree scene: one prototype scene
// per translated polygon object or proxy file, one Embree instance per
// renderer instance (of a scatter's result group, or of the scene itself), and what shading a hit
// needs beside it (the instance's tag and matrices, each triangle's corners
// and surface shader).
//
// The database is read through the stand-in renderer's inspection API only,
// and the scene keeps pointers into it: it is valid until the database is
// reset or changed.
#pragma once

#include <embree3/rtcore.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/RendererTypes.h"
#include "host/Host.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::preview {

// One triangle of a prototype: the object vertices of its corners (-1 for a
// proxy file's mesh, which carries positions only) and its surface shader.
struct PrototypeTriangle {
    int32_t corners[3];
    miTag shader;  // 0: plain grey
};

struct Prototype {
    RTCScene scene = nullptr;
    RTCBounds bounds{};            // object space
    standin::ObjectInfo object{};  // tag 0 for a proxy file's mesh
    std::vector<PrototypeTriangle> triangles;
    std::vector<miVector> normals;  // proxy meshes: 3 per triangle, object space
};

// Pinned: the hit path reads these records for every primary ray.
struct PlacedInstance {
    const miInstance* record;  // tf.global_to_local turns normals into world space
    miTag tag;                 // the renderer instance, for the shaders' queries
    uint32_t prototype;
};
static_assert(sizeof(PlacedInstance) == 16 && offsetof(PlacedInstance, tag) == 8 &&
              offsetof(PlacedInstance, prototype) == 12);

// Embree ray masks: an instance answers the rays whose bit it carries.
inline constexpr unsigned kCameraRays = 1;  // the instance's `visible`
inline constexpr unsigned kShadowRays = 2;  // the instance's `shadow`

struct SceneCounts {
    int64_t instances = 0;         // placed in the Embree scene
    int64_t skippedInstances = 0;  // items that are neither an object nor a proxy file, or
                                   // transforms that are not finite
    int64_t hiddenInstances = 0;   // neither visible nor casting shadows
    int64_t prototypes = 0;
    int64_t prototypeTriangles = 0;
    int64_t proxyFilesLoaded = 0;
};

class PreviewScene {
public:
    PreviewScene() = default;
    ~PreviewScene();
    PreviewScene(const PreviewScene&) = delete;
    PreviewScene& operator=(const PreviewScene&) = delete;

    // Builds from the current database. `progress` (may be empty) is told the
    // fraction of instances placed. False with a message when the database
    // holds something the preview cannot show truthfully (a proxy file that
    // cannot be read, an object with indices out of range).
    bool Build(const std::function<void(double)>& progress, std::string* error);

    RTCScene Scene() const noexcept { return scene_; }
    const PlacedInstance& Instance(uint32_t index) const noexcept { return instances_[index]; }
    const Prototype& PrototypeOf(const PlacedInstance& i) const noexcept {
        return *prototypes_[i.prototype];
    }
    size_t InstanceCount() const noexcept { return instances_.size(); }
    // World bounds of every placed instance; empty (lower > upper) when none.
    const RTCBounds& Bounds() const noexcept { return bounds_; }
    const SceneCounts& Counts() const noexcept { return counts_; }

private:
    bool AddObject(const standin::ObjectInfo& object, std::string* error);
    bool AddProxyFile(const char* path, float meterScale, std::string* error);
    RTCScene Commit(const float* positions, size_t positionCount, const uint32_t* indices,
                    size_t triangleCount);

    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
    std::vector<std::unique_ptr<Prototype>> prototypes_;
    std::vector<PlacedInstance> instances_;
    std::map<std::string, TriObject*, std::less<>> proxyFiles_;  // owned by the host scene
    RTCBounds bounds_{};
    SceneCounts counts_{};
    std::string embreeError_;  // the first error Embree reported
};

}  // namespace fernfall::preview
