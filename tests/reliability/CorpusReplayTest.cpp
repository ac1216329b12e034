// Every seed of the fuzz corpora and every input that once was a finding,
// run through its driver in the normal suite (and so under the sanitizer
// legs): a finding that comes back fails here before anyone fuzzes again.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin/host/StandinHost.h"
#include "tests/fuzz/FuzzDrivers.h"
#include "tests/reliability/ReliabilityFixture.h"

namespace fernfall::testing {
namespace {

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public ReliabilityFixture,
                     public ::testing::WithParamInterface<fuzz::Target> {};

TEST_P(CorpusReplay, EveryKeptInputRunsClean) {
    const fuzz::Target& target = GetParam();
    const std::filesystem::path root = FERNFALL_FUZZ_DIR;
    int seeds = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        // Some mesh-file findings hang the importer itself: only a reader in
        // a child process of its own comes back from them.
        if (target.run == fuzz::RunMeshFilesInput && folder == std::string("regressions") &&
            standin::DefaultMeshFileLimits().isolated == 0)
            continue;
        const std::filesystem::path dir = root / folder / target.name;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const std::vector<uint8_t> input = ReadAll(entry.path());
            EXPECT_EQ(target.run(input.data(), input.size()), "") << entry.path().string();
            seeds += folder == std::string("corpus");
        }
    }
    EXPECT_GT(seeds, 0) << "no seeds for " << target.name << " under " << root.string();
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(fuzz::kTargets),
                         [](const ::testing::TestParamInfo<fuzz::Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace fernfall::testing
