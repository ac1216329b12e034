// The renderer's operations and the scatter plug-in's entry points, as the
// test program exports them. Each records what it was handed; signatures are
// the library's own list (frame/RendererOps.h), so the two cannot drift.
#include "msvcabi/test/TestRenderer.h"

#include <cstdlib>
#include <cstring>

#include "frame/RendererOps.h"
#include "msvcabi/host/MinimalHost.h"

namespace abi_test {

// The operations below record into this and the test reads it back. Each count in it is also the
// index of the next free array slot, so the last item begun sits at count - 1.
Renderer gRenderer;
// Holds both what the plug-in hands out (the copies) and what it was handed. ResetRenderer leaves
// it alone, so its counters run on through the whole program.
Plugin gPlugin;

namespace {

// Instances, objects, function calls and assigned shaders all draw from this counter, so no two of
// them share a tag between resets. The declaration's fixed tag 9 lies below its range.
miTag gNextTag = 100;
miInstance gCarrier;
miFunction_decl gDeclaration;
// Set when a declaration is closed and read by the name lookup, so a caller that looks the shader
// up first need not declare it twice.
bool gBinaryProxyDeclared = false;
// A parameter's name and its value arrive in two separate calls; the name waits here in between.
char gParameterName[64];

// The library's cache entries as the plug-in keeps them; the library reads
// the value at 40 and the tag at 48.
struct CacheEntry {
    uint64_t key;
    uint32_t subkey;
    // Fills the gap after the subkey: 8 + 4 + 28 = 40, the offset at which the value must lie.
    uint8_t opaque[28];
    float sampleValue;
    uint8_t opaque1[4];
    miTag itemTag;
};
static_assert(offsetof(CacheEntry, sampleValue) == 40 && offsetof(CacheEntry, itemTag) == 48);
CacheEntry gCache[8];
int gCacheCount = 0;

// Gives the object last begun, or null when there is none or it has ended. The add operations go
// through this, so they fail outside a begin/end pair.
RecordedObject* OpenObject() {
    if (gRenderer.objectCount == 0) return nullptr;
    RecordedObject& object = gRenderer.objects[gRenderer.objectCount - 1];
    return object.ended ? nullptr : &object;
}

void CopyText(char* destination, size_t size, const char* text) {
    // strncpy writes no terminator when the text fills the space, hence the limit of size - 1 and
    // the explicit zero after it. Null text becomes an empty string; size must be at least 1.
    std::strncpy(destination, text != nullptr ? text : "", size - 1);
    destination[size - 1] = '\0';
}

}  // namespace

void ResetRenderer() {
    gRenderer = Renderer{};
    // Tags start again at 100, so tags from before a reset may come up a second time.
    gNextTag = 100;
    gBinaryProxyDeclared = false;
}

// The caller keeps count within the size of gPlugin.copies; it is not checked here.
void SetCopies(const int* sources, int count) {
    gPlugin.copyCount = count;
    for (int i = 0; i < count; ++i) {
        fernfall::ScatterProxy& copy = gPlugin.copies[i];
        copy = fernfall::ScatterProxy{};
        // Three unit axes, then the position. Copy 2 stands at (2, 4, 6), so each instance's
        // matrix shows which copy it came from.
        const float axes[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, float(i), float(2 * i), float(3 * i)};
        std::memcpy(copy.transform, axes, sizeof axes);
        copy.sourceNode = MinimalHostSourceNode(sources[i]);
        // Key and subkey depend on the source alone, so two copies of one source share a cache
        // entry. The key has a bit above the low 32, so a lookup with a key cut to 32 bits would
        // miss.
        copy.sampleKey = 0x100000000ull + static_cast<uint64_t>(sources[i]);
        copy.sampleSubkey = 7u + static_cast<uint32_t>(sources[i]);
    }
}

// Dropping the count is enough, since lookups stop at it and an add overwrites the whole entry.
// gPlugin.cacheAdds is not turned back.
void ClearPluginCache() { gCacheCount = 0; }

}  // namespace abi_test

