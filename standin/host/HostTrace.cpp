// The host's call trace: off unless a test sets it.
#include <atomic>

#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

namespace fernfall::standin {
namespace detail {

std::atomic<HostCallTrace> gHostCallTrace{nullptr};
void* gHostCallTraceContext = nullptr;

}  // namespace detail

void SetHostCallTrace(HostCallTrace trace, void* context) noexcept {
    detail::gHostCallTrace.store(nullptr, std::memory_order_relaxed);
    detail::gHostCallTraceContext = context;
    detail::gHostCallTrace.store(trace, std::memory_order_release);
}

}  // namespace fernfall::standin
