// Reads scene text, as the scene-text writer writes it, back into the
// database: through the same scene-building operations the library calls,
// so the elements it makes pass the same checks.
//
//   $include "file.mi"                       declaration files, beside the
//                                            text or beside this module
//   declare shader [type] "name" ( [array] type "param", ... ) [version N]
//   end declare
//   shader "name" "declaration" ( "param" value, ... )
//       value: on | off | number ... | "shader" | = "shader" (wired)
//              | { "member" value, ... } | [ value, ... ]
//   material "name" [= "shader"] end material
//   object "name" [flag on|N ...] group [merge D]
//       x y z ...   v P [n N] [t T [U V]] ...   c|p ["material"] i j k ...
//   end group end object
//   data "name" SIZE [ 'hex' ]
//   instance "name" [geometry] "item" transform 16 numbers
//       local_to_global 16 numbers [material "m"] [visible|shadow|trace on|off]
//       [data "name"] end instance
//   instgroup "name" "instance" ... end instgroup
//   camera "name" position x y z target x y z fov DEGREES end camera
//
// A name means its latest definition. Calls of declarations made through the
// scene interface become function calls registered under their names; a
// `geometry` item is a copy of such a call, made once per registration.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "standin/renderer/Database.h"
#include "standin/renderer/SceneTextLexer.h"
#include "standin/renderer/SceneTextSplitter.h"

namespace fernfall::standin {

namespace {

using scenetext::Lexer;
using scenetext::MakeName;
using scenetext::NameTable;
using scenetext::Token;

constexpr const char kCopyFile[] = "SceneText";

// 0: one per hardware thread.
std::atomic<unsigned> gThreads{0};

unsigned SceneTextThreads() {
    const unsigned set = gThreads.load(std::memory_order_relaxed);
    if (set != 0) return set;
#if defined(__linux__)
    // The processors this process may run on, not all there are: a reader
    // held to a few cores with more threads than cores waits on itself.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware != 0 ? hardware : 1;
}

// The folder this module was loaded from, with a trailing separator.
std::string ModuleFolder() {
    std::string path;
#if defined(_WIN32)
    HMODULE module = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&ModuleFolder), &module)) {
        char buffer[MAX_PATH];
        const DWORD n = GetModuleFileNameA(module, buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) path.assign(buffer, n);
    }
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) != 0 && info.dli_fname != nullptr)
        path = info.dli_fname;
#endif
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Declaration files are a few kilobytes; this bounds what an include that
// names something else (a device, a huge file) may cost.
constexpr uintmax_t kMaxIncludeBytes = uintmax_t{16} << 20;

enum class FileRead { kOk, kMissing, kNotRegular, kTooLarge, kFailed };

// Regular files only: a device or a pipe would be read without end or wait
// for input that never comes.
FileRead ReadWholeFile(const std::string& path, uintmax_t maxBytes, std::string* text) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return FileRead::kMissing;
    if (!std::filesystem::is_regular_file(status)) return FileRead::kNotRegular;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > maxBytes) return FileRead::kTooLarge;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileRead::kFailed;
    char buffer[1 << 16];
    size_t n;
    text->clear();
    // Read into its final place: growing a text of gigabytes by doubling
    // would copy it again and again and, for a moment, hold it twice.
    if (!error && size <= maxBytes) text->reserve(static_cast<size_t>(size));
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (text->size() + n > maxBytes) {  // it grew since
            std::fclose(file);
            return FileRead::kTooLarge;
        }
        text->append(buffer, n);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok ? FileRead::kOk : FileRead::kFailed;
}

// 0: the reader's own choice.
std::atomic<size_t> gFilePiece{0};

// What the threads reading a file in have counted of it so far: the
// reader tells the store how many instances are coming.
struct Counted {
    std::atomic<size_t> instances{0};  // lines that start with `instance`
    std::atomic<bool> all{false};      // every piece is counted
};

#if !defined(_WIN32)
// A scene text of gigabytes, read by several threads at once into memory of
// its own, mapped rather than allocated, so that the reader can give back
// the pages it has gone past. Most of a plain read's time is the kernel
// copying pages into fresh memory, which one thread does at a fraction of
// what the machine can; and the reader need not wait for all of it: it
// reads what has arrived, in order, while the rest arrives.
class ArrivingText {
public:
    ArrivingText() = default;
    ArrivingText(const ArrivingText&) = delete;
    ArrivingText& operator=(const ArrivingText&) = delete;
    ~ArrivingText() {
        Join();
        if (bytes_ != nullptr) ::munmap(bytes_, total_ + 1);
    }

    // False, with nothing read, when the file is no regular file or empty:
    // the caller reads it the plain way, and says why it cannot.
    bool Start(const char* path, unsigned threads) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
            static_cast<uintmax_t>(info.st_size) >= std::numeric_limits<size_t>::max() / 2)
            return false;
        total_ = static_cast<size_t>(info.st_size);
        // Zeroed, and one byte longer: the reader's text ends in a NUL.
        void* p =
            ::mmap(nullptr, total_ + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        bytes_ = static_cast<char*>(p);
        const size_t set = gFilePiece.load(std::memory_order_relaxed);
        // No larger than the file, so that the count of pieces cannot overflow.
        piece_ = std::min(set != 0 ? set : size_t{16} << 20, total_);
        pieces_ = (total_ + piece_ - 1) / piece_;
        read_.assign(pieces_, 0);
        pieceNul_.assign(pieces_, SIZE_MAX);
        try {
            for (size_t i = 0; i < std::min<size_t>({threads, 8, pieces_}); ++i)
                threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // The threads that did start read it all.
        }
        // With none, all of it is read before the reader begins.
        if (threads_.empty()) Work();
        return true;
    }

    // Lexer::More: waits until more than `have` bytes have arrived, or all
    // there will be. The text ends where the file does, at its first NUL
    // byte, or where reading it failed.
    static bool More(void* self, size_t have, std::string_view* text) {
        return static_cast<ArrivingText*>(self)->Wait(have, text);
    }
    bool Wait(size_t have, std::string_view* text) {
        size_t arrived = arrived_.load(std::memory_order_acquire);
        bool all = all_.load(std::memory_order_acquire);
        if (!all && arrived <= have) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return final_ || window_ > have; });
            arrived = window_;
            all = final_;
        }
        *text = std::string_view(bytes_, arrived);
        return all;
    }

    // Waits for every piece; after it, Whole, FirstNul and every byte hold.
    void Join() {
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Whole() const { return !failed_; }
    // Where the file holds its first NUL byte; Size() when it holds none.
    size_t FirstNul() const {
        for (const size_t at : pieceNul_)
            if (at != SIZE_MAX) return at;
        return total_;
    }
    const char* Bytes() const { return bytes_; }
    size_t Size() const { return total_; }
    const Counted* Count() const { return &counted_; }

private:
    // A hint, not a parse: one that starts a piece, or goes on past its end,
    // is not counted.
    size_t InstanceLines(size_t begin, size_t end) const {
        static constexpr char kLine[] = "\ninstance";
        constexpr size_t kSize = sizeof kLine - 1;
        size_t count = 0;
        const char* at = bytes_ + begin;
        const char* const last = bytes_ + end;
        while (const void* found = ::memmem(at, static_cast<size_t>(last - at), kLine, kSize)) {
            ++count;
            at = static_cast<const char*>(found) + kSize;
        }
        return count;
    }

    void Work() {
        for (;;) {
            const size_t piece = next_.fetch_add(1);
            if (piece >= pieces_) return;
            const size_t begin = piece * piece_, end = std::min(total_, begin + piece_);
            bool ok = true;
            for (size_t at = begin; at < end;) {
                const ssize_t n = ::pread(fd_, bytes_ + at, end - at, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                at += static_cast<size_t>(n);
            }
            // Looked for while the piece is still in this core's cache.
            size_t nul = SIZE_MAX;
            if (const void* found = ok ? std::memchr(bytes_ + begin, 0, end - begin) : nullptr)
                nul = static_cast<size_t>(static_cast<const char*>(found) - bytes_);
            if (ok)
                counted_.instances.fetch_add(InstanceLines(begin, end), std::memory_order_relaxed);
            Arrived(piece, ok, nul);
            if (ok && piecesRead_.fetch_add(1) + 1 == pieces_)
                counted_.all.store(true, std::memory_order_release);
            if (!ok) return;
        }
    }

    // The text grows by the pieces read in a row from its start.
    void Arrived(size_t piece, bool ok, size_t nul) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            read_[piece] = 1;
            pieceNul_[piece] = nul;
            if (!ok) failed_ = true;
            while (!final_ && front_ < pieces_ && read_[front_] != 0) {
                if (pieceNul_[front_] != SIZE_MAX) {
                    window_ = pieceNul_[front_];
                    final_ = true;
                    break;
                }
                ++front_;
                window_ = std::min(total_, front_ * piece_);
                final_ = front_ == pieces_;
            }
            // A piece that could not be read ends the text before it.
            if (failed_) final_ = true;
            arrived_.store(window_, std::memory_order_release);
            all_.store(final_, std::memory_order_release);
        }
        cv_.notify_all();
    }

    int fd_ = -1;
    char* bytes_ = nullptr;
    size_t total_ = 0;
    size_t piece_ = 0;
    size_t pieces_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> piecesRead_{0};
    Counted counted_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> read_;     // each piece, once read
    std::vector<size_t> pieceNul_;  // each piece's first NUL, once read
    size_t front_ = 0;              // every piece below was read
    size_t window_ = 0;             // the text that has arrived
    bool final_ = false;            // and it is all there will be
    bool failed_ = false;
    std::atomic<size_t> arrived_{0};  // window_, read without the lock
    std::atomic<bool> all_{false};    // final_
};
#endif

