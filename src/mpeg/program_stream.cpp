/*
 * Reads a program stream pack by pack through one growing buffer, and builds the headers and
 * packets written back into one. pack_reader::next calls fill to hold each byte count it needs. It
 * then parses the pack header's clock and rate and splits the pack into a system header, its
 * packets and a tail, handing out a span into buf_. parse_pes_header and system_header_video_bound
 * decode what those packets carry. The writers lay out the same fields in reverse, with put_stamp
 * writing the 33-bit stamps that stamp_at reads.
 */
#include "mpeg/program_stream.hpp"

#include <algorithm>
#include <cstring>

namespace quibrel::mpeg {
namespace {

// Each refill grows the buffer to at least this much past what it already holds, so a pack of up
// to largest_pack bytes takes only a handful of reads.
constexpr std::size_t chunk = std::size_t{128} << 10;  // few pages to touch, few reads
// A pack larger than this is no pack of a disc's stream.
constexpr std::size_t largest_pack = std::size_t{1} << 20;

// Checks the 00 00 01 prefix only; the caller must already hold three bytes at p.
bool start_code(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Writes a 33-bit stamp as five bytes, with `lead` in the top four bits and a 1 marker after bits
// 32..30, 29..15 and 14..0. With lead 2 and v 0 it gives 21 00 01 00 01.
void put_stamp(std::vector<std::uint8_t>& out, unsigned lead, std::uint64_t v) {
    // Bits above 33 are dropped, so a value past the wrap is written modulo 2^33.
    v &= (std::uint64_t{1} << 33) - 1;
    out.push_back(static_cast<std::uint8_t>((lead << 4) | ((v >> 29) & 0x0E) | 1));
    out.push_back(static_cast<std::uint8_t>(v >> 22));
    out.push_back(static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1));
    out.push_back(static_cast<std::uint8_t>(v >> 7));
    out.push_back(static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1));
}

}  // namespace

// Takes the MPEG-2 form when the byte after the length field starts with bits 10, and the MPEG-1
// form otherwise. An id without a PES header yields a default header whose payload starts at 6.
std::optional<pes_header> parse_pes_header(std::span<const std::uint8_t> p) {
    if (p.size() < 6 || !start_code(p.data())) return std::nullopt;
    pes_header h;
    if (has_no_pes_header(p[3])) return h;
    std::size_t i = 6;
    if (i < p.size() && (p[i] & 0xC0) == 0x80) {  // MPEG-2
        if (p.size() < 9) return std::nullopt;
        h.mpeg2 = true;
        h.flags = p[6];
        // The top two bits: 2 means a PTS alone, 3 a PTS and a DTS, and 0 or 1 no stamps.
        const unsigned stamps = p[7] >> 6;
        // The header ends at 9 plus its header-length byte, whatever optional fields it holds, so
        // payload_at comes from this and not from the walk below.
        const std::size_t end = 9 + std::size_t{p[8]};
        if (end > p.size()) return std::nullopt;
        std::size_t j = 9;
        if (stamps >= 2) {
            if (j + 5 > end) return std::nullopt;
            h.pts = stamp_at(&p[j]);
            j += 5;
        }
        if (stamps == 3) {
            if (j + 5 > end) return std::nullopt;
            h.dts = stamp_at(&p[j]);
            j += 5;
        }
        // Optional fields are skipped by their fixed sizes only to reach the extension, whose
        // buffer size is the one further value kept.
        if (p[7] & 0x20) j += 6;  // ESCR
        if (p[7] & 0x10) j += 3;  // ES rate
        if (p[7] & 0x08) j += 1;  // DSM trick mode
        if (p[7] & 0x04) j += 1;  // additional copy info
        if (p[7] & 0x02) j += 2;  // CRC
        if ((p[7] & 0x01) && j < end) {
            const std::uint8_t ext = p[j++];
            if (ext & 0x80) j += 16;                                  // private data
            if ((ext & 0x40) && j < end) j += 1 + std::size_t{p[j]};  // pack header field
            if (ext & 0x20) j += 2;                                   // sequence counter
            if ((ext & 0x10) && j + 2 <= end) {
                // A scale bit picks units of 1024 or 128 bytes for a 13-bit count, so scale 1 and
                // count 14 give 14336 bytes.
                const unsigned scale = (p[j] >> 5) & 1;
                const unsigned size = ((p[j] & 0x1Fu) << 8) | p[j + 1];
                h.buffer_size = size * (scale ? 1024u : 128u);
            }
        }
        h.payload_at = end;
        return h;
    }
    // MPEG-1: stuffing, an optional STD buffer size, then the stamps.
    while (i < p.size() && p[i] == 0xFF && i < 6 + 16) ++i;
    if (i >= p.size()) return std::nullopt;
    if ((p[i] & 0xC0) == 0x40) {
        if (i + 2 > p.size()) return std::nullopt;
        const unsigned scale = (p[i] >> 5) & 1;
        const unsigned size = ((p[i] & 0x1Fu) << 8) | p[i + 1];
        h.buffer_size = size * (scale ? 1024u : 128u);
        i += 2;
    }
    if (i >= p.size()) return std::nullopt;
    // A 2 nibble marks a PTS alone, a 3 nibble a PTS and then a DTS, and a lone 0x0F byte no
    // stamps.
    if ((p[i] & 0xF0) == 0x20) {
        if (i + 5 > p.size()) return std::nullopt;
        h.pts = stamp_at(&p[i]);
        i += 5;
    } else if ((p[i] & 0xF0) == 0x30) {
        if (i + 10 > p.size()) return std::nullopt;
        h.pts = stamp_at(&p[i]);
        h.dts = stamp_at(&p[i + 5]);
        i += 10;
    } else if (p[i] == 0x0F) {
        i += 1;
    } else {
        return std::nullopt;
    }
    h.payload_at = i;
    return h;
}

