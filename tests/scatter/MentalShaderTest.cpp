// FernfallMental: the filter, the order of plug-in calls, the cache, the
// placement and its inverse, instance names and the failure paths.
#include <cmath>
#include <cstring>
#include <random>

#include "frame/Exports.h"
#include "tests/scatter/PluginFixture.h"

namespace fernfall::testing {
namespace {

using standin::kAddObjectMeshSample;
using standin::kCalculateScatterProxy;
using standin::kGetObjectMeshSample;
using standin::kGetScatterProxy;
using standin::kGetScatterProxyCount;

class MentalShader : public PluginFixture {
protected:
    // An element that instances may show, made directly in the renderer.
    static miTag EmptyObject() {
        mi_api_object_begin(nullptr);
        mi_api_basis_list_clear();
        mi_api_object_group_begin(0.0);
        mi_api_object_group_end();
        return mi_api_object_end();
    }

    std::vector<std::string> InstanceNames() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < standin::InstanceCount(); ++i) {
            names.emplace_back(standin::InstanceAt(i).name);
        }
        return names;
    }
    // Counts what was added to the result group rather than the instances made; the failure test
    // needs that difference when mi_geoshader_add_result is the call that fails.
    size_t ResultSize() const { return standin::ResultGroupWithTag(result_).instanceCount; }
};

TEST_F(MentalShader, WithoutThePluginNothingIsCalled) {
    standin::ResetHost();  // the plug-in directory is empty now
    ScatterNode(L"1 Trees");
    EXPECT_EQ(CallShader(), miFALSE);
    EXPECT_EQ(standin::NodeLookupCount(), 0);
    EXPECT_EQ(standin::InstanceCount(), 0u);
}

TEST_F(MentalShader, UnknownScatterNodeReturnsBeforeThePluginComputes) {
    SetCopies({Copy(MeshSource(0), 1)});
    // No node was created under handle 12345. A copy is on offer, so the absence of instances does
    // not come from an empty array.
    EXPECT_EQ(CallShader(0, 12345), miFALSE);
    EXPECT_EQ(plugin_.callCount(kCalculateScatterProxy), 0);
    EXPECT_EQ(standin::InstanceCount(), 0u);
}

TEST_F(MentalShader, NoCopiesIsSuccessAndThePluginIsAskedOnce) {
    ScatterNode(L"3");
    // Negative counts have to act like 0. The reset empties the log between passes, as the list of
    // three events below is compared whole.
    for (int32_t count : {0, -1, -100}) {
        plugin_.reset();
        plugin_.overrideCount(1, count);
        EXPECT_EQ(CallShader(), miTRUE) << count;
        // calculate, then count, then the array, each once.
        std::vector<int32_t> order;
        for (int64_t i = 0; i < plugin_.eventCount(); ++i) {
            standin::StandinPluginEvent event{};
            plugin_.eventAt(i, &event);
            order.push_back(event.entry);
        }
        EXPECT_EQ(order, (std::vector<int32_t>{kCalculateScatterProxy, kGetScatterProxyCount,
                                               kGetScatterProxy}))
            << count;
        EXPECT_EQ(standin::InstanceCount(), 0u);
        EXPECT_EQ(ResultSize(), 0u);
    }
}

// One scatter name and the number it should be read as; the test offers exactly one copy with that
// identifier.
struct FilterCase {
    const wchar_t* name;
    int32_t keptIdentifier;
};

