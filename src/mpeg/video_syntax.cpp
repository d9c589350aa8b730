/*
 * Reads the headers of an MPEG-1 or MPEG-2 video elementary stream into v_, each with its byte
 * offset, and rewrites some header fields in place. take scans each piece for start code prefixes
 * and hands code_at the bytes from each prefix on. A tail too close to the end of a piece that is
 * not the last is carried over to the next piece. code_at opens or fills sequence, GOP and picture
 * records in the order the codes arrive, and finish, called once and last, closes the open records
 * at the stream's end. The remaining functions patch headers and convert time codes and frame
 * rates.
 */
#include "mpeg/video_syntax.hpp"

#include <algorithm>

#include "mpeg/system_layer.hpp"

namespace quibrel::mpeg {
namespace {

// Reads bits, most significant first, from a header's bytes; past the end
// it gives zeros.
class bits {
public:
    // Starts `from` bytes in; code_at passes 4, which steps past the prefix and the code byte.
    bits(std::span<const std::uint8_t> b, std::size_t from) : b_(b), at_(from * 8) {}
    unsigned get(unsigned n) {
        unsigned v = 0;
        // A bit past the span's end reads as 0, so a header cut short yields zero fields.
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
    // Only v's low n bits are written, highest first (n 5, v 33 writes 00001); bits past b's end
    // are dropped.
    for (unsigned k = 0; k < n; ++k, ++at) {
        const std::size_t byte = at / 8;
        if (byte >= b.size()) return;
        const unsigned shift = 7 - at % 8;
        const unsigned bit = (v >> (n - 1 - k)) & 1u;
        b[byte] = static_cast<std::uint8_t>((b[byte] & ~(1u << shift)) | (bit << shift));
    }
}

}  // namespace

const std::uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

video_syntax parse_video(std::span<const std::uint8_t> es) {
    video_parser p;
    return p.finish(es);
}

// A header is read from its start code on; this many bytes always follow
// one that is read before the last piece (a sequence header with both
// matrices takes 140).
constexpr std::size_t header_room = 256;

void video_parser::take(std::span<const std::uint8_t> piece, bool last) {
    if (carry_.empty()) {
        // Scanned where it lies; only the bytes the scan leaves are kept.
        scan(piece, last);
        return;
    }
    // Swapped into a local buffer because scan refills carry_ from the buffer's tail, and a vector
    // may not be assigned from its own iterators.
    carry_.insert(carry_.end(), piece.begin(), piece.end());
    std::vector<std::uint8_t> buffer;
    buffer.swap(carry_);
    scan(buffer, last);
}

// Every start code in `buffer` (which starts at carry_at_) whose header
// lies wholly in it, or all of them in the last; what is left is carried.
void video_parser::scan(std::span<const std::uint8_t> buffer, bool last) {
    // Before the last piece, only prefixes at least header_room bytes from the end are read, so
    // code_at always has that many bytes after it. For example, 1000 bytes give a limit of 744,
    // and a piece of 256 bytes or fewer is carried whole.
    const std::size_t limit =
        last ? buffer.size() : (buffer.size() > header_room ? buffer.size() - header_room : 0);
    std::size_t i = 0;
    for (; i < limit && i + 3 < buffer.size(); ++i) {
        // A third byte above 1 rules out a prefix at i, i+1 or i+2, so three positions are
        // skipped, counting the loop's ++i.
        if (buffer[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
            code_at(carry_at_ + i, buffer.subspan(i));
            // With the loop's ++i this steps past the code byte, which is never taken as one of a
            // prefix's zeros.
            i += 3;
        }
    }
    // The last piece carries nothing; otherwise the tail from where the loop stopped is kept, and
    // carry_at_ moves to its first byte.
    if (last) i = buffer.size();
    carry_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(std::min(i, buffer.size())),
                  buffer.end());
    carry_at_ += std::min(i, buffer.size());
}

void video_parser::close_picture(std::size_t at) {
    if (in_picture_) v_.pictures.back().end = at;
    in_picture_ = false;
}

// A sequence's length is set only once, by the first GOP, picture or sequence end after it, or by
// the stream's end, so extensions and user data stay inside it.
void video_parser::close_sequence(std::size_t at) {
    if (pending_sequence_ != SIZE_MAX && v_.sequences[pending_sequence_].length == 0)
        v_.sequences[pending_sequence_].length = at - v_.sequences[pending_sequence_].at;
}

// at is the prefix's offset in the stream and header begins at the prefix, so header[3] is the
// code byte.
void video_parser::code_at(std::size_t at, std::span<const std::uint8_t> header) {
    if (first_code_ == SIZE_MAX) first_code_ = at;
    const std::uint8_t code = header[3];
    bits h(header, 4);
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
        // A matrix is read only when its load flag is set; an absent one stays empty.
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
        v_.sequences.push_back(s);
        pending_sequence_ = v_.sequences.size() - 1;
        last_was_sequence_ = true;
        return;
    }
    if (code == 0xB5) {
        const unsigned id = h.get(4);
        // Applied only when nothing but extensions and user data lies between it and the sequence
        // header. The extension supplies high bits, so bit_rate is its 18 low bits plus 12 bits
        // shifted up by 18.
        if (id == 1 && last_was_sequence_ && !v_.sequences.empty()) {
            syntax_sequence& s = v_.sequences.back();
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
        } else if (id == 8 && in_picture_) {
            h.get(16);  // f_codes
            v_.pictures.back().coding_extension = at;
            v_.pictures.back().intra_dc_precision = h.get(2);
            v_.pictures.back().structure = h.get(2);
            v_.pictures.back().top_field_first = h.get(1) != 0;
            v_.pictures.back().frame_pred_frame_dct = h.get(1) != 0;
            h.get(1);  // concealment_motion_vectors
            v_.pictures.back().q_scale_type = h.get(1) != 0;
            v_.pictures.back().intra_vlc = h.get(1) != 0;
            v_.pictures.back().alternate_scan = h.get(1) != 0;
            v_.pictures.back().repeat_first_field = h.get(1) != 0;
            h.get(1);  // chroma_420_type
            v_.pictures.back().progressive_frame = h.get(1) != 0;
        }
        return;
    }
    if (code == 0xB2) return;  // user data: part of what it follows
    last_was_sequence_ = false;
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
        g.first_picture = v_.pictures.size();
        // Taken only when the pending sequence ends exactly here. After a sequence header, then a
        // sequence end, then a GOP, the length was already set at the sequence end, so the GOP
        // gets no sequence.
        if (pending_sequence_ != SIZE_MAX &&
            v_.sequences[pending_sequence_].at + v_.sequences[pending_sequence_].length == at)
            g.sequence = pending_sequence_;
        pending_sequence_ = SIZE_MAX;
        v_.gops.push_back(g);
        return;
    }
    if (code == 0x00) {
        close_picture(at);
        close_sequence(at);
        pending_sequence_ = SIZE_MAX;
        syntax_picture p;
        p.at = at;
        p.temporal_reference = h.get(10);
        p.type = h.get(3);
        p.vbv_delay = h.get(16);
        p.gop = v_.gops.empty() ? SIZE_MAX : v_.gops.size() - 1;
        if (!v_.gops.empty()) ++v_.gops.back().pictures;
        v_.pictures.push_back(p);
        in_picture_ = true;
        return;
    }
    // For each slice, the open picture keeps the slice's first five bits and the highest slice
    // code met; slices outside a picture are ignored.
    if (code >= 0x01 && code <= 0xAF) {
        if (in_picture_) {
            v_.pictures.back().slice_q.push_back(static_cast<std::uint8_t>(h.get(5)));
            v_.pictures.back().last_row = std::max(v_.pictures.back().last_row, unsigned{code});
        }
        return;
    }
    if (code == 0xB7) {
        close_picture(at);
        close_sequence(at);
        v_.sequence_ends.push_back(at);
        return;
    }
}