// Walks the three-byte entries after the header's fixed 12 bytes: an id, then a scale bit and a
// 13-bit size. The first match wins: the requested id, the 0xB9 entry when that id is video or
// none was given, or any video id when none was given. A cut-off last entry is ignored.
std::optional<std::uint32_t> system_header_video_bound(std::span<const std::uint8_t> h,
                                                       std::optional<std::uint8_t> id) {
    for (std::size_t k = 12; k + 3 <= h.size(); k += 3) {
        const bool all_video = h[k] == 0xB9 && (!id || is_video_id(*id));
        if (!all_video && (id ? h[k] != *id : !is_video_id(h[k]))) continue;
        const unsigned scale = (h[k + 1] >> 5) & 1;
        const unsigned size = ((h[k + 1] & 0x1Fu) << 8) | h[k + 2];
        return size * (scale ? 1024u : 128u);
    }
    return std::nullopt;
}

// Ties go to the smallest size, as the map rises by size and only a strictly larger count replaces
// the pick; with nothing added it returns 0.
std::size_t pack_sizes::most_common() const {
    std::size_t size = 0;
    std::uint64_t most = 0;
    for (const auto& [s, count] : counts_)
        if (count > most) {
            most = count;
            size = s;
        }
    return size;
}

// base_ starts at `begin`, so offset() gives positions in the whole file; size_ is the first byte
// never read.
pack_reader::pack_reader(const image::reader& f, std::uint64_t end, std::uint64_t begin)
    : file_(f), size_(end), base_(begin) {}

// Makes `want` bytes from pos_ available, as far as the file holds them.
bool pack_reader::fill(std::size_t want, std::error_code& error) {
    if (end_ - pos_ >= want) return true;
    // Consumed bytes are dropped by moving the rest to the front and advancing base_ by as many,
    // so buf_[0] stays at file offset base_.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        base_ += pos_;
        end_ -= pos_;
        pos_ = 0;
    }
    // Each read takes the buffer's free room or the rest of the range, whichever is less, until
    // `want` bytes are held or the range ends.
    while (end_ < want && base_ + end_ < size_) {
        if (buf_.size() < std::max(want, end_ + chunk)) buf_.resize(std::max(want, end_ + chunk));
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf_.size() - end_, size_ - base_ - end_));
        if ((error = file_.read_exactly_at(base_ + end_,
                                           {reinterpret_cast<std::byte*>(buf_.data() + end_), n})))
            return false;
        end_ += n;
    }
    // False with no error means the range ended with fewer than `want` bytes left.
    return end_ - pos_ >= want;
}

