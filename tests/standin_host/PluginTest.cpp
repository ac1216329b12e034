// The stand-in scatter plug-in, loaded as the host loads it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

#include "TestMeshes.h"
#include "frame/platform/Platform.h"
#include "scatter/ScatterRecords.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"

namespace fernfall::standin::testing {
namespace {

// The main module, loaded once for the whole program like the host would;
// every test starts from an empty scene and a reset plug-in.
class PluginTest : public HostTest {
protected:
    // GoogleTest calls this once before the first test of the suite, so the module and its
    // function table are static and shared by the tests. State left in the plug-in would carry
    // over, which is why SetUp resets it.
    static void SetUpTestSuite() {
        module_ = platform::LoadModule(kPluginModulePath);
        ASSERT_NE(module_, nullptr) << platform::LastLoadError();
        ASSERT_TRUE(LoadStandinPlugin(module_, api_));
    }
    // Runs after the last test of the suite; from then on the function pointers in api_ lead
    // nowhere.
    static void TearDownTestSuite() { platform::UnloadModule(module_); }

    void SetUp() override {
        HostTest::SetUp();
        // api_ starts out all null and is filled once per suite, so a failed load is caught here
        // before the first call through it.
        ASSERT_NE(api_.reset, nullptr);
        api_.reset();
        // Made anew for each test after the base class has set up the host. Nodes from Source()
        // show this mesh, so a test that calls ResetHost() midway makes it again before creating
        // more of them.
        mesh_ = CreateMeshObject({3, 1, kTriangle, &kFace, 0, 0, nullptr});
    }

    // A node showing the triangle.
    INode* Source(const wchar_t* name) { return CreateNode({0, 0, name, mesh_}); }

    // Shared settings that later tests count on: x from 80 to 120, y from -55 to -45, height 2,
    // scale 0.5 to 2 and turns of -0.5 to 1.5 radians. The surface stays null, so copies land in
    // the rectangle unless a test sets one.
    ScatterDesc Rectangle(int32_t count, uint32_t seed) const {
        ScatterDesc desc{};
        // Sources of the scatter later answer this number as their node identifier.
        desc.number = 12;
        desc.label = L"Trees";
        desc.count = count;
        desc.seed = seed;
        desc.centerX = 100;
        desc.centerY = -50;
        desc.height = 2;
        desc.width = 40;
        desc.length = 10;
        desc.rotationMin = -0.5f;
        desc.rotationMax = 1.5f;
        desc.scaleMin = 0.5f;
        desc.scaleMax = 2.0f;
        return desc;
    }

    // Returns a copy, because the array belongs to the plug-in and another calculation may replace
    // it. A count of zero or below gives an empty vector without touching the pointer.
    std::vector<ScatterProxy> Calculate(TimeValue t) {
        api_.calculateScatterProxy(t);
        const int32_t n = api_.getScatterProxyCount();
        const ScatterProxy* first = api_.getScatterProxy();
        return n > 0 ? std::vector<ScatterProxy>(first, first + n) : std::vector<ScatterProxy>{};
    }

    // Reads the whole log through the control functions, which add no entries of their own.
    // eventAt answers 1 for an index inside the log and 0 past its end.
    std::vector<StandinPluginEvent> Events() const {
        std::vector<StandinPluginEvent> events(static_cast<size_t>(api_.eventCount()));
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(api_.eventAt(static_cast<int64_t>(i), &events[i]), 1);
        }
        return events;
    }

