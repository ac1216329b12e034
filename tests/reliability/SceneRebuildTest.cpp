// The geometry shader keeps nothing of its own between calls: a scene built,
// dropped and built again in the same process gives the same database, down
// to every bit of every element, every text copy and where it was made.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "tests/reliability/ReliabilityFixture.h"

namespace fernfall::testing {
namespace {

// Builds the same scatter scene twice and compares the two resulting renderer databases as text.
// BuildScene starts from a reset renderer and host, runs the geometry shader for two frames and
// returns Database(), which walks the renderer's lists in index order and turns them into lines.
// Records and floating-point values go through Bits, so a difference too small for decimal output
// still shows, and a change of order counts as a difference too. The lines own their text, which
// lets the first result outlive the reset that begins the second build.
template <class T>
std::string Bits(const T& value) {
    // Copying the object representation avoids reading it through another type; T must be
    // trivially copyable. Bytes appear in memory order, high digit first: on a little-endian
    // machine 1.0f becomes "0000803f". Unlike ==, this tells 0.0f from -0.0f and finds a NaN equal
    // to itself when its bits match.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    }
    return text;
}

// A std::string must not be built from a null pointer, and the marker keeps a missing name
// distinct from an empty one.
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Everything the stand-in renderer holds, one line per element part.
std::vector<std::string> Database() {
    std::vector<std::string> lines;
    auto line = [&](const std::ostringstream& out) { lines.push_back(out.str()); };
    for (size_t i = 0; i < standin::ObjectCount(); ++i) {
        const standin::ObjectInfo o = standin::ObjectAt(i);
        std::ostringstream head;
        // The tag is printed as well, so the second build must also hand out the same tags in the
        // same order.
        head << "object " << o.tag << " " << Text(o.name) << " " << Bits(*o.record) << " merge "
             << Bits(o.merge);
        line(head);
        // The parts are indented under their object's line, one element each, so that the first
        // differing line points to a single element.
        for (size_t v = 0; v < o.vectorCount; ++v)
            lines.push_back("  vector " + Bits(o.vectors[v]));
        for (size_t v = 0; v < o.vertexCount; ++v)
            lines.push_back("  vertex " + Bits(o.vertices[v]));
        for (size_t t = 0; t < o.textureCount; ++t)
            lines.push_back("  texture " + Bits(o.textures[t]));
        for (size_t p = 0; p < o.polygonCount; ++p)
            lines.push_back("  polygon " + Bits(o.polygons[p]));
        for (size_t p = 0; p < o.polygonIndexCount; ++p)
            lines.push_back("  index " + Bits(o.polygonIndices[p]));
    }
    for (size_t i = 0; i < standin::InstanceCount(); ++i) {
        const standin::InstanceInfo n = standin::InstanceAt(i);
        std::ostringstream out;
        // The source file and line of the name are included, so the same name made at another
        // place in the code counts as a difference.
        out << "instance " << n.tag << " " << Text(n.name) << " from " << Text(n.nameFile) << ":"
            << n.nameLine << " item " << n.item << " parameters " << n.parameters << " added "
            << n.addedToResult << " to " << n.resultGroup << " " << Bits(*n.record);
        line(out);
    }
    for (size_t i = 0; i < standin::ResultGroupCount(); ++i) {
        const standin::ResultGroupInfo g = standin::ResultGroupAt(i);
        std::ostringstream out;
        out << "group " << g.tag << ":";
        // Members are listed in the group's own order; the same instances added in another order
        // give a different line.
        for (size_t k = 0; k < g.instanceCount; ++k) out << " " << g.instances[k];
        line(out);
    }
    for (size_t i = 0; i < standin::DeclarationCount(); ++i) {
        const standin::DeclarationInfo d = standin::DeclarationAt(i);
        std::ostringstream out;
        out << "declaration " << d.tag << " " << Text(d.name) << " version " << d.version
            << " result " << d.hasResult << " " << d.result.type << " size " << d.parameterSize
            << ":";
        for (size_t p = 0; p < d.parameterCount; ++p)
            out << " " << Text(d.parameters[p].name) << "/" << d.parameters[p].type << "/"
                << d.parameters[p].isArray << "@" << d.parameters[p].offset;
        line(out);
    }
    for (size_t i = 0; i < standin::FunctionCallCount(); ++i) {
        const standin::FunctionCallInfo c = standin::FunctionCallAt(i);
        std::ostringstream out;
        out << "call " << c.tag << " " << Text(c.function) << " of " << c.declaration << " after "
            << c.previous << ":";
        // A value is printed with its text, integer and scalar whatever its type, so a change in a
        // field the type does not use shows as well. The scalar goes through Bits because a stream
        // rounds to six significant digits by default.
        for (size_t v = 0; v < c.valueCount; ++v) {
            const standin::CallValue& value = c.values[v];
            out << " " << Text(value.name) << "/" << value.type << "=" << Text(value.text) << ","
                << value.integer << "," << Bits(value.scalar);
        }
        line(out);
    }
    for (size_t i = 0; i < standin::ShaderNameCount(); ++i) {
        const standin::ShaderNameInfo s = standin::ShaderNameAt(i);
        lines.push_back("shader name " + Text(s.name) + " -> " + std::to_string(s.function));
    }
    for (size_t i = 0; i < standin::AssignedFunctionCount(); ++i) {
        const standin::AssignedFunctionInfo a = standin::AssignedFunctionAt(i);
        lines.push_back("assigned " + Text(a.name) + " " + std::to_string(a.function) + " from " +
                        std::to_string(a.source));
    }
    // Lists text copies with the place that made them and what took them, so a copy made but not
    // consumed in one of the builds shows up.
    for (size_t i = 0; i < standin::StringCopyCount(); ++i) {
        const standin::StringCopyInfo s = standin::StringCopyAt(i);
        lines.push_back("copy " + Text(s.text) + " from " + Text(s.file) + ":" +
                        std::to_string(s.line) + " taken by " + Text(s.consumedBy));
    }
    return lines;
}

class SceneRebuild : public ReliabilityFixture {
protected:
    // Serves both as the scatter's handle and as the shader's parameter, which must agree.
    static constexpr ULONG kScatterHandle = 31;

