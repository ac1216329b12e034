// Polygon objects: a clean build is stored as given; every grammar rule
// refuses the call that breaks it, records it, and leaves the object as it was.
#include <functional>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

// object_begin .. group_begin, then `vectors` vectors (x = index).
void BeginGroup(int vectors, char* name = nullptr) {
    // A failed ASSERT returns from this helper only, so the calling test runs on. ASSERT also
    // requires the helper to return void.
    ASSERT_NE(mi_api_object_begin(name), nullptr);
    // Required before the group can begin; the GroupBeginWithoutBasisListClear case covers its
    // absence.
    ASSERT_TRUE(mi_api_basis_list_clear());
    ASSERT_TRUE(mi_api_object_group_begin(0.0));
    for (int i = 0; i < vectors; ++i) {
        const miVector v{float(i), 0.0f, 0.0f};
        ASSERT_TRUE(mi_api_vector_xyz_add(&v));
    }
}

// Vertices 0..n-1 at vectors 0..n-1, each with normal 0 and one texture entry.
void AddVertices(int n) {
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(mi_api_vertex_add(i));
        // The normal goes before the texture entry, because a vertex that has a texture entry no
        // longer accepts one. Index 0 needs at least one vector in the group.
        ASSERT_TRUE(mi_api_vertex_normal_add(0));
        ASSERT_TRUE(mi_api_vertex_tex_add(i, -1, -1));
    }
}

// The arguments are vertex numbers, not vector numbers. The polygon is opened and closed here, so
// no other may be open; material 0 leaves it without one.
void Triangle(int a, int b, int c, miTag material = 0) {
    ASSERT_TRUE(mi_api_poly_begin_tag(1, material));
    ASSERT_TRUE(mi_api_poly_index_add(a));
    ASSERT_TRUE(mi_api_poly_index_add(b));
    ASSERT_TRUE(mi_api_poly_index_add(c));
    ASSERT_TRUE(mi_api_poly_end());
}

using ObjectGrammarTest = RendererTest;

