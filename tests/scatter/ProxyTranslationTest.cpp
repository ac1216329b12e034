// Proxy-file sources: one declaration of mip_binaryproxy per scene, one call
// per source, the resolved path and the scale in metres.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "scatter/TranslateSource.h"
#include "tests/scatter/ScatterFixture.h"

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;

// Each test creates proxy objects, translates them through TranslateCopyOf and then inspects what
// the host recorded: declarations, function calls, shader names and assigned functions. These
// records accumulate over a test, so several translations are told apart by their index.
class ProxyTranslation : public ScatterFixture {
protected:
    void SetUp() override {
        ScatterFixture::SetUp();
        // The test's name is part of the folder name, so tests do not find each other's files,
        // which matters to the one that searches folders.
        folder_ =
            fs::temp_directory_path() /
            ("fernfall-proxy-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the folder goes first, then the base fixture's
        // state.
        fs::remove_all(folder_);
        ScatterFixture::TearDown();
    }

    static Object* Proxy(const wchar_t* path, float scale, bool hasScale = true) {
        // With hasScale false the parameter block has no scale at all, and the number passed as
        // scale must have no effect.
        Object* proxy = standin::CreateProxyFileObject({path, hasScale ? 1 : 0, scale, nullptr});
        EXPECT_NE(proxy, nullptr);
        return proxy;
    }

    // Translates the source of a copy whose node shows `object`.
    miTag TranslateCopyOf(Object* object, int frame = 0) {
        INode* node = standin::CreateNode({0, 0, L"source", object});
        ScatterProxy record{};
        record.sourceNode = node;
        // The carrier has no material, since a proxy source takes none from it in these tests.
        return TranslateSource(&record, &State(frame, standin::CreateCarrierInstance(0, 0, 0)));
    }

    // Finds a value of a recorded call by parameter name. The result points into the call's own
    // data and is null when the call did not pass that parameter, which is itself something to
    // test for.
    static const standin::CallValue* Value(const standin::FunctionCallInfo& call,
                                           const char* name) {
        for (size_t i = 0; i < call.valueCount; ++i) {
            if (std::string(call.values[i].name) == name) return &call.values[i];
        }
        return nullptr;
    }

    fs::path folder_;
};

TEST_F(ProxyTranslation, FirstSourceDeclaresTheFunctionAndLaterOnesOnlyCallIt) {
    const miTag first = TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f));
    const miTag second = TranslateCopyOf(Proxy(L"/proxies/elm.mib", 1.0f));
    EXPECT_EQ(Violations(), "");
    EXPECT_NE(first, miNULLTAG);
    EXPECT_NE(second, miNULLTAG);
    // Sharing the declaration must not mean sharing the result, as every source has a file of its
    // own.
    EXPECT_NE(first, second);

    ASSERT_EQ(standin::DeclarationCount(), 1u);
    const standin::DeclarationInfo d = standin::DeclarationAt(0);
    EXPECT_STREQ(d.name, "mip_binaryproxy");
    EXPECT_EQ(d.version, 4);
    ASSERT_EQ(d.hasResult, 1);
    EXPECT_STREQ(d.result.name, "result");
    EXPECT_EQ(d.result.type, miTYPE_BOOLEAN);
    struct Expected {
        const char* name;
        miParam_type type;
    };
    const Expected parameters[] = {{"object_filename", miTYPE_STRING},
                                   {"write_geometry", miTYPE_BOOLEAN},
                                   {"geometry", miTYPE_GEOMETRY},
                                   {"meter_scale", miTYPE_SCALAR},
                                   {"flags", miTYPE_INTEGER}};
    // Checked before the loop, which indexes the recorded parameters by the expected list's
    // length.
    ASSERT_EQ(d.parameterCount, std::size(parameters));
    for (size_t i = 0; i < std::size(parameters); ++i) {
        EXPECT_STREQ(d.parameters[i].name, parameters[i].name);
        EXPECT_EQ(d.parameters[i].type, parameters[i].type);
        EXPECT_EQ(d.parameters[i].isArray, 0);
    }
    EXPECT_EQ(standin::FunctionCallCount(), 2u);
    // The tag that TranslateSource returns is the assigned function, not the call it was made
    // from.
    EXPECT_EQ(standin::AssignedFunctionAt(0).function, first);
    EXPECT_EQ(standin::AssignedFunctionAt(1).function, second);
}

