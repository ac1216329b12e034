// The scene target: the input is scene file text, read as a scene file
// beside tests/fuzz/scene-files (whose small mesh, image and proxy file it
// may name) and, when it reads and asks for little enough work, built and
// run through the shipped library.
#include <cstring>
#include <string>

#include "frame/platform/Platform.h"
#include "scene/SceneBuilder.h"
#include "scene/SceneReader.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {
namespace {

// Beyond these the input only reads: a fuzzer would otherwise spend its time
// on a few million copies or a fine sphere.
constexpr int64_t kMaxCopies = 4000;
constexpr int64_t kMaxFrames = 4;
constexpr int kMaxSegments = 64;

bool Small(const scene::Scene& s) {
    const int64_t frames = int64_t{s.settings.lastFrame} - s.settings.firstFrame + 1;
    if (frames > kMaxFrames) return false;
    int64_t copies = 0;
    for (const scene::Scatter& scatter : s.scatters) copies += scatter.count;
    if (copies * frames > kMaxCopies) return false;
    for (const scene::Source& source : s.sources) {
        if (source.kind == scene::SourceKind::kProcedural && source.segments > kMaxSegments) {
            return false;
        }
    }
    return true;
}

std::string Violations() {
    std::string text;
    for (size_t i = 0; i < standin::ViolationCount() && i < 4; ++i) {
        const standin::Violation& v = standin::ViolationAt(i);
        text += std::string("\n  ") + v.operation + ": " + v.message;
    }
    return text;
}

Finding CheckBuilt(const scene::Scene& s, const scene::BuildResult& built) {
    if (built.status == scene::BuildStatus::kFailed)
        return "a scene that read failed to build: " + built.failure;
    if (built.status == scene::BuildStatus::kBadInput) {
        if (built.error.message.empty()) return "bad input without a message";
        if (standin::InstanceCount() != 0) return "bad input, yet instances were made";
        return {};
    }
    if (standin::ViolationCount() != 0) return "the renderer refused calls:" + Violations();
    const int64_t frames = int64_t{s.settings.lastFrame} - s.settings.firstFrame + 1;
    if (static_cast<int64_t>(built.runs.size()) !=
        frames * static_cast<int64_t>(s.scatters.size())) {
        return "not one run per scatter and frame";
    }
    int64_t kept = 0;
    for (size_t r = 0; r < built.runs.size(); ++r) {
        const scene::ScatterRun& run = built.runs[r];
        const scene::Scatter& scatter = s.scatters[r % s.scatters.size()];
        kept += run.instances;
        // Every copy of its own number, and only those, became an instance.
        if (run.instances != scatter.count) {
            return "scatter " + run.node + " kept " + std::to_string(run.instances) + " of " +
                   std::to_string(scatter.count) + " copies";
        }
        const standin::ResultGroupInfo group = standin::ResultGroupWithTag(run.resultGroup);
        if (static_cast<int64_t>(group.instanceCount) != run.instances)
            return "run and result group disagree";
        for (size_t i = 0; i < group.instanceCount; ++i) {
            const standin::InstanceInfo instance = standin::InstanceWithTag(group.instances[i]);
            const bool has = instance.record != nullptr && instance.record->userdata != 0;
            if (has != scatter.userData.enabled)
                return "user data where none was asked for, or none where it was";
            if (!has) continue;
            const standin::UserDataInfo data = standin::UserDataWithTag(instance.record->userdata);
            if (data.size != sizeof(InstanceColorData)) return "user data of the wrong size";
        }
    }
    if (kept != built.stats.keptCopies || built.stats.instances != kept)
        return "stats disagree with the runs";
    if (built.stats.sourcesTranslated + built.stats.cacheHits != kept)
        return "translations and hits do not add up";
    return {};
}

}  // namespace

Finding RunScenesInput(const uint8_t* data, size_t size) {
    // Every build registers the plug-in and every reset unloads it; a hold of
    // our own keeps the module, and the coverage counters libFuzzer reads in
    // it, mapped between inputs.
    static const platform::ModuleHandle plugin =
        platform::LoadModule(FERNFALL_FUZZ_BIN_DIR "/Fernfall.dlo");
    if (plugin == nullptr)
        return std::string("cannot load the plug-in: ") + platform::LastLoadError();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = FERNFALL_FUZZ_SCENE_FILES "/scene.json";
    scene::Scene s;
    scene::SceneError error;
    if (!scene::ReadSceneText(text, file, &s, &error)) {
        if (error.message.empty()) return "a refused scene without a message";
        if (error.file != file.string()) return "the error names another file: " + error.file;
        if (error.line > 0 && !error.path.empty()) return "an error with both a line and a path";
        return {};
    }
    if (!Small(s)) return {};
    scene::BuildOptions options;
    options.moduleDir = FERNFALL_FUZZ_BIN_DIR;
    const scene::BuildResult built = scene::BuildScene(s, options);
    Finding finding = CheckBuilt(s, built);
    standin::ResetHost();
    standin::ResetRenderer();
    return finding;
}

}  // namespace fernfall::fuzz
