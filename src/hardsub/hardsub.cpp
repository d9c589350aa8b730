#include "hardsub/hardsub.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "mpeg/program_stream.hpp"
#include "mpeg/system_layer.hpp"
#include "mpeg/video_syntax.hpp"
#include "muxing/muxer.hpp"
#include "platform/child.hpp"
#include "platform/copy.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"

namespace quibrel::hardsub {
namespace {

using mpeg::video_syntax;
using bytes = std::vector<std::uint8_t>;

struct refused {
    problem p;
};
[[noreturn]] void refuse(std::string subject, std::string what, std::error_code cause = {}) {
    throw refused{{std::move(subject), std::move(what), cause}};
}
void check_interrupt(const std::string& subject) {
    if (platform::interrupted())
        refuse(subject, "interrupted", std::make_error_code(std::errc::interrupted));
}

// Names are UTF-8 inside; the file system library takes them as such.
std::filesystem::path path_of(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
std::string text_of(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// ffmpeg runs in the temporary folder: a name given by the user is made
// absolute first.
std::string absolute_name(const std::string& name) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path_of(name), error);
    return error ? name : text_of(whole);
}

bytes read_whole(const std::string& name, std::uint64_t limit) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    std::optional<std::uint64_t> size = f.is_directory() ? std::nullopt : f.size();
    if (!size) refuse(name, "cannot read it as a file of known size");
    if (*size > limit) refuse(name, "is too large (" + std::to_string(*size) + " bytes)");
    bytes b(static_cast<std::size_t>(*size));
    if ((error = f.read_exactly_at(0, std::as_writable_bytes(std::span(b)))))
        refuse(name, "cannot read it", error);
    return b;
}

void write_whole(const std::string& name, std::span<const std::uint8_t> b) {
    std::error_code error;
    platform::file f = platform::file::create_over_leftover(name, error);
    if (error) refuse(name, "cannot create it", error);
    if ((error = f.write_all_at(0, std::as_bytes(b))) || (error = f.close()))
        refuse(name, "cannot write it", error);
}

// The first video stream of a program stream, as one elementary stream.
bytes video_of(const std::string& name) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    const std::optional<std::uint64_t> size = f.is_directory() ? std::nullopt : f.size();
    if (!size) refuse(name, "cannot read it as a file of known size");
    mpeg::pack_reader reader(f, *size);
    mpeg::pack p;
    std::optional<std::uint8_t> id;
    bytes es;
    bool any = false;
    while (reader.next(p, error)) {
        check_interrupt(name);
        any = true;
        for (const mpeg::packet_view& v : p.packets) {
            if (!mpeg::is_video_id(v.id) || (id && v.id != *id)) continue;
            id = v.id;
            const std::span<const std::uint8_t> packet(p.bytes.data() + v.at, v.length);
            const auto h = mpeg::parse_pes_header(packet);
            if (!h) refuse(name, "holds a broken video packet");
            es.insert(es.end(), packet.begin() + static_cast<std::ptrdiff_t>(h->payload_at),
                      packet.end());
        }
    }
    if (error) refuse(name, "cannot read it", error);
    if (!any) refuse(name, "is not an MPEG program stream: it does not begin with a pack header");
    if (!reader.problem().empty())
        refuse(name, "is not a whole program stream: " + reader.problem());
    if (es.empty()) refuse(name, "holds no video stream");
    return es;
}

// ---- ffmpeg ----

struct ffmpeg_tool {
    std::string program;
    std::string folder;  // where it runs: the temporary folder
    std::function<void()> on_each;

    platform::child_result run(std::vector<std::string> args, const std::string& what,
                               bool must_succeed = true) const {
        check_interrupt(what);
        args.insert(args.begin(), {"-nostdin", "-hide_banner", "-v", "error"});
        platform::child_request r{program, args, folder};
        std::error_code error;
        platform::child_result result = platform::run_child(r, error);
        check_interrupt(what);
        if (error) refuse(program, "cannot start it", error);
        if (must_succeed && !result.ok()) {
            std::string tail = result.errors;
            while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
            // Its last lines.
            std::size_t cut = tail.size();
            for (int lines = 0; lines < 4 && cut != std::string::npos && cut > 0; ++lines)
                cut = tail.rfind('\n', cut - 1);
            if (cut != std::string::npos && cut < tail.size()) tail = tail.substr(cut + 1);
            refuse(program, what + " failed (" +
                                (result.status ? "status " + std::to_string(*result.status)
                                               : std::string("ended by a signal")) +
                                "): " + (tail.empty() ? std::string("it said nothing") : tail) +
                                ". The command: " + platform::command_text(r));
        }
        return result;
    }
};

std::string find_ffmpeg(const request& req) {
    if (req.ffmpeg) {
        auto found = platform::find_program(*req.ffmpeg);
        if (!found)
            refuse(*req.ffmpeg, "is no program that can be run: name ffmpeg's own with --ffmpeg");
        // It runs in the temporary folder: a name with a folder is made
        // absolute.
        return platform::directory_part(*found).empty() ? *found : absolute_name(*found);
    }
#ifdef _WIN32
    // Beside quibrel-hardsub.exe first, then PATH; never the current folder.
    if (auto beside = platform::find_program(platform::own_folder() + "ffmpeg.exe")) return *beside;
#endif
    if (auto found = platform::find_program("ffmpeg")) return *found;
    refuse("ffmpeg",
           "is not found on PATH: install it (Debian: apt-get install ffmpeg; Windows: "
           "put ffmpeg.exe beside quibrel-hardsub.exe), or name it with --ffmpeg");
}