    static constexpr Point3 kTriangle[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    static constexpr Face kFace = MakeFace(0, 1, 2, 1, 0);
    static inline platform::ModuleHandle module_ = nullptr;
    static inline StandinPluginApi api_{};
    TriObject* mesh_ = nullptr;
};

// Builds a record by hand with unrotated, unscaled axes. The transform is four rows of three
// floats, so x lands in element 9, the first of the position row.
ScatterProxy Copy(INode* source, float x, uint64_t key, uint32_t subkey) {
    ScatterProxy p{};
    const float rows[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, x, 0, 0};
    std::memcpy(p.transform, rows, sizeof rows);
    p.sourceNode = source;
    p.sampleKey = key;
    p.sampleSubkey = subkey;
    return p;
}

// The sizes are compared first, so memcmp never reads past the shorter vector. Every byte of a
// record counts, which makes this stricter than comparing single fields.
bool SameBytes(const std::vector<ScatterProxy>& a, const std::vector<ScatterProxy>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

TEST_F(PluginTest, DirectCopiesAreHandedOutFromTheNextCalculationAndStayInPlace) {
    INode* tree = Source(L"tree");
    const ScatterProxy set[] = {Copy(tree, 1, 10, 0), Copy(tree, 2, 10, 0), Copy(tree, 3, 11, 4)};
    // Only stages the copies. They replace the handed-out array when calculateScatterProxy runs.
    api_.setCopies(set, 3);
    EXPECT_EQ(api_.getScatterProxyCount(), 0);  // not before the calculation
    api_.calculateScatterProxy(0);
    ASSERT_EQ(api_.getScatterProxyCount(), 3);
    ScatterProxy* array = api_.getScatterProxy();
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::memcmp(array, set, sizeof set), 0);

    // Setting other copies leaves the handed-out array untouched until the
    // next calculation.
    const ScatterProxy other[] = {Copy(tree, 9, 1, 1)};
    api_.setCopies(other, 1);
    // Both the address and the contents must hold, since a host may keep reading the array until
    // it asks for a new calculation.
    EXPECT_EQ(api_.getScatterProxy(), array);
    EXPECT_EQ(std::memcmp(array, set, sizeof set), 0);
    api_.calculateScatterProxy(0);
    ASSERT_EQ(api_.getScatterProxyCount(), 1);
    EXPECT_EQ(api_.getScatterProxy()->transform[9], 9.0f);

    // An empty set leaves no array at all: after the calculation the pointer is null and the count
    // 0.
    api_.setCopies(nullptr, 0);
    api_.calculateScatterProxy(0);
    EXPECT_EQ(api_.getScatterProxyCount(), 0);
    EXPECT_EQ(api_.getScatterProxy(), nullptr);
}

TEST_F(PluginTest, CountOverrideAnswersCountsOfZeroAndBelow) {
    INode* tree = Source(L"tree");
    const ScatterProxy set[] = {Copy(tree, 1, 10, 0)};
    api_.setCopies(set, 1);
    api_.calculateScatterProxy(0);
    // The last value is the lowest int32_t, written as a subtraction because 2147483648 does not
    // fit an int literal to be negated.
    for (int32_t count : {0, -1, -2147483647 - 1}) {
        api_.overrideCount(1, count);
        EXPECT_EQ(api_.getScatterProxyCount(), count);
    }
    // A first argument of 0 turns the override off, and the count passed with it is ignored: the
    // answer is 1 again, not 0.
    api_.overrideCount(0, 0);
    EXPECT_EQ(api_.getScatterProxyCount(), 1);
}

TEST_F(PluginTest, DistributionIsDeterministicForASeedAndStaysInTheRanges) {
    INode* tree = Source(L"tree");
    INode* scatter = CreateScatter(Rectangle(200, 7));
    ASSERT_NE(scatter, nullptr);
    ASSERT_TRUE(AddScatterSource(scatter, tree));

    const std::vector<ScatterProxy> first = Calculate(160);
    ASSERT_EQ(first.size(), 200u);
    // Another time with the same seed has to give the same bytes, so the distribution may not
    // depend on the frame.
    EXPECT_TRUE(SameBytes(first, Calculate(320)));
    for (const ScatterProxy& p : first) {
        const float* m = p.transform;
        EXPECT_EQ(p.sourceNode, tree);
        // Element 8 is the Z axis on the diagonal. Turning about Z leaves it alone, so it shows
        // the scale directly.
        const float scale = m[8];
        ASSERT_GE(scale, 0.5f);
        ASSERT_LE(scale, 2.0f);
        // Rows 0 and 1: the X and Y axes turned about Z and scaled.
        const float angle = std::atan2(m[1], m[0]);
        ASSERT_GE(angle, -0.5f - 1e-5f);
        ASSERT_LE(angle, 1.5f + 1e-5f);
        ASSERT_NEAR(std::hypot(m[0], m[1]), scale, 1e-5f);
        // Row 1 must be row 0 turned by a quarter: (-s sin a, s cos a, 0). A mirrored or skewed
        // matrix would fail here even with the right scale and angle.
        ASSERT_NEAR(m[3], -m[1], 1e-6f);
        ASSERT_NEAR(m[4], m[0], 1e-6f);
        ASSERT_EQ(m[2], 0.0f);
        ASSERT_EQ(m[5], 0.0f);
        ASSERT_EQ(m[6], 0.0f);
        ASSERT_EQ(m[7], 0.0f);
        // Row 3: inside the rectangle.
        ASSERT_GE(m[9], 80.0f);
        ASSERT_LE(m[9], 120.0f);
        ASSERT_GE(m[10], -55.0f);
        ASSERT_LE(m[10], -45.0f);
        ASSERT_EQ(m[11], 2.0f);
    }

    // Host and plug-in both start over, so the second scatter is the first one again apart from
    // its seed. The old node pointers in first are not followed from here on; just its positions
    // are read.
    ResetHost();
    api_.reset();
    mesh_ = CreateMeshObject({3, 1, kTriangle, &kFace, 0, 0, nullptr});
    INode* again = Source(L"tree");
    INode* reseeded = CreateScatter(Rectangle(200, 8));
    ASSERT_TRUE(AddScatterSource(reseeded, again));
    const std::vector<ScatterProxy> other = Calculate(160);
    ASSERT_EQ(other.size(), 200u);
    int samePositions = 0;
    for (size_t i = 0; i < other.size(); ++i)
        samePositions += other[i].transform[9] == first[i].transform[9];
    // Compares x alone, index by index. Two chance matches among 200 are tolerated, while an
    // ignored seed would give 200.
    EXPECT_LE(samePositions, 2);
}

TEST_F(PluginTest, CopiesOfOneSourceShareOneKeyAndScattersAreConcatenated) {
    INode* tree = Source(L"tree");
    INode* rock = Source(L"rock");
    INode* grass = Source(L"grass");
    INode* trees = CreateScatter(Rectangle(60, 1));
    ScatterDesc second = Rectangle(25, 2);
    // A number of its own, so that the check below can tell from a source which scatter it belongs
    // to.
    second.number = 4;
    INode* ground = CreateScatter(second);
    ASSERT_TRUE(AddScatterSource(trees, tree));
    ASSERT_TRUE(AddScatterSource(trees, rock));
    ASSERT_TRUE(AddScatterSource(ground, grass));

    const std::vector<ScatterProxy> copies = Calculate(0);
    ASSERT_EQ(copies.size(), 85u);
    int picked[2] = {0, 0};
    for (size_t i = 0; i < copies.size(); ++i) {
        const ScatterProxy& p = copies[i];
        // Copies follow in the order the scatters were created: 60 from the first at indices 0 to
        // 59, then 25 from the second, 85 in total.
        if (i < 60) {
            ASSERT_TRUE(p.sourceNode == tree || p.sourceNode == rock);
            // The comparison serves as the index: false counts a tree in picked[0], true a rock in
            // picked[1].
            ++picked[p.sourceNode == rock];
        } else {
            ASSERT_EQ(p.sourceNode, grass);
        }
        // The key comes from the source node, not from the copy, so copies of one source lead to
        // the same cache entry.
        EXPECT_EQ(p.sampleKey, p.sourceNode->GetHandle());
        EXPECT_EQ(p.sampleSubkey, 0u);
        EXPECT_EQ(p.sourceNode->GetNodeIdentifier(), i < 60 ? 12 : 4);
    }
    // Both sources must be used. A scatter that took its first source every time would pass the
    // checks in the loop.
    EXPECT_GT(picked[0], 0);
    EXPECT_GT(picked[1], 0);
    EXPECT_NE(tree->GetHandle(), rock->GetHandle());
}

TEST_F(PluginTest, SurfaceCopiesLieOnTheSurfaceInProportionToArea) {
    // Two triangles at right angles: area 0.5 on the floor, 4.5 on a wall.
    const Point3 verts[6] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {5, 3, 0}, {5, 0, 3}};
    const Face faces[2] = {MakeFace(0, 1, 2, 1, 0), MakeFace(3, 4, 5, 1, 0)};
    TriObject* surfaceMesh = CreateMeshObject({6, 2, verts, faces, 0, 0, nullptr});
    INode* surface = CreateNode({0, 0, L"ground", surfaceMesh});
    ScatterDesc desc = Rectangle(4000, 99);
    // With a surface set, the copies go onto its triangles and the rectangle's centre and size no
    // longer place them.
    desc.surface = surface;
    INode* scatter = CreateScatter(desc);
    ASSERT_TRUE(AddScatterSource(scatter, Source(L"tree")));

