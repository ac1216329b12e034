// Function declarations, calls, registered shader names and assigned functions.
#include <cstring>
#include <functional>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using FunctionTest = RendererTest;

// Takes functions through their whole life: a parameter list becomes a declaration, a call opened
// by the declaration's name collects name and value pairs and ends in a function tag, and that tag
// is registered under a shader name from which further functions are assigned. Strings go in as
// fresh renderer copies, because a call that takes a copy uses it up and handing it over again is
// recorded as a violation. The table of faults starts from such a valid state, breaks one rule,
// and checks which operation and index were recorded. A refused call leaves the state open, so a
// test can go on from it.
char* C(const char* text) { return mi_mem_int_strdup("ProxyTranslation", 88, text); }

// The binary-proxy declaration, made the way the library makes it.
miTag DeclareProxy(const char* name = "mip_binaryproxy") {
    // The first parameter serves as the list. The order in which the others are appended sets
    // their offsets in the block, so it must match what the round-trip test expects.
    miParameter* list = mi_api_parameter_decl(miTYPE_STRING, C("object_filename"), 0);
    miParameter* more[] = {
        mi_api_parameter_decl(miTYPE_BOOLEAN, C("write_geometry"), 0),
        mi_api_parameter_decl(miTYPE_GEOMETRY, C("geometry"), 0),
        mi_api_parameter_decl(miTYPE_SCALAR, C("meter_scale"), 0),
        mi_api_parameter_decl(miTYPE_INTEGER, C("flags"), 0),
    };
    for (miParameter* p : more) list = mi_api_parameter_append(list, p);
    miParameter* result = mi_api_parameter_decl(miTYPE_BOOLEAN, C("result"), 0);
    miFunction_decl* decl = mi_api_funcdecl_begin(result, C(name), list);
    // The renderer refuses a name it already knows; the helper passes that on as tag 0.
    if (decl == nullptr) return 0;
    // The record stays open for changes between begin and end, and this is where the version is
    // set; without it the declaration keeps version 0.
    decl->version = 4;
    return mi_api_funcdecl_end();
}

// A call of the proxy declaration with the library's four values.
miTag CallProxy(char* path, float meterScale) {
    // The value call takes a pointer to non-const, hence the casts where this is passed.
    const int zero = 0;
    if (!mi_api_function_call(C("mip_binaryproxy"))) return 0;
    // Values are matched by name and need not be complete: "geometry" is declared but given no
    // value here.
    mi_api_parameter_name(C("object_filename"));
    // A string is passed as the copy itself, whereas the numbers below are passed by address.
    mi_api_parameter_value(miTYPE_STRING, path, nullptr, nullptr);
    mi_api_parameter_name(C("write_geometry"));
    mi_api_parameter_value(miTYPE_BOOLEAN, const_cast<int*>(&zero), nullptr, nullptr);
    mi_api_parameter_name(C("meter_scale"));
    mi_api_parameter_value(miTYPE_SCALAR, &meterScale, nullptr, nullptr);
    mi_api_parameter_name(C("flags"));
    mi_api_parameter_value(miTYPE_INTEGER, const_cast<int*>(&zero), nullptr, nullptr);
    // Tag 0 means that no earlier function precedes this one.
    return mi_api_function_call_end(0);
}

