// Output files that are either whole or absent, and never anything else.
//
// A regular target (or one that is absent) is replaced by renaming a
// temporary written beside it, so a reader sees the old file or the whole new
// one. A symbolic link is followed: its target is replaced and keeps its mode
// (and its owner, where the process may set it), and the link stays a link. A
// device or a pipe is written into in place, as a shell redirection does: it
// is never replaced by a file.
//
// Temporaries are named ".<name>.fernfall-tmp-<pid>-<n>" beside their target
// and locked (flock) by their writer for as long as it lives, so that a later
// RemoveStaleTemporaries can tell the leftovers of a killed run from the
// files of a run still writing.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fernfall::writers {

using Produce = std::function<bool(std::ostream&, std::string* error)>;

// Replaces `path` with what `produce` writes; nothing is left behind on failure.
bool WriteFileAtomically(const std::filesystem::path& path, const Produce& produce,
                         std::string* error);

struct FileToWrite {
    std::filesystem::path path;
    Produce produce;
};
// Several files as one: every temporary is written before the first rename, so
// a failure in any leaves every old file as it was. Renamed in the order given.
bool WriteFilesAtomically(const std::vector<FileToWrite>& files, std::string* error);

// The descriptor of the temporary that `produce` is writing on the calling
// thread, or -1 (outside `produce`, or writing a device or pipe in place).
// For a writer of a large file that starts the writeback of what it has
// finished and lets the cache drop it; it writes nothing through it and
// keeps it no longer than `produce` runs.
int StagedDescriptor() noexcept;

// Where a link chain ends: `path` itself when it is no symbolic link. Absolute,
// normalised; a dangling link gives the file it would name.
std::filesystem::path FollowLinks(const std::filesystem::path& path);

// The start of every temporary name of `target` (its final file, links followed).
std::string TemporaryPrefix(const std::filesystem::path& target);
// A new temporary name beside `target`, unique in this process.
std::filesystem::path TemporaryBeside(const std::filesystem::path& target);

// Takes the lock that marks a temporary (file or folder) as in use. The
// answer is the descriptor to keep open while it is in use, or -1.
int LockTemporary(const std::filesystem::path& temporary);

// Removes the temporaries of `target` that no living writer holds, including
// the unlocked ones of earlier versions (".<name>.tmp-<digits>-<digits>").
// Answers how many it removed.
int RemoveStaleTemporaries(const std::filesystem::path& target);

}  // namespace fernfall::writers
