#include "writers/Gltf.h"

namespace fernfall::writers {

bool WriteGltfFile(const std::filesystem::path&, const GltfOptions&, std::string* error) {
    if (error != nullptr) *error = "the glTF writer is not built yet";
    return false;
}

}  // namespace fernfall::writers
