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
    // Three times a copy, nearly always a name of 8 to 16 bytes: the block
    // is taken inline, and such a name copied as two words.
    [[gnu::always_inline]] const char* Keep(const char* bytes, size_t size) {
        if (size > blockLeft_ || blockNext_ == nullptr) [[unlikely]]
            NewBlock(size);
        char* kept = blockNext_;
        if (size >= 8 && size <= 16) {
            std::memcpy(kept, bytes, 8);
            std::memcpy(kept + size - 8, bytes + size - 8, 8);
        } else if (size != 0) {
            std::memcpy(kept, bytes, size);
        }
        blockNext_ += size;
        blockLeft_ -= size;
        return kept;
    }

private:
    void NewBlock(size_t size) {
        constexpr size_t kBlock = size_t{1} << 20;
        const size_t block = std::max(kBlock, size);
        // Written before it is read: no need to clear it first.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        blockNext_ = blocks_.back().get();
        blockLeft_ = block;
    }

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
    const T& At(size_t i) const { return blocks_[i >> kShift][i & kMask]; }
    T& back() { return (*this)[size_ - 1]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr size_t kShift = 14;
    static constexpr size_t kMask = (size_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// Name -> value. The names and values lie in the order they were set, and
// a small index of open addressing, 8 bytes a slot, finds them by name: it
// is the only part a lookup reaches at random, and small enough to stay in
// the cache for a million names. Names looked up in the order they were set,
// as a group lists its members, are found in that order, without the index.
// No allocation per name, nothing to walk when it goes. The names are copied
// into blocks of the table's own, so that the text they came from may go
// while it is read.
template <class V>
class NameTable {
public:
    V* Find(const NameRef& name) {
        const uint32_t entry = Lookup(name);
        return entry != 0 ? &entries_[entry - 1].value : nullptr;
    }

    // The same, where `*next` is the entry that was set after the one
    // found last: asked in the order the names were set, it is the one
    // asked for, and is looked at first. Afterwards it is the entry after
    // the one found.
    V* FindNext(const NameRef& name, size_t* next) {
        if (*next < entries_.size()) {
            Entry& e = entries_[*next];
            if ((e.size & kReplaced) == 0 && e.size == name.size &&
                std::memcmp(e.text, name.text, name.size) == 0) {
                ++*next;
                return &e.value;
            }
        }
        const uint32_t entry = Lookup(name);
        if (entry == 0) return nullptr;
        *next = entry;
        return &entries_[entry - 1].value;
    }

    // The value under `name`, made as V{} when the name is new. When the
    // index must grow, it grows to hold `expected` names at least: each
    // growth moves every slot once more.
    V& Set(const NameRef& name, size_t expected = 0) {
        if (name.size >= kReplaced) throw std::length_error("a name of 2 GiB or more");
        if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("4 billion names or more");
        if ((used_ + 1) * 4 > slots_.size() * 3) Grow(expected);
        for (size_t i = Home(name.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            Slot& s = slots_[i];
            if (s.entry == 0) {
                entries_.push_back(Entry{names_.Keep(name), static_cast<uint32_t>(name.size), V{}});
                s.entry = static_cast<uint32_t>(entries_.size());
                s.hash = name.hash;
                ++used_;
                return entries_.back().value;
            }
            if (s.hash != name.hash) continue;
            Entry& old = entries_[s.entry - 1];
            if (old.size != name.size || std::memcmp(old.text, name.text, name.size) != 0) continue;
            // Set again: the latest setting takes the name's place in the
            // order, and the earlier one is found no more.
            if (s.entry == entries_.size()) return old.value;
            entries_.push_back(Entry{old.text, old.size, old.value});
            old.size |= kReplaced;
            s.entry = static_cast<uint32_t>(entries_.size());
            return entries_.back().value;
        }
    }

    // Where `name` would be looked for, brought into the cache ahead of use.
    void Prefetch(const NameRef& name) const {
#if defined(__GNUC__)
        if (!slots_.empty()) __builtin_prefetch(&slots_[Home(name.hash)], 1);
#else
        (void)name;
#endif
    }

    // The entry in `name`'s home slot, once that slot is in the cache: a
    // lookup compares the bytes, which lie apart from the slots.
    void PrefetchName(const NameRef& name) const {
#if defined(__GNUC__)
        if (slots_.empty()) return;
        const uint32_t entry = slots_[Home(name.hash)].entry;
        if (entry != 0) __builtin_prefetch(entries_.At(entry - 1).text);
#else
        (void)name;
#endif
    }

    size_t Count() const { return used_; }

private:
    // Set in an entry's size once its name was set again.
    static constexpr uint32_t kReplaced = uint32_t{1} << 31;

    struct Entry {
        const char* text;
        uint32_t size;
        V value;
    };
    struct Slot {
        uint32_t entry = 0;  // 1 + its place in entries_; 0: free
        uint32_t hash = 0;
    };

    uint32_t Lookup(const NameRef& name) {
        if (slots_.empty()) return 0;
        for (size_t i = Home(name.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return 0;
            if (s.hash != name.hash) continue;
            const Entry& e = entries_[s.entry - 1];
            if (e.size == name.size && std::memcmp(e.text, name.text, name.size) == 0)
                return s.entry;
        }
    }

    size_t Home(uint32_t hash) const {
        return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
    }

    // By half again, not double.
    void Grow(size_t expected) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(std::max(old.empty() ? 64 : old.size() + old.size() / 2,
                               expected / 3 * 4 + expected / 8));
        for (const Slot& s : old) {
            if (s.entry == 0) continue;
            size_t i = Home(s.hash);
            while (slots_[i].entry != 0) i = i + 1 == slots_.size() ? 0 : i + 1;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    BlockLog<Entry> entries_;  // in the order they were set
    size_t used_ = 0;          // names
    NameStore names_;
};

}  // namespace fernfall::standin::scenetext