void check_ffmpeg(const ffmpeg_tool& ff) {
    platform::child_request r{ff.program, {"-hide_banner", "-version"}, ff.folder};
    std::error_code error;
    platform::child_result v = platform::run_child(r, error);
    check_interrupt(ff.program);
    if (error || !v.ok()) refuse(ff.program, "does not run as ffmpeg (-version failed)", error);
    // "ffmpeg version 5.1.9-0+deb12u1 ...": 5.1 or later.
    const std::string first = v.output.substr(0, v.output.find('\n'));
    const std::string key = "ffmpeg version ";
    if (first.rfind(key, 0) != 0) refuse(ff.program, "is not ffmpeg: it says " + first);
    std::string version = first.substr(key.size(), first.find(' ', key.size()) - key.size());
    if (!version.empty() && version[0] == 'n') version.erase(0, 1);
    unsigned major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) >= 1 &&
        (major < 5 || (major == 5 && minor < 1)))
        refuse(ff.program, "is ffmpeg " + version +
                               "; quibrel-hardsub needs 5.1 or later, built with libass. Install "
                               "a newer one, or name it with --ffmpeg");
    platform::child_request f{ff.program, {"-hide_banner", "-filters"}, ff.folder};
    platform::child_result filters = platform::run_child(f, error);
    check_interrupt(ff.program);
    if (error || !filters.ok() || filters.output.find(" subtitles ") == std::string::npos)
        refuse(ff.program, "is ffmpeg " + version +
                               " built without libass (it has no subtitles filter): install one "
                               "built with it, or name it with --ffmpeg");
}

// ---- the movie ----

struct movie {
    bytes es;
    video_syntax syntax;
    const mpeg::syntax_sequence* sequence = nullptr;  // the first
    unsigned rate_num = 0, rate_den = 0, nominal_fps = 0;
    std::vector<std::uint64_t> base;     // per GOP: the display index of its first shown picture
    std::vector<std::uint64_t> display;  // per picture
    std::uint64_t pictures = 0;
    std::size_t longest_gop = 0;
    unsigned longest_b_run = 0;
    std::int64_t time_code_offset = 0;  // GOP time code frames less the display index
};

std::size_t segment_start(const movie& m, std::size_t g) {
    if (g == 0) return 0;
    if (g >= m.syntax.gops.size()) return m.es.size();
    const auto& gop = m.syntax.gops[g];
    return gop.sequence ? m.syntax.sequences[*gop.sequence].at : gop.at;
}

// The I-picture of a GOP: its first picture in decoding order.
const mpeg::syntax_picture& first_of(const movie& m, std::size_t g) {
    return m.syntax.pictures[m.syntax.gops[g].first_picture];
}

// How many of a GOP's pictures are shown before its I-picture (an open
// GOP's leading B-pictures).
unsigned leading_b(const movie& m, std::size_t g) { return first_of(m, g).temporal_reference; }

movie read_movie(const std::string& name) {
    movie m;
    m.es = video_of(name);
    m.syntax = mpeg::parse_video(m.es);
    const video_syntax& v = m.syntax;
    if (v.sequences.empty() || v.pictures.empty())
        refuse(name, "its video holds no sequence header and pictures");
    m.sequence = &v.sequences.front();
    const auto& s = *m.sequence;
    unsigned num = 0, den = 0;
    mpeg::frame_rate_of(s.rate_code, num, den);
    if (num == 0) refuse(name, "its video has an unknown frame rate");
    m.rate_num = num * (s.rate_ext_n + 1);
    m.rate_den = den * (s.rate_ext_d + 1);
    m.nominal_fps = (m.rate_num + m.rate_den - 1) / m.rate_den;
    if (!s.progressive)
        refuse(name,
               "is interlaced (progressive_sequence 0): not yet. quibrel-hardsub takes "
               "progressive movies; re-encode the whole movie by other means");
    if (v.gops.empty() || v.gops.front().first_picture != 0)
        refuse(name,
               "its video has no GOP headers before its pictures: quibrel-hardsub splices "
               "at GOP headers");
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        if (p.structure != 3)
            refuse(name, "has field pictures (picture " + std::to_string(k) +
                             "): quibrel-hardsub re-encodes frame pictures only");
        if (p.repeat_first_field)
            refuse(name, "uses repeat_first_field (picture " + std::to_string(k) +
                             "): quibrel-hardsub re-encodes frame pictures only");
        if (p.vbv_delay != 0xFFFF)
            refuse(name, "is a constant-rate movie (vbv_delay " + std::to_string(p.vbv_delay) +
                             " at picture " + std::to_string(k) +
                             "): not yet. quibrel-hardsub takes variable-rate movies (every "
                             "vbv_delay 0xFFFF)");
        if (p.type < 1 || p.type > 3)
            refuse(name, "picture " + std::to_string(k) + " is of an unknown coding type");
    }
    std::uint64_t base = 0;
    for (std::size_t g = 0; g < v.gops.size(); ++g) {
        const auto& gop = v.gops[g];
        std::vector<bool> seen(gop.pictures, false);
        for (std::size_t k = gop.first_picture; k < gop.first_picture + gop.pictures; ++k) {
            const unsigned tr = v.pictures[k].temporal_reference;
            if (tr >= gop.pictures || seen[tr])
                refuse(name, "GOP " + std::to_string(g) +
                                 " has temporal references that are not 0 to " +
                                 std::to_string(gop.pictures - 1) + " once each");
            seen[tr] = true;
        }
        if (first_of(m, g).type != 1)
            refuse(name, "GOP " + std::to_string(g) + " does not begin with an I-picture");
        m.base.push_back(base);
        base += gop.pictures;
        m.longest_gop = std::max(m.longest_gop, gop.pictures);
    }
    m.pictures = base;
    m.display.resize(v.pictures.size());
    unsigned run = 0;
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        m.display[k] = m.base[p.gop] + p.temporal_reference;
        run = p.type == 3 ? run + 1 : 0;
        m.longest_b_run = std::max(m.longest_b_run, run);
    }
    const auto& g0 = v.gops.front();
    m.time_code_offset =
        static_cast<std::int64_t>(mpeg::frames_of({g0.hours, g0.minutes, g0.seconds, g0.frames},
                                                  m.nominal_fps, g0.drop_frame)) -
        static_cast<std::int64_t>(m.base[0]);
    return m;
}

