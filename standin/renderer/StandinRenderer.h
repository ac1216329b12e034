// The stand-in renderer: a module that exports the renderer operations the
// library calls, keeps a real scene database behind them, and checks every
// call the way the renderer's scene-description grammar does.
//
// A call that breaks a rule is refused: it has no effect, returns the
// operation's failure value (null, 0, false) and leaves a Violation behind
// for the test to read. Tests link this module to set up scenes and inspect
// what was built, and load the same file by path to hand its handle to the
// library.
//
// Everything below may cross a Windows module boundary where each side has
// its own C++ runtime: records are plain structs, texts are const char*, and
// every array handed out is owned by this module and stays valid until
// ResetRenderer (unless a comment says otherwise). Nothing throws.
//
// Threads: scene building and everything in namespace fernfall::standin run
// on one thread, except InstanceAt, InstanceWithTag (see InstanceInfo),
// InstanceItemAt and InstancePartsAt.
// mi_call_shader, mi_phen_eval, mi_vquery, mi_db_access and the matrix
// operations may run on many threads at once while nothing is being built.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "frame/RendererTypes.h"

#if defined(_WIN32)
#if defined(STANDIN_RENDERER_BUILD)
#define STANDIN_RENDERER_API __declspec(dllexport)
#else
#define STANDIN_RENDERER_API __declspec(dllimport)
#endif
#else
#define STANDIN_RENDERER_API __attribute__((visibility("default")))
#endif