// A byte string as a message may show it: printable ASCII as it is, other
// bytes as \xNN, and no more than a line's worth of it.
std::string Shown(std::string_view bytes) {
    constexpr size_t kShown = 40;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t i = 0;
    for (; i < bytes.size() && out.size() < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (i < bytes.size()) out += "...";
    return out;
}

class Parser : private Lexer {
public:
    // `dropPassed`: the text's pages are the parser's to give back once
    // read (nothing the parse keeps points into the text).
    // `more`: the text is still arriving, `total` bytes in all at most.
    Parser(std::string_view text, std::string folder, ShaderResolver resolve, void* context,
           unsigned threads, bool dropPassed, Lexer::More more = nullptr,
           void* moreContext = nullptr, size_t total = 0, const Counted* counted = nullptr)
        : Lexer(text),
          folder_(std::move(folder)),
          resolve_(resolve),
          context_(context),
          threads_(threads),
          dropPassed_(dropPassed),
          arriving_(more),
          arrivingContext_(moreContext),
          total_(more != nullptr ? total : text.size()),
          counted_(counted) {
        SetMore(more, moreContext);
    }

    bool Run() {
        const detail::Database& db = detail::Db();
        const SceneTextProgress progress = db.sceneTextProgress_;
        // A report per megabyte: a large scene's text is mostly instances, a
        // few hundred bytes each, and a bar redraws ten times a second at most.
        constexpr size_t kReportEvery = size_t{1} << 20;
        size_t nextReport = kReportEvery;
        if (progress != nullptr) progress(db.sceneTextProgressContext_, 0.0);
        // The reader's own thread is one of them.
        std::optional<scenetext::ReadAhead> ahead;
        if (threads_ > 1) {
            ahead.emplace(std::string_view(text_.data(), total_), threads_ - 1, dropPassed_,
                          arriving_, arrivingContext_);
            ahead_ = &*ahead;
        }
        // The store is told how many instances are coming as the count
        // grows, and once it is whole; and that no more are, at the end.
        struct Reservation {
            bool made;
            ~Reservation() {
                if (made) ReserveInstances(0);
            }
        } reservation{counted_ != nullptr};
        constexpr size_t kReserveEvery = size_t{16} << 20;
        size_t nextReserve = 0;
        Next();
        while (kind_ != Token::End) {
            if (counted_ != nullptr && pos_ >= nextReserve) {
                const bool all = counted_->all.load(std::memory_order_acquire);
                const size_t counted = counted_->instances.load(std::memory_order_relaxed);
                if (counted > instancesMade_) ReserveInstances(counted - instancesMade_);
                nextReserve = all ? SIZE_MAX : pos_ + kReserveEvery;
            }
            if (progress != nullptr && pos_ >= nextReport) {
                progress(db.sceneTextProgressContext_,
                         static_cast<double>(pos_) / static_cast<double>(total_));
                nextReport = pos_ + kReportEvery;
            }
            // Found by where it starts, its first word not read again: the
            // text has left this core's cache since a reading thread read it.
            if (ahead && kind_ == Token::Word && bad_.empty()) {
                const scenetext::ReadAhead::Found found = ahead->At(tokenPos_);
                if (found.instance != nullptr) {
                    FetchAhead(*ahead, true);
                    if (!InstanceReadAhead(*found.instance, *found.chunk)) return false;
                    continue;
                }
                if (found.data != nullptr) {
                    FetchAhead(*ahead, false);
                    if (!DataReadAhead(*found.data, *found.chunk)) return false;
                    continue;
                }
            }
            if (!Statement()) return false;
        }
        if (progress != nullptr) progress(db.sceneTextProgressContext_, 1.0);
        return true;
    }

    int Line() const { return errorLine_; }
    // Where the reader stopped, and its line there.
    size_t StoppedAt() const { return pos_; }
    int StoppedLine() const { return line_; }
    const std::string& Error() const { return error_; }

private:
    struct PendingData {
        const unsigned char* bytes;  // in dataBytes_
        uint32_t size;
        miTag tag;  // the element once an instance showed it
    };

    // Faults found in what was read are reported at the last token taken;
    // an unexpected token at its own line.
    bool Fail(std::string message, int line = 0) {
        if (error_.empty()) {
            error_ = std::move(message);
            errorLine_ = line != 0 ? line : consumedLine_;
        }
        return false;
    }
    bool Expected(const char* what) {
        if (!bad_.empty()) return Fail(bad_, tokenLine_);
        std::string got = kind_ == Token::End      ? "the end of the text"
                          : kind_ == Token::String ? "\"" + Shown(token_) + "\""
                                                   : "'" + Shown(token_) + "'";
        return Fail(std::string("expected ") + what + ", found " + got, tokenLine_);
    }
    bool Word(std::string_view word) {
        if (!IsWord(word)) return Expected(("'" + std::string(word) + "'").c_str());
        Next();
        return true;
    }
    bool Punct(char c) {
        if (!IsPunct(c)) return Expected(("'" + std::string(1, c) + "'").c_str());
        Next();
        return true;
    }
    bool Quoted(std::string* out, const char* what) {
        if (kind_ != Token::String || !bad_.empty()) return Expected(what);
        out->assign(token_);
        Next();
        return true;
    }
    // The same as a view that lasts the whole parse.
    bool Quoted(std::string_view* out, const char* what) {
        if (kind_ != Token::String || !bad_.empty()) return Expected(what);
        *out = token_;
        Next();
        return true;
    }
    template <class T>
    bool Number(T* out, const char* what) {
        if (!TokenNumber(out)) return Expected(what);
        Next();
        return true;
    }
    bool Numbers(float* out, int count, const char* what) {
        for (int i = 0; i < count; ++i)
            if (!Number(out + i, what)) return false;
        return true;
    }
    // Geometry and placement: a NaN or an infinity here is no position, and
    // would only fail once outputs were being made of it.
    bool FiniteNumbers(float* out, int count, const char* what) {
        for (int i = 0; i < count; ++i) {
            if (!Number(out + i, what)) return false;
            if (!std::isfinite(out[i]))
                return Fail(std::string(what) + ": expected finite numbers, found " +
                            (std::isnan(out[i]) ? "nan" : "an infinity"));
        }
        return true;
    }
    bool IsNumber() const {
        if (kind_ != Token::Word || token_.empty()) return false;
        const char c = token_[0];
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || token_ == "inf" ||
               token_ == "nan";
    }
    bool OnOff(int* out) {
        if (IsWord("on") || IsWord("true")) {
            *out = 1;
        } else if (IsWord("off") || IsWord("false")) {
            *out = 0;
        } else {
            return Number(out, "on, off or a number");
        }
        Next();
        return true;
    }

    // Every copy the reader makes is recorded at one place: the renderer
    // keeps a record per place a copy comes from, and a place per line of a
    // text of millions of instances would be millions of them.
    static char* Copy(std::string_view text) {
        const std::string s(text);
        return mi_mem_int_strdup(kCopyFile, 1, s.c_str());
    }
    // How many violations the scene operations have recorded.
    static size_t Violations() {
        return detail::Db().violationCount_.load(std::memory_order_acquire);
    }
    // The first violation the scene operations recorded since `before`.
    bool Refused(size_t before, const char* what) {
        std::string message = std::string("the renderer refused ") + what;
        if (ViolationCount() > before) {
            const Violation& v = ViolationAt(before);
            message += std::string(": ") + v.operation + ": " + v.message;
        }
        return Fail(message);
    }

    // --- statements

    bool Statement() {
        // It may make items or data: what was taken last is no longer the
        // latest of its name.
        lastInstancePos_ = lastDataPos_ = SIZE_MAX;
        if (IsWord("$include")) return Include();
        if (IsWord("declare")) return Declare();
        if (IsWord("shader")) return Shader();
        if (IsWord("material")) return Material();
        if (IsWord("object")) return Object();
        if (IsWord("data")) return Data();
        if (IsWord("instance")) return Instance();
        if (IsWord("instgroup")) return Group();
        if (IsWord("camera")) return Camera();
        return Expected(
            "a statement ($include, declare, shader, material, object, data, "
            "instance, instgroup or camera)");
    }

    bool Camera() {
        Next();
        std::string name;
        if (!Quoted(&name, "the camera's name")) return false;
        SceneCamera camera{};
        if (!Word("position") || !Numbers(camera.position, 3, "3 numbers of a position") ||
            !Word("target") || !Numbers(camera.target, 3, "3 numbers of a position") ||
            !Word("fov") || !Number(&camera.fovDegrees, "the vertical field of view in degrees") ||
            !Word("end") || !Word("camera"))
            return false;
        if (SceneCameraInfo().present != 0)
            return Fail("a scene holds one camera; this is another");
        if (!SetSceneCamera(&camera))
            return Fail("camera \"" + name +
                        "\": expected a finite position and target apart, and a field of view "
                        "above 0 and below 180 degrees");
        return true;
    }

    bool Include() {
        Next();
        std::string name;
        if (!Quoted(&name, "the file to include")) return false;
        std::vector<std::string> candidates;
        const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\' ||
                                                (name.size() > 1 && name[1] == ':'));
        if (absolute) {
            candidates.push_back(name);
        } else {
            if (!folder_.empty()) candidates.push_back(folder_ + name);
            const std::string module = ModuleFolder();
            if (!module.empty()) candidates.push_back(module + name);
            candidates.push_back(name);
        }
        std::string text;
        for (const std::string& candidate : candidates) {
            const FileRead read = ReadWholeFile(candidate, kMaxIncludeBytes, &text);
            if (read == FileRead::kMissing || read == FileRead::kFailed) continue;
            if (read == FileRead::kNotRegular)
                return Fail(candidate + ": not a regular file; expected a declaration file");
            if (read == FileRead::kTooLarge)
                return Fail(candidate + ": larger than " + std::to_string(kMaxIncludeBytes >> 20) +
                            " MiB; expected a declaration file");
            const DeclarationParse parse = ParseDeclarations(text.c_str());
            if (parse.ok == 0)
                return Fail(candidate + ":" + std::to_string(parse.errorLine) + ": " +
                            parse.errorMessage);
            return true;
        }
        return Fail("cannot find \"" + name + "\" beside the scene text or the renderer");
    }

    static bool TypeCode(std::string_view word, miParam_type* type) {
        static const std::pair<std::string_view, miParam_type> kTypes[] = {
            {"boolean", miTYPE_BOOLEAN},     {"integer", miTYPE_INTEGER},
            {"scalar", miTYPE_SCALAR},       {"string", miTYPE_STRING},
            {"color", miTYPE_COLOR},         {"vector", miTYPE_VECTOR},
            {"transform", miTYPE_TRANSFORM}, {"shader", miTYPE_SHADER},
            {"geometry", miTYPE_GEOMETRY}};
        for (const auto& [name, code] : kTypes)
            if (name == word) {
                *type = code;
                return true;
            }
        return false;
    }

    bool Declare() {
        Next();
        if (!Word("shader")) return false;
        miParameter* result = nullptr;
        miParam_type type;
        if (kind_ == Token::Word && TypeCode(token_, &type)) {
            result = mi_api_parameter_decl(type, Copy("result"), 0);
            Next();
        }
        std::string name;
        if (!Quoted(&name, "the declaration's name")) return false;
        if (!Punct('(')) return false;
        miParameter* list = nullptr;
        while (!IsPunct(')')) {
            if (list != nullptr && !Punct(',')) return false;
            int isArray = 0;
            if (IsWord("array")) {
                isArray = 1;
                Next();
            }
            if (kind_ != Token::Word || !TypeCode(token_, &type))
                return Expected("a parameter type");
            Next();
            std::string parameter;
            if (!Quoted(&parameter, "the parameter's name")) return false;
            const size_t before = Violations();
            miParameter* p = mi_api_parameter_decl(type, Copy(parameter), isArray);
            if (p == nullptr) return Refused(before, "a parameter");
            list = list == nullptr ? p : mi_api_parameter_append(list, p);
        }
        Next();
        int version = 0;
        if (IsWord("version")) {
            Next();
            if (!Number(&version, "a version number")) return false;
        }
        if (!Word("end") || !Word("declare")) return false;
        const size_t before = Violations();
        miFunction_decl* declaration = mi_api_funcdecl_begin(result, Copy(name), list);
        if (declaration == nullptr) return Refused(before, "the declaration");
        declaration->version = version;
        if (mi_api_funcdecl_end() == 0) return Refused(before, "the declaration");
        return true;
    }

    // A declaration made through the scene interface, by name.
    static bool SceneDeclaration(const std::string& name, DeclarationInfo* out) {
        for (size_t i = DeclarationCount(); i-- > 0;) {
            const DeclarationInfo d = DeclarationAt(i);
            if (name == d.name) {
                *out = d;
                return true;
            }
        }
        return false;
    }

    bool Shader() {
        Next();
        std::string name, declaration;
        if (!Quoted(&name, "the shader's name") || !Quoted(&declaration, "its declaration"))
            return false;
        DeclarationInfo scene{};
        if (SceneDeclaration(declaration, &scene)) return FunctionCall(name, scene);
        return ShaderCall(name, declaration);
    }

    // A call of a declaration made through the scene interface.
    bool FunctionCall(const std::string& name, const DeclarationInfo& declaration) {
        if (!Punct('(')) return false;
        const size_t before = Violations();
        if (!mi_api_function_call(Copy(declaration.name)))
            return Refused(before, "the function call");
        bool first = true;
        while (!IsPunct(')')) {
            if (!first && !Punct(',')) return false;
            first = false;
            std::string parameter;
            if (!Quoted(&parameter, "a parameter name")) return false;
            const DeclaredParameter* declared = nullptr;
            for (size_t i = 0; i < declaration.parameterCount; ++i)
                if (parameter == declaration.parameters[i].name)
                    declared = &declaration.parameters[i];
            if (declared == nullptr)
                return Fail("\"" + std::string(declaration.name) + "\" declares no parameter \"" +
                            parameter + "\"");
            if (!mi_api_parameter_name(Copy(parameter)))
                return Refused(before, "the parameter name");
            miBoolean ok = miFALSE;
            int integer = 0;
            float floats[16] = {};
            switch (declared->type) {
                case miTYPE_STRING: {
                    std::string value;
                    if (!Quoted(&value, "a string")) return false;
                    ok = mi_api_parameter_value(miTYPE_STRING, Copy(value), nullptr, nullptr);
                    break;
                }
                case miTYPE_BOOLEAN:
                    if (!OnOff(&integer)) return false;
                    ok = mi_api_parameter_value(declared->type, &integer, nullptr, nullptr);
                    break;
                case miTYPE_INTEGER:
                    if (!Number(&integer, "an integer")) return false;
                    ok = mi_api_parameter_value(declared->type, &integer, nullptr, nullptr);
                    break;
                case miTYPE_SCALAR:
                case miTYPE_COLOR:
                case miTYPE_VECTOR:
                case miTYPE_TRANSFORM: {
                    const int n = declared->type == miTYPE_SCALAR   ? 1
                                  : declared->type == miTYPE_COLOR  ? 4
                                  : declared->type == miTYPE_VECTOR ? 3
                                                                    : 16;
                    if (!Numbers(floats, n, "a number")) return false;
                    ok = mi_api_parameter_value(declared->type, floats, nullptr, nullptr);
                    break;
                }
                default:
                    return Fail("parameter \"" + parameter + "\" has a type scene text cannot set");
            }
            if (!ok) return Refused(before, "the parameter value");
        }
        Next();
        const miTag call = mi_api_function_call_end(0);
        if (call == 0) return Refused(before, "the function call");
        if (!mi_api_shader_add(Copy(name), call)) return Refused(before, "the shader name");
        // A copy made under the old registration stays what it was.
        registered_[name] = call;
        copies_.erase(name);
        return true;
    }

    struct Wire {
        int32_t offset;
        miTag source;
    };

    // A texture shader call laid out by its parsed declaration; arrays' elements
    // follow the declared block, in order.
    bool ShaderCall(const std::string& name, const std::string& declaration) {
        const ParsedShader shader = FindParsedShader(declaration.c_str());
        if (shader.name == nullptr)
            return Fail("shader \"" + name + "\": declaration \"" + declaration +
                        "\" is unknown (include its declaration file)");
        const TextureShaderFunction function =
            resolve_ != nullptr ? resolve_(declaration.c_str(), context_) : nullptr;
        if (function == nullptr)
            return Fail("shader \"" + name + "\": no function is known for \"" + declaration +
                        "\"");
        block_.assign(static_cast<size_t>(shader.blockSize), 0);
        wires_.clear();
        if (!Punct('(')) return false;
        bool first = true;
        while (!IsPunct(')')) {
            if (!first && !Punct(',')) return false;
            first = false;
            std::string parameter;
            if (!Quoted(&parameter, "a parameter name")) return false;
            const ParsedField field = FindParsedField(shader, parameter.c_str());
            if (field.name == nullptr || std::strchr(parameter.c_str(), '.') != nullptr)
                return Fail("\"" + declaration + "\" declares no parameter \"" + parameter + "\"");
            if (!FieldValue(shader, field, parameter)) return false;
        }
        Next();
        const miTag call = CreateShaderCall(function, block_.data(), block_.size());
        if (call == 0) return Fail("shader \"" + name + "\": the call could not be made");
        for (const Wire& w : wires_)
            if (!ConnectParameter(call, static_cast<size_t>(w.offset), w.source))
                return Fail("shader \"" + name + "\": a wire could not be made");
        // The latest definition of a name wins; the earlier call keeps its
        // description under a name no text can refer to.
        if (auto it = calls_.find(name); it != calls_.end()) {
            const std::string hidden = name + " (replaced " + std::to_string(it->second) + ")";
            DescribeShaderCall(it->second, ShaderCallWithTag(it->second).declaration,
                               hidden.c_str());
        }
        if (!DescribeShaderCall(call, declaration.c_str(), name.c_str()))
            return Fail("shader \"" + name + "\": the name is taken");
        calls_[name] = call;
        return true;
    }

    bool CallByName(const std::string& name, miTag* tag) {
        const auto it = calls_.find(name);
        if (it == calls_.end()) return Fail("no shader \"" + name + "\" is defined before this");
        *tag = it->second;
        return true;
    }

    // Writes `bytes` at `offset` of the block, growing it for array tails.
    void Store(int64_t offset, const void* bytes, size_t size) {
        if (block_.size() < static_cast<size_t>(offset) + size)
            block_.resize(static_cast<size_t>(offset) + size, 0);
        std::memcpy(block_.data() + offset, bytes, size);
    }

    // One value of a non-struct field at `offset`.
    bool Element(const ParsedField& field, int64_t offset, bool allowEmpty) {
        if (IsPunct('=')) {
            Next();
            std::string source;
            miTag tag = 0;
            if (!Quoted(&source, "the shader wired here") || !CallByName(source, &tag))
                return false;
            // The field exists in the block even when only wired.
            if (block_.size() < static_cast<size_t>(offset) + 4) block_.resize(offset + 4, 0);
            wires_.push_back(Wire{static_cast<int32_t>(offset), tag});
            return true;
        }
        int integer = 0;
        float floats[4] = {};
        switch (field.type) {
            case miTYPE_BOOLEAN:
                if (!OnOff(&integer)) return false;
                Store(offset, &integer, 4);
                return true;
            case miTYPE_INTEGER:
                if (!Number(&integer, "an integer")) return false;
                Store(offset, &integer, 4);
                return true;
            case miTYPE_SCALAR:
                if (!Numbers(floats, 1, "a number")) return false;
                Store(offset, floats, 4);
                return true;
            case miTYPE_COLOR:
                if (!Numbers(floats, 4, "four numbers")) return false;
                Store(offset, floats, 16);
                return true;
            case miTYPE_VECTOR:
                if (!Numbers(floats, 3, "three numbers")) return false;
                Store(offset, floats, 12);
                return true;
            case miTYPE_SHADER: {
                std::string source;
                if (!Quoted(&source, "a shader's name")) return false;
                miTag tag = 0;
                if (!(allowEmpty && source.empty()) && !CallByName(source, &tag)) return false;
                Store(offset, &tag, 4);
                return true;
            }
            default:
                return Fail(std::string("field \"") + field.name +
                            "\" has a type scene text cannot set");
        }
    }

    bool FieldValue(const ParsedShader& shader, const ParsedField& field, const std::string& path) {
        if (field.type == kTypeStruct && field.isArray == 0) {
            if (!Punct('{')) return false;
            bool first = true;
            while (!IsPunct('}')) {
                if (!first && !Punct(',')) return false;
                first = false;
                std::string member;
                if (!Quoted(&member, "a member name")) return false;
                const std::string full = path + "." + member;
                const ParsedField m = FindParsedField(shader, full.c_str());
                if (m.name == nullptr || m.type == kTypeStruct || m.isArray != 0)
                    return Fail("\"" + path + "\" has no plain member \"" + member + "\"");
                if (!Element(m, m.offset, false)) return false;
            }
            Next();
            return true;
        }
        if (field.isArray != 0) {
            if (field.type == kTypeStruct)
                return Fail("array of structs \"" + path + "\" cannot be set from scene text");
            if (!Punct('[')) return false;
            // The elements go past everything laid out so far, at a place
            // the index can name.
            int64_t tail = static_cast<int64_t>(block_.size());
            const int64_t size = field.elementSize;
            int64_t skip = (tail - field.elementOffset) % size;
            if (skip != 0) tail += size - skip;
            const int32_t index = static_cast<int32_t>((tail - field.elementOffset) / size);
            int32_t count = 0;
            while (!IsPunct(']')) {
                if (count != 0 && !Punct(',')) return false;
                if (!Element(field, tail + int64_t{count} * size, true)) return false;
                if (block_.size() < static_cast<size_t>(tail + (count + 1) * size))
                    block_.resize(static_cast<size_t>(tail + (count + 1) * size), 0);
                ++count;
            }
            Next();
            Store(field.offset, &index, 4);
            Store(field.countOffset, &count, 4);
            return true;
        }
        return Element(field, field.offset, false);
    }

    bool Material() {
        Next();
        std::string name;
        if (!Quoted(&name, "the material's name")) return false;
        miTag shader = 0;
        if (IsPunct('=')) {
            Next();
            std::string source;
            if (!Quoted(&source, "the material's shader") || !CallByName(source, &shader))
                return false;
        }
        if (!Word("end") || !Word("material")) return false;
        const miTag material = CreateMaterial(name.c_str());
        if (material == 0) return Fail("material \"" + name + "\": the name is taken");
        if (!SetMaterialShader(material, shader))
            return Fail("material \"" + name + "\": its shader could not be set");
        materials_[name] = material;
        return true;
    }

    bool Object() {
        Next();
        std::string_view name;
        if (!Quoted(&name, "the object's name")) return false;
        const size_t before = Violations();
        miObject* object = mi_api_object_begin(Copy(name));
        if (object == nullptr) return Refused(before, "the object");
        const std::pair<std::string_view, miUchar*> flags[] = {
            {"visible", &object->visible}, {"shadow", &object->shadow},
            {"trace", &object->trace},     {"select", &object->select},
            {"caustic", &object->caustic}, {"globillum", &object->globillum}};
        for (;;) {
            bool matched = false;
            for (const auto& [flag, field] : flags) {
                if (!IsWord(flag)) continue;
                Next();
                int value = 0;
                if (!OnOff(&value)) return false;
                *field = static_cast<miUchar>(value);
                matched = true;
            }
            if (!matched) break;
        }
        if (!Word("group")) return false;
        double merge = 0.0;
        if (IsWord("merge")) {
            Next();
            if (!Number(&merge, "a merge distance")) return false;
        }
        if (!mi_api_basis_list_clear() || !mi_api_object_group_begin(merge))
            return Refused(before, "the object's group");
        while (IsNumber()) {
            miVector v{};
            if (!FiniteNumbers(&v.x, 3, "three numbers of a vector")) return false;
            if (!mi_api_vector_xyz_add(&v)) return Refused(before, "a vector");
        }
        while (IsWord("v")) {
            Next();
            int index = 0;
            if (!Number(&index, "a position's vector index")) return false;
            if (!mi_api_vertex_add(index)) return Refused(before, "a vertex");
            if (IsWord("n")) {
                Next();
                if (!Number(&index, "a normal's vector index")) return false;
                if (!mi_api_vertex_normal_add(index)) return Refused(before, "a vertex normal");
            }
            while (IsWord("t")) {
                Next();
                int bumpU = -1, bumpV = -1;
                if (!Number(&index, "a texture vector index")) return false;
                if (IsNumber() && (!Number(&bumpU, "a bump vector index") ||
                                   !Number(&bumpV, "a bump vector index")))
                    return false;
                if (!mi_api_vertex_tex_add(index, bumpU, bumpV))
                    return Refused(before, "a texture entry");
            }
        }
        while (IsWord("c") || IsWord("p")) {
            const int convex = IsWord("c") ? 1 : 0;
            Next();
            miTag material = 0;
            if (kind_ == Token::String) {
                const auto it = materials_.find(std::string(token_));
                if (it == materials_.end())
                    return Fail("no material \"" + std::string(token_) +
                                "\" is defined before this");
                material = it->second;
                Next();
            }
            if (!mi_api_poly_begin_tag(convex, material)) return Refused(before, "a polygon");
            while (IsNumber()) {
                int index = 0;
                if (!Number(&index, "a vertex index")) return false;
                if (!mi_api_poly_index_add(index)) return Refused(before, "a polygon index");
            }
            if (!mi_api_poly_end()) return Refused(before, "a polygon");
        }
        if (!Word("end") || !Word("group")) return false;
        if (!mi_api_object_group_end()) return Refused(before, "the object's group");
        if (!Word("end") || !Word("object")) return false;
        const miTag tag = mi_api_object_end();
        if (tag == 0) return Refused(before, "the object");
        items_.Set(MakeName(name), Expected(items_)) = tag;
        return true;
    }

    bool Data() {
        Next();
        std::string_view name;
        if (!Quoted(&name, "the data's name")) return false;
        uint32_t size = 0;
        if (!Number(&size, "the data's size in bytes")) return false;
        if (!Punct('[')) return false;
        dataScratch_.clear();
        int high = -1;  // the first digit of a byte, while its second is awaited
        while (kind_ == Token::Bytes) {
            for (const char c : token_) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                if (digit < 0)
                    return Fail("data \"" + std::string(name) + "\" holds a byte that is no hex");
                if (high < 0) {
                    high = digit;
                } else {
                    dataScratch_.push_back(static_cast<unsigned char>(16 * high + digit));
                    high = -1;
                }
            }
            Next();
        }
        if (!Punct(']')) return false;
        const size_t held = dataScratch_.size();
        if (high >= 0 || held != size)
            return Fail("data \"" + std::string(name) + "\" holds " + std::to_string(held) +
                        (high >= 0 ? " and a half" : "") + " bytes, not " + std::to_string(size));
        SetData(MakeName(name), PendingData{KeepBytes(dataScratch_.data(), size), size, 0});
        return true;
    }

    bool Instance() {
        Next();
        std::string_view name;
        if (!Quoted(&name, "the instance's name")) return false;
        bool geometry = false;
        if (IsWord("geometry")) {
            geometry = true;
            Next();
        }
        std::string_view item;
        if (!Quoted(&item, "the instance's item")) return false;
        miTag itemTag = 0;
        if (geometry) {
            if (!CopyOf(std::string(item), &itemTag)) return false;
        } else {
            const miTag* found = items_.Find(MakeName(item));
            if (found == nullptr)
                return Fail("no object or instance \"" + std::string(item) +
                            "\" is defined before this");
            itemTag = *found;
        }
        const size_t before = Violations();
        miInstance* record = mi_api_instance_begin(Copy(name));
        if (record == nullptr) return Refused(before, "the instance");
        PendingData* data = nullptr;
        for (;;) {
            if (IsWord("transform")) {
                Next();
                if (!FiniteNumbers(record->tf.global_to_local, 16, "16 numbers of a matrix"))
                    return false;
            } else if (IsWord("local_to_global")) {
                Next();
                if (!FiniteNumbers(record->tf.local_to_global, 16, "16 numbers of a matrix"))
                    return false;
            } else if (IsWord("material")) {
                Next();
                std::string material;
                if (!Quoted(&material, "the instance's material")) return false;
                const auto it = materials_.find(material);
                if (it == materials_.end())
                    return Fail("no material \"" + material + "\" is defined before this");
                record->material = it->second;
            } else if (IsWord("visible") || IsWord("shadow") || IsWord("trace")) {
                miUchar* flag = IsWord("visible")  ? &record->visible
                                : IsWord("shadow") ? &record->shadow
                                                   : &record->trace;
                Next();
                int value = 0;
                if (!OnOff(&value)) return false;
                *flag = static_cast<miUchar>(value);
            } else if (IsWord("data")) {
                Next();
                std::string_view dataName;
                if (!Quoted(&dataName, "the instance's data")) return false;
                data = FindData(dataName);
                if (data == nullptr)
                    return Fail("no data \"" + std::string(dataName) + "\" is defined before this");
            } else {
                break;
            }
        }
        if (!Word("end") || !Word("instance")) return false;
        const miTag tag = mi_api_instance_end(nullptr, itemTag, 0);
        if (tag == 0) return Refused(before, "the instance");
        if (data != nullptr && !ShowData(tag, data, name)) return false;
        items_.Set(MakeName(name), Expected(items_)) = tag;
        ++instancesMade_;
        return true;
    }

    // The writer puts each instance's data just before it, so the latest
    // data is nearly always the one asked for. The data are kept in text
    // order, and put in the table by name only once an older one is asked
    // for: most texts never need the table.
    void SetData(const scenetext::NameRef& name, const PendingData& data) {
        const char* kept = dataNames_.Keep(name);
        data_.push_back(LoggedData{scenetext::NameRef{kept, name.size, name.hash}, data});
    }
    PendingData* FindData(std::string_view name) {
        if (!data_.empty() && data_.back().name.View() == name) return &data_.back().data;
        // A later definition of a name takes the table's entry over.
        for (; dataNamed_ < data_.size(); ++dataNamed_)
            dataByName_.Set(data_[dataNamed_].name, Expected(data_.size())) = dataNamed_;
        const size_t* found = dataByName_.Find(MakeName(name));
        return found != nullptr ? &data_[*found].data : nullptr;
    }

    const unsigned char* KeepBytes(const unsigned char* bytes, size_t size) {
        return reinterpret_cast<const unsigned char*>(
            dataBytes_.Keep(reinterpret_cast<const char*>(bytes), size));
    }

    bool ShowData(miTag instance, PendingData* data, std::string_view name) {
        if (data->tag == 0) {
            data->tag = AttachUserData(instance, data->bytes, data->size);
            if (data->tag == 0)
                return Fail("instance \"" + std::string(name) +
                            "\": its data could not be attached");
        } else {
            // One block shown by several instances stays one element.
            static_cast<miInstance*>(mi_db_access(instance))->userdata = data->tag;
        }
        return true;
    }

    // An instance read ahead: what Instance() does once the tokens are
    // taken, in the same order, each fault at the line Instance() gives it.
    bool InstanceReadAhead(const scenetext::InstanceAhead& r, const scenetext::ChunkAhead& chunk) {
        using scenetext::InstanceAhead;
        const int line = tokenLine_;
        consumedLine_ = line + r.itemLine;
        miTag itemTag = 0;
        if (r.itemBefore >= 0 &&
            chunk.instances[static_cast<size_t>(r.itemBefore)].pos == lastInstancePos_) {
            // The instance taken last, with nothing between: the same item.
            itemTag = lastItemTag_;
        } else if (r.geometry) {
            if (!CopyOf(std::string(r.item.View()), &itemTag)) return false;
        } else {
            const miTag* found = items_.Find(r.item);
            if (found == nullptr)
                return Fail("no object or instance \"" + std::string(r.item.View()) +
                            "\" is defined before this");
            itemTag = *found;
        }
        const size_t before = Violations();
        miInstance* record = mi_api_instance_begin(Copy(r.name.View()));
        if (record == nullptr) return Refused(before, "the instance");
        if ((r.set & InstanceAhead::kTransform) != 0)
            std::memcpy(record->tf.global_to_local, r.globalToLocal, sizeof r.globalToLocal);
        if ((r.set & InstanceAhead::kLocalToGlobal) != 0)
            std::memcpy(record->tf.local_to_global, r.localToGlobal, sizeof r.localToGlobal);
        if ((r.set & InstanceAhead::kVisible) != 0)
            record->visible = static_cast<miUchar>(r.visible);
        if ((r.set & InstanceAhead::kShadow) != 0) record->shadow = static_cast<miUchar>(r.shadow);
        if ((r.set & InstanceAhead::kTrace) != 0) record->trace = static_cast<miUchar>(r.trace);
        PendingData* data = nullptr;
        const auto findData = [&] {
            if ((r.set & InstanceAhead::kData) == 0) return true;
            consumedLine_ = line + r.dataLine;
            // The data taken last, with nothing between: the latest of its name.
            data = r.dataBefore >= 0 &&
                           chunk.data[static_cast<size_t>(r.dataBefore)].pos == lastDataPos_
                       ? &data_.back().data
                       : FindData(r.data.View());
            return data != nullptr ||
                   Fail("no data \"" + std::string(r.data.View()) + "\" is defined before this");
        };
        if ((r.set & InstanceAhead::kDataBeforeMaterial) != 0 && !findData()) return false;
        if ((r.set & InstanceAhead::kMaterial) != 0) {
            consumedLine_ = line + r.materialLine;
            const std::string material(r.material.View());
            const auto it = materials_.find(material);
            if (it == materials_.end())
                return Fail("no material \"" + material + "\" is defined before this");
            record->material = it->second;
        }
        if ((r.set & InstanceAhead::kDataBeforeMaterial) == 0 && !findData()) return false;
        consumedLine_ = line + r.endLine;
        // The ending checks the inverse against the last inversion on this
        // thread first; the reading thread has already made this one.
        if (r.rendererInverse)
            detail::RememberInversion(record->tf.local_to_global, record->tf.global_to_local);
        const miTag tag = mi_api_instance_end(nullptr, itemTag, 0);
        if (tag == 0) return Refused(before, "the instance");
        if (data != nullptr && !ShowData(tag, data, r.name.View())) return false;
        items_.Set(r.name, Expected(items_)) = tag;
        ++instancesMade_;
        lastInstancePos_ = r.pos;
        lastItemTag_ = itemTag;
        PastAhead(r.endPos, line + r.endLine, r.next, line);
        return true;
    }

    bool DataReadAhead(const scenetext::DataAhead& r, const scenetext::ChunkAhead& chunk) {
        const unsigned char* bytes = chunk.bytes.data() + r.firstByte;
        SetData(r.name, PendingData{KeepBytes(bytes, r.size), r.size, 0});
        lastDataPos_ = r.pos;
        PastAhead(r.endPos, tokenLine_ + r.endLine, r.next, tokenLine_);
        return true;
    }

    // The table's slots the instances a few ahead will take, and their
    // names: each would otherwise be a wait on memory. The slots lie all
    // over the table, each on a page of its own: prefetched some at a time,
    // the walks of the page tables they need overlap, where one at a time
    // the reader would wait for each in turn.
    void FetchAhead(const scenetext::ReadAhead& ahead, bool instance) {
        // Records were written on other cores: fetched first, read later.
        constexpr size_t kRecords = 32, kSlots = 8, kBurst = 16;
        // Each record once: a data statement and its instance are asked
        // about in turn, and would fetch the same instance's again.
        if (!instance) {
            if (const scenetext::DataAhead* later = ahead.DataAfter(kRecords))
                TouchRange(later, sizeof *later);
            if (const scenetext::DataAhead* next = ahead.DataAfter(kSlots)) {
                Touch(next->name.text);
                // Written on another core, as the records are.
                const unsigned char* bytes = ahead.BytesOf(*next);
                TouchRange(bytes, std::min<size_t>(next->size, 128));
            }
            return;
        }
        if (const scenetext::InstanceAhead* later = ahead.InstanceAfter(kRecords))
            TouchRange(later, sizeof *later);
        if (instancesAhead_++ % kBurst == 0) {
            for (size_t k = kSlots; k < kSlots + kBurst; ++k) {
                const scenetext::InstanceAhead* next = ahead.InstanceAfter(k);
                if (next == nullptr) break;
                items_.Prefetch(next->name);
            }
        }
        if (const scenetext::InstanceAhead* next = ahead.InstanceAfter(kSlots)) {
            if ((next->set & scenetext::InstanceAhead::kData) != 0) Touch(next->data.text);
            Touch(next->name.text);
        }
    }

    static void Touch(const char* bytes) {
#if defined(__GNUC__)
        __builtin_prefetch(bytes);
#else
        (void)bytes;
#endif
    }

    static void TouchRange(const void* bytes, size_t size) {
        const char* begin = static_cast<const char*>(bytes);
        for (size_t at = 0; at < size; at += 64) Touch(begin + at);
    }

    // Names a table will hold by the end, from how many it holds this far
    // into the text; at most four times as many, in case the rest of the
    // text is something else.
    template <class V>
    size_t Expected(const NameTable<V>& table) const {
        return Expected(table.Count());
    }
    size_t Expected(size_t count) const {
        if (count < 4096 || pos_ == 0) return 0;
        const double share = static_cast<double>(total_) / static_cast<double>(pos_);
        return static_cast<size_t>(static_cast<double>(count) * std::min(share, 4.0));
    }

    // The tokens' state as if the statement's last token had been taken
    // here, and the next one looked at.
    void PastAhead(size_t endPos, int endLine) {
        pos_ = endPos;
        line_ = endLine;
        tokenLine_ = endLine;
        Next();
    }
    // The same, with the next token as the reading thread found it, its
    // lines counted from `base`.
    void PastAhead(size_t endPos, int endLine, const scenetext::TokenAhead& next, int base) {
        if (!next.known) return PastAhead(endPos, endLine);
        Reach(next.endPos);
        consumedLine_ = endLine;
        pos_ = next.endPos;
        line_ = base + next.endLine;
        tokenLine_ = base + next.line;
        tokenPos_ = next.pos;
        kind_ = next.kind;
        token_ =
            kind_ == Token::End ? std::string_view() : text_.substr(next.textPos, next.textSize);
    }

    // The copy of the call registered under `name`, made on first use.
    bool CopyOf(const std::string& name, miTag* tag) {
        if (auto it = copies_.find(name); it != copies_.end()) {
            *tag = it->second;
            return true;
        }
        if (!registered_.contains(name))
            return Fail("no function \"" + name + "\" is defined before this");
        const size_t before = Violations();
        const miTag copy = mi_api_function_assign(Copy(name));
        if (copy == 0) return Refused(before, "the function copy");
        copies_[name] = copy;
        *tag = copy;
        return true;
    }

    bool Group() {
        Next();
        std::string name;
        if (!Quoted(&name, "the group's name")) return false;
        miTag group = 0;
        // Members are taken some at a time, so that their slots and names
        // are fetched together rather than waited for one by one. A fault
        // is told at the line it would be told at one by one: the line of
        // the token before the member.
        constexpr size_t kBatch = 32;
        Member batch[kBatch];
        while (kind_ == Token::String) {
            const scenetext::ChunkAhead* chunk = nullptr;
            const scenetext::MemberRun* run =
                ahead_ != nullptr && bad_.empty() ? ahead_->RunAt(tokenPos_, &chunk) : nullptr;
            if (run != nullptr) {
                // Names read ahead, their lines counted from the first's.
                const int base = tokenLine_;
                const scenetext::MemberAhead* members = chunk->members.data() + run->first;
                for (size_t done = 0; done < run->count;) {
                    const size_t count = std::min(kBatch, run->count - done);
                    for (size_t i = 0; i < count; ++i) {
                        const size_t j = done + i;
                        batch[i] = Member{members[j].name,
                                          j == 0 ? consumedLine_ : base + members[j - 1].line};
                    }
                    if (!AddMembers(batch, count, &group)) return false;
                    done += count;
                }
                PastAhead(run->endPos, base + members[run->count - 1].line);
                continue;
            }
            // Without threads the batch is as large as the members allow;
            // with them, a name at a time until the next run read ahead.
            const size_t most = ahead_ != nullptr ? 1 : kBatch;
            size_t count = 0;
            for (; count < most && kind_ == Token::String; ++count) {
                batch[count] = Member{MakeName(token_), consumedLine_};
                Next();
            }
            const int taken = consumedLine_;
            if (!AddMembers(batch, count, &group)) return false;
            consumedLine_ = taken;
        }
        return Word("end") && Word("instgroup");
    }

    struct Member {
        scenetext::NameRef name;
        int line;  // a fault in it is told at
    };

    // A group nearly always lists its members in the order they were made,
    // and then each is found where the one before it ends, without the
    // table's index; only a group in another order has its index slots
    // fetched ahead.
    bool AddMembers(const Member* batch, size_t count, miTag* group) {
        if (!membersInOrder_) {
            for (size_t i = 0; i < count; ++i) items_.Prefetch(batch[i].name);
            for (size_t i = 0; i < count; ++i) items_.PrefetchName(batch[i].name);
        }
        membersInOrder_ = true;
        for (size_t i = 0; i < count; ++i) {
            consumedLine_ = batch[i].line;
            const size_t expected = memberNext_;
            const miTag* member = items_.FindNext(batch[i].name, &memberNext_);
            membersInOrder_ = membersInOrder_ && memberNext_ == expected + 1;
            if (member == nullptr || !detail::Db().IsKind(*member, detail::Kind::Instance))
                return Fail("no instance \"" + std::string(batch[i].name.View()) +
                            "\" is defined before this");
            const size_t before = Violations();
            if (!mi_geoshader_add_result(group, *member)) return Refused(before, "a group member");
        }
        return true;
    }

    std::string folder_;
    ShaderResolver resolve_;
    void* context_;
    unsigned threads_;
    bool dropPassed_;
    Lexer::More arriving_;  // while the text arrives
    void* arrivingContext_;
    size_t total_;
    const Counted* counted_;  // of a file still arriving
    size_t instancesMade_ = 0;
    scenetext::ReadAhead* ahead_ = nullptr;  // while Run reads with threads
    size_t instancesAhead_ = 0;              // instances taken as read ahead
    // Where the statements read ahead that were taken last start, while
    // nothing else was taken since; and the item of that instance.
    size_t lastInstancePos_ = SIZE_MAX;
    size_t lastDataPos_ = SIZE_MAX;
    miTag lastItemTag_ = 0;
    int errorLine_ = 0;
    std::string error_;

    scenetext::NameStore dataBytes_;
    std::vector<unsigned char> dataScratch_;  // a block's bytes as the reader takes them
    std::vector<unsigned char> block_;
    std::vector<Wire> wires_;
    std::unordered_map<std::string, miTag> calls_;
    std::unordered_map<std::string, miTag> materials_;
    NameTable<miTag> items_;
    size_t memberNext_ = 0;        // where the next member is looked for first
    bool membersInOrder_ = false;  // the last members were where they were looked for
    std::unordered_map<std::string, miTag> registered_;
    std::unordered_map<std::string, miTag> copies_;
    struct LoggedData {
        scenetext::NameRef name;  // in dataNames_
        PendingData data;
    };
    scenetext::BlockLog<LoggedData> data_;  // in text order
    scenetext::NameStore dataNames_;
    NameTable<size_t> dataByName_;  // data_'s index by name, for data_[0, dataNamed_)
    size_t dataNamed_ = 0;
};

