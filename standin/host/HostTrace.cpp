// The host's call trace, off unless a test sets it, and its record of calls
// that break the host's contract.
#include <atomic>
#include <mutex>
#include <vector>

#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

namespace fernfall::standin {
namespace detail {

std::atomic<HostCallTrace> gHostCallTrace{nullptr};
void* gHostCallTraceContext = nullptr;
thread_local int tInsideHost = 0;

namespace {

std::mutex gViolationMutex;
std::vector<HostViolation> gViolations;

}  // namespace

void RecordHostViolation(const char* operation, long long index, const char* message) noexcept {
    std::lock_guard<std::mutex> lock(gViolationMutex);
    try {
        gViolations.push_back(HostViolation{operation, index, message});
    } catch (...) {
        // Out of memory: the test fails on whatever ran out first.
    }
}

void ClearHostViolations() noexcept {
    std::lock_guard<std::mutex> lock(gViolationMutex);
    gViolations.clear();
}

}  // namespace detail

void SetHostCallTrace(HostCallTrace trace, void* context) noexcept {
    detail::gHostCallTrace.store(nullptr, std::memory_order_relaxed);
    detail::gHostCallTraceContext = context;
    detail::gHostCallTrace.store(trace, std::memory_order_release);
}

size_t HostViolationCount() noexcept {
    std::lock_guard<std::mutex> lock(detail::gViolationMutex);
    return detail::gViolations.size();
}

HostViolation HostViolationAt(size_t index) noexcept {
    std::lock_guard<std::mutex> lock(detail::gViolationMutex);
    if (index >= detail::gViolations.size()) return HostViolation{"none", -1, "no such violation"};
    return detail::gViolations[index];
}

}  // namespace fernfall::standin
