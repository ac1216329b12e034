// The scene-text reader's tokens and its name tables, shared by the reader
// and the threads that read instances ahead of it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fernfall::standin::scenetext {

enum class Token : uint8_t { End, Word, String, Bytes, Punct };

// Tokens of a text. Its state at a statement's first token depends on the
// text from there on and nothing before, save the line count and a fault of
// an earlier string (`bad_`): so a statement read from its own start, on
// another thread, reads as the reader itself would read it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The text may still be arriving: then text_ is what has arrived, and
    // `more` is asked for more once a token reaches its end. It waits until
    // more than `have` bytes are there, or all there will be, and says
    // whether what it gives is all.
    using More = bool (*)(void* context, size_t have, std::string_view* text);
    void SetMore(More more, void* context) {
        more_ = more;
        moreContext_ = context;
    }

    void Next() {
        if (more_ == nullptr) [[likely]] {
            Take();
            return;
        }
        NextArriving();
    }

    // Makes sure the text reaches past `pos`, or is all there is.
    void Reach(size_t pos) {
        while (pos >= text_.size() && more_ != nullptr) Widen();
    }

private:
    // A token that ran to the end of what has arrived may go on in what has
    // not: it is taken again from where it began, as if it had all arrived.
    void NextArriving() {
        const size_t pos = pos_;
        const int line = line_, tokenLine = tokenLine_;
        const std::string bad = bad_;
        Take();
        while (pos_ >= text_.size() && more_ != nullptr) {
            if (!Widen()) continue;
            pos_ = pos;
            line_ = line;
            tokenLine_ = tokenLine;
            bad_ = bad;
            Take();
        }
    }

    // Whether the text grew.
    bool Widen() {
        std::string_view wider;
        if (more_(moreContext_, text_.size(), &wider)) more_ = nullptr;
        if (wider.size() <= text_.size()) return false;
        text_ = wider;
        return true;
    }

private:
    void Take() {
        consumedLine_ = tokenLine_;
        for (;;) {
            while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                           text_[pos_] == '\r' || text_[pos_] == '\n')) {
                if (text_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (pos_ < text_.size() && text_[pos_] == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
                continue;
            }
            break;
        }
        tokenLine_ = line_;
        tokenPos_ = pos_;
        if (pos_ >= text_.size()) {
            kind_ = Token::End;
            token_ = {};
            return;
        }
        const char c = text_[pos_];
        if (c == '"') {
            kind_ = Token::String;
            String();
            return;
        }
        if (c == '\'') {
            const size_t end = text_.find('\'', pos_ + 1);
            kind_ = Token::Bytes;
            if (end == std::string_view::npos) {
                bad_ = "a byte string is not closed";
                token_ = {};
                pos_ = text_.size();
                return;
            }
            token_ = text_.substr(pos_ + 1, end - pos_ - 1);
            for (char b : token_)
                if (b == '\n') ++line_;
            pos_ = end + 1;
            return;
        }
        if (IsPunctuation(c)) {
            kind_ = Token::Punct;
            token_ = text_.substr(pos_, 1);
            ++pos_;
            return;
        }
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char d = text_[pos_];
            if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '"' || d == '\'' ||
                d == '#' || IsPunctuation(d))
                break;
            ++pos_;
        }
        kind_ = Token::Word;
        token_ = text_.substr(start, pos_ - start);
    }

public:
    bool IsWord(std::string_view word) const { return kind_ == Token::Word && token_ == word; }
    bool IsPunct(char c) const { return kind_ == Token::Punct && token_[0] == c; }

    // A number the way the reader takes one: a whole word, an optional '+'.
    template <class T>
    bool TokenNumber(T* out) const {
        if (kind_ != Token::Word) return false;
        const char* begin = token_.data();
        const char* end = begin + token_.size();
        if (begin != end && *begin == '+') ++begin;
        const auto r = std::from_chars(begin, end, *out);
        return r.ec == std::errc() && r.ptr == end;
    }

    static bool IsPunctuation(char c) {
        return c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '=';
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t tokenPos_ = 0;  // where the token looked at starts
    int line_ = 1;
    int tokenLine_ = 1;
    int consumedLine_ = 1;
    Token kind_ = Token::End;
    std::string_view token_;
    // Unescaped strings, kept for the whole parse: names are keys of the
    // reader's tables.
    std::deque<std::string> escaped_;
    std::string bad_;

private:
    More more_ = nullptr;
    void* moreContext_ = nullptr;

    // A quoted string. token_ is a view into the text when it holds no
    // escape, else into an unescaped copy.
    void String() {
        const size_t start = pos_ + 1;
        size_t end = start;
        while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' && text_[end] != '\n')
            ++end;
        if (end < text_.size() && text_[end] == '"') {
            token_ = text_.substr(start, end - start);
            pos_ = end + 1;
            return;
        }
        std::string& string_ = escaped_.emplace_back();
        ++pos_;
        for (;;) {
            if (pos_ >= text_.size() || text_[pos_] == '\n') {
                bad_ = "a string is not closed on its line";
                break;
            }
            const char c = text_[pos_++];
            if (c == '"') break;
            if (c != '\\') {
                string_.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) continue;
            const char e = text_[pos_++];
            if (e == 'n') {
                string_.push_back('\n');
            } else if (e == 't') {
                string_.push_back('\t');
            } else if (e == 'x' && pos_ + 2 <= text_.size()) {
                unsigned value = 0;
                const auto r =
                    std::from_chars(text_.data() + pos_, text_.data() + pos_ + 2, value, 16);
                if (r.ptr != text_.data() + pos_ + 2) bad_ = "a \\x escape needs two hex digits";
                string_.push_back(static_cast<char>(value));
                pos_ += 2;
            } else {
                string_.push_back(e);
            }
        }
        token_ = string_;
    }
};

