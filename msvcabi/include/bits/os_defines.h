// libstdc++'s MinGW os_defines.h forces __USE_MINGW_ANSI_STDIO to 1, which
// sends every printf-family call to MinGW's own formatter, a part of its
// static runtime that this leg does not have. Its other settings stand.
#pragma once
#include_next <bits/os_defines.h>
#undef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 0
