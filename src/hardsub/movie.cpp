/*
 * Extracts ORIGINAL's video elementary stream into the work folder, parses it, and builds the
 * movie record the engine reads: rate, buffer size, GOP numbering, display order, field order and
 * a display clock. read_movie drives the work. video_of streams the program stream's video payload
 * to original.m2v while feeding the parser; index_gops then checks and numbers each GOP's frames,
 * and the display and clock tables follow from those numbers. The time helpers convert between 90
 * kHz ticks and display indices through shown_at, so they depend on read_movie having filled it.
 */
#include "hardsub/movie.hpp"

#include <algorithm>
#include <array>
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

#include "image/reader.hpp"
#include "mpeg/program_stream.hpp"
#include "mpeg/system_layer.hpp"
#include "platform/interrupt.hpp"

namespace quibrel::hardsub::engine {

// Keeps only the first video stream id it meets and strips each PES header. The payload goes both
// to the parser and to `into` in pieces of about a megabyte, and the function returns the count of
// bytes written.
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
    // Stays empty until the first video packet; after that, packets of any other video stream are
    // skipped.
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
        // Flushing at a megabyte or more bounds memory while the parser still sees the stream in
        // order.
        if (es.size() >= piece) flush();
    }
    if (error) refuse(name, "cannot read it", error);
    // No pack was read at all, so the file is refused, with a clearer reason when it holds a disc
    // image.
    if (!any) {
        // A disc image given for a movie: raw CD sectors, as the image
        // reader knows them, or an ISO 9660 volume descriptor at sector 16.
        std::error_code unread;
        const bool raw = image::holds_raw_sectors(f, *size, unread);
        std::array<std::uint8_t, 5> cd001{};
        // At 2048 bytes a sector, sector 16 starts at byte 32768 and its standard identifier one
        // byte in, so the file needs at least 32774 bytes to hold it.
        const bool iso = *size >= 32774 &&
                         !f.read_exactly_at(32769, std::as_writable_bytes(std::span(cd001))) &&
                         std::memcmp(cd001.data(), "CD001", 5) == 0;
        if (raw || iso)
            refuse(name, std::string("looks like a disc image (") +
                             (raw ? "a raw CD image" : "ISO 9660") +
                             "), not a movie: extract its movies with quibrel first, then give "
                             "one of them");
        refuse(name, "is not an MPEG program stream: it does not begin with a pack header");
    }
    if (!reader.problem().empty())
        refuse(name, "is not a whole program stream: " + reader.problem());
    // ffmpeg would read on past the end code: a second movie there would
    // count as this one's pictures.
    if (reader.ended_by_end_code() && reader.offset() < *size) {
        const std::uint64_t after = reader.offset();
        const bytes rest = read_range(f, after, std::min(*size, after + 65536), name);
        // Only the first 64 KiB after the end code are scanned for a pack start code (00 00 01
        // BA); a later one is not seen.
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

namespace {

// The display clock's ticks in 90 kHz ticks, as a fraction: `ticks` of
// the clock are ticks * num / den in 90 kHz ticks.
std::uint64_t clock_den(const movie& m) { return std::uint64_t{m.rate_num} * m.ticks_a_frame; }
// For example, at 25 frames a second with no repeats, den is 25 and num is 90000, so one clock
// tick is 3600 ticks at 90 kHz.
std::uint64_t clock_num(const movie& m) { return std::uint64_t{m.rate_den} * 90000; }

// Past a thousand hours, every time is the same: it keeps the sums below
// 2^64 at any frame rate.
constexpr std::uint64_t most_ticks = std::uint64_t{1000} * 3600 * 90000;

// Inside the table a frame's clock is read from shown_at; past it, the clock is extrapolated from
// the last entry at ticks_a_frame a frame. With 100 pictures and no repeats, d = 103 gives
// shown_at[100] + 3.
std::uint64_t clock_at(const movie& m, std::uint64_t d) {
    if (d < m.shown_at.size()) return m.shown_at[d];
    const std::uint64_t last = m.shown_at.empty() ? 0 : m.shown_at.back();
    const std::uint64_t past = m.shown_at.empty() ? d : d - (m.shown_at.size() - 1);
    return last + past * m.ticks_a_frame;
}

}  // namespace

// The 90 kHz time of display index d plus the movie's lead: at 25 frames a second without repeats,
// d = 10 gives 36000 plus lead.
double seen_at(const movie& m, std::uint64_t d) {
    return static_cast<double>(clock_at(m, d)) * static_cast<double>(clock_num(m)) /
               static_cast<double>(clock_den(m)) +
           static_cast<double>(m.lead);
}

// Counts whole frame periods on the clock: with a field clock, 5 fields before d give 2.
std::uint64_t frames_shown_before(const movie& m, std::uint64_t d) {
    return clock_at(m, d) / m.ticks_a_frame;
}

// Returns the last picture shown at or before `ticks`, rounding the conversion down. At 25 frames
// a second, 7200 ticks become clock 2 and upper_bound lands on index 3, giving picture 2. The cap
// is the picture count, the index of the table's closing entry.
std::uint64_t shown_by(const movie& m, std::uint64_t ticks) {
    // The clock's ticks at or before `ticks`.
    const std::uint64_t at = std::min(ticks, most_ticks) * clock_den(m) / clock_num(m);
    const auto it = std::upper_bound(m.shown_at.begin(), m.shown_at.end(), at);
    if (it == m.shown_at.begin()) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it - m.shown_at.begin()) - 1,
                                   m.pictures);
}

