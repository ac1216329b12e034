#include "standin/renderer/Database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace fernfall::standin::detail {

// Indexed by Op value in Reject and CopyInfo and searched by OpIndex, so the names must stand in
// the order of the enum.
const char* const kOpNames[kOpCount] = {
#define STANDIN_OP_NAME(name, result, params, zero) #name,
    FERNFALL_RENDERER_OPS(STANDIN_OP_NAME)
#undef STANDIN_OP_NAME
};

namespace {

// Chunks double from 64 KiB up to 4 MiB, which keeps small scenes small and the number of chunks
// low in large ones. A single larger request gets a chunk of just its own size.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;
constexpr std::align_val_t kRecordAlignment{16};

}  // namespace

// Memory from the aligned form of new must go back through the aligned form of delete with the
// same alignment; the plain form would be undefined behaviour.
void AlignedFree::operator()(unsigned char* p) const noexcept {
    ::operator delete[](p, kRecordAlignment);
}

AlignedBytes AllocateAligned(size_t size) noexcept {
    AlignedBytes bytes = AllocateAlignedUnzeroed(size);
    std::memset(bytes.get(), 0, size);
    return bytes;
}

// Since new throws inside a noexcept function, running out of memory ends the process. Callers
// therefore never see a null result.
AlignedBytes AllocateAlignedUnzeroed(size_t size) noexcept {
    return AlignedBytes(static_cast<unsigned char*>(::operator new[](size, kRecordAlignment)));
}

// Bump allocation from the newest chunk. `nextCopy` is the index of the first copy that can lie in
// a chunk opened by this call; CopiesAround relies on it to map an address to a range of copies.
char* StringArena::Take(size_t need, uint32_t nextCopy) noexcept {
#if defined(FERNFALL_STANDIN_ASAN)
    // Every allocation starts a shadow granule of its own: unpoisoning one
    // must not make the poisoned end of the one before addressable.
    constexpr size_t kGranule = 8;
    if (!chunks_.empty()) {
        Chunk& last = chunks_.back();
        // Rounds up to the next granule, 13 to 16 for example, but never past the end of the
        // chunk.
        last.used = std::min(last.size, (last.used + kGranule - 1) / kGranule * kGranule);
    }
#endif
    // Compares the room left rather than used + need, which could overflow. What is left of the
    // old chunk is given up: with 6 bytes free and 20 needed, a new chunk is opened.
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < need) {
        size_t size = chunks_.empty() ? kFirstChunk : chunks_.back().size * 2;
        if (size > kLargestChunk) size = kLargestChunk;
        if (size < need) size = need;
        // Left unzeroed: every byte is written before it can be read.
        chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[size]), size, 0, nextCopy});
        // The whole chunk starts out poisoned, and only the pieces handed out are opened again, so
        // a stray read of unused room is noticed.
        PoisonKept(chunks_.back().data.get(), size);
        const auto begin = reinterpret_cast<uintptr_t>(chunks_.back().data.get());
        // These bounds span all chunks and let CopiesAround turn down most foreign pointers
        // without a walk.
        lowest_ = std::min(lowest_, begin);
        highest_ = std::max(highest_, begin + size);
    }
    Chunk& chunk = chunks_.back();
    char* begin = chunk.data.get() + chunk.used;
    UnpoisonKept(begin, need);
    chunk.used += need;
    front_.Fill(chunk.data.get() + chunk.used, chunk.data.get() + chunk.size);
    return begin;
}

char* StringArena::Allocate(size_t bytes, uint32_t copy) noexcept { return Take(bytes, copy); }

// For text that is no copy, such as a file name. The index passed is that of the copy to come, so
// if that copy opens yet another chunk, this one covers an empty range of copies.
char* StringArena::AllocateKept(size_t bytes, uint32_t nextCopy) noexcept {
    return Take(bytes, nextCopy);
}

// Gives the half-open range of copies that the chunk around `text` may hold. With chunks starting
// at copies 0 and 900 and 1500 copies in all, an address in the first gives 0 to 900 and one in
// the second 900 to 1500.
bool StringArena::CopiesAround(const char* text, uint32_t copyCount, uint32_t* first,
                               uint32_t* end) const noexcept {
    const auto address = reinterpret_cast<uintptr_t>(text);
    if (address < lowest_ || address >= highest_) return false;
    // Newest first: a copy is usually handed over soon after it is made.
    for (size_t c = chunks_.size(); c-- > 0;) {
        const auto begin = reinterpret_cast<uintptr_t>(chunks_[c].data.get());
        // Only the used part counts, since an address in the unused rest belongs to no copy.
        if (address >= begin && address < begin + chunks_[c].used) {
            *first = chunks_[c].firstCopy;
            *end = c + 1 < chunks_.size() ? chunks_[c + 1].firstCopy : copyCount;
            return true;
        }
    }
    return false;
}

