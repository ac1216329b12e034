// fernfall-render: a scene file in, the renderer's scene out.
//
//   fernfall-render examples/meadow/meadow.json --mi meadow.mi --gltf meadow.glb
//
// The tool plays the host and the renderer around the shipped library: it
// reads the scene file, builds the stand-in host scene and the plug-in's
// scatters, loads FernfallMental by path and calls it once per scatter and
// frame, then hands the stand-in renderer's database to the writers (.mi
// scene text, glTF) and the preview. SCENE may also be a .mi file this tool
// wrote, read back into the stand-in renderer; then only the outputs apply.
//
// Exit status: 0 done; 2 bad input (one message on stderr, nothing written);
// 1 an internal failure, such as a geometry shader call answering 0.
// stdout carries results (--json); stderr carries progress and the summary.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "FernfallVersion.h"
#include "frame/platform/Platform.h"
#include "scene/SceneBuilder.h"
#include "scene/SceneReader.h"
#include "standin/renderer/StandinRenderer.h"
#include "tools/Progress.h"
#include "writers/Gltf.h"
#include "writers/SceneText.h"
#if defined(FERNFALL_HAVE_PREVIEW)
#include "preview/Preview.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace fernfall;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

struct Options {
    std::string scene;
    std::string mi, gltf, png;
    std::optional<int> frame;
    bool gltfInstancing = false;
    bool json = false;
    bool quiet = false;
    int width = 960, height = 540, spp = 1;
};

struct Stage {
    std::string name;
    double seconds = 0;
    tools::MemorySample memory;
};

struct Outcome {
    bool fromSceneText = false;
    scene::BuildStats stats;
    std::vector<scene::ScatterRun> runs;
    std::vector<Stage> stages;
    std::vector<std::pair<std::string, std::string>> outputs;  // kind, path
};

int Complain(const std::string& message) {
    std::fprintf(stderr, "fernfall-render: %s\n", message.c_str());
    return kExitBadInput;
}

// Where the library and the stand-in modules sit: beside this program.
fs::path ModuleDir(const char* argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self = fs::absolute(argv0, error);
    return self.parent_path();
}

bool HasExtension(const std::string& path, const char* extension) {
    std::string actual = fs::path(path).extension().string();
    for (char& c : actual) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return actual == extension;
}

// Everything about the output paths that can be known before building, so
// that a bad one costs nothing and leaves nothing.
std::optional<std::string> CheckOutputs(const Options& options) {
    std::vector<std::pair<const char*, const std::string*>> outputs;
    if (!options.mi.empty()) outputs.push_back({"--mi", &options.mi});
    if (!options.gltf.empty()) outputs.push_back({"--gltf", &options.gltf});
    if (!options.png.empty()) outputs.push_back({"--png", &options.png});
    if (!options.gltf.empty() && !HasExtension(options.gltf, ".glb") &&
        !HasExtension(options.gltf, ".gltf"))
        return options.gltf + ": --gltf: expected a file name ending in .glb or .gltf";
    std::error_code error;
    // Absolute first: a bare file name has no parent to check otherwise.
    const fs::path scene = fs::weakly_canonical(fs::absolute(options.scene, error), error);
    std::vector<fs::path> seen;
    for (const auto& [flag, path] : outputs) {
        const fs::path target = fs::weakly_canonical(fs::absolute(*path, error), error);
        if (fs::is_directory(target, error))
            return *path + ": " + flag + ": names a folder, expected a file";
        fs::path folder = target.parent_path();
        if (!fs::is_directory(folder, error))
            return *path + ": " + flag + ": folder \"" + folder.string() + "\" does not exist";
        if (access(folder.c_str(), W_OK) != 0)
            return *path + ": " + flag + ": folder \"" + folder.string() + "\" is not writable";
        // A .gltf brings a .bin beside it, which must not be another output either.
        std::vector<fs::path> files{target};
        if (flag == std::string("--gltf") && HasExtension(*path, ".gltf"))
            files.push_back(fs::path(target).replace_extension(".bin"));
        for (const fs::path& file : files) {
            if (file == scene) return *path + ": " + flag + ": would overwrite the scene";
            for (const fs::path& other : seen)
                if (other == file) return *path + ": " + flag + ": named for two outputs";
            seen.push_back(file);
        }
    }
    return std::nullopt;
}

