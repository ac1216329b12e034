// A fresh stand-in scene per test, and the small helpers every test file uses.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "standin/renderer/StandinRenderer.h"

namespace fernfall::standin::testing {

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override { ResetRenderer(); }
    void TearDown() override { ResetRenderer(); }

    // A fresh renderer copy, stamped with this file.
    static char* Copy(const char* text, int line = 7) {
        return mi_mem_int_strdup("RendererTest", line, text);
    }

    // The only violation so far must come from `operation` with `index`.
    static void ExpectSingleViolation(const char* operation, long long index) {
        ASSERT_EQ(ViolationCount(), 1u);
        EXPECT_STREQ(ViolationAt(0).operation, operation);
        EXPECT_EQ(ViolationAt(0).index, index);
        EXPECT_NE(std::string(ViolationAt(0).message), "");
    }

    static void ExpectNoViolation() {
        EXPECT_EQ(ViolationCount(), 0u);
        for (size_t i = 0; i < ViolationCount(); ++i)
            ADD_FAILURE() << ViolationAt(i).operation << " [" << ViolationAt(i).index
                          << "]: " << ViolationAt(i).message;
    }

    // mi_vquery with the four fixed arguments, as the library passes them.
    static miBoolean Query(miQ_type code, miState* state, miTag tag, void* answer, ...) {
        va_list further;
        va_start(further, answer);
        const miBoolean result = mi_vquery(code, state, tag, answer, further);
        va_end(further);
        return result;
    }
};

}  // namespace fernfall::standin::testing
