// The stand-in's scene database: every element behind a tag, the grammar
// state of the block being built, the string copies, counters and the
// violation log. One instance per process, reached through Db().
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/RendererOps.h"
#include "standin/renderer/SceneRegistry.h"
#include "standin/renderer/StandinRenderer.h"

#if defined(__SANITIZE_ADDRESS__)
#define FERNFALL_STANDIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNFALL_STANDIN_ASAN 1
#endif
#endif
#if defined(FERNFALL_STANDIN_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// The renderer's declared parameter; the library only passes pointers on.
struct miParameter {
    miParam_type type;
    int32_t isArray;
    const char* name;
    miParameter* next;    // next parameter of the list this one belongs to
    miParameter* tail;    // on a list's head: its last parameter
    int32_t inList;       // 1 once appended behind another parameter
    int32_t declaration;  // index of the declaration that took it, -1 while free
};

namespace fernfall::standin::detail {

enum class Op : uint8_t {
#define STANDIN_OP_ENUM(name, result, params, zero) name,
    FERNFALL_RENDERER_OPS(STANDIN_OP_ENUM)
#undef STANDIN_OP_ENUM
        Count
};
inline constexpr size_t kOpCount = static_cast<size_t>(Op::Count);
extern const char* const kOpNames[kOpCount];

enum class Kind : uint8_t {
    Object,
    Instance,
    CarrierInstance,
    Material,
    MaterialList,
    UserData,
    ResultGroup,
    Declaration,
    Function,
};

struct Element {
    Kind kind;
    uint32_t index;  // into the store of its kind
};

// Byte storage aligned for the renderer's records.
struct AlignedFree {
    void operator()(unsigned char* p) const noexcept;
};
using AlignedBytes = std::unique_ptr<unsigned char[], AlignedFree>;
AlignedBytes AllocateAligned(size_t size) noexcept;  // zeroed
AlignedBytes AllocateAlignedUnzeroed(size_t size) noexcept;

// Storage the database keeps for the next scene is unaddressable while no
// element lives in it: under AddressSanitizer a caller that still reads a
// record or a string from before a reset is reported as a use after free
// would be, although the memory was never given back.
inline void PoisonKept(const void* begin, size_t bytes) noexcept {
#if defined(FERNFALL_STANDIN_ASAN)
    ASAN_POISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}
inline void UnpoisonKept(const void* begin, size_t bytes) noexcept {
#if defined(FERNFALL_STANDIN_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

// An object's arrays outlive a reset with their capacity, so that building
// the next scene's objects does not grow them from nothing again; their
// memory is poisoned in between, as the record is.
struct ObjectData {
    miObject record{};
    miTag tag = 0;
    const char* name = nullptr;
    double merge = 0.0;
    std::vector<miVector> vectors;
    std::vector<ObjectVertex> vertices;
    std::vector<ObjectTexture> textures;
    std::vector<ObjectPolygon> polygons;
    std::vector<int32_t> indices;

    // Empties the arrays for a later object, keeping what they hold room for
    // up to a bound, so that one huge object does not stay for the process.
    void Retire() noexcept {
        Retire(vectors);
        Retire(vertices);
        Retire(textures);
        Retire(polygons);
        Retire(indices);
    }
    // A new object in this place: an empty record and arrays.
    void Renew() noexcept {
        Renew(vectors);
        Renew(vertices);
        Renew(textures);
        Renew(polygons);
        Renew(indices);
        record = miObject{};
        tag = 0;
        name = nullptr;
        merge = 0.0;
    }

private:
    static constexpr size_t kKeptBytes = 256 * 1024;  // an array's room kept across a reset
    template <class V>
    static void Retire(V& array) noexcept {
        array.clear();
        if (array.capacity() * sizeof(typename V::value_type) > kKeptBytes) V().swap(array);
        PoisonKept(array.data(), array.capacity() * sizeof(typename V::value_type));
    }
    template <class V>
    static void Renew(V& array) noexcept {
        UnpoisonKept(array.data(), array.capacity() * sizeof(typename V::value_type));
    }
};

// Pages of the store's tables made present ahead of the point where they
// are filled, on a thread of the warmer's own. Under a hypervisor a fresh
// page costs microseconds to fault in, which a reading thread filling a
// million records would otherwise pay a page at a time. Making a page present changes none
// of its bytes, so a range the store has filled, freed or reused since it
// was asked for is as safe to make present as a fresh one.
class PageWarmer {
public:
    PageWarmer() = default;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer();
    // Answers at once. A range is dropped while the queue is full, and then
    // the filling thread faults those pages in itself, as without a warmer.
    void Ask(uintptr_t begin, uintptr_t end) noexcept;

private:
    void Run() noexcept;
    struct Range {
        uintptr_t begin;
        uintptr_t end;
    };
    static constexpr size_t kQueue = 64;
    Range queue_[kQueue]{};
    std::atomic<uint64_t> asked_{0};   // ranges put into the queue
    std::atomic<uint64_t> taken_{0};   // ranges the thread has taken out
    std::atomic<uint32_t> signal_{0};  // bumped on each ask and on stopping
    std::atomic<bool> stop_{false};
    std::atomic<bool> unsupported_{false};
    std::thread thread_;
    bool started_ = false;
    bool unavailable_ = false;  // no thread, or no kernel support: asks are dropped
};

// How far ahead of one table's fill point pages have been asked for, while
// a warmer is set: a window of kLead bytes, asked again each time half of
// it has been filled, so that what is made present and never filled stays
// under kLead.
class WarmFront {
public:
    static constexpr uintptr_t kLead = 256 * 1024;
    WarmFront() = default;
    // While set, the pages ahead of the fill point are asked for; null ends it.
    void Use(PageWarmer* warmer) noexcept { *this = WarmFront{warmer}; }
    // `at` is where the next record goes in a chunk that ends at `end`.
    void Fill(const void* at, const void* end) noexcept {
        if (warmer_ != nullptr) [[unlikely]]
            Ask(reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(end));
    }

private:
    explicit WarmFront(PageWarmer* warmer) noexcept : warmer_(warmer) {}
    void Ask(uintptr_t from, uintptr_t chunkEnd) noexcept {
        if (chunkEnd != chunkEnd_) {
            chunkEnd_ = chunkEnd;
            askedTo_ = from;
        }
        if (from + kLead / 2 <= askedTo_ || askedTo_ >= chunkEnd) return;
        const uintptr_t to = std::min(from + kLead, chunkEnd);
        warmer_->Ask(std::max(from, askedTo_), to);
        askedTo_ = to;
    }

    PageWarmer* warmer_ = nullptr;
    uintptr_t chunkEnd_ = 0;
    uintptr_t askedTo_ = 0;
};

// Elements that can be left standing in a store for reuse, their storage
// kept: Retire empties one when the store is cleared, Renew makes it new.
template <class T>
concept Recyclable = requires(T& t) {
    t.Retire();
    t.Renew();
};

// Append-only storage whose elements never move, since callers keep their
// addresses. Elements live in chunks of many, so an append is nearly always
// a construction in memory that is already there: the renderer's own cost
// per instance is what geometry shaders are measured against. Clearing keeps
// the first chunk, since a scene's first instance would otherwise pay for a
// whole chunk again; slots without an element in them stay poisoned.
template <class T, size_t kChunk = 4096>
class StableStore {
public:
    StableStore() = default;
    StableStore(const StableStore&) = delete;
    StableStore& operator=(const StableStore&) = delete;
    ~StableStore() {
        clear();
        for (size_t i = 0; i < retired_; ++i) {
            UnpoisonKept(&Place(i), sizeof(Slot));
            if constexpr (Recyclable<T>) Address(i)->Renew();
            Address(i)->~T();
        }
        Release(0);
    }

    T& emplace_back() {
        if (size_ == chunks_.size() * kChunk) {
            chunks_.push_back(Chunk(new Slot[kChunk]));
            PoisonKept(chunks_.back().get(), sizeof(Slot) * kChunk);
        }
        const size_t index = size_++;
        front_.Fill(&chunks_[index / kChunk][index % kChunk],
                    chunks_[index / kChunk].get() + kChunk);
        UnpoisonKept(&Place(index), sizeof(Slot));
        if constexpr (Recyclable<T>) {
            if (index < retired_) {
                last_ = Address(index);
                last_->Renew();
                return *last_;
            }
        }
        last_ = new (Place(index).bytes) T{};
        return *last_;
    }
    T& operator[](size_t index) noexcept { return *Address(index); }
    const T& operator[](size_t index) const noexcept {
        return *const_cast<StableStore*>(this)->Address(index);
    }
    // Kept rather than found: the open element is reached on every call
    // that adds to it.
    T& back() noexcept { return *last_; }
    // Takes the last element away, its slot left as an unused one is.
    void pop_back() noexcept {
        const size_t index = --size_;
        if constexpr (Recyclable<T>) {
            if (index < retired_) {
                Address(index)->Retire();
            } else {
                Address(index)->~T();
            }
        } else {
            Address(index)->~T();
        }
        PoisonKept(&Place(index), sizeof(Slot));
        last_ = size_ > 0 ? Address(size_ - 1) : nullptr;
    }
    size_t size() const noexcept { return size_; }
    // While set, the pages ahead of the next element are asked for.
    void WarmWith(PageWarmer* warmer) noexcept { front_.Use(warmer); }
    void clear() noexcept {
        WarmWith(nullptr);
        last_ = nullptr;
        const size_t kept = std::min(size_, kChunk);
        for (size_t i = 0; i < size_; ++i) {
            if constexpr (Recyclable<T>) {
                if (i < kept) {
                    Address(i)->Retire();
                    continue;
                }
            }
            Address(i)->~T();
        }
        if constexpr (Recyclable<T>) retired_ = std::max(retired_, kept);
        if (!chunks_.empty()) PoisonKept(chunks_[0].get(), sizeof(Slot) * kept);
        size_ = 0;
        Release(1);
    }

private:
    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    using Chunk = std::unique_ptr<Slot[]>;
    Slot& Place(size_t index) noexcept { return chunks_[index / kChunk][index % kChunk]; }
    T* Address(size_t index) noexcept {
        return std::launder(reinterpret_cast<T*>(Place(index).bytes));
    }
    // Frees the chunks from `first` on, addressable again for the allocator.
    void Release(size_t first) noexcept {
        for (size_t c = first; c < chunks_.size(); ++c)
            UnpoisonKept(chunks_[c].get(), sizeof(Slot) * kChunk);
        if (chunks_.size() > first)
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(first), chunks_.end());
    }
    std::vector<Chunk> chunks_;
    size_t size_ = 0;
    size_t retired_ = 0;  // elements of the first chunk left standing for reuse
    T* last_ = nullptr;
    WarmFront front_;
};

// Plain records appended in bulk and read by index (one per element): in
// chunks, so that growing never copies the ones already there, which at
// millions of elements would hold the old array and the new one at once.
template <class T, size_t kChunk = 65536>
class ChunkedArray {
public:
    static_assert(std::is_trivially_default_constructible_v<T>,
                  "a chunk is left unwritten until its records are pushed");
    void push_back(const T& value) {
        // Not zeroed: zeroing would fault the whole chunk in at once on
        // the appending thread.
        if (size_ == chunks_.size() * kChunk)
            chunks_.push_back(std::unique_ptr<T[]>(new T[kChunk]));
        T* chunk = chunks_[size_ / kChunk].get();
        front_.Fill(chunk + size_ % kChunk, chunk + kChunk);
        chunk[size_ % kChunk] = value;
        ++size_;
    }
    // While set, the pages ahead of the next record are asked for.
    void WarmWith(PageWarmer* warmer) noexcept { front_.Use(warmer); }
    T& operator[](size_t index) noexcept { return chunks_[index / kChunk][index % kChunk]; }
    const T& operator[](size_t index) const noexcept {
        return chunks_[index / kChunk][index % kChunk];
    }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept {
        WarmWith(nullptr);
        size_ = 0;
        if (chunks_.size() > 1) chunks_.erase(chunks_.begin() + 1, chunks_.end());
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
    WarmFront front_;
};

// Records that never move and can be reached by index from any thread while
// one thread appends: chunk k holds kFirst << k records and the table of
// chunks never grows, so a reader touches nothing an append reallocates.
template <class T>
class GrowingDirectory {
public:
    GrowingDirectory() = default;
    GrowingDirectory(const GrowingDirectory&) = delete;
    GrowingDirectory& operator=(const GrowingDirectory&) = delete;
    ~GrowingDirectory() { Release(); }

