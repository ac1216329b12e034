// The stand-in host's scene API: what tests, tools and the stand-in scatter
// plug-in use to build the scene that the library then reads through the
// host's own classes (host/Host.h).
//
// Everything here crosses a module boundary (under Windows each module has a
// C++ runtime of its own), so the API takes plain pointers, wide or narrow C
// strings and plain records, answers with pointers to objects the host owns,
// and never throws. Records are pinned with static_asserts at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/Host.h"

#if defined(_WIN32)
#if defined(FERNFALL_STANDIN_HOST_BUILD)
#define STANDIN_HOST_API __declspec(dllexport)
#else
#define STANDIN_HOST_API __declspec(dllimport)
#endif
#else
#define STANDIN_HOST_API __attribute__((visibility("default")))
#endif

namespace fernfall::standin {

// Class of the host's proxy-file objects; parameter block 0 holds the file
// path (a wide string) as parameter 1 and the scale (a float) as parameter 3.
inline constexpr Class_ID kProxyFileClassID{0x2e013bd5u, 0x13c00afbu};
inline constexpr ParamID kProxyPathParam = 1;
inline constexpr ParamID kProxyScaleParam = 3;
// Class of the parametric objects (sphere, box, plane); ours, not the host's.
inline constexpr Class_ID kProceduralClassID{0x46460001u, 0x50524f43u};
// Class of the helper objects; ours as well.
inline constexpr Class_ID kHelperClassID{0x46460002u, 0x48454c50u};

inline constexpr int kDefaultTicksPerFrame = 160;

// ---------------------------------------------------------------------------
// Scene and settings

// Empties the scene: no nodes, objects, scatters, plug-in entries (modules
// loaded by RegisterPluginModule are unloaded) or search folders; 160 ticks
// per frame, master scale 1 metre per unit, every record and counter cleared.
// Objects made by conversions belong to their callers and stay alive (and
// counted by LiveConvertedObjectCount) until they are deleted.
STANDIN_HOST_API void ResetHost() noexcept;

STANDIN_HOST_API void SetTicksPerFrame(int ticks) noexcept;
// Metres per system unit; GetMasterScale(UNITS_METERS) answers it.
STANDIN_HOST_API void SetMasterScale(double metresPerUnit) noexcept;

// From now until ResetHost (or a call with count 0), every RandGenerator
// restarts at draws[0] when seeded and cycles through the `count` values;
// at most 64. For tests that need a stream of their choosing; call it only
// while no generator draws. False when there are too many values.
STANDIN_HOST_API bool ScriptRandomDraws(const float* draws, size_t count) noexcept;

// Why the last scene call that answered null or false failed.
STANDIN_HOST_API const char* LastHostError() noexcept;

// Call tracing, for tests that follow one order across the stand-ins: while
// set, the host operations report themselves on entry, with "host" as the
// module, on the calling thread: those of the scene's nodes, objects,
// parameter blocks, plug-in directory and file resolution ("INode::
// EvalWorldState", "Object::DeleteThis", a converted object's deletion
// included), the mesh's ("Mesh::mapSupport", "MeshNormalSpec::SetParent",
// ...), the value classes' ("Box3::Box3", "Interval::Interval",
// "RandGenerator::Rand01", "WStr::data", "WStr::~WStr",
// "MaxSDK::Util::Path::GetString", "AColor::ClampMax", ...) and the settings'
// ("GetTicksPerFrame", "GetMasterScale"). What the host does inside one of
// its own operations does not report. Null switches it off; so does
// ResetHost. Set it while nothing runs.
using HostCallTrace = void (*)(void* context, const char* module, const char* operation);
STANDIN_HOST_API void SetHostCallTrace(HostCallTrace trace, void* context) noexcept;

// A call that breaks the host's contract (an index out of range, say) is
// answered as the host answers it and recorded here until ResetHost.
struct HostViolation {
    const char* operation;  // the host operation that was called so
    long long index;        // the offending index; -1 when none applies
    const char* message;    // the rule the call broke
};
STANDIN_HOST_API size_t HostViolationCount() noexcept;
// Out of range gives a record with operation "none".
STANDIN_HOST_API HostViolation HostViolationAt(size_t index) noexcept;

// ---------------------------------------------------------------------------
// Meshes

// One map channel of a mesh description. An unsupported channel holds no
// data (mapSupport answers FALSE, mapVerts and mapFaces null). A supported
// channel has `faces` parallel to the mesh's faces; its indices are kept as
// given (the host itself never follows them), so a channel may even have no
// map vertices at all.
struct MapChannelDesc {
    BOOL supported;
    int32_t numVerts;
    const Point3* verts;  // numVerts entries
    const TVFace* faces;  // one per mesh face, when supported
};

// A triangle mesh: positions, faces and channels 0 .. numChannels - 1
// (getNumMaps answers numChannels, channel 0 included). Face vertex indices
// must lie below numVerts.
struct MeshDesc {
    int32_t numVerts;
    int32_t numFaces;
    const Point3* verts;
    const Face* faces;
    int32_t numChannels;
    int32_t reserved;  // 0
    const MapChannelDesc* channels;
};

// A face with its smoothing-group word and material ID (upper 16 bits of
// the flags word).
constexpr Face MakeFace(DWORD a, DWORD b, DWORD c, DWORD smGroup, DWORD materialId) noexcept {
    return Face{{a, b, c}, smGroup, materialId << 16};
}

// A native triangle-mesh object (class triObjectClassID) that the scene owns;
// ConvertToType(t, triObjectClassID) answers the object itself. Null when the
// description is invalid.
STANDIN_HOST_API TriObject* CreateMeshObject(const MeshDesc& desc) noexcept;

// Specifies the three corner normals of one face of a host mesh, giving the
// mesh specified normals when it has none. CheckNormals keeps them.
// False when the mesh is not the host's or the face does not exist.
STANDIN_HOST_API bool SetExplicitNormals(Mesh& mesh, int face, const Point3 normals[3]) noexcept;

// How often the map-channel accessors (mapSupport, mapVerts, getNumMapVerts,
// mapFaces) were asked about `channel` of a host mesh; channels outside
// 0 .. getNumMaps() - 1 are all counted together under any such number.
STANDIN_HOST_API int64_t MapChannelReads(const Mesh& mesh, int channel) noexcept;

// Mesh files: any format assimp reads (OBJ with its .mtl, PLY, glTF/GLB,
// FBX, STL, ...), flattened into one triangle mesh: polygons triangulated,
// each node's meshes placed by its transform (normals through the inverse
// transpose, mirroring nodes rewound). Positions the file shares stay one
// vertex: equal positions of meshes the importer unrolls (OBJ, STL) are
// welded, and two meshes meet where they have equal positions; a mesh that
// indexes its vertices (PLY, glTF) keeps all of them in order. UV set k is
// map channel k + 1 (channel 0 holds no data; corners of a mesh without the
// set sit at the channel's origin). The file's normals become specified
// normals, except on faces with a normal of no direction, whose normals the
// host completes; one smoothing group everywhere (OBJ `s` statements are not
// read). Material ID = the material's place in the file's list as assimp
// reads it (an OBJ's in .mtl order, a glTF's in the order its primitives use
// them); faces of no material take the ID after the file's own. Points and
// lines are left out.
//
// Axes: the host is Z-up. A glTF file (.gltf, .glb) is +Y up by its format
// and is turned into the host's axes, (x, y, z) -> (x, -z, y); a file of any
// other format is read in the axes `upAxis` names. Then `placement`, when
// set, moves the whole mesh; normals follow through its inverse transpose,
// and a placement that mirrors turns the faces' winding.
struct MeshFileOptions {
    // Map channel 2 with the positions projected onto the XY plane of the
    // mesh's bounds (once turned and placed), in place of the file's second
    // UV set if it has one.
    BOOL planarChannel2;
    // The up axis of a file whose format has none of its own: 0 +Z, 1 +Y
    // (turned as a glTF file is). Ignored for glTF files.
    int32_t upAxis;
    BOOL placed;  // 0: `placement` is not read
    // Four rows of three floats, the row-vector convention of the host's
    // matrices: a point p of the (turned) file lands at p M.
    float placement[12];
};

// Loads a mesh file as a native triangle-mesh object that the scene owns.
// Null, with LastHostError naming the file and the fault, when assimp cannot
// read it, it holds no triangles, or a position, texture coordinate or
// normal is not finite. Always null in a build without assimp, where
// FERNFALL_HOST_READS_MESH_FILES is not set.
STANDIN_HOST_API TriObject* LoadMeshFile(const char* path, const MeshFileOptions* options) noexcept;

// How mesh files are read. The importer crashes, hangs and takes all memory
// on some malformed files that no check made before it can tell, so on POSIX
// systems each file is read in a child process (this program started again:
// the module serves as the reader before the program's own code runs), given
// up after `seconds` or once it holds more than `memoryBytes`; its mesh comes
// back through a pipe. A crash, a hang or a limit in there is a failure of
// LoadMeshFile naming the file and what happened. Before the importer looks,
// a folder, a UTF-16 text, a PLY header that declares more elements than its
// file has bytes for, and (once read) a face of more than kMaxFaceCorners
// corners or a corner past the vertex list are refused. `isolated` 0 reads in
// this process (where there is no fork, and for fuzzing). Set it before any
// file is read; the same for every caller.
struct MeshFileLimits {
    double seconds;       // default 30
    int64_t memoryBytes;  // default 4 GiB
    BOOL isolated;        // default 1 on POSIX systems, 0 elsewhere
};
// Corners of one polygon: its triangulation grows with their square.
inline constexpr uint32_t kMaxFaceCorners = 1024;
STANDIN_HOST_API MeshFileLimits DefaultMeshFileLimits() noexcept;
// False, changing nothing, for limits that are not positive and finite.
STANDIN_HOST_API bool SetMeshFileLimits(const MeshFileLimits& limits) noexcept;

// ---------------------------------------------------------------------------
// Parametric objects: ConvertToType(t, triObjectClassID) makes a NEW
// triangle-mesh object on every call, which the caller deletes with
// DeleteThis. Sphere: radius sizeX, `segments` around and segments / 2 rings,
// one smoothing group. Box: sizeX x sizeY x sizeZ centred on the origin, one
// smoothing group and one material ID (0 .. 5) per side. Plane: sizeX x sizeY
// on the XY plane, segments x segments quads, one group. All have UVs in map
// channel 1.

enum class ProceduralShape : int32_t { kSphere = 0, kBox = 1, kPlane = 2 };

struct ProceduralDesc {
    ProceduralShape shape;
    int32_t segments;  // sphere: at least 3; plane: at least 1; box: unused
    float sizeX;
    float sizeY;
    float sizeZ;
};

STANDIN_HOST_API Object* CreateProceduralObject(const ProceduralDesc& desc) noexcept;

// A helper object (a point, a dummy), owned by the scene: like a light or a
// camera it has no surface, so ConvertToType answers null for every class.
STANDIN_HOST_API Object* CreateHelperObject() noexcept;

// Triangle-mesh objects made by conversions and not deleted yet.
STANDIN_HOST_API int64_t LiveConvertedObjectCount() noexcept;
// Triangle-mesh objects made by conversions since the last reset.
STANDIN_HOST_API int64_t ConversionCount() noexcept;

// Conversion requests that one host object answered (itself or a new object).
struct ConversionRecord {
    int64_t requests;
    TimeValue lastTime;
    int32_t reserved;
};
STANDIN_HOST_API ConversionRecord ObjectConversions(Object* object) noexcept;

// DeleteThis called on an object the scene owns: such calls are ignored,
// since the scene keeps using the object, and counted here.
STANDIN_HOST_API int64_t SceneObjectDeleteRequests() noexcept;

// ---------------------------------------------------------------------------
// Proxy-file objects (class kProxyFileClassID).

struct ProxyFileDesc {
    const MCHAR* path;  // null: the parameter block has no parameter 1
    BOOL hasScale;      // FALSE: the parameter block has no parameter 3
    float scale;
    // Non-null: the object "evaluates into a mesh", as after a modifier that
    // meshes it: EvalWorldState answers a triangle-mesh object of this mesh.
    const MeshDesc* evaluatedMesh;
};

STANDIN_HOST_API Object* CreateProxyFileObject(const ProxyFileDesc& desc) noexcept;

// One read of a proxy-file object's parameter block, as it was asked.
struct ParamRead {
    ParamID id;
    int16_t asFloat;  // 1: the float read, 0: the string read
    TimeValue time;
    int32_t tabIndex;
    TimeValue validStart;  // the Interval passed, as it came in
    TimeValue validEnd;
    BOOL result;
};

STANDIN_HOST_API int32_t ParamReadCount(Object* proxy) noexcept;
// False when there is no such read.
STANDIN_HOST_API bool ParamReadAt(Object* proxy, int32_t index, ParamRead* read) noexcept;

// ---------------------------------------------------------------------------
// Nodes. Nodes sit at the world origin: world space is object space.

struct NodeDesc {
    ULONG handle;            // 0: the scene picks the next free handle
    int32_t nodeIdentifier;  // what GetNodeIdentifier answers
    const MCHAR* name;       // null: an empty name
    Object* object;          // may be null
};

// Null when the handle is taken.
STANDIN_HOST_API INode* CreateNode(const NodeDesc& desc) noexcept;
STANDIN_HOST_API bool SetNodeIdentifier(INode* node, int32_t nodeIdentifier) noexcept;

// EvalWorldState calls of one node: their number and the last arguments.
struct NodeEvalRecord {
    int64_t count;
    TimeValue lastTime;
    BOOL lastEvalHidden;
};
STANDIN_HOST_API NodeEvalRecord NodeEvaluations(INode* node) noexcept;

// GetINodeByHandle calls since the last reset.
STANDIN_HOST_API int64_t NodeLookupCount() noexcept;

// ---------------------------------------------------------------------------
// Plug-in directory (GetCOREInterface()->GetDllDir()), in registration order.

// Loads the module at `path` and lists it under `fileName`, so one file can
// be listed under any name. The module is unloaded by ResetHost. Null (and
// LastHostError) when it cannot be loaded.
STANDIN_HOST_API HostModule RegisterPluginModule(const char* path, const MCHAR* fileName) noexcept;
// Lists `fileName` with an arbitrary handle; nothing is loaded or unloaded.
STANDIN_HOST_API void RegisterPluginEntry(const MCHAR* fileName, HostModule handle) noexcept;

// ---------------------------------------------------------------------------
// File resolution (IFileResolutionManager::GetFullFilePath): a path that is
// absolute and names an existing file stays as it is; otherwise the path as
// given (when relative) and then its file name part are looked for in the
// scene folder and then in the search folders, in the order they were added.

STANDIN_HOST_API void SetSceneFolder(const MCHAR* folder) noexcept;
STANDIN_HOST_API void AddSearchFolder(const MCHAR* folder) noexcept;

struct ResolverRecord {
    int64_t calls;
    int64_t found;
    int32_t lastAssetType;
    BOOL lastSkipMissingFiles;
};
STANDIN_HOST_API ResolverRecord ResolverCalls() noexcept;

// ---------------------------------------------------------------------------
// Scatter definitions, read by the stand-in scatter plug-in.
//
// A scatter is a node named "<number> <label>" (just "<number>" without a
// label) that holds no object. Adding a source sets the source node's
// identifier to the scatter's number, the number the library's filter
// compares with; a node added to two scatters answers the later one's.

struct ScatterDesc {
    ULONG handle;        // of the scatter's node; 0: the next free handle
    int32_t number;      // the decimal number that starts the node name
    const MCHAR* label;  // may be null
    int32_t count;       // copies, at least 0
    uint32_t seed;       // same seed, same copies
    // Area: the triangles of `surface`'s mesh at the time asked for, picked
    // in proportion to their area, when `surface` is set; otherwise the
    // rectangle of width (X) by length (Y) around the centre, at height Z.
    INode* surface;
    float centerX;
    float centerY;
    float height;
    float width;
    float length;
    float rotationMin;  // radians about Z, uniform in [min, max]
    float rotationMax;
    float scaleMin;  // uniform scale, uniform in [min, max]
    float scaleMax;
    // On a surface: 0, the copies stand upright in Z; 1, each copy's Z lies
    // along the surface's normal where it stands (the corner normals that
    // the host completes, interpolated), the rotation turning it about that
    // axis. Where the normal is +Z exactly both give the same copy.
    int32_t align;
};

// What the plug-in reads: the definition (its label now the host's copy),
// the node and the sources in the order they were added. The pointers stay
// valid until the scatter changes or the host is reset.
struct ScatterInfo {
    ScatterDesc desc;
    INode* node;
    INode* const* sources;
    int32_t numSources;
    int32_t reserved;
};

// Null when the handle is taken or the definition is invalid.
STANDIN_HOST_API INode* CreateScatter(const ScatterDesc& desc) noexcept;
STANDIN_HOST_API bool AddScatterSource(INode* scatter, INode* source) noexcept;
// A source picked with probability weight / (sum of the scatter's weights);
// AddScatterSource gives weight 1. False when the weight is not finite and
// above 0.
STANDIN_HOST_API bool AddWeightedScatterSource(INode* scatter, INode* source,
                                               double weight) noexcept;
// The running sums of the weights of ScatterAt(index)'s sources, one per
// source; null while every weight is 1, so that such a scatter picks its
// sources exactly as it did before weights existed. Valid as ScatterInfo is.
STANDIN_HOST_API const double* ScatterWeightSums(int32_t index) noexcept;
STANDIN_HOST_API int32_t ScatterCount() noexcept;
STANDIN_HOST_API const ScatterInfo* ScatterAt(int32_t index) noexcept;

// ---------------------------------------------------------------------------

static_assert(sizeof(HostViolation) == 24 && offsetof(HostViolation, index) == 8 &&
              offsetof(HostViolation, message) == 16);
static_assert(sizeof(MapChannelDesc) == 24 && offsetof(MapChannelDesc, numVerts) == 4 &&
              offsetof(MapChannelDesc, verts) == 8 && offsetof(MapChannelDesc, faces) == 16);
static_assert(sizeof(MeshDesc) == 40 && offsetof(MeshDesc, verts) == 8 &&
              offsetof(MeshDesc, faces) == 16 && offsetof(MeshDesc, numChannels) == 24 &&
              offsetof(MeshDesc, channels) == 32);
static_assert(sizeof(MeshFileOptions) == 60 && offsetof(MeshFileOptions, upAxis) == 4 &&
              offsetof(MeshFileOptions, placed) == 8 && offsetof(MeshFileOptions, placement) == 12);
static_assert(sizeof(MeshFileLimits) == 24 && offsetof(MeshFileLimits, memoryBytes) == 8 &&
              offsetof(MeshFileLimits, isolated) == 16);
static_assert(sizeof(ProceduralDesc) == 20 && offsetof(ProceduralDesc, sizeX) == 8);
static_assert(sizeof(ConversionRecord) == 16 && offsetof(ConversionRecord, lastTime) == 8);
static_assert(sizeof(ProxyFileDesc) == 24 && offsetof(ProxyFileDesc, hasScale) == 8 &&
              offsetof(ProxyFileDesc, scale) == 12 && offsetof(ProxyFileDesc, evaluatedMesh) == 16);
static_assert(sizeof(ParamRead) == 24 && offsetof(ParamRead, asFloat) == 2 &&
              offsetof(ParamRead, time) == 4 && offsetof(ParamRead, tabIndex) == 8 &&
              offsetof(ParamRead, validStart) == 12 && offsetof(ParamRead, validEnd) == 16 &&
              offsetof(ParamRead, result) == 20);
static_assert(sizeof(NodeDesc) == 24 && offsetof(NodeDesc, nodeIdentifier) == 4 &&
              offsetof(NodeDesc, name) == 8 && offsetof(NodeDesc, object) == 16);
static_assert(sizeof(NodeEvalRecord) == 16 && offsetof(NodeEvalRecord, lastTime) == 8 &&
              offsetof(NodeEvalRecord, lastEvalHidden) == 12);
static_assert(sizeof(ResolverRecord) == 24 && offsetof(ResolverRecord, found) == 8 &&
              offsetof(ResolverRecord, lastAssetType) == 16 &&
              offsetof(ResolverRecord, lastSkipMissingFiles) == 20);
static_assert(sizeof(ScatterDesc) == 72 && offsetof(ScatterDesc, label) == 8 &&
              offsetof(ScatterDesc, count) == 16 && offsetof(ScatterDesc, seed) == 20 &&
              offsetof(ScatterDesc, surface) == 24 && offsetof(ScatterDesc, centerX) == 32 &&
              offsetof(ScatterDesc, rotationMin) == 52 && offsetof(ScatterDesc, scaleMax) == 64 &&
              offsetof(ScatterDesc, align) == 68);
static_assert(sizeof(ScatterInfo) == 96 && offsetof(ScatterInfo, node) == 72 &&
              offsetof(ScatterInfo, sources) == 80 && offsetof(ScatterInfo, numSources) == 88);

}  // namespace fernfall::standin
