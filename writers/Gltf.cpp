// glTF 2.0 of the stand-in renderer's database, JSON written by hand.
//
// Geometry: each polygon object becomes one mesh. Its vertex list is kept as
// the object holds it (positions, normals, one TEXCOORD_n per texture entry:
// entry n is map channel n + 1, with v flipped, since glTF's texture origin
// is the top left); its polygons are split into one primitive per material
// and fanned into triangles. Materials carry a base colour read from their
// shader tree: a constant's colour, a checker's mean, the colour mix's mean
// colour, the mask's product of its enabled slots; light grey otherwise.
//
// Proxies: a copy of a binary-proxy call has no geometry in the database and
// is left out, unless asked for: then it shows the proxy file's mesh, read
// once per file through the stand-in host and scaled by the call's meter
// scale; a file the host cannot read leaves its copies out (counted).
//
// Axes: the host is Z-up, glTF Y-up. Positions, normals and matrices are
// turned a quarter about X, (x, y, z) -> (x, z, -y), as they are written;
// there is no root node carrying the turn.
//
// Placement: the renderer's matrices map row vectors (p' = p M, translation
// in row 3). glTF's column-major matrix of the same mapping, M transposed,
// holds the same 16 numbers in the same order; the file holds that of the
// turned matrix. With GPU instancing the matrices are split into
// translation, rotation and scale (a shear, which scattering does not make,
// is lost).
//
// Colour: a copy with 16-byte user data carries its colour, clamped to
// [0, 1]: with GPU instancing as _COLOR_0; otherwise as the material of
// those of its primitives whose material shows the instance colour (a colour
// mix with useInstanceColor, also inside a mask), one material per 8-bit
// colour and one mesh per object and colour, shared by every copy of that
// colour. Other primitives keep their material, as the render shows them.
#include "writers/Gltf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/Host.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "writers/AtomicFile.h"
#include "writers/Chunks.h"
#include "writers/FloatText.h"
#include "writers/PlainText.h"
#include "writers/WriteBehind.h"

namespace fernfall::writers {

namespace standin = fernfall::standin;

namespace {

constexpr int kFloat = 5126;
constexpr int kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;

using Color = std::array<float, 3>;
constexpr Color kGrey{0.8f, 0.8f, 0.8f};

// --- base colours from shader trees

bool ReadField(const standin::ShaderCallInfo& call, const standin::ParsedShader& shader,
               const char* path, void* out, size_t size) {
    const standin::ParsedField field = standin::FindParsedField(shader, path);
    if (field.name == nullptr || field.isArray != 0 ||
        static_cast<uint32_t>(field.offset) + size > call.parameterSize)
        return false;
    std::memcpy(out, static_cast<const unsigned char*>(call.parameters) + field.offset, size);
    return true;
}

Color ShaderColor(miTag tag, int depth) {
    const standin::ShaderCallInfo call = standin::ShaderCallWithTag(tag);
    if (call.tag == 0 || call.declaration == nullptr || depth > 16) return kGrey;
    const standin::ParsedShader shader = standin::FindParsedShader(call.declaration);
    if (shader.name == nullptr) return kGrey;
    const std::string_view declaration = call.declaration;
    miColor a{}, b{};
    if (declaration == "standin_constant") {
        if (ReadField(call, shader, "color", &a, sizeof a)) return {a.r, a.g, a.b};
    } else if (declaration == "standin_checker") {
        if (ReadField(call, shader, "even", &a, sizeof a) &&
            ReadField(call, shader, "odd", &b, sizeof b))
            return {(a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2};
    } else if (declaration == "FernfallTexture") {
        const standin::ParsedField colors = standin::FindParsedField(shader, "colors");
        if (colors.name != nullptr && colors.isArray != 0) {
            const auto* block = static_cast<const unsigned char*>(call.parameters);
            int32_t index = 0, count = 0;
            std::memcpy(&index, block + colors.offset, 4);
            std::memcpy(&count, block + colors.countOffset, 4);
            const int64_t first = colors.elementOffset + int64_t{index} * colors.elementSize;
            if (count > 0 && index >= 0 &&
                first + int64_t{count} * colors.elementSize <= int64_t{call.parameterSize}) {
                Color sum{0, 0, 0};
                for (int32_t e = 0; e < count; ++e) {
                    std::memcpy(&a, block + first + int64_t{e} * colors.elementSize, sizeof a);
                    sum = {sum[0] + a.r, sum[1] + a.g, sum[2] + a.b};
                }
                return {sum[0] / count, sum[1] / count, sum[2] / count};
            }
        }
    } else if (declaration == "FernfallMask") {
        Color product{1, 1, 1};
        for (int slot = 0; slot < 8; ++slot) {
            const std::string prefix = "slot" + std::to_string(slot) + ".";
            miTag mask = 0;
            int32_t enabled = 0, invert = 0;
            if (!ReadField(call, shader, (prefix + "mask").c_str(), &mask, 4) ||
                !ReadField(call, shader, (prefix + "enabled").c_str(), &enabled, 4) ||
                !ReadField(call, shader, (prefix + "invert").c_str(), &invert, 4))
                return kGrey;
            if (enabled == 0 || mask == 0) continue;
            Color c = ShaderColor(mask, depth + 1);
            if (invert != 0) c = {1 - c[0], 1 - c[1], 1 - c[2]};
            product = {product[0] * c[0], product[1] * c[1], product[2] * c[2]};
        }
        return product;
    }
    return kGrey;
}

// Whether a shader tree's colour is the instance's own colour somewhere: a
// colour mix with useInstanceColor on, or a mask with such a slot enabled.
bool UsesInstanceColour(miTag tag, int depth) {
    const standin::ShaderCallInfo call = standin::ShaderCallWithTag(tag);
    if (call.tag == 0 || call.declaration == nullptr || depth > 16) return false;
    const standin::ParsedShader shader = standin::FindParsedShader(call.declaration);
    if (shader.name == nullptr) return false;
    const std::string_view declaration = call.declaration;
    if (declaration == "FernfallTexture") {
        int32_t use = 0;
        return ReadField(call, shader, "useInstanceColor", &use, 4) && use != 0;
    }
    if (declaration == "FernfallMask") {
        for (int slot = 0; slot < 8; ++slot) {
            const std::string prefix = "slot" + std::to_string(slot) + ".";
            miTag mask = 0;
            int32_t enabled = 0;
            if (ReadField(call, shader, (prefix + "mask").c_str(), &mask, 4) &&
                ReadField(call, shader, (prefix + "enabled").c_str(), &enabled, 4) &&
                enabled != 0 && mask != 0 && UsesInstanceColour(mask, depth + 1))
                return true;
        }
    }
    return false;
}

float Clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// --- JSON

// JSON's pieces written into room made for them: a million nodes are most
// of a file, and a string's checks on every piece cost more than the pieces.
char* PutText(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

// Takes at most 2 + 6 * s.size() bytes.
char* PutString(char* at, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *at++ = '"';
    at = CopyPlainStart(at, &s);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *at++ = '\\';
            *at++ = ch;
        } else if (c < 0x20) {
            at = PutText(at, "\\u00");
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 15];
        } else {
            *at++ = ch;
        }
    }
    *at++ = '"';
    return at;
}

// Shortest digits, std::to_chars's bytes, in as much room as any float takes.
constexpr size_t kFloatRoom = kFloatTextRoom;

class Json {
public:
    std::string text;

