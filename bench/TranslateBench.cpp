// Mesh translation per triangle: TranslateMeshObject on the spider (1,368
// triangles, UVs, four materials) and the dragon (47,794 triangles), both
// with a second, planar map channel, against the calls that translation must
// make: the renderer's, replayed from a recording with the same arguments,
// and the host's that no translation can do without, the mesh's normals made
// complete and each corner's normal index asked of them.
//
// Every timed translation starts from an emptied renderer with a new carrier
// instance (timer paused), for the library and its floor alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "scatter/TranslateSource.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::bench {
namespace {

// The renderer's polygon-object operations, as plain pointers.
struct ObjectCalls {
    miObject* (*objectBegin)(char* name);
    miBoolean (*basisListClear)();
    miBoolean (*groupBegin)(double merge);
    miBoolean (*vectorAdd)(const miVector* vector);
    miBoolean (*vertexAdd)(int vectorIndex);
    miBoolean (*normalAdd)(int vectorIndex);
    miBoolean (*textureAdd)(int vectorIndex, int bumpU, int bumpV);
    miBoolean (*polyBegin)(int convex, miTag material);
    miBoolean (*polyIndexAdd)(int vertexIndex);
    miBoolean (*polyEnd)();
    miBoolean (*groupEnd)();
    miTag (*objectEnd)();
    void* (*dbAccess)(miTag tag);

    static ObjectCalls Load() {
        return ObjectCalls{
            RendererExport<decltype(objectBegin)>("mi_api_object_begin"),
            RendererExport<decltype(basisListClear)>("mi_api_basis_list_clear"),
            RendererExport<decltype(groupBegin)>("mi_api_object_group_begin"),
            RendererExport<decltype(vectorAdd)>("mi_api_vector_xyz_add"),
            RendererExport<decltype(vertexAdd)>("mi_api_vertex_add"),
            RendererExport<decltype(normalAdd)>("mi_api_vertex_normal_add"),
            RendererExport<decltype(textureAdd)>("mi_api_vertex_tex_add"),
            RendererExport<decltype(polyBegin)>("mi_api_poly_begin_tag"),
            RendererExport<decltype(polyIndexAdd)>("mi_api_poly_index_add"),
            RendererExport<decltype(polyEnd)>("mi_api_poly_end"),
            RendererExport<decltype(groupEnd)>("mi_api_object_group_end"),
            RendererExport<decltype(objectEnd)>("mi_api_object_end"),
            RendererExport<decltype(dbAccess)>("mi_db_access"),
        };
    }
};

// What one translation handed the renderer, in order, read back from the
// object the stand-in stored.
struct Recording {
    double merge = 0.0;
    std::vector<miVector> vectors;
    std::vector<standin::ObjectVertex> vertices;
    std::vector<standin::ObjectTexture> textures;
    std::vector<standin::ObjectPolygon> polygons;
    std::vector<int32_t> polygonIndices;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "translation scene: %s\n", what);
    std::exit(1);
}

class TranslationScene {
public:
    TranslationScene(const char* meshFile, int32_t materials) : materialCount_(materials) {
        standin::ResetRenderer();
        standin::ResetHost();
        HandRendererToLibrary();
        calls_ = ObjectCalls::Load();
        const standin::MeshFileOptions twoChannels{1, 0, 0, {}};
        object_ = standin::LoadMeshFile(meshFile, &twoChannels);
        if (object_ == nullptr) Fail(standin::LastHostError());
        triangles_ = object_->GetMesh().numFaces;
        state_.camera = &camera_;

        // The recording: one translation, read back.
        PrepareCall();
        const miTag tag = CallLibrary();
        const standin::ObjectInfo o = standin::ObjectWithTag(tag);
        if (o.tag == miNULLTAG || standin::ViolationCount() != 0) Fail("the translation failed");
        // The floor walks the vertices as the faces' corners.
        if (o.vertexCount != 3u * static_cast<uint32_t>(triangles_))
            Fail("the object's vertices are not three per face");
        recording_.merge = o.merge;
        recording_.vectors.assign(o.vectors, o.vectors + o.vectorCount);
        recording_.vertices.assign(o.vertices, o.vertices + o.vertexCount);
        recording_.textures.assign(o.textures, o.textures + o.textureCount);
        recording_.polygons.assign(o.polygons, o.polygons + o.polygonCount);
        recording_.polygonIndices.assign(o.polygonIndices, o.polygonIndices + o.polygonIndexCount);
        recordedCarrier_ = carrier_;
        recordedMaterials_ = materialList_;
    }

