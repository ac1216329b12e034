// RendererBinding: the renderer's module handle and one resolved address per
// renderer operation, filled lazily on each operation's first call.
//
// The renderer hands its module over through miSetModuleHandle; every call of
// an operation below goes through this table. Rendering threads fill entries
// concurrently, so each entry is an atomic pointer read and written with
// relaxed order: two threads that race on an empty entry both look the name up
// and store the same address.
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

struct RendererBinding {
    std::atomic<platform::ModuleHandle> moduleHandle{nullptr};
    std::atomic<void*> entries[kRendererOpCount]{};
};

static_assert(std::atomic<void*>::is_always_lock_free);

extern RendererBinding gRendererBinding;

// The operation's name as the renderer's module exports it.
const char* RendererOpName(RendererOp op) noexcept;

// The cold path of a call: writes the binding's messages, looks the name up
// through the current handle and stores the answer, null or not.
void* ResolveRendererOp(RendererOp op) noexcept;

// Stores the handle, then clears every entry so each operation is looked up
// again through the new handle.
void SetRendererModule(platform::ModuleHandle handle) noexcept;

// Calls of the renderer's operations, in the renderer's own names. After the
// first lookup a call is one relaxed load and one indirect call. When the
// lookup failed the message has been written and the operation's zero value
// (null, 0, false) comes back instead of a call through a null address.
namespace mi {

#define FERNFALL_OP_CALL(name, result, params, zero)                                        \
    template <class... Args>                                                                \
    inline result name(Args... args) noexcept {                                             \
        using Function = result(*) params;                                                  \
        void* entry = gRendererBinding.entries[static_cast<size_t>(RendererOp::name)].load( \
            std::memory_order_relaxed);                                                     \
        if (entry == nullptr) [[unlikely]] {                                                \
            entry = ResolveRendererOp(RendererOp::name);                                    \
            if (entry == nullptr) return zero;                                              \
        }                                                                                   \
        return reinterpret_cast<Function>(entry)(args...);                                  \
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
