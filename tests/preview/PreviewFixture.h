// Scenes for the preview renderer, built the way a render builds them: the
// shipped library loaded by path and called by name, its geometry shader run
// over copies set directly in the stand-in plug-in, then user data and
// materials attached through the stand-in renderer's setup calls.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/platform/Platform.h"
#include "preview/PreviewRender.h"
#include "preview/PreviewScene.h"
#include "scatter/ScatterRecords.h"
#include "shaders/ShaderParameters.h"
#include "tests/support/ShippedLibrary.h"

namespace fernfall::testing {

// A copy as the plug-in hands it over: uniform scale, a turn about Z, a place.
struct CopyPlacement {
    INode* source;
    float x, y, z;
    float scale = 1;
    float turn = 0;  // radians about Z
};

// FernfallTexture's block with its eight colours and amounts behind it.
struct ColorMixCall {
    ColorMixParameters block;
    miColor colorStorage[8];
    float amountStorage[8];
};

inline ColorMixCall MixCall(bool useInstanceColor) {
    static const miColor kPalette[8] = {{0.9f, 0.2f, 0.1f, 1},  {0.1f, 0.8f, 0.2f, 1},
                                        {0.2f, 0.3f, 0.9f, 1},  {0.9f, 0.9f, 0.1f, 1},
                                        {0.6f, 0.1f, 0.7f, 1},  {0.1f, 0.7f, 0.8f, 1},
                                        {0.95f, 0.6f, 0.3f, 1}, {0.4f, 0.4f, 0.4f, 1}};
    ColorMixCall call{};
    ColorMixParameters& b = call.block;
    b.colorsIndex =
        int32_t((reinterpret_cast<char*>(call.colorStorage) - reinterpret_cast<char*>(&b.colors)) /
                sizeof(miColor));
    b.amountsIndex = int32_t(
        (reinterpret_cast<char*>(call.amountStorage) - reinterpret_cast<char*>(&b.amounts)) /
        sizeof(float));
    b.colorsCount = b.amountsCount = 8;
    for (int k = 0; k < 8; ++k) {
        call.colorStorage[k] = kPalette[k];
        call.amountStorage[k] = 1.0f;
    }
    b.seed = 41;
    b.useInstanceColor = useInstanceColor ? 1 : 0;
    // A high contrast lets one colour win per copy: copies differ clearly.
    b.contrast = 6.0f;
    b.tintPower = 1.0f;
    return call;
}

class PreviewFixture : public ::testing::Test {
protected:
    static constexpr ULONG kScatterHandle = 900;
    static constexpr int32_t kFilterNumber = 4;

    void SetUp() override {
        ShippedLibrary shipped;
        ASSERT_NO_FATAL_FAILURE(BindShippedLibrary(&shipped));
        library_ = shipped.module;
        geometryShader_ = shipped.geometryShader;
        plugin_ = shipped.plugin;
        texture_ = reinterpret_cast<standin::TextureShaderFunction>(
            platform::FindExport(library_, "FernfallTexture"));
        ASSERT_NE(texture_, nullptr);
        ASSERT_NE(standin::CreateNode({kScatterHandle, 0, L"4 Preview", nullptr}), nullptr);
    }
    void TearDown() override {
        plugin_.reset();
        standin::ResetHost();
        standin::ResetRenderer();
    }

    INode* Source(Object* object, const wchar_t* name) {
        return standin::CreateNode({0, kFilterNumber, name, object});
    }
    INode* Box(float size) {
        return Source(
            standin::CreateProceduralObject({standin::ProceduralShape::kBox, 1, size, size, size}),
            L"Box");
    }
    INode* Sphere(float radius) {
        return Source(
            standin::CreateProceduralObject({standin::ProceduralShape::kSphere, 24, radius, 0, 0}),
            L"Sphere");
    }

