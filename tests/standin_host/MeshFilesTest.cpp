// Triangle meshes loaded from mesh files: the project's real meshes, and
// small OBJ and glTF files written here for what the real ones lack.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestMeshes.h"

namespace fernfall::standin::testing {
namespace {

const std::string kAssets = FERNFALL_ASSETS_DIR;

// Files of one test in a folder of their own, removed afterwards.
class MeshFileTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("fernfall-meshes-") + test->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        HostTest::TearDown();
    }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

Point3 MapVertex(const Mesh& mesh, int channel, int face, int corner) {
    return mesh.mapVerts(channel)[mesh.mapFaces(channel)[face].t[corner]];
}

void ExpectNear(const Point3& actual, const Point3& expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-5f) << what;
    EXPECT_NEAR(actual.z, expected.z, 1e-5f) << what;
}

using MeshFilesTest = MeshFileTest;

TEST_F(MeshFilesTest, SpiderObjHasItsTrianglesUvsMaterialsAndNormals) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    TriObject* spider = LoadMeshFile((kAssets + "/spider/spider.obj").c_str(), nullptr);
    ASSERT_NE(spider, nullptr) << LastHostError();
    Mesh& mesh = spider->GetMesh();
    // 762 position lines hold 722 distinct points: the importer hands every
    // corner its own vertex, and equal positions are welded back into one.
    EXPECT_EQ(mesh.numVerts, 722);
    EXPECT_EQ(mesh.numFaces, 1368);
    ASSERT_EQ(mesh.getNumMaps(), 2);
    EXPECT_FALSE(mesh.mapSupport(0));
    ASSERT_TRUE(mesh.mapSupport(1));
    EXPECT_EQ(mesh.getNumMapVerts(1), 302);
    const TVFace* uvFaces = mesh.mapFaces(1);
    ASSERT_NE(uvFaces, nullptr);
    std::set<DWORD> materials, groups;
    for (int f = 0; f < mesh.numFaces; ++f) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_LT(mesh.faces[f].v[c], 722u);
            ASSERT_LT(uvFaces[f].t[c], 302u);
        }
        materials.insert(mesh.faces[f].getMatID());
        groups.insert(mesh.faces[f].smGroup);
    }
    // The .mtl defines Skin, Brusttex, HLeibTex, BeinTex, Augentex; the
    // faces use all but Brusttex.
    EXPECT_EQ(materials, (std::set<DWORD>{0, 2, 3, 4}));
    EXPECT_EQ(groups, (std::set<DWORD>{1}));
    // The first face of the file, f 1/1/1 2/2/2 3/3/3, in group HLeib01 of
    // material HLeibTex.
    EXPECT_EQ(mesh.faces[0].v[1], 1u);
    EXPECT_EQ(mesh.faces[0].getMatID(), 2u);
    EXPECT_EQ(uvFaces[0].t[2], 2u);
    EXPECT_FLOAT_EQ(mesh.verts[0].x, 1.160379f);
    ExpectNear(MapVertex(mesh, 1, 0, 0), {0.186192f, 0.222718f, 0.0f}, "vt 1");
    // The file's normals are kept as specified normals, except on the 52
    // faces with a corner at its one normal without a direction,
    // `vn 0 0 0`: the host completes theirs.
    const MeshNormalSpec* normalSet = mesh.GetSpecifiedNormals();
    ASSERT_NE(normalSet, nullptr);
    ASSERT_EQ(normalSet->numFaces, mesh.numFaces);
    int specified = 0;
    for (int f = 0; f < mesh.numFaces; ++f) specified += normalSet->explicitFaces[f] != 0 ? 1 : 0;
    EXPECT_EQ(specified, 1368 - 52);
    ASSERT_NE(CompleteNormals(mesh), nullptr);
    for (int f = 0; f < mesh.numFaces; ++f) {
        for (int c = 0; c < 3; ++c) {
            const Point3 n = CornerNormal(*normalSet, f, c);
            ASSERT_NEAR(Dot(n, n), 1.0f, 1e-5f) << "face " << f;
        }
    }
}

