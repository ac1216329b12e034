// A minimal host for the test of this leg: every host member the library
// imports, over one small fixed scene, with no C++ library behind it (none
// is built for this target). Values the library holds in its own frame keep
// their storage on this module's heap, as in the real host, and are counted
// so that the test can tell every one was released.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "msvcabi/host/MinimalHost.h"

namespace mh = minimal_host;

namespace {

// Counts text buffers rather than objects: CopyText adds one and FreeText takes one away, so a
// default-constructed WStr, which holds no buffer, does not show here.
int gLiveValues = 0;
int gConversionsMade = 0;
int gConversionsDeleted = 0;
int gNormalChecks = 0;
TimeValue gLastEvalTime = -1;
// Every GetValue call raises the first counter, and the second only when its arguments are the
// expected ones, so equal counts mean that no read came with a wrong time, table index or
// interval.
int gParamReads = 0;
int gParamReadsAsExpected = 0;
bool gThrowFromResolver = false;

// Null text becomes an allocated empty string, so the result is non-null and has to go back
// through FreeText. `length` excludes the terminator: L"ab" gives 2 and a buffer of three
// characters.
MCHAR* CopyText(const MCHAR* text, size_t& length) {
    length = text != nullptr ? std::wcslen(text) : 0;
    auto* copy = static_cast<MCHAR*>(std::malloc((length + 1) * sizeof(MCHAR)));
    if (copy == nullptr) std::abort();
    if (length != 0) std::memcpy(copy, text, length * sizeof(MCHAR));
    copy[length] = L'\0';
    ++gLiveValues;
    return copy;
}

// Null is let through uncounted because a default-constructed WStr has no buffer; counting it
// would push gLiveValues below the real number.
void FreeText(MCHAR* text) {
    if (text == nullptr) return;
    --gLiveValues;
    std::free(text);
}

// --- objects

class ParamBlock final : public IParamBlock2 {
public:
    BOOL GetValue(ParamID id, TimeValue t, const MCHAR*& value, Interval& valid,
                  int tabIndex) override {
        // Counted before the id is looked at, so a read of an unknown parameter, which answers
        // FALSE and leaves `value` untouched, is still recorded.
        Count(t, valid, tabIndex);
        if (id != 1) return FALSE;
        // Hands out a pointer to a constant, not a copy: the caller must not free it, and
        // gLiveValues does not change.
        value = mh::kProxyPath;
        return TRUE;
    }
    BOOL GetValue(ParamID id, TimeValue t, float& value, Interval& valid, int tabIndex) override {
        Count(t, valid, tabIndex);
        if (id != 3) return FALSE;
        value = mh::kProxyScale;
        return TRUE;
    }

private:
    static void Count(TimeValue t, const Interval& valid, int tabIndex) {
        ++gParamReads;
        if (t == 0 && tabIndex == 0 && valid.Start() == TIME_NegInfinity &&
            valid.End() == TIME_PosInfinity) {
            ++gParamReadsAsExpected;
        }
    }
};
ParamBlock gParamBlock;

// The triangle object a conversion makes: one at a time is enough for the
// library, which deletes it before it converts the next.
class ConvertedMesh final : public TriObject {
public:
    Class_ID ClassID() override { return triObjectClassID; }
    // Returns this same object when it already is the wanted type, so no conversion is counted and
    // the caller must not delete the result as a second object.
    Object* ConvertToType(TimeValue, Class_ID classId) override {
        return classId == triObjectClassID ? this : nullptr;
    }
    void DeleteThis() override {
        // The storage is static, so deleting only frees the slot. Until this runs,
        // PolyObject::ConvertToType answers null.
        inUse = false;
        ++gConversionsDeleted;
    }
    IParamBlock2* GetParamBlock(int) override { return nullptr; }
    bool inUse = false;
};
ConvertedMesh gConverted;

// The mesh source's own object: not a triangle object, so it converts.
class PolyObject final : public Object {
public:
    Class_ID ClassID() override { return Class_ID(0x00000010u, 0u); }
    Object* ConvertToType(TimeValue, Class_ID classId) override;
    void DeleteThis() override {}
    IParamBlock2* GetParamBlock(int) override { return nullptr; }
};
PolyObject gPolyObject;

// Offers its data through parameter block 0 instead of a mesh: every conversion answers null, and
// so does any other block index.
class ProxyObject final : public Object {
public:
    Class_ID ClassID() override { return Class_ID(0x2e013bd5u, 0x13c00afbu); }
    Object* ConvertToType(TimeValue, Class_ID) override { return nullptr; }
    void DeleteThis() override {}
    IParamBlock2* GetParamBlock(int index) override { return index == 0 ? &gParamBlock : nullptr; }
};
ProxyObject gProxyObject;

// Has neither a mesh nor a parameter block, so a caller must cope with null from both calls.
class LightObject final : public Object {
public:
    Class_ID ClassID() override { return Class_ID(0x00001011u, 0u); }
    Object* ConvertToType(TimeValue, Class_ID) override { return nullptr; }
    void DeleteThis() override {}
    IParamBlock2* GetParamBlock(int) override { return nullptr; }
};
LightObject gLightObject;

// Map channels and specified normals of the converted mesh, the host's own.
struct MeshData {
    // Points into the two arrays below once Mesh::SpecifyNormals has run, so the struct must stay
    // where it is while the normals are in use.
    MeshNormalSpec normals;
    int normalIndices[3 * mh::kMeshFaceCount];
    Point3 normalArray[mh::kMeshNormalCount];
    bool specified;
};
MeshData gMeshData;

// Fails with null for any type but the triangle object, and also while the previous result has not
// been deleted. Only a success is counted, so conversions made and deleted match once each result
// is released.
Object* PolyObject::ConvertToType(TimeValue, Class_ID classId) {
    if (!(classId == triObjectClassID) || gConverted.inUse) return nullptr;
    gConverted.inUse = true;
    ++gConversionsMade;
    Mesh& mesh = gConverted.mesh;
    mesh.numVerts = mh::kMeshVertexCount;
    mesh.numFaces = mh::kMeshFaceCount;
    // The const is cast away only to fit the field types of Mesh. The arrays are constants, so
    // nothing may write through these pointers.
    mesh.verts = const_cast<Point3*>(mh::kMeshVerts);
    mesh.faces = const_cast<Face*>(mh::kMeshFaces);
    mesh.hostData = &gMeshData;
    // Clears `specified` and the parent along with the rest, so each conversion starts as a mesh
    // without normals and earlier normal pointers no longer hold its data.
    gMeshData = MeshData{};
    return &gConverted;
}

// --- nodes

class Node final : public INode {
public:
    Node(const MCHAR* name, ULONG handle, int32_t identifier, Object* object)
        : name_(name), handle_(handle), identifier_(identifier), state_{object} {}
    const MCHAR* GetName() override { return name_; }
    ULONG GetHandle() override { return handle_; }
    int32_t GetNodeIdentifier() override { return identifier_; }
    // The time is only recorded: the scene does not animate, and the same state, owned by the
    // node, comes back for every time.
    const ObjectState& EvalWorldState(TimeValue t, BOOL) override {
        gLastEvalTime = t;
        return state_;
    }

private:
    const MCHAR* name_;
    ULONG handle_;
    int32_t identifier_;
    ObjectState state_;
};

Node gScatterNode(mh::kScatterNodeName, mh::kScatterNodeHandle, 0, nullptr);
// The order must follow the Source enum, since MinimalHostSourceNode uses its values as indices
// here. Handles must differ from each other and from the scatter node's 1 for GetINodeByHandle to
// tell the nodes apart.
Node gSources[mh::kSourceCount] = {
    Node(L"Fern", 2, mh::kFilterNumber, &gPolyObject),
    Node(L"Granite", 3, mh::kFilterNumber, &gProxyObject),
    Node(L"Birch", 4, mh::kFilterNumber + 1, &gPolyObject),
    Node(L"Sun", 5, mh::kFilterNumber, &gLightObject),
};

// --- plug-in directory and core interface

constexpr int kPluginCapacity = 4;
struct PluginEntry {
    MCHAR fileName[64];
    HostModule module;
};
PluginEntry gPlugins[kPluginCapacity];
// Runs parallel to gPlugins: a descriptor holds no data of its own, and its position in this array
// selects the entry it describes.
DllDesc gPluginDescs[kPluginCapacity];
DllDir gPluginDir;
int gPluginCount = 0;

class CoreInterface final : public Interface {
public:
    INode* GetINodeByHandle(ULONG handle) override {
        if (handle == mh::kScatterNodeHandle) return &gScatterNode;
        for (Node& node : gSources) {
            if (node.GetHandle() == handle) return &node;
        }
        return nullptr;
    }
    DllDir& GetDllDir() override { return gPluginDir; }
};
CoreInterface gInterface;

class Resolver final : public IFileResolutionManager {
public:
    bool GetFullFilePath(MaxSDK::Util::Path& path, int assetType, bool skipMissingFiles) override {
        // Thrown before the WStr below exists and before the path is changed, so the exception
        // leaves the caller's path as it was.
        if (gThrowFromResolver) throw mh::ResolverError{mh::kResolverErrorCode};
        const WStr text = path.GetString();
        // Only the exact scene path, asked for as kAssetTypeOther with skipMissingFiles false,
        // resolves. Anything else leaves the path unchanged.
        if (assetType != kAssetTypeOther || skipMissingFiles ||
            std::wcscmp(text.data(), mh::kProxyPath) != 0) {
            return false;
        }
        path.SetString(mh::kResolvedProxyPath);
        return true;
    }
};
Resolver gResolver;

// The host's reference stream (a PCG32 step with a fixed increment), the same
// as the stand-in host's, so that both legs draw the same colours.
constexpr uint64_t kPcgMultiplier = 6364136223846793005u;
// The shift drops the top bit and the final OR makes the increment odd, which the generator needs
// to run through its full period.
constexpr uint64_t kPcgIncrement = (0xda3e39cb94b95bdbu << 1u) | 1u;

// Advances the state but builds the output from the old one: the top five bits choose how far the
// 32-bit mix is rotated right.
uint32_t PcgNext(uint64_t& state, uint64_t increment) noexcept {
    const uint64_t old = state;
    state = old * kPcgMultiplier + increment;
    const auto xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<uint32_t>(old >> 59u);
    // Masking with 31 matters when `rot` is 0: the left shift would otherwise be by 32, which is
    // undefined for a 32-bit value. With the mask both halves are the unrotated value.
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

}  // namespace

// --- value classes

WStr::WStr() noexcept : text_(nullptr), length_(0) {}
// CopyText sets length_ through its reference. length_ must stay without an initializer of its
// own, because it is declared after text_ and would be initialized later, overwriting the result.
WStr::WStr(const MCHAR* text) : text_(CopyText(text, length_)) {}
WStr::WStr(const WStr& other) : text_(CopyText(other.text_, length_)) {}
WStr& WStr::operator=(const WStr& other) {
    if (this != &other) {
        size_t length = 0;
        // The copy is made before the old buffer is released, and the count goes up and down once,
        // so an assignment over an existing text leaves gLiveValues unchanged.
        MCHAR* copy = CopyText(other.text_, length);
        FreeText(text_);
        text_ = copy;
        length_ = length;
    }
    return *this;
}
WStr::~WStr() { FreeText(text_); }
// Null storage reads as an empty string, so callers can pass the result to the wide-string
// functions without a check.
const MCHAR* WStr::data() const noexcept { return text_ != nullptr ? text_ : L""; }
size_t WStr::Length() const noexcept { return length_; }

namespace MaxSDK::Util {
Path::Path(const MCHAR* text) : text_(CopyText(text, length_)) {}
Path::Path(const Path& other) : text_(CopyText(other.text_, length_)) {}
Path& Path::operator=(const Path& other) {
    if (this != &other) SetString(other.text_);
    return *this;
}
Path::~Path() { FreeText(text_); }
WStr Path::GetString() const { return WStr(text_); }
void Path::SetString(const MCHAR* text) {
    size_t length = 0;
    // Copying comes before freeing so that `text` may point into this path's own buffer.
    MCHAR* copy = CopyText(text, length);
    FreeText(text_);
    text_ = copy;
    length_ = length;
}
}  // namespace MaxSDK::Util

Interval::Interval(TimeValue start, TimeValue end) noexcept : start_(start), end_(end) {}

// The corners are inverted, lowest above highest, so the first point taken in by minimum and
// maximum becomes both corners.
Box3::Box3() noexcept : pmin{FLT_MAX, FLT_MAX, FLT_MAX}, pmax{-FLT_MAX, -FLT_MAX, -FLT_MAX} {}

// Left out of one build of this host, to show that a member the library
// imports and the host lacks stops the load, loudly.
#if !defined(FERNFALL_MINIMAL_HOST_WITHOUT_CLAMPMAX)
void AColor::ClampMax() noexcept {
    // Only the upper side is limited: 1.5 becomes 1, while -0.2 stays as it is.
    if (r > 1.0f) r = 1.0f;
    if (g > 1.0f) g = 1.0f;
    if (b > 1.0f) b = 1.0f;
    if (a > 1.0f) a = 1.0f;
}
#endif

RandGenerator::RandGenerator() noexcept : state_(0), increment_(kPcgIncrement) { srand(0); }
// Restarts the stream completely. The first step moves the state from 0 to the increment, the seed
// is added, and the second step spreads it over the state, so earlier draws have no influence.
void RandGenerator::srand(uint32_t seed) noexcept {
    state_ = 0;
    increment_ = kPcgIncrement;
    PcgNext(state_, increment_);
    state_ += seed;
    PcgNext(state_, increment_);
}
float RandGenerator::Rand01() noexcept {
    // Keeps the upper 24 bits, which a float holds exactly. The largest result is (2^24 - 1) /
    // 2^24, just under 1, so no rounding reaches 1.
    return static_cast<float>(PcgNext(state_, increment_) >> 8u) * 0x1p-24f;
}

IFileResolutionManager* IFileResolutionManager::GetInstance() { return &gResolver; }

// --- meshes

int Mesh::getNumMaps() const noexcept { return hostData != nullptr ? mh::kMeshMapCount : 0; }
// Channel 0 is refused although getNumMaps counts it, so a loop over the channels has to ask here
// first. The accessors below rely on this check and answer null or 0 for an unsupported channel.
BOOL Mesh::mapSupport(int channel) const noexcept {
    return hostData != nullptr && (channel == 1 || channel == 2);
}
Point3* Mesh::mapVerts(int channel) const noexcept {
    if (!mapSupport(channel)) return nullptr;
    return const_cast<Point3*>(channel == 1 ? mh::kMap1Verts : mh::kMap2Verts);
}
int Mesh::getNumMapVerts(int channel) const noexcept {
    if (!mapSupport(channel)) return 0;
    return channel == 1 ? mh::kMap1VertexCount : mh::kMap2VertexCount;
}
TVFace* Mesh::mapFaces(int channel) const noexcept {
    if (!mapSupport(channel)) return nullptr;
    return const_cast<TVFace*>(channel == 1 ? mh::kMap1Faces : mh::kMap2Faces);
}
// Does nothing on a mesh without host data or one that already has normals. Afterwards the caller
// fetches the spec, sets its parent and calls CheckNormals; until then numNormals stays 0.
void Mesh::SpecifyNormals() {
    auto* data = static_cast<MeshData*>(hostData);
    if (data == nullptr || data->specified) return;
    data->specified = true;
    std::memcpy(data->normalArray, mh::kMeshNormals, sizeof data->normalArray);
    std::memcpy(data->normalIndices, mh::kMeshNormalIndices, sizeof data->normalIndices);
    MeshNormalSpec& normals = data->normals;
    normals.numNormals = 0;  // filled by the check
    normals.normals = data->normalArray;
    normals.numFaces = mh::kMeshFaceCount;
    normals.normalIndices = data->normalIndices;
    normals.explicitFaces = nullptr;
    normals.parent = nullptr;
    // The same pointer as the mesh's hostData, which is how CheckNormals recognizes the mesh these
    // normals belong to.
    normals.hostData = data;
}
MeshNormalSpec* Mesh::GetSpecifiedNormals() noexcept {
    auto* data = static_cast<MeshData*>(hostData);
    return data != nullptr && data->specified ? &data->normals : nullptr;
}
void MeshNormalSpec::SetParent(Mesh* mesh) noexcept { parent = mesh; }
BOOL MeshNormalSpec::CheckNormals() {
    // The normals count only once checked against their own mesh.
    if (parent == nullptr || parent->hostData != hostData) return FALSE;
    // Publishes the count only after the parent has matched; a failed check leaves it as it was
    // and is not counted.
    numNormals = mh::kMeshNormalCount;
    ++gNormalChecks;
    return TRUE;
}
int MeshNormalSpec::GetNormalIndex(int face, int corner) const noexcept {
    if (face < 0 || face >= numFaces || corner < 0 || corner > 2) return -1;
    // Three indices per face: face 1, corner 2 reads entry 5, which is 0 in this scene.
    return normalIndices[3 * face + corner];
}

// --- plug-in directory, core, globals

int DllDir::Count() const noexcept { return gPluginCount; }
const DllDesc& DllDir::operator[](int index) const noexcept {
    // An index out of range falls back to entry 0, since a reference has to refer to something.
    return gPluginDescs[index >= 0 && index < gPluginCount ? index : 0];
}
// The entry is found from the descriptor's address, so this works only on an element of
// gPluginDescs, not on a copy; callers must keep the reference.
WStr DllDesc::GetFileName() const { return WStr(gPlugins[this - gPluginDescs].fileName); }
HostModule DllDesc::GetHandle() const noexcept { return gPlugins[this - gPluginDescs].module; }

Interface* GetCOREInterface() { return &gInterface; }
int GetTicksPerFrame() { return mh::kTicksPerFrame; }
double GetMasterScale(int unitType) { return unitType == UNITS_METERS ? mh::kMetresPerUnit : 1.0; }

// --- the test program's calls

void MinimalHostAddPlugin(const MCHAR* fileName, HostModule module) {
    // A full directory ignores the call, so a fifth module is not listed.
    if (gPluginCount == kPluginCapacity) return;
    PluginEntry& entry = gPlugins[gPluginCount++];
    // Copies at most 63 characters. The last one is never written and stays zero from static
    // initialization, so a longer name is cut but still terminated; a shorter name is padded with
    // zeros, which wipes what an earlier entry left.
    std::wcsncpy(entry.fileName, fileName, sizeof entry.fileName / sizeof(MCHAR) - 1);
    entry.module = module;
}
void MinimalHostClearPlugins() { gPluginCount = 0; }
INode* MinimalHostSourceNode(int source) {
    return source >= 0 && source < mh::kSourceCount ? &gSources[source] : nullptr;
}
int MinimalHostLiveValues() { return gLiveValues; }
int MinimalHostConversionsMade() { return gConversionsMade; }
int MinimalHostConversionsDeleted() { return gConversionsDeleted; }
int MinimalHostNormalChecks() { return gNormalChecks; }
TimeValue MinimalHostLastEvalTime() { return gLastEvalTime; }
int MinimalHostParamReads() { return gParamReads; }
int MinimalHostParamReadsAsExpected() { return gParamReadsAsExpected; }
void MinimalHostThrowFromResolver(bool on) { gThrowFromResolver = on; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
