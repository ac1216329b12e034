// FernfallTexture: a colour of its own for every scattered copy.
//
// Parameters, in declaration order:
//   array color  colors             eight colours to blend (more are ignored)
//   array scalar amounts            each colour's share; 0 or less leaves it out
//   integer      seed               base seed of the random stream
//   boolean      useInstanceColor   output the instance's own colour instead
//   boolean      tintInstanceColor  with the above: tint it by the blend
//   scalar       contrast           0 blends evenly; large values let one
//                                   colour dominate each copy
//   scalar       tintPower          how strongly the blend tints
//
// Weights come from a random stream seeded with seed plus the seed offset of
// the instance's 16-byte user data (which also carries the instance colour),
// so every shading sample of one copy gets the same colour. The blend's alpha
// is 1 plus the weighted alphas: opaque colours blend to alpha 2, a value
// scenes built with this shader rely on.
//
// Caveats: a copy with no positive amount is black (alpha 1). Arrays shorter
// than eight take part with what they hold: a colour or an amount past its
// array's count leaves that colour out, exactly as an amount of 0 does, so
// the weights of the colours that are there still add up to 1; arrays of
// eight or more are read as they are. A draw of exactly 0 counts as the
// generator's smallest step, 2^-24, so that amount / draw stays finite;
// every other draw, however small, is used as drawn.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/Exports.h"
#include "frame/ParameterRule.h"
#include "host/Host.h"
#include "shaders/ShaderParameters.h"

namespace fernfall {
namespace {

constexpr int kMixedColors = 8;

// The generator's resolution: a draw of 0 is taken as its smallest step, so
// that amount / draw stays finite and the dominant colour still wins. Draws
// below it are real values of the stream and keep their own quotient.
constexpr float kSmallestDraw = 1.0f / 16777216.0f;

// Element k of an array parameter; the index is signed and formed wide so
// that no index overflows.
inline ptrdiff_t ElementIndex(int32_t index, int k) noexcept {
    return static_cast<ptrdiff_t>(index) + k;
}

// The instance component c raised to (-ln b)^power. Where that has no real
// value (b >= 1: -ln b is not positive) it takes its limit as b rises to 1:
// c^0 = 1 for a positive power, c for power 0, and for a negative power 0
// (1 when c is 1).
float TintComponent(float blended, float instance, float power) noexcept {
    if (!(blended > 0.0f) || !(instance > 0.0f)) return 0.0f;
    // A limited component of 1 stays 1 for every exponent; the formula would
    // give 1 too, except for an infinite exponent.
    if (instance >= 1.0f) return 1.0f;
    const float depth = -std::log(blended);
    if (depth > 0.0f) return std::exp(std::exp(std::log(depth) * power) * std::log(instance));
    if (power > 0.0f) return 1.0f;
    if (power == 0.0f) return instance;
    return 0.0f;
}

}  // namespace
}  // namespace fernfall

FERNFALL_EXPORT miBoolean FernfallTexture(miColor* result, miState* state, void* parameters) {
    using namespace fernfall;
    auto* block = static_cast<ColorMixParameters*>(parameters);

    const miColor* colors = EvalParameter(state, &block->colors);
    const int32_t colorsIndex = EvalValue(state, &block->colorsIndex);
    const float* amounts = EvalParameter(state, &block->amounts);
    const int32_t amountsIndex = EvalValue(state, &block->amountsIndex);
    const float contrast = EvalValue(state, &block->contrast);
    const int32_t seed = EvalValue(state, &block->seed);
    const int32_t useInstanceColor = EvalValue(state, &block->useInstanceColor);
    const int32_t tintInstanceColor = EvalValue(state, &block->tintInstanceColor);
    const float tintPower = EvalValue(state, &block->tintPower);
    // The counts bound what may be read: elements past them are not there.
    const int32_t colorsAvailable = block->colorsCount;
    const int32_t amountsAvailable = block->amountsCount;

    int32_t seedOffset = 0;
    AColor instanceColor{0.0f, 0.0f, 0.0f, 1.0f};
    miTag dataTag = miNULLTAG;
    int32_t dataSize = 0;
    const void* data = nullptr;
    if (mi::mi_query(miQ_INST_DATA, state, state->instance, &dataTag) &&
        mi::mi_query(miQ_DATA_PARAM_SIZE, state, dataTag, &dataSize) &&
        mi::mi_query(miQ_DATA_PARAM, state, dataTag, &data) &&
        dataSize == static_cast<int32_t>(sizeof(InstanceColorData)) && data != nullptr) {
        InstanceColorData instanceData;
        std::memcpy(&instanceData, data, sizeof instanceData);
        seedOffset = instanceData.seedOffset;
        instanceColor = AColor{instanceData.red, instanceData.green, instanceData.blue, 1.0f};
    }

    RandGenerator random;
    random.srand(static_cast<uint32_t>(seedOffset) + static_cast<uint32_t>(seed));
    random.Rand01();

    double weights[kMixedColors];
    float amountOf[kMixedColors];
    double largest = 0.0;
    for (int k = 0; k < kMixedColors; ++k) {
        // Every colour takes its draw, present or not, so that the stream
        // gives colour k the same value whatever the other amounts are.
        float draw = random.Rand01();
        if (draw == 0.0f) draw = kSmallestDraw;
        const bool present = k < amountsAvailable && k < colorsAvailable;
        amountOf[k] = present ? amounts[ElementIndex(amountsIndex, k)] : 0.0f;
        weights[k] = static_cast<double>(amountOf[k]) / static_cast<double>(draw);
        if (weights[k] > largest) largest = weights[k];
    }
    // The largest quotient normalises to exactly 1, and 1 raised to any
    // finite contrast is exactly 1 (log 1 is 0, exp 0 is 1): that colour's
    // pair of calls, one of the eight, gives nothing the rule does not know.
    const bool finiteContrast = std::isfinite(contrast);
    double sum = 0.0;
    for (int k = 0; k < kMixedColors; ++k) {
        if (amountOf[k] > 0.0f) {
            const double normalised = weights[k] / largest;
            weights[k] = normalised == 1.0 && finiteContrast
                             ? 1.0
                             : std::exp(std::log(normalised) * static_cast<double>(contrast));
        } else {
            weights[k] = 0.0;
        }
        sum += weights[k];
    }
    // No positive amount (or a contrast that leaves no finite weight): no
    // colour takes part, rather than 0 / 0 everywhere.
    const bool blendable = sum > 0.0 && std::isfinite(sum);

    miColor blend{0.0f, 0.0f, 0.0f, 1.0f};
    for (int k = 0; k < kMixedColors; ++k) {
        const float weight = blendable ? static_cast<float>(weights[k] / sum) : 0.0f;
        // A colour without weight takes no part: 0 times an infinite or NaN
        // component would otherwise turn the whole blend into NaN.
        if (weight == 0.0f) continue;
        const miColor& color = colors[ElementIndex(colorsIndex, k)];
        blend.r += weight * color.r;
        blend.g += weight * color.g;
        blend.b += weight * color.b;
        blend.a += weight * color.a;
    }

    if (useInstanceColor == 0) {
        *result = blend;
    } else if (tintInstanceColor == 0) {
        *result = miColor{instanceColor.r, instanceColor.g, instanceColor.b, 1.0f};
    } else {
        instanceColor.ClampMax();
        *result = miColor{TintComponent(blend.r, instanceColor.r, tintPower),
                          TintComponent(blend.g, instanceColor.g, tintPower),
                          TintComponent(blend.b, instanceColor.b, tintPower), 1.0f};
    }
    return miTRUE;
}
