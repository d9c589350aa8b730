#include "muxing/muxer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "mpeg/program_stream.hpp"
#include "mpeg/video_stream.hpp"
#include "mpeg/video_syntax.hpp"
#include "platform/copy.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"

namespace quibrel::mux {
namespace {

using mpeg::system_version;
constexpr std::uint64_t clock_hz = 27000000;  // the system clock
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t chunk = std::size_t{256} << 10;  // few pages to touch, few reads

// A refusal, thrown from deep in the work and caught once.
struct refused {
    problem p;
};
[[noreturn]] void refuse(std::string subject, std::string what, std::error_code cause = {}) {
    throw refused{{std::move(subject), std::move(what), cause, {}}};
}
[[noreturn]] void refuse_advising(std::string subject, std::string what, std::string advice) {
    throw refused{{std::move(subject), std::move(what), {}, std::move(advice)}};
}

std::string rate_text(unsigned num, unsigned den) {
    return den == 0 ? "an unknown frame rate" : mpeg::frame_rate_text(num, den);
}

// ---- what ORIGINAL is ----

// Where a kept unit lies in ORIGINAL: a pack without video (whole), or a
// packet that shared its pack with video.
struct kept_ref {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool whole_pack = false;
    std::uint64_t scr = 0;
};

struct original_facts {
    system_version version = system_version::unknown;
    std::size_t pack_size = 0;   // the most common
    std::uint32_t mux_rate = 0;  // the field, 50 bytes/s units
    double rate_by_scr = 0;      // bytes/s the clocks show (the fastest pair of packs)
    std::uint64_t first_scr = 0;
    std::vector<std::uint8_t> system_header;
    std::optional<std::uint8_t> video_id;
    std::optional<std::uint32_t> buffer_size;  // P-STD, from the PES or the system header
    bool buffer_in_first_pes = false;          // where the original writes it
    bool buffer_in_every_pes = false;
    std::uint8_t pes_flags = 0x81;
    bool mpeg2_pes = true;
    std::optional<std::uint64_t> smallest_pts;  // of the video
    std::optional<mpeg::sequence_facts> sequence;
    std::uint64_t pictures = 0;
    std::uint64_t kept = 0;
    bool nav = false;
    std::vector<kept_ref> units;  // in order
    // Blocks of zero bytes between packs that a video pack left (a VCD's
    // zero sectors): where each starts in ORIGINAL, and its length. OUT
    // keeps each where ORIGINAL has it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zero_blocks;
    // ORIGINAL's last pack is shorter than the rest (so that its end code
    // closes the sector) and holds no video: OUT keeps it last.
    bool short_last = false;
};

// Where a well-formed pack header starts inside a packet's bytes, if one
// does: a packet whose length ran over the packs after it.
std::optional<std::size_t> pack_header_inside(std::span<const std::uint8_t> packet) {
    for (std::size_t k = 6; k + 14 <= packet.size(); ++k) {
        const std::uint8_t* b = packet.data() + k;
        if (b[2] != 1 || b[0] != 0 || b[1] != 0 || b[3] != mpeg::pack_code) continue;
        const bool mpeg2 =
            (b[4] & 0xC4) == 0x44 && (b[6] & 4) && (b[8] & 4) && (b[9] & 1) && (b[12] & 3) == 3;
        const bool mpeg1 =
            (b[4] & 0xF1) == 0x21 && (b[6] & 1) && (b[8] & 1) && (b[9] & 0x80) && (b[11] & 1);
        if (mpeg2 || mpeg1) return k;
    }
    return std::nullopt;
}

// ORIGINAL is read by its own lengths: every packet is copied by the length
// it gives. A pack header or a packet length that is wrong leaves bytes
// after a pack's last packet that are not its zero tail, or makes a packet
// run over the packs after it; either way some packets would be lost.
void check_lengths(const mpeg::pack& p, const std::string& name) {
    const std::string advice =
        ": ORIGINAL can't be read whole by its own lengths, and OUT would lose what it holds "
        "there. Extract it again, or mend it";
    for (std::size_t k = p.tail_at; k < p.bytes.size(); ++k)
        if (p.bytes[k] != 0)
            refuse(name, "is damaged at byte " + std::to_string(p.offset + k) +
                             ", which no packet of the pack at byte " + std::to_string(p.offset) +
                             " holds (a wrong pack header or packet length?)" + advice);
    for (const mpeg::packet_view& v : p.packets)
        if (auto inside = pack_header_inside(p.bytes.subspan(v.at, v.length)))
            refuse(name, "is damaged at byte " + std::to_string(p.offset + v.at) +
                             ": the packet there runs over the pack at byte " +
                             std::to_string(p.offset + v.at + *inside) +
                             " (a wrong packet length?)" + advice);
}

original_facts survey_original(platform::file& f, std::uint64_t size, const std::string& name) {
    original_facts o;
    mpeg::pack_reader reader(f, size);
    mpeg::video_reader video(false);
    mpeg::pack_sizes sizes;
    mpeg::pack p;
    std::error_code error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> window;  // clock, bytes before the pack
    std::uint64_t bytes_before = 0;
    std::uint64_t video_packets = 0;
    bool first = true;
    bool last_whole = false;
    struct tail {
        std::uint64_t offset;
        std::size_t own, size;  // the pack's end by its lengths, and with its tail
    };
    std::vector<tail> video_tails;
    while (reader.next(p, error)) {
        if (platform::interrupted())
            refuse(name, "interrupted", std::make_error_code(std::errc::interrupted));
        if (first) {
            o.version = p.version;
            o.mux_rate = p.mux_rate;
            o.first_scr = p.scr;
            first = false;
        } else if (p.version != o.version) {
            refuse(name, "mixes MPEG-1 and MPEG-2 pack headers (at byte " +
                             std::to_string(p.offset) + ")");
        }
        check_lengths(p, name);
        sizes.add(p.bytes.size());
        // The rate the clocks show, over 32 packs at a time: a clock rounded
        // to 90 kHz makes any one pair of packs look faster than it is.
        window.push_back({p.scr, bytes_before});
        if (window.size() > 33) window.erase(window.begin());
        if (window.size() > 1 && p.scr > window.front().first)
            o.rate_by_scr = std::max(
                o.rate_by_scr, static_cast<double>(bytes_before - window.front().second) *
                                   clock_hz / static_cast<double>(p.scr - window.front().first));
        bytes_before += p.bytes.size();
        if (p.system_header && o.system_header.empty())
            o.system_header.assign(p.bytes.begin() + p.system_header->at,
                                   p.bytes.begin() + p.system_header->at + p.system_header->length);
        if (!o.video_id)
            for (const mpeg::packet_view& v : p.packets)
                if (mpeg::is_video_id(v.id)) {
                    o.video_id = v.id;
                    break;
                }
        const bool has_video = o.video_id && std::any_of(p.packets.begin(), p.packets.end(),
                                                         [&](const mpeg::packet_view& v) {
                                                             return v.id == *o.video_id;
                                                         });
        if (!has_video)
            o.units.push_back({p.offset, static_cast<std::uint32_t>(p.bytes.size()), true, p.scr});
        else if (p.tail_at < p.bytes.size())
            video_tails.push_back({p.offset, p.tail_at, p.bytes.size()});
        last_whole = !has_video;
        for (const mpeg::packet_view& v : p.packets) {
            if (v.id == mpeg::padding_id) continue;
            if (has_video && v.id != *o.video_id)
                o.units.push_back(
                    {p.offset + v.at, static_cast<std::uint32_t>(v.length), false, p.scr});
            if (o.video_id && v.id == *o.video_id) {
                const std::span<const std::uint8_t> packet(p.bytes.data() + v.at, v.length);
                std::optional<mpeg::pes_header> h = mpeg::parse_pes_header(packet);
                if (!h)
                    refuse(name, "holds a broken video packet at byte " +
                                     std::to_string(p.offset + v.at));
                if (video_packets == 0) {
                    o.mpeg2_pes = h->mpeg2;
                    o.pes_flags = h->flags;
                    o.buffer_in_first_pes = h->buffer_size.has_value();
                    if (h->buffer_size) o.buffer_size = h->buffer_size;
                } else if (video_packets == 1) {
                    o.buffer_in_every_pes = h->buffer_size.has_value();
                }
                ++video_packets;
                if (h->pts &&
                    (!o.smallest_pts || mpeg::stamp_difference(*o.smallest_pts, *h->pts) < 0))
                    o.smallest_pts = h->pts;
                video.feed(packet.subspan(h->payload_at));
                continue;
            }
            ++o.kept;
            if (v.id == 0xBF) o.nav = true;
        }
    }
    if (error) refuse(name, "cannot read it", error);
    if (first) refuse(name, "is not an MPEG program stream: it does not begin with a pack header");
    if (!reader.problem().empty())
        refuse(name, "is not a whole program stream: " + reader.problem());
    if (!o.video_id) refuse(name, "holds no video stream");
    video.finish();
    o.sequence = video.sequence();
    o.pictures = video.picture_count();
    if (!o.sequence) refuse(name, "its video stream holds no sequence header");
    if (!o.buffer_size)
        o.buffer_size = mpeg::system_header_video_bound(o.system_header, o.video_id);
    if (!o.buffer_size) o.buffer_size = o.sequence->vbv_bytes;  // no system layer bound: the VBV
    o.pack_size = sizes.most_common();
    // A video pack's tail within its sector goes with the pack, which is
    // made again whole; what runs past the sector is a block of its own.
    for (const tail& t : video_tails) {
        const std::size_t sector = std::max(t.own, o.pack_size);
        if (t.size > sector) o.zero_blocks.emplace_back(t.offset + sector, t.size - sector);
    }
    o.short_last = last_whole && !o.units.empty() && o.units.back().length < o.pack_size;
    return o;
}

// ---- what NEWVIDEO is ----

// Reads NEWVIDEO's video elementary stream front to back, from an
// elementary stream or from the first video stream of a program stream.
class video_source {
public:
    video_source(platform::file& f, std::uint64_t size) : file_(f), size_(size), reader_(f, size) {
        std::uint8_t lead[4] = {};
        if (size >= 4) f.read_exactly_at(0, std::as_writable_bytes(std::span(lead)));
        program_ = lead[0] == 0 && lead[1] == 0 && lead[2] == 1 && lead[3] == mpeg::pack_code;
    }
    bool program_stream() const { return program_; }
    // The next piece of the elementary stream; empty at its end.
    std::span<const std::uint8_t> next(std::error_code& error) {
        if (!program_) {
            if (at_ >= size_) return {};
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size_ - at_));
            buffer_.resize(n);
            if ((error = file_.read_exactly_at(at_, std::as_writable_bytes(std::span(buffer_)))))
                return {};
            at_ += n;
            return buffer_;
        }
        for (;;) {
            while (packet_ < pack_.packets.size()) {
                const mpeg::packet_view v = pack_.packets[packet_++];
                if (!mpeg::is_video_id(v.id) || (id_ && v.id != *id_)) continue;
                id_ = v.id;
                const std::span<const std::uint8_t> packet(pack_.bytes.data() + v.at, v.length);
                std::optional<mpeg::pes_header> h = mpeg::parse_pes_header(packet);
                if (!h) continue;
                if (packet.size() > h->payload_at) return packet.subspan(h->payload_at);
            }
            if (!reader_.next(pack_, error)) return {};
            packet_ = 0;
        }
    }
    const std::string& problem() const { return reader_.problem(); }

private:
    platform::file& file_;
    std::uint64_t size_;
    bool program_ = false;
    std::uint64_t at_ = 0;
    std::vector<std::uint8_t> buffer_;
    mpeg::pack_reader reader_;
    mpeg::pack pack_;
    std::size_t packet_ = 0;
    std::optional<std::uint8_t> id_;
};

