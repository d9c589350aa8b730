// What one stream is: where its bytes end inside its slot, the system
// layer's version, the picture, the duration, the bitrate it has and the one
// that would fill its slot, and its elementary streams. Only what is needed
// is read: the slot's end (back over zero padding), and 1 MiB at each end of
// the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image/reader.hpp"

namespace quibrel::mpeg {

struct elementary_stream {
    std::uint8_t id = 0;
    const char* kind = "";
};

struct stream_row {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t size = 0;           // the slot
    std::uint64_t stream = 0;         // the stream's bytes in it; the rest is padding
    std::optional<std::string> file;  // the ISO 9660 file that holds `start`
    std::optional<std::uint64_t> file_offset;
    std::optional<std::string> mpeg;        // the system layer's: "MPEG-1" or "MPEG-2"
    std::optional<std::string> video_mpeg;  // the video's own, which an encoder must match
    std::optional<unsigned> width, height;
    std::optional<double> frame_rate;
    std::optional<double> duration;  // seconds
    std::optional<double> bitrate;   // kbit/s
    std::optional<double> budget;    // kbit/s that fill the room over the duration
    // What the disc's files say, where it has a file system: the files the
    // slot runs into past the one that holds its start, whether it covers
    // bytes of no file too, and its room (the whole of the movie's file
    // that it starts, where that is larger than the slot).
    std::vector<std::string> crosses;
    bool outside_files = false;
    std::optional<std::uint64_t> room;
    std::string room_file;
    // The picture's own budget with the sound kept (kbit/s), and which bound
    // wins ("room" or "mux_rate"); the stream's video buffer (bytes).
    std::optional<double> video_budget;
    std::string video_budget_by;
    std::optional<std::uint32_t> video_buffer;
    bool video_budget_asked = false;  // the entry was named, so its slot was read whole
    // The image's sectors ("2048", "mode1/2352", "mode2/2352"); nothing for
    // a stream file. The first Form 2 sector of a raw image the slot
    // touches, whose bytes are no part of a movie in Form 1.
    std::optional<std::string> sectors;
    std::optional<std::uint64_t> form2;
    std::vector<elementary_stream> streams;  // by id
};

// Fills in everything but the name and the file from the slot
// [row.start, row.end) of `f`.
std::error_code describe_slot(const image::reader& f, stream_row& row);

}  // namespace quibrel::mpeg
