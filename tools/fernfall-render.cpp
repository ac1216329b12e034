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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "FernfallVersion.h"
#include "frame/platform/Platform.h"
#include "scene/SceneBuilder.h"
#include "scene/SceneReader.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tools/MemoryEstimate.h"
#include "tools/OutputSet.h"
#include "tools/ProcessEnd.h"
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
    std::string maxMemory;  // empty: what the machine has
    // The reading of each mesh file, in a process of its own.
    double meshSeconds = standin::DefaultMeshFileLimits().seconds;
    int64_t meshMegabytes = standin::DefaultMeshFileLimits().memoryBytes >> 20;
};

struct Stage {
    std::string name;
    double seconds = 0;
    tools::MemorySample memory;
    int64_t residentBytes = 0;  // what the process holds once the stage is done
    std::optional<int> frame;
};

struct Written {
    std::string kind, path;
    std::optional<int> frame;
};

struct Outcome {
    bool fromSceneText = false;
    std::vector<std::optional<int>> frames;  // one entry per frame built; none for a .mi read
    scene::BuildStats stats;
    std::vector<scene::ScatterRun> runs;
    std::vector<Stage> stages;
    std::vector<Written> outputs;
    std::string failure;       // of the stage that failed, when it failed
    double outputsClosed = 0;  // tools::MonotonicSeconds() once every output is in place
};

// When main began, on the clock a caller reads too.
double gStarted = 0;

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

// The outputs the command line asks for, each as a writer's kind and flag.
struct Requested {
    const char* kind;
    const char* flag;
    const std::string* path;
};

std::vector<Requested> RequestedOutputs(const Options& options) {
    std::vector<Requested> requested;
    if (!options.mi.empty()) requested.push_back({"mi", "--mi", &options.mi});
    if (!options.gltf.empty()) requested.push_back({"gltf", "--gltf", &options.gltf});
    if (!options.png.empty()) requested.push_back({"png", "--png", &options.png});
    return requested;
}

// A run of '#' in an output's name stands for the frame number, zero-padded
// to the run's length, as render-farm tools name frames.
bool HasFrameRun(const std::string& path) { return path.find('#') != std::string::npos; }

std::string WithFrame(const std::string& path, int frame) {
    std::string out;
    for (size_t i = 0; i < path.size();) {
        if (path[i] != '#') {
            out += path[i++];
            continue;
        }
        size_t run = 0;
        while (i + run < path.size() && path[i + run] == '#') ++run;
        char digits[32];
        std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(run), frame);
        out += digits;
        i += run;
    }
    return out;
}

// The files a scene reads, which no output may replace.
std::vector<std::pair<fs::path, std::string>> InputsOf(const scene::Scene& scene,
                                                       const fs::path& moduleDir) {
    std::vector<std::pair<fs::path, std::string>> inputs;
    for (const scene::Source& source : scene.sources)
        if (!source.file.empty())
            inputs.push_back(
                {source.file, "the file \"" + source.file.string() + "\" of " + source.where});
    for (const scene::Scatter& scatter : scene.scatters)
        if (!scatter.userData.image.empty())
            inputs.push_back({scatter.userData.image, "the image \"" +
                                                          scatter.userData.image.string() +
                                                          "\" of " + scatter.userData.where});
    for (const char* declarations : {"FernfallMental.mi", "StandinShaders.mi"})
        inputs.push_back(
            {moduleDir / declarations,
             "the shader declarations \"" + (moduleDir / declarations).string() + "\""});
    return inputs;
}

