#include "standin/renderer/SceneTextSplitter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "standin/renderer/Database.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace fernfall::standin::scenetext {

namespace {

// Small enough that a test's text spans many stretches, large enough that a
// stretch's hand-over costs nothing beside reading it.
constexpr size_t kMinStretch = size_t{4} << 10;
constexpr size_t kMaxStretch = size_t{256} << 10;
// A multiple of the page size wherever the text is mapped.
constexpr size_t kPage = size_t{64} << 10;

bool StartsWithWord(std::string_view text, size_t pos, std::string_view word) {
    if (text.compare(pos, word.size(), word) != 0) return false;
    const size_t after = pos + word.size();
    if (after == text.size()) return true;
    const char c = text[after];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '#' ||
           Lexer::IsPunctuation(c);
}

// Strings with an escape are left to the reader: the unescaped copy would
// die with this lexer.
bool TakeName(Lexer& lex, NameRef* name, int32_t* line) {
    if (lex.kind_ != Token::String || !lex.bad_.empty() || !lex.escaped_.empty()) return false;
    *name = MakeName(lex.token_);
    if (line != nullptr) *line = lex.tokenLine_;
    lex.Next();
    return true;
}

bool TakeFinite(Lexer& lex, float* out) {
    for (int i = 0; i < 16; ++i) {
        if (!lex.TokenNumber(out + i) || !std::isfinite(out[i])) return false;
        lex.Next();
    }
    return true;
}

bool TakeOnOff(Lexer& lex, int32_t* out) {
    if (lex.IsWord("on") || lex.IsWord("true")) {
        *out = 1;
    } else if (lex.IsWord("off") || lex.IsWord("false")) {
        *out = 0;
    } else {
        int value = 0;
        if (!lex.TokenNumber(&value)) return false;
        *out = value;
    }
    lex.Next();
    return true;
}

// Takes the token after a statement's last one.
void TakeNext(Lexer& lex, TokenAhead* next) {
    lex.Next();
    next->known = lex.bad_.empty() && lex.escaped_.empty();
    if (!next->known) return;
    next->pos = lex.tokenPos_;
    next->endPos = lex.pos_;
    next->textPos =
        lex.kind_ == Token::End ? 0 : static_cast<size_t>(lex.token_.data() - lex.text_.data());
    next->textSize = lex.token_.size();
    next->line = lex.tokenLine_;
    next->endLine = lex.line_;
    next->kind = lex.kind_;
}

// One lexer a stretch, put at each statement afresh: a lexer made anew
// would allocate for its unescaped strings every time.
void StartAt(Lexer& lex, size_t pos) {
    lex.pos_ = pos;
    lex.line_ = 0;
    lex.tokenLine_ = 0;
    lex.bad_.clear();
    lex.escaped_.clear();
    lex.Next();
}

}  // namespace

ReadAhead::ReadAhead(std::string_view text, unsigned threads, bool dropPassed, Lexer::More more,
                     void* moreContext)
    : text_(text), more_(more), moreContext_(moreContext), dropPassed_(dropPassed) {
    if (threads == 0 || text.empty()) return;
    stretchBytes_ = std::clamp(text.size() / (size_t{threads} * 16), kMinStretch, kMaxStretch);
    // In large pieces: each call stops every thread of the process to forget
    // the pages.
    dropPiece_ = std::clamp(text.size() / 8, stretchBytes_, size_t{16} << 20);
    stretches_ = (text.size() + stretchBytes_ - 1) / stretchBytes_;
    // Few stretches in flight: the reader's thread reads their records while
    // they are still in the shared cache.
    // And as many again as the reader holds back before handing them on.
    slots_.resize(size_t{threads} * 2 + 2 + kHandOn - 1);
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
        // With fewer threads it still works; with none the reader reads all.
        if (threads_.empty()) stretches_ = 0;
    }
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    workCv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ReadAhead::Work() {
    for (;;) {
        size_t stretch;
        size_t dropFrom = 0, dropTo = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            workCv_.wait(lock, [this] {
                return stop_ || next_ >= stretches_ || next_ < released_ + slots_.size();
            });
            if (stop_ || next_ >= stretches_) return;
            stretch = next_++;
            // The text the reader has gone past is given back here, not on
            // the reader's thread, which is the one the whole read waits on.
            if (dropPassed_ && released_ > 0) {
                const size_t end = released_ * stretchBytes_ / kPage * kPage;
                if (end >= dropped_ + dropPiece_) {
                    dropFrom = dropped_;
                    dropTo = end;
                    dropped_ = end;
                }
            }
        }
        if (dropTo > dropFrom) Drop(dropFrom, dropTo);
        // The slot's previous stretch was released: nobody reads it now.
        Slot& slot = slots_[stretch % slots_.size()];
        try {
            Fill(stretch, &slot.chunk);
        } catch (...) {
            slot.chunk.instances.clear();
            slot.chunk.data.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.ready = stretch;
        }
        readyCv_.notify_all();
    }
}

