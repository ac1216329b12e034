// The texture shaders per shading sample, called as the renderer calls them:
// the state's shader is the shader's own call record and the parameters are
// that record's block.
//
// FernfallTexture against the work it cannot do without: its instance's user
// data through three queries, a generator seeded and drawn nine times, and
// eight log/exp pairs. FernfallMask with eight enabled slots of constant
// colour shaders against the eight mi_call_shader calls of those slots.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdarg>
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
    }
    ~ColorMixScene() { standin::ResetRenderer(); }

    miColor CallLibrary() {
        miColor result;
        FernfallTexture(&result, &call_.state, call_.Parameters());
        return result;
    }

    double CallFloor() {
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
    }
    ~MaskScene() { standin::ResetRenderer(); }

    miColor CallLibrary() {
        miColor result;
        FernfallMask(&result, &call_.state, call_.Parameters());
        return result;
    }

    void CallFloor() {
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
    RunSamples(state, [&] { return scene.CallFloor(); });
}

void BM_Mask_library(benchmark::State& state) {
    MaskScene scene;
    RunSamples(state, [&] { return scene.CallLibrary(); });
}

void BM_Mask_floor(benchmark::State& state) {
    MaskScene scene;
    RunSamples(state, [&] {
        scene.CallFloor();
        return 0;
    });
}

BENCHMARK(BM_ColorMix_library);
BENCHMARK(BM_ColorMix_floor);
BENCHMARK(BM_Mask_library);
BENCHMARK(BM_Mask_floor);

}  // namespace
}  // namespace fernfall::bench
