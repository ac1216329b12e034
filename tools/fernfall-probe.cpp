// fernfall-probe: loads the library and the stand-in renderer the way the
// renderer does (by path, then by exported name), hands the renderer's module
// over and prints what resolved. With --shade it also reads the declaration
// file, lays out parameter blocks from it and runs both texture shaders
// through the renderer, so an installed library and its .mi are shown to
// work together, not just to be there.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "FernfallVersion.h"
#include "frame/platform/Platform.h"
#include "standin/renderer/StandinRenderer.h"

namespace {

using namespace fernfall;
using VersionFn = int (*)();
using SetHandleFn = void (*)(void*);
using ColorShaderFn = miBoolean (*)(miColor*, miState*, void*);

const char* const kExports[] = {"FernfallMental",          "FernfallMask",
                                "FernfallTexture",         "FernfallMental_version",
                                "FernfallTexture_version", "miSetModuleHandle"};

const char kUsage[] =
    "usage: fernfall-probe [--library FILE] [--declarations FILE] [--shade] [DIR]\n"
    "       fernfall-probe --version\n"
    "\n"
    "Loads the stand-in host and renderer from DIR (default: the probe's own folder)\n"
    "and the library (default: FernfallMental.so or .dll in DIR/../shaders, else in DIR),\n"
    "resolves the six exports and hands the renderer's module over. --shade reads the\n"
    "declaration file (default: FernfallMental.mi in DIR/../include, else in DIR), lays\n"
    "the texture shaders' parameter blocks out from it and runs FernfallMask and\n"
    "FernfallTexture through the renderer.\n"
    "\n"
    "example: fernfall-probe --library shaders/FernfallMental.dll \\\n"
    "           --declarations include/FernfallMental.mi --shade\n";

// The library's shaders as the stand-in renderer calls texture shaders; the
// probe runs on one thread, so the resolved addresses can sit here.
ColorShaderFn gMask = nullptr;
ColorShaderFn gTexture = nullptr;
miBoolean CallMask(void* result, miState* state, void* parameters) {
    return gMask(static_cast<miColor*>(result), state, parameters);
}
miBoolean CallTexture(void* result, miState* state, void* parameters) {
    return gTexture(static_cast<miColor*>(result), state, parameters);
}

// A parameter block laid out from a parsed declaration, with room behind it
// for array elements (element j lies at the first-element field plus
// index + j elements).
class Block {
public:
    Block(const standin::ParsedShader& shader, size_t extra)
        : shader_(shader), bytes_(static_cast<size_t>(shader.blockSize) + extra) {}

    // False (with a message) when the declaration lacks the field or gives it
    // another type or size than the shader reads.
    template <typename T>
    bool Set(const char* path, miParam_type type, const T& value) {
        const standin::ParsedField field = Field(path, type);
        if (field.name == nullptr) return false;
        if (field.isArray != 0 || field.size != static_cast<int32_t>(sizeof(T))) {
            return Fail(path, "has another size than the shader reads");
        }
        std::memcpy(bytes_.data() + field.offset, &value, sizeof(T));
        return true;
    }
    // Places `count` elements at byte `storage` of the block and points the
    // array's index there.
    template <typename T>
    bool SetArray(const char* path, miParam_type type, size_t storage, const T* values,
                  size_t count) {
        const standin::ParsedField field = Field(path, type);
        if (field.name == nullptr) return false;
        if (field.isArray == 0 || field.elementSize != static_cast<int32_t>(sizeof(T)) ||
            storage < static_cast<size_t>(shader_.blockSize) ||
            storage + count * sizeof(T) > bytes_.size() ||
            (storage - static_cast<size_t>(field.elementOffset)) % sizeof(T) != 0) {
            return Fail(path, "is not an array of the element the shader reads");
        }
        const int32_t index =
            static_cast<int32_t>((storage - static_cast<size_t>(field.elementOffset)) / sizeof(T));
        const int32_t elements = static_cast<int32_t>(count);
        std::memcpy(bytes_.data() + field.offset, &index, sizeof index);
        std::memcpy(bytes_.data() + field.countOffset, &elements, sizeof elements);
        std::memcpy(bytes_.data() + storage, values, count * sizeof(T));
        return true;
    }
    miTag Call(standin::TextureShaderFunction function) const {
        return standin::CreateShaderCall(function, bytes_.data(), bytes_.size());
    }

private:
    standin::ParsedField Field(const char* path, miParam_type type) {
        const standin::ParsedField field = standin::FindParsedField(shader_, path);
        if (field.name == nullptr) {
            Fail(path, "is not declared");
        } else if (field.type != type) {
            Fail(path, "is declared with another type than the shader reads");
            return standin::ParsedField{};
        }
        return field;
    }
    bool Fail(const char* path, const char* what) const {
        std::fprintf(stderr, "%s: parameter \"%s\" %s\n", shader_.name, path, what);
        return false;
    }

