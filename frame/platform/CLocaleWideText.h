// _wtoi and wcstombs_s as the Windows runtime answers them in the "C" locale,
// for platforms that do not have them. The POSIX side of the platform layer
// is these functions; the Windows side calls the runtime itself, and its test
// compares the two, character by character, so they cannot drift apart.
//
// What the runtime reads into a wide string is wider than ASCII: white space
// and digits of other scripts count in a number, and every character up to
// U+00FF narrows to the byte of the same value. A node name or a proxy path
// then means on every platform what it means inside the host.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fernfall::platform::c_locale {

// White space as the runtime's number parsers skip it.
constexpr bool IsSpace(wchar_t c) noexcept {
    const auto u = static_cast<uint32_t>(c);
    return u == 0x20 || (u >= 0x09 && u <= 0x0D) || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
           u == 0x205F || u == 0x3000;
}

// The value of a decimal digit as the runtime reads it, -1 for any other
// character: ASCII and the digit runs of seventeen other scripts (Arabic-
// Indic to fullwidth), each ten code points from its zero.
constexpr int DigitValue(wchar_t c) noexcept {
    constexpr uint32_t kZeros[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66,
                                   0x0AE6, 0x0B66, 0x0C66, 0x0CE6, 0x0D66, 0x0E50,
                                   0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};
    const auto u = static_cast<uint32_t>(c);
    for (uint32_t zero : kZeros) {
        if (u >= zero && u <= zero + 9) return static_cast<int>(u - zero);
    }
    return -1;
}

// _wtoi: white space, an optional sign right before the digits, digits up to
// the first other character; a value past the 32-bit range is clamped to it.
inline int32_t WideToInt(const wchar_t* text) noexcept {
    const wchar_t* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-') negative = (*p++ == L'-');
    // The magnitude stops growing at the limit, so an overlong digit run
    // clamps instead of overflowing.
    const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (int digit = DigitValue(*p); digit >= 0; digit = DigitValue(*++p)) {
        magnitude = magnitude * 10 + digit;
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// wcstombs_s with a count other than _TRUNCATE: at most min(count, size)
// characters, each U+0000..U+00FF to its one byte, up to a terminator. The
// first character above U+00FF met fails with EILSEQ; a text that leaves no
// room for the terminator fails with ERANGE; either way the destination is
// empty and `converted` is 0. On success `converted` counts the terminator.
inline int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                        size_t count) noexcept {
    if (converted != nullptr) *converted = 0;
    if (destination == nullptr || size == 0) return EINVAL;
    destination[0] = '\0';
    if (source == nullptr) return EINVAL;
    const size_t limit = count < size ? count : size;
    size_t written = 0;
    for (; written < limit && source[written] != L'\0'; ++written) {
        const auto u = static_cast<uint32_t>(source[written]);
        if (u > 0xFF) {
            destination[0] = '\0';
            return EILSEQ;
        }
        destination[written] = static_cast<char>(static_cast<unsigned char>(u));
    }
    if (written == size) {
        destination[0] = '\0';
        return ERANGE;
    }
    destination[written] = '\0';
    if (converted != nullptr) *converted = written + 1;
    return 0;
}

}  // namespace fernfall::platform::c_locale
