// Memory, matrices, instances, result groups, polygon objects and database
// access: the scene-building half of the renderer operations.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "standin/renderer/Database.h"

using fernfall::standin::ObjectPolygon;
using fernfall::standin::ObjectTexture;
using fernfall::standin::ObjectVertex;
using fernfall::standin::detail::Block;
using fernfall::standin::detail::Database;
using fernfall::standin::detail::Db;
using fernfall::standin::detail::Element;
using fernfall::standin::detail::Kind;
using fernfall::standin::detail::ObjectData;
using fernfall::standin::detail::Op;
using fernfall::standin::detail::PackedInstance;
using fernfall::standin::detail::Phase;
using fernfall::standin::detail::PoisonKept;
using fernfall::standin::detail::ResultGroup;
using fernfall::standin::detail::UnpoisonKept;

namespace {

// The diagonal of a 4 x 4 matrix stored row by row sits at 0, 5, 10 and 15, the multiples of 5.
void Identity(miScalar* m) noexcept {
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// InvertMatrix runs this on its input and on its narrowed output, so neither NaN nor infinity gets
// through.
bool IsFinite(const miScalar* m) noexcept {
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// Singular, or dependent up to the rounding of single-precision input: the
// determinant is tiny against the product of the row lengths (its largest
// possible value), a measure that no row's scale changes.
bool Invertible(const double* m, double det) noexcept {
    // Works with squares to spare the square roots: the test is |det| > 1e-12 times the product of
    // the four row lengths. Scaling one row by 1000 multiplies both sides by 1e6 and changes
    // nothing, while a zero row gives 0 > 0 and is refused. For a placement the last row is the
    // translation and 1, so its length counts as well.
    double rowLengths = 1.0;
    for (int r = 0; r < 4; ++r) {
        const double* row = m + 4 * r;
        rowLengths *= row[0] * row[0] + row[1] * row[1] + row[2] * row[2] + row[3] * row[3];
    }
    return det * det > 1e-24 * rowLengths;
}

// Cofactors through the 2 x 2 determinants of the upper and the lower two
// rows, in double precision.
bool InvertGeneral(const double* m, miScalar* result) noexcept {
    // The 2 x 2 determinant of columns a and b in the two rows from `top`.
    const auto rowPairDet = [m](int top, int a, int b) {
        // `top` is an element index, not a row number: 0 selects rows 0 and 1, 8 selects rows 2
        // and 3.
        return m[top + a] * m[top + 4 + b] - m[top + 4 + a] * m[top + b];
    };
    const double s0 = rowPairDet(0, 0, 1), s1 = rowPairDet(0, 0, 2), s2 = rowPairDet(0, 0, 3);
    const double s3 = rowPairDet(0, 1, 2), s4 = rowPairDet(0, 1, 3), s5 = rowPairDet(0, 2, 3);
    const double c0 = rowPairDet(8, 0, 1), c1 = rowPairDet(8, 0, 2), c2 = rowPairDet(8, 0, 3);
    const double c3 = rowPairDet(8, 1, 2), c4 = rowPairDet(8, 1, 3), c5 = rowPairDet(8, 2, 3);
    // Each upper pair of columns is multiplied by the lower pair of the two remaining columns, s0
    // (columns 0 and 1) with c5 (columns 2 and 3) and so on. For the identity s0 and c5 are 1 and
    // the other products vanish, so det is 1.
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;

    // Stands before the division and before the first write, so a refused matrix leaves result
    // untouched.
    if (!Invertible(m, det)) return false;

    const double d = 1.0 / det;
    // The transposed cofactors over the determinant. The left two columns of the inverse combine
    // upper-row elements with the lower determinants c, the right two combine lower-row elements
    // with the upper determinants s.
    const double inverse[16] = {
        (m[5] * c5 - m[6] * c4 + m[7] * c3) * d,     (-m[1] * c5 + m[2] * c4 - m[3] * c3) * d,
        (m[13] * s5 - m[14] * s4 + m[15] * s3) * d,  (-m[9] * s5 + m[10] * s4 - m[11] * s3) * d,
        (-m[4] * c5 + m[6] * c2 - m[7] * c1) * d,    (m[0] * c5 - m[2] * c2 + m[3] * c1) * d,
        (-m[12] * s5 + m[14] * s2 - m[15] * s1) * d, (m[8] * s5 - m[10] * s2 + m[11] * s1) * d,
        (m[4] * c4 - m[5] * c2 + m[7] * c0) * d,     (-m[0] * c4 + m[1] * c2 - m[3] * c0) * d,
        (m[12] * s4 - m[13] * s2 + m[15] * s0) * d,  (-m[8] * s4 + m[9] * s2 - m[11] * s0) * d,
        (-m[4] * c3 + m[5] * c1 - m[6] * c0) * d,    (m[0] * c3 - m[1] * c1 + m[2] * c0) * d,
        (-m[12] * s3 + m[13] * s1 - m[14] * s0) * d, (m[8] * s3 - m[9] * s1 + m[10] * s0) * d,
    };
    for (int i = 0; i < 16; ++i) result[i] = static_cast<miScalar>(inverse[i]);
    return true;
}

// A placement: a 3 x 3 part and a translation in row 3, column 3 being
// (0, 0, 0, 1). Its inverse is the 3 x 3 part's inverse and the translation
// taken back through it; most matrices a scene inverts are of this kind.
// mi_matrix_invert checks the determinant before it fills the inverse; an
// inverse made again was checked when it was first made. One body serves
// both, so that the two stay the same arithmetic to the bit, with no call
// between its steps: handing the cofactors from one step to the next through
// memory took a fifth of what making an inverse again cost.
template <bool kCheck>
bool AffineInverse(const double* m, miScalar* result) noexcept {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    // Stored already transposed, so that a plain scaling by 1 / det gives the inverse row by row.
    // The cofactors of a, b and c, the first row, are therefore at 0, 3 and 6, which is where the
    // determinant picks them up.
    const double cofactors[9] = {e * i - f * h, c * h - b * i, b * f - c * e,
                                 f * g - d * i, a * i - c * g, c * d - a * f,
                                 d * h - e * g, b * g - a * h, a * e - b * d};
    const double det = a * cofactors[0] + b * cofactors[3] + c * cofactors[6];
    // Without kCheck the determinant is divided by untested, and the function returns true
    // whatever the input: the caller must know that the matrix passed before.
    if constexpr (kCheck) {
        if (!Invertible(m, det)) return false;
    }
    const double k = 1.0 / det;
    // Kept in double so that the translation below is computed from unrounded values; each result
    // element is rounded once, when it is stored.
    double r[9];
    for (int j = 0; j < 9; ++j) r[j] = cofactors[j] * k;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            result[4 * row + column] = static_cast<miScalar>(r[3 * row + column]);
        result[4 * row + 3] = 0.0f;
    }
    const double tx = m[12], ty = m[13], tz = m[14];
    // The negated translation times the inverted 3 x 3 part, as a row vector. With a uniform scale
    // of 2 and translation (4, 6, 8), r has 0.5 on its diagonal and the stored translation is (-2,
    // -3, -4).
    for (int column = 0; column < 3; ++column)
        result[12 + column] =
            static_cast<miScalar>(-(tx * r[column] + ty * r[3 + column] + tz * r[6 + column]));
    result[15] = 1.0f;
    return true;
}

bool InvertAffine(const double* m, miScalar* result) noexcept {
    return AffineInverse<true>(m, result);
}

// The open object is the last in objects_, so this requires an open object block; callers test the
// block first.
ObjectData& OpenObject(Database& db) noexcept { return db.objects_.back(); }

// Takes a long long so that a negative int arrives as negative and is refused before the unsigned
// comparison. With a count of 0 no index is in range.
bool InRange(long long index, size_t count) noexcept {
    return index >= 0 && static_cast<unsigned long long>(index) < count;
}

// Closes the open vertex: the first one fixes the layout every later vertex
// must repeat (normal present or not, number of texture entries).
bool CloseVertex(Database& db, Op op) noexcept {
    // Called while the phase is Vertices, which guarantees at least one vertex. A refusal leaves
    // that vertex open, and the operation that asked for the close adds nothing.
    const ObjectData& object = OpenObject(db);
    const ObjectVertex& vertex = object.vertices.back();
    const bool hasNormal = vertex.normal >= 0;
    if (!db.layoutFixed_) {
        db.layoutFixed_ = true;
        db.layoutNormal_ = hasNormal;
        db.layoutTextures_ = vertex.textureCount;
        return true;
    }
    // The vertex's number counted from 0, for the report. Too many texture entries are refused as
    // they are added, so the count test below catches a vertex with too few: 1 entry where the
    // first has 2, for example.
    const auto number = static_cast<long long>(object.vertices.size() - 1);
    if (hasNormal != db.layoutNormal_)
        return db.Reject(op, number, "vertex differs from the first in having a normal");
    if (vertex.textureCount != db.layoutTextures_)
        return db.Reject(op, number, "vertex has another number of texture entries than the first");
    return true;
}

bool InObjectPhase(Database& db, Op op, std::initializer_list<Phase> allowed,
                   const char* message) noexcept {
    // The block is tested first because phase_ keeps its last value after an object ends and says
    // nothing outside an object block. A mismatch is reported with the caller's message.
    if (db.block_ == Block::Object)
        for (Phase p : allowed)
            if (db.phase_ == p) return true;
    return db.Reject(op, -1, message);
}

}  // namespace

namespace fernfall::standin::detail {

// Inverts in double precision and picks the shorter path for placements. On failure result may
// already hold numbers, since the last test runs after it is filled, so callers pass a scratch
// matrix and copy it on success.
bool InvertMatrix(const miScalar* source, miScalar* result) noexcept {
    if (!IsFinite(source)) return false;
    double m[16];
    for (int i = 0; i < 16; ++i) m[i] = source[i];
    // An exact comparison: a last column off by one rounding step goes through the general path,
    // which makes no assumption about it.
    if (m[3] == 0.0 && m[7] == 0.0 && m[11] == 0.0 && m[15] == 1.0) {
        if (!InvertAffine(m, result)) return false;
    } else if (!InvertGeneral(m, result)) {
        return false;
    }
    // A double that was finite can be too large for single precision. A scale of 1e-40 on one axis
    // passes the determinant test, but its inverse of 1e40 does not fit, and the matrix is refused
    // here.
    return IsFinite(result);
}

namespace {

// The last inversion on this thread: a geometry shader inverts each copy's
// placement right before it ends the instance, which then need not invert it
// again to find that its inverse is the one the renderer makes.
struct Inversion {
    miScalar source[16];
    miScalar result[16];
    // False until the thread's first remembered inversion, so that the zeroed matrices are not
    // taken for a real pair.
    bool held = false;
};
// One per thread, so it needs no lock, and an inversion on one thread does not displace another's.
thread_local Inversion tLastInversion;

}  // namespace

// For a source that took the placement path and passed its check before. The last column is not
// read, and a singular source is not noticed; given such a source the result is the same to the
// bit as the first time.
void RemakeAffineInverse(const miScalar* source, miScalar* result) noexcept {
    double m[16];
    for (int i = 0; i < 16; ++i) m[i] = source[i];
    AffineInverse<false>(m, result);
}

// Replaces the pair held before. Both matrices must be complete and belong together, since
// IsRendererInverse trusts the pair without computing it again.
void RememberInversion(const miScalar* source, const miScalar* result) noexcept {
    std::memcpy(tLastInversion.source, source, sizeof tLastInversion.source);
    std::memcpy(tLastInversion.result, result, sizeof tLastInversion.result);
    tLastInversion.held = true;
}

namespace {

// Bit for bit, a word at a time rather than through a memcmp call: asked
// twice for every instance a reader ends.
bool SameMatrix(const miScalar* a, const miScalar* b) noexcept {
    // 16 scalars of 4 bytes make 8 words. Differences are gathered with no early exit, and memcpy
    // reads the words without asking for 8-byte alignment. Being a comparison of bits, it tells 0
    // from -0, which == would not.
    uint64_t differs = 0;
    for (size_t word = 0; word < 16 * sizeof(miScalar) / sizeof(uint64_t); ++word) {
        uint64_t x, y;
        std::memcpy(&x, reinterpret_cast<const unsigned char*>(a) + word * sizeof x, sizeof x);
        std::memcpy(&y, reinterpret_cast<const unsigned char*>(b) + word * sizeof y, sizeof y);
        differs |= x ^ y;
    }
    return differs == 0;
}

}  // namespace

bool IsRendererInverse(const miScalar* source, const miScalar* inverse) noexcept {
    // When the source is the remembered one its result is decisive either way: inverting again
    // would give the same bits, so a mismatch needs no second attempt.
    if (tLastInversion.held && SameMatrix(tLastInversion.source, source))
        return SameMatrix(tLastInversion.result, inverse);
    // Another source is inverted from scratch. One that cannot be inverted has no renderer
    // inverse, and the answer is false.
    miScalar result[16];
    return InvertMatrix(source, result) && SameMatrix(result, inverse);
}

}  // namespace fernfall::standin::detail

extern "C" {

STANDIN_RENDERER_API char* mi_mem_int_strdup(const char* file, int line, const char* text) {
    Database& db = Db();
    // Counted before any test, here and in the other operations, so refused calls are counted too.
    db.CountScene(Op::mi_mem_int_strdup);
    if (text == nullptr) return db.Reject(Op::mi_mem_int_strdup, -1, "no text to copy"), nullptr;
    // The renderer may have freed or reused a string it was handed at once:
    // copying from one reads memory that is no longer the caller's.
    if (const long long handed = db.HandedOverCopyHolding(text); handed >= 0)
        return db.Reject(Op::mi_mem_int_strdup, handed, "source text was handed over before"),
               nullptr;
    return db.Copy(file, line, text);
}

STANDIN_RENDERER_API void mi_matrix_ident(miScalar* matrix) {
    Database& db = Db();
    db.CountShared(Op::mi_matrix_ident);
    if (matrix == nullptr) {
        db.Reject(Op::mi_matrix_ident, -1, "null matrix");
        return;
    }
    Identity(matrix);
}

// Works into a local matrix, so destination may be the same array as source and keeps its contents
// when the inversion fails. A singular or non-finite source returns miFALSE without a Reject; null
// pointers are reported.
STANDIN_RENDERER_API miBoolean mi_matrix_invert(miScalar* destination, const miScalar* source) {
    Database& db = Db();
    db.CountShared(Op::mi_matrix_invert);
    if (destination == nullptr || source == nullptr)
        return db.Reject(Op::mi_matrix_invert, -1, "null matrix"), miFALSE;
    miScalar result[16];
    if (!fernfall::standin::detail::InvertMatrix(source, result)) return miFALSE;
    // Has to come before the copy to destination: when a matrix is inverted in place, the copy
    // overwrites source, and the pair remembered would be the inverse with itself.
    fernfall::standin::detail::RememberInversion(source, result);
    std::memcpy(destination, result, sizeof result);
    return miTRUE;
}

namespace {

// What begin hands out: zero but identity matrices and the visible, shadow
// and trace flags.
constexpr miInstance MakeBegunRecord() {
    miInstance record{};
    // Steps of 5 walk the diagonal: 0, 5, 10 and 15.
    for (int i = 0; i < 16; i += 5) {
        record.tf.global_to_local[i] = 1.0f;
        record.tf.local_to_global[i] = 1.0f;
    }
    record.visible = 1;
    record.shadow = 1;
    record.trace = 1;
    return record;
}
// Built at compile time and assigned whole at each begin, which also wipes what the previous
// instance left in the shared record.
constexpr miInstance kBegunRecord = MakeBegunRecord();

}  // namespace

// Opens an instance block and returns the record for the caller to fill. The same record serves
// each instance in turn, so the pointer is good until mi_api_instance_end, which reads the values
// back from it.
STANDIN_RENDERER_API miInstance* mi_api_instance_begin(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_instance_begin;
    db.CountScene(op);
    // An injected failure returns before anything changes and without a Reject; the name is not
    // consumed and no block opens.
    if (db.InjectedFailure(op)) return nullptr;
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), nullptr;
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return nullptr;
    db.Consume(copy, op);
    miInstance& record = db.openRecord_;
    // mi_api_instance_end poisons the record, so this has to precede the assignment, which would
    // otherwise write to poisoned memory.
    UnpoisonKept(&record, sizeof record);
    record = kBegunRecord;
    // The number of the name's copy, kept so that end can compare its own name with it. The cast
    // is sound because negative values returned above.
    db.openNameCopy_ = static_cast<uint32_t>(copy);
    db.block_ = Block::Instance;
    return &record;
}

// Checks everything first, then stores the record, so a refused end leaves the instance open with
// its record intact. The name may be null; if given, its text must equal the one given to begin.
STANDIN_RENDERER_API miTag mi_api_instance_end(char* name, miTag item, miTag parameters) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_instance_end;
    db.CountScene(op);
    if (db.InjectedFailure(op)) return 0;
    if (db.block_ != Block::Instance) return db.Reject(op, -1, "no instance is open"), 0;
    // The open instance has no tag until AddElement below, so it cannot be named as its own item.
    const auto* element = db.Find(item);
    if (element == nullptr ||
        (element->kind != Kind::Object && element->kind != Kind::Function &&
         element->kind != Kind::Instance && element->kind != Kind::CarrierInstance))
        return db.Reject(op, item, "item is not an object, function or instance"), 0;
    if (parameters != 0 && !db.Exists(parameters))
        return db.Reject(op, parameters, "parameters tag is not an element"), 0;
    long long copy = -1;
    if (name != nullptr) {
        copy = db.CheckCopy(op, name);
        if (copy < 0) return 0;
        if (std::strcmp(name, db.copies_[db.openNameCopy_].Kept()) != 0)
            return db.Reject(op, copy, "end name differs from the begin name"), 0;
    }
    db.Consume(copy, op);
    miInstance& record = db.openRecord_;
    // Set before packing, so that a record kept in full carries the item too.
    record.item = item;
    auto& instance = db.instances_.emplace_back();
    // A record that Pack cannot take is kept whole in fullRecords_. The instance stores its index
    // plus one, so index 0 is stored as 1 and stays distinct from 0. The release store comes after
    // the append, so a thread that acquires the number also sees the record.
    if (!db.Pack(record, instance)) {
        std::lock_guard<std::mutex> lock(db.fullRecordsMutex_);
        const size_t full = db.fullRecords_.Append(record);
        instance.full.store(static_cast<uint32_t>(full + 1), std::memory_order_release);
    }
    // After the last read of the record. From here until the next begin the caller's pointer must
    // not be used.
    PoisonKept(&record, sizeof record);
    instance.item = item;
    // Kept in a side table under the instance's index, with a flag in the instance itself, so that
    // instances without parameters need no entry.
    if (parameters != 0) {
        instance.hasParameters = true;
        db.parameterTags_.emplace(static_cast<uint32_t>(db.instances_.size() - 1), parameters);
    }
    instance.nameCopy = db.openNameCopy_;
    const miTag tag = db.AddElement(Kind::Instance, db.instances_.size() - 1);
    instance.tag = tag;
    if (db.Reserving() && db.instances_.size() >= db.reservedUntil_) db.EndReservation();
    // A later instance of the same name takes it over, as repeated runs of a
    // geometry shader name their instances alike: the name index reads the
    // element list.
    db.block_ = Block::None;
    return tag;
}

