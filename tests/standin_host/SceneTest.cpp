// The scene: nodes, objects and their conversion, map channels, proxy-file
// parameters, file resolution and the plug-in directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestMeshes.h"
#include "frame/platform/Platform.h"
#include "standin/plugin/StandinPluginModules.h"

namespace fernfall::standin::testing {
namespace {

using SceneTest = HostTest;

// Builds scenes through the host's factory functions and checks both what the host's interfaces
// answer and what the host records about each call. A typical test creates an object or node,
// calls it as a plug-in would, then compares the results with counters and records such as
// evaluations, conversions, parameter reads and violations. Many of those counters are compared
// with absolute values, so a test relies on starting from a host with nothing recorded, and an
// extra call added in the middle of a test can shift a later expectation. The path tests add a
// fixture with real files on disk, because resolution depends on which files exist.
const std::vector<Point3> kTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const Face kTriangleFace = MakeFace(0, 1, 2, 1, 0);

// The description points at namespace-level constants, so its pointers stay valid for the whole
// run. It gives 3 vertices, 1 face and no map channels, which is why the channel array may be
// null. The result is not checked here; a test that dereferences it has to do so itself.
TriObject* OneTriangle() {
    return CreateMeshObject({3, 1, kTriangle.data(), &kTriangleFace, 0, 0, nullptr});
}

TEST_F(SceneTest, NodesAreFoundByHandleAndRecordTheirEvaluation) {
    TriObject* mesh = OneTriangle();
    // Handle 77 and identifier 12 differ so that an answer taken from the wrong field would show
    // up below.
    INode* node = CreateNode({77, 12, L"12 Trees", mesh});
    ASSERT_NE(node, nullptr);
    Interface* core = GetCOREInterface();
    EXPECT_EQ(core->GetINodeByHandle(77), node);
    EXPECT_EQ(core->GetINodeByHandle(78), nullptr);
    // The miss for handle 78 counts as a lookup just like the hit for 77.
    EXPECT_EQ(NodeLookupCount(), 2);
    EXPECT_STREQ(node->GetName(), L"12 Trees");
    EXPECT_EQ(node->GetHandle(), 77u);
    EXPECT_EQ(node->GetNodeIdentifier(), 12);

    EXPECT_EQ(NodeEvaluations(node).count, 0);
    EXPECT_EQ(node->EvalWorldState(1600, 1).obj, mesh);
    EXPECT_EQ(node->EvalWorldState(-320, 0).obj, mesh);
    // The record keeps a running count but only the latest arguments: after calls at times 1600
    // and -320 the count is 2, the time is -320 and the hidden flag is the 0 of the second call.
    // Negative times are accepted.
    const NodeEvalRecord record = NodeEvaluations(node);
    EXPECT_EQ(record.count, 2);
    EXPECT_EQ(record.lastTime, -320);
    EXPECT_EQ(record.lastEvalHidden, 0);

    EXPECT_TRUE(SetNodeIdentifier(node, -7));
    EXPECT_EQ(node->GetNodeIdentifier(), -7);
}

TEST_F(SceneTest, HandlesAreUniqueWhetherChosenOrPicked) {
    INode* chosen = CreateNode({2, 0, L"chosen", nullptr});
    ASSERT_NE(chosen, nullptr);
    // A handle already in use makes creation fail with null; the host does not replace the first
    // node or pick another handle.
    EXPECT_EQ(CreateNode({2, 0, L"again", nullptr}), nullptr);
    std::vector<ULONG> handles{2};
    for (int i = 0; i < 4; ++i) {
        // Handle 0 asks the host to pick one, and a null name reads back as an empty string. A
        // host that simply counted up from 1 would run into the chosen handle 2.
        INode* node = CreateNode({0, 0, nullptr, nullptr});
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->GetName(), L"");
        // Compares with every handle so far, including the chosen 2, before adding the new one;
        // pushing first would make the node clash with itself.
        for (ULONG h : handles) EXPECT_NE(node->GetHandle(), h);
        handles.push_back(node->GetHandle());
        EXPECT_EQ(GetCOREInterface()->GetINodeByHandle(node->GetHandle()), node);
    }
    // A reset empties the scene, so even the explicitly chosen handle is no longer found.
    ResetHost();
    EXPECT_EQ(GetCOREInterface()->GetINodeByHandle(2), nullptr);
}

TEST_F(SceneTest, MapChannelsAnswerPerChannelAndCountReads) {
    const std::vector<Point3> verts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<Face> faces{MakeFace(0, 1, 2, 1, 0), MakeFace(1, 3, 2, 1, 0)};
    const std::vector<Point3> colours{{1, 0, 0}, {0, 1, 0}};
    const std::vector<TVFace> colourFaces{{{0, 1, 0}}, {{1, 1, 0}}};
    const std::vector<Point3> uvs{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 0}};
    const std::vector<TVFace> uvFaces{{{0, 1, 2}}, {{1, 3, 2}}};
    // The indices 5 to 10 go with a channel that has no vertices at all. Map face indices are
    // therefore not checked against the map vertex count, unlike the mesh's own face indices.
    const std::vector<TVFace> emptyFaces{{{5, 6, 7}}, {{8, 9, 10}}};  // kept as given
    const MapChannelDesc channels[] = {
        {1, 2, colours.data(), colourFaces.data()},
        {0, 0, nullptr, nullptr},
        {1, 0, nullptr, emptyFaces.data()},
        {1, 5, uvs.data(), uvFaces.data()},
    };
    TriObject* object = CreateMeshObject({4, 2, verts.data(), faces.data(), 4, 0, channels});
    ASSERT_NE(object, nullptr) << LastHostError();
    const Mesh& mesh = object->GetMesh();
    // The count covers declared channels, so the unsupported channel 1 is included.
    EXPECT_EQ(mesh.getNumMaps(), 4);

