// The schedule and the writer: OUT's packs in ORIGINAL's frame, the kept
// units at their places, the new video's packets within the buffer.
#include "muxing/parts.hpp"

namespace quibrel::mux::parts {
namespace {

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

}  // namespace

void write_out(const request& req, const original_facts& o, const new_video& v, const stamps& s,
               double rate, platform::file& original, platform::file& newvideo,
               std::uint64_t newvideo_size, platform::partial_output* out, outcome& result) {
    output writer(out);
    muxer m(req, o, v, s, rate, original, newvideo, newvideo_size, writer, result);
    m.run();
}

}  // namespace quibrel::mux::parts