struct new_video {
    mpeg::sequence_facts sequence;
    std::vector<mpeg::picture_facts> pictures;  // in decoding order
    std::uint64_t size = 0;                     // of the elementary stream
    bool program_stream = false;
};

new_video survey_new(platform::file& f, std::uint64_t size, const std::string& name) {
    video_source source(f, size);
    mpeg::video_reader video(true);
    std::error_code error;
    for (;;) {
        if (platform::interrupted())
            refuse(name, "interrupted", std::make_error_code(std::errc::interrupted));
        std::span<const std::uint8_t> piece = source.next(error);
        if (piece.empty()) break;
        video.feed(piece);
    }
    if (error) refuse(name, "cannot read it", error);
    video.finish();
    if (!video.sequence() || video.pictures().empty())
        refuse(name,
               "is not MPEG-1/2 video: it holds no sequence header and pictures (give an "
               "elementary stream, ffmpeg -f mpeg2video, or a program stream)");
    new_video v;
    v.sequence = *video.sequence();
    v.pictures = video.pictures();
    v.size = video.size();
    v.program_stream = source.program_stream();
    for (std::size_t k = 0; k < v.pictures.size(); ++k) {
        const mpeg::picture_facts& p = v.pictures[k];
        if (p.structure != 3)
            refuse(name,
                   "has field pictures (picture " + std::to_string(k) + "); encode frame pictures");
        if (p.type < 1 || p.type > 3)
            refuse(name, "picture " + std::to_string(k) + " is of an unknown coding type");
    }
    if (v.pictures.front().type != 1)
        refuse(name,
               "does not begin with an I-picture: it shows pictures before its first "
               "I-picture");
    return v;
}

