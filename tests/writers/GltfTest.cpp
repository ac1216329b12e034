// glTF of a scene the library built: read back by our own reading of the
// JSON and binary buffer, and by two outside checkers, Khronos's validator
// and assimp. A checker that is not installed fails the test.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <nlohmann/json.hpp>

#include "tests/writers/LibraryScene.h"
#include "writers/Gltf.h"
#include "writers/WriteBehind.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct CommandRun {
    int status = -1;
    std::string output;
};

CommandRun Command(const std::string& command) {
    CommandRun run;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The JSON and the binary chunk of a .glb, or a .gltf and its .bin.
struct Asset {
    json gltf;
    std::string bin;

    template <class T>
    std::vector<T> Read(int accessor) const {
        const json& a = gltf["accessors"][accessor];
        const json& view = gltf["bufferViews"][a["bufferView"].get<int>()];
        const size_t components = a["type"] == "SCALAR" ? 1
                                  : a["type"] == "VEC2" ? 2
                                  : a["type"] == "VEC3" ? 3
                                                        : 4;
        std::vector<T> out(a["count"].get<size_t>() * components);
        std::memcpy(out.data(), bin.data() + view["byteOffset"].get<size_t>(),
                    out.size() * sizeof(T));
        return out;
    }
};

Asset Load(const fs::path& path) {
    Asset asset;
    const std::string bytes = Read(path);
    if (path.extension() == ".glb") {
        uint32_t header[5];
        std::memcpy(header, bytes.data(), sizeof header);
        EXPECT_EQ(header[0], 0x46546C67u);
        EXPECT_EQ(header[2], bytes.size());
        asset.gltf = json::parse(bytes.substr(20, header[3]));
        const size_t binAt = 20 + header[3];
        if (binAt == bytes.size()) return asset;  // no buffer
        uint32_t binLength;
        std::memcpy(&binLength, bytes.data() + binAt, 4);
        asset.bin = bytes.substr(binAt + 8, binLength);
    } else {
        asset.gltf = json::parse(bytes);
        asset.bin = Read(path.parent_path() / asset.gltf["buffers"][0]["uri"].get<std::string>());
    }
    return asset;
}

// The host's Z-up in glTF's Y-up: (x, y, z) -> (x, z, -y).
std::array<float, 3> UpToY(const std::array<float, 3>& p) { return {p[0], p[2], -p[1]}; }

// p M for a row-vector 4 x 4 matrix, as the renderer and glTF's column-major
// storage both hold it.
std::array<float, 3> Place(const std::array<float, 3>& p, const float* m) {
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
    return out;
}

std::array<float, 16> MatrixOf(const json& values) {
    std::array<float, 16> m{};
    for (int k = 0; k < 16; ++k) m[k] = values[k].get<float>();
    return m;
}

// A proxy-file source whose file the host can read as a mesh.
constexpr const MCHAR* kSpiderProxy = L"" FERNFALL_ASSET_DIR "/spider/spider.obj";

class GltfTest : public LibraryScene {
protected:
    void SetUp() override {
        LibraryScene::SetUp();
        folder_ = fs::temp_directory_path() /
                  ("gltf-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        fs::remove_all(folder_);
        LibraryScene::TearDown();
    }

    fs::path folder_;
};

TEST_F(GltfTest, OneNodePerInstanceSharingItsObjectsMesh) {
    Build(300, 2);
    const fs::path file = folder_ / "meadow.glb";
    std::string error;
    writers::GltfStats stats;
    ASSERT_TRUE(writers::WriteGltfFile(file, {}, &error, &stats)) << error;
    const Asset asset = Load(file);
    const json& g = asset.gltf;
    EXPECT_FALSE(g.contains("extensionsUsed"));
    ASSERT_GE(g["meshes"].size(), standin::ObjectCount());
    EXPECT_EQ(stats.bytes, static_cast<int64_t>(fs::file_size(file)));

    // Every instance of an object is a node with its matrix, turned Y-up;
    // proxies are left out. Each copy carries a colour, so its node shows
    // its object's mesh in the material of that colour.
    size_t node = 0, proxies = 0;
    std::map<miTag, int> meshOf;
    for (size_t i = 0; i < standin::ObjectCount(); ++i)
        meshOf[standin::ObjectAt(i).tag] = static_cast<int>(i);
    std::set<std::array<long, 3>> colours;
    std::set<std::pair<int, std::array<long, 3>>> colouredMeshes;
    for (size_t i = 0; i < standin::InstanceCount(); ++i) {
        const standin::InstanceInfo instance = standin::InstanceAt(i);
        if (!meshOf.contains(instance.item)) {
            ++proxies;
            continue;
        }
        const json& n = g["nodes"][node++];
        EXPECT_EQ(n["name"], instance.name);
        const json& mesh = g["meshes"][n["mesh"].get<int>()];
        const json& objectMesh = g["meshes"][meshOf[instance.item]];
        ASSERT_EQ(mesh["primitives"].size(), objectMesh["primitives"].size());
        InstanceColorData data;
        std::memcpy(&data, standin::UserDataWithTag(instance.record->userdata).bytes, sizeof data);
        const std::array<long, 3> rgb{std::lround(std::clamp(data.red, 0.0f, 1.0f) * 255),
                                      std::lround(std::clamp(data.green, 0.0f, 1.0f) * 255),
                                      std::lround(std::clamp(data.blue, 0.0f, 1.0f) * 255)};
        // Only bark, a colour mix with useInstanceColor on, shows the copy's
        // colour; leaf's mask and the material without a shader keep theirs.
        bool shown = false;
        for (size_t p = 0; p < mesh["primitives"].size(); ++p) {
            const json& primitive = mesh["primitives"][p];
            const json& own = objectMesh["primitives"][p];
            EXPECT_EQ(primitive["attributes"], own["attributes"]);
            EXPECT_EQ(primitive["indices"], own["indices"]);
            if (!own.contains("material") ||
                g["materials"][own["material"].get<int>()]["name"] != "bark") {
                EXPECT_EQ(primitive.value("material", -1), own.value("material", -1)) << i;
                continue;
            }
            shown = true;
            const json& factor = g["materials"][primitive["material"].get<int>()]
                                  ["pbrMetallicRoughness"]["baseColorFactor"];
            for (int k = 0; k < 3; ++k) ASSERT_EQ(factor[k].get<float>(), rgb[k] / 255.0f) << i;
        }
        if (shown) {
            colours.insert(rgb);
            colouredMeshes.insert({meshOf[instance.item], rgb});
        } else {
            EXPECT_EQ(n["mesh"], meshOf[instance.item]) << i;
        }
        // A point p of the object lands, in glTF's axes, where p M lands.
        const float* m = instance.record->tf.local_to_global;
        for (const std::array<float, 3>& p :
             {std::array<float, 3>{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, -3, 5}}) {
            const std::array<float, 3> host = Place(p, m);
            const std::array<float, 3> up = Place(UpToY(p), MatrixOf(n["matrix"]).data());
            const std::array<float, 3> expected = UpToY(host);
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(up[k], expected[k], 1e-3) << i;
        }
    }
    // One material per colour, one mesh per object and colour, however many
    // copies share them.
    EXPECT_EQ(g["materials"].size(), 3u + colours.size());
    EXPECT_EQ(g["meshes"].size(), standin::ObjectCount() + colouredMeshes.size());
    EXPECT_GT(colours.size(), 1u);
    EXPECT_LT(colouredMeshes.size(), node);
    EXPECT_EQ(node, g["nodes"].size());
    EXPECT_GT(proxies, 0u);
    EXPECT_EQ(stats.instancesLeftOut, static_cast<int64_t>(proxies));
    EXPECT_EQ(stats.instances + stats.instancesLeftOut,
              static_cast<int64_t>(standin::InstanceCount()));

    // The mesh's vertices as the object holds them: positions, unit normals,
    // one UV set per texture entry with v flipped.
    const standin::ObjectInfo box = standin::ObjectAt(1);
    const json& primitive = g["meshes"][1]["primitives"][0];
    const auto positions = asset.Read<float>(primitive["attributes"]["POSITION"].get<int>());
    const auto normals = asset.Read<float>(primitive["attributes"]["NORMAL"].get<int>());
    ASSERT_EQ(positions.size(), 3 * box.vertexCount);
    ASSERT_GT(box.vertices[0].textureCount, 0u);
    const auto uv = asset.Read<float>(primitive["attributes"]["TEXCOORD_0"].get<int>());
    EXPECT_EQ(primitive["attributes"].contains("TEXCOORD_" +
                                               std::to_string(box.vertices[0].textureCount)),
              false);
    for (size_t v = 0; v < box.vertexCount; ++v) {
        const miVector& p = box.vectors[box.vertices[v].position];
        EXPECT_EQ(positions[3 * v], p.x);
        EXPECT_EQ(positions[3 * v + 1], p.z);
        EXPECT_EQ(positions[3 * v + 2], -p.y);
        EXPECT_NEAR(std::hypot(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]), 1.0, 1e-6);
        const miVector& t = box.vectors[box.textures[box.vertices[v].firstTexture].vector];
        EXPECT_EQ(uv[2 * v], t.x);
        EXPECT_EQ(uv[2 * v + 1], 1.0f - t.y);
    }
    // Materials in the order polygons first use them, with the shaders' colours:
    // the box's six sides take the carrier's three materials in turn.
    const json& bark = g["materials"][0];
    EXPECT_EQ(bark["name"], "bark");
    // The colour mix's mean colour.
    EXPECT_NEAR(bark["pbrMetallicRoughness"]["baseColorFactor"][0].get<float>(), 0.35f, 1e-6);
    EXPECT_NEAR(bark["pbrMetallicRoughness"]["baseColorFactor"][1].get<float>(), 0.65f, 1e-6);
    // The mask: the checker's mean inverted (0.5) times the green constant.
    const json& leaf = g["materials"][1]["pbrMetallicRoughness"]["baseColorFactor"];
    EXPECT_NEAR(leaf[0].get<float>(), 0.1f, 1e-6);
    EXPECT_NEAR(leaf[1].get<float>(), 0.4f, 1e-6);
}

// Every file's bytes, the .bin beside a .gltf included.
std::string FilesOf(const fs::path& file) {
    std::string bytes = Read(file);
    if (file.extension() == ".gltf") {
        fs::path bin = file;
        bytes += Read(bin.replace_extension(".bin"));
    }
    return bytes;
}

// Many instances are read, formatted and written in chunks on many threads:
// the bytes are those of one thread, in either layout and either form. The
// nodes are the placed instances in order, across chunks and with the
// proxies' copies left out between them; with instancing, each object's
// copies are more than one run of them, and each copy keeps its place.
TEST_F(GltfTest, ThreadsChangeNoByteOfTheNodesOrTheCopies) {
    Build(14000, 2);
    ASSERT_GT(standin::InstanceCount(), 3 * 8192u);
    std::set<miTag> objects;
    for (size_t i = 0; i < standin::ObjectCount(); ++i) objects.insert(standin::ObjectAt(i).tag);
    struct Case {
        const char* file;
        bool instancing;
    };
    for (const Case& c : {Case{"nodes.glb", false}, Case{"nodes.gltf", false},
                          Case{"copies.glb", true}, Case{"copies.gltf", true}}) {
        SCOPED_TRACE(c.file);
        // In folders of their own: a .gltf names its .bin.
        const fs::path one = folder_ / "one" / c.file, all = folder_ / "all" / c.file;
        fs::create_directories(one.parent_path());
        fs::create_directories(all.parent_path());
        std::string error;
        {
            const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            ASSERT_TRUE(writers::WriteGltfFile(one, {c.instancing}, &error)) << error;
        }
        writers::GltfStats stats;
        ASSERT_TRUE(writers::WriteGltfFile(all, {c.instancing}, &error, &stats)) << error;
        EXPECT_TRUE(FilesOf(one) == FilesOf(all));
        EXPECT_EQ(stats.bytes, static_cast<int64_t>(FilesOf(all).size()));
        EXPECT_GT(stats.instancesLeftOut, 0);

        const Asset asset = Load(all);
        const json& nodes = asset.gltf["nodes"];
        ASSERT_EQ(static_cast<int64_t>(nodes.size()), stats.nodes);
        // The scene lists every node once, in order, across its own chunks.
        const json& listed = asset.gltf["scenes"][0]["nodes"];
        ASSERT_EQ(listed.size(), nodes.size());
        if (!c.instancing) {
            ASSERT_GT(listed.size(), 16384u) << "a list of more than one chunk";
        }
        for (size_t n = 0; n < listed.size(); ++n) ASSERT_EQ(listed[n], n);
        if (!c.instancing) {
            size_t node = 0;
            for (size_t i = 0; i < standin::InstanceCount(); ++i) {
                const standin::InstanceInfo instance = standin::InstanceAt(i);
                if (!objects.contains(instance.item)) continue;
                ASSERT_LT(node, nodes.size());
                ASSERT_EQ(nodes[node++]["name"], instance.name) << "instance " << i;
            }
            EXPECT_EQ(node, nodes.size());
            continue;
        }
        // The copies of node o are the instances of object o, in order: each
        // translation is its matrix's, turned, and each colour its user data's.
        ASSERT_EQ(nodes.size(), standin::ObjectCount());
        for (size_t o = 0; o < standin::ObjectCount(); ++o) {
            const json& attributes =
                nodes[o]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"];
            const auto t = asset.Read<float>(attributes["TRANSLATION"].get<int>());
            const auto colour = asset.Read<float>(attributes["_COLOR_0"].get<int>());
            ASSERT_GT(t.size(), 3 * 8192u) << "one run of copies at most";
            size_t k = 0;
            for (size_t i = 0; i < standin::InstanceCount(); ++i) {
                const standin::InstanceInfo instance = standin::InstanceAt(i);
                if (instance.item != standin::ObjectAt(o).tag) continue;
                ASSERT_LT(3 * k, t.size());
                const float* m = instance.record->tf.local_to_global;
                const std::array<float, 3> position = UpToY({m[12], m[13], m[14]});
                InstanceColorData data;
                std::memcpy(&data, standin::UserDataWithTag(instance.record->userdata).bytes,
                            sizeof data);
                for (int a = 0; a < 3; ++a) ASSERT_EQ(t[3 * k + a], position[a]) << "copy " << k;
                ASSERT_EQ(colour[3 * k + 1], std::clamp(data.green, 0.0f, 1.0f)) << "copy " << k;
                ++k;
            }
            EXPECT_EQ(3 * k, t.size());
        }
    }
}

// A pipe cannot seek back to the header: it gets the same bytes as a file,
// the file held whole until the header is known.
TEST_F(GltfTest, APipeGetsTheBytesOfAFile) {
    Build(3000, 2);
    for (const bool instancing : {false, true}) {
        SCOPED_TRACE(instancing ? "instancing" : "a node per instance");
        const fs::path file = folder_ / "file.glb", pipe = folder_ / "pipe.glb";
        std::string error;
        ASSERT_TRUE(writers::WriteGltfFile(file, {instancing}, &error)) << error;
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::string piped;
        std::thread reader([&] { piped = Read(pipe); });
        writers::GltfStats stats;
        const bool written = writers::WriteGltfFile(pipe, {instancing}, &error, &stats);
        reader.join();
        ASSERT_TRUE(written) << error;
        EXPECT_TRUE(piped == Read(file));
        EXPECT_EQ(stats.bytes, static_cast<int64_t>(piped.size()));
        EXPECT_TRUE(fs::is_fifo(pipe));
        fs::remove(pipe);
    }
}

// A large file's finished stretches are sent to the disk and given back to
// the cache as it is written, its blocks allocated ahead: the files hold the
// same bytes whatever the stretch, in both layouts, the .glb's header put
// back at its start last, and no blocks past their end.
TEST_F(GltfTest, FilesWrittenBehindInStretchesHoldTheSameBytes) {
    Build(3000, 2);
    struct Stretch {
        explicit Stretch(int64_t bytes) { writers::detail::SetWriteBehindStretchForTesting(bytes); }
        ~Stretch() { writers::detail::SetWriteBehindStretchForTesting(0); }
    };
    for (const char* file : {"nodes.glb", "nodes.gltf", "copies.glb", "copies.gltf"}) {
        SCOPED_TRACE(file);
        const writers::GltfOptions options{std::string_view(file).starts_with("copies")};
        const fs::path usual = folder_ / "usual" / file;
        fs::create_directories(usual.parent_path());
        std::string error;
        ASSERT_TRUE(writers::WriteGltfFile(usual, options, &error)) << error;
        const std::string bytes = FilesOf(usual);
        ASSERT_GT(bytes.size(), size_t{1} << 17);
        for (const int64_t stretch : {int64_t{4096}, int64_t{1} << 14}) {
            SCOPED_TRACE(std::to_string(stretch) + "-byte stretches");
            const fs::path behind = folder_ / std::to_string(stretch) / file;
            fs::create_directories(behind.parent_path());
            const Stretch set(stretch);
            ASSERT_TRUE(writers::WriteGltfFile(behind, options, &error)) << error;
            EXPECT_TRUE(FilesOf(behind) == bytes);
            // Blocks allocated ahead of the writes are given back: the file
            // keeps its own and at most a few of the file system's bookkeeping.
            struct stat status {};
            ASSERT_EQ(::stat(behind.c_str(), &status), 0);
            EXPECT_LE(int64_t{status.st_blocks} * 512, int64_t{status.st_size} + (64 << 10));
        }
    }
}

// The first instance of a shown object whose matrix is not finite is named,
// wherever its chunk; an instance left out is not placed, so not checked.
// The file written before stays as it was, and no temporary is left.
TEST_F(GltfTest, AMatrixThatIsNotFiniteKeepsTheOldFile) {
    Build(5000, 1);
    const miTag object = standin::ObjectAt(0).tag;
    auto place = [](const char* name, miTag item) {
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name));
        ASSERT_NE(record, nullptr);
        record->tf.local_to_global[13] = std::nanf("");
        ASSERT_NE(mi_api_instance_end(nullptr, item, 0), 0u);
    };
    const char* const files[] = {"nodes.glb", "nodes.gltf", "copies.glb", "copies.gltf"};
    auto instancing = [](std::string_view file) { return file.starts_with("copies"); };
    std::map<std::string, std::string> before;
    std::string error;
    for (const char* file : files) {
        ASSERT_TRUE(writers::WriteGltfFile(folder_ / file, {instancing(file)}, &error)) << error;
        before[file] = FilesOf(folder_ / file);
    }
    place("of an instance", standin::InstanceAt(0).tag);
    place("first bad", object);
    place("second bad", object);
    for (const char* file : files) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(writers::WriteGltfFile(folder_ / file, {instancing(file)}, &error));
        EXPECT_EQ(error, "instance \"first bad\": its matrix is not finite");
        EXPECT_TRUE(FilesOf(folder_ / file) == before[file]);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

