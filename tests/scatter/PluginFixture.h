// A scene with the stand-in scatter plug-in loaded in the host's plug-in
// directory and copies set directly by the test.
#pragma once

#include <vector>

#include "scatter/ScatterRecords.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "tests/scatter/ScatterFixture.h"

namespace fernfall::testing {

class PluginFixture : public ScatterFixture {
protected:
    void SetUp() override;

    // A copy of `source` at `position`, with identity axes.
    static ScatterProxy Copy(INode* source, uint64_t key, float x = 0, float y = 0, float z = 0);
    // A node showing a one-triangle mesh, answering `identifier`.
    static INode* MeshSource(int32_t identifier);
    // The scatter node, named `name`; its handle is kScatterHandle.
    static INode* ScatterNode(const wchar_t* name);

    void SetCopies(const std::vector<ScatterProxy>& copies);
    // Calls the geometry shader as the renderer would, at `frame`.
    miBoolean CallShader(int frame = 0, int32_t scatterHandle = kScatterHandle);
    std::vector<standin::StandinPluginEvent> Events(int32_t entry) const;

    static constexpr int32_t kScatterHandle = 500;

    standin::StandinPluginApi plugin_{};
    miTag result_ = miNULLTAG;
    miTag carrier_ = miNULLTAG;
};

}  // namespace fernfall::testing