TEST_F(ObjectGrammarTest, CleanBuildIsStoredAsGiven) {
    const miTag material = CreateMaterial(nullptr);
    char* name = Copy("rock");
    miObject* record = mi_api_object_begin(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->visible, 0);  // the caller decides the flags
    // Set through the returned record while the object is still open; the checks after the end
    // find the same record and the same flags.
    record->visible = 1;
    record->shadow = 1;
    ASSERT_TRUE(mi_api_basis_list_clear());
    ASSERT_TRUE(mi_api_object_group_begin(0.25));
    // Vectors 0 to 3 are the corners, 4 serves as the normal and 5 as the second texture vector.
    // All of these uses index the one list.
    const miVector vectors[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0},
                                {0, 1, 0}, {0, 0, 1}, {.5f, .5f, 0}};
    for (const miVector& v : vectors) ASSERT_TRUE(mi_api_vector_xyz_add(&v));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mi_api_vertex_add(i));
        ASSERT_TRUE(mi_api_vertex_normal_add(4));
        ASSERT_TRUE(mi_api_vertex_tex_add(i, -1, -1));
        // Each vertex gets a second entry, this one with bump vectors 4 and 3 where the first has
        // -1 for none. The different numbers reveal swapped fields.
        ASSERT_TRUE(mi_api_vertex_tex_add(5, 4, 3));
    }
    ASSERT_TRUE(mi_api_poly_begin_tag(1, material));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(mi_api_poly_index_add(i));
    ASSERT_TRUE(mi_api_poly_end());
    // Differs from the first polygon in convexity, material and index count, so values stored with
    // the wrong polygon show up.
    ASSERT_TRUE(mi_api_poly_begin_tag(0, 0));
    for (int i : {0, 2, 3}) ASSERT_TRUE(mi_api_poly_index_add(i));
    ASSERT_TRUE(mi_api_poly_end());
    ASSERT_TRUE(mi_api_object_group_end());
    const miTag tag = mi_api_object_end();
    ASSERT_NE(tag, 0u);
    ExpectNoViolation();

    // The counts here and below are asserted before the arrays are indexed, so that a short array
    // ends the test instead of being read past its end.
    ASSERT_EQ(ObjectCount(), 1u);
    const ObjectInfo o = ObjectAt(0);
    EXPECT_EQ(o.tag, tag);
    EXPECT_EQ(o.record, record);
    EXPECT_EQ(mi_db_access(tag), record);
    EXPECT_EQ(o.record->visible, 1);
    EXPECT_EQ(o.record->shadow, 1);
    EXPECT_STREQ(o.name, "rock");
    EXPECT_EQ(o.merge, 0.25);
    ASSERT_EQ(o.vectorCount, 6u);
    EXPECT_EQ(o.vectors[5].x, .5f);
    ASSERT_EQ(o.vertexCount, 4u);
    ASSERT_EQ(o.textureCount, 8u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(o.vertices[i].position, int32_t(i));
        EXPECT_EQ(o.vertices[i].normal, 4);
        ASSERT_EQ(o.vertices[i].textureCount, 2u);
        // All vertices share one texture array; firstTexture is where this vertex's entries start
        // in it.
        const ObjectTexture* t = o.textures + o.vertices[i].firstTexture;
        EXPECT_EQ(t[0].vector, int32_t(i));
        EXPECT_EQ(t[0].bumpU, -1);
        EXPECT_EQ(t[1].vector, 5);
        EXPECT_EQ(t[1].bumpU, 4);
        EXPECT_EQ(t[1].bumpV, 3);
    }
    ASSERT_EQ(o.polygonCount, 2u);
    EXPECT_EQ(o.polygons[0].convex, 1);
    EXPECT_EQ(o.polygons[0].material, material);
    EXPECT_EQ(o.polygons[0].indexCount, 4u);
    EXPECT_EQ(o.polygons[1].convex, 0);
    EXPECT_EQ(o.polygons[1].material, 0u);
    ASSERT_EQ(o.polygons[1].indexCount, 3u);
    // Polygons share one index array too. The second polygon was given 0, 2, 3, so the entry after
    // its first is 2; the total is 4 + 3 = 7.
    EXPECT_EQ(o.polygonIndices[o.polygons[1].firstIndex + 1], 2);
    EXPECT_EQ(o.polygonIndexCount, 7u);
    // Looks up with a fresh copy, because the one that named the object was handed over and may
    // not be used again.
    EXPECT_EQ(mi_api_name_lookup(Copy("rock")), tag);
    EXPECT_EQ(CallCount("mi_api_vertex_tex_add"), 8u);
}

TEST_F(ObjectGrammarTest, AnonymousObjectWithoutVerticesOrNormals) {
    // Vectors that no vertex refers to are allowed, and so is a group with no vertices at all.
    BeginGroup(3);
    ASSERT_TRUE(mi_api_object_group_end());
    const miTag empty = mi_api_object_end();
    ASSERT_NE(empty, 0u);
    BeginGroup(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mi_api_vertex_add(i));
    Triangle(0, 1, 2);
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    ExpectNoViolation();
    ASSERT_EQ(ObjectCount(), 2u);
    EXPECT_EQ(ObjectWithTag(empty).name, nullptr);
    EXPECT_EQ(ObjectWithTag(empty).vertexCount, 0u);
    // A vertex that was given no normal reads back as -1, the same mark that stands for a missing
    // bump vector.
    EXPECT_EQ(ObjectAt(1).vertices[2].normal, -1);
    EXPECT_EQ(ObjectAt(1).textureCount, 0u);
}

