// The fuzz drivers: each decodes one input into a scene, drives the library
// through the stand-ins as the renderer does, and checks what came out.
//
// The same drivers run under libFuzzer (tests/fuzz, FERNFALL_FUZZ=ON) and in
// the normal suite, which replays the seed corpora and every input that
// once was a finding (tests/reliability).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"

namespace fernfall::fuzz {

// Geometry shader calls over copies set directly: counts (0 and negative
// too), transforms with NaN, infinities and singular matrices, node
// identifiers and scatter names, cache hits and misses, renderer failures
// injected at any instance call.
Finding RunCopiesInput(const uint8_t* data, size_t size);

// Mesh, parametric and proxy-file sources translated by the geometry shader:
// vertex, face and channel counts (up to 120 channels), map faces, material
// IDs, smoothing groups, explicit normals, empty meshes, odd paths and scales.
Finding RunMeshesInput(const uint8_t* data, size_t size);

// FernfallTexture and FernfallMask calls with any floats, array indexes and
// counts inside the memory the call owns, connections, user data of any size
// and failing queries.
Finding RunTexturesInput(const uint8_t* data, size_t size);

// Scene file text read and, when it reads and asks for little work, built
// through the library (ScenesDriver.cpp, only where the scene room is built,
// so not among kTargets: tests/scene replays its corpus).
Finding RunScenesInput(const uint8_t* data, size_t size);

// Declaration files (`declare shader` blocks) read by the stand-in
// renderer's parser: a refusal with its message, or fields inside their
// blocks.
Finding RunDeclarationsInput(const uint8_t* data, size_t size);

// Scene text read by the stand-in renderer's parser without a library: a
// refusal with a short message, or elements no scene operation refused.
Finding RunSceneTextInput(const uint8_t* data, size_t size);

// Mesh files (the first byte picks OBJ, PLY, STL, OFF, glTF or GLB) read by
// the stand-in host: a refusal naming the file, or a mesh of triangles over
// its vertices at finite positions. In this process when
// gMeshFilesInProcess is set (libFuzzer), else in a child as the tool does.
Finding RunMeshFilesInput(const uint8_t* data, size_t size);
extern bool gMeshFilesInProcess;

struct Target {
    const char* name;  // as scripts/fuzz and the corpus folders name it
    Finding (*run)(const uint8_t* data, size_t size);
};
inline constexpr Target kTargets[] = {
    {"copies", RunCopiesInput},       {"meshes", RunMeshesInput},
    {"textures", RunTexturesInput},   {"declarations", RunDeclarationsInput},
    {"scenetext", RunSceneTextInput}, {"meshfiles", RunMeshFilesInput},
};

// --- Seeds of the mesh target, from real meshes

struct MeshSliceSeed {
    std::vector<float> positions;  // 3 per vertex
    std::vector<uint32_t> faces;   // 3 per face
    std::vector<uint32_t> smoothingGroups;
    std::vector<uint16_t> materialIds;
    // Map channel 1 when non-empty: 3 floats per map vertex, 3 indices per face.
    std::vector<float> mapVertices;
    std::vector<uint32_t> mapFaces;
    int32_t materialListSize;   // 0: one material on the carrying instance
    bool asProxyEvaluatedMesh;  // the slice is what a proxy-file object evaluates to
};

// An input of the mesh target whose one source is this slice.
std::vector<uint8_t> EncodeMeshSeed(const MeshSliceSeed& seed);

}  // namespace fernfall::fuzz