    ~TranslationScene() {
        standin::ResetHost();
        standin::ResetRenderer();
    }

    // An emptied renderer and the carrier instance, with one material or a
    // list. Created in the same order every time, so the elements get the
    // tags the recording holds.
    void PrepareCall() {
        standin::ResetRenderer();
        if (materialCount_ > 0) {
            std::vector<miTag> materials;
            for (int32_t m = 0; m < materialCount_; ++m)
                materials.push_back(standin::CreateMaterial(nullptr));
            materialList_ = standin::CreateMaterialList(materials.data(), materials.size());
            carrier_ = standin::CreateCarrierInstance(0, materialList_, materialCount_);
        } else {
            materialList_ = miNULLTAG;
            carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);
        }
        if (carrier_ == miNULLTAG) Fail("cannot create the carrier instance");
        if (recordedCarrier_ != miNULLTAG &&
            (carrier_ != recordedCarrier_ || materialList_ != recordedMaterials_))
            Fail("the carrier's elements changed their tags");
        state_.instance = carrier_;
    }

    miTag CallLibrary() { return TranslateMeshObject(object_, 0, &state_); }

    // The recorded calls, made directly: the object's frame, every vector,
    // every vertex with its normal and texture entries, the carrier's
    // instance (and its material list) as the translation reads them, then
    // every polygon. The host's part is what the renderer's arguments cannot
    // be had without: the normals completed, and per corner its position
    // from the host's face and its normal index through the host's call,
    // which the vertex's normal entry is made of (the normals follow every
    // other vector).
    miTag CallFloor() {
        const ObjectCalls c = calls_;
        const Recording& r = recording_;
        Mesh& mesh = object_->GetMesh();
        miObject* object = c.objectBegin(nullptr);
        object->visible = miTRUE;
        object->shadow = miTRUE;
        c.basisListClear();
        c.groupBegin(r.merge);
        for (const miVector& vector : r.vectors) c.vectorAdd(&vector);
        mesh.SpecifyNormals();
        MeshNormalSpec* normals = mesh.GetSpecifiedNormals();
        normals->SetParent(&mesh);
        normals->CheckNormals();
        const int normalBase = static_cast<int>(r.vectors.size()) - normals->numNormals;
        const Face* face = mesh.faces;
        int faceIndex = 0;
        int corner = 0;
        const standin::ObjectTexture* texture = r.textures.data();
        for (const standin::ObjectVertex& vertex : r.vertices) {
            c.vertexAdd(static_cast<int>(face->v[corner]));
            c.normalAdd(normalBase + normals->GetNormalIndex(faceIndex, corner));
            for (uint32_t t = 0; t < vertex.textureCount; ++t, ++texture) {
                c.textureAdd(texture->vector, texture->bumpU, texture->bumpV);
            }
            if (++corner == 3) {
                corner = 0;
                ++faceIndex;
                ++face;
            }
        }
        c.dbAccess(state_.instance);
        if (materialList_ != miNULLTAG) c.dbAccess(materialList_);
        const int32_t* index = r.polygonIndices.data();
        for (const standin::ObjectPolygon& polygon : r.polygons) {
            c.polyBegin(polygon.convex, polygon.material);
            for (uint32_t i = 0; i < polygon.indexCount; ++i, ++index) c.polyIndexAdd(*index);
            c.polyEnd();
        }
        c.groupEnd();
        return c.objectEnd();
    }

    // Empty when `tag` is an object of the recorded size, its vertices those
    // of the recording, and no renderer call was refused.
    const char* Check(miTag tag) const {
        if (standin::ViolationCount() != 0) return standin::ViolationAt(0).message;
        const standin::ObjectInfo o = standin::ObjectWithTag(tag);
        if (o.tag == miNULLTAG) return "no object";
        if (o.vectorCount != recording_.vectors.size() ||
            o.vertexCount != recording_.vertices.size() ||
            o.textureCount != recording_.textures.size() ||
            o.polygonCount != recording_.polygons.size())
            return "the object differs from the recording";
        for (uint32_t v = 0; v < o.vertexCount; ++v) {
            if (o.vertices[v].position != recording_.vertices[v].position ||
                o.vertices[v].normal != recording_.vertices[v].normal)
                return "a vertex differs from the recording";
        }
        return "";
    }

    // What the host allocates when the translation has it complete the
    // mesh's normals: the host's, not the library's.
    uint64_t HostNormalAllocations() {
        Mesh& mesh = object_->GetMesh();
        return CountAllocations([&] {
            mesh.SpecifyNormals();
            MeshNormalSpec* normals = mesh.GetSpecifiedNormals();
            normals->SetParent(&mesh);
            normals->CheckNormals();
        });
    }

    int32_t Triangles() const noexcept { return triangles_; }

