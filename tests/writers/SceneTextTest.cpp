// Scene text of a scene the library built: what the text holds, and that the
// stand-in's reader brings back the same elements, which write the same text.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <unistd.h>

#include "tests/writers/LibraryScene.h"
#include "writers/Gltf.h"
#include "writers/SceneText.h"
#include "writers/WriteBehind.h"

namespace fernfall::testing {
namespace {

using namespace fernfall::standin;

// The whole database as text, with every tag replaced by what it stands for
// (a name, or a kind and position), so that two databases built apart can be
// compared. Independent of the writer: it reads the raw records.
class Snapshot {
public:
    // Index has to run first, because the sections below print references through Name, which
    // knows only the tags Index has collected. The names collected are kept between calls and not
    // cleared, so take each snapshot with a new Snapshot, as the tests do; tags of an earlier
    // database would otherwise still resolve.
    std::string Take() {
        Index();
        std::ostringstream s;
        for (size_t i = 0; i < DeclarationCount(); ++i) {
            const DeclarationInfo d = DeclarationAt(i);
            // The result type is read only when there is a result; -1 stands in its place
            // otherwise, so that the line keeps the same number of columns.
            s << "declaration " << d.name << " version " << d.version << " result " << d.hasResult
              << ' ' << (d.hasResult ? d.result.type : -1) << ' ' << d.parameterSize << '\n';
            for (size_t p = 0; p < d.parameterCount; ++p)
                s << "  " << d.parameters[p].name << ' ' << d.parameters[p].type << ' '
                  << d.parameters[p].isArray << ' ' << d.parameters[p].offset << '\n';
        }
        for (size_t i = 0; i < ShaderCallCount(); ++i) Call(s, ShaderCallAt(i));
        for (size_t i = 0; i < MaterialCount(); ++i) {
            const MaterialInfo m = MaterialAt(i);
            s << "material " << Name(m.tag) << " shader " << Name(m.shader) << '\n';
        }
        // The calls are printed by position, with their function name and the text of their
        // values, since the tags themselves differ between two databases built apart.
        for (size_t i = 0; i < FunctionCallCount(); ++i) {
            const FunctionCallInfo c = FunctionCallAt(i);
            s << "call " << Name(c.tag) << " of " << c.function << " previous " << c.previous
              << '\n';
            for (size_t v = 0; v < c.valueCount; ++v) {
                // The scalar goes out as a hexadecimal float, which holds its bits exactly, so two
                // values that would round to the same short decimal still differ here. The stream
                // is set back to the default format at once, as the flag would otherwise stay on
                // for later numbers.
                const CallValue& value = c.values[v];
                s << "  " << value.name << ' ' << value.type << ' '
                  << (value.text ? value.text : "-") << ' ' << value.integer << ' ' << std::hexfloat
                  << value.scalar << std::defaultfloat << ' ' << Hex(value.bytes, value.byteCount)
                  << '\n';
            }
        }
        for (size_t i = 0; i < ShaderNameCount(); ++i)
            s << "registered " << ShaderNameAt(i).name << " -> " << Name(ShaderNameAt(i).function)
              << '\n';
        for (size_t i = 0; i < AssignedFunctionCount(); ++i) {
            const AssignedFunctionInfo a = AssignedFunctionAt(i);
            s << "assigned " << Name(a.function) << " from " << a.name << " = " << Name(a.source)
              << '\n';
        }
        for (size_t i = 0; i < ObjectCount(); ++i) Object(s, ObjectAt(i));
        for (size_t i = 0; i < InstanceCount(); ++i) {
            const InstanceInfo n = InstanceAt(i);
            const miInstance& r = *n.record;
            // The flags are cast to int so that they print as digits whatever type the record
            // gives them. The two matrices follow as 64 bytes each, sixteen 4-byte floats, so the
            // comparison is of bits: 0 and -0 count as different.
            s << "instance " << n.name << " item " << Name(n.item) << " group "
              << Name(n.resultGroup) << " material " << Name(r.material) << ' ' << r.mtl_array_size
              << " flags " << int(r.visible) << int(r.shadow) << int(r.trace) << " parameters "
              << n.parameters << '\n'
              << "  " << Hex(r.tf.global_to_local, 64) << "\n  " << Hex(r.tf.local_to_global, 64)
              << '\n';
            // User data is reached only through the instances that hold it. Two instances sharing
            // one block print the same data number, so a copy made for each of them on reading
            // would show up as a difference.
            if (r.userdata != 0) {
                const UserDataInfo d = UserDataWithTag(r.userdata);
                s << "  data " << Name(r.userdata) << ' ' << Hex(d.bytes, d.size) << '\n';
            }
        }
        for (size_t i = 0; i < ResultGroupCount(); ++i) {
            const ResultGroupInfo g = ResultGroupAt(i);
            s << "group " << Name(g.tag) << ':';
            // Members are printed in the order the group holds them, so a group read back with the
            // same instances in another order counts as different.
            for (size_t k = 0; k < g.instanceCount; ++k) s << ' ' << Name(g.instances[k]);
            s << '\n';
        }
        return s.str();
    }

private:
    // Kind and position of every element a record may point at.
    void Index() {
        for (size_t i = 0; i < ShaderCallCount(); ++i)
            names_[ShaderCallAt(i).tag] = "shader " + N(i);
        for (size_t i = 0; i < MaterialCount(); ++i) names_[MaterialAt(i).tag] = "material " + N(i);
        for (size_t i = 0; i < FunctionCallCount(); ++i)
            names_[FunctionCallAt(i).tag] = "call " + N(i);
        // The key is the function tag of the assignment, not its source; Take prints the source
        // separately, as another reference.
        for (size_t i = 0; i < AssignedFunctionCount(); ++i)
            names_[AssignedFunctionAt(i).function] = "copy " + N(i);
        for (size_t i = 0; i < ObjectCount(); ++i) names_[ObjectAt(i).tag] = "object " + N(i);
        // Data blocks are numbered in the order in which instances first use them. If instances 0
        // and 1 share one block and instance 2 has another, the blocks become data 0 and data 1.
        size_t data = 0;
        for (size_t i = 0; i < InstanceCount(); ++i) {
            const InstanceInfo n = InstanceAt(i);
            names_[n.tag] = "instance " + N(i);
            // The check for a known tag keeps a shared block's first number. Without it the second
            // instance would rename the block, and the counter would skip ahead.
            if (n.record->userdata != 0 && !names_.contains(n.record->userdata))
                names_[n.record->userdata] = "data " + N(data++);
        }
        for (size_t i = 0; i < ResultGroupCount(); ++i)
            names_[ResultGroupAt(i).tag] = "group " + N(i);
    }
    static std::string N(size_t i) { return std::to_string(i); }
    std::string Name(miTag tag) const {
        // A zero tag prints as "none", so an absent reference is visible as such. A tag that Index
        // did not meet keeps its raw number, which makes a dangling reference stand out in the
        // text.
        if (tag == 0) return "none";
        const auto it = names_.find(tag);
        return it != names_.end() ? it->second : "unknown " + std::to_string(tag);
    }
    static std::string Hex(const void* bytes, size_t n) {
        std::string out;
        // Room for two hexadecimal digits and the terminating zero. The cast to unsigned char
        // below keeps a byte such as 0xFF at "ff"; a negative char would widen to "ffffffff" and
        // be cut short.
        char two[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(bytes)[i]);
            out += two;
        }
        return out;
    }

