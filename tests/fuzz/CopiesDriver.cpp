// The copies driver: a few geometry shader calls over copies that the input
// sets directly, each checked against a model of the call: which copies are
// kept, which hit the cache, where an injected renderer failure stops the
// call, and what every finished instance carries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame/Exports.h"
#include "scatter/ScatterRecords.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/fuzz/DriverSupport.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {
namespace {

using standin::StandinPluginEvent;

constexpr ULONG kScatterHandle = 4242;
constexpr uint32_t kMaxCopies = 24;
constexpr uint32_t kKeySpace = 6;  // small, so that copies share cache entries

// Extremes sit next to everyday values because the two are multiplied into a time, which the check
// repeats with wrapping arithmetic.
constexpr int32_t kTicksPerFrame[] = {160, 1, 0, -160, 4800, INT32_MAX, INT32_MIN};
constexpr int32_t kFrames[] = {0, 1, 10, -1, 13421773, INT32_MAX, INT32_MIN};
constexpr int32_t kIdentifiers[] = {0, 7, -7, 12, 1, INT32_MAX};
constexpr int32_t kCountOverrides[] = {0, -1, -100, INT32_MIN};
const wchar_t* const kNameSuffixes[] = {L"",   L" Trees", L"x",  L"12",   L"\u00e9t\u00e9",
                                        L"-3", L".5",     L"\t", L" 7 8", L"\uff11"};
// The position in this table is the `failingOp` that the model in OneCall tests as 0, 1 or 2, so
// reordering it means changing the model too.
const char* const kFailingOperations[] = {"mi_api_instance_begin", "mi_api_instance_end",
                                          "mi_geoshader_add_result"};

// Picks among the N entries plus one more choice that reads four raw bytes. With the 4 entries of
// kCountOverrides a byte of 7 gives 7 % 5 = 2, hence -100, and a byte of 4 asks for a raw value.
// An exhausted input yields the first entry.
template <size_t N>
int32_t TakeFrom(FuzzInput& in, const int32_t (&table)[N]) {
    const uint32_t choice = in.Pick(N + 1);
    return choice < N ? table[choice] : in.Take<int32_t>();
}

// Builds either free text or blanks, a sign, digits and a suffix, each part possibly absent. An
// exhausted input gives an empty name.
std::wstring ScatterName(FuzzInput& in) {
    std::wstring name;
    if (in.Pick(4) == 0) {
        // Any wide text at all.
        const uint32_t length = in.Pick(16);
        for (uint32_t i = 0; i < length; ++i) {
            // A zero character becomes '?', since the name is handed on through c_str() and would
            // end there.
            const auto c = static_cast<wchar_t>(in.Take<uint16_t>());
            name.push_back(c == L'\0' ? L'?' : c);
        }
        return name;
    }
    for (uint32_t spaces = in.Pick(3); spaces > 0; --spaces)
        name.push_back(in.Flag() ? L' ' : L'\t');
    const uint32_t sign = in.Pick(3);
    if (sign == 1) name.push_back(L'+');
    if (sign == 2) name.push_back(L'-');
    switch (in.Pick(4)) {
        case 0:
            // Small numbers can spell entries of kIdentifiers, so copies pass the filter often
            // enough: a minus sign and 7 spell "-7".
            name += std::to_wstring(in.Pick(16));
            break;
        case 1:
            name += std::to_wstring(in.Take<uint32_t>());
            break;
        case 2:
            name += L"99999999999999999999";  // past the 32-bit range
            break;
        default:
            break;  // no digits at all
    }
    name += kNameSuffixes[in.Pick(std::size(kNameSuffixes))];
    return name;
}

// Makes one source node of a kind the input picks. The result is null when the host refuses the
// node, which Run reports as a finding.
INode* MakeSource(FuzzInput& in, int32_t identifier) {
    // Static, so the pointers put into the mesh description stay valid after this function
    // returns.
    static const Point3 verts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    static const Face faces[] = {standin::MakeFace(0, 1, 2, 1, 0)};
    Object* object = nullptr;
    // Kinds 0 to 2 first: a seed that picks below 3 means what it always did.
    switch (in.Pick(7)) {
        case 0:
            object = standin::CreateMeshObject({3, 1, verts, faces, 0, 0, nullptr});
            break;
        case 1:
            // Converted anew on every translation; the library deletes each.
            object = standin::CreateProceduralObject(
                {in.Flag() ? standin::ProceduralShape::kSphere : standin::ProceduralShape::kBox,
                 3 + static_cast<int32_t>(in.Pick(6)), 1.0f, 2.0f, 0.5f});
            break;
        case 2:
            object = standin::CreateProxyFileObject({L"C:/proxies/fern.mib", 1, 0.5f, nullptr});
            break;
        // Sources that give no mesh, or no path that converts, still become an
        // element each: their copies are emitted like any other.
        case 3:
            object = standin::CreateHelperObject();
            break;
        case 4:
            break;  // a node that evaluates to no object
        case 5:
            object = standin::CreateProxyFileObject({nullptr, 1, 0.5f, nullptr});
            break;
        default:
            object = standin::CreateProxyFileObject({L"C:/proxies/\u4e2d.mib", 1, 0.5f, nullptr});
            break;
    }
    return standin::CreateNode({0, identifier, L"source", object});
}

// Fills four rows of three floats, the last row (9 to 11) being the position. Starting from the
// identity lets a case set just the elements it is about.
void FillTransform(FuzzInput& in, float (&t)[12]) {
    static constexpr float kIdentityRows[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(kIdentityRows), std::end(kIdentityRows), t);
    switch (in.Pick(3)) {
        case 0:  // placed only
            for (int i = 9; i < 12; ++i) t[i] = in.Float();
            break;
        case 1:  // singular: two axes alike, one flattened
            // The chained assignments make rows 0 and 1 equal. With 2 and 0.5 read, both are (2,
            // 0.5, 0) and row 2 is (0, 0, 0), so there is no inverse.
            t[3] = t[0] = in.Float();
            t[4] = t[1] = in.Float();
            t[8] = 0.0f;
            for (int i = 9; i < 12; ++i) t[i] = in.Float();
            break;
        default:  // anything, NaN and infinities included
            for (float& v : t) v = in.Float();
            break;
    }
}

// The model's view of one cached element: its tag and the number registered with it, which a hit
// hands on to later misses.
struct CacheEntry {
    miTag tag;
    float value;
};
using CacheKey = std::pair<uint64_t, uint32_t>;

// One finished (or refused) instance as the model expects it.
struct ExpectedInstance {
    int32_t copy;  // position in the plug-in's array
    miTag item;    // 0 with `translated`: the tag the translation gives
    // Also true for a hit on a key translated earlier in the same call, because that tag is not
    // known until the call is over.
    bool translated;
    bool added;
};

// `identifier` repeats what the host holds for the node; the two have to change together or the
// model filters differently from the library.
struct Source {
    INode* node;
    int32_t identifier;
};

// One input's scene and the model of it. Run builds the scene once, then makes up to three calls
// that share the sources, the scatter name and the cache, so a later call can hit what an earlier
// one translated.
class CopiesRun {
public:
    // Only binds a reference into the process-wide environment. Whether the plug-in loaded is
    // settled by StartScene, before the first use of plugin_.
    explicit CopiesRun(FuzzInput& in) : in_(in), plugin_(TheEnvironment().pluginApi) {}

