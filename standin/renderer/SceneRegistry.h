// What the database keeps for scene text beyond the elements themselves:
// the names and declarations of described shader calls, materials' surface
// shaders, and the creation order of shader calls and carrier instances.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/RendererTypes.h"

namespace fernfall::standin::detail {

struct SceneRegistry {
    struct Description {
        const char* declaration = nullptr;
        const char* name = nullptr;
    };
    std::deque<std::string> texts;  // declarations and names, stable addresses
    std::unordered_map<std::string_view, miTag> callNames;
    std::unordered_map<miTag, Description> described;
    std::unordered_map<miTag, miTag> materialShaders;
    // Elements are only ever appended, so these orders are caught up lazily
    // from the element list rather than kept by every operation.
    size_t elementsScanned = 0;
    std::vector<miTag> shaderCalls;
    std::vector<miTag> carriers;
    std::vector<miTag> materials;
    std::string parseError;

    void Clear() noexcept {
        callNames.clear();
        described.clear();
        materialShaders.clear();
        texts.clear();
        elementsScanned = 0;
        shaderCalls.clear();
        carriers.clear();
        materials.clear();
        parseError.clear();
    }
};

}  // namespace fernfall::standin::detail