TEST_F(ProxyTranslation, CallCarriesPathFlagsAndScaleInMetres) {
    // With half a metre per unit, a scale of 2 becomes 2 / 0.5 = 4. The two numbers differ, so
    // neither a product (1) nor an unconverted scale (2) would pass.
    standin::SetMasterScale(0.5);
    TranslateCopyOf(Proxy(L"/proxies/oak.mib", 2.0f));
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::FunctionCallCount(), 1u);
    const standin::FunctionCallInfo call = standin::FunctionCallAt(0);
    EXPECT_STREQ(call.function, "mip_binaryproxy");
    EXPECT_EQ(call.previous, miNULLTAG);
    // Five parameters are declared but four are given. The one left out is geometry, which is
    // looked up by name below.
    ASSERT_EQ(call.valueCount, 4u);
    EXPECT_STREQ(call.values[0].name, "object_filename");
    EXPECT_EQ(call.values[0].type, miTYPE_STRING);
    EXPECT_STREQ(call.values[0].text, "/proxies/oak.mib");
    EXPECT_STREQ(call.values[1].name, "write_geometry");
    EXPECT_EQ(call.values[1].type, miTYPE_BOOLEAN);
    EXPECT_EQ(call.values[1].integer, 0);
    EXPECT_STREQ(call.values[2].name, "meter_scale");
    EXPECT_EQ(call.values[2].type, miTYPE_SCALAR);
    EXPECT_EQ(call.values[2].scalar, 4.0f);
    EXPECT_STREQ(call.values[3].name, "flags");
    EXPECT_EQ(call.values[3].type, miTYPE_INTEGER);
    EXPECT_EQ(call.values[3].integer, 0);
    EXPECT_EQ(Value(call, "geometry"), nullptr);

    ASSERT_EQ(standin::ShaderNameCount(), 1u);
    EXPECT_STREQ(standin::ShaderNameAt(0).name, "/proxies/oak.mib");
    // The steps are linked by tags: the call yields a tag, the path is registered as the shader
    // name for it, and the assigned function takes the same tag as its source.
    EXPECT_EQ(standin::ShaderNameAt(0).function, call.tag);
    ASSERT_EQ(standin::AssignedFunctionCount(), 1u);
    EXPECT_STREQ(standin::AssignedFunctionAt(0).name, "/proxies/oak.mib");
    EXPECT_EQ(standin::AssignedFunctionAt(0).source, call.tag);
}

// The expected meterScale is scale divided by metresPerUnit, rounded to float.
struct MeterScaleCase {
    double metresPerUnit;
    float scale;
    float meterScale;
};

// The quotient is formed in double precision and rounded once; in single
// precision the last two would come out 999.999939 and 393.700806.
TEST_F(ProxyTranslation, MeterScaleIsTheDoubleQuotientRoundedOnce) {
    // The quotients are 2 / 0.5 = 4, 1 / 0.001 = 1000 and 10 / 0.0254 = 393.7007874, whose nearest
    // float is 393.700775. The first is exact in either precision and checks the formula alone.
    const MeterScaleCase cases[] = {
        {0.5, 2.0f, 4.0f}, {0.001, 1.0f, 1000.0f}, {0.0254, 10.0f, 393.700775f}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        standin::SetMasterScale(cases[i].metresPerUnit);
        TranslateCopyOf(Proxy(L"/proxies/oak.mib", cases[i].scale));
        // The scene is kept between the cases, so case i adds call number i + 1.
        ASSERT_EQ(standin::FunctionCallCount(), i + 1);
        // The recorded call is a temporary that lives until the end of this statement, so the
        // pointer from Value is read here and not stored.
        EXPECT_EQ(Value(standin::FunctionCallAt(i), "meter_scale")->scalar, cases[i].meterScale)
            << i;
    }
    EXPECT_EQ(Violations(), "");
}