    struct Expect {
        int channel;
        BOOL supported;
        int numVerts;
        const Point3* firstVert;  // expected content, null for none
        const TVFace* firstFace;
    };
    // Channel 2 is supported yet has no vertices, so its vertex pointer is null while its faces
    // are present. Channels 4 and -1 lie just outside the four declared and must answer like an
    // unsupported one.
    const Expect expects[] = {
        {0, 1, 2, &colours[0], &colourFaces[0]},
        {1, 0, 0, nullptr, nullptr},
        {2, 1, 0, nullptr, &emptyFaces[0]},
        {3, 1, 5, &uvs[0], &uvFaces[0]},
        {4, 0, 0, nullptr, nullptr},
        {-1, 0, 0, nullptr, nullptr},
    };
    for (const Expect& e : expects) {
        EXPECT_EQ(mesh.mapSupport(e.channel), e.supported) << e.channel;
        EXPECT_EQ(mesh.getNumMapVerts(e.channel), e.numVerts) << e.channel;
        const Point3* mv = mesh.mapVerts(e.channel);
        const TVFace* mf = mesh.mapFaces(e.channel);
        // These assertions end the test on a mismatch, so below it is enough to test the mesh's
        // pointer before also reading the expected one.
        ASSERT_EQ(mv == nullptr, e.firstVert == nullptr) << e.channel;
        ASSERT_EQ(mf == nullptr, e.firstFace == nullptr) << e.channel;
        if (mv != nullptr) {
            for (int i = 0; i < e.numVerts; ++i) EXPECT_EQ(mv[i].x, e.firstVert[i].x);
        }
        if (mf != nullptr) {
            // The bound is the mesh's face count: a channel has one map face for each mesh face,
            // whatever its number of map vertices.
            for (int f = 0; f < 2; ++f) {
                for (int c = 0; c < 3; ++c) EXPECT_EQ(mf[f].t[c], e.firstFace[f].t[c]);
            }
        }
    }
    // Four accessors per channel above; the two outside ones share a counter.
    for (int channel = 0; channel < 4; ++channel) EXPECT_EQ(MapChannelReads(mesh, channel), 4);
    // Channels 4 and -1 were each read four times in the loop, which gives 8. Asking for channel
    // 99 reports the same shared counter, and asking does not itself count as a read.
    EXPECT_EQ(MapChannelReads(mesh, 4), 8);
    EXPECT_EQ(MapChannelReads(mesh, 99), 8);
    // One more read moves only channel 3, from 4 to 5, while channel 0 stays at 4.
    mesh.mapSupport(3);
    EXPECT_EQ(MapChannelReads(mesh, 3), 5);
    EXPECT_EQ(MapChannelReads(mesh, 0), 4);
}

