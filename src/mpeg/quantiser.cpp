/*
 * Maps a quantiser code to its scale under the linear or non-linear table, and a wanted scale back
 * to the smallest code reaching it.
 */
#include "mpeg/quantiser.hpp"

#include <algorithm>

namespace quibrel::mpeg {
namespace {

constexpr unsigned non_linear_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10, 12,
                                           14, 16, 18, 20, 22, 24, 28, 32, 36,  40, 44,
                                           48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

}  // namespace

unsigned quantiser_scale(unsigned code, bool non_linear) {
    code = std::clamp(code, 1u, 31u);
    return non_linear ? non_linear_scale[code] : 2 * code;
}

unsigned quantiser_code(unsigned scale, bool non_linear, unsigned most) {
    most = std::clamp(most, 1u, 31u);
    // Scale 50 gives code 23 (scale 52) non-linear, and code 25 linear.
    for (unsigned code = 1; code < most; ++code)
        if (quantiser_scale(code, non_linear) >= scale) return code;
    return most;
}

}  // namespace quibrel::mpeg
