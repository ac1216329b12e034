// What the library needs of the host application, in the host's own names.
//
// These are declarations only: the host's modules implement them (here, the
// stand-in host). Classes with virtual members are interfaces the host
// implements; value classes (WStr, Interval, Box3, RandGenerator, AColor,
// MaxSDK::Util::Path) have their constructors, destructors and members defined
// out of line in the host module, so memory the host allocates is always
// freed by the host, whichever module holds the object. Records the library
// reads in place (Point3, Face, TVFace, Mesh, MeshNormalSpec) are pinned with
// static_asserts at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(FERNFALL_HOST_BUILD)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#else
#define HOST_API __attribute__((visibility("default")))
#endif

using TimeValue = int32_t;  // host ticks
using MCHAR = wchar_t;
#if defined(_WIN32)
// The system headers' own spellings, so that both can be included together.
using ULONG = unsigned long;
using DWORD = unsigned long;
#else
using ULONG = uint32_t;
using DWORD = uint32_t;
#endif
using BOOL = int32_t;
using ParamID = int16_t;
using HostModule = void*;  // HMODULE

inline constexpr TimeValue TIME_NegInfinity = INT32_MIN;
inline constexpr TimeValue TIME_PosInfinity = INT32_MAX;

struct Point3 {
    float x, y, z;
};

class Class_ID {
public:
    constexpr Class_ID(uint32_t a, uint32_t b) noexcept : a_(a), b_(b) {}
    constexpr uint32_t PartA() const noexcept { return a_; }
    constexpr uint32_t PartB() const noexcept { return b_; }
    constexpr bool operator==(const Class_ID& other) const noexcept {
        return a_ == other.a_ && b_ == other.b_;
    }

private:
    uint32_t a_;
    uint32_t b_;
};

inline constexpr Class_ID triObjectClassID{0x00000009u, 0u};

// Wide string owned by the host's heap.
class WStr {
public:
    HOST_API WStr() noexcept;
    HOST_API explicit WStr(const MCHAR* text);
    HOST_API WStr(const WStr& other);
    HOST_API WStr& operator=(const WStr& other);
    HOST_API ~WStr();
    HOST_API const MCHAR* data() const noexcept;
    HOST_API size_t Length() const noexcept;
    operator const MCHAR*() const noexcept { return data(); }

private:
    MCHAR* text_;
    size_t length_;
};

class Interval {
public:
    HOST_API Interval(TimeValue start, TimeValue end) noexcept;
    TimeValue Start() const noexcept { return start_; }
    TimeValue End() const noexcept { return end_; }

private:
    TimeValue start_;
    TimeValue end_;
};

class Box3 {
public:
    HOST_API Box3() noexcept;  // an empty box
    Point3 pmin;
    Point3 pmax;
};

// Colour with alpha as the host's shading code keeps it.
class AColor {
public:
    float r, g, b, a;
    HOST_API void ClampMax() noexcept;  // each component above 1 becomes 1
};

// The host's random stream: the same seed gives the same values.
class RandGenerator {
public:
    HOST_API RandGenerator() noexcept;
    HOST_API void srand(uint32_t seed) noexcept;
    HOST_API float Rand01() noexcept;  // next value, in [0, 1]

private:
    uint64_t state_;
    uint64_t increment_;
};

namespace MaxSDK::Util {
class Path {
public:
    HOST_API explicit Path(const MCHAR* text);
    HOST_API Path(const Path& other);
    HOST_API Path& operator=(const Path& other);
    HOST_API ~Path();
    HOST_API WStr GetString() const;
    HOST_API void SetString(const MCHAR* text);

private:
    MCHAR* text_;
    size_t length_;
};
}  // namespace MaxSDK::Util

// Asset kinds of the file resolution manager.
inline constexpr int kAssetTypeOther = 7;

class IFileResolutionManager {
public:
    HOST_API static IFileResolutionManager* GetInstance();
    // Completes `path` in place when the file is found; true when it was.
    virtual bool GetFullFilePath(MaxSDK::Util::Path& path, int assetType,
                                 bool skipMissingFiles) = 0;

protected:
    ~IFileResolutionManager() = default;
};

struct Face {
    DWORD v[3];     // vertex index per corner
    DWORD smGroup;  // smoothing-group bits
    DWORD flags;    // upper 16 bits: material ID
    DWORD getMatID() const noexcept { return flags >> 16; }
};

struct TVFace {
    DWORD t[3];  // map-vertex index per corner
};

