// A reset keeps the renderer's storage for the next scene. Under
// AddressSanitizer what a caller kept from before the reset (an instance
// record, a string copy, the renderer's own text of a name) must read as
// unaddressable, and the memory must serve the next scene as fresh.
#include <cstdint>
#include <cstring>
#include <iterator>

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
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    // The record written between begin and end is the renderer's once the
    // instance has ended: a caller still writing to it is reported.
    EXPECT_TRUE(Poisoned(first, sizeof *first));
    miInstance* second = mi_api_instance_begin(Copy("Intance 2"));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(Addressable(second, sizeof *second));
    EXPECT_EQ(second->tf.local_to_global[12], 0.0f);  // a new record, not the last one
    ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    auto* stored = static_cast<miInstance*>(mi_db_access(tag));  // kept whole from now on
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->tf.local_to_global[12], 5.0f);
    const char* kept = InstanceAt(0).name;  // the renderer's own text of the name
    ASSERT_STREQ(kept, "Intance 1");
    char* unused = Copy("never handed over");
    ExpectNoViolation();
    ASSERT_TRUE(Addressable(stored, sizeof *stored));
    ASSERT_TRUE(Addressable(unused, std::strlen(unused) + 1));

    ResetRenderer();
    EXPECT_TRUE(Poisoned(first, sizeof *first));
    EXPECT_TRUE(Poisoned(stored, sizeof *stored));
    EXPECT_TRUE(Poisoned(handed, sizeof "Intance 1"));
    EXPECT_TRUE(Poisoned(kept, sizeof "Intance 1"));
    EXPECT_TRUE(Poisoned(unused, sizeof "never handed over"));

    // The next scene's instance is begun in fresh memory, as a new record.
    const miTag item = EmptyObject();
    miInstance* again = mi_api_instance_begin(Copy("Intance 3"));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Addressable(again, sizeof *again));
    EXPECT_EQ(again->tf.local_to_global[12], 0.0f);
    EXPECT_EQ(again->tf.local_to_global[15], 1.0f);
    ASSERT_NE(mi_api_instance_end(nullptr, item, 0), 0u);
    EXPECT_STREQ(InstanceAt(0).name, "Intance 3");
    EXPECT_EQ(InstanceAt(0).record->tf.local_to_global[12], 0.0f);
    ExpectNoViolation();
}

// Until a copy is handed over, the room its kept text will take is not the
// caller's: reading past the copy's terminator is reported.
TEST_F(ResetStorageTest, ACopysKeptRoomIsUnaddressableUntilItIsHandedOver) {
    const miTag object = EmptyObject();
    char* handed = Copy("Intance 1");
    const size_t bytes = sizeof "Intance 1";
    ASSERT_TRUE(Addressable(handed, bytes));
    EXPECT_TRUE(Poisoned(handed + bytes, bytes));
    ASSERT_NE(mi_api_instance_begin(handed), nullptr);
    ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    ExpectNoViolation();
    const char* kept = InstanceAt(0).name;
    ASSERT_TRUE(Addressable(kept, bytes));
    EXPECT_STREQ(kept, "Intance 1");
    ASSERT_TRUE(Addressable(handed, bytes));  // the caller reads garbage, not freed memory
    EXPECT_EQ(static_cast<unsigned char>(handed[0]), 0xDDu);
}