// Where the reader stopped, for a file's NUL byte to be placed from.
struct Stopped {
    size_t pos = 0;
    int line = 0;
};

SceneTextParse Parse(std::string_view text, const std::string& folder, ShaderResolver resolve,
                     void* context, bool dropPassed, Lexer::More more = nullptr,
                     void* moreContext = nullptr, size_t total = 0,
                     const Counted* counted = nullptr, Stopped* stopped = nullptr) noexcept {
    std::string& message = detail::Db().registry_.parseError;
    try {
        Parser parser(text, folder, resolve, context, SceneTextThreads(), dropPassed, more,
                      moreContext, total, counted);
        const bool ok = parser.Run();
        if (stopped != nullptr) *stopped = Stopped{parser.StoppedAt(), parser.StoppedLine()};
        if (ok) {
            message.clear();
            return SceneTextParse{1, 0, message.c_str()};
        }
        message = parser.Error();
        return SceneTextParse{0, parser.Line(), message.c_str()};
    } catch (const std::exception& e) {
        message = std::string("reading the scene text failed: ") + e.what();
        return SceneTextParse{0, 0, message.c_str()};
    }
}

}  // namespace

void SetSceneTextThreads(unsigned threads) noexcept {
    gThreads.store(threads, std::memory_order_relaxed);
}

