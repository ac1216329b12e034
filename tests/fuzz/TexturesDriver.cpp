// The textures driver: a small network of shader calls (colour sources,
// FernfallTexture and FernfallMask calls, each wired only to calls made
// before it) shaded through the renderer as a rendering thread does.
//
// Array elements always lie in memory the call owns: in its own parameter
// block, or in the 64-byte value the renderer gives for a connected field.
// An index or count read through a connection is consistent with that
// memory too, so any read past it is the shader's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "frame/Exports.h"
#include "shaders/ShaderParameters.h"
#include "standin/host/StandinHost.h"
#include "standin/renderer/StandinRenderer.h"
#include "tests/fuzz/DriverSupport.h"
#include "tests/fuzz/FuzzDrivers.h"

namespace fernfall::fuzz {
namespace {

using TextureBlock = ColorMixParameters;

// The block with element storage behind it, all of it the call's own.
struct TextureCall {
    TextureBlock block;
    miColor colorStorage[12];
    float amountStorage[16];
};
// The regions below are worked out from this size: 192 bytes of colours and 64 of amounts leave 56
// for the block. A changed block stops the build here, a reminder to revisit the literal offsets
// in MakeTexture too.
static_assert(sizeof(TextureCall) == 312);

using MaskBlock = MaskParameters;

// Elements an array may use: [first, last] counted from its first-element field.
struct Region {
    // Both ends are inclusive, and `first` may be negative where memory of the call lies before
    // the field.
    int32_t first;
    int32_t last;
};
constexpr int32_t kColorsField = offsetof(TextureBlock, colors);
constexpr int32_t kAmountsField = offsetof(TextureBlock, amounts);
// With colors at offset 8, (312 - 8) / 16 - 1 gives a last colour of 18. The region starts at the
// field itself.
constexpr Region kOwnColors{0, (static_cast<int32_t>(sizeof(TextureCall)) - kColorsField) / 16 - 1};
// With amounts at offset 32 the region is [-8, 69]: element -8 is the first word of the block and
// element 69 the last float of amountStorage.
constexpr Region kOwnAmounts{-kAmountsField / 4,
                             (static_cast<int32_t>(sizeof(TextureCall)) - kAmountsField) / 4 - 1};
// What the renderer hands back for a connected field: 64 bytes.
constexpr Region kValueColors{0, 3};
constexpr Region kValueAmounts{0, 15};

constexpr uint32_t kMaxLibraryCalls = 4;  // keeps nested networks small
// The driver counts on at most this many elements being read from an array: a count of 12 is
// placed and checked as 8.
constexpr int32_t kMixed = 8;

miBoolean Texture(void* result, miState* state, void* parameters) {
    return FernfallTexture(static_cast<miColor*>(result), state, parameters);
}
miBoolean MaskShader(void* result, miState* state, void* parameters) {
    return FernfallMask(static_cast<miColor*>(result), state, parameters);
}
// Writes its 64-byte block as the value of a connected field.
miBoolean ValueShader(void* result, miState*, void* parameters) {
    // The copy has a fixed length, so a call of this shader needs a full 64-byte block even for a
    // single integer; Value pads to that size.
    std::memcpy(result, parameters, 64);
    return miTRUE;
}

// The checks in Shade treat any nonzero value as on, so -7 and arbitrary integers test that a
// switch is not compared with 1.
int32_t Switch(FuzzInput& in) {
    switch (in.Pick(4)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return -7;
        default:
            return in.Take<int32_t>();
    }
}

int32_t Count(FuzzInput& in) {
    // Negative counts, INT32_MIN among them, stand for an empty array, and 12 lies above the
    // kMixed limit.
    constexpr int32_t kCounts[] = {8, 0, 4, 12, -1, INT32_MIN, 1, 7};
    return kCounts[in.Pick(std::size(kCounts))];
}

// What a texture call reads once the evaluation rule has been applied.
struct Effective {
    int32_t useInstanceColor = 0;
    int32_t tintInstanceColor = 0;
    float tintPower = 0;
    bool anyPositiveAmount = false;
};

struct Call {
    miTag tag;
    bool isTexture;  // false: a mask
    Effective effective;
};

// Builds the network first and shades it afterwards. A new call enters calls_ after its own
// connections are made, so it cannot pick itself as a source and the network has no cycles. The
// input object is held by reference and must outlive the run.
class TexturesRun {
public:
    explicit TexturesRun(FuzzInput& in) : in_(in) {}