// Keeps the first chunk for the next scene. All text handed out before becomes invalid, so
// whatever points into the arena must be dropped along with it.
void StringArena::Clear() noexcept {
    WarmWith(nullptr);
    if (chunks_.empty()) return;
    PoisonKept(chunks_[0].data.get(), chunks_[0].used);
    chunks_[0].used = 0;
    // Copy indices start again at 0 after a reset, so the kept chunk must too.
    chunks_[0].firstCopy = 0;
    Release(1);
}

void StringArena::Release(size_t first) noexcept {
    // Poison has to be lifted before the memory goes back to the heap, which would otherwise hand
    // out bytes still marked as unreadable.
    for (size_t c = first; c < chunks_.size(); ++c)
        UnpoisonKept(chunks_[c].data.get(), chunks_[c].size);
    if (chunks_.size() > first)
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(first), chunks_.end());
    // With no chunk left, these values make every address fall outside the bounds. Otherwise the
    // loop rebuilds them from the chunks that remain.
    lowest_ = UINTPTR_MAX;
    highest_ = 0;
    for (const Chunk& chunk : chunks_) {
        const auto begin = reinterpret_cast<uintptr_t>(chunk.data.get());
        lowest_ = std::min(lowest_, begin);
        highest_ = std::max(highest_, begin + chunk.size);
    }
}

// Hands out zeroed records at rounded sizes: with an alignment of 16, 20 bytes take 32. A request
// for 0 bytes could share its address with the next record, which is why AttachUserData asks for
// at least 1.
unsigned char* RecordArena::Allocate(size_t bytes) noexcept {
    size_t need = (bytes + kAlignment - 1) / kAlignment * kAlignment;
#if defined(FERNFALL_STANDIN_ASAN)
    // A poisoned gap after every record, as the heap leaves one after every
    // allocation: a read past a record's end must not land in the next one.
    need += kAlignment;
#endif
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < need) {
        size_t size = chunks_.empty() ? kFirstChunk : chunks_.back().size * 2;
        if (size > kLargestChunk) size = kLargestChunk;
        if (size < need) size = need;
        // Left unzeroed: each record is zeroed as it is handed out, and
        // zeroing the chunk here would fault it in at once on this thread.
        chunks_.push_back(Chunk{AllocateAlignedUnzeroed(size), size, 0});
        PoisonKept(chunks_.back().data.get(), size);
    }
    Chunk& chunk = chunks_.back();
    unsigned char* record = chunk.data.get() + chunk.used;
    chunk.used += need;
    front_.Fill(chunk.data.get() + chunk.used, chunk.data.get() + chunk.size);
    // A chunk kept across a clear holds the last scene's bytes.
    UnpoisonKept(record, need);
    std::memset(record, 0, need);
    // The padding is poisoned only after the memset, which writes over it as well.
    PoisonKept(record + bytes, need - bytes);
    return record;
}

void RecordArena::Clear() noexcept {
    WarmWith(nullptr);
    if (chunks_.empty()) return;
    // The first chunk is kept but closed from end to end; Allocate opens and zeroes each piece
    // again as it hands it out.
    PoisonKept(chunks_[0].data.get(), chunks_[0].size);
    chunks_[0].used = 0;
    Release(1);
}

void RecordArena::Release(size_t first) noexcept {
    for (size_t c = first; c < chunks_.size(); ++c)
        UnpoisonKept(chunks_[c].data.get(), chunks_[c].size);
    if (chunks_.size() > first)
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(first), chunks_.end());
}

// The stop flag is set before the signal changes, so a thread woken by the signal sees it. If no
// range was ever asked for, there is no thread to join.
PageWarmer::~PageWarmer() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    thread_.join();
}

// Queues a range for the background thread, which is started by the first request. This side is a
// single producer: asked_ is written only here, so it can be read relaxed, and calls must not
// overlap.
void PageWarmer::Ask(uintptr_t begin, uintptr_t end) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (unavailable_ || unsupported_.load(std::memory_order_relaxed)) return;
    if (!started_) {
        started_ = true;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            // Without a thread the ranges are simply faulted in on first use, so the failure is
            // remembered and not tried again.
            unavailable_ = true;
            return;
        }
    }
    const uint64_t asked = asked_.load(std::memory_order_relaxed);
    // A full queue drops the range rather than wait; its pages then become present when they are
    // first touched.
    if (asked - taken_.load(std::memory_order_acquire) >= kQueue) return;
    // The slot is filled before asked_ is released. Run acquires asked_, so it never reads a
    // half-written range.
    queue_[asked % kQueue] = Range{begin, end};
    asked_.store(asked + 1, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
#else
    (void)begin;
    (void)end;
#endif
}