// The renderer operations, exported under their plain names.
extern "C" {

// A fresh copy of `text` in the renderer's memory, stamped with file and
// line. Every char* handed to a scene-building operation must be such a copy,
// handed over once; the operation takes it over (mi_api_name_lookup too): the
// renderer keeps a text of its own, which every inspection record shows, and
// overwrites the handed bytes (terminator excepted) with 0xDD, as memory it
// may free or reuse at once. A `text` that lies in a string handed over
// before is refused.
STANDIN_RENDERER_API char* mi_mem_int_strdup(const char* file, int line, const char* text);
STANDIN_RENDERER_API void mi_matrix_ident(miScalar* matrix);
// Writes the inverse and answers true; a singular or non-finite source
// answers false and leaves `destination` untouched. The two may alias.
STANDIN_RENDERER_API miBoolean mi_matrix_invert(miScalar* destination, const miScalar* source);

// A new instance record: both matrices identity, visible/shadow/trace 1,
// everything else 0. The name is required.
STANDIN_RENDERER_API miInstance* mi_api_instance_begin(char* name);
// Stores the open instance and answers its tag. `item` must be an object,
// function or instance; a non-null `name` must be a copy of the begin name's
// text; `parameters` is 0 or an element. A refused end leaves it open.
STANDIN_RENDERER_API miTag mi_api_instance_end(char* name, miTag item, miTag parameters);
// Appends the instance to the result group *result, creating the group (and
// writing its tag) when *result is 0. An instance joins one group once.
STANDIN_RENDERER_API miBoolean mi_geoshader_add_result(miTag* result, miTag instance);

// Polygon objects: object_begin, basis_list_clear, group_begin, vectors,
// vertices (position, optional normal, texture entries), polygons,
// group_end, object_end. One group per object. The object record starts all
// zero and is stored at object_end; a null name makes an anonymous object.
STANDIN_RENDERER_API miObject* mi_api_object_begin(char* name);
STANDIN_RENDERER_API miBoolean mi_api_basis_list_clear();
STANDIN_RENDERER_API miBoolean mi_api_object_group_begin(double merge);
STANDIN_RENDERER_API miBoolean mi_api_vector_xyz_add(const miVector* vector);
STANDIN_RENDERER_API miBoolean mi_api_vertex_add(int vectorIndex);
STANDIN_RENDERER_API miBoolean mi_api_vertex_normal_add(int vectorIndex);
// bumpU and bumpV are -1 for none, otherwise vector indices.
STANDIN_RENDERER_API miBoolean mi_api_vertex_tex_add(int vectorIndex, int bumpU, int bumpV);
// convex is 0 or 1; material is 0 or a material.
STANDIN_RENDERER_API miBoolean mi_api_poly_begin_tag(int convex, miTag material);
STANDIN_RENDERER_API miBoolean mi_api_poly_index_add(int vertexIndex);
STANDIN_RENDERER_API miBoolean mi_api_poly_end();
STANDIN_RENDERER_API miBoolean mi_api_object_group_end();
STANDIN_RENDERER_API miTag mi_api_object_end();

// The element's record: miInstance, miObject, the material list's tag array,
// miFunction, miFunction_decl, the user-data bytes, a material's 16-byte
// block, a result group's instance tags. Null (and a violation) otherwise.
// A finished instance's miInstance is its stored record, as the renderer's
// own is: valid until ResetRenderer, the same address on every call, and
// what the caller writes there InstanceAt shows from then on. Finished
// instances are kept packed, so the first access of one keeps its whole
// record from then on (256 bytes): a scene-building read, not one for every
// copy. The library itself reads only carrier instances through it.
STANDIN_RENDERER_API void* mi_db_access(miTag tag);
// Declarations first, then registered shader names, then named elements.
STANDIN_RENDERER_API miTag mi_api_name_lookup(char* name);

// Function declarations and calls.
STANDIN_RENDERER_API miParameter* mi_api_parameter_decl(miParam_type type, char* name, int isArray);
// Appends `parameter` (a free one) to the list headed by `list` and answers
// the head; a null list makes `parameter` the head of a new list.
STANDIN_RENDERER_API miParameter* mi_api_parameter_append(miParameter* list,
                                                          miParameter* parameter);
// `result` may be null (no result type); `parameters` is a list head or null.
// The name must not be known yet.
STANDIN_RENDERER_API miFunction_decl* mi_api_funcdecl_begin(miParameter* result, char* name,
                                                            miParameter* parameters);
// Registers the declaration under its name, reads `version` from its record.
STANDIN_RENDERER_API miTag mi_api_funcdecl_end();
STANDIN_RENDERER_API miBoolean mi_api_function_call(char* name);
STANDIN_RENDERER_API miBoolean mi_api_parameter_name(char* name);
// The value of the parameter just named, of its declared type. Strings are
// passed as the copy itself; other types through a pointer. Array values are
// not supported: nullIndex and nullCount must be null.
STANDIN_RENDERER_API miBoolean mi_api_parameter_value(miParam_type type, void* value,
                                                      int* nullIndex, int* nullCount);
// Ends the call as a new function; a non-zero `previous` function is chained
// to it through its next_function.
STANDIN_RENDERER_API miTag mi_api_function_call_end(miTag previous);
// Registers `name` for the function; a name already registered this way is
// pointed at the new function.
STANDIN_RENDERER_API miBoolean mi_api_shader_add(char* name, miTag function);
// A new function that copies the one registered under `name`.
STANDIN_RENDERER_API miTag mi_api_function_assign(char* name);

// Shading. Runs the shader call named by the field's connection word (at
// field + state->shader->ghost_offs) into a zeroed 64-byte slot of the calling
// thread and answers the slot, which stays valid until the outermost shader
// call on the thread returns (outside any call: until one returns); more than
// 4096 values within one call is a violation. The first-element field of an
// array parameter of a described call (DescribeShaderCall, its declaration
// parsed) answers the whole array instead, laid out as in the block from that
// field on and exactly index + count elements long: the elements from index
// on are each the value of the shader call their own field is wired to, or
// their value in the block. A field that is not a 4-byte field of the current
// shader, or is not wired to a shader call, answers the field itself (and a
// violation).
STANDIN_RENDERER_API void* mi_phen_eval(miState* state, void* parameter);
// kind must be 6 and shader a call made by CreateShaderCall (or assigned from
// one); state->shader is that call's record while it runs, then restored.
STANDIN_RENDERER_API miBoolean mi_call_shader(miColor* result, miShader_type kind, miState* state,
                                              miTag shader);
// 102: instance -> its user-data tag; 109: user data -> size (32-bit int);
// 105: user data -> address of the block. False when the instance has no user
// data, for tag 0 and for other codes; a tag of the wrong kind is a violation.
STANDIN_RENDERER_API miBoolean mi_vquery(miQ_type code, miState* state, miTag tag, void* answer,
                                         va_list further);

}  // extern "C"

