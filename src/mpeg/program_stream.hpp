// A program stream read pack by pack, front to back, and written pack by
// pack: the pack header and its clock, the system header, the PES packets
// with their time stamps and buffer sizes, and whatever follows the last
// packet of a pack (a zero tail). Memory stays at one read buffer whatever
// the stream's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "image/reader.hpp"
#include "mpeg/system_layer.hpp"

namespace quibrel::mpeg {

// What a PES packet's header says.
struct pes_header {
    bool mpeg2 = false;
    std::optional<std::uint64_t> pts, dts;     // 90 kHz
    std::optional<std::uint32_t> buffer_size;  // P-STD (STD) buffer size, bytes
    std::size_t payload_at = 6;                // from the packet's start code
    std::uint8_t flags = 0x80;                 // MPEG-2: the first flags byte
};

// Parses the header of the PES packet `packet` (from its start code, the
// whole packet). Nothing when it is not a well-formed one.
std::optional<pes_header> parse_pes_header(std::span<const std::uint8_t> packet);

// A packet inside a pack's bytes: where it starts and its whole length.
struct packet_view {
    std::size_t at = 0;
    std::size_t length = 0;
    std::uint8_t id = 0;
};

struct pack {
    std::uint64_t offset = 0;  // in the stream
    // To the next pack start code, end code or end: in the reader's buffer,
    // good until its next pack.
    std::span<const std::uint8_t> bytes;
    system_version version = system_version::unknown;
    std::uint64_t scr = 0;       // 27 MHz (MPEG-1: 90 kHz x 300)
    std::uint32_t mux_rate = 0;  // in units of 50 bytes a second
    std::size_t header_length = 0;
    std::optional<packet_view> system_header;
    std::vector<packet_view> packets;  // PES and padding packets, in order
    std::size_t tail_at = 0;           // where the bytes after the last packet begin
};

// The buffer bound a system header gives the video stream `id` (or, with
// none, the first video stream it names): its own entry, or the one for
// every video stream (0xB9).
std::optional<std::uint32_t> system_header_video_bound(std::span<const std::uint8_t> header,
                                                       std::optional<std::uint8_t> id = {});

// The pack size a stream mostly has.
class pack_sizes {
public:
    void add(std::size_t size) { ++counts_[size]; }
    std::size_t most_common() const;

private:
    std::map<std::size_t, std::uint64_t> counts_;
};

class pack_reader {
public:
    // Reads [begin, end) of `f`.
    pack_reader(const image::reader& f, std::uint64_t end, std::uint64_t begin = 0);
    // The next pack. False at the end of the stream (its end code, or the
    // file's end), on a read error (`error`), or when what follows is not a
    // pack (`problem` says why, and where).
    bool next(pack& out, std::error_code& error);
    bool ended_by_end_code() const { return end_code_; }
    const std::string& problem() const { return problem_; }
    std::uint64_t offset() const { return base_ + pos_; }

private:
    bool fill(std::size_t want, std::error_code& error);
    image::reader file_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = 0;  // offset of buf_[0]
    std::size_t pos_ = 0, end_ = 0;
    bool end_code_ = false;
    std::string problem_;
};

// ---- writing ----

// A pack header of `version` with clock `scr` (27 MHz) and `mux_rate`, and
// `stuffing` bytes of pack stuffing (MPEG-2 only, 0 to 7).
std::vector<std::uint8_t> pack_header(system_version version, std::uint64_t scr,
                                      std::uint32_t mux_rate, unsigned stuffing = 0);
// The length of such a header without stuffing.
std::size_t pack_header_length(system_version version);
// Rewrites the clock of the pack header at the start of `bytes`.
void set_scr(std::span<std::uint8_t> bytes, system_version version, std::uint64_t scr);

// A PES header for `id` with optional stamps and buffer size, padded with
// `stuffing` bytes so that it takes exactly header length + stuffing; the
// packet length field counts `payload` bytes after it.
struct pes_layout {
    bool mpeg2 = true;
    std::uint8_t id = 0xE0;
    std::uint8_t flags = 0x81;  // MPEG-2: the first flags byte (marker bits kept)
    std::optional<std::uint64_t> pts, dts;
    std::optional<std::uint32_t> buffer_size;  // bytes; written in units of 1024
    unsigned stuffing = 0;
};
std::vector<std::uint8_t> pes_header_bytes(const pes_layout& layout, std::size_t payload);
std::size_t pes_header_length(const pes_layout& layout);  // without stuffing
// The most stuffing a header may carry.
unsigned most_pes_stuffing(bool mpeg2);

// A padding packet of `length` bytes in all (at least 6).
std::vector<std::uint8_t> padding_packet(std::size_t length);

}  // namespace quibrel::mpeg
