// The views a scene-text writer reads: described shader calls, materials with
// their surface shaders, material lists, user data and carrier instances.
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using SceneRegistryTest = RendererTest;

char* C(const char* text) { return mi_mem_int_strdup("SceneRegistryTest", 12, text); }

// A function element that cannot run: a call built through the declaration API.
miTag ApiCall() {
    miParameter* p = mi_api_parameter_decl(miTYPE_INTEGER, C("n"), 0);
    if (mi_api_funcdecl_begin(nullptr, C("plain"), p) == nullptr) return 0;
    if (mi_api_funcdecl_end() == 0 || !mi_api_function_call(C("plain"))) return 0;
    return mi_api_function_call_end(0);
}

TEST_F(SceneRegistryTest, ShaderCallsKeepCreationOrderAndTheirDescription) {
    const miTag red = CreateConstantColorShader(miColor{1, 0, 0, 1});
    const miTag api = ApiCall();
    const CheckerParameters checker{{0, 0, 0, 1}, {1, 1, 1, 1}, 8.0f};
    const miTag board = CreateCheckerShader(checker);
    ASSERT_NE(api, 0u);

    // The API call can not run, so it is no shader call.
    ASSERT_EQ(ShaderCallCount(), 2u);
    EXPECT_EQ(ShaderCallAt(0).tag, red);
    EXPECT_EQ(ShaderCallAt(1).tag, board);
    EXPECT_EQ(ShaderCallAt(2).tag, 0u);
    EXPECT_EQ(ShaderCallWithTag(api).tag, 0u);

    ShaderCallInfo info = ShaderCallWithTag(board);
    EXPECT_EQ(info.declaration, nullptr);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.function, CheckerShader());
    ASSERT_EQ(info.parameterSize, sizeof checker);
    EXPECT_EQ(std::memcmp(info.parameters, &checker, sizeof checker), 0);
    EXPECT_EQ(info.record, mi_db_access(board));

    ASSERT_TRUE(DescribeShaderCall(board, "standin_checker", "board"));
    info = ShaderCallWithTag(board);
    EXPECT_STREQ(info.declaration, "standin_checker");
    EXPECT_STREQ(info.name, "board");

    // A name belongs to one call; a call described again frees its old name.
    EXPECT_FALSE(DescribeShaderCall(red, "standin_constant", "board"));
    ASSERT_TRUE(DescribeShaderCall(board, "standin_checker", "squares"));
    EXPECT_TRUE(DescribeShaderCall(red, "standin_constant", "board"));
    EXPECT_STREQ(ShaderCallAt(0).name, "board");
    EXPECT_STREQ(ShaderCallAt(1).name, "squares");
    ExpectNoViolation();
}

