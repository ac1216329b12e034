// fernfall-render run as a user runs it: a separate process with its own
// stdout, stderr and exit status, so the tests see exactly what a shell sees.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fernfall::testing {

struct ToolRun {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out, err;
};

// Runs `program` with `arguments`, stdin empty, stdout and stderr captured;
// `environment` ("NAME=value") comes on top of this process's own.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {});

// fernfall-render from this build.
ToolRun RunRender(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {});

// A fresh empty folder under the build's test area, named for the running test.
std::filesystem::path FreshFolder(const std::string& name);

// Every file below `folder`, relative names, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder);

std::string ReadText(const std::filesystem::path& file);
void WriteText(const std::filesystem::path& file, const std::string& text);

}  // namespace fernfall::testing