// User data of every size is addressable exactly to its size, a read past it
// is reported, and after a reset all of it is unaddressable.
TEST_F(ResetStorageTest, UserDataIsAddressableToItsSizeAndPoisonedAfterAReset) {
    const miTag object = EmptyObject();
    const size_t sizes[] = {1, 7, 16, 17, 48};
    unsigned char source[48];
    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<unsigned char>(i + 1);
    const unsigned char* bytes[std::size(sizes)];
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_NE(mi_api_instance_begin(Copy("Intance 1")), nullptr);
        const miTag instance = mi_api_instance_end(nullptr, object, 0);
        const miTag data = AttachUserData(instance, source, sizes[i]);
        ASSERT_NE(data, 0u);
        const UserDataInfo info = UserDataWithTag(data);
        ASSERT_EQ(info.size, sizes[i]);
        bytes[i] = static_cast<const unsigned char*>(info.bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes[i]) % 16, 0u);
    }
    ExpectNoViolation();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_TRUE(Addressable(bytes[i], sizes[i])) << sizes[i];
        EXPECT_EQ(std::memcmp(bytes[i], source, sizes[i]), 0) << sizes[i];
        EXPECT_TRUE(Poisoned(bytes[i] + sizes[i], 1)) << sizes[i];
    }
    ResetRenderer();
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_TRUE(Poisoned(bytes[i], sizes[i])) << sizes[i];
}

// An object's record and arrays keep their memory for the next scene's
// first object, which must start with none of the old contents.
TEST_F(ResetStorageTest, AnObjectsArraysArePoisonedAfterAResetAndComeBackEmpty) {
    ASSERT_NE(mi_api_object_begin(nullptr), nullptr);
    ASSERT_TRUE(mi_api_basis_list_clear());
    ASSERT_TRUE(mi_api_object_group_begin(0.0));
    for (int i = 0; i < 3; ++i) {
        const miVector v{float(i), 0.0f, 0.0f};
        ASSERT_TRUE(mi_api_vector_xyz_add(&v));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mi_api_vertex_add(i));
    ASSERT_TRUE(mi_api_poly_begin_tag(1, 0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mi_api_poly_index_add(i));
    ASSERT_TRUE(mi_api_poly_end());
    ASSERT_TRUE(mi_api_object_group_end());
    ASSERT_NE(mi_api_object_end(), 0u);
    ExpectNoViolation();
    const ObjectInfo before = ObjectAt(0);
    ASSERT_EQ(before.vectorCount, 3u);
    ASSERT_EQ(before.polygonCount, 1u);
    ASSERT_TRUE(Addressable(before.vectors, 3 * sizeof(miVector)));

    ResetRenderer();
    EXPECT_TRUE(Poisoned(before.record, sizeof *before.record));
    EXPECT_TRUE(Poisoned(before.vectors, 3 * sizeof(miVector)));
    EXPECT_TRUE(Poisoned(before.vertices, 3 * sizeof *before.vertices));
    EXPECT_TRUE(Poisoned(before.polygons, sizeof *before.polygons));
    EXPECT_TRUE(Poisoned(before.polygonIndices, 3 * sizeof *before.polygonIndices));

    miObject* record = mi_api_object_begin(nullptr);
    ASSERT_EQ(record, before.record);
    ASSERT_TRUE(Addressable(record, sizeof *record));
    ASSERT_TRUE(mi_api_basis_list_clear());
    ASSERT_TRUE(mi_api_object_group_begin(0.0));
    const miVector v{7.0f, 0.0f, 0.0f};
    ASSERT_TRUE(mi_api_vector_xyz_add(&v));
    ASSERT_TRUE(mi_api_object_group_end());
    const miTag tag = mi_api_object_end();
    ASSERT_NE(tag, 0u);
    ExpectNoViolation();
    const ObjectInfo after = ObjectWithTag(tag);
    EXPECT_EQ(after.vectorCount, 1u);
    EXPECT_EQ(after.vertexCount, 0u);
    EXPECT_EQ(after.polygonCount, 0u);
    EXPECT_EQ(after.polygonIndexCount, 0u);
    ASSERT_EQ(after.vectors, before.vectors);  // the kept array, not a new one
    EXPECT_EQ(after.vectors[0].x, 7.0f);
}

#else

TEST_F(ResetStorageTest, WhatACallerKeptIsPoisonedAfterAResetAndReusedFresh) {
    GTEST_SKIP() << "poisoning is only observable under AddressSanitizer";
}

#endif

}  // namespace
}  // namespace fernfall::standin::testing
