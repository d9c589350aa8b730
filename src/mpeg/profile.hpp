// What a game's player may check of a stream, gathered in one pass: its pack
// size and pack header kind, mux rate, the stream ids it holds, its video's
// MPEG version, size and frame rate, and its packets other than video and
// padding (the sound), hashed in order. Two profiles compared say what an
// edit changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image/reader.hpp"
#include "mpeg/system_layer.hpp"
#include "mpeg/video_stream.hpp"

namespace quibrel::mpeg {

struct stream_profile {
    system_version version = system_version::unknown;
    std::size_t pack_size = 0;  // the most common
    std::uint32_t mux_rate = 0;
    std::array<bool, 256> ids{};  // the packets' stream ids, padding left out
    std::optional<sequence_facts> video;
    std::uint64_t kept_hash = 0;  // of every packet but video and padding, in order
    std::uint64_t kept_count = 0;
};

// The profile of the program stream in [begin, end) of `f`; nothing when it
// is not one (or the file can't be read: `error`).
std::optional<stream_profile> profile_stream(const image::reader& f, std::uint64_t begin,
                                             std::uint64_t end, std::error_code& error);

// What a player may reject in `edit` where `now` was: one line each.
std::vector<std::string> profile_differences(const stream_profile& now, const stream_profile& edit);

}  // namespace quibrel::mpeg
