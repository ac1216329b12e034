// The process's allocation functions, counting while a benchmark asks them
// to. The executable's definitions take the place of the C++ runtime's and,
// on glibc, of the C library's for every module loaded into the process (the
// library, the stand-in renderer, host and plug-in), so an allocation made by
// any of them is seen.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "bench/BenchSupport.h"

namespace fernfall::bench::detail {

std::atomic<bool> gCountingAllocations{false};
std::atomic<uint64_t> gAllocations{0};

}  // namespace fernfall::bench::detail

namespace {

inline void Count() noexcept {
    using fernfall::bench::detail::gAllocations;
    using fernfall::bench::detail::gCountingAllocations;
    if (gCountingAllocations.load(std::memory_order_relaxed)) {
        // One thread counts: a plain increment, not a locked one.
        gAllocations.store(gAllocations.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    }
}

}  // namespace

#if defined(__GLIBC__)
// glibc lets a program replace malloc and its family; its own entry points
// stay reachable under these names, so every block still comes from, and
// goes back to, the one allocator.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
    // Growing or shrinking a block counts as an allocation, as a new one
    // would; freeing through realloc does not.
    if (size != 0) Count();
    return __libc_realloc(block, size);
}
void free(void* block) noexcept { __libc_free(block); }
void* memalign(size_t alignment, size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *block = p;
    return 0;
}
}  // extern "C"

namespace {
inline void* Allocate(size_t size) noexcept { return __libc_malloc(size == 0 ? 1 : size); }
inline void* AllocateAligned(size_t size, size_t alignment) noexcept {
    return __libc_memalign(alignment, size == 0 ? 1 : size);
}
inline void Release(void* block) noexcept { __libc_free(block); }
}  // namespace
#else
namespace {
inline void* Allocate(size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
inline void* AllocateAligned(size_t size, size_t alignment) noexcept {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}
inline void Release(void* block) noexcept { std::free(block); }
}  // namespace
#endif

// operator new counts once and takes its block from the allocator directly,
// so that a C++ allocation is not counted a second time as a malloc.
void* operator new(size_t size) {
    Count();
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    Count();
    return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    Count();
    return Allocate(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    Count();
    if (void* p = AllocateAligned(size, static_cast<size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