// ---- the touched pictures ----

std::string subtitles_filter(const std::string& subs, const std::optional<std::string>& fonts) {
    std::string f = "subtitles=f=" + subs;
    if (fonts) f += ":fontsdir=" + filter_value(*fonts);
    return f;
}

// framemd5's hashes, one a frame, in order.
std::vector<std::string> frame_hashes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string h = line.substr(comma + 1);
        while (!h.empty() && (h.front() == ' ')) h.erase(0, 1);
        while (!h.empty() && (h.back() == '\r' || h.back() == ' ')) h.pop_back();
        out.push_back(h);
    }
    return out;
}

// The display indices where the subtitles, rendered alone over a plain
// black and a plain white picture of the movie's size, change it.
std::vector<bool> touched_pictures(const ffmpeg_tool& ff, const movie& m, const std::string& subs,
                                   const std::optional<std::string>& fonts) {
    std::vector<bool> touched(m.pictures, false);
    const std::string size =
        std::to_string(m.sequence->width) + "x" + std::to_string(m.sequence->height);
    const std::string rate = std::to_string(m.rate_num) + "/" + std::to_string(m.rate_den);
    for (const char* colour : {"black", "white"}) {
        const std::string source = std::string("color=c=") + colour + ":s=" + size + ":r=" + rate;
        const auto plain = frame_hashes(ff.run({"-f", "lavfi", "-i", source, "-frames:v", "1",
                                                "-vf", "format=yuv420p", "-f", "framemd5", "-"},
                                               "rendering a plain picture")
                                            .output);
        const auto drawn = frame_hashes(
            ff.run({"-f", "lavfi", "-i", source, "-frames:v", std::to_string(m.pictures), "-vf",
                    "format=yuv420p," + subtitles_filter(subs, fonts), "-f", "framemd5", "-"},
                   "rendering the subtitles alone")
                .output);
        if (plain.size() != 1 || drawn.size() != m.pictures)
            refuse(ff.program, "rendered " + std::to_string(drawn.size()) +
                                   " pictures of the subtitles, where the movie has " +
                                   std::to_string(m.pictures));
        for (std::uint64_t k = 0; k < m.pictures; ++k)
            if (drawn[k] != plain[0]) touched[k] = true;
    }
    return touched;
}

// ---- the plan ----

struct planned_run {
    std::size_t first = 0, last = 0;  // ORIGINAL's GOPs, inclusive
    bool borrows = false;             // the next GOP is open: its leading B-pictures come in
    std::uint64_t shown_from = 0, shown_to = 0;  // display indices [from, to)
    std::vector<std::uint64_t> gop_starts;       // display indices where new GOPs start
    std::uint64_t original_bytes = 0;
    std::uint64_t share = 0;
    unsigned quantiser = 2;
    bytes encoded;  // the spliced bytes of the run, sequence headers included
    run_report report;
    bool bitrate_bound = false;
    bool seeked = true;  // its burn started at a seek
};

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
        for (std::size_t g = r.first; g <= r.last; ++g) {
            const std::uint64_t start = m.base[g];
            const std::uint64_t end = g == r.last ? r.shown_to : m.base[g + 1];
            r.gop_starts.push_back(start);
            // Borrowed pictures that make a GOP longer than ORIGINAL's
            // longest split it in two.
            if (end - start > m.longest_gop) r.gop_starts.push_back(start + (end - start) / 2);
        }
        r.original_bytes = segment_start(m, r.last + 1) - segment_start(m, r.first);
        if (r.borrows) {
            const auto& g = gops[next];
            for (std::size_t k = g.first_picture; k < g.first_picture + g.pictures; ++k)
                if (m.syntax.pictures[k].temporal_reference < leading_b(m, next))
                    r.original_bytes += m.syntax.pictures[k].end - m.syntax.pictures[k].at;
        }
        // The median quantiser_scale_code of ORIGINAL's slices in the run.
        std::vector<std::uint8_t> q;
        for (std::size_t k = gops[r.first].first_picture;
             k < gops[r.last].first_picture + gops[r.last].pictures; ++k)
            q.insert(q.end(), m.syntax.pictures[k].slice_q.begin(),
                     m.syntax.pictures[k].slice_q.end());
        if (!q.empty()) {
            std::nth_element(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() / 2),
                             q.end());
            r.quantiser = std::clamp<unsigned>(q[q.size() / 2], 1, 31);
        }
    }
    return runs;
}

