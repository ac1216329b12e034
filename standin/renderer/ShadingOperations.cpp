// The shading side: calling shader calls, evaluating connected parameters,
// answering queries, and the shader calls tests feed into the library.
//
// All of it may run on many threads at once while nothing is being built:
// it only reads the database, counts with relaxed atomics, and takes the
// violation lock only on a refused call.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "standin/renderer/Database.h"

using fernfall::standin::CheckerParameters;
using fernfall::standin::ConstantColorParameters;
using fernfall::standin::TextureShaderFunction;
using fernfall::standin::detail::Database;
using fernfall::standin::detail::Db;
using fernfall::standin::detail::FunctionData;
using fernfall::standin::detail::Kind;
using fernfall::standin::detail::Op;
namespace detail = fernfall::standin::detail;

namespace {

// Results of mi_phen_eval live in the calling thread's own slots, a fresh
// one per evaluation, and stay valid until the shader call that asked for
// them returns: a shader may hold every value it evaluated, however many,
// for the whole of its call. The values a nested call evaluated are its own,
// so its slots are handed out again once it returns, and a deep shader tree
// needs slots for one path from its root, not for every call in it. The
// first slots are static, so an ordinary call allocates nothing; more come in
// chunks that never move. Past kMaxResultSlots on one path the slots come
// round again, and since a value then handed out overwrites one that may
// still be in use, that is a violation.
constexpr size_t kStaticResultSlots = 16;
constexpr size_t kChunkResultSlots = 64;
constexpr size_t kMaxResultSlots = 4096;
struct alignas(64) ResultSlot {
    unsigned char bytes[64];
};
// An evaluated array: exactly as long as the array, so that a read past its
// last element is a read past the allocation. Kept for the next evaluation of
// the same length, so steady shading allocates nothing.
struct ArrayValue {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};
struct ResultSlots {
    ResultSlot first[kStaticResultSlots];
    std::vector<std::unique_ptr<ResultSlot[]>> chunks;
    std::vector<ArrayValue> arrays;
    size_t next = 0;       // slots in use on the thread
    size_t nextArray = 0;  // arrays in use on the thread
    unsigned depth = 0;    // shader calls running on this thread

    unsigned char* TakeArray(Database& db, size_t size) noexcept {
        if (nextArray == kMaxResultSlots) {
            db.Reject(Op::mi_phen_eval, static_cast<long long>(nextArray),
                      "too many arrays evaluated within one shader call: they come round "
                      "again and overwrite one that may still be in use");
            nextArray = 0;
        }
        try {
            if (nextArray == arrays.size()) arrays.emplace_back();
            ArrayValue& value = arrays[nextArray];
            if (value.bytes == nullptr || value.size != size) {
                value.bytes.reset(new unsigned char[size]);
                value.size = size;
            }
            ++nextArray;
            return value.bytes.get();
        } catch (...) {
            return nullptr;
        }
    }