enum class TextRead { kOk, kBadInput, kFailed };

// Reads a .mi this tool wrote into a fresh stand-in renderer database, with
// the library loaded and bound to the renderer so that its shaders can run.
TextRead ReadSceneText(const Options& options, const fs::path& moduleDir, std::string* message) {
    const std::string suffix = platform::SharedLibrarySuffix();
    const std::string rendererPath = (moduleDir / ("FernfallStandinRenderer" + suffix)).string();
    const std::string libraryPath = (moduleDir / ("FernfallMental" + suffix)).string();
    void* renderer = platform::LoadModule(rendererPath.c_str());
    if (renderer == nullptr) {
        *message = "cannot load " + rendererPath + ": " + platform::LastLoadError();
        return TextRead::kFailed;
    }
    void* library = platform::LoadModule(libraryPath.c_str());
    if (library == nullptr) {
        *message = "cannot load " + libraryPath + ": " + platform::LastLoadError();
        return TextRead::kFailed;
    }
    auto setModuleHandle =
        reinterpret_cast<void (*)(void*)>(platform::FindExport(library, "miSetModuleHandle"));
    if (setModuleHandle == nullptr) {
        *message = libraryPath + " exports no miSetModuleHandle";
        return TextRead::kFailed;
    }
    setModuleHandle(renderer);
    standin::ResetRenderer();
    const standin::SceneTextParse parse = standin::ParseSceneTextFile(
        options.scene.c_str(),
        [](const char* declaration, void* context) {
            return scene::ResolveShader(declaration, context);
        },
        library);
    if (parse.ok == 0) {
        *message = options.scene + ":" + std::to_string(parse.errorLine) + ": " +
                   (parse.errorMessage != nullptr ? parse.errorMessage : "unreadable scene text");
        return TextRead::kBadInput;
    }
    return TextRead::kOk;
}

// A test hook, not an option: FERNFALL_RENDER_FAIL="operation:n" has the
// stand-in renderer refuse the n-th call of that operation (one it can be
// told to refuse, such as mi_api_instance_begin) counted from the end of the
// first scatter run, after the builder's reset. No scene can make the library's
// geometry shader answer 0 on purpose; this lets a test watch the tool report
// a call that does.
std::optional<std::pair<std::string, int>> InjectedFailure() {
    const char* text = std::getenv("FERNFALL_RENDER_FAIL");
    if (text == nullptr) return std::nullopt;
    const std::string value = text;
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(value.substr(0, colon), std::atoi(value.c_str() + colon + 1));
}

std::string Grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

void PrintSummary(const Options& options, const Outcome& outcome) {
    std::fprintf(stderr, "%s\n", options.scene.c_str());
    auto row = [](const char* what, int64_t value) {
        std::fprintf(stderr, "  %-20s %14s\n", what, Grouped(value).c_str());
    };
    if (outcome.fromSceneText) {
        row("instances", outcome.stats.instances);
        row("objects", outcome.stats.sourcesTranslated);
        row("triangles in objects", outcome.stats.triangles);
    } else {
        row("copies", outcome.stats.copies);
        row("kept copies", outcome.stats.keptCopies);
        row("sources translated", outcome.stats.sourcesTranslated);
        row("cache hits", outcome.stats.cacheHits);
        row("instances", outcome.stats.instances);
        row("triangles in objects", outcome.stats.triangles);
        for (const scene::ScatterRun& run : outcome.runs)
            std::fprintf(stderr, "  scatter \"%s\" frame %d: %s instances\n", run.node.c_str(),
                         run.frame, Grouped(run.instances).c_str());
    }
    std::fprintf(stderr, "  %-8s %10s %14s\n", "stage", "time", "peak memory");
    for (const Stage& stage : outcome.stages)
        std::fprintf(stderr, "  %-8s %8.3f s %10.1f MiB%s\n", stage.name.c_str(), stage.seconds,
                     static_cast<double>(stage.memory.peakBytes) / (1024.0 * 1024.0),
                     stage.memory.perStage ? "" : " (process)");
    for (const auto& [kind, path] : outcome.outputs)
        std::fprintf(stderr, "  wrote %-4s %s\n", kind.c_str(), path.c_str());
}

