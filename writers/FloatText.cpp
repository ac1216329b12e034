// Shortest digits by the interval method: a float c * 2^q stands for every
// real number that rounds to it, the interval between the midpoints to its
// neighbours (closed when c is even, as round-half-even gives those ends to
// c). Scaled by 10^-k, with k chosen so that the interval is between 1 and
// 10 units wide, the interval holds at most one multiple of 10 and at least
// one whole number: the multiple of 10, if there, gives the shortest digits;
// otherwise the whole number of the interval nearest to the float, a tie to
// the even one (as std::to_chars breaks ties).
//
// The scaling multiplies the interval's ends and the float itself, exactly
// as integers 4c - 2, 4c + 2 and 4c times 2^q / 4, by 10^-k held as a 64-bit
// number rounded up. Only comparisons with multiples of 4 units follow, so
// each product is kept as its whole part with the lowest bit set when a
// fraction remains ("round to odd"): comparing such a number with an even
// one answers as the exact product would. That 64 bits of 10^-k are enough
// for this on every float is what float_text_exhaustive shows.
#include "writers/FloatText.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace fernfall::writers {
namespace {

// Exact integers below 2^256, for the tables at compile time.
struct Wide {
    std::array<uint32_t, 8> limb{};

    static constexpr Wide Of(uint64_t v) {
        Wide w;
        w.limb[0] = static_cast<uint32_t>(v);
        w.limb[1] = static_cast<uint32_t>(v >> 32);
        return w;
    }
    constexpr Wide& Times(uint32_t m) {
        uint64_t carry = 0;
        for (uint32_t& l : limb) {
            const uint64_t p = uint64_t{l} * m + carry;
            l = static_cast<uint32_t>(p);
            carry = p >> 32;
        }
        if (carry != 0) throw "Wide overflow";
        return *this;
    }
    constexpr Wide& TimesPowerOfTwo(int n) {
        if (Bits() + n > 32 * static_cast<int>(limb.size())) throw "Wide overflow";
        const int whole = n / 32, part = n % 32;
        for (int i = static_cast<int>(limb.size()) - 1; i >= 0; --i) {
            const uint64_t high = i - whole >= 0 ? limb[i - whole] : 0;
            const uint64_t low = part != 0 && i - whole - 1 >= 0 ? limb[i - whole - 1] : 0;
            limb[i] = static_cast<uint32_t>((high << part) | (low >> (32 - part)));
        }
        return *this;
    }
    constexpr Wide& OverPowerOfTwo(int n) {  // rounded down
        const int whole = n / 32, part = n % 32;
        const int size = static_cast<int>(limb.size());
        for (int i = 0; i < size; ++i) {
            const uint64_t low = i + whole < size ? limb[i + whole] : 0;
            const uint64_t high = part != 0 && i + whole + 1 < size ? limb[i + whole + 1] : 0;
            limb[i] = static_cast<uint32_t>((low >> part) | (high << (32 - part)));
        }
        return *this;
    }
    // Answers whether a remainder was left.
    constexpr bool DivideBy(uint32_t d) {
        uint64_t rest = 0;
        for (int i = static_cast<int>(limb.size()) - 1; i >= 0; --i) {
            const uint64_t cur = (rest << 32) | limb[i];
            limb[i] = static_cast<uint32_t>(cur / d);
            rest = cur % d;
        }
        return rest != 0;
    }
    constexpr bool Bit(int i) const {
        return i >= 0 && i < 32 * static_cast<int>(limb.size()) && ((limb[i / 32] >> (i % 32)) & 1);
    }
    constexpr int Bits() const {
        for (int i = static_cast<int>(limb.size()) - 1; i >= 0; --i)
            if (limb[i] != 0) return 32 * i + std::bit_width(limb[i]);
        return 0;
    }
    // Bits [from, from + 64); those below 0 read as zeros.
    constexpr uint64_t Bits64From(int from) const {
        uint64_t r = 0;
        for (int b = 63; b >= 0; --b) r = (r << 1) | (Bit(from + b) ? 1 : 0);
        return r;
    }
    constexpr bool AnyBitBelow(int n) const {
        for (int i = 0; i < n; ++i)
            if (Bit(i)) return true;
        return false;
    }
    constexpr bool operator<=(const Wide& o) const {
        for (int i = static_cast<int>(limb.size()) - 1; i >= 0; --i)
            if (limb[i] != o.limb[i]) return limb[i] < o.limb[i];
        return true;
    }
};

constexpr Wide PowerOfTen(int n) {
    Wide w = Wide::Of(1);
    for (int i = 0; i < n; ++i) w.Times(10);
    return w;
}

// Floats are c * 2^q with q in [-149, 104]: k = floor(log10 of the
// interval's width) lies in [-45, 31], so 10^-k in [10^-31, 10^45].
constexpr int kLeastPower = -31;
constexpr int kGreatestPower = 45;

struct PowerOfTenBits {
    uint64_t bits;  // 10^e * 2^(63 - log2), rounded up: in [2^63, 2^64)
    int log2;       // floor(log2(10^e))
};

constexpr PowerOfTenBits BitsOfPowerOfTen(int e) {
    if (e >= 0) {
        const Wide p = PowerOfTen(e);
        const int length = p.Bits();
        uint64_t bits = p.Bits64From(length - 64);
        if (p.AnyBitBelow(length - 64)) {
            if (bits == UINT64_MAX) throw "rounding up leaves 64 bits";
            ++bits;
        }
        return {bits, length - 1};
    }
    // 10^e for e < 0 is 2^(63 + length) / 10^-e scaled by 2^-(63 + length)
    // with length the bits of 10^-e; never exact, so always rounded up.
    const int length = PowerOfTen(-e).Bits();
    Wide q = Wide::Of(1);
    q.TimesPowerOfTwo(63 + length);
    for (int i = 0; i < -e; ++i) q.DivideBy(10);
    if (q.Bits() != 64) throw "10^e out of [2^63, 2^64)";
    const uint64_t bits = q.Bits64From(0);
    if (bits == UINT64_MAX) throw "rounding up leaves 64 bits";
    return {bits + 1, -length};
}

constexpr std::array<uint64_t, kGreatestPower - kLeastPower + 1> kPowersOfTen = [] {
    std::array<uint64_t, kGreatestPower - kLeastPower + 1> table{};
    for (int e = kLeastPower; e <= kGreatestPower; ++e)
        table[e - kLeastPower] = BitsOfPowerOfTen(e).bits;
    return table;
}();

// Per exponent field, and again for the fields' powers of two: the power
// k, the shift h that puts the product of 10^-k's bits and the interval's
// integers (times 2^h) in units of 10^k / 4 at bit 64, and those bits, in
// one record so that one load finds them.
// Within one field (not 0) s = floor(c * 2^q / 10^k) spans less than a
// factor of 2: its digits are those of the field's least s, or one more
// from sDigitsStep = 10^sDigits on.
struct Step {
    uint64_t tenBits;
    uint32_t sDigitsStep;
    int8_t k;
    uint8_t h;
    int8_t sDigits;
};

// floor(log10(numerator * 2^q / 4)) for a numerator of 4 (the width of an
// ordinary float's interval) or 3 (the width below a power of two, whose
// lower neighbour is half as far).
constexpr int FloorLog10(uint32_t numerator, int q) {
    // Compares numerator * 2^(q - 2) with 10^k as integers.
    const auto atLeast = [&](int k) {
        Wide left = Wide::Of(numerator);
        Wide right = Wide::Of(1);
        if (q - 2 >= 0)
            left.TimesPowerOfTwo(q - 2);
        else
            right.TimesPowerOfTwo(2 - q);
        if (k >= 0)
            for (int i = 0; i < k; ++i) right.Times(10);
        else
            for (int i = 0; i < -k; ++i) left.Times(10);
        return right <= left;
    };
    int k = (q * 78913) >> 18;  // floor(q * log10 2) or one off
    while (!atLeast(k)) --k;
    while (atLeast(k + 1)) ++k;
    return k;
}

// floor(2^23 * 2^q / 10^k): the least s of a field.
constexpr uint64_t LeastS(int q, int k) {
    Wide s = Wide::Of(uint64_t{1} << 23);
    if (q > 0) s.TimesPowerOfTwo(q);
    for (int i = 0; i < -k; ++i) s.Times(10);
    if (q < 0) s.OverPowerOfTwo(-q);
    for (int i = 0; i < k; ++i) s.DivideBy(10);
    if (s.Bits() > 32) throw "s of more than 32 bits";
    return s.Bits64From(0);
}

constexpr Step StepOf(uint32_t numerator, int q, bool subnormal) {
    const int k = FloorLog10(numerator, q);
    if (k < -kGreatestPower || k > -kLeastPower) throw "k outside the table";
    const int h = q + BitsOfPowerOfTen(-k).log2 + 1;
    if (h < 1 || h > 4) throw "h outside [1, 4]";
    Step step{kPowersOfTen[-k - kLeastPower], 0, static_cast<int8_t>(k), static_cast<uint8_t>(h),
              0};
    if (!subnormal) {
        uint64_t step10 = 1;
        for (const uint64_t least = LeastS(q, k); step10 <= least; step10 *= 10) ++step.sDigits;
        if (step10 > UINT32_MAX) throw "s of ten digits";
        step.sDigitsStep = static_cast<uint32_t>(step10);
    }
    return step;
}

// [field] for ordinary floats, [256 + field] for a field's power of two
// (fields 2 .. 254 only: below them the spacing does not change).
constexpr std::array<Step, 512> kSteps = [] {
    std::array<Step, 512> steps{};
    for (int field = 0; field < 255; ++field) {
        const int q = field == 0 ? -149 : field - 150;
        steps[field] = StepOf(4, q, field == 0);
        if (field >= 2) steps[256 + field] = StepOf(3, q, false);
    }
    return steps;
}();

// The whole part of a product with 10^-k's bits over 2^64, its lowest bit
// set when a fraction is left. The bits are rounded up by less than one and
// the other factor is below 2^30, so an exact whole number shows less than
// 2^30 in the low half.
inline unsigned __int128 Product(uint64_t a, uint64_t b) {
    return static_cast<unsigned __int128>(a) * b;
}

inline uint64_t RoundToOdd(unsigned __int128 product) {
    const uint64_t low = static_cast<uint64_t>(product);
    return static_cast<uint64_t>(product >> 64) | ((low >> 30) != 0 ? 1 : 0);
}

// a when `which`, else b, by arithmetic: the compiler would branch on a
// conditional expression.
inline uint64_t Select(bool which, uint64_t a, uint64_t b) {
    return b ^ ((a ^ b) & (uint64_t{0} - which));
}

constexpr uint32_t kPowersOfTenBelow1e9[10] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};