// Nine copies with different identifiers are offered and one may survive, so its name gives away
// the number that was read. For "-40000 Deep" the copy at position 7 must stay, giving "Intance
// 7"; a number cut to 16 bits would be 25536 and keep position 8. The names also cover a leading
// space, a plus sign, leading zeros, and a name without a number, which reads as 0.
TEST_F(MentalShader, FilterNumberIsTheNumberStartingTheScatterName) {
    // Numbers past 16 bits stand beside what they would be cut to.
    const FilterCase cases[] = {
        {L"12 Trees", 12},     {L" -7 Rocks", -7},      {L"Oak", 0}, {L"+5", 5}, {L"007bond", 7},
        {L"40000 Far", 40000}, {L"-40000 Deep", -40000}};
    int32_t handle = kScatterHandle;
    for (const FilterCase& c : cases) {
        standin::ResetRenderer();
        plugin_.reset();
        ASSERT_NE(standin::CreateNode({static_cast<ULONG>(++handle), 0, c.name, nullptr}), nullptr);
        const int32_t identifiers[] = {12, -7, 0, 5, 7, 40000, -25536, -40000, 25536};
        std::vector<ScatterProxy> copies;
        for (int32_t id : identifiers) copies.push_back(Copy(MeshSource(id), 100 + id));
        SetCopies(copies);
        carrier_ = standin::CreateCarrierInstance(0, 0, 0);
        result_ = miNULLTAG;
        EXPECT_EQ(CallShader(0, handle), miTRUE);
        const size_t kept = static_cast<size_t>(
            std::find(std::begin(identifiers), std::end(identifiers), c.keptIdentifier) -
            std::begin(identifiers));
        EXPECT_EQ(InstanceNames(), std::vector<std::string>{"Intance " + std::to_string(kept)})
            << "scatter node " << std::wstring(c.name).size();
    }
}

TEST_F(MentalShader, KeepsCopiesOfItsNumberAndNamesThemByArrayPosition) {
    ScatterNode(L"4 Shrubs");
    INode* kept = MeshSource(4);
    INode* other = MeshSource(9);
    // Positions 1 and 3 hold the copies numbered 4, so the names are "Intance 1" and "Intance 3":
    // the name follows the place in the plug-in's array, not a count of kept copies.
    SetCopies({Copy(other, 1), Copy(kept, 2), Copy(other, 3), Copy(kept, 4), Copy(other, 5)});
    EXPECT_EQ(CallShader(), miTRUE);
    EXPECT_EQ(Violations(), "");
    EXPECT_EQ(InstanceNames(), (std::vector<std::string>{"Intance 1", "Intance 3"}));
    EXPECT_EQ(ResultSize(), 2u);
    // The three others were neither looked up nor translated.
    const auto lookups = Events(kGetObjectMeshSample);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].sampleKey, 2u);
    EXPECT_EQ(lookups[1].sampleKey, 4u);
    EXPECT_EQ(standin::ObjectCount(), 2u);
    EXPECT_EQ(standin::NodeEvaluations(other).count, 0);
}

