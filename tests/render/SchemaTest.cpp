// The scene format's JSON Schema against the tool itself: one table of
// scenes, each judged by Ajv against docs/scene-format.schema.json and read
// by fernfall-render. Where the schema can say a rule it must say the same
// as the tool; rules it cannot say (a file that exists, min <= max, nesting
// depth, a value that fits the declared parameter) are left out of the table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render/RunTool.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A scene that both judges accept. The cases change it by path, so its shape matters to them: for
// instance, the scatter's second source has to stay an object for the weight cases.
json Base() {
    return json::parse(R"({
      "settings": { "ticksPerFrame": 160, "frame": 1 },
      "sources": { "box": { "kind": "box", "size": [1, 1, 1] },
                   "ball": { "kind": "sphere", "radius": 0.5 } },
      "materials": { "paint": { "shader": "c", "shaders": {
          "c": { "type": "standin_constant", "parameters": { "color": [1, 0, 0] } } } } },
      "scatters": [ { "node": "5 Field", "sources": ["box", { "source": "ball", "weight": 2 }],
                      "count": 4, "area": { "width": 10, "length": 10 }, "material": "paint" } ],
      "camera": { "position": [0, -10, 5], "target": [0, 0, 0], "fov": 40 }
    })");
}

struct Case {
    const char* what;
    // Edits a newly parsed base scene in place; empty means the base goes out as it is.
    std::function<void(json&)> change;
    bool valid;  // what both must say
};

