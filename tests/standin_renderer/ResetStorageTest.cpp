// A reset keeps the renderer's storage for the next scene. Under
// AddressSanitizer what a caller kept from before the reset (an instance
// record, a string copy, the renderer's own text of a name) must read as
// unaddressable, and the memory must serve the next scene as fresh.
#include <cstring>

#include "RendererTest.h"

#if defined(__SANITIZE_ADDRESS__)
#define FERNFALL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNFALL_TEST_ASAN 1
#endif
#endif
#if defined(FERNFALL_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace fernfall::standin::testing {
namespace {

using ResetStorageTest = RendererTest;

#if defined(FERNFALL_TEST_ASAN)

bool Addressable(const void* begin, size_t bytes) {
    return __asan_region_is_poisoned(const_cast<void*>(begin), bytes) == nullptr;
}
bool Poisoned(const void* begin, size_t bytes) {
    // Every byte, not only some: a kept pointer may point anywhere inside.
    const auto* p = static_cast<const unsigned char*>(begin);
    for (size_t i = 0; i < bytes; ++i)
        if (__asan_address_is_poisoned(p + i) == 0) return false;
    return true;
}

miTag EmptyObject() {
    mi_api_object_begin(nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    mi_api_object_group_end();
    return mi_api_object_end();
}

TEST_F(ResetStorageTest, WhatACallerKeptIsPoisonedAfterAResetAndReusedFresh) {
    const miTag object = EmptyObject();
    char* handed = Copy("Intance 1");
    miInstance* first = mi_api_instance_begin(handed);
    ASSERT_NE(first, nullptr);
    first->tf.local_to_global[12] = 5.0f;
    ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    miInstance* second = mi_api_instance_begin(Copy("Intance 2"));
    ASSERT_NE(second, nullptr);
    ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    const char* kept = InstanceAt(0).name;  // the renderer's own text of the name
    ASSERT_STREQ(kept, "Intance 1");
    char* unused = Copy("never handed over");
    ExpectNoViolation();
    ASSERT_TRUE(Addressable(first, sizeof *first));
    ASSERT_TRUE(Addressable(second, sizeof *second));
    ASSERT_TRUE(Addressable(unused, std::strlen(unused) + 1));

    ResetRenderer();
    EXPECT_TRUE(Poisoned(first, sizeof *first));
    EXPECT_TRUE(Poisoned(second, sizeof *second));
    EXPECT_TRUE(Poisoned(handed, sizeof "Intance 1"));
    EXPECT_TRUE(Poisoned(kept, sizeof "Intance 1"));
    EXPECT_TRUE(Poisoned(unused, sizeof "never handed over"));

    // The next scene gets the same memory, addressable and as a new record.
    const miTag item = EmptyObject();
    miInstance* again = mi_api_instance_begin(Copy("Intance 3"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, first);
    ASSERT_TRUE(Addressable(again, sizeof *again));
    EXPECT_EQ(again->tf.local_to_global[12], 0.0f);
    EXPECT_EQ(again->tf.local_to_global[15], 1.0f);
    EXPECT_TRUE(Poisoned(second, sizeof *second));  // no element there yet
    ASSERT_NE(mi_api_instance_end(nullptr, item, 0), 0u);
    EXPECT_STREQ(InstanceAt(0).name, "Intance 3");
    ExpectNoViolation();
}

#else

TEST_F(ResetStorageTest, WhatACallerKeptIsPoisonedAfterAResetAndReusedFresh) {
    GTEST_SKIP() << "poisoning is only observable under AddressSanitizer";
}

#endif

}  // namespace
}  // namespace fernfall::standin::testing
