// Instances, result groups and the failures tests can inject into them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using InstanceTest = RendererTest;

// A finished empty object to serve as an item.
miTag EmptyObject() {
    // The object gets no name, so making one leaves the numbering of string copies alone, which
    // several tests below rely on.
    mi_api_object_begin(nullptr);
    mi_api_basis_list_clear();
    mi_api_object_group_begin(0.0);
    mi_api_object_group_end();
    return mi_api_object_end();
}

miTag MakeInstance(const char* name, miTag item) {
    // A refused begin is passed on as tag 0, so no end is tried on an instance that was never
    // opened.
    if (mi_api_instance_begin(mi_mem_int_strdup("MentalShader", 411, name)) == nullptr) return 0;
    // The name may be left out at the end; if one is given it has to match the one from begin.
    return mi_api_instance_end(nullptr, item, 0);
}

// Parts as they are before InstancePartsAt writes them: a field it must not
// touch keeps these bytes.
constexpr unsigned char kUntouched = 0xA5;
InstanceParts UntouchedParts() {
    InstanceParts parts;
    // Sets the object representation as a whole, so that one test can ask about a single field or
    // the entire struct.
    std::memset(&parts, kUntouched, sizeof parts);
    return parts;
}
bool Untouched(const void* bytes, size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (at[i] != kUntouched) return false;
    return true;
}

// Parts agree with what InstanceAt shows of the same instance, to the byte
// for the matrices; globalToLocal only when it was asked for.
void ExpectPartsShowInstance(const InstanceParts& parts, size_t index, bool inverse) {
    // For an index past the last instance the tag is 0. The check has to precede the use of the
    // record in the next line.
    const InstanceInfo info = InstanceAt(index);
    ASSERT_NE(info.tag, 0u);
    const miInstance& r = *info.record;
    EXPECT_EQ(parts.tag, info.tag);
    EXPECT_EQ(parts.item, info.item);
    EXPECT_EQ(parts.parameters, info.parameters);
    EXPECT_EQ(parts.resultGroup, info.resultGroup);
    EXPECT_EQ(parts.userdata, r.userdata);
    // Compares addresses: the parts must point at the renderer's stored name, not at another copy
    // of it.
    EXPECT_EQ(parts.name, info.name);
    // The order of this list is the order of the bits, from visible in bit 0 to hide in bit 7. An
    // instance with just visible and trace set would have flags 1 + 4 = 5.
    const miUchar flags[] = {r.visible,   r.shadow, r.trace,      r.caustic,
                             r.globillum, r.motion, r.gen_motion, r.hide};
    for (uint32_t bit = 0; bit < 8; ++bit)
        EXPECT_EQ((parts.flags >> bit & 1u) != 0, flags[bit] != 0) << "flag " << bit;
    // Eight flags fill the low byte; anything above it would be a stray bit.
    EXPECT_EQ(parts.flags >> 8, 0u);
    // Compared as bytes because 0.0 and -0.0 are equal as floats, and the records are meant to
    // agree to the bit.
    EXPECT_EQ(std::memcmp(parts.localToGlobal, r.tf.local_to_global, sizeof parts.localToGlobal),
              0);
    if (inverse) {
        EXPECT_EQ(
            std::memcmp(parts.globalToLocal, r.tf.global_to_local, sizeof parts.globalToLocal), 0);
    } else {
        // When the inverse was not asked for, the field must still hold the caller's fill bytes.
        EXPECT_TRUE(Untouched(parts.globalToLocal, sizeof parts.globalToLocal));
    }
    // Null means the packed parts hold the instance completely. Otherwise this points at a full
    // record, which has to agree as well.
    if (parts.whole != nullptr) {
        EXPECT_EQ(std::memcmp(parts.whole, &r, sizeof r), 0);
    }
}

TEST_F(InstanceTest, BeginGivesIdentityRecordAndEndStoresIt) {
    const miTag object = EmptyObject();
    char* name = mi_mem_int_strdup("MentalShader", 411, "Intance 3");
    miInstance* record = mi_api_instance_begin(name);
    ASSERT_NE(record, nullptr);
    // Elements 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix, so i % 5 == 0 picks out the
    // ones.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(record->tf.local_to_global[i], i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(record->tf.global_to_local[i], i % 5 == 0 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(record->visible, 1);
    EXPECT_EQ(record->material, 0u);
    EXPECT_EQ(record->mtl_array_size, 0);
    // The record is filled in between begin and end. Elements 12 to 14 hold the translation, so
    // the inverse carries the opposite sign.
    record->tf.local_to_global[12] = 5.0f;
    record->tf.global_to_local[12] = -5.0f;
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    // Starting from 0 makes the call create a result group and write its tag here.
    miTag result = 0;
    ASSERT_TRUE(mi_geoshader_add_result(&result, tag));
    ExpectNoViolation();

    ASSERT_EQ(InstanceCount(), 1u);
    const InstanceInfo info = InstanceAt(0);
    EXPECT_EQ(info.tag, tag);
    EXPECT_STREQ(info.name, "Intance 3");
    EXPECT_STREQ(info.nameFile, "MentalShader");
    EXPECT_EQ(info.nameLine, 411);
    EXPECT_EQ(info.item, object);
    // The item is given to end, not written by the caller, and end stores it in the record too.
    EXPECT_EQ(info.record->item, object);
    EXPECT_EQ(info.parameters, 0u);
    EXPECT_EQ(info.record->tf.local_to_global[12], 5.0f);
    EXPECT_EQ(info.record->tf.global_to_local[12], -5.0f);
    EXPECT_EQ(info.addedToResult, 1);
    EXPECT_EQ(info.resultGroup, result);
    EXPECT_EQ(mi_api_name_lookup(Copy("Intance 3")), tag);
}

