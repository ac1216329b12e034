// Completion of the specified normals (MeshNormalSpec::CheckNormals).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "TestMeshes.h"

namespace fernfall::standin::testing {
namespace {

class NormalsTest : public HostTest {
protected:
    Mesh& MeshOf(const CubeMesh& cube) {
        TriObject* object = CreateMeshObject(cube.Desc());
        EXPECT_NE(object, nullptr) << LastHostError();
        return object->GetMesh();
    }
};

void ExpectNear(Point3 a, Point3 b, float tolerance, const char* what) {
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

TEST_F(NormalsTest, FlatCubeGivesEveryCornerItsSideAxis) {
    // One group per side, and no group at all: both are flat.
    struct Case {
        const char* name;
        DWORD groups[6];
        int normals;  // one per side corner, or one per triangle
    };
    const Case cases[] = {{"one group per side", {1, 2, 4, 8, 16, 32}, 24},
                          {"no groups", {0, 0, 0, 0, 0, 0}, 12}};
    for (const Case& c : cases) {
        ResetHost();
        const CubeMesh cube(c.groups);
        Mesh& mesh = MeshOf(cube);
        const MeshNormalSpec* normalSet = CompleteNormals(mesh);
        ASSERT_NE(normalSet, nullptr) << c.name;
        EXPECT_EQ(normalSet->numNormals, c.normals) << c.name;
        EXPECT_EQ(normalSet->numFaces, 12) << c.name;
        for (int f = 0; f < 12; ++f) {
            for (int corner = 0; corner < 3; ++corner) {
                ExpectNear(CornerNormal(*normalSet, f, corner), cube.sideNormal[f], 1e-6f, c.name);
            }
        }
    }
}

TEST_F(NormalsTest, CubeInOneGroupSharesADiagonalNormalPerCorner) {
    // Weighted by corner angle, each side counts alike whatever its
    // triangulation, so every corner gets the exact diagonal.
    const CubeMesh cube({1, 1, 1, 1, 1, 1});
    Mesh& mesh = MeshOf(cube);
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr);
    EXPECT_EQ(normalSet->numNormals, 8);
    for (int f = 0; f < 12; ++f) {
        for (int c = 0; c < 3; ++c) {
            const Point3 corner = cube.verts[cube.faces[f].v[c]];
            ExpectNear(CornerNormal(*normalSet, f, c), Normalise(corner), 1e-6f, "diagonal");
        }
    }
}

// A fan of three faces around vertex 0 in the XY plane, tilted so each face
// has a normal of its own.
struct Fan {
    std::vector<Point3> verts{{0, 0, 0}, {1, 0, 0.2f}, {0, 1, 0.4f}, {-1, 0, 0.1f}, {0, -1, 0.3f}};
    std::vector<Face> faces;
    explicit Fan(DWORD g0, DWORD g1, DWORD g2) {
        faces = {MakeFace(0, 1, 2, g0, 0), MakeFace(0, 2, 3, g1, 0), MakeFace(0, 3, 4, g2, 0)};
    }
    MeshDesc Desc() const { return {5, 3, verts.data(), faces.data(), 0, 0, nullptr}; }
};

TEST_F(NormalsTest, SmoothingGroupsJoinTransitivelyAroundAVertex) {
    struct Case {
        const char* name;
        DWORD g0, g1, g2;
        bool join01, join12, join02;
    };
    const Case cases[] = {
        {"bit 1 links 0 and 1, bit 2 links 1 and 2", 1, 3, 2, true, true, true},
        {"no common bit", 1, 2, 4, false, false, false},
        {"the middle face is flat", 1, 0, 1, false, false, true},
        {"only the first two share", 8, 8 | 16, 32, true, false, false},
    };
    for (const Case& c : cases) {
        ResetHost();
        const Fan fan(c.g0, c.g1, c.g2);
        TriObject* object = CreateMeshObject(fan.Desc());
        ASSERT_NE(object, nullptr);
        const MeshNormalSpec* normalSet = CompleteNormals(object->GetMesh());
        ASSERT_NE(normalSet, nullptr);
        // Corner 0 of every face is the shared vertex 0.
        const int n0 = normalSet->GetNormalIndex(0, 0), n1 = normalSet->GetNormalIndex(1, 0),
                  n2 = normalSet->GetNormalIndex(2, 0);
        EXPECT_EQ(n0 == n1, c.join01) << c.name;
        EXPECT_EQ(n1 == n2, c.join12) << c.name;
        EXPECT_EQ(n0 == n2, c.join02) << c.name;
    }
}

TEST_F(NormalsTest, SphereInOneGroupHasNearlyRadialNormals) {
    Object* sphere = CreateProceduralObject({ProceduralShape::kSphere, 32, 2.0f, 0, 0});
    ASSERT_NE(sphere, nullptr);
    Object* converted = sphere->ConvertToType(0, triObjectClassID);
    ASSERT_NE(converted, nullptr);
    Mesh& mesh = static_cast<TriObject*>(converted)->GetMesh();
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr);
    // Smooth: one normal per vertex, shared by every face around it.
    EXPECT_EQ(normalSet->numNormals, mesh.numVerts);
    for (int f = 0; f < mesh.numFaces; ++f) {
        for (int c = 0; c < 3; ++c) {
            const Point3 radial = Normalise(mesh.verts[mesh.faces[f].v[c]]);
            ASSERT_GT(Dot(CornerNormal(*normalSet, f, c), radial), 0.9995f) << f << " " << c;
        }
    }
    converted->DeleteThis();
}

TEST_F(NormalsTest, ExplicitNormalsAreKeptAndTheRestCompleted) {
    const CubeMesh cube({1, 2, 4, 8, 16, 32});
    Mesh& mesh = MeshOf(cube);
    const Point3 chosen[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ASSERT_TRUE(SetExplicitNormals(mesh, 3, chosen));
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr);
    EXPECT_EQ(normalSet->explicitFaces[3], 1);
    EXPECT_EQ(normalSet->explicitFaces[2], 0);
    for (int c = 0; c < 3; ++c)
        ExpectNear(CornerNormal(*normalSet, 3, c), chosen[c], 0, "explicit");
    for (int f = 0; f < 12; ++f) {
        if (f == 3) continue;
        for (int c = 0; c < 3; ++c) {
            ExpectNear(CornerNormal(*normalSet, f, c), cube.sideNormal[f], 1e-6f, "completed");
        }
    }
    // A second check gives the same answer: completion does not drift.
    const std::vector<Point3> first(normalSet->normals, normalSet->normals + normalSet->numNormals);
    ASSERT_NE(CompleteNormals(mesh), nullptr);
    ASSERT_EQ(normalSet->numNormals, static_cast<int>(first.size()));
    for (int i = 0; i < normalSet->numNormals; ++i)
        ExpectNear(normalSet->normals[i], first[i], 0, "again");

    // The completed normals are kept, but a normal specified afterwards is
    // not hidden behind them.
    const Point3 later[3] = {{0.6f, 0.8f, 0}, {0, 0.6f, 0.8f}, {0.8f, 0, 0.6f}};
    ASSERT_TRUE(SetExplicitNormals(mesh, 5, later));
    ASSERT_NE(CompleteNormals(mesh), nullptr);
    EXPECT_EQ(normalSet->explicitFaces[5], 1);
    for (int c = 0; c < 3; ++c) {
        ExpectNear(CornerNormal(*normalSet, 5, c), later[c], 0, "specified later");
        ExpectNear(CornerNormal(*normalSet, 3, c), chosen[c], 0, "explicit, kept");
    }
}

TEST_F(NormalsTest, SpecificationIsMadeOnceAndRefusesWhatItCannotComplete) {
    const CubeMesh cube({1, 2, 4, 8, 16, 32});
    Mesh& mesh = MeshOf(cube);
    EXPECT_EQ(mesh.GetSpecifiedNormals(), nullptr);
    mesh.SpecifyNormals();
    MeshNormalSpec* normalSet = mesh.GetSpecifiedNormals();
    ASSERT_NE(normalSet, nullptr);
    mesh.SpecifyNormals();
    EXPECT_EQ(mesh.GetSpecifiedNormals(), normalSet);

    normalSet->SetParent(nullptr);
    EXPECT_EQ(normalSet->CheckNormals(), 0);
    normalSet->SetParent(&mesh);
    ASSERT_NE(normalSet->CheckNormals(), 0);
    for (const auto& [face, corner] : {std::pair{-1, 0}, {12, 0}, {0, 3}, {0, -1}}) {
        EXPECT_EQ(normalSet->GetNormalIndex(face, corner), -1) << face << " " << corner;
    }
    EXPECT_FALSE(SetExplicitNormals(mesh, 12, cube.sideNormal.data()));

    Mesh foreign{};  // a mesh the host did not make has nowhere to keep one
    foreign.SpecifyNormals();
    EXPECT_EQ(foreign.GetSpecifiedNormals(), nullptr);
    EXPECT_FALSE(SetExplicitNormals(foreign, 0, cube.sideNormal.data()));
}

TEST_F(NormalsTest, FaceWithoutAreaGetsAUnitNormal) {
    const std::vector<Point3> verts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Face face = MakeFace(0, 1, 2, 0, 0);
    TriObject* object = CreateMeshObject({3, 1, verts.data(), &face, 0, 0, nullptr});
    ASSERT_NE(object, nullptr);
    const MeshNormalSpec* normalSet = CompleteNormals(object->GetMesh());
    ASSERT_NE(normalSet, nullptr);
    const Point3 n = CornerNormal(*normalSet, 0, 0);
    EXPECT_FALSE(std::isnan(n.x));
    EXPECT_NEAR(Dot(n, n), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace fernfall::standin::testing
