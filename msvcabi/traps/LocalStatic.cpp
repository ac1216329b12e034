// A function-local static with a dynamic initialiser: the compiler guards it
// with the static runtime's _Init_thread_* functions. The guard check must
// refuse this object.
#include <cstdlib>

int TrapLocalStatic() {
    static const int value = std::rand();
    return value;
}