// What the caller leaves in the record at end is what InstanceAt shows,
// every byte of it, however the renderer stores it.
struct RecordCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; they change nothing
    // but the record they are given.
    void (*fill)(miInstance&);
    bool whole;  // InstancePartsAt must point at the whole record: its parts cannot hold it
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// The last field follows from what the packed parts can hold: three columns of each matrix, user
// data, and flags of 0 or 1. Anything else that differs from a fresh record, even the sign of a
// zero in a fourth column, needs the whole record.
const RecordCase kRecordCases[] = {
    {"AsBegun", [](miInstance&) {}, false},
    {"Placed",
     [](miInstance& r) {
         // A quarter turn about z with scale 2: the x axis goes to (0, 2, 0) and the y axis to
         // (-2, 0, 0), and the last row moves it to (7.5, -1, 3).
         const miScalar m[16] = {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 7.5f, -1, 3, 1};
         std::memcpy(r.tf.local_to_global, m, sizeof m);
         // Uses the renderer's own inverse; "InverseNotTheRenderersOwn" below covers one that
         // cannot be computed from the placement.
         mi_matrix_invert(r.tf.global_to_local, r.tf.local_to_global);
         r.shadow = 0;
         r.hide = 1;
     },
     false},
    {"InverseNotTheRenderersOwn", [](miInstance& r) { r.tf.global_to_local[13] = 3.0f; }, false},
    {"SingularPlacement",
     [](miInstance& r) {
         // Clearing the diagonal of the identity leaves the 3 x 3 part all zero. No inverse exists
         // for it, so the identity that begin put into global_to_local has to be kept as it is.
         for (int i : {0, 5, 10}) r.tf.local_to_global[i] = 0.0f;
     },
     false},
    {"Projective", [](miInstance& r) { r.tf.local_to_global[3] = 0.25f; }, true},
    {"InverseProjective", [](miInstance& r) { r.tf.global_to_local[11] = -1.0f; }, true},
    {"NegativeZeroInLastColumn", [](miInstance& r) { r.tf.local_to_global[7] = -0.0f; }, true},
    {"LastCornerNotOne", [](miInstance& r) { r.tf.global_to_local[15] = 2.0f; }, true},
    {"Moving",
     [](miInstance& r) {
         // The packed parts have no room for a motion matrix. The motion flag by itself would fit,
         // as "EveryFlag" shows.
         r.motion_transform[12] = 1.0f;
         r.motion = 1;
     },
     true},
    {"ReservedByte", [](miInstance& r) { r.reserved[15] = 0x5A; }, true},
    {"FlagNeitherZeroNorOne", [](miInstance& r) { r.trace = 2; }, true},
    {"Material", [](miInstance& r) { r.material = 1; }, true},
    {"ParentBoxesDeclaration",
     [](miInstance& r) {
         // Four fields without a place in the packed parts, set together.
         r.parent = 1;
         r.boxes = 1;
         r.param_decl = 1;
         r.mtl_array_size = 3;
     },
     true},
    {"TransformHeader",
     [](miInstance& r) {
         // These belong to the transform but lie outside its two matrices.
         r.tf.function = 1;
         r.tf.time = 0.5f;
         r.tf.id = 9;
     },
     true},
    {"UserData", [](miInstance& r) { r.userdata = 1; }, false},
    {"EveryFlag",
     [](miInstance& r) {
         // Eight flags of exactly 1 fit into eight bits, unlike the trace value of 2 above.
         for (miUchar* flag : {&r.visible, &r.shadow, &r.trace, &r.caustic, &r.globillum, &r.motion,
                               &r.gen_motion, &r.hide})
             *flag = 1;
     },
     false},
    {"NoFlag", [](miInstance& r) { r.visible = r.shadow = r.trace = 0; }, false},
};

class InstanceRecordTest : public RendererTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(InstanceRecordTest, EveryByteLeftAtEndIsShown) {
    const miTag object = EmptyObject();
    // A plain neighbour on each side: one record's form must not leak into the next.
    ASSERT_NE(MakeInstance("before", object), 0u);
    miInstance* record = mi_api_instance_begin(Copy("copy"));
    ASSERT_NE(record, nullptr);
    GetParam().fill(*record);
    // A copy of what the caller leaves, taken before end, since the record is the renderer's
    // afterwards. The item is patched in because end is the one to set it.
    miInstance left;
    std::memcpy(&left, record, sizeof left);
    left.item = object;
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    ASSERT_NE(MakeInstance("after", object), 0u);
    ExpectNoViolation();
    EXPECT_EQ(std::memcmp(InstanceWithTag(tag).record, &left, sizeof left), 0);
    // Index 1, as the neighbour called "before" is instance 0.
    EXPECT_EQ(std::memcmp(InstanceAt(1).record, &left, sizeof left), 0);
    EXPECT_EQ(InstanceItemAt(1), object);  // also for a record kept whole
    miTag data = 0;
    // The query answers false for an instance without user data, in which case data keeps its 0
    // and still matches the record.
    EXPECT_EQ(Query(miQ_INST_DATA, nullptr, tag, &data) == miTRUE, left.userdata != 0);
    EXPECT_EQ(data, left.userdata);
    // The parts show the same, asked for with and without the inverse.
    for (const unsigned want : {0u, kPartsInverse}) {
        InstanceParts parts = UntouchedParts();
        ASSERT_EQ(InstancePartsAt(1, 1, &parts, want), 1u);
        // Has to be checked before the mi_db_access further down. Once that has handed out a
        // record, the parts point at it, even for an instance that was packed until then.
        EXPECT_EQ(parts.whole != nullptr, GetParam().whole);
        ExpectPartsShowInstance(parts, 1, want == kPartsInverse);
    }
    // And the record mi_db_access gives holds the same.
    EXPECT_EQ(std::memcmp(mi_db_access(tag), &left, sizeof left), 0);
    // Instance 2 is the plain one made afterwards. The three fields checked are ones that some
    // case changes, so a leftover would show here.
    const miInstance* neighbour = InstanceAt(2).record;
    EXPECT_EQ(neighbour->tf.local_to_global[3], 0.0f);
    EXPECT_EQ(neighbour->trace, 1);
    EXPECT_EQ(neighbour->reserved[15], 0);
}

INSTANTIATE_TEST_SUITE_P(Records, InstanceRecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever byte of a record the caller sets, to a low bit or a high one, the
// record shows it, and it stays packed where the packed parts can hold it:
// the matrices' first three columns, user data, and a flag of 1.
TEST_F(InstanceTest, EachByteSetAloneIsShownAndKeptPackedWherePartsHoldIt) {
    const miTag object = EmptyObject();
    // Tells whether a byte lies in one of the first three columns of the matrix at the given
    // offset in the transform. Byte 12 of a matrix belongs to float 3, which is column 3 and does
    // not count; byte 16 belongs to float 4, back in column 0.
    const auto inColumns = [](size_t at, size_t matrix) {
        const size_t begin = offsetof(miInstance, tf) + matrix;
        return at >= begin && at < begin + sizeof(miMatrix) && (at - begin) / 4 % 4 != 3;
    };
    // Walks the record byte by byte, so a field that the packing forgot shows up without having to
    // be named here.
    for (size_t at = 0; at < sizeof(miInstance); ++at) {
        if (at >= offsetof(miInstance, item) && at < offsetof(miInstance, item) + sizeof(miTag))
            continue;  // end sets the item
        for (const unsigned char value : {0x01, 0x80}) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int{value});
            miInstance* record = mi_api_instance_begin(Copy("copy"));
            ASSERT_NE(record, nullptr);
            auto* bytes = reinterpret_cast<unsigned char*>(record);
            // Flipping a bit, rather than storing the value, makes sure the byte differs from what
            // begin wrote. A flag of 1 becomes 0 with the low bit and 129 with the high one.
            bytes[at] ^= value;
            miInstance left;
            std::memcpy(&left, record, sizeof left);
            left.item = object;
            const miTag tag = mi_api_instance_end(nullptr, object, 0);
            ASSERT_NE(tag, 0u);
            // Instances are listed in the order they were made, so the newest is the last.
            const size_t index = InstanceCount() - 1;
            EXPECT_EQ(std::memcmp(InstanceAt(index).record, &left, sizeof left), 0);
            InstanceParts parts = UntouchedParts();
            ASSERT_EQ(InstancePartsAt(index, 1, &parts, kPartsInverse), 1u);
            ExpectPartsShowInstance(parts, index, true);
            // Covers the run of flag bytes from visible to hide.
            const bool flag =
                at >= offsetof(miInstance, visible) && at <= offsetof(miInstance, hide);
            // A flag counts as held just for the low bit, which leaves it at 0 or 1; the high bit
            // makes it 128 or 129, too much for a single bit.
            const bool held = inColumns(at, offsetof(miTransform, global_to_local)) ||
                              inColumns(at, offsetof(miTransform, local_to_global)) ||
                              (at >= offsetof(miInstance, userdata) &&
                               at < offsetof(miInstance, userdata) + sizeof(miTag)) ||
                              (flag && value == 0x01);
            // Checked in one direction: what fits must be packed. For the other bytes the
            // comparison above already demands that the record comes back unchanged.
            if (held) {
                EXPECT_EQ(parts.whole, nullptr);
            }
        }
    }
    ExpectNoViolation();
}