// Ajv runs once over the files of the whole table, while the tool runs once for each file. Both
// verdicts are compared with the same expected flag, so a difference between the two shows as a
// failure of one of them.
TEST(SceneSchema, SaysWhatTheToolSays) {
    const fs::path schema = fs::path(FERNFALL_DOCS_DIR) / "scene-format.schema.json";
    // CMake stores a value ending in NOTFOUND for a program it did not find, hence the text
    // search.
    if (!fs::exists(FERNFALL_SCHEMA_VALIDATOR) ||
        std::string(FERNFALL_NODE).find("NOTFOUND") != std::string::npos) {
        FAIL() << "Ajv is not installed in build/checkers: run scripts/install-deps (or "
                  "tests/checkers/install)";
    }
    auto scatter = [](json& s) -> json& { return s["scatters"][0]; };
    // Many cases sit on numeric edges. 1e-46 is less than half the smallest positive float (about
    // 1.4e-45) and becomes 0, 1e39 is past the largest (about 3.4e38), and 179.999999999 rounds to
    // 180 because floats there are about 0.000015 apart, while 179.99 stays below. Node numbers
    // are limited in digits as well as in value: eleven digits with leading zeros pass and twelve
    // do not, though a frame range may have twelve.
    const std::vector<Case> cases = {
        {"the base scene", nullptr, true},
        {"a frame range", [](json& s) { s["settings"]["frame"] = "1..3"; }, true},
        {"a range past 32 bits", [](json& s) { s["settings"]["frame"] = "1..99999999999"; }, false},
        {"a range of twelve digits", [](json& s) { s["settings"]["frame"] = "000000000001..2"; },
         true},
        {"the least node number", [&](json& s) { scatter(s)["node"] = "-2147483648 Low"; }, true},
        {"the greatest node number", [&](json& s) { scatter(s)["node"] = "2147483647"; }, true},
        {"a node number past 32 bits", [&](json& s) { scatter(s)["node"] = "2147483648 X"; },
         false},
        {"an 11-digit node number", [&](json& s) { scatter(s)["node"] = "12345678901 X"; }, false},
        {"leading zeros", [&](json& s) { scatter(s)["node"] = "00000000005 X"; }, true},
        {"twelve digits of zeros", [&](json& s) { scatter(s)["node"] = "000000000005 X"; }, false},
        {"a node with a space and nothing", [&](json& s) { scatter(s)["node"] = "5 "; }, false},
        {"a source listed twice",
         [&](json& s) {
             // nlohmann makes an array of these two strings; it would make an object only if both
             // elements were themselves pairs starting with a string.
             scatter(s)["sources"] = {"box", "box"};
         },
         false},
        {"a huge weight", [&](json& s) { scatter(s)["sources"][1]["weight"] = 1e31; }, false},
        {"a weight of 0 as a float", [&](json& s) { scatter(s)["sources"][1]["weight"] = 1e-46; },
         false},
        {"a small weight", [&](json& s) { scatter(s)["sources"][1]["weight"] = 1e-30; }, true},
        {"a field of view of 0 as a float", [](json& s) { s["camera"]["fov"] = 1e-320; }, false},
        {"a field of view of 180 as a float", [](json& s) { s["camera"]["fov"] = 179.999999999; },
         false},
        {"a wide field of view", [](json& s) { s["camera"]["fov"] = 179.99; }, true},
        {"a visible box", [](json& s) { s["sources"]["box"]["visible"] = true; }, true},
        {"a visible that is no boolean", [](json& s) { s["sources"]["box"]["visible"] = 1; },
         false},
        {"a light said not to be visible",
         [](json& s) {
             s["sources"]["sun"] = {{"kind", "light"}, {"visible", false}};
         },
         true},
        {"a visible light",
         [](json& s) {
             // Same light as in the case before with true for false, so it is the value that is
             // refused and not the key.
             s["sources"]["sun"] = {{"kind", "light"}, {"visible", true}};
         },
         false},
        {"a box of size 0 as a float", [](json& s) { s["sources"]["box"]["size"][1] = 1e-46; },
         false},
        {"a box beyond the floats", [](json& s) { s["sources"]["box"]["size"][1] = 1e39; }, false},
        {"a radius of 0 as a float", [](json& s) { s["sources"]["ball"]["radius"] = 1e-46; },
         false},
        {"an area width of 0 as a float", [&](json& s) { scatter(s)["area"]["width"] = 1e-46; },
         false},
        {"a camera beyond the floats", [](json& s) { s["camera"]["position"][0] = -1e39; }, false},
        {"metres per unit past the bound", [](json& s) { s["settings"]["metresPerUnit"] = 1e13; },
         false},
        {"an empty shader name",
         [](json& s) {
             s["materials"]["paint"]["shaders"][""] = {{"type", "standin_constant"}};
         },
         false},
        {"an empty parameter name",
         [](json& s) { s["materials"]["paint"]["shaders"]["c"]["parameters"][""] = 1; }, false},
        {"a NUL in a name", [&](json& s) { scatter(s)["material"] = std::string("pa\0int", 6); },
         false},
    };
    const fs::path folder = FreshFolder("scene-schema");
    // The schema goes first and the scenes follow in table order, since the output is matched to
    // the cases by position.
    std::vector<std::string> arguments = {FERNFALL_SCHEMA_VALIDATOR, schema.string()};
    std::vector<fs::path> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        json scene = Base();
        if (cases[i].change) cases[i].change(scene);
        files.push_back(folder / ("case-" + std::to_string(i) + ".json"));
        WriteText(files.back(), scene.dump(2));
        arguments.push_back(files.back().string());
    }
    const ToolRun judged = RunProgram(FERNFALL_NODE, arguments);
    // Status 0 is required although the table holds invalid scenes: verdicts come as output lines,
    // not through the exit status.
    ASSERT_EQ(judged.status, 0) << judged.err;
    std::istringstream lines(judged.out);
    std::string line;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(std::getline(lines, line)) << judged.out;
        // A search from position 0 matches at the start only, so a line beginning with "invalid "
        // does not count as valid.
        const bool schemaValid = line.rfind("valid ", 0) == 0;
        EXPECT_EQ(schemaValid, cases[i].valid) << line;
        const ToolRun read = RunRender({files[i].string(), "--quiet"});
        // Exactly 2 is expected for a refused scene, so a crash, reported as -1, does not pass for
        // a refusal.
        EXPECT_EQ(read.status, cases[i].valid ? 0 : 2) << read.err;
    }
}

}  // namespace
}  // namespace fernfall::testing