// ---- time stamps ----

struct stamps {
    std::vector<std::uint64_t> pts, dts;  // 90 kHz, in decoding order
};

// The first displayed picture gets `first_pts`; the others follow from
// the frame rate, the display order (GOP, temporal_reference) and
// repeat_first_field. An I- or P-picture is decoded when the previous one
// is shown, the first one frame before its own time; a B-picture when it
// is shown; with low_delay, every picture when it is shown.
stamps stamp(const new_video& v, std::uint64_t first_pts, const std::string& name) {
    const std::size_t n = v.pictures.size();
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = v.pictures[a];
        const auto& y = v.pictures[b];
        return x.gop != y.gop ? x.gop < y.gop : x.temporal_reference < y.temporal_reference;
    });
    // Pictures shown before the first I-picture: leading B-pictures of the
    // first GOP.
    for (std::size_t k = 0; k < n && order[k] != 0; ++k)
        refuse(name, "shows picture " + std::to_string(order[k]) + " before its first I-picture");
    const std::uint64_t num = v.sequence.rate_num, den = v.sequence.rate_den;
    if (num == 0) refuse(name, "has an unknown frame rate");
    stamps s;
    s.pts.assign(n, 0);
    s.dts.assign(n, 0);
    std::uint64_t fields = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& p = v.pictures[order[k]];
        s.pts[order[k]] = first_pts + fields * den * 90000 / (2 * num);
        fields +=
            mpeg::fields_shown(v.sequence.progressive, p.repeat_first_field, p.top_field_first);
    }
    const std::uint64_t frame = den * 90000 / num;
    std::optional<std::uint64_t> last_anchor;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& p = v.pictures[k];
        if (v.sequence.low_delay || p.type == 3) {
            s.dts[k] = s.pts[k];
        } else {
            s.dts[k] = last_anchor ? *last_anchor : s.pts[k] - frame;
            last_anchor = s.pts[k];
        }
    }
    return s;
}