using abi_test::gPlugin;
using abi_test::gRenderer;

// Turns each entry of the library's list into an exported declaration. The definitions below take
// C linkage and export from it, which is why they repeat neither. The zero argument is not used
// here.
#define FERNFALL_EXPORT_OP(name, result, params, zero) \
    extern "C" __declspec(dllexport) result name params;
FERNFALL_RENDERER_OPS(FERNFALL_EXPORT_OP)
#undef FERNFALL_EXPORT_OP

// The renderer's copies are its own: they are kept until the process ends.
char* mi_mem_int_strdup(const char* file, int line, const char* text) {
    ++gRenderer.strdups;
    const size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length + 1);
    // An instance's name is duplicated before the instance is begun, so the file and line go into
    // the slot that the next mi_api_instance_begin will claim.
    if (std::strncmp(text, "Intance ", 8) == 0 && gRenderer.instanceCount < 32) {
        abi_test::RecordedInstance& next = gRenderer.instances[gRenderer.instanceCount];
        abi_test::CopyText(next.nameFile, sizeof next.nameFile, file);
        next.nameLine = line;
    }
    return copy;
}

void mi_matrix_ident(miScalar* matrix) {
    // Multiples of 5 (0, 5, 10, 15) are the diagonal of a 4x4 matrix stored as 16 values in a row.
    for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// Computes no inverse and leaves the destination unwritten. It records whether the two pointers
// are the matrices of the instance last begun.
miBoolean mi_matrix_invert(miScalar* destination, const miScalar* source) {
    if (gRenderer.instanceCount == 0) return miFALSE;
    abi_test::RecordedInstance& open = gRenderer.instances[gRenderer.instanceCount - 1];
    open.inverted =
        destination == open.record.tf.global_to_local && source == open.record.tf.local_to_global;
    return miTRUE;
}

miInstance* mi_api_instance_begin(char* name) {
    if (gRenderer.instanceCount == 32) return nullptr;
    // The slot is deliberately not cleared, unlike an object's: mi_mem_int_strdup has already put
    // the name's file and line there.
    abi_test::RecordedInstance& instance = gRenderer.instances[gRenderer.instanceCount++];
    abi_test::CopyText(instance.name, sizeof instance.name, name);
    // The caller fills the record in place, so the test later sees whatever was written through
    // this pointer.
    return &instance.record;
}

miTag mi_api_instance_end(char* name, miTag item, miTag parameters) {
    // Tag 0 reports failure: a name or parameters were passed, or no instance was begun.
    if (name != nullptr || parameters != miNULLTAG || gRenderer.instanceCount == 0) return 0;
    abi_test::RecordedInstance& instance = gRenderer.instances[gRenderer.instanceCount - 1];
    instance.item = item;
    instance.tag = abi_test::gNextTag++;
    return instance.tag;
}

miBoolean mi_geoshader_add_result(miTag* result, miTag instance) {
    // The result pointer is tested for null but not written through; the tag goes into
    // gRenderer.results.
    if (result == nullptr || gRenderer.resultCount == 32) return miFALSE;
    gRenderer.results[gRenderer.resultCount++] = instance;
    return miTRUE;
}

miObject* mi_api_object_begin(char* name) {
    if (name != nullptr || gRenderer.objectCount == 8) return nullptr;
    abi_test::RecordedObject& object = gRenderer.objects[gRenderer.objectCount++];
    // Clearing resets ended and the counts, so OpenObject finds this object and its additions
    // start at index 0.
    object = abi_test::RecordedObject{};
    return &object.record;
}

miBoolean mi_api_basis_list_clear() { return miTRUE; }
miBoolean mi_api_object_group_begin(double) { return miTRUE; }

miBoolean mi_api_vector_xyz_add(const miVector* vector) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || object->vectorCount == 32) return miFALSE;
    // A vector's index is its place in the order of adding, and vertices refer to it by that
    // index.
    object->vectors[object->vectorCount++] = *vector;
    return miTRUE;
}

