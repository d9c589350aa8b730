#include "hardsub/hardsub.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mpeg/program_stream.hpp"
#include "mpeg/quantiser.hpp"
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
    throw refused{{std::move(subject), std::move(what), cause, {}}};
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

// A file of the temporary folder written front to back: every write and
// the close checked, a failure refused under its name.
class file_writer {
public:
    explicit file_writer(std::string name) : name_(std::move(name)) {
        std::error_code error;
        file_ = platform::file::create_over_leftover(name_, error);
        if (error) refuse(name_, "cannot create it", error);
    }
    void put(std::span<const std::uint8_t> b) {
        if (const std::error_code error = file_.write_all_at(at_, std::as_bytes(b)))
            refuse(name_, "cannot write it", error);
        at_ += b.size();
    }
    // Its size.
    std::uint64_t close() {
        if (const std::error_code error = file_.close()) refuse(name_, "cannot write it", error);
        return at_;
    }

private:
    std::string name_;
    platform::file file_;
    std::uint64_t at_ = 0;
};

void write_whole(const std::string& name, std::span<const std::uint8_t> b) {
    file_writer out(name);
    out.put(b);
    out.close();
}

// Bytes [from, to) of an open file.
bytes read_range(platform::file& f, std::uint64_t from, std::uint64_t to, const std::string& name) {
    bytes b(static_cast<std::size_t>(to - from));
    if (const std::error_code error = f.read_exactly_at(from, std::as_writable_bytes(std::span(b))))
        refuse(name, "cannot read it", error);
    return b;
}

// The first video stream of a program stream, as one elementary stream,
// written to `into` and taken apart as it goes, a piece at a time; its size.
std::uint64_t video_of(const std::string& name, const std::string& into,
                       mpeg::video_parser& parser) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    const std::optional<std::uint64_t> size = f.is_directory() ? std::nullopt : f.size();
    if (!size) refuse(name, "cannot read it as a file of known size");
    file_writer out(into);
    mpeg::pack_reader reader(f, *size);
    mpeg::pack p;
    std::optional<std::uint8_t> id;
    constexpr std::size_t piece = std::size_t{1} << 20;
    bytes es;
    es.reserve(piece + 65536);
    auto flush = [&] {
        parser.feed(es);
        out.put(es);
        es.clear();
    };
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
        if (es.size() >= piece) flush();
    }
    if (error) refuse(name, "cannot read it", error);
    if (!any) refuse(name, "is not an MPEG program stream: it does not begin with a pack header");
    if (!reader.problem().empty())
        refuse(name, "is not a whole program stream: " + reader.problem());
    // ffmpeg would read on past the end code: a second movie there would
    // count as this one's pictures.
    if (reader.ended_by_end_code() && reader.offset() < *size) {
        const std::uint64_t after = reader.offset();
        const bytes rest = read_range(f, after, std::min(*size, after + 65536), name);
        for (std::size_t k = 0; k + 4 <= rest.size(); ++k)
            if (rest[k] == 0 && rest[k + 1] == 0 && rest[k + 2] == 1 && rest[k + 3] == 0xBA)
                refuse(name, "holds another program stream after its end code (at byte " +
                                 std::to_string(after + k) +
                                 "): a second movie? quibrel-hardsub takes one movie, as "
                                 "quibrel extracts it");
    }
    flush();
    const std::uint64_t total = out.close();
    if (total == 0) refuse(name, "holds no video stream");
    return total;
}

// ---- ffmpeg ----

// What one ffmpeg is given to do: pictures to decode or render, of a size,
// and encoders open at once. Its bounds follow: a hung ffmpeg is ended, and
// one that runs away with memory fails, each with a clear message.
struct ffmpeg_work {
    std::uint64_t pictures = 0;
    std::uint64_t area = 720 * 576;  // luma samples a picture
    std::uint64_t encoders = 1;
    // Twenty seconds to start (fontconfig may build its cache), then half a
    // second a picture of DVD size: a hundred times what a core takes.
    double seconds() const {
        return 20.0 + static_cast<double>(pictures) * 0.5 *
                          std::max(0.05, static_cast<double>(area) / (720.0 * 576.0));
    }
    // 2 GiB, and 384 MiB an encoder with its share of the filters.
    std::uint64_t memory() const { return (std::uint64_t{2} << 30) + encoders * (384ull << 20); }
};

struct ffmpeg_tool {
    std::string program;
    std::string folder;  // where it runs: the temporary folder
    std::function<void()> on_each;