    // Appends are the caller's to serialise; the index is published by the
    // caller too (with release order), after the record is filled.
    size_t Append(const T& value) {
        const size_t index = size_;
        const Place at = Locate(index);
        T* chunk = chunks_[at.chunk].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new T[kFirst << at.chunk]();
            chunks_[at.chunk].store(chunk, std::memory_order_release);
        }
        chunk[at.offset] = value;
        ++size_;
        return index;
    }
    T& operator[](size_t index) const noexcept {
        const Place at = Locate(index);
        return chunks_[at.chunk].load(std::memory_order_acquire)[at.offset];
    }
    void clear() noexcept {
        Release();
        size_ = 0;
    }

private:
    static constexpr size_t kFirst = 64;
    static constexpr size_t kChunks = 40;  // kFirst << 40 records: beyond any memory
    struct Place {
        size_t chunk;
        size_t offset;
    };
    static Place Locate(size_t index) noexcept {
        const size_t k = static_cast<size_t>(std::bit_width(index / kFirst + 1)) - 1;
        return Place{k, index - kFirst * ((size_t{1} << k) - 1)};
    }
    void Release() noexcept {
        for (auto& chunk : chunks_) delete[] chunk.exchange(nullptr, std::memory_order_relaxed);
    }
    std::atomic<T*> chunks_[kChunks]{};
    size_t size_ = 0;
};

// Names of scene elements. Naming is on the hot path (every instance a
// geometry shader makes has a name); the hash index is brought up to date
// only when a name is looked up, replaying the elements in tag order so that
// a later element of a name takes it over from an earlier one. Nothing is
// kept per name until then: the elements not yet indexed are the tags past
// the last one indexed, and `nameOf` answers an element's name, or null for
// one that has none to index.
class NameIndex {
public:
    // Where a watch of one name has looked so far (see NamedAfter).
    struct Watch {
        uint64_t generation = ~uint64_t{0};  // of the index when last looked at
        miTag checked = 0;                   // the last tag compared
        bool named = false;                  // an element took the name: stays so
    };

