// Each real mesh of assets/ (in the normal suite, so also under the
// sanitizers) translated by the geometry shader as a scatter source, with
// nothing the renderer refuses.
#include <string>
#include <vector>

#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "tests/reliability/ReliabilityFixture.h"

namespace fernfall::testing {
namespace {

// Loads a mesh from disk, scatters three copies of it and checks what the geometry shader hands to
// the renderer. Each parameter pins the face and channel counts the loader must give, and the
// expected polygon and vertex counts are derived from the same numbers. The host nodes, the
// plugin's copies and the carrier instance must all be in place before FernfallMental runs, as it
// is called once and the database is read afterwards.
struct RealMesh {
    const char* name;
    const char* path;  // under assets/
    int32_t faces;     // triangles once the loader has split the polygons
    int32_t channels;  // map channels the loader gives, channel 0 included
};

class RealMeshes : public ReliabilityFixture, public ::testing::WithParamInterface<RealMesh> {};

TEST_P(RealMeshes, TranslateWithoutViolation) {
#if !FERNFALL_HOST_READS_MESH_FILES
    GTEST_SKIP() << "this build reads no mesh files (built without assimp)";
#endif
    const RealMesh& asset = GetParam();
    HostModule module = standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
    ASSERT_NE(module, nullptr) << standin::LastHostError();
    standin::StandinPluginApi plugin{};
    ASSERT_TRUE(standin::LoadStandinPlugin(module, plugin));
    // The fixture resets the renderer and the host; the plugin is reset separately, before its
    // copies are set and its calls counted.
    plugin.reset();

    // A second, planar channel beside the file's own coordinates.
    const standin::MeshFileOptions options{1, 0, 0, {}};
    TriObject* object = standin::LoadMeshFile(
        (std::string(FERNFALL_ASSET_DIR) + "/" + asset.path).c_str(), &options);
    ASSERT_NE(object, nullptr) << standin::LastHostError();
    const Mesh& mesh = object->GetMesh();
    // Checked before translating, so that a different mesh file or loader result is not mistaken
    // for an error of the shader.
    ASSERT_EQ(mesh.numFaces, asset.faces);
    ASSERT_EQ(mesh.getNumMaps(), asset.channels);
    INode* source = standin::CreateNode({0, 9, L"source", object});
    ASSERT_NE(standin::CreateNode({1000, 0, L"9 Real", nullptr}), nullptr);

    std::vector<ScatterProxy> copies(3);
    for (size_t i = 0; i < copies.size(); ++i) {
        // Three rows of an identity matrix followed by the translation: the copies stand at x = 0,
        // 10 and 20. They share one source and one sample key, which is why one object and one
        // mesh sample are expected for three instances.
        const float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10.0f * static_cast<float>(i), 0, 0};
        std::copy(std::begin(t), std::end(t), copies[i].transform);
        copies[i].sourceNode = source;
        copies[i].sampleKey = 1;
    }
    plugin.setCopies(copies.data(), static_cast<int32_t>(copies.size()));
    const miTag materials[] = {standin::CreateMaterial(nullptr), standin::CreateMaterial(nullptr),
                               standin::CreateMaterial(nullptr), standin::CreateMaterial(nullptr)};
    miCamera camera{};
    miState state{};
    state.camera = &camera;
    state.instance =
        standin::CreateCarrierInstance(0, standin::CreateMaterialList(materials, 4), 4);
    miTag result = miNULLTAG;
    // The same value as the handle of the node created above as "9 Real".
    int32_t parameters = 1000;

    EXPECT_EQ(FernfallMental(&result, &state, &parameters), miTRUE);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::ObjectCount(), 1u);
    const standin::ObjectInfo o = standin::ObjectAt(0);
    EXPECT_EQ(o.polygonCount, static_cast<size_t>(asset.faces));
    // Corners are not shared between triangles: the spider's 1368 faces give 4104 vertices.
    EXPECT_EQ(o.vertexCount, 3u * static_cast<size_t>(asset.faces));
    // Every corner names a position and carries channels 1 and 2.
    for (size_t v = 0; v < o.vertexCount; ++v) {
        ASSERT_LT(o.vertices[v].position, mesh.numVerts) << "vertex " << v;
        // The channel count of 3 includes channel 0, which leaves two texture coordinates per
        // corner.
        ASSERT_EQ(o.vertices[v].textureCount, 2u) << "vertex " << v;
    }
    EXPECT_EQ(standin::InstanceCount(), 3u);
    EXPECT_EQ(standin::ResultGroupWithTag(result).instanceCount, 3u);
    EXPECT_EQ(plugin.callCount(standin::kAddObjectMeshSample), 1);
}

// The name becomes part of the test's name, so it must be unique here and hold only characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Assets, RealMeshes,
    ::testing::Values(RealMesh{"spider", "spider/spider.obj", 1368, 3},
                      RealMesh{"dragon", "dragon/dragon_vrip_res3.ply", 47794, 3}),
    [](const ::testing::TestParamInfo<RealMesh>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fernfall::testing
