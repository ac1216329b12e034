// The renderer operations the library calls, one line each, in one list.
//
// The list is the single source for the binding's table (one entry per line),
// for the names looked up in the renderer's module, and for the stand-in
// renderer, which checks that each of its exports has exactly this signature.
// X(name, result type, parameter list in parentheses, zero value of the result)
#pragma once

#include <cstdarg>

#include "frame/RendererTypes.h"

// Drives the whole renderer binding from one table: the including code passes a macro as X, and
// each line expands to one enum value, function type, atomic entry, name string and call wrapper
// in mi. A call goes through the operation's entry, which starts at a resolver; that looks the
// name up through the current module handle, stores the address and completes the call, so later
// calls go straight to the renderer. A line's place sets both its RendererOp value and its index
// in the name table. Since both expand from this list, lines can be added or reordered without the
// two getting out of step.
#define FERNFALL_RENDERER_OPS(X)                                                                  \
    X(mi_mem_int_strdup, char*, (const char* file, int line, const char* text), nullptr)          \
    X(mi_matrix_ident, void, (miScalar * matrix), )                                               \
    X(mi_matrix_invert, miBoolean, (miScalar * destination, const miScalar* source), miFALSE)     \
    X(mi_api_instance_begin, miInstance*, (char* name), nullptr)                                  \
    X(mi_api_instance_end, miTag, (char* name, miTag item, miTag parameters), miNULLTAG)          \
    X(mi_geoshader_add_result, miBoolean, (miTag * result, miTag instance), miFALSE)              \
    X(mi_api_object_begin, miObject*, (char* name), nullptr)                                      \
    X(mi_api_basis_list_clear, miBoolean, (), miFALSE)                                            \
    X(mi_api_object_group_begin, miBoolean, (double merge), miFALSE)                              \
    X(mi_api_vector_xyz_add, miBoolean, (const miVector* vector), miFALSE)                        \
    X(mi_api_vertex_add, miBoolean, (int vectorIndex), miFALSE)                                   \
    X(mi_api_vertex_normal_add, miBoolean, (int vectorIndex), miFALSE)                            \
    X(mi_api_vertex_tex_add, miBoolean, (int vectorIndex, int bumpU, int bumpV), miFALSE)         \
    X(mi_api_poly_begin_tag, miBoolean, (int convex, miTag material), miFALSE)                    \
    X(mi_api_poly_index_add, miBoolean, (int vertexIndex), miFALSE)                               \
    X(mi_api_poly_end, miBoolean, (), miFALSE)                                                    \
    X(mi_api_object_group_end, miBoolean, (), miFALSE)                                            \
    X(mi_api_object_end, miTag, (), miNULLTAG)                                                    \
    X(mi_db_access, void*, (miTag tag), nullptr)                                                  \
    X(mi_api_name_lookup, miTag, (char* name), miNULLTAG)                                         \
    X(mi_api_parameter_decl, miParameter*, (miParam_type type, char* name, int isArray), nullptr) \
    X(mi_api_parameter_append, miParameter*, (miParameter * list, miParameter * parameter),       \
      nullptr)                                                                                    \
    X(mi_api_funcdecl_begin, miFunction_decl*,                                                    \
      (miParameter * result, char* name, miParameter* parameters), nullptr)                       \
    X(mi_api_funcdecl_end, miTag, (), miNULLTAG)                                                  \
    X(mi_api_function_call, miBoolean, (char* name), miFALSE)                                     \
    X(mi_api_parameter_name, miBoolean, (char* name), miFALSE)                                    \
    X(mi_api_parameter_value, miBoolean,                                                          \
      (miParam_type type, void* value, int* nullIndex, int* nullCount), miFALSE)                  \
    X(mi_api_function_call_end, miTag, (miTag previous), miNULLTAG)                               \
    X(mi_api_shader_add, miBoolean, (char* name, miTag function), miFALSE)                        \
    X(mi_api_function_assign, miTag, (char* name), miNULLTAG)                                     \
    X(mi_phen_eval, void*, (miState * state, void* parameter), nullptr)                           \
    X(mi_call_shader, miBoolean,                                                                  \
      (miColor * result, miShader_type kind, miState * state, miTag shader), miFALSE)             \
    X(mi_vquery, miBoolean,                                                                       \
      (miQ_type code, miState * state, miTag tag, void* answer, va_list further), miFALSE)