inline int DigitCount(uint32_t v) {  // v in [1, 10^9)
    const int guess = ((32 - std::countl_zero(v | 1)) * 1233) >> 12;
    return guess + (v >= kPowersOfTenBelow1e9[guess] ? 1 : 0);
}

struct Decimal {
    uint32_t digits;  // below 10^9
    int exponent;     // the value is digits * 10^exponent
    int count;        // of digits
};

Decimal ShortestOf(uint32_t field, uint32_t fraction) {
    const uint64_t c = field == 0 ? fraction : fraction | (1u << 23);
    const bool belowPowerOfTwo = fraction == 0 && field > 1;
    const Step step = kSteps[(belowPowerOfTwo ? 256 : 0) + field];
    const uint64_t scale = step.tenBits;
    const uint64_t middle = RoundToOdd(Product(scale, (c << 2) << step.h));
    const uint64_t lower =
        RoundToOdd(Product(scale, ((c << 2) - (belowPowerOfTwo ? 1 : 2)) << step.h));
    const uint64_t upper = RoundToOdd(Product(scale, ((c << 2) + 2) << step.h));
    // An odd c's interval is open: its ends round to the neighbours.
    const uint64_t open = c & 1;

    // Chosen without branches: which case applies is as good as random for
    // the processor, and a wrong guess costs more than working out all.
    // The interval holds at most one multiple of 10 and one of s and s + 1
    // at least.
    const uint64_t s = middle >> 2;
    const uint64_t below = s / 10 * 10;  // 0 when s < 10: never in the interval
    const bool belowIn = lower + open <= below << 2;
    const bool aboveIn = ((below + 10) << 2) + open <= upper;
    const bool sIn = lower + open <= s << 2;
    const bool tIn = ((s + 1) << 2) + open <= upper;
    // With both in, s + 1 when the float is past their midpoint 4s + 2, or
    // on it with s odd (a tie goes to the even one).
    const bool pastMidpoint = middle + (s & 1) > (s << 2) + 2;
    const uint64_t whole = s + ((sIn ? 0 : 1) | (tIn & pastMidpoint));
    const uint64_t digits = Select(belowIn | aboveIn, below + 10 * aboveIn, whole);
    // Counted on s while the choice is made: the choice has as many digits
    // or, carried over into a power of ten, one more.
    int countS;
    uint64_t nextPower;
    if (field != 0) {
        const bool more = s >= step.sDigitsStep;
        countS = step.sDigits + more;
        nextPower = Select(more, uint64_t{step.sDigitsStep} * 10, step.sDigitsStep);
    } else {
        countS = DigitCount(static_cast<uint32_t>(s));
        nextPower = kPowersOfTenBelow1e9[countS];
    }
    return {static_cast<uint32_t>(digits), step.k, countS + (digits >= nextPower ? 1 : 0)};
}

constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits as a fraction: v / 10^(count - 1) with 57 bits after the point
// (rounded up) gives the first digit as its whole part, and each multiple
// by 100 of what is left the next two. The rounding's error, below
// 10^count units of 2^-57, stays below the distance of every partial
// fraction to the next whole number for nine digits (10^17 < 2^57), so no
// digit comes out wrong and those after the last are zeros.
constexpr int kFractionBits = 57;
constexpr uint64_t kFractionMask = (uint64_t{1} << kFractionBits) - 1;
constexpr std::array<uint64_t, 10> kDigitFractions = [] {
    std::array<uint64_t, 10> table{};
    for (int count = 1; count <= 9; ++count)
        table[count] = (uint64_t{1} << kFractionBits) / kPowersOfTenBelow1e9[count - 1] + 1;
    return table;
}();

inline uint64_t PairAt(uint64_t digitsLeft) {
    uint16_t pair;
    std::memcpy(&pair, kPairs + 2 * (digitsLeft >> kFractionBits), 2);
    return pair;
}

inline void Store8(char* at, uint64_t bytes) { std::memcpy(at, &bytes, 8); }

// The `count` decimal digits of value, ending at `end`.
inline void WriteDigits(char* end, uint64_t value, int count) {
    while (count >= 2) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * (value % 100), 2);
        value /= 100;
        count -= 2;
    }
    if (count == 1) end[-1] = static_cast<char>('0' + value);
}