// Collects finished instances into a group. With *result 0 the first call makes the group and
// writes its tag back; passing the same variable again adds to that group. An instance can belong
// to one group at most.
STANDIN_RENDERER_API miBoolean mi_geoshader_add_result(miTag* result, miTag instance) {
    Database& db = Db();
    constexpr Op op = Op::mi_geoshader_add_result;
    db.CountScene(op);
    if (db.InjectedFailure(op)) return miFALSE;
    if (result == nullptr) return db.Reject(op, -1, "null result"), miFALSE;
    const Element* group = nullptr;
    if (*result != 0) {
        group = db.Find(*result);
        if (group == nullptr || group->kind != Kind::ResultGroup)
            return db.Reject(op, *result, "result is not a result group"), miFALSE;
    }
    const Element* element = db.Find(instance);
    if (element == nullptr || element->kind != Kind::Instance)
        return db.Reject(op, instance, "tag is not a finished instance"), miFALSE;
    auto& info = db.instances_[element->index];
    // Tested before a group is made, so an instance added twice does not leave an empty group
    // behind.
    if (info.resultGroup != 0)
        return db.Reject(op, instance, "instance was added to a result before"), miFALSE;
    ResultGroup* members = nullptr;
    if (group == nullptr) {
        members = &db.groups_.emplace_back();
        members->tag = db.AddElement(Kind::ResultGroup, db.groups_.size() - 1);
        *result = members->tag;
    } else {
        members = &db.groups_[group->index];
    }
    // Marking the instance comes after this, so one that found no room is still free to be added
    // later.
    if (!members->instances.push_back(instance))
        return db.Reject(op, instance, "no memory for another member of the result group"), miFALSE;
    info.resultGroup = *result;
    return miTRUE;
}

