// Triangle-mesh objects from any mesh file assimp reads, flattened into one
// host mesh as a host importer would make it.
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

#if FERNFALL_HOST_READS_MESH_FILES
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#endif

namespace fernfall::standin::detail {
namespace {

#if FERNFALL_HOST_READS_MESH_FILES

// Map channel 2: positions projected onto the XY plane of the bounds. It
// takes the place of a channel 2 the file may have; channels past it stay.
void AddPlanarChannel2(MeshData& data) {
    Point3 lo{0, 0, 0}, hi{0, 0, 0};
    if (!data.verts.empty()) lo = hi = data.verts[0];
    for (const Point3& p : data.verts) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), 0};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), 0};
    }
    const float sx = hi.x > lo.x ? 1.0f / (hi.x - lo.x) : 0.0f;
    const float sy = hi.y > lo.y ? 1.0f / (hi.y - lo.y) : 0.0f;
    ChannelData channel;
    channel.supported = true;
    channel.verts.reserve(data.verts.size());
    for (const Point3& p : data.verts)
        channel.verts.push_back({(p.x - lo.x) * sx, (p.y - lo.y) * sy, 0});
    channel.faces.reserve(data.faces.size());
    for (const Face& f : data.faces) channel.faces.push_back({{f.v[0], f.v[1], f.v[2]}});
    if (data.channels.size() < 3) data.channels.resize(3);
    data.channels[2] = std::move(channel);
}

// Points by value: equal points (0 and -0 alike) can share one slot.
class Welder {
public:
    explicit Welder(std::vector<Point3>& points) : points_(points) {}

    // The slot of `p`, made when the value is new.
    DWORD Index(const Point3& p) { return Slot(p, kEveryPart); }

    // For a vertex of `part`, a mesh that indexes its own vertices: the slot
    // of an equal point of another part, or a new one, so that the part's
    // own coincident vertices stay apart as the file has them.
    DWORD Index(const Point3& p, uint32_t part) { return Slot(p, part); }

private:
    static constexpr uint32_t kEveryPart = std::numeric_limits<uint32_t>::max();
    struct Key {
        uint32_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const noexcept {
            uint64_t h = (static_cast<uint64_t>(k.x) << 32 | k.y) * 0x9E3779B97F4A7C15ull;
            h ^= (h >> 29) ^ (static_cast<uint64_t>(k.z) * 0xC2B2AE3D27D4EB4Full);
            return static_cast<size_t>(h ^ (h >> 32));
        }
    };
    struct Entry {
        DWORD slot;
        uint32_t part;  // the part that made it, or every part
    };
    static uint32_t Bits(float v) noexcept {
        if (v == 0.0f) return 0;
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    }

    DWORD Slot(const Point3& p, uint32_t part) {
        const Key key{Bits(p.x), Bits(p.y), Bits(p.z)};
        const DWORD next = static_cast<DWORD>(points_.size());
        const auto [entry, inserted] = entries_.try_emplace(key, Entry{next, part});
        if (!inserted && (part == kEveryPart || entry->second.part != part)) {
            return entry->second.slot;
        }
        points_.push_back(p);
        return next;
    }

    std::vector<Point3>& points_;
    std::unordered_map<Key, Entry, Hash> entries_;
};

bool Finite(const aiVector3D& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A mesh whose every face corner has a vertex of its own, before the
// polygons are split: the importer unrolled the file's shared positions
// (OBJ, STL and others do), so equal positions are welded back into one.
bool Unrolled(const aiMesh& mesh) {
    std::vector<uint8_t> used(mesh.mNumVertices, 0);
    size_t corners = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        for (unsigned c = 0; c < face.mNumIndices; ++c) {
            const unsigned v = face.mIndices[c];
            if (v >= mesh.mNumVertices || used[v]++ != 0) return false;
        }
        corners += face.mNumIndices;
    }
    return corners == mesh.mNumVertices;
}

