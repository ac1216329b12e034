// The stand-in host's own bookkeeping, shared by its source files only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/Host.h"
#include "standin/host/StandinHost.h"

namespace fernfall::standin::detail {

// Behind MeshNormalSpec::hostData: the arrays the public fields point into.
struct NormalData {
    std::vector<Point3> normals;
    std::vector<int> indices;
    std::vector<uint8_t> explicitFlags;
    std::vector<Point3> explicitNormals;  // 3 per face, used where the flag is set
    // The mesh the completed normals were built for; null until built and
    // whenever a specified normal changes. A host keeps normals it has built
    // rather than building them again on every request.
    const Mesh* builtFor = nullptr;
};

// Working arrays of one normal completion, kept between completions.
struct NormalScratch {
    std::vector<Point3> faceNormals;
    std::vector<float> cornerAngles;  // 3 per face
    std::vector<uint8_t> smoothed;    // per face: completed from its groups
    std::vector<uint32_t> start;      // per vertex: its first corner in `corners`
    std::vector<uint32_t> corners;
};

struct ChannelData {
    bool supported = false;
    std::vector<Point3> verts;
    std::vector<TVFace> faces;
};

// Behind Mesh::hostData. The public fields of the Mesh point into it.
struct MeshData {
    std::vector<Point3> verts;
    std::vector<Face> faces;
    std::vector<ChannelData> channels;
    // One counter per channel, then one for every channel the mesh lacks.
    std::unique_ptr<std::atomic<int64_t>[]> channelReads;
    bool hasNormalSpec = false;
    MeshNormalSpec normalSpec{};
    NormalData normalData;
};

// Makes the read counters for the channels, once the channels are known.
void PrepareChannelReads(MeshData& data);

// The host's triangle-mesh object. Scene-owned ones ignore DeleteThis; ones
// made by a conversion are the caller's and free themselves.
class HostMeshObject final : public TriObject {
public:
    HostMeshObject(std::unique_ptr<MeshData> data, bool converted);
    ~HostMeshObject();
    HostMeshObject(const HostMeshObject&) = delete;
    HostMeshObject& operator=(const HostMeshObject&) = delete;

    Class_ID ClassID() override { return triObjectClassID; }
    Object* ConvertToType(TimeValue t, Class_ID classId) override;
    void DeleteThis() override;
    IParamBlock2* GetParamBlock(int) override { return nullptr; }

    MeshData& Data() noexcept { return *data_; }

private:
    std::unique_ptr<MeshData> data_;
    bool converted_;
};

// Builds mesh data from a description; null (with LastHostError set) when
// the description is invalid.
std::unique_ptr<MeshData> BuildMeshData(const MeshDesc& desc);

// Mesh data of the three parametric shapes; null when the parameters are
// invalid.
std::unique_ptr<MeshData> BuildProceduralMesh(const ProceduralDesc& desc);

// Registry of the meshes the host made, so that calls taking a Mesh& can
// tell the host's meshes from others.
void RegisterMesh(const Mesh* mesh);
void UnregisterMesh(const Mesh* mesh);
bool IsHostMesh(const Mesh* mesh);

// Conversion bookkeeping shared by the object classes.
void CountConversionMade();
void CountConvertedObjectFreed();
void CountSceneObjectDeleteRequest();
void RecordConversion(Object* object, TimeValue t);

// Takes ownership of a scene object made elsewhere in the module.
TriObject* AdoptSceneMesh(std::unique_ptr<MeshData> data);

void SetLastError(const char* text) noexcept;

// A mesh file read into the host's layout, before the scene adopts it.
struct LoadedMesh {
    std::unique_ptr<MeshData> data;
    std::vector<Point3> normals;      // 3 per face where hasNormals is set
    std::vector<uint8_t> hasNormals;  // per face
};

// Why a mesh file could not be read: a whole message naming the file.
struct MeshFileFailure {
    std::string what;
};

// HostMeshFiles.cpp: the importer's reading in this process. Throws
// MeshFileFailure.
LoadedMesh ReadMeshFileHere(const std::string& path, const MeshFileOptions* options);

// HostMeshFileGuard.cpp: the checks made before the importer looks, then the
// reading, in a child process where the limits say so. Throws
// MeshFileFailure.
LoadedMesh ReadMeshFile(const std::string& path, const MeshFileOptions* options);

// The call trace (HostTrace.cpp): one load and a branch while it is off.
// Calls the host makes of its own operations, inside one of them, are not
// the caller's and do not report.
extern std::atomic<HostCallTrace> gHostCallTrace;
extern void* gHostCallTraceContext;
extern thread_local int tInsideHost;
inline void TraceHostCall(const char* operation) noexcept {
    if (const HostCallTrace trace = gHostCallTrace.load(std::memory_order_relaxed)) [[unlikely]] {
        if (tInsideHost == 0) trace(gHostCallTraceContext, "host", operation);
    }
}
// Marks the rest of the scope as the host's own work.
class InsideHost {
public:
    InsideHost() noexcept { ++tInsideHost; }
    ~InsideHost() { --tInsideHost; }
    InsideHost(const InsideHost&) = delete;
    InsideHost& operator=(const InsideHost&) = delete;
};

// Records a violation of the host's contract (HostTrace.cpp); the texts are
// literals.
void RecordHostViolation(const char* operation, long long index, const char* message) noexcept;
void ClearHostViolations() noexcept;

// Settings kept by HostValues.cpp.
void ResetValueSettings() noexcept;

}  // namespace fernfall::standin::detail