    // A call's parameters field by field as its declaration lays them out:
    // values, shader references and wires by what they point at.
    void Call(std::ostringstream& s, const ShaderCallInfo& c) {
        // The function is printed as an address, which can be compared only within one process:
        // both databases must take their functions from the same loaded modules.
        s << "shader " << (c.name ? c.name : "-") << " of " << (c.declaration ? c.declaration : "-")
          << " function " << reinterpret_cast<const void*>(c.function) << '\n';
        // Without a declaration the layout of the parameter block is not known, so the heading
        // line is all that can be printed for the call.
        if (c.declaration == nullptr) return;
        // The layout comes from the declarations read so far. After a reset they are there again
        // only once the text's includes have been read, so a snapshot of a parsed scene depends on
        // those too.
        const ParsedShader shader = FindParsedShader(c.declaration);
        const auto* block = static_cast<const unsigned char*>(c.parameters);
        // Wires lie in a second area, has_connections telling whether there is one, at ghost_offs
        // bytes past each parameter. With ghost_offs 128, the wire of the parameter at offset 16
        // is read at offset 144. The words 0 and 0xFFFFFFFE both count as no wire.
        auto wire = [&](int32_t offset) {
            uint32_t word = 0;
            if (c.record->has_connections == 1)
                std::memcpy(&word, block + offset + c.record->ghost_offs, 4);
            return word == 0 || word == 0xFFFFFFFEu ? std::string() : " wired " + Name(word);
        };
        auto value = [&](const ParsedField& f, int32_t offset) {
            // A shader parameter holds a tag, whose number depends on the order in which the
            // database was built. It is printed by name for that reason; its raw bytes would
            // differ between equal scenes.
            if (f.type == miTYPE_SHADER) {
                miTag tag;
                std::memcpy(&tag, block + offset, 4);
                return Name(tag) + wire(offset);
            }
            return Hex(block + offset, static_cast<size_t>(f.elementSize)) + wire(offset);
        };
        for (size_t i = 0; i < shader.fieldCount; ++i) {
            const ParsedField& f = shader.fields[i];
            s << "  " << f.name << ' ';
            if (f.type == kTypeStruct) {
                s << "struct\n";
            } else if (f.isArray != 0) {
                // An array parameter is an index and a count; the elements may lie past the
                // declared struct, as the colours of the bark material do. Element e sits at
                // elementOffset + (index + e) * elementSize: with offset 32, index 10 and size 16,
                // element 2 is at 32 + 12 * 16 = 224.
                int32_t index, count;
                std::memcpy(&index, block + f.offset, 4);
                std::memcpy(&count, block + f.countOffset, 4);
                s << "[" << count << "]";
                for (int32_t e = 0; e < count; ++e)
                    s << ' ' << value(f, f.elementOffset + (index + e) * f.elementSize);
                s << '\n';
            } else {
                s << value(f, f.offset) << '\n';
            }
        }
    }

    // Vectors, vertices, texture coordinates and indices hold no tags, so their bytes can be
    // compared as they are. The object's own name is not printed, only its position; a test that
    // cares about the name has to check it by itself.
    void Object(std::ostringstream& s, const ObjectInfo& o) {
        const miObject& r = *o.record;
        s << "object " << Name(o.tag) << " merge " << o.merge << " flags " << int(r.visible)
          << int(r.shadow) << int(r.trace) << int(r.select) << int(r.caustic) << int(r.globillum)
          << '\n'
          << "  vectors " << Hex(o.vectors, o.vectorCount * sizeof(miVector)) << '\n'
          << "  vertices " << Hex(o.vertices, o.vertexCount * sizeof(ObjectVertex)) << '\n'
          << "  textures " << Hex(o.textures, o.textureCount * sizeof(ObjectTexture)) << '\n'
          << "  indices " << Hex(o.polygonIndices, o.polygonIndexCount * 4) << '\n';
        // Polygons are printed field by field and not as bytes, because each carries a material
        // tag that has to go through Name.
        for (size_t p = 0; p < o.polygonCount; ++p) {
            const ObjectPolygon& polygon = o.polygons[p];
            s << "  polygon " << polygon.convex << ' ' << Name(polygon.material) << ' '
              << polygon.firstIndex << ' ' << polygon.indexCount << '\n';
        }
    }