TEST_F(SceneRegistryTest, DescribingRefusesWhatIsNoShaderCallAndEmptyTexts) {
    const miTag call = CreateConstantColorShader(miColor{});
    const miTag api = ApiCall();
    const miTag material = CreateMaterial(nullptr);
    struct Case {
        miTag tag;
        const char* declaration;
        const char* name;
    };
    const Case cases[] = {
        {0, "standin_constant", "a"},
        {9999, "standin_constant", "a"},
        {api, "plain", "a"},
        {material, "standin_constant", "a"},
        {call, nullptr, "a"},
        {call, "", "a"},
        {call, "standin_constant", nullptr},
        {call, "standin_constant", ""},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(DescribeShaderCall(c.tag, c.declaration, c.name)) << "tag " << c.tag;
    EXPECT_EQ(ShaderCallWithTag(call).name, nullptr);
}

TEST_F(SceneRegistryTest, MaterialsCarryNameAndSurfaceShader) {
    const miTag shader = CreateConstantColorShader(miColor{0, 1, 0, 1});
    const miTag stone = CreateMaterial("stone");
    const miTag plain = CreateMaterial(nullptr);
    const miTag api = ApiCall();
    ASSERT_NE(stone, 0u);

    EXPECT_TRUE(SetMaterialShader(stone, shader));
    EXPECT_FALSE(SetMaterialShader(plain, api));      // not a shader call
    EXPECT_FALSE(SetMaterialShader(shader, shader));  // not a material
    EXPECT_FALSE(SetMaterialShader(0, shader));
    EXPECT_FALSE(SetMaterialShader(plain, 9999));

    ASSERT_EQ(MaterialCount(), 2u);
    const MaterialInfo first = MaterialAt(0);
    EXPECT_EQ(first.tag, stone);
    EXPECT_EQ(first.shader, shader);
    EXPECT_STREQ(first.name, "stone");
    const MaterialInfo second = MaterialAt(1);
    EXPECT_EQ(second.tag, plain);
    EXPECT_EQ(second.shader, 0u);
    EXPECT_EQ(second.name, nullptr);
    EXPECT_EQ(MaterialWithTag(shader).tag, 0u);
    EXPECT_EQ(MaterialAt(2).tag, 0u);

    // 0 takes the shader away again.
    EXPECT_TRUE(SetMaterialShader(stone, 0));
    EXPECT_EQ(MaterialWithTag(stone).shader, 0u);
}

// A material's name is its own until a later element takes it: an instance
// or object of that name, or a shader registered under it. What a geometry
// shader names in bulk is checked without the name index being built, so
// the cases cross reads of the material with lookups that build it.
struct NameCase {
    const char* what;
    // i: instance, o: object, s: shader registered under the name, each of
    // the name that follows; l: a lookup of the name (the index catches up);
    // c: the material's name read and checked against the steps so far;
    // m: many instances, more than one thread looks through, of names that
    // start with the text that follows and are none of the others.
    std::vector<std::pair<char, const char*>> steps;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class MaterialNameTest : public RendererTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(MaterialNameTest, LaterElementsOfTheNameTakeItOver) {
    mi_api_object_begin(nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    mi_api_object_group_end();
    const miTag item = mi_api_object_end();
    const miTag stone = CreateMaterial("stone");
    ASSERT_NE(item, 0u);
    ASSERT_NE(stone, 0u);
    miTag owner = stone;  // what "stone" names after the steps so far
    for (const auto& [what, name] : GetParam().steps) {
        switch (what) {
            case 'i': {
                ASSERT_NE(mi_api_instance_begin(C(name)), nullptr);
                const miTag tag = mi_api_instance_end(nullptr, item, 0);
                ASSERT_NE(tag, 0u);
                if (std::strcmp(name, "stone") == 0) owner = tag;
                break;
            }
            case 'o': {
                ASSERT_NE(mi_api_object_begin(C(name)), nullptr);
                mi_api_basis_list_clear();
                mi_api_object_group_begin(0.0);
                mi_api_object_group_end();
                const miTag tag = mi_api_object_end();
                ASSERT_NE(tag, 0u);
                if (std::strcmp(name, "stone") == 0) owner = tag;
                break;
            }
            case 's': {
                const miTag call = CreateConstantColorShader(miColor{});
                ASSERT_TRUE(mi_api_shader_add(C(name), call));
                if (std::strcmp(name, "stone") == 0) owner = call;
                break;
            }
            case 'l':
                mi_api_name_lookup(C(name));
                break;
            case 'm':
                for (int k = 0; k < 70000; ++k) {
                    const std::string many = name + std::to_string(k);
                    ASSERT_NE(mi_api_instance_begin(C(many.c_str())), nullptr);
                    ASSERT_NE(mi_api_instance_end(nullptr, item, 0), 0u);
                }
                break;
            case 'c':
                if (owner == stone)
                    EXPECT_STREQ(MaterialWithTag(stone).name, "stone");
                else
                    EXPECT_EQ(MaterialWithTag(stone).name, nullptr);
                break;
        }
    }
    EXPECT_EQ(MaterialAt(0).tag, stone);
    EXPECT_EQ(MaterialAt(0).name == nullptr, owner != stone);
    EXPECT_EQ(mi_api_name_lookup(C("stone")), owner);
    // A material is never made under a name that is taken already.
    EXPECT_EQ(CreateMaterial("stone"), 0u);
    ExpectNoViolation();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaterialNameTest,
    ::testing::Values(
        NameCase{"other names leave it",
                 {{'i', "Intance 0"}, {'c', ""}, {'i', "Intance 1"}, {'c', ""}}},
        NameCase{"an instance takes it", {{'i', "Intance 0"}, {'i', "stone"}, {'c', ""}}},
        NameCase{"an object takes it", {{'o', "stone"}, {'c', ""}}},
        NameCase{"a registered shader takes it", {{'c', ""}, {'s', "stone"}, {'c', ""}}},
        NameCase{"taken after reads",
                 {{'c', ""}, {'i', "a"}, {'c', ""}, {'i', "stone"}, {'c', ""}}},
        NameCase{"many others leave it", {{'c', ""}, {'m', "n"}, {'c', ""}, {'m', "p"}, {'c', ""}}},
        NameCase{"taken in the middle of many",
                 {{'m', "n"}, {'i', "stone"}, {'m', "p"}, {'c', ""}}},
        NameCase{"taken among many after a read",
                 {{'m', "n"}, {'c', ""}, {'m', "p"}, {'i', "stone"}, {'m', "q"}, {'c', ""}}},
        NameCase{"taken, then the index caught up",
                 {{'c', ""}, {'i', "stone"}, {'l', "a"}, {'c', ""}}},
        NameCase{"the index caught up, then taken",
                 {{'i', "a"}, {'l', "a"}, {'c', ""}, {'i', "stone"}, {'c', ""}}},
        NameCase{"read, caught up, then taken",
                 {{'c', ""}, {'i', "a"}, {'c', ""}, {'l', "a"}, {'i', "stone"}, {'c', ""}}},
        NameCase{"taken twice",
                 {{'i', "stone"}, {'c', ""}, {'l', "a"}, {'i', "stone"}, {'c', ""}}}));

TEST_F(SceneRegistryTest, ListsUserDataAndCarriersAreReadAsStored) {
    const miTag materials[] = {CreateMaterial("a"), 0, CreateMaterial("b")};
    const miTag list = CreateMaterialList(materials, 3);
    const miTag first = CreateCarrierInstance(0, list, 3);
    const miTag second = CreateCarrierInstance(0, materials[0], 0);
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    const miTag data = AttachUserData(second, bytes, sizeof bytes);
    ASSERT_NE(list, 0u);
    ASSERT_NE(data, 0u);

    const MaterialListInfo info = MaterialListWithTag(list);
    EXPECT_EQ(info.tag, list);
    ASSERT_EQ(info.count, 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(info.materials[i], materials[i]);
    EXPECT_EQ(MaterialListWithTag(materials[0]).tag, 0u);

    const UserDataInfo user = UserDataWithTag(data);
    EXPECT_EQ(user.tag, data);
    ASSERT_EQ(user.size, sizeof bytes);
    EXPECT_EQ(std::memcmp(user.bytes, bytes, sizeof bytes), 0);
    EXPECT_EQ(UserDataWithTag(list).tag, 0u);

    ASSERT_EQ(CarrierInstanceCount(), 2u);
    miTag tag = 0;
    const miInstance* record = CarrierInstanceAt(0, &tag);
    EXPECT_EQ(tag, first);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->material, list);
    EXPECT_EQ(record->mtl_array_size, 3);
    record = CarrierInstanceAt(1, &tag);
    EXPECT_EQ(tag, second);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->userdata, data);
    EXPECT_EQ(CarrierInstanceAt(2, &tag), nullptr);
    EXPECT_EQ(tag, 0u);
}

TEST_F(SceneRegistryTest, ResetForgetsNamesAndOrders) {
    const miTag call = CreateConstantColorShader(miColor{});
    ASSERT_TRUE(DescribeShaderCall(call, "standin_constant", "red"));
    ASSERT_TRUE(SetMaterialShader(CreateMaterial("m"), call));
    CreateCarrierInstance(0, 0, 0);
    ResetRenderer();
    EXPECT_EQ(ShaderCallCount(), 0u);
    EXPECT_EQ(MaterialCount(), 0u);
    EXPECT_EQ(CarrierInstanceCount(), 0u);

    // The same tag on a fresh database is a fresh call with its name free.
    const miTag again = CreateConstantColorShader(miColor{});
    EXPECT_EQ(again, call);
    EXPECT_EQ(ShaderCallWithTag(again).name, nullptr);
    EXPECT_TRUE(DescribeShaderCall(again, "standin_constant", "red"));
}

// The declaration file beside the module lays its shaders' blocks out as the
// stand-in's parameter records.
TEST_F(SceneRegistryTest, StandinShaderDeclarationsMatchTheParameterRecords) {
    const DeclarationParse parse = ParseDeclarationFile(STANDIN_BIN_DIR "/StandinShaders.mi");
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    const ParsedShader constant = FindParsedShader("standin_constant");
    const ParsedShader checker = FindParsedShader("standin_checker");
    ASSERT_NE(constant.name, nullptr);
    ASSERT_NE(checker.name, nullptr);
    EXPECT_EQ(constant.blockSize, static_cast<int32_t>(sizeof(ConstantColorParameters)));
    EXPECT_EQ(checker.blockSize, static_cast<int32_t>(sizeof(CheckerParameters)));
    struct Field {
        const ParsedShader* shader;
        const char* path;
        miParam_type type;
        size_t offset;
    };
    const Field fields[] = {
        {&constant, "color", miTYPE_COLOR, offsetof(ConstantColorParameters, color)},
        {&checker, "even", miTYPE_COLOR, offsetof(CheckerParameters, even)},
        {&checker, "odd", miTYPE_COLOR, offsetof(CheckerParameters, odd)},
        {&checker, "scale", miTYPE_SCALAR, offsetof(CheckerParameters, scale)},
    };
    for (const Field& f : fields) {
        const ParsedField field = FindParsedField(*f.shader, f.path);
        ASSERT_NE(field.name, nullptr) << f.path;
        EXPECT_EQ(field.type, f.type) << f.path;
        EXPECT_EQ(field.offset, static_cast<int32_t>(f.offset)) << f.path;
    }
    // The library's own declarations are copied beside it as well.
    EXPECT_EQ(ParseDeclarationFile(STANDIN_BIN_DIR "/FernfallMental.mi").ok, 1);
}

}  // namespace
}  // namespace fernfall::standin::testing