TEST_F(MeshFilesTest, DragonPlyKeepsItsVerticesInTheFilesOrder) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    TriObject* dragon = LoadMeshFile((kAssets + "/dragon/dragon_vrip_res3.ply").c_str(), nullptr);
    ASSERT_NE(dragon, nullptr) << LastHostError();
    Mesh& mesh = dragon->GetMesh();
    // 16 of the file's vertices belong to no face; they stay all the same.
    EXPECT_EQ(mesh.numVerts, 22998);
    EXPECT_EQ(mesh.numFaces, 47794);
    EXPECT_EQ(mesh.getNumMaps(), 1);
    EXPECT_FLOAT_EQ(mesh.verts[0].y, 0.0561475f);
    EXPECT_FLOAT_EQ(mesh.verts[1].x, 0.0325168f);
    EXPECT_EQ(mesh.GetSpecifiedNormals(), nullptr);  // positions only: normals are completed
    for (int f = 0; f < mesh.numFaces; ++f) {
        ASSERT_EQ(mesh.faces[f].smGroup, 1u);
        ASSERT_EQ(mesh.faces[f].getMatID(), 0u);
    }
}

TEST_F(MeshFilesTest, PlanarChannelTwoCoversTheBoundsOnEveryVertex) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    const MeshFileOptions options{1, 0, 0, {}};
    for (const char* file : {"/spider/spider.obj", "/dragon/dragon_vrip_res3.ply"}) {
        TriObject* object = LoadMeshFile((kAssets + file).c_str(), &options);
        ASSERT_NE(object, nullptr) << LastHostError();
        const Mesh& mesh = object->GetMesh();
        ASSERT_EQ(mesh.getNumMaps(), 3) << file;
        ASSERT_TRUE(mesh.mapSupport(2));
        ASSERT_EQ(mesh.getNumMapVerts(2), mesh.numVerts);
        const Point3* uv = mesh.mapVerts(2);
        float lo = 1, hi = 0;
        for (int i = 0; i < mesh.numVerts; ++i) {
            ASSERT_GE(uv[i].x, 0.0f);
            ASSERT_LE(uv[i].x, 1.0f);
            lo = std::min(lo, uv[i].y);
            hi = std::max(hi, uv[i].y);
        }
        EXPECT_EQ(lo, 0.0f);
        EXPECT_EQ(hi, 1.0f);
        EXPECT_EQ(mesh.mapFaces(2)[5].t[1], mesh.faces[5].v[1]);
    }
}

