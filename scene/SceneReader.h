// Reads a scene file into a Scene, checking every key: one SceneError for the
// first fault, naming the file, the JSON path (or line and column for a
// syntax error) and what was expected.
#pragma once

#include <filesystem>
#include <string_view>

#include "scene/Scene.h"

namespace fernfall::scene {

bool ReadSceneFile(const std::filesystem::path& file, Scene* scene, SceneError* error);
// `file` names the text in messages and anchors its relative paths.
bool ReadSceneText(std::string_view text, const std::filesystem::path& file, Scene* scene,
                   SceneError* error);

}  // namespace fernfall::scene
