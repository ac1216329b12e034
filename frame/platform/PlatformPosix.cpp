// POSIX side of the platform layer: dlopen/dlsym and a portable wide-string
// runtime with the Windows runtime's semantics.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "frame/platform/Platform.h"

namespace fernfall::platform {
namespace {

thread_local int tLastError = 0;
thread_local const char* tLastLoadError = "";

wchar_t FoldCase(wchar_t c) noexcept {
    // The Windows runtime folds to lower case in the "C" locale's way for
    // ASCII; towlower covers the rest as the current locale knows it.
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

}  // namespace

void* FindExport(ModuleHandle module, const char* name) noexcept {
    if (module == nullptr) {
        tLastError = kErrorInvalidHandle;
        return nullptr;
    }
    dlerror();
    void* address = dlsym(module, name);
    if (address == nullptr) tLastError = kErrorProcNotFound;
    return address;
}

int LastErrorCode() noexcept { return tLastError; }

ModuleHandle LoadModule(const char* path) noexcept {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        tLastLoadError = why != nullptr ? why : "unknown loader failure";
        tLastError = kErrorModNotFound;
    }
    return module;
}

void UnloadModule(ModuleHandle module) noexcept {
    if (module != nullptr) dlclose(module);
}

const char* LastLoadError() noexcept { return tLastLoadError; }

const char* SharedLibrarySuffix() noexcept { return ".so"; }

int WideCompareNoCase(const wchar_t* a, const wchar_t* b) noexcept {
    for (;; ++a, ++b) {
        const wchar_t ca = FoldCase(*a);
        const wchar_t cb = FoldCase(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == L'\0') return 0;
    }
}

int32_t WideToInt(const wchar_t* text) noexcept {
    const wchar_t* p = text;
    while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-') negative = (*p++ == L'-');
    // Accumulate the magnitude in 64 bits and stop growing past the limit, so
    // an overlong digit run clamps instead of overflowing.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        magnitude = magnitude * 10 + (*p - L'0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                 size_t count) noexcept {
    if (converted != nullptr) *converted = 0;
    if (destination == nullptr || size == 0) return EINVAL;
    destination[0] = '\0';
    if (source == nullptr) return EINVAL;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    size_t written = 0;
    for (size_t i = 0; i < count && source[i] != L'\0'; ++i) {
        const size_t n = std::wcrtomb(bytes, source[i], &state);
        if (n == static_cast<size_t>(-1)) {
            destination[0] = '\0';
            return EILSEQ;
        }
        if (written + n + 1 > size) {
            destination[0] = '\0';
            return ERANGE;
        }
        std::memcpy(destination + written, bytes, n);
        written += n;
    }
    destination[written] = '\0';
    if (converted != nullptr) *converted = written + 1;
    return 0;
}

}  // namespace fernfall::platform
