// The stand-in renderer's database as glTF 2.0: one mesh per polygon object,
// materials with a base colour, and either one node per instance or, with
// GPU instancing, one node per object carrying every copy.
//
// Instances of copied function calls (binary proxies) have no geometry in
// the database and are left out, as are instances of instances and of
// objects without polygons; GltfStats counts them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fernfall::writers {

struct GltfOptions {
    bool gpuInstancing = false;
};
// .glb, or .gltf with a .bin beside it, chosen by the extension.
bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error);

struct GltfStats {
    int64_t meshes = 0;            // one per object with polygons
    int64_t nodes = 0;             // nodes written (instances, or objects when instancing)
    int64_t instances = 0;         // instances placed, by node or by instancing
    int64_t instancesLeftOut = 0;  // proxies, instances of instances, empty objects
    int64_t bytes = 0;             // of the files written
};
bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error, GltfStats* stats);

}  // namespace fernfall::writers
