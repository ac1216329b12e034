// Completion of the specified normals (MeshNormalSpec::CheckNormals).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestMeshes.h"

namespace fernfall::standin::testing {
namespace {

// Exercises the step that fills in a mesh's missing normals, first on shapes whose answer is known
// by geometry, then against a slow reference. Tests build a mesh through the host, call
// CompleteNormals on it and read the resulting MeshNormalSpec by face and corner. Explicit normals
// must be set before the completion that is to honour them. ReferenceCompletion recomputes the
// same result from the finished mesh, and ExpectSameAsReference compares the two down to the bits
// and the storage order. That makes the order of additions and of emitted normals in the reference
// part of what is tested.
class NormalsTest : public HostTest {
protected:
    // An ASSERT_NE would not compile here, because it returns without a value and this function
    // returns a reference.
    Mesh& MeshOf(const CubeMesh& cube) {
        TriObject* object = CreateMeshObject(cube.Desc());
        EXPECT_NE(object, nullptr) << LastHostError();
        return object->GetMesh();
    }
};

// The tolerance applies per component, not to the distance between the points. With a tolerance of
// 0 the components must compare equal, though +0 and -0 still pass; ExpectSameAsReference is
// stricter.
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
        // A side has 4 corners whose two triangles share normals, so 6 sides give 6 * 4 = 24.
        // Without groups nothing is shared between faces, but a face uses one normal for its three
        // corners, which gives 12.
        int normals;  // one per side corner, or one per triangle
    };
    // The six group words are distinct single bits, so faces of different sides have no bit in
    // common and cannot be averaged across an edge.
    const Case cases[] = {{"one group per side", {1, 2, 4, 8, 16, 32}, 24},
                          {"no groups", {0, 0, 0, 0, 0, 0}, 12}};
    for (const Case& c : cases) {
        ResetHost();
        const CubeMesh cube(c.groups);
        Mesh& mesh = MeshOf(cube);
        const MeshNormalSpec* normalSet = CompleteNormals(mesh);
        // Fatal, since the next lines read through the pointer.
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
    // At a corner a side contributes either one triangle with an angle of 90 degrees or two with
    // 45 each, so its weight is the same. Three axis normals of equal weight add up to a vector
    // like (1, 1, 1), normalised to about 0.577 per component.
    Mesh& mesh = MeshOf(cube);
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr);
    EXPECT_EQ(normalSet->numNormals, 8);
    for (int f = 0; f < 12; ++f) {
        for (int c = 0; c < 3; ++c) {
            // This takes the cube to be centred on the origin, where a corner's position points
            // along its own diagonal.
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
    // Vertex 0 comes first in each face, so corner 0 is the shared one. The fan is open: faces 0
    // and 2 touch at vertex 0 but have no edge in common.
    explicit Fan(DWORD g0, DWORD g1, DWORD g2) {
        faces = {MakeFace(0, 1, 2, g0, 0), MakeFace(0, 2, 3, g1, 0), MakeFace(0, 3, 4, g2, 0)};
    }
    // The description points into this object's vectors, so the Fan has to outlive the call that
    // reads it.
    MeshDesc Desc() const { return {5, 3, verts.data(), faces.data(), 0, 0, nullptr}; }
};

TEST_F(NormalsTest, SmoothingGroupsJoinTransitivelyAroundAVertex) {
    struct Case {
        const char* name;
        DWORD g0, g1, g2;
        bool join01, join12, join02;
    };
    // In the first case words 1 and 2 have no common bit, yet faces 0 and 2 join because word 3 of
    // the middle face holds both. In the third, faces 0 and 2 join past a flat face, so meeting at
    // the vertex is enough and no shared edge is needed. In the last, 8 | 16 is 24, which has no
    // bit in common with 32.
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
        // Compares indices rather than values, since two separate normals could happen to point
        // the same way.
        EXPECT_EQ(n0 == n1, c.join01) << c.name;
        EXPECT_EQ(n1 == n2, c.join12) << c.name;
        EXPECT_EQ(n0 == n2, c.join02) << c.name;
    }
}

TEST_F(NormalsTest, SphereInOneGroupHasNearlyRadialNormals) {
    Object* sphere = CreateProceduralObject({ProceduralShape::kSphere, 32, 2.0f, 0, 0});
    ASSERT_NE(sphere, nullptr);
    // The conversion yields an object the test has to delete itself. The mesh and its normals are
    // reached through it, so DeleteThis comes after the last check.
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
            // A dot product of 0.9995 between unit vectors is an angle of about 1.8 degrees.
            // Normals averaged from flat facets lean a little off the radius, so equality would be
            // too much to ask.
            ASSERT_GT(Dot(CornerNormal(*normalSet, f, c), radial), 0.9995f) << f << " " << c;
        }
    }
    converted->DeleteThis();
}

