// Bad input to fernfall-render, one kind at a time: one message that names
// the file and the place, exit status 2, and not one file written. And an
// internal failure: a geometry shader call answering 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/render/RunTool.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small scene that builds: one box scattered over a rectangle, coloured per
// copy. Each case below breaks one thing of it.
json BaseScene() {
    // Parsed anew on each call, so a case's change cannot leak into the next one. The cases reach
    // into this by key and by index: sources[0] of the scatter must stay the box and sources[1]
    // the mesh. After a rename here, operator[] on the old key would quietly add a new member
    // instead of changing the one that counts.
    return json::parse(R"({
      "settings": { "ticksPerFrame": 160, "frame": 1 },
      "sources": {
        "box": { "kind": "box", "size": [1, 1, 1] },
        "mesh": { "kind": "mesh", "file": "tri.obj" }
      },
      "materials": {
        "paint": {
          "shader": "mix",
          "shaders": {
            "mix": {
              "type": "FernfallTexture",
              "parameters": { "colors": [[1, 0, 0], [0, 0, 1]], "amounts": [1, 1], "contrast": 2 }
            }
          }
        }
      },
      "scatters": [
        {
          "node": "5 Field",
          "sources": [ { "source": "box" }, { "source": "mesh" } ],
          "count": 10,
          "seed": 1,
          "area": { "width": 10, "length": 10 },
          "material": "paint",
          "userData": { "seedOffset": { "step": 3 } }
        }
      ]
    })");
}

