// The stream scanner: walks a byte range in 4-byte groups, finds each PSS
// stream (pack start code through program end code) and pushes what it finds
// to a sink. The scanner never touches files or the console itself, so it runs
// on bytes in memory just as well as on a disc image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mpeg/group_search.hpp"

namespace quibrel {

// Where the scanner's bytes come from, read strictly in sequence from
// `startbyte`. A read delivers at least one byte, or none at the end of the
// input, or reports an error.
class byte_source {
public:
    struct result {
        std::size_t count = 0;
        bool error = false;
    };
    virtual result read(std::span<std::byte> into) = 0;
    // Between streams: passes over the next bytes without delivering them,
    // where the source can look at them in place, as far as none of its
    // units (a raw image's sectors) holds a group equal to `code` at a
    // multiple of 4 from where it stands, and at most `limit` bytes. Returns
    // the bytes passed, a multiple of 4; 0 when it can't (reads go on as
    // usual, and meet any failure).
    virtual std::uint64_t pass(std::uint32_t code, std::uint64_t limit) {
        (void)code;
        (void)limit;
        return 0;
    }

protected:
    ~byte_source() = default;
};

// How the handling of one stream ended.
enum class stream_end {
    complete,      // its program end code was copied
    end_of_input,  // the input ended inside it
    end_of_piece,  // its piece of the input (a file on the disc) ended inside it
    read_error,    // a read failed inside it
    not_created,   // the sink could not create its output; nothing was copied
};

struct stream_record {
    std::uint64_t start = 0;  // offset of the group holding the pack start code
    std::uint64_t end = 0;    // offset at which the copy stopped
    stream_end how = stream_end::complete;
};

// What a sink wants to happen next.
enum class sink_action {
    proceed,      // go on
    skip_stream,  // (begin_stream only) no output for this stream: copy nothing
                  // and resume right after its start-code group
    stop_scan,    // end the scan now
};

// Receives what the scanner finds. Each stream is announced by begin_stream,
// its bytes (whole groups, in order) arrive through stream_data, with the
// input offset of their first byte (so a sink may copy them from the input
// itself), and
// end_stream closes it; a stream skipped at its start is closed at once with
// stream_end::not_created. A stop_scan answer ends the scan without any
// further call.
class stream_sink {
public:
    virtual sink_action begin_stream(std::uint64_t start) = 0;
    virtual sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) = 0;
    virtual sink_action end_stream(const stream_record& record) = 0;

protected:
    ~stream_sink() = default;
};

enum class scan_result {
    finished,      // the range was scanned, or the input ended
    read_error,    // a read of the input failed
    sink_stopped,  // the sink asked to stop
};

inline constexpr std::size_t default_buffer_size = std::size_t{1} << 20;

// Blocks for a scan whose bytes are used after the scanner has moved on (by
// a second thread that writes them). Each refill of the scanner takes the
// next block instead of reusing its one buffer; the ring learns that the
// block before it is left, and hands out a block only once whatever was
// given to the sink from it is done with. All blocks have `block_size()`
// bytes, a multiple of 4.
class block_ring {
public:
    virtual std::size_t block_size() const = 0;
    // The next block, the one in use so far being left (none at the first
    // call); the same one again when nothing of it is in use any more.
    // Nothing when the scan must stop instead.
    virtual std::byte* next_block() = 0;

protected:
    ~block_ring() = default;
};

// Where the input's pieces end (the files of a disc and the bytes between
// them), sorted and increasing. A stream never runs past the end of the
// piece in which its start-code group starts: without an end code in the
// piece, it ends with the last group that starts inside the piece (a group
// that straddles a piece's end belongs to the piece where it starts), and
// the scan goes on from there. The group grid never moves. Empty: the
// input is one piece.
using piece_ends = std::span<const std::uint64_t>;

// Scans groups at `startbyte` + 4k for every group offset up to and including
// `endbyte`. A stream that begins within the range is copied whole, however
// far past `endbyte` it runs (to the end of its piece at most); the scan
// resumes right after its end-code group. `buffer_size` is rounded down to a
// multiple of 4 (at least 4).
scan_result scan_range(byte_source& input, stream_sink& sink, std::uint64_t startbyte,
                       std::uint64_t endbyte, std::size_t buffer_size = default_buffer_size,
                       piece_ends pieces = {});

// The same scan, reading into the blocks of `ring`.
scan_result scan_range(byte_source& input, stream_sink& sink, std::uint64_t startbyte,
                       std::uint64_t endbyte, block_ring& ring, piece_ends pieces = {});

}  // namespace quibrel
