// The start-up code every module of this leg links in place of Microsoft's
// static runtime (vcruntime and the CRT start-up objects), which no Debian
// package has. Everything else comes from the universal CRT, ucrtbase.dll,
// which every Windows since 10 carries and which the host itself uses.
//
// What is here is what clang's code for the Microsoft ABI refers to and the
// universal CRT does not export: the entry points that run the module's
// constructors and destructors, the symbols the compiler and linker expect
// (_fltused, the TLS directory, the type_info vtable), a module-local
// atexit, and fprintf / snprintf, which the universal CRT only has as inline
// wrappers in Microsoft's headers.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {

// The universal CRT's own names for what Microsoft's headers wrap.
typedef void(__cdecl* FernfallInitFunction)();
typedef int(__cdecl* FernfallInitFunctionReturning)();
struct FernfallOnexitTable {
    FernfallInitFunction* first;
    FernfallInitFunction* last;
    FernfallInitFunction* end;
};
__declspec(dllimport) void __cdecl _initterm(FernfallInitFunction* first,
                                             FernfallInitFunction* last);
__declspec(dllimport) int __cdecl _initterm_e(FernfallInitFunctionReturning* first,
                                              FernfallInitFunctionReturning* last);
__declspec(dllimport) int __cdecl _initialize_onexit_table(FernfallOnexitTable* table);
__declspec(dllimport) int __cdecl _register_onexit_function(FernfallOnexitTable* table,
                                                            FernfallInitFunction function);
__declspec(dllimport) int __cdecl _execute_onexit_table(FernfallOnexitTable* table);
__declspec(dllimport) int __cdecl _configure_narrow_argv(int mode);

// The compiler marks every module that uses floating point with this.
int _fltused = 0;

// Constructor and terminator tables: the compiler puts pointers into the
// .CRT$XC* and .CRT$XI* sections, the linker sorts them by suffix, and these
// bounds enclose them.
#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XIA")) FernfallInitFunctionReturning gInitCFirst[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) FernfallInitFunctionReturning gInitCLast[] = {nullptr};
__declspec(allocate(".CRT$XCA")) FernfallInitFunction gInitCxxFirst[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) FernfallInitFunction gInitCxxLast[] = {nullptr};

// Thread-local storage: the loader finds the directory through _tls_used
// and gives each thread a copy of .tls$ between the two bounds.
#pragma section(".tls$AAA", long, read, write)
#pragma section(".tls$ZZZ", long, read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)
__declspec(allocate(".tls$AAA")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
__declspec(allocate(".CRT$XLA")) PIMAGE_TLS_CALLBACK __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) PIMAGE_TLS_CALLBACK __xl_z = nullptr;
ULONG _tls_index = 0;
// IMAGE_TLS_DIRECTORY64 with pointers for its addresses, so that it is
// filled by relocations at link time rather than by code no one runs.
struct FernfallTlsDirectory {
    const void* rawDataStart;
    const void* rawDataEnd;
    ULONG* index;
    PIMAGE_TLS_CALLBACK* callbacks;
    DWORD zeroFillSize;
    DWORD characteristics;
};
static_assert(sizeof(FernfallTlsDirectory) == sizeof(IMAGE_TLS_DIRECTORY64));
extern const FernfallTlsDirectory _tls_used = {&_tls_start, &_tls_end, &_tls_index,
                                               &__xl_a + 1, 0,         0};

}  // extern "C"

namespace {

// Per module, as Microsoft's runtime does: a DLL's destructors run when it
// is unloaded, not at process exit, by which time its code may be gone.
FernfallOnexitTable gOnexit;

bool RunConstructors() noexcept {
    _initialize_onexit_table(&gOnexit);
    if (_initterm_e(gInitCFirst, gInitCLast) != 0) return false;
    _initterm(gInitCxxFirst, gInitCxxLast);
    return true;
}

}  // namespace

extern "C" int __cdecl atexit(void(__cdecl* function)()) {
    return _register_onexit_function(&gOnexit, function);
}

// The vtable of std::type_info, which every RTTI descriptor points to; the
// descriptors are only compared by name here, never called through.
namespace {
void TypeInfoDestructor() noexcept {}
}  // namespace
extern "C" const void* const kFernfallTypeInfoVtable[] __asm__("??_7type_info@@6B@") = {
    reinterpret_cast<const void*>(&TypeInfoDestructor)};

// Reached when an exception leaves a noexcept function.
extern "C" [[noreturn]] void __std_terminate() { std::abort(); }

extern "C" int __cdecl fprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = __stdio_common_vfprintf(0, stream, format, nullptr, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __cdecl printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = __stdio_common_vfprintf(0, stdout, format, nullptr, arguments);
    va_end(arguments);
    return result;
}

extern "C" int __cdecl snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = __stdio_common_vsprintf(_CRT_INTERNAL_PRINTF_STANDARD_SNPRINTF_BEHAVIOR,
                                               buffer, size, format, nullptr, arguments);
    va_end(arguments);
    return result;
}

#if defined(FERNFALL_RUNTIME_DLL)
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI _DllMainCRTStartup(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH && !RunConstructors()) return FALSE;
    const BOOL result = DllMain(module, reason, reserved);
    if (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !result)) {
        _execute_onexit_table(&gOnexit);
    }
    return result;
}
#else
int main(int argc, char** argv);

extern "C" int mainCRTStartup() {
    if (!RunConstructors()) std::abort();
    _configure_narrow_argv(1);
    const int status = main(*__p___argc(), *__p___argv());
    _execute_onexit_table(&gOnexit);
    std::exit(status);
}
#endif
