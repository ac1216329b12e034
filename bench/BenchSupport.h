// What every benchmark needs: the stand-in renderer's module, handed to the
// library as the renderer would hand it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/Exports.h"
#include "frame/platform/Platform.h"

namespace fernfall::bench {

inline platform::ModuleHandle RendererModule() {
    static platform::ModuleHandle module = [] {
        const std::string path = std::string(FERNFALL_BIN_DIR) + "/FernfallStandinRenderer" +
                                 platform::SharedLibrarySuffix();
        platform::ModuleHandle loaded = platform::LoadModule(path.c_str());
        if (loaded == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), platform::LastLoadError());
            std::exit(1);
        }
        return loaded;
    }();
    return module;
}

inline void HandRendererToLibrary() { miSetModuleHandle(RendererModule()); }

}  // namespace fernfall::bench