// Instance names JSON must escape reach the nodes as they were given, with
// the escapes the rest of the file uses.
TEST_F(GltfTest, NamesJsonMustEscapeReachTheNodesAsTheyAre) {
    const miTag object = Triangle();
    ASSERT_NE(object, 0u);
    const std::vector<std::string> names = {"quote \" in it", "back\\slash", "line\nbreak",
                                            "a\x01"
                                            "b\x1f",
                                            "gr\xc3\xbcn", "plain",
                                            // Past the first eight bytes, in the last few, beside
                                            // bytes above 0x7F and DEL, which JSON keeps.
                                            "sixteen plain ch", "plain ok\"quoted\" plain",
                                            "plain ok\\to\\oak", "plain ok, tail\"", "plain ok\x01",
                                            "plain ok\x7f and gr\xc3\xbcn"};
    for (const std::string& name : names) {
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name.c_str()));
        ASSERT_NE(record, nullptr);
        ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    }
    const fs::path file = folder_ / "names.glb";
    std::string error;
    ASSERT_TRUE(writers::WriteGltfFile(file, {}, &error)) << error;
    const Asset asset = Load(file);
    ASSERT_EQ(asset.gltf["nodes"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(asset.gltf["nodes"][i]["name"].get<std::string>(), names[i]) << i;
    const std::string bytes = Read(file);
    EXPECT_NE(bytes.find(R"("a\u0001b\u001f")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("quote \" in it")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("line\u000abreak")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("plain ok\u0001")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("plain ok, tail\"")"), std::string::npos);
    EXPECT_NE(bytes.find("\"plain ok\x7f and gr\xc3\xbcn\""), std::string::npos);
}

TEST_F(GltfTest, GpuInstancingCarriesEveryCopyOnOneNodePerObject) {
    Build(300, 1);
    const fs::path file = folder_ / "meadow.gltf";
    std::string error;
    writers::GltfStats stats;
    ASSERT_TRUE(writers::WriteGltfFile(file, {true}, &error, &stats)) << error;
    EXPECT_TRUE(fs::exists(folder_ / "meadow.bin"));
    const Asset asset = Load(file);
    const json& g = asset.gltf;
    EXPECT_EQ(g["extensionsUsed"], json::array({"EXT_mesh_gpu_instancing"}));
    EXPECT_FALSE(g.contains("extensionsRequired"));
    ASSERT_EQ(g["nodes"].size(), standin::ObjectCount());

    // By index: what the stand-in hands out lasts only until the next call.
    std::map<miTag, std::vector<size_t>> copies;
    for (size_t i = 0; i < standin::InstanceCount(); ++i)
        copies[standin::InstanceAt(i).item].push_back(i);
    for (size_t o = 0; o < standin::ObjectCount(); ++o) {
        const json& node = g["nodes"][o];
        EXPECT_EQ(node["mesh"], o);
        const json& attributes = node["extensions"]["EXT_mesh_gpu_instancing"]["attributes"];
        const auto t = asset.Read<float>(attributes["TRANSLATION"].get<int>());
        const auto r = asset.Read<float>(attributes["ROTATION"].get<int>());
        const auto s = asset.Read<float>(attributes["SCALE"].get<int>());
        const auto c = asset.Read<float>(attributes["_COLOR_0"].get<int>());
        const auto& list = copies[standin::ObjectAt(o).tag];
        ASSERT_EQ(s.size(), 3 * list.size());
        for (size_t k = 0; k < list.size(); ++k) {
            // T R S put together again is the copy's matrix (column vectors:
            // the transpose of the renderer's row-vector matrix).
            const float x = r[4 * k], y = r[4 * k + 1], z = r[4 * k + 2], w = r[4 * k + 3];
            const float rot[3][3] = {
                {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
            // In glTF's axes, local X, Y and Z are the host's X, Z and -Y:
            // their images are the copy's rows 0, 2 and -1, turned Y-up.
            const standin::InstanceInfo copy = standin::InstanceAt(list[k]);
            const float* m = copy.record->tf.local_to_global;
            const std::array<std::array<float, 3>, 3> images = {UpToY({m[0], m[1], m[2]}),
                                                                UpToY({m[8], m[9], m[10]}),
                                                                UpToY({-m[4], -m[5], -m[6]})};
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    ASSERT_NEAR(rot[row][col] * s[3 * k + col], images[col][row], 1e-5) << k;
            const std::array<float, 3> position = UpToY({m[12], m[13], m[14]});
            for (int i = 0; i < 3; ++i) EXPECT_EQ(t[3 * k + i], position[i]);
            // The copy's colour as its user data holds it, clamped to [0, 1].
            InstanceColorData data;
            std::memcpy(&data, standin::UserDataWithTag(copy.record->userdata).bytes, sizeof data);
            EXPECT_EQ(c[3 * k], std::clamp(data.red, 0.0f, 1.0f));
            EXPECT_EQ(c[3 * k + 1], std::clamp(data.green, 0.0f, 1.0f));
            EXPECT_EQ(c[3 * k + 2], 0.0f);  // blue is -1.5 in the scene
        }
    }
}

// Asked to, the writer writes a proxy file the host reads once as a mesh at
// the call's scale, and places its copies like any other.
TEST_F(GltfTest, ReadableProxyFilesBecomeMeshesOfTheirOwn) {
    Build(200, 1, kSpiderProxy);
    const fs::path file = folder_ / "proxies.glb";
    std::string error;
    writers::GltfStats stats;
    ASSERT_TRUE(writers::WriteGltfFile(file, {false, true}, &error, &stats)) << error;
    EXPECT_EQ(stats.proxyFiles, 1);
    EXPECT_EQ(stats.proxyFilesUnreadable, 0);
    EXPECT_EQ(stats.instancesLeftOut, 0);
    EXPECT_EQ(stats.instances, static_cast<int64_t>(standin::InstanceCount()));
    const Asset asset = Load(file);
    const json& g = asset.gltf;
    int proxyMesh = -1;
    for (size_t m = 0; m < g["meshes"].size(); ++m)
        if (g["meshes"][m]["name"] == FERNFALL_ASSET_DIR "/spider/spider.obj") proxyMesh = m;
    ASSERT_GE(proxyMesh, static_cast<int>(standin::ObjectCount()));

    // The call's meter scale times the file's positions, three corners per face.
    ASSERT_EQ(standin::FunctionCallCount(), 1u);
    const standin::FunctionCallInfo call = standin::FunctionCallAt(0);
    float meterScale = 0;
    for (size_t v = 0; v < call.valueCount; ++v)
        if (std::string(call.values[v].name) == "meter_scale") meterScale = call.values[v].scalar;
    ASSERT_GT(meterScale, 0.0f);
    TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
    ASSERT_NE(spider, nullptr);
    const Mesh& mesh = spider->GetMesh();
    const json& primitive = g["meshes"][proxyMesh]["primitives"][0];
    const auto positions = asset.Read<float>(primitive["attributes"]["POSITION"].get<int>());
    ASSERT_EQ(positions.size(), 9u * static_cast<size_t>(mesh.numFaces));
    for (int f = 0; f < mesh.numFaces; f += 97)
        for (int c = 0; c < 3; ++c) {
            const Point3& p = mesh.verts[mesh.faces[f].v[c]];
            EXPECT_EQ(positions[9 * f + 3 * c], p.x * meterScale);
            EXPECT_EQ(positions[9 * f + 3 * c + 1], p.z * meterScale);
            EXPECT_EQ(positions[9 * f + 3 * c + 2], -(p.y * meterScale));
        }
    size_t proxyNodes = 0, proxyCopies = 0;
    // Coloured, the proxy's copies show meshes named after its file.
    for (const json& node : g["nodes"])
        proxyNodes += g["meshes"][node["mesh"].get<int>()]["name"].get<std::string>().starts_with(
            FERNFALL_ASSET_DIR "/spider/spider.obj");
    for (size_t i = 0; i < standin::InstanceCount(); ++i)
        proxyCopies += standin::ObjectWithTag(standin::InstanceAt(i).item).tag == 0;
    EXPECT_GT(proxyCopies, 0u);
    EXPECT_EQ(proxyNodes, proxyCopies);

    // Unasked, the same copies are left out.
    ASSERT_TRUE(writers::WriteGltfFile(folder_ / "plain.glb", {}, &error, &stats)) << error;
    EXPECT_EQ(stats.proxyFiles, 0);
    EXPECT_EQ(stats.instancesLeftOut, static_cast<int64_t>(proxyCopies));
    EXPECT_EQ(Load(folder_ / "plain.glb").gltf["nodes"].size(),
              standin::InstanceCount() - proxyCopies);
}

// Khronos's validator and assimp, on both layouts in both modes.
TEST_F(GltfTest, OutsideCheckersReadBothModesWithoutErrors) {
    const fs::path validator = fs::path(FERNFALL_CHECKERS_DIR) / "validate-gltf.js";
    ASSERT_TRUE(fs::exists(fs::path(FERNFALL_CHECKERS_DIR) / "node_modules" / "gltf-validator"))
        << "Khronos's glTF validator is not installed in " << FERNFALL_CHECKERS_DIR
        << ": run scripts/install-deps (or tests/checkers/install)";
    ASSERT_EQ(Command("assimp version").status, 0) << "assimp (assimp-utils) is not installed";
    auto validate = [&](const fs::path& file) {
        const CommandRun run = Command("node '" + validator.string() + "' '" + file.string() + "'");
        EXPECT_NE(run.status, 2) << run.output;
        const json report = json::parse(run.output, nullptr, false);
        EXPECT_FALSE(report.is_discarded()) << run.output;
        if (report.is_discarded()) return json();
        EXPECT_EQ(report["issues"]["numErrors"], 0)
            << file << ": " << report["issues"]["messages"].dump(1);
        EXPECT_EQ(run.status, 0);
        return report;
    };
    // A database with nothing in it still makes a valid file.
    for (const char* name : {"empty.glb", "empty.gltf"}) {
        std::string error;
        ASSERT_TRUE(writers::WriteGltfFile(folder_ / name, {}, &error)) << error;
        validate(folder_ / name);
    }

    Build(200, 2, kSpiderProxy);
    struct Case {
        const char* file;
        bool instancing;
    };
    // A name with "#" and "%" reaches the buffer only as an escaped URI.
    for (const Case& c :
         {Case{"default.glb", false}, Case{"default.gltf", false}, Case{"instanced.glb", true},
          Case{"instanced.gltf", true}, Case{"take #2 at 100% ü.gltf", false}}) {
        const fs::path file = folder_ / c.file;
        std::string error;
        writers::GltfStats stats;
        ASSERT_TRUE(writers::WriteGltfFile(file, {c.instancing, true}, &error, &stats)) << error;

        const json report = validate(file);
        const Asset asset = Load(file);
        if (std::string_view(c.file).starts_with("take")) {
            EXPECT_EQ(asset.gltf["buffers"][0]["uri"], "take%20%232%20at%20100%25%20%C3%BC.bin");
            EXPECT_TRUE(fs::exists(folder_ / "take #2 at 100% ü.bin"));
            continue;  // assimp 5.2 opens a buffer's URI without decoding it
        }
        if (c.instancing) {
            EXPECT_EQ(report["info"]["extensionsUsed"], json::array({"EXT_mesh_gpu_instancing"}));
        }

        // assimp reads each primitive as a mesh of its own and puts a root
        // above the nodes; raw (-r), since its clean-up would split the
        // spider's degenerate triangles off as points and lines.
        const CommandRun info = Command("assimp info '" + file.string() + "' -r");
        ASSERT_EQ(info.status, 0) << info.output;
        auto count = [&](const std::string& label) {
            const size_t at = info.output.find("\n" + label);
            if (at == std::string::npos) return -1L;
            return std::stol(info.output.substr(at + 1 + label.size()));
        };
        EXPECT_EQ(stats.proxyFiles, 1);
        // assimp reads the meshes that nodes show: coloured copies leave
        // their objects' own meshes to none.
        std::set<int> shown;
        for (const json& node : asset.gltf["nodes"]) shown.insert(node["mesh"].get<int>());
        long primitives = 0;
        for (const int mesh : shown)
            primitives += static_cast<long>(asset.gltf["meshes"][mesh]["primitives"].size());
        EXPECT_EQ(count("Meshes:"), primitives) << c.file;
        EXPECT_EQ(count("Nodes:"), stats.nodes + 1) << c.file;
    }
}

// A cone with its apex up the host's +Z, scattered over a rectangle at
// height 3: in glTF, and in what assimp reads of it, the copies spread over X
// and Z at one Y and point up +Y, in both modes.
TEST_F(GltfTest, CopiesStandUprightAlongYInBothModes) {
    constexpr float kHeight = 3, kTall = 10;
    const Point3 verts[] = {
        {-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}, {0, 0, kTall}};
    const Face faces[] = {standin::MakeFace(0, 1, 4, 1, 0), standin::MakeFace(1, 2, 4, 1, 0),
                          standin::MakeFace(2, 3, 4, 1, 0), standin::MakeFace(3, 0, 4, 1, 0),
                          standin::MakeFace(0, 2, 1, 2, 0), standin::MakeFace(0, 3, 2, 2, 0)};
    TriObject* cone = standin::CreateMeshObject({5, 6, verts, faces, 0, 0, nullptr});
    ASSERT_NE(cone, nullptr) << standin::LastHostError();
    standin::ScatterDesc desc{};
    desc.number = 4;
    desc.count = 60;
    desc.seed = 9;
    desc.width = 200;
    desc.length = 100;
    desc.height = kHeight;
    desc.rotationMax = 6.2831853f;
    desc.scaleMin = desc.scaleMax = 1;
    INode* scatter = standin::CreateScatter(desc);
    ASSERT_NE(scatter, nullptr) << standin::LastHostError();
    ASSERT_TRUE(standin::AddScatterSource(scatter, standin::CreateNode({0, 0, L"Cone", cone})));
    ASSERT_NO_FATAL_FAILURE(RunScatter(scatter->GetHandle(), 1));

    for (const bool instancing : {false, true}) {
        const fs::path file = folder_ / (instancing ? "instanced.glb" : "plain.glb");
        std::string error;
        ASSERT_TRUE(writers::WriteGltfFile(file, {instancing}, &error)) << error;
        const Asset asset = Load(file);
        std::vector<float> positions;  // of the copies, as the file places them
        if (instancing) {
            const json& attributes =
                asset.gltf["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"];
            positions = asset.Read<float>(attributes["TRANSLATION"].get<int>());
        } else {
            for (const json& node : asset.gltf["nodes"])
                for (int k = 12; k < 15; ++k) positions.push_back(node["matrix"][k].get<float>());
        }
        ASSERT_EQ(positions.size(), 3u * 60);
        float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
        for (size_t i = 0; i < positions.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], positions[i]);
            hi[i % 3] = std::max(hi[i % 3], positions[i]);
        }
        EXPECT_EQ(lo[1], kHeight);
        EXPECT_EQ(hi[1], kHeight);
        EXPECT_GT(hi[0] - lo[0], 150.0f);
        EXPECT_GT(hi[2] - lo[2], 70.0f);
        const json& position =
            asset.gltf["accessors"]
                      [asset.gltf["meshes"][0]["primitives"][0]["attributes"]["POSITION"]
                           .get<int>()];
        EXPECT_EQ(position["max"][1], kTall);
        EXPECT_EQ(position["min"][1], 0.0f);

        // assimp with its vertices moved to where the nodes place them
        // (-ptv); it knows no GPU instancing, so there it shows the one cone
        // at the origin.
        const fs::path dump = folder_ / (file.stem().string() + ".assxml");
        const CommandRun run =
            Command("assimp dump '" + file.string() + "' '" + dump.string() + "' -ptv");
        ASSERT_EQ(run.status, 0) << run.output;
        std::ifstream in(dump);
        std::string line;
        float y0 = 1e9f, y1 = -1e9f, x0 = 1e9f, x1 = -1e9f;
        bool inPositions = false;
        size_t vertices = 0;
        while (std::getline(in, line)) {
            if (line.find("<Positions") != std::string::npos) {
                inPositions = true;
            } else if (line.find("</Positions>") != std::string::npos) {
                inPositions = false;
            } else if (inPositions) {
                float x, y, z;
                ASSERT_EQ(std::sscanf(line.c_str(), "%f %f %f", &x, &y, &z), 3) << line;
                y0 = std::min(y0, y), y1 = std::max(y1, y);
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                ++vertices;
            }
        }
        ASSERT_GT(vertices, 0u) << file;
        const float base = instancing ? 0.0f : kHeight;
        EXPECT_NEAR(y0, base, 1e-4) << file;
        EXPECT_NEAR(y1, base + kTall, 1e-4) << file;
        EXPECT_GT(x1 - x0, instancing ? 0.9f : 150.0f) << file;
    }
}

// Chunks of instances that show many objects, one object, or two, with
// instances of instances (left out) between them: each node is its
// instance's, in order, on its object's mesh, and each object's copies are
// its instances, in order, at any number of threads. Some scenes have more
// objects than a chunk has instances. An object's copies carry colours when
// any of them has one, also when another object's coloured copies come first
// in the chunk.
class GltfObjectsTest : public GltfTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Objects, GltfObjectsTest, ::testing::Values(20, 4100));

TEST_P(GltfObjectsTest, CopiesOfManyObjectsKeepTheirOrderAndMeshAcrossChunks) {
    const int kObjects = GetParam();
    std::vector<miTag> objects;
    for (int o = 0; o < kObjects; ++o) objects.push_back(Triangle());
    ASSERT_EQ(std::count(objects.begin(), objects.end(), miTag{0}), 0);
    struct Placed {
        int object;  // -1: an instance of an instance
        float x;
        float green = -1;  // of its colour; -1: none
    };
    std::vector<Placed> placed;
    // A stretch cycling through every object, one of a single object with
    // instances of instances among its copies, one of two objects.
    for (int i = 0; i < 5000; ++i) placed.push_back({i % kObjects, static_cast<float>(i)});
    for (int i = 0; i < 5000; ++i) placed.push_back({i % 7 == 3 ? -1 : 3, 0.5f * i});
    // Colours on one of the two objects throughout, on the other from its
    // middle on, which lies inside a chunk of instances.
    for (int i = 0; i < 5000; ++i) {
        const int object = i % 2 == 0 ? 5 : kObjects - 1;
        const bool coloured = object == 5 || i >= 2500;
        placed.push_back({object, -0.25f * i, coloured ? static_cast<float>(i % 97) / 96 : -1});
    }
    miTag first = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        const std::string name = "copy " + std::to_string(i);
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name.c_str()));
        ASSERT_NE(record, nullptr);
        record->tf.local_to_global[12] = placed[i].x;
        const miTag item = placed[i].object < 0 ? first : objects[placed[i].object];
        const miTag tag = mi_api_instance_end(nullptr, item, 0);
        ASSERT_NE(tag, 0u);
        if (first == 0) first = tag;
        if (placed[i].green >= 0) {
            const InstanceColorData data{static_cast<int32_t>(i), 0.5f, placed[i].green, 0.25f};
            ASSERT_NE(standin::AttachUserData(tag, &data, sizeof data), 0u);
        }
    }
    ASSERT_EQ(Violations(), "");

    for (const bool instancing : {false, true}) {
        SCOPED_TRACE(instancing ? "instancing" : "a node per instance");
        const fs::path one = folder_ / "one" / "copies.glb", all = folder_ / "all" / "copies.glb";
        fs::create_directories(one.parent_path());
        fs::create_directories(all.parent_path());
        std::string error;
        {
            const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            ASSERT_TRUE(writers::WriteGltfFile(one, {instancing}, &error)) << error;
        }
        writers::GltfStats stats;
        ASSERT_TRUE(writers::WriteGltfFile(all, {instancing}, &error, &stats)) << error;
        EXPECT_TRUE(Read(one) == Read(all));
        const int64_t leftOut = std::count_if(placed.begin(), placed.end(),
                                              [](const Placed& p) { return p.object < 0; });
        EXPECT_EQ(stats.instancesLeftOut, leftOut);
        EXPECT_EQ(stats.instances, static_cast<int64_t>(placed.size()) - leftOut);

        const Asset asset = Load(all);
        const json& nodes = asset.gltf["nodes"];
        if (!instancing) {
            size_t node = 0;
            for (size_t i = 0; i < placed.size(); ++i) {
                if (placed[i].object < 0) continue;
                ASSERT_LT(node, nodes.size());
                const json& n = nodes[node++];
                ASSERT_EQ(n["name"], "copy " + std::to_string(i));
                ASSERT_EQ(n["mesh"], placed[i].object) << "instance " << i;
                ASSERT_EQ(n["matrix"][12].get<float>(), placed[i].x) << "instance " << i;
            }
            EXPECT_EQ(node, nodes.size());
            continue;
        }
        ASSERT_EQ(nodes.size(), static_cast<size_t>(kObjects));
        for (int o = 0; o < kObjects; ++o) {
            ASSERT_EQ(nodes[o]["mesh"], o);
            const json& attributes =
                nodes[o]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"];
            const std::vector<float> t = asset.Read<float>(attributes["TRANSLATION"].get<int>());
            std::vector<float> expected, colours;
            bool coloured = false;
            for (const Placed& p : placed) {
                if (p.object != o) continue;
                expected.insert(expected.end(), {p.x, 0.0f, 0.0f});
                if (p.green >= 0)
                    colours.insert(colours.end(), {0.5f, p.green, 0.25f});
                else
                    colours.insert(colours.end(), {0.0f, 0.0f, 0.0f});
                coloured |= p.green >= 0;
            }
            EXPECT_TRUE(t == expected) << "object " << o;
            ASSERT_EQ(attributes.contains("_COLOR_0"), coloured) << "object " << o;
            if (coloured) {
                EXPECT_TRUE(asset.Read<float>(attributes["_COLOR_0"].get<int>()) == colours)
                    << "object " << o;
            }
        }
    }
}

