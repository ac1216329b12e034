// The texture shaders per shading sample, called as the renderer calls them:
// the state's shader is the shader's own call record and the parameters are
// that record's block.
//
// Each shader against its floor: the same renderer and host calls and the
// reads and arithmetic its algorithm prescribes, written out plainly inline
// and giving the same colour to the bit (checked before timing). For
// FernfallTexture: nine fields through the evaluation rule, the instance's
// user data through three queries, a generator seeded and drawn nine times,
// eight quotients, their maximum, seven log/exp pairs (the largest quotient
// normalises to exactly 1, whose power needs none), the weights' sum and
// divisions, the blend. For FernfallMask: each slot's three fields through
// the evaluation rule, eight mi_call_shader calls, the inversions and the
// product. The calls alone (the floors before the prescribed arithmetic was
// counted in) stay as information rows, so the cost of that work shows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "bench/BenchSupport.h"
#include "host/Host.h"
#include "shaders/ShaderParameters.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::bench {
namespace {

// The colour mix's block as the renderer lays it out, with the array
// elements after it (element j at the first-element field + index + j).
using ColorMixBlock = ColorMixParameters;

struct ColorMixCall {
    ColorMixBlock block;
    miColor colorStorage[8];
    float amountStorage[8];
};

using MaskBlock = MaskParameters;

miBoolean ColorMixShader(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}
miBoolean MaskShader(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}

using VQuery = miBoolean (*)(miQ_type, miState*, miTag, void*, va_list);
using CallShader = miBoolean (*)(miColor*, miShader_type, miState*, miTag);
using PhenEval = void* (*)(miState*, void*);

// The evaluation rule, as plainly as it reads: the field in place unless the
// call has connections and the field's word is neither 0 nor -2.
template <class T>
const T* RuleAddress(PhenEval phenEval, miState* state, const T* field) {
    const miFunction* shader = state->shader;
    if (shader->has_connections == 1) {
        uint32_t word;
        std::memcpy(&word, reinterpret_cast<const char*>(field) + shader->ghost_offs, 4);
        if (((word + 2u) & 0xFFFFFFFDu) != 0u)
            return static_cast<const T*>(phenEval(state, const_cast<T*>(field)));
    }
    return field;
}

template <class T>
T RuleValue(PhenEval phenEval, miState* state, const T* field) {
    T value;
    std::memcpy(&value, RuleAddress(phenEval, state, field), sizeof value);
    return value;
}

bool SameBits(const miColor& a, const miColor& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The renderer's query takes its further arguments as a va_list; a caller
// with none makes one here, as the library's own wrapper does.
miBoolean Query(VQuery vquery, miQ_type code, miState* state, miTag tag, void* answer, ...) {
    va_list further;
    va_start(further, answer);
    const miBoolean found = vquery(code, state, tag, answer, further);
    va_end(further);
    return found;
}

// A shader call in the stand-in renderer and a state whose current shader
// is that call's record.
struct ShadedCall {
    miTag tag = miNULLTAG;
    miFunction* record = nullptr;
    miState state{};

    void Bind(miTag call, miTag instance) {
        tag = call;
        record = static_cast<miFunction*>(RendererExport<void* (*)(miTag)>("mi_db_access")(call));
        state = miState{};
        state.shader = record;
        state.instance = instance;
    }
    void* Parameters() const { return record->parameters; }
};

class ColorMixScene {
public:
    ColorMixScene() {
        standin::ResetRenderer();
        HandRendererToLibrary();
        instance_ = standin::CreateCarrierInstance(0, 0, 0);
        const InstanceColorData data{17, 0.3f, 0.6f, 0.9f};
        standin::AttachUserData(instance_, &data, sizeof data);

        ColorMixCall call{};
        ColorMixBlock& b = call.block;
        b.colorsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(call.colorStorage) - reinterpret_cast<char*>(&b.colors)) /
            static_cast<ptrdiff_t>(sizeof(miColor)));
        b.amountsIndex = static_cast<int32_t>(
            (reinterpret_cast<char*>(call.amountStorage) - reinterpret_cast<char*>(&b.amounts)) /
            static_cast<ptrdiff_t>(sizeof(float)));
        b.colorsCount = 8;
        b.amountsCount = 8;
        for (int k = 0; k < 8; ++k) {
            call.colorStorage[k] = miColor{0.1f * static_cast<float>(k), 0.5f,
                                           1.0f - 0.1f * static_cast<float>(k), 1.0f};
            call.amountStorage[k] = 0.5f + 0.25f * static_cast<float>(k);
        }
        b.seed = 1234;
        // Every amount positive and a contrast other than 0 and 1: all eight
        // weights take their log/exp pair.
        b.contrast = 1.5f;
        b.tintPower = 1.0f;
        call_.Bind(standin::CreateShaderCall(ColorMixShader, &call, sizeof call), instance_);
        block_ = static_cast<const ColorMixBlock*>(call_.Parameters());
        vquery_ = RendererExport<VQuery>("mi_vquery");
        phenEval_ = RendererExport<PhenEval>("mi_phen_eval");
    }
    ~ColorMixScene() { standin::ResetRenderer(); }