constexpr uint64_t kAsciiZeros = 0x3030303030303030;

}  // namespace

// Every piece is stored whole, some reaching past the text's end (within
// kFloatTextRoom), and never read back: loading bytes just stored in
// smaller pieces stalls the processor longer than the rest takes.
char* FloatText(char* at, float value) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t field = (bits >> 23) & 0xff;
    const uint32_t fraction = bits & 0x7fffff;
    *at = '-';
    char* const p = at + (bits >> 31);
    if (field == 0xff) {
        std::memcpy(p, fraction != 0 ? "nan" : "inf", 4);
        return p + 3;
    }
    if (field == 0 && fraction == 0) {
        *p = '0';
        return p + 1;
    }
    const Decimal d = ShortestOf(field, fraction);
    const int count = d.count;
    // Nine digits: the shortest ones, then zeros.
    // 100 is hidden from the optimizer: it would multiply by it with three
    // shifts and adds, where one multiplication is as fast and fewer
    // instructions.
    uint64_t hundred = 100;
    asm("" : "+r"(hundred));
    uint64_t digitsLeft = d.digits * kDigitFractions[count];
    const char head = static_cast<char>('0' + (digitsLeft >> kFractionBits));
    digitsLeft = (digitsLeft & kFractionMask) * hundred;
    uint64_t restText = PairAt(digitsLeft);
    digitsLeft = (digitsLeft & kFractionMask) * hundred;
    restText |= PairAt(digitsLeft) << 16;
    digitsLeft = (digitsLeft & kFractionMask) * hundred;
    restText |= PairAt(digitsLeft) << 32;
    digitsLeft = (digitsLeft & kFractionMask) * hundred;
    restText |= PairAt(digitsLeft) << 48;
    const uint64_t rest = restText ^ kAsciiZeros;
    // The digits without the zeros after them: those are rest's high zero
    // bytes (all 8 when rest is 0).
    const int n = 9 - static_cast<int>(static_cast<unsigned>(std::countl_zero(rest)) >> 3);
    const int point = d.exponent + count - 1;  // the first digit's power of ten
    const int scientificLength = n + (n > 1 ? 1 : 0) + 4;
    // Fixed: a whole number's point + 1 digits, else n digits, the point, and
    // a zero before it and after it for each power below 1.
    const int fixedLength =
        static_cast<int>(Select(point >= n - 1, static_cast<uint64_t>(point + 1),
                                static_cast<uint64_t>(n + 1 - std::min(point, 0))));
    if (fixedLength > scientificLength) {
        p[0] = head;
        p[1] = '.';
        Store8(p + 2, restText);
        char* const e = p + (n > 1 ? n + 1 : 1);
        const int magnitude = point < 0 ? -point : point;
        const char exponent[4] = {'e', point < 0 ? '-' : '+', kPairs[2 * magnitude],
                                  kPairs[2 * magnitude + 1]};
        std::memcpy(e, exponent, 4);
        return e + 4;
    }
    const int q = field == 0 ? -149 : static_cast<int>(field) - 150;
    if (point >= n - 1) {
        // A whole number: the float's own value, which has as many digits as
        // the shortest text and is nearest of all of them. Below 2^24 it is
        // the shortest digits themselves.
        if (q <= 0 && point < 9) {
            p[0] = head;
            Store8(p + 1, restText);
        } else {
            const uint64_t c = field == 0 ? fraction : fraction | (1u << 23);
            WriteDigits(p + fixedLength, q >= 0 ? c << q : c >> -q, fixedLength);
        }
    } else if (point >= 0) {
        // The point after digit `point` (at most the eighth of nine).
        const uint64_t first = static_cast<unsigned char>(head) | (restText << 8);
        const int kept = 8 * (point + 1);
        const uint64_t low = kept == 64 ? first : first & ((uint64_t{1} << kept) - 1);
        const uint64_t moved = kept == 64 ? 0 : (first & ~((uint64_t{1} << kept) - 1)) << 8;
        Store8(p, low | moved | (kept == 64 ? 0 : uint64_t{'.'} << kept));
        p[8] = point == 7 ? '.' : static_cast<char>(restText >> 48);
        p[9] = static_cast<char>(restText >> 56);
    } else {
        // At most four zeros after the point: a fifth makes scientific
        // notation shorter.
        Store8(p, 0x3030303030302e30);  // "0.000000"
        p[1 - point] = head;
        Store8(p + 2 - point, restText);
    }
    return p + fixedLength;
}

