// RendererBinding: the renderer's module handle and one resolved address per
// renderer operation, filled lazily on each operation's first call.
//
// The renderer hands its module over through miSetModuleHandle; every call of
// an operation below goes through this table. Rendering threads fill entries
// concurrently, so each entry is an atomic pointer: two threads that race on
// an empty entry both look the name up and store the same address. A new
// handle is stored before the entries are put back to their resolvers, and
// the entries are stored with release and read with acquire, so a resolver
// that runs after its entry was put back reads the new handle (on x86 these
// are the plain loads and stores of relaxed order). Nothing synchronises a
// resolver with a handle change, though: one that read the old handle just
// before miSetModuleHandle can store the old module's address after its
// entry was put back, and the entry keeps it until the next handle change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/RendererOps.h"
#include "frame/platform/Platform.h"

namespace fernfall {

enum class RendererOp : uint16_t {
#define FERNFALL_OP_ENUM(name, result, params, zero) name,
    FERNFALL_RENDERER_OPS(FERNFALL_OP_ENUM)
#undef FERNFALL_OP_ENUM
        Count
};

inline constexpr size_t kRendererOpCount = static_cast<size_t>(RendererOp::Count);

// GCC for Windows marks the va_list of mi_vquery's type with its ABI and
// drops the mark where the type becomes a template argument; the type stays
// the same pointer, so the warning is without effect here.
#if defined(__GNUC__) && !defined(__clang__) && defined(_WIN32)
#define FERNFALL_OP_TYPES_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"")
#define FERNFALL_OP_TYPES_END _Pragma("GCC diagnostic pop")
#else
#define FERNFALL_OP_TYPES_BEGIN
#define FERNFALL_OP_TYPES_END
#endif
FERNFALL_OP_TYPES_BEGIN

// An operation's function type, by its place in the list.
template <RendererOp Op>
struct RendererOpTraits;
#define FERNFALL_OP_TRAITS(name, result, params, zero) \
    template <>                                        \
    struct RendererOpTraits<RendererOp::name> {        \
        using Function = result(*) params;             \
        static result Zero() noexcept { return zero; } \
    };
FERNFALL_RENDERER_OPS(FERNFALL_OP_TRAITS)
#undef FERNFALL_OP_TRAITS

// The cold path of a call: writes the binding's messages, looks the name up
// through the current handle and stores the answer. Null when the lookup
// failed; the entry then keeps its resolver, so the next call tries again.
void* ResolveRendererOp(RendererOp op) noexcept;

// What an entry holds until its operation is found: a function of the
// operation's own type that resolves it and completes the call. The hot path
// is then one load and one indirect call, with no test of the entry.
template <RendererOp Op, class Function = typename RendererOpTraits<Op>::Function>
struct RendererOpResolver;
template <RendererOp Op, class Result, class... Params>
struct RendererOpResolver<Op, Result (*)(Params...)> {
    static Result Call(Params... args) noexcept {
        void* address = ResolveRendererOp(Op);
        if (address == nullptr) return RendererOpTraits<Op>::Zero();
        return reinterpret_cast<Result (*)(Params...)>(address)(args...);
    }
};

// One typed entry per operation, each starting at its resolver; the table is
// constant-initialised, so it is ready before any code of the module runs.
struct RendererEntries {
#define FERNFALL_OP_ENTRY(name, result, params, zero)               \
    std::atomic<RendererOpTraits<RendererOp::name>::Function> name{ \
        &RendererOpResolver<RendererOp::name>::Call};
    FERNFALL_RENDERER_OPS(FERNFALL_OP_ENTRY)
#undef FERNFALL_OP_ENTRY
};

struct RendererBinding {
    std::atomic<platform::ModuleHandle> moduleHandle{nullptr};
    RendererEntries entries;
};

static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern RendererBinding gRendererBinding;

FERNFALL_OP_TYPES_END

// The operation's name as the renderer's module exports it.
const char* RendererOpName(RendererOp op) noexcept;

// The operation's address as found in the renderer's module; null while it
// has not been found (never called since the handle was set, or not found).
void* ResolvedRendererOp(RendererOp op) noexcept;

// Stores the handle, then returns every entry to its resolver so each
// operation is looked up again through the new handle.
void SetRendererModule(platform::ModuleHandle handle) noexcept;

// Calls of the renderer's operations, in the renderer's own names: one
// acquiring load and one indirect call. When the lookup failed the message has
// been written and the operation's zero value (null, 0, false) comes back
// instead of a call through a null address.
namespace mi {

#define FERNFALL_OP_CALL(name, result, params, zero)                                   \
    template <class... Args>                                                           \
    inline result name(Args... args) noexcept {                                        \
        return gRendererBinding.entries.name.load(std::memory_order_acquire)(args...); \
    }
FERNFALL_RENDERER_OPS(FERNFALL_OP_CALL)
#undef FERNFALL_OP_CALL

// The renderer's query takes further arguments as a va_list; the library
// always passes exactly the four fixed ones.
miBoolean mi_query(miQ_type code, miState* state, miTag tag, void* answer, ...) noexcept;

}  // namespace mi

// A fresh renderer copy of a text, stamped with the calling source line.
#define FERNFALL_STRDUP(text) ::fernfall::mi::mi_mem_int_strdup(__FILE__, __LINE__, (text))

}  // namespace fernfall
