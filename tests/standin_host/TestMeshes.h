// Meshes and helpers shared by the stand-in host tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/Host.h"
#include "standin/host/StandinHost.h"

// Tests of mesh files skip in a build whose host reads none (one made where
// no assimp was found; the MinGW build refuses to be made without it).
#if FERNFALL_HOST_READS_MESH_FILES
#define FERNFALL_SKIP_WITHOUT_MESH_FILES() static_cast<void>(0)
#else
#define FERNFALL_SKIP_WITHOUT_MESH_FILES() \
    GTEST_SKIP() << "this build reads no mesh files (built without assimp)"
#endif

namespace fernfall::standin::testing {

// Every test starts from an empty scene and leaves one behind.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override { ResetHost(); }
    void TearDown() override { ResetHost(); }
};

inline Point3 Normalise(Point3 p) {
    const float length = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    return {p.x / length, p.y / length, p.z / length};
}

inline float Dot(Point3 a, Point3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A unit cube around the origin as 12 triangles, two per side, wound
// counter-clockwise seen from outside. `groupOfSide` gives each side's
// smoothing-group word.
struct CubeMesh {
    std::vector<Point3> verts{{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                              {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
    std::vector<Face> faces;
    std::vector<Point3> sideNormal;  // per face: the outward axis of its side

    explicit CubeMesh(const DWORD (&groupOfSide)[6]) {
        static constexpr DWORD kSides[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                               {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
        static constexpr Point3 kAxes[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0},
                                            {1, 0, 0},  {0, 1, 0}, {-1, 0, 0}};
        for (int s = 0; s < 6; ++s) {
            const DWORD* q = kSides[s];
            faces.push_back(MakeFace(q[0], q[1], q[2], groupOfSide[s], static_cast<DWORD>(s)));
            faces.push_back(MakeFace(q[0], q[2], q[3], groupOfSide[s], static_cast<DWORD>(s)));
            sideNormal.push_back(kAxes[s]);
            sideNormal.push_back(kAxes[s]);
        }
    }

    MeshDesc Desc() const {
        return {static_cast<int32_t>(verts.size()),
                static_cast<int32_t>(faces.size()),
                verts.data(),
                faces.data(),
                0,
                0,
                nullptr};
    }
};

// The normal of corner c of face f after CheckNormals.
inline Point3 CornerNormal(const MeshNormalSpec& normalSet, int f, int c) {
    const int index = normalSet.GetNormalIndex(f, c);
    EXPECT_GE(index, 0);
    EXPECT_LT(index, normalSet.numNormals);
    return normalSet.normals[index];
}

// Specifies and completes the normals of a mesh as the library does.
inline MeshNormalSpec* CompleteNormals(Mesh& mesh) {
    mesh.SpecifyNormals();
    MeshNormalSpec* normalSet = mesh.GetSpecifiedNormals();
    if (normalSet == nullptr) return nullptr;
    normalSet->SetParent(&mesh);
    return normalSet->CheckNormals() != 0 ? normalSet : nullptr;
}

}  // namespace fernfall::standin::testing
