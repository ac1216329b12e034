// What the test program, standing in for the renderer and for the scatter
// plug-in, saw of the library's calls. The program exports the renderer's
// operations and the plug-in's seven entry points itself, so the library
// finds both in it by name, as it would find them in the real modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/RendererTypes.h"
#include "scatter/ScatterRecords.h"
#include "shaders/ShaderParameters.h"

namespace abi_test {

inline constexpr miTag kCarrierInstance = 50;
inline constexpr miTag kMaterialList = 51;
inline constexpr miTag kMaterials[2] = {61, 62};
inline constexpr miTag kColoredInstance = 70;  // carries InstanceColorData
inline constexpr miTag kUserData = 71;
inline constexpr miTag kSlotShaderBase = 1000;  // tag of mask slot s: base + s

struct RecordedObject {
    miObject record;
    bool ended;
    miTag tag;
    int vectorCount;
    miVector vectors[32];
    int vertexCount;
    int vertexVector[16];
    int vertexNormal[16];
    int vertexTex[16][4];
    int vertexTexCount[16];
    int bumpsAsExpected;  // texture vertices added with -1, -1
    int polyCount;
    miTag polyMaterial[8];
    int polyIndices[8][3];
    int polyIndexCount[8];
};

struct RecordedInstance {
    char name[32];
    char nameFile[32];
    int nameLine;
    miInstance record;
    miTag item;
    miTag tag;
    bool inverted;  // mi_matrix_invert(global_to_local, local_to_global)
};

struct RecordedProxyCall {
    char objectFilename[256];
    float meterScale;
    int32_t writeGeometry;
    int32_t flags;
    int parameterCount;
    char shaderName[256];
    miTag function;
    miTag assigned;
};

struct Renderer {
    int strdups;
    RecordedObject objects[8];
    int objectCount;
    RecordedInstance instances[32];
    int instanceCount;
    miTag results[32];
    int resultCount;
    RecordedProxyCall proxyCalls[4];
    int proxyCallCount;
    int declarations;
    int declaredParameters;
    int declarationVersion;
    int phenEvals;
    // The mask slots' colours and the colour mix's user data for the table
    // case being shaded.
    miColor slotColors[8];
    fernfall::InstanceColorData instanceData;
};

extern Renderer gRenderer;

// The plug-in's copies and cache.
struct Plugin {
    fernfall::ScatterProxy copies[8];
    int copyCount;
    TimeValue calculatedAt;
    int calculations;
    int cacheAdds;
    int emptyBoxes;  // boxes handed in as the host made them
    float addedValues[8];
};

extern Plugin gPlugin;

void ResetRenderer();
// The scene's copies: `sources[i]` is the host source of copy i, keyed by
// source so that copies of one source share a cache entry.
void SetCopies(const int* sources, int count);
void ClearPluginCache();

}  // namespace abi_test
