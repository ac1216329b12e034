# Windows x64 with Debian's MinGW-w64. The -posix compilers are the ones whose
# libstdc++ has std::thread and std::mutex; the win32 thread model has neither.
# Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FERNFALL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FERNFALL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERNFALL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FERNFALL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${FERNFALL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${FERNFALL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${FERNFALL_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${FERNFALL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Debian's MinGW-w64 libraries, and what scripts/mingw-deps makes of those
# Debian has no Windows build of.
set(CMAKE_FIND_ROOT_PATH /usr/${FERNFALL_MINGW_TRIPLE} ${CMAKE_CURRENT_LIST_DIR}/../build/deps/mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every module carries its own copy of the compiler's runtime (libgcc,
# libstdc++, winpthreads), so that it imports nothing but the system's DLLs
# and the project's own modules, as a module dropped into a host's folder must.
set(FERNFALL_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${FERNFALL_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${FERNFALL_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${FERNFALL_MINGW_STATIC_RUNTIME}")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# List a test program's cases when ctest starts rather than after linking, so
# that building never starts Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
