// FernfallMask: the product of the enabled slots, each optionally inverted.
#include <cstring>
#include <thread>
#include <vector>

#include "shaders/ShaderParameters.h"
#include "tests/shaders/ShaderFixture.h"

namespace fernfall::testing {
namespace {

using MaskBlock = MaskParameters;

// Adapts FernfallMask to the untyped result pointer of the functions given to CreateShaderCall.
miBoolean Mask(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}

// The switches are integers, not bools, so that a case can pass values such as -7 and 2.
struct SlotInput {
    miColor color;
    int32_t enabled;
    int32_t invert;
};

// `slots` fills the block from slot 0 up; slots that a case doesn't list stay zeroed and so
// disabled.
struct MaskCase {
    const char* what;
    std::vector<SlotInput> slots;
    miColor expected;
};

class MaskShader : public ShaderFixture {
protected:
    miTag MaskOf(const MaskBlock& block) {
        return standin::CreateShaderCall(Mask, &block, sizeof block);
    }
};

TEST_F(MaskShader, MultipliesTheEnabledSlots) {
    // The enabled slots use numbers that floats hold exactly, which is why the products can be
    // compared for equality. Inversion is 1 - x per component without clamping: 1.5, -2, 3 give
    // -0.5, 3, -2. Alpha is 1 in each result whatever the inputs carry, as the 0.3 in "one slot"
    // shows.
    const MaskCase cases[] = {
        {"no slot enabled", {{{0.2f, 0.2f, 0.2f, 1}, 0, 0}}, {1, 1, 1, 1}},
        {"one slot", {{{0.25f, 0.5f, 1, 0.3f}, 1, 0}}, {0.25f, 0.5f, 1, 1}},
        {"one slot inverted", {{{0.25f, 0.5f, 1, 0.3f}, 1, 1}}, {0.75f, 0.5f, 0, 1}},
        {"two greys",
         {{{0.5f, 0.5f, 0.5f, 1}, 1, 0}, {{0.5f, 0.5f, 0.5f, 1}, 1, 0}},
         {0.25f, 0.25f, 0.25f, 1}},
        {"two greys, one inverted",
         {{{0.5f, 0.5f, 0.5f, 1}, 1, 1}, {{0.5f, 0.5f, 0.5f, 1}, 1, 0}},
         {0.25f, 0.25f, 0.25f, 1}},
        {"a zero component wins", {{{0, 1, 2, 1}, 1, 0}, {{5, 7, 0.5f, 0}, 1, 0}}, {0, 7, 1, 1}},
        {"values outside 0..1 pass through", {{{1.5f, -2, 3, 1}, 1, 1}}, {-0.5f, 3, -2, 1}},
        {"signs multiply", {{{-2, 2, -1, 1}, 1, 0}, {{-3, -0.5f, 1, 1}, 1, 0}}, {6, -1, -1, 1}},
        {"disabled slots between enabled ones",
         {{{0.5f, 1, 1, 1}, 1, 0}, {{0, 0, 0, 1}, 0, 1}, {{1, 0.5f, 1, 1}, 1, 0}},
         {0.5f, 0.5f, 1, 1}},
        {"switches are any non-zero value", {{{0.25f, 0.5f, 1, 1}, -7, 2}}, {0.75f, 0.5f, 0, 1}},
    };
    for (const MaskCase& c : cases) {
        MaskBlock block{};
        std::vector<miTag> inputs;
        for (size_t s = 0; s < c.slots.size(); ++s) {
            inputs.push_back(standin::CreateConstantColorShader(c.slots[s].color));
            block.slots[s] = {inputs.back(), c.slots[s].enabled, c.slots[s].invert};
        }
        const miColor result = Shade(MaskOf(block));
        EXPECT_EQ(result.r, c.expected.r) << c.what;
        EXPECT_EQ(result.g, c.expected.g) << c.what;
        EXPECT_EQ(result.b, c.expected.b) << c.what;
        EXPECT_EQ(result.a, c.expected.a) << c.what;
        for (size_t s = 0; s < c.slots.size(); ++s) {
            // The counts show what the colour can't: the disabled slot between enabled ones is
            // black and inverted, a factor of 1 even if it were evaluated. An enabled slot's
            // shader must run exactly once.
            EXPECT_EQ(standin::ShaderInvocationCount(inputs[s]), c.slots[s].enabled != 0 ? 1u : 0u)
                << c.what << ", slot " << s;
        }
    }
    EXPECT_EQ(Violations(), "");
}

// RecordingShader reaches the test's vector through this pointer, as its parameter block holds
// only the id. It must be set before shading and is cleared before the vector goes out of scope.
std::vector<int32_t>* gCallOrder = nullptr;

// Appends the integer in its parameter block to the log; the white result leaves the mask's
// product as it is.
miBoolean RecordingShader(void* result, miState*, void* parameters) {
    int32_t id;
    std::memcpy(&id, parameters, sizeof id);
    gCallOrder->push_back(id);
    *static_cast<miColor*>(result) = miColor{1, 1, 1, 1};
    return miTRUE;
}

TEST_F(MaskShader, CallsEnabledSlotsInSlotOrder) {
    std::vector<int32_t> order;
    gCallOrder = &order;
    MaskBlock block{};
    for (int32_t s = 0; s < 8; ++s) {
        // Each call must hold its own value of `s`, since the loop variable is gone by the time
        // Shade runs.
        block.slots[s].mask = standin::CreateShaderCall(RecordingShader, &s, sizeof s);
        block.slots[s].enabled = s != 2 && s != 5;
    }
    Shade(MaskOf(block));
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 3, 4, 6, 7}));
    gCallOrder = nullptr;
}

