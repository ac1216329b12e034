// The builder on the stand-ins: what the shipped library builds from a scene
// file, run as the renderer runs it, and each copy's user data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "scene/SceneBuilder.h"
#include "scene/SceneReader.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/scene/SceneTestSupport.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace fernfall::scene {
namespace {

using testing::ScratchFolder;
using testing::WriteText;
using Json = nlohmann::ordered_json;

// Joins the recorded violations into one text, a line of operation and message for each, in the
// order they are stored. With none recorded the text is empty. Tests stream it after a failed
// count, so the log tells which call broke the rules.
std::string Violations() {
    std::string text;
    for (size_t i = 0; i < standin::ViolationCount(); ++i) {
        const standin::Violation& v = standin::ViolationAt(i);
        text += std::string(v.operation) + ": " + v.message + "\n";
    }
    return text;
}

class SceneBuilder : public ::testing::Test {
protected:
    void SetUp() override { folder_ = ScratchFolder(); }
    void TearDown() override {
        standin::ResetHost();
        standin::ResetRenderer();
    }

    // Sends the JSON through the scene reader as text and builds what was read, so a test meets
    // the reader's checks as well as the builder's. A reading failure is recorded but does not
    // stop the build, and moduleDir is set here whatever the caller passed.
    BuildResult Build(const Json& j, BuildOptions options = {}) {
        Scene scene;
        SceneError error;
        // Build writes nothing at this path. It stands for the scene's own file: relative names
        // such as square.obj are found in the same folder, and errors about the scene itself name
        // it.
        EXPECT_TRUE(ReadSceneText(j.dump(), folder_ / "scene.json", &scene, &error))
            << error.Format();
        options.moduleDir = FERNFALL_BIN_DIR;
        return BuildScene(scene, options);
    }

    // A unit square of two triangles in two materials, with texture
    // coordinates of half the position shifted up by a quarter.
    void WriteSquare() {
        WriteText(folder_ / "square.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n");
        // Both triangles use corners 1 and 3, so (1, 0, 0) belongs to the red one alone and (0, 1,
        // 0) to the blue one alone. The faces pair equal position and texture indices, so the vt
        // lines must stay in the order of the v lines.
        WriteText(folder_ / "square.obj",
                  "mtllib square.mtl\n"
                  "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                  "vt 0 0.25\nvt 0.5 0.25\nvt 0.5 0.75\nvt 0 0.75\n"
                  "usemtl red\nf 1/1 2/2 3/3\n"
                  "usemtl blue\nf 1/1 3/3 4/4\n");
    }

    static Json Rectangle(double width, double length) {
        return Json{{"width", width}, {"length", length}};
    }

    std::filesystem::path folder_;
};

// Runs a shader by its tag through the renderer's own entry point. The state is zeroed apart from
// the instance, so this suits shaders that need neither a camera nor a hit point. The colour
// starts at zero, which is what a caller sees if a failing shader writes nothing.
miColor Shade(miTag shader, miTag instance = 0) {
    miState state{};
    state.instance = instance;
    miColor color{};
    EXPECT_EQ(mi_call_shader(&color, miSHADER_TEXTURE, &state, shader), miTRUE);
    return color;
}

// Packs three bytes into 24 bits and writes them as four digits of six bits. Bytes missing at the
// end count as zero and their digits become '='. The single byte 1 gives n = 65536, so the digits
// are 0 and 16 and the text is "AQ==".
std::string Base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) |
                           (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        text += kDigits[n >> 18];
        text += kDigits[(n >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return text;
}

// The unit square as glTF: two primitives of materials red and blue sharing
// four vertices, with two UV sets of their own (glTF's V runs downwards).
void WriteSquareGltf(const std::filesystem::path& file) {
    std::vector<uint8_t> buffer;
    // Appends the values' bytes as they lie in memory. glTF buffers are little-endian, so the file
    // is right when the test runs on a little-endian machine.
    auto put = [&buffer](const void* data, size_t size) {
        const auto* b = static_cast<const uint8_t*>(data);
        buffer.insert(buffer.end(), b, b + size);
    };
    // On glTF's ground, XZ (its +Y is up): the host's XY square (x, y, 0)
    // lies at (x, 0, -y).
    const float positions[] = {0, 0, 0, 1, 0, 0, 1, 0, -1, 0, 0, -1};
    float uv0[8], uv1[8];
    for (int v = 0; v < 4; ++v) {
        // Takes the host's x and y back from the glTF position. Vertex 2 at (1, 0, -1) is the
        // host's (1, 1): uv0 becomes (0.5, 0.25) and uv1 (0, -1). Turning V over on reading gives
        // (0.5, 0.75) and (0, 2), the values the test expects there.
        const float x = positions[3 * v], y = -positions[3 * v + 2];
        uv0[2 * v] = x * 0.5f, uv0[2 * v + 1] = 1 - (y * 0.5f + 0.25f);
        uv1[2 * v] = 1 - x, uv1[2 * v + 1] = 1 - y * 2;
    }
    const uint16_t red[4] = {0, 1, 2, 0}, blue[4] = {0, 2, 3, 0};  // 3 indices, padded
    put(positions, sizeof positions);
    put(uv0, sizeof uv0);
    put(uv1, sizeof uv1);
    put(red, sizeof red);
    put(blue, sizeof blue);
    Json g;
    g["asset"]["version"] = "2.0";
    // In nlohmann's braced lists, a list made up of pairs that start with a string becomes an
    // object and another list an array. The additional outer braces here and below therefore make
    // an array of one object; dropping a pair changes the JSON's shape without a compile error.
    g["buffers"] = {{{"byteLength", buffer.size()},
                     {"uri", "data:application/octet-stream;base64," + Base64(buffer)}}};
    // The offsets follow the order of the put calls: 4 positions of 12 bytes end at 48, the two UV
    // sets of 32 bytes end at 80 and 112, and the padded red indices end at 120. The index views
    // declare 6 bytes, which leaves the padding out. Change the order or the sizes in both places
    // together.
    g["bufferViews"] = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 48}},
                        {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 32}},
                        {{"buffer", 0}, {"byteOffset", 80}, {"byteLength", 32}},
                        {{"buffer", 0}, {"byteOffset", 112}, {"byteLength", 6}},
                        {{"buffer", 0}, {"byteOffset", 120}, {"byteLength", 6}}};
    // The accessors' component types are glTF's codes: 5126 for a float and 5123 for an unsigned
    // short, matching the arrays above. glTF requires min and max for positions, and they have to
    // agree with the data, where z runs from -1 to 0.
    g["accessors"] = {
        {{"bufferView", 0},
         {"componentType", 5126},
         {"count", 4},
         {"type", "VEC3"},
         {"min", {0, 0, -1}},
         {"max", {1, 0, 0}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", 4}, {"type", "VEC2"}},
        {{"bufferView", 2}, {"componentType", 5126}, {"count", 4}, {"type", "VEC2"}},
        {{"bufferView", 3}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}},
        {{"bufferView", 4}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}}};
    // Both primitives name the same accessors, so they share the four vertices and differ in their
    // indices and material alone.
    const Json attributes = {{"POSITION", 0}, {"TEXCOORD_0", 1}, {"TEXCOORD_1", 2}};
    g["meshes"] = {{{"primitives",
                     {{{"attributes", attributes}, {"indices", 3}, {"material", 0}},
                      {{"attributes", attributes}, {"indices", 4}, {"material", 1}}}}}};
    g["materials"] = {{{"name", "red"}}, {{"name", "blue"}}};
    g["nodes"] = {{{"mesh", 0}}};
    g["scenes"] = {{{"nodes", {0}}}};
    g["scene"] = 0;
    WriteText(file, g.dump());
}

