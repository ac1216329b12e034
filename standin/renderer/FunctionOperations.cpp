// Function declarations, function calls, registered shader names and
// assigned functions.
#include <cstring>
#include <string_view>

#include "standin/renderer/Database.h"

using fernfall::standin::CallValue;
using fernfall::standin::DeclaredParameter;
using fernfall::standin::detail::Block;
using fernfall::standin::detail::CallData;
using fernfall::standin::detail::Database;
using fernfall::standin::detail::Db;
using fernfall::standin::detail::DeclarationData;
using fernfall::standin::detail::FunctionData;
using fernfall::standin::detail::Kind;
using fernfall::standin::detail::Op;
using fernfall::standin::detail::TypeSize;

namespace {

// The parameter if it is one this renderer made, else null.
miParameter* Known(Database& db, const miParameter* p) noexcept {
    // The address is looked up as a key and p is never dereferenced, so a pointer from elsewhere
    // gives null rather than a read of foreign memory. The result points into parameters_, whose
    // elements must keep their addresses as it grows, since those addresses are both the keys and
    // the handles callers hold.
    if (p == nullptr) return nullptr;
    auto it = db.parameterIndex_.find(p);
    return it != db.parameterIndex_.end() ? &db.parameters_[it->second] : nullptr;
}

// Free: not appended to a list, not heading a non-empty one, not declared.
bool IsLone(const miParameter* p) noexcept {
    // All three tests are needed: the last member of a list has a null next but inList 1, a head
    // has inList 0 but a next, and a parameter declared on its own has neither and is told by its
    // declaration index.
    return p->inList == 0 && p->next == nullptr && p->declaration < 0;
}

// Bytes the parameter takes in a function's parameter block. An array counts 8 bytes plus one
// element, whatever its length: with a 4-byte type that is 12 instead of 4.
int32_t FieldSize(const miParameter& p) noexcept {
    const int32_t element = TypeSize(p.type);
    return p.isArray != 0 ? 8 + element : element;
}

// Pointers into the database for the length of one operation; they are looked up anew by each
// operation and not stored.
struct Pending {
    CallData* call;
    DeclarationData* declaration;
};

// Requires an open call block. The open call is the last one in calls_, and its declaration tag
// came from declarationNames_ when the call began, which is why the result of Find is used without
// a null test.
Pending OpenCall(Database& db) noexcept {
    CallData& call = db.calls_.back();
    DeclarationData& declaration = db.declarations_[db.Find(call.info.declaration)->index];
    return {&call, &declaration};
}

}  // namespace

extern "C" {

STANDIN_RENDERER_API miParameter* mi_api_parameter_decl(miParam_type type, char* name,
                                                        int isArray) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_parameter_decl;
    db.CountScene(op);
    // The comma expression reports the refusal and then yields the return value; the operations
    // below use the same form with nullptr, miFALSE or 0.
    if (TypeSize(type) == 0) return db.Reject(op, type, "unknown parameter type code"), nullptr;
    if (isArray != 0 && isArray != 1)
        return db.Reject(op, isArray, "array flag must be 0 or 1"), nullptr;
    // The name is checked here but consumed after the last test that can refuse, so a refused call
    // does not take it over. The other operations keep the same order.
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return nullptr;
    const char* kept = db.Consume(copy, op);
    // A new parameter starts with no links, inList 0 and declaration -1, the state that IsLone
    // accepts.
    miParameter& p =
        db.parameters_.emplace_back(miParameter{type, isArray, kept, nullptr, nullptr, 0, -1});
    db.parameterIndex_.emplace(&p, static_cast<uint32_t>(db.parameters_.size() - 1));
    return &p;
}

