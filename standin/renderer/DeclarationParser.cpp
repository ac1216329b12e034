// Reader of `declare shader` blocks and the parameter-block layout they
// imply, so tests can build parameter blocks the way the renderer would lay
// them out from the library's declaration file.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "standin/renderer/Database.h"

namespace fernfall::standin {

namespace {

enum class TokenKind { Word, String, Integer, Punct, End };

// The text is a view into the parser's input, not a copy, so a token is only good while that input
// lives. For a string it leaves out the quotes, and for the end of input it is empty.
struct Token {
    TokenKind kind;
    std::string_view text;
    int line;
};

struct SimpleType {
    const char* word;
    miParam_type code;
};
// "struct" and "array" are left out on purpose: TypeCode answers for the first, and Parameter
// handles the second as a prefix to a type.
constexpr SimpleType kTypes[] = {
    {"boolean", miTYPE_BOOLEAN},   {"integer", miTYPE_INTEGER}, {"scalar", miTYPE_SCALAR},
    {"color", miTYPE_COLOR},       {"vector", miTYPE_VECTOR},   {"shader", miTYPE_SHADER},
    {"geometry", miTYPE_GEOMETRY}, {"string", miTYPE_STRING},
};

// Declaration files nest structs a level or two. Each level is a frame of
// the recursion and a longer dotted path for every member under it, so a
// deep nesting is refused before it costs the stack or memory.
constexpr int kMaxStructDepth = 32;

// Recursive descent with one token of lookahead. Each parsing step starts with token_ on its first
// token and, on success, leaves token_ on the first token after it.
class Parser {
public:
    // The text must outlive the parser, because token_ and the name sets hold views into it. What
    // goes into out is copied by Keep.
    Parser(std::string_view text, detail::ParsedSet& out) : text_(text), out_(out) {}

    // Parses everything; on failure leaves line_ and message_ set.
    bool Run() {
        if (!Advance()) return false;
        while (token_.kind != TokenKind::End) {
            if (!IsWord("declare")) return Fail("expected 'declare'");
            if (!Declaration()) return false;
        }
        return true;
    }

    int errorLine() const { return line_; }
    const char* errorMessage() const { return message_; }

private:
    bool Fail(const char* message) {
        // Only the first failure is recorded, so the message and line name the place where parsing
        // really stopped.
        if (message_ == nullptr) {
            message_ = message;
            line_ = token_.line;
        }
        return false;
    }

    bool IsWord(std::string_view word) const {
        return token_.kind == TokenKind::Word && token_.text == word;
    }
    bool IsPunct(char c) const {
        return token_.kind == TokenKind::Punct && token_.text.size() == 1 && token_.text[0] == c;
    }

    // Reads the next token into token_.
    bool Advance() {
        for (;;) {
            while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                           text_[pos_] == '\r' || text_[pos_] == '\n')) {
                // Every newline is counted here: a comment stops in front of its newline and a
                // string may not contain one.
                if (text_[pos_] == '\n') ++line_now_;
                ++pos_;
            }
            if (pos_ < text_.size() && text_[pos_] == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
                continue;
            }
            break;
        }
        // Set before the token is read, so that a failure below reports the current line and not
        // the line of the previous token.
        token_.line = line_now_;
        if (pos_ >= text_.size()) {
            token_ = Token{TokenKind::End, {}, line_now_};
            return true;
        }
        const char c = text_[pos_];
        const size_t start = pos_;
        // There are no escapes: a backslash is an ordinary character and the next quote ends the
        // string. Reaching a newline first is an error, which keeps a forgotten quote from
        // swallowing the rest of the file.
        if (c == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\n') ++pos_;
            if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("unterminated string");
            token_ = Token{TokenKind::String, text_.substr(start + 1, pos_ - start - 1), line_now_};
            ++pos_;
            return true;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            while (pos_ < text_.size() &&
                   ((text_[pos_] >= 'a' && text_[pos_] <= 'z') ||
                    (text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                    (text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '_'))
                ++pos_;
            token_ = Token{TokenKind::Word, text_.substr(start, pos_ - start), line_now_};
            return true;
        }
        // Unsigned digits only. A word cannot start with a digit, so 12ab is read as the integer
        // 12 followed by the word ab.
        if (c >= '0' && c <= '9') {
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            token_ = Token{TokenKind::Integer, text_.substr(start, pos_ - start), line_now_};
            return true;
        }
        if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
            ++pos_;
            token_ = Token{TokenKind::Punct, text_.substr(start, 1), line_now_};
            return true;
        }
        return Fail("unexpected character");
    }

