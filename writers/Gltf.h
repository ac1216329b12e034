// The stand-in renderer's database as glTF 2.0, turned from the host's Z-up
// to glTF's Y-up: one mesh per polygon object, materials with a base colour,
// and either one node per instance (a copy's colour as its material) or,
// with GPU instancing, one node per object carrying every copy (a copy's
// colour as _COLOR_0).
//
// Copies of binary-proxy calls have no geometry in the database: they are
// left out, or with GltfOptions::proxyFiles show their proxy file, read once
// per file through the stand-in host (a mesh at the call's meter scale; a
// file the host cannot read, the renderer's own binary format among them,
// still leaves its copies out). Instances of instances and of objects
// without polygons are left out too. GltfStats counts them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fernfall::writers {

struct GltfOptions {
    bool gpuInstancing = false;
    // Copies of binary-proxy calls show their proxy file when the host can
    // read it; otherwise (the default) they are left out.
    bool proxyFiles = false;
    // Told the fraction of instances written so far, now and then; may be empty.
    std::function<void(double fraction)> progress = nullptr;
};
// .glb, or .gltf with a .bin beside it, chosen by the extension.
bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error);

struct GltfStats {
    int64_t meshes = 0;                // one per object with polygons
    int64_t nodes = 0;                 // nodes written (instances, or objects when instancing)
    int64_t instances = 0;             // instances placed, by node or by instancing
    int64_t instancesLeftOut = 0;      // unreadable proxies, instances of instances, empty objects
    int64_t proxyFiles = 0;            // proxy files read and written as meshes
    int64_t proxyFilesUnreadable = 0;  // proxy files the host could not read
    int64_t bytes = 0;                 // of the files written
};
bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error, GltfStats* stats);

}  // namespace fernfall::writers
