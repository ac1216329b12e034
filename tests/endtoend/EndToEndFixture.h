// The shipped module loaded by path and called by exported name, as the
// renderer does, with the stand-in renderer, host and scatter plug-in behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frame/platform/Platform.h"
#include "scatter/ScatterRecords.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/support/StandinSupport.h"

namespace fernfall {

using GeometryShader = miBoolean (*)(miTag*, miState*, void*);
using SetModuleHandle = void (*)(void*);

inline std::string ModulePath(const char* name) {
    return std::string(FERNFALL_BIN_DIR) + "/" + name + platform::SharedLibrarySuffix();
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        renderer_ = platform::LoadModule(ModulePath("FernfallStandinRenderer").c_str());
        library_ = platform::LoadModule(ModulePath("FernfallMental").c_str());
        ASSERT_NE(renderer_, nullptr) << platform::LastLoadError();
        ASSERT_NE(library_, nullptr) << platform::LastLoadError();
        shader_ =
            reinterpret_cast<GeometryShader>(platform::FindExport(library_, "FernfallMental"));
        auto setHandle =
            reinterpret_cast<SetModuleHandle>(platform::FindExport(library_, "miSetModuleHandle"));
        ASSERT_NE(shader_, nullptr);
        ASSERT_NE(setHandle, nullptr);
        standin::ResetRenderer();
        standin::ResetHost();
        setHandle(renderer_);

        HostModule plugin =
            standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
        ASSERT_NE(plugin, nullptr) << standin::LastHostError();
        ASSERT_TRUE(standin::LoadStandinPlugin(plugin, plugin_));
        plugin_.reset();
        plugin_.useDistribution();
    }
    void TearDown() override {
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
    platform::ModuleHandle renderer_ = nullptr;
    platform::ModuleHandle library_ = nullptr;
    GeometryShader shader_ = nullptr;
    standin::StandinPluginApi plugin_{};
    miTag carrier_ = miNULLTAG;
    miTag result_ = miNULLTAG;
};

}  // namespace fernfall