    standin::ParsedShader shader_;
    std::vector<unsigned char> bytes_;
};

// The folder of the running program: the build's bin folder, or an
// installation's bin folder with shaders/ and include/ beside it.
std::string ProgramFolder() {
    std::string path(4096, '\0');
#if defined(_WIN32)
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return ".";
#else
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return ".";
#endif
    path.resize(static_cast<size_t>(length));
    return std::filesystem::path(path).parent_path().string();
}

// `name` in the installed layout's `folder` beside `dir` when there is one,
// else in `dir`: an installed probe checks what the renderer will load, not
// the tools' own copy.
std::string Locate(const std::string& dir, const char* folder, const std::string& name) {
    const std::filesystem::path installed =
        (std::filesystem::path(dir) / ".." / folder / name).lexically_normal();
    std::error_code error;
    if (std::filesystem::exists(installed, error)) return installed.string();
    return (std::filesystem::path(dir) / name).string();
}

miColor Shade(miTag call, miTag instance) {
    miState state{};
    state.instance = instance;
    miColor result{-9.0f, -9.0f, -9.0f, -9.0f};
    mi_call_shader(&result, miSHADER_TEXTURE, &state, call);
    return result;
}

bool Check(const char* what, const miColor& got, const miColor& expected) {
    const bool same =
        std::fabs(got.r - expected.r) < 1e-5f && std::fabs(got.g - expected.g) < 1e-5f &&
        std::fabs(got.b - expected.b) < 1e-5f && std::fabs(got.a - expected.a) < 1e-5f;
    std::printf("  %-44s (%g, %g, %g, %g)%s\n", what, got.r, got.g, got.b, got.a,
                same ? "" : "  WRONG");
    if (!same) {
        std::fprintf(stderr, "%s: expected (%g, %g, %g, %g)\n", what, expected.r, expected.g,
                     expected.b, expected.a);
    }
    return same;
}

// Runs each texture shader on cases whose answer follows from its definition
// alone, with every block laid out from the declaration file.
bool ShadeThroughDeclarations(const std::string& declarations) {
    const standin::DeclarationParse parse = standin::ParseDeclarationFile(declarations.c_str());
    if (parse.ok != 1) {
        std::fprintf(stderr, "%s:%d: %s\n", declarations.c_str(), parse.errorLine,
                     parse.errorMessage);
        return false;
    }
    std::printf("declarations:    %s (%zu shaders)\n", declarations.c_str(), parse.shaderCount);
    const standin::ParsedShader mask = standin::FindParsedShader("FernfallMask");
    const standin::ParsedShader texture = standin::FindParsedShader("FernfallTexture");
    const standin::ParsedShader geometry = standin::FindParsedShader("FernfallMental");
    if (mask.name == nullptr || texture.name == nullptr || geometry.name == nullptr) {
        std::fprintf(stderr, "%s does not declare all three shaders\n", declarations.c_str());
        return false;
    }

    // The geometry shader reads its one parameter in place, at the block's
    // start; it cannot run without the host's scatter plug-in, so only its
    // declaration is checked here.
    const standin::ParsedField scatterObject = standin::FindParsedField(geometry, "scatterObject");
    bool ok = scatterObject.name != nullptr && scatterObject.type == miTYPE_INTEGER &&
              scatterObject.offset == 0 && scatterObject.isArray == 0;
    std::printf("  %-44s %s\n", "FernfallMental, integer scatterObject at 0",
                ok ? "declared" : "WRONG");
    if (!ok)
        std::fprintf(stderr, "FernfallMental: \"scatterObject\" is not an integer at offset 0\n");
    const miColor quarter{0.25f, 0.5f, 1.0f, 0.3f};
    const miColor grey{0.5f, 0.5f, 0.5f, 1.0f};
    {
        Block inverted(mask, 0);
        const miTag input = standin::CreateConstantColorShader(quarter);
        const bool laidOne = inverted.Set("slot0.mask", miTYPE_SHADER, input) &&
                             inverted.Set("slot0.enabled", miTYPE_BOOLEAN, int32_t{1}) &&
                             inverted.Set("slot0.invert", miTYPE_BOOLEAN, int32_t{1});
        ok = laidOne &&
             Check("FernfallMask, one slot inverted", Shade(inverted.Call(CallMask), 0),
                   {0.75f, 0.5f, 0.0f, 1.0f}) &&
             ok;
        Block two(mask, 0);
        const miTag second = standin::CreateConstantColorShader(grey);
        const bool laidTwo = two.Set("slot0.mask", miTYPE_SHADER, input) &&
                             two.Set("slot0.enabled", miTYPE_BOOLEAN, int32_t{1}) &&
                             two.Set("slot5.mask", miTYPE_SHADER, second) &&
                             two.Set("slot5.enabled", miTYPE_BOOLEAN, int32_t{1});
        ok = laidTwo &&
             Check("FernfallMask, slots 0 and 5 multiplied", Shade(two.Call(CallMask), 0),
                   {0.125f, 0.25f, 0.5f, 1.0f}) &&
             ok;
    }
    {
        const miColor colors[8] = {{1, 0, 0, 1},
                                   {0, 1, 0, 1},
                                   {0, 0, 1, 1},
                                   {1, 1, 0, 1},
                                   {0.2f, 0.4f, 0.6f, 0.5f},
                                   {1, 0, 1, 0.25f},
                                   {0.5f, 0.5f, 0.5f, 1},
                                   {0.2f, 0.4f, 0.6f, 0}};
        const float amounts[8] = {0, 0, 0, 0, 2.5f, 0, -1, 0};
        // Past the block, a whole number of elements from each first-element field.
        const size_t colorStorage = static_cast<size_t>(texture.blockSize) + 16;
        const size_t amountStorage = colorStorage + sizeof colors;
        const auto mix = [&](int32_t useInstanceColor) {
            Block block(texture, 16 + sizeof colors + sizeof amounts);
            const bool laid = block.SetArray("colors", miTYPE_COLOR, colorStorage, colors, 8) &&
                              block.SetArray("amounts", miTYPE_SCALAR, amountStorage, amounts, 8) &&
                              block.Set("seed", miTYPE_INTEGER, int32_t{7}) &&
                              block.Set("useInstanceColor", miTYPE_BOOLEAN, useInstanceColor) &&
                              block.Set("tintInstanceColor", miTYPE_BOOLEAN, int32_t{0}) &&
                              block.Set("contrast", miTYPE_SCALAR, 4.0f) &&
                              block.Set("tintPower", miTYPE_SCALAR, 1.0f);
            return laid ? block.Call(CallTexture) : miTag{0};
        };
        // One positive amount takes all the weight; the blend's alpha starts at 1.
        const miTag blend = mix(0);
        ok = blend != 0 &&
             Check("FernfallTexture, one positive amount", Shade(blend, 0),
                   {0.2f, 0.4f, 0.6f, 1.5f}) &&
             ok;
        // The instance colour comes from the instance's 16-byte user data.
        const miTag own = mix(1);
        const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
        const struct {
            int32_t seedOffset;
            float red, green, blue;
        } data{3, 2.5f, 0.5f, 0.25f};
        static_assert(sizeof data == 16);
        ok = own != 0 && standin::AttachUserData(instance, &data, sizeof data) != 0 &&
             Check("FernfallTexture, instance colour", Shade(own, instance),
                   {2.5f, 0.5f, 0.25f, 1.0f}) &&
             ok;
    }
    if (standin::ViolationCount() != 0) {
        for (size_t i = 0; i < standin::ViolationCount(); ++i) {
            const standin::Violation& v = standin::ViolationAt(i);
            std::fprintf(stderr, "renderer: %s: %s\n", v.operation, v.message);
        }
        return false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fernfall::platform;
    std::string dir;
    std::string libraryPath;
    std::string declarations;
    bool shade = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("fernfall-probe %s\n", kFernfallVersion);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((arg == "--library" || arg == "--declarations") && i + 1 < argc) {
            (arg == "--library" ? libraryPath : declarations) = argv[++i];
        } else if (arg == "--shade") {
            shade = true;
        } else if (!arg.empty() && arg[0] != '-') {
            dir = arg;
        } else {
            std::fprintf(stderr, "fernfall-probe: bad argument \"%s\"\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (dir.empty()) dir = ProgramFolder();
    const std::string suffix = SharedLibrarySuffix();
    if (libraryPath.empty()) libraryPath = Locate(dir, "shaders", "FernfallMental" + suffix);
    if (declarations.empty()) declarations = Locate(dir, "include", "FernfallMental.mi");
    const std::string rendererPath = dir + "/FernfallStandinRenderer" + suffix;
    const std::string hostPath = dir + "/FernfallHost" + suffix;

    // The library links the host's module, which a host process has loaded
    // long before the renderer loads any shader; the loader then binds the
    // library to it wherever the library itself lies.
    if (LoadModule(hostPath.c_str()) == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", hostPath.c_str(), LastLoadError());
        return 1;
    }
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
    if (!shade) return 0;

    // The probe links the stand-in renderer for its setup calls; they must
    // reach the very module the library was handed, or the calls below would
    // build in one database and shade in another.
    if (FindExport(renderer, "mi_call_shader") != reinterpret_cast<void*>(&mi_call_shader)) {
        std::fprintf(stderr, "%s is not the stand-in renderer this probe was built with\n",
                     rendererPath.c_str());
        return 1;
    }
    gMask = reinterpret_cast<ColorShaderFn>(FindExport(library, "FernfallMask"));
    gTexture = reinterpret_cast<ColorShaderFn>(FindExport(library, "FernfallTexture"));
    standin::ResetRenderer();
    const bool ok = ShadeThroughDeclarations(declarations);
    std::printf(ok ? "shader calls: all as expected\n" : "shader calls: FAILED\n");
    return ok ? 0 : 1;
}
