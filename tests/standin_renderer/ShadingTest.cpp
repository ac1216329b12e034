// The shading side: calling shader calls, evaluating connected parameters,
// queries, the sample shaders, and all of it from many threads at once.
#include <cstring>
#include <thread>
#include <vector>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

// What the probing shader saw on its last call (one thread only).
struct Seen {
    // The record the probe found as the current shader while it ran. Tests compare it with the
    // record of the call they expected to run.
    miFunction* shader;
    void* parameters;
    // Starts again from zero in SetUp, so zero means no probe has run in this test.
    int calls;
};
// Plain global with no lock, which is why the many-thread test shades with Evaluating over a
// constant colour and not with Probe.
Seen gSeen;

// Writes the first float of its block as grey and records what it saw.
miBoolean Probe(void* result, miState* state, void* parameters) {
    // The right side is built before the assignment, so the old count is read and raised before
    // the struct is overwritten.
    gSeen = Seen{state->shader, parameters, gSeen.calls + 1};
    float grey;
    // Reads four bytes whatever the block's size, so a call on Probe needs a block of at least
    // four bytes.
    std::memcpy(&grey, parameters, 4);
    const miColor c{grey, grey, grey, 1.0f};
    std::memcpy(result, &c, sizeof c);
    return miTRUE;
}

// Gives each test a fresh state whose current shader is a marker. Tests that evaluate fields
// directly first put a real record in its place, because mi_phen_eval judges a field against the
// block of state->shader.
class ShadingTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        gSeen = Seen{};
        state_ = miState{};
        // A shader call that failed to put the caller's shader back would leave something other
        // than this marker behind.
        state_.shader = sentinel_;
    }

    // The grey goes into the first four bytes and the rest stays zero. A size below 4 would make
    // the copy run past the block.
    static miTag ProbeShader(float grey, size_t size = 4) {
        std::vector<unsigned char> block(size, 0);
        std::memcpy(block.data(), &grey, 4);
        return CreateShaderCall(&Probe, block.data(), block.size());
    }

    // The cast is unchecked, so pass only tags of shader calls. The pointer leads to the stored
    // record itself, so later changes to the call show through it.
    static miFunction* Record(miTag tag) { return static_cast<miFunction*>(mi_db_access(tag)); }
    // Does no range check. The test for refused fields relies on that to form addresses outside a
    // block.
    static char* Field(miTag tag, size_t offset) { return Record(tag)->parameters + offset; }

    miState state_{};
    // A non-null, properly aligned address with no record behind it: with an alignment of 8 it is
    // 8000. It may be compared but must not be dereferenced.
    miFunction* sentinel_ = reinterpret_cast<miFunction*>(alignof(miFunction) * 1000);
};

TEST_F(ShadingTest, ShaderCallRecordHoldsBlockAndConnectionsAtTheGhostOffset) {
    const float values[5] = {1, 2, 3, 4, 5};
    const miTag tag = CreateShaderCall(&Probe, values, sizeof values);
    // Fetched once and kept, so the checks after ConnectParameter and the setters also prove that
    // those change this record in place.
    miFunction* f = Record(tag);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->parameter_size, 20);
    EXPECT_EQ(f->has_connections, 0);
    // The connection word of a field lies ghost_offs bytes after the field. The distance must be a
    // multiple of 4 to keep words aligned, and at least the block size so that no word overlaps a
    // value. With a distance of 20, the word for field 8 would be at byte 28.
    EXPECT_EQ(f->ghost_offs % 4, 0);
    EXPECT_GE(f->ghost_offs, 20);
    EXPECT_EQ(std::memcmp(f->parameters, values, sizeof values), 0);
    for (size_t offset = 0; offset < 20; offset += 4) {
        uint32_t word;
        std::memcpy(&word, f->parameters + offset + f->ghost_offs, 4);
        EXPECT_EQ(word, 0u);
    }
    const miTag source = CreateConstantColorShader({1, 0, 0, 1});
    ASSERT_TRUE(ConnectParameter(tag, 8, source));
    EXPECT_EQ(f->has_connections, 1);
    uint32_t word;
    std::memcpy(&word, f->parameters + 8 + f->ghost_offs, 4);
    EXPECT_EQ(word, source);
    // The raw setter stores a word without asking that it name a shader call, which lets other
    // tests plant bad connections.
    ASSERT_TRUE(SetConnectionWord(tag, 16, 0xFFFFFFFEu));
    std::memcpy(&word, f->parameters + 16 + f->ghost_offs, 4);
    EXPECT_EQ(word, 0xFFFFFFFEu);
    // The flag keeps the number it is given and is not folded to 0 or 1.
    ASSERT_TRUE(SetConnectionFlag(tag, 7));
    EXPECT_EQ(f->has_connections, 7);
    // Words are 4-byte fields inside the block, sources are shader calls.
    EXPECT_FALSE(ConnectParameter(tag, 20, source));
    // Offset 20 above is the first byte past the block, whose last field starts at 16. Offset 6 is
    // inside but not on a 4-byte boundary. These helpers answer false without recording a
    // violation, as the last check shows.
    EXPECT_FALSE(ConnectParameter(tag, 6, source));
    EXPECT_FALSE(ConnectParameter(tag, 0, CreateMaterial(nullptr)));
    EXPECT_FALSE(SetConnectionWord(tag, 17, 1));
    EXPECT_FALSE(SetConnectionFlag(CreateMaterial(nullptr), 1));
    ExpectNoViolation();
}

