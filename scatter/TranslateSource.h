// Turning a scattered copy's source into renderer geometry.
#pragma once

#include "frame/RendererTypes.h"
#include "host/Host.h"
#include "scatter/ScatterRecords.h"

namespace fernfall {

// Host time of the frame being built: ticks per frame times the camera's
// frame number, as a 32-bit product that wraps rather than overflows.
TimeValue RenderTime(const miState* state) noexcept;

// The tag of the renderer element that the copies of `record`'s source show:
// a polygon object from its triangle mesh, or a call of the renderer's binary
// proxy for a proxy-file object.
miTag TranslateSource(const ScatterProxy* record, miState* state);

// Emits `object`'s triangle mesh at time t as one anonymous polygon object.
// A null object, or one with no triangle mesh to give, becomes an object
// without faces.
miTag TranslateMeshObject(Object* object, TimeValue t, miState* state);

inline constexpr Class_ID ProxyFileClassID{0x2e013bd5u, 0x13c00afbu};

bool IsProxyFileObject(Object* object);
miTag TranslateProxyFileObject(Object* object);

}  // namespace fernfall