void SetSceneTextProgress(SceneTextProgress progress, void* context) noexcept {
    detail::Database& db = detail::Db();
    db.sceneTextProgress_ = progress;
    db.sceneTextProgressContext_ = context;
}

SceneTextParse ParseSceneText(const char* text, ShaderResolver resolve, void* context) noexcept {
    if (text == nullptr) {
        std::string& message = detail::Db().registry_.parseError;
        message = "no text";
        return SceneTextParse{0, 0, message.c_str()};
    }
    return Parse(text, std::string(), resolve, context, false);
}

void SetSceneTextFilePiece(size_t bytes) noexcept {
    gFilePiece.store(bytes, std::memory_order_relaxed);
}

// The reader stops at a NUL byte. Scene text holds none, so a file with one
// is cut short, damaged or no scene text, and what follows it must not be
// lost unsaid: it is refused at the NUL's line, unless a fault before that
// line was met first.
SceneTextParse RefuseNul(const SceneTextParse& parse, int32_t nulLine) {
    if (nulLine == 0 || (parse.ok == 0 && (parse.errorLine == 0 || parse.errorLine < nulLine)))
        return parse;
    std::string& message = detail::Db().registry_.parseError;
    message = "a NUL byte, which scene text never holds: the file is damaged or no scene text";
    return SceneTextParse{0, nulLine, message.c_str()};
}

