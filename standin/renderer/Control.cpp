// Reset, violations, counters, failure injection, scene setup and the
// read-only views of everything built.
#include <algorithm>
#include <cstring>

#include "standin/renderer/Database.h"

namespace fernfall::standin {

using detail::Database;
using detail::Db;
using detail::Kind;
using detail::kOpCount;
using detail::kOpNames;
using detail::Op;

namespace {

// Linear search by content, so a caller's own string buffer works as a name. A null or unknown
// name gives -1, which must be tested before it is used as an index into counts_.
int OpIndex(const char* name) noexcept {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < kOpCount; ++i)
        if (std::strcmp(kOpNames[i], name) == 0) return static_cast<int>(i);
    return -1;
}

// Finished elements of a store whose last entry may still be open.
size_t Finished(size_t stored, bool lastOpen) noexcept {
    // With 5 stored and the last one open, 4 are shown. The test for stored > 0 keeps an empty
    // store from wrapping round to the largest size_t.
    return lastOpen && stored > 0 ? stored - 1 : stored;
}

// Nothing is copied: the arrays are those of the object's own vectors, so they hold only until
// these change or ResetRenderer clears them.
ObjectInfo Describe(const detail::ObjectData& o) noexcept {
    return ObjectInfo{o.tag,
                      &o.record,
                      o.name,
                      o.merge,
                      o.vectors.data(),
                      o.vectors.size(),
                      o.vertices.data(),
                      o.vertices.size(),
                      o.textures.data(),
                      o.textures.size(),
                      o.polygons.data(),
                      o.polygons.size(),
                      o.indices.data(),
                      o.indices.size()};
}

// The record a caller on this thread is shown, unpacked from a plain
// instance; it is overwritten by the thread's next call.
thread_local miInstance tUnpacked;

// `index` is the instance's place in instances_, which parameterTags_ is keyed by, and not its
// tag. The record shown is the stored full one if there is one, else tUnpacked.
InstanceInfo Describe(const Database& db, const detail::PackedInstance& i, size_t index) noexcept {
    const StringCopyInfo name = db.CopyInfo(i.nameCopy);
    miTag parameters = 0;
    // The flag spares instances without parameters the map lookup; they report parameter tag 0.
    if (i.hasParameters) {
        const auto it = db.parameterTags_.find(static_cast<uint32_t>(index));
        if (it != db.parameterTags_.end()) parameters = it->second;
    }
    return InstanceInfo{
        i.tag,      db.Record(i, tUnpacked),    name.text,    name.file, name.line, i.item,
        parameters, i.resultGroup != 0 ? 1 : 0, i.resultGroup};
}

}  // namespace

void ResetRenderer() noexcept { Db().Reset(); }

size_t ViolationCount() noexcept {
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.violationMutex_);
    return db.violations_.size();
}

// An index past the end answers a static placeholder with index -1, so the result can be read
// without asking for the count first.
const Violation& ViolationAt(size_t index) noexcept {
    static const Violation kNone{"none", -1, "no such violation"};
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.violationMutex_);
    return index < db.violations_.size() ? db.violations_[index] : kNone;
}

// An unknown operation answers 0, the same as one that was never called, so a misspelt name does
// not show up here.
uint64_t CallCount(const char* operation) noexcept {
    const int i = OpIndex(operation);
    return i < 0 ? 0 : Db().counts_[i].load(std::memory_order_relaxed);
}

bool FailQuery(miQ_type code, bool fail) noexcept {
    // The counter is both the bit in failingQueries_ and the slot that QueryCount reads:
    // miQ_DATA_PARAM gives counter 1, hence bit value 2. The two mappings have to stay in step.
    const int counter = code == miQ_INST_DATA         ? 0
                        : code == miQ_DATA_PARAM      ? 1
                        : code == miQ_DATA_PARAM_SIZE ? 2
                                                      : -1;
    if (counter < 0) return false;
    const uint32_t bit = 1u << counter;
    if (fail) {
        // Atomic or/and change the one bit only, so switching one query's failure leaves the
        // others as they were.
        Db().failingQueries_.fetch_or(bit, std::memory_order_relaxed);
    } else {
        Db().failingQueries_.fetch_and(~bit, std::memory_order_relaxed);
    }
    return true;
}

uint64_t QueryCount(miQ_type code) noexcept {
    // Slot 3 is reached with the code -1. The value 4 marks an unknown code, which answers 0
    // without touching the array.
    const size_t counter = code == miQ_INST_DATA         ? 0
                           : code == miQ_DATA_PARAM      ? 1
                           : code == miQ_DATA_PARAM_SIZE ? 2
                           : code == -1                  ? 3
                                                         : 4;
    return counter < 4 ? Db().queryCounts_[counter].load(std::memory_order_relaxed) : 0;
}