// ---- writing ----

class output {
public:
    explicit output(platform::partial_output* out) : out_(out) { buffer_.reserve(chunk); }
    void write(std::span<const std::uint8_t> bytes) {
        size_ += bytes.size();
        if (out_ == nullptr) return;
        if (buffer_.size() + bytes.size() > chunk) flush();
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    void flush() {
        if (out_ == nullptr || buffer_.empty()) return;
        if (std::error_code e = out_->write_all(std::as_bytes(std::span(buffer_))))
            refuse(out_->name(), "cannot write it", e);
        buffer_.clear();
    }
    std::uint64_t size() const { return size_; }

private:
    platform::partial_output* out_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t size_ = 0;
};

// One unit of ORIGINAL kept in OUT: a pack without video, copied whole, or a
// packet that shared its pack with video and gets a pack of its own.
struct kept_unit {
    std::vector<std::uint8_t> bytes;
    bool whole_pack = false;
    std::uint64_t scr = 0;  // the original pack's
};

class kept_source {
public:
    kept_source(platform::file& f, const std::vector<kept_ref>& units, const std::string& name)
        : file_(f), units_(units), name_(name) {}
    // The next unit, if any.
    const kept_ref* peek() const { return next_ < units_.size() ? &units_[next_] : nullptr; }
    bool last() const { return next_ + 1 == units_.size(); }
    kept_unit take() {
        const kept_ref& r = units_[next_++];
        kept_unit u;
        u.bytes.resize(r.length);
        if (std::error_code e =
                file_.read_exactly_at(r.offset, std::as_writable_bytes(std::span(u.bytes))))
            refuse(name_, "cannot read it", e);
        u.whole_pack = r.whole_pack;
        u.scr = r.scr;
        return u;
    }

private:
    platform::file& file_;
    const std::vector<kept_ref>& units_;
    const std::string& name_;
    std::size_t next_ = 0;
};

// The pictures' access units as the buffer sees them.
struct access_units {
    std::vector<std::uint64_t> end;        // in the elementary stream, past each one's last byte
    std::vector<std::uint64_t> remove_at;  // its decoding time, 27 MHz
};

// The whole schedule and the writing of OUT (or only its checks).
class muxer {
public:
    muxer(const request& req, const original_facts& o, const new_video& v, const stamps& s,
          double rate, platform::file& original, platform::file& newvideo,
          std::uint64_t newvideo_size, output& out, outcome& result)
        : req_(req),
          o_(o),
          v_(v),
          s_(s),
          rate_(rate),
          out_(out),
          result_(result),
          kept_(original, o.units, req.original),
          source_(newvideo, newvideo_size) {
        header_ = mpeg::pack_header_length(o.version);
        // The field keeps ORIGINAL's value, as a player may check it; the
        // rate used schedules the packs. A field of 0 (no rate) gets it.
        mux_field_ =
            o.mux_rate != 0 ? o.mux_rate : static_cast<std::uint32_t>(std::ceil(rate / 50));
        if (req.mux_rate_bits) mux_field_ = static_cast<std::uint32_t>(std::ceil(rate / 50));
        for (std::size_t k = 0; k < v.pictures.size(); ++k) {
            units_.end.push_back(k + 1 < v.pictures.size() ? v.pictures[k + 1].au_start : v.size);
            units_.remove_at.push_back(s.dts[k] * 300);
            if (s.pts[k] > s.pts[shown_last_]) shown_last_ = k;
        }
    }

    void run() {
        std::uint64_t t = o_.first_scr;
        while (true) {
            if (platform::interrupted())
                refuse(req_.out, "interrupted", std::make_error_code(std::errc::interrupted));
            const kept_ref* next = kept_.peek();
            // ORIGINAL's short last pack waits for the last video pack.
            const bool waits = next != nullptr && o_.short_last && kept_.last() && es_at_ < v_.size;
            const std::uint64_t k = next && !waits ? next->scr : never;
            if (es_at_ < v_.size) {
                plan_video_packet();
                const std::uint64_t ready = video_ready(t);
                if (ready < k || next == nullptr || waits) {
                    if (ready == never)
                        refuse_advising(req_.newvideo,
                                        "picture " + std::to_string(removed_) +
                                            " is larger than the video buffer (" +
                                            std::to_string(buffer_size()) + " bytes)",
                                        "Lower the bitrate or give ffmpeg a smaller -bufsize");
                    t = std::max(t, ready);
                    t = emit_video(t);
                    continue;
                }
            }
            if (next == nullptr) break;
            t = zero_blocks_before_pack(t);
            kept_unit u = kept_.take();
            const std::uint64_t at = std::max(t, u.scr);
            result_.largest_lateness =
                std::max(result_.largest_lateness, static_cast<double>(at - u.scr) / clock_hz);
            t = emit_kept(std::move(u), at);
        }
        // Zero blocks past OUT's last pack still come along: none is lost.
        for (; zero_next_ < o_.zero_blocks.size(); ++zero_next_)
            write_zeros(o_.zero_blocks[zero_next_].second);
        const std::uint8_t end[4] = {0, 0, 1, mpeg::end_code};
        out_.write(end);
        out_.flush();
        result_.out_size = out_.size();
        if (late_)
            refuse_advising(req_.newvideo,
                            "the video can't arrive in time at the mux rate (" +
                                std::to_string(static_cast<std::uint64_t>(rate_ * 8 / 1000)) +
                                " kbit/s): picture " + std::to_string(*late_) + " would arrive " +
                                std::to_string(late_by_ * 1000 / clock_hz) +
                                " ms after its decoding time",
                            "Encode at a lower bitrate, give ffmpeg a smaller -bufsize, or raise "
                            "--mux-rate");
    }

private:
    std::uint64_t ticks_for(std::size_t bytes) const {
        std::uint64_t t =
            static_cast<std::uint64_t>(std::ceil(static_cast<double>(bytes) * clock_hz / rate_));
        if (o_.version == system_version::mpeg1) t = (t + 299) / 300 * 300;  // a 90 kHz clock
        return t;
    }
    std::uint32_t buffer_size() const { return *o_.buffer_size; }
    bool first_pack() const { return packs_ == 0; }
    std::size_t system_header_room() const { return first_pack() ? o_.system_header.size() : 0; }

