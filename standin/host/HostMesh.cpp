// The host's triangle meshes: storage, map channels, the specified
// normals and their completion, and the parametric shapes.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>
#include <unordered_set>

#include "standin/host/HostInternal.h"

namespace fernfall::standin::detail {
namespace {

// Builds mesh data from a description or a parametric shape, hands it out as triangle-mesh
// objects, and answers map-channel and normal requests on them. The builders check their input and
// fill a MeshData; HostMeshObject takes it over, points the public Mesh fields into its arrays and
// registers the mesh. Mesh calls then find their way back through hostData. For normals the order
// is SpecifyNormals, GetSpecifiedNormals, SetParent, CheckNormals, then the indices;
// SetExplicitNormals makes the next CheckNormals build again. The registry is kept under a mutex
// and the channel read counters are atomic, while the arrays themselves take no lock here.
MeshData* DataOf(const Mesh* mesh) noexcept { return static_cast<MeshData*>(mesh->hostData); }

// Counts a read of `channel` and answers its data, or null when the mesh
// has no such channel.
const ChannelData* ReadChannel(const Mesh* mesh, int channel) noexcept {
    // hostData is null on a mesh the host did not make; such a read is neither counted nor
    // answered.
    MeshData* data = DataOf(mesh);
    if (data == nullptr) return nullptr;
    const int count = static_cast<int>(data->channels.size());
    const bool inside = channel >= 0 && channel < count;
    if (data->channelReads) {
        // The counter array has one slot more than there are channels, so every number outside the
        // range shares the last one: with 2 channels, reads of -1 and of 7 both land in slot 2.
        // Relaxed order is enough because the counter is only a tally and publishes no other data.
        data->channelReads[inside ? channel : count].fetch_add(1, std::memory_order_relaxed);
    }
    return inside ? &data->channels[static_cast<size_t>(channel)] : nullptr;
}

Point3 Sub(const Point3& a, const Point3& b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Point3 Cross(const Point3& a, const Point3& b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const Point3& a, const Point3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(const Point3& a) noexcept { return std::sqrt(Dot(a, a)); }

// Unit length, or +Z for a vector with no direction (a face without area),
// so every normal handed on is a unit vector.
Point3 Normalised(const Point3& a) noexcept {
    const float length = Length(a);
    // Written as a negated comparison so that a NaN length also takes the +Z branch; length <=
    // 1e-30f would let it through to the division.
    if (!(length > 1e-30f)) return {0.0f, 0.0f, 1.0f};
    return {a.x / length, a.y / length, a.z / length};
}

// Points the public fields of the specified normals at its arrays.
void PublishNormals(MeshNormalSpec& normalSet, NormalData& data) noexcept {
    // The public fields are raw pointers into vectors, so this has to run again after any resize
    // or refill that may move the storage. Empty arrays are published as null, which
    // GetNormalIndex tests for.
    normalSet.numNormals = static_cast<int>(data.normals.size());
    normalSet.normals = data.normals.empty() ? nullptr : data.normals.data();
    normalSet.numFaces = static_cast<int>(data.explicitFlags.size());
    normalSet.normalIndices = data.indices.empty() ? nullptr : data.indices.data();
    normalSet.explicitFaces = data.explicitFlags.empty() ? nullptr : data.explicitFlags.data();
}

// Union-find over the 32 smoothing-group bits at one vertex.
struct GroupBits {
    std::array<uint8_t, 32> parent;
    GroupBits() noexcept {
        for (uint8_t i = 0; i < 32; ++i) parent[i] = i;
    }
    uint8_t Find(uint8_t b) noexcept {
        while (parent[b] != b) b = parent[b] = parent[parent[b]];
        return b;
    }
    void Join(uint8_t a, uint8_t b) noexcept { parent[Find(a)] = Find(b); }
};

// A zero word would give 32, one past the end of GroupBits::parent. The callers pass only words of
// smoothed faces, whose smGroup is not 0, or words their loop has just tested against 0.
uint8_t LowestBit(DWORD word) noexcept { return static_cast<uint8_t>(std::countr_zero(word)); }

std::mutex gMeshRegistryMutex;
// The set is a function-local static, so it exists from the first call on, whatever order static
// objects are set up in. It does no locking itself: the caller must hold gMeshRegistryMutex for as
// long as it uses the reference.
std::unordered_set<const Mesh*>& MeshRegistry() {
    static std::unordered_set<const Mesh*> registry;
    return registry;
}

void PushFace(MeshData& data, DWORD a, DWORD b, DWORD c, DWORD group, DWORD material) {
    data.faces.push_back(MakeFace(a, b, c, group, material));
}

// With 8 segments there are 4 rings: 1 + 3 * 8 + 1 = 26 vertices, 9 * 5 = 45 texture vertices, and
// 8 + 32 + 8 = 48 faces. All faces are in smoothing group 1, so completion gives one normal per
// vertex. The mesh faces and the texture faces must be pushed in step, because face f of the
// channel belongs to face f of the mesh.
void SphereMesh(MeshData& data, const ProceduralDesc& desc) {
    const int around = desc.segments;
    // At least two rings, so that one row of vertices lies between the poles: 3 segments would
    // otherwise give 3 / 2 = 1. With exactly two, the loop over the middle bands does nothing and
    // the two caps meet at that row.
    const int rings = std::max(2, desc.segments / 2);
    const float radius = desc.sizeX;
    const float pi = std::numbers::pi_v<float>;
    // Vertex 0 is the north pole, then rings - 1 rows of `around` vertices,
    // then the south pole.
    data.verts.push_back({0.0f, 0.0f, radius});
    for (int i = 1; i < rings; ++i) {
        const float theta = pi * static_cast<float>(i) / static_cast<float>(rings);
        for (int j = 0; j < around; ++j) {
            const float phi = 2.0f * pi * static_cast<float>(j) / static_cast<float>(around);
            data.verts.push_back({radius * std::sin(theta) * std::cos(phi),
                                  radius * std::sin(theta) * std::sin(phi),
                                  radius * std::cos(theta)});
        }
    }
    const DWORD south = static_cast<DWORD>(data.verts.size());
    data.verts.push_back({0.0f, 0.0f, -radius});
    auto ring = [&](int i, int j) {
        // The remainder closes the ring: with 8 around, ring(1, 8) is vertex 1 again, the same as
        // ring(1, 0). The texture grid does not wrap, so there column 8 keeps its own vertices
        // with u = 1 and the last face does not run back to u = 0.
        return static_cast<DWORD>(1 + (i - 1) * around + (j % around));
    };
    // UVs on a (around + 1) x (rings + 1) grid, so the seam has its own column.
    ChannelData uv;
    uv.supported = true;
    for (int i = 0; i <= rings; ++i) {
        for (int j = 0; j <= around; ++j) {
            uv.verts.push_back({static_cast<float>(j) / static_cast<float>(around),
                                1.0f - static_cast<float>(i) / static_cast<float>(rings), 0.0f});
        }
    }
    auto grid = [&](int i, int j) { return static_cast<DWORD>(i * (around + 1) + j); };
    for (int j = 0; j < around; ++j) {
        PushFace(data, 0, ring(1, j), ring(1, j + 1), 1, 0);
        uv.faces.push_back({{grid(0, j), grid(1, j), grid(1, j + 1)}});
    }
    for (int i = 1; i < rings - 1; ++i) {
        for (int j = 0; j < around; ++j) {
            PushFace(data, ring(i, j), ring(i + 1, j), ring(i + 1, j + 1), 1, 0);
            uv.faces.push_back({{grid(i, j), grid(i + 1, j), grid(i + 1, j + 1)}});
            PushFace(data, ring(i, j), ring(i + 1, j + 1), ring(i, j + 1), 1, 0);
            uv.faces.push_back({{grid(i, j), grid(i + 1, j + 1), grid(i, j + 1)}});
        }
    }
    for (int j = 0; j < around; ++j) {
        PushFace(data, ring(rings - 1, j), south, ring(rings - 1, j + 1), 1, 0);
        uv.faces.push_back({{grid(rings - 1, j), grid(rings, j), grid(rings - 1, j + 1)}});
    }
    // Slot 0 is created first and stays unsupported, which puts the texture coordinates on channel
    // 1. getNumMaps then answers 2, and mapSupport answers 0 for channel 0 and 1 for channel 1.
    data.channels.resize(1);
    data.channels.push_back(std::move(uv));
}

void BoxMesh(MeshData& data, const ProceduralDesc& desc) {
    const float x = desc.sizeX * 0.5f, y = desc.sizeY * 0.5f, z = desc.sizeZ * 0.5f;
    data.verts = {{-x, -y, -z}, {x, -y, -z}, {x, y, -z}, {-x, y, -z},
                  {-x, -y, z},  {x, -y, z},  {x, y, z},  {-x, y, z}};
    // Each side counter-clockwise seen from outside: bottom, top, front (-Y),
    // right (+X), back (+Y), left (-X).
    static constexpr DWORD kSides[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    ChannelData uv;
    uv.supported = true;
    for (DWORD side = 0; side < 6; ++side) {
        const DWORD* q = kSides[side];
        // One group bit and one material per side: side 2 has group 4 and material 2. The sides
        // share the eight corner vertices but no group bit, so completion keeps three normals at
        // each vertex, 24 in all, and the edges stay hard.
        const DWORD group = 1u << side;
        PushFace(data, q[0], q[1], q[2], group, side);
        PushFace(data, q[0], q[2], q[3], group, side);
        // Each side has four texture vertices of its own, so that each shows the whole unit
        // square. Side 2 starts at base 8, and its faces use 8, 9, 10 and 8, 10, 11.
        const DWORD base = static_cast<DWORD>(uv.verts.size());
        uv.verts.insert(uv.verts.end(), {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
        uv.faces.push_back({{base, base + 1, base + 2}});
        uv.faces.push_back({{base, base + 2, base + 3}});
    }
    data.channels.resize(1);
    data.channels.push_back(std::move(uv));
}

// The texture vertices are laid out exactly like the mesh vertices, so one index function serves
// both. For 2 segments that is 9 vertices and 8 faces, and at(1, 2) is 5. The surface is centred
// on the origin: u = 0.5 gives x = 0.
void PlaneMesh(MeshData& data, const ProceduralDesc& desc) {
    const int n = desc.segments;
    ChannelData uv;
    uv.supported = true;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            const float u = static_cast<float>(j) / static_cast<float>(n);
            const float v = static_cast<float>(i) / static_cast<float>(n);
            data.verts.push_back({(u - 0.5f) * desc.sizeX, (v - 0.5f) * desc.sizeY, 0.0f});
            uv.verts.push_back({u, v, 0.0f});
        }
    }
    auto at = [&](int i, int j) { return static_cast<DWORD>(i * (n + 1) + j); };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            PushFace(data, at(i, j), at(i, j + 1), at(i + 1, j + 1), 1, 0);
            uv.faces.push_back({{at(i, j), at(i, j + 1), at(i + 1, j + 1)}});
            PushFace(data, at(i, j), at(i + 1, j + 1), at(i + 1, j), 1, 0);
            uv.faces.push_back({{at(i, j), at(i + 1, j + 1), at(i + 1, j)}});
        }
    }
    data.channels.resize(1);
    data.channels.push_back(std::move(uv));
}

bool Finite(float v) noexcept { return std::isfinite(v); }

}  // namespace

void PrepareChannelReads(MeshData& data) {
    const size_t slots = data.channels.size() + 1;
    // The array is sized from the channels as they stand, so the channel list must be final by
    // now: ReadChannel uses the current channel count as the index of the last slot. Calling this
    // again drops the old counts.
    data.channelReads = std::make_unique<std::atomic<int64_t>[]>(slots);
    for (size_t i = 0; i < slots; ++i) data.channelReads[i].store(0, std::memory_order_relaxed);
}

// Everything is copied, so the description's arrays are not needed afterwards. A null array is
// accepted where its count is 0. On a failure the partly filled data is freed by its unique_ptr
// and the caller gets null with the error text set.
std::unique_ptr<MeshData> BuildMeshData(const MeshDesc& desc) {
    if (desc.numVerts < 0 || desc.numFaces < 0 || desc.numChannels < 0) {
        SetLastError("negative count in the mesh description");
        return nullptr;
    }
    if ((desc.numVerts > 0 && desc.verts == nullptr) ||
        (desc.numFaces > 0 && desc.faces == nullptr) ||
        (desc.numChannels > 0 && desc.channels == nullptr)) {
        SetLastError("missing array in the mesh description");
        return nullptr;
    }
    auto data = std::make_unique<MeshData>();
    data->verts.assign(desc.verts, desc.verts + desc.numVerts);
    data->faces.assign(desc.faces, desc.faces + desc.numFaces);
    for (const Face& face : data->faces) {
        for (DWORD v : face.v) {
            // The negative counts were refused above, so the cast keeps the value. This check lets
            // later code index verts by a face's corners; a mesh without vertices can therefore
            // have no faces.
            if (v >= static_cast<DWORD>(desc.numVerts)) {
                SetLastError("face vertex index out of range");
                return nullptr;
            }
        }
    }
    data->channels.resize(static_cast<size_t>(desc.numChannels));
    for (int k = 0; k < desc.numChannels; ++k) {
        const MapChannelDesc& in = desc.channels[k];
        ChannelData& out = data->channels[static_cast<size_t>(k)];
        // The entry stays in place, empty and unsupported, so that the channels after it keep
        // their numbers.
        if (in.supported == 0) continue;
        if (in.numVerts < 0 || (in.numVerts > 0 && in.verts == nullptr) ||
            (desc.numFaces > 0 && in.faces == nullptr)) {
            SetLastError("invalid map channel in the mesh description");
            return nullptr;
        }
        out.supported = true;
        out.verts.assign(in.verts, in.verts + in.numVerts);
        // A channel has no face count of its own: it holds one texture face for each mesh face, so
        // desc.numFaces elements are read.
        out.faces.assign(in.faces, in.faces + desc.numFaces);
    }
    return data;
}

std::unique_ptr<MeshData> BuildProceduralMesh(const ProceduralDesc& desc) {
    if (!Finite(desc.sizeX) || !Finite(desc.sizeY) || !Finite(desc.sizeZ)) return nullptr;
    auto data = std::make_unique<MeshData>();
    switch (desc.shape) {
        case ProceduralShape::kSphere:
            // The upper limit keeps the counts well inside an int: a plane of 4096 segments, the
            // largest case, has 4097 * 4097 = 16785409 vertices and 2 * 4096 * 4096 = 33554432
            // faces. A box does not use segments, so it has no such check.
            if (desc.segments < 3 || desc.segments > 4096) return nullptr;
            SphereMesh(*data, desc);
            break;
        case ProceduralShape::kBox:
            BoxMesh(*data, desc);
            break;
        case ProceduralShape::kPlane:
            if (desc.segments < 1 || desc.segments > 4096) return nullptr;
            PlaneMesh(*data, desc);
            break;
        default:
            return nullptr;
    }
    return data;
}

void RegisterMesh(const Mesh* mesh) {
    std::lock_guard lock(gMeshRegistryMutex);
    MeshRegistry().insert(mesh);
}

void UnregisterMesh(const Mesh* mesh) {
    std::lock_guard lock(gMeshRegistryMutex);
    MeshRegistry().erase(mesh);
}

bool IsHostMesh(const Mesh* mesh) {
    std::lock_guard lock(gMeshRegistryMutex);
    return MeshRegistry().count(mesh) != 0;
}

// The data must not be null. The public fields are set once here, so the vertex and face vectors
// must not be resized afterwards without setting them again. hostData stays valid because the
// MeshData lives on the heap and is owned by this object.
HostMeshObject::HostMeshObject(std::unique_ptr<MeshData> data, bool converted)
    : data_(std::move(data)), converted_(converted) {
    if (!data_->channelReads) PrepareChannelReads(*data_);
    mesh.numVerts = static_cast<int>(data_->verts.size());
    mesh.numFaces = static_cast<int>(data_->faces.size());
    mesh.verts = data_->verts.empty() ? nullptr : data_->verts.data();
    mesh.faces = data_->faces.empty() ? nullptr : data_->faces.data();
    mesh.hostData = data_.get();
    RegisterMesh(&mesh);
    if (converted_) CountConversionMade();
}

HostMeshObject::~HostMeshObject() {
    // The destructor's body runs before the members are destroyed, so the mesh leaves the registry
    // while its data still exists.
    UnregisterMesh(&mesh);
    if (converted_) CountConvertedObjectFreed();
}

// The object is already a triangle mesh, so the conversion returns the object itself and no copy;
// a caller must compare the pointers before treating the result as its own. The request is
// recorded even when the class asked for gives null.
Object* HostMeshObject::ConvertToType(TimeValue t, Class_ID classId) {
    RecordConversion(this, t);
    return classId == triObjectClassID ? this : nullptr;
}

void HostMeshObject::DeleteThis() {
    if (converted_) {
        // A converted object must have been created with new, and nothing in it may be touched
        // after this statement.
        delete this;
    } else {
        CountSceneObjectDeleteRequest();
    }
}

}  // namespace fernfall::standin::detail

using fernfall::standin::detail::ChannelData;
using fernfall::standin::detail::DataOf;
using fernfall::standin::detail::GroupBits;
using fernfall::standin::detail::LowestBit;
using fernfall::standin::detail::NormalData;
using fernfall::standin::detail::ReadChannel;
using fernfall::standin::detail::TraceHostCall;

// --- Mesh

int Mesh::getNumMaps() const noexcept {
    TraceHostCall("Mesh::getNumMaps");
    const auto* data = DataOf(this);
    return data != nullptr ? static_cast<int>(data->channels.size()) : 0;
}

BOOL Mesh::mapSupport(int channel) const noexcept {
    TraceHostCall("Mesh::mapSupport");
    const ChannelData* c = ReadChannel(this, channel);
    return c != nullptr && c->supported ? 1 : 0;
}

Point3* Mesh::mapVerts(int channel) const noexcept {
    TraceHostCall("Mesh::mapVerts");
    const ChannelData* c = ReadChannel(this, channel);
    if (c == nullptr || !c->supported || c->verts.empty()) return nullptr;
    // The const is cast away only to match the signature; the pointer leads to the mesh's own
    // array, which is not a copy.
    return const_cast<Point3*>(c->verts.data());
}

int Mesh::getNumMapVerts(int channel) const noexcept {
    TraceHostCall("Mesh::getNumMapVerts");
    const ChannelData* c = ReadChannel(this, channel);
    return c != nullptr && c->supported ? static_cast<int>(c->verts.size()) : 0;
}

TVFace* Mesh::mapFaces(int channel) const noexcept {
    TraceHostCall("Mesh::mapFaces");
    const ChannelData* c = ReadChannel(this, channel);
    if (c == nullptr || !c->supported || c->faces.empty()) return nullptr;
    return const_cast<TVFace*>(c->faces.data());
}

// A mesh the host did not make has nowhere to keep specified normals. The
// new MeshNormalSpec knows no mesh yet: its caller sets the parent before
// CheckNormals, as with the host.
void Mesh::SpecifyNormals() {
    TraceHostCall("Mesh::SpecifyNormals");
    auto* data = DataOf(this);
    // A second call changes nothing, so normals already specified are kept.
    if (data == nullptr || data->hasNormalSpec) return;
    data->normalSpec = MeshNormalSpec{};
    data->normalSpec.hostData = &data->normalData;
    data->hasNormalSpec = true;
}

MeshNormalSpec* Mesh::GetSpecifiedNormals() noexcept {
    TraceHostCall("Mesh::GetSpecifiedNormals");
    auto* data = DataOf(this);
    return data != nullptr && data->hasNormalSpec ? &data->normalSpec : nullptr;
}

// --- MeshNormalSpec

void MeshNormalSpec::SetParent(Mesh* mesh) noexcept {
    TraceHostCall("MeshNormalSpec::SetParent");
    parent = mesh;
}

int MeshNormalSpec::GetNormalIndex(int face, int corner) const noexcept {
    TraceHostCall("MeshNormalSpec::GetNormalIndex");
    // A valid corner can also give -1: SetExplicitNormals fills new index entries with -1, and
    // they stay so until CheckNormals completes them.
    if (face < 0 || face >= numFaces || corner < 0 || corner > 2 || normalIndices == nullptr) {
        return -1;
    }
    return normalIndices[3 * face + corner];
}

// Completes the normals per face corner as a modeller does. Faces whose
// normals were specified keep theirs. A face in no smoothing group gives its
// three corners its own face normal. Around each vertex, the faces that share
// a smoothing-group bit, directly or through other faces at that vertex,
// share one normal: the average of their face normals weighted by each face's
// corner angle at the vertex, which depends on the surface's shape and not on
// how it is split into triangles.
BOOL MeshNormalSpec::CheckNormals() {
    TraceHostCall("MeshNormalSpec::CheckNormals");
    if (parent == nullptr || hostData == nullptr) return 0;
    const Mesh& mesh = *parent;
    if (mesh.numFaces < 0 || mesh.numVerts < 0) return 0;
    // The match is on the mesh's address alone, which makes a repeated call cheap.
    // SetExplicitNormals clears builtFor, and that is what forces a new completion.
    if (auto& built = *static_cast<NormalData*>(hostData); built.builtFor == parent) {
        fernfall::standin::detail::PublishNormals(*this, built);
        return 1;
    }
    const size_t faceCount = static_cast<size_t>(mesh.numFaces);
    const size_t vertCount = static_cast<size_t>(mesh.numVerts);
    for (size_t f = 0; f < faceCount; ++f) {
        for (DWORD v : mesh.faces[f].v) {
            // Checked before anything is changed, since the corner indices are used below to read
            // verts and to address the per-vertex table.
            if (v >= vertCount) return 0;
        }
    }
    try {
        NormalData& data = *static_cast<NormalData*>(hostData);
        // Flags set earlier by SetExplicitNormals survive the resize; only new entries start at 0.
        // The normals and indices, by contrast, are rebuilt from nothing.
        data.explicitFlags.resize(faceCount, 0);
        data.explicitNormals.resize(3 * faceCount, Point3{0.0f, 0.0f, 1.0f});
        data.normals.clear();
        data.indices.assign(3 * faceCount, -1);

        using fernfall::standin::detail::Cross;
        using fernfall::standin::detail::Dot;
        using fernfall::standin::detail::Length;
        using fernfall::standin::detail::Normalised;
        using fernfall::standin::detail::Sub;

        // Scratch kept per thread, so completing a mesh no larger than the last
        // one allocates only the mesh's own arrays.
        thread_local fernfall::standin::detail::NormalScratch scratch;
        std::vector<Point3>& faceNormals = scratch.faceNormals;
        std::vector<float>& cornerAngles = scratch.cornerAngles;
        std::vector<uint8_t>& smoothed = scratch.smoothed;
        // The scratch arrays may still hold values from another mesh. smoothed is rewritten for
        // every face, and the normals or angles skipped below are not read later.
        faceNormals.resize(faceCount);
        cornerAngles.resize(3 * faceCount);
        smoothed.resize(faceCount);
        // At most three normals per face: reserved once rather than grown.
        data.normals.reserve(3 * faceCount);
        for (size_t f = 0; f < faceCount; ++f) {
            const Face& face = mesh.faces[f];
            smoothed[f] = data.explicitFlags[f] == 0 && face.smGroup != 0 ? 1 : 0;
            if (data.explicitFlags[f] != 0) continue;  // neither normal nor angles are read
            const Point3 p[3] = {mesh.verts[face.v[0]], mesh.verts[face.v[1]],
                                 mesh.verts[face.v[2]]};
            faceNormals[f] = Normalised(Cross(Sub(p[1], p[0]), Sub(p[2], p[0])));
            if (smoothed[f] == 0) continue;  // a flat face weighs nothing
            for (int c = 0; c < 3; ++c) {
                const Point3 a = Sub(p[(c + 1) % 3], p[c]);
                const Point3 b = Sub(p[(c + 2) % 3], p[c]);
                // atan2 of the cross product's length and the dot product needs no unit vectors
                // and stays accurate near 0 and 180 degrees. Edges (1, 0, 0) and (0, 1, 0) give
                // atan2(1, 0), a right angle; a corner with a zero-length edge gives 0 and so has
                // no weight.
                cornerAngles[3 * f + static_cast<size_t>(c)] =
                    std::atan2(Length(Cross(a, b)), Dot(a, b));
            }
        }

        for (size_t f = 0; f < faceCount; ++f) {
            if (data.explicitFlags[f] != 0) {
                for (size_t c = 0; c < 3; ++c) {
                    data.indices[3 * f + c] = static_cast<int>(data.normals.size());
                    data.normals.push_back(data.explicitNormals[3 * f + c]);
                }
            } else if (mesh.faces[f].smGroup == 0) {
                const int index = static_cast<int>(data.normals.size());
                data.normals.push_back(faceNormals[f]);
                for (size_t c = 0; c < 3; ++c) data.indices[3 * f + c] = index;
            }
        }

        // Corners of smoothed faces, listed per vertex in corner order: counted
        // two places up, so placing them moves start[v + 1] to the end of v.
        std::vector<uint32_t>& start = scratch.start;
        // Two extra entries make room for the shift. With 2, 0 and 3 corners at three vertices,
        // counting and summing give 0, 0, 2, 2, 5, and the last entry is the total. Placing the
        // corners advances this to 0, 2, 2, 5, 5, so vertex v owns the range from start[v] to
        // start[v + 1].
        start.assign(vertCount + 2, 0);
        for (size_t f = 0; f < faceCount; ++f) {
            if (smoothed[f] == 0) continue;
            for (DWORD v : mesh.faces[f].v) ++start[v + 2];
        }
        for (size_t v = 0; v < vertCount; ++v) start[v + 2] += start[v + 1];
        std::vector<uint32_t>& corners = scratch.corners;
        corners.resize(start[vertCount + 1]);
        for (size_t f = 0; f < faceCount; ++f) {
            if (smoothed[f] == 0) continue;
            for (uint32_t c = 0; c < 3; ++c) {
                corners[start[mesh.faces[f].v[c] + 1]++] = static_cast<uint32_t>(3 * f + c);
            }
        }

        for (size_t v = 0; v < vertCount; ++v) {
            const uint32_t first = start[v];
            const uint32_t last = start[v + 1];
            if (first == last) continue;
            // A corner number is 3 * face + corner, so dividing by 3 gives the face: corner 7
            // belongs to face 2.
            const DWORD firstWord = mesh.faces[corners[first] / 3].smGroup;
            bool oneWord = true;
            for (uint32_t i = first + 1; i < last && oneWord; ++i) {
                oneWord = mesh.faces[corners[i] / 3].smGroup == firstWord;
            }
            if (oneWord) {
                // The common vertex: every face in the same groups, one cluster.
                Point3 sum{};
                const int slot = static_cast<int>(data.normals.size());
                // The first face's normal holds the slot and stays there if the weighted sum
                // nearly cancels out.
                data.normals.push_back(faceNormals[corners[first] / 3]);
                for (uint32_t i = first; i < last; ++i) {
                    const uint32_t corner = corners[i];
                    const Point3& n = faceNormals[corner / 3];
                    const float w = cornerAngles[corner];
                    sum = {sum.x + w * n.x, sum.y + w * n.y, sum.z + w * n.z};
                    data.indices[corner] = slot;
                }
                if (Length(sum) > 1e-12f) data.normals[static_cast<size_t>(slot)] = Normalised(sum);
                continue;
            }
            GroupBits bits;
            for (uint32_t i = first; i < last; ++i) {
                DWORD word = mesh.faces[corners[i] / 3].smGroup;
                const uint8_t low = LowestBit(word);
                // word &= word - 1 clears the lowest set bit, so the loop visits the remaining
                // ones: for the word 22 (bits 1, 2 and 4) it joins 1 with 2 and then 1 with 4.
                for (word &= word - 1; word != 0; word &= word - 1) bits.Join(low, LowestBit(word));
            }
            // One normal per cluster, in the order of the clusters' first corners.
            std::array<int8_t, 32> cluster;
            cluster.fill(-1);
            std::array<Point3, 32> sums;
            std::array<int, 32> slots;
            int clusters = 0;
            for (uint32_t i = first; i < last; ++i) {
                const uint32_t corner = corners[i];
                // The lowest bit is enough to find the cluster, because all bits of this face were
                // joined above. This needs the joining pass to be finished for the whole vertex
                // first.
                const uint8_t root = bits.Find(LowestBit(mesh.faces[corner / 3].smGroup));
                const Point3& n = faceNormals[corner / 3];
                const float w = cornerAngles[corner];
                if (cluster[root] < 0) {
                    cluster[root] = static_cast<int8_t>(clusters);
                    sums[static_cast<size_t>(clusters)] = Point3{};
                    slots[static_cast<size_t>(clusters)] = static_cast<int>(data.normals.size());
                    ++clusters;
                    data.normals.push_back(n);  // replaced by the average below
                }
                const size_t k = static_cast<size_t>(cluster[root]);
                sums[k] = {sums[k].x + w * n.x, sums[k].y + w * n.y, sums[k].z + w * n.z};
                data.indices[corner] = slots[k];
            }
            for (size_t k = 0; k < static_cast<size_t>(clusters); ++k) {
                // Faces that cancel out keep the first one's normal.
                if (Length(sums[k]) > 1e-12f) {
                    data.normals[static_cast<size_t>(slots[k])] = Normalised(sums[k]);
                }
            }
        }
        fernfall::standin::detail::PublishNormals(*this, data);
        // Set last, so that a completion cut short by an exception does not mark this mesh as
        // built, and the next call tries again.
        data.builtFor = parent;
        return 1;
    } catch (...) {
        return 0;  // out of memory: nothing may leave the host as an exception
    }
}

namespace fernfall::standin {

bool SetExplicitNormals(Mesh& mesh, int face, const Point3 normals[3]) noexcept {
    // The registry check comes first because it also ensures that hostData is there, so
    // GetSpecifiedNormals below cannot return null.
    if (!detail::IsHostMesh(&mesh) || face < 0 || face >= mesh.numFaces || normals == nullptr) {
        detail::SetLastError("not a host mesh, or no such face");
        return false;
    }
    try {
        // Keeps the two Mesh calls below out of the call trace, which reports only the caller's
        // own.
        const detail::InsideHost inside;
        mesh.SpecifyNormals();
        MeshNormalSpec* normalSet = mesh.GetSpecifiedNormals();
        auto& data = *static_cast<detail::NormalData*>(normalSet->hostData);
        const size_t faceCount = static_cast<size_t>(mesh.numFaces);
        data.explicitFlags.resize(faceCount, 0);
        data.explicitNormals.resize(3 * faceCount, Point3{0.0f, 0.0f, 1.0f});
        data.indices.resize(3 * faceCount, -1);
        const size_t f = static_cast<size_t>(face);
        data.explicitFlags[f] = 1;
        // The normals are copied as given, without being brought to unit length, and CheckNormals
        // hands them on unchanged.
        for (size_t c = 0; c < 3; ++c) data.explicitNormals[3 * f + c] = normals[c];
        data.builtFor = nullptr;
        // The resizes above may have moved the arrays, so the public pointers are set again.
        detail::PublishNormals(*normalSet, data);
        return true;
    } catch (...) {
        detail::SetLastError("out of memory");
        return false;
    }
}

// Reads the counter directly, not through ReadChannel, so asking does not add to the count. Any
// channel number outside the range gives the shared total of all such reads.
int64_t MapChannelReads(const Mesh& mesh, int channel) noexcept {
    if (!detail::IsHostMesh(&mesh)) return 0;
    const auto* data = detail::DataOf(&mesh);
    const int count = static_cast<int>(data->channels.size());
    const int slot = channel >= 0 && channel < count ? channel : count;
    return data->channelReads[slot].load(std::memory_order_relaxed);
}

}  // namespace fernfall::standin
