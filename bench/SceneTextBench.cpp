// The scene-text writer per instance, against the floor of formatting the
// same numbers with std::to_chars into a buffer.
//
// The database holds what a scatter leaves behind: one polygon object under
// a named material, made before the geometry, and many instances of the
// object, each with both matrices and 16 bytes of user data, in one result
// group. The writer's side writes the whole scene text into a stream that
// only counts bytes; the floor reads each instance through the same
// inspection calls, formats its 32 matrix numbers with std::to_chars and its
// user data as the 32 hex digits the text holds into a buffer, handed to the
// same stream. Everything the writer adds (keywords, names, item and data
// references, the checks of names and groups) is what the ratio shows.
//
// The writer formats on every thread it may run on and the floor on one.
// Timing the calling thread alone would leave out the writer's work on the
// others, and the whole process's CPU time would count what idle workers
// spin: so the writer runs with one thread allowed, timed by the process's
// CPU time (its name-finding thread included), and the ratio is work
// against work.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>

#include "shaders/ShaderParameters.h"
#include "standin/renderer/StandinRenderer.h"
#include "writers/Chunks.h"
#include "writers/SceneText.h"

#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
#include <tbb/global_control.h>
#endif

namespace fernfall::bench {
namespace {

constexpr int64_t kInstances = 200000;

// Bytes go nowhere; only their number is kept.
class CountingBuffer : public std::streambuf {
public:
    int64_t bytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += n;
        return n;
    }
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) ++bytes;
        return traits_type::not_eof(c);
    }
};

char* Copy(const char* text) { return mi_mem_int_strdup("SceneTextBench", 1, text); }

// The scene, built through the renderer's operations unless the database
// holds it already (other benchmarks of the process reset the renderer).
bool BuildScene() {
    if (standin::InstanceCount() == static_cast<size_t>(kInstances) &&
        standin::ObjectCount() == 1 && standin::ResultGroupCount() == 1)
        return true;
    {
        standin::ResetRenderer();
        const miTag material = standin::CreateMaterial("bark");
        if (material == 0) return false;
        mi_api_object_begin(nullptr);
        mi_api_basis_list_clear();
        mi_api_object_group_begin(0.0);
        const miVector corners[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        for (const miVector& v : corners) mi_api_vector_xyz_add(&v);
        for (int i = 0; i < 3; ++i) mi_api_vertex_add(i);
        mi_api_poly_begin_tag(1, material);
        for (int i = 0; i < 3; ++i) mi_api_poly_index_add(i);
        mi_api_poly_end();
        mi_api_object_group_end();
        const miTag object = mi_api_object_end();
        if (object == 0) return false;

        std::mt19937 random(7);
        std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), place(-500.0f, 500.0f),
            size(0.5f, 1.5f);
        miTag group = 0;
        char name[32];
        for (int64_t i = 0; i < kInstances; ++i) {
            std::memcpy(name, "Intance ", 8);
            *std::to_chars(name + 8, name + 31, i).ptr = '\0';
            miInstance* instance = mi_api_instance_begin(Copy(name));
            if (instance == nullptr) return false;
            const float a = angle(random), s = size(random);
            float* m = instance->tf.local_to_global;
            m[0] = s * std::cos(a);
            m[1] = s * std::sin(a);
            m[4] = -m[1];
            m[5] = m[0];
            m[10] = s;
            m[12] = place(random);
            m[13] = place(random);
            m[14] = 0.0f;
            mi_matrix_invert(instance->tf.global_to_local, instance->tf.local_to_global);
            const miTag tag = mi_api_instance_end(nullptr, object, 0);
            if (tag == 0 || !mi_geoshader_add_result(&group, tag)) return false;
            const InstanceColorData data{static_cast<int32_t>(i), 0.2f, 0.5f, place(random)};
            if (standin::AttachUserData(tag, &data, sizeof data) == 0) return false;
        }
        return standin::ViolationCount() == 0;
    }
}

void BM_SceneText_library(benchmark::State& state) {
    if (!BuildScene()) return state.SkipWithError("the scene could not be built");
    const writers::SceneTextOptions options;
#ifndef FERNFALL_CHUNKS_ON_ONE_THREAD
    const tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
#endif
    int64_t bytes = 0;
    for (auto _ : state) {
        CountingBuffer sink;
        std::ostream out(&sink);
        std::string error;
        if (!writers::WriteSceneText(out, options, &error))
            return state.SkipWithError(error.c_str());
        bytes = sink.bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
    state.counters["bytes_per_instance"] = static_cast<double>(bytes) / kInstances;
}

void BM_SceneText_floor(benchmark::State& state) {
    if (!BuildScene()) return state.SkipWithError("the scene could not be built");
    constexpr size_t kBuffer = 1 << 20;
    static constexpr char kHex[] = "0123456789abcdef";
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    int64_t bytes = 0;
    for (auto _ : state) {
        CountingBuffer sink;
        std::ostream out(&sink);
        char* p = buffer.get();
        const size_t count = standin::InstanceCount();
        for (size_t i = 0; i < count; ++i) {
            if (static_cast<size_t>(p - buffer.get()) > kBuffer - 2048) {
                out.write(buffer.get(), p - buffer.get());
                p = buffer.get();
            }
            const standin::InstanceInfo instance = standin::InstanceAt(i);
            const miInstance& r = *instance.record;
            for (const float* matrix : {r.tf.global_to_local, r.tf.local_to_global})
                for (int k = 0; k < 16; ++k) {
                    p = std::to_chars(p, p + 32, matrix[k]).ptr;
                    *p++ = ' ';
                }
            const standin::UserDataInfo data = standin::UserDataWithTag(r.userdata);
            if (data.size != sizeof(InstanceColorData))
                return state.SkipWithError("an instance lost its user data");
            const auto* held = static_cast<const unsigned char*>(data.bytes);
            for (uint32_t k = 0; k < data.size; ++k) {
                *p++ = kHex[held[k] >> 4];
                *p++ = kHex[held[k] & 15];
            }
            *p++ = '\n';
        }
        out.write(buffer.get(), p - buffer.get());
        bytes = sink.bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
    state.counters["bytes_per_instance"] = static_cast<double>(bytes) / kInstances;
}

BENCHMARK(BM_SceneText_library)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneText_floor)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fernfall::bench