// Sends the same square through two file formats and follows it into the renderer's object: the
// material of each triangle, the two texture channels at each corner, and the counts in the
// statistics. The expected second channel differs by row, since one is projected and the other
// read from the file.
TEST_F(SceneBuilder, MeshOfTwoMaterialsAndTwoUvSetsReachesTheRendererObject) {
    WriteSquare();
    WriteSquareGltf(folder_ / "square.gltf");
    struct Row {
        const char* file;
        bool planarChannel2;
        float (*u2)(float x, float y);  // the second channel at a position
        float (*v2)(float x, float y);
    };
    const Row rows[] = {
        // The OBJ's one UV set, and channel 2 projected from the positions.
        {"square.obj", true, [](float x, float) { return x; }, [](float, float y) { return y; }},
        // Both UV sets from the file.
        {"square.gltf", false, [](float x, float) { return 1 - x; },
         [](float, float y) { return y * 2; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Both materials call their shader "c". The colour checks below would fail for one of them
        // if shader names were not kept apart by material.
        Json j = Json::parse(R"({
          "materials": {
            "red": { "shader": "c", "shaders": { "c": { "type": "standin_constant",
                     "parameters": { "color": [1, 0, 0] } } } },
            "blue": { "shader": "c", "shaders": { "c": { "type": "standin_constant",
                      "parameters": { "color": [0, 0, 1] } } } }
          },
          "scatters": [ { "node": "4 Tiles", "sources": ["square"], "count": 3, "seed": 1,
                          "area": { "width": 10, "length": 10 }, "materials": ["red", "blue"] } ]
        })");
        j["sources"]["square"] = {
            {"kind", "mesh"}, {"file", row.file}, {"planarChannel2", row.planarChannel2}};
        const BuildResult result = Build(j);
        ASSERT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;
        EXPECT_EQ(standin::ViolationCount(), 0u) << Violations();
        ASSERT_EQ(standin::MaterialCount(), 2u);
        const miTag red = standin::MaterialAt(0).tag, blue = standin::MaterialAt(1).tag;
        // Json is an ordered_json, so red is written before blue as declared here; nlohmann's
        // default object would sort the keys and put blue first. The tags above are taken by
        // position, and this check ties position 0 to red.
        ASSERT_STREQ(standin::MaterialAt(0).name, "red");
        // Each material's surface shader is its tree's root, coloured as declared.
        EXPECT_FLOAT_EQ(Shade(standin::MaterialWithTag(red).shader).r, 1);
        EXPECT_FLOAT_EQ(Shade(standin::MaterialWithTag(blue).shader).b, 1);

        ASSERT_EQ(standin::ObjectCount(), 1u);
        const standin::ObjectInfo o = standin::ObjectAt(0);
        ASSERT_EQ(o.polygonCount, 2u);
        for (size_t p = 0; p < o.polygonCount; ++p) {
            const standin::ObjectPolygon& polygon = o.polygons[p];
            ASSERT_EQ(polygon.indexCount, 3u);
            bool hasCornerOnX = false;  // (1, 0, 0) lies in the red triangle only
            for (uint32_t c = 0; c < 3; ++c) {
                // A corner is reached in steps: the polygon's first index plus c gives an entry of
                // polygonIndices, which picks a vertex, whose position and textures are in turn
                // indices. Positions and texture coordinates lie in the same vectors array, so an
                // index must be used for the role its vertex gives it.
                const standin::ObjectVertex& v =
                    o.vertices[o.polygonIndices[polygon.firstIndex + c]];
                const miVector& at = o.vectors[v.position];
                hasCornerOnX = hasCornerOnX || (at.x == 1 && at.y == 0);
                ASSERT_EQ(v.textureCount, 2u);
                const miVector& uv1 = o.vectors[o.textures[v.firstTexture].vector];
                // A vertex's texture entries lie side by side, one for each channel, so the second
                // channel is the entry after firstTexture. The assertion of two textures above
                // keeps this read within the vertex's own entries.
                const miVector& uv2 = o.vectors[o.textures[v.firstTexture + 1].vector];
                EXPECT_FLOAT_EQ(uv1.x, at.x * 0.5f);
                EXPECT_FLOAT_EQ(uv1.y, at.y * 0.5f + 0.25f);
                EXPECT_FLOAT_EQ(uv2.x, row.u2(at.x, at.y));
                EXPECT_FLOAT_EQ(uv2.y, row.v2(at.x, at.y));
            }
            // The triangles are recognised by their corners, so the test does not depend on the
            // order in which the library writes the polygons.
            EXPECT_EQ(polygon.material, hasCornerOnX ? red : blue) << "polygon " << p;
        }
        // One instance per copy, each showing that one object.
        EXPECT_EQ(result.stats.instances, 3);
        EXPECT_EQ(result.stats.sourcesTranslated, 1);
        EXPECT_EQ(result.stats.cacheHits, 2);
        // Triangles are counted for the translated object and not for its instances: 2 here, where
        // three instances would make 6. The first copy has the source translated and the other two
        // find it in the cache, hence one translation and two hits.
        EXPECT_EQ(result.stats.triangles, 2);
        for (size_t i = 0; i < standin::InstanceCount(); ++i) {
            EXPECT_EQ(standin::InstanceAt(i).item, o.tag);
        }
    }
}

// The mask's tree is checked by running it, the texture's by reading the parameter block its call
// was made with. The scatter makes no copies and names only "m", yet both materials are expected
// in the renderer, so they are built whether or not a scatter uses them.
TEST_F(SceneBuilder, ShaderTreesLayTheirBlocksAsDeclared) {
    // The mask's slots are given in both spellings, a nested object for slot0 and dotted names for
    // slot1, and both have to reach the members of the same struct.
    const Json j = Json::parse(R"({
      "sources": { "ball": { "kind": "sphere", "radius": 1 } },
      "materials": {
        "m": { "shader": "mask", "shaders": {
          "mask": { "type": "FernfallMask", "parameters": {
            "slot0": { "mask": "warm", "enabled": true },
            "slot1.mask": "grey", "slot1.enabled": true, "slot1.invert": true } },
          "warm": { "type": "standin_constant", "parameters": { "color": [0.25, 0.5, 1] } },
          "grey": { "type": "standin_constant", "parameters": { "color": [0.5, 0.5, 0.75] } } } },
        "mix": { "shader": "mix", "shaders": {
          "mix": { "type": "FernfallTexture", "parameters": {
            "colors": [[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]], "amounts": [1, 3], "seed": 9,
            "contrast": 2.5 } } } }
      },
      "scatters": [ { "node": "1", "sources": ["ball"], "count": 0,
                      "area": { "width": 1, "length": 1 }, "material": "m" } ]
    })");
    const BuildResult result = Build(j);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;

    // The mask multiplies its slots: (0.25, 0.5, 1) by 1 - (0.5, 0.5, 0.75).
    const miColor masked = Shade(standin::MaterialAt(0).shader);
    // Red is 0.25 x 0.5 = 0.125, green 0.5 x 0.5 = 0.25 and blue 1 x 0.25 = 0.25. Blue is the
    // channel that shows slot1's inversion: without it the result would be 0.75.
    EXPECT_FLOAT_EQ(masked.r, 0.125f);
    EXPECT_FLOAT_EQ(masked.g, 0.25f);
    EXPECT_FLOAT_EQ(masked.b, 0.25f);

    const standin::ShaderCallInfo call = standin::ShaderCallWithTag(standin::MaterialAt(1).shader);
    // The lines below read through the pointers in this record, so a lookup without a result has
    // to end the test here.
    ASSERT_NE(call.tag, 0u);
    EXPECT_STREQ(call.declaration, "FernfallTexture");
    // The call's name is the material's name, a dot and the shader's name within that material;
    // here both happen to be mix.
    EXPECT_STREQ(call.name, "mix.mix");
    // The block is about to be read as a ColorMixParameters, so it must be at least that large. It
    // can be larger, since the array elements lie in the same block.
    ASSERT_GE(call.parameterSize, sizeof(ColorMixParameters));
    const auto* block = static_cast<const ColorMixParameters*>(call.parameters);
    EXPECT_EQ(block->colorsCount, 2);
    EXPECT_EQ(block->amountsCount, 2);
    EXPECT_EQ(block->seed, 9);
    EXPECT_FLOAT_EQ(block->contrast, 2.5f);
    // Elements lie where index and count say, inside the call's block.
    const miColor* colors = &block->colors + block->colorsIndex;
    // The index counts elements from the address of the member itself, not bytes from the start of
    // the block, so the pointer must have the element's type before the index is added.
    const float* amounts = &block->amounts + block->amountsIndex;
    const auto* base = static_cast<const unsigned char*>(call.parameters);
    // One past the second element may touch the end of the block but not pass it. This is asserted
    // before colors[1] and amounts[1] are read.
    ASSERT_LE(reinterpret_cast<const unsigned char*>(colors + 2), base + call.parameterSize);
    ASSERT_LE(reinterpret_cast<const unsigned char*>(amounts + 2), base + call.parameterSize);
    EXPECT_FLOAT_EQ(colors[1].g, 0.5f);
    // The JSON gives three components for the colour, so the fourth has been filled in as 1.
    EXPECT_FLOAT_EQ(colors[1].a, 1.0f);
    EXPECT_FLOAT_EQ(amounts[1], 3.0f);
}