void PrintJson(const Options& options, const Outcome& outcome) {
    nlohmann::ordered_json out;
    out["scene"] = options.scene;
    out["input"] = outcome.fromSceneText ? "scene text" : "scene file";
    nlohmann::ordered_json counts;
    if (!outcome.fromSceneText) {
        counts["copies"] = outcome.stats.copies;
        counts["keptCopies"] = outcome.stats.keptCopies;
        counts["sourcesTranslated"] = outcome.stats.sourcesTranslated;
        counts["cacheHits"] = outcome.stats.cacheHits;
        counts["triangles"] = outcome.stats.triangles;
    } else {
        counts["objects"] = outcome.stats.sourcesTranslated;
        counts["triangles"] = outcome.stats.triangles;
    }
    counts["instances"] = outcome.stats.instances;
    out["counts"] = counts;
    out["runs"] = nlohmann::ordered_json::array();
    for (const scene::ScatterRun& run : outcome.runs)
        out["runs"].push_back(
            {{"node", run.node}, {"frame", run.frame}, {"instances", run.instances}});
    out["stages"] = nlohmann::ordered_json::array();
    for (const Stage& stage : outcome.stages)
        out["stages"].push_back({{"name", stage.name},
                                 {"seconds", stage.seconds},
                                 {"peakBytes", stage.memory.peakBytes},
                                 {"peakIsPerStage", stage.memory.perStage}});
    out["outputs"] = nlohmann::ordered_json::object();
    for (const auto& [kind, path] : outcome.outputs) out["outputs"][kind] = path;
    std::printf("%s\n", out.dump(2).c_str());
}

// Runs one stage with its meter and, when stderr is a terminal, its bar.
template <typename Work>
bool RunStage(const char* name, const Options& options, Outcome* outcome, Work&& work) {
    tools::StageMeter meter;
    meter.Begin();
    tools::ProgressBar bar(stderr, name, !options.quiet);
    const bool ok = work(bar);
    bar.Finish();
    outcome->stages.push_back({name, meter.Seconds(), meter.Peak()});
    return ok;
}

