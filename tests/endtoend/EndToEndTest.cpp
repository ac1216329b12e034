// A scatter of 1,000 copies of two sources (a real mesh and a procedural
// object) built by the shipped library module, loaded and called by name.
#include <cmath>
#include <map>
#include <string>

#include "tests/endtoend/EndToEndFixture.h"

namespace fernfall {
namespace {

using testing::Violations;

// Builds one scatter twice with the same plug-in. The first build checks that copies share one
// item per source and carry their own matrices; the second checks that the items are found again
// instead of being translated anew.
TEST_F(EndToEnd, ThousandCopiesOfTwoSourcesOverAPlane) {
#if !FERNFALL_HOST_READS_MESH_FILES
    // The skip returns from the test body here, so in such a build the lines below still have to
    // compile but never run.
    GTEST_SKIP() << "this build reads no mesh files (built without assimp)";
#endif
    TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
    ASSERT_NE(spider, nullptr) << standin::LastHostError();
    Object* sphere =
        standin::CreateProceduralObject({standin::ProceduralShape::kSphere, 16, 1.0f, 0, 0});
    INode* spiderNode = standin::CreateNode({0, 0, L"Spider", spider});
    INode* sphereNode = standin::CreateNode({0, 0, L"Pebble", sphere});
    standin::ScatterDesc desc{};
    desc.handle = kScatterHandle;
    desc.number = 7;
    desc.label = L"Meadow";
    desc.count = 1000;
    desc.seed = 2026;
    desc.width = 200;
    desc.length = 100;
    desc.rotationMin = 0;
    desc.rotationMax = 6.2831853f;
    desc.scaleMin = 0.5f;
    desc.scaleMax = 1.5f;
    INode* scatter = standin::CreateScatter(desc);
    ASSERT_NE(scatter, nullptr) << standin::LastHostError();
    ASSERT_TRUE(standin::AddScatterSource(scatter, spiderNode));
    ASSERT_TRUE(standin::AddScatterSource(scatter, sphereNode));

    const miTag materials[] = {standin::CreateMaterial("bark"), standin::CreateMaterial("leaf")};
    // Build passes carrier_ on as the state's instance, so it has to be set before the first call.
    carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterialList(materials, 2), 2);

    ASSERT_EQ(Build(1), miTRUE);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::InstanceCount(), 1000u);
    ASSERT_EQ(standin::ObjectCount(), 2u);
    EXPECT_EQ(standin::ResultGroupWithTag(result_).instanceCount, 1000u);
    // The procedural sphere is converted to a temporary mesh for its translation; zero here means
    // that this mesh was deleted again.
    EXPECT_EQ(standin::LiveConvertedObjectCount(), 0);

