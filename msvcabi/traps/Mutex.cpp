// <mutex> in a module of this leg: refused where it is included.
#include <mutex>

std::mutex gTrapMutex;
