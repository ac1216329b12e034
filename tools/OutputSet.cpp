/*
 * Stages the outputs of a run and moves them into place together. Add classifies and checks each
 * path, Protect compares the added outputs with an input, Prepare makes and locks a staging folder
 * for each output that is not discarded, writers then fill the paths from WritePath, and Commit
 * copies to stdout and renames the rest. Abandon, reached from Commit, from a failed Prepare and
 * from the destructor, removes what is still staged. Beside the set, a process-wide table records
 * each folder's path and descriptor, so a signal handler can empty the folders without touching
 * the set itself.
 */
#include "tools/OutputSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "writers/AtomicFile.h"

namespace fernfall::tools {

namespace fs = std::filesystem;

namespace {

// The staging folders a signal handler may have to remove: a fixed table, so
// the handler reads only what was written before it could run. A folder past
// its end is left to the next run's sweep.
struct Slot {
    // Descriptor of the locked folder, or -1 while the slot has nothing to remove; the handler
    // looks at the path only after finding a descriptor here.
    std::atomic<int> fd{-1};
    char path[PATH_MAX];
};
constexpr int kSlots = 1024;
Slot gSlots[kSlots];
// Counts slots handed out and never goes down: a released slot is not used again, and past the
// table the count still grows.
std::atomic<int> gSlotsUsed{0};

int TakeSlot(const fs::path& stage) {
    const std::string& text = stage.native();
    // A path of PATH_MAX characters would leave no room for its terminating null. The -1 means no
    // slot, which the callers accept: the folder is still made, only unknown to the handler.
    if (text.size() >= PATH_MAX) return -1;
    const int slot = gSlotsUsed.fetch_add(1);
    if (slot >= kSlots) return -1;
    std::memcpy(gSlots[slot].path, text.c_str(), text.size() + 1);
    return slot;
}

// Empties and removes one staging folder with system calls only: nothing
// here may allocate or lock, since it runs inside a signal handler.
void RemoveStage(int fd, const char* path) {
    // The buffer is aligned for the 64-bit fields that begin each directory record, and static so
    // it takes nothing from the interrupted stack.
    alignas(8) static char entries[4096];
    // Unlinking while listing can make the listing skip entries, so the folder is read again from
    // its start until a pass removes nothing. The bound of 64 keeps a handler from looping without
    // end.
    for (int pass = 0; pass < 64; ++pass) {
        if (lseek(fd, 0, SEEK_SET) != 0) break;
        bool any = false;
        for (;;) {
            // The raw call, since opendir would allocate. One answer packs several records of
            // different lengths, each giving its own in d_reclen; zero is the end of the folder
            // and a negative answer an error.
            const long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                auto* entry = reinterpret_cast<struct dirent64*>(entries + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                if (unlinkat(fd, name, 0) == 0) any = true;
            }
        }
        if (!any) break;
    }
    // Succeeds only on an empty folder; anything unlinkat could not remove, such as a subfolder,
    // keeps the folder in place.
    rmdir(path);
}

void RemoveEveryStage() {
    // The count may have passed the table: after 1100 requests it reads 1100, and 1024 slots are
    // visited.
    const int used = std::min(gSlotsUsed.load(), kSlots);
    for (int i = 0; i < used; ++i) {
        // Taking the descriptor and leaving -1 in one step hands each folder to one caller only.
        const int fd = gSlots[i].fd.exchange(-1);
        if (fd >= 0) RemoveStage(fd, gSlots[i].path);
    }
}

void OnInterrupt(int signal) {
    RemoveEveryStage();
    // _exit rather than exit: no destructors, exit handlers or stdio flushes may run inside a
    // signal handler. SIGINT is 2, so the status is 130.
    _exit(128 + signal);
}

// Takes -1 for an output without a slot. Must come before the descriptor is closed, or the handler
// could list whatever file has been given that number since.
void ReleaseSlot(int slot) {
    if (slot >= 0 && slot < kSlots) gSlots[slot].fd.store(-1);
}

// Signals held off while outputs move into place, so a run is either
// committed whole or removed whole.
class HoldInterrupts {
public:
    HoldInterrupts() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    // Puts back the mask found at construction rather than unblocking, so a signal that was
    // blocked before stays blocked. One that arrived meanwhile is delivered here.
    ~HoldInterrupts() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// The last answer also covers a folder, which can come up when a buffer's target is one.
const char* KindOf(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Device and inode together identify a file, so hard links and different spellings of one path
// compare equal.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Built by appending: GCC 12 warns falsely about a literal prepended to a string.
std::string Quoted(const fs::path& path) {
    std::string text(1, '"');
    text.append(path.string()).push_back('"');
    return text;
}

bool CopyToStdout(const fs::path& file, std::string* error) {
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error->assign("stdout: its staged text is gone: ").append(std::strerror(errno));
        return false;
    }
    static char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // A write to a pipe may take only part of the buffer; the rest is sent from where it
        // stopped. An interrupted call is repeated without counting as a failure.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put =
                write(STDOUT_FILENO, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                ok = false;
            else
                done += put;
        }
        if (!ok) break;
    }
    // The message is built before close, which could change errno.
    if (!ok) error->assign("stdout: writing failed: ").append(std::strerror(errno));
    close(in);
    return ok;
}

}  // namespace

OutputSet::~OutputSet() { Abandon(); }

// May run any number of times: each step resets its field, so the destructor finds nothing left
// after a Commit. The folder is removed before its lock is closed, so it stays locked for as long
// as it exists.
void OutputSet::Abandon() {
    for (Output& output : outputs_) {
        ReleaseSlot(output.slot);
        output.slot = -1;
        if (!output.stage.empty()) {
            std::error_code ignored;
            fs::remove_all(output.stage, ignored);
            output.stage.clear();
        }
        if (output.lock >= 0) close(output.lock);
        output.lock = -1;
    }
}

std::optional<std::string> OutputSet::Add(const std::string& flag, const std::string& path,
                                          bool withBuffer) {
    const std::string where = path + ": " + flag + ": ";
    Output output;
    output.flag = flag;
    output.path = path;
    output.main.given = path;

    // Classified by what the path names now, links followed by the kernel:
    // /dev/stdout is a link the kernel resolves, not one to read.
    struct stat null {
    }, out{}, named{};
    const bool haveNull = stat("/dev/null", &null) == 0;
    const bool haveStdout = fstat(STDOUT_FILENO, &out) == 0;
    // A path that does not exist, a dangling link included, leaves the mode at kReplace; any other
    // failure of stat is refused below.
    if (stat(path.c_str(), &named) == 0) {
        if (S_ISDIR(named.st_mode)) return where + "names a folder, expected a file";
        // Tested before stdout: with stdout itself redirected to /dev/null both tests would match,
        // and the output is then discarded with no staging or copying.
        if (haveNull && S_ISCHR(named.st_mode) && named.st_rdev == null.st_rdev) {
            output.mode = Mode::kDiscard;
        } else if (haveStdout && SameFile(named, out)) {
            output.mode = Mode::kStdout;
        } else if (!S_ISREG(named.st_mode)) {
            return where + "is " + KindOf(named.st_mode) +
                   ": an output is a regular file, or /dev/null or /dev/stdout to stream into";
        }
    } else if (errno != ENOENT) {
        return where + std::strerror(errno);
    }
    if (withBuffer && output.mode != Mode::kReplace)
        return where + "a .gltf has its .bin written beside it, which cannot be streamed: " +
               "write a .glb";

    if (output.mode == Mode::kReplace) {
        output.main.target = writers::FollowLinks(path);
        const fs::path folder = output.main.target.parent_path();
        std::error_code error;
        if (!fs::is_directory(folder, error))
            return where + "folder " + Quoted(folder) + " does not exist";
        // Both the staging folder and the final rename need to create entries in this folder, even
        // where the old file itself is writable.
        if (access(folder.c_str(), W_OK) != 0)
            return where + "folder " + Quoted(folder) + " is not writable";
        if (withBuffer) {
            File buffer;
            buffer.given = fs::path(path).replace_extension(".bin");
            buffer.target = writers::FollowLinks(buffer.given);
            struct stat existing {};
            if (stat(buffer.target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
                return where + "its buffer " + Quoted(buffer.given) + " is " +
                       KindOf(existing.st_mode) + ", expected a regular file";
            struct stat mainFolder {
            }, bufferFolder{};
            if (stat(folder.c_str(), &mainFolder) != 0 ||
                stat(buffer.target.parent_path().c_str(), &bufferFolder) != 0)
                return where + "folder of its buffer " + Quoted(buffer.target.parent_path()) +
                       " does not exist";
            // The staged buffer is moved by rename, which cannot cross file systems, and the one
            // staging folder stands beside the main file.
            if (mainFolder.st_dev != bufferFolder.st_dev)
                return where + "its buffer " + Quoted(buffer.given) +
                       " lies on another file system: both are staged in one folder";
            output.buffer = buffer;
        }
    }

    // Outputs that end in one file would overwrite each other.
    for (const Output& other : outputs_) {
        if (output.mode == Mode::kStdout && other.mode == Mode::kStdout)
            return where + "named for two outputs (both stream into stdout)";
        // Several outputs may be discarded, since nothing of them is kept.
        if (output.mode != Mode::kReplace || other.mode != Mode::kReplace) continue;
        // Mains and buffers are compared crosswise: a.gltf with its a.bin collides with another
        // output named a.bin.
        const File* mine[] = {&output.main, output.buffer ? &*output.buffer : nullptr};
        const File* theirs[] = {&other.main, other.buffer ? &*other.buffer : nullptr};
        for (const File* a : mine)
            for (const File* b : theirs)
                if (a != nullptr && b != nullptr && a->target == b->target)
                    return where + "named for two outputs";
    }
    outputs_.push_back(std::move(output));
    return std::nullopt;
}

std::optional<std::string> OutputSet::Protect(const fs::path& input,
                                              const std::string& what) const {
    struct stat kept {};
    // An input that is missing or not a regular file cannot be replaced by a rename, so there is
    // nothing to refuse. Only outputs already added are compared, so this belongs after the last
    // Add.
    if (stat(input.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) return std::nullopt;
    for (const Output& output : outputs_) {
        if (output.mode != Mode::kReplace) continue;
        for (const File* file : {&output.main, output.buffer ? &*output.buffer : nullptr}) {
            struct stat existing {};
            if (file == nullptr || stat(file->target.c_str(), &existing) != 0) continue;
            if (SameFile(existing, kept))
                return output.path + ": " + output.flag + ": would overwrite " + what;
        }
    }
    return std::nullopt;
}

bool OutputSet::UsesStdout() const {
    for (const Output& output : outputs_)
        if (output.mode == Mode::kStdout) return true;
    return false;
}

std::optional<std::string> OutputSet::Prepare() {
    // A long frame range keeps a locked folder per output.
    rlimit files{};
    // Each lock is a descriptor held open until Commit or Abandon. A process may raise its soft
    // limit to the hard one without privilege; if that fails, the run goes on with the limit it
    // has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (Output& output : outputs_) {
        if (output.mode == Mode::kDiscard) continue;
        fs::path beside;
        if (output.mode == Mode::kStdout) {
            std::error_code error;
            beside = fs::temp_directory_path(error) / "stdout";
            if (error) return output.path + ": " + output.flag + ": no folder for temporaries";
            writers::RemoveStaleTemporaries(beside);
        } else {
            beside = output.main.target;
            writers::RemoveStaleTemporaries(output.main.target);
            if (output.buffer) writers::RemoveStaleTemporaries(output.buffer->target);
        }
        const fs::path stage = writers::TemporaryBeside(beside);
        // The path is copied into the table before the folder exists, but the slot stays inert
        // until its descriptor is stored below.
        output.slot = TakeSlot(stage);
        if (mkdir(stage.c_str(), 0700) != 0) {
            ReleaseSlot(output.slot);
            output.slot = -1;
            // Kept before Abandon, whose own system calls may overwrite errno.
            const std::string why = std::strerror(errno);
            Abandon();
            return output.path + ": " + output.flag + ": cannot create a file in folder " +
                   Quoted(stage.parent_path()) + ": " + why;
        }
        // Recorded only once mkdir has succeeded, so Abandon never deletes a folder this run did
        // not make.
        output.stage = stage;
        output.lock = writers::LockTemporary(stage);
        if (output.lock < 0) {
            Abandon();
            return output.path + ": " + output.flag + ": cannot lock its staging folder " +
                   Quoted(stage);
        }
        // Stored last: from here on the handler may remove the folder, and path and lock are both
        // ready for it.
        if (output.slot >= 0) gSlots[output.slot].fd.store(output.lock);
    }
    return std::nullopt;
}

fs::path OutputSet::WritePath(size_t index) const {
    const Output& output = outputs_.at(index);
    if (output.mode == Mode::kDiscard) return output.main.given;
    // The staged name is the one given, not the link's target: if out.gltf links to real.gltf, the
    // writer makes out.gltf in the staging folder and Commit renames it over real.gltf.
    return output.stage / output.main.given.filename();
}

bool OutputSet::Commit(std::string* error) {
    // Declared first, so it is destroyed last: a held signal is delivered only after the moves and
    // Abandon are done. SIGPIPE is not held, so it can still end the run during the copy to
    // stdout.
    HoldInterrupts hold;
    bool ok = true;
    // stdout first: a reader that goes away (SIGPIPE) must find no file replaced.
    for (size_t i = 0; ok && i < outputs_.size(); ++i)
        if (outputs_[i].mode == Mode::kStdout) ok = CopyToStdout(WritePath(i), error);
    for (Output& output : outputs_) {
        if (!ok || output.mode != Mode::kReplace) continue;
        // The buffer first: a reader of the new text finds the new buffer.
        std::vector<std::pair<fs::path, const File*>> moves;
        if (output.buffer)
            moves.push_back({output.stage / output.buffer->given.filename(), &*output.buffer});
        // Both files are looked for under their given names, which is where a writer handed
        // WritePath leaves a .bin beside its main file.
        moves.push_back({output.stage / output.main.given.filename(), &output.main});
        for (const auto& [staged, file] : moves) {
            std::error_code code;
            if (!fs::exists(staged, code)) continue;  // a .gltf with no buffer to write
            struct stat kept {};
            if (stat(file->target.c_str(), &kept) == 0 && S_ISREG(kept.st_mode)) {
                // Owner before mode, because changing the owner can clear the set-user-ID and
                // set-group-ID bits that chmod then restores. An unprivileged process often may
                // not change the owner, so that failure is passed over, while a lost mode stops
                // the commit.
                if (chown(staged.c_str(), kept.st_uid, kept.st_gid) != 0) errno = 0;
                if (chmod(staged.c_str(), kept.st_mode & 07777) != 0) {
                    *error =
                        Quoted(file->given) + ": cannot keep its mode: " + std::strerror(errno);
                    ok = false;
                    break;
                }
            }
            // The staging folder is on the target's file system, so the rename replaces the old
            // file in one step and a reader sees either the old or the new one.
            fs::rename(staged, file->target, code);
            if (code) {
                *error = Quoted(file->given) + ": cannot replace it: " + code.message();
                ok = false;
                break;
            }
        }
    }
    // Removes the emptied folders after success, and after a failure whatever was staged and not
    // moved.
    Abandon();
    return ok;
}

void RemoveStagedOutputsNow() { RemoveEveryStage(); }

void RemoveStagedOutputsOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // While the handler cleans up, these three are blocked, so a second Ctrl-C does not cut the
    // removal short.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal ends the run as it would, 129, with the staging
    // removed; a run started to outlive its terminal (nohup) keeps ignoring it.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    // A reader of stdout that goes away ends the run as it would, 141, but
    // without leaving the staging behind.
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace fernfall::tools
