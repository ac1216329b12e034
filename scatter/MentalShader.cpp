// FernfallMental: the scatter geometry shader.
//
// Parameters:
//   integer scatterObject   host handle of the scatter object's node; the
//                           decimal number that starts its name (for example
//                           "12 Trees") selects the copies whose source nodes
//                           answer that number as their node identifier.
//
// Every call has the scatter plug-in compute the copies of the current frame
// and emits one instance per kept copy, named "Intance <position in the
// plug-in's array>" (the spelling is the one scenes built with this shader
// already carry), placed by the copy's transform. A source is translated only
// when the plug-in's cache has no entry for the copy's keys; the new tag is
// registered at once, so later copies with those keys, in this call or later
// ones, instance the same element. A source that has no element (tag 0)
// gets no instances. Returns 0 at the first renderer failure, leaving the
// instances already added in the result.
#include <cstddef>
#include <cstring>

#include "frame/Exports.h"
#include "frame/RendererBinding.h"
#include "frame/platform/Platform.h"
#include "scatter/InstanceName.h"
#include "scatter/ScatterPluginApi.h"
#include "scatter/TranslateSource.h"

namespace fernfall {
namespace {

struct MentalShaderParameters {
    int32_t scatterObject;
};
static_assert(sizeof(MentalShaderParameters) == 4);

const ScatterProxy* RecordAt(const ScatterProxy* first, int32_t index) noexcept {
    // Records are 104 bytes apart by contract, whatever the compiler would pad.
    return reinterpret_cast<const ScatterProxy*>(reinterpret_cast<const char*>(first) +
                                                 static_cast<size_t>(index) * 104u);
}

void FillPlacement(const ScatterProxy* record, miMatrix placement) noexcept {
    mi::mi_matrix_ident(placement);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 3; ++column) {
            placement[4 * row + column] = record->transform[3 * row + column];
        }
    }
}

miBoolean RunMentalShader(miTag* result, miState* state, const void* parameterBlock) {
    if (ResolveScatterPluginApi() == 0) return miFALSE;
    ScatterPluginApi& api = gScatterPluginApi;

    int32_t scatterObject;
    std::memcpy(&scatterObject, parameterBlock, sizeof scatterObject);
    INode* scatterNode = GetCOREInterface()->GetINodeByHandle(static_cast<ULONG>(scatterObject));
    if (scatterNode == nullptr) return miFALSE;
    const int32_t filterNumber = platform::WideToInt(scatterNode->GetName());

    const TimeValue t = RenderTime(state);
    api.calculateScatterProxy.load(std::memory_order_relaxed)(t);
    const int32_t copyCount = api.getScatterProxyCount.load(std::memory_order_relaxed)();
    const ScatterProxy* copies = api.getScatterProxy.load(std::memory_order_relaxed)();

    const GetObjectMeshSampleFn getObjectMeshSample =
        api.getObjectMeshSample.load(std::memory_order_relaxed);
    const AddObjectMeshSampleFn addObjectMeshSample =
        api.addObjectMeshSample.load(std::memory_order_relaxed);

    Box3 box;
    // Before the first cache hit of a call there is no entry to take a value
    // from; the filter number is the only number at hand, and the plug-in
    // reads it back as the scatter the entry was made for.
    float carriedValue = static_cast<float>(filterNumber);
    miMatrix placement;
    char name[kInstanceNameCapacity];

    for (int32_t i = 0; i < copyCount; ++i) {
        ScatterProxy* record = const_cast<ScatterProxy*>(RecordAt(copies, i));
        if (record->sourceNode->GetNodeIdentifier() != filterNumber) continue;

        miTag item;
        const void* entry = getObjectMeshSample(record->sampleKey, record->sampleSubkey);
        if (entry != nullptr) {
            // The entry is the plug-in's own type; read the two fields by
            // their offsets rather than through a type it is not.
            const auto* bytes = static_cast<const char*>(entry);
            std::memcpy(&item, bytes + offsetof(ObjectMeshSampleView, itemTag), sizeof item);
            std::memcpy(&carriedValue, bytes + offsetof(ObjectMeshSampleView, sampleValue),
                        sizeof carriedValue);
        } else {
            item = TranslateSource(record, state);
            addObjectMeshSample(record, item, &box, carriedValue);
        }
        // A source whose element the renderer would not make has nothing to
        // show. An instance of no item would be refused and end the call, so
        // its copies are left out and the rest of the scatter goes on; the
        // cache decides whether a later copy tries the source again.
        if (item == miNULLTAG) continue;

        FillPlacement(record, placement);
        FormatInstanceName(name, i);
        // Scenes built with this shader carry this file and line on their
        // instance names: they are the name copy's, not this source's.
        miInstance* instance =
            mi::mi_api_instance_begin(mi::mi_mem_int_strdup("MentalShader", 411, name));
        if (instance == nullptr) return miFALSE;
        std::memcpy(instance->tf.local_to_global, placement, sizeof(miMatrix));
        mi::mi_matrix_invert(instance->tf.global_to_local, instance->tf.local_to_global);
        const miTag instanceTag = mi::mi_api_instance_end(nullptr, item, miNULLTAG);
        if (instanceTag == miNULLTAG) return miFALSE;
        if (mi::mi_geoshader_add_result(result, instanceTag) == miFALSE) return miFALSE;
    }
    return miTRUE;
}

}  // namespace
}  // namespace fernfall

FERNFALL_EXPORT miBoolean FernfallMental(miTag* result, miState* state, void* parameters) {
    return fernfall::RunMentalShader(result, state, parameters);
}