    bool Expect(char c, const char* message) {
        if (!IsPunct(c)) return Fail(message);
        return Advance();
    }

    bool ExpectWord(std::string_view word, const char* message) {
        if (!IsWord(word)) return Fail(message);
        return Advance();
    }

    // A type keyword's code, kTypeStruct for `struct`, -1 for anything else.
    miParam_type TypeCode() const {
        if (token_.kind != TokenKind::Word) return -1;
        if (token_.text == "struct") return kTypeStruct;
        for (const SimpleType& t : kTypes)
            if (token_.text == t.word) return t.code;
        return -1;
    }

    // Copies the text into the set because token views end with the input. The returned pointer
    // relies on the container keeping its strings in place as it grows, since a short string may
    // hold its characters within itself.
    const char* Keep(std::string text) { return out_.texts.emplace_back(std::move(text)).c_str(); }

    bool Declaration() {
        const int line = token_.line;
        if (!Advance()) return false;
        if (!ExpectWord("shader", "expected 'shader' after 'declare'")) return false;
        ParsedShader shader{};
        shader.line = line;
        // Stays -1 when the declaration names no result type, which is allowed.
        shader.resultType = -1;
        if (token_.kind == TokenKind::Word) {
            shader.resultType = TypeCode();
            if (shader.resultType < 0) return Fail("unknown result type");
            if (!Advance()) return false;
            if (shader.resultType == kTypeStruct) {
                // The result's members lay out no parameter block: parse and drop.
                std::vector<ParsedField> members;
                // Parameter appends to whatever target_ points at, so it is aimed at a throwaway
                // list while the result struct is read. Otherwise the result's members would show
                // up among the shader's fields.
                std::vector<ParsedField>* saved = target_;
                target_ = &members;
                int32_t size = 0;
                const bool ok = Members("", 0, &size, 1);
                target_ = saved;
                if (!ok) return false;
            }
        }
        if (token_.kind != TokenKind::String) return Fail("expected the shader name in quotes");
        if (token_.text.empty()) return Fail("empty shader name");
        // Duplicates are refused within one parsed text only. The same name in a later text is
        // accepted, and FindParsedShader then prefers the later one.
        if (!shaderNames_.insert(token_.text).second) return Fail("shader declared twice");
        shader.name = Keep(std::string(token_.text));
        if (!Advance()) return false;

        // The fields of all shaders share one array, so a shader is remembered by the index of its
        // first field and its count. A pointer taken now could dangle when the array grows.
        const size_t firstField = out_.fields.size();
        target_ = &out_.fields;
        if (!Expect('(', "expected '(' after the shader name")) return false;
        int32_t offset = 0;
        Names names;
        if (!IsPunct(')')) {
            for (;;) {
                if (!Parameter("", offset, names, &offset, 0)) return false;
                if (IsPunct(')')) break;
                // A trailing comma is refused: the next Parameter call would find the closing
                // bracket where it needs a type.
                if (!Expect(',', "expected ',' or ')' after a parameter")) return false;
            }
        }
        if (!Advance()) return false;
        // The version and apply clauses may come in either order and may repeat. A later version
        // replaces an earlier one, while apply kinds add up in the mask.
        for (;;) {
            if (IsWord("version")) {
                if (!Advance()) return false;
                // Nine digits give at most 999999999, which fits a 32-bit int, so std::stoi below
                // cannot throw.
                if (token_.kind != TokenKind::Integer || token_.text.size() > 9)
                    return Fail("expected a version number");
                shader.version = std::stoi(std::string(token_.text));
                if (!Advance()) return false;
            } else if (IsWord("apply")) {
                // The do loop demands at least one kind after apply, and one more after each
                // comma.
                do {
                    if (!Advance()) return false;
                    if (IsWord("texture")) {
                        shader.applyMask |= kApplyTexture;
                    } else if (IsWord("geometry")) {
                        shader.applyMask |= kApplyGeometry;
                    } else {
                        return Fail("unknown apply kind");
                    }
                    if (!Advance()) return false;
                } while (IsPunct(','));
            } else {
                break;
            }
        }
        if (!ExpectWord("end", "expected 'version', 'apply' or 'end declare'")) return false;
        if (!ExpectWord("declare", "expected 'declare' after 'end'")) return false;
        shader.blockSize = offset;
        // Struct members are counted too, as they sit in the same flat array as the parameters.
        shader.fieldCount = out_.fields.size() - firstField;
        // Field pointers are set once the set's field array stops growing.
        shader.fields = nullptr;
        firstFields_.push_back(firstField);
        out_.shaders.push_back(shader);
        return true;
    }