void PageWarmer::Run() noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uint64_t taken = 0;
    for (;;) {
        // The signal is read before the queue is looked at. If Ask adds a range in between, the
        // value has changed and the wait below returns at once, so no wake-up is lost.
        const uint32_t seen = signal_.load(std::memory_order_acquire);
        // Tested ahead of the queue: on shutdown the ranges still waiting are dropped.
        if (stop_.load(std::memory_order_acquire)) return;
        if (taken == asked_.load(std::memory_order_acquire)) {
            signal_.wait(seen, std::memory_order_acquire);
            continue;
        }
        // The range is copied out before taken_ moves on, because from then on Ask may reuse the
        // slot.
        const Range range = queue_[taken % kQueue];
        taken_.store(++taken, std::memory_order_release);
        // Whole pages: the partial ones at either end belong to the same
        // allocation, or to memory of the process that is as safe to make
        // present. A range freed since gives an error, which is ignored.
        const uintptr_t begin = range.begin / page * page;
        // With pages of 4096, the range 5000 to 9000 becomes 4096 to 12288.
        const uintptr_t end = (range.end + page - 1) / page * page;
        if (begin < end &&
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
            errno == EINVAL)
            unsupported_.store(true, std::memory_order_relaxed);  // a kernel before 5.14
    }
#endif
}

// Expects the running call to be counted already. If FailNthCall was told n = 1 after 10 calls,
// the target is 11, and the call that raises the count to 11 fails. Clearing the target makes it
// fail once only.
bool Database::InjectedFailure(Op op) noexcept {
    auto& target = failAt_[static_cast<size_t>(op)];
    const uint64_t at = target.load(std::memory_order_relaxed);
    if (at == 0 || counts_[static_cast<size_t>(op)].load(std::memory_order_relaxed) != at)
        return false;
    target.store(0, std::memory_order_relaxed);
    return true;
}

bool Database::Reject(Op op, long long index, const char* message) noexcept {
    std::lock_guard<std::mutex> lock(violationMutex_);
    violations_.push_back(Violation{kOpNames[static_cast<size_t>(op)], index, message});
    // The size is mirrored in an atomic, so that it can be read without taking the lock.
    violationCount_.store(violations_.size(), std::memory_order_release);
    // Always false, so that a caller can record the breach and return in one expression.
    return false;
}

// Makes the string a caller will later hand over. The caller gets the first half of the block; the
// second half waits for the text that Consume keeps.
char* Database::Copy(const char* file, int line, const char* text) noexcept {
    if (file == nullptr) file = "";
    const size_t length = std::strlen(text);
    // Lengths and indices are stored in 32 bits, so what would not fit is refused with null.
    if (length >= UINT32_MAX || copies_.size() >= UINT32_MAX) return nullptr;
    const auto index = static_cast<uint32_t>(copies_.size());
    // Copies come in runs from one source line; the place is kept once.
    // Compared by content, since the same address may hold another text
    // once a module has been unloaded.
    uint32_t site = copies_.empty() ? 0 : copies_.back().site;
    if (copies_.empty() || copySites_[site].line != line ||
        std::strcmp(copySites_[site].file, file) != 0) {
        std::string key(file);
        key.push_back('\0');
        key.append(std::to_string(line));
        auto it = copySiteIndex_.find(key);
        if (it == copySiteIndex_.end()) {
            if (copySites_.size() >= CopyRecord::kSites)
                return Reject(Op::mi_mem_int_strdup, -1, "copies from too many source places"),
                       nullptr;
            // The file name is copied into the arena, since the caller's string may vanish with
            // its module.
            const size_t fileBytes = std::strlen(file) + 1;
            char* fileCopy = arena_.AllocateKept(fileBytes, index);
            std::memcpy(fileCopy, file, fileBytes);
            copySites_.push_back(CopySite{fileCopy, line});
            it = copySiteIndex_.emplace(std::move(key), copySites_.size() - 1).first;
        }
        site = it->second;
    }
    // The copy, then the room for the text kept once it is handed over.
    char* copy = arena_.Allocate(2 * (length + 1), index);
    std::memcpy(copy, text, length + 1);
    // "abc" takes 8 bytes, 4 handed out and 4 kept. The second 4 stay poisoned until the handover,
    // so a write past the end of the copy is noticed.
    PoisonKept(copy + length + 1, length + 1);
    // The new record must land at `index`, the number the arena was given for this copy.
    copies_.push_back(CopyRecord{copy, static_cast<uint32_t>(length), site, CopyRecord::kLive});
    return copy;
}

