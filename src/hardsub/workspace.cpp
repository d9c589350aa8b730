/*
 * Shared plumbing for the engine: refusals thrown as refused, interrupt checks, UTF-8 paths,
 * whole-file and ranged reads, MPEG video parsing from a file, and a temporary folder beside the
 * output. Failures here go through refuse, so callers see one exception type that carries the
 * subject, the message and the system error.
 */
#include "hardsub/workspace.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/child.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"

namespace quibrel::hardsub::engine {

[[noreturn]] void refuse(std::string subject, std::string what, std::error_code cause) {
    // Wraps the failure in a refused exception carrying the subject, message and error code; the
    // function never returns.
    throw refused{{std::move(subject), std::move(what), cause, {}}};
}

void check_interrupt(const std::string& subject) {
    // Callers poll this between steps, and an interrupt surfaces as a refusal with
    // errc::interrupted.
    if (platform::interrupted())
        refuse(subject, "interrupted", std::make_error_code(std::errc::interrupted));
}

std::filesystem::path path_of(const std::string& utf8) {
    // The bytes are read as UTF-8 through u8string, so non-ASCII names keep their meaning whatever
    // the system's narrow encoding is.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string text_of(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string absolute_name(const std::string& name) {
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path_of(name), error);
    // If the absolute path cannot be formed, the name is returned unchanged.
    return error ? name : text_of(whole);
}

bytes read_whole(const std::string& name, std::uint64_t limit) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    // A directory counts as having no size, so it is refused with the same message.
    std::optional<std::uint64_t> size = f.is_directory() ? std::nullopt : f.size();
    if (!size) refuse(name, "cannot read it as a file of known size");
    // limit caps the allocation, because the whole file is held in memory.
    if (*size > limit) refuse(name, "is too large (" + std::to_string(*size) + " bytes)");
    bytes b(static_cast<std::size_t>(*size));
    if ((error = f.read_exactly_at(0, std::as_writable_bytes(std::span(b)))))
        refuse(name, "cannot read it", error);
    return b;
}

void write_whole(const std::string& name, std::span<const std::uint8_t> b) {
    file_writer out(name);
    out.put(b);
    out.close();
}

bytes read_range(platform::file& f, std::uint64_t from, std::uint64_t to, const std::string& name) {
    bytes b(static_cast<std::size_t>(to - from));
    if (const std::error_code error = f.read_exactly_at(from, std::as_writable_bytes(std::span(b))))
        refuse(name, "cannot read it", error);
    return b;
}

video_syntax parse_file(platform::file& in, std::uint64_t size, const std::string& name) {
    mpeg::video_parser parser;
    // Reads in 1 MiB pieces, fed in file order, and calls finish once after the last piece.
    constexpr std::uint64_t piece = std::uint64_t{1} << 20;
    for (std::uint64_t at = 0; at < size; at += piece)
        parser.feed(read_range(in, at, std::min(size, at + piece), name));
    return parser.finish();
}

platform::file open_sized(const std::string& name, std::uint64_t& size) {
    std::error_code error;
    platform::file in = platform::file::open_for_reading(name, error);
    if (error) refuse(name, "cannot open it", error);
    const std::optional<std::uint64_t> known = in.size();
    if (!known) refuse(name, "cannot read it as a file of known size");
    size = *known;
    return in;
}

video_syntax parse_file(const std::string& name) {
    std::uint64_t size = 0;
    platform::file in = open_sized(name, size);
    return parse_file(in, size, name);
}

bytes output_of(const std::string& name) {
    // Reads up to 4 GiB, then removes the file; a failure to remove it is ignored.
    bytes b = read_whole(name, std::uint64_t{1} << 32);
    std::error_code error;
    std::filesystem::remove(path_of(name), error);
    return b;
}

std::string unique_part() {
    static std::atomic<unsigned> made{0};
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char text[64];
    // The name joins 8 hex digits of randomness, 8 of the clock mixed with the process id, and 4
    // of a per-process counter, so names made in the same instant still differ.
    std::snprintf(text, sizeof text, "%08x%08x%04x", random(),
                  static_cast<unsigned>(now) ^ static_cast<unsigned>(platform::process_id()),
                  made++ & 0xFFFFu);
    return text;
}

temporary_folder::temporary_folder(const std::string& out) {
    const std::string target = platform::final_name(out);
    const std::string dir = platform::directory_part(target);
    const std::string stem = dir + "." + target.substr(dir.size()) + ".quibrel-hardsub.";
    std::error_code error;
    // Up to 16 names are tried. create_directory returns false without an error when the name
    // already exists, which moves on to a fresh name.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = stem + unique_part() + ".tmp";
        error.clear();
        if (std::filesystem::create_directory(path_of(name), error)) {
            // The trailing '/' lets file names be appended to path_ directly.
            path_ = name + "/";
            // A repeated signal leaves this folder's removal to run.
            platform::hold_for_cleanup(true);
            return;
        }
        if (error) break;  // it could not be made; one that exists is not ours
    }
    refuse(out, "cannot make a folder beside it (" + stem + "*.tmp)", error);
}
temporary_folder::~temporary_folder() {
    std::error_code error;
    // Removes the folder and everything in it, ignoring errors, then releases the cleanup hold the
    // constructor took.
    std::filesystem::remove_all(path_of(path_), error);
    platform::hold_for_cleanup(false);
}

}  // namespace quibrel::hardsub::engine
