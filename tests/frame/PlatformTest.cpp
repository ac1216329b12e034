// The wide-string runtime with the Windows semantics, the same table on every
// platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "frame/platform/CLocaleWideText.h"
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

// One table for both sides: on POSIX it holds the emulation to what the
// Windows runtime answers; on Windows the platform layer is the runtime, and
// the emulation is compared with it besides.
struct IntCase {
    const wchar_t* text;
    int32_t value;
};

const IntCase kIntCases[] = {
    {L"12 Trees", 12},
    {L" -7", -7},
    {L"Oak", 0},
    {L"", 0},
    {L"+5 bushes", 5},
    {L"\t\n\v\f\r 42", 42},
    {L"- 5", 0},
    {L"+-5", 0},
    {L"0x1A", 0},
    {L"0012", 12},
    {L"2147483647", INT32_MAX},
    {L"-2147483648", INT32_MIN},
    {L"2147483648", INT32_MAX},
    {L"-2147483649", INT32_MIN},
    {L"99999999999999999999", INT32_MAX},
    {L"-99999999999999999999", INT32_MIN},
    {L"00000000000000000000002147483648", INT32_MAX},
    {L"3.9", 3},
    // The runtime's white space and digits are wider than ASCII.
    {L"\x3000"
     L"5",
     5},
    {L"\x00A0\x2000\x200A\x2028\x205F"
     L"-5",
     -5},
    {L"\x0085"
     L"7",
     0},
    {L"\x200B"
     L"7",
     0},
    {L"\xFEFF"
     L"7",
     0},
    {L"-\x3000"
     L"5",
     0},
    {L"\xFF15", 5},
    {L"4\xFF15", 45},
    {L"\x0661\x0662 Trees", 12},
    {L"\x0669\x06F9\x0966\x09EF\x0A6F\x0AEF\x0B6F\x0C6F\x0CEF", 990999999},
    {L"\x0D6F\x0E59\x0ED9\x0F29\x1049\x17E9\x1819\xFF19", 99999999},
    {L"1\x065F", 1},
    {L"1\x066A", 1},
    {L"1\xFF1A", 1},
    // A digit beyond the 16-bit range is two units on Windows, one here;
    // neither is a digit.
    {L"7\U0001D7D9", 7},
};

TEST(WideToInt, ParsesTheLeadingDecimalNumber) {
    for (const IntCase& c : kIntCases) {
        EXPECT_EQ(WideToInt(c.text), c.value) << "case " << (&c - kIntCases);
    }
}

struct NarrowCase {
    std::wstring text;
    size_t count;
    int result;
    std::string narrow;
};

std::vector<NarrowCase> NarrowCases() {
    const std::wstring longest(255, L'a');
    const std::wstring tooLong(256, L'a');
    std::wstring lateWide(300, L'a');
    lateWide[280] = L'\x4e2d';
    std::wstring earlyWide(300, L'a');
    earlyWide[100] = L'\x4e2d';
    std::wstring latin1;
    for (wchar_t c = 1; c <= 0xFF; ++c) latin1 += c;
    std::string bytes;
    for (int c = 1; c <= 0xFF; ++c) bytes += static_cast<char>(c);
    return {
        {L"C:\\proxies\\oak.mib", 18, 0, "C:\\proxies\\oak.mib"},
        {L"C:\\B\x00e4ume\\oak.mib", 17, 0, "C:\\B\xe4ume\\oak.mib"},
        {latin1, latin1.size(), 0, bytes},
        {longest, longest.size(), 0, std::string(255, 'a')},
        {tooLong, tooLong.size(), ERANGE, ""},
        {tooLong, 255, 0, std::string(255, 'a')},
        {L"abcdef", 3, 0, "abc"},
        {L"abc", 10, 0, "abc"},
        {L"", 0, 0, ""},
        // Not representable in the "C" locale: fails at the first such
        // character within what fits, and only there.
        {L"tr\x4e2d"
         L"e.mib",
         7, EILSEQ, ""},
        {L"\x0100", 1, EILSEQ, ""},
        {L"lone \xD800 surrogate", 16, EILSEQ, ""},
        {L"tree \U0001F333", 7, EILSEQ, ""},
        {L"ab\x4e2d", 2, 0, "ab"},
        {earlyWide, earlyWide.size(), EILSEQ, ""},
        {lateWide, lateWide.size(), ERANGE, ""},
    };
}