TEST_F(NormalsTest, ExplicitNormalsAreKeptAndTheRestCompleted) {
    const CubeMesh cube({1, 2, 4, 8, 16, 32});
    Mesh& mesh = MeshOf(cube);
    // Three different axes, so that a mix-up between corners shows as well as a lost normal.
    const Point3 chosen[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ASSERT_TRUE(SetExplicitNormals(mesh, 3, chosen));
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr);
    EXPECT_EQ(normalSet->explicitFaces[3], 1);
    EXPECT_EQ(normalSet->explicitFaces[2], 0);
    for (int c = 0; c < 3; ++c)
        ExpectNear(CornerNormal(*normalSet, 3, c), chosen[c], 0, "explicit");
    // The remaining eleven faces must come out as if face 3 had no chosen normals: those must not
    // leak into the averages of its neighbours.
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
    // Creates the empty specification. The second call further down must find it and keep it,
    // which the pointer comparison proves.
    mesh.SpecifyNormals();
    MeshNormalSpec* normalSet = mesh.GetSpecifiedNormals();
    ASSERT_NE(normalSet, nullptr);
    // The caller names the mesh; until then there is nothing to complete.
    EXPECT_EQ(normalSet->parent, nullptr);
    // Zero is the answer for failure: without a parent mesh there are no faces to work from, and
    // nothing is added.
    EXPECT_EQ(normalSet->CheckNormals(), 0);
    EXPECT_EQ(normalSet->numNormals, 0);
    mesh.SpecifyNormals();
    EXPECT_EQ(mesh.GetSpecifiedNormals(), normalSet);

    normalSet->SetParent(nullptr);
    EXPECT_EQ(normalSet->CheckNormals(), 0);
    normalSet->SetParent(&mesh);
    ASSERT_NE(normalSet->CheckNormals(), 0);
    // One step outside each end of the valid ranges, faces 0 to 11 and corners 0 to 2. Spelling
    // out std::pair on the first element gives the whole list its type.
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
    // Three points on a line: the edges are parallel, their cross product is zero, and dividing by
    // its length would give NaN.
    const std::vector<Point3> verts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Face face = MakeFace(0, 1, 2, 0, 0);
    TriObject* object = CreateMeshObject({3, 1, verts.data(), &face, 0, 0, nullptr});
    ASSERT_NE(object, nullptr);
    const MeshNormalSpec* normalSet = CompleteNormals(object->GetMesh());
    ASSERT_NE(normalSet, nullptr);
    const Point3 n = CornerNormal(*normalSet, 0, 0);
    EXPECT_FALSE(std::isnan(n.x));
    // Pins the length, not the direction. A NaN in y or z would also make the dot product NaN and
    // fail here.
    EXPECT_NEAR(Dot(n, n), 1.0f, 1e-6f);
}

// The first, plain completion, kept to pin every bit of the faster one:
// union-find over all 32 bits at every vertex, sums per root. Explicit
// faces take the normals the completion under test gave them.
struct Completed {
    std::vector<Point3> normals;
    // Three entries per face, corner c of face f at 3 * f + c, each an index into normals.
    std::vector<int> indices;
};

