// An output file that is not finished yet. It holds the open file, its name
// and its registration with the interrupt handling. commit() closes it and
// keeps it; abandon() closes and removes it, and so does the destructor of an
// output that was neither committed nor abandoned, so that no half-written
// file outlives a failure.
#pragma once

#include <span>
#include <string>
#include <system_error>

#include "platform/file.hpp"

namespace quibrel::platform {

class partial_output {
public:
    partial_output() = default;
    partial_output(file f, std::string name);
    partial_output(partial_output&& other) noexcept;
    partial_output& operator=(partial_output&& other) noexcept;
    partial_output(const partial_output&) = delete;
    partial_output& operator=(const partial_output&) = delete;
    ~partial_output();

    bool is_open() const noexcept { return file_.is_open(); }
    const std::string& name() const noexcept { return name_; }
    file& handle() noexcept { return file_; }

    std::error_code write_all(std::span<const std::byte> bytes) noexcept {
        return file_.write_all(bytes);
    }
    // Closes and keeps the file; a failed close is reported and the file is
    // then removed.
    std::error_code commit() noexcept;
    // Flushes the file to the disk, gives it the name `final_name` in place
    // of any file of that name, flushes that directory entry, and closes it:
    // once this returns without error, the file survives a power cut whole.
    // Any lock on the file is held until the rename is done (POSIX; Windows
    // can't rename an open file). On failure before the rename, the file is
    // removed. `renamed` tells whether the file took its final name.
    std::error_code commit_as(const std::string& final_name, bool& renamed) noexcept;
    // Closes and removes the file.
    void abandon() noexcept;

private:
    file file_;
    std::string name_;
};

}  // namespace quibrel::platform