// Faults only the builder can see: what the declarations say, what the mesh
// file holds, what the image holds.
TEST_F(SceneBuilder, BadInputNamesTheFileAndPlace) {
    WriteText(folder_ / "broken.obj", "this is not a mesh\n");
    WriteText(folder_ / "broken.png", "not an image");
    WriteText(folder_ / "points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\np 1 2 3\n");
    // 1e39 is a valid double but lies past the largest float, about 3.4e38, so the mesh reads as
    // text yet cannot be held in the host's coordinates. points.obj differs again: its vertices
    // are good but it has no faces.
    WriteText(folder_ / "huge.obj", "v 0 0 0\nv 1e39 0 0\nv 0 1 0\nf 1 2 3\n");
    struct Row {
        const char* fault;
        const char* source;    // JSON of the one source "s"
        const char* material;  // JSON of the one material "m"
        const char* userData;  // JSON, or "null"
        const char* file;      // the file named, relative to the folder ("" the scene)
        const char* path;
        const char* message;
    };
    const char* goodSource = R"({"kind": "sphere", "radius": 1})";
    const char* goodMaterial = R"({"shader": "c", "shaders": {"c": {"type": "standin_constant"}}})";
    // Each row has one fault and is otherwise valid, so the error can have one cause only. In the
    // row with the shader "d", that shader is declared, so the fault is the parameter's type and
    // not an unknown name.
    const Row rows[] = {
        {"undeclared parameter", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "standin_constant",
             "parameters": {"colour": [1, 0, 0]}}}})",
         "null", "scene.json", "materials.m.shaders.c.parameters.colour",
         "standin_constant has no parameter \"colour\"; it has color"},
        {"undeclared shader", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "standin_noise"}}})", "null", "scene.json",
         "materials.m.shaders.c.type", "unknown texture shader \"standin_noise\""},
        {"geometry shader in a tree", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "FernfallMental"}}})", "null", "scene.json",
         "materials.m.shaders.c.type", "unknown texture shader"},
        {"wrong parameter type", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "standin_checker",
             "parameters": {"scale": true}}}})",
         "null", "scene.json", "materials.m.shaders.c.parameters.scale", "expected a scalar"},
        {"struct given a value", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "FernfallMask",
             "parameters": {"slot0": true}}}})",
         "null", "scene.json", "materials.m.shaders.c.parameters.slot0", "is a struct"},
        {"shader where a colour goes", goodSource,
         R"({"shader": "c", "shaders": {"c": {"type": "standin_constant",
             "parameters": {"color": "d"}}, "d": {"type": "standin_constant"}}})",
         "null", "scene.json", "materials.m.shaders.c.parameters.color", "expected a colour"},
        {"mesh file that is not a mesh", R"({"kind": "mesh", "file": "broken.obj"})", goodMaterial,
         "null", "broken.obj", "sources.s.file", ""},
        {"mesh of points only", R"({"kind": "mesh", "file": "points.obj"})", goodMaterial, "null",
         "points.obj", "sources.s.file", ""},
        {"mesh with a coordinate past a float", R"({"kind": "mesh", "file": "huge.obj"})",
         goodMaterial, "null", "huge.obj", "sources.s.file", ""},
        {"image that is not an image", goodSource, goodMaterial,
         R"({"color": {"image": "broken.png"}})", "broken.png", "scatters[0].userData.color.image",
         "cannot read the image"},
    };
    for (const Row& row : rows) {
        Json j;
        j["sources"]["s"] = Json::parse(row.source);
        j["materials"]["m"] = Json::parse(row.material);
        j["scatters"] = Json::array({Json{{"node", "1 A"},
                                          {"sources", {"s"}},
                                          {"count", 4},
                                          {"area", Rectangle(1, 1)},
                                          {"material", "m"}}});
        // The text null leaves the key out of the scene altogether; it does not write a JSON null.
        if (std::string(row.userData) != "null") {
            j["scatters"][0]["userData"] = Json::parse(row.userData);
        }
        const BuildResult result = Build(j);
        EXPECT_EQ(result.status, BuildStatus::kBadInput) << row.fault << ": " << result.failure;
        // The file and the path can speak of different files. For the broken image, the file is
        // broken.png while the path is the place in the scene that names it.
        EXPECT_EQ(result.error.file, (folder_ / row.file).string()) << row.fault;
        EXPECT_EQ(result.error.path, row.path) << row.fault << ": " << result.error.Format();
        // The row's message is looked for as a part of the error's message, so a row may give just
        // the telling words.
        EXPECT_NE(result.error.message.find(row.message), std::string::npos)
            << row.fault << ": " << result.error.Format();
        EXPECT_FALSE(result.error.message.empty()) << row.fault;
        EXPECT_EQ(standin::InstanceCount(), 0u) << row.fault << ": nothing is run";
    }
}

