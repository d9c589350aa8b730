// The fuzz input as a file, for the readers that read one. The name is gone
// again once the file is open, so no run leaves a file behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.hpp"

namespace quibrel::fuzzing {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// `tag` keeps the files of two targets apart. `writable` opens it for
// reading and writing.
inline platform::file as_file(const std::string& bytes, const char* tag, bool writable = false) {
    const std::string name =
        std::string("/tmp/quibrel-") + tag + "-fuzz-" + std::to_string(::getpid());
    std::error_code error;
    platform::remove_file(name);
    {
        platform::file f = platform::file::create_new(name, error);
        check(!error);
        check(!f.write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    }
    platform::file f = writable ? platform::file::open_for_update(name, error)
                                : platform::file::open_stored(name, error);
    check(!error);
    platform::remove_file(name);
    return f;
}

}  // namespace quibrel::fuzzing