    // The order of the reads from in_ is the input format: adding, dropping or moving one changes
    // what every saved input after that point decodes to.
    Finding Run() {
        if (Finding f = StartScene(); !f.empty()) return f;
        standin::SetTicksPerFrame(TakeFrom(in_, kTicksPerFrame));
        const uint32_t sourceCount = 1 + in_.Pick(4);
        for (uint32_t s = 0; s < sourceCount; ++s) {
            const int32_t identifier = TakeFrom(in_, kIdentifiers);
            INode* node = MakeSource(in_, identifier);
            if (node == nullptr)
                return "the host refused a source: " + std::string(standin::LastHostError());
            sources_.push_back({node, identifier});
        }
        // Elements an earlier scene build may have left in the plug-in's
        // cache; tag 0 is what a source that could not be translated leaves.
        std::vector<miTag> items = {miNULLTAG};
        for (uint32_t p = in_.Pick(3); p > 0; --p) items.push_back(EmptyObject());
        for (uint32_t c = in_.Pick(5); c > 0; --c) {
            // Braces evaluate left to right, so the key is read before the subkey. Parentheses
            // would leave the order to the compiler and the input's meaning with it.
            const CacheKey key{in_.Pick(kKeySpace), in_.Pick(2)};
            const CacheEntry entry{items[in_.Pick(static_cast<uint32_t>(items.size()))],
                                   in_.Float()};
            // Plug-in and model are seeded side by side. When a key is drawn twice, the model
            // keeps the later entry.
            plugin_.seedCache(key.first, key.second, entry.tag, entry.value);
            cache_[key] = entry;
        }
        // Held in a member so that the c_str() pointer given to the node stays valid for the whole
        // run.
        name_ = ScatterName(in_);
        if (standin::CreateNode({kScatterHandle, 0, name_.c_str(), nullptr}) == nullptr)
            return "the host refused the scatter node";
        // The number read from the name plays two parts in the model: it selects the sources whose
        // copies are kept, and it is the first value carried to a registration.
        filter_ = platform::WideToInt(name_.c_str());
        carrier_ = standin::CreateCarrierInstance(0, standin::CreateMaterial(nullptr), 0);

        for (uint32_t call = 1 + in_.Pick(3); call > 0; --call) {
            bool sceneOver = false;
            if (Finding f = OneCall(sceneOver); !f.empty()) return f;
            if (sceneOver) break;
        }
        return {};
    }

private:
    // Gives a tag for an object holding one empty group. That is enough for a cached element,
    // since the checks compare its tag and not its geometry.
    static miTag EmptyObject() {
        mi_api_object_begin(nullptr);
        mi_api_basis_list_clear();
        mi_api_object_group_begin(0.0);
        mi_api_object_group_end();
        return mi_api_object_end();
    }