    void Raw(std::string_view s) { text.append(s); }
    void Int(int64_t v) {
        char b[24];
        text.append(b, std::to_chars(b, b + sizeof b, v).ptr);
    }
    void Float(float v) {
        char b[kFloatRoom + 1];
        text.append(b, FloatTexts(b, &v, 1, ','));
    }
    void Floats(const float* v, size_t n) {
        text.push_back('[');
        for (size_t i = 0; i < n; ++i) {
            if (i != 0) text.push_back(',');
            Float(v[i]);
        }
        text.push_back(']');
    }
    void String(std::string_view s) {
        const size_t from = text.size();
        text.resize(from + 2 + 6 * s.size());
        text.resize(static_cast<size_t>(PutString(text.data() + from, s) - text.data()));
    }
};

// --- the binary buffer and its views

struct Accessor {
    size_t view;
    int componentType;
    int64_t count;
    const char* type;
    bool minMax = false;
    float min[3]{}, max[3]{};
};

// What a writer hands its file, in order and counted, so that each finished
// stretch of a large file is written behind. What is written where it lies,
// out of order, goes to the stream itself and is not.
class Sink {
public:
    explicit Sink(std::ostream& out)
        : out_(out), behind_(StagedDescriptor(), WriteBehind::Blocks::kAhead) {}
    void Put(const void* bytes, size_t size) {
        out_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
        handed_ += static_cast<int64_t>(size);
    }
    // After a large piece. The stream is flushed first, which costs no call
    // once a large write has gone to the file straight.
    void Behind() {
        if (out_.flush()) behind_.Written(handed_);
    }
    std::ostream& Stream() { return out_; }

private:
    std::ostream& out_;
    WriteBehind behind_;
    int64_t handed_ = 0;
};

class Builder {
public:
    Builder(const GltfOptions& options, GltfStats* stats) : options_(options), stats_(stats) {}
    ~Builder() {
        if (looking_.joinable()) looking_.join();
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // `nodesFirst`: the JSON is written before the buffer (a .glb), so that
    // the copies may be placed while their nodes are written.
    bool Build(std::string* error, bool nodesFirst);
    // The copies are placed while the JSON is written, which may then fail
    // part way (Fault()): only a file that a failure removes is written so.
    bool PlacesWhileWriting() const { return placesWhileWriting_; }
    // Places them now instead, and finishes; false with Fault() told.
    bool PlaceBeforeWriting();
    const std::string& Fault() const { return fault_; }
    // Instances between two reports of progress: a report costs a call through
    // std::function, and a bar redraws ten times a second at most.
    static constexpr size_t kProgressStep = 1 << 16;
    void Progress(size_t instance, size_t count) const;
    void SetBufferUri(std::string uri) { uri_ = std::move(uri); }
    void Finish();

    // The JSON's length before it is written, unless it streams nodes.
    bool JsonLengthKnown() const { return !placesWhileWriting_ && !StreamsNodes(); }
    bool StreamsNodes() const { return !options_.gpuInstancing && nodeCount_ != 0; }
    size_t JsonLength() const { return head_.size() + tail_.text.size(); }
    size_t BinaryLength() const { return binary_.size() + streamed_; }
    // Each answers the bytes it wrote.
    size_t WriteJson(Sink& out);
    size_t WriteBinary(Sink& out) const;

private:
    size_t View(const void* bytes, size_t size, int target) {
        while (binary_.size() % 4 != 0) binary_.push_back(0);
        const size_t offset = binary_.size();
        binary_.resize(offset + size);
        if (size != 0) std::memcpy(binary_.data() + offset, bytes, size);
        views_.push_back(ViewRecord{offset, size, target});
        return views_.size() - 1;
    }
    size_t AddAccessor(Accessor a) {
        accessors_.push_back(a);
        return accessors_.size() - 1;
    }
    // A view whose bytes are streamed after the held ones when the file is
    // written; no view is held after the first of them.
    size_t StreamedView(size_t size) {
        while (binary_.size() % 4 != 0) binary_.push_back(0);
        views_.push_back(ViewRecord{binary_.size() + streamed_, size, 0});
        streamed_ += size;
        return views_.size() - 1;
    }
    bool Mesh(const standin::ObjectInfo& object, size_t position, std::string* error);
    bool ProxyMesh(const std::string& path, float meterScale, TriObject* loaded,
                   std::string* error);
    // The mesh an instance's item shows; -1 when it shows none here.
    bool MeshOfItem(miTag item, int64_t* mesh, std::string* error);
    size_t MaterialIndex(miTag material);
    size_t ColourMaterialIndex(uint32_t rgb);
    // The mesh of `mesh` with each primitive whose material shows the
    // instance colour in the material of `rgb`; `mesh` itself when none does.
    int64_t ColouredMesh(int64_t mesh, uint32_t rgb);
    bool ShowsInstanceColour(int64_t material);

    // The stand-in is read on many threads only while this writer touches
    // nothing else of it: gathering reads each instance once, in parallel;
    // placing then settles meshes, materials and faults on one thread, in
    // the order of the instances.
    struct Gathered {
        uint32_t value;  // the item; once placed, the node's mesh + 1 (0: left out)
        uint32_t flags;  // kNotFinite, kColoured and the copy's 8-bit colour
    };
    static constexpr uint32_t kNotFinite = 1u << 31, kColoured = 1u << 30;
    static constexpr size_t kChunkInstances = 4096;
    // A chunk of instances as gathering found it. One whose copies show a
    // few items and are all finite is settled on one thread by its items
    // alone, each in the order it first appears there, which makes the same
    // meshes and faults in the same order as settling copy by copy; any
    // other is settled copy by copy.
    static constexpr size_t kChunkItems = 16;
    struct MeshCopies {
        uint32_t mesh, copies;
        bool coloured;  // some copy of the mesh carries a colour
        size_t at;      // of the chunk's first copy of the mesh in order_
    };
    struct InstanceChunk {
        size_t begin = 0, end = 0;
        bool byCopy = false;    // settled copy by copy: values are meshes + 1 already
        bool coloured = false;  // some copy carries a colour
        uint32_t itemCount = 0;
        miTag items[kChunkItems]{};
        int64_t meshes[kChunkItems]{};  // each item's mesh once settled, -1: none
        int64_t placed = 0, leftOut = 0;
        std::vector<MeshCopies> byMesh;  // with GPU instancing: copies per mesh, in mesh order
    };
    bool Place(std::string* error);
    bool PlaceAll(std::string* error);  // Place, then what follows from it
    void Count(int64_t placed, int64_t leftOut);
    bool SettleByCopy(InstanceChunk* chunk, std::string* error);
    bool MeshShowsColour(int64_t mesh);
    void PlaceInstancing();
    // More than a node of a short name takes (about 150 bytes).
    static constexpr size_t kTypicalNodeBytes = 256;
    // The scene's list of its nodes, 0 to the last, is made in chunks of
    // this many numbers, never held whole.
    static constexpr size_t kListNumbers = 1 << 14;
    // Cut by count alone, so that the bytes never depend on the threads: a
    // chunk of instances' nodes, or of the scene's list of nodes.
    struct NodeChunk {
        size_t begin = 0, end = 0;
        bool list = false;
        std::vector<char> text;  // grown, never shrunk: a slot is reused
        size_t used = 0;
        // Placed while written: the copies placed and left out, and the
        // first placed copy whose matrix is not finite.
        int64_t placed = 0, leftOut = 0;
        size_t notFinite = SIZE_MAX;
        // The `index`th chunk of a run: `nodeChunks` of the nodes below
        // `nodeEnd`, then the list's numbers below `listEnd`.
        void Plan(size_t index, size_t nodeChunks, size_t nodeEnd, size_t listEnd) {
            list = index >= nodeChunks;
            begin = list ? (index - nodeChunks) * kListNumbers : index * kChunkInstances;
            end =
                std::min(list ? listEnd : nodeEnd, begin + (list ? kListNumbers : kChunkInstances));
        }
    };
    void FormatNodes(NodeChunk* chunk) const;
    static void FormatNodeList(NodeChunk* chunk);
    void FormatNodeChunk(NodeChunk* chunk) const {
        if (chunk->list)
            FormatNodeList(chunk);
        else
            FormatNodes(chunk);
    }
    // The nodes, the JSON between them and the scene's list, and the list:
    // one run of chunks, so that the list is made while the last nodes are
    // written. Answers the bytes of the nodes and of the list.
    void WriteNodesAndList(Sink& out, size_t* nodes, size_t* list) const;
    // The same while the copies are placed: false, with nothing written,
    // when a copy's colour may make a mesh of its own after all, or on a
    // fault (Fault()). Answers the JSON's bytes.
    enum class Streamed { kWritten, kFault, kGaveUp };
    Streamed WritePlacingNodes(Sink& out, size_t* bytes);

    // What placing needs of the materials, asked of the stand-in on a thread
    // of its own (the one thread calling it but for the copies' parts)
    // while the copies are read: whether any shader call shows a copy's
    // colour, told as soon as it is known, and then every material's name,
    // whose first look compares it with every instance's name.
    void LookAhead();
    void StartLooking();
    void JoinLook();
    static constexpr int kNotKnown = 0, kShownNowhere = 1, kShownSomewhere = 2;
    // A run of one mesh's copies: each copy read and decomposed once, its
    // translation, rotation, scale and colour each written where its view
    // lies in the buffer.
    static constexpr size_t kAttributes = 4;
    static constexpr size_t kWidth[kAttributes] = {3, 4, 3, 3};
    static constexpr size_t kNoView = SIZE_MAX;
    struct CopyRun {
        size_t begin = 0, end = 0;  // into order_
        size_t at[kAttributes]{};   // of the run's first value in the buffer, or kNoView
    };
    struct CopyChunk {
        CopyRun run;
        std::vector<float> values[kAttributes];
    };
    // A write call costs the kernel more than the bytes it carries until it
    // carries some hundreds of kilobytes; the first run is shorter, so that
    // the file's writing starts soon.
    static constexpr size_t kChunkCopies = 32768, kFirstChunkCopies = 8192;
    void FormatCopies(CopyChunk* chunk) const;

    struct ViewRecord {
        size_t offset, size;
        int target;
    };
    struct Primitive {
        std::string body;       // JSON of the primitive, without its material and braces
        int64_t material = -1;  // index into materials_, -1: none
    };
    struct MeshRecord {
        std::string name;
        std::vector<Primitive> primitives;
    };
    // A material of the scene, or one colour that copies carry.
    struct MaterialRecord {
        miTag tag = 0;
        bool byColour = false;
        uint32_t rgb = 0;  // 0xRRGGBB
    };

    const GltfOptions& options_;
    GltfStats* stats_;
    std::string head_;   // the JSON up to its streamed nodes
    Json tail_;          // and after them
    size_t listAt_ = 0;  // where in tail_ the scene's streamed list of nodes goes
    // Written before it is read, by the threads that gather: never zeroed first.
    std::unique_ptr<Gathered[]> placed_;
    size_t instanceCount_ = 0;
    std::vector<InstanceChunk> chunks_;
    std::vector<int8_t> meshShowsColour_;  // per mesh: -1 not known yet
    std::unique_ptr<uint32_t[]> order_;  // instances by mesh, with GPU instancing; null: their own
    std::vector<CopyRun> copyRuns_;
    size_t streamed_ = 0;  // bytes of the streamed views
    static constexpr size_t kNoNode = SIZE_MAX;
    size_t firstNode_ = kNoNode;  // the instance of the first node: no comma before it
    std::vector<unsigned char> binary_;
    std::vector<ViewRecord> views_;
    std::vector<Accessor> accessors_;
    std::vector<MeshRecord> meshes_;
    std::unordered_map<miTag, int64_t> meshOfItem_;
    std::unordered_map<miTag, size_t> callOfTag_;   // function call tag -> its index
    std::map<std::string, int64_t> meshOfProxy_;    // path and scale bits -> mesh
    std::map<std::string, TriObject*> proxyFiles_;  // path -> mesh read, null: unreadable
    std::map<miTag, size_t> materialIndex_;
    std::map<uint32_t, size_t> colourMaterialIndex_;
    std::unordered_map<uint64_t, int64_t> colouredMeshes_;  // mesh << 24 | rgb -> mesh
    std::map<miTag, bool> showsInstanceColour_;             // material tag -> its tree shows it
    std::vector<MaterialRecord> materials_;
    int64_t nodeCount_ = 0;
    std::string uri_;
    bool placesWhileWriting_ = false;
    std::string fault_;
    std::thread looking_;
    std::exception_ptr lookFailed_;
    std::atomic<int> colourShown_{kNotKnown};
};

size_t Builder::MaterialIndex(miTag material) {
    const auto [it, added] = materialIndex_.try_emplace(material, materials_.size());
    if (added) materials_.push_back({material, false, 0});
    return it->second;
}

size_t Builder::ColourMaterialIndex(uint32_t rgb) {
    const auto [it, added] = colourMaterialIndex_.try_emplace(rgb, materials_.size());
    if (added) materials_.push_back({0, true, rgb});
    return it->second;
}

bool Builder::ShowsInstanceColour(int64_t material) {
    if (material < 0 || materials_[static_cast<size_t>(material)].byColour) return false;
    const miTag tag = materials_[static_cast<size_t>(material)].tag;
    const auto [it, added] = showsInstanceColour_.try_emplace(tag, false);
    if (added) {
        const standin::MaterialInfo m = standin::MaterialWithTag(tag);
        it->second = m.shader != 0 && UsesInstanceColour(m.shader, 0);
    }
    return it->second;
}

int64_t Builder::ColouredMesh(int64_t mesh, uint32_t rgb) {
    const auto [it, added] =
        colouredMeshes_.try_emplace(static_cast<uint64_t>(mesh) << 24 | rgb, mesh);
    if (added) {
        MeshRecord coloured = meshes_[static_cast<size_t>(mesh)];
        bool any = false;
        for (Primitive& primitive : coloured.primitives) {
            if (!ShowsInstanceColour(primitive.material)) continue;
            primitive.material = static_cast<int64_t>(ColourMaterialIndex(rgb));
            any = true;
        }
        if (!any) return mesh;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(rgb));
        coloured.name += std::string(" #") + hex;
        it->second = static_cast<int64_t>(meshes_.size());
        meshes_.push_back(std::move(coloured));
    }
    return it->second;
}

// The host is Z-up and glTF Y-up: a quarter turn about X, (x, y, z) ->
// (x, z, -y), is applied to every position, normal and matrix written, so
// that each node's own numbers already stand upright for a reader that
// flattens instancing without its parents. The turn only moves and negates
// numbers, so nothing is rounded; negation is 0 - v, which never writes -0.
void UpToY(float x, float y, float z, float out[3]) {
    out[0] = x;
    out[1] = z;
    out[2] = 0.0f - y;
}

// M' = C^-1 M C for the row-vector matrix M and the turn C: rows 0, 2, -1, 3
// of M, each turned as a vector (its fourth entry kept).
void MatrixUpToY(const float* m, float out[16]) {
    const float rows[4][4] = {{m[0], m[1], m[2], m[3]},
                              {m[8], m[9], m[10], m[11]},
                              {0.0f - m[4], 0.0f - m[5], 0.0f - m[6], 0.0f - m[7]},
                              {m[12], m[13], m[14], m[15]}};
    for (int r = 0; r < 4; ++r) {
        UpToY(rows[r][0], rows[r][1], rows[r][2], out + 4 * r);
        out[4 * r + 3] = rows[r][3];
    }
}

bool Finite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

bool Builder::Mesh(const standin::ObjectInfo& o, size_t position, std::string* error) {
    const std::string name =
        o.name != nullptr ? std::string(o.name) : "object " + std::to_string(position + 1);
    // Triangles per material, fanned from each polygon's first vertex.
    std::map<miTag, std::vector<uint32_t>> triangles;
    for (size_t p = 0; p < o.polygonCount; ++p) {
        const standin::ObjectPolygon& polygon = o.polygons[p];
        std::vector<uint32_t>& list = triangles[polygon.material];
        const int32_t* index = o.polygonIndices + polygon.firstIndex;
        for (uint32_t k = 2; k < polygon.indexCount; ++k) {
            for (const int32_t v : {index[0], index[k - 1], index[k]}) {
                if (v < 0 || static_cast<size_t>(v) >= o.vertexCount) {
                    *error = "object \"" + name + "\": polygon " + std::to_string(p) +
                             " names vertex " + std::to_string(v) + ", which it does not have";
                    return false;
                }
                list.push_back(static_cast<uint32_t>(v));
            }
        }
    }
    std::erase_if(triangles, [](const auto& entry) { return entry.second.empty(); });
    if (triangles.empty()) return true;  // nothing to show: its instances are left out

    // Attributes, one entry per vertex of the object.
    const size_t n = o.vertexCount;
    std::vector<float> positions(3 * n), normals;
    const bool hasNormals = n > 0 && o.vertices[0].normal >= 0;
    const uint32_t channels = n > 0 ? o.vertices[0].textureCount : 0;
    std::vector<std::vector<float>> uvs(channels, std::vector<float>(2 * n));
    if (hasNormals) normals.resize(3 * n);
    Accessor positionAccessor{0, kFloat, static_cast<int64_t>(n), "VEC3", true, {}, {}};
    for (int k = 0; k < 3; ++k) {
        positionAccessor.min[k] = INFINITY;
        positionAccessor.max[k] = -INFINITY;
    }
    auto vector = [&](int32_t index, const char* what, const miVector** out) {
        if (index < 0 || static_cast<size_t>(index) >= o.vectorCount) {
            *error = "object \"" + name + "\": a vertex's " + what + " names vector " +
                     std::to_string(index) + ", which it does not have";
            return false;
        }
        *out = &o.vectors[index];
        if (!Finite(&(*out)->x, 3)) {
            *error = "object \"" + name + "\": vector " + std::to_string(index) + " is not finite";
            return false;
        }
        return true;
    };
    for (size_t v = 0; v < n; ++v) {
        const standin::ObjectVertex& vertex = o.vertices[v];
        const miVector* p = nullptr;
        if (!vector(vertex.position, "position", &p)) return false;
        float xyz[3];
        UpToY(p->x, p->y, p->z, xyz);
        for (int k = 0; k < 3; ++k) {
            positions[3 * v + k] = xyz[k];
            positionAccessor.min[k] = std::min(positionAccessor.min[k], xyz[k]);
            positionAccessor.max[k] = std::max(positionAccessor.max[k], xyz[k]);
        }
        if (hasNormals) {
            const miVector* normal = nullptr;
            if (vertex.normal < 0 || !vector(vertex.normal, "normal", &normal)) {
                if (error->empty())
                    *error = "object \"" + name + "\": some vertices have normals, some not";
                return false;
            }
            const double length =
                std::sqrt(double{normal->x} * normal->x + double{normal->y} * normal->y +
                          double{normal->z} * normal->z);
            // glTF wants unit normals; a zero one points up the local Z.
            UpToY(length > 0 ? static_cast<float>(normal->x / length) : 0.0f,
                  length > 0 ? static_cast<float>(normal->y / length) : 0.0f,
                  length > 0 ? static_cast<float>(normal->z / length) : 1.0f, &normals[3 * v]);
        }
        if (vertex.textureCount != channels) {
            *error = "object \"" + name + "\": vertices differ in their texture entries";
            return false;
        }
        for (uint32_t c = 0; c < channels; ++c) {
            const miVector* t = nullptr;
            if (!vector(o.textures[vertex.firstTexture + c].vector, "texture entry", &t))
                return false;
            uvs[c][2 * v] = t->x;
            uvs[c][2 * v + 1] = 1.0f - t->y;
        }
    }
    positionAccessor.view = View(positions.data(), positions.size() * 4, kArrayBuffer);
    std::string attributes = "\"POSITION\":" + std::to_string(AddAccessor(positionAccessor));
    if (hasNormals) {
        const size_t view = View(normals.data(), normals.size() * 4, kArrayBuffer);
        attributes += ",\"NORMAL\":" +
                      std::to_string(AddAccessor({view, kFloat, static_cast<int64_t>(n), "VEC3"}));
    }
    for (uint32_t c = 0; c < channels; ++c) {
        const size_t view = View(uvs[c].data(), uvs[c].size() * 4, kArrayBuffer);
        attributes += ",\"TEXCOORD_" + std::to_string(c) + "\":" +
                      std::to_string(AddAccessor({view, kFloat, static_cast<int64_t>(n), "VEC2"}));
    }
    MeshRecord mesh{name, {}};
    for (const auto& [material, indices] : triangles) {
        const size_t view = View(indices.data(), indices.size() * 4, kElementArrayBuffer);
        const size_t accessor =
            AddAccessor({view, kUnsignedInt, static_cast<int64_t>(indices.size()), "SCALAR"});
        mesh.primitives.push_back(
            {"\"attributes\":{" + attributes + "},\"indices\":" + std::to_string(accessor) +
                 ",\"mode\":4",
             material != 0 ? static_cast<int64_t>(MaterialIndex(material)) : -1});
    }
    meshOfItem_.emplace(o.tag, static_cast<int64_t>(meshes_.size()));
    meshes_.push_back(std::move(mesh));
    return true;
}

bool Builder::MeshOfItem(miTag item, int64_t* mesh, std::string* error) {
    if (const auto it = meshOfItem_.find(item); it != meshOfItem_.end()) {
        *mesh = it->second;
        return true;
    }
    *mesh = -1;
    if (!options_.proxyFiles) {
        meshOfItem_.emplace(item, -1);
        return true;
    }
    // A copied call of the binary proxy shows the mesh of its file.
    if (callOfTag_.empty())
        for (size_t i = 0; i < standin::FunctionCallCount(); ++i)
            callOfTag_.emplace(standin::FunctionCallAt(i).tag, i);
    miTag source = 0;
    for (size_t i = 0; i < standin::AssignedFunctionCount() && source == 0; ++i)
        if (standin::AssignedFunctionAt(i).function == item)
            source = standin::AssignedFunctionAt(i).source;
    const auto call = callOfTag_.find(source != 0 ? source : item);
    const char* path = nullptr;
    float meterScale = 1.0f;
    if (call != callOfTag_.end()) {
        const standin::FunctionCallInfo info = standin::FunctionCallAt(call->second);
        if (std::string_view(info.function) == "mip_binaryproxy")
            for (size_t v = 0; v < info.valueCount; ++v) {
                const standin::CallValue& value = info.values[v];
                if (std::string_view(value.name) == "object_filename" &&
                    value.type == miTYPE_STRING)
                    path = value.text;
                else if (std::string_view(value.name) == "meter_scale" &&
                         value.type == miTYPE_SCALAR)
                    meterScale = value.scalar;
            }
    }
    if (path != nullptr && std::isfinite(meterScale) && meterScale != 0.0f) {
        uint32_t bits;
        std::memcpy(&bits, &meterScale, sizeof bits);
        const std::string key = std::string(path) + '\0' + std::to_string(bits);
        auto [proxy, fresh] = meshOfProxy_.try_emplace(key, -1);
        if (fresh) {
            // One file under two scales is read once; one that the host
            // cannot read (the renderer's own binary format among them)
            // leaves its copies out.
            auto [file, unread] = proxyFiles_.try_emplace(path, nullptr);
            if (unread) file->second = standin::LoadMeshFile(path, nullptr);
            if (file->second != nullptr) {
                if (!ProxyMesh(path, meterScale, file->second, error)) return false;
                proxy->second = static_cast<int64_t>(meshes_.size() - 1);
            }
        }
        *mesh = proxy->second;
    }
    meshOfItem_.emplace(item, *mesh);
    return true;
}

// A proxy file's mesh as the host read it, scaled to the scene: three
// vertices per triangle, so each corner keeps its own normal and UVs.
bool Builder::ProxyMesh(const std::string& path, float meterScale, TriObject* loaded,
                        std::string* error) {
    ::Mesh& mesh = loaded->GetMesh();
    const int faces = std::max(mesh.numFaces, 0);
    MeshNormalSpec* normals = nullptr;
    try {
        mesh.SpecifyNormals();
        normals = mesh.GetSpecifiedNormals();
        if (normals != nullptr) {
            normals->SetParent(&mesh);
            if (!normals->CheckNormals()) normals = nullptr;
        }
    } catch (...) {
        normals = nullptr;  // the corners then point up the local Z
    }
    const int maps = std::max(mesh.getNumMaps(), 1);
    const size_t n = 3 * static_cast<size_t>(faces);
    std::vector<float> positions(3 * n), unitNormals(3 * n);
    std::vector<std::vector<float>> uvs(static_cast<size_t>(maps - 1), std::vector<float>(2 * n));
    Accessor positionAccessor{0, kFloat, static_cast<int64_t>(n), "VEC3", true, {}, {}};
    for (int k = 0; k < 3; ++k) {
        positionAccessor.min[k] = INFINITY;
        positionAccessor.max[k] = -INFINITY;
    }
    // A mirroring scale turns the faces inside out unless their corners turn too.
    const int order[2][3] = {{0, 1, 2}, {0, 2, 1}};
    const int* corners = order[meterScale < 0 ? 1 : 0];
    for (int f = 0; f < faces; ++f) {
        const Face& face = mesh.faces[f];
        for (int k = 0; k < 3; ++k) {
            const int c = corners[k];
            const size_t v = 3 * static_cast<size_t>(f) + static_cast<size_t>(k);
            if (face.v[c] >= static_cast<DWORD>(std::max(mesh.numVerts, 0))) {
                *error = "proxy file \"" + path + "\": face " + std::to_string(f) +
                         " names vertex " + std::to_string(face.v[c]) + ", which it does not have";
                return false;
            }
            const Point3& p = mesh.verts[face.v[c]];
            float xyz[3];
            UpToY(p.x * meterScale, p.y * meterScale, p.z * meterScale, xyz);
            if (!Finite(xyz, 3)) {
                *error = "proxy file \"" + path + "\": vertex " + std::to_string(face.v[c]) +
                         " is not finite at the proxy's scale";
                return false;
            }
            for (int a = 0; a < 3; ++a) {
                positions[3 * v + a] = xyz[a];
                positionAccessor.min[a] = std::min(positionAccessor.min[a], xyz[a]);
                positionAccessor.max[a] = std::max(positionAccessor.max[a], xyz[a]);
            }
            double d[3] = {0, 0, 1};
            const int index = normals != nullptr ? normals->GetNormalIndex(f, c) : -1;
            if (index >= 0 && index < normals->numNormals) {
                const Point3& q = normals->normals[index];
                const double sign = meterScale < 0 ? -1.0 : 1.0;
                const double length =
                    std::sqrt(double{q.x} * q.x + double{q.y} * q.y + double{q.z} * q.z);
                if (length > 0 && std::isfinite(length))
                    d[0] = sign * q.x / length, d[1] = sign * q.y / length,
                    d[2] = sign * q.z / length;
            }
            UpToY(static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]),
                  &unitNormals[3 * v]);
            for (int channel = 1; channel < maps; ++channel) {
                float u = 0, w = 0;
                if (mesh.mapSupport(channel)) {
                    const DWORD t = mesh.mapFaces(channel)[f].t[c];
                    if (t < static_cast<DWORD>(std::max(mesh.getNumMapVerts(channel), 0))) {
                        const Point3& m = mesh.mapVerts(channel)[t];
                        if (std::isfinite(m.x) && std::isfinite(m.y)) u = m.x, w = m.y;
                    }
                }
                uvs[channel - 1][2 * v] = u;
                uvs[channel - 1][2 * v + 1] = 1.0f - w;
            }
        }
    }
    if (n == 0) return true;  // nothing to show
    positionAccessor.view = View(positions.data(), positions.size() * 4, kArrayBuffer);
    std::string attributes = "\"POSITION\":" + std::to_string(AddAccessor(positionAccessor));
    const size_t normalView = View(unitNormals.data(), unitNormals.size() * 4, kArrayBuffer);
    attributes +=
        ",\"NORMAL\":" +
        std::to_string(AddAccessor({normalView, kFloat, static_cast<int64_t>(n), "VEC3"}));
    for (size_t c = 0; c < uvs.size(); ++c) {
        const size_t view = View(uvs[c].data(), uvs[c].size() * 4, kArrayBuffer);
        attributes += ",\"TEXCOORD_" + std::to_string(c) + "\":" +
                      std::to_string(AddAccessor({view, kFloat, static_cast<int64_t>(n), "VEC2"}));
    }
    std::vector<uint32_t> indices(n);
    for (size_t i = 0; i < n; ++i) indices[i] = static_cast<uint32_t>(i);
    const size_t view = View(indices.data(), indices.size() * 4, kElementArrayBuffer);
    const size_t accessor = AddAccessor({view, kUnsignedInt, static_cast<int64_t>(n), "SCALAR"});
    meshes_.push_back(MeshRecord{path,
                                 {{"\"attributes\":{" + attributes +
                                       "},\"indices\":" + std::to_string(accessor) + ",\"mode\":4",
                                   -1}}});
    return true;
}