TEST_F(InstanceTest, ParametersGivenAtEndBelongToThatInstanceAlone) {
    const miTag object = EmptyObject();
    // A material is simply an element with a tag here; end takes it as the parameters.
    const miTag parameters = CreateMaterial(nullptr);
    ASSERT_NE(MakeInstance("a", object), 0u);
    ASSERT_NE(mi_api_instance_begin(Copy("b")), nullptr);
    const miTag given = mi_api_instance_end(nullptr, object, parameters);
    ASSERT_NE(given, 0u);
    ASSERT_NE(MakeInstance("c", object), 0u);
    ExpectNoViolation();
    // The neighbours on both sides must read 0, so that parameters kept for one instance are not
    // found under another's index.
    EXPECT_EQ(InstanceAt(0).parameters, 0u);
    EXPECT_EQ(InstanceAt(1).parameters, parameters);
    EXPECT_EQ(InstanceWithTag(given).parameters, parameters);
    EXPECT_EQ(InstanceAt(2).parameters, 0u);
}

// Each stored form in one range: packed with its inverse made again, packed
// with a kept inverse and parameters, kept whole, user data attached to
// either afterwards, result groups. A range is cut at the last instance, and
// nothing past what it answers is written.
TEST_F(InstanceTest, PartsOfARangeShowEachInstanceAndNothingPastIt) {
    const miTag object = EmptyObject();
    const miTag parameters = CreateMaterial(nullptr);
    // Begins, fills and ends one instance. A refused begin gives 0 as a miTag, since both returns
    // of the lambda need the same type.
    const auto make = [&](const char* name, miTag given, void (*fill)(miInstance&)) {
        miInstance* r = mi_api_instance_begin(Copy(name));
        if (r == nullptr) return miTag{0};
        fill(*r);
        return mi_api_instance_end(nullptr, object, given);
    };
    // The order matters: the groups, user data and ranges below refer to these instances by
    // position.
    const miTag tags[] = {
        make("remade", 0,
             [](miInstance& r) {
                 r.tf.local_to_global[0] = 3.0f;
                 r.tf.local_to_global[13] = -2.5f;
                 mi_matrix_invert(r.tf.global_to_local, r.tf.local_to_global);
                 r.caustic = 1;
             }),
        make("kept", parameters, [](miInstance& r) { r.tf.global_to_local[14] = 9.0f; }),
        make("whole", 0, [](miInstance& r) { r.tf.local_to_global[3] = 0.5f; }),
        make("plain", 0, [](miInstance& r) { r.tf.local_to_global[12] = 1.0f; }),
        make("whole data", parameters, [](miInstance& r) { r.motion_transform[0] = 1.0f; }),
    };
    constexpr size_t kCount = std::size(tags);
    miTag result = 0, other = 0;
    // Instances 0 and 2 go into one group, 4 into another, and 1 and 3 into none, so the parts are
    // compared for both groups and for group 0.
    ASSERT_TRUE(mi_geoshader_add_result(&result, tags[0]));
    ASSERT_TRUE(mi_geoshader_add_result(&result, tags[2]));
    ASSERT_TRUE(mi_geoshader_add_result(&other, tags[4]));
    const unsigned char bytes[3] = {7, 8, 9};
    // Attached after the instances were finished: number 3 is packed and number 4 is kept whole,
    // and both have to show the new tag.
    ASSERT_NE(AttachUserData(tags[3], bytes, sizeof bytes), 0u);
    ASSERT_NE(AttachUserData(tags[4], bytes, 2), 0u);
    ExpectNoViolation();
    ASSERT_EQ(InstanceCount(), kCount);

    // How many parts are answered: the count asked for, cut at the last instance, and 0 when the
    // range starts beyond it. From 4 with count 2 just one is left of the five.
    struct Range {
        size_t first, count, answered;
    };
    const Range ranges[] = {{0, kCount, kCount}, {0, 100, kCount}, {1, 3, 3}, {4, 2, 1},
                            {kCount, 1, 0},      {9, 3, 0},        {2, 0, 0}};
    for (const Range& range : ranges)
        for (const unsigned want : {0u, kPartsInverse}) {
            SCOPED_TRACE(::testing::Message() << "first " << range.first << ", count "
                                              << range.count << ", want " << want);
            // Two more than there are instances, so a write past the answered ones lands in bytes
            // that are checked.
            InstanceParts parts[kCount + 2];
            for (InstanceParts& p : parts) p = UntouchedParts();
            ASSERT_EQ(InstancePartsAt(range.first, range.count, parts, want), range.answered);
            for (size_t i = 0; i < range.answered; ++i)
                ExpectPartsShowInstance(parts[i], range.first + i, want == kPartsInverse);
            // Also covers the ranges that answer 0, where the whole array must stay as it was.
            for (size_t i = range.answered; i < std::size(parts); ++i)
                EXPECT_TRUE(Untouched(&parts[i], sizeof parts[i])) << "part " << i;
        }
    EXPECT_EQ(InstancePartsAt(0, kCount, nullptr, kPartsInverse), 0u);

    // By tags, in any order, with tags of no instance among them.
    constexpr size_t kNone = ~size_t{0};
    // Tag 0, an object's tag and a number that was never handed out stand between real instances,
    // which are asked for out of order.
    const struct {
        miTag tag;
        size_t index;
    } asked[] = {{tags[4], 4},    {0, kNone},   {tags[0], 0},
                 {object, kNone}, {tags[2], 2}, {999999, kNone}};
    miTag askedTags[std::size(asked)];
    for (size_t i = 0; i < std::size(asked); ++i) askedTags[i] = asked[i].tag;
    for (const unsigned want : {0u, kPartsInverse}) {
        InstanceParts parts[std::size(asked)];
        for (InstanceParts& p : parts) p = UntouchedParts();
        // The answer counts the tags that were found, but the parts stay at the positions asked
        // for: the third one found is at place 4.
        EXPECT_EQ(InstancePartsWithTags(askedTags, std::size(asked), parts, want), 3u);
        for (size_t i = 0; i < std::size(asked); ++i) {
            if (asked[i].index != kNone) {
                ExpectPartsShowInstance(parts[i], asked[i].index, want == kPartsInverse);
            } else {
                // Unlike the rest of a range, a place whose tag is no instance is overwritten with
                // zeros, so the caller can tell it by its tag of 0.
                const unsigned char zeros[sizeof(InstanceParts)] = {};
                EXPECT_EQ(std::memcmp(&parts[i], zeros, sizeof zeros), 0) << "tag " << asked[i].tag;
            }
        }
    }
}

