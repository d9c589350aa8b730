#include "hardsub/mode_whole.hpp"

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

#include "hardsub/encode_command.hpp"
#include "hardsub/rate.hpp"
#include "hardsub/splice.hpp"
#include "hardsub/touched.hpp"
#include "hardsub/vbv.hpp"

namespace quibrel::hardsub::engine {

bool whole_movie(const job& j) {
    const movie& m = j.m;
    outcome& result = j.result;
    layout l;
    l.frames = m.pictures;
    for (std::size_t g = 0; g < m.syntax.gops.size(); ++g)
        l.keys.push_back(m.display[m.syntax.gops[g].first_picture]);
    l.closed = m.all_closed;
    field_coding(m, l);
    result.reencoded_gops = m.syntax.gops.size();
    result.reencoded_pictures = m.pictures;
    planned_run all;
    all.first = 0;
    all.last = m.syntax.gops.size() - 1;
    all.shown_to = m.pictures;
    all.original_bytes = m.es_size;

    mux::outcome facts;
    const std::uint64_t base =
        mux_size(j.req, j.req.original, j.req.out + ".check", true, nullptr, &facts);
    const double ceiling = video_ceiling(m, facts);
    const double seconds = static_cast<double>(m.pictures) * m.rate_den / m.rate_num;
    rate_control rc;
    const std::uint64_t reserve = m.vbv_bits / 10;
    if (m.constant_rate) {
        check_constant_size(j, base);
        all.share = all.original_bytes;
    } else {
        const double target = whole_target(m.es_size, result.max_size, base);
        if (target < 0.25 * static_cast<double>(m.es_size))
            refuse(j.req.original, "the max size (" + std::to_string(result.max_size) +
                                       " bytes) leaves the video less than a quarter of its "
                                       "bytes: raise --max-size (quibrel-info's room)");
        all.share = whole_count(target);
        // A bitrate bound, as a run's last encodes have: an average alone
        // is not held over a short movie. The buffer starts full.
        rc.kind = rate_control::bound;
        rc.bufsize = m.vbv_bits;
        rc.init = std::min(m.vbv_bits, times(4, all.share));
        // The buffer holds no more at the first picture's decoding than the
        // mux can bring before it, at most one picture before it is shown.
        const double lead = facts.video_lead - static_cast<double>(m.rate_den) / m.rate_num;
        if (lead > 0) rc.init = std::min(rc.init, whole_count(lead * ceiling));
        rc.bits = whole_count(std::max(16000.0, bound_rate(target, rc.init, seconds, ceiling)));
    }
    if (j.req.dry_run) {
        all.median_q = 0;
        std::vector<planned_run> one{all};
        report_runs(result, one, false);
        return true;
    }
    const std::string input = absolute_name(j.req.original);
    const std::string video = j.folder + "video.m2v";
    const auto& coding = m.syntax.pictures.front();
    if (m.constant_rate) {
        const auto held = constant_control(m.bit_rate, m.vbv_bits, fullness_at(m, 0), reserve);
        if (!held)
            refuse(j.req.original,
                   "no buffer reserve keeps every vbv_delay of the re-encoded movie in the "
                   "buffer's range");
        rc = *held;
        all.report.reserve = reserve;
    }
    const auto make = [&] {
        for (;;) {
            // Burnt at ORIGINAL's times, then counted a frame apart: the
            // encoder takes the pictures as coded, whatever fields they
            // repeat.
            const std::string filters = subtitles_filter(j.subs, look_of(j.req)) +
                                        ",setpts=N/FRAME_RATE/TB" + field_filter(l);
            std::vector<std::string> args{"-i",  input, "-map", "0:v:0",
                                          "-an", "-sn", "-vf",  filters};
            const auto more = encoder_args(m, coding, l, rc, "whole.m2v");
            args.insert(args.end(), more.begin(), more.end());
            j.ff.run(args, "decoding, burning and encoding the whole movie", {"whole.m2v"},
                     {m.pictures, std::uint64_t{m.sequence->width} * m.sequence->height, 1});
            ++all.report.encodes;
            all.bytes =
                splice_file(m, l, j.folder + "whole.m2v", video, j.req.original, m.constant_rate);
            // ffmpeg chooses where B-pictures go: a P-picture where
            // ORIGINAL shows the next GOP's leading B-picture makes a GOP
            // longer than ORIGINAL's longest (past the disc format's
            // limit). The movie is then encoded again in closed GOPs that
            // keep within it.
            if (l.closed) return;
            std::size_t longest = 0;
            for (const auto& g : parse_file(video).gops) longest = std::max(longest, g.pictures);
            if (longest <= m.longest_gop) return;
            l.closed = true;
            l.keys = closed_gop_starts(m, 0, m.syntax.gops.size() - 1, 0, m.pictures);
        }
    };
    // The video's own bytes over its budget: the sound stays as it is. A
    // constant-rate movie keeps its rate, and is not made again.
    mux_within(
        j, video, m.constant_rate ? 0 : 3, make,
        [&](double over) { rc.bits = lowered_rate(rc.bits, all.bytes, over / pack_payload); },
        ": raise --max-size (quibrel-info's room)");
    all.bitrate_bound = true;
    std::vector<planned_run> one{std::move(all)};
    report_runs(result, one, true);
    return true;
}

}  // namespace quibrel::hardsub::engine
