// The stand-in renderer's database as an Embree scene: one prototype scene
// per translated polygon object or proxy file, and one user geometry whose
// primitives are the renderer instances (of a scatter's result group, or of
// the scene itself), each tracing its prototype's scene with the ray taken
// into object space. Beside it, what shading a hit needs: the instance's tag
// and inverse placement, each triangle's corners and surface shader.
//
// An Embree instance geometry per copy took some 350 B a copy at ten million
// copies; a copy here is its 56 B record and its share of Embree's tree.
//
// The database is read through the stand-in renderer's inspection API only,
// and the scene keeps pointers into its objects (never into its instance
// records, which may be a copy for the reading thread): it is valid until the
// database is reset or changed.
#pragma once

#include <embree3/rtcore.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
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

// Pinned: the hit path reads these records for every copy a ray meets, and
// ten million of them must stay small.
struct PlacedInstance {
    // The instance's global_to_local without its last column, by rows of
    // three: (p, 1) times it takes a world point into object space, and its
    // 3x3 read by rows turns object normals into world space.
    float globalToLocal[12];
    miTag tag;        // the renderer instance, for the shaders' queries
    uint32_t packed;  // prototype << 2 | the ray mask
    uint32_t Prototype() const noexcept { return packed >> 2; }
    unsigned Mask() const noexcept { return packed & 3u; }
};
static_assert(sizeof(PlacedInstance) == 56 && offsetof(PlacedInstance, tag) == 48 &&
              offsetof(PlacedInstance, packed) == 52);

// Makes its elements without initialising them, for records that are all
// written before anything reads them: a vector of ten million of them would
// otherwise be filled with zeros on one thread, and its pages first touched
// there, before the threads that place the copies write them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    UninitialisedAllocator() noexcept = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The copies [first, first + n) of one Embree user geometry, n its primitives.
class PreviewScene;
struct CopyGroup {
    const PreviewScene* scene;
    uint32_t first;
};

// Embree ray masks: an instance answers the rays whose bit it carries.
inline constexpr unsigned kCameraRays = 1;  // the instance's `visible`
inline constexpr unsigned kShadowRays = 2;  // the instance's `shadow`

struct SceneCounts {
    int64_t instances = 0;         // placed in the Embree scene
    int64_t skippedInstances = 0;  // items that are neither an object nor a proxy file, or
                                   // transforms that are not finite or not invertible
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
    // What FramingCamera needs and no more: the prototypes and the bounds,
    // without the instances' records or Embree's tree over them.
    bool BuildForFraming(std::string* error);

    // Visits every instance among the database's instances [begin, end)
    // that the build placed, as (its prototype's object box, its
    // local_to_global), the matrix read afresh from the database: the scene
    // keeps no placement, only which instances it placed. The matrix is valid
    // during the visit only. Safe on many threads at once.
    template <typename Visit>
    void ForEachPlaced(size_t begin, size_t end, Visit&& visit) const {
        end = std::min(end, placedBits_.size() * 64);
        // Ranges of parts aligned to the words of placedBits_; those of one
        // word are read at once when any of them was placed.
        constexpr size_t kRun = 64;
        standin::InstanceParts parts[kRun];
        miTag lastItem = 0;
        uint32_t prototype = kNotShown;
        for (size_t at = begin; at < end;) {
            const size_t word = at / kRun, wordEnd = std::min(end, (word + 1) * kRun);
            uint64_t placed = placedBits_[word] >> (at % kRun);
            if (wordEnd - at < kRun) placed &= (uint64_t{1} << (wordEnd - at)) - 1;
            if (placed != 0) {
                const size_t n = standin::InstancePartsAt(at, wordEnd - at, parts, 0);
                for (size_t k = 0; k < n; ++k) {
                    if ((placed >> k & 1u) == 0) continue;
                    const standin::InstanceParts& copy = parts[k];
                    if (copy.item != lastItem || prototype == kNotShown) {
                        prototype = PrototypeOfItem(copy.item);
                        lastItem = copy.item;
                    }
                    if (prototype != kNotShown)
                        visit(prototypes_[prototype]->bounds, copy.localToGlobal);
                }
            }
            at = wordEnd;
        }
    }

    RTCScene Scene() const noexcept { return scene_; }
    const PlacedInstance& Instance(uint32_t index) const noexcept { return instances_[index]; }
    const Prototype& PrototypeOf(const PlacedInstance& i) const noexcept {
        return *prototypes_[i.Prototype()];
    }
    size_t InstanceCount() const noexcept { return instances_.size(); }
    // World bounds of every placed instance; empty (lower > upper) when none.
    const RTCBounds& Bounds() const noexcept { return bounds_; }
    const SceneCounts& Counts() const noexcept { return counts_; }

    static constexpr uint32_t kNotShown = 0xFFFFFFFFu;

private:
    bool Place(bool forTracing, const std::function<void(double)>& progress, std::string* error);
    uint32_t PrototypeOfItem(miTag item) const noexcept;
    bool AddObject(const standin::ObjectInfo& object, std::string* error);
    bool AddProxyFile(const char* path, float meterScale, std::string* error);
    RTCScene Commit(const float* positions, size_t positionCount, const uint32_t* indices,
                    size_t triangleCount);

    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
    std::vector<std::unique_ptr<Prototype>> prototypes_;
    std::vector<PlacedInstance, UninitialisedAllocator<PlacedInstance>> instances_;
    // Bit i of word i / 64: the database's instance i was placed. Framing
    // visits the placed copies several times, and this spares each visit
    // making every copy's inverse again to tell.
    std::vector<uint64_t> placedBits_;
    std::vector<CopyGroup> groups_;                              // Embree holds pointers to these
    std::map<std::string, TriObject*, std::less<>> proxyFiles_;  // owned by the host scene
    std::unordered_map<miTag, uint32_t> prototypeOfItem_;        // kNotShown: not shown
    std::map<std::string, uint32_t, std::less<>> prototypeOfProxy_;  // path and scale bits
    RTCBounds bounds_{};
    SceneCounts counts_{};
    std::string embreeError_;  // the first error Embree reported
};

}  // namespace fernfall::preview