TEST_F(SceneTest, InvalidMeshDescriptionsAreRefused) {
    // With 3 vertices the valid indices are 0 to 2, so 3 is the first one out of range.
    const Face outOfRange = MakeFace(0, 1, 3, 1, 0);
    const MapChannelDesc noFaces[] = {{1, 3, kTriangle.data(), nullptr}};
    const MapChannelDesc negative[] = {{1, -1, kTriangle.data(), nullptr}};
    struct Case {
        const char* name;
        MeshDesc desc;
    };
    const Case cases[] = {
        {"vertex index past the end", {3, 1, kTriangle.data(), &outOfRange, 0, 0, nullptr}},
        {"negative vertex count", {-1, 0, kTriangle.data(), nullptr, 0, 0, nullptr}},
        {"faces without an array", {3, 1, kTriangle.data(), nullptr, 0, 0, nullptr}},
        {"channels without an array", {3, 1, kTriangle.data(), &kTriangleFace, 2, 0, nullptr}},
        {"supported channel without faces",
         {3, 1, kTriangle.data(), &kTriangleFace, 1, 0, noFaces}},
        {"negative map vertex count", {3, 1, kTriangle.data(), &kTriangleFace, 1, 0, negative}},
    };
    for (const Case& c : cases) {
        // A refusal has two parts: a null result and a non-empty error text for the caller to
        // report.
        EXPECT_EQ(CreateMeshObject(c.desc), nullptr) << c.name;
        EXPECT_STRNE(LastHostError(), "") << c.name;
    }
    // Null arrays are acceptable when their counts are zero, so an empty mesh is a valid object
    // and not an error.
    const MeshDesc empty{0, 0, nullptr, nullptr, 0, 0, nullptr};
    TriObject* object = CreateMeshObject(empty);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetMesh().getNumMaps(), 0);
}

TEST_F(SceneTest, NativeMeshConvertsToItselfAndIsNotDeletedByCallers) {
    TriObject* mesh = OneTriangle();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->ClassID(), triObjectClassID);
    // Asking a triangle mesh for its own type returns the same pointer. A caller must compare the
    // result with the source before deleting it, since here there is no separate object to free.
    EXPECT_EQ(mesh->ConvertToType(480, triObjectClassID), mesh);
    EXPECT_EQ(mesh->ConvertToType(0, kProxyFileClassID), nullptr);
    EXPECT_EQ(mesh->GetParamBlock(0), nullptr);
    const ConversionRecord record = ObjectConversions(mesh);
    // Requests include the one refused for the proxy class, and the last time is that request's 0,
    // not 480. The conversion count further down stays 0 because no new object was made.
    EXPECT_EQ(record.requests, 2);
    EXPECT_EQ(record.lastTime, 0);
    mesh->DeleteThis();  // the scene owns it: refused and counted
    EXPECT_EQ(SceneObjectDeleteRequests(), 1);
    EXPECT_EQ(mesh->GetMesh().numFaces, 1);
    EXPECT_EQ(ConversionCount(), 0);
    EXPECT_EQ(LiveConvertedObjectCount(), 0);
}

