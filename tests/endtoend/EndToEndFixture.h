// The shipped module loaded by path and called by exported name, as the
// renderer does, with the stand-in renderer, host and scatter plug-in behind.
#pragma once

#include <gtest/gtest.h>

#include "scatter/ScatterRecords.h"
#include "tests/support/HostSupport.h"
#include "tests/support/ShippedLibrary.h"

namespace fernfall {

using testing::GeometryShader;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ShippedLibrary shipped;
        ASSERT_NO_FATAL_FAILURE(testing::BindShippedLibrary(&shipped));
        shader_ = shipped.geometryShader;
        plugin_ = shipped.plugin;
        plugin_.useDistribution();
    }
    void TearDown() override {
        EXPECT_EQ(testing::HostViolations(), "");
        standin::ResetHost();
        standin::ResetRenderer();
    }

    miBoolean Build(int frame) {
        miCamera camera{};
        camera.frame = frame;
        miState state{};
        state.camera = &camera;
        state.instance = carrier_;
        int32_t parameters = kScatterHandle;
        return shader_(&result_, &state, &parameters);
    }

    static constexpr ULONG kScatterHandle = 700;
    GeometryShader shader_ = nullptr;
    standin::StandinPluginApi plugin_{};
    miTag carrier_ = miNULLTAG;
    miTag result_ = miNULLTAG;
};

}  // namespace fernfall
