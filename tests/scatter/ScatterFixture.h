// A clean renderer and host for every test, with the stand-in renderer's
// module handed to the library as the renderer hands it over.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/Exports.h"
#include "frame/platform/Platform.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/support/HostSupport.h"
#include "tests/support/StandinSupport.h"

namespace fernfall::testing {

std::string BinPath(const std::string& relative);

class ScatterFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A state as the renderer gives the geometry shader: camera at `frame`,
    // carried by `carrier`.
    miState& State(int frame, miTag carrier);

    miCamera camera_{};
    miState state_{};
};

// A mesh description whose arrays live as long as the builder.
struct MeshBuilder {
    std::vector<Point3> verts;
    std::vector<Face> faces;
    struct Channel {
        BOOL supported = 0;
        std::vector<Point3> verts;
        std::vector<TVFace> faces;
    };
    std::vector<Channel> channels;  // channel 0 first
    std::vector<standin::MapChannelDesc> channelDescs;
    standin::MeshDesc desc{};

    const standin::MeshDesc& Describe();
};

}  // namespace fernfall::testing
