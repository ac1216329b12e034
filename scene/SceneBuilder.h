// Builds a Scene into the stand-in host, plug-in and renderer, and runs the
// library's geometry shader over it as the renderer would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/RendererTypes.h"
#include "scene/Scene.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::scene {

// copies: the plug-in's copies of each frame (every call of a frame has it
// compute the same array), summed over the frames; keptCopies: the copies
// the geometry shader kept, over all calls; sourcesTranslated and cacheHits:
// kept copies whose source was translated, or found in the plug-in's cache;
// instances: the renderer's instances of the scatters; triangles: of the
// polygon objects; visibleSources: sources drawn as objects of their own,
// one instance each, beside the scatters.
struct BuildStats {
    int64_t copies = 0, keptCopies = 0, sourcesTranslated = 0, cacheHits = 0, instances = 0,
            triangles = 0, visibleSources = 0;
};

struct ScatterRun {
    std::string node;
    int frame = 0;
    miTag resultGroup = 0;
    int64_t instances = 0;
};

enum class BuildStatus { kOk, kBadInput, kFailed };

struct BuildResult {
    BuildStatus status = BuildStatus::kOk;
    SceneError error;     // kBadInput
    std::string failure;  // kFailed: names the scatter (and frame)
    BuildStats stats;
    std::vector<ScatterRun> runs;
};

struct BuildOptions {
    std::optional<int> frame;         // overrides the scene's frame or range
    std::filesystem::path moduleDir;  // where FernfallMental and the stand-in modules are
    std::function<void(double fraction)> progress;  // may be empty
};

// Resets the stand-in host, renderer and plug-in, builds the scene, loads
// FernfallMental by path, hands it the stand-in renderer's module handle and
// calls FernfallMental once per scatter and frame, as the renderer would;
// then attaches each copy's InstanceColorData. The visible sources and the
// scene's camera go to the renderer before the first call.
BuildResult BuildScene(const Scene& scene, const BuildOptions& options);

// The library module once BuildScene loaded it (for the writers and the
// preview, which resolve "FernfallTexture"/"FernfallMask" through it); null
// before.
void* LoadedLibraryModule();

// Maps a declared shader name to its function: the library's exports and the
// stand-in's.
standin::TextureShaderFunction ResolveShader(const char* declaration, void* libraryModule);

}  // namespace fernfall::scene
