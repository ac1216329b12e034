// The shipped library, built with the host's C++ ABI, driven through every
// road that crosses that ABI: this program is the renderer and the scatter
// plug-in, the minimal host is the host, and the library is loaded by file
// name as the renderer loads it. A slip on either side of the boundary (a
// decorated name, a vtable slot, a by-value return, an exception table)
// shows as a load failure or a wrong value here.
//
//   fernfall-abi-test [library path]      (default: FernfallMental.dll)
//
// Prints each failed check and closes with "N passed, N failed"; the exit
// status is 0 only when nothing failed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "frame/RendererTypes.h"
#include "msvcabi/host/MinimalHost.h"
#include "msvcabi/test/TestRenderer.h"
#include "shaders/ShaderParameters.h"
#include "tests/shaders/TextureBitsTable.h"

namespace mh = minimal_host;
using abi_test::gPlugin;
using abi_test::gRenderer;

namespace {

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const char* what, int line) {
    if (ok) {
        ++gPassed;
    } else {
        ++gFailed;
        std::printf("FAILED line %d: %s\n", line, what);
    }
}
#define CHECK(condition) Check((condition), #condition, __LINE__)

using ShaderFunction = miBoolean (*)(void*, miState*, void*);
using VersionFunction = int (*)();
using ModuleHandover = void (*)(void*);

struct Library {
    ShaderFunction mental;
    ShaderFunction mask;
    ShaderFunction texture;
    VersionFunction mentalVersion;
    VersionFunction textureVersion;
    ModuleHandover setModuleHandle;
};

Library gLibrary;

int Finish() {
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    std::fflush(stdout);
    return gFailed == 0 && gPassed > 0 ? 0 : 1;
}

bool Bits(const miColor& color, const uint32_t (&expected)[4]) {
    uint32_t words[4];
    std::memcpy(words, &color, sizeof words);
    return std::memcmp(words, expected, sizeof words) == 0;
}

void PrintBits(const char* shader, const char* name, const miColor& color) {
    uint32_t words[4];
    std::memcpy(words, &color, sizeof words);
    std::printf("  %s \"%s\" gave {0x%08x, 0x%08x, 0x%08x, 0x%08x}\n", shader, name, words[0],
                words[1], words[2], words[3]);
}

