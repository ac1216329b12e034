// The parameter evaluation rule of the texture shaders: whether a parameter
// field is read where it lies in the block or through mi_phen_eval.
//
// The renderer marks a shader call whose parameters may be wired to other
// shaders with a connection flag; each field then has a connection word at a
// fixed offset from it. Words 0 and -2 mean "not wired" (the renderer's two
// encodings of an unconnected value); anything else asks the renderer for the
// connected shader's value. The rule is worked out afresh for every field read.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/RendererBinding.h"

namespace fernfall {

// True when the field at `field` must be evaluated through mi_phen_eval.
inline bool ParameterIsConnected(const miState* state, const void* field) noexcept {
    const miFunction* shader = state->shader;
    // Most shader calls have nothing wired; the hints keep that path free of
    // taken branches in the shaders' per-sample loops.
    if (shader->has_connections != 1) [[likely]]
        return false;
    uint32_t connection;
    std::memcpy(&connection, static_cast<const char*>(field) + shader->ghost_offs,
                sizeof connection);
    // s + 2 wraps for s = 0xFFFFFFFE (-2) to 0; unsigned arithmetic keeps the
    // wrap defined.
    return ((connection + 2u) & 0xFFFFFFFDu) != 0u;
}

// The address the field's value is read from.
template <class T>
inline const T* EvalParameter(miState* state, const T* field) noexcept {
    if (!ParameterIsConnected(state, field)) [[likely]]
        return field;
    void* value = mi::mi_phen_eval(state, const_cast<T*>(field));
    // Only a renderer without mi_phen_eval answers null; the field's own
    // (unconnected) value is then the only defined one to read.
    return value != nullptr ? static_cast<const T*>(value) : field;
}

template <class T>
inline T EvalValue(miState* state, const T* field) noexcept {
    T value;
    std::memcpy(&value, EvalParameter(state, field), sizeof value);
    return value;
}

}  // namespace fernfall