// mi_db_access of a finished instance gives its record itself: what the
// caller writes there stays, and later accesses give the same address.
TEST_F(InstanceTest, AFinishedRecordWrittenThroughDbAccessKeepsTheWrite) {
    const miTag object = EmptyObject();
    const miTag first = MakeInstance("a", object);
    const miTag second = MakeInstance("b", object);
    ASSERT_NE(second, 0u);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    const miTag data = AttachUserData(first, bytes, sizeof bytes);
    ASSERT_NE(data, 0u);
    // Taken from the second instance only; the first stays packed and serves as the comparison
    // below.
    auto* record = static_cast<miInstance*>(mi_db_access(second));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->item, object);
    record->userdata = data;  // one block shown by two instances
    record->visible = 0;
    record->tf.local_to_global[12] = 4.0f;
    // A second access must not unpack the instance again, or the writes above would be lost.
    EXPECT_EQ(mi_db_access(second), record);
    const InstanceInfo shown = InstanceWithTag(second);
    EXPECT_EQ(shown.record->userdata, data);
    EXPECT_EQ(shown.record->visible, 0);
    EXPECT_EQ(shown.record->tf.local_to_global[12], 4.0f);
    miTag queried = 0;
    // The query follows the value written by hand, although the data was attached to the other
    // instance.
    EXPECT_TRUE(Query(miQ_INST_DATA, nullptr, second, &queried));
    EXPECT_EQ(queried, data);
    // Attaching afterwards writes into that record, not past it.
    const miTag other = AttachUserData(second, bytes, 2);
    ASSERT_NE(other, 0u);
    // Read through the pointer taken earlier, which proves that attaching changed this record and
    // not another copy.
    EXPECT_EQ(record->userdata, other);
    // The first instance keeps its own tag: giving the second one new data does not touch the
    // block they shared.
    EXPECT_EQ(InstanceAt(0).record->userdata, data);
    EXPECT_EQ(InstanceAt(0).record->visible, 1);
    // The parts read the written record too.
    InstanceParts parts[2];
    ASSERT_EQ(InstancePartsAt(0, 2, parts, kPartsInverse), 2u);
    // The first instance was given user data but never accessed by tag, so it is still packed.
    EXPECT_EQ(parts[0].whole, nullptr);
    // From the access on, the parts point at the record the caller can write to, even though its
    // values would fit the packed form.
    EXPECT_EQ(parts[1].whole, record);
    EXPECT_EQ(parts[1].userdata, other);
    EXPECT_EQ(parts[1].flags & kInstanceVisible, 0u);
    EXPECT_EQ(parts[1].localToGlobal[12], 4.0f);
    ExpectPartsShowInstance(parts[0], 0, true);
    ExpectPartsShowInstance(parts[1], 1, true);
    ExpectNoViolation();
}

// Records are unpacked for the calling thread: threads reading at once each
// see their own instance's matrices.
TEST_F(InstanceTest, ThreadsReadingAtOnceSeeTheirOwnRecords) {
    const miTag object = EmptyObject();
    constexpr size_t kCount = 2000;
    for (size_t i = 0; i < kCount; ++i) {
        miInstance* r = mi_api_instance_begin(Copy("c"));
        ASSERT_NE(r, nullptr);
        // Each instance carries its own number in both matrices, so a record mixed up with another
        // thread's is noticed.
        r->tf.local_to_global[12] = static_cast<float>(i);
        r->tf.global_to_local[12] = -static_cast<float>(i);
        if (i % 7 == 0) r->tf.local_to_global[3] = 1.0f;  // kept whole
        ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    }
    // Threads count mismatches instead of asserting, which leaves one check on the main thread
    // after they have ended.
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> threads;
    // With a step of 2, threads 0 and 2 both read the even instances and threads 1 and 3 the odd
    // ones, so the same records are read by two threads at once.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (size_t round = 0; round < 5; ++round)
                for (size_t i = t; i < kCount; i += 2) {
                    // The values are compared before this thread asks for its next record.
                    const miInstance* r = InstanceAt(i).record;
                    if (r->tf.local_to_global[12] != static_cast<float>(i) ||
                        r->tf.global_to_local[12] != -static_cast<float>(i) ||
                        r->tf.local_to_global[3] != (i % 7 == 0 ? 1.0f : 0.0f))
                        wrong.fetch_add(1);
                }
            // And in ranges of parts, which no two threads share either, with
            // and without the inverse.
            InstanceParts parts[37];
            // Threads take turns at blocks of 37: thread 0 starts at 0, 148 and so on, thread 1 at
            // 37 and 185. The stride of 148 keeps the parity of the start, so threads 0 and 2 ask
            // for the inverse and threads 1 and 3 do not.
            for (size_t first = t * 37; first < kCount; first += 4 * 37) {
                const unsigned want = first % 2 == 0 ? kPartsInverse : 0u;
                const size_t n = InstancePartsAt(first, std::size(parts), parts, want);
                // The last block starts at 1998 and holds just two instances, so a full count is
                // not expected everywhere.
                if (n != std::min(std::size(parts), kCount - first)) wrong.fetch_add(1);
                for (size_t k = 0; k < n; ++k) {
                    const size_t i = first + k;
                    const InstanceParts& p = parts[k];
                    if (p.localToGlobal[12] != static_cast<float>(i) ||
                        p.localToGlobal[3] != (i % 7 == 0 ? 1.0f : 0.0f) ||
                        (p.whole != nullptr) != (i % 7 == 0) ||
                        (want != 0 && p.globalToLocal[12] != -static_cast<float>(i)))
                        wrong.fetch_add(1);
                }
            }
        });
    // All threads must have ended before the counter is read and before TearDown can touch the
    // scene.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// A packed instance whose global_to_local is the renderer's inverse keeps