    // Every instance against its copy: the name, the item, both matrices.
    const int32_t copyCount = plugin_.getScatterProxyCount();
    ASSERT_EQ(copyCount, 1000);
    const ScatterProxy* copies = plugin_.getScatterProxy();
    std::map<INode*, miTag> itemOfSource;
    for (int32_t i = 0; i < copyCount; ++i) {
        // Instances are matched to copies by index alone, so this relies on the shader adding them
        // in the order of the plug-in's array.
        const standin::InstanceInfo instance = standin::InstanceAt(static_cast<size_t>(i));
        const ScatterProxy& copy = copies[i];
        EXPECT_EQ(std::string(instance.name), "Intance " + std::to_string(i));
        // emplace stores an item only for the first copy of a source; later copies get the stored
        // entry back and are compared with it.
        auto [known, inserted] = itemOfSource.emplace(copy.sourceNode, instance.item);
        EXPECT_EQ(known->second, instance.item) << "copy " << i;
        const miMatrix& toWorld = instance.record->tf.local_to_global;
        const miMatrix& toLocal = instance.record->tf.global_to_local;
        for (int r = 0; r < 4; ++r) {
            // The copy packs four rows of three floats, the matrix four rows of four: row 3,
            // column 1 is element 13 of the matrix and element 10 of the copy.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(toWorld[4 * r + c], copy.transform[3 * r + c]);
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                // Element (r, c) of the product of both matrices, which must be the identity; this
                // also covers the fourth column, skipped by the comparison above.
                for (int k = 0; k < 4; ++k) sum += double(toWorld[4 * r + k]) * toLocal[4 * k + c];
                ASSERT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-4) << "copy " << i;
            }
        }
    }
    // Checked before the map is indexed, since operator[] would insert a zero tag for a source
    // that is absent.
    ASSERT_EQ(itemOfSource.size(), 2u);
    EXPECT_NE(itemOfSource[spiderNode], itemOfSource[sphereNode]);
    const standin::ObjectInfo spiderObject = standin::ObjectWithTag(itemOfSource[spiderNode]);
    EXPECT_EQ(spiderObject.polygonCount, static_cast<size_t>(spider->GetMesh().numFaces));

    // Another frame: the plug-in computes anew, nothing is translated again.
    const int64_t additions = plugin_.callCount(standin::kAddObjectMeshSample);
    EXPECT_EQ(additions, 2);
    ASSERT_EQ(Build(2), miTRUE);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(standin::ObjectCount(), 2u);
    // Nothing resets the renderer between the builds, so the instances add up to 1000 + 1000 while
    // the objects stay at two.
    EXPECT_EQ(standin::InstanceCount(), 2000u);
    EXPECT_EQ(plugin_.callCount(standin::kAddObjectMeshSample), additions);
    // Only the sphere needed converting, as the spider is a triangle mesh already, and the second
    // build did not convert it again.
    EXPECT_EQ(standin::ConversionCount(), 1);
}

// Mixes a source that becomes a mesh object with one that becomes an assigned function, and checks
// that every copy's instance refers to the right one of the two.
TEST_F(EndToEnd, MeshAndProxyFileSourcesEachGetTheirOwnElement) {
    Object* box = standin::CreateProceduralObject({standin::ProceduralShape::kBox, 0, 1, 2, 3});
    ASSERT_NE(box, nullptr) << standin::LastHostError();
    Object* proxy = standin::CreateProxyFileObject({L"/proxies/oak.mib", 1, 2.0f, nullptr});
    INode* boxNode = standin::CreateNode({0, 0, L"Box", box});
    INode* proxyNode = standin::CreateNode({0, 0, L"Oak", proxy});
    standin::ScatterDesc desc{};
    desc.handle = kScatterHandle;
    desc.number = 3;
    desc.count = 200;
    desc.seed = 5;
    desc.width = 50;
    desc.length = 50;
    desc.scaleMin = 1;
    desc.scaleMax = 1;
    INode* scatter = standin::CreateScatter(desc);
    ASSERT_TRUE(standin::AddScatterSource(scatter, boxNode));
    ASSERT_TRUE(standin::AddScatterSource(scatter, proxyNode));
    carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);

    ASSERT_EQ(Build(1), miTRUE);
    EXPECT_EQ(Violations(), "");
    // The box alone yields an object; the proxy file shows up as one function call and one
    // assigned function instead.
    ASSERT_EQ(standin::ObjectCount(), 1u);
    ASSERT_EQ(standin::FunctionCallCount(), 1u);
    ASSERT_EQ(standin::AssignedFunctionCount(), 1u);
    EXPECT_STREQ(standin::FunctionCallAt(0).function, "mip_binaryproxy");
    const miTag meshItem = standin::ObjectAt(0).tag;
    const miTag proxyItem = standin::AssignedFunctionAt(0).function;

    const ScatterProxy* copies = plugin_.getScatterProxy();
    ASSERT_EQ(standin::InstanceCount(), 200u);
    size_t boxCopies = 0;
    for (size_t i = 0; i < 200; ++i) {
        const bool isBox = copies[i].sourceNode == boxNode;
        boxCopies += isBox;
        EXPECT_EQ(standin::InstanceAt(i).item, isBox ? meshItem : proxyItem) << i;
    }
    // Both sources must occur among the copies: with 200 boxes, say, the loop would pass without
    // ever having compared the proxy's item.
    EXPECT_GT(boxCopies, 0u);
    EXPECT_LT(boxCopies, 200u);
}

}  // namespace
}  // namespace fernfall