    // Tag to printed name, filled by Index and only read afterwards.
    std::map<miTag, std::string> names_;
};

// A failed write marks the test as failed but does not stop it: the caller gets whatever text was
// written up to then. Tests that go on to use the text assert that it is not empty, or compare it
// with a known one.
std::string WriteText() {
    std::ostringstream out;
    std::string error;
    EXPECT_TRUE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error)) << error;
    return out.str();
}

// The first line where two texts part, for a readable failure.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string lx, ly;
    for (int line = 1;; ++line) {
        // Both streams are read before either result is looked at, so they stay on the same line
        // number even when one of them ends.
        const bool gx = static_cast<bool>(std::getline(x, lx));
        const bool gy = static_cast<bool>(std::getline(y, ly));
        if (!gx && !gy) return "";
        if (!gx || !gy || lx != ly)
            return "line " + std::to_string(line) + ":\n  " + (gx ? lx : "<end>") + "\n  " +
                   (gy ? ly : "<end>");
    }
}

size_t CountLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(text);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. A statement indented by a tab needs the tab in its prefix: "\tvisible off"
    // counts, "visible off" would not.
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

using SceneTextTest = LibraryScene;

TEST_F(SceneTextTest, TextHoldsEveryElementTheLibraryBuilt) {
    // 300 copies over 2 frames give 600 instances. The geometry shader is called once a frame,
    // which is where the two instance groups checked below come from.
    Build(300, 2);
    const std::string text = WriteText();
    // The includes have to be the first thing in the text, since the shader calls after them need
    // the declarations; searching from position 0 checks just that.
    EXPECT_EQ(text.rfind("$include \"FernfallMental.mi\"\n$include \"StandinShaders.mi\"\n", 0),
              0u);
    // "Intance" is spelled as the library writes it; correcting it here would make the count zero.
    EXPECT_EQ(CountLines(text, "instance \"Intance "), InstanceCount());
    EXPECT_EQ(InstanceCount(), 600u);
    EXPECT_EQ(CountLines(text, "object \""), ObjectCount());
    EXPECT_EQ(ObjectCount(), 2u);  // the mesh and the box; the proxy is a call
    EXPECT_EQ(CountLines(text, "instgroup \""), 2u);
    // The proxy source is placed in both frames and by many instances, yet its shader is declared
    // once and called once, and the instances refer to that one call by name.
    EXPECT_EQ(CountLines(text, "declare shader boolean \"mip_binaryproxy\""), 1u);
    EXPECT_EQ(CountLines(text, "shader \"/proxies/oak.mib\" \"mip_binaryproxy\""), 1u);
    EXPECT_NE(text.find(" geometry \"/proxies/oak.mib\"\n"), std::string::npos);
    // Build attaches a block of its own to each instance, so there are as many data elements as
    // instances.
    EXPECT_EQ(CountLines(text, "data \"data "), InstanceCount());
    // The colour mix: its arrays in full, its contrast wired to the constant.
    EXPECT_NE(
        text.find("\"amounts\" [ 1, 0.5, 0.33333334, 0.25, 0.2, 0.16666667, 0.14285715, 0.125 ]"),
        std::string::npos);
    EXPECT_NE(text.find("\"contrast\" = \"bark contrast\""), std::string::npos);
    // Slot 0 of the leaf mask was filled with the checker and two ones, which come out as
    // "enabled" and "invert" switched on.
    EXPECT_NE(text.find("\"slot0\" { \"mask\" \"leaf checker\", \"enabled\" on, \"invert\" on }"),
              std::string::npos);
    EXPECT_NE(text.find("material \"bark\"\n\t= \"bark mix\"\nend material"), std::string::npos);
    // Every polygon names one of the carrier's materials, unnamed one included.
    EXPECT_NE(text.find("\t\tc \"bark\" "), std::string::npos);
    // The third material of the carrier was created without a name. The writer makes one up from
    // its position, counted from one: bark, leaf, then "material 3".
    EXPECT_NE(text.find("\t\tc \"material 3\" "), std::string::npos);
    // A call is written after the calls it refers to.
    EXPECT_LT(text.find("shader \"bark contrast\""), text.find("shader \"bark mix\""));
    EXPECT_LT(text.find("shader \"leaf checker\""), text.find("shader \"leaf mask\""));
}

TEST_F(SceneTextTest, ReadingTheTextBackGivesTheSameElementsAndTheSameText) {
    Build(300, 2);
    // Numbers no decimal text of few digits holds exactly.
    const SceneCamera camera{{0.1f, -3.3f, 2.7182817f}, {1e-7f, 0, 0.3f}, 37.1f, 0};
    ASSERT_TRUE(SetSceneCamera(&camera));
    // Taken before the reset, which empties the database. The camera is not part of a snapshot and
    // is compared separately.
    const std::string original = Snapshot().Take();
    const std::string text = WriteText();
    ASSERT_FALSE(text.empty());

    ResetRenderer();
    EXPECT_EQ(SceneCameraInfo().present, 0);
    // Library() is passed on to ResolveShader as its context, so the library's shaders are looked
    // up in the module that is already loaded and get the same addresses as in the first scene.
    const SceneTextParse parse = ParseSceneText(text.c_str(), ResolveShader, Library());
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    EXPECT_EQ(Violations(), "");
    const SceneCamera read = SceneCameraInfo();
    EXPECT_EQ(read.present, 1);
    // Compares the bits of the members before "present", so a camera that lost a digit on its way
    // through decimal text fails even if the difference is too small to see.
    EXPECT_EQ(std::memcmp(&read, &camera, offsetof(SceneCamera, present)), 0);
    const std::string parsed = Snapshot().Take();
    // Adds what the line by line comparison leaves open, such as a missing newline at the very
    // end.
    EXPECT_EQ(original.size(), parsed.size());
    EXPECT_EQ(FirstDifference(original, parsed), "");
    const std::string again = WriteText();
    // Compared with == inside EXPECT_TRUE so that a failure prints the one differing line and not
    // two whole texts.
    EXPECT_TRUE(again == text) << FirstDifference(text, again);
}

