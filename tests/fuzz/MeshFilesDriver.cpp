// The mesh-file target: the input is a mesh file, its format chosen by its
// first byte, read by the stand-in host as a scene source is. Under
// libFuzzer the file is read in this process, so that the search sees the
// importer's branches (scripts/fuzz runs this target with -fork, so that a
// crash or hang of the importer itself ends one worker); replayed in the
// suite it is read as the tool reads it, in a child process.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "standin/host/StandinHost.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {

bool gMeshFilesInProcess = false;

Finding RunMeshFilesInput(const uint8_t* data, size_t size) {
    static const char* const kExtensions[] = {".obj", ".ply", ".stl", ".off", ".gltf", ".glb"};
    if (size == 0) return {};
    // Replayed, the inputs the importer hangs on end at a bound of seconds
    // rather than the tool's half a minute; the seeds read in milliseconds.
    standin::MeshFileLimits limits = standin::DefaultMeshFileLimits();
    if (gMeshFilesInProcess) {
        limits.isolated = 0;
    } else {
        limits.seconds = 5;
    }
    if (!standin::SetMeshFileLimits(limits)) return "the limits were refused";
    const char* extension = kExtensions[data[0] % std::size(kExtensions)];
#if defined(_WIN32)
    const int process = 0;
#else
    const int process = static_cast<int>(getpid());
#endif
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("fernfall-fuzz-mesh-" + std::to_string(process) + extension);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        if (!out) return "cannot write the mesh file";
    }
    TriObject* object = standin::LoadMeshFile(file.string().c_str(), nullptr);
    Finding finding;
    if (object == nullptr) {
        const std::string error = standin::LastHostError();
        if (error.find(file.string()) == std::string::npos)
            finding = "a refusal that does not name the file: " + error;
    } else {
        const Mesh& mesh = object->GetMesh();
        if (mesh.numFaces <= 0) finding = "a mesh without triangles was taken";
        for (int f = 0; finding.empty() && f < mesh.numFaces; ++f) {
            for (const DWORD v : mesh.faces[f].v)
                if (v >= static_cast<DWORD>(mesh.numVerts)) finding = "a corner past the vertices";
        }
        for (int v = 0; finding.empty() && v < mesh.numVerts; ++v) {
            const Point3& p = mesh.verts[v];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                finding = "a position that is not finite";
        }
    }
    standin::ResetHost();
    standin::SetMeshFileLimits(standin::DefaultMeshFileLimits());
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return finding;
}

}  // namespace fernfall::fuzz