    // `outputs`: the files of the folder it must write, each checked;
    // `work`: what it is given to do, which bounds its time and memory.
    platform::child_result run(std::vector<std::string> args, const std::string& what,
                               const std::vector<std::string>& outputs = {},
                               const ffmpeg_work& work = {}) const {
        const bool must_succeed = true;
        check_interrupt(what);
        args.insert(args.begin(), {"-nostdin", "-hide_banner", "-v", "error"});
        platform::child_request r{program, args, folder};
        r.time_bound = work.seconds();
        r.memory_bound = work.memory();
        std::error_code error;
        platform::child_result result = platform::run_child(r, error);
        check_interrupt(what);
        if (error) refuse(program, "cannot start it", error);
        if (result.timed_out)
            refuse(program, what + " ran past " + std::to_string(std::llround(*r.time_bound)) +
                                " s, the bound for its work, and was ended (a hung ffmpeg?). "
                                "The command: " +
                                platform::command_text(r));
        if (must_succeed && !result.ok()) {
            // Its last lines, each a line of the message.
            std::vector<std::string> lines;
            std::istringstream in(result.errors);
            for (std::string line; std::getline(in, line);) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (!line.empty()) lines.push_back(line);
            }
            if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
            const std::string status = result.status ? "status " + std::to_string(*result.status)
                                                     : std::string("ended by a signal");
            const std::string command = "The command: " + platform::command_text(r);
            if (lines.size() <= 1)
                refuse(program, what + " failed (" + status +
                                    "): " + (lines.empty() ? "it said nothing" : lines.front()) +
                                    ". " + command);
            refused f{{program, what + " failed (" + status + "); its last words:", {}, {}}};
            f.p.lines = std::move(lines);
            f.p.lines.push_back(command);
            throw f;
        }
        for (const std::string& name : outputs) {
            std::error_code error;
            const auto size = std::filesystem::file_size(path_of(folder + name), error);
            if (error || size == 0)
                refuse(program, what + " wrote nothing to " + name +
                                    ", though it ended with status 0. The command: " +
                                    platform::command_text(r));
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
    // Its build configuration names libass; a build that gives none is asked
    // for its filters.
    if (v.output.find("--enable-libass") != std::string::npos) return;
    bool subtitles = false;
    if (v.output.find("configuration:") == std::string::npos) {
        platform::child_request f{ff.program, {"-hide_banner", "-filters"}, ff.folder};
        platform::child_result filters = platform::run_child(f, error);
        check_interrupt(ff.program);
        subtitles =
            !error && filters.ok() && filters.output.find(" subtitles ") != std::string::npos;
    }
    if (!subtitles)
        refuse(ff.program, "is ffmpeg " + version +
                               " built without libass (it has no subtitles filter): install one "
                               "built with it, or name it with --ffmpeg");
}

// ---- the movie ----

struct movie {
    // ORIGINAL's video, in a file of the temporary folder: read a range at
    // a time, never held whole.
    std::string es_name;
    std::uint64_t es_size = 0;
    std::shared_ptr<platform::file> es_file;
    video_syntax syntax;
    std::vector<bytes> blocks;  // each sequence header block's bytes, as syntax.sequences
    const mpeg::syntax_sequence* sequence = nullptr;  // the first
    unsigned rate_num = 0, rate_den = 0, nominal_fps = 0;
    std::vector<std::uint64_t> base;     // per GOP: the display index of its first shown picture
    std::vector<std::uint64_t> display;  // per picture
    std::uint64_t pictures = 0;          // frames shown
    std::size_t longest_gop = 0;
    unsigned longest_b_run = 0;
    std::int64_t time_code_offset = 0;  // GOP time code frames less the display index
    bool constant_rate = false;         // every vbv_delay given
    bool all_closed = true;             // every GOP closed
    bool repeats = false;               // some picture repeats its first field
    std::uint64_t bit_rate = 0;         // bits a second, from the sequence header
    std::int64_t deviation = 0;  // constant rate: ORIGINAL's vbv_delays' most from the rate's
    std::uint64_t vbv_bits = 0;
    // Per display index: how ORIGINAL shows the frame.
    struct shown_frame {
        bool top_first = false, repeat = false, progressive = true;
    };
    std::vector<shown_frame> shown;
    // When ffmpeg's filters see the first picture, in 90 kHz ticks: its time
    // stamp less the movie's start, which the sound may set earlier. Picture
    // n is seen at n frames after it; subtitle times count from the start.
    std::int64_t lead = 0;
};

// The time (in 90 kHz ticks) of display index `d` as ffmpeg's filters see it.
double seen_at(const movie& m, std::uint64_t d) {
    return static_cast<double>(d) * 90000.0 * m.rate_den / m.rate_num + static_cast<double>(m.lead);
}

// ORIGINAL's video bytes [from, to).
bytes es_range(const movie& m, std::uint64_t from, std::uint64_t to) {
    return read_range(*m.es_file, from, to, m.es_name);
}

std::size_t segment_start(const movie& m, std::size_t g) {
    if (g == 0) return 0;
    if (g >= m.syntax.gops.size()) return m.es_size;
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

// Where smart rendering can't take a movie, the message says so and
// points to --whole.
constexpr const char* use_whole = ": use --whole, which re-encodes every picture";

movie read_movie(const std::string& name, bool whole, const std::string& folder) {
    movie m;
    m.es_name = folder + "original.m2v";
    mpeg::video_parser parser;
    m.es_size = video_of(name, m.es_name, parser);
    m.syntax = parser.finish();
    std::error_code error;
    m.es_file =
        std::make_shared<platform::file>(platform::file::open_for_reading(m.es_name, error));
    if (error) refuse(m.es_name, "cannot open it", error);
    const video_syntax& v = m.syntax;
    if (v.sequences.empty() || v.pictures.empty())
        refuse(name, "its video holds no sequence header and pictures");
    for (const auto& seq : v.sequences)
        m.blocks.push_back(es_range(m, seq.at, seq.at + seq.length));
    m.sequence = &v.sequences.front();
    const auto& s = *m.sequence;
    unsigned num = 0, den = 0;
    mpeg::frame_rate_of(s.rate_code, num, den);
    if (num == 0) refuse(name, "its video has an unknown frame rate");
    m.rate_num = num * (s.rate_ext_n + 1);
    m.rate_den = den * (s.rate_ext_d + 1);
    m.nominal_fps = (m.rate_num + m.rate_den - 1) / m.rate_den;
    m.bit_rate = std::uint64_t{s.bit_rate} * 400;
    m.vbv_bits = std::uint64_t{s.vbv_size} * 16384;
    if (v.gops.empty() || v.gops.front().first_picture != 0)
        refuse(name,
               "its video has no GOP headers before its pictures: quibrel-hardsub splices "
               "at GOP headers");
    std::size_t given = 0;
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        if (p.structure != 3)
            refuse(name, "has field pictures (picture " + std::to_string(k) +
                             "): ffmpeg encodes frame pictures alone, which would show them "
                             "otherwise" +
                             (whole ? std::string() : std::string("; --whole refuses them too")));
        if (p.repeat_first_field) {
            if (!whole)
                refuse(name, "uses repeat_first_field (picture " + std::to_string(k) +
                                 "): its GOPs can't be re-encoded in its timing" + use_whole);
            m.repeats = true;
        }
        if (p.type < 1 || p.type > 3)
            refuse(name, "picture " + std::to_string(k) + " is of an unknown coding type");
        if (p.vbv_delay != 0xFFFF) ++given;
    }
    // A constant-rate movie gives every picture's vbv_delay; a variable-rate
    // one none. --whole encodes a mixed one at a variable rate.
    if (given > 0 && given < v.pictures.size() && !whole) {
        std::size_t k = 0;
        while ((v.pictures[k].vbv_delay != 0xFFFF) == (v.pictures[0].vbv_delay != 0xFFFF)) ++k;
        refuse(name, "gives vbv_delay 0xFFFF on some pictures and not on others (pictures 0 and " +
                         std::to_string(k) +
                         "): it is neither a constant-rate nor a variable-rate movie" + use_whole);
    }
    m.constant_rate = given == v.pictures.size();
    if (m.constant_rate && (s.bit_rate == 0 || s.bit_rate == 0x3FFFF || s.vbv_size == 0))
        refuse(name, "gives vbv_delay values but no bit rate or buffer size of its own");
    std::uint64_t base = 0;
    for (std::size_t g = 0; g < v.gops.size(); ++g) {
        const auto& gop = v.gops[g];
        m.all_closed = m.all_closed && gop.closed;
        // A frame is one frame picture or two field pictures under one
        // temporal reference.
        std::vector<unsigned> seen(gop.pictures, 0);
        std::uint64_t frames = 0;
        for (std::size_t k = gop.first_picture; k < gop.first_picture + gop.pictures; ++k) {
            const auto& p = v.pictures[k];
            const unsigned tr = p.temporal_reference;
            const unsigned each = p.structure == 3 ? 2 : 1;
            if (tr >= gop.pictures || seen[tr] + each > 2)
                refuse(name, "GOP " + std::to_string(g) +
                                 " has temporal references that are not 0 to n-1 once each");
            if (seen[tr] == 0) ++frames;
            seen[tr] += each;
        }
        for (std::size_t tr = 0; tr < frames; ++tr)
            if (seen[tr] != 2)
                refuse(name, "GOP " + std::to_string(g) +
                                 " has temporal references that are not 0 to n-1 once each");
        if (first_of(m, g).type != 1)
            refuse(name, "GOP " + std::to_string(g) + " does not begin with an I-picture");
        m.base.push_back(base);
        base += frames;
        m.longest_gop = std::max<std::size_t>(m.longest_gop, frames);
    }
    m.pictures = base;
    // A file cut inside its last picture: its slices stop short of the rows
    // the others reach.
    unsigned rows = 0;
    for (std::size_t k = 0; k + 1 < v.pictures.size(); ++k)
        rows = std::max(rows, v.pictures[k].last_row);
    if (v.pictures.size() > 1 && v.pictures.back().last_row < rows)
        refuse(name, "its last picture (picture " + std::to_string(v.pictures.size() - 1) +
                         " in decoding order) is cut short: its slices stop at row " +
                         std::to_string(v.pictures.back().last_row) + " of " +
                         std::to_string(rows) + ". Was the file cut? Extract it again");
    m.display.resize(v.pictures.size());
    m.shown.resize(m.pictures);
    unsigned run = 0;
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        m.display[k] = m.base[p.gop] + p.temporal_reference;
        // A frame's first field picture gives its field order.
        if (p.structure == 3)
            m.shown[m.display[k]] = {p.top_field_first, p.repeat_first_field, p.progressive_frame};
        else if (k == 0 || v.pictures[k - 1].gop != p.gop ||
                 v.pictures[k - 1].temporal_reference != p.temporal_reference ||
                 v.pictures[k - 1].structure == 3)
            m.shown[m.display[k]] = {p.structure == 1, false, false};
        if (p.structure == 3 || k == 0 ||
            v.pictures[k - 1].temporal_reference != p.temporal_reference ||
            v.pictures[k - 1].gop != p.gop)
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

// The sum of terms [from, to) as one expression: halved and halved again,
// as ffmpeg's expressions nest no deeper than a hundred terms.
std::string balanced_sum(const std::vector<std::string>& terms, std::size_t from, std::size_t to) {
    if (to == from) return "0";
    if (to - from == 1) return terms[from];
    const std::size_t half = from + (to - from) / 2;
    return "(" + balanced_sum(terms, from, half) + "+" + balanced_sum(terms, half, to) + ")";
}

// The display indices [from, to) a subtitle event may draw on: a picture
// shows from its time to the next's, and one more each side covers the
// renderer's rounding of times to milliseconds. At most `most` windows:
// the nearest close their gaps, so that the expression that picks them
// fits a command line.
std::vector<std::pair<std::uint64_t, std::uint64_t>> event_pictures(
    const movie& m, const std::vector<event_span>& spans, std::size_t most) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    for (const auto& e : spans) {
        // Picture n shows at n × den / num seconds after the lead.
        const auto since_lead = [&](std::uint64_t ms) {
            const std::int64_t ticks = static_cast<std::int64_t>(ms) * 90 - m.lead;
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ticks));
        };
        const std::uint64_t first = since_lead(e.from) * m.rate_num / (90000ull * m.rate_den);
        const std::uint64_t past =
            (since_lead(e.to) * m.rate_num + 90000ull * m.rate_den - 1) / (90000ull * m.rate_den);
        const std::uint64_t from = first > 0 ? first - 1 : 0;
        const std::uint64_t to = std::min<std::uint64_t>(past + 2, m.pictures);
        if (from < to) windows.emplace_back(from, to);
    }
    std::sort(windows.begin(), windows.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& w : windows) {
        if (!merged.empty() && w.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, w.second);
        else
            merged.push_back(w);
    }
    if (merged.size() <= most) return merged;
    std::vector<std::uint64_t> gaps;
    for (std::size_t k = 1; k < merged.size(); ++k)
        gaps.push_back(merged[k].first - merged[k - 1].second);
    // The smallest gaps close, up to the one that leaves `most` windows.
    const std::size_t close = merged.size() - most - 1;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(close), gaps.end());
    const std::uint64_t closing = gaps[close];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fewer{merged.front()};
    for (std::size_t k = 1; k < merged.size(); ++k) {
        if (merged[k].first - fewer.back().second <= closing)
            fewer.back().second = merged[k].second;
        else
            fewer.push_back(merged[k]);
    }
    return fewer;
}

// framemd5's or framecrc's hashes, one a frame, in order.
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

// The earliest presentation time stamp of framecrc's packets, in 90 kHz
// ticks (its time base given by its "#tb 0: num/den" line).
std::int64_t earliest_stamp(const std::string& text) {
    std::istringstream in(text);
    long long num = 1, den = 90000;
    std::optional<std::int64_t> earliest;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#tb 0:", 0) == 0) {
            if (std::sscanf(line.c_str() + 6, " %lld/%lld", &num, &den) != 2 || num <= 0 ||
                den <= 0)
                num = 1, den = 90000;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long stream = 0, dts = 0, pts = 0;
        if (std::sscanf(line.c_str(), "%lld , %lld , %lld", &stream, &dts, &pts) != 3) continue;
        if (pts == std::numeric_limits<long long>::min()) continue;  // a packet without one
        const std::int64_t ticks = static_cast<std::int64_t>(
            std::llround(static_cast<double>(pts) * 90000.0 * static_cast<double>(num) /
                         static_cast<double>(den)));
        earliest = earliest ? std::min(*earliest, ticks) : ticks;
    }
    return earliest.value_or(0);
}

std::vector<std::string> hashes_in(const ffmpeg_tool& ff, const std::string& name) {
    const bytes b = read_whole(ff.folder + name, std::uint64_t{1} << 30);
    return frame_hashes(std::string(b.begin(), b.end()));
}