// Arms one failure of the n-th call from now. Only these three operations are accepted; an unknown
// name gives index -1, matches none of them and is refused as well.
bool FailNthCall(const char* operation, int n) noexcept {
    const int i = OpIndex(operation);
    if (i != static_cast<int>(Op::mi_api_instance_begin) &&
        i != static_cast<int>(Op::mi_api_instance_end) &&
        i != static_cast<int>(Op::mi_geoshader_add_result))
        return false;
    Database& db = Db();
    const uint64_t now = db.counts_[i].load(std::memory_order_relaxed);
    // The target is an absolute call count: after 10 calls, n = 2 stores 12, which InjectedFailure
    // compares with the running count. Since 0 means not armed, an n of 0 or below cancels a
    // pending failure.
    db.failAt_[i].store(n > 0 ? now + static_cast<uint64_t>(n) : 0, std::memory_order_relaxed);
    return true;
}

void RefuseEmptyElements(bool refuse) noexcept { Db().refuseEmpty_ = refuse; }

// --- scene setup

miTag CreateMaterial(const char* name) noexcept {
    Database& db = Db();
    // A null name makes an unnamed material, while an empty name or one that LookupName already
    // finds is refused with tag 0.
    if (name != nullptr && (name[0] == '\0' || db.LookupName(name) != 0)) return 0;
    db.materials_.push_back(detail::AllocateAligned(16));
    // The element stores the index of the entry just added, so the push has to come first. The
    // other Create functions follow the same order.
    const miTag tag = db.AddElement(Kind::Material, db.materials_.size() - 1);
    if (name != nullptr)
        db.setupNameMap_.emplace(db.setupNames_.emplace_back(name), detail::SetupName{tag, {}});
    return tag;
}

miTag CreateMaterialList(const miTag* materials, size_t count) noexcept {
    Database& db = Db();
    if (count != 0 && materials == nullptr) return 0;
    // Tag 0 is allowed as an empty slot; any other tag must exist already. All are checked before
    // the list is made, so a refusal leaves nothing behind.
    for (size_t i = 0; i < count; ++i)
        if (materials[i] != 0 && !db.Exists(materials[i])) return 0;
    auto& list = db.materialLists_.emplace_back();
    list.reserve(count > 0 ? count : 1);  // a non-null array even when empty
    list.assign(materials, materials + count);
    return db.AddElement(Kind::MaterialList, db.materialLists_.size() - 1);
}

miTag CreateCarrierInstance(miTag item, miTag material, int32_t mtlArraySize) noexcept {
    Database& db = Db();
    if (item != 0 && !db.Exists(item)) return 0;
    if (material != 0 && !db.Exists(material)) return 0;
    if (mtlArraySize < 0) return 0;
    // A positive size means that `material` is a list, and the list must hold exactly that many
    // tags. With size 0, any existing element or tag 0 is accepted.
    if (mtlArraySize > 0) {
        const detail::Element* e = db.Find(material);
        if (e == nullptr || e->kind != Kind::MaterialList ||
            db.materialLists_[e->index].size() != static_cast<size_t>(mtlArraySize))
            return 0;
    }
    miInstance& record = db.carriers_.emplace_back();
    // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix. Both transforms thus
    // become the identity, each the inverse of the other.
    for (int i = 0; i < 16; i += 5) {
        record.tf.global_to_local[i] = 1.0f;
        record.tf.local_to_global[i] = 1.0f;
    }
    record.item = item;
    record.material = material;
    record.mtl_array_size = mtlArraySize;
    record.visible = record.shadow = record.trace = 1;
    return db.AddElement(Kind::CarrierInstance, db.carriers_.size() - 1);
}

void ReserveInstances(size_t count) noexcept { Db().ReserveInstances(count); }

// Copies the bytes into the record arena and puts the new element's tag in the instance's user
// data field. Attaching again replaces that tag; the earlier block remains an element until the
// reset.
miTag AttachUserData(miTag instance, const void* bytes, size_t size) noexcept {
    Database& db = Db();
    // The pointer stays good through the calls below, because they add to records_, userData_ and
    // elements_ but not to the tables that hold instances.
    miTag* field = db.InstanceUserDataField(instance);
    if (field == nullptr || (size != 0 && bytes == nullptr)) return 0;
    // Empty data still takes one byte, so that it has an address of its own, but its recorded size
    // stays 0.
    const detail::UserData data{db.records_.Allocate(size > 0 ? size : 1), size};
    if (size != 0) std::memcpy(data.bytes, bytes, size);
    db.userData_.push_back(data);
    *field = db.AddElement(Kind::UserData, db.userData_.size() - 1);
    return *field;
}

// --- inspection

size_t ObjectCount() noexcept {
    Database& db = Db();
    // An object still being built is left out, since its arrays are not complete yet.
    return Finished(db.objects_.size(), db.block_ == detail::Block::Object);
}

ObjectInfo ObjectAt(size_t index) noexcept {
    // Checked against the finished count, so the index of an open object gives an empty answer
    // too.
    if (index >= ObjectCount()) return ObjectInfo{};
    return Describe(Db().objects_[index]);
}

ObjectInfo ObjectWithTag(miTag tag) noexcept {
    Database& db = Db();
    const detail::Element* e = db.Find(tag);
    if (e == nullptr || e->kind != Kind::Object) return ObjectInfo{};
    return Describe(db.objects_[e->index]);
}