// Three frames of two scatters make six runs. The same scene is then built again with a frame in
// the options, first a valid one and then one too large for the host.
TEST_F(SceneBuilder, FrameRangeRunsEveryScatterAtEveryFrame) {
    const Json j = Json::parse(R"({
      "settings": { "ticksPerFrame": 4, "frame": "2..4" },
      "sources": { "a": { "kind": "box", "size": [1, 1, 1] }, "b": { "kind": "sphere", "radius": 1 } },
      "scatters": [
        { "node": "5 First", "sources": ["a"], "count": 3, "area": { "width": 1, "length": 1 } },
        { "node": "6", "sources": ["b"], "count": 2, "area": { "width": 1, "length": 1 } } ]
    })");
    std::vector<double> fractions;
    BuildOptions options;
    options.progress = [&](double f) { fractions.push_back(f); };
    const BuildResult result = Build(j, options);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.failure;
    ASSERT_EQ(result.runs.size(), 6u);
    std::set<miTag> groups;
    // Runs are listed frame by frame, with the scatters in the scene's order within a frame. Run 3
    // is therefore at frame 2 + 3 / 2 = 3 and belongs to scatter "6", with 2 instances.
    for (size_t i = 0; i < result.runs.size(); ++i) {
        const ScatterRun& run = result.runs[i];
        EXPECT_EQ(run.frame, 2 + static_cast<int>(i / 2));
        EXPECT_EQ(run.node, i % 2 == 0 ? "5 First" : "6");
        EXPECT_EQ(run.instances, i % 2 == 0 ? 3 : 2);
        EXPECT_EQ(static_cast<int64_t>(standin::ResultGroupWithTag(run.resultGroup).instanceCount),
                  run.instances);
        groups.insert(run.resultGroup);
    }
    EXPECT_EQ(groups.size(), 6u) << "each run has a result group of its own";
    // Every call has the plug-in compute both scatters' five copies; a frame
    // counts them once.
    EXPECT_EQ(result.stats.copies, 15);
    // Three frames of 3 + 2 copies make 15. Adding up what the plug-in computes at each of the six
    // calls would give 30.
    EXPECT_EQ(result.stats.keptCopies, 15);
    EXPECT_EQ(result.stats.instances, 15);
    EXPECT_EQ(result.stats.sourcesTranslated, 2) << "the cache outlives the frame";
    // Progress is reported once for each run and ends at 1. The check has to stand before the
    // builds below, which use the same callback and would append to this vector.
    ASSERT_EQ(fractions.size(), 6u);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // The plug-in's copies were released after each call, not kept for the
    // stages that follow the build.
    {
        // Loading the module again is expected to reach the one the build used, with its state
        // intact: the call count below still holds the build's six releases, one for each run.
        // UnloadModule gives back the handle taken here.
        platform::ModuleHandle module = platform::LoadModule(FERNFALL_BIN_DIR "/Fernfall.dlo");
        ASSERT_NE(module, nullptr) << platform::LastLoadError();
        standin::StandinPluginApi plugin{};
        ASSERT_TRUE(standin::LoadStandinPlugin(module, plugin));
        EXPECT_EQ(plugin.getScatterProxyCount(), 0);
        EXPECT_EQ(plugin.getScatterProxy(), nullptr);
        EXPECT_EQ(plugin.callCount(standin::kFreeScatterProxy), 6);
        platform::UnloadModule(module);
    }

    // A frame given with the build replaces the range.
    options.frame = 9;
    const BuildResult one = Build(j, options);
    // One frame of two scatters gives two runs and 3 + 2 = 5 instances. The statistics belong to a
    // single build and do not go on from the 15 above.
    ASSERT_EQ(one.runs.size(), 2u);
    EXPECT_EQ(one.runs[0].frame, 9);
    EXPECT_EQ(one.stats.instances, 5);

    // Past the host's 32-bit time at 4 ticks per frame: nothing is run.
    options.frame = 600000000;
    // 600000000 x 4 is 2400000000, past the largest signed 32-bit value of 2147483647.
    const BuildResult late = Build(j, options);
    EXPECT_EQ(late.status, BuildStatus::kBadInput);
    EXPECT_EQ(late.error.message,
              "frame 600000000 at 4 ticks per frame lies past the host's time range");
    EXPECT_TRUE(late.runs.empty());
    // The build before this one left five instances, so a count of zero also shows that a refused
    // build does not leave the previous scene in the renderer.
    EXPECT_EQ(standin::InstanceCount(), 0u);
}