bool pack_reader::next(pack& out, std::error_code& error) {
    error = {};
    // Once an end code or a problem has been met, each later call returns false at once.
    if (end_code_ || !problem_.empty()) return false;
    // A false fill without an error here is a clean end: fewer than four bytes remain and no
    // problem is recorded.
    if (!fill(4, error)) return false;
    const std::uint8_t* b = buf_.data() + pos_;
    if (!start_code(b) || (b[3] != pack_code && b[3] != end_code)) {
        problem_ = "no pack start code at byte " + std::to_string(offset());
        return false;
    }
    if (b[3] == end_code) {
        end_code_ = true;
        pos_ += 4;
        return false;
    }
    // The pack's buffers are kept from one pack to the next.
    out.bytes = {};
    out.packets.clear();
    out.system_header.reset();
    out.version = system_version::unknown;
    out.scr = 0;
    out.mux_rate = 0;
    out.offset = offset();
    // The pack header.
    if (!fill(14, error)) {
        if (!error) problem_ = "a pack header cut short at byte " + std::to_string(offset());
        return false;
    }
    b = buf_.data() + pos_;
    std::size_t at = 0;
    // Bits 01 mark MPEG-2's header, whose 27 MHz clock is a 33-bit base times 300 plus a 9-bit
    // extension. Its rate is 22 bits, and the last byte's low three bits count stuffing, so 2
    // makes the header 16 bytes.
    if ((b[4] & 0xC0) == 0x40) {
        out.version = system_version::mpeg2;
        const std::uint64_t base =
            (std::uint64_t{b[4] & 0x38u} << 27) | (std::uint64_t{b[4] & 0x03u} << 28) |
            (std::uint64_t{b[5]} << 20) | (std::uint64_t{b[6] & 0xF8u} << 12) |
            (std::uint64_t{b[6] & 0x03u} << 13) | (std::uint64_t{b[7]} << 5) | (b[8] >> 3);
        const std::uint64_t ext = (std::uint64_t{b[8] & 0x03u} << 7) | (b[9] >> 1);
        out.scr = base * 300 + ext;
        out.mux_rate = (std::uint32_t{b[10]} << 14) | (std::uint32_t{b[11]} << 6) | (b[12] >> 2);
        at = 14 + (b[13] & 7u);
    } else if ((b[4] & 0xF0) == 0x20) {
        out.version = system_version::mpeg1;
        out.scr = stamp_at(b + 4) * 300;
        out.mux_rate =
            ((std::uint32_t{b[9]} & 0x7F) << 15) | (std::uint32_t{b[10]} << 7) | (b[11] >> 1);
        at = 12;
    } else {
        problem_ = "a pack header of neither MPEG-1 nor MPEG-2 at byte " + std::to_string(offset());
        return false;
    }
    // Its stuffing bytes are part of it, and must be there.
    if (!fill(at, error)) {
        if (!error) problem_ = "a pack header cut short at byte " + std::to_string(offset());
        return false;
    }
    out.header_length = at;
    // Its packets, then whatever comes before the next pack.
    for (;;) {
        // Checked before each packet, so packets are only read while their start lies within
        // largest_pack of the pack's start.
        if (at > largest_pack) {
            problem_ = "a pack longer than 1 MiB at byte " + std::to_string(out.offset);
            return false;
        }
        // When six more bytes can't be had the file has ended, and what is left becomes the tail
        // rather than a cut-short packet.
        if (!fill(at + 6, error)) {
            if (error) return false;
            break;  // the file ends: what is left is the tail
        }
        b = buf_.data() + pos_;
        // Packets stop at the next pack or end code, at bytes that are no start code, or at a code
        // below the system header's.
        if (!start_code(b + at) || b[at + 3] == pack_code || b[at + 3] == end_code ||
            b[at + 3] < system_header_code)
            break;
        // The 16-bit field counts the bytes after the six-byte prefix, so 2028 makes a 2034-byte
        // packet.
        const std::size_t length = 6 + ((std::size_t{b[at + 4]} << 8) | b[at + 5]);
        if (!fill(at + length, error)) {
            if (!error) problem_ = "a packet cut short at byte " + std::to_string(out.offset + at);
            return false;
        }
        // fill may have moved or grown buf_, so b is taken again after each call.
        b = buf_.data() + pos_;
        const packet_view v{at, length, b[at + 3]};
        if (v.id == system_header_code)
            out.system_header = v;
        else
            out.packets.push_back(v);
        at += length;
    }
    out.tail_at = at;
    // The tail runs to the next pack start code or end code.
    for (;;) {
        if (!fill(at + 4, error)) {
            if (error) return false;
            // Fewer than four bytes remain, so the tail takes every buffered byte to the range's
            // end.
            at = end_ - pos_;  // to the file's end
            break;
        }
        b = buf_.data() + pos_;
        if (start_code(b + at) && (b[at + 3] == pack_code || b[at + 3] == end_code)) break;
        ++at;
        if (at > largest_pack) {
            problem_ = "a pack longer than 1 MiB at byte " + std::to_string(out.offset);
            return false;
        }
    }
    // A span into buf_, which the next call may move or resize.
    out.bytes = std::span<const std::uint8_t>(buf_.data() + pos_, at);
    pos_ += at;
    return true;
}

