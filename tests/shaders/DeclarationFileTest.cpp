// The shipped declaration file lays out each shader's block at the offsets
// the shader reads.
#include <string>

#include "tests/shaders/ShaderFixture.h"

namespace fernfall::testing {
namespace {

// One expected field: `offset` is in bytes from the start of the shader's parameter block, and
// `type` is the type the parser must have read for it.
struct FieldCase {
    const char* shader;
    const char* field;
    int32_t offset;
    miParam_type type;
};

TEST(DeclarationFile, LaysOutTheBlocksTheShadersRead) {
    standin::ResetRenderer();
    const standin::DeclarationParse parse =
        standin::ParseDeclarationFile(FERNFALL_SOURCE_DIR "/frame/FernfallMental.mi");
    ASSERT_EQ(parse.ok, 1) << "line " << parse.errorLine << ": " << parse.errorMessage;
    ASSERT_EQ(parse.shaderCount, 3u);

    // An array takes an index word, a count word and its first element, so `colors` covers bytes 0
    // to 23 (4 + 4 + 16) and `amounts` starts at 24, with `seed` following at 36. A mask slot is
    // three 4-byte words: slot 3 starts at 36, which puts its `enabled` at 40, and slot 7 starts
    // at 84.
    const FieldCase fields[] = {
        {"FernfallMental", "scatterObject", 0, miTYPE_INTEGER},
        {"FernfallTexture", "colors", 0, miTYPE_COLOR},
        {"FernfallTexture", "amounts", 24, miTYPE_SCALAR},
        {"FernfallTexture", "seed", 36, miTYPE_INTEGER},
        {"FernfallTexture", "useInstanceColor", 40, miTYPE_BOOLEAN},
        {"FernfallTexture", "tintInstanceColor", 44, miTYPE_BOOLEAN},
        {"FernfallTexture", "contrast", 48, miTYPE_SCALAR},
        {"FernfallTexture", "tintPower", 52, miTYPE_SCALAR},
        {"FernfallMask", "slot0.mask", 0, miTYPE_SHADER},
        {"FernfallMask", "slot0.enabled", 4, miTYPE_BOOLEAN},
        {"FernfallMask", "slot0.invert", 8, miTYPE_BOOLEAN},
        {"FernfallMask", "slot3.enabled", 40, miTYPE_BOOLEAN},
        {"FernfallMask", "slot7.mask", 84, miTYPE_SHADER},
        {"FernfallMask", "slot7.invert", 92, miTYPE_BOOLEAN},
    };
    for (const FieldCase& c : fields) {
        const standin::ParsedShader shader = standin::FindParsedShader(c.shader);
        // A null name means the lookup found nothing; the fatal check ends the test before an
        // absent entry is used.
        ASSERT_NE(shader.name, nullptr) << c.shader;
        const standin::ParsedField field = standin::FindParsedField(shader, c.field);
        ASSERT_NE(field.name, nullptr) << c.shader << " " << c.field;
        EXPECT_EQ(field.offset, c.offset) << c.shader << " " << c.field;
        EXPECT_EQ(field.type, c.type) << c.shader << " " << c.field;
    }
    const standin::ParsedShader texture = standin::FindParsedShader("FernfallTexture");
    const standin::ParsedField colors = standin::FindParsedField(texture, "colors");
    // The table checks only where an array begins; its count and first element have offsets of
    // their own.
    EXPECT_EQ(colors.countOffset, 4);
    EXPECT_EQ(colors.elementOffset, 8);
    const standin::ParsedField amounts = standin::FindParsedField(texture, "amounts");
    EXPECT_EQ(amounts.countOffset, 28);
    EXPECT_EQ(amounts.elementOffset, 32);
    // `tintPower` at 52 is the last field, so the block ends at 52 + 4 = 56. For the mask, eight
    // slots of 12 bytes give 96.
    EXPECT_EQ(texture.blockSize, 56);
    EXPECT_EQ(texture.version, 1);
    EXPECT_EQ(standin::FindParsedShader("FernfallMask").blockSize, 96);
    EXPECT_EQ(standin::FindParsedShader("FernfallMask").version, 0);  // no version function
    EXPECT_EQ(standin::FindParsedShader("FernfallMental").version, 1);
    EXPECT_EQ(standin::FindParsedShader("FernfallMental").applyMask, standin::kApplyGeometry);
}

}  // namespace
}  // namespace fernfall::testing
