#include "mpeg/video_syntax.hpp"

#include <limits>

namespace quibrel::mpeg {
namespace {

// Reads bits, most significant first, from a header's bytes; past the end
// it gives zeros.
class bits {
public:
    bits(std::span<const std::uint8_t> b, std::size_t from) : b_(b), at_(from * 8) {}
    unsigned get(unsigned n) {
        unsigned v = 0;
        for (unsigned k = 0; k < n; ++k, ++at_) {
            const std::size_t byte = at_ / 8;
            const unsigned bit = byte < b_.size() ? (b_[byte] >> (7 - at_ % 8)) & 1u : 0u;
            v = (v << 1) | bit;
        }
        return v;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t at_;
};

// Writes `n` bits of `v` at bit `at` of `b`.
void put_bits(std::span<std::uint8_t> b, std::size_t at, unsigned n, unsigned v) {
    for (unsigned k = 0; k < n; ++k, ++at) {
        const std::size_t byte = at / 8;
        if (byte >= b.size()) return;
        const unsigned shift = 7 - at % 8;
        const unsigned bit = (v >> (n - 1 - k)) & 1u;
        b[byte] = static_cast<std::uint8_t>((b[byte] & ~(1u << shift)) | (bit << shift));
    }
}

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

}  // namespace

const std::uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

video_syntax parse_video(std::span<const std::uint8_t> es) {
    video_syntax v;
    // Every start code, in order.
    std::vector<std::size_t> codes;
    for (std::size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            codes.push_back(i);
            i += 3;
        }
    }
    v.lead = codes.empty() ? es.size() : codes.front();
    std::size_t pending_sequence = none;  // a sequence header block still open
    syntax_picture* picture = nullptr;
    auto close_picture = [&](std::size_t at) {
        if (picture != nullptr) picture->end = at;
        picture = nullptr;
    };
    auto close_sequence = [&](std::size_t at) {
        if (pending_sequence != none && v.sequences[pending_sequence].length == 0)
            v.sequences[pending_sequence].length = at - v.sequences[pending_sequence].at;
    };
    bool last_was_sequence = false;  // an extension after it is the sequence's
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t at = codes[k];
        const std::uint8_t code = es[at + 3];
        bits h(es, at + 4);
        if (code == 0xB3) {
            close_picture(at);
            syntax_sequence s;
            s.at = at;
            s.width = h.get(12);
            s.height = h.get(12);
            s.aspect = h.get(4);
            s.rate_code = h.get(4);
            s.bit_rate = h.get(18);
            h.get(1);
            s.vbv_size = h.get(10);
            h.get(1);
            if (h.get(1)) {
                std::array<std::uint8_t, 64> m{};
                for (auto& q : m) q = static_cast<std::uint8_t>(h.get(8));
                s.intra_matrix = m;
            }
            if (h.get(1)) {
                std::array<std::uint8_t, 64> m{};
                for (auto& q : m) q = static_cast<std::uint8_t>(h.get(8));
                s.inter_matrix = m;
            }
            v.sequences.push_back(s);
            pending_sequence = v.sequences.size() - 1;
            last_was_sequence = true;
            continue;
        }
        if (code == 0xB5) {
            const unsigned id = h.get(4);
            if (id == 1 && last_was_sequence && !v.sequences.empty()) {
                syntax_sequence& s = v.sequences.back();
                s.mpeg2 = true;
                s.profile_level = h.get(8);
                s.progressive = h.get(1) != 0;
                s.chroma_format = h.get(2);
                s.width += h.get(2) << 12;
                s.height += h.get(2) << 12;
                s.bit_rate += h.get(12) << 18;
                h.get(1);
                s.vbv_size += h.get(8) << 10;
                s.low_delay = h.get(1) != 0;
                s.rate_ext_n = h.get(2);
                s.rate_ext_d = h.get(5);
            } else if (id == 8 && picture != nullptr) {
                h.get(16);  // f_codes
                picture->coding_extension = at;
                picture->intra_dc_precision = h.get(2);
                picture->structure = h.get(2);
                picture->top_field_first = h.get(1) != 0;
                picture->frame_pred_frame_dct = h.get(1) != 0;
                h.get(1);  // concealment_motion_vectors
                picture->q_scale_type = h.get(1) != 0;
                picture->intra_vlc = h.get(1) != 0;
                picture->alternate_scan = h.get(1) != 0;
                picture->repeat_first_field = h.get(1) != 0;
                h.get(1);  // chroma_420_type
                picture->progressive_frame = h.get(1) != 0;
            }
            continue;
        }
        if (code == 0xB2) continue;  // user data: part of what it follows
        last_was_sequence = false;
        if (code == 0xB8) {
            close_picture(at);
            close_sequence(at);
            syntax_gop g;
            g.at = at;
            g.drop_frame = h.get(1) != 0;
            g.hours = h.get(5);
            g.minutes = h.get(6);
            h.get(1);
            g.seconds = h.get(6);
            g.frames = h.get(6);
            g.closed = h.get(1) != 0;
            g.broken_link = h.get(1) != 0;
            g.first_picture = v.pictures.size();
            if (pending_sequence != none &&
                v.sequences[pending_sequence].at + v.sequences[pending_sequence].length == at)
                g.sequence = pending_sequence;
            pending_sequence = none;
            v.gops.push_back(g);
            continue;
        }
        if (code == 0x00) {
            close_picture(at);
            close_sequence(at);
            pending_sequence = none;
            syntax_picture p;
            p.at = at;
            p.temporal_reference = h.get(10);
            p.type = h.get(3);
            p.vbv_delay = h.get(16);
            p.gop = v.gops.empty() ? none : v.gops.size() - 1;
            if (!v.gops.empty()) ++v.gops.back().pictures;
            v.pictures.push_back(p);
            picture = &v.pictures.back();
            continue;
        }
        if (code >= 0x01 && code <= 0xAF) {
            if (picture != nullptr) picture->slice_q.push_back(static_cast<std::uint8_t>(h.get(5)));
            continue;
        }
        if (code == 0xB7) {
            close_picture(at);
            close_sequence(at);
            v.sequence_ends.push_back(at);
            continue;
        }
    }
    close_picture(es.size());
    close_sequence(es.size());
    return v;
}