private:
    ObjectCalls calls_{};
    TriObject* object_ = nullptr;
    int32_t triangles_ = 0;
    int32_t materialCount_ = 0;
    miTag carrier_ = miNULLTAG;
    miTag materialList_ = miNULLTAG;
    miTag recordedCarrier_ = miNULLTAG;
    miTag recordedMaterials_ = miNULLTAG;
    Recording recording_;
    miCamera camera_{};
    miState state_{};
};

template <class Call>
void RunTranslations(benchmark::State& state, TranslationScene& scene, Call call) {
    AllocationCounter allocations;
    miTag tag = miNULLTAG;
    for (auto _ : state) {
        state.PauseTiming();
        scene.PrepareCall();
        state.ResumeTiming();
        allocations.Start();
        tag = call();
        allocations.Stop();
    }
    // The timer stopped with the loop.
    const char* problem = scene.Check(tag);
    if (*problem != '\0') state.SkipWithError(problem);
    state.SetItemsProcessed(state.iterations() * scene.Triangles());
    ReportAllocations(state, "allocs_per_call", static_cast<double>(allocations.Total()),
                      static_cast<double>(state.iterations()));
}

// The library's translations, and what it allocates beyond the floor's
// calls (counted in the same steady state): the renderer's storage and the
// host's normals.
void RunLibrary(benchmark::State& state, const char* meshFile, int32_t materials) {
    TranslationScene scene(meshFile, materials);
    RunTranslations(state, scene, [&] { return scene.CallLibrary(); });
    scene.PrepareCall();
    const uint64_t library = CountAllocations([&] { scene.CallLibrary(); });
    scene.PrepareCall();
    const uint64_t floor = CountAllocations([&] { scene.CallFloor(); });
    scene.PrepareCall();
    const uint64_t host = scene.HostNormalAllocations();
    ReportAllocations(state, "allocs_renderer_per_call",
                      static_cast<double>(floor) - static_cast<double>(host), 1);
    ReportAllocations(state, "allocs_host_per_call", static_cast<double>(host), 1);
    ReportAllocations(state, "allocs_own_per_call",
                      static_cast<double>(library) - static_cast<double>(floor), 1);
}

void RunFloor(benchmark::State& state, const char* meshFile, int32_t materials) {
    TranslationScene scene(meshFile, materials);
    RunTranslations(state, scene, [&] { return scene.CallFloor(); });
}

const std::string kSpider = std::string(FERNFALL_ASSET_DIR) + "/spider/spider.obj";
const std::string kDragon = std::string(FERNFALL_ASSET_DIR) + "/dragon/dragon_vrip_res3.ply";
// The spider's faces use four materials; the dragon has one.
constexpr int32_t kSpiderMaterials = 4;
constexpr int32_t kDragonMaterials = 0;

void BM_TranslateSpider_library(benchmark::State& state) {
    RunLibrary(state, kSpider.c_str(), kSpiderMaterials);
}
void BM_TranslateSpider_floor(benchmark::State& state) {
    RunFloor(state, kSpider.c_str(), kSpiderMaterials);
}
void BM_TranslateDragon_library(benchmark::State& state) {
    RunLibrary(state, kDragon.c_str(), kDragonMaterials);
}
void BM_TranslateDragon_floor(benchmark::State& state) {
    RunFloor(state, kDragon.c_str(), kDragonMaterials);
}

BENCHMARK(BM_TranslateSpider_library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateSpider_floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateDragon_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateDragon_floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fernfall::bench
