/*
 * Chooses, GOP by GOP, which quantiser take of a re-encoded run supplies that GOP's bytes, and
 * writes the chosen bytes as the run's file. Takes are sorted by q ascending, so in `level` index
 * 0 is the finest take and the last index the coarsest. `mix_takes` fits one run to its share, and
 * `assemble` writes the file and records the coarsest and finest q used. Afterwards `mix_across`
 * spends the room that runs without a bitrate bound left unused, across all of them.
 */
#include "hardsub/mix.hpp"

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

namespace quibrel::hardsub::engine {

// The run's bytes from its quantiser takes, GOP by GOP (each is closed and
// starts with the sequence header block, so takes mix freely): every GOP
// from the coarsest take, then as many as fit its share moved one take
// finer at a time, the cheapest first. False if even the coarsest is over.

bool mix_takes(planned_run& r, const std::string& folder) {
    // A run that does not fit is left with no level, which room_left and mix_across then skip.
    r.level.clear();
    if (r.takes.empty()) return false;
    std::sort(r.takes.begin(), r.takes.end(),
              [](const take& a, const take& b) { return a.q < b.q; });
    // Every take's gop_at holds byte offsets, one more than the run's GOPs; its last entry is the
    // take's size.
    const std::size_t gops = r.takes.front().gop_at.size() - 1;
    auto size = [&](std::size_t t, std::size_t g) {
        return r.takes[t].gop_at[g + 1] - r.takes[t].gop_at[g];
    };
    const std::size_t coarsest = r.takes.size() - 1;
    std::vector<std::size_t> level(gops, coarsest);
    std::uint64_t total = r.takes.back().gop_at.back();
    if (total > r.share) return false;
    // Each pass takes only the GOPs that reached the coarser level, so a GOP that could not move
    // once is never tried finer. The cheapest steps go first. With share 1000, a total of 900 and
    // costs 50, 80 and 30, the order 30, 50, 80 gives 930, then 980, and 80 is skipped (1060 >
    // 1000).
    for (std::size_t t = coarsest; t-- > 0;) {
        std::vector<std::size_t> order;
        for (std::size_t g = 0; g < gops; ++g)
            if (level[g] == t + 1) order.push_back(g);
        auto cost = [&](std::size_t g) {
            // The cost is signed: a finer take that is smaller has a negative cost, which always
            // fits.
            return static_cast<std::int64_t>(size(t, g)) -
                   static_cast<std::int64_t>(size(t + 1, g));
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return cost(a) < cost(b); });
        for (std::size_t g : order) {
            const std::int64_t grown = static_cast<std::int64_t>(total) + cost(g);
            if (grown > static_cast<std::int64_t>(r.share)) continue;
            total = static_cast<std::uint64_t>(grown);
            level[g] = t;
        }
    }
    r.level = std::move(level);
    assemble(r, folder);
    return true;
}

void assemble(planned_run& r, const std::string& folder) {
    // These start at the opposite ends of quantiser_scale's range, so the first GOP sets both; a
    // run with no GOPs keeps 0 and 31.
    r.coarsest = 0;
    r.finest = 31;
    r.file = run_file(folder, r);
    file_writer out(r.file);
    // Each take's file is opened once, when a GOP first needs it, and is then reused for that
    // take's later GOPs.
    std::vector<platform::file> takes(r.takes.size());
    for (std::size_t g = 0; g < r.level.size(); ++g) {
        const take& t = r.takes[r.level[g]];
        platform::file& f = takes[r.level[g]];
        if (!f.is_open()) {
            std::error_code error;
            f = platform::file::open_for_reading(t.file, error);
            if (error) refuse(t.file, "cannot open it", error);
        }
        out.put(read_range(f, t.gop_at[g], t.gop_at[g + 1], t.file));
        r.coarsest = std::max(r.coarsest, t.q);
        r.finest = std::min(r.finest, t.q);
    }
    r.bytes = out.close();
}

std::int64_t room_left(const std::vector<planned_run>& runs) {
    // This counts only runs that were mixed and have no bitrate bound, the same runs mix_across
    // may move.
    std::int64_t left = 0;
    for (const auto& r : runs)
        if (!r.bitrate_bound && !r.level.empty())
            left += static_cast<std::int64_t>(r.share) - static_cast<std::int64_t>(r.bytes);
    return left;
}

void mix_across(std::vector<planned_run>& runs, const std::string& folder) {
    std::int64_t left = room_left(runs);
    struct step {
        std::size_t run, gop;
        std::int64_t cost;
    };
    std::vector<bool> changed(runs.size(), false);
    // The steps are listed before any move, so a GOP moves at most one level in a pass. Another
    // pass follows whenever one moved something, and the passes end because levels only go down to
    // 0.
    for (bool more = true; more;) {
        more = false;
        std::vector<step> steps;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const planned_run& r = runs[k];
            if (r.bitrate_bound) continue;
            for (std::size_t g = 0; g < r.level.size(); ++g) {
                const std::size_t t = r.level[g];
                if (t == 0) continue;
                const auto& finer = r.takes[t - 1].gop_at;
                const auto& now = r.takes[t].gop_at;
                steps.push_back({k, g,
                                 static_cast<std::int64_t>(finer[g + 1] - finer[g]) -
                                     static_cast<std::int64_t>(now[g + 1] - now[g])});
            }
        }
        std::stable_sort(steps.begin(), steps.end(),
                         [](const step& a, const step& b) { return a.cost < b.cost; });
        for (const step& st : steps) {
            if (st.cost > left) continue;
            left -= st.cost;
            --runs[st.run].level[st.gop];
            changed[st.run] = true;
            more = true;
        }
    }
    // Each changed run is written once, after all the moves.
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (changed[k]) assemble(runs[k], folder);
}

}  // namespace quibrel::hardsub::engine