// none, and makes it again when asked: it must be, to the bit, what
// mi_matrix_invert answered, for placements of every kind (turned, mirrored,
// sheared, scaled from tiny to huge, far out), or the record would not be
// what the caller left.
TEST_F(InstanceTest, AnInverseMadeAgainIsTheRenderersToTheBit) {
    const miTag object = EmptyObject();
    // A fixed seed gives the same placements on each run with a given standard library, so a
    // failure can be repeated.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    // Scales run from 2^-12, about 0.00024, up to 4096.
    std::uniform_int_distribution<int> exponent(-12, 12);
    constexpr size_t kCount = 20000;
    // What mi_matrix_invert answered for each instance, put aside before the instance is handed
    // over.
    std::vector<std::array<miScalar, 16>> given(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        miInstance* r = mi_api_instance_begin(Copy("c"));
        ASSERT_NE(r, nullptr);
        do {  // each row of the 3 x 3 part and the translation at a scale of its own
            // Rows 0 to 2 are the 3 x 3 part and row 3 is the translation. Column 3 keeps what
            // begin wrote, since any other value there would force the record to be kept whole.
            for (int row = 0; row < 4; ++row) {
                const float scale = std::ldexp(1.0f, exponent(random));
                for (int column = 0; column < 3; ++column)
                    r->tf.local_to_global[4 * row + column] = entry(random) * scale;
            }
            // Clears the terms that mix z with x and y. What remains is the 2 x 2 block, the z
            // scale and the translation.
            if (i % 5 == 0)  // as a scatter places a copy: turned and scaled about z
                for (const int k : {2, 6, 8, 9}) r->tf.local_to_global[k] = 0.0f;
        } while (!mi_matrix_invert(r->tf.global_to_local, r->tf.local_to_global));
        std::memcpy(given[i].data(), r->tf.global_to_local, sizeof given[i]);
        ASSERT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    }
    ExpectNoViolation();
    ASSERT_EQ(InstanceCount(), kCount);
    // Totals instead of a check for each instance, so a failure does not print thousands of lines.
    size_t kept = 0, differing = 0;
    InstanceParts parts[256];
    for (size_t first = 0; first < kCount; first += std::size(parts)) {
        // Reads in steps of 256, and the last of the 79 ranges answers 32, which is why the inner
        // loop runs to n.
        const size_t n = InstancePartsAt(first, std::size(parts), parts, kPartsInverse);
        for (size_t k = 0; k < n; ++k) {
            const size_t i = first + k;
            // A record kept whole would return the inverse it was given, and the comparison would
            // say nothing about computing it again.
            if (parts[k].whole != nullptr) ++kept;
            if (std::memcmp(parts[k].globalToLocal, given[i].data(), sizeof given[i]) != 0)
                ++differing;
        }
    }
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(differing, 0u);
}

TEST_F(InstanceTest, ResultGroupCollectsInstancesInOrder) {
    const miTag object = EmptyObject();
    // The first add creates the group and stores its tag here; the next two find it set and join
    // the same group.
    miTag result = 0;
    miTag tags[3];
    for (miTag& t : tags) {
        t = MakeInstance("copy", object);
        ASSERT_TRUE(mi_geoshader_add_result(&result, t));
    }
    // Never added to a group, to show that finishing an instance does not do so by itself.
    const miTag unadded = MakeInstance("spare", tags[0]);  // instances may show instances
    ExpectNoViolation();
    ASSERT_EQ(ResultGroupCount(), 1u);
    const ResultGroupInfo g = ResultGroupWithTag(result);
    EXPECT_EQ(g.tag, result);
    ASSERT_EQ(g.instanceCount, 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.instances[i], tags[i]);
    EXPECT_EQ(InstanceWithTag(unadded).addedToResult, 0);
    EXPECT_EQ(InstanceWithTag(unadded).item, tags[0]);
    // Repeated names: the latest instance answers to the name.
    EXPECT_EQ(mi_api_name_lookup(Copy("copy")), tags[2]);
    // And one made after a lookup still takes the name over.
    const miTag later = MakeInstance("copy", object);
    // The lookup just before may have settled the name on the third copy; a newer instance must
    // still replace it.
    EXPECT_EQ(mi_api_name_lookup(Copy("copy")), later);
}

// A scene as the scene-text reader fills it: named instances, most with the
// renderer's own inverse and some with one of their own, each given user
// data of its own and put into one of two result groups.
struct ReadScene {
    // The records as bytes, so a comparison covers fields that no test names.
    std::vector<std::vector<unsigned char>> records;
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> userData;
    // Tags are compared as well: a reservation must not use up any or change the order in which
    // they are handed out.
    std::vector<miTag> tags, groupA, groupB;
    size_t copies = 0;
    // Compares member by member, so a new member takes part in the comparison without further
    // code.
    bool operator==(const ReadScene&) const = default;
};

// Fills instances from up to but not including to, so a scene can be made in two stretches with a
// reservation between them. The groups are passed by reference because the first instance of each
// creates it and the second stretch must go on with the same ones.
void FillReadScene(size_t from, size_t to, miTag object, miTag& groupA, miTag& groupB) {
    for (size_t i = from; i < to; ++i) {
        const std::string name = "Intance " + std::to_string(i);
        miInstance* record = mi_api_instance_begin(mi_mem_int_strdup("SceneText", 1, name.c_str()));
        ASSERT_NE(record, nullptr);
        record->tf.local_to_global[12] = static_cast<float>(i);
        record->tf.local_to_global[13] = 0.5f * static_cast<float>(i % 97);
        // Each seventh instance keeps the identity that begin wrote as its inverse, which gives
        // the scene some records with an inverse to store.
        if (i % 7 != 0) {
            ASSERT_TRUE(mi_matrix_invert(record->tf.global_to_local, record->tf.local_to_global));
        }
        const miTag tag = mi_api_instance_end(nullptr, object, 0);
        ASSERT_NE(tag, 0u);
        // Depends on i in both words, so user data attached to the wrong instance is noticed.
        const uint64_t data[2] = {i * 0x9E3779B97F4A7C15u, ~uint64_t{i}};
        // The length goes round 16, 12 and 8 bytes, so blocks of different sizes follow one
        // another.
        ASSERT_NE(AttachUserData(tag, data, sizeof data - (i % 3) * 4), 0u);
        // Even numbers go into the first group and odd ones into the second.
        ASSERT_TRUE(mi_geoshader_add_result(i % 2 == 0 ? &groupA : &groupB, tag));
    }
}

// Copies everything into memory of its own, because the scene is compared after ResetRenderer has
// cleared what the pointers refer to.
ReadScene Snapshot(miTag groupA, miTag groupB) {
    ReadScene scene;
    for (size_t i = 0; i < InstanceCount(); ++i) {
        const InstanceInfo info = InstanceAt(i);
        const auto* bytes = reinterpret_cast<const unsigned char*>(info.record);
        scene.records.emplace_back(bytes, bytes + sizeof *info.record);
        scene.names.emplace_back(info.name);
        scene.tags.push_back(info.tag);
        const UserDataInfo data = UserDataWithTag(info.record->userdata);
        const auto* at = static_cast<const unsigned char*>(data.bytes);
        scene.userData.emplace_back(at, at + data.size);
    }
    const ResultGroupInfo a = ResultGroupWithTag(groupA), b = ResultGroupWithTag(groupB);
    scene.groupA.assign(a.instances, a.instances + a.instanceCount);
    scene.groupB.assign(b.instances, b.instances + b.instanceCount);
    // Catches a string copy that a reservation made on the side.
    scene.copies = StringCopyCount();
    return scene;
}

// How many instances come before the reservation, how many are reserved, and how many there are in
// the end; count need not match the number really made.
struct ReservationCase {
    const char* what;
    size_t before;  // instances made before the reservation
    size_t count;   // reserved
    size_t made;    // instances in all
};

class ReservationTest : public RendererTest,
                        public ::testing::WithParamInterface<ReservationCase> {};

