// Source weights in the stand-in plug-in's distribution: a weight of 1 picks
// exactly as an unweighted source does, and other weights share the copies
// out in proportion.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "standin/host/StandinHost.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"

namespace fernfall::standin {
namespace {

class Weights : public ::testing::Test {
protected:
    void SetUp() override {
        ResetHost();
        HostModule module = RegisterPluginModule(kPluginModulePath, L"Fernfall.dlo");
        ASSERT_NE(module, nullptr) << LastHostError();
        ASSERT_TRUE(LoadStandinPlugin(module, plugin_));
        plugin_.reset();
        plugin_.useDistribution();
        // SetUp also runs in the middle of a test. Scatter appends to nodes_, so leftovers from
        // the scatter before would shift the indexes Picks returns.
        nodes_.clear();
    }
    void TearDown() override { ResetHost(); }

    // A scatter of `count` copies over three sphere nodes; `weights` empty:
    // added without weights.
    INode* Scatter(int32_t number, const std::vector<double>& weights, int32_t count) {
        ScatterDesc desc{};
        desc.number = number;
        desc.count = count;
        desc.seed = 99;
        desc.width = 10;
        desc.length = 10;
        desc.rotationMax = 3;
        desc.scaleMin = 0.5f;
        desc.scaleMax = 2;
        INode* scatter = CreateScatter(desc);
        // A non-empty `weights` needs three entries, as weights[i] is read without a check.
        for (size_t i = 0; i < 3; ++i) {
            Object* ball = CreateProceduralObject({ProceduralShape::kSphere, 8, 1, 1, 1});
            INode* node = CreateNode({0, 0, L"ball", ball});
            nodes_.push_back(node);
            if (weights.empty()) {
                EXPECT_TRUE(AddScatterSource(scatter, node));
            } else {
                EXPECT_TRUE(AddWeightedScatterSource(scatter, node, weights[i]));
            }
        }
        return scatter;
    }

    // Which of the scene's source nodes each copy shows.
    std::vector<int> Picks(const std::vector<ScatterProxy>& copies) const {
        std::vector<int> picks;
        for (const ScatterProxy& copy : copies) {
            // Stays -1 for a copy whose node is not in nodes_.
            int which = -1;
            for (size_t i = 0; i < nodes_.size(); ++i) {
                if (nodes_[i] == copy.sourceNode) which = static_cast<int>(i);
            }
            picks.push_back(which);
        }
        return picks;
    }

    std::vector<ScatterProxy> Copies() {
        // Calculate first: the array and its count are read from that result. The returned vector
        // holds its own copy, so a test can keep it past ResetHost.
        plugin_.calculateScatterProxy(0);
        const ScatterProxy* copies = plugin_.getScatterProxy();
        return {copies, copies + plugin_.getScatterProxyCount()};
    }

    StandinPluginApi plugin_{};
    std::vector<INode*> nodes_;
};

TEST_F(Weights, WeightOneCopiesAreBitIdenticalToUnweighted) {
    Scatter(1, {}, 500);
    const std::vector<ScatterProxy> unweighted = Copies();
    // Taken before the reset, since the second scatter has nodes of its own and pointers could not
    // be compared between the two.
    const std::vector<int> unweightedPicks = Picks(unweighted);
    ResetHost();
    SetUp();
    Scatter(1, {1, 1, 1}, 500);
    // With all weights at 1 there are no sums at all, not sums of 1, 2 and 3.
    EXPECT_EQ(ScatterWeightSums(0), nullptr);
    const std::vector<ScatterProxy> weighted = Copies();
    ASSERT_EQ(weighted.size(), unweighted.size());
    EXPECT_EQ(Picks(weighted), unweightedPicks);
    for (size_t i = 0; i < weighted.size(); ++i) {
        ASSERT_EQ(std::memcmp(weighted[i].transform, unweighted[i].transform,
                              sizeof weighted[i].transform),
                  0)
            << i;
    }
}

TEST_F(Weights, CopiesFollowTheWeights) {
    Scatter(1, {1, 2, 7}, 20000);
    const std::vector<ScatterProxy> copies = Copies();
    ASSERT_EQ(copies.size(), 20000u);
    std::map<INode*, int> counts;
    for (const ScatterProxy& copy : copies) ++counts[copy.sourceNode];
    // Each weight over the total of 10. The 0.7 share spreads most: sqrt(0.7 * 0.3 / 20000) is
    // about 0.0032, three times that 0.0097.
    const double expected[3] = {0.1, 0.2, 0.7};
    for (size_t i = 0; i < 3; ++i) {
        // Three standard deviations of a binomial count at most ~0.01.
        EXPECT_NEAR(counts[nodes_[i]] / 20000.0, expected[i], 0.01) << "source " << i;
    }
    // Positions, rotations and scales use the same draws as before: only the
    // pick of the source differs from an unweighted scatter of the seed.
    ResetHost();
    // From here on only the transforms in `copies` are used; its node pointers belong to the host
    // state before the reset.
    SetUp();
    Scatter(1, {}, 20000);
    const std::vector<ScatterProxy> unweighted = Copies();
    for (size_t i = 0; i < copies.size(); ++i) {
        ASSERT_EQ(
            std::memcmp(copies[i].transform, unweighted[i].transform, sizeof copies[i].transform),
            0)
            << i;
    }
}

TEST_F(Weights, WeightMustBeFiniteAndAboveZero) {
    ScatterDesc desc{};
    desc.number = 1;
    desc.width = desc.length = 1;
    INode* scatter = CreateScatter(desc);
    INode* node = CreateNode({0, 0, L"n", nullptr});
    for (double weight : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(AddWeightedScatterSource(scatter, node, weight)) << weight;
        EXPECT_STREQ(LastHostError(), "a source weight must be finite and above 0");
    }
    // A refused weight must not leave a source behind.
    EXPECT_EQ(ScatterAt(0)->numSources, 0);
    EXPECT_TRUE(AddWeightedScatterSource(scatter, node, 0.25));
    // A single weight other than 1 is enough for sums to exist, and they hold the weight as given:
    // 0.25, not scaled to 1.
    ASSERT_NE(ScatterWeightSums(0), nullptr);
    EXPECT_EQ(ScatterWeightSums(0)[0], 0.25);
}

}  // namespace
}  // namespace fernfall::standin
