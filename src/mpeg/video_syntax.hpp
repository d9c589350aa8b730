// A video elementary stream held whole and taken apart by its headers, for
// splicing: where each sequence header block, GOP and picture lies, and the
// header fields that a splice keeps, checks or rewrites (closed_gop and the
// time code of a GOP; temporal_reference and vbv_delay of a picture), and
// each picture's coding choices (its picture coding extension, and its
// slices' quantiser_scale_code).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibrel::mpeg {

struct syntax_sequence {
    std::size_t at = 0;      // the sequence header's start code
    std::size_t length = 0;  // to the next GOP header or picture: the whole block
    unsigned width = 0, height = 0, aspect = 0, rate_code = 0;
    std::uint32_t bit_rate = 0;  // in 400 bit/s units; 0x3FFFF: variable
    unsigned vbv_size = 0;       // in 16 kbit units (with the extension's high bits)
    bool mpeg2 = false;
    unsigned profile_level = 0, chroma_format = 1;
    bool progressive = true, low_delay = false;
    unsigned rate_ext_n = 0, rate_ext_d = 0;
    // The quantiser matrices in zigzag order, as the header stores them;
    // nothing where it loads none (the default is used).
    std::optional<std::array<std::uint8_t, 64>> intra_matrix, inter_matrix;
};

// A sequence's exact frame rate, num/den frames a second: its code's,
// times the extension's (n + 1) / (d + 1). 0/0 for an unknown code.
void exact_frame_rate(const syntax_sequence& s, unsigned& num, unsigned& den);

// Whether pictures coded under `b`'s sequence header decode as under `a`'s:
// the same size, frame rate, MPEG version, quantiser matrices and, for
// MPEG-2, chroma format, and a progressive sequence where `a`'s is one.
bool decodes_alike(const syntax_sequence& a, const syntax_sequence& b);

struct syntax_gop {
    std::size_t at = 0;  // the GOP header's start code
    bool drop_frame = false;
    unsigned hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool closed = false, broken_link = false;
    std::size_t first_picture = 0;  // its first picture's index
    std::size_t pictures = 0;
    std::optional<std::size_t> sequence;  // the sequence header block right before it
};

struct syntax_picture {
    std::size_t at = 0;   // the picture start code
    std::size_t end = 0;  // where the next picture, GOP, sequence header or end code begins
    unsigned temporal_reference = 0;
    unsigned type = 0;  // 1 I, 2 P, 3 B, 4 D
    unsigned vbv_delay = 0;
    // The picture coding extension (MPEG-2).
    unsigned intra_dc_precision = 0, structure = 3;
    bool top_field_first = false, repeat_first_field = false, progressive_frame = true;
    bool frame_pred_frame_dct = true;
    std::size_t coding_extension = 0;  // its start code; 0: none (MPEG-1)
    bool q_scale_type = false, intra_vlc = false, alternate_scan = false;
    std::vector<std::uint8_t> slice_q;  // each slice's quantiser_scale_code
    unsigned last_row = 0;              // the last slice's row (its start code), from 1
    std::size_t gop = 0;                // the GOP it belongs to
};

struct video_syntax {
    std::vector<syntax_sequence> sequences;
    std::vector<syntax_gop> gops;
    std::vector<syntax_picture> pictures;    // in decoding order
    std::vector<std::size_t> sequence_ends;  // where sequence end codes stand
    std::size_t lead = 0;  // bytes before the first sequence header, GOP or picture
};

// Takes the stream apart. Pictures before any GOP header belong to no GOP
// (gop = SIZE_MAX); the caller refuses such a stream where it needs GOPs.
video_syntax parse_video(std::span<const std::uint8_t> es);

// The same, as the stream arrives in pieces of any size: between pieces it
// holds no more than a header's worth of bytes, so a stream of any length
// is taken apart in little memory. Offsets count from the first piece.
class video_parser {
public:
    void feed(std::span<const std::uint8_t> piece) { take(piece, false); }
    // The stream's last piece, if any, and the whole taken apart.
    video_syntax finish(std::span<const std::uint8_t> last_piece = {});

private:
    void take(std::span<const std::uint8_t> piece, bool last);
    void scan(std::span<const std::uint8_t> buffer, bool last);
    void code_at(std::size_t at, std::span<const std::uint8_t> header);
    void close_picture(std::size_t at);
    void close_sequence(std::size_t at);

    video_syntax v_;
    std::vector<std::uint8_t> carry_;  // bytes not yet scanned, from carry_at_
    std::size_t carry_at_ = 0;
    std::size_t first_code_ = SIZE_MAX;
    std::size_t pending_sequence_ = SIZE_MAX;  // a sequence header block still open
    bool in_picture_ = false;                  // the last picture still open
    bool last_was_sequence_ = false;           // an extension after it is the sequence's
};

// Where GOP `g`'s bytes start in a stream of `size` bytes: at the sequence
// header before it where one is, else at its GOP header; the first GOP's at
// 0, and a GOP past the last at `size`.
std::size_t gop_bytes_start(const video_syntax& v, std::size_t g, std::size_t size);

// Writes a GOP header's time code and flags in place (`at`: its start code).
void set_gop_header(std::span<std::uint8_t> es, std::size_t at, bool drop_frame, unsigned hours,
                    unsigned minutes, unsigned seconds, unsigned frames, bool closed,
                    bool broken_link);
// Writes a picture header's temporal_reference and vbv_delay in place.
void set_picture_header(std::span<std::uint8_t> es, std::size_t at, unsigned temporal_reference,
                        unsigned vbv_delay);

// Writes a picture coding extension's display flags in place (`at`: its
// start code): top_field_first, repeat_first_field, and progressive_frame
// with the chroma_420_type that follows it (`four_two_zero`: the sequence's
// chroma format is 4:2:0).
void set_display_flags(std::span<std::uint8_t> es, std::size_t at, bool top_field_first,
                       bool repeat_first_field, bool progressive_frame, bool four_two_zero);

// How many fields a frame picture is shown for: two, a third where it
// repeats its first field; in a progressive sequence, where frames are
// repeated instead, four (shown twice) or six (three times, with
// top_field_first).
inline unsigned fields_shown(bool progressive_sequence, bool repeat_first_field,
                             bool top_field_first) {
    if (!repeat_first_field) return 2;
    if (progressive_sequence) return top_field_first ? 6 : 4;
    return 3;
}

// The zigzag scan: raster index of the k-th coefficient.
extern const std::uint8_t zigzag[64];

// A frame count as a time code and back, at a nominal frame rate of `fps`
// frames a second (30 for 29.97), with drop-frame counting where asked.
struct time_code {
    unsigned hours = 0, minutes = 0, seconds = 0, frames = 0;
};
std::uint64_t frames_of(const time_code& t, unsigned fps, bool drop_frame);
time_code time_code_of(std::uint64_t frames, unsigned fps, bool drop_frame);

}  // namespace quibrel::mpeg
