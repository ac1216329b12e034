// FloatText against std::to_chars, whose bytes the writers' files hold: the
// floats where shortest digits, rounding and the choice of notation are
// hardest, and a few million patterns spread over all 2^32.
// float-text-exhaustive (scripts/ci-extra) compares every pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "writers/FloatText.h"

namespace fernfall::testing {
namespace {

using writers::FloatText;
using writers::FloatTexts;
using writers::kFloatTextRoom;

std::string Expected(float value) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Empty when FloatText writes what std::to_chars writes and nothing past
// its room; else what went wrong.
std::string Mismatch(uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    char text[kFloatTextRoom + 8];
    std::memset(text, '#', sizeof text);
    const char* end = FloatText(text, value);
    const size_t length = static_cast<size_t>(end - text);
    const std::string expected = Expected(value);
    const char* fault = nullptr;
    if (length > kFloatTextRoom)
        fault = "longer than kFloatTextRoom";
    else if (std::string_view(text, length) != expected)
        fault = "different text";
    else
        for (size_t i = kFloatTextRoom; i < sizeof text; ++i)
            if (text[i] != '#') fault = "a byte written past its room";
    if (fault == nullptr) return {};
    char report[128];
    std::snprintf(report, sizeof report, "0x%08x: %s: \"%.*s\", std::to_chars \"%s\"", bits, fault,
                  static_cast<int>(std::min(length, sizeof text)), text, expected.c_str());
    return report;
}

// Compares both signs of each pattern; reports the first few faults.
void ExpectSameAsToChars(const std::vector<uint32_t>& patterns) {
    std::vector<std::string> faults;
    size_t compared = 0;
    for (const uint32_t bits : patterns)
        for (const uint32_t sign : {0u, 0x80000000u}) {
            ++compared;
            std::string fault = Mismatch(bits | sign);
            if (!fault.empty() && faults.size() < 20) faults.push_back(std::move(fault));
        }
    EXPECT_EQ(compared, 2 * patterns.size());
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

TEST(FloatText, HardCases) {
    std::vector<uint32_t> patterns = {
        0x00000000,                                                  // zero
        0x7f800000,                                                  // infinity
        0x7fc00000, 0x7f800001, 0x7fffffff, 0x7fa00000,              // quiet and signalling NaNs
        0x7f7fffff,                                                  // the largest float
        0x00800000, 0x007fffff, 0x00000001, 0x00000002, 0x00000003,  // around the smallest
        0x4b7fffff, 0x4b800000, 0x4b800001, 0x4c000001,              // around 2^24, whole numbers
        // The float halfway between its two nearest shortest candidates,
        // to the even one below and above.
        0x39800000, 0x3ac00000, 0x3b600000, 0x3c880000, 0x3c980000, 0x3f800001,
        0x3f7fffff,  // beside 1
    };
    // Every exponent's smallest and largest significands: the interval below
    // a power of two is half as wide, which can move the shortest digits.
    for (uint32_t field = 0; field < 255; ++field)
        for (const uint32_t fraction : {0u, 1u, 2u, 0x400000u, 0x7ffffeu, 0x7fffffu})
            patterns.push_back(field << 23 | fraction);
    // Powers of ten and their neighbours, and numbers of one to nine digits
    // at every power: where fixed and scientific notation tie or swap
    // (1e-05 and 0.0001, 1e+05 and 1500000) and whole numbers whose exact
    // digits differ from their shortest ones (123456792).
    for (int power = -46; power <= 39; ++power)
        for (const double digits : {1.0, 1.5, 9.0, 12.0, 123.0, 1234.0, 12345.0, 123456.0,
                                    1234567.0, 12345678.0, 123456789.0, 999999999.0}) {
            const float value = static_cast<float>(digits * std::pow(10.0, power - 8));
            if (!std::isfinite(value) || value == 0) continue;
            patterns.push_back(Bits(value));
            patterns.push_back(Bits(std::nextafter(value, 0.0f)));
            patterns.push_back(Bits(std::nextafter(value, std::numeric_limits<float>::infinity())));
        }
    ExpectSameAsToChars(patterns);
}

TEST(FloatText, PatternsSpreadOverAllBits) {
    // An odd step visits every residue; 2^22 steps from a fixed start put a
    // pattern in each 1024-wide stretch of the 2^32, at shifting places.
    std::vector<uint32_t> patterns(1u << 22);
    uint32_t bits = 0x2545f491;
    for (uint32_t& p : patterns) p = bits += 0x9e3779b9;
    ExpectSameAsToChars(patterns);
}

TEST(FloatText, SeveralWithASeparator) {
    struct Case {
        std::vector<float> values;
        char separator;
    };
    const Case cases[] = {
        {{}, ' '},
        {{0.25f}, ' '},
        {{1.0f, -0.0f, 3.4028235e38f, 1e-45f, std::numeric_limits<float>::quiet_NaN()}, ' '},
        {{0.1f, 123456792.0f, -1e-5f}, ','},
        // A turned matrix: whole numbers, and magnitudes met again with either sign.
        {{0.70710677f, -0.70710677f, 0.0f, -0.0f, 0.70710677f, 0.70710677f, 2.0f, -7.0f, 9999.0f,
          10000.0f, -12.5f, 12.5f, 1e-45f, -1e-45f, 0.1f, -0.1f},
         ' '},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (i != 0) expected.push_back(c.separator);
            expected.append(Expected(c.values[i]));
        }
        const size_t room = c.values.size() * (kFloatTextRoom + 1);
        std::string text(room + 8, '#');
        char* end = FloatTexts(text.data(), c.values.data(), c.values.size(), c.separator);
        EXPECT_EQ(std::string(text.data(), end), expected);
        EXPECT_EQ(text.substr(room), std::string(8, '#'));
    }
}

}  // namespace
}  // namespace fernfall::testing
