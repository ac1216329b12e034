// What stands between a mesh file and the importer: the checks that can be
// made before it looks, and a child process to read in, so that the
// importer's crashes, hangs and appetite end the child and not the host.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERNFALL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERNFALL_SANITIZED 1
#endif
#endif

namespace fernfall::standin {
namespace detail {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr BOOL kIsolatedByDefault = 0;
#else
constexpr BOOL kIsolatedByDefault = 1;
#endif

constexpr MeshFileLimits kDefaultLimits{30.0, int64_t{4} << 30, kIsolatedByDefault};
MeshFileLimits gLimits = kDefaultLimits;

[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
    throw MeshFileFailure{path + ": " + what};
}

// Text saved as UTF-16: a byte-order mark, or ASCII with a NUL beside every
// character. The importers read ASCII or UTF-8 text and find nothing in it.
bool LooksUtf16(std::string_view head) {
    if (head.size() >= 2 &&
        ((head[0] == '\xFF' && head[1] == '\xFE') || (head[0] == '\xFE' && head[1] == '\xFF')))
        return true;
    return head.size() >= 4 && head[0] != '\0' && head[1] == '\0' && head[2] != '\0' &&
           head[3] == '\0';
}

// The least number of bytes one value of a PLY property type takes in a
// binary body; 0 for a word that names no type.
uint64_t PlyTypeBytes(std::string_view type) {
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
    if (type == "int" || type == "uint" || type == "float" || type == "int32" || type == "uint32" ||
        type == "float32")
        return 4;
    if (type == "double" || type == "float64") return 8;
    return 0;
}

// A PLY header's element counts against what its body can hold: the reader
// sizes its tables by the counts before it reads a row, so a few bytes that
// declare 2^28 vertices would cost gigabytes before any answer. Every value
// of a binary body takes its type's bytes (a list at least its count);
// every value of a text body at least one character and a separator.
void CheckPlyHeader(const std::string& path, std::ifstream& in, uint64_t fileSize) {
    std::string line;
    uint64_t headerBytes = 0;
    bool binary = false;
    struct Element {
        std::string name;
        uint64_t count = 0;
        uint64_t rowBytes = 0;  // least bytes of one row
    };
    std::vector<Element> elements;
    constexpr size_t kMaxHeaderLines = 100000;
    for (size_t lines = 0; std::getline(in, line); ++lines) {
        headerBytes += line.size() + 1;
        if (lines > kMaxHeaderLines) Refuse(path, "a PLY header without end_header");
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "end_header") break;
        if (word == "format") {
            std::string format;
            words >> format;
            binary = format.rfind("binary", 0) == 0;
        } else if (word == "element") {
            std::string name, count;
            words >> name >> count;
            Element element;
            element.name = name;
            const char* begin = count.c_str();
            char* end = nullptr;
            errno = 0;
            element.count = std::strtoull(begin, &end, 10);
            if (count.empty() || *end != '\0' || errno == ERANGE || count[0] == '-')
                Refuse(path, "PLY element \"" + name + "\" has no count the header can hold");
            elements.push_back(element);
        } else if (word == "property" && !elements.empty()) {
            std::string type;
            words >> type;
            if (type == "list") words >> type;  // the count's type
            const uint64_t bytes = PlyTypeBytes(type);
            elements.back().rowBytes += binary ? (bytes > 0 ? bytes : 1) : 2;
        }
    }
    const uint64_t body = fileSize > headerBytes ? fileSize - headerBytes : 0;
    uint64_t least = 0;
    for (const Element& e : elements) {
        const uint64_t row = e.rowBytes > 0 ? e.rowBytes : 1;
        if (e.count > body / row + 1 || (least += e.count * row) > body + row) {
            Refuse(path, "the PLY header declares " + std::to_string(e.count) + " elements \"" +
                             e.name + "\", more than the file's " + std::to_string(body) +
                             " bytes after it can hold");
        }
    }
}

void PreCheck(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) Refuse(path, "is a folder; expected a mesh file");
    if (!fs::exists(status)) Refuse(path, "no such file");
    if (!fs::is_regular_file(status)) Refuse(path, "not a regular file; expected a mesh file");
    const uint64_t size = fs::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (!in) Refuse(path, "cannot be opened");
    char head[4] = {};
    in.read(head, sizeof head);
    const std::string_view got(head, static_cast<size_t>(in.gcount()));
    if (LooksUtf16(got)) Refuse(path, "is UTF-16 text; mesh files are read as ASCII or UTF-8");
    if (got.size() >= 3 && got.substr(0, 3) == "ply") {
        in.clear();
        in.seekg(0);
        CheckPlyHeader(path, in, size);
    }
}