TEST_F(SceneTest, ProceduralConversionMakesANewObjectEachTimeThatDeletionFrees) {
    struct Case {
        ProceduralDesc desc;
        int verts, faces;
    };
    // The sphere with 8 segments has 2 poles and 3 rings of 8, so 26 vertices; its faces are 16 at
    // the poles plus 2 bands of 8 quads, 32 triangles, so 48. The box has 8 corners and 6 sides of
    // 2 triangles, and accepts 0 segments. The plane with 4 segments has 5 by 5 vertices and 4 by
    // 4 quads, so 25 and 32.
    const Case cases[] = {
        {{ProceduralShape::kSphere, 8, 1, 0, 0}, 2 + 3 * 8, 2 * 8 + 2 * 8 * 2},
        {{ProceduralShape::kBox, 0, 1, 2, 3}, 8, 12},
        {{ProceduralShape::kPlane, 4, 10, 10, 0}, 25, 32},
    };
    for (const Case& c : cases) {
        Object* shape = CreateProceduralObject(c.desc);
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->ClassID(), kProceduralClassID);
        // The conversion count runs on across the cases, so each pass measures from its own
        // starting value. The live count needs no baseline because every pass deletes both of its
        // objects.
        const int64_t made = ConversionCount();
        Object* a = shape->ConvertToType(160, triObjectClassID);
        Object* b = shape->ConvertToType(320, triObjectClassID);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, shape);
        // Two requests give two separate objects, so each one has to be deleted on its own.
        EXPECT_NE(a, b);
        EXPECT_EQ(a->ClassID(), triObjectClassID);
        EXPECT_EQ(ConversionCount(), made + 2);
        EXPECT_EQ(LiveConvertedObjectCount(), 2);
        EXPECT_EQ(ObjectConversions(shape).lastTime, 320);
        const Mesh& mesh = static_cast<TriObject*>(a)->GetMesh();
        EXPECT_EQ(mesh.numVerts, c.verts);
        EXPECT_EQ(mesh.numFaces, c.faces);
        EXPECT_EQ(mesh.getNumMaps(), 2);
        EXPECT_TRUE(mesh.mapSupport(1));
        // A converted object converts to itself, and is the caller's to delete.
        EXPECT_EQ(a->ConvertToType(0, triObjectClassID), a);
        a->DeleteThis();
        EXPECT_EQ(LiveConvertedObjectCount(), 1);
        b->DeleteThis();
        EXPECT_EQ(LiveConvertedObjectCount(), 0);
        // A refused conversion must leave no half-made object behind, so the live count stays at
        // 0.
        EXPECT_EQ(shape->ConvertToType(0, kProxyFileClassID), nullptr);
        EXPECT_EQ(LiveConvertedObjectCount(), 0);
    }
    // The sphere is refused at 2 segments and the plane at 0, so the lower limit depends on the
    // shape.
    EXPECT_EQ(CreateProceduralObject({ProceduralShape::kSphere, 2, 1, 0, 0}), nullptr);
    EXPECT_EQ(CreateProceduralObject({ProceduralShape::kPlane, 0, 1, 1, 0}), nullptr);
    // Deleting converted objects is the caller's right and is not counted here; this counter is
    // for attempts to delete objects the scene owns.
    EXPECT_EQ(SceneObjectDeleteRequests(), 0);
}

TEST_F(SceneTest, HelperHasNoMeshToGiveAndNodesMayShowNothing) {
    Object* helper = CreateHelperObject();
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->ClassID(), kHelperClassID);
    EXPECT_EQ(helper->ConvertToType(160, triObjectClassID), nullptr);
    EXPECT_EQ(helper->GetParamBlock(0), nullptr);
    // The failed conversion still counts as a request on the object, while the global count of
    // conversions made stays at 0.
    EXPECT_EQ(ObjectConversions(helper).requests, 1);
    EXPECT_EQ(ConversionCount(), 0);
    helper->DeleteThis();  // the scene owns it
    EXPECT_EQ(SceneObjectDeleteRequests(), 1);

    INode* empty = CreateNode({0, 0, L"Empty", nullptr});
    ASSERT_NE(empty, nullptr);
    // A node without an object evaluates to a state whose object is null, so callers must check it
    // before use.
    EXPECT_EQ(empty->EvalWorldState(0, 1).obj, nullptr);
}

