// The renderer's records and codes as this library sees them.
//
// These are the layouts the library and the renderer module agree on: every
// record here is read or written on both sides of the module boundary, so each
// is pinned with static_asserts. Only the fields the library or a stand-in
// needs are named; the rest of a record is padding that the renderer owns and
// the library never touches.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t miBoolean;
typedef uint32_t miTag;  // 0 stands for "no element"
typedef float miScalar;
typedef uint8_t miUchar;
typedef int32_t miInteger;

enum : miBoolean { miFALSE = 0, miTRUE = 1 };
enum : miTag { miNULLTAG = 0 };

struct miColor {
    float r, g, b, a;
};

struct miVector {
    float x, y, z;
};

// Row by row: element (r, c) at 4r + c; points are row vectors, so row 3 is
// the translation.
typedef miScalar miMatrix[16];

// Parameter type codes of declarations and values.
typedef int32_t miParam_type;
enum : miParam_type {
    miTYPE_BOOLEAN = 0,
    miTYPE_INTEGER = 1,
    miTYPE_SCALAR = 2,
    miTYPE_STRING = 3,
    miTYPE_COLOR = 4,
    miTYPE_VECTOR = 5,
    miTYPE_TRANSFORM = 6,
    miTYPE_SHADER = 7,
    miTYPE_GEOMETRY = 16,
};

// Shader kinds of mi_call_shader.
typedef int32_t miShader_type;
enum : miShader_type { miSHADER_TEXTURE = 6 };

// Query codes of mi_vquery used here.
typedef int32_t miQ_type;
enum : miQ_type {
    miQ_INST_DATA = 102,        // instance tag -> tag of its user data
    miQ_DATA_PARAM = 105,       // user data tag -> address of the data block
    miQ_DATA_PARAM_SIZE = 109,  // user data tag -> size of the block in bytes
};

struct miCamera {
    miUchar orthographic;
    miUchar pad0[3];
    miScalar focal;
    miScalar aperture;
    miScalar aspect;
    miInteger x_resolution;
    miInteger y_resolution;
    miInteger frame;  // current frame number
    miScalar frame_time;
    miInteger frame_field;
    miUchar reserved[28];
};

// The renderer's record of one shader call (a function in the database).
// The parameter block of the call starts at `parameters`; a parameter that
// is wired to another shader has a connection word at (its address + ghost
// offset), which the parameter evaluation rule inspects.
struct miFunction {
    miTag function_decl;       // the declaration this call instantiates
    miTag next_function;       // shader list chaining, unused here
    miInteger parameter_size;  // bytes of the parameter block
    miInteger ghost_offs;      // parameter offset o of the evaluation rule
    miUchar has_connections;   // connection flag: 1 when any parameter is wired
    miUchar pad0[3];
    miUchar reserved[12];
    alignas(16) char parameters[16];  // first bytes of the block; it runs on
};

struct miState;

struct miState {
    miCamera* camera;
    miFunction* shader;  // the shader being called
    miTag instance;      // the instance being shaded
    miTag camera_inst;
    miInteger thread;
    miInteger type;
    miVector point;
    miVector normal;
    miVector dir;
    miScalar dot_nd;
    miVector* tex_list;  // texture coordinates, one per texture space
    miState* parent;
    void* user;
    miInteger user_size;
    miUchar reserved[36];
};

struct miTransform {
    miTag function;
    miScalar time;
    miMatrix global_to_local;
    miMatrix local_to_global;
    miUchar id;
    miUchar implicit_;
    miUchar pad0[2];
};

struct miInstance {
    miTransform tf;
    miMatrix motion_transform;
    miTag item;      // the element shown
    miTag material;  // one material, or a list of mtl_array_size tags
    miTag parent;
    miTag boxes;
    miTag userdata;
    miTag param_decl;
    miInteger mtl_array_size;
    miUchar visible;
    miUchar shadow;
    miUchar trace;
    miUchar caustic;
    miUchar globillum;
    miUchar motion;
    miUchar gen_motion;
    miUchar hide;
    miUchar reserved[16];
};

struct miObject {
    miUchar visible;
    miUchar shadow;
    miUchar trace;
    miUchar select;
    miUchar caustic;
    miUchar globillum;
    miUchar mbox_explicit;
    miUchar pad0;
    miInteger type;
    miScalar maxdisplace;
    miTag userdata;
    miUchar reserved[24];
};

struct miFunction_decl {
    miInteger version;
    miInteger type;
    miInteger result_type;
    miInteger parameter_size;
    miUchar reserved[32];
};

// Declared parameters are the renderer's alone: the library passes them on.
struct miParameter;

}  // extern "C"

static_assert(sizeof(miColor) == 16);
static_assert(sizeof(miVector) == 12);
static_assert(sizeof(miMatrix) == 64);
static_assert(offsetof(miCamera, frame) == 24);
static_assert(sizeof(miCamera) == 64);
static_assert(offsetof(miFunction, ghost_offs) == 12);
static_assert(offsetof(miFunction, has_connections) == 16);
static_assert(offsetof(miFunction, parameters) == 32);
static_assert(sizeof(miFunction) == 48);
static_assert(offsetof(miState, camera) == 0);
static_assert(offsetof(miState, shader) == 8);
static_assert(offsetof(miState, instance) == 16);
static_assert(offsetof(miState, tex_list) == 72);
static_assert(sizeof(miState) == 136);
static_assert(offsetof(miTransform, global_to_local) == 8);
static_assert(offsetof(miTransform, local_to_global) == 72);
static_assert(sizeof(miTransform) == 140);
static_assert(offsetof(miInstance, item) == 204);
static_assert(offsetof(miInstance, material) == 208);
static_assert(offsetof(miInstance, mtl_array_size) == 228);
static_assert(sizeof(miInstance) == 256);
static_assert(offsetof(miObject, visible) == 0);
static_assert(offsetof(miObject, shadow) == 1);
static_assert(sizeof(miObject) == 44);
static_assert(offsetof(miFunction_decl, version) == 0);
static_assert(sizeof(miFunction_decl) == 48);