// A text of gigabytes that is not in the page cache (its writer gives its
// pages back as it goes) costs one thread some seconds to read, most of
// them the kernel finding pages for it: asked for in pieces on several
// threads, it arrives at what the disk can do. Advice only; nothing is read
// into this process.
void ReadAheadInParallel(const fs::path& path) {
    constexpr off_t kPiece = off_t{16} << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 4 * kPiece) {
        ::close(fd);
        return;
    }
    const off_t size = info.st_size;
    std::atomic<off_t> next{0};
    const auto work = [&] {
        for (off_t at = next.fetch_add(kPiece); at < size; at = next.fetch_add(kPiece))
            (void)::posix_fadvise(fd, at, std::min(kPiece, size - at), POSIX_FADV_WILLNEED);
    };
    std::vector<std::thread> helpers;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    try {
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // The threads that did start, and this one, ask for it all.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    ::close(fd);
}

// The files a .mi includes, found where its reader looks: beside the text,
// beside the renderer, then as written. A line counts whose first character
// past spaces and tabs starts "$include"; its name is its first quoted text.
std::vector<std::pair<fs::path, std::string>> IncludesOf(const fs::path& sceneText,
                                                         const fs::path& moduleDir) {
    std::vector<std::pair<fs::path, std::string>> inputs;
    // `line` starts at its '$'; the blanks before it are gone.
    auto take = [&](std::string_view line) {
        if (line.compare(0, 8, "$include") != 0) return;
        const size_t open = line.find('"'), close = line.find('"', open + 1);
        if (open == std::string_view::npos || close == std::string_view::npos) return;
        const fs::path name = std::string(line.substr(open + 1, close - open - 1));
        for (const fs::path& candidate : {sceneText.parent_path() / name, moduleDir / name, name})
            inputs.push_back({candidate, "the file \"" + candidate.string() +
                                             "\" that the scene text includes"});
    };
    ReadAheadInParallel(sceneText);
    std::FILE* in = std::fopen(sceneText.c_str(), "rb");
    if (in == nullptr) return inputs;
    // A text of ten million copies runs to gigabytes, read here before the
    // reader reads it again: it is searched for '$' a block at a time rather
    // than taken line by line.
    std::vector<char> block(size_t{1} << 20);
    std::string pending;    // a '$' line not ended in the blocks read so far
    bool lineBlank = true;  // nothing but blanks since the last line's end
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), in);
        if (got == 0) break;
        const char* const first = block.data();
        const char* const last = first + got;
        const char* at = first;
        if (!pending.empty()) {
            const char* end = static_cast<const char*>(std::memchr(at, '\n', got));
            pending.append(at, end != nullptr ? end : last);
            if (end == nullptr) continue;
            take(pending);
            pending.clear();
            at = end + 1;
            lineBlank = true;
        }
        bool atLineStart = lineBlank;  // at `at`, only blanks since a line's end
        while (at < last) {
            const char* dollar =
                static_cast<const char*>(std::memchr(at, '$', static_cast<size_t>(last - at)));
            if (dollar == nullptr) break;
            const char* before = dollar;
            while (before > at && blank(before[-1])) --before;
            if (before > at ? before[-1] != '\n' : !atLineStart) {
                at = dollar + 1;
                atLineStart = false;
                continue;
            }
            const char* end = static_cast<const char*>(
                std::memchr(dollar, '\n', static_cast<size_t>(last - dollar)));
            if (end == nullptr) {
                pending.assign(dollar, last);
                at = last;
                break;
            }
            take(std::string_view(dollar, static_cast<size_t>(end - dollar)));
            at = end + 1;
            atLineStart = true;
        }
        if (pending.empty() && at < last) {
            // Whether the next block starts on a line with nothing but blanks yet.
            const char* tail = last;
            while (tail > at && blank(tail[-1])) --tail;
            lineBlank = tail > at ? tail[-1] == '\n' : atLineStart;
        } else if (pending.empty()) {
            lineBlank = atLineStart;
        }
    }
    if (!pending.empty()) take(pending);
    std::fclose(in);
    return inputs;
}

enum class TextRead { kOk, kBadInput, kFailed };

