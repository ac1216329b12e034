// What every test that drives the library through the stand-ins needs: the
// stand-in renderer's module as the renderer hands it over, and the
// renderer's recorded violations as text an assertion can show.
#pragma once

#include <sstream>
#include <string>

#include "frame/platform/Platform.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::testing {

inline platform::ModuleHandle RendererModule() {
    static platform::ModuleHandle module =
        platform::LoadModule((std::string(FERNFALL_BIN_DIR) + "/FernfallStandinRenderer" +
                              platform::SharedLibrarySuffix())
                                 .c_str());
    return module;
}

// Every violation the stand-in renderer recorded, one per line.
inline std::string Violations() {
    std::ostringstream text;
    for (size_t i = 0; i < standin::ViolationCount(); ++i) {
        const standin::Violation& v = standin::ViolationAt(i);
        text << v.operation << " [" << v.index << "]: " << v.message << "\n";
    }
    return text.str();
}

}  // namespace fernfall::testing
