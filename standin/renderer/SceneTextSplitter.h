// Instances and user data read ahead of the scene-text reader, on threads of
// their own. A large text is mostly these two statements, and most of their
// cost is tokens and numbers, which need no database: the reader's thread
// takes what was read here and makes the elements, in file order, through
// the same operations as ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "standin/renderer/SceneTextLexer.h"

namespace fernfall::standin::scenetext {

// The token after a statement, as the reader's lexer takes it next: the
// reader need not go back to the text for it. Lines are counted from the
// statement's first line.
struct TokenAhead {
    size_t pos;      // where it starts
    size_t endPos;   // where the lexer is once it is taken
    size_t textPos;  // of its text, quotes left out
    size_t textSize;
    int32_t line;     // where it starts
    int32_t endLine;  // where the lexer is once it is taken
    Token kind;
    // False when the reader must take it itself: a fault, an escaped string.
    bool known;
};

// Lines are counted from the statement's first line, which is 0.
struct InstanceAhead {
    enum : uint8_t {
        kTransform = 1,
        kLocalToGlobal = 2,
        kMaterial = 4,
        kData = 8,
        kVisible = 16,
        kShadow = 32,
        kTrace = 64,
        kDataBeforeMaterial = 128,
    };
    size_t pos;     // of the word `instance` that opens it
    size_t endPos;  // just past the word `instance` that closes it
    NameRef name, item, material, data;
    int32_t itemLine, materialLine, dataLine, endLine;
    int32_t visible, shadow, trace;
    uint8_t set;
    bool geometry;
    // Both matrices given, and globalToLocal is bit for bit what the renderer
    // makes of localToGlobal: found here so the reader's own thread need not
    // invert it when the instance ends.
    bool rendererInverse;
    float globalToLocal[16];
    float localToGlobal[16];
    TokenAhead next;
    // The records before it in its stretch that name what it names, or -1:
    // the data statement read last, and the instance read last, of the same
    // item (not itself named so). Where the reader took just those last,
    // it needs no lookup, and reads no name again.
    int32_t dataBefore;
    int32_t itemBefore;
};

struct DataAhead {
    size_t pos;     // of the word `data`
    size_t endPos;  // just past its `]`
    NameRef name;
    uint32_t size;
    int32_t endLine;
    size_t firstByte;  // into the chunk's bytes
    TokenAhead next;
};

// Quoted names one after another, as a group's members are: the names and
// the line of each, counted from the first's.
struct MemberRun {
    size_t pos;     // of the first name's opening quote
    size_t endPos;  // just past the last name's closing quote
    size_t first;   // into the chunk's members
    size_t count;
};

struct MemberAhead {
    NameRef name;
    int32_t line;
};

// What was read ahead of one stretch of the text, in text order. A
// statement that any fault, an escaped name or anything unusual makes hard
// to read ahead is left out: the reader reads it itself, and says what is
// wrong with it in its own words.
struct ChunkAhead {
    std::vector<InstanceAhead> instances;
    std::vector<DataAhead> data;
    std::vector<unsigned char> bytes;
    std::vector<MemberRun> runs;
    std::vector<MemberAhead> members;
};

// Statements are read ahead where they start a line, the writer's layout.
// Each thread takes the next stretch of text; the reader asks for
// statements in text order, and a stretch is handed to another thread once
// the reader has gone past it, so what is held at a time stays bounded.
class ReadAhead {
public:
    // `dropPassed`: the text lies in pages of its own, given back once the
    // reader has gone past them (the reader keeps nothing that points in).
    // `more`: the text is still arriving, as the reader's lexer is told.
    ReadAhead(std::string_view text, unsigned threads, bool dropPassed, Lexer::More more = nullptr,
              void* moreContext = nullptr);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    struct Found {
        const InstanceAhead* instance = nullptr;
        const DataAhead* data = nullptr;
        const ChunkAhead* chunk = nullptr;
    };
    // The statement read ahead that starts at `pos`, if any. Asked for
    // positions that only grow, twice a copy: inlined, and nearly always in
    // the stretch held already.
    Found At(size_t pos) {
        if ((held_ == nullptr || pos >= heldEnd_) && !Reach(pos)) return {};
        const ChunkAhead& chunk = *held_;
        while (nextInstance_ < chunk.instances.size() && chunk.instances[nextInstance_].pos < pos)
            ++nextInstance_;
        while (nextData_ < chunk.data.size() && chunk.data[nextData_].pos < pos) ++nextData_;
        Found found;
        found.chunk = &chunk;
        if (nextInstance_ < chunk.instances.size() && chunk.instances[nextInstance_].pos == pos)
            found.instance = &chunk.instances[nextInstance_];
        else if (nextData_ < chunk.data.size() && chunk.data[nextData_].pos == pos)
            found.data = &chunk.data[nextData_];
        return found;
    }
    // The run of names read ahead that starts at `pos`, if any; it ends
    // where its stretch does. Asked for positions that only grow, with At.
    const MemberRun* RunAt(size_t pos, const ChunkAhead** chunk);
    // The statements `n` after the last one At found, in the same stretch,
    // so that the reader can fetch what they will touch (several times a
    // statement: here, where the reader's calls are inlined).
    const InstanceAhead* InstanceAfter(size_t n) const {
        if (held_ == nullptr) return nullptr;
        return nextInstance_ + n < held_->instances.size() ? &held_->instances[nextInstance_ + n]
                                                           : nullptr;
    }
    const DataAhead* DataAfter(size_t n) const {
        if (held_ == nullptr) return nullptr;
        return nextData_ + n < held_->data.size() ? &held_->data[nextData_ + n] : nullptr;
    }
    // The bytes of a record DataAfter gave.
    const unsigned char* BytesOf(const DataAhead& data) const {
        return held_->bytes.data() + data.firstByte;
    }

private:
    struct Slot {
        ChunkAhead chunk;
        size_t ready = SIZE_MAX;  // the stretch it holds, once read
    };

    void Work();
    void Fill(size_t stretch, ChunkAhead* chunk) const;
    bool ReadInstance(Lexer& lex, size_t pos, bool all, ChunkAhead* chunk) const;
    bool ReadData(Lexer& lex, size_t pos, bool all, ChunkAhead* chunk) const;
    bool ReadRun(Lexer& lex, size_t pos, size_t end, bool all, ChunkAhead* chunk) const;
    bool Reach(size_t pos);
    void Hold(size_t stretch);
    void Release(size_t stretch);
    void Drop(size_t from, size_t to) const;

    std::string_view text_;
    Lexer::More more_ = nullptr;
    void* moreContext_ = nullptr;
    size_t stretchBytes_ = 0;
    size_t stretches_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable workCv_;   // a slot came free, or stop
    std::condition_variable readyCv_;  // a stretch was read
    bool dropPassed_ = false;
    size_t dropped_ = 0;    // bytes of the text given back
    size_t dropPiece_ = 0;  // given back at least at a time
    size_t next_ = 0;       // the next stretch to hand out
    size_t released_ = 0;   // every stretch below is done with
    bool stop_ = false;

    // The reader's place.
    size_t current_ = 0;
    const ChunkAhead* held_ = nullptr;  // current_'s, once read
    size_t heldEnd_ = 0;                // where held_'s stretch ends, or the text
    size_t nextInstance_ = 0;
    size_t nextData_ = 0;
    size_t nextRun_ = 0;
    // Stretches are handed on kHandOn at a time; those below handedOn_ are.
    static constexpr size_t kHandOn = 4;
    size_t handedOn_ = 0;
};

}  // namespace fernfall::standin::scenetext