TEST_F(SceneTest, ProxyFileParametersAreReadAndRecorded) {
    Object* proxy = CreateProxyFileObject({L"C:\\proxies\\tree.mib", 1, 2.5f, nullptr});
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->ClassID(), kProxyFileClassID);
    // The parameters live in block 0; other indices need a null check.
    EXPECT_EQ(proxy->GetParamBlock(1), nullptr);
    IParamBlock2* block = proxy->GetParamBlock(0);
    ASSERT_NE(block, nullptr);

    Interval valid(TIME_NegInfinity, TIME_PosInfinity);
    const MCHAR* path = nullptr;
    float scale = 0.0f;
    EXPECT_EQ(block->GetValue(kProxyPathParam, 0, path, valid, 0), 1);
    EXPECT_STREQ(path, L"C:\\proxies\\tree.mib");
    Interval narrow(10, 20);
    // Time 4800 lies outside the interval 10 to 20 and the read still succeeds. The unusual
    // interval and table index 2 are there to be found again in the record.
    EXPECT_EQ(block->GetValue(kProxyScaleParam, 4800, scale, narrow, 2), 1);
    EXPECT_EQ(scale, 2.5f);

    ASSERT_EQ(ParamReadCount(proxy), 2);
    ParamRead first{}, second{};
    ASSERT_TRUE(ParamReadAt(proxy, 0, &first));
    ASSERT_TRUE(ParamReadAt(proxy, 1, &second));
    // Reading past the last record returns false and must leave the output alone, because the
    // checks on the second record below still use the values read before this call.
    EXPECT_FALSE(ParamReadAt(proxy, 2, &second));
    EXPECT_EQ(first.id, kProxyPathParam);
    // This flag tells which overload was called: 0 for the string read, 1 for the float read.
    EXPECT_EQ(first.asFloat, 0);
    EXPECT_EQ(first.time, 0);
    EXPECT_EQ(first.tabIndex, 0);
    EXPECT_EQ(first.validStart, TIME_NegInfinity);
    EXPECT_EQ(first.validEnd, TIME_PosInfinity);
    EXPECT_EQ(second.id, kProxyScaleParam);
    EXPECT_EQ(second.asFloat, 1);
    EXPECT_EQ(second.time, 4800);
    EXPECT_EQ(second.tabIndex, 2);
    EXPECT_EQ(second.validStart, 10);
    EXPECT_EQ(second.validEnd, 20);
}

TEST_F(SceneTest, MissingProxyParameterAnswersFalseAndLeavesTheValue) {
    struct Case {
        const char* name;
        ProxyFileDesc desc;
        ParamID stringId, floatId;
    };
    // A parameter is found only if both its id and its type match. In the last case both ids
    // exist, but the path is asked for as a float and the scale as a string, so both reads fail.
    const Case cases[] = {
        {"no path, no scale", {nullptr, 0, 0.0f, nullptr}, kProxyPathParam, kProxyScaleParam},
        {"other ids", {L"a.mib", 1, 3.0f, nullptr}, 2, 1},
        {"ids swapped between types",
         {L"a.mib", 1, 3.0f, nullptr},
         kProxyScaleParam,
         kProxyPathParam},
    };
    for (const Case& c : cases) {
        Object* proxy = CreateProxyFileObject(c.desc);
        ASSERT_NE(proxy, nullptr) << c.name;
        IParamBlock2* block = proxy->GetParamBlock(0);
        Interval valid(TIME_NegInfinity, TIME_PosInfinity);
        const MCHAR* const sentinel = L"untouched";
        const MCHAR* path = sentinel;
        float scale = -9.0f;
        EXPECT_EQ(block->GetValue(c.stringId, 0, path, valid, 0), 0) << c.name;
        EXPECT_EQ(block->GetValue(c.floatId, 0, scale, valid, 0), 0) << c.name;
        // This compares pointers, not text, so it proves the variable was not written at all, not
        // even with an equal string.
        EXPECT_EQ(path, sentinel) << c.name;
        EXPECT_EQ(scale, -9.0f) << c.name;
        ParamRead read{};
        // Failed reads are recorded too. Index 1 is the float read, the second of the two calls
        // above.
        ASSERT_TRUE(ParamReadAt(proxy, 1, &read));
        EXPECT_EQ(read.result, 0) << c.name;
    }
}

