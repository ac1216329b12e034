// Triangle meshes loaded from the project's OBJ and PLY files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TestMeshes.h"

namespace fernfall::standin::testing {
namespace {

const std::string kAssets = FERNFALL_ASSETS_DIR;

using MeshFilesTest = HostTest;

TEST_F(MeshFilesTest, SpiderObjHasItsTrianglesUvsMaterialsAndGroups) {
    TriObject* spider = LoadMeshFile((kAssets + "/spider/spider.obj").c_str(), nullptr);
    ASSERT_NE(spider, nullptr) << LastHostError();
    const Mesh& mesh = spider->GetMesh();
    EXPECT_EQ(mesh.numVerts, 762);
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
            ASSERT_LT(mesh.faces[f].v[c], 762u);
            ASSERT_LT(uvFaces[f].t[c], 302u);
        }
        materials.insert(mesh.faces[f].getMatID());
        groups.insert(mesh.faces[f].smGroup);
    }
    // Four materials in order of first use; `s 1` and `s 2` as bits 0 and 1.
    EXPECT_EQ(materials, (std::set<DWORD>{0, 1, 2, 3}));
    EXPECT_EQ(groups, (std::set<DWORD>{1, 2}));
    // The first face of the file: f 1/1/1 2/2/2 3/3/3.
    EXPECT_EQ(mesh.faces[0].v[1], 1u);
    EXPECT_EQ(uvFaces[0].t[2], 2u);
    EXPECT_FLOAT_EQ(mesh.verts[0].x, 1.160379f);
    EXPECT_NE(CompleteNormals(spider->GetMesh()), nullptr);
}

TEST_F(MeshFilesTest, DragonPlyHasItsPositionsAndTriangles) {
    TriObject* dragon = LoadMeshFile((kAssets + "/dragon/dragon_vrip_res3.ply").c_str(), nullptr);
    ASSERT_NE(dragon, nullptr) << LastHostError();
    const Mesh& mesh = dragon->GetMesh();
    EXPECT_EQ(mesh.numVerts, 22998);
    EXPECT_EQ(mesh.numFaces, 47794);
    EXPECT_EQ(mesh.getNumMaps(), 1);
    EXPECT_FLOAT_EQ(mesh.verts[0].y, 0.0561475f);
    for (int f = 0; f < mesh.numFaces; ++f) ASSERT_EQ(mesh.faces[f].smGroup, 1u);
}

TEST_F(MeshFilesTest, PlanarChannelTwoCoversTheBoundsOnEveryVertex) {
    const MeshFileOptions options{1};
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

// Small files written for one test each.
class MeshFileTextTest : public HostTest {
protected:
    TriObject* Load(const std::string& name, const std::string& text) {
        const auto path =
            std::filesystem::temp_directory_path() /
            ("fernfall-mesh-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + name);
        std::ofstream(path, std::ios::binary) << text;
        TriObject* object = LoadMeshFile(path.string().c_str(), nullptr);
        std::filesystem::remove(path);
        return object;
    }
};

TEST_F(MeshFileTextTest, ObjPolygonsBecomeFansAndIndicesMayCountBack) {
    TriObject* object = Load("quad.obj",
                             "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
                             "vt 0 0\nvt 1 0\nvt 1 1\n"
                             "s off\nf 1/1 2/2 3/3 4\n"
                             "usemtl b\ns 3\nf -1 -4 -3\r\n");
    ASSERT_NE(object, nullptr) << LastHostError();
    const Mesh& mesh = object->GetMesh();
    ASSERT_EQ(mesh.numFaces, 3);
    const DWORD expected[3][3] = {{0, 1, 2}, {0, 2, 3}, {4, 1, 2}};
    for (int f = 0; f < 3; ++f) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(mesh.faces[f].v[c], expected[f][c]);
    }
    EXPECT_EQ(mesh.faces[0].smGroup, 0u);
    EXPECT_EQ(mesh.faces[2].smGroup, 4u);
    EXPECT_EQ(mesh.faces[2].getMatID(), 0u);  // the first material named
    // Corners without coordinates share one map vertex appended at the origin.
    ASSERT_EQ(mesh.getNumMapVerts(1), 4);
    EXPECT_EQ(mesh.mapFaces(1)[1].t[2], 3u);
    EXPECT_EQ(mesh.mapFaces(1)[2].t[0], 3u);
}

TEST_F(MeshFileTextTest, MalformedFilesAreRefusedWithAReason) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"index.obj", "v 0 0 0\nv 1 0 0\nf 1 2 3\n"},
        {"zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"},
        {"short.obj", "v 0 0 0\nv 1 0 0\nf 1 2\n"},
        {"vertex.obj", "v 0 zero 0\n"},
        {"uv.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/2 2 3\n"},
        {"binary.ply", "ply\nformat binary_little_endian 1.0\nend_header\n"},
        {"noxyz.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n"},
        {"truncated.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n0 0 0\n1 0 0\n"},
        {"faceindex.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
         "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n"},
        {"mesh.stl", "solid\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Load(c.name, c.text), nullptr) << c.name;
        EXPECT_STRNE(LastHostError(), "") << c.name;
    }
    EXPECT_EQ(LoadMeshFile("/no/such/file.obj", nullptr), nullptr);
}

TEST_F(MeshFileTextTest, PlyPolygonsBecomeFansAndOtherPropertiesAreSkipped) {
    TriObject* object = Load("quad.ply",
                             "ply\nformat ascii 1.0\ncomment a quad\nelement vertex 4\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "property float confidence\nelement face 1\n"
                             "property list uchar int vertex_indices\nproperty uchar red\n"
                             "end_header\n0 0 0 0.5\n1 0 0 1\n1 1 0 1\n0 1 0 1\n4 0 1 2 3 255\n");
    ASSERT_NE(object, nullptr) << LastHostError();
    const Mesh& mesh = object->GetMesh();
    ASSERT_EQ(mesh.numVerts, 4);
    ASSERT_EQ(mesh.numFaces, 2);
    EXPECT_EQ(mesh.faces[1].v[0], 0u);
    EXPECT_EQ(mesh.faces[1].v[1], 2u);
    EXPECT_EQ(mesh.faces[1].v[2], 3u);
    EXPECT_EQ(mesh.verts[2].y, 1.0f);
}

}  // namespace
}  // namespace fernfall::standin::testing
