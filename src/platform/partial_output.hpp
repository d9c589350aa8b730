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
    // Closes and removes the file.
    void abandon() noexcept;

private:
    file file_;
    std::string name_;
};

}  // namespace quibrel::platform