    template <class NameOf>
    miTag Find(std::string_view name, miTag last, NameOf nameOf) {
        if (indexed_ < last) {
            for (miTag tag = indexed_ + 1; tag <= last; ++tag)
                if (const char* text = nameOf(tag)) index_[text] = tag;
            indexed_ = last;
            ++generation_;
        }
        const auto it = index_.find(name);
        return it != index_.end() ? it->second : 0;
    }
    // Whether an element after `since` carries `name`. A name given at set-up
    // is asked for on every material a writer reads, while a geometry shader
    // has left a million instance names unindexed: building the hash index
    // for them would cost far more than comparing each of those names once,
    // which the watch ensures, and needs no memory.
    template <class NameOf>
    bool NamedAfter(std::string_view name, miTag since, Watch& watch, miTag last,
                    NameOf nameOf) const noexcept {
        if (watch.named) return true;
        if (watch.generation != generation_) {
            // What was compared before has moved into the index since.
            const auto it = index_.find(name);
            watch.named = it != index_.end() && it->second > since;
            watch.generation = generation_;
            watch.checked = indexed_;
            if (watch.named) return true;
        }
        if (watch.checked < since) watch.checked = since;
        const auto holds = [&](miTag tag) {
            const char* text = nameOf(tag);
            return text != nullptr && std::string_view(text) == name;
        };
        // A writer's first look at a material follows a geometry shader's
        // million instances: whether any of them holds the name is asked of
        // several threads, each a stretch, which the one reading thread took
        // tens of milliseconds for.
        if (last - watch.checked >= kThreadedScan) {
            const miTag first = watch.checked + 1;
            const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
            const miTag stretch = (last - watch.checked + threads - 1) / threads;
            std::atomic<bool> found{false};
            const auto scan = [&](miTag from) {
                const miTag to = std::min<miTag>(last, from + stretch - 1);
                for (miTag tag = from; tag <= to && tag >= from; ++tag) {
                    if (holds(tag)) {
                        found.store(true, std::memory_order_relaxed);
                        return;
                    }
                    if ((tag & 1023u) == 0 && found.load(std::memory_order_relaxed)) return;
                }
            };
            std::vector<std::thread> helpers;
            miTag next = first + stretch;
            try {
                for (; next <= last && next > first; next += stretch)
                    helpers.emplace_back(scan, next);
            } catch (const std::exception&) {
                // What no thread took, this one scans after its own stretch.
            }
            scan(first);
            for (; next <= last && next > first; next += stretch) scan(next);
            for (std::thread& helper : helpers) helper.join();
            watch.checked = last;
            if (found.load()) return watch.named = true;
            return false;
        }
        while (watch.checked < last)
            if (holds(++watch.checked)) return watch.named = true;
        return false;
    }
    void Clear() noexcept {
        indexed_ = 0;
        index_.clear();
        ++generation_;
    }

private:
    static constexpr miTag kThreadedScan = miTag{1} << 16;
    miTag indexed_ = 0;  // every element up to this tag is in index_
    std::unordered_map<std::string_view, miTag> index_;
    uint64_t generation_ = 0;  // counts the times names moved into the index
};

// A name given to an element at set-up (a material), kept apart from the
// names of the elements that scene building makes in bulk.
struct SetupName {
    miTag tag = 0;
    NameIndex::Watch takenOver;  // by a later instance or object of the name
};

// A finished instance as most are: both matrices affine (their last column
// exactly 0,0,0,1), no motion, no material, no reserved bytes, each flag 0
// or 1. Three columns of local_to_global are kept; global_to_local is kept
// only when it is not the inverse the renderer's mi_matrix_invert makes of
// it, which is what a geometry shader nearly always gives, and is otherwise
// made again on each unpacking. Any other record is kept whole in
// Database::fullRecords_, and so is one that mi_db_access has handed out,
// since its caller may write to it; `full` then names it (index + 1).
// A record is plain when every byte that unpacking writes as zero is zero in
// what the caller left, so packing never loses anything.
struct PackedInstance {
    float localToGlobal[12];  // rows of three: the fourth column is 0,0,0,1
    miTag tag = 0;
    miTag item = 0;  // as given at end
    miTag userdata = 0;
    miTag resultGroup = 0;  // 0 until mi_geoshader_add_result took it
    uint32_t nameCopy = 0;  // the copy begin took the name from
    uint32_t inverse = 0;   // index + 1 into Database::inverses_; 0: made again
    std::atomic<uint32_t> full{0};
    uint8_t flags = 0;           // bit i: the i-th of visible .. hide is 1
    bool hasParameters = false;  // end was given some: in Database::parameterTags_
};
static_assert(sizeof(PackedInstance) == 80 && offsetof(PackedInstance, tag) == 48 &&
              offsetof(PackedInstance, full) == 72 && offsetof(PackedInstance, flags) == 76 &&
              offsetof(PackedInstance, hasParameters) == 77);

// A global_to_local kept apart: affine, three columns.
struct KeptInverse {
    float rows[12];
};

// The inverse mi_matrix_invert gives, false when it refuses; every caller
// gets the same bits for the same matrix.
bool InvertMatrix(const miScalar* source, miScalar* result) noexcept;
// What InvertMatrix answers for an affine `source` it did not refuse
// before, made without checking again.
void RemakeAffineInverse(const miScalar* source, miScalar* result) noexcept;
// Called by mi_matrix_invert with what it answered.
void RememberInversion(const miScalar* source, const miScalar* result) noexcept;
// Whether `inverse` is exactly what mi_matrix_invert makes of `source`.
bool IsRendererInverse(const miScalar* source, const miScalar* inverse) noexcept;

// A result group's members in one block, since callers are handed its
// address. It grows through realloc, which moves a large block's pages
// instead of copying them into fresh ones: a group of ten million members
// would otherwise be copied some twenty times over as it doubles.
class TagList {
public:
    TagList() = default;
    TagList(const TagList&) = delete;
    TagList& operator=(const TagList&) = delete;
    ~TagList() { std::free(tags_); }
    // False, with nothing changed, when there is no memory for it.
    bool push_back(miTag tag) noexcept {
        if (size_ == capacity_) {
            const size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
            void* grown = capacity <= SIZE_MAX / sizeof(miTag)
                              ? std::realloc(tags_, capacity * sizeof(miTag))
                              : nullptr;
            if (grown == nullptr) return false;
            tags_ = static_cast<miTag*>(grown);
            capacity_ = capacity;
        }
        tags_[size_++] = tag;
        return true;
    }
    miTag* data() noexcept { return tags_; }
    const miTag* data() const noexcept { return tags_; }
    size_t size() const noexcept { return size_; }

private:
    miTag* tags_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct ResultGroup {
    miTag tag = 0;
    TagList instances;
};

struct DeclarationData {
    miFunction_decl record{};
    DeclarationInfo info{};
    std::vector<DeclaredParameter> parameters;
};

struct CallData {
    FunctionCallInfo info{};
    std::vector<CallValue> values;
};

// Any function element: a shader call made for the shading side, a call
// built through the declaration API, or a copy made by function_assign.
// An array parameter of a shader call's declaration, by its block offsets.
struct ArrayLayout {
    uint32_t index;        // the index word
    uint32_t count;        // the count word
    uint32_t element;      // the first-element field
    uint32_t elementSize;  // bytes of one element
};

struct FunctionData {
    AlignedBytes storage;  // miFunction header, parameters, connections
    size_t storageSize = 0;
    miFunction* record = nullptr;
    size_t blockSize = 0;                      // usable bytes of the parameter block
    TextureShaderFunction function = nullptr;  // null: not callable
    std::atomic<uint64_t> invocations{0};
    // The declared arrays of a described shader call: mi_phen_eval of one
    // evaluates the whole array. Set while nothing is shaded.
    std::vector<ArrayLayout> arrays;