// ---- encoding a run ----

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

struct encoder_values {
    std::string codec;
    std::vector<std::string> args;  // ORIGINAL's coding values
};

encoder_values coding_values(const movie& m, const planned_run& r) {
    encoder_values e;
    const auto& s = *m.sequence;
    e.codec = s.mpeg2 ? "mpeg2video" : "mpeg1video";
    const auto& p = m.syntax.pictures[m.syntax.gops[r.first].first_picture];
    if (s.intra_matrix)
        e.args.insert(e.args.end(), {"-intra_matrix", matrix_text(*s.intra_matrix)});
    if (s.inter_matrix)
        e.args.insert(e.args.end(), {"-inter_matrix", matrix_text(*s.inter_matrix)});
    if (s.mpeg2) {
        e.args.insert(e.args.end(),
                      {"-dc", std::to_string(8 + p.intra_dc_precision), "-intra_vlc",
                       p.intra_vlc ? "1" : "0", "-non_linear_quant", p.q_scale_type ? "1" : "0",
                       "-alternate_scan", p.alternate_scan ? "1" : "0"});
    }
    return e;
}

// Decodes the run from the GOP before it, burns the subtitles at ORIGINAL's
// own times and keeps the pictures of the run losslessly (FFV1 in NUT).
void burn(const ffmpeg_tool& ff, const movie& m, const planned_run& r, const std::string& original,
          const std::string& subs, const std::optional<std::string>& fonts, const std::string& into,
          bool seek) {
    const double frame = static_cast<double>(m.rate_den) / m.rate_num;
    std::vector<std::string> args;
    const std::uint64_t from = r.first > 0 ? m.base[r.first - 1] : 0;
    if (seek && from > 1)
        args.insert(args.end(), {"-ss", std::to_string(static_cast<double>(from - 1) * frame)});
    char trim[160];
    std::snprintf(trim, sizeof trim, "trim=start=%.6f:end=%.6f,setpts=PTS-STARTPTS",
                  (static_cast<double>(r.shown_from) - 0.5) * frame,
                  (static_cast<double>(r.shown_to) - 0.5) * frame);
    const std::string input = absolute_name(original);
    args.insert(args.end(), {"-copyts", "-start_at_zero", "-i", input, "-map", "0:v:0", "-an",
                             "-sn", "-vf", subtitles_filter(subs, fonts) + "," + trim, "-fps_mode",
                             "passthrough", "-c:v", "ffv1", "-f", "nut", "-y", into});
    ff.run(args, "decoding and burning pictures " + std::to_string(r.shown_from) + " to " +
                     std::to_string(r.shown_to - 1));
}

// The bound a run is encoded under after its constant-quantiser encodes:
// the rate, and the VBV's initial fill in bits.
struct bitrate_bound {
    std::uint64_t bits = 0, init = 0;
};

// Encodes the burnt pictures as closed GOPs with I-pictures where planned.
bytes encode(const ffmpeg_tool& ff, const movie& m, const planned_run& r, const std::string& burnt,
             const std::string& into, std::optional<bitrate_bound> bound) {
    const encoder_values e = coding_values(m, r);
    std::string keys = "expr:";
    std::size_t longest = 0;
    for (std::size_t k = 0; k < r.gop_starts.size(); ++k) {
        if (k > 0) keys.push_back('+');
        keys.append("eq(n,").append(std::to_string(r.gop_starts[k] - r.shown_from)).append(")");
        const std::uint64_t end = k + 1 < r.gop_starts.size() ? r.gop_starts[k + 1] : r.shown_to;
        longest = std::max<std::size_t>(longest, end - r.gop_starts[k]);
    }
    std::vector<std::string> args{"-i", burnt, "-c:v", e.codec};
    if (bound) {
        const std::uint64_t vbv_bits = std::uint64_t{m.sequence->vbv_size} * 16384;
        args.insert(args.end(), {"-b:v", std::to_string(bound->bits), "-maxrate",
                                 std::to_string(bound->bits), "-bufsize", std::to_string(vbv_bits),
                                 "-rc_init_occupancy", std::to_string(bound->init)});
    } else {
        args.insert(args.end(), {"-q:v", std::to_string(r.quantiser)});
    }
    args.insert(
        args.end(),
        {"-g", std::to_string(longest + m.longest_b_run + 1), "-bf",
         std::to_string(m.sequence->low_delay ? 0 : m.longest_b_run), "-flags", "+cgop",
         "-sc_threshold", "1000000000", "-force_key_frames", keys, "-fps_mode", "passthrough", "-r",
         std::to_string(m.rate_num) + "/" + std::to_string(m.rate_den), "-pix_fmt", "yuv420p"});
    args.insert(args.end(), e.args.begin(), e.args.end());
    args.insert(args.end(), {"-f", e.codec, "-y", into});
    ff.run(args, "encoding pictures " + std::to_string(r.shown_from) + " to " +
                     std::to_string(r.shown_to - 1));
    return read_whole(ff.folder + into, std::uint64_t{1} << 32);
}