// A node's matrix holds the text std::to_chars gives each of its numbers,
// turned upright, whichever of them repeat, with either sign, and -0 kept
// where the turn does not negate it.
TEST_F(GltfTest, NodeMatricesHoldEachNumbersShortestText) {
    const miTag object = Triangle();
    ASSERT_NE(object, 0u);
    const float n0 = -0.0f;
    const std::vector<std::array<float, 16>> matrices = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
        // a turn about Z with a scale: each of its numbers twice, once negated
        {0.6427876f, 0.76604444f, 0, 0, -0.76604444f, 0.6427876f, 0, 0, 0, 0, 2.5f, 0, 2558.3464f,
         -1063.1055f, 7, 1},
        // the negated one first, and numbers equal to others' magnitudes elsewhere
        {-0.1f, 0.1f, -1, 0, 1, -0.1f, 0.1f, 0, -1, 1, 0.1f, 0, -0.1f, 1, -1, 1},
        // -0 in every place, some of which the turn negates
        {n0, n0, n0, 0, n0, n0, n0, 0, n0, n0, n0, 0, n0, n0, n0, 1},
        // extremes of range and of digits, a projective last column
        {3.4028235e38f, -1.17549435e-38f, 1e-45f, 0.5f, 16777216, 1e10f, -123456.79f, 0.25f,
         0.33333334f, 1e-7f, 65504, 2, 1.0000001f, -0.99999994f, 4096, 3},
    };
    for (size_t m = 0; m < matrices.size(); ++m) {
        miInstance* record = mi_api_instance_begin(
            mi_mem_int_strdup("t", 1, ("matrix " + std::to_string(m)).c_str()));
        ASSERT_NE(record, nullptr);
        std::memcpy(record->tf.local_to_global, matrices[m].data(), sizeof(float) * 16);
        ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    }
    ASSERT_EQ(Violations(), "");
    const fs::path file = folder_ / "matrices.gltf";
    std::string error;
    ASSERT_TRUE(writers::WriteGltfFile(file, {}, &error)) << error;
    const std::string text = Read(file);
    size_t at = 0;
    for (size_t m = 0; m < matrices.size(); ++m) {
        SCOPED_TRACE("matrix " + std::to_string(m));
        const float* r = matrices[m].data();
        // Rows 0, 2, -1, 3, each turned as a vector: (x, y, z) -> (x, z, 0 - y).
        const float rows[4][4] = {{r[0], r[1], r[2], r[3]},
                                  {r[8], r[9], r[10], r[11]},
                                  {0.0f - r[4], 0.0f - r[5], 0.0f - r[6], 0.0f - r[7]},
                                  {r[12], r[13], r[14], r[15]}};
        std::string expected = "\"matrix\":[";
        for (int row = 0; row < 4; ++row) {
            const float upright[4] = {rows[row][0], rows[row][2], 0.0f - rows[row][1],
                                      rows[row][3]};
            for (int c = 0; c < 4; ++c) {
                char digits[32];
                expected.append(digits, std::to_chars(digits, digits + 32, upright[c]).ptr);
                expected.push_back(row == 3 && c == 3 ? ']' : ',');
            }
        }
        at = text.find("\"matrix\":[", at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at, expected.size()), expected);
        ++at;
    }
}