    const std::vector<ScatterProxy> copies = Calculate(640);
    ASSERT_EQ(copies.size(), 4000u);
    // The surface has to be evaluated at the time of the calculation, or an animated one would be
    // sampled in the wrong frame.
    EXPECT_EQ(NodeEvaluations(surface).lastTime, 640);
    EXPECT_EQ(NodeEvaluations(surface).lastEvalHidden, 1);
    int onWall = 0;
    for (const ScatterProxy& p : copies) {
        const float x = p.transform[9], y = p.transform[10], z = p.transform[11];
        // Inside a right triangle means both leg coordinates are at least 0 and their sum is at
        // most the leg length. The small margins absorb float rounding.
        const bool floor = std::fabs(z) < 1e-6f && x >= -1e-6f && y >= -1e-6f && x + y <= 1 + 1e-5f;
        const bool wall =
            std::fabs(x - 5) < 1e-5f && y >= -1e-6f && z >= -1e-6f && y + z <= 3 + 1e-5f;
        ASSERT_TRUE(floor || wall) << x << " " << y << " " << z;
        onWall += wall;
    }
    // 90% expected; four standard deviations of a binomial are about 1.9%.
    EXPECT_NEAR(onWall / 4000.0, 0.9, 0.02);
}

// A frame the plug-in cannot compute has no copies, as an empty frame has:
// the failure record tells the two apart, and the next good frame clears it.
TEST_F(PluginTest, AFrameItCannotComputeIsReportedNotTakenForAnEmptyOne) {
    // This scatter could deliver its ten copies alone, but one failing scatter empties the entire
    // frame, as the check below shows.
    INode* fine = CreateScatter(Rectangle(10, 1));
    ASSERT_TRUE(AddScatterSource(fine, Source(L"tree")));
    // Finite corners whose area no float holds.
    const Point3 huge[3] = {{-3e38f, -3e38f, 0}, {3e38f, -3e38f, 0}, {0, 3e38f, 0}};
    INode* surface =
        CreateNode({0, 0, L"ground", CreateMeshObject({3, 1, huge, &kFace, 0, 0, nullptr})});
    ScatterDesc over = Rectangle(10, 2);
    over.surface = surface;
    INode* unmeasurable = CreateScatter(over);
    ASSERT_TRUE(AddScatterSource(unmeasurable, Source(L"rock")));

    StandinPluginFailure failure{};
    EXPECT_TRUE(Calculate(0).empty());
    api_.failure(&failure);
    EXPECT_EQ(failure.kind, kPluginFailureSurfaceArea);
    // Counted from zero: the second scatter created is the one that failed.
    EXPECT_EQ(failure.scatter, 1);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
    // More copies than this machine can hold, where an allocation that large
    // fails: not under a sanitizer (whose allocator ends the process), nor
    // where the kernel promises any amount (overcommit mode 1).
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    // An unreadable setting skips as well. GTEST_SKIP returns from the test, so on such a machine
    // the recovery steps at the end do not run either.
    if (!(overcommit >> mode) || mode == 1) GTEST_SKIP() << "the kernel promises any amount";
    api_.reset();
    // The largest int32_t, about 2.1 billion records.
    INode* crowd = CreateScatter(Rectangle(2147483647, 3));
    ASSERT_TRUE(AddScatterSource(crowd, Source(L"grass")));
    EXPECT_TRUE(Calculate(0).empty());
    api_.failure(&failure);
    EXPECT_EQ(failure.kind, kPluginFailureOutOfMemory);
    EXPECT_GE(failure.copies, 2147483647);
#endif

    // The plug-in itself is not reset here, so the cleared failure below has to come from the good
    // calculation.
    ResetHost();
    mesh_ = CreateMeshObject({3, 1, kTriangle, &kFace, 0, 0, nullptr});
    INode* again = CreateScatter(Rectangle(10, 1));
    ASSERT_TRUE(AddScatterSource(again, Source(L"tree")));
    EXPECT_EQ(Calculate(0).size(), 10u);
    api_.failure(&failure);
    EXPECT_EQ(failure.kind, kPluginFailureNone);
}

TEST_F(PluginTest, ProceduralSurfaceIsConvertedAndTheConversionDeleted) {
    // The plane holds no mesh of its own and must be converted before it can be sampled. It spans
    // 6 by 4 around the origin, hence the bounds of 3 and 2 below.
    Object* plane = CreateProceduralObject({ProceduralShape::kPlane, 3, 6, 4, 0});
    INode* surface = CreateNode({0, 0, L"plane", plane});
    ScatterDesc desc = Rectangle(50, 5);
    desc.surface = surface;
    INode* scatter = CreateScatter(desc);
    ASSERT_TRUE(AddScatterSource(scatter, Source(L"tree")));
    const std::vector<ScatterProxy> copies = Calculate(0);
    ASSERT_EQ(copies.size(), 50u);
    // One conversion serves all 50 copies, and no converted object may be left alive once the
    // calculation returns.
    EXPECT_EQ(ConversionCount(), 1);
    EXPECT_EQ(LiveConvertedObjectCount(), 0);
    for (const ScatterProxy& p : copies) {
        ASSERT_LE(std::fabs(p.transform[9]), 3.0f + 1e-5f);
        ASSERT_LE(std::fabs(p.transform[10]), 2.0f + 1e-5f);
        ASSERT_EQ(p.transform[11], 0.0f);
    }

    // A surface without area, or without a mesh, gets no copies.
    const Point3 line[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Face flat = MakeFace(0, 1, 2, 1, 0);
    ResetHost();
    api_.reset();
    mesh_ = CreateMeshObject({3, 1, kTriangle, &kFace, 0, 0, nullptr});
    // Two scatters over unusable surfaces, calculated together: a triangle whose corners lie on a
    // line, and an object that offers no mesh.
    for (Object* object :
         {static_cast<Object*>(CreateMeshObject({3, 1, line, &flat, 0, 0, nullptr})),
          CreateProxyFileObject({L"a.mib", 1, 1, nullptr})}) {
        // The description still names a surface from before the reset, so it is replaced before
        // each use.
        desc.surface = CreateNode({0, 0, L"bad", object});
        ASSERT_TRUE(AddScatterSource(CreateScatter(desc), Source(L"tree")));
    }
    EXPECT_TRUE(Calculate(0).empty());
}

TEST_F(PluginTest, CacheEntriesAreVisibleAtOnceStableAndPersistent) {
    INode* tree = Source(L"tree");
    const ScatterProxy set[] = {Copy(tree, 1, 10, 3), Copy(tree, 2, 10, 3)};
    api_.setCopies(set, 2);
    api_.calculateScatterProxy(0);
    ScatterProxy* array = api_.getScatterProxy();
    // A lookup that finds nothing answers null and creates no entry.
    EXPECT_EQ(api_.getObjectMeshSample(10, 3), nullptr);

    Box3 box;
    box.pmin = {-1, -2, -3};
    // The keys are taken from the record passed in, here 10 and 3. The second copy has the same
    // pair and would reach the same entry.
    api_.addObjectMeshSample(&array[0], 0x1234, &box, 0.75f);
    box.pmin.x = 99;  // the plug-in copied the box
    void* entry = api_.getObjectMeshSample(10, 3);
    ASSERT_NE(entry, nullptr);
    // The same address is read through two types: the view with the tag and value, and the full
    // record with the box and write count.
    const auto* view = static_cast<const ObjectMeshSampleView*>(entry);
    EXPECT_EQ(view->itemTag, 0x1234u);
    EXPECT_EQ(view->sampleValue, 0.75f);
    const auto* sample = static_cast<const ObjectMeshSample*>(entry);
    EXPECT_EQ(sample->boxMin.x, -1.0f);
    // pmax was not set above, so this is the default of Box3: an inverted, empty box is stored as
    // it came.
    EXPECT_EQ(sample->boxMax.x, -FLT_MAX);
    EXPECT_EQ(sample->writes, 1u);
    // Both parts of the key have to match; a right key with a wrong subkey is a miss, and the
    // reverse too.
    EXPECT_EQ(api_.getObjectMeshSample(10, 4), nullptr);
    EXPECT_EQ(api_.getObjectMeshSample(11, 3), nullptr);

    // Many more entries, new calculations, new copies: the entry stays put.
    for (uint32_t i = 0; i < 5000; ++i) api_.seedCache(1000 + i, i, i, 0.0f);
    api_.setCopies(nullptr, 0);
    api_.calculateScatterProxy(160);
    EXPECT_EQ(api_.getObjectMeshSample(10, 3), entry);
    EXPECT_EQ(view->itemTag, 0x1234u);
    // The 5000 seeded entries and the registered one. New copies and a new calculation remove
    // nothing from the cache.
    EXPECT_EQ(api_.cacheSize(), 5001);

    // A later registration under the same keys overwrites the entry in place.
    api_.addObjectMeshSample(&array[0], 0x99, nullptr, 2.0f);
    EXPECT_EQ(api_.getObjectMeshSample(10, 3), entry);
    EXPECT_EQ(view->itemTag, 0x99u);
    EXPECT_EQ(view->sampleValue, 2.0f);

    api_.clearCache();
    EXPECT_EQ(api_.getObjectMeshSample(10, 3), nullptr);
    EXPECT_EQ(api_.cacheSize(), 0);
}

TEST_F(PluginTest, SeededEntriesAnswerWithTheirTagAndValue) {
    // Arguments are key, subkey, tag and value; no scatter record is needed.
    api_.seedCache(42, 7, 0xabc, -3.5f);
    const auto* view = static_cast<const ObjectMeshSampleView*>(api_.getObjectMeshSample(42, 7));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->itemTag, 0xabcu);
    EXPECT_EQ(view->sampleValue, -3.5f);
    ASSERT_NE(api_.deleteObjectMeshSample, nullptr);
    // Takes no key, and the seeded entry is gone after it.
    api_.deleteObjectMeshSample();
    EXPECT_EQ(api_.getObjectMeshSample(42, 7), nullptr);
}

TEST_F(PluginTest, CallLogKeepsOrderCountsTimesAndArguments) {
    INode* tree = Source(L"tree");
    const ScatterProxy set[] = {Copy(tree, 1, 10, 3)};
    api_.setCopies(set, 1);
    // Starts the log and the counters from zero, so the expected order below begins with the next
    // call.
    api_.clearLog();
    api_.calculateScatterProxy(1600);
    const int32_t n = api_.getScatterProxyCount();
    ScatterProxy* array = api_.getScatterProxy();
    void* miss = api_.getObjectMeshSample(10, 3);
    Box3 box;
    api_.addObjectMeshSample(array, 77, &box, 1.25f);
    void* hit = api_.getObjectMeshSample(10, 3);
    // Negative times are valid and must be logged with their sign.
    api_.calculateScatterProxy(-160);
    api_.freeScatterProxy();
    // This check is itself a logged call and forms the ninth and last entry of the expected order.
    EXPECT_EQ(api_.getScatterProxy(), nullptr);

    EXPECT_EQ(n, 1);
    EXPECT_EQ(miss, nullptr);
    const std::vector<StandinPluginEvent> events = Events();
    const int32_t order[] = {kCalculateScatterProxy, kGetScatterProxyCount, kGetScatterProxy,
                             kGetObjectMeshSample,   kAddObjectMeshSample,  kGetObjectMeshSample,
                             kCalculateScatterProxy, kFreeScatterProxy,     kGetScatterProxy};
    ASSERT_EQ(events.size(), std::size(order));
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].entry, order[i]) << i;
    EXPECT_EQ(events[0].time, 1600);
    EXPECT_EQ(events[6].time, -160);
    EXPECT_EQ(events[1].count, 1);
    // Results and arguments are logged as the raw pointers, so they can be compared with what the
    // calls above returned or passed.
    EXPECT_EQ(events[2].result, array);
    EXPECT_EQ(events[3].sampleKey, 10u);
    EXPECT_EQ(events[3].sampleSubkey, 3u);
    EXPECT_EQ(events[3].result, nullptr);
    EXPECT_EQ(events[4].record, array);
    EXPECT_EQ(events[4].tag, 77u);
    EXPECT_EQ(events[4].box, &box);
    EXPECT_EQ(events[4].sampleValue, 1.25f);
    EXPECT_EQ(events[5].result, hit);
    EXPECT_NE(hit, nullptr);

    // Indexed by entry number, from calculate, free, count and get proxy to get, add and delete
    // sample. The sum of 9 matches the nine logged events.
    const int64_t counts[] = {2, 1, 1, 2, 2, 1, 0};
    for (int32_t e = 0; e < kStandinPluginEntryCount; ++e)
        EXPECT_EQ(api_.callCount(e), counts[e]) << e;
    // One past the last entry point answers 0 instead of reading beyond the counters.
    EXPECT_EQ(api_.callCount(kStandinPluginEntryCount), 0);
    // An index past the end answers 0 and leaves the output pointer alone, so null will do here.
    EXPECT_EQ(api_.eventAt(static_cast<int64_t>(events.size()), nullptr), 0);
    EXPECT_EQ(api_.droppedEvents(), 0);

    api_.clearLog();
    EXPECT_EQ(api_.eventCount(), 0);
    EXPECT_EQ(api_.callCount(kCalculateScatterProxy), 0);
}

