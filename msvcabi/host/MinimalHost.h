// The minimal host's scene and the few calls the test program makes of it
// besides the host's own interface. The host is the real module boundary of
// this leg: every class the library calls is implemented here, built with
// the same compiler and ABI as the library and nothing shared between them
// but host/Host.h.
#pragma once

#include "host/Host.h"

namespace minimal_host {

inline constexpr ULONG kScatterNodeHandle = 1;
inline constexpr const MCHAR* kScatterNodeName = L"7 Meadow";
inline constexpr int32_t kFilterNumber = 7;
inline constexpr int kTicksPerFrame = 160;
// System units are half a metre long: GetMasterScale(UNITS_METERS) is 0.5.
inline constexpr double kMetresPerUnit = 0.5;

// The scene's sources; copies name them by this index.
enum Source : int {
    kMeshSource,    // a mesh object that converts to a new triangle object
    kProxySource,   // a proxy-file object
    kOtherScatter,  // answers another filter number: its copies are left out
    kLightSource,   // converts to no triangle mesh
    kSourceCount
};

// The mesh source: a unit square of two triangles, two map channels, two
// specified normals and material IDs 0 and 3.
inline constexpr int kMeshVertexCount = 4;
inline constexpr Point3 kMeshVerts[kMeshVertexCount] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
inline constexpr int kMeshFaceCount = 2;
inline constexpr Face kMeshFaces[kMeshFaceCount] = {{{0, 1, 2}, 1, 0u << 16},
                                                    {{0, 2, 3}, 1, 3u << 16}};
inline constexpr int kMeshMapCount = 3;  // channels 0, 1 and 2; 0 holds no data
inline constexpr int kMap1VertexCount = 4;
inline constexpr Point3 kMap1Verts[kMap1VertexCount] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
inline constexpr TVFace kMap1Faces[kMeshFaceCount] = {{{0, 1, 2}}, {{0, 2, 3}}};
inline constexpr int kMap2VertexCount = 3;
inline constexpr Point3 kMap2Verts[kMap2VertexCount] = {
    {0.5f, 0.25f, 0}, {0.75f, 0.5f, 0}, {0.25f, 0.75f, 0}};
inline constexpr TVFace kMap2Faces[kMeshFaceCount] = {{{0, 1, 2}}, {{2, 1, 0}}};
inline constexpr int kMeshNormalCount = 2;
inline constexpr Point3 kMeshNormals[kMeshNormalCount] = {{0, 0, 1}, {0, 0.6f, 0.8f}};
inline constexpr int kMeshNormalIndices[3 * kMeshFaceCount] = {0, 0, 1, 1, 1, 0};

// The proxy source's parameter block and what the resolver makes of its path.
inline constexpr const MCHAR* kProxyPath = L"rocks\\granite.mib";
inline constexpr const MCHAR* kResolvedProxyPath = L"C:\\assets\\rocks\\granite.mib";
inline constexpr const char* kResolvedProxyPathNarrow = "C:\\assets\\rocks\\granite.mib";
inline constexpr float kProxyScale = 2.5f;

// What the resolver throws while ThrowFromResolver is on.
struct ResolverError {
    int code;
};
inline constexpr int kResolverErrorCode = 42;

}  // namespace minimal_host

extern "C" {
// Adds a module to the host's plug-in directory under `fileName`.
HOST_API void MinimalHostAddPlugin(const MCHAR* fileName, HostModule module);
HOST_API void MinimalHostClearPlugins();
HOST_API INode* MinimalHostSourceNode(int source);
// Host strings and paths alive now: the library must leave none behind.
HOST_API int MinimalHostLiveValues();
// Triangle objects that conversions made, and those deleted again.
HOST_API int MinimalHostConversionsMade();
HOST_API int MinimalHostConversionsDeleted();
// Normal checks made on the mesh they belong to (parent set to it first).
HOST_API int MinimalHostNormalChecks();
// The last time a source was evaluated at, and the last parameter-block read:
// its time, table index and validity interval.
HOST_API TimeValue MinimalHostLastEvalTime();
HOST_API int MinimalHostParamReads();
HOST_API int MinimalHostParamReadsAsExpected();
HOST_API void MinimalHostThrowFromResolver(bool on);
}