// A renderer that refuses an object holding nothing ends it with an error:
// nothing is stored, and the next object begins as if it had not been.
TEST_F(ObjectGrammarTest, RefusedEmptyObjectIsDroppedAndTheNextOneBegins) {
    for (const bool refuse : {false, true}) {
        ResetRenderer();
        // Has to follow the reset, which would otherwise switch the setting off again.
        RefuseEmptyElements(refuse);
        BeginGroup(0, Copy("nothing"));
        ASSERT_TRUE(mi_api_object_group_end());
        const miTag empty = mi_api_object_end();
        // Built in both rounds with the same calls: it only succeeds if the empty object's end,
        // refused or not, left nothing open.
        BeginGroup(3);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(mi_api_vertex_add(i));
        Triangle(0, 1, 2);
        ASSERT_TRUE(mi_api_object_group_end());
        const miTag triangle = mi_api_object_end();
        ASSERT_NE(triangle, 0u) << refuse;
        EXPECT_EQ(ObjectWithTag(triangle).polygonCount, 1u) << refuse;
        if (refuse) {
            EXPECT_EQ(empty, 0u);
            ExpectSingleViolation("mi_api_object_end", -1);
            ASSERT_EQ(ObjectCount(), 1u);
            EXPECT_EQ(ObjectAt(0).tag, triangle);
            // The dropped object must not leave its name behind either; a lookup answers 0 for a
            // name that nothing holds.
            EXPECT_EQ(mi_api_name_lookup(Copy("nothing")), 0u);
        } else {
            EXPECT_NE(empty, 0u);
            ExpectNoViolation();
            EXPECT_EQ(ObjectCount(), 2u);
        }
    }
    // A reset takes the setting back.
    ResetRenderer();
    // The last round had refusal switched on, so this empty object is accepted only if the reset
    // cleared it.
    BeginGroup(0);
    ASSERT_TRUE(mi_api_object_group_end());
    EXPECT_NE(mi_api_object_end(), 0u);
    ExpectNoViolation();
}

// One broken rule: a lead-up, the call that breaks it, and the violation that call must record.
// The calls are kept as functions so that they run inside the test and not while the table is
// built.
struct GrammarCase {
    const char* name;
    std::function<void()> before;  // valid calls that lead up to the fault
    std::function<bool()> fault;   // the offending call; true when it answered failure
    const char* operation;
    // What the violation points at: depending on the rule, the argument refused, the number of a
    // vertex or of a string copy, or a count of indices. It is -1 where there is nothing to point
    // at, though NegativeVectorIndex expects -1 as the argument itself.
    long long index;
};
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class ObjectGrammarFaultTest : public ObjectGrammarTest,
                               public ::testing::WithParamInterface<GrammarCase> {};

TEST_P(ObjectGrammarFaultTest, IsRefusedAndRecorded) {
    const GrammarCase& c = GetParam();
    c.before();
    // Without this check, a violation from the lead-up could be taken for the one under test.
    ASSERT_EQ(ViolationCount(), 0u) << "the lead-up itself broke a rule";
    EXPECT_TRUE(c.fault());
    ExpectSingleViolation(c.operation, c.index);
}

// A valid vector, so a call that passes it can be refused only for coming at the wrong time.
const miVector kVector{1, 2, 3};
// A writable array, since the begin call takes a char*; no call of the renderer returned it.
char gForeign[] = "not a copy";
// Carries the copy from the lead-up to the fault of SameCopyHandedTwice, as the two are separate
// functions that capture nothing.
char* gHandedTwice = nullptr;