    // The next video packet: its payload from es_at_, whether it is
    // stamped, and the stuffing that keeps the next picture out of it.
    void plan_video_packet() {
        mpeg::pes_layout layout;
        layout.mpeg2 = o_.mpeg2_pes;
        layout.id = *o_.video_id;
        layout.flags = o_.pes_flags;
        if ((o_.buffer_in_first_pes && video_packets_ == 0) || o_.buffer_in_every_pes)
            layout.buffer_size = buffer_size();
        const std::size_t room = o_.pack_size - header_ - system_header_room();
        // A picture that starts in the packet stamps it.
        while (next_picture_ < v_.pictures.size() && v_.pictures[next_picture_].start < es_at_)
            ++next_picture_;
        mpeg::pes_layout stamped = layout;
        if (next_picture_ < v_.pictures.size()) {
            stamped.pts = s_.pts[next_picture_];
            if (s_.dts[next_picture_] != s_.pts[next_picture_]) stamped.dts = s_.dts[next_picture_];
        }
        const std::size_t stamped_room = room - mpeg::pes_header_length(stamped);
        const std::uint64_t remaining = v_.size - es_at_;
        const std::uint64_t picture_at =
            next_picture_ < v_.pictures.size() ? v_.pictures[next_picture_].start : never;
        if (picture_at < es_at_ + std::min<std::uint64_t>(stamped_room, remaining)) {
            layout = stamped;
            payload_ = static_cast<std::size_t>(std::min<std::uint64_t>(stamped_room, remaining));
            // The picture shown last carries its own stamp, so that a reader
            // knows where the movie ends: a packet stamped by another one
            // stops before it.
            const std::uint64_t last_at = v_.pictures[shown_last_].start;
            if (shown_last_ != next_picture_ && last_at > es_at_ && last_at < es_at_ + payload_)
                payload_ = static_cast<std::size_t>(last_at - es_at_);
        } else {
            const std::size_t plain_room = room - mpeg::pes_header_length(layout);
            payload_ = static_cast<std::size_t>(std::min<std::uint64_t>(plain_room, remaining));
            if (picture_at < es_at_ + payload_) {
                // Without the stamp the next picture's start would come in:
                // the header keeps those bytes as stuffing.
                payload_ = static_cast<std::size_t>(picture_at - es_at_);
                layout.stuffing = static_cast<unsigned>(plain_room - payload_);
            }
        }
        layout_ = layout;
        // The gap a short last packet leaves: pack stuffing (MPEG-2, up to
        // 7 bytes), PES stuffing, or a padding packet.
        std::size_t gap = room - mpeg::pes_header_length(layout_) - layout_.stuffing - payload_;
        pack_stuffing_ = 0;
        padding_ = 0;
        if (gap > 0 && o_.version == system_version::mpeg2 && gap <= 7) {
            pack_stuffing_ = static_cast<unsigned>(gap);
        } else if (gap > 0 && gap < 6) {
            layout_.stuffing += static_cast<unsigned>(gap);
        } else {
            padding_ = gap;
        }
    }

    // When the planned packet may go, at or after `t`: once its bytes fit
    // in the buffer (counting only the removals before it starts), and not
    // earlier than 0.9 s before the decoding time of the last picture it
    // carries bytes of. Every byte of every picture then waits in the buffer
    // at most 0.9 s, inside the system layer's bound of one second, however
    // many small pictures start in one packet.
    std::uint64_t video_ready(std::uint64_t t) {
        std::size_t au = removed_;
        while (au < units_.end.size() && units_.end[au] <= es_at_) ++au;
        std::size_t last = au;
        while (last + 1 < units_.end.size() && units_.end[last] < es_at_ + payload_) ++last;
        const std::uint64_t dts = last < units_.remove_at.size() ? units_.remove_at[last] : 0;
        const std::uint64_t lead = clock_hz * 9 / 10;
        std::uint64_t at = std::max(t, dts > lead ? dts - lead : 0);
        for (;;) {
            // Removals at or before `at`.
            std::uint64_t removed_bytes = removed_bytes_;
            std::size_t r = removed_;
            while (r < units_.remove_at.size() && units_.remove_at[r] <= at &&
                   units_.end[r] <= es_at_) {
                removed_bytes = units_.end[r];
                ++r;
            }
            if (es_at_ - removed_bytes + payload_ <= buffer_size()) return at;
            // Wait for the next removal of a picture that has arrived whole.
            if (r >= units_.remove_at.size() || units_.end[r] > es_at_) return never;
            at = std::max(at, units_.remove_at[r]);
        }
    }

