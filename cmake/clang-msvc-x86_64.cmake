# Windows x64 with the host's C++ ABI (Microsoft's name decoration, vtable
# layout, return conventions and exception tables), from Debian's LLVM 19.
#
# Microsoft's headers and runtime libraries are not to be had here, so the C
# side comes from MinGW-w64's headers in their universal-CRT mode, the few
# templates the library takes from the C++ library (<atomic>, <algorithm>)
# from GCC's MinGW libstdc++ headers, and the runtime start-up from
# msvcabi/runtime. Only the leg's own project (msvcabi/) builds with this
# file; the top-level build switches to it with FERNFALL_MSVC_ABI.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(FERNFALL_MSVC_TARGET x86_64-pc-windows-msvc)
foreach(tool clang-19 clang++-19 lld-link-19 llvm-dlltool-19 llvm-ar-19 llvm-nm-19
        llvm-undname-19 x86_64-w64-mingw32-objdump)
  string(MAKE_C_IDENTIFIER "FERNFALL_TOOL_${tool}" variable)
  string(TOUPPER "${variable}" variable)
  find_program(${variable} ${tool})
  if(NOT ${variable})
    message(FATAL_ERROR "${tool} is missing; run scripts/install-deps --windows")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${FERNFALL_TOOL_CLANG_19})
set(CMAKE_CXX_COMPILER ${FERNFALL_TOOL_CLANG___19})
set(CMAKE_C_COMPILER_TARGET ${FERNFALL_MSVC_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${FERNFALL_MSVC_TARGET})
set(CMAKE_LINKER ${FERNFALL_TOOL_LLD_LINK_19} CACHE FILEPATH "")
set(CMAKE_AR ${FERNFALL_TOOL_LLVM_AR_19} CACHE FILEPATH "")
set(CMAKE_NM ${FERNFALL_TOOL_LLVM_NM_19} CACHE FILEPATH "")
# The export and import tables are read in GNU objdump's words, as the
# MinGW leg reads them.
set(FERNFALL_PE_OBJDUMP ${FERNFALL_TOOL_X86_64_W64_MINGW32_OBJDUMP} CACHE FILEPATH "")
set(FERNFALL_DLLTOOL ${FERNFALL_TOOL_LLVM_DLLTOOL_19} CACHE FILEPATH "")
set(FERNFALL_UNDNAME ${FERNFALL_TOOL_LLVM_UNDNAME_19} CACHE FILEPATH "")
# Microsoft's runtime is not there to choose a variant of: no /MD flags.
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
# No runtime library to link a test program against: CMake's compiler checks
# compile only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FERNFALL_MINGW_ROOT /usr/x86_64-w64-mingw32)
file(GLOB FERNFALL_LIBSTDCXX_DIRS /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++)
list(SORT FERNFALL_LIBSTDCXX_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET FERNFALL_LIBSTDCXX_DIRS 0 FERNFALL_LIBSTDCXX)
if(NOT EXISTS ${FERNFALL_LIBSTDCXX}/atomic OR NOT EXISTS ${FERNFALL_MINGW_ROOT}/include/windows.h)
  message(FATAL_ERROR "the MinGW-w64 headers are missing; run scripts/install-deps --windows")
endif()

# -fgnuc-version: MinGW-w64's headers take their GCC branch, the one they are
# tested with. _UCRT with __USE_MINGW_ANSI_STDIO=0: stdio goes to the
# universal CRT's own functions, not to MinGW's printf emulation, which only
# MinGW's static runtime has. libstdc++'s headers want the __int128 type
# named, which GCC predefines and clang does not. The wrapper folder comes
# first: it holds the os_defines.h wrapper and the headers this leg refuses.
set(FERNFALL_MSVC_ABI_FLAGS
  -fgnuc-version=12.2 -D_UCRT -D__USE_MINGW_ANSI_STDIO=0
  -D__GLIBCXX_TYPE_INT_N_0=__int128 -D__GLIBCXX_BITSIZE_INT_N_0=128
  -nostdlibinc
  -isystem ${CMAKE_CURRENT_LIST_DIR}/../msvcabi/include
  -isystem ${FERNFALL_LIBSTDCXX}
  -isystem ${FERNFALL_LIBSTDCXX}/x86_64-w64-mingw32
  -isystem ${FERNFALL_MINGW_ROOT}/include)
list(JOIN FERNFALL_MSVC_ABI_FLAGS " " FERNFALL_MSVC_ABI_FLAGS)
set(CMAKE_C_FLAGS_INIT "${FERNFALL_MSVC_ABI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FERNFALL_MSVC_ABI_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${FERNFALL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

set(FERNFALL_MSVC_ABI ON CACHE BOOL "" FORCE)