TEST_F(PluginTest, LogBeyondItsCapacityCountsCallsAsDropped) {
    // The log keeps the first calls up to its capacity and drops the five that follow. The
    // per-entry counter runs on, so the total stays right although events are missing.
    for (int64_t i = 0; i < kStandinPluginLogCapacity + 5; ++i) api_.getObjectMeshSample(1, 1);
    EXPECT_EQ(api_.eventCount(), kStandinPluginLogCapacity);
    EXPECT_EQ(api_.droppedEvents(), 5);
    EXPECT_EQ(api_.callCount(kGetObjectMeshSample), kStandinPluginLogCapacity + 5);
}

// The fixture modules: each named Fernfall.dlo, in a folder of its own.
TEST(PluginModulesTest, FixturesLackExactlyTheirEntryPointAndTellTheirIdentity) {
    struct Case {
        const char* path;
        int32_t identity;
        const char* missing;  // null: complete
    };
    const Case cases[] = {
        {kPluginModulePath, kPluginIdentityMain, nullptr},
        {kPluginCopyModulePath, kPluginIdentityCopy, nullptr},
        {kPluginWithoutDeleteModulePath, kPluginIdentityWithoutDelete, "deleteObjectMeshSample"},
        {kPluginWithoutFreeModulePath, kPluginIdentityWithoutFree, "freeScatterProxy"},
        {kPluginWithoutGetProxyModulePath, kPluginIdentityWithoutGetProxy, "getScatterProxy"},
    };
    const char* names[] = {"calculateScatterProxy", "freeScatterProxy",    "getScatterProxyCount",
                           "getScatterProxy",       "getObjectMeshSample", "addObjectMeshSample",
                           "deleteObjectMeshSample"};
    for (const Case& c : cases) {
        const std::string path(c.path);
        // "/Fernfall.dlo" is 13 characters long; the slash makes sure that this is the whole file
        // name and not just its ending.
        EXPECT_EQ(path.substr(path.size() - 13), "/Fernfall.dlo") << c.path;
        platform::ModuleHandle module = platform::LoadModule(c.path);
        ASSERT_NE(module, nullptr) << platform::LastLoadError();
        StandinPluginApi api{};
        // Loading succeeds even when an entry point is absent, so the host's handling of an
        // incomplete module can be tested.
        ASSERT_TRUE(LoadStandinPlugin(module, api)) << c.path;
        EXPECT_EQ(api.identity(), c.identity);
        for (const char* name : names) {
            // True for every name in the complete modules, and for all but the named one in the
            // others, so a second missing export would fail too.
            const bool expected = c.missing == nullptr || std::strcmp(name, c.missing) != 0;
            EXPECT_EQ(platform::FindExport(module, name) != nullptr, expected)
                << c.path << " " << name;
        }
        platform::UnloadModule(module);
    }
}

