// The meshes driver: a scene of mesh, parametric and proxy-file sources, each
// copied once or more, built by the geometry shader and checked against the
// description it came from.
//
// One description format serves reading inputs and writing seeds: Transfer
// walks a scene field by field with either a reader or a writer, so the two
// cannot drift apart.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/Exports.h"
#include "scatter/ScatterRecords.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/fuzz/DriverSupport.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {
namespace {

constexpr uint32_t kMaxVerts = 3000;
constexpr uint32_t kMaxFaces = 3000;
constexpr uint32_t kMaxChannels = 120;
constexpr uint32_t kMaxMapVerts = 1024;
constexpr uint32_t kMaxPathLength = 400;
constexpr size_t kCornerEntryBudget = 3000;  // faces times channels
// Channels past this are left out of the translation.
constexpr int32_t kTranslatedChannels = 100;
constexpr ULONG kScatterHandle = 77;

const wchar_t* const kPaths[] = {
    L"C:/proxies/fern.mib",
    L"fern.mib",
    L"",
    L"trees/../fern.mib",
    L"\\\\server\\share\\proxies\\oak.mib",
    L"C:\\proxies\\",
    L"/",
    L"caf\u00e9.mib",
    L"\u6728.mib",
    L"a b\tc.mib",
};

struct ChannelPlan {
    bool supported = false;
    std::vector<Point3> verts;
    std::vector<TVFace> faces;
};
struct ExplicitNormalPlan {
    uint32_t face = 0;
    Point3 normals[3]{};
};
struct MeshPlan {
    std::vector<Point3> verts;
    std::vector<Face> faces;
    std::vector<ChannelPlan> channels;
    std::vector<ExplicitNormalPlan> explicitNormals;
};
struct ProxyPlan {
    uint32_t pathMode = 1;  // 0 no path, 1 from kPaths, 2 any wide text, 3 one letter repeated
    uint32_t pathChoice = 0;
    std::wstring path;
    bool hasScale = true;
    float scale = 1.0f;
    bool meshed = false;  // evaluates into `evaluated`, as after a meshing modifier
    MeshPlan evaluated;
};
struct ProceduralPlan {
    uint32_t shape = 0;
    uint32_t segments = 8;
    float x = 1, y = 1, z = 1;
};
enum : uint32_t { kMeshSource = 0, kProxySource = 1, kProceduralSource = 2, kSourceKinds = 3 };
struct SourcePlan {
    uint32_t kind = kMeshSource;
    MeshPlan mesh;
    ProxyPlan proxy;
    ProceduralPlan procedural;
};
struct MeshScene {
    bool rawIndices = false;  // map faces may point anywhere: robustness only
    bool secondCall = false;
    float metresPerUnit = 1.0f;
    int32_t frame = 0;
    std::vector<uint32_t> materialList;  // entries: 0 none, 1..3 a material
    bool singleMaterial = true;          // with an empty list
    std::vector<SourcePlan> sources;
    std::vector<uint32_t> extraCopies;  // source of each further copy
};

// Reads in FuzzInput's encoding (zeros past the end, FuzzInput::Float's
// selectors), a whole value at a time where FuzzInput tests every byte: at
// up to a few thousand values an input, under coverage instrumentation the
// tests per byte were a fifth of the time an input took.
struct Reader {
    static constexpr bool kReading = true;
    const uint8_t* data;
    size_t size;
    size_t offset = 0;

