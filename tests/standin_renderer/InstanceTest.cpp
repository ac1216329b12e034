// Instances, result groups and the failures tests can inject into them.
#include <functional>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using InstanceTest = RendererTest;

// A finished empty object to serve as an item.
miTag EmptyObject() {
    mi_api_object_begin(nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    mi_api_object_group_end();
    return mi_api_object_end();
}

miTag MakeInstance(const char* name, miTag item) {
    if (mi_api_instance_begin(mi_mem_int_strdup("MentalShader", 411, name)) == nullptr) return 0;
    return mi_api_instance_end(nullptr, item, 0);
}

TEST_F(InstanceTest, BeginGivesIdentityRecordAndEndStoresIt) {
    const miTag object = EmptyObject();
    char* name = mi_mem_int_strdup("MentalShader", 411, "Intance 3");
    miInstance* record = mi_api_instance_begin(name);
    ASSERT_NE(record, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(record->tf.local_to_global[i], i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(record->tf.global_to_local[i], i % 5 == 0 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(record->visible, 1);
    EXPECT_EQ(record->material, 0u);
    EXPECT_EQ(record->mtl_array_size, 0);
    record->tf.local_to_global[12] = 5.0f;
    record->tf.global_to_local[12] = -5.0f;
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    miTag result = 0;
    ASSERT_TRUE(mi_geoshader_add_result(&result, tag));
    ExpectNoViolation();

    ASSERT_EQ(InstanceCount(), 1u);
    const InstanceInfo info = InstanceAt(0);
    EXPECT_EQ(info.tag, tag);
    EXPECT_EQ(info.record, record);
    EXPECT_EQ(mi_db_access(tag), record);
    EXPECT_STREQ(info.name, "Intance 3");
    EXPECT_STREQ(info.nameFile, "MentalShader");
    EXPECT_EQ(info.nameLine, 411);
    EXPECT_EQ(info.item, object);
    EXPECT_EQ(record->item, object);
    EXPECT_EQ(info.parameters, 0u);
    EXPECT_EQ(info.record->tf.local_to_global[12], 5.0f);
    EXPECT_EQ(info.record->tf.global_to_local[12], -5.0f);
    EXPECT_EQ(info.addedToResult, 1);
    EXPECT_EQ(info.resultGroup, result);
    EXPECT_EQ(mi_api_name_lookup(Copy("Intance 3")), tag);
}

TEST_F(InstanceTest, ResultGroupCollectsInstancesInOrder) {
    const miTag object = EmptyObject();
    miTag result = 0;
    miTag tags[3];
    for (miTag& t : tags) {
        t = MakeInstance("copy", object);
        ASSERT_TRUE(mi_geoshader_add_result(&result, t));
    }
    const miTag unadded = MakeInstance("spare", tags[0]);  // instances may show instances
    ExpectNoViolation();
    ASSERT_EQ(ResultGroupCount(), 1u);
    const ResultGroupInfo g = ResultGroupWithTag(result);
    EXPECT_EQ(g.tag, result);
    ASSERT_EQ(g.instanceCount, 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.instances[i], tags[i]);
    EXPECT_EQ(InstanceWithTag(unadded).addedToResult, 0);
    EXPECT_EQ(InstanceWithTag(unadded).item, tags[0]);
    // Repeated names: the latest instance answers to the name.
    EXPECT_EQ(mi_api_name_lookup(Copy("copy")), tags[2]);
    // And one made after a lookup still takes the name over.
    const miTag later = MakeInstance("copy", object);
    EXPECT_EQ(mi_api_name_lookup(Copy("copy")), later);
}

// The renderer keeps what the caller handed over, not what it was given:
// a caller may shorten its copy before handing it over, never lengthen it.
TEST_F(InstanceTest, ANameShortenedBeforeItIsHandedOverIsKeptShortened) {
    const miTag object = EmptyObject();
    char* name = Copy("Intance 12345", 31);
    name[9] = '\0';
    ASSERT_NE(mi_api_instance_begin(name), nullptr);
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    ExpectNoViolation();
    const InstanceInfo info = InstanceWithTag(tag);
    EXPECT_STREQ(info.name, "Intance 1");
    EXPECT_STREQ(info.nameFile, "RendererTest");
    EXPECT_EQ(info.nameLine, 31);
    const StringCopyInfo copy = StringCopyAt(StringCopyCount() - 1);
    EXPECT_EQ(copy.text, info.name);
    EXPECT_EQ(copy.consumed, 1);
    EXPECT_STREQ(copy.consumedBy, "mi_api_instance_begin");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<unsigned char>(name[i]), 0xDDu) << i;
    EXPECT_STREQ(name + 10, "345");  // past the caller's terminator: not the caller's text
    EXPECT_EQ(mi_api_name_lookup(Copy("Intance 1")), tag);
    // The renderer's own text lies next to the handed-over copy, yet is no
    // part of it: copying from it is allowed.
    char* again = mi_mem_int_strdup("t", 1, info.name);
    ExpectNoViolation();
    EXPECT_STREQ(again, "Intance 1");
}

struct InstanceCase {
    const char* name;
    std::function<void()> before;
    std::function<bool()> fault;  // true when the call answered failure
    const char* operation;
    long long index;
};
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class InstanceFaultTest : public RendererTest,
                          public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(InstanceFaultTest, IsRefusedAndRecorded) {
    const InstanceCase& c = GetParam();
    c.before();
    ASSERT_EQ(ViolationCount(), 0u) << "the lead-up itself broke a rule";
    EXPECT_TRUE(c.fault());
    ExpectSingleViolation(c.operation, c.index);
}

miTag gObject = 0;
miTag gInstance = 0;
miTag gResult = 0;

const InstanceCase kInstanceCases[] = {
    {"BeginWithoutName", [] {}, [] { return mi_api_instance_begin(nullptr) == nullptr; },
     "mi_api_instance_begin", -1},
    {"BeginWhileInstanceOpen", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_begin(mi_mem_int_strdup("t", 1, "b")) == nullptr; },
     "mi_api_instance_begin", -1},
    {"EndWithoutBegin", [] { gObject = EmptyObject(); },
     [] { return mi_api_instance_end(nullptr, gObject, 0) == 0; }, "mi_api_instance_end", -1},
    {"EndWithNullItem", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_end(nullptr, 0, 0) == 0; }, "mi_api_instance_end", 0},
    {"EndWithUnknownItem", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_end(nullptr, 999, 0) == 0; }, "mi_api_instance_end", 999},
    {"EndWithMaterialAsItem",
     [] {
         gObject = CreateMaterial(nullptr);
         mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a"));
     },
     [] { return mi_api_instance_end(nullptr, gObject, 0) == 0; }, "mi_api_instance_end", 1},
    {"EndNameDiffers",
     [] {
         gObject = EmptyObject();
         mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a"));
     },
     [] { return mi_api_instance_end(mi_mem_int_strdup("t", 1, "b"), gObject, 0) == 0; },
     "mi_api_instance_end", 1},
    {"AddResultTwice",
     [] {
         gInstance = MakeInstance("a", EmptyObject());
         gResult = 0;
         mi_geoshader_add_result(&gResult, gInstance);
     },
     [] { return !mi_geoshader_add_result(&gResult, gInstance); }, "mi_geoshader_add_result", 2},
    {"AddResultUnknownTag", [] { gResult = 0; },
     [] { return !mi_geoshader_add_result(&gResult, 77); }, "mi_geoshader_add_result", 77},
    {"AddResultIntoNonGroup",
     [] {
         gObject = EmptyObject();
         gInstance = MakeInstance("a", gObject);
     },
     [] {
         miTag notAGroup = gObject;
         return !mi_geoshader_add_result(&notAGroup, gInstance);
     },
     "mi_geoshader_add_result", 1},
    {"AddResultOfAnObject", [] { gObject = EmptyObject(); },
     [] {
         miTag result = 0;
         return !mi_geoshader_add_result(&result, gObject) && result == 0;
     },
     "mi_geoshader_add_result", 1},
};

