// meadow: a scatter of spiders and pebbles over a 200 x 100 meadow, built by
// the shipped FernfallMental module exactly as the renderer builds it, then
// a colour for each of the first copies from FernfallTexture.
//
//   fernfall-example-meadow [copies]
//
// The renderer, the host and the scatter plug-in are the stand-ins of this
// repository; the library module is loaded by path and called by name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/platform/Platform.h"
#include "scatter/ScatterRecords.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"

namespace {

using namespace fernfall;

using GeometryShader = miBoolean (*)(miTag*, miState*, void*);
using TextureShader = miBoolean (*)(miColor*, miState*, void*);

// FernfallTexture's block with its eight colours and amounts behind it.
struct ColorMixCall {
    // Each index counts elements from the address of the one-element field to the array behind the
    // block, so the order and size of the fields here decide the values main computes. Colour
    // elements must start a whole number of 16-byte steps after colors. A field added between them
    // can break that, and the division would then drop the remainder.
    int32_t colorsIndex, colorsCount;
    miColor colors;
    int32_t amountsIndex, amountsCount;
    float amounts;
    int32_t seed, useInstanceColor, tintInstanceColor;
    float contrast, tintPower;
    miColor colorElements[8];
    float amountElements[8];
};

// Held in a global because ColorMix has the plain function signature handed to CreateShaderCall
// and nowhere else to keep the loaded address. main sets it before the first shader call.
TextureShader gColorMix = nullptr;
miBoolean ColorMix(void* result, miState* state, void* parameters) {
    return gColorMix(static_cast<miColor*>(result), state, parameters);
}

// Ends the process on failure, so callers can use the returned handle without a null check. The
// modules stay loaded until exit.
void* Load(const std::string& name) {
    const std::string path =
        std::string(FERNFALL_BIN_DIR) + "/" + name + platform::SharedLibrarySuffix();
    void* module = platform::LoadModule(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), platform::LastLoadError());
        std::exit(1);
    }
    return module;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 copies, since atoi reports no error.
    const int copies = argc > 1 ? std::atoi(argv[1]) : 2000;
    void* renderer = Load("FernfallStandinRenderer");
    void* library = Load("FernfallMental");
    auto geometry =
        reinterpret_cast<GeometryShader>(platform::FindExport(library, "FernfallMental"));
    gColorMix = reinterpret_cast<TextureShader>(platform::FindExport(library, "FernfallTexture"));
    // The library receives the renderer's module handle here, before its geometry shader is called
    // below.
    reinterpret_cast<void (*)(void*)>(platform::FindExport(library, "miSetModuleHandle"))(renderer);

    // The host scene: two sources and one scatter object numbered 3.
    HostModule pluginModule =
        standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
    standin::StandinPluginApi plugin{};
    // The null test comes first, so the plug-in is loaded only from a module that was registered.
    if (pluginModule == nullptr || !standin::LoadStandinPlugin(pluginModule, plugin)) {
        std::fprintf(stderr, "cannot load the scatter plug-in: %s\n", standin::LastHostError());
        return 1;
    }
    plugin.useDistribution();
    TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
    Object* pebble =
        standin::CreateProceduralObject({standin::ProceduralShape::kSphere, 12, 2.0f, 0, 0});
    INode* spiderNode = standin::CreateNode({0, 0, L"Spider", spider});
    INode* pebbleNode = standin::CreateNode({0, 0, L"Pebble", pebble});
    standin::ScatterDesc meadow{};
    meadow.handle = 3000;
    meadow.number = 3;
    meadow.label = L"Meadow";
    meadow.count = copies;
    meadow.seed = 17;
    meadow.width = 200;
    meadow.length = 100;
    meadow.rotationMax = 6.2831853f;
    meadow.scaleMin = 0.05f;
    meadow.scaleMax = 0.15f;
    INode* scatter = standin::CreateScatter(meadow);
    standin::AddScatterSource(scatter, spiderNode);
    standin::AddScatterSource(scatter, pebbleNode);

    // The renderer's side: the instance carrying the shader, frame 1.
    const miTag material = standin::CreateMaterial("meadow_material");
    miCamera camera{};
    camera.frame = 1;
    miState state{};
    state.camera = &camera;
    // A single material is passed directly with a count of 0; a material list would be passed with
    // its length.
    state.instance = standin::CreateCarrierInstance(0, material, 0);
    miTag result = miNULLTAG;
    // The shader's parameter block is one 32-bit integer, the scatter's handle (3000), not its
    // number (3).
    int32_t parameters = static_cast<int32_t>(meadow.handle);
    // A failed build does not stop the run: the counts below are still printed, and the result is
    // judged at the end.
    const miBoolean built = geometry(&result, &state, &parameters);

    std::printf("FernfallMental returned %d\n", built);
    std::printf("  instances in the result: %zu\n",
                standin::ResultGroupWithTag(result).instanceCount);
    std::printf("  translated objects:      %zu\n", standin::ObjectCount());
    for (size_t i = 0; i < standin::ObjectCount(); ++i) {
        const standin::ObjectInfo o = standin::ObjectAt(i);
        std::printf("    object %u: %zu vectors, %zu vertices, %zu triangles\n", o.tag,
                    o.vectorCount, o.vertexCount, o.polygonCount);
    }
    std::printf("  renderer violations:     %zu\n", standin::ViolationCount());

    // A colour per copy: each instance gets a seed offset in its user data.
    ColorMixCall mix{};
    const miColor palette[8] = {{0.20f, 0.45f, 0.10f, 1}, {0.35f, 0.55f, 0.15f, 1},
                                {0.50f, 0.60f, 0.20f, 1}, {0.25f, 0.35f, 0.10f, 1},
                                {0.60f, 0.50f, 0.25f, 1}, {0.15f, 0.30f, 0.05f, 1},
                                {0.40f, 0.40f, 0.30f, 1}, {0.55f, 0.65f, 0.30f, 1}};
    std::memcpy(mix.colorElements, palette, sizeof palette);
    for (float& amount : mix.amountElements) amount = 1;
    mix.colorsCount = 8;
    // With 4-byte fields, amounts lies at byte 32 and amountElements at 184, so the index is 152 /
    // 4 = 38.
    mix.amountsIndex = static_cast<int32_t>(
        (reinterpret_cast<char*>(mix.amountElements) - reinterpret_cast<char*>(&mix.amounts)) / 4);
    mix.amountsCount = 8;
    mix.contrast = 4;
    // colors lies at byte 8 and colorElements at 56, so the index is 48 / 16 = 3.
    mix.colorsIndex = static_cast<int32_t>(
        (reinterpret_cast<char*>(mix.colorElements) - reinterpret_cast<char*>(&mix.colors)) / 16);
    // The size covers the arrays at the end as well, because both indices point into them.
    const miTag colorShader = standin::CreateShaderCall(ColorMix, &mix, sizeof mix);
    std::printf("first copies and their colours:\n");
    // Shows at most eight copies, and fewer when the scatter made fewer.
    for (size_t i = 0; i < 8 && i < standin::InstanceCount(); ++i) {
        const standin::InstanceInfo instance = standin::InstanceAt(i);
        // Copy 0 gets offset 0, copy 1 gets 7919 and copy 7 gets 55433. The data is attached
        // before the shader call, which reaches the copy through shading.instance.
        const int32_t data[4] = {static_cast<int32_t>(i * 7919), 0, 0, 0};
        standin::AttachUserData(instance.tag, data, sizeof data);
        miState shading{};
        shading.instance = instance.tag;
        miColor color{};
        mi_call_shader(&color, miSHADER_TEXTURE, &shading, colorShader);
        // Elements 12 and 13 of the 4 x 4 matrix are the x and y of its translation row.
        const float* at = &instance.record->tf.local_to_global[12];
        std::printf("  %-12s at (%7.2f, %7.2f)  colour (%.3f, %.3f, %.3f)\n", instance.name, at[0],
                    at[1], color.r, color.g, color.b);
    }
    // Violations are counted again here, so one raised by the colour calls also fails the run,
    // though the total printed earlier does not include it.
    return built == miTRUE && standin::ViolationCount() == 0 ? 0 : 1;
}