    // Decodes one call, predicts its outcome, makes it, then compares. `sceneOver` is set when the
    // injected failure leaves an instance open, after which no further call can be made in this
    // scene. cache_ changes only when everything agreed.
    Finding OneCall(bool& sceneOver) {
        const int32_t frame = TakeFrom(in_, kFrames);
        std::vector<ScatterProxy> copies(in_.Pick(kMaxCopies + 1));
        for (ScatterProxy& copy : copies) {
            copy = ScatterProxy{};
            copy.sourceNode = sources_[in_.Pick(static_cast<uint32_t>(sources_.size()))].node;
            copy.sampleKey = in_.Pick(kKeySpace);
            copy.sampleSubkey = in_.Pick(2);
            FillTransform(in_, copy.transform);
        }
        plugin_.setCopies(copies.data(), static_cast<int32_t>(copies.size()));
        int32_t count = static_cast<int32_t>(copies.size());
        if (in_.Pick(3) == 0) {
            // 0 and below, or fewer than the array holds.
            const int32_t size = count;
            count = in_.Flag() ? TakeFrom(in_, kCountOverrides)
                               : static_cast<int32_t>(in_.Pick(static_cast<uint32_t>(count) + 1));
            // More than the array holds would send any reader past it.
            count = std::min(count, size);
            // A count of 0 or below is passed on as it is; the model's loop then runs no rounds
            // and expects a successful call without instances.
            plugin_.overrideCount(1, count);
        } else {
            plugin_.overrideCount(0, 0);
        }
        const bool unknownScatter = in_.Pick(8) == 0;
        // Clears what an earlier call armed. A failure set for the 20th instance of a call that
        // made 3 would otherwise still be waiting.
        for (const char* op : kFailingOperations) standin::FailNthCall(op, 0);
        int failingOp = -1;
        int32_t failAt = 0;
        if (in_.Pick(3) == 0) {
            failingOp = static_cast<int>(in_.Pick(3));
            // Ranges from 1 to 24 whatever the number of copies, so the failure may lie past the
            // last instance; the model then expects the call to succeed.
            failAt = 1 + static_cast<int32_t>(in_.Pick(kMaxCopies));
            standin::FailNthCall(kFailingOperations[failingOp], failAt);
        }
        // Changes a source between calls, before the model runs. Cache keys do not involve the
        // identifier, so existing entries stay while the set of kept copies may change.
        if (in_.Pick(4) == 0) {
            Source& s = sources_[in_.Pick(static_cast<uint32_t>(sources_.size()))];
            s.identifier = TakeFrom(in_, kIdentifiers);
            standin::SetNodeIdentifier(s.node, s.identifier);
        }

        // --- the model
        std::vector<ExpectedInstance> expected;
        std::vector<int32_t> lookups;                      // copies asked of the cache, in order
        std::vector<std::pair<int32_t, float>> additions;  // copy, carried value
        miBoolean expectedAnswer = miTRUE;
        // The value a miss registers: the scatter's number until a hit replaces it. With number 7,
        // a miss registers 7, a following hit on an entry of 0.5 takes that over, and the next
        // miss registers 0.5. Large numbers are rounded by the conversion to float.
        float carried = static_cast<float>(filter_);
        int32_t made = 0;  // instances begun, which the injected failures count
        // A working copy, so that cache_ keeps the state before the call until all checks have
        // passed.
        std::map<CacheKey, CacheEntry> cache = cache_;
        std::map<CacheKey, int32_t> translatedBy;  // key -> copy translated in this call
        if (unknownScatter) {
            expectedAnswer = miFALSE;
        } else {
            for (int32_t i = 0; i < count; ++i) {
                const ScatterProxy& copy = copies[static_cast<size_t>(i)];
                // A filtered copy causes no lookup and does not advance `made`, but it still takes
                // up its position in the array.
                if (IdentifierOf(copy.sourceNode) != filter_) continue;
                lookups.push_back(i);
                const CacheKey key{copy.sampleKey, copy.sampleSubkey};
                ExpectedInstance instance{i, miNULLTAG, false, true};
                if (auto hit = cache.find(key); hit != cache.end()) {
                    instance.item = hit->second.tag;
                    instance.translated = translatedBy.count(key) != 0;
                    // Taken over even when the cached tag is 0 and the copy is then left out, so
                    // such a copy still affects later registrations.
                    carried = hit->second.value;
                } else {
                    instance.translated = true;
                    additions.emplace_back(i, carried);
                    // Tag 0 is a placeholder here. After the call it is replaced by the tag the
                    // plug-in holds for the key.
                    cache[key] = CacheEntry{miNULLTAG, carried};
                    translatedBy[key] = i;
                }
                // A cached 0 has no element to show: the copy is left out.
                if (!instance.translated && instance.item == miNULLTAG) continue;
                // Counted after the lookup and any translation: a copy whose instance is refused
                // has already left its entry in `lookups` and possibly `additions`.
                ++made;
                // A refused begin finishes nothing, so the copy is not expected among the
                // instances. With failAt 2 and three kept copies, just the first remains.
                if (failingOp == 0 && made == failAt) {
                    expectedAnswer = miFALSE;
                    break;
                }
                if (failingOp == 1 && made == failAt) {
                    expectedAnswer = miFALSE;
                    sceneOver = true;  // the refused end leaves the instance open
                    break;
                }
                // Here the instance was finished and only joining the result failed, so it is
                // expected, marked as not added.
                if (failingOp == 2 && made == failAt) {
                    instance.added = false;
                    expected.push_back(instance);
                    expectedAnswer = miFALSE;
                    break;
                }
                expected.push_back(instance);
            }
        }

        // --- the call, as the renderer makes it
        const size_t violationsBefore = standin::ViolationCount();
        const size_t instancesBefore = standin::InstanceCount();
        const size_t objectsBefore = standin::ObjectCount();
        const size_t functionsBefore = standin::FunctionCallCount();
        plugin_.clearLog();
        miCamera camera{};
        camera.frame = frame;
        miState state{};
        state.camera = &camera;
        state.instance = carrier_;
        miTag result = miNULLTAG;
        // The unknown handle is 4243, one above the scatter's.
        int32_t parameters =
            static_cast<int32_t>(unknownScatter ? kScatterHandle + 1 : kScatterHandle);
        const miBoolean answer = FernfallMental(&result, &state, &parameters);

        auto finding = [&](const std::string& what) {
            return Describe("call at frame " + std::to_string(frame) + ", " +
                                std::to_string(copies.size()) + " copies, count " +
                                std::to_string(count) + ": " + what,
                            violationsBefore);
        };
        if (answer != expectedAnswer)
            return finding("answered " + std::to_string(answer) + ", expected " +
                           std::to_string(expectedAnswer));

        const std::string unexpected = UnexpectedViolations(violationsBefore);
        if (!unexpected.empty()) return finding(unexpected);
        // Holds for refused calls as well: a failure after a translation must not leave the
        // converted mesh alive.
        if (standin::LiveConvertedObjectCount() != 0)
            return finding("a converted mesh was not deleted");

        // Has to come before the getObjectMeshSample calls below, which go to the same plug-in and
        // could add to the log being checked.
        if (Finding f = CheckPluginCalls(copies, lookups, additions, unknownScatter, frame);
            !f.empty())
            return finding(f);
        if (standin::InstanceCount() - instancesBefore != expected.size())
            return finding(std::to_string(standin::InstanceCount() - instancesBefore) +
                           " instances, expected " + std::to_string(expected.size()));
        // A miss must make exactly one element, an object or a function call. Comparing the sum
        // spares the model from knowing which source kind gives which.
        const size_t translations = additions.size();
        if ((standin::ObjectCount() - objectsBefore) +
                (standin::FunctionCallCount() - functionsBefore) !=
            translations)
            return finding("translations do not match the cache misses");

        // The cache as the plug-in now holds it.
        for (auto& [key, entry] : cache) {
            const void* found = plugin_.getObjectMeshSample(key.first, key.second);
            if (found == nullptr) return finding("a translated source was not registered");
            // Brings the model's tags up to date, filling the placeholders. The pointer is
            // untyped, so the tag is copied from its offset in the view.
            std::memcpy(&entry.tag,
                        static_cast<const char*>(found) + offsetof(ObjectMeshSampleView, itemTag),
                        sizeof entry.tag);
            // Seeded entries may hold 0; one made in this call may not.
            if (translatedBy.count(key) != 0 && entry.tag == miNULLTAG)
                return finding("a translation gave tag 0");
        }
        for (size_t j = 0; j < expected.size(); ++j) {
            const ExpectedInstance& e = expected[j];
            const ScatterProxy& copy = copies[static_cast<size_t>(e.copy)];
            // Copies that share a key translated in this call must all show the one tag registered
            // for it. Hits on older entries use the tag the model saw before the call.
            const miTag item =
                e.translated ? cache[{copy.sampleKey, copy.sampleSubkey}].tag : e.item;
            // Instances are compared in the order they were made, which is the order of the kept
            // copies.
            if (Finding f =
                    CheckInstance(standin::InstanceAt(instancesBefore + j), e, copy, item, result);
                !f.empty())
                return finding("copy " + std::to_string(e.copy) + ": " + f);
        }
        // Tags learned in this call become ordinary hits for the next one.
        cache_ = cache;
        return {};
    }

