// Shader declaration files and the parameter blocks they lay out.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using DeclarationParserTest = RendererTest;

constexpr const char* kTextureDeclaration = R"(# the random colour mix
declare shader color "FernfallTexture" (
    array color "colors",
    array scalar "amounts",
    integer "seed",
    boolean "useInstanceColor",
    boolean "tintInstanceColor",
    scalar "contrast",
    scalar "tintPower"
)
    version 1
    apply texture
end declare
)";

// One expected row of the flattened field list. A struct has a row of its own, followed by rows
// for its members, whose paths are joined with dots as in "slot.mask".
struct Layout {
    const char* path;
    miParam_type type;
    int32_t isArray;
    // Counted from the start of the whole block, also for struct members: "slot.invert" is at 16,
    // not at 4 within its struct.
    int32_t offset;
    // For an array, where its count and its first element lie; both are -1 for a field that is no
    // array.
    int32_t countOffset;
    int32_t elementOffset;
    // For an array this covers the two leading 4-byte words and one element, so an array of
    // colours takes 4 + 4 + 16 = 24 bytes.
    int32_t size;
};

// Compares the rows in order and also looks each path up by name. The ASSERT leaves this helper
// alone, not the calling test, so checks after the call still run.
void ExpectLayout(const ParsedShader& shader, const Layout* layout, size_t count) {
    // Must come before the loop, which would otherwise index past the shorter list.
    ASSERT_EQ(shader.fieldCount, count);
    for (size_t i = 0; i < count; ++i) {
        const Layout& want = layout[i];
        const ParsedField& got = shader.fields[i];
        EXPECT_STREQ(got.name, want.path) << i;
        EXPECT_EQ(got.type, want.type) << want.path;
        EXPECT_EQ(got.isArray, want.isArray) << want.path;
        EXPECT_EQ(got.offset, want.offset) << want.path;
        EXPECT_EQ(got.countOffset, want.countOffset) << want.path;
        EXPECT_EQ(got.elementOffset, want.elementOffset) << want.path;
        EXPECT_EQ(got.size, want.size) << want.path;
        EXPECT_EQ(FindParsedField(shader, want.path).offset, want.offset) << want.path;
    }
}

TEST_F(DeclarationParserTest, RandomColourMixLaysOutAsTheShaderReadsIt) {
    const DeclarationParse parse = ParseDeclarations(kTextureDeclaration);
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    ASSERT_EQ(parse.shaderCount, 1u);
    const ParsedShader shader = FindParsedShader("FernfallTexture");
    // A lookup that finds nothing answers a shader whose name is null, so this guards the checks
    // below.
    ASSERT_NE(shader.name, nullptr);
    EXPECT_EQ(shader.resultType, miTYPE_COLOR);
    EXPECT_EQ(shader.version, 1);
    EXPECT_EQ(shader.applyMask, kApplyTexture);
    EXPECT_EQ(shader.line, 2);
    // The two arrays take 24 and 12 bytes and the five plain fields 4 each: 24 + 12 + 20 = 56.
    EXPECT_EQ(shader.blockSize, 56);
    // An array spans its leading word, its count and one element: "amounts" starts at 24, counts
    // at 28, holds its element at 32 and ends at 36, where "seed" begins.
    const Layout layout[] = {
        {"colors", miTYPE_COLOR, 1, 0, 4, 8, 24},
        {"amounts", miTYPE_SCALAR, 1, 24, 28, 32, 12},
        {"seed", miTYPE_INTEGER, 0, 36, -1, -1, 4},
        {"useInstanceColor", miTYPE_BOOLEAN, 0, 40, -1, -1, 4},
        {"tintInstanceColor", miTYPE_BOOLEAN, 0, 44, -1, -1, 4},
        {"contrast", miTYPE_SCALAR, 0, 48, -1, -1, 4},
        {"tintPower", miTYPE_SCALAR, 0, 52, -1, -1, 4},
    };
    ExpectLayout(shader, layout, std::size(layout));
    EXPECT_EQ(FindParsedField(shader, "colour").name, nullptr);
}

