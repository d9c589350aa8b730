// Extraction on two threads. The scanning thread reads, scans and opens
// each stream's output; a writing thread writes the streams' bytes from the
// blocks the scanner read them into, closes each output and records it. A
// ring of blocks stands between them, and a block is read into again only
// once every byte given to the writer from it is written.
//
// The work of a sink is split in two for this: a stream_opener answers
// begin_stream on the scanning thread (open the output, skip the stream or
// stop), and a stream_writer does everything else, in the order the scan
// found it. Joined on one thread the two make an ordinary sink, so that one
// thread and two do exactly the same things in the same order; on two, the
// writer also prints every message, so that the console hears one thread.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "extract/scanner.hpp"
#include "platform/file.hpp"

namespace quibrel {

// What the scanning thread hands over at a stream's start.
struct opened_stream {
    std::uint64_t start = 0;
    std::string name;      // the name offered to the stream
    platform::file file;   // its output, when it could be opened
    bool created = false;  // the open made the file
    // When it could not be opened: why, and whether to say so (a long
    // stream offers the same name at every pack, and that is said once).
    std::error_code failure;
    bool report_failure = false;
};

class stream_opener {
public:
    // Opens the output of the stream that starts at `start`, into `out`:
    // proceed, skip_stream (no output; `out` says why) or stop_scan.
    virtual sink_action open_stream(std::uint64_t start, opened_stream& out) = 0;

protected:
    ~stream_opener() = default;
};

class stream_writer {
public:
    // Each stream that open_stream did not stop, skipped ones included.
    virtual sink_action begin_stream(opened_stream&& stream) = 0;
    virtual sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) = 0;
    virtual sink_action end_stream(const stream_record& record) = 0;
    // A stream opened ahead of a stop, which the run never reaches: its
    // output is closed, and removed if the run made it.
    virtual void drop_stream(opened_stream&& stream) = 0;
    // The run is over; an output still open is incomplete.
    virtual void finish() = 0;
    // On two threads: a block of the input was read and scanned, for those
    // that want to hear it.
    virtual bool wants_blocks() const { return false; }
    virtual void block_scanned() {}

protected:
    ~stream_writer() = default;
};

// 4 blocks of 512 KiB: one huge page of 2 MiB.
struct pipeline_shape {
    std::size_t block_size = std::size_t{512} << 10;  // a multiple of 4
    std::size_t blocks = 4;                           // at least 2
};

// Scans as scan_range does, with the writer's work on a second thread, and
// calls writer.finish() at the end. A stop asked by the writer ends the scan
// where one thread would have stopped it: sink_stopped, whatever the
// scanning thread met after that point, which is never reported.
scan_result scan_pipelined(byte_source& input, stream_opener& opener, stream_writer& writer,
                           std::uint64_t startbyte, std::uint64_t endbyte,
                           pipeline_shape shape = {}, piece_ends pieces = {});

// One thread (the two halves joined, reading into one buffer) or two.
struct split_shape {
    bool two_threads = true;
    std::size_t buffer_size = default_buffer_size;  // one thread
    pipeline_shape ring = {};                       // two threads
    piece_ends pieces = {};                         // where streams must end
};

// Scans with the two halves on one thread or two, as `shape` says, and
// calls writer.finish() at the end.
scan_result scan_split(byte_source& input, stream_opener& opener, stream_writer& writer,
                       std::uint64_t startbyte, std::uint64_t endbyte, const split_shape& shape);

// Whether to run on two threads: the environment's QUIBREL_PIPELINE ("on"
// or "off") when set, otherwise when the process may run on at least two
// cores.
bool pipeline_wanted();

}  // namespace quibrel