miBoolean mi_api_vertex_add(int vectorIndex) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || object->vertexCount == 16) return miFALSE;
    object->vertexVector[object->vertexCount++] = vectorIndex;
    return miTRUE;
}

miBoolean mi_api_vertex_normal_add(int vectorIndex) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || object->vertexCount == 0) return miFALSE;
    // Normals and texture coordinates carry no vertex index; they belong to the vertex added last,
    // so the vertex must come first.
    object->vertexNormal[object->vertexCount - 1] = vectorIndex;
    return miTRUE;
}

miBoolean mi_api_vertex_tex_add(int vectorIndex, int bumpU, int bumpV) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || object->vertexCount == 0) return miFALSE;
    const int v = object->vertexCount - 1;
    if (object->vertexTexCount[v] == 4) return miFALSE;
    object->vertexTex[v][object->vertexTexCount[v]++] = vectorIndex;
    // Counted rather than refused, so the test can compare the total with the number of texture
    // coordinates it expects.
    if (bumpU == -1 && bumpV == -1) ++object->bumpsAsExpected;
    return miTRUE;
}

miBoolean mi_api_poly_begin_tag(int convex, miTag material) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || convex != 1 || object->polyCount == 8) return miFALSE;
    object->polyMaterial[object->polyCount++] = material;
    return miTRUE;
}

miBoolean mi_api_poly_index_add(int vertexIndex) {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr || object->polyCount == 0) return miFALSE;
    const int p = object->polyCount - 1;
    // A polygon takes three indices at most; a fourth is refused.
    if (object->polyIndexCount[p] == 3) return miFALSE;
    object->polyIndices[p][object->polyIndexCount[p]++] = vertexIndex;
    return miTRUE;
}

miBoolean mi_api_poly_end() { return miTRUE; }
miBoolean mi_api_object_group_end() { return miTRUE; }

miTag mi_api_object_end() {
    abi_test::RecordedObject* object = abi_test::OpenObject();
    if (object == nullptr) return miNULLTAG;
    // From here OpenObject returns null, so later additions fail and a second end gives the null
    // tag.
    object->ended = true;
    object->tag = abi_test::gNextTag++;
    return object->tag;
}

void* mi_db_access(miTag tag) {
    if (tag == abi_test::kCarrierInstance) {
        // Rebuilt on each access, so changes made through an earlier pointer do not last. All
        // accesses share the one object.
        abi_test::gCarrier = miInstance{};
        abi_test::gCarrier.material = abi_test::kMaterialList;
        // Must match the length of kMaterials, which the material tag set above leads to in a
        // second access.
        abi_test::gCarrier.mtl_array_size = 2;
        return &abi_test::gCarrier;
    }
    if (tag == abi_test::kMaterialList) return const_cast<miTag*>(abi_test::kMaterials);
    return nullptr;
}

miTag mi_api_name_lookup(char* name) {
    return std::strcmp(name, "mip_binaryproxy") == 0 && abi_test::gBinaryProxyDeclared ? 9 : 0;
}

miParameter* mi_api_parameter_decl(miParam_type, char*, int isArray) {
    if (isArray != 0) return nullptr;
    // Raised before the address is formed, so the first parameter gets 0x1001.
    ++gRenderer.declaredParameters;
    // Opaque to the library: any distinct address will do.
    return reinterpret_cast<miParameter*>(
        static_cast<uintptr_t>(0x1000 + gRenderer.declaredParameters));
}

miParameter* mi_api_parameter_append(miParameter* list, miParameter*) { return list; }

miFunction_decl* mi_api_funcdecl_begin(miParameter*, char* name, miParameter*) {
    if (std::strcmp(name, "mip_binaryproxy") != 0) return nullptr;
    abi_test::gDeclaration = miFunction_decl{};
    return &abi_test::gDeclaration;
}