// A .glb of a node per instance is placed as its nodes are written, unless
// a copy's colour may make a mesh of its own (a shader shows it) or the
// target is a pipe, which gets the copies placed first: both give the same
// bytes, at one thread and at all, whether the copies' colours are shown,
// carried by no shown material, or every copy is left out.
enum class Copies { kColourShown, kColourNotShown, kAllLeftOut };

class GltfPlacingTest : public GltfTest, public ::testing::WithParamInterface<Copies> {
protected:
    // An object without polygons: its copies are left out.
    static miTag EmptyObject() {
        if (mi_api_object_begin(nullptr) == nullptr) return 0;
        mi_api_basis_list_clear();
        mi_api_object_group_begin(0.0);
        const miVector v{0, 0, 0};
        mi_api_vector_xyz_add(&v);
        mi_api_vertex_add(0);
        mi_api_object_group_end();
        return mi_api_object_end();
    }
    // Copies over several chunks, cycling through three triangles and with
    // instances of instances (left out) among them, coloured from the
    // second chunk on; or all of an object without polygons.
    void Place(int copies, bool empty) {
        std::vector<miTag> items;
        if (empty) {
            items.push_back(EmptyObject());
        } else {
            for (int o = 0; o < 3; ++o) items.push_back(Triangle());
        }
        ASSERT_EQ(std::count(items.begin(), items.end(), miTag{0}), 0);
        miTag first = 0;
        for (int i = 0; i < copies; ++i) {
            const std::string name = "copy " + std::to_string(i);
            miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name.c_str()));
            ASSERT_NE(record, nullptr);
            record->tf.local_to_global[12] = 0.5f * static_cast<float>(i);
            const bool ofInstance = first != 0 && i % 11 == 5;
            const miTag tag = mi_api_instance_end(
                nullptr, ofInstance ? first : items[static_cast<size_t>(i) % items.size()], 0);
            ASSERT_NE(tag, 0u);
            if (first == 0) first = tag;
            if (i >= 4096) {
                const InstanceColorData data{i, 0.5f, static_cast<float>(i % 97) / 96, 0.25f};
                ASSERT_NE(standin::AttachUserData(tag, &data, sizeof data), 0u);
            }
        }
        ASSERT_EQ(Violations(), "");
    }
    void PlaceScene() {
        switch (GetParam()) {
            case Copies::kColourShown:
                Build(3000, 2);
                break;
            case Copies::kColourNotShown:
                Place(9000, false);
                break;
            case Copies::kAllLeftOut:
                Place(5000, true);
                break;
        }
    }
    std::string Piped(const fs::path& pipe, bool* written, std::string* error,
                      writers::GltfStats* stats) {
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::string piped;
        std::thread reader([&] { piped = Read(pipe); });
        *written = writers::WriteGltfFile(pipe, {}, error, stats);
        reader.join();
        fs::remove(pipe);
        return piped;
    }
};

