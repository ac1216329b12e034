// The renderer binding's cycle: lookup on first call, reuse after, a new
// handle re-resolves everything, and the two messages on stderr.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "frame/Exports.h"
#include "frame/RendererBinding.h"
#include "frame/platform/Platform.h"

namespace fernfall {
namespace {

using platform::ModuleHandle;

std::string ModulePath(const char* name) {
    return std::string(FERNFALL_BIN_DIR) + "/" + name + platform::SharedLibrarySuffix();
}

ModuleHandle FullRenderer() {
    static ModuleHandle module =
        platform::LoadModule(ModulePath("FernfallStandinRenderer").c_str());
    return module;
}

// Exports only some operations (mi_matrix_ident among them, mi_matrix_invert
// not), so a second handle and a failed lookup can both be shown.
ModuleHandle PartialRenderer() {
    static ModuleHandle module =
        platform::LoadModule(ModulePath("FernfallStandinRendererPartial").c_str());
    return module;
}

void* Entry(RendererOp op) { return ResolvedRendererOp(op); }

std::string HandleText(ModuleHandle handle) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(handle));
    return text;
}

// Wine's msvcrt writes stderr in text mode; compare lines, not line ends.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(FullRenderer(), nullptr) << platform::LastLoadError();
        ASSERT_NE(PartialRenderer(), nullptr) << platform::LastLoadError();
    }
    void TearDown() override { miSetModuleHandle(nullptr); }
};

TEST_F(BindingTest, SetModuleHandleClearsEveryEntry) {
    miSetModuleHandle(FullRenderer());
    // Every entry resolved first, so that a handle that put back only some
    // of them would show.
    for (size_t op = 0; op < kRendererOpCount; ++op) {
        ASSERT_NE(ResolveRendererOp(static_cast<RendererOp>(op)), nullptr)
            << RendererOpName(static_cast<RendererOp>(op));
        ASSERT_NE(Entry(static_cast<RendererOp>(op)), nullptr)
            << RendererOpName(static_cast<RendererOp>(op));
    }
    miSetModuleHandle(FullRenderer());
    for (size_t op = 0; op < kRendererOpCount; ++op) {
        EXPECT_EQ(Entry(static_cast<RendererOp>(op)), nullptr)
            << RendererOpName(static_cast<RendererOp>(op));
    }
}

TEST_F(BindingTest, FirstCallResolvesAndLaterCallsReuseTheEntry) {
    miSetModuleHandle(FullRenderer());
    EXPECT_EQ(Entry(RendererOp::mi_matrix_ident), nullptr);
    miMatrix matrix{};
    mi::mi_matrix_ident(matrix);
    EXPECT_EQ(matrix[0], 1.0f);
    EXPECT_EQ(matrix[1], 0.0f);
    EXPECT_EQ(matrix[15], 1.0f);
    void* const resolved = Entry(RendererOp::mi_matrix_ident);
    EXPECT_EQ(resolved, platform::FindExport(FullRenderer(), "mi_matrix_ident"));

    // Swap the handle underneath without clearing: a second call that looked
    // the name up again would now find the partial module's address.
    gRendererBinding.moduleHandle.store(PartialRenderer());
    mi::mi_matrix_ident(matrix);
    EXPECT_EQ(Entry(RendererOp::mi_matrix_ident), resolved);
}

TEST_F(BindingTest, SecondHandleResolvesThroughTheSecondModule) {
    miSetModuleHandle(FullRenderer());
    miMatrix matrix;
    mi::mi_matrix_ident(matrix);
    void* const first = Entry(RendererOp::mi_matrix_ident);

    miSetModuleHandle(PartialRenderer());
    mi::mi_matrix_ident(matrix);
    void* const second = Entry(RendererOp::mi_matrix_ident);
    EXPECT_EQ(second, platform::FindExport(PartialRenderer(), "mi_matrix_ident"));
    EXPECT_NE(second, first);
}

TEST_F(BindingTest, NullHandleWritesBothMessagesAndReturnsTheZeroValue) {
    miSetModuleHandle(nullptr);
    miMatrix destination{}, source{};
    testing::internal::CaptureStderr();
    const miBoolean inverted = mi::mi_matrix_invert(destination, source);
    const std::string written = WithoutCarriageReturns(testing::internal::GetCapturedStderr());
    EXPECT_EQ(inverted, miFALSE);
    EXPECT_EQ(written,
              "DYNLOAD: dl_handle null\n"
              "dlsym failed on \"mi_matrix_invert\" (handle: 0x0000000000000000, error: 6)\n");
}

TEST_F(BindingTest, FailedLookupIsRepeatedWithItsMessageOnEveryCall) {
    miSetModuleHandle(PartialRenderer());
    const std::string message =
        "dlsym failed on \"mi_api_instance_end\" (handle: " + HandleText(PartialRenderer()) +
        ", error: 127)\n";
    for (int call = 0; call < 3; ++call) {
        testing::internal::CaptureStderr();
        // Calling through the null entry would crash; the zero tag comes back.
        const miTag tag = mi::mi_api_instance_end(nullptr, 7, 0);
        EXPECT_EQ(tag, miNULLTAG);
        EXPECT_EQ(WithoutCarriageReturns(testing::internal::GetCapturedStderr()), message);
        EXPECT_EQ(Entry(RendererOp::mi_api_instance_end), nullptr);
    }
}

TEST_F(BindingTest, PointerResultOfAFailedLookupIsNull) {
    miSetModuleHandle(PartialRenderer());
    testing::internal::CaptureStderr();
    EXPECT_EQ(mi::mi_db_access(1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"mi_db_access\""), std::string::npos);
}

TEST_F(BindingTest, SuccessfulCallsWriteNothing) {
    miSetModuleHandle(FullRenderer());
    testing::internal::CaptureStderr();
    miMatrix matrix;
    mi::mi_matrix_ident(matrix);
    mi::mi_matrix_ident(matrix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(BindingTest, VersionFunctionsAnswerOneBeforeAnyHandleAndAfter) {
    for (ModuleHandle handle : {ModuleHandle{nullptr}, FullRenderer(), PartialRenderer()}) {
        miSetModuleHandle(handle);
        testing::internal::CaptureStderr();
        EXPECT_EQ(FernfallMental_version(), 1);
        EXPECT_EQ(FernfallTexture_version(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Nothing of the binding is touched.
        for (size_t op = 0; op < kRendererOpCount; ++op)
            EXPECT_EQ(Entry(static_cast<RendererOp>(op)), nullptr);
    }
}

TEST(OperationNames, AreTheRenderersOwn) {
    EXPECT_STREQ(RendererOpName(RendererOp::mi_mem_int_strdup), "mi_mem_int_strdup");
    EXPECT_STREQ(RendererOpName(RendererOp::mi_vquery), "mi_vquery");
    EXPECT_EQ(kRendererOpCount, 33u);
}

}  // namespace
}  // namespace fernfall