TEST_F(FunctionTest, DeclarationCallAndAssignmentRoundTrip) {
    // Asking for an unknown name answers 0 and is no violation, as the check further down
    // confirms.
    EXPECT_EQ(mi_api_name_lookup(C("mip_binaryproxy")), 0u);
    const miTag decl = DeclareProxy();
    ASSERT_NE(decl, 0u);
    EXPECT_EQ(mi_api_name_lookup(C("mip_binaryproxy")), decl);

    // Kept in a variable so that its address can be compared with the stored text after the copy
    // was handed over.
    char* path = C("/scenes/tree.mib");
    const miTag function = CallProxy(path, 4.0f);
    ASSERT_NE(function, 0u);
    ASSERT_TRUE(mi_api_shader_add(C("/scenes/tree.mib"), function));
    EXPECT_EQ(mi_api_name_lookup(C("/scenes/tree.mib")), function);
    const miTag assigned = mi_api_function_assign(C("/scenes/tree.mib"));
    ASSERT_NE(assigned, 0u);
    // Assigning makes a new function; the registered one is only its source.
    EXPECT_NE(assigned, function);
    ExpectNoViolation();

    ASSERT_EQ(DeclarationCount(), 1u);
    const DeclarationInfo d = DeclarationAt(0);
    EXPECT_EQ(d.tag, decl);
    EXPECT_STREQ(d.name, "mip_binaryproxy");
    EXPECT_EQ(d.version, 4);
    EXPECT_EQ(d.hasResult, 1);
    EXPECT_STREQ(d.result.name, "result");
    EXPECT_EQ(d.result.type, miTYPE_BOOLEAN);
    // The listed record and the one reached through the tag are the same object, not two equal
    // ones.
    EXPECT_EQ(d.record, mi_db_access(decl));
    EXPECT_EQ(d.record->result_type, miTYPE_BOOLEAN);
    struct Expected {
        const char* name;
        miParam_type type;
        int32_t offset;
    };
    // Each of these types takes 4 bytes, so the offsets run in steps of 4 and the block ends at
    // 20.
    const Expected parameters[] = {{"object_filename", miTYPE_STRING, 0},
                                   {"write_geometry", miTYPE_BOOLEAN, 4},
                                   {"geometry", miTYPE_GEOMETRY, 8},
                                   {"meter_scale", miTYPE_SCALAR, 12},
                                   {"flags", miTYPE_INTEGER, 16}};
    ASSERT_EQ(d.parameterCount, 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(d.parameters[i].name, parameters[i].name);
        EXPECT_EQ(d.parameters[i].type, parameters[i].type);
        EXPECT_EQ(d.parameters[i].isArray, 0);
        EXPECT_EQ(d.parameters[i].offset, parameters[i].offset);
    }
    EXPECT_EQ(d.parameterSize, 20);

    ASSERT_EQ(FunctionCallCount(), 1u);
    const FunctionCallInfo call = FunctionCallAt(0);
    EXPECT_EQ(call.tag, function);
    EXPECT_STREQ(call.function, "mip_binaryproxy");
    EXPECT_EQ(call.declaration, decl);
    EXPECT_EQ(call.previous, 0u);
    // Four values for five parameters: with "geometry" left out, "meter_scale" is value 2 here
    // although it is parameter 3 of the declaration.
    ASSERT_EQ(call.valueCount, 4u);
    EXPECT_STREQ(call.values[0].name, "object_filename");
    EXPECT_EQ(call.values[0].type, miTYPE_STRING);
    // The renderer's own text: the handed copy is no longer the caller's.
    EXPECT_STREQ(call.values[0].text, "/scenes/tree.mib");
    EXPECT_NE(call.values[0].text, path);
    EXPECT_STREQ(call.values[2].name, "meter_scale");
    EXPECT_EQ(call.values[2].scalar, 4.0f);
    EXPECT_EQ(call.values[3].integer, 0);
    EXPECT_EQ(call.values[3].byteCount, 4u);
    // The function's own record: declaration and the laid-out block.
    EXPECT_EQ(call.record, mi_db_access(function));
    EXPECT_EQ(call.record->function_decl, decl);
    float scale = 0;
    // The parameter block begins 32 bytes into the record and "meter_scale" lies 12 bytes into the
    // block, so the float is read at byte 44.
    std::memcpy(&scale, reinterpret_cast<const char*>(call.record) + 32 + 12, 4);
    EXPECT_EQ(scale, 4.0f);

    ASSERT_EQ(ShaderNameCount(), 1u);
    EXPECT_STREQ(ShaderNameAt(0).name, "/scenes/tree.mib");
    EXPECT_EQ(ShaderNameAt(0).function, function);
    ASSERT_EQ(AssignedFunctionCount(), 1u);
    EXPECT_EQ(AssignedFunctionAt(0).function, assigned);
    EXPECT_EQ(AssignedFunctionAt(0).source, function);
    EXPECT_EQ(static_cast<miFunction*>(mi_db_access(assigned))->function_decl, decl);

    // No copy may be left over: each string made on the way has been taken by some call, and each
    // carries the line number 88 passed by C.
    for (size_t i = 0; i < StringCopyCount(); ++i) {
        EXPECT_EQ(StringCopyAt(i).consumed, 1) << StringCopyAt(i).text;
        EXPECT_EQ(StringCopyAt(i).line, 88);
    }
}

TEST_F(FunctionTest, SamePathRegisteredTwiceAssignsTheLatest) {
    ASSERT_NE(DeclareProxy(), 0u);
    const miTag first = CallProxy(C("same.mib"), 1.0f);
    ASSERT_TRUE(mi_api_shader_add(C("same.mib"), first));
    const miTag second = CallProxy(C("same.mib"), 2.0f);
    ASSERT_TRUE(mi_api_shader_add(C("same.mib"), second));
    const miTag assigned = mi_api_function_assign(C("same.mib"));
    ExpectNoViolation();
    EXPECT_NE(first, second);
    // The second registration is added beside the first instead of replacing it; assignment then
    // picks the newest.
    EXPECT_EQ(ShaderNameCount(), 2u);
    EXPECT_EQ(AssignedFunctionAt(0).source, second);
    EXPECT_EQ(AssignedFunctionAt(0).function, assigned);
}

