/*
 * Turns the JSON text of a scene into a Scene, or into a SceneError that says where the text is
 * wrong and what was expected there. The text is first checked for its encoding and nesting depth,
 * then parsed while a callback watches for duplicate keys, and the resulting tree is walked by
 * Reader. Reader's sections depend on their order: settings supply the search folders that sources
 * and images use, and scatters name sources and materials that must already be numbered. A failed
 * check records the error and answers false, which the callers pass straight up. The caller's
 * Scene is assigned after the whole read has succeeded, so a failure leaves it as it was.
 */
#include "scene/SceneReader.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

namespace fernfall::scene {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Bounds that keep a mistyped number from asking the host for a mesh or a
// table no machine holds.
constexpr int kMaxSegments = 4096;
// Caps the entries of a shader parameter's array, and the stops of a colour ramp.
constexpr size_t kMaxArrayElements = 4096;
// Counts struct levels below `parameters`: the eighth nested object is still read, the ninth is
// refused.
constexpr int kMaxStructDepth = 8;
// The limit TooDeep applies to the raw text, ahead of the parser.
constexpr size_t kMaxNesting = 256;

// Words for the "found ..." half of a message. A literal 3 reads as "an integer" and 3.0 as "a
// number", because the parser stores them as different types.
const char* TypeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a number";
        default:
            return "something else";
    }
}