// Finds the copy that starts exactly at `text`; a pointer into its middle does not count. It gives
// -1 when there is none.
long long Database::CopyAt(const char* text) const noexcept {
    const size_t count = copies_.size();
    // Nearly always the newest copy, or the one before it.
    for (size_t back = 1; back <= 2 && back <= count; ++back)
        if (copies_[count - back].handed == text) return static_cast<long long>(count - back);
    uint32_t first = 0, end = 0;
    if (!arena_.CopiesAround(text, static_cast<uint32_t>(count), &first, &end)) return -1;
    const auto address = reinterpret_cast<uintptr_t>(text);
    // Addresses rise with the index within one chunk, as Take only moves forward, so a binary
    // search over the chunk's copies works. Across chunks that order does not hold.
    while (first < end) {
        const uint32_t middle = first + (end - first) / 2;
        const auto at = reinterpret_cast<uintptr_t>(copies_[middle].handed);
        if (at == address) return middle;
        if (at < address)
            first = middle + 1;
        else
            end = middle;
    }
    return -1;
}

// Gives the index of a live copy, or -1 once the violation is recorded. The -1 can go straight to
// Consume, which answers it with null.
long long Database::CheckCopy(Op op, const char* text) noexcept {
    if (text == nullptr) return Reject(op, -1, "a name or string is required here"), -1;
    const long long index = CopyAt(text);
    if (index < 0) return Reject(op, -1, "string did not come from mi_mem_int_strdup"), -1;
    if (copies_[static_cast<size_t>(index)].Consumed())
        return Reject(op, index, "string copy was handed over before"), -1;
    return index;
}

const char* Database::Consume(long long copy, Op op) noexcept {
    if (copy < 0) return nullptr;
    CopyRecord& record = copies_[static_cast<size_t>(copy)];
    // The caller may have shortened the text, never lengthened it: it fits.
    const size_t length = std::strlen(record.handed);
    char* kept = record.Kept();
    UnpoisonKept(kept, record.length + 1);
    std::memcpy(kept, record.handed, length + 1);
    // Only the characters are overwritten and the terminator stays, so a caller that still reads
    // its old pointer finds poison of the same length and stops where the text did.
    std::memset(record.handed, kHandedOverPoison, length);
    record.consumedBy = static_cast<uint32_t>(op);
    return kept;
}

// The index is not checked here. The operation name is null for a copy that has not been handed
// over yet.
StringCopyInfo Database::CopyInfo(size_t index) const noexcept {
    const CopyRecord& record = copies_[index];
    const CopySite& site = copySites_[record.site];
    return StringCopyInfo{
        record.Text(), site.file, site.line, record.Consumed() ? 1 : 0,
        record.Consumed() ? kOpNames[static_cast<size_t>(record.ConsumedBy())] : nullptr};
}

// Unlike CopyAt, this also accepts pointers into the middle of a copy. It answers only for copies
// already handed over, so that the use of a stale string can be traced to its copy.
long long Database::HandedOverCopyHolding(const char* text) const noexcept {
    uint32_t first = 0, end = 0;
    if (!arena_.CopiesAround(text, static_cast<uint32_t>(copies_.size()), &first, &end)) return -1;
    // The last copy of the chunk handed out at or before `text`.
    const uint32_t chunkFirst = first;
    const auto address = reinterpret_cast<uintptr_t>(text);
    while (first < end) {
        const uint32_t middle = first + (end - first) / 2;
        if (reinterpret_cast<uintptr_t>(copies_[middle].handed) <= address)
            first = middle + 1;
        else
            end = middle;
    }
    // No copy starts at or before the address, as when it points into a file name kept at the
    // start of the chunk.
    if (first == chunkFirst) return -1;
    const CopyRecord& record = copies_[first - 1];
    if (!record.Consumed()) return -1;
    // Its bytes are poison up to its terminator; what lies past them (the
    // kept text among them) is no part of it.
    const size_t length = std::strlen(record.Kept());
    // The terminator counts as part of the copy. For a copy at 1000 whose kept text is "abc", 1000
    // to 1003 match and 1004 does not.
    return text <= record.handed + length ? static_cast<long long>(first - 1) : -1;
}

miTag Database::AddElement(Kind kind, size_t index) noexcept {
    // A tag is the element's position plus one, so the first element gets tag 1 and 0 stays free
    // to mean none. Elements are not removed singly, as that would shift every later tag.
    elements_.push_back(Element{kind, static_cast<uint32_t>(index)});
    return static_cast<miTag>(elements_.size());
}

// Gives the live storage behind a tag, or null for an unknown one. For an instance this creates
// the full record, which from then on takes the place of the packed one.
void* Database::Access(miTag tag) noexcept {
    const Element* e = Find(tag);
    if (e == nullptr) return nullptr;
    switch (e->kind) {
        case Kind::Object:
            return &objects_[e->index].record;
        case Kind::Instance:
            // The stored record itself, as the library would be given it:
            // what the caller writes there, InstanceAt shows.
            return StoredRecord(instances_[e->index]);
        case Kind::CarrierInstance:
            return &carriers_[e->index];
        case Kind::Material:
            return materials_[e->index].get();
        // CreateMaterialList reserves room even for no entries, so an empty list still gives a
        // non-null pointer.
        case Kind::MaterialList:
            return materialLists_[e->index].data();
        case Kind::UserData:
            return userData_[e->index].bytes;
        case Kind::ResultGroup:
            return groups_[e->index].instances.data();
        case Kind::Declaration:
            return &declarations_[e->index].record;
        case Kind::Function:
            return functions_[e->index].record;
    }
    return nullptr;
}

