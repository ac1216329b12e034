// What the drivers share: the modules loaded once per process, a clean
// scene per input, and the renderer's violations as findings.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "frame/RendererTypes.h"
#include "frame/platform/Platform.h"
#include "standin/plugin/StandinPlugin.h"
#include "tests/fuzz/FuzzInput.h"

namespace fernfall::fuzz {

// The stand-in renderer handed to the library and the stand-in scatter
// plug-in, loaded once. Null handles when a module cannot be loaded.
struct Environment {
    platform::ModuleHandle renderer = nullptr;
    platform::ModuleHandle plugin = nullptr;
    standin::StandinPluginApi pluginApi{};
    std::string problem;  // why loading failed; empty when it did not
};
const Environment& TheEnvironment();

// Empties the renderer, the host and the plug-in, lists the plug-in as
// "Fernfall.dlo" in the host's plug-in directory and hands the renderer's
// module to the library, as a renderer starting a scene does. A finding when
// the environment could not be loaded.
Finding StartScene();

// Violations recorded from `first` on, one per line; empty when none.
std::string ViolationsFrom(size_t first);

// The finding "what" with the renderer's violations from `first` appended.
Finding Describe(const std::string& what, size_t first);

// What is wrong with the violations recorded from `first` on: nothing may be
// refused. Empty when all is well.
std::string UnexpectedViolations(size_t first);

// Bit-for-bit equality, so that NaN compares equal to the same NaN. Numbers
// compare as integers of their size: memcmp goes through the address
// sanitizer's interceptor, and the drivers compare every position they made.
template <class T>
bool SameBits(const T& a, const T& b) noexcept {
    if constexpr (std::is_arithmetic_v<T> && sizeof(T) == sizeof(uint32_t)) {
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    } else if constexpr (std::is_arithmetic_v<T> && sizeof(T) == sizeof(uint64_t)) {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    }
}

}  // namespace fernfall::fuzz
