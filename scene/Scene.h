// The description of a scene file: what the host scene holds, in the host's
// terms, as the reader found it. Every element keeps the JSON path it came
// from, so the builder can name the place of a fault it finds later (a mesh
// that does not load, a shader parameter the declaration does not have).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fernfall::scene {

struct SceneError {
    std::string file;            // the scene file, or the mesh/image file at fault
    int line = 0, column = 0;    // 1-based; 0 when the place is a JSON path only
    std::string path;            // JSON path such as "sources.fern.mesh"; empty when none
    std::string message;         // what is wrong and what was expected
    std::string Format() const;  // "file:line:col: path: message" (parts left out when empty)
};

struct Camera {
    std::array<float, 3> position{}, target{};
    float fovDegrees = 45;  // vertical
};

struct Settings {
    int ticksPerFrame = 160;
    int firstFrame = 0;  // a single frame has first == last
    int lastFrame = 0;
    double metresPerUnit = 1;
    std::vector<std::filesystem::path> searchFolders;  // absolute, in the order given
};

enum class SourceKind { kMesh, kProcedural, kProxy, kNonConverting };
enum class ProceduralKind { kSphere, kBox, kPlane };

struct Source {
    std::string name;
    std::string where;  // its JSON path
    SourceKind kind = SourceKind::kMesh;
    // kMesh, kProxy: the file, found as the host finds files.
    std::filesystem::path file;
    // kProxy: the path as the scene file gives it, which the proxy object
    // holds and the library resolves through the host.
    std::string fileAsWritten;
    bool planarChannel2 = false;  // kMesh: adds the projected channel 2
    // kMesh: the file's up axis, for a format without one of its own (glTF
    // is +Y up by its format).
    bool upY = false;
    // kMesh, kProcedural: a placement baked into the object the host holds:
    // once the object stands in the host's Z-up, p' = Rz Ry Rx (scale * p)
    // + offset, the turns in degrees about the fixed axes.
    bool placed = false;  // any of scale, rotate, offset given
    std::array<float, 3> placementScale{1, 1, 1};
    std::array<float, 3> rotateDegrees{0, 0, 0};
    std::array<float, 3> offset{0, 0, 0};
    // kProcedural
    ProceduralKind shape = ProceduralKind::kSphere;
    int segments = 12;
    std::array<float, 3> size{1, 1, 1};
    // kProxy
    float proxyScale = 1;
    // kNonConverting: "light" or "helper"
    std::string objectKind;
    // Drawn as an object of its own beside the scatters: as written, and as
    // the reader settled it (a scatter's surface unless the scene says otherwise).
    std::optional<bool> visibleAsWritten;
    bool visible = false;
};

// One value of a shader parameter as written; the builder checks it against
// the declared type.
struct ParameterValue {
    enum class Kind { kBoolean, kNumber, kTuple, kShader, kArray };
    Kind kind = Kind::kNumber;
    bool boolean = false;
    double number = 0;
    std::vector<double> tuple;             // a colour (3 or 4) or a vector (3)
    std::string shader;                    // another shader of the same tree
    std::vector<ParameterValue> elements;  // kArray
    std::string where;                     // its JSON path
};

struct ShaderParameter {
    std::string name;  // dotted for struct members ("slot0.mask")
    ParameterValue value;
};

struct ShaderNode {
    std::string name;         // unique within its material
    std::string declaration;  // "FernfallTexture", "FernfallMask", "standin_constant", ...
    std::vector<ShaderParameter> parameters;
    std::string where;
};

struct Material {
    std::string name;
    std::string root;  // the shader node giving the surface colour
    std::vector<ShaderNode> shaders;
    std::string where;
};

struct ScatterSource {
    size_t source = 0;  // index into Scene::sources
    double weight = 1;
};

struct RampStop {
    float position = 0;  // 0 .. 1 across the area
    std::array<float, 3> color{};
};

struct UserData {
    enum class ColorKind { kNone, kRamp, kImage };
    bool enabled = false;
    int32_t seedOffsetStep = 0;  // copy i gets seedOffsetBase + i * step
    int32_t seedOffsetBase = 0;
    ColorKind color = ColorKind::kNone;
    int rampAxis = 0;            // 0: along X, 1: along Y
    std::vector<RampStop> ramp;  // sorted by position
    std::filesystem::path image;
    std::string where;
};

struct Scatter {
    int32_t number = 0;
    std::string label;
    std::string where;
    std::vector<ScatterSource> sources;
    int32_t count = 0;
    uint32_t seed = 0;
    // Area: the surface of a source's mesh when set, else the rectangle.
    std::optional<size_t> surface;  // index into Scene::sources
    bool alignToNormal = false;     // on a surface: each copy's Z along the surface normal
    std::array<float, 2> center{};
    float height = 0;
    float width = 1, length = 1;
    std::array<float, 2> rotationDegrees{0, 0};
    std::array<float, 2> scale{1, 1};
    std::optional<size_t> material;    // index into Scene::materials
    std::vector<size_t> materialList;  // indices into Scene::materials
    UserData userData;
};

struct Scene {
    Settings settings;
    std::vector<Source> sources;
    std::vector<Material> materials;
    std::vector<Scatter> scatters;
    std::optional<Camera> camera;
    std::filesystem::path file;
};

}  // namespace fernfall::scene
