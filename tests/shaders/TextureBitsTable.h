// Inputs of both texture shaders and the bits of their results, which every
// build of the library must give alike: the native suite, the MinGW suite
// under Wine and the test of the build with the host's C++ ABI all read this
// one table. The colour mix runs through the host's random stream and the
// runtime's exp and log, so a compiler or runtime that rounds one step
// differently shows here first.
//
// Plain aggregates only: the host-ABI leg has no C++ library to read files
// or build containers with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shaders/ShaderParameters.h"

namespace fernfall::texture_bits {

struct MaskSlotInput {
    int32_t enabled;
    int32_t invert;
    int32_t hasShader;  // 0: the slot holds tag 0
    float r, g, b;
};

struct MaskCase {
    const char* name;
    MaskSlotInput slots[8];
    uint32_t bits[4];  // the result's red, green, blue, alpha as IEEE bits
};

struct ColorMixCase {
    const char* name;
    float colors[8][4];
    float amounts[8];
    int32_t colorsCount;
    int32_t amountsCount;
    int32_t seed;
    int32_t hasInstanceData;  // 0: the instance carries no user data
    int32_t seedOffset;
    float instance[3];
    int32_t useInstanceColor;
    int32_t tintInstanceColor;
    float contrast;
    float tintPower;
    uint32_t bits[4];
};

#define FERNFALL_BITS_PALETTE                                                         \
    {                                                                                 \
        {0.9f, 0.1f, 0.05f, 1}, {0.1f, 0.8f, 0.2f, 1}, {0.05f, 0.1f, 0.95f, 1},       \
            {1, 0.85f, 0.1f, 1}, {0.3f, 0.9f, 0.9f, 0.5f}, {0.7f, 0.2f, 0.6f, 0.25f}, \
            {0.5f, 0.5f, 0.5f, 1}, {                                                  \
            0.2f, 0.4f, 0.6f, 0                                                       \
        }                                                                             \
    }

inline constexpr MaskCase kMaskCases[] = {
    {"no slot enabled",
     {{0, 0, 1, 0.2f, 0.3f, 0.4f}},
     {0x3f800000, 0x3f800000, 0x3f800000, 0x3f800000}},
    {"one slot inverted",
     {{0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {1, 1, 1, 0.25f, 0.5f, 1}},
     {0x3f400000, 0x3f000000, 0x00000000, 0x3f800000}},
    {"three slots, one inverted, values past 1",
     {{1, 0, 1, 0.5f, 0.25f, 0.75f}, {1, 1, 1, 0.3f, 0.6f, 0.9f}, {1, 0, 1, 1.5f, 2, 0.1f}},
     {0x3f066666, 0x3e4ccccc, 0x3bf5c293, 0x3f800000}},
    {"all eight",
     {{1, 0, 1, 0.9f, 0.8f, 0.7f},
      {1, 1, 1, 0.1f, 0.2f, 0.3f},
      {1, 0, 1, 0.95f, 0.85f, 0.75f},
      {1, 0, 1, 0.33f, 0.66f, 0.99f},
      {1, 1, 1, 0.01f, 0.02f, 0.03f},
      {1, 0, 1, 1.1f, 1.2f, 1.3f},
      {1, 0, 1, 0.7f, 0.7f, 0.7f},
      {1, 1, 1, 0.6f, 0.4f, 0.2f}},
     {0x3d9e938c, 0x3e3597d9, 0x3e838ad7, 0x3f800000}},
    {"enabled slots without a shader",
     {{1, 0, 0, 0, 0, 0}, {1, 0, 1, 0.5f, 0.5f, 0.5f}, {1, 1, 0, 0, 0, 0}},
     {0x00000000, 0x00000000, 0x00000000, 0x3f800000}},
};

inline constexpr ColorMixCase kColorMixCases[] = {
    {"even amounts, contrast 1",
     FERNFALL_BITS_PALETTE,
     {1, 1, 1, 1, 1, 1, 1, 1},
     8,
     8,
     5,
     1,
     11,
     {0, 0, 0},
     0,
     0,
     1.0f,
     1.0f,
     {0x3f07c753, 0x3f05a383, 0x3ee90c4f, 0x3fd92be5}},
    {"even amounts, contrast 0",
     FERNFALL_BITS_PALETTE,
     {1, 1, 1, 1, 1, 1, 1, 1},
     8,
     8,
     5,
     1,
     11,
     {0, 0, 0},
     0,
     0,
     0.0f,
     1.0f,
     {0x3ef00000, 0x3ef66667, 0x3ef9999a, 0x3fdc0000}},
    {"mixed amounts, contrast 3.5",
     FERNFALL_BITS_PALETTE,
     {0.5f, 2, 0, -1, 1, 3, 0.25f, 1},
     8,
     8,
     123,
     1,
     -7,
     {0, 0, 0},
     0,
     0,
     3.5f,
     1.0f,
     {0x3dd9f075, 0x3f4a257f, 0x3e574a40, 0x3ffd797c}},
    {"instance colour",
     FERNFALL_BITS_PALETTE,
     {1, 1, 1, 1, 1, 1, 1, 1},
     8,
     8,
     9,
     1,
     3,
     {2.5f, 0.5f, 0.25f},
     1,
     0,
     1.0f,
     1.0f,
     {0x40200000, 0x3f000000, 0x3e800000, 0x3f800000}},
    {"tinted, power 0.5, contrast 2",
     FERNFALL_BITS_PALETTE,
     {1, 0.5f, 2, 1, 0.75f, 1, 1.5f, 1},
     8,
     8,
     77,
     1,
     1000,
     {0.8f, 0.3f, 1.7f},
     1,
     1,
     2.0f,
     0.5f,
     {0x3f54ba13, 0x3ebc520d, 0x3f800000, 0x3f800000}},
    {"tinted, power 2, largest seed",
     FERNFALL_BITS_PALETTE,
     {2, 1, 1, 0.1f, 1, 1, 1, 3},
     8,
     8,
     2147483647,
     1,
     1,
     {0.6f, 0.6f, 0.2f},
     1,
     1,
     1.5f,
     2.0f,
     {0x3eac0d7c, 0x3e902228, 0x3f56551a, 0x3f800000}},
    {"three colours, five amounts",
     FERNFALL_BITS_PALETTE,
     {1, 2, 3, 4, 5, 6, 7, 8},
     3,
     5,
     42,
     1,
     0,
     {0, 0, 0},
     0,
     0,
     1.25f,
     1.0f,
     {0x3e1bcf63, 0x3e095a5c, 0x3f4ecebb, 0x40000000}},
    {"no instance data",
     FERNFALL_BITS_PALETTE,
     {1, 1, 2, 2, 1, 1, 2, 2},
     8,
     8,
     17,
     0,
     0,
     {0, 0, 0},
     0,
     0,
     2.5f,
     1.0f,
     {0x3e958424, 0x3f0fa24f, 0x3f50031b, 0x3fdc69bf}},
};

#undef FERNFALL_BITS_PALETTE

// A colour mix call as the renderer lays it out, its array elements behind
// the block (element j at the first-element field plus index + j), so that
// the whole call is one copyable record.
struct ColorMixCall {
    ColorMixParameters block;
    miColor colorStorage[8];
    float amountStorage[8];
};

inline ColorMixCall MakeColorMixCall(const ColorMixCase& c) noexcept {
    ColorMixCall call{};
    ColorMixParameters& b = call.block;
    b.colorsIndex = static_cast<int32_t>(
        (offsetof(ColorMixCall, colorStorage) - offsetof(ColorMixParameters, colors)) /
        sizeof(miColor));
    b.amountsIndex = static_cast<int32_t>(
        (offsetof(ColorMixCall, amountStorage) - offsetof(ColorMixParameters, amounts)) /
        sizeof(float));
    b.colorsCount = c.colorsCount;
    b.amountsCount = c.amountsCount;
    for (int k = 0; k < 8; ++k) {
        call.colorStorage[k] =
            miColor{c.colors[k][0], c.colors[k][1], c.colors[k][2], c.colors[k][3]};
        call.amountStorage[k] = c.amounts[k];
    }
    b.seed = c.seed;
    b.useInstanceColor = c.useInstanceColor;
    b.tintInstanceColor = c.tintInstanceColor;
    b.contrast = c.contrast;
    b.tintPower = c.tintPower;
    return call;
}
static_assert((offsetof(ColorMixCall, colorStorage) - offsetof(ColorMixParameters, colors)) %
                  sizeof(miColor) ==
              0);
static_assert((offsetof(ColorMixCall, amountStorage) - offsetof(ColorMixParameters, amounts)) %
                  sizeof(float) ==
              0);

inline InstanceColorData MakeInstanceData(const ColorMixCase& c) noexcept {
    return InstanceColorData{c.seedOffset, c.instance[0], c.instance[1], c.instance[2]};
}

}  // namespace fernfall::texture_bits