// The colour the colour mix reads from a copy's 16-byte user data, clamped
// to [0, 1]; false when the copy has no such data.
bool CopyColour(miTag data, float rgb[3]) {
    if (data == 0) return false;
    const standin::UserDataInfo info = standin::UserDataWithTag(data);
    if (info.tag == 0 || info.size != 16) return false;
    std::memcpy(rgb, static_cast<const unsigned char*>(info.bytes) + 4, 3 * sizeof(float));
    for (int k = 0; k < 3; ++k) rgb[k] = Clamp01(rgb[k]);
    return true;
}

// What the writer reads of a copy; the pointers last until the visit returns.
struct CopyRead {
    miTag item, userdata;
    const char* name;
    const float* localToGlobal;
};

// visit(i, copy) for the instances i of [begin, end), in order, read from
// the store as it keeps them: no record is made, and no inverse.
template <typename Visit>
void ReadCopies(size_t begin, size_t end, Visit&& visit) {
    constexpr size_t kBatch = 32;
    standin::InstanceParts parts[kBatch];
    for (size_t first = begin; first < end; first += kBatch) {
        const size_t n = standin::InstancePartsAt(first, std::min(kBatch, end - first), parts, 0);
        for (size_t k = 0; k < n; ++k)
            visit(first + k, CopyRead{parts[k].item, parts[k].userdata, parts[k].name,
                                      parts[k].localToGlobal});
    }
}