INSTANTIATE_TEST_SUITE_P(Scenes, GltfPlacingTest,
                         ::testing::Values(Copies::kColourShown, Copies::kColourNotShown,
                                           Copies::kAllLeftOut));

TEST_P(GltfPlacingTest, PlacedAsWrittenOrFirstTheBytesAgree) {
    PlaceScene();
    if (HasFatalFailure()) return;
    const fs::path file = folder_ / "file.glb", one = folder_ / "one.glb";
    std::string error;
    writers::GltfStats stats, piped;
    ASSERT_TRUE(writers::WriteGltfFile(file, {}, &error, &stats)) << error;
    {
        const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        ASSERT_TRUE(writers::WriteGltfFile(one, {}, &error)) << error;
    }
    bool written = false;
    const std::string bytes = Piped(folder_ / "pipe.glb", &written, &error, &piped);
    ASSERT_TRUE(written) << error;
    EXPECT_TRUE(bytes == Read(file));
    EXPECT_TRUE(Read(one) == Read(file));
    for (const writers::GltfStats& s : {stats, piped}) {
        EXPECT_EQ(s.bytes, static_cast<int64_t>(fs::file_size(file)));
        EXPECT_EQ(s.instances + s.instancesLeftOut, static_cast<int64_t>(standin::InstanceCount()));
    }
    EXPECT_EQ(stats.instances, piped.instances);
    EXPECT_EQ(stats.meshes, piped.meshes);
    EXPECT_EQ(stats.nodes, stats.instances);
    EXPECT_EQ(stats.nodes, piped.nodes);

    const Asset asset = Load(file);
    EXPECT_EQ(asset.gltf.contains("nodes"), stats.nodes != 0);
    EXPECT_EQ(GetParam() == Copies::kAllLeftOut, stats.nodes == 0);
    if (stats.nodes != 0) {
        const json& list = asset.gltf["scenes"][0]["nodes"];
        ASSERT_EQ(list.size(), static_cast<size_t>(stats.nodes));
        for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], i);
        ASSERT_EQ(asset.gltf["nodes"].size(), list.size());
    }
    // The copies' colours make meshes of their own only where a shader shows them.
    EXPECT_EQ(stats.meshes > static_cast<int64_t>(standin::ObjectCount()),
              GetParam() == Copies::kColourShown);
}

