// The shipped module as the renderer holds it: loaded by path and called by
// exported name, bound to the stand-in renderer through miSetModuleHandle,
// over a reset stand-in renderer and host with the stand-in plug-in listed as
// "Fernfall.dlo". For tests that link the plug-in modules.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frame/platform/Platform.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/support/StandinSupport.h"

namespace fernfall::testing {

using GeometryShader = miBoolean (*)(miTag*, miState*, void*);

inline std::string ModulePath(const char* name) {
    return std::string(FERNFALL_BIN_DIR) + "/" + name + platform::SharedLibrarySuffix();
}

struct ShippedLibrary {
    platform::ModuleHandle module = nullptr;
    GeometryShader geometryShader = nullptr;
    standin::StandinPluginApi plugin{};  // reset, its copies not yet chosen
};

// Fails the calling test, through its assertions, when a module cannot be
// loaded or an export is missing.
inline void BindShippedLibrary(ShippedLibrary* shipped) {
    using SetModuleHandle = void (*)(void*);
    shipped->module = platform::LoadModule(ModulePath("FernfallMental").c_str());
    ASSERT_NE(shipped->module, nullptr) << platform::LastLoadError();
    ASSERT_NE(RendererModule(), nullptr) << platform::LastLoadError();
    shipped->geometryShader =
        reinterpret_cast<GeometryShader>(platform::FindExport(shipped->module, "FernfallMental"));
    auto setHandle = reinterpret_cast<SetModuleHandle>(
        platform::FindExport(shipped->module, "miSetModuleHandle"));
    ASSERT_NE(shipped->geometryShader, nullptr);
    ASSERT_NE(setHandle, nullptr);
    standin::ResetRenderer();
    standin::ResetHost();
    setHandle(RendererModule());
    HostModule plugin = standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
    ASSERT_NE(plugin, nullptr) << standin::LastHostError();
    ASSERT_TRUE(standin::LoadStandinPlugin(plugin, shipped->plugin));
    shipped->plugin.reset();
}

}  // namespace fernfall::testing
