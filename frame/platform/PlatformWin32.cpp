// Win32 side of the platform layer: the system loader and msvcrt's
// wide-string runtime.
//
// msvcrt reads more into a wide string than the POSIX side does: its number
// parsers skip Unicode spaces and _wtoi takes digits of other scripts
// (fullwidth, Arabic-Indic), and its "C" locale narrows U+0080..U+00FF to
// single bytes where the POSIX "C" locale refuses them. A node name or a path
// must mean the same on every platform, so these functions hand the runtime
// only what both sides read alike.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "frame/platform/Platform.h"

namespace fernfall::platform {
namespace {

thread_local char tLastLoadError[320] = "";

bool IsAsciiSpace(wchar_t c) noexcept { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

bool IsAsciiDigit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

// Keeps the loader's code for LastErrorCode and says what failed for
// LastLoadError; `why` is null when the code says it all.
ModuleHandle LoadFailed(const char* path, const char* why) noexcept {
    const DWORD error = GetLastError();
    if (why != nullptr) {
        std::snprintf(tLastLoadError, sizeof tLastLoadError,
                      "cannot load \"%.256s\": %s (error %lu)", path, why,
                      static_cast<unsigned long>(error));
    } else {
        std::snprintf(tLastLoadError, sizeof tLastLoadError, "cannot load \"%.256s\" (error %lu)",
                      path, static_cast<unsigned long>(error));
    }
    SetLastError(error);
    return nullptr;
}

// msvcrt's "C" locale has code page 0; every other locale names its page.
bool InCLocale() noexcept { return ___lc_codepage_func() == 0; }

}  // namespace

void* FindExport(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr) {
        // GetProcAddress would search the process's executable instead.
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

int LastErrorCode() noexcept { return static_cast<int>(GetLastError()); }

ModuleHandle LoadModule(const char* path) noexcept {
    constexpr int kPathCapacity = MAX_PATH * 2;
    wchar_t widePath[kPathCapacity];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, kPathCapacity) ==
        0) {
        return LoadFailed(path, "the path is not UTF-8 or too long");
    }
    bool hasDirectory = false;
    for (wchar_t* c = widePath; *c != L'\0'; ++c) {
        if (*c == L'/') *c = L'\\';
        hasDirectory = hasDirectory || *c == L'\\';
    }
    // As with dlopen, a bare name is looked for along the system's search
    // order, and a path names one file. That file's own dependencies are
    // then found beside it, as the POSIX side finds them through the
    // module's run path; the loader's altered search wants the path full.
    HMODULE module;
    if (hasDirectory) {
        wchar_t fullPath[kPathCapacity];
        const DWORD length = GetFullPathNameW(widePath, kPathCapacity, fullPath, nullptr);
        if (length == 0 || length >= kPathCapacity) {
            // A full path that does not fit sets no code of its own.
            if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return LoadFailed(path, "the full path is too long");
        }
        module = LoadLibraryExW(fullPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
        module = LoadLibraryExW(widePath, nullptr, 0);
    }
    if (module == nullptr) return LoadFailed(path, nullptr);
    return module;
}

void UnloadModule(ModuleHandle module) noexcept {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

const char* LastLoadError() noexcept { return tLastLoadError; }

const char* SharedLibrarySuffix() noexcept { return ".dll"; }

int WideCompareNoCase(const wchar_t* a, const wchar_t* b) noexcept {
    // msvcrt answers the difference of the folded characters; only the sign
    // is the contract, and the POSIX side answers -1, 0 or 1.
    const int result = _wcsicmp(a, b);
    return (result > 0) - (result < 0);
}

int32_t WideToInt(const wchar_t* text) noexcept {
    const wchar_t* p = text;
    while (IsAsciiSpace(*p)) ++p;
    // Sign and significant digits only: eleven of them already exceed the
    // 32-bit range, so the copy stays small however long the digit run is,
    // and _wtoi64 cannot overflow on it, whatever a given msvcrt build does
    // on overflow.
    constexpr int kSignificantDigits = 11;
    wchar_t number[1 + kSignificantDigits + 1];
    int length = 0;
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = *p == L'-';
        number[length++] = *p++;
    }
    while (*p == L'0') ++p;
    for (int digits = 0; IsAsciiDigit(*p); ++p, ++digits) {
        if (digits == kSignificantDigits) return negative ? INT32_MIN : INT32_MAX;
        number[length++] = *p;
    }
    number[length] = L'\0';
    const long long value = _wtoi64(number);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                 size_t count) noexcept {
    if (converted != nullptr) *converted = 0;
    if (destination == nullptr || size == 0) return EINVAL;
    destination[0] = '\0';
    if (source == nullptr) return EINVAL;
    if (InCLocale()) {
        // The "C" locale converts ASCII only, character by character in the
        // POSIX side's order: the first character that cannot be converted
        // or does not fit decides the error. The runtime is then handed a
        // text it converts whole, so it never reaches its truncation or
        // invalid-parameter paths.
        size_t length = 0;
        for (; length < count && source[length] != L'\0'; ++length) {
            if (static_cast<unsigned>(source[length]) > 0x7F) return EILSEQ;
            if (length + 2 > size) return ERANGE;
        }
        return wcstombs_s(converted, destination, size, source, length);
    }
    errno_t result = wcstombs_s(converted, destination, size, source, count);
    if (result != 0) {
        destination[0] = '\0';
        if (converted != nullptr) *converted = 0;
        // A count of _TRUNCATE makes msvcrt cut the text and say STRUNCATE;
        // here a text that does not fit always fails whole.
        if (result == STRUNCATE) result = ERANGE;
    }
    return result;
}

}  // namespace fernfall::platform
