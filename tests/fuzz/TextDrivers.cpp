// The text targets: declaration files and scene text, each read by the
// stand-in renderer's own parser. Whatever the bytes, the parse answers: a
// refusal with its message and line, or elements that hold together.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "standin/renderer/StandinRenderer.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {

Finding RunDeclarationsInput(const uint8_t* data, size_t size) {
    standin::ResetRenderer();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const standin::DeclarationParse parse = standin::ParseDeclarations(text.c_str());
    if (parse.ok == 0) {
        if (parse.errorMessage == nullptr || parse.errorMessage[0] == '\0')
            return "a refusal without a message";
        if (parse.shaderCount != 0 || standin::ParsedShaderCount() != 0)
            return "a refused text left shaders behind";
        return {};
    }
    if (standin::ParsedShaderCount() != parse.shaderCount) return "shaders miscounted";
    for (size_t i = 0; i < parse.shaderCount; ++i) {
        const standin::ParsedShader shader = standin::ParsedShaderAt(parse.firstShader + i);
        if (shader.name == nullptr || shader.name[0] == '\0') return "a shader without a name";
        if (shader.blockSize < 0) return "a negative parameter block";
        for (size_t f = 0; f < shader.fieldCount; ++f) {
            const standin::ParsedField& field = shader.fields[f];
            if (field.offset < 0 || field.size < 0 ||
                int64_t{field.offset} + field.size > int64_t{shader.blockSize})
                return std::string("field \"") + field.name + "\" outside its block";
        }
    }
    return {};
}

namespace {

// What a parse made and said, enough to tell two parses apart.
std::string ParseOutcome(const standin::SceneTextParse& parse) {
    std::string out = std::to_string(parse.ok) + ':' + std::to_string(parse.errorLine) + ':' +
                      (parse.errorMessage != nullptr ? parse.errorMessage : "(null)") + '\n';
    for (size_t i = 0; i < standin::InstanceCount(); ++i) {
        const standin::InstanceInfo info = standin::InstanceAt(i);
        out += std::to_string(info.tag) + ' ' + (info.name != nullptr ? info.name : "-") + ' ' +
               std::to_string(info.nameLine) + ' ' + std::to_string(info.item) + ' ' +
               std::to_string(info.resultGroup) + ' ';
        out.append(reinterpret_cast<const char*>(info.record), sizeof *info.record);
        out += '\n';
    }
    out += std::to_string(standin::ObjectCount()) + ' ' +
           std::to_string(standin::FunctionCallCount()) + ' ' +
           std::to_string(standin::ResultGroupCount()) + ' ' +
           std::to_string(standin::ViolationCount());
    return out;
}

// The text as a file of this process's own, in a folder of its own where an
// include finds nothing.
std::filesystem::path TextFile(const std::string& text) {
#if defined(_WIN32)
    const int process = _getpid();
#else
    const int process = static_cast<int>(::getpid());
#endif
    static const std::filesystem::path folder = [&] {
        std::filesystem::path made = std::filesystem::temp_directory_path() /
                                     ("fernfall-fuzz-scenetext-" + std::to_string(process));
        std::filesystem::create_directories(made);
        return made;
    }();
    const std::filesystem::path file = folder / "text.mi";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return file;
}

}  // namespace

Finding RunSceneTextInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Threads reading ahead make the database and tell the fault that one
    // thread does.
    standin::ResetRenderer();
    standin::SetSceneTextThreads(4);
    const std::string ahead = ParseOutcome(standin::ParseSceneText(text.c_str(), nullptr, nullptr));
    // Read from a file as it arrives, a few bytes at a time, every token may
    // be cut where the bytes read so far end: it reads as the whole text.
    // A file goes on past a NUL, and its includes are looked for beside it.
    std::string arriving;
    const bool asFile =
        text.find('\0') == std::string::npos && text.find("$include") == std::string::npos;
    if (asFile) {
        const std::string file = TextFile(text).string();
        standin::ResetRenderer();
        standin::SetSceneTextFilePiece(3);
        arriving = ParseOutcome(standin::ParseSceneTextFile(file.c_str(), nullptr, nullptr));
        standin::SetSceneTextFilePiece(0);
    }
    standin::ResetRenderer();
    standin::SetSceneTextThreads(1);
    const standin::SceneTextParse parse = standin::ParseSceneText(text.c_str(), nullptr, nullptr);
    standin::SetSceneTextThreads(0);
    if (ParseOutcome(parse) != ahead) return "threads reading ahead read it otherwise";
    if (asFile && ParseOutcome(parse) != arriving)
        return "a file read as it arrived read otherwise";
    if (parse.ok == 0) {
        if (parse.errorMessage == nullptr || parse.errorMessage[0] == '\0')
            return "a refusal without a message";
        if (std::strlen(parse.errorMessage) > 4096) return "a message of many kilobytes";
        return {};
    }
    // What the text built went through the scene operations, whose checks
    // record what they refuse: a parse that succeeded left no refusal.
    if (standin::ViolationCount() != 0)
        return std::string("the renderer refused a call: ") + standin::ViolationAt(0).message;
    return {};
}

}  // namespace fernfall::fuzz