// Rotation as a unit quaternion (x, y, z, w) and scale of the row-vector
// matrix's 3 x 3 part; a mirror goes into the x scale.
void Decompose(const float* m, float translation[3], float rotation[4], float scale[3]) {
    double axis[3][3];
    for (int r = 0; r < 3; ++r) {
        const double length =
            std::sqrt(double{m[4 * r]} * m[4 * r] + double{m[4 * r + 1]} * m[4 * r + 1] +
                      double{m[4 * r + 2]} * m[4 * r + 2]);
        scale[r] = static_cast<float>(length);
        for (int c = 0; c < 3; ++c) axis[r][c] = length > 0 ? m[4 * r + c] / length : (r == c);
        translation[r] = m[12 + r];
    }
    const double det = axis[0][0] * (axis[1][1] * axis[2][2] - axis[1][2] * axis[2][1]) -
                       axis[0][1] * (axis[1][0] * axis[2][2] - axis[1][2] * axis[2][0]) +
                       axis[0][2] * (axis[1][0] * axis[2][1] - axis[1][1] * axis[2][0]);
    if (det < 0) {
        scale[0] = -scale[0];
        for (int c = 0; c < 3; ++c) axis[0][c] = -axis[0][c];
    }
    // Column-vector rotation R = axis transposed: R[i][j] = axis[j][i].
    auto R = [&](int i, int j) { return axis[j][i]; };
    double x, y, z, w;
    const double trace = R(0, 0) + R(1, 1) + R(2, 2);
    if (trace > 0) {
        const double s = 0.5 / std::sqrt(trace + 1.0);
        w = 0.25 / s;
        x = (R(2, 1) - R(1, 2)) * s;
        y = (R(0, 2) - R(2, 0)) * s;
        z = (R(1, 0) - R(0, 1)) * s;
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + R(0, 0) - R(1, 1) - R(2, 2));
        w = (R(2, 1) - R(1, 2)) / s;
        x = 0.25 * s;
        y = (R(0, 1) + R(1, 0)) / s;
        z = (R(0, 2) + R(2, 0)) / s;
    } else if (R(1, 1) > R(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + R(1, 1) - R(0, 0) - R(2, 2));
        w = (R(0, 2) - R(2, 0)) / s;
        x = (R(0, 1) + R(1, 0)) / s;
        y = 0.25 * s;
        z = (R(1, 2) + R(2, 1)) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + R(2, 2) - R(0, 0) - R(1, 1));
        w = (R(1, 0) - R(0, 1)) / s;
        x = (R(0, 2) + R(2, 0)) / s;
        y = (R(1, 2) + R(2, 1)) / s;
        z = 0.25 * s;
    }
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    rotation[0] = static_cast<float>(x / norm);
    rotation[1] = static_cast<float>(y / norm);
    rotation[2] = static_cast<float>(z / norm);
    rotation[3] = static_cast<float>(w / norm);
}