size_t InstanceCount() noexcept {
    Database& db = Db();
    return db.instances_.size();
}

InstanceInfo InstanceAt(size_t index) noexcept {
    if (index >= InstanceCount()) return InstanceInfo{};
    Database& db = Db();
    return Describe(db, db.instances_[index], index);
}

// Reads the packed entry directly, which avoids unpacking a whole record and leaves tUnpacked as
// it was.
miTag InstanceItemAt(size_t index) noexcept {
    if (index >= InstanceCount()) return 0;
    return Db().instances_[index].item;
}

size_t InstancePartsAt(size_t first, size_t count, InstanceParts* parts, unsigned want) noexcept {
    const size_t stored = InstanceCount();
    if (first >= stored || parts == nullptr) return 0;
    // With 10 stored, first = 8 and count = 5, two are written. Since first < stored was tested
    // above, the subtraction cannot wrap, as first + count could for a huge count.
    const size_t n = std::min(count, stored - first);
    const Database& db = Db();
    for (size_t i = 0; i < n; ++i) db.Parts(db.instances_[first + i], first + i, want, parts[i]);
    return n;
}

// Answer i belongs to tag i. The return value counts the matches, which may lie anywhere among the
// answers, so it is not the length of a filled prefix.
size_t InstancePartsWithTags(const miTag* tags, size_t count, InstanceParts* parts,
                             unsigned want) noexcept {
    if (tags == nullptr || parts == nullptr) return 0;
    const Database& db = Db();
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) {
        const detail::Element* e = db.Find(tags[i]);
        if (e == nullptr || e->kind != Kind::Instance) {
            // A tag that is no instance gets a zeroed answer, so nothing from an earlier use of
            // the array shows through.
            std::memset(&parts[i], 0, sizeof parts[i]);
            continue;
        }
        db.Parts(db.instances_[e->index], e->index, want, parts[i]);
        ++found;
    }
    return found;
}

InstanceInfo InstanceWithTag(miTag tag) noexcept {
    Database& db = Db();
    const detail::Element* e = db.Find(tag);
    if (e == nullptr || e->kind != Kind::Instance) return InstanceInfo{};
    return Describe(db, db.instances_[e->index], e->index);
}

size_t ResultGroupCount() noexcept { return Db().groups_.size(); }

ResultGroupInfo ResultGroupAt(size_t index) noexcept {
    Database& db = Db();
    if (index >= db.groups_.size()) return ResultGroupInfo{};
    const auto& g = db.groups_[index];
    return ResultGroupInfo{g.tag, g.instances.data(), g.instances.size()};
}

ResultGroupInfo ResultGroupWithTag(miTag tag) noexcept {
    Database& db = Db();
    const detail::Element* e = db.Find(tag);
    if (e == nullptr || e->kind != Kind::ResultGroup) return ResultGroupInfo{};
    return ResultGroupAt(e->index);
}

size_t DeclarationCount() noexcept {
    Database& db = Db();
    return Finished(db.declarations_.size(), db.block_ == detail::Block::Declaration);
}

DeclarationInfo DeclarationAt(size_t index) noexcept {
    if (index >= DeclarationCount()) return DeclarationInfo{};
    const auto& d = Db().declarations_[index];
    DeclarationInfo info = d.info;
    // The stored info is copied, and its array pointer and count are then taken from the vector as
    // it is now.
    info.parameters = d.parameters.data();
    info.parameterCount = d.parameters.size();
    return info;
}

size_t FunctionCallCount() noexcept {
    Database& db = Db();
    return Finished(db.calls_.size(), db.block_ == detail::Block::Call);
}

FunctionCallInfo FunctionCallAt(size_t index) noexcept {
    if (index >= FunctionCallCount()) return FunctionCallInfo{};
    const auto& c = Db().calls_[index];
    FunctionCallInfo info = c.info;
    // As for declarations, the pointer and count come from the live vector and last only until
    // that changes.
    info.values = c.values.data();
    info.valueCount = c.values.size();
    return info;
}

size_t ShaderNameCount() noexcept { return Db().shaderNames_.size(); }

ShaderNameInfo ShaderNameAt(size_t index) noexcept {
    Database& db = Db();
    return index < db.shaderNames_.size() ? db.shaderNames_[index] : ShaderNameInfo{};
}

size_t AssignedFunctionCount() noexcept { return Db().assigned_.size(); }

AssignedFunctionInfo AssignedFunctionAt(size_t index) noexcept {
    Database& db = Db();
    return index < db.assigned_.size() ? db.assigned_[index] : AssignedFunctionInfo{};
}

size_t StringCopyCount() noexcept { return Db().copies_.size(); }

StringCopyInfo StringCopyAt(size_t index) noexcept {
    Database& db = Db();
    // CopyInfo indexes without a check of its own, so the bound is tested here.
    return index < db.copies_.size() ? db.CopyInfo(index) : StringCopyInfo{};
}

}  // namespace fernfall::standin
