// The picture's own budget, when the sound is kept: the largest video
// bitrate at which new pictures, as many as the stream has, make a stream of
// the same frame (its packs, its kept packets, the system header) that both
// fits the slot's room and can be carried at the stream's mux rate. And the
// stream's video buffer, which the encoder's -bufsize must not pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "image/reader.hpp"

namespace quibrel::mpeg {

struct video_budget {
    double kbits = 0;     // kbit/s
    const char* by = "";  // "room" or "mux_rate": the bound that wins
};

// Reads the stream in [start, end) of `f` whole (its kept packets are
// counted), and works out the budget over `room` bytes and `duration`
// seconds. Nothing when it is no program stream with video.
std::optional<video_budget> picture_budget(const image::reader& f, std::uint64_t start,
                                           std::uint64_t end, std::uint64_t room, double duration,
                                           std::error_code& error);

// The stream's video buffer in bytes, read from its first packs: the P-STD
// (STD) buffer of its first video packet, else the system header's bound,
// and never more than its video's VBV buffer, so that an encoder given
// -bufsize of 8 times it makes no larger VBV buffer than the original's.
std::optional<std::uint32_t> video_buffer(const image::reader& f, std::uint64_t start,
                                          std::uint64_t end, std::error_code& error);

}  // namespace quibrel::mpeg