// Starts an object and its fixed order of phases: basis list cleared, group begun, vectors,
// vertices, polygons, group ended. Each operation below checks the phase it needs and moves it on.
// A null name is allowed.
STANDIN_RENDERER_API miObject* mi_api_object_begin(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_object_begin;
    db.CountScene(op);
    if (db.block_ != Block::None) return db.Reject(op, -1, "another block is open"), nullptr;
    long long copy = -1;
    if (name != nullptr) {
        copy = db.CheckCopy(op, name);
        if (copy < 0) return nullptr;
    }
    const char* kept = db.Consume(copy, op);
    ObjectData& object = db.objects_.emplace_back();
    object.name = kept;
    db.block_ = Block::Object;
    db.phase_ = Phase::Begun;
    // Lets the first vertex of this object set its own layout. The other two layout fields may
    // keep old values, as they are read while this flag is true.
    db.layoutFixed_ = false;
    return &object.record;
}

STANDIN_RENDERER_API miBoolean mi_api_basis_list_clear() {
    Database& db = Db();
    constexpr Op op = Op::mi_api_basis_list_clear;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::Begun}, "basis list cleared outside a new object"))
        return miFALSE;
    db.phase_ = Phase::Cleared;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_object_group_begin(double merge) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_object_group_begin;
    db.CountScene(op);
    // Nothing leads back to Cleared within an object, so an object can hold one group.
    if (!InObjectPhase(db, op, {Phase::Cleared},
                       "group begun before the basis list was cleared, or twice"))
        return miFALSE;
    // The isfinite test is needed for NaN, for which merge < 0.0 is false.
    if (!std::isfinite(merge) || merge < 0.0)
        return db.Reject(op, -1, "merge distance must be finite and not negative"), miFALSE;
    OpenObject(db).merge = merge;
    db.phase_ = Phase::Vectors;
    return miTRUE;
}