void Builder::Progress(size_t instance, size_t count) const {
    if (options_.progress && instance % kProgressStep == 0)
        options_.progress(static_cast<double>(instance) / static_cast<double>(count));
}

// Reads each instance once, in parallel: its item, whether its matrix is
// finite, and its colour. Nothing else of the stand-in is read meanwhile.
bool Builder::Place(std::string* error) {
    const size_t count = standin::InstanceCount();
    instanceCount_ = count;
    placed_.reset(new Gathered[count]);
    chunks_.resize((count + kChunkInstances - 1) / kChunkInstances);
    for (size_t c = 0; c < chunks_.size(); ++c) {
        chunks_[c].begin = c * kChunkInstances;
        chunks_[c].end = std::min(count, chunks_[c].begin + kChunkInstances);
    }
    // The stand-in's first look at a material's name compares it with the
    // name of every instance (0.2 s at 10M copies), and every material is
    // looked at before the file is written: that is done on a thread of its
    // own while the copies are gathered, the one thread calling the stand-in
    // meanwhile but for the copies' parts and user data.
    std::exception_ptr lookFailed;
    const auto lookAtMaterials = [&] {
        try {
            for (size_t material = 0; material < materials_.size(); ++material)
                ShowsInstanceColour(static_cast<int64_t>(material));
        } catch (...) {
            lookFailed = std::current_exception();
        }
    };
    std::thread looking;
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{looking};
    if (!kOnOneThread && !materials_.empty()) {
        try {
            looking = std::thread(lookAtMaterials);
        } catch (const std::system_error&) {
        }
    }
    if (!looking.joinable()) lookAtMaterials();
    ForEachInParallel(chunks_.size(), [&](size_t c) {
        InstanceChunk& chunk = chunks_[c];
        // With GPU instancing a copy's colour tells no more than whether its
        // mesh carries colours, which a copy of the same item shows as well:
        // the copies of the last item seen coloured are not looked up again,
        // a look-up in the stand-in's user data per copy.
        bool anyColoured = false;
        miTag colouredItem = 0;
        ReadCopies(chunk.begin, chunk.end, [&](size_t i, const CopyRead& copy) {
            Gathered& g = placed_[i];
            g.value = copy.item;
            g.flags = 0;
            if (!Finite(copy.localToGlobal, 16)) {
                g.flags |= kNotFinite;
                chunk.byCopy = true;
            }
            float rgb[3];
            const bool known = options_.gpuInstancing && anyColoured && copy.item == colouredItem;
            if (!known && CopyColour(copy.userdata, rgb)) {
                uint32_t packed = 0;
                if (!options_.gpuInstancing)
                    for (const float f : rgb)
                        packed = packed << 8 | static_cast<uint32_t>(std::lround(f * 255.0f));
                g.flags |= kColoured | packed;
                chunk.coloured = true;
                anyColoured = true;
                colouredItem = copy.item;
            }
            if (chunk.byCopy) return;
            const miTag* const items = chunk.items;
            if (chunk.itemCount != 0 && items[chunk.itemCount - 1] == copy.item) return;
            if (std::find(items, items + chunk.itemCount, copy.item) != items + chunk.itemCount)
                return;
            if (chunk.itemCount == kChunkItems)
                chunk.byCopy = true;
            else
                chunk.items[chunk.itemCount++] = copy.item;
        });
    });

    if (looking.joinable()) looking.join();
    if (lookFailed) std::rethrow_exception(lookFailed);
    bool colourMeshes = false;
    for (size_t mesh = 0; mesh < meshes_.size() && !options_.gpuInstancing && !colourMeshes; ++mesh)
        colourMeshes = MeshShowsColour(static_cast<int64_t>(mesh));

    // In the order of the instances: the first fault is the one told, and
    // the meshes and materials a copy's colour makes are numbered as before.
    for (InstanceChunk& chunk : chunks_) {
        Progress(chunk.begin, count);
        if (!chunk.byCopy) {
            for (uint32_t k = 0; k < chunk.itemCount; ++k)
                if (!MeshOfItem(chunk.items[k], &chunk.meshes[k], error)) return false;
            // A copy's colour may make a mesh of its own, numbered where the
            // copy first shows it: those are settled copy by copy.
            if (colourMeshes && chunk.coloured)
                for (uint32_t k = 0; k < chunk.itemCount && !chunk.byCopy; ++k)
                    chunk.byCopy = chunk.meshes[k] >= 0 && MeshShowsColour(chunk.meshes[k]);
        }
        if (chunk.byCopy && !SettleByCopy(&chunk, error)) return false;
    }

    // Each copy's mesh, and the chunk's counts.
    const size_t meshCount = meshes_.size();
    ForEachInParallel(chunks_.size(), [&](size_t c) {
        InstanceChunk& chunk = chunks_[c];
        for (size_t i = chunk.begin; i < chunk.end; ++i) {
            Gathered& g = placed_[i];
            if (!chunk.byCopy) {
                uint32_t k = 0;
                while (chunk.items[k] != g.value) ++k;
                g.value = static_cast<uint32_t>(chunk.meshes[k] + 1);
            }
            ++(g.value != 0 ? chunk.placed : chunk.leftOut);
        }
        if (!options_.gpuInstancing || chunk.placed == 0) return;
        if (!chunk.byCopy && chunk.itemCount == 1) {
            // Every copy of the chunk shows this mesh.
            chunk.byMesh.push_back({static_cast<uint32_t>(chunk.meshes[0]),
                                    static_cast<uint32_t>(chunk.placed), chunk.coloured, 0});
            return;
        }
        if (meshCount <= kChunkInstances) {
            std::vector<uint32_t> copies(meshCount, 0);
            std::vector<bool> coloured(meshCount, false);
            for (size_t i = chunk.begin; i < chunk.end; ++i) {
                const Gathered& g = placed_[i];
                if (g.value == 0) continue;
                ++copies[g.value - 1];
                if ((g.flags & kColoured) != 0) coloured[g.value - 1] = true;
            }
            for (size_t mesh = 0; mesh < meshCount; ++mesh)
                if (copies[mesh] != 0)
                    chunk.byMesh.push_back(
                        {static_cast<uint32_t>(mesh), copies[mesh], coloured[mesh], 0});
            return;
        }
        // More meshes than the chunk has copies: its copies' meshes sorted
        // rather than a count kept for every mesh of the scene.
        std::vector<uint64_t> keys;  // mesh << 1 | coloured
        for (size_t i = chunk.begin; i < chunk.end; ++i) {
            const Gathered& g = placed_[i];
            if (g.value != 0)
                keys.push_back(uint64_t{g.value - 1} << 1 | ((g.flags & kColoured) != 0 ? 1 : 0));
        }
        std::sort(keys.begin(), keys.end());
        for (const uint64_t key : keys) {
            const auto mesh = static_cast<uint32_t>(key >> 1);
            if (chunk.byMesh.empty() || chunk.byMesh.back().mesh != mesh)
                chunk.byMesh.push_back({mesh, 0, false, 0});
            ++chunk.byMesh.back().copies;
            chunk.byMesh.back().coloured |= (key & 1) != 0;
        }
    });
    int64_t placed = 0, leftOut = 0;
    for (const InstanceChunk& chunk : chunks_) {
        placed += chunk.placed;
        leftOut += chunk.leftOut;
    }
    if (!options_.gpuInstancing) nodeCount_ = placed;
    if (stats_ != nullptr) {
        stats_->instances = placed;
        stats_->instancesLeftOut = leftOut;
    }
    return true;
}

bool Builder::MeshShowsColour(int64_t mesh) {
    if (meshShowsColour_.size() <= static_cast<size_t>(mesh))
        meshShowsColour_.resize(static_cast<size_t>(mesh) + 1, -1);
    int8_t& shows = meshShowsColour_[static_cast<size_t>(mesh)];
    if (shows < 0) {
        shows = 0;
        for (const Primitive& primitive : meshes_[static_cast<size_t>(mesh)].primitives)
            if (ShowsInstanceColour(primitive.material)) shows = 1;
    }
    return shows != 0;
}