    // Little-endian, as FuzzInput's byte copy reads on every target we build.
    // No byte array: one on the stack would be set up and torn down by the
    // address sanitizer on every value.
    template <class T>
    T Take() noexcept {
        static_assert(std::is_integral_v<T>);
        using Bits = std::make_unsigned_t<T>;
        Bits bits = 0;
        if (size - offset >= sizeof bits) {
            std::memcpy(&bits, data + offset, sizeof bits);
            offset += sizeof bits;
        } else {
            for (unsigned shift = 0; offset < size; shift += 8)
                bits = static_cast<Bits>(bits | static_cast<Bits>(data[offset++]) << shift);
        }
        return static_cast<T>(bits);
    }
    bool Exhausted() const { return offset >= size; }
    // A face and a map face whole where their bytes are left, without a test
    // per value; false, having read nothing, where they are not.
    bool ReadFace(Face& f, uint32_t vertexCount) noexcept {
        if (size - offset < 3 * sizeof(uint16_t) + sizeof(DWORD) + sizeof(uint16_t)) return false;
        for (DWORD& v : f.v) v = Unchecked<uint16_t>() % vertexCount;
        f.smGroup = Unchecked<DWORD>();
        f.flags = static_cast<DWORD>(Unchecked<uint16_t>()) << 16;
        return true;
    }
    bool ReadMapFace(TVFace& f, bool rawIndices, uint32_t bound) noexcept {
        if (size - offset < 3 * (rawIndices ? sizeof(DWORD) : sizeof(uint16_t))) return false;
        for (DWORD& t : f.t) t = rawIndices ? Unchecked<DWORD>() : Unchecked<uint16_t>() % bound;
        return true;
    }
    void Pick(uint32_t& v, uint32_t bound) { v = Take<uint8_t>() % bound; }
    void Below(uint32_t& v, uint32_t bound) { v = Take<uint16_t>() % bound; }
    void Flag(bool& v) { v = (Take<uint8_t>() & 1u) != 0; }
    void Float(float& v) { v = DecodeFloat<true>(); }
    // Positions are most of an input: with room for three floats of the
    // longest encoding left, they are read without a test per value.
    void Point(Point3& p) {
        if (size - offset >= 3 * kLongestFloat) {
            p.x = DecodeFloat<false>();
            p.y = DecodeFloat<false>();
            p.z = DecodeFloat<false>();
        } else {
            Float(p.x);
            Float(p.y);
            Float(p.z);
        }
    }
    template <class T>
    void Raw(T& v) {
        v = Take<T>();
    }