// The counterpart of shown_by: it rounds up and finds the first picture shown at or after `ticks`.
// At 25 frames a second, 3601 ticks round up to clock 2 and give picture 2, while exactly 3600
// gives picture 1.
std::uint64_t shown_from(const movie& m, std::uint64_t ticks) {
    const std::uint64_t n = std::min(ticks, most_ticks) * clock_den(m);
    const std::uint64_t at = (n + clock_num(m) - 1) / clock_num(m);
    const auto it = std::lower_bound(m.shown_at.begin(), m.shown_at.end(), at);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it - m.shown_at.begin()), m.pictures);
}

bytes es_range(const movie& m, std::uint64_t from, std::uint64_t to) {
    return read_range(*m.es_file, from, to, m.es_name);
}

std::size_t segment_start(const movie& m, std::size_t g) {
    return mpeg::gop_bytes_start(m.syntax, g, m.es_size);
}

const mpeg::syntax_picture& first_of(const movie& m, std::size_t g) {
    return m.syntax.pictures[m.syntax.gops[g].first_picture];
}

// Each GOP's frames counted and checked (temporal references 0 to n-1, a
// frame being one frame picture or two field pictures under one), where its
// first shown picture stands, and the movie's pictures.
void index_gops(movie& m, const std::string& name) {
    const video_syntax& v = m.syntax;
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
            // Rejects a reference beyond the GOP's picture count, or one that would collect more
            // than two fields.
            if (tr >= gop.pictures || seen[tr] + each > 2)
                refuse(name, "GOP " + std::to_string(g) +
                                 " has temporal references that are not 0 to n-1 once each");
            if (seen[tr] == 0) ++frames;
            seen[tr] += each;
        }
        // Every reference below the frame count must be complete, which rejects gaps and lone
        // fields. A GOP of four pictures, with frames at references 0 and 3 and two fields at 1,
        // counts three frames and finds seen[2] at 0.
        for (std::size_t tr = 0; tr < frames; ++tr)
            if (seen[tr] != 2)
                refuse(name, "GOP " + std::to_string(g) +
                                 " has temporal references that are not 0 to n-1 once each");
        if (first_of(m, g).type != 1)
            refuse(name, "GOP " + std::to_string(g) + " does not begin with an I-picture");
        // base is the display index of the GOP's first frame, so GOP g's frames are shown at
        // base[g] plus their temporal reference.
        m.base.push_back(base);
        base += frames;
        m.longest_gop = std::max<std::size_t>(m.longest_gop, frames);
    }
    m.pictures = base;
}