// Materials numbered as the .mtl defines them, whatever order the faces use
// them in; a name the .mtl lacks comes after those it defines.
TEST_F(MeshFilesTest, ObjMaterialsPolygonsAndMissingCoordinates) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    Write("three.mtl", "newmtl a\nKd 1 0 0\nnewmtl b\nKd 0 1 0\nnewmtl c\nKd 0 0 1\n");
    const std::string obj = Write("parts.obj",
                                  "mtllib three.mtl\n"
                                  "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
                                  "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                  "usemtl c\nf 1/1 2/2 3/3 4/4\n"
                                  "usemtl elsewhere\nf 5 2 1\n"
                                  "usemtl a\nf 1 2 5\n");
    TriObject* object = LoadMeshFile(obj.c_str(), nullptr);
    ASSERT_NE(object, nullptr) << LastHostError();
    Mesh& mesh = object->GetMesh();
    ASSERT_EQ(mesh.numFaces, 4);
    EXPECT_EQ(mesh.numVerts, 5);  // the parts share the file's positions
    ASSERT_EQ(mesh.getNumMaps(), 2);
    EXPECT_EQ(mesh.GetSpecifiedNormals(), nullptr);
    // Each face by its corners' positions, so that the order of the
    // importer's parts does not matter.
    struct Expected {
        Point3 corners[3];
        DWORD material;
        bool textured;
    };
    const Expected expected[] = {
        {{{0, 0, 1}, {1, 0, 0}, {0, 0, 0}}, 3, false},
        {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 2, true},
        {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 2, true},
        {{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, 0, false},
    };
    std::vector<bool> found(std::size(expected), false);
    for (int f = 0; f < mesh.numFaces; ++f) {
        const Face& face = mesh.faces[f];
        for (size_t e = 0; e < std::size(expected); ++e) {
            bool same = true;
            for (int c = 0; c < 3; ++c) {
                const Point3& p = mesh.verts[face.v[c]];
                const Point3& q = expected[e].corners[c];
                same = same && p.x == q.x && p.y == q.y && p.z == q.z;
            }
            if (!same) continue;
            found[e] = true;
            EXPECT_EQ(face.getMatID(), expected[e].material) << "face " << e;
            for (int c = 0; c < 3; ++c) {
                const Point3 uv = MapVertex(mesh, 1, f, c);
                // Coordinates of the position here; corners without any sit
                // at the origin of the channel.
                const Point3 want = expected[e].textured ? Point3{expected[e].corners[c].x,
                                                                  expected[e].corners[c].y, 0.0f}
                                                         : Point3{0.0f, 0.0f, 0.0f};
                ExpectNear(uv, want, "face " + std::to_string(e));
            }
        }
    }
    for (size_t e = 0; e < std::size(expected); ++e) EXPECT_TRUE(found[e]) << "face " << e;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

template <class T>
void Append(std::vector<uint8_t>& bytes, std::initializer_list<T> values) {
    for (T v : values) {
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
    }
}

// A quad of two primitives on three nodes: as it is, stretched along X and
// mirrored in X. The first primitive has two UV sets and material 1, the
// second one UV set and material 0; both have the normal (1, 0, 1) / sqrt 2.
std::string QuadGltf(const char* positionX) {
    std::vector<uint8_t> buffer;
    Append<float>(buffer, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});  // positions, 0
    const float s = std::sqrt(0.5f);
    Append<float>(buffer, {s, 0, s, s, 0, s, s, 0, s, s, 0, s});  // normals, 48
    Append<float>(buffer, {0, 0, 1, 0, 1, 1, 0, 1});              // TEXCOORD_0, 96
    Append<float>(buffer, {0.25f, 0.25f, 0.75f, 0.25f, 0.75f, 0.75f, 0.25f, 0.75f});  // 128
    Append<uint16_t>(buffer, {0, 1, 2, 0, 2, 3});  // indices, 160
    if (std::strcmp(positionX, "1") != 0) {
        const float x = std::stof(positionX);
        std::memcpy(buffer.data() + 12, &x, sizeof x);
    }
    return std::string(R"({"asset": {"version": "2.0"}, "scene": 0,
 "scenes": [{"nodes": [0, 1, 2]}],
 "nodes": [{"mesh": 0}, {"mesh": 0, "scale": [2, 1, 1], "translation": [10, 0, 0]},
           {"mesh": 0, "scale": [-1, 1, 1], "translation": [-10, 0, 0]}],
 "materials": [{"name": "red"}, {"name": "green"}],
 "meshes": [{"primitives": [
   {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2, "TEXCOORD_1": 3}, "indices": 4, "material": 1},
   {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 5, "material": 0}]}],
 "buffers": [{"byteLength": 172, "uri": "data:application/octet-stream;base64,)") +
           Base64(buffer) + R"("}],
 "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48},
                 {"buffer": 0, "byteOffset": 48, "byteLength": 48},
                 {"buffer": 0, "byteOffset": 96, "byteLength": 32},
                 {"buffer": 0, "byteOffset": 128, "byteLength": 32},
                 {"buffer": 0, "byteOffset": 160, "byteLength": 6},
                 {"buffer": 0, "byteOffset": 166, "byteLength": 6}],
 "accessors": [
   {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 0]},
   {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
   {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
   {"bufferView": 3, "componentType": 5126, "count": 4, "type": "VEC2"},
   {"bufferView": 4, "componentType": 5123, "count": 3, "type": "SCALAR"},
   {"bufferView": 5, "componentType": 5123, "count": 3, "type": "SCALAR"}]}
)";
}

