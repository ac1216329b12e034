// fernfall-render on the bundled examples, end to end: what the summary
// counts, what the scene text holds, that it reads back into the same
// database, and that tools nobody here wrote accept the glTF.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FernfallVersion.h"
#include "tests/render/RunTool.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExamples = FERNFALL_EXAMPLES_DIR;

// Whether pictures are rendered here: the tool may be built without the
// preview, and the preview renders on TBB's threads, whose synchronisation
// ThreadSanitizer cannot see.
#if defined(FERNFALL_HAVE_PREVIEW) && !defined(__SANITIZE_THREAD__)
constexpr bool kPicturesRender = true;
#else
constexpr bool kPicturesRender = false;
#endif
constexpr const char* kNoPictures =
    "no preview in this build, or one ThreadSanitizer cannot follow";

// Lines of `text` that match `pattern` from their start.
size_t CountLines(const std::string& text, const std::regex& pattern) {
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, pattern, std::regex_constants::match_continuous)) ++count;
    return count;
}

json ParseSummary(const ToolRun& run) {
    json summary = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(summary.is_discarded()) << "stdout is not JSON:\n" << run.out;
    return summary;
}

// The command line itself: what it answers before any scene is read.
TEST(RenderCommandLine, AnswersOrRefusesBeforeReading) {
    const fs::path folder = FreshFolder("command-line");
    const std::string meadow = (kExamples / "meadow" / "meadow.json").string();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        const char* stream;  // "out" or "err": where `fragment` must appear
        std::string fragment;
    };
    std::vector<Case> cases = {
        {"version", {"--version"}, 0, "out", kFernfallVersion},
        {"help shows an example", {"--help"}, 0, "out", "Example:\n  fernfall-render "},
        {"help shows the picture's default width", {"--help"}, 0, "out", "16384]=960"},
        {"help shows the picture's default height", {"--help"}, 0, "out", "16384]=540"},
        {"help shows the default samples", {"--help"}, 0, "out", "4096]=1"},
        {"help says how fov is measured", {"--help"}, 0, "out", "vertical field of view"},
        {"picture of no format the preview writes",
         {meadow, "--png", (folder / "out.bmp").string()},
         2,
         "err",
         "expected a file name ending in .png (PNG) or .jpg, .jpeg (JPEG)"},
        {"no scene", {}, 2, "err", "SCENE"},
        {"unknown option", {meadow, "--colour"}, 2, "err", "--colour"},
        {"frame not a number", {meadow, "--frame", "one"}, 2, "err", "--frame"},
        {"width out of range", {meadow, "--width", "0"}, 2, "err", "--width"},
        {"missing scene", {(folder / "absent.json").string()}, 2, "err", "absent.json"},
        {"glTF without its extension",
         {meadow, "--gltf", (folder / "out.obj").string()},
         2,
         "err",
         ".glb or .gltf"},
        {"output into a missing folder",
         {meadow, "--mi", (folder / "no" / "out.mi").string()},
         2,
         "err",
         "does not exist"},
        {"output over the scene", {meadow, "--mi", meadow}, 2, "err", "would overwrite the scene"},
        {"one file for two outputs",
         {meadow, "--mi", (folder / "same").string() + ".gltf", "--gltf",
          (folder / "same").string() + ".gltf"},
         2,
         "err",
         "named for two outputs"},
        {"glTF buffer over the scene text",
         {meadow, "--mi", (folder / "out.bin").string(), "--gltf", (folder / "out.gltf").string()},
         2,
         "err",
         "named for two outputs"},
    };
