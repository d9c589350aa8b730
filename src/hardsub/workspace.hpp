// quibrel-hardsub's workspace: refusals, names, the temporary folder that is
// the run's own, and the files in it written front to back and read a range
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hardsub/hardsub.hpp"
#include "mpeg/video_syntax.hpp"
#include "platform/file.hpp"

namespace quibrel::hardsub::engine {

using mpeg::video_syntax;
using bytes = std::vector<std::uint8_t>;

struct refused {
    problem p;
};

[[noreturn]] void refuse(std::string subject, std::string what, std::error_code cause = {});

void check_interrupt(const std::string& subject);

// Names are UTF-8 inside; the file system library takes them as such.
std::filesystem::path path_of(const std::string& utf8);

std::string text_of(const std::filesystem::path& p);

// ffmpeg runs in the temporary folder: a name given by the user is made
// absolute first.
std::string absolute_name(const std::string& name);

bytes read_whole(const std::string& name, std::uint64_t limit);

// A file of the temporary folder written front to back: every write and
// the close checked, a failure refused under its name.
class file_writer {
public:
    explicit file_writer(std::string name) : name_(std::move(name)) {
        std::error_code error;
        file_ = platform::file::create_over_leftover(name_, error);
        if (error) refuse(name_, "cannot create it", error);
    }
    void put(std::span<const std::uint8_t> b) {
        if (const std::error_code error = file_.write_all_at(at_, std::as_bytes(b)))
            refuse(name_, "cannot write it", error);
        at_ += b.size();
    }
    // Its size.
    std::uint64_t close() {
        if (const std::error_code error = file_.close()) refuse(name_, "cannot write it", error);
        return at_;
    }

private:
    std::string name_;
    platform::file file_;
    std::uint64_t at_ = 0;
};

void write_whole(const std::string& name, std::span<const std::uint8_t> b);

// Bytes [from, to) of an open file.
bytes read_range(platform::file& f, std::uint64_t from, std::uint64_t to, const std::string& name);

// A video file taken apart a piece at a time.
video_syntax parse_file(platform::file& in, std::uint64_t size, const std::string& name);

// A file of the temporary folder opened for reading, and its size.
platform::file open_sized(const std::string& name, std::uint64_t& size);

video_syntax parse_file(const std::string& name);

// An encoder's output, read and removed.
bytes output_of(const std::string& name);

// A name part no other run holds: the process and a random number.
std::string unique_part();

// The run's temporary folder, beside OUT: made new under a name no other
// run holds (created exclusively, with a random part), so that removing it
// removes only what this run put there.
class temporary_folder {
public:
    explicit temporary_folder(const std::string& out);
    ~temporary_folder();
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quibrel::hardsub::engine