TEST_F(DeclarationParserTest, StructsAndArraysNestInDeclarationOrder) {
    const DeclarationParse parse = ParseDeclarations(R"(
declare shader struct { color "rgb", scalar "weight" } "Layered" (
    vector "origin",
    struct "slot" { shader "mask", boolean "invert" },
    array struct "layers" { color "tint", array integer "ids", string "label" },
    geometry "shape"
) apply texture, geometry
end declare
declare shader "Plain" () end declare)");
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    ASSERT_EQ(parse.shaderCount, 2u);
    const ParsedShader layered = ParsedShaderAt(parse.firstShader);
    EXPECT_STREQ(layered.name, "Layered");
    EXPECT_EQ(layered.resultType, kTypeStruct);
    EXPECT_EQ(layered.applyMask, kApplyTexture | kApplyGeometry);
    EXPECT_EQ(layered.version, 0);
    // Members of an array of structs are given for its first element. "layers" starts at 20, its
    // element at 28, so "ids" follows the 16-byte tint at 44. The block ends at 12 + 8 + 40 + 4 =
    // 64.
    const Layout layout[] = {
        {"origin", miTYPE_VECTOR, 0, 0, -1, -1, 12},
        {"slot", kTypeStruct, 0, 12, -1, -1, 8},
        {"slot.mask", miTYPE_SHADER, 0, 12, -1, -1, 4},
        {"slot.invert", miTYPE_BOOLEAN, 0, 16, -1, -1, 4},
        // element: tint 16 + ids (8 + 4) + label 4 = 32 bytes, from offset 28
        {"layers", kTypeStruct, 1, 20, 24, 28, 40},
        {"layers.tint", miTYPE_COLOR, 0, 28, -1, -1, 16},
        {"layers.ids", miTYPE_INTEGER, 1, 44, 48, 52, 12},
        {"layers.label", miTYPE_STRING, 0, 56, -1, -1, 4},
        {"shape", miTYPE_GEOMETRY, 0, 60, -1, -1, 4},
    };
    ExpectLayout(layered, layout, std::size(layout));
    EXPECT_EQ(layered.blockSize, 64);
    const ParsedShader plain = FindParsedShader("Plain");
    // No type stands before the name "Plain", which shows as -1 rather than as one of the type
    // codes.
    EXPECT_EQ(plain.resultType, -1);
    EXPECT_EQ(plain.fieldCount, 0u);
    EXPECT_EQ(plain.blockSize, 0);
    EXPECT_EQ(plain.line, 9);
}