// 12 for MPEG-1 and 14 for any other version, unknown included.
std::size_t pack_header_length(system_version version) {
    return version == system_version::mpeg1 ? 12 : 14;
}

// `b` must start at the pack start code and hold the clock's bytes, 4 to 8 for MPEG-1 and 4 to 9
// for MPEG-2; later bytes are left as they are.
void set_scr(std::span<std::uint8_t> b, system_version version, std::uint64_t scr) {
    // MPEG-1 keeps only scr / 300, so any remainder below 300 is lost.
    if (version == system_version::mpeg1) {
        std::vector<std::uint8_t> s;
        put_stamp(s, 2, scr / 300);
        std::copy(s.begin(), s.end(), b.begin() + 4);
        return;
    }
    // The clock splits as base = scr / 300 and ext = scr % 300, so 27000123 gives base 90000 and
    // ext 123; 0x44 sets the 01 prefix and a marker bit.
    const std::uint64_t base = (scr / 300) & ((std::uint64_t{1} << 33) - 1);
    const std::uint64_t ext = scr % 300;
    b[4] = static_cast<std::uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
    b[5] = static_cast<std::uint8_t>(base >> 20);
    b[6] = static_cast<std::uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03));
    b[7] = static_cast<std::uint8_t>(base >> 5);
    b[8] = static_cast<std::uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03));
    b[9] = static_cast<std::uint8_t>(((ext << 1) & 0xFE) | 1);
}

std::vector<std::uint8_t> pack_header(system_version version, std::uint64_t scr,
                                      std::uint32_t mux_rate, unsigned stuffing) {
    // The vector starts as 0xFF, so MPEG-2 stuffing bytes come out as 0xFF; MPEG-1 takes no
    // stuffing.
    std::vector<std::uint8_t> h(version == system_version::mpeg1 ? 12 : 14 + stuffing, 0xFF);
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = pack_code;
    if (version == system_version::mpeg1) {
        set_scr(h, version, scr);
        h[9] = static_cast<std::uint8_t>(0x80 | ((mux_rate >> 15) & 0x7F));
        h[10] = static_cast<std::uint8_t>(mux_rate >> 7);
        h[11] = static_cast<std::uint8_t>(((mux_rate << 1) & 0xFE) | 1);
        return h;
    }
    set_scr(h, version, scr);
    h[10] = static_cast<std::uint8_t>(mux_rate >> 14);
    h[11] = static_cast<std::uint8_t>(mux_rate >> 6);
    h[12] = static_cast<std::uint8_t>(((mux_rate << 2) & 0xFC) | 0x03);
    // Five reserved 1 bits above the stuffing count, which must therefore be 0 to 7.
    h[13] = static_cast<std::uint8_t>(0xF8 | stuffing);
    return h;
}

