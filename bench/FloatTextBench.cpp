// FloatText per float against std::to_chars writing the same bytes, the
// floor it replaces in the writers: on floats of every exponent (random bit
// patterns, NaNs and infinities left out) and on numbers like a scattered
// copy's matrix (rotations and scales below 1, positions up to a few
// hundred). Both write into the same buffer, and the benchmark's check is
// that their bytes agree.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "writers/FloatText.h"

namespace fernfall::bench {
namespace {

// More floats than a branch predictor learns by heart: with a few
// thousand repeated, both sides' branches come out right every time, which
// a writer's millions of different numbers never see.
constexpr size_t kFloats = 65536;

const std::vector<float>& AnyExponent() {
    static const std::vector<float> values = [] {
        std::mt19937 random(27);
        std::vector<float> v;
        while (v.size() < kFloats) {
            const uint32_t bits = static_cast<uint32_t>(random());
            if (((bits >> 23) & 0xff) != 0xff) v.push_back(std::bit_cast<float>(bits));
        }
        return v;
    }();
    return values;
}

const std::vector<float>& MatrixNumbers() {
    static const std::vector<float> values = [] {
        std::mt19937 random(27);
        std::uniform_real_distribution<float> rotation(-1.0f, 1.0f), position(-300.0f, 300.0f);
        std::vector<float> v;
        while (v.size() < kFloats) {
            for (int i = 0; i < 12; ++i) v.push_back(rotation(random));
            for (int i = 0; i < 3; ++i) v.push_back(position(random));
            v.push_back(1.0f);
        }
        v.resize(kFloats);
        return v;
    }();
    return values;
}

char* ToChars(char* at, float value) {
    return std::to_chars(at, at + writers::kFloatTextRoom, value).ptr;
}

template <char* (*Write)(char*, float)>
void Run(benchmark::State& state, const std::vector<float>& values) {
    std::vector<char> text(values.size() * writers::kFloatTextRoom);
    for (auto _ : state) {
        char* at = text.data();
        for (const float v : values) at = Write(at, v);
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
    // The two sides must write the same text, or the ratio compares nothing.
    std::vector<char> ours(values.size() * writers::kFloatTextRoom);
    std::vector<char> theirs(ours.size());
    char* oursEnd = ours.data();
    char* theirsEnd = theirs.data();
    for (const float v : values) {
        oursEnd = writers::FloatText(oursEnd, v);
        theirsEnd = ToChars(theirsEnd, v);
    }
    if (oursEnd - ours.data() != theirsEnd - theirs.data() ||
        std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(oursEnd - ours.data())) != 0)
        state.SkipWithError("FloatText and std::to_chars wrote different text");
}

void BM_FloatText_library(benchmark::State& state) {
    Run<writers::FloatText>(state, AnyExponent());
}
void BM_FloatText_floor(benchmark::State& state) { Run<ToChars>(state, AnyExponent()); }
void BM_FloatTextMatrix_library(benchmark::State& state) {
    Run<writers::FloatText>(state, MatrixNumbers());
}
void BM_FloatTextMatrix_floor(benchmark::State& state) { Run<ToChars>(state, MatrixNumbers()); }

}  // namespace

BENCHMARK(BM_FloatText_library);
BENCHMARK(BM_FloatText_floor);
BENCHMARK(BM_FloatTextMatrix_library);
BENCHMARK(BM_FloatTextMatrix_floor);

}  // namespace fernfall::bench
