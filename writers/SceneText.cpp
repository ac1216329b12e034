// Scene text (.mi) of the stand-in renderer's database.
//
// Order of the text, so that every name is defined before it is used: the
// included declaration files, the scene's camera, the declarations built through the scene
// interface, the described shader calls (a call after the calls it refers
// to), materials, the function calls the library made (registered under
// their names), polygon objects, then instances in the order they were made,
// each preceded by its user data and each result group's `instgroup` right
// after its last instance. Instance names may repeat (one frame's "Intance 0"
// and the next's): a name always means its latest definition, as the
// renderer reads it, and the writer refuses a scene where that would point a
// group, or an instance of an instance, at the wrong instance.
//
// Extensions of the renderer's syntax, needed to restore what the library
// built exactly: `local_to_global` beside `transform` in an instance (the
// renderer would invert `transform` itself, not necessarily to the same
// bits), and bump vector indices after a texture entry.
//
// Carrier instances and their material lists are left out: they hold the
// geometry shader call whose results the text already contains.
#include "writers/SceneText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "standin/renderer/StandinRenderer.h"
#include "writers/AtomicFile.h"
#include "writers/Chunks.h"
#include "writers/FloatText.h"
#include "writers/PlainText.h"
#include "writers/WriteBehind.h"

namespace fernfall::writers {

namespace standin = fernfall::standin;

namespace {

// A double-quoted string: backslash and quote escaped, control characters
// as \n, \t or \xHH.
void AppendQuoted(std::string_view text, std::string* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F) {
            out->push_back(ch);
        } else if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(ch);
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\t') {
            out->append("\\t");
        } else {
            out->append("\\x");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        }
    }
    out->push_back('"');
}

// Text put straight into room the buffer gave: each returns where it ended.
template <size_t N>
char* Literal(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// Room a float's shortest text needs at most, with a separator.
constexpr size_t kFloatRoom = kFloatTextRoom + 1;

char* HexAt(char* p, const unsigned char* bytes, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        *p++ = kHex[bytes[i] >> 4];
        *p++ = kHex[bytes[i] & 15];
    }
    return p;
}

// Room QuotedAt needs at most: every character as \xHH, and the quotes.
size_t QuotedRoom(std::string_view text) { return 4 * text.size() + 2; }

// As AppendQuoted.
char* QuotedAt(char* p, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    p = CopyPlainStart(p, &text);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F) {
            *p++ = ch;
        } else if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = ch;
        } else if (c == '\n') {
            p = Literal(p, "\\n");
        } else if (c == '\t') {
            p = Literal(p, "\\t");
        } else {
            p = Literal(p, "\\x");
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p++ = '"';
    return p;
}

// Text is formatted into one buffer and handed to the stream in large
// pieces: a million instances are a few hundred megabytes of text. A buffer
// without a stream grows instead: a chunk of instances formatted on its own,
// to be written out in its turn.
class TextBuffer {
public:
    explicit TextBuffer(std::ostream& out) : out_(&out), data_(new char[kSize]), size_(kSize) {}
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { Flush(); }

    void Flush() {
        if (out_ == nullptr) return;
        if (used_ != 0) out_->write(data_.get(), static_cast<std::streamsize>(used_));
        written_ += static_cast<int64_t>(used_);
        used_ = 0;
    }
    int64_t Written() const { return written_ + static_cast<int64_t>(used_); }
    // What the stream was given: Written() less what the buffer still holds.
    int64_t Handed() const { return written_; }
    // What a buffer without a stream holds; Clear keeps its room for the next chunk.
    std::string_view Held() const { return {data_.get(), used_}; }
    void Clear() { used_ = 0; }
    // Room for `n` more bytes; null when a stream's buffer cannot hold them at all.
    char* Room(size_t n) {
        if (size_ - used_ < n) {
            if (out_ == nullptr) {
                Grow(used_ + n);
            } else {
                Flush();
                if (n > size_) return nullptr;
            }
        }
        return data_.get() + used_;
    }
    void Advance(char* end) { used_ = static_cast<size_t>(end - data_.get()); }

    void Put(std::string_view text) {
        // A large piece goes to the stream as it is rather than through the buffer.
        if (out_ != nullptr && text.size() >= kSize / 4) {
            Flush();
            out_->write(text.data(), static_cast<std::streamsize>(text.size()));
            written_ += static_cast<int64_t>(text.size());
            return;
        }
        char* p = Room(text.size());
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        used_ += text.size();
    }
    void Put(char c) {
        if (used_ == size_) Room(1);
        data_[used_++] = c;
    }
    void Int(int64_t value) {
        char* p = Room(24);
        Advance(std::to_chars(p, p + 24, value).ptr);
    }
    // Shortest text that reads back to the same float.
    void Float(float value) { Advance(FloatTexts(Room(kFloatRoom), &value, 1, ' ')); }
    void Double(double value) {
        char* p = Room(40);
        Advance(std::to_chars(p, p + 40, value).ptr);
    }
    void Floats(const float* values, size_t count) {
        Advance(FloatTexts(Room(kFloatRoom * count), values, count, ' '));
    }
    void Quoted(std::string_view text) {
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
                std::string escaped;
                AppendQuoted(text, &escaped);
                Put(escaped);
                return;
            }
        }
        char* p = Room(text.size() + 2);
        if (p == nullptr) {
            Put('"');
            Put(text);
            Put('"');
            return;
        }
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        Advance(p);
    }
    void Hex(const unsigned char* bytes, size_t count) {
        static constexpr char kHex[] = "0123456789abcdef";
        while (count != 0) {
            const size_t n = std::min<size_t>(count, 4096);
            char* p = Room(2 * n);
            for (size_t i = 0; i < n; ++i) {
                *p++ = kHex[bytes[i] >> 4];
                *p++ = kHex[bytes[i] & 15];
            }
            Advance(p);
            bytes += n;
            count -= n;
        }
    }

private:
    static constexpr size_t kSize = 1 << 20;
    void Grow(size_t needed) {
        size_t size = std::max<size_t>(size_, 1 << 16);
        while (size < needed) size *= 2;
        std::unique_ptr<char[]> grown(new char[size]);
        if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
        data_ = std::move(grown);
        size_ = size;
    }

    std::ostream* out_ = nullptr;
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t used_ = 0;
    int64_t written_ = 0;
};

