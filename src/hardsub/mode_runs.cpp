#include "hardsub/mode_runs.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hardsub/mix.hpp"
#include "hardsub/rate.hpp"
#include "hardsub/rounds.hpp"
#include "hardsub/splice.hpp"

namespace quibrel::hardsub::engine {
namespace {

// The runs' shares of `extra` bytes over their ORIGINAL bytes, in
// proportion to those, each no more than the mux rate carries over the
// run's time and half the buffer that fills before it.
void set_shares(const movie& m, std::vector<planned_run>& runs, double extra, double ceiling) {
    std::uint64_t all_original = 0;
    for (const auto& r : runs) all_original += r.original_bytes;
    for (auto& r : runs) {
        const double seconds =
            static_cast<double>(r.shown_to - r.shown_from) * m.rate_den / m.rate_num;
        const double carried = ceiling * seconds / 8 + static_cast<double>(m.vbv_bits) / 16;
        r.share = run_share(r.original_bytes, all_original, extra, carried);
    }
}

// The rate controls of a run's next encodes: ORIGINAL's own quantisers
// first, then two steps a round, and after four quantiser encodes a bitrate
// bound that holds.
std::vector<rate_control> rates_of(const job& j, planned_run& r, double ceiling) {
    const request& req = j.req;
    const movie& m = j.m;
    const double frame = static_cast<double>(m.rate_den) / m.rate_num;
    std::vector<rate_control> rcs;
    if (r.report.encodes < r.bound_after && r.next_q <= r.most_code) {
        // ORIGINAL's own quantisers first, alone: at them a picture
        // costs about what it did, so most runs fit the room; then
        // two steps a round.
        const int encodes =
            r.report.encodes == 0 ? 1 : std::min(2, r.bound_after - r.report.encodes);
        for (unsigned q = r.next_q; q <= std::min(r.most_code, r.next_q + encodes - 1); ++q) {
            rate_control rc;
            rc.q = q;
            rc.i_factor = r.i_factor;
            rc.b_factor = r.b_factor;
            rcs.push_back(rc);
        }
        r.next_q += static_cast<unsigned>(encodes);
        return rcs;
    }
    // A bound that holds: the share over the run's time, less the
    // buffer's initial fill.
    const double seconds = static_cast<double>(r.shown_to - r.shown_from) * frame;
    std::uint64_t largest_i = 0;
    for (std::size_t g = r.first; g <= r.last; ++g)
        largest_i = std::max<std::uint64_t>(largest_i, first_of(m, g).end - first_of(m, g).at);
    const std::uint64_t init = bound_fill(largest_i, m.vbv_bits, r.share);
    const double rate = bound_rate(static_cast<double>(r.share), init, seconds, ceiling);
    if (rate < 16000)
        refuse(req.original, "no bitrate fits the re-encoded " +
                                 pictures_text(r.shown_from, r.shown_to) +
                                 " in their share: raise --max-size "
                                 "(quibrel-info's room), or use --whole");
    rate_control rc;
    rc.kind = rate_control::bound;
    rc.bits = static_cast<std::uint64_t>(rate);
    rc.bufsize = m.vbv_bits;
    rc.init = init;
    rcs.push_back(rc);
    return rcs;
}

struct pictures_count {
    std::uint64_t done = 0, total = 0;
};

// Every run encoded in rounds, one decode and burn a run each, until its
// GOPs fit its share: the runs whose takes mix within their shares are
// done; the rest are encoded again. Then what the runs leave of their
// shares goes to GOPs of any run.
void encode_all(const job& j, std::vector<planned_run>& runs, double ceiling,
                pictures_count& count) {
    const request& req = j.req;
    const movie& m = j.m;
    const ffmpeg_tool& ff = j.ff;
    const std::string& subs = j.subs;
    std::vector<std::size_t> pending;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        runs[k].bitrate_bound = false;
        if (!mix_takes(runs[k], j.folder)) pending.push_back(k);
    }
    while (!pending.empty()) {
        std::vector<order> orders;
        for (std::size_t k : pending) orders.push_back({k, rates_of(j, runs[k], ceiling)});
        const std::vector<std::vector<std::string>> encoded =
            encode_round(ff, m, runs, orders, req.original, subs, look_of(req));
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < orders.size(); ++i) {
            planned_run& r = runs[orders[i].run];
            for (std::size_t e = 0; e < encoded[i].size(); ++e) {
                ++r.report.encodes;
                // Spliced file to file: a run may be as long as the movie.
                const bool bound = orders[i].rcs[e].kind == rate_control::bound;
                take t;
                t.q = orders[i].rcs[e].q;
                t.file = bound ? run_file(j.folder, r)
                               : j.folder + "take-" + std::to_string(r.first) + "-" +
                                     std::to_string(t.q) + ".m2v";
                const std::uint64_t size = splice_file(m, layout_of(m, r), encoded[i][e], t.file,
                                                       req.original, false, false, &t.gop_at);
                std::error_code gone;
                std::filesystem::remove(path_of(encoded[i][e]), gone);
                if (bound) {
                    r.file = t.file;
                    r.bytes = size;
                    r.bitrate_bound = true;
                    continue;
                }
                r.takes.push_back(std::move(t));
            }
            if (!r.bitrate_bound) {
                if (mix_takes(r, j.folder))
                    count.done += r.shown_to - r.shown_from;
                else
                    next.push_back(orders[i].run);
            } else {
                count.done += r.shown_to - r.shown_from;
            }
        }
        // What the other runs leave of their shares may hold those
        // over their own as they are: then no run is encoded again.
        // (A run over its own is not mixed: its coarsest take counts.)
        if (!next.empty()) {
            std::int64_t left = room_left(runs);
            for (std::size_t k : next)
                left -= static_cast<std::int64_t>(runs[k].takes.back().gop_at.back()) -
                        static_cast<std::int64_t>(runs[k].share);
            if (left >= 0) {
                for (std::size_t k : next) {
                    runs[k].level.assign(runs[k].takes.back().gop_at.size() - 1,
                                         runs[k].takes.size() - 1);
                    assemble(runs[k], j.folder);
                    count.done += runs[k].shown_to - runs[k].shown_from;
                }
                next.clear();
            }
        }
        if (req.progress) req.progress(std::min(count.done, count.total), count.total);
        pending = std::move(next);
    }
    mix_across(runs, j.folder);
}

}  // namespace

