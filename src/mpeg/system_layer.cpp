/*
 * Gathers the timing and format facts a window of program-stream bytes holds, without needing it
 * to start on a pack. window_walk::feed scans pieces given in turn for start codes. It stops
 * before a pack or packet that runs past a piece so the caller can feed again from there, and on
 * the last piece it takes what it can. The walk records the first system version, pack clocks,
 * stream ids, the first video stream's PTS values and its sequence header; walk runs it over one
 * window.
 */
#include "mpeg/system_layer.hpp"

#include <cstdio>

namespace quibrel::mpeg {
namespace {

// Stamps are 33 bits, so differences are taken modulo 2^33.
constexpr std::uint64_t stamp_wrap = static_cast<std::uint64_t>(1) << 33;

// keep_first keeps the first `keep` values, otherwise the newest: 1..5 with keep 3 leave 1 2 3 or
// 3 4 5.
void keep_value(std::vector<std::uint64_t>& values, std::uint64_t v, const walk_options& o) {
    if (o.keep == 0) return;
    if (o.keep_first) {
        if (values.size() < o.keep) values.push_back(v);
        return;
    }
    if (values.size() == o.keep) values.erase(values.begin());
    values.push_back(v);
}

bool is_video(std::uint8_t id) { return id >= 0xE0 && id <= 0xEF; }

// The frame rates of the sequence header's code, as fractions.
constexpr unsigned rates[][2] = {{0, 0},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                 {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};

// Finds the first sequence header with eight bytes after it; width and height are 12 bits each, so
// 2D 02 40 gives 720 x 576.
std::optional<video_format> sequence_header(const std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k + 8 <= n; ++k) {
        if (p[k] != 0 || p[k + 1] != 0 || p[k + 2] != 1 || p[k + 3] != sequence_header_code)
            continue;
        video_format f;
        f.width = (unsigned{p[k + 4]} << 4) | (p[k + 5] >> 4u);
        f.height = ((p[k + 5] & 0x0Fu) << 8) | p[k + 6];
        frame_rate_of(p[k + 7] & 0x0Fu, f.rate_num, f.rate_den);
        // A header of zeros says nothing.
        if (f.width == 0 || f.height == 0) return std::nullopt;
        // MPEG-2's sequence extension, after the header and its matrices,
        // scales the rate: rate * (n + 1) / (d + 1).
        for (std::size_t e = k + 12; e + 10 <= n && e < k + 12 + 2 * 64 + 8; ++e) {
            // The first start code within the matrices' reach decides: an extension with id 1
            // makes it MPEG-2 and scales the rate, and any other code makes it MPEG-1. With none
            // found, mpeg_version keeps its default.
            if (p[e] != 0 || p[e + 1] != 0 || p[e + 2] != 1) continue;
            f.mpeg_version = 1;
            if (p[e + 3] == 0xB5 && (p[e + 4] >> 4u) == 1) {
                f.mpeg_version = 2;
                // With both fields 0 the rate is unchanged; n 1 and d 0 would turn 25/1 into 50/1.
                f.rate_num *= ((p[e + 9] >> 5u) & 3u) + 1;
                f.rate_den *= (p[e + 9] & 0x1Fu) + 1;
            }
            break;
        }
        return f;
    }
    return std::nullopt;
}

}  // namespace

// Codes 0 and 9 or above give 0/0, which frame_rate_text prints as 0 fps.
void frame_rate_of(unsigned code, unsigned& num, unsigned& den) noexcept {
    num = 0;
    den = 0;
    if (code < sizeof rates / sizeof rates[0]) {
        num = rates[code][0];
        den = rates[code][1];
    }
}

// Three decimals, with trailing zeros and a bare point dropped: 29.97003 gives 29.97, and 25 gives
// 25.
std::string short_decimal(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
}

std::string frame_rate_text(unsigned num, unsigned den) {
    return short_decimal(den == 0 ? 0.0 : static_cast<double>(num) / den) + " fps";
}

// Reads the layout put_stamp writes, skipping the prefix nibble and marker bits.
std::uint64_t stamp_at(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint64_t>(p[0] >> 1u & 7u) << 30) |
           (static_cast<std::uint64_t>(p[1]) << 22) |
           (static_cast<std::uint64_t>(p[2] >> 1u) << 15) |
           (static_cast<std::uint64_t>(p[3]) << 7) | (p[4] >> 1u);
}

// Packets with these ids carry their payload straight after the length field.
bool has_no_pes_header(std::uint8_t id) noexcept {
    return id == 0xBC || id == padding_id || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
           id == 0xF8 || id == 0xFF;
}

// nullptr marks ids that feed does not record as streams.
const char* stream_kind(std::uint8_t id) noexcept {
    if (is_video(id)) return "video";
    if (id >= 0xC0 && id <= 0xDF) return "mpeg-audio";
    if (id == 0xBD) return "private-1";
    if (id == 0xBF) return "private-2";
    if (id == 0xBC || id == padding_id || id == 0xFF || id < 0xBC) return nullptr;
    return "other";
}

// b - a on the wrapping clock, taken the nearer way round: a = 2^33 - 10 and b = 5 give 15, and
// swapped they give -15.
std::int64_t stamp_difference(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t d = (b - a) & (stamp_wrap - 1);
    return d >= stamp_wrap / 2
               ? static_cast<std::int64_t>(d) - static_cast<std::int64_t>(stamp_wrap)
               : static_cast<std::int64_t>(d);
}

