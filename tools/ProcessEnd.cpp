#include "tools/ProcessEnd.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERNFALL_END_THROUGH_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define FERNFALL_END_THROUGH_EXIT 1
#endif
#endif

namespace fernfall::tools {

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

#if !defined(FERNFALL_END_THROUGH_EXIT)
namespace {

// The kernel gives a process's pages back inside its exit, before its parent
// learns of it: about 0.15 s per GiB here, over a second at ten million
// copies. A helper that shares the address space holds it past the tool's
// exit, so the tool's own exit drops a reference only, and the helper gives
// the pages back when it sees the tool gone. It keeps no descriptor of the
// tool's (a pipe's reader or a lock held through one would wait for it) and
// takes no signal; it runs nothing but system calls, since it shares the
// exiting thread's memory.
alignas(64) char gHelperStack[16384];

int HoldPagesUntilParentEnds(void* context) {
    const int reader = *static_cast<const int*>(context);
    const bool kept =
        (reader == 0 || syscall(SYS_close_range, 0u, static_cast<unsigned>(reader - 1), 0u) == 0) &&
        syscall(SYS_close_range, static_cast<unsigned>(reader + 1), ~0u, 0u) == 0;
    // Holding a descriptor of the tool's, it would hold the tool's readers up:
    // then the tool's own exit gives the pages back, as without a helper.
    if (!kept) return 0;
    // The writing end closes when the tool has ended, after its threads let go
    // of the memory. Every signal is blocked, so the read ends only then.
    char byte = 0;
    syscall(SYS_read, reader, &byte, 1);
    return 0;
}

int gReader = -1;

void HandPagesToHelper() {
    int ends[2];
    if (pipe(ends) != 0) return;
    gReader = ends[0];
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    const pid_t helper = clone(HoldPagesUntilParentEnds, gHelperStack + sizeof gHelperStack,
                               CLONE_VM | SIGCHLD, &gReader);
    // Without a helper, the exit gives the pages back itself, as always.
    if (helper < 0) close(ends[0]);
}

}  // namespace
#endif

[[noreturn]] void EndProcess(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "fernfall-render: stdout: writing failed: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        if (status == 0) status = 1;
    }
    std::fflush(stderr);
#if defined(FERNFALL_END_THROUGH_EXIT)
    std::exit(status);
#else
    HandPagesToHelper();
    _exit(status);
#endif
}

}  // namespace fernfall::tools
