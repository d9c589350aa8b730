// Thin, move-only wrapper over the C runtime's file descriptors.
//
// POSIX and the Windows C runtime share the same descriptor model (open, read,
// write, close, 64-bit seek); the few names and flags that differ are mapped in
// file.cpp. Every offset is a 64-bit unsigned value. Every failure keeps its
// cause as a std::error_code (an errno value, or a Windows error).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace quibrel::platform {

// What makes two names the same file: the device and inode of a file, or,
// for a device node, the device it denotes (two nodes of one device are the
// same device).
struct file_identity {
    bool device_node = false;
    bool block = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const file_identity&, const file_identity&) = default;
};

// The identity of the file a name denotes, following links; nothing when the
// name can't be examined (it does not exist, say).
std::optional<file_identity> identity_of(const std::string& name) noexcept;

// Result of one read: `count` bytes arrived; `error` is set when the read
// failed. A count of zero without an error is the end of the file.
struct read_result {
    std::size_t count = 0;
    std::error_code error;
};

class file {
public:
    file() noexcept = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    // Closes without reporting: call close() where the result matters.
    ~file();

    // Opens an existing file for binary reading.
    static file open_for_reading(const std::string& name, std::error_code& error);
    // Opens an existing file for binary reading that must hold its bytes: a
    // regular file, a block device (a disc in a drive) or a directory (for
    // the caller to refuse). A FIFO, a socket or a character device is
    // refused at once with a not_stored error: the open never blocks
    // waiting for a writer, so an interrupt always finds the run awake.
    static file open_stored(const std::string& name, std::error_code& error);
    // Opens a file for binary writing, creating it when absent, without
    // emptying it: the caller checks identity() first, then calls
    // make_empty(). A FIFO without a reader fails (ENXIO) instead of blocking.
    // With `created`, it tells whether the open made the file (one more
    // call when the file exists).
    static file open_for_writing(const std::string& name, std::error_code& error,
                                 bool* created = nullptr);
    // Opens an existing file for reading and writing in place.
    static file open_for_update(const std::string& name, std::error_code& error);
    // Creates a new file that must not exist yet.
    static file create_new(const std::string& name, std::error_code& error);
    // Creates a new file where a file of that name may be left over from a
    // run that died: the leftover is removed first. Only for names that no
    // other run can be using (the caller holds the lock that says so).
    static file create_over_leftover(const std::string& name, std::error_code& error);

    bool is_open() const noexcept { return fd_ >= 0; }
    bool is_directory() const noexcept;
    bool is_regular() const noexcept;
    std::optional<file_identity> identity() const noexcept;
    // Empties a regular file; other kinds (devices, pipes) are left as they are.
    std::error_code make_empty() noexcept;
    // Cuts a regular file that is longer than `length` down to it; other
    // kinds are left as they are. An output rewritten from its start and cut
    // at its end holds what emptying it first would give, without the
    // flush that ext4 starts when a file emptied and rewritten is closed.
    std::error_code cut_to(std::uint64_t length) noexcept;
    // Makes a regular file exactly `length` long: cut, or grown with a hole.
    std::error_code resize_to(std::uint64_t length) noexcept;

    // One read of at most `into.size()` bytes. An interrupt (see interrupt.hpp)
    // makes a blocked read return EINTR.
    read_result read(std::span<std::byte> into) noexcept;
    // One read at `offset`; the file position is not to be relied on after it.
    read_result read_at(std::uint64_t offset, std::span<std::byte> into) noexcept;
    // One read at `offset` that fills `parts` in turn, as one read of their
    // total length would fill one buffer (readv; fewer bytes may come).
    read_result read_parts_at(std::uint64_t offset,
                              std::span<const std::span<std::byte>> parts) noexcept;
    // Reads exactly `into.size()` bytes at `offset`; EIO when the file ends
    // first.
    std::error_code read_exactly_at(std::uint64_t offset, std::span<std::byte> into) noexcept;
    // Writes all of `bytes`, retrying short writes.
    std::error_code write_all(std::span<const std::byte> bytes) noexcept;
    // Writes all of `bytes` at `offset`; the file position is not to be relied
    // on after it.
    std::error_code write_all_at(std::uint64_t offset, std::span<const std::byte> bytes) noexcept;