TEST_F(ShadingTest, CallShaderRunsWithTheCallsBlockAndRestoresState) {
    const miTag tag = ProbeShader(0.25f);
    // The nines match nothing the probe writes, so a result left untouched would show.
    miColor result{9, 9, 9, 9};
    EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, tag));
    EXPECT_EQ(gSeen.shader, Record(tag));
    // The shader gets the address of the block inside the record, not a copy. Evaluating depends
    // on this when it passes its own parameters to mi_phen_eval.
    EXPECT_EQ(gSeen.parameters, Record(tag)->parameters);
    EXPECT_EQ(state_.shader, sentinel_);
    EXPECT_EQ(result.r, 0.25f);
    EXPECT_EQ(result.a, 1.0f);
    EXPECT_EQ(ShaderInvocationCount(tag), 1u);
    // The called shader's answer comes back as it is.
    EXPECT_FALSE(mi_call_shader(&result, miSHADER_TEXTURE, &state_,
                                CreateShaderCall(FailingShader(), nullptr, 0)));
    // Still the probe's grey from the first call, since the failing shader writes nothing.
    EXPECT_EQ(result.r, 0.25f);
    ExpectNoViolation();
}

class CallShaderKindTest : public ShadingTest, public ::testing::WithParamInterface<int> {};

TEST_P(CallShaderKindTest, OnlyTextureKindIsCalled) {
    const miTag tag = ProbeShader(0.5f);
    miColor result{9, 9, 9, 9};
    EXPECT_FALSE(mi_call_shader(&result, GetParam(), &state_, tag));
    ExpectSingleViolation("mi_call_shader", GetParam());
    // Together with the untouched nines, this shows that the refusal comes before the shader runs,
    // not after.
    EXPECT_EQ(gSeen.calls, 0);
    EXPECT_EQ(result.r, 9.0f);
}

// miSHADER_TEXTURE must stay out of this list, because the test expects every value in it to be
// refused.
INSTANTIATE_TEST_SUITE_P(Kinds, CallShaderKindTest, ::testing::Values(-1, 0, 1, 5, 7, 12));

TEST_F(ShadingTest, CallShaderRefusesWhatIsNotAShaderCall) {
    miParameter* none = nullptr;
    // The declaration is opened and closed before the call that uses the same name, and each use
    // gets its own duplicate of the string.
    miFunction_decl* d = mi_api_funcdecl_begin(none, mi_mem_int_strdup("t", 1, "plain"), none);
    ASSERT_NE(d, nullptr);
    mi_api_funcdecl_end();
    mi_api_function_call(mi_mem_int_strdup("t", 1, "plain"));
    const miTag apiCall = mi_api_function_call_end(0);  // no code behind it
    const miTag tags[] = {0, 999, CreateMaterial(nullptr), apiCall};
    miColor result{};
    for (miTag tag : tags) {
        // Violations add up over the loop, so each round measures from its own starting count.
        const size_t before = ViolationCount();
        EXPECT_FALSE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, tag));
        // An ASSERT, because the next line reads the entry at that index and it must exist.
        ASSERT_EQ(ViolationCount(), before + 1);
        EXPECT_EQ(ViolationAt(before).index, static_cast<long long>(tag));
    }
}

