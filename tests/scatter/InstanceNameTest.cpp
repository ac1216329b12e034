// Instance names are what "Intance %d" prints, for every int a position can be.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "scatter/InstanceName.h"

namespace fernfall {
namespace {

TEST(InstanceName, IsWhatTheFormatPrints) {
    const int32_t positions[] = {0,
                                 1,
                                 9,
                                 10,
                                 99,
                                 100,
                                 12345,
                                 1000000000,
                                 2147483646,
                                 std::numeric_limits<int32_t>::max(),
                                 -1,
                                 -10,
                                 std::numeric_limits<int32_t>::min()};
    for (int32_t position : positions) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "Intance %d", static_cast<int>(position));
        // Filled with a mark first, so that a missing terminator shows.
        char name[kInstanceNameCapacity];
        for (char& c : name) c = '#';
        FormatInstanceName(name, position);
        EXPECT_STREQ(name, expected) << position;
    }
}

}  // namespace
}  // namespace fernfall