// Before the triangulation: every corner inside the vertex list, no polygon
// so large that splitting it would take minutes, and the mesh's primitive
// types as its faces have them. The triangulation asserts that a mesh said
// to hold polygons does (a malformed OFF or PLY makes a reader say so of
// triangles alone), and ends the process where it could skip the mesh.
void CheckFaces(const std::string& path, aiMesh& mesh) {
    unsigned types = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices > kMaxFaceCorners) {
            throw MeshFileFailure{path + ": a face of " + std::to_string(face.mNumIndices) +
                                  " corners in mesh '" + mesh.mName.C_Str() + "'; at most " +
                                  std::to_string(kMaxFaceCorners) + " are read"};
        }
        if (face.mNumIndices > 0 && face.mIndices == nullptr)
            throw MeshFileFailure{path + ": a face without its corners in mesh '" +
                                  std::string(mesh.mName.C_Str()) + "'"};
        for (unsigned c = 0; c < face.mNumIndices; ++c) {
            if (face.mIndices[c] >= mesh.mNumVertices) {
                throw MeshFileFailure{path + ": a face vertex index out of range in mesh '" +
                                      std::string(mesh.mName.C_Str()) + "'"};
            }
        }
        if (face.mNumIndices > 0) {
            static constexpr unsigned kTypes[] = {aiPrimitiveType_POINT, aiPrimitiveType_LINE,
                                                  aiPrimitiveType_TRIANGLE};
            types |= face.mNumIndices <= 3 ? kTypes[face.mNumIndices - 1]
                                           : unsigned{aiPrimitiveType_POLYGON};
        }
    }
    // Faces of no corners alone (or none at all) make a mesh of nothing to
    // split; the validation wants some type, and points are left out.
    mesh.mPrimitiveTypes = types != 0 ? types : unsigned{aiPrimitiveType_POINT};
}

// The validation calls a file of points or lines alone unreadable, where the
// host has a clearer word for it; it runs where there is something to split.
bool HasPolygons(const aiScene& scene) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh& mesh = *scene.mMeshes[m];
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            if (mesh.mFaces[f].mNumIndices >= 3) return true;
    }
    return false;
}

// Material IDs are the materials' places in the file's list as assimp reads
// it: an OBJ's in the order its .mtl defines them, a glTF's in the order its
// primitives first use them. An importer adds a default material of its own
// for faces that name none; those faces take the ID after the file's.
std::vector<DWORD> MaterialIds(const aiScene& scene) {
    std::vector<DWORD> ids(scene.mNumMaterials, 0);
    std::vector<unsigned> defaults;
    DWORD next = 0;
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        aiString name;
        if (scene.mMaterials[m]->Get(AI_MATKEY_NAME, name) == aiReturn_SUCCESS &&
            std::strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) == 0) {
            defaults.push_back(m);
        } else {
            ids[m] = next++;
        }
    }
    for (unsigned m : defaults) ids[m] = next;
    return ids;
}

int UvSetCount(const aiMesh& mesh) {
    int count = 0;
    for (int k = 0; k < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++k) {
        if (mesh.HasTextureCoords(static_cast<unsigned>(k))) count = k + 1;
    }
    return count;
}