// Vectors form one pool, from which positions, normals and texture entries are picked by index. It
// closes with the first vertex, so the range that indices are checked against no longer changes.
STANDIN_RENDERER_API miBoolean mi_api_vector_xyz_add(const miVector* vector) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_vector_xyz_add;
    db.CountScene(op);
    if (db.block_ != Block::Object || db.phase_ != Phase::Vectors)
        return db.Reject(op, -1, "vector outside a group or after the first vertex"), miFALSE;
    if (vector == nullptr) return db.Reject(op, -1, "null vector"), miFALSE;
    OpenObject(db).vectors.push_back(*vector);
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_vertex_add(int vectorIndex) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_vertex_add;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::Vectors, Phase::Vertices},
                       "vertex outside a group or after the first polygon"))
        return miFALSE;
    ObjectData& object = OpenObject(db);
    if (!InRange(vectorIndex, object.vectors.size()))
        return db.Reject(op, vectorIndex, "vector index out of range"), miFALSE;
    // Adding a vertex closes the one before it. The index is checked first, so a bad index does
    // not fix the layout from a vertex that may still receive entries.
    if (db.phase_ == Phase::Vertices && !CloseVertex(db, op)) return miFALSE;
    // Starts without a normal (-1) and without texture entries. Entries go to the newest vertex
    // alone, so each vertex's entries are contiguous: after a first vertex with 2 entries the
    // second one starts at 2.
    object.vertices.push_back(
        ObjectVertex{vectorIndex, -1, static_cast<uint32_t>(object.textures.size()), 0});
    db.phase_ = Phase::Vertices;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_vertex_normal_add(int vectorIndex) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_vertex_normal_add;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::Vertices}, "normal without an open vertex")) return miFALSE;
    ObjectData& object = OpenObject(db);
    ObjectVertex& vertex = object.vertices.back();
    if (vertex.normal >= 0) return db.Reject(op, vectorIndex, "vertex has a normal"), miFALSE;
    // The normal must precede the texture entries; mi_api_vertex_tex_add relies on this to know
    // that a missing normal can no longer come.
    if (vertex.textureCount != 0)
        return db.Reject(op, vectorIndex, "normal after texture entries"), miFALSE;
    if (db.layoutFixed_ && !db.layoutNormal_)
        return db.Reject(op, vectorIndex, "vertex differs from the first in having a normal"),
               miFALSE;
    if (!InRange(vectorIndex, object.vectors.size()))
        return db.Reject(op, vectorIndex, "vector index out of range"), miFALSE;
    vertex.normal = vectorIndex;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_vertex_tex_add(int vectorIndex, int bumpU, int bumpV) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_vertex_tex_add;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::Vertices}, "texture entry without an open vertex"))
        return miFALSE;
    ObjectData& object = OpenObject(db);
    ObjectVertex& vertex = object.vertices.back();
    if (db.layoutFixed_) {
        // The first vertex had a normal and this one does not; with a texture entry it could not
        // get one any more, so it is refused here rather than at the close.
        if (db.layoutNormal_ && vertex.normal < 0)
            return db.Reject(op, vectorIndex, "vertex differs from the first in having a normal"),
                   miFALSE;
        // Tested before the entry is added, hence >=: if the first vertex has 2 entries, a third
        // is refused while the count is 2.
        if (vertex.textureCount >= db.layoutTextures_)
            return db.Reject(op, vectorIndex,
                             "vertex has another number of texture entries than the first"),
                   miFALSE;
    }
    const size_t count = object.vectors.size();
    if (!InRange(vectorIndex, count))
        return db.Reject(op, vectorIndex, "vector index out of range"), miFALSE;
    // -1 means no bump vector; other values must be valid vector indices. Both are checked before
    // the push, so the list and the vertex's count grow together.
    if (bumpU != -1 && !InRange(bumpU, count))
        return db.Reject(op, bumpU, "bump u vector index out of range"), miFALSE;
    if (bumpV != -1 && !InRange(bumpV, count))
        return db.Reject(op, bumpV, "bump v vector index out of range"), miFALSE;
    object.textures.push_back(ObjectTexture{vectorIndex, bumpU, bumpV});
    ++vertex.textureCount;
    return miTRUE;
}

