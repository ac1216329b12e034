// The stand-in renderer's database as the renderer's scene text (.mi): the
// included shader declarations, shader calls with their parameter values,
// materials, polygon objects, the binary-proxy declaration and calls,
// instances with both matrices and their user data, and one instance group
// per geometry-shader result. The same database always gives the same text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fernfall::writers {

struct SceneTextOptions {
    std::vector<std::string> includes{"FernfallMental.mi", "StandinShaders.mi"};
    // Told the fraction of instances written so far, now and then; may be empty.
    // Called from one thread at a time, not necessarily the caller's.
    std::function<void(double fraction)> progress;
};
// The stand-in renderer's database as scene text, read through its inspection API only.
bool WriteSceneText(std::ostream& out, const SceneTextOptions& options, std::string* error);
bool WriteSceneTextFile(const std::filesystem::path& path, const SceneTextOptions& options,
                        std::string* error);

struct WriteStats {
    int64_t bytes = 0;
};
// The same, counting the bytes written.
bool WriteSceneText(std::ostream& out, const SceneTextOptions& options, std::string* error,
                    WriteStats* stats);
bool WriteSceneTextFile(const std::filesystem::path& path, const SceneTextOptions& options,
                        std::string* error, WriteStats* stats);

namespace detail {
// Instance names are told apart by a hash first. Tests put a weak one in its
// place, so that different names collide; null puts the usual one back. Not
// to be changed while a text is being written.
void SetNameHashForTesting(uint64_t (*hash)(std::string_view));
}  // namespace detail

}  // namespace fernfall::writers