    ResultSlot* Take(Database& db) noexcept {
        if (next == kMaxResultSlots) {
            db.Reject(Op::mi_phen_eval, static_cast<long long>(next),
                      "too many values evaluated within one shader call: the slots come round "
                      "again and overwrite a value that may still be in use");
            next = 0;
        }
        const size_t index = next++;
        if (index < kStaticResultSlots) return &first[index];
        const size_t chunk = (index - kStaticResultSlots) / kChunkResultSlots;
        try {
            while (chunks.size() <= chunk) chunks.emplace_back(new ResultSlot[kChunkResultSlots]);
        } catch (...) {
            return nullptr;
        }
        return &chunks[chunk][(index - kStaticResultSlots) % kChunkResultSlots];
    }
};
thread_local ResultSlots tResults;

miBoolean Invoke(FunctionData& f, void* result, miState* state) noexcept {
    miFunction* saved = state->shader;
    state->shader = f.record;
    f.invocations.fetch_add(1, std::memory_order_relaxed);
    ++tResults.depth;
    const size_t inUse = tResults.next;
    const size_t arraysInUse = tResults.nextArray;
    const miBoolean answer = f.function(result, state, f.Parameters());
    // What the call evaluated was for it alone; a value that mi_phen_eval
    // runs it into was taken before, and stays.
    if (tResults.next > inUse) tResults.next = inUse;
    if (tResults.nextArray > arraysInUse) tResults.nextArray = arraysInUse;
    --tResults.depth;
    state->shader = saved;
    return answer;
}

miBoolean ConstantColor(void* result, miState*, void* parameters) {
    std::memcpy(result, parameters, sizeof(miColor));
    return miTRUE;
}

miBoolean Checker(void* result, miState* state, void* parameters) {
    CheckerParameters p;
    std::memcpy(&p, parameters, sizeof p);
    bool odd = false;
    if (state != nullptr && state->tex_list != nullptr) {
        const miVector uv = state->tex_list[0];
        const double cells =
            std::floor(double(uv.x) * p.scale) + std::floor(double(uv.y) * p.scale);
        odd = std::fmod(std::fabs(cells), 2.0) == 1.0;
    }
    std::memcpy(result, odd ? &p.odd : &p.even, sizeof(miColor));
    return miTRUE;
}

miBoolean Silent(void*, miState*, void*) { return miTRUE; }
miBoolean Failing(void*, miState*, void*) { return miFALSE; }

// The function behind a shader-call tag, or null if it cannot be called.
FunctionData* Callable(Database& db, miTag tag) noexcept {
    FunctionData* f = db.Function(tag);
    return f != nullptr && f->function != nullptr ? f : nullptr;
}

// The field's word in the connection block, or null when the field does not
// lie in the block of `shader`.
unsigned char* ConnectionWord(FunctionData& f, size_t offset) noexcept {
    if (offset % 4 != 0 || offset + 4 > f.blockSize) return nullptr;
    return f.Parameters() + offset + static_cast<size_t>(f.record->ghost_offs);
}

// A wired array parameter is evaluated as the array its declaration makes
// it: its elements, index to index + count - 1, each the value of the shader
// call its own field is wired to, or its value in the block where it is not.
// The answer is laid out as the block lays the array out, from the
// first-element field on, and ends with the array's last element.
void* EvaluateArray(Database& db, FunctionData& owner, const detail::ArrayLayout& array,
                    miState* state, void* parameter) noexcept {
    constexpr Op op = Op::mi_phen_eval;
    unsigned char* block = owner.Parameters();
    int32_t index, count;
    std::memcpy(&index, block + array.index, sizeof index);
    std::memcpy(&count, block + array.count, sizeof count);
    if (index < 0 || count < 0)
        return db.Reject(op, index < 0 ? index : count,
                         "wired array with a negative index or count"),
               parameter;
    const size_t positions = static_cast<size_t>(index) + static_cast<size_t>(count);
    const size_t bytes = positions * array.elementSize;
    if (bytes > owner.blockSize - array.element)
        return db.Reject(op, count, "wired array runs past the call's parameter block"), parameter;
    unsigned char* value = tResults.TakeArray(db, bytes);
    if (value == nullptr) return db.Reject(op, -1, "out of memory for the value"), parameter;
    for (size_t p = 0; p < positions; ++p) {
        const size_t offset = array.element + p * array.elementSize;
        uint32_t word = 0;
        if (p >= static_cast<size_t>(index))
            std::memcpy(&word, ConnectionWord(owner, offset), sizeof word);
        FunctionData* source = word != 0 ? Callable(db, word) : nullptr;
        if (source == nullptr) {
            std::memcpy(value + p * array.elementSize, block + offset, array.elementSize);
            continue;
        }
        ResultSlot* taken = tResults.Take(db);
        if (taken == nullptr) return db.Reject(op, -1, "out of memory for the value"), parameter;
        std::memset(taken->bytes, 0, sizeof(ResultSlot));
        Invoke(*source, taken->bytes, state);
        std::memcpy(value + p * array.elementSize, taken->bytes, array.elementSize);
    }
    return value;
}

}  // namespace