    int32_t IdentifierOf(INode* node) const {
        for (const Source& s : sources_)
            if (s.node == node) return s.identifier;
        return 0;
    }

    // Replays the plug-in's log against the model: calculate, count, array, then a lookup per kept
    // copy, followed by a registration if it missed. With lookups {0, 2} and a miss at 2, six
    // events are due: the opening three, lookup 0, lookup 2, registration 2.
    Finding CheckPluginCalls(const std::vector<ScatterProxy>& copies,
                             const std::vector<int32_t>& lookups,
                             const std::vector<std::pair<int32_t, float>>& additions,
                             bool unknownScatter, int32_t frame) const {
        std::vector<StandinPluginEvent> events;
        for (int64_t i = 0; i < plugin_.eventCount(); ++i) {
            StandinPluginEvent event{};
            plugin_.eventAt(i, &event);
            events.push_back(event);
        }
        if (unknownScatter)
            return events.empty() ? Finding{} : "the plug-in was called for an unknown scatter";
        // These three are required even when the count is 0 or negative.
        if (events.size() < 3 || events[0].entry != standin::kCalculateScatterProxy ||
            events[1].entry != standin::kGetScatterProxyCount ||
            events[2].entry != standin::kGetScatterProxy)
            return "the copies were not asked for as calculate, count, array";
        // Multiplied as unsigned because signed overflow is undefined. 160 ticks at frame 13421773
        // make 2147483680, which wraps to -2147483616.
        const auto time = static_cast<TimeValue>(static_cast<uint32_t>(GetTicksPerFrame()) *
                                                 static_cast<uint32_t>(frame));
        if (events[0].time != time) return "the copies were computed for another time";
        const auto* array = static_cast<const char*>(events[2].result);
        size_t next = 3;
        size_t addition = 0;
        const void* box = nullptr;
        for (int32_t copy : lookups) {
            const ScatterProxy& c = copies[static_cast<size_t>(copy)];
            if (next >= events.size() || events[next].entry != standin::kGetObjectMeshSample ||
                events[next].sampleKey != c.sampleKey ||
                events[next].sampleSubkey != c.sampleSubkey)
                return "copy " + std::to_string(copy) + " was not looked up in order";
            ++next;
            // Both lists are in ascending copy order, so one index into `additions` is enough.
            if (addition < additions.size() && additions[addition].first == copy) {
                if (next >= events.size() || events[next].entry != standin::kAddObjectMeshSample)
                    return "copy " + std::to_string(copy) + " was not registered after translation";
                const StandinPluginEvent& add = events[next];
                // Counted in bytes, 104 to a record: copy 2 must be registered from 208 bytes into
                // the array the plug-in returned.
                if (add.record != array + 104 * static_cast<size_t>(copy))
                    return "copy " + std::to_string(copy) + " was registered with another record";
                // Compared by bits, since a seeded value may be NaN.
                if (!SameBits(add.sampleValue, additions[addition].second))
                    return "copy " + std::to_string(copy) + " carried another value";
                if (add.box == nullptr || (box != nullptr && add.box != box))
                    return "the registrations of one call did not share one box";
                box = add.box;
                ++next;
                ++addition;
            }
        }
        // Catches surplus calls at the end, such as a lookup after the copy where an injected
        // failure should have stopped the call.
        if (next != events.size()) return "the plug-in was called more than the copies need";
        return {};
    }

