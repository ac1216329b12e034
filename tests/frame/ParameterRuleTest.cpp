// The parameter evaluation rule: which fields are read in place and which go
// through the renderer's mi_phen_eval.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/ParameterRule.h"

namespace fernfall {
namespace {

// A shader record followed by a one-field block and, at the ghost offset,
// the field's connection word.
struct RecordWithBlock {
    miFunction record;
    int32_t field;
    int32_t padding[3];
    int32_t connection;
};

constexpr int32_t kGhostOffset =
    static_cast<int32_t>(offsetof(RecordWithBlock, connection) - offsetof(RecordWithBlock, field));

struct RuleCase {
    uint8_t flag;
    int32_t word;
    bool connected;
};

class ParameterRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ParameterRule, DecidesFromTheFlagAndTheConnectionWord) {
    const RuleCase& c = GetParam();
    RecordWithBlock block{};
    block.record.has_connections = c.flag;
    block.record.ghost_offs = kGhostOffset;
    block.connection = c.word;
    miState state{};
    state.shader = &block.record;
    EXPECT_EQ(ParameterIsConnected(&state, &block.field), c.connected)
        << "flag " << int(c.flag) << " word " << c.word;
}

INSTANTIATE_TEST_SUITE_P(Table, ParameterRule,
                         ::testing::Values(
                             // Without the flag nothing at p + o is looked at.
                             RuleCase{0, 5, false}, RuleCase{0, -1, false}, RuleCase{2, 1, false},
                             RuleCase{255, 7, false},
                             // With the flag, 0 and -2 are the unconnected words.
                             RuleCase{1, 0, false}, RuleCase{1, -2, false}, RuleCase{1, -1, true},
                             RuleCase{1, 1, true}, RuleCase{1, 2, true}, RuleCase{1, -3, true},
                             RuleCase{1, INT32_MIN, true}, RuleCase{1, INT32_MAX, true}));

TEST(ParameterRuleRead, UnconnectedFieldIsReadInPlace) {
    RecordWithBlock block{};
    block.record.has_connections = 1;
    block.record.ghost_offs = kGhostOffset;
    block.field = 42;
    block.connection = -2;
    miState state{};
    state.shader = &block.record;
    EXPECT_EQ(EvalParameter(&state, &block.field), &block.field);
    EXPECT_EQ(EvalValue(&state, &block.field), 42);
}

}  // namespace
}  // namespace fernfall