bool Builder::SettleByCopy(InstanceChunk* chunk, std::string* error) {
    chunk->byCopy = true;
    bool haveItem = false;
    miTag lastItem = 0;
    int64_t lastMesh = -1;
    for (size_t i = chunk->begin; i < chunk->end; ++i) {
        Gathered& g = placed_[i];
        if (!haveItem || g.value != lastItem) {
            if (!MeshOfItem(g.value, &lastMesh, error)) return false;
            lastItem = g.value;
            haveItem = true;
        }
        int64_t mesh = lastMesh;
        if (mesh < 0) {
            g.value = 0;
            continue;
        }
        if ((g.flags & kNotFinite) != 0) {
            *error = "instance \"" + std::string(standin::InstanceAt(i).name) +
                     "\": its matrix is not finite";
            return false;
        }
        // A copy with a colour shows it as the material of all its
        // primitives, one material per 8-bit colour, as _COLOR_0 does.
        if (!options_.gpuInstancing && (g.flags & kColoured) != 0 && MeshShowsColour(mesh))
            mesh = ColouredMesh(mesh, g.flags & 0xFFFFFFu);
        g.value = static_cast<uint32_t>(mesh + 1);
    }
    return true;
}

// Per mesh with copies: a node, and its copies' translations, rotations,
// scales and colours in views streamed behind the held bytes.
void Builder::PlaceInstancing() {
    std::vector<size_t> start(meshes_.size() + 1, 0);
    std::vector<bool> anyColour(meshes_.size(), false);
    for (const InstanceChunk& chunk : chunks_)
        for (const MeshCopies& entry : chunk.byMesh) {
            start[entry.mesh + 1] += entry.copies;
            if (entry.coloured) anyColour[entry.mesh] = true;
        }
    for (size_t mesh = 0; mesh < meshes_.size(); ++mesh) start[mesh + 1] += start[mesh];
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (InstanceChunk& chunk : chunks_)
        for (MeshCopies& entry : chunk.byMesh) {
            entry.at = at[entry.mesh];
            at[entry.mesh] += entry.copies;
        }
    // Every instance a copy of one mesh, as one scatter of one source makes
    // them: the order is the instances' own, and is not written out.
    size_t meshesWithCopies = 0;
    for (size_t mesh = 0; mesh < meshes_.size(); ++mesh)
        meshesWithCopies += start[mesh + 1] != start[mesh] ? 1 : 0;
    const bool ownOrder = start.back() == instanceCount_ && meshesWithCopies == 1;
    if (!ownOrder) order_.reset(new uint32_t[start.back()]);
    ForEachInParallel(ownOrder ? 0 : chunks_.size(), [&](size_t c) {
        InstanceChunk& chunk = chunks_[c];
        if (chunk.byMesh.empty()) return;
        std::vector<MeshCopies> next = chunk.byMesh;
        size_t k = 0;
        for (size_t i = chunk.begin; i < chunk.end; ++i) {
            const uint32_t value = placed_[i].value;
            if (value == 0) continue;
            if (next[k].mesh != value - 1) {
                k = 0;
                while (next[k].mesh != value - 1) ++k;
            }
            order_[next[k].at++] = static_cast<uint32_t>(i);
        }
    });
    placed_.reset();
    chunks_ = {};

    head_ = "{\"nodes\":[";
    for (size_t mesh = 0; mesh < meshes_.size(); ++mesh) {
        const size_t first = start[mesh], n = start[mesh + 1] - first;
        if (n == 0) continue;
        // Scale, rotation, translation, then colour: the order the views
        // and accessors have always had (once an accident of the order in
        // which one expression's operands were evaluated), kept for the bytes.
        size_t views[kAttributes] = {kNoView, kNoView, kNoView, kNoView};
        std::string numbers[kAttributes];
        const char* const types[kAttributes] = {"VEC3", "VEC4", "VEC3", "VEC3"};
        for (const size_t a : {2, 1, 0, 3}) {
            if (a == 3 && !anyColour[mesh]) continue;
            views[a] = StreamedView(n * kWidth[a] * sizeof(float));
            numbers[a] =
                std::to_string(AddAccessor({views[a], kFloat, static_cast<int64_t>(n), types[a]}));
        }
        std::string attributes = "\"TRANSLATION\":" + numbers[0] + ",\"ROTATION\":" + numbers[1] +
                                 ",\"SCALE\":" + numbers[2];
        if (anyColour[mesh]) attributes += ",\"_COLOR_0\":" + numbers[3];
        for (size_t b = first; b < first + n;) {
            const size_t copies = copyRuns_.empty() ? kFirstChunkCopies : kChunkCopies;
            CopyRun run{b, std::min(first + n, b + copies), {}};
            for (size_t a = 0; a < kAttributes; ++a)
                run.at[a] = views[a] == kNoView
                                ? kNoView
                                : views_[views[a]].offset + (b - first) * kWidth[a] * sizeof(float);
            copyRuns_.push_back(run);
            b = run.end;
        }
        if (nodeCount_ != 0) head_ += ',';
        Json name;
        name.String(meshes_[mesh].name);
        head_ += "{\"name\":" + name.text + ",\"mesh\":" + std::to_string(mesh) +
                 ",\"extensions\":{\"EXT_mesh_gpu_instancing\":{\"attributes\":{" + attributes +
                 "}}}}";
        ++nodeCount_;
    }
}

void Builder::FormatCopies(CopyChunk* chunk) const {
    const CopyRun& run = chunk->run;
    const size_t n = run.end - run.begin;
    for (size_t a = 0; a < kAttributes; ++a)
        chunk->values[a].resize(run.at[a] == kNoView ? 0 : kWidth[a] * n);
    float* t = chunk->values[0].data();
    float* r = chunk->values[1].data();
    float* s = chunk->values[2].data();
    float* c = chunk->values[3].data();
    // Runs of instances one after another are read as such.
    const auto instance = [&](size_t k) -> size_t { return order_ ? order_[k] : k; };
    for (size_t k = run.begin; k < run.end;) {
        size_t last = k + 1;
        while (last < run.end && instance(last) == instance(last - 1) + 1) ++last;
        ReadCopies(instance(k), instance(last - 1) + 1, [&](size_t, const CopyRead& copy) {
            float upright[16];
            MatrixUpToY(copy.localToGlobal, upright);
            Decompose(upright, t, r, s);
            t += 3, r += 4, s += 3;
            if (c != nullptr) {
                float rgb[3] = {0, 0, 0};
                CopyColour(copy.userdata, rgb);
                std::memcpy(c, rgb, sizeof rgb);
                c += 3;
            }
        });
        k = last;
    }
}

void Builder::FormatNodes(NodeChunk* chunk) const {
    std::vector<char>& text = chunk->text;
    size_t used = 0;
    // A slot made ready for a chunk of typical nodes at once: grown from
    // nothing by doubling, each slot of the first round was copied a dozen
    // times into fresh pages, which held the file's first write back by
    // about 10 ms at a million nodes.
    if (text.empty()) text.resize((chunk->end - chunk->begin) * kTypicalNodeBytes);
    // Placed while written, a copy shows its item's mesh, as it does when
    // nothing is settled in order; meshOfItem_ is only read meanwhile.
    miTag lastItem = 0;
    uint32_t lastMesh = 0;
    chunk->placed = chunk->leftOut = 0;
    chunk->notFinite = SIZE_MAX;
    ReadCopies(chunk->begin, chunk->end, [&](size_t i, const CopyRead& copy) {
        uint32_t mesh = 0;
        if (!placesWhileWriting_) {
            mesh = placed_[i].value;
        } else if (chunk->notFinite == SIZE_MAX) {
            if (lastItem != copy.item || lastItem == 0) {
                const auto it = meshOfItem_.find(copy.item);
                lastMesh = it != meshOfItem_.end() ? static_cast<uint32_t>(it->second + 1) : 0;
                lastItem = copy.item;
            }
            mesh = lastMesh;
            ++(mesh != 0 ? chunk->placed : chunk->leftOut);
            if (mesh != 0 && !Finite(copy.localToGlobal, 16)) chunk->notFinite = i;
            if (chunk->notFinite != SIZE_MAX) return;
        }
        if (mesh == 0) return;
        float upright[16];
        MatrixUpToY(copy.localToGlobal, upright);
        // Every name byte escaped at worst; the mesh's number; the matrix.
        const std::string_view name = copy.name;
        const size_t room = 64 + 6 * name.size() + 16 * (kFloatRoom + 1);
        if (text.size() < used + room) text.resize(std::max(2 * text.size(), used + room));
        char* at = text.data() + used;
        if (i != firstNode_) *at++ = ',';
        at = PutText(at, "{\"name\":");
        at = PutString(at, name);
        at = PutText(at, ",\"mesh\":");
        at = std::to_chars(at, at + 24, int64_t{mesh} - 1).ptr;
        at = PutText(at, ",\"matrix\":[");
        at = FloatTexts(at, upright, 16, ',');
        at = PutText(at, "]}");
        used = static_cast<size_t>(at - text.data());
    });
    chunk->used = used;
}

void Builder::FormatNodeList(NodeChunk* chunk) {
    std::vector<char>& text = chunk->text;
    if (text.size() < 21 * (chunk->end - chunk->begin))
        text.resize(21 * (chunk->end - chunk->begin));
    char* at = text.data();
    for (size_t i = chunk->begin; i < chunk->end; ++i) {
        if (i != 0) *at++ = ',';
        at = std::to_chars(at, at + 20, i).ptr;
    }
    chunk->used = static_cast<size_t>(at - text.data());
}

void Builder::WriteNodesAndList(Sink& out, size_t* nodes, size_t* list) const {
    const size_t count = instanceCount_, numbers = static_cast<size_t>(nodeCount_);
    const size_t nodeChunks = (count + kChunkInstances - 1) / kChunkInstances;
    const size_t listChunks = (numbers + kListNumbers - 1) / kListNumbers;
    size_t planned = 0;
    *nodes = *list = 0;
    WriteInChunks<NodeChunk>(
        nodeChunks + listChunks,
        [&](NodeChunk& chunk) {
            chunk.Plan(planned++, nodeChunks, count, numbers);
            return true;
        },
        [this](NodeChunk& chunk) { FormatNodeChunk(&chunk); },
        [&](const NodeChunk& chunk) {
            if (chunk.list && chunk.begin == 0) out.Put(tail_.text.data(), listAt_);
            out.Put(chunk.text.data(), chunk.used);
            out.Behind();
            *(chunk.list ? list : nodes) += chunk.used;
        });
}