    Finding Run() {
        if (Finding f = StartScene(); !f.empty()) return f;
        if (in_.Pick(4) == 0) ScriptDraws();
        for (uint32_t n = 1 + in_.Pick(6); n > 0 && !in_.Exhausted(); --n) {
            switch (in_.Pick(4)) {
                case 0:
                    colours_.push_back(ColourSource());
                    break;
                case 1:
                case 2:
                    // Once the limit is reached the step makes nothing, but it still uses up one
                    // of the one to six rounds.
                    if (calls_.size() < kMaxLibraryCalls) MakeTexture();
                    break;
                default:
                    if (calls_.size() < kMaxLibraryCalls) MakeMask();
                    break;
            }
        }
        // Shade picks from calls_, so at least one library call has to exist, even when the rounds
        // made colour sources alone or the input ran out.
        if (calls_.empty()) MakeTexture();
        for (uint32_t shade = 1 + in_.Pick(4); shade > 0; --shade) {
            if (Finding f = Shade(); !f.empty()) return f;
        }
        return {};
    }

private:
    void ScriptDraws() {
        float draws[16];
        const uint32_t count = 1 + in_.Pick(16);
        for (uint32_t i = 0; i < count; ++i) {
            // The generator's values lie in [0, 1]; 0 and 1 themselves too.
            const float v = in_.Float();
            // NaN is replaced first because std::clamp would hand it back unchanged; infinities
            // end up at 0 or 1.
            draws[i] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        }
        standin::ScriptRandomDraws(draws, count);
    }

    miTag ColourSource() {
        switch (in_.Pick(5)) {
            case 0: {
                standin::CheckerParameters p{};
                p.even = TakeColor();
                p.odd = TakeColor();
                p.scale = in_.Float();
                return standin::CreateCheckerShader(p);
            }
            case 1:
                return standin::CreateShaderCall(standin::SilentShader(), nullptr, 0);
            case 2:
                return standin::CreateShaderCall(standin::FailingShader(), nullptr, 0);
            default:
                return standin::CreateConstantColorShader(TakeColor());
        }
    }

    // Braces evaluate their items from left to right, which fixes the order in which the
    // components are drawn; the same input thus gives the same colour.
    miColor TakeColor() { return {in_.Float(), in_.Float(), in_.Float(), in_.Float()}; }

    // Any colour shader made so far, library calls included.
    miTag AnyColourShader() {
        // The null tag is the answer while nothing has been made. MakeTexture then substitutes a
        // block of colours, while MakeMask passes the null tag on.
        std::vector<miTag> all = colours_;
        for (const Call& c : calls_) all.push_back(c.tag);
        if (all.empty()) return miNULLTAG;
        return all[in_.Pick(static_cast<uint32_t>(all.size()))];
    }

    miTag Value(const void* bytes, size_t size) {
        // The rest of the block is zeroed: a 4-byte index is followed by 60 zero bytes, so
        // ValueShader copies no stray stack contents.
        unsigned char block[64] = {};
        std::memcpy(block, bytes, std::min<size_t>(size, sizeof block));
        return standin::CreateShaderCall(ValueShader, block, sizeof block);
    }
    template <class T>
    miTag ValueOf(T value) {
        return Value(&value, sizeof value);
    }

    // Index and count of one array whose elements lie in `region`.
    void PlaceArray(int32_t& index, int32_t& count, Region region) {
        // Cuts the count to the region, then picks an index that keeps the elements read inside
        // it. For the call's own amounts, [-8, 69], the size is 78; a count of 12 means 8 are
        // read, so the index lies in -8..62 and the last element read is at most 69. For connected
        // colours, [0, 3], a count of 8 becomes 4 and the index must be 0.
        count = Count(in_);
        const int32_t size = region.last - region.first + 1;
        if (count > size) count = size;
        const int32_t used = std::clamp(count, 0, kMixed);
        if (used == 0) {
            index = in_.Take<int32_t>();  // nothing is read: any index
            return;
        }
        index =
            region.first + static_cast<int32_t>(in_.Below(static_cast<uint32_t>(size - used + 1)));
    }

