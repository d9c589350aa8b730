#include "cli/quibrel/run.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/messages.hpp"
#include "cli/common/progress.hpp"
#include "cli/quibrel/offsets.hpp"
#include "cli/quibrel/usage.hpp"
#include "extract/extractor.hpp"
#include "extract/file_source.hpp"
#include "extract/pipeline.hpp"
#include "extract/scanner.hpp"
#include "image/cue.hpp"
#include "image/reader.hpp"
#include "iso9660/tree.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"
#include "posfile/writer.hpp"

namespace quibrel {
namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// What the command line asks for.
struct run_request {
    bool by_files = false;
    bool as_bytes = false;
    std::string input_name;  // the BIN, when a cue was named
    std::optional<image::track_bounds> track;
    std::uint64_t startbyte = 0;
    std::optional<std::uint64_t> endbyte;  // nothing: the input's length
};

// The options come before the input's name only, and only as these exact
// words: every argument from the input's name on is positional, so that
// "quibrel /dev/sr0 0 -1" keeps its meaning, and any other leading word
// ("-h", "--", "--fils") is the input's name.
struct options {
    bool help = false;
    bool version = false;
    bool files = false;  // scan each file of the disc on its own
    bool bytes = false;  // read a raw CD image as plain bytes
};

// Takes the leading options off `args`.
options take_options(std::span<const char* const>& args) {
    options o;
    while (!args.empty()) {
        const std::string_view a = args[0];
        if (a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--files")
            o.files = true;
        else if (a == "--bytes")
            o.bytes = true;
        else
            break;
        args = args.subspan(1);
    }
    return o;
}

// `args` are the positional arguments: the input's name first.
run_request parse_arguments(std::span<const char* const> args) {
    run_request r;
    r.input_name = args[0];
    if (args.size() >= 2) r.startbyte = parse_offset(args[1]);
    // endbyte is read only with exactly three positional arguments.
    if (args.size() == 3) r.endbyte = parse_offset(args[2]);
    return r;
}

// The files of a run, open and checked.
struct run_files {
    platform::file input;
    // A raw CD image's view, read through its sectors' user data.
    std::unique_ptr<image::raw_view> view;
    platform::file_identity input_identity;
    bool input_is_regular = false;
    std::string position_name;
    platform::file position;
    platform::file_identity position_identity;

    // The bytes there are to scan: the view's, or the input's (nothing for
    // a pipe).
    std::optional<std::uint64_t> size() {
        return view ? std::optional(view->size()) : input.size();
    }
};

std::optional<exit_status> open_input(const run_request& request, run_files& files,
                                      std::FILE* out) {
    std::error_code error;
    // The BIN a cue names must hold its bytes: a FIFO, a socket or a
    // character device is refused at once, never waited on for a writer.
    files.input = request.track ? platform::file::open_stored(request.input_name, error)
                                : platform::file::open_for_reading(request.input_name, error);
    std::optional<platform::file_identity> id;
    if (files.input.is_open() && !files.input.is_directory()) id = files.input.identity();
    if (!id) {
        messages::could_not_open(out, request.input_name);
        return exit_status::failed;
    }
    files.input_identity = *id;
    files.input_is_regular = files.input.is_regular();
    // Only an input of known size that can be read anywhere (a file, a
    // block device) can hold raw sectors; a pipe is read as bytes.
    std::optional<std::uint64_t> size = files.input.size();
    if (size && !request.as_bytes && (files.input_is_regular || request.track)) {
        std::error_code error;
        files.view = image::open_view(
            files.input, *size, {.as_bytes = false, .map = false, .track = request.track}, error);
        if (error) {
            messages::could_not_read(out, request.input_name);
            return exit_status::failed;
        }
    }
    return std::nullopt;
}

// With --files: the disc's files, read before anything is written, give
// the pieces that no stream runs past. The input must hold an ISO 9660 file
// system that can be read whole.
std::optional<exit_status> read_pieces(const run_request& request, run_files& files,
                                       std::vector<std::uint64_t>& piece_ends, std::FILE* out) {
    const std::string name = messages::printable(request.input_name);
    std::optional<std::uint64_t> size = files.size();
    if (!size) {
        std::fprintf(out, "Error: --files: %s has no size to read a file system in (a pipe?)\n",
                     name.c_str());
        return exit_status::failed;
    }
    std::error_code error;
    const iso9660::file_tree tree =
        iso9660::read_tree({files.input, files.view.get()}, *size, error, false);
    if (error) {
        messages::could_not_read(out, request.input_name);
        return exit_status::failed;
    }
    if (!tree.has_volume) {
        std::fprintf(out,
                     "Error: --files: %s holds no ISO 9660 file system; scan it without --files\n",
                     name.c_str());
        return exit_status::failed;
    }
    if (!tree.whole()) {
        std::fprintf(out, "Error: --files: the file system of %s can't be read whole: %s\n",
                     name.c_str(), messages::printable(tree.broken).c_str());
        return exit_status::failed;
    }
    piece_ends = tree.piece_ends(*size);
    return std::nullopt;
}

// Opens the position file without emptying it, and refuses it when it is
// the input itself, through any link or device node; only then is it
// emptied.
std::optional<exit_status> open_position_file(const run_request& request, run_files& files,
                                              std::FILE* out) {
    files.position_name = request.input_name + ".pos";
    std::error_code error;
    platform::file f = platform::file::open_for_writing(files.position_name, error);
    std::optional<platform::file_identity> id;
    if (f.is_open()) id = f.identity();
    if (!id || *id == files.input_identity || f.make_empty()) {
        messages::could_not_create_data_file(out);
        return exit_status::failed;
    }
    files.position = std::move(f);
    files.position_identity = *id;
    return std::nullopt;
}

// Where reading begins. An offset that no seek can reach, or one past the
// end of an input that refuses such a seek (a block device), lies past the
// end: nothing is read. An input that can't seek at all (a pipe) can still
// be read from its start. Nothing when the input can't be positioned.
std::optional<bool> position_input(platform::file& input, std::uint64_t startbyte) {
    if (startbyte > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return true;
    if (!input.seek(startbyte)) return false;
    if (startbyte == 0 && !input.tell()) return false;
    std::optional<std::uint64_t> size = input.size();
    if (size && startbyte >= *size) return true;
    return std::nullopt;
}

// The status line follows the scan's reads. On two threads the writing
// thread shows it, after each block, so that one thread prints.
class progress_reads final : public read_observer {
public:
    progress_reads(progress_line& line, bool deferred) : line_(line), deferred_(deferred) {}
    void bytes_read(std::uint64_t total) override {
        if (deferred_)
            total_.store(total, std::memory_order_relaxed);
        else
            line_.bytes_done(total);
    }
    void show() { line_.bytes_done(total_.load(std::memory_order_relaxed)); }

private:
    progress_line& line_;
    bool deferred_;
    std::atomic<std::uint64_t> total_{0};
};

// quibrel's messages for the extracted files: the name, not the cause.
// The status line is erased before each message.
class message_reporter final : public extract_reporter {
public:
    message_reporter(std::FILE* out, progress_line& progress) : out_(out), progress_(progress) {}
    void could_not_create(const std::string& name, std::error_code) override {
        progress_.clear();
        messages::could_not_create(out_, name);
    }
    void could_not_write(const std::string& name, std::error_code) override {
        progress_.clear();
        messages::could_not_write(out_, name);
    }

private:
    std::FILE* out_;
    progress_line& progress_;
};

// The bytes the scan will read at most, as far as they can be told.
std::uint64_t bytes_to_scan(run_files& files, std::uint64_t startbyte, std::uint64_t endbyte) {
    std::optional<std::uint64_t> size = files.size();
    if (!size) return 0;
    std::uint64_t limit = endbyte < *size ? endbyte : *size;
    return limit > startbyte ? limit - startbyte : 0;
}

// Hears each stream's end, for what the view of a raw image says of it
// afterwards: the streams, by start and end, with their names.
class recording_writer final : public stream_writer {
public:
    struct stream {
        std::uint64_t start = 0, end = 0;
        std::string name;
    };
    explicit recording_writer(stream_writer& inner) : inner_(inner) {}
    sink_action begin_stream(opened_stream&& s) override {
        name_ = s.name;
        return inner_.begin_stream(std::move(s));
    }
    sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) override {
        return inner_.stream_data(bytes, at);
    }
    sink_action end_stream(const stream_record& record) override {
        if (record.how != stream_end::not_created)
            streams.push_back({record.start, record.end, name_});
        return inner_.end_stream(record);
    }
    void drop_stream(opened_stream&& s) override { inner_.drop_stream(std::move(s)); }
    void finish() override { inner_.finish(); }
    bool wants_blocks() const override { return inner_.wants_blocks(); }
    void block_scanned() override { inner_.block_scanned(); }
    std::vector<stream> streams;

private:
    stream_writer& inner_;
    std::string name_;
};

// After a scan of a raw image's view: a stream that holds bytes of a Form 2
// sector, and a view that ended before the file did, each said; either
// fails the run.
bool view_faults(const run_request& request, const image::view_stream& view,
                 const recording_writer& recorded, std::FILE* out) {
    bool failed = false;
    for (const auto& s : recorded.streams) {
        if (auto sector = view.first_form2(s.start, s.end)) {
            std::fprintf(
                out,
                "Error: %s (%llu-%llu) holds bytes of sector %llu, a Mode 2 Form 2 "
                "sector, read as 2048 of its 2324 bytes: a movie stored in Form 2 "
                "sectors is not read whole\n",
                messages::printable(s.name).c_str(), static_cast<unsigned long long>(s.start),
                static_cast<unsigned long long>(s.end), static_cast<unsigned long long>(*sector));
            failed = true;
        }
    }
    if (const auto& b = view.broken()) {
        std::fprintf(out,
                     "Error: %s: sector %llu %s, so the data ends there (view offset %llu); the "
                     "streams before it were read. A .cue reads only the data track\n",
                     messages::printable(request.input_name).c_str(),
                     static_cast<unsigned long long>(b->sector),
                     b->kind == image::sector_kind::no_sync ? "has no sync pattern"
                                                            : "is of no data mode (0, 1 or 2)",
                     static_cast<unsigned long long>(image::view_offset_of_sector(b->sector)));
        failed = true;
    }
    return failed;
}

exit_status extract(const run_request& request, run_files& files, std::uint64_t endbyte,
                    piece_ends pieces, position_file& positions, std::FILE* out, std::FILE* err) {
    std::optional<bool> past_end = files.view
                                       ? std::optional(request.startbyte >= files.view->size())
                                       : position_input(files.input, request.startbyte);
    files.input.advise_sequential();
    write_position_header(positions, request.input_name);
    if (!past_end) {
        if (!platform::interrupted()) messages::could_not_read(out, request.input_name);
        return exit_status::failed;
    }
    // Two threads, one reading and scanning and one writing, where the
    // machine has the cores for it.
    const bool two_threads = pipeline_wanted();
    const output_writer* writer_seen = nullptr;
    progress_line progress(
        err, is_terminal(err), "quibrel", bytes_to_scan(files, request.startbyte, endbyte),
        [&writer_seen] { return writer_seen != nullptr ? writer_seen->files_written() : 0; });
    progress_reads reads(progress, two_threads);
    message_reporter reporter(out, progress);
    // The kernel copies a regular input's streams; a pipe or a device is
    // written from the scanner's buffer.
    // A raw image's view is written from the buffer too: its bytes are not
    // the file's.
    platform::file* copy_from = files.input_is_regular && !files.view ? &files.input : nullptr;
    output_opener opener({files.input_identity, files.position_identity}, two_threads);
    output_writer writer(positions, reporter, copy_from);
    writer_seen = &writer;
    if (two_threads && is_terminal(err)) writer.on_block_scanned([&reads] { reads.show(); });
    const split_shape shape{.two_threads = two_threads, .pieces = pieces};
    scan_result result;
    bool view_failed = false;
    if (files.view) {
        image::view_stream view(files.input, *files.view, request.startbyte);
        basic_source<image::view_stream> source(view, *past_end, &reads);
        recording_writer recorder(writer);
        result = scan_split(source, opener, recorder, request.startbyte, endbyte, shape);
        progress.clear();
        view_failed = view_faults(request, view, recorder, out);
        // The view's own end is said above, in place of a read failure.
        if (view.broken() && result == scan_result::read_error) result = scan_result::finished;
    } else {
        file_source source(files.input, *past_end, &reads);
        result = scan_split(source, opener, writer, request.startbyte, endbyte, shape);
        progress.clear();
    }
    exit_status status =
        opener.failed() || writer.failed() || view_failed ? exit_status::failed : exit_status::ok;
    if (result == scan_result::read_error && !platform::interrupted()) {
        messages::could_not_read(out, request.input_name);
        status = exit_status::failed;
    }
    return status;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    const options given = take_options(args);
    if (given.help) {
        show_help(out);
        return exit_status::ok;
    }
    if (given.version) {
        show_version(out);
        return exit_status::ok;
    }
    if (args.empty()) {
        show_usage(out);
        return exit_status::usage;
    }
    platform::install_interrupt_handlers();
    run_request request = parse_arguments(args);
    request.by_files = given.files;
    request.as_bytes = given.bytes;
    if (given.bytes && given.files) {
        std::fprintf(out,
                     "Error: --bytes and --files together: --files reads the disc's file system "
                     "through its sectors, which --bytes turns off\n");
        return exit_status::failed;
    }
    // A cue sheet is followed to its data track's BIN, whose side files
    // these are.
    if (!given.bytes && image::is_cue_name(request.input_name)) {
        std::string what;
        std::error_code error;
        const auto cue = image::read_cue(request.input_name, what, error);
        if (!cue) {
            if (what.empty())
                messages::could_not_open(out, request.input_name);
            else
                std::fprintf(out, "Error: %s %s\n", messages::printable(request.input_name).c_str(),
                             messages::printable(what).c_str());
            return exit_status::failed;
        }
        request.input_name = cue->file;
        request.track = cue->bounds;
    }

    run_files files;
    if (auto failed = open_input(request, files, out)) return *failed;
    // A cue's data track may start past the file's first sector: the scan
    // starts there at the earliest, on the same grid.
    if (files.view)
        request.startbyte =
            std::max(request.startbyte, image::view_offset_of_sector(files.view->first_sector()));
    std::vector<std::uint64_t> piece_ends;
    if (given.files) {
        if (auto failed = read_pieces(request, files, piece_ends, out)) return *failed;
    }
    // An input whose length can't be told (a pipe) is scanned to its end.
    const std::uint64_t endbyte = request.endbyte ? *request.endbyte
                                  : files.view    ? files.view->size()
                                                  : measure_length(files.input).value_or(no_limit);
    if (auto failed = open_position_file(request, files, out)) return *failed;

    position_file positions(std::move(files.position));
    exit_status status = extract(request, files, endbyte, piece_ends, positions, out, err);
    files.input.close();

    // The position file is flushed and closed on every way out, an interrupt
    // included, so it accounts for every stream that was finished.
    if (!positions.close()) {
        messages::could_not_write(out, files.position_name);
        status = worse(status, exit_status::position_file_failed);
    }
    return status;
}

}  // namespace quibrel