    bool FloorGivesTheLibrarysColour() { return SameBits(CallLibrary(), CallFloor()); }

    miColor CallLibrary() {
        miColor result;
        FernfallTexture(&result, &call_.state, call_.Parameters());
        return result;
    }

    // Steps 1 to 10 as they read, but for the one log/exp pair whose answer
    // is known: the largest quotient divided by itself is exactly 1, and 1 to
    // the scene's finite contrast is exactly 1.
    miColor CallFloor() {
        miState* state = &call_.state;
        const ColorMixBlock* b = block_;
        const miColor* colors = RuleAddress(phenEval_, state, &b->colors);
        const int32_t colorsIndex = RuleValue(phenEval_, state, &b->colorsIndex);
        const float* amounts = RuleAddress(phenEval_, state, &b->amounts);
        const int32_t amountsIndex = RuleValue(phenEval_, state, &b->amountsIndex);
        const float contrast = RuleValue(phenEval_, state, &b->contrast);
        const int32_t seed = RuleValue(phenEval_, state, &b->seed);
        const int32_t useInstanceColor = RuleValue(phenEval_, state, &b->useInstanceColor);
        const int32_t tintInstanceColor = RuleValue(phenEval_, state, &b->tintInstanceColor);
        const float tintPower = RuleValue(phenEval_, state, &b->tintPower);

        int32_t seedOffset = 0;
        AColor instance{0.0f, 0.0f, 0.0f, 1.0f};
        miTag dataTag = miNULLTAG;
        int32_t size = 0;
        const void* data = nullptr;
        if (Query(vquery_, miQ_INST_DATA, state, state->instance, &dataTag) &&
            Query(vquery_, miQ_DATA_PARAM_SIZE, state, dataTag, &size) &&
            Query(vquery_, miQ_DATA_PARAM, state, dataTag, &data) && size == 16) {
            InstanceColorData d;
            std::memcpy(&d, data, sizeof d);
            seedOffset = d.seedOffset;
            instance = AColor{d.red, d.green, d.blue, 1.0f};
        }

        RandGenerator random;
        random.srand(static_cast<uint32_t>(seedOffset) + static_cast<uint32_t>(seed));
        random.Rand01();
        double q[8];
        double largest = 0.0;
        for (int k = 0; k < 8; ++k) {
            const float draw = random.Rand01();
            q[k] = static_cast<double>(amounts[amountsIndex + k]) / static_cast<double>(draw);
            if (q[k] > largest) largest = q[k];
        }
        for (int k = 0; k < 8; ++k) q[k] /= largest;
        double w[8];
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
            if (!(amounts[amountsIndex + k] > 0.0f))
                w[k] = 0.0;
            else if (q[k] == 1.0)
                w[k] = 1.0;
            else
                w[k] = std::exp(std::log(q[k]) * static_cast<double>(contrast));
            sum += w[k];
        }
        for (int k = 0; k < 8; ++k) w[k] /= sum;
        miColor blend{0.0f, 0.0f, 0.0f, 1.0f};
        for (int k = 0; k < 8; ++k) {
            const float weight = static_cast<float>(w[k]);
            const miColor& c = colors[colorsIndex + k];
            blend.r += weight * c.r;
            blend.g += weight * c.g;
            blend.b += weight * c.b;
            blend.a += weight * c.a;
        }
        if (useInstanceColor == 0) return blend;
        if (tintInstanceColor == 0) return miColor{instance.r, instance.g, instance.b, 1.0f};
        instance.ClampMax();
        const auto tint = [&](float b, float c) {
            return b > 0.0f && c > 0.0f
                       ? std::exp(std::exp(std::log(-std::log(b)) * tintPower) * std::log(c))
                       : 0.0f;
        };
        return miColor{tint(blend.r, instance.r), tint(blend.g, instance.g),
                       tint(blend.b, instance.b), 1.0f};
    }

    // The renderer and host calls alone: three queries, nine draws and a
    // log/exp pair per draw.
    double CallCallsOnly() {
        miState* state = &call_.state;
        miTag dataTag = miNULLTAG;
        int32_t size = 0;
        const void* data = nullptr;
        Query(vquery_, miQ_INST_DATA, state, state->instance, &dataTag);
        Query(vquery_, miQ_DATA_PARAM_SIZE, state, dataTag, &size);
        Query(vquery_, miQ_DATA_PARAM, state, dataTag, &data);
        int32_t seedOffset;
        std::memcpy(&seedOffset, data, sizeof seedOffset);

        RandGenerator random;
        random.srand(static_cast<uint32_t>(seedOffset) + static_cast<uint32_t>(block_->seed));
        random.Rand01();
        const double contrast = block_->contrast;
        double sum = 0.0;
        for (int k = 0; k < 8; ++k) {
            const double draw = random.Rand01();
            sum += std::exp(std::log(draw) * contrast);
        }
        return sum;
    }

