// Mesh translation: the vector list layout, per-corner vertices, the channel
// table, materials from the carrying instance, and the converted mesh's
// lifetime.
#include <cmath>

#include "scatter/TranslateSource.h"
#include "tests/scatter/ScatterFixture.h"

namespace fernfall::testing {
namespace {

using standin::MakeFace;
using standin::ObjectInfo;

// Tests describe a mesh with MeshBuilder, run it through Translate and compare the renderer object
// that comes back, read as an ObjectInfo. Most also check that Violations() is empty, so a call
// the host objects to fails the test even when the resulting object looks right.
class MeshTranslation : public ScatterFixture {
protected:
    // Translates `object` as carried by an instance with one material.
    ObjectInfo Translate(Object* object, miTag carrier = 0) {
        // A carrier of 0 stands for the default: an instance holding one unnamed material as a
        // plain tag. The final 0 is the length of the material list, so a count of 0 means that
        // the tag is the material itself.
        if (carrier == 0)
            carrier = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);
        const miTag tag = TranslateMeshObject(object, 0, &State(0, carrier));
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns ObjectInfo.
        EXPECT_NE(tag, miNULLTAG);
        return standin::ObjectWithTag(tag);
    }

    // The texture entries of renderer vertex v.
    static std::vector<int32_t> Textures(const ObjectInfo& o, size_t v) {
        std::vector<int32_t> entries;
        // All vertices share one flat texture array, and each vertex owns the run of textureCount
        // entries that begins at firstTexture. Every entry is a single index into the vector list,
        // and the bump indices must be -1 because the translation supplies no bump vectors.
        for (uint32_t i = 0; i < o.vertices[v].textureCount; ++i) {
            const standin::ObjectTexture& t = o.textures[o.vertices[v].firstTexture + i];
            EXPECT_EQ(t.bumpU, -1);
            EXPECT_EQ(t.bumpV, -1);
            entries.push_back(t.vector);
        }
        return entries;
    }
};

// The smallest useful mesh: one face whose corners 0, 1, 2 use positions 0, 1, 2. It has no map
// channels, so a test adds the ones it is about. The last argument of MakeFace is the material ID.
MeshBuilder Triangle() {
    MeshBuilder mesh;
    mesh.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {MakeFace(0, 1, 2, 1, 0)};
    return mesh;
}

TEST_F(MeshTranslation, WithoutChannelsPositionsAreFollowedByNormals) {
    MeshBuilder mesh = Triangle();
    mesh.channels.resize(1);  // channel 0 only
    // Channel 0 is supported and holds one vertex here, so reading it would show up twice: as an
    // extra vector in the count and as a texture entry on every corner.
    mesh.channels[0] = {1, {{9, 9, 9}}, {TVFace{{0, 0, 0}}}};
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    ASSERT_NE(object, nullptr);

    const ObjectInfo o = Translate(object);
    EXPECT_EQ(Violations(), "");
    // The translation itself specifies normals on the mesh, so they are fetched after Translate.
    // Taking the count from the mesh keeps the test independent of how many distinct normals are
    // made.
    const MeshNormalSpec* normals = object->GetMesh().GetSpecifiedNormals();
    ASSERT_NE(normals, nullptr);
    ASSERT_EQ(o.vectorCount, 3u + normals->numNormals);
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(o.vectors[v].x, mesh.verts[v].x);
        EXPECT_EQ(o.vectors[v].y, mesh.verts[v].y);
    }
    ASSERT_EQ(o.vertexCount, 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(o.vertices[c].position, c);
        // Normal indices count from the start of the whole vector list, so the mesh's own index is
        // shifted by the three positions in front of it.
        EXPECT_EQ(o.vertices[c].normal, 3 + normals->GetNormalIndex(0, c));
        EXPECT_EQ(o.vertices[c].textureCount, 0u);
    }
    // The normal points along +Z for a counter-clockwise triangle in XY.
    const miVector& n = o.vectors[o.vertices[0].normal];
    EXPECT_NEAR(n.z, 1.0f, 1e-6f);
    EXPECT_EQ(standin::MapChannelReads(object->GetMesh(), 0), 0);
}