FunctionData* Database::Function(miTag tag) noexcept {
    const Element* e = Find(tag);
    return e != nullptr && e->kind == Kind::Function ? &functions_[e->index] : nullptr;
}

namespace {

// Bit i of a packed record's flags.
constexpr miUchar miInstance::*kFlags[] = {
    &miInstance::visible,   &miInstance::shadow, &miInstance::trace,      &miInstance::caustic,
    &miInstance::globillum, &miInstance::motion, &miInstance::gen_motion, &miInstance::hide};

// Drops the last element of each row of four, so 16 scalars become 12: elements 4 to 6 go to 3 to
// 5. That loses nothing only if the last column is 0, 0, 0, 1, which Plain checks first.
void Pack3(const miScalar* from, float* to) noexcept {
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column) to[row * 3 + column] = from[row * 4 + column];
}

void Unpack3(const float* from, miScalar* to) noexcept {
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 3; ++column) to[row * 4 + column] = from[row * 3 + column];
        to[row * 4 + 3] = row == 3 ? 1.0f : 0.0f;
    }
}

}  // namespace

namespace {

// What a plain record holds outside the parts a packed one keeps, as masks
// over its bytes: every byte zero, but the last column of either matrix
// exactly 0, 0, 0, 1 (a negative zero is not zero here) and each flag's
// upper seven bits zero (a flag of 0 or 1). Checked a word at a time: the
// reader packs every instance of a file, and byte ranges compared one by
// one took half of ending an instance.
struct PlainForm {
    static constexpr size_t kWords = sizeof(miInstance) / sizeof(uint64_t);
    uint64_t mask[kWords]{};
    uint64_t expected[kWords]{};
};
// The check goes word by word, so a size that is no multiple of 8 would leave the last bytes
// untested.
static_assert(sizeof(miInstance) % sizeof(uint64_t) == 0);

constexpr PlainForm MakePlainForm() {
    unsigned char mask[sizeof(miInstance)]{};
    unsigned char expected[sizeof(miInstance)]{};
    // Marks bytes that have to match. The expected value stays 0 unless it is set further down.
    const auto zero = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) mask[i] = 0xFF;
    };
    constexpr size_t kTransform = offsetof(miInstance, tf);
    zero(0, kTransform + offsetof(miTransform, global_to_local));
    zero(kTransform + offsetof(miTransform, id), offsetof(miInstance, item));
    // Together with the ranges around it, this means that a record with a material or a param_decl
    // is not plain. A new miInstance field is covered only if it falls inside one of these ranges.
    zero(offsetof(miInstance, material), offsetof(miInstance, userdata));
    zero(offsetof(miInstance, param_decl), offsetof(miInstance, visible));
    zero(offsetof(miInstance, reserved), sizeof(miInstance));
    // The last column sits at scalars 3, 7, 11 and 15 of each matrix. All four are compared, and
    // only the bytes of scalar 15 expect something other than 0.
    for (const size_t matrix : {kTransform + offsetof(miTransform, global_to_local),
                                kTransform + offsetof(miTransform, local_to_global)}) {
        for (size_t row = 0; row < 4; ++row) {
            const size_t at = matrix + (4 * row + 3) * sizeof(miScalar);
            zero(at, at + sizeof(miScalar));
        }
        // 1.0f, little-endian: 0x3F800000.
        const size_t corner = matrix + 15 * sizeof(miScalar);
        expected[corner + 2] = 0x80;
        expected[corner + 3] = 0x3F;
    }
    static_assert(offsetof(miInstance, hide) - offsetof(miInstance, visible) == 7,
                  "the eight flags lie side by side");
    // The lowest bit of each flag is left unmasked because the packed record keeps it.
    for (size_t flag = offsetof(miInstance, visible); flag <= offsetof(miInstance, hide); ++flag)
        mask[flag] = 0xFE;
    PlainForm form;
    for (size_t w = 0; w < PlainForm::kWords; ++w) {
        for (size_t b = 0; b < sizeof(uint64_t); ++b) {
            // Byte b goes to bits 8b and up, which is how a little-endian load in Plain sees the
            // same bytes.
            form.mask[w] |= uint64_t{mask[8 * w + b]} << (8 * b);
            form.expected[w] |= uint64_t{expected[8 * w + b]} << (8 * b);
        }
    }
    return form;
}
constexpr PlainForm kPlainForm = MakePlainForm();
static_assert(std::endian::native == std::endian::little, "the plain form's 1.0f is little-endian");