// Builds the JSON path shown in errors: "sources" and "rock" give "sources.rock". An empty path is
// the root and adds no leading dot.
std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}
// The array form of a path: "scatters" and 2 give "scatters[2]", counted from 0.
std::string Index(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Walks a parsed tree and fills a Scene. It keeps references to the caller's Scene and SceneError,
// which must outlive it. Read resets the Scene but not the two name indexes, so a Reader serves
// for one read.
class Reader {
public:
    Reader(const fs::path& file, Scene* scene, SceneError* error)
        : file_(file), scene_(*scene), error_(*error) {
        // The scene's folder is made absolute once, here, as the base for relative paths in the
        // scene. Text without a file name is treated as if it were a scene.json in the current
        // directory. If the system can't give an absolute path, the path is used as it was handed
        // in.
        std::error_code ec;
        fs::path absolute =
            file.empty() ? fs::current_path(ec) / "scene.json" : fs::absolute(file, ec);
        if (ec) absolute = file;
        folder_ = absolute.lexically_normal().parent_path();
    }

    // Starts from a fresh SceneError so that nothing from an earlier one stays in it, and answers
    // false so that a check can end with `return Fail(...)`. Errors found in the tree carry a JSON
    // path; the parse errors further down carry a line and column instead.
    bool Fail(const std::string& path, const std::string& message) {
        error_ = SceneError{};
        error_.file = file_.string();
        error_.path = path;
        error_.message = message;
        return false;
    }

    bool Read(const Json& root) {
        scene_ = Scene{};
        scene_.file = file_;
        if (!root.is_object())
            return Fail("", std::string("expected an object, found ") + TypeName(root));
        // Comes before the tests for missing sections, so a misspelt "scater" is reported as an
        // unknown key rather than as a missing "scatters".
        if (!Keys(root, "", {"settings", "sources", "materials", "scatters", "camera"}))
            return false;
        // Settings go first because ExistingFile looks through the search folders they list, and
        // sources and ramp images are found with it.
        if (root.contains("settings") && !Settings(root["settings"], "settings")) return false;
        if (!root.contains("sources"))
            return Fail("sources", "missing: the scene needs its sources");
        if (!Sources(root["sources"], "sources")) return false;
        if (root.contains("materials") && !Materials(root["materials"], "materials")) return false;
        if (!root.contains("scatters"))
            return Fail("scatters", "missing: the scene needs its scatters");
        // Scatters refer to sources and materials by name. SourceName and MaterialName look these
        // up in indexes the earlier sections filled, so this call can't move above them.
        if (!Scatters(root["scatters"], "scatters")) return false;
        // A scatter's surface is drawn and its sources are not, unless the scene says otherwise.
        for (Source& source : scene_.sources)
            source.visible = source.visibleAsWritten.value_or(false);
        // Waits until the scatters are all read, since any of them may use a source as its
        // surface. The test asks whether `visible` was written, not what it says: a surface with a
        // written false stays hidden.
        for (const Scatter& scatter : scene_.scatters)
            if (scatter.surface && !scene_.sources[*scatter.surface].visibleAsWritten)
                scene_.sources[*scatter.surface].visible = true;
        if (root.contains("camera")) {
            // Creates the camera first so that CameraOf can fill it in place; a field the scene
            // leaves out keeps its default. Without a "camera" key the optional stays empty.
            scene_.camera.emplace();
            if (!CameraOf(root["camera"], "camera", *scene_.camera)) return false;
        }
        return true;
    }

private:
    // --- Values

    bool Keys(const Json& j, const std::string& path, std::initializer_list<const char*> known) {
        // Expects an object, because asking an array's iterator for its key throws; callers test
        // the type beforehand. The first key not in the list fails, and the message lists the
        // known ones.
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool found = false;
            for (const char* k : known) found = found || it.key() == k;
            if (found) continue;
            std::string list;
            for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            return Fail(Join(path, it.key()), "unknown key; expected one of: " + list);
        }
        return true;
    }

    bool Object(const Json& j, const std::string& path) {
        if (j.is_object()) return true;
        return Fail(path, std::string("expected an object, found ") + TypeName(j));
    }

    // Both bounds belong to the range, so a caller that wants "above 0" passes 0 and tests for it
    // afterwards. `range` is just the wording of the message and has to be kept in step with `lo`
    // and `hi` by hand.
    bool Number(const Json& j, const std::string& path, double lo, double hi, double* out,
                const char* range) {
        if (!j.is_number())
            return Fail(path, std::string("expected a number, found ") + TypeName(j));
        const double v = j.get<double>();
        if (!std::isfinite(v) || v < lo || v > hi) {
            return Fail(path, "out of range: expected " + std::string(range));
        }
        *out = v;
        return true;
    }

    // The upper bound is the largest float, which keeps the casts below in range. `out` is written
    // once both tests have passed.
    bool Positive(const Json& j, const std::string& path, float* out) {
        double v = 0;
        if (!Number(j, path, 0, std::numeric_limits<float>::max(), &v, "a number above 0"))
            return false;
        // The host holds it as a float: a double below the smallest float
        // would arrive as 0.
        if (!(static_cast<float>(v) > 0))
            return Fail(path, "out of range: expected a number above 0");
        *out = static_cast<float>(v);
        return true;
    }

    // Bounds the value to what a float can hold, so that the cast can't overflow. A number too
    // small for a float is accepted and becomes 0.
    bool Finite(const Json& j, const std::string& path, float* out) {
        double v = 0;
        const double big = std::numeric_limits<float>::max();
        if (!Number(j, path, -big, big, &v, "a finite number")) return false;
        *out = static_cast<float>(v);
        return true;
    }

    bool Integer(const Json& j, const std::string& path, int64_t lo, int64_t hi, int64_t* out) {
        const std::string range =
            "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
        // A number written with a point or exponent is accepted when it is whole: 2.0 and 2e0 read
        // as 2, while 2.5 is refused and quoted in the message as the file's number.
        if (j.is_number_float()) {
            const double d = j.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(lo) &&
                d <= static_cast<double>(hi)) {
                *out = static_cast<int64_t>(d);
                return true;
            }
            return Fail(path, "expected " + range + ", found " + j.dump());
        }
        if (j.is_number_unsigned()) {
            const uint64_t u = j.get<uint64_t>();
            if (u > static_cast<uint64_t>(hi)) return Fail(path, "out of range: expected " + range);
            *out = static_cast<int64_t>(u);
            return true;
        }
        if (!j.is_number_integer()) {
            return Fail(path, "expected " + range + ", found " + TypeName(j));
        }
        const int64_t v = j.get<int64_t>();
        if (v < lo || v > hi) return Fail(path, "out of range: expected " + range);
        *out = v;
        return true;
    }

    // The cast has no check of its own: `lo` and `hi` must both fit 32 bits.
    bool Int32(const Json& j, const std::string& path, int64_t lo, int64_t hi, int32_t* out) {
        int64_t v = 0;
        if (!Integer(j, path, lo, hi, &v)) return false;
        *out = static_cast<int32_t>(v);
        return true;
    }

    bool Boolean(const Json& j, const std::string& path, bool* out) {
        if (!j.is_boolean())
            return Fail(path, std::string("expected true or false, found ") + TypeName(j));
        *out = j.get<bool>();
        return true;
    }

    // An empty string is refused here, so callers may look at the first character without a test.
    // `out` is filled before the last two checks and may hold refused text after a failure, which
    // callers leave unused.
    bool String(const Json& j, const std::string& path, std::string* out) {
        if (!j.is_string())
            return Fail(path, std::string("expected a string, found ") + TypeName(j));
        *out = j.get<std::string>();
        if (out->empty()) return Fail(path, "expected a non-empty string");
        // JSON can spell a NUL as an escape. A C string made from such text would end at that
        // point, and a name or path would be cut short without notice.
        if (out->find('\0') != std::string::npos)
            return Fail(path, "a string holds a NUL character");
        return true;
    }

    // Takes exactly N numbers, each within a float's range. The elements are written as they are
    // read, so a failure at the third leaves the first two changed. An error in an element points
    // at its index, as in "camera.position[1]".
    template <size_t N>
    bool Floats(const Json& j, const std::string& path, std::array<float, N>* out) {
        if (!j.is_array() || j.size() != N) {
            return Fail(path,
                        "expected an array of " + std::to_string(N) + " numbers, found " +
                            (j.is_array() ? std::to_string(j.size()) + " entries" : TypeName(j)));
        }
        for (size_t i = 0; i < N; ++i) {
            if (!Finite(j[i], Index(path, i), &(*out)[i])) return false;
        }
        return true;
    }

    // A colour: three components; a fourth (alpha) is allowed and left out.
    bool Color(const Json& j, const std::string& path, std::array<float, 3>* out) {
        if (!j.is_array() || (j.size() != 3 && j.size() != 4)) {
            return Fail(path,
                        std::string("expected a colour [r, g, b], found ") +
                            (j.is_array() ? std::to_string(j.size()) + " entries" : TypeName(j)));
        }
        // The fourth entry is checked like the others although it isn't stored, so [1, 0, 0, "x"]
        // fails at index 3 instead of passing unnoticed.
        for (size_t i = 0; i < j.size(); ++i) {
            float v = 0;
            if (!Finite(j[i], Index(path, i), &v)) return false;
            if (i < 3) (*out)[i] = v;
        }
        return true;
    }

    // A file named by the scene: relative paths are looked for in the scene's
    // folder, then in the search folders, as the host resolves them.
    bool ExistingFile(const Json& j, const std::string& path, fs::path* out) {
        // On success `out` is the normalized path of a regular file. The queries take an error
        // code, so a path that can't be examined counts as not found rather than throwing.
        std::string text;
        if (!String(j, path, &text)) return false;
        const fs::path given(text);
        std::error_code ec;
        auto isFile = [&](const fs::path& p) { return fs::is_regular_file(p, ec); };
        bool folder = false;  // some candidate is one: say so rather than "no such file"
        auto isFolder = [&](const fs::path& p) {
            // Once true, `folder` stays true: the `||` skips later queries, so a miss in the next
            // search folder can't clear it.
            return folder = folder || fs::is_directory(p, ec);
        };
        if (given.is_absolute()) {
            if (isFile(given)) {
                *out = given.lexically_normal();
                return true;
            }
            if (isFolder(given)) return Fail(path, text + " is a folder; expected a file");
            return Fail(path, "no such file: " + text);
        }
        // The scene's own folder comes first and the search folders follow in their listed order.
        // The first regular file wins, so a texture beside the scene hides one of the same name in
        // a search folder.
        std::vector<fs::path> folders{folder_};
        folders.insert(folders.end(), scene_.settings.searchFolders.begin(),
                       scene_.settings.searchFolders.end());
        for (const fs::path& folder : folders) {
            const fs::path candidate = (folder / given).lexically_normal();
            if (isFile(candidate)) {
                *out = candidate;
                return true;
            }
            // Finding a folder doesn't end the search, since a later search folder may hold a file
            // of that name. It just changes the message given when nothing is found.
            isFolder(candidate);
        }
        if (folder) return Fail(path, text + " is a folder; expected a file");
        return Fail(path,
                    "no such file: " + text + " (looked in " + folder_.string() +
                        (scene_.settings.searchFolders.empty() ? "" : " and the search folders") +
                        ")");
    }

    // --- Sections

    bool Settings(const Json& j, const std::string& path) {
        if (!Object(j, path)) return false;
        if (!Keys(j, path, {"ticksPerFrame", "frame", "metresPerUnit", "searchFolders"}))
            return false;
        auto& s = scene_.settings;
        // The products checked further down stay well inside 64 bits with this upper limit: 2^31
        // frames times 2^20 ticks is 2^51.
        if (j.contains("ticksPerFrame") &&
            !Int32(j["ticksPerFrame"], Join(path, "ticksPerFrame"), 1, 1 << 20, &s.ticksPerFrame)) {
            return false;
        }
        if (j.contains("frame") && !Frames(j["frame"], Join(path, "frame"))) return false;
        // The host's time is ticks per frame times the frame, a 32-bit number.
        const int64_t limit = std::numeric_limits<int32_t>::max();
        // Runs whether or not "frame" was written, because a large ticksPerFrame can push the
        // default frames out of range too. The two ends suffice, as no frame between them is
        // further from 0. The product is taken in 64 bits: at 160 ticks, frame 13421772 gives
        // 2147483520 and passes, while 13421773 gives 2147483680 and fails.
        for (int64_t f : {int64_t{s.firstFrame}, int64_t{s.lastFrame}}) {
            if (std::llabs(f * s.ticksPerFrame) > limit) {
                return Fail(Join(path, "frame"),
                            "out of range: frame " + std::to_string(f) + " at " +
                                std::to_string(s.ticksPerFrame) +
                                " ticks per frame lies past the host's time range");
            }
        }
        if (j.contains("metresPerUnit")) {
            const std::string p = Join(path, "metresPerUnit");
            double v = 0;
            if (!Number(j["metresPerUnit"], p, 0, 1e12, &v, "metres per unit above 0"))
                return false;
            // Number lets its lower bound through, so 0 has to be refused separately.
            if (!(v > 0)) return Fail(p, "out of range: expected metres per unit above 0");
            s.metresPerUnit = v;
        }
        if (j.contains("searchFolders")) {
            const Json& list = j["searchFolders"];
            const std::string p = Join(path, "searchFolders");
            if (!list.is_array())
                return Fail(p,
                            std::string("expected an array of folders, found ") + TypeName(list));
            for (size_t i = 0; i < list.size(); ++i) {
                std::string text;
                if (!String(list[i], Index(p, i), &text)) return false;
                fs::path folder(text);
                // A relative search folder is relative to the scene's folder, not to the directory
                // the program runs in, so the scene reads the same from wherever it is started.
                if (folder.is_relative()) folder = folder_ / folder;
                folder = folder.lexically_normal();
                std::error_code ec;
                // A missing folder is an error at once; otherwise it would show up later as a file
                // that can't be found.
                if (!fs::is_directory(folder, ec))
                    return Fail(Index(p, i), "no such folder: " + text);
                s.searchFolders.push_back(folder);
            }
        }
        return true;
    }

    // A glTF file is +Y up by its format; others say nothing, and the scene
    // says which of their axes is up.
    bool UpOf(const Json& j, const std::string& path, Source& source) {
        // Needs source.file, whose extension decides whether "up" may be given, so ExistingFile
        // must have run. Without the key, upY keeps its default.
        if (!j.contains("up")) return true;
        const std::string p = Join(path, "up");
        std::string up;
        if (!String(j["up"], p, &up)) return false;
        if (up != "z" && up != "y") return Fail(p, "expected \"z\" or \"y\", found \"" + up + "\"");
        std::string extension = source.file.extension().string();
        // Lower-cases the extension so that "Tree.GLB" is recognized as glTF. The cast to unsigned
        // char is needed because tolower is undefined for negative values, which a plain char can
        // hold for bytes above 127.
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension == ".gltf" || extension == ".glb") {
            return Fail(p, "a glTF file is +Y up by its format and is read so; leave up out");
        }
        source.upY = up == "y";
        return true;
    }

    bool PlacementOf(const Json& j, const std::string& path, Source& source) {
        // "scale" has two forms: 2 becomes {2, 2, 2}, and [1, 1, 3] is taken per axis. An array's
        // entries are tested after their conversion to float, so one that rounds to 0 is refused
        // too.
        if (j.contains("scale")) {
            const std::string p = Join(path, "scale");
            if (j["scale"].is_number()) {
                float v = 0;
                if (!Positive(j["scale"], p, &v)) return false;
                source.placementScale = {v, v, v};
            } else {
                if (!j["scale"].is_array()) {
                    return Fail(p, std::string("expected a number or [x, y, z] above 0, found ") +
                                       TypeName(j["scale"]));
                }
                if (!Floats<3>(j["scale"], p, &source.placementScale)) return false;
                for (size_t i = 0; i < 3; ++i) {
                    if (!(source.placementScale[i] > 0))
                        return Fail(Index(p, i), "out of range: expected a scale above 0");
                }
            }
        }
        if (j.contains("rotate") &&
            !Floats<3>(j["rotate"], Join(path, "rotate"), &source.rotateDegrees))
            return false;
        if (j.contains("offset") && !Floats<3>(j["offset"], Join(path, "offset"), &source.offset))
            return false;
        // Records that the scene wrote a placement, not that it changes something: an offset of
        // [0, 0, 0] still sets it.
        source.placed = j.contains("scale") || j.contains("rotate") || j.contains("offset");
        return true;
    }

    // Accepts a number for a single frame or a string such as "-5..10" for a range, and writes
    // straight into the settings. A single frame is stored as a range with equal ends. A string
    // holding one number without dots is refused.
    bool Frames(const Json& j, const std::string& path) {
        auto& s = scene_.settings;
        const int64_t lo = std::numeric_limits<int32_t>::min(),
                      hi = std::numeric_limits<int32_t>::max();
        if (j.is_number()) {
            if (!Int32(j, path, lo, hi, &s.firstFrame)) return false;
            s.lastFrame = s.firstFrame;
            return true;
        }
        if (!j.is_string()) {
            return Fail(path,
                        std::string("expected a frame number or a range \"first..last\", found ") +
                            TypeName(j));
        }
        const std::string text = j.get<std::string>();
        // Splits at the first pair of dots. "1...3" therefore leaves ".3" as its second half,
        // which the parser below refuses.
        const size_t dots = text.find("..");
        auto parse = [&](const std::string& part, int32_t* out) {
            // Twelve characters leave room for a sign and the ten digits of a 32-bit number, and
            // keep `v` far below the limit of 64 bits while it grows. The range itself is tested
            // after the sign has been applied, so -2147483648 is accepted.
            if (part.empty() || part.size() > 12) return false;
            size_t i = part[0] == '-' ? 1 : 0;
            // A lone "-" has no digits and would otherwise read as 0.
            if (i == part.size()) return false;
            int64_t v = 0;
            for (; i < part.size(); ++i) {
                if (part[i] < '0' || part[i] > '9') return false;
                v = v * 10 + (part[i] - '0');
            }
            if (part[0] == '-') v = -v;
            if (v < lo || v > hi) return false;
            *out = static_cast<int32_t>(v);
            return true;
        };
        // The order of these tests matters: without dots, `dots + 2` would wrap around, so substr
        // must not be reached in that case.
        if (dots == std::string::npos || !parse(text.substr(0, dots), &s.firstFrame) ||
            !parse(text.substr(dots + 2), &s.lastFrame)) {
            return Fail(
                path, "expected a frame number or a range \"first..last\", found \"" + text + "\"");
        }
        // Equal ends are allowed; "5..5" is the single frame 5.
        if (s.firstFrame > s.lastFrame) {
            return Fail(path, "out of range: the range's first frame comes after its last");
        }
        return true;
    }

    // Reads the sources in the order the file gives them, which the ordered JSON type keeps. A
    // source's position in scene_.sources is the number scatters hold for it, so entries must not
    // be reordered or removed later.
    bool Sources(const Json& j, const std::string& path) {
        if (!Object(j, path)) return false;
        if (j.empty()) return Fail(path, "expected at least one source");
        for (auto it = j.begin(); it != j.end(); ++it) {
            Source source;
            source.name = it.key();
            source.where = Join(path, it.key());
            if (source.name.empty()) return Fail(source.where, "a source needs a non-empty name");
            // `visible` belongs to every kind: taken off before the kind's own keys are checked.
            Json body = it.value();
            // `body` is a copy, so taking the key off leaves the parsed tree unchanged and saves
            // the key lists in SourceOf from repeating it. When the key is absent,
            // visibleAsWritten stays empty, which Read treats differently from a written false.
            if (body.is_object() && body.contains("visible")) {
                bool visible = false;
                if (!Boolean(body["visible"], Join(source.where, "visible"), &visible))
                    return false;
                source.visibleAsWritten = visible;
                body.erase("visible");
            }
            if (!SourceOf(body, source)) return false;
            // Has to follow SourceOf, which sets the kind. Comparing the optional with true is
            // false when nothing was written, so a light with no `visible` or with false passes.
            if (source.visibleAsWritten == true &&
                (source.kind == SourceKind::kNonConverting || source.kind == SourceKind::kProxy)) {
                return Fail(Join(source.where, "visible"),
                            "a " +
                                std::string(source.kind == SourceKind::kProxy
                                                ? "proxy source's geometry is the renderer's "
                                                  "to read from its file"
                                                : source.objectKind + " has no surface") +
                                "; expected false, or a mesh, sphere, box or plane source");
            }
            // The size before the push is the index the source is about to get: 0 for the first, 1
            // for the second. The entry is made before the move, which may leave source.name
            // empty.
            sourceIndex_[source.name] = scene_.sources.size();
            scene_.sources.push_back(std::move(source));
        }
        return true;
    }

    // Reads the keys that belong to the source's kind. Each kind has its own list of known keys,
    // so a "radius" on a box is reported as unknown instead of being ignored.
    bool SourceOf(const Json& j, Source& source) {
        const std::string& path = source.where;
        if (!Object(j, path)) return false;
        if (!j.contains("kind")) {
            return Fail(Join(path, "kind"),
                        "missing: expected one of mesh, sphere, box, plane, proxy, light, helper");
        }
        std::string kind;
        if (!String(j["kind"], Join(path, "kind"), &kind)) return false;
        // Defined after the kind has been read, because its message names the kind, as in "a
        // sphere source needs it".
        auto required = [&](const char* key) {
            if (j.contains(key)) return true;
            return Fail(Join(path, key), "missing: a " + kind + " source needs it");
        };
        if (kind == "mesh") {
            source.kind = SourceKind::kMesh;
            if (!Keys(j, path,
                      {"kind", "file", "planarChannel2", "up", "scale", "rotate", "offset"}) ||
                !required("file"))
                return false;
            // The file is resolved before UpOf is called below, which looks at its extension.
            if (!ExistingFile(j["file"], Join(path, "file"), &source.file)) return false;
            if (j.contains("planarChannel2") &&
                !Boolean(j["planarChannel2"], Join(path, "planarChannel2"),
                         &source.planarChannel2)) {
                return false;
            }
            return UpOf(j, path, source) && PlacementOf(j, path, source);
        }
        if (kind == "sphere" || kind == "box" || kind == "plane") {
            source.kind = SourceKind::kProcedural;
            // The three shapes share the placement keys, so these are read once here. The key
            // lists below must still name them, or Keys would refuse what has just been read.
            if (!PlacementOf(j, path, source)) return false;
            if (kind == "sphere") {
                source.shape = ProceduralKind::kSphere;
                if (!Keys(j, path, {"kind", "radius", "segments", "scale", "rotate", "offset"}) ||
                    !required("radius"))
                    return false;
                if (!Positive(j["radius"], Join(path, "radius"), &source.size[0])) return false;
                // A sphere has one radius, repeated over the three sizes.
                source.size[1] = source.size[2] = source.size[0];
                // The default goes in first and Int32 overwrites it when the scene gives
                // "segments".
                source.segments = 12;
                return !j.contains("segments") || Int32(j["segments"], Join(path, "segments"), 3,
                                                        kMaxSegments, &source.segments);
            }
            if (kind == "box") {
                source.shape = ProceduralKind::kBox;
                if (!Keys(j, path, {"kind", "size", "scale", "rotate", "offset"}) ||
                    !required("size"))
                    return false;
                // The box's three sizes are tested after conversion to float, so a size that
                // rounds to 0 is refused with its index.
                if (!Floats<3>(j["size"], Join(path, "size"), &source.size)) return false;
                for (size_t i = 0; i < 3; ++i) {
                    if (!(source.size[i] > 0))
                        return Fail(Index(Join(path, "size"), i),
                                    "out of range: expected a number above 0");
                }
                return true;
            }
            source.shape = ProceduralKind::kPlane;
            if (!Keys(j, path, {"kind", "size", "segments", "scale", "rotate", "offset"}) ||
                !required("size"))
                return false;
            // A plane has two sizes, read into an array of their own so that a third entry is
            // refused. [4, 2] is then stored as {4, 2, 0}.
            std::array<float, 2> size{};
            if (!Floats<2>(j["size"], Join(path, "size"), &size)) return false;
            for (size_t i = 0; i < 2; ++i) {
                if (!(size[i] > 0))
                    return Fail(Index(Join(path, "size"), i),
                                "out of range: expected a number above 0");
            }
            source.size = {size[0], size[1], 0};
            // A plane starts from a single segment, where the sphere starts from 12.
            source.segments = 1;
            return !j.contains("segments") ||
                   Int32(j["segments"], Join(path, "segments"), 1, kMaxSegments, &source.segments);
        }
        if (kind == "proxy") {
            source.kind = SourceKind::kProxy;
            if (!Keys(j, path, {"kind", "file", "scale"}) || !required("file")) return false;
            if (!ExistingFile(j["file"], Join(path, "file"), &source.file)) return false;
            // The resolved path is in source.file; this keeps the text exactly as the scene gave
            // it. Reading it as a string can't fail here, because ExistingFile has already checked
            // its type.
            source.fileAsWritten = j["file"].get<std::string>();
            return !j.contains("scale") ||
                   Positive(j["scale"], Join(path, "scale"), &source.proxyScale);
        }
        if (kind == "light" || kind == "helper") {
            source.kind = SourceKind::kNonConverting;
            // Lights and helpers share one kind, and the word is kept to tell them apart. Sources
            // uses it in its message about sources without a surface.
            source.objectKind = kind;
            return Keys(j, path, {"kind"});
        }
        return Fail(Join(path, "kind"),
                    "unknown kind \"" + kind +
                        "\"; expected one of mesh, sphere, box, plane, proxy, light, helper");
    }

    // Works like Sources: the index entry is made before the push and the move, and gives the
    // position that scatters store. An empty object passes, since a scene may do without
    // materials.
    bool Materials(const Json& j, const std::string& path) {
        if (!Object(j, path)) return false;
        for (auto it = j.begin(); it != j.end(); ++it) {
            Material material;
            material.name = it.key();
            material.where = Join(path, it.key());
            if (material.name.empty())
                return Fail(material.where, "a material needs a non-empty name");
            if (!MaterialOf(it.value(), material)) return false;
            materialIndex_[material.name] = scene_.materials.size();
            scene_.materials.push_back(std::move(material));
        }
        return true;
    }

    // Works in three passes: read the shaders, check that the root and the references name shaders
    // of this tree, then look for loops. References can't be checked while reading, because a
    // shader may name one that is written after it.
    bool MaterialOf(const Json& j, Material& material) {
        const std::string& path = material.where;
        if (!Object(j, path) || !Keys(j, path, {"shader", "shaders"})) return false;
        if (!j.contains("shaders"))
            return Fail(Join(path, "shaders"), "missing: a material needs its shader tree");
        if (!j.contains("shader"))
            return Fail(Join(path, "shader"),
                        "missing: the shader of the tree that colours the surface");
        const Json& shaders = j["shaders"];
        const std::string sp = Join(path, "shaders");
        if (!Object(shaders, sp)) return false;
        if (shaders.empty()) return Fail(sp, "expected at least one shader");
        for (auto it = shaders.begin(); it != shaders.end(); ++it) {
            ShaderNode node;
            node.name = it.key();
            node.where = Join(sp, it.key());
            if (node.name.empty()) return Fail(node.where, "a shader needs a non-empty name");
            if (!ShaderOf(it.value(), node)) return false;
            material.shaders.push_back(std::move(node));
        }
        if (!String(j["shader"], Join(path, "shader"), &material.root)) return false;
        if (!shaders.contains(material.root)) {
            return Fail(Join(path, "shader"),
                        "unknown shader \"" + material.root + "\"; expected a name under " + sp);
        }
        // References name shaders of the same tree, and the tree has no loop.
        std::map<std::string, std::vector<const ParameterValue*>> edges;
        // Holds pointers to values inside material.shaders, and `edges` keeps such pointers for
        // the loop check. They stay valid because the vector has stopped growing by now; a push
        // into it after this point would leave them dangling.
        std::vector<const ParameterValue*> stack;
        for (const ShaderNode& node : material.shaders) {
            for (const ShaderParameter& p : node.parameters) stack.push_back(&p.value);
            while (!stack.empty()) {
                const ParameterValue* v = stack.back();
                stack.pop_back();
                // An array's elements go on the stack too, so a shader name inside an array counts
                // as a reference like one given directly.
                for (const ParameterValue& e : v->elements) stack.push_back(&e);
                if (v->kind != ParameterValue::Kind::kShader) continue;
                if (!shaders.contains(v->shader)) {
                    return Fail(v->where, "unknown shader \"" + v->shader +
                                              "\"; expected a name under " + sp);
                }
                // Keeps the value rather than just the name, so that a loop can be reported at the
                // place where the reference is written.
                edges[node.name].push_back(v);
            }
        }
        // Walks the references depth first with its own stack instead of recursion. A pair on
        // `walk` is a shader and the next of its references to follow.
        std::map<std::string, int> state;  // 1: on the current path, 2: done
        std::vector<std::pair<std::string, size_t>> walk;
        for (const ShaderNode& node : material.shaders) {
            if (state[node.name] != 0) continue;
            walk.push_back({node.name, 0});
            state[node.name] = 1;
            while (!walk.empty()) {
                // These refer into the top of `walk`. The push_back at the end of the loop body
                // may move the stack's storage, so `name` and `next` must not be used after it.
                auto& [name, next] = walk.back();
                const auto& out = edges[name];
                // With its references used up the shader is done, and later paths that reach it
                // needn't walk it again.
                if (next == out.size()) {
                    state[name] = 2;
                    walk.pop_back();
                    continue;
                }
                const ParameterValue* edge = out[next++];
                const int seen = state[edge->shader];
                // State 1 means the reference leads to a shader still on the path, which is a
                // loop: with a naming b and b naming a, the walk fails at the reference inside b.
                // State 2 is harmless, so two shaders may share a third.
                if (seen == 1) {
                    return Fail(edge->where,
                                "shader \"" + edge->shader +
                                    "\" leads back to itself; a shader tree has no loops");
                }
                if (seen == 0) {
                    state[edge->shader] = 1;
                    walk.push_back({edge->shader, 0});
                }
            }
        }
        return true;
    }

    bool ShaderOf(const Json& j, ShaderNode& node) {
        const std::string& path = node.where;
        if (!Object(j, path) || !Keys(j, path, {"type", "parameters"})) return false;
        if (!j.contains("type")) {
            return Fail(Join(path, "type"),
                        "missing: the shader's declared name, such as FernfallTexture");
        }
        if (!String(j["type"], Join(path, "type"), &node.declaration)) return false;
        // Parameters are optional; a shader without them keeps an empty list.
        if (!j.contains("parameters")) return true;
        const Json& parameters = j["parameters"];
        const std::string pp = Join(path, "parameters");
        if (!Object(parameters, pp)) return false;
        // One set per shader, passed down through the nested structs, because the dotted names of
        // a shader share one space.
        std::set<std::string> names;
        return Parameters(parameters, pp, "", node, names, 0);
    }

    // Struct parameters are objects; their members become dotted names.
    // `names` holds those taken so far: a member given both in a struct and
    // as a dotted key would otherwise be set twice, the last one winning.
    bool Parameters(const Json& j, const std::string& path, const std::string& prefix,
                    ShaderNode& node, std::set<std::string>& names, int depth) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // The prefix carries the enclosing structs: {"map": {"scale": 2}} yields one parameter
            // called "map.scale". `where` follows the JSON instead, and is what messages show.
            const std::string name = prefix + it.key();
            const std::string where = Join(path, it.key());
            if (it.key().empty()) return Fail(where, "a parameter needs a non-empty name");
            if (it.value().is_object()) {
                // Declarations nest structs a level or two; a deeper object
                // is a mistake, and would only deepen the recursion.
                if (depth >= kMaxStructDepth) {
                    return Fail(
                        where, "structs nest at most " + std::to_string(kMaxStructDepth) + " deep");
                }
                // Goes one struct down with the same node and set of names, so its members are
                // added to the same flat list. An empty struct adds no parameter.
                if (!Parameters(it.value(), where, name + ".", node, names, depth + 1))
                    return false;
                continue;
            }
            // Equal keys within one object have been refused before the Reader runs. What remains
            // is "map.scale" written beside a struct "map" with a member "scale".
            if (!names.insert(name).second) {
                return Fail(where, "parameter \"" + name +
                                       "\" is given twice, as a struct member and as a dotted key");
            }
            ShaderParameter parameter;
            parameter.name = name;
            // The depth given here counts arrays and starts again at 0; it has nothing to do with
            // the struct depth above.
            if (!Value(it.value(), where, &parameter.value, 0)) return false;
            node.parameters.push_back(std::move(parameter));
        }
        return true;
    }

    // Sorts a value by its JSON type alone, without knowing what the shader declares. A string is
    // taken as a shader's name, and MaterialOf checks later that it exists. `where` is set first
    // so that later checks can point at the value.
    bool Value(const Json& j, const std::string& path, ParameterValue* out, int depth) {
        out->where = path;
        if (j.is_boolean()) {
            out->kind = ParameterValue::Kind::kBoolean;
            out->boolean = j.get<bool>();
            return true;
        }
        if (j.is_number()) {
            out->kind = ParameterValue::Kind::kNumber;
            const double v = j.get<double>();
            if (!std::isfinite(v)) return Fail(path, "out of range: expected a finite number");
            out->number = v;
            return true;
        }
        if (j.is_string()) {
            out->kind = ParameterValue::Kind::kShader;
            return String(j, path, &out->shader);
        }
        if (!j.is_array()) {
            return Fail(
                path,
                std::string(
                    "expected a boolean, a number, a colour, a shader name or an array, found ") +
                    TypeName(j));
        }
        if (j.size() > kMaxArrayElements) {
            return Fail(path,
                        "out of range: at most " + std::to_string(kMaxArrayElements) + " entries");
        }
        bool numbers = true;
        for (const Json& e : j) numbers = numbers && e.is_number();
        // An array of numbers is one tuple, such as a colour. An empty array passes the test above
        // with nothing to contradict it, so it is excluded here and becomes an array without
        // elements.
        if (numbers && !j.empty()) {
            out->kind = ParameterValue::Kind::kTuple;
            for (size_t i = 0; i < j.size(); ++i) {
                const double v = j[i].get<double>();
                if (!std::isfinite(v))
                    return Fail(Index(path, i), "out of range: expected a finite number");
                out->tuple.push_back(v);
            }
            return true;
        }
        // Stands after the tuple case on purpose: [[1, 0, 0], [0, 1, 0]] is an array of two tuples
        // and passes, while [["a"]] is refused. It also limits the recursion below to one level.
        if (depth > 0)
            return Fail(path, "expected a number, a colour or a shader name: arrays do not nest");
        out->kind = ParameterValue::Kind::kArray;
        for (size_t i = 0; i < j.size(); ++i) {
            ParameterValue element;
            if (!Value(j[i], Index(path, i), &element, depth + 1)) return false;
            out->elements.push_back(std::move(element));
        }
        return true;
    }

    // Answers the source's position in scene_.sources. An index stays right when the vector grows
    // or the Scene is moved.
    bool SourceName(const Json& j, const std::string& path, size_t* out) {
        std::string name;
        if (!String(j, path, &name)) return false;
        const auto it = sourceIndex_.find(name);
        if (it == sourceIndex_.end())
            return Fail(path, "unknown source \"" + name + "\"; expected a name under sources");
        *out = it->second;
        return true;
    }

    bool MaterialName(const Json& j, const std::string& path, size_t* out) {
        std::string name;
        if (!String(j, path, &name)) return false;
        const auto it = materialIndex_.find(name);
        if (it == materialIndex_.end()) {
            return Fail(path, "unknown material \"" + name + "\"; expected a name under materials");
        }
        *out = it->second;
        return true;
    }

    bool Scatters(const Json& j, const std::string& path) {
        if (!j.is_array())
            return Fail(path, std::string("expected an array of scatters, found ") + TypeName(j));
        std::set<int32_t> numbers;
        for (size_t i = 0; i < j.size(); ++i) {
            Scatter scatter;
            scatter.where = Index(path, i);
            if (!ScatterOf(j[i], scatter)) return false;
            // The geometry shader keeps the copies whose source answers the
            // scatter's number: two scatters of one number would share copies.
            if (!numbers.insert(scatter.number).second) {
                return Fail(Join(scatter.where, "node"),
                            "another scatter has the number " + std::to_string(scatter.number) +
                                "; each scatter needs a number of its own");
            }
            scene_.scatters.push_back(std::move(scatter));
        }
        return true;
    }

    // Splits the name into a number and an optional label: "12 Meadow" gives 12 and "Meadow", "-3"
    // gives -3 and an empty label.
    bool NodeName(const Json& j, const std::string& path, Scatter& scatter) {
        std::string text;
        if (!String(j, path, &text)) return false;
        size_t i = text[0] == '-' ? 1 : 0;
        const size_t digits = i;
        int64_t v = 0;
        // Stops after eleven digits, which keeps `v` inside 64 bits. With a twelfth digit the loop
        // ends on a character that isn't a space, and the next test refuses the name.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 11) {
            v = v * 10 + (text[i++] - '0');
        }
        // Refuses three things: no digits at all, a character other than a space right after them
        // as in "12x", and a space with nothing behind it as in "12 ".
        if (i == digits || (i < text.size() && text[i] != ' ') || i + 1 == text.size()) {
            return Fail(
                path,
                "expected \"<number> <label>\" or \"<number>\", such as \"12 Meadow\"; found \"" +
                    text + "\"");
        }
        if (text[0] == '-') v = -v;
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            return Fail(path, "out of range: the number must fit 32 bits");
        }
        scatter.number = static_cast<int32_t>(v);
        // Drops the one space that separates the two; further spaces belong to the label.
        scatter.label = i < text.size() ? text.substr(i + 1) : "";
        return true;
    }

    bool ScatterOf(const Json& j, Scatter& scatter) {
        const std::string& path = scatter.where;
        if (!Object(j, path)) return false;
        if (!Keys(j, path,
                  {"node", "sources", "count", "seed", "area", "rotation", "scale", "material",
                   "materials", "userData"})) {
            return false;
        }
        // The required keys are tested together before their values are read, so a scatter that
        // lacks one is told so before hearing about details of the others.
        for (const char* key : {"node", "sources", "count", "area"}) {
            if (!j.contains(key)) return Fail(Join(path, key), "missing: a scatter needs it");
        }
        if (!NodeName(j["node"], Join(path, "node"), scatter)) return false;
        const Json& sources = j["sources"];
        const std::string sp = Join(path, "sources");
        if (!sources.is_array() || sources.empty()) {
            return Fail(sp, std::string("expected a non-empty array of sources, found ") +
                                (sources.is_array() ? "an empty one" : TypeName(sources)));
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            ScatterSource entry;
            const std::string ep = Index(sp, i);
            // An entry is a plain name, or an object when it needs a weight. In the plain form,
            // and in an object without "weight", the entry keeps its default weight.
            if (sources[i].is_object()) {
                if (!Keys(sources[i], ep, {"source", "weight"})) return false;
                if (!sources[i].contains("source"))
                    return Fail(Join(ep, "source"), "missing: the source's name");
                if (!SourceName(sources[i]["source"], Join(ep, "source"), &entry.source))
                    return false;
                if (sources[i].contains("weight")) {
                    const std::string wp = Join(ep, "weight");
                    if (!Number(sources[i]["weight"], wp, 0, 1e30, &entry.weight,
                                "a weight above 0"))
                        return false;
                    // A weight no float can tell from 0 would keep the source
                    // in the scatter and never show it.
                    if (!(static_cast<float>(entry.weight) > 0))
                        return Fail(wp, "out of range: expected a weight above 0");
                }
            } else if (!SourceName(sources[i], ep, &entry.source)) {
                return false;
            }
            // Looks through the entries already accepted. Comparing indexes is enough, since a
            // name maps to one index.
            for (const ScatterSource& other : scatter.sources) {
                if (other.source == entry.source) {
                    return Fail(ep, "source \"" + scene_.sources[entry.source].name +
                                        "\" is listed twice; give it one entry with a weight");
                }
            }
            scatter.sources.push_back(entry);
        }
        // A count of 0 is accepted and gives a scatter without copies.
        if (!Int32(j["count"], Join(path, "count"), 0, std::numeric_limits<int32_t>::max(),
                   &scatter.count)) {
            return false;
        }
        if (j.contains("seed")) {
            // Goes through 64 bits because seeds use the whole unsigned range: 4294967295 is
            // accepted and wouldn't fit the 32-bit signed number that Int32 writes.
            int64_t seed = 0;
            if (!Integer(j["seed"], Join(path, "seed"), 0, std::numeric_limits<uint32_t>::max(),
                         &seed))
                return false;
            scatter.seed = static_cast<uint32_t>(seed);
        }
        if (!Area(j["area"], Join(path, "area"), scatter)) return false;
        if (j.contains("rotation") &&
            !Range(j["rotation"], Join(path, "rotation"), false, &scatter.rotationDegrees)) {
            return false;
        }
        if (j.contains("scale") && !Range(j["scale"], Join(path, "scale"), true, &scatter.scale))
            return false;
        // Refused before either key is read, so that neither silently wins over the other.
        if (j.contains("material") && j.contains("materials")) {
            return Fail(Join(path, "materials"), "give either material or materials, not both");
        }
        if (j.contains("material")) {
            size_t m = 0;
            if (!MaterialName(j["material"], Join(path, "material"), &m)) return false;
            scatter.material = m;
        }
        if (j.contains("materials")) {
            const Json& list = j["materials"];
            const std::string mp = Join(path, "materials");
            if (!list.is_array() || list.empty()) {
                return Fail(mp,
                            std::string("expected a non-empty array of material names, found ") +
                                (list.is_array() ? "an empty one" : TypeName(list)));
            }
            if (list.size() > 65536)
                return Fail(mp, "out of range: at most 65536 materials, one per material ID");
            for (size_t i = 0; i < list.size(); ++i) {
                size_t m = 0;
                if (!MaterialName(list[i], Index(mp, i), &m)) return false;
                // The list keeps its order, and the same material may appear more than once;
                // unlike sources, repeats are not refused.
                scatter.materialList.push_back(m);
            }
        }
        if (j.contains("userData") && !UserDataOf(j["userData"], Join(path, "userData"), scatter))
            return false;
        return true;
    }

    // Reads a [min, max] pair. With `positive` it is enough to test the minimum, since the next
    // check makes the maximum at least as large. Equal ends are accepted, so [1, 1] is a fixed
    // value.
    bool Range(const Json& j, const std::string& path, bool positive, std::array<float, 2>* out) {
        if (!Floats<2>(j, path, out)) return false;
        if (positive && !((*out)[0] > 0))
            return Fail(Index(path, 0), "out of range: expected a scale above 0");
        if ((*out)[0] > (*out)[1])
            return Fail(path, "out of range: expected [min, max] with min <= max");
        return true;
    }

    bool Area(const Json& j, const std::string& path, Scatter& scatter) {
        if (!Object(j, path)) return false;
        // The presence of "surface" chooses between the two forms of an area. In this one the
        // rectangle's keys count as unknown, so a width beside a surface is refused rather than
        // ignored.
        if (j.contains("surface")) {
            if (!Keys(j, path, {"surface", "align"})) return false;
            size_t s = 0;
            if (!SourceName(j["surface"], Join(path, "surface"), &s)) return false;
            if (j.contains("align")) {
                const std::string ap = Join(path, "align");
                std::string align;
                if (!String(j["align"], ap, &align)) return false;
                if (align != "z" && align != "normal")
                    return Fail(ap, "expected \"z\" or \"normal\", found \"" + align + "\"");
                scatter.alignToNormal = align == "normal";
            }
            // The sources have been read by now, so the kind is known. Lights, helpers and proxies
            // offer no mesh to spread copies over.
            const SourceKind kind = scene_.sources[s].kind;
            if (kind != SourceKind::kMesh && kind != SourceKind::kProcedural) {
                return Fail(Join(path, "surface"),
                            "source \"" + scene_.sources[s].name +
                                "\" has no surface; expected a mesh or a sphere, box or plane");
            }
            scatter.surface = s;
            return true;
        }
        // "surface" can't occur here any more. It is listed so that the message about an unknown
        // key mentions it as a choice.
        if (!Keys(j, path, {"surface", "width", "length", "center", "height"})) return false;
        for (const char* key : {"width", "length"}) {
            if (!j.contains(key))
                return Fail(Join(path, key),
                            "missing: a rectangle needs width and length (or give surface)");
        }
        if (!Positive(j["width"], Join(path, "width"), &scatter.width) ||
            !Positive(j["length"], Join(path, "length"), &scatter.length)) {
            return false;
        }
        if (j.contains("center") && !Floats<2>(j["center"], Join(path, "center"), &scatter.center))
            return false;
        // Height may be negative or 0, unlike width and length, and keeps its default when left
        // out.
        if (j.contains("height") && !Finite(j["height"], Join(path, "height"), &scatter.height))
            return false;
        return true;
    }

    bool UserDataOf(const Json& j, const std::string& path, Scatter& scatter) {
        UserData& data = scatter.userData;
        data.where = path;
        if (!Object(j, path) || !Keys(j, path, {"seedOffset", "color"})) return false;
        // Writing "userData" is what turns it on: an empty object enables it with the defaults.
        data.enabled = true;
        if (j.contains("seedOffset")) {
            const Json& s = j["seedOffset"];
            const std::string sp = Join(path, "seedOffset");
            if (!Object(s, sp) || !Keys(s, sp, {"base", "step"})) return false;
            // Base and step may use the whole signed range, so a step can count downwards.
            const int64_t lo = std::numeric_limits<int32_t>::min(),
                          hi = std::numeric_limits<int32_t>::max();
            if (s.contains("base") &&
                !Int32(s["base"], Join(sp, "base"), lo, hi, &data.seedOffsetBase))
                return false;
            if (s.contains("step") &&
                !Int32(s["step"], Join(sp, "step"), lo, hi, &data.seedOffsetStep))
                return false;
        }
        if (!j.contains("color")) return true;
        const Json& c = j["color"];
        const std::string cp = Join(path, "color");
        if (!Object(c, cp) || !Keys(c, cp, {"ramp", "image"})) return false;
        // True when both keys are there and also when neither is, so one test covers both
        // mistakes.
        if (c.contains("ramp") == c.contains("image"))
            return Fail(cp, "expected either ramp or image");
        if (c.contains("image")) {
            data.color = UserData::ColorKind::kImage;
            // Images are searched for in the same folders as meshes and proxies.
            return ExistingFile(c["image"], Join(cp, "image"), &data.image);
        }
        data.color = UserData::ColorKind::kRamp;
        const Json& r = c["ramp"];
        const std::string rp = Join(cp, "ramp");
        if (!Object(r, rp) || !Keys(r, rp, {"axis", "stops"})) return false;
        if (r.contains("axis")) {
            std::string axis;
            if (!String(r["axis"], Join(rp, "axis"), &axis)) return false;
            if (axis != "x" && axis != "y")
                return Fail(Join(rp, "axis"), "expected \"x\" or \"y\", found \"" + axis + "\"");
            data.rampAxis = axis == "x" ? 0 : 1;
        }
        if (!r.contains("stops"))
            return Fail(Join(rp, "stops"), "missing: a ramp needs its colour stops");
        const Json& stops = r["stops"];
        const std::string tp = Join(rp, "stops");
        if (!stops.is_array() || stops.empty())
            return Fail(tp, "expected a non-empty array of stops");
        if (stops.size() > kMaxArrayElements) return Fail(tp, "out of range: too many stops");
        for (size_t i = 0; i < stops.size(); ++i) {
            const std::string ep = Index(tp, i);
            RampStop stop;
            if (!Object(stops[i], ep) || !Keys(stops[i], ep, {"at", "color"})) return false;
            for (const char* key : {"at", "color"}) {
                if (!stops[i].contains(key))
                    return Fail(Join(ep, key), "missing: a stop needs at and color");
            }
            double at = 0;
            if (!Number(stops[i]["at"], Join(ep, "at"), 0, 1, &at, "a position from 0 to 1"))
                return false;
            stop.position = static_cast<float>(at);
            // Compares the stored floats. Equal positions pass, so two stops at 0.5 can make a
            // sharp change of colour; a step backwards is refused. The first stop has no
            // predecessor, hence the test for an empty ramp.
            if (!data.ramp.empty() && stop.position < data.ramp.back().position) {
                return Fail(Join(ep, "at"), "out of range: stops go in increasing order of at");
            }
            if (!Color(stops[i]["color"], Join(ep, "color"), &stop.color)) return false;
            data.ramp.push_back(stop);
        }
        return true;
    }

    bool CameraOf(const Json& j, const std::string& path, Camera& camera) {
        if (!Object(j, path) || !Keys(j, path, {"position", "target", "fov"})) return false;
        for (const char* key : {"position", "target"}) {
            if (!j.contains(key))
                return Fail(Join(path, key), "missing: a camera needs position and target");
        }
        if (!Floats<3>(j["position"], Join(path, "position"), &camera.position) ||
            !Floats<3>(j["target"], Join(path, "target"), &camera.target)) {
            return false;
        }
        // Compares the positions as floats, so two points that differ just beyond a float's
        // precision are refused as well. Without a distance between them there is no direction to
        // look in.
        if (camera.position == camera.target)
            return Fail(Join(path, "target"), "the camera looks at its own position");
        if (j.contains("fov")) {
            double fov = 0;
            if (!Number(j["fov"], Join(path, "fov"), 0, 180, &fov, "degrees between 0 and 180"))
                return false;
            // The preview takes the angle as a float; one that rounds to 0
            // or 180 there is no view.
            const float degrees = static_cast<float>(fov);
            // Number lets 0 and 180 themselves through, and rounding can produce them: 179.9999999
            // becomes 180 as a float and is refused here.
            if (!(degrees > 0 && degrees < 180))
                return Fail(Join(path, "fov"), "out of range: expected degrees between 0 and 180");
            camera.fovDegrees = static_cast<float>(fov);
        }
        return true;
    }

    // The path as the caller gave it, used for messages and copied into the Scene.
    fs::path file_;
    // The absolute folder of the scene file, against which relative files and search folders are
    // resolved.
    fs::path folder_;
    Scene& scene_;
    SceneError& error_;
    // Maps a name to its position in scene_.sources; materialIndex_ does the same for
    // scene_.materials. Both are filled while their section is read and consulted by the scatters.
    std::map<std::string, size_t> sourceIndex_;
    std::map<std::string, size_t> materialIndex_;
};

