// The mux's own parts, shared by its files alone: ORIGINAL's survey, the
// new video's, the time stamps, and the writer. Each refuses by throwing
// `refused`, caught once by mux().
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "mpeg/program_stream.hpp"
#include "mpeg/video_stream.hpp"
#include "mpeg/video_syntax.hpp"
#include "muxing/muxer.hpp"
#include "platform/copy.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"

namespace quibrel::mux::parts {

using mpeg::system_version;
constexpr std::uint64_t clock_hz = 27000000;  // the system clock
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t chunk = std::size_t{256} << 10;  // few pages to touch, few reads

// A refusal, thrown from deep in the work and caught once.
struct refused {
    problem p;
};
[[noreturn]] inline void refuse(std::string subject, std::string what, std::error_code cause = {}) {
    throw refused{{std::move(subject), std::move(what), cause, {}}};
}
[[noreturn]] inline void refuse_advising(std::string subject, std::string what,
                                         std::string advice) {
    throw refused{{std::move(subject), std::move(what), {}, std::move(advice)}};
}

inline std::string rate_text(unsigned num, unsigned den) {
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

// ORIGINAL read pack by pack: its system layer, its kept units, its video's
// facts. Refuses what it can't keep.
original_facts survey_original(platform::file& f, std::uint64_t size, const std::string& name);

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

new_video survey_new(platform::file& f, std::uint64_t size, const std::string& name);

// ---- time stamps ----

struct stamps {
    std::vector<std::uint64_t> pts, dts;  // 90 kHz, in decoding order
};

// The first displayed picture gets `first_pts`; the others follow from
// the frame rate, the display order and the fields each picture lasts.
stamps stamp(const new_video& v, std::uint64_t first_pts, const std::string& name);

// ---- writing ----

// The whole schedule and the writing of OUT into `out` (nothing written
// without one: a dry run's checks).
void write_out(const request& req, const original_facts& o, const new_video& v, const stamps& s,
               double rate, platform::file& original, platform::file& newvideo,
               std::uint64_t newvideo_size, platform::partial_output* out, outcome& result);

}  // namespace quibrel::mux::parts