void ReadAhead::Hold(size_t stretch) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Slot& slot = slots_[stretch % slots_.size()];
    readyCv_.wait(lock, [&] { return slot.ready == stretch; });
}

void ReadAhead::Release(size_t stretch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = stretch + 1;
    }
    // One slot came free: one thread's work.
    workCv_.notify_one();
}

// Threads read only from their own stretch on, and every stretch handed out
// lies past the released ones; the reader's own place only grows.
void ReadAhead::Drop(size_t from, size_t to) const {
#if !defined(_WIN32)
    ::madvise(const_cast<char*>(text_.data()) + from, to - from, MADV_DONTNEED);
#else
    (void)from;
    (void)to;
#endif
}

// Holds the stretch of `pos`, handing on those before it.
bool ReadAhead::Reach(size_t pos) {
    if (stretches_ == 0 || pos >= text_.size()) return false;
    while (pos >= (current_ + 1) * stretchBytes_) {
        // A slot is handed on only once its thread is done writing it.
        if (held_ == nullptr) Hold(current_);
        held_ = nullptr;
        ++current_;
        nextInstance_ = nextData_ = nextRun_ = 0;
        // Some at a time: each hand-over wakes a thread, which costs this
        // thread more than the reading of a stretch saves it.
        if (current_ - handedOn_ >= kHandOn) {
            Release(current_ - 1);
            handedOn_ = current_;
        }
    }
    if (held_ == nullptr) {
        Hold(current_);
        held_ = &slots_[current_ % slots_.size()].chunk;
        heldEnd_ = std::min((current_ + 1) * stretchBytes_, text_.size());
    }
    return true;
}

const MemberRun* ReadAhead::RunAt(size_t pos, const ChunkAhead** chunk) {
    if (!Reach(pos)) return nullptr;
    const std::vector<MemberRun>& runs = held_->runs;
    while (nextRun_ < runs.size() && runs[nextRun_].pos < pos) ++nextRun_;
    if (nextRun_ == runs.size() || runs[nextRun_].pos != pos) return nullptr;
    *chunk = held_;
    return &runs[nextRun_];
}

// Statements whose first line starts in the stretch; one may run on past it.
// Of a text still arriving, only what has arrived is looked at, and a
// statement that reaches its end, which may go on past it, is left out.
void ReadAhead::Fill(size_t stretch, ChunkAhead* chunk) const {
    chunk->instances.clear();
    chunk->data.clear();
    chunk->bytes.clear();
    chunk->runs.clear();
    chunk->members.clear();
    // Enough past the stretch for the statement that runs on past it.
    constexpr size_t kPast = size_t{64} << 10;
    std::string_view text = text_;
    bool all = true;
    if (more_ != nullptr) {
        const size_t want = std::min(text_.size(), (stretch + 1) * stretchBytes_ + kPast);
        all = more_(moreContext_, want - 1, &text);
    }
    const size_t end = std::min(text.size(), (stretch + 1) * stretchBytes_);
    size_t pos = stretch * stretchBytes_;
    if (pos >= end) return;
    if (pos > 0 && text[pos - 1] != '\n') {
        const size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos) return;
        pos = newline + 1;
    }
    Lexer lex(text);
    while (pos < end) {
        size_t after = pos;
        if (text[pos] == 'i' && StartsWithWord(text, pos, "instance")) {
            if (ReadInstance(lex, pos, all, chunk)) after = chunk->instances.back().endPos;
        } else if (text[pos] == 'd' && StartsWithWord(text, pos, "data")) {
            if (ReadData(lex, pos, all, chunk)) after = chunk->data.back().endPos;
        } else {
            size_t quote = pos;
            while (quote < end && (text[quote] == ' ' || text[quote] == '\t')) ++quote;
            if (quote < end && text[quote] == '"' && ReadRun(lex, quote, end, all, chunk))
                after = chunk->runs.back().endPos;
        }
        const size_t newline = text.find('\n', after);
        if (newline == std::string_view::npos) return;
        pos = newline + 1;
    }
}

