// A fast 64-bit hash of a byte sequence, the same however the bytes are cut
// into pieces. It tells whether a slot still holds what a run wrote; it is
// no defence against a deliberate collision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quibrel::platform {

class content_hash {
public:
    void add(std::span<const std::byte> bytes) noexcept {
        const std::byte* p = bytes.data();
        std::size_t n = bytes.size();
        length_ += n;
        while (n > 0 && pending_ != 0) {
            tail_[pending_++] = *p++;
            --n;
            if (pending_ == 8) {
                mix(load(tail_));
                pending_ = 0;
            }
        }
        for (; n >= 8; n -= 8, p += 8) mix(load(p));
        for (; n > 0; --n) tail_[pending_++] = *p++;
    }

    void add_zeros(std::uint64_t n) noexcept {
        static const std::byte zeros[4096] = {};
        while (n > 0) {
            std::size_t k = n < sizeof zeros ? static_cast<std::size_t>(n) : sizeof zeros;
            add({zeros, k});
            n -= k;
        }
    }

    std::uint64_t value() const noexcept {
        std::uint64_t h = state_;
        std::uint64_t last = 0;
        std::memcpy(&last, tail_, pending_);
        h = (h ^ last ^ length_) * 0x9E3779B97F4A7C15u;
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93u;
        return h ^ (h >> 29);
    }

private:
    static std::uint64_t load(const std::byte* p) noexcept {
        std::uint64_t w = 0;
        for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<std::uint8_t>(p[i]);
        return w;  // little-endian on every machine
    }
    void mix(std::uint64_t w) noexcept {
        state_ = ((state_ << 27) | (state_ >> 37)) ^ w;
        state_ *= 0x100000001B3u | 0x9E37000000000000u;
    }

    std::uint64_t state_ = 0xCBF29CE484222325u;
    std::uint64_t length_ = 0;
    std::byte tail_[8] = {};
    std::size_t pending_ = 0;
};

}  // namespace quibrel::platform