class Mesh;

// Explicit per-corner normals of a mesh.
class MeshNormalSpec {
public:
    HOST_API void SetParent(Mesh* mesh) noexcept;
    // Completes the normals from the parent mesh: corners of faces that share
    // a vertex and a smoothing group share one averaged normal; a face in no
    // group gets its own face normal; normals already specified are kept.
    HOST_API BOOL CheckNormals();
    HOST_API int GetNormalIndex(int face, int corner) const noexcept;

    int numNormals;          // entries of `normals`
    Point3* normals;         // the normal array
    int numFaces;            // faces with normal indices
    int* normalIndices;      // 3 per face: corner c of face f at 3f + c
    uint8_t* explicitFaces;  // per face: 1 when its normals were specified
    Mesh* parent;
    void* hostData;  // the host's own bookkeeping
};

class Mesh {
public:
    HOST_API int getNumMaps() const noexcept;
    HOST_API BOOL mapSupport(int channel) const noexcept;
    HOST_API Point3* mapVerts(int channel) const noexcept;
    HOST_API int getNumMapVerts(int channel) const noexcept;
    HOST_API TVFace* mapFaces(int channel) const noexcept;
    // Gives the mesh specified normals when it has none.
    HOST_API void SpecifyNormals();
    HOST_API MeshNormalSpec* GetSpecifiedNormals() noexcept;

    int numVerts;
    int numFaces;
    Point3* verts;
    Face* faces;
    void* hostData;  // map channels and specified normals, the host's own
};

class Object;
class IParamBlock2;

struct ObjectState {
    Object* obj;
};

class Object {
public:
    virtual Class_ID ClassID() = 0;
    // The object as `classId` at time t: this object itself when it already
    // is one, otherwise a new object that the caller deletes.
    virtual Object* ConvertToType(TimeValue t, Class_ID classId) = 0;
    virtual void DeleteThis() = 0;
    virtual IParamBlock2* GetParamBlock(int index) = 0;

protected:
    ~Object() = default;
};

class TriObject : public Object {
public:
    Mesh& GetMesh() noexcept { return mesh; }
    Mesh mesh;
};

class IParamBlock2 {
public:
    virtual BOOL GetValue(ParamID id, TimeValue t, const MCHAR*& value, Interval& valid,
                          int tabIndex) = 0;
    virtual BOOL GetValue(ParamID id, TimeValue t, float& value, Interval& valid, int tabIndex) = 0;

protected:
    ~IParamBlock2() = default;
};

class INode {
public:
    virtual const MCHAR* GetName() = 0;
    virtual ULONG GetHandle() = 0;
    // The number the scatter filter compares with the scatter object's.
    virtual int32_t GetNodeIdentifier() = 0;
    virtual const ObjectState& EvalWorldState(TimeValue t, BOOL evalHidden) = 0;

protected:
    ~INode() = default;
};

class DllDesc {
public:
    HOST_API WStr GetFileName() const;
    HOST_API HostModule GetHandle() const noexcept;

private:
    [[maybe_unused]] void* hostData_;
};

class DllDir {
public:
    HOST_API int Count() const noexcept;
    HOST_API const DllDesc& operator[](int index) const noexcept;

private:
    [[maybe_unused]] void* hostData_;
};

class Interface {
public:
    virtual INode* GetINodeByHandle(ULONG handle) = 0;
    virtual DllDir& GetDllDir() = 0;

protected:
    ~Interface() = default;
};

inline constexpr int UNITS_METERS = 5;

HOST_API Interface* GetCOREInterface();
HOST_API int GetTicksPerFrame();
HOST_API double GetMasterScale(int unitType);

static_assert(sizeof(Point3) == 12);
static_assert(sizeof(Face) == 20);
static_assert(offsetof(Face, smGroup) == 12 && offsetof(Face, flags) == 16);
static_assert(sizeof(TVFace) == 12);
static_assert(offsetof(Mesh, numVerts) == 0 && offsetof(Mesh, numFaces) == 4);
static_assert(offsetof(Mesh, verts) == 8 && offsetof(Mesh, faces) == 16);
static_assert(sizeof(Mesh) == 32);
static_assert(offsetof(MeshNormalSpec, numNormals) == 0);
static_assert(offsetof(MeshNormalSpec, normals) == 8);
static_assert(sizeof(Box3) == 24);
static_assert(sizeof(AColor) == 16);
static_assert(sizeof(RandGenerator) == 16);