// The cofactor matrix of the upper 3 x 3 of `m` signed by its determinant:
// the inverse transpose up to a positive factor, defined also where `m`
// flattens space.
aiMatrix3x3 NormalMatrix(const aiMatrix4x4& m, bool& mirrored) {
    const aiMatrix3x3 a(m);
    aiMatrix3x3 c;
    c.a1 = a.b2 * a.c3 - a.b3 * a.c2;
    c.a2 = a.b3 * a.c1 - a.b1 * a.c3;
    c.a3 = a.b1 * a.c2 - a.b2 * a.c1;
    c.b1 = a.a3 * a.c2 - a.a2 * a.c3;
    c.b2 = a.a1 * a.c3 - a.a3 * a.c1;
    c.b3 = a.a2 * a.c1 - a.a1 * a.c2;
    c.c1 = a.a2 * a.b3 - a.a3 * a.b2;
    c.c2 = a.a3 * a.b1 - a.a1 * a.b3;
    c.c3 = a.a1 * a.b2 - a.a2 * a.b1;
    const float det = a.a1 * c.a1 + a.a2 * c.a2 + a.a3 * c.a3;
    mirrored = det < 0.0f;
    if (mirrored) {
        for (unsigned r = 0; r < 3; ++r) {
            for (unsigned k = 0; k < 3; ++k) c[r][k] = -c[r][k];
        }
    }
    return c;
}

struct Flattener {
    const std::string& path;
    const aiScene& scene;
    MeshData& data;
    std::vector<DWORD> materialIds;
    int uvSets = 0;
    // Positions of all meshes: where two meshes have one position they meet
    // there, as a file's parts do that share its vertices.
    Welder positions;
    uint32_t parts = 0;  // placed meshes so far
    std::vector<Welder> uvs;
    // Per face, when some mesh has normals: three corner normals, and
    // whether they are usable.
    bool anyNormals = false;
    std::vector<Point3> normals;
    std::vector<uint8_t> hasNormals;

    std::vector<uint8_t> unrolled;  // per mesh of the scene