const char* TypeName(miParam_type type) {
    switch (type) {
        case miTYPE_BOOLEAN:
            return "boolean";
        case miTYPE_INTEGER:
            return "integer";
        case miTYPE_SCALAR:
            return "scalar";
        case miTYPE_STRING:
            return "string";
        case miTYPE_COLOR:
            return "color";
        case miTYPE_VECTOR:
            return "vector";
        case miTYPE_TRANSFORM:
            return "transform";
        case miTYPE_SHADER:
            return "shader";
        case miTYPE_GEOMETRY:
            return "geometry";
        default:
            return nullptr;
    }
}

int32_t ReadInt(const unsigned char* at) {
    int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

float ReadFloat(const unsigned char* at) {
    float v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Connection words 0 and -2 mean "not wired", as the shaders read them.
bool IsWired(uint32_t word) { return word != 0 && word != 0xFFFFFFFEu; }

using NameHash = uint64_t (*)(std::string_view);
NameHash nameHashForTesting = nullptr;

uint64_t HashName(std::string_view name) {
    if (nameHashForTesting != nullptr) return nameHashForTesting(name);
    return std::hash<std::string_view>{}(name);
}

constexpr uint32_t kNever = UINT32_MAX;

// Instances' parts are read this many at a time: one call for many, and
// no record made for any.
constexpr size_t kPartsBatch = 64;

// For each instance, by position, where its name is taken next (kNever when
// it never is), and the position of each instance tag. With these a group's
// member or a shown instance is checked against "the latest of its name" by
// comparing integers in the serial pass, rather than through a table of
// names as large as the scene, touched at random twice per instance.
//
// The names are hashed in parallel and partitioned by the hash's top bits,
// each part in position order; each part is sorted by hash on its own, and
// texts are compared only where hashes are equal.
struct NextOfNames {
    std::vector<uint32_t> next;
    std::vector<uint32_t> positionOfTag;  // kNever for a tag that is no instance
    // Each instance's name by position, kept as the names are read anyway: a
    // group member's line needs nothing else, and a million members would
    // read a million instances' parts again for it.
    std::vector<const char*> nameOf;
    size_t grouped = 0;  // instances that joined a result group

    uint32_t PositionOf(miTag tag) const {
        return tag < positionOfTag.size() ? positionOfTag[tag] : kNever;
    }

    void Find(size_t count) {
        // Fixed sizes, so the work never depends on the number of threads.
        constexpr size_t kBlock = size_t{1} << 14;
        constexpr int kBucketBits = 12;
        constexpr size_t kBuckets = size_t{1} << kBucketBits;
        const size_t blocks = (count + kBlock - 1) / kBlock;
        // The part sorts by the hash's low half: texts are compared on equal
        // halves anyway, and a pair of 8 bytes is half the memory.
        struct Keyed {
            uint32_t hash;
            uint32_t position;
        };
        std::vector<uint64_t> hashes(count);
        std::vector<miTag> tags(count);
        nameOf.assign(count, "");
        std::vector<uint32_t> offsets(blocks * kBuckets, 0);
        struct BlockSums {
            miTag maxTag = 0;
            size_t grouped = 0;
        };
        std::vector<BlockSums> sums(blocks);
        ForEachInParallel(blocks, [&](size_t b) {
            uint32_t* counts = &offsets[b * kBuckets];
            BlockSums& s = sums[b];
            standin::InstanceParts parts[kPartsBatch];
            for (size_t i = b * kBlock, end = std::min(count, i + kBlock); i < end;) {
                const size_t n =
                    standin::InstancePartsAt(i, std::min(kPartsBatch, end - i), parts, 0);
                if (n == 0) break;
                for (size_t k = 0; k < n; ++k, ++i) {
                    const uint64_t hash = HashName(parts[k].name);
                    hashes[i] = hash;
                    tags[i] = parts[k].tag;
                    nameOf[i] = parts[k].name;
                    ++counts[hash >> (64 - kBucketBits)];
                    s.maxTag = std::max(s.maxTag, parts[k].tag);
                    s.grouped += parts[k].resultGroup != 0;
                }
            }
        });
        miTag maxTag = 0;
        for (const BlockSums& s : sums) {
            maxTag = std::max(maxTag, s.maxTag);
            grouped += s.grouped;
        }
        // Bucket by bucket, block by block: each bucket's part in position order.
        std::vector<uint32_t> bucketStart(kBuckets + 1);
        uint32_t at = 0;
        for (size_t k = 0; k < kBuckets; ++k) {
            bucketStart[k] = at;
            for (size_t b = 0; b < blocks; ++b) {
                const uint32_t n = offsets[b * kBuckets + k];
                offsets[b * kBuckets + k] = at;
                at += n;
            }
        }
        bucketStart[kBuckets] = at;
        positionOfTag.assign(size_t{maxTag} + 1, kNever);
        std::vector<Keyed> keyed(count);
        ForEachInParallel(blocks, [&](size_t b) {
            uint32_t* place = &offsets[b * kBuckets];
            for (size_t i = b * kBlock, end = std::min(count, i + kBlock); i < end; ++i) {
                keyed[place[hashes[i] >> (64 - kBucketBits)]++] =
                    Keyed{static_cast<uint32_t>(hashes[i]), static_cast<uint32_t>(i)};
                positionOfTag[tags[i]] = static_cast<uint32_t>(i);
            }
        });
        std::vector<uint64_t>().swap(hashes);
        std::vector<miTag>().swap(tags);
        std::vector<uint32_t>().swap(offsets);
        next.resize(count);
        ForEachInParallel(kBuckets, [&](size_t k) {
            Keyed* const first = keyed.data() + bucketStart[k];
            Keyed* const last = keyed.data() + bucketStart[k + 1];
            std::sort(first, last, [](const Keyed& x, const Keyed& y) {
                return x.hash != y.hash ? x.hash < y.hash : x.position < y.position;
            });
            for (Keyed* run = first; run != last;) {
                Keyed* runEnd = run + 1;
                while (runEnd != last && runEnd->hash == run->hash) ++runEnd;
                for (Keyed* k = run; k != runEnd; ++k) {
                    uint32_t found = kNever;
                    if (k + 1 != runEnd) {
                        const std::string_view name = nameOf[k->position];
                        // Equal hashes, different names: look further along.
                        for (const Keyed* j = k + 1; j != runEnd; ++j) {
                            if (name == nameOf[j->position]) {
                                found = j->position;
                                break;
                            }
                        }
                    }
                    next[k->position] = found;
                }
                run = runEnd;
            }
        });
    }
};

class Writer {
public:
    Writer(std::ostream& out, const SceneTextOptions& options, std::string* error)
        : text_(out),
          out_(out),
          options_(options),
          error_(error),
          behind_(StagedDescriptor(), WriteBehind::Blocks::kAhead) {}

    ~Writer() {
        if (finding_.joinable()) finding_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    int64_t Bytes() const { return text_.Written(); }

    bool Run() {
        for (const std::string& include : options_.includes) {
            text_.Put("$include ");
            text_.Quoted(include);
            text_.Put('\n');
        }
        Camera();
        return Declarations() && ShaderCalls() && Materials() && FunctionCalls() && Objects() &&
               Instances();
    }

private:
    bool Fail(std::string message) {
        if (error_ != nullptr) *error_ = std::move(message);
        return false;
    }

    // Names are kept as views into the database or into generated_.
    std::string_view Generate(std::string name) { return generated_.emplace_back(std::move(name)); }

    // The scene is seen through the camera it was made for, not one a reader guesses.
    void Camera() {
        const standin::SceneCamera camera = standin::SceneCameraInfo();
        if (camera.present == 0) return;
        text_.Put("\ncamera \"camera\"\n\tposition ");
        text_.Floats(camera.position, 3);
        text_.Put("\n\ttarget ");
        text_.Floats(camera.target, 3);
        text_.Put("\n\tfov ");
        text_.Float(camera.fovDegrees);
        text_.Put("\nend camera\n");
    }

    // --- declarations built through the scene interface

    bool Declarations() {
        for (size_t i = 0; i < standin::DeclarationCount(); ++i) {
            const standin::DeclarationInfo d = standin::DeclarationAt(i);
            text_.Put("\ndeclare shader ");
            if (d.hasResult != 0) {
                const char* type = TypeName(d.result.type);
                if (type == nullptr) return Fail(BadType(d.name, d.result.type));
                text_.Put(type);
                text_.Put(' ');
            }
            text_.Quoted(d.name);
            text_.Put(" (");
            for (size_t p = 0; p < d.parameterCount; ++p) {
                const standin::DeclaredParameter& parameter = d.parameters[p];
                const char* type = TypeName(parameter.type);
                if (type == nullptr) return Fail(BadType(d.name, parameter.type));
                text_.Put(p == 0 ? "\n\t" : ",\n\t");
                if (parameter.isArray != 0) text_.Put("array ");
                text_.Put(type);
                text_.Put(' ');
                text_.Quoted(parameter.name);
            }
            text_.Put("\n)\n");
            if (d.version != 0) {
                text_.Put("\tversion ");
                text_.Int(d.version);
                text_.Put('\n');
            }
            text_.Put("end declare\n");
        }
        return true;
    }

    static std::string BadType(const char* declaration, miParam_type type) {
        return "declaration \"" + std::string(declaration) + "\" has a parameter of type " +
               std::to_string(type) + ", which scene text cannot hold";
    }

    // --- shader calls

    bool ShaderCalls() {
        const size_t count = standin::ShaderCallCount();
        std::vector<miTag> order;
        for (size_t i = 0; i < count; ++i) {
            const standin::ShaderCallInfo call = standin::ShaderCallAt(i);
            if (call.name != nullptr) {
                callNames_.emplace(call.tag, call.name);
                Claim(call.name);
                order.push_back(call.tag);
            }
        }
        std::unordered_map<miTag, int> state;  // 1: being written, 2: written
        for (miTag tag : order)
            if (!WriteCall(tag, state)) return false;
        return true;
    }

    void Claim(std::string_view name) { taken_.insert(name); }

    // The name a reference to a shader call is written with.
    bool CallName(miTag tag, const char* what, std::string_view* name) {
        const auto it = callNames_.find(tag);
        if (it != callNames_.end()) {
            *name = it->second;
            return true;
        }
        if (standin::ShaderCallWithTag(tag).tag == 0)
            return Fail(std::string(what) + " refers to element " + std::to_string(tag) +
                        ", which is no shader call");
        return Fail(std::string(what) + " refers to shader call " + std::to_string(tag) +
                    ", which was never described (DescribeShaderCall)");
    }

    // Writes the calls `tag` refers to, then the call itself.
    bool WriteCall(miTag tag, std::unordered_map<miTag, int>& state) {
        int& mark = state[tag];
        if (mark == 2) return true;
        const standin::ShaderCallInfo call = standin::ShaderCallWithTag(tag);
        const std::string what = "shader call \"" + std::string(call.name) + "\"";
        if (mark == 1) return Fail(what + " refers to itself through its parameters");
        mark = 1;
        const standin::ParsedShader shader = standin::FindParsedShader(call.declaration);
        if (shader.name == nullptr)
            return Fail(what + ": declaration \"" + call.declaration +
                        "\" is unknown (its declaration file was not read)");
        std::vector<Value> values;
        if (!Decode(call, shader, what, &values)) return false;
        for (const Value& v : values)
            for (miTag ref : v.references)
                if (ref != 0 && !WriteCall(ref, state)) return false;
        state[tag] = 2;

        text_.Put("\nshader ");
        text_.Quoted(call.name);
        text_.Put(' ');
        text_.Quoted(call.declaration);
        text_.Put(" (");
        bool first = true;
        for (const Value& v : values) {
            if (v.text.empty()) continue;
            text_.Put(first ? "\n\t" : ",\n\t");
            first = false;
            text_.Put(v.text);
        }
        text_.Put("\n)\n");
        return true;
    }

    // One parameter as text, with the shader calls it refers to.
    struct Value {
        std::string text;
        std::vector<miTag> references;
    };

    bool Decode(const standin::ShaderCallInfo& call, const standin::ParsedShader& shader,
                const std::string& what, std::vector<Value>* values) {
        const auto* block = static_cast<const unsigned char*>(call.parameters);
        const uint32_t size = call.parameterSize;
        const bool connected = call.record->has_connections == 1;
        const int32_t ghost = call.record->ghost_offs;
        if (size < static_cast<uint32_t>(shader.blockSize))
            return Fail(what + ": its parameter block is smaller than \"" + shader.name +
                        "\" declares");
        // The connection word of the field at `offset`.
        auto wire = [&](int64_t offset) -> uint32_t {
            if (!connected) return 0;
            uint32_t word;
            std::memcpy(&word, block + offset + ghost, sizeof word);
            return word;
        };
        for (size_t i = 0; i < shader.fieldCount; ++i) {
            const standin::ParsedField& field = shader.fields[i];
            if (std::strchr(field.name, '.') != nullptr) continue;  // written with its struct
            Value value;
            std::string text;
            Quote(field.name, &text);
            text += ' ';
            if (field.type == standin::kTypeStruct && field.isArray == 0) {
                text += "{ ";
                const std::string prefix = std::string(field.name) + ".";
                bool first = true;
                for (size_t m = i + 1; m < shader.fieldCount; ++m) {
                    const standin::ParsedField& member = shader.fields[m];
                    if (std::strncmp(member.name, prefix.c_str(), prefix.size()) != 0) break;
                    if (member.type == standin::kTypeStruct || member.isArray != 0)
                        return Fail(what + ": \"" + member.name +
                                    "\" nests a struct or an array, which scene text here "
                                    "cannot hold");
                    std::string memberText;
                    if (!Scalar(member, block + member.offset, wire(member.offset), what,
                                &memberText, &value.references))
                        return false;
                    if (memberText.empty()) continue;
                    if (!first) text += ", ";
                    first = false;
                    Quote(member.name + prefix.size(), &text);
                    text += ' ';
                    text += memberText;
                }
                text += " }";
            } else if (field.isArray != 0) {
                if (field.type == standin::kTypeStruct)
                    return Fail(what + ": array of structs \"" + field.name +
                                "\" is not supported in scene text here");
                if (IsWired(wire(field.offset)) || IsWired(wire(field.countOffset)))
                    return Fail(what + ": the index or count of array \"" + field.name +
                                "\" is wired to a shader, which scene text cannot hold");
                const int32_t index = ReadInt(block + field.offset);
                const int32_t count = ReadInt(block + field.countOffset);
                const int64_t first = field.elementOffset + int64_t{index} * field.elementSize;
                if (count < 0 || index < 0 ||
                    first + int64_t{count} * field.elementSize > int64_t{size})
                    return Fail(what + ": array \"" + field.name + "\" (index " +
                                std::to_string(index) + ", count " + std::to_string(count) +
                                ") runs past its parameter block");
                text += '[';
                for (int32_t e = 0; e < count; ++e) {
                    const int64_t at = first + int64_t{e} * field.elementSize;
                    std::string elementText;
                    if (!Scalar(field, block + at, wire(at), what, &elementText, &value.references))
                        return false;
                    if (elementText.empty()) elementText = "\"\"";  // a shader slot left empty
                    text += e == 0 ? " " : ", ";
                    text += elementText;
                }
                text += " ]";
            } else {
                std::string scalar;
                if (!Scalar(field, block + field.offset, wire(field.offset), what, &scalar,
                            &value.references))
                    return false;
                if (scalar.empty()) continue;
                text += scalar;
            }
            value.text = std::move(text);
            values->push_back(std::move(value));
        }
        return true;
    }

    static void Quote(std::string_view name, std::string* out) { AppendQuoted(name, out); }

    // One value of a field (not a struct or array) as text; empty for a
    // shader field that names no call.
    bool Scalar(const standin::ParsedField& field, const unsigned char* at, uint32_t word,
                const std::string& what, std::string* text, std::vector<miTag>* references) {
        char number[40];
        if (IsWired(word)) {
            std::string_view name;
            if (!CallName(word, (what + " field \"" + field.name + "\"").c_str(), &name))
                return false;
            references->push_back(word);
            *text = "= ";
            AppendQuoted(name, text);
            return true;
        }
        auto floats = [&](int n) {
            for (int k = 0; k < n; ++k) {
                if (k != 0) text->push_back(' ');
                text->append(number, FloatText(number, ReadFloat(at + 4 * k)));
            }
        };
        switch (field.type) {
            case miTYPE_BOOLEAN:
                *text = ReadInt(at) != 0 ? "on" : "off";
                return true;
            case miTYPE_INTEGER: {
                const auto r = std::to_chars(number, number + sizeof number, ReadInt(at));
                text->assign(number, r.ptr);
                return true;
            }
            case miTYPE_SCALAR:
                floats(1);
                return true;
            case miTYPE_COLOR:
                floats(4);
                return true;
            case miTYPE_VECTOR:
                floats(3);
                return true;
            case miTYPE_SHADER: {
                const auto tag = static_cast<miTag>(ReadInt(at));
                if (tag == 0) return true;
                std::string_view name;
                if (!CallName(tag, (what + " field \"" + field.name + "\"").c_str(), &name))
                    return false;
                references->push_back(tag);
                AppendQuoted(name, text);
                return true;
            }
            default:
                return Fail(what + ": field \"" + field.name + "\" has type " +
                            std::to_string(field.type) + ", which scene text here cannot hold");
        }
    }

    // --- materials

    bool Materials() {
        const size_t count = standin::MaterialCount();
        for (size_t i = 0; i < count; ++i) {
            const standin::MaterialInfo m = standin::MaterialAt(i);
            if (m.name != nullptr) Claim(m.name);
        }
        for (size_t i = 0; i < count; ++i) {
            const standin::MaterialInfo m = standin::MaterialAt(i);
            std::string_view name = m.name != nullptr ? std::string_view(m.name)
                                                      : Unique("material " + std::to_string(i + 1));
            materialNames_.emplace(m.tag, name);
            text_.Put("\nmaterial ");
            text_.Quoted(name);
            text_.Put('\n');
            if (m.shader != 0) {
                std::string_view shader;
                if (!CallName(m.shader, ("material \"" + std::string(name) + "\"").c_str(),
                              &shader))
                    return false;
                text_.Put("\t= ");
                text_.Quoted(shader);
                text_.Put('\n');
            }
            text_.Put("end material\n");
        }
        return true;
    }

    // A generated name that no given name takes.
    std::string_view Unique(std::string base) {
        std::string name = base;
        for (int k = 2; taken_.contains(name); ++k) name = base + " (" + std::to_string(k) + ")";
        const std::string_view kept = Generate(std::move(name));
        Claim(kept);
        return kept;
    }

    // --- function calls made through the scene interface (binary proxies)

    bool FunctionCalls() {
        // The name each call was registered under; a copy made from a name
        // must come from the call that name was given to.
        std::unordered_map<miTag, std::string_view> registered;
        std::unordered_map<std::string_view, miTag> latest;
        for (size_t i = 0; i < standin::ShaderNameCount(); ++i) {
            const standin::ShaderNameInfo n = standin::ShaderNameAt(i);
            registered.try_emplace(n.function, n.name);
            latest[n.name] = n.function;
        }
        std::unordered_set<std::string_view> assignedNames;
        for (size_t i = 0; i < standin::AssignedFunctionCount(); ++i) {
            const standin::AssignedFunctionInfo a = standin::AssignedFunctionAt(i);
            const auto it = registered.find(a.source);
            if (it == registered.end() || it->second != a.name)
                return Fail("function " + std::to_string(a.function) + " was copied from \"" +
                            a.name + "\", which does not name the call it came from");
            if (!assignedNames.insert(a.name).second)
                return Fail("more than one function was copied from \"" + std::string(a.name) +
                            "\"; scene text names one copy per registered name");
            itemNames_.emplace(a.function, Item{a.name, true});
        }
        for (size_t i = 0; i < standin::FunctionCallCount(); ++i) {
            const standin::FunctionCallInfo call = standin::FunctionCallAt(i);
            const auto it = registered.find(call.tag);
            if (it == registered.end())
                return Fail("function call " + std::to_string(call.tag) + " of \"" + call.function +
                            "\" was never registered under a name");
            if (latest[it->second] != call.tag)
                return Fail("\"" + std::string(it->second) +
                            "\" was registered for more than one function call");
            if (call.previous != 0)
                return Fail("function call \"" + std::string(it->second) +
                            "\" is chained to another, which scene text here cannot hold");
            Claim(it->second);
            text_.Put("\nshader ");
            text_.Quoted(it->second);
            text_.Put(' ');
            text_.Quoted(call.function);
            text_.Put(" (");
            for (size_t v = 0; v < call.valueCount; ++v) {
                const standin::CallValue& value = call.values[v];
                text_.Put(v == 0 ? "\n\t" : ",\n\t");
                text_.Quoted(value.name);
                text_.Put(' ');
                switch (value.type) {
                    case miTYPE_STRING:
                        text_.Quoted(value.text != nullptr ? value.text : "");
                        break;
                    case miTYPE_BOOLEAN:
                        text_.Put(value.integer != 0 ? "on" : "off");
                        break;
                    case miTYPE_INTEGER:
                        text_.Int(value.integer);
                        break;
                    case miTYPE_SCALAR:
                        text_.Float(value.scalar);
                        break;
                    case miTYPE_COLOR:
                    case miTYPE_VECTOR:
                    case miTYPE_TRANSFORM: {
                        float f[16];
                        const size_t n = value.byteCount / 4;
                        if (n > 16) return Fail("function call value too large");
                        std::memcpy(f, value.bytes, n * 4);
                        text_.Floats(f, n);
                        break;
                    }
                    default:
                        return Fail("function call \"" + std::string(it->second) + "\" value \"" +
                                    value.name + "\" has type " + std::to_string(value.type) +
                                    ", which scene text here cannot hold");
                }
            }
            text_.Put("\n)\n");
        }
        return true;
    }

    // --- objects

    bool Objects() {
        const size_t count = standin::ObjectCount();
        for (size_t i = 0; i < count; ++i) {
            const standin::ObjectInfo o = standin::ObjectAt(i);
            if (o.name != nullptr) Claim(o.name);
        }
        for (size_t i = 0; i < count; ++i) {
            const standin::ObjectInfo o = standin::ObjectAt(i);
            const std::string_view name = o.name != nullptr
                                              ? std::string_view(o.name)
                                              : Unique("object " + std::to_string(i + 1));
            itemNames_.emplace(o.tag, Item{name, false});
            if (!WriteObject(o, name)) return false;
        }
        return true;
    }

    bool WriteObject(const standin::ObjectInfo& o, std::string_view name) {
        text_.Put("\nobject ");
        text_.Quoted(name);
        text_.Put('\n');
        const miObject& r = *o.record;
        const std::pair<const char*, miUchar> flags[] = {
            {"visible", r.visible}, {"shadow", r.shadow},   {"trace", r.trace},
            {"select", r.select},   {"caustic", r.caustic}, {"globillum", r.globillum}};
        for (const auto& [flag, value] : flags) {
            if (value == 0) continue;
            text_.Put('\t');
            text_.Put(flag);
            if (value == 1) {
                text_.Put(" on\n");
            } else {
                text_.Put(' ');
                text_.Int(value);
                text_.Put('\n');
            }
        }
        text_.Put("\tgroup");
        if (o.merge != 0.0) {
            text_.Put(" merge ");
            text_.Double(o.merge);
        }
        text_.Put('\n');
        for (size_t v = 0; v < o.vectorCount; ++v) {
            text_.Put("\t\t");
            text_.Floats(&o.vectors[v].x, 3);
            text_.Put('\n');
        }
        for (size_t v = 0; v < o.vertexCount; ++v) {
            const standin::ObjectVertex& vertex = o.vertices[v];
            text_.Put("\t\tv ");
            text_.Int(vertex.position);
            if (vertex.normal >= 0) {
                text_.Put(" n ");
                text_.Int(vertex.normal);
            }
            for (uint32_t t = 0; t < vertex.textureCount; ++t) {
                const standin::ObjectTexture& texture = o.textures[vertex.firstTexture + t];
                text_.Put(" t ");
                text_.Int(texture.vector);
                if (texture.bumpU != -1 || texture.bumpV != -1) {
                    text_.Put(' ');
                    text_.Int(texture.bumpU);
                    text_.Put(' ');
                    text_.Int(texture.bumpV);
                }
            }
            text_.Put('\n');
        }
        for (size_t p = 0; p < o.polygonCount; ++p) {
            const standin::ObjectPolygon& polygon = o.polygons[p];
            text_.Put(polygon.convex != 0 ? "\t\tc " : "\t\tp ");
            if (polygon.material != 0) {
                const auto it = materialNames_.find(polygon.material);
                if (it == materialNames_.end())
                    return Fail("object \"" + std::string(name) + "\" polygon " +
                                std::to_string(p) + " has material tag " +
                                std::to_string(polygon.material) + ", which is no material");
                text_.Quoted(it->second);
                text_.Put(' ');
            }
            for (uint32_t k = 0; k < polygon.indexCount; ++k) {
                if (k != 0) text_.Put(' ');
                text_.Int(o.polygonIndices[polygon.firstIndex + k]);
            }
            text_.Put('\n');
        }
        text_.Put("\tend group\nend object\n");
        return true;
    }

    // --- instances and result groups

    struct Item {
        std::string_view name;
        bool geometry;               // a function: written as `geometry "name"`
        uint32_t position = kNever;  // an instance's: its name must still mean it
    };

    // One piece of the instance section as the serial pass settled it: an
    // instance with what its text needs beyond its record, or a line of a
    // result group.
    // Kept small: the plan writes a million of them and the formatting
    // threads read them, each chunk's on another core.
    struct Entry {
        enum class Kind : uint8_t { kInstance, kGroupBegin, kMember, kGroupEnd };
        Kind kind = Kind::kInstance;
        uint32_t at = 0;          // instance or member position, or group number
        uint32_t dataNumber = 0;  // 0: none
        uint32_t newDataSize = 0;
        const Item* item = nullptr;                  // in itemNames_, which keeps it in place
        const std::string_view* material = nullptr;  // in materialNames_; null: none
        const unsigned char* newData = nullptr;      // written just before, at first use
        const char* memberName = nullptr;
    };
    static_assert(sizeof(Entry) == 48);
    // Entries formatted together and written out in their turn. A group's
    // members are entries like the instances, so a group of a million is
    // formatted on many threads and never held whole.
    static Entry Line(Entry::Kind kind, uint32_t at = 0) {
        Entry entry;
        entry.kind = kind;
        entry.at = at;
        return entry;
    }
    // Chunks are cut by count alone, so the bytes never depend on the threads.
    // An instance counts as many lines of a group as its text is about as
    // long as theirs: a chunk of a group's members is then no smaller than
    // one of instances, and a group of a million is not a thousand small
    // chunks, each passed along the whole pipeline for a few kilobytes.
    static constexpr size_t kChunkInstances = 1024;
    static constexpr size_t kInstanceWeight = 16;
    static constexpr size_t kChunkWeight = kChunkInstances * kInstanceWeight;
    struct Chunk {
        std::vector<Entry> entries;
        size_t instances = 0;  // of its entries
        TextBuffer text;
        // Its instances' parts, read when it is formatted.
        std::unique_ptr<standin::InstanceParts[]> parts{
            new standin::InstanceParts[kChunkInstances]};
    };

    struct Group {
        miTag tag;
        const miTag* members;
        size_t memberCount;
        size_t seen = 0;  // of its instances planned so far
        size_t last = 0;  // position of its last instance, once seen
    };
    struct Cursor {
        size_t instance = 0, group = 0, member = 0;
        bool inGroup = false;
    };

    // The names' next positions are found on a thread of their own while the
    // instances are planned and formatted: the plan needs them first at a
    // group's members (for one frame, after the last instance) or at an
    // instance of an instance.
    void StartFindingNames(size_t count) {
        finding_ = std::thread([this, count] {
            try {
                names_.Find(count);
            } catch (...) {
                findFailed_ = std::current_exception();
            }
        });
    }
    const NextOfNames& Names() {
        if (finding_.joinable()) {
            finding_.join();
            if (findFailed_) std::rethrow_exception(findFailed_);
        }
        return names_;
    }

    bool Instances() {
        const size_t count = standin::InstanceCount();
        if (count >= kNever)
            return Fail(std::to_string(count) +
                        " instances are more than scene text is written for");
        StartFindingNames(count);
        // Each result group follows its last instance, the one that
        // completes its count; groups without members come first.
        const size_t groupCount = standin::ResultGroupCount();
        groups_.clear();
        groups_.reserve(groupCount);
        members_ = 0;
        for (size_t g = 0; g < groupCount; ++g) {
            const standin::ResultGroupInfo info = standin::ResultGroupAt(g);
            members_ += info.instanceCount;
            groupOfTag_.emplace(info.tag, g);
            groups_.push_back(Group{info.tag, info.instances, info.instanceCount});
            if (info.instanceCount == 0) complete_.push_back(g);
        }
        // Every chunk but the last is planned to at least its weight; the
        // plans past the last entry are empty and write nothing.
        const size_t weight = count * kInstanceWeight + members_ + 2 * groups_.size();
        const size_t chunks = weight / kChunkWeight + 1;
        Cursor cursor;
        const bool written = WriteInChunks<Chunk>(
            chunks,
            [&](Chunk& chunk) {
                if (!PlanChunk(&cursor, count, &chunk)) {
                    GroupsMiscounted(false);
                    return false;
                }
                return true;
            },
            [](Chunk& chunk) { FormatChunk(&chunk); },
            [&](const Chunk& chunk) {
                text_.Put(chunk.text.Held());
                if (!out_.flush()) return;
                TellWhatIsLeft(chunk, count);
                behind_.Written(text_.Handed());
            });
        if (!written) return false;
        if (GroupsMiscounted(true)) return false;
        if (options_.progress) options_.progress(1.0);
        return true;
    }

    // What the file will hold at least, from the fewest bytes per instance
    // that a chunk of instances alone took so far, with room to spare:
    // blocks allocated ahead then stop short of the file's end. On the
    // writing thread, after the chunk went to the stream.
    void TellWhatIsLeft(const Chunk& chunk, size_t count) {
        const size_t instances = chunk.instances;
        instancesWritten_ += instances;
        if (instances == 0 || instances != chunk.entries.size()) return;
        fewestPerInstance_ = std::min(fewestPerInstance_, chunk.text.Held().size() / instances);
        const size_t left = count - instancesWritten_;
        behind_.WillHoldAtLeast(text_.Handed() +
                                static_cast<int64_t>(left * (fewestPerInstance_ / 8 * 7)));
    }

    // True, with the message, when the groups do not hold the instances that
    // joined one (`atEnd`: or a group was never complete). Told in place of
    // any other fault, which may follow from it.
    bool GroupsMiscounted(bool atEnd) {
        const size_t grouped = Names().grouped;
        bool unwritten = false;
        if (atEnd)
            for (const Group& group : groups_) unwritten |= group.seen != group.memberCount;
        if (members_ == grouped && !unwritten) return false;
        Fail("result groups hold " + std::to_string(members_) + " instances, but " +
             std::to_string(grouped) + " instances joined one");
        return true;
    }

    // The next chunk's entries from `*cursor` on: every choice that depends
    // on what came before (user data numbers, the latest of each name, the
    // groups' numbers and places) is made here, in order.
    bool PlanChunk(Cursor* cursor, size_t count, Chunk* chunk) {
        chunk->entries.clear();
        chunk->instances = 0;
        Cursor& c = *cursor;
        for (size_t weight = 0; weight < kChunkWeight; ++weight) {
            if (c.inGroup) {
                const Group& group = groups_[complete_[c.group]];
                if (c.member == group.memberCount) {
                    chunk->entries.push_back(Line(Entry::Kind::kGroupEnd));
                    c.inGroup = false;
                    ++c.group;
                    continue;
                }
                const miTag tag = group.members[c.member++];
                const NextOfNames& names = Names();
                const uint32_t position = names.PositionOf(tag);
                if (position == kNever || position > group.last)
                    return Fail("result group " + std::to_string(group.tag) + " holds element " +
                                std::to_string(tag) + ", which is none of its instances");
                if (names.next[position] <= group.last)
                    return Fail(
                        "result group " + std::to_string(group.tag) + " holds instance \"" +
                        standin::InstanceWithTag(tag).name +
                        "\", whose name a later instance takes before the group is complete");
                chunk->entries.push_back(Line(Entry::Kind::kMember, position));
                chunk->entries.back().memberName = names.nameOf[position];
                continue;
            }
            // Groups are written in the order they are complete.
            if (c.group < complete_.size()) {
                chunk->entries.push_back(
                    Line(Entry::Kind::kGroupBegin, static_cast<uint32_t>(c.group + 1)));
                c.inGroup = true;
                c.member = 0;
                continue;
            }
            if (c.instance == count) break;
            const size_t i = c.instance++;
            // Instances are the bulk of a large scene's text; a report costs
            // a call through std::function, so one per many instances.
            if (options_.progress && i % (size_t{1} << 16) == 0)
                options_.progress(static_cast<double>(i) / static_cast<double>(count));
            if (!PlanInstance(i, &chunk->entries.emplace_back())) return false;
            ++chunk->instances;
            weight += kInstanceWeight - 1;
        }
        return true;
    }

    // The parts of the instance at `position` as the plan reads them: a
    // batch at a time, without the inverse, which only the text needs.
    const standin::InstanceParts& PlanPartsAt(size_t position) {
        if (position - planFirst_ >= planCount_) {
            planFirst_ = position;
            planCount_ = standin::InstancePartsAt(position, kPartsBatch, planParts_, 0);
            if (planCount_ == 0) {
                planParts_[0] = standin::InstanceParts{};
                planParts_[0].name = "";
            }
        }
        return planParts_[position - planFirst_];
    }

    bool PlanInstance(size_t position, Entry* planned) {
        const standin::InstanceParts& instance = PlanPartsAt(position);
        const miTag userData = instance.userdata, itemTag = instance.item;
        const miTag resultGroup = instance.resultGroup;
        // A material is kept only in a whole record.
        const miTag materialTag = instance.whole != nullptr ? instance.whole->material : 0;
        const miInteger materialArray =
            instance.whole != nullptr ? instance.whole->mtl_array_size : 0;
        const auto name = [&instance] { return std::string(instance.name); };
        planned->kind = Entry::Kind::kInstance;
        planned->at = static_cast<uint32_t>(position);
        uint32_t dataNumber = 0;
        if (userData != 0) {
            if (dataNumbers_.size() <= userData) dataNumbers_.resize(userData + 4096, 0);
            dataNumber = dataNumbers_[userData];
            if (dataNumber == 0) {
                dataNumber = dataNumbers_[userData] = ++dataWritten_;
                const standin::UserDataInfo data = standin::UserDataWithTag(userData);
                if (data.tag == 0)
                    return Fail("instance \"" + name() + "\" has user data tag " +
                                std::to_string(userData) + ", which is no user data");
                planned->newData = static_cast<const unsigned char*>(data.bytes);
                planned->newDataSize = static_cast<uint32_t>(data.size);
            }
        }
        planned->dataNumber = dataNumber;
        const Item* item = FindItem(itemTag, position);
        if (item == nullptr)
            return Fail("instance \"" + name() + "\" shows element " + std::to_string(itemTag) +
                        ", which is no object, copied function or earlier instance");
        // Its name means the shown instance only while no instance since took it.
        if (item->position != kNever && Names().next[item->position] < position)
            return Fail("instance \"" + name() + "\" shows instance \"" + std::string(item->name) +
                        "\", whose name an instance between the two takes again");
        planned->item = item;
        if (materialTag != 0) {
            if (materialTag != lastMaterialTag_) {
                const auto it = materialNames_.find(materialTag);
                if (it != materialNames_.end()) {
                    lastMaterialTag_ = materialTag;
                    lastMaterial_ = &it->second;
                }
            }
            if (materialTag != lastMaterialTag_ || materialArray != 0)
                return Fail("instance \"" + name() +
                            "\" has a material that is no single material");
            planned->material = lastMaterial_;
        }
        if (resultGroup != 0) {
            if (resultGroup != lastGroupTag_) {
                const auto it = groupOfTag_.find(resultGroup);
                if (it == groupOfTag_.end()) return true;  // told as a miscount at the end
                lastGroupTag_ = resultGroup;
                lastGroup_ = it->second;
            }
            Group& group = groups_[lastGroup_];
            if (++group.seen == group.memberCount) {
                group.last = position;
                complete_.push_back(lastGroup_);
            }
        }
        return true;
    }

    // Reads nothing but the chunk and the database, so chunks are formatted on any thread.
    static void FormatChunk(Chunk* chunk) {
        TextBuffer& text = chunk->text;
        text.Clear();
        // The plan took the instances in order, so a chunk's are consecutive.
        size_t first = 0, instances = 0;
        for (const Entry& entry : chunk->entries) {
            if (entry.kind != Entry::Kind::kInstance) continue;
            if (instances++ == 0) first = entry.at;
        }
        const size_t read = instances == 0
                                ? 0
                                : standin::InstancePartsAt(first, instances, chunk->parts.get(),
                                                           standin::kPartsInverse);
        size_t instance = 0;
        for (const Entry& entry : chunk->entries) {
            switch (entry.kind) {
                case Entry::Kind::kInstance:
                    if (instance < read) FormatInstance(entry, chunk->parts[instance], text);
                    ++instance;
                    break;
                case Entry::Kind::kGroupBegin:
                    text.Put("\ninstgroup \"result ");
                    text.Int(entry.at);
                    text.Put("\"\n");
                    break;
                case Entry::Kind::kMember: {
                    const std::string_view name = entry.memberName;
                    char* p = text.Room(QuotedRoom(name) + 2);
                    *p++ = '\t';
                    p = QuotedAt(p, name);
                    *p++ = '\n';
                    text.Advance(p);
                    break;
                }
                case Entry::Kind::kGroupEnd:
                    text.Put("end instgroup\n");
                    break;
            }
        }
    }

    // Written straight into room asked for once: an instance's text is
    // some thirty pieces, each a call through the buffer otherwise.
    static void FormatInstance(const Entry& entry, const standin::InstanceParts& instance,
                               TextBuffer& text) {
        const std::string_view name = instance.name;
        // A whole record's flags may be other than 0 and 1.
        const auto flag = [&instance](miUchar miInstance::*field, uint32_t bit) -> miUchar {
            if (instance.whole != nullptr) return (*instance.whole).*field;
            return (instance.flags & bit) != 0 ? 1 : 0;
        };
        const miUchar visible = flag(&miInstance::visible, standin::kInstanceVisible);
        const miUchar shadow = flag(&miInstance::shadow, standin::kInstanceShadow);
        const miUchar trace = flag(&miInstance::trace, standin::kInstanceTrace);
        char* p = text.Room(QuotedRoom(name) + QuotedRoom(entry.item->name) +
                            (entry.material != nullptr ? QuotedRoom(*entry.material) : 0) +
                            2 * size_t{entry.newDataSize} + 2 * 16 * kFloatRoom + 256);
        if (entry.newData != nullptr) {
            p = Literal(p, "\ndata ");
            p = DataNameAt(p, entry.dataNumber);
            *p++ = ' ';
            p = std::to_chars(p, p + 16, entry.newDataSize).ptr;
            p = Literal(p, " [ '");
            p = HexAt(p, entry.newData, entry.newDataSize);
            p = Literal(p, "' ]\n");
        }
        p = Literal(p, "\ninstance ");
        p = QuotedAt(p, name);
        p = entry.item->geometry ? Literal(p, " geometry ") : Literal(p, " ");
        p = QuotedAt(p, entry.item->name);
        p = Literal(p, "\n\ttransform ");
        p = FloatTexts(p, instance.globalToLocal, 16, ' ');
        p = Literal(p, "\n\tlocal_to_global ");
        p = FloatTexts(p, instance.localToGlobal, 16, ' ');
        *p++ = '\n';
        if (entry.material != nullptr) {
            p = Literal(p, "\tmaterial ");
            p = QuotedAt(p, *entry.material);
            *p++ = '\n';
        }
        if (visible != 1 || shadow != 1 || trace != 1) {
            p = Literal(p, "\tvisible");
            p = visible != 0 ? Literal(p, " on\n") : Literal(p, " off\n");
            p = Literal(p, "\tshadow");
            p = shadow != 0 ? Literal(p, " on\n") : Literal(p, " off\n");
            p = Literal(p, "\ttrace");
            p = trace != 0 ? Literal(p, " on\n") : Literal(p, " off\n");
        }
        if (entry.dataNumber != 0) {
            p = Literal(p, "\tdata ");
            p = DataNameAt(p, entry.dataNumber);
            *p++ = '\n';
        }
        p = Literal(p, "end instance\n");
        text.Advance(p);
    }

    // User data is named by its place among the user data written, so the
    // same database always gives the same names.
    static char* DataNameAt(char* p, uint32_t number) {
        p = Literal(p, "\"data ");
        p = std::to_chars(p, p + 16, number).ptr;
        *p++ = '"';
        return p;
    }

    // The item instance `position` shows; an instance shown must come before it.
    const Item* FindItem(miTag tag, size_t position) {
        if (tag == lastItemTag_ && lastItem_ != nullptr) return lastItem_;
        auto it = itemNames_.find(tag);
        if (it == itemNames_.end()) {
            // An instance of an instance: rare, so instances are not indexed.
            const uint32_t shown = Names().PositionOf(tag);
            if (shown == kNever || shown >= position) return nullptr;
            const std::string_view name = Generate(standin::InstanceWithTag(tag).name);
            it = itemNames_.emplace(tag, Item{name, false, shown}).first;
        }
        lastItemTag_ = tag;
        lastItem_ = &it->second;
        return lastItem_;
    }

    TextBuffer text_;
    std::ostream& out_;
    const SceneTextOptions& options_;
    std::string* error_;
    std::deque<std::string> generated_;
    std::unordered_set<std::string_view> taken_;
    std::unordered_map<miTag, std::string_view> callNames_;
    std::unordered_map<miTag, std::string_view> materialNames_;
    std::unordered_map<miTag, Item> itemNames_;
    std::vector<uint32_t> dataNumbers_;  // by user-data tag: its number, 0 before it is written
    uint32_t dataWritten_ = 0;
    NextOfNames names_;  // through Names() once the instances are planned
    std::thread finding_;
    std::exception_ptr findFailed_;
    size_t members_ = 0;
    std::unordered_map<miTag, size_t> groupOfTag_;
    std::vector<size_t> complete_;  // groups by when their last instance came
    miTag lastGroupTag_ = 0;
    size_t lastGroup_ = 0;
    std::vector<Group> groups_;  // in the order they are written
    miTag lastItemTag_ = 0;
    const Item* lastItem_ = nullptr;
    miTag lastMaterialTag_ = 0;
    const std::string_view* lastMaterial_ = nullptr;
    standin::InstanceParts planParts_[kPartsBatch];
    size_t planFirst_ = 0, planCount_ = 0;
    WriteBehind behind_;
    // On the writing thread: what the file will hold (TellWhatIsLeft).
    size_t instancesWritten_ = 0;
    size_t fewestPerInstance_ = SIZE_MAX;
};

}  // namespace

namespace detail {
void SetNameHashForTesting(uint64_t (*hash)(std::string_view)) { nameHashForTesting = hash; }
}  // namespace detail

bool WriteSceneText(std::ostream& out, const SceneTextOptions& options, std::string* error,
                    WriteStats* stats) {
    bool ok;
    int64_t bytes = 0;
    {
        Writer writer(out, options, error);
        ok = writer.Run();
        bytes = writer.Bytes();
    }
    if (ok && !out) {
        if (error != nullptr) *error = "writing the scene text failed";
        return false;
    }
    if (ok && stats != nullptr) stats->bytes = bytes;
    return ok;
}

bool WriteSceneText(std::ostream& out, const SceneTextOptions& options, std::string* error) {
    return WriteSceneText(out, options, error, nullptr);
}

bool WriteSceneTextFile(const std::filesystem::path& path, const SceneTextOptions& options,
                        std::string* error, WriteStats* stats) {
    return WriteFileAtomically(
        path,
        [&](std::ostream& out, std::string* e) { return WriteSceneText(out, options, e, stats); },
        error);
}

bool WriteSceneTextFile(const std::filesystem::path& path, const SceneTextOptions& options,
                        std::string* error) {
    return WriteSceneTextFile(path, options, error, nullptr);
}

}  // namespace fernfall::writers