// Returns where the next piece should start, as an index into this one; on the last piece it
// returns the piece's length.
std::size_t window_walk::feed(std::span<const std::byte> bytes, bool last) {
    const walk_options& o = options_;
    window_facts& facts = facts_;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    auto start_code_at = [&](std::size_t i) {
        return i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
    };
    // Where a walk that needs bytes past this piece stops: at the end of the
    // window, for good; otherwise before them, to go on with the next piece.
    std::size_t i = 0;
    auto stop = [&] { return last ? n : i; };
    if (o.from_a_pack && !at_a_pack_) {
        while (i + 4 <= n && !(start_code_at(i) && b[i + 3] == pack_code)) ++i;
        if (i + 4 > n) return stop();
        at_a_pack_ = true;
    }
    while (i + 4 <= n) {
        if (!start_code_at(i)) {
            ++i;
            continue;
        }
        const std::uint8_t code = b[i + 3];
        if (code == pack_code) {
            if (i + 12 > n) return stop();
            const std::uint8_t m = b[i + 4];
            std::size_t length = 0;
            std::uint64_t clock = 0;
            system_version v = system_version::unknown;
            // The same 27 MHz clock as pack_reader::next: base times 300 plus extension, over a
            // header of 14 bytes plus stuffing.
            if ((m & 0xC0) == 0x40) {
                if (i + 14 > n) return stop();
                const std::uint8_t* p = b + i + 4;
                const std::uint64_t base = (static_cast<std::uint64_t>(p[0] >> 3u & 7u) << 30) |
                                           (static_cast<std::uint64_t>(p[0] & 3u) << 28) |
                                           (static_cast<std::uint64_t>(p[1]) << 20) |
                                           (static_cast<std::uint64_t>(p[2] >> 3u) << 15) |
                                           (static_cast<std::uint64_t>(p[2] & 3u) << 13) |
                                           (static_cast<std::uint64_t>(p[3]) << 5) | (p[4] >> 3u);
                const std::uint64_t extension = ((p[4] & 3u) << 7) | (p[5] >> 1u);
                clock = base * 300 + extension;
                length = 14 + (b[i + 13] & 7u);
                v = system_version::mpeg2;
            } else if ((m & 0xF0) == 0x20) {
                clock = stamp_at(b + i + 4) * 300;
                length = 12;
                v = system_version::mpeg1;
            } else {
                i += 4;  // not a pack header after all
                continue;
            }
            // On the last piece the clock is taken even when the stuffing runs past the window.
            if (i + length > n && !last) return i;  // its stuffing runs on
            if (facts.version == system_version::unknown) facts.version = v;
            keep_value(facts.clocks, clock, o);
            i += length;
            continue;
        }
        if (code < system_header_code) {  // the end code, or a code of no packet
            i += 4;
            continue;
        }
        if (i + 6 > n) return stop();
        const std::size_t length = (std::size_t{b[i + 4]} << 8) | b[i + 5];
        const std::size_t end = i + 6 + length;
        if (end > n && !last) return i;              // the next piece holds it whole
        const std::size_t have = end < n ? end : n;  // the packet's bytes in the window
        if (code == system_header_code) {
            // Entries from byte 12 on, three bytes each; only ids with the top bit set and a known
            // kind are recorded.
            for (std::size_t k = i + 12; k + 3 <= have; k += 3)
                if ((b[k] & 0x80) != 0 && stream_kind(b[k]) != nullptr) facts.ids[b[k]] = true;
        } else {
            if (stream_kind(code) != nullptr) facts.ids[code] = true;
            std::optional<std::uint64_t> pts;
            std::size_t payload = i + 6;
            if (!has_no_pes_header(code) && payload < have) {
                if ((b[payload] & 0xC0) == 0x80) {  // MPEG-2 PES header
                    if (payload + 3 <= have) {
                        const std::uint8_t flags = b[payload + 1];
                        const std::size_t header = b[payload + 2];
                        // The PTS flag is the top bit of the second flags byte; payload moves past
                        // the header whatever the flags say.
                        if ((flags & 0x80) != 0 && payload + 8 <= have)
                            pts = stamp_at(b + payload + 3);
                        payload += 3 + header;
                    }
                } else {  // MPEG-1: stuffing, buffer size, then the stamps
                    std::size_t j = payload;
                    for (int s = 0; s < 16 && j < have && b[j] == 0xFF; ++s) ++j;
                    if (j < have && (b[j] & 0xC0) == 0x40) j += 2;
                    if (j < have && (b[j] & 0xE0) == 0x20) {
                        if (j + 5 <= have) pts = stamp_at(b + j);
                        // The 0x10 bit marks a DTS after the PTS, so ten bytes are skipped rather
                        // than five.
                        j += (b[j] & 0x10) != 0 ? 10 : 5;
                    } else if (j < have && b[j] == 0x0F) {
                        ++j;
                    }
                    payload = j;
                }
            }
            if (is_video(code)) {
                // The first video id seen fixes whose stamps are kept, while the sequence header
                // may come from any video packet until one is found.
                if (!facts.video_id) facts.video_id = code;
                if (pts && code == *facts.video_id) keep_value(facts.video_stamps, *pts, o);
                if (!facts.video && payload < have)
                    facts.video = sequence_header(b + payload, have - payload);
            }
        }
        if (end > n) return n;  // a packet that runs past the window ends the walk
        i = end;
    }
    return stop();
}

// The one window is fed as the last piece, so a partial pack or packet at its end is used as far
// as it goes.
window_facts walk(std::span<const std::byte> bytes, const walk_options& options) {
    window_walk w(options);
    w.feed(bytes, true);
    return w.facts();
}

}  // namespace quibrel::mpeg