#if !defined(FERNFALL_HAVE_PREVIEW)
    cases.push_back({"no preview in this build",
                     {meadow, "--png", (folder / "out.png").string()},
                     2,
                     "err",
                     "no preview renderer"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunRender(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string& stream = std::string(c.stream) == "out" ? run.out : run.err;
        EXPECT_NE(stream.find(c.fragment), std::string::npos) << c.stream << ":\n" << stream;
        EXPECT_TRUE(FilesBelow(folder).empty());
    }
}

// The meadow built once for the suite: its scene text, a glTF of one node per
// instance and one with GPU instancing, and the summary as JSON.
class RenderMeadow : public ::testing::Test {
protected:
    // A failure here is kept and failed in every test's SetUp: gtest would
    // report a failed suite set-up as tests skipped.
    static void SetUpTestSuite() {
        // ctest runs each test in a process of its own, at once: one folder each.
        folder_ = new fs::path(FreshFolder("meadow-" + std::to_string(getpid())));
        scene_ =
            new json(json::parse(ReadText(kExamples / "meadow" / "meadow.json"), nullptr, false));
        failure_ = new std::string;
        const ToolRun run = RunRender({(kExamples / "meadow" / "meadow.json").string(), "--mi",
                                       Out("meadow.mi"), "--gltf", Out("meadow.glb"), "--json"});
        summary_ = new json(run.status == 0 ? ParseSummary(run) : json::object());
        const ToolRun instanced =
            RunRender({(kExamples / "meadow" / "meadow.json").string(), "--gltf",
                       Out("instanced.gltf"), "--gltf-instancing", "--quiet"});
        if (run.status != 0)
            *failure_ = "the meadow run exited " + std::to_string(run.status) + ":\n" + run.err;
        else if (instanced.status != 0)
            *failure_ = "the instanced run exited " + std::to_string(instanced.status) + ":\n" +
                        instanced.err;
        else if (!instanced.err.empty())
            *failure_ = "--quiet, yet:\n" + instanced.err;
    }
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }
    static void TearDownTestSuite() {
        fs::remove_all(*folder_);
        delete folder_;
        delete scene_;
        delete summary_;
        delete failure_;
    }
    static std::string Out(const char* name) { return (*folder_ / name).string(); }
    static const json& Counts() { return (*summary_)["counts"]; }
    static int64_t Count(const char* key) { return Counts().at(key).get<int64_t>(); }

    static fs::path* folder_;
    static json* scene_;
    static json* summary_;
    static std::string* failure_;
};
fs::path* RenderMeadow::folder_ = nullptr;
json* RenderMeadow::scene_ = nullptr;
json* RenderMeadow::summary_ = nullptr;
std::string* RenderMeadow::failure_ = nullptr;

TEST_F(RenderMeadow, SummaryCountsWhatTheSceneAskedFor) {
    int64_t asked = 0;
    for (const json& scatter : (*scene_)["scatters"]) asked += scatter["count"].get<int64_t>();
    // Every source of the meadow belongs to its one scatter, so every copy is
    // kept; each distinct source is translated once, every other copy of it
    // finds it in the plug-in's cache.
    EXPECT_EQ(Count("copies"), asked);
    EXPECT_EQ(Count("keptCopies"), asked);
    EXPECT_EQ(Count("instances"), asked);
    EXPECT_EQ(Count("sourcesTranslated"), static_cast<int64_t>((*scene_)["sources"].size()));
    EXPECT_EQ(Count("cacheHits"), Count("keptCopies") - Count("sourcesTranslated"));
    EXPECT_GT(Count("triangles"), 0);
    ASSERT_EQ((*summary_)["runs"].size(), 1u);
    EXPECT_EQ((*summary_)["runs"][0]["node"], (*scene_)["scatters"][0]["node"]);
    EXPECT_EQ((*summary_)["runs"][0]["instances"].get<int64_t>(), asked);
    std::vector<std::string> stages;
    for (const json& stage : (*summary_)["stages"]) {
        stages.push_back(stage["name"]);
        EXPECT_GE(stage["seconds"].get<double>(), 0);
        EXPECT_GT(stage["peakBytes"].get<int64_t>(), 0);
        EXPECT_GT(stage["residentBytes"].get<int64_t>(), 0);
        EXPECT_LE(stage["residentBytes"].get<int64_t>(), stage["peakBytes"].get<int64_t>());
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"build", ".mi", "glTF"}));
    EXPECT_EQ((*summary_)["outputs"]["mi"], Out("meadow.mi"));
}