// The display indices where the subtitles, rendered alone over a plain
// black and a plain white picture of the movie's size, change it. One
// ffmpeg a colour, side by side, renders it and the plain picture and hashes
// each frame (framecrc: the renders are compared with the plain picture
// alone). Where the events' times are known, only the pictures they may
// draw on are rendered; the hashes take most of the time.
std::vector<bool> touched_pictures(const ffmpeg_tool& ff, const movie& m, const std::string& subs,
                                   const std::optional<std::string>& fonts,
                                   const std::optional<std::vector<event_span>>& spans) {
    std::vector<bool> touched(m.pictures, false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows{{0, m.pictures}};
    if (spans) windows = event_pictures(m, *spans, 200);
    std::vector<std::uint64_t> shown;  // the pictures rendered, in order
    std::vector<std::string> terms;
    for (const auto& [from, to] : windows) {
        for (std::uint64_t d = from; d < to; ++d) shown.push_back(d);
        terms.push_back("between(n," + std::to_string(from) + "," + std::to_string(to - 1) + ")");
    }
    if (shown.empty()) return touched;
    const std::string select = shown.size() == m.pictures
                                   ? std::string()
                                   : "select='" + balanced_sum(terms, 0, terms.size()) + "',";
    const std::string size =
        std::to_string(m.sequence->width) + "x" + std::to_string(m.sequence->height);
    const std::string rate = std::to_string(m.rate_num) + "/" + std::to_string(m.rate_den);
    const std::string colours[] = {"black", "white"};
    auto render = [&](const std::string& c) {
        std::vector<std::string> args{"-f",
                                      "lavfi",
                                      "-i",
                                      "color=c=" + c + ":s=" + size + ":r=" + rate,
                                      "-filter_complex",
                                      "[0:v]format=yuv420p,split[plain][under];[under]settb=1/"
                                      "90000,setpts=PTS+" +
                                          std::to_string(m.lead) + "," + select +
                                          subtitles_filter(subs, fonts) + "[drawn]",
                                      "-map",
                                      "[plain]",
                                      "-frames:v",
                                      "1",
                                      "-f",
                                      "framecrc",
                                      "-y",
                                      "plain-" + c + ".crc",
                                      "-map",
                                      "[drawn]",
                                      "-frames:v",
                                      std::to_string(shown.size()),
                                      "-fps_mode",
                                      "passthrough",
                                      "-f",
                                      "framecrc",
                                      "-y",
                                      "drawn-" + c + ".crc"};
        ff.run(args, "rendering the subtitles alone",
               {"plain-" + c + ".crc", "drawn-" + c + ".crc"},
               {shown.size(), std::uint64_t{m.sequence->width} * m.sequence->height, 0});
    };
    std::exception_ptr failed;
    std::thread white([&] {
        try {
            render(colours[1]);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    try {
        render(colours[0]);
    } catch (...) {
        white.join();
        throw;
    }
    white.join();
    if (failed) std::rethrow_exception(failed);
    for (const std::string& colour : colours) {
        const auto plain = hashes_in(ff, "plain-" + colour + ".crc");
        const auto drawn = hashes_in(ff, "drawn-" + colour + ".crc");
        if (plain.size() != 1 || drawn.size() != shown.size())
            refuse(ff.program, "rendered " + std::to_string(drawn.size()) +
                                   " pictures of the subtitles, where " +
                                   std::to_string(shown.size()) + " were asked for");
        for (std::size_t k = 0; k < shown.size(); ++k)
            if (drawn[k] != plain[0]) touched[shown[k]] = true;
    }
    return touched;
}

// A video file taken apart a piece at a time.
video_syntax parse_file(platform::file& in, std::uint64_t size, const std::string& name) {
    mpeg::video_parser parser;
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    for (std::uint64_t at = 0; at < size; at += piece)
        parser.feed(read_range(in, at, std::min(size, at + piece), name));
    return parser.finish();
}

// A file of the temporary folder opened for reading, and its size.
platform::file open_sized(const std::string& name, std::uint64_t& size) {
    std::error_code error;
    platform::file in = platform::file::open_for_reading(name, error);
    if (error) refuse(name, "cannot open it", error);
    const std::optional<std::uint64_t> known = in.size();
    if (!known) refuse(name, "cannot read it as a file of known size");
    size = *known;
    return in;
}

video_syntax parse_file(const std::string& name) {
    std::uint64_t size = 0;
    platform::file in = open_sized(name, size);
    return parse_file(in, size, name);
}

// ---- the plan ----

// A run encoded at quantiser `q`, as OUT's video would hold it, in a file
// of the temporary folder, and where each of its GOPs starts there (and,
// last, where the final one ends).
struct take {
    unsigned q = 0;
    std::string file;
    std::vector<std::size_t> gop_at;
};

struct planned_run {
    std::size_t first = 0, last = 0;  // ORIGINAL's GOPs, inclusive
    bool borrows = false;             // the next GOP is open: its leading B-pictures come in
    std::uint64_t shown_from = 0, shown_to = 0;  // display indices [from, to)
    std::vector<std::uint64_t> gop_starts;       // display indices where new GOPs start
    std::uint64_t original_bytes = 0;
    std::uint64_t share = 0;
    unsigned quantiser = 2;   // a quantiser_scale_code of the encoder's table
    bool non_linear = false;  // the encoder's table: ORIGINAL's at the run's start
    unsigned most_code = 31;  // the coarsest code the encoder takes
    // ORIGINAL's median quantiser of its I- and of its B-pictures in the
    // run, over `quantiser`: a take keeps these ratios.
    double i_factor = 1, b_factor = 1;
    std::string file;                // the run's spliced bytes, sequence headers included
    std::uint64_t bytes = 0;         // and how many
    std::vector<take> takes;         // its encodes at a quantiser, finest first once mixed
    std::vector<std::size_t> level;  // per GOP: the take its bytes come from
    unsigned next_q = 2;             // the next quantiser to encode at
    unsigned finest = 0;             // the finest quantiser in its bytes
    int bound_after = 4;             // the quantiser encodes before a bitrate bound
    run_report report;
    bool bitrate_bound = false;
    bool seeked = true;  // its burn started at a seek
};

// Where closed GOPs start that re-encode ORIGINAL's GOPs [first, last],
// shown in [from, to): each at the I-picture of ORIGINAL's own, so that
// every re-encoded picture keeps ORIGINAL's picture type (a picture
// quantised again as it was coded loses next to nothing). ffmpeg's encoder
// starts with an I-picture, so B-pictures shown before the first GOP's
// I-picture make a short GOP of their own. A GOP longer than ORIGINAL's
// longest (pictures borrowed, or leading B-pictures that grow from one GOP
// to the next) is split evenly, so that none passes that length.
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

// ffmpeg's MPEG-2 encoder takes non-linear codes up to 28 (quantiser_scale
// 88) alone, and refuses to open with a higher limit.
constexpr unsigned ffmpeg_most_non_linear = 28;

unsigned most_code(bool non_linear) { return non_linear ? ffmpeg_most_non_linear : 31; }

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
            r.quantiser = median_code(q);
            // A picture quantised again as ORIGINAL quantised it loses next
            // to nothing, so each type starts at ORIGINAL's own quantiser.
            // The encoder scales its codes, so the ratios are of codes.
            if (!of_type[1].empty()) r.i_factor = median_code(of_type[1]) / double(r.quantiser);
            if (!of_type[3].empty()) r.b_factor = median_code(of_type[3]) / double(r.quantiser);
        }
    }
    return runs;
}

// ---- encoding ----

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

// How an encode spends bits: a constant quantiser; a bitrate bound after a
// run's quantiser encodes; or, for a constant-rate movie, ORIGINAL's rate
// with a buffer held back by `reserve` bits.
struct rate_control {
    enum { quantiser, bound, constant } kind = quantiser;
    unsigned q = 2;
    double i_factor = 1, b_factor = 1;  // I- and B-pictures' quantisers over q
    std::uint64_t bits = 0, bufsize = 0, init = 0;
};

// What an encode makes: its pictures, where its I-pictures stand (display
// indices from its first), closed GOPs or open ones, and the field coding.
struct layout {
    std::uint64_t shown_from = 0, frames = 0;  // ORIGINAL's display indices
    std::vector<std::uint64_t> keys;           // from shown_from
    bool closed = true;
    bool interlaced = false, top_first = true;
};

// The coding of ORIGINAL's pictures shown in [from, from + frames): coded
// interlaced, in the field order of the first, where none of them is a
// progressive frame. A progressive frame must be coded with frame
// prediction and DCT alone, so a range that holds one is coded so
// throughout: every picture may then be shown as ORIGINAL shows it.
void field_coding(const movie& m, layout& l) {
    if (m.sequence->progressive || l.frames == 0) return;
    for (std::uint64_t d = l.shown_from; d < l.shown_from + l.frames; ++d)
        if (m.shown[d].progressive) return;
    l.interlaced = true;
    l.top_first = m.shown[l.shown_from].top_first;
}

// The I-picture places (ascending) as an expression true at each. A movie
// re-encoded whole has a GOP every half second, and a command line on
// Windows holds 32767 characters: places evenly spaced, as most GOPs are,
// make one term.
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

// A quantiser ratio as ffmpeg reads it: fixed-point, so that no locale
// changes its decimal point.
std::string factor_text(double f) {
    const auto thousandths = static_cast<long long>(f * 1000 + 0.5);
    std::string t = std::to_string(thousandths / 1000) + ".";
    const std::string frac = std::to_string(thousandths % 1000);
    return t + std::string(3 - frac.size(), '0') + frac;
}

// The encoder's arguments after its input: ORIGINAL's coding values
// (matrices, and for MPEG-2 those of `coding`, the first picture's coding
// extension), the layout, the rate, and the output.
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
    std::uint64_t longest = 0;
    for (std::size_t k = 0; k < l.keys.size(); ++k) {
        const std::uint64_t end = k + 1 < l.keys.size() ? l.keys[k + 1] : l.frames;
        longest = std::max(longest, end - l.keys[k]);
    }
    std::string flags = l.closed ? "+cgop" : "-cgop";
    if (l.interlaced) flags += "+ildct+ilme";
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

std::string pictures_text(std::uint64_t from, std::uint64_t to) {
    return "pictures " + std::to_string(from) + " to " + std::to_string(to - 1);
}

std::string field_filter(const layout& l) {
    return l.interlaced ? (l.top_first ? ",setfield=tff" : ",setfield=bff") : "";
}

layout layout_of(const movie& m, const planned_run& r) {
    layout l;
    l.shown_from = r.shown_from;
    l.frames = r.shown_to - r.shown_from;
    for (std::uint64_t g : r.gop_starts) l.keys.push_back(g - r.shown_from);
    field_coding(m, l);
    return l;
}

// A run to encode in a round: one decode and burn, and an encode under
// each rate control.
struct order {
    std::size_t run = 0;
    std::vector<rate_control> rcs;
};

// How many runs one ffmpeg takes at most: each has its decoder, filters and
// one or two encoders open at once (about 280 MiB for 24 runs at 720x480
// with two). Fewer
// processes start fewer times: 40 runs take one wave of two.
constexpr std::size_t runs_a_process = 24;

// The characters an ffmpeg command's arguments may take: a command line on
// Windows holds 32767, ffmpeg's name and the leading options included.
constexpr std::size_t command_room = 30000;

// One ffmpeg for a round of runs: each is decoded from the GOP before it,
// burnt at ORIGINAL's own times and encoded under its own rate control, as
// closed GOPs with I-pictures where planned. Burnt pictures are never
// stored: a run encoded again is decoded again. A seek that landed after a
// run's first pictures gives too few, and that run is decoded again from the
// movie's start. The encoders' output files, in the orders' order, each
// order's in its rate controls' order, to be read one at a time.
std::vector<std::vector<std::string>> encode_round(const ffmpeg_tool& ff, const movie& m,
                                                   std::vector<planned_run>& runs,
                                                   const std::vector<order>& orders,
                                                   const std::string& original,
                                                   const std::string& subs,
                                                   const std::optional<std::string>& fonts) {
    std::vector<std::vector<std::string>> out(orders.size());
    const double frame = static_cast<double>(m.rate_den) / m.rate_num;
    const std::string input = absolute_name(original);
    // Names of this call's own: a run decoded again below doesn't take
    // another's.
    static std::atomic<unsigned> calls{0};
    const std::string call = std::to_string(calls++);
    auto output = [&](std::size_t k, std::size_t e) {
        return "round" + call + "-run" + std::to_string(k) + "-" + std::to_string(e) + ".m2v";
    };
    std::function<void(std::size_t, std::size_t)> one_batch = [&](std::size_t from,
                                                                  std::size_t to) {
        // The runs' pictures, cut from each decode, go through one
        // subtitles filter in time order (each instance costs its start),
        // and are parted again for their encoders.
        std::vector<std::string> args{"-copyts", "-start_at_zero"};
        std::string cuts, parts, what;
        const std::size_t n = to - from;
        for (std::size_t k = from; k < to; ++k) {
            const planned_run& r = runs[orders[k].run];
            const std::uint64_t before = r.first > 0 ? m.base[r.first - 1] : 0;
            // Read from the seek to a little past the run's last picture, so
            // that an input ends with its run.
            const std::uint64_t start = r.seeked && before > 1 ? before - 1 : 0;
            if (start > 0)
                args.insert(args.end(), {"-ss", std::to_string(seen_at(m, start) / 90000.0)});
            const std::uint64_t past = r.shown_to - start + m.longest_b_run + 3;
            args.insert(args.end(), {"-t", std::to_string(static_cast<double>(past) * frame),
                                     "-threads", "1", "-i", input});
            char trim[128];
            std::snprintf(trim, sizeof trim, "trim=start=%.6f:end=%.6f",
                          seen_at(m, r.shown_from) / 90000.0 - 0.5 * frame,
                          seen_at(m, r.shown_to) / 90000.0 - 0.5 * frame);
            const std::string i = std::to_string(k - from);
            cuts += "[" + i + ":v:0]" + trim + "[cut" + i + "];";
            parts +=
                ";[burnt" + i + "]" + trim + ",setpts=PTS-STARTPTS" + field_filter(layout_of(m, r));
            const std::size_t encoders = orders[k].rcs.size();
            if (encoders > 1) parts += ",split=" + std::to_string(encoders);
            for (std::size_t e = 0; e < encoders; ++e)
                parts += "[run" + i + "-" + std::to_string(e) + "]";
            what += (k > from ? ", " : "") + pictures_text(r.shown_from, r.shown_to);
        }
        std::string graph = cuts;
        for (std::size_t i = 0; i < n; ++i) graph += "[cut" + std::to_string(i) + "]";
        if (n > 1) graph += "interleave=nb_inputs=" + std::to_string(n) + ",";
        graph += subtitles_filter(subs, fonts);
        if (n > 1) graph += ",split=" + std::to_string(n);
        for (std::size_t i = 0; i < n; ++i) graph += "[burnt" + std::to_string(i) + "]";
        graph += parts;
        args.insert(args.end(), {"-filter_complex", graph});
        for (std::size_t k = from; k < to; ++k) {
            const planned_run& r = runs[orders[k].run];
            for (std::size_t e = 0; e < orders[k].rcs.size(); ++e) {
                args.insert(args.end(), {"-map", "[run" + std::to_string(k - from) + "-" +
                                                     std::to_string(e) + "]"});
                const auto more = encoder_args(m, first_of(m, r.first), layout_of(m, r),
                                               orders[k].rcs[e], output(k, e));
                // One thread an encoder: the batches already keep the cores
                // busy, and slice threads only add their hand-offs.
                args.insert(args.end(), {"-threads", "1"});
                args.insert(args.end(), more.begin(), more.end());
            }
        }
        // A batch whose command would not fit a command line goes as two.
        std::size_t length = 0;
        for (const auto& a : args) length += a.size() + 3;
        if (length > command_room && n > 1) {
            one_batch(from, from + n / 2);
            one_batch(from + n / 2, to);
            return;
        }
        std::vector<std::string> written;
        for (std::size_t k = from; k < to; ++k)
            for (std::size_t e = 0; e < orders[k].rcs.size(); ++e) written.push_back(output(k, e));
        // Each run decodes from the GOP before it: its pictures, and as many.
        std::uint64_t pictures = 0;
        for (std::size_t k = from; k < to; ++k)
            pictures +=
                2 * (runs[orders[k].run].shown_to - runs[orders[k].run].shown_from) + m.longest_gop;
        ff.run(args, "decoding, burning and encoding " + what, written,
               {pictures, std::uint64_t{m.sequence->width} * m.sequence->height, written.size()});
    };
    // Batches of neighbouring runs, as many at once as there are cores (an
    // ffmpeg encodes on one thread); each in its own ffmpeg.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    // As many batches as keep each at most runs_a_process, a multiple of
    // the workers so that every wave keeps them all busy.
    const std::size_t waves =
        (orders.size() + workers * runs_a_process - 1) / (workers * runs_a_process);
    const std::size_t batches = std::min(orders.size(), waves * workers);
    for (std::size_t first = 0; first < batches; first += workers) {
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> failed(workers);
        for (std::size_t b = first; b < std::min(batches, first + workers); ++b)
            threads.emplace_back([&, b] {
                try {
                    one_batch(orders.size() * b / batches, orders.size() * (b + 1) / batches);
                } catch (...) {
                    failed[b - first] = std::current_exception();
                }
            });
        for (auto& t : threads) t.join();
        for (const auto& f : failed)
            if (f) std::rethrow_exception(f);
    }
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        for (std::size_t e = 0; e < orders[k].rcs.size(); ++e)
            out[k].push_back(ff.folder + output(k, e));
        planned_run& r = runs[orders[k].run];
        if (r.seeked && parse_file(out[k].front()).pictures.size() != r.shown_to - r.shown_from) {
            r.seeked = false;
            again.push_back(k);
        }
    }
    if (!again.empty()) {
        std::vector<order> redo;
        for (std::size_t k : again) redo.push_back(orders[k]);
        std::vector<std::vector<std::string>> done =
            encode_round(ff, m, runs, redo, original, subs, fonts);
        for (std::size_t i = 0; i < again.size(); ++i) out[again[i]] = std::move(done[i]);
    }
    return out;
}

