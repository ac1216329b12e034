/*
 * Builds a described scene in the host and the renderer, then calls the library's geometry shader
 * once for each scatter of each frame and gathers the outcome. The steps run in a fixed order,
 * because later ones look up by index what earlier ones stored: objects by source, tags by
 * material, carriers and colourings by scatter. A step that fails writes its reason into the
 * shared result and returns false, which ends the build. The library's handle and its two texture
 * entry points live outside the builder, so shaders can still be resolved and called after it is
 * gone.
 */
#include "scene/SceneBuilder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numbers>
#include <string_view>

#include "frame/platform/Platform.h"
#include "scene/SceneObjects.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO_WRAPPERS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace fernfall::scene {
namespace {

namespace fs = std::filesystem;
using standin::TextureShaderFunction;
using GeometryShader = miBoolean (*)(miTag*, miState*, void*);
using LibraryTextureShader = miBoolean (*)(miColor*, miState*, void*);
using SetModuleHandle = void (*)(void*);

// The library's texture shaders take a colour result; the renderer's call
// table holds functions of an untyped result. One trampoline per export keeps
// every call through a pointer of the function's own type.
std::atomic<LibraryTextureShader> gLibraryTexture{nullptr};
std::atomic<LibraryTextureShader> gLibraryMask{nullptr};
// The stored pointer is not null here: ResolveShader stores it before it hands out this
// trampoline, and nothing else in the code does so.
miBoolean CallLibraryTexture(void* result, miState* state, void* parameters) {
    return gLibraryTexture.load(std::memory_order_relaxed)(static_cast<miColor*>(result), state,
                                                           parameters);
}
miBoolean CallLibraryMask(void* result, miState* state, void* parameters) {
    return gLibraryMask.load(std::memory_order_relaxed)(static_cast<miColor*>(result), state,
                                                        parameters);
}

// Set by LoadModules and read by MakeShader and LoadedLibraryModule. It is stored before the
// exports are checked, so it stays set even when the build then fails on them.
platform::ModuleHandle gLibrary = nullptr;

// Scene text reaches the host byte for byte: the library narrows wide text
// back one character per byte, so a UTF-8 path survives the round trip.
std::wstring Wide(std::string_view text) {
    // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended: the UTF-8
    // pair C3 A9 becomes the two characters 0x00C3 and 0x00A9. The result is therefore not
    // readable wide text, just bytes in wider cells.
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

// Serves the two libraries whose suffix depends on the platform. The plug-in keeps the name
// "Fernfall.dlo" everywhere and is joined to the folder directly.
std::string ModulePath(const fs::path& dir, const char* name) {
    return (dir / (std::string(name) + platform::SharedLibrarySuffix())).string();
}

// Serves one build. It holds references to the scene, the options and the result, and its
// colourings point into the scene, so all three must outlive it. The carriers and colourings are
// appended without being cleared, so a second Build on the same object would leave them out of
// step with the scatters.
class Builder {
public:
    Builder(const Scene& scene, const BuildOptions& options, BuildResult& result)
        : scene_(scene), options_(options), result_(result) {}

    // Both resets come before any other step, since everything that follows registers modules,
    // objects and shader calls with the host and the renderer.
    void Build() {
        standin::ResetHost();
        standin::ResetRenderer();
        // The chain stops at the first step that returns false. Its order matters: MakeShader
        // needs the parsed declarations and the loaded library, Scatters needs the objects and
        // material tags, and Run needs the carriers and colourings.
        if (!LoadModules() || !Declarations() || !Settings() || !Objects() || !Materials() ||
            !Scatters() || !VisibleSources() || !PlaceCamera()) {
            return;
        }
        Run();
    }

private:
    // Reports a fault the scene's author can mend. It returns false so that a step can report and
    // leave in one statement. Line and column stay 0, because at this stage a place is known by
    // its JSON path only; a mesh or image at fault replaces the scene file as the named file.
    bool BadInput(const std::string& path, const std::string& message,
                  const std::string& file = {}) {
        result_.status = BuildStatus::kBadInput;
        result_.error = SceneError{};
        result_.error.file = file.empty() ? scene_.file.string() : file;
        result_.error.path = path;
        result_.error.message = message;
        return false;
    }
    // For faults that have no place in the scene text, such as a module that does not load or a
    // call the renderer refuses. The reason goes into `failure`, and `error` is left alone.
    bool Failed(const std::string& failure) {
        result_.status = BuildStatus::kFailed;
        result_.failure = failure;
        return false;
    }

    bool LoadModules() {
        // The renderer is loaded first because its handle is passed to the library through
        // miSetModuleHandle, and that has to happen before the library's geometry shader is
        // called.
        const fs::path& dir = options_.moduleDir;
        const std::string rendererPath = ModulePath(dir, "FernfallStandinRenderer");
        renderer_ = platform::LoadModule(rendererPath.c_str());
        if (renderer_ == nullptr) {
            return Failed("cannot load the stand-in renderer " + rendererPath + ": " +
                          platform::LastLoadError());
        }
        const std::string libraryPath = ModulePath(dir, "FernfallMental");
        platform::ModuleHandle library = platform::LoadModule(libraryPath.c_str());
        if (library == nullptr) {
            return Failed("cannot load " + libraryPath + ": " + platform::LastLoadError());
        }
        gLibrary = library;
        // FindExport gives an address without a type, so nothing checks these casts: the aliases
        // at the top must match the exports' real signatures. Both names are looked up before
        // either is tested, so that one message covers both.
        geometry_ =
            reinterpret_cast<GeometryShader>(platform::FindExport(library, "FernfallMental"));
        auto setHandle =
            reinterpret_cast<SetModuleHandle>(platform::FindExport(library, "miSetModuleHandle"));
        if (geometry_ == nullptr || setHandle == nullptr) {
            return Failed(libraryPath + " exports no FernfallMental or miSetModuleHandle");
        }
        setHandle(renderer_);

        // The wide name has to agree with kScatterPluginFileName: ResolveScatterPluginApi searches
        // the host's module directory for it at each shader call and gives up with 0 when no entry
        // matches.
        const std::string pluginPath = (dir / "Fernfall.dlo").string();
        HostModule plugin = standin::RegisterPluginModule(pluginPath.c_str(), L"Fernfall.dlo");
        if (plugin == nullptr || !standin::LoadStandinPlugin(plugin, plugin_)) {
            return Failed("cannot load the scatter plug-in " + pluginPath + ": " +
                          standin::LastHostError());
        }
        // Run takes the plug-in's call counts as they stand, with no starting value to subtract,
        // so this reset belongs before the first shader call and must not be repeated between
        // calls.
        plugin_.reset();
        plugin_.useDistribution();
        return true;
    }

    // MakeShader finds parameter offsets and types through what is parsed here. The files lie
    // beside the modules and are not part of the scene, so a parse error is a failed build and not
    // bad input.
    bool Declarations() {
        for (const char* name : {"FernfallMental.mi", "StandinShaders.mi"}) {
            const std::string path = (options_.moduleDir / name).string();
            const standin::DeclarationParse parse = standin::ParseDeclarationFile(path.c_str());
            if (parse.ok == 0) {
                return Failed("cannot read the shader declarations " + path + ":" +
                              std::to_string(parse.errorLine) + ": " + parse.errorMessage);
            }
        }
        return true;
    }

    bool Settings() {
        // The type is left to `auto` because inside this class the name Settings means this
        // method, not the struct.
        const auto& s = scene_.settings;
        standin::SetTicksPerFrame(s.ticksPerFrame);
        standin::SetMasterScale(s.metresPerUnit);
        std::error_code ec;
        // A scene without a file gets an invented name in the current folder, so that parent_path
        // still yields a usable scene folder. When the absolute path cannot be formed, the path is
        // used as written.
        fs::path file = scene_.file.empty() ? fs::path("scene.json") : scene_.file;
        fs::path absolute = fs::absolute(file, ec);
        standin::SetSceneFolder(Wide((ec ? file : absolute).parent_path().string()).c_str());
        for (const fs::path& folder : s.searchFolders) {
            standin::AddSearchFolder(Wide(folder.string()).c_str());
        }
        return true;
    }

    bool Objects() {
        // Keeps one slot per source, at the source's own index, because scatters, surfaces and
        // visible sources all refer to sources by index. Several scatters may share one object;
        // what they do not share is the node that carries it.
        objects_.assign(scene_.sources.size(), nullptr);
        for (size_t i = 0; i < scene_.sources.size(); ++i) {
            const Source& source = scene_.sources[i];
            switch (source.kind) {
                case SourceKind::kMesh: {
                    standin::MeshFileOptions options{};
                    options.planarChannel2 = source.planarChannel2 ? 1 : 0;
                    options.upAxis = source.upY ? 1 : 0;
                    options.placed = source.placed ? 1 : 0;
                    // Mesh files have their placement applied by the loader, which gets the rows
                    // here. Procedural shapes have no such option and go through BakePlacement
                    // after they are made.
                    if (source.placed) PlacementRows(source, options.placement);
                    TriObject* mesh = standin::LoadMeshFile(source.file.string().c_str(), &options);
                    if (mesh == nullptr) {
                        // The mesh file is named as the file at fault, while the path still points
                        // at the place in the scene that asked for it.
                        return BadInput(source.where + ".file", standin::LastHostError(),
                                        source.file.string());
                    }
                    objects_[i] = mesh;
                    break;
                }
                case SourceKind::kProcedural: {
                    standin::ProceduralDesc desc{};
                    desc.shape =
                        source.shape == ProceduralKind::kSphere ? standin::ProceduralShape::kSphere
                        : source.shape == ProceduralKind::kBox  ? standin::ProceduralShape::kBox
                                                                : standin::ProceduralShape::kPlane;
                    desc.segments = source.segments;
                    desc.sizeX = source.size[0];
                    desc.sizeY = source.size[1];
                    desc.sizeZ = source.size[2];
                    objects_[i] = standin::CreateProceduralObject(desc);
                    if (objects_[i] == nullptr)
                        return BadInput(source.where, standin::LastHostError());
                    // On success the slot holds the placed mesh object instead of the parametric
                    // one, so later steps need not know that a placement was given.
                    if (source.placed && !BakePlacement(source, &objects_[i])) return false;
                    break;
                }
                case SourceKind::kProxy: {
                    // The path as written comes first, because the library resolves it through the
                    // host; the file the reader found is the fallback. The string needs a name of
                    // its own, since the description below holds a bare pointer into it.
                    const std::wstring path = Wide(
                        source.fileAsWritten.empty() ? source.file.string() : source.fileAsWritten);
                    standin::ProxyFileDesc desc{path.c_str(), 1, source.proxyScale, nullptr};
                    objects_[i] = standin::CreateProxyFileObject(desc);
                    if (objects_[i] == nullptr)
                        return BadInput(source.where, standin::LastHostError());
                    break;
                }
                case SourceKind::kNonConverting:
                    // A light or helper: no conversion gives it a mesh, so
                    // the library makes an object without faces of it.
                    objects_[i] = standin::CreateHelperObject();
                    if (objects_[i] == nullptr)
                        return BadInput(source.where, standin::LastHostError());
                    break;
            }
        }
        return true;
    }

    // The placement of a source as the host's row-vector rows: scale, then
    // turns about X, Y and Z, then the offset. A turn by a multiple of 90
    // degrees is exact.
    static void PlacementRows(const Source& source, float rows[12]) {
        // Gives the cosine and sine of an angle in degrees. Quarter turns come from a table, since
        // std::cos of a rounded pi/2 is a tiny number instead of 0 and would leave an axis-aligned
        // shape slightly skewed.
        auto cosSin = [](double degrees, double* c, double* s) {
            const double quarters = degrees / 90.0;
            // The limit on the magnitude keeps the conversion to a 64-bit integer in range; larger
            // angles take the general path.
            if (quarters == std::floor(quarters) && std::fabs(quarters) < 1e9) {
                static constexpr double kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
                // The double remainder maps negative turns into 0 to 3. For -90 degrees, quarters
                // is -1, -1 % 4 is -1, and (-1 + 4) % 4 is 3, which gives cosine 0 and sine -1.
                const auto k = static_cast<size_t>(((static_cast<int64_t>(quarters) % 4) + 4) % 4);
                *c = kCos[k];
                *s = kSin[k];
                return;
            }
            const double radians = degrees * std::numbers::pi / 180.0;
            *c = std::cos(radians);
            *s = std::sin(radians);
        };
        // Column-vector matrices: M = Rz Ry Rx S.
        double m[3][3] = {{source.placementScale[0], 0, 0},
                          {0, source.placementScale[1], 0},
                          {0, 0, source.placementScale[2]}};
        // Each turn multiplies from the left, so going through X, Y, Z on top of the scale yields
        // Rz Ry Rx S. Changing the loop's order would change the placement of any source turned
        // about more than one axis.
        for (int axis = 0; axis < 3; ++axis) {
            double c = 1, s = 0;
            cosSin(source.rotateDegrees[axis], &c, &s);
            // The cyclic choice keeps all three turns right-handed: axis 0 moves the pair Y, Z,
            // axis 1 the pair Z, X, and axis 2 the pair X, Y.
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;  // the plane the turn moves
            for (int col = 0; col < 3; ++col) {
                // Both old values are taken before either row is written, because the second row
                // needs the first one as it was.
                const double u = m[a][col], v = m[b][col];
                m[a][col] = c * u - s * v;
                m[b][col] = s * u + c * v;
            }
        }
        // Transposes into row-vector form, so that row r is the image of axis r. For 90 degrees
        // about Z at scale 1, row 0 becomes (0, 1, 0) and row 1 becomes (-1, 0, 0).
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rows[3 * r + c] = static_cast<float>(m[c][r]);
        // The offset is the last row and is added after scale and turns, so neither of them
        // affects it.
        for (int c = 0; c < 3; ++c) rows[9 + c] = source.offset[c];
    }

    // A placed parametric source is collapsed into a mesh object of the
    // placed shape, as a host bakes a transform into an object: the library
    // then meets a triangle-mesh object, which it does not delete.
    bool BakePlacement(const Source& source, Object** object) {
        // The conversion may answer with the object itself or with a new one, and only a new one
        // is to be deleted here.
        Object* converted = (*object)->ConvertToType(0, triObjectClassID);
        if (converted == nullptr) return BadInput(source.where, "the shape gives no mesh to place");
        // Deletes a converted object on every way out, an exception included. It keeps its own
        // copy of the original pointer, because the slot behind `object` is overwritten before the
        // destructor runs and a comparison with the slot would then be wrong.
        struct Release {
            Object* object;
            Object* converted;
            ~Release() {
                if (converted != object) converted->DeleteThis();
            }
        } release{*object, converted};
        const Mesh& mesh = static_cast<TriObject*>(converted)->GetMesh();
        float rows[12];
        PlacementRows(source, rows);
        // A negative count is raised to 0 first; converted directly to size_t it would ask for an
        // enormous vector.
        std::vector<Point3> verts(static_cast<size_t>(std::max(mesh.numVerts, 0)));
        for (size_t v = 0; v < verts.size(); ++v) {
            const Point3& p = mesh.verts[v];
            for (int c = 0; c < 3; ++c) {
                (&verts[v].x)[c] =
                    p.x * rows[c] + p.y * rows[3 + c] + p.z * rows[6 + c] + rows[9 + c];
            }
            // Finite input can still overflow here: a coordinate of 1e30 scaled by 1e10 does not
            // fit a float and becomes infinite. Such a shape is refused before an object is made
            // of it.
            if (!std::isfinite(verts[v].x) || !std::isfinite(verts[v].y) ||
                !std::isfinite(verts[v].z))
                return BadInput(source.where, "the placed shape has a position that is not finite");
        }
        const int maps = std::max(mesh.getNumMaps(), 0);
        // The place in this vector is the channel number, so an unsupported channel keeps a zeroed
        // entry instead of being left out. The entries point into the converted mesh, which
        // therefore has to live until CreateMeshObject returns.
        std::vector<standin::MapChannelDesc> channels(static_cast<size_t>(maps));
        for (int k = 0; k < maps; ++k) {
            if (mesh.mapSupport(k) == 0) continue;
            channels[static_cast<size_t>(k)] = {1, mesh.getNumMapVerts(k), mesh.mapVerts(k),
                                                mesh.mapFaces(k)};
        }
        // Scales above 0 and turns never mirror, so the faces keep their winding.
        TriObject* placed = standin::CreateMeshObject(
            {mesh.numVerts, mesh.numFaces, verts.data(), mesh.faces, maps, 0, channels.data()});
        // The caller's slot is changed only after this check, so on failure it still holds the
        // parametric object.
        if (placed == nullptr) return BadInput(source.where, standin::LastHostError());
        *object = placed;
        return true;
    }

    // --- Materials and their shader trees

    bool Materials() {
        // The tags are stored at the materials' own indices, which is how a scatter's material and
        // material list refer to them.
        materialTags_.assign(scene_.materials.size(), 0);
        for (size_t m = 0; m < scene_.materials.size(); ++m) {
            const Material& material = scene_.materials[m];
            const miTag tag = standin::CreateMaterial(material.name.c_str());
            if (tag == 0)
                return BadInput(material.where, "the renderer refused the material's name");
            materialTags_[m] = tag;
            // A new map for each material, since shader names are unique only within one; two
            // materials may both have a shader called "tint".
            std::map<std::string, miTag> made;
            // All shaders of the material are made, including any that the root does not reach, so
            // mistakes in an unused shader are reported as well.
            for (const ShaderNode& node : material.shaders) {
                if (!MakeShader(material, node, made)) return false;
            }
            if (!standin::SetMaterialShader(tag, made[material.root])) {
                return Failed("the renderer refused the shader of material \"" + material.name +
                              "\"");
            }
        }
        return true;
    }

    // Returns null for an unknown name. The pointer refers to the scene itself and stays valid for
    // the whole build.
    const ShaderNode* Node(const Material& material, const std::string& name) {
        for (const ShaderNode& n : material.shaders) {
            if (n.name == name) return &n;
        }
        return nullptr;
    }

    // Referenced shaders first: a shader parameter holds the tag of its call.
    // The reader has ruled out loops, so the depth is bounded by the tree.
    bool MakeShader(const Material& material, const ShaderNode& node,
                    std::map<std::string, miTag>& made) {
        // The map also serves as a memory of finished work: a shader that two others refer to is
        // made once, and both hold the same tag.
        if (made.count(node.name) != 0) return true;
        // An explicit stack walks the parameter values, so that shader references nested in arrays
        // are found too. The order of the visits does not matter, as long as every referenced
        // shader exists before this shader's block is filled below.
        std::vector<const ParameterValue*> stack;
        for (const ShaderParameter& p : node.parameters) stack.push_back(&p.value);
        while (!stack.empty()) {
            const ParameterValue* v = stack.back();
            stack.pop_back();
            for (const ParameterValue& e : v->elements) stack.push_back(&e);
            if (v->kind == ParameterValue::Kind::kShader) {
                const ShaderNode* other = Node(material, v->shader);
                if (other == nullptr)
                    return BadInput(v->where, "unknown shader \"" + v->shader + "\"");
                if (!MakeShader(material, *other, made)) return false;
            }
        }

        const std::string typePath = node.where + ".type";
        const standin::ParsedShader declared = standin::FindParsedShader(node.declaration.c_str());
        // A shader needs both a declaration that allows use as a texture and a function
        // ResolveShader knows. A name that is declared for another use only, or declared without
        // such a function, gets the same message as an unknown name.
        const TextureShaderFunction function =
            declared.name != nullptr ? ResolveShader(node.declaration.c_str(), gLibrary) : nullptr;
        if (declared.name == nullptr || (declared.applyMask & standin::kApplyTexture) == 0 ||
            function == nullptr) {
            return BadInput(typePath, "unknown texture shader \"" + node.declaration +
                                          "\"; expected FernfallTexture, FernfallMask, "
                                          "standin_constant or standin_checker");
        }
        // The block starts as zero bytes, so a parameter the scene does not give is passed as
        // zero. Lay may make the block longer, which is why its size is read again when the call
        // is created.
        std::vector<unsigned char> block(static_cast<size_t>(std::max(declared.blockSize, 0)));
        for (const ShaderParameter& p : node.parameters) {
            if (!Lay(material, node, declared, p, block, made)) return false;
        }
        const miTag call = standin::CreateShaderCall(function, block.data(), block.size());
        if (call == 0) return Failed("the renderer refused the call of shader " + node.where);
        // Joining with a dot can make two different pairs collide: material "a.b" with shader "c"
        // and material "a" with shader "b.c" both give "a.b.c". The names come from the scene, so
        // a clash counts as bad input.
        const std::string name = material.name + "." + node.name;
        if (!standin::DescribeShaderCall(call, node.declaration.c_str(), name.c_str())) {
            return BadInput(node.where, "the shader call name \"" + name + "\" is taken");
        }
        // Recorded only once the call is complete, so a tag found in the map always belongs to a
        // shader that was laid out and named in full.
        made[node.name] = call;
        return true;
    }

    // The phrases are worded to follow "expected" in the messages of Element and Lay. A colour and
    // a vector also show the accepted shape.
    static const char* TypeWord(miParam_type type) {
        switch (type) {
            case miTYPE_BOOLEAN:
                return "a boolean";
            case miTYPE_INTEGER:
                return "an integer";
            case miTYPE_SCALAR:
                return "a scalar";
            case miTYPE_COLOR:
                return "a colour [r, g, b] or [r, g, b, a]";
            case miTYPE_VECTOR:
                return "a vector [x, y, z]";
            case miTYPE_SHADER:
                return "the name of another shader of the tree";
            default:
                return "a value of a type scene files cannot give";
        }
    }

    // One element of the declared type at `at` in the block.
    bool Element(const ParameterValue& v, miParam_type type, unsigned char* at,
                 const std::map<std::string, miTag>& made) {
        // The caller must provide room at `at` for the whole element: 16 bytes for a colour, 12
        // for a vector and 4 for the other types. Values are written with memcpy because the block
        // is plain bytes, with no object of the target type in it.
        const std::string expected = std::string("expected ") + TypeWord(type);
        switch (type) {
            case miTYPE_BOOLEAN: {
                if (v.kind != ParameterValue::Kind::kBoolean) return BadInput(v.where, expected);
                const int32_t word = v.boolean ? 1 : 0;
                std::memcpy(at, &word, 4);
                return true;
            }
            case miTYPE_INTEGER: {
                // The range is tested before the cast, because converting a double that does not
                // fit an int32_t is undefined. 2147483647 passes, 2147483648 is refused, and so is
                // 2.5, which differs from its floor.
                if (v.kind != ParameterValue::Kind::kNumber || v.number != std::floor(v.number) ||
                    v.number < std::numeric_limits<int32_t>::min() ||
                    v.number > std::numeric_limits<int32_t>::max()) {
                    return BadInput(v.where, expected + " that fits 32 bits");
                }
                const int32_t word = static_cast<int32_t>(v.number);
                std::memcpy(at, &word, 4);
                return true;
            }
            case miTYPE_SCALAR: {
                // A double such as 1e39 is beyond the largest float and is refused, so that it
                // does not reach a shader as infinity.
                if (v.kind != ParameterValue::Kind::kNumber ||
                    std::fabs(v.number) > std::numeric_limits<float>::max()) {
                    return BadInput(v.where, expected);
                }
                const float word = static_cast<float>(v.number);
                std::memcpy(at, &word, 4);
                return true;
            }
            case miTYPE_COLOR:
            case miTYPE_VECTOR: {
                // A colour may leave out its alpha, a vector needs exactly three numbers. The
                // colour [0.2, 0.4, 0.6] is written as 0.2, 0.4, 0.6, 1 because the last word is
                // preset to 1; for a vector just 12 bytes are copied and that word is not used.
                const size_t n = type == miTYPE_COLOR ? 4 : 3;
                const bool sized = v.kind == ParameterValue::Kind::kTuple &&
                                   (v.tuple.size() == 3 || (n == 4 && v.tuple.size() == 4));
                if (!sized) return BadInput(v.where, expected);
                float words[4] = {0, 0, 0, 1};
                for (size_t i = 0; i < v.tuple.size(); ++i) {
                    if (std::fabs(v.tuple[i]) > std::numeric_limits<float>::max())
                        return BadInput(v.where, expected);
                    words[i] = static_cast<float>(v.tuple[i]);
                }
                std::memcpy(at, words, n * 4);
                return true;
            }
            case miTYPE_SHADER: {
                if (v.kind != ParameterValue::Kind::kShader) return BadInput(v.where, expected);
                // MakeShader has already walked the same values and made each shader they name, so
                // the tag is expected to be here.
                const auto it = made.find(v.shader);
                if (it == made.end())
                    return BadInput(v.where, "unknown shader \"" + v.shader + "\"");
                std::memcpy(at, &it->second, 4);
                return true;
            }
            default:
                return BadInput(v.where, expected);
        }
    }

    bool Lay(const Material& material, const ShaderNode& node,
             const standin::ParsedShader& declared, const ShaderParameter& p,
             std::vector<unsigned char>& block, const std::map<std::string, miTag>& made) {
        (void)material;
        // Members of a struct are found by their dotted name, such as "slot0.mask".
        const standin::ParsedField field = standin::FindParsedField(declared, p.name.c_str());
        if (field.name == nullptr) {
            std::string names;
            // Lists what the scene could have written. Struct entries are skipped because they
            // take no value themselves; their members have entries of their own.
            for (size_t i = 0; i < declared.fieldCount; ++i) {
                if (declared.fields[i].type == standin::kTypeStruct) continue;
                names += (names.empty() ? "" : ", ") + std::string(declared.fields[i].name);
            }
            return BadInput(p.value.where, node.declaration + " has no parameter \"" + p.name +
                                               "\"; it has " + names);
        }
        if (field.type == standin::kTypeStruct) {
            return BadInput(p.value.where,
                            "\"" + p.name + "\" is a struct: give its members as an object");
        }
        if (field.isArray == 0) {
            return Element(p.value, field.type, block.data() + field.offset, made);
        }
        // An array: its elements go behind the block, the index word counts
        // elements from the field's first element to them.
        std::vector<const ParameterValue*> elements;
        // Holds wrapped copies when a list of plain numbers arrives as a tuple. For a colour or
        // vector field a tuple is a single element, not a list, so it is refused below.
        std::vector<ParameterValue> scalars;
        if (p.value.kind == ParameterValue::Kind::kArray) {
            for (const ParameterValue& e : p.value.elements) elements.push_back(&e);
        } else if (p.value.kind == ParameterValue::Kind::kTuple && field.type != miTYPE_COLOR &&
                   field.type != miTYPE_VECTOR) {
            for (double d : p.value.tuple) {
                ParameterValue e;
                e.kind = ParameterValue::Kind::kNumber;
                e.number = d;
                e.where = p.value.where;
                scalars.push_back(e);
            }
            // The pointers are taken in a second pass, after the vector has stopped growing,
            // because push_back may move the earlier elements.
            for (const ParameterValue& e : scalars) elements.push_back(&e);
        } else {
            return BadInput(p.value.where,
                            std::string("expected an array of ") + TypeWord(field.type));
        }
        // The index counts whole elements from `first`, so the array must start a multiple of
        // `size` behind it, at or after the block's end. With first 20, size 16 and end 104, the
        // distance 84 rounds up to 96, so start is 116 and index is 6. Element i then lies at
        // first + (index + i) * size.
        const size_t size = static_cast<size_t>(field.elementSize);
        const size_t first = static_cast<size_t>(field.elementOffset);
        const size_t end = block.size();
        const size_t start = first + (end - first + size - 1) / size * size;
        const size_t index = (start - first) / size;
        // The index must fit the 32-bit word that holds it, and the grown block may not exceed 1
        // MiB, which is 1048576 bytes.
        if (index > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
            start + elements.size() * size > (1u << 20)) {
            return BadInput(p.value.where,
                            "out of range: the array does not fit a parameter block");
        }
        // Growing may move the block, so addresses are formed from block.data() afresh at each use
        // below. An empty array adds no elements and is stored with a count of 0.
        block.resize(start + elements.size() * size);
        for (size_t i = 0; i < elements.size(); ++i) {
            if (!Element(*elements[i], field.type, block.data() + start + i * size, made))
                return false;
        }
        const int32_t words[2] = {static_cast<int32_t>(index),
                                  static_cast<int32_t>(elements.size())};
        std::memcpy(block.data() + field.offset, &words[0], 4);
        std::memcpy(block.data() + field.countOffset, &words[1], 4);
        return true;
    }

    // --- Host nodes, scatters and carriers

    bool Scatters() {
        // Nodes for surfaces are made on demand by SurfaceNode; a null slot means that none has
        // been made yet.
        surfaceNodes_.assign(scene_.sources.size(), nullptr);
        std::vector<bool> used(scene_.sources.size(), false);
        // Each pass of the loop adds one carrier here and, through UserDataSetup, one colouring.
        // Run reads both with the scatter's index, so a pass that added only one of them would
        // shift all later scatters.
        carriers_.reserve(scene_.scatters.size());
        for (const Scatter& scatter : scene_.scatters) {
            standin::ScatterDesc desc{};
            // Kept in a variable of its own because the description holds a pointer into it until
            // CreateScatter has returned.
            const std::wstring label = Wide(scatter.label);
            desc.number = scatter.number;
            desc.label = scatter.label.empty() ? nullptr : label.c_str();
            desc.count = scatter.count;
            desc.seed = scatter.seed;
            // The surface's node must exist before the scatter is created, since the description
            // refers to it.
            if (scatter.surface) {
                desc.surface = SurfaceNode(*scatter.surface);
                if (desc.surface == nullptr)
                    return Failed("the host refused a surface node: " +
                                  std::string(standin::LastHostError()));
            }
            desc.centerX = scatter.center[0];
            desc.centerY = scatter.center[1];
            desc.height = scatter.height;
            desc.width = scatter.width;
            desc.length = scatter.length;
            // The scene gives degrees and the plug-in's description takes radians: 90 becomes
            // about 1.5708.
            constexpr float kRadians = 3.14159265358979323846f / 180.0f;
            desc.rotationMin = scatter.rotationDegrees[0] * kRadians;
            desc.rotationMax = scatter.rotationDegrees[1] * kRadians;
            desc.scaleMin = scatter.scale[0];
            desc.scaleMax = scatter.scale[1];
            desc.align = scatter.alignToNormal ? 1 : 0;
            INode* node = standin::CreateScatter(desc);
            if (node == nullptr) return BadInput(scatter.where, standin::LastHostError());
            // One node per scatter and source: the library caches a source's
            // translation by its node, with the materials of the carrier that
            // asked first, and the filter reads the node's one number.
            for (const ScatterSource& entry : scatter.sources) {
                const Source& source = scene_.sources[entry.source];
                // Marks the source as standing in the host, so that the loop at the end does not
                // add another node for it.
                used[entry.source] = true;
                const std::wstring name = Wide(source.name);
                INode* sourceNode =
                    standin::CreateNode({0, 0, name.c_str(), objects_[entry.source]});
                if (sourceNode == nullptr ||
                    !standin::AddWeightedScatterSource(node, sourceNode, entry.weight)) {
                    return Failed("the host refused source \"" + source.name + "\" of " +
                                  scatter.where + ": " + standin::LastHostError());
                }
            }
            // A list takes precedence over a single material. The size tells the library how to
            // read the tag: above 0 it is an array indexed by face material ID, even with one
            // entry, and at 0 it is one material for all faces, as ReadCarrierMaterials shows.
            miTag material = 0;
            int32_t listSize = 0;
            if (!scatter.materialList.empty()) {
                std::vector<miTag> tags;
                for (size_t m : scatter.materialList) tags.push_back(materialTags_[m]);
                material = standin::CreateMaterialList(tags.data(), tags.size());
                listSize = static_cast<int32_t>(tags.size());
            } else if (scatter.material) {
                material = materialTags_[*scatter.material];
            }
            const miTag carrier = standin::CreateCarrierInstance(0, material, listSize);
            if (carrier == 0)
                return Failed("the renderer refused the carrier instance of " + scatter.where);
            // The node's handle is kept beside the carrier because Run passes it to the geometry
            // shader as its parameter.
            carriers_.push_back({carrier, node->GetHandle()});
            if (!UserDataSetup(scatter)) return false;
        }
        // Sources no scatter uses still stand in the host scene.
        for (size_t i = 0; i < scene_.sources.size(); ++i) {
            if (used[i] || surfaceNodes_[i] != nullptr) continue;
            const std::wstring name = Wide(scene_.sources[i].name);
            if (standin::CreateNode({0, 0, name.c_str(), objects_[i]}) == nullptr) {
                return Failed("the host refused node \"" + scene_.sources[i].name + "\"");
            }
        }
        return true;
    }

    // What the host's translator hands the renderer beside the scatters: each
    // visible source as an object of its own, at the time of the first frame built.
    bool VisibleSources() {
        // A frame given with the build overrides the scene's first frame, as it does in Run. The
        // product is formed in 64 bits: frame 25 at 160 ticks is time 4000.
        const int frame = options_.frame ? *options_.frame : scene_.settings.firstFrame;
        const auto t = static_cast<TimeValue>(int64_t{frame} * scene_.settings.ticksPerFrame);
        for (size_t i = 0; i < scene_.sources.size(); ++i) {
            const Source& source = scene_.sources[i];
            if (!source.visible) continue;
            std::string error;
            if (DrawHostObject(objects_[i], t, source.name, &error) == 0)
                return Failed("visible source \"" + source.name + "\": " + error);
            // Run subtracts this number from the renderer's instance total, so it must grow by one
            // for each source drawn.
            ++result_.stats.visibleSources;
        }
        return true;
    }

    bool PlaceCamera() {
        // A scene without a camera is valid, and the step then succeeds without setting one.
        if (!scene_.camera) return true;
        standin::SceneCamera camera{};
        for (int i = 0; i < 3; ++i) {
            camera.position[i] = scene_.camera->position[i];
            camera.target[i] = scene_.camera->target[i];
        }
        camera.fovDegrees = scene_.camera->fovDegrees;
        if (!standin::SetSceneCamera(&camera))
            return BadInput("camera",
                            "expected a finite position and target apart, and a field "
                            "of view above 0 and below 180 degrees");
        return true;
    }

    // Makes the node on first use and returns the same one afterwards, so scatters over one
    // surface share it. It is separate from the nodes made for the same source as a scattered
    // object. A refusal is returned as null for the caller to report.
    INode* SurfaceNode(size_t source) {
        if (surfaceNodes_[source] == nullptr) {
            const std::wstring name = Wide(scene_.sources[source].name);
            surfaceNodes_[source] = standin::CreateNode({0, 0, name.c_str(), objects_[source]});
        }
        return surfaceNodes_[source];
    }

    // --- Per-copy user data

    struct Colouring {
        // Points into the scene description. The pixels, width and height are set for images only;
        // otherwise the sizes stay 0, which DataOf tests before it reads a pixel.
        const UserData* data = nullptr;
        float minX = 0, minY = 0, sizeX = 1, sizeY = 1;  // the area's bounds in XY
        std::shared_ptr<const unsigned char> pixels;
        int width = 0, height = 0;
    };

    bool UserDataSetup(const Scatter& scatter) {
        Colouring c;
        c.data = &scatter.userData;
        // A scatter without user data still gets an entry, so that the list keeps the same order
        // and length as the scatters.
        if (!scatter.userData.enabled) {
            colourings_.push_back(std::move(c));
            return true;
        }
        if (scatter.surface) {
            if (!SurfaceBounds(*scatter.surface, c)) {
                return BadInput(scene_.sources[*scatter.surface].where,
                                "the surface has no extent in X and Y to map colours over");
            }
        } else {
            // The rectangle is given by its centre: centre 10 and width 4 start at 8 and reach to
            // 12.
            c.minX = scatter.center[0] - scatter.width / 2;
            c.minY = scatter.center[1] - scatter.length / 2;
            c.sizeX = scatter.width;
            c.sizeY = scatter.length;
        }
        if (scatter.userData.color == UserData::ColorKind::kImage) {
            const std::string path = scatter.userData.image.string();
            int channels = 0;
            // The final 3 asks for red, green and blue whatever the file holds, and DataOf relies
            // on three bytes per pixel. The file's own channel count is written to `channels` and
            // not used.
            unsigned char* pixels = stbi_load(path.c_str(), &c.width, &c.height, &channels, 3);
            if (pixels == nullptr) {
                return BadInput(scatter.userData.where + ".color.image",
                                std::string("cannot read the image: ") + stbi_failure_reason(),
                                path);
            }
            // The pixels must go back through stbi_image_free, so the shared pointer gets its own
            // deleter. It also lets the colouring be moved into the list without copying the
            // image.
            c.pixels.reset(pixels, [](const unsigned char* p) {
                stbi_image_free(const_cast<unsigned char*>(p));
            });
        }
        colourings_.push_back(std::move(c));
        return true;
    }

    bool SurfaceBounds(size_t source, Colouring& c) {
        Object* object = objects_[source];
        if (object == nullptr) return false;
        Object* converted = object->ConvertToType(0, triObjectClassID);
        if (converted == nullptr) return false;
        const Mesh& mesh = static_cast<TriObject*>(converted)->GetMesh();
        // The bounds start inside out, so the first vertex sets all four of them.
        float lo[2] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        float hi[2] = {-lo[0], -lo[1]};
        for (int v = 0; v < mesh.numVerts; ++v) {
            lo[0] = std::min(lo[0], mesh.verts[v].x);
            lo[1] = std::min(lo[1], mesh.verts[v].y);
            hi[0] = std::max(hi[0], mesh.verts[v].x);
            hi[1] = std::max(hi[1], mesh.verts[v].y);
        }
        // Read before the converted object is deleted, because the mesh lives inside that object.
        const bool any = mesh.numVerts > 0;
        if (converted != object) converted->DeleteThis();
        c.minX = lo[0];
        c.minY = lo[1];
        c.sizeX = hi[0] - lo[0];
        c.sizeY = hi[1] - lo[1];
        // The difference of two finite bounds can overflow: from -3e38 to 3e38 the size is
        // infinite, and the surface is refused. A size of 0 is accepted, and Fraction has an
        // answer for it.
        return any && std::isfinite(c.sizeX) && std::isfinite(c.sizeY);
    }

    // Tells how far a value lies across the area, held to 0 to 1: value 9 with lower edge 8 and
    // size 4 gives 0.25. The negated test sends a size of 0 and a NaN to the middle, so there is
    // no division by either.
    static float Fraction(float value, float lo, float size) {
        if (!(size > 0)) return 0.5f;
        return std::clamp((value - lo) / size, 0.0f, 1.0f);
    }

    // Interpolates between the two stops around t and needs them sorted by position. With black at
    // 0 and red at 0.5, t = 0.25 gives w = 0.5, a half red. Outside the stops the nearest end
    // colour holds, and an empty ramp is black.
    static std::array<float, 3> Ramp(const std::vector<RampStop>& stops, float t) {
        if (stops.empty()) return {0, 0, 0};
        if (t <= stops.front().position) return stops.front().color;
        for (size_t i = 1; i < stops.size(); ++i) {
            const RampStop& a = stops[i - 1];
            const RampStop& b = stops[i];
            // Two stops at one position make a hard step: exactly there the first one's colour is
            // returned, and just above it the blend starts from the second.
            if (t > b.position) continue;
            const float span = b.position - a.position;
            const float w = span > 0 ? (t - a.position) / span : 1.0f;
            return {a.color[0] + (b.color[0] - a.color[0]) * w,
                    a.color[1] + (b.color[1] - a.color[1]) * w,
                    a.color[2] + (b.color[2] - a.color[2]) * w};
        }
        return stops.back().color;
    }

    static InstanceColorData DataOf(const Colouring& c, int64_t copy, float x, float y) {
        const UserData& d = *c.data;
        // Zeroed first, so that any field not set below has a known value when the bytes are
        // attached to an instance.
        InstanceColorData data{};
        // Seed offsets wrap as the shader's 32-bit sum does.
        const uint32_t offset =
            static_cast<uint32_t>(d.seedOffsetBase) +
            static_cast<uint32_t>(d.seedOffsetStep) * static_cast<uint32_t>(copy);
        // Copies the bits, so a sum that wrapped past the signed range keeps its pattern. Base 10
        // and step 3 give copy 4 the offset 22.
        std::memcpy(&data.seedOffset, &offset, 4);
        const float u = Fraction(x, c.minX, c.sizeX), v = Fraction(y, c.minY, c.sizeY);
        std::array<float, 3> rgb{0, 0, 0};
        if (d.color == UserData::ColorKind::kRamp) {
            rgb = Ramp(d.ramp, d.rampAxis == 0 ? u : v);
        } else if (d.color == UserData::ColorKind::kImage && c.width > 0 && c.height > 0) {
            // The image lies over the area with its top row at the far (+Y) edge.
            const int px = std::min(static_cast<int>(u * static_cast<float>(c.width)), c.width - 1);
            // Rows are stored from the top, so v is turned round. With a height of 4, v = 1 gives
            // row 0; v = 0 gives 4, one past the last row, and is held to 3. The column is held in
            // the same way for u = 1.
            const int py =
                std::min(static_cast<int>((1.0f - v) * static_cast<float>(c.height)), c.height - 1);
            const unsigned char* p =
                c.pixels.get() +
                (static_cast<size_t>(py) * static_cast<size_t>(c.width) + static_cast<size_t>(px)) *
                    3;
            // The bytes are scaled linearly from 0 to 255 onto 0 to 1, with no gamma applied.
            rgb = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
        }
        data.red = rgb[0];
        data.green = rgb[1];
        data.blue = rgb[2];
        return data;
    }

    // "Intance <i>": i is the copy's place in the plug-in's array.
    static bool CopyIndex(const char* name, int64_t* index) {
        // Must match the instance names byte for byte, its spelling included. The size counts the
        // terminating zero, hence the subtraction of 1.
        static constexpr char kPrefix[] = "Intance ";
        if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
        const char* p = name + sizeof kPrefix - 1;
        // At least one digit has to follow, so the bare prefix is not taken for copy 0, and a sign
        // is refused.
        if (*p < '0' || *p > '9') return false;
        int64_t v = 0;
        // Stops once the value reaches 2^40, well before the multiplication could overflow 64
        // bits. A longer number leaves digits unread and fails the test for the end of the string.
        // The output is written in that case too, so callers must go by the return value.
        for (; *p >= '0' && *p <= '9' && v < (int64_t{1} << 40); ++p) v = v * 10 + (*p - '0');
        *index = v;
        return *p == '\0';
    }

    bool Attach(const Colouring& c, miTag group, const std::string& where) {
        // Without user data or without a result group there is nothing to attach, which counts as
        // success.
        if (!c.data->enabled || group == 0) return true;
        const standin::ResultGroupInfo info = standin::ResultGroupWithTag(group);
        // Attaching user data adds no instance to a group: its list stays put.
        constexpr size_t kRun = 64;
        standin::InstanceParts parts[kRun];
        for (size_t first = 0; first < info.instanceCount; first += kRun) {
            // The instances are read in runs that fit a fixed array: 150 of them are taken as 64,
            // 64 and 22.
            const size_t n = std::min(kRun, info.instanceCount - first);
            standin::InstancePartsWithTags(info.instances + first, n, parts, 0);
            for (size_t k = 0; k < n; ++k) {
                const standin::InstanceParts& instance = parts[k];
                // The copy's number is read from the instance's name and not from its place in the
                // group, because a group may hold fewer instances than the plug-in computed
                // copies.
                int64_t copy = 0;
                if (instance.tag == 0 || !CopyIndex(instance.name, &copy)) {
                    return Failed(where + ": instance " +
                                  std::to_string(info.instances[first + k]) +
                                  " is not named after its copy");
                }
                // Elements 12 to 14 of the matrix hold the position, as the last row does in
                // row-vector form; X and Y of it choose the colour.
                const float* at = &instance.localToGlobal[12];
                const InstanceColorData data = DataOf(c, copy, at[0], at[1]);
                if (standin::AttachUserData(instance.tag, &data, sizeof data) == 0)
                    return Failed(where + ": the renderer refused the user data of " +
                                  instance.name);
            }
        }
        return true;
    }

    // --- The renderer's calls of the geometry shader

    // The plug-in cannot say through its entry points that it ran out of
    // memory or could not sample a surface; answering no copies would pass
    // for an empty frame.
    bool PluginSucceeded(const std::string& where) {
        standin::StandinPluginFailure failure{};
        plugin_.failure(&failure);
        if (failure.kind == standin::kPluginFailureOutOfMemory) {
            std::string what = "the scatter plug-in ran out of memory";
            // Shows the size of the copy records, at 104 bytes each, in whole MiB: 10000000 copies
            // take 1040000000 bytes, and the shift by 20 makes that 991. The product is 64-bit, so
            // large counts do not overflow.
            if (failure.copies > 0)
                what += " for the frame's " + std::to_string(failure.copies) + " copies (" +
                        std::to_string(failure.copies * int64_t{sizeof(ScatterProxy)} >> 20) +
                        " MiB of copy records)";
            return Failed(where + ": " + what);
        }
        if (failure.kind == standin::kPluginFailureSurfaceArea) {
            // A negative scatter number becomes a huge index here and fails the bounds test, which
            // leads to the general message below.
            const size_t index = static_cast<size_t>(failure.scatter);
            if (index < scene_.scatters.size() && scene_.scatters[index].surface) {
                const Source& surface = scene_.sources[*scene_.scatters[index].surface];
                return BadInput(surface.where,
                                "the area of this surface is not finite (coordinates too large "
                                "to measure in single precision), so no copy can be placed on it");
            }
            return BadInput("", "a scatter's surface has an area that is not finite");
        }
        return true;
    }

    void Run() {
        int first = scene_.settings.firstFrame, last = scene_.settings.lastFrame;
        if (options_.frame) {
            first = last = *options_.frame;
            // The reader holds the scene's own frames to this; a frame given
            // with the build must keep the shader's 32-bit time as well.
            const int64_t ticks = int64_t{first} * scene_.settings.ticksPerFrame;
            // RenderTime forms the same product in 32 bits and would wrap without notice. At 160
            // ticks per frame, frame 13421772 gives 2147483520 and still fits; the next frame
            // gives 2147483680 and is refused.
            if (ticks > std::numeric_limits<int32_t>::max() ||
                ticks < std::numeric_limits<int32_t>::min()) {
                BadInput("", "frame " + std::to_string(first) + " at " +
                                 std::to_string(scene_.settings.ticksPerFrame) +
                                 " ticks per frame lies past the host's time range");
                return;
            }
        }
        // Used for progress alone: frames 0 to 9 with 3 scatters make 30 calls. It is at least 1
        // whenever the loop body divides by it.
        const int64_t total =
            (int64_t{last} - first + 1) * static_cast<int64_t>(scene_.scatters.size());
        int64_t done = 0;
        BuildStats& stats = result_.stats;
        // The counter has 64 bits so that it can step past a last frame equal to the largest int
        // and end the loop.
        for (int64_t frame = first; frame <= last; ++frame) {
            bool counted = false;
            for (size_t s = 0; s < scene_.scatters.size(); ++s) {
                const Scatter& scatter = scene_.scatters[s];
                ScatterRun run;
                run.node = std::to_string(scatter.number) +
                           (scatter.label.empty() ? "" : " " + scatter.label);
                run.frame = static_cast<int>(frame);
                // A fresh camera and state for each call, zeroed except for what is set here. The
                // library takes the render time from the camera's frame and the materials from the
                // instance; both structures are locals and live just long enough for the call.
                miCamera camera{};
                camera.frame = static_cast<int>(frame);
                miState state{};
                state.camera = &camera;
                state.instance = carriers_[s].carrier;
                // The shader's parameter block is this single 32-bit word, the handle of the
                // scatter's node.
                int32_t parameters = static_cast<int32_t>(carriers_[s].handle);
                miTag group = 0;
                const std::string where =
                    "scatter \"" + run.node + "\" at frame " + std::to_string(frame);
                const miBoolean answered = geometry_(&group, &state, &parameters);
                // Asked before the shader's own answer is looked at, so that a reason from the
                // plug-in is reported instead of the bare "returned 0".
                if (!PluginSucceeded(where)) return;
                if (answered == 0) {
                    Failed(where + ": FernfallMental returned 0");
                    return;
                }
                run.resultGroup = group;
                run.instances =
                    static_cast<int64_t>(standin::ResultGroupWithTag(group).instanceCount);
                // The count has to be read before the copies are released below. It is added once
                // per frame, while the kept copies are summed over all scatters, each of which
                // keeps its own part.
                if (!counted) {
                    // Every call of a frame has the plug-in compute the same copies.
                    stats.copies += std::max(plugin_.getScatterProxyCount(), 0);
                    counted = true;
                }
                stats.keptCopies += run.instances;
                // Nothing reads the copies once the call has returned, and
                // the next call computes them anew: the plug-in would hold
                // its 104 bytes per copy through every later stage.
                if (plugin_.freeScatterProxy != nullptr) plugin_.freeScatterProxy();
                // Works from the renderer's instances alone, so it may come after the plug-in's
                // copies have been released.
                if (!Attach(colourings_[s], group, where)) return;
                result_.runs.push_back(std::move(run));
                ++done;
                if (options_.progress)
                    options_.progress(static_cast<double>(done) / static_cast<double>(total));
            }
        }
        // Each source that the cache lacks is translated and then added once, so the lookups that
        // led to no addition are the hits: 100 lookups and 3 additions make 97 hits.
        const int64_t translated = plugin_.callCount(standin::kAddObjectMeshSample);
        stats.sourcesTranslated = translated;
        stats.cacheHits = plugin_.callCount(standin::kGetObjectMeshSample) - translated;
        // The visible sources were drawn as instances of their own and are taken out, which leaves
        // those that the scatters made.
        stats.instances = static_cast<int64_t>(standin::InstanceCount()) - stats.visibleSources;
        // Sums over stored objects, not over their instances, so a source shown by a thousand
        // copies counts once. The scattered meshes arrive as polygons of three corners, so
        // polygons and triangles agree for them.
        for (size_t i = 0; i < standin::ObjectCount(); ++i) {
            stats.triangles += static_cast<int64_t>(standin::ObjectAt(i).polygonCount);
        }
    }

    struct Carrier {
        // What Run needs to call the shader for one scatter: the instance whose materials the
        // translated sources take, and the handle of the scatter's node.
        miTag carrier;
        ULONG handle;
    };

    const Scene& scene_;
    const BuildOptions& options_;
    BuildResult& result_;
    platform::ModuleHandle renderer_ = nullptr;
    GeometryShader geometry_ = nullptr;
    standin::StandinPluginApi plugin_{};
    // Plain pointers to objects obtained from the host; the builder deletes none of these when it
    // ends.
    std::vector<Object*> objects_;
    std::vector<miTag> materialTags_;
    std::vector<INode*> surfaceNodes_;
    std::vector<Carrier> carriers_;
    std::vector<Colouring> colourings_;
};

}  // namespace

// Failures of the steps come back in the result's status. Running out of memory is turned into
// such a failure too, while any other exception passes through to the caller.
BuildResult BuildScene(const Scene& scene, const BuildOptions& options) {
    BuildResult result;
    try {
        Builder builder(scene, options, result);
        builder.Build();
    } catch (const std::bad_alloc&) {
        // Starts over with an empty result, so the runs and counts of a half-finished build are
        // not mistaken for an outcome. The builder has already been destroyed at this point, so
        // nothing refers to the old contents.
        result = BuildResult{};
        result.status = BuildStatus::kFailed;
        result.failure = "out of memory while building the scene";
    }
    return result;
}

// Null until a build has loaded the library. The handle is what ResolveShader takes as its second
// argument.
void* LoadedLibraryModule() { return gLibrary; }

// Returns null for a name it does not know, for a null name, and for a library shader when there
// is no module or the export is absent. The two built-in shaders are answered before the module is
// looked at, so they work without one.
TextureShaderFunction ResolveShader(const char* declaration, void* libraryModule) {
    if (declaration == nullptr) return nullptr;
    const std::string_view name(declaration);
    if (name == "standin_constant") return standin::ConstantColorShader();
    if (name == "standin_checker") return standin::CheckerShader();
    if (libraryModule == nullptr) return nullptr;
    if (name == "FernfallTexture" || name == "FernfallMask") {
        // The export itself is not returned, since its result type differs from the call table's.
        // It is stored for its trampoline, and the trampoline is returned. There is one slot per
        // export, so resolving against another module redirects the calls already made through
        // that trampoline.
        auto function = reinterpret_cast<LibraryTextureShader>(
            platform::FindExport(libraryModule, declaration));
        if (function == nullptr) return nullptr;
        if (name == "FernfallTexture") {
            gLibraryTexture.store(function, std::memory_order_relaxed);
            return CallLibraryTexture;
        }
        gLibraryMask.store(function, std::memory_order_relaxed);
        return CallLibraryMask;
    }
    return nullptr;
}

}  // namespace fernfall::scene