    // Compares one finished instance with the model: name, element, membership in the result and
    // both matrices. Returns the first difference, or an empty finding.
    Finding CheckInstance(const standin::InstanceInfo& info, const ExpectedInstance& e,
                          const ScatterProxy& copy, miTag item, miTag result) const {
        if (info.tag == miNULLTAG) return "no instance";
        // The number is the copy's position in the array, not a running count: when copies 0 and 1
        // are filtered out, the first instance carries 2.
        if (std::string(info.name) != "Intance " + std::to_string(e.copy))
            return "named " + std::string(info.name);
        if (info.item != item) return "shows another element";
        if (e.added != (info.addedToResult != 0) || (e.added && info.resultGroup != result))
            return "added to the result as it should not be, or not added";
        const miScalar* toWorld = info.record->tf.local_to_global;
        for (int r = 0; r < 4; ++r) {
            // Maps rows of three onto rows of four, so the position moves from elements 9 to 11 to
            // elements 12 to 14. Bits are compared because any element may be NaN.
            for (int c = 0; c < 3; ++c)
                if (!SameBits(toWorld[4 * r + c], copy.transform[3 * r + c]))
                    return "placement differs at row " + std::to_string(r);
            if (toWorld[4 * r + 3] != (r == 3 ? 1.0f : 0.0f))
                return "placement's last column is not 0 0 0 1";
        }
        // The inverse as the renderer computes it, or the identity it began
        // with when the placement cannot be inverted.
        miMatrix inverse;
        mi_matrix_ident(inverse);
        miMatrix computed;
        // Inverting into a separate matrix keeps the identity intact when the inversion fails,
        // whatever it wrote by then.
        if (mi_matrix_invert(computed, toWorld)) std::memcpy(inverse, computed, sizeof inverse);
        // Exact bytes are a fair demand, as the expected inverse comes from the renderer's own
        // function applied to the same matrix.
        if (std::memcmp(inverse, info.record->tf.global_to_local, sizeof inverse) != 0)
            return "world-to-local is not the inverse of the placement";
        return {};
    }

    FuzzInput& in_;
    const standin::StandinPluginApi& plugin_;
    std::vector<Source> sources_;
    // What the plug-in's cache holds between calls, according to the model.
    std::map<CacheKey, CacheEntry> cache_;
    std::wstring name_;
    int32_t filter_ = 0;
    // The instance each call is made from, passed as `state.instance`.
    miTag carrier_ = miNULLTAG;
};

}  // namespace

// Each input gets its own run, and that run resets the scene first, so a result does not depend on
// the inputs before it.
Finding RunCopiesInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    return CopiesRun(in).Run();
}

}  // namespace fernfall::fuzz