// The vector list is shared, so each channel needs the index at which its vectors start. The bases
// grow only by the supported channels: 3 positions, then 3 vectors for channel 1, then 2 for
// channel 3, which puts the normals at 8.
TEST_F(MeshTranslation, ChannelTableGivesEachChannelItsVectorBase) {
    MeshBuilder mesh = Triangle();
    mesh.channels.resize(5);
    mesh.channels[0] = {1, {{7, 7, 7}}, {TVFace{{0, 0, 0}}}};  // never read
    // The map face runs backwards, 2, 1, 0, so a translation that used the corner number in place
    // of the map face's index would fail.
    mesh.channels[1] = {1, {{0.1f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}}, {TVFace{{2, 1, 0}}}};
    mesh.channels[2] = {0, {}, {}};
    mesh.channels[3] = {1, {{0.5f, 0, 0}, {0.6f, 0, 0}}, {TVFace{{1, 0, 1}}}};
    mesh.channels[4] = {0, {}, {}};
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    ASSERT_NE(object, nullptr);

    const ObjectInfo o = Translate(object);
    EXPECT_EQ(Violations(), "");
    // Positions 0-2, channel 1 at 3-5, channel 3 at 6-7, normals from 8.
    constexpr int32_t kNormalBase = 8;
    const int normalCount = object->GetMesh().GetSpecifiedNormals()->numNormals;
    ASSERT_EQ(o.vectorCount, static_cast<size_t>(kNormalBase + normalCount));
    // Exact comparison is right here: the map vertices are copied into the list without
    // arithmetic.
    EXPECT_EQ(o.vectors[3].x, 0.1f);
    EXPECT_EQ(o.vectors[5].x, 0.3f);
    EXPECT_EQ(o.vectors[6].x, 0.5f);
    EXPECT_EQ(o.vectors[7].x, 0.6f);

    // One entry per channel 1-4 on every vertex; unsupported channels give
    // their base: the next supported channel's first vector, or the normal
    // base when none follows.
    const std::vector<std::vector<int32_t>> expected = {
        {3 + 2, 6, 6 + 1, kNormalBase},
        {3 + 1, 6, 6 + 0, kNormalBase},
        {3 + 0, 6, 6 + 1, kNormalBase},
    };
    // Corner 0 as an example: channel 1 has map index 2 and gives 3 + 2 = 5, channel 2 is
    // unsupported and gives 6, channel 3 has map index 1 and gives 6 + 1 = 7, and channel 4 gives
    // the normal base 8.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Textures(o, c), expected[c]) << "corner " << c;
        EXPECT_GE(o.vertices[c].normal, kNormalBase);
    }
    EXPECT_EQ(standin::MapChannelReads(object->GetMesh(), 0), 0);
}

TEST_F(MeshTranslation, SupportedChannelWithoutMapVerticesAddsNoVectors) {
    MeshBuilder mesh = Triangle();
    mesh.channels.resize(2);
    // The channel counts as supported although it has no map vertices, while its face still names
    // indices 0, 1 and 2.
    mesh.channels[1] = {1, {}, {TVFace{{0, 1, 2}}}};
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    ASSERT_NE(object, nullptr);

    const ObjectInfo o = Translate(object);
    const int normalCount = object->GetMesh().GetSpecifiedNormals()->numNormals;
    EXPECT_EQ(o.vectorCount, static_cast<size_t>(3 + normalCount));
    // The channel's base is 3, the same as the normal base because it adds nothing. Its entries
    // are still base plus map index, so the corners get 3, 4 and 5.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Textures(o, c), std::vector<int32_t>{3 + c});
}