namespace fernfall::standin {

// A texture shader as the renderer calls it.
using TextureShaderFunction = miBoolean (*)(void* result, miState* state, void* parameters);

// Extra type code of ParsedField for a struct parameter.
inline constexpr miParam_type kTypeStruct = 0x100;
// ParsedShader::applyMask bits.
inline constexpr int32_t kApplyTexture = 1;
inline constexpr int32_t kApplyGeometry = 2;

// ---------------------------------------------------------------------------
// Reset, violations, counters, failure injection

// Clears the database, every string copy, counters, failure injections,
// violations and parsed declarations. Invalidates everything handed out.
STANDIN_RENDERER_API void ResetRenderer() noexcept;

struct Violation {
    const char* operation;  // name of the operation that refused the call
    long long index;        // the offending index, tag or value; -1 when none applies
    const char* message;    // the rule the call broke
};

// Violations in the order they happened. A reference stays valid until reset.
STANDIN_RENDERER_API size_t ViolationCount() noexcept;
// Out of range gives a record with operation "none".
STANDIN_RENDERER_API const Violation& ViolationAt(size_t index) noexcept;

// Calls of an operation since reset, refused ones included; 0 for an unknown name.
STANDIN_RENDERER_API uint64_t CallCount(const char* operation) noexcept;
// mi_vquery calls with that code (102, 105, 109; any other code is counted under -1).
STANDIN_RENDERER_API uint64_t QueryCount(miQ_type code) noexcept;
// While set, mi_vquery answers false for that code (102, 105 or 109) without
// writing, as for an instance the renderer knows nothing about; cleared by
// reset. False for any other code.
STANDIN_RENDERER_API bool FailQuery(miQ_type code, bool fail) noexcept;

// Call tracing, for tests that follow one order across the stand-ins: while
// set, every operation reports itself on entry (refused calls included) with
// "renderer" as the module and its name as the operation, on the calling
// thread. Null switches it off; so does reset. Set it while nothing runs.
using RendererCallTrace = void (*)(void* context, const char* module, const char* operation);
STANDIN_RENDERER_API void SetCallTrace(RendererCallTrace trace, void* context) noexcept;

// The n-th call (1-based, counted from now) of mi_api_instance_begin,
// mi_api_instance_end or mi_geoshader_add_result fails with no effect.
// n <= 0 clears the injection; false for any other operation.
STANDIN_RENDERER_API bool FailNthCall(const char* operation, int n) noexcept;

// While set, the renderer refuses what it may refuse of a scene element that
// holds nothing: mi_api_shader_add and mi_api_function_assign an empty name,
// mi_api_object_end an object whose group has no vectors (the object is
// dropped and its block closed, so the next one can begin). Each refusal is
// an error, recorded as a violation, with the operation's failure answer
// (false, 0). Off after reset: the renderer's scene grammar allows both.
STANDIN_RENDERER_API void RefuseEmptyElements(bool refuse) noexcept;

// ---------------------------------------------------------------------------
// Scene setup (answers 0 or false on a bad argument; records no violation)

// A material; a non-null name makes it known to mi_api_name_lookup (0 when
// that name is empty or known already).
STANDIN_RENDERER_API miTag CreateMaterial(const char* name) noexcept;
// A list of element tags (0 allowed); mi_db_access gives the tag array.
STANDIN_RENDERER_API miTag CreateMaterialList(const miTag* materials, size_t count) noexcept;
// An instance such as the one carrying the geometry shader: item and material
// are 0 or elements; mtlArraySize > 0 needs a material list of that length.
STANDIN_RENDERER_API miTag CreateCarrierInstance(miTag item, miTag material,
                                                 int32_t mtlArraySize) noexcept;
// About `count` more instances are coming, as a scene-text reader knows
// from its file: until that many have ended (or reset), the pages of the
// tables they fill (records, elements, name copies, user data) are made
// present a little ahead of filling, on a thread of the renderer's own, so
// that the calling thread does not fault them in one at a time. A hint
// only: the database is what it would be without it, any number of
// instances may follow, and no more than 256 KiB a table is made ready
// ahead of what is filled. A later call replaces it; 0 ends it.
STANDIN_RENDERER_API void ReserveInstances(size_t count) noexcept;
// Copies the bytes into a new user-data element, sets the instance's
// `userdata` to it and answers its tag.
STANDIN_RENDERER_API miTag AttachUserData(miTag instance, const void* bytes, size_t size) noexcept;

// ---------------------------------------------------------------------------
// Shader calls for the shading side

// One allocation: miFunction header, the parameter block (copied from
// `parameters`, `size` bytes) and a connection block of the same rounded size
// at ghost_offs, all zero. Answers the call's tag.
STANDIN_RENDERER_API miTag CreateShaderCall(TextureShaderFunction function, const void* parameters,
                                            size_t size) noexcept;
// Wires the 4-byte field at `offset` to the shader call `source`: its
// connection word becomes that tag and has_connections becomes 1.
STANDIN_RENDERER_API bool ConnectParameter(miTag shader, size_t offset, miTag source) noexcept;
// Raw writes for tests of the evaluation rule; they check nothing but bounds.
STANDIN_RENDERER_API bool SetConnectionWord(miTag shader, size_t offset, uint32_t word) noexcept;
STANDIN_RENDERER_API bool SetConnectionFlag(miTag shader, miUchar flag) noexcept;
// Times the shader call ran through mi_call_shader or mi_phen_eval.
STANDIN_RENDERER_API uint64_t ShaderInvocationCount(miTag shader) noexcept;

struct ConstantColorParameters {
    miColor color;  // the colour written
};
struct CheckerParameters {
    miColor even;    // colour where floor(u * scale) + floor(v * scale) is even
    miColor odd;     // colour of the other squares
    miScalar scale;  // squares per texture unit
};

// Writes its colour; returns true.
STANDIN_RENDERER_API TextureShaderFunction ConstantColorShader() noexcept;
// Checker over state->tex_list[0] (u, v); `even` when tex_list is null.
STANDIN_RENDERER_API TextureShaderFunction CheckerShader() noexcept;
// Writes nothing and returns true.
STANDIN_RENDERER_API TextureShaderFunction SilentShader() noexcept;
// Writes nothing and returns false.
STANDIN_RENDERER_API TextureShaderFunction FailingShader() noexcept;
STANDIN_RENDERER_API miTag CreateConstantColorShader(const miColor& color) noexcept;
STANDIN_RENDERER_API miTag CreateCheckerShader(const CheckerParameters& parameters) noexcept;

// ---------------------------------------------------------------------------
// Inspection. Counts and XAt(index) walk the finished elements in the order
// they were finished; an index out of range gives a record with tag 0.

struct ObjectVertex {
    int32_t position;       // vector index of the position
    int32_t normal;         // vector index of the normal, -1 for none
    uint32_t firstTexture;  // first entry in ObjectInfo::textures
    uint32_t textureCount;  // texture entries of this vertex
};
struct ObjectTexture {
    int32_t vector;  // texture vector index
    int32_t bumpU;   // -1 for none
    int32_t bumpV;   // -1 for none
};
struct ObjectPolygon {
    int32_t convex;       // 0 or 1 as given
    miTag material;       // 0 for none
    uint32_t firstIndex;  // first entry in ObjectInfo::polygonIndices
    uint32_t indexCount;  // vertex indices of this polygon (>= 3)
};
struct ObjectInfo {
    miTag tag;                      // 0 when there is no such object
    const miObject* record;         // the stored object record
    const char* name;               // null for an anonymous object
    double merge;                   // merge distance of its group
    const miVector* vectors;        // the vector list
    size_t vectorCount;             // entries of vectors
    const ObjectVertex* vertices;   // the vertex list
    size_t vertexCount;             // entries of vertices
    const ObjectTexture* textures;  // texture entries of all vertices
    size_t textureCount;            // entries of textures
    const ObjectPolygon* polygons;  // the polygons
    size_t polygonCount;            // entries of polygons
    const int32_t* polygonIndices;  // vertex indices of all polygons
    size_t polygonIndexCount;       // entries of polygonIndices
};
STANDIN_RENDERER_API size_t ObjectCount() noexcept;
STANDIN_RENDERER_API ObjectInfo ObjectAt(size_t index) noexcept;
STANDIN_RENDERER_API ObjectInfo ObjectWithTag(miTag tag) noexcept;

// What InstanceAt and InstanceWithTag answer. The pointers in it (record,
// name, nameFile) may point to a copy made for the calling thread, valid only
// until that thread's next InstanceAt or InstanceWithTag call: copy what is
// needed (matrices, flags, the name's text) at once, and keep none of them.
// Finished instances are stored packed to what they carry, and are unpacked
// for each call; any thread may call while nothing is being built.
struct InstanceInfo {
    miTag tag;                 // 0 when there is no such instance
    const miInstance* record;  // the whole record as end left it (see above)
    const char* name;          // text of the name copy given at begin
    const char* nameFile;      // source file recorded when the name was copied
    int32_t nameLine;          // source line recorded when the name was copied
    miTag item;                // the element shown
    miTag parameters;          // as given at end
    int32_t addedToResult;     // 1 once mi_geoshader_add_result took it
    miTag resultGroup;         // the group it joined, 0 for none
};
// Instances built through mi_api_instance_begin/end (not carrier instances).
STANDIN_RENDERER_API size_t InstanceCount() noexcept;
STANDIN_RENDERER_API InstanceInfo InstanceAt(size_t index) noexcept;
STANDIN_RENDERER_API InstanceInfo InstanceWithTag(miTag tag) noexcept;
// InstanceAt(index).item without unpacking the record: for a pass over
// millions of copies that needs only what each one shows. 0 past the end.
STANDIN_RENDERER_API miTag InstanceItemAt(size_t index) noexcept;

// An instance's parts as the store keeps them, for passes over millions of
// copies: no record is made for them, and global_to_local, which a packed
// instance does not store when it is the renderer's own inverse, is made
// only for a caller who asks for it. Everything in it is what InstanceAt
// shows: item and parameters as given at end, the rest as the record holds.
struct InstanceParts {
    miTag tag;  // never 0: only instances that exist are filled
    miTag item;
    miTag userdata;
    miTag resultGroup;  // 0 until mi_geoshader_add_result took it
    miTag parameters;
    const char* name;  // the name copy's text: valid until ResetRenderer
    // Non-null when the store keeps the record whole (motion, a material,
    // reserved bytes, a projective matrix, a flag neither 0 nor 1, or handed
    // out by mi_db_access): fields that have no part here are only in it.
    // Stable until ResetRenderer, and what mi_db_access writes shows in it.
    const miInstance* whole;
    uint32_t flags;              // kInstanceVisible .. kInstanceHide: the flag is not 0
    miScalar localToGlobal[16];  // as the record's tf.local_to_global
    miScalar globalToLocal[16];  // filled only when asked (kPartsInverse), else untouched
};

// InstanceParts::flags bits, in the record's order.
inline constexpr uint32_t kInstanceVisible = 1u << 0;
inline constexpr uint32_t kInstanceShadow = 1u << 1;
inline constexpr uint32_t kInstanceTrace = 1u << 2;
inline constexpr uint32_t kInstanceCaustic = 1u << 3;
inline constexpr uint32_t kInstanceGlobillum = 1u << 4;
inline constexpr uint32_t kInstanceMotion = 1u << 5;
inline constexpr uint32_t kInstanceGenMotion = 1u << 6;
inline constexpr uint32_t kInstanceHide = 1u << 7;

// InstancePartsAt's `want` bits.
inline constexpr unsigned kPartsInverse = 1u << 0;  // fill globalToLocal

// Fills parts[0, n) for the instances first .. first + n - 1 with
// n = min(count, InstanceCount() - first) (0 when first is past the end or
// parts is null), and answers n. Any thread may call while nothing is being built; it takes
// no lock and writes nothing but `parts`.
STANDIN_RENDERER_API size_t InstancePartsAt(size_t first, size_t count, InstanceParts* parts,
                                            unsigned want) noexcept;
// The same for the instances tags[0, count) name, in that order: parts[i] of
// a tag that is no finished instance is zero bytes (tag 0). Answers how many
// were instances.
STANDIN_RENDERER_API size_t InstancePartsWithTags(const miTag* tags, size_t count,
                                                  InstanceParts* parts, unsigned want) noexcept;

struct ResultGroupInfo {
    miTag tag;               // 0 when there is no such group
    const miTag* instances;  // instance tags in the order added; valid until the next add
    size_t instanceCount;    // entries of instances
};
STANDIN_RENDERER_API size_t ResultGroupCount() noexcept;
STANDIN_RENDERER_API ResultGroupInfo ResultGroupAt(size_t index) noexcept;
STANDIN_RENDERER_API ResultGroupInfo ResultGroupWithTag(miTag tag) noexcept;

struct DeclaredParameter {
    const char* name;   // parameter name
    miParam_type type;  // type code (of an element, for arrays)
    int32_t isArray;    // 1 for an array parameter
    int32_t offset;     // byte offset in a call's parameter block
};
struct DeclarationInfo {
    miTag tag;                            // 0 when there is no such declaration
    const char* name;                     // function name
    const miFunction_decl* record;        // the record the caller filled
    int32_t version;                      // `version` as read at funcdecl_end
    int32_t hasResult;                    // 0 when declared without a result
    DeclaredParameter result;             // the result parameter (offset 0)
    const DeclaredParameter* parameters;  // in declaration order
    size_t parameterCount;                // entries of parameters
    int32_t parameterSize;                // bytes of a call's parameter block
};
STANDIN_RENDERER_API size_t DeclarationCount() noexcept;
STANDIN_RENDERER_API DeclarationInfo DeclarationAt(size_t index) noexcept;

struct CallValue {
    const char* name;    // parameter name
    miParam_type type;   // type code given with the value
    const char* text;    // string values: the copy; null otherwise
    int32_t integer;     // boolean, integer, shader and geometry values
    miScalar scalar;     // scalar values
    uint32_t byteCount;  // bytes of the value read through the pointer
    uint8_t bytes[64];   // those bytes (colour, vector, transform, ...)
};
struct FunctionCallInfo {
    miTag tag;                 // the function's tag; 0 when there is no such call
    const char* function;      // name of the declaration called
    miTag declaration;         // its tag
    miTag previous;            // as given at call_end
    const CallValue* values;   // in the order given
    size_t valueCount;         // entries of values
    const miFunction* record;  // the function record with its laid-out block
};
// Calls built through mi_api_function_call/_end.
STANDIN_RENDERER_API size_t FunctionCallCount() noexcept;
STANDIN_RENDERER_API FunctionCallInfo FunctionCallAt(size_t index) noexcept;

struct ShaderNameInfo {
    const char* name;  // the registered name
    miTag function;    // the function it was registered for
};
// Every mi_api_shader_add, re-registrations included.
STANDIN_RENDERER_API size_t ShaderNameCount() noexcept;
STANDIN_RENDERER_API ShaderNameInfo ShaderNameAt(size_t index) noexcept;

struct AssignedFunctionInfo {
    const char* name;  // the name given to mi_api_function_assign
    miTag function;    // the new function tag
    miTag source;      // the function registered under the name
};
STANDIN_RENDERER_API size_t AssignedFunctionCount() noexcept;
STANDIN_RENDERER_API AssignedFunctionInfo AssignedFunctionAt(size_t index) noexcept;

struct StringCopyInfo {
    const char* text;        // the copy while live, the renderer's own text once taken over;
                             // null when there is no such copy
    const char* file;        // source file given to mi_mem_int_strdup
    int32_t line;            // source line given to mi_mem_int_strdup
    int32_t consumed;        // 1 once an operation took it over
    const char* consumedBy;  // that operation's name, null while live
};
STANDIN_RENDERER_API size_t StringCopyCount() noexcept;
STANDIN_RENDERER_API StringCopyInfo StringCopyAt(size_t index) noexcept;

// ---------------------------------------------------------------------------
// Shader declaration files
//
//   declare shader [type] "name" ( param, ... ) [version N] [apply kind, ...]
//   end declare
//
// param: type "name" | array param | struct "name" { param, ... }; types
// boolean, integer, scalar, color, vector, shader, geometry, string; kinds
// texture, geometry; '#' starts a comment. The parameter block puts every
// field in declaration order at 4-byte alignment: color 16 bytes, vector 12,
// the rest 4; an array is an int index, an int count and one element; a
// struct is its fields in order.

struct ParsedField {
    const char* name;       // dotted path ("s.a"); array-of-struct members count from the element
    miParam_type type;      // type code, of one element for arrays; kTypeStruct for structs
    int32_t isArray;        // 1 for an array
    int32_t offset;         // first byte in the block (an array's index word)
    int32_t size;           // bytes the field occupies
    int32_t countOffset;    // arrays: the count word; -1 otherwise
    int32_t elementOffset;  // arrays: the first element; -1 otherwise
    int32_t elementSize;    // arrays: bytes of one element; `size` otherwise
};
struct ParsedShader {
    const char* name;           // declared name
    miParam_type resultType;    // result type code, kTypeStruct, or -1 when none is given
    int32_t version;            // 0 when none is given
    int32_t applyMask;          // kApplyTexture | kApplyGeometry
    int32_t blockSize;          // bytes of the parameter block
    const ParsedField* fields;  // every parameter and struct member, in order
    size_t fieldCount;          // entries of fields
    int32_t line;               // line of its `declare`
};
struct DeclarationParse {
    int32_t ok;                // 1 when the whole text parsed
    int32_t errorLine;         // 1-based line of the first error, 0 when ok
    const char* errorMessage;  // what was wrong; "" when ok
    size_t firstShader;        // index of its first ParsedShader
    size_t shaderCount;        // shaders it added (none when not ok)
};
STANDIN_RENDERER_API DeclarationParse ParseDeclarations(const char* text) noexcept;
STANDIN_RENDERER_API DeclarationParse ParseDeclarationFile(const char* path) noexcept;
STANDIN_RENDERER_API size_t ParsedShaderCount() noexcept;
STANDIN_RENDERER_API ParsedShader ParsedShaderAt(size_t index) noexcept;
// The most recently parsed shader of that name; name null when none.
STANDIN_RENDERER_API ParsedShader FindParsedShader(const char* name) noexcept;
// The field with that dotted path; name null when none.
STANDIN_RENDERER_API ParsedField FindParsedField(const ParsedShader& shader,
                                                 const char* path) noexcept;

// ---------------------------------------------------------------------------
// Scene text: what a writer needs beyond what the library built, and the
// reader of the written text
//
// Shader calls, materials, material lists, user data and carrier instances
// seen from outside, so that a writer reads the database through this file
// only. A shader call is a function element that can run (made by
// CreateShaderCall, or assigned from such a call).

// Names a shader call after its declaration ("FernfallTexture", "FernfallMask",
// "standin_constant", "standin_checker") and gives it a unique, non-empty name for scene text.
// False when `call` is no shader call or the name is taken. The declaration's
// array parameters, when it has been parsed, are evaluated whole by mi_phen_eval.
STANDIN_RENDERER_API bool DescribeShaderCall(miTag call, const char* declaration,
                                             const char* name) noexcept;
// A material's surface shader (a shader call), 0 for none. False on a bad tag.
STANDIN_RENDERER_API bool SetMaterialShader(miTag material, miTag shader) noexcept;
struct ShaderCallInfo {
    miTag tag;                       // 0 when there is no such call
    const char* declaration;         // null until described
    const char* name;                // null until described
    TextureShaderFunction function;  // what runs
    const void* parameters;          // the call's parameter block
    uint32_t parameterSize;          // bytes of it, array elements past the declared ones included
    uint32_t reserved;
    const miFunction* record;  // the stored record (connection flag, ghost offset)
};
STANDIN_RENDERER_API size_t ShaderCallCount() noexcept;  // in creation order
STANDIN_RENDERER_API ShaderCallInfo ShaderCallAt(size_t index) noexcept;
STANDIN_RENDERER_API ShaderCallInfo ShaderCallWithTag(miTag tag) noexcept;
struct MaterialInfo {
    miTag tag;         // 0 when there is no such material
    miTag shader;      // its surface shader call, 0 for none
    const char* name;  // null for an anonymous material
};
STANDIN_RENDERER_API size_t MaterialCount() noexcept;
STANDIN_RENDERER_API MaterialInfo MaterialAt(size_t index) noexcept;
STANDIN_RENDERER_API MaterialInfo MaterialWithTag(miTag tag) noexcept;
struct MaterialListInfo {
    miTag tag;  // 0 when there is no such list
    uint32_t reserved;
    const miTag* materials;  // the list's tags, 0 allowed
    size_t count;            // entries of materials
};
STANDIN_RENDERER_API MaterialListInfo MaterialListWithTag(miTag tag) noexcept;
struct UserDataInfo {
    miTag tag;          // 0 when there is no such user data
    uint32_t size;      // bytes of the block
    const void* bytes;  // the block
};
STANDIN_RENDERER_API UserDataInfo UserDataWithTag(miTag tag) noexcept;
// Instances made by CreateCarrierInstance, in creation order.
STANDIN_RENDERER_API size_t CarrierInstanceCount() noexcept;
STANDIN_RENDERER_API const miInstance* CarrierInstanceAt(size_t index, miTag* tag) noexcept;
// Scene text written by the writer, read into the database (after ResetRenderer by the
// caller). `resolve` maps a declared shader name to its function; a name it does not know
// is an error. ok 0 with the 1-based line and a message on the first error; the message
// stays valid until the next parse or ResetRenderer. Elements read before an error stay.
// The syntax is the scene-text writer's (writers/README.md).
using ShaderResolver = TextureShaderFunction (*)(const char* declaration, void* context);
struct SceneTextParse {
    int32_t ok;                // 1 when the whole text was read
    int32_t errorLine;         // 1-based line of the first error, 0 when ok or none applies
    const char* errorMessage;  // what was wrong; "" when ok
};
// The scene's camera, as the host hands it to the renderer beside the objects:
// the eye, the point it looks at and the vertical field of view. Scene text
// carries it, so that a scene read back is seen as it was.
struct SceneCamera {
    float position[3];
    float target[3];
    float fovDegrees;  // vertical, more than 0 and less than 180
    int32_t present;   // 0: the scene has no camera
};
// False, changing nothing, unless position and target are finite and apart and the field
// of view lies inside (0, 180) degrees; null clears the camera.
STANDIN_RENDERER_API bool SetSceneCamera(const SceneCamera* camera) noexcept;
// present 0 when none was set since reset.
STANDIN_RENDERER_API SceneCamera SceneCameraInfo() noexcept;

// While set, the scene-text reader tells `progress` the fraction of the text read, now and
// then and 1 at its end, on the reading thread. Null switches it off; so does reset.
using SceneTextProgress = void (*)(void* context, double fraction);
STANDIN_RENDERER_API void SetSceneTextProgress(SceneTextProgress progress, void* context) noexcept;

// How many threads read scene text, the caller's among them; 0, as at load, is one per
// processor the process may run on. The database the text makes is the same for any number.
STANDIN_RENDERER_API void SetSceneTextThreads(unsigned threads) noexcept;
// How many bytes of a scene-text file are read at a time, the reader reading what has arrived
// while the rest arrives; 0, as at load, is the reader's own choice. For tests: the database
// and the faults are the same for any size.
STANDIN_RENDERER_API void SetSceneTextFilePiece(size_t bytes) noexcept;

STANDIN_RENDERER_API SceneTextParse ParseSceneText(const char* text, ShaderResolver resolve,
                                                   void* context) noexcept;
STANDIN_RENDERER_API SceneTextParse ParseSceneTextFile(const char* path, ShaderResolver resolve,
                                                       void* context) noexcept;

static_assert(sizeof(ShaderCallInfo) == 56 && offsetof(ShaderCallInfo, declaration) == 8 &&
              offsetof(ShaderCallInfo, parameterSize) == 40 &&
              offsetof(ShaderCallInfo, record) == 48);
static_assert(sizeof(MaterialInfo) == 16 && offsetof(MaterialInfo, name) == 8);
static_assert(sizeof(MaterialListInfo) == 24 && offsetof(MaterialListInfo, materials) == 8 &&
              offsetof(MaterialListInfo, count) == 16);
static_assert(sizeof(UserDataInfo) == 16 && offsetof(UserDataInfo, bytes) == 8);
static_assert(sizeof(SceneTextParse) == 16 && offsetof(SceneTextParse, errorMessage) == 8);
static_assert(sizeof(SceneCamera) == 32 && offsetof(SceneCamera, target) == 12 &&
              offsetof(SceneCamera, fovDegrees) == 24 && offsetof(SceneCamera, present) == 28);

// ---------------------------------------------------------------------------
// Shading surface samples while rendering
//
// The renderer keeps one shading state per rendering thread and fills it
// anew for every sample, so shading a sample allocates nothing and shares
// nothing between threads. ShadeSurface may run on many threads at once
// while nothing is being built.

// Texture spaces a state carries; further texture coordinates are dropped.
inline constexpr uint32_t kShadingTextureSpaces = 100;

struct SurfaceSample {
    miTag instance;            // the instance hit: its user data answers mi_vquery
    miTag shader;              // the material's surface shader call; 0 for none
    miVector point;            // world space
    miVector normal;           // world space, unit length, facing the viewer
    miVector dir;              // the ray's direction, unit length
    const miVector* textures;  // texture coordinates, one per map channel in order
    uint32_t textureCount;     // entries of textures
    miInteger frame;           // the camera's frame number
};
// Fills the calling thread's state from `sample` (tex_list null without
// texture coordinates, dot_nd the normal's dot product with dir) and runs the
// shader call through mi_call_shader into `result`. Answers the shader's
// result; false, writing nothing and recording nothing, when `shader` is 0.
STANDIN_RENDERER_API miBoolean ShadeSurface(const SurfaceSample& sample, miColor* result) noexcept;
// The calling thread's state, as the last ShadeSurface on this thread left it.
STANDIN_RENDERER_API const miState* ThreadShadingState() noexcept;

static_assert(sizeof(SurfaceSample) == 64 && offsetof(SurfaceSample, point) == 8 &&
              offsetof(SurfaceSample, textures) == 48 && offsetof(SurfaceSample, frame) == 60);

// Pinned so both sides of the boundary agree on every record.
static_assert(sizeof(void*) == 8, "the records below are laid out for 64-bit modules");
static_assert(sizeof(Violation) == 24 && offsetof(Violation, message) == 16);
static_assert(sizeof(CheckerParameters) == 36 && offsetof(CheckerParameters, scale) == 32);
static_assert(sizeof(ConstantColorParameters) == 16);
static_assert(sizeof(ObjectVertex) == 16 && offsetof(ObjectVertex, textureCount) == 12);
static_assert(sizeof(ObjectTexture) == 12);
static_assert(sizeof(ObjectPolygon) == 16 && offsetof(ObjectPolygon, indexCount) == 12);
static_assert(sizeof(ObjectInfo) == 112 && offsetof(ObjectInfo, merge) == 24 &&
              offsetof(ObjectInfo, polygonIndexCount) == 104);
static_assert(sizeof(InstanceInfo) == 56 && offsetof(InstanceInfo, nameLine) == 32 &&
              offsetof(InstanceInfo, resultGroup) == 48);
static_assert(sizeof(InstanceParts) == 176 && offsetof(InstanceParts, parameters) == 16 &&
              offsetof(InstanceParts, name) == 24 && offsetof(InstanceParts, whole) == 32 &&
              offsetof(InstanceParts, flags) == 40 &&
              offsetof(InstanceParts, localToGlobal) == 44 &&
              offsetof(InstanceParts, globalToLocal) == 108);
static_assert(sizeof(ResultGroupInfo) == 24 && offsetof(ResultGroupInfo, instanceCount) == 16);
static_assert(sizeof(DeclaredParameter) == 24 && offsetof(DeclaredParameter, offset) == 16);
static_assert(sizeof(DeclarationInfo) == 80 && offsetof(DeclarationInfo, result) == 32 &&
              offsetof(DeclarationInfo, parameterSize) == 72);
static_assert(sizeof(CallValue) == 104 && offsetof(CallValue, bytes) == 36);
static_assert(sizeof(FunctionCallInfo) == 48 && offsetof(FunctionCallInfo, values) == 24);
static_assert(sizeof(ShaderNameInfo) == 16 && sizeof(AssignedFunctionInfo) == 16);
static_assert(sizeof(StringCopyInfo) == 32 && offsetof(StringCopyInfo, consumedBy) == 24);
static_assert(sizeof(ParsedField) == 40 && offsetof(ParsedField, elementSize) == 32);
static_assert(sizeof(ParsedShader) == 48 && offsetof(ParsedShader, fields) == 24 &&
              offsetof(ParsedShader, line) == 40);
static_assert(sizeof(DeclarationParse) == 32 && offsetof(DeclarationParse, shaderCount) == 24);

}  // namespace fernfall::standin
