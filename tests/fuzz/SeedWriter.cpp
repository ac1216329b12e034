// Writes the seed corpora into CORPUS_ROOT/<target>/:
//
//   fuzz_seeds CORPUS_ROOT ASSET_DIR
//
// The mesh target's seeds are slices of the real meshes (runs of faces with
// the vertices, map vertices, smoothing groups and material IDs they use);
// the other targets start from a few inputs of a fixed pseudo-random stream,
// which their decoders turn into scenes of every kind.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "standin/host/StandinHost.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace {

using fernfall::fuzz::MeshSliceSeed;

// A failed open puts the stream in a failed state, the write then does nothing, and the result is
// false. The parent folder has to exist beforehand, and an older file of the same name is
// replaced.
bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Faces [first, first + count) of `mesh`, their vertices renumbered in order
// of first use.
MeshSliceSeed Slice(const Mesh& mesh, int first, int count, int32_t materialListSize) {
    MeshSliceSeed seed{};
    seed.materialListSize = materialListSize;
    std::map<DWORD, uint32_t> vertex;
    std::map<DWORD, uint32_t> mapVertex;
    // Map channel 1 is used when the mesh carries it. Otherwise both pointers stay null and the
    // seed's map arrays stay empty, which leaves its faces unmapped.
    const bool mapped = mesh.getNumMaps() > 1 && mesh.mapSupport(1) != 0;
    const TVFace* mapFaces = mapped ? mesh.mapFaces(1) : nullptr;
    const Point3* mapVerts = mapped ? mesh.mapVerts(1) : nullptr;
    // A range that runs past the mesh is cut at its last face, so a slice may hold fewer faces
    // than asked for, or none.
    for (int f = first; f < first + count && f < mesh.numFaces; ++f) {
        const Face& face = mesh.faces[f];
        for (int c = 0; c < 3; ++c) {
            // The size is taken before the insertion, so a new vertex gets the next free number
            // and a known one keeps its own. Faces (7, 9, 4) and (9, 7, 2) become (0, 1, 2) and
            // (1, 0, 3). Appending the position in the same step keeps vertex n at positions[3n].
            auto [it, added] = vertex.emplace(face.v[c], static_cast<uint32_t>(vertex.size()));
            if (added) {
                const Point3& p = mesh.verts[face.v[c]];
                seed.positions.insert(seed.positions.end(), {p.x, p.y, p.z});
            }
            seed.faces.push_back(it->second);
            if (mapFaces != nullptr) {
                // Map vertices are numbered apart from the mesh vertices, because one vertex can
                // have several map vertices where the mapping has a seam.
                auto [m, mapAdded] =
                    mapVertex.emplace(mapFaces[f].t[c], static_cast<uint32_t>(mapVertex.size()));
                if (mapAdded) {
                    const Point3& uv = mapVerts[mapFaces[f].t[c]];
                    seed.mapVertices.insert(seed.mapVertices.end(), {uv.x, uv.y, uv.z});
                }
                seed.mapFaces.push_back(m->second);
            }
        }
        seed.smoothingGroups.push_back(face.smGroup);
        seed.materialIds.push_back(static_cast<uint16_t>(face.getMatID()));
    }
    return seed;
}

// splitmix64: the same bytes on every machine.
std::vector<uint8_t> Stream(uint64_t seed, size_t size) {
    std::vector<uint8_t> bytes;
    uint64_t x = seed;
    while (bytes.size() < size) {
        uint64_t z = (x += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30u)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27u)) * 0x94d049bb133111ebu;
        z ^= z >> 31u;
        // Taking the bytes by shifts, lowest first, makes the stream independent of the machine's
        // byte order. A size that is no multiple of 8 cuts the last word short.
        for (int i = 0; i < 8 && bytes.size() < size; ++i)
            bytes.push_back(static_cast<uint8_t>(z >> (8 * i)));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds CORPUS_ROOT ASSET_DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::string assets = argv[2];
    bool ok = true;

    TriObject* spider =
        fernfall::standin::LoadMeshFile((assets + "/spider/spider.obj").c_str(), nullptr);
    TriObject* dragon =
        fernfall::standin::LoadMeshFile((assets + "/dragon/dragon_vrip_res3.ply").c_str(), nullptr);
    // Both meshes are loaded before the first folder is made, so a missing asset ends the run with
    // nothing written.
    if (spider == nullptr || dragon == nullptr) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", fernfall::standin::LastHostError());
        return 1;
    }
    struct MeshSeedPlan {
        const char* name;
        const Mesh* mesh;
        int first;
        int count;
        int32_t materials;
        bool proxy;
    };
    // Keep each range inside its mesh: Slice shortens one that reaches past the end without
    // reporting it.
    const MeshSeedPlan plans[] = {
        {"spider-head-16", &spider->GetMesh(), 0, 16, 0, false},
        {"spider-64-materials", &spider->GetMesh(), 400, 64, 4, false},
        {"spider-200-materials", &spider->GetMesh(), 900, 200, 3, false},
        {"spider-48-proxy-meshed", &spider->GetMesh(), 200, 48, 2, true},
        {"dragon-48", &dragon->GetMesh(), 0, 48, 0, false},
        {"dragon-300", &dragon->GetMesh(), 20000, 300, 1, false},
    };
    std::filesystem::create_directories(root / "meshes");
    for (const MeshSeedPlan& plan : plans) {
        MeshSliceSeed seed = Slice(*plan.mesh, plan.first, plan.count, plan.materials);
        seed.asProxyEvaluatedMesh = plan.proxy;
        // Write stands before `&& ok` so that one failure does not short-circuit the seeds after
        // it; the exit code still reports it.
        ok = Write(root / "meshes" / plan.name, fernfall::fuzz::EncodeMeshSeed(seed)) && ok;
    }

    const size_t sizes[] = {16, 64, 160, 400, 1000};
    for (const char* target : {"copies", "textures"}) {
        std::filesystem::create_directories(root / target);
        ok = Write(root / target / "zeros", std::vector<uint8_t>(64, 0)) && ok;
        // The numbering restarts for each target, so both get the same bytes: stream-16 comes from
        // seed 1 and stream-1000 from seed 5.
        uint64_t seed = 1;
        for (size_t size : sizes) {
            ok = Write(root / target / ("stream-" + std::to_string(size)), Stream(seed++, size)) &&
                 ok;
        }
    }
    if (!ok) std::fprintf(stderr, "fuzz_seeds: could not write every seed\n");
    return ok ? 0 : 1;
}
