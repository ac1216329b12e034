// A clean stand-in renderer and host for every test, with the renderer's
// module handed to the library as the renderer hands it over.
#pragma once

#include <gtest/gtest.h>

#include "frame/Exports.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/support/StandinSupport.h"

namespace fernfall::testing {

class ReliabilityFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(RendererModule(), nullptr) << platform::LastLoadError();
        standin::ResetRenderer();
        standin::ResetHost();
        miSetModuleHandle(RendererModule());
    }
    void TearDown() override {
        standin::ResetHost();
        standin::ResetRenderer();
    }
};

}  // namespace fernfall::testing
