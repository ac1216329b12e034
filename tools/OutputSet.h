// The files one run of fernfall-render writes, as one unit: checked before
// anything is built, written into staging folders beside their targets, and
// moved into place only once every stage of every frame has succeeded. A
// failure, or SIGINT / SIGTERM / SIGHUP, leaves every old output as it was.
//
// An output is a regular file (replaced; a symbolic link is followed and its
// target keeps its mode), or absent. The null device and this process's
// stdout are streamed into: the null device as the stage writes, stdout at
// the end, so a failed run prints nothing there. Any other device, FIFO or
// socket is refused, and so is any output that is one of the run's inputs
// (compared by file identity, not by spelling).
//
// A staging folder is named like a writer's temporary of its output
// (".<name>.fernfall-tmp-<pid>-<n>") and locked while the run lives, so a
// later run that writes the same output removes the leftovers of one that was
// killed without touching those of one still running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fernfall::tools {

class OutputSet {
public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();  // removes whatever was staged and not committed

    // One output, named by `flag` in messages; `withBuffer`: the writer puts a
    // .bin beside it. An answer is the message for exit status 2.
    std::optional<std::string> Add(const std::string& flag, const std::string& path,
                                   bool withBuffer);
    // Refuses every output that is `input` (`what` names it in the message).
    std::optional<std::string> Protect(const std::filesystem::path& input,
                                       const std::string& what) const;
    // Whether any output streams into stdout.
    bool UsesStdout() const;
    // Removes stale temporaries of the outputs and makes the staging folders,
    // so a folder nothing can be written into is found before building.
    std::optional<std::string> Prepare();

    // Where a writer writes output `index` (in the order added).
    std::filesystem::path WritePath(size_t index) const;
    // Moves every staged file into place, in the order added.
    bool Commit(std::string* error);

private:
    enum class Mode { kReplace, kDiscard, kStdout };
    struct File {
        std::filesystem::path given;   // as named
        std::filesystem::path target;  // links followed
    };
    struct Output {
        std::string flag;
        std::string path;  // as named
        Mode mode = Mode::kReplace;
        File main;
        std::optional<File> buffer;
        std::filesystem::path stage;
        int lock = -1;
        int slot = -1;
    };
    void Abandon();

    std::vector<Output> outputs_;
};

// Has SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the staging folders of
// every prepared output set and end the process with 130, 143, 129 or 141
// (SIGHUP only where it is not ignored already, as under nohup). Call once,
// early.
void RemoveStagedOutputsOnInterrupt();
// Removes them now, with system calls only: for a process that is about to
// end where nothing may allocate (a signal, a failed allocation).
void RemoveStagedOutputsNow();

}  // namespace fernfall::tools