    Flattener(const std::string& file, const aiScene& s, MeshData& d, std::vector<uint8_t> u)
        : path(file),
          scene(s),
          data(d),
          materialIds(MaterialIds(s)),
          positions(d.verts),
          unrolled(std::move(u)) {
        for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
            uvSets = std::max(uvSets, UvSetCount(*scene.mMeshes[m]));
            anyNormals = anyNormals || scene.mMeshes[m]->HasNormals();
        }
        data.channels.resize(1 + static_cast<size_t>(uvSets));
        for (int k = 0; k < uvSets; ++k) {
            ChannelData& channel = data.channels[1 + static_cast<size_t>(k)];
            channel.supported = true;
            uvs.emplace_back(channel.verts);
        }
    }

    [[noreturn]] void Fail(const aiMesh& mesh, const std::string& what) const {
        throw MeshFileFailure{path + ": " + what + " in mesh '" + mesh.mName.C_Str() + "'"};
    }

    void Node(const aiNode& node, const aiMatrix4x4& parent) {
        const aiMatrix4x4 transform = parent * node.mTransformation;
        for (unsigned i = 0; i < node.mNumMeshes; ++i) {
            if (node.mMeshes[i] >= scene.mNumMeshes)
                throw MeshFileFailure{path + ": a node names no mesh"};
            Mesh(*scene.mMeshes[node.mMeshes[i]], unrolled[node.mMeshes[i]] != 0, transform);
        }
        for (unsigned i = 0; i < node.mNumChildren; ++i) Node(*node.mChildren[i], transform);
    }

    static constexpr uint32_t kWelded = std::numeric_limits<uint32_t>::max();

    // The host vertex of vertex `v` of `mesh`: welded with every equal
    // position, or for a vertex of `part` with those of other parts.
    DWORD Place(const aiMesh& mesh, unsigned v, const aiMatrix4x4& transform, uint32_t part) {
        const aiVector3D p = transform * mesh.mVertices[v];
        if (!Finite(mesh.mVertices[v]) || !Finite(p))
            Fail(mesh, "a vertex position that is not finite");
        const Point3 point{p.x, p.y, p.z};
        return part == kWelded ? positions.Index(point) : positions.Index(point, part);
    }

    void Mesh(const aiMesh& mesh, bool weld, const aiMatrix4x4& transform) {
        bool mirrored = false;
        const aiMatrix3x3 normalMatrix = NormalMatrix(transform, mirrored);
        const uint32_t part = parts++;
        // The host vertex of each of the mesh's vertices, once placed.
        std::vector<DWORD> host(mesh.mNumVertices, std::numeric_limits<DWORD>::max());
        const int meshUvSets = UvSetCount(mesh);
        const DWORD material =
            mesh.mMaterialIndex < materialIds.size() ? materialIds[mesh.mMaterialIndex] : 0;
        if ((mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE) == 0) return;
        // A mesh that indexes its vertices keeps all of them in the file's
        // order, those no triangle uses included.
        if (!weld) {
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                host[v] = Place(mesh, v, transform, part);
        }

        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const aiFace& face = mesh.mFaces[f];
            if (face.mNumIndices != 3) continue;  // a point or a line
            // A mirroring transform turns the winding around; the corners
            // are swapped to keep the faces' fronts outside.
            const unsigned order[3] = {0, mirrored ? 2u : 1u, mirrored ? 1u : 2u};
            DWORD corners[3];
            for (unsigned c = 0; c < 3; ++c) {
                const unsigned v = face.mIndices[order[c]];
                if (v >= mesh.mNumVertices) Fail(mesh, "a face vertex index out of range");
                if (host[v] == std::numeric_limits<DWORD>::max())
                    host[v] = Place(mesh, v, transform, kWelded);
                corners[c] = host[v];
            }
            data.faces.push_back(MakeFace(corners[0], corners[1], corners[2], 1, material));

            for (int k = 0; k < uvSets; ++k) {
                TVFace uv{};
                for (unsigned c = 0; c < 3; ++c) {
                    Point3 t{0.0f, 0.0f, 0.0f};  // a corner without coordinates
                    if (k < meshUvSets && mesh.HasTextureCoords(static_cast<unsigned>(k))) {
                        const aiVector3D& in = mesh.mTextureCoords[k][face.mIndices[order[c]]];
                        if (!Finite(in)) Fail(mesh, "a texture coordinate that is not finite");
                        t = {in.x, in.y, mesh.mNumUVComponents[k] > 2 ? in.z : 0.0f};
                    }
                    uv.t[c] = uvs[static_cast<size_t>(k)].Index(t);
                }
                data.channels[1 + static_cast<size_t>(k)].faces.push_back(uv);
            }

            if (!anyNormals) continue;
            bool usable = mesh.HasNormals();
            for (unsigned c = 0; c < 3; ++c) {
                Point3 n{0.0f, 0.0f, 1.0f};
                if (mesh.HasNormals()) {
                    const aiVector3D& in = mesh.mNormals[face.mIndices[order[c]]];
                    if (!Finite(in)) Fail(mesh, "a normal that is not finite");
                    const aiVector3D out = normalMatrix * in;
                    const float length = out.Length();
                    // A normal without a direction is completed by the host
                    // as for a file without normals.
                    if (length > 1e-20f && std::isfinite(length)) {
                        n = {out.x / length, out.y / length, out.z / length};
                    } else {
                        usable = false;
                    }
                }
                normals.push_back(n);
            }
            hasNormals.push_back(usable ? 1 : 0);
        }
    }
};

// glTF alone of the formats read declares its axes: +Y up, by its format.
bool IsGltf(const std::string& path) {
    const size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".gltf" || extension == ".glb";
}

// Where the file's root stands in the host: turned into Z-up, then placed.
// assimp's matrices take column vectors, the host's rows.
aiMatrix4x4 RootTransform(const std::string& path, const MeshFileOptions* options) {
    aiMatrix4x4 root;
    const bool yUp = IsGltf(path) || (options != nullptr && options->upAxis == 1);
    if (yUp) {
        // (x, y, z) -> (x, -z, y): a quarter turn about X, exact.
        root = aiMatrix4x4(1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1);
    }
    if (options != nullptr && options->placed != 0) {
        const float* m = options->placement;
        const aiMatrix4x4 placement(m[0], m[3], m[6], m[9], m[1], m[4], m[7], m[10], m[2], m[5],
                                    m[8], m[11], 0, 0, 0, 1);
        root = placement * root;
    }
    return root;
}