TEST(PluginModulesTest, TwoCompleteModulesKeepSeparateState) {
    platform::ModuleHandle main = platform::LoadModule(kPluginModulePath);
    platform::ModuleHandle copy = platform::LoadModule(kPluginCopyModulePath);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(copy, nullptr);
    // Both files have the same name in different folders. A loader that matched by name alone
    // would hand back the first module again.
    ASSERT_NE(main, copy);
    StandinPluginApi a{}, b{};
    ASSERT_TRUE(LoadStandinPlugin(main, a));
    ASSERT_TRUE(LoadStandinPlugin(copy, b));
    EXPECT_NE(a.identity(), b.identity());
    a.reset();
    b.reset();
    // Written through one table and looked up through both: found in the first, absent in the
    // second, so the cache is not shared.
    a.seedCache(5, 0, 55, 0);
    EXPECT_NE(a.getObjectMeshSample(5, 0), nullptr);
    EXPECT_EQ(b.getObjectMeshSample(5, 0), nullptr);
    a.reset();
    b.reset();
    platform::UnloadModule(copy);
    platform::UnloadModule(main);
}

TEST(PluginModulesTest, LoaderLeavesEverythingNullForAModuleWithoutControls) {
    StandinPluginApi api{};
    // A null handle has no exports to look up. The loader reports false, and the table stays null
    // so that callers can test its pointers.
    EXPECT_FALSE(LoadStandinPlugin(nullptr, api));
    EXPECT_EQ(api.calculateScatterProxy, nullptr);
    EXPECT_EQ(api.reset, nullptr);
}

}  // namespace
}  // namespace fernfall::standin::testing
