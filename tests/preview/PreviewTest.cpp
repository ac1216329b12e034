// The preview picture against what the database says: the same scene through
// instances and baked into world space, each copy's pixel against the colour
// its shader gives its instance, proxy files where their copies stand, and
// the same bytes whatever the thread count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <tbb/task_arena.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "preview/Preview.h"
#include "tests/preview/PreviewFixture.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using preview::Lighting;
using preview::Picture;
using preview::PreviewScene;
using preview::RenderSettings;

// Render and the PixelOf calls that go with it have to agree on this size, because tests turn a
// pixel into an index with py * kWidth + px. At 240 by 160 the frame is 1.5 times as wide as high,
// so the horizontal half-angle's tangent is 1.5 times the vertical one.
constexpr int kWidth = 240, kHeight = 160;

class Preview : public PreviewFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base set-up returns from that function alone, so the folder below
        // is still made. GoogleTest then skips the test body but runs TearDown, which removes the
        // folder again.
        PreviewFixture::SetUp();
        // One folder per test and process: two runs of the suite at once
        // must not write into each other's folder.
        directory_ = fs::temp_directory_path() /
                     ("fernfall-preview-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "-" + std::to_string(getpid()));
        // Files left under the same name by a process that ended before its TearDown would
        // otherwise still be here, and BadInputWritesNothingAndSaysWhy checks that the folder is
        // empty.
        fs::remove_all(directory_);
        // The name of a parameterised test contains a slash, as in
        // IsLeftOutAndCounted/GlobalToLocalThatFlattens, so the path can be two new levels deep.
        // This call makes both.
        fs::create_directories(directory_);
    }
    void TearDown() override {
        fs::remove_all(directory_);
        PreviewFixture::TearDown();
    }

    // Settings not assigned here keep the defaults of RenderSettings. The tests pass 1 for a
    // single thread and 0 for all of them.
    static Picture Render(const PreviewScene& scene, const preview::Camera& camera,
                          Lighting lighting, int threads = 0) {
        RenderSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.camera = camera;
        settings.lighting = lighting;
        settings.threads = threads;
        return preview::RenderPicture(scene, settings);
    }

    // A file that cannot be opened reads as an empty string, and two such strings compare equal,
    // so callers check the result of the render that wrote the file before comparing bytes.
    static std::string ReadBytes(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    fs::path directory_;
};

// The vectors of an object baked into world space through an instance's
// placement: positions by local_to_global, normals by the inverse transpose.
struct BakedObject {
    // One pool holds positions, normals and texture vectors alike, and vertices and textures refer
    // to it by index. Baking overwrites entries in place, so those indices stay valid.
    std::vector<miVector> vectors;
    std::vector<standin::ObjectVertex> vertices;
    std::vector<standin::ObjectTexture> textures;
    std::vector<standin::ObjectPolygon> polygons;
    std::vector<int32_t> indices;
};

BakedObject Bake(const standin::ObjectInfo& o, const miInstance& instance) {
    BakedObject b;
    b.vectors.assign(o.vectors, o.vectors + o.vectorCount);
    b.vertices.assign(o.vertices, o.vertices + o.vertexCount);
    b.textures.assign(o.textures, o.textures + o.textureCount);
    b.polygons.assign(o.polygons, o.polygons + o.polygonCount);
    b.indices.assign(o.polygonIndices, o.polygonIndices + o.polygonIndexCount);
    const miScalar* m = instance.tf.local_to_global;
    const miScalar* g = instance.tf.global_to_local;
    // Vertices share vectors, so the sets pick out each index once. The method needs positions and
    // normals to have entries of their own: an index used as both would end up holding the normal,
    // since that loop runs second.
    std::set<int32_t> positions, normals;
    for (const auto& v : b.vertices) {
        positions.insert(v.position);
        // A negative index means the vertex has no normal, and AddBaked applies the same test when
        // it writes the vertices out.
        if (v.normal >= 0) normals.insert(v.normal);
    }
    for (int32_t i : positions) {
        const miVector p = o.vectors[i];
        // A point is a row vector multiplied from the left, with the translation in elements 12 to
        // 14. With m[0] = 0.6, m[12] = -7 and no turn, a point at x = 1 lands at 0.6 - 7 = -6.4.
        b.vectors[i] = {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12],
                        p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
                        p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
    }
    for (int32_t i : normals) {
        const miVector n = o.vectors[i];
        // Each component takes a row of the inverse, which amounts to multiplying by its transpose
        // and keeps the normal perpendicular to the surface even under uneven scaling. The
        // translation is left out, since a direction has no place.
        miVector w{g[0] * n.x + g[1] * n.y + g[2] * n.z, g[4] * n.x + g[5] * n.y + g[6] * n.z,
                   g[8] * n.x + g[9] * n.y + g[10] * n.z};
        // The inverse of a copy scaled by 0.5 doubles the normal's length, so it is brought back
        // to 1. This needs a normal that is not zero.
        const float length = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
        b.vectors[i] = {w.x / length, w.y / length, w.z / length};
    }
    return b;
}

// The baked object as a polygon object through the scene-building calls,
// shown by an instance that leaves it where it is.
miTag AddBaked(const BakedObject& b, miTag material, int index, miTag* group) {
    // The calls build on one another: vertices refer to vectors by index, polygons refer to
    // vertices, and mi_api_object_end gives the tag that the instance needs. They therefore have
    // to stay in this order.
    mi_api_object_begin(nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    // The whole pool is added in its original order, including entries no vertex uses, so that the
    // indices stored in vertices and textures still point at the right vectors.
    for (const miVector& v : b.vectors) mi_api_vector_xyz_add(&v);
    for (const auto& v : b.vertices) {
        mi_api_vertex_add(v.position);
        // The normal and the texture calls apply to the vertex added last, so they must follow its
        // mi_api_vertex_add before the next vertex begins.
        if (v.normal >= 0) mi_api_vertex_normal_add(v.normal);
        for (uint32_t t = 0; t < v.textureCount; ++t) {
            const standin::ObjectTexture& tex = b.textures[v.firstTexture + t];
            mi_api_vertex_tex_add(tex.vector, tex.bumpU, tex.bumpV);
        }
    }
    for (const auto& p : b.polygons) {
        // The polygon's stored material tag belongs to the database the object was read from,
        // which has been reset by now. A polygon that had a material gets the new one, and one
        // that had none keeps 0.
        mi_api_poly_begin_tag(p.convex, p.material != 0 ? material : 0);
        for (uint32_t k = 0; k < p.indexCount; ++k)
            mi_api_poly_index_add(b.indices[p.firstIndex + k]);
        mi_api_poly_end();
    }
    mi_api_object_group_end();
    const miTag object = mi_api_object_end();
    const std::string name = "Baked " + std::to_string(index);
    // The local string ends with this function, so the name is copied with mental ray's own
    // allocator before it is handed to the scene-building call.
    mi_api_instance_begin(mi_mem_int_strdup(__FILE__, __LINE__, name.c_str()));
    const miTag instance = mi_api_instance_end(nullptr, object, 0);
    // The caller starts with a group tag of 0 and passes the same variable for each copy. The
    // first call fills it in and later ones add to that group, so all the baked copies end in one
    // result.
    mi_geoshader_add_result(group, instance);
    return instance;
}

TEST_F(Preview, InstancedAndFlattenedAgree) {
    INode* box = Box(2.0f);
    INode* sphere = Sphere(1.0f);
    std::vector<CopyPlacement> copies;
    // Four columns 4.5 apart and three rows 4 apart. Copy 5 is a box at x = 1 * 4.5 - 7 = -2.5, y
    // = 0, z = 1, with scale 0.75 and a turn of 2 radians. The largest box has an edge of 2.1 and
    // a diagonal just under 3, so no two copies touch.
    for (int i = 0; i < 12; ++i)
        copies.push_back({i % 3 == 0 ? sphere : box, float(i % 4) * 4.5f - 7.0f,
                          float(i / 4) * 4.0f - 4.0f, 1.0f + 0.1f * float(i % 5),
                          0.6f + 0.15f * float(i % 4), 0.4f * float(i)});
    // The same call is used again for the flattened scene, so both pictures are shaded with
    // identical parameters and any difference comes from the geometry.
    const ColorMixCall call = MixCall(false);
    Scatter(copies, TextureMaterial(call));
    ASSERT_EQ(Violations(), "");

    std::string error;
    PreviewScene instanced;
    ASSERT_TRUE(instanced.Build({}, &error)) << error;
    ASSERT_EQ(instanced.Counts().instances, 12);
    // Eight boxes and four spheres are placed, but they share two objects, and a shared object
    // must be built once.
    ASSERT_EQ(instanced.Counts().prototypes, 2);
    // The flattened scene is seen through this camera too. Framed on its own it could get another
    // one, because the world box of a baked, turned object can be tighter than the turned box of
    // its prototype.
    const preview::Camera camera = preview::FramingCamera(instanced, kWidth, kHeight);
    const Lighting modes[] = {Lighting::kAlbedo, Lighting::kSunAndSky};
    std::vector<Picture> viaInstances;
    for (Lighting mode : modes) viaInstances.push_back(Render(instanced, camera, mode));
    std::map<miTag, int> copyOfTag;
    std::vector<BakedObject> baked;
    for (size_t i = 0; i < copies.size(); ++i) {
        const standin::InstanceInfo info = standin::InstanceAt(i);
        copyOfTag[info.tag] = int(i);
        // InstanceAt and ObjectWithTag hand out pointers into the renderer's database, so the
        // objects have to be copied out by Bake before the reset below.
        baked.push_back(Bake(standin::ObjectWithTag(info.item), *info.record));
    }

    // The same copies, every one its own world-space object.
    standin::ResetRenderer();
    // The reset also dropped the first material and its shader call, so both are made anew.
    const miTag material = TextureMaterial(call);
    std::map<miTag, int> bakedCopyOfTag;
    miTag group = 0;
    for (size_t i = 0; i < baked.size(); ++i) {
        const miTag instance = AddBaked(baked[i], material, int(i), &group);
        bakedCopyOfTag[instance] = int(i);
        // Scatter gave instance i this same user data. Without it here the shader would have other
        // input for the flattened copies and the colours could not be compared.
        const InstanceColorData data = InstanceColour(i);
        ASSERT_NE(standin::AttachUserData(instance, &data, sizeof data), 0u);
    }
    ASSERT_EQ(Violations(), "");
    PreviewScene flattened;
    ASSERT_TRUE(flattened.Build({}, &error)) << error;
    ASSERT_EQ(flattened.Counts().instances, 12);

    for (size_t m = 0; m < std::size(modes); ++m) {
        SCOPED_TRACE(m == 0 ? "albedo" : "sun and sky");
        const Picture viaBaked = Render(flattened, camera, modes[m]);
        const Picture& viaInstance = viaInstances[m];
        int maskDifferences = 0, colourDifferences = 0, hits = 0;
        std::set<int> copiesSeen;
        for (size_t p = 0; p < viaBaked.hitInstance.size(); ++p) {
            const miTag a = viaInstance.hitInstance[p], b = viaBaked.hitInstance[p];
            // The two databases give their instances unrelated tags, so both are translated to the
            // copy's number, with -1 for the background. The at() call throws on a tag neither map
            // knows, where operator[] would quietly turn it into copy 0.
            const int copyA = a != 0 ? copyOfTag.at(a) : -1;
            const int copyB = b != 0 ? bakedCopyOfTag.at(b) : -1;
            // A pixel that shows different copies counts as one mask difference and is not
            // compared by colour as well, or a grazed edge would be charged twice.
            if (copyA != copyB) {
                ++maskDifferences;
                continue;
            }
            if (copyA >= 0) ++hits, copiesSeen.insert(copyA);
            // One step out of 255 is allowed per channel for rounding. Channels are counted one by
            // one, so a single wrong pixel can use up the whole allowance of three.
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(viaInstance.rgb[3 * p + c]) - int(viaBaked.rgb[3 * p + c])) > 1)
                    ++colourDifferences;
        }
        EXPECT_EQ(copiesSeen.size(), copies.size()) << "every copy is in the picture";
        // A twentieth of the frame is 1920 pixels. This keeps the comparisons from passing on a
        // picture that is nearly all background.
        EXPECT_GT(hits, kWidth * kHeight / 20);
        // Rays that graze an edge may fall either way of it when the
        // triangle is tested in another space: a handful of pixels at most.
        EXPECT_LE(maskDifferences, 3);
        EXPECT_LE(colourDifferences, 3);
    }
}