TEST_F(SceneTest, ProxyWithAMeshModifierEvaluatesIntoATriangleMesh) {
    const MeshDesc meshed{3, 1, kTriangle.data(), &kTriangleFace, 0, 0, nullptr};
    Object* plain = CreateProxyFileObject({L"a.mib", 1, 1.0f, nullptr});
    // The last field supplies the mesh that evaluation yields. Without it the node hands back the
    // proxy object itself, so a caller has to look at the class of the evaluated object, not of
    // the one it created.
    Object* modified = CreateProxyFileObject({L"b.mib", 1, 1.0f, &meshed});
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(modified, nullptr);
    INode* a = CreateNode({0, 0, L"plain", plain});
    INode* b = CreateNode({0, 0, L"modified", modified});
    EXPECT_EQ(a->EvalWorldState(0, 1).obj, plain);
    Object* evaluated = b->EvalWorldState(0, 1).obj;
    ASSERT_NE(evaluated, nullptr);
    EXPECT_NE(evaluated, modified);
    EXPECT_EQ(evaluated->ClassID(), triObjectClassID);
    EXPECT_EQ(evaluated->ConvertToType(0, triObjectClassID), evaluated);
    EXPECT_EQ(static_cast<TriObject*>(evaluated)->GetMesh().numFaces, 1);
    // The proxy itself has no mesh to convert to.
    EXPECT_EQ(plain->ConvertToType(0, triObjectClassID), nullptr);
}