TEST_F(ShadingTest, PhenEvalRunsTheConnectedCallIntoAThreadSlot) {
    // Sixteen bytes give fields at 0, 4, 8 and 12. This call is never run: it only serves as the
    // current shader whose fields are evaluated.
    const miTag outer = ProbeShader(0.0f, 16);
    const miTag red = CreateConstantColorShader({1, 0, 0, 1});
    const miTag blue = CreateConstantColorShader({0, 0, 1, 0.5f});
    ASSERT_TRUE(ConnectParameter(outer, 4, red));
    ASSERT_TRUE(ConnectParameter(outer, 8, blue));
    state_.shader = Record(outer);

    auto* first = static_cast<miColor*>(mi_phen_eval(&state_, Field(outer, 4)));
    auto* second = static_cast<miColor*>(mi_phen_eval(&state_, Field(outer, 8)));
    ExpectNoViolation();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Separate slots are what let a shader hold several evaluated values at once. With one shared
    // slot, the second evaluation would turn the first from red to blue.
    EXPECT_NE(static_cast<void*>(first), static_cast<void*>(second));
    EXPECT_NE(static_cast<void*>(first), Field(outer, 4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(first->r, 1.0f);  // both results still live
    EXPECT_EQ(second->b, 1.0f);
    EXPECT_EQ(second->a, 0.5f);
    EXPECT_EQ(state_.shader, Record(outer));
    EXPECT_EQ(ShaderInvocationCount(red), 1u);
    // Evaluating a field runs the call connected to it, not the call that owns the field.
    EXPECT_EQ(ShaderInvocationCount(outer), 0u);
}

// Evaluates its own field 0 from inside a call, as a texture shader does.
miBoolean Evaluating(void* result, miState* state, void* parameters) {
    // Kept for the comparison at the end, so the shader's own answer tells whether the nested
    // evaluation put the current shader back.
    const miFunction* before = state->shader;
    auto* value = static_cast<miColor*>(mi_phen_eval(state, parameters));
    std::memcpy(result, value, sizeof(miColor));
    return state->shader == before ? miTRUE : miFALSE;
}

TEST_F(ShadingTest, PhenEvalInsideACallSeesTheInnerShaderAndRestoresTheOuter) {
    const miTag inner = ProbeShader(0.75f);
    const unsigned char block[16] = {};
    const miTag outer = CreateShaderCall(&Evaluating, block, sizeof block);
    ASSERT_TRUE(ConnectParameter(outer, 0, inner));
    miColor result{};
    EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, outer));
    EXPECT_EQ(gSeen.shader, Record(inner));  // the inner call ran as the current shader
    // The grey passes through two steps: Probe writes it into the slot, then Evaluating copies it
    // from the slot into the result.
    EXPECT_EQ(result.g, 0.75f);
    EXPECT_EQ(state_.shader, sentinel_);
    ExpectNoViolation();
}

TEST_F(ShadingTest, PhenEvalSlotStartsZeroed) {
    const miTag outer = ProbeShader(0.0f, 8);
    ASSERT_TRUE(ConnectParameter(outer, 0, CreateConstantColorShader({1, 1, 1, 1})));
    ASSERT_TRUE(ConnectParameter(outer, 4, CreateShaderCall(SilentShader(), nullptr, 0)));
    state_.shader = Record(outer);
    // Fill slots with white; once a shader call has returned they are handed
    // out again, the first of them to the silent shader.
    for (int i = 0; i < 64; ++i) mi_phen_eval(&state_, Field(outer, 0));
    miColor ignored;
    // The call that makes the slots available again runs on a different state, so their reuse must
    // not depend on state_.
    miState other{};
    ASSERT_TRUE(mi_call_shader(&ignored, miSHADER_TEXTURE, &other,
                               CreateConstantColorShader({0, 0, 0, 0})));
    // The silent shader writes nothing, so any non-zero byte here would be left over from the
    // white values. The check covers 64 bytes although the colour takes only 16, so a slot has to
    // be at least that large and cleared throughout.
    const auto* silent = static_cast<const unsigned char*>(mi_phen_eval(&state_, Field(outer, 4)));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(silent[i], 0) << i;
    ExpectNoViolation();
}