// Corners are not merged: the two faces share mesh vertices 0 and 2, yet the object has 2 * 3 = 6
// renderer vertices. Only the vectors behind them are shared, through equal position indices.
TEST_F(MeshTranslation, EveryFaceGetsThreeVerticesOfItsOwn) {
    MeshBuilder mesh;
    mesh.verts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.faces = {MakeFace(0, 1, 2, 1, 0), MakeFace(0, 2, 3, 1, 0)};
    mesh.channels.resize(2);
    mesh.channels[1] = {
        1, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {TVFace{{0, 1, 2}}, TVFace{{0, 2, 3}}}};
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    ASSERT_NE(object, nullptr);

    const ObjectInfo o = Translate(object);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(o.vertexCount, 6u);
    const int32_t positions[] = {0, 1, 2, 0, 2, 3};
    for (int v = 0; v < 6; ++v) {
        EXPECT_EQ(o.vertices[v].position, positions[v]);
        // The map faces use the same indices as the mesh faces, and channel 1 starts after the 4
        // positions. The last vertex therefore has position 3 and texture vector 4 + 3 = 7.
        EXPECT_EQ(Textures(o, v), std::vector<int32_t>{4 + positions[v]});
    }
    ASSERT_EQ(o.polygonCount, 2u);
    for (int f = 0; f < 2; ++f) {
        const standin::ObjectPolygon& p = o.polygons[f];
        EXPECT_EQ(p.convex, 1);
        ASSERT_EQ(p.indexCount, 3u);
        // With vertices of its own, face f simply uses 3f, 3f + 1 and 3f + 2, so the second
        // polygon's indices are 3, 4 and 5.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(o.polygonIndices[p.firstIndex + c], 3 * f + c);
    }
}

TEST_F(MeshTranslation, ObjectIsAnonymousVisibleAndCastsShadows) {
    MeshBuilder mesh = Triangle();
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    const ObjectInfo o = Translate(object);
    EXPECT_EQ(o.name, nullptr);
    EXPECT_EQ(o.merge, 0.0);
    // The flags are read through the record pointer, so a missing record has to end the test here.
    ASSERT_NE(o.record, nullptr);
    EXPECT_EQ(o.record->visible, 1);
    EXPECT_EQ(o.record->shadow, 1);
    EXPECT_EQ(o.record->trace, 0);
}

TEST_F(MeshTranslation, MaterialIdsWrapOverTheCarriersList) {
    MeshBuilder mesh = Triangle();
    // All 16 bits count: 300 and 256 would wrap otherwise if cut to 8.
    const DWORD ids[] = {0, 3, 6, 4, 2, 65535, 300, 256};
    mesh.faces.clear();
    // All faces use the same three corners, so the material ID is the only thing in which the
    // polygons differ.
    for (DWORD id : ids) mesh.faces.push_back(MakeFace(0, 1, 2, 1, id));
    TriObject* object = standin::CreateMeshObject(mesh.Describe());

    const miTag materials[] = {standin::CreateMaterial("a"), standin::CreateMaterial("b"),
                               standin::CreateMaterial("c")};
    const miTag list = standin::CreateMaterialList(materials, 3);
    const ObjectInfo o = Translate(object, standin::CreateCarrierInstance(0, list, 3));
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(o.polygonCount, std::size(ids));
    for (size_t f = 0; f < std::size(ids); ++f) {
        // The ID is reduced modulo the list length: 4 gives 1, 65535 gives 0, 300 gives 0 and 256
        // gives 1. Cut to 8 bits, 300 would become 44 and give 2, and 256 would become 0 and give
        // 0, so these two IDs expose a narrowed type.
        EXPECT_EQ(o.polygons[f].material, materials[ids[f] % 3]) << "material ID " << ids[f];
    }
}