INSTANTIATE_TEST_SUITE_P(Rules, InstanceFaultTest, ::testing::ValuesIn(kInstanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceTest, RefusedEndLeavesTheInstanceOpen) {
    const miTag object = EmptyObject();
    ASSERT_NE(mi_api_instance_begin(Copy("a")), nullptr);
    EXPECT_EQ(mi_api_instance_end(nullptr, 0, 0), 0u);
    EXPECT_EQ(InstanceCount(), 0u);
    EXPECT_EQ(mi_api_object_begin(nullptr), nullptr);  // the instance still blocks it
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    EXPECT_NE(tag, 0u);
    EXPECT_EQ(InstanceCount(), 1u);
    EXPECT_EQ(ViolationCount(), 2u);
}

struct Injection {
    const char* operation;
    int n;
};
void PrintTo(const Injection& c, std::ostream* os) { *os << c.operation << " #" << c.n; }

class FailureInjectionTest : public RendererTest,
                             public ::testing::WithParamInterface<Injection> {};

// Builds three instances into one result; the chosen call fails once.
TEST_P(FailureInjectionTest, ChosenCallFailsOnceWithoutEffect) {
    const Injection& p = GetParam();
    const miTag object = EmptyObject();
    ASSERT_TRUE(FailNthCall(p.operation, p.n));
    miTag result = 0;
    int failures = 0;
    const std::string op = p.operation;
    for (int i = 0; i < 3; ++i) {
        char* name = Copy("i");
        if (mi_api_instance_begin(name) == nullptr) {
            ++failures;
            EXPECT_EQ(op, "mi_api_instance_begin");
            EXPECT_EQ(StringCopyAt(StringCopyCount() - 1).consumed, 0);  // not taken
            ASSERT_NE(mi_api_instance_begin(Copy("i")), nullptr);
        }
        miTag tag = mi_api_instance_end(nullptr, object, 0);
        if (tag == 0) {
            ++failures;
            EXPECT_EQ(op, "mi_api_instance_end");
            EXPECT_EQ(InstanceCount(), size_t(i));
            tag = mi_api_instance_end(nullptr, object, 0);  // still open
            ASSERT_NE(tag, 0u);
        }
        if (!mi_geoshader_add_result(&result, tag)) {
            ++failures;
            EXPECT_EQ(op, "mi_geoshader_add_result");
            EXPECT_EQ(InstanceWithTag(tag).addedToResult, 0);
            ASSERT_TRUE(mi_geoshader_add_result(&result, tag));
        }
    }
    EXPECT_EQ(failures, 1);
    ExpectNoViolation();
    EXPECT_EQ(ResultGroupWithTag(result).instanceCount, 3u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FailureInjectionTest,
                         ::testing::Values(Injection{"mi_api_instance_begin", 1},
                                           Injection{"mi_api_instance_begin", 3},
                                           Injection{"mi_api_instance_end", 2},
                                           Injection{"mi_geoshader_add_result", 1},
                                           Injection{"mi_geoshader_add_result", 3}));

TEST_F(InstanceTest, InjectionCountsFromNowAndResetClearsIt) {
    const miTag object = EmptyObject();
    ASSERT_NE(MakeInstance("a", object), 0u);
    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 1));  // the next one, not the first ever
    EXPECT_EQ(mi_api_instance_begin(Copy("b")), nullptr);
    EXPECT_EQ(CallCount("mi_api_instance_begin"), 2u);

    ASSERT_TRUE(FailNthCall("mi_api_instance_end", 1));
    ResetRenderer();
    EXPECT_EQ(CallCount("mi_api_instance_begin"), 0u);
    EXPECT_NE(MakeInstance("c", EmptyObject()), 0u);

    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 1));
    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 0));  // cleared
    EXPECT_NE(mi_api_instance_begin(Copy("d")), nullptr);
}

