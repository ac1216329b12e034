#include "bench/ScatterScene.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/BenchSupport.h"
#include "scatter/InstanceName.h"
#include "scatter/TranslateSource.h"
#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPluginModules.h"
#include "standin/renderer/StandinRenderer.h"

namespace fernfall::bench {
namespace {

constexpr ULONG kScatterHandle = 500;
// The file the library's name copies record, so that the floor's copies cost
// the renderer the same bytes.
constexpr char kShaderFile[] = "scatter/MentalShader.cpp";

// Ends the whole process; std::exit does not unwind, so the destructor of a scene under
// construction does not run.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "scatter scene: %s\n", what);
    std::exit(1);
}

Object* OneTriangle() {
    static const Point3 verts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    static const Face faces[] = {standin::MakeFace(0, 1, 2, 1, 0)};
    return standin::CreateMeshObject(standin::MeshDesc{3, 1, verts, faces, 0, 0, nullptr});
}

// Placements as a scatter gives them: a turn about Z, a uniform scale and a
// position, from a fixed stream so every run places the same copies.
void Place(ScatterProxy& copy, uint32_t& stream) {
    // A linear congruential step modulo 2^32. The top 24 bits fit a float exactly, so the result
    // lies in [0, 1): from 12345 the stream becomes 87628868, shifted 342300, giving about 0.0204.
    auto next = [&stream] {
        stream = stream * 1664525u + 1013904223u;
        return static_cast<float>(stream >> 8u) * 0x1p-24f;
    };
    const float angle = 6.2831853f * next();
    const float scale = 0.5f + next();
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    // Three basis rows, then the position. A braced list evaluates left to right, so the draws for
    // x, y and z keep their order. The scale is at least 0.5, so the matrix can be inverted.
    const float rows[12] = {c, s, 0, -s, c, 0, 0, 0, scale, 100 * next(), 100 * next(), next()};
    std::memcpy(copy.transform, rows, sizeof rows);
}

}  // namespace

ScatterScene::ScatterScene(const ScatterSceneOptions& options)
    : copyCount_(options.copyCount), carrierMaterials_(options.carrierMaterials) {
    standin::ResetRenderer();
    standin::ResetHost();
    HandRendererToLibrary();
    calls_ = InstanceCalls{
        RendererExport<decltype(calls_.strdup)>("mi_mem_int_strdup"),
        RendererExport<decltype(calls_.instanceBegin)>("mi_api_instance_begin"),
        RendererExport<decltype(calls_.invert)>("mi_matrix_invert"),
        RendererExport<decltype(calls_.instanceEnd)>("mi_api_instance_end"),
        RendererExport<decltype(calls_.addResult)>("mi_geoshader_add_result"),
    };

    HostModule module = standin::RegisterPluginModule(standin::kPluginModulePath, L"Fernfall.dlo");
    if (module == nullptr) Fail(standin::LastHostError());
    if (!standin::LoadStandinPlugin(module, plugin_)) Fail("the plug-in lacks a control export");
    plugin_.reset();

    // "7 Trees": the filter number is 7.
    if (standin::CreateNode({kScatterHandle, 0, L"7 Trees", nullptr}) == nullptr)
        Fail("cannot create the scatter node");
    // The shader's whole parameter block is this one integer, the scatter node's handle;
    // CallLibrary passes its address.
    parameters_ = static_cast<int32_t>(kScatterHandle);

    Object* object = nullptr;
    if (options.sourceMeshFile != nullptr) {
        const standin::MeshFileOptions twoChannels{1, 0, 0, {}};
        object = standin::LoadMeshFile(options.sourceMeshFile, &twoChannels);
        if (object == nullptr) Fail(standin::LastHostError());
    } else {
        object = OneTriangle();
    }
    // All sources share one object but have their own handles. The count must be at least 1,
    // because the copies below take their source modulo it: with 16 sources, copies 0, 16 and 32
    // use source 0.
    for (int32_t s = 0; s < options.sourceCount; ++s) {
        INode* node = standin::CreateNode({0, options.sourceIdentifier, L"source", object});
        if (node == nullptr) Fail("cannot create a source node");
        sources_.push_back(node);
        // These are node handles even with distinctKeys, so seeding the cache gives such copies no
        // hits.
        keys_.push_back(node->GetHandle());
    }

    {
        std::vector<ScatterProxy> copies(static_cast<size_t>(copyCount_));
        uint32_t stream = 12345u;
        for (int64_t i = 0; i < copyCount_; ++i) {
            ScatterProxy& copy = copies[static_cast<size_t>(i)];
            INode* source = sources_[static_cast<size_t>(i % options.sourceCount)];
            Place(copy, stream);
            copy.sourceNode = source;
            // Distinct keys lie far above the node handles, which stay small.
            copy.sampleKey = options.distinctKeys ? (uint64_t{1} << 40u) + static_cast<uint64_t>(i)
                                                  : source->GetHandle();
            copy.sampleSubkey = 0;
        }
        plugin_.setCopies(copies.data(), static_cast<int32_t>(copyCount_));
    }

    camera_.frame = 1;
    // Points into this object, which is therefore not copyable.
    state_.camera = &camera_;
}

