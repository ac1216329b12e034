// A renderer module that exports only some operations, for the library's
// tests of operations that cannot be found.
//
// Exported: mi_mem_int_strdup, mi_matrix_ident, mi_api_instance_begin.
// Every other operation of the list is missing, mi_matrix_invert,
// mi_api_instance_end and mi_geoshader_add_result among them.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#include "frame/RendererOps.h"

#if defined(_WIN32)
#define PARTIAL_RENDERER_API __declspec(dllexport)
#else
#define PARTIAL_RENDERER_API __attribute__((visibility("default")))
#endif

extern "C" {
PARTIAL_RENDERER_API char* mi_mem_int_strdup(const char* file, int line, const char* text);
PARTIAL_RENDERER_API void mi_matrix_ident(miScalar* matrix);
PARTIAL_RENDERER_API miInstance* mi_api_instance_begin(char* name);
}

#define PARTIAL_CHECK_SIGNATURE(name, result, params, zero) \
    using name##_contract = result(*) params;
FERNFALL_RENDERER_OPS(PARTIAL_CHECK_SIGNATURE)
#undef PARTIAL_CHECK_SIGNATURE
static_assert(std::is_same_v<decltype(&::mi_mem_int_strdup), mi_mem_int_strdup_contract>);
static_assert(std::is_same_v<decltype(&::mi_matrix_ident), mi_matrix_ident_contract>);
static_assert(std::is_same_v<decltype(&::mi_api_instance_begin), mi_api_instance_begin_contract>);

namespace {

// Copies and records live until the module is unloaded: the renderer owns
// them, and nothing here ever frees one.
std::mutex gMutex;
std::deque<miInstance> gInstances;

}  // namespace

extern "C" {

PARTIAL_RENDERER_API char* mi_mem_int_strdup(const char*, int, const char* text) {
    if (text == nullptr) return nullptr;
    const size_t bytes = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

PARTIAL_RENDERER_API void mi_matrix_ident(miScalar* matrix) {
    if (matrix == nullptr) return;
    for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

PARTIAL_RENDERER_API miInstance* mi_api_instance_begin(char* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gMutex);
    miInstance& record = gInstances.emplace_back();
    mi_matrix_ident(record.tf.global_to_local);
    mi_matrix_ident(record.tf.local_to_global);
    record.visible = record.shadow = record.trace = 1;
    return &record;
}

}  // extern "C"
