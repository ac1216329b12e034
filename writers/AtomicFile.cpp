#include "writers/AtomicFile.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

namespace fernfall::writers {

namespace {

// Beside the target, so the rename stays within one file system; hidden and
// named for the target, so a crash leaves something a user can recognise.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    const auto stamp =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string name(1, '.');
    name.append(path.filename().string());
    name.append(".tmp-");
    name.append(std::to_string(stamp));
    name.push_back('-');
    name.append(std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
    return path.parent_path() / name;
}

// "path": what went wrong. Built by appending: GCC 12 warns falsely about
// a literal prepended to a string.
bool Fail(std::string* error, const std::filesystem::path& path, const std::string& what) {
    if (error != nullptr) {
        error->assign(1, '"');
        error->append(path.string());
        error->append("\": ");
        error->append(what);
    }
    return false;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path,
                         const std::function<bool(std::ostream&, std::string* error)>& produce,
                         std::string* error) {
    if (path.empty() || path.filename().empty()) return Fail(error, path, "no file name");
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) return Fail(error, path, "is a directory");
    const std::filesystem::path directory =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (!std::filesystem::is_directory(directory, code))
        return Fail(error, path, "its folder does not exist");
    const std::filesystem::path temporary = TemporaryBeside(path);
    std::string failure;
    bool ok = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return Fail(error, path, "cannot create a file beside it");
        try {
            ok = produce(out, &failure);
        } catch (const std::exception& e) {
            ok = false;
            failure = e.what();
        }
        if (ok) {
            out.flush();
            if (!out) {
                ok = false;
                failure = "writing failed (disk full?)";
            }
        }
        out.close();
        if (ok && out.fail()) {
            ok = false;
            failure = "closing the file failed";
        }
    }
    if (ok) {
        std::filesystem::rename(temporary, path, code);
        if (code) {
            ok = false;
            failure = "cannot replace it: " + code.message();
        }
    }
    if (!ok) {
        std::filesystem::remove(temporary, code);
        if (failure.empty()) failure = "nothing was written";
        return Fail(error, path, failure);
    }
    return true;
}

}  // namespace fernfall::writers