// OBJ counts vertices from 1, so "f 1 2 3" uses all three. The UTF-16 case below widens this same
// text, which leaves the encoding as its only fault.
const char kTriangle[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// One row of the table, filled by position, so the order of the fields matters. A row breaks the
// scene through `change`, replaces its whole text, or replaces the mesh, and leaves the other ways
// empty.
struct Case {
    const char* what;
    std::function<void(json&)> change;          // applied to BaseScene()
    // When this is set, whatever `change` did to the scene is not written. Being empty means "not
    // used", so an empty scene file cannot be expressed as a case.
    std::string text;                           // the scene's text instead, when not empty
    std::map<std::string, std::string> meshes;  // tri.obj's text replaced, or more files
    // Each is searched for on its own, so their order in the message is not checked.
    std::vector<std::string> fragments;         // each must be in the message
};

const std::vector<Case>& Cases() {
    // Built once, at the first call. Texts with zero bytes in them are given with their length, as
    // the UTF-16 scene's 6, because a plain C string would end at the first zero. The deep nesting
    // is otherwise valid JSON: 300 brackets inside two objects make 302 levels, over the 256
    // allowed.
    static const std::vector<Case> cases = {
        {"not JSON",
         nullptr,
         "{\n  \"sources\": {\n    \"box\": [1, 2,,\n",
         {},
         {"scene.json:3:", "not valid JSON"}},
        {"missing key",
         [](json& s) { s.erase("scatters"); },
         "",
         {},
         {"scene.json", "scatters", "missing"}},
        {"wrong type",
         [](json& s) { s["scatters"][0]["count"] = "many"; },
         "",
         {},
         {"scene.json", "scatters[0].count", "expected"}},
        {"out of range",
         [](json& s) { s["scatters"][0]["count"] = -5; },
         "",
         {},
         {"scene.json", "scatters[0].count", "out of range"}},
        {"unknown source",
         [](json& s) { s["scatters"][0]["sources"][0]["source"] = "fern"; },
         "",
         {},
         {"scene.json", "scatters[0].sources[0].source", "unknown source \"fern\""}},
        {"unknown material",
         [](json& s) { s["scatters"][0]["material"] = "gold"; },
         "",
         {},
         {"scene.json", "scatters[0].material", "unknown material \"gold\""}},
        {"missing file",
         [](json& s) { s["sources"]["mesh"]["file"] = "absent.obj"; },
         "",
         {},
         {"scene.json", "sources.mesh.file", "absent.obj"}},
        {"unreadable mesh",
         nullptr,
         "",
         {{"tri.obj", std::string("\x7f\x01\x02garbage\xff\xfe", 12)}},
         {"tri.obj"}},
        {"mesh with only lines",
         nullptr,
         "",
         {{"tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\n"}},
         {"tri.obj", "triangle"}},
        {"non-finite coordinates",
         nullptr,
         "",
         {{"tri.obj", "v 0 0 0\nv 1e999 0 0\nv 0 1 0\nf 1 2 3\n"}},
         {"tri.obj", "finite"}},
        {"visible that is no boolean",
         [](json& s) { s["sources"]["box"]["visible"] = "yes"; },
         "",
         {},
         {"scene.json", "sources.box.visible", "expected true or false"}},
        {"visible light",
         [](json& s) {
             // nlohmann::json reads a braced list of pairs that each start with a string as an
             // object, so this is a source with two members.
             s["sources"]["sun"] = {{"kind", "light"}, {"visible", true}};
         },
         "",
         {},
         {"scene.json", "sources.sun.visible", "a light has no surface"}},
        {"visible proxy",
         [](json& s) {
             // The file named is one that WriteScene always writes, so a missing file cannot be
             // the reason for the refusal.
             s["sources"]["far"] = {{"kind", "proxy"}, {"file", "tri.obj"}, {"visible", true}};
         },
         "",
         {},
         {"scene.json", "sources.far.visible", "proxy source"}},
        {"field of view zero as a float",
         [](json& s) {
             // 1e-320 is above zero as a double but rounds to 0 as a float, whose smallest
             // positive value is about 1.4e-45. A check made on the double alone would let it
             // through. The weight of 1e-46 in the next case works the same way.
             s["camera"] = {{"position", {0, -10, 5}}, {"target", {0, 0, 0}}, {"fov", 1e-320}};
         },
         "",
         {},
         {"scene.json", "camera.fov", "out of range"}},
        {"weight zero as a float",
         [](json& s) { s["scatters"][0]["sources"][1]["weight"] = 1e-46; },
         "",
         {},
         {"scene.json", "scatters[0].sources[1].weight", "above 0"}},
        {"parameter as a struct and as dotted keys",
         [](json& s) {
             json& p = s["materials"]["paint"]["shaders"]["mix"]["parameters"];
             // operator[] takes the dot as part of the key and does not descend into "slot". The
             // parameters therefore hold two separate members, "slot.enabled" and "slot", which
             // both set the same field.
             p["slot.enabled"] = true;
             p["slot"] = {{"enabled", false}};
         },
         "",
         {},
         {"scene.json", "materials.paint.shaders.mix.parameters.slot", "given twice"}},
        {"nesting deeper than any scene",
         nullptr,
         "{\"sources\": {\"box\": " + std::string(300, '[') + std::string(300, ']') + "}}",
         {},
         {"scene.json:1:", "nest more than 256"}},
        {"UTF-16 scene", nullptr, std::string("\xff\xfe{\0}\0", 6), {}, {"scene.json", "UTF-16"}},
        {"folder as a mesh",
         [](json& s) { s["sources"]["mesh"]["file"] = "."; },
         "",
         {},
         {"scene.json", "sources.mesh.file", "is a folder"}},
        {"UTF-16 mesh",
         nullptr,
         "",
         {{"tri.obj",
           [] {
               // The little-endian byte order mark, followed by each ASCII character and a zero
               // byte: "v" becomes 76 00.
               std::string wide = "\xff\xfe";
               for (const char c : std::string(kTriangle)) {
                   wide.push_back(c);
                   wide.push_back('\0');
               }
               return wide;
           }()}},
         {"tri.obj", "UTF-16"}},
        {"unknown shader parameter",
         [](json& s) { s["materials"]["paint"]["shaders"]["mix"]["parameters"]["colour"] = 1; },
         "",
         {},
         {"scene.json", "materials.paint.shaders.mix.parameters.colour", "FernfallTexture"}},
    };
    // The table is static, so the reference and the pointers taken into it stay valid until the
    // program ends.
    return cases;
}

// Writes the scene and its mesh into `folder`; answers the scene's path.
fs::path WriteScene(const fs::path& folder, const Case* change) {
    json scene = BaseScene();
    // The good triangle is the default; a case that names "tri.obj" replaces it, and another name
    // adds a file beside it.
    std::map<std::string, std::string> meshes = {{"tri.obj", kTriangle}};
    std::string text;
    if (change != nullptr) {
        // An empty std::function throws when called, and the rows that give nullptr hold one.
        if (change->change) change->change(scene);
        // Assignment is needed here: insert would keep the triangle already stored under
        // "tri.obj".
        for (const auto& [name, content] : change->meshes) meshes[name] = content;
        text = change->text;
    }
    for (const auto& [name, content] : meshes) WriteText(folder / name, content);
    const fs::path file = folder / "scene.json";
    WriteText(file, text.empty() ? scene.dump(2) : text);
    return file;
}

std::vector<std::string> Outputs(const fs::path& out) {
    // The glTF output brings a scene.bin of its own, which is not named here. With --json a
    // successful run prints its summary on stdout, which gives the check for an empty stdout in
    // the refused cases its meaning.
    return {"--mi", (out / "scene.mi").string(), "--gltf", (out / "scene.gltf").string(), "--json"};
}

TEST(RenderBadInput, OneMessageExitTwoNothingWritten) {
    // The unbroken scene builds and writes, so every refusal below is the
    // case's own doing.
    {
        // Inputs and outputs have separate folders, so whatever is found below `out` was put there
        // by the tool.
        const fs::path in = FreshFolder("bad-input/base/in"),
                       out = FreshFolder("bad-input/base/out");
        std::vector<std::string> arguments = {WriteScene(in, nullptr).string()};
        for (const std::string& a : Outputs(out)) arguments.push_back(a);
        const ToolRun run = RunRender(arguments);
        // Ends the test here, since a base scene that fails would make every refusal below
        // meaningless.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FilesBelow(out),
                  (std::vector<std::string>{"scene.bin", "scene.gltf", "scene.mi"}));
    }
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        // The case's name becomes part of its folder's path, so each name must be unique and fit
        // for a file name.
        const std::string name = std::string("bad-input/") + c.what;
        const fs::path in = FreshFolder(name + "/in"), out = FreshFolder(name + "/out");
        std::vector<std::string> arguments = {WriteScene(in, &c).string()};
        for (const std::string& a : Outputs(out)) arguments.push_back(a);
        const ToolRun run = RunRender(arguments);
        // EXPECT rather than ASSERT, so that one failing case does not hide the results of those
        // after it.
        EXPECT_EQ(run.status, 2) << run.err;
        // One message, on one line, naming where and what.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(run.err.find(fragment), std::string::npos) << "wanted " << fragment << " in\n"
                                                                 << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(FilesBelow(out).empty());
    }
}