    static constexpr size_t kLongestFloat = 5;  // selector and raw bits
    template <class T>
    T Unchecked() noexcept {
        T value;
        std::memcpy(&value, data + offset, sizeof value);
        offset += sizeof value;
        return value;
    }
    template <bool kChecked>
    uint8_t Byte() noexcept {
        if constexpr (kChecked) return Take<uint8_t>();
        return data[offset++];
    }
    template <bool kChecked>
    float DecodeFloat() noexcept {
        const uint8_t selector = Byte<kChecked>();
        if (selector < kSpecialFloatCount) return kSpecialFloats[selector];
        if (selector == kRawFloat) {
            if constexpr (kChecked) return std::bit_cast<float>(Take<uint32_t>());
            uint32_t bits;
            std::memcpy(&bits, data + offset, sizeof bits);
            offset += sizeof bits;
            return std::bit_cast<float>(bits);
        }
        // The rest: small numbers with a fraction, the common case of real data.
        return static_cast<float>(static_cast<int8_t>(Byte<kChecked>())) / 16.0f;
    }
};
struct Writer {
    static constexpr bool kReading = false;
    FuzzOutput& out;
    static bool Exhausted() { return false; }
    void Pick(uint32_t& v, uint32_t) { out.Pick(v); }
    void Below(uint32_t& v, uint32_t) { out.Below(v); }
    void Flag(bool& v) { out.Flag(v); }
    void Float(float& v) { out.Float(v); }
    void Point(Point3& p) {
        Float(p.x);
        Float(p.y);
        Float(p.z);
    }
    template <class T>
    void Raw(T& v) {
        out.Put(v);
    }
};

// A vector's size through `io`: read and applied, or written.
template <class IO, class V>
void Size(IO& io, V& vector, uint32_t bound, bool wide) {
    uint32_t n = static_cast<uint32_t>(vector.size());
    if (wide) {
        io.Below(n, bound + 1);
    } else {
        io.Pick(n, bound + 1);
    }
    if constexpr (IO::kReading) vector.resize(n);
}

// Each element of `vector` through `transfer`. Past the end of an input
// every byte reads as zero, so a count there would only add copies of one
// all-zero element, and a short input could promise thousands of them: the
// vector ends with the element during which the input ran out. Seeds are
// written whole and never end early.
template <class IO, class V, class F>
void Elements(IO& io, V& vector, F transfer) {
    for (size_t i = 0; i < vector.size(); ++i) {
        transfer(vector[i]);
        if (io.Exhausted()) {
            vector.resize(i + 1);
            return;
        }
    }
}

template <class IO>
void TransferPoint(IO& io, Point3& p) {
    io.Point(p);
}

template <class IO>
void Transfer(IO& io, MeshPlan& mesh, bool rawIndices) {
    Size(io, mesh.verts, kMaxVerts, true);
    Size(io, mesh.faces, kMaxFaces, true);
    Size(io, mesh.channels, kMaxChannels, false);
    if constexpr (IO::kReading) {
        if (mesh.verts.empty()) mesh.faces.clear();  // a face needs vertices
        // Every corner carries one entry per channel: many channels go with
        // few faces, so that one input stays quick.
        const size_t faceBudget = kCornerEntryBudget / std::max<size_t>(mesh.channels.size(), 1);
        if (mesh.faces.size() > faceBudget) mesh.faces.resize(faceBudget);
    }
    Elements(io, mesh.verts, [&](Point3& p) { TransferPoint(io, p); });
    const auto vertexCount = static_cast<uint32_t>(mesh.verts.size());
    Elements(io, mesh.faces, [&](Face& f) {
        if constexpr (IO::kReading) {
            if (io.ReadFace(f, vertexCount)) return;
        }
        for (DWORD& v : f.v) {
            uint32_t index = v;
            io.Below(index, vertexCount);
            v = index;
        }
        io.Raw(f.smGroup);
        auto material = static_cast<uint16_t>(f.flags >> 16);
        io.Raw(material);
        f.flags = static_cast<DWORD>(material) << 16;
    });
    const auto faceCount = static_cast<uint32_t>(mesh.faces.size());
    Elements(io, mesh.channels, [&](ChannelPlan& channel) {
        io.Flag(channel.supported);
        if (!channel.supported) return;
        Size(io, channel.verts, kMaxMapVerts, true);
        Elements(io, channel.verts, [&](Point3& p) { TransferPoint(io, p); });
        const auto mapVertexCount = static_cast<uint32_t>(channel.verts.size());
        // Map faces stay parallel to the faces, however early the input ends.
        if constexpr (IO::kReading) channel.faces.resize(faceCount);
        for (TVFace& f : channel.faces) {
            if constexpr (IO::kReading) {
                if (io.ReadMapFace(f, rawIndices, std::max(mapVertexCount, 1u))) continue;
            }
            for (DWORD& t : f.t) {
                if (rawIndices) {
                    io.Raw(t);
                } else {
                    // Without map vertices the only index that stays inside
                    // the object is 0: the channel's base.
                    uint32_t index = t;
                    io.Below(index, std::max(mapVertexCount, 1u));
                    t = index;
                }
            }
        }
    });
    Size(io, mesh.explicitNormals, 3, false);
    if constexpr (IO::kReading) {
        if (faceCount == 0) mesh.explicitNormals.clear();
    }
    for (ExplicitNormalPlan& n : mesh.explicitNormals) {
        io.Below(n.face, faceCount);
        for (Point3& p : n.normals) TransferPoint(io, p);
    }
}

template <class IO>
void Transfer(IO& io, ProxyPlan& proxy, bool rawIndices) {
    io.Pick(proxy.pathMode, 4);
    switch (proxy.pathMode) {
        case 1:
            io.Pick(proxy.pathChoice, static_cast<uint32_t>(std::size(kPaths)));
            if constexpr (IO::kReading) proxy.path = kPaths[proxy.pathChoice];
            break;
        case 2: {
            Size(io, proxy.path, kMaxPathLength, true);
            for (wchar_t& c : proxy.path) {
                auto code = static_cast<uint16_t>(c);
                io.Raw(code);
                // A terminator inside would only shorten the text.
                c = code == 0 ? L'_' : static_cast<wchar_t>(code);
            }
            break;
        }
        case 3: {
            uint32_t length = static_cast<uint32_t>(proxy.path.size());
            io.Below(length, kMaxPathLength + 1);
            uint32_t letter = proxy.path.empty() ? 0 : static_cast<uint32_t>(proxy.path[0] - L'a');
            io.Pick(letter, 26);
            if constexpr (IO::kReading)
                proxy.path.assign(length, static_cast<wchar_t>(L'a' + letter));
            break;
        }
        default:
            break;
    }
    io.Flag(proxy.hasScale);
    io.Float(proxy.scale);
    // The host keeps only finite scales.
    if constexpr (IO::kReading) {
        if (!std::isfinite(proxy.scale)) proxy.scale = 1.0f;
    }
    io.Flag(proxy.meshed);
    if (proxy.meshed) Transfer(io, proxy.evaluated, rawIndices);
}

template <class IO>
void Transfer(IO& io, MeshScene& scene) {
    io.Flag(scene.rawIndices);
    io.Flag(scene.secondCall);
    io.Float(scene.metresPerUnit);
    io.Raw(scene.frame);
    Size(io, scene.materialList, 4, false);
    if (scene.materialList.empty()) io.Flag(scene.singleMaterial);
    for (uint32_t& entry : scene.materialList) io.Pick(entry, 4);
    uint32_t sourceCount = static_cast<uint32_t>(scene.sources.size()) - 1;
    io.Pick(sourceCount, 4);
    if constexpr (IO::kReading) scene.sources.resize(sourceCount + 1);
    for (SourcePlan& source : scene.sources) {
        io.Pick(source.kind, kSourceKinds);
        switch (source.kind) {
            case kMeshSource:
                Transfer(io, source.mesh, scene.rawIndices);
                break;
            case kProxySource:
                Transfer(io, source.proxy, scene.rawIndices);
                break;
            default:
                io.Pick(source.procedural.shape, 3);
                // Up to 16 segments: every way the host makes or refuses a
                // shape, in a few hundred triangles at most.
                io.Pick(source.procedural.segments, 17);
                io.Float(source.procedural.x);
                io.Float(source.procedural.y);
                io.Float(source.procedural.z);
                break;
        }
    }
    Size(io, scene.extraCopies, 5, false);
    for (uint32_t& s : scene.extraCopies) io.Pick(s, static_cast<uint32_t>(scene.sources.size()));
}

// A host mesh description whose arrays live as long as this.
struct HostMesh {
    std::vector<standin::MapChannelDesc> channels;
    standin::MeshDesc desc{};

