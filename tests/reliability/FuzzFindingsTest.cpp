// What the fuzz targets found, one test per finding, each in the smallest
// scene that shows it. The inputs that found them are replayed as well
// (tests/fuzz/regressions, see CorpusReplayTest.cpp).
#include <cstring>
#include <limits>

#include "shaders/ShaderParameters.h"
#include "tests/reliability/ReliabilityFixture.h"

namespace fernfall::testing {
namespace {

using MaskBlock = MaskParameters;

miBoolean Mask(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}

using ColorMixBlock = ColorMixParameters;

// Eight colours and eight amounts behind the block: element j of an array
// lies at its first-element field plus (index + j) elements.
struct ColorMixCall {
    ColorMixBlock block;
    miColor colors[8];
    float amounts[8];

    ColorMixCall() : block{}, colors{}, amounts{} {
        block.colorsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(colors) - reinterpret_cast<char*>(&block.colors)) / 16);
        block.amountsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(amounts) - reinterpret_cast<char*>(&block.amounts)) / 4);
        block.colorsCount = 8;
        block.amountsCount = 8;
        block.contrast = 1.0f;
        block.tintPower = 1.0f;
    }
};

miBoolean ColorMix(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}

class Findings : public ReliabilityFixture {
protected:
    static miColor Shade(miTag shader) {
        miState state{};
        miColor result{-9, -9, -9, -9};
        mi_call_shader(&result, miSHADER_TEXTURE, &state, shader);
        return result;
    }
};

struct EmptySlotCase {
    const char* what;
    int32_t enabled;
    int32_t invert;
};

// An enabled slot that names no shader (tag 0, as a scene leaves a shader
// parameter nobody assigned) was handed to mi_call_shader, which refuses a
// null tag. It now counts as a slot whose shader writes nothing: white, or
// black when inverted.
TEST_F(Findings, MaskSlotWithoutShaderIsNotCalled) {
    const EmptySlotCase cases[] = {{"enabled", 1, 0},
                                   {"enabled, inverted", 1, 1},
                                   {"disabled", 0, 1},
                                   {"any switch value", -7, 0}};
    const miTag silent = standin::CreateShaderCall(standin::SilentShader(), nullptr, 0);
    const miTag grey = standin::CreateConstantColorShader({0.5f, 0.25f, 2.0f, 1.0f});
    for (const EmptySlotCase& c : cases) {
        MaskBlock empty{};
        empty.slots[0] = {miNULLTAG, c.enabled, c.invert};
        empty.slots[1] = {grey, 1, 0};
        MaskBlock silentSlot = empty;
        silentSlot.slots[0].mask = silent;

        const uint64_t callsBefore = standin::CallCount("mi_call_shader");
        const miColor withoutShader = Shade(standin::CreateShaderCall(Mask, &empty, sizeof empty));
        EXPECT_EQ(Violations(), "") << c.what;
        // The mask itself and the grey slot; nothing for the empty one.
        EXPECT_EQ(standin::CallCount("mi_call_shader") - callsBefore, 2u) << c.what;
        const miColor withSilentShader =
            Shade(standin::CreateShaderCall(Mask, &silentSlot, sizeof silentSlot));
        EXPECT_EQ(std::memcmp(&withoutShader, &withSilentShader, sizeof withoutShader), 0)
            << c.what;
    }
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct WeightlessColourCase {
    const char* what;
    float amounts[8];
    int colour;   // the colour that takes no weight
    float value;  // what all its components hold
};

// A colour whose amount is 0 or below takes weight 0, yet 0 times an
// infinite or NaN component is NaN: one colour that takes no part, left
// unset or fed by a texture that overflows, turned the colour of every copy
// into NaN. Such a colour is now left out of the blend.
TEST_F(Findings, ColourWithoutWeightTakesNoPart) {
    const WeightlessColourCase cases[] = {
        {"no positive amount, infinite colour", {0, 0, 0, 0, 0, 0, 0, 0}, 3, kInfinity},
        {"no positive amount, NaN colour", {0, 0, -1, 0, 0, 0, 0, 0}, 0, kNaN},
        {"zero amount beside positive ones", {1, 0, 2, 0, 0, 0, 0, 0}, 1, kInfinity},
        {"negative amount beside a positive one", {1, -3, 0, 0, 0, 0, 0, 0}, 1, -kInfinity},
        {"NaN amount", {0.5f, 0, 0, 0, 0, 0, kNaN, 0}, 6, kNaN},
    };
    const miColor palette[8] = {{1, 0, 0, 1},          {0, 1, 0, 1},         {0, 0, 1, 1},
                                {1, 1, 0, 1},          {0, 1, 1, 0.5f},      {1, 0, 1, 0.25f},
                                {0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.4f, 0.6f, 0}};
    for (const WeightlessColourCase& c : cases) {
        ColorMixCall clean;
        std::memcpy(clean.colors, palette, sizeof palette);
        std::memcpy(clean.amounts, c.amounts, sizeof c.amounts);
        ColorMixCall poisoned = clean;
        poisoned.colors[c.colour] = {c.value, c.value, c.value, c.value};

        const miColor expected = Shade(standin::CreateShaderCall(ColorMix, &clean, sizeof clean));
        const miColor result =
            Shade(standin::CreateShaderCall(ColorMix, &poisoned, sizeof poisoned));
        EXPECT_EQ(std::memcmp(&result, &expected, sizeof result), 0)
            << c.what << ": (" << result.r << ", " << result.g << ", " << result.b << ", "
            << result.a << ") instead of (" << expected.r << ", " << expected.g << ", "
            << expected.b << ", " << expected.a << ")";
    }
    EXPECT_EQ(Violations(), "");
}

}  // namespace
}  // namespace fernfall::testing