// A scene folder and two search folders with files in them.
class ResolverTest : public HostTest {
protected:
    // The files overlap on purpose: tree.mib is in the scene folder and in first, rock.mib is in
    // first and second, and grass.mib is only in second. That makes the search order visible in
    // the resolved path, so first has to be added before second.
    void SetUp() override {
        HostTest::SetUp();
        root_ = std::filesystem::temp_directory_path() /
                ("fernfall-resolver-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
        for (const char* file : {"scene/tree.mib", "scene/maps/bark.mib", "first/tree.mib",
                                 "first/rock.mib", "second/rock.mib", "second/grass.mib"}) {
            const auto path = root_ / file;
            // An output stream does not create missing folders, so they must exist before the file
            // is opened. Repeating the call for a folder already made does no harm.
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "x";
        }
        SetSceneFolder((root_ / "scene").wstring().c_str());
        AddSearchFolder((root_ / "first").wstring().c_str());
        AddSearchFolder((root_ / "second").wstring().c_str());
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed removal cannot keep the base
        // class from tearing down.
        std::filesystem::remove_all(root_, ignored);
        HostTest::TearDown();
    }
    std::filesystem::path root_;
};

TEST_F(ResolverTest, CompletesPathsFromTheSceneFolderFirstThenTheSearchFolders) {
    const std::wstring absolute = (root_ / "second" / "grass.mib").wstring();
    struct Case {
        std::wstring given;
        bool found;
        std::wstring expected;
    };
    // The old absolute path of tree.mib does not exist, so its file name is looked up and the
    // scene folder wins over first. For rock.mib the earlier search folder wins. A relative path
    // keeps its subfolder, as with maps/bark.mib, and both kinds of slash separate folders.
    // Unresolved paths come back exactly as given.
    const Case cases[] = {
        {L"C:\\old\\place\\tree.mib", true, (root_ / "scene" / "tree.mib").wstring()},
        {L"/moved/away/rock.mib", true, (root_ / "first" / "rock.mib").wstring()},
        {L"grass.mib", true, (root_ / "second" / "grass.mib").wstring()},
        {L"maps/bark.mib", true, (root_ / "scene" / "maps" / "bark.mib").wstring()},
        {absolute, true, absolute},
        // Found files are answered absolute and normalised, as the host spells them.
        {L"../first/./rock.mib", true, (root_ / "first" / "rock.mib").wstring()},
        {(root_ / "scene" / ".." / "second" / "." / "grass.mib").wstring(), true, absolute},
        {L"C:\\nowhere\\missing.mib", false, L"C:\\nowhere\\missing.mib"},
        {L"", false, L""},
    };
    IFileResolutionManager* manager = IFileResolutionManager::GetInstance();
    ASSERT_NE(manager, nullptr);
    for (const Case& c : cases) {
        MaxSDK::Util::Path path(c.given.c_str());
        // The path is both input and output: on success it is rewritten in place, so every case
        // needs a fresh one.
        EXPECT_EQ(manager->GetFullFilePath(path, kAssetTypeOther, false), c.found);
        EXPECT_EQ(std::wstring(path.GetString().data()), c.expected);
    }
    const ResolverRecord record = ResolverCalls();
    // Each of the nine cases counts as a call, but only the seven that resolve count as found.
    EXPECT_EQ(record.calls, 9);
    EXPECT_EQ(record.found, 7);
    EXPECT_EQ(record.lastAssetType, kAssetTypeOther);
    EXPECT_EQ(record.lastSkipMissingFiles, 0);
}

TEST_F(ResolverTest, WithoutFoldersOnlyExistingAbsolutePathsResolve) {
    // The reset drops the scene and search folders registered in SetUp, while the files stay on
    // disk. The absolute path can therefore still be found, but the bare name has nowhere to be
    // looked up.
    ResetHost();
    const std::wstring absolute = (root_ / "first" / "tree.mib").wstring();
    MaxSDK::Util::Path there(absolute.c_str());
    MaxSDK::Util::Path relative(L"tree.mib");
    IFileResolutionManager* manager = IFileResolutionManager::GetInstance();
    EXPECT_TRUE(manager->GetFullFilePath(there, 3, true));
    EXPECT_FALSE(manager->GetFullFilePath(relative, kAssetTypeOther, false));
    EXPECT_STREQ(relative.GetString().data(), L"tree.mib");
    EXPECT_EQ(ResolverCalls().calls, 2);
}

TEST_F(SceneTest, PluginDirectoryListsModulesUnderTheNamesGiven) {
    HostModule first = RegisterPluginModule(kPluginModulePath, L"FERNFALL.DLO");
    ASSERT_NE(first, nullptr) << LastHostError();
    // The same module file may be registered again under another name and gets an entry of its
    // own.
    HostModule second = RegisterPluginModule(kPluginModulePath, L"Fernfall.dlo.bak");
    ASSERT_NE(second, nullptr);
    int marker = 0;
    RegisterPluginEntry(L"xFernfall.dlo", &marker);
    // A module that cannot be loaded adds no entry, which is why the directory below holds 3 and
    // not 4.
    EXPECT_EQ(RegisterPluginModule("/no/such/module.dlo", L"Fernfall.dlo"), nullptr);
    EXPECT_STRNE(LastHostError(), "");

    const DllDir& dir = GetCOREInterface()->GetDllDir();
    ASSERT_EQ(dir.Count(), 3);
    // Entries keep the order of registration and the exact spelling and case of the names. A
    // caller searching for a module has to deal with near matches such as a longer suffix or an
    // extra leading letter.
    const wchar_t* names[] = {L"FERNFALL.DLO", L"Fernfall.dlo.bak", L"xFernfall.dlo"};
    const HostModule handles[] = {first, second, &marker};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(static_cast<const MCHAR*>(dir[i].GetFileName()), names[i]);
        EXPECT_EQ(dir[i].GetHandle(), handles[i]);
    }
    // The handle is a real module handle.
    EXPECT_NE(platform::FindExport(dir[0].GetHandle(), "calculateScatterProxy"), nullptr);
    // An index outside the directory is answered with an empty entry and
    // recorded as the caller's fault.
    EXPECT_EQ(HostViolationCount(), 0u);
    EXPECT_EQ(dir[3].GetHandle(), nullptr);
    EXPECT_STREQ(dir[-1].GetFileName().data(), L"");
    ASSERT_EQ(HostViolationCount(), 2u);
    EXPECT_STREQ(HostViolationAt(0).operation, "DllDir::operator[]");
    EXPECT_EQ(HostViolationAt(0).index, 3);
    EXPECT_EQ(HostViolationAt(1).index, -1);
    // Only violations 0 and 1 exist; an index past them gives a placeholder whose operation is
    // "none", so the result can be read without a null check.
    EXPECT_STREQ(HostViolationAt(2).operation, "none");