TEST_F(InstanceTest, InjectionRefusesOtherOperations) {
    EXPECT_FALSE(FailNthCall("mi_matrix_invert", 1));
    EXPECT_FALSE(FailNthCall("mi_api_object_end", 1));
    EXPECT_FALSE(FailNthCall("no_such_operation", 1));
    EXPECT_FALSE(FailNthCall(nullptr, 1));
}

TEST_F(InstanceTest, CarrierInstanceHoldsMaterialListAndUserData) {
    const miTag m[3] = {CreateMaterial(nullptr), CreateMaterial("stone"), 0};
    const miTag list = CreateMaterialList(m, 3);
    ASSERT_NE(list, 0u);
    EXPECT_EQ(CreateCarrierInstance(0, list, 2), 0u);  // list length differs
    EXPECT_EQ(CreateCarrierInstance(0, 999, 0), 0u);   // no such material
    const miTag carrier = CreateCarrierInstance(0, list, 3);
    ASSERT_NE(carrier, 0u);
    auto* record = static_cast<miInstance*>(mi_db_access(carrier));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->material, list);
    EXPECT_EQ(record->mtl_array_size, 3);
    auto* tags = static_cast<const miTag*>(mi_db_access(record->material));
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags[0], m[0]);
    EXPECT_EQ(tags[1], m[1]);
    EXPECT_EQ(tags[2], 0u);
    EXPECT_EQ(mi_api_name_lookup(Copy("stone")), m[1]);
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    const miTag data = AttachUserData(carrier, bytes, sizeof bytes);
    ASSERT_NE(data, 0u);
    EXPECT_EQ(record->userdata, data);
    EXPECT_EQ(static_cast<unsigned char*>(mi_db_access(data))[4], 5);
    EXPECT_EQ(AttachUserData(list, bytes, sizeof bytes), 0u);  // not an instance
    ExpectNoViolation();
    EXPECT_EQ(InstanceCount(), 0u);  // carriers are set-up, not built
}

TEST_F(InstanceTest, DbAccessOfUnknownTagIsRecorded) {
    EXPECT_EQ(mi_db_access(0), nullptr);
    EXPECT_EQ(mi_db_access(12345), nullptr);
    ASSERT_EQ(ViolationCount(), 2u);
    EXPECT_EQ(ViolationAt(1).index, 12345);
    EXPECT_STREQ(ViolationAt(1).operation, "mi_db_access");
}

}  // namespace
}  // namespace fernfall::standin::testing
