// POSIX side of the platform layer: dlopen/dlsym and a portable wide-string
// runtime with the Windows runtime's semantics in its "C" locale.
#include <dlfcn.h>

#include <cwchar>
#include <cwctype>

#include "frame/platform/CLocaleWideText.h"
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

int32_t WideToInt(const wchar_t* text) noexcept { return c_locale::WideToInt(text); }

int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                 size_t count) noexcept {
    return c_locale::WideToNarrow(converted, destination, size, source, count);
}

}  // namespace fernfall::platform