// The parser keeps the last of two equal keys in an object; a scene file
// that names a source twice would lose the first without a word. This
// notes the first duplicate and the JSON path it sits at.
struct KeyChecker {
    // The state of one array or object that has been opened and not yet closed.
    struct Frame {
        bool array = false;
        size_t elements = 0;  // arrays: elements begun so far
        std::string key;      // objects: the current key
        std::set<std::string> keys;
    };
    // Mirrors the parser's place in the text: the outermost container is at the front, the
    // innermost at the back.
    std::vector<Frame> frames;
    std::string duplicate, duplicatePath;

    std::string Path() const {
        std::string path;
        for (const Frame& f : frames) {
            if (f.array) {
                // `elements` has already counted the element being read, so its index is one less.
                // A duplicate inside the second scatter's area reads "scatters[1].area.width".
                path += "[" + std::to_string(f.elements - 1) + "]";
            } else if (!f.key.empty() || &f != &frames.front()) {
                path += (path.empty() ? "" : ".") + f.key;
            }
        }
        return path;
    }

    // Counts a new element when the innermost container is an array. Members of an object are
    // tracked by their key instead.
    void Begin() {
        if (!frames.empty() && frames.back().array) ++frames.back().elements;
    }

    // The parser calls this as it goes through the text. The function captures `this`, so the
    // KeyChecker must live until the parse is over.
    Json::parser_callback_t Callback() {
        return [this](int, nlohmann::detail::parse_event_t event, Json& parsed) {
            using E = nlohmann::detail::parse_event_t;
            switch (event) {
                case E::object_start:
                case E::array_start:
                    // Runs before the push, so that the new container counts as an element of the
                    // array around it and not of itself.
                    Begin();
                    frames.push_back(Frame{event == E::array_start, 0, {}, {}});
                    break;
                case E::object_end:
                case E::array_end:
                    if (!frames.empty()) frames.pop_back();
                    break;
                case E::key:
                    if (!frames.empty()) {
                        Frame& f = frames.back();
                        f.key = parsed.get<std::string>();
                        // Just the first duplicate is noted; later ones don't overwrite it. The
                        // key is stored in the frame beforehand, so Path ends with the duplicated
                        // name.
                        if (!f.keys.insert(f.key).second && duplicate.empty()) {
                            duplicate = f.key;
                            duplicatePath = Path();
                        }
                    }
                    break;
                case E::value:
                    Begin();
                    break;
            }
            // Answering true keeps the value in the tree; the checker observes and drops nothing.
            return true;
        };
    }
};