// A lead-up should break off just before the faulty call and be valid in everything else, so that
// only the named rule can refuse it. The helpers' ASSERTs work here because these functions return
// void.
const GrammarCase kGrammarCases[] = {
    {"VertexBeforeGroupBegin",
     [] {
         // Stops short of the group begin, so the vertex has no group to go into.
         mi_api_object_begin(nullptr);
         mi_api_basis_list_clear();
     },
     [] { return !mi_api_vertex_add(0); }, "mi_api_vertex_add", -1},
    {"GroupBeginWithoutBasisListClear", [] { mi_api_object_begin(nullptr); },
     [] { return !mi_api_object_group_begin(0.0); }, "mi_api_object_group_begin", -1},
    {"NegativeMerge",
     [] {
         mi_api_object_begin(nullptr);
         mi_api_basis_list_clear();
     },
     [] { return !mi_api_object_group_begin(-1.0); }, "mi_api_object_group_begin", -1},
    {"VectorBeforeGroup", [] { mi_api_object_begin(nullptr); },
     [] { return !mi_api_vector_xyz_add(&kVector); }, "mi_api_vector_xyz_add", -1},
    {"VectorAfterFirstVertex",
     [] {
         // Two vectors are there and one vertex uses the first; from that vertex on the list of
         // vectors is closed.
         BeginGroup(2);
         mi_api_vertex_add(0);
     },
     [] { return !mi_api_vector_xyz_add(&kVector); }, "mi_api_vector_xyz_add", -1},
    {"VectorIndexOutOfRange", [] { BeginGroup(3); }, [] { return !mi_api_vertex_add(3); },
     "mi_api_vertex_add", 3},
    {"NegativeVectorIndex", [] { BeginGroup(3); }, [] { return !mi_api_vertex_add(-1); },
     "mi_api_vertex_add", -1},
    {"NormalIndexOutOfRange",
     [] {
         // Vectors 0 to 2 exist, so 7 is out of range while the vertex itself is valid.
         BeginGroup(3);
         mi_api_vertex_add(0);
     },
     [] { return !mi_api_vertex_normal_add(7); }, "mi_api_vertex_normal_add", 7},
    {"NormalAfterTexture",
     [] {
         // Normal 2 would be in range; it is refused because the vertex already has a texture
         // entry.
         BeginGroup(3);
         mi_api_vertex_add(0);
         mi_api_vertex_tex_add(1, -1, -1);
     },
     [] { return !mi_api_vertex_normal_add(2); }, "mi_api_vertex_normal_add", 2},
    {"TextureIndexOutOfRange",
     [] {
         BeginGroup(3);
         mi_api_vertex_add(0);
     },
     [] { return !mi_api_vertex_tex_add(3, -1, -1); }, "mi_api_vertex_tex_add", 3},
    {"BumpIndexOutOfRange",
     [] {
         // Only -1 means no bump vector, so -5 is an error. The violation names the bump index and
         // not the valid texture vector 1.
         BeginGroup(3);
         mi_api_vertex_add(0);
     },
     [] { return !mi_api_vertex_tex_add(1, -1, -5); }, "mi_api_vertex_tex_add", -5},
    {"TextureCountDiffersBetweenVertices",
     [] {
         // Vertex 0 sets the count at two entries and vertex 1 has one. That only becomes an error
         // when the next vertex begins, as entries could still follow until then; the index is
         // therefore vertex 1, not the argument 2.
         BeginGroup(3);
         mi_api_vertex_add(0);
         mi_api_vertex_tex_add(0, -1, -1);
         mi_api_vertex_tex_add(1, -1, -1);
         mi_api_vertex_add(1);
         mi_api_vertex_tex_add(0, -1, -1);
     },
     [] { return !mi_api_vertex_add(2); }, "mi_api_vertex_add", 1},
    {"MoreTexturesThanTheFirstVertex",
     [] {
         // Vertex 0 sets the count at one entry. A surplus is refused at once, unlike a shortage,
         // and the index is the vector that was passed.
         BeginGroup(3);
         mi_api_vertex_add(0);
         mi_api_vertex_tex_add(0, -1, -1);
         mi_api_vertex_add(1);
         mi_api_vertex_tex_add(0, -1, -1);
     },
     [] { return !mi_api_vertex_tex_add(2, -1, -1); }, "mi_api_vertex_tex_add", 2},
    {"NormalMissingOnLaterVertex",
     [] {
         // Vertex 1 lacks the normal that vertex 0 has. No vertex follows it, so the gap is
         // noticed when the first polygon begins.
         BeginGroup(3);
         mi_api_vertex_add(0);
         mi_api_vertex_normal_add(2);
         mi_api_vertex_add(1);
     },
     [] { return !mi_api_poly_begin_tag(1, 0); }, "mi_api_poly_begin_tag", 1},
    {"NormalOnlyOnLaterVertex",
     [] {
         // Vertex 0 was finished without a normal, which settles that no later vertex may have
         // one.
         BeginGroup(3);
         mi_api_vertex_add(0);
         mi_api_vertex_add(1);
     },
     [] { return !mi_api_vertex_normal_add(2); }, "mi_api_vertex_normal_add", 2},
    {"PolygonIndexOutOfRange",
     [] {
         // Vertices are numbered 0 to 2, so 3 is the first number past the end.
         BeginGroup(3);
         AddVertices(3);
         mi_api_poly_begin_tag(1, 0);
     },
     [] { return !mi_api_poly_index_add(3); }, "mi_api_poly_index_add", 3},
    {"PolygonWithTwoIndices",
     [] {
         // The violation's index is the number of indices given, two, where at least three are
         // needed.
         BeginGroup(3);
         AddVertices(3);
         mi_api_poly_begin_tag(1, 0);
         mi_api_poly_index_add(0);
         mi_api_poly_index_add(1);
     },
     [] { return !mi_api_poly_end(); }, "mi_api_poly_end", 2},
    {"PolygonMaterialNotAnElement",
     [] {
         // Nothing was created that could carry tag 4242, so the tag belongs to no element.
         BeginGroup(3);
         AddVertices(3);
     },
     [] { return !mi_api_poly_begin_tag(1, 4242); }, "mi_api_poly_begin_tag", 4242},
    // Elements that are not materials: tags count from 1 after a reset.
    {"PolygonMaterialIsAnInstance",
     [] {
         // Created first, the instance holds tag 1. The tag exists, so the refusal is about its
         // kind.
         CreateCarrierInstance(0, 0, 0);
         BeginGroup(3);
         AddVertices(3);
     },
     [] { return !mi_api_poly_begin_tag(1, 1); }, "mi_api_poly_begin_tag", 1},
    {"PolygonMaterialIsAMaterialList",
     [] {
         // The material takes tag 1 and the list made from it tag 2, which is the one passed.
         const miTag material = CreateMaterial(nullptr);
         CreateMaterialList(&material, 1);
         BeginGroup(3);
         AddVertices(3);
     },
     [] { return !mi_api_poly_begin_tag(1, 2); }, "mi_api_poly_begin_tag", 2},
    {"PolygonMaterialIsAnObject",
     [] {
         // A finished empty object takes tag 1. It must be ended before the next BeginGroup, since
         // only one object can be open.
         BeginGroup(0);
         mi_api_object_group_end();
         mi_api_object_end();
         BeginGroup(3);
         AddVertices(3);
     },
     [] { return !mi_api_poly_begin_tag(1, 1); }, "mi_api_poly_begin_tag", 1},
    {"ConvexFlagNotBoolean",
     [] {
         // The flag must be 0 or 1; the violation's index is the flag's value.
         BeginGroup(3);
         AddVertices(3);
     },
     [] { return !mi_api_poly_begin_tag(2, 0); }, "mi_api_poly_begin_tag", 2},
    {"PolygonBeforeAnyVertex", [] { BeginGroup(3); }, [] { return !mi_api_poly_begin_tag(1, 0); },
     "mi_api_poly_begin_tag", -1},
    {"VertexAfterPolygon",
     [] {
         // The finished triangle closes the list of vertices, so even a valid vector index is
         // refused.
         BeginGroup(3);
         AddVertices(3);
         Triangle(0, 1, 2);
     },
     [] { return !mi_api_vertex_add(0); }, "mi_api_vertex_add", -1},
    {"GroupEndInsidePolygon",
     [] {
         // The polygon is left open on purpose; everything before it is complete.
         BeginGroup(3);
         AddVertices(3);
         mi_api_poly_begin_tag(1, 0);
     },
     [] { return !mi_api_object_group_end(); }, "mi_api_object_group_end", -1},
    {"ObjectEndBeforeGroupEnd", [] { BeginGroup(3); }, [] { return mi_api_object_end() == 0; },
     "mi_api_object_end", -1},
    {"ObjectEndWithoutBegin", [] {}, [] { return mi_api_object_end() == 0; }, "mi_api_object_end",
     -1},
    {"ObjectBeginWhileObjectOpen", [] { mi_api_object_begin(nullptr); },
     [] { return mi_api_object_begin(nullptr) == nullptr; }, "mi_api_object_begin", -1},
    {"ObjectBeginWhileInstanceOpen", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "i")); },
     [] { return mi_api_object_begin(nullptr) == nullptr; }, "mi_api_object_begin", -1},
    {"NameNotFromStrdup", [] {}, [] { return mi_api_object_begin(gForeign) == nullptr; },
     "mi_api_object_begin", -1},
    {"NameInsideACopy", [] {},
     [] { return mi_api_object_begin(mi_mem_int_strdup("t", 1, "abc") + 1) == nullptr; },
     "mi_api_object_begin", -1},
    {"SameCopyHandedTwice",
     [] {
         // Copy 0 named the first object; handing it in again is refused.
         gHandedTwice = mi_mem_int_strdup("t", 1, "twice");
         // The first object is built to its end. Were it still open, the second begin would be
         // refused for that reason and not for the name.
         mi_api_object_begin(gHandedTwice);
         mi_api_basis_list_clear();
         mi_api_object_group_begin(0.0);
         mi_api_object_group_end();
         mi_api_object_end();
     },
     [] { return mi_api_object_begin(gHandedTwice) == nullptr; }, "mi_api_object_begin", 0},
    {"KeptTextOfACopyHandedAgain",
     [] {
         // The text read back from StringCopyAt is the renderer's own record at another address,
         // not the copy handed in. It counts as foreign, hence -1 and not the copy's number 0.
         mi_api_object_begin(mi_mem_int_strdup("t", 1, "kept"));
         mi_api_basis_list_clear();
         mi_api_object_group_begin(0.0);
         mi_api_object_group_end();
         mi_api_object_end();
     },
     [] { return mi_api_object_begin(const_cast<char*>(StringCopyAt(0).text)) == nullptr; },
     "mi_api_object_begin", -1},
};