    // The zero blocks ORIGINAL has where OUT's next pack would start, or
    // before: each goes where ORIGINAL has it, so that the packs after it
    // stay on ORIGINAL's grid.
    // They take their time at the mux rate, as in ORIGINAL: the time after.
    std::uint64_t zero_blocks_before_pack(std::uint64_t t) {
        while (zero_next_ < o_.zero_blocks.size() &&
               o_.zero_blocks[zero_next_].first <= out_.size()) {
            const std::uint64_t n = o_.zero_blocks[zero_next_++].second;
            write_zeros(n);
            t += ticks_for(static_cast<std::size_t>(n));
        }
        return t;
    }
    void write_zeros(std::uint64_t n) {
        const std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(n, 65536), 0);
        for (std::uint64_t left = n; left > 0;) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
            out_.write(std::span(zeros).first(k));
            left -= k;
        }
    }

    std::uint64_t emit_video(std::uint64_t t) {
        t = zero_blocks_before_pack(t);
        // The removals before the pack starts leave the buffer.
        while (removed_ < units_.remove_at.size() && units_.remove_at[removed_] <= t &&
               units_.end[removed_] <= es_at_) {
            removed_bytes_ = units_.end[removed_];
            ++removed_;
        }
        std::vector<std::uint8_t> bytes =
            mpeg::pack_header(o_.version, t, mux_field_, pack_stuffing_);
        if (first_pack())
            bytes.insert(bytes.end(), o_.system_header.begin(), o_.system_header.end());
        const std::vector<std::uint8_t> pes = mpeg::pes_header_bytes(layout_, payload_);
        bytes.insert(bytes.end(), pes.begin(), pes.end());
        take_video(bytes, payload_);
        if (padding_ > 0) {
            const std::vector<std::uint8_t> pad = mpeg::padding_packet(padding_);
            bytes.insert(bytes.end(), pad.begin(), pad.end());
        }
        out_.write(bytes);
        ++packs_;
        ++video_packets_;
        ++result_.video_packs;
        es_at_ += payload_;
        const std::uint64_t end = t + ticks_for(bytes.size());
        // Every picture now whole must be in by its decoding time.
        while (arrived_ < units_.end.size() && units_.end[arrived_] <= es_at_) {
            if (end > units_.remove_at[arrived_] && !late_) {
                late_ = arrived_;
                late_by_ = end - units_.remove_at[arrived_];
            }
            ++arrived_;
        }
        return end;
    }

    // Appends the next `n` bytes of the elementary stream.
    void take_video(std::vector<std::uint8_t>& bytes, std::size_t n) {
        while (n > 0) {
            if (piece_.empty()) {
                std::error_code error;
                piece_ = source_.next(error);
                if (error) refuse(req_.newvideo, "cannot read it", error);
                if (piece_.empty())
                    refuse(req_.newvideo, "ended while read again: was it changed?");
            }
            const std::size_t take = std::min(n, piece_.size());
            bytes.insert(bytes.end(), piece_.begin(),
                         piece_.begin() + static_cast<std::ptrdiff_t>(take));
            piece_ = piece_.subspan(take);
            n -= take;
        }
    }

    std::uint64_t emit_kept(kept_unit u, std::uint64_t t) {
        ++result_.kept_packets;
        if (u.whole_pack) {
            // Copied whole, its system header included: a VCD's first audio
            // pack gives the audio's buffer bound there.
            mpeg::set_scr(u.bytes, o_.version, t);
            out_.write(u.bytes);
            ++packs_;
            return t + ticks_for(u.bytes.size());
        }
        const std::size_t used = header_ + system_header_room() + u.bytes.size();
        const std::size_t gap = used < o_.pack_size ? o_.pack_size - used : 0;
        unsigned stuffing = 0;
        std::size_t padding = 0;
        if (gap > 0 && o_.version == system_version::mpeg2 && gap <= 7)
            stuffing = static_cast<unsigned>(gap);
        else if (gap >= 6)
            padding = gap;
        else if (gap > 0)
            refuse(req_.original, "a kept packet of stream " + std::to_string(u.bytes[3]) +
                                      " would leave " + std::to_string(gap) +
                                      " bytes of an MPEG-1 pack that nothing can fill");
        std::vector<std::uint8_t> bytes = mpeg::pack_header(o_.version, t, mux_field_, stuffing);
        if (first_pack())
            bytes.insert(bytes.end(), o_.system_header.begin(), o_.system_header.end());
        bytes.insert(bytes.end(), u.bytes.begin(), u.bytes.end());
        if (padding > 0) {
            const std::vector<std::uint8_t> pad = mpeg::padding_packet(padding);
            bytes.insert(bytes.end(), pad.begin(), pad.end());
        }
        out_.write(bytes);
        ++packs_;
        return t + ticks_for(bytes.size());
    }

    const request& req_;
    const original_facts& o_;
    const new_video& v_;
    const stamps& s_;
    double rate_;
    output& out_;
    outcome& result_;
    kept_source kept_;
    video_source source_;
    std::span<const std::uint8_t> piece_;
    access_units units_;
    std::size_t header_ = 0;
    std::uint32_t mux_field_ = 0;
    std::uint64_t es_at_ = 0;  // the video bytes sent
    std::size_t next_picture_ = 0;
    std::size_t shown_last_ = 0;  // the picture shown last
    std::size_t removed_ = 0;     // pictures decoded before the last pack
    std::uint64_t removed_bytes_ = 0;
    std::size_t arrived_ = 0;  // pictures whole
    std::optional<std::size_t> late_;
    std::uint64_t late_by_ = 0;
    std::uint64_t packs_ = 0, video_packets_ = 0;
    mpeg::pes_layout layout_;
    std::size_t payload_ = 0;
    unsigned pack_stuffing_ = 0;
    std::size_t padding_ = 0;
    std::size_t zero_next_ = 0;  // the next of ORIGINAL's zero blocks
};