// Windows refuses to load a module one of whose imported names its module
// does not export (ERROR_PROC_NOT_FOUND); Wine binds such a name to a stub
// and loads it anyway, so that the first call of it dies. The test holds
// the library to Windows' rule itself: every name it imports from a module
// already loaded must be there, or the load counts as failed.
bool ImportsResolve(const char* path) {
    HMODULE image = LoadLibraryExA(path, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (image == nullptr) return true;  // LoadLibrary names the failure
    const auto* base = reinterpret_cast<const unsigned char*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool complete = true;
    for (const auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         directory.VirtualAddress != 0 && entry->Name != 0; ++entry) {
        const char* moduleName = reinterpret_cast<const char*>(base + entry->Name);
        HMODULE module = GetModuleHandleA(moduleName);
        if (module == nullptr) continue;  // not loaded yet: the loader's own search decides
        const auto* thunk =
            reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + entry->OriginalFirstThunk);
        for (; thunk->u1.AddressOfData != 0; ++thunk) {
            if (IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            if (GetProcAddress(module, name) == nullptr) {
                std::printf("FAILED: cannot load %s: loader error %lu (%s does not export %s)\n",
                            path, static_cast<unsigned long>(ERROR_PROC_NOT_FOUND), moduleName,
                            name);
                complete = false;
            }
        }
    }
    FreeLibrary(image);
    return complete;
}

miBoolean RunScatter(miCamera& camera, int32_t scatterHandle, miTag* result) {
    miState state{};
    state.camera = &camera;
    state.instance = abi_test::kCarrierInstance;
    return gLibrary.mental(result, &state, &scatterHandle);
}

// The copies: two of the mesh source (a cache hit within the call), two of
// the proxy source, one of another scatter, one without a mesh.
constexpr int kCopySources[] = {mh::kMeshSource, mh::kProxySource, mh::kOtherScatter,
                                mh::kMeshSource, mh::kLightSource, mh::kProxySource};
constexpr int kCopyCount = sizeof kCopySources / sizeof kCopySources[0];
constexpr int kKeptCopies = 5;

void CheckMeshObject(const abi_test::RecordedObject& object) {
    CHECK(object.ended && object.record.visible == 1 && object.record.shadow == 1);
    // Vertices, then channel 1's and channel 2's map vertices, then normals.
    const int map1Base = mh::kMeshVertexCount;
    const int map2Base = map1Base + mh::kMap1VertexCount;
    const int normalBase = map2Base + mh::kMap2VertexCount;
    CHECK(object.vectorCount == normalBase + mh::kMeshNormalCount);
    bool vectorsAsGiven = object.vectorCount == normalBase + mh::kMeshNormalCount;
    for (int v = 0; vectorsAsGiven && v < object.vectorCount; ++v) {
        const Point3 expected = v < map1Base     ? mh::kMeshVerts[v]
                                : v < map2Base   ? mh::kMap1Verts[v - map1Base]
                                : v < normalBase ? mh::kMap2Verts[v - map2Base]
                                                 : mh::kMeshNormals[v - normalBase];
        vectorsAsGiven = object.vectors[v].x == expected.x && object.vectors[v].y == expected.y &&
                         object.vectors[v].z == expected.z;
    }
    CHECK(vectorsAsGiven);
    CHECK(object.vertexCount == 3 * mh::kMeshFaceCount);
    bool cornersAsGiven = object.vertexCount == 3 * mh::kMeshFaceCount;
    for (int f = 0; cornersAsGiven && f < mh::kMeshFaceCount; ++f) {
        for (int c = 0; c < 3; ++c) {
            const int v = 3 * f + c;
            cornersAsGiven =
                cornersAsGiven &&
                object.vertexVector[v] == static_cast<int>(mh::kMeshFaces[f].v[c]) &&
                object.vertexNormal[v] == normalBase + mh::kMeshNormalIndices[v] &&
                object.vertexTexCount[v] == 2 &&
                object.vertexTex[v][0] == map1Base + static_cast<int>(mh::kMap1Faces[f].t[c]) &&
                object.vertexTex[v][1] == map2Base + static_cast<int>(mh::kMap2Faces[f].t[c]);
        }
    }
    CHECK(cornersAsGiven);
    CHECK(object.bumpsAsExpected == 2 * 3 * mh::kMeshFaceCount);
    // Material IDs 0 and 3 over a list of two: 3 wraps to 1.
    CHECK(object.polyCount == 2 && object.polyMaterial[0] == abi_test::kMaterials[0] &&
          object.polyMaterial[1] == abi_test::kMaterials[1]);
    CHECK(object.polyIndexCount[0] == 3 && object.polyIndices[0][0] == 0 &&
          object.polyIndices[0][2] == 2 && object.polyIndexCount[1] == 3 &&
          object.polyIndices[1][0] == 3 && object.polyIndices[1][2] == 5);
}

void CheckInstances(int first, miTag meshItem, miTag proxyItem, miTag lightItem) {
    const miTag expectedItems[kCopyCount] = {meshItem, proxyItem, 0,
                                             meshItem, lightItem, proxyItem};
    int kept = 0;
    bool asExpected = true;
    for (int i = 0; i < kCopyCount; ++i) {
        if (kCopySources[i] == mh::kOtherScatter) continue;
        const abi_test::RecordedInstance& instance = gRenderer.instances[first + kept++];
        char name[32];
        std::snprintf(name, sizeof name, "Intance %d", i);
        const float* ltg = instance.record.tf.local_to_global;
        asExpected = asExpected && std::strcmp(instance.name, name) == 0 &&
                     std::strcmp(instance.nameFile, "MentalShader") == 0 &&
                     instance.nameLine == 411 && instance.item == expectedItems[i] &&
                     instance.inverted && ltg[0] == 1 && ltg[5] == 1 && ltg[10] == 1 &&
                     ltg[12] == float(i) && ltg[13] == float(2 * i) && ltg[14] == float(3 * i) &&
                     ltg[3] == 0 && ltg[15] == 1 &&
                     gRenderer.results[first + kept - 1] == instance.tag;
    }
    CHECK(asExpected);
}

void GeometryShader() {
    miCamera camera{};
    camera.frame = 3;
    miTag result = 0;
    abi_test::SetCopies(kCopySources, kCopyCount);

    // The first call translates each kept source once.
    CHECK(RunScatter(camera, mh::kScatterNodeHandle, &result) == miTRUE);
    CHECK(gPlugin.calculatedAt == 3 * mh::kTicksPerFrame);
    CHECK(MinimalHostLastEvalTime() == 3 * mh::kTicksPerFrame);
    CHECK(gRenderer.instanceCount == kKeptCopies && gRenderer.resultCount == kKeptCopies);
    CHECK(gPlugin.cacheAdds == 3 && gPlugin.emptyBoxes == 3);
    // Before the first cache hit, the filter number is the carried value.
    CHECK(gPlugin.addedValues[0] == float(mh::kFilterNumber));
    CHECK(gRenderer.objectCount == 2);  // the mesh and the source without one
    CHECK(MinimalHostConversionsMade() == 1 && MinimalHostConversionsDeleted() == 1);
    CHECK(MinimalHostNormalChecks() == 1);
    if (gRenderer.objectCount == 2) {
        CheckMeshObject(gRenderer.objects[0]);
        const abi_test::RecordedObject& empty = gRenderer.objects[1];
        CHECK(empty.ended && empty.vectorCount == 0 && empty.polyCount == 0);
    }

    // The proxy-file source: both GetValue overloads, Class_ID by value, the
    // path through Path, the resolver and WStr, and the meter scale.
    CHECK(gRenderer.declarations == 1 && gRenderer.declarationVersion == 4);
    CHECK(gRenderer.declaredParameters == 6);
    CHECK(MinimalHostParamReads() == 2 && MinimalHostParamReadsAsExpected() == 2);
    CHECK(gRenderer.proxyCallCount == 1);
    const abi_test::RecordedProxyCall& proxy = gRenderer.proxyCalls[0];
    CHECK(std::strcmp(proxy.objectFilename, mh::kResolvedProxyPathNarrow) == 0);
    CHECK(std::strcmp(proxy.shaderName, mh::kResolvedProxyPathNarrow) == 0);
    CHECK(proxy.meterScale == static_cast<float>(mh::kProxyScale / mh::kMetresPerUnit));
    CHECK(proxy.writeGeometry == 0 && proxy.flags == 0 && proxy.parameterCount == 4);
    CHECK(MinimalHostLiveValues() == 0);

    const miTag meshItem = gRenderer.objects[0].tag;
    const miTag lightItem = gRenderer.objects[1].tag;
    const miTag proxyItem = proxy.assigned;
    CHECK(meshItem != 0 && lightItem != 0 && proxyItem != 0);
    CheckInstances(0, meshItem, proxyItem, lightItem);

    // The second call finds every source in the plug-in's cache.
    CHECK(RunScatter(camera, mh::kScatterNodeHandle, &result) == miTRUE);
    CHECK(gRenderer.instanceCount == 2 * kKeptCopies);
    CHECK(gPlugin.cacheAdds == 3 && gRenderer.objectCount == 2 && gRenderer.proxyCallCount == 1);
    CHECK(MinimalHostConversionsMade() == 1);
    CheckInstances(kKeptCopies, meshItem, proxyItem, lightItem);
    CHECK(MinimalHostLiveValues() == 0);

    // A scatter node the host does not know: failure, nothing added.
    const int instancesBefore = gRenderer.instanceCount;
    CHECK(RunScatter(camera, 99, &result) == miFALSE);
    CHECK(gRenderer.instanceCount == instancesBefore);
}

void WithoutPlugin() {
    miCamera camera{};
    miTag result = 0;
    MinimalHostClearPlugins();
    MinimalHostAddPlugin(L"Other.dlo", GetModuleHandleW(nullptr));
    const int before = gRenderer.instanceCount;
    const int calculations = gPlugin.calculations;
    CHECK(RunScatter(camera, mh::kScatterNodeHandle, &result) == miFALSE);
    CHECK(gRenderer.instanceCount == before && gPlugin.calculations == calculations);
    CHECK(MinimalHostLiveValues() == 0);
    // Found again by name whatever its letter case, as the host's file
    // names are.
    MinimalHostAddPlugin(L"FERNFALL.DLO", GetModuleHandleW(nullptr));
    CHECK(RunScatter(camera, mh::kScatterNodeHandle, &result) == miTRUE);
}

// An exception thrown in the host passes through the library's frames to
// the renderer, releasing the host values the library held on the way.
void HostException() {
    miCamera camera{};
    miTag result = 0;
    abi_test::ClearPluginCache();
    MinimalHostThrowFromResolver(true);
    int caught = 0;
    try {
        RunScatter(camera, mh::kScatterNodeHandle, &result);
    } catch (const mh::ResolverError& error) {
        caught = error.code;
    }
    MinimalHostThrowFromResolver(false);
    CHECK(caught == mh::kResolverErrorCode);
    CHECK(MinimalHostLiveValues() == 0);
    // The mesh copy before it was translated in full, its conversion deleted.
    CHECK(MinimalHostConversionsMade() == 2 && MinimalHostConversionsDeleted() == 2);
}

void TextureShaders() {
    using fernfall::texture_bits::kColorMixCases;
    using fernfall::texture_bits::kMaskCases;
    miFunction shaderRecord{};
    for (const auto& c : kMaskCases) {
        fernfall::MaskParameters block{};
        for (int s = 0; s < 8; ++s) {
            gRenderer.slotColors[s] = miColor{c.slots[s].r, c.slots[s].g, c.slots[s].b, 1};
            block.slots[s] = {c.slots[s].hasShader != 0 ? abi_test::kSlotShaderBase + s : 0,
                              c.slots[s].enabled, c.slots[s].invert};
        }
        miState state{};
        state.shader = &shaderRecord;
        miColor color{-9, -9, -9, -9};
        CHECK(gLibrary.mask(&color, &state, &block) == miTRUE);
        const bool same = Bits(color, c.bits);
        if (!same) PrintBits("FernfallMask", c.name, color);
        Check(same, c.name, __LINE__);
    }
    for (const auto& c : kColorMixCases) {
        fernfall::texture_bits::ColorMixCall call = fernfall::texture_bits::MakeColorMixCall(c);
        gRenderer.instanceData = fernfall::texture_bits::MakeInstanceData(c);
        miState state{};
        state.shader = &shaderRecord;
        state.instance = c.hasInstanceData != 0 ? abi_test::kColoredInstance : 0;
        miColor color{-9, -9, -9, -9};
        CHECK(gLibrary.texture(&color, &state, &call) == miTRUE);
        const bool same = Bits(color, c.bits);
        if (!same) PrintBits("FernfallTexture", c.name, color);
        Check(same, c.name, __LINE__);
    }
    // Nothing is wired: the evaluation rule reads every field in place.
    CHECK(gRenderer.phenEvals == 0);
}

// The binding's message through the start-up code's fprintf and the
// runtime's stderr: a renderer module without the operation (here the host's)
// makes the lookup fail, and the slot gives white. The runner holds stderr to
// the message.
void BindingMessage() {
    gLibrary.setModuleHandle(GetModuleHandleA("FernfallHost.dll"));
    fernfall::MaskParameters block{};
    block.slots[0] = {abi_test::kSlotShaderBase, 1, 0};
    gRenderer.slotColors[0] = miColor{0.5f, 0.5f, 0.5f, 1};
    miFunction shaderRecord{};
    miState state{};
    state.shader = &shaderRecord;
    miColor color{-9, -9, -9, -9};
    gLibrary.mask(&color, &state, &block);
    CHECK(color.r == 1 && color.g == 1 && color.b == 1 && color.a == 1);
    gLibrary.setModuleHandle(GetModuleHandleW(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char* path = argc > 1 ? argv[1] : "FernfallMental.dll";
    // The renderer loads the library; the host and the plug-in are loaded
    // before it, as they are in the host's process.
    if (!ImportsResolve(path)) {
        ++gFailed;
        return Finish();
    }
    HMODULE library = LoadLibraryA(path);
    if (library == nullptr) {
        const DWORD error = GetLastError();
        const char* meaning = error == ERROR_PROC_NOT_FOUND
                                  ? " (a host member it imports is missing)"
                              : error == ERROR_MOD_NOT_FOUND ? " (a module it imports is missing)"
                                                             : "";
        std::printf("FAILED: cannot load %s: loader error %lu%s\n", path,
                    static_cast<unsigned long>(error), meaning);
        ++gFailed;
        return Finish();
    }
    const struct {
        const char* name;
        void** slot;
    } exports[] = {
        {"FernfallMental", reinterpret_cast<void**>(&gLibrary.mental)},
        {"FernfallMask", reinterpret_cast<void**>(&gLibrary.mask)},
        {"FernfallTexture", reinterpret_cast<void**>(&gLibrary.texture)},
        {"FernfallMental_version", reinterpret_cast<void**>(&gLibrary.mentalVersion)},
        {"FernfallTexture_version", reinterpret_cast<void**>(&gLibrary.textureVersion)},
        {"miSetModuleHandle", reinterpret_cast<void**>(&gLibrary.setModuleHandle)},
    };
    bool complete = true;
    for (const auto& e : exports) {
        *e.slot = reinterpret_cast<void*>(GetProcAddress(library, e.name));
        if (*e.slot == nullptr) std::printf("FAILED: %s does not export %s\n", path, e.name);
        complete = complete && *e.slot != nullptr;
    }
    CHECK(complete);
    if (!complete) return Finish();

    CHECK(gLibrary.mentalVersion() == 1 && gLibrary.textureVersion() == 1);
    HMODULE self = GetModuleHandleW(nullptr);
    gLibrary.setModuleHandle(self);
    MinimalHostAddPlugin(L"Fernfall.dlo", self);
    abi_test::ResetRenderer();

    GeometryShader();
    WithoutPlugin();
    HostException();
    TextureShaders();
    BindingMessage();
    return Finish();
}