// Both writers and the reader tell how far they are, from nothing to all of it.
TEST_F(SceneTextTest, WritersAndReaderReportTheirProgressUpToTheWhole) {
    // One frame of 70,000 instances is enough for each of the three to report at least once
    // between the start and the end, which the checks below require.
    Build(70000, 1);
    std::vector<double> text, gltf;
    writers::SceneTextOptions textOptions;
    textOptions.progress = [&text](double f) { text.push_back(f); };
    std::ostringstream out;
    std::string error;
    ASSERT_TRUE(writers::WriteSceneText(out, textOptions, &error)) << error;
    writers::GltfOptions gltfOptions;
    gltfOptions.progress = [&gltf](double f) { gltf.push_back(f); };
    // The process id keeps test runs at the same time from writing over each other's file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("fernfall-progress-" + std::to_string(::getpid()) + ".glb");
    ASSERT_TRUE(writers::WriteGltfFile(file, gltfOptions, &error)) << error;
    std::filesystem::remove(file);
    // Empties the database that both writers have just used, so that the reader builds the scene
    // anew. The text is safe in the stream by then.
    ResetRenderer();
    std::vector<double> read;
    // The callback is a plain function pointer, so the lambda captures nothing and finds its
    // vector through the context pointer. The vector must outlive the parse.
    SetSceneTextProgress(
        [](void* context, double f) { static_cast<std::vector<double>*>(context)->push_back(f); },
        &read);
    const SceneTextParse parse = ParseSceneText(out.str().c_str(), ResolveShader, Library());
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    for (const std::vector<double>* fractions : {&text, &gltf, &read}) {
        ASSERT_GE(fractions->size(), 3u) << "70,000 instances are more than one step";
        EXPECT_EQ(fractions->front(), 0.0);
        // Exact comparison is meant: 0 and 1 have to be reported as such, not as a sum of steps
        // that ends close to 1. The second value must then lie strictly between them, so that a
        // jump from nothing to the whole does not pass.
        EXPECT_EQ(fractions->back(), 1.0);
        EXPECT_TRUE(std::is_sorted(fractions->begin(), fractions->end()));
        EXPECT_GT((*fractions)[1], 0.0);
        EXPECT_LT((*fractions)[1], 1.0);
    }
}

TEST_F(SceneTextTest, TheSameDatabaseWritesTheSameText) {
    Build(50, 1);
    const std::string first = WriteText();
    // Looking names up in between changes the database's indexes, not the text.
    EXPECT_NE(mi_api_name_lookup(mi_mem_int_strdup("t", 1, "bark")), 0u);
    // The lookup before this line leaves the elements as they are, so a writer whose output
    // depended on the state of the name index would give another text here.
    EXPECT_EQ(WriteText(), first);
}