miTag mi_api_funcdecl_end() {
    ++gRenderer.declarations;
    // The version is read only now because the caller sets it through the pointer from
    // mi_api_funcdecl_begin.
    gRenderer.declarationVersion = abi_test::gDeclaration.version;
    abi_test::gBinaryProxyDeclared = true;
    // The same tag that mi_api_name_lookup gives from now on.
    return 9;
}

miBoolean mi_api_function_call(char* name) {
    if (std::strcmp(name, "mip_binaryproxy") != 0 || gRenderer.proxyCallCount == 4) return miFALSE;
    // Opens a fresh record; the parameter, end, shader and assign operations that follow all work
    // on the latest one.
    gRenderer.proxyCalls[gRenderer.proxyCallCount++] = abi_test::RecordedProxyCall{};
    return miTRUE;
}

miBoolean mi_api_parameter_name(char* name) {
    abi_test::CopyText(abi_test::gParameterName, sizeof abi_test::gParameterName, name);
    return miTRUE;
}

miBoolean mi_api_parameter_value(miParam_type type, void* value, int* nullIndex, int* nullCount) {
    if (gRenderer.proxyCallCount == 0 || nullIndex != nullptr || nullCount != nullptr) {
        return miFALSE;
    }
    abi_test::RecordedProxyCall& call = gRenderer.proxyCalls[gRenderer.proxyCallCount - 1];
    // Counted before the name is matched, so an unknown or wrongly typed parameter still shows in
    // the total.
    ++call.parameterCount;
    const char* name = abi_test::gParameterName;
    if (std::strcmp(name, "object_filename") == 0 && type == miTYPE_STRING) {
        abi_test::CopyText(call.objectFilename, sizeof call.objectFilename,
                           static_cast<const char*>(value));
    } else if (std::strcmp(name, "meter_scale") == 0 && type == miTYPE_SCALAR) {
        std::memcpy(&call.meterScale, value, sizeof call.meterScale);
    } else if (std::strcmp(name, "write_geometry") == 0 && type == miTYPE_BOOLEAN) {
        std::memcpy(&call.writeGeometry, value, sizeof call.writeGeometry);
    } else if (std::strcmp(name, "flags") == 0 && type == miTYPE_INTEGER) {
        std::memcpy(&call.flags, value, sizeof call.flags);
    } else {
        return miFALSE;
    }
    return miTRUE;
}

miTag mi_api_function_call_end(miTag previous) {
    if (previous != miNULLTAG || gRenderer.proxyCallCount == 0) return miNULLTAG;
    abi_test::RecordedProxyCall& call = gRenderer.proxyCalls[gRenderer.proxyCallCount - 1];
    // Kept so that mi_api_shader_add can insist on being given this very function.
    call.function = abi_test::gNextTag++;
    return call.function;
}

miBoolean mi_api_shader_add(char* name, miTag function) {
    if (gRenderer.proxyCallCount == 0) return miFALSE;
    abi_test::RecordedProxyCall& call = gRenderer.proxyCalls[gRenderer.proxyCallCount - 1];
    if (function != call.function) return miFALSE;
    abi_test::CopyText(call.shaderName, sizeof call.shaderName, name);
    return miTRUE;
}

miTag mi_api_function_assign(char* name) {
    if (gRenderer.proxyCallCount == 0) return miNULLTAG;
    abi_test::RecordedProxyCall& call = gRenderer.proxyCalls[gRenderer.proxyCallCount - 1];
    // Compares with the stored copy, so the name must already have been added by mi_api_shader_add
    // and have fitted its field uncut.
    if (std::strcmp(name, call.shaderName) != 0) return miNULLTAG;
    call.assigned = abi_test::gNextTag++;
    return call.assigned;
}