// The surface a scatter stands on, drawn as the host's translator draws an
// object: one polygon object of its mesh where the host has it, and one
// instance of it in no result group; the scene's camera goes along.
TEST_F(SceneBuilder, VisibleSurfaceIsAnObjectOfItsOwnBesideTheCopies) {
    WriteSquare();
    const Json j = Json::parse(R"({
      "sources": { "ground": { "kind": "mesh", "file": "square.obj" },
                   "pebble": { "kind": "sphere", "radius": 0.1 } },
      "scatters": [ { "node": "2 Stones", "sources": ["pebble"], "count": 5,
                      "area": { "surface": "ground" } } ],
      "camera": { "position": [0.5, -3, 2], "target": [0.5, 0.5, 0], "fov": 35 }
    })");
    const BuildResult result = Build(j);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.failure << result.error.Format();
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(result.stats.visibleSources, 1);
    EXPECT_EQ(result.stats.instances, 5) << "the copies alone";
    // Five copies and the surface make six. The surface comes first, which is why InstanceAt(0) is
    // the ground.
    ASSERT_EQ(standin::InstanceCount(), 6u);
    const standin::InstanceInfo ground = standin::InstanceAt(0);
    EXPECT_STREQ(ground.name, "ground");
    // Result group 0 marks an instance outside the scatter's result; SceneBuilderAlign tells the
    // surface from the copies by the same value.
    EXPECT_EQ(ground.resultGroup, 0u);
    // In a 4 x 4 matrix laid out in a row, the diagonal lies at 0, 5, 10 and 15, the indices that
    // 5 divides.
    for (int k = 0; k < 16; ++k) {
        const float identity = k % 5 == 0 ? 1.0f : 0.0f;
        EXPECT_EQ(ground.record->tf.local_to_global[k], identity);
        EXPECT_EQ(ground.record->tf.global_to_local[k], identity);
    }
    const standin::ObjectInfo object = standin::ObjectWithTag(ground.item);
    ASSERT_NE(object.tag, 0u);
    EXPECT_EQ(object.record->visible, miTRUE);
    EXPECT_EQ(object.record->shadow, miTRUE);
    ASSERT_EQ(object.polygonCount, 2u);
    // Two triangles of three corners give six vertices: the corners they have in common are not
    // merged.
    ASSERT_EQ(object.vertexCount, 6u);
    // The square's corners, in the OBJ's order of faces, with their texture
    // coordinates and the plane's normal.
    const float corners[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
    for (size_t v = 0; v < object.vertexCount; ++v) {
        SCOPED_TRACE(v);
        const standin::ObjectVertex& vertex = object.vertices[v];
        const miVector p = object.vectors[vertex.position];
        EXPECT_EQ(p.x, corners[v][0]);
        EXPECT_EQ(p.y, corners[v][1]);
        EXPECT_EQ(p.z, 0.0f);
        ASSERT_GE(vertex.normal, 0);
        EXPECT_NEAR(object.vectors[vertex.normal].z, 1.0f, 1e-6f);
        // The OBJ has one UV set and this scene asks for no planar channel, so there is one
        // texture entry here against two in the mesh test.
        ASSERT_EQ(vertex.textureCount, 1u);
        const miVector uv = object.vectors[object.textures[vertex.firstTexture].vector];
        // The comparisons can be exact because 0, 0.25, 0.5 and 0.75 have exact binary values. The
        // normal is the result of a computation and gets a tolerance.
        EXPECT_EQ(uv.x, corners[v][0] * 0.5f);
        EXPECT_EQ(uv.y, corners[v][1] * 0.5f + 0.25f);
    }
    // The scene declares no materials, so the polygons carry tag 0.
    for (size_t p = 0; p < object.polygonCount; ++p) EXPECT_EQ(object.polygons[p].material, 0u);

    const standin::SceneCamera camera = standin::SceneCameraInfo();
    EXPECT_EQ(camera.present, 1);
    EXPECT_EQ(camera.position[1], -3.0f);
    EXPECT_EQ(camera.target[0], 0.5f);
    EXPECT_EQ(camera.fovDegrees, 35.0f);
}

TEST_F(SceneBuilder, FailedGeometryShaderNamesTheScatterAndFrame) {
    const Json j = Json::parse(R"({
      "settings": { "frame": 3 },
      "sources": { "a": { "kind": "sphere", "radius": 1 } },
      "scatters": [
        { "node": "1 Good", "sources": ["a"], "count": 2, "area": { "width": 1, "length": 1 } },
        { "node": "2 Doomed", "sources": ["a"], "count": 2, "area": { "width": 1, "length": 1 } } ]
    })");
    // Arming the fault from the progress callback places it between the two runs. The test then
    // does not depend on how many instances the first scatter opens.
    BuildOptions options;
    // After the first call, the renderer refuses the next instance.
    options.progress = [](double) { standin::FailNthCall("mi_api_instance_begin", 1); };
    const BuildResult result = Build(j, options);
    EXPECT_EQ(result.status, BuildStatus::kFailed);
    EXPECT_EQ(result.failure, "scatter \"2 Doomed\" at frame 3: FernfallMental returned 0");
    // The run that finished before the failure stays in the result, so a caller can see how far
    // the build came.
    EXPECT_EQ(result.runs.size(), 1u);
}