TEST_F(SceneTextTest, FileReadsBackWithItsIncludesFromBesideTheModule) {
    Build(20, 1);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("scene-text-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // Only the scene text goes into this folder. The declaration files it includes are not copied
    // there, so the parse succeeds only if the reader also looks for them elsewhere.
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "meadow.mi";
    std::string error;
    writers::WriteStats stats;
    ASSERT_TRUE(writers::WriteSceneTextFile(file, writers::SceneTextOptions{}, &error, &stats))
        << error;
    // The byte count the writer reports must match the size of the finished file, which it can
    // only do if everything has been flushed when the call returns.
    EXPECT_EQ(stats.bytes, static_cast<int64_t>(std::filesystem::file_size(file)));
    const std::string original = Snapshot().Take();
    ResetRenderer();
    const SceneTextParse parse =
        ParseSceneTextFile(file.string().c_str(), ResolveShader, Library());
    EXPECT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
    std::filesystem::remove_all(folder);
}

// A file's text is sent to the disk and dropped from the cache in stretches
// as it is written: the file holds the stream's bytes whatever the stretch,
// a page, one smaller than a chunk's text, or the usual one.
TEST_F(SceneTextTest, AFileWrittenBehindInStretchesHoldsTheTextsBytes) {
    Build(1500, 3);
    const std::string text = WriteText();
    // Makes sure that the text spans many stretches: over 1 MiB means more than 256 of 4096 bytes
    // and more than 32 of 32,768. A small scene could end before the first stretch is full and
    // test nothing.
    ASSERT_GT(text.size(), size_t{1} << 20);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("scene-text-behind-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "many.mi";
    // Holds the stretch size for one pass of the loop. The setting is global, so the destructor
    // puts 0, the usual size, back even when an ASSERT leaves the test early.
    struct Stretch {
        explicit Stretch(int64_t bytes) { writers::detail::SetWriteBehindStretchForTesting(bytes); }
        ~Stretch() { writers::detail::SetWriteBehindStretchForTesting(0); }
    };
    for (const int64_t bytes : {int64_t{4096}, int64_t{1} << 15, int64_t{0}}) {
        SCOPED_TRACE(std::to_string(bytes) + "-byte stretches");
        const Stretch stretch(bytes);
        std::string error;
        ASSERT_TRUE(writers::WriteSceneTextFile(file, writers::SceneTextOptions{}, &error))
            << error;
        // Opened as binary so that the bytes arrive untranslated, and opened only after the writer
        // has returned.
        std::ifstream in(file, std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(in), {}};
        EXPECT_TRUE(written == text) << FirstDifference(text, written);
    }
    std::filesystem::remove_all(folder);
}

// Instances the store keeps packed and those it keeps whole (a material, a
// global_to_local of its own) are written alike and read back as they were,
// with their flags.
TEST_F(SceneTextTest, InstancesPackedOrKeptWholeReadBackAsTheyWere) {
    // The shader call below is described by a declaration in this file. Without reading it first
    // the writer refuses the scene, as the last test of this file shows.
    ASSERT_EQ(ParseDeclarationFile(FERNFALL_BIN_DIR "/StandinShaders.mi").ok, 1);
    const miTag red = CreateConstantColorShader(miColor{1, 0, 0, 1});
    ASSERT_TRUE(DescribeShaderCall(red, "standin_constant", "red"));
    const miTag material = CreateMaterial("m");
    ASSERT_TRUE(SetMaterialShader(material, red));
    const miTag object = Triangle();
    // Each form is one change to an otherwise equal record. The lambdas become plain function
    // pointers and cannot capture, so the material is handed in as an argument.
    struct Form {
        const char* name;
        void (*change)(miInstance& record, miTag material);
    };
    const Form forms[] = {
        {"plain", [](miInstance&, miTag) {}},
        {"hidden", [](miInstance& r, miTag) { r.visible = 0; }},
        {"no shadow or trace",
         [](miInstance& r, miTag) {
             r.shadow = 0;
             r.trace = 0;
         }},
        {"with a material", [](miInstance& r, miTag m) { r.material = m; }},
        {"hidden, with a material",
         [](miInstance& r, miTag m) {
             r.material = m;
             r.visible = 0;
         }},
        {"an inverse of its own", [](miInstance& r, miTag) { r.tf.global_to_local[12] = 0.5f; }},
    };
    miTag group = 0;
    for (const Form& form : forms) {
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, form.name));
        ASSERT_NE(record, nullptr);
        // Scale 2 and shift 3 along x, with the identity elsewhere, turn x into 2x + 3. The
        // inverse is 0.5x - 1.5, so the computed global_to_local has 0.5 at index 0 and -1.5 at
        // index 12.
        record->tf.local_to_global[12] = 3.0f;
        record->tf.local_to_global[0] = 2.0f;
        ASSERT_TRUE(mi_matrix_invert(record->tf.global_to_local, record->tf.local_to_global));
        // Runs after the inverse is computed and before the instance is ended. Earlier, the form
        // that sets global_to_local[12] to 0.5 would have its value overwritten with -1.5; later,
        // the record would no longer be open.
        form.change(*record, material);
        const miTag tag = mi_api_instance_end(nullptr, object, 0);
        ASSERT_NE(tag, 0u) << form.name;
        // The same group variable is passed for all forms, so that they end up in one group and
        // the order of its members is checked as well.
        ASSERT_TRUE(mi_geoshader_add_result(&group, tag));
    }
    ASSERT_EQ(Violations(), "");
    const std::string original = Snapshot().Take();
    const std::string text = WriteText();
    // Of the six forms two carry the material, two are hidden and one switches trace off. The
    // default values must not be written for the others, or these counts would rise.
    EXPECT_EQ(CountLines(text, "\tmaterial \"m\""), size_t{2});
    EXPECT_EQ(CountLines(text, "\tvisible off"), size_t{2});
    EXPECT_EQ(CountLines(text, "\ttrace off"), size_t{1});
    ResetRenderer();
    const SceneTextParse parse = ParseSceneText(text.c_str(), ResolveShader, Library());
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
    EXPECT_EQ(WriteText(), text);
}

// Names with quotes, backslashes and control characters, a Windows path
// among them, survive the text.
TEST_F(SceneTextTest, NamesNeedingEscapesReadBackAsTheyWere) {
    ASSERT_EQ(ParseDeclarationFile(FERNFALL_BIN_DIR "/StandinShaders.mi").ok, 1);
    // Past the first eight bytes too, at a word's edge and inside one, beside
    // bytes above 0x7F, which need none.
    const char* const names[] = {"say \"hi\"",
                                 "C:\\scenes\\oak.mib",
                                 "tab\there",
                                 "line\nbreak",
                                 "bell\x07",
                                 "sixteen plain ch",
                                 "plain ok\"quoted\" plain",
                                 "plain ok\\to\\oak\\",
                                 "plain ok\x7f and DEL",
                                 "plain ok and US\x1f",
                                 "plain ok, tail\"",
                                 "plain ok\x01",
                                 "f\xc3\xa9"
                                 "e des bois"};
    const miTag red = CreateConstantColorShader(miColor{1, 0, 0, 1});
    // The names are shared out by position: 0 goes to the shader call, 1 to the material, 2 to the
    // object and the rest to instances, so that each kind of element is written and read with a
    // name that needs escapes.
    ASSERT_TRUE(DescribeShaderCall(red, "standin_constant", names[0]));
    const miTag material = CreateMaterial(names[1]);
    ASSERT_TRUE(SetMaterialShader(material, red));
    char* objectName = mi_mem_int_strdup("t", 1, names[2]);
    // Built step by step instead of with Triangle(), which makes an unnamed object without a
    // material; here both the object and the polygon's material need a difficult name.
    ASSERT_NE(mi_api_object_begin(objectName), nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    for (const miVector v : {miVector{0, 0, 0}, miVector{1, 0, 0}, miVector{0, 1, 0}})
        mi_api_vector_xyz_add(&v);
    for (int i = 0; i < 3; ++i) mi_api_vertex_add(i);
    // Gives the polygon the material whose name is a Windows path, so that the name is escaped
    // twice in the text: where the material is defined and where the polygon refers to it.
    mi_api_poly_begin_tag(1, material);
    for (int i = 0; i < 3; ++i) mi_api_poly_index_add(i);
    mi_api_poly_end();
    mi_api_object_group_end();
    const miTag object = mi_api_object_end();
    ASSERT_NE(object, 0u);
    miTag group = 0;
    for (size_t n = 3; n < std::size(names); ++n) {
        const char* name = names[n];
        ASSERT_NE(mi_api_instance_begin(mi_mem_int_strdup("t", 1, name)), nullptr);
        const miTag instance = mi_api_instance_end(nullptr, object, 0);
        ASSERT_TRUE(mi_geoshader_add_result(&group, instance));
    }
    ASSERT_EQ(Violations(), "");
    const std::string original = Snapshot().Take();
    const std::string text = WriteText();
    ResetRenderer();
    const SceneTextParse parse = ParseSceneText(text.c_str(), ResolveShader, Library());
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
    // A snapshot prints objects and materials by position and would not notice a changed name, so
    // these names are checked directly.
    EXPECT_STREQ(ObjectAt(0).name, names[2]);
    EXPECT_STREQ(MaterialAt(0).name, names[1]);
    // Instances begin with names[3], so instance 1 carries names[4].
    EXPECT_STREQ(InstanceAt(1).name, names[4]);
    EXPECT_EQ(WriteText(), text);
}

// Ends an instance of an object, or of another instance, with a shift along x. A null group leaves
// it outside any group. Returns 0 when the renderer refuses a step, so callers can check a single
// value.
miTag Place(const char* name, miTag item, miTag* group) {
    miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("t", 1, name));
    if (record == nullptr) return 0;
    record->tf.local_to_global[12] = 3.0f;
    const miTag tag = mi_api_instance_end(nullptr, item, 0);
    if (group != nullptr && !mi_geoshader_add_result(group, tag)) return 0;
    return tag;
}