// Whatever is reserved, the database is the one made without reserving: the
// same records, names, user data, groups and tags, with no violation.
TEST_P(ReservationTest, TheDatabaseIsTheOneMadeWithoutIt) {
    const ReservationCase& c = GetParam();
    // Builds the same scene each time from a reset renderer, with the reservation as the one
    // difference.
    const auto build = [&](bool reserve) {
        ResetRenderer();
        const miTag object = EmptyObject();
        miTag groupA = 0, groupB = 0;
        FillReadScene(0, c.before, object, groupA, groupB);
        if (reserve) ReserveInstances(c.count);
        FillReadScene(c.before, c.made, object, groupA, groupB);
        ExpectNoViolation();
        return Snapshot(groupA, groupB);
    };
    const ReadScene plain = build(false);
    // An ASSERT inside FillReadScene leaves that helper alone, so a scene cut short would
    // otherwise be compared with another one cut short the same way.
    ASSERT_EQ(plain.records.size(), c.made);
    const ReadScene reserved = build(true);
    // The scenes are compared inside EXPECT_TRUE, so a mismatch reports false instead of printing
    // thousands of records.
    EXPECT_TRUE(reserved == plain);
    // And the next scene, reserved or not, starts from nothing.
    ResetRenderer();
    EXPECT_EQ(InstanceCount(), 0u);
    // Built without a reservation straight after a reserved scene, to show that the reset leaves
    // nothing of it.
    const ReadScene again = build(false);
    EXPECT_TRUE(again == plain);
}

// SIZE_MAX cannot be met by any memory and must still leave the scene as it would have been; a
// reservation of 0 part way through must not disturb it either.
INSTANTIATE_TEST_SUITE_P(Reservations, ReservationTest,
                         ::testing::Values(ReservationCase{"exact", 0, 3000, 3000},
                                           ReservationCase{"fewer than made", 0, 100, 5000},
                                           ReservationCase{"more than made", 0, 50000, 3000},
                                           ReservationCase{"beyond any memory", 0, SIZE_MAX, 300},
                                           ReservationCase{"made part way through", 2000, 1000,
                                                           5000},
                                           ReservationCase{"ended by zero", 200, 0, 400},
                                           // past the first chunk of elements and several of names
                                           ReservationCase{"many", 0, 70000, 70000}),
                         [](const ::testing::TestParamInfo<ReservationCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in a test name,
                             // so the spaces of the description are replaced.
                             std::string name = info.param.what;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// A reservation is no licence: the calls it precedes are checked as strictly.
TEST_F(InstanceTest, CallsAfterAReservationAreCheckedAsStrictly) {
    const miTag object = EmptyObject();
    ReserveInstances(10);
    miTag result = 0;
    const miTag first = MakeInstance("first", object);
    ASSERT_TRUE(mi_geoshader_add_result(&result, first));
    EXPECT_FALSE(mi_geoshader_add_result(&result, first));
    // The index of this violation is the tag that was added twice.
    ExpectSingleViolation("mi_geoshader_add_result", first);
    char* name = Copy("second");
    ASSERT_NE(mi_api_instance_begin(name), nullptr);
    // No such item exists, so the end is refused, but the instance stays open and the next end can
    // finish it.
    EXPECT_EQ(mi_api_instance_end(nullptr, 999999, 0), 0u);
    EXPECT_EQ(ViolationCount(), 2u);
    EXPECT_NE(mi_api_instance_end(nullptr, object, 0), 0u);
    EXPECT_EQ(InstanceCount(), 2u);
    // The refused second add has not entered the instance again.
    EXPECT_EQ(ResultGroupWithTag(result).instanceCount, 1u);
}

// The renderer keeps what the caller handed over, not what it was given:
// a caller may shorten its copy before handing it over, never lengthen it.
TEST_F(InstanceTest, ANameShortenedBeforeItIsHandedOverIsKeptShortened) {
    const miTag object = EmptyObject();
    // The second argument is the line recorded for the copy, checked further down.
    char* name = Copy("Intance 12345", 31);
    // "Intance " has eight characters, so the cut at index 9 keeps "Intance 1".
    name[9] = '\0';
    ASSERT_NE(mi_api_instance_begin(name), nullptr);
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    ASSERT_NE(tag, 0u);
    ExpectNoViolation();
    const InstanceInfo info = InstanceWithTag(tag);
    EXPECT_STREQ(info.name, "Intance 1");
    EXPECT_STREQ(info.nameFile, "RendererTest");
    EXPECT_EQ(info.nameLine, 31);
    const StringCopyInfo copy = StringCopyAt(StringCopyCount() - 1);
    // Equal addresses: the listing of copies and the instance share one stored text.
    EXPECT_EQ(copy.text, info.name);
    EXPECT_EQ(copy.consumed, 1);
    EXPECT_STREQ(copy.consumedBy, "mi_api_instance_begin");
    // The characters handed over are overwritten with 0xDD, so a caller that goes on reading its
    // copy sees rubbish instead of a plausible name. The kept text is elsewhere and unaffected.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<unsigned char>(name[i]), 0xDDu) << i;
    EXPECT_STREQ(name + 10, "345");  // past the caller's terminator: not the caller's text
    EXPECT_EQ(mi_api_name_lookup(Copy("Intance 1")), tag);
    // The renderer's own text lies next to the handed-over copy, yet is no
    // part of it: copying from it is allowed.
    char* again = mi_mem_int_strdup("t", 1, info.name);
    ExpectNoViolation();
    // The copy made from the kept text reads as the shortened name, not as the overwritten
    // characters.
    EXPECT_STREQ(again, "Intance 1");
}

// A copy is known by its address alone, however many copies and chunks of
// renderer memory came after it: an address inside one, or next to one, is
// no copy, and a handed-over one stays refused wherever it is.
TEST_F(InstanceTest, CopiesAreKnownByTheirAddressAmongManyOthers) {
    std::vector<char*> copies;
    // Files change with i % 3 and lines with i % 5, so the place recorded for a copy tells whether
    // it was mixed up with a neighbour.
    for (int i = 0; i < 20000; ++i)
        copies.push_back(mi_mem_int_strdup(i % 3 == 0 ? "Early.cpp" : "Late.cpp", i % 5,
                                           ("Intance " + std::to_string(i)).c_str()));
    ExpectNoViolation();
    char* early = copies[10];
    char* middle = copies[9000];
    ASSERT_EQ(mi_api_name_lookup(early), 0u);  // handed over
    // The renderer's own text for copy 10, which differs in address from the copy just handed
    // over.
    const char* earlyKept = StringCopyAt(10).text;
    const char* site = StringCopyAt(10).file;
    EXPECT_STREQ(site, "Late.cpp");
    EXPECT_EQ(StringCopyAt(10).line, 0);
    EXPECT_STREQ(StringCopyAt(9000).file, "Early.cpp");
    EXPECT_EQ(StringCopyAt(9000).line, 0);
    EXPECT_EQ(StringCopyAt(19999).line, 4);
    ExpectNoViolation();

    struct Taken {
        const char* what;
        char* text;
        long long refusedAs;  // the violation's index; -2: taken
    };
    // The order counts: the first row uses up copy 9000, so that the second can be refused under
    // that index. The rows with -1 offer addresses at which no copy starts, so there is no copy to
    // name.
    const Taken taken[] = {
        {"a copy from long ago", middle, -2},
        {"the same copy again", middle, 9000},
        {"inside a copy", copies[12] + 2, -1},
        {"the kept text of one", const_cast<char*>(earlyKept), -1},
        {"the place it was made in", const_cast<char*>(site), -1},
        {"the newest copy", copies.back(), -2},
    };
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.what);
        // Violations add up over the loop, so each row is judged by what it adds.
        const size_t before = ViolationCount();
        mi_api_name_lookup(t.text);
        if (t.refusedAs == -2) {
            EXPECT_EQ(ViolationCount(), before);
        } else {
            ASSERT_EQ(ViolationCount(), before + 1);
            EXPECT_EQ(ViolationAt(before).index, t.refusedAs);
        }
    }
    // Copying from a handed-over copy is refused wherever in it the source
    // starts; from the renderer's own text next to it, it is not.
    const size_t before = ViolationCount();
    // The source starts four characters into copy 10, yet the violation still names that copy.
    EXPECT_EQ(mi_mem_int_strdup("t", 1, early + 4), nullptr);
    ASSERT_EQ(ViolationCount(), before + 1);
    EXPECT_EQ(ViolationAt(before).index, 10);
    EXPECT_STREQ(mi_mem_int_strdup("t", 1, earlyKept), "Intance 10");
    // This copy was not handed over, so reading from its middle is allowed, although the middle of
    // a copy cannot itself be handed over.
    EXPECT_STREQ(mi_mem_int_strdup("t", 1, copies[11] + 3), "ance 11");
    EXPECT_EQ(ViolationCount(), before + 1);
}

