// The scene fuzz target's seeds and past findings, replayed by the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {
namespace {

TEST(ScenesCorpus, EveryInputRunsClean) {
    const std::filesystem::path fuzz =
        std::filesystem::path(FERNFALL_SOURCE_DIR) / "tests" / "fuzz";
    size_t seeds = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const std::filesystem::path dir = fuzz / folder / "scenes";
        // A folder that does not exist is skipped, so having no regressions yet is fine. The count
        // after the loops catches a missing corpus.
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
            EXPECT_EQ(RunScenesInput(bytes.data(), bytes.size()), "") << entry.path();
            // The comparison adds 1 for a corpus file and 0 for a regression, so regressions
            // cannot make up for missing seeds. The std::string makes it compare text and not
            // pointers.
            seeds += folder == std::string("corpus");
        }
    }
    EXPECT_GT(seeds, 0u) << "the seeds are where the fuzz target reads them";
}

}  // namespace
}  // namespace fernfall::fuzz