// Line and column (1-based) of a byte offset, counting columns in bytes.
void Place(std::string_view text, size_t offset, int* line, int* column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

// Where the text opens its (limit + 1)-th nested array or object, or npos.
// The parse and the reader both recurse into what they read, so a deep
// nesting must be refused before either sees it. Brackets inside strings
// do not count; a text that is not JSON is left to the parser to report.
size_t TooDeep(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counts first and compares afterwards: with a limit of 256 the 257th open bracket is
            // reported, and 256 levels pass.
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached when something is open. Without that condition a stray closing bracket would
            // wrap the unsigned count to a huge number, and the next bracket would be reported as
            // too deep. Whether the kinds of bracket match is left to the parser.
            --depth;
        }
    }
    return std::string_view::npos;
}

// Text saved as UTF-16 (as some Windows editors do): a byte-order mark, or
// ASCII with a NUL beside every character.
bool LooksUtf16(std::string_view text) {
    if (text.size() >= 2 &&
        ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
        return true;
    // Without a mark the first four bytes decide. An opening brace and a quote stored as two bytes
    // each are 7B 00 22 00. Valid JSON in UTF-8 can't match, since it holds no raw NUL.
    return text.size() >= 4 && text[0] != '\0' && text[1] == '\0' && text[2] != '\0' &&
           text[3] == '\0';
}

}  // namespace

