// Raw CD images made from cooked ones, for the tests: each 2048-byte sector
// becomes a 2352-byte Mode 1 or Mode 2 Form 1 sector with its sync, its BCD
// address, its subheader (Form 1) and its EDC and ECC.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>

#include "image/cd_sector.hpp"

namespace quibrel::testing {

enum class raw_mode { mode1, form1, form2 };

// How a test's name shows one.
inline void PrintTo(raw_mode m, std::ostream* os) {
    *os << (m == raw_mode::mode1 ? "Mode 1" : m == raw_mode::form1 ? "Mode 2 Form 1" : "Form 2");
}

inline std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// One raw sector at `lba` holding `user` (2048 bytes; Form 2 takes 2324,
// padded with zeros).
inline std::string raw_sector_of(std::string_view user, std::uint64_t lba, raw_mode mode) {
    std::string s(image::raw_sector, '\0');
    std::memcpy(s.data(), image::sync_pattern, sizeof image::sync_pattern);
    const std::uint64_t frames = lba + 150;
    s[12] = static_cast<char>(bcd(static_cast<unsigned>(frames / 75 / 60)));
    s[13] = static_cast<char>(bcd(static_cast<unsigned>(frames / 75 % 60)));
    s[14] = static_cast<char>(bcd(static_cast<unsigned>(frames % 75)));
    s[15] = mode == raw_mode::mode1 ? 1 : 2;
    const std::size_t at = mode == raw_mode::mode1 ? 16 : 24;
    if (mode != raw_mode::mode1) {
        const char sub[4] = {0, 0, mode == raw_mode::form2 ? '\x20' : '\x08', 0};
        std::memcpy(s.data() + 16, sub, 4);
        std::memcpy(s.data() + 20, sub, 4);
    }
    std::memcpy(s.data() + at, user.data(), std::min<std::size_t>(user.size(), 2048));
    if (mode != raw_mode::form2)
        image::seal(std::span<std::uint8_t, image::raw_sector>(
            reinterpret_cast<std::uint8_t*>(s.data()), image::raw_sector));
    return s;
}

// The raw image of a cooked one (its size a multiple of 2048).
inline std::string raw_image_of(const std::string& cooked, raw_mode mode) {
    std::string raw;
    raw.reserve(cooked.size() / 2048 * image::raw_sector);
    for (std::size_t at = 0; at + 2048 <= cooked.size(); at += 2048)
        raw += raw_sector_of(std::string_view(cooked).substr(at, 2048), at / 2048, mode);
    return raw;
}

// The user data of a raw image's sectors, as a cooked image.
inline std::string cooked_of(const std::string& raw) {
    std::string cooked;
    for (std::size_t at = 0; at + image::raw_sector <= raw.size(); at += image::raw_sector)
        cooked += raw.substr(at + (raw[at + 15] == 1 ? 16 : 24), 2048);
    return cooked;
}

}  // namespace quibrel::testing