private:
    miTag instance_ = miNULLTAG;
    ShadedCall call_;
    const ColorMixBlock* block_ = nullptr;
    VQuery vquery_ = nullptr;
    PhenEval phenEval_ = nullptr;
};

class MaskScene {
public:
    MaskScene() {
        standin::ResetRenderer();
        HandRendererToLibrary();
        MaskBlock block{};
        for (int s = 0; s < 8; ++s) {
            const float v = 0.5f + 0.05f * static_cast<float>(s);
            slots_[s] = standin::CreateConstantColorShader(miColor{v, v, 1.0f - v, 1.0f});
            block.slots[s] = MaskSlot{slots_[s], 1, s % 2};
        }
        call_.Bind(standin::CreateShaderCall(MaskShader, &block, sizeof block), miNULLTAG);
        callShader_ = RendererExport<CallShader>("mi_call_shader");
        phenEval_ = RendererExport<PhenEval>("mi_phen_eval");
    }
    ~MaskScene() { standin::ResetRenderer(); }

    bool FloorGivesTheLibrarysColour() { return SameBits(CallLibrary(), CallFloor()); }

    miColor CallLibrary() {
        miColor result;
        FernfallMask(&result, &call_.state, call_.Parameters());
        return result;
    }

    // Steps 1 to 3 as they read.
    miColor CallFloor() {
        miState* state = &call_.state;
        const auto* block = static_cast<const MaskBlock*>(call_.Parameters());
        float red = 1.0f, green = 1.0f, blue = 1.0f;
        for (const MaskSlot& slot : block->slots) {
            if (RuleValue(phenEval_, state, &slot.enabled) == 0) continue;
            miColor color{1.0f, 1.0f, 1.0f, 1.0f};
            callShader_(&color, miSHADER_TEXTURE, state, RuleValue(phenEval_, state, &slot.mask));
            if (RuleValue(phenEval_, state, &slot.invert) != 0) {
                color.r = 1.0f - color.r;
                color.g = 1.0f - color.g;
                color.b = 1.0f - color.b;
            }
            red *= color.r;
            green *= color.g;
            blue *= color.b;
        }
        return miColor{red, green, blue, 1.0f};
    }

    // The eight mi_call_shader calls alone.
    void CallCallsOnly() {
        for (miTag slot : slots_) {
            miColor color;
            callShader_(&color, miSHADER_TEXTURE, &call_.state, slot);
            benchmark::DoNotOptimize(color);
        }
    }

private:
    miTag slots_[8] = {};
    ShadedCall call_;
    CallShader callShader_ = nullptr;
    PhenEval phenEval_ = nullptr;
};

template <class Call>
void RunSamples(benchmark::State& state, Call call) {
    AllocationCounter allocations;
    allocations.Start();
    for (auto _ : state) {
        auto value = call();
        benchmark::DoNotOptimize(value);
    }
    allocations.Stop();
    if (standin::ViolationCount() != 0) state.SkipWithError(standin::ViolationAt(0).message);
    state.SetItemsProcessed(state.iterations());
    ReportAllocations(state, "allocs_per_call", static_cast<double>(allocations.Total()),
                      static_cast<double>(state.iterations()));
}

void BM_ColorMix_library(benchmark::State& state) {
    ColorMixScene scene;
    RunSamples(state, [&] { return scene.CallLibrary(); });
}

void BM_ColorMix_floor(benchmark::State& state) {
    ColorMixScene scene;
    if (!scene.FloorGivesTheLibrarysColour())
        return state.SkipWithError("the floor's colour is not the library's");
    RunSamples(state, [&] { return scene.CallFloor(); });
}

void BM_ColorMix_callsOnly(benchmark::State& state) {
    ColorMixScene scene;
    RunSamples(state, [&] { return scene.CallCallsOnly(); });
}

void BM_Mask_library(benchmark::State& state) {
    MaskScene scene;
    RunSamples(state, [&] { return scene.CallLibrary(); });
}

void BM_Mask_floor(benchmark::State& state) {
    MaskScene scene;
    if (!scene.FloorGivesTheLibrarysColour())
        return state.SkipWithError("the floor's colour is not the library's");
    RunSamples(state, [&] { return scene.CallFloor(); });
}

void BM_Mask_callsOnly(benchmark::State& state) {
    MaskScene scene;
    RunSamples(state, [&] {
        scene.CallCallsOnly();
        return 0;
    });
}

BENCHMARK(BM_ColorMix_library);
BENCHMARK(BM_ColorMix_floor);
BENCHMARK(BM_ColorMix_callsOnly);
BENCHMARK(BM_Mask_library);
BENCHMARK(BM_Mask_floor);
BENCHMARK(BM_Mask_callsOnly);

}  // namespace
}  // namespace fernfall::bench