TEST_F(MaskShader, SlotShaderThatWritesNothingMasksNothing) {
    MaskBlock block{};
    block.slots[0] = {standin::CreateShaderCall(standin::SilentShader(), nullptr, 0), 1, 0};
    block.slots[1] = {standin::CreateConstantColorShader({0.5f, 0.25f, 2, 1}), 1, 0};
    block.slots[2] = {standin::CreateShaderCall(standin::FailingShader(), nullptr, 0), 1, 1};
    const miColor result = Shade(MaskOf(block));
    // The silent slot counts as white; the failing, inverted one as black.
    EXPECT_EQ(result.r, 0.0f);
    EXPECT_EQ(result.g, 0.0f);
    EXPECT_EQ(result.b, 0.0f);

    // With the inverted slot out of the product, the constant's own colour must come back. This
    // shows that the silent slot's factor is 1, which the zero product above would have hidden.
    block.slots[2].enabled = 0;
    const miColor withoutFailing = Shade(MaskOf(block));
    EXPECT_EQ(withoutFailing.r, 0.5f);
    EXPECT_EQ(withoutFailing.g, 0.25f);
    EXPECT_EQ(withoutFailing.b, 2.0f);
}

TEST_F(MaskShader, EnabledSlotWithoutAShaderIsWhiteAndInvertedBlack) {
    // Both rounds run against the same renderer, so the mi_call_shader count below adds up: 2
    // after the first round, 4 after the second.
    for (int32_t invert : {0, 1}) {
        MaskBlock block{};
        block.slots[0] = {miNULLTAG, 1, invert};
        block.slots[1] = {standin::CreateConstantColorShader({0.5f, 0.25f, 2, 1}), 1, 0};
        const miColor result = Shade(MaskOf(block));
        const float scale = invert ? 0.0f : 1.0f;
        EXPECT_EQ(result.r, 0.5f * scale) << invert;
        EXPECT_EQ(result.g, 0.25f * scale) << invert;
        EXPECT_EQ(result.b, 2.0f * scale) << invert;
        EXPECT_EQ(result.a, 1.0f) << invert;
        // Tag 0 is never handed to the renderer: only the mask itself and
        // slot 1 are called.
        EXPECT_EQ(standin::CallCount("mi_call_shader"), 2u * (invert + 1)) << invert;
    }
    EXPECT_EQ(Violations(), "");
}

TEST_F(MaskShader, DisabledSlotReadsNothingElse) {
    // The disabled slot's mask and invert are wired to shaders that would
    // show any evaluation; its enabled switch is 0 in place or wired to 0.
    const int32_t off = 0;
    const int32_t on = 1;
    for (bool enabledWired : {false, true}) {
        // Resetting in each round makes the invocation and call counts below belong to that round
        // alone, so the shader calls are created anew after it.
        standin::ResetRenderer();
        const miTag wiredOff = standin::CreateShaderCall(IntegerShader, &off, sizeof off);
        const miTag maskSource = standin::CreateShaderCall(IntegerShader, &on, sizeof on);
        const miTag invertSource = standin::CreateShaderCall(IntegerShader, &on, sizeof on);
        const miTag named = standin::CreateConstantColorShader({0, 0, 0, 1});
        MaskBlock block{};
        // Wired, the switch's own word would count as on.
        block.slots[4] = {named, enabledWired ? 1 : 0, 1};
        const miTag mask = MaskOf(block);
        ASSERT_TRUE(
            standin::ConnectParameter(mask, offsetof(MaskBlock, slots[4].mask), maskSource));
        ASSERT_TRUE(
            standin::ConnectParameter(mask, offsetof(MaskBlock, slots[4].invert), invertSource));
        if (enabledWired) {
            ASSERT_TRUE(
                standin::ConnectParameter(mask, offsetof(MaskBlock, slots[4].enabled), wiredOff));
        }
        const miColor result = Shade(mask);
        EXPECT_EQ(result.r, 1.0f) << enabledWired;
        EXPECT_EQ(result.g, 1.0f) << enabledWired;
        EXPECT_EQ(result.b, 1.0f) << enabledWired;
        EXPECT_EQ(standin::ShaderInvocationCount(maskSource), 0u) << enabledWired;
        EXPECT_EQ(standin::ShaderInvocationCount(invertSource), 0u) << enabledWired;
        EXPECT_EQ(standin::ShaderInvocationCount(named), 0u) << enabledWired;
        // The one evaluation allowed is that of the wired `enabled` switch: the shader has to read
        // it first and stop at 0, leaving the wired `mask` and `invert` alone.
        EXPECT_EQ(standin::CallCount("mi_phen_eval"), enabledWired ? 1u : 0u) << enabledWired;
        EXPECT_EQ(Violations(), "");
    }
}