    // A fresh renderer and host, a scatter of three kinds of source over a
    // plane, and two frames built by the geometry shader.
    std::vector<std::string> BuildScene() {
        // SetUp has done this for the first build only; the second would otherwise start on top of
        // the first scene. The module handle is set again to give both builds the same start.
        standin::ResetRenderer();
        standin::ResetHost();
        miSetModuleHandle(RendererModule());
        HostModule module =
            standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
        EXPECT_NE(module, nullptr) << standin::LastHostError();
        standin::StandinPluginApi plugin{};
        EXPECT_TRUE(standin::LoadStandinPlugin(module, plugin));
        // The reset comes before useDistribution, so the choice of copies is made on a freshly
        // reset plugin.
        plugin.reset();
        plugin.useDistribution();

        TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
        EXPECT_NE(spider, nullptr) << standin::LastHostError();
        Object* box = standin::CreateProceduralObject({standin::ProceduralShape::kBox, 0, 1, 2, 3});
        Object* proxy = standin::CreateProxyFileObject({L"proxies/fern.mib", 1, 2.0f, nullptr});
        standin::SetMasterScale(0.5);
        standin::ScatterDesc desc{};
        desc.handle = kScatterHandle;
        desc.number = 4;
        desc.label = L"Undergrowth";
        desc.count = 150;
        // A fixed seed, since both builds must place the same copies.
        desc.seed = 77;
        desc.width = 40;
        desc.length = 30;
        desc.rotationMax = 6.2831853f;
        desc.scaleMin = 0.5f;
        desc.scaleMax = 2.0f;
        INode* scatter = standin::CreateScatter(desc);
        EXPECT_NE(scatter, nullptr) << standin::LastHostError();
        // The cast gives the braced list a single element type; without it the list would mix
        // TriObject* and Object* and not compile.
        for (Object* object : {static_cast<Object*>(spider), box, proxy}) {
            EXPECT_TRUE(
                standin::AddScatterSource(scatter, standin::CreateNode({0, 0, L"source", object})));
        }
        const miTag materials[] = {standin::CreateMaterial("bark"), standin::CreateMaterial("leaf"),
                                   standin::CreateMaterial("moss")};
        const miTag carrier =
            standin::CreateCarrierInstance(0, standin::CreateMaterialList(materials, 3), 3);

        // Both frames go into the same renderer with no reset between them, so the second meets
        // what the first left in the database. Camera and state are made anew for each frame,
        // while the carrier is shared.
        for (int frame : {1, 2}) {
            miCamera camera{};
            camera.frame = frame;
            miState state{};
            state.camera = &camera;
            state.instance = carrier;
            miTag result = miNULLTAG;
            int32_t parameters = kScatterHandle;
            EXPECT_EQ(FernfallMental(&result, &state, &parameters), miTRUE) << "frame " << frame;
        }
        EXPECT_EQ(Violations(), "");
        // The counts are totals after both frames: 150 copies times 2 frames gives 300 instances,
        // while the three sources lead to 2 objects, 1 function call and 1 declaration altogether.
        EXPECT_EQ(standin::InstanceCount(), 300u);
        EXPECT_EQ(standin::ObjectCount(), 2u);
        EXPECT_EQ(standin::FunctionCallCount(), 1u);
        EXPECT_EQ(standin::DeclarationCount(), 1u);
        // Taken while the scene still stands, because the next build begins by resetting the
        // renderer.
        return Database();
    }
};

TEST_F(SceneRebuild, SecondSceneIsTheFirstOverAgain) {
#if !FERNFALL_HOST_READS_MESH_FILES
    GTEST_SKIP() << "this build reads no mesh files (built without assimp)";
#endif
    const std::vector<std::string> first = BuildScene();
    const std::vector<std::string> second = BuildScene();
    // Keeps two empty databases from passing as equal. The 300 instances alone give 300 lines, and
    // the objects must add more.
    ASSERT_GT(first.size(), 300u);
    // Stops at the shorter list, and ASSERT ends the test at the first difference, since one
    // inserted line would shift all that follow. The sizes are compared last, so differing content
    // is reported before a differing length.
    for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
        ASSERT_EQ(first[i], second[i]) << "first difference at line " << i;
    }
    EXPECT_EQ(first.size(), second.size());
}

}  // namespace
}  // namespace fernfall::testing