bool ReadAhead::ReadInstance(Lexer& lex, size_t pos, bool all, ChunkAhead* chunk) const {
    StartAt(lex, pos);
    lex.Next();
    InstanceAhead r{};
    r.pos = pos;
    if (!TakeName(lex, &r.name, nullptr)) return false;
    if (lex.IsWord("geometry")) {
        r.geometry = true;
        lex.Next();
    }
    if (!TakeName(lex, &r.item, &r.itemLine)) return false;
    for (;;) {
        if (lex.IsWord("transform")) {
            lex.Next();
            if (!TakeFinite(lex, r.globalToLocal)) return false;
            r.set |= InstanceAhead::kTransform;
        } else if (lex.IsWord("local_to_global")) {
            lex.Next();
            if (!TakeFinite(lex, r.localToGlobal)) return false;
            r.set |= InstanceAhead::kLocalToGlobal;
        } else if (lex.IsWord("material")) {
            // Each naming is looked up in turn; the reader keeps that order.
            if ((r.set & InstanceAhead::kMaterial) != 0) return false;
            lex.Next();
            if (!TakeName(lex, &r.material, &r.materialLine)) return false;
            r.set |= InstanceAhead::kMaterial;
        } else if (lex.IsWord("visible") || lex.IsWord("shadow") || lex.IsWord("trace")) {
            const bool visible = lex.IsWord("visible"), shadow = lex.IsWord("shadow");
            lex.Next();
            int32_t* value = visible ? &r.visible : shadow ? &r.shadow : &r.trace;
            if (!TakeOnOff(lex, value)) return false;
            r.set |= visible  ? InstanceAhead::kVisible
                     : shadow ? InstanceAhead::kShadow
                              : InstanceAhead::kTrace;
        } else if (lex.IsWord("data")) {
            if ((r.set & InstanceAhead::kData) != 0) return false;
            lex.Next();
            if (!TakeName(lex, &r.data, &r.dataLine)) return false;
            r.set |= InstanceAhead::kData;
            if ((r.set & InstanceAhead::kMaterial) == 0)
                r.set |= InstanceAhead::kDataBeforeMaterial;
        } else {
            break;
        }
    }
    if (!lex.IsWord("end")) return false;
    lex.Next();
    if (!lex.IsWord("instance") || !lex.bad_.empty() || !lex.escaped_.empty()) return false;
    r.endLine = lex.tokenLine_;
    r.endPos = lex.pos_;
    constexpr uint8_t kBoth = InstanceAhead::kTransform | InstanceAhead::kLocalToGlobal;
    if ((r.set & kBoth) == kBoth) {
        miScalar inverse[16];
        r.rendererInverse = detail::InvertMatrix(r.localToGlobal, inverse) &&
                            std::memcmp(inverse, r.globalToLocal, sizeof inverse) == 0;
    }
    TakeNext(lex, &r.next);
    if (!all && lex.pos_ >= lex.text_.size()) return false;
    r.dataBefore = r.itemBefore = -1;
    if ((r.set & InstanceAhead::kData) != 0 && !chunk->data.empty() &&
        chunk->data.back().name.View() == r.data.View())
        r.dataBefore = static_cast<int32_t>(chunk->data.size() - 1);
    if (!r.geometry && !chunk->instances.empty()) {
        const InstanceAhead& last = chunk->instances.back();
        if (!last.geometry && last.item.View() == r.item.View() &&
            last.name.View() != r.item.View())
            r.itemBefore = static_cast<int32_t>(chunk->instances.size() - 1);
    }
    chunk->instances.push_back(r);
    return true;
}

bool ReadAhead::ReadRun(Lexer& lex, size_t pos, size_t end, bool all, ChunkAhead* chunk) const {
    StartAt(lex, pos);
    MemberRun run{pos, pos, chunk->members.size(), 0};
    while (lex.kind_ == Token::String && lex.bad_.empty() && lex.escaped_.empty() &&
           lex.tokenPos_ < end && (all || lex.pos_ < lex.text_.size())) {
        chunk->members.push_back(MemberAhead{MakeName(lex.token_), lex.tokenLine_});
        ++run.count;
        run.endPos = lex.pos_;
        lex.Next();
    }
    if (run.count == 0) return false;
    chunk->runs.push_back(run);
    return true;
}

bool ReadAhead::ReadData(Lexer& lex, size_t pos, bool all, ChunkAhead* chunk) const {
    StartAt(lex, pos);
    lex.Next();
    DataAhead r{};
    r.pos = pos;
    if (!TakeName(lex, &r.name, nullptr) || !lex.TokenNumber(&r.size)) return false;
    lex.Next();
    if (!lex.IsPunct('[')) return false;
    lex.Next();
    r.firstByte = chunk->bytes.size();
    int high = -1;
    bool ok = true;
    while (ok && lex.kind_ == Token::Bytes) {
        for (const char c : lex.token_) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                ok = false;
                break;
            }
            if (high < 0) {
                high = digit;
            } else {
                chunk->bytes.push_back(static_cast<unsigned char>(16 * high + digit));
                high = -1;
            }
        }
        lex.Next();
    }
    ok = ok && lex.IsPunct(']') && high < 0 && lex.bad_.empty() && lex.escaped_.empty() &&
         chunk->bytes.size() - r.firstByte == r.size;
    if (ok) {
        r.endLine = lex.tokenLine_;
        r.endPos = lex.pos_;
        TakeNext(lex, &r.next);
        ok = all || lex.pos_ < lex.text_.size();
    }
    if (!ok) {
        chunk->bytes.resize(r.firstByte);
        return false;
    }
    chunk->data.push_back(r);
    return true;
}

}  // namespace fernfall::standin::scenetext