// A matrix that is not finite may be found as the nodes are written, after
// some of them: the old file stays, no temporary is left, the fault reads as
// it does when it is found first, and a pipe is given nothing.
TEST_P(GltfPlacingTest, AMatrixFoundNotFiniteAfterSomeNodesKeepsTheOldFile) {
    PlaceScene();
    if (HasFatalFailure()) return;
    const fs::path file = folder_ / "nodes.glb";
    std::string error;
    ASSERT_TRUE(writers::WriteGltfFile(file, {}, &error)) << error;
    const std::string before = Read(file);
    const miTag of = standin::InstanceAt(0).tag;
    miTag object = 0;
    for (size_t i = 0; i < standin::ObjectCount() && object == 0; ++i)
        if (standin::ObjectAt(i).polygonCount != 0) object = standin::ObjectAt(i).tag;
    if (GetParam() == Copies::kAllLeftOut) object = standin::ObjectAt(0).tag;
    for (const auto& [name, item] : {std::pair<const char*, miTag>{"of an instance", of},
                                     {"first bad", object},
                                     {"second bad", object}}) {
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name));
        ASSERT_NE(record, nullptr);
        record->tf.local_to_global[13] = std::nanf("");
        ASSERT_NE(mi_api_instance_end(nullptr, item, 0), 0u);
    }
    // Copies after the bad ones, so that chunks after its own are made too.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_NE(
            mi_api_instance_begin(mi_mem_int_strdup("t", 1, ("late " + std::to_string(i)).c_str())),
            nullptr);
        ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    }
    writers::GltfStats stats;
    bool written = true;
    const std::string piped = Piped(folder_ / "pipe.glb", &written, &error, &stats);
    if (GetParam() == Copies::kAllLeftOut) {
        // Its copies show no mesh, so no matrix of theirs is a fault.
        EXPECT_TRUE(written) << error;
        EXPECT_TRUE(writers::WriteGltfFile(file, {}, &error)) << error;
        EXPECT_TRUE(Read(file) == piped);
        return;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "instance \"first bad\": its matrix is not finite");
    EXPECT_EQ(piped, "");
    EXPECT_FALSE(writers::WriteGltfFile(file, {}, &error));
    EXPECT_EQ(error, "instance \"first bad\": its matrix is not finite");
    EXPECT_TRUE(Read(file) == before);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST_F(GltfTest, RefusesOtherExtensionsAndLeavesNothingBehind) {
    Build(10, 1);
    std::string error;
    EXPECT_FALSE(writers::WriteGltfFile(folder_ / "meadow.obj", {}, &error));
    EXPECT_NE(error.find(".glb or .gltf"), std::string::npos);
    EXPECT_FALSE(writers::WriteGltfFile(folder_ / "missing" / "meadow.gltf", {}, &error));
    EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace fernfall::testing