struct ColourCase {
    const char* name;
    enum { kInstanceColour, kBlend, kNoShader, kNotANumber } surface;
};

// A shader may answer anything; this one answers what no byte can hold.
miBoolean NotANumber(void* result, miState*, void*) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    *static_cast<miColor*>(result) = {nan, nan, nan, nan};
    // The shader reports success, so the renderer has to deal with the value itself and cannot
    // take the call as failed.
    return miTRUE;
}

class CopyColour : public Preview, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(CopyColour, APixelAtACopysCentreShowsTheColourOfItsInstance) {
    const ColourCase& c = GetParam();
    INode* box = Box(2.0f);
    std::vector<CopyPlacement> copies;
    // The boxes stand at x = -10, -6, -2, 2, 6 and 10. With an edge of 2 and a slight turn they
    // leave gaps, so the ray towards one box's centre meets no other box first.
    for (int i = 0; i < 6; ++i)
        copies.push_back({box, float(i) * 4.0f - 10.0f, 0.0f, 1.0f, 1.0f, 0.3f});
    const ColorMixCall call = MixCall(c.surface == ColourCase::kInstanceColour);
    // A bare material is the kNoShader case as it stands. The two cases that use the library's
    // texture replace it, and kNotANumber adds its own shader to it below.
    miTag material = standin::CreateMaterial(nullptr);
    if (c.surface == ColourCase::kInstanceColour || c.surface == ColourCase::kBlend)
        material = TextureMaterial(call);
    if (c.surface == ColourCase::kNotANumber) {
        ASSERT_TRUE(standin::SetMaterialShader(material,
                                               standin::CreateShaderCall(&NotANumber, nullptr, 0)));
    }
    Scatter(copies, material);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    const preview::Camera camera{{0.0f, -24.0f, 9.0f}, {0.0f, 0.0f, 1.0f}, 40.0f};
    const Picture picture = Render(scene, camera, Lighting::kAlbedo);
    const miTag shader = standin::MaterialWithTag(material).shader;
    std::set<std::array<int, 3>> distinct;
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE("copy " + std::to_string(i));
        const float centre[3] = {copies[i].x, copies[i].y, copies[i].z};
        int px, py;
        ASSERT_TRUE(PixelOf(camera, kWidth, kHeight, centre, &px, &py));
        // Pixels are stored row by row from the top left. The last copy, at x = 10, is about 25.3
        // away along the view, which puts it at 0.724 of the half width and so in column 206. In
        // row 80 that gives index 80 * 240 + 206 = 19406.
        const size_t p = size_t(py) * kWidth + size_t(px);
        const miTag instance = standin::InstanceAt(i).tag;
        // Checked before the colour, so that a copy in the wrong place is reported as such and not
        // as a wrong shade.
        ASSERT_EQ(picture.hitInstance[p], instance);

        miColor expected{0.6f, 0.6f, 0.6f, 1.0f};  // the plain grey of a surface with no shader
        if (c.surface == ColourCase::kInstanceColour) {
            const InstanceColorData data = InstanceColour(i);
            expected = {data.red, data.green, data.blue, 1.0f};
        } else if (c.surface == ColourCase::kBlend) {
            // The shader run on its own for this instance, as a renderer would.
            miState state{};
            // The instance is the one thing set in the state, so the expected colour rests on the
            // shader's parameters and this instance's data, with nothing of the ray or the hit in
            // it.
            state.instance = instance;
            ASSERT_EQ(mi_call_shader(&expected, miSHADER_TEXTURE, &state, shader), miTRUE);
        } else if (c.surface == ColourCase::kNotANumber) {
            expected = {0.0f, 0.0f, 0.0f, 1.0f};  // shown as black
        }
        const std::array<int, 3> shown{picture.rgb[3 * p], picture.rgb[3 * p + 1],
                                       picture.rgb[3 * p + 2]};
        // Each channel is clamped, scaled to 255 and rounded. Copy 1 has the user colour 0.4, 4/6,
        // 1, which must show as 102, 170, 255. No exposure or gamma curve is allowed for, so the
        // albedo picture has to hold the plain values.
        const std::array<int, 3> wanted{int(std::lround(std::clamp(expected.r, 0.0f, 1.0f) * 255)),
                                        int(std::lround(std::clamp(expected.g, 0.0f, 1.0f) * 255)),
                                        int(std::lround(std::clamp(expected.b, 0.0f, 1.0f) * 255))};
        EXPECT_EQ(shown, wanted);
        distinct.insert(shown);
    }
    if (c.surface == ColourCase::kInstanceColour || c.surface == ColourCase::kBlend) {
        // Three of six is enough to rule out one colour for all copies, and it leaves room for the
        // blend to give several copies the same one.
        EXPECT_GE(distinct.size(), 3u) << "copies take colours of their own";
        EXPECT_GT(standin::QueryCount(miQ_INST_DATA), 0u);
    }
    EXPECT_EQ(Violations(), "");
}

// GoogleTest builds the test names from the name field, so each must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Surfaces, CopyColour,
                         ::testing::Values(ColourCase{"InstanceColour",
                                                      ColourCase::kInstanceColour},
                                           ColourCase{"Blend", ColourCase::kBlend},
                                           ColourCase{"NoShader", ColourCase::kNoShader},
                                           ColourCase{"NotANumber", ColourCase::kNotANumber}),
                         [](const auto& info) { return std::string(info.param.name); });