TEST_F(MeshTranslation, SingleMaterialCarrierGivesEveryPolygonThatMaterial) {
    MeshBuilder mesh = Triangle();
    // The second face has ID 5 and the first has ID 0, which shows that the ID has no influence
    // when the carrier holds one material.
    mesh.faces.push_back(MakeFace(0, 1, 2, 1, 5));
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    const miTag material = standin::CreateMaterial("only");
    const ObjectInfo o = Translate(object, standin::CreateCarrierInstance(0, material, 0));
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(o.polygonCount, 2u);
    EXPECT_EQ(o.polygons[0].material, material);
    EXPECT_EQ(o.polygons[1].material, material);
    // The single material is a tag, not a list: only the instance is read.
    EXPECT_EQ(standin::CallCount("mi_db_access"), 1u);
}

TEST_F(MeshTranslation, MeshWithoutFacesStillReadsTheMaterialList) {
    MeshBuilder mesh;
    mesh.verts = {{0, 0, 0}, {1, 0, 0}};
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    const miTag materials[] = {standin::CreateMaterial(nullptr)};
    const miTag carrier =
        standin::CreateCarrierInstance(0, standin::CreateMaterialList(materials, 1), 1);
    const ObjectInfo o = Translate(object, carrier);
    EXPECT_EQ(Violations(), "");
    // Only a lower bound is checked, as the two positions must be there while the number of
    // normals for a mesh without faces is left open.
    EXPECT_GE(o.vectorCount, 2u);
    EXPECT_EQ(o.vertexCount, 0u);
    EXPECT_EQ(o.polygonCount, 0u);
    // One access is for the instance and one for its material list. The list is read even though
    // no polygon needs a material from it.
    EXPECT_EQ(standin::CallCount("mi_db_access"), 2u);
}

// A source with no triangle mesh (a helper, or a node that evaluates to no
// object) makes exactly the renderer calls of a mesh without vertices or
// faces, with either kind of carrier.
TEST_F(MeshTranslation, SourceWithoutAMeshMakesTheCallsOfAnEmptyMesh) {
    using Calls = std::vector<std::string>;
    // Returns the names of the renderer calls made while one source is translated. It goes through
    // TranslateSource because the node's evaluation, including a null object, has to be part of
    // the path.
    const auto translate = [this](Object* object, miTag carrier) {
        Calls calls;
        INode* node = standin::CreateNode({0, 0, L"source", object});
        ScatterProxy record{};
        record.sourceNode = node;
        // The trace starts only after the node exists, so that setting up the scene adds nothing
        // to the list. The callback is a plain function pointer without captures, which is why the
        // list travels through the context argument.
        standin::SetCallTrace(
            [](void* context, const char*, const char* operation) {
                static_cast<Calls*>(context)->push_back(operation);
            },
            &calls);
        const miTag tag = TranslateSource(&record, &State(0, carrier));
        // The trace holds a pointer to the local list, so it has to be switched off before the
        // lambda returns.
        standin::SetCallTrace(nullptr, nullptr);
        EXPECT_NE(standin::ObjectWithTag(tag).tag, miNULLTAG);
        return calls;
    };
    const miTag material = standin::CreateMaterial(nullptr);
    const miTag carriers[] = {
        standin::CreateCarrierInstance(0, material, 0),
        standin::CreateCarrierInstance(0, standin::CreateMaterialList(&material, 1), 1)};
    for (const miTag carrier : carriers) {
        MeshBuilder empty;
        const Calls expected = translate(standin::CreateMeshObject(empty.Describe()), carrier);
        // Without this check, two empty recordings would compare equal and the test would prove
        // nothing.
        ASSERT_FALSE(expected.empty());
        Object* helper = standin::CreateHelperObject();
        EXPECT_EQ(translate(helper, carrier), expected) << "helper";
        // The helper was asked once for a triangle mesh, so the outcome comes from a conversion
        // that gave nothing and not from skipping the object.
        EXPECT_EQ(standin::ObjectConversions(helper).requests, 1);
        EXPECT_EQ(translate(nullptr, carrier), expected) << "no object";
    }
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(standin::SceneObjectDeleteRequests(), 0);
}