    ResetHost();
    EXPECT_EQ(HostViolationCount(), 0u);
    EXPECT_EQ(GetCOREInterface()->GetDllDir().Count(), 0);
}

TEST_F(SceneTest, ScatterNodesAreNamedByNumberAndLabelAndMarkTheirSources) {
    TriObject* mesh = OneTriangle();
    INode* tree = CreateNode({0, 0, L"tree", mesh});
    INode* rock = CreateNode({0, 0, L"rock", mesh});
    ScatterDesc desc{};
    desc.number = 12;
    desc.label = L"Trees";
    desc.count = 5;
    desc.seed = 3;
    desc.width = 10;
    desc.length = 20;
    desc.scaleMin = desc.scaleMax = 1;
    INode* scatter = CreateScatter(desc);
    ASSERT_NE(scatter, nullptr);
    // The name is the number, a space and the label, so converting the name to an integer stops at
    // the space and gives 12 back.
    EXPECT_STREQ(scatter->GetName(), L"12 Trees");
    EXPECT_EQ(platform::WideToInt(scatter->GetName()), 12);
    EXPECT_TRUE(AddScatterSource(scatter, tree));
    EXPECT_TRUE(AddScatterSource(scatter, rock));
    // The first argument must be a scatter; the plain tree node is refused, and rock keeps the
    // identifier 12.
    EXPECT_FALSE(AddScatterSource(tree, rock));
    EXPECT_EQ(tree->GetNodeIdentifier(), 12);
    EXPECT_EQ(rock->GetNodeIdentifier(), 12);

    desc.number = -3;
    desc.label = nullptr;
    INode* unnamed = CreateScatter(desc);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->GetName(), L"-3");
    // A node may be a source of several scatters but has one identifier, so this call overwrites
    // the 12. The first scatter still lists rock among its sources.
    EXPECT_TRUE(AddScatterSource(unnamed, rock));
    EXPECT_EQ(rock->GetNodeIdentifier(), -3);  // the later scatter's number

    ASSERT_EQ(ScatterCount(), 2);
    const ScatterInfo* info = ScatterAt(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->node, scatter);
    // The label was set to null in the local description after this scatter was made, so the
    // stored one must be independent of it.
    EXPECT_STREQ(info->desc.label, L"Trees");
    ASSERT_EQ(info->numSources, 2);
    EXPECT_EQ(info->sources[0], tree);
    EXPECT_EQ(info->sources[1], rock);
    EXPECT_EQ(ScatterAt(2), nullptr);

    // The description is otherwise the one accepted just before, so the negative count alone
    // causes the refusal.
    desc.count = -1;
    EXPECT_EQ(CreateScatter(desc), nullptr);
}

}  // namespace
}  // namespace fernfall::standin::testing