TEST_F(RenderMeadow, SceneTextHoldsEveryInstanceObjectAndProxyCall) {
    const std::string text = ReadText(Out("meadow.mi"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(CountLines(text, std::regex(R"(instance "Intance \d+")")),
              static_cast<size_t>(Count("keptCopies")));
    // One polygon object per mesh source (the spider and the procedural
    // pebble); the proxy-file source becomes a call, not an object.
    size_t meshSources = 0, proxySources = 0;
    for (const auto& [name, source] : (*scene_)["sources"].items())
        (source["kind"] == "proxy" ? proxySources : meshSources) += 1;
    EXPECT_EQ(CountLines(text, std::regex(R"(object ")")), meshSources);
    EXPECT_EQ(CountLines(text, std::regex(R"(shader "[^"]+" "mip_binaryproxy")")), proxySources);
    EXPECT_NE(text.find("dragon_vrip_res3.ply"), std::string::npos);
}

// Tools nobody here wrote accept both glTF files: Khronos's validator finds
// no error, and assimp reads one node per instance of a polygon object (the
// proxy-file copies stay in the scene text only) and one mesh per object;
// with GPU instancing, one node per object.
TEST_F(RenderMeadow, GltfPassesTheValidatorAndReadsInAssimp) {
    if (!fs::exists(FERNFALL_GLTF_VALIDATOR) ||
        std::string(FERNFALL_NODE).find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "no glTF validator: run tests/checkers/install (scripts/install-deps does)";
    for (const char* file : {"meadow.glb", "instanced.gltf"}) {
        SCOPED_TRACE(file);
        const ToolRun run = RunProgram(FERNFALL_NODE, {FERNFALL_GLTF_VALIDATOR, Out(file)});
        ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 4000);
        const json report = json::parse(run.out);
        EXPECT_EQ(report["issues"]["numErrors"], 0);
    }
    const std::string text = ReadText(Out("meadow.mi"));
    const size_t objects = CountLines(text, std::regex(R"(object ")"));
    const size_t objectInstances = CountLines(text, std::regex(R"(instance "Intance \d+" ")"));
    ASSERT_GT(objectInstances, 0u);
    struct Expected {
        const char* file;
        size_t nodes;  // assimp counts its root too
    };
    for (const Expected& e :
         {Expected{"meadow.glb", objectInstances + 1}, Expected{"instanced.gltf", objects + 1}}) {
        SCOPED_TRACE(e.file);
        const ToolRun info = RunProgram(FERNFALL_ASSIMP, {"info", Out(e.file)});
        ASSERT_EQ(info.status, 0) << info.err;
        std::smatch nodes;
        ASSERT_TRUE(std::regex_search(info.out, nodes, std::regex(R"(\nNodes:\s+(\d+))")))
            << info.out;
        EXPECT_EQ(std::stoul(nodes[1]), e.nodes);
        // assimp splits a mesh by primitive type; its parts keep the mesh's
        // name. Coloured copies show their object's mesh named with the
        // colour after it.
        const size_t from = info.out.find("\nMeshes:  (name)");
        ASSERT_NE(from, std::string::npos) << info.out;
        const std::string list = info.out.substr(from, info.out.find("\n\n", from + 1) - from);
        std::set<std::string> meshNames;
        const std::regex part(R"(\n\s+\d+ \(([^)#]*?)(?: #[0-9a-f]{6})?\): \[)");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), part);
             it != std::sregex_iterator(); ++it)
            meshNames.insert((*it)[1]);
        EXPECT_EQ(meshNames.size(), objects);
    }
}

// Read back through the stand-in renderer's parser, the scene text gives the
// same database: the same counts, and written again, the same bytes.
TEST_F(RenderMeadow, SceneTextReadsBackIntoTheSameScene) {
    const ToolRun run = RunRender({Out("meadow.mi"), "--mi", Out("again.mi"), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json again = ParseSummary(run);
    EXPECT_EQ(again["input"], "scene text");
    EXPECT_EQ(again["counts"]["instances"], Counts()["instances"]);
    EXPECT_EQ(again["counts"]["triangles"], Counts()["triangles"]);
    EXPECT_EQ(ReadText(Out("again.mi")), ReadText(Out("meadow.mi")));
    // Options that only a scene file can answer are refused.
    const ToolRun framed = RunRender({Out("meadow.mi"), "--frame", "2"});
    EXPECT_EQ(framed.status, 2);
}

// The preview of the scene text is the preview of the scene it came from, to
// the byte: every instance, transform, user-data block and shader value made
// the round trip, and so did the camera: the scene's own, or, for a scene
// without one, the camera the preview framed it with.
TEST_F(RenderMeadow, SceneTextRendersTheSamePicture) {
    if (!kPicturesRender) GTEST_SKIP() << kNoPictures;
    EXPECT_NE(
        ReadText(Out("meadow.mi"))
            .find(
                "camera \"camera\"\n\tposition 0 -150 70\n\ttarget 0 0 0\n\tfov 40\nend camera\n"),
        std::string::npos);
    json scene = *scene_;
    scene.erase("camera");
    for (auto& [name, source] : scene["sources"].items())
        if (source.contains("file"))
            source["file"] = (kExamples / "meadow" / source["file"].get<std::string>()).string();
    WriteText(Out("uncamera.json"), scene.dump(2));
    // A scene without a camera and without a picture in the same run: its text
    // carries no camera, and is framed the same way when read back.
    const ToolRun textOnly =
        RunRender({Out("uncamera.json"), "--mi", Out("textonly.mi"), "--quiet"});
    ASSERT_EQ(textOnly.status, 0) << textOnly.err;
    struct Case {
        const char* what;
        std::string scene, text;  // the scene file; the scene text written from it
        std::vector<std::string> size;
        bool textHasCamera = true;
    };
    const Case cases[] = {
        {"the scene's camera",
         (kExamples / "meadow" / "meadow.json").string(),
         Out("meadow.mi"),
         {}},
        {"the framing camera", Out("uncamera.json"), Out("uncamera.mi"), {}},
        {"the framing camera of another size",
         Out("uncamera.json"),
         Out("narrow.mi"),
         {"--width", "200", "--height", "300"}},
        {"no camera, framed alike", Out("uncamera.json"), Out("textonly.mi"), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> fromScene = {c.scene, "--png", Out("scene.png"), "--quiet"};
        if (c.text != Out("meadow.mi") && c.textHasCamera)
            fromScene.insert(fromScene.end(), {"--mi", c.text});
        fromScene.insert(fromScene.end(), c.size.begin(), c.size.end());
        const ToolRun built = RunRender(fromScene);
        ASSERT_EQ(built.status, 0) << built.err;
        std::vector<std::string> fromText = {c.text, "--png", Out("text.png"), "--quiet"};
        fromText.insert(fromText.end(), c.size.begin(), c.size.end());
        const ToolRun read = RunRender(fromText);
        ASSERT_EQ(read.status, 0) << read.err;
        const std::string picture = ReadText(Out("scene.png"));
        EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_TRUE(picture == ReadText(Out("text.png")));
        EXPECT_EQ(ReadText(c.text).find("\nend camera\n") != std::string::npos, c.textHasCamera);
    }
}

// --png writes what its extension says.
TEST_F(RenderMeadow, PictureFormatFollowsTheExtension) {
    if (!kPicturesRender) GTEST_SKIP() << kNoPictures;
    const std::pair<const char*, std::string> cases[] = {{"small.png", "\x89PNG\r\n\x1a\n"},
                                                         {"small.jpg", "\xFF\xD8\xFF"},
                                                         {"small.JPEG", "\xFF\xD8\xFF"}};
    for (const auto& [file, signature] : cases) {
        SCOPED_TRACE(file);
        const ToolRun run = RunRender({(kExamples / "meadow" / "meadow.json").string(), "--png",
                                       Out(file), "--width", "64", "--height", "40", "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadText(Out(file)).substr(0, signature.size()), signature);
    }
}

TEST_F(RenderMeadow, SameInputGivesTheSameBytes) {
    const ToolRun run = RunRender({(kExamples / "meadow" / "meadow.json").string(), "--mi",
                                   Out("second.mi"), "--gltf", Out("second.glb"), "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(Out("second.mi")), ReadText(Out("meadow.mi")));
    EXPECT_EQ(ReadText(Out("second.glb")), ReadText(Out("meadow.glb")));
}

// Two scatters over one surface: each its own run, result group and share of
// the instances, and the surface mesh itself is no copy.
TEST(RenderTwoScatters, EachScatterGetsItsOwnInstances) {
    const fs::path folder = FreshFolder("two-scatters");
    const fs::path file = kExamples / "two-scatters" / "two-scatters.json";
    const json scene = json::parse(ReadText(file));
    const ToolRun run = RunRender({file.string(), "--mi", (folder / "two.mi").string(), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = ParseSummary(run);
    ASSERT_EQ(summary["runs"].size(), 2u);
    int64_t total = 0;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(summary["runs"][i]["node"], scene["scatters"][i]["node"]);
        EXPECT_EQ(summary["runs"][i]["instances"], scene["scatters"][i]["count"]);
        total += summary["runs"][i]["instances"].get<int64_t>();
    }
    EXPECT_EQ(summary["counts"]["instances"].get<int64_t>(), total);
    const std::string text = ReadText(folder / "two.mi");
    EXPECT_EQ(CountLines(text, std::regex(R"(instance "Intance \d+")")),
              static_cast<size_t>(total));
    EXPECT_EQ(CountLines(text, std::regex(R"(instgroup ")")), 2u);
    // pebble, block, spider, and the hill the copies stand on, drawn as well.
    EXPECT_EQ(CountLines(text, std::regex(R"(object ")")), 4u);
    EXPECT_EQ(summary["counts"]["visibleSources"], 1);

    // --frame takes the place of the scene's frame for every scatter.
    const ToolRun framed = RunRender({file.string(), "--frame", "7", "--json", "--quiet"});
    ASSERT_EQ(framed.status, 0) << framed.err;
    const json framedSummary = ParseSummary(framed);
    ASSERT_EQ(framedSummary["runs"].size(), 2u);
    for (const json& run : framedSummary["runs"]) EXPECT_EQ(run["frame"], 7);
}

// The build's bin folder copied elsewhere is a whole installation of its own:
// the tool, the library and the plug-in it loads there must use the host module
// beside them. A second host module from the build tree would hold a scene of
// its own, and the library would find none of the builder's copies in it.
TEST(RenderCopiedBinFolder, UsesTheModulesBesideIt) {
    const fs::path folder = FreshFolder("copied-bin");
    const fs::path bin = fs::path(FERNFALL_RENDER_TOOL).parent_path();
    const fs::path copy = folder / "bin";
    fs::create_directories(copy);
    for (const fs::directory_entry& entry : fs::directory_iterator(bin)) {
        const fs::path name = entry.path().filename();
        const std::string extension = name.extension().string();
        if (name == "fernfall-render" || extension == ".so" || extension == ".dlo" ||
            extension == ".mi")
            fs::copy_file(entry.path(), copy / name);
    }
    const ToolRun run = RunProgram((copy / "fernfall-render").string(),
                                   {(kExamples / "meadow" / "meadow.json").string(), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = ParseSummary(run);
    EXPECT_GT(summary["counts"]["copies"].get<int64_t>(), 0);
    EXPECT_EQ(summary["counts"]["keptCopies"], summary["counts"]["copies"]);
    EXPECT_EQ(summary["counts"]["instances"], summary["counts"]["copies"]);
}

// Sources drawn beside the scatters: the surface by default, a source when
// the scene asks, nothing when it says no. Each is one object with one
// instance in the scene text (outside every result group), one node of the
// glTF, and part of the picture.
TEST(RenderVisibleSources, EachIsAnObjectWithOneInstanceInEveryOutput) {
    const fs::path folder = FreshFolder("visible-sources");
    json scene = json::parse(ReadText(kExamples / "two-scatters" / "two-scatters.json"));
    for (auto& [name, source] : scene["sources"].items())
        if (source.contains("file"))
            source["file"] =
                (kExamples / "two-scatters" / source["file"].get<std::string>()).string();
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::set<std::string> shown;
    };
    const Case cases[] = {
        {"by default the surface", [](json&) {}, {"hill"}},
        {"and a source that asks",
         [](json& s) { s["sources"]["spider"]["visible"] = true; },
         {"hill", "spider"}},
        {"none when the surface says no",
         [](json& s) { s["sources"]["hill"]["visible"] = false; },
         {}},
    };
    std::set<std::string> pictures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json changed = scene;
        c.change(changed);
        WriteText(folder / "scene.json", changed.dump(2));
        std::vector<std::string> arguments = {(folder / "scene.json").string(), "--mi",
                                              (folder / "scene.mi").string(),   "--gltf",
                                              (folder / "scene.gltf").string(), "--json"};
        if (kPicturesRender)
            arguments.insert(arguments.end(), {"--png", (folder / "scene.png").string(), "--width",
                                               "160", "--height", "90"});
        const ToolRun run = RunRender(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const json summary = ParseSummary(run);
        EXPECT_EQ(summary["counts"]["visibleSources"].get<size_t>(), c.shown.size());
        EXPECT_EQ(summary["counts"]["instances"], summary["counts"]["keptCopies"]);

        const std::string text = ReadText(folder / "scene.mi");
        const json gltf = json::parse(ReadText(folder / "scene.gltf"));
        for (const auto& [name, source] : changed["sources"].items()) {
            SCOPED_TRACE(name);
            const size_t expected = c.shown.count(name);
            EXPECT_EQ(CountLines(text, std::regex("instance \"" + name + "\" \"object \\d+\"")),
                      expected);
            // No result group lists it: the groups hold the copies alone.
            EXPECT_EQ(CountLines(text, std::regex("\t\"" + name + "\"$")), 0u);
            size_t nodes = 0;
            for (const json& node : gltf["nodes"]) {
                if (node["name"] != name) continue;
                ++nodes;
                EXPECT_TRUE(node.contains("mesh"));
            }
            EXPECT_EQ(nodes, expected);
        }
        if (kPicturesRender) pictures.insert(ReadText(folder / "scene.png"));
    }
    if (kPicturesRender) {
        EXPECT_EQ(pictures.size(), std::size(cases)) << "each set of visible sources shows";
    }
}

// A proxy file is named in the scene text by the full path the host found,
// without the scene's "..": and when it has moved since, reading the text
// back is bad input naming it, with nothing written.
TEST(RenderProxyPaths, AbsoluteNormalisedAndAMovedOneIsBadInput) {
    const fs::path folder = FreshFolder("proxy-paths");
    fs::create_directories(folder / "scenes");
    fs::create_directories(folder / "meshes");
    fs::create_directories(folder / "out");
    WriteText(folder / "meshes" / "rock.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    WriteText(folder / "scenes" / "scene.json", R"({
      "sources": { "rock": { "kind": "proxy", "file": "../meshes/./rock.obj" } },
      "scatters": [ { "node": "1 Rocks", "sources": ["rock"], "count": 3,
                      "area": { "width": 4, "length": 4 } } ],
      "camera": { "position": [0, -9, 5], "target": [0, 0, 0] }
    })");
    const fs::path text = folder / "scenes" / "scene.mi";
    const ToolRun built =
        RunRender({(folder / "scenes" / "scene.json").string(), "--mi", text.string(), "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string full = fs::weakly_canonical(folder / "meshes" / "rock.obj").string();
    const std::string written = ReadText(text);
    EXPECT_NE(written.find("\"object_filename\" \"" + full + "\""), std::string::npos) << written;
    EXPECT_EQ(written.find(".."), std::string::npos);

    fs::rename(folder / "meshes" / "rock.obj", folder / "meshes" / "moved.obj");
    for (const char* output : {"--mi", "--png"}) {
        SCOPED_TRACE(output);
        const ToolRun read = RunRender(
            {text.string(), output,
             (folder / "out" / (std::string("again") + (output[2] == 'm' ? ".mi" : ".png")))
                 .string()});
        EXPECT_EQ(read.status, 2) << read.err;
        EXPECT_NE(read.err.find("scene.mi: proxy file \"" + full + "\""), std::string::npos)
            << read.err;
        EXPECT_TRUE(FilesBelow(folder / "out").empty());
    }
}

}  // namespace
}  // namespace fernfall::testing
