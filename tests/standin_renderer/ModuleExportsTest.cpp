// The modules as the library sees them: loaded by path, operations found by
// name. The full module exports every operation of the list; the partial one
// only its three.
#include <set>
#include <string>
#include <vector>

#include "RendererTest.h"
#include "frame/RendererOps.h"
#include "frame/platform/Platform.h"

namespace fernfall::standin::testing {
namespace {

struct Operation {
    const char* name;
    void* linked;  // the address this program was linked against
};

// Taken by code at run time: in any static initialiser, an initializer
// list's array included, a Windows executable would store its import stubs
// rather than the module's functions.
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = [] {
        std::vector<Operation> list;
#define STANDIN_TEST_OPERATION(name, result, params, zero) \
    list.push_back(Operation{#name, reinterpret_cast<void*>(&::name)});
        FERNFALL_RENDERER_OPS(STANDIN_TEST_OPERATION)
#undef STANDIN_TEST_OPERATION
        return list;
    }();
    return operations;
}

class ModuleExportsTest : public RendererTest {
protected:
    void TearDown() override {
        platform::UnloadModule(full_);
        platform::UnloadModule(partial_);
        RendererTest::TearDown();
    }
    platform::ModuleHandle full_ = nullptr;
    platform::ModuleHandle partial_ = nullptr;
};

TEST_F(ModuleExportsTest, FullModuleExportsEveryOperationOfTheList) {
    full_ = platform::LoadModule(STANDIN_RENDERER_FILE);
    ASSERT_NE(full_, nullptr) << platform::LastLoadError();
    EXPECT_EQ(Operations().size(), 33u);
    for (const Operation& op : Operations())
        EXPECT_EQ(platform::FindExport(full_, op.name), op.linked) << op.name;
}

TEST_F(ModuleExportsTest, LoadedModuleSharesTheLinkedScene) {
    full_ = platform::LoadModule(STANDIN_RENDERER_FILE);
    ASSERT_NE(full_, nullptr) << platform::LastLoadError();
    using Strdup = char* (*)(const char*, int, const char*);
    auto strdup = reinterpret_cast<Strdup>(platform::FindExport(full_, "mi_mem_int_strdup"));
    ASSERT_NE(strdup, nullptr);
    char* copy = strdup("Loaded", 3, "through the handle");
    ASSERT_EQ(StringCopyCount(), 1u);
    EXPECT_EQ(StringCopyAt(0).text, copy);
    EXPECT_EQ(CallCount("mi_mem_int_strdup"), 1u);
}

TEST_F(ModuleExportsTest, PartialModuleExportsOnlyItsThree) {
    partial_ = platform::LoadModule(STANDIN_PARTIAL_FILE);
    ASSERT_NE(partial_, nullptr) << platform::LastLoadError();
    const std::set<std::string> present = {"mi_mem_int_strdup", "mi_matrix_ident",
                                           "mi_api_instance_begin"};
    for (const Operation& op : Operations()) {
        void* address = platform::FindExport(partial_, op.name);
        if (present.count(op.name) != 0) {
            EXPECT_NE(address, nullptr) << op.name;
            EXPECT_NE(address, op.linked) << op.name << " must be the partial module's own";
        } else {
            EXPECT_EQ(address, nullptr) << op.name;
            EXPECT_EQ(platform::LastErrorCode(), platform::kErrorProcNotFound);
        }
    }
    // What it does export works.
    using Ident = void (*)(miScalar*);
    using Begin = miInstance* (*)(char*);
    miScalar m[16] = {};
    reinterpret_cast<Ident>(platform::FindExport(partial_, "mi_matrix_ident"))(m);
    EXPECT_EQ(m[15], 1.0f);
    char name[] = "x";
    miInstance* record =
        reinterpret_cast<Begin>(platform::FindExport(partial_, "mi_api_instance_begin"))(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->tf.local_to_global[0], 1.0f);
    EXPECT_EQ(CallCount("mi_api_instance_begin"), 0u);  // a module of its own
}

TEST_F(ModuleExportsTest, CountsNameEveryOperationAndNothingElse) {
    mi_matrix_ident(nullptr);
    EXPECT_EQ(CallCount("mi_matrix_ident"), 1u);
    EXPECT_EQ(CallCount("mi_matrix_identity"), 0u);
    EXPECT_EQ(CallCount(nullptr), 0u);
    ResetRenderer();
    for (const Operation& op : Operations()) EXPECT_EQ(CallCount(op.name), 0u) << op.name;
    EXPECT_EQ(ViolationCount(), 0u);
    EXPECT_STREQ(ViolationAt(0).operation, "none");
}

}  // namespace
}  // namespace fernfall::standin::testing