// One broken rule: the valid lead-up, the call that breaks it, and the operation and index the
// violation must carry.
struct InstanceCase {
    const char* name;
    std::function<void()> before;
    std::function<bool()> fault;  // true when the call answered failure
    const char* operation;
    long long index;
};
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class InstanceFaultTest : public RendererTest,
                          public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(InstanceFaultTest, IsRefusedAndRecorded) {
    const InstanceCase& c = GetParam();
    c.before();
    // Without this, a violation left by the lead-up could be taken for the one under test.
    ASSERT_EQ(ViolationCount(), 0u) << "the lead-up itself broke a rule";
    EXPECT_TRUE(c.fault());
    ExpectSingleViolation(c.operation, c.index);
}

// Tags passed from a lead-up to its fault, since lambdas at namespace scope cannot capture. The
// cases that read one set it in their lead-up.
miTag gObject = 0;
miTag gInstance = 0;
miTag gResult = 0;

// Tags are handed out from 1 after a reset, which is why the first element made in a lead-up shows
// up as index 1.
const InstanceCase kInstanceCases[] = {
    {"BeginWithoutName", [] {}, [] { return mi_api_instance_begin(nullptr) == nullptr; },
     "mi_api_instance_begin", -1},
    {"BeginWhileInstanceOpen", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_begin(mi_mem_int_strdup("t", 1, "b")) == nullptr; },
     "mi_api_instance_begin", -1},
    {"EndWithoutBegin", [] { gObject = EmptyObject(); },
     [] { return mi_api_instance_end(nullptr, gObject, 0) == 0; }, "mi_api_instance_end", -1},
    {"EndWithNullItem", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_end(nullptr, 0, 0) == 0; }, "mi_api_instance_end", 0},
    {"EndWithUnknownItem", [] { mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a")); },
     [] { return mi_api_instance_end(nullptr, 999, 0) == 0; }, "mi_api_instance_end", 999},
    {"EndWithMaterialAsItem",
     [] {
         // A material is a known element, so this differs from the unknown tag above: here the
         // kind of element is refused.
         gObject = CreateMaterial(nullptr);
         mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a"));
     },
     [] { return mi_api_instance_end(nullptr, gObject, 0) == 0; }, "mi_api_instance_end", 1},
    {"EndNameDiffers",
     [] {
         gObject = EmptyObject();
         mi_api_instance_begin(mi_mem_int_strdup("t", 1, "a"));
     },
     [] { return mi_api_instance_end(mi_mem_int_strdup("t", 1, "b"), gObject, 0) == 0; },
     "mi_api_instance_end", 1},
    {"AddResultTwice",
     [] {
         // The object has tag 1 and the instance tag 2, and the violation names the instance.
         gInstance = MakeInstance("a", EmptyObject());
         gResult = 0;
         mi_geoshader_add_result(&gResult, gInstance);
     },
     [] { return !mi_geoshader_add_result(&gResult, gInstance); }, "mi_geoshader_add_result", 2},
    {"AddResultUnknownTag", [] { gResult = 0; },
     [] { return !mi_geoshader_add_result(&gResult, 77); }, "mi_geoshader_add_result", 77},
    {"AddResultIntoNonGroup",
     [] {
         gObject = EmptyObject();
         gInstance = MakeInstance("a", gObject);
     },
     [] {
         // Passed as a local copy because the call takes a pointer it may write through. The index
         // is the tag of the supposed group, 1, not that of the instance, which is 2.
         miTag notAGroup = gObject;
         return !mi_geoshader_add_result(&notAGroup, gInstance);
     },
     "mi_geoshader_add_result", 1},
    {"AddResultOfAnObject", [] { gObject = EmptyObject(); },
     [] {
         // The refusal must come before a group is made, so result has to stay 0.
         miTag result = 0;
         return !mi_geoshader_add_result(&result, gObject) && result == 0;
     },
     "mi_geoshader_add_result", 1},
};

