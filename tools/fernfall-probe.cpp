// fernfall-probe: loads the library and the stand-in renderer the way the
// renderer does (by path, then by exported name), hands the renderer's module
// over and prints what resolved.
#include <cstdio>
#include <cstring>
#include <string>

#include "FernfallVersion.h"
#include "frame/platform/Platform.h"

namespace {

using VersionFn = int (*)();
using SetHandleFn = void (*)(void*);

const char* const kExports[] = {"FernfallMental",          "FernfallMask",
                                "FernfallTexture",         "FernfallMental_version",
                                "FernfallTexture_version", "miSetModuleHandle"};

}  // namespace

int main(int argc, char** argv) {
    using namespace fernfall::platform;
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fernfall-probe %s\n", kFernfallVersion);
        return 0;
    }
    const std::string dir = argc > 1 ? argv[1] : FERNFALL_BIN_DIR;
    const std::string suffix = SharedLibrarySuffix();
    const std::string libraryPath = dir + "/FernfallMental" + suffix;
    const std::string rendererPath = dir + "/FernfallStandinRenderer" + suffix;

    ModuleHandle renderer = LoadModule(rendererPath.c_str());
    if (renderer == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", rendererPath.c_str(), LastLoadError());
        return 1;
    }
    ModuleHandle library = LoadModule(libraryPath.c_str());
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", libraryPath.c_str(), LastLoadError());
        return 1;
    }
    std::printf("renderer module: %s\n", rendererPath.c_str());
    std::printf("library module:  %s\n", libraryPath.c_str());

    int missing = 0;
    for (const char* name : kExports) {
        void* address = FindExport(library, name);
        std::printf("  %-24s %s\n", name, address != nullptr ? "resolved" : "MISSING");
        missing += address == nullptr;
    }
    if (missing != 0) return 1;

    auto setHandle = reinterpret_cast<SetHandleFn>(FindExport(library, "miSetModuleHandle"));
    setHandle(renderer);
    auto mentalVersion = reinterpret_cast<VersionFn>(FindExport(library, "FernfallMental_version"));
    auto textureVersion =
        reinterpret_cast<VersionFn>(FindExport(library, "FernfallTexture_version"));
    std::printf("FernfallMental_version() = %d\n", mentalVersion());
    std::printf("FernfallTexture_version() = %d\n", textureVersion());
    std::printf("renderer module handed over through miSetModuleHandle\n");
    return 0;
}