// Opens a polygon that starts at the present end of the shared index list. A material of 0 means
// none; another tag must be a material.
STANDIN_RENDERER_API miBoolean mi_api_poly_begin_tag(int convex, miTag material) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_poly_begin_tag;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::Vertices, Phase::Polygons},
                       "polygon outside a group with vertices, or inside a polygon"))
        return miFALSE;
    if (convex != 0 && convex != 1)
        return db.Reject(op, convex, "convex flag must be 0 or 1"), miFALSE;
    if (material != 0 && !db.IsKind(material, Kind::Material))
        return db.Reject(op, material, "material tag is not a material"), miFALSE;
    // The first polygon closes the last vertex and so ends the vertex phase; later polygons come
    // from the Polygons phase and skip this.
    if (db.phase_ == Phase::Vertices && !CloseVertex(db, op)) return miFALSE;
    ObjectData& object = OpenObject(db);
    object.polygons.push_back(
        ObjectPolygon{convex, material, static_cast<uint32_t>(object.indices.size()), 0});
    db.phase_ = Phase::InPolygon;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_poly_index_add(int vertexIndex) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_poly_index_add;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::InPolygon}, "polygon index outside a polygon"))
        return miFALSE;
    ObjectData& object = OpenObject(db);
    // The vertex list is complete by now, so the range is final. Repeated indices within a polygon
    // are accepted.
    if (!InRange(vertexIndex, object.vertices.size()))
        return db.Reject(op, vertexIndex, "vertex index out of range"), miFALSE;
    object.indices.push_back(vertexIndex);
    ++object.polygons.back().indexCount;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_poly_end() {
    Database& db = Db();
    constexpr Op op = Op::mi_api_poly_end;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::InPolygon}, "polygon end without a polygon")) return miFALSE;
    const uint32_t count = OpenObject(db).polygons.back().indexCount;
    // The polygon stays open after this refusal, so the missing indices can still be added.
    if (count < 3) return db.Reject(op, count, "polygon needs at least 3 indices"), miFALSE;
    db.phase_ = Phase::Polygons;
    return miTRUE;
}

