// The wide-string runtime with the Windows semantics, the same table on every
// platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "frame/platform/Platform.h"

namespace fernfall::platform {
namespace {

struct CompareCase {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
};

TEST(WideCompareNoCase, IgnoresLetterCaseOnly) {
    const CompareCase cases[] = {
        {L"Fernfall.dlo", L"Fernfall.dlo", 0},
        {L"FERNFALL.DLO", L"Fernfall.dlo", 0},
        {L"fernfall.DLO", L"Fernfall.dlo", 0},
        {L"xFernfall.dlo", L"Fernfall.dlo", 1},
        {L"Fernfall.dlo.bak", L"Fernfall.dlo", 1},
        {L"Fernfall.dl", L"Fernfall.dlo", -1},
        {L"", L"", 0},
        // The "C" locale folds ASCII letters only.
        {L"\x00c9", L"\x00e9", -1},
        {L"", L"a", -1},
    };
    for (const CompareCase& c : cases) {
        const int result = WideCompareNoCase(c.a, c.b);
        const int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, c.sign) << std::wstring(c.a).size();
    }
}

struct IntCase {
    const wchar_t* text;
    int32_t value;
};

TEST(WideToInt, ParsesTheLeadingDecimalNumber) {
    const IntCase cases[] = {
        {L"12 Trees", 12},
        {L" -7", -7},
        {L"Oak", 0},
        {L"", 0},
        {L"+5 bushes", 5},
        {L"\t\n 42", 42},
        {L"- 5", 0},
        {L"0012", 12},
        {L"2147483647", INT32_MAX},
        {L"-2147483648", INT32_MIN},
        {L"2147483648", INT32_MAX},
        {L"99999999999999999999", INT32_MAX},
        {L"-99999999999999999999", INT32_MIN},
        {L"3.9", 3},
        // Only ASCII white space and digits count.
        {L"\x3000"
         L"5",
         0},
        {L"\xFF15", 0},
        {L"4\xFF15", 4},
        {L"00000000000000000000002147483648", INT32_MAX},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(WideToInt(c.text), c.value) << "case " << (&c - cases);
    }
}

TEST(WideToNarrow, ConvertsWhatFitsAndFailsCleanlyOtherwise) {
    struct NarrowCase {
        std::wstring text;
        size_t count;
        int result;
        std::string narrow;
    };
    const std::wstring longest(255, L'a');
    const std::wstring tooLong(256, L'a');
    const NarrowCase cases[] = {
        {L"C:\\proxies\\oak.mib", 18, 0, "C:\\proxies\\oak.mib"},
        {longest, longest.size(), 0, std::string(255, 'a')},
        {tooLong, tooLong.size(), ERANGE, ""},
        {L"abcdef", 3, 0, "abc"},
        {L"", 0, 0, ""},
        // Not representable in the "C" locale.
        {L"tr\x4e2d"
         L"e.mib",
         7, EILSEQ, ""},
    };
    for (const NarrowCase& c : cases) {
        char buffer[256];
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        size_t converted = 99;
        const int result = WideToNarrow(&converted, buffer, sizeof buffer, c.text.c_str(), c.count);
        EXPECT_EQ(result != 0, c.result != 0) << "case " << (&c - cases);
        EXPECT_EQ(std::string(buffer), c.narrow) << "case " << (&c - cases);
        EXPECT_EQ(converted, result == 0 ? c.narrow.size() + 1 : 0u) << "case " << (&c - cases);
    }
}

TEST(FindExport, RefusesANullModule) {
    EXPECT_EQ(FindExport(nullptr, "mi_matrix_ident"), nullptr);
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace fernfall::platform