TEST_F(MentalShader, CopiesWithOneKeyShareOneTranslation) {
    ScatterNode(L"1");
    INode* source = MeshSource(1);
    // One sample key, 77, at three places: the first copy misses the cache and is translated, the
    // other two find its entry.
    SetCopies({Copy(source, 77, 0), Copy(source, 77, 1), Copy(source, 77, 2)});
    EXPECT_EQ(CallShader(), miTRUE);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::ObjectCount(), 1u);
    const miTag object = standin::ObjectAt(0).tag;
    ASSERT_EQ(standin::InstanceCount(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(standin::InstanceAt(i).item, object);
    EXPECT_EQ(Events(kAddObjectMeshSample).size(), 1u);
    EXPECT_EQ(standin::NodeEvaluations(source).count, 1);

    // A later call (another frame, another scatter) finds the entry.
    INode* second = standin::CreateNode({kScatterHandle + 1, 0, L"2 Others", nullptr});
    ASSERT_NE(second, nullptr);
    // The shared source now carries 2, the number of the second scatter, or the filter would drop
    // its copies and the cache would go unasked.
    standin::SetNodeIdentifier(source, 2);
    EXPECT_EQ(CallShader(5, kScatterHandle + 1), miTRUE);
    EXPECT_EQ(standin::ObjectCount(), 1u);
    EXPECT_EQ(standin::InstanceCount(), 6u);
    EXPECT_EQ(standin::InstanceAt(5).item, object);
    EXPECT_EQ(Events(kAddObjectMeshSample).size(), 1u);
}

// Keys 20 and 30 are seeded, so the other four copies miss and are added, with the sample value of
// the latest hit. The copies in order are 10, 20, 11, 30, 12, 13, which gives 6 (the filter
// number), 2.5, -1.25 and -1.25 for keys 10, 11, 12 and 13.
TEST_F(MentalShader, CarriedValueIsTheLastHitsSampleValue) {
    ScatterNode(L"6");
    INode* source = MeshSource(6);
    plugin_.seedCache(20, 0, EmptyObject(), 2.5f);
    plugin_.seedCache(30, 0, EmptyObject(), -1.25f);
    SetCopies({Copy(source, 10), Copy(source, 20), Copy(source, 11), Copy(source, 30),
               Copy(source, 12), Copy(source, 13)});
    int boxesMade = 0;
    standin::SetHostCallTrace(
        [](void* context, const char*, const char* operation) {
            if (std::strcmp(operation, "Box3::Box3") == 0) ++*static_cast<int*>(context);
        },
        &boxesMade);
    EXPECT_EQ(CallShader(), miTRUE);
    // The trace holds the address of a local variable, so it is taken off before that goes out of
    // scope.
    standin::SetHostCallTrace(nullptr, nullptr);
    EXPECT_EQ(boxesMade, 1);
    EXPECT_EQ(Violations(), "");
    const auto adds = Events(kAddObjectMeshSample);
    ASSERT_EQ(adds.size(), 4u);
    // Before any hit: the filter number.
    EXPECT_EQ(adds[0].sampleValue, 6.0f);
    EXPECT_EQ(adds[1].sampleValue, 2.5f);
    EXPECT_EQ(adds[2].sampleValue, -1.25f);
    EXPECT_EQ(adds[3].sampleValue, -1.25f);
    // One box for the whole call, and each copy's own record.
    standin::StandinPluginEvent array{};
    for (int64_t i = 0; i < plugin_.eventCount(); ++i) {
        plugin_.eventAt(i, &array);
        if (array.entry == kGetScatterProxy) break;
    }
    const auto* first = static_cast<const char*>(array.result);
    // Array positions of the copies that missed; 1 and 3 are the hits. Records lie 104 bytes
    // apart, so the third add has to point 416 bytes past the start, into the plug-in's own array
    // and not at a local duplicate.
    const size_t positions[] = {0, 2, 4, 5};
    for (size_t a = 0; a < adds.size(); ++a) {
        EXPECT_EQ(adds[a].box, adds[0].box);
        EXPECT_EQ(adds[a].record, first + 104 * positions[a]);
    }
}

TEST_F(MentalShader, RenderTimeIsTicksPerFrameTimesTheCameraFrame) {
    ScatterNode(L"1");
    INode* source = MeshSource(1);
    SetCopies({Copy(source, 1)});
    struct TimeCase {
        int ticks;
        int frame;
        TimeValue time;
    };
    // 160 x 13421773 is 2147483680, which is 33 past the largest 32-bit value and wraps to
    // -2147483616.
    const TimeCase cases[] = {{160, 10, 1600},
                              {160, -3, -480},
                              {4800, 0, 0},
                              // The product wraps as a 32-bit value.
                              {160, 13421773, static_cast<TimeValue>(2147483680u)}};
    for (const TimeCase& c : cases) {
        standin::SetTicksPerFrame(c.ticks);
        plugin_.clearLog();
        // With the entry still cached the source would not be evaluated again, and lastTime would
        // keep the previous pass's time.
        plugin_.clearCache();
        CallShader(c.frame);
        const auto calculations = Events(kCalculateScatterProxy);
        ASSERT_EQ(calculations.size(), 1u);
        EXPECT_EQ(calculations[0].time, c.time) << c.ticks << " x " << c.frame;
        // The source is evaluated at the same time.
        EXPECT_EQ(standin::NodeEvaluations(source).lastTime, c.time);
        EXPECT_EQ(standin::NodeEvaluations(source).lastEvalHidden, 1);
    }
}

TEST_F(MentalShader, PlacementIsTheCopysTransformAndItsInverse) {
    ScatterNode(L"1");
    INode* source = MeshSource(1);
    SetCopies({Copy(source, 1, 5, 0, 0)});
    CallShader();
    ASSERT_EQ(standin::InstanceCount(), 1u);
    const miInstance* instance = standin::InstanceAt(0).record;
    // Translation sits in elements 12 to 14, the fourth row; undoing a move of 5 along X is a move
    // of -5.
    const float localToGlobal[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
    const float globalToLocal[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -5, 0, 0, 1};
    for (int e = 0; e < 16; ++e) {
        EXPECT_EQ(instance->tf.local_to_global[e], localToGlobal[e]) << e;
        EXPECT_EQ(instance->tf.global_to_local[e], globalToLocal[e]) << e;
    }
}

// Twenty random placements share one key, so a single translation of the source serves them while
// the matrices differ. The forward matrix must match exactly, being a copy of the given floats;
// the inverse is computed, so its product with the forward matrix is held to 1e-3 instead.
TEST_F(MentalShader, InverseTimesPlacementIsTheIdentity) {
    ScatterNode(L"1");
    INode* source = MeshSource(1);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<ScatterProxy> copies;
    for (int i = 0; i < 20; ++i) {
        ScatterProxy copy = Copy(source, 1);
        for (float& t : copy.transform) t = value(random);
        copies.push_back(copy);
    }
    SetCopies(copies);
    EXPECT_EQ(CallShader(), miTRUE);
    ASSERT_EQ(standin::InstanceCount(), copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
        const miInstance* instance = standin::InstanceAt(i).record;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Twelve floats become sixteen: row r keeps its three values and gains a fourth, 0
                // for the axes and 1 for the translation row, so transform[9] lands in element 12.
                EXPECT_EQ(instance->tf.local_to_global[4 * r + c], copies[i].transform[3 * r + c]);
            }
            EXPECT_EQ(instance->tf.local_to_global[4 * r + 3], r == 3 ? 1.0f : 0.0f);
        }
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                for (int k = 0; k < 4; ++k) {
                    sum += double(instance->tf.local_to_global[4 * r + k]) *
                           instance->tf.global_to_local[4 * k + c];
                }
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-3) << "copy " << i;
            }
        }
    }
}