extern "C" {

STANDIN_RENDERER_API miBoolean mi_call_shader(miColor* result, miShader_type kind, miState* state,
                                              miTag shader) {
    Database& db = Db();
    constexpr Op op = Op::mi_call_shader;
    db.CountShared(op);
    if (kind != miSHADER_TEXTURE)
        return db.Reject(op, kind, "only texture shaders (kind 6) can be called"), miFALSE;
    if (result == nullptr || state == nullptr)
        return db.Reject(op, -1, "null result or state"), miFALSE;
    FunctionData* f = Callable(db, shader);
    if (f == nullptr) return db.Reject(op, shader, "tag is not a shader call"), miFALSE;
    const miBoolean answer = Invoke(*f, result, state);
    // The outermost call is over: nothing it evaluated is in use any more.
    if (tResults.depth == 0) {
        tResults.next = 0;
        tResults.nextArray = 0;
    }
    return answer;
}

STANDIN_RENDERER_API void* mi_phen_eval(miState* state, void* parameter) {
    Database& db = Db();
    constexpr Op op = Op::mi_phen_eval;
    db.CountShared(op);
    if (state == nullptr || state->shader == nullptr)
        return db.Reject(op, -1, "state has no current shader"), parameter;
    // Our records carry their own tag in the renderer's reserved bytes, so
    // the field's address can be bounded without a search.
    FunctionData* owner = db.Function(detail::RecordTag(*state->shader));
    if (owner == nullptr || owner->record != state->shader)
        return db.Reject(op, -1, "current shader is not a function"), parameter;
    const auto field = reinterpret_cast<uintptr_t>(parameter);
    const auto begin = reinterpret_cast<uintptr_t>(owner->Parameters());
    const uintptr_t offset = field - begin;
    if (field < begin || offset % 4 != 0 || offset + 4 > owner->blockSize)
        return db.Reject(op, -1, "field is not a 4-byte field of the current shader"), parameter;
    uint32_t word;
    std::memcpy(&word, ConnectionWord(*owner, offset), sizeof word);
    FunctionData* source = Callable(db, word);
    if (source == nullptr)
        return db.Reject(op, word, "field is not connected to a shader call"), parameter;
    for (const detail::ArrayLayout& array : owner->arrays) {
        if (array.element == offset) return EvaluateArray(db, *owner, array, state, parameter);
    }
    ResultSlot* taken = tResults.Take(db);
    if (taken == nullptr) return db.Reject(op, -1, "out of memory for the value"), parameter;
    unsigned char* slot = taken->bytes;
    std::memset(slot, 0, sizeof(ResultSlot));
    Invoke(*source, slot, state);
    return slot;
}

STANDIN_RENDERER_API miBoolean mi_vquery(miQ_type code, miState* state, miTag tag, void* answer,
                                         va_list further) {
    (void)state;
    (void)further;
    Database& db = Db();
    constexpr Op op = Op::mi_vquery;
    db.CountShared(op);
    const size_t counter = code == miQ_INST_DATA         ? 0
                           : code == miQ_DATA_PARAM      ? 1
                           : code == miQ_DATA_PARAM_SIZE ? 2
                                                         : 3;
    db.queryCounts_[counter].fetch_add(1, std::memory_order_relaxed);
    if (counter == 3) return miFALSE;
    if ((db.failingQueries_.load(std::memory_order_relaxed) >> counter) & 1u) return miFALSE;
    if (answer == nullptr) return db.Reject(op, code, "null answer address"), miFALSE;
    if (tag == 0) return miFALSE;
    if (code == miQ_INST_DATA) {
        miTag data = 0;
        if (!db.InstanceUserData(tag, &data))
            return db.Reject(op, tag, "tag is not an instance"), miFALSE;
        if (data == 0) return miFALSE;
        std::memcpy(answer, &data, sizeof data);
        return miTRUE;
    }
    const auto* element = db.Find(tag);
    if (element == nullptr || element->kind != Kind::UserData)
        return db.Reject(op, tag, "tag is not user data"), miFALSE;
    const auto& data = db.userData_[element->index];
    if (code == miQ_DATA_PARAM_SIZE) {
        const auto size = static_cast<miInteger>(data.size);
        std::memcpy(answer, &size, sizeof size);
    } else {
        void* address = data.bytes;
        std::memcpy(answer, &address, sizeof address);
    }
    return miTRUE;
}

}  // extern "C"

namespace fernfall::standin {

miTag CreateShaderCall(TextureShaderFunction function, const void* parameters,
                       size_t size) noexcept {
    if (function == nullptr || (size != 0 && parameters == nullptr) || size > (1u << 20)) return 0;
    return Db().NewFunction(size, function, parameters, size);
}

bool ConnectParameter(miTag shader, size_t offset, miTag source) noexcept {
    Database& db = Db();
    FunctionData* f = Callable(db, shader);
    if (f == nullptr || Callable(db, source) == nullptr) return false;
    unsigned char* word = ConnectionWord(*f, offset);
    if (word == nullptr) return false;
    std::memcpy(word, &source, sizeof source);
    f->record->has_connections = 1;
    return true;
}

bool SetConnectionWord(miTag shader, size_t offset, uint32_t value) noexcept {
    FunctionData* f = Callable(Db(), shader);
    if (f == nullptr) return false;
    unsigned char* word = ConnectionWord(*f, offset);
    if (word == nullptr) return false;
    std::memcpy(word, &value, sizeof value);
    return true;
}

bool SetConnectionFlag(miTag shader, miUchar flag) noexcept {
    FunctionData* f = Callable(Db(), shader);
    if (f == nullptr) return false;
    f->record->has_connections = flag;
    return true;
}

uint64_t ShaderInvocationCount(miTag shader) noexcept {
    FunctionData* f = Db().Function(shader);
    return f != nullptr ? f->invocations.load(std::memory_order_relaxed) : 0;
}

TextureShaderFunction ConstantColorShader() noexcept { return &ConstantColor; }
TextureShaderFunction CheckerShader() noexcept { return &Checker; }
TextureShaderFunction SilentShader() noexcept { return &Silent; }
TextureShaderFunction FailingShader() noexcept { return &Failing; }

miTag CreateConstantColorShader(const miColor& color) noexcept {
    const ConstantColorParameters p{color};
    return CreateShaderCall(&ConstantColor, &p, sizeof p);
}

miTag CreateCheckerShader(const CheckerParameters& parameters) noexcept {
    return CreateShaderCall(&Checker, &parameters, sizeof parameters);
}

}  // namespace fernfall::standin