    explicit HostMesh(const MeshPlan& plan) {
        for (const ChannelPlan& c : plan.channels) {
            channels.push_back({c.supported ? 1 : 0, static_cast<int32_t>(c.verts.size()),
                                c.verts.data(), c.faces.data()});
        }
        desc = {static_cast<int32_t>(plan.verts.size()),
                static_cast<int32_t>(plan.faces.size()),
                plan.verts.data(),
                plan.faces.data(),
                static_cast<int32_t>(channels.size()),
                0,
                channels.data()};
    }
};

// What a source became in the first call.
struct Translated {
    bool done = false;
    miTag item = miNULLTAG;
};

class MeshesRun {
public:
    explicit MeshesRun(MeshScene& scene) : scene_(scene) {}

    Finding Run() {
        if (Finding f = StartScene(); !f.empty()) return f;
        standin::SetMasterScale(static_cast<double>(scene_.metresPerUnit));
        if (Finding f = MakeCarrier(); !f.empty()) return f;
        if (Finding f = MakeSources(); !f.empty()) return f;
        if (standin::CreateNode({kScatterHandle, 0, L"1 Scatter", nullptr}) == nullptr)
            return "the host refused the scatter node";

        std::vector<ScatterProxy> copies;
        for (uint32_t s = 0; s < scene_.sources.size(); ++s)
            copies.push_back(CopyOf(s, copies.size()));
        for (uint32_t s : scene_.extraCopies) copies.push_back(CopyOf(s, copies.size()));
        TheEnvironment().pluginApi.setCopies(copies.data(), static_cast<int32_t>(copies.size()));

        std::vector<Translated> translated(scene_.sources.size());
        bool over = false;
        if (Finding f = Call(copies, translated, scene_.frame, over); !f.empty()) return f;
        if (scene_.secondCall && !over) {
            const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(scene_.frame) + 1u);
            if (Finding f = Call(copies, translated, next, over); !f.empty()) return f;
        }
        return {};
    }

private:
    Finding MakeCarrier() {
        miTag materials[3];
        for (miTag& m : materials) m = standin::CreateMaterial(nullptr);
        std::vector<miTag> list;
        for (uint32_t entry : scene_.materialList)
            list.push_back(entry == 0 ? miNULLTAG : materials[entry - 1]);
        if (list.empty()) {
            single_ = scene_.singleMaterial ? materials[0] : miNULLTAG;
            carrier_ = standin::CreateCarrierInstance(0, single_, 0);
        } else {
            materialList_ = list;
            carrier_ = standin::CreateCarrierInstance(
                0, standin::CreateMaterialList(list.data(), list.size()),
                static_cast<int32_t>(list.size()));
        }
        return carrier_ != miNULLTAG ? Finding{} : "the renderer refused the carrying instance";
    }

