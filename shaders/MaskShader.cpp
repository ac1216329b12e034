// FernfallMask: multiplies up to eight masks into one.
//
// Parameters, eight slots in order, each:
//   shader  mask      the texture shader that gives this slot's colour
//   boolean enabled   off: the slot is skipped and its shader never called
//   boolean invert    on: red, green and blue become 1 minus themselves
//
// The output is the component-wise product of the enabled slots' red, green
// and blue, with alpha 1; with no slot enabled it is white. An enabled slot
// without a shader counts as white (inverted: black). Values are not
// limited to 0..1, so an inverted 1.5 contributes -0.5. The inputs' alphas
// play no part.
#include <cstddef>
#include <cstdint>

#include "frame/Exports.h"
#include "frame/ParameterRule.h"
#include "shaders/ShaderParameters.h"

FERNFALL_EXPORT miBoolean FernfallMask(miColor* result, miState* state, void* parameters) {
    using namespace fernfall;
    auto* block = static_cast<MaskParameters*>(parameters);
    float red = 1.0f;
    float green = 1.0f;
    float blue = 1.0f;
    for (MaskSlot& slot : block->slots) {
        if (EvalValue(state, &slot.enabled) == 0) continue;
        // A slot shader that writes nothing leaves white, the colour of a
        // slot that masks nothing, rather than whatever the last slot left.
        miColor slotColor{1.0f, 1.0f, 1.0f, 1.0f};
        // A slot enabled with no shader assigned holds tag 0, which the
        // renderer cannot call: like a silent shader it gives white, which
        // masks nothing, and inverted it gives black.
        const miTag slotShader = EvalValue(state, &slot.mask);
        if (slotShader != miNULLTAG) [[likely]] {
            mi::mi_call_shader(&slotColor, miSHADER_TEXTURE, state, slotShader);
        }
        if (EvalValue(state, &slot.invert) != 0) {
            slotColor.r = 1.0f - slotColor.r;
            slotColor.g = 1.0f - slotColor.g;
            slotColor.b = 1.0f - slotColor.b;
        }
        red *= slotColor.r;
        green *= slotColor.g;
        blue *= slotColor.b;
    }
    *result = miColor{red, green, blue, 1.0f};
    return miTRUE;
}
