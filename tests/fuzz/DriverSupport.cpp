/*
 * Prepares the process and each scene for the drivers and turns the renderer's recorded violations
 * into text. The modules are loaded once, on first use; each scene start then resets state instead
 * of loading again, and a load failure is kept and returned every time. A caller notes the
 * violation count before a call and passes it back as `first`, so only later violations are
 * reported.
 */
#include "tests/fuzz/DriverSupport.h"

#include <sstream>

#include "frame/Exports.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::fuzz {

const Environment& TheEnvironment() {
    // Initialized on the first call; the language makes concurrent first calls wait for it.
    static const Environment environment = [] {
        Environment e;
        const std::string rendererPath = std::string(standin::kBinDir) +
                                         "/FernfallStandinRenderer" +
                                         platform::SharedLibrarySuffix();
        e.renderer = platform::LoadModule(rendererPath.c_str());
        if (e.renderer == nullptr) {
            e.problem =
                std::string("cannot load the stand-in renderer: ") + platform::LastLoadError();
            return e;
        }
        // Loaded here rather than through the host, so that resetting the
        // host between inputs does not unload and reload it every time.
        e.plugin = platform::LoadModule(standin::kPluginModulePath);
        if (e.plugin == nullptr || !standin::LoadStandinPlugin(e.plugin, e.pluginApi)) {
            e.problem =
                std::string("cannot load the stand-in plug-in: ") + platform::LastLoadError();
        }
        return e;
    }();
    return environment;
}

Finding StartScene() {
    const Environment& e = TheEnvironment();
    if (!e.problem.empty()) return e.problem;
    standin::ResetRenderer();
    standin::ResetHost();
    standin::ScriptRandomDraws(nullptr, 0);
    e.pluginApi.reset();
    // Follows the host's reset, which would otherwise clear the entry again.
    standin::RegisterPluginEntry(L"Fernfall.dlo", e.plugin);
    miSetModuleHandle(e.renderer);
    return {};
}

std::string ViolationsFrom(size_t first) {
    std::ostringstream text;
    for (size_t i = first; i < standin::ViolationCount(); ++i) {
        const standin::Violation& v = standin::ViolationAt(i);
        text << v.operation << " [" << v.index << "]: " << v.message << "\n";
    }
    return text.str();
}

// Without violations the text is returned unchanged.
Finding Describe(const std::string& what, size_t first) {
    const std::string violations = ViolationsFrom(first);
    return violations.empty() ? what : what + "; violations:\n" + violations;
}

std::string UnexpectedViolations(size_t first) {
    if (standin::ViolationCount() != first) return "the renderer recorded violations";
    return {};
}

}  // namespace fernfall::fuzz