LoadedMesh LoadWithAssimp(const std::string& path, const MeshFileOptions* options) {
    Assimp::Importer importer;
    std::vector<uint8_t> unrolled;
    // A file of bones alone would otherwise come with a mesh drawn for them.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    // No joining of identical vertices: it splits a position wherever its
    // texture coordinates or normals differ, while the host keeps one
    // position and puts those in the map channels and the normals.
    const aiScene* scene = importer.ReadFile(path, 0);
    if (scene == nullptr) {
        throw MeshFileFailure{path + ": assimp cannot read it: " + importer.GetErrorString()};
    }
    unrolled.assign(scene->mNumMeshes, 0);
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        CheckFaces(path, *scene->mMeshes[m]);
        unrolled[m] = Unrolled(*scene->mMeshes[m]) ? 1 : 0;
    }
    // The triangulation trusts what it is given: a corner past the vertex
    // list, or counts that disagree, take it down rather than fail.
    if (HasPolygons(*scene) &&
        importer.ApplyPostProcessing(aiProcess_ValidateDataStructure) == nullptr) {
        throw MeshFileFailure{path +
                              ": assimp finds it inconsistent: " + importer.GetErrorString()};
    }
    scene = importer.ApplyPostProcessing(aiProcess_Triangulate);
    if (scene == nullptr) {
        throw MeshFileFailure{path + ": assimp cannot read it: " + importer.GetErrorString()};
    }
    auto data = std::make_unique<MeshData>();
    Flattener flattener(path, *scene, *data, std::move(unrolled));
    if (scene->mRootNode != nullptr)
        flattener.Node(*scene->mRootNode, RootTransform(path, options));
    if (data->faces.empty()) {
        throw MeshFileFailure{path + ": holds no triangles (only points, lines or nothing)"};
    }
    if (data->faces.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        data->verts.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw MeshFileFailure{path + ": more triangles or vertices than a host mesh holds"};
    }
    return LoadedMesh{std::move(data), std::move(flattener.normals),
                      std::move(flattener.hasNormals)};
}

#endif  // FERNFALL_HOST_READS_MESH_FILES

}  // namespace

LoadedMesh ReadMeshFileHere(const std::string& path, const MeshFileOptions* options) {
#if FERNFALL_HOST_READS_MESH_FILES
    LoadedMesh mesh = LoadWithAssimp(path, options);
    if (options != nullptr && options->planarChannel2 != 0) AddPlanarChannel2(*mesh.data);
    return mesh;
#else
    (void)options;
    throw MeshFileFailure{path +
                          ": this build of the host reads no mesh files (built without assimp)"};
#endif
}

}  // namespace fernfall::standin::detail

namespace fernfall::standin {

TriObject* LoadMeshFile(const char* path, const MeshFileOptions* options) noexcept {
    if (path == nullptr) {
        detail::SetLastError("no mesh file path");
        return nullptr;
    }
    try {
        detail::LoadedMesh mesh = detail::ReadMeshFile(path, options);
        TriObject* object = detail::AdoptSceneMesh(std::move(mesh.data));
        if (object == nullptr) return nullptr;
        for (size_t f = 0; f < mesh.hasNormals.size(); ++f) {
            if (mesh.hasNormals[f] == 0) continue;
            if (!SetExplicitNormals(object->GetMesh(), static_cast<int>(f), &mesh.normals[3 * f])) {
                return nullptr;  // the scene keeps the object; the error is set
            }
        }
        return object;
    } catch (const detail::MeshFileFailure& failure) {
        detail::SetLastError(failure.what.c_str());
        return nullptr;
    } catch (const std::exception& e) {
        detail::SetLastError((std::string(path) + ": " + e.what()).c_str());
        return nullptr;
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

}  // namespace fernfall::standin
