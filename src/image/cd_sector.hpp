// Raw 2352-byte CD sectors as ECMA-130 lays them out: the sync pattern, the
// header and its mode, Mode 2's subheader and form, where the 2048 bytes of
// user data lie, and the EDC and the P and Q parity (ECC) that a sector
// whose user data changed needs anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quibrel::image {

inline constexpr std::size_t raw_sector = 2352;
inline constexpr std::size_t user_data = 2048;
inline constexpr std::uint8_t sync_pattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

enum class sector_kind { mode0, mode1, form1, form2, other, no_sync };

// What a sector is: its sync, its mode byte, and for Mode 2 the form bit of
// its first subheader. Its first 24 bytes tell.
inline constexpr std::size_t header_bytes = 24;
sector_kind kind_of_header(const std::byte* first_24_bytes) noexcept;
sector_kind kind_of(std::span<const std::uint8_t, raw_sector> s) noexcept;
// Where the 2048 bytes of user data begin: 16 for Modes 0 and 1, 24 for
// Mode 2 (Form 2's first 2048 bytes, so that addresses hold).
std::size_t user_data_at(sector_kind kind) noexcept;
// True when Mode 2's two subheader copies agree.
bool subheaders_agree(std::span<const std::uint8_t, raw_sector> s) noexcept;
const char* kind_name(sector_kind kind) noexcept;

// The EDC (ECMA-130's CRC-32, stored little-endian) of `bytes`.
std::uint32_t edc(std::span<const std::uint8_t> bytes) noexcept;
// True when the sector's stored EDC is the one its bytes give (Mode 1 and
// Form 1).
bool edc_matches(std::span<const std::uint8_t, raw_sector> s) noexcept;
// Writes the EDC and the P and Q parity of a Mode 1 or Mode 2 Form 1 sector
// from its other bytes (Mode 1's 8 bytes at 2068 are left as they are).
void seal(std::span<std::uint8_t, raw_sector> s) noexcept;

}  // namespace quibrel::image
