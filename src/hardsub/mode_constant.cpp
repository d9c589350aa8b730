/*
 * Re-encodes each run of a constant-rate movie into exactly the bytes its pictures held in
 * ORIGINAL, then splices all the runs back and muxes OUT. plan_constant fixes each run's start,
 * fullness, room and first reserve once. constant_runs then encodes every pending run together in
 * each round, taking each run's rate control from constant_rate_of and judging the output with
 * constant_fits. A run that misses gets a larger reserve and waits for the next round, so the
 * reserve and attempt count in its constant_run carry over between rounds.
 */
#include "hardsub/mode_constant.hpp"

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

#include "hardsub/rate.hpp"
#include "hardsub/rounds.hpp"
#include "hardsub/splice.hpp"
#include "hardsub/vbv.hpp"

namespace quibrel::hardsub::engine {

// Returns the half-open range [from, to) of decoding indices. At the movie's last GOP it runs to
// the end of all pictures; otherwise it ends at the next GOP's first picture, or, when the run
// borrows, leading_b + 1 places past it. For example, a next GOP at picture 30 with 2 leading
// B-pictures gives an end of 33.
std::pair<std::size_t, std::size_t> run_places(const movie& m, const planned_run& r) {
    const auto& gops = m.syntax.gops;
    const std::size_t from = gops[r.first].first_picture;
    if (r.last + 1 >= gops.size()) return {from, m.syntax.pictures.size()};
    const std::size_t next = gops[r.last + 1].first_picture;
    return {from, r.borrows ? next + leading_b(m, r.last + 1) + 1 : next};
}

constant_run plan_constant(const job& j, const planned_run& r) {
    const movie& m = j.m;
    constant_run c;
    c.anchor = m.syntax.gops[r.first].first_picture;
    c.at = segment_start(m, r.first);
    c.fullness = fullness_at(m, r.first);
    // A run that carries the end code leaves 4 bytes of its original bytes for it, the length of
    // the sequence end code.
    c.room = r.original_bytes - (carries_end_code(m, r) ? 4 : 0);
    c.reserve = m.vbv_bits / 10;
    const auto [from, to] = run_places(m, r);
    c.from = from;
    // The I-picture after a run that took its GOP's leading B-pictures is
    // decoded later by as many frames, and its bytes stay where they were:
    // its vbv_delay follows from ORIGINAL's layout alone.
    if (r.borrows) {
        const std::int64_t moved = moved_delay(m, r);
        // The moved delay may stray beyond the range 0 to most_delay by up to the movie's
        // deviation either way before the run is refused.
        if (moved < -m.deviation || moved > most_delay(m) + m.deviation)
            refuse(j.req.original,
                   "the constant-rate run of " + pictures_text(r.shown_from, r.shown_to) +
                       " takes the leading B-pictures of GOP " + std::to_string(r.last + 1) +
                       ", whose I-picture, decoded " + std::to_string(leading_b(m, r.last + 1)) +
                       " frames later, would " + (moved < 0 ? "underflow" : "overflow") +
                       " the buffer (vbv_delay " + std::to_string(moved) + ", of 0 to " +
                       std::to_string(most_delay(m)) + ")" + use_whole);
    }
    return c;
}

rate_control constant_rate_of(const job& j, const planned_run& r, const constant_run& c) {
    const movie& m = j.m;
    // The control is built before the attempt count is checked, so the sixth failed encode is
    // refused even when a control exists. With a tenth of the buffer added per miss, the reserves
    // tried run from one to six tenths of the buffer.
    const auto held = constant_control(m.bit_rate, m.vbv_bits, c.fullness, c.reserve);
    if (c.attempts >= constant_attempts || !held)
        refuse(j.req.original, "no buffer reserve keeps the constant-rate run of " +
                                   pictures_text(r.shown_from, r.shown_to) + " within its " +
                                   std::to_string(c.room) + " bytes (the last encode: " + c.why +
                                   "): use --whole with a larger --max-size (quibrel-info's room)");
    return *held;
}

bool constant_fits(const job& j, planned_run& r, constant_run& c, bytes e) {
    bytes spliced = splice_run(j.m, r, std::move(e), j.req.original);
    // Too large an encode is rejected; its size becomes the reason quoted if the attempts run out.
    if (spliced.size() > c.room) {
        c.why = std::to_string(spliced.size()) + " bytes";
        return false;
    }
    spliced.resize(c.room, 0);
    // Its vbv_delays as they stand in OUT, where it starts at ORIGINAL's
    // offset and decoding place.
    const video_syntax v = mpeg::parse_video(spliced);
    set_delays(j.m, spliced, v, 0, v.pictures.size(), c.anchor, c.at, c.from);
    keep(r, spliced, j.folder);
    return true;
}

bool constant_runs(const job& j, std::vector<planned_run>& runs, std::uint64_t base) {
    const request& req = j.req;
    outcome& result = j.result;
    const movie& m = j.m;
    const ffmpeg_tool& ff = j.ff;
    const std::string& subs = j.subs;
    const std::string video = j.folder + "video.m2v";
    std::uint64_t to_encode = 0, encoded_pictures = 0;
    for (const auto& r : runs) to_encode += r.shown_to - r.shown_from;
    // Each run fills exactly the bytes its pictures held.
    check_constant_size(j, base);
    for (auto& r : runs) r.share = r.original_bytes;
    if (req.dry_run) {
        report_runs(result, runs, false);
        return true;
    }
    std::vector<constant_run> plans;
    for (const auto& r : runs) plans.push_back(plan_constant(j, r));
    // pending holds the indices of runs that have no fitting encode yet; each round keeps only
    // those that missed.
    std::vector<std::size_t> pending(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) pending[k] = k;
    while (!pending.empty()) {
        std::vector<order> orders;
        for (std::size_t k : pending)
            orders.push_back({k, {constant_rate_of(j, runs[k], plans[k])}});
        const std::vector<std::vector<std::string>> encoded =
            encode_round(ff, m, runs, orders, req.original, subs, look_of(req));
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < orders.size(); ++i) {
            const std::size_t k = orders[i].run;
            planned_run& r = runs[k];
            constant_run& c = plans[k];
            ++r.report.encodes;
            ++c.attempts;
            r.report.reserve = c.reserve;
            if (constant_fits(j, r, c, output_of(encoded[i].front()))) {
                encoded_pictures += r.shown_to - r.shown_from;
            } else {
                c.reserve += m.vbv_bits / 10;
                next.push_back(k);
            }
        }
        // A run's pictures count toward progress only once it fits, so a round in which every run
        // misses adds nothing.
        if (req.progress) req.progress(encoded_pictures, to_encode);
        pending = std::move(next);
    }
    const std::uint64_t spliced = splice_into(m, runs, video);
    // Each run fills exactly its original bytes, so the spliced video must come out at ORIGINAL's
    // size; any other size is refused before muxing.
    if (spliced != m.es_size)
        refuse(req.original, "the spliced video is " + std::to_string(spliced) +
                                 " bytes where ORIGINAL's is " + std::to_string(m.es_size));
    result.out_size = mux_in_folder(req, video, j.folder, result.warnings);
    move_into_place(req, j.folder);
    for (auto& r : runs) r.bitrate_bound = true;
    report_runs(result, runs, true);
    return true;
}

}  // namespace quibrel::hardsub::engine