// An object of any class, for the class test alone.
class ClassOnly final : public Object {
public:
    explicit ClassOnly(Class_ID id) noexcept : id_(id) {}
    Class_ID ClassID() override { return id_; }
    Object* ConvertToType(TimeValue, Class_ID) override { return nullptr; }
    // Does nothing, because the test keeps these objects on the stack.
    void DeleteThis() override {}
    IParamBlock2* GetParamBlock(int) override { return nullptr; }

private:
    Class_ID id_;
};

// Uses a plain TEST, as the class check needs neither a scene nor the host.
TEST(ProxyFileClass, BothPartsOfTheClassMustMatch) {
    const uint32_t a = ProxyFileClassID.PartA(), b = ProxyFileClassID.PartB();
    // Besides the right class, each part is wrong once on its own, and the last case swaps the
    // parts, which a check that ignored their order would let through.
    const struct {
        Class_ID id;
        bool proxy;
    } cases[] = {{{a, b}, true}, {{a, b + 1}, false}, {{a + 1, b}, false}, {{b, a}, false}};
    for (const auto& c : cases) {
        ClassOnly object(c.id);
        EXPECT_EQ(IsProxyFileObject(&object), c.proxy)
            << std::hex << c.id.PartA() << " " << c.id.PartB();
    }
}

TEST_F(ProxyTranslation, SceneThatKnowsTheFunctionGetsNoDeclaration) {
    // Declared beforehand the way any scene file would declare it.
    auto copy = [](const char* text) { return mi_mem_int_strdup("scene.mi", 1, text); };
    miParameter* list = mi_api_parameter_decl(miTYPE_STRING, copy("object_filename"), 0);
    list = mi_api_parameter_append(
        list, mi_api_parameter_decl(miTYPE_BOOLEAN, copy("write_geometry"), 0));
    list =
        mi_api_parameter_append(list, mi_api_parameter_decl(miTYPE_GEOMETRY, copy("geometry"), 0));
    list =
        mi_api_parameter_append(list, mi_api_parameter_decl(miTYPE_SCALAR, copy("meter_scale"), 0));
    list = mi_api_parameter_append(list, mi_api_parameter_decl(miTYPE_INTEGER, copy("flags"), 0));
    // The result is declared as a parameter too, but it is passed separately and not appended to
    // the list.
    mi_api_funcdecl_begin(mi_api_parameter_decl(miTYPE_BOOLEAN, copy("result"), 0),
                          copy("mip_binaryproxy"), list);
    mi_api_funcdecl_end();
    ASSERT_EQ(standin::DeclarationCount(), 1u);

    EXPECT_NE(TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f)), miNULLTAG);
    EXPECT_EQ(Violations(), "");
    // Still the one declaration made above, so the translation looked the name up and went
    // straight to the call.
    EXPECT_EQ(standin::DeclarationCount(), 1u);
    EXPECT_EQ(standin::FunctionCallCount(), 1u);
}

TEST_F(ProxyTranslation, PathAndScaleAreReadAtTimeZeroWhateverTheFrame) {
    Object* proxy = Proxy(L"/proxies/oak.mib", 3.0f);
    // Any frame other than 0 would do: it makes a read at the current time differ from a read at
    // time 0.
    TranslateCopyOf(proxy, 25);
    // Exactly one read for each of the two parameters, which also makes the indices below valid.
    ASSERT_EQ(standin::ParamReadCount(proxy), 2);
    for (int32_t i = 0; i < 2; ++i) {
        standin::ParamRead read{};
        ASSERT_TRUE(standin::ParamReadAt(proxy, i, &read));
        EXPECT_EQ(read.time, 0);
        EXPECT_EQ(read.tabIndex, 0);
        // The interval handed to the read is the unlimited one, and the values leave it unlimited.
        EXPECT_EQ(read.validStart, TIME_NegInfinity);
        EXPECT_EQ(read.validEnd, TIME_PosInfinity);
    }
    standin::ParamRead first{}, second{};
    standin::ParamReadAt(proxy, 0, &first);
    standin::ParamReadAt(proxy, 1, &second);
    EXPECT_EQ(first.id, 3);  // the scale comes first
    EXPECT_EQ(first.asFloat, 1);
    EXPECT_EQ(second.id, 1);
    EXPECT_EQ(second.asFloat, 0);
}