TEST(WideToNarrow, ConvertsWhatFitsAndFailsCleanlyOtherwise) {
    const std::vector<NarrowCase> cases = NarrowCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const NarrowCase& c = cases[i];
        char buffer[256];
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        size_t converted = 99;
        const int result = WideToNarrow(&converted, buffer, sizeof buffer, c.text.c_str(), c.count);
        EXPECT_EQ(result, c.result) << "case " << i;
        EXPECT_EQ(std::string(buffer), c.narrow) << "case " << i;
        EXPECT_EQ(converted, result == 0 ? c.narrow.size() + 1 : 0u) << "case " << i;
    }
}

#if defined(_WIN32)
void ExpectNarrowedAsTheRuntime(const NarrowCase& c, size_t i) {
    char ours[256], theirs[256];
    size_t oursConverted = 99, theirsConverted = 99;
    const int oursResult =
        c_locale::WideToNarrow(&oursConverted, ours, sizeof ours, c.text.c_str(), c.count);
    const int theirsResult =
        wcstombs_s(&theirsConverted, theirs, sizeof theirs, c.text.c_str(), c.count);
    EXPECT_EQ(oursResult, theirsResult) << "case " << i;
    EXPECT_EQ(oursConverted, theirsConverted) << "case " << i;
    EXPECT_STREQ(ours, theirs) << "case " << i;
}

// The emulation that the POSIX side runs, against the runtime it stands for:
// the table above, and every character of the 16-bit range in the places
// where it could matter (before a number, within one, narrowed alone).
TEST(CLocaleEmulation, AnswersAsTheRuntime) {
    ASSERT_EQ(___lc_codepage_func(), 0u) << "not in the \"C\" locale";
    for (const IntCase& c : kIntCases) {
        EXPECT_EQ(c_locale::WideToInt(c.text), _wtoi(c.text)) << "case " << (&c - kIntCases);
    }
    const std::vector<NarrowCase> cases = NarrowCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        // A text that does not fit is asked of the runtime by the case below
        // only.
        if (cases[i].result == ERANGE) continue;
        ExpectNarrowedAsTheRuntime(cases[i], i);
    }
    int differing = 0;
    for (unsigned u = 1; u <= 0xFFFF && differing < 10; ++u) {
        const wchar_t c = static_cast<wchar_t>(u);
        const wchar_t before[] = {c, L'5', L'\0'};
        const wchar_t within[] = {L'1', c, L'\0'};
        const wchar_t alone[] = {c, L'\0'};
        char ours[4] = "xx", theirs[4] = "xx";
        size_t oursConverted = 99, theirsConverted = 99;
        const int oursResult = c_locale::WideToNarrow(&oursConverted, ours, sizeof ours, alone, 1);
        const int theirsResult = wcstombs_s(&theirsConverted, theirs, sizeof theirs, alone, 1);
        const bool same = c_locale::WideToInt(before) == _wtoi(before) &&
                          c_locale::WideToInt(within) == _wtoi(within) &&
                          oursResult == theirsResult && oursConverted == theirsConverted &&
                          std::strcmp(ours, theirs) == 0;
        if (!same) {
            ++differing;
            ADD_FAILURE() << "U+" << std::hex << u
                          << " is read otherwise than the runtime reads it";
        }
    }
}

#if !defined(_UCRT)
// The one case that hands the runtime a destination too small on purpose.
// msvcrt reports the invalid parameter and answers ERANGE, and the Windows
// leg requires that report here, so that its check for the report anywhere
// else is known to see it. The universal runtime would end the process.
TEST(CLocaleEmulation, AnswersAsTheRuntimeOnATextThatDoesNotFit) {
    ASSERT_EQ(___lc_codepage_func(), 0u) << "not in the \"C\" locale";
    const std::vector<NarrowCase> cases = NarrowCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].result == ERANGE) ExpectNarrowedAsTheRuntime(cases[i], i);
    }
}
#endif
#endif

TEST(FindExport, RefusesANullModule) {
    EXPECT_EQ(FindExport(nullptr, "mi_matrix_ident"), nullptr);
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace fernfall::platform
