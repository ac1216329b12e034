// The byte stream a fuzz input is read from, and its writer for seeds.
//
// Reading past the end yields zero bytes, so every input, however short,
// decodes to one definite scene. The writer emits values in the encoding the
// reader takes them, so seeds written from real data decode to that data.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace fernfall::fuzz {

// Floats the generators reach with one selector byte; any other selector
// takes the next four bytes as raw bits.
inline constexpr float kSpecialFloats[] = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    0.5f,
    2.0f,
    0.36787944f,  // 1/e: the tint's neutral blend
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::denorm_min(),
    1e-40f,  // denormal
    FLT_MIN,
    FLT_MAX,
    -FLT_MAX,
    1e30f,
    1e-30f,
    0.999999f,
    1.000001f,
};
inline constexpr uint8_t kSpecialFloatCount = sizeof kSpecialFloats / sizeof kSpecialFloats[0];
inline constexpr uint8_t kRawFloat = 0xFF;

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}

    template <class T>
    T Take() noexcept {
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char& b : bytes) {
            if (offset_ < size_) b = data_[offset_++];
        }
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    // A value in [0, bound) from two bytes; bound must be positive.
    uint32_t Below(uint32_t bound) noexcept { return Take<uint16_t>() % bound; }
    // A value in [0, bound) from one byte, for small choices.
    uint32_t Pick(uint32_t bound) noexcept { return Take<uint8_t>() % bound; }
    bool Flag() noexcept { return (Take<uint8_t>() & 1u) != 0; }

    float Float() noexcept {
        const uint8_t selector = Take<uint8_t>();
        if (selector < kSpecialFloatCount) return kSpecialFloats[selector];
        if (selector == kRawFloat) return Take<float>();
        // The rest: small numbers with a fraction, the common case of real data.
        return static_cast<float>(static_cast<int8_t>(Take<uint8_t>())) / 16.0f;
    }
    float FiniteFloat() noexcept {
        const float value = Float();
        return std::isfinite(value) ? value : 1.0f;
    }

    bool Exhausted() const noexcept { return offset_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

class FuzzOutput {
public:
    template <class T>
    void Put(T value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof value);
        data_.insert(data_.end(), bytes, bytes + sizeof bytes);
    }
    // The inverse of FuzzInput::Below and Pick for values below the bound.
    void Below(uint32_t value) { Put(static_cast<uint16_t>(value)); }
    void Pick(uint32_t value) { Put(static_cast<uint8_t>(value)); }
    void Flag(bool value) { Put(static_cast<uint8_t>(value ? 1 : 0)); }
    void Float(float value) {
        Put(kRawFloat);
        Put(value);
    }

    const std::vector<uint8_t>& Bytes() const noexcept { return data_; }

private:
    std::vector<uint8_t> data_;
};

// What a driver reports: empty when the input ran clean, otherwise the
// first finding in words.
using Finding = std::string;

}  // namespace fernfall::fuzz