// Evaluates fields 0..n-1 of its block (n in the block's last word), holds
// every value, then checks each still reads as field i's grey i: writes the
// number of values that did not, as red.
constexpr int kHeldFields = 40;
// The values are compared only after the last evaluation, so a slot overwritten at any point in
// between is noticed.
miBoolean Holding(void* result, miState* state, void* parameters) {
    auto* fields = static_cast<char*>(parameters);
    int32_t count;
    // The count sits just after the forty 4-byte fields, at byte 160.
    std::memcpy(&count, fields + 4 * kHeldFields, sizeof count);
    const miColor* held[kHeldFields];
    for (int i = 0; i < count; ++i) {
        // The index wraps so that the count may exceed the number of fields. The 4097th evaluation
        // has i = 4096 and uses field 16, so if it lands in the first slot, held[0] reads 16 where
        // 0 is expected.
        const void* value = mi_phen_eval(state, fields + 4 * (i % kHeldFields));
        if (i < kHeldFields) held[i] = static_cast<const miColor*>(value);
    }
    float lost = 0;
    // Both bounds are needed: a count below 40 leaves the end of held unset, and one above 40
    // would run past it.
    for (int i = 0; i < count && i < kHeldFields; ++i) lost += held[i]->r != float(i) ? 1 : 0;
    const miColor c{lost, 0, 0, 1};
    std::memcpy(result, &c, sizeof c);
    return miTRUE;
}

TEST_F(ShadingTest, PhenEvalValuesLastTheWholeCall) {
    struct Case {
        int32_t evaluations;
        size_t violations;
    };
    // Forty values held at once are all intact; past 4096 within one call the
    // slots come round again, which is a violation.
    const Case cases[] = {{kHeldFields, 0}, {4096, 0}, {4097, 1}};
    for (const Case& c : cases) {
        // Clears what the previous case recorded, so the violation counts below start from zero.
        // Tags from before it are not used again, and each case builds its calls anew.
        ResetRenderer();
        unsigned char block[4 * kHeldFields + 4] = {};
        std::memcpy(block + 4 * kHeldFields, &c.evaluations, sizeof c.evaluations);
        const miTag holder = CreateShaderCall(&Holding, block, sizeof block);
        for (int i = 0; i < kHeldFields; ++i)
            ASSERT_TRUE(ConnectParameter(holder, 4 * size_t(i), ProbeShader(float(i))));
        // With 4097 evaluations, the first round ends at one violation and the second at two. If
        // slots carried over between calls, the 4096 case would fail in its second round.
        for (int round = 0; round < 2; ++round) {
            miColor result{-1, -1, -1, -1};
            EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, holder));
            // Come round again, the first slot holds another value.
            EXPECT_EQ(result.r > 0.0f, c.violations != 0) << c.evaluations;
            // Each call starts its slots afresh: the second is no nearer the end.
            EXPECT_EQ(ViolationCount(), c.violations * size_t(round + 1)) << c.evaluations;
        }
    }
}

// Evaluates field 0 as often as word 1 says, holding every value, then
// writes as red how many of them no longer read 0.
miBoolean Repeating(void* result, miState* state, void* parameters) {
    auto* fields = static_cast<char*>(parameters);
    int32_t count;
    std::memcpy(&count, fields + 4, sizeof count);
    // Every pointer is kept, with no upper bound, so values from before each nested call are
    // checked after all of them have run.
    std::vector<const miColor*> held;
    for (int i = 0; i < count; ++i)
        held.push_back(static_cast<const miColor*>(mi_phen_eval(state, fields)));
    float lost = 0;
    for (const miColor* value : held) lost += value->r != 0.0f ? 1 : 0;
    const miColor c{lost, 0, 0, 1};
    std::memcpy(result, &c, sizeof c);
    return miTRUE;
}