TEST_F(MaskShader, WiredMaskTagIsTheEvaluatedOne) {
    const miTag inPlace = standin::CreateConstantColorShader({0.5f, 0.5f, 0.5f, 1});
    const miTag wired = standin::CreateConstantColorShader({0.25f, 0.75f, 1, 1});
    // The wired shader's result is itself a tag: IntegerShader copies the 4 bytes of `wired`,
    // which then stand in for `inPlace`. The two colours differ so that the result tells which tag
    // was used.
    const miTag tagSource = standin::CreateShaderCall(IntegerShader, &wired, sizeof wired);
    MaskBlock block{};
    block.slots[2] = {inPlace, 1, 0};
    const miTag mask = MaskOf(block);
    ASSERT_TRUE(standin::ConnectParameter(mask, offsetof(MaskBlock, slots[2].mask), tagSource));
    const miColor result = Shade(mask);
    EXPECT_EQ(result.r, 0.25f);
    EXPECT_EQ(result.g, 0.75f);
    EXPECT_EQ(result.b, 1.0f);
    EXPECT_EQ(standin::ShaderInvocationCount(tagSource), 1u);
    EXPECT_EQ(standin::ShaderInvocationCount(wired), 1u);
    EXPECT_EQ(standin::ShaderInvocationCount(inPlace), 0u);
    EXPECT_EQ(Violations(), "");
}

TEST_F(MaskShader, ConnectedSwitchesAreEvaluatedThroughTheRenderer) {
    const int32_t on = 1;
    const miTag alwaysOn = standin::CreateShaderCall(IntegerShader, &on, sizeof on);
    MaskBlock block{};
    // Both switch words are 0 in place, so only the connections can turn the slot on and invert
    // it: 0.25, 0.5, 1 becomes 0.75, 0.5, 0.
    block.slots[3] = {standin::CreateConstantColorShader({0.25f, 0.5f, 1, 1}), 0, 0};
    const miTag mask = MaskOf(block);
    ASSERT_TRUE(standin::ConnectParameter(mask, offsetof(MaskBlock, slots[3].enabled), alwaysOn));
    ASSERT_TRUE(standin::ConnectParameter(mask, offsetof(MaskBlock, slots[3].invert), alwaysOn));

    const miColor result = Shade(mask);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(result.r, 0.75f);
    EXPECT_EQ(result.g, 0.5f);
    EXPECT_EQ(result.b, 0.0f);
    // Read once each, through mi_phen_eval; the seven other slots' switches
    // are unconnected and read in place.
    EXPECT_EQ(standin::ShaderInvocationCount(alwaysOn), 2u);
    EXPECT_EQ(standin::CallCount("mi_phen_eval"), 2u);
}

TEST_F(MaskShader, ManyThreadsGiveTheResultsOfOne) {
    MaskBlock block{};
    const miColor inputs[] = {{0.3f, 0.6f, 0.9f, 1}, {0.7f, 0.1f, 0.4f, 1}, {0.2f, 0.8f, 0.5f, 1}};
    // Only slot 1 is inverted. These factors are not exact in binary, so the expected colour comes
    // from a call made before the threads start, not from literals.
    for (int s = 0; s < 3; ++s)
        block.slots[s] = {standin::CreateConstantColorShader(inputs[s]), 1, s == 1};
    const miTag mask = MaskOf(block);
    const miColor expected = Shade(mask);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The lambda captures locals by reference, so the threads must be joined before the test
        // returns. Each Shade call has its own state and result; the threads share the renderer
        // and the one mask call.
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const miColor c = Shade(mask);
                // Compares bits, so a different rounding or a zero of the other sign counts as a
                // mismatch too.
                if (std::memcmp(&c, &expected, sizeof c) != 0) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(MaskShader, CallAllocatesNothing) {
    MaskBlock block{};
    for (int s = 0; s < 8; ++s)
        block.slots[s] = {standin::CreateConstantColorShader({0.5f, 0.5f, 0.5f, 1}), 1, s & 1};
    const miTag mask = MaskOf(block);
    Shade(mask);  // the binding resolves its entries on first use
    // Starts after the setup and the first call, whose allocations would otherwise be counted. It
    // sees this thread only.
    AllocationCounter counter;
    for (int i = 0; i < 100; ++i) Shade(mask);
    EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
}  // namespace fernfall::testing
