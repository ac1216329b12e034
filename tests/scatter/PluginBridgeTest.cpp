// Finding "Fernfall.dlo" among the host's plug-in modules and resolving its
// seven entry points.
#include "scatter/ScatterPluginApi.h"
#include "standin/plugin/StandinPlugin.h"
#include "standin/plugin/StandinPluginModules.h"
#include "tests/scatter/ScatterFixture.h"

namespace fernfall::testing {
namespace {

// One line of the host's plug-in directory. The order of the entries matters, since the lookup
// takes the first match.
struct Entry {
    const char* path;  // null: listed with no module behind it
    const wchar_t* fileName;
};

// In the cases that expect result 0, identity is not compared and is left at 0.
struct LookupCase {
    const char* what;
    std::vector<Entry> directory;
    int result;
    int32_t identity;  // of the module whose entry points were taken
};

class PluginBridge : public ScatterFixture, public ::testing::WithParamInterface<LookupCase> {};

// The whole file name has to match, but upper and lower case count as equal, as the "capitals"
// case shows. A result of 1 means that the module was found with its entry points, and 0 that the
// lookup failed.
TEST_P(PluginBridge, FindsTheFirstModuleOfThatExactName) {
    const LookupCase& c = GetParam();
    std::vector<HostModule> modules;
    for (const Entry& e : c.directory) {
        if (e.path == nullptr) {
            standin::RegisterPluginEntry(e.fileName, nullptr);
            // The null keeps its place in the list, and the loop that compares entry points skips
            // it.
            modules.push_back(nullptr);
        } else {
            modules.push_back(standin::RegisterPluginModule(e.path, e.fileName));
            ASSERT_NE(modules.back(), nullptr) << standin::LastHostError();
        }
    }
    EXPECT_EQ(ResolveScatterPluginApi(), c.result) << c.what;
    if (c.result == 1) {
        using IdentityFn = int32_t (*)();
        // The entry points must be the chosen module's own.
        for (HostModule module : modules) {
            if (module == nullptr) continue;
            auto identity =
                reinterpret_cast<IdentityFn>(platform::FindExport(module, "standinPluginIdentity"));
            if (identity() != c.identity) continue;
            // Comparing addresses shows where the pointers were taken from. The copy exports
            // functions of the same names, so a check for non-null pointers could not tell the two
            // modules apart.
            EXPECT_EQ(reinterpret_cast<void*>(gScatterPluginApi.calculateScatterProxy.load()),
                      platform::FindExport(module, "calculateScatterProxy"))
                << c.what;
            EXPECT_EQ(reinterpret_cast<void*>(gScatterPluginApi.deleteObjectMeshSample.load()),
                      platform::FindExport(module, "deleteObjectMeshSample"))
                << c.what;
        }
    }
}

// The cases fall into three groups: names that match, names that merely contain or resemble the
// right one, and modules with the right name that lack one entry point. A single missing export is
// enough for result 0.
INSTANTIATE_TEST_SUITE_P(
    Directory, PluginBridge,
    ::testing::Values(
        LookupCase{"exact name", {{standin::kPluginModulePath, L"Fernfall.dlo"}}, 1, 1},
        LookupCase{"capitals", {{standin::kPluginModulePath, L"FERNFALL.DLO"}}, 1, 1},
        LookupCase{"after other modules",
                   {{nullptr, L"Other.dlo"}, {standin::kPluginModulePath, L"fernfall.dlo"}},
                   1,
                   1},
        LookupCase{"first of two",
                   {{standin::kPluginCopyModulePath, L"Fernfall.dlo"},
                    {standin::kPluginModulePath, L"Fernfall.dlo"}},
                   1,
                   standin::kPluginIdentityCopy},
        LookupCase{"prefix", {{standin::kPluginModulePath, L"xFernfall.dlo"}}, 0, 0},
        LookupCase{"further extension", {{standin::kPluginModulePath, L"Fernfall.dlo.bak"}}, 0, 0},
        LookupCase{"name inside another", {{standin::kPluginModulePath, L"MyFernfall.dlo2"}}, 0, 0},
        LookupCase{"no extension", {{standin::kPluginModulePath, L"Fernfall"}}, 0, 0},
        LookupCase{"without deleteObjectMeshSample",
                   {{standin::kPluginWithoutDeleteModulePath, L"Fernfall.dlo"}},
                   0,
                   0},
        LookupCase{"without freeScatterProxy",
                   {{standin::kPluginWithoutFreeModulePath, L"Fernfall.dlo"}},
                   0,
                   0},
        LookupCase{"empty directory", {}, 0, 0}));

// Shows the order of the lookup: getScatterProxyCount is resolved first, getScatterProxy fails,
// and getObjectMeshSample is not touched any more.
TEST_F(ScatterFixture, ModuleWithoutGetScatterProxyStopsBeforeTheCacheEntryPoints) {
    HostModule module =
        standin::RegisterPluginModule(standin::kPluginWithoutGetProxyModulePath, L"Fernfall.dlo");
    ASSERT_NE(module, nullptr);
    // Mark the cache entries so a lookup that reached them would show.
    auto* marker = reinterpret_cast<GetObjectMeshSampleFn>(&gScatterPluginApi);
    // The marker is just a recognisable address and is not called. If it is still there
    // afterwards, the lookup stored nothing in this field, not even null.
    gScatterPluginApi.getObjectMeshSample.store(marker);
    EXPECT_EQ(ResolveScatterPluginApi(), 0);
    EXPECT_EQ(gScatterPluginApi.getScatterProxy.load(), nullptr);
    EXPECT_EQ(gScatterPluginApi.getObjectMeshSample.load(), marker);
    EXPECT_NE(gScatterPluginApi.getScatterProxyCount.load(), nullptr);
}

}  // namespace
}  // namespace fernfall::testing
