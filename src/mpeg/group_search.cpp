/*
 * Searches byte buffers for MPEG codes in two ways. find_group compares whole 4-byte words, at
 * multiples of 4, against a code loaded as the machine stores it. find_start_code finds the first
 * 00 00 01 at any byte. Each has a portable loop and, where SSE2 is compiled in, a vector version
 * that scans blocks and hands the leftover tail to the portable loop from where it stopped, so
 * both versions give the same index.
 */
#include "mpeg/group_search.hpp"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QUIBREL_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace quibrel {

std::size_t find_group_portable(const std::byte* p, std::size_t n, std::uint32_t code) noexcept {
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, p + i, sizeof w);
        if (w == code) return i;
    }
    return n;
}

std::size_t find_start_code_portable(const std::uint8_t* p, std::size_t n) noexcept {
    // A start code puts a 0 or a 1 in every third byte: look at those only.
    std::size_t i = 2;
    while (i < n) {
        // A byte above 1 can't be any of a start code's three bytes, and a 1 without two zeros
        // before it ends no code, so in both cases the next byte worth testing is three on. A 0
        // may be a code's first or second byte, so only one step is taken. Example: for 00 00 01
        // BA, i = 2 finds the 1 with two zeros before it and returns 0.
        if (p[i] > 1) {
            i += 3;
        } else if (p[i] == 1) {
            if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
            i += 3;
        } else {
            ++i;
        }
    }
    return n;
}

#ifdef QUIBREL_HAVE_SSE2

std::size_t find_start_code(const std::uint8_t* p, std::size_t n) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    std::size_t i = 0;
    // Each of the 16 positions is tested for 00 at i, 00 at i+1 and 01 at i+2. The third load
    // reads up to p[i+17], hence the i + 18 bound; whatever is left goes to the portable loop.
    for (; i + 18 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
        const __m128i hit =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                          _mm_cmpeq_epi8(c, one));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            std::size_t lane = 0;
            // The lowest set bit of the mask is the earliest matching position.
            while ((mask & 1) == 0) {
                mask >>= 1;
                ++lane;
            }
            return i + lane;
        }
    }
    return i + find_start_code_portable(p + i, n - i);
}

std::size_t find_group(const std::byte* p, std::size_t n, std::uint32_t code) noexcept {
    const __m128i needle = _mm_set1_epi32(static_cast<int>(code));
    std::size_t i = 0;
    // 64 bytes a step: four compares folded into one test.
    for (; i + 64 <= n; i += 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p + i);
        __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(q), needle);
        __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(q + 1), needle);
        __m128i c = _mm_cmpeq_epi32(_mm_loadu_si128(q + 2), needle);
        __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(q + 3), needle);
        __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
        // A hit leaves i at the start of this 64-byte block, and the 16-byte loop below finds the
        // word.
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi32(v, needle));
        if (mask != 0) {
            std::size_t lane = 0;
            // A matching 32-bit lane sets four mask bits, so each step moves one word.
            while ((mask & 1) == 0) {
                mask >>= 4;
                lane += 4;
            }
            return i + lane;
        }
    }
    // Fewer than 16 bytes remain here. The portable loop gives n - i when nothing matches, so the
    // sum is n.
    std::size_t rest = find_group_portable(p + i, n - i, code);
    return i + rest;
}

#else

std::size_t find_group(const std::byte* p, std::size_t n, std::uint32_t code) noexcept {
    return find_group_portable(p, n, code);
}

std::size_t find_start_code(const std::uint8_t* p, std::size_t n) noexcept {
    return find_start_code_portable(p, n);
}

#endif

}  // namespace quibrel
