// Source translation: a copy's source node, evaluated at the render time,
// becomes one anonymous renderer polygon object (or, for a proxy-file object,
// a call of the renderer's binary proxy).
//
// The polygon object's vector list is laid out so that indices can be
// computed without a lookup table: the V positions first (a vector's index is
// the host vertex index), then the map vertices of channels 1, 2, ... that
// hold data, then the normals. Every face gets three vertices of its own, so
// per-corner normals and texture coordinates never have to be merged.
#include <algorithm>
#include <cstdint>

#include "frame/RendererBinding.h"
#include "scatter/TranslateSource.h"

namespace fernfall {
namespace {

// Channels beyond this are left out: the table is fixed so that translation
// allocates nothing.
constexpr int kMapChannelCapacity = 100;

struct MapChannelInfo {
    int32_t supported;
    int32_t vectorBase;
    int32_t mapVertexCount;
    const Point3* mapVerts;
    const TVFace* mapFaces;
};

// Vector indices are the renderer's 32-bit ints; sums are formed with
// wrap-around so that a corrupt count reaches the renderer as an index it
// rejects instead of as undefined behaviour here.
int32_t AddIndex(int32_t base, int64_t offset) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset));
}

void AddVector(const Point3& point) noexcept {
    const miVector vector{point.x, point.y, point.z};
    mi::mi_api_vector_xyz_add(&vector);
}

// The per-face renderer operations, loaded from the binding once for all
// faces instead of once per call. An entry that has never been called still
// holds its resolver, which finds the operation on every call; the calls of
// the first face have stored what it found, so the entries are loaded again
// after it.
struct FaceCalls {
    template <RendererOp Op>
    using Function = typename RendererOpTraits<Op>::Function;

    Function<RendererOp::mi_api_vertex_add> vertexAdd;
    Function<RendererOp::mi_api_vertex_normal_add> normalAdd;
    Function<RendererOp::mi_api_vertex_tex_add> textureAdd;
    Function<RendererOp::mi_api_poly_begin_tag> polyBegin;
    Function<RendererOp::mi_api_poly_index_add> polyIndexAdd;
    Function<RendererOp::mi_api_poly_end> polyEnd;

    static FaceCalls Load() noexcept {
        const RendererEntries& e = gRendererBinding.entries;
        constexpr auto order = std::memory_order_acquire;
        return FaceCalls{
            e.mi_api_vertex_add.load(order),     e.mi_api_vertex_normal_add.load(order),
            e.mi_api_vertex_tex_add.load(order), e.mi_api_poly_begin_tag.load(order),
            e.mi_api_poly_index_add.load(order), e.mi_api_poly_end.load(order)};
    }
};

// Deletes a triangle-mesh object that the conversion made, also when an
// exception leaves the translation early.
class ConvertedObject {
public:
    ConvertedObject(Object* given, Object* converted) noexcept
        : owned_(converted != given ? converted : nullptr) {}
    ConvertedObject(const ConvertedObject&) = delete;
    ConvertedObject& operator=(const ConvertedObject&) = delete;
    ~ConvertedObject() { Delete(); }
    void Delete() noexcept {
        if (owned_ != nullptr) owned_->DeleteThis();
        owned_ = nullptr;
    }

private:
    Object* owned_;
};

// The carrying instance holds either a list of materials (mtl_array_size
// tags, indexed by face material ID) or, with a size of 0, one material tag
// that every polygon takes; only a list is an array to look into.
struct CarrierMaterials {
    miTag single = miNULLTAG;
    const miTag* list = nullptr;
    int32_t count = 0;
};

CarrierMaterials ReadCarrierMaterials(const miState* state) noexcept {
    CarrierMaterials materials;
    if (const auto* carrier = static_cast<const miInstance*>(mi::mi_db_access(state->instance))) {
        materials.count = carrier->mtl_array_size;
        if (materials.count > 0) {
            materials.list = static_cast<const miTag*>(mi::mi_db_access(carrier->material));
        } else {
            materials.single = carrier->material;
        }
    }
    return materials;
}

// An anonymous object, visible and casting shadows, its one group begun.
void BeginObject() noexcept {
    miObject* renderObject = mi::mi_api_object_begin(nullptr);
    if (renderObject != nullptr) {
        renderObject->visible = miTRUE;
        renderObject->shadow = miTRUE;
    }
    mi::mi_api_basis_list_clear();
    mi::mi_api_object_group_begin(0.0);
}

// A source with no triangle mesh to give (a light, a helper, a shape without
// a surface, a node that evaluates to nothing) becomes what a mesh without
// faces becomes: an object with an empty group, the carrier's materials read
// all the same. Its copies then show nothing, and the scatter goes on.
miTag TranslateFacelessObject(const miState* state) noexcept {
    BeginObject();
    ReadCarrierMaterials(state);
    mi::mi_api_object_group_end();
    return mi::mi_api_object_end();
}

}  // namespace