// Copy i's seed offset is base + i * step; its colour comes from the ramp
// or the image at its place over the area.
TEST_F(SceneBuilder, UserDataFromARampAndFromAnImage) {
    // 2 x 2 pixels: top row red, green; bottom row blue, white.
    const unsigned char pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    // The last argument is the length of a row in bytes, 2 pixels of 3 bytes. stb returns 0 when
    // it cannot write the file.
    ASSERT_NE(stbi_write_png((folder_ / "quads.png").string().c_str(), 2, 2, 3, pixels, 6), 0);
    Json j = Json::parse(R"({
      "sources": { "a": { "kind": "sphere", "radius": 0.1 } },
      "scatters": [
        { "node": "1 Ramp", "sources": ["a"], "count": 200, "seed": 5,
          "area": { "width": 10, "length": 4, "center": [5, 0] },
          "userData": { "seedOffset": { "base": 100, "step": 7 },
                        "color": { "ramp": { "axis": "x", "stops": [
                          { "at": 0, "color": [0, 0, 0] }, { "at": 0.5, "color": [1, 0, 0] },
                          { "at": 1, "color": [1, 1, 0] } ] } } } },
        { "node": "2 Image", "sources": ["a"], "count": 200, "seed": 6,
          "area": { "width": 2, "length": 2, "center": [50, 50] },
          "userData": { "color": { "image": "quads.png" } } },
        { "node": "3 Plain", "sources": ["a"], "count": 5, "area": { "width": 1, "length": 1 } } ]
    })");
    const BuildResult result = Build(j);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;
    ASSERT_EQ(result.runs.size(), 3u);

    for (size_t r = 0; r < 3; ++r) {
        const standin::ResultGroupInfo group =
            standin::ResultGroupWithTag(result.runs[r].resultGroup);
        ASSERT_EQ(group.instanceCount, r < 2 ? 200u : 5u);
        for (size_t i = 0; i < group.instanceCount; ++i) {
            const standin::InstanceInfo instance = standin::InstanceWithTag(group.instances[i]);
            const standin::UserDataInfo data = standin::UserDataWithTag(instance.record->userdata);
            // The third scatter asks for no user data, so its instances carry tag 0 and the test
            // moves on before reading the looked-up block.
            if (r == 2) {
                EXPECT_EQ(instance.record->userdata, 0u) << "no user data asked for";
                continue;
            }
            // The size is checked first, and the bytes are then copied into a struct instead of
            // being read in place, so the block's alignment does not matter.
            ASSERT_EQ(data.size, sizeof(InstanceColorData));
            InstanceColorData d;
            std::memcpy(&d, data.bytes, sizeof d);
            // The copy's number is read from the instance's name, so the test does not rely on the
            // group's order. The prefix is 8 characters long, and "Intance 12" gives 12. Its
            // length must match the library's names, as atoi returns 0 when it meets no digits.
            const int copy = std::atoi(instance.name + std::strlen("Intance "));
            // Elements 12 to 14 of the matrix are the translation, which is the copy's place.
            const float x = instance.record->tf.local_to_global[12];
            const float y = instance.record->tf.local_to_global[13];
            if (r == 0) {
                // The offset follows the copy's number and not its place: copy 12 gets 100 + 7 x
                // 12 = 184.
                EXPECT_EQ(d.seedOffset, 100 + 7 * copy);
                const float t = x / 10;  // the area spans x from 0 to 10
                // Between stops the ramp is linear. At x = 2.5, t is 0.25 and the colour (0.5, 0,
                // 0); at x = 7.5, t is 0.75 and the colour (1, 0.5, 0). Both halves meet at pure
                // red.
                const float red = t < 0.5f ? t * 2 : 1, green = t < 0.5f ? 0 : (t - 0.5f) * 2;
                EXPECT_NEAR(d.red, red, 1e-4) << "x " << x;
                EXPECT_NEAR(d.green, green, 1e-4) << "x " << x;
                EXPECT_EQ(d.blue, 0);
            } else {
                // This scatter gives a colour and no seed offset, so the offset stays 0.
                EXPECT_EQ(d.seedOffset, 0);
                const bool east = x >= 50, north = y >= 50;
                // The rows go south-west, south-east, north-west, north-east. The area spans 49 to
                // 51 on both axes, so 50 parts the pixels. The image's top row lies at the larger
                // y: a copy at (50.4, 49.2) has index 1 and is white. The exact comparison demands
                // a single pixel's colour, as a blend would give fractions.
                const float want[4][3] = {{0, 0, 1}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
                const float* w = want[(north ? 2 : 0) + (east ? 1 : 0)];
                EXPECT_EQ(d.red, w[0]) << x << ", " << y;
                EXPECT_EQ(d.green, w[1]) << x << ", " << y;
                EXPECT_EQ(d.blue, w[2]) << x << ", " << y;
            }
        }
    }
}

// The weights reach the plug-in: copies show each source in proportion.
TEST_F(SceneBuilder, SourceWeightsShareOutTheCopies) {
    // The box is listed without a weight and counts as 1 against the ball's 9, so its share is 1 /
    // 10.
    const Json j = Json::parse(R"({
      "sources": { "box": { "kind": "box", "size": [1, 1, 1] },
                   "ball": { "kind": "sphere", "radius": 1 } },
      "scatters": [ { "node": "1", "count": 4000, "seed": 8, "area": { "width": 1, "length": 1 },
                      "sources": [ "box", { "source": "ball", "weight": 9 } ] } ]
    })");
    const BuildResult result = Build(j);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.failure;
    ASSERT_EQ(standin::ObjectCount(), 2u);
    std::map<miTag, int> shown;
    // Tallies the instances by the object they show. The area is a plain rectangle, so no surface
    // is drawn and the instances are the copies alone.
    for (size_t i = 0; i < standin::InstanceCount(); ++i) ++shown[standin::InstanceAt(i).item];
    // The box has 12 triangles; about a tenth of the copies show it.
    const miTag box = standin::ObjectAt(0).polygonCount == 12 ? standin::ObjectAt(0).tag
                                                              : standin::ObjectAt(1).tag;
    // With independent picks, the share of 4000 copies has a standard deviation of about 0.005, so
    // the tolerance of 0.02 is some four times that. The seed is fixed, which keeps the outcome
    // the same from run to run.
    EXPECT_NEAR(shown[box] / 4000.0, 0.1, 0.02);
}

// A source node per scatter: a source two scatters share keeps every copy of
// both, each scatter's objects made with its own materials.
TEST_F(SceneBuilder, SourceSharedByTwoScattersKeepsBothScattersCopies) {
    // One scatter names its material with "material" and the other with a list of one in
    // "materials", so both forms are covered.
    const Json j = Json::parse(R"({
      "sources": { "a": { "kind": "box", "size": [1, 1, 1] } },
      "materials": {
        "x": { "shader": "c", "shaders": { "c": { "type": "standin_constant" } } },
        "y": { "shader": "c", "shaders": { "c": { "type": "standin_constant" } } } },
      "scatters": [
        { "node": "1", "sources": ["a"], "count": 7, "area": { "width": 1, "length": 1 },
          "material": "x" },
        { "node": "2", "sources": ["a"], "count": 9, "area": { "width": 1, "length": 1 },
          "materials": ["y"] } ]
    })");
    const BuildResult result = Build(j);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.failure;
    ASSERT_EQ(result.runs.size(), 2u);
    EXPECT_EQ(result.runs[0].instances, 7);
    EXPECT_EQ(result.runs[1].instances, 9);
    // One source gives two objects here, one for each scatter, since the material is part of the
    // object's polygons. A single shared object could show just one of the two materials.
    ASSERT_EQ(standin::ObjectCount(), 2u);
    EXPECT_EQ(standin::ObjectAt(1).polygons[0].material, standin::MaterialAt(1).tag);
    EXPECT_EQ(standin::ViolationCount(), 0u) << Violations();
}

// The bundled meadow, on every platform the suite runs on: its spider is read
// from its OBJ file by the host, as the other two sources are made, and every
// copy of the scatter becomes an instance.
TEST_F(SceneBuilder, MeadowExampleBuildsEveryCopyFromItsMeshFile) {
    Scene scene;
    SceneError error;
    // The scene is read from its own folder and not through Build, so its mesh file is found
    // beside it as it is for a user of the example.
    ASSERT_TRUE(ReadSceneFile(
        std::filesystem::path(FERNFALL_SOURCE_DIR) / "examples" / "meadow" / "meadow.json", &scene,
        &error))
        << error.Format();
    ASSERT_EQ(scene.scatters.size(), 1u);
    const auto spider = std::find_if(scene.sources.begin(), scene.sources.end(),
                                     [](const Source& s) { return s.kind == SourceKind::kMesh; });
    ASSERT_NE(spider, scene.sources.end());
    // The expected triangle count comes from loading the same file through the host, so the test
    // holds if the mesh is replaced. The count is copied out before the build, and the loaded
    // object is not used after it.
    TriObject* file = standin::LoadMeshFile(spider->file.string().c_str(), nullptr);
    ASSERT_NE(file, nullptr) << standin::LastHostError();
    const int spiderFaces = file->GetMesh().numFaces;

    BuildOptions options;
    options.moduleDir = FERNFALL_BIN_DIR;
    const BuildResult result = BuildScene(scene, options);
    ASSERT_EQ(result.status, BuildStatus::kOk) << result.failure << result.error.Format();
    const int64_t count = scene.scatters[0].count;
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0].instances, count);
    EXPECT_EQ(result.stats.copies, count);
    EXPECT_EQ(result.stats.keptCopies, count);
    EXPECT_EQ(result.stats.instances, count);
    EXPECT_EQ(result.stats.sourcesTranslated, static_cast<int64_t>(scene.sources.size()));
    // Each source is translated once, when a copy first shows it, and the remaining copies are
    // cache hits. This holds as long as each of the scene's sources is picked at least once.
    EXPECT_EQ(result.stats.cacheHits, count - result.stats.sourcesTranslated);
    bool spiderObject = false;
    for (size_t i = 0; i < standin::ObjectCount(); ++i) {
        spiderObject |= standin::ObjectAt(i).polygonCount == static_cast<size_t>(spiderFaces);
    }
    EXPECT_TRUE(spiderObject) << "no renderer object of the spider's " << spiderFaces
                              << " triangles";
    EXPECT_EQ(standin::ViolationCount(), 0u) << Violations();
}