// What the node evaluates to decides the path, not the file name: a proxy that delivers a triangle
// mesh is translated like any other mesh and makes no function call.
TEST_F(ProxyTranslation, ProxyEvaluatedIntoAMeshIsMeshed) {
    const Point3 verts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Face faces[] = {standin::MakeFace(0, 1, 2, 1, 0)};
    const standin::MeshDesc mesh{3, 1, verts, faces, 0, 0, nullptr};
    // The last field is the mesh the object evaluates to. The Proxy helper passes null there, so
    // this object is created directly.
    Object* proxy = standin::CreateProxyFileObject({L"/proxies/oak.mib", 1, 1.0f, &mesh});
    const miTag tag = TranslateCopyOf(proxy);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(standin::FunctionCallCount(), 0u);
    EXPECT_EQ(standin::ObjectWithTag(tag).polygonCount, 1u);
}

// Calls are not shared by path, because two sources with the same file may differ in scale, as
// they do here with 1 and 2.
TEST_F(ProxyTranslation, SourcesWithTheSamePathEachGetTheirOwnCall) {
    const miTag first = TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f));
    const miTag second = TranslateCopyOf(Proxy(L"/proxies/oak.mib", 2.0f));
    EXPECT_EQ(Violations(), "");
    EXPECT_NE(first, second);
    ASSERT_EQ(standin::FunctionCallCount(), 2u);
    ASSERT_EQ(standin::ShaderNameCount(), 2u);
    EXPECT_STREQ(standin::ShaderNameAt(0).name, "/proxies/oak.mib");
    EXPECT_STREQ(standin::ShaderNameAt(1).name, "/proxies/oak.mib");
    EXPECT_NE(standin::ShaderNameAt(0).function, standin::ShaderNameAt(1).function);
}

TEST_F(ProxyTranslation, PathFoundInASearchFolderIsPassedResolved) {
    const fs::path searched = folder_ / "library";
    fs::create_directories(searched);
    // The stream is a temporary, so the file is written and closed by the end of this statement
    // and exists when the resolver looks for it.
    std::ofstream(searched / "oak.mib") << "proxy";
    standin::SetSceneFolder((folder_ / "scene").wstring().c_str());
    standin::AddSearchFolder(searched.wstring().c_str());

    // Only the file name is found again in the search folder, as the folder part of the path leads
    // nowhere. The second path has no counterpart there and must arrive unchanged.
    TranslateCopyOf(Proxy(L"/moved/away/oak.mib", 1.0f));
    TranslateCopyOf(Proxy(L"/moved/away/missing.mib", 1.0f));
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::FunctionCallCount(), 2u);
    EXPECT_EQ(std::string(standin::FunctionCallAt(0).values[0].text),
              (searched / "oak.mib").string());
    EXPECT_STREQ(standin::FunctionCallAt(1).values[0].text, "/moved/away/missing.mib");
    const standin::ResolverRecord resolver = standin::ResolverCalls();
    // One resolver call for each source, whether or not the file is found.
    EXPECT_EQ(resolver.calls, 2);
    EXPECT_EQ(resolver.lastAssetType, 7);
    EXPECT_EQ(resolver.lastSkipMissingFiles, 0);
}

// A path that does not convert leaves the buffer empty, and the call is
// made with that: the source costs only its own geometry.
TEST_F(ProxyTranslation, PathThatDoesNotConvertIsCalledWithAnEmptyFileName) {
    struct PathCase {
        std::wstring path;
        std::string fileName;
    };
    // The buffer has 256 bytes including the terminating zero. A slash and 254 letters make 255
    // bytes and just fit, while one letter more leaves no room for the zero. The result is then an
    // empty name and not a shortened one, which could name another file.
    const PathCase cases[] = {
        {L"/" + std::wstring(254, L'p'), "/" + std::string(254, 'p')},  // 255 bytes: fits
        {L"/" + std::wstring(255, L'p'), ""},                           // 256 bytes: does not
        {L"/proxies/\x4e2d.mib", ""},                                   // not in the "C" locale
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(TranslateCopyOf(Proxy(cases[i].path.c_str(), 1.0f)), miNULLTAG) << i;
        ASSERT_EQ(standin::FunctionCallCount(), i + 1);
        EXPECT_EQ(std::string(standin::FunctionCallAt(i).values[0].text), cases[i].fileName) << i;
        // The same converted name is used in all three places, so a failed conversion shows up as
        // an empty name in each of them.
        EXPECT_EQ(std::string(standin::ShaderNameAt(i).name), cases[i].fileName) << i;
        EXPECT_EQ(std::string(standin::AssignedFunctionAt(i).name), cases[i].fileName) << i;
    }
    EXPECT_EQ(Violations(), "");
}