// A placement matrix is mostly small whole numbers (its zeros and ones),
// which are their own shortest text and need no digit search; and a turned
// copy's rotation holds each of its other numbers twice, once maybe
// negated, so a magnitude met before is copied from its first text, since a
// float's text is its magnitude's behind a sign.
char* FloatTexts(char* at, const float* values, size_t count, char separator) noexcept {
    constexpr size_t kRemembered = 16;
    uint32_t magnitudes[kRemembered];
    const char* texts[kRemembered];
    size_t lengths[kRemembered];
    size_t made = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) *at++ = separator;
        const float value = values[i];
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        const uint32_t magnitude = bits & 0x7FFFFFFFu, sign = bits >> 31;
        if (value > -10000.0f && value < 10000.0f) {
            const int whole = static_cast<int>(value);
            if (static_cast<float>(whole) == value) {
                *at = '-';
                at += whole == 0 ? sign : 0;  // -0 keeps its sign
                at = std::to_chars(at, at + 8, whole).ptr;
                continue;
            }
        }
        size_t j = 0;
        while (j < made && magnitudes[j] != magnitude) ++j;
        if (j < made) {
            *at = '-';
            at += sign;
            // A text is at most kFloatTextRoom bytes and lies earlier in the
            // same room: copied whole through a register, then cut.
            char text[kFloatTextRoom];
            std::memcpy(text, texts[j], kFloatTextRoom);
            std::memcpy(at, text, kFloatTextRoom);
            at += lengths[j];
            continue;
        }
        char* const from = at;
        at = FloatText(at, value);
        if (made < kRemembered) {
            magnitudes[made] = magnitude;
            texts[made] = from + sign;
            lengths[made++] = static_cast<size_t>(at - from) - sign;
        }
    }
    return at;
}

}  // namespace fernfall::writers