// Under an empty name nothing can be registered or assigned where the
// renderer refuses it; other names are unaffected.
TEST_F(FunctionTest, EmptyNamesAreRefusedWhereTheRendererRefusesThem) {
    for (const bool refuse : {false, true}) {
        // The reset gives the second round a scene without the first round's declaration, which
        // would otherwise make DeclareProxy answer 0.
        ResetRenderer();
        RefuseEmptyElements(refuse);
        ASSERT_NE(DeclareProxy(), 0u);
        // An empty string as a parameter value is accepted in both rounds; the refusal concerns
        // names.
        const miTag function = CallProxy(C(""), 1.0f);
        ASSERT_NE(function, 0u);
        const miBoolean added = mi_api_shader_add(C(""), function);
        const miTag assigned = mi_api_function_assign(C(""));
        if (refuse) {
            EXPECT_FALSE(added);
            EXPECT_EQ(assigned, 0u);
            // One violation for each refused call, in the order of the calls, and nothing stored
            // by either.
            ASSERT_EQ(ViolationCount(), 2u);
            EXPECT_STREQ(ViolationAt(0).operation, "mi_api_shader_add");
            EXPECT_STREQ(ViolationAt(1).operation, "mi_api_function_assign");
            EXPECT_EQ(ShaderNameCount(), 0u);
            EXPECT_EQ(AssignedFunctionCount(), 0u);
        } else {
            EXPECT_TRUE(added);
            EXPECT_NE(assigned, 0u);
            ExpectNoViolation();
        }
        // The same function can still be registered under a proper name after its refusal under
        // the empty one.
        ASSERT_TRUE(mi_api_shader_add(C("tree.mib"), function)) << refuse;
        EXPECT_NE(mi_api_function_assign(C("tree.mib")), 0u) << refuse;
    }
}

TEST_F(FunctionTest, PreviousFunctionIsChained) {
    ASSERT_NE(DeclareProxy(), 0u);
    const miTag first = CallProxy(C("a"), 1.0f);
    // A call may end without any value given, as the value count of 0 below shows.
    ASSERT_TRUE(mi_api_function_call(C("mip_binaryproxy")));
    const miTag second = mi_api_function_call_end(first);
    ASSERT_NE(second, 0u);
    ExpectNoViolation();
    // The link is written into the earlier function's record, while the listing of the later one
    // names its predecessor.
    EXPECT_EQ(static_cast<miFunction*>(mi_db_access(first))->next_function, second);
    EXPECT_EQ(FunctionCallAt(1).previous, first);
    EXPECT_EQ(FunctionCallAt(1).valueCount, 0u);
}

TEST_F(FunctionTest, DeclarationWithoutResultOrParameters) {
    miFunction_decl* d = mi_api_funcdecl_begin(nullptr, C("bare"), nullptr);
    ASSERT_NE(d, nullptr);
    // Without a result parameter the type reads -1, which is none of the parameter types.
    EXPECT_EQ(d->result_type, -1);
    EXPECT_NE(mi_api_funcdecl_end(), 0u);
    ExpectNoViolation();
    EXPECT_EQ(DeclarationAt(0).hasResult, 0);
    EXPECT_EQ(DeclarationAt(0).parameterCount, 0u);
    EXPECT_EQ(DeclarationAt(0).version, 0);
}

TEST_F(FunctionTest, NameLookupTakesItsCopy) {
    char* name = C("anything");
    EXPECT_EQ(mi_api_name_lookup(name), 0u);
    // The first lookup used the copy up although it found nothing. The violation's index, 0, is
    // that of the copy, the first one made in this test.
    EXPECT_EQ(mi_api_name_lookup(name), 0u);
    ExpectSingleViolation("mi_api_name_lookup", 0);
    // Equal text is not enough: an array on the stack was never made by the renderer and is
    // refused as well.
    char local[] = "anything";
    EXPECT_EQ(mi_api_name_lookup(local), 0u);
    EXPECT_EQ(ViolationCount(), 2u);
}

// Marks an expected index as "the copy made last before the check".
constexpr long long kLastCopy = -100;