// One frame's names again in the next frame's group, and an instance of an
// instance: each name means what it meant where it is used.
TEST_F(SceneTextTest, RepeatedNamesAndInstancesOfInstancesReadBack) {
    const miTag object = Triangle();
    miTag first = 0, second = 0;
    const miTag a = Place("Intance 0", object, &first);
    ASSERT_NE(Place("Intance 1", object, &first), 0u);
    // Has to come before "Intance 0" is used again: the text refers to an instance by name, and
    // here the name still means a.
    ASSERT_NE(Place("of a", a, nullptr), 0u);
    // The first group got its last member above, so its names are free again. The new instances
    // take them over for the second group.
    ASSERT_NE(Place("Intance 0", object, &second), 0u);
    ASSERT_NE(Place("Intance 1", object, &second), 0u);
    ASSERT_EQ(Violations(), "");
    const std::string original = Snapshot().Take();
    const std::string text = WriteText();
    ResetRenderer();
    const SceneTextParse parse = ParseSceneText(text.c_str(), ResolveShader, Library());
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
    EXPECT_EQ(WriteText(), text);

    // A group holding two instances of one name cannot be written by name.
    ResetRenderer();
    miTag group = 0;
    const miTag triangle = Triangle();
    ASSERT_NE(Place("same", triangle, &group), 0u);
    // The second instance takes the name while the group still needs it for the first. The text
    // would list "same" twice and mean the later instance both times, so the writer has to refuse.
    ASSERT_NE(Place("same", triangle, &group), 0u);
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
    EXPECT_NE(error.find("whose name a later instance takes"), std::string::npos) << error;
}

// Large texts are formatted in chunks on many threads: the bytes are those
// of one thread, and the text still reads back to the same elements. Group
// ends on a chunk's edge and inside one, a group's members over several
// chunks, and names repeated across frames.
TEST_F(SceneTextTest, ThreadsChangeNoByteOfTheText) {
    struct Case {
        int copies, frames;
    };
    // The cases come to 2,048, 4,500 and 80,000 instances. The copies per frame set where a group
    // ends, so changing these numbers can move the group ends off the places this test is meant to
    // reach.
    for (const Case c : {Case{1024, 2}, Case{1500, 3}, Case{40000, 2}}) {
        SCOPED_TRACE(std::to_string(c.copies) + " copies, " + std::to_string(c.frames) + " frames");
        Build(c.copies, c.frames);
        ASSERT_EQ(InstanceCount(), static_cast<size_t>(c.copies * c.frames));
        const std::string original = Snapshot().Take();
        std::string alone;
        {
            // The limit holds as long as this object lives. The inner braces end it before the
            // second write, which then runs on all threads again.
            const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            alone = WriteText();
        }
        const std::string all = WriteText();
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(alone == all) << FirstDifference(alone, all);
        EXPECT_EQ(CountLines(all, "instgroup \""), static_cast<size_t>(c.frames));

        ResetRenderer();
        const SceneTextParse parse = ParseSceneText(all.c_str(), ResolveShader, Library());
        ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
        EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
        // Starts the fixture afresh for the next case. Otherwise Build would add to the instances
        // the parse has left in the database, and the count at the top of the loop would be wrong.
        // Ending with SetUp also leaves a set up fixture for the TearDown the framework runs last.
        TearDown();
        SetUp();
    }
}

// A fault found far into the instances stops the chunks with its message.
TEST_F(SceneTextTest, ThreadsStopAtAFaultInALaterChunk) {
    const miTag object = Triangle();
    miTag group = 0;
    // The string built for each name lives until the end of the statement, which is long enough,
    // as Place duplicates the characters before it passes them on.
    for (int i = 0; i < 5000; ++i)
        ASSERT_NE(Place(("copy " + std::to_string(i)).c_str(), object, &group), 0u);
    // The name was already taken by the 4001st member of the same group, so the fault lies well
    // inside the instances and not among the first ones.
    ASSERT_NE(Place("copy 4000", object, &group), 0u);
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
    EXPECT_NE(error.find("holds instance \"copy 4000\", whose name a later instance takes"),
              std::string::npos)
        << error;
}

