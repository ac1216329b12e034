// The scene file reader: what a good file becomes, and one clear error for
// each kind of fault, naming the place and what was expected.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "scene/SceneBuilder.h"
#include "scene/SceneReader.h"
#include "standin/host/StandinHost.h"
#include "tests/scene/SceneTestSupport.h"

namespace fernfall::scene {
namespace {

using testing::ScratchFolder;
using testing::WriteText;
using Json = nlohmann::ordered_json;

// A small scene that reads without error; each bad-input row breaks one thing.
Json GoodScene() {
    // The order of the keys matters. Json is the ordered kind, so the sources stay as written and
    // tests can refer to them by position: fern 0, rock 1, ball 2, ground 3, lamp 4. Put a new
    // source at the end, or those indices shift. The text is parsed afresh on every call, so a
    // change one row makes to its copy can't reach the next row.
    return Json::parse(R"({
      "settings": { "ticksPerFrame": 160, "frame": "2..4", "metresPerUnit": 0.01,
                    "searchFolders": ["more"] },
      "sources": {
        "fern": { "kind": "mesh", "file": "fern.obj", "planarChannel2": true },
        "rock": { "kind": "proxy", "file": "rock.mib", "scale": 2 },
        "ball": { "kind": "sphere", "radius": 1.5 },
        "ground": { "kind": "plane", "size": [10, 20], "segments": 4 },
        "lamp": { "kind": "light" }
      },
      "materials": {
        "leaf": { "shader": "mask", "shaders": {
          "mask": { "type": "FernfallMask", "parameters": {
            "slot0": { "mask": "grey", "enabled": true }, "slot1.mask": "grey" } },
          "grey": { "type": "standin_constant", "parameters": { "color": [0.5, 0.5, 0.5] } } } }
      },
      "scatters": [ {
        "node": "12 Meadow",
        "sources": [ "fern", { "source": "rock", "weight": 3 } ],
        "count": 100, "seed": 7,
        "area": { "width": 10, "length": 20, "center": [1, 2], "height": 0.5 },
        "rotation": [0, 90], "scale": [0.5, 2],
        "materials": ["leaf", "leaf"],
        "userData": { "seedOffset": { "base": 3, "step": 7919 },
                      "color": { "ramp": { "axis": "y", "stops": [
                        { "at": 0, "color": [1, 0, 0] }, { "at": 1, "color": [0, 0, 1] } ] } } }
      } ],
      "camera": { "position": [0, -10, 5], "target": [0, 0, 0], "fov": 50 }
    })");
}

// Gives each test its own folder holding the files GoodScene names, and a way to read a JSON value
// as though it were a scene file in that folder. Tests that need text a Json value can't hold call
// ReadSceneText directly.
class SceneReader : public ::testing::Test {
protected:
    // Runs before each test body, so folder_ is set and filled by the time Read uses it. The
    // reader reports a file that does not exist, so a source file named by a scene that should
    // read has to be written here first.
    void SetUp() override {
        folder_ = ScratchFolder();
        WriteText(folder_ / "fern.obj", "v 0 0 0\n");
        // Placed in "more" and not beside the scene, so that "rock.mib" can be found only by way
        // of searchFolders.
        WriteText(folder_ / "more" / "rock.mib", "proxy");
        // Needed by the row that gives a glTF file an up axis: without it the row would fail on a
        // missing file instead of on "up".
        WriteText(folder_ / "fern.glb", "glTF");
        WriteText(folder_ / "colours.png", "not decoded by the reader");
    }
    // Turns the value back into text, so the reader's own parsing is tested too. The scene.json
    // path is just a name here, as SetUp writes no such file; it gives the folder that relative
    // file names start from and the name that errors carry.
    bool Read(const Json& j, Scene* scene, SceneError* error) {
        return ReadSceneText(j.dump(2), folder_ / "scene.json", scene, error);
    }
    std::filesystem::path folder_;
};

TEST_F(SceneReader, GoodSceneReadsIntoItsDescription) {
    Scene scene;
    SceneError error;
    // Has to be an ASSERT, as the checks below index into lists that a failed read may leave
    // empty.
    ASSERT_TRUE(Read(GoodScene(), &scene, &error)) << error.Format();
    // The text "2..4" is split into a first and a last frame, both part of the range.
    EXPECT_EQ(scene.settings.firstFrame, 2);
    EXPECT_EQ(scene.settings.lastFrame, 4);
    EXPECT_DOUBLE_EQ(scene.settings.metresPerUnit, 0.01);
    ASSERT_EQ(scene.sources.size(), 5u);
    EXPECT_EQ(scene.sources[0].name, "fern");
    EXPECT_EQ(scene.sources[0].file, folder_ / "fern.obj");
    EXPECT_TRUE(scene.sources[0].planarChannel2);
    // Found through the search folder, as the host would find it.
    EXPECT_EQ(scene.sources[1].file, folder_ / "more" / "rock.mib");
    // The name is kept as the scene spelled it, next to the resolved path checked above.
    EXPECT_EQ(scene.sources[1].fileAsWritten, "rock.mib");
    // On a proxy, "scale" lands in proxyScale; for the mesh and sphere in PlacementUpAndAlign the
    // same key fills placementScale.
    EXPECT_FLOAT_EQ(scene.sources[1].proxyScale, 2);
    EXPECT_EQ(scene.sources[2].kind, SourceKind::kProcedural);
    // The ball gives no segments, so 12 is the default; the 4 in GoodScene belongs to the ground
    // plane.
    EXPECT_EQ(scene.sources[2].segments, 12);
    EXPECT_EQ(scene.sources[4].kind, SourceKind::kNonConverting);
    // Unplaced, and +Z up, unless the scene says otherwise.
    EXPECT_FALSE(scene.sources[0].placed);
    EXPECT_FALSE(scene.sources[0].upY);
    EXPECT_FALSE(scene.scatters[0].alignToNormal);

    ASSERT_EQ(scene.materials.size(), 1u);
    const Material& leaf = scene.materials[0];
    ASSERT_EQ(leaf.shaders.size(), 2u);
    // Three parameters come from two keys: the slot0 object is flattened into slot0.mask and
    // slot0.enabled, and slot1.mask is already flat. They keep the order of the file, which the
    // indices below rely on.
    ASSERT_EQ(leaf.shaders[0].parameters.size(), 3u);
    // Struct members given as an object or as a dotted key read the same.
    EXPECT_EQ(leaf.shaders[0].parameters[0].name, "slot0.mask");
    // A string that names another shader of the same material is read as a reference to it.
    EXPECT_EQ(leaf.shaders[0].parameters[0].value.shader, "grey");
    EXPECT_EQ(leaf.shaders[0].parameters[2].name, "slot1.mask");
    // Each value remembers its JSON path, in the same form that error.path uses. A member of a
    // nested object gets the full dotted path.
    EXPECT_EQ(leaf.shaders[0].parameters[1].value.where,
              "materials.leaf.shaders.mask.parameters.slot0.enabled");

    ASSERT_EQ(scene.scatters.size(), 1u);
    const Scatter& s = scene.scatters[0];
    // The node string is split after its number: "12 Meadow" gives 12 and "Meadow".
    EXPECT_EQ(s.number, 12);
    EXPECT_EQ(s.label, "Meadow");
    ASSERT_EQ(s.sources.size(), 2u);
    // A scatter refers to sources by their index in scene.sources, not by name. A bare string such
    // as "fern" gets weight 1, while the object form carries its own, here 3 for rock.
    EXPECT_EQ(s.sources[0].source, 0u);
    EXPECT_DOUBLE_EQ(s.sources[0].weight, 1);
    EXPECT_EQ(s.sources[1].source, 1u);
    EXPECT_DOUBLE_EQ(s.sources[1].weight, 3);
    // One index into scene.materials per list entry. Naming the same material twice is allowed,
    // unlike naming a source twice, so "leaf", "leaf" gives 0, 0.
    EXPECT_EQ(s.materialList, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(s.userData.seedOffsetStep, 7919);
    // The axis letter is stored as an index, "y" being 1.
    EXPECT_EQ(s.userData.rampAxis, 1);
    // The camera may be absent, so it is tested before it is dereferenced.
    ASSERT_TRUE(scene.camera);
    EXPECT_FLOAT_EQ(scene.camera->fovDegrees, 50);
}

// Covers the optional placement keys one source at a time, so that each check also shows what the
// keys left out default to.
TEST_F(SceneReader, PlacementUpAndAlign) {
    Json j = GoodScene();
    j["sources"]["fern"]["up"] = "y";
    // A single number stands for all three axes, giving 2.5, 2.5, 2.5 below; the ball uses the
    // array form instead.
    j["sources"]["fern"]["scale"] = 2.5;
    j["sources"]["ball"]["scale"] = {1, 2, 3};
    j["sources"]["ball"]["rotate"] = {90, 0, -45};
    j["sources"]["ground"]["offset"] = {1, -2, 0.5};
    // Replaces the whole area instead of adding to it, because "align" is an unknown key on the
    // width and length form and is accepted with a surface.
    j["scatters"][0]["area"] = Json{{"surface", "ground"}, {"align", "normal"}};
    Scene scene;
    SceneError error;
    ASSERT_TRUE(Read(j, &scene, &error)) << error.Format();
    const Source& fern = scene.sources[0];
    EXPECT_TRUE(fern.upY);
    EXPECT_TRUE(fern.placed);
    EXPECT_EQ(fern.placementScale, (std::array<float, 3>{2.5f, 2.5f, 2.5f}));
    const Source& ball = scene.sources[2];
    EXPECT_EQ(ball.placementScale, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(ball.rotateDegrees, (std::array<float, 3>{90, 0, -45}));
    // The ball sets scale and rotate but no offset, which therefore stays at zero.
    EXPECT_EQ(ball.offset, (std::array<float, 3>{0, 0, 0}));
    const Source& ground = scene.sources[3];
    // An offset alone is enough to mark a source as placed; its scale then stays at 1 on each
    // axis.
    EXPECT_TRUE(ground.placed);
    EXPECT_EQ(ground.placementScale, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(ground.offset, (std::array<float, 3>{1, -2, 0.5f}));
    EXPECT_TRUE(scene.scatters[0].alignToNormal);
    // The surface is stored as an index into scene.sources, and ground is the fourth source.
    EXPECT_EQ(scene.scatters[0].surface, 3u);
}

TEST_F(SceneReader, NodeNamesAndFrames) {
    struct Row {
        // Both inputs are Json and not strings, because a frame may be written as a number or as a
        // "first..last" string.
        Json node, frame;
        int32_t number;
        const char* label;
        int first, last;
    };
    // A plain 3 becomes the range 3 to 3. Negative node numbers and frames are legal, and a node
    // of just "0" has an empty label.
    const Row rows[] = {
        {"12 Meadow", 3, 12, "Meadow", 3, 3},
        {"-7 Far field", "-2..-2", -7, "Far field", -2, -2},
        {"0", "0..10", 0, "", 0, 10},
    };
    for (const Row& row : rows) {
        Json j = GoodScene();
        j["scatters"][0]["node"] = row.node;
        j["settings"]["frame"] = row.frame;
        Scene scene;
        SceneError error;
        ASSERT_TRUE(Read(j, &scene, &error)) << row.node << ": " << error.Format();
        EXPECT_EQ(scene.scatters[0].number, row.number);
        EXPECT_EQ(scene.scatters[0].label, row.label);
        EXPECT_EQ(scene.settings.firstFrame, row.first);
        EXPECT_EQ(scene.settings.lastFrame, row.last);
    }
}

// One row per kind of fault: what is broken, the JSON path named and a part
// of the message saying what was expected.
TEST_F(SceneReader, EachKindOfBadInputGetsOneClearError) {
    // breakIt changes a fresh copy of GoodScene. The path must match exactly, while message need
    // only occur somewhere in the error's text, so wording around it can change freely.
    struct Row {
        const char* fault;
        std::function<void(Json&)> breakIt;
        const char* path;
        const char* message;
    };
    // The reader hands back one error per read, so a new row should leave the rest of the scene
    // valid; otherwise a different fault may be the one reported.
    const Row rows[] = {
        {"missing key", [](Json& j) { j["scatters"][0].erase("count"); }, "scatters[0].count",
         "missing"},
        {"missing section", [](Json& j) { j.erase("sources"); }, "sources", "missing"},
        {"unknown key", [](Json& j) { j["settings"]["fps"] = 24; }, "settings.fps",
         "unknown key; expected one of: ticksPerFrame, frame, metresPerUnit, searchFolders"},
        {"wrong type", [](Json& j) { j["scatters"][0]["count"] = "many"; }, "scatters[0].count",
         "expected an integer from 0 to 2147483647, found a string"},
        {"fraction for an integer", [](Json& j) { j["scatters"][0]["count"] = 2.5; },
         "scatters[0].count", "expected an integer"},
        {"negative count", [](Json& j) { j["scatters"][0]["count"] = -1; }, "scatters[0].count",
         "out of range"},
        {"count past 32 bits", [](Json& j) { j["scatters"][0]["count"] = 3000000000u; },
         "scatters[0].count", "out of range"},
        {"zero radius", [](Json& j) { j["sources"]["ball"]["radius"] = 0; }, "sources.ball.radius",
         "above 0"},
        {"metres per unit 0", [](Json& j) { j["settings"]["metresPerUnit"] = 0; },
         "settings.metresPerUnit", "above 0"},
        {"frame past the host's time", [](Json& j) { j["settings"]["frame"] = 20000000; },
         "settings.frame", "time range"},
        {"backward range", [](Json& j) { j["settings"]["frame"] = "5..2"; }, "settings.frame",
         "first frame comes after its last"},
        {"malformed range", [](Json& j) { j["settings"]["frame"] = "1-5"; }, "settings.frame",
         "\"first..last\""},
        {"unknown source", [](Json& j) { j["scatters"][0]["sources"][0] = "fen"; },
         "scatters[0].sources[0]", "unknown source \"fen\""},
        {"source listed twice", [](Json& j) { j["scatters"][0]["sources"][1] = "fern"; },
         "scatters[0].sources[1]", "listed twice"},
        {"zero weight", [](Json& j) { j["scatters"][0]["sources"][1]["weight"] = 0; },
         "scatters[0].sources[1].weight", "above 0"},
        {"unknown material", [](Json& j) { j["scatters"][0]["materials"][1] = "bark"; },
         "scatters[0].materials[1]", "unknown material \"bark\""},
        {"material and materials", [](Json& j) { j["scatters"][0]["material"] = "leaf"; },
         "scatters[0].materials", "either material or materials"},
        {"file that is not there", [](Json& j) { j["sources"]["fern"]["file"] = "gone.obj"; },
         "sources.fern.file", "no such file: gone.obj"},
        {"image that is not there",
         [](Json& j) {
             // Overwrites the whole colour object, so the ramp is gone and the missing image is
             // the one thing wrong.
             j["scatters"][0]["userData"]["color"] = Json{{"image", "gone.png"}};
         },
         "scatters[0].userData.color.image", "no such file: gone.png"},
        {"unknown source kind", [](Json& j) { j["sources"]["ball"]["kind"] = "cone"; },
         "sources.ball.kind", "unknown kind \"cone\""},
        {"node without a number", [](Json& j) { j["scatters"][0]["node"] = "Meadow"; },
         "scatters[0].node", "\"12 Meadow\""},
        {"two scatters of one number", [](Json& j) { j["scatters"].push_back(j["scatters"][0]); },
         "scatters[1].node", "another scatter has the number 12"},
        {"surface that is no mesh",
         [](Json& j) {
             // rock is a proxy, a source that exists but can't be scattered on. The error is
             // therefore about its kind and not about an unknown name.
             j["scatters"][0]["area"] = Json{{"surface", "rock"}};
         },
         "scatters[0].area.surface", "has no surface"},
        {"scale range reversed",
         [](Json& j) {
             j["scatters"][0]["scale"] = {2, 1};
         },
         "scatters[0].scale", "min <= max"},
        {"ramp stops out of order",
         [](Json& j) { j["scatters"][0]["userData"]["color"]["ramp"]["stops"][1]["at"] = -0.5; },
         "scatters[0].userData.color.ramp.stops[1].at", "from 0 to 1"},
        {"colour of two components",
         [](Json& j) {
             j["scatters"][0]["userData"]["color"]["ramp"]["stops"][0]["color"] = {1, 0};
         },
         "scatters[0].userData.color.ramp.stops[0].color", "[r, g, b]"},
        {"unknown root shader", [](Json& j) { j["materials"]["leaf"]["shader"] = "mix"; },
         "materials.leaf.shader", "unknown shader \"mix\""},
        {"reference to no shader",
         [](Json& j) {
             // "slot1.mask" is one key with a dot in it, not a nested object, yet the reported
             // path looks the same for both. The material declares "grey", so "gray" matches
             // nothing.
             j["materials"]["leaf"]["shaders"]["mask"]["parameters"]["slot1.mask"] = "gray";
         },
         "materials.leaf.shaders.mask.parameters.slot1.mask", "unknown shader \"gray\""},
        {"shader tree with a loop",
         [](Json& j) { j["materials"]["leaf"]["shaders"]["grey"]["parameters"]["color"] = "mask"; },
         "materials.leaf.shaders.grey.parameters.color", "leads back to itself"},
        {"struct members nested too deep",
         [](Json& j) {
             // Wraps the number 1 in ten objects, each with the single member "s". The expected
             // path has eight of them after color: the reader stops at its limit and names that
             // place, without going down to the innermost value.
             Json deep = 1;
             for (int i = 0; i < 10; ++i) deep = Json{{"s", deep}};
             j["materials"]["leaf"]["shaders"]["grey"]["parameters"]["color"] = deep;
         },
         "materials.leaf.shaders.grey.parameters.color.s.s.s.s.s.s.s.s", "at most 8 deep"},
        {"camera looking at itself",
         [](Json& j) { j["camera"]["target"] = j["camera"]["position"]; }, "camera.target",
         "its own position"},
        {"field of view of 180", [](Json& j) { j["camera"]["fov"] = 180; }, "camera.fov",
         "between 0 and 180"},
        {"up axis X", [](Json& j) { j["sources"]["fern"]["up"] = "x"; }, "sources.fern.up",
         "expected \"z\" or \"y\""},
        {"up of a glTF file",
         [](Json& j) {
             // Both changes are needed, since "up" is accepted on fern while its file is an .obj.
             j["sources"]["fern"]["file"] = "fern.glb";
             j["sources"]["fern"]["up"] = "y";
         },
         "sources.fern.up", "+Y up by its format"},
        {"up of a sphere", [](Json& j) { j["sources"]["ball"]["up"] = "y"; }, "sources.ball.up",
         "unknown key"},
        {"zero scale", [](Json& j) { j["sources"]["ball"]["scale"] = 0; }, "sources.ball.scale",
         "above 0"},
        {"scale of a negative axis",
         [](Json& j) {
             // The path ends in [1], the one bad axis. An array of the wrong length, as in the
             // next row, is reported against the whole key instead.
             j["sources"]["fern"]["scale"] = {1, -1, 1};
         },
         "sources.fern.scale[1]", "above 0"},
        {"rotate of two angles",
         [](Json& j) {
             j["sources"]["ground"]["rotate"] = {90, 0};
         },
         "sources.ground.rotate", "an array of 3 numbers"},
        {"offset of a light",
         [](Json& j) {
             j["sources"]["lamp"]["offset"] = {1, 2, 3};
         },
         "sources.lamp.offset", "unknown key"},
        {"align on a rectangle", [](Json& j) { j["scatters"][0]["area"]["align"] = "normal"; },
         "scatters[0].area.align", "unknown key"},
        {"align sideways",
         [](Json& j) {
             // The surface is given so that "align" is a known key and its value is what gets
             // rejected; on the rectangle, the row above shows the key itself refused.
             j["scatters"][0]["area"] = Json{{"surface", "ground"}, {"align", "x"}};
         },
         "scatters[0].area.align", "expected \"z\" or \"normal\""},
    };
    // The checks in this loop are EXPECTs, so one failing row does not hide the rows after it;
    // row.fault says which one failed.
    for (const Row& row : rows) {
        Json j = GoodScene();
        row.breakIt(j);
        Scene scene;
        SceneError error;
        EXPECT_FALSE(Read(j, &scene, &error)) << row.fault;
        EXPECT_EQ(error.file, (folder_ / "scene.json").string()) << row.fault;
        EXPECT_EQ(error.path, row.path) << row.fault << ": " << error.Format();
        EXPECT_NE(error.message.find(row.message), std::string::npos)
            << row.fault << ": " << error.Format();
        // Faults of content are located by JSON path. A line of 0 means none is given, and Format
        // then leaves it out; line and column are for text that does not parse.
        EXPECT_EQ(error.line, 0) << row.fault;
    }
}

// The parser alone would keep the second of two equal keys.
TEST_F(SceneReader, KeyTwiceInOneObjectIsAnError) {
    // The rows are raw text because a Json object can't hold the same key twice, so Read could
    // never produce this input.
    struct Row {
        const char* text;
        const char* path;
        const char* key;
    };
    // These scenes are incomplete too: the second has an empty scatters[0] and the third has no
    // scatters at all. The repeated key must still be the error reported. In the third row the two
    // "settings" are not neighbours, so comparing a key with just the one before it would not be
    // enough.
    const Row rows[] = {
        {R"({"sources": {"a": {"kind": "light"}, "a": {"kind": "helper"}}, "scatters": []})",
         "sources.a", "a"},
        {R"({"sources": {"a": {"kind": "light"}}, "scatters": [{}, {"count": 1, "count": 2}]})",
         "scatters[1].count", "count"},
        {R"({"settings": {"frame": 1}, "sources": {}, "settings": {}})", "settings", "settings"},
    };
    for (const Row& row : rows) {
        Scene scene;
        SceneError error;
        EXPECT_FALSE(ReadSceneText(row.text, "twice.json", &scene, &error)) << row.text;
        EXPECT_EQ(error.path, row.path) << error.Format();
        EXPECT_EQ(error.message, std::string("the key \"") + row.key +
                                     "\" appears twice in one object; the first would be lost");
    }
}

TEST_F(SceneReader, SyntaxErrorsNameLineAndColumn) {
    struct Row {
        const char* text;
        int line, column;
    };
    const Row rows[] = {
        {"{\n  \"sources\": {,\n}", 2, 15},
        {"{ \"sources\": 1 } }", 1, 18},
        {"", 1, 1},
        {"[1, 2", 1, 6},
        // Found by the fuzz target: a number past a double's range.
        {"{ \"sources\":\n  600e8428034712 }", 2, 3},
    };
    for (const Row& row : rows) {
        Scene scene;
        SceneError error;
        EXPECT_FALSE(ReadSceneText(row.text, "bad.json", &scene, &error)) << row.text;
        EXPECT_EQ(error.line, row.line) << row.text << ": " << error.Format();
        EXPECT_EQ(error.column, row.column) << row.text << ": " << error.Format();
        // No path can be given, as text that fails to parse has no tree to point into.
        EXPECT_TRUE(error.path.empty());
        EXPECT_NE(error.message.find("not valid JSON"), std::string::npos) << error.Format();
    }
}

TEST(SceneErrorFormat, LeavesOutTheEmptyParts) {
    struct Row {
        SceneError error;
        const char* text;
    };
    // The values go in the order file, line, column, path, message. The parts that remain are
    // joined by ": ", with no separator left dangling when the message or everything before it is
    // empty.
    const Row rows[] = {
        {{"a.json", 3, 7, "", "not valid JSON"}, "a.json:3:7: not valid JSON"},
        {{"a.json", 0, 0, "sources.fern.file", "no such file"},
         "a.json: sources.fern.file: no such file"},
        {{"", 0, 0, "", "no scene"}, "no scene"},
        {{"fern.obj", 0, 0, "", ""}, "fern.obj"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.error.Format(), row.text);
}

TEST(SceneFile, MissingFileIsNamed) {
    Scene scene;
    SceneError error;
    EXPECT_FALSE(ReadSceneFile("/nonexistent/scene.json", &scene, &error));
    EXPECT_EQ(error.file, "/nonexistent/scene.json");
    EXPECT_EQ(error.message, "no such scene file");
}

// The format page's complete example reads as it stands, its files found
// beside the page in the repository.
TEST(SceneFormatPage, CompleteExampleReads) {
    // FERNFALL_SOURCE_DIR comes from the build, so the test finds the page whatever folder it is
    // run from.
    const std::filesystem::path page =
        std::filesystem::path(FERNFALL_SOURCE_DIR) / "docs" / "scene-format.md";
    std::ifstream in(page);
    ASSERT_TRUE(in) << page;
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    // Ties the page to this test: the first JSON block after this marker is the one read, so the
    // marker has to stay in front of the complete example.
    const std::string marker = "<!-- complete example -->";
    const size_t at = doc.find(marker);
    ASSERT_NE(at, std::string::npos) << "the page marks its complete example";
    const size_t begin = doc.find("```json\n", at);
    // 8 is the length of the opening fence with its newline, so the search starts at the first
    // character of the example. If no fence was found, begin + 8 wraps round to 7, which is
    // harmless because begin is checked before it is used to cut the text.
    const size_t end = doc.find("\n```", begin + 8);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Leaves out both fences and the newline before the closing one.
    const std::string example = doc.substr(begin + 8, end - begin - 8);
    Scene scene;
    SceneError error;
    // No example.json has to exist: the name places the example in the page's folder, so that its
    // relative file names are looked up there.
    ASSERT_TRUE(ReadSceneText(example, page.parent_path() / "example.json", &scene, &error))
        << error.Format();
    EXPECT_EQ(scene.scatters.size(), 2u);
    EXPECT_EQ(scene.materials.size(), 2u);
    // And builds: every shader parameter is one its declaration has.
    BuildOptions options;
    // Another path set by the build, telling BuildScene which folder to use for modules.
    options.moduleDir = FERNFALL_BIN_DIR;
    const BuildResult built = BuildScene(scene, options);
    EXPECT_EQ(built.status, BuildStatus::kOk) << built.error.Format() << built.failure;
    // This count and the one below follow from the page's example, as do the scatter and material
    // counts above. Editing the example can mean changing them here; the copies come to 2 * 2300 =
    // 4600.
    EXPECT_EQ(built.runs.size(), 4u);
    EXPECT_EQ(built.stats.keptCopies, 2 * (2000 + 300));
    // Both resets act on state shared across the process, not on an object of this test. The
    // checks since the build are EXPECTs, which carry on after a failure, so a wrong count can't
    // cause the resets to be skipped.
    standin::ResetHost();
    standin::ResetRenderer();

    // The schema beside the page is JSON and names every top-level section.
    std::ifstream schemaIn(page.parent_path() / "scene-format.schema.json");
    ASSERT_TRUE(schemaIn);
    // A schema that is not valid JSON makes parse throw, which GoogleTest reports as a failure of
    // this test.
    const nlohmann::json schema = nlohmann::json::parse(schemaIn);
    // A new top-level section has to be added to this list by hand, or its absence from the schema
    // goes unnoticed.
    for (const char* key : {"settings", "sources", "materials", "scatters", "camera"}) {
        EXPECT_TRUE(schema["properties"].contains(key)) << key;
    }
}

}  // namespace
}  // namespace fernfall::scene
