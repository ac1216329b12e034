// A scene for the geometry shader: the stand-in plug-in in the host's plug-in
// directory, a scatter node, sources and copies set directly, and the state
// the renderer calls the shader with; plus the floor's direct calls.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "frame/RendererTypes.h"
#include "host/Host.h"
#include "scatter/ScatterRecords.h"
#include "standin/plugin/StandinPlugin.h"

namespace fernfall::bench {

// The renderer operations one kept copy needs, as plain pointers.
struct InstanceCalls {
    char* (*strdup)(const char* file, int line, const char* text);
    miInstance* (*instanceBegin)(char* name);
    miBoolean (*invert)(miScalar* destination, const miScalar* source);
    miTag (*instanceEnd)(char* name, miTag item, miTag parameters);
    miBoolean (*addResult)(miTag* result, miTag instance);
};

struct ScatterSceneOptions {
    int64_t copyCount = 0;
    // What the sources answer as node identifier; the scatter's filter
    // number is kFilterNumber.
    int32_t sourceIdentifier = 0;
    // Distinct sources the copies cycle through, each under its own key.
    int32_t sourceCount = 1;
    // Every copy under a key of its own, so the cache never hits.
    bool distinctKeys = false;
    // The sources' mesh file, loaded with a second map channel; null: a
    // one-triangle mesh.
    const char* sourceMeshFile = nullptr;
    // Materials of the carrier's list; 0: one material, no list.
    int32_t carrierMaterials = 0;
};

class ScatterScene {
public:
    static constexpr int32_t kFilterNumber = 7;

    explicit ScatterScene(const ScatterSceneOptions& options);
    ~ScatterScene();
    ScatterScene(const ScatterScene&) = delete;
    ScatterScene& operator=(const ScatterScene&) = delete;

    // Before each call: an empty renderer with a new carrier instance, the
    // plug-in's log emptied, and its cache either seeded with one valid
    // element per source key (warm) or empty.
    void PrepareCall(bool warmCache);

    // The geometry shader as the renderer calls it.
    miBoolean CallLibrary();
    // The same copies through direct calls: the plug-in's computation of the
    // copies, then for each copy the node identifier query and, for a kept
    // copy, the cache lookup, the name, the instance with both matrices and
    // its addition to the result.
    void CallFloorKept();
    // The plug-in's computation of the copies and each copy's node
    // identifier query: what a filtered-out copy cannot do without.
    int64_t CallFloorFiltered();

    // Empty when the last call built exactly one instance per copy in one
    // result group with no refused renderer call; otherwise what went wrong.
    const char* CheckKeptCall() const;

    int64_t CopyCount() const noexcept { return copyCount_; }

private:
    void SeedCache();

    standin::StandinPluginApi plugin_{};
    InstanceCalls calls_{};
    std::vector<INode*> sources_;
    std::vector<uint64_t> keys_;  // the seeded keys
    int64_t copyCount_ = 0;
    int32_t carrierMaterials_ = 0;
    miTag carrier_ = miNULLTAG;
    miTag result_ = miNULLTAG;
    miCamera camera_{};
    miState state_{};
    int32_t parameters_ = 0;
};

}  // namespace fernfall::bench