    using Names = std::unordered_set<std::string_view>;

    // `{ param, ... }` of a struct at block offset `base`, `depth` structs
    // deep; *size gets its bytes.
    bool Members(const std::string& prefix, int32_t base, int32_t* size, int depth) {
        // Structs in the result type and in the parameters both start at depth 1, so 32 levels
        // pass and the 33rd is refused before its brace is read.
        if (depth > kMaxStructDepth) return Fail("structs nest more than 32 deep");
        if (!Expect('{', "expected '{' to open the struct")) return false;
        int32_t offset = base;
        // A fresh set for each struct, so a name must be unique among its siblings but may recur
        // in another struct.
        Names names;
        if (IsPunct('}')) return Fail("empty struct");
        for (;;) {
            // Offsets count from the start of the whole block, not of the struct, which is why
            // base is subtracted at the end to get the size.
            if (!Parameter(prefix, offset, names, &offset, depth)) return false;
            if (IsPunct('}')) break;
            if (!Expect(',', "expected ',' or '}' after a struct member")) return false;
        }
        *size = offset - base;
        return Advance();
    }

    // One parameter at `offset`; *end gets the offset after it.
    bool Parameter(const std::string& prefix, int32_t offset, Names& names, int32_t* end,
                   int depth) {
        const bool isArray = IsWord("array");
        if (isArray && !Advance()) return false;
        if (isArray && IsWord("array")) return Fail("arrays of arrays are not supported");
        const miParam_type type = TypeCode();
        if (type < 0) return Fail("unknown parameter type");
        if (!Advance()) return false;
        if (token_.kind != TokenKind::String) return Fail("expected the parameter name in quotes");
        if (token_.text.empty()) return Fail("empty parameter name");
        if (!names.insert(token_.text).second) return Fail("parameter declared twice");
        const std::string path = prefix + std::string(token_.text);
        if (!Advance()) return false;

        const size_t index = target_->size();
        // The entry goes in before its members, so a struct comes ahead of them in the array. Its
        // sizes are filled in afterwards, once the members are known.
        target_->push_back(ParsedField{Keep(path), type, isArray ? 1 : 0, offset, 0, -1, -1, 0});
        // An array takes an 8-byte header, with the count in its second half, followed by room for
        // one element. With 4-byte elements at offset 12, the count is at 16, the element at 20
        // and the next parameter at 24.
        const int32_t elementOffset = isArray ? offset + 8 : offset;
        int32_t elementSize = detail::TypeSize(type);
        if (type == kTypeStruct && !Members(path + ".", elementOffset, &elementSize, depth + 1))
            return false;
        // Looked up again by index because reading the members may have moved the array.
        ParsedField& field = (*target_)[index];
        field.elementSize = elementSize;
        field.size = isArray ? 8 + elementSize : elementSize;
        if (isArray) {
            field.countOffset = offset + 4;
            field.elementOffset = elementOffset;
        }
        *end = offset + field.size;
        return true;
    }

public:
    // Runs parallel to out_.shaders: entry i is the index of shader i's first field. Parse turns
    // these into pointers.
    std::vector<size_t> firstFields_;

private:
    std::string_view text_;
    detail::ParsedSet& out_;
    std::vector<ParsedField>* target_ = nullptr;
    Names shaderNames_;
    Token token_{TokenKind::End, {}, 1};
    size_t pos_ = 0;
    // The line being read now, whereas line_ is the line of the recorded failure.
    int line_now_ = 1;
    int line_ = 0;
    const char* message_ = nullptr;
};

}  // namespace