// Reads a .mi this tool wrote into a fresh stand-in renderer database, with
// the library loaded and bound to the renderer so that its shaders can run.
TextRead ReadSceneText(const Options& options, const fs::path& moduleDir, tools::ProgressBar* bar,
                       std::string* message) {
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
    standin::SetSceneTextProgress(
        [](void* context, double fraction) {
            static_cast<tools::ProgressBar*>(context)->Update(fraction);
        },
        bar);
    const standin::SceneTextParse parse = standin::ParseSceneTextFile(
        options.scene.c_str(),
        [](const char* declaration, void* context) {
            return scene::ResolveShader(declaration, context);
        },
        library);
    standin::SetSceneTextProgress(nullptr, nullptr);
    if (parse.ok == 0) {
        *message = options.scene + ":" + std::to_string(parse.errorLine) + ": " +
                   (parse.errorMessage != nullptr ? parse.errorMessage : "unreadable scene text");
        return TextRead::kBadInput;
    }
    // The text names proxy files by the full paths the host found when it was
    // written; one that is gone since is the input's fault, and the renderer
    // would stop at it too.
    for (size_t i = 0; i < standin::FunctionCallCount(); ++i) {
        const standin::FunctionCallInfo call = standin::FunctionCallAt(i);
        if (call.function == nullptr || std::string(call.function) != "mip_binaryproxy") continue;
        for (size_t v = 0; v < call.valueCount; ++v) {
            const standin::CallValue& value = call.values[v];
            if (value.text == nullptr || std::string(value.name) != "object_filename") continue;
            std::error_code error;
            if (!fs::is_regular_file(value.text, error)) {
                *message = options.scene + ": proxy file \"" + value.text +
                           "\" is not there: moved or removed since the scene text was written";
                return TextRead::kBadInput;
            }
        }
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

// A test hook, not an option: FERNFALL_RENDER_OUT_OF_MEMORY="glTF" has that
// stage fail as an allocation failing in it would, so a test can watch a
// later stage's failure leave every earlier output as it was.
bool StageOutOfMemory(const char* stage) {
    const char* text = std::getenv("FERNFALL_RENDER_OUT_OF_MEMORY");
    return text != nullptr && std::string(text) == stage;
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
        row("visible sources", outcome.stats.visibleSources);
        row("objects", outcome.stats.sourcesTranslated);
        row("triangles in objects", outcome.stats.triangles);
    } else {
        row("copies", outcome.stats.copies);
        row("kept copies", outcome.stats.keptCopies);
        row("sources translated", outcome.stats.sourcesTranslated);
        row("cache hits", outcome.stats.cacheHits);
        row("instances", outcome.stats.instances);
        row("visible sources", outcome.stats.visibleSources);
        row("triangles in objects", outcome.stats.triangles);
    }
    // One frame reads as it always has; a range gets a block per frame.
    const bool range = outcome.frames.size() > 1;
    const char* indent = range ? "    " : "  ";
    for (const std::optional<int>& frame : outcome.frames) {
        if (range) {
            int64_t instances = 0;
            for (const scene::ScatterRun& run : outcome.runs)
                if (run.frame == *frame) instances += run.instances;
            std::fprintf(stderr, "  frame %d: %s instances\n", *frame, Grouped(instances).c_str());
        }
        for (const scene::ScatterRun& run : outcome.runs)
            if (frame && run.frame == *frame)
                std::fprintf(stderr, "%sscatter \"%s\" frame %d: %s instances\n", indent,
                             run.node.c_str(), run.frame, Grouped(run.instances).c_str());
        std::fprintf(stderr, "%s%-8s %10s %14s\n", indent, "stage", "time", "peak memory");
        for (const Stage& stage : outcome.stages)
            if (stage.frame == frame)
                std::fprintf(stderr, "%s%-8s %8.3f s %10.1f MiB%s\n", indent, stage.name.c_str(),
                             stage.seconds,
                             static_cast<double>(stage.memory.peakBytes) / (1024.0 * 1024.0),
                             stage.memory.perStage ? "" : " (process)");
        for (const Written& output : outcome.outputs)
            if (output.frame == frame)
                std::fprintf(stderr, "%swrote %-4s %s\n", indent, output.kind.c_str(),
                             output.path.c_str());
    }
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
    counts["visibleSources"] = outcome.stats.visibleSources;
    out["counts"] = counts;
    out["runs"] = nlohmann::ordered_json::array();
    for (const scene::ScatterRun& run : outcome.runs)
        out["runs"].push_back(
            {{"node", run.node}, {"frame", run.frame}, {"instances", run.instances}});
    out["stages"] = nlohmann::ordered_json::array();
    for (const Stage& stage : outcome.stages) {
        nlohmann::ordered_json row = {{"name", stage.name},
                                      {"seconds", stage.seconds},
                                      {"peakBytes", stage.memory.peakBytes},
                                      {"peakIsPerStage", stage.memory.perStage},
                                      {"residentBytes", stage.residentBytes}};
        if (stage.frame) row["frame"] = *stage.frame;
        out["stages"].push_back(row);
    }
    // kind: path for one frame; kind: [path per frame] for a range.
    const bool range = outcome.frames.size() > 1;
    out["outputs"] = nlohmann::ordered_json::object();
    for (const Written& output : outcome.outputs) {
        if (range)
            out["outputs"][output.kind].push_back(output.path);
        else
            out["outputs"][output.kind] = output.path;
    }
    out["frames"] = nlohmann::ordered_json::array();
    for (const std::optional<int>& frame : outcome.frames) {
        if (!frame) continue;
        nlohmann::ordered_json row = {{"frame", *frame}};
        int64_t instances = 0;
        for (const scene::ScatterRun& run : outcome.runs)
            if (run.frame == *frame) instances += run.instances;
        row["instances"] = instances;
        row["outputs"] = nlohmann::ordered_json::object();
        for (const Written& output : outcome.outputs)
            if (output.frame == frame) row["outputs"][output.kind] = output.path;
        out["frames"].push_back(row);
    }
    // What lies outside the stages (start-up, the outputs' checks, the
    // commit) and the exit after it, for a caller timing the run.
    out["clock"] = {{"started", gStarted}, {"outputsClosed", outcome.outputsClosed}};
    std::printf("%s\n", out.dump(2).c_str());
}

// Fills `set` with every output of every frame, in frame order, and refuses
// what cannot be written or would replace an input.
std::optional<std::string> PlanOutputs(const Options& options, const Outcome& outcome,
                                       tools::OutputSet* set, std::vector<Written>* planned) {
    const std::vector<Requested> requested = RequestedOutputs(options);
    if (!options.gltf.empty() && !HasExtension(options.gltf, ".glb") &&
        !HasExtension(options.gltf, ".gltf"))
        return options.gltf + ": --gltf: expected a file name ending in .glb or .gltf";
    if (!options.png.empty() && !HasExtension(options.png, ".png") &&
        !HasExtension(options.png, ".jpg") && !HasExtension(options.png, ".jpeg"))
        return options.png + ": --png: expected a file name ending in .png (PNG) or .jpg, .jpeg " +
               "(JPEG)";
    for (const Requested& r : requested) {
        if (outcome.fromSceneText && HasFrameRun(*r.path))
            return *r.path + ": " + r.flag +
                   ": a # run stands for the frame number, and a scene text holds no frame "
                   "number of its own";
        if (outcome.frames.size() > 1 && !HasFrameRun(*r.path))
            return *r.path + ": " + r.flag + ": frames " + std::to_string(*outcome.frames.front()) +
                   " to " + std::to_string(*outcome.frames.back()) +
                   " would all go into this one file: put a run of # in its name for the frame "
                   "number (shot.####.mi gives shot.0001.mi), or build one frame with --frame N";
    }
    for (const std::optional<int>& frame : outcome.frames) {
        for (const Requested& r : requested) {
            const std::string path = frame ? WithFrame(*r.path, *frame) : *r.path;
            const bool withBuffer = std::string(r.kind) == "gltf" && HasExtension(path, ".gltf");
            if (std::optional<std::string> bad = set->Add(r.flag, path, withBuffer)) return bad;
            planned->push_back({r.kind, path, frame});
        }
    }
    if (options.json && set->UsesStdout())
        return "--json: stdout carries an output already; the summary cannot go there too";
    return std::nullopt;
}

// What the running stage is building, as the message of an allocation that
// fails in it; formatted before the stage runs, since by then nothing may be.
char gOutOfMemory[1024] = "out of memory";

// An allocation that fails where no exception may pass (a noexcept function
// of a stand-in, a rendering thread) ends in std::terminate: it still ends the
// run with exit status 1, the stage's message and nothing written.
[[noreturn]] void OnTerminate() {
    if (const std::exception_ptr failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            static const char kPrefix[] = "fernfall-render: ";
            if (write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1) < 0 ||
                write(STDERR_FILENO, gOutOfMemory, std::strlen(gOutOfMemory)) < 0 ||
                write(STDERR_FILENO, "\n", 1) < 0) {
                // Nothing more can be said.
            }
            tools::RemoveStagedOutputsNow();
            _exit(kExitFailed);
        } catch (...) {
        }
    }
    tools::RemoveStagedOutputsNow();
    std::abort();
}