void set_gop_header(std::span<std::uint8_t> es, std::size_t at, bool drop_frame, unsigned hours,
                    unsigned minutes, unsigned seconds, unsigned frames, bool closed,
                    bool broken_link) {
    const std::size_t bit = (at + 4) * 8;
    put_bits(es, bit, 1, drop_frame ? 1 : 0);
    put_bits(es, bit + 1, 5, hours);
    put_bits(es, bit + 6, 6, minutes);
    put_bits(es, bit + 12, 1, 1);
    put_bits(es, bit + 13, 6, seconds);
    put_bits(es, bit + 19, 6, frames);
    put_bits(es, bit + 25, 1, closed ? 1 : 0);
    put_bits(es, bit + 26, 1, broken_link ? 1 : 0);
}

void set_picture_header(std::span<std::uint8_t> es, std::size_t at, unsigned temporal_reference,
                        unsigned vbv_delay) {
    const std::size_t bit = (at + 4) * 8;
    put_bits(es, bit, 10, temporal_reference);
    put_bits(es, bit + 13, 16, vbv_delay);
}

void set_display_flags(std::span<std::uint8_t> es, std::size_t at, bool top_field_first,
                       bool repeat_first_field, bool progressive_frame, bool four_two_zero) {
    const std::size_t bit = (at + 4) * 8;
    put_bits(es, bit + 24, 1, top_field_first ? 1 : 0);
    put_bits(es, bit + 30, 1, repeat_first_field ? 1 : 0);
    // chroma_420_type: progressive_frame's in 4:2:0, else 0.
    put_bits(es, bit + 31, 1, four_two_zero && progressive_frame ? 1 : 0);
    put_bits(es, bit + 32, 1, progressive_frame ? 1 : 0);
}

std::uint64_t frames_of(const time_code& t, unsigned fps, bool drop_frame) {
    std::uint64_t n = ((std::uint64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * fps + t.frames;
    if (drop_frame && fps % 30 == 0) {
        // Two frame numbers (four at 60) are skipped each minute but every
        // tenth.
        const std::uint64_t drop = fps / 15;
        const std::uint64_t minutes = std::uint64_t{t.hours} * 60 + t.minutes;
        n -= drop * (minutes - minutes / 10);
    }
    return n;
}

time_code time_code_of(std::uint64_t n, unsigned fps, bool drop_frame) {
    if (fps == 0) return {};
    if (drop_frame && fps % 30 == 0) {
        const std::uint64_t drop = fps / 15;
        const std::uint64_t per_ten = fps * 600 - drop * 9;
        const std::uint64_t per_minute = fps * 60 - drop;
        const std::uint64_t tens = n / per_ten, rest = n % per_ten;
        n += drop * 9 * tens;
        if (rest >= drop) n += drop * ((rest - drop) / per_minute);
    }
    time_code t;
    t.frames = static_cast<unsigned>(n % fps);
    t.seconds = static_cast<unsigned>(n / fps % 60);
    t.minutes = static_cast<unsigned>(n / fps / 60 % 60);
    t.hours = static_cast<unsigned>(n / fps / 3600 % 24);
    return t;
}

}  // namespace quibrel::mpeg