Builder::Streamed Builder::WritePlacingNodes(Sink& out, size_t* bytes) {
    const size_t count = instanceCount_;
    const size_t nodeChunks = (count + kChunkInstances - 1) / kChunkInstances;
    // As many numbers as there may be nodes; those past the last node are
    // not written.
    const size_t listChunks = (count + kListNumbers - 1) / kListNumbers;
    size_t planned = 0, nodes = 0, list = 0;
    int64_t placed = 0, leftOut = 0;
    size_t notFinite = SIZE_MAX;
    bool gaveUp = false, headWritten = false;
    std::atomic<bool> stop{false};  // planned and written on different threads
    WriteInChunks<NodeChunk>(
        nodeChunks + listChunks,
        [&](NodeChunk& chunk) {
            if (stop.load(std::memory_order_relaxed)) return false;
            chunk.Plan(planned++, nodeChunks, count, count);
            return true;
        },
        [this](NodeChunk& chunk) { FormatNodeChunk(&chunk); },
        [&](NodeChunk& chunk) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (!chunk.list) {
                if (chunk.begin == 0) {
                    colourShown_.wait(kNotKnown);
                    if (colourShown_.load() != kShownNowhere) {
                        gaveUp = true;
                        stop.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                if (chunk.notFinite != SIZE_MAX) {
                    notFinite = chunk.notFinite;
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                Progress(chunk.begin, count);
                placed += chunk.placed;
                leftOut += chunk.leftOut;
                if (chunk.used == 0) return;
                // Every node of a chunk follows a comma: the file's first has none.
                const char* text = chunk.text.data();
                size_t used = chunk.used;
                if (!headWritten) {
                    out.Put(head_.data(), head_.size());
                    headWritten = true;
                    ++text, --used;
                }
                out.Put(text, used);
                out.Behind();
                nodes += used;
                return;
            }
            if (chunk.begin == 0) {
                // Every node is written: what follows them is known now.
                nodeCount_ = placed;
                if (nodeCount_ == 0) return;
                JoinLook();
                Finish();
                out.Put(tail_.text.data(), listAt_);
            }
            const auto last = static_cast<size_t>(nodeCount_);
            if (chunk.begin >= last) return;
            if (chunk.end > last) {
                chunk.end = last;
                FormatNodeList(&chunk);
            }
            out.Put(chunk.text.data(), chunk.used);
            out.Behind();
            list += chunk.used;
        });
    if (gaveUp) return Streamed::kGaveUp;
    if (notFinite != SIZE_MAX) {
        JoinLook();
        fault_ = "instance \"" + std::string(standin::InstanceAt(notFinite).name) +
                 "\": its matrix is not finite";
        return Streamed::kFault;
    }
    nodeCount_ = placed;
    Count(placed, leftOut);
    if (nodeCount_ == 0) {
        head_ = "{";
        JoinLook();
        Finish();
        out.Put(head_.data(), head_.size());
        out.Put(tail_.text.data(), tail_.text.size());
    } else {
        out.Put(tail_.text.data() + listAt_, tail_.text.size() - listAt_);
    }
    if (options_.progress) options_.progress(1.0);
    *bytes = head_.size() + nodes + list + tail_.text.size();
    return Streamed::kWritten;
}

size_t Builder::WriteJson(Sink& out) {
    if (placesWhileWriting_) {
        size_t bytes = 0;
        switch (WritePlacingNodes(out, &bytes)) {
            case Streamed::kWritten:
                return bytes;
            case Streamed::kFault:
                return 0;
            case Streamed::kGaveUp:
                // A shader shows a copy's colour: the copies are placed
                // first, in order, as for any other file.
                if (!PlaceBeforeWriting()) return 0;
                break;
        }
    }
    out.Put(head_.data(), head_.size());
    if (!StreamsNodes()) {
        out.Put(tail_.text.data(), tail_.text.size());
        return head_.size() + tail_.text.size();
    }
    size_t nodes = 0, list = 0;
    WriteNodesAndList(out, &nodes, &list);
    out.Put(tail_.text.data() + listAt_, tail_.text.size() - listAt_);
    return head_.size() + nodes + list + tail_.text.size();
}

size_t Builder::WriteBinary(Sink& sink) const {
    sink.Put(binary_.data(), binary_.size());
    sink.Behind();
    if (copyRuns_.empty()) return binary_.size();
    // The copies' values are written where their views lie, out of order,
    // so none of them is written behind.
    std::ostream& out = sink.Stream();
    // Each run's values go where their views lie: straight into a file, or
    // for a pipe, which cannot seek, into memory first.
    const std::streampos start = out.tellp();
    const bool seeks = start != std::streampos(-1);
    std::vector<char> held(seeks ? 0 : streamed_);
    const size_t heldFrom = binary_.size();
    size_t next = 0;
    WriteInChunks<CopyChunk>(
        copyRuns_.size(),
        [&](CopyChunk& chunk) {
            chunk.run = copyRuns_[next++];
            return true;
        },
        [this](CopyChunk& chunk) { FormatCopies(&chunk); },
        [&](const CopyChunk& chunk) {
            for (size_t a = 0; a < kAttributes; ++a) {
                if (chunk.run.at[a] == kNoView) continue;
                const size_t at = chunk.run.at[a] - heldFrom;
                const size_t size = chunk.values[a].size() * sizeof(float);
                if (!seeks) {
                    std::memcpy(held.data() + at, chunk.values[a].data(), size);
                    continue;
                }
                out.seekp(start + static_cast<std::streamoff>(at));
                out.write(reinterpret_cast<const char*>(chunk.values[a].data()),
                          static_cast<std::streamsize>(size));
            }
        });
    if (seeks)
        out.seekp(start + static_cast<std::streamoff>(streamed_));
    else
        out.write(held.data(), static_cast<std::streamsize>(held.size()));
    return binary_.size() + streamed_;
}

bool Builder::Build(std::string* error, bool nodesFirst) {
    for (size_t i = 0; i < standin::ObjectCount(); ++i)
        if (!Mesh(standin::ObjectAt(i), i, error)) return false;
    // A node's mesh is its item's unless a proxy file has to be read for it
    // or its copy's colour may make a mesh of its own; the look at the
    // materials tells the latter while the first nodes are made.
    if (nodesFirst && !options_.gpuInstancing && !options_.proxyFiles &&
        standin::InstanceCount() != 0) {
        instanceCount_ = standin::InstanceCount();
        placesWhileWriting_ = true;
        while (binary_.size() % 4 != 0) binary_.push_back(0);  // its length is told first
        head_ = "{\"nodes\":[";
        StartLooking();
        return true;
    }
    return PlaceAll(error);
}

bool Builder::PlaceBeforeWriting() {
    JoinLook();
    placesWhileWriting_ = false;
    if (!PlaceAll(&fault_)) return false;
    Finish();
    return true;
}

void Builder::Count(int64_t placed, int64_t leftOut) {
    if (!options_.gpuInstancing) nodeCount_ = placed;
    if (stats_ == nullptr) return;
    stats_->instances = placed;
    stats_->instancesLeftOut = leftOut;
    stats_->meshes = static_cast<int64_t>(meshes_.size());
    stats_->nodes = nodeCount_;
    stats_->proxyFiles = stats_->proxyFilesUnreadable = 0;
    for (const auto& [path, loaded] : proxyFiles_)
        ++(loaded ? stats_->proxyFiles : stats_->proxyFilesUnreadable);
}

void Builder::LookAhead() {
    int shown = kShownNowhere;
    try {
        for (size_t i = 0; i < standin::ShaderCallCount() && shown == kShownNowhere; ++i) {
            const standin::ShaderCallInfo call = standin::ShaderCallAt(i);
            if (call.declaration == nullptr ||
                std::string_view(call.declaration) != "FernfallTexture")
                continue;
            const standin::ParsedShader shader = standin::FindParsedShader(call.declaration);
            int32_t use = 0;
            if (shader.name != nullptr && ReadField(call, shader, "useInstanceColor", &use, 4) &&
                use != 0)
                shown = kShownSomewhere;
        }
    } catch (...) {
        lookFailed_ = std::current_exception();
        shown = kShownSomewhere;
    }
    colourShown_.store(shown);
    colourShown_.notify_all();
    if (lookFailed_) return;
    for (const MaterialRecord& material : materials_)
        if (!material.byColour) (void)standin::MaterialWithTag(material.tag);
}

void Builder::StartLooking() {
    if (!kOnOneThread) {
        try {
            looking_ = std::thread([this] { LookAhead(); });
            return;
        } catch (const std::system_error&) {
        }
    }
    LookAhead();
}

void Builder::JoinLook() {
    if (looking_.joinable()) looking_.join();
    if (lookFailed_) std::rethrow_exception(std::exchange(lookFailed_, nullptr));
}

bool Builder::PlaceAll(std::string* error) {
    if (!Place(error)) return false;
    if (options_.gpuInstancing) {
        PlaceInstancing();
    } else {
        head_ = "{\"nodes\":[";
        for (size_t i = 0; i < instanceCount_ && firstNode_ == kNoNode; ++i)
            if (placed_[i].value != 0) firstNode_ = i;
    }
    if (nodeCount_ == 0) head_ = "{";  // glTF allows no empty arrays
    if (options_.progress) options_.progress(1.0);
    if (stats_ != nullptr) {
        stats_->meshes = static_cast<int64_t>(meshes_.size());
        stats_->nodes = nodeCount_;
        for (const auto& [path, loaded] : proxyFiles_)
            ++(loaded ? stats_->proxyFiles : stats_->proxyFilesUnreadable);
    }
    return true;
}

void Builder::Finish() {
    Json& j = tail_;
    j.text.clear();
    if (nodeCount_ != 0) j.Raw("],");
    j.Raw("\"asset\":{\"version\":\"2.0\",\"generator\":\"Fernfall scene writer\"}");
    if (options_.gpuInstancing && nodeCount_ != 0)
        j.Raw(",\"extensionsUsed\":[\"EXT_mesh_gpu_instancing\"]");
    j.Raw(",\"scene\":0,\"scenes\":[{");
    if (nodeCount_ != 0) {
        j.Raw("\"nodes\":[");
        if (StreamsNodes()) {
            listAt_ = j.text.size();
        } else {
            for (int64_t i = 0; i < nodeCount_; ++i) {
                if (i != 0) j.Raw(",");
                j.Int(i);
            }
        }
        j.Raw("]");
    }
    j.Raw("}]");
    if (!meshes_.empty()) {
        j.Raw(",\"meshes\":[");
        for (size_t i = 0; i < meshes_.size(); ++i) {
            if (i != 0) j.Raw(",");
            j.Raw("{\"name\":");
            j.String(meshes_[i].name);
            j.Raw(",\"primitives\":[");
            bool first = true;
            for (const Primitive& primitive : meshes_[i].primitives) {
                j.Raw(first ? "{" : ",{");
                first = false;
                j.Raw(primitive.body);
                if (primitive.material >= 0) {
                    j.Raw(",\"material\":");
                    j.Int(primitive.material);
                }
                j.Raw("}");
            }
            j.Raw("]}");
        }
        j.Raw("]");
    }
    if (!materials_.empty()) {
        j.Raw(",\"materials\":[");
        for (size_t i = 0; i < materials_.size(); ++i) {
            const MaterialRecord& record = materials_[i];
            std::string name;
            Color c = kGrey;
            if (record.byColour) {
                for (int k = 0; k < 3; ++k)
                    c[k] = static_cast<float>((record.rgb >> (16 - 8 * k)) & 0xFF) / 255.0f;
                char hex[8];
                std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(record.rgb));
                name = std::string("copy colour #") + hex;
            } else {
                const standin::MaterialInfo m = standin::MaterialWithTag(record.tag);
                if (m.shader != 0) c = ShaderColor(m.shader, 0);
                name =
                    m.name != nullptr ? std::string(m.name) : "material " + std::to_string(i + 1);
            }
            const float factor[4] = {Clamp01(c[0]), Clamp01(c[1]), Clamp01(c[2]), 1.0f};
            if (i != 0) j.Raw(",");
            j.Raw("{\"name\":");
            j.String(name);
            j.Raw(",\"pbrMetallicRoughness\":{\"baseColorFactor\":");
            j.Floats(factor, 4);
            j.Raw(",\"metallicFactor\":0,\"roughnessFactor\":0.8}}");
        }
        j.Raw("]");
    }
    if (!accessors_.empty()) {
        j.Raw(",\"accessors\":[");
        for (size_t i = 0; i < accessors_.size(); ++i) {
            const Accessor& a = accessors_[i];
            if (i != 0) j.Raw(",");
            j.Raw("{\"bufferView\":");
            j.Int(static_cast<int64_t>(a.view));
            j.Raw(",\"componentType\":");
            j.Int(a.componentType);
            j.Raw(",\"count\":");
            j.Int(a.count);
            j.Raw(",\"type\":\"");
            j.Raw(a.type);
            j.Raw("\"");
            if (a.minMax) {
                j.Raw(",\"min\":");
                j.Floats(a.min, 3);
                j.Raw(",\"max\":");
                j.Floats(a.max, 3);
            }
            j.Raw("}");
        }
        j.Raw("],\"bufferViews\":[");
        for (size_t i = 0; i < views_.size(); ++i) {
            const ViewRecord& v = views_[i];
            if (i != 0) j.Raw(",");
            j.Raw("{\"buffer\":0,\"byteOffset\":");
            j.Int(static_cast<int64_t>(v.offset));
            j.Raw(",\"byteLength\":");
            j.Int(static_cast<int64_t>(v.size));
            if (v.target != 0) {
                j.Raw(",\"target\":");
                j.Int(v.target);
            }
            j.Raw("}");
        }
        while (binary_.size() % 4 != 0) binary_.push_back(0);
        j.Raw("],\"buffers\":[{\"byteLength\":");
        j.Int(static_cast<int64_t>(BinaryLength()));
        if (!uri_.empty()) {
            j.Raw(",\"uri\":");
            j.String(uri_);
        }
        j.Raw("}]");
    }
    j.Raw("}");
}

// A file name as a relative URI reference (RFC 3986): every byte but the
// unreserved ones percent-encoded, so that "#" starts no fragment and "%"
// no escape, and a UTF-8 name stays its bytes.
std::string EscapeUri(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

void Put32(Sink& out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    out.Put(b, 4);
}

constexpr const char* kTooLarge = "more than 4 GiB, which a .glb cannot hold";

size_t GlbLength(size_t json, size_t binary) {
    return 12 + 8 + (json + 3) / 4 * 4 + (binary == 0 ? 0 : 8 + binary);
}

void PutGlbHeader(Sink& out, size_t json, size_t binary) {
    Put32(out, 0x46546C67u);  // "glTF"
    Put32(out, 2);
    Put32(out, static_cast<uint32_t>(GlbLength(json, binary)));
    Put32(out, static_cast<uint32_t>((json + 3) / 4 * 4));
    Put32(out, 0x4E4F534Au);  // "JSON"
}

// The .glb's header gives the lengths of what follows. A JSON of streamed
// nodes is written first and its header after it, where the target can seek
// back; a pipe gets the file held whole and then copied.
bool WriteGlb(std::ostream& stream, Builder& builder, size_t* written, std::string* failure) {
    // A fault found part way leaves bytes behind in a device or pipe.
    if (builder.PlacesWhileWriting() && StagedDescriptor() < 0 && !builder.PlaceBeforeWriting()) {
        *failure = builder.Fault();
        return false;
    }
    const size_t binary = builder.BinaryLength();
    const bool lengthKnown = builder.JsonLengthKnown();
    const std::streampos start = lengthKnown ? std::streampos(0) : stream.tellp();
    if (start == std::streampos(-1)) {
        std::stringstream held;
        if (!WriteGlb(held, builder, written, failure)) return false;
        const std::string bytes = std::move(held).str();
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(stream);
    }
    Sink out(stream);
    size_t json = builder.JsonLength();
    if (lengthKnown) {
        if (GlbLength(json, binary) > 0xFFFFFFFFu) {
            *failure = kTooLarge;
            return false;
        }
        PutGlbHeader(out, json, binary);
        builder.WriteJson(out);
    } else {
        out.Put("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
        json = builder.WriteJson(out);
        if (!builder.Fault().empty()) {
            *failure = builder.Fault();
            return false;
        }
        if (GlbLength(json, binary) > 0xFFFFFFFFu) {
            *failure = kTooLarge;
            return false;
        }
    }
    out.Put("   ", (json + 3) / 4 * 4 - json);
    if (binary != 0) {
        Put32(out, static_cast<uint32_t>(binary));
        Put32(out, 0x004E4942u);  // "BIN\0"
        builder.WriteBinary(out);
    }
    if (!lengthKnown) {
        stream.seekp(start);
        PutGlbHeader(out, json, binary);
        stream.seekp(0, std::ios::end);
    }
    *written = GlbLength(json, binary);
    return static_cast<bool>(stream);
}

}  // namespace

bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error) {
    return WriteGltfFile(path, options, error, nullptr);
}

bool WriteGltfFile(const std::filesystem::path& path, const GltfOptions& options,
                   std::string* error, GltfStats* stats) {
    std::string local;
    if (error == nullptr) error = &local;
    error->clear();
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".glb" && extension != ".gltf") {
        *error = "\"" + path.string() + "\": a glTF file ends in .glb or .gltf";
        return false;
    }
    const bool binary = extension == ".glb";
    GltfStats counted;
    Builder builder(options, &counted);
    if (!builder.Build(error, binary)) return false;
    std::filesystem::path bin = path;
    bin.replace_extension(".bin");
    if (!binary) builder.SetBufferUri(EscapeUri(bin.filename().string()));
    if (!builder.PlacesWhileWriting()) builder.Finish();

    if (binary) {
        // Known before a byte is written unless the nodes stream.
        if (builder.JsonLengthKnown() &&
            GlbLength(builder.JsonLength(), builder.BinaryLength()) > 0xFFFFFFFFu) {
            *error = "\"" + path.string() + "\": " + kTooLarge;
            return false;
        }
        size_t written = 0;
        if (!WriteFileAtomically(
                path,
                [&](std::ostream& out, std::string* failure) {
                    return WriteGlb(out, builder, &written, failure);
                },
                error)) {
            // The copies' own fault, found as they were written, reads as
            // it would have before.
            if (!builder.Fault().empty()) *error = builder.Fault();
            return false;
        }
        counted.bytes = static_cast<int64_t>(written);
    } else {
        // The buffer and the text that names it are one: both replaced, or neither.
        size_t written = 0;
        std::vector<FileToWrite> files;
        if (builder.BinaryLength() != 0)
            files.push_back({bin, [&](std::ostream& out, std::string*) {
                                 Sink sink(out);
                                 written += builder.WriteBinary(sink);
                                 return static_cast<bool>(out);
                             }});
        files.push_back({path, [&](std::ostream& out, std::string*) {
                             Sink sink(out);
                             written += builder.WriteJson(sink);
                             return static_cast<bool>(out);
                         }});
        if (!WriteFilesAtomically(files, error)) return false;
        counted.bytes = static_cast<int64_t>(written);
    }
    if (stats != nullptr) *stats = counted;
    return true;
}

}  // namespace fernfall::writers