// A checker over map channel 1 of a turned and scaled plane: each square's
// centre, found in world space through the copy's placement, shows the
// colour its parity gives, so the state carried the interpolated texture
// coordinates of the hit.
TEST_F(Preview, TextureCoordinatesReachTheShaderThroughTheState) {
    INode* plane = Source(
        standin::CreateProceduralObject({standin::ProceduralShape::kPlane, 3, 10.0f, 10.0f, 0.0f}),
        L"Plane");
    const CopyPlacement copy{plane, 1.0f, -2.0f, 0.5f, 1.5f, 0.5f};
    standin::CheckerParameters checker{};
    // Even squares are pure red and odd ones pure blue, so the red and blue bytes of a pixel are
    // enough to tell which kind was hit.
    checker.even = {1, 0, 0, 1};
    checker.odd = {0, 0, 1, 1};
    // Texture coordinates run from 0 to 1 over the plane, so a scale of 4 gives four squares each
    // way, the sixteen that the loops below visit.
    checker.scale = 4;
    const miTag material = standin::CreateMaterial(nullptr);
    ASSERT_TRUE(standin::SetMaterialShader(material, standin::CreateCheckerShader(checker)));
    Scatter({copy}, material);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    // The camera stands 4 units to the side of its target instead of straight above it. PixelOf
    // finds its right-hand direction from the horizontal part of the view, and dividing by that
    // length needs it to be more than zero.
    const preview::Camera camera{{1.0f, -6.0f, 30.0f}, {1.0f, -2.0f, 0.0f}, 45.0f};
    const Picture picture = Render(scene, camera, Lighting::kAlbedo);
    const float c = std::cos(copy.turn) * copy.scale, s = std::sin(copy.turn) * copy.scale;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE("square " + std::to_string(i) + ", " + std::to_string(j));
            // The plane spans -5..5 with u = x / 10 + 0.5, v = y / 10 + 0.5.
            const float x = ((float(i) + 0.5f) / 4 - 0.5f) * 10,
                        y = ((float(j) + 0.5f) / 4 - 0.5f) * 10;
            // The same turn, scale and move that Scatter writes into the record. Square 0, 0 has
            // its centre at x = y = (0.125 - 0.5) * 10 = -3.75 on the plane, which lands near
            // (-1.24, -9.63) in the world.
            const float world[3] = {x * c - y * s + copy.x, x * s + y * c + copy.y, copy.z};
            int px, py;
            ASSERT_TRUE(PixelOf(camera, kWidth, kHeight, world, &px, &py));
            const size_t p = size_t(py) * kWidth + size_t(px);
            ASSERT_EQ(picture.hitInstance[p], standin::InstanceAt(0).tag);
            // Neighbouring squares differ by one in i or in j, so the parity of the sum alternates
            // in both directions. Swapped or mirrored coordinates keep this parity on a 4 by 4
            // board only in part, since mirroring one axis turns i into 3 - i and flips it.
            const bool odd = (i + j) % 2 == 1;
            EXPECT_EQ(picture.rgb[3 * p + 0], odd ? 0 : 255);
            EXPECT_EQ(picture.rgb[3 * p + 2], odd ? 255 : 0);
        }
    EXPECT_EQ(Violations(), "");
}

TEST_F(Preview, ASourceWithoutFacesGivesEmptyCopies) {
    TriObject* empty = standin::CreateMeshObject({0, 0, nullptr, nullptr, 0, 0, nullptr});
    ASSERT_NE(empty, nullptr) << standin::LastHostError();
    INode* nothing = Source(empty, L"Nothing");
    INode* box = Box(2.0f);
    Scatter({{nothing, -3.0f, 0.0f, 1.0f}, {box, 3.0f, 0.0f, 1.0f}},
            standin::CreateMaterial(nullptr));
    // The source without faces still becomes an object in the database, so the build really has to
    // handle an empty one.
    ASSERT_EQ(standin::ObjectCount(), 2u);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    EXPECT_EQ(scene.Counts().instances, 2);
    const Picture picture =
        Render(scene, preview::FramingCamera(scene, kWidth, kHeight), Lighting::kAlbedo);
    std::set<miTag> seen(picture.hitInstance.begin(), picture.hitInstance.end());
    // Instance 0 is the empty copy, counted above but hit by no ray, while 0 stands for the
    // background. The box must be there too, which would fail if the copy without extent spoiled
    // the framing.
    EXPECT_EQ(seen, (std::set<miTag>{0, standin::InstanceAt(1).tag}));
}

// The default camera: every corner of every copy's box inside the frame, and
// the frame not much larger than it needs to be.
TEST_F(Preview, TheDefaultCameraFramesEveryInstanceClosely) {
    INode* box = Box(1.0f);
    std::vector<CopyPlacement> copies;
    // Twenty small boxes run from x = 0 to 57 with y stepping through 0, 2 and 4. The large copy
    // added next stretches the scene to the other side, so the middle of the row is not the middle
    // of the picture.
    for (int i = 0; i < 20; ++i)
        copies.push_back({box, float(i) * 3.0f, float(i % 3) * 2.0f, 0.5f, 1.0f, 0.3f * float(i)});
    copies.push_back({box, -20.0f, 30.0f, 6.0f, 4.0f, 0.0f});  // a large one off to the side
    Scatter(copies, standin::CreateMaterial(nullptr));
    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    // A wide and a tall frame make different directions the tight one. Nine tenths means 216 by
    // 144 pixels in the first and 90 by 270 in the second, and reaching one of the two is enough.
    for (const auto& [width, height] : {std::pair{240, 160}, std::pair{100, 300}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const preview::Camera camera = preview::FramingCamera(scene, width, height);
        // The limits start inside out, so the first corner sets all four. If none were visited,
        // right - left would be negative and the closeness check would fail.
        int left = width, right = -1, top = height, bottom = -1;
        int placed = 0;
        scene.ForEachPlaced(
            0, standin::InstanceCount(), [&](const RTCBounds& b, const miScalar* m) {
                ++placed;
                // The three bits of the number choose the upper or lower bound of x, y and z.
                // Corner 5 is upper x, lower y, upper z.
                for (int corner = 0; corner < 8; ++corner) {
                    const float p[3] = {corner & 1 ? b.upper_x : b.lower_x,
                                        corner & 2 ? b.upper_y : b.lower_y,
                                        corner & 4 ? b.upper_z : b.lower_z};
                    float world[3];
                    for (int k = 0; k < 3; ++k)
                        world[k] = p[0] * m[k] + p[1] * m[4 + k] + p[2] * m[8 + k] + m[12 + k];
                    int px, py;
                    // Inside the lambda a failed assertion ends this copy's visit alone, and the
                    // remaining copies are still checked. The number in the message counts from 1.
                    ASSERT_TRUE(PixelOf(camera, width, height, world, &px, &py))
                        << "copy " << placed;
                    left = std::min(left, px), right = std::max(right, px);
                    top = std::min(top, py), bottom = std::max(bottom, py);
                }
            });
        // Proves that the corner checks ran for all 21 copies, since a callback that is never
        // called would raise no failure of its own.
        EXPECT_EQ(placed, int(copies.size()));
        // The tighter direction fills at least nine tenths of the frame.
        EXPECT_TRUE(right - left >= 0.9 * width || bottom - top >= 0.9 * height)
            << left << ".." << right << " x " << top << ".." << bottom;
    }
}

// An instance's `visible` and `shadow` flags: one that is not visible is
// never hit by a camera ray but still darkens the ground; one that casts no
// shadow is seen but darkens nothing.
TEST_F(Preview, AnInstanceIsSeenAndCastsShadowsAsItsFlagsSay) {
    Scatter({{Box(2.0f), -3.0f, 0.0f, 1.0f}}, standin::CreateMaterial(nullptr));
    const miTag box = standin::InstanceAt(0).item;
    // A second instance of the same box, made here so its flags can be set.
    miInstance* other = mi_api_instance_begin(mi_mem_int_strdup(__FILE__, __LINE__, "Other"));
    ASSERT_NE(other, nullptr);
    // A move by (3, 0, 1) and its inverse are written by hand. The two matrices must agree,
    // because boxes are placed through the one and rays reach the object through the other.
    other->tf.local_to_global[12] = 3.0f;
    other->tf.local_to_global[14] = 1.0f;
    other->tf.global_to_local[12] = -3.0f;
    other->tf.global_to_local[14] = -1.0f;
    const miTag tag = mi_api_instance_end(nullptr, box, 0);
    miTag group = 0;
    ASSERT_EQ(mi_geoshader_add_result(&group, tag), miTRUE);
    // Its flags are set in the stored record, which mi_db_access hands out.
    other = static_cast<miInstance*>(mi_db_access(tag));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Violations(), "");

    const preview::Camera camera{{0.0f, -14.0f, 9.0f}, {0.0f, 0.0f, 0.0f}, 45.0f};
    // The flags are written before the build, since a scene takes its copy of the record then.
    // Each call therefore builds a scene of its own from the same database.
    const auto render = [&](bool visible, bool shadow) {
        other->visible = visible ? 1 : 0;
        other->shadow = shadow ? 1 : 0;
        std::string error;
        PreviewScene scene;
        EXPECT_TRUE(scene.Build({}, &error)) << error;
        return Render(scene, camera, Lighting::kSunAndSky);
    };
    // All four pictures share camera and geometry, so any two of them differ through the flags
    // alone.
    const Picture both = render(true, true), unseen = render(false, true),
                  shadowless = render(true, false), neither = render(false, false);
    const auto count = [&](const Picture& p) {
        return std::count(p.hitInstance.begin(), p.hitInstance.end(), tag);
    };
    EXPECT_GT(count(both), 100);
    // The shadow flag must not change which pixels the instance covers, so the counts are equal
    // and not merely close.
    EXPECT_EQ(count(shadowless), count(both));
    EXPECT_EQ(count(unseen), 0);
    EXPECT_EQ(count(neither), 0);
    // Against the same pixels without the shadow: darker (in every channel)
    // or the same, and darker somewhere.
    const auto darkens = [](const Picture& with, const Picture& without) {
        // Counts the pixels that got darker, each once however many channels changed. It returns
        // -1 as soon as the pictures show different instances at a pixel or a channel is brighter,
        // and that fails the comparisons with 50 below.
        int darker = 0;
        for (size_t p = 0; p < with.hitInstance.size(); ++p) {
            if (with.hitInstance[p] != without.hitInstance[p]) return -1;
            bool anyDarker = false;
            for (int c = 0; c < 3; ++c) {
                if (with.rgb[3 * p + c] > without.rgb[3 * p + c]) return -1;
                anyDarker |= with.rgb[3 * p + c] < without.rgb[3 * p + c];
            }
            darker += anyDarker;
        }
        return darker;
    };
    // The instance is invisible in both pictures, so what it covers cannot account for the
    // difference. The pair after this one is the same check with the instance visible in both.
    EXPECT_GT(darkens(unseen, neither), 50) << "an unseen instance still casts its shadow";
    EXPECT_GT(darkens(both, shadowless), 50) << "a shadowless instance casts none";
}