struct opened {
    platform::file file;
    std::uint64_t size = 0;
    platform::file_identity identity;
};

opened open_input(const std::string& name) {
    opened o;
    std::error_code error;
    o.file = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    std::optional<std::uint64_t> size;
    std::optional<platform::file_identity> id;
    if (!o.file.is_directory()) {
        size = o.file.size();
        id = o.file.identity();
    }
    if (!size || !id) refuse(name, "cannot read it as a file of known size");
    o.size = *size;
    o.identity = *id;
    return o;
}

bool ends_in_end_code(platform::file& f, std::uint64_t size) {
    std::uint8_t last[4] = {};
    return size >= 4 && !f.read_exactly_at(size - 4, std::as_writable_bytes(std::span(last))) &&
           last[0] == 0 && last[1] == 0 && last[2] == 1 && last[3] == mpeg::end_code;
}

std::string temporary_name(const std::string& out) {
    const std::string dir = platform::directory_part(out);
    return dir + "." + out.substr(dir.size()) + ".quibrel-mux.tmp";
}

void compare(const original_facts& o, const new_video& v, const request& req, outcome& result) {
    const mpeg::sequence_facts& a = *o.sequence;
    const mpeg::sequence_facts& b = v.sequence;
    std::vector<std::string> differences;
    if (a.rate_num * std::uint64_t{b.rate_den} != b.rate_num * std::uint64_t{a.rate_den})
        differences.push_back("its frame rate is " + rate_text(b.rate_num, b.rate_den) +
                              ", the original's " + rate_text(a.rate_num, a.rate_den));
    if (a.width != b.width || a.height != b.height)
        differences.push_back("its picture is " + std::to_string(b.width) + "x" +
                              std::to_string(b.height) + ", the original's " +
                              std::to_string(a.width) + "x" + std::to_string(a.height));
    // Another MPEG version is the encoder's choice to make again, not one
    // for --force.
    if (a.mpeg2 != b.mpeg2) {
        const std::string d = std::string("it is ") + (b.mpeg2 ? "MPEG-2" : "MPEG-1") +
                              " video, the original " + (a.mpeg2 ? "MPEG-2" : "MPEG-1");
        const char* codec = a.mpeg2 ? "mpeg2video" : "mpeg1video";
        if (!req.force)
            refuse(req.newvideo, d + ": encode it with ffmpeg -c:v " + codec + " -f " + codec);
        result.warnings.push_back({warning::kind::other_version, req.newvideo + ": warning: " + d});
    }
    const std::uint64_t n = v.pictures.size();
    const std::uint64_t diff = n > o.pictures ? n - o.pictures : o.pictures - n;
    const std::string count =
        "it has " + std::to_string(n) + " pictures, the original " + std::to_string(o.pictures);
    if (diff > 3) differences.push_back(count);
    for (const std::string& d : differences) {
        if (!req.force) refuse(req.newvideo, d + " (--force muxes it all the same)");
        result.warnings.push_back({d.rfind("it has ", 0) == 0 ? warning::kind::picture_count
                                                              : warning::kind::other_format,
                                   req.newvideo + ": warning: " + d});
    }
    if (diff >= 1 && diff <= 3)
        result.warnings.push_back(
            {warning::kind::picture_count, req.newvideo + ": warning: " + count});
    if (b.vbv_bytes > a.vbv_bytes)
        result.warnings.push_back({warning::kind::larger_buffer,
                                   req.newvideo + ": warning: its VBV buffer (" +
                                       std::to_string(b.vbv_bytes) +
                                       " bytes) is larger than the "
                                       "original's (" +
                                       std::to_string(a.vbv_bytes) + "): give ffmpeg -bufsize " +
                                       std::to_string(a.vbv_bytes * 8)});
    if (a.aspect != b.aspect)
        result.warnings.push_back(
            {warning::kind::aspect, req.newvideo + ": warning: its aspect ratio code is " +
                                        std::to_string(b.aspect) + ", the original's " +
                                        std::to_string(a.aspect)});
    if (a.chroma_format != b.chroma_format)
        result.warnings.push_back(
            {warning::kind::chroma,
             req.newvideo + ": warning: its chroma format differs from the original's"});
    if (a.progressive != b.progressive)
        result.warnings.push_back(
            {warning::kind::scan,
             req.newvideo + ": warning: it is " + (b.progressive ? "progressive" : "interlaced") +
                 ", the original " + (a.progressive ? "progressive" : "interlaced")});
    if (a.profile_level != b.profile_level)
        result.warnings.push_back(
            {warning::kind::profile,
             req.newvideo + ": warning: its profile and level differ from the original's"});
    if (o.nav)
        result.warnings.push_back(
            {warning::kind::nav_packs,
             req.original + ": warning: its NAV packs (0xBF) are kept byte for "
                            "byte; their sector pointers no longer match the new video"});
}

}  // namespace

