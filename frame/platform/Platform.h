// The one place where the library and its stand-ins differ by operating
// system: the module loader and the wide-string runtime.
//
// Both sides follow the Windows semantics, so that code above this layer and
// the tests read the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fernfall::platform {

using ModuleHandle = void*;

// Windows loader codes, reported on POSIX too.
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorModNotFound = 126;
inline constexpr int kErrorProcNotFound = 127;

// The address of an exported name, or null. A null module is refused without
// asking the system: on POSIX a null handle would search the whole process.
void* FindExport(ModuleHandle module, const char* name) noexcept;

// The loader's code for the calling thread's last failure, read right after
// it (GetLastError on Windows, the same codes kept per thread on POSIX).
int LastErrorCode() noexcept;

// Loads a module by path (dlopen with local binding / LoadLibraryW); null on
// failure. For the stand-ins and tools: the library itself loads nothing.
ModuleHandle LoadModule(const char* path) noexcept;
void UnloadModule(ModuleHandle module) noexcept;

// Text of the last LoadModule failure, for tools and test messages.
const char* LastLoadError() noexcept;

// The file extension of a shared library on this platform: ".so" or ".dll".
const char* SharedLibrarySuffix() noexcept;

// _wcsicmp: compares ignoring letter case as the current locale folds it
// (ASCII letters only in the "C" locale).
int WideCompareNoCase(const wchar_t* a, const wchar_t* b) noexcept;

// _wtoi: skips leading white space, takes an optional sign and decimal
// digits up to the first other character; clamps to the 32-bit range. White
// space and digits are the runtime's, wider than ASCII (CLocaleWideText.h).
int32_t WideToInt(const wchar_t* text) noexcept;

// wcstombs_s: converts at most `count` wide characters of `source` into
// `destination` (room for `size` bytes, terminator included). In the "C"
// locale each character up to U+00FF becomes the byte of its value. On a
// text that does not fit or cannot be converted the destination becomes
// empty and the result is non-zero (EINVAL, ERANGE or EILSEQ). `converted`
// gets the bytes written including the terminator, 0 on failure.
int WideToNarrow(size_t* converted, char* destination, size_t size, const wchar_t* source,
                 size_t count) noexcept;

}  // namespace fernfall::platform
