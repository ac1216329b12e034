// Rendering threads shade both texture shaders at once, from a binding that
// miSetModuleHandle has just reset: every thread finds entries unresolved,
// looks the names up and stores them while the others read them. Each colour must
// be bit for bit the one a single thread computes.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "shaders/ShaderParameters.h"
#include "tests/reliability/ReliabilityFixture.h"

namespace fernfall::testing {
namespace {

using ColorMixBlock = ColorMixParameters;
struct ColorMixCall {
    ColorMixBlock block;
    miColor colors[8];
    float amounts[8];
};
using MaskBlock = MaskParameters;

miBoolean ColorMix(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}
miBoolean Mask(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}
// The 32-bit value of its block, as the value of a connected field.
miBoolean Value(void* result, miState*, void* parameters) {
    std::memcpy(result, parameters, 4);
    return miTRUE;
}

ColorMixCall MixCall(int32_t seed, float contrast, int32_t useInstanceColor, int32_t tint) {
    static const miColor palette[8] = {
        {1, 0, 0, 1},    {0, 1, 0, 1},     {0, 0, 1, 1},          {1, 1, 0, 1},
        {0, 1, 1, 0.5f}, {1, 0, 1, 0.25f}, {0.5f, 0.5f, 0.5f, 1}, {0.2f, 0.4f, 0.6f, 0}};
    ColorMixCall call{};
    std::memcpy(call.colors, palette, sizeof palette);
    for (int k = 0; k < 8; ++k) call.amounts[k] = static_cast<float>(k % 3);
    ColorMixBlock& b = call.block;
    b.colorsIndex = static_cast<int32_t>(
        (reinterpret_cast<char*>(call.colors) - reinterpret_cast<char*>(&b.colors)) / 16);
    b.amountsIndex = static_cast<int32_t>(
        (reinterpret_cast<char*>(call.amounts) - reinterpret_cast<char*>(&b.amounts)) / 4);
    b.colorsCount = 8;
    b.amountsCount = 8;
    b.seed = seed;
    b.useInstanceColor = useInstanceColor;
    b.tintInstanceColor = tint;
    b.contrast = contrast;
    b.tintPower = 1.5f;
    return call;
}

// All threads leave together, so that they meet the empty binding at once.
class StartLine {
public:
    explicit StartLine(int runners) : waiting_(runners) {}
    void Arrive() {
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

struct Sample {
    miTag shader;
    miTag instance;
};

class ColdBinding : public ReliabilityFixture {
protected:
    static miColor Shade(const Sample& sample) {
        miState state{};
        state.instance = sample.instance;
        miColor result{-9, -9, -9, -9};
        mi_call_shader(&result, miSHADER_TEXTURE, &state, sample.shader);
        return result;
    }

    // Colour mixes (one with its contrast and tint switch wired to other
    // shaders, so mi_phen_eval runs too) and masks whose slots call them,
    // each over instances with user data of their own.
    std::vector<Sample> Scene() {
        const ColorMixCall plain = MixCall(9, 3.0f, 0, 0);
        const ColorMixCall tinted = MixCall(-4, 0.5f, 1, 0);
        const miTag mix = standin::CreateShaderCall(ColorMix, &plain, sizeof plain);
        const miTag wiredMix = standin::CreateShaderCall(ColorMix, &tinted, sizeof tinted);
        const float contrast = 6.0f;
        const int32_t on = 1;
        EXPECT_TRUE(standin::ConnectParameter(wiredMix, offsetof(ColorMixBlock, contrast),
                                              standin::CreateShaderCall(Value, &contrast, 4)));
        EXPECT_TRUE(standin::ConnectParameter(wiredMix, offsetof(ColorMixBlock, tintInstanceColor),
                                              standin::CreateShaderCall(Value, &on, 4)));

        MaskBlock overMixes{};
        overMixes.slots[0] = {mix, 1, 0};
        overMixes.slots[2] = {wiredMix, 1, 1};
        overMixes.slots[5] = {standin::CreateConstantColorShader({0.5f, 0.75f, 2.0f, 1.0f}), 1, 0};
        const miTag mask = standin::CreateShaderCall(Mask, &overMixes, sizeof overMixes);
        MaskBlock wiredSwitches{};
        wiredSwitches.slots[1] = {mask, 0, 0};
        wiredSwitches.slots[3] = {mix, 1, 1};
        const miTag wiredMask =
            standin::CreateShaderCall(Mask, &wiredSwitches, sizeof wiredSwitches);
        EXPECT_TRUE(standin::ConnectParameter(wiredMask, offsetof(MaskBlock, slots[1].enabled),
                                              standin::CreateShaderCall(Value, &on, 4)));

        std::vector<Sample> samples;
        for (int32_t i = 0; i < 24; ++i) {
            const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
            const InstanceColorData data{i * 7919, 0.1f * static_cast<float>(i % 10), 0.5f, 1.5f};
            standin::AttachUserData(instance, &data, sizeof data);
            for (miTag shader : {mix, wiredMix, mask, wiredMask})
                samples.push_back({shader, instance});
        }
        return samples;
    }
};

TEST_F(ColdBinding, SixteenThreadsShadeBothTextureShadersAsOneDoes) {
    const std::vector<Sample> samples = Scene();
    // One thread, also from an empty binding.
    miSetModuleHandle(RendererModule());
    std::vector<miColor> expected;
    for (const Sample& s : samples) expected.push_back(Shade(s));
    ASSERT_EQ(Violations(), "");
    const uint64_t queriesOfOnePass = standin::QueryCount(miQ_INST_DATA);
    ASSERT_GT(queriesOfOnePass, 0u);

    constexpr int kThreads = 16;
    constexpr int kRounds = 25;
    std::atomic<int> mismatches{0};
    for (int round = 0; round < kRounds; ++round) {
        miSetModuleHandle(RendererModule());
        StartLine start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.Arrive();
                // Threads begin at different samples: some with a mask,
                // some with a colour mix.
                for (size_t n = 0; n < samples.size(); ++n) {
                    const size_t i = (n + 7 * static_cast<size_t>(t)) % samples.size();
                    const miColor c = Shade(samples[i]);
                    if (std::memcmp(&c, &expected[i], sizeof c) != 0) mismatches.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(Violations(), "");
    // Every pass asked the renderer as the first did: no call was lost to
    // an entry read while another thread filled it.
    EXPECT_EQ(standin::QueryCount(miQ_INST_DATA), queriesOfOnePass * (kRounds * kThreads + 1));
}

}  // namespace
}  // namespace fernfall::testing
