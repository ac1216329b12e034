// Both texture shaders on the shared table of inputs, to the bit: the same
// table is read by the build with the host's C++ ABI (msvcabi/), so all
// builds of the library give the same colours.
#include <cstdio>
#include <cstring>
#include <string>

#include "standin/renderer/StandinRenderer.h"
#include "tests/shaders/ShaderFixture.h"
#include "tests/shaders/TextureBitsTable.h"

namespace fernfall::testing {
namespace {

using texture_bits::kColorMixCases;
using texture_bits::kMaskCases;

miBoolean Mask(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}
miBoolean ColorMix(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}

// The result in the table's own spelling, so that a changed result can be
// read off the failure and, if meant, written into the table.
std::string Bits(const miColor& color) {
    uint32_t words[4];
    std::memcpy(words, &color, sizeof words);
    char text[64];
    std::snprintf(text, sizeof text, "{0x%08x, 0x%08x, 0x%08x, 0x%08x}", words[0], words[1],
                  words[2], words[3]);
    return text;
}

std::string Bits(const uint32_t (&words)[4]) {
    miColor color;
    std::memcpy(&color, words, sizeof color);
    return Bits(color);
}

using TextureBits = ShaderFixture;

TEST_F(TextureBits, MaskGivesTheTablesBits) {
    for (const auto& c : kMaskCases) {
        MaskParameters block{};
        for (int s = 0; s < 8; ++s) {
            const auto& slot = c.slots[s];
            const miTag input =
                slot.hasShader != 0
                    ? standin::CreateConstantColorShader(miColor{slot.r, slot.g, slot.b, 1})
                    : miNULLTAG;
            block.slots[s] = {input, slot.enabled, slot.invert};
        }
        const miColor result = Shade(standin::CreateShaderCall(Mask, &block, sizeof block));
        EXPECT_EQ(Bits(result), Bits(c.bits)) << c.name;
    }
    EXPECT_EQ(Violations(), "");
}

TEST_F(TextureBits, ColorMixGivesTheTablesBits) {
    for (const auto& c : kColorMixCases) {
        const texture_bits::ColorMixCall call = texture_bits::MakeColorMixCall(c);
        const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
        if (c.hasInstanceData != 0) {
            const InstanceColorData data = texture_bits::MakeInstanceData(c);
            standin::AttachUserData(instance, &data, sizeof data);
        }
        const miColor result =
            Shade(standin::CreateShaderCall(ColorMix, &call, sizeof call), instance);
        EXPECT_EQ(Bits(result), Bits(c.bits)) << c.name;
    }
    EXPECT_EQ(Violations(), "");
}

}  // namespace
}  // namespace fernfall::testing