// The sequence header block in force at ORIGINAL's GOP `g`: its own, or the
// last one before it.
std::span<const std::uint8_t> sequence_block(const movie& m, std::size_t g) {
    for (std::size_t k = g + 1; k-- > 0;) {
        const auto& gop = m.syntax.gops[k];
        if (gop.sequence) {
            const auto& s = m.syntax.sequences[*gop.sequence];
            return {m.es.data() + s.at, s.length};
        }
    }
    const auto& s = m.syntax.sequences.front();
    return {m.es.data() + s.at, s.length};
}

// The ORIGINAL GOP whose shown pictures hold display index `d`.
std::size_t gop_showing(const movie& m, std::uint64_t d) {
    std::size_t g = 0;
    while (g + 1 < m.base.size() && m.base[g + 1] <= d) ++g;
    return g;
}

void put_time_code(const movie& m, std::span<std::uint8_t> es, std::size_t at,
                   std::uint64_t shown_first, bool drop_frame) {
    const std::int64_t frames = static_cast<std::int64_t>(shown_first) + m.time_code_offset;
    const mpeg::time_code t = mpeg::time_code_of(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames)), m.nominal_fps, drop_frame);
    mpeg::set_gop_header(es, at, drop_frame, t.hours, t.minutes, t.seconds, t.frames, true, false);
}

// The run's encoded pictures as OUT's video holds them: ORIGINAL's sequence
// header block before every GOP, ffmpeg's own left out; each GOP's time code
// and closed_gop by the rules; every vbv_delay 0xFFFF.
bytes splice_run(const movie& m, const planned_run& r, bytes encoded, const std::string& name) {
    const video_syntax v = mpeg::parse_video(encoded);
    const auto& s = *m.sequence;
    if (v.sequences.empty() || v.sequences.front().width != s.width ||
        v.sequences.front().height != s.height || v.sequences.front().rate_code != s.rate_code ||
        v.sequences.front().mpeg2 != s.mpeg2 ||
        (s.mpeg2 && (v.sequences.front().chroma_format != s.chroma_format ||
                     v.sequences.front().progressive != s.progressive)) ||
        v.sequences.front().intra_matrix != s.intra_matrix ||
        v.sequences.front().inter_matrix != s.inter_matrix)
        refuse(name,
               "ffmpeg's encoder output has other decoding values than ORIGINAL's (size, "
               "frame rate, MPEG version, chroma, progressive or quantiser matrices)");
    if (v.gops.size() != r.gop_starts.size() || v.pictures.size() != r.shown_to - r.shown_from)
        refuse(name, "ffmpeg's encoder made " + std::to_string(v.gops.size()) + " GOPs of " +
                         std::to_string(v.pictures.size()) + " pictures where " +
                         std::to_string(r.gop_starts.size()) + " GOPs of " +
                         std::to_string(r.shown_to - r.shown_from) + " were planned");
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        const std::uint64_t end = k + 1 < r.gop_starts.size() ? r.gop_starts[k + 1] : r.shown_to;
        if (v.gops[k].pictures != end - r.gop_starts[k])
            refuse(name, "ffmpeg's encoder did not put I-pictures where planned (GOP " +
                             std::to_string(k) + " of the run holds " +
                             std::to_string(v.gops[k].pictures) + " pictures, not " +
                             std::to_string(end - r.gop_starts[k]) + ")");
    }
    for (const auto& p : v.pictures)
        mpeg::set_picture_header(encoded, p.at, p.temporal_reference, 0xFFFF);
    const bool drop_frame = m.syntax.gops.front().drop_frame;
    bytes out;
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        const std::size_t from = v.gops[k].at;
        std::size_t to = k + 1 < v.gops.size()
                             ? (v.gops[k + 1].sequence ? v.sequences[*v.gops[k + 1].sequence].at
                                                       : v.gops[k + 1].at)
                             : encoded.size();
        for (std::size_t e : v.sequence_ends)
            if (e >= from && e < to) to = e;  // ffmpeg's end code is left out
        put_time_code(m, encoded, from, r.gop_starts[k], drop_frame);
        const auto block = sequence_block(m, gop_showing(m, r.gop_starts[k]));
        out.insert(out.end(), block.begin(), block.end());
        out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(from),
                   encoded.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