// A name with its hash, which the threads reading ahead work out so that the
// reader's own thread only probes.
struct NameRef {
    const char* text;
    size_t size;
    uint32_t hash;

    std::string_view View() const { return {text, size}; }
};

inline uint32_t NameHash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325u;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    // Names differ mostly in their last digits; mixing spreads them over
    // the table's high bits, which pick the slot.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

inline NameRef MakeName(std::string_view name) {
    return NameRef{name.data(), name.size(), NameHash(name)};
}

// Names, or any bytes, copied into blocks of their own, so that the text
// they came from may go while they are still looked for. What is kept never
// moves: a store of millions that grew by doubling would copy itself again
// and again, and hold two copies at the moment it grew.
class NameStore {
public:
    const char* Keep(const NameRef& name) { return Keep(name.text, name.size); }
    const char* Keep(const char* bytes, size_t size) {
        constexpr size_t kBlock = size_t{1} << 20;
        if (size > blockLeft_ || blockNext_ == nullptr) {
            const size_t block = std::max(kBlock, size);
            // Written before it is read: no need to clear it first.
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
            blockNext_ = blocks_.back().get();
            blockLeft_ = block;
        }
        char* kept = blockNext_;
        if (size != 0) std::memcpy(kept, bytes, size);
        blockNext_ += size;
        blockLeft_ -= size;
        return kept;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* blockNext_ = nullptr;
    size_t blockLeft_ = 0;
};

// A log appended to in blocks that never move, for the same reason.
template <class T>
class BlockLog {
public:
    void push_back(const T& value) {
        if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kMask + 1));
        blocks_.back()[size_ & kMask] = value;
        ++size_;
    }
    T& operator[](size_t i) { return blocks_[i >> kShift][i & kMask]; }
    T& back() { return (*this)[size_ - 1]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr size_t kShift = 14;
    static constexpr size_t kMask = (size_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// Name -> value, open addressing: one flat array, no allocation per name,
// nothing to walk when it goes. The names are copied into blocks of the
// table's own, so that the text they came from may go while it is read.
template <class V>
class NameTable {
public:
    V* Find(const NameRef& name) {
        if (slots_.empty()) return nullptr;
        for (size_t i = Home(name.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            Slot& s = slots_[i];
            if (s.text == nullptr) return nullptr;
            if (s.hash == name.hash && s.size == name.size &&
                std::string_view(s.text, s.size) == name.View())
                return &s.value;
        }
    }

    // The value under `name`, made as V{} when the name is new. When the
    // table must grow, it grows to hold `expected` names at least: each
    // growth moves every name once more, to places all over memory.
    V& Set(const NameRef& name, size_t expected = 0) {
        if (name.size > UINT32_MAX) throw std::length_error("a name of 4 GiB or more");
        if ((used_ + 1) * 4 > slots_.size() * 3) Grow(expected);
        for (size_t i = Home(name.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            Slot& s = slots_[i];
            if (s.text == nullptr) {
                s.text = names_.Keep(name);
                s.size = static_cast<uint32_t>(name.size);
                s.hash = name.hash;
                ++used_;
                return s.value;
            }
            if (s.hash == name.hash && s.size == name.size &&
                std::string_view(s.text, s.size) == name.View())
                return s.value;
        }
    }

    // Where `name` would be looked for, brought into the cache ahead of use.
    void Prefetch(const NameRef& name) const {
#if defined(__GNUC__)
        if (!slots_.empty()) __builtin_prefetch(&slots_[Home(name.hash)]);
#else
        (void)name;
#endif
    }

    // The name in `name`'s home slot, once that slot is in the cache: a
    // lookup compares the bytes, which lie apart from the slots.
    void PrefetchName(const NameRef& name) const {
#if defined(__GNUC__)
        if (!slots_.empty()) __builtin_prefetch(slots_[Home(name.hash)].text);
#else
        (void)name;
#endif
    }

    size_t Count() const { return used_; }

private:
    struct Slot {
        const char* text = nullptr;  // null: free
        uint32_t size = 0;
        uint32_t hash = 0;
        V value{};
    };

    size_t Home(uint32_t hash) const {
        return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
    }

    // By half again, not double: a million names' table is tens of megabytes.
    void Grow(size_t expected) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(std::max(old.empty() ? 64 : old.size() + old.size() / 2,
                               expected / 3 * 4 + expected / 8));
        for (const Slot& s : old) {
            if (s.text == nullptr) continue;
            size_t i = Home(s.hash);
            while (slots_[i].text != nullptr) i = i + 1 == slots_.size() ? 0 : i + 1;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    NameStore names_;
};

}  // namespace fernfall::standin::scenetext
