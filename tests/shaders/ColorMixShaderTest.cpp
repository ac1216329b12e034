// FernfallTexture: weights from the per-instance random stream, the blend,
// and the instance colour with and without tint.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "host/Host.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "tests/shaders/ShaderFixture.h"

namespace fernfall::testing {
namespace {

// The block as the renderer lays it out from the declaration, with room for
// the array elements after it (element j at first field + index + j).
using ColorMixBlock = ColorMixParameters;

// Elements live behind the block: colors at index 3 and on (counted from the
// first-element field at offset 8), amounts likewise.
struct ColorMixCall {
    // Stays the first member: the offset of a field in ColorMixBlock is then also its offset in
    // the whole call, which is what ConnectParameter is given.
    ColorMixBlock block;
    // Twelve elements where the blend uses eight, so tests can set counts above eight or fill the
    // rest with values that must not be read.
    miColor colorStorage[12];
    float amountStorage[12];
};

miBoolean ColorMix(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}

class ColorMixShader : public ShaderFixture {
protected:
    // A call whose colour k is colors[k] and amount k is amounts[k].
    static ColorMixCall Call(const std::vector<miColor>& colors,
                             const std::vector<float>& amounts) {
        // Zeroed first, so elements not given are 0, the seed is 0 and both instance colour
        // switches are off. Neither vector may hold more than the twelve elements of storage.
        ColorMixCall call{};
        ColorMixBlock& b = call.block;
        // Element j of colors lies at &b.colors + (index + j).
        b.colorsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(call.colorStorage) - reinterpret_cast<char*>(&b.colors)) /
            sizeof(miColor));
        // Like the colour index, this is a distance inside the struct, so it holds in every copy
        // of the whole call. For the colours it works out as 8 + 3 * 16 = 56, the byte where their
        // storage starts.
        b.amountsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(call.amountStorage) - reinterpret_cast<char*>(&b.amounts)) /
            sizeof(float));
        // The counts follow the vectors; tests of short or overlong arrays overwrite them
        // afterwards and leave the storage as it is.
        b.colorsCount = static_cast<int32_t>(colors.size());
        b.amountsCount = static_cast<int32_t>(amounts.size());
        for (size_t k = 0; k < colors.size(); ++k) call.colorStorage[k] = colors[k];
        for (size_t k = 0; k < amounts.size(); ++k) call.amountStorage[k] = amounts[k];
        b.contrast = 1.0f;
        b.tintPower = 1.0f;
        return call;
    }

    // Instance with user data of `size` bytes (16: a real InstanceColorData).
    static miTag Instance(int32_t seedOffset, miColor color, size_t size = 16) {
        // `size` is only the size attached: the 16 bytes of data are written regardless, so 12
        // cuts the last component off and 20 adds four zero bytes. It must not exceed the 32 bytes
        // of the buffer. The alpha of `color` is not stored.
        const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
        unsigned char bytes[32] = {};
        const InstanceColorData data{seedOffset, color.r, color.g, color.b};
        std::memcpy(bytes, &data, sizeof data);
        standin::AttachUserData(instance, bytes, size);
        return instance;
    }

    // Makes a new shader call each time, so a test can change the block between two calls of Mix
    // and have the change count.
    miColor Mix(const ColorMixCall& call, miTag instance = 0) {
        return Shade(standin::CreateShaderCall(ColorMix, &call, sizeof call), instance);
    }

    // The blends expected below are worked out from these entries, so changing a colour or its
    // place changes their numbers. Entries 4, 5 and 7 have an alpha below 1, which lets a
    // misplaced weight show in the alpha too.
    static const std::vector<miColor>& Palette() {
        static const std::vector<miColor> palette = {
            {1, 0, 0, 1},    {0, 1, 0, 1},     {0, 0, 1, 1},          {1, 1, 0, 1},
            {0, 1, 1, 0.5f}, {1, 0, 1, 0.25f}, {0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.4f, 0.6f, 0}};
        return palette;
    }
};

// The only positive quotient is divided by itself, and 1 raised to any of these contrasts is 1, so
// neither the draw nor the contrast can matter. The result is colour 4, and the negative amount at
// index 6 counts as none.
TEST_F(ColorMixShader, OnePositiveAmountTakesAllTheWeight) {
    for (float contrast : {0.0f, 1.0f, 7.5f}) {
        for (int32_t seed : {0, 1, 99}) {
            ColorMixCall call = Call(Palette(), {0, 0, 0, 0, 2.5f, 0, -1, 0});
            call.block.contrast = contrast;
            call.block.seed = seed;
            const miColor c = Mix(call);
            EXPECT_FLOAT_EQ(c.r, 0);
            EXPECT_FLOAT_EQ(c.g, 1);
            EXPECT_FLOAT_EQ(c.b, 1);
            EXPECT_FLOAT_EQ(c.a, 1.5f);  // 1 plus the colour's alpha
        }
    }
}