    void MakeTexture() {
        TextureCall call{};
        for (miColor& c : call.colorStorage) c = TakeColor();
        for (float& a : call.amountStorage) a = in_.Float();
        TextureBlock& b = call.block;
        b.colors = TakeColor();
        b.amounts = in_.Float();

        const bool flagged = in_.Pick(6) == 0;  // connection words set, flag not 1
        // Combining two draws with AND leaves a given bit set about one time in four for evenly
        // spread input, so most fields stay unconnected. A flagged call gets no connections, since
        // its fields are to be read from the block.
        const uint16_t wired =
            flagged ? 0 : static_cast<uint16_t>(in_.Take<uint16_t>() & in_.Take<uint16_t>());
        // Bits 0 to 3 stand for the colours, their index, the amounts and their index; bits 4 to 8
        // for seed, contrast, useInstanceColor, tintInstanceColor and tintPower. The connections
        // and the offset table further down follow this order.
        auto connected = [&](int bit) { return (wired >> bit & 1u) != 0; };

        // Arrays: where the elements lie decides what index and count may say.
        int32_t colorsIndex, amountsIndex;
        std::vector<float> connectedAmounts;
        PlaceArray(colorsIndex, b.colorsCount, connected(0) ? kValueColors : kOwnColors);
        PlaceArray(amountsIndex, b.amountsCount, connected(2) ? kValueAmounts : kOwnAmounts);
        // For a connected index the block holds an arbitrary decoy, and the usable index arrives
        // through the connection. A shader that took the block's word instead could read far
        // outside the array.
        b.colorsIndex = connected(1) ? in_.Take<int32_t>() : colorsIndex;
        b.amountsIndex = connected(3) ? in_.Take<int32_t>() : amountsIndex;

        // `e` keeps the values that should count, wherever they come from. If bit 6 is set, the
        // block may say 1 while the connection gives 0, and Shade then expects the behaviour for
        // 0.
        Effective e;
        int32_t seed = in_.Take<int32_t>();
        float contrast = in_.Float();
        e.useInstanceColor = Switch(in_);
        e.tintInstanceColor = Switch(in_);
        e.tintPower = in_.Float();
        b.seed = connected(4) ? in_.Take<int32_t>() : seed;
        b.contrast = connected(5) ? in_.Float() : contrast;
        b.useInstanceColor = connected(6) ? Switch(in_) : e.useInstanceColor;
        b.tintInstanceColor = connected(7) ? Switch(in_) : e.tintInstanceColor;
        b.tintPower = connected(8) ? in_.Float() : e.tintPower;

        // The amounts the shader reads, of colours that are there in both
        // arrays: which of them are positive.
        float amountsValue[16] = {};
        if (connected(2)) {
            for (float& a : amountsValue) a = in_.Float();
        }
        // An amount without a colour has no part in the result: 12 amounts beside 4 colours leave
        // 4 to look at, and a negative count leaves none.
        const int32_t used = std::clamp(std::min(b.amountsCount, b.colorsCount), 0, kMixed);
        // Addressing starts from the whole call because an element may lie before or beyond the
        // amounts field. Index -8 reads the block's first word as a float, so this loop must come
        // after the block's fields have their final values.
        const char* base = reinterpret_cast<const char*>(&call) + kAmountsField;
        for (int32_t k = 0; k < used; ++k) {
            float a;
            if (connected(2)) {
                a = amountsValue[amountsIndex + k];
            } else {
                std::memcpy(&a, base + 4 * static_cast<ptrdiff_t>(amountsIndex + k), sizeof a);
            }
            // A NaN amount compares false and so does not count as positive.
            e.anyPositiveAmount = e.anyPositiveAmount || a > 0.0f;
        }

        // The block has to be complete here; the connections made below refer to the call by the
        // tag this returns.
        const miTag tag = standin::CreateShaderCall(Texture, &call, sizeof call);
        if (connected(0)) {
            miTag source = in_.Flag() ? AnyColourShader() : miNULLTAG;
            if (source == miNULLTAG) {
                miColor four[4];
                for (miColor& c : four) c = TakeColor();
                source = Value(four, sizeof four);
            }
            standin::ConnectParameter(tag, offsetof(TextureBlock, colors), source);
        }
        if (connected(1))
            standin::ConnectParameter(tag, offsetof(TextureBlock, colorsIndex),
                                      ValueOf(colorsIndex));
        if (connected(2))
            standin::ConnectParameter(tag, offsetof(TextureBlock, amounts),
                                      Value(amountsValue, sizeof amountsValue));
        if (connected(3))
            standin::ConnectParameter(tag, offsetof(TextureBlock, amountsIndex),
                                      ValueOf(amountsIndex));
        if (connected(4))
            standin::ConnectParameter(tag, offsetof(TextureBlock, seed), ValueOf(seed));
        if (connected(5))
            standin::ConnectParameter(tag, offsetof(TextureBlock, contrast), ValueOf(contrast));
        if (connected(6))
            standin::ConnectParameter(tag, offsetof(TextureBlock, useInstanceColor),
                                      ValueOf(e.useInstanceColor));
        if (connected(7))
            standin::ConnectParameter(tag, offsetof(TextureBlock, tintInstanceColor),
                                      ValueOf(e.tintInstanceColor));
        if (connected(8))
            standin::ConnectParameter(tag, offsetof(TextureBlock, tintPower), ValueOf(e.tintPower));
        if (flagged) Unwired(tag, sizeof(TextureBlock));
        if (wired != 0 && in_.Flag()) {
            // The renderer's two words for "not connected", on a call that
            // has connections elsewhere.
            for (int bit = 0; bit < 9; ++bit) {
                if (connected(bit)) continue;
                // One offset for each bit, in the bit order given above: bit 0 is colors at 8, bit
                // 2 is amounts at 32. A field added to the block needs a bit, a connection and an
                // entry here.
                const size_t offsets[] = {8, 0, 32, 24, 36, 48, 40, 44, 52};
                standin::SetConnectionWord(tag, offsets[bit], in_.Flag() ? 0u : 0xFFFFFFFEu);
            }
        }
        calls_.push_back({tag, true, e});
    }

