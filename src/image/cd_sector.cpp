#include "image/cd_sector.hpp"

#include <array>
#include <cstring>

namespace quibrel::image {
namespace {

// The EDC's polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), taken
// least significant bit first, as eight tables: one byte at a time, and
// eight at once.
using edc_tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr edc_tables edc_table = [] {
    edc_tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v >> 1) ^ ((v & 1) ? 0xD8018001u : 0);
        t[0][i] = v;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}();

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1: multiplying by x, and the inverse
// of multiplying by (x + 1).
struct gf_tables {
    std::array<std::uint8_t, 256> times_x{};
    std::array<std::uint8_t, 256> over_x_plus_1{};
};
constexpr gf_tables gf = [] {
    gf_tables g{};
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned twice = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
        g.times_x[i] = static_cast<std::uint8_t>(twice);
        g.over_x_plus_1[i ^ twice] = static_cast<std::uint8_t>(i);
    }
    return g;
}();

// Eight bytes each multiplied by x in that field.
std::uint64_t times_x8(std::uint64_t v) noexcept {
    const std::uint64_t high = v & 0x8080808080808080u;
    return ((v & 0x7F7F7F7F7F7F7F7Fu) << 1) ^ ((high >> 7) * 0x1D);
}

// One set of parity over the 2340 bytes from the header on (1170 words, as
// two planes of bytes): `vectors` codewords of `length` bytes each, the
// k-th starting at byte (k / 2) * `start_step` + k % 2 and going on by
// `step` bytes (modulo the vectors' whole), two parity bytes each: the
// first at `out` + k, the second at `out` + vectors + k. All codewords go
// on together, eight bytes at a time: the m-th bytes of every codeword are
// gathered into one row.
void parity(const std::uint8_t* data, std::size_t vectors, std::size_t length,
            std::size_t start_step, std::size_t step, std::uint8_t* out) noexcept {
    constexpr std::size_t most = 88;  // 86 codewords, rounded up to whole words
    const std::size_t whole = vectors * length;
    const std::size_t words = (vectors + 7) / 8;
    std::uint64_t a[most / 8] = {}, b[most / 8] = {};
    std::uint8_t row[most] = {};
    for (std::size_t m = 0, first = 0; m < length; ++m) {
        if (start_step == 2 && step == vectors) {
            std::memcpy(row, data + first, vectors);  // the codewords' bytes lie side by side
        } else {
            for (std::size_t j = 0, at = first; j < vectors / 2; ++j) {
                row[2 * j] = data[at];
                row[2 * j + 1] = data[at + 1];
                at += start_step;
                if (at >= whole) at -= whole;
            }
        }
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t r;
            std::memcpy(&r, row + 8 * w, 8);
            a[w] = times_x8(a[w] ^ r);
            b[w] ^= r;
        }
        first += step;
        if (first >= whole) first -= whole;
    }
    std::uint8_t as[most], bs[most];
    std::memcpy(as, a, sizeof a);
    std::memcpy(bs, b, sizeof b);
    for (std::size_t k = 0; k < vectors; ++k) {
        const std::uint8_t p = gf.over_x_plus_1[gf.times_x[as[k]] ^ bs[k]];
        out[k] = p;
        out[k + vectors] = static_cast<std::uint8_t>(p ^ bs[k]);
    }
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

sector_kind kind_of_header(const std::byte* first_24_bytes) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(first_24_bytes);
    if (std::memcmp(s, sync_pattern, sizeof sync_pattern) != 0) return sector_kind::no_sync;
    switch (s[15]) {
        case 0:
            return sector_kind::mode0;
        case 1:
            return sector_kind::mode1;
        case 2:
            return (s[18] & 0x20) ? sector_kind::form2 : sector_kind::form1;
        default:
            return sector_kind::other;
    }
}

sector_kind kind_of(std::span<const std::uint8_t, raw_sector> s) noexcept {
    return kind_of_header(reinterpret_cast<const std::byte*>(s.data()));
}

std::size_t user_data_at(sector_kind kind) noexcept {
    return kind == sector_kind::form1 || kind == sector_kind::form2 ? 24 : 16;
}

bool subheaders_agree(std::span<const std::uint8_t, raw_sector> s) noexcept {
    return std::memcmp(s.data() + 16, s.data() + 20, 4) == 0;
}

const char* kind_name(sector_kind kind) noexcept {
    switch (kind) {
        case sector_kind::mode0:
            return "Mode 0";
        case sector_kind::mode1:
            return "Mode 1";
        case sector_kind::form1:
            return "Mode 2 Form 1";
        case sector_kind::form2:
            return "Mode 2 Form 2";
        case sector_kind::other:
            return "of an unknown mode";
        case sector_kind::no_sync:
            break;
    }
    return "without sync";
}

std::uint32_t edc(std::span<const std::uint8_t> bytes) noexcept {
    const auto& t = edc_table;
    std::uint32_t v = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        v ^= load_le32(p);
        const std::uint32_t high = load_le32(p + 4);
        v = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][v >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
            t[0][high >> 24];
    }
    for (; n > 0; --n) v = (v >> 8) ^ t[0][(v ^ *p++) & 0xFF];
    return v;
}

bool edc_matches(std::span<const std::uint8_t, raw_sector> s) noexcept {
    const sector_kind k = kind_of(s);
    if (k == sector_kind::mode1) return edc(s.first(2064)) == load_le32(s.data() + 2064);
    if (k == sector_kind::form1) return edc(s.subspan(16, 2056)) == load_le32(s.data() + 2072);
    return true;
}

void seal(std::span<std::uint8_t, raw_sector> s) noexcept {
    const sector_kind k = kind_of(s);
    if (k == sector_kind::mode1) {
        store_le32(s.data() + 2064, edc(s.first(2064)));
        parity(s.data() + 12, 86, 24, 2, 86, s.data() + 2076);
        parity(s.data() + 12, 52, 43, 86, 88, s.data() + 2248);
        return;
    }
    if (k == sector_kind::form1) {
        store_le32(s.data() + 2072, edc(s.subspan(16, 2056)));
        // The parity takes the header as zeros.
        std::uint8_t header[4];
        std::memcpy(header, s.data() + 12, 4);
        std::memset(s.data() + 12, 0, 4);
        parity(s.data() + 12, 86, 24, 2, 86, s.data() + 2076);
        parity(s.data() + 12, 52, 43, 86, 88, s.data() + 2248);
        std::memcpy(s.data() + 12, header, 4);
    }
}

}  // namespace quibrel::image