bool variable_runs(const job& j, std::vector<planned_run>& runs, std::uint64_t base,
                   double ceiling) {
    const request& req = j.req;
    outcome& result = j.result;
    const movie& m = j.m;
    const std::string video = j.folder + "video.m2v";
    pictures_count count;
    for (const auto& r : runs) count.total += r.shown_to - r.shown_from;
    std::uint64_t all_original = 0;
    for (const auto& r : runs) all_original += r.original_bytes;
    // The room: the max size less ORIGINAL's own video muxed again in its
    // frame, shared by the runs in proportion to their ORIGINAL bytes, less
    // the pack and PES headers the extra bytes need.
    set_shares(m, runs, static_cast<double>(result.max_size) - static_cast<double>(base), ceiling);
    std::uint64_t all_shares = 0;
    for (const auto& r : runs) all_shares += r.share;
    if (static_cast<double>(all_shares) < 0.25 * static_cast<double>(all_original))
        refuse(req.original, "the max size (" + std::to_string(result.max_size) +
                                 " bytes) leaves the re-encoded GOPs less than a quarter of "
                                 "their original bytes: raise --max-size (quibrel-info's "
                                 "room), or use --whole");
    if (req.dry_run) {
        report_runs(result, runs, false);
        return true;
    }
    // Each round encodes the next two quantisers from ORIGINAL's median on,
    // and the run's bytes mix them GOP by GOP.
    for (auto& r : runs) r.next_q = r.median_q;
    encode_all(j, runs, ceiling, count);

    // The mux, and again with smaller shares while OUT is over the max.
    mux_within(
        j, video, 3, [&] { splice_into(m, runs, video); },
        [&](double excess) {
            for (auto& r : runs) {
                r.share = cut_share(r.bytes, excess, r.original_bytes, all_original);
                // Two more quantisers before the bound again.
                r.bound_after = r.report.encodes + 2;
            }
            encode_all(j, runs, ceiling, count);
        },
        ": raise --max-size (quibrel-info's room), or use --whole");
    report_runs(result, runs, true);
    return true;
}

}  // namespace quibrel::hardsub::engine