// ORIGINAL's GOP `g` after a run that took its leading B-pictures: it
// starts with its I-picture, is closed, and its temporal references drop by
// the pictures taken.
bytes closed_after_run(const movie& m, std::size_t g) {
    const std::size_t from = segment_start(m, g), to = segment_start(m, g + 1);
    bytes seg(m.es.begin() + static_cast<std::ptrdiff_t>(from),
              m.es.begin() + static_cast<std::ptrdiff_t>(to));
    const auto& gop = m.syntax.gops[g];
    const unsigned taken = leading_b(m, g);
    put_time_code(m, seg, gop.at - from, m.base[g] + taken, gop.drop_frame);
    std::vector<std::pair<std::size_t, std::size_t>> cut;  // leading B-pictures, relative
    for (std::size_t k = gop.first_picture; k < gop.first_picture + gop.pictures; ++k) {
        const auto& p = m.syntax.pictures[k];
        if (p.temporal_reference < taken)
            cut.emplace_back(p.at - from, p.end - from);
        else
            mpeg::set_picture_header(seg, p.at - from, p.temporal_reference - taken, p.vbv_delay);
    }
    for (auto it = cut.rbegin(); it != cut.rend(); ++it)
        seg.erase(seg.begin() + static_cast<std::ptrdiff_t>(it->first),
                  seg.begin() + static_cast<std::ptrdiff_t>(it->second));
    return seg;
}

bytes splice(const movie& m, const std::vector<planned_run>& runs) {
    bytes out;
    std::size_t g = 0;
    std::size_t next_run = 0;
    bool after_borrowing = false;
    while (g < m.syntax.gops.size()) {
        if (next_run < runs.size() && runs[next_run].first == g) {
            const planned_run& r = runs[next_run++];
            out.insert(out.end(), r.encoded.begin(), r.encoded.end());
            // A sequence end code closing ORIGINAL's last GOP of the run
            // stays; one inside the run is not carried over.
            const std::size_t to = segment_start(m, r.last + 1);
            for (std::size_t e : m.syntax.sequence_ends)
                if (e + 4 == to) {
                    const std::uint8_t end[4] = {0, 0, 1, 0xB7};
                    out.insert(out.end(), end, end + 4);
                }
            after_borrowing = r.borrows;
            g = r.last + 1;
            continue;
        }
        if (after_borrowing) {
            const bytes seg = closed_after_run(m, g);
            out.insert(out.end(), seg.begin(), seg.end());
        } else {
            out.insert(out.end(), m.es.begin() + static_cast<std::ptrdiff_t>(segment_start(m, g)),
                       m.es.begin() + static_cast<std::ptrdiff_t>(segment_start(m, g + 1)));
        }
        after_borrowing = false;
        ++g;
    }
    return out;
}

// ---- the temporary folder ----

class temporary_folder {
public:
    explicit temporary_folder(const std::string& out) {
        const std::string target = platform::final_name(out);
        const std::string dir = platform::directory_part(target);
        path_ = dir + "." + target.substr(dir.size()) + ".quibrel-hardsub.tmp";
        std::error_code error;
        std::filesystem::remove_all(path_of(path_), error);
        if (!std::filesystem::create_directory(path_of(path_), error))
            refuse(out, "cannot make a folder beside it (" + path_ + ")", error);
        path_ += "/";
    }
    ~temporary_folder() {
        std::error_code error;
        std::filesystem::remove_all(path_of(path_), error);
    }
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::uint64_t mux_size(const request& req, const std::string& newvideo, const std::string& out,
                       bool dry_run, std::vector<std::string>* warnings) {
    mux::request m;
    m.original = req.original;
    m.newvideo = newvideo;
    m.out = out;
    m.dry_run = dry_run;
    mux::outcome o;
    mux::problem p;
    if (!mux::mux(m, o, p)) {
        check_interrupt(req.out);
        refuse(p.subject, p.what, p.cause);
    }
    if (warnings != nullptr)
        for (const auto& w : o.warnings)
            if (w.find(" larger than ") == std::string::npos &&
                w.find(" more than ") == std::string::npos)
                warnings->push_back(w);
    return o.out_size;
}

// ORIGINAL as it is, to OUT: copied by the platform's copy, never held whole.
void copy_file(platform::file& from, std::uint64_t size, const std::string& from_name,
               const std::string& to_final) {
    const std::string dir = platform::directory_part(to_final);
    const std::string temporary = dir + "." + to_final.substr(dir.size()) + ".quibrel-hardsub.part";
    std::error_code error;
    platform::file f = platform::file::create_over_leftover(temporary, error);
    if (error) refuse(to_final, "cannot create a file beside it", error);
    platform::partial_output out(std::move(f), temporary);
    bool reading_failed = false;
    if ((error = platform::copy_bytes(from, 0, out.handle(), 0, size, &reading_failed))) {
        check_interrupt(to_final);
        if (reading_failed) refuse(from_name, "cannot read it", error);
        refuse(to_final, "cannot write it", error);
    }
    bool renamed = false;
    if ((error = out.commit_as(to_final, renamed))) refuse(to_final, "cannot write it", error);
}

}  // namespace

