// Texture shaders run as the renderer runs them: a shader call in the
// stand-in renderer's database, called through mi_call_shader so that the
// state's shader record is the shader's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "frame/Exports.h"
#include "frame/platform/Platform.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/support/StandinSupport.h"

namespace fernfall::testing {

// Heap allocations made on this thread while a counter is alive.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    long Count() const;
};

// A texture shader that writes the 32-bit integer of its parameter block
// into the result, for wiring switches to.
miBoolean IntegerShader(void* result, miState* state, void* parameters);

class ShaderFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the shader call `shader` with a fresh state of instance `instance`.
    miColor Shade(miTag shader, miTag instance = 0);
};

}  // namespace fernfall::testing