#if !defined(_WIN32)

// The child's answer on the pipe: a header, then either the message or the
// mesh's arrays in the host's own layout (parent and child are one program).
struct Answer {
    uint32_t ok;
    uint32_t channelCount;
    uint64_t verts, faces, normals, hasNormals, messageBytes;
};
struct ChannelHeader {
    uint32_t supported;
    uint32_t pad;
    uint64_t verts, faces;
};

bool WriteAll(int fd, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

template <class T>
bool WriteArray(int fd, const std::vector<T>& v) {
    return v.empty() || WriteAll(fd, v.data(), v.size() * sizeof(T));
}

// The reader's side: reads the file in this process and sends the answer
// on `fd`, then ends the process.
[[noreturn]] void ServeOneFile(int fd, const std::string& path, const MeshFileOptions* options) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a tool that is gone wants no answer
#endif
#if !defined(FERNFALL_SANITIZED)
    // A hard bound besides the parent's watch, so that one huge allocation
    // fails at once. The sanitizers reserve terabytes of address space up
    // front; there the parent's watch alone bounds the child.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (statm >> pages) {
        const uint64_t now = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const rlim_t bound = static_cast<rlim_t>(now + static_cast<uint64_t>(gLimits.memoryBytes));
        const rlimit limit{bound, bound};
        setrlimit(RLIMIT_AS, &limit);
    }
#endif
    // A test hook, not a setting: no file makes the importer crash, hang or
    // eat memory on purpose in every version of it, so a test asks for it.
    if (const char* fault = std::getenv("FERNFALL_MESH_READER_FAULT")) {
        const std::string_view what(fault);
        if (what == "crash") raise(SIGSEGV);
        if (what == "hang") {
            for (;;) pause();
        }
        if (what == "memory") {
            try {
                for (;;) {
                    char* block = new char[size_t{16} << 20];
                    std::memset(block, 1, size_t{16} << 20);
                }
            } catch (const std::bad_alloc&) {
                const std::string message =
                    path + ": assimp ran out of memory reading it (the mesh memory limit)";
                const Answer refused{0, 0, 0, 0, 0, 0, message.size()};
                const bool sent = WriteAll(fd, &refused, sizeof refused) &&
                                  WriteAll(fd, message.data(), message.size());
                _exit(sent ? 0 : 3);
            }
        }
    }
    Answer answer{};
    std::string message;
    LoadedMesh mesh;
    try {
        mesh = ReadMeshFileHere(path, options);
        answer.ok = 1;
    } catch (const MeshFileFailure& failure) {
        message = failure.what;
    } catch (const std::bad_alloc&) {
        message = path + ": assimp ran out of memory reading it (the mesh memory limit)";
    } catch (const std::exception& e) {
        message = path + ": " + e.what();
    } catch (...) {
        message = path + ": assimp failed reading it";
    }
    bool sent = false;
    if (answer.ok != 0) {
        const MeshData& data = *mesh.data;
        answer.channelCount = static_cast<uint32_t>(data.channels.size());
        answer.verts = data.verts.size();
        answer.faces = data.faces.size();
        answer.normals = mesh.normals.size();
        answer.hasNormals = mesh.hasNormals.size();
        sent = WriteAll(fd, &answer, sizeof answer) && WriteArray(fd, data.verts) &&
               WriteArray(fd, data.faces) && WriteArray(fd, mesh.normals) &&
               WriteArray(fd, mesh.hasNormals);
        for (const ChannelData& channel : data.channels) {
            const ChannelHeader header{channel.supported ? 1u : 0u, 0, channel.verts.size(),
                                       channel.faces.size()};
            sent = sent && WriteAll(fd, &header, sizeof header) && WriteArray(fd, channel.verts) &&
                   WriteArray(fd, channel.faces);
        }
    } else {
        answer.messageBytes = message.size();
        sent = WriteAll(fd, &answer, sizeof answer) && WriteAll(fd, message.data(), message.size());
    }
    // No destructors, no exit handlers (the leak check among them): what the
    // importer left behind goes with the process.
    _exit(sent ? 0 : 3);
}