int32_t LineAt(size_t lines) {
    return static_cast<int32_t>(std::min<size_t>(lines, std::numeric_limits<int32_t>::max()));
}

SceneTextParse ParseSceneTextFile(const char* path, ShaderResolver resolve,
                                  void* context) noexcept {
    std::string& message = detail::Db().registry_.parseError;
    if (path == nullptr) {
        message = "cannot read (null)";
        return SceneTextParse{0, 0, message.c_str()};
    }
    const std::string_view p(path);
    const size_t slash = p.find_last_of("/\\");
    const std::string folder =
        slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash + 1));
#if !defined(_WIN32)
    {
        ArrivingText arriving;
        bool started = false;
        try {
            started = arriving.Start(path, SceneTextThreads());
        } catch (const std::bad_alloc&) {
            return SceneTextParse{0, 0, "out of memory while reading the scene text"};
        }
        if (started) {
            std::string_view first;
            arriving.Wait(0, &first);
            Stopped stopped;
            const SceneTextParse parse =
                Parse(first, folder, resolve, context, true, &ArrivingText::More, &arriving,
                      arriving.Size(), arriving.Count(), &stopped);
            arriving.Join();
            // What the reader read may have been cut short by it.
            if (!arriving.Whole()) {
                message = std::string("cannot read ") + path;
                return SceneTextParse{0, 0, message.c_str()};
            }
            const size_t nul = arriving.FirstNul();
            if (nul == arriving.Size()) return parse;
            // The reader stopped at the NUL at the latest, and the text from
            // where it stopped is still there: it gives back only what it
            // has gone past.
            const char* at = arriving.Bytes();
            const size_t from = std::min(stopped.pos, nul);
            return RefuseNul(parse,
                             LineAt(static_cast<size_t>(stopped.line) +
                                    static_cast<size_t>(std::count(at + from, at + nul, '\n'))));
        }
    }
#endif
    std::string text;
    try {
        const FileRead read = ReadWholeFile(path, std::numeric_limits<uintmax_t>::max(), &text);
        if (read != FileRead::kOk) {
            message = std::string(read == FileRead::kNotRegular ? "not a regular file: "
                                                                : "cannot read ") +
                      path;
            return SceneTextParse{0, 0, message.c_str()};
        }
    } catch (const std::bad_alloc&) {
        return SceneTextParse{0, 0, "out of memory while reading the scene text"};
    }
    const size_t nul = text.find('\0');
    const int32_t nulLine =
        nul == std::string::npos
            ? 0
            : LineAt(1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n')));
    return RefuseNul(Parse(text.c_str(), folder, resolve, context, false), nulLine);
}

}  // namespace fernfall::standin