// One broken rule: a valid lead-up, the call that breaks the rule, and the violation it must
// leave.
struct FunctionCase {
    const char* name;
    std::function<void()> before;
    std::function<bool()> fault;  // true when the call answered failure
    const char* operation;
    // What this counts depends on the fault: a string copy, a type code, a parameter's position, a
    // tag, or -1 where there is nothing to point at.
    long long index;
};
void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.name; }

class FunctionFaultTest : public RendererTest,
                          public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(FunctionFaultTest, IsRefusedAndRecorded) {
    const FunctionCase& c = GetParam();
    c.before();
    ASSERT_EQ(ViolationCount(), 0u) << "the lead-up itself broke a rule";
    EXPECT_TRUE(c.fault());
    // Worked out after the fault has run, because the fault itself makes the copy. For
    // "ParameterNameNotDeclared", DeclareProxy makes seven copies and the call an eighth, so
    // "colour" is the ninth, with index 8.
    const long long index =
        c.index == kLastCopy ? static_cast<long long>(StringCopyCount()) - 1 : c.index;
    ExpectSingleViolation(c.operation, index);
}

const int kZero = 0;
const float kOne = 1.0f;
// The case lambdas stand at namespace scope and cannot capture, so a lead-up hands its parameters
// to the fault through these two. The cases that read them set them first.
miParameter* gParameter = nullptr;
miParameter* gList = nullptr;
// Writable text which the renderer did not make, for the rule that string values must be its
// copies.
char gForeign[] = "/not/a/copy";

void OpenCall() {
    DeclareProxy();
    mi_api_function_call(C("mip_binaryproxy"));
}