// Works in three passes: face normals and corner angles, then explicit and flat faces in face
// order, then smooth corners vertex by vertex. The result decides the storage order that
// ExpectSameAsReference compares, so the passes cannot be swapped or merged without changing the
// indices.
Completed ReferenceCompletion(const Mesh& mesh, const MeshNormalSpec& result) {
    // These helpers stay in float, and their order of operations settles the last bits of the
    // result. An algebraically equal rewrite can round differently and break the comparison.
    auto sub = [](Point3 a, Point3 b) { return Point3{a.x - b.x, a.y - b.y, a.z - b.z}; };
    auto cross = [](Point3 a, Point3 b) {
        return Point3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    };
    auto dot = [](Point3 a, Point3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    auto length = [&](Point3 a) { return std::sqrt(dot(a, a)); };
    auto normalised = [&](Point3 a) {
        const float l = length(a);
        // Written as a negated comparison so that a NaN length also takes the fallback, which is
        // the Z axis.
        if (!(l > 1e-30f)) return Point3{0.0f, 0.0f, 1.0f};
        return Point3{a.x / l, a.y / l, a.z / l};
    };
    const size_t faceCount = static_cast<size_t>(mesh.numFaces);
    const size_t vertCount = static_cast<size_t>(mesh.numVerts);
    auto isExplicit = [&](size_t f) { return result.explicitFaces[f] != 0; };
    Completed out;
    out.indices.assign(3 * faceCount, -1);
    std::vector<Point3> faceNormals(faceCount);
    std::vector<float> angles(3 * faceCount);
    for (size_t f = 0; f < faceCount; ++f) {
        const Face& face = mesh.faces[f];
        const Point3 p[3] = {mesh.verts[face.v[0]], mesh.verts[face.v[1]], mesh.verts[face.v[2]]};
        // The winding gives the direction: (0,0,0), (1,0,0), (0,1,0) yields (0, 0, 1).
        faceNormals[f] = normalised(cross(sub(p[1], p[0]), sub(p[2], p[0])));
        for (int c = 0; c < 3; ++c) {
            // The modulus wraps to the other two corners: for c = 2 they are 0 and 1.
            const Point3 a = sub(p[(c + 1) % 3], p[c]);
            const Point3 b = sub(p[(c + 2) % 3], p[c]);
            // The angle between the two edges, from 0 to pi, without normalising them first. If a
            // repeated vertex makes an edge zero, this is atan2(0, 0) = 0 and the corner carries
            // no weight.
            angles[3 * f + static_cast<size_t>(c)] = std::atan2(length(cross(a, b)), dot(a, b));
        }
    }
    for (size_t f = 0; f < faceCount; ++f) {
        // Tested before the group word, so an explicit face counts as explicit whatever its groups
        // are.
        if (isExplicit(f)) {
            for (size_t c = 0; c < 3; ++c) {
                out.indices[3 * f + c] = static_cast<int>(out.normals.size());
                // Copied from the result under test, so for explicit faces the comparison checks
                // where the normals are stored, not their values.
                out.normals.push_back(result.normals[result.normalIndices[3 * f + c]]);
            }
        } else if (mesh.faces[f].smGroup == 0) {
            // The size before the push is the index the new normal will get, and all three corners
            // take it.
            for (size_t c = 0; c < 3; ++c)
                out.indices[3 * f + c] = static_cast<int>(out.normals.size());
            out.normals.push_back(faceNormals[f]);
        }
    }
    // Corner numbers 3 * f + c listed per vertex in face order. Float sums depend on the order of
    // their terms, so this order has to stay.
    std::vector<std::vector<uint32_t>> cornersAt(vertCount);
    for (size_t f = 0; f < faceCount; ++f) {
        // Leaving out word 0 also keeps low() within the arrays below: countr_zero of 0 is 32, one
        // past their end.
        if (isExplicit(f) || mesh.faces[f].smGroup == 0) continue;
        for (uint32_t c = 0; c < 3; ++c)
            cornersAt[mesh.faces[f].v[c]].push_back(static_cast<uint32_t>(3 * f + c));
    }
    for (size_t v = 0; v < vertCount; ++v) {
        // Starts afresh at each vertex, so groups linked at one vertex stay apart at another
        // unless they are linked there too.
        std::array<uint8_t, 32> parent;
        for (uint8_t i = 0; i < 32; ++i) parent[i] = i;
        auto find = [&](uint8_t b) {
            while (parent[b] != b) b = parent[b];
            return b;
        };
        auto low = [](DWORD w) { return static_cast<uint8_t>(std::countr_zero(w)); };
        for (uint32_t corner : cornersAt[v]) {
            const DWORD word = mesh.faces[corner / 3].smGroup;
            // Ties every set bit of the word to its lowest one. Words 6 and then 3: 6 puts bit 2
            // under bit 1, 3 puts bit 1 under bit 0, so bits 0, 1 and 2 end with root 0.
            for (uint8_t b = 0; b < 32; ++b) {
                if ((word >> b & 1u) != 0) parent[find(b)] = find(low(word));
            }
        }
        std::array<Point3, 32> sums{};
        std::array<int, 32> slot;
        slot.fill(-1);
        // A second walk, because a root is final only once every word at the vertex has been
        // joined. Summing during the first walk could split one group over two roots.
        for (uint32_t corner : cornersAt[v]) {
            // The bits of a word now share one root, so looking up the lowest is enough.
            const uint8_t root = find(low(mesh.faces[corner / 3].smGroup));
            const Point3& n = faceNormals[corner / 3];
            const float w = angles[corner];
            sums[root] = {sums[root].x + w * n.x, sums[root].y + w * n.y, sums[root].z + w * n.z};
            // The first corner of a root opens its slot, which fixes the storage order. The face
            // normal pushed here is a placeholder for the average.
            if (slot[root] < 0) {
                slot[root] = static_cast<int>(out.normals.size());
                out.normals.push_back(n);
            }
            out.indices[corner] = slot[root];
        }
        for (uint8_t root = 0; root < 32; ++root) {
            // Opposite normals of equal weight, such as (0, 0, 1) and (0, 0, -1), cancel to zero.
            // The slot then keeps the normal of the first face that opened it.
            if (slot[root] >= 0 && length(sums[root]) > 1e-12f)
                out.normals[static_cast<size_t>(slot[root])] = normalised(sums[root]);
        }
    }
    return out;
}

// Bit for bit: the same normals, in the same order, at the same corners.
void ExpectSameAsReference(Mesh& mesh, const std::string& what) {
    const MeshNormalSpec* normalSet = CompleteNormals(mesh);
    ASSERT_NE(normalSet, nullptr) << what;
    // Runs after the completion, since it reads the explicit flags and normals from its result.
    const Completed expected = ReferenceCompletion(mesh, *normalSet);
    // Equal counts must hold before the loops below, which index both arrays by the reference's
    // sizes.
    ASSERT_EQ(normalSet->numNormals, static_cast<int>(expected.normals.size())) << what;
    ASSERT_EQ(normalSet->numFaces, mesh.numFaces) << what;
    // Mismatches are counted and reported once, so a large mesh that differs everywhere gives one
    // failure instead of thousands.
    int wrongIndices = 0;
    for (size_t i = 0; i < expected.indices.size(); ++i)
        wrongIndices += normalSet->normalIndices[i] != expected.indices[i] ? 1 : 0;
    EXPECT_EQ(wrongIndices, 0) << what;
    int wrongBits = 0;
    for (size_t i = 0; i < expected.normals.size(); ++i) {
        const Point3& a = normalSet->normals[i];
        const Point3& b = expected.normals[i];
        // Compared as bit patterns, because == would take +0 and -0 as the same.
        wrongBits += std::bit_cast<uint32_t>(a.x) != std::bit_cast<uint32_t>(b.x) ||
                             std::bit_cast<uint32_t>(a.y) != std::bit_cast<uint32_t>(b.y) ||
                             std::bit_cast<uint32_t>(a.z) != std::bit_cast<uint32_t>(b.z)
                         ? 1
                         : 0;
    }
    EXPECT_EQ(wrongBits, 0) << what;
}

TEST_F(NormalsTest, RealMeshesCompleteBitForBitAsThePlainCompletion) {
    FERNFALL_SKIP_WITHOUT_MESH_FILES();
    const std::string assets = FERNFALL_ASSETS_DIR;
    for (const char* file : {"/spider/spider.obj", "/dragon/dragon_vrip_res3.ply"}) {
        TriObject* object = LoadMeshFile((assets + file).c_str(), nullptr);
        ASSERT_NE(object, nullptr) << file << ": " << LastHostError();
        ExpectSameAsReference(object->GetMesh(), file);
    }
}

TEST_F(NormalsTest, RandomMeshesCompleteBitForBitAsThePlainCompletion) {
    // Few vertices for many faces, so vertices gather faces of mixed groups
    // (chains through shared bits, words of many bits, no group) and
    // faces repeat a vertex or have no area; some faces are explicit.
    std::mt19937 random(14);
    // Word 1 stands in three of the twelve places, so neighbouring faces often share a group.
    // 0x80000001 links the highest bit with the lowest.
    const DWORD words[] = {0, 1, 1,           1,           2,           3,
                           4, 6, 0x80000000u, 0x80000001u, 0xffffffffu, 0x00010100u};
    for (int round = 0; round < 40; ++round) {
        ResetHost();
        const int vertCount = 3 + static_cast<int>(random() % 40);
        const int faceCount = 1 + static_cast<int>(random() % 120);
        std::vector<Point3> verts;
        std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
        for (int v = 0; v < vertCount; ++v) {
            verts.push_back(
                v % 7 == 6 ? verts[0]
                           : Point3{coordinate(random), coordinate(random), coordinate(random)});
        }
        std::vector<Face> faces;
        const bool oneGroup = round % 4 == 0;
        for (int f = 0; f < faceCount; ++f) {
            auto vertex = [&] {
                return static_cast<DWORD>(random() % static_cast<unsigned>(vertCount));
            };
            // Faces 10, 21, 32 and so on use their first vertex twice. The random picks can repeat
            // one as well.
            const DWORD a = vertex(), b = vertex(), c = f % 11 == 10 ? a : vertex();
            const DWORD word = oneGroup ? 1u : words[random() % std::size(words)];
            faces.push_back(MakeFace(a, b, c, word, 0));
        }
        const MeshDesc desc{vertCount, faceCount, verts.data(), faces.data(), 0, 0, nullptr};
        TriObject* object = CreateMeshObject(desc);
        ASSERT_NE(object, nullptr) << LastHostError();
        Mesh& mesh = object->GetMesh();
        if (round % 3 == 1) {
            const Point3 chosen[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            // faceCount is at least 1, so faceCount / 2 is a valid face; with one face it is face
            // 0.
            ASSERT_TRUE(SetExplicitNormals(mesh, faceCount / 2, chosen));
        }
        ExpectSameAsReference(mesh, "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace fernfall::standin::testing