// Names are told apart by a hash first: hashes that collide for many names
// (all of one length; all ending in the same character) give the text of the
// usual hash, at one thread and at all. The scenes: names repeated across
// frames, and a group whose members' names are taken again after it is
// complete, one of them by an instance of an instance.
using NameHash = uint64_t (*)(std::string_view);
// Replaces the writer's name hash as long as the object lives. The hook is global, so only one
// should exist at a time; the destructor passes null, which brings the usual hash back even after
// a failed ASSERT.
struct WeakHash {
    explicit WeakHash(NameHash hash) { writers::detail::SetNameHashForTesting(hash); }
    ~WeakHash() { writers::detail::SetNameHashForTesting(nullptr); }
};
const std::pair<const char*, NameHash> kWeakHashes[] = {
    {"by length", [](std::string_view name) -> uint64_t { return name.size(); }},
    // In the top bits, which part the names, so that collisions meet there too.
    {"by last character",
     [](std::string_view name) -> uint64_t {
         // The last character becomes the top byte: "m 7" and "m 2007" both give 0x37 followed by
         // zeros. The cast keeps a byte above 0x7F from being widened as a negative number, and an
         // empty name is caught first because it has no last character.
         return name.empty() ? 0 : uint64_t{static_cast<unsigned char>(name.back())} << 56;
     }},
};

void PlaceGroupTakenAgainAfter(miTag object) {
    miTag first = 0, second = 0;
    for (int i = 0; i < 3000; ++i)
        ASSERT_NE(Place(("m " + std::to_string(i)).c_str(), object, &first), 0u);
    // Relies on an empty database at the start: only then is the instance at position 7 the one
    // named "m 7".
    const miTag shown = InstanceAt(7).tag;
    // Must precede the line that gives "m 7" to another instance. Once the name has moved on, an
    // instance showing the first one could not be written.
    ASSERT_NE(Place("of m 7", shown, nullptr), 0u);
    // Taken outside any group, after the first group is complete; the names below are then taken
    // inside a second group. Both uses are legal because no group still open needs the older
    // instance.
    ASSERT_NE(Place("m 5", object, nullptr), 0u);
    ASSERT_NE(Place("m 2000", object, &second), 0u);
    ASSERT_NE(Place("m 7", object, &second), 0u);
    ASSERT_NE(Place("m 2999", object, &second), 0u);
}

TEST_F(SceneTextTest, NamesCollidingInTheirHashAreStillToldApart) {
    for (int scene = 0; scene < 2; ++scene) {
        SCOPED_TRACE(scene == 0 ? "frames" : "a group's names taken again after it");
        if (scene == 0) {
            Build(1500, 3);
        } else {
            // The helper uses ASSERT, which only returns from the helper itself. This wrapper ends
            // the test too if placing the scene has failed.
            ASSERT_NO_FATAL_FAILURE(PlaceGroupTakenAgainAfter(Triangle()));
            ASSERT_EQ(Violations(), "");
        }
        const std::string original = Snapshot().Take();
        const std::string usual = WriteText();
        ASSERT_FALSE(usual.empty());
        // Three frames make three groups; the other scene makes the two that its helper fills.
        EXPECT_EQ(CountLines(usual, "instgroup \""), scene == 0 ? 3u : 2u);
        for (const auto& [what, hash] : kWeakHashes) {
            SCOPED_TRACE(what);
            // Covers both writes of this pass, on one thread and on all, and is gone before the
            // next hash is set.
            const WeakHash weak(hash);
            std::string alone;
            {
                const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
                alone = WriteText();
            }
            EXPECT_TRUE(alone == usual) << FirstDifference(usual, alone);
            const std::string all = WriteText();
            EXPECT_TRUE(all == usual) << FirstDifference(usual, all);
        }
        ResetRenderer();
        // One parse is enough for the scene, since the texts written with the weak hashes have
        // been compared with this one byte for byte.
        const SceneTextParse parse = ParseSceneText(usual.c_str(), ResolveShader, Library());
        ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
        EXPECT_EQ(FirstDifference(original, Snapshot().Take()), "");
        TearDown();
        SetUp();
    }
}