// Appends one lone parameter to the list headed by `list` and returns the head. With a null list
// the parameter itself becomes the head of a new list, so a caller can start from null and feed
// each result into the next call.
STANDIN_RENDERER_API miParameter* mi_api_parameter_append(miParameter* list,
                                                          miParameter* parameter) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_parameter_append;
    db.CountScene(op);
    miParameter* p = Known(db, parameter);
    if (p == nullptr) return db.Reject(op, -1, "parameter was not declared here"), nullptr;
    // The p == list test catches a lone parameter appended to itself, which would otherwise link
    // it into a cycle.
    if (!IsLone(p) || p == list)
        return db.Reject(op, -1, "parameter is in a list or declaration already"), nullptr;
    if (list == nullptr) return p;
    miParameter* head = Known(db, list);
    if (head == nullptr) return db.Reject(op, -1, "list was not declared here"), nullptr;
    if (head->inList != 0 || head->declaration >= 0)
        return db.Reject(op, -1, "list is not the head of a free list"), nullptr;
    // Walks the whole list, as names must be unique for parameter_name to find one match. The
    // position reported is that of the member already holding the name, counted from 0.
    long long position = 0;
    for (const miParameter* q = head; q != nullptr; q = q->next, ++position)
        if (std::strcmp(q->name, p->name) == 0)
            return db.Reject(op, position, "parameter name is in the list already"), nullptr;
    // The head caches the tail; a list of one has none yet and is its own tail. Appending B to A
    // sets A.next and A.tail to B; appending C then goes through A.tail, so B.next and A.tail
    // become C.
    miParameter* tail = head->tail != nullptr ? head->tail : head;
    tail->next = p;
    head->tail = p;
    p->inList = 1;
    return head;
}

// Opens a declaration block and lays out the parameter block. Result and parameters may each be
// null, but a non-null one must be free, and the result may not double as the head of the list.
// The name is not callable until mi_api_funcdecl_end registers it.
STANDIN_RENDERER_API miFunction_decl* mi_api_funcdecl_begin(miParameter* result, char* name,
                                                            miParameter* parameters) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_funcdecl_begin;
    db.CountScene(op);
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), nullptr;
    miParameter* r = Known(db, result);
    if (result != nullptr && (r == nullptr || !IsLone(r)))
        return db.Reject(op, -1, "result is not a free declared parameter"), nullptr;
    miParameter* head = Known(db, parameters);
    if (parameters != nullptr &&
        (head == nullptr || head->inList != 0 || head->declaration >= 0 || head == r))
        return db.Reject(op, -1, "parameters are not a free list"), nullptr;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return nullptr;
    if (db.LookupName(name) != 0) return db.Reject(op, copy, "name is known already"), nullptr;
    const char* kept = db.Consume(copy, op);

    // Taken before emplace_back, so it is the index of the declaration about to be added.
    const auto index = static_cast<int32_t>(db.declarations_.size());
    DeclarationData& d = db.declarations_.emplace_back();
    int32_t offset = 0;
    // Marks each parameter as used, so that it cannot join another list or declaration, and gives
    // it the running offset. For a 4-byte value, an array of 4-byte elements and another 4-byte
    // value the offsets are 0, 4 and 16, and the block size is 20.
    for (miParameter* p = head; p != nullptr; p = p->next) {
        p->declaration = index;
        d.parameters.push_back(DeclaredParameter{p->name, p->type, p->isArray, offset});
        offset += FieldSize(*p);
    }
    if (r != nullptr) {
        r->declaration = index;
        d.info.hasResult = 1;
        d.info.result = DeclaredParameter{r->name, r->type, r->isArray, 0};
    }
    // -1 stands for no result. The result takes no room in the parameter block, so the size is the
    // sum of the parameters alone.
    d.record.result_type = r != nullptr ? r->type : -1;
    d.record.parameter_size = offset;
    d.info.name = kept;
    d.info.record = &d.record;
    d.info.parameterSize = offset;
    db.block_ = Block::Declaration;
    return &d.record;
}

// Turns the open declaration into an element and makes its name callable. The open declaration is
// the last in declarations_, as no other can begin while the block is open.
STANDIN_RENDERER_API miTag mi_api_funcdecl_end() {
    Database& db = Db();
    constexpr Op op = Op::mi_api_funcdecl_end;
    db.CountScene(op);
    if (db.block_ != Block::Declaration) return db.Reject(op, -1, "no declaration is open"), 0;
    DeclarationData& d = db.declarations_.back();
    const miTag tag = db.AddElement(Kind::Declaration, db.declarations_.size() - 1);
    d.info.tag = tag;
    // Read at the end rather than at begin, so that a version the caller wrote through the record
    // begin returned is picked up.
    d.info.version = d.record.version;
    db.declarationNames_[d.info.name] = tag;
    db.block_ = Block::None;
    return tag;
}