STANDIN_RENDERER_API miBoolean mi_api_object_group_end() {
    Database& db = Db();
    constexpr Op op = Op::mi_api_object_group_end;
    db.CountScene(op);
    // A group may end with vectors alone or with vertices and no polygons, but not in the middle
    // of a polygon.
    if (!InObjectPhase(db, op, {Phase::Vectors, Phase::Vertices, Phase::Polygons},
                       "group end without an open group, or inside a polygon"))
        return miFALSE;
    // With no polygon to do it, the last vertex has yet to be held against the layout.
    if (db.phase_ == Phase::Vertices && !CloseVertex(db, op)) return miFALSE;
    db.phase_ = Phase::GroupEnded;
    return miTRUE;
}

STANDIN_RENDERER_API miTag mi_api_object_end() {
    Database& db = Db();
    constexpr Op op = Op::mi_api_object_end;
    db.CountScene(op);
    if (!InObjectPhase(db, op, {Phase::GroupEnded}, "object end without a finished group"))
        return 0;
    ObjectData& object = OpenObject(db);
    // An object without vectors is refused only when refuseEmpty_ is set; otherwise it is stored
    // like any other.
    if (db.refuseEmpty_ && object.vectors.empty()) {
        // An error ends the object: it is not stored, and the next may begin.
        db.Reject(op, -1, "object group has no vectors");
        // Removes the object that begin added, and with it the record whose address begin
        // returned.
        db.objects_.pop_back();
        db.block_ = Block::None;
        return 0;
    }
    // The open object is the last one, so its index is size - 1. The tag exists from here on, so
    // nothing can refer to an object that is still being built.
    object.tag = db.AddElement(Kind::Object, db.objects_.size() - 1);
    db.block_ = Block::None;
    return object.tag;
}