// Scene text given as the scene: faults of the text itself are bad input
// too, found while reading, before any output is made.
TEST(RenderBadInput, SceneTextFaultsAreFoundWhileReading) {
    const fs::path base = FreshFolder("bad-scene-text/base");
    const fs::path written = base / "scene.mi";
    // The tool writes the text that is broken below, so the cases start from something it can
    // produce in full and differ from it in one token.
    const ToolRun write =
        RunRender({WriteScene(base, nullptr).string(), "--mi", written.string(), "--quiet"});
    ASSERT_EQ(write.status, 0) << write.err;
    const std::string text = ReadText(written);
    // The first token after `after`, replaced by `with`.
    auto replaced = [&text](const std::string& after, const std::string& with) {
        const size_t at = text.find(after);
        // ASSERT cannot stand here: it returns without a value, and this lambda returns a string.
        EXPECT_NE(at, std::string::npos) << after;
        // Only the token is exchanged and the blanks around it stay: with "transform" and "inf", a
        // text "transform 1 0" becomes "transform inf 0". The "group\n" key matches only where the
        // word ends its line, so the token comes from a later line. A blank or line end must
        // follow the token, because substr throws when `end` is npos.
        const size_t begin = text.find_first_not_of(" \t\n", at + after.size());
        const size_t end = text.find_first_of(" \t\n", begin);
        return text.substr(0, begin) + with + text.substr(end);
    };
    struct TextCase {
        const char* what;
        std::string text;
        std::vector<std::string> fragments;
        std::string unwanted;  // must not be in the message
    };
    std::string junk(3000, '\0');
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>(0x80 + (i * 37 + 11) % 128);
    // The first two cases damage a complete scene, while the others are the whole text by
    // themselves. Reading /dev/zero would never end and standard input could wait forever, so both
    // must be refused by the kind of file they are.
    const std::vector<TextCase> cases = {
        {"a vector that is not a number",
         replaced("group\n", "nan"),
         {"scene.mi:", "vector", "finite", "nan"},
         ""},
        {"a matrix with an infinity",
         replaced("transform", "inf"),
         {"scene.mi:", "matrix", "finite"},
         ""},
        {"an include of a device",
         "$include \"/dev/zero\"\n",
         {"/dev/zero", "not a regular file"},
         ""},
        {"an include of standard input",
         "$include \"/dev/stdin\"\n",
         {"/dev/stdin", "not a regular file"},
         ""},
        {"binary junk", junk, {"scene.mi:1:", "\\x", "..."}, std::string(1, junk[5])},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = FreshFolder(std::string("bad-scene-text/") + c.what + "/in");
        const fs::path out = FreshFolder(std::string("bad-scene-text/") + c.what + "/out");
        // The same name in every case, as the fragments look for "scene.mi:".
        WriteText(in / "scene.mi", c.text);
        const ToolRun run =
            RunRender({(in / "scene.mi").string(), "--gltf", (out / "scene.glb").string(), "--mi",
                       (out / "again.mi").string()});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The path's length depends on the machine, so it is allowed for separately and the rest
        // gets 200 bytes. Quoting all 3000 bytes of junk would break this bound.
        EXPECT_LT(run.err.size(), (in / "scene.mi").string().size() + 200) << run.err;
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(run.err.find(fragment), std::string::npos) << "wanted " << fragment << " in\n"
                                                                 << run.err;
        // An empty string is found at position 0 of any text, so without this test the cases that
        // forbid nothing would fail.
        if (!c.unwanted.empty()) {
            EXPECT_EQ(run.err.find(c.unwanted), std::string::npos) << run.err;
        }
        EXPECT_TRUE(FilesBelow(out).empty());
    }
}

