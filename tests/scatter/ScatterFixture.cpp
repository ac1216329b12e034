#include "tests/scatter/ScatterFixture.h"

namespace fernfall::testing {

std::string BinPath(const std::string& relative) {
    return std::string(FERNFALL_BIN_DIR) + "/" + relative;
}

void ScatterFixture::SetUp() {
    ASSERT_NE(RendererModule(), nullptr) << platform::LastLoadError();
    standin::ResetRenderer();
    standin::ResetHost();
    miSetModuleHandle(RendererModule());
}

void ScatterFixture::TearDown() {
    // Whatever a test checks, the library kept to the host's contract.
    EXPECT_EQ(HostViolations(), "");
    standin::ResetHost();
    standin::ResetRenderer();
}

miState& ScatterFixture::State(int frame, miTag carrier) {
    camera_ = miCamera{};
    camera_.frame = frame;
    state_ = miState{};
    state_.camera = &camera_;
    state_.instance = carrier;
    return state_;
}

const standin::MeshDesc& MeshBuilder::Describe() {
    // The description points into the vectors, so call this again after adding vertices, faces or
    // channels. desc is filled after the loop because push_back can move channelDescs.
    channelDescs.clear();
    for (const Channel& c : channels) {
        channelDescs.push_back(standin::MapChannelDesc{
            c.supported, static_cast<int32_t>(c.verts.size()), c.verts.data(), c.faces.data()});
    }
    desc = standin::MeshDesc{static_cast<int32_t>(verts.size()),
                             static_cast<int32_t>(faces.size()),
                             verts.data(),
                             faces.data(),
                             static_cast<int32_t>(channels.size()),
                             0,
                             channelDescs.data()};
    return desc;
}

}  // namespace fernfall::testing