TEST_F(MentalShader, SingularPlacementStillMakesTheInstance) {
    ScatterNode(L"1");
    ScatterProxy flat = Copy(MeshSource(1), 1);
    // Element 8 is the Z component of the third row. The matrix then has no inverse, and the
    // shader must emit the instance all the same; the test asks nothing of global_to_local.
    flat.transform[8] = 0;  // Z axis collapsed
    SetCopies({flat});
    EXPECT_EQ(CallShader(), miTRUE);
    EXPECT_EQ(ResultSize(), 1u);
}

TEST_F(MentalShader, InstanceNamesAreRendererCopiesStampedMentalShader411) {
    ScatterNode(L"1");
    INode* source = MeshSource(1);
    SetCopies({Copy(source, 1), Copy(source, 1)});
    CallShader();
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(standin::InstanceCount(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // File name and line are compared as fixed values, so moving code within the shader must
        // not change what it passes to the renderer.
        EXPECT_STREQ(standin::InstanceAt(i).nameFile, "MentalShader");
        EXPECT_EQ(standin::InstanceAt(i).nameLine, 411);
        EXPECT_EQ(standin::InstanceAt(i).resultGroup, result_);
    }
}

// A proxy-file source whose path cannot be handed over still gets its call
// (with an empty file name), so the copies after it are emitted.
TEST_F(MentalShader, BadProxySourceCostsOnlyItsOwnGeometry) {
    // An ideograph, an unpaired high surrogate and no path at all; a path of 301 characters joins
    // them below.
    const wchar_t* const badPaths[] = {L"/proxies/\x4e2d.mib", L"/proxies/\xd800.mib", nullptr};
    const std::wstring tooLong = L"/" + std::wstring(300, L'p');
    std::vector<const wchar_t*> paths(std::begin(badPaths), std::end(badPaths));
    paths.push_back(tooLong.c_str());
    ScatterNode(L"5");
    for (const wchar_t* path : paths) {
        standin::ResetRenderer();
        plugin_.reset();
        carrier_ = standin::CreateCarrierInstance(0, 0, 0);
        result_ = miNULLTAG;
        INode* proxy = standin::CreateNode(
            {0, 5, L"proxy", standin::CreateProxyFileObject({path, 1, 1.0f, nullptr})});
        // The bad proxy stands between two good copies, so that the ones before and after it show
        // it costs nothing else. Its instance, at position 1, has to show the function assigned
        // for it.
        SetCopies({Copy(MeshSource(5), 1), Copy(proxy, 2), Copy(MeshSource(5), 3)});
        EXPECT_EQ(CallShader(), miTRUE);
        EXPECT_EQ(Violations(), "");
        EXPECT_EQ(ResultSize(), 3u);
        ASSERT_EQ(standin::FunctionCallCount(), 1u);
        EXPECT_STREQ(standin::FunctionCallAt(0).values[0].text, "");
        EXPECT_EQ(standin::InstanceAt(1).item, standin::AssignedFunctionAt(0).function);
    }
}

// A helper has no mesh to give, and a node may evaluate to no object: their
// copies show objects without faces, and the scatter goes on.
TEST_F(MentalShader, SourcesWithoutAMeshShowEmptyObjects) {
    ScatterNode(L"3");
    INode* helper = standin::CreateNode({0, 3, L"helper", standin::CreateHelperObject()});
    INode* nothing = standin::CreateNode({0, 3, L"nothing", nullptr});
    // Five copies with the keys 1, 2, 3, 2, 4 make four objects, two with a mesh and two without;
    // the second use of key 2 is a cache hit.
    SetCopies({Copy(MeshSource(3), 1), Copy(helper, 2), Copy(nothing, 3), Copy(helper, 2),
               Copy(MeshSource(3), 4)});
    EXPECT_EQ(CallShader(), miTRUE);
    EXPECT_EQ(Violations(), "");
    ASSERT_EQ(ResultSize(), 5u);
    ASSERT_EQ(standin::ObjectCount(), 4u);
    for (size_t i : {1u, 2u, 3u}) {
        const standin::ObjectInfo shown = standin::ObjectWithTag(standin::InstanceAt(i).item);
        ASSERT_NE(shown.tag, miNULLTAG) << i;
        EXPECT_EQ(shown.vectorCount, 0u) << i;
        EXPECT_EQ(shown.vertexCount, 0u) << i;
        EXPECT_EQ(shown.polygonCount, 0u) << i;
    }
    EXPECT_EQ(standin::InstanceAt(3).item, standin::InstanceAt(1).item);  // cached
    EXPECT_EQ(standin::ObjectWithTag(standin::InstanceAt(4).item).polygonCount, 1u);
    EXPECT_EQ(Events(kAddObjectMeshSample).size(), 4u);
    EXPECT_EQ(standin::LiveConvertedObjectCount(), 0);
}

// Where the renderer refuses what such sources become (an object with an
// empty group, a call registered under an empty name), they have no element:
// their copies are left out, a cached 0 leaves out later copies without
// another try, and the rest of the scatter is emitted all the same.
TEST_F(MentalShader, SourcesTheRendererRefusesCostOnlyTheirOwnCopies) {
    ScatterNode(L"6");
    INode* helper = standin::CreateNode({0, 6, L"helper", standin::CreateHelperObject()});
    INode* nothing = standin::CreateNode({0, 6, L"nothing", nullptr});
    INode* badProxy = standin::CreateNode(
        {0, 6, L"proxy", standin::CreateProxyFileObject({L"/p/\x4e2d.mib", 1, 1.0f, nullptr})});
    for (const bool refuse : {false, true}) {
        standin::ResetRenderer();
        standin::RefuseEmptyElements(refuse);
        plugin_.reset();
        carrier_ = standin::CreateCarrierInstance(0, 0, 0);
        result_ = miNULLTAG;
        // The keys are 1, 2, 3, 4, 2, 3, 5. When keys 2, 3 and 4 are refused, positions 1 to 5
        // drop out and 0 and 6 remain.
        SetCopies({Copy(MeshSource(6), 1), Copy(helper, 2), Copy(badProxy, 3), Copy(nothing, 4),
                   Copy(helper, 2), Copy(badProxy, 3), Copy(MeshSource(6), 5)});
        EXPECT_EQ(CallShader(), miTRUE) << refuse;
        const std::vector<std::string> kept =
            refuse ? std::vector<std::string>{"Intance 0", "Intance 6"}
                   : std::vector<std::string>{"Intance 0", "Intance 1", "Intance 2", "Intance 3",
                                              "Intance 4", "Intance 5", "Intance 6"};
        EXPECT_EQ(InstanceNames(), kept);
        EXPECT_EQ(ResultSize(), refuse ? 2u : 7u);
        // Registered as they came, 0 included, and so not tried again.
        const auto added = Events(kAddObjectMeshSample);
        // Five different keys mean five adds in both passes; the repeats of keys 2 and 3 find the
        // entry already there, even when its tag is 0.
        ASSERT_EQ(added.size(), 5u) << refuse;
        for (size_t i : {1u, 2u, 3u}) EXPECT_EQ(added[i].tag == miNULLTAG, refuse) << i;
        std::vector<std::string> refusals;
        for (size_t i = 0; i < standin::ViolationCount(); ++i)
            refusals.emplace_back(standin::ViolationAt(i).operation);
        // The helper and the empty node each fail at mi_api_object_end, the bad proxy at two
        // calls, in array order. The repeats at positions 4 and 5 add nothing, or the list would
        // be longer.
        const std::vector<std::string> expected = {"mi_api_object_end", "mi_api_shader_add",
                                                   "mi_api_function_assign", "mi_api_object_end"};
        EXPECT_EQ(refusals, refuse ? expected : std::vector<std::string>{}) << Violations();
        EXPECT_EQ(standin::LiveConvertedObjectCount(), 0);
    }
}

// failingCall counts from 1, so a failing call 1 leaves no instances in the result and a failing
// call 3 leaves two.
struct FailureCase {
    const char* operation;
    int failingCall;
};

TEST_F(MentalShader, FirstRendererFailureEndsTheCallKeepingEarlierInstances) {
    const FailureCase cases[] = {{"mi_api_instance_begin", 3},
                                 {"mi_api_instance_end", 3},
                                 {"mi_geoshader_add_result", 3},
                                 {"mi_api_instance_begin", 1}};
    // Made once, so it has to survive the ResetRenderer in each pass; the carrier and the result
    // group are made anew.
    ScatterNode(L"2");
    INode* other = MeshSource(8);
    for (const FailureCase& c : cases) {
        standin::ResetRenderer();
        plugin_.reset();
        carrier_ = standin::CreateCarrierInstance(0, 0, 0);
        result_ = miNULLTAG;
        std::vector<ScatterProxy> copies;
        for (int i = 0; i < 5; ++i) copies.push_back(Copy(MeshSource(2), 10 + i));
        // A copy that the filter drops goes in at position 1, so failing calls are counted over
        // kept copies: the third is key 12, at array position 3.
        copies.insert(copies.begin() + 1, Copy(other, 99));
        SetCopies(copies);

        ASSERT_TRUE(standin::FailNthCall(c.operation, c.failingCall));
        EXPECT_EQ(CallShader(), miFALSE) << c.operation;
        EXPECT_EQ(ResultSize(), static_cast<size_t>(c.failingCall - 1)) << c.operation;
        // The failing copy's source had been translated and registered.
        EXPECT_EQ(Events(kAddObjectMeshSample).size(), static_cast<size_t>(c.failingCall))
            << c.operation;
        // The kept copies have different keys, so reaching one means one lookup and one add;
        // equality with failingCall shows that later copies were not started.
        EXPECT_EQ(Events(kGetObjectMeshSample).size(), static_cast<size_t>(c.failingCall))
            << c.operation;
    }
}

}  // namespace
}  // namespace fernfall::testing