    unsigned char* Parameters() const noexcept {
        return storage.get() + offsetof(miFunction, parameters);
    }
};

// Left unset until pushed, so that a chunk of them is not written whole the
// moment it is made.
struct UserData {
    unsigned char* bytes;  // in the database's record arena
    size_t size;
};

// Renderer memory for records of many small sizes (user data), 16-byte
// aligned, in chunks that never move and are freed together. Only the bytes
// handed out are addressable under AddressSanitizer, so reading past one
// record is reported as it would be past its own allocation. Clearing keeps
// the first chunk, poisoned.
class RecordArena {
public:
    static constexpr size_t kAlignment = 16;
    unsigned char* Allocate(size_t bytes) noexcept;  // zeroed
    void Clear() noexcept;
    // While set, the pages ahead of the next record are asked for.
    void WarmWith(PageWarmer* warmer) noexcept { front_.Use(warmer); }
    RecordArena() = default;
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;
    ~RecordArena() { Release(0); }

private:
    void Release(size_t first) noexcept;  // frees the chunks from `first` on
    struct Chunk {
        AlignedBytes data;
        size_t size;
        size_t used;
    };
    std::vector<Chunk> chunks_;
    WarmFront front_;
};

// Renderer memory for string copies: chunks that never move. A copy carries
// no header: each chunk knows the number of the first copy made in it, and
// copies lie in it in the order made, so an address is checked by searching
// the copies of the chunk holding it, without trusting the address. Clearing
// keeps the first chunk, poisoned up to where the next copy goes, as is every
// chunk's unused rest.
class StringArena {
public:
    // Room for copy number `copy`.
    char* Allocate(size_t bytes, uint32_t copy) noexcept;
    // Room for a text the renderer keeps as its own, `nextCopy` copies made
    // so far: it can never pass as a copy, since none was handed out there.
    char* AllocateKept(size_t bytes, uint32_t nextCopy) noexcept;
    // The copies [*first, *end) that may lie in the chunk holding `text`, of
    // `copyCount` made; false when no chunk holds it.
    bool CopiesAround(const char* text, uint32_t copyCount, uint32_t* first,
                      uint32_t* end) const noexcept;
    void Clear() noexcept;
    // While set, the pages ahead of the next copy are asked for.
    void WarmWith(PageWarmer* warmer) noexcept { front_.Use(warmer); }
    ~StringArena() { Release(0); }

private:
    char* Take(size_t need, uint32_t nextCopy) noexcept;
    void Release(size_t first) noexcept;  // frees the chunks from `first` on
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t size;
        size_t used;
        uint32_t firstCopy;  // copies made before the chunk
    };
    std::vector<Chunk> chunks_;
    // Bounds of every chunk's bytes: most texts asked about (a caller's own
    // buffer) lie outside them all, and are answered without a search.
    uintptr_t lowest_ = UINTPTR_MAX;
    uintptr_t highest_ = 0;
    WarmFront front_;
};

// One string copy. The room for the text the renderer keeps once the copy is
// handed over lies right past the copy's terminator, so that the kept text
// needs no address of its own; it stays unaddressable until then.
struct CopyRecord {
    static constexpr uint32_t kLive = static_cast<uint32_t>(Op::Count);
    static constexpr uint32_t kSites = uint32_t{1} << 24;

