#include "tests/shaders/ShaderFixture.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local int tCounting = 0;
thread_local long tAllocations = 0;

}  // namespace

// Counting replacements of the global allocation functions: the library and
// both stand-ins allocate through these.
void* operator new(std::size_t size) {
    if (tCounting > 0) ++tAllocations;
    // malloc(0) may return null, which would be taken for exhausted memory here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fernfall::testing {

AllocationCounter::AllocationCounter() {
    ++tCounting;
    // The tally belongs to the thread and starts over with each new counter.
    tAllocations = 0;
}
AllocationCounter::~AllocationCounter() { --tCounting; }
long AllocationCounter::Count() const { return tAllocations; }

miBoolean IntegerShader(void* result, miState*, void* parameters) {
    std::memcpy(result, parameters, sizeof(int32_t));
    return miTRUE;
}

void ShaderFixture::SetUp() {
    ASSERT_NE(RendererModule(), nullptr) << platform::LastLoadError();
    standin::ResetRenderer();
    miSetModuleHandle(RendererModule());
}

void ShaderFixture::TearDown() { standin::ResetRenderer(); }

miColor ShaderFixture::Shade(miTag shader, miTag instance) {
    miState state{};
    state.instance = instance;
    // An unlikely colour, so that a result left unwritten doesn't pass for black or white.
    miColor result{-9.0f, -9.0f, -9.0f, -9.0f};
    mi_call_shader(&result, miSHADER_TEXTURE, &state, shader);
    return result;
}

}  // namespace fernfall::testing