// The scene copies what it needs from a record when it is built; a record
// changed afterwards (as the next frame's build would) does not reach the
// picture of this one.
TEST_F(Preview, ARecordChangedAfterTheBuildLeavesThePictureAsItWas) {
    Scatter({{Sphere(1.5f), -3.0f, 0.0f, 1.5f}, {Sphere(1.5f), 3.0f, 0.0f, 1.5f}},
            standin::CreateMaterial(nullptr));
    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    const preview::Camera camera{{0.0f, -14.0f, 9.0f}, {0.0f, 0.0f, 0.0f}, 45.0f};
    const Picture before = Render(scene, camera, Lighting::kSunAndSky);

    const miTag tag = standin::InstanceAt(1).tag;
    auto* record = static_cast<miInstance*>(mi_db_access(tag));
    ASSERT_NE(record, nullptr);
    // Turned a quarter about X and hidden: its normals and its flags would
    // both show if the scene still read the record.
    const miMatrix turned = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, -3, 0, 0, 1};
    std::memcpy(record->tf.global_to_local, turned, sizeof turned);
    record->visible = 0;
    record->shadow = 0;
    const Picture after = Render(scene, camera, Lighting::kSunAndSky);
    EXPECT_GT(std::count(after.hitInstance.begin(), after.hitInstance.end(), tag), 100);
    EXPECT_EQ(after.hitInstance, before.hitInstance);
    EXPECT_EQ(after.rgb, before.rgb);

    // Built again, the scene sees the change.
    PreviewScene rebuilt;
    ASSERT_TRUE(rebuilt.Build({}, &error)) << error;
    const Picture changed = Render(rebuilt, camera, Lighting::kSunAndSky);
    // The mirror of the check above: without it the test would also pass if the changed flags had
    // no effect on any build.
    EXPECT_EQ(std::count(changed.hitInstance.begin(), changed.hitInstance.end(), tag), 0);
}

// Copies that stand in the same place meet every ray at the same distance:
// the pixel goes to the one placed first, on any number of threads, however
// the tree over the copies came out. Enough copies that the database is read
// in more than one chunk, and the framing folds more than one range.
TEST_F(Preview, OfCopiesInTheSamePlaceThePixelShowsTheOnePlacedFirst) {
    INode* box = Box(1.0f);
    constexpr int kPlaces = 20000;
    std::vector<CopyPlacement> copies;
    // The second round repeats the first exactly, so copy i + 20000 stands in copy i. Places are
    // 1.5 apart and the largest box, scaled by 0.89, has a diagonal of 1.26, so the twins are the
    // only copies that overlap.
    for (int twice = 0; twice < 2; ++twice)
        for (int i = 0; i < kPlaces; ++i)
            copies.push_back({box, float(i % 200) * 1.5f, float(i / 200) * 1.5f, 0.5f,
                              0.4f + 0.01f * float(i % 50), 0.1f * float(i)});
    // Colour comes from the user data here, and twins differ in it: red steps through (i * 37) %
    // 11, and 20000 copies further on it is shifted by 8 of those 11 steps. A pixel that goes to
    // the wrong twin thus changes the picture's bytes as well.
    Scatter(copies, TextureMaterial(MixCall(true)));
    std::map<miTag, int> copyOfTag;
    for (size_t i = 0; i < copies.size(); ++i) copyOfTag[standin::InstanceAt(i).tag] = int(i);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    ASSERT_EQ(scene.Counts().instances, 2 * kPlaces);
    const preview::Camera camera = preview::FramingCamera(scene, kWidth, kHeight);
    std::vector<Picture> pictures;
    for (int threads : {1, 0}) {
        pictures.push_back(Render(scene, camera, Lighting::kAlbedo, threads));
        int hits = 0, seconds = 0;
        for (miTag hit : pictures.back().hitInstance) {
            if (hit == 0) continue;
            ++hits;
            // Copies of the second round have numbers from kPlaces up, so this counts the pixels
            // that went to the later twin. Not one is allowed.
            seconds += copyOfTag.at(hit) >= kPlaces;
        }
        EXPECT_GT(hits, kWidth * kHeight / 10);
        EXPECT_EQ(seconds, 0) << threads << " threads";
    }
    EXPECT_EQ(pictures[0].hitInstance, pictures[1].hitInstance);
    EXPECT_EQ(pictures[0].rgb, pictures[1].rgb);

    // The framing and the picture written, on one thread and on all.
    preview::PreviewOptions options;
    options.width = kWidth;
    options.height = kHeight;
    std::vector<std::string> pngs;
    for (int threads : {1, 0}) {
        options.threads = threads;
        const fs::path png = directory_ / (std::to_string(threads) + ".png");
        ASSERT_TRUE(preview::RenderPreview(png, options, &error)) << error;
        pngs.push_back(ReadBytes(png));
    }
    EXPECT_EQ(pngs[0], pngs[1]);
    preview::Camera framing;
    // The route that needs no traceable scene must give the very camera that FramingCamera found
    // from the built one, compared exactly and not within a tolerance.
    ASSERT_TRUE(preview::FramingCameraOfDatabase(kWidth, kHeight, &framing, &error)) << error;
    EXPECT_EQ(framing.position, camera.position);
    EXPECT_EQ(framing.target, camera.target);
    EXPECT_EQ(Violations(), "");
}

// A copy the preview cannot place truthfully is left out and counted, and
// the others are shown: rays reach a copy's object through its
// global_to_local, so one that flattens space cannot be traced.
struct UnplaceableCase {
    const char* name;
    // Damages the record after Scatter has made a good one. A plain function pointer is enough, as
    // the lambdas below capture nothing.
    void (*spoil)(miInstance&);
};

class UnplaceableCopy : public Preview, public ::testing::WithParamInterface<UnplaceableCase> {};

