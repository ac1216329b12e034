// The host's value classes and global settings. Their storage is allocated
// and freed here, so an object the library keeps in its own frame still
// returns its memory to the host's heap.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "host/Host.h"
#include "standin/host/HostInternal.h"
#include "standin/host/StandinHost.h"

namespace {

std::atomic<int> gTicksPerFrame{fernfall::standin::kDefaultTicksPerFrame};
std::atomic<double> gMetresPerUnit{1.0};

// A fresh host-heap copy of `text` (null reads as empty); length in `length`.
MCHAR* CopyText(const MCHAR* text, size_t& length) {
    length = text != nullptr ? std::wcslen(text) : 0;
    MCHAR* copy = new MCHAR[length + 1];
    if (length != 0) std::memcpy(copy, text, length * sizeof(MCHAR));
    copy[length] = L'\0';
    return copy;
}

// Lengths of the host's display units in metres, by unit code.
constexpr double kUnitLengthMetres[] = {0.0254, 0.3048, 1609.344, 0.001, 0.01, 1.0, 1000.0};

// PCG32 (M. E. O'Neill, "PCG: A Family of Simple Fast Space-Efficient
// Statistically Good Algorithms for Random Number Generation", 2014): a
// 64-bit linear congruential state with a permuted 32-bit output.
constexpr uint64_t kPcgMultiplier = 6364136223846793005u;
constexpr uint64_t kPcgStream = 0xda3e39cb94b95bdbu;

using fernfall::standin::detail::TraceHostCall;

uint32_t PcgNext(uint64_t& state, uint64_t increment) noexcept {
    const uint64_t old = state;
    state = old * kPcgMultiplier + increment;
    const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const uint32_t rot = static_cast<uint32_t>(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Scripted draws for tests that need a stream they chose. Set only while no
// generator draws, so the plain array is never read during a write.
constexpr size_t kMaxScriptedDraws = 64;
float gScriptedDraws[kMaxScriptedDraws];
std::atomic<size_t> gScriptedDrawCount{0};

}  // namespace

namespace fernfall::standin::detail {

void ResetValueSettings() noexcept {
    gTicksPerFrame.store(kDefaultTicksPerFrame, std::memory_order_relaxed);
    gMetresPerUnit.store(1.0, std::memory_order_relaxed);
    gScriptedDrawCount.store(0, std::memory_order_relaxed);
}

}  // namespace fernfall::standin::detail

namespace fernfall::standin {

void SetTicksPerFrame(int ticks) noexcept {
    gTicksPerFrame.store(ticks, std::memory_order_relaxed);
}

void SetMasterScale(double metresPerUnit) noexcept {
    gMetresPerUnit.store(metresPerUnit, std::memory_order_relaxed);
}

bool ScriptRandomDraws(const float* draws, size_t count) noexcept {
    if (count > kMaxScriptedDraws || (count > 0 && draws == nullptr)) return false;
    std::copy(draws, draws + count, gScriptedDraws);
    gScriptedDrawCount.store(count, std::memory_order_release);
    return true;
}

}  // namespace fernfall::standin

int GetTicksPerFrame() {
    TraceHostCall("GetTicksPerFrame");
    return gTicksPerFrame.load(std::memory_order_relaxed);
}

// The master scale expressed in the unit asked for: system units are
// metresPerUnit metres long. An unknown unit code answers in metres.
double GetMasterScale(int unitType) {
    TraceHostCall("GetMasterScale");
    const double metres = gMetresPerUnit.load(std::memory_order_relaxed);
    if (unitType < 0 || unitType >= static_cast<int>(std::size(kUnitLengthMetres))) return metres;
    return metres / kUnitLengthMetres[unitType];
}

// --- WStr

WStr::WStr() noexcept : text_(nullptr), length_(0) {}

WStr::WStr(const MCHAR* text) : text_(CopyText(text, length_)) {}

WStr::WStr(const WStr& other) : text_(CopyText(other.text_, length_)) {}

WStr& WStr::operator=(const WStr& other) {
    if (this != &other) {
        size_t length = 0;
        MCHAR* copy = CopyText(other.text_, length);
        delete[] text_;
        text_ = copy;
        length_ = length;
    }
    return *this;
}

WStr::~WStr() {
    TraceHostCall("WStr::~WStr");
    delete[] text_;
}

const MCHAR* WStr::data() const noexcept {
    TraceHostCall("WStr::data");
    return text_ != nullptr ? text_ : L"";
}

size_t WStr::Length() const noexcept {
    TraceHostCall("WStr::Length");
    return length_;
}

// --- MaxSDK::Util::Path

namespace MaxSDK::Util {

Path::Path(const MCHAR* text) : text_(CopyText(text, length_)) {
    TraceHostCall("MaxSDK::Util::Path::Path");
}

Path::Path(const Path& other) : text_(CopyText(other.text_, length_)) {}

Path& Path::operator=(const Path& other) {
    if (this != &other) SetString(other.text_);
    return *this;
}

Path::~Path() {
    TraceHostCall("MaxSDK::Util::Path::~Path");
    delete[] text_;
}

WStr Path::GetString() const {
    TraceHostCall("MaxSDK::Util::Path::GetString");
    return WStr(text_);
}

void Path::SetString(const MCHAR* text) {
    // Copy first: `text` may point into this path's own storage.
    size_t length = 0;
    MCHAR* copy = CopyText(text, length);
    delete[] text_;
    text_ = copy;
    length_ = length;
}

}  // namespace MaxSDK::Util

// --- Interval, Box3, AColor

Interval::Interval(TimeValue start, TimeValue end) noexcept : start_(start), end_(end) {
    TraceHostCall("Interval::Interval");
}

Box3::Box3() noexcept : pmin{FLT_MAX, FLT_MAX, FLT_MAX}, pmax{-FLT_MAX, -FLT_MAX, -FLT_MAX} {
    TraceHostCall("Box3::Box3");
}

void AColor::ClampMax() noexcept {
    TraceHostCall("AColor::ClampMax");
    if (r > 1.0f) r = 1.0f;
    if (g > 1.0f) g = 1.0f;
    if (b > 1.0f) b = 1.0f;
    if (a > 1.0f) a = 1.0f;
}

// --- RandGenerator

RandGenerator::RandGenerator() noexcept : state_(0), increment_(0) {
    TraceHostCall("RandGenerator::RandGenerator");
    const fernfall::standin::detail::InsideHost inside;
    srand(0);
}

// The generator's reference seeding: one fixed stream, the seed added to the
// state between two steps, so every seed starts a well-mixed sequence.
void RandGenerator::srand(uint32_t seed) noexcept {
    TraceHostCall("RandGenerator::srand");
    state_ = 0;
    if (gScriptedDrawCount.load(std::memory_order_acquire) != 0) return;
    increment_ = (kPcgStream << 1u) | 1u;
    PcgNext(state_, increment_);
    state_ += seed;
    PcgNext(state_, increment_);
}

// The top 24 bits of a draw scaled by 2^-24: every value is exact in a
// float, 0 can come out and 1 cannot.
float RandGenerator::Rand01() noexcept {
    TraceHostCall("RandGenerator::Rand01");
    // Scripted: the state counts the draws since srand.
    if (const size_t scripted = gScriptedDrawCount.load(std::memory_order_acquire)) {
        return gScriptedDraws[state_++ % scripted];
    }
    return static_cast<float>(PcgNext(state_, increment_) >> 8u) * 0x1p-24f;
}
