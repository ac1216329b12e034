// How fernfall-render ends once every output is closed.
#pragma once

namespace fernfall::tools {

// Seconds on the system's monotonic clock, the one a parent process reads
// too (Python's time.monotonic), so a caller can place the tool's moments on
// its own time line.
double MonotonicSeconds();

// Flushes stdout and stderr and ends the process with `status`; a failed
// flush of stdout turns a 0 into 1, since a summary that never arrived was
// not delivered. Everything the tool owns must already be closed: no
// destructor of a static object runs, and the pages go back to the kernel
// from a helper that shares them (see ProcessEnd.cpp), so the caller sees
// the exit at once. Built with a sanitizer it ends through exit(), so that
// the leak check still sees every allocation.
[[noreturn]] void EndProcess(int status);

}  // namespace fernfall::tools