// Whether unpacking gives back every byte of `record` but its matrices'
// three columns, its item, user data and flags, which the packed record
// holds: every other byte is what unpacking writes.
bool Plain(const miInstance& record) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Differences are gathered over all words without an early exit. A flag of 2, for instance,
    // survives the mask 0xFE and makes the result non-zero.
    uint64_t differs = 0;
    for (size_t w = 0; w < PlainForm::kWords; ++w) {
        uint64_t word;
        std::memcpy(&word, bytes + 8 * w, sizeof word);
        differs |= (word & kPlainForm.mask[w]) ^ kPlainForm.expected[w];
    }
    return differs == 0;
}

}  // namespace

// Fills only the parts that come from the record; tag, name, result group and parameters are not
// set here. A record that is not plain is turned down before `packed` is touched.
bool Database::Pack(const miInstance& record, PackedInstance& packed) noexcept {
    if (!Plain(record)) return false;
    Pack3(record.tf.local_to_global, packed.localToGlobal);
    packed.userdata = record.userdata;
    packed.item = record.item;
    packed.flags = 0;
    // Bit i is the i-th entry of kFlags: visible and trace set, the rest clear, gives 1 + 4 = 5.
    // Plain has made sure that each flag is 0 or 1, so none spills into its neighbour's bit.
    for (size_t i = 0; i < std::size(kFlags); ++i)
        packed.flags = static_cast<uint8_t>(packed.flags | record.*kFlags[i] << i);
    packed.inverse = 0;
    // An inverse that can be computed again from the forward matrix is not stored. This test must
    // agree with RemakeAffineInverse, or unpacking would give back another matrix than the one
    // packed. Otherwise `inverse` holds the position in inverses_ plus one, and 0 means none is
    // kept.
    if (!IsRendererInverse(record.tf.local_to_global, record.tf.global_to_local)) {
        KeptInverse& kept = inverses_.emplace_back();
        Pack3(record.tf.global_to_local, kept.rows);
        packed.inverse = static_cast<uint32_t>(inverses_.size());
    }
    return true;
}

void Database::Unpack(const PackedInstance& packed, miInstance& record) const noexcept {
    // Clears everything first: the fields that Plain requires to be zero are not in the packed
    // form and have to come back as zero.
    std::memset(&record, 0, sizeof record);
    // The forward matrix must be in place before the inverse is remade from it.
    Unpack3(packed.localToGlobal, record.tf.local_to_global);
    if (packed.inverse != 0)
        Unpack3(inverses_[packed.inverse - 1].rows, record.tf.global_to_local);
    else
        RemakeAffineInverse(record.tf.local_to_global, record.tf.global_to_local);
    record.item = packed.item;
    record.userdata = packed.userdata;
    for (size_t i = 0; i < std::size(kFlags); ++i)
        record.*kFlags[i] = static_cast<miUchar>(packed.flags >> i & 1u);
}

// Answers without creating a full record or using a shared scratch one. globalToLocal is written
// only when `want` asks for it and otherwise keeps what the caller had there.
void Database::Parts(const PackedInstance& packed, size_t index, unsigned want,
                     InstanceParts& parts) const noexcept {
    parts.tag = packed.tag;
    parts.item = packed.item;
    parts.resultGroup = packed.resultGroup;
    parts.parameters = 0;
    if (packed.hasParameters) {
        const auto it = parameterTags_.find(static_cast<uint32_t>(index));
        if (it != parameterTags_.end()) parts.parameters = it->second;
    }
    parts.name = copies_[packed.nameCopy].Text();
    // The acquire pairs with the release in StoredRecord, so a non-zero value means that the full
    // record is completely written.
    if (const uint32_t full = packed.full.load(std::memory_order_acquire); full != 0) {
        // User data attached since, and what mi_db_access wrote, are only here.
        const miInstance& whole = fullRecords_[full - 1];
        parts.whole = &whole;
        parts.userdata = whole.userdata;
        parts.flags = 0;
        for (size_t i = 0; i < std::size(kFlags); ++i)
            if (whole.*kFlags[i] != 0) parts.flags |= 1u << i;
        std::memcpy(parts.localToGlobal, whole.tf.local_to_global, sizeof parts.localToGlobal);
        if ((want & kPartsInverse) != 0)
            std::memcpy(parts.globalToLocal, whole.tf.global_to_local, sizeof parts.globalToLocal);
        return;
    }
    // Null tells the caller that the instance exists only in packed form.
    parts.whole = nullptr;
    parts.userdata = packed.userdata;
    parts.flags = packed.flags;
    Unpack3(packed.localToGlobal, parts.localToGlobal);
    if ((want & kPartsInverse) == 0) return;
    if (packed.inverse != 0)
        Unpack3(inverses_[packed.inverse - 1].rows, parts.globalToLocal);
    else
        RemakeAffineInverse(parts.localToGlobal, parts.globalToLocal);
}

