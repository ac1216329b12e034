#include "writers/SceneText.h"

#include "writers/AtomicFile.h"

namespace fernfall::writers {

bool WriteSceneText(std::ostream&, const SceneTextOptions&, std::string* error) {
    if (error != nullptr) *error = "the scene-text writer is not built yet";
    return false;
}

bool WriteSceneTextFile(const std::filesystem::path& path, const SceneTextOptions& options,
                        std::string* error) {
    return WriteFileAtomically(
        path, [&](std::ostream& out, std::string* e) { return WriteSceneText(out, options, e); },
        error);
}

}  // namespace fernfall::writers