movie read_movie(const std::string& name, bool whole, const std::string& folder) {
    movie m;
    m.es_name = folder + "original.m2v";
    mpeg::video_parser parser;
    // The video is copied out in full before anything else is checked, so every later read comes
    // from original.m2v.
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
    // m.sequence points into m.syntax's sequences; the first header's values give the rate and
    // buffer below.
    m.sequence = &v.sequences.front();
    const auto& s = *m.sequence;
    mpeg::exact_frame_rate(s, m.rate_num, m.rate_den);
    if (m.rate_num == 0) refuse(name, "its video has an unknown frame rate");
    m.nominal_fps = (m.rate_num + m.rate_den - 1) / m.rate_den;
    // These are MPEG units: bit_rate counts 400 bits a second and vbv_size counts 16384 bits.
    m.bit_rate = std::uint64_t{s.bit_rate} * 400;
    m.vbv_bits = std::uint64_t{s.vbv_size} * 16384;
    if (v.gops.empty() || v.gops.front().first_picture != 0)
        refuse(name,
               "its video has no GOP headers before its pictures: quibrel-hardsub splices "
               "at GOP headers");
    // given counts pictures whose vbv_delay is not 0xFFFF, the value MPEG gives variable-rate
    // pictures.
    std::size_t given = 0;
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const auto& p = v.pictures[k];
        if (p.structure != 3)
            refuse(name, "has field pictures (picture " + std::to_string(k) +
                             "): ffmpeg encodes frame pictures alone, which would show them "
                             "otherwise" +
                             (whole ? std::string() : std::string("; --whole refuses them too")));
        if (p.repeat_first_field) m.repeats = true;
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
    // A constant-rate movie's buffer is held to its rate picture by
    // picture, a frame apart; repeated fields would move every decoding
    // time after them.
    if (m.constant_rate && m.repeats && !whole) {
        std::size_t k = 0;
        while (!v.pictures[k].repeat_first_field) ++k;
        refuse(name, "is a constant-rate movie that repeats fields (picture " + std::to_string(k) +
                         "): its GOPs can't be re-encoded in its buffer's timing" + use_whole);
    }
    // A zero bit rate, the all-ones 18-bit value, or a zero buffer size leaves no rate to hold the
    // buffer to.
    if (m.constant_rate && (s.bit_rate == 0 || s.bit_rate == 0x3FFFF || s.vbv_size == 0))
        refuse(name, "gives vbv_delay values but no bit rate or buffer size of its own");
    index_gops(m, name);
    // A file cut inside its last picture: its slices stop short of the rows
    // the others reach.
    unsigned rows = 0;
    // The largest last row over all pictures but the last sets the row the last picture must
    // reach; a movie of one picture is not checked.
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
        // run counts B-frames in a row in decoding order and changes once per frame: a frame's
        // second field leaves it as it is, and an I- or P-frame resets it to 0.
        if (p.structure == 3 || k == 0 ||
            v.pictures[k - 1].temporal_reference != p.temporal_reference ||
            v.pictures[k - 1].gop != p.gop)
            run = p.type == 3 ? run + 1 : 0;
        m.longest_b_run = std::max(m.longest_b_run, run);
    }
    // The display clock: frames, or fields where some picture repeats one.
    m.ticks_a_frame = m.repeats ? 2 : 1;
    // shown_at has one more entry than there are frames. Entry d is the clock at which frame d
    // starts, and each frame adds 1, or under a field clock the count fields_shown gives for its
    // flags; the last entry is the movie's end.
    m.shown_at.assign(m.pictures + 1, 0);
    for (std::uint64_t d = 0; d < m.pictures; ++d)
        m.shown_at[d + 1] =
            m.shown_at[d] +
            (m.repeats ? mpeg::fields_shown(s.progressive, m.shown[d].repeat, m.shown[d].top_first)
                       : 1);
    const auto& g0 = v.gops.front();
    // This is GOP 0's time code in frames at the nominal rate, less base[0], which is always 0.
    // For example, 00:00:01:00 at 25 frames a second gives 25.
    m.time_code_offset =
        static_cast<std::int64_t>(mpeg::frames_of({g0.hours, g0.minutes, g0.seconds, g0.frames},
                                                  m.nominal_fps, g0.drop_frame)) -
        static_cast<std::int64_t>(m.base[0]);
    return m;
}

}  // namespace quibrel::hardsub::engine
