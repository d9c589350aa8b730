// Copying bytes between files with the platform's fastest means.
#pragma once

#include <cstdint>
#include <system_error>

#include "platform/file.hpp"

namespace quibrel::platform {

// Copies `length` bytes from `from` at `from_offset` to `to` at `to_offset`.
// On Linux the kernel copies them (copy_file_range), sharing blocks on file
// systems that can; where it can't (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, a
// pipe, a device), a plain read and write takes over. Windows always takes
// the plain copy. An interrupt stops the copy with EINTR. A source shorter
// than `length` is an error (EIO).
//
// The environment variable QUIBREL_COPY=plain forces the plain copy, so that
// tests can take each path on any file system.
//
// `reading_failed`, when given, tells whether a failure was the source's.
std::error_code copy_bytes(file& from, std::uint64_t from_offset, file& to, std::uint64_t to_offset,
                           std::uint64_t length, bool* reading_failed = nullptr) noexcept;

// Makes `to` share `length` bytes of `from`'s blocks at `from_offset`, at
// `to_offset` (FICLONERANGE, as cp --reflink does): no byte is copied and no
// space is taken. Offsets and length must be whole blocks of `block_size`.
// Where the file systems can't share (ext4, tmpfs, two file systems,
// Windows, QUIBREL_COPY=plain) the result is std::errc::not_supported.
std::error_code share_blocks(file& from, std::uint64_t from_offset, file& to,
                             std::uint64_t to_offset, std::uint64_t length) noexcept;
inline constexpr std::uint64_t share_block_size = 4096;

// For tests: sharing and the kernel's copy fail with `error_number` (0: no
// fault), as on a file system that refuses them.
void inject_kernel_copy_error(int error_number) noexcept;

// Copies the first `length` bytes of `from` to the start of `to`, an empty
// regular file, keeping the holes of a sparse `from` as holes (SEEK_DATA and
// SEEK_HOLE, as cp does): only its data is copied, and `to` is made
// `length` long. Where holes can't be told (Windows, a device, a file
// system without them) everything is copied.
std::error_code copy_keeping_holes(file& from, file& to, std::uint64_t length,
                                   bool* reading_failed = nullptr) noexcept;

// Told of the bytes that copies move (holes skipped included), for a
// status line. One at a time; null to stop.
class copy_observer {
public:
    virtual void copied(std::uint64_t bytes) noexcept = 0;

protected:
    ~copy_observer() = default;
};
void observe_copies(copy_observer* observer) noexcept;
// Tells the observer of bytes moved by a copy of the caller's own.
void report_copied(std::uint64_t bytes) noexcept;

// Writes `length` zero bytes to `to` at `offset`.
std::error_code write_zeros(file& to, std::uint64_t offset, std::uint64_t length) noexcept;

// Takes the directory entry of `name` to the disk (fsync of its directory),
// after a rename or a removal; nothing on Windows.
std::error_code sync_directory_of(const std::string& name) noexcept;

}  // namespace quibrel::platform
