// The stand-in renderer's per-thread shading state: filled from each sample
// as the renderer fills it, one per thread, and nothing allocated per sample.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "standin/renderer/StandinRenderer.h"
#include "tests/support/StandinSupport.h"

namespace {
// Replaces the program's allocation functions with counting ones and shades samples through a
// shader that records what it was given. Each ShadeSurface call runs Recorder, which copies fields
// out of the miState into tSeen, and the test then compares that copy with the sample it filled
// in. Both the allocation count and the record are thread-local, so a thread must read them
// itself, before another shading call overwrites the record.
thread_local long tAllocations = 0;
}  // namespace

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be thrown here
// as bad_alloc although memory is left.
void* operator new(std::size_t size) {
    ++tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the operators above comes from malloc, so the matching deletes, sized and array
// forms included, have to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fernfall::testing {
namespace {

// What a shader saw of the state while it ran.
struct Seen {
    const miState* state;
    miTag instance;
    miVector point, normal, dir;
    miScalar dotNd;
    bool texturesNull;
    miVector textures[2];
    miInteger thread, frame;
    bool ownRecord;  // state->shader was the running call's record
};
thread_local Seen tSeen;

// Keeps values instead of reading through the state later, since the record is inspected after the
// call has returned. When tex_list is set it reads two elements, so a sample with textures must
// supply at least two.
miBoolean Recorder(void* result, miState* state, void*) {
    Seen& s = tSeen;
    s.state = state;
    s.instance = state->instance;
    s.point = state->point;
    s.normal = state->normal;
    s.dir = state->dir;
    s.dotNd = state->dot_nd;
    s.texturesNull = state->tex_list == nullptr;
    if (state->tex_list != nullptr)
        s.textures[0] = state->tex_list[0], s.textures[1] = state->tex_list[1];
    s.thread = state->thread;
    s.frame = state->camera != nullptr ? state->camera->frame : -1;
    s.ownRecord = state->shader != nullptr;
    const miColor colour{0.25f, 0.5f, 0.75f, 1.0f};
    *static_cast<miColor*>(result) = colour;
    return miTRUE;
}

bool Same(miVector a, miVector b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

TEST(ShadingState, EachThreadFillsItsOwnStateForEverySampleAndAllocatesNothing) {
    standin::ResetRenderer();
    const miTag shader = standin::CreateShaderCall(&Recorder, nullptr, 0);
    const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
    ASSERT_NE(shader, 0u);
    // The third case passes a valid pointer with a count of 0: the shader must then see a null
    // list, as it does when the pointer itself is null.
    const miVector uv[2] = {{0.25f, 0.75f, 0}, {0.5f, 0.125f, 0}};
    const struct {
        const miVector* textures;
        uint32_t count;
    } cases[] = {{uv, 2}, {nullptr, 0}, {uv, 0}};
    for (const auto& c : cases) {
        standin::SurfaceSample sample{};
        sample.instance = instance;
        sample.shader = shader;
        sample.point = {1, 2, 3};
        sample.normal = {0, 0, 1};
        sample.dir = {0.6f, 0, -0.8f};
        sample.textures = c.textures;
        sample.textureCount = c.count;
        sample.frame = 12;
        miColor result{};
        // Read after the sample is filled and right before the call, so that the difference covers
        // the shading alone.
        const long before = tAllocations;
        ASSERT_EQ(standin::ShadeSurface(sample, &result), miTRUE);
        EXPECT_EQ(tAllocations, before) << "a sample allocates nothing";
        const Seen& s = tSeen;
        EXPECT_EQ(s.state, standin::ThreadShadingState());
        EXPECT_EQ(s.instance, instance);
        EXPECT_TRUE(Same(s.point, sample.point) && Same(s.normal, sample.normal) &&
                    Same(s.dir, sample.dir));
        // The sample has no such field set; the value is dir · normal = 0.6·0 + 0·0 + (-0.8)·1 =
        // -0.8.
        EXPECT_FLOAT_EQ(s.dotNd, -0.8f);
        EXPECT_EQ(s.frame, 12);
        EXPECT_TRUE(s.ownRecord);
        EXPECT_EQ(s.texturesNull, c.count == 0);
        if (c.count == 2) {
            EXPECT_TRUE(Same(s.textures[0], uv[0]) && Same(s.textures[1], uv[1]));
        }
        EXPECT_EQ(result.g, 0.5f);
        // The caller's record is back once the shader has returned.
        EXPECT_EQ(standin::ThreadShadingState()->shader, nullptr);
    }

    // No shader: nothing runs, nothing is written, nothing is refused.
    standin::SurfaceSample none{};
    none.instance = instance;
    miColor untouched{9, 9, 9, 9};
    EXPECT_EQ(standin::ShadeSurface(none, &untouched), miFALSE);
    EXPECT_EQ(untouched.r, 9.0f);
    EXPECT_EQ(Violations(), "");

    // Another thread shades into a state of its own.
    const miState* mine = standin::ThreadShadingState();
    // Still the number from the last case of the loop, because the sample without a shader never
    // reached Recorder.
    const miInteger myNumber = tSeen.thread;
    const miState* theirs = nullptr;
    miInteger theirNumber = myNumber;
    std::thread other([&] {
        standin::SurfaceSample sample{};
        sample.instance = instance;
        sample.shader = shader;
        miColor result{};
        standin::ShadeSurface(sample, &result);
        // Here tSeen is the new thread's own copy and ends with it, so its values are carried out
        // through the captured locals. The join below makes them visible to this thread; the
        // pointer is then compared but never followed.
        theirs = tSeen.state;
        theirNumber = tSeen.thread;
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_NE(theirNumber, myNumber);
    standin::ResetRenderer();
}

}  // namespace
}  // namespace fernfall::testing