// A scene without a camera, rendered in the same run, is written with the
// camera the preview frames it with at the picture's size, so that the scene
// text, read back, is seen the same way at any size. Without a picture there
// is no framing to keep (read back, the preview frames the same database the
// same way), and none is made: it would cost a second scene build of the
// preview's. When the preview cannot show the scene (a proxy file in the
// renderer's own format), it frames nothing and the text goes without one.
void FrameTheScene(const Options& options) {
#if defined(FERNFALL_HAVE_PREVIEW)
    if (options.png.empty() || standin::SceneCameraInfo().present != 0) return;
    preview::Camera framing;
    std::string unframed;
    if (!preview::FramingCameraOfDatabase(options.width, options.height, &framing, &unframed))
        return;
    standin::SceneCamera camera{};
    for (int i = 0; i < 3; ++i) {
        camera.position[i] = framing.position[i];
        camera.target[i] = framing.target[i];
    }
    camera.fovDegrees = framing.fovDegrees;
    standin::SetSceneCamera(&camera);
#else
    (void)options;
#endif
}

// The resident set now; 0 where the kernel does not say.
int64_t ResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    long long pages = 0, resident = 0;
    const bool read = std::fscanf(statm, "%lld %lld", &pages, &resident) == 2;
    std::fclose(statm);
    return read ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

