// Reads scene text back into the database.
#include "standin/renderer/Database.h"

namespace fernfall::standin {

SceneTextParse ParseSceneText(const char* text, ShaderResolver resolve, void* context) noexcept {
    (void)text;
    (void)resolve;
    (void)context;
    detail::Db().registry_.parseError = "scene text reading is not built yet";
    return SceneTextParse{0, 0, detail::Db().registry_.parseError.c_str()};
}

SceneTextParse ParseSceneTextFile(const char* path, ShaderResolver resolve,
                                  void* context) noexcept {
    (void)path;
    return ParseSceneText("", resolve, context);
}

}  // namespace fernfall::standin