// Opens a call block; name and value pairs follow, then mi_api_function_call_end builds the
// function.
STANDIN_RENDERER_API miBoolean mi_api_function_call(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_function_call;
    db.CountScene(op);
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), miFALSE;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return miFALSE;
    auto it = db.declarationNames_.find(name);
    if (it == db.declarationNames_.end())
        return db.Reject(op, copy, "function is not declared"), miFALSE;
    const char* kept = db.Consume(copy, op);
    CallData& call = db.calls_.emplace_back();
    call.info.function = kept;
    call.info.declaration = it->second;
    // -1 means that no named parameter is waiting for its value.
    db.pendingParameter_ = -1;
    db.block_ = Block::Call;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_parameter_name(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_parameter_name;
    db.CountScene(op);
    if (db.block_ != Block::Call) return db.Reject(op, -1, "no function call is open"), miFALSE;
    if (db.pendingParameter_ >= 0)
        return db.Reject(op, db.pendingParameter_, "the parameter named before has no value"),
               miFALSE;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return miFALSE;
    Pending open = OpenCall(db);
    // Found without leaving the loop early; at most one can match, since append refuses a repeated
    // name.
    int32_t found = -1;
    for (size_t i = 0; i < open.declaration->parameters.size(); ++i)
        if (std::strcmp(open.declaration->parameters[i].name, name) == 0)
            found = static_cast<int32_t>(i);
    if (found < 0) return db.Reject(op, copy, "parameter is not declared in the function"), miFALSE;
    for (const CallValue& v : open.call->values)
        if (std::strcmp(v.name, name) == 0)
            return db.Reject(op, found, "parameter was given a value before"), miFALSE;
    // The returned pointer is dropped because the value later takes the declaration's own name
    // pointer.
    db.Consume(copy, op);
    db.pendingParameter_ = found;
    return miTRUE;
}

// Supplies the value for the parameter named just before. A refusal leaves pendingParameter_ as it
// was, so the same parameter still waits for a value and the call cannot end without one.
STANDIN_RENDERER_API miBoolean mi_api_parameter_value(miParam_type type, void* value,
                                                      int* nullIndex, int* nullCount) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_parameter_value;
    db.CountScene(op);
    if (db.block_ != Block::Call) return db.Reject(op, -1, "no function call is open"), miFALSE;
    if (db.pendingParameter_ < 0)
        return db.Reject(op, -1, "value without a parameter name"), miFALSE;
    Pending open = OpenCall(db);
    const DeclaredParameter& declared =
        open.declaration->parameters[static_cast<size_t>(db.pendingParameter_)];
    if (type != declared.type)
        return db.Reject(op, type, "type code differs from the declared type"), miFALSE;
    if (declared.isArray != 0)
        return db.Reject(op, db.pendingParameter_, "array values are not supported"), miFALSE;
    if (nullIndex != nullptr || nullCount != nullptr)
        return db.Reject(op, -1, "null index and count must be null"), miFALSE;
    if (value == nullptr) return db.Reject(op, -1, "null value"), miFALSE;

    CallValue v{};
    // Must be the declaration's pointer, not a copy of the text: mi_api_function_call_end matches
    // values to parameters by comparing these pointers.
    v.name = declared.name;
    v.type = type;
    long long copy = -1;
    if (type == miTYPE_STRING) {
        copy = db.CheckCopy(op, static_cast<const char*>(value));
        if (copy < 0) return miFALSE;
        v.text = nullptr;  // the kept copy, once taken over below
    } else {
        // A string skips this branch and keeps byteCount 0, which later keeps it out of the
        // parameter block. Other types are held as raw bytes, and 4-byte ones also as a scalar or
        // an integer for the record.
        v.byteCount = static_cast<uint32_t>(TypeSize(type));
        std::memcpy(v.bytes, value, v.byteCount);
        if (type == miTYPE_SCALAR) {
            std::memcpy(&v.scalar, value, 4);
        } else if (v.byteCount == 4) {
            std::memcpy(&v.integer, value, 4);
        }
        // A tag of 0 is accepted as no element; other tags must exist already.
        if ((type == miTYPE_SHADER || type == miTYPE_GEOMETRY) && v.integer != 0 &&
            !db.Exists(static_cast<miTag>(v.integer)))
            return db.Reject(op, v.integer, "tag value is not an element"), miFALSE;
    }
    if (const char* kept = db.Consume(copy, op)) v.text = kept;
    open.call->values.push_back(v);
    db.pendingParameter_ = -1;
    return miTRUE;
}

