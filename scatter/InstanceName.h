// The name of a kept copy's instance: "Intance " and the copy's position in
// the plug-in's array in decimal, as "Intance %d" would print it. Formatted
// by hand because it is made once per instance, millions of times a frame,
// where a printf-family call costs more than the rest of the name's work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fernfall {

inline constexpr char kInstanceNamePrefix[] = "Intance ";

// "Intance " + longest int ("-2147483648") + the terminating zero.
inline constexpr size_t kInstanceNameCapacity = sizeof kInstanceNamePrefix - 1 + 11 + 1;

inline void FormatInstanceName(char (&name)[kInstanceNameCapacity], int32_t position) noexcept {
    size_t length = 0;
    for (size_t i = 0; i + 1 < sizeof kInstanceNamePrefix; ++i)
        name[length++] = kInstanceNamePrefix[i];
    // The magnitude in unsigned arithmetic, so that the most negative value
    // has one too.
    uint32_t magnitude = static_cast<uint32_t>(position);
    if (position < 0) {
        name[length++] = '-';
        magnitude = 0u - magnitude;
    }
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    while (count != 0) name[length++] = digits[--count];
    name[length] = '\0';
}

}  // namespace fernfall