    std::optional<std::uint64_t> tell() noexcept;
    std::error_code seek(std::uint64_t offset) noexcept;
    std::error_code seek_to_end() noexcept;
    // The size of the file: a regular file's length, a block device's
    // capacity; nothing for a pipe.
    std::optional<std::uint64_t> size() noexcept;

    // Tells the system the file is read front to back (a hint only).
    void advise_sequential() noexcept;
    // Takes what was written to the disk (fsync).
    std::error_code sync() noexcept;

    // Takes an advisory lock without waiting, held until this descriptor is
    // closed: flock on POSIX (a lock that closing another descriptor of the
    // same file does not drop), and on Windows a lock on one byte far past
    // any end of file, so that no read or write of the file itself is
    // blocked. Another holder of a conflicting lock gives
    // errc::resource_unavailable_try_again.
    enum class lock_kind { shared, exclusive };
    std::error_code try_lock(lock_kind kind) noexcept;

    // Closes the file and reports a failure of the close.
    std::error_code close() noexcept;

    // The descriptor, for the platform's own calls (copy.cpp).
    int descriptor() const noexcept { return fd_; }
    // True when a test's injected fault applies to this file: the kernel's
    // own copy would go around it.
    bool has_injected_fault() const noexcept { return fault_armed_; }

private:
    explicit file(int fd) noexcept : fd_(fd) {}
    std::error_code write_some(const std::byte* p, std::size_t n, std::size_t& put,
                               const std::uint64_t* offset) noexcept;
    int fd_ = -1;
    std::uint64_t written_ = 0;  // bytes written, for the injected faults
    bool fault_armed_ = false;
    // What open_for_writing found with its one fstat.
    struct opened_as {
        file_identity identity;
        bool regular = false;
        std::uint64_t size = 0;
    };
    std::optional<opened_as> opened_;
};

// Why open_stored refused a name: what it is instead of a file.
enum class not_stored { fifo = 1, socket, character_device };
const std::error_category& not_stored_category() noexcept;
inline std::error_code make_error_code(not_stored e) noexcept {
    return {static_cast<int>(e), not_stored_category()};
}

// Removes a file by name.
std::error_code remove_file(const std::string& name) noexcept;
// Renames `from` to `to`, replacing `to` whole.
std::error_code rename_file(const std::string& from, const std::string& to) noexcept;
// True when a file of that name exists (a link to nothing counts).
bool name_exists(const std::string& name) noexcept;

// What a name denotes, following links.
enum class file_kind { missing, regular, directory, other };
file_kind kind_of(const std::string& name) noexcept;

// The name that a chain of symbolic links at `name` ends at (relative
// targets taken from the link's own directory); `name` itself when it is
// not a link. Windows: `name` itself.
std::string final_name(const std::string& name);

// A failing writer for tests: files opened for writing afterwards under
// `name` (every such file when empty) take `after_bytes` bytes and then fail
// as `kind` says. `short_writes` makes every write take at most 3 bytes first,
// so that callers are seen to retry.
struct write_fault {
    enum kind_type { none, no_space, io_error, broken_pipe } kind = none;
    std::uint64_t after_bytes = 0;
    std::string name;
    bool short_writes = false;
};
void inject_write_fault(const write_fault& fault);

// Whether two threads may read one descriptor at offsets of their own at
// once: POSIX reads at an offset in one call, the Windows C runtime seeks
// and then reads.
#ifdef _WIN32
inline constexpr bool reads_at_offsets_share_a_descriptor = false;
#else
inline constexpr bool reads_at_offsets_share_a_descriptor = true;
#endif

// The line end that text files use on this platform.
#ifdef _WIN32
inline constexpr const char* line_end = "\r\n";
#else
inline constexpr const char* line_end = "\n";
#endif

}  // namespace quibrel::platform

template <>
struct std::is_error_code_enum<quibrel::platform::not_stored> : std::true_type {};
