/*
 * Turns a planned run of an MPEG-1 or MPEG-2 movie into the arguments of an ffmpeg encode that
 * codes it again. layout_of makes the run's layout: its frame count, its key pictures counted from
 * the run's first shown picture, and whether it is coded as fields. encoder_args then renders the
 * layout, the movie's sequence, one picture's coding choices and a rate control as encoder
 * options, and the helpers here write them as text. field_coding reads shown_from and frames, so
 * both must be set before it runs, as layout_of does.
 */
#include "hardsub/encode_command.hpp"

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

#include "hardsub/touched.hpp"
#include "mpeg/system_layer.hpp"

namespace quibrel::hardsub::engine {

// The sequence holds the matrix in zigzag order, and mpeg::zigzag gives each entry's raster index;
// the matrix goes out comma-separated in raster order.
std::string matrix_text(const std::array<std::uint8_t, 64>& zigzagged) {
    std::array<unsigned, 64> raster{};
    for (std::size_t k = 0; k < 64; ++k) raster[mpeg::zigzag[k]] = zigzagged[k];
    std::string t;
    for (std::size_t k = 0; k < 64; ++k) {
        if (k > 0) t.push_back(',');
        t.append(std::to_string(raster[k]));
    }
    return t;
}

// Field coding only when the sequence is not progressive and no shown picture of the run is
// progressive; the field order is then that of the run's first picture. An empty run stays
// progressive.
void field_coding(const movie& m, layout& l) {
    if (m.sequence->progressive || l.frames == 0) return;
    for (std::uint64_t d = l.shown_from; d < l.shown_from + l.frames; ++d)
        if (m.shown[d].progressive) return;
    l.interlaced = true;
    l.top_first = m.shown[l.shown_from].top_first;
}

// A run of three or more keys with one step becomes a single term; any other key gets its own eq
// term. With keys 0, 12, 24, 36, 40: between(n,0,36)*not(mod(n-0,12)), then eq(n,40). The k + 2
// test needs three keys left before a run is tried.
std::string key_sum(const std::vector<std::uint64_t>& keys) {
    std::vector<std::string> terms;
    for (std::size_t k = 0; k < keys.size();) {
        std::size_t last = k;
        if (k + 2 < keys.size()) {
            const std::uint64_t step = keys[k + 1] - keys[k];
            while (last + 1 < keys.size() && keys[last + 1] - keys[last] == step) ++last;
            if (last - k >= 2) {
                const std::string from = std::to_string(keys[k]);
                terms.push_back("between(n," + from + "," + std::to_string(keys[last]) +
                                ")*not(mod(n-" + from + "," + std::to_string(step) + "))");
                k = last + 1;
                continue;
            }
        }
        terms.push_back("eq(n," + std::to_string(keys[k]) + ")");
        ++k;
    }
    return balanced_sum(terms, 0, terms.size());
}

// Rounds to thousandths and pads the fraction to three digits: 1.042 gives 1042, so "1." and
// "042".
std::string factor_text(double f) {
    const auto thousandths = static_cast<long long>(f * 1000 + 0.5);
    std::string t = std::to_string(thousandths / 1000) + ".";
    const std::string frac = std::to_string(thousandths % 1000);
    return t + std::string(3 - frac.size(), '0') + frac;
}

std::vector<std::string> encoder_args(const movie& m, const mpeg::syntax_picture& coding,
                                      const layout& l, const rate_control& rc,
                                      const std::string& into) {
    const auto& s = *m.sequence;
    const std::string codec = s.mpeg2 ? "mpeg2video" : "mpeg1video";
    std::vector<std::string> args{"-c:v", codec};
    // The codes the encoder may choose, under every rate control.
    const std::string most = std::to_string(most_code(s.mpeg2 && coding.q_scale_type));
    args.insert(args.end(), {"-qmax", most});
    switch (rc.kind) {
        case rate_control::quantiser:
            if (rc.i_factor == 1 && rc.b_factor == 1) {
                args.insert(args.end(), {"-q:v", std::to_string(rc.q)});
                break;
            }
            // A quantiser for each picture type: rate control held to one
            // Lagrange factor (118 a quantiser step), which it scales for I-
            // and B-pictures. The bitrate is then only nominal.
            args.insert(
                args.end(),
                {"-b:v", "1000000", "-qmin", "1", "-lmin", std::to_string(118 * rc.q), "-lmax",
                 std::to_string(118 * rc.q), "-i_qfactor", factor_text(rc.i_factor), "-i_qoffset",
                 "0", "-b_qfactor", factor_text(rc.b_factor), "-b_qoffset", "0"});
            break;
        case rate_control::bound:
            args.insert(
                args.end(),
                {"-b:v", std::to_string(rc.bits), "-maxrate", std::to_string(rc.bits), "-bufsize",
                 std::to_string(rc.bufsize), "-rc_init_occupancy", std::to_string(rc.init)});
            break;
        case rate_control::constant:
            args.insert(args.end(), {"-b:v", std::to_string(rc.bits), "-minrate",
                                     std::to_string(rc.bits), "-maxrate", std::to_string(rc.bits),
                                     "-bufsize", std::to_string(rc.bufsize), "-rc_init_occupancy",
                                     std::to_string(rc.init)});
            break;
    }
    const std::string keys = "expr:" + key_sum(l.keys);
    // The longest span from one key to the next, with the last key running to the run's end. With
    // keys 0, 15, 30 and 40 frames, the spans are 15, 15 and 10, so 15.
    std::uint64_t longest = 0;
    for (std::size_t k = 0; k < l.keys.size(); ++k) {
        const std::uint64_t end = k + 1 < l.keys.size() ? l.keys[k + 1] : l.frames;
        longest = std::max(longest, end - l.keys[k]);
    }
    std::string flags = l.closed ? "+cgop" : "-cgop";
    if (l.interlaced) flags += "+ildct+ilme";
    // The GOP size leaves room for the longest span plus a run of B-pictures. With a span of 15
    // and B-runs of 2, -g is 18. The high scene-cut threshold keeps ffmpeg from adding I-pictures
    // of its own, so only the forced keys start GOPs.
    args.insert(args.end(),
                {"-g", std::to_string(longest + m.longest_b_run + 1), "-bf",
                 std::to_string(s.low_delay ? 0 : m.longest_b_run), "-flags", flags,
                 "-sc_threshold", "1000000000", "-force_key_frames", keys, "-fps_mode",
                 "passthrough", "-r", std::to_string(m.rate_num) + "/" + std::to_string(m.rate_den),
                 "-pix_fmt", s.chroma_format == 2 ? "yuv422p" : "yuv420p"});
    if (s.intra_matrix) args.insert(args.end(), {"-intra_matrix", matrix_text(*s.intra_matrix)});
    if (s.inter_matrix) args.insert(args.end(), {"-inter_matrix", matrix_text(*s.inter_matrix)});
    if (s.mpeg2)
        args.insert(args.end(), {"-dc", std::to_string(8 + coding.intra_dc_precision), "-intra_vlc",
                                 coding.intra_vlc ? "1" : "0", "-non_linear_quant",
                                 coding.q_scale_type ? "1" : "0", "-alternate_scan",
                                 // ffmpeg's encoder codes every picture
                                 // as interlaced under the alternate scan
                                 // (the scan changes no coefficient).
                                 coding.alternate_scan && l.interlaced ? "1" : "0"});
    args.insert(args.end(), {"-f", codec, "-y", into});
    return args;
}

// The end is exclusive: from 10 to 20 reads "pictures 10 to 19".
std::string pictures_text(std::uint64_t from, std::uint64_t to) {
    return "pictures " + std::to_string(from) + " to " + std::to_string(to - 1);
}

// A fragment to append to a filter chain, so it begins with its comma; empty for a progressive
// layout.
std::string field_filter(const layout& l) {
    return l.interlaced ? (l.top_first ? ",setfield=tff" : ",setfield=bff") : "";
}

layout layout_of(const movie& m, const planned_run& r) {
    layout l;
    l.shown_from = r.shown_from;
    l.frames = r.shown_to - r.shown_from;
    // Keys count from the run's first shown picture: GOPs starting at 100 and 115 in a run from
    // 100 give keys 0 and 15.
    for (std::uint64_t g : r.gop_starts) l.keys.push_back(g - r.shown_from);
    field_coding(m, l);
    return l;
}

}  // namespace quibrel::hardsub::engine
