// Triangle-mesh objects from OBJ and ASCII PLY files.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

namespace fernfall::standin::detail {
namespace {

// Splits one line into white-space separated words.
class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}
    bool Next(std::string_view& word) {
        const size_t begin = rest_.find_first_not_of(" \t\r");
        if (begin == std::string_view::npos) return false;
        rest_.remove_prefix(begin);
        const size_t end = std::min(rest_.find_first_of(" \t\r"), rest_.size());
        word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return true;
    }

private:
    std::string_view rest_;
};

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && ptr == end;
}

bool ParseFloats(Words& words, float* out, int needed, int optional) {
    std::string_view word;
    for (int i = 0; i < needed + optional; ++i) {
        if (!words.Next(word)) return i >= needed;
        if (!ParseNumber(word, out[i])) return false;
    }
    return true;
}

struct LoadFailure {
    std::string what;
};

[[noreturn]] void Fail(const std::string& path, size_t line, const char* what) {
    throw LoadFailure{path + ":" + std::to_string(line) + ": " + what};
}

bool ReadWholeFile(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Calls `take` with each line (without its end) and its 1-based number.
template <typename Take>
void ForEachLine(std::string_view text, Take take) {
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        take(text.substr(0, end), ++number);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// An OBJ index (1-based, or negative counted back from the newest) as a
// 0-based index below `count`, or -1.
long long ObjIndex(long long raw, size_t count) {
    const long long n = static_cast<long long>(count);
    const long long index = raw > 0 ? raw - 1 : n + raw;
    return raw != 0 && index >= 0 && index < n ? index : -1;
}

std::unique_ptr<MeshData> LoadObj(const std::string& path, std::string_view text) {
    auto data = std::make_unique<MeshData>();
    std::vector<Point3> uvs;
    std::vector<TVFace> uvFaces;
    bool uvMissing = false;  // some face has no texture coordinates
    std::unordered_map<std::string, DWORD> materials;
    DWORD material = 0;
    DWORD group = 1;  // one group until an `s` statement says otherwise

    ForEachLine(text, [&](std::string_view line, size_t number) {
        Words words(line);
        std::string_view keyword;
        if (!words.Next(keyword) || keyword[0] == '#') return;
        if (keyword == "v") {
            Point3 p{};
            if (!ParseFloats(words, &p.x, 3, 0)) Fail(path, number, "bad vertex");
            data->verts.push_back(p);
        } else if (keyword == "vt") {
            Point3 p{};
            if (!ParseFloats(words, &p.x, 1, 2)) Fail(path, number, "bad texture vertex");
            uvs.push_back(p);
        } else if (keyword == "usemtl") {
            std::string_view name;
            words.Next(name);
            const auto inserted =
                materials.emplace(std::string(name), static_cast<DWORD>(materials.size()));
            material = inserted.first->second;
        } else if (keyword == "s") {
            std::string_view value;
            long long n = 0;
            if (!words.Next(value)) Fail(path, number, "smoothing statement without a group");
            if (value == "off") {
                group = 0;
            } else if (ParseNumber(value, n) && n >= 0) {
                group = n == 0 ? 0u : 1u << static_cast<unsigned>((n - 1) % 32);
            } else {
                Fail(path, number, "bad smoothing group");
            }
        } else if (keyword == "f") {
            std::vector<DWORD> corners;
            std::vector<long long> cornerUvs;
            std::string_view word;
            while (words.Next(word)) {
                const size_t slash = word.find('/');
                long long v = 0, t = 0;
                if (!ParseNumber(word.substr(0, slash), v)) Fail(path, number, "bad face");
                const long long vi = ObjIndex(v, data->verts.size());
                if (vi < 0) Fail(path, number, "face vertex index out of range");
                long long ti = -1;
                if (slash != std::string_view::npos) {
                    const std::string_view rest = word.substr(slash + 1);
                    const std::string_view tex = rest.substr(0, rest.find('/'));
                    if (!tex.empty()) {
                        if (!ParseNumber(tex, t)) Fail(path, number, "bad face");
                        ti = ObjIndex(t, uvs.size());
                        if (ti < 0) Fail(path, number, "face texture index out of range");
                    }
                }
                corners.push_back(static_cast<DWORD>(vi));
                cornerUvs.push_back(ti);
            }
            if (corners.size() < 3) Fail(path, number, "face with fewer than three corners");
            for (size_t i = 1; i + 1 < corners.size(); ++i) {
                data->faces.push_back(
                    MakeFace(corners[0], corners[i], corners[i + 1], group, material));
                TVFace uv{};
                const size_t picks[3] = {0, i, i + 1};
                for (int c = 0; c < 3; ++c) {
                    const long long ti = cornerUvs[picks[c]];
                    if (ti < 0) uvMissing = true;
                    // Corners without coordinates take a map vertex at the
                    // origin, appended once after the file's own.
                    uv.t[c] = ti >= 0 ? static_cast<DWORD>(ti) : std::numeric_limits<DWORD>::max();
                }
                uvFaces.push_back(uv);
            }
        }
    });

    data->channels.resize(1);
    if (!uvs.empty()) {
        const DWORD origin = static_cast<DWORD>(uvs.size());
        if (uvMissing) uvs.push_back({0.0f, 0.0f, 0.0f});
        for (TVFace& face : uvFaces) {
            for (DWORD& t : face.t) {
                if (t == std::numeric_limits<DWORD>::max()) t = origin;
            }
        }
        ChannelData channel;
        channel.supported = true;
        channel.verts = std::move(uvs);
        channel.faces = std::move(uvFaces);
        data->channels.push_back(std::move(channel));
    }
    return data;
}

struct PlyProperty {
    std::string name;
    bool isList = false;
};

struct PlyElement {
    std::string name;
    size_t count = 0;
    std::vector<PlyProperty> properties;
};

std::unique_ptr<MeshData> LoadPly(const std::string& path, std::string_view text) {
    auto data = std::make_unique<MeshData>();
    std::vector<PlyElement> elements;
    bool inHeader = true;
    bool sawFormat = false;
    size_t element = 0;  // the element the body is at
    size_t done = 0;     // lines of that element read
    int xyz[3] = {-1, -1, -1};

    ForEachLine(text, [&](std::string_view line, size_t number) {
        Words words(line);
        std::string_view word;
        if (inHeader) {
            if (!words.Next(word)) return;
            if (number == 1) {
                if (word != "ply") Fail(path, number, "not a PLY file");
            } else if (word == "format") {
                words.Next(word);
                if (word != "ascii") Fail(path, number, "only ASCII PLY files are read");
                sawFormat = true;
            } else if (word == "element") {
                PlyElement e;
                std::string_view name, count;
                if (!words.Next(name) || !words.Next(count) || !ParseNumber(count, e.count)) {
                    Fail(path, number, "bad element");
                }
                e.name = std::string(name);
                elements.push_back(std::move(e));
            } else if (word == "property") {
                if (elements.empty()) Fail(path, number, "property outside an element");
                PlyProperty p;
                std::string_view type, name;
                words.Next(type);
                if (type == "list") {
                    p.isList = true;
                    words.Next(type);  // count type
                    words.Next(type);  // index type
                }
                if (!words.Next(name)) Fail(path, number, "bad property");
                p.name = std::string(name);
                elements.back().properties.push_back(std::move(p));
            } else if (word == "end_header") {
                if (!sawFormat) Fail(path, number, "no format line");
                inHeader = false;
                for (const PlyElement& e : elements) {
                    if (e.name != "vertex") continue;
                    for (size_t i = 0; i < e.properties.size(); ++i) {
                        const std::string& n = e.properties[i].name;
                        if (n == "x") xyz[0] = static_cast<int>(i);
                        if (n == "y") xyz[1] = static_cast<int>(i);
                        if (n == "z") xyz[2] = static_cast<int>(i);
                    }
                }
                if (xyz[0] < 0 || xyz[1] < 0 || xyz[2] < 0) {
                    Fail(path, number, "vertex element without x, y, z");
                }
            }
            return;
        }
        while (element < elements.size() && done == elements[element].count) {
            ++element;
            done = 0;
        }
        if (element == elements.size()) {
            if (words.Next(word)) Fail(path, number, "data after the last element");
            return;
        }
        const PlyElement& e = elements[element];
        ++done;
        if (e.name == "vertex") {
            float values[3] = {};
            for (size_t i = 0; i < e.properties.size(); ++i) {
                float value = 0.0f;
                if (!words.Next(word) || !ParseNumber(word, value)) {
                    Fail(path, number, "bad vertex");
                }
                for (int a = 0; a < 3; ++a) {
                    if (xyz[a] == static_cast<int>(i)) values[a] = value;
                }
            }
            data->verts.push_back({values[0], values[1], values[2]});
        } else if (e.name == "face") {
            for (const PlyProperty& p : e.properties) {
                if (!words.Next(word)) Fail(path, number, "bad face");
                if (!p.isList) continue;  // a scalar the mesh does not use
                size_t count = 0;
                if (!ParseNumber(word, count)) Fail(path, number, "bad face");
                std::vector<DWORD> corners(count);
                for (DWORD& c : corners) {
                    if (!words.Next(word) || !ParseNumber(word, c)) Fail(path, number, "bad face");
                }
                if (p.name != "vertex_indices" && p.name != "vertex_index") continue;
                if (count < 3) Fail(path, number, "face with fewer than three corners");
                for (size_t i = 1; i + 1 < count; ++i) {
                    data->faces.push_back(MakeFace(corners[0], corners[i], corners[i + 1], 1, 0));
                }
            }
        }
    });
    if (inHeader) Fail(path, 0, "no end_header");
    while (element < elements.size() && done == elements[element].count) {
        ++element;
        done = 0;
    }
    if (element != elements.size()) Fail(path, 0, "file ends before its elements do");
    for (const Face& face : data->faces) {
        for (DWORD v : face.v) {
            if (v >= data->verts.size()) Fail(path, 0, "face vertex index out of range");
        }
    }
    data->channels.resize(1);
    return data;
}

// Map channel 2: positions projected onto the XY plane of the bounds.
void AddPlanarChannel2(MeshData& data) {
    Point3 lo{0, 0, 0}, hi{0, 0, 0};
    if (!data.verts.empty()) lo = hi = data.verts[0];
    for (const Point3& p : data.verts) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), 0};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), 0};
    }
    const float sx = hi.x > lo.x ? 1.0f / (hi.x - lo.x) : 0.0f;
    const float sy = hi.y > lo.y ? 1.0f / (hi.y - lo.y) : 0.0f;
    ChannelData channel;
    channel.supported = true;
    for (const Point3& p : data.verts)
        channel.verts.push_back({(p.x - lo.x) * sx, (p.y - lo.y) * sy, 0});
    for (const Face& f : data.faces) channel.faces.push_back({{f.v[0], f.v[1], f.v[2]}});
    data.channels.resize(2);
    data.channels.push_back(std::move(channel));
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const std::string_view s(suffix);
    if (text.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char a = text[text.size() - s.size() + i];
        const char lower = a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a;
        if (lower != s[i]) return false;
    }
    return true;
}

}  // namespace
}  // namespace fernfall::standin::detail

namespace fernfall::standin {

TriObject* LoadMeshFile(const char* path, const MeshFileOptions* options) noexcept {
    if (path == nullptr) {
        detail::SetLastError("no mesh file path");
        return nullptr;
    }
    try {
        const std::string name(path);
        std::string text;
        if (!detail::ReadWholeFile(path, text)) {
            detail::SetLastError(("cannot read " + name).c_str());
            return nullptr;
        }
        std::unique_ptr<detail::MeshData> data;
        if (detail::EndsWithNoCase(name, ".obj")) {
            data = detail::LoadObj(name, text);
        } else if (detail::EndsWithNoCase(name, ".ply")) {
            data = detail::LoadPly(name, text);
        } else {
            detail::SetLastError(("not an .obj or .ply file: " + name).c_str());
            return nullptr;
        }
        if (options != nullptr && options->planarChannel2 != 0) detail::AddPlanarChannel2(*data);
        return detail::AdoptSceneMesh(std::move(data));
    } catch (const detail::LoadFailure& failure) {
        detail::SetLastError(failure.what.c_str());
        return nullptr;
    } catch (...) {
        detail::SetLastError("out of memory");
        return nullptr;
    }
}

}  // namespace fernfall::standin
