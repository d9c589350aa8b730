// The new video's survey: its elementary stream read front to back, from
// a video file or a program stream, and its sequence and pictures.
#include "muxing/parts.hpp"

namespace quibrel::mux::parts {

// Feeds video_source's pieces to a video_reader, checking for an interrupt between pieces, then
// refuses what stamping cannot take: no sequence or pictures, field pictures, types outside 1 to 3
// (a D-picture is 4), or a first picture that is not an I-picture.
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
    // A read error ends the loop with an empty piece, so it is checked once, after the loop.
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
    // The pictures are known to be non-empty here, from the check above, so front() exists.
    if (v.pictures.front().type != 1)
        refuse(name,
               "does not begin with an I-picture: it shows pictures before its first "
               "I-picture");
    return v;
}

}  // namespace quibrel::mux::parts
