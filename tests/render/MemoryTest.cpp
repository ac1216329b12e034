// Running out of memory is an error, never a success: a scene that cannot fit
// is refused before it is built, an allocation that fails anyway ends the run
// with exit status 1 and a message naming the stage, and nothing is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/render/RunTool.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

fs::path BoxScene(const fs::path& folder, int64_t count) {
    json scene = json::parse(R"({
      "settings": { "ticksPerFrame": 160, "frame": 1 },
      "sources": { "box": { "kind": "box", "size": [1, 1, 1] } },
      "scatters": [ { "node": "4 Crowd", "sources": [ { "source": "box" } ], "seed": 2,
                      "area": { "width": 100, "length": 100 } } ]
    })");
    scene["scatters"][0]["count"] = count;
    const fs::path file = folder / "scene.json";
    WriteText(file, scene.dump(2));
    return file;
}

TEST(RenderMemory, AnEstimateOverTheBoundIsRefusedBeforeBuilding) {
    const fs::path folder = FreshFolder("memory/estimate");
    const fs::path out = FreshFolder("memory/estimate-out");
    const std::string largest = BoxScene(folder / "largest", 2147483647).string();
    const std::string small = BoxScene(folder / "small", 100000).string();
    const std::string mi = (out / "scene.mi").string();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"the largest count on this machine",
         {largest, "--mi", mi},
         {"needs about", "GiB", "2,147,483,647 copies", "--max-memory"}},
        {"a bound set lower than the scene",
         {small, "--mi", mi, "--max-memory", "16M"},
         {"needs about", "100,000 copies", "16.0 MiB that --max-memory allows"}},
        {"a bound that is no size", {small, "--max-memory", "lots"}, {"--max-memory", "lots"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunRender(c.arguments);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        for (const std::string& fragment : c.says)
            EXPECT_NE(run.err.find(fragment), std::string::npos) << fragment << " in\n" << run.err;
        EXPECT_TRUE(FilesBelow(out).empty());
    }
    const ToolRun fits = RunRender({small, "--mi", mi, "--max-memory", "4G", "--quiet"});
    EXPECT_EQ(fits.status, 0) << fits.err;
}

// Past the estimate (--max-memory set high) under an address-space limit:
// the plug-in cannot hold the copies, or the stand-ins cannot hold the
// instances. Either way the run says where it ran out; it never counts
// "copies 0" as done.
TEST(RenderMemory, AnAllocationThatFailsEndsTheRunNamingTheStage) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address limit";
    const fs::path folder = FreshFolder("memory/limit");
    const fs::path out = FreshFolder("memory/limit-out");
    struct Case {
        const char* what;
        int64_t count;
        const char* says;
    };
    const Case cases[] = {
        {"copies the plug-in cannot hold", 100000000, "the scatter plug-in ran out of memory"},
        {"instances the renderer cannot hold", 8000000, "out of memory while building"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scene = BoxScene(folder / std::to_string(c.count), c.count);
        const std::string command = "ulimit -v 1500000; exec " + std::string(FERNFALL_RENDER_TOOL) +
                                    " " + scene.string() + " --mi " + (out / "scene.mi").string() +
                                    " --max-memory 1T";
        const ToolRun run = RunProgram("/bin/sh", {"-c", command});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("build: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
        EXPECT_TRUE(FilesBelow(out).empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 0);
    }
}

// Coordinates near the largest float: the triangles are finite, their area
// is not, and no copy could be placed. An error naming the surface, not
// "copies 0".
TEST(RenderMemory, ASurfaceWhoseAreaIsNotFiniteIsNamed) {
    const fs::path folder = FreshFolder("memory/area");
    WriteText(folder / "huge.obj", "v -3e38 -3e38 0\nv 3e38 -3e38 0\nv 0 3e38 0\nf 1 2 3\n");
    json scene = json::parse(R"({
      "settings": { "frame": 1 },
      "sources": { "box": { "kind": "box", "size": [1, 1, 1] }, "ground": { "kind": "mesh", "file": "huge.obj" } },
      "scatters": [ { "node": "4 Crowd", "sources": [ { "source": "box" } ], "count": 10,
                      "area": { "surface": "ground" } } ]
    })");
    WriteText(folder / "scene.json", scene.dump(2));
    const ToolRun run =
        RunRender({(folder / "scene.json").string(), "--mi", (folder / "scene.mi").string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("sources.ground"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not finite"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(folder / "scene.mi"));
}

}  // namespace
}  // namespace fernfall::testing
