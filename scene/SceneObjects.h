// Host objects drawn beside the scatters, as the host's own translator hands
// them to the renderer: one anonymous polygon object per object and one
// instance of it, built through the renderer's scene operations. The library
// plays no part; what it builds for the scatters stays apart.
#pragma once

#include <string>

#include "frame/RendererTypes.h"
#include "host/Host.h"

namespace fernfall::scene {

// The object, converted to a triangle mesh at time t, as a polygon object
// (positions, the host's normals, map channel 1 when the mesh has it; every
// face its own three vertices, no material) and one instance of it named
// `instanceName`, in place: the object's own coordinates are the world's.
// Answers the instance's tag, or 0 with `error` saying which call the
// renderer refused. An object with no mesh to give is an error too: it
// would draw nothing.
miTag DrawHostObject(Object* object, TimeValue t, const std::string& instanceName,
                     std::string* error);

}  // namespace fernfall::scene