ScatterScene::~ScatterScene() {
    // The plug-in goes first, while the nodes its copies refer to still exist.
    plugin_.reset();
    standin::ResetHost();
    standin::ResetRenderer();
}

void ScatterScene::SeedCache() {
    // One element per key, as the first translation of each source would
    // have left: a polygon object of the source's mesh.
    for (size_t s = 0; s < sources_.size(); ++s) {
        Object* object = sources_[s]->EvalWorldState(0, 1).obj;
        // Reads state_, so PrepareCall sets the new carrier instance before seeding.
        const miTag tag = TranslateMeshObject(object, 0, &state_);
        if (tag == miNULLTAG) Fail("cannot translate a source for the cache");
        plugin_.seedCache(keys_[s], 0, tag, static_cast<float>(kFilterNumber));
    }
}

void ScatterScene::PrepareCall(bool warmCache) {
    // Emptying the renderer makes every earlier tag stale, so the carrier, the result and the
    // cache are all renewed after it.
    standin::ResetRenderer();
    miTag material;
    int32_t listSize = 0;
    if (carrierMaterials_ > 0) {
        std::vector<miTag> materials;
        for (int32_t m = 0; m < carrierMaterials_; ++m)
            materials.push_back(standin::CreateMaterial(nullptr));
        material = standin::CreateMaterialList(materials.data(), materials.size());
        listSize = carrierMaterials_;
    } else {
        material = standin::CreateMaterial(nullptr);
    }
    carrier_ = standin::CreateCarrierInstance(0, material, listSize);
    if (carrier_ == miNULLTAG) Fail("cannot create the carrier instance");
    state_.instance = carrier_;
    result_ = miNULLTAG;
    plugin_.clearCache();
    plugin_.clearLog();
    if (warmCache) SeedCache();
}

miBoolean ScatterScene::CallLibrary() { return FernfallMental(&result_, &state_, &parameters_); }

// Needs PrepareCall(true) and copies keyed by node handle, since each lookup's entry is read
// directly.
void ScatterScene::CallFloorKept() {
    plugin_.calculateScatterProxy(static_cast<TimeValue>(GetTicksPerFrame() * camera_.frame));
    const int32_t count = plugin_.getScatterProxyCount();
    const ScatterProxy* copies = plugin_.getScatterProxy();
    const GetObjectMeshSampleFn lookup = plugin_.getObjectMeshSample;
    const InstanceCalls calls = calls_;
    // The loop fills only the first three columns, so the last stays 0, 0, 0, 1 for every copy.
    miMatrix placement = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The name as cheaply as it can be made: the library's own formatting,
    // so the floor does not carry a slower printf.
    char name[kInstanceNameCapacity];
    for (int32_t i = 0; i < count; ++i) {
        const ScatterProxy& copy = copies[i];
        if (copy.sourceNode->GetNodeIdentifier() != kFilterNumber) continue;
        const void* entry = lookup(copy.sampleKey, copy.sampleSubkey);
        miTag item;
        std::memcpy(&item,
                    static_cast<const char*>(entry) + offsetof(ObjectMeshSampleView, itemTag),
                    sizeof item);
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 3; ++column) {
                // Widens 4x3 to 4x4: the x position moves from transform[9] to placement[12].
                placement[4 * row + column] = copy.transform[3 * row + column];
            }
        }
        FormatInstanceName(name, i);
        // The buffer is overwritten for the next copy, so the renderer gets a duplicate.
        miInstance* instance = calls.instanceBegin(calls.strdup(kShaderFile, __LINE__, name));
        std::memcpy(instance->tf.local_to_global, placement, sizeof placement);
        // The destination comes first, and local_to_global must already be filled.
        calls.invert(instance->tf.global_to_local, instance->tf.local_to_global);
        calls.addResult(&result_, calls.instanceEnd(nullptr, item, miNULLTAG));
    }
}

int64_t ScatterScene::CallFloorFiltered() {
    plugin_.calculateScatterProxy(static_cast<TimeValue>(GetTicksPerFrame() * camera_.frame));
    const int32_t count = plugin_.getScatterProxyCount();
    const ScatterProxy* copies = plugin_.getScatterProxy();
    int64_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        kept += copies[i].sourceNode->GetNodeIdentifier() == kFilterNumber ? 1 : 0;
    }
    // Returning the count gives the queries a used result; it is 0 when the sources' identifier
    // differs from the filter number.
    return kept;
}

const char* ScatterScene::CheckKeptCall() const {
    if (standin::ViolationCount() != 0) return standin::ViolationAt(0).message;
    // Compared with the copies alone: the carrier instance is not expected in this count.
    if (standin::InstanceCount() != static_cast<size_t>(copyCount_))
        return "not one instance per copy";
    const standin::ResultGroupInfo group = standin::ResultGroupWithTag(result_);
    if (group.instanceCount != static_cast<size_t>(copyCount_))
        return "not every instance joined the result";
    return "";
}

}  // namespace fernfall::bench