video_syntax video_parser::finish(std::span<const std::uint8_t> last_piece) {
    take(last_piece, true);
    // carry_ is empty after the last piece, so size is the stream's length; lead is the whole
    // stream when no start code was met.
    const std::size_t size = carry_at_ + carry_.size();
    v_.lead = first_code_ == SIZE_MAX ? size : first_code_;
    close_picture(size);
    close_sequence(size);
    return std::move(v_);
}

void set_gop_header(std::span<std::uint8_t> es, std::size_t at, bool drop_frame, unsigned hours,
                    unsigned minutes, unsigned seconds, unsigned frames, bool closed,
                    bool broken_link) {
    // Bits count from the byte after the start code at `at`; the marker bit between minutes and
    // seconds is always set.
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
    // The picture type bits between the two fields are left alone.
    put_bits(es, bit + 13, 16, vbv_delay);
}

void set_display_flags(std::span<std::uint8_t> es, std::size_t at, bool top_field_first,
                       bool repeat_first_field, bool progressive_frame, bool four_two_zero) {
    // at is a picture coding extension's offset, the one code_at records in coding_extension.
    const std::size_t bit = (at + 4) * 8;
    put_bits(es, bit + 24, 1, top_field_first ? 1 : 0);
    put_bits(es, bit + 30, 1, repeat_first_field ? 1 : 0);
    // chroma_420_type: progressive_frame's in 4:2:0, else 0.
    put_bits(es, bit + 31, 1, four_two_zero && progressive_frame ? 1 : 0);
    put_bits(es, bit + 32, 1, progressive_frame ? 1 : 0);
}

// fps is the whole nominal rate. For example, 00:01:00;02 at 30 with drop_frame gives 1802 less 2,
// which is frame 1800.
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
        // These count the frames in ten minutes and in a dropping minute, 17982 and 1798 at 30.
        // The skipped numbers are added back, so 1800 becomes 1802, which reads as 00:01:00;02;
        // hours wrap at 24.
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

void exact_frame_rate(const syntax_sequence& s, unsigned& num, unsigned& den) {
    frame_rate_of(s.rate_code, num, den);
    if (num == 0) {
        den = 0;
        return;
    }
    // An unknown code stays 0/0; 30000/1001 with rate_ext_n 1 and rate_ext_d 0 gives 60000/1001.
    num *= s.rate_ext_n + 1;
    den *= s.rate_ext_d + 1;
}

// Bit rate, buffer size, aspect, profile and level, and the rate extension are not compared. A
// progressive a needs a progressive b, but not the other way round.
bool decodes_alike(const syntax_sequence& a, const syntax_sequence& b) {
    return b.width == a.width && b.height == a.height && b.rate_code == a.rate_code &&
           b.mpeg2 == a.mpeg2 &&
           (!a.mpeg2 ||
            (b.chroma_format == a.chroma_format && (!a.progressive || b.progressive))) &&
           b.intra_matrix == a.intra_matrix && b.inter_matrix == a.inter_matrix;
}

// GOP 0 also takes the bytes before it, and an index past the last GOP gives size. A GOP that
// comes right after its sequence header begins at that header.
std::size_t gop_bytes_start(const video_syntax& v, std::size_t g, std::size_t size) {
    if (g == 0) return 0;
    if (g >= v.gops.size()) return size;
    const auto& gop = v.gops[g];
    return gop.sequence ? v.sequences[*gop.sequence].at : gop.at;
}

}  // namespace quibrel::mpeg