// An encoder's output, read and removed.
bytes output_of(const std::string& name) {
    bytes b = read_whole(name, std::uint64_t{1} << 32);
    std::error_code error;
    std::filesystem::remove(path_of(name), error);
    return b;
}

// The sequence header block in force at ORIGINAL's GOP `g`: its own, or the
// last one before it.
std::span<const std::uint8_t> sequence_block(const movie& m, std::size_t g) {
    for (std::size_t k = g + 1; k-- > 0;) {
        const auto& gop = m.syntax.gops[k];
        if (gop.sequence) return m.blocks[*gop.sequence];
    }
    return m.blocks.front();
}

// The ORIGINAL GOP whose shown pictures hold display index `d`.
std::size_t gop_showing(const movie& m, std::uint64_t d) {
    const auto it = std::upper_bound(m.base.begin(), m.base.end(), d);
    return it == m.base.begin() ? 0 : static_cast<std::size_t>(it - m.base.begin()) - 1;
}

// A GOP header's time code for a GOP whose first shown picture is `shown`:
// ORIGINAL's own where one of its GOPs starts there, else counted on from
// ORIGINAL's first.
void put_time_code(const movie& m, std::span<std::uint8_t> es, std::size_t at,
                   std::uint64_t shown_first, bool closed) {
    const std::size_t g = gop_showing(m, shown_first);
    const auto& o = m.syntax.gops[g];
    if (m.base[g] == shown_first) {
        mpeg::set_gop_header(es, at, o.drop_frame, o.hours, o.minutes, o.seconds, o.frames, closed,
                             false);
        return;
    }
    const std::int64_t frames = static_cast<std::int64_t>(shown_first) + m.time_code_offset;
    const mpeg::time_code t = mpeg::time_code_of(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames)), m.nominal_fps, o.drop_frame);
    mpeg::set_gop_header(es, at, o.drop_frame, t.hours, t.minutes, t.seconds, t.frames, closed,
                         false);
}

std::int64_t delay_by_rate(const movie& m, std::size_t anchor, std::int64_t anchor_delay,
                           std::uint64_t at, std::uint64_t decoded);
std::int64_t most_delay(const movie& m);

// The encoded pictures as OUT's video holds them: ORIGINAL's sequence
// header block before every GOP, ffmpeg's own left out; each GOP's time code
// by the rules and closed_gop as encoded; every vbv_delay 0xFFFF, or with
// `delays` (a constant-rate movie re-encoded whole) by the rate from
// ORIGINAL's first picture; and each picture's field order and frame kind as
// ORIGINAL shows it. `v` is the encode taken apart, `read(from, to)` gives
// its bytes [from, to), and `put` takes OUT's pieces in order, a GOP at a
// time; `gop_at`, if given, gets where each GOP starts among them (and,
// last, their end).
void splice_gops(const movie& m, const layout& l, const video_syntax& v, std::uint64_t size,
                 const std::function<bytes(std::size_t, std::size_t)>& read,
                 const std::function<void(std::span<const std::uint8_t>)>& put,
                 const std::string& name, bool delays, std::vector<std::size_t>* gop_at) {
    const auto& s = *m.sequence;
    if (v.sequences.empty() || v.sequences.front().width != s.width ||
        v.sequences.front().height != s.height || v.sequences.front().rate_code != s.rate_code ||
        v.sequences.front().mpeg2 != s.mpeg2 ||
        (s.mpeg2 && (v.sequences.front().chroma_format != s.chroma_format ||
                     (s.progressive && !v.sequences.front().progressive))) ||
        v.sequences.front().intra_matrix != s.intra_matrix ||
        v.sequences.front().inter_matrix != s.inter_matrix)
        refuse(name,
               "ffmpeg's encoder output has other decoding values than ORIGINAL's (size, "
               "frame rate, MPEG version, chroma, progressive or quantiser matrices)");
    // Where each GOP's I-picture is shown, from the encode's first picture.
    std::vector<std::uint64_t> shown_first(v.gops.size());
    std::uint64_t before = 0;
    bool keys_match = v.gops.size() == l.keys.size();
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        shown_first[k] = before;
        const auto& i = v.pictures[v.gops[k].first_picture];
        if (keys_match && before + i.temporal_reference != l.keys[k]) keys_match = false;
        before += v.gops[k].pictures;
    }
    if (v.pictures.size() != l.frames || !keys_match)
        refuse(name, "ffmpeg's encoder made " + std::to_string(v.gops.size()) + " GOPs of " +
                         std::to_string(v.pictures.size()) + " pictures where " +
                         std::to_string(l.keys.size()) + " GOPs of " + std::to_string(l.frames) +
                         " with I-pictures as ORIGINAL's were planned");
    // Display flags to keep: an interlaced movie's, and repeated fields.
    const bool fields = s.mpeg2 && (!s.progressive || m.repeats);
    std::uint64_t written = 0;
    for (std::size_t k = 0; k < v.gops.size(); ++k) {
        const std::size_t from = v.gops[k].at;
        std::size_t to = k + 1 < v.gops.size()
                             ? (v.gops[k + 1].sequence ? v.sequences[*v.gops[k + 1].sequence].at
                                                       : v.gops[k + 1].at)
                             : static_cast<std::size_t>(size);
        for (std::size_t e : v.sequence_ends)
            if (e >= from && e < to) to = e;  // ffmpeg's end code is left out
        bytes seg = read(from, to);
        const std::uint64_t shown = l.shown_from + shown_first[k];
        put_time_code(m, seg, 0, shown, v.gops[k].closed);
        const auto block = sequence_block(m, gop_showing(m, shown));
        const std::uint64_t seg_at = written + block.size();  // where seg lands in OUT's pieces
        for (std::size_t n = v.gops[k].first_picture;
             n < v.gops[k].first_picture + v.gops[k].pictures; ++n) {
            const auto& p = v.pictures[n];
            unsigned delay = 0xFFFF;
            if (delays)
                delay = static_cast<unsigned>(std::clamp<std::int64_t>(
                    delay_by_rate(m, 0, m.syntax.pictures[0].vbv_delay, seg_at + (p.at - from), n),
                    0, most_delay(m)));
            mpeg::set_picture_header(seg, p.at - from, p.temporal_reference, delay);
            if (!fields || p.coding_extension == 0) continue;
            const auto& o = m.shown[l.shown_from + shown_first[p.gop] + p.temporal_reference];
            // A frame coded with frame DCT and prediction alone may be shown
            // as ORIGINAL shows it; one coded interlaced is an interlaced
            // frame.
            const bool progressive = p.frame_pred_frame_dct && o.progressive;
            mpeg::set_display_flags(seg, p.coding_extension - from, o.top_first,
                                    progressive && o.repeat, progressive, s.chroma_format == 1);
        }
        if (gop_at != nullptr) gop_at->push_back(written);
        put(block);
        put(seg);
        written += block.size() + seg.size();
    }
    if (gop_at != nullptr) gop_at->push_back(written);
}