miInstance* Database::Carrier(miTag tag) noexcept {
    const Element* e = Find(tag);
    return e != nullptr && e->kind == Kind::CarrierInstance ? &carriers_[e->index] : nullptr;
}

// For reading only: it never creates a full record, so what a caller writes into the scratch one
// is lost. Use StoredRecord where writes must last.
const miInstance* Database::Record(const PackedInstance& instance,
                                   miInstance& scratch) const noexcept {
    if (const uint32_t full = instance.full.load(std::memory_order_acquire); full != 0)
        return &fullRecords_[full - 1];
    Unpack(instance, scratch);
    return &scratch;
}

// Makes the full record on first demand and returns the same one ever after. Once it exists, the
// packed matrices, flags and user data are no longer read.
miInstance* Database::StoredRecord(PackedInstance& instance) noexcept {
    if (const uint32_t full = instance.full.load(std::memory_order_acquire); full != 0)
        return &fullRecords_[full - 1];
    // The first test spares later calls the lock. Under the lock the value is read again, or two
    // threads could each append a record and one of them would write into a copy nobody reads.
    std::lock_guard<std::mutex> lock(fullRecordsMutex_);
    // Another thread may have stored it while this one waited.
    if (const uint32_t full = instance.full.load(std::memory_order_acquire); full != 0)
        return &fullRecords_[full - 1];
    miInstance record;
    Unpack(instance, record);
    // Appended before it is published: readers that do not take the lock index fullRecords_ as
    // soon as they see a non-zero value.
    const size_t index = fullRecords_.Append(record);
    instance.full.store(static_cast<uint32_t>(index + 1), std::memory_order_release);
    return &fullRecords_[index];
}

// False for a tag that is no instance, in which case `data` is left alone. True with a tag of 0
// means an instance without user data.
bool Database::InstanceUserData(miTag tag, miTag* data) const noexcept {
    const Element* e = Find(tag);
    if (e == nullptr) return false;
    if (e->kind == Kind::CarrierInstance) {
        *data = carriers_[e->index].userdata;
        return true;
    }
    if (e->kind != Kind::Instance) return false;
    const PackedInstance& instance = instances_[e->index];
    const uint32_t full = instance.full.load(std::memory_order_acquire);
    *data = full != 0 ? fullRecords_[full - 1].userdata : instance.userdata;
    return true;
}

// Gives the field that readers look at now, in the full record if there is one. Use the pointer at
// once: after StoredRecord has made a full record, writes to the packed field go unnoticed.
miTag* Database::InstanceUserDataField(miTag tag) noexcept {
    const Element* e = Find(tag);
    if (e == nullptr) return nullptr;
    if (e->kind == Kind::CarrierInstance) return &carriers_[e->index].userdata;
    if (e->kind != Kind::Instance) return nullptr;
    PackedInstance& instance = instances_[e->index];
    if (const uint32_t full = instance.full.load(std::memory_order_acquire); full != 0)
        return &fullRecords_[full - 1].userdata;
    return &instance.userdata;
}

void Database::ReserveInstances(size_t count) noexcept {
    // A new reservation replaces the old one, and a count of 0 just ends it.
    EndReservation();
    if (count == 0) return;
    // No scene holds more instances than there are tags.
    reservedUntil_ = instances_.size() + std::min<size_t>(count, UINT32_MAX);
    WarmTables(&warmer_);
}

void Database::EndReservation() noexcept {
    reservedUntil_ = 0;
    WarmTables(nullptr);
}

// These are the tables that grow as instances with names and user data are added. Null detaches
// the warmer from all of them.
void Database::WarmTables(PageWarmer* warmer) noexcept {
    instances_.WarmWith(warmer);
    elements_.WarmWith(warmer);
    arena_.WarmWith(warmer);
    records_.WarmWith(warmer);
    copies_.WarmWith(warmer);
    userData_.WarmWith(warmer);
}

miTag Database::NewFunction(size_t blockSize, TextureShaderFunction function,
                            const void* parameters, size_t parameterBytes) noexcept {
    // The connection block sits one rounded block size past the parameters,
    // so every field's word is at the same ghost offset and in bounds.
    size_t rounded = (blockSize + 15) / 16 * 16;
    if (rounded == 0) rounded = 16;
    size_t total = offsetof(miFunction, parameters) + 2 * rounded;
    // The placement new below writes a whole miFunction, so the storage must never be smaller than
    // one.
    if (total < sizeof(miFunction)) total = sizeof(miFunction);
    FunctionData& f = functions_.emplace_back();
    f.storage = AllocateAligned(total);
    f.storageSize = total;
    f.record = new (f.storage.get()) miFunction{};
    f.record->parameter_size = static_cast<miInteger>(blockSize);
    f.record->ghost_offs = static_cast<miInteger>(rounded);
    f.blockSize = blockSize;
    f.function = function;
    // The parameters must fit in the rounded block, or they would run into the connections behind
    // it.
    if (parameterBytes != 0) std::memcpy(f.Parameters(), parameters, parameterBytes);
    const miTag tag = AddElement(Kind::Function, functions_.size() - 1);
    // The tag exists only once the element is added, so the record is stamped last.
    SetRecordTag(*f.record, tag);
    return tag;
}

