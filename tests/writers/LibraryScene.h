// A scene built by the shipped library, loaded by path and called by name as
// the renderer does: a mesh source read from a file, a procedural source and
// a proxy-file source scattered over two frames, materials whose shaders are
// trees of the library's texture shaders and the stand-in's, and user data
// on every instance. The writers' tests run on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scatter/ScatterRecords.h"
#include "shaders/ShaderParameters.h"
#include "tests/support/ShippedLibrary.h"

namespace fernfall::testing {

// A one-triangle polygon object made through the renderer's operations, for
// tests that place instances of their own; 0 when the renderer refused it.
inline miTag Triangle() {
    if (mi_api_object_begin(nullptr) == nullptr) return 0;
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    for (const miVector v : {miVector{0, 0, 0}, miVector{1, 0, 0}, miVector{0, 1, 0}})
        mi_api_vector_xyz_add(&v);
    for (int i = 0; i < 3; ++i) mi_api_vertex_add(i);
    mi_api_poly_begin_tag(1, 0);
    for (int i = 0; i < 3; ++i) mi_api_poly_index_add(i);
    mi_api_poly_end();
    mi_api_object_group_end();
    return mi_api_object_end();
}

// The functions scene text names: the library's exports and the stand-in's.
inline standin::TextureShaderFunction ResolveShader(const char* declaration, void* library) {
    if (std::strcmp(declaration, "standin_constant") == 0) return standin::ConstantColorShader();
    if (std::strcmp(declaration, "standin_checker") == 0) return standin::CheckerShader();
    if (std::strcmp(declaration, "FernfallTexture") != 0 &&
        std::strcmp(declaration, "FernfallMask") != 0)
        return nullptr;
    void* address = platform::FindExport(static_cast<platform::ModuleHandle>(library), declaration);
    standin::TextureShaderFunction function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

class LibraryScene : public ::testing::Test {
protected:
    void SetUp() override {
        ShippedLibrary shipped;
        ASSERT_NO_FATAL_FAILURE(BindShippedLibrary(&shipped));
        library_ = shipped.module;
        shader_ = shipped.geometryShader;
        plugin_ = shipped.plugin;
        plugin_.useDistribution();
    }
    void TearDown() override {
        standin::ResetHost();
        standin::ResetRenderer();
    }

    void* Library() const { return library_; }

    // Builds the scene: `copies` copies per frame over `frames` frames; the
    // proxy-file source names `proxyFile` (by default none that exists).
    void Build(int copies, int frames, const MCHAR* proxyFile = L"/proxies/oak.mib") {
        const standin::DeclarationParse declared[] = {
            standin::ParseDeclarationFile(FERNFALL_BIN_DIR "/FernfallMental.mi"),
            standin::ParseDeclarationFile(FERNFALL_BIN_DIR "/StandinShaders.mi")};
        for (const standin::DeclarationParse& d : declared) ASSERT_EQ(d.ok, 1) << d.errorMessage;

        TriObject* spider = standin::LoadMeshFile(FERNFALL_ASSET_DIR "/spider/spider.obj", nullptr);
        ASSERT_NE(spider, nullptr) << standin::LastHostError();
        Object* pebble =
            standin::CreateProceduralObject({standin::ProceduralShape::kBox, 1, 1.0f, 2.0f, 0.5f});
        Object* oak = standin::CreateProxyFileObject({proxyFile, 1, 2.0f, nullptr});
        standin::ScatterDesc desc{};
        desc.handle = kScatterHandle;
        desc.number = 7;
        desc.label = L"Meadow";
        desc.count = copies;
        desc.seed = 2026;
        desc.width = 200;
        desc.length = 100;
        desc.rotationMin = 0;
        desc.rotationMax = 6.2831853f;
        desc.scaleMin = 0.5f;
        desc.scaleMax = 1.5f;
        INode* scatter = standin::CreateScatter(desc);
        ASSERT_NE(scatter, nullptr) << standin::LastHostError();
        for (auto [name, object] : {std::pair{L"Spider", static_cast<Object*>(spider)},
                                    std::pair{L"Pebble", pebble}, std::pair{L"Oak", oak}})
            ASSERT_TRUE(
                standin::AddScatterSource(scatter, standin::CreateNode({0, 0, name, object})));

        const miTag materials[] = {BarkMaterial(), LeafMaterial(),
                                   standin::CreateMaterial(nullptr)};
        carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterialList(materials, 3), 3);
        for (int frame = 1; frame <= frames; ++frame) {
            const size_t first = standin::InstanceCount();
            miCamera camera{};
            camera.frame = frame;
            miState state{};
            state.camera = &camera;
            state.instance = carrier_;
            int32_t parameters = kScatterHandle;
            miTag result = 0;
            ASSERT_EQ(shader_(&result, &state, &parameters), miTRUE);
            for (size_t i = first; i < standin::InstanceCount(); ++i) {
                const InstanceColorData data{static_cast<int32_t>(i), 0.25f * frame,
                                             static_cast<float>(i) / 7.0f, -1.5f};
                ASSERT_NE(standin::AttachUserData(standin::InstanceAt(i).tag, &data, sizeof data),
                          0u);
            }
        }
        ASSERT_EQ(Violations(), "");
    }

    // Calls the geometry shader for the scatter node `handle` at `frame`, as
    // the renderer would, with a carrier of no material.
    void RunScatter(ULONG handle, int frame) {
        miCamera camera{};
        camera.frame = frame;
        miState state{};
        state.camera = &camera;
        state.instance = standin::CreateCarrierInstance(0, 0, 0);
        int32_t parameters = static_cast<int32_t>(handle);
        miTag result = 0;
        ASSERT_EQ(shader_(&result, &state, &parameters), miTRUE);
        ASSERT_EQ(Violations(), "");
    }

private:
    // A colour mix of eight colours whose contrast comes from a constant.
    static miTag BarkMaterial() {
        struct Block {
            ColorMixParameters mix;
            miColor colors[8];
            float amounts[8];
        } b{};
        b.mix.colorsIndex = static_cast<int32_t>(
            (offsetof(Block, colors) - offsetof(ColorMixParameters, colors)) / sizeof(miColor));
        b.mix.colorsCount = 8;
        b.mix.amountsIndex = static_cast<int32_t>(
            (offsetof(Block, amounts) - offsetof(ColorMixParameters, amounts)) / sizeof(float));
        b.mix.amountsCount = 8;
        for (int i = 0; i < 8; ++i) {
            b.colors[i] = miColor{0.1f * i, 1.0f - 0.1f * i, 0.3f, 1.0f};
            b.amounts[i] = 1.0f / (i + 1);
        }
        b.mix.seed = 11;
        b.mix.useInstanceColor = 1;
        b.mix.tintPower = 0.7f;
        const miTag contrast = standin::CreateConstantColorShader(miColor{2.5f, 0, 0, 1});
        const miTag mix = standin::CreateShaderCall(Resolve("FernfallTexture"), &b, sizeof b);
        EXPECT_TRUE(
            standin::ConnectParameter(mix, offsetof(ColorMixParameters, contrast), contrast));
        EXPECT_TRUE(standin::DescribeShaderCall(contrast, "standin_constant", "bark contrast"));
        EXPECT_TRUE(standin::DescribeShaderCall(mix, "FernfallTexture", "bark mix"));
        const miTag bark = standin::CreateMaterial("bark");
        EXPECT_TRUE(standin::SetMaterialShader(bark, mix));
        return bark;
    }

    // A mask of a checker (inverted) and a constant.
    static miTag LeafMaterial() {
        const miTag checker = standin::CreateCheckerShader({{0, 0, 0, 1}, {1, 1, 1, 1}, 4.0f});
        const miTag green = standin::CreateConstantColorShader(miColor{0.2f, 0.8f, 0.1f, 1});
        MaskParameters mask{};
        mask.slots[0] = MaskSlot{checker, 1, 1};
        mask.slots[3] = MaskSlot{green, 1, 0};
        mask.slots[5] = MaskSlot{0, 1, 0};
        const miTag call = standin::CreateShaderCall(Resolve("FernfallMask"), &mask, sizeof mask);
        EXPECT_TRUE(standin::DescribeShaderCall(checker, "standin_checker", "leaf checker"));
        EXPECT_TRUE(standin::DescribeShaderCall(green, "standin_constant", "leaf green"));
        EXPECT_TRUE(standin::DescribeShaderCall(call, "FernfallMask", "leaf mask"));
        const miTag leaf = standin::CreateMaterial("leaf");
        EXPECT_TRUE(standin::SetMaterialShader(leaf, call));
        return leaf;
    }

    static standin::TextureShaderFunction Resolve(const char* name) {
        static platform::ModuleHandle library =
            platform::LoadModule(ModulePath("FernfallMental").c_str());
        return ResolveShader(name, library);
    }

    static constexpr ULONG kScatterHandle = 700;
    platform::ModuleHandle library_ = nullptr;
    GeometryShader shader_ = nullptr;
    standin::StandinPluginApi plugin_{};
    miTag carrier_ = miNULLTAG;
};

}  // namespace fernfall::testing