// Any positive quotient to the power 0 is 1, so 5 and 0.001 weigh the same. Red comes from colours
// 0 and 3, green from 1 and 3, which gives 2/3 each; alpha is 1 plus three thirds.
TEST_F(ColorMixShader, ContrastZeroWeighsPositiveAmountsEvenly) {
    for (int32_t seed : {3, 4, 5}) {
        ColorMixCall call = Call(Palette(), {1, 5, 0, 0.001f, -2, 0, 0, 0});
        call.block.contrast = 0;
        call.block.seed = seed;
        const miColor c = Mix(call);
        // Colours 0, 1 and 3 at one third each.
        EXPECT_NEAR(c.r, 2.0f / 3, 1e-6);
        EXPECT_NEAR(c.g, 2.0f / 3, 1e-6);
        EXPECT_NEAR(c.b, 0.0f, 1e-6);
        EXPECT_NEAR(c.a, 2.0f, 1e-6);
    }
}

TEST_F(ColorMixShader, WeightsFollowTheInstancesRandomStream) {
    // With amounts 1 and 1 the weights are the draws' reciprocals raised to
    // the contrast, normalised: read the same stream independently.
    for (float contrast : {1.0f, 2.0f}) {
        ColorMixCall call = Call(Palette(), {1, 1, 0, 0, 0, 0, 0, 0});
        call.block.seed = 40;
        call.block.contrast = contrast;
        const miColor c = Mix(call, Instance(2, {0, 0, 0, 1}));

        RandGenerator stream;
        // The block's seed 40 plus the instance's offset 2.
        stream.srand(42);
        // The first draw of the stream is thrown away; colour k uses the one at position k + 1.
        // Without this line q0 and q1 would be one draw early.
        stream.Rand01();
        const double q0 = 1.0 / stream.Rand01();
        const double q1 = 1.0 / stream.Rand01();
        // The shader divides by the largest quotient before raising to the contrast. That factor
        // cancels in the ratio, so it is left out here.
        const double w0 =
            std::pow(q0, contrast) / (std::pow(q0, contrast) + std::pow(q1, contrast));
        EXPECT_NEAR(c.r, w0, 1e-6) << contrast;
        EXPECT_NEAR(c.g, 1 - w0, 1e-6) << contrast;
        EXPECT_NEAR(c.r + c.g, 1.0, 1e-6);
        EXPECT_NEAR(c.a, 2.0, 1e-6);
    }
}

// Clears the scripted draws in TearDown, which also runs when an ASSERT leaves the test early;
// otherwise the script would still be in force for later tests that expect the seeded stream.
class ScriptedColorMix : public ColorMixShader {
protected:
    void TearDown() override {
        standin::ScriptRandomDraws(nullptr, 0);
        ColorMixShader::TearDown();
    }
};

// Colour 0 is pure red and colour 1 pure green, so the two weights can be read straight from the
// red and green of the mix.
struct ContrastCase {
    float contrast;
    float weight0;
    float weight1;
};

TEST_F(ScriptedColorMix, WorkedWeightsForTwoEqualAmounts) {
    // The first draw is discarded; colours 0 and 1 draw 0.5 and 0.25, so
    // their quotients are 2 and 4, normalised 0.5 and 1.
    const float draws[] = {0.9f, 0.5f, 0.25f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f};
    // Set once for all three cases, so each call has to see the draws from the discarded one on.
    ASSERT_TRUE(standin::ScriptRandomDraws(draws, std::size(draws)));
    // From the normalised 0.5 and 1: contrast 1 gives 0.5 / 1.5 and 1 / 1.5, contrast 2 gives 0.25
    // / 1.25 and 1 / 1.25, and contrast 0 makes both 1 and so one half each.
    const ContrastCase cases[] = {{1, 1.0f / 3, 2.0f / 3}, {2, 0.2f, 0.8f}, {0, 0.5f, 0.5f}};
    for (const ContrastCase& c : cases) {
        ColorMixCall call = Call(Palette(), {1, 1, 0, 0, 0, 0, 0, 0});
        call.block.contrast = c.contrast;
        const miColor mix = Mix(call);
        EXPECT_NEAR(mix.r, c.weight0, 1e-6) << "contrast " << c.contrast;
        EXPECT_NEAR(mix.g, c.weight1, 1e-6) << "contrast " << c.contrast;
        EXPECT_NEAR(mix.b, 0.0f, 1e-6) << "contrast " << c.contrast;
        EXPECT_NEAR(mix.a, 2.0f, 1e-6) << "contrast " << c.contrast;
    }
}

