/*
 * Turns a scene fault into one line of text, joining the parts that are present and dropping a
 * column that has no line to belong to.
 */
#include "scene/Scene.h"

namespace fernfall::scene {

std::string SceneError::Format() const {
    std::string text = file;
    auto part = [&text](const std::string& piece, const char* separator) {
        if (piece.empty()) return;
        if (!text.empty()) text.append(separator);
        text.append(piece);
    };
    if (line > 0) {
        part(std::to_string(line), ":");
        if (column > 0) part(std::to_string(column), ":");
    }
    part(path, ": ");
    part(message, ": ");
    return text;
}

}  // namespace fernfall::scene