namespace {

// The answer when even the set to hold an error could not be made.
constexpr char kOutOfMemory[] = "out of memory while reading declarations";

// The set is added to the database first and stays there even on failure, because it owns the
// error text that the result points to.
DeclarationParse Parse(std::string_view text) {
    detail::Database& db = detail::Db();
    detail::ParsedSet& set = db.parsed_.emplace_back();
    try {
        Parser parser(text, set);
        if (!parser.Run()) {
            set.error = parser.errorMessage();
            // One error rejects the whole text, including shaders that were read completely before
            // it.
            set.shaders.clear();
            set.fields.clear();
            return DeclarationParse{0, parser.errorLine(), set.error.c_str(), 0, 0};
        }
        const size_t first = db.parsedIndex_.size();
        // Reserving up front means the loop below cannot run out of memory halfway and leave part
        // of the set indexed.
        db.parsedIndex_.reserve(first + set.shaders.size());
        for (size_t i = 0; i < set.shaders.size(); ++i) {
            set.shaders[i].fields = set.fields.data() + parser.firstFields_[i];
            db.parsedIndex_.emplace_back(db.parsed_.size() - 1, i);
        }
        // The new shaders occupy a run of the index: with 3 already there and 2 parsed, first is 3
        // and the count is 2. A text without declarations succeeds with a count of 0.
        return DeclarationParse{1, 0, "", first, set.shaders.size()};
    } catch (const std::bad_alloc&) {
        // Nothing of the set is indexed yet; its shaders are dropped.
        set.shaders.clear();
        set.fields.clear();
        set.texts.clear();
        return DeclarationParse{0, 0, kOutOfMemory, 0, 0};
    }
}

}  // namespace

DeclarationParse ParseDeclarations(const char* text) noexcept {
    try {
        // Null is read as an empty text. The handler below is needed because Parse adds its set
        // before entering its own try block.
        return Parse(text != nullptr ? std::string_view(text) : std::string_view());
    } catch (const std::bad_alloc&) {
        return DeclarationParse{0, 0, kOutOfMemory, 0, 0};
    }
}

DeclarationParse ParseDeclarationFile(const char* path) noexcept {
    std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    try {
        if (file == nullptr) {
            detail::ParsedSet& set = detail::Db().parsed_.emplace_back();
            set.error = std::string("cannot open ") + (path != nullptr ? path : "(null)");
            return DeclarationParse{0, 0, set.error.c_str(), 0, 0};
        }
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
        // Cleared after closing so that the handler below never closes the file a second time.
        file = nullptr;
        return ParseDeclarations(text.c_str());
    } catch (const std::bad_alloc&) {
        if (file != nullptr) std::fclose(file);
        return DeclarationParse{0, 0, kOutOfMemory, 0, 0};
    }
}

size_t ParsedShaderCount() noexcept { return detail::Db().parsedIndex_.size(); }

// An index out of range gives an empty ParsedShader. Otherwise the result is a copy whose name and
// fields still point into the stored set.
ParsedShader ParsedShaderAt(size_t index) noexcept {
    detail::Database& db = detail::Db();
    if (index >= db.parsedIndex_.size()) return ParsedShader{};
    const auto [set, position] = db.parsedIndex_[index];
    return db.parsed_[set].shaders[position];
}

ParsedShader FindParsedShader(const char* name) noexcept {
    detail::Database& db = detail::Db();
    if (name == nullptr) return ParsedShader{};
    // Searches from the newest entry back, so the latest declaration of a name wins.
    for (size_t i = db.parsedIndex_.size(); i-- > 0;) {
        ParsedShader shader = ParsedShaderAt(i);
        if (std::strcmp(shader.name, name) == 0) return shader;
    }
    return ParsedShader{};
}

// Struct members are found by dotted path, such as outer.inner. An empty shader from a failed
// lookup can be passed in and yields an empty field.
ParsedField FindParsedField(const ParsedShader& shader, const char* path) noexcept {
    if (path == nullptr || shader.fields == nullptr) return ParsedField{};
    for (size_t i = 0; i < shader.fieldCount; ++i)
        if (std::strcmp(shader.fields[i].name, path) == 0) return shader.fields[i];
    return ParsedField{};
}

}  // namespace fernfall::standin
