// What a scene will need before it is built: copies times the bytes each copy
// costs in each stage, so a scene that cannot fit is refused at once rather
// than killed by the kernel (or left to fail) minutes into its build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scene/Scene.h"

namespace fernfall::tools {

struct MemoryPlan {
    bool mi = false, gltf = false, gltfInstancing = false, png = false;
    int width = 0, height = 0;
};

struct MemoryNeed {
    const char* stage = "build";  // the stage that needs the most
    int64_t copies = 0;           // of one frame, every scatter together
    int64_t bytesPerCopy = 0;     // in that stage, the build's included
    int64_t bytes = 0;            // the whole estimate of that stage
};

// The stage of one frame that needs the most (each frame is built on its own).
MemoryNeed LargestNeed(const scene::Scene& scene, const MemoryPlan& plan);

// What this process may use: the machine's memory, or less where an address
// space limit or a control group says so.
int64_t AvailableMemory();

// "8G", "512M", "64k", "1000000" (bytes; the letters are binary multiples).
std::optional<int64_t> ParseByteSize(const std::string& text);

// "2.3 GiB", "512.0 MiB".
std::string ByteSize(int64_t bytes);

}  // namespace fernfall::tools