// The case name becomes part of the test name, so it has to be unique in the table and made of
// characters valid in an identifier.
INSTANTIATE_TEST_SUITE_P(Rules, ObjectGrammarFaultTest, ::testing::ValuesIn(kGrammarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ObjectGrammarTest, RefusedVectorIsNotStored) {
    BeginGroup(2);
    ASSERT_TRUE(mi_api_vertex_add(0));
    // The vertex above closed the list. The count of 2 below shows that the refused vector was not
    // stored, and the rest of the build shows that the object stayed usable.
    EXPECT_FALSE(mi_api_vector_xyz_add(&kVector));
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    EXPECT_EQ(ObjectAt(0).vectorCount, 2u);
    EXPECT_EQ(ObjectAt(0).vertexCount, 1u);
}

TEST_F(ObjectGrammarTest, RefusedCallsLeaveTheBuildWhereItWas) {
    BeginGroup(3);
    AddVertices(3);
    // A short vertex is refused and the open polygon can still be completed.
    ASSERT_TRUE(mi_api_poly_begin_tag(1, 0));
    // Indices 0 and 1 are accepted with 9 refused between them, so the first attempt to end finds
    // two and fails. The polygon stays open, 2 is added, and the second attempt succeeds.
    ASSERT_TRUE(mi_api_poly_index_add(0));
    EXPECT_FALSE(mi_api_poly_index_add(9));
    ASSERT_TRUE(mi_api_poly_index_add(1));
    EXPECT_FALSE(mi_api_poly_end());
    ASSERT_TRUE(mi_api_poly_index_add(2));
    ASSERT_TRUE(mi_api_poly_end());
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    EXPECT_EQ(ViolationCount(), 2u);
    const ObjectInfo o = ObjectAt(0);
    ASSERT_EQ(o.polygonCount, 1u);
    EXPECT_EQ(o.polygons[0].indexCount, 3u);
    // The third stored index is 2, so the refused 9 took up no place.
    EXPECT_EQ(o.polygonIndices[2], 2);
}

TEST_F(ObjectGrammarTest, MismatchedVertexIsNotAdded) {
    BeginGroup(3);
    ASSERT_TRUE(mi_api_vertex_add(0));
    ASSERT_TRUE(mi_api_vertex_tex_add(0, -1, -1));
    ASSERT_TRUE(mi_api_vertex_add(1));
    EXPECT_FALSE(mi_api_vertex_add(2));  // vertex 1 still lacks its texture entry
    // Goes to vertex 1, which is still the current one because the refused call added none. The
    // same vertex_add then succeeds.
    ASSERT_TRUE(mi_api_vertex_tex_add(1, -1, -1));
    ASSERT_TRUE(mi_api_vertex_add(2));
    ASSERT_TRUE(mi_api_vertex_tex_add(2, -1, -1));
    Triangle(0, 1, 2);
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    // Names vertex 1, the incomplete one, and shows that none of the later calls was refused.
    ExpectSingleViolation("mi_api_vertex_add", 1);
    const ObjectInfo o = ObjectAt(0);
    ASSERT_EQ(o.vertexCount, 3u);
    EXPECT_EQ(o.textures[o.vertices[1].firstTexture].vector, 1);
    EXPECT_EQ(o.vertices[2].position, 2);
}

TEST_F(ObjectGrammarTest, ForeignNameIsNotTakenAndCopiesRecordTheirOwner) {
    EXPECT_EQ(mi_api_object_begin(gForeign), nullptr);
    // The refused begin opened nothing: a clean object can follow.
    char* name = mi_mem_int_strdup("Mesh.cpp", 12, "named");
    BeginGroup(0, name);
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    // The foreign name is the only violation; the object built after it adds none.
    EXPECT_EQ(ViolationCount(), 1u);
    ASSERT_EQ(StringCopyCount(), 1u);
    const StringCopyInfo c = StringCopyAt(0);
    EXPECT_STREQ(c.text, "named");
    EXPECT_STREQ(ObjectAt(0).name, "named");
    EXPECT_STREQ(c.file, "Mesh.cpp");
    EXPECT_EQ(c.line, 12);
    // Counts how often the copy was handed over, with the call that took it recorded next to it.
    EXPECT_EQ(c.consumed, 1);
    EXPECT_STREQ(c.consumedBy, "mi_api_object_begin");
}

// The renderer may free or reuse a string it was handed at once: its own
// records keep a copy, the handed memory is overwritten, and copying from
// it is refused wherever in its bytes the source starts.
TEST_F(ObjectGrammarTest, HandedOverTextIsOverwrittenAndCannotBeCopiedFrom) {
    // Copy 0 is handed over and copy 1 stays with the test. Even a lookup that finds nothing
    // consumes its string.
    char* handed = Copy("oak.mib");
    char* live = Copy("elm.mib");
    ASSERT_EQ(mi_api_name_lookup(handed), 0u);
    ExpectNoViolation();
    EXPECT_STREQ(StringCopyAt(0).text, "oak.mib");
    // All seven characters are overwritten and the terminator stays, so the memory still reads as
    // a string of length 7. The cast matters where char is signed: 0xDD would then compare as a
    // negative number.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(static_cast<unsigned char>(handed[i]), 0xDDu) << i;
    EXPECT_EQ(handed[7], '\0');

    struct Source {
        const char* text;
        bool refused;
    };
    // The address decides, not the content: handed + 7 reads as an empty string and is still
    // refused, while the renderer's own record of the same text may be copied.
    const Source sources[] = {{handed, true},
                              {handed + 3, true},
                              {handed + 7, true},  // its terminator
                              {live, false},
                              {live + 2, false},
                              {StringCopyAt(0).text, false}};  // the renderer's own text
    for (const Source& source : sources) {
        // Violations add up over the loop, so the count taken before the call is also the position
        // of the one it may add.
        const size_t before = ViolationCount();
        const char* copy = mi_mem_int_strdup("t", 1, source.text);
        if (source.refused) {
            // The offset, 0, 3 or 7, tells the sources apart in a failure message. It is taken
            // only in this branch, where both pointers lie in the same string.
            EXPECT_EQ(copy, nullptr) << source.text - handed;
            ASSERT_EQ(ViolationCount(), before + 1);
            EXPECT_STREQ(ViolationAt(before).operation, "mi_mem_int_strdup");
            // The number of the copy whose memory was read; each refused source lies in copy 0.
            EXPECT_EQ(ViolationAt(before).index, 0);
        } else {
            EXPECT_STREQ(copy, source.text);
            EXPECT_EQ(ViolationCount(), before);
        }
    }
}

}  // namespace
}  // namespace fernfall::standin::testing