INSTANTIATE_TEST_SUITE_P(Rules, InstanceFaultTest, ::testing::ValuesIn(kInstanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceTest, RefusedEndLeavesTheInstanceOpen) {
    const miTag object = EmptyObject();
    ASSERT_NE(mi_api_instance_begin(Copy("a")), nullptr);
    // The null item is the first of the two violations counted at the end; the refused object is
    // the second.
    EXPECT_EQ(mi_api_instance_end(nullptr, 0, 0), 0u);
    EXPECT_EQ(InstanceCount(), 0u);
    EXPECT_EQ(InstanceItemAt(0), 0u);                  // an open instance shows nothing yet
    EXPECT_EQ(mi_api_object_begin(nullptr), nullptr);  // the instance still blocks it
    // No new begin is needed, as the refused end neither finished nor dropped the instance.
    const miTag tag = mi_api_instance_end(nullptr, object, 0);
    EXPECT_NE(tag, 0u);
    EXPECT_EQ(InstanceCount(), 1u);
    EXPECT_EQ(InstanceItemAt(0), object);
    // Asking past the last instance answers 0 and is not recorded as a violation.
    EXPECT_EQ(InstanceItemAt(1), 0u);
    EXPECT_EQ(ViolationCount(), 2u);
}

struct Injection {
    const char* operation;
    // Which call fails, counted from the moment the failure is set up.
    int n;
};
// Prints a case as, for example, "mi_api_instance_end #2".
void PrintTo(const Injection& c, std::ostream* os) { *os << c.operation << " #" << c.n; }

class FailureInjectionTest : public RendererTest,
                             public ::testing::WithParamInterface<Injection> {};

// Builds three instances into one result; the chosen call fails once.
TEST_P(FailureInjectionTest, ChosenCallFailsOnceWithoutEffect) {
    const Injection& p = GetParam();
    const miTag object = EmptyObject();
    // Set up after the object is made, with the three operations still unused, so n counts the
    // calls in the loop below.
    ASSERT_TRUE(FailNthCall(p.operation, p.n));
    miTag result = 0;
    int failures = 0;
    // Held as a string so that the checks below compare text and not the addresses of two
    // literals.
    const std::string op = p.operation;
    for (int i = 0; i < 3; ++i) {
        char* name = Copy("i");
        if (mi_api_instance_begin(name) == nullptr) {
            ++failures;
            EXPECT_EQ(op, "mi_api_instance_begin");
            EXPECT_EQ(StringCopyAt(StringCopyCount() - 1).consumed, 0);  // not taken
            // Tries again with a fresh copy; the first one was not taken and simply stays unused.
            ASSERT_NE(mi_api_instance_begin(Copy("i")), nullptr);
        }
        miTag tag = mi_api_instance_end(nullptr, object, 0);
        if (tag == 0) {
            ++failures;
            EXPECT_EQ(op, "mi_api_instance_end");
            // A failed end stores nothing: in round i just the i earlier instances are listed.
            EXPECT_EQ(InstanceCount(), size_t(i));
            tag = mi_api_instance_end(nullptr, object, 0);  // still open
            ASSERT_NE(tag, 0u);
        }
        if (!mi_geoshader_add_result(&result, tag)) {
            ++failures;
            EXPECT_EQ(op, "mi_geoshader_add_result");
            // The failed add has not marked the instance, so the second try is no repeat and is
            // accepted.
            EXPECT_EQ(InstanceWithTag(tag).addedToResult, 0);
            ASSERT_TRUE(mi_geoshader_add_result(&result, tag));
        }
    }
    // Exactly one: the failure was reached, and it did not come back on the repeated call.
    EXPECT_EQ(failures, 1);
    // An injected failure is the renderer's doing, not the caller's, and is not recorded as a
    // broken rule.
    ExpectNoViolation();
    EXPECT_EQ(ResultGroupWithTag(result).instanceCount, 3u);
}

// Takes in the first, a middle and the last of the three rounds.
INSTANTIATE_TEST_SUITE_P(Operations, FailureInjectionTest,
                         ::testing::Values(Injection{"mi_api_instance_begin", 1},
                                           Injection{"mi_api_instance_begin", 3},
                                           Injection{"mi_api_instance_end", 2},
                                           Injection{"mi_geoshader_add_result", 1},
                                           Injection{"mi_geoshader_add_result", 3}));

TEST_F(InstanceTest, InjectionCountsFromNowAndResetClearsIt) {
    const miTag object = EmptyObject();
    ASSERT_NE(MakeInstance("a", object), 0u);
    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 1));  // the next one, not the first ever
    EXPECT_EQ(mi_api_instance_begin(Copy("b")), nullptr);
    // The call made to fail counts as a call too, so this is 2 and not 1.
    EXPECT_EQ(CallCount("mi_api_instance_begin"), 2u);

    // Set up but never used, so that the MakeInstance after the reset would fail if the reset had
    // left it in place.
    ASSERT_TRUE(FailNthCall("mi_api_instance_end", 1));
    ResetRenderer();
    EXPECT_EQ(CallCount("mi_api_instance_begin"), 0u);
    EXPECT_NE(MakeInstance("c", EmptyObject()), 0u);

    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 1));
    // A count of 0 takes back the failure set up in the line before.
    ASSERT_TRUE(FailNthCall("mi_api_instance_begin", 0));  // cleared
    EXPECT_NE(mi_api_instance_begin(Copy("d")), nullptr);
}

TEST_F(InstanceTest, InjectionRefusesOtherOperations) {
    // The first two name real calls of the renderer that cannot be made to fail; the last two are
    // no operation at all.
    EXPECT_FALSE(FailNthCall("mi_matrix_invert", 1));
    EXPECT_FALSE(FailNthCall("mi_api_object_end", 1));
    EXPECT_FALSE(FailNthCall("no_such_operation", 1));
    EXPECT_FALSE(FailNthCall(nullptr, 1));
}

TEST_F(InstanceTest, CarrierInstanceHoldsMaterialListAndUserData) {
    // The third entry is left at 0, which a list may contain and which must come back as 0.
    const miTag m[3] = {CreateMaterial(nullptr), CreateMaterial("stone"), 0};
    const miTag list = CreateMaterialList(m, 3);
    ASSERT_NE(list, 0u);
    // The list has three entries, and a carrier must be told the same number. Neither this refusal
    // nor the next is recorded as a violation, since these are set-up helpers and not renderer
    // calls.
    EXPECT_EQ(CreateCarrierInstance(0, list, 2), 0u);  // list length differs
    EXPECT_EQ(CreateCarrierInstance(0, 999, 0), 0u);   // no such material
    const miTag carrier = CreateCarrierInstance(0, list, 3);
    ASSERT_NE(carrier, 0u);
    auto* record = static_cast<miInstance*>(mi_db_access(carrier));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->material, list);
    EXPECT_EQ(record->mtl_array_size, 3);
    // The material field holds the tag of the list, whose data is the plain array of material
    // tags.
    auto* tags = static_cast<const miTag*>(mi_db_access(record->material));
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags[0], m[0]);
    EXPECT_EQ(tags[1], m[1]);
    EXPECT_EQ(tags[2], 0u);
    EXPECT_EQ(mi_api_name_lookup(Copy("stone")), m[1]);
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    const miTag data = AttachUserData(carrier, bytes, sizeof bytes);
    ASSERT_NE(data, 0u);
    // Seen through the pointer taken before attaching, so the carrier's record was changed in
    // place.
    EXPECT_EQ(record->userdata, data);
    // The fifth byte is the last one, so the block was copied to its full length.
    EXPECT_EQ(static_cast<unsigned char*>(mi_db_access(data))[4], 5);
    EXPECT_EQ(AttachUserData(list, bytes, sizeof bytes), 0u);  // not an instance
    ExpectNoViolation();
    EXPECT_EQ(InstanceCount(), 0u);  // carriers are set-up, not built
}

TEST_F(InstanceTest, DbAccessOfUnknownTagIsRecorded) {
    // Tag 0 is treated like an unknown one: the access answers null and is recorded.
    EXPECT_EQ(mi_db_access(0), nullptr);
    EXPECT_EQ(mi_db_access(12345), nullptr);
    ASSERT_EQ(ViolationCount(), 2u);
    EXPECT_EQ(ViolationAt(1).index, 12345);
    EXPECT_STREQ(ViolationAt(1).operation, "mi_db_access");
}

}  // namespace
}  // namespace fernfall::standin::testing