// Declarations win over shader names, and those over names from scene setup, with elements
// searched last. A setup name answers with its own tag unless NamedAfter reports that it has
// passed to an element.
miTag Database::LookupName(std::string_view name) noexcept {
    if (auto it = declarationNames_.find(name); it != declarationNames_.end()) return it->second;
    if (auto it = shaderNameMap_.find(name); it != shaderNameMap_.end()) return it->second;
    const auto nameOf = [this](miTag tag) { return ElementName(tag); };
    if (auto it = setupNameMap_.find(name); it != setupNameMap_.end()) {
        SetupName& setup = it->second;
        if (!elementNames_.NamedAfter(name, setup.tag, setup.takenOver, LastTag(), nameOf))
            return setup.tag;
    }
    return elementNames_.Find(name, LastTag(), nameOf);
}

// `tag` must be valid, as it is not checked here. For an instance this reads the kept text, which
// exists only after Consume, and kinds other than instance and object have no name here.
const char* Database::ElementName(miTag tag) const noexcept {
    const Element& e = elements_[tag - 1];
    if (e.kind == Kind::Instance) return copies_[instances_[e.index].nameCopy].Kept();
    if (e.kind == Kind::Object) return objects_[e.index].name;
    return nullptr;
}

void Database::Reset() noexcept {
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    for (auto& f : failAt_) f.store(0, std::memory_order_relaxed);
    for (auto& q : queryCounts_) q.store(0, std::memory_order_relaxed);
    failingQueries_.store(0, std::memory_order_relaxed);
    callTrace_.store(nullptr, std::memory_order_relaxed);
    refuseEmpty_ = false;
    // Ends the warming before the tables are cleared, so that none of them still feeds the warmer
    // while its memory goes away.
    EndReservation();
    {
        std::lock_guard<std::mutex> lock(violationMutex_);
        violations_.clear();
        violationCount_.store(0, std::memory_order_release);
    }
    // Names index into copies: drop the maps before the arena.
    declarationNames_.clear();
    shaderNameMap_.clear();
    elementNames_.Clear();
    setupNameMap_.clear();
    setupNames_.clear();
    elements_.clear();
    objects_.clear();
    instances_.clear();
    fullRecords_.clear();
    inverses_.clear();
    parameterTags_.clear();
    PoisonKept(&openRecord_, sizeof openRecord_);
    carriers_.clear();
    materials_.clear();
    materialLists_.clear();
    userData_.clear();
    // userData_ points into this arena, so it is emptied first.
    records_.Clear();
    groups_.clear();
    declarations_.clear();
    functions_.clear();
    calls_.clear();
    parameters_.clear();
    parameterIndex_.clear();
    shaderNames_.clear();
    assigned_.clear();
    copies_.clear();
    copySites_.clear();
    copySiteIndex_.clear();
    arena_.Clear();
    // No block is open any more; a value left over here would make the counts hide the last
    // finished element of the next scene.
    block_ = Block::None;
    phase_ = Phase::Begun;
    layoutFixed_ = false;
    layoutNormal_ = false;
    layoutTextures_ = 0;
    pendingParameter_ = -1;
    camera_ = SceneCamera{};
    sceneTextProgress_ = nullptr;
    sceneTextProgressContext_ = nullptr;
    parsed_.clear();
    parsedIndex_.clear();
    registry_.Clear();
}

std::atomic<Database*> gDatabase{nullptr};

Database& MakeDb() noexcept {
    // A local static is built once even if several threads arrive together, and each of them then
    // stores the same address. The release lets a reader that acquires the pointer see the
    // finished object.
    static Database database;
    gDatabase.store(&database, std::memory_order_release);
    return database;
}

// Sizes in bytes of one value: a colour is four scalars, a vector three and a transform sixteen.
// An unlisted type gives 0, which callers must not take for a real size.
int32_t TypeSize(miParam_type type) noexcept {
    switch (type) {
        case miTYPE_BOOLEAN:
        case miTYPE_INTEGER:
        case miTYPE_SCALAR:
        case miTYPE_STRING:
        case miTYPE_SHADER:
        case miTYPE_GEOMETRY:
            return 4;
        case miTYPE_COLOR:
            return 16;
        case miTYPE_VECTOR:
            return 12;
        case miTYPE_TRANSFORM:
            return 64;
        default:
            return 0;
    }
}

}  // namespace fernfall::standin::detail
