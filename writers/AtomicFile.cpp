#include "writers/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

namespace fernfall::writers {

namespace fs = std::filesystem;

namespace {

// "path": what went wrong. Built by appending: GCC 12 warns falsely about
// a literal prepended to a string.
bool Fail(std::string* error, const fs::path& path, const std::string& what) {
    if (error != nullptr) {
        error->assign(1, '"');
        error->append(path.string());
        error->append("\": ");
        error->append(what);
    }
    return false;
}

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// What earlier versions left behind: ".<name>.tmp-<stamp>-<n>" from this
// layer, "<name>.tmp<pid>" from the preview's own writer.
bool IsLegacyTemporary(const std::string& entry, const std::string& name) {
    std::string hidden(1, '.');
    hidden.append(name).append(".tmp-");
    if (entry.rfind(hidden, 0) == 0) {
        const std::string_view rest = std::string_view(entry).substr(hidden.size());
        const size_t dash = rest.find('-');
        return dash != std::string_view::npos && AllDigits(rest.substr(0, dash)) &&
               AllDigits(rest.substr(dash + 1));
    }
    const std::string plain = name + ".tmp";
    return entry.rfind(plain, 0) == 0 && AllDigits(std::string_view(entry).substr(plain.size()));
}

// One file of a set on its way: where it goes and what holds it meanwhile.
struct Staged {
    fs::path target;     // links followed
    fs::path temporary;  // empty when written in place
    int lock = -1;
    std::optional<struct stat> kept;  // the old file's mode and owner
};

thread_local int tStaged = -1;

void Discard(Staged& staged) {
    std::error_code ignored;
    if (!staged.temporary.empty()) fs::remove(staged.temporary, ignored);
    if (staged.lock >= 0) close(staged.lock);
    staged.lock = -1;
}

bool Produced(std::ostream& out, const Produce& produce, std::string* failure) {
    bool ok = false;
    try {
        ok = produce(out, failure);
    } catch (const std::bad_alloc&) {
        *failure = "out of memory while writing it";
        return false;
    } catch (const std::exception& e) {
        *failure = e.what();
        return false;
    }
    if (!ok) return false;
    out.flush();
    if (!out) {
        *failure = "writing failed (disk full?)";
        return false;
    }
    return true;
}

// Writes one file of a set: into a device or pipe at once, otherwise into a
// locked temporary beside the target.
bool Write(const FileToWrite& file, Staged* staged, std::string* error) {
    const fs::path& path = file.path;
    if (path.empty() || path.filename().empty()) return Fail(error, path, "no file name");
    staged->target = FollowLinks(path);
    struct stat existing {};
    if (stat(staged->target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return Fail(error, path, "is a directory");
        if (!S_ISREG(existing.st_mode)) {
            std::ofstream out(staged->target, std::ios::binary);
            if (!out) return Fail(error, path, "cannot be opened for writing");
            std::string failure;
            if (!Produced(out, file.produce, &failure)) return Fail(error, path, failure);
            return true;
        }
        staged->kept = existing;
    }
    std::error_code code;
    if (!fs::is_directory(staged->target.parent_path(), code))
        return Fail(error, path, "its folder does not exist");
    // Created and locked before a byte is written, so a sweep by another run
    // never takes it for a leftover.
    staged->temporary = TemporaryBeside(staged->target);
    const int fd = open(staged->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        staged->temporary.clear();
        return Fail(error, path,
                    std::string("cannot create a file beside it: ") + std::strerror(errno));
    }
    staged->lock = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Discard(*staged);
        return Fail(error, path, "cannot lock its temporary");
    }
    std::string failure;
    bool ok = false;
    {
        // Opened without truncating: it was made empty just above, and ext4
        // takes a truncated file for one whose contents are replaced, and
        // then writes the whole file out in close (0.03 s for 370 MB here).
        std::ofstream out(staged->temporary, std::ios::binary | std::ios::in | std::ios::out);
        if (!out) {
            failure = "cannot open its temporary";
        } else {
            struct Showing {
                explicit Showing(int fd) { tStaged = fd; }
                ~Showing() { tStaged = -1; }
                Showing(const Showing&) = delete;
                Showing& operator=(const Showing&) = delete;
            };
            {
                const Showing showing(fd);
                ok = Produced(out, file.produce, &failure);
            }
            out.close();
            if (ok && out.fail()) {
                ok = false;
                failure = "closing the file failed";
            }
        }
    }
    if (ok && staged->kept) {
        // The old file's owner stays where we may give it away (the new
        // file stays the writer's otherwise), then its mode: in this order,
        // since a change of owner clears the set-id bits.
        if (fchown(fd, staged->kept->st_uid, staged->kept->st_gid) != 0) errno = 0;
        if (fchmod(fd, staged->kept->st_mode & 07777) != 0) {
            ok = false;
            failure = std::string("cannot keep its mode: ") + std::strerror(errno);
        }
    }
    if (!ok) {
        Discard(*staged);
        return Fail(error, path, failure.empty() ? "nothing was written" : failure);
    }
    return true;
}

}  // namespace

int StagedDescriptor() noexcept { return tStaged; }

fs::path FollowLinks(const fs::path& path) {
    std::error_code code;
    fs::path at = fs::absolute(path, code);
    if (code) at = path;
    // As many hops as the kernel follows before it gives up with ELOOP.
    for (int hop = 0; hop < 40 && fs::is_symlink(at, code); ++hop) {
        const fs::path link = fs::read_symlink(at, code);
        if (code) break;
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
    const fs::path resolved = fs::weakly_canonical(at, code);
    return code ? at.lexically_normal() : resolved;
}

std::string TemporaryPrefix(const fs::path& target) {
    // Built by appending: GCC 12 warns falsely about a literal prepended to a string.
    std::string prefix(1, '.');
    prefix.append(target.filename().string()).append(".fernfall-tmp-");
    return prefix;
}

fs::path TemporaryBeside(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    std::string name = TemporaryPrefix(target);
    name.append(std::to_string(getpid()));
    name.push_back('-');
    name.append(std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
    return target.parent_path() / name;
}

int LockTemporary(const fs::path& temporary) {
    const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int RemoveStaleTemporaries(const fs::path& target) {
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    const std::string prefix = TemporaryPrefix(target);
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code) return 0;
    std::vector<fs::path> stale;
    for (const fs::directory_entry& entry : entries) {
        const std::string entryName = entry.path().filename().string();
        const bool ours = entryName.rfind(prefix, 0) == 0;
        if (!ours && !IsLegacyTemporary(entryName, name)) continue;
        // Held by a living writer: not stale.
        const int lock = LockTemporary(entry.path());
        if (lock < 0) continue;
        stale.push_back(entry.path());
        close(lock);
    }
    int removed = 0;
    for (const fs::path& path : stale)
        if (fs::remove_all(path, code) > 0) ++removed;
    return removed;
}

bool WriteFilesAtomically(const std::vector<FileToWrite>& files, std::string* error) {
    std::vector<Staged> staged(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!Write(files[i], &staged[i], error)) {
            for (size_t j = 0; j < i; ++j) Discard(staged[j]);
            return false;
        }
    }
    bool ok = true;
    for (size_t i = 0; i < files.size(); ++i) {
        if (staged[i].temporary.empty()) continue;
        std::error_code code;
        if (ok) fs::rename(staged[i].temporary, staged[i].target, code);
        if (ok && code) {
            ok = Fail(error, files[i].path, "cannot replace it: " + code.message());
        }
        if (ok) staged[i].temporary.clear();
        Discard(staged[i]);
    }
    return ok;
}

bool WriteFileAtomically(const fs::path& path, const Produce& produce, std::string* error) {
    return WriteFilesAtomically({FileToWrite{path, produce}}, error);
}

}  // namespace fernfall::writers