    char* handed;             // the address handed out
    uint32_t length;          // of the text as copied
    uint32_t site : 24;       // into Database::copySites_: file and line
    uint32_t consumedBy : 8;  // the operation that took it over; kLive while live

    bool Consumed() const noexcept { return consumedBy != kLive; }
    Op ConsumedBy() const noexcept { return static_cast<Op>(consumedBy); }
    char* Kept() const noexcept { return handed + length + 1; }
    const char* Text() const noexcept { return Consumed() ? Kept() : handed; }
};
static_assert(kOpCount < 256);
static_assert(sizeof(CopyRecord) == 16 && offsetof(CopyRecord, length) == 8);

// Where copies were made, as given to mi_mem_int_strdup.
struct CopySite {
    const char* file;  // in the arena
    int32_t line;
};

enum class Block : uint8_t { None, Object, Instance, Declaration, Call };

enum class Phase : uint8_t {
    Begun,       // after object_begin
    Cleared,     // after basis_list_clear
    Vectors,     // in the group, before the first vertex
    Vertices,    // a vertex is open
    InPolygon,   // between poly_begin and poly_end
    Polygons,    // after a poly_end
    GroupEnded,  // after group_end
};

struct ParsedSet {
    std::deque<std::string> texts;    // names and paths, stable addresses
    std::vector<ParsedField> fields;  // all fields of the set's shaders
    std::vector<ParsedShader> shaders;
    std::string error;
};

class Database {
public:
    Database() noexcept { PoisonKept(&openRecord_, sizeof openRecord_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // --- counting, violations, injected failures
    // Scene building runs on one thread: a plain load and store suffices.
    // Every operation is counted on entry, which is also where it reports
    // itself to the call trace, when one is set.
    void CountScene(Op op) noexcept {
        auto& c = counts_[static_cast<size_t>(op)];
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        Trace(op);
    }
    void CountShared(Op op) noexcept {
        counts_[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
        Trace(op);
    }
    void Trace(Op op) noexcept {
        if (const RendererCallTrace trace = callTrace_.load(std::memory_order_relaxed)) [[unlikely]]
            trace(callTraceContext_, "renderer", kOpNames[static_cast<size_t>(op)]);
    }
    // True when this call (already counted) is the one chosen to fail.
    bool InjectedFailure(Op op) noexcept;
    // Records the violation and answers false, for `return Reject(...)`.
    bool Reject(Op op, long long index, const char* message) noexcept;

    // --- string copies
    // Null for a text of 4 GiB or more, which the renderer has no room for.
    char* Copy(const char* file, int line, const char* text) noexcept;
    // The copy's record index, or -1 with a violation when `text` is not a
    // live copy (null included).
    long long CheckCopy(Op op, const char* text) noexcept;
    // Takes the copy over as the renderer does: the text is kept in memory
    // of our own and the handed memory is overwritten with kHandedOverPoison,
    // so that a caller who reads it afterwards reads garbage. Answers the
    // kept text (null for copy -1), which every record stores from then on.
    const char* Consume(long long copy, Op op) noexcept;
    // The copy handed out at `text`, or -1.
    long long CopyAt(const char* text) const noexcept;
    // The index of the handed-over copy whose bytes (terminator included)
    // hold `text`, or -1.
    long long HandedOverCopyHolding(const char* text) const noexcept;
    StringCopyInfo CopyInfo(size_t index) const noexcept;

    // --- elements
    const Element* Find(miTag tag) const noexcept {
        if (tag == 0 || tag > elements_.size()) return nullptr;
        return &elements_[tag - 1];
    }
    bool Exists(miTag tag) const noexcept { return Find(tag) != nullptr; }
    bool IsKind(miTag tag, Kind kind) const noexcept {
        const Element* e = Find(tag);
        return e != nullptr && e->kind == kind;
    }
    miTag AddElement(Kind kind, size_t index) noexcept;
    void* Access(miTag tag) noexcept;
    FunctionData* Function(miTag tag) noexcept;
    // The record of a carrier instance (kept whole: set-up makes few), or
    // null for any other tag.
    miInstance* Carrier(miTag tag) noexcept;
    // The user data tag of a finished or carrier instance; false for a tag
    // that is neither.
    bool InstanceUserData(miTag tag, miTag* data) const noexcept;
    // Where the user data tag of a finished or carrier instance is kept,
    // null for a tag that is neither: user data is attached to a million
    // instances a read, and this looks the instance up once.
    miTag* InstanceUserDataField(miTag tag) noexcept;
    // Fills `packed` from `record` and answers whether it holds all of it.
    bool Pack(const miInstance& record, PackedInstance& packed) noexcept;
    // The whole record of a plain instance.
    void Unpack(const PackedInstance& packed, miInstance& record) const noexcept;
    // The parts InstancePartsAt shows of the instance at `index`.
    void Parts(const PackedInstance& packed, size_t index, unsigned want,
               InstanceParts& parts) const noexcept;
    // What a finished instance's record holds: its whole stored record, or
    // the packed one unpacked into `scratch`.
    const miInstance* Record(const PackedInstance& instance, miInstance& scratch) const noexcept;
    // The instance's whole record, kept from now on for the scene: a caller
    // given its address may write to it.
    miInstance* StoredRecord(PackedInstance& instance) noexcept;
    miTag NewFunction(size_t blockSize, TextureShaderFunction function, const void* parameters,
                      size_t parameterBytes) noexcept;
    miTag LookupName(std::string_view name) noexcept;
    // The kept name of an instance or object, null for any other element
    // or an object without a name.
    const char* ElementName(miTag tag) const noexcept;
    miTag LastTag() const noexcept { return static_cast<miTag>(elements_.size()); }

    // About `count` more instances are coming: the tables they fill have
    // their pages made present ahead of filling, until that many are made.
    void ReserveInstances(size_t count) noexcept;
    void EndReservation() noexcept;
    // The tables a reservation warms, set to `warmer` or, with null, not warmed.
    void WarmTables(PageWarmer* warmer) noexcept;
    bool Reserving() const noexcept { return reservedUntil_ != 0; }

    void Reset() noexcept;

    // --- state, public to the operation files
    // First, so that it is the last to go: it may still be making pages of
    // the tables below present while they are destroyed.
    PageWarmer warmer_;
    size_t reservedUntil_ = 0;  // instances_.size() at which the reservation ends; 0: none
    std::atomic<uint64_t> counts_[kOpCount]{};
    std::atomic<uint64_t> failAt_[kOpCount]{};
    std::atomic<uint64_t> queryCounts_[4]{};   // 102, 105, 109, other
    std::atomic<uint32_t> failingQueries_{0};  // bit per counter: answer false
    std::atomic<RendererCallTrace> callTrace_{nullptr};
    void* callTraceContext_ = nullptr;  // set before callTrace_, read after it
    bool refuseEmpty_ = false;          // RefuseEmptyElements

    std::mutex violationMutex_;
    std::deque<Violation> violations_;
    // violations_.size(), read without the lock by a caller that only asks
    // whether an operation it made recorded one (the scene-text reader, a
    // million times a read).
    std::atomic<size_t> violationCount_{0};

    StringArena arena_;
    ChunkedArray<CopyRecord> copies_;
    std::vector<CopySite> copySites_;
    std::unordered_map<std::string, uint32_t> copySiteIndex_;  // file, '\0', line

    ChunkedArray<Element> elements_;
    StableStore<ObjectData, 256> objects_;   // the open object, if any, is last
    StableStore<PackedInstance> instances_;  // finished ones
    // The instance being built: the caller writes a whole record, packed at
    // end. Under AddressSanitizer it is unaddressable while no instance is
    // open, so a caller still writing to it after end is reported.
    miInstance openRecord_{};
    uint32_t openNameCopy_ = 0;
    GrowingDirectory<miInstance> fullRecords_;           // of instances not plain or handed out
    std::deque<KeptInverse> inverses_;                   // written while building only
    std::unordered_map<uint32_t, miTag> parameterTags_;  // instance index -> parameters at end
    std::mutex fullRecordsMutex_;                        // orders appends to fullRecords_
    std::deque<miInstance> carriers_;
    std::deque<AlignedBytes> materials_;  // 16-byte blocks
    std::deque<std::vector<miTag>> materialLists_;
    ChunkedArray<UserData> userData_;
    RecordArena records_;  // the bytes of userData_
    std::deque<ResultGroup> groups_;
    std::deque<DeclarationData> declarations_;  // the open one, if any, is last
    std::deque<FunctionData> functions_;
    std::deque<CallData> calls_;  // the open one, if any, is last
    std::deque<miParameter> parameters_;
    std::unordered_map<const miParameter*, uint32_t> parameterIndex_;
    std::vector<ShaderNameInfo> shaderNames_;
    std::vector<AssignedFunctionInfo> assigned_;

    std::unordered_map<std::string_view, miTag> declarationNames_;
    std::unordered_map<std::string_view, miTag> shaderNameMap_;
    NameIndex elementNames_;              // instances and objects
    std::deque<std::string> setupNames_;  // names given to setup elements, in order
    std::unordered_map<std::string_view, SetupName> setupNameMap_;

    // Grammar state of the block being built.
    Block block_ = Block::None;
    Phase phase_ = Phase::Begun;
    bool layoutFixed_ = false;  // the first vertex fixed normal presence and texture count
    bool layoutNormal_ = false;
    uint32_t layoutTextures_ = 0;
    int32_t pendingParameter_ = -1;  // index into the open declaration's parameters

    SceneCamera camera_{};  // present 0 until set
    SceneTextProgress sceneTextProgress_ = nullptr;
    void* sceneTextProgressContext_ = nullptr;

    std::deque<ParsedSet> parsed_;
    SceneRegistry registry_;                              // scene-text names and orders
    std::vector<std::pair<size_t, size_t>> parsedIndex_;  // shader index -> (set, position)
};

// Made on first use; every operation reaches it several times, so the
// check for it having been made is inline, one load.
extern std::atomic<Database*> gDatabase;
Database& MakeDb() noexcept;
inline Database& Db() noexcept {
    if (Database* database = gDatabase.load(std::memory_order_acquire)) [[likely]]
        return *database;
    return MakeDb();
}

// What a handed-over string's bytes become, the terminator excepted.
inline constexpr unsigned char kHandedOverPoison = 0xDD;

// A function record names its own element in the renderer's reserved bytes.
inline miTag RecordTag(const miFunction& record) noexcept {
    miTag tag;
    std::memcpy(&tag, record.reserved, sizeof tag);
    return tag;
}
inline void SetRecordTag(miFunction& record, miTag tag) noexcept {
    std::memcpy(record.reserved, &tag, sizeof tag);
}

// Bytes one value of a declared type takes in a parameter block; 0 for a
// type code the stand-in does not know.
int32_t TypeSize(miParam_type type) noexcept;

}  // namespace fernfall::standin::detail