// Steps 4 to 8 done literally, a log/exp pair for every positive amount, to
// hold the shader's shortcuts to the bit: the largest quotient, and any tie
// with it, normalises to exactly 1.
miColor ReferenceBlend(const float (&draws)[9], const float (&amounts)[8], float contrast,
                       const std::vector<miColor>& colors) {
    double q[8];
    // Starting at 0 keeps the quotient of a negative amount from ever becoming the divisor. The
    // draws after the first must not be 0 here, as this reference does not replace them.
    double largest = 0;
    for (int k = 0; k < 8; ++k) {
        q[k] = double(amounts[k]) / double(draws[k + 1]);
        if (q[k] > largest) largest = q[k];
    }
    double sum = 0;
    for (int k = 0; k < 8; ++k) {
        // The test on the amount comes first, so the log is never taken of 0 or a negative
        // quotient. The largest quotient gives log(1) = 0 and so exactly 1 for any finite
        // contrast. With a negative contrast smaller quotients gain: a ratio of 0.5 at -2 becomes
        // 4.
        q[k] = amounts[k] > 0 ? std::exp(std::log(q[k] / largest) * double(contrast)) : 0.0;
        sum += q[k];
    }
    // An infinite contrast turns the largest entry into 0 * infinity, which is NaN, and the sum
    // with it. Every weight is then 0 and the blend stays black with alpha 1.
    const bool blendable = sum > 0 && std::isfinite(sum);
    miColor blend{0, 0, 0, 1};
    for (int k = 0; k < 8; ++k) {
        // The division is done in double and rounded to float before it meets the colour. Rounding
        // at another point could change the last bit, which the comparison would catch.
        const float w = blendable ? float(q[k] / sum) : 0.0f;
        if (w == 0) continue;
        blend.r += w * colors[size_t(k)].r;
        blend.g += w * colors[size_t(k)].g;
        blend.b += w * colors[size_t(k)].b;
        blend.a += w * colors[size_t(k)].a;
    }
    return blend;
}