    // Connection words of any value under a flag that is not 1: every field
    // is read where it lies.
    void Unwired(miTag tag, size_t blockSize) {
        // Covers the words of the parameter block and leaves the element storage behind it alone.
        // Words that are not drawn keep the value they had.
        for (size_t offset = 0; offset + 4 <= blockSize; offset += 4) {
            if (in_.Flag()) standin::SetConnectionWord(tag, offset, in_.Take<uint32_t>());
        }
        // The value 1 must stay out of this list, since it would make the arbitrary words above
        // count as connections.
        constexpr miUchar kFlags[] = {0, 2, 255};
        standin::SetConnectionFlag(tag, kFlags[in_.Pick(3)]);
    }

    void MakeMask() {
        MaskBlock block{};
        for (MaskSlot& slot : block.slots) {
            // A slot may be enabled with no shader in it.
            slot.mask = in_.Pick(4) == 0 ? miNULLTAG : AnyColourShader();
            slot.enabled = Switch(in_);
            slot.invert = Switch(in_);
        }
        const miTag tag = standin::CreateShaderCall(MaskShader, &block, sizeof block);
        const bool flagged = in_.Pick(6) == 0;
        // The mask keeps 24 bits, one for each word the loop below visits, three words to a slot.
        const uint32_t wired =
            flagged ? 0 : (in_.Take<uint32_t>() & in_.Take<uint32_t>() & 0xFFFFFFu);
        for (int field = 0; field < 24; ++field) {
            if ((wired >> field & 1u) == 0) continue;
            const size_t offset = 4 * static_cast<size_t>(field);
            // The first word of a slot is its shader tag, so the connected value is the tag
            // itself, not the colour that shader gives. Field 7 is at offset 28 and, as 7 % 3 is
            // 1, gets a switch value for the third slot.
            const miTag source = field % 3 == 0 ? ValueOf(AnyColourShader()) : ValueOf(Switch(in_));
            standin::ConnectParameter(tag, offset, source);
        }
        if (flagged) Unwired(tag, sizeof(MaskBlock));
        calls_.push_back({tag, false, {}});
    }

    // The instance being shaded and the colour its user data gives.
    miTag Instance(miColor& instanceColor) {
        // Opaque black is the expected colour when there is no instance, no user data, or user
        // data of another size.
        instanceColor = {0, 0, 0, 1};
        const uint32_t kind = in_.Pick(4);
        if (kind == 0) return miNULLTAG;
        const miTag instance = standin::CreateCarrierInstance(0, 0, 0);
        if (kind == 1) return instance;
        unsigned char bytes[32];
        for (unsigned char& byte : bytes) byte = in_.Take<uint8_t>();
        size_t size = 16;
        if (kind == 2) {
            const InstanceColorData data{in_.Take<int32_t>(), in_.Float(), in_.Float(),
                                         in_.Float()};
            std::memcpy(bytes, &data, sizeof data);
        } else {
            // The length is anything from 0 to 32 bytes, so data that is too short, too long or
            // empty gets attached as well.
            size = in_.Pick(sizeof bytes + 1);
        }
        standin::AttachUserData(instance, bytes, size);
        // Size alone decides: random bytes that happen to be 16 long are expected to be read as a
        // colour, just like the well-formed data of kind 2.
        if (size == 16) {
            InstanceColorData data;
            std::memcpy(&data, bytes, sizeof data);
            instanceColor = {data.red, data.green, data.blue, 1.0f};
        }
        return instance;
    }