TEST_F(MeshFilesTest, GltfNodesFlattenWithTheirUvSetsMaterialsAndNormals) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    const std::string file = Write("quad.gltf", QuadGltf("1"));
    TriObject* object = LoadMeshFile(file.c_str(), nullptr);
    ASSERT_NE(object, nullptr) << LastHostError();
    Mesh& mesh = object->GetMesh();
    // Each node's two primitives share the four positions of their accessor.
    ASSERT_EQ(mesh.numVerts, 12);
    ASSERT_EQ(mesh.numFaces, 6);
    ASSERT_EQ(mesh.getNumMaps(), 3);  // channel 0, and one per UV set
    ASSERT_TRUE(mesh.mapSupport(1));
    ASSERT_TRUE(mesh.mapSupport(2));
    ASSERT_NE(CompleteNormals(mesh), nullptr);
    const MeshNormalSpec& normalSet = *mesh.GetSpecifiedNormals();
    const float s = std::sqrt(0.5f);
    const float n1 = 1.0f / std::sqrt(1.25f);  // (0.5, 0, 1) normalised

    struct Node {
        float scale, offset;  // x' = scale * x + offset
        Point3 normal;        // (1, 0, 1) / sqrt 2 through the inverse transpose
    };
    const Node nodes[] = {{1, 0, {s, -s, 0}}, {2, 10, {0.5f * n1, -n1, 0}}, {-1, -10, {-s, -s, 0}}};
    const int corners[2][3] = {{0, 1, 2}, {0, 2, 3}};
    const Point3 quad[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // UV sets with v turned upwards, as the host's coordinates run.
    const Point3 uv0[4] = {{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}};
    const Point3 uv1[4] = {
        {0.25f, 0.75f, 0}, {0.75f, 0.75f, 0}, {0.75f, 0.25f, 0}, {0.25f, 0.25f, 0}};
    std::vector<bool> found(6, false);
    for (int f = 0; f < mesh.numFaces; ++f) {
        const Face& face = mesh.faces[f];
        const Point3 p[3] = {mesh.verts[face.v[0]], mesh.verts[face.v[1]], mesh.verts[face.v[2]]};
        // glTF's +Y up is the host's +Z, (x, y, z) -> (x, -z, y): the quad
        // on glTF's XY plane stands on the host's XZ plane, its fronts
        // facing glTF's +Z, the host's -Y, on every node, the mirrored one
        // included.
        const Point3 e1{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
        const Point3 e2{p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z};
        EXPECT_LT(e1.z * e2.x - e1.x * e2.z, 0.0f) << "face " << f;
        bool matched = false;
        for (int n = 0; n < 3; ++n) {
            for (int prim = 0; prim < 2; ++prim) {
                // The file's vertex at each corner, when the face is this one.
                int k[3] = {-1, -1, -1};
                for (int c = 0; c < 3; ++c) {
                    for (int j : corners[prim]) {
                        const Point3 q{nodes[n].scale * quad[j].x + nodes[n].offset, 0, quad[j].y};
                        if (q.x == p[c].x && q.y == p[c].y && q.z == p[c].z) k[c] = j;
                    }
                }
                if (k[0] < 0 || k[1] < 0 || k[2] < 0) continue;
                matched = true;
                found[static_cast<size_t>(2 * n + prim)] = true;
                const std::string what =
                    "node " + std::to_string(n) + " primitive " + std::to_string(prim);
                // Numbered as the primitives first use them: green, then red.
                EXPECT_EQ(face.getMatID(), prim == 0 ? 0u : 1u) << what;
                for (int c = 0; c < 3; ++c) {
                    ExpectNear(MapVertex(mesh, 1, f, c), uv0[k[c]], what + " UV set 1");
                    // The second primitive has no second set: its corners
                    // sit at the channel's origin.
                    ExpectNear(MapVertex(mesh, 2, f, c), prim == 0 ? uv1[k[c]] : Point3{0, 0, 0},
                               what + " UV set 2");
                    ExpectNear(CornerNormal(normalSet, f, c), nodes[n].normal, what + " normal");
                }
            }
        }
        EXPECT_TRUE(matched) << "face " << f;
    }
    for (size_t i = 0; i < found.size(); ++i) EXPECT_TRUE(found[i]) << "face " << i;

    // A planar channel 2 takes the place of the file's second UV set.
    const MeshFileOptions planar{1, 0, 0, {}};
    TriObject* flat = LoadMeshFile(file.c_str(), &planar);
    ASSERT_NE(flat, nullptr) << LastHostError();
    ASSERT_EQ(flat->GetMesh().getNumMaps(), 3);
    EXPECT_EQ(flat->GetMesh().getNumMapVerts(2), 12);
}

// A cone standing up its file's +Y: eight corners round the origin and the
// apex at y = 3, every face wound with its front outside.
struct YUpCone {
    std::vector<float> positions;   // x, y, z per vertex
    std::vector<uint16_t> corners;  // three per face
    YUpCone() {
        for (int i = 0; i < 8; ++i) {
            const double angle = 2 * 3.14159265358979 * i / 8;
            positions.insert(positions.end(), {static_cast<float>(std::cos(angle)), 0.0f,
                                               static_cast<float>(std::sin(angle))});
        }
        positions.insert(positions.end(), {0.0f, 3.0f, 0.0f});
        for (uint16_t i = 0; i < 8; ++i) Add(i, static_cast<uint16_t>((i + 1) % 8), 8);
        for (uint16_t i = 1; i + 1 < 8; ++i) Add(0, i, static_cast<uint16_t>(i + 1));
    }
    void Add(uint16_t a, uint16_t b, uint16_t c) {
        // Turned where its front would face the cone's inside.
        const float* p[3] = {&positions[3 * a], &positions[3 * b], &positions[3 * c]};
        float e1[3], e2[3], out[3];
        for (int k = 0; k < 3; ++k) {
            e1[k] = p[1][k] - p[0][k];
            e2[k] = p[2][k] - p[0][k];
            out[k] = (p[0][k] + p[1][k] + p[2][k]) / 3 - (k == 1 ? 0.75f : 0.0f);
        }
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        const bool inward = n[0] * out[0] + n[1] * out[1] + n[2] * out[2] < 0;
        corners.insert(corners.end(), {a, inward ? c : b, inward ? b : c});
    }
    std::string Obj() const {
        std::string text;
        for (size_t v = 0; v < positions.size(); v += 3)
            text += "v " + std::to_string(positions[v]) + " " + std::to_string(positions[v + 1]) +
                    " " + std::to_string(positions[v + 2]) + "\n";
        for (size_t f = 0; f < corners.size(); f += 3)
            text += "f " + std::to_string(corners[f] + 1) + " " +
                    std::to_string(corners[f + 1] + 1) + " " + std::to_string(corners[f + 2] + 1) +
                    "\n";
        return text;
    }
    std::string Gltf() const {
        std::vector<uint8_t> buffer(positions.size() * 4 + corners.size() * 2);
        std::memcpy(buffer.data(), positions.data(), positions.size() * 4);
        std::memcpy(buffer.data() + positions.size() * 4, corners.data(), corners.size() * 2);
        const std::string p = std::to_string(positions.size() * 4);
        return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
 "nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
 "buffers": [{"byteLength": )" +
               std::to_string(buffer.size()) +
               R"(, "uri": "data:application/octet-stream;base64,)" + Base64(buffer) + R"("}],
 "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )" +
               p + R"(}, {"buffer": 0, "byteOffset": )" + p + R"(, "byteLength": )" +
               std::to_string(corners.size() * 2) + R"(}],
 "accessors": [{"bufferView": 0, "componentType": 5126, "count": 9, "type": "VEC3",
                "min": [-1, 0, -1], "max": [1, 3, 1]},
               {"bufferView": 1, "componentType": 5123, "count": )" +
               std::to_string(corners.size()) + R"(, "type": "SCALAR"}]})";
    }
};

// The up axis and the placement: glTF turned by its format, other files as
// asked, then placed; fronts stay outside, also under a placement that mirrors.
TEST_F(MeshFilesTest, FilesAreTurnedIntoTheHostsAxesAndPlaced) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    const YUpCone cone;
    const std::string obj = Write("cone.obj", cone.Obj()), gltf = Write("cone.gltf", cone.Gltf());
    // Scale 2, then a half turn about Z, then 5 along X: p' = (5 - 2x, -2y, 2z).
    const float turned[12] = {-2, 0, 0, 0, -2, 0, 0, 0, 2, 5, 0, 0};
    // A mirror in X.
    const float mirrored[12] = {-1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    struct Case {
        const char* what;
        const std::string& file;
        int32_t upAxis;
        const float* placement;
        Point3 apex, centre;  // where the file's apex and its base's centre land
    };
    const Case cases[] = {
        {"OBJ as it is", obj, 0, nullptr, {0, 3, 0}, {0, 0, 0}},
        {"OBJ, +Y up", obj, 1, nullptr, {0, 0, 3}, {0, 0, 0}},
        {"glTF, +Y up by its format", gltf, 0, nullptr, {0, 0, 3}, {0, 0, 0}},
        {"glTF, placed", gltf, 0, turned, {5, 0, 6}, {5, 0, 0}},
        {"OBJ, +Y up, mirrored", obj, 1, mirrored, {0, 0, 3}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeshFileOptions options{0, c.upAxis, c.placement != nullptr ? 1 : 0, {}};
        if (c.placement != nullptr) std::memcpy(options.placement, c.placement, 48);
        TriObject* object = LoadMeshFile(c.file.c_str(), &options);
        ASSERT_NE(object, nullptr) << LastHostError();
        const Mesh& mesh = object->GetMesh();
        ASSERT_EQ(mesh.numVerts, 9);
        bool apex = false;
        for (int v = 0; v < mesh.numVerts; ++v) {
            const Point3& p = mesh.verts[v];
            if (std::fabs(p.x - c.apex.x) < 1e-5f && std::fabs(p.y - c.apex.y) < 1e-5f &&
                std::fabs(p.z - c.apex.z) < 1e-5f)
                apex = true;
        }
        EXPECT_TRUE(apex);
        // The inside point a quarter of the way up the axis: every front faces away.
        const Point3 inside{c.centre.x + (c.apex.x - c.centre.x) / 4,
                            c.centre.y + (c.apex.y - c.centre.y) / 4,
                            c.centre.z + (c.apex.z - c.centre.z) / 4};
        for (int f = 0; f < mesh.numFaces; ++f) {
            const Point3* p[3] = {&mesh.verts[mesh.faces[f].v[0]], &mesh.verts[mesh.faces[f].v[1]],
                                  &mesh.verts[mesh.faces[f].v[2]]};
            const Point3 e1{p[1]->x - p[0]->x, p[1]->y - p[0]->y, p[1]->z - p[0]->z};
            const Point3 e2{p[2]->x - p[0]->x, p[2]->y - p[0]->y, p[2]->z - p[0]->z};
            const Point3 n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z,
                           e1.x * e2.y - e1.y * e2.x};
            const Point3 out{p[0]->x - inside.x, p[0]->y - inside.y, p[0]->z - inside.z};
            EXPECT_GT(n.x * out.x + n.y * out.y + n.z * out.z, 0.0f) << "face " << f;
        }
    }
}

TEST_F(MeshFilesTest, UnusableFilesAreRefusedNamingTheFile) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    static const char kNoise[] = {'\x13', '\x80', 'n', 'o', '\xff', '\x01', '\0', 'm'};
    const std::string ply =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
        "property float y\nproperty float z\n";
    const Case cases[] = {
        {"noise.xyz", std::string(kNoise, sizeof kNoise), "assimp cannot read it"},
        {"empty.obj", "", "assimp cannot read it"},
        {"points.obj", "v 0 0 0\nv 1 0 0\np 1 2\n", "holds no triangles"},
        {"lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2 3\n", "holds no triangles"},
        {"vertices.ply", ply + "end_header\n0 0 0\n1 0 0\n0 1 0\n", "holds no triangles"},
        {"nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n", "position that is not finite"},
        {"huge.ply",
         ply + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
               "0 0 0\n1e39 0 0\n0 1 0\n3 0 1 2\n",
         "position that is not finite"},
        {"uv.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nproperty float s\nproperty float t\nelement face 1\n"
         "property list uchar int vertex_indices\nend_header\n"
         "0 0 0 0 0\n1 0 0 1e39 0\n0 1 0 0 1\n3 0 1 2\n",
         "texture coordinate that is not finite"},
        // Finite in the file, beyond the floats once the node scales it.
        {"scaled.gltf", QuadGltf("3e38"), "position that is not finite"},
    };
    for (const Case& c : cases) {
        const std::string path = Write(c.name, c.text);
        EXPECT_EQ(LoadMeshFile(path.c_str(), nullptr), nullptr) << c.name;
        const std::string error = LastHostError();
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    const std::string missing = (dir_ / "missing.obj").string();
    EXPECT_EQ(LoadMeshFile(missing.c_str(), nullptr), nullptr);
    EXPECT_NE(std::string(LastHostError()).find(missing + ": no such file"), std::string::npos)
        << LastHostError();
    EXPECT_EQ(LoadMeshFile(dir_.string().c_str(), nullptr), nullptr);
    EXPECT_NE(std::string(LastHostError()).find("is a folder"), std::string::npos)
        << LastHostError();
}

// Files the importer would crash on, hang on or spend gigabytes on, refused
// by the checks made before it looks or before it triangulates.
TEST_F(MeshFilesTest, FilesTheImporterCannotSurviveAreRefusedFirst) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    std::string wide = "\xff\xfe";
    for (const char c : std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    std::string fan = "v 0 0 0\n";
    std::string face = "f";
    for (int i = 0; i < 2000; ++i) {
        fan += "v " + std::to_string(std::cos(i * 0.00314)) + " " +
               std::to_string(std::sin(i * 0.00314)) + " 0\n";
        face += ' ';
        face += std::to_string(i + 1);
    }
    const std::string header =
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
    const Case cases[] = {
        {"wide.obj", wide, "UTF-16"},
        {"fan.obj", fan + face + "\n", "a face of 2000 corners"},
        {"quad-past-the-end.ply", header + "4 0 1 2 9\n", "index out of range"},
        {"triangle-past-the-end.ply", header + "3 0 1 9\n", "index out of range"},
        {"many-declared.ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 268435456\nproperty float x\n"
         "property float y\nproperty float z\nend_header\n0000",
         "declares 268435456 elements"},
        {"many-declared-text.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nelement face 268435456\nproperty list uchar int vertex_indices\n"
         "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         "declares 268435456 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.text);
        EXPECT_EQ(LoadMeshFile(path.c_str(), nullptr), nullptr);
        const std::string error = LastHostError();
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A polygon at the cap still reads.
    std::string cappedText, corners = "f";
    for (uint32_t i = 0; i < kMaxFaceCorners; ++i) {
        cappedText += "v " + std::to_string(std::cos(i * 0.006)) + " " +
                      std::to_string(std::sin(i * 0.006)) + " 1\n";
        corners += ' ';
        corners += std::to_string(i + 1);
    }
    const std::string capped = Write("capped.obj", cappedText + corners + "\n");
    TriObject* object = LoadMeshFile(capped.c_str(), nullptr);
    ASSERT_NE(object, nullptr) << LastHostError();
    EXPECT_EQ(object->GetMesh().numFaces, static_cast<int>(kMaxFaceCorners) - 2);
}

#if !defined(_WIN32)
// Files (found by fuzzing) whose reader says the mesh holds polygons where
// it holds none: the triangulation asserts on that and ends the process, so
// the types are set from the faces before it runs. Read in this process, so
// that an abort ends the test.
TEST_F(MeshFilesTest, PolygonTypesOfFacesThatAreNoneDoNotEndTheProcess) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    const std::string off = std::string(
        "OFF\n"
        "8 61 0\n"
        "0 0 1\n"
        "1 0 1\n"
        "1 1 1\x00"
        "\x00"
        " 1 1\n"
        "4 0 3 2 \x0d"
        "1\n"
        "4 4 5 6 7\n"
        "4 0 1 5 4\n"
        "4 1 2 6 5\n"
        "4  0\n"
        "0 0 0\n"
        "1 0 0\n"
        "1 1 0\n"
        "0 1 0\n"
        "0 0 1\n"
        "1 0 1\n"
        "1 1 1\n"
        ")0 1 1\n"
        "4 0 3 2 1\n"
        "4 4 5? 6 7\n"
        "4 0 1 5 4\n"
        "4 1 2 6 5\n"
        "4 2 3 7 6\n"
        "4 3 0 4 7\n"
        "",
        191);
    const std::string ply = std::string(
        "ply\n"
        "format ascii 1.0\n"
        "element vertex 4\n"
        "property float x\n"
        "property float y\n"
        "property float z\n"
        "element face 3\n"
        "property list uchar int vertex_indices\n"
        "end_header\n"
        "0 0 0\n"
        "1 0 0\n"
        "1 1 0\n"
        "0 1 0\n"
        "\xcc"
        "  0 2\n"
        "pr\x01"
        "\x00"
        "\x00"
        "\x00"
        "\x00"
        "\x00"
        "\n"
        "",
        194);
    MeshFileLimits limits = DefaultMeshFileLimits();
    limits.isolated = 0;
    ASSERT_TRUE(SetMeshFileLimits(limits));
    for (const auto& [name, text] : {std::pair{"types.off", off}, std::pair{"types.ply", ply}}) {
        SCOPED_TRACE(name);
        const std::string path = Write(name, text);
        if (LoadMeshFile(path.c_str(), nullptr) == nullptr) {
            EXPECT_NE(std::string(LastHostError()).find(path), std::string::npos)
                << LastHostError();
        }
    }
    ASSERT_TRUE(SetMeshFileLimits(DefaultMeshFileLimits()));
}

// What the checks cannot foresee ends the child that reads the file, and the
// host answers with what happened; the next file reads as usual.
TEST_F(MeshFilesTest, ACrashHangOrHungerOfTheReaderIsAnError) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    if (DefaultMeshFileLimits().isolated == 0)
        GTEST_SKIP() << "mesh files are read in-process here";
    const std::string path = Write("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    struct Case {
        const char* fault;
        double seconds;
        const char* reason;
    };
    // Memory runs out at the child's own bound, or the parent's watch ends
    // the child first where that bound cannot be set (the sanitizers).
    const Case cases[] = {
        {"crash", 60, "assimp crashed reading it ("},
        {"hang", 0.5, "more than 0.5 s"},
        {"memory", 60, "(the mesh memory limit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        MeshFileLimits limits = DefaultMeshFileLimits();
        limits.seconds = c.seconds;
        limits.memoryBytes = int64_t{256} << 20;
        ASSERT_TRUE(SetMeshFileLimits(limits));
        setenv("FERNFALL_MESH_READER_FAULT", c.fault, 1);
        EXPECT_EQ(LoadMeshFile(path.c_str(), nullptr), nullptr);
        unsetenv("FERNFALL_MESH_READER_FAULT");
        const std::string error = LastHostError();
        EXPECT_NE(error.find(path + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    TriObject* object = LoadMeshFile(path.c_str(), nullptr);
    ASSERT_TRUE(SetMeshFileLimits(DefaultMeshFileLimits()));
    ASSERT_NE(object, nullptr) << LastHostError();
    EXPECT_EQ(object->GetMesh().numFaces, 1);
    EXPECT_FALSE(SetMeshFileLimits(MeshFileLimits{0, 1, 1}));
    EXPECT_FALSE(SetMeshFileLimits(MeshFileLimits{1, 0, 1}));
}
#endif

#if !FERNFALL_HOST_READS_MESH_FILES
TEST_F(MeshFilesTest, ABuildWithoutAssimpSaysSo) {
    const std::string obj = Write("one.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EXPECT_EQ(LoadMeshFile(obj.c_str(), nullptr), nullptr);
    EXPECT_NE(std::string(LastHostError()).find("without assimp"), std::string::npos)
        << LastHostError();
}
#endif

}  // namespace
}  // namespace fernfall::standin::testing
