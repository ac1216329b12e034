// Names are mostly plain text, which both writers' quoting copies as it is:
// the plain start of a name is checked and copied eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace fernfall::writers {

// Whether any of the eight bytes in `word` is one that a quoting may escape:
// a quote, a backslash, a control character or DEL (which JSON keeps as it
// is, so for its text a DEL only sends a word the slow way).
inline bool MayNeedEscape(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    const auto zeroIn = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const uint64_t control = (word - 0x20 * kOnes) & ~word & kHigh;
    return (control | zeroIn(word ^ ('"' * kOnes)) | zeroIn(word ^ ('\\' * kOnes)) |
            zeroIn(word ^ (0x7F * kOnes))) != 0;
}

// Copies to `at` the start of `*text` that needs no escape, in words of
// eight bytes, and leaves in `*text` the rest, from the first word that may;
// a plain text's last few bytes go as its last eight, which overlap bytes
// already copied as they were. Answers where the copy ends; `at` has room
// for `*text`.
inline char* CopyPlainStart(char* at, std::string_view* text) {
    std::string_view& rest = *text;
    const char* const start = rest.data();
    while (rest.size() >= 8) {
        uint64_t word;
        std::memcpy(&word, rest.data(), 8);
        if (MayNeedEscape(word)) return at;
        std::memcpy(at, &word, 8);
        at += 8;
        rest.remove_prefix(8);
    }
    if (!rest.empty() && rest.data() - start >= 8) {
        uint64_t word;
        std::memcpy(&word, rest.data() + rest.size() - 8, 8);
        if (!MayNeedEscape(word)) {
            std::memcpy(at + rest.size() - 8, &word, 8);
            at += rest.size();
            rest = {};
        }
    }
    return at;
}

}  // namespace fernfall::writers