void* mi_phen_eval(miState*, void* parameter) {
    // Returns the parameter block untouched; the count lets the test show that no evaluation was
    // asked for.
    ++gRenderer.phenEvals;
    return parameter;
}

miBoolean mi_call_shader(miColor* result, miShader_type kind, miState*, miTag shader) {
    if (kind != miSHADER_TEXTURE || shader < abi_test::kSlotShaderBase ||
        shader >= abi_test::kSlotShaderBase + 8) {
        // Outside the eight slot tags, or for another shader kind, the result colour stays as the
        // caller left it.
        return miFALSE;
    }
    *result = gRenderer.slotColors[shader - abi_test::kSlotShaderBase];
    return miTRUE;
}

// The queries form a chain: the instance's tag gives the data's tag, which then gives the size and
// the address of the data.
miBoolean mi_vquery(miQ_type code, miState*, miTag tag, void* answer, va_list) {
    if (code == miQ_INST_DATA && tag == abi_test::kColoredInstance) {
        const miTag data = abi_test::kUserData;
        std::memcpy(answer, &data, sizeof data);
        return miTRUE;
    }
    if (code == miQ_DATA_PARAM_SIZE && tag == abi_test::kUserData) {
        const int32_t size = sizeof(fernfall::InstanceColorData);
        std::memcpy(answer, &size, sizeof size);
        return miTRUE;
    }
    if (code == miQ_DATA_PARAM && tag == abi_test::kUserData) {
        const void* data = &gRenderer.instanceData;
        // The answer receives the address of the data, not the data itself, so the bytes of the
        // pointer are copied.
        std::memcpy(answer, &data, sizeof data);
        return miTRUE;
    }
    return miFALSE;
}

// --- the scatter plug-in's entry points

extern "C" __declspec(dllexport) void calculateScatterProxy(TimeValue t) {
    gPlugin.calculatedAt = t;
    ++gPlugin.calculations;
}

// Does nothing, so the copies from one SetCopies call serve several shader calls.
extern "C" __declspec(dllexport) void freeScatterProxy() {}

extern "C" __declspec(dllexport) int32_t getScatterProxyCount() { return gPlugin.copyCount; }

extern "C" __declspec(dllexport) fernfall::ScatterProxy* getScatterProxy() {
    return gPlugin.copies;
}

extern "C" __declspec(dllexport) void* getObjectMeshSample(uint64_t key, uint32_t subkey) {
    for (int i = 0; i < abi_test::gCacheCount; ++i) {
        // Both parts must match. The pointer returned leads into gCache, where the entry may be
        // overwritten once the cache has been emptied.
        if (abi_test::gCache[i].key == key && abi_test::gCache[i].subkey == subkey) {
            return &abi_test::gCache[i];
        }
    }
    return nullptr;
}

extern "C" __declspec(dllexport) void addObjectMeshSample(fernfall::ScatterProxy* record, miTag tag,
                                                          Box3* box, float sampleValue) {
    // A full cache drops the entry without counting it. Duplicates are not looked for; a lookup
    // would find the earlier one.
    if (abi_test::gCacheCount == 8) return;
    abi_test::CacheEntry& entry = abi_test::gCache[abi_test::gCacheCount++];
    entry = abi_test::CacheEntry{};
    entry.key = record->sampleKey;
    entry.subkey = record->sampleSubkey;
    entry.sampleValue = sampleValue;
    entry.itemTag = tag;
    // Needs its own bound, because cacheAdds keeps growing after the cache is emptied while
    // gCacheCount starts again.
    if (gPlugin.cacheAdds < 8) gPlugin.addedValues[gPlugin.cacheAdds] = sampleValue;
    ++gPlugin.cacheAdds;
    // A minimum above the maximum marks a box that encloses nothing; x alone is compared.
    if (box != nullptr && box->pmin.x > box->pmax.x) ++gPlugin.emptyBoxes;
}

extern "C" __declspec(dllexport) void deleteObjectMeshSample() { abi_test::gCacheCount = 0; }
