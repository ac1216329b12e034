// libstdc++'s thread layer, reached without <mutex> or <thread>: it calls
// winpthreads through weak references, which this leg does not link, so the
// call would go to address 0. The guard check must refuse this object.
#include <bits/gthr.h>

int TrapGthread(__gthread_t* thread, void* (*body)(void*)) {
    return __gthread_create(thread, body, nullptr);
}