// Reads a scene from text in memory; `file` need not exist and serves for messages and as the base
// of relative paths. Both pointers may be null: without `scene` the text is just checked, without
// `error` the reason is dropped.
bool ReadSceneText(std::string_view text, const std::filesystem::path& file, Scene* scene,
                   SceneError* error) {
    SceneError ignored;
    if (error == nullptr) error = &ignored;
    // The Reader fills this copy, so a scene that fails halfway doesn't reach the caller.
    Scene local;
    Reader reader(file, &local, error);
    Json root;
    // Tested before the parser runs, which would report such text as a puzzling syntax error at
    // its start.
    if (LooksUtf16(text)) {
        *error = SceneError{file.string(), 0, 0, "",
                            "is UTF-16 text; a scene file is JSON in UTF-8 (save it as UTF-8)"};
        return false;
    }
    // Must come before the parse, as the recursion it guards against begins there. The error
    // points at the bracket that goes too deep.
    if (const size_t deep = TooDeep(text, kMaxNesting); deep != std::string_view::npos) {
        *error = SceneError{file.string(), 0, 0, "", ""};
        Place(text, deep, &error->line, &error->column);
        error->message = "arrays and objects nest more than " + std::to_string(kMaxNesting) +
                         " deep; a scene file needs a few levels";
        return false;
    }
    // The parser reports trouble by throwing. A parse_error is also a Json::exception, so its
    // handler has to come first or the general one would take it and lose the byte position.
    try {
        KeyChecker keys;
        root = Json::parse(text.begin(), text.end(), keys.Callback());
        // Looked at after the parse has finished, so a syntax error anywhere in the text is
        // reported ahead of a duplicate key.
        if (!keys.duplicate.empty()) {
            *error = SceneError{file.string(), 0, 0, keys.duplicatePath,
                                "the key \"" + keys.duplicate +
                                    "\" appears twice in one object; the first would be lost"};
            return false;
        }
    } catch (const Json::parse_error& e) {
        *error = SceneError{};
        error->file = file.string();
        // The parser counts the byte it stopped at; point at that byte.
        Place(text, e.byte > 0 ? e.byte - 1 : 0, &error->line, &error->column);
        std::string what = e.what();
        // Cuts off the library's own prefix with its error number. If the wording isn't found, the
        // whole message is used.
        const size_t at = what.find("syntax error");
        error->message = "not valid JSON: " + (at != std::string::npos ? what.substr(at) : what);
        return false;
    } catch (const Json::exception& e) {
        // A number beyond a double: the parser names the literal, not its
        // place, so find the literal.
        *error = SceneError{};
        error->file = file.string();
        std::string what = e.what();
        // The literal stands between quotes in the message, as in '1e999'. The place reported is
        // the first one where that literal occurs in the text; without a match the error has no
        // line or column.
        const size_t open = what.find('\''), close = what.rfind('\'');
        if (open != std::string::npos && close > open + 1) {
            const size_t found = text.find(what.substr(open + 1, close - open - 1));
            if (found != std::string_view::npos) Place(text, found, &error->line, &error->column);
        }
        const size_t at = what.find("number overflow");
        error->message = "not valid JSON: " + (at != std::string::npos ? what.substr(at) : what);
        return false;
    }
    // Running out of memory becomes an ordinary scene error here; other exceptions would pass on
    // to the caller.
    try {
        if (!reader.Read(root)) return false;
    } catch (const std::bad_alloc&) {
        *error = SceneError{file.string(), 0, 0, "", "out of memory while reading the scene"};
        return false;
    }
    // `reader` still refers to `local`, so it must not be used after this move.
    if (scene != nullptr) *scene = std::move(local);
    return true;
}

// Loads the file and hands its bytes to ReadSceneText, which does the reading proper. The tests
// here give a folder, a missing file and an unreadable one a message each.
bool ReadSceneFile(const std::filesystem::path& file, Scene* scene, SceneError* error) {
    SceneError ignored;
    if (error == nullptr) error = &ignored;
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        *error = SceneError{file.string(), 0, 0, "", "is a folder; expected a scene file"};
        return false;
    }
    if (!std::filesystem::is_regular_file(file, ec)) {
        *error = SceneError{file.string(), 0, 0, "", "no such scene file"};
        return false;
    }
    // Binary mode keeps the bytes as they are, so offsets in the text match those in the file even
    // with Windows line ends.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that can't be opened sets the fail bit and ends here. An empty file opens normally
    // and goes on as empty text, which the parser then refuses.
    if (!in && !in.eof()) {
        *error = SceneError{file.string(), 0, 0, "", "cannot read the scene file"};
        return false;
    }
    return ReadSceneText(text.str(), file, scene, error);
}

}  // namespace fernfall::scene
