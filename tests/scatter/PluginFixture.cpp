#include "tests/scatter/PluginFixture.h"

#include "frame/Exports.h"

namespace fernfall::testing {

void PluginFixture::SetUp() {
    ScatterFixture::SetUp();
    HostModule module = standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
    ASSERT_NE(module, nullptr) << standin::LastHostError();
    ASSERT_TRUE(standin::LoadStandinPlugin(module, plugin_));
    plugin_.reset();
    carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);
    result_ = miNULLTAG;
}

ScatterProxy PluginFixture::Copy(INode* source, uint64_t key, float x, float y, float z) {
    ScatterProxy copy{};
    // Nine numbers for the three identity axes, then the position in elements 9 to 11.
    const float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z};
    std::copy(std::begin(transform), std::end(transform), copy.transform);
    copy.sourceNode = source;
    copy.sampleKey = key;
    copy.sampleSubkey = 0;
    return copy;
}

INode* PluginFixture::MeshSource(int32_t identifier) {
    static const Point3 verts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    static const Face faces[] = {standin::MakeFace(0, 1, 2, 1, 0)};
    const standin::MeshDesc mesh{3, 1, verts, faces, 0, 0, nullptr};
    return standin::CreateNode({0, identifier, L"source", standin::CreateMeshObject(mesh)});
}

INode* PluginFixture::ScatterNode(const wchar_t* name) {
    return standin::CreateNode({kScatterHandle, 0, name, nullptr});
}

void PluginFixture::SetCopies(const std::vector<ScatterProxy>& copies) {
    plugin_.setCopies(copies.data(), static_cast<int32_t>(copies.size()));
}

miBoolean PluginFixture::CallShader(int frame, int32_t scatterHandle) {
    // The shader takes its parameters by address, and the scatter node's handle is the whole block
    // here. A local is enough because it outlives the call.
    int32_t parameters = scatterHandle;
    return FernfallMental(&result_, &State(frame, carrier_), &parameters);
}

std::vector<standin::StandinPluginEvent> PluginFixture::Events(int32_t entry) const {
    std::vector<standin::StandinPluginEvent> events;
    for (int64_t i = 0; i < plugin_.eventCount(); ++i) {
        standin::StandinPluginEvent event{};
        plugin_.eventAt(i, &event);
        // Filtering keeps the order of the log, so a test can compare successive calls of one
        // entry point.
        if (event.entry == entry) events.push_back(event);
    }
    return events;
}

}  // namespace fernfall::testing