// A text the parser must refuse, with the line, counted from 1, on which the error is to be
// reported.
struct SyntaxCase {
    const char* name;
    const char* text;
    int line;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class DeclarationSyntaxTest : public RendererTest,
                              public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(DeclarationSyntaxTest, ReportsTheLineAndAddsNothing) {
    const DeclarationParse parse = ParseDeclarations(GetParam().text);
    EXPECT_EQ(parse.ok, 0);
    EXPECT_EQ(parse.errorLine, GetParam().line) << parse.errorMessage;
    EXPECT_NE(std::string(parse.errorMessage), "");
    // Holds for the two-shader cases as well: a sound first shader is dropped when a later one in
    // the same text is refused.
    EXPECT_EQ(parse.shaderCount, 0u);
    EXPECT_EQ(ParsedShaderCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DeclarationSyntaxTest,
    ::testing::Values(
        SyntaxCase{"MissingComma",
                   "declare shader \"a\" (\n integer \"x\"\n integer \"y\")\nend declare", 3},
        SyntaxCase{"UnknownType", "declare shader \"a\" (\n\n  float \"x\") end declare", 3},
        SyntaxCase{"UnterminatedString", "declare shader \"a\" (\n integer \"x)\nend declare", 2},
        SyntaxCase{"MissingEndDeclare", "declare shader \"a\" ()\nversion 2\n", 3},
        SyntaxCase{"BadVersion", "declare shader \"a\" ()\n version one end declare", 2},
        SyntaxCase{"UnknownApplyKind", "declare shader \"a\" () apply\n light end declare", 2},
        SyntaxCase{"DuplicateParameter",
                   "declare shader \"a\" (integer \"x\",\n scalar \"x\") end declare", 2},
        SyntaxCase{"ArrayOfArrays",
                   "declare shader \"a\" (\narray array integer \"x\") end declare", 2},
        SyntaxCase{"EmptyStruct", "declare shader \"a\" (struct \"s\" {\n}) end declare", 2},
        SyntaxCase{"StrayCharacter", "declare shader \"a\" () end declare\n;", 2},
        SyntaxCase{"NotADeclaration", "# nothing\nshader \"a\"", 2},
        SyntaxCase{"ShaderTwice",
                   "declare shader \"a\" () end declare\ndeclare shader \"a\" () end declare", 2},
        SyntaxCase{
            "SecondShaderBroken",
            "declare shader \"a\" () end declare\ndeclare shader \"b\" (\n boolean) end declare",
            3}),
    [](const auto& info) { return std::string(info.param.name); });

// Structs nested as deep as a declaration file could ever want read; deeper
// ones (each level a frame of the recursion and a longer path for every
// member) are refused at the struct that goes too far.
TEST_F(DeclarationParserTest, StructsNestToALimit) {
    auto nested = [](int depth) {
        std::string text = "declare shader \"deep\" (\n";
        for (int i = 0; i < depth; ++i) text += "struct \"s\" {\n";
        text += "integer \"leaf\"";
        for (int i = 0; i < depth; ++i) text += " }";
        return text + "\n) end declare\n";
    };
    const DeclarationParse fits = ParseDeclarations(nested(32).c_str());
    ASSERT_EQ(fits.ok, 1) << fits.errorMessage;
    const ParsedShader deep = FindParsedShader("deep");
    // 32 structs and the leaf make 33 rows, while the structs add no bytes, leaving the 4 of the
    // integer.
    EXPECT_EQ(deep.fieldCount, 33u);
    EXPECT_EQ(deep.blockSize, 4);
    for (const int depth : {33, 100000}) {
        SCOPED_TRACE(depth);
        const DeclarationParse parse = ParseDeclarations(nested(depth).c_str());
        EXPECT_EQ(parse.ok, 0);
        EXPECT_EQ(parse.errorLine, 34);
        EXPECT_NE(std::string(parse.errorMessage).find("nest"), std::string::npos);
    }
}

// Names are told apart however many there are: a duplicate at the end of a
// long list is found, and so is one among many shaders.
TEST_F(DeclarationParserTest, DuplicatesAreFoundAmongManyNames) {
    constexpr int kCount = 100000;
    std::string parameters = "declare shader \"many\" (";
    std::string shaders;
    // Parameter i ends up on line i + 1, as the opening text has no line break of its own.
    for (int i = 0; i < kCount; ++i) {
        parameters += "integer \"p" + std::to_string(i) + "\",\n";
        shaders += "declare shader \"s" + std::to_string(i) + "\" () end declare\n";
    }
    const DeclarationParse distinct =
        ParseDeclarations((parameters + "integer \"last\") end declare").c_str());
    ASSERT_EQ(distinct.ok, 1) << distinct.errorMessage;
    EXPECT_EQ(FindParsedShader("many").fieldCount, size_t{kCount} + 1);
    const DeclarationParse twice =
        ParseDeclarations((parameters + "integer \"p7\") end declare").c_str());
    EXPECT_EQ(twice.ok, 0);
    EXPECT_EQ(twice.errorLine, kCount + 1);
    EXPECT_STREQ(twice.errorMessage, "parameter declared twice");
    const DeclarationParse shaderTwice =
        ParseDeclarations((shaders + "declare shader \"s9\" () end declare").c_str());
    EXPECT_EQ(shaderTwice.ok, 0);
    EXPECT_STREQ(shaderTwice.errorMessage, "shader declared twice");
}

TEST_F(DeclarationParserTest, ParsesAFileAndReportsAMissingOne) {
    const auto path = std::filesystem::temp_directory_path() / "standin_renderer_decl.mi";
    {
        // The inner scope closes the stream, so the text is written out before the parser opens
        // the file.
        std::ofstream out(path);
        out << kTextureDeclaration;
    }
    const DeclarationParse parse = ParseDeclarationFile(path.string().c_str());
    // Removed before the ASSERT, so a failed parse leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(parse.ok, 1) << parse.errorMessage;
    EXPECT_EQ(FindParsedShader("FernfallTexture").blockSize, 56);
    const DeclarationParse missing = ParseDeclarationFile("/nonexistent/dir/x.mi");
    EXPECT_EQ(missing.ok, 0);
    // No line was read, so the message has to name the path instead.
    EXPECT_EQ(missing.errorLine, 0);
    EXPECT_NE(std::string(missing.errorMessage).find("/nonexistent/dir/x.mi"), std::string::npos);
}

TEST_F(DeclarationParserTest, LaterParseOfTheSameNameIsFoundFirstAndResetForgets) {
    ASSERT_EQ(ParseDeclarations("declare shader \"s\" (integer \"a\") end declare").ok, 1);
    ASSERT_EQ(ParseDeclarations("declare shader \"s\" (color \"a\") end declare").ok, 1);
    EXPECT_EQ(ParsedShaderCount(), 2u);
    // Repeats are refused within one text only; across parses both stay. An integer block would be
    // 4 bytes, so 16 shows that the later, colour one was found.
    EXPECT_EQ(FindParsedShader("s").blockSize, 16);
    ResetRenderer();
    EXPECT_EQ(ParsedShaderCount(), 0u);
    EXPECT_EQ(FindParsedShader("s").name, nullptr);
}

}  // namespace
}  // namespace fernfall::standin::testing