// Runs one stage with its meter and, when stderr is a terminal, its bar. An
// allocation that fails in it ends the run with a message naming the stage
// and what it was building.
template <typename Work>
bool RunStage(const char* name, const std::string& building, std::optional<int> frame,
              const Options& options, Outcome* outcome, Work&& work) {
    std::snprintf(gOutOfMemory, sizeof gOutOfMemory, "%s: out of memory while %s", name,
                  building.c_str());
    tools::StageMeter meter;
    meter.Begin();
    tools::ProgressBar bar(stderr, name, !options.quiet);
    bool ok = false;
    try {
        if (StageOutOfMemory(name)) throw std::bad_alloc();
        ok = work(bar);
    } catch (const std::bad_alloc&) {
        ok = false;
        outcome->failure = gOutOfMemory;
    }
    bar.Finish();
    // The resident set first: the peak read after it covers it, whatever
    // reading /proc itself allocates in between (a sanitizer's runtime does).
    const int64_t resident = ResidentBytes();
    outcome->stages.push_back({name, meter.Seconds(), meter.Peak(), resident, frame});
    return ok;
}

int Run(const Options& options, const fs::path& moduleDir) {
#if !defined(FERNFALL_HAVE_PREVIEW)
    if (!options.png.empty())
        return Complain(
            "--png: this build has no preview renderer (it needs Embree 3, TBB and stb)");
#endif
    std::error_code error;
    if (fs::is_directory(options.scene, error))
        return Complain(options.scene + ": is a folder; expected a scene file");
    if (!fs::is_regular_file(options.scene, error))
        return Complain(options.scene + ": no such scene file");

    Outcome outcome;
    outcome.fromSceneText = HasExtension(options.scene, ".mi");
    scene::Scene scene;
    std::vector<std::pair<fs::path, std::string>> inputs = {{options.scene, "the scene"}};
    if (outcome.fromSceneText) {
        if (options.frame)
            return Complain(
                "--frame: a scene text holds one frame already; it applies to scene files");
        outcome.frames.push_back(std::nullopt);
        for (auto& input : IncludesOf(options.scene, moduleDir)) inputs.push_back(input);
    } else {
        scene::SceneError sceneError;
        if (!scene::ReadSceneFile(options.scene, &scene, &sceneError))
            return Complain(sceneError.Format());
        if (options.frame) {
            outcome.frames.push_back(*options.frame);
        } else {
            for (int64_t f = scene.settings.firstFrame; f <= scene.settings.lastFrame; ++f)
                outcome.frames.push_back(static_cast<int>(f));
        }
        for (auto& input : InputsOf(scene, moduleDir)) inputs.push_back(input);
    }

    std::optional<int64_t> maxMemory;
    if (!options.maxMemory.empty()) {
        maxMemory = tools::ParseByteSize(options.maxMemory);
        if (!maxMemory)
            return Complain("--max-memory: \"" + options.maxMemory +
                            "\": expected a size such as 8G, 512M or a number of bytes");
    }
    if (!outcome.fromSceneText) {
        tools::MemoryPlan plan;
        plan.mi = !options.mi.empty();
        plan.gltf = !options.gltf.empty();
        plan.gltfInstancing = options.gltfInstancing;
        plan.png = !options.png.empty();
        plan.width = options.width;
        plan.height = options.height;
        const tools::MemoryNeed need = tools::LargestNeed(scene, plan);
        const int64_t available = maxMemory ? *maxMemory : tools::AvailableMemory();
        if (need.bytes > available)
            return Complain(options.scene + ": needs about " + tools::ByteSize(need.bytes) +
                            " in its " + need.stage + " stage (" + Grouped(need.copies) +
                            " copies a frame at about " + std::to_string(need.bytesPerCopy) +
                            " bytes each), more than the " + tools::ByteSize(available) +
                            (maxMemory ? " that --max-memory allows"
                                       : " this process may use (--max-memory sets the bound)"));
    }

    tools::OutputSet set;
    std::vector<Written> planned;
    if (std::optional<std::string> bad = PlanOutputs(options, outcome, &set, &planned))
        return Complain(*bad);
    for (const auto& [input, what] : inputs)
        if (std::optional<std::string> bad = set.Protect(input, what)) return Complain(*bad);
    if (std::optional<std::string> bad = set.Prepare()) return Complain(*bad);

    auto inject = InjectedFailure();
    size_t next = 0;  // the next planned output
    for (const std::optional<int>& frame : outcome.frames) {
        const std::string frameText = frame ? " frame " + std::to_string(*frame) : "";
        if (outcome.fromSceneText) {
            std::string message;
            TextRead read = TextRead::kOk;
            RunStage(
                "read", "reading " + options.scene, frame, options, &outcome,
                [&](tools::ProgressBar& bar) {
                    read = ReadSceneText(options, moduleDir, &bar, &message);
                    // Instances outside every scatter's result are the scene's own objects.
                    standin::InstanceParts parts[64];
                    for (size_t first = 0, n = 0;
                         (n = standin::InstancePartsAt(first, std::size(parts), parts, 0)) != 0;
                         first += n)
                        for (size_t k = 0; k < n; ++k)
                            ++(parts[k].resultGroup != 0 ? outcome.stats.instances
                                                         : outcome.stats.visibleSources);
                    outcome.stats.sourcesTranslated = static_cast<int64_t>(standin::ObjectCount());
                    for (size_t i = 0; i < standin::ObjectCount(); ++i)
                        outcome.stats.triangles +=
                            static_cast<int64_t>(standin::ObjectAt(i).polygonCount);
                    return read == TextRead::kOk;
                });
            if (read == TextRead::kBadInput) return Complain(message);
            if (read == TextRead::kFailed || !outcome.failure.empty()) {
                std::fprintf(stderr, "fernfall-render: %s\n",
                             outcome.failure.empty() ? message.c_str() : outcome.failure.c_str());
                return kExitFailed;
            }
        } else {
            scene::BuildResult built;
            const bool ok =
                RunStage("build", "building" + frameText + " of " + options.scene, frame, options,
                         &outcome, [&](tools::ProgressBar& bar) {
                             scene::BuildOptions build;
                             build.frame = frame;
                             build.moduleDir = moduleDir;
                             build.progress = [&bar, &inject](double fraction) {
                                 if (inject) {
                                     standin::FailNthCall(inject->first.c_str(), inject->second);
                                     inject.reset();
                                 }
                                 bar.Update(fraction);
                             };
                             built = scene::BuildScene(scene, build);
                             return built.status == scene::BuildStatus::kOk;
                         });
            if (built.status == scene::BuildStatus::kBadInput)
                return Complain(built.error.Format());
            if (!ok) {
                std::fprintf(
                    stderr, "fernfall-render: %s%s\n", outcome.failure.empty() ? "build: " : "",
                    outcome.failure.empty() ? built.failure.c_str() : outcome.failure.c_str());
                return kExitFailed;
            }
            outcome.stats.copies += built.stats.copies;
            outcome.stats.keptCopies += built.stats.keptCopies;
            outcome.stats.sourcesTranslated += built.stats.sourcesTranslated;
            outcome.stats.cacheHits += built.stats.cacheHits;
            outcome.stats.instances += built.stats.instances;
            outcome.stats.triangles += built.stats.triangles;
            outcome.stats.visibleSources += built.stats.visibleSources;
            for (scene::ScatterRun& run : built.runs) outcome.runs.push_back(std::move(run));
        }

        std::string writeError;
        for (; next < planned.size() && planned[next].frame == frame; ++next) {
            const Written& output = planned[next];
            const fs::path to = set.WritePath(next);
            const std::string building = "writing " + output.path;
            bool ok = true;
            if (output.kind == "mi") {
                ok = RunStage(".mi", building, frame, options, &outcome,
                              [&](tools::ProgressBar& bar) {
                                  FrameTheScene(options);
                                  writers::SceneTextOptions text;
                                  text.progress = [&bar](double f) { bar.Update(f); };
                                  return writers::WriteSceneTextFile(to, text, &writeError);
                              });
            } else if (output.kind == "gltf") {
                ok = RunStage("glTF", building, frame, options, &outcome,
                              [&](tools::ProgressBar& bar) {
                                  writers::GltfOptions gltf;
                                  gltf.gpuInstancing = options.gltfInstancing;
                                  gltf.progress = [&bar](double f) { bar.Update(f); };
                                  return writers::WriteGltfFile(to, gltf, &writeError);
                              });
            }
#if defined(FERNFALL_HAVE_PREVIEW)
            else if (output.kind == "png") {
                ok = RunStage(
                    "png", building, frame, options, &outcome, [&](tools::ProgressBar& bar) {
                        preview::PreviewOptions preview;
                        preview.width = options.width;
                        preview.height = options.height;
                        preview.spp = options.spp;
                        preview.progress = [&bar](double fraction) { bar.Update(fraction); };
                        return preview::RenderPreview(to, preview, &writeError);
                    });
            }
#endif
            if (!ok) {
                // The writer names the staged file; the user knows the output's own name.
                std::string message = writeError;
                const std::string staged = to.string();
                for (size_t at = message.find(staged); !staged.empty() && at != std::string::npos;
                     at = message.find(staged, at + output.path.size()))
                    message.replace(at, staged.size(), output.path);
                if (outcome.failure.empty())
                    outcome.failure = outcome.stages.back().name + ": " + message;
                std::fprintf(stderr, "fernfall-render: %s\n", outcome.failure.c_str());
                return kExitFailed;
            }
            outcome.outputs.push_back(output);
        }
    }
    std::string commitError;
    if (!set.Commit(&commitError)) {
        std::fprintf(stderr, "fernfall-render: %s\n", commitError.c_str());
        return kExitFailed;
    }
    outcome.outputsClosed = tools::MonotonicSeconds();
    if (!options.quiet) PrintSummary(options, outcome);
    if (options.json) PrintJson(options, outcome);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    gStarted = tools::MonotonicSeconds();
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
    app.add_option("--mi", options.mi,
                   "write the renderer's scene as .mi scene text, with the camera the preview "
                   "sees it through");
    app.add_option("--gltf", options.gltf, "write glTF 2.0: .glb, or .gltf with a .bin beside it");
    app.add_option("--frame", options.frame,
                   "build this frame instead of the scene's frame or range");
    app.add_flag("--gltf-instancing", options.gltfInstancing,
                 "one glTF node per object with EXT_mesh_gpu_instancing, not one per instance");
    app.add_flag("--json", options.json, "print the summary as JSON on stdout");
    app.add_flag("--quiet", options.quiet, "no progress and no summary on stderr");
    app.add_option("--png", options.png,
                   "render a preview picture: PNG, or JPEG when the name ends in .jpg or .jpeg; "
                   "seen through the scene's camera (its fov is the vertical field of view, in "
                   "degrees), or else one that frames every copy");
    app.add_option("--width", options.width, "preview width in pixels")
        ->check(CLI::Range(1, 16384))
        ->capture_default_str();
    app.add_option("--height", options.height, "preview height in pixels")
        ->check(CLI::Range(1, 16384))
        ->capture_default_str();
    app.add_option("--spp", options.spp, "preview samples per pixel")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    app.add_option("--max-memory", options.maxMemory,
                   "refuse a scene whose estimate exceeds SIZE (8G, 512M, bytes); "
                   "default: what the machine has")
        ->type_name("SIZE");
    app.add_option("--mesh-time-limit", options.meshSeconds,
                   "seconds a mesh file may take to read before it counts as unreadable")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_option("--mesh-memory-limit", options.meshMegabytes,
                   "MiB the reading of one mesh file may take before it counts as unreadable")
        ->check(CLI::Range(int64_t{16}, int64_t{1} << 30))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);
    } catch (const CLI::ParseError& bad) {
        app.exit(bad);
        return kExitBadInput;
    }
    tools::RemoveStagedOutputsOnInterrupt();
    std::set_terminate(OnTerminate);
    standin::MeshFileLimits limits = standin::DefaultMeshFileLimits();
    limits.seconds = options.meshSeconds;
    limits.memoryBytes = options.meshMegabytes << 20;
    standin::SetMeshFileLimits(limits);
    // Run's own objects are gone once it returns (the staging with them);
    // what is left is the stand-ins' database, which the exit gives back.
    int status = kExitFailed;
    try {
        status = Run(options, ModuleDir(argv[0]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "fernfall-render: internal failure: %s\n", failure.what());
    }
    tools::EndProcess(status);
}