    Finding MakeSources() {
        for (SourcePlan& source : scene_.sources) {
            Object* object = nullptr;
            TriObject* meshObject = nullptr;
            if (source.kind == kMeshSource) {
                const HostMesh mesh(source.mesh);
                meshObject = standin::CreateMeshObject(mesh.desc);
                object = meshObject;
                if (meshObject != nullptr) {
                    for (const ExplicitNormalPlan& n : source.mesh.explicitNormals) {
                        standin::SetExplicitNormals(meshObject->GetMesh(), static_cast<int>(n.face),
                                                    n.normals);
                    }
                }
            } else if (source.kind == kProxySource) {
                const HostMesh evaluated(source.proxy.evaluated);
                object = standin::CreateProxyFileObject(
                    {source.proxy.pathMode == 0 ? nullptr : source.proxy.path.c_str(),
                     source.proxy.hasScale ? 1 : 0, source.proxy.scale,
                     source.proxy.meshed ? &evaluated.desc : nullptr});
            } else {
                const ProceduralPlan& p = source.procedural;
                object = standin::CreateProceduralObject(
                    {static_cast<standin::ProceduralShape>(p.shape),
                     static_cast<int32_t>(p.segments), p.x, p.y, p.z});
                // Shapes the host cannot make: a box, which it always can.
                if (object == nullptr)
                    object = standin::CreateProceduralObject(
                        {standin::ProceduralShape::kBox, 0, 1, 1, 1});
            }
            if (object == nullptr)
                return "the host refused a valid source: " + std::string(standin::LastHostError());
            INode* node = standin::CreateNode({0, 1, L"source", object});
            if (node == nullptr) return "the host refused a source node";
            nodes_.push_back(node);
            meshObjects_.push_back(meshObject);
        }
        return {};
    }

