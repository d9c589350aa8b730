// Fuzz target for quibrel-hardsub's rate decisions: the max size's shares,
// bounds and cuts, from sizes and figures of any value (2^64 - 1, 0, a
// negative room, infinities, not-a-number). Every figure stays in range,
// with no conversion out of range, and keeps its bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_file.hpp"
#include "hardsub/rate.hpp"

using namespace quibrel::hardsub::engine;
using quibrel::fuzzing::check;

namespace {

// The input read as 64-bit words, each a size or the bits of a double;
// zeros past its end.
struct words {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    std::uint64_t size_word() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k, ++at) v = v << 8 | (at < size ? data[at] : 0);
        return v;
    }
    double figure() {
        const std::uint64_t v = size_word();
        double d;
        std::memcpy(&d, &v, sizeof d);
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    words w{data, size};
    const std::uint64_t own = w.size_word(), all = w.size_word(), bytes = w.size_word(),
                        vbv = w.size_word(), es = w.size_word(), max = w.size_word(),
                        base = w.size_word();
    const double extra = w.figure(), carried = w.figure(), seconds = w.figure(),
                 ceiling = w.figure(), excess = w.figure();

    check(whole_count(extra) <= most_bytes);
    if (extra >= 0 && extra < 0x1p63) check(static_cast<double>(whole_count(extra)) <= extra);
    check(times(own, all) <= most_bytes);
    if (own <= 0xffffffffu && all <= 0xffffffffu) check(times(own, all) == own * all);

    const std::uint64_t share = run_share(own, all, extra, carried);
    check(share <= most_bytes);
    if (carried >= 0) check(static_cast<double>(share) <= carried);

    const std::uint64_t fill = bound_fill(bytes, vbv, share);
    check(fill <= vbv);
    const double rate = bound_rate(share, fill, seconds, ceiling);
    if (!std::isnan(ceiling) && !std::isnan(rate)) check(rate <= ceiling);
    check(whole_count(rate) <= most_bytes);

    const double target = whole_target(es, max, base);
    check(std::isfinite(target));
    check(whole_count(target) <= most_bytes);

    const std::uint64_t cut = cut_share(bytes, excess, own, all);
    if (excess >= 0) check(cut <= bytes);
    const std::uint64_t lowered = lowered_rate(bytes, vbv, excess);
    if (excess >= 0) check(lowered <= bytes);

    if (const auto rc = constant_control(own, vbv, bytes, all)) {
        check(rc->bufsize <= vbv && rc->init <= bytes);
        check(rc->bufsize > 0 && rc->init > 0);
    }
    return 0;
}
