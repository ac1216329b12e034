// The rendering threads' shading states. Each thread fills its own state for
// every sample, as the renderer does; the texture coordinates live beside the
// state, so a sample allocates nothing.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "standin/renderer/StandinRenderer.h"

namespace {

std::atomic<miInteger> gNextThreadNumber{0};

struct ThreadShading {
    miState state{};
    miCamera camera{};
    miVector textures[fernfall::standin::kShadingTextureSpaces]{};

    ThreadShading() noexcept {
        state.camera = &camera;
        // The renderer numbers its threads; shaders may keep per-thread data by it.
        state.thread = gNextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    }
};

thread_local ThreadShading tShading;

}  // namespace

namespace fernfall::standin {

miBoolean ShadeSurface(const SurfaceSample& sample, miColor* result) noexcept {
    if (sample.shader == miNULLTAG) return miFALSE;
    ThreadShading& t = tShading;
    miState& state = t.state;
    t.camera.frame = sample.frame;
    state.shader = nullptr;
    state.instance = sample.instance;
    state.point = sample.point;
    state.normal = sample.normal;
    state.dir = sample.dir;
    state.dot_nd = sample.normal.x * sample.dir.x + sample.normal.y * sample.dir.y +
                   sample.normal.z * sample.dir.z;
    const uint32_t spaces =
        sample.textures != nullptr ? std::min(sample.textureCount, kShadingTextureSpaces) : 0;
    if (spaces != 0) std::memcpy(t.textures, sample.textures, spaces * sizeof(miVector));
    state.tex_list = spaces != 0 ? t.textures : nullptr;
    state.parent = nullptr;
    state.user = nullptr;
    state.user_size = 0;
    return mi_call_shader(result, miSHADER_TEXTURE, &state, sample.shader);
}

const miState* ThreadShadingState() noexcept { return &tShading.state; }

}  // namespace fernfall::standin