TEST_F(MeshTranslation, ConvertedMeshIsDeletedAndNativeMeshIsNot) {
    Object* sphere =
        standin::CreateProceduralObject({standin::ProceduralShape::kSphere, 8, 1.0f, 0, 0});
    ASSERT_NE(sphere, nullptr);
    const ObjectInfo o = Translate(sphere);
    EXPECT_EQ(Violations(), "");
    EXPECT_GT(o.polygonCount, 0u);
    EXPECT_EQ(standin::ConversionCount(), 1);
    // The sphere has no mesh of its own, so the translation gets a temporary converted object.
    // None may be left alive once the translation has returned.
    EXPECT_EQ(standin::LiveConvertedObjectCount(), 0);

    MeshBuilder mesh = Triangle();
    TriObject* native = standin::CreateMeshObject(mesh.Describe());
    Translate(native);
    EXPECT_EQ(standin::SceneObjectDeleteRequests(), 0);
    // The native object is asked for a triangle mesh just as the sphere was, so the request alone
    // must not decide whether something is deleted. Deleting here would destroy an object that the
    // scene still owns.
    EXPECT_EQ(standin::ObjectConversions(native).requests, 1);
    // The native mesh keeps the specified normals the translation gave it.
    EXPECT_NE(native->GetMesh().GetSpecifiedNormals(), nullptr);
}

TEST_F(MeshTranslation, ChannelsFromOneHundredOnAreLeftOut) {
    MeshBuilder mesh = Triangle();
    mesh.channels.resize(120);
    for (size_t k = 1; k < mesh.channels.size(); ++k) {
        // Every channel has a single vertex whose x is the channel number, so a vector found in
        // the list tells which channel it came from.
        mesh.channels[k] = {1, {{static_cast<float>(k), 0, 0}}, {TVFace{{0, 0, 0}}}};
    }
    TriObject* object = standin::CreateMeshObject(mesh.Describe());
    ASSERT_NE(object, nullptr);
    const ObjectInfo o = Translate(object);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(o.vertexCount, 3u);
    const std::vector<int32_t> entries = Textures(o, 0);
    // Channels 1 to 99 give 99 entries. Channel k has its one vector at 3 + (k - 1), so channel 99
    // is at 101, where x must be 99.
    ASSERT_EQ(entries.size(), 99u);
    EXPECT_EQ(entries.front(), 3);
    EXPECT_EQ(entries.back(), 3 + 98);
    EXPECT_EQ(o.vectors[3 + 98].x, 99.0f);
    // Channels past the limit must not even be read, which the entry count alone would not show.
    EXPECT_EQ(standin::MapChannelReads(object->GetMesh(), 100), 0);
}

TEST_F(MeshTranslation, SpiderTranslatesWithoutViolation) {
#if !FERNFALL_HOST_READS_MESH_FILES
    // GTEST_SKIP returns from the test, so the rest is still compiled in such a build but does not
    // run.
    GTEST_SKIP() << "this build reads no mesh files (built without assimp)";
#endif
    TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
    ASSERT_NE(spider, nullptr) << standin::LastHostError();
    const Mesh& mesh = spider->GetMesh();
    const ObjectInfo o = Translate(spider);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(o.vertexCount, 3u * mesh.numFaces);
    EXPECT_EQ(o.polygonCount, static_cast<size_t>(mesh.numFaces));
    const int normalCount = spider->GetMesh().GetSpecifiedNormals()->numNormals;
    // The list holds the positions, the map vertices of channel 1 and the normals, so in this file
    // channel 1 is the only one that contributes vectors.
    EXPECT_EQ(
        o.vectorCount,
        static_cast<size_t>(mesh.numVerts + spider->GetMesh().getNumMapVerts(1) + normalCount));
}

}  // namespace
}  // namespace fernfall::testing