// A mesh reader that crashes or hangs ends its own process; the tool says
// which file and what happened, as for any unreadable file.
TEST(RenderBadInput, AMeshReaderThatCrashesOrHangsIsBadInput) {
    for (const char* fault : {"crash", "hang"}) {
        SCOPED_TRACE(fault);
        const std::string name = std::string("bad-mesh-reader/") + fault;
        const fs::path in = FreshFolder(name + "/in"), out = FreshFolder(name + "/out");
        // A crash under a sanitizer takes the time of its report.
        const bool hang = std::string(fault) == "hang";
        // The scene and mesh are good, so the fault set in the environment is the only cause. The
        // hang gets a short limit to keep the test quick, and the crash a long one so that the
        // limit is not what ends it.
        const ToolRun run = RunRender({WriteScene(in, nullptr).string(), "--mesh-time-limit",
                                       hang ? "0.5" : "60", "--mi", (out / "scene.mi").string()},
                                      {std::string("FERNFALL_MESH_READER_FAULT=") + fault});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("tri.obj"), std::string::npos) << run.err;
        // The limit is repeated in the message, so this text must change together with the 0.5
        // passed above.
        EXPECT_NE(run.err.find(hang ? "more than 0.5 s" : "crashed"), std::string::npos) << run.err;
        EXPECT_TRUE(FilesBelow(out).empty());
    }
}

TEST(RenderBadInput, AFolderAsTheSceneIsCalledOne) {
    const fs::path folder = FreshFolder("bad-scene-folder");
    // No output is asked for, so the refusal has to come from the scene argument alone.
    const ToolRun run = RunRender({folder.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("is a folder"), std::string::npos) << run.err;
}

// No scene makes the geometry shader answer 0 on purpose, so the tool's test
// hook has the stand-in renderer refuse the second scatter's first instance.
// The library's failure is no fault of the input: exit 1, naming the scatter
// that failed, and nothing written.
TEST(RenderFailure, GeometryShaderAnsweringZeroNamesTheScatter) {
    const fs::path out = FreshFolder("shader-failure");
    const fs::path scene = fs::path(FERNFALL_EXAMPLES_DIR) / "two-scatters" / "two-scatters.json";
    const ToolRun run = RunRender({scene.string(), "--mi", (out / "two.mi").string()},
                                  {"FERNFALL_RENDER_FAIL=mi_api_instance_begin:1"});
    // Status 1 is for a failure of the run itself, unlike the 2 that the bad input above gets.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("\"2 Spiders\""), std::string::npos) << run.err;
    // Searched without quotes, so any mention of the other scatter fails the test, however it is
    // written.
    EXPECT_EQ(run.err.find("1 Stones"), std::string::npos) << run.err;
    EXPECT_TRUE(FilesBelow(out).empty());
}

}  // namespace
}  // namespace fernfall::testing