TimeValue RenderTime(const miState* state) noexcept {
    const uint32_t ticks = static_cast<uint32_t>(GetTicksPerFrame());
    const uint32_t frame = static_cast<uint32_t>(state->camera->frame);
    return static_cast<TimeValue>(ticks * frame);
}

miTag TranslateSource(const ScatterProxy* record, miState* state) {
    const TimeValue t = RenderTime(state);
    Object* object = record->sourceNode->EvalWorldState(t, 1).obj;
    if (object != nullptr && IsProxyFileObject(object)) return TranslateProxyFileObject(object);
    return TranslateMeshObject(object, t, state);
}

miTag TranslateMeshObject(Object* object, TimeValue t, miState* state) {
    Object* converted = object != nullptr ? object->ConvertToType(t, triObjectClassID) : nullptr;
    if (converted == nullptr) return TranslateFacelessObject(state);
    ConvertedObject conversion(object, converted);
    Mesh& mesh = static_cast<TriObject*>(converted)->GetMesh();

    const int32_t vertexCount = mesh.numVerts;
    const int32_t faceCount = mesh.numFaces;
    const int32_t channelEnd = std::min(mesh.getNumMaps(), kMapChannelCapacity);

    MapChannelInfo channels[kMapChannelCapacity];
    int32_t runningIndex = vertexCount;
    for (int32_t k = 1; k < channelEnd; ++k) {
        MapChannelInfo& channel = channels[k];
        channel.supported = mesh.mapSupport(k);
        channel.vectorBase = runningIndex;
        channel.mapVertexCount = 0;
        channel.mapVerts = nullptr;
        channel.mapFaces = nullptr;
        if (channel.supported != 0) {
            channel.mapVerts = mesh.mapVerts(k);
            channel.mapVertexCount = mesh.getNumMapVerts(k);
            channel.mapFaces = mesh.mapFaces(k);
            runningIndex = AddIndex(runningIndex, channel.mapVertexCount);
        }
    }
    const int32_t normalBase = runningIndex;

    BeginObject();

    for (int32_t v = 0; v < vertexCount; ++v) AddVector(mesh.verts[v]);
    for (int32_t k = 1; k < channelEnd; ++k) {
        const MapChannelInfo& channel = channels[k];
        if (channel.supported == 0) continue;
        for (int32_t m = 0; m < channel.mapVertexCount; ++m) AddVector(channel.mapVerts[m]);
    }

    mesh.SpecifyNormals();
    MeshNormalSpec* normals = mesh.GetSpecifiedNormals();
    normals->SetParent(&mesh);
    normals->CheckNormals();
    const int32_t normalCount = normals->numNormals;
    for (int32_t n = 0; n < normalCount; ++n) AddVector(normals->normals[n]);

    // Read once: across the renderer's calls the compiler would otherwise
    // load the mesh's face pointer again for every corner.
    const Face* const faces = mesh.faces;
    FaceCalls calls = FaceCalls::Load();
    for (int32_t f = 0; f < faceCount; ++f) {
        const Face& face = faces[f];
        for (int corner = 0; corner < 3; ++corner) {
            calls.vertexAdd(static_cast<int>(face.v[corner]));
            calls.normalAdd(AddIndex(normalBase, normals->GetNormalIndex(f, corner)));
            for (int32_t k = 1; k < channelEnd; ++k) {
                const MapChannelInfo& channel = channels[k];
                const int32_t texture =
                    channel.supported != 0
                        ? AddIndex(channel.vectorBase, channel.mapFaces[f].t[corner])
                        : channel.vectorBase;
                calls.textureAdd(texture, -1, -1);
            }
        }
        if (f == 0) calls = FaceCalls::Load();
    }

    const CarrierMaterials materials = ReadCarrierMaterials(state);
    calls = FaceCalls::Load();
    for (int32_t f = 0; f < faceCount; ++f) {
        miTag material = materials.single;
        if (materials.list != nullptr) {
            // IDs within the list are the rule; only the others pay for the
            // division that wraps them.
            uint32_t id = faces[f].getMatID();
            if (id >= static_cast<uint32_t>(materials.count))
                id %= static_cast<uint32_t>(materials.count);
            material = materials.list[id];
        }
        calls.polyBegin(1, material);
        const int32_t firstVertex = static_cast<int32_t>(3u * static_cast<uint32_t>(f));
        calls.polyIndexAdd(firstVertex);
        calls.polyIndexAdd(AddIndex(firstVertex, 1));
        calls.polyIndexAdd(AddIndex(firstVertex, 2));
        calls.polyEnd();
        if (f == 0) calls = FaceCalls::Load();
    }
    mi::mi_api_object_group_end();

    // The converted mesh is ours to delete, and must go before the object
    // ends: its geometry has been handed over in full.
    conversion.Delete();
    return mi::mi_api_object_end();
}

}  // namespace fernfall