STANDIN_RENDERER_API miTag mi_api_function_call_end(miTag previous) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_function_call_end;
    db.CountScene(op);
    if (db.block_ != Block::Call) return db.Reject(op, -1, "no function call is open"), 0;
    if (db.pendingParameter_ >= 0)
        return db.Reject(op, db.pendingParameter_, "the parameter named last has no value"), 0;
    // Checked before the function is made, so a bad chain leaves nothing behind and the call stays
    // open.
    if (previous != 0 && db.Function(previous) == nullptr)
        return db.Reject(op, previous, "previous is not a function"), 0;
    Pending open = OpenCall(db);
    const miTag tag = db.NewFunction(static_cast<size_t>(open.declaration->info.parameterSize),
                                     nullptr, nullptr, 0);
    FunctionData& f = *db.Function(tag);
    f.record->function_decl = open.call->info.declaration;
    // Values land at their declared offsets; a string's field stays 0, its
    // text is in the call's record.
    for (const CallValue& v : open.call->values) {
        for (const DeclaredParameter& p : open.declaration->parameters)
            if (p.name == v.name && v.byteCount != 0)
                std::memcpy(f.Parameters() + p.offset, v.bytes, v.byteCount);
    }
    // Links the chain forward: ending B with previous A makes A's next_function B, and passing B
    // as previous of the next call extends the chain.
    if (previous != 0) db.Function(previous)->record->next_function = tag;
    open.call->info.tag = tag;
    open.call->info.previous = previous;
    open.call->info.record = f.record;
    db.block_ = Block::None;
    return tag;
}

STANDIN_RENDERER_API miBoolean mi_api_shader_add(char* name, miTag function) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_shader_add;
    db.CountScene(op);
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), miFALSE;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return miFALSE;
    if (db.refuseEmpty_ && name[0] == '\0') return db.Reject(op, copy, "empty name"), miFALSE;
    if (db.Function(function) == nullptr)
        return db.Reject(op, function, "tag is not a function"), miFALSE;
    if (db.declarationNames_.count(name) != 0)
        return db.Reject(op, copy, "name is a function declaration"), miFALSE;
    const char* kept = db.Consume(copy, op);
    // Registering a name again redirects the map to the newer function, while shaderNames_ keeps
    // an entry for each registration.
    db.shaderNameMap_[kept] = function;
    db.shaderNames_.push_back(fernfall::standin::ShaderNameInfo{kept, function});
    return miTRUE;
}

STANDIN_RENDERER_API miTag mi_api_function_assign(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_function_assign;
    db.CountScene(op);
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), 0;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return 0;
    if (db.refuseEmpty_ && name[0] == '\0') return db.Reject(op, copy, "empty name"), 0;
    auto it = db.shaderNameMap_.find(name);
    if (it == db.shaderNameMap_.end())
        return db.Reject(op, copy, "no shader is registered under the name"), 0;
    const char* kept = db.Consume(copy, op);
    const miTag source = it->second;
    // Needs no null test, as mi_api_shader_add admits nothing but function tags. The reference is
    // read again after NewFunction, so making a function must not move existing ones.
    FunctionData& from = *db.Function(source);
    const miTag tag = db.NewFunction(from.blockSize, from.function, nullptr, 0);
    FunctionData& to = *db.Function(tag);
    std::memcpy(to.storage.get(), from.storage.get(), from.storageSize);
    // Reset after the block copy, so that the new function neither continues the source's chain
    // nor carries its tag.
    to.record->next_function = 0;
    fernfall::standin::detail::SetRecordTag(*to.record, tag);
    db.assigned_.push_back(fernfall::standin::AssignedFunctionInfo{kept, tag, source});
    return tag;
}

}  // extern "C"