TEST_F(ProxyTranslation, BlockWithoutPathOrScale) {
    // No path: an empty one, resolved and called like any other.
    Object* noPath = standin::CreateProxyFileObject({nullptr, 1, 2.0f, nullptr});
    EXPECT_NE(TranslateCopyOf(noPath), miNULLTAG);
    ASSERT_EQ(standin::FunctionCallCount(), 1u);
    EXPECT_STREQ(standin::FunctionCallAt(0).values[0].text, "");
    // The empty path still goes to the resolver, so a missing path takes no branch of its own.
    EXPECT_EQ(standin::ResolverCalls().calls, 1);

    standin::SetMasterScale(0.25);
    // The 0 would give a meter scale of 0 if it were used. Without a scale in the block the scale
    // is 1, and 1 / 0.25 = 4.
    TranslateCopyOf(Proxy(L"/proxies/oak.mib", 0.0f, false));
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::FunctionCallCount(), 2u);
    EXPECT_EQ(standin::FunctionCallAt(1).values[2].scalar, 4.0f);  // scale 1 in metres
}

// The five parameters are declared before the list is joined, and the
// result after it.
TEST_F(ProxyTranslation, DeclarationDeclaresTheParametersThenJoinsThem) {
    std::vector<std::string> calls;
    standin::SetCallTrace(
        [](void* context, const char*, const char* operation) {
            const std::string name(operation);
            // String copies are left out because they come between the other calls, one for each
            // name, and would hide the order that matters here.
            if (name != "mi_mem_int_strdup")
                static_cast<std::vector<std::string>*>(context)->push_back(name);
        },
        &calls);
    TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f));
    // The trace points at the local list and has to end before that list goes away.
    standin::SetCallTrace(nullptr, nullptr);
    EXPECT_EQ(Violations(), "");

    std::vector<std::string> expected = {"mi_api_name_lookup"};
    expected.insert(expected.end(), 5, "mi_api_parameter_decl");
    // Joining five parameters takes four appends, since the first parameter is the start of the
    // list.
    expected.insert(expected.end(), 4, "mi_api_parameter_append");
    expected.insert(expected.end(), {"mi_api_parameter_decl", "mi_api_funcdecl_begin",
                                     "mi_api_funcdecl_end", "mi_api_function_call"});
    ASSERT_GE(calls.size(), expected.size());
    // Only the beginning is compared, up to the function call. The calls that follow it are not
    // the subject of this test.
    calls.resize(expected.size());
    EXPECT_EQ(calls, expected);
}

TEST_F(ProxyTranslation, EveryNameIsAFreshCopyFromThisSourceFile) {
    TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f));
    // The second source finds the function declared, so the strings of both paths are covered,
    // with and without a declaration.
    TranslateCopyOf(Proxy(L"/proxies/oak.mib", 1.0f));
    EXPECT_EQ(Violations(), "");
    // Keeps the loop from passing by having nothing to check.
    ASSERT_GT(standin::StringCopyCount(), 0u);
    for (size_t i = 0; i < standin::StringCopyCount(); ++i) {
        const standin::StringCopyInfo copy = standin::StringCopyAt(i);
        // Each copy must be handed over exactly once: 0 would be a string that nobody took, and
        // more than 1 a string given to two owners.
        EXPECT_EQ(copy.consumed, 1) << copy.text;
        EXPECT_EQ(std::string(copy.file), "scatter/ProxyFileTranslation.cpp") << copy.text;
        EXPECT_GT(copy.line, 0);
    }
}

}  // namespace
}  // namespace fernfall::testing
