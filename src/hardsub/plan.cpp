#include "hardsub/plan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mpeg/quantiser.hpp"

namespace quibrel::hardsub::engine {

std::vector<std::uint64_t> closed_gop_starts(const movie& m, std::size_t first, std::size_t last,
                                             std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> keys{from};
    for (std::size_t g = first; g <= last; ++g) {
        const std::uint64_t key = m.base[g] + leading_b(m, g);
        if (key != keys.back() && key < to) keys.push_back(key);
    }
    std::vector<std::uint64_t> starts;
    const std::uint64_t longest = std::max<std::uint64_t>(1, m.longest_gop);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::uint64_t start = keys[k];
        const std::uint64_t end = k + 1 < keys.size() ? keys[k + 1] : to;
        const std::uint64_t parts = (end - start + longest - 1) / longest;
        for (std::uint64_t p = 0; p < std::max<std::uint64_t>(1, parts); ++p)
            starts.push_back(start + (end - start) * p / std::max<std::uint64_t>(1, parts));
    }
    return starts;
}

std::vector<planned_run> plan_runs(const movie& m, const std::vector<bool>& touched) {
    const auto& gops = m.syntax.gops;
    std::vector<bool> gop_touched(gops.size(), false);
    for (std::size_t k = 0; k < m.syntax.pictures.size(); ++k)
        if (touched[m.display[k]]) gop_touched[m.syntax.pictures[k].gop] = true;
    std::vector<planned_run> runs;
    for (std::size_t g = 0; g < gops.size(); ++g) {
        if (!gop_touched[g]) continue;
        if (!runs.empty() && runs.back().last + 1 == g) {
            runs.back().last = g;
            continue;
        }
        planned_run r;
        r.first = r.last = g;
        runs.push_back(r);
    }
    for (auto& r : runs) {
        const std::size_t next = r.last + 1;
        r.borrows = next < gops.size() && !gops[next].closed && leading_b(m, next) > 0;
        r.shown_from = m.base[r.first];
        r.shown_to =
            next < gops.size() ? m.base[next] + (r.borrows ? leading_b(m, next) : 0) : m.pictures;
        r.gop_starts = closed_gop_starts(m, r.first, r.last, r.shown_from, r.shown_to);
        r.original_bytes = segment_start(m, r.last + 1) - segment_start(m, r.first);
        if (r.borrows) {
            const auto& g = gops[next];
            for (std::size_t k = g.first_picture; k < g.first_picture + g.pictures; ++k)
                if (m.syntax.pictures[k].temporal_reference < leading_b(m, next))
                    r.original_bytes += m.syntax.pictures[k].end - m.syntax.pictures[k].at;
        }
        // The ladder is in quantiser_scale, the value the decoder uses:
        // ORIGINAL's slices give their codes under their pictures' tables,
        // and the median scale of the run, and of each picture type's,
        // becomes the nearest code at least as coarse under the encoder's
        // table (ORIGINAL's own), capped where ffmpeg's encoder stops.
        const bool non_linear = first_of(m, r.first).q_scale_type;
        r.non_linear = non_linear;
        r.most_code = most_code(non_linear);
        std::vector<unsigned> q, of_type[4];
        for (std::size_t k = gops[r.first].first_picture;
             k < gops[r.last].first_picture + gops[r.last].pictures; ++k) {
            const auto& p = m.syntax.pictures[k];
            for (const std::uint8_t code : p.slice_q) {
                const unsigned scale = mpeg::quantiser_scale(code, p.q_scale_type);
                q.push_back(scale);
                if (p.type >= 1 && p.type <= 3) of_type[p.type].push_back(scale);
            }
        }
        const auto median_code = [&](std::vector<unsigned>& v) {
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2),
                             v.end());
            return mpeg::quantiser_code(v[v.size() / 2], non_linear, r.most_code);
        };
        if (!q.empty()) {
            r.median_q = median_code(q);
            // A picture quantised again as ORIGINAL quantised it loses next
            // to nothing, so each type starts at ORIGINAL's own quantiser.
            // The encoder scales its codes, so the ratios are of codes.
            if (!of_type[1].empty()) r.i_factor = median_code(of_type[1]) / double(r.median_q);
            if (!of_type[3].empty()) r.b_factor = median_code(of_type[3]) / double(r.median_q);
        }
    }
    return runs;
}

}  // namespace quibrel::hardsub::engine