STANDIN_RENDERER_API void* mi_db_access(miTag tag) {
    Database& db = Db();
    db.CountShared(Op::mi_db_access);
    void* record = db.Access(tag);
    if (record == nullptr) db.Reject(Op::mi_db_access, tag, "tag is not an element");
    return record;
}

STANDIN_RENDERER_API miTag mi_api_name_lookup(char* name) {
    Database& db = Db();
    constexpr Op op = Op::mi_api_name_lookup;
    db.CountScene(op);
    const long long copy = db.CheckCopy(op, name);
    if (copy < 0) return 0;
    // Looks up through the pointer Consume returns, not the caller's, as the name is handed over
    // by this call even if nothing is found. The result 0 stands for a refused name as well as an
    // unknown one.
    return db.LookupName(db.Consume(copy, op));
}

}  // extern "C"

namespace fernfall::standin {

void SetCallTrace(RendererCallTrace trace, void* context) noexcept {
    Database& db = Db();
    db.callTrace_.store(nullptr, std::memory_order_relaxed);
    db.callTraceContext_ = context;
    // The release store publishes the context written before it: a thread that acquires this trace
    // pointer also sees its context. Storing the trace first could pair it with the old context.
    db.callTrace_.store(trace, std::memory_order_release);
}

}  // namespace fernfall::standin