    // A FernfallTexture shader call and a material that has it as surface shader.
    miTag TextureMaterial(const ColorMixCall& call) {
        const miTag shader = standin::CreateShaderCall(texture_, &call, sizeof call);
        const miTag material = standin::CreateMaterial(nullptr);
        EXPECT_TRUE(standin::SetMaterialShader(material, shader));
        return material;
    }

    // Runs the library's geometry shader over `copies`, the carrier holding
    // `material`, and gives instance i the user data (i, colour of i).
    void Scatter(const std::vector<CopyPlacement>& copies, miTag material) {
        std::vector<ScatterProxy> records(copies.size());
        for (size_t i = 0; i < copies.size(); ++i) {
            const CopyPlacement& c = copies[i];
            ScatterProxy& r = records[i];
            const float cs = std::cos(c.turn) * c.scale, sn = std::sin(c.turn) * c.scale;
            const float t[12] = {cs, sn, 0, -sn, cs, 0, 0, 0, c.scale, c.x, c.y, c.z};
            std::memcpy(r.transform, t, sizeof t);
            r.sourceNode = c.source;
            r.sampleKey = c.source->GetHandle();
            r.sampleSubkey = 0;
        }
        plugin_.setCopies(records.data(), int32_t(records.size()));
        const miTag carrier = standin::CreateCarrierInstance(0, material, 0);
        miCamera camera{};
        camera.frame = 1;
        miState state{};
        state.camera = &camera;
        state.instance = carrier;
        int32_t parameters = int32_t(kScatterHandle);
        miTag result = 0;
        ASSERT_EQ(geometryShader_(&result, &state, &parameters), miTRUE);
        ASSERT_EQ(standin::InstanceCount(), copies.size());
        for (size_t i = 0; i < copies.size(); ++i) {
            const InstanceColorData data = InstanceColour(i);
            ASSERT_NE(standin::AttachUserData(standin::InstanceAt(i).tag, &data, sizeof data), 0u);
        }
    }

    static InstanceColorData InstanceColour(size_t i) {
        return {int32_t(i) * 7 + 1, float((i * 37) % 11) / 10.0f, float((i * 53) % 7) / 6.0f,
                float((i * 19) % 5) / 4.0f};
    }

    platform::ModuleHandle library_ = nullptr;
    GeometryShader geometryShader_ = nullptr;
    standin::TextureShaderFunction texture_ = nullptr;
    standin::StandinPluginApi plugin_{};
};

// Where a world point lands in a picture seen through `camera`: the pinhole
// camera of the preview, Z up, vertical field of view. False behind it.
inline bool PixelOf(const preview::Camera& camera, int width, int height, const float p[3], int* px,
                    int* py) {
    double f[3], r[3], u[3], d[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = double(camera.target[k]) - camera.position[k];
        d[k] = double(p[k]) - camera.position[k];
    }
    const double fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (double& c : f) c /= fl;
    r[0] = f[1];
    r[1] = -f[0];
    r[2] = 0;
    const double rl = std::sqrt(r[0] * r[0] + r[1] * r[1]);
    for (double& c : r) c /= rl;
    u[0] = r[1] * f[2] - r[2] * f[1];
    u[1] = r[2] * f[0] - r[0] * f[2];
    u[2] = r[0] * f[1] - r[1] * f[0];
    const double depth = d[0] * f[0] + d[1] * f[1] + d[2] * f[2];
    if (depth <= 0) return false;
    const double tanUp = std::tan(camera.fovDegrees * M_PI / 360.0);
    const double tanRight = tanUp * width / height;
    const double x = (d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) / depth / tanRight;
    const double y = (d[0] * u[0] + d[1] * u[1] + d[2] * u[2]) / depth / tanUp;
    *px = int(std::floor((x + 1) * 0.5 * width));
    *py = int(std::floor((1 - y) * 0.5 * height));
    return *px >= 0 && *px < width && *py >= 0 && *py < height;
}

}  // namespace fernfall::testing
