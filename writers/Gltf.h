// The stand-in renderer's database as glTF 2.0: one mesh per polygon object,
// materials with a base colour, and either one node per instance or, with
// GPU instancing, one node per object carrying every copy.
#pragma once

#include <filesystem>
#include <string>

namespace fernfall::writers {

struct GltfOptions { bool gpuInstancing = false; };
// .glb, or .gltf with a .bin beside it, chosen by the extension.
bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options, std::string* error);

}  // namespace fernfall::writers