bool mux(const request& req, outcome& result, problem& failure) {
    try {
        opened original = open_input(req.original);
        opened newvideo = open_input(req.newvideo);
        if (auto out_id = platform::identity_of(req.out)) {
            if (*out_id == original.identity) refuse(req.out, "is " + req.original + " itself");
            if (*out_id == newvideo.identity) refuse(req.out, "is " + req.newvideo + " itself");
            if (platform::kind_of(req.out) != platform::file_kind::regular)
                refuse(req.out, "is not a regular file");
        }
        const original_facts o = survey_original(original.file, original.size, req.original);
        const new_video v = survey_new(newvideo.file, newvideo.size, req.newvideo);
        result.original_pictures = o.pictures;
        result.new_pictures = v.pictures.size();
        compare(o, v, req, result);

        // The mux rate: the option's, else the original's field, unless
        // it is 0 or the clocks show a faster one.
        double rate = static_cast<double>(o.mux_rate) * 50;
        if (req.mux_rate_bits) {
            rate = static_cast<double>(*req.mux_rate_bits) / 8;
        } else if (o.mux_rate == 0 || o.rate_by_scr > rate * 1.01) {
            if (o.rate_by_scr <= 0)
                refuse(req.original, "gives no mux rate and its clocks show none");
            result.warnings.push_back(
                {warning::kind::mux_rate,
                 req.original + ": warning: its mux rate field says " +
                     std::to_string(o.mux_rate * 50 * 8 / 1000) + " kbit/s, its clocks show " +
                     std::to_string(static_cast<std::uint64_t>(o.rate_by_scr * 8 / 1000)) +
                     " kbit/s: that is used"});
            rate = std::ceil(o.rate_by_scr / 50) * 50;
        }
        result.mux_rate = rate;
        result.pack_size = o.pack_size;
        if (o.smallest_pts && *o.smallest_pts * 300 > o.first_scr)
            result.video_lead = static_cast<double>(*o.smallest_pts * 300 - o.first_scr) / clock_hz;
        for (const kept_ref& u : o.units) result.kept_bytes += u.length;
        const std::uint64_t first_pts =
            o.smallest_pts ? *o.smallest_pts : o.first_scr / 300 + 90000 / 2;
        const stamps s = stamp(v, first_pts, req.newvideo);

        // A dry run makes every check on the whole schedule and writes nothing.
        std::optional<platform::partial_output> out;
        const std::string target = platform::final_name(req.out);
        if (!req.dry_run) {
            std::error_code error;
            platform::file f = platform::file::create_over_leftover(temporary_name(target), error);
            if (error) refuse(req.out, "cannot create a file beside it", error);
            out.emplace(std::move(f), temporary_name(target));
        }
        output writer(out ? &*out : nullptr);
        muxer m(req, o, v, s, rate, original.file, newvideo.file, newvideo.size, writer, result);
        m.run();
        // A slot holds ORIGINAL's bytes; more fit only where its file on the
        // disc has room after it, which quibrel-insert checks much later. OUT
        // always ends in the end code, which an ORIGINAL without one is
        // given when it goes back.
        const std::uint64_t slot =
            original.size + (ends_in_end_code(original.file, original.size) ? 0 : 4);
        if (result.out_size > slot)
            result.warnings.push_back(
                {warning::kind::larger_than_slot,
                 req.out + ": warning: it is " + std::to_string(result.out_size) + " bytes, " +
                     std::to_string(result.out_size - slot) + " more than " + req.original +
                     " holds (" + std::to_string(slot) +
                     " bytes, its end code counted): it fits only a slot whose file has that room "
                     "(quibrel-info's room). Encode again with ffmpeg's two passes (-pass 1, then "
                     "-pass 2), or at a lower -b:v"});
        if (out) {
            bool renamed = false;
            if (std::error_code e = out->commit_as(target, renamed))
                refuse(
                    req.out,
                    renamed ? "was written, but cannot be flushed to the disk" : "cannot write it",
                    e);
        }
        return true;
    } catch (const refused& r) {
        failure = r.p;
        return false;
    }
}

}  // namespace quibrel::mux