    ScatterProxy CopyOf(uint32_t source, size_t position) const {
        ScatterProxy copy{};
        const float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, static_cast<float>(position), 0, 0};
        std::copy(std::begin(t), std::end(t), copy.transform);
        copy.sourceNode = nodes_[source];
        copy.sampleKey = source;  // copies of one source share its translation
        return copy;
    }

    // The file name a proxy-file source's binary proxy is called with: its
    // path as the renderer takes it, or an empty one for a source without a
    // path or with one that does not convert.
    static std::string ProxyFileName(const ProxyPlan& proxy) {
        if (proxy.pathMode == 0) return {};
        char narrow[256];
        size_t converted = 0;
        if (platform::WideToNarrow(&converted, narrow, sizeof narrow, proxy.path.c_str(),
                                   proxy.path.size()) != 0)
            return {};
        return narrow;
    }

    Finding Call(const std::vector<ScatterProxy>& copies, std::vector<Translated>& translated,
                 int32_t frame, bool& over) {
        // The model: every source translates to an element of its own, a
        // proxy-file source with a bad path or none included, so every copy
        // becomes an instance and the call succeeds.
        const size_t expectedInstances = copies.size();
        const miBoolean expectedAnswer = miTRUE;

        const size_t violationsBefore = standin::ViolationCount();
        const size_t instancesBefore = standin::InstanceCount();
        miCamera camera{};
        camera.frame = frame;
        miState state{};
        state.camera = &camera;
        state.instance = carrier_;
        miTag result = miNULLTAG;
        int32_t parameters = static_cast<int32_t>(kScatterHandle);
        const miBoolean answer = FernfallMental(&result, &state, &parameters);

        if (standin::LiveConvertedObjectCount() != 0)
            return Describe("a converted mesh was not deleted", violationsBefore);
        for (size_t s = 0; s < meshObjects_.size(); ++s) {
            if (meshObjects_[s] == nullptr) continue;
            const Mesh& mesh = meshObjects_[s]->GetMesh();
            if (standin::MapChannelReads(mesh, 0) != 0) return "channel 0 was read";
            for (int k = kTranslatedChannels; k < mesh.getNumMaps(); ++k)
                if (standin::MapChannelReads(mesh, k) != 0)
                    return "a channel past the table was read";
        }
        if (scene_.rawIndices) {
            over = true;  // corrupt map faces: anything but a crash will do
            return {};
        }

        auto finding = [&](const std::string& what) {
            return Describe("frame " + std::to_string(frame) + ": " + what, violationsBefore);
        };
        if (answer != expectedAnswer)
            return finding("answered " + std::to_string(answer) + ", expected " +
                           std::to_string(expectedAnswer));
        const std::string unexpected = UnexpectedViolations(violationsBefore);
        if (!unexpected.empty()) return finding(unexpected);
        if (standin::InstanceCount() - instancesBefore != expectedInstances)
            return finding(std::to_string(standin::InstanceCount() - instancesBefore) +
                           " instances, expected " + std::to_string(expectedInstances));

        for (size_t i = 0; i < expectedInstances; ++i) {
            const standin::InstanceInfo instance = standin::InstanceAt(instancesBefore + i);
            const size_t s = static_cast<size_t>(copies[i].sampleKey);
            Translated& t = translated[s];
            if (!t.done) {
                t.done = true;
                t.item = instance.item;
                if (Finding f = CheckTranslation(scene_.sources[s], instance.item); !f.empty())
                    return finding("source " + std::to_string(s) + ": " + f);
            } else if (instance.item != t.item) {
                return finding("copy " + std::to_string(i) +
                               " shows another element than its source's first copy");
            }
        }
        return {};
    }

    Finding CheckTranslation(const SourcePlan& source, miTag item) const {
        if (source.kind == kMeshSource) return CheckMesh(source.mesh, item);
        if (source.kind == kProxySource && source.proxy.meshed)
            return CheckMesh(source.proxy.evaluated, item);
        if (source.kind == kProxySource) return CheckProxy(source.proxy, item);
        return standin::ObjectWithTag(item).tag == item ? Finding{} : "no polygon object";
    }

    Finding CheckMesh(const MeshPlan& mesh, miTag item) const {
        const standin::ObjectInfo o = standin::ObjectWithTag(item);
        if (o.tag != item) return "no polygon object";
        if (o.record->visible != 1 || o.record->shadow != 1)
            return "object not visible or casts no shadow";
        const size_t faceCount = mesh.faces.size();
        if (o.vertexCount != 3 * faceCount || o.polygonCount != faceCount)
            return std::to_string(o.vertexCount) + " vertices and " +
                   std::to_string(o.polygonCount) + " polygons for " + std::to_string(faceCount) +
                   " faces";
        if (o.vectorCount < mesh.verts.size()) return "fewer vectors than positions";
        for (size_t v = 0; v < mesh.verts.size(); ++v) {
            const Point3& p = mesh.verts[v];
            if (!SameBits(o.vectors[v].x, p.x) || !SameBits(o.vectors[v].y, p.y) ||
                !SameBits(o.vectors[v].z, p.z))
                return "position " + std::to_string(v) + " differs";
        }
        const int32_t channelEnd =
            std::min(static_cast<int32_t>(mesh.channels.size()), kTranslatedChannels);
        const uint32_t textures = channelEnd > 1 ? static_cast<uint32_t>(channelEnd - 1) : 0u;
        for (size_t f = 0; f < faceCount; ++f) {
            for (size_t c = 0; c < 3; ++c) {
                const standin::ObjectVertex& vertex = o.vertices[3 * f + c];
                if (vertex.position != static_cast<int32_t>(mesh.faces[f].v[c]))
                    return "vertex " + std::to_string(3 * f + c) + " has another position";
                if (vertex.normal < 0) return "vertex without normal";
                if (vertex.textureCount != textures)
                    return "vertex with " + std::to_string(vertex.textureCount) +
                           " texture entries";
            }
            const standin::ObjectPolygon& polygon = o.polygons[f];
            if (polygon.convex != 1 || polygon.indexCount != 3)
                return "polygon " + std::to_string(f) + " is not a convex triangle";
            for (uint32_t i = 0; i < 3; ++i)
                if (o.polygonIndices[polygon.firstIndex + i] != static_cast<int32_t>(3 * f + i))
                    return "polygon " + std::to_string(f) + " does not use its own vertices";
            const uint32_t id = mesh.faces[f].flags >> 16;
            const miTag material =
                materialList_.empty() ? single_ : materialList_[id % materialList_.size()];
            if (polygon.material != material)
                return "polygon " + std::to_string(f) + " has another material";
        }
        return {};
    }

    Finding CheckProxy(const ProxyPlan& proxy, miTag item) const {
        miTag call = miNULLTAG;
        for (size_t i = 0; i < standin::AssignedFunctionCount(); ++i) {
            const standin::AssignedFunctionInfo a = standin::AssignedFunctionAt(i);
            if (a.function == item) call = a.source;
        }
        for (size_t i = 0; i < standin::FunctionCallCount(); ++i) {
            const standin::FunctionCallInfo info = standin::FunctionCallAt(i);
            if (info.tag != call || call == miNULLTAG) continue;
            if (info.valueCount != 4 || std::string(info.values[0].text) != ProxyFileName(proxy))
                return "the binary proxy was not called for the object's file";
            const float scale = proxy.hasScale ? proxy.scale : 1.0f;
            const auto metres =
                static_cast<float>(static_cast<double>(scale) / GetMasterScale(UNITS_METERS));
            if (proxy.hasScale && !SameBits(info.values[2].scalar, metres))
                return "the binary proxy got another scale";
            return {};
        }
        return "no binary proxy call behind the instanced function";
    }

    MeshScene& scene_;
    miTag carrier_ = miNULLTAG;
    miTag single_ = miNULLTAG;
    std::vector<miTag> materialList_;
    std::vector<INode*> nodes_;
    std::vector<TriObject*> meshObjects_;
};

}  // namespace