// A tree whose calls evaluate 40 x 201 values in all, no more than 240 on
// one path from its root: the values of a nested call are handed out again
// once it returns, and never those its caller still holds (each of which
// reads 0, what the nested call answers, and would read a probe's grey if
// the nested calls' values went over it).
TEST_F(ShadingTest, PhenEvalValuesOfANestedCallAreFreedWhenItReturns) {
    unsigned char innerBlock[4 * kHeldFields + 4] = {};
    // Each evaluation by the outer call takes one slot and its nested call takes 200 more. Forty
    // of them make 40 x 201 = 8040, well past the 4096 slots one call may use, while at most 40 +
    // 200 are live together.
    const int32_t innerCount = 200;
    std::memcpy(innerBlock + 4 * kHeldFields, &innerCount, sizeof innerCount);
    const miTag inner = CreateShaderCall(&Holding, innerBlock, sizeof innerBlock);
    for (int i = 0; i < kHeldFields; ++i)
        ASSERT_TRUE(ConnectParameter(inner, 4 * size_t(i), ProbeShader(float(i))));
    // Word 0 is the field that gets connected, and word 1 is the count that Repeating reads.
    const int32_t outerBlock[2] = {0, 40};
    const miTag outer = CreateShaderCall(&Repeating, outerBlock, sizeof outerBlock);
    ASSERT_TRUE(ConnectParameter(outer, 0, inner));
    miColor result{-1, -1, -1, -1};
    EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, outer));
    // Covers both levels: an inner call that lost a value would answer more than 0, and the outer
    // call would count that as lost too.
    EXPECT_EQ(result.r, 0.0f);
    ExpectNoViolation();
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores.
struct UnconnectedCase {
    const char* name;
    uint32_t word;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it, failures would print the raw bytes.
void PrintTo(const UnconnectedCase& c, std::ostream* os) { *os << c.name; }

class PhenEvalUnconnectedTest : public ShadingTest,
                                public ::testing::WithParamInterface<UnconnectedCase> {};

TEST_P(PhenEvalUnconnectedTest, AnswersTheFieldItself) {
    const miTag outer = ProbeShader(0.0f, 8);
    // Must directly follow the creation of outer: the Material case holds the fixed word 2, which
    // is this material's tag when outer has tag 1.
    CreateMaterial(nullptr);  // tag outer + 1
    ASSERT_TRUE(SetConnectionWord(outer, 4, GetParam().word));
    // The flag claims a connection, so the word itself is the only thing wrong with the field.
    ASSERT_TRUE(SetConnectionFlag(outer, 1));
    state_.shader = Record(outer);
    // The fallback is the address passed in, so a caller still gets a readable value, namely the
    // field's own.
    EXPECT_EQ(mi_phen_eval(&state_, Field(outer, 4)), Field(outer, 4));
    ExpectSingleViolation("mi_phen_eval", GetParam().word);
    EXPECT_EQ(state_.shader, Record(outer));
}

INSTANTIATE_TEST_SUITE_P(Words, PhenEvalUnconnectedTest,
                         ::testing::Values(UnconnectedCase{"Zero", 0},
                                           UnconnectedCase{"MinusTwo", 0xFFFFFFFEu},
                                           UnconnectedCase{"MinusOne", 0xFFFFFFFFu},
                                           UnconnectedCase{"NoSuchTag", 4096},
                                           UnconnectedCase{"Material", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShadingTest, PhenEvalRefusesFieldsOutsideTheCurrentBlock) {
    const miTag outer = ProbeShader(0.0f, 8);
    const miTag other = ProbeShader(0.0f, 8);
    state_.shader = Record(outer);
    // In order: the first byte past the 8-byte block, an address inside it but between fields, a
    // field of another call, and four bytes before the block.
    char* outside[] = {Field(outer, 8), Field(outer, 2), Field(other, 0), Field(outer, 0) - 4};
    for (char* p : outside) EXPECT_EQ(mi_phen_eval(&state_, p), p);
    // A record on the stack that has no tag, so its parameters are refused even though the field
    // address belongs to the current shader.
    miFunction stranger{};
    state_.shader = &stranger;
    EXPECT_EQ(mi_phen_eval(&state_, stranger.parameters), stranger.parameters);
    state_.shader = nullptr;
    EXPECT_EQ(mi_phen_eval(&state_, Field(outer, 0)), Field(outer, 0));
    // Four from the list, one for the stray record and one for the null shader.
    EXPECT_EQ(ViolationCount(), 6u);
}

TEST_F(ShadingTest, QueriesAnswerInstanceUserData) {
    const unsigned char bytes[16] = {7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Two instances alike except that only this one gets data, so the difference in answers comes
    // from the attachment.
    const miTag instance = CreateCarrierInstance(0, 0, 0);
    const miTag bare = CreateCarrierInstance(0, 0, 0);
    const miTag data = AttachUserData(instance, bytes, sizeof bytes);
    state_.instance = instance;

    miTag answerTag = 0;
    EXPECT_TRUE(Query(miQ_INST_DATA, &state_, instance, &answerTag));
    EXPECT_EQ(answerTag, data);
    miInteger size = 0;
    EXPECT_TRUE(Query(miQ_DATA_PARAM_SIZE, &state_, data, &size));
    EXPECT_EQ(size, 16);
    void* address = nullptr;
    EXPECT_TRUE(Query(miQ_DATA_PARAM, &state_, data, &address));
    // The query hands out the stored data's own address, not a copy.
    EXPECT_EQ(address, mi_db_access(data));
    EXPECT_EQ(std::memcmp(address, bytes, 16), 0);

    // A value no query here would answer, so a failed query that still wrote its result would be
    // caught below.
    miTag untouched = 123;
    EXPECT_FALSE(Query(miQ_INST_DATA, &state_, bare, &untouched));  // no data: plain false
    EXPECT_FALSE(Query(miQ_INST_DATA, &state_, 0, &untouched));
    EXPECT_FALSE(Query(1, &state_, instance, &untouched));  // other codes
    EXPECT_EQ(untouched, 123u);
    ExpectNoViolation();
    // A tag of the wrong kind is a violation, unlike the missing data, zero tag and unhandled code
    // above, which just answer false.
    EXPECT_FALSE(Query(miQ_DATA_PARAM, &state_, instance, &address));  // not user data
    EXPECT_FALSE(Query(miQ_INST_DATA, &state_, data, &untouched));     // not an instance
    EXPECT_EQ(ViolationCount(), 2u);

    // Refused queries count as well: instance, bare, 0 and data make four.
    EXPECT_EQ(QueryCount(miQ_INST_DATA), 4u);
    EXPECT_EQ(QueryCount(miQ_DATA_PARAM_SIZE), 1u);
    EXPECT_EQ(QueryCount(miQ_DATA_PARAM), 2u);
    // The query with code 1 is counted under -1. The total is then 4 + 1 + 2 + 1 = 8.
    EXPECT_EQ(QueryCount(-1), 1u);
    EXPECT_EQ(CallCount("mi_vquery"), 8u);
}

TEST_F(ShadingTest, EmptyUserDataHasSizeZero) {
    const miTag instance = CreateCarrierInstance(0, 0, 0);
    const miTag data = AttachUserData(instance, nullptr, 0);
    // Empty data still gets a tag of its own, so it differs from an instance with no data, and its
    // size query succeeds.
    ASSERT_NE(data, 0u);
    miInteger size = -1;
    EXPECT_TRUE(Query(miQ_DATA_PARAM_SIZE, &state_, data, &size));
    EXPECT_EQ(size, 0);
}

// Where odd is true the second colour is expected, which is black here, so red reads 0.
struct CheckerCase {
    float u, v;
    bool odd;
};

class CheckerShaderTest : public ShadingTest, public ::testing::WithParamInterface<CheckerCase> {};

TEST_P(CheckerShaderTest, PicksTheSquareOfTheFirstTextureSpace) {
    const miTag tag = CreateCheckerShader({{1, 1, 1, 1}, {0, 0, 0, 1}, 2.0f});
    miVector uv{GetParam().u, GetParam().v, 0};
    // Points at a local, which is enough because the call finishes before the test returns.
    state_.tex_list = &uv;
    miColor result{};
    EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, tag));
    EXPECT_EQ(result.r, GetParam().odd ? 0.0f : 1.0f);
}

// The expected squares follow from scaling by 2, rounding down and adding. For 0.6 and 0.1 that is
// 1 + 0, odd. For -0.1 and 0.1 it is -1 + 0, also odd, whereas rounding toward zero would give 0
// and the wrong colour.
INSTANTIATE_TEST_SUITE_P(Squares, CheckerShaderTest,
                         ::testing::Values(CheckerCase{0.1f, 0.1f, false},
                                           CheckerCase{0.6f, 0.1f, true},
                                           CheckerCase{0.6f, 0.6f, false},
                                           CheckerCase{-0.1f, 0.1f, true},
                                           CheckerCase{1.2f, 0.3f, false}));

// SetUp leaves tex_list null, so the shader has to cope with that and answer its first colour.
TEST_F(ShadingTest, CheckerWithoutTextureSpaceGivesEven) {
    const miTag tag = CreateCheckerShader({{0.5f, 0.5f, 0.5f, 1}, {0, 0, 0, 1}, 4.0f});
    miColor result{};
    EXPECT_TRUE(mi_call_shader(&result, miSHADER_TEXTURE, &state_, tag));
    EXPECT_EQ(result.g, 0.5f);
}

TEST_F(ShadingTest, SilentAndFailingShadersWriteNothing) {
    for (auto function : {SilentShader(), FailingShader()}) {
        miColor result{3, 3, 3, 3};
        const miBoolean answer = mi_call_shader(&result, miSHADER_TEXTURE, &state_,
                                                CreateShaderCall(function, nullptr, 0));
        // The two shaders differ only in their answer, so a caller can't tell from a true answer
        // that the result was written.
        EXPECT_EQ(answer, function == SilentShader() ? miTRUE : miFALSE);
        EXPECT_EQ(result.r, 3.0f);
        EXPECT_EQ(result.a, 3.0f);
    }
}

// Many rendering threads at once: every answer right, every call counted.
TEST_F(ShadingTest, ManyThreadsShadeAtOnce) {
    const miTag grey = CreateConstantColorShader({0.5f, 0.5f, 0.5f, 1});
    const unsigned char block[16] = {};
    const miTag outer = CreateShaderCall(&Evaluating, block, sizeof block);
    ASSERT_TRUE(ConnectParameter(outer, 0, grey));
    const miTag instance = CreateCarrierInstance(0, 0, 0);
    const int seed = 42;
    const miTag data = AttachUserData(instance, &seed, sizeof seed);

    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Sized before the threads start and never resized, and each thread touches only its own
    // element, so no lock is needed. The totals are checked after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            // Each thread has its own state, since a call changes the current shader in it while
            // running. It starts null, and that is what the check at the end of each round expects
            // back.
            miState state{};
            state.instance = instance;
            for (int i = 0; i < kRounds; ++i) {
                miColor c{};
                if (!mi_call_shader(&c, miSHADER_TEXTURE, &state, outer) || c.r != 0.5f) ++wrong[t];
                miTag tag = 0;
                void* address = nullptr;
                // The order matters: the first query supplies the tag for the second, and the
                // address is read only once that second query has succeeded.
                if (!Query(miQ_INST_DATA, &state, instance, &tag) || tag != data ||
                    !Query(miQ_DATA_PARAM, &state, tag, &address) ||
                    *static_cast<int*>(address) != 42)
                    ++wrong[t];
                if (state.shader != nullptr || mi_db_access(outer) == nullptr) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    ExpectNoViolation();
    // 8 x 2000 = 16000 rounds. Each makes one shader call, one evaluation and two queries, so
    // 32000 queries in all. The grey shader's runs come through mi_phen_eval and do not add to the
    // mi_call_shader count.
    const uint64_t total = uint64_t{kThreads} * kRounds;
    EXPECT_EQ(CallCount("mi_call_shader"), total);
    EXPECT_EQ(CallCount("mi_phen_eval"), total);
    EXPECT_EQ(CallCount("mi_vquery"), 2 * total);
    EXPECT_EQ(ShaderInvocationCount(grey), total);
    EXPECT_EQ(ShaderInvocationCount(outer), total);
}

}  // namespace
}  // namespace fernfall::standin::testing