    Finding Shade() {
        const Call& call = calls_[in_.Pick(static_cast<uint32_t>(calls_.size()))];
        miColor instanceColor;
        const miTag instance = Instance(instanceColor);
        bool queriesFail = false;
        for (const miQ_type code : {miQ_INST_DATA, miQ_DATA_PARAM_SIZE, miQ_DATA_PARAM}) {
            const bool fail = in_.Pick(8) == 0;
            // The setting is made whether or not the query is to fail, which also clears a failure
            // left by the previous shade.
            standin::FailQuery(code, fail);
            queriesFail = queriesFail || fail;
        }
        // If one of the three queries fails, the user data cannot be read in full, so the expected
        // colour falls back to opaque black.
        if (queriesFail) instanceColor = {0, 0, 0, 1};
        miVector uv{in_.Float(), in_.Float(), 0.0f};

        // Violations recorded while the network was built do not count against this call; just
        // those added by the two shader calls do.
        const size_t violationsBefore = standin::ViolationCount();
        miColor results[2];
        miBoolean answers[2];
        for (int i = 0; i < 2; ++i) {
            miState state{};
            state.instance = instance;
            state.tex_list = &uv;
            // Both runs start from the same value outside the expected range, so a component left
            // unwritten is -9 in both instead of leftover memory, and an unwritten alpha fails the
            // checks for 1.
            results[i] = {-9, -9, -9, -9};
            answers[i] = mi_call_shader(&results[i], miSHADER_TEXTURE, &state, call.tag);
        }
        std::string what = call.isTexture ? "FernfallTexture" : "FernfallMask";
        if (standin::ViolationCount() != violationsBefore)
            return Describe(what + ": the renderer recorded violations", violationsBefore);
        if (answers[0] != miTRUE || answers[1] != miTRUE) return what + " did not answer 1";
        if (!SameBits(results[0], results[1])) return what + " gave two colours for one sample";
        const miColor& c = results[0];
        what += " gave (" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " +
                std::to_string(c.b) + ", " + std::to_string(c.a) + ")";
        if (!call.isTexture) return SameBits(c.a, 1.0f) ? Finding{} : what + ": alpha is not 1";

        const Effective& e = call.effective;
        // With a positive amount the mixed colour is not predicted here; that case has passed once
        // both calls have answered 1 with identical bits.
        if (e.useInstanceColor == 0) {
            // The documented caveat: no positive amount, no colour takes part.
            if (!e.anyPositiveAmount && !SameBits(c, miColor{0, 0, 0, 1}))
                return what + ": no positive amount, yet not black";
            return {};
        }
        if (!SameBits(c.a, 1.0f)) return what + ": instance colour with alpha other than 1";
        if (e.tintInstanceColor == 0) {
            // The comparison is by bits because the user data may hold NaN, which would not
            // compare equal to itself.
            return SameBits(c, instanceColor) ? Finding{} : what + ": not the instance colour";
        }
        // An infinite or NaN power makes no promise about the range. For a finite one the negated
        // test also catches a NaN component, which a plain test for below 0 or above 1 would miss.
        if (std::isfinite(e.tintPower)) {
            for (const float v : {c.r, c.g, c.b})
                if (!(v >= 0.0f && v <= 1.0f)) return what + ": tinted component outside 0..1";
        }
        return {};
    }

    FuzzInput& in_;
    // Colour sources are kept apart from library calls because they serve as inputs alone: Shade
    // picks from calls_, and kMaxLibraryCalls limits that list.
    std::vector<miTag> colours_;
    std::vector<Call> calls_;
};

}  // namespace

Finding RunTexturesInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Finding finding = TexturesRun(in).Run();
    // Scripted draws and failing queries would reach whatever runs next.
    standin::ScriptRandomDraws(nullptr, 0);
    // This runs after a finding as well, since Run returns its finding instead of throwing it.
    for (const miQ_type code : {miQ_INST_DATA, miQ_DATA_PARAM_SIZE, miQ_DATA_PARAM})
        standin::FailQuery(code, false);
    return finding;
}

}  // namespace fernfall::fuzz
