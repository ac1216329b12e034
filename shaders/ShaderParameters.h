// The texture shaders' parameter blocks, as the renderer lays them out from
// frame/FernfallMental.mi, and the user data the colour mix reads. Whoever
// builds a block (the renderer, a test, a tool) uses these layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/RendererTypes.h"

namespace fernfall {

// FernfallMask: eight of these, 12 bytes apart.
struct MaskSlot {
    miTag mask;       // the texture shader giving this slot's colour
    int32_t enabled;  // 0: the slot is skipped
    int32_t invert;   // non-zero: red, green, blue become 1 minus themselves
};

struct MaskParameters {
    MaskSlot slots[8];
};

// FernfallTexture. An array parameter is an index, a count and one element:
// element j lies at the first-element field plus (index + j) elements.
struct ColorMixParameters {
    int32_t colorsIndex;
    int32_t colorsCount;
    miColor colors;  // first element
    int32_t amountsIndex;
    int32_t amountsCount;
    float amounts;  // first element
    int32_t seed;
    int32_t useInstanceColor;
    int32_t tintInstanceColor;
    float contrast;
    float tintPower;
};

// The 16-byte user data of a scattered instance.
struct InstanceColorData {
    int32_t seedOffset;  // added to the shader's seed
    float red, green, blue;
};

static_assert(sizeof(MaskSlot) == 12);
static_assert(offsetof(MaskSlot, enabled) == 4 && offsetof(MaskSlot, invert) == 8);
static_assert(sizeof(MaskParameters) == 96);
static_assert(offsetof(ColorMixParameters, colorsCount) == 4);
static_assert(offsetof(ColorMixParameters, colors) == 8);
static_assert(offsetof(ColorMixParameters, amountsIndex) == 24);
static_assert(offsetof(ColorMixParameters, amountsCount) == 28);
static_assert(offsetof(ColorMixParameters, amounts) == 32);
static_assert(offsetof(ColorMixParameters, seed) == 36);
static_assert(offsetof(ColorMixParameters, useInstanceColor) == 40);
static_assert(offsetof(ColorMixParameters, tintInstanceColor) == 44);
static_assert(offsetof(ColorMixParameters, contrast) == 48);
static_assert(offsetof(ColorMixParameters, tintPower) == 52);
static_assert(sizeof(ColorMixParameters) == 56);
static_assert(sizeof(InstanceColorData) == 16);

}  // namespace fernfall
