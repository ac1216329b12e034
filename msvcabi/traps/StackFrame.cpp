// A frame past 4 KiB: the compiler probes it through __chkstk, which only the
// static runtime has. The guard check must refuse this object.
#include <cstring>

int TrapStackFrame(const char* text) {
    char buffer[8192];
    std::strncpy(buffer, text, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    return static_cast<int>(std::strlen(buffer));
}
