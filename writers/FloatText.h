// Floats as the shortest text that reads back to the same float, written
// byte for byte as std::to_chars(first, last, value) writes them (no format
// argument: fixed or scientific, whichever is shorter, fixed on a tie;
// "inf", "-inf", "nan", "-nan"), at a fraction of its cost. The writers
// format tens of millions of matrix numbers; their files must not change
// when this replaces std::to_chars, so tests/writers/FloatTextTest.cpp
// holds it to std::to_chars, and float_text_exhaustive to every float.
#pragma once

#include <cstddef>

namespace fernfall::writers {

// The most bytes one float's text takes ("-1.2345678e-38" is 14, a fixed
// whole number such as "-123456790528" at most 15).
constexpr size_t kFloatTextRoom = 16;

// Writes value's text at `at` and answers its end. Writes all
// kFloatTextRoom bytes at `at`, those past the end too.
char* FloatText(char* at, float value) noexcept;

// values[0, count) separated by one `separator` each, none after the last:
// at most count * (kFloatTextRoom + 1) bytes, all of which it may write.
// Answers the end. Made for matrices: faster than FloatText one by one
// where numbers are whole or repeat.
char* FloatTexts(char* at, const float* values, size_t count, char separator) noexcept;

}  // namespace fernfall::writers