bool hardsub(const request& req, outcome& result, problem& failure) {
    try {
        // The inputs, and OUT never one of them.
        const bytes subtitles_text = read_whole(req.subtitles, std::uint64_t{64} << 20);
        if (auto why = check_subtitles(req.subtitles,
                                       std::string(subtitles_text.begin(), subtitles_text.end())))
            refuse(req.subtitles, *why);
        std::error_code error;
        platform::file original = platform::file::open_stored(req.original, error);
        if (error) refuse(req.original, "cannot open it", error);
        const std::optional<std::uint64_t> original_size =
            original.is_directory() ? std::nullopt : original.size();
        if (!original_size) refuse(req.original, "cannot read it as a file of known size");
        if (auto out_id = platform::identity_of(req.out)) {
            if (out_id == platform::identity_of(req.original))
                refuse(req.out, "is " + req.original + " itself");
            if (out_id == platform::identity_of(req.subtitles))
                refuse(req.out, "is " + req.subtitles + " itself");
            if (platform::kind_of(req.out) != platform::file_kind::regular)
                refuse(req.out, "is not a regular file");
        }
        result.max_size = req.max_size ? *req.max_size : *original_size;

        const movie m = read_movie(req.original);
        result.pictures = m.pictures;
        result.gops = m.syntax.gops.size();

        ffmpeg_tool ff;
        ff.program = find_ffmpeg(req);
        temporary_folder work(req.out);
        ff.folder = work.path();
        check_ffmpeg(ff);
        // The subtitles under a plain name, in the folder ffmpeg runs in.
        std::string extension = req.subtitles.substr(req.subtitles.rfind('.'));
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string subs = "subs" + extension;
        write_whole(work.path() + subs, subtitles_text);

        // ffmpeg must see the pictures the headers give: the burn counts on it.
        const std::size_t seen = frame_hashes(ff.run({"-i", absolute_name(req.original), "-map",
                                                      "0:v:0", "-c", "copy", "-f", "framemd5", "-"},
                                                     "counting the pictures of " + req.original)
                                                  .output)
                                     .size();
        if (seen != m.pictures)
            refuse(req.original, "ffmpeg reads " + std::to_string(seen) +
                                     " pictures in its video, where its headers give " +
                                     std::to_string(m.pictures) +
                                     ": the burn could not be put in its place");
        // A file without one event draws nothing (and the renderer refuses
        // an empty one).
        const std::string text(subtitles_text.begin(), subtitles_text.end());
        const bool events =
            text.find("-->") != std::string::npos || text.find("Dialogue:") != std::string::npos;
        const std::vector<bool> touched = events ? touched_pictures(ff, m, subs, req.fonts_dir)
                                                 : std::vector<bool>(m.pictures, false);
        result.touched_pictures =
            static_cast<std::uint64_t>(std::count(touched.begin(), touched.end(), true));
        std::vector<planned_run> runs = plan_runs(m, touched);
        for (const auto& r : runs) {
            result.reencoded_gops += r.last - r.first + 1;
            result.reencoded_pictures += r.shown_to - r.shown_from;
        }
        result.kept_gops = result.gops - result.reencoded_gops;

        if (runs.empty()) {
            result.unchanged = true;
            result.out_size = *original_size;
            result.warnings.push_back(req.subtitles +
                                      ": warning: it draws nothing in the movie: OUT is " +
                                      req.original + " as it is");
            if (!req.dry_run)
                copy_file(original, *original_size, req.original, platform::final_name(req.out));
            return true;
        }

        // The room: the max size less ORIGINAL's own video muxed again in its
        // frame, shared by the runs in proportion to their ORIGINAL bytes,
        // less the pack and PES headers the extra bytes need.
        const std::uint64_t base = mux_size(req, req.original, req.out + ".check", true, nullptr);
        const double room = static_cast<double>(result.max_size) - static_cast<double>(base);
        std::uint64_t all_original = 0;
        for (const auto& r : runs) all_original += r.original_bytes;
        constexpr double payload = (2048.0 - 40.0) / 2048.0;
        auto set_shares = [&](double extra) {
            for (auto& r : runs) {
                const double own = static_cast<double>(r.original_bytes);
                const double share =
                    own + extra * payload * own / static_cast<double>(all_original);
                r.share = share > 0 ? static_cast<std::uint64_t>(share) : 0;
            }
        };
        set_shares(room);
        std::uint64_t all_shares = 0;
        for (const auto& r : runs) all_shares += r.share;
        if (static_cast<double>(all_shares) < 0.25 * static_cast<double>(all_original))
            refuse(req.original,
                   "the max size (" + std::to_string(result.max_size) +
                       " bytes) leaves the re-encoded GOPs less than a quarter of their "
                       "original bytes: raise --max-size: quibrel-info's room");
        if (req.dry_run) {
            for (auto& r : runs) {
                r.report.first_gop = r.first;
                r.report.gops = r.last - r.first + 1;
                r.report.pictures = r.shown_to - r.shown_from;
                r.report.original_bytes = r.original_bytes;
                r.report.share = r.share;
                r.report.quantiser = r.quantiser;
                result.runs.push_back(r.report);
            }
            return true;
        }

        // Each run burnt once, then encoded until it fits its share.
        std::uint64_t to_encode = 0, encoded_pictures = 0;
        for (const auto& r : runs) to_encode += r.shown_to - r.shown_from;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            planned_run& r = runs[k];
            const std::string burnt = "run" + std::to_string(k) + ".nut";
            burn(ff, m, r, req.original, subs, req.fonts_dir, burnt, true);
        }
        const double frame = static_cast<double>(m.rate_den) / m.rate_num;
        auto encode_run = [&](std::size_t k) {
            planned_run& r = runs[k];
            const std::string burnt = "run" + std::to_string(k) + ".nut";
            const std::string coded = "run" + std::to_string(k) + ".m2v";
            for (;;) {
                std::optional<bitrate_bound> bound;
                if (r.report.encodes >= 3) {
                    // A bound that holds: the share over the run's time, less
                    // the buffer's initial fill.
                    r.bitrate_bound = true;
                    const double seconds = static_cast<double>(r.shown_to - r.shown_from) * frame;
                    const std::uint64_t vbv_bits = std::uint64_t{m.sequence->vbv_size} * 16384;
                    std::uint64_t largest_i = 0;
                    for (std::size_t g = r.first; g <= r.last; ++g)
                        largest_i = std::max<std::uint64_t>(largest_i,
                                                            first_of(m, g).end - first_of(m, g).at);
                    // The buffer's initial fill: 12 times the largest I-picture's
                    // bytes, in bits, at most the VBV and half the share, so that
                    // a short run keeps a rate.
                    const std::uint64_t init = std::min({12 * largest_i, vbv_bits, 4 * r.share});
                    const double rate =
                        (8.0 * static_cast<double>(r.share) - static_cast<double>(init)) / seconds;
                    if (rate < 16000)
                        refuse(req.original, "no bitrate fits the re-encoded pictures " +
                                                 std::to_string(r.shown_from) + " to " +
                                                 std::to_string(r.shown_to - 1) +
                                                 " in their share: raise --max-size: "
                                                 "quibrel-info's room");
                    bound = bitrate_bound{static_cast<std::uint64_t>(rate), init};
                }
                bytes e = encode(ff, m, r, burnt, coded, bound);
                // A seek that landed after the run's first pictures gives too
                // few: the run is decoded again from the movie's start.
                if (r.seeked && mpeg::parse_video(e).pictures.size() != r.shown_to - r.shown_from) {
                    r.seeked = false;
                    burn(ff, m, r, req.original, subs, req.fonts_dir, burnt, false);
                    e = encode(ff, m, r, burnt, coded, bound);
                }
                ++r.report.encodes;
                bytes spliced = splice_run(m, r, std::move(e), req.original);
                r.encoded = std::move(spliced);
                encoded_pictures += r.shown_to - r.shown_from;
                if (req.progress) req.progress(std::min(encoded_pictures, to_encode), to_encode);
                if (r.encoded.size() <= r.share || r.bitrate_bound) break;
                if (r.quantiser < 31) ++r.quantiser;
            }
        };
        for (std::size_t k = 0; k < runs.size(); ++k) encode_run(k);

        // The mux, and again with smaller shares while OUT is over the max.
        const std::string video = work.path() + "video.m2v";
        for (;;) {
            const bytes es = splice(m, runs);
            write_whole(video, es);
            const std::uint64_t size = mux_size(req, video, req.out, true, nullptr);
            if (size <= result.max_size) break;
            if (result.retries >= 3)
                refuse(req.out, "is " + std::to_string(size) + " bytes after " +
                                    std::to_string(result.retries) +
                                    " retries, over the max size of " +
                                    std::to_string(result.max_size) +
                                    ": raise --max-size: quibrel-info's room");
            ++result.retries;
            const double excess = static_cast<double>(size - result.max_size);
            for (std::size_t k = 0; k < runs.size(); ++k) {
                planned_run& r = runs[k];
                const double cut =
                    excess * static_cast<double>(r.original_bytes) / all_original + 2048;
                r.share =
                    r.encoded.size() > cut
                        ? static_cast<std::uint64_t>(static_cast<double>(r.encoded.size()) - cut)
                        : 0;
                r.report.encodes = std::min(r.report.encodes, 2);
                r.bitrate_bound = false;
                if (r.quantiser < 31) ++r.quantiser;
                encode_run(k);
            }
        }
        result.out_size = mux_size(req, video, req.out, false, &result.warnings);
        for (auto& r : runs) {
            r.report.first_gop = r.first;
            r.report.gops = r.last - r.first + 1;
            r.report.pictures = r.shown_to - r.shown_from;
            r.report.original_bytes = r.original_bytes;
            r.report.share = r.share;
            r.report.bytes = r.encoded.size();
            r.report.quantiser = r.bitrate_bound ? 0 : r.quantiser;
            result.runs.push_back(r.report);
        }
        return true;
    } catch (const refused& r) {
        failure = r.p;
        return false;
    }
}

}  // namespace quibrel::hardsub
