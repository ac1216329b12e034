#include "frame/RendererBinding.h"

#include <cstdio>

namespace fernfall {

RendererBinding gRendererBinding;

namespace {

constexpr const char* kOpNames[] = {
#define FERNFALL_OP_NAME(name, result, params, zero) #name,
    FERNFALL_RENDERER_OPS(FERNFALL_OP_NAME)
#undef FERNFALL_OP_NAME
};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kRendererOpCount);

// The handle's digits as the Windows runtime prints %p: 16 upper-case digits.
// glibc's %p adds its own "0x", which the message's own "0x" would double.
void FormatHandle(const void* handle, char (&digits)[17]) noexcept {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto value = reinterpret_cast<uintptr_t>(handle);
    for (int i = 15; i >= 0; --i) {
        digits[i] = kHex[value & 0xF];
        value >>= 4;
    }
    digits[16] = '\0';
}

FERNFALL_OP_TYPES_BEGIN

// A found address replaces the entry's resolver. A failed lookup leaves the
// resolver in place, which is what makes the next call look again.
void StoreEntry(RendererOp op, void* address) noexcept {
    switch (op) {
#define FERNFALL_OP_STORE(name, result, params, zero)                                \
    case RendererOp::name:                                                           \
        gRendererBinding.entries.name.store(                                         \
            reinterpret_cast<RendererOpTraits<RendererOp::name>::Function>(address), \
            std::memory_order_release);                                              \
        return;
        FERNFALL_RENDERER_OPS(FERNFALL_OP_STORE)
#undef FERNFALL_OP_STORE
        case RendererOp::Count:
            return;
    }
}

}  // namespace

const char* RendererOpName(RendererOp op) noexcept { return kOpNames[static_cast<size_t>(op)]; }

void* ResolveRendererOp(RendererOp op) noexcept {
    platform::ModuleHandle handle = gRendererBinding.moduleHandle.load(std::memory_order_acquire);
    if (handle == nullptr) std::fputs("DYNLOAD: dl_handle null\n", stderr);
    const char* name = RendererOpName(op);
    void* address = platform::FindExport(handle, name);
    // Read the loader's code before anything else can overwrite it.
    const int error = address == nullptr ? platform::LastErrorCode() : 0;
    if (address != nullptr) {
        StoreEntry(op, address);
    } else {
        char digits[17];
        FormatHandle(handle, digits);
        std::fprintf(stderr, "dlsym failed on \"%s\" (handle: 0x%s, error: %d)\n", name, digits,
                     error);
    }
    return address;
}

void SetRendererModule(platform::ModuleHandle handle) noexcept {
    gRendererBinding.moduleHandle.store(handle, std::memory_order_release);
    // After the handle: a caller that acquires a put-back entry then reads
    // this handle (or a later one) in the resolver.
#define FERNFALL_OP_RESET(name, result, params, zero)                                \
    gRendererBinding.entries.name.store(&RendererOpResolver<RendererOp::name>::Call, \
                                        std::memory_order_release);
    FERNFALL_RENDERER_OPS(FERNFALL_OP_RESET)
#undef FERNFALL_OP_RESET
}

void* ResolvedRendererOp(RendererOp op) noexcept {
    switch (op) {
#define FERNFALL_OP_READ(name, result, params, zero)                                      \
    case RendererOp::name: {                                                              \
        const auto entry = gRendererBinding.entries.name.load(std::memory_order_relaxed); \
        if (entry == &RendererOpResolver<RendererOp::name>::Call) return nullptr;         \
        return reinterpret_cast<void*>(entry);                                            \
    }
        FERNFALL_RENDERER_OPS(FERNFALL_OP_READ)
#undef FERNFALL_OP_READ
        case RendererOp::Count:
            break;
    }
    return nullptr;
}

FERNFALL_OP_TYPES_END

namespace mi {

miBoolean mi_query(miQ_type code, miState* state, miTag tag, void* answer, ...) noexcept {
    va_list further;
    va_start(further, answer);
    const miBoolean found = mi_vquery(code, state, tag, answer, further);
    va_end(further);
    return found;
}

}  // namespace mi
}  // namespace fernfall