// A name taken again where it still had to mean the earlier instance is
// refused, whatever the hash: a group's member taken before the group is
// complete (in a later chunk), and an instance shown again after its name
// went to another instance, which the text would show instead.
TEST_F(SceneTextTest, NamesTakenAgainTooSoonAreRefusedWhateverTheHash) {
    // Each case places its own scene on a fresh triangle, and the writer's message must contain
    // the given words, including which name clashes.
    struct Case {
        const char* what;
        void (*place)(miTag object);
        const char* message;
    };
    const Case cases[] = {
        {"a group's member",
         [](miTag object) {
             miTag group = 0;
             for (int i = 0; i < 3000; ++i)
                 ASSERT_NE(Place(("copy " + std::to_string(i)).c_str(), object, &group), 0u);
             // The 3001st member takes the name of the 18th, so the clash lies between instances
             // far apart and not next to each other.
             ASSERT_NE(Place("copy 17", object, &group), 0u);
         },
         "holds instance \"copy 17\", whose name a later instance takes"},
        {"an instance shown again",
         [](miTag object) {
             const miTag a = Place("a", object, nullptr);
             ASSERT_NE(Place("of a", a, nullptr), 0u);
             for (int i = 0; i < 2000; ++i)
                 ASSERT_NE(Place(("b " + std::to_string(i)).c_str(), object, nullptr), 0u);
             // Up to here "a" still means the first instance, and showing it by name works. From
             // here on the name means this one, so "of a again" below would show the wrong
             // instance if it were written.
             ASSERT_NE(Place("a", object, nullptr), 0u);
             ASSERT_NE(Place("of a again", a, nullptr), 0u);
         },
         "instance \"of a again\" shows instance \"a\", whose name an instance between the two "
         "takes again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty database, or the fault of the case before would be found first.
        // The scene is then placed once and written under each hash.
        ResetRenderer();
        ASSERT_NO_FATAL_FAILURE(c.place(Triangle()));
        // -1 stands for the usual hash and 0 upwards for the entries of the table. The size is
        // cast to int because -1 compared with an unsigned size would become a huge number and the
        // loop would not run at all.
        for (int weak = -1; weak < static_cast<int>(std::size(kWeakHashes)); ++weak) {
            SCOPED_TRACE(weak < 0 ? "usual hash" : kWeakHashes[weak].first);
            const WeakHash hash(weak < 0 ? nullptr : kWeakHashes[weak].second);
            std::ostringstream out;
            std::string error;
            EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

// Texts the reader must refuse, each with the line of the fault.
TEST_F(SceneTextTest, ReaderRefusesFaultyTextAtItsLine) {
    const std::string head = "$include \"FernfallMental.mi\"\n$include \"StandinShaders.mi\"\n";
    struct Case {
        const char* text;
        int line;
        const char* message;
    };
    // Each text is wrong in one point and is otherwise valid up to it. The object has a single
    // vector, so "v 5" is out of range, and '0102' is four hexadecimal digits, hence 2 bytes where
    // 4 are announced.
    const Case cases[] = {
        {"bogus", 3, "expected a statement"},
        {"$include \"missing.mi\"", 3, "cannot find \"missing.mi\""},
        {"shader \"a\" \"nothing\" ()", 3, "declaration \"nothing\" is unknown"},
        {"shader \"a\" \"standin_constant\" (\"colour\" 1 0 0 1)", 3,
         "declares no parameter \"colour\""},
        {"shader \"a\" \"standin_constant\" (\"color\" 1 0 0)", 3, "expected four numbers"},
        {"shader \"a\" \"FernfallMask\" (\"slot0\" { \"mask\" \"b\" })", 3, "no shader \"b\""},
        {"material \"m\"\n= \"nope\" end material", 4, "no shader \"nope\""},
        {"object \"o\" group\n0 0 0\nv 5\nend group end object", 5, "vector index out of range"},
        {"object \"o\" group 0 0 0 v 0 c \"m\" 0 end group end object", 3, "no material \"m\""},
        {"instance \"i\" \"missing\" end instance", 3, "no object or instance \"missing\""},
        {"instance \"i\" geometry \"missing\" end instance", 3, "no function \"missing\""},
        {"data \"d\" 4 [ '0102' ]", 3, "holds 2 bytes, not 4"},
        {"instgroup \"g\" \"i\" end instgroup", 3, "no instance \"i\""},
        {"shader \"a \n", 3, "not closed"},
        {"camera \"c\" position 0 0 1 target 0 0 0 end camera", 3, "expected 'fov'"},
        {"camera \"c\" position 0 0 0 target 0 0 0 fov 40 end camera", 3, "target apart"},
        {"camera \"c\" position 0 0 1 target 0 0 0 fov 180 end camera", 3, "below 180 degrees"},
        {"camera \"c\" position 0 0 1 target 0 0 0 fov 40 end camera\n"
         "camera \"d\" position 0 0 2 target 0 0 0 fov 40 end camera",
         4, "holds one camera"},
    };
    for (const Case& c : cases) {
        // A refused text may already have created elements before its fault. Clearing them keeps a
        // case from finding a name, or a camera, that an earlier one left behind.
        ResetRenderer();
        const std::string text = head + c.text;
        const SceneTextParse parse = ParseSceneText(text.c_str(), ResolveShader, Library());
        EXPECT_EQ(parse.ok, 0) << c.text;
        EXPECT_EQ(parse.errorLine, c.line) << c.text << ": " << parse.errorMessage;
        // Looks for a part of the message only, so its wording around that part may change without
        // breaking the test.
        EXPECT_NE(std::string(parse.errorMessage).find(c.message), std::string::npos)
            << c.text << ": " << parse.errorMessage;
    }
    // A declaration the resolver does not know is an error too.
    ResetRenderer();
    // The same text would be accepted with ResolveShader; the fault comes only from the resolver
    // below, which returns null for whatever it is asked.
    const std::string text = head + "shader \"a\" \"standin_constant\" (\"color\" 1 0 0 1)";
    const SceneTextParse parse = ParseSceneText(
        text.c_str(), [](const char*, void*) -> TextureShaderFunction { return nullptr; }, nullptr);
    EXPECT_EQ(parse.ok, 0);
    EXPECT_NE(std::string(parse.errorMessage).find("no function is known"), std::string::npos);
}

// What the text cannot express is refused rather than written wrong.
TEST_F(SceneTextTest, WriterRefusesWhatTextCannotHold) {
    // Created but not passed to DescribeShaderCall, so the writer has neither a name nor a
    // declaration by which the material could refer to it.
    const miTag anonymous = CreateConstantColorShader(miColor{1, 0, 0, 1});
    const miTag material = CreateMaterial("m");
    ASSERT_TRUE(SetMaterialShader(material, anonymous));
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
    EXPECT_NE(error.find("never described"), std::string::npos) << error;

    // Clears the previous fault, so that the error checked next can come only from the new scene.
    ResetRenderer();
    // Read here so that the call's declaration is known and the loop is the only thing left to
    // refuse.
    ASSERT_EQ(ParseDeclarationFile(FERNFALL_BIN_DIR "/StandinShaders.mi").ok, 1);
    const miTag a = CreateConstantColorShader(miColor{});
    ASSERT_TRUE(DescribeShaderCall(a, "standin_constant", "a"));
    // Wires the parameter at offset 0 to the call it belongs to. Calls are written after the ones
    // they refer to, and for a call that refers to itself there is no such order.
    ASSERT_TRUE(ConnectParameter(a, 0, a));
    EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
    EXPECT_NE(error.find("refers to itself"), std::string::npos) << error;

    // The reset also drops the declarations read above, and this time they are not read again. The
    // call names a declaration that the text could not include, which is the fault expected here.
    ResetRenderer();
    const miTag b = CreateConstantColorShader(miColor{});
    ASSERT_TRUE(DescribeShaderCall(b, "standin_constant", "b"));
    EXPECT_FALSE(writers::WriteSceneText(out, writers::SceneTextOptions{}, &error));
    EXPECT_NE(error.find("declaration file was not read"), std::string::npos) << error;
}

}  // namespace
}  // namespace fernfall::testing