Finding RunMeshesInput(const uint8_t* data, size_t size) {
    Reader reader{data, size};
    MeshScene scene;
    Transfer(reader, scene);
    Finding finding = MeshesRun(scene).Run();
    // The scene goes with its input: what an input allocates, it frees.
    // Left for the next input's start to clear, it had libFuzzer's leak
    // check run every input that grew the heap a second time, and find no
    // more than the scene.
    standin::ResetRenderer();
    standin::ResetHost();
    TheEnvironment().pluginApi.reset();
    return finding;
}

std::vector<uint8_t> EncodeMeshSeed(const MeshSliceSeed& seed) {
    MeshScene scene;
    scene.secondCall = true;
    for (int32_t m = 0; m < seed.materialListSize; ++m)
        scene.materialList.push_back(1 + static_cast<uint32_t>(m % 3));
    MeshPlan mesh;
    for (size_t i = 0; i + 2 < seed.positions.size(); i += 3)
        mesh.verts.push_back({seed.positions[i], seed.positions[i + 1], seed.positions[i + 2]});
    for (size_t f = 0; 3 * f + 2 < seed.faces.size(); ++f) {
        mesh.faces.push_back(standin::MakeFace(seed.faces[3 * f], seed.faces[3 * f + 1],
                                               seed.faces[3 * f + 2], seed.smoothingGroups[f],
                                               seed.materialIds[f]));
    }
    if (!seed.mapVertices.empty()) {
        mesh.channels.resize(2);  // channel 0 holds no data
        ChannelPlan& uv = mesh.channels[1];
        uv.supported = true;
        for (size_t i = 0; i + 2 < seed.mapVertices.size(); i += 3)
            uv.verts.push_back(
                {seed.mapVertices[i], seed.mapVertices[i + 1], seed.mapVertices[i + 2]});
        for (size_t f = 0; f < mesh.faces.size(); ++f)
            uv.faces.push_back(
                {{seed.mapFaces[3 * f], seed.mapFaces[3 * f + 1], seed.mapFaces[3 * f + 2]}});
    }
    SourcePlan source;
    if (seed.asProxyEvaluatedMesh) {
        source.kind = kProxySource;
        source.proxy.meshed = true;
        source.proxy.path = kPaths[0];
        source.proxy.evaluated = mesh;
    } else {
        source.kind = kMeshSource;
        source.mesh = mesh;
    }
    scene.sources.push_back(source);
    // A parametric source and a proxy-file source beside the slice.
    SourcePlan sphere;
    sphere.kind = kProceduralSource;
    scene.sources.push_back(sphere);
    SourcePlan proxy;
    proxy.kind = kProxySource;
    proxy.proxy.scale = 2.0f;
    scene.sources.push_back(proxy);
    scene.extraCopies = {0, 1, 0};

    FuzzOutput out;
    Writer writer{out};
    Transfer(writer, scene);
    return out.Bytes();
}

}  // namespace fernfall::fuzz
