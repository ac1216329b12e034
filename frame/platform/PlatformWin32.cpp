// Win32 side of the platform layer: the system loader and msvcrt's
// wide-string runtime, called as it is, so that a node name or a path means
// to the library what it means to the runtime of the host it runs in.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "frame/platform/CLocaleWideText.h"
#include "frame/platform/Platform.h"

namespace fernfall::platform {
namespace {

thread_local char tLastLoadError[320] = "";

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

int32_t WideToInt(const wchar_t* text) noexcept { return _wtoi(text); }

int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                 size_t count) noexcept {
    // A destination too small is an invalid parameter to the runtime: msvcrt
    // logs it and answers ERANGE, but the universal runtime's default handler
    // ends the process, and a module cannot install a handler of its own for
    // the host. Such a text, and one the "C" locale cannot convert, gets the
    // answer the runtime would give without the runtime being asked; every
    // text that fits is still converted by the runtime itself.
    const int precheck = c_locale::WideToNarrow(converted, destination, size, source, count);
    if (precheck != 0) return precheck;
    return wcstombs_s(converted, destination, size, source, count);
}

}  // namespace fernfall::platform
