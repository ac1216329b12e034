// A scratch folder per test for the files a scene names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fernfall::scene::testing {

inline std::filesystem::path ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    // Absolute in the platform's own spelling, as the reader answers the paths
    // a scene names (on Windows with a drive and backslashes).
    const std::filesystem::path folder =
        std::filesystem::absolute(std::filesystem::path(FERNFALL_TEST_TMP) / name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

}  // namespace fernfall::scene::testing