// Bounds of the positions of the one object the library translated.
struct Bounds {
    std::array<float, 3> lo{}, hi{};
};
// Starts from bounds turned inside out, so the first vertex sets both ends. It goes through the
// vertices and not through vectors directly, because vectors also holds texture coordinates and
// normals. An object must exist; callers assert the count first.
Bounds ObjectBounds() {
    Bounds b{{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
    const standin::ObjectInfo o = standin::ObjectAt(0);
    for (size_t v = 0; v < o.vertexCount; ++v) {
        const miVector& p = o.vectors[o.vertices[v].position];
        const float xyz[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], xyz[k]);
            b.hi[k] = std::max(b.hi[k], xyz[k]);
        }
    }
    return b;
}

// What a source's up, scale, rotate and offset make of it, in that order:
// the file first stands in the host's Z-up, then is scaled, turned about X,
// Y, Z and moved.
TEST_F(SceneBuilder, PlacementIsBakedIntoTheObjectAfterTheUpAxis) {
    // A pole up the file's +Y from 0 to 3, 0.2 thick.
    WriteText(folder_ / "pole.obj",
              "v -0.1 0 -0.1\nv 0.1 0 -0.1\nv 0.1 0 0.1\nv -0.1 0 0.1\nv 0 3 0\n"
              "f 1 5 2\nf 2 5 3\nf 3 5 4\nf 4 5 1\nf 1 2 3\nf 1 3 4\n");
    struct Row {
        const char* what;
        Json source;
        Bounds expected;
    };
    // Standing the file up takes (x, y, z) to (x, -z, y), so the pole's tip (0, 3, 0) goes to (0,
    // 0, 3). A quarter turn about X takes that to (0, -3, 0), and doubling gives -6. The box
    // becomes 2 x 2 x 4 by scaling and keeps that extent when turned, then moves to x from 9 to
    // 11. Turning before scaling would make it 4 x 1 instead, and moving before turning would send
    // it along Y.
    const Row rows[] = {
        {"as the file has it",
         {{"kind", "mesh"}, {"file", "pole.obj"}},
         {{-0.1f, 0, -0.1f}, {0.1f, 3, 0.1f}}},
        {"+Y up",
         {{"kind", "mesh"}, {"file", "pole.obj"}, {"up", "y"}},
         {{-0.1f, -0.1f, 0}, {0.1f, 0.1f, 3}}},
        {"+Y up, then turned a quarter about X and doubled",
         {{"kind", "mesh"},
          {"file", "pole.obj"},
          {"up", "y"},
          {"rotate", {90, 0, 0}},
          {"scale", 2}},
         {{-0.2f, -6, -0.2f}, {0.2f, 0, 0.2f}}},
        {"a box scaled, turned about Z and moved",
         {{"kind", "box"},
          {"size", {1, 2, 4}},
          {"scale", {2, 1, 1}},
          {"rotate", {0, 0, 90}},
          {"offset", {10, 0, -1}}},
         {{9, -1, -3}, {11, 1, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Json j = {
            {"sources", {{"it", row.source}}},
            {"scatters",
             {{{"node", "1"}, {"sources", {"it"}}, {"count", 1}, {"area", Rectangle(1, 1)}}}}};
        const BuildResult result = Build(j);
        ASSERT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;
        EXPECT_EQ(standin::ViolationCount(), 0u) << Violations();
        ASSERT_EQ(standin::ObjectCount(), 1u);
        // The bounds are those of the object's own vertices, before an instance's matrix is
        // applied, so the copy's place in the area does not enter into them.
        const Bounds b = ObjectBounds();
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(b.lo[k], row.expected.lo[k], 1e-5) << "axis " << k;
            EXPECT_NEAR(b.hi[k], row.expected.hi[k], 1e-5) << "axis " << k;
        }
    }
}

class SceneBuilderAlign : public SceneBuilder {
protected:
    // Scatters the same posts over a surface and returns the copies' matrices in the renderer's
    // order. The seed and the ranges are fixed, so two calls that differ in align alone give lists
    // that can be compared copy by copy.
    std::vector<std::array<float, 16>> Copies(const Json& surface, const char* align) {
        Json j = {
            {"sources", {{"ground", surface}, {"post", {{"kind", "box"}, {"size", {1, 1, 4}}}}}},
            {"scatters",
             {{{"node", "2"},
               {"sources", {"post"}},
               {"count", 200},
               {"seed", 5},
               {"rotation", {0, 360}},
               {"scale", {0.5, 2}},
               {"area", {{"surface", "ground"}, {"align", align}}}}}}};
        const BuildResult result = Build(j);
        EXPECT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;
        std::vector<std::array<float, 16>> copies;
        for (size_t i = 0; i < standin::InstanceCount(); ++i) {
            // The copies are the result's; the surface drawn beside them is not one.
            if (standin::InstanceAt(i).resultGroup == 0) continue;
            std::array<float, 16> m;
            std::memcpy(m.data(), standin::InstanceAt(i).record->tf.local_to_global, sizeof m);
            copies.push_back(m);
        }
        // The reset lets a test call this twice and have the second list start from an empty
        // renderer, without waiting for TearDown.
        standin::ResetHost();
        standin::ResetRenderer();
        return copies;
    }
};

TEST_F(SceneBuilderAlign, OnAPlaneNormalAlignmentGivesTheUprightCopies) {
    const Json plane = {{"kind", "plane"}, {"size", {20, 10}}, {"segments", 3}};
    const auto upright = Copies(plane, "z"), aligned = Copies(plane, "normal");
    ASSERT_EQ(upright.size(), 200u);
    ASSERT_EQ(aligned.size(), upright.size());
    // The plane's normal is already Z, so aligning to it must change nothing, not even a rounding.
    // The 64 bytes are the 16 floats of a matrix, and comparing bytes is stricter than comparing
    // values.
    for (size_t i = 0; i < upright.size(); ++i)
        EXPECT_EQ(std::memcmp(upright[i].data(), aligned[i].data(), 64), 0) << "copy " << i;
}

// On a sphere about the origin the normal where a copy stands is nearly
// its position's direction: the copy's Z points there, its axes stay at
// right angles and keep the copy's scale, and it stands where the upright
// copy stands.
TEST_F(SceneBuilderAlign, OnASphereEachCopysZFollowsTheNormal) {
    const Json sphere = {{"kind", "sphere"}, {"radius", 10}, {"segments", 48}};
    const auto upright = Copies(sphere, "z"), aligned = Copies(sphere, "normal");
    ASSERT_EQ(aligned.size(), 200u);
    ASSERT_EQ(upright.size(), aligned.size());
    int below = 0;
    for (size_t i = 0; i < aligned.size(); ++i) {
        const float* m = aligned[i].data();
        // Aligning turns a copy about the point it stands on, so the translation must be exactly
        // the upright copy's.
        for (int k = 12; k < 15; ++k) EXPECT_EQ(m[k], upright[i][k]) << "copy " << i;
        // Elements 0 to 2, 4 to 6 and 8 to 10 are the copy's X, Y and Z axes in the world. The
        // scale is uniform, so the length of Z serves as the measure for the other axes too.
        const double scale = std::hypot(m[8], m[9], m[10]);
        const double radius = std::hypot(m[12], m[13], m[14]);
        // This is the cosine of the angle between the copy's Z and the direction from the origin
        // to the copy. The sphere is a mesh of 48 segments, so the two agree nearly and not
        // exactly; 0.999 allows about 2.6 degrees.
        const double along = (m[8] * m[12] + m[9] * m[13] + m[10] * m[14]) / (scale * radius);
        EXPECT_GT(along, 0.999) << "copy " << i;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(std::hypot(m[4 * a], m[4 * a + 1], m[4 * a + 2]), scale, 1e-4 * scale);
            // Pairs X with Y, Y with Z and Z with X. The tolerance grows with the square of the
            // scale because both axes in the product carry it.
            const int b = (a + 1) % 3;
            EXPECT_NEAR(
                m[4 * a] * m[4 * b] + m[4 * a + 1] * m[4 * b + 1] + m[4 * a + 2] * m[4 * b + 2], 0,
                1e-4 * scale * scale);
        }
        // Right-handed: X cross Y along Z.
        EXPECT_GT((m[1] * m[6] - m[2] * m[5]) * m[8] + (m[2] * m[4] - m[0] * m[6]) * m[9] +
                      (m[0] * m[5] - m[1] * m[4]) * m[10],
                  0);
        // On a sphere of radius 10 the cap below z = -5 is a quarter of the surface, so copies
        // spread evenly by area would put about 50 of 200 there. The bound of 10 leaves ample
        // room.
        below += m[14] < -5;
    }
    EXPECT_GT(below, 10);  // the underside is covered too, by copies pointing down
}

// The guide's proxy and mesh of one file: meter_scale is the proxy's scale
// over the metres per unit, and at the guide's 0.01 of each the proxy is
// drawn at the mesh's size; at 1 metre per unit the same proxy is drawn a
// hundredth of it.
TEST_F(SceneBuilder, GuideProxyIsDrawnAtTheSizeOfTheSameFileAsAMesh) {
    const std::filesystem::path guide =
        std::filesystem::path(FERNFALL_SOURCE_DIR) / "examples" / "guide" / "proxy-scale.json";
    for (const double metresPerUnit : {0.01, 1.0}) {
        SCOPED_TRACE(metresPerUnit);
        Scene scene;
        SceneError error;
        ASSERT_TRUE(ReadSceneFile(guide, &scene, &error)) << error.Format();
        // The unit is changed after reading, so both passes use the guide's file as it stands and
        // differ in this setting alone.
        scene.settings.metresPerUnit = metresPerUnit;
        BuildOptions options;
        options.moduleDir = FERNFALL_BIN_DIR;
        const BuildResult result = BuildScene(scene, options);
        ASSERT_EQ(result.status, BuildStatus::kOk) << result.error.Format() << result.failure;
        // The proxy reaches the renderer as a function call and not as an object. Its drawn size
        // is therefore worked out below from the file's vertices and the meter_scale value.
        ASSERT_EQ(standin::FunctionCallCount(), 1u);
        const standin::FunctionCallInfo call = standin::FunctionCallAt(0);
        // Starts at 0, which neither pass expects, so a call that lacks the value fails the
        // comparison below.
        float meterScale = 0;
        for (size_t v = 0; v < call.valueCount; ++v)
            if (std::string(call.values[v].name) == "meter_scale")
                meterScale = call.values[v].scalar;
        // 0.01 / 0.01 is 1 in the first pass and 0.01 / 1 is 0.01 in the second.
        EXPECT_FLOAT_EQ(meterScale, static_cast<float>(0.01 / metresPerUnit));
        // The mesh object's extent, against the file's at the proxy's scale.
        ASSERT_EQ(standin::ObjectCount(), 1u);
        const Bounds mesh = ObjectBounds();
        // The index relies on the guide's scene listing the mesh as its second source.
        TriObject* file = standin::LoadMeshFile(scene.sources[1].file.string().c_str(), nullptr);
        ASSERT_NE(file, nullptr) << standin::LastHostError();
        Bounds proxy{{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
        for (int v = 0; v < file->GetMesh().numVerts; ++v) {
            const Point3& p = file->GetMesh().verts[v];
            const float xyz[3] = {p.x * meterScale, p.y * meterScale, p.z * meterScale};
            for (int k = 0; k < 3; ++k) {
                proxy.lo[k] = std::min(proxy.lo[k], xyz[k]);
                proxy.hi[k] = std::max(proxy.hi[k], xyz[k]);
            }
        }
        // The mesh object is expected to keep its size in both passes, so the proxy matches it at
        // 0.01 metres per unit and is a hundredth of it at 1.
        const double ratio = metresPerUnit == 1.0 ? 0.01 : 1.0;
        // The extents are compared and not the corners, so a shift between the two would not
        // matter here.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(proxy.hi[k] - proxy.lo[k], ratio * (mesh.hi[k] - mesh.lo[k]), 1e-6)
                << "axis " << k;
        }
        // The next pass asserts one function call and one object, so this pass's must be gone
        // before it starts.
        standin::ResetHost();
        standin::ResetRenderer();
    }
}

}  // namespace
}  // namespace fernfall::scene