int Run(const Options& options, const fs::path& moduleDir) {
    if (std::optional<std::string> bad = CheckOutputs(options)) return Complain(*bad);
#if !defined(FERNFALL_HAVE_PREVIEW)
    if (!options.png.empty())
        return Complain(
            "--png: this build has no preview renderer (it needs Embree 3, TBB and stb)");
#endif
    std::error_code error;
    if (!fs::is_regular_file(options.scene, error))
        return Complain(options.scene + ": no such scene file");

    Outcome outcome;
    outcome.fromSceneText = HasExtension(options.scene, ".mi");
    std::optional<scene::Camera> camera;
    int status = kExitOk;
    if (outcome.fromSceneText) {
        if (options.frame)
            return Complain(
                "--frame: a scene text holds one frame already; it applies to scene files");
        std::string message;
        TextRead read = TextRead::kOk;
        RunStage("read", options, &outcome, [&](tools::ProgressBar&) {
            read = ReadSceneText(options, moduleDir, &message);
            outcome.stats.instances = static_cast<int64_t>(standin::InstanceCount());
            outcome.stats.sourcesTranslated = static_cast<int64_t>(standin::ObjectCount());
            for (size_t i = 0; i < standin::ObjectCount(); ++i)
                outcome.stats.triangles += static_cast<int64_t>(standin::ObjectAt(i).polygonCount);
            return read == TextRead::kOk;
        });
        if (read == TextRead::kBadInput) return Complain(message);
        if (read == TextRead::kFailed) {
            std::fprintf(stderr, "fernfall-render: %s\n", message.c_str());
            return kExitFailed;
        }
    } else {
        scene::Scene scene;
        scene::SceneError sceneError;
        scene::BuildResult built;
        const bool read = RunStage("build", options, &outcome, [&](tools::ProgressBar& bar) {
            if (!scene::ReadSceneFile(options.scene, &scene, &sceneError)) return false;
            scene::BuildOptions build;
            build.frame = options.frame;
            build.moduleDir = moduleDir;
            build.progress = [&bar, inject = InjectedFailure()](double fraction) mutable {
                if (inject) {
                    standin::FailNthCall(inject->first.c_str(), inject->second);
                    inject.reset();
                }
                bar.Update(fraction);
            };
            built = scene::BuildScene(scene, build);
            return built.status == scene::BuildStatus::kOk;
        });
        if (!read && built.status == scene::BuildStatus::kOk)  // the reader refused it
            return Complain(sceneError.Format());
        if (built.status == scene::BuildStatus::kBadInput) return Complain(built.error.Format());
        if (built.status == scene::BuildStatus::kFailed) {
            std::fprintf(stderr, "fernfall-render: %s\n", built.failure.c_str());
            return kExitFailed;
        }
        outcome.stats = built.stats;
        outcome.runs = built.runs;
        camera = scene.camera;
    }

    std::string writeError;
    if (!options.mi.empty()) {
        const bool ok = RunStage(".mi", options, &outcome, [&](tools::ProgressBar&) {
            return writers::WriteSceneTextFile(options.mi, writers::SceneTextOptions{},
                                               &writeError);
        });
        if (!ok)
            status = kExitFailed;
        else
            outcome.outputs.push_back({"mi", options.mi});
    }
    if (status == kExitOk && !options.gltf.empty()) {
        const bool ok = RunStage("glTF", options, &outcome, [&](tools::ProgressBar&) {
            writers::GltfOptions gltf;
            gltf.gpuInstancing = options.gltfInstancing;
            return writers::WriteGltfFile(options.gltf, gltf, &writeError);
        });
        if (!ok)
            status = kExitFailed;
        else
            outcome.outputs.push_back({"gltf", options.gltf});
    }
#if defined(FERNFALL_HAVE_PREVIEW)
    if (status == kExitOk && !options.png.empty()) {
        const bool ok = RunStage("png", options, &outcome, [&](tools::ProgressBar& bar) {
            preview::PreviewOptions preview;
            preview.width = options.width;
            preview.height = options.height;
            preview.spp = options.spp;
            if (camera)
                preview.camera =
                    preview::Camera{camera->position, camera->target, camera->fovDegrees};
            preview.progress = [&bar](double fraction) { bar.Update(fraction); };
            return preview::RenderPreviewPng(options.png, preview, &writeError);
        });
        if (!ok)
            status = kExitFailed;
        else
            outcome.outputs.push_back({"png", options.png});
    }
#else
    (void)camera;
#endif
    if (status != kExitOk) {
        std::fprintf(stderr, "fernfall-render: %s\n", writeError.c_str());
        return status;
    }
    if (!options.quiet) PrintSummary(options, outcome);
    if (options.json) PrintJson(options, outcome);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "Builds a scatter scene with the FernfallMental library, as the renderer would, "
        "and writes what it became."};
    app.footer(
        "Example:\n"
        "  fernfall-render examples/meadow/meadow.json --mi build/meadow/meadow.mi \\\n"
        "      --gltf build/meadow/meadow.glb --gltf-instancing\n\n"
        "Exit status: 0 done, 2 bad input (nothing written), 1 internal failure.");
    app.set_version_flag("--version", std::string("fernfall-render ") + kFernfallVersion);
    app.add_option("SCENE", options.scene,
                   "scene file (JSON), or a .mi written by this tool (then only the outputs apply)")
        ->required();
    app.add_option("--mi", options.mi, "write the renderer's scene as .mi scene text");
    app.add_option("--gltf", options.gltf, "write glTF 2.0: .glb, or .gltf with a .bin beside it");
    app.add_option("--frame", options.frame,
                   "build this frame instead of the scene's frame or range");
    app.add_flag("--gltf-instancing", options.gltfInstancing,
                 "one glTF node per object with EXT_mesh_gpu_instancing, not one per instance");
    app.add_flag("--json", options.json, "print the summary as JSON on stdout");
    app.add_flag("--quiet", options.quiet, "no progress and no summary on stderr");
    app.add_option("--png", options.png, "render a preview picture");
    app.add_option("--width", options.width, "preview width in pixels")
        ->check(CLI::Range(1, 16384));
    app.add_option("--height", options.height, "preview height in pixels")
        ->check(CLI::Range(1, 16384));
    app.add_option("--spp", options.spp, "preview samples per pixel")->check(CLI::Range(1, 4096));
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);
    } catch (const CLI::ParseError& bad) {
        app.exit(bad);
        return kExitBadInput;
    }
    try {
        return Run(options, ModuleDir(argv[0]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "fernfall-render: internal failure: %s\n", failure.what());
        return kExitFailed;
    }
}