// A run's encode, held whole (a run is a few GOPs), spliced.
bytes splice_encoded(const movie& m, const layout& l, const bytes& encoded, const std::string& name,
                     std::vector<std::size_t>* gop_at = nullptr) {
    const video_syntax v = mpeg::parse_video(encoded);
    bytes out;
    out.reserve(encoded.size() + encoded.size() / 8);
    splice_gops(
        m, l, v, encoded.size(),
        [&](std::size_t from, std::size_t to) {
            return bytes(encoded.begin() + static_cast<std::ptrdiff_t>(from),
                         encoded.begin() + static_cast<std::ptrdiff_t>(to));
        },
        [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, name,
        false, gop_at);
    return out;
}

// The whole movie's encode, in file `from`, spliced into file `into` a GOP
// at a time, never held whole; ORIGINAL's end code, if it ends with one,
// after it. Its size.
std::uint64_t splice_file(const movie& m, const layout& l, const std::string& from,
                          const std::string& into, const std::string& name, bool delays,
                          bool end_code = true, std::vector<std::size_t>* gop_at = nullptr) {
    std::uint64_t size = 0;
    platform::file in = open_sized(from, size);
    const video_syntax v = parse_file(in, size, from);
    file_writer out(into);
    splice_gops(
        m, l, v, size,
        [&](std::size_t begin, std::size_t end) { return read_range(in, begin, end, from); },
        [&](std::span<const std::uint8_t> b) { out.put(b); }, name, delays, gop_at);
    if (end_code && !m.syntax.sequence_ends.empty() &&
        m.syntax.sequence_ends.back() + 4 == m.es_size) {
        const std::uint8_t end[4] = {0, 0, 1, 0xB7};
        out.put(end);
    }
    return out.close();
}

bytes splice_run(const movie& m, const planned_run& r, bytes encoded, const std::string& name,
                 std::vector<std::size_t>* gop_at = nullptr) {
    return splice_encoded(m, layout_of(m, r), std::move(encoded), name, gop_at);
}

// The run's spliced bytes, kept in a file of the temporary folder.
void keep(planned_run& r, std::span<const std::uint8_t> es, const std::string& folder) {
    r.file = folder + "run-" + std::to_string(r.first) + ".m2v";
    write_whole(r.file, es);
    r.bytes = es.size();
}

// The run's bytes from its quantiser takes, GOP by GOP (each is closed and
// starts with the sequence header block, so takes mix freely): every GOP
// from the coarsest take, then as many as fit its share moved one take
// finer at a time, the cheapest first. False if even the coarsest is over.
void assemble(planned_run& r, const std::string& folder);

bool mix_takes(planned_run& r, const std::string& folder) {
    r.level.clear();
    if (r.takes.empty()) return false;
    std::sort(r.takes.begin(), r.takes.end(),
              [](const take& a, const take& b) { return a.q < b.q; });
    const std::size_t gops = r.takes.front().gop_at.size() - 1;
    auto size = [&](std::size_t t, std::size_t g) {
        return r.takes[t].gop_at[g + 1] - r.takes[t].gop_at[g];
    };
    const std::size_t coarsest = r.takes.size() - 1;
    std::vector<std::size_t> level(gops, coarsest);
    std::uint64_t total = r.takes.back().gop_at.back();
    if (total > r.share) return false;
    for (std::size_t t = coarsest; t-- > 0;) {
        std::vector<std::size_t> order;
        for (std::size_t g = 0; g < gops; ++g)
            if (level[g] == t + 1) order.push_back(g);
        auto cost = [&](std::size_t g) {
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

// The run's bytes from its takes at the levels chosen, kept in its file.
void assemble(planned_run& r, const std::string& folder) {
    r.quantiser = 0;
    r.finest = 31;
    r.file = folder + "run-" + std::to_string(r.first) + ".m2v";
    file_writer out(r.file);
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
        r.quantiser = std::max(r.quantiser, t.q);
        r.finest = std::min(r.finest, t.q);
    }
    r.bytes = out.close();
}

// What the mixed runs leave of their shares (less where they are over).
std::int64_t room_left(const std::vector<planned_run>& runs) {
    std::int64_t left = 0;
    for (const auto& r : runs)
        if (!r.bitrate_bound && !r.level.empty())
            left += static_cast<std::int64_t>(r.share) - static_cast<std::int64_t>(r.bytes);
    return left;
}

// What the runs' own mixes leave of their shares goes to GOPs of any run,
// one take finer at a time, the cheapest first, while all their bytes stay
// within all their shares: the room goes where it buys the most GOPs.
void mix_across(std::vector<planned_run>& runs, const std::string& folder) {
    std::int64_t left = room_left(runs);
    struct step {
        std::size_t run, gop;
        std::int64_t cost;
    };
    std::vector<bool> changed(runs.size(), false);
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
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (changed[k]) assemble(runs[k], folder);
}

// ORIGINAL's GOP `g` after a run that took its leading B-pictures: it
// starts with its I-picture, is closed, and its temporal references drop by
// the pictures taken.
bytes closed_after_run(const movie& m, std::size_t g) {
    const std::size_t from = segment_start(m, g), to = segment_start(m, g + 1);
    bytes seg = es_range(m, from, to);
    const auto& gop = m.syntax.gops[g];
    const unsigned taken = leading_b(m, g);
    put_time_code(m, seg, gop.at - from, m.base[g] + taken, true);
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

// OUT's video, written to `into` a piece at a time: ORIGINAL's GOPs that
// stay, copied in pieces, and each run's bytes from its file. A
// constant-rate movie's I-picture decoded later after a run that took its
// leading B-pictures gets its vbv_delay by the rate. Its size.
std::int64_t moved_delay(const movie& m, const planned_run& r);
std::int64_t most_delay(const movie& m);

std::uint64_t splice_into(const movie& m, const std::vector<planned_run>& runs,
                          const std::string& into) {
    file_writer out(into);
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    auto copy = [&](const std::string& name, platform::file& from, std::uint64_t begin,
                    std::uint64_t end) {
        for (std::uint64_t k = begin; k < end; k += piece)
            out.put(read_range(from, k, std::min(end, k + piece), name));
    };
    std::size_t g = 0;
    std::size_t next_run = 0;
    const planned_run* borrowed = nullptr;  // the run that took the next GOP's B-pictures
    while (g < m.syntax.gops.size()) {
        check_interrupt(into);
        if (next_run < runs.size() && runs[next_run].first == g) {
            const planned_run& r = runs[next_run++];
            std::error_code error;
            platform::file f = platform::file::open_for_reading(r.file, error);
            if (error) refuse(r.file, "cannot open it", error);
            copy(r.file, f, 0, r.bytes);
            // A sequence end code closing ORIGINAL's last GOP of the run
            // stays; one inside the run is not carried over.
            const std::size_t to = segment_start(m, r.last + 1);
            for (std::size_t e : m.syntax.sequence_ends)
                if (e + 4 == to) {
                    const std::uint8_t end[4] = {0, 0, 1, 0xB7};
                    out.put(end);
                }
            borrowed = r.borrows ? &r : nullptr;
            g = r.last + 1;
            continue;
        }
        if (borrowed != nullptr) {
            bytes seg = closed_after_run(m, g);
            if (m.constant_rate) {
                const auto& i = first_of(m, g);
                const std::int64_t d =
                    std::clamp<std::int64_t>(moved_delay(m, *borrowed), 0, most_delay(m));
                mpeg::set_picture_header(seg, i.at - segment_start(m, g), 0,
                                         static_cast<unsigned>(d));
            }
            out.put(seg);
        } else {
            copy(m.es_name, *m.es_file, segment_start(m, g), segment_start(m, g + 1));
        }
        borrowed = nullptr;
        ++g;
    }
    return out.close();
}

// ---- constant rate ----

// A constant-rate movie's bytes arrive at its bit rate, so a picture's
// vbv_delay follows from another's: its decoding time less the time its
// bytes before took to arrive. `anchor` is ORIGINAL's picture the trajectory
// is held to; `at` a picture's offset in the same stream offsets as the
// anchor's, and `decoded` its place in decoding order.
std::int64_t delay_by_rate(const movie& m, std::size_t anchor, std::int64_t anchor_delay,
                           std::uint64_t at, std::uint64_t decoded) {
    const auto& a = m.syntax.pictures[anchor];
    const double ticks = static_cast<double>(anchor_delay) +
                         (static_cast<double>(decoded) - static_cast<double>(anchor)) * 90000.0 *
                             m.rate_den / m.rate_num -
                         (static_cast<double>(at) - static_cast<double>(a.at)) * 8.0 * 90000.0 /
                             static_cast<double>(m.bit_rate);
    return static_cast<std::int64_t>(std::llround(ticks));
}

// How far ORIGINAL's own vbv_delays stray from the rate's, held to its
// first picture's: its encoder's rounding, allowed to the runs too.
std::int64_t deviation_of(const movie& m) {
    if (!m.constant_rate) return 0;
    std::int64_t most = 0;
    for (std::size_t k = 0; k < m.syntax.pictures.size(); ++k) {
        const std::int64_t d =
            delay_by_rate(m, 0, m.syntax.pictures[0].vbv_delay, m.syntax.pictures[k].at, k);
        most =
            std::max(most, std::abs(d - static_cast<std::int64_t>(m.syntax.pictures[k].vbv_delay)));
    }
    return most + 1;
}

std::int64_t most_delay(const movie& m) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        0xFFFE, m.vbv_bits * 90000 / std::max<std::uint64_t>(1, m.bit_rate)));
}

// Sets the vbv_delay of pictures [from, to) of `es` by the rate, held to
// ORIGINAL's picture `anchor`; false if one leaves the buffer's range. `es`
// may be a piece of OUT's video: `shift` is its offset there, and `place`
// the decoding place of its first picture.
bool set_delays(const movie& m, bytes& es, const video_syntax& v, std::size_t from, std::size_t to,
                std::size_t anchor, std::uint64_t shift, std::size_t place) {
    const std::int64_t most = most_delay(m);
    bool fits = true;
    for (std::size_t k = from; k < to && k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        const std::int64_t d =
            delay_by_rate(m, anchor, m.syntax.pictures[anchor].vbv_delay, p.at + shift, k + place);
        // ORIGINAL's own rounding is allowed past the range's ends.
        mpeg::set_picture_header(es, p.at, p.temporal_reference,
                                 static_cast<unsigned>(std::clamp<std::int64_t>(d, 0, most)));
    }
    return fits;
}

// The encoder's initial buffer fullness, in bits, for a run whose first
// picture is ORIGINAL's first of GOP `g`: ORIGINAL's fullness when it is
// decoded, and the headers before it, which the encoder's buffer holds at
// its start and takes out with the picture.
std::uint64_t fullness_at(const movie& m, std::size_t g) {
    const std::uint64_t bits = std::uint64_t{first_of(m, g).vbv_delay} * m.bit_rate / 90000;
    return bits + 8 * (first_of(m, g).at - segment_start(m, g));
}

// ---- the temporary folder ----

// A name part no other run holds: the process and a random number.
std::string unique_part() {
    static std::atomic<unsigned> made{0};
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char text[64];
    std::snprintf(text, sizeof text, "%08x%08x%04x", random(),
                  static_cast<unsigned>(now) ^ static_cast<unsigned>(platform::process_id()),
                  made++ & 0xFFFFu);
    return text;
}

// The run's temporary folder, beside OUT: made new under a name no other
// run holds (created exclusively, with a random part), so that removing it
// removes only what this run put there.
class temporary_folder {
public:
    explicit temporary_folder(const std::string& out) {
        const std::string target = platform::final_name(out);
        const std::string dir = platform::directory_part(target);
        const std::string stem = dir + "." + target.substr(dir.size()) + ".quibrel-hardsub.";
        std::error_code error;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string name = stem + unique_part() + ".tmp";
            error.clear();
            if (std::filesystem::create_directory(path_of(name), error)) {
                path_ = name + "/";
                // A repeated signal leaves this folder's removal to run.
                platform::hold_for_cleanup(true);
                return;
            }
            if (error) break;  // it could not be made; one that exists is not ours
        }
        refuse(out, "cannot make a folder beside it (" + stem + "*.tmp)", error);
    }
    ~temporary_folder() {
        std::error_code error;
        std::filesystem::remove_all(path_of(path_), error);
        platform::hold_for_cleanup(false);
    }
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::uint64_t mux_size(const request& req, const std::string& newvideo, const std::string& out,
                       bool dry_run, std::vector<std::string>* warnings,
                       mux::outcome* facts = nullptr) {
    mux::request m;
    m.original = req.original;
    m.newvideo = newvideo;
    m.out = out;
    m.dry_run = dry_run;
    mux::outcome o;
    mux::problem p;
    if (!mux::mux(m, o, p)) {
        check_interrupt(req.out);
        // A fault of the video made here is told of OUT, without the
        // advice meant for one who made it.
        if (!p.advice.empty() && newvideo != req.original)
            refuse(req.out, "its re-encoded video can't be muxed in ORIGINAL's frame: " + p.what);
        refuse(p.subject, p.what, p.cause);
    }
    if (warnings != nullptr)
        for (const auto& w : o.warnings)
            if (w.find(" larger than ") == std::string::npos &&
                w.find(" more than ") == std::string::npos)
                warnings->push_back(w);
    if (facts != nullptr) *facts = o;
    return o.out_size;
}

// The most bits a second the video may take: what ORIGINAL's mux rate
// carries beside the kept sound, less the pack and packet headers. Every
// encode is held to it, whatever ORIGINAL's own vbv_delays say.
double video_ceiling(const movie& m, const mux::outcome& base) {
    const double seconds = static_cast<double>(m.pictures) * m.rate_den / m.rate_num;
    const double pack = base.pack_size > 64 ? static_cast<double>(base.pack_size) : 2048.0;
    const double payload = (pack - 40.0) / pack;
    const double sound = seconds > 0 ? static_cast<double>(base.kept_bytes) / seconds : 0;
    return std::max(16000.0, (base.mux_rate - sound) * payload * 8 * 0.97);
}

// The new video muxed for real into the temporary folder, the warnings
// kept; its size. What fits is then moved into place, and what doesn't is
// muxed again, so no mux is made twice over.
std::uint64_t mux_in_folder(const request& req, const std::string& video, const std::string& folder,
                            std::vector<std::string>& warnings) {
    warnings.clear();  // a mux made again says its own
    return mux_size(req, video, folder + "out.pss", false, &warnings);
}

// OUT takes its name only when no interrupt came: after that, the run
// succeeded whatever arrives.
void move_into_place(const request& req, const std::string& folder) {
    check_interrupt(req.out);
    const std::string target = platform::final_name(req.out);
    std::error_code error = platform::rename_file(folder + "out.pss", target);
    if (!error) error = platform::sync_directory_of(target);
    if (error) refuse(req.out, "cannot write it", error);
}

// ORIGINAL as it is, to OUT: copied by the platform's copy, never held whole.
void copy_file(platform::file& from, std::uint64_t size, const std::string& from_name,
               const std::string& to_final) {
    const std::string dir = platform::directory_part(to_final);
    const std::string temporary =
        dir + "." + to_final.substr(dir.size()) + ".quibrel-hardsub." + unique_part() + ".part";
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

// What the runs and the mux share: the request, the movie, ffmpeg and the
// subtitles' name in its folder.
struct job {
    const request& req;
    outcome& result;
    const movie& m;
    const ffmpeg_tool& ff;
    std::string subs;
    std::string folder;
};

void report_runs(outcome& result, std::vector<planned_run>& runs, bool encoded) {
    for (auto& r : runs) {
        r.report.first_gop = r.first;
        r.report.gops = r.last - r.first + 1;
        r.report.pictures = r.shown_to - r.shown_from;
        r.report.original_bytes = r.original_bytes;
        r.report.share = r.share;
        if (encoded) r.report.bytes = r.bytes;
        // In quantiser_scale; 0: the last encode was rate-controlled.
        const auto scale = [&](unsigned code) { return mpeg::quantiser_scale(code, r.non_linear); };
        r.report.quantiser = encoded && r.bitrate_bound ? 0 : scale(r.quantiser);
        r.report.finest =
            scale(encoded && !r.bitrate_bound && r.finest != 0 ? r.finest : r.quantiser);
        result.runs.push_back(r.report);
    }
}

// A constant-rate movie keeps its size: OUT is its own video muxed again.
void check_constant_size(const job& j, std::uint64_t base) {
    if (base > j.result.max_size)
        refuse(j.req.original,
               "is a constant-rate movie whose own video, muxed again, is " + std::to_string(base) +
                   " bytes, over the max size of " + std::to_string(j.result.max_size) +
                   " bytes: its re-encoded GOPs keep its bytes exactly, so raise --max-size "
                   "(quibrel-info's room)");
}

// The end code a run carries over from its last GOP, if any.
bool carries_end_code(const movie& m, const planned_run& r) {
    const std::size_t to = segment_start(m, r.last + 1);
    for (std::size_t e : m.syntax.sequence_ends)
        if (e + 4 == to) return true;
    return false;
}

// Decoding places in OUT whose vbv_delay a run sets: its own pictures, and
// the I-picture after it when it took that GOP's leading B-pictures.
std::pair<std::size_t, std::size_t> run_places(const movie& m, const planned_run& r) {
    const auto& gops = m.syntax.gops;
    const std::size_t from = gops[r.first].first_picture;
    if (r.last + 1 >= gops.size()) return {from, m.syntax.pictures.size()};
    const std::size_t next = gops[r.last + 1].first_picture;
    return {from, r.borrows ? next + leading_b(m, r.last + 1) + 1 : next};
}

// The vbv_delay by the rate of the I-picture after a constant-rate run that
// took its GOP's leading B-pictures: it is decoded as many frames later, and
// its bytes stay where they were, so its vbv_delay follows from ORIGINAL's
// layout alone.
std::int64_t moved_delay(const movie& m, const planned_run& r) {
    const std::size_t anchor = m.syntax.gops[r.first].first_picture;
    const auto& i = first_of(m, r.last + 1);
    const std::size_t place = m.syntax.gops[r.last + 1].first_picture + leading_b(m, r.last + 1);
    return delay_by_rate(
        m, anchor, m.syntax.pictures[anchor].vbv_delay,
        segment_start(m, r.first) + r.original_bytes + (i.at - segment_start(m, r.last + 1)),
        place);
}

// A constant-rate run: encoded at ORIGINAL's rate from ORIGINAL's buffer
// fullness at its first picture, less a reserve that grows until the run
// fits the bytes its pictures held, with every vbv_delay in range. Zero
// bytes fill it up to them, so every later picture keeps its place.
struct constant_run {
    std::size_t anchor = 0;      // ORIGINAL's first picture of the run
    std::uint64_t at = 0;        // where the run starts in the video
    std::size_t from = 0;        // its first decoding place
    std::uint64_t fullness = 0;  // the encoder's initial buffer fullness, in bits
    std::uint64_t room = 0;      // the bytes it fills
    std::uint64_t reserve = 0;
    int attempts = 0;
    std::string why;  // what the last encode missed
};

constexpr int constant_attempts = 6;

constant_run plan_constant(const job& j, const planned_run& r) {
    const movie& m = j.m;
    constant_run c;
    c.anchor = m.syntax.gops[r.first].first_picture;
    c.at = segment_start(m, r.first);
    c.fullness = fullness_at(m, r.first);
    c.room = r.original_bytes - (carries_end_code(m, r) ? 4 : 0);
    c.reserve = m.vbv_bits / 10;
    const auto [from, to] = run_places(m, r);
    c.from = from;
    // The I-picture after a run that took its GOP's leading B-pictures is
    // decoded later by as many frames, and its bytes stay where they were:
    // its vbv_delay follows from ORIGINAL's layout alone.
    if (r.borrows) {
        const std::int64_t moved = moved_delay(m, r);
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

// The run's bytes are the rate's over its time less what the buffer gains:
// the encoder must end it as full as ORIGINAL did. A larger reserve makes
// its buffer smaller and its end fuller.
rate_control constant_rate_of(const job& j, const planned_run& r, const constant_run& c) {
    const movie& m = j.m;
    if (c.attempts >= constant_attempts || c.reserve >= c.fullness || c.reserve >= m.vbv_bits)
        refuse(j.req.original, "no buffer reserve keeps the constant-rate run of " +
                                   pictures_text(r.shown_from, r.shown_to) + " within its " +
                                   std::to_string(c.room) + " bytes (the last encode: " + c.why +
                                   "): use --whole with a larger --max-size (quibrel-info's room)");
    rate_control rc;
    rc.kind = rate_control::constant;
    rc.bits = m.bit_rate;
    rc.bufsize = m.vbv_bits - c.reserve;
    rc.init = c.fullness - c.reserve;
    return rc;
}

// Whether an encode of the run fits its bytes with every vbv_delay in
// range, as they will stand in OUT: the run starts where ORIGINAL's GOP did.
// If so, it becomes the run's, filled up with zero bytes.
bool constant_fits(const job& j, planned_run& r, constant_run& c, bytes e) {
    bytes spliced = splice_run(j.m, r, std::move(e), j.req.original);
    if (spliced.size() > c.room) {
        c.why = std::to_string(spliced.size()) + " bytes";
        return false;
    }
    spliced.resize(c.room, 0);
    // Its vbv_delays as they stand in OUT, where it starts at ORIGINAL's
    // offset and decoding place.
    const video_syntax v = mpeg::parse_video(spliced);
    if (!set_delays(j.m, spliced, v, 0, v.pictures.size(), c.anchor, c.at, c.from)) {
        c.why = "a vbv_delay out of the buffer's range";
        return false;
    }
    keep(r, spliced, j.folder);
    return true;
}

// The whole movie, decoded, burnt and encoded in one pass, with ORIGINAL's
// I-picture positions and coding values, under the size rule.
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
    constexpr double payload = (2048.0 - 40.0) / 2048.0;
    const double seconds = static_cast<double>(m.pictures) * m.rate_den / m.rate_num;
    rate_control rc;
    std::uint64_t reserve = m.vbv_bits / 10;
    if (m.constant_rate) {
        check_constant_size(j, base);
        all.share = all.original_bytes;
    } else {
        const double target =
            static_cast<double>(m.es_size) +
            (static_cast<double>(result.max_size) - static_cast<double>(base)) * payload;
        if (target < 0.25 * static_cast<double>(m.es_size))
            refuse(j.req.original, "the max size (" + std::to_string(result.max_size) +
                                       " bytes) leaves the video less than a quarter of its "
                                       "bytes: raise --max-size (quibrel-info's room)");
        all.share = static_cast<std::uint64_t>(target);
        // A bitrate bound, as a run's last encodes have: an average alone
        // is not held over a short movie. The buffer starts full.
        rc.kind = rate_control::bound;
        rc.bufsize = m.vbv_bits;
        rc.init = std::min<std::uint64_t>(m.vbv_bits, 4 * all.share);
        // The buffer holds no more at the first picture's decoding than the
        // mux can bring before it, at most one picture before it is shown.
        const double lead = facts.video_lead - static_cast<double>(m.rate_den) / m.rate_num;
        if (lead > 0)
            rc.init = std::min<std::uint64_t>(rc.init, static_cast<std::uint64_t>(lead * ceiling));
        rc.bits = static_cast<std::uint64_t>(std::min(
            ceiling, std::max(16000.0, (8.0 * target - static_cast<double>(rc.init)) / seconds)));
    }
    if (j.req.dry_run) {
        all.quantiser = 0;
        std::vector<planned_run> one{all};
        report_runs(result, one, false);
        return true;
    }
    const std::string input = absolute_name(j.req.original);
    const std::string video = j.folder + "video.m2v";
    const auto& coding = m.syntax.pictures.front();
    for (;;) {
        if (m.constant_rate) {
            if (reserve >= fullness_at(m, 0) || reserve >= m.vbv_bits)
                refuse(j.req.original,
                       "no buffer reserve keeps every vbv_delay of the re-encoded movie in the "
                       "buffer's range");
            rc.kind = rate_control::constant;
            rc.bits = m.bit_rate;
            rc.bufsize = m.vbv_bits - reserve;
            rc.init = fullness_at(m, 0) - reserve;
            all.report.reserve = reserve;
        }
        // Burnt at ORIGINAL's times, then counted a frame apart: the
        // encoder takes the pictures as coded, whatever fields they repeat.
        const std::string filters =
            subtitles_filter(j.subs, j.req.fonts_dir) + ",setpts=N/FRAME_RATE/TB" + field_filter(l);
        std::vector<std::string> args{"-i", input, "-map", "0:v:0", "-an", "-sn", "-vf", filters};
        const auto more = encoder_args(m, coding, l, rc, "whole.m2v");
        args.insert(args.end(), more.begin(), more.end());
        j.ff.run(args, "decoding, burning and encoding the whole movie", {"whole.m2v"},
                 {m.pictures, std::uint64_t{m.sequence->width} * m.sequence->height, 1});
        ++all.report.encodes;
        all.bytes =
            splice_file(m, l, j.folder + "whole.m2v", video, j.req.original, m.constant_rate);
        // ffmpeg chooses where B-pictures go: a P-picture where ORIGINAL
        // shows the next GOP's leading B-picture makes a GOP longer than
        // ORIGINAL's longest (past the disc format's limit). The movie is
        // then encoded again in closed GOPs that keep within it.
        if (!l.closed) {
            std::size_t longest = 0;
            for (const auto& g : parse_file(video).gops) longest = std::max(longest, g.pictures);
            if (longest > m.longest_gop) {
                l.closed = true;
                l.keys = closed_gop_starts(m, 0, m.syntax.gops.size() - 1, 0, m.pictures);
                continue;
            }
        }
        const std::uint64_t size = mux_in_folder(j.req, video, j.folder, result.warnings);
        if (size <= result.max_size) {
            result.out_size = size;
            break;
        }
        if (m.constant_rate || result.retries >= 3)
            refuse(j.req.out,
                   "is " + std::to_string(size) + " bytes after " + std::to_string(result.retries) +
                       " retries, over the max size of " + std::to_string(result.max_size) +
                       ": raise --max-size (quibrel-info's room)");
        ++result.retries;
        // The video's own bytes over its budget: the sound stays as it is.
        const double video_bytes = static_cast<double>(all.bytes);
        const double over = static_cast<double>(size - result.max_size) / payload;
        rc.bits = static_cast<std::uint64_t>(static_cast<double>(rc.bits) * (video_bytes - over) /
                                             video_bytes * 0.98);
    }
    move_into_place(j.req, j.folder);
    all.bitrate_bound = true;
    std::vector<planned_run> one{std::move(all)};
    report_runs(result, one, true);
    return true;
}

}  // namespace

// The fonts folder as ffmpeg, running in the temporary folder, must be
// given it: absolute, byte for byte otherwise; refused where it doesn't
// exist or holds no font file.
std::optional<std::string> fonts_folder(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    std::error_code error;
    const std::filesystem::path folder = path_of(*given);
    if (!std::filesystem::is_directory(folder, error))
        refuse(*given, "is no folder of fonts: it doesn't exist, or is not a folder");
    bool fonts = false;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end && !fonts;
         it.increment(error)) {
        const std::string ext = subtitle_extension(text_of(it->path().filename()));
        fonts = ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc" || ext == ".pfa" ||
                ext == ".pfb" || ext == ".woff" || ext == ".woff2";
    }
    if (!fonts)
        refuse(*given, "holds no font file (.ttf, .otf, .ttc): give the folder the fonts are in");
    return absolute_name(*given);
}

// Less room than this on OUT's disk after a failure: the disk is full.
constexpr std::uint64_t full_disk = std::uint64_t{4} << 20;

bool hardsub(const request& given, outcome& result, problem& failure) {
    try {
        request req = given;
        req.fonts_dir = fonts_folder(given.fonts_dir);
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
        // At most 2^63 bytes: every size sum and conversion stays in range.
        result.max_size =
            std::min(req.max_size ? *req.max_size : *original_size, std::uint64_t{1} << 63);

        // ffmpeg is found, checked and counts ORIGINAL's pictures while
        // ORIGINAL is read; a fault in ORIGINAL is told first.
        // ORIGINAL's video goes to the temporary folder.
        temporary_folder work(req.out);
        ffmpeg_tool ff;
        ff.folder = work.path();
        std::exception_ptr ffmpeg_fault, count_fault;
        std::thread checking([&] {
            try {
                ff.program = find_ffmpeg(req);
            } catch (...) {
                ffmpeg_fault = std::current_exception();
                return;
            }
            // The pictures ffmpeg reads in ORIGINAL, hashed as they are,
            // while its version is checked; a fault of the version is told
            // first.
            std::thread counting([&] {
                try {
                    ff.run({"-copyts", "-start_at_zero", "-i", absolute_name(req.original), "-map",
                            "0:v:0", "-c", "copy", "-f", "framecrc", "-y", "count.crc"},
                           "counting the pictures of " + req.original, {"count.crc"},
                           // Read, not decoded: a picture a kilobyte, a
                           // hundredth of the time of one decoded.
                           {*original_size / 1024, 720 * 576 / 100, 0});
                } catch (...) {
                    count_fault = std::current_exception();
                }
            });
            try {
                check_ffmpeg(ff);
            } catch (...) {
                ffmpeg_fault = std::current_exception();
            }
            counting.join();
        });
        std::optional<movie> read;
        try {
            read.emplace(read_movie(req.original, req.whole, work.path()));
        } catch (...) {
            checking.join();
            throw;
        }
        checking.join();
        if (ffmpeg_fault) std::rethrow_exception(ffmpeg_fault);
        if (count_fault) std::rethrow_exception(count_fault);
        read->deviation = deviation_of(*read);
        // ffmpeg must see the pictures the headers give: the burn counts on
        // it. And its times of the first picture set every picture's.
        const bytes counted = read_whole(ff.folder + "count.crc", std::uint64_t{1} << 30);
        const std::string count_text(counted.begin(), counted.end());
        const std::size_t seen = frame_hashes(count_text).size();
        if (seen != read->pictures)
            refuse(req.original, "ffmpeg reads " + std::to_string(seen) +
                                     " pictures in its video, where its headers give " +
                                     std::to_string(read->pictures) +
                                     ": the burn could not be put in its place");
        read->lead = earliest_stamp(count_text);
        const movie& m = *read;
        result.pictures = m.pictures;
        result.gops = m.syntax.gops.size();
        result.constant_rate = m.constant_rate;
        result.interlaced = !m.sequence->progressive;
        result.whole = req.whole;

        // The subtitles under a plain name, in the folder ffmpeg runs in.
        const std::string subs = "subs" + subtitle_extension(req.subtitles);
        write_whole(work.path() + subs, subtitles_text);
        const job j{req, result, m, ff, subs, work.path()};

        // A file without one event draws nothing (and the renderer refuses
        // an empty one).
        const std::string text(subtitles_text.begin(), subtitles_text.end());
        const bool events =
            text.find("-->") != std::string::npos || text.find("Dialogue:") != std::string::npos;
        std::vector<bool> touched(m.pictures, false);
        if (events && !req.whole)
            touched =
                touched_pictures(ff, m, subs, req.fonts_dir, event_spans(req.subtitles, text));
        if (req.whole) return whole_movie(j);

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

        mux::outcome facts;
        const std::uint64_t base =
            mux_size(req, req.original, req.out + ".check", true, nullptr, &facts);
        const double ceiling = video_ceiling(m, facts);
        const std::string video = work.path() + "video.m2v";
        std::uint64_t to_encode = 0, encoded_pictures = 0;
        for (const auto& r : runs) to_encode += r.shown_to - r.shown_from;
        if (m.constant_rate) {
            // Each run fills exactly the bytes its pictures held.
            check_constant_size(j, base);
            for (auto& r : runs) r.share = r.original_bytes;
            if (req.dry_run) {
                report_runs(result, runs, false);
                return true;
            }
            std::vector<constant_run> plans;
            for (const auto& r : runs) plans.push_back(plan_constant(j, r));
            std::vector<std::size_t> pending(runs.size());
            for (std::size_t k = 0; k < runs.size(); ++k) pending[k] = k;
            while (!pending.empty()) {
                std::vector<order> orders;
                for (std::size_t k : pending)
                    orders.push_back({k, {constant_rate_of(j, runs[k], plans[k])}});
                const std::vector<std::vector<std::string>> encoded =
                    encode_round(ff, m, runs, orders, req.original, subs, req.fonts_dir);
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
                if (req.progress) req.progress(encoded_pictures, to_encode);
                pending = std::move(next);
            }
            const std::uint64_t spliced = splice_into(m, runs, video);
            if (spliced != m.es_size)
                refuse(req.original, "the spliced video is " + std::to_string(spliced) +
                                         " bytes where ORIGINAL's is " + std::to_string(m.es_size));
            result.out_size = mux_in_folder(req, video, work.path(), result.warnings);
            move_into_place(req, work.path());
            for (auto& r : runs) r.bitrate_bound = true;
            report_runs(result, runs, true);
            return true;
        }

        // The room: the max size less ORIGINAL's own video muxed again in its
        // frame, shared by the runs in proportion to their ORIGINAL bytes,
        // less the pack and PES headers the extra bytes need.
        const double room = static_cast<double>(result.max_size) - static_cast<double>(base);
        std::uint64_t all_original = 0;
        for (const auto& r : runs) all_original += r.original_bytes;
        constexpr double payload = (2048.0 - 40.0) / 2048.0;
        auto set_shares = [&](double extra) {
            for (auto& r : runs) {
                const double own = static_cast<double>(r.original_bytes);
                const double share =
                    own + extra * payload * own / static_cast<double>(all_original);
                // No more than the mux rate carries over the run's time,
                // and half the buffer that fills before it.
                const double seconds =
                    static_cast<double>(r.shown_to - r.shown_from) * m.rate_den / m.rate_num;
                const double carried = ceiling * seconds / 8 + static_cast<double>(m.vbv_bits) / 16;
                r.share = share > 0 ? static_cast<std::uint64_t>(std::min(share, carried)) : 0;
            }
        };
        set_shares(room);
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

        // Every run encoded in rounds, one decode and burn a run each, until
        // its GOPs fit its share: each round encodes the next two quantisers
        // from ORIGINAL's median on, and the run's bytes mix them GOP by GOP.
        // After four quantiser encodes, a bound that holds takes over.
        const double frame = static_cast<double>(m.rate_den) / m.rate_num;
        for (auto& r : runs) r.next_q = r.quantiser;
        auto rates_of = [&](planned_run& r) {
            std::vector<rate_control> rcs;
            if (r.report.encodes < r.bound_after && r.next_q <= r.most_code) {
                // ORIGINAL's own quantisers first, alone: at them a picture
                // costs about what it did, so most runs fit the room; then
                // two steps a round.
                const int encodes =
                    r.report.encodes == 0 ? 1 : std::min(2, r.bound_after - r.report.encodes);
                for (unsigned q = r.next_q; q <= std::min(r.most_code, r.next_q + encodes - 1);
                     ++q) {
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
                largest_i =
                    std::max<std::uint64_t>(largest_i, first_of(m, g).end - first_of(m, g).at);
            // The buffer's initial fill: 12 times the largest I-picture's
            // bytes, in bits, at most the VBV and half the share, so that a
            // short run keeps a rate.
            const std::uint64_t init = std::min({12 * largest_i, m.vbv_bits, 4 * r.share});
            const double rate =
                std::min(ceiling, (8.0 * static_cast<double>(r.share) - static_cast<double>(init)) /
                                      seconds);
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
        };
        // The runs whose takes mix within their shares are done; the rest
        // are encoded again.
        auto encode_all = [&] {
            std::vector<std::size_t> pending;
            for (std::size_t k = 0; k < runs.size(); ++k) {
                runs[k].bitrate_bound = false;
                if (!mix_takes(runs[k], work.path())) pending.push_back(k);
            }
            while (!pending.empty()) {
                std::vector<order> orders;
                for (std::size_t k : pending) orders.push_back({k, rates_of(runs[k])});
                const std::vector<std::vector<std::string>> encoded =
                    encode_round(ff, m, runs, orders, req.original, subs, req.fonts_dir);
                std::vector<std::size_t> next;
                for (std::size_t i = 0; i < orders.size(); ++i) {
                    planned_run& r = runs[orders[i].run];
                    for (std::size_t e = 0; e < encoded[i].size(); ++e) {
                        ++r.report.encodes;
                        // Spliced file to file: a run may be as long as the movie.
                        const bool bound = orders[i].rcs[e].kind == rate_control::bound;
                        take t;
                        t.q = orders[i].rcs[e].q;
                        t.file = work.path() +
                                 (bound ? "run-" + std::to_string(r.first)
                                        : "take-" + std::to_string(r.first) + "-" +
                                              std::to_string(t.q)) +
                                 ".m2v";
                        const std::uint64_t size =
                            splice_file(m, layout_of(m, r), encoded[i][e], t.file, req.original,
                                        false, false, &t.gop_at);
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
                        if (mix_takes(r, work.path()))
                            encoded_pictures += r.shown_to - r.shown_from;
                        else
                            next.push_back(orders[i].run);
                    } else {
                        encoded_pictures += r.shown_to - r.shown_from;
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
                            assemble(runs[k], work.path());
                            encoded_pictures += runs[k].shown_to - runs[k].shown_from;
                        }
                        next.clear();
                    }
                }
                if (req.progress) req.progress(std::min(encoded_pictures, to_encode), to_encode);
                pending = std::move(next);
            }
            mix_across(runs, work.path());
        };
        encode_all();

        // The mux, and again with smaller shares while OUT is over the max.
        for (;;) {
            splice_into(m, runs, video);
            const std::uint64_t size = mux_in_folder(req, video, work.path(), result.warnings);
            if (size <= result.max_size) {
                result.out_size = size;
                break;
            }
            if (result.retries >= 3)
                refuse(req.out, "is " + std::to_string(size) + " bytes after " +
                                    std::to_string(result.retries) +
                                    " retries, over the max size of " +
                                    std::to_string(result.max_size) +
                                    ": raise --max-size (quibrel-info's room), or use --whole");
            ++result.retries;
            const double excess = static_cast<double>(size - result.max_size);
            for (std::size_t k = 0; k < runs.size(); ++k) {
                planned_run& r = runs[k];
                const double cut =
                    excess * static_cast<double>(r.original_bytes) / all_original + 2048;
                r.share = static_cast<double>(r.bytes) > cut
                              ? static_cast<std::uint64_t>(static_cast<double>(r.bytes) - cut)
                              : 0;
                // Two more quantisers before the bound again.
                r.bound_after = r.report.encodes + 2;
            }
            encode_all();
        }
        move_into_place(req, work.path());
        report_runs(result, runs, true);
        return true;
    } catch (const refused& r) {
        failure = r.p;
        // A disk that filled up makes ffmpeg write short files, and any step
        // after it fail for what looks like another reason: the full disk
        // is named first.
        if (!platform::interrupted()) {
            std::string folder = platform::directory_part(platform::final_name(given.out));
            while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
                folder.pop_back();
            std::error_code error;
            const auto space =
                std::filesystem::space(path_of(folder.empty() ? "." : folder), error);
            if (!error && space.available < full_disk) {
                failure.what = "has only " + std::to_string(space.available) +
                               " bytes free: the temporary files and OUT need room there. "
                               "What failed: " +
                               failure.subject + ": " + failure.what;
                failure.subject = folder.empty() ? "." : folder;
            }
        }
        return false;
    }
}

}  // namespace quibrel::hardsub
