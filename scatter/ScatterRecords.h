// The records and entry points the scatter plug-in (Fernfall.dlo) and the
// library share. The library reads both records in place in the plug-in's
// memory, so the offsets below bind both modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/RendererTypes.h"
#include "host/Host.h"

namespace fernfall {

// One scattered copy; copies lie 104 bytes apart in the plug-in's array.
struct ScatterProxy {
    float transform[12];  // rows 0-2: images of the X, Y, Z axes; row 3: position
    uint8_t opaque0[8];
    INode* sourceNode;   // the node whose object this copy shows
    uint64_t sampleKey;  // first cache key, passed on untouched
    uint8_t opaque1[4];
    uint32_t sampleSubkey;  // second cache key, passed on untouched
    uint8_t opaque2[24];
};

static_assert(sizeof(ScatterProxy) == 104);
static_assert(offsetof(ScatterProxy, transform) == 0);
static_assert(offsetof(ScatterProxy, sourceNode) == 56);
static_assert(offsetof(ScatterProxy, sampleKey) == 64);
static_assert(offsetof(ScatterProxy, sampleSubkey) == 76);

// The two fields of a plug-in cache entry the library reads; the rest of an
// entry, and its size, are the plug-in's.
struct ObjectMeshSampleView {
    uint8_t opaque0[40];
    float sampleValue;
    uint8_t opaque1[4];
    miTag itemTag;
};

static_assert(offsetof(ObjectMeshSampleView, sampleValue) == 40);
static_assert(offsetof(ObjectMeshSampleView, itemTag) == 48);

}  // namespace fernfall

// The plug-in's seven exports.
extern "C" {
typedef void (*CalculateScatterProxyFn)(TimeValue t);
typedef void (*FreeScatterProxyFn)();
typedef int32_t (*GetScatterProxyCountFn)();
typedef fernfall::ScatterProxy* (*GetScatterProxyFn)();
typedef void* (*GetObjectMeshSampleFn)(uint64_t sampleKey, uint32_t sampleSubkey);
typedef void (*AddObjectMeshSampleFn)(fernfall::ScatterProxy* record, miTag tag, Box3* box,
                                      float sampleValue);
typedef void (*DeleteObjectMeshSampleFn)();
}
