// The MPEG system layer as program streams carry it (MPEG-1 and MPEG-2):
// pack headers and their clock, the system header, PES packets and their
// time stamps, and the video sequence header. The parser walks a window of
// bytes that may begin or end anywhere inside a stream; what it can't make
// sense of it skips, up to the next start code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibrel::mpeg {

inline constexpr std::uint8_t pack_code = 0xBA;
inline constexpr std::uint8_t end_code = 0xB9;
inline constexpr std::uint8_t system_header_code = 0xBB;
inline constexpr std::uint8_t sequence_header_code = 0xB3;
inline constexpr std::uint8_t padding_id = 0xBE;

// The system layer's version, from a pack header.
enum class system_version { unknown, mpeg1, mpeg2 };

// What the first video sequence header says.
struct video_format {
    unsigned width = 0;
    unsigned height = 0;
    // The frame rate as a fraction; 0/0 when the code is not one of the
    // standard's.
    unsigned rate_num = 0;
    unsigned rate_den = 0;
    // The video's own MPEG version, which an encoder must match: 2 when a
    // sequence extension follows the header, 1 when another start code
    // does; nothing when the bytes end first.
    std::optional<unsigned> mpeg_version;
};

// The kind of an elementary stream, by its id: "video", "mpeg-audio",
// "private-1", "private-2", "other"; nothing for padding and the ids of
// the system layer itself.
const char* stream_kind(std::uint8_t id) noexcept;

// The frame rate that a sequence header's code gives, as a fraction; 0/0
// for a code that is not one of the standard's.
void frame_rate_of(unsigned code, unsigned& num, unsigned& den) noexcept;
// A number with at most three decimals and no trailing zeros: 25, 29.97.
std::string short_decimal(double v);
// "29.97 fps" ("0 fps" for 0/0).
std::string frame_rate_text(unsigned num, unsigned den);

// A 33-bit stamp in the layout both versions share for PTS, DTS and
// MPEG-1's SCR: 3 bits, a marker, 15 bits, a marker, 15 bits, a marker.
std::uint64_t stamp_at(const std::uint8_t* p) noexcept;

// True for the ids of packets that carry no PES header after their length
// (padding, private stream 2, the directory and map streams).
bool has_no_pes_header(std::uint8_t id) noexcept;

// True for the ids of video streams (0xE0 to 0xEF).
inline bool is_video_id(std::uint8_t id) noexcept { return id >= 0xE0 && id <= 0xEF; }

// Time stamps are 33-bit counts of a 90 kHz clock that wrap; the difference
// b - a, taken the shorter way round.
std::int64_t stamp_difference(std::uint64_t a, std::uint64_t b) noexcept;

// What a walk over a window found.
struct window_facts {
    system_version version = system_version::unknown;  // of the first pack header
    std::optional<video_format> video;                 // the first sequence header
    std::optional<std::uint8_t> video_id;              // the video stream timed
    // The presentation time stamps of that video stream, in stream order.
    std::vector<std::uint64_t> video_stamps;
    // The system clock of every pack, in 27 MHz ticks (MPEG-1: 90 kHz x 300).
    std::vector<std::uint64_t> clocks;
    std::array<bool, 256> ids{};  // elementary streams met (packets and the system header)
};

// How to walk a window.
struct walk_options {
    // Begin at the first pack start code (the window may start inside a
    // packet); otherwise at the window's first byte.
    bool from_a_pack = false;
    // The time stamps and clocks kept: the first ones, or the last ones.
    std::size_t keep = 16;
    bool keep_first = true;
    // The video stream whose stamps are kept; by default the first met.
    std::optional<std::uint8_t> video_id;
};

// Walks a window given in pieces, front to back, so that a small buffer
// can carry a large window: the facts are those of one walk over the whole.
class window_walk {
public:
    explicit window_walk(const walk_options& options) : options_(options) {
        facts_.video_id = options.video_id;
    }
    // Walks `bytes`, the window's next ones. Unless they are its `last`,
    // it stops before a pack header or a packet that runs past them, and
    // returns how many bytes it walked: the rest begins the next piece
    // (a piece holds at least a packet's most, 65,541 bytes, so that each
    // walks some). The last piece walks to its end, and a packet that runs
    // past it ends the walk.
    std::size_t feed(std::span<const std::byte> bytes, bool last);
    const window_facts& facts() const noexcept { return facts_; }

private:
    walk_options options_;
    window_facts facts_;
    bool at_a_pack_ = false;  // the first pack has been met (from_a_pack)
};

// Walks the program stream in `bytes`, whole.
window_facts walk(std::span<const std::byte> bytes, const walk_options& options);

}  // namespace quibrel::mpeg