// The resident memory of `pid`, or 0 when it cannot be told.
uint64_t ResidentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string SignalName(int signal) {
    const char* name = strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(", ") + name : "");
}

// Reads from the parent's end of the pipe into `bytes`.
class Reply {
public:
    explicit Reply(std::vector<char>& bytes) : bytes_(bytes) {}
    template <class T>
    bool Take(T* out) {
        if (bytes_.size() - at_ < sizeof(T)) return false;
        std::memcpy(out, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    template <class T>
    bool Take(std::vector<T>* out, uint64_t count) {
        if (count > (bytes_.size() - at_) / sizeof(T)) return false;
        out->resize(static_cast<size_t>(count));
        if (count > 0) std::memcpy(out->data(), bytes_.data() + at_, out->size() * sizeof(T));
        at_ += out->size() * sizeof(T);
        return true;
    }
    bool Done() const { return at_ == bytes_.size(); }

private:
    std::vector<char>& bytes_;
    size_t at_ = 0;
};

// The reader is this very program started again: the stand-in host's
// module, loaded by it, sees the variables below before the program's own
// code runs, reads the one file and ends. A fresh process, not a fork of
// this one, whose other threads (a renderer's, the preview's) may hold locks
// the copy would wait on forever.
constexpr char kReaderFile[] = "FERNFALL_MESH_READER_FILE";
// "memoryBytes options": the options' bytes in hex, or "-" for none; the
// reader is the same program, so the bytes mean the same there.
constexpr char kReaderSettings[] = "FERNFALL_MESH_READER_SETTINGS";
constexpr int kReaderAnswerFd = 3;

pid_t StartReader(const std::string& path, const MeshFileOptions* options, int answerFd) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) Refuse(path, "cannot tell which program this is to read it in");
    self[length] = '\0';
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (v.rfind(kReaderFile, 0) == 0 || v.rfind(kReaderSettings, 0) == 0) continue;
        variables.emplace_back(v);
    }
    variables.push_back(std::string(kReaderFile) + "=" + path);
    std::string settings =
        std::string(kReaderSettings) + "=" + std::to_string(gLimits.memoryBytes) + " ";
    if (options == nullptr) {
        settings += "-";
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto* bytes = reinterpret_cast<const unsigned char*>(options);
        for (size_t i = 0; i < sizeof(MeshFileOptions); ++i) {
            settings.push_back(kHex[bytes[i] >> 4]);
            settings.push_back(kHex[bytes[i] & 15]);
        }
    }
    variables.push_back(std::move(settings));
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char name[] = "fernfall-mesh-reader";
    char* argv[] = {name, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, answerFd, kReaderAnswerFd);
    // The importer and the sanitizers say nothing the answer does not.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, self, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        Refuse(path, std::string("cannot start a process to read it: ") + std::strerror(failed));
    return pid;
}