// MPEG-2 has nine fixed bytes, plus 5 or 10 for stamps and 3 for a buffer size (the extension
// flags byte and the field). MPEG-1 has six, plus 2 for a buffer size and the stamps or the 0x0F
// byte, so 7 at least.
std::size_t pes_header_length(const pes_layout& l) {
    const std::size_t stamps = l.pts ? (l.dts ? 10 : 5) : 0;
    if (l.mpeg2) return 9 + stamps + (l.buffer_size ? 3 : 0);
    return 6 + (l.buffer_size ? 2 : 0) + (stamps == 0 ? 1 : stamps);
}

unsigned most_pes_stuffing(bool mpeg2) { return mpeg2 ? 32 : 16; }

// The length field counts all bytes after the first six: an MPEG-2 header with a PTS alone and no
// stuffing is 14 bytes, so a payload of 2000 gives 2008.
std::vector<std::uint8_t> pes_header_bytes(const pes_layout& l, std::size_t payload) {
    const std::size_t header = pes_header_length(l) + l.stuffing;
    const std::size_t length = header - 6 + payload;
    std::vector<std::uint8_t> h;
    h.reserve(header);
    for (std::uint8_t b :
         {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, l.id,
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)})
        h.push_back(b);
    auto buffer_field = [&](std::uint8_t lead) {
        // Rounds up to whole 1024-byte units with the scale bit set: 14336 bytes give 14 units,
        // 14337 give 15.
        const std::uint32_t units = (*l.buffer_size + 1023) / 1024;
        h.push_back(static_cast<std::uint8_t>(lead | 0x20 | ((units >> 8) & 0x1F)));
        h.push_back(static_cast<std::uint8_t>(units));
    };
    if (l.mpeg2) {
        const std::uint8_t stamps = l.pts ? (l.dts ? 0xC0 : 0x80) : 0;
        // Keeps the caller's low six flag bits under the 10 marker, while the stamp and extension
        // bits come from the layout.
        h.push_back(static_cast<std::uint8_t>(0x80 | (l.flags & 0x3F)));
        h.push_back(static_cast<std::uint8_t>(stamps | (l.buffer_size ? 0x01 : 0)));
        h.push_back(static_cast<std::uint8_t>(header - 9));
        if (l.pts) put_stamp(h, l.dts ? 3 : 2, *l.pts);
        if (l.dts) put_stamp(h, 1, *l.dts);
        if (l.buffer_size) {
            h.push_back(0x1E);  // the P-STD buffer fields only
            buffer_field(0x40);
        }
        h.insert(h.end(), l.stuffing, 0xFF);
        return h;
    }
    // MPEG-1 puts stuffing first, then the buffer field and the stamps, the order parse_pes_header
    // reads them in.
    h.insert(h.end(), l.stuffing, 0xFF);
    if (l.buffer_size) buffer_field(0x40);
    if (l.pts) {
        put_stamp(h, l.dts ? 3 : 2, *l.pts);
        if (l.dts) put_stamp(h, 1, *l.dts);
    } else {
        h.push_back(0x0F);
    }
    return h;
}

// `length` must be at least 6, as the field stores length - 6: 2054 gives 08 00, with a body of
// 0xFF bytes.
std::vector<std::uint8_t> padding_packet(std::size_t length) {
    std::vector<std::uint8_t> p(length, 0xFF);
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = padding_id;
    p[4] = static_cast<std::uint8_t>((length - 6) >> 8);
    p[5] = static_cast<std::uint8_t>(length - 6);
    return p;
}

}  // namespace quibrel::mpeg
