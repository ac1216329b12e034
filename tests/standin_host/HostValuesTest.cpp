// The host's value classes and settings.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "TestMeshes.h"

namespace fernfall::standin::testing {
namespace {

// Each call builds its own generator, so two results can agree only through the seed, never
// through state left over from an earlier call.
std::vector<float> Draws(uint32_t seed, int n) {
    RandGenerator random;
    random.srand(seed);
    std::vector<float> values;
    for (int i = 0; i < n; ++i) values.push_back(random.Rand01());
    return values;
}

TEST(RandGeneratorTest, SameSeedGivesSameStreamAndReseedingRestartsIt) {
    // Zero and 0xffffffff are the two ends of the seed's range.
    for (uint32_t seed : {0u, 1u, 42u, 0xffffffffu}) {
        const std::vector<float> first = Draws(seed, 1000);
        EXPECT_EQ(first, Draws(seed, 1000)) << seed;
        RandGenerator random;
        random.srand(seed);
        // Moves the stream off its start, so a srand that kept the old position would give draw 18
        // instead of draw 1.
        for (int i = 0; i < 17; ++i) random.Rand01();
        random.srand(seed);
        EXPECT_EQ(random.Rand01(), first[0]) << seed;
    }
}

TEST(RandGeneratorTest, NeighbouringSeedsGiveUnrelatedStreams) {
    const std::vector<float> a = Draws(7, 64), b = Draws(8, 64);
    int equal = 0;
    for (size_t i = 0; i < a.size(); ++i) equal += a[i] == b[i];
    // Draws lie on a grid of 2^24 values, so 64 unrelated pairs hold a chance match about once in
    // 262144 runs of seeds; one match is tolerated, a shared or shifted-in-place stream is not.
    EXPECT_LE(equal, 1);
}

TEST(RandGeneratorTest, DrawsLieInTheUnitIntervalOnA24BitGridAndSpreadEvenly) {
    constexpr int kBins = 16, kDraws = 160000;
    int bins[kBins] = {};
    RandGenerator random;
    random.srand(12345);
    for (int i = 0; i < kDraws; ++i) {
        const float v = random.Rand01();
        ASSERT_GE(v, 0.0f);
        // Fatal, because a draw of 1.0 would give bin index 16, one past the end of bins.
        ASSERT_LT(v, 1.0f);
        // 16777216 is 2^24. Scaling a float by a power of two only changes its exponent, so no
        // rounding can hide a draw that lies off the grid.
        const float scaled = v * 16777216.0f;
        ASSERT_EQ(scaled, std::floor(scaled));
        ++bins[static_cast<int>(v * kBins)];
    }
    // Chi-square with 15 degrees of freedom: 37.7 is its 0.1% tail.
    const double expected = static_cast<double>(kDraws) / kBins;
    // Each bin expects 160000 / 16 = 10000 draws; one holding 10100 adds 100 * 100 / 10000 = 1 to
    // the sum. The seed is fixed, so the sum is the same on every run.
    double chi2 = 0.0;
    for (int count : bins) chi2 += (count - expected) * (count - expected) / expected;
    EXPECT_LT(chi2, 37.7);
}

TEST(RandGeneratorTest, DefaultConstructedGeneratorsAgree) {
    // Neither is seeded, so the starting state has to be a constant, not a clock or an address.
    RandGenerator a, b;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.Rand01(), b.Rand01());
}

TEST(WStrTest, OwnsACopyOfItsText) {
    wchar_t text[] = L"tree.mib";
    WStr s(text);
    // A string that kept the caller's pointer would now read Xree.mib.
    text[0] = L'X';
    EXPECT_STREQ(s.data(), L"tree.mib");
    EXPECT_EQ(s.Length(), 8u);

    WStr copy(s);
    WStr assigned;
    assigned = s;
    const WStr& alias = assigned;
    assigned = alias;  // assignment to itself keeps the text
    EXPECT_STREQ(copy.data(), L"tree.mib");
    EXPECT_STREQ(static_cast<const MCHAR*>(assigned), L"tree.mib");
    // Equal text alone would also pass if both objects shared one buffer.
    EXPECT_NE(copy.data(), s.data());
}

TEST(WStrTest, EmptyAndNullReadAsEmptyText) {
    const WStr empty;
    const WStr fromNull(nullptr);
    EXPECT_STREQ(empty.data(), L"");
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_STREQ(fromNull.data(), L"");
}

TEST(PathTest, GetStringAndSetStringIncludingItsOwnText) {
    MaxSDK::Util::Path path(L"C:\\scenes\\tree.mib");
    EXPECT_STREQ(path.GetString().data(), L"C:\\scenes\\tree.mib");
    const WStr before = path.GetString();
    path.SetString(before.data());
    EXPECT_STREQ(path.GetString().data(), L"C:\\scenes\\tree.mib");
    MaxSDK::Util::Path other(L"b");
    other = path;
    path.SetString(L"elsewhere");
    EXPECT_STREQ(other.GetString().data(), L"C:\\scenes\\tree.mib");
    EXPECT_STREQ(path.GetString().data(), L"elsewhere");
}

TEST(ValueClassesTest, EmptyBoxAndInterval) {
    const Box3 box;
    // The bounds start inside out, so the minimum and maximum taken with a first point are that
    // point itself.
    EXPECT_EQ(box.pmin.x, FLT_MAX);
    EXPECT_EQ(box.pmin.z, FLT_MAX);
    EXPECT_EQ(box.pmax.y, -FLT_MAX);
    const Interval forever(TIME_NegInfinity, TIME_PosInfinity);
    EXPECT_EQ(forever.Start(), INT32_MIN);
    EXPECT_EQ(forever.End(), INT32_MAX);
}

TEST(ValueClassesTest, ClampMaxLimitsOnlyComponentsAboveOne) {
    struct Case {
        AColor in, out;
    };
    const Case cases[] = {
        {{2.5f, 0.5f, 1.0f, 3.0f}, {1.0f, 0.5f, 1.0f, 1.0f}},
        {{-1.0f, 0.0f, 1.0000001f, 0.25f}, {-1.0f, 0.0f, 1.0f, 0.25f}},
        {{FLT_MAX, 1.0f, 0.999f, -FLT_MAX}, {1.0f, 1.0f, 0.999f, -FLT_MAX}},
    };
    for (const Case& c : cases) {
        AColor color = c.in;
        color.ClampMax();
        EXPECT_EQ(color.r, c.out.r);
        EXPECT_EQ(color.g, c.out.g);
        EXPECT_EQ(color.b, c.out.b);
        EXPECT_EQ(color.a, c.out.a);
    }
}

TEST_F(HostTest, TicksPerFrameAndMasterScaleAreSettableAndReset) {
    EXPECT_EQ(GetTicksPerFrame(), 160);
    EXPECT_EQ(GetMasterScale(UNITS_METERS), 1.0);
    SetTicksPerFrame(4800);
    SetMasterScale(0.5);
    EXPECT_EQ(GetTicksPerFrame(), 4800);
    EXPECT_EQ(GetMasterScale(UNITS_METERS), 0.5);
    // With a unit of 0.5 m, the same length is 50 cm or 0.0005 km.
    EXPECT_DOUBLE_EQ(GetMasterScale(4), 50.0);    // centimetres
    EXPECT_DOUBLE_EQ(GetMasterScale(6), 0.0005);  // kilometres
    ResetHost();
    EXPECT_EQ(GetTicksPerFrame(), 160);
    EXPECT_EQ(GetMasterScale(UNITS_METERS), 1.0);
}

}  // namespace
}  // namespace fernfall::standin::testing