LoadedMesh ReadInChild(const std::string& path, const MeshFileOptions* options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        Refuse(path, std::string("cannot make a pipe: ") + std::strerror(errno));
    // dup2 onto the answer's number clears close-on-exec, unless the end
    // already has that number; then it would be closed in the reader.
    if (fds[1] == kReaderAnswerFd) {
        const int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        fds[1] = moved;
    }
    pid_t pid = -1;
    try {
        pid = StartReader(path, options, fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(gLimits.seconds));
    std::vector<char> bytes;
    std::string stopped;  // why the child was ended, if it was
    char buffer[1 << 16];
    for (;;) {
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = poll(&wait, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the child is done or gone
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        if (Clock::now() > deadline) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", gLimits.seconds);
            stopped = std::string("assimp took more than ") + seconds +
                      " s reading it and was stopped (the mesh time limit)";
        } else if (ResidentBytes(pid) > static_cast<uint64_t>(gLimits.memoryBytes)) {
            stopped = "assimp took more than " + std::to_string(gLimits.memoryBytes >> 20) +
                      " MiB of memory reading it and was stopped (the mesh memory limit)";
        }
        if (!stopped.empty()) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!stopped.empty()) Refuse(path, stopped);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGKILL)  // not by us: the system's out-of-memory killer, most likely
            Refuse(path, "the process reading it was killed (" + SignalName(signal) + ")");
        Refuse(path, "assimp crashed reading it (" + SignalName(signal) + ")");
    }
    Reply reply(bytes);
    Answer answer{};
    if (!reply.Take(&answer)) {
        // A sanitizer's report of a crash ends the process with a status.
        Refuse(path, "assimp crashed reading it (the process reading it ended with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                         " and no answer)");
    }
    if (answer.ok == 0) {
        std::vector<char> message;
        if (!reply.Take(&message, answer.messageBytes)) Refuse(path, "a cut-short answer");
        throw MeshFileFailure{std::string(message.begin(), message.end())};
    }
    LoadedMesh mesh;
    mesh.data = std::make_unique<MeshData>();
    MeshData& data = *mesh.data;
    bool whole = reply.Take(&data.verts, answer.verts) && reply.Take(&data.faces, answer.faces) &&
                 reply.Take(&mesh.normals, answer.normals) &&
                 reply.Take(&mesh.hasNormals, answer.hasNormals) &&
                 answer.channelCount <= (bytes.size() / sizeof(ChannelHeader));
    if (whole) data.channels.resize(answer.channelCount);
    for (uint32_t k = 0; whole && k < answer.channelCount; ++k) {
        ChannelHeader header{};
        ChannelData& channel = data.channels[k];
        whole = reply.Take(&header) && reply.Take(&channel.verts, header.verts) &&
                reply.Take(&channel.faces, header.faces);
        channel.supported = header.supported != 0;
    }
    if (!whole || !reply.Done()) Refuse(path, "a cut-short answer from the process reading it");
    return mesh;
}

// Runs as the module loads, before the program's own code: in a process
// started as a reader, that code never runs.
__attribute__((constructor)) void ServeAsReader() {
    const char* file = std::getenv(kReaderFile);
    const char* settings = std::getenv(kReaderSettings);
    if (file == nullptr || settings == nullptr) return;
    char* end = nullptr;
    const long long memoryBytes = std::strtoll(settings, &end, 10);
    if (end == settings || *end != ' ') _exit(4);
    const std::string_view given(end + 1);
    gLimits.memoryBytes = memoryBytes;
    if (given == "-") ServeOneFile(kReaderAnswerFd, file, nullptr);
    MeshFileOptions options{};
    if (given.size() != 2 * sizeof options) _exit(4);
    auto* bytes = reinterpret_cast<unsigned char*>(&options);
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < sizeof options; ++i)
        bytes[i] = static_cast<unsigned char>(nibble(given[2 * i]) << 4 | nibble(given[2 * i + 1]));
    ServeOneFile(kReaderAnswerFd, file, &options);
}

#endif  // !_WIN32

}  // namespace

LoadedMesh ReadMeshFile(const std::string& path, const MeshFileOptions* options) {
#if FERNFALL_HOST_READS_MESH_FILES
    PreCheck(path);
#if !defined(_WIN32)
    if (gLimits.isolated != 0) return ReadInChild(path, options);
#endif
#endif
    return ReadMeshFileHere(path, options);
}

}  // namespace detail

MeshFileLimits DefaultMeshFileLimits() noexcept { return detail::kDefaultLimits; }

bool SetMeshFileLimits(const MeshFileLimits& limits) noexcept {
    if (!(limits.seconds > 0) || !std::isfinite(limits.seconds) || limits.memoryBytes <= 0)
        return false;
    detail::gLimits = limits;
    return true;
}

}  // namespace fernfall::standin