TEST_P(UnplaceableCopy, IsLeftOutAndCounted) {
    Scatter({{Box(2.0f), -3.0f, 0.0f, 1.0f}, {Box(2.0f), 3.0f, 0.0f, 1.0f}},
            standin::CreateMaterial(nullptr));
    // The first: the copies after it move down to close the gap.
    const miTag spoilt = standin::InstanceAt(0).tag;
    auto* record = static_cast<miInstance*>(mi_db_access(spoilt));
    ASSERT_NE(record, nullptr);
    GetParam().spoil(*record);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    EXPECT_EQ(scene.Counts().instances, 1);
    EXPECT_EQ(scene.Counts().skippedInstances, 1);
    int visited = 0;
    // The range counts database entries and not placed copies, so it spans both records although
    // one is left out.
    scene.ForEachPlaced(0, standin::InstanceCount(),
                        [&visited](const RTCBounds&, const miScalar*) { ++visited; });
    EXPECT_EQ(visited, 1);
    const Picture picture =
        Render(scene, {{0.0f, -14.0f, 9.0f}, {0.0f, 0.0f, 0.0f}, 45.0f}, Lighting::kAlbedo);
    EXPECT_EQ(std::count(picture.hitInstance.begin(), picture.hitInstance.end(), spoilt), 0);
    EXPECT_GT(std::count(picture.hitInstance.begin(), picture.hitInstance.end(),
                         standin::InstanceAt(1).tag),
              100);
    // The box the framing starts from is the placed copy's alone.
    EXPECT_GT(scene.Bounds().lower_x, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Records, UnplaceableCopy,
    ::testing::Values(UnplaceableCase{"NotANumberInLocalToGlobal",
                                      [](miInstance& r) {
                                          // A single bad number in the y translation is enough,
                                          // and the rest of the record stays valid. The next three
                                          // cases do the same at other places in the two matrices.
                                          r.tf.local_to_global[13] =
                                              std::numeric_limits<float>::quiet_NaN();
                                      }},
                      UnplaceableCase{"InfinityInGlobalToLocal",
                                      [](miInstance& r) {
                                          r.tf.global_to_local[0] =
                                              std::numeric_limits<float>::infinity();
                                      }},
                      UnplaceableCase{"MinusInfinityInLocalToGlobal",
                                      [](miInstance& r) {
                                          r.tf.local_to_global[6] =
                                              -std::numeric_limits<float>::infinity();
                                      }},
                      UnplaceableCase{"NegativeNotANumberInGlobalToLocal",
                                      [](miInstance& r) {
                                          // The sign bit of a NaN is set here, so a check that
                                          // looks at the bits of a number has to ignore the sign.
                                          r.tf.global_to_local[14] =
                                              -std::numeric_limits<float>::quiet_NaN();
                                      }},
                      UnplaceableCase{"GlobalToLocalThatFlattens",
                                      [](miInstance& r) {
                                          // Clears the third row, so z no longer has any effect
                                          // and the determinant is 0. Every element is still
                                          // finite, so a check for finite numbers alone would let
                                          // this one through.
                                          for (int k = 8; k < 11; ++k)
                                              r.tf.global_to_local[k] = 0.0f;
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// Sources whose copies the database first names deep inside it, in the
// chunks it is read in and past their starts: every copy is placed, in
// database order, each with its own object, and the prototypes are made in
// the order the database first names their objects, on any number of
// threads.
TEST_F(Preview, CopiesOfSourcesFirstNamedLateArePlacedInDatabaseOrder) {
    INode* sources[] = {Box(1.0f), Sphere(0.5f), Box(0.5f), Sphere(0.25f)};
    // Copy i's source: the first throughout the first chunks, then the
    // others named first at different depths, the last two within one
    // stretch of the database and in the order opposite to their making.
    const auto sourceOf = [](int i) {
        // The order of the tests matters. Source 0 is named at copy 0, source 1 at 5000, source 3
        // at 9051, the first multiple of 7 from 9050, and source 2 at 9100. Copy 9100 is a
        // multiple of 7 too, but the test for 5 comes first.
        if (i >= 13000 && i % 3 == 0) return 1;
        if (i >= 9100 && i % 5 == 0) return 2;
        if (i >= 9050 && i % 7 == 0) return 3;
        if (i >= 5000 && i % 2 == 0) return 1;
        return 0;
    };
    constexpr int kCopies = 14000;
    std::vector<CopyPlacement> copies;
    for (int i = 0; i < kCopies; ++i)
        copies.push_back(
            {sources[sourceOf(i)], float(i % 100) * 2.0f, float(i / 100) * 2.0f, 0.0f});
    Scatter(copies, standin::CreateMaterial(nullptr));
    // Works out the expected order of prototypes in the plain way, one copy after the other, so
    // the build's result in chunks can be held against it. The linear search is cheap with four
    // objects.
    std::vector<miTag> firstNamed;
    for (int i = 0; i < kCopies; ++i) {
        const miTag item = standin::InstanceAt(size_t(i)).item;
        if (std::find(firstNamed.begin(), firstNamed.end(), item) == firstNamed.end())
            firstNamed.push_back(item);
    }
    ASSERT_EQ(firstNamed.size(), 4u);

    for (const int threads : {1, 0}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Build takes no thread count, so the arena it runs in sets how many threads it may use.
        tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
        std::string error;
        PreviewScene scene;
        ASSERT_TRUE(arena.execute([&] { return scene.Build({}, &error); })) << error;
        ASSERT_EQ(scene.Counts().instances, kCopies);
        ASSERT_EQ(scene.Counts().prototypes, 4);
        for (int i = 0; i < kCopies; ++i) {
            const standin::InstanceInfo copy = standin::InstanceAt(size_t(i));
            const preview::PlacedInstance& placed = scene.Instance(uint32_t(i));
            ASSERT_EQ(placed.tag, copy.tag) << "copy " << i;
            ASSERT_EQ(scene.PrototypeOf(placed).object.tag, copy.item) << "copy " << i;
            // Prototype() is used as an index into the order of first naming, which ties the
            // numbering to the database. The check above it would still pass with the prototypes
            // in another order.
            ASSERT_EQ(firstNamed[placed.Prototype()], copy.item) << "copy " << i;
        }
        size_t visited = 0;
        scene.ForEachPlaced(0, size_t(kCopies),
                            [&visited](const RTCBounds&, const miScalar*) { ++visited; });
        EXPECT_EQ(visited, size_t(kCopies));
    }
    EXPECT_EQ(Violations(), "");
}

// Of two proxy files that cannot be read, the build names the one whose
// copy the database names first, wherever the two fall in the chunks it is
// read in.
TEST_F(Preview, OfTwoUnreadableProxyFilesTheErrorNamesTheOneNamedFirst) {
    const struct {
        const char* name;
        int first, second;  // where the copies of each missing file stand
    } cases[] = {
        {"in two chunks", 5000, 9000},
        {"the later one made first", 9000, 5000},
        {"in one chunk", 6000, 6001},
        {"the first copy", 0, 12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scatter requires the database to hold exactly the copies it was given, so whatever the
        // previous case made has to go first.
        standin::ResetRenderer();
        plugin_.clearCache();
        INode* box = Box(1.0f);
        INode* a = Source(
            standin::CreateProxyFileObject({L"/nowhere/missing-a.obj", 1, 1.0f, nullptr}), L"A");
        INode* b = Source(
            standin::CreateProxyFileObject({L"/nowhere/missing-b.obj", 1, 1.0f, nullptr}), L"B");
        std::vector<CopyPlacement> copies;
        // File a stands at position first and file b at second, with readable boxes everywhere
        // else. In the second case b comes earlier, at 5000, although its source was made after
        // a's.
        for (int i = 0; i < 13000; ++i)
            copies.push_back({i == c.first ? a : i == c.second ? b : box, float(i), 0.0f, 0.0f});
        Scatter(copies, standin::CreateMaterial(nullptr));
        const char* expected = c.first < c.second ? "missing-a.obj" : "missing-b.obj";
        const char* other = c.first < c.second ? "missing-b.obj" : "missing-a.obj";
        for (const int threads : {1, 0}) {
            tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
            std::string error;
            PreviewScene scene;
            EXPECT_FALSE(arena.execute([&] { return scene.Build({}, &error); }));
            EXPECT_NE(error.find(expected), std::string::npos) << threads << " threads: " << error;
            // The message must not mention the other file either, so a list of everything that
            // failed would not do.
            EXPECT_EQ(error.find(other), std::string::npos) << threads << " threads: " << error;
        }
    }
}

// Framing visits the copies the build placed, in database order, over any
// range of the database: unplaceable and hidden ones among them, ranges
// that start and end anywhere.
TEST_F(Preview, ForEachPlacedVisitsThePlacedCopiesOfAnyRange) {
    constexpr size_t kCopies = 150;
    INode* box = Box(1.0f);
    std::vector<CopyPlacement> copies;
    for (size_t i = 0; i < kCopies; ++i) copies.push_back({box, float(i), 0.0f, 0.0f});
    Scatter(copies, standin::CreateMaterial(nullptr));
    ASSERT_EQ(standin::InstanceCount(), kCopies);
    // Copies 3, 10, 17 and so on cannot be placed, and 1, 6, 11 and so on are hidden. Copy 31 is
    // both, so the two reasons for leaving a copy out also meet in one record.
    const auto unplaceable = [](size_t i) { return i % 7 == 3; };
    const auto hidden = [](size_t i) { return i % 5 == 1; };
    for (size_t i = 0; i < kCopies; ++i) {
        if (!unplaceable(i) && !hidden(i)) continue;
        auto* record = static_cast<miInstance*>(mi_db_access(standin::InstanceAt(i).tag));
        ASSERT_NE(record, nullptr);
        if (unplaceable(i)) record->tf.local_to_global[13] = std::numeric_limits<float>::infinity();
        // Both flags are cleared, because a copy that still casts a shadow remains part of the
        // picture even if no camera ray can hit it.
        if (hidden(i)) record->visible = record->shadow = 0;
    }
    // The build for framing must leave out the same copies as the full one, or the two would frame
    // different scenes.
    for (const bool forTracing : {true, false}) {
        SCOPED_TRACE(forTracing ? "built" : "built for framing");
        std::string error;
        PreviewScene scene;
        ASSERT_TRUE(forTracing ? scene.Build({}, &error) : scene.BuildForFraming(&error)) << error;
        // Besides the whole database there are ranges that meet or straddle 64 and 128, the last
        // copy alone, one that runs far past the end, an empty one, and one that begins where the
        // copies stop.
        const std::pair<size_t, size_t> ranges[] = {{0, kCopies}, {3, 70},       {64, 128},
                                                    {63, 65},     {149, 150},    {100, 1000},
                                                    {20, 20},     {kCopies, 200}};
        for (const auto& [begin, end] : ranges) {
            std::vector<float> expected, visited;
            // The end is cut to the number of copies, as the visit must do by itself. For the
            // range from 3 to 70 the list starts with copies 4, 5 and 7, since 3 cannot be placed
            // and 6 is hidden.
            for (size_t i = begin; i < std::min(end, kCopies); ++i)
                if (!unplaceable(i) && !hidden(i))
                    expected.push_back(standin::InstanceAt(i).record->tf.local_to_global[12]);
            // The x translation identifies a copy, as each stands at its own number. Comparing the
            // lists in order checks the sequence along with the selection.
            scene.ForEachPlaced(
                begin, end, [&](const RTCBounds&, const miScalar* m) { visited.push_back(m[12]); });
            EXPECT_EQ(visited, expected) << "range " << begin << " .. " << end;
        }
    }
    EXPECT_EQ(Violations(), "");
}

// The box the framing starts from, and so the camera the scene text keeps,
// is to the bit the box Embree gives the same copy placed as an instance of
// the same object box: turned about any axis, sheared, mirrored, far out.
TEST_F(Preview, TheScenesBoxIsTheBoxEmbreeGivesTheSameInstance) {
    Scatter({{Sphere(1.3f), 0.0f, 0.0f, 0.0f}}, standin::CreateMaterial(nullptr));
    const miTag sphere = standin::InstanceAt(0).item;
    std::vector<miTag> tags{standin::InstanceAt(0).tag};
    uint32_t stream = 23;
    const auto next = [&stream] {
        // A fixed seed gives the same placements on each run. The shift leaves 24 bits, which a
        // float holds exactly, so the quotient lies in 0 to 1 with 1 excluded.
        stream = stream * 1664525u + 1013904223u;
        return float(stream >> 8) / float(1u << 24) * 2.0f - 1.0f;  // -1 .. 1
    };
    miTag group = 0;
    for (int i = 0; i < 40; ++i) {
        miInstance* made = mi_api_instance_begin(
            mi_mem_int_strdup(__FILE__, __LINE__, ("Placed " + std::to_string(i)).c_str()));
        ASSERT_NE(made, nullptr);
        miMatrix m = {};
        // Nine independent numbers give sheared, unevenly scaled and sometimes mirrored axes.
        // Every third copy is up to three times larger, and every second one is moved as far as
        // 1000 from the origin.
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                m[4 * row + column] = next() * (i % 3 == 0 ? 3.0f : 1.0f);
        for (int k = 0; k < 3; ++k) m[12 + k] = next() * (i % 2 == 0 ? 1000.0f : 3.0f);
        m[15] = 1.0f;
        std::memcpy(made->tf.local_to_global, m, sizeof m);
        // The inverse has to match, since the build leaves out copies whose global_to_local is
        // unusable. A random matrix that cannot be inverted would stop the test here.
        ASSERT_EQ(mi_matrix_invert(made->tf.global_to_local, m), miTRUE);
        tags.push_back(mi_api_instance_end(nullptr, sphere, 0));
        ASSERT_EQ(mi_geoshader_add_result(&group, tags.back()), miTRUE);
    }
    ASSERT_EQ(Violations(), "");

    // Starts at 1 because tags[0] is the scattered copy, which is there to bring the sphere into
    // the database and stays hidden throughout.
    for (size_t shown = 1; shown < tags.size(); ++shown) {
        SCOPED_TRACE("copy " + std::to_string(shown));
        for (size_t t = 0; t < tags.size(); ++t) {
            auto* record = static_cast<miInstance*>(mi_db_access(tags[t]));
            ASSERT_NE(record, nullptr);
            // Hides all copies but one, so the scene's box is that copy's box and can be compared
            // with a single Embree instance.
            record->visible = record->shadow = t == shown ? 1 : 0;
        }
        std::string error;
        PreviewScene scene;
        ASSERT_TRUE(scene.Build({}, &error)) << error;
        ASSERT_EQ(scene.Counts().instances, 1);
        const RTCBounds& box = scene.PrototypeOf(scene.Instance(0)).bounds;
        miMatrix placement;
        std::memcpy(placement, standin::InstanceWithTag(tags[shown]).record->tf.local_to_global,
                    sizeof placement);

        // Embree's own: an object whose box is the prototype's, placed once.
        RTCDevice device = rtcNewDevice(nullptr);
        RTCScene object = rtcNewScene(device);
        RTCGeometry triangle = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        auto* corners = static_cast<float*>(rtcSetNewGeometryBuffer(
            triangle, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3));
        // Three corners suffice: the first and the last are the box's lowest and highest points,
        // so the triangle's bounds are the whole box on all three axes.
        const float points[9] = {box.lower_x, box.lower_y, box.lower_z, box.upper_x, box.lower_y,
                                 box.lower_z, box.upper_x, box.upper_y, box.upper_z};
        std::memcpy(corners, points, sizeof points);
        auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
            triangle, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), 1));
        indices[0] = 0, indices[1] = 1, indices[2] = 2;
        rtcCommitGeometry(triangle);
        rtcAttachGeometry(object, triangle);
        // Attaching gave the scene its own reference, so the local one can be dropped at once. The
        // instance below is handled the same way.
        rtcReleaseGeometry(triangle);
        // The inner scene has to be committed before the instance that refers to it, because the
        // instance's bounds are derived from the finished inner scene.
        rtcCommitScene(object);
        RTCScene placed = rtcNewScene(device);
        RTCGeometry instance = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(instance, object);
        // The sixteen numbers need no transposing: row vectors stored by rows and column vectors
        // stored by columns are laid out alike, both with the translation in elements 12 to 14.
        rtcSetGeometryTransform(instance, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, placement);
        rtcCommitGeometry(instance);
        rtcAttachGeometry(placed, instance);
        rtcReleaseGeometry(instance);
        rtcCommitScene(placed);
        RTCBounds embree{};
        rtcGetSceneBounds(placed, &embree);
        rtcReleaseScene(placed);
        rtcReleaseScene(object);
        rtcReleaseDevice(device);

        const RTCBounds& ours = scene.Bounds();
        const float a[6] = {ours.lower_x, ours.lower_y, ours.lower_z,
                            ours.upper_x, ours.upper_y, ours.upper_z};
        const float b[6] = {embree.lower_x, embree.lower_y, embree.lower_z,
                            embree.upper_x, embree.upper_y, embree.upper_z};
        // Compared exactly, so even a different order of additions in the box computation that
        // changed the last bit would show.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(a[k], b[k]) << "bound " << k;
    }
}

// The objects the host hands the renderer itself join no geometry shader's
// result; they are part of the picture all the same.
TEST_F(Preview, AnInstanceOutsideEveryResultIsSeenToo) {
    Scatter({{Box(2.0f), -3.0f, 0.0f, 1.0f}}, standin::CreateMaterial(nullptr));
    const miTag box = standin::InstanceAt(0).item;
    miInstance* own = mi_api_instance_begin(mi_mem_int_strdup(__FILE__, __LINE__, "ground"));
    ASSERT_NE(own, nullptr);
    own->tf.local_to_global[12] = 3.0f;
    own->tf.global_to_local[12] = -3.0f;
    // The instance is finished but never passed to mi_geoshader_add_result, so it can be found in
    // the database alone.
    const miTag tag = mi_api_instance_end(nullptr, box, 0);
    ASSERT_NE(tag, 0u);
    ASSERT_EQ(Violations(), "");
    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    EXPECT_EQ(scene.Counts().instances, 2);
    const Picture picture =
        Render(scene, {{0.0f, -14.0f, 9.0f}, {0.0f, 0.0f, 0.0f}, 45.0f}, Lighting::kAlbedo);
    EXPECT_GT(std::count(picture.hitInstance.begin(), picture.hitInstance.end(), tag), 100);
}

// Given no camera, the preview sees the scene through the database's camera,
// and without that through the framing camera it answers for the database.
TEST_F(Preview, WithoutACameraItUsesTheScenesOrFramesTheDatabase) {
    Scatter({{Box(2.0f), -3.0f, 0.0f, 1.0f}, {Sphere(1.0f), 3.0f, 2.0f, 1.0f}},
            standin::CreateMaterial(nullptr));
    preview::PreviewOptions options;
    options.width = 96;
    options.height = 64;
    std::string error;
    // Each picture gets its own file name, so a render that wrote nothing cannot be mistaken for
    // an earlier one.
    const auto render = [&](const char* name, std::optional<preview::Camera> camera) {
        options.camera = camera;
        EXPECT_TRUE(preview::RenderPreview(directory_ / name, options, &error)) << error;
        return ReadBytes(directory_ / name);
    };
    const preview::Camera sceneCamera{{2.0f, -12.0f, 4.0f}, {0.0f, 1.0f, 0.5f}, 30.0f};
    standin::SceneCamera stored{{2.0f, -12.0f, 4.0f}, {0.0f, 1.0f, 0.5f}, 30.0f, 0};
    ASSERT_TRUE(standin::SetSceneCamera(&stored));
    const std::string throughScene = render("scene.png", std::nullopt);
    EXPECT_EQ(throughScene, render("given.png", sceneCamera));

    ASSERT_TRUE(standin::SetSceneCamera(nullptr));
    preview::Camera framing;
    // Framing depends on the shape of the frame, so it must be asked for with the same 96 by 64
    // that the render uses.
    ASSERT_TRUE(preview::FramingCameraOfDatabase(options.width, options.height, &framing, &error))
        << error;
    const std::string framed = render("framed.png", std::nullopt);
    EXPECT_EQ(framed, render("framing.png", framing));
    // Guards the pair above: if the removed camera were still in use, or were close to the framing
    // one, the fallback would not be shown to work.
    EXPECT_NE(framed, throughScene);
    EXPECT_EQ(Violations(), "");
}

// A cube of edge 1 around the origin, as a proxy file holds its geometry.
void WriteCube(const fs::path& file) {
    std::ofstream out(file);
    // The bits of v choose the sign of x, y and z. OBJ counts vertices from 1, so v = 5, at (0.5,
    // -0.5, 0.5), is vertex 6 in the faces below.
    for (int v = 0; v < 8; ++v)
        out << "v " << (v & 1 ? 0.5 : -0.5) << ' ' << (v & 2 ? 0.5 : -0.5) << ' '
            << (v & 4 ? 0.5 : -0.5) << '\n';
    // Each face lists its corners counter-clockwise as seen from outside, so the normals that
    // follow from the order point outwards.
    const int quads[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5},
                             {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
    for (const auto& q : quads)
        out << "f " << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << '\n';
}

TEST_F(Preview, AProxyFileSourceIsVisibleWhereItsCopiesStandAtItsScale) {
    const fs::path cube = directory_ / "cube.obj";
    WriteCube(cube);
    const std::wstring path = cube.wstring();
    // Two proxy objects of one file: it is read once. Scale 2 in a scene of
    // half a metre per unit gives a meter scale of 4: an edge of 4 units.
    standin::SetMasterScale(0.5);
    INode* first = Source(standin::CreateProxyFileObject({path.c_str(), 1, 2.0f, nullptr}), L"A");
    INode* second = Source(standin::CreateProxyFileObject({path.c_str(), 1, 2.0f, nullptr}), L"B");
    // The centre is at z = 2 because a cube of edge 4 then stands on the ground plane, reaching
    // from z = 0 to 4.
    const std::vector<CopyPlacement> copies = {{first, -5.0f, 0.0f, 2.0f},
                                               {second, 5.0f, 0.0f, 2.0f}};
    Scatter(copies, standin::CreateMaterial(nullptr));
    ASSERT_EQ(standin::FunctionCallCount(), 2u);

    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    EXPECT_EQ(scene.Counts().instances, 2);
    EXPECT_EQ(scene.Counts().proxyFilesLoaded, 1);
    const preview::Camera camera{{0.0f, -30.0f, 2.0f}, {0.0f, 0.0f, 2.0f}, 40.0f};
    const Picture picture = Render(scene, camera, Lighting::kAlbedo);
    // Offsets from each copy's centre along X, and whether the cube of edge
    // 4 covers them (one of edge 1, unscaled, would cover the first only).
    const struct {
        // The half edge is 2, so 1.6 is inside and 2.6 outside. With the file's own edge of 1 the
        // half would be 0.5, and the probes at 1.6 would miss.
        float dx;
        bool covered;
    } probes[] = {{0.0f, true}, {1.6f, true}, {-1.6f, true}, {2.6f, false}};
    for (size_t i = 0; i < copies.size(); ++i)
        for (const auto& probe : probes) {
            SCOPED_TRACE("copy " + std::to_string(i) + " at dx " + std::to_string(probe.dx));
            // Aims at the front face, 2 units nearer to the camera than the centre. For the copy
            // at x = -5 the outer probe passes at x = -2.4 and has drifted to about -2.74 at the
            // back, still clear of the side at -3.
            const float at[3] = {copies[i].x + probe.dx, copies[i].y - 2.0f, copies[i].z};
            int px, py;
            ASSERT_TRUE(PixelOf(camera, kWidth, kHeight, at, &px, &py));
            const size_t p = size_t(py) * kWidth + size_t(px);
            EXPECT_EQ(picture.hitInstance[p], probe.covered ? standin::InstanceAt(i).tag : 0u);
        }
}

// A cone as glTF has it, standing up +Y: base of radius 1 round the
// origin, apex at y = 3; its buffer in a .bin beside it.
void WriteYUpCone(const fs::path& file) {
    std::vector<float> positions;
    std::vector<uint16_t> indices;
    constexpr int kAround = 24;
    for (int i = 0; i < kAround; ++i) {
        const double angle = 2 * 3.14159265358979 * i / kAround;
        // The minus sign makes the ring run counter-clockwise seen from above, from +Y, which the
        // triangle order below relies on to face outwards.
        positions.insert(positions.end(), {float(std::cos(angle)), 0.0f, float(-std::sin(angle))});
    }
    positions.insert(positions.end(), {0.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f});  // apex, base centre
    for (uint16_t i = 0; i < kAround; ++i) {
        // The remainder closes the ring: after point 23 comes point 0.
        const uint16_t next = uint16_t((i + 1) % kAround);
        // The ring takes indices 0 to 23, so 24 is the apex and 25 the base centre. Each step adds
        // one side triangle and one base triangle, the latter in reverse order so that it faces
        // down. That makes 144 indices in all.
        indices.insert(indices.end(), {i, next, kAround, next, i, kAround + 1});
    }
    fs::path bin = file;
    bin.replace_extension(".bin");
    // The stream is a temporary that closes at the end of the statement, so the buffer is complete
    // on disk before the cone is loaded.
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char*>(positions.data()),
               std::streamsize(positions.size() * 4))
        .write(reinterpret_cast<const char*>(indices.data()), std::streamsize(indices.size() * 2));
    // There are 26 points at 12 bytes, which makes 312, and 144 indices at 2 bytes, which makes
    // 288. The index view therefore begins at byte 312 of a buffer of 600, and that offset is
    // even, as glTF asks for 2-byte indices.
    const size_t p = positions.size() * 4, n = indices.size() * 2;
    std::ofstream(file) << R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
 "nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
 "buffers": [{"byteLength": )"
                        << p + n << R"(, "uri": ")" << bin.filename().string() << R"("}],
 "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )"
                        << p << R"(}, {"buffer": 0, "byteOffset": )" << p << R"(, "byteLength": )"
                        << n << R"(}],
 "accessors": [{"bufferView": 0, "componentType": 5126, "count": )"
                        << positions.size() / 3 << R"(, "type": "VEC3",
                "min": [-1, 0, -1], "max": [1, 3, 1]},
               {"bufferView": 1, "componentType": 5123, "count": )"
                        << indices.size() << R"(, "type": "SCALAR"}]})";
}

// glTF is +Y up; the host, and so the preview, +Z. The cone is read upright:
// seen from the side it is wide at the ground and narrow at the top.
TEST_F(Preview, AnUprightGltfConeStandsUpright) {
    const fs::path file = directory_ / "cone.gltf";
    WriteYUpCone(file);
    TriObject* cone = standin::LoadMeshFile(file.string().c_str(), nullptr);
    ASSERT_NE(cone, nullptr) << standin::LastHostError();
    Scatter({{Source(cone, L"Cone"), 0.0f, 0.0f, 0.0f}}, standin::CreateMaterial(nullptr));
    std::string error;
    PreviewScene scene;
    ASSERT_TRUE(scene.Build({}, &error)) << error;
    // Level with the middle of the cone's height of 3, so the picture shows its side outline and
    // neither end is favoured.
    const preview::Camera camera{{0.0f, -12.0f, 1.5f}, {0.0f, 0.0f, 1.5f}, 40.0f};
    const Picture picture = Render(scene, camera, Lighting::kAlbedo);
    const struct {
        // The half width at height z is 1 - z / 3: about 0.97 at z = 0.1, which covers 0.85, but
        // 0.1 at z = 2.7, which does not. A cone left lying along Y would show as a disc round the
        // origin and cover the probe at z = -0.3.
        float x, z;
        bool covered;
    } probes[] = {{0.0f, 2.7f, true},   {0.85f, 0.1f, true}, {-0.85f, 0.1f, true},
                  {0.85f, 2.7f, false}, {0.0f, 3.3f, false}, {0.0f, -0.3f, false}};
    for (const auto& probe : probes) {
        SCOPED_TRACE("at x " + std::to_string(probe.x) + ", z " + std::to_string(probe.z));
        const float at[3] = {probe.x, 0.0f, probe.z};
        int px, py;
        ASSERT_TRUE(PixelOf(camera, kWidth, kHeight, at, &px, &py));
        EXPECT_EQ(picture.hitInstance[size_t(py) * kWidth + size_t(px)],
                  probe.covered ? standin::InstanceAt(0).tag : 0u);
    }
}

TEST_F(Preview, TheSameInputGivesTheSamePngBytesWithOneThreadAndWithAll) {
    TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
    ASSERT_NE(spider, nullptr) << standin::LastHostError();
    INode* sources[] = {Source(spider, L"Spider"), Sphere(0.6f)};
    std::vector<CopyPlacement> copies;
    uint32_t stream = 2026;
    const auto next = [&stream] {
        stream = stream * 1664525u + 1013904223u;
        return float(stream >> 8) / float(1u << 24);
    };
    // Values inside braces are evaluated from left to right, so the draws go to x, y, scale and
    // turn in that order and the scene is the same on each run.
    for (int i = 0; i < 400; ++i)
        copies.push_back({sources[i % 2], float(i % 20) * 3.0f + next(),
                          float(i / 20) * 3.0f + next(), 0.5f, 0.02f + 0.02f * next(),
                          6.28f * next()});
    Scatter(copies, TextureMaterial(MixCall(false)));

    preview::PreviewOptions options;
    options.width = 320;
    options.height = 200;
    options.spp = 3;
    std::vector<double> reported;
    // The callback adds to a plain vector without a lock, so it counts on progress being reported
    // by one call at a time.
    options.progress = [&reported](double f) { reported.push_back(f); };
    std::string error;
    std::vector<std::string> pngs;
    // The first two runs differ in thread count, and the last two repeat the same settings to show
    // up anything that depends on scheduling. The number of pictures so far names the file, as the
    // thread count occurs twice.
    for (int threads : {1, 0, 0}) {
        options.threads = threads;
        const fs::path png = directory_ / (std::to_string(pngs.size()) + ".png");
        reported.clear();
        preview::PreviewStats stats;
        ASSERT_TRUE(preview::RenderPreview(png, options, &error, &stats)) << error;
        // The camera rays alone make 320 * 200 * 3 = 192000. The count has to be higher, so rays
        // traced for the lighting must be included.
        EXPECT_GT(stats.rays, int64_t(options.width) * options.height * options.spp);
        ASSERT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
        EXPECT_EQ(reported.back(), 1.0);
        pngs.push_back(ReadBytes(png));
    }
    EXPECT_EQ(pngs[0], pngs[1]) << "one thread against all";
    EXPECT_EQ(pngs[1], pngs[2]) << "two runs with all threads";

    // A real picture: it decodes to the size asked for and shows many colours.
    int width = 0, height = 0, channels = 0;
    // The last argument asks for three channels per pixel whatever the file holds, which the
    // indexing by 3 * p relies on. The file's own number goes into channels.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(pngs[0].data()),
                                            int(pngs[0].size()), &width, &height, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    std::set<uint32_t> colours;
    for (int p = 0; p < width * height; ++p)
        colours.insert(uint32_t(pixels[3 * p]) << 16 | uint32_t(pixels[3 * p + 1]) << 8 |
                       pixels[3 * p + 2]);
    stbi_image_free(pixels);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    EXPECT_GT(colours.size(), 200u);

    // The extension chooses the format, whatever its case: the same picture as
    // JPEG, within what its compression loses.
    const fs::path jpeg = directory_ / "picture.JPG";
    ASSERT_TRUE(preview::RenderPreview(jpeg, options, &error)) << error;
    const std::string jpegBytes = ReadBytes(jpeg);
    // A JPEG file starts with the marker FF D8, and the FF after it opens the next marker.
    EXPECT_EQ(jpegBytes.substr(0, 3), "\xFF\xD8\xFF");
    int jpegWidth = 0, jpegHeight = 0;
    stbi_uc* decoded =
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpegBytes.data()),
                              int(jpegBytes.size()), &jpegWidth, &jpegHeight, &channels, 3);
    ASSERT_NE(decoded, nullptr);
    // The PNG is decoded a second time because its pixels were freed after the colours were
    // counted.
    stbi_uc* original = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(pngs[0].data()),
                                              int(pngs[0].size()), &width, &height, &channels, 3);
    ASSERT_NE(original, nullptr);
    double difference = 0;
    for (int b = 0; b < 3 * width * height; ++b) difference += std::abs(decoded[b] - original[b]);
    stbi_image_free(decoded);
    stbi_image_free(original);
    EXPECT_EQ(jpegWidth, 320);
    EXPECT_EQ(jpegHeight, 200);
    EXPECT_LT(difference / (3.0 * width * height), 4.0) << "mean difference per channel";
    EXPECT_EQ(Violations(), "");
}

TEST_F(Preview, BadInputWritesNothingAndSaysWhy) {
    INode* missing = Source(
        standin::CreateProxyFileObject({L"/nowhere/missing-proxy.obj", 1, 1.0f, nullptr}), L"P");
    preview::PreviewOptions good;
    good.width = 64;
    good.height = 48;
    // Each options case copies the good settings and changes one thing, so the error can have no
    // other cause. The says column holds a part of the message that names the fault.
    const struct {
        const char* name;
        preview::PreviewOptions options;
        bool missingProxy;
        const char* file;
        const char* says;
    } cases[] = {
        {"zero width",
         [&] {
             auto o = good;
             o.width = 0;
             return o;
         }(),
         false, "p.png", "picture size"},
        {"huge picture",
         [&] {
             auto o = good;
             // Neither side is zero or negative here, but together they ask for 256 million
             // pixels.
             o.width = o.height = 16000;
             return o;
         }(),
         false, "p.png", "picture size"},
        {"no samples",
         [&] {
             auto o = good;
             o.spp = 0;
             return o;
         }(),
         false, "p.png", "samples"},
        {"negative threads",
         [&] {
             auto o = good;
             o.threads = -2;
             return o;
         }(),
         false, "p.png", "threads"},
        {"camera on its target",
         [&] {
             auto o = good;
             // With position and target the same, the view has no direction, and normalising it
             // would divide by zero.
             o.camera = preview::Camera{{1, 2, 3}, {1, 2, 3}, 45};
             return o;
         }(),
         false, "p.png", "camera"},
        {"flat field of view",
         [&] {
             auto o = good;
             // Half of 180 degrees is a right angle, whose tangent has no finite value, so no
             // picture plane exists for it.
             o.camera = preview::Camera{{0, -5, 1}, {0, 0, 0}, 180};
             return o;
         }(),
         false, "p.png", "field of view"},
        {"proxy file not there", good, true, "p.png", "missing-proxy.obj"},
        {"folder not there", good, false, "no/such/folder/p.png", "folder does not exist"},
        {"picture of no format it writes", good, false, "p.bmp", ".png, .jpg or .jpeg"},
        {"picture without an extension", good, false, "p", ".png, .jpg or .jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scatter runs once per case and checks that the database holds its own copies and no
        // others, so each case begins with an empty one.
        standin::ResetRenderer();
        plugin_.clearCache();
        const std::vector<CopyPlacement> copies = {{c.missingProxy ? missing : Box(1), 0, 0, 0}};
        Scatter(copies, standin::CreateMaterial(nullptr));
        std::string error;
        EXPECT_FALSE(preview::RenderPreview(directory_ / c.file, c.options, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Holds for all cases in turn because none of them may leave a file, and that includes a
        // partly written or temporary one.
        EXPECT_TRUE(fs::is_empty(directory_)) << "nothing written, nothing left behind";
    }
}

}  // namespace
}  // namespace fernfall::testing