TEST_F(ScriptedColorMix, BlendIsTheFormulasToTheBit) {
    struct Case {
        const char* name;
        float draws[9];
        float amounts[8];
    };
    // In the tie, colours 1 and 3 both reach 1 / 0.25 = 4. In the last case the smallest draw used
    // is 0.1, giving 0.5 / 0.1 = 5, but the amount 8 wins with 8 / 0.9, about 8.9, despite having
    // the largest draw.
    const Case cases[] = {
        {"distinct",
         {0.9f, 0.5f, 0.25f, 0.7f, 0.61f, 0.33f, 0.8f, 0.12f, 0.47f},
         {1, 2, 0.5f, 1, 3, 1, 0.25f, 1}},
        {"tie for the largest",
         {0.9f, 0.5f, 0.25f, 0.5f, 0.25f, 0.9f, 0.8f, 0.12f, 0.47f},
         {1, 1, 1, 1, 0, 2, -1, 0.24f}},
        {"largest amount not drawn smallest",
         {0.2f, 0.9f, 0.1f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},
         {8, 0.5f, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        // Beside ordinary contrasts these cover a negative one, which favours the small quotients,
        // 0, which evens them out, and infinity, which leaves no usable sum.
        for (float contrast : {0.3f, 1.0f, 1.5f, -2.0f, 0.0f, INFINITY}) {
            ASSERT_TRUE(standin::ScriptRandomDraws(c.draws, std::size(c.draws)));
            ColorMixCall call =
                Call(Palette(), std::vector<float>(std::begin(c.amounts), std::end(c.amounts)));
            call.block.contrast = contrast;
            const miColor mix = Mix(call);
            const miColor want = ReferenceBlend(c.draws, c.amounts, contrast, Palette());
            // Compares bytes, so even a zero of the other sign counts as a difference.
            EXPECT_EQ(std::memcmp(&mix, &want, sizeof mix), 0)
                << c.name << ", contrast " << contrast << ": " << mix.r << " " << mix.g << " "
                << mix.b << " " << mix.a << " against " << want.r << " " << want.g << " " << want.b
                << " " << want.a;
        }
    }
}

TEST_F(ScriptedColorMix, OnlyADrawOfExactlyZeroIsReplaced) {
    // Colours 0 and 1 with amount 1, contrast 1: their weights are the
    // reciprocals of their draws, normalised. A draw of 0 counts as 2^-24;
    // any other draw, however small, keeps its own quotient.
    struct Case {
        float draw0;
        float draw1;
        double weight0;
    };
    // 2^-24, the value that stands in for a draw of 0.
    const float step = 1.0f / 16777216.0f;
    // Two zeros' worth of step tie at one half. Against 2 * step the quotients are 2^24 and 2^23,
    // so 2/3. A draw of step / 4 gives 2^26 against 2^24, so 4/5, whether the other draw is step
    // or a replaced 0. If small draws were raised to step as well, the 0.8 cases would come out as
    // 0.5.
    const Case cases[] = {
        {0.0f, step, 0.5},     {0.0f, 2 * step, 2.0 / 3}, {step / 4, step, 0.8},
        {step / 4, 0.0f, 0.8}, {0x1p-100f, 0.5f, 1.0},
    };
    for (const Case& c : cases) {
        const float draws[] = {0.3f, c.draw0, c.draw1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        ASSERT_TRUE(standin::ScriptRandomDraws(draws, std::size(draws)));
        const miColor mix = Mix(Call(Palette(), {1, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_NEAR(mix.r, c.weight0, 1e-6) << c.draw0 << " " << c.draw1;
        EXPECT_NEAR(mix.g, 1 - c.weight0, 1e-6) << c.draw0 << " " << c.draw1;
        EXPECT_NEAR(mix.a, 2.0f, 1e-6) << c.draw0 << " " << c.draw1;
    }
    // A draw of 0 with amount 0 takes no weight and makes nothing NaN.
    const float draws[] = {0.3f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_TRUE(standin::ScriptRandomDraws(draws, std::size(draws)));
    // Colour 1 has amount 0 and draw 0, a plain 0 / 0. Colour 0 also draws 0, but its amount 1
    // gives 2^24 against 2 for colour 2; at contrast 8 that ratio leaves colour 2 nothing that
    // shows.
    ColorMixCall call = Call(Palette(), {1, 0, 1, 0, 0, 0, 0, 0});
    call.block.contrast = 8;
    const miColor mix = Mix(call);
    EXPECT_NEAR(mix.r, 1.0f, 1e-6);
    EXPECT_NEAR(mix.g, 0.0f, 1e-6);
    EXPECT_NEAR(mix.b, 0.0f, 1e-6);
    EXPECT_NEAR(mix.a, 2.0f, 1e-6);
}

TEST_F(ColorMixShader, SameSeedSameColourOtherOffsetOtherBlend) {
    ColorMixCall call = Call(Palette(), {1, 1, 1, 1, 1, 1, 1, 1});
    call.block.seed = 11;
    const miColor first = Mix(call, Instance(5, {0, 0, 0, 1}));
    // Only the colour in the user data differs. With useInstanceColor off it must not reach the
    // result, while the offset beside it still feeds the seed.
    const miColor again = Mix(call, Instance(5, {9, 9, 9, 1}));
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
    int differing = 0;
    for (int32_t offset = 6; offset < 16; ++offset) {
        const miColor other = Mix(call, Instance(offset, {0, 0, 0, 1}));
        differing += std::memcmp(&first, &other, sizeof first) != 0;
    }
    // Each of the ten other offsets has to change at least one bit of the blend.
    EXPECT_EQ(differing, 10);
    // seed + offset is what seeds the stream, wrapping as 32 bits.
    call.block.seed = INT32_MAX;
    // INT32_MAX + (INT32_MIN + 12) is -1 + 12 = 11, the same seed as 11 + 0 below.
    const miColor wrapped = Mix(call, Instance(INT32_MIN + 12, {0, 0, 0, 1}));
    call.block.seed = 11;
    const miColor plain = Mix(call, Instance(0, {0, 0, 0, 1}));
    EXPECT_EQ(std::memcmp(&wrapped, &plain, sizeof plain), 0);
}

TEST_F(ColorMixShader, NoPositiveAmountIsBlack) {
    // Covers zeros, negatives including -0, and an amount count of 0. No weight can be formed in
    // any of them, and the exact comparisons would fail on a NaN from dividing by an empty sum.
    for (const std::vector<float>& amounts :
         {std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0},
          std::vector<float>{-1, 0, -3, 0, 0, 0, 0, -0.0f}, std::vector<float>{}}) {
        const miColor c = Mix(Call(Palette(), amounts));
        EXPECT_EQ(c.r, 0.0f);
        EXPECT_EQ(c.g, 0.0f);
        EXPECT_EQ(c.b, 0.0f);
        EXPECT_EQ(c.a, 1.0f);
    }
}

TEST_F(ColorMixShader, ShortArraysReadNothingPastTheirCount) {
    // Amounts all 1 and contrast 0: the colours that are there, in both
    // arrays, share the weight evenly; one missing from either array takes
    // none. The storage behind the counts is poisoned so a read would show.
    struct Case {
        int32_t colors;
        int32_t amounts;
    };
    // With 3 colours and 2 amounts, two are present at one half each: red 0.5, green 0.5, alpha 2.
    // Where one count is 0 nothing is present, the loop below does not run and black with alpha 1
    // is expected.
    const Case cases[] = {{3, 2}, {2, 3}, {1, 8}, {8, 1}, {5, 8}, {0, 8}, {8, 0}};
    for (const Case& c : cases) {
        ColorMixCall call = Call(Palette(), std::vector<float>(8, 1.0f));
        call.block.colorsCount = c.colors;
        call.block.amountsCount = c.amounts;
        // A NaN colour spoils any sum it enters. A stray amount of 1e30 weighs 1 at contrast 0
        // like the others, so it would thin out the shares: thirds instead of halves for 3 colours
        // and 2 amounts.
        for (int k = c.colors; k < 12; ++k) call.colorStorage[k] = {NAN, NAN, NAN, NAN};
        for (int k = c.amounts; k < 12; ++k) call.amountStorage[k] = 1e30f;
        call.block.contrast = 0;
        const int present = std::min(c.colors, c.amounts);
        miColor want{0, 0, 0, 1};
        for (int k = 0; k < present; ++k) {
            const float w = 1.0f / static_cast<float>(present);
            want.r += w * Palette()[size_t(k)].r;
            want.g += w * Palette()[size_t(k)].g;
            want.b += w * Palette()[size_t(k)].b;
            want.a += w * Palette()[size_t(k)].a;
        }
        const miColor mix = Mix(call);
        EXPECT_NEAR(mix.r, want.r, 1e-6) << c.colors << " colours, " << c.amounts << " amounts";
        EXPECT_NEAR(mix.g, want.g, 1e-6) << c.colors << " colours, " << c.amounts << " amounts";
        EXPECT_NEAR(mix.b, want.b, 1e-6) << c.colors << " colours, " << c.amounts << " amounts";
        EXPECT_NEAR(mix.a, want.a, 1e-6) << c.colors << " colours, " << c.amounts << " amounts";
    }
}

TEST_F(ColorMixShader, ArraysOfEightOrMoreAreReadAsTheyAre) {
    ColorMixCall call = Call(Palette(), {1, 2, 3, 4, 5, 6, 7, 8});
    call.block.contrast = 2.5f;
    call.block.seed = 77;
    const miColor eight = Mix(call);
    // INT32_MAX is far beyond the twelve elements stored, so the shader has to stop at eight
    // whatever the count says. An index computed from the count would leave the storage.
    for (int32_t count : {9, 12, INT32_MAX}) {
        call.block.colorsCount = count;
        call.block.amountsCount = count;
        const miColor more = Mix(call);
        EXPECT_EQ(std::memcmp(&more, &eight, sizeof more), 0) << count;
    }
}

TEST_F(ColorMixShader, UserDataOfAnotherSizeIsIgnored) {
    ColorMixCall call = Call(Palette(), {1, 1, 1, 1, 1, 1, 1, 1});
    call.block.seed = 3;
    // An instance without user data, so the seed is the block's 3 alone. Had the wrongly sized
    // data been used, its offset would make the seed 80.
    const miColor plain = Mix(call, standin::CreateCarrierInstance(0, 0, 0));
    for (size_t size : {12u, 20u, 0u}) {
        const miColor c = Mix(call, Instance(77, {0.5f, 0.5f, 0.5f, 1}, size));
        EXPECT_EQ(std::memcmp(&c, &plain, sizeof c), 0) << size;
    }
    call.block.useInstanceColor = 1;
    for (size_t size : {12u, 20u}) {
        const miTag instance = Instance(77, {0.5f, 0.5f, 0.5f, 1}, size);
        // The query counters run on through the test, so each call is measured as a difference
        // from the values just before it.
        const uint64_t before[] = {standin::QueryCount(miQ_INST_DATA),
                                   standin::QueryCount(miQ_DATA_PARAM_SIZE),
                                   standin::QueryCount(miQ_DATA_PARAM)};
        const miColor c = Mix(call, instance);
        // All three are asked before the size is compared.
        EXPECT_EQ(standin::QueryCount(miQ_INST_DATA) - before[0], 1u) << size;
        EXPECT_EQ(standin::QueryCount(miQ_DATA_PARAM_SIZE) - before[1], 1u) << size;
        EXPECT_EQ(standin::QueryCount(miQ_DATA_PARAM) - before[2], 1u) << size;
        // The instance colour is switched on but none was accepted, so its default of black with
        // alpha 1 comes out instead of the blend.
        EXPECT_EQ(c.r, 0.0f);
        EXPECT_EQ(c.g, 0.0f);
        EXPECT_EQ(c.b, 0.0f);
        EXPECT_EQ(c.a, 1.0f);
    }
    // No user data at all: the chain stops at the first query.
    const uint64_t sizeQueries = standin::QueryCount(miQ_DATA_PARAM_SIZE);
    Mix(call, standin::CreateCarrierInstance(0, 0, 0));
    EXPECT_EQ(standin::QueryCount(miQ_DATA_PARAM_SIZE), sizeQueries);
}

TEST_F(ColorMixShader, FailedQueryEndsTheChain) {
    ColorMixCall call = Call(Palette(), {1, 1, 1, 1, 1, 1, 1, 1});
    call.block.useInstanceColor = 1;
    const miTag instance = Instance(5, {0.5f, 0.25f, 0.125f, 1});
    const miColor found = Mix(call, instance);
    // Shows that the chain works when nothing fails; without this the black results below could
    // have another cause.
    EXPECT_EQ(found.r, 0.5f);
    struct ChainCase {
        miQ_type failing;
        uint64_t sizeQueries;  // asked after the failure point or not
        uint64_t blockQueries;
    };
    // A query that fails still counts as asked, so the failing one is included:
    // miQ_DATA_PARAM_SIZE failing means one size query and no block query.
    const ChainCase cases[] = {
        {miQ_INST_DATA, 0, 0}, {miQ_DATA_PARAM_SIZE, 1, 0}, {miQ_DATA_PARAM, 1, 1}};
    for (const ChainCase& c : cases) {
        // Starts the counts at 0 and lifts the failure set by the case before, as the second case
        // needs miQ_INST_DATA to succeed. The instance and the shader call are made again after
        // it.
        standin::ResetRenderer();
        const miTag again = Instance(5, {0.5f, 0.25f, 0.125f, 1});
        const miTag mix = standin::CreateShaderCall(ColorMix, &call, sizeof call);
        ASSERT_TRUE(standin::FailQuery(c.failing, true));
        const miColor result = Shade(mix, again);
        EXPECT_EQ(standin::QueryCount(miQ_INST_DATA), 1u) << c.failing;
        EXPECT_EQ(standin::QueryCount(miQ_DATA_PARAM_SIZE), c.sizeQueries) << c.failing;
        EXPECT_EQ(standin::QueryCount(miQ_DATA_PARAM), c.blockQueries) << c.failing;
        // The defaults: instance colour black, alpha 1.
        EXPECT_EQ(result.r, 0.0f) << c.failing;
        EXPECT_EQ(result.g, 0.0f) << c.failing;
        EXPECT_EQ(result.a, 1.0f) << c.failing;
    }
}

TEST_F(ColorMixShader, InstanceColourWithoutTintIsNotLimited) {
    ColorMixCall call = Call(Palette(), {1, 0, 0, 0, 0, 0, 0, 0});
    call.block.useInstanceColor = 1;
    // The blend would be pure red with alpha 2. None of it shows: without tint the instance colour
    // is the result, with values above 1 and below 0 passed through and alpha 1.
    const miColor c = Mix(call, Instance(0, {2.5f, -1, 0.25f, 1}));
    EXPECT_EQ(c.r, 2.5f);
    EXPECT_EQ(c.g, -1.0f);
    EXPECT_EQ(c.b, 0.25f);
    EXPECT_EQ(c.a, 1.0f);
}

// One case of the tint for a single component. A tolerance of 0 asks for exactly the expected
// value, used where a limit is returned and not a computed power.
struct TintCase {
    float blended;
    float instance;
    float power;
    float expected;
    float tolerance;
};

TEST_F(ColorMixShader, TintRaisesTheInstanceColourByTheBlend) {
    // -ln(1/e) is 1, and 1 to any power stays 1, so at this blend the instance component comes
    // back unchanged.
    const float e = 1.0f / std::exp(1.0f);
    // The result is instance ^ ((-ln blend) ^ power). For blend 0.5 and instance 0.5 the exponent
    // is 0.6931 and the result 0.6185; power 2 lowers the exponent to 0.4805 and gives 0.7167.
    const TintCase cases[] = {
        {0.5f, 0.5f, 1, 0.6185f, 1e-3f},
        {0.9f, 0.5f, 1, 0.9296f, 1e-3f},
        {0.1f, 0.5f, 1, 0.2028f, 1e-3f},
        {e, 0.5f, 1, 0.5f, 1e-5f},
        {0.5f, 0.5f, 2, 0.7167f, 1e-3f},
        {0.3f, 0.7f, 0.6f, 0.6712f, 1e-3f},
        {0.05f, 0.15f, 1.5f, 0.0001f, 1e-4f},
        {0.77f, 0.9f, -1.25f, 0.5690f, 1e-3f},
        {0.999f, 0.01f, 0.5f, 0.8644f, 1e-3f},
        // An instance component above 1 is limited to 1 first, and 1 stays 1.
        {0.5f, 3.0f, 1, 1.0f, 0},
        {0.2f, 1.0f, 5, 1.0f, 0},
        // A blended component of exactly 1: the exponent is 0.
        {1.0f, 0.3f, 1, 1.0f, 0},
        {1.0f, 0.3f, 2.5f, 1.0f, 0},
        // Zero or below, blended or instance: 0.
        {0.0f, 0.5f, 1, 0.0f, 0},
        {-0.5f, 0.5f, 1, 0.0f, 0},
        {0.5f, 0.0f, 1, 0.0f, 0},
        {0.5f, -2.0f, 1, 0.0f, 0},
        // Where the formula has no real value it takes its limit as the
        // blend rises to 1: above 1 acts as 1; power 0 keeps the component;
        // a negative power darkens it to 0.
        {1.5f, 0.3f, 1, 1.0f, 0},
        {1.0f, 0.3f, 0, 0.3f, 0},
        {1.2f, 0.3f, 0, 0.3f, 0},
        {1.0f, 0.3f, -1, 0.0f, 0},
        {1.0f, 1.0f, -1, 1.0f, 0},
    };
    for (const TintCase& c : cases) {
        // One positive amount: the blend is that colour itself.
        ColorMixCall call = Call({{c.blended, c.blended, c.blended, 1}}, {1});
        call.block.useInstanceColor = 1;
        call.block.tintInstanceColor = 1;
        call.block.tintPower = c.power;
        const miColor result = Mix(call, Instance(0, {c.instance, c.instance, c.instance, 1}));
        EXPECT_NEAR(result.r, c.expected, c.tolerance)
            << "blend " << c.blended << " instance " << c.instance << " power " << c.power;
        // Strictly between 0 and 1 both logs in the formula are defined. Outside that range the
        // limits in the table apply and there is no formula value to compare with.
        if (c.blended > 0 && c.blended < 1 && c.instance > 0 && c.instance < 1) {
            // Where the formula has a value, it is the single-precision one.
            const float exact =
                std::exp(std::exp(std::log(-std::log(c.blended)) * c.power) * std::log(c.instance));
            EXPECT_EQ(std::memcmp(&result.r, &exact, sizeof exact), 0)
                << "blend " << c.blended << " instance " << c.instance << " power " << c.power
                << ": " << result.r << " against " << exact;
        }
        EXPECT_TRUE(std::isfinite(result.g));
        // All three components get the same inputs, so they must agree exactly; a NaN would fail
        // here too, as it equals nothing.
        EXPECT_EQ(result.b, result.r);
        EXPECT_EQ(result.a, 1.0f);
    }
}

TEST_F(ColorMixShader, ConnectedParametersAreEvaluatedThroughTheRenderer) {
    ColorMixCall call = Call(Palette(), {1, 1, 1, 1, 1, 1, 1, 1});
    call.block.seed = 1234;
    const miColor expected = Mix(call);

    // The block now holds a different seed, so the expected colour can only come about if the
    // value of the connected shader is used.
    call.block.seed = 0;
    const miTag mix = standin::CreateShaderCall(ColorMix, &call, sizeof call);
    const int32_t seed = 1234;
    const miTag seedShader = standin::CreateShaderCall(IntegerShader, &seed, sizeof seed);
    ASSERT_TRUE(standin::ConnectParameter(mix, offsetof(ColorMixBlock, seed), seedShader));
    const miColor connected = Shade(mix);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(std::memcmp(&connected, &expected, sizeof expected), 0);
    // The seed is evaluated once per call, not each time it is needed.
    EXPECT_EQ(standin::ShaderInvocationCount(seedShader), 1u);
}

struct WiredArrayCase {
    size_t colors;   // colours given, each one wired through a shader
    size_t amounts;  // amounts given, the even ones wired
};

// Arrays wired through shaders are evaluated as the declaration lays them
// out, as long as their counts say: the shader reads its colours and amounts
// from what the renderer hands back, never past it (held under ASan, where a
// read past the last element is a read past the allocation).
TEST_F(ColorMixShader, WiredArraysAreReadWithinTheirCounts) {
    // The declaration has to be loaded before DescribeShaderCall can refer to FernfallTexture by
    // name.
    ASSERT_EQ(standin::ParseDeclarationFile(FERNFALL_SOURCE_DIR "/frame/FernfallMental.mi").ok, 1);
    const WiredArrayCase cases[] = {{8, 8}, {3, 5}, {6, 2}};
    const std::vector<float> amounts = {1, 0.5f, 2, 0.25f, 1, 3, 0.75f, 1.5f};
    int described = 0;
    for (const WiredArrayCase& c : cases) {
        const std::vector<miColor> colors(Palette().begin(), Palette().begin() + c.colors);
        ColorMixCall call = Call(colors, {amounts.begin(), amounts.begin() + c.amounts});
        call.block.seed = 77;
        call.block.contrast = 2;
        // The reference is shaded with the real values in the block and nothing wired, before the
        // copy below has them replaced.
        const miColor expected = Mix(call);

        // The block holds other values where the elements are wired.
        ColorMixCall wired = call;
        for (size_t k = 0; k < c.colors; ++k) wired.colorStorage[k] = {9, 9, 9, 9};
        // Odd amounts keep their value in the block, so wired and plain elements are mixed within
        // one array. A -4 read in place of the wired value would drop that colour from the blend.
        for (size_t k = 0; k < c.amounts; k += 2) wired.amountStorage[k] = -4;
        const miTag mix = standin::CreateShaderCall(ColorMix, &wired, sizeof wired);
        ASSERT_TRUE(standin::DescribeShaderCall(mix, "FernfallTexture",
                                                ("mix" + std::to_string(++described)).c_str()));
        std::vector<miTag> sources;
        // Offsets in the whole call, since the elements lie behind the block and not in it.
        const size_t colorsAt = offsetof(ColorMixCall, colorStorage);
        const size_t amountsAt = offsetof(ColorMixCall, amountStorage);
        for (size_t k = 0; k < c.colors; ++k) {
            sources.push_back(standin::CreateConstantColorShader(colors[k]));
            ASSERT_TRUE(
                standin::ConnectParameter(mix, colorsAt + k * sizeof(miColor), sources.back()));
        }
        for (size_t k = 0; k < c.amounts; k += 2) {
            // The amount travels in the red component, the first float of the colour result; the
            // other three are not part of it.
            sources.push_back(standin::CreateConstantColorShader({amounts[k], 0, 0, 0}));
            ASSERT_TRUE(
                standin::ConnectParameter(mix, amountsAt + k * sizeof(float), sources.back()));
        }
        // The parameters themselves are wired: their first-element fields.
        const miTag whole = standin::CreateConstantColorShader({5, 5, 5, 5});
        ASSERT_TRUE(standin::ConnectParameter(mix, offsetof(ColorMixBlock, colors), whole));
        ASSERT_TRUE(standin::ConnectParameter(mix, offsetof(ColorMixBlock, amounts), whole));

        const miColor shaded = Shade(mix);
        EXPECT_EQ(Violations(), "") << c.colors << " " << c.amounts;
        EXPECT_EQ(std::memcmp(&shaded, &expected, sizeof expected), 0)
            << c.colors << " " << c.amounts << ": " << shaded.r << " " << expected.r;
        // Holds for elements without a partner too: with 6 colours and 2 amounts, colours 2 to 5
        // take no weight but are still evaluated once each.
        for (miTag source : sources) EXPECT_EQ(standin::ShaderInvocationCount(source), 1u);
        // Its field lies before the elements (index 3 and on): not one of them.
        EXPECT_EQ(standin::ShaderInvocationCount(whole), 0u);
    }
}

// FieldRecorder has a fixed signature with no room for a target, so it finds the list here. It
// must point to a live vector whenever a recorder can run.
std::vector<int32_t>* gReads = nullptr;

// Records which field was evaluated and answers 0.
miBoolean FieldRecorder(void* result, miState*, void* parameters) {
    int32_t field;
    std::memcpy(&field, parameters, sizeof field);
    gReads->push_back(field);
    // Clears a whole colour, as one recorder serves colour and scalar fields alike. The result
    // buffer must therefore have 16 bytes even for a scalar.
    std::memset(result, 0, 16);
    return miTRUE;
}

TEST_F(ColorMixShader, ParametersAreReadInTheirOrder) {
    std::vector<int32_t> reads;
    gReads = &reads;
    ColorMixCall call = Call({}, {});  // counts 0: no element is read
    const miTag mix = standin::CreateShaderCall(ColorMix, &call, sizeof call);
    // Wired in a different order from the one expected below, contrast after seed for example, so
    // the recorded order cannot simply be the order of connecting. The two counts are left unwired
    // and do not show up in the list.
    const size_t fields[] = {offsetof(ColorMixBlock, colorsIndex),
                             offsetof(ColorMixBlock, colors),
                             offsetof(ColorMixBlock, amountsIndex),
                             offsetof(ColorMixBlock, amounts),
                             offsetof(ColorMixBlock, seed),
                             offsetof(ColorMixBlock, useInstanceColor),
                             offsetof(ColorMixBlock, tintInstanceColor),
                             offsetof(ColorMixBlock, contrast),
                             offsetof(ColorMixBlock, tintPower)};
    for (size_t offset : fields) {
        // Each recorder's parameter is the offset of the field it is wired to, so the recorded
        // numbers name the fields.
        const int32_t id = static_cast<int32_t>(offset);
        ASSERT_TRUE(standin::ConnectParameter(
            mix, offset, standin::CreateShaderCall(FieldRecorder, &id, sizeof id)));
    }
    Shade(mix);
    // The first-element field is read before its index. Every switch answers 0 here, yet
    // tintInstanceColor and tintPower are still in the list: they are read whether or not the
    // instance colour is used.
    const std::vector<int32_t> expected = {
        offsetof(ColorMixBlock, colors),           offsetof(ColorMixBlock, colorsIndex),
        offsetof(ColorMixBlock, amounts),          offsetof(ColorMixBlock, amountsIndex),
        offsetof(ColorMixBlock, contrast),         offsetof(ColorMixBlock, seed),
        offsetof(ColorMixBlock, useInstanceColor), offsetof(ColorMixBlock, tintInstanceColor),
        offsetof(ColorMixBlock, tintPower)};
    EXPECT_EQ(reads, expected);
    // `reads` is about to go out of scope, and the global must not keep pointing to it.
    gReads = nullptr;
}

TEST_F(ColorMixShader, ThreadsGiveBitIdenticalColours) {
    ColorMixCall call = Call(Palette(), {1, 2, 3, 4, 5, 6, 7, 8});
    call.block.seed = 9;
    call.block.contrast = 3;
    const miTag mix = standin::CreateShaderCall(ColorMix, &call, sizeof call);
    std::vector<miTag> instances;
    std::vector<miColor> expected;
    // The expected colours are shaded on this thread alone before any other starts. The spacing of
    // 7919 gives each instance its own seed.
    for (int32_t i = 0; i < 32; ++i) {
        instances.push_back(Instance(i * 7919, {0, 0, 0, 1}));
        expected.push_back(Shade(mix, instances.back()));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Thread t starts at instance t, so threads at the same round work on different
                // instances through one shared shader call. In 200 rounds each thread passes over
                // all 32 at least six times; state kept between calls would mix up their streams.
                const size_t i = static_cast<size_t>((round + t) % 32);
                const miColor c = Shade(mix, instances[i]);
                if (std::memcmp(&c, &expected[i], sizeof c) != 0) ++mismatches;
            }
        });
    }
    // The threads use this function's locals by reference, so all must be done before the count is
    // read and those locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ColorMixShader, CallAllocatesNothing) {
    ColorMixCall call = Call(Palette(), {1, 2, 3, 4, 5, 6, 7, 8});
    // Both switches on, so the counted calls also go through the user data queries and the tint.
    call.block.useInstanceColor = 1;
    call.block.tintInstanceColor = 1;
    const miTag mix = standin::CreateShaderCall(ColorMix, &call, sizeof call);
    const miTag instance = Instance(3, {0.5f, 0.6f, 0.7f, 1});
    // One call ahead of the counter, so anything set up once on first use is not counted against
    // the calls that follow.
    Shade(mix, instance);
    AllocationCounter counter;
    for (int i = 0; i < 100; ++i) Shade(mix, instance);
    EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
}  // namespace fernfall::testing