// Index 4 below is the position of "flags" in the proxy declaration, and index 1 is the tag of the
// first element made after a reset.
const FunctionCase kFunctionCases[] = {
    {"ParameterNameNotDeclared", OpenCall, [] { return !mi_api_parameter_name(C("colour")); },
     "mi_api_parameter_name", kLastCopy},
    {"ParameterValueWrongTypeCode",
     [] {
         OpenCall();
         mi_api_parameter_name(C("flags"));
     },
     [] { return !mi_api_parameter_value(miTYPE_SCALAR, const_cast<float*>(&kOne), 0, 0); },
     "mi_api_parameter_value", miTYPE_SCALAR},
    {"ParameterValueWithoutName", OpenCall,
     [] { return !mi_api_parameter_value(miTYPE_INTEGER, const_cast<int*>(&kZero), 0, 0); },
     "mi_api_parameter_value", -1},
    {"ParameterNamedTwice",
     [] {
         OpenCall();
         mi_api_parameter_name(C("flags"));
         mi_api_parameter_value(miTYPE_INTEGER, const_cast<int*>(&kZero), nullptr, nullptr);
     },
     [] { return !mi_api_parameter_name(C("flags")); }, "mi_api_parameter_name", 4},
    {"NameAfterNameWithoutValue",
     [] {
         // The violation points at "flags", which still waits for its value, not at "meter_scale",
         // which would be 3.
         OpenCall();
         mi_api_parameter_name(C("flags"));
     },
     [] { return !mi_api_parameter_name(C("meter_scale")); }, "mi_api_parameter_name", 4},
    {"StringValueNotACopy",
     [] {
         OpenCall();
         mi_api_parameter_name(C("object_filename"));
     },
     [] { return !mi_api_parameter_value(miTYPE_STRING, gForeign, nullptr, nullptr); },
     "mi_api_parameter_value", -1},
    {"GeometryValueNotAnElement",
     [] {
         OpenCall();
         mi_api_parameter_name(C("geometry"));
     },
     [] {
         // Far above the tags handed out in this case, so it belongs to no element.
         miTag tag = 555;
         return !mi_api_parameter_value(miTYPE_GEOMETRY, &tag, nullptr, nullptr);
     },
     "mi_api_parameter_value", 555},
    {"CallEndWithNameAwaitingValue",
     [] {
         OpenCall();
         mi_api_parameter_name(C("flags"));
     },
     [] { return mi_api_function_call_end(0) == 0; }, "mi_api_function_call_end", 4},
    {"CallEndWithPreviousNotAFunction", OpenCall, [] { return mi_api_function_call_end(1) == 0; },
     "mi_api_function_call_end", 1},
    {"FunctionCallOfUnknownName", [] {}, [] { return !mi_api_function_call(C("mip_nothing")); },
     "mi_api_function_call", kLastCopy},
    {"FunctionCallInsideDeclaration",
     [] {
         // The declaration left open here is what blocks the call; the called function itself is
         // known.
         DeclareProxy();
         mi_api_funcdecl_begin(nullptr, C("open"), nullptr);
     },
     [] { return !mi_api_function_call(C("mip_binaryproxy")); }, "mi_api_function_call", -1},
    {"FunctionAssignOfUnknownName", [] {},
     [] { return mi_api_function_assign(C("nowhere.mib")) == 0; }, "mi_api_function_assign",
     kLastCopy},
    {"DeclarationOfKnownName", [] { DeclareProxy(); },
     [] { return mi_api_funcdecl_begin(nullptr, C("mip_binaryproxy"), nullptr) == nullptr; },
     "mi_api_funcdecl_begin", kLastCopy},
    {"DeclarationEndWithoutBegin", [] {}, [] { return mi_api_funcdecl_end() == 0; },
     "mi_api_funcdecl_end", -1},
    {"ParameterOfUnknownType", [] {},
     [] { return mi_api_parameter_decl(99, C("odd"), 0) == nullptr; }, "mi_api_parameter_decl", 99},
    {"ParameterAppendedTwice",
     [] {
         // The lead-up already appends the parameter once, so the fault offers one that is in a
         // list.
         gList = mi_api_parameter_decl(miTYPE_INTEGER, C("a"), 0);
         gParameter = mi_api_parameter_decl(miTYPE_INTEGER, C("b"), 0);
         mi_api_parameter_append(gList, gParameter);
     },
     [] { return mi_api_parameter_append(gList, gParameter) == nullptr; },
     "mi_api_parameter_append", -1},
    {"ParameterNameTwiceInList",
     [] {
         gList = mi_api_parameter_decl(miTYPE_INTEGER, C("a"), 0);
         gParameter = mi_api_parameter_decl(miTYPE_SCALAR, C("a"), 0);
     },
     [] { return mi_api_parameter_append(gList, gParameter) == nullptr; },
     "mi_api_parameter_append", 0},
    {"ParameterNotMadeHere", [] {},
     [] {
         // Zeroed and aligned storage that can be read as a parameter without harm; static, so it
         // outlives the call.
         alignas(16) static unsigned char fake[64] = {};
         return mi_api_parameter_append(nullptr, reinterpret_cast<miParameter*>(fake)) == nullptr;
     },
     "mi_api_parameter_append", -1},
    {"ArrayValue",
     [] {
         // Naming an array parameter is accepted; the plain scalar given for it is what gets
         // refused, at parameter position 0.
         miParameter* p = mi_api_parameter_decl(miTYPE_SCALAR, C("weights"), 1);
         mi_api_funcdecl_begin(nullptr, C("arrays"), p);
         mi_api_funcdecl_end();
         mi_api_function_call(C("arrays"));
         mi_api_parameter_name(C("weights"));
     },
     [] { return !mi_api_parameter_value(miTYPE_SCALAR, const_cast<float*>(&kOne), 0, 0); },
     "mi_api_parameter_value", 0},
    {"ShaderAddOfNonFunction", [] {},
     [] { return !mi_api_shader_add(C("x"), CreateMaterial(nullptr)); }, "mi_api_shader_add", 1},
    {"ShaderAddUnderDeclarationName",
     [] {
         // The function is a proper one, so the name, already held by the declaration, is the one
         // thing wrong.
         DeclareProxy();
         CallProxy(C("p"), 1.0f);
     },
     [] { return !mi_api_shader_add(C("mip_binaryproxy"), FunctionCallAt(0).tag); },
     "mi_api_shader_add", kLastCopy},
};

INSTANTIATE_TEST_SUITE_P(Rules, FunctionFaultTest, ::testing::ValuesIn(kFunctionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FunctionTest, RefusedValueLeavesTheNameAwaitingItsValue) {
    OpenCall();
    ASSERT_TRUE(mi_api_parameter_name(C("flags")));
    const int two = 2;
    // The type code disagrees with the declared integer, so nothing is stored and "flags" stays
    // open for the next value.
    EXPECT_FALSE(mi_api_parameter_value(miTYPE_SCALAR, const_cast<int*>(&two), 0, 0));
    ASSERT_TRUE(mi_api_parameter_value(miTYPE_INTEGER, const_cast<int*>(&two), 0, 0));
    const miTag f = mi_api_function_call_end(0);
    ASSERT_NE(f, 0u);
    // The refused attempt leaves no trace among the values, just the single violation counted
    // below.
    ASSERT_EQ(FunctionCallAt(0).valueCount, 1u);
    EXPECT_EQ(FunctionCallAt(0).values[0].integer, 2);
    EXPECT_EQ(ViolationCount(), 1u);
}

}  // namespace
}  // namespace fernfall::standin::testing
